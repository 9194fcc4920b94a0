/*
 * Keeps one account's set of uids in a text file that can also hold other accounts' lines. The
 * constructor loads the file, Add changes only memory, and Save rewrites the whole file through a
 * temporary one, or does nothing when Add brought nothing new.
 */
#include "tools/popctl/uid_state.h"

#include "tools/popctl/delivery.h"
#include "tools/popctl/failure.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <unistd.h>

UidState::UidState(std::string path, std::string account) : path_(std::move(path)), account_(std::move(account)) {
    std::ifstream in(path_);
    std::string line;
    while (std::getline(in, line)) {
        std::size_t tab = line.find('\t');
        // For the account "work", the line "work<TAB>A1" has its tab at 4 and yields A1;
        // "work2<TAB>A1" does not match.
        if (tab != std::string::npos && line.compare(0, tab, account_) == 0 && tab == account_.size()) {
            uids_.insert(line.substr(tab + 1));
        } else if (!line.empty()) {
            // Kept word for word, since Save replaces the file and would otherwise drop them.
            otherLines_.push_back(line);
        }
    }
}

void UidState::Add(const std::string& uid) {
    if (!uid.empty() && uids_.insert(uid).second) changed_ = true;
}

void UidState::Save() {
    if (!changed_) return;
    // Beside the target, so the rename stays in one directory; the process id keeps two processes
    // from sharing a temporary file.
    std::string temporary = path_ + ".tmp-" + std::to_string(::getpid());
    {
        std::ofstream out(temporary, std::ios::trunc);
        for (const auto& line : otherLines_) out << line << '\n';
        for (const auto& uid : uids_) out << account_ << '\t' << uid << '\n';
        // Flushed first, so that a write error still in the buffer shows in the check below.
        out.flush();
        if (!out) {
            ::unlink(temporary.c_str());
            ThrowOwnError("cannot write the state file " + temporary);
        }
    }
    SyncFile(temporary);
    if (std::rename(temporary.c_str(), path_.c_str()) != 0) {
        // Saved before unlink, which may overwrite errno.
        int error = errno;
        ::unlink(temporary.c_str());
        ThrowOwnError("cannot replace the state file " + path_ + ": " + std::strerror(error));
    }
    SyncDirectory(ParentDirectory(path_));
    // Reached only on success, so after a failure a later Save tries again.
    changed_ = false;
}
