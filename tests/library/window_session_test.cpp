// Sessions with a window: the non-blocking connect finished by the window
// procedure, and a cancel made by a handler while a blocking read waits.
#include "library/popclient.h"
#include "platform/winsock.h"
#include "tests/fixtures/session_view.h"
#include "platform/window.h"
#include "tests/fixtures/dialog_server.h"
#include "tests/fixtures/event_loop.h"
#include "tests/fixtures/library_environment.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using std::chrono::milliseconds;

constexpr UINT kSocketMessage = 2025;
constexpr UINT kCancelMessage = 3000;

struct Outcome {
    int code = 0;
    int error = -1;
    int lastError = -1;
};

int ConnectCallback(int, int code, int error, void* user) {
    auto* outcome = static_cast<Outcome*>(user);
    outcome->code = code;
    outcome->error = error;
    outcome->lastError = PopGetLastError();
    return 0;
}

class WindowSession : public ::testing::Test {
protected:
    void SetUp() override {
        StartLibraryForTests();
        ASSERT_NE(window_, nullptr);
    }

    // Dispatches the thread's messages until done() or the time is up.
    template <typename Done>
    bool Pump(Done done, milliseconds limit = milliseconds(5000)) {
        auto end = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() > end) return false;
            MSG message;
            if (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) {
                TranslateMessage(&message);
                DispatchMessageA(&message);
            } else {
                std::this_thread::sleep_for(milliseconds(2));
            }
        }
        return true;
    }

    // Starts a non-blocking connect with a callback for notification 1.
    int StartConnect(int port, Outcome& outcome) {
        int handle = PopConnect("127.0.0.1", port, 5, window_, kSocketMessage);
        if (handle != -1) PopSetNotifyCallback(handle, POP_NOTIFY_CONNECT, ConnectCallback, &outcome);
        return handle;
    }

    // A loopback port that nothing listens on.
    static int ClosedPort() {
        DialogServer closed;  // its port is free again once it is gone
        return closed.Port();
    }

    // Waits until a socket event for the window is queued, leaving it there.
    bool SocketEventQueued(milliseconds limit = milliseconds(2000)) {
        auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            DWORD sequence = GetQueueSequence();
            MSG message;
            if (PeekMessageA(&message, window_, kSocketMessage, kSocketMessage, PM_NOREMOVE)) return true;
            auto left = std::chrono::duration_cast<std::chrono::microseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            MsgWaitForDescriptors(sequence, nullptr, 0, left.count());
        }
    }

    int cancelHandle = -1;  // the session the cancel message cancels
    HandlerWindow canceller_{[this](UINT message, WPARAM, LPARAM) -> std::optional<LRESULT> {
        if (message != kCancelMessage) return std::nullopt;
        PopCancel(cancelHandle);
        return 0;
    }};
    HWND window_ = canceller_.Handle();
};

TEST_F(WindowSession, NonBlockingConnectFinishesInTheWindowProcedure) {
    DialogServer server;
    server.Send("+OK hello <9@x>\r\n").Reply("NOOP", "+OK\r\n").Reply("QUIT", "+OK\r\n").Close();
    server.Start();
    Outcome outcome;
    int handle = StartConnect(server.Port(), outcome);
    ASSERT_NE(handle, -1) << PopGetLastError();
    EXPECT_EQ(PopGetAsyncWindow(handle), window_);
    EXPECT_EQ(PopSendCommand(handle, "NOOP", nullptr), 0) << "the greeting is owed";
    EXPECT_EQ(PopGetLastError(), POP_ERROR_BUSY);
    ASSERT_TRUE(Pump([&] { return outcome.code != 0; })) << server.Transcript();
    EXPECT_EQ(outcome.code, POP_NOTIFY_CONNECT);
    EXPECT_EQ(outcome.error, 0);
    ASSERT_NE(ViewSession(handle), nullptr);
    EXPECT_STREQ(ViewSession(handle)->apopTimestamp, "<9@x>");
    // Another connect event (as for a connection made at once) completes
    // nothing again: no read, no notification.
    outcome = Outcome{};
    PostMessageA(window_, kSocketMessage, static_cast<WPARAM>(PopGetSocket(handle)), winsock::FD_CONNECT);
    Pump([] {
        MSG message;
        return !PeekMessageA(&message, nullptr, 0, 0, PM_NOREMOVE);
    });
    EXPECT_EQ(outcome.code, 0);
    // Outside multi-line data a non-blocking session still waits for replies.
    EXPECT_EQ(PopSendCommand(handle, "NOOP", nullptr), 1);
    EXPECT_EQ(PopDisconnect(handle), 0);
    EXPECT_TRUE(server.WaitDone()) << server.Transcript();
}

