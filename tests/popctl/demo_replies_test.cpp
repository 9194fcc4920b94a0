// The demo server's replies reach a plain client without a wait: a status
// line and its message sent as two writes stall on Nagle's rule until the
// client's delayed acknowledgement (about 40 ms a message on Linux).
#include "tests/popctl/demo_mailbox_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <string>

namespace {

// A bare POP3 conversation, one command at a time, as a simple client speaks.
class RawClient {
public:
    bool Connect(const std::string& address, int port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) return false;
        timeval tv{10, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(static_cast<uint16_t>(port));
        if (::inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1) return false;
        return ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    }
    ~RawClient() {
        if (fd_ >= 0) ::close(fd_);
    }
    // Sends a command and reads up to the reply's end ("\r\n", or
    // "\r\n.\r\n" for a multi-line reply); the reply, or "" on failure.
    std::string Ask(const std::string& command, bool multiLine) {
        std::string line = command + "\r\n";
        if (::send(fd_, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) return "";
        return Read(multiLine);
    }
    std::string Read(bool multiLine) {
        std::string reply;
        for (;;) {
            if (reply.compare(0, 4, "-ERR") == 0 || !multiLine) {
                if (reply.size() >= 2 && reply.compare(reply.size() - 2, 2, "\r\n") == 0) return reply;
            } else if (reply.size() >= 5 && reply.compare(reply.size() - 5, 5, "\r\n.\r\n") == 0) {
                return reply;
            }
            char chunk[4096];
            ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
            if (n <= 0) return "";
            reply.append(chunk, static_cast<std::size_t>(n));
        }
    }

private:
    int fd_ = -1;
};

class DemoRepliesTest : public DemoMailboxTest {};

TEST_F(DemoRepliesTest, MessagesRetrievedOneAtATimeDoNotWaitForAcknowledgements) {
    RawClient client;
    ASSERT_TRUE(client.Connect(server_.Get("address"), std::stoi(server_.Get("port"))));
    ASSERT_EQ(client.Read(false).compare(0, 3, "+OK"), 0);
    ASSERT_EQ(client.Ask("USER " + server_.Get("user"), false).compare(0, 3, "+OK"), 0);
    ASSERT_EQ(client.Ask("PASS " + server_.Get("password"), false).compare(0, 3, "+OK"), 0);

    const int kRounds = 20;
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kRounds; ++i) {
        int number = i % static_cast<int>(TestMessages().size()) + 1;
        std::string reply = client.Ask("RETR " + std::to_string(number), true);
        ASSERT_EQ(reply.compare(0, 3, "+OK"), 0) << reply;
    }
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    // Stalled, the 20 retrievals take 20 x 40 ms or more; unstalled, a few ms
    // (a generous bound for a loaded machine under a sanitizer).
    EXPECT_LT(elapsed.count(), 300) << "20 retrievals took " << elapsed.count() << " ms";
    client.Ask("QUIT", false);
}

}  // namespace
