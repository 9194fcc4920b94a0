// The unique ids already fetched into a destination, per account, each with
// the time it was first stored, kept in a state file that is replaced
// atomically (written aside, synced, renamed).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

class UidState {
public:
    // account: "user@host:port"; lines of other accounts are kept as they
    // are. now: seconds since the epoch, the time of an id read without one.
    UidState(std::string path, std::string account, std::int64_t now);
    bool Contains(const std::string& uid) const { return uids_.count(uid) != 0; }
    // When the id was first stored (seconds since the epoch); now for one
    // not stored yet.
    std::int64_t StoredAt(const std::string& uid, std::int64_t now) const;
    // Records a stored id; an id stored before keeps its first time.
    void Add(const std::string& uid, std::int64_t now);
    bool Changed() const { return changed_; }
    void Save();  // throws PopctlError

private:
    std::string path_, account_;
    std::map<std::string, std::int64_t> uids_;
    std::vector<std::string> otherLines_;
    bool changed_ = false;
};