struct Reader {
    int handle = -1;
    std::string data;
    int announcements = 0;
    int failures = 0;
};

// The owner's answer to notification 4: read no more than is waiting.
int ReadAnnounced(int handle, int, int, void* user) {
    auto* reader = static_cast<Reader*>(user);
    int multiLine = 0;
    PopGetMultiLine(handle, &multiLine);
    if (!multiLine) return 0;  // a reply line being read by the library itself
    ++reader->announcements;
    int waiting = ViewSession(handle)->readCount;
    char buffer[3];
    int got = PopReadData(handle, buffer, waiting > 0 ? std::min(waiting, 3) : 1);
    if (got > 0) reader->data.append(buffer, static_cast<size_t>(got));
    // Nothing ready but withheld bytes: a harmless 26713, nothing lost.
    if (got < 0 && PopGetLastError() != POP_ERROR_READ) ++reader->failures;
    return 0;
}

TEST_F(WindowSession, NonBlockingDataIsAnnouncedUntilItsEnd) {
    DialogServer server;
    server.Send("+OK hi\r\n")
        .Expect("RETR 1")
        .SendPieces("+OK\r\nabcdefgh\r\n..x\r\n.\r\n", {9, 16, 20}, milliseconds(30))
        .Reply("NOOP", "+OK\r\n");
    server.Start();
    Outcome outcome;
    int handle = StartConnect(server.Port(), outcome);
    ASSERT_NE(handle, -1);
    ASSERT_TRUE(Pump([&] { return outcome.code != 0; }));
    ASSERT_EQ(outcome.error, 0);
    Reader reader;
    PopSetNotifyCallback(handle, POP_NOTIFY_READ, ReadAnnounced, &reader);
    ASSERT_EQ(PopSendCommand(handle, "RETR", "1"), 1);
    PopSetMultiLine(handle, 1);
    ASSERT_TRUE(Pump([&] { return ViewSession(handle)->endOfData != 0; })) << reader.data;
    // Reads that find the data short return what they took instead of
    // failing and losing it, so every byte arrives.
    EXPECT_EQ(reader.data, "abcdefgh\r\n.x\r\n");
    EXPECT_EQ(reader.failures, 0);
    EXPECT_GE(reader.announcements, 5);
    EXPECT_EQ(PopSendCommand(handle, "NOOP", nullptr), 1);
    EXPECT_TRUE(server.WaitDone()) << server.Transcript();
    PopFreeSession(handle);
}

TEST_F(WindowSession, NegativeGreetingClosesTheSessionAndNotifies26712) {
    DialogServer server;
    server.Send("-ERR busy\r\n").Silence(milliseconds(300)).Close();
    server.Start();
    Outcome outcome;
    int handle = StartConnect(server.Port(), outcome);
    ASSERT_NE(handle, -1);
    ASSERT_TRUE(Pump([&] { return outcome.code != 0; }));
    EXPECT_EQ(outcome.error, POP_ERROR_INVALID_RESPONSE);
    EXPECT_EQ(outcome.lastError, POP_ERROR_INVALID_RESPONSE);
    EXPECT_EQ(ViewSession(handle), nullptr);
}

