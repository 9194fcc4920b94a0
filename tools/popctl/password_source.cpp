/*
 * Turns one of several sources into a single non-empty line, or throws through ThrowOwnError.
 * ObtainPassword picks the source and leaves the reading to the helper for it, while ObtainToken
 * goes straight to the command reader. Whichever way the text arrives, it passes through
 * FirstLine, so the newline that ends a file or a command's output is not taken as part of the
 * secret.
 */
#include "tools/popctl/password_source.h"

#include "tools/popctl/failure.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace {

std::string FirstLine(const std::string& text) {
    // Without a newline, find returns npos and substr keeps the whole text. "abc\r\nrest" becomes
    // "abc\r" here and "abc" after the next step.
    std::string line = text.substr(0, text.find('\n'));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

std::string FromFile(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) ThrowOwnError("cannot open the password file " + path + ": " + std::strerror(errno));
    struct stat st {};
    // The checks use the open descriptor rather than the path, so they describe the very file that
    // is read below.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        ThrowOwnError("the password file " + path + " is not a regular file");
    }
    // Any permission bit for group or others refuses the file: 0640 & 0077 is 0040, so it throws,
    // while 0600 and 0400 pass.
    if (st.st_mode & (S_IRWXG | S_IRWXO)) {
        ::close(fd);
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        ThrowOwnError("the password file " + path + " has mode " + mode +
                      "; others may read it (chmod 600 " + path + ")");
    }
    std::string text;
    char buffer[512];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0 && text.size() < 8192) text.append(buffer, n);
    ::close(fd);
    return FirstLine(text);
}

std::string FromCommand(const std::string& command, const std::string& what = "password") {
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) ThrowOwnError("cannot run the " + what + " command: " + std::string(std::strerror(errno)));
    std::string text;
    char buffer[512];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        // Output past 8192 bytes is read but dropped. Leaving the loop early would close the pipe
        // on a command still writing, which could then die of SIGPIPE and be reported as failed.
        if (text.size() < 8192) text.append(buffer, n);
    }
    int status = ::pclose(pipe);
    // A command ended by a signal has no exit code and is reported as status -1.
    if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        ThrowOwnError("the " + what + " command failed (status " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) + ")");
    return FirstLine(text);
}

std::string Prompt(const std::string& prompt) {
    int tty = ::open("/dev/tty", O_RDWR | O_CLOEXEC);
    if (tty < 0) ThrowOwnError("cannot open the terminal to ask for the password");
    termios saved {};
    // Echo is changed, and later put back, only if the current settings could be read.
    bool restore = ::tcgetattr(tty, &saved) == 0;
    if (restore) {
        termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        // ECHONL still echoes the newline of Enter, so later output starts on a fresh line
        // although the typed characters stay hidden.
        quiet.c_lflag |= ECHONL;
        ::tcsetattr(tty, TCSAFLUSH, &quiet);
    }
    ssize_t ignored = ::write(tty, prompt.data(), prompt.size());
    (void)ignored;
    std::string line;
    char c;
    while (::read(tty, &c, 1) == 1 && c != '\n') line += c;
    if (restore) ::tcsetattr(tty, TCSAFLUSH, &saved);
    ::close(tty);
    return FirstLine(line);
}

}  // namespace

std::string ObtainPassword(const PasswordSource& source, const std::string& prompt, bool confirm) {
    std::string password;
    // The first field that is set wins, in the order env, file, command; the terminal is asked
    // only when all three are empty.
    if (!source.env.empty()) {
        const char* value = std::getenv(source.env.c_str());
        if (!value) ThrowOwnError("the environment variable " + source.env + " is not set");
        password = FirstLine(value);
    } else if (!source.file.empty()) {
        password = FromFile(source.file);
    } else if (!source.command.empty()) {
        password = FromCommand(source.command);
    } else if (::isatty(STDIN_FILENO)) {
        password = Prompt(prompt);
        if (confirm && Prompt("again: ") != password) ThrowOwnError("the two passwords differ");
    } else {
        ThrowOwnError("no password source: give --password-env, --password-file or --password-command "
                      "(stdin is not a terminal to ask on)");
    }
    // Catches an empty result from every source, such as a variable that is set but has no value.
    if (password.empty()) ThrowOwnError("the password is empty");
    return password;
}

std::string ObtainToken(const std::string& command) {
    std::string token = FromCommand(command, "token");
    if (token.empty()) ThrowOwnError("the token command printed no token");
    return token;
}
