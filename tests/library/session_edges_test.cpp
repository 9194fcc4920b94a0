// Edges of the session core: input withheld by the reader when a flush
// abandons the data, a window that two sessions would share, the window's
// destruction, a connect event handed straight to the subclassed window,
// calls made by a handler inside a wait, and the limits and ends of waits.
#include "library/popclient.h"
#include "platform/winsock.h"
#include "tests/fixtures/session_view.h"
#include "net/socket_layer.h"
#include "platform/window.h"
#include "tests/fixtures/dialog_server.h"
#include "tests/fixtures/event_loop.h"
#include "tests/fixtures/library_environment.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace {

const char kGreeting[] = "+OK ready\r\n";

constexpr UINT kCancelMessage = 3000;
constexpr UINT kNestedCommandMessage = 3001;

class SessionEdges : public ::testing::Test {
protected:
    void SetUp() override {
        StartLibraryForTests();
        ASSERT_NE(window_, nullptr);
    }
    void TearDown() override {
        for (int handle : handles_) PopFreeSession(handle);
    }
    int Keep(int handle) {
        handles_.push_back(handle);
        return handle;
    }

    std::vector<UINT> seenMessages;  // every message the window's own procedure saw
    int cancelHandle = -1;           // the session kCancelMessage cancels
    // The call kNestedCommandMessage makes on nestedHandle, and its outcome.
    int nestedHandle = -1;
    bool nestedWrite = false;
    int nestedResult = -1;
    int nestedError = -1;
    HandlerWindow own_{[this](UINT message, WPARAM, LPARAM) {
        seenMessages.push_back(message);
        if (message == kCancelMessage) PopCancel(cancelHandle);
        if (message == kNestedCommandMessage) {
            nestedResult =
                nestedWrite ? PopWrite(nestedHandle, "junk", 4) : PopSendCommand(nestedHandle, "NOOP", nullptr);
            nestedError = PopGetLastError();
        }
    }};
    HWND window_ = own_.Handle();
    std::vector<int> handles_;
};

// A line "." CR "X" read one byte at a time leaves the "X" withheld; the
// flush must throw it away with the rest, or it lands in front of the NOOP
// reply and the exchange never comes back into step.
TEST_F(SessionEdges, FlushDiscardsWithheldBytes) {
    DialogServer server;
    server.Send(kGreeting).Reply("RETR 1", "+OK\r\n.\rX\r\n.\r\n").Reply("NOOP", "+OK flushed\r\n");
    server.Start();
    int handle = Keep(PopConnect("127.0.0.1", server.Port(), 5));
    ASSERT_NE(handle, -1) << PopGetLastError();
    ASSERT_EQ(PopSendCommand(handle, "RETR", "1"), 1);
    ASSERT_EQ(PopSetMultiLine(handle, 1), 0);
    char byte = 0;
    ASSERT_EQ(PopReadData(handle, &byte, 1), 1);
    EXPECT_EQ(byte, '\r');
    ASSERT_EQ(ViewSession(handle)->pushbackCount, 1u) << "the X waits behind the CR";

    EXPECT_EQ(PopFlush(handle), 1) << "last error " << PopGetLastError();
    char text[64];
    ASSERT_GE(PopGetResultString(handle, text, sizeof text), 0);
    EXPECT_STREQ(text, "flushed\r\n");
    EXPECT_TRUE(server.WaitDone()) << server.Transcript();
}