TEST_F(WindowSession, RefusedConnectGives26710AndKeepsTheSession) {
    Outcome outcome;
    int handle = StartConnect(ClosedPort(), outcome);
    if (handle == -1) {
        // Loopback may refuse at once, before any event.
        EXPECT_EQ(PopGetLastError(), POP_ERROR_CONNECT);
        return;
    }
    ASSERT_TRUE(Pump([&] { return outcome.code != 0; }));
    EXPECT_EQ(outcome.error, POP_ERROR_CONNECT);
    EXPECT_NE(ViewSession(handle), nullptr) << "the owner closes it";
    EXPECT_EQ(PopDisconnect(handle), 0);
}

// A server that never greets: the completion's wait ends as every wait
// does, with 26711 (the blocking connect's case is with the connect tests),
// and the session is closed.
TEST_F(WindowSession, GreetingTimeOutGives26711AndClosesTheSession) {
    DialogServer server;
    server.Silence(milliseconds(3000));
    server.Start();
    Outcome outcome;
    int handle = PopConnect("127.0.0.1", server.Port(), 1, window_, kSocketMessage);
    ASSERT_NE(handle, -1) << PopGetLastError();
    PopSetNotifyCallback(handle, POP_NOTIFY_CONNECT, ConnectCallback, &outcome);
    ASSERT_TRUE(Pump([&] { return outcome.code != 0; }));
    EXPECT_EQ(outcome.error, POP_ERROR_TIMEOUT);
    EXPECT_EQ(outcome.lastError, POP_ERROR_TIMEOUT);
    EXPECT_EQ(ViewSession(handle), nullptr);
}

// Held notifications keep the connect event's error: the release replays
// the refusal the live event would have reported.
TEST_F(WindowSession, RefusedConnectWhileHeldReplaysAs26710AndKeepsTheSession) {
    Outcome outcome;
    int handle = StartConnect(ClosedPort(), outcome);
    if (handle == -1) GTEST_SKIP() << "loopback refused at once, before any event";
    ASSERT_EQ(PopHoldNotifications(handle, TRUE), 0);
    ASSERT_TRUE(Pump([&] { return (ViewSession(handle)->heldEvents & winsock::FD_CONNECT) != 0; }));
    EXPECT_EQ(outcome.code, 0) << "nothing is delivered while held";
    ASSERT_EQ(PopHoldNotifications(handle, FALSE), 0);
    ASSERT_TRUE(Pump([&] { return outcome.code != 0; }));
    EXPECT_EQ(outcome.error, POP_ERROR_CONNECT);
    EXPECT_EQ(outcome.lastError, POP_ERROR_CONNECT);
    EXPECT_NE(ViewSession(handle), nullptr) << "the owner closes it";
    EXPECT_EQ(PopDisconnect(handle), 0);
}

// The window serves one session after another, and the next session's
// socket often gets the number the freed one had: the freed session's
// queued events must not reach it.
TEST_F(WindowSession, QueuedConnectEventOfAFreedSessionDoesNotReachTheNext) {
    int closedPort = ClosedPort();
    DialogServer server;
    server.Silence();
    server.Start();
    Outcome first;
    int freed = StartConnect(server.Port(), first);
    ASSERT_NE(freed, -1) << PopGetLastError();
    ASSERT_TRUE(SocketEventQueued()) << "the connect event of the first session";
    PopFreeSession(freed);

    Outcome outcome;
    int handle = StartConnect(closedPort, outcome);
    if (handle == -1) GTEST_SKIP() << "loopback refused at once, before any event";
    ASSERT_TRUE(Pump([&] { return outcome.code != 0; }));
    EXPECT_EQ(outcome.error, POP_ERROR_CONNECT);
    EXPECT_NE(ViewSession(handle), nullptr) << "a refused connect leaves the session open";
    EXPECT_EQ(first.code, 0);
    EXPECT_EQ(PopDisconnect(handle), 0);
    EXPECT_TRUE(server.WaitDone()) << server.Transcript();
}

