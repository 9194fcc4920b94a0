#include "tools/popctl/delivery/uid_state.h"

#include "tools/popctl/delivery/delivery.h"
#include "tools/popctl/failure.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <unistd.h>

UidState::UidState(std::string path, std::string account) : path_(std::move(path)), account_(std::move(account)) {
    std::ifstream in(path_);
    std::string line;
    while (std::getline(in, line)) {
        std::size_t tab = line.find('\t');
        if (tab != std::string::npos && line.compare(0, tab, account_) == 0 && tab == account_.size()) {
            uids_.insert(line.substr(tab + 1));
        } else if (!line.empty()) {
            otherLines_.push_back(line);
        }
    }
}

void UidState::Add(const std::string& uid) {
    if (!uid.empty() && uids_.insert(uid).second) changed_ = true;
}

void UidState::Save() {
    if (!changed_) return;
    std::string text;
    for (const auto& line : otherLines_) text += line + '\n';
    for (const auto& uid : uids_) text += account_ + '\t' + uid + '\n';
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
    changed_ = false;
}
