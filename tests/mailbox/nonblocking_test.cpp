// Mailbox operations in non-blocking mode: retrievals read entirely from
// notification 4 handlers (against the scripted server and against
// Dovecot), a server that closes in the middle of the data, and the store
// and the submission, which borrow blocking mode for the call.
#include "tests/mailbox/mailbox_session.h"

#include "tests/fixtures/session_view.h"
#include "tests/fixtures/dovecot_fixture.h"
#include "tests/fixtures/event_loop.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace {

constexpr UINT kSocketMessage = 2025;

int connectError = -1;
int OnConnect(int, int, int error, void*) {
    connectError = error;
    return 0;
}

// What the reader must deliver for the dot-stuffed lines of wire: each
// line that arrived whole, its leading dot removed.
std::string WholeLinesDecoded(const std::string& wire) {
    std::string text;
    size_t start = 0;
    for (size_t end; (end = wire.find('\n', start)) != std::string::npos; start = end + 1) {
        std::string line = wire.substr(start, end + 1 - start);
        if (line == ".\r\n") break;
        text += line[0] == '.' ? line.substr(1) : line;
    }
    return text;
}

class NonBlocking : public MailboxDialog {
protected:
    void SetUp() override {
        MailboxDialog::SetUp();
        window_ = HiddenWindow(DefWindowProcA, "PopNonBlockingTest");
        ASSERT_NE(window_, nullptr);
        connectError = -1;
    }
    void TearDown() override { DestroyWindow(window_); }

    // Connects in non-blocking mode to the scripted server (or port) and
    // runs the loop until notification 1; the handle, or -1.
    int OpenNonBlocking(int port = 0) {
        if (port == 0) {
            server.Start();
            port = server.Port();
        }
        int handle = PopConnect("127.0.0.1", port, 5, window_, kSocketMessage);
        if (handle == -1) return -1;
        PopSetNotifyCallback(handle, POP_NOTIFY_CONNECT, OnConnect, nullptr);
        if (!PumpUntil([] { return connectError != -1; }) || connectError != 0) return -1;
        return handle;
    }

    // "LIST n", "UIDL n", then the reply to the retrieval with its data in
    // the same write.
    void ScriptRetrieval(const std::string& command, const std::string& wire) {
        server.Reply("LIST 1", "+OK 1 100\r\n").Reply("UIDL 1", "+OK 1 u1\r\n").Reply(command, "+OK\r\n" + wire);
    }

    HWND window_ = nullptr;
};

// A server that writes the status line and the message at once: the data
// is in the read buffer before the read events are asked for, so no socket
// event will ever announce it; the retrieval must.
struct RetrievalCase {
    const char* name;
    bool headers;
};
void PrintTo(const RetrievalCase& c, std::ostream* os) { *os << c.name; }

class AnnouncedRetrieval : public NonBlocking, public ::testing::WithParamInterface<RetrievalCase> {};

// The host's loop runs while a reply is read, as the waits dispatch: the
// read event of the reply's segment is used up before the data begins.
int DispatchWaiting(int, int, int, void*) {
    MSG message;
    while (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&message);
    return 0;
}

TEST_P(AnnouncedRetrieval, DataThatCameWithTheReplyIsAnnounced) {
    const std::string wire = "Subject: x\r\n..dot\r\n\r\nbody\r\n.\r\n";
    LoginScript("1 100");
    ScriptRetrieval(GetParam().headers ? "TOP 1 0" : "RETR 1", wire);
    server.Reply("QUIT", "+OK\r\n");
    int handle = OpenNonBlocking();
    ASSERT_NE(handle, -1) << PopGetLastError();
    ASSERT_EQ(PopLogin(handle, "tester", "secret"), 0) << PopGetLastError();
    AnnouncedReader reader;
    reader.Attach(handle);
    PopSetNotifyCallback(handle, POP_NOTIFY_REPLY, DispatchWaiting, nullptr);
    int result = GetParam().headers ? PopRetrieveHeaders(handle, 1, nullptr) : PopRetrieveMessage(handle, 1, nullptr);
    ASSERT_EQ(result, 0) << PopGetLastError();
    EXPECT_EQ(PopGetLastError(), 0);
    EXPECT_TRUE(PumpUntil([&] { return reader.Ended(); }, std::chrono::milliseconds(2000)))
        << "no notification 4 came; read so far: " << reader.data;
    EXPECT_TRUE(reader.finished) << reader.failure;
    EXPECT_EQ(reader.data, WholeLinesDecoded(wire));
    Finish(handle);
}