// Two sessions on one window would subclass it twice: the second would take
// the library's own procedure as the window's previous one, so a message could
// loop back into it for ever, and freeing the sessions in turn would leave the
// window subclassed by no session. The second attach is refused instead.
TEST_F(SessionEdges, AWindowServesOneSessionAtATime) {
    const intptr_t own = GetWindowLongA(window_, GWL_WNDPROC);
    int first = Keep(PopAllocSession());
    int second = Keep(PopAllocSession());
    ASSERT_NE(first, -1);
    ASSERT_NE(second, -1);
    // The later session in the lower slot: the order that could loop.
    ASSERT_EQ(PopAttachWindow(second, window_, 2025), 0);
    PopSetLastError(0);
    EXPECT_EQ(PopAttachWindow(first, window_, 2025), -1);
    EXPECT_EQ(PopGetLastError(), POP_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(PopGetAsyncWindow(first), nullptr);
    EXPECT_EQ(PopFindSessionByWindow(window_), second);
    // Attaching it again to the session that holds it is fine.
    EXPECT_EQ(PopAttachWindow(second, window_, 2025), 0);

    SendMessageA(window_, 5000, 0, 0);
    EXPECT_EQ(seenMessages, (std::vector<UINT>{5000})) << "passed on once to the window's own procedure";

    PopFreeSession(second);
    PopFreeSession(first);
    handles_.clear();
    EXPECT_EQ(GetWindowLongA(window_, GWL_WNDPROC), own) << "the window has its own procedure back";
}

TEST_F(SessionEdges, DestroyingTheWindowLeavesTheSessionInBlockingMode) {
    const intptr_t own = GetWindowLongA(window_, GWL_WNDPROC);
    int handle = Keep(PopAllocSession());
    ASSERT_NE(handle, -1);
    ASSERT_EQ(PopAttachWindow(handle, window_, 2025), 0);
    EXPECT_NE(GetWindowLongA(window_, GWL_WNDPROC), own);
    DestroyWindow(window_);
    EXPECT_EQ(PopGetAsyncWindow(handle), nullptr);
    EXPECT_EQ(ViewSession(handle)->previousWindowProc, nullptr);
    ASSERT_FALSE(seenMessages.empty());
    EXPECT_EQ(seenMessages.back(), WM_NCDESTROY) << "the last message still reached the window's own procedure";
    // The same window number is no longer the session's.
    EXPECT_EQ(PopFindSessionByWindow(window_), -1);
}

// A handler that runs while a reply is awaited and sends a command or raw
// data of its own: nothing of it may reach the server, or its reply would be
// read as the answer to the next command and the exchange would be out of
// step. Raw data is tried in non-blocking mode, where a write does not wait.
struct NestedCase {
    const char* name;
    bool write;
    int result;
};

void PrintTo(const NestedCase& c, std::ostream* os) { *os << c.name; }

class NestedCall : public SessionEdges, public ::testing::WithParamInterface<NestedCase> {};

TEST_P(NestedCall, FromAHandlerDuringAReplyWaitIsNotSent) {
    DialogServer server;
    server.Send(kGreeting)
        .Expect("NOOP")
        .Delay(std::chrono::milliseconds(300))
        .Send("+OK outer\r\n")
        .Silence(std::chrono::milliseconds(700));
    server.Start();
    int handle = Keep(PopConnect("127.0.0.1", server.Port(), 5));
    ASSERT_NE(handle, -1) << PopGetLastError();
    if (GetParam().write) {
        ASSERT_EQ(PopAttachWindow(handle, window_, 2025), 0);
    }
    nestedHandle = handle;
    nestedWrite = GetParam().write;
    PostMessageA(window_, kNestedCommandMessage, 0, 0);
    EXPECT_EQ(PopSendCommand(handle, "NOOP", nullptr), 1) << "last error " << PopGetLastError();
    EXPECT_EQ(nestedResult, GetParam().result);
    EXPECT_EQ(nestedError, POP_ERROR_WRITE);
    char text[64];
    ASSERT_GE(PopGetResultString(handle, text, sizeof text), 0);
    EXPECT_STREQ(text, "outer\r\n");
    EXPECT_EQ(ViewSession(handle)->inBlockingCall, 0);
    EXPECT_TRUE(server.WaitDone()) << server.Transcript();
    EXPECT_EQ(server.Received(), "NOOP\r\n");
}

INSTANTIATE_TEST_SUITE_P(Calls, NestedCall,
                         ::testing::Values(NestedCase{"Command", false, 0}, NestedCase{"NonBlockingWrite", true, -1}),
                         [](const auto& info) { return std::string(info.param.name); });

// The limit each wait hands to select, for each kind of wait and timeout
// setting; the select stands in and times out at once, so no test waits.
struct WaitSeen {
    bool read;
    long seconds;  // -1: no limit
};
std::vector<WaitSeen> waits;

int TimingOutSelect(int, winsock::fd_set* readSet, winsock::fd_set*, winsock::fd_set*, const winsock::timeval* limit) {
    waits.push_back({readSet != nullptr, limit == nullptr ? -1L : static_cast<long>(limit->tv_sec)});
    return 0;
}

TEST_F(SessionEdges, EachWaitTakesItsLimitFromTheTimeout) {
    DialogServer server;
    server.Send(kGreeting).Silence(std::chrono::milliseconds(1500));
    server.Start();
    int handle = Keep(PopConnect("127.0.0.1", server.Port(), 5));
    ASSERT_NE(handle, -1) << PopGetLastError();
    struct Case {
        int timeout;
        long reply;      // a reply line
        long multiLine;  // multi-line data, blocking mode
        long write;
    };
    auto realSelect = net::SocketApi().select;
    net::SocketApi().select = TimingOutSelect;
    for (Case c : {Case{0, 60, -1, -1}, Case{7, 7, 7, 7}, Case{900, 600, 600, 600}, Case{-5, 60, -1, -1}}) {
        PopSetTimeout(handle, c.timeout);
        waits.clear();
        EXPECT_EQ(PopSendCommand(handle, "NOOP", nullptr), 0);
        EXPECT_EQ(PopGetLastError(), POP_ERROR_TIMEOUT);
        PopSetMultiLine(handle, 1);
        char buffer[8];
        EXPECT_EQ(PopReadData(handle, buffer, sizeof buffer), -1);
        EXPECT_EQ(PopGetLastError(), POP_ERROR_TIMEOUT);
        PopSetMultiLine(handle, 0);
        EXPECT_EQ(PopWrite(handle, "x", 1), -1);
        EXPECT_EQ(PopGetLastError(), POP_ERROR_TIMEOUT);
        ASSERT_EQ(waits.size(), 3u) << "timeout " << c.timeout;
        EXPECT_TRUE(waits[0].read && waits[1].read && !waits[2].read);
        EXPECT_EQ(waits[0].seconds, c.reply) << "timeout " << c.timeout;
        EXPECT_EQ(waits[1].seconds, c.multiLine) << "timeout " << c.timeout;
        EXPECT_EQ(waits[2].seconds, c.write) << "timeout " << c.timeout;
    }
    net::SocketApi().select = realSelect;
}

struct ConnectOutcome {
    int calls = 0;
    int error = -1;
    int lastError = -1;
};

int NoteConnect(int, int, int error, void* user) {
    auto* outcome = static_cast<ConnectOutcome*>(user);
    ++outcome->calls;
    outcome->error = error;
    outcome->lastError = PopGetLastError();
    return 0;
}

// The connect event is handed to the window as the platform would post it:
// a refused connection keeps the session for the owner to close.
TEST_F(SessionEdges, RefusedConnectEventKeepsTheSession) {
    DialogServer server;
    server.Silence(std::chrono::milliseconds(500));
    server.Start();
    int handle = Keep(PopConnect("127.0.0.1", server.Port(), 5, window_, 2025));
    ASSERT_NE(handle, -1) << PopGetLastError();
    ConnectOutcome outcome;
    PopSetNotifyCallback(handle, POP_NOTIFY_CONNECT, NoteConnect, &outcome);
    SendMessageA(window_, 2025, static_cast<WPARAM>(PopGetSocket(handle)), (10061 << 16) | winsock::FD_CONNECT);
    EXPECT_EQ(outcome.calls, 1);
    EXPECT_EQ(outcome.error, POP_ERROR_CONNECT);
    EXPECT_EQ(outcome.lastError, POP_ERROR_CONNECT);
    ASSERT_NE(ViewSession(handle), nullptr);
    EXPECT_EQ(PopDisconnect(handle), 0) << "QUIT is refused while the greeting is owed; the session goes";
    handles_.clear();
    EXPECT_EQ(ViewSession(handle), nullptr);
}

struct WriteWaitCase {
    const char* name;
    bool cancel;  // else the wait times out
    int code;
    int notification;
    int notificationError;
};

void PrintTo(const WriteWaitCase& c, std::ostream* os) { *os << c.name; }

class WriteWait : public SessionEdges, public ::testing::WithParamInterface<WriteWaitCase> {};

int NoteNotification(int, int code, int error, void* user) {
    static_cast<std::vector<std::pair<int, int>>*>(user)->emplace_back(code, error);
    return 0;
}

// A server that reads nothing fills the socket, so the write waits: a cancel
// from a handler ends it at once with 26719, a time-out ends it with 26711
// and notification 8; either way the session is left idle.
TEST_P(WriteWait, EndsTheWriteWithItsCode) {
    const WriteWaitCase& c = GetParam();
    DialogServer server;
    server.Send(kGreeting).Delay(std::chrono::milliseconds(4000)).Close();
    server.Start();
    int handle = Keep(PopConnect("127.0.0.1", server.Port(), 1));
    ASSERT_NE(handle, -1) << PopGetLastError();
    std::vector<std::pair<int, int>> seen;
    PopSetNotifyCallback(handle, POP_NOTIFY_TIMEOUT | POP_NOTIFY_CANCEL, NoteNotification, &seen);
    if (c.cancel) {
        cancelHandle = handle;
        PostMessageA(window_, kCancelMessage, 0, 0);
    }
    const std::string data(32u << 20, 'w');
    auto start = std::chrono::steady_clock::now();
    int sent = PopWrite(handle, data.data(), static_cast<int>(data.size()));
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(sent, static_cast<int>(data.size()));
    if (c.cancel) {
        EXPECT_EQ(sent, -1);
        EXPECT_LT(took, std::chrono::milliseconds(900)) << "at once, not after the time-out";
    } else {
        EXPECT_GE(took, std::chrono::milliseconds(900));
    }
    EXPECT_EQ(PopGetLastError(), c.code);
    EXPECT_EQ(seen, (std::vector<std::pair<int, int>>{{c.notification, c.notificationError}}));
    auto session = ViewSession(handle);
    ASSERT_NE(session, nullptr);
    EXPECT_EQ(session->inBlockingCall, 0);
    EXPECT_EQ(session->cancelRequested, 0);
    EXPECT_EQ(PopIsBlocking(handle), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Waits, WriteWait,
    ::testing::Values(WriteWaitCase{"Cancelled", true, POP_ERROR_CANCELED, POP_NOTIFY_CANCEL, POP_ERROR_CANCELED},
                      WriteWaitCase{"TimedOut", false, POP_ERROR_TIMEOUT, POP_NOTIFY_TIMEOUT, 0}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
