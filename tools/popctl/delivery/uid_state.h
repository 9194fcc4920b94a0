// The unique ids already fetched into a destination, per account, kept in a
// state file that is replaced atomically (written aside, synced, renamed).
#pragma once

#include <set>
#include <string>
#include <vector>

class UidState {
public:
    // account: "user@host:port"; lines of other accounts are kept as they are.
    UidState(std::string path, std::string account);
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
