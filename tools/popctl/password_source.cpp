#include "tools/popctl/password_source.h"

#include "tools/popctl/failure.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

bool Secret::operator==(const Secret& other) const {
    return size_ == other.size_ && std::memcmp(buffer_.data(), other.buffer_.data(), size_) == 0;
}

bool Secret::Append(const char* data, std::size_t length) {
    if (length > kCapacity - size_) return false;
    std::memcpy(buffer_.data() + size_, data, length);
    size_ += length;
    buffer_[size_] = '\0';
    return true;
}

void Secret::Shorten(std::size_t count) {
    if (count > size_) count = size_;
    size_ -= count;
    ::explicit_bzero(buffer_.data() + size_, count);
}

void Secret::Wipe() {
    ::explicit_bzero(buffer_.data(), buffer_.size());
    size_ = 0;
}

namespace {

// A password or token source that cannot give one is the setup's fault.
[[noreturn]] void SourceError(const std::string& text) { ThrowOwnError(text, EX_CONFIG); }

const std::string kTooLong = " is longer than " + std::to_string(Secret::kCapacity) + " bytes";

// Files and commands end their line: one LF or CR LF at the end is dropped.
// Any other line break would cut the password short on the wire, and a NUL
// would end it early, so both are refused (without showing the text).
void TakeOneLine(Secret& text, const std::string& where) {
    if (text.size() > 0 && text.c_str()[text.size() - 1] == '\n') {
        text.Shorten(1);
        if (text.size() > 0 && text.c_str()[text.size() - 1] == '\r') text.Shorten(1);
    }
    const char* bytes = text.c_str();
    if (std::memchr(bytes, '\0', text.size()))
        SourceError(where + " holds a NUL byte; nothing was sent");
    if (std::memchr(bytes, '\r', text.size()) || std::memchr(bytes, '\n', text.size()))
        SourceError(where + " holds more than one line (a CR or LF before its end); "
                      "give it alone on one line; nothing was sent");
}

// Reads fd to its end into out; false when out would pass its capacity
// (the rest is still read, so a command is not cut off mid-write).
bool ReadAll(int fd, Secret& out, const std::string& what) {
    char chunk[512];
    bool fits = true;
    for (;;) {
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int error = errno;
            ::explicit_bzero(chunk, sizeof chunk);
            SourceError("cannot read " + what + ": " + std::strerror(error));
        }
        if (n == 0) break;
        if (fits && !out.Append(chunk, static_cast<std::size_t>(n))) fits = false;
    }
    ::explicit_bzero(chunk, sizeof chunk);
    return fits;
}

class FileCloser {
public:
    explicit FileCloser(int fd) : fd_(fd) {}
    ~FileCloser() { ::close(fd_); }
    FileCloser(const FileCloser&) = delete;
    FileCloser& operator=(const FileCloser&) = delete;

private:
    int fd_;
};

void FromFile(const std::string& path, Secret& out) {
    const std::string what = "the password file " + path;
    // A FIFO or a device is refused before it is opened (opening one may
    // wait for a writer or act on the device); the open does not wait
    // either, should the name change in between, and what was opened is
    // checked again.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        SourceError("cannot open " + what + ": " + std::strerror(errno));
    if (!S_ISREG(st.st_mode)) SourceError(what + " is not a regular file");
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) SourceError("cannot open " + what + ": " + std::strerror(errno));
    FileCloser closer(fd);
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) SourceError(what + " is not a regular file");
    if (st.st_mode & (S_IRWXG | S_IRWXO)) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        SourceError(what + " has mode " + mode + "; others may read it (chmod 600 " + path + ")");
    }
    if (!ReadAll(fd, out, what)) SourceError(what + kTooLong);
    TakeOneLine(out, what);
}

void FromCommand(const std::string& command, const std::string& what, Secret& out) {
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) SourceError("cannot run the " + what + " command: " + std::string(std::strerror(errno)));
    // Read through the descriptor: the stream's own buffer (which would
    // keep a copy) is never filled.
    bool fits;
    try {
        fits = ReadAll(::fileno(pipe), out, "the " + what + " command's output");
    } catch (const PopctlError&) {
        ::pclose(pipe);
        throw;
    }
    int status = ::pclose(pipe);
    if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        SourceError("the " + what + " command failed (status " +
                      std::to_string(status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1) + ")");
    if (!fits) SourceError("the " + what + " command's output" + kTooLong);
    TakeOneLine(out, "the " + what + " command's output");
}

void Prompt(const std::string& prompt, Secret& out) {
    int tty = ::open("/dev/tty", O_RDWR | O_CLOEXEC);
    if (tty < 0) SourceError("cannot open the terminal to ask for the password");
    termios saved {};
    bool restore = ::tcgetattr(tty, &saved) == 0;
    if (restore) {
        termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        quiet.c_lflag |= ECHONL;
        ::tcsetattr(tty, TCSAFLUSH, &quiet);
    }
    // The interrupt signals are let in only while waiting for a key, so a
    // Ctrl-C that comes just before the wait still ends it.
    sigset_t interrupts, before;
    sigemptyset(&interrupts);
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&interrupts, signal);
    ::sigprocmask(SIG_BLOCK, &interrupts, &before);
    ssize_t ignored = ::write(tty, prompt.data(), prompt.size());
    (void)ignored;
    char c = 0;
    bool fits = true;
    bool interrupted = false;
    for (;;) {
        pollfd key{tty, POLLIN, 0};
        if (::ppoll(&key, 1, nullptr, &before) < 0) {
            // A signal (Ctrl-C) ends the wait: that is no empty password.
            interrupted = errno == EINTR;
            break;
        }
        if (::read(tty, &c, 1) != 1 || c == '\n') break;
        if (fits && !out.Append(&c, 1)) fits = false;
    }
    ::sigprocmask(SIG_SETMASK, &before, nullptr);
    ::explicit_bzero(&c, sizeof c);
    if (restore) ::tcsetattr(tty, TCSAFLUSH, &saved);
    ::close(tty);
    if (interrupted) {
        out.Wipe();
        ThrowOwnError("interrupted at the password prompt; nothing was sent", kExitInterrupted);
    }
    if (!fits) SourceError("the password typed" + kTooLong);
    // A terminal that sends CR LF.
    if (out.size() > 0 && out.c_str()[out.size() - 1] == '\r') out.Shorten(1);
    TakeOneLine(out, "the password typed");
}

}  // namespace

void ObtainPassword(const PasswordSource& source, const std::string& prompt, Secret& password, bool confirm) {
    password.Wipe();
    if (!source.env.empty()) {
        const std::string what = "the environment variable " + source.env;
        const char* value = std::getenv(source.env.c_str());
        if (!value) SourceError(what + " is not set");
        if (!password.Append(value, std::strlen(value))) SourceError(what + kTooLong);
        TakeOneLine(password, what);
    } else if (!source.file.empty()) {
        FromFile(source.file, password);
    } else if (!source.command.empty()) {
        FromCommand(source.command, "password", password);
    } else if (::isatty(STDIN_FILENO)) {
        Prompt(prompt, password);
        if (confirm) {
            Secret again;
            Prompt("again: ", again);
            if (!(again == password)) SourceError("the two passwords differ");
        }
    } else {
        SourceError("no password source: give --password-env, --password-file or --password-command "
                      "(stdin is not a terminal to ask on)");
    }
    if (password.empty()) SourceError("the password is empty");
}

void ObtainToken(const std::string& command, Secret& token) {
    token.Wipe();
    FromCommand(command, "token", token);
    if (token.empty()) SourceError("the token command printed no token");
}
