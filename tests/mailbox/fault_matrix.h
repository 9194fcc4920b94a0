// What the fault matrices share: a POP3 responder that answers each
// command by what it asks (so a session cut short anywhere simply ends) and
// the two messages it holds, the socket calls a failure can come from, a
// test bound to the fault-injecting module, and the walk that fails each
// call of a clean run once.
#pragma once

#include "tests/mailbox/mailbox_session.h"

#include "tests/fixtures/session_view.h"
#include "net/socket_layer.h"
#include "platform/winsock.h"
#include "tests/fixtures/fault_socket.h"
#include "tests/fixtures/test_files.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

inline std::string Body(int lines, const std::string& tag) {
    std::string text = "From: " + tag + "@example.test\r\nSubject: " + tag + "\r\n\r\n";
    for (int i = 0; i < lines; ++i) text += (i % 5 == 0 ? "." : "") + tag + " line " + std::to_string(i) + "\r\n";
    return text;
}

inline const std::string kMessages[2] = {Body(12, "one"), Body(400, "two")};
inline const std::string kSubmitted = Body(30, "sent");

// A POP3 peer that answers each command by what it asks, so a session cut
// short anywhere simply ends; it records the command lines and the text
// submitted, and stops when the client closes or after a few idle seconds.
class MailboxResponder {
public:
    MailboxResponder() {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener_, 4) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            ADD_FAILURE() << "responder cannot listen";
        }
        port_ = ntohs(address.sin_port);
        if (::pipe2(wake_, O_CLOEXEC) != 0) ADD_FAILURE() << "responder has no wake pipe";
        thread_ = std::thread([this] { Run(); });
    }
    ~MailboxResponder() { Join(); }

    int Port() const { return port_; }
    // The client is done: waits for the server to read what is left (up to
    // the client's close, or a short idle time) and to finish.
    void Join() {
        if (thread_.joinable()) {
            char c = 1;
            [[maybe_unused]] auto ignored = ::write(wake_[1], &c, 1);
            thread_.join();
        }
        for (int* fd : {&listener_, &wake_[0], &wake_[1]}) {
            if (*fd >= 0) ::close(*fd);
            *fd = -1;
        }
    }
    std::vector<std::string> Commands() {
        std::lock_guard lock(mutex_);
        return commands_;
    }
    std::string Submitted() {
        std::lock_guard lock(mutex_);
        return submitted_;
    }

private:
    static std::string Stuffed(const std::string& text) { return DotStuffed(text) + ".\r\n"; }

    std::string Answer(const std::string& line, bool* data, bool* quit) {
        int number = 0;
        auto numbered = [&](const char* command) {
            size_t length = std::strlen(command);
            if (line.compare(0, length, command) != 0) return false;
            number = std::atoi(line.c_str() + length);
            return number == 1 || number == 2;
        };
        if (line.rfind("USER ", 0) == 0 || line.rfind("PASS ", 0) == 0) return "+OK\r\n";
        if (line == "STAT")
            return "+OK 2 " + std::to_string(kMessages[0].size() + kMessages[1].size()) + "\r\n";
        if (numbered("LIST "))
            return "+OK " + std::to_string(number) + " " + std::to_string(kMessages[number - 1].size()) + "\r\n";
        if (numbered("UIDL ")) return "+OK " + std::to_string(number) + " uid-" + std::to_string(number) + "\r\n";
        if (numbered("RETR ")) return "+OK\r\n" + Stuffed(kMessages[number - 1]);
        if (numbered("XTND XLST Subject "))
            return "+OK\r\n" + std::to_string(number) + " Subject: " + (number == 1 ? "one" : "two") + "\r\n.\r\n";
        if (numbered("DELE ") || line == "RSET") return "+OK\r\n";
        if (line == "XTND XMIT") {
            *data = true;
            return "+OK send it\r\n";
        }
        if (line == "QUIT") {
            *quit = true;
            return "+OK bye\r\n";
        }
        return "-ERR unknown\r\n";
    }

    void Run() {
        pollfd listening[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (::poll(listening, 2, 5000) < 1) return;
        // Told to stop: a client that connected is still taken.
        if (!(listening[0].revents & POLLIN) && ::poll(listening, 1, 0) != 1) return;
        int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) return;
        auto write = [&](const std::string& bytes) {
            return ::send(connection, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
        };
        write("+OK ready <1.2@responder>\r\n");
        std::string pending;
        std::string text;
        bool data = false;
        bool quit = false;
        bool done = false;
        while (!quit) {
            size_t end;
            while (!quit && (end = pending.find("\r\n")) != std::string::npos) {
                std::string line = pending.substr(0, end);
                pending.erase(0, end + 2);
                if (data) {
                    if (line == ".") {
                        data = false;
                        std::lock_guard lock(mutex_);
                        submitted_ = text;
                        write("+OK stored\r\n");
                    } else {
                        text += (line.rfind('.', 0) == 0 ? line.substr(1) : line) + "\r\n";
                    }
                    continue;
                }
                {
                    std::lock_guard lock(mutex_);
                    commands_.push_back(line);
                }
                write(Answer(line, &data, &quit));
            }
            if (quit) break;
            pollfd readable[2] = {{connection, POLLIN, 0}, {wake_[0], POLLIN, 0}};
            if (::poll(readable, done ? 1 : 2, done ? 200 : 5000) < 1) break;
            if (readable[1].revents & POLLIN) {
                done = true;  // the client is done; whatever it sent is still read
                if (!(readable[0].revents & POLLIN)) continue;
            }
            char buffer[4096];
            ssize_t count = ::recv(connection, buffer, sizeof buffer, 0);
            if (count <= 0) break;
            pending.append(buffer, static_cast<size_t>(count));
        }
        ::close(connection);
    }

    int listener_ = -1;
    int wake_[2] = {-1, -1};
    int port_ = 0;
    std::thread thread_;
    std::mutex mutex_;
    std::vector<std::string> commands_;
    std::string submitted_;
};



