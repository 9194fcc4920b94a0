// The socket library's IPv6 beside the 1.1 interface: getaddrinfo in the
// platform's records, IPv6 sockets whose addresses go in and out in the
// platform's form, and the trace's line for both.
#include "net/socket_layer.h"
#include "tests/fixtures/test_files.h"
#include "tests/net/net_test_support.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Starts the library with the same 1.1 version request as the IPv4 tests, so the IPv6 calls are
// shown to work without asking for a newer one.
class IPv6Sockets : public ::testing::Test {
protected:
    void SetUp() override {
        winsock::WSADATA data{};
        ASSERT_EQ(net::SocketStartup(nullptr, 0x0101, &data), 0);
    }
    void TearDown() override { net::SocketCleanup(); }
};

// Looks up node and returns the families in list order, checking each entry on the way. The
// look-up's result goes out through error, so a caller can tell a failure from its empty vector.
std::vector<int> Families(const char* node, int family, int* error) {
    winsock::ADDRINFOA hints{};
    // Only the family is asked for. The socket type stays 0, yet every entry is expected to come
    // back as a stream.
    hints.ai_family = family;
    winsock::ADDRINFOA* list = nullptr;
    *error = net::getaddrinfo(node, nullptr, &hints, &list);
    std::vector<int> families;
    // On a failed look-up list is still null, so the loop does nothing and the result is empty.
    for (winsock::ADDRINFOA* entry = list; entry != nullptr; entry = entry->ai_next) {
        families.push_back(entry->ai_family);
        EXPECT_EQ(entry->ai_socktype, winsock::WS_SOCK_STREAM);
        EXPECT_EQ(entry->ai_addrlen, entry->ai_family == winsock::WS_AF_INET6 ? sizeof(winsock::SOCKADDR_IN6)
                                                                          : sizeof(winsock::sockaddr_in));
        // The family inside the address record must use the same WS_AF numbering as the entry
        // itself, not the host system's own.
        EXPECT_EQ(reinterpret_cast<winsock::SOCKADDR_STORAGE*>(entry->ai_addr)->ss_family, entry->ai_family);
    }
    net::freeaddrinfo(list);
    return families;
}

TEST_F(IPv6Sockets, GetaddrinfoGivesThePlatformsRecords) {
    // Starts at -1 so that the 0 expected below must come from the look-up.
    int error = -1;
    EXPECT_EQ(Families("::1", winsock::WS_AF_UNSPEC, &error), std::vector<int>{winsock::WS_AF_INET6});
    EXPECT_EQ(error, 0);
    EXPECT_EQ(Families("127.0.0.1", winsock::WS_AF_UNSPEC, &error), std::vector<int>{winsock::WS_AF_INET});
    // An IPv6 literal has no IPv4 form, so restricting the family leaves nothing. The test asks
    // only for some error here, not a particular number.
    EXPECT_EQ(Families("::1", winsock::WS_AF_INET, &error), std::vector<int>{});
    EXPECT_NE(error, 0);
    EXPECT_EQ(Families("no-such-host.invalid", winsock::WS_AF_UNSPEC, &error), std::vector<int>{});
    EXPECT_EQ(error, winsock::WSAHOST_NOT_FOUND);
    EXPECT_EQ(Families("::1", 99, &error), std::vector<int>{});
    EXPECT_EQ(error, winsock::WSAEAFNOSUPPORT);
    // The 1.1 look-up stays IPv4: its records hold 4-byte addresses.
    EXPECT_EQ(net::gethostbyname("::1"), nullptr);
}

