// Blocking waits: select keeps the thread's window messages flowing through
// the blocking hook, one message per call, without spinning; a cancel from
// a window procedure ends the wait with 10004; a second blocking call on
// the thread gets 10036.
#include "net/socket_layer.h"
#include "platform/window.h"
#include "tests/fixtures/event_loop.h"
#include "tests/net/net_test_support.h"

#include <gtest/gtest.h>

#include <time.h>

#include <chrono>
#include <thread>

using namespace nettest;
using Clock = std::chrono::steady_clock;

namespace {

constexpr UINT kTestMessage = WM_USER + 7;

struct Seen {
    int messages = 0;
    BOOL blockingInside = FALSE;
    bool cancel = false;
    int nestedResult = 0;
    int nestedError = 0;
    int pollResult = 0;
    SOCKET socket = winsock::INVALID_SOCKET;
    SOCKET dataSocket = winsock::INVALID_SOCKET;   // blocking: its calls are refused inside
    SOCKET pollSocket = winsock::INVALID_SOCKET;   // non-blocking: its calls work inside
    int dataResults[4] = {};
    int dataErrors[4] = {};
    Clock::time_point when;
};

// What the test's window does with each kTestMessage, as seen says.
void OnTestMessage(Seen& seen) {
    ++seen.messages;
    seen.when = Clock::now();
    seen.blockingInside = net::WSAIsBlocking();
    if (seen.cancel) net::WSACancelBlockingCall();
    if (seen.socket != winsock::INVALID_SOCKET) {
        winsock::fd_set set;
        winsock::WsFdZero(&set);
        winsock::WsFdSet(seen.socket, &set);
        timeval limit{1, 0};
        seen.nestedResult = net::select(0, &set, nullptr, nullptr, &limit);
        seen.nestedError = net::WSAGetLastError();
        timeval none{0, 0};
        winsock::WsFdSet(seen.socket, &set);
        seen.pollResult = net::select(0, &set, nullptr, nullptr, &none);
    }
    if (seen.dataSocket != winsock::INVALID_SOCKET) {
        char buffer[8];
        int* result = seen.dataResults;
        int* error = seen.dataErrors;
        *result++ = net::send(seen.dataSocket, "NOOP\r\n", 6, 0);
        *error++ = net::WSAGetLastError();
        *result++ = net::recv(seen.dataSocket, buffer, sizeof buffer, 0);
        *error++ = net::WSAGetLastError();
        *result++ = net::send(seen.pollSocket, "ok", 2, 0);
        *error++ = net::WSAGetLastError();
        *result++ = net::recv(seen.pollSocket, buffer, sizeof buffer, 0);
        *error++ = net::WSAGetLastError();
    }
}

// Counts processor time of the calling thread alone, so helper threads do not add to it. For
// example, 2 s and 5,000,000 ns give 2005.0.
double ThreadCpuMilliseconds() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return now.tv_sec * 1000.0 + now.tv_nsec / 1e6;
}

class BlockingHook : public ::testing::Test {
protected:
    void SetUp() override {
        winsock::WSADATA data{};
        ASSERT_EQ(net::SocketStartup(nullptr, 0x0101, &data), 0);
        ASSERT_NE(window, nullptr);
        pair = Connect();
    }
    void TearDown() override {
        Close(pair);
        net::SocketCleanup();
    }
    int WaitReadable(long seconds) {
        winsock::fd_set set;
        winsock::WsFdZero(&set);
        winsock::WsFdSet(pair.client, &set);
        timeval limit{seconds, 0};
        return net::select(0, &set, nullptr, nullptr, &limit);
    }
    Seen seen;
    HandlerWindow handler_{[this](UINT message, WPARAM, LPARAM) {
        if (message == kTestMessage) OnTestMessage(seen);
    }};
    HWND window = handler_.Handle();
    Pair pair;
};

TEST_F(BlockingHook, DispatchesAPostedMessageWhileSelectWaits) {
    ASSERT_TRUE(PostMessageA(window, kTestMessage, 0, 0));
    std::thread peer([this] {
        // The delay keeps select waiting long enough to dispatch the message; with data already
        // there it could return at once.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        net::SocketApi().send(pair.peer, "+OK\r\n", 5, 0);
    });
    auto start = Clock::now();
    EXPECT_EQ(WaitReadable(5), 1);
    peer.join();
    EXPECT_EQ(seen.messages, 1);
    EXPECT_TRUE(seen.blockingInside);
    EXPECT_FALSE(net::WSAIsBlocking());
    // The message ran during the wait, before the data came.
    EXPECT_LT(seen.when - start, std::chrono::milliseconds(90));
}

TEST_F(BlockingHook, MessagePostedFromAnotherThreadWakesTheWaitWithoutSpinning) {
    std::thread poster([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        PostMessageA(window, kTestMessage, 0, 0);
    });
    // Both clocks start just before the wait, so the processor time can be set against the time
    // that passed.
    double cpuBefore = ThreadCpuMilliseconds();
    auto start = Clock::now();
    EXPECT_EQ(WaitReadable(1), 0);  // nothing arrives: the full time-out
    auto waited = Clock::now() - start;
    double cpu = ThreadCpuMilliseconds() - cpuBefore;
    poster.join();
    EXPECT_EQ(seen.messages, 1);
    // The message at 150 ms must not cut the wait short. The bound leaves 10 ms of slack below the
    // full second.
    EXPECT_GE(waited, std::chrono::milliseconds(990));
    EXPECT_LT(seen.when - start, std::chrono::milliseconds(300));
    // A loop that spun for the whole second would use about 1000 ms here; a sleeping wait stays
    // far below 100.
    EXPECT_LT(cpu, 100.0) << "the wait used the processor";
}

