// The socket-layer indicators and the local address and name: Handle,
// Socket, IsBlocked, SocketError, LocalAddress and LocalName with their
// cache.
#include "tests/control/control_session.h"

#include "net/socket_layer.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// The first address of this machine's name, as a host asking the platform
// would find it; empty when it has none.
std::string HostNameAddress() {
    char name[64] = {};
    if (::gethostname(name, sizeof name) != 0) return {};
    hostent* entry = ::gethostbyname(name);
    if (entry == nullptr || entry->h_addr_list == nullptr || entry->h_addr_list[0] == nullptr) return {};
    in_addr address{};
    std::memcpy(&address, entry->h_addr_list[0], 4);
    return ::inet_ntoa(address);
}

TEST(ControlIndicators, TheSessionsHandleSocketAndBlockingState) {
    DialogServer server;
    ScriptLogin(server);
    server.Expect("NOOP").Silence();  // no answer: the command waits until cancelled
    server.Start();
    ControlHost host;
    PointAt(host, server.Port());
    EXPECT_EQ(host.GetNumber("Handle"), -1);
    EXPECT_EQ(host.GetNumber("Socket"), -1);
    EXPECT_FALSE(host.GetBool("IsBlocked"));
    ASSERT_EQ(Result(host.Call("Connect")), 0) << server.Transcript();
    int32_t handle = host.GetNumber("Handle");
    EXPECT_GE(handle, 128) << "the slot plus the process's base";
    EXPECT_LT(handle, 128 + 384);
    EXPECT_GE(host.GetNumber("Socket"), 0);
    int platform = net::WSAGetLastError();
    EXPECT_EQ(host.GetNumber("SocketError"), static_cast<short>(14000 + platform));

    // A host's button pressed inside the wait: the call is in progress, and
    // the cancel ends it.
    std::vector<bool> blocked;
    HostTask press([&] {
        blocked.push_back(host.GetBool("IsBlocked"));
        EXPECT_EQ(host.Put("Action", Short(7)).status, S_OK);
    });
    press.Post();
    uint32_t raised = Raised(host.Put("Command", Text("NOOP")));
    EXPECT_GT(raised, static_cast<uint32_t>(kControlError + 26700)) << "the cancelled wait fails";
    EXPECT_EQ(blocked, std::vector<bool>{true});
    EXPECT_FALSE(host.GetBool("IsBlocked"));
    EXPECT_EQ(Result(host.Call("Disconnect")), 0);
    EXPECT_TRUE(server.WaitDone()) << server.Transcript();
}

TEST(ControlIndicators, TheLocalAddressIsFoundOnceUntilTheControlIsReset) {
    DialogServer first;
    ScriptLogin(first);
    first.Reply("QUIT", "+OK\r\n");
    first.Start();
    ControlHost host;
    PointAt(host, first.Port());
    std::string named = HostNameAddress();
    std::string before = host.GetText("LocalAddress");
    EXPECT_EQ(before, named) << "without a session: the address of the host's name";
    EXPECT_NE(host.GetText("LocalName"), "");
    ASSERT_EQ(Result(host.Call("Connect")), 0) << first.Transcript();
    EXPECT_EQ(host.GetText("LocalAddress"), before) << "kept from the first time";
    EXPECT_EQ(Result(host.Call("Disconnect")), 0);
    EXPECT_TRUE(first.WaitDone()) << first.Transcript();

    // After a reset the cache is filled again, now from the socket.
    IPersistPropertyBag* persist = host.Query<IPersistPropertyBag>(IID_IPersistPropertyBag);
    EXPECT_EQ(persist->InitNew(), S_OK);
    persist->Release();
    DialogServer second;
    ScriptLogin(second);
    second.Reply("QUIT", "+OK\r\n");
    second.Start();
    PointAt(host, second.Port());
    ASSERT_EQ(Result(host.Call("Connect")), 0) << second.Transcript();
    EXPECT_EQ(host.GetText("LocalAddress"), "127.0.0.1") << "the socket's own end";
    EXPECT_NE(host.GetText("LocalName"), "");
    EXPECT_EQ(Result(host.Call("Disconnect")), 0);
    EXPECT_TRUE(second.WaitDone()) << second.Transcript();
}

// The address cache holds IPv4 only: over IPv6 the socket's own end is
// shown as it is, not as 0.0.0.0.
TEST(ControlIndicators, AConnectionOverIpv6ShowsItsOwnAddress) {
    DialogServer server("::1", 0);
    ScriptLogin(server);
    server.Reply("QUIT", "+OK\r\n");
    server.Start();
    ControlHost host;
    PointAt(host, server.Port());
    host.Put("HostName", Text("::1"));
    ASSERT_EQ(Result(host.Call("Connect")), 0) << server.Transcript();
    EXPECT_EQ(host.GetText("LocalAddress"), "::1");
    EXPECT_NE(host.GetText("LocalName"), "");
    EXPECT_EQ(Result(host.Call("Disconnect")), 0);
    EXPECT_TRUE(server.WaitDone()) << server.Transcript();
}

}  // namespace
