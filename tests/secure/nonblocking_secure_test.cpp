// Non-blocking mode over TLS: the connection completed in the window
// procedure (greeting, "STLS", handshake; or the handshake, then the
// greeting), and retrievals read entirely from notification 4 handlers,
// against Dovecot and against the scripted server.
#include "tests/fixtures/dovecot_fixture.h"
#include "tests/fixtures/event_loop.h"
#include "tests/secure/secure_support.h"

#include <chrono>
#include <string>
#include <vector>

using namespace std::chrono_literals;

namespace {

constexpr UINT kSocketMessage = 2025;

struct Completion {
    int error = -1;
    int lastError = -1;
};

int OnConnect(int, int, int error, void* user) {
    auto* completion = static_cast<Completion*>(user);
    completion->error = error;
    completion->lastError = PopGetLastError();
    return 0;
}

class SecureNonBlocking : public SecureTest {
protected:
    void SetUp() override {
        SecureTest::SetUp();
        if (HasFatalFailure()) return;
        window_ = HiddenWindow(DefWindowProcA, "SecureNonBlockingTest");
        ASSERT_NE(window_, nullptr);
    }
    void TearDown() override { DestroyWindow(window_); }

    // Starts a non-blocking connect; a command issued before notification 1
    // is refused and sends nothing. Runs the loop until notification 1.
    int Connect(int port, int options, Completion& completion) {
        int handle = PopConnect("127.0.0.1", port, 10, options, window_, kSocketMessage);
        if (handle == -1) {
            completion.error = PopGetLastError();
            return -1;
        }
        PopSetNotifyCallback(handle, POP_NOTIFY_CONNECT, OnConnect, &completion);
        EXPECT_EQ(PopSendCommand(handle, "NOOP", nullptr), 0);
        EXPECT_EQ(PopGetLastError(), POP_ERROR_BUSY);
        if (!PumpUntil([&] { return completion.error != -1; }, 10000ms)) ADD_FAILURE() << "no notification 1";
        return handle;
    }

