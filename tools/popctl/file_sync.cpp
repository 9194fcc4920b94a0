// Syncing, directories and unique names for the destinations.
#include "tools/popctl/delivery.h"

#include "tools/popctl/failure.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

void SyncFile(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::fsync(fd) != 0) {
        int error = errno;
        if (fd >= 0) ::close(fd);
        ThrowOwnError("cannot sync " + path + ": " + std::strerror(error));
    }
    ::close(fd);
}

void SyncDirectory(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 || ::fsync(fd) != 0) {
        int error = errno;
        if (fd >= 0) ::close(fd);
        ThrowOwnError("cannot sync the directory " + path + ": " + std::strerror(error));
    }
    ::close(fd);
}

// Creates missing parents first: for "a/b" it goes up to "a", then to ".", which exists and ends
// the recursion. An empty path does nothing.
void MakeDirectory(const std::string& path) {
    if (path.empty()) return;
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        if (!S_ISDIR(st.st_mode)) ThrowOwnError(path + " is not a directory");
        return;
    }
    std::string parent = ParentDirectory(path);
    // "/" and "." are their own parents, so this test keeps them from recursing forever.
    if (parent != path) MakeDirectory(parent);
    // EEXIST is accepted because another process may create the directory after the stat above.
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
        ThrowOwnError("cannot create the directory " + path + ": " + std::strerror(errno));
}

// Works on the text alone: "/var/mail/" gives "/var", "/inbox" gives "/" and "inbox" gives ".".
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
    static std::mt19937_64 random{std::random_device{}()};
    // Neither changes while popctl runs; asked once, not per message.
    static const std::string host = HostPart();
    static const std::string pid = std::to_string(::getpid());
    timeval now {};
    ::gettimeofday(&now, nullptr);
    // The counter keeps two names apart even when this process makes them in the same microsecond;
    // pid and host do so between processes and machines. A name looks like
    // "1700000000.M52P310Q1R77.host".
    return std::to_string(now.tv_sec) + ".M" + std::to_string(now.tv_usec) + "P" + pid + "Q" +
           std::to_string(++counter) + "R" + std::to_string(random() % 1000000000) + "." + host;
}

void LinkIntoPlace(const std::string& temporary, const std::string& directory,
                   const std::function<std::string(int attempt)>& pathFor,
                   const std::function<std::string(const std::string& path, int error)>& failureText) {
    SyncFile(temporary);
    std::string final = pathFor(1);
    for (int attempt = 2; ::link(temporary.c_str(), final.c_str()) != 0; ++attempt) {
        if (errno != EEXIST) {
            int error = errno;
            ::unlink(temporary.c_str());
            ThrowOwnError(failureText(final, error));
        }
        final = pathFor(attempt);
    }
    try {
        SyncDirectory(directory);
    } catch (...) {
        ::unlink(final.c_str());
        ::unlink(temporary.c_str());
        throw;
    }
    ::unlink(temporary.c_str());
}

void Destination::Discard(const std::string& temporary) { ::unlink(temporary.c_str()); }
