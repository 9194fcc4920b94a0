#include "tools/popctl/delivery/uid_state.h"

#include "tools/popctl/delivery/delivery.h"
#include "tools/popctl/failure.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <unistd.h>

// A line is "account<TAB>uid<TAB>time"; files of earlier versions have no
// time, so such an id counts as stored at the first read, which records it.
UidState::UidState(std::string path, std::string account, std::int64_t now)
    : path_(std::move(path)), account_(std::move(account)) {
    std::ifstream in(path_);
    std::string line;
    while (std::getline(in, line)) {
        std::size_t tab = line.find('\t');
        if (tab != std::string::npos && line.compare(0, tab, account_) == 0 && tab == account_.size()) {
            std::string uid = line.substr(tab + 1);
            std::int64_t stored = now;
            std::size_t timeTab = uid.find('\t');
            bool timed = false;
            if (timeTab != std::string::npos) {
                const std::string time = uid.substr(timeTab + 1);
                uid.resize(timeTab);
                char* end = nullptr;
                errno = 0;
                long long value = std::strtoll(time.c_str(), &end, 10);
                timed = !time.empty() && errno == 0 && *end == '\0' && value >= 0;
                if (timed) stored = value;
            }
            if (uid.empty()) continue;
            if (!timed) changed_ = true;
            auto [at, added] = uids_.emplace(uid, stored);
            if (!added && stored < at->second) at->second = stored;
        } else if (!line.empty()) {
            otherLines_.push_back(line);
        }
    }
}

std::int64_t UidState::StoredAt(const std::string& uid, std::int64_t now) const {
    auto it = uids_.find(uid);
    return it == uids_.end() ? now : it->second;
}

void UidState::Add(const std::string& uid, std::int64_t now) {
    if (!uid.empty() && uids_.emplace(uid, now).second) changed_ = true;
}

void UidState::Save() {
    if (!changed_) return;
    std::string text;
    for (const auto& line : otherLines_) text += line + '\n';
    for (const auto& [uid, stored] : uids_) text += account_ + '\t' + uid + '\t' + std::to_string(stored) + '\n';
    // A name of its own, created afresh with the owner's rights only: an
    // existing file or link of that name is never written through.
    std::string temporary = path_ + ".tmp-" + UniqueName();
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) ThrowOwnError("cannot write the state file " + temporary + ": " + std::strerror(errno));
    try {
        WriteAll(fd, text.data(), text.size(), "the state file " + temporary);
    } catch (...) {
        ::close(fd);
        ::unlink(temporary.c_str());
        throw;
    }
    int error = SyncAndClose(fd);
    if (error != 0) {
        ::unlink(temporary.c_str());
        ThrowOwnError("cannot write the state file " + temporary + ": " + std::strerror(error));
    }
    if (std::rename(temporary.c_str(), path_.c_str()) != 0) {
        error = errno;
        ::unlink(temporary.c_str());
        ThrowOwnError("cannot replace the state file " + path_ + ": " + std::strerror(error));
    }
    SyncDirectory(ParentDirectory(path_));
    changed_ = false;
}
