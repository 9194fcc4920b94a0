// The unique ids already fetched into a destination, per mailbox, kept in a
// state file that is replaced atomically (written aside, synced, renamed).
#pragma once

#include <set>
#include <string>
#include <vector>

// The key of a mailbox's lines: the user as given and the host name as
// configured, lower-cased, an IPv6 address in brackets; no port and no TLS
// mode, so every way to the same mailbox shares its history.
std::string MailboxKey(const std::string& user, const std::string& host);

class UidState {
public:
    // Lines of the mailbox under the key, and under the older keys
    // "user@host:port" of any port and spelling of the same host (saved
    // under the key from then on); lines of other mailboxes are kept as
    // they are.
    UidState(std::string path, std::string user, std::string host);
    bool Contains(const std::string& uid) const { return uids_.count(uid) != 0; }
    void Add(const std::string& uid);
    bool Changed() const { return changed_; }
    void Save();  // throws PopctlError

private:
    std::string path_, account_;
    std::set<std::string> uids_;
    std::vector<std::string> otherLines_;
    bool changed_ = false;
};

// An exclusive lock on a state file (flock on "FILE.lock" beside it, which
// holds the holder's pid), held for a whole run, so two runs never fetch
// the same messages nor overwrite each other's ids.
class StateLock {
public:
    // wait: until the holder lets go; otherwise throws PopctlError
    // (EX_TEMPFAIL) naming the holder's pid at once.
    StateLock(const std::string& stateFile, bool wait);
    ~StateLock();
    StateLock(const StateLock&) = delete;
    StateLock& operator=(const StateLock&) = delete;

private:
    int fd_ = -1;
};