    HWND window_ = nullptr;
};

// Both secure forms against Dovecot: the bytes of every message read from
// notification handlers equal the blocking-mode bytes.
struct ModeCase {
    const char* name;
    bool implicit;
};
void PrintTo(const ModeCase& c, std::ostream* os) { *os << c.name; }

class SecureNonBlockingDovecot : public SecureNonBlocking, public ::testing::WithParamInterface<ModeCase> {};

std::vector<std::string> Messages() {
    std::vector<std::string> messages = {"From: a@example.test\r\nSubject: small\r\n\r\nHello.\r\n"};
    std::string large = "From: b@example.test\r\nSubject: large\r\n\r\n";
    for (int i = 0; large.size() < 150000; ++i)
        large.append(i % 7 == 0 ? "." : "").append("line ").append(std::to_string(i)).append(
            " of a message over many records\r\n");
    messages.push_back(large);
    return messages;
}

TEST_P(SecureNonBlockingDovecot, MailboxReadFromNotificationsEqualsBlockingMode) {
    if (!DovecotServer::Available()) GTEST_SKIP() << "Dovecot is not installed; install dovecot-pop3d";
    DovecotServer dovecot;
    int implicitPort = DovecotServer::FreePort();
    TestKeyPair pair = certificates_.Server("good");
    dovecot.AddConfig("ssl = yes\nssl_cert = <" + pair.certificate + "\nssl_key = <" + pair.key +
                      "\nssl_min_protocol = TLSv1.2\nservice pop3-login {\n  inet_listener pop3s {\n"
                      "    address = 127.0.0.1\n    port = " +
                      std::to_string(implicitPort) + "\n    ssl = yes\n  }\n}\n");
    const std::vector<std::string> messages = Messages();
    ASSERT_TRUE(dovecot.Start(messages)) << dovecot.Why();
    int port = GetParam().implicit ? implicitPort : dovecot.Port();
    int options = POP_OPTION_SECURE | (GetParam().implicit ? POP_OPTION_IMPLICIT : 0);
    std::vector<std::string> blocking = ReadMailboxBlocking(port, options, messages.size());
    ASSERT_EQ(blocking.size(), messages.size()) << dovecot.Log();

    Completion completion;
    int handle = Connect(port, options, completion);
    ASSERT_NE(handle, -1) << completion.error;
    ASSERT_EQ(completion.error, 0) << dovecot.Log();
    ASSERT_EQ(PopLogin(handle, kDovecotUser, kDovecotPassword), 0) << PopGetLastError();
    for (size_t n = 1; n <= messages.size(); ++n) {
        SCOPED_TRACE("message " + std::to_string(n));
        AnnouncedReader reader;
        reader.Attach(handle);
        ASSERT_EQ(PopRetrieveMessage(handle, static_cast<int>(n), nullptr), 0) << PopGetLastError();
        ASSERT_TRUE(PumpUntil([&] { return reader.Ended(); })) << reader.data.size();
        EXPECT_TRUE(reader.finished) << reader.failure;
        EXPECT_EQ(reader.data, blocking[n - 1]);
    }
    EXPECT_EQ(PopDisconnect(handle), 0);
}

INSTANTIATE_TEST_SUITE_P(Modes, SecureNonBlockingDovecot,
                         ::testing::Values(ModeCase{"Stls", false}, ModeCase{"Implicit", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Implicit security: the handshake starts at once, the greeting is read
// afterwards through the channel (late, so a read that did not wait would
// miss it), and no "STLS" goes out. Then the data comes in records cut into
// pieces: a record not yet whole is "nothing yet", never a failure.
TEST_F(SecureNonBlocking, ImplicitCompletionThenRecordsInPieces) {
    const std::string body = "first line\r\n..dotted\r\n" + std::string(3000, 'x') + "\r\n";
    DialogServer server;
    server.StartTls(Tls())
        .Delay(200ms)
        .Send("+OK ready <1.2@host>\r\n")
        .Reply("RETR 1", "+OK\r\n")
        .SendPieces(body + ".\r\n", {3, 40, 1000, 2500}, 30ms)
        .Reply("QUIT", "+OK\r\n");
    server.Start();
    Completion completion;
    int handle = Connect(server.Port(), POP_OPTION_SECURE | POP_OPTION_IMPLICIT, completion);
    ASSERT_NE(handle, -1) << completion.error;
    ASSERT_EQ(completion.error, 0) << server.Transcript();
    EXPECT_EQ(Result(handle), "ready <1.2@host>\r\n");
    ASSERT_EQ(PopSendCommand(handle, "RETR", "1"), 1) << PopGetLastError();
    AnnouncedReader reader;
    reader.Attach(handle);
    PopSetMultiLine(handle, 1);
    ASSERT_TRUE(PumpUntil([&] { return reader.Ended(); })) << reader.data;
    EXPECT_TRUE(reader.finished) << reader.failure;
    EXPECT_EQ(reader.data, "first line\r\n.dotted\r\n" + std::string(3000, 'x') + "\r\n");
    EXPECT_EQ(reader.nothingYet, 0) << "announced before a whole record had come";
    EXPECT_GE(reader.announcements, 1);
    EXPECT_EQ(PopDisconnect(handle), 0);
    EXPECT_TRUE(server.WaitDone()) << server.Transcript();
    EXPECT_EQ(server.Received().find("STLS"), std::string::npos);
}

// A server that refuses "STLS" during the completion: notification 1 with
// 26782, and the session is gone.
TEST_F(SecureNonBlocking, RefusedStlsGives26782AndClosesTheSession) {
    DialogServer server;
    server.Send("+OK ready\r\n").Reply("STLS", "-ERR not here\r\n").Silence(300ms);
    server.Start();
    Completion completion;
    int handle = Connect(server.Port(), POP_OPTION_SECURE, completion);
    ASSERT_NE(handle, -1);
    EXPECT_EQ(completion.error, POP_ERROR_SECURITY_CONTEXT);
    EXPECT_EQ(completion.lastError, POP_ERROR_SECURITY_CONTEXT);
    EXPECT_EQ(PopGetSocket(handle), POP_INVALID_SOCKET);
    EXPECT_TRUE(server.WaitDone()) << server.Transcript();
}

}  // namespace
