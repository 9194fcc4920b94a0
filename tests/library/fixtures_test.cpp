// The shared fixtures, driven by a raw loopback client.
#include "tests/fixtures/dialog_server.h"
#include "tests/fixtures/dovecot_fixture.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace {

// A failed connect is recorded as a test failure, yet the socket is returned all the same; the
// caller closes it.
int ConnectLoopback(int port) {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    EXPECT_EQ(::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    return s;
}

// Reads until the text holds `until` or the peer closes (bounded by 5 s).
std::string ReadUntil(int s, const std::string& until) {
    // The result may run past the wanted text, because a whole received block is appended. A close
    // or a time-out ends the loop too, so callers compare the text to learn which it was.
    std::string text;
    while (text.find(until) == std::string::npos) {
        pollfd p{s, POLLIN, 0};
        if (::poll(&p, 1, 5000) <= 0) break;
        char buffer[512];
        ssize_t n = ::recv(s, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
}

void SendText(int s, const std::string& text) {
    // Expects one send to take the whole text. The assertion leaves this function alone; the
    // calling test goes on.
    ASSERT_EQ(::send(s, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
}

TEST(DialogServer, PlaysScriptInPiecesAndRecordsTranscript) {
    DialogServer server;
    // The steps are played in the order given here. Expect takes a line without answering, so that
    // the reply can follow as SendPieces.
    server.Send("+OK hi\r\n")
        .Reply("NOOP", "+OK\r\n")
        .Expect("RETR 1")
        .SendPieces("+OK\r\nab\r\n.\r\n", {3, 7}, std::chrono::milliseconds(20))
        .Close();
    server.Start();
    int s = ConnectLoopback(server.Port());
    EXPECT_EQ(ReadUntil(s, "\r\n"), "+OK hi\r\n");
    SendText(s, "NOOP\r\n");
    EXPECT_EQ(ReadUntil(s, "\r\n"), "+OK\r\n");
    SendText(s, "RETR 1\r\n");
    EXPECT_EQ(ReadUntil(s, "\r\n.\r\n"), "+OK\r\nab\r\n.\r\n");
    // The text "never" is not in the script, so the loop runs until the peer closes, and the empty
    // result shows that nothing came after the last reply.
    EXPECT_EQ(ReadUntil(s, "never"), "");  // closed by the script
    ::close(s);
    EXPECT_TRUE(server.WaitDone()) << server.Transcript();
    EXPECT_EQ(server.Received(), "NOOP\r\nRETR 1\r\n");
    // Received holds the raw bytes, while the transcript writes line ends as visible escapes,
    // hence the doubled backslashes.
    EXPECT_NE(server.Transcript().find("C: RETR 1\\r\\n"), std::string::npos) << server.Transcript();
}

TEST(DialogServer, WrongLineFailsAndStopsAnswering) {
    // The body is a lambda so that the macro below can run it whole and catch the failure it
    // provokes. The catch covers all threads because the failure may be raised by the server's own
    // thread.
    auto script = [] {
        DialogServer server;
        server.Send("+OK hi\r\n").Reply("USER bob", "+OK\r\n");
        server.Start();
        int s = ConnectLoopback(server.Port());
        ReadUntil(s, "\r\n");
        SendText(s, "USER bob\n");  // bare LF is not the line the script wants
        EXPECT_FALSE(server.WaitDone());
        EXPECT_EQ(ReadUntil(s, "\r\n"), "");  // no reply, connection ended
        ::close(s);
    };
    EXPECT_NONFATAL_FAILURE_ON_ALL_THREADS(script(), "expected \"USER bob\\r\\n\"");
}

TEST(DialogServer, BytesAfterTheScriptFail) {
    auto script = [] {
        DialogServer server;
        server.Send("+OK hi\r\n");
        server.Start();
        int s = ConnectLoopback(server.Port());
        ReadUntil(s, "\r\n");
        // The script ends with the greeting, so any further bytes are unexpected.
        SendText(s, "QUIT\r\n");
        ReadUntil(s, "never");  // the server closes once it has failed
        ::close(s);
    };
    EXPECT_NONFATAL_FAILURE_ON_ALL_THREADS(script(), "unexpected bytes after the script");
}

class DovecotFixture : public DovecotTest {};

TEST_F(DovecotFixture, ServesTheUserAndMessagesInOrder) {
    int s = ConnectLoopback(server().Port());
    EXPECT_EQ(ReadUntil(s, "\r\n").substr(0, 4), "+OK ");
    // The four commands go out in one send, and the server must answer them in order.
    SendText(s, std::string("USER ") + kDovecotUser + "\r\nPASS " + kDovecotPassword + "\r\nRETR 2\r\nQUIT\r\n");
    // Reading up to the answer to "QUIT" collects the replies to the commands before it in one
    // text.
    std::string replies = ReadUntil(s, "Logging out");
    ::close(s);
    EXPECT_NE(replies.find("+OK Logged in"), std::string::npos) << replies << server().Log();
    // The message line starts with one dot, which POP3 doubles on the wire; the single dot on a
    // line of its own then ends the message.
    EXPECT_NE(replies.find("Subject: second\r\n\r\n..dot line\r\nBye.\r\n.\r\n"), std::string::npos) << replies;
}

}  // namespace
