// What the library keeps for a caller that explains a failure (the last
// failed connect) or shows the exchange (the line hook, secrets masked).
#include "library/popclient.h"
#include "tests/fixtures/dialog_server.h"
#include "tests/fixtures/library_environment.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

struct Seen {
    std::vector<std::string> lines;  // "> command", "< reply", "secured"
};

void Collect(int, int direction, const char* text, void* value) {
    auto* seen = static_cast<Seen*>(value);
    if (direction == POP_LINE_SECURED) seen->lines.push_back("secured");
    else seen->lines.push_back(std::string(direction == POP_LINE_SENT ? "> " : "< ") + text);
}

TEST(LineHook, ShowsEachCommandAndReplyLineWithThePasswordMaskedAndStopsWhenRemoved) {
    StartLibraryForTests();
    DialogServer server;
    server.Send("+OK ready\r\n")
        .Reply("USER u", "+OK\r\n")
        .Reply("PASS s3cret word", "+OK in\r\n")
        .Reply("STAT", "+OK 1 5\r\n")
        .Expect("RETR 1")
        .Expect("DELE 1")
        .Send("+OK\r\nabc\r\n.\r\n+OK gone\r\n")
        .Reply("NOOP", "+OK\r\n")
        .Close();
    server.Start();
    Seen seen;
    PopSetLineHook(&Collect, &seen);
    int handle = PopConnect("127.0.0.1", server.Port(), 5);
    ASSERT_NE(handle, -1);
    ASSERT_EQ(PopLogin(handle, "u", "s3cret word"), 0);
    ASSERT_EQ(PopPipelineOpen(handle, 8), 0);
    ASSERT_EQ(PopPipelineQueue(handle, "RETR", "1", 1), 0);
    ASSERT_EQ(PopPipelineQueue(handle, "DELE", "1", 0), 0);
    EXPECT_EQ(PopPipelineNext(handle), 1);
    EXPECT_EQ(PopPipelineNext(handle), 1);
    ASSERT_EQ(PopPipelineClose(handle), 0);
    PopSetLineHook(nullptr, nullptr);
    EXPECT_EQ(PopSendCommand(handle, "NOOP", nullptr), 1);
    PopFreeSession(handle);
    EXPECT_TRUE(server.WaitDone()) << server.Transcript();
    // The data of RETR is no reply line.
    EXPECT_EQ(seen.lines, (std::vector<std::string>{"< +OK ready", "> USER u", "< +OK", "> PASS ****", "< +OK in",
                                                    "> STAT", "< +OK 1 5", "> RETR 1", "> DELE 1", "< +OK",
                                                    "< +OK gone"}));
}

// A port of 127.0.0.1 bound but not listening: connects are refused.
struct UnlistenedPort {
    UnlistenedPort() {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
            port = ntohs(address.sin_port);
    }
    ~UnlistenedPort() { ::close(fd); }
    int fd = -1;
    int port = 0;
};

PopConnectFailure LastFailure() {
    PopConnectFailure f{};
    f.size = sizeof f;
    EXPECT_EQ(PopGetConnectFailure(&f), 1);
    return f;
}

TEST(ConnectFailure, KeepsTheStepTheSocketErrorAndTheReplyOfTheLastFailedConnect) {
    StartLibraryForTests();
    UnlistenedPort unlistened;
    ASSERT_NE(unlistened.port, 0);
    EXPECT_EQ(PopConnect("127.0.0.1", unlistened.port, 5), -1);
    PopConnectFailure f = LastFailure();
    EXPECT_EQ(f.code, POP_ERROR_CONNECT);
    EXPECT_EQ(f.step, POP_CONNECT_STEP_CONNECT);
    EXPECT_EQ(f.socketError, 10061);  // refused

    {
        DialogServer server;
        server.Send("+OK ready\r\n").Reply("STLS", "-ERR no TLS here\r\n").Close();
        server.Start();
        EXPECT_EQ(PopConnect("127.0.0.1", server.Port(), 5, POP_OPTION_SECURE), -1);
        f = LastFailure();
        EXPECT_EQ(f.code, POP_ERROR_SECURITY_CONTEXT);
        EXPECT_EQ(f.step, POP_CONNECT_STEP_STLS);
        EXPECT_EQ(f.socketError, 0);
        EXPECT_EQ(f.replyPositive, 0);
        EXPECT_STREQ(f.reply, "no TLS here\r\n");
    }
    {
        DialogServer server;
        server.Send("-ERR go away\r\n").Close();
        server.Start();
        EXPECT_EQ(PopConnect("127.0.0.1", server.Port(), 5), -1);
        f = LastFailure();
        EXPECT_EQ(f.code, POP_ERROR_INVALID_RESPONSE);
        EXPECT_EQ(f.step, POP_CONNECT_STEP_GREETING);
        EXPECT_STREQ(f.reply, "go away\r\n");
    }

    PopConnectFailure small{};
    small.size = sizeof small - 1;
    EXPECT_EQ(PopGetConnectFailure(&small), 0);
    EXPECT_EQ(PopGetLastError(), POP_ERROR_INVALID_PARAMETER);
}

}  // namespace
