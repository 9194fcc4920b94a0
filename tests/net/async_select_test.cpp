// WSAAsyncSelect: socket events posted to a window, each once until the
// call that re-enables it; the queue's waits watch the sockets without
// spinning.
#include "net/socket_layer.h"
#include "platform/window.h"
#include "tests/net/net_test_support.h"

#include <gtest/gtest.h>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>
#include <vector>

using namespace nettest;
using winsock::FD_CLOSE;
using winsock::FD_CONNECT;
using winsock::FD_READ;
using winsock::FD_WRITE;

namespace {

// Registers loopback sockets with net::WSAAsyncSelect and checks which event messages reach a
// window, and when. A message carries the socket in wParam, the event in the low word of lParam
// and an error number in the high word. The AsyncSelect fixture starts the socket layer and owns
// the window and a pair of sockets; the client is mostly driven through the net functions under
// test, the peer through net::SocketApi(). NextMessage collects the events with a time limit, so a
// test can also show that none came. An event is posted once and armed again by the matching call,
// such as recv for FD_READ.
constexpr UINT kSocketMessage = 2025;

// Takes the next message for window within milliseconds.
bool NextMessage(HWND window, MSG* message, int milliseconds) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    for (;;) {
        // Taken before the peek: a message posted between the peek and the wait then counts as a
        // change, and the wait returns. Taken after the peek, it could let the wait sleep past
        // that message.
        DWORD sequence = GetQueueSequence();
        if (PeekMessageA(message, window, 0, 0, PM_REMOVE)) return true;
        auto left = std::chrono::duration_cast<std::chrono::microseconds>(end - std::chrono::steady_clock::now());
        // Tested after the peek, so the queue is looked at once even when no time is left.
        if (left.count() <= 0) return false;
        // The limit is in microseconds. The result is not needed, since a wake that brought
        // nothing for this window goes round the loop again with the time that remains.
        MsgWaitForDescriptors(sequence, nullptr, 0, left.count());
    }
}

// Counts the processor time of the calling thread, not the passing of time: 1 s and 500000 ns give
// 1000.5. Sleeping adds almost nothing, which is what the spin test measures.
double ThreadCpuMilliseconds() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return now.tv_sec * 1000.0 + now.tv_nsec / 1e6;
}

