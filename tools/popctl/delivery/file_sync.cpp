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

void MoveIntoPlace(TemporaryFile& file, HeldDirectory& from, HeldDirectory& to,
                   const std::function<std::string(int attempt)>& nameFor,
                   const std::function<std::string(const std::string& name, int error)>& failureText) {
    const std::string temporary = file.path.substr(file.path.rfind('/') + 1);
    // The data is on disk before the message has its final name.
    int error = SyncAndClose(file.fd);
    std::string final = nameFor(1);
    for (int attempt = 2; error == 0; ++attempt) {
        int moved = MoveWithoutReplacing(from.Fd(), temporary.c_str(), to.Fd(), final.c_str());
        if (moved == 0) {
            to.MarkChanged();
            return;
        }
        if (moved != EEXIST) error = moved;
        else final = nameFor(attempt);
    }
    ::unlinkat(from.Fd(), temporary.c_str(), 0);
    ThrowOwnError(failureText(final, error), EX_CANTCREAT);
}

void Destination::Discard(TemporaryFile& file) {
    if (file.fd >= 0) ::close(file.fd);
    file.fd = -1;
    ::unlink(file.path.c_str());
}
