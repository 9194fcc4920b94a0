// Loopback sockets made through the bound socket library, for the socket
// layer's tests.
#pragma once

#include "net/socket_layer.h"

#include <gtest/gtest.h>

namespace nettest {

using winsock::SOCKET;

// A listening socket on 127.0.0.1 with an ephemeral port.
inline SOCKET Listen(uint16_t* port) {
    // Calls the library's table directly, so making the listener does not go through the socket
    // wrappers under test.
    net::SocketApiTable& api = net::SocketApi();
    SOCKET s = api.socket(winsock::WS_AF_INET, winsock::WS_SOCK_STREAM, 0);
    // Port 0 asks for any free port; getsockname below finds out which one was given.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = net::inet_addr("127.0.0.1");
    EXPECT_EQ(api.bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(api.listen(s, 4), 0);
    int length = sizeof address;
    EXPECT_EQ(api.getsockname(s, reinterpret_cast<sockaddr*>(&address), &length), 0);
    *port = net::ntohs(address.sin_port);
    return s;
}

// Builds the address to connect to. The port comes in host order and is stored in network order.
inline sockaddr_in Loopback(uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = net::htons(port);
    address.sin_addr.s_addr = net::inet_addr("127.0.0.1");
    return address;
}

// A connected pair: client (through the wrappers) and the accepted peer.
struct Pair {
    // INVALID_SOCKET marks a member as not open, and Close skips it.
    SOCKET listener = winsock::INVALID_SOCKET;
    SOCKET client = winsock::INVALID_SOCKET;
    SOCKET peer = winsock::INVALID_SOCKET;
};

// One thread is enough: the blocking connect completes in the listener's queue, and accept then
// takes the connection from there.
inline Pair Connect() {
    Pair pair;
    uint16_t port = 0;
    pair.listener = Listen(&port);
    pair.client = net::socket(winsock::WS_AF_INET, winsock::WS_SOCK_STREAM, 0);
    sockaddr_in address = Loopback(port);
    EXPECT_EQ(net::connect(pair.client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    pair.peer = net::SocketApi().accept(pair.listener, nullptr, nullptr);
    EXPECT_NE(pair.peer, winsock::INVALID_SOCKET);
    return pair;
}

// Does not change the pair, so a test that has closed a member itself must set it to
// INVALID_SOCKET first.
inline void Close(const Pair& pair) {
    for (SOCKET s : {pair.client, pair.peer, pair.listener})
        if (s != winsock::INVALID_SOCKET) net::SocketApi().closesocket(s);
}

// A time-out and a failed select both give false.
inline bool Readable(SOCKET s, long microseconds) {
    winsock::fd_set set;
    winsock::WsFdZero(&set);
    winsock::WsFdSet(s, &set);
    // Splits the time into seconds and the rest: 2000000 becomes {2, 0} and 50000 becomes {0,
    // 50000}.
    timeval limit{microseconds / 1000000, microseconds % 1000000};
    return net::select(0, &set, nullptr, nullptr, &limit) == 1;
}

}  // namespace nettest
