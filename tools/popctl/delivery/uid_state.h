// The unique ids already fetched into a destination, per mailbox, each with
// the time it was first stored, kept in a state file: each save appends the
// new ids and syncs them; the file is rewritten whole (aside, synced,
// renamed) only when its lines must change or it holds too many stale ones.
#pragma once

#include <cstdint>
#include <map>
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
    // they are. now: seconds since the epoch, the time of an id read
    // without one.
    UidState(std::string path, std::string user, std::string host, std::int64_t now);
    ~UidState();
    UidState(const UidState&) = delete;
    UidState& operator=(const UidState&) = delete;
    bool Contains(const std::string& uid) const { return uids_.count(uid) != 0; }
    // When the id was first stored (seconds since the epoch); now for one
    // not stored yet.
    std::int64_t StoredAt(const std::string& uid, std::int64_t now) const;
    // Records a stored id; an id stored before keeps its first time.
    void Add(const std::string& uid, std::int64_t now);
    bool Changed() const { return rewrite_ || !appended_.empty(); }
    // Makes the ids added since the last save durable: appended to the
    // file, or, when last (once a run, before "QUIT") and the file needs
    // it, the whole file rewritten. Throws PopctlError.
    void Save(bool last);

private:
    void Append();
    void Rewrite();

    std::string path_, account_;
    std::map<std::string, std::int64_t> uids_;
    std::vector<std::string> otherLines_;
    std::string appended_;           // lines of the ids added since the last save
    std::size_t appendedLines_ = 0;
    std::size_t fileLines_ = 0;      // whole lines in the file, stale ones too
    std::uint64_t wholeSize_ = 0;    // its bytes up to the end of its last whole line
    bool torn_ = false;              // bytes after that: a line cut short by a crash
    bool rewrite_ = false;           // lines to migrate: older keys, no time
    int fd_ = -1;                    // open for appending from the first save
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
