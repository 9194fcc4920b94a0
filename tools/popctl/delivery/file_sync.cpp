// Writing, syncing, directories and unique names for the destinations.
#include "tools/popctl/delivery/delivery.h"

#include "tools/popctl/failure.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

namespace {

void SyncPath(const std::string& path, int openFlags, const char* what) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | openFlags);
    if (fd < 0 || ::fsync(fd) != 0) {
        int error = errno;
        if (fd >= 0) ::close(fd);
        ThrowOwnError(what + path + ": " + std::strerror(error), EX_CANTCREAT);
    }
    ::close(fd);
}

}  // namespace

void WriteAll(int fd, const char* data, std::size_t size, const std::string& what) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) ThrowOwnError("cannot write " + what + ": " + std::strerror(errno), EX_CANTCREAT);
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

int SyncAndClose(int& fd) {
    int error = ::fsync(fd) != 0 ? errno : 0;
    if (::close(fd) != 0 && error == 0) error = errno;
    fd = -1;
    return error;
}

void SyncFile(const std::string& path) { SyncPath(path, 0, "cannot sync "); }

void SyncDirectory(const std::string& path) { SyncPath(path, O_DIRECTORY, "cannot sync the directory "); }

void MakeDirectory(const std::string& path) {
    if (path.empty()) return;
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        if (!S_ISDIR(st.st_mode)) ThrowOwnError(path + " is not a directory", EX_CANTCREAT);
        return;
    }
    std::string parent = ParentDirectory(path);
    if (parent != path) MakeDirectory(parent);
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
        ThrowOwnError("cannot create the directory " + path + ": " + std::strerror(errno), EX_CANTCREAT);
}

std::string ParentDirectory(const std::string& path) {
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    std::size_t slash = p.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return p.substr(0, slash);
}

namespace {

// The host part of a unique name, with '/' and ':' written as Maildir says.
std::string HostPart() {
    char host[256] = "localhost";
    ::gethostname(host, sizeof host - 1);
    std::string h;
    for (const char* c = host; *c; ++c) {
        if (*c == '/') h += "\\057";
        else if (*c == ':') h += "\\072";
        else h += *c;
    }
    return h;
}

}  // namespace

std::string UniqueName() {
    static std::atomic<unsigned> counter{0};
    // One per thread: fetch --parallel names files on several at once.
    thread_local std::mt19937_64 random{std::random_device{}()};
    // Neither changes while popctl runs; asked once, not per message.
    static const std::string host = HostPart();
    static const std::string pid = std::to_string(::getpid());
    timeval now {};
    ::gettimeofday(&now, nullptr);
    return std::to_string(now.tv_sec) + ".M" + std::to_string(now.tv_usec) + "P" + pid + "Q" +
           std::to_string(++counter) + "R" + std::to_string(random() % 1000000000) + "." + host;
}

HeldDirectory::HeldDirectory(std::string path) : path_(std::move(path)) {
    fd_ = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ < 0) ThrowOwnError("cannot open the directory " + path_ + ": " + std::strerror(errno), EX_CANTCREAT);
}

HeldDirectory::~HeldDirectory() { ::close(fd_); }

TemporaryFile HeldDirectory::CreateFile(const std::string& name, const std::string& failureText) {
    int fd = ::openat(fd_, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) ThrowOwnError(failureText + ": " + std::strerror(errno), EX_CANTCREAT);
    return {fd, path_ + "/" + name};
}

void HeldDirectory::SyncIfChanged() {
    if (!changed_) return;
    if (::fsync(fd_) != 0) ThrowOwnError("cannot sync the directory " + path_ + ": " + std::strerror(errno), EX_CANTCREAT);
    changed_ = false;
}

namespace {

// One call where the file system can rename without replacing; else a
// link (which never replaces either) and the old name removed. 0 or errno.
int MoveWithoutReplacing(int fromFd, const char* from, int toFd, const char* to) {
    static std::atomic<bool> renameRefused{false};
    if (!renameRefused) {
        if (::renameat2(fromFd, from, toFd, to, RENAME_NOREPLACE) == 0) return 0;
        if (errno != EINVAL && errno != ENOSYS) return errno;
        renameRefused = true;
    }
    if (::linkat(fromFd, from, toFd, to, 0) != 0) return errno;
    ::unlinkat(fromFd, from, 0);
    return 0;
}

}  // namespace

void PendingMoves::Add(TemporaryFile& file, NameFor nameFor, FailureText failureText) {
    // Only a start, no wait: the disk writes while the next messages come.
    ::sync_file_range(file.fd, 0, 0, SYNC_FILE_RANGE_WRITE);
    pending_.push_back({file.fd, file.path.substr(file.path.rfind('/') + 1), std::move(nameFor), std::move(failureText)});
    file.fd = -1;
}

int PendingMoves::Move(const Pending& file, std::string& final) {
    final = file.nameFor(1);
    for (int attempt = 2;; ++attempt) {
        int moved = MoveWithoutReplacing(from_.Fd(), file.name.c_str(), to_.Fd(), final.c_str());
        if (moved != EEXIST) return moved;
        final = file.nameFor(attempt);
    }
}

void PendingMoves::Finish() {
    if (pending_.empty()) return;
    // One sync of the file system for the whole batch (the files' data and
    // metadata, and the device's cache) rather than one per file, which
    // would flush that cache once per message; then each file's own write
    // errors, which the wait for its (finished) write-back reports.
    const int syncedAll = ::syncfs(from_.Fd()) != 0 ? errno : 0;
    for (std::size_t i = 0; i < pending_.size(); ++i) {
        Pending& file = pending_[i];
        int error = ::sync_file_range(file.fd, 0, 0, SYNC_FILE_RANGE_WAIT_AFTER) != 0 ? errno : syncedAll;
        if (::close(file.fd) != 0 && error == 0) error = errno;
        file.fd = -1;
        std::string final = file.nameFor(1);
        if (error == 0) error = Move(file, final);
        if (error == 0) {
            to_.MarkChanged();
            continue;
        }
        const std::string text = file.failureText(final, error);
        RemoveFrom(i);
        to_.SyncIfChanged();
        ThrowOwnError(text, EX_CANTCREAT);
    }
    pending_.clear();
    to_.SyncIfChanged();
}

void PendingMoves::RemoveFrom(std::size_t first) {
    for (std::size_t i = first; i < pending_.size(); ++i) {
        if (pending_[i].fd >= 0) ::close(pending_[i].fd);
        ::unlinkat(from_.Fd(), pending_[i].name.c_str(), 0);
    }
    pending_.clear();
}

PendingMoves::~PendingMoves() { RemoveFrom(0); }

void Destination::Discard(TemporaryFile& file) {
    if (file.fd >= 0) ::close(file.fd);
    file.fd = -1;
    ::unlink(file.path.c_str());
}