std::vector<int> notified;

int RecordNotification(int, int code, int, void*) {
    notified.push_back(code);
    return 0;
}

TEST_F(WindowSession, QueuedReadEventOfAFreedSessionDoesNotReachTheNext) {
    DialogServer server;
    server.Send("+OK first\r\n").Delay(milliseconds(100)).Send("+OK unasked\r\n").Silence();
    server.Start();
    DialogServer next;
    next.Send("+OK next\r\n").Reply("QUIT", "+OK\r\n").Close();
    next.Start();
    Outcome first;
    int freed = StartConnect(server.Port(), first);
    ASSERT_NE(freed, -1) << PopGetLastError();
    ASSERT_TRUE(Pump([&] { return first.code != 0; })) << server.Transcript();
    ASSERT_EQ(first.error, 0);
    ASSERT_TRUE(SocketEventQueued()) << "the read event of the unasked line";
    PopFreeSession(freed);

    notified.clear();
    int handle = PopConnect("127.0.0.1", next.Port(), 5, window_, kSocketMessage);
    ASSERT_NE(handle, -1) << PopGetLastError();
    PopSetNotifyCallback(handle, POP_NOTIFY_CONNECT | POP_NOTIFY_READ, RecordNotification, nullptr);
    ASSERT_TRUE(Pump([&] { return !notified.empty() && notified.back() == POP_NOTIFY_CONNECT; }));
    EXPECT_EQ(notified.front(), POP_NOTIFY_CONNECT) << "an announcement before the session was connected";
    EXPECT_EQ(PopDisconnect(handle), 0);
    EXPECT_TRUE(next.WaitDone()) << next.Transcript();
    EXPECT_TRUE(server.WaitDone()) << server.Transcript();
}

// Until the completion has run nothing may go out: with implicit security
// no reply is owed before the handshake, so only the connect's own state
// keeps a command from going out in the clear ahead of it.
struct PendingCase {
    const char* name;
    int options;
};

void PrintTo(const PendingCase& c, std::ostream* os) { *os << c.name; }

class ConnectPending : public WindowSession, public ::testing::WithParamInterface<PendingCase> {};

TEST_P(ConnectPending, RefusesEveryCommandAndWriteUntilTheCompletion) {
    DialogServer server;
    server.Silence(milliseconds(500));
    server.Start();
    Outcome outcome;
    int handle = StartConnect(server.Port(), outcome);
    ASSERT_NE(handle, -1) << PopGetLastError();
    if (GetParam().options != 0) {
        // What an implicit connect leaves until its connect event (the
        // handshake itself is the secure channel's to test).
        PretendSecureConnectAwaited(handle, GetParam().options);
    }
    EXPECT_EQ(PopSendCommand(handle, "NOOP", nullptr), 0);
    EXPECT_EQ(PopGetLastError(), POP_ERROR_BUSY);
    EXPECT_EQ(PopWrite(handle, "junk\r\n", 6), -1);
    EXPECT_EQ(PopGetLastError(), POP_ERROR_BUSY);
    PopFreeSession(handle);
    EXPECT_TRUE(server.WaitDone()) << server.Transcript();
    EXPECT_EQ(server.Received(), "");
}

INSTANTIATE_TEST_SUITE_P(Modes, ConnectPending,
                         ::testing::Values(PendingCase{"Plain", 0},
                                           PendingCase{"Implicit", POP_OPTION_SECURE | POP_OPTION_IMPLICIT}),
                         [](const auto& info) { return std::string(info.param.name); });