INSTANTIATE_TEST_SUITE_P(Commands, AnnouncedRetrieval,
                         ::testing::Values(RetrievalCase{"Message", false}, RetrievalCase{"Headers", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The server closes after every possible prefix of the data: the handler
// gets the lines that arrived and then the close, and never an end of data
// for a message cut short. The whole message is the control case.
TEST_F(NonBlocking, ServerClosingAtAnyPointOfTheDataIsSeenAsAClose) {
    const std::string wire = "ab\r\n..c\r\n.\rd\r\n\r\n.\r\n";
    const std::string whole = WholeLinesDecoded(wire);
    for (size_t cut = 0; cut <= wire.size(); ++cut) {
        SCOPED_TRACE("cut at " + std::to_string(cut));
        DialogServer peer;
        peer.Send(kGreeting)
            .Reply("USER tester", "+OK\r\n")
            .Reply("PASS secret", "+OK\r\n")
            .Reply("STAT", "+OK 1 100\r\n")
            .Reply("LIST 1", "+OK 1 100\r\n")
            .Reply("UIDL 1", "+OK 1 u1\r\n")
            .Reply("RETR 1", "+OK\r\n" + wire.substr(0, cut))
            .Close();
        peer.Start();
        connectError = -1;
        int handle = OpenNonBlocking(peer.Port());
        ASSERT_NE(handle, -1);
        ASSERT_EQ(PopLogin(handle, "tester", "secret"), 0) << PopGetLastError();
        AnnouncedReader reader;
        reader.Attach(handle);
        ASSERT_EQ(PopRetrieveMessage(handle, 1, nullptr), 0) << PopGetLastError();
        ASSERT_TRUE(PumpUntil([&] { return reader.Ended(); })) << reader.data;
        if (cut == wire.size()) {
            EXPECT_TRUE(reader.finished);
            EXPECT_EQ(reader.data, whole);
        } else {
            EXPECT_FALSE(reader.finished) << "a short message reported complete";
            EXPECT_EQ(reader.failure, POP_ERROR_CLOSED);
            EXPECT_EQ(whole.compare(0, reader.data.size(), reader.data), 0) << reader.data;
            EXPECT_GE(reader.data.size(), WholeLinesDecoded(wire.substr(0, cut)).size()) << reader.data;
        }
        PopFreeSession(handle);
        EXPECT_TRUE(peer.WaitDone()) << peer.Transcript();
    }
}

// The store reads in blocking mode for the call: no data announcement
// reaches the owner meanwhile, and the window is lent again afterwards,
// after a failure too.
int readNotifications = 0;
int CountRead(int, int, int, void*) {
    ++readNotifications;
    return 0;
}

TEST_F(NonBlocking, StoreAnnouncesNothingAndLendsTheWindowBackAfterwards) {
    std::string body;
    for (int i = 0; body.size() < 20000; ++i) body += "line " + std::to_string(i) + "\r\n";
    LoginScript("1 20000");
    server.Reply("LIST 2", "-ERR no such message\r\n")
        .Reply("LIST 1", "+OK 1 " + std::to_string(body.size()) + "\r\n")
        .Reply("UIDL 1", "+OK 1 u1\r\n")
        .Expect("RETR 1")
        .SendPieces("+OK\r\n" + body + ".\r\n", {5, 4000, 9000, 15000}, std::chrono::milliseconds(20))
        .Reply("QUIT", "+OK\r\n");
    int handle = OpenNonBlocking();
    ASSERT_NE(handle, -1);
    ASSERT_EQ(PopLogin(handle, "tester", "secret"), 0) << PopGetLastError();
    readNotifications = 0;
    PopSetNotifyCallback(handle, POP_NOTIFY_READ, CountRead, nullptr);
    std::string path = (std::filesystem::temp_directory_path() / ("nb-store-" + std::to_string(::getpid()))).string();
    EXPECT_EQ(PopStoreMessage(handle, 2, path.c_str()), -1);
    EXPECT_EQ(PopGetLastError(), POP_ERROR_INVALID_MESSAGE);
    EXPECT_EQ(PopGetAsyncWindow(handle), window_);
    EXPECT_EQ(PopStoreMessage(handle, 1, path.c_str()), 0) << PopGetLastError();
    EXPECT_EQ(readNotifications, 0);
    EXPECT_EQ(PopGetAsyncWindow(handle), window_);
    EXPECT_EQ(std::filesystem::file_size(path), body.size());
    std::filesystem::remove(path);
    Finish(handle);
}

TEST_F(NonBlocking, SubmissionLendsTheWindowBackAfterwards) {
    std::string path = (std::filesystem::temp_directory_path() / ("nb-submit-" + std::to_string(::getpid()))).string();
    {
        FILE* file = std::fopen(path.c_str(), "wb");
        ASSERT_NE(file, nullptr);
        std::fputs("Subject: s\r\n\r\n.hi\r\n", file);
        std::fclose(file);
    }
    server.Send(kGreeting)
        .Reply("XTND XMIT", "-ERR not now\r\n")
        .Reply("XTND XMIT", "+OK\r\n")
        .ExpectBytes("Subject: s\r\n\r\n..hi\r\n.\r\n")
        .Send("+OK sent\r\n")
        .Reply("QUIT", "+OK\r\n");
    int handle = OpenNonBlocking();
    ASSERT_NE(handle, -1);
    const std::string directory = std::filesystem::temp_directory_path().string();
    EXPECT_EQ(PopSubmitMessage(handle, directory.c_str()), -1);
    EXPECT_EQ(PopGetLastError(), POP_ERROR_SUBMIT);
    EXPECT_EQ(PopGetAsyncWindow(handle), window_);
    EXPECT_EQ(PopSubmitMessage(handle, path.c_str()), -1) << "refused by the server";
    EXPECT_EQ(PopGetAsyncWindow(handle), window_);
    EXPECT_EQ(PopSubmitMessage(handle, path.c_str()), 0) << PopGetLastError();
    EXPECT_EQ(PopGetAsyncWindow(handle), window_);
    std::filesystem::remove(path);
    Finish(handle);
}

// A whole mailbox read from Dovecot the way an event-driven host reads it:
// connect, notification 1, login, then each message from notification 4
// handlers only; the bytes equal what blocking mode reads.
std::vector<std::string> MailboxMessages() {
    std::vector<std::string> messages = {"Subject: small\r\n\r\nHello.\r\n"};
    std::string dotted = "Subject: dots\r\n\r\n";
    for (int i = 0; dotted.size() < 9000; ++i) dotted += i % 3 == 0 ? ".dotted " + std::to_string(i) + "\r\n" : "..\r\n";
    messages.push_back(dotted + ".\r\n");
    std::string large = "Subject: large\r\n\r\n";
    for (int i = 0; large.size() < 300000; ++i) large += "line " + std::to_string(i) + " of a longer message\r\n";
    messages.push_back(large);
    return messages;
}

TEST_F(NonBlocking, DovecotMailboxReadFromNotificationsEqualsBlockingMode) {
    DovecotServer dovecot;
    const std::vector<std::string> messages = MailboxMessages();
    if (!dovecot.Start(messages)) GTEST_SKIP() << dovecot.Why();
    std::vector<std::string> blocking = ReadMailboxBlocking(dovecot.Port(), 0, messages.size());
    ASSERT_EQ(blocking.size(), messages.size()) << dovecot.Log();

    int handle = OpenNonBlocking(dovecot.Port());
    ASSERT_NE(handle, -1) << connectError << "\n" << dovecot.Log();
    ASSERT_EQ(PopLogin(handle, kDovecotUser, kDovecotPassword), 0) << PopGetLastError();
    ASSERT_EQ(PopGetMessageCount(handle), static_cast<int>(messages.size()));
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

}  // namespace
