// The peers a retrieval from the private Dovecot is measured against: curl's
// POP3 support and a bare socket (the machine's limit), with the best wall
// time of each kept for the ratios printed at the end.
#pragma once

#include "tests/fixtures/dovecot_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <vector>

using BestTimes = std::map<std::string, double>;

// A large message of CR LF lines, every 20th dot-stuffed, up to about
// bytes - 80 (so the size Dovecot lists is the size it sends).
inline std::string LargeMessage(std::size_t bytes) {
    std::string message = "Subject: large\r\n\r\n";
    message.reserve(bytes + 128);
    for (int i = 0; message.size() < bytes - 80; ++i) {
        char line[96];
        std::snprintf(line, sizeof line, "%s%08d the quick brown fox jumps over the lazy dog 0123456789\r\n",
                      i % 20 == 0 ? "." : "", i);
        message += line;
    }
    return message;
}

// Keeps the least of the times seen under name.
inline void KeepBest(BestTimes& times, const std::string& name, double seconds) {
    double& best = times[name];
    if (best == 0 || seconds < best) best = seconds;
}

// User plus system time of RUSAGE_SELF or RUSAGE_CHILDREN, in seconds.
inline double ProcessorSeconds(int who) {
    rusage usage{};
    ::getrusage(who, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Keeps the best wall time of its scope under its name.
class Timed {
public:
    Timed(BestTimes& times, const char* name) : times_(times), name_(name), start_(std::chrono::steady_clock::now()) {}
    ~Timed() {
        std::chrono::duration<double> took = std::chrono::steady_clock::now() - start_;
        KeepBest(times_, name_, took.count());
    }
    Timed(const Timed&) = delete;
    Timed& operator=(const Timed&) = delete;

private:
    BestTimes& times_;
    const char* name_;
    std::chrono::steady_clock::time_point start_;
};

// curl reads the password from a netrc file, never from its command line.
inline std::string WriteNetrc(const std::string& directory) {
    std::string path = directory + "/netrc";
    std::ofstream(path) << "machine 127.0.0.1 login " << kDovecotUser << " password " << kDovecotPassword << "\n";
    return path;
}

inline std::string CurlRetrieveCommand(const std::string& netrc, int port, const std::string& output) {
    return "curl -s --netrc-file " + netrc + " -o " + output + " pop3://127.0.0.1:" + std::to_string(port) + "/1";
}

inline bool SendLine(int s, const std::string& line) {
    return ::send(s, line.data(), line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(line.size());
}

// A socket connected to the loopback port, or -1.
inline int ConnectLoopback(int port) {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (s >= 0 && ::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(s);
        return -1;
    }
    return s;
}

// The fixture's login as command lines.
inline std::string LoginLines() { return std::string("USER ") + kDovecotUser + "\r\nPASS " + kDovecotPassword + "\r\n"; }

// A bare socket that logs in and asks for message 1: its descriptor, or -1.
inline int OpenBareRetrieval(int port) {
    int s = ConnectLoopback(port);
    if (s >= 0 && !SendLine(s, LoginLines() + "RETR 1\r\n")) {
        ::close(s);
        return -1;
    }
    return s;
}

// Hands every received block (reads of at most readSize bytes) to sink
// until the terminator has come (only the last bytes are looked at), then
// quits and closes.
template <typename Sink>
void FinishBareRetrieval(int s, Sink sink, size_t readSize = 1 << 16) {
    std::vector<char> buffer(readSize);
    std::string tail;
    for (;;) {
        ssize_t n = ::recv(s, buffer.data(), buffer.size(), 0);
        if (n <= 0 || !sink(buffer.data(), static_cast<size_t>(n))) break;
        tail.append(buffer.data(), static_cast<size_t>(n));
        if (tail.size() > 8) tail.erase(0, tail.size() - 8);
        if (tail.size() >= 5 && tail.compare(tail.size() - 5, 5, "\r\n.\r\n") == 0) break;
    }
    SendLine(s, "QUIT\r\n");
    ::close(s);
}

inline void PrintComparison(const char* what, size_t bytes, BestTimes& times) {
    if (!times.count("library")) return;
    std::printf("\n%s of one %zu-byte message from Dovecot (best of each):\n", what, bytes);
    for (const auto& [name, seconds] : times)
        std::printf("  %-12s %8.2f ms  %7.1f MB/s\n", name.c_str(), seconds * 1e3, bytes / seconds / 1e6);
    if (times.count("curl")) std::printf("  library time / curl time:        %.2f\n", times["library"] / times["curl"]);
    if (times.count("bare socket"))
        std::printf("  library time / bare socket time: %.2f\n", times["library"] / times["bare socket"]);
    if (times.count("bare 4096"))
        std::printf("  library time / bare socket time, both reading 4,096 bytes: %.2f\n",
                    times["library"] / times["bare 4096"]);
}