// The platform's connect event carrying its error number: notification 1
// with 26710, and the session stays for the owner to close.
TEST_F(WindowSession, ConnectEventWithAnErrorGives26710AndLeavesTheSessionOpen) {
    DialogServer server;
    server.Silence(milliseconds(300));
    server.Start();
    Outcome outcome;
    int handle = StartConnect(server.Port(), outcome);
    ASSERT_NE(handle, -1) << PopGetLastError();
    SendMessageA(window_, kSocketMessage, static_cast<WPARAM>(PopGetSocket(handle)),
                 (10061 << 16) | winsock::FD_CONNECT);
    EXPECT_EQ(outcome.code, POP_NOTIFY_CONNECT);
    EXPECT_EQ(outcome.error, POP_ERROR_CONNECT);
    EXPECT_EQ(outcome.lastError, POP_ERROR_CONNECT);
    ASSERT_NE(ViewSession(handle), nullptr);
    // The attempt is over: the real connect event later completes nothing.
    outcome = Outcome{};
    Pump([] { return false; }, milliseconds(150));
    EXPECT_EQ(outcome.code, 0);
    EXPECT_EQ(PopSendCommand(handle, "NOOP", nullptr), 0);
    EXPECT_EQ(PopGetLastError(), POP_ERROR_BUSY);
    EXPECT_EQ(PopDisconnect(handle), 0);
    EXPECT_EQ(ViewSession(handle), nullptr);
    EXPECT_TRUE(server.WaitDone()) << server.Transcript();
    EXPECT_EQ(server.Received(), "") << "no QUIT on a failed connection";
}

// Without its window the session waits for data again, as in blocking mode;
// a non-blocking read inside the data would fail at once with 26713.
TEST_F(WindowSession, AfterTheWindowIsDestroyedTheSessionWaitsAsInBlockingMode) {
    DialogServer server;
    server.Send("+OK hi\r\n")
        .Reply("RETR 1", "+OK\r\n")
        .Delay(milliseconds(200))
        .Send("late\r\n.\r\n")
        .Reply("QUIT", "+OK\r\n");
    server.Start();
    int handle = PopConnect("127.0.0.1", server.Port(), 5);
    ASSERT_NE(handle, -1) << PopGetLastError();
    ASSERT_EQ(PopAttachWindow(handle, window_, kSocketMessage), 0);
    ASSERT_EQ(PopSendCommand(handle, "RETR", "1"), 1);
    PopSetMultiLine(handle, 1);
    DestroyWindow(window_);
    EXPECT_EQ(PopGetAsyncWindow(handle), nullptr);
    char buffer[32];
    int got = PopReadData(handle, buffer, sizeof buffer);
    ASSERT_EQ(got, 6) << PopGetLastError();
    EXPECT_EQ(std::string(buffer, 6), "late\r\n");
    EXPECT_EQ(PopReadData(handle, buffer, sizeof buffer), 0);
    EXPECT_EQ(PopDisconnect(handle), 0);
    EXPECT_TRUE(server.WaitDone()) << server.Transcript();
}

TEST_F(WindowSession, CancelDuringAReadWaitEndsItAndStaysForTheNextRead) {
    DialogServer server;
    server.Send("+OK hi\r\n").Expect("RETR 1").Send("+OK\r\n").Silence(milliseconds(3000));
    server.Start();
    int handle = PopConnect("127.0.0.1", server.Port(), 5);
    ASSERT_NE(handle, -1);
    ASSERT_EQ(PopSendCommand(handle, "RETR", "1"), 1);
    PopSetMultiLine(handle, 1);
    cancelHandle = handle;
    // The blocking hook dispatches this while the read waits.
    PostMessageA(window_, kCancelMessage, 0, 0);
    char buffer[16];
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(PopReadData(handle, buffer, sizeof buffer), -1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(2000));
    EXPECT_EQ(PopGetLastError(), POP_ERROR_READ);
    EXPECT_EQ(PopReadData(handle, buffer, sizeof buffer), -1);
    EXPECT_EQ(PopGetLastError(), POP_ERROR_CANCELED);
    EXPECT_EQ(PopIsBlocking(handle), 0);
    PopFreeSession(handle);
}

}  // namespace