TEST_F(BlockingHook, CancelFromTheWindowProcedureEndsTheWaitWith10004) {
    seen.cancel = true;
    std::thread poster([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        PostMessageA(window, kTestMessage, 0, 0);
    });
    auto start = Clock::now();
    EXPECT_EQ(WaitReadable(10), -1);
    EXPECT_EQ(net::WSAGetLastError(), winsock::WSAEINTR);
    // The limit was ten seconds, so ending within two shows that the cancel, not the time-out,
    // ended the wait.
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
    poster.join();
    EXPECT_EQ(seen.messages, 1);
    EXPECT_FALSE(net::WSAIsBlocking());
    // The next wait is not cancelled by the old request.
    net::SocketApi().send(pair.peer, "x", 1, 0);
    EXPECT_EQ(WaitReadable(2), 1);
}

TEST_F(BlockingHook, SecondBlockingCallOnTheThreadGets10036ButAPollWorks) {
    // The nested calls use client while the outer wait uses the listener, so the bytes sent to
    // client cannot end the outer wait.
    seen.socket = pair.client;
    net::SocketApi().send(pair.peer, "x", 1, 0);  // the poll inside finds it readable
    PostMessageA(window, kTestMessage, 0, 0);
    std::thread peer([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        net::SocketApi().send(pair.peer, "y", 1, 0);
    });
    // Waits on the listener (never readable) so the message is dispatched first.
    winsock::fd_set set;
    winsock::WsFdZero(&set);
    winsock::WsFdSet(pair.listener, &set);
    timeval limit{0, 300000};
    EXPECT_EQ(net::select(0, &set, nullptr, nullptr, &limit), 0);
    peer.join();
    EXPECT_EQ(seen.nestedResult, -1);
    EXPECT_EQ(seen.nestedError, winsock::WSAEINPROGRESS);
    EXPECT_EQ(seen.pollResult, 1);
}

TEST_F(BlockingHook, DataCallsOnABlockingSocketInsideTheHookGet10036) {
    // A call on a blocking socket is a blocking call even when it would not
    // have to wait, so a handler cannot slip a command into an exchange.
    Pair other = Connect();
    winsock::u_long on = 1;
    // Only this client end becomes non-blocking; pair.client stays blocking, which is the
    // difference under test.
    ASSERT_EQ(net::ioctlsocket(other.client, winsock::WS_FIONBIO, &on), 0);
    seen.dataSocket = pair.client;
    seen.pollSocket = other.client;
    // Both clients have five bytes waiting, so neither recv inside the handler would have to wait.
    net::SocketApi().send(pair.peer, "+OK\r\n", 5, 0);
    net::SocketApi().send(other.peer, "+OK\r\n", 5, 0);
    PostMessageA(window, kTestMessage, 0, 0);
    winsock::fd_set set;
    winsock::WsFdZero(&set);
    winsock::WsFdSet(pair.listener, &set);
    timeval limit{0, 200000};
    EXPECT_EQ(net::select(0, &set, nullptr, nullptr, &limit), 0);
    // Stops here if the handler did not run, since the result arrays would then hold only their
    // initial zeros.
    ASSERT_EQ(seen.messages, 1);
    EXPECT_EQ(seen.dataResults[0], -1);
    EXPECT_EQ(seen.dataErrors[0], winsock::WSAEINPROGRESS);
    EXPECT_EQ(seen.dataResults[1], -1);
    EXPECT_EQ(seen.dataErrors[1], winsock::WSAEINPROGRESS);
    // The non-blocking socket works as usual: 2 bytes of "ok" sent, 5 bytes of "+OK\r\n" received.
    EXPECT_EQ(seen.dataResults[2], 2);
    EXPECT_EQ(seen.dataResults[3], 5);
    // Nothing went out on the blocking socket, and its data is still there.
    char buffer[8];
    EXPECT_FALSE(Readable(pair.peer, 50000));
    EXPECT_EQ(net::recv(pair.client, buffer, sizeof buffer, 0), 5);
    Close(other);
}

int hookCalls = 0;
// Counts the call, then hands over to the layer's own hook and returns its answer unchanged, so
// messages are still dispatched.
BOOL CountingHook() {
    ++hookCalls;
    return net::SocketBlockingHook();
}

TEST_F(BlockingHook, InstalledHookTakesOneMessagePerCall) {
    ASSERT_NE(net::SocketApi().WSASetBlockingHook(CountingHook), nullptr);
    for (int i = 0; i < 3; ++i) PostMessageA(window, kTestMessage, 0, 0);
    EXPECT_EQ(WaitReadable(0) , 0);  // a poll: no hook
    EXPECT_EQ(hookCalls, 0);
    winsock::fd_set set;
    winsock::WsFdZero(&set);
    winsock::WsFdSet(pair.client, &set);
    timeval limit{0, 200000};
    EXPECT_EQ(net::select(0, &set, nullptr, nullptr, &limit), 0);
    EXPECT_EQ(seen.messages, 3);
    // Three calls for three messages: a hook that emptied the queue at once would give 1, and a
    // call with nothing queued would give more than 3.
    EXPECT_EQ(hookCalls, 3);
    // Puts the default hook back so that later waits on this thread do not go through
    // CountingHook.
    net::SocketApi().WSAUnhookBlockingHook();
}

}  // namespace
