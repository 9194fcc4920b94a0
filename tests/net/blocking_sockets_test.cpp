// The socket library over the wrappers, as the session library uses it:
// blocking and non-blocking sockets, select with a time-out, look-ups.
#include "net/socket_layer.h"
#include "platform/base.h"
#include "tests/net/net_test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>

using namespace nettest;

namespace {

// Each test runs between one startup and one cleanup, and the cleanup must succeed too. The
// startup record is a member so that a test can look at what SetUp received.
class BlockingSockets : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(net::SocketStartup(nullptr, 0x0101, &data), 0);
    }
    void TearDown() override { EXPECT_EQ(net::SocketCleanup(), 0); }
    winsock::WSADATA data{};
};

TEST_F(BlockingSockets, StartupFillsTheRecordAndBindsTheLibrary) {
    EXPECT_EQ(data.wVersion, 0x0101);
    EXPECT_EQ(data.wHighVersion, 0x0101);
    EXPECT_GT(std::strlen(data.szDescription), 0u);
    char path[512];
    // Asks the loader which file the handle came from, which shows that the wrappers are bound to
    // this library and not to another of the same interface.
    ASSERT_GT(GetModuleFileNameA(net::SocketLibraryHandle(), path, sizeof path), 0u);
    EXPECT_NE(std::string(path).find("libwsock32.so"), std::string::npos);
}

TEST_F(BlockingSockets, ConnectSendReceiveAndClose) {
    Pair pair = Connect();
    EXPECT_EQ(net::send(pair.client, "USER a\r\n", 8, 0), 8);
    char buffer[16] = {};
    EXPECT_EQ(net::SocketApi().recv(pair.peer, buffer, sizeof buffer, 0), 8);
    EXPECT_EQ(std::string(buffer, 8), "USER a\r\n");

    // Starts at 99 so that the 0 below must have been written by the call.
    winsock::u_long pending = 99;
    EXPECT_EQ(net::ioctlsocket(pair.client, winsock::WS_FIONREAD, &pending), 0);
    EXPECT_EQ(pending, 0u);
    EXPECT_EQ(net::SocketApi().send(pair.peer, "+OK\r\n", 5, 0), 5);
    // Waits up to two seconds for the reply to arrive; asking for the pending count straight after
    // the send could still give 0.
    ASSERT_TRUE(Readable(pair.client, 2000000));
    EXPECT_EQ(net::ioctlsocket(pair.client, winsock::WS_FIONREAD, &pending), 0);
    EXPECT_EQ(pending, 5u);
    EXPECT_EQ(net::recv(pair.client, buffer, sizeof buffer, 0), 5);

    sockaddr_in peer{};
    int length = sizeof peer;
    EXPECT_EQ(net::getpeername(pair.client, reinterpret_cast<sockaddr*>(&peer), &length), 0);
    EXPECT_EQ(peer.sin_addr.s_addr, net::inet_addr("127.0.0.1"));

    EXPECT_EQ(net::closesocket(pair.client), 0);
    // The peer sees the end of the stream.
    EXPECT_EQ(net::SocketApi().recv(pair.peer, buffer, sizeof buffer, 0), 0);
    // Marks the client as already closed, so Close skips it and does not close the same number
    // twice.
    pair.client = winsock::INVALID_SOCKET;
    Close(pair);
}

TEST_F(BlockingSockets, SelectTimesOutWhenNothingArrives) {
    Pair pair = Connect();
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(Readable(pair.client, 50000));
    auto waited = std::chrono::steady_clock::now() - start;
    // One millisecond of slack under the 50 ms limit; the upper bound catches a wait that takes
    // the microseconds for a larger unit.
    EXPECT_GE(waited, std::chrono::milliseconds(49));
    EXPECT_LT(waited, std::chrono::milliseconds(1000));
    Close(pair);
}

