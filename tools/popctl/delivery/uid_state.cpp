#include "tools/popctl/delivery/uid_state.h"

#include "tools/popctl/delivery/delivery.h"
#include "tools/popctl/failure.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <sys/file.h>
#include <sysexits.h>
#include <unistd.h>

namespace {

std::string Lower(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

// An older key of this mailbox: "user@HOST:PORT" with the host in any case.
bool OlderKey(const std::string& key, const std::string& user, const std::string& host) {
    if (key.compare(0, user.size() + 1, user + "@") != 0) return false;
    std::size_t colon = key.rfind(':');
    if (colon == std::string::npos || colon < user.size() + 1 || colon + 1 == key.size()) return false;
    if (key.find_first_not_of("0123456789", colon + 1) != std::string::npos) return false;
    return Lower(key.substr(user.size() + 1, colon - user.size() - 1)) == Lower(host);
}

}  // namespace

std::string MailboxKey(const std::string& user, const std::string& host) {
    std::string name = Lower(host);
    if (name.find(':') != std::string::npos) name = "[" + name + "]";
    return user + "@" + name;
}

// A line is "key<TAB>uid<TAB>time"; files of earlier versions have no
// time, so such an id counts as stored at the first read, which records it.
// Bytes after the last newline are a line an append did not finish (the
// run was killed): they are ignored, and cut off before the next append.
UidState::UidState(std::string path, std::string user, std::string host, std::int64_t now)
    : path_(std::move(path)), account_(MailboxKey(user, host)) {
    std::string text;
    {
        std::ifstream in(path_, std::ios::binary);
        text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    const std::size_t whole = text.rfind('\n');
    wholeSize_ = whole == std::string::npos ? 0 : whole + 1;
    torn_ = wholeSize_ < text.size();
    for (std::size_t from = 0; from < wholeSize_;) {
        const std::size_t lineEnd = text.find('\n', from);
        const std::string line = text.substr(from, lineEnd - from);
        from = lineEnd + 1;
        ++fileLines_;
        std::size_t tab = line.find('\t');
        const std::string key = tab == std::string::npos ? "" : line.substr(0, tab);
        const bool current = tab != std::string::npos && key == account_;
        // An older key's lines are rewritten under the key at the last save.
        const bool older = !current && tab != std::string::npos && OlderKey(key, user, host);
        if (current || older) {
            if (older) rewrite_ = true;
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
            if (!timed) rewrite_ = true;
            auto [at, added] = uids_.emplace(uid, stored);
            if (!added && stored < at->second) at->second = stored;
        } else if (!line.empty()) {
            otherLines_.push_back(line);
        }
    }
}

UidState::~UidState() {
    if (fd_ >= 0) ::close(fd_);
}

std::int64_t UidState::StoredAt(const std::string& uid, std::int64_t now) const {
    auto it = uids_.find(uid);
    return it == uids_.end() ? now : it->second;
}

void UidState::Add(const std::string& uid, std::int64_t now) {
    if (uid.empty() || !uids_.emplace(uid, now).second) return;
    appended_ += account_ + '\t' + uid + '\t' + std::to_string(now) + '\n';
    ++appendedLines_;
}

void UidState::Save(bool last) {
    // A file of more than twice the lines it needs (repeated or unreadable
    // ones) is written anew, as is one whose lines are to be migrated.
    const std::size_t live = otherLines_.size() + uids_.size();
    if (last && (rewrite_ || fileLines_ + appendedLines_ > 2 * live)) return Rewrite();
    if (!appended_.empty()) Append();
}

void UidState::Append() {
    bool created = false;
    if (fd_ < 0) {
        // Never through a link: a state file that is one is replaced by a
        // file of its own, as a rewrite always did.
        fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
        if (fd_ < 0 && errno == ELOOP) return Rewrite();
        if (fd_ < 0 && errno == ENOENT) {
            fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
            created = fd_ >= 0;
        }
        if (fd_ < 0) ThrowOwnError("cannot write the state file " + path_ + ": " + std::strerror(errno), EX_CANTCREAT);
    }
    // The next line starts after the last whole one.
    if (torn_) {
        if (::ftruncate(fd_, static_cast<off_t>(wholeSize_)) != 0)
            ThrowOwnError("cannot write the state file " + path_ + ": " + std::strerror(errno), EX_CANTCREAT);
        torn_ = false;
    }
    try {
        WriteAll(fd_, appended_.data(), appended_.size(), "the state file " + path_);
    } catch (...) {
        // No part of a line stays for the next append to follow.
        if (::ftruncate(fd_, static_cast<off_t>(wholeSize_)) != 0) torn_ = true;
        throw;
    }
    if (::fdatasync(fd_) != 0)
        ThrowOwnError("cannot write the state file " + path_ + ": " + std::strerror(errno), EX_CANTCREAT);
    if (created) SyncDirectory(ParentDirectory(path_));
    wholeSize_ += appended_.size();
    fileLines_ += appendedLines_;
    appended_.clear();
    appendedLines_ = 0;
}

void UidState::Rewrite() {
    std::string text;
    for (const auto& line : otherLines_) text += line + '\n';
    for (const auto& [uid, stored] : uids_) text += account_ + '\t' + uid + '\t' + std::to_string(stored) + '\n';
    // A name of its own, created afresh with the owner's rights only: an
    // existing file or link of that name is never written through.
    std::string temporary = path_ + ".tmp-" + UniqueName();
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) ThrowOwnError("cannot write the state file " + temporary + ": " + std::strerror(errno), EX_CANTCREAT);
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
        ThrowOwnError("cannot write the state file " + temporary + ": " + std::strerror(error), EX_CANTCREAT);
    }
    if (std::rename(temporary.c_str(), path_.c_str()) != 0) {
        error = errno;
        ::unlink(temporary.c_str());
        ThrowOwnError("cannot replace the state file " + path_ + ": " + std::strerror(error), EX_CANTCREAT);
    }
    SyncDirectory(ParentDirectory(path_));
    // Appends from now on go to the new file.
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    fileLines_ = otherLines_.size() + uids_.size();
    wholeSize_ = text.size();
    torn_ = false;
    rewrite_ = false;
    appended_.clear();
    appendedLines_ = 0;
}