// The calls a failure can come from, each with the error number it fails
// with. Byte-order and address-text calls and the blocking-state queries
// cannot fail on the platform, so they are not failed.
inline const std::map<std::string, int> kFailures = {
    {"WSAStartup", winsock::WSASYSNOTREADY}, {"socket", winsock::WSAEMFILE},
    {"ioctlsocket", winsock::WSAENETDOWN},   {"connect", winsock::WSAECONNREFUSED},
    {"select", winsock::WSAENETDOWN},        {"getpeername", winsock::WSAENOTCONN},
    {"recv", winsock::WSAECONNRESET},        {"send", winsock::WSAECONNRESET},
    {"closesocket", winsock::WSAENETDOWN},   {"shutdown", winsock::WSAENETDOWN},
    {"getsockopt", winsock::WSAENETDOWN},   {"gethostbyname", winsock::WSAHOST_NOT_FOUND},
    {"WSACleanup", winsock::WSAENETDOWN},    {"WSAAsyncSelect", winsock::WSAENETDOWN},
};

inline std::vector<std::string> Words(const std::string& text) {
    std::vector<std::string> words;
    std::istringstream in(text);
    for (std::string word; in >> word;) words.push_back(word);
    return words;
}

// A test whose socket library is the fault-injecting module (bound once
// per process, so a second such test in the same process skips).
class FaultSocketTest : public ::testing::Test {
protected:
    void SetUp() override {
        StartLibraryForTests();
        if (!faultsock::StartFaultSockets(control_)) GTEST_SKIP() << "another socket library is bound in this process";
        started_ = true;
    }
    void TearDown() override {
        if (started_) net::SocketCleanup();
    }
    // The socket calls made since the last reset, by name, in order.
    std::vector<std::string> Log() {
        std::vector<char> buffer(1 << 20);
        control_.callLog(buffer.data(), static_cast<int>(buffer.size()));
        return Words(buffer.data());
    }

    // No slot left taken: the next session gets the lowest slot again.
    void ExpectNoSlotLeftTaken() {
        MailboxResponder server;
        int first = PopConnect("127.0.0.1", server.Port(), 5);
        ASSERT_GE(first, 0);
        EXPECT_EQ(first, SessionHandleBase());
        PopFreeSession(first);
    }

    faultsock::FaultSocketControl control_;
    bool started_ = false;
};

// Fails each call of the clean run that can fail, once, in a run of its
// own, and hands the run to check(entry, run, failedAt), where failedAt is
// the failed call's place in run.log. A read finds data already there or
// waits for it first, so the waits and reads of a run vary: a run that
// never reached the call is played again, up to 5 times, and then counted
// as unreached. Every run must give back its descriptors (a failed close
// cannot); the first site with a failure ends the walk, since one site's
// story is enough to read. Returns the sites reached.
template <typename Run, typename Play, typename Check>
int FailEachCallOnce(faultsock::FaultSocketControl& control, const Run& clean, const char* const* stepNames, Play play,
                     Check check, int* unreached) {
    std::map<std::string, int> seen;
    int sites = 0;
    *unreached = 0;
    for (size_t index = 0; index < clean.log.size(); ++index) {
        const std::string& entry = clean.log[index];
        int occurrence = seen[entry]++;
        auto failure = kFailures.find(entry);
        if (failure == kFailures.end()) continue;
        size_t step = 0;
        while (index >= clean.logAtStepEnd[step]) ++step;
        SCOPED_TRACE("call " + std::to_string(index) + ": " + entry + " #" + std::to_string(occurrence + 1) +
                     " in " + stepNames[step]);
        Run run;
        int before = 0;
        size_t failedAt = 0;
        for (int attempt = 0; attempt < 5; ++attempt) {
            control.reset();
            control.setFailure(entry.c_str(), occurrence, 1, failure->second);
            before = OpenDescriptors();
            run = play();
            failedAt = 0;
            for (int count = 0; failedAt < run.log.size(); ++failedAt)
                if (run.log[failedAt] == entry && count++ == occurrence) break;
            if (failedAt < run.log.size()) break;
        }
        if (failedAt == run.log.size()) {
            ++*unreached;
            continue;
        }
        ++sites;
        check(entry, run, failedAt);
        if (entry != "closesocket") {
            EXPECT_EQ(OpenDescriptors(), before);
        }
        if (::testing::Test::HasFailure()) break;
    }
    control.reset();
    return sites;
}