TEST_F(BlockingSockets, NonBlockingConnectThenSelectForWriting) {
    uint16_t port = 0;
    SOCKET listener = Listen(&port);
    SOCKET s = net::socket(winsock::WS_AF_INET, winsock::WS_SOCK_STREAM, 0);
    winsock::u_long on = 1;
    ASSERT_EQ(net::ioctlsocket(s, winsock::WS_FIONBIO, &on), 0);
    sockaddr_in address = Loopback(port);
    int result = net::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
    // A loopback connect may finish at once even on a non-blocking socket, so the error is checked
    // only when the call did not succeed.
    if (result != 0) {
        EXPECT_EQ(net::WSAGetLastError(), winsock::WSAEWOULDBLOCK);
    }
    winsock::fd_set set;
    winsock::WsFdZero(&set);
    winsock::WsFdSet(s, &set);
    timeval limit{2, 0};
    // Nobody calls accept here: the listener's queue completes the connection, and that makes the
    // socket writable.
    EXPECT_EQ(net::select(0, nullptr, &set, nullptr, &limit), 1);
    // Non-blocking receive with nothing there.
    char byte;
    EXPECT_EQ(net::recv(s, &byte, 1, 0), -1);
    EXPECT_EQ(net::WSAGetLastError(), winsock::WSAEWOULDBLOCK);
    net::closesocket(s);
    net::closesocket(listener);
}

TEST_F(BlockingSockets, RefusedConnectFailsWithItsNumber) {
    uint16_t port = 0;
    // Listening first and then closing yields a port number that was free a moment ago and now has
    // no listener.
    SOCKET listener = Listen(&port);
    net::closesocket(listener);  // nobody listens on port now
    SOCKET s = net::socket(winsock::WS_AF_INET, winsock::WS_SOCK_STREAM, 0);
    sockaddr_in address = Loopback(port);
    EXPECT_EQ(net::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address), -1);
    EXPECT_EQ(net::WSAGetLastError(), winsock::WSAECONNREFUSED);
    net::closesocket(s);
}

TEST_F(BlockingSockets, RefusedNonBlockingConnectEndsTheWriteWait) {
    uint16_t port = 0;
    SOCKET listener = Listen(&port);
    net::closesocket(listener);
    SOCKET s = net::socket(winsock::WS_AF_INET, winsock::WS_SOCK_STREAM, 0);
    winsock::u_long on = 1;
    ASSERT_EQ(net::ioctlsocket(s, winsock::WS_FIONBIO, &on), 0);
    sockaddr_in address = Loopback(port);
    auto start = std::chrono::steady_clock::now();
    // The refusal can come in two ways. If connect reports it at once, this block is skipped; if
    // connect is still under way, the select has to report it.
    if (net::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == -1 &&
        net::WSAGetLastError() == winsock::WSAEWOULDBLOCK) {
        winsock::fd_set set;
        winsock::WsFdZero(&set);
        winsock::WsFdSet(s, &set);
        timeval limit{5, 0};
        // The refused connection must end the wait as an error, not as a socket ready for writing.
        EXPECT_EQ(net::select(0, nullptr, &set, nullptr, &limit), -1);
    }
    // Serves both paths: the error was left by connect itself or by the failed select.
    EXPECT_EQ(net::WSAGetLastError(), winsock::WSAECONNREFUSED);
    // Well under the five-second limit, so the refusal ended the wait and not the time-out.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    net::closesocket(s);
}

TEST_F(BlockingSockets, LookUpsFillPerThreadRecords) {
    hostent* host = net::gethostbyname("127.0.0.1");
    ASSERT_NE(host, nullptr);
    EXPECT_EQ(host->h_length, 4);
    // Copies the four address bytes out of the record, which later look-ups on this thread may
    // reuse.
    in_addr first;
    std::memcpy(&first, host->h_addr_list[0], 4);
    EXPECT_STREQ(net::inet_ntoa(first), "127.0.0.1");
    EXPECT_NE(net::gethostbyname("localhost"), nullptr);
    EXPECT_EQ(net::gethostbyname("no-such-host.invalid"), nullptr);
    EXPECT_EQ(net::WSAGetLastError(), winsock::WSAHOST_NOT_FOUND);
    servent* service = net::getservbyname("pop3", "tcp");
    // The services table of the machine may lack this entry, so the port is checked only when one
    // is found. It is held in network byte order, hence ntohs before the comparison with 110.
    if (service != nullptr) {
        EXPECT_EQ(net::ntohs(static_cast<uint16_t>(service->s_port)), 110);
    }
    EXPECT_EQ(net::getservbyname("no-such-service", "tcp"), nullptr);
}

}  // namespace