StateLock::StateLock(const std::string& stateFile, bool wait) {
    const std::string path = stateFile + ".lock";
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ < 0) ThrowOwnError("cannot open the lock file " + path + ": " + std::strerror(errno), EX_CANTCREAT);
    int result;
    while ((result = ::flock(fd_, LOCK_EX | (wait ? 0 : LOCK_NB))) != 0 && errno == EINTR) {
    }
    if (result != 0) {
        const int error = errno;
        char pid[32] = {};
        ssize_t n = ::pread(fd_, pid, sizeof pid - 1, 0);
        std::string holder = n > 0 ? std::string(pid, static_cast<std::size_t>(n)) : "";
        while (!holder.empty() && (holder.back() == '\n' || holder.back() == ' ')) holder.pop_back();
        ::close(fd_);
        fd_ = -1;
        if (error != EWOULDBLOCK)
            ThrowOwnError("cannot lock " + path + ": " + std::strerror(error), EX_CANTCREAT);
        ThrowOwnError("another popctl run (pid " + (holder.empty() ? std::string("unknown") : holder) +
                          ") holds the state file " + stateFile + " (lock " + path +
                          "); try later, or give --wait",
                      EX_TEMPFAIL);
    }
    const std::string pid = std::to_string(::getpid()) + "\n";
    if (::ftruncate(fd_, 0) != 0 || ::pwrite(fd_, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
        // The lock holds without the pid; only the message of a second run lacks it.
    }
}

StateLock::~StateLock() {
    if (fd_ >= 0) ::close(fd_);
}
