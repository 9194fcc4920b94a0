// Binding and the user count: which library a start loads, what the
// wrappers do with no library, the hook installed and removed once, the
// closing rule, and a trace hook deciding the result.
#include "net/socket_layer.h"
#include "platform/base.h"
#include "tests/fixtures/fault_socket.h"
#include "tests/net/net_test_support.h"

#include <gtest/gtest.h>

#include <string>

using namespace nettest;

namespace {

// Starts the socket layer against a missing, a real or a fault-injecting library and checks the
// result through three views: the wrappers in net, the raw function table from SocketApi(), and
// the fault library's call counters. The user count and the trace hooks are shared by the whole
// layer, so a test that starts it also owes the matching cleanups. The helper below returns the
// bare file name of the bound library; a path without a slash comes back whole, because npos + 1
// is 0.
std::string LoadedLibraryFile() {
    char path[1024];
    if (GetModuleFileNameA(net::SocketLibraryHandle(), path, sizeof path) == 0) return {};
    std::string text(path);
    return text.substr(text.rfind('/') + 1);
}

// Leaves the layer started with one user, so the calling test owes one SocketCleanup. The control
// binds to the handle the layer itself loaded; its counters and injected failures therefore act on
// the same library the wrappers call.
faultsock::FaultSocketControl StartFaultLibrary() {
    winsock::WSADATA data{};
    EXPECT_EQ(net::SocketStartup(faultsock::FaultSocketPath(), 0x0101, &data), 0);
    faultsock::FaultSocketControl control;
    EXPECT_TRUE(control.Bind(net::SocketLibraryHandle()));
    return control;
}

// A failed load returns WSASYSNOTREADY and adds no user. After it each wrapper must answer from
// its own fallback: INVALID_SOCKET, -1, a null pointer or FALSE, according to its return type.
TEST(SocketStartup, NoLibraryGives10091AndEveryWrapperItsMissingResult) {
    winsock::WSADATA data{};
    EXPECT_EQ(net::SocketStartup("/nonexistent/libwsock32.so", 0x0101, &data), winsock::WSASYSNOTREADY);
    EXPECT_EQ(net::SocketLibraryHandle(), nullptr);
    EXPECT_EQ(net::SocketApi().users.load(), 0);
    EXPECT_EQ(net::WSAGetLastError(), winsock::WSANOTINITIALISED);

    char buffer[8];
    sockaddr_in address = Loopback(110);
    winsock::u_long argument = 0;
    int length = sizeof address;
    EXPECT_EQ(net::socket(winsock::WS_AF_INET, winsock::WS_SOCK_STREAM, 0), winsock::INVALID_SOCKET);
    EXPECT_EQ(net::connect(3, reinterpret_cast<sockaddr*>(&address), sizeof address), -1);
    EXPECT_EQ(net::recv(3, buffer, sizeof buffer, 0), -1);
    EXPECT_EQ(net::send(3, buffer, sizeof buffer, 0), -1);
    EXPECT_EQ(net::select(0, nullptr, nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(net::ioctlsocket(3, winsock::WS_FIONBIO, &argument), -1);
    EXPECT_EQ(net::getpeername(3, reinterpret_cast<sockaddr*>(&address), &length), -1);
    EXPECT_EQ(net::getsockname(3, reinterpret_cast<sockaddr*>(&address), &length), -1);
    EXPECT_EQ(net::closesocket(3), -1);
    EXPECT_EQ(net::gethostbyname("localhost"), nullptr);
    EXPECT_EQ(net::gethostbyaddr(buffer, 4, 2), nullptr);
    EXPECT_EQ(net::gethostname(buffer, sizeof buffer), -1);
    EXPECT_EQ(net::getservbyname("pop3", "tcp"), nullptr);
    EXPECT_EQ(net::getservbyport(110, "tcp"), nullptr);
    EXPECT_EQ(net::WSAIsBlocking(), FALSE);
    EXPECT_EQ(net::WSACancelBlockingCall(), -1);
    EXPECT_EQ(net::WSAAsyncSelect(3, nullptr, 0, 0), -1);
    EXPECT_EQ(net::SocketCleanup(), -1);
    // The layer's own byte order and address text.
    EXPECT_EQ(net::htonl(0x01020304u), 0x04030201u);
    // The two bytes swap on a little-endian host: 0x1234 becomes 0x3412, and ntohs turns it back.
    EXPECT_EQ(net::htons(0x1234), 0x3412);
    EXPECT_EQ(net::ntohs(0x3412), 0x1234);
    in_addr loopback{};
    loopback.s_addr = net::inet_addr("127.0.0.1");
    EXPECT_STREQ(net::inet_ntoa(loopback), "127.0.0.1");
    in_addr high{};
    high.s_addr = net::inet_addr("255.254.0.9");
    EXPECT_STREQ(net::inet_ntoa(high), "255.254.0.9");
    // No tracing without a socket library.
    EXPECT_EQ(net::SocketTraceStart(nullptr, 0), 0);
    EXPECT_EQ(net::SocketTracePrintf(0, "text %d", 1), 0);
}

// Needs a process where no library is bound yet, because a loaded one stays for later starts. The
// null path leaves the choice to the version asked for, here 1.1.
TEST(SocketStartup, Version11LoadsOnlyWsock32) {
    winsock::WSADATA data{};
    ASSERT_EQ(net::SocketStartup(nullptr, 0x0101, &data), 0);
    EXPECT_EQ(LoadedLibraryFile(), "libwsock32.so");  // although libws2_32.so sits next to the test program
    EXPECT_EQ(net::SocketCleanup(), 0);
}

// The low byte of the version word is the major number, so 0x0202 asks for 2.2 and takes the other
// branch of the library choice.
TEST(SocketStartup, MajorVersionAboveOneTriesWs2First) {
    winsock::WSADATA data{};
    ASSERT_EQ(net::SocketStartup(nullptr, 0x0202, &data), 0);
    EXPECT_EQ(LoadedLibraryFile(), "libws2_32.so");
    EXPECT_EQ(net::SocketCleanup(), 0);
}

TEST(SocketStartup, TheFirstLoadedLibraryStays) {
    faultsock::FaultSocketControl control = StartFaultLibrary();
    winsock::WSADATA data{};
    // The path does not exist, yet the start succeeds: with a library already bound the path is
    // not used. WSAStartup still runs for this second user, which is why the count below is 2 and
    // two cleanups follow.
    EXPECT_EQ(net::SocketStartup("/nonexistent/other.so", 0x0101, &data), 0);
    EXPECT_EQ(LoadedLibraryFile(), "libfaultsock.so");
    EXPECT_EQ(control.callCount("WSAStartup"), 2);
    net::SocketCleanup();
    net::SocketCleanup();
}

TEST(SocketStartup, TwoStartsTwoCleanupsHookOnceWSACleanupTwice) {
    faultsock::FaultSocketControl control = StartFaultLibrary();
    winsock::WSADATA data{};
    ASSERT_EQ(net::SocketStartup(faultsock::FaultSocketPath(), 0x0101, &data), 0);
    // The hook follows the user count, not the calls: it goes in when the count rises from 0 to 1
    // and comes out when it falls back to 0. WSAStartup and WSACleanup are paired per user
    // instead.
    EXPECT_EQ(control.callCount("WSASetBlockingHook"), 1);
    EXPECT_EQ(net::SocketCleanup(), 0);
    EXPECT_EQ(control.callCount("WSAUnhookBlockingHook"), 0);
    EXPECT_EQ(net::SocketCleanup(), 0);
    EXPECT_EQ(control.callCount("WSAUnhookBlockingHook"), 1);
    EXPECT_EQ(control.callCount("WSACleanup"), 2);
    EXPECT_EQ(net::SocketApi().users.load(), 0);
}

TEST(SocketStartup, SurplusCleanupIsRefusedAndTheNextStartCountsFromOne) {
    faultsock::FaultSocketControl control = StartFaultLibrary();
    EXPECT_EQ(net::SocketCleanup(), 0);
    EXPECT_EQ(net::SocketCleanup(), -1);
    EXPECT_EQ(net::SocketCleanup(), -1);
    // The count goes 1, 0, -1, -2: surplus cleanups still lower it, but they do not reach
    // WSACleanup. The next start must therefore set it to 1 and not merely add one, which would
    // give -1.
    EXPECT_EQ(net::SocketApi().users.load(), -2);
    EXPECT_EQ(control.callCount("WSACleanup"), 1);
    winsock::WSADATA data{};
    ASSERT_EQ(net::SocketStartup(nullptr, 0x0101, &data), 0);
    EXPECT_EQ(net::SocketApi().users.load(), 1);
    EXPECT_EQ(control.callCount("WSASetBlockingHook"), 2);  // a start that brings the count to 1
    net::SocketCleanup();
}

TEST(SocketStartup, FailedWSAStartupReturnsItsNumberInstallsNoHookKeepsTheUser) {
    faultsock::FaultSocketControl control = StartFaultLibrary();
    EXPECT_EQ(net::SocketCleanup(), 0);
    // Clears the counters of the helper's own start, which had already installed the hook once;
    // otherwise the zero expected below could not hold.
    control.reset();
    control.setFailure("WSAStartup", 0, 1, winsock::WSAVERNOTSUPPORTED);
    winsock::WSADATA data{};
    EXPECT_EQ(net::SocketStartup(nullptr, 0x0101, &data), winsock::WSAVERNOTSUPPORTED);
    EXPECT_EQ(control.callCount("WSASetBlockingHook"), 0);
    // The user is counted even though WSAStartup failed, so a caller that gets an error number
    // here still holds one user.
    EXPECT_EQ(net::SocketApi().users.load(), 1);
}

TEST(SocketStartup, CloseShutsDownTheSendSideOfAConnectedSocketOnly) {
    faultsock::FaultSocketControl control = StartFaultLibrary();
    Pair pair = Connect();
    // Connecting makes library calls of its own; the reset leaves only those of the close in the
    // log.
    control.reset();
    EXPECT_EQ(net::closesocket(pair.client), 0);
    char log[256];
    control.callLog(log, sizeof log);
    EXPECT_STREQ(log, "getsockopt shutdown closesocket");
    // The peer sees the end of the stream.
    char byte;
    // A recv result of 0 is the orderly end of the stream. Reading through the raw table keeps the
    // wrapper out of this check.
    EXPECT_EQ(net::SocketApi().recv(pair.peer, &byte, 1, 0), 0);

    control.reset();
    // A listening socket has no peer to notify, so the same query is made but shutdown is skipped.
    EXPECT_EQ(net::closesocket(pair.listener), 0);
    control.callLog(log, sizeof log);
    EXPECT_STREQ(log, "getsockopt closesocket");
    net::SocketApi().closesocket(pair.peer);
    net::SocketCleanup();
}

// The shift by 100 makes the hook's effect visible in both outcomes: 2 bytes become 102 and a
// failure of -1 becomes 99.
int changedRecvHook(int result, SOCKET, char*, int, int) { return result + 100; }
int closeHookCalls = 0;
int closeHook(int result, SOCKET) {
    ++closeHookCalls;
    return result;
}

TEST(SocketStartup, TraceHookRunsAfterEveryCallAndDecidesTheResult) {
    faultsock::FaultSocketControl control = StartFaultLibrary();
    Pair pair = Connect();
    net::SocketTrace().TX_recv = changedRecvHook;
    net::SocketTrace().TX_closesocket = closeHook;
    // Sent through the raw table, so that only the recv under test passes a wrapper.
    ASSERT_EQ(net::SocketApi().send(pair.peer, "ab", 2, 0), 2);
    ASSERT_TRUE(Readable(pair.client, 2000000));
    char buffer[4];
    EXPECT_EQ(net::recv(pair.client, buffer, sizeof buffer, 0), 102);
    // A failing call goes through the hook too.
    control.setFailure("recv", 0, 1, winsock::WSAECONNRESET);
    EXPECT_EQ(net::recv(pair.client, buffer, sizeof buffer, 0), 99);
    EXPECT_EQ(net::WSAGetLastError(), winsock::WSAECONNRESET);
    EXPECT_EQ(net::closesocket(pair.client), 0);
    // No such socket is open, so the call fails, but the hook still runs and brings closeHookCalls
    // to 2.
    EXPECT_EQ(net::closesocket(999), -1);
    EXPECT_EQ(closeHookCalls, 2);
    // The hook table is shared, so hooks left in place would go on changing the results of later
    // calls.
    net::SocketTrace().TX_recv = nullptr;
    net::SocketTrace().TX_closesocket = nullptr;
    net::SocketApi().closesocket(pair.peer);
    net::SocketApi().closesocket(pair.listener);
    net::SocketCleanup();
}

TEST(SocketStartup, ShortSendsAndInjectedFailuresReachTheCaller) {
    faultsock::FaultSocketControl control = StartFaultLibrary();
    Pair pair = Connect();
    control.setSendLimit(3);
    EXPECT_EQ(net::send(pair.client, "RETR 1\r\n", 8, 0), 3);
    // Counting starts when the failure is set: the first number lets one more send through, and
    // the one after it fails. The failed send is still counted, giving 3 in all.
    control.setFailure("send", 1, 1, winsock::WSAEWOULDBLOCK);
    EXPECT_EQ(net::send(pair.client, "R 1\r\n", 5, 0), 3);
    EXPECT_EQ(net::send(pair.client, "1\r\n", 3, 0), -1);
    EXPECT_EQ(net::WSAGetLastError(), winsock::WSAEWOULDBLOCK);
    EXPECT_EQ(control.callCount("send"), 3);
    Close(pair);
    net::SocketCleanup();
}

}  // namespace