TEST_F(IPv6Sockets, AddressesGoInAndOutInThePlatformsForm) {
    net::SocketApiTable& api = net::SocketApi();
    winsock::SOCKET listener = net::socket(winsock::WS_AF_INET6, winsock::WS_SOCK_STREAM, 0);
    ASSERT_NE(listener, winsock::INVALID_SOCKET) << net::WSAGetLastError();
    // The zeroed record leaves the port at 0, so bind picks a free one.
    winsock::SOCKADDR_IN6 address{};
    address.sin6_family = winsock::WS_AF_INET6;
    address.sin6_addr[15] = 1;  // ::1
    ASSERT_EQ(api.bind(listener, reinterpret_cast<winsock::sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(api.listen(listener, 1), 0);
    int length = sizeof address;
    // Overwrites address with the bound one, including the chosen port; the connect below uses
    // this same record. The length goes in as the room available and comes back as the size
    // written.
    ASSERT_EQ(net::getsockname(listener, reinterpret_cast<winsock::sockaddr*>(&address), &length), 0);
    EXPECT_EQ(length, static_cast<int>(sizeof address));
    EXPECT_EQ(address.sin6_family, winsock::WS_AF_INET6);
    ASSERT_NE(address.sin6_port, 0);

    winsock::SOCKET client = net::socket(winsock::WS_AF_INET6, winsock::WS_SOCK_STREAM, 0);
    ASSERT_EQ(net::connect(client, reinterpret_cast<winsock::sockaddr*>(&address), sizeof address), 0)
        << net::WSAGetLastError();
    winsock::SOCKADDR_IN6 from{};
    length = sizeof from;
    winsock::SOCKET peer = api.accept(listener, reinterpret_cast<winsock::sockaddr*>(&from), &length);
    ASSERT_NE(peer, winsock::INVALID_SOCKET);
    EXPECT_EQ(from.sin6_family, winsock::WS_AF_INET6);
    EXPECT_EQ(from.sin6_addr[15], 1);
    winsock::SOCKADDR_IN6 other{};
    length = sizeof other;
    ASSERT_EQ(net::getpeername(client, reinterpret_cast<winsock::sockaddr*>(&other), &length), 0);
    // Compares whole records, so port, flow and scope fields must match as well as the address
    // bytes.
    EXPECT_EQ(std::memcmp(&other, &address, sizeof other), 0);
    EXPECT_EQ(net::send(client, "ping", 4, 0), 4);
    char buffer[8];
    EXPECT_EQ(net::recv(peer, buffer, sizeof buffer, 0), 4);
    // A record too short for its family is refused.
    EXPECT_EQ(net::connect(net::socket(winsock::WS_AF_INET6, winsock::WS_SOCK_STREAM, 0),
                           reinterpret_cast<winsock::sockaddr*>(&address), 20),
              -1);
    // The call passed 20 bytes, fewer than the 28 of a SOCKADDR_IN6, so it fails on the length
    // before the address matters.
    EXPECT_EQ(net::WSAGetLastError(), winsock::WSAEFAULT);
    for (winsock::SOCKET s : {client, peer, listener}) net::closesocket(s);
}

TEST_F(IPv6Sockets, AMissingEntryAnswersNotReady) {
    net::SocketApiTable& api = net::SocketApi();
    // The table is shared by the whole process, so the real entry is kept and put back at the end.
    winsock::getaddrinfo_proc real = api.getaddrinfo;
    api.getaddrinfo = nullptr;
    winsock::ADDRINFOA* list = nullptr;
    // EXPECT and not ASSERT: a failure must not leave the test before the entry is restored.
    EXPECT_EQ(net::getaddrinfo("::1", nullptr, nullptr, &list), winsock::WSASYSNOTREADY);
    api.getaddrinfo = real;
}

TEST_F(IPv6Sockets, TheTraceShowsBothFamilies) {
    // A writable array, because mkdtemp replaces the X characters in place.
    char pattern[] = "/tmp/trace6-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    std::string file = std::string(pattern) + "/trace.log";
    ASSERT_EQ(net::SocketTraceStart(file.c_str(), 0), 1);
    winsock::ADDRINFOA* list = nullptr;
    ASSERT_EQ(net::getaddrinfo("::1", nullptr, nullptr, &list), 0);
    winsock::SOCKET s = net::socket(winsock::WS_AF_INET6, winsock::WS_SOCK_STREAM, 0);
    auto* address = reinterpret_cast<winsock::SOCKADDR_IN6*>(list->ai_addr);
    // Changes the port inside the returned record itself, so the address the trace prints for
    // connect is the looked-up one with port 9.
    address->sin6_port = net::htons(9);  // nothing listens on the discard port
    // The result is ignored: the connection is expected to fail, and only the trace's line about
    // it matters.
    net::connect(s, list->ai_addr, static_cast<int>(list->ai_addrlen));
    net::freeaddrinfo(list);
    net::closesocket(s);
    // Tracing stops before the file is read back, and after the calls that are to appear in it.
    net::SocketTraceStop();
    std::string trace = ReadFile(file);
    // Port 0 appears because no service name was given.
    EXPECT_NE(trace.find("getaddrinfo(\"::1\", null, null) = 0 [::1]:0"), std::string::npos) << trace;
    // The text starts at the comma so that the socket number, which varies, plays no part; 28 is
    // the length of the IPv6 record.
    EXPECT_NE(trace.find(", [::1]:9, 28)"), std::string::npos) << trace;
    ::unlink(file.c_str());
    ::rmdir(pattern);
}

}  // namespace