class AsyncSelect : public ::testing::Test {
protected:
    void SetUp() override {
        winsock::WSADATA data{};
        // 0x0101 asks for version 1.1 of the socket interface. This has to come before the tests
        // open their sockets.
        ASSERT_EQ(net::SocketStartup(nullptr, 0x0101, &data), 0);
        window = CreateWindowExA(0, nullptr, nullptr, 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
    }
    void TearDown() override {
        // The sockets are closed while the window and the socket layer still exist. Tests that
        // close one early set its field to INVALID_SOCKET, so a used-up number is not closed again
        // here.
        Close(pair);
        DestroyWindow(window);
        net::SocketCleanup();
    }
    // Sends the text without its terminating zero, so the byte counts expected in the tests are
    // plain string lengths.
    void PeerSend(const char* text) { net::SocketApi().send(pair.peer, text, static_cast<int>(strlen(text)), 0); }
    HWND window = nullptr;
    Pair pair;
};

TEST_F(AsyncSelect, ReadIsPostedOnceUntilRecvThenCloseAfterTheData) {
    pair = Connect();
    ASSERT_EQ(net::WSAAsyncSelect(pair.client, window, kSocketMessage, FD_READ | FD_CLOSE), 0);
    std::thread peer([this] {
        // The delay lets the main thread enter GetMessageA first, so the data arrives during the
        // wait and has to end it.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        PeerSend("+OK one\r\n");
    });
    MSG message{};
    ASSERT_EQ(GetMessageA(&message, nullptr, 0, 0), TRUE);  // wakes for the socket
    peer.join();
    EXPECT_EQ(message.hwnd, window);
    EXPECT_EQ(message.message, kSocketMessage);
    EXPECT_EQ(message.wParam, pair.client);
    // Compares the whole value, so this also requires the error in the high word to be 0.
    EXPECT_EQ(message.lParam, FD_READ);

    PeerSend("+OK two\r\n");
    EXPECT_FALSE(NextMessage(window, &message, 100)) << "read posted again before a recv";
    char buffer[4];
    // Two lines of 9 bytes have arrived, 18 in all. Taking 4 leaves 14, which is enough to post
    // the read event again and is the count the later recv expects.
    ASSERT_EQ(net::recv(pair.client, buffer, sizeof buffer, 0), 4);
    ASSERT_TRUE(NextMessage(window, &message, 1000));  // data remains: posted again
    EXPECT_EQ(message.lParam, FD_READ);

    net::SocketApi().closesocket(pair.peer);
    // Marks the peer as already closed for TearDown.
    pair.peer = winsock::INVALID_SOCKET;
    char rest[64];
    EXPECT_EQ(net::recv(pair.client, rest, sizeof rest, 0), 14);
    // The close may come only now that the remaining 14 bytes have been read.
    ASSERT_TRUE(NextMessage(window, &message, 1000));
    EXPECT_EQ(LOWORD(message.lParam), FD_CLOSE);
    EXPECT_EQ(HIWORD(message.lParam), 0);
    EXPECT_FALSE(NextMessage(window, &message, 100)) << "close posted twice";
}

// Here the peer has closed before the first event is read, so the close has to be held back across
// a partial read and not just noticed late.
TEST_F(AsyncSelect, CloseWaitsUntilTheDataBeforeItIsRead) {
    pair = Connect();
    ASSERT_EQ(net::WSAAsyncSelect(pair.client, window, kSocketMessage, FD_READ | FD_CLOSE), 0);
    PeerSend("last words\r\n");
    net::SocketApi().closesocket(pair.peer);
    pair.peer = winsock::INVALID_SOCKET;
    MSG message{};
    ASSERT_TRUE(NextMessage(window, &message, 1000));
    EXPECT_EQ(message.lParam, FD_READ);
    EXPECT_FALSE(NextMessage(window, &message, 100)) << "close posted with the data unread";
    char part[4];
    // The peer sent 12 bytes; 4 are taken here, so 8 remain and a further read event is due before
    // the close.
    ASSERT_EQ(net::recv(pair.client, part, sizeof part, 0), 4);
    ASSERT_TRUE(NextMessage(window, &message, 1000));
    EXPECT_EQ(message.lParam, FD_READ);
    EXPECT_FALSE(NextMessage(window, &message, 100)) << "close posted with the data unread";
    char rest[64];
    ASSERT_EQ(net::recv(pair.client, rest, sizeof rest, 0), 8);
    ASSERT_TRUE(NextMessage(window, &message, 1000));
    EXPECT_EQ(LOWORD(message.lParam), FD_CLOSE);
    EXPECT_FALSE(NextMessage(window, &message, 100));
}

TEST_F(AsyncSelect, WithoutACloseEventTheEndOfTheStreamComesAsARead) {
    pair = Connect();
    // FD_CLOSE is not asked for, so a read event is the one way left to learn that the peer has
    // gone. The recv below then returns 0.
    ASSERT_EQ(net::WSAAsyncSelect(pair.client, window, kSocketMessage, FD_READ), 0);
    net::SocketApi().closesocket(pair.peer);
    pair.peer = winsock::INVALID_SOCKET;
    MSG message{};
    ASSERT_TRUE(NextMessage(window, &message, 1000));
    EXPECT_EQ(message.lParam, FD_READ);
    char byte;
    EXPECT_EQ(net::recv(pair.client, &byte, 1, 0), 0);
}

TEST_F(AsyncSelect, ConnectEventCarriesTheErrorNumber) {
    uint16_t port = 0;
    SOCKET listener = Listen(&port);
    pair.listener = listener;
    pair.client = net::socket(winsock::WS_AF_INET, winsock::WS_SOCK_STREAM, 0);
    // Registering also makes the socket non-blocking, so the connect below may return before it is
    // finished.
    ASSERT_EQ(net::WSAAsyncSelect(pair.client, window, kSocketMessage, FD_READ | FD_CONNECT), 0);
    sockaddr_in address = Loopback(port);
    int result = net::connect(pair.client, reinterpret_cast<sockaddr*>(&address), sizeof address);
    // A loopback connect may finish at once or still be pending; both are accepted, and in both
    // cases the event must follow.
    if (result != 0) {
        EXPECT_EQ(net::WSAGetLastError(), winsock::WSAEWOULDBLOCK);
    }
    MSG message{};
    ASSERT_TRUE(NextMessage(window, &message, 2000));
    // A high word of 0 means success. FD_READ was asked for too, but nothing has been sent, so no
    // read event may accompany it.
    EXPECT_EQ(message.lParam, FD_CONNECT);
    EXPECT_FALSE(NextMessage(window, &message, 50)) << "connect posted twice";

    // Nobody listens on the port of a closed listener.
    net::SocketApi().closesocket(listener);
    pair.listener = winsock::INVALID_SOCKET;
    SOCKET refused = net::socket(winsock::WS_AF_INET, winsock::WS_SOCK_STREAM, 0);
    ASSERT_EQ(net::WSAAsyncSelect(refused, window, kSocketMessage, FD_READ | FD_CONNECT), 0);
    // The refusal can come later as an event or directly from connect. The else branch accepts the
    // direct form with the same error number.
    if (net::connect(refused, reinterpret_cast<sockaddr*>(&address), sizeof address) == -1 &&
        net::WSAGetLastError() == winsock::WSAEWOULDBLOCK) {
        ASSERT_TRUE(NextMessage(window, &message, 2000));
        EXPECT_EQ(message.wParam, refused);
        EXPECT_EQ(LOWORD(message.lParam), FD_CONNECT);
        // The low word still says FD_CONNECT; the failure shows in the high word alone.
        EXPECT_EQ(HIWORD(message.lParam), winsock::WSAECONNREFUSED);
        // (The first client's connection, never accepted, is reset meanwhile.)
        while (NextMessage(window, &message, 50)) EXPECT_NE(message.wParam, refused);
    } else {
        EXPECT_EQ(net::WSAGetLastError(), winsock::WSAECONNREFUSED);
    }
    // This socket is not part of the pair, so TearDown does not know about it.
    net::closesocket(refused);
}

TEST_F(AsyncSelect, ReadAloneAskedBeforeAConnectIsStillPosted) {
    uint16_t port = 0;
    pair.listener = Listen(&port);
    pair.client = net::socket(winsock::WS_AF_INET, winsock::WS_SOCK_STREAM, 0);
    // The registration comes before the connection exists and leaves FD_CONNECT out. The end of
    // the connect must still be noticed inside, or read events would never start.
    ASSERT_EQ(net::WSAAsyncSelect(pair.client, window, kSocketMessage, FD_READ), 0);
    sockaddr_in address = Loopback(port);
    if (net::connect(pair.client, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ASSERT_EQ(net::WSAGetLastError(), winsock::WSAEWOULDBLOCK);
    }
    // Waits for the connection to arrive, so the data below is sent on an established stream.
    pair.peer = net::SocketApi().accept(pair.listener, nullptr, nullptr);
    ASSERT_NE(pair.peer, winsock::INVALID_SOCKET);
    PeerSend("+OK\r\n");
    MSG message{};
    ASSERT_TRUE(NextMessage(window, &message, 1000)) << "no read event after a connect nobody asked about";
    EXPECT_EQ(message.wParam, pair.client);
    EXPECT_EQ(message.lParam, FD_READ);
}

TEST_F(AsyncSelect, ARefusedConnectNobodyAskedAboutKeepsItsErrorForSelect) {
    uint16_t port = 0;
    // Listening and then closing yields a port number that was just free, which makes a refusal
    // the expected answer.
    SOCKET closed = Listen(&port);
    net::SocketApi().closesocket(closed);  // nobody listens there now
    pair.client = net::socket(winsock::WS_AF_INET, winsock::WS_SOCK_STREAM, 0);
    ASSERT_EQ(net::WSAAsyncSelect(pair.client, window, kSocketMessage, FD_READ), 0);
    sockaddr_in address = Loopback(port);
    // When connect reports the refusal itself, no pending error is left for select to find, so
    // there is nothing to test.
    if (net::connect(pair.client, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 ||
        net::WSAGetLastError() != winsock::WSAEWOULDBLOCK)
        GTEST_SKIP() << "the refusal came at once";
    MSG message{};
    // Nothing may be posted, because FD_CONNECT was not asked for. The wait must also leave the
    // socket's pending error in place for the calls below.
    EXPECT_FALSE(NextMessage(window, &message, 200));  // the queue's waits see the refusal
    winsock::fd_set writeSet, errorSet;
    winsock::WsFdZero(&writeSet);
    winsock::WsFdZero(&errorSet);
    winsock::WsFdSet(pair.client, &writeSet);
    winsock::WsFdSet(pair.client, &errorSet);
    // A zero time limit makes select a single look without waiting.
    timeval none{0, 0};
    EXPECT_EQ(net::select(0, nullptr, &writeSet, &errorSet, &none), 1);
    // A failed connect belongs in the error set, while a finished one would appear in the write
    // set.
    EXPECT_EQ(errorSet.fd_count, 1u);
    EXPECT_EQ(writeSet.fd_count, 0u);
    int error = 0;
    int length = sizeof error;
    // Reading SO_ERROR normally clears it, so a real value here shows that neither the queue's
    // waits nor select used it up.
    ASSERT_EQ(net::SocketApi().getsockopt(pair.client, winsock::WS_SOL_SOCKET, winsock::WS_SO_ERROR,
                                          reinterpret_cast<char*>(&error), &length), 0);
    EXPECT_EQ(error, winsock::WSAECONNREFUSED);
}

TEST_F(AsyncSelect, WriteIsPostedWhenTheSocketCanSendAndAgainOnlyAfter10035) {
    pair = Connect();
    ASSERT_EQ(net::WSAAsyncSelect(pair.client, window, kSocketMessage, FD_WRITE), 0);
    MSG message{};
    // A connected socket with room to send gets its first write event without any send before it.
    ASSERT_TRUE(NextMessage(window, &message, 1000));
    EXPECT_EQ(message.lParam, FD_WRITE);
    EXPECT_FALSE(NextMessage(window, &message, 50));
    // A send that succeeds does not arm the event again; it takes one refused with WSAEWOULDBLOCK,
    // the 10035 of the test's name.
    ASSERT_EQ(net::send(pair.client, "x", 1, 0), 1);
    EXPECT_FALSE(NextMessage(window, &message, 50)) << "write posted again without a refused send";

    static char block[65536];
    int sent;
    // Nobody reads at the other end yet, so the buffers fill up until a send is refused.
    while ((sent = net::send(pair.client, block, sizeof block, 0)) > 0) {
    }
    ASSERT_EQ(sent, -1);
    ASSERT_EQ(net::WSAGetLastError(), winsock::WSAEWOULDBLOCK);
    EXPECT_FALSE(NextMessage(window, &message, 50)) << "write posted while the socket is full";
    // Reads at the peer's end to make room again, which must bring the write event. The loop runs
    // until recv reports the end of the stream.
    std::thread drain([this] {
        char sink[65536];
        int got;
        while ((got = net::SocketApi().recv(pair.peer, sink, sizeof sink, 0)) > 0) {
        }
    });
    ASSERT_TRUE(NextMessage(window, &message, 2000));
    EXPECT_EQ(message.lParam, FD_WRITE);
    // Ends the stream so that the drain thread's recv returns 0. Without it the join below would
    // wait forever.
    net::SocketApi().shutdown(pair.client, winsock::WS_SD_SEND);
    drain.join();
}

TEST_F(AsyncSelect, MessageZeroStopsTheEventsAndTheSocketStaysNonBlocking) {
    pair = Connect();
    ASSERT_EQ(net::WSAAsyncSelect(pair.client, window, kSocketMessage, FD_READ), 0);
    winsock::u_long off = 0;
    // While events are registered, the socket cannot be switched back to blocking.
    EXPECT_EQ(net::ioctlsocket(pair.client, winsock::WS_FIONBIO, &off), -1);
    EXPECT_EQ(net::WSAGetLastError(), winsock::WSAEINVAL);
    // Message 0 with event mask 0 cancels the registration.
    ASSERT_EQ(net::WSAAsyncSelect(pair.client, window, 0, 0), 0);
    PeerSend("data\r\n");
    MSG message{};
    EXPECT_FALSE(NextMessage(window, &message, 100));
    char buffer[16];
    EXPECT_EQ(net::recv(pair.client, buffer, sizeof buffer, 0), 6);
    // The 6 bytes are gone, and the call returns at once with an error instead of waiting: the
    // non-blocking mode has outlived the registration.
    EXPECT_EQ(net::recv(pair.client, buffer, sizeof buffer, 0), -1);
    EXPECT_EQ(net::WSAGetLastError(), winsock::WSAEWOULDBLOCK);
    // A handle that no CreateWindowExA call here returned must be refused.
    EXPECT_EQ(net::WSAAsyncSelect(pair.client, reinterpret_cast<HWND>(0x4242), kSocketMessage, FD_READ), -1);
}

// When a socket's registration ends, its events still queued are taken out:
// the next socket given the same number (and the window) must not get them.
struct EndingCase {
    // Also used as the test's name suffix, so it must be unique and made of letters, digits or
    // underscores.
    const char* name;
    // Ends the registration of client on window; other is a second window.
    void (*end)(SOCKET client, HWND window, HWND other);
    bool closes;  // client is closed by it
    bool kept;    // the queued event stays
};

// GoogleTest finds this through the argument's type, so it has to stay in the same namespace as
// EndingCase. Otherwise failures would print the struct as raw bytes.
void PrintTo(const EndingCase& c, std::ostream* os) { *os << c.name; }

void CloseClient(SOCKET client, HWND, HWND) { net::closesocket(client); }
void StopEvents(SOCKET client, HWND window, HWND) { net::WSAAsyncSelect(client, window, 0, 0); }
// What the owner posts for the socket after stopping its events goes too
// when it closes.
void StopPostAndClose(SOCKET client, HWND window, HWND) {
    net::WSAAsyncSelect(client, window, 0, 0);
    // Posted after the registration has ended, so the clean-up done by stopping cannot have caught
    // it; the close has to remove it.
    PostMessageA(window, kSocketMessage, client, FD_READ);
    net::closesocket(client);
}
// The window the socket left must lose its event. The new window may get one of its own, which the
// test does not look at.
void MoveToAnotherWindow(SOCKET client, HWND, HWND other) {
    net::WSAAsyncSelect(client, other, kSocketMessage, FD_READ);
}
// Nothing about the registration changes, so this is the one ending that must keep the queued
// event.
void AskAgainTheSame(SOCKET client, HWND window, HWND) {
    net::WSAAsyncSelect(client, window, kSocketMessage, FD_READ);
}

class RegistrationEnds : public AsyncSelect, public ::testing::WithParamInterface<EndingCase> {};

TEST_P(RegistrationEnds, TakesOutTheEventsStillQueued) {
    pair = Connect();
    // A copy, because pair.client is overwritten for the closing cases while the number is still
    // needed to search the messages.
    const SOCKET client = pair.client;
    ASSERT_EQ(net::WSAAsyncSelect(client, window, kSocketMessage, FD_READ), 0);
    PeerSend("data\r\n");
    // Looks without removing, so the event is still in the queue when the registration ends.
    auto queued = [&] {
        MSG message{};
        return PeekMessageA(&message, window, kSocketMessage, kSocketMessage, PM_NOREMOVE) != 0;
    };
    // Waits in steps of 10000 microseconds, 10 ms, for at most 2 seconds. The short step bounds
    // the delay if the event is posted between the look and the wait.
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
         !queued() && std::chrono::steady_clock::now() < end;)
        MsgWaitForDescriptors(GetQueueSequence(), nullptr, 0, 10000);
    ASSERT_TRUE(queued()) << "the read event";
    // Other messages of the window stay, whoever's they are.
    PostMessageA(window, kSocketMessage, pair.peer, FD_READ);
    // One neighbour shares the message number but names another socket, the other names the same
    // socket under another number. Removal therefore has to match both.
    PostMessageA(window, kSocketMessage + 1, client, FD_READ);

    HWND other = CreateWindowExA(0, nullptr, nullptr, 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
    GetParam().end(client, window, other);
    if (GetParam().closes) pair.client = winsock::INVALID_SOCKET;

    using Posted = std::pair<UINT, WPARAM>;
    std::vector<Posted> left;
    MSG message{};
    // The range takes in both numbers posted above, so what remains is gathered in a single pass.
    while (PeekMessageA(&message, window, kSocketMessage, kSocketMessage + 1, PM_REMOVE))
        left.emplace_back(message.message, message.wParam);
    DestroyWindow(other);
    auto count = [&](UINT number, SOCKET s) { return std::count(left.begin(), left.end(), Posted{number, s}); };
    if (GetParam().kept)
        EXPECT_GE(count(kSocketMessage, client), 1);
    else
        EXPECT_EQ(count(kSocketMessage, client), 0);
    EXPECT_EQ(count(kSocketMessage, pair.peer), 1);
    EXPECT_EQ(count(kSocketMessage + 1, client), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Endings, RegistrationEnds,
    ::testing::Values(EndingCase{"Closed", CloseClient, true, false},
                      EndingCase{"Stopped", StopEvents, false, false},
                      EndingCase{"StoppedThenClosed", StopPostAndClose, true, false},
                      EndingCase{"MovedToAnotherWindow", MoveToAnotherWindow, false, false},
                      EndingCase{"AskedAgainOnTheSameWindow", AskAgainTheSame, false, true}),
    [](const auto& info) { return std::string(info.param.name); });

// One unread line keeps the socket readable for the whole wait, so a wait that kept watching for
// readability would return again and again.
TEST_F(AsyncSelect, WaitingWithAnUnreadEventDoesNotSpin) {
    pair = Connect();
    ASSERT_EQ(net::WSAAsyncSelect(pair.client, window, kSocketMessage, FD_READ | FD_CLOSE), 0);
    PeerSend("unread\r\n");
    MSG message{};
    ASSERT_TRUE(NextMessage(window, &message, 1000));
    // The data stays unread; the queue must sleep, not poll a ready socket.
    std::thread quitter([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        // Posted to the window because the quitter is another thread; PostQuitMessage would reach
        // that thread's own queue instead.
        PostMessageA(window, WM_QUIT, 0, 0);
    });
    double cpuBefore = ThreadCpuMilliseconds();
    // GetMessageA returns FALSE for WM_QUIT, so this also shows that no second read event came
    // before it.
    EXPECT_EQ(GetMessageA(&message, nullptr, 0, 0), FALSE);
    double cpu = ThreadCpuMilliseconds() - cpuBefore;
    quitter.join();
    // The wait lasts about 300 ms. A busy loop would use close to all of that as processor time, a
    // sleeping one hardly any, and 60 leaves room for slow machines.
    EXPECT_LT(cpu, 60.0);
}

TEST_F(AsyncSelect, AcceptedSocketTakesTheListenersEvents) {
    uint16_t port = 0;
    pair.listener = Listen(&port);
    // FD_READ is meant for the connections accepted later; the listener itself reports FD_ACCEPT.
    ASSERT_EQ(net::WSAAsyncSelect(pair.listener, window, kSocketMessage, winsock::FD_ACCEPT | FD_READ), 0);
    pair.client = net::socket(winsock::WS_AF_INET, winsock::WS_SOCK_STREAM, 0);
    sockaddr_in address = Loopback(port);
    // The client is not registered for events, so it is still blocking and connect returns 0 when
    // the connection stands.
    ASSERT_EQ(net::connect(pair.client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    MSG message{};
    ASSERT_TRUE(NextMessage(window, &message, 1000));
    EXPECT_EQ(message.lParam, winsock::FD_ACCEPT);
    pair.peer = net::SocketApi().accept(pair.listener, nullptr, nullptr);
    ASSERT_NE(pair.peer, winsock::INVALID_SOCKET);
    net::send(pair.client, "x", 1, 0);
    ASSERT_TRUE(NextMessage(window, &message, 1000));
    // The event names the accepted socket, though WSAAsyncSelect was not called for it: window,
    // message number and events came from the listener.
    EXPECT_EQ(message.wParam, pair.peer);
    EXPECT_EQ(message.lParam, FD_READ);
}

}  // namespace
