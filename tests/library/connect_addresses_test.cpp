// A blocking connect to a name with several addresses: a cancel ends the
// whole connect, and one time-out bounds it however many addresses it tries;
// through the 1.1 look-up (IPv4) and the 2.x one (IPv4 and IPv6).
#include "library/popclient.h"
#include "net/socket_layer.h"
#include "platform/window.h"
#include "tests/fixtures/dialog_server.h"
#include "tests/fixtures/event_loop.h"
#include "tests/fixtures/library_environment.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// A listener on 127.0.0.2 whose backlog is full: a connect to it stays
// unanswered until the client gives up.
class JammedListener {
public:
    explicit JammedListener(int port) {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        ::inet_pton(AF_INET, "127.0.0.2", &address.sin_addr);
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener_, 0) != 0)
            return;
        // With a backlog of 0, a few unaccepted connections fill the queue. They are non-blocking
        // because a connect that finds the queue full would otherwise hold up the constructor.
        for (int i = 0; i < 3; ++i) {
            int filler = ::socket(AF_INET, SOCK_STREAM, 0);
            ::fcntl(filler, F_SETFL, O_NONBLOCK);
            ::connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof address);
            fillers_.push_back(filler);
        }
        ::usleep(100 * 1000);  // the fillers take the queue before the client comes
        ready_ = true;
    }
    ~JammedListener() {
        for (int filler : fillers_) ::close(filler);
        ::close(listener_);
    }
    bool ready() const { return ready_; }

private:
    int listener_ = -1;
    // Kept open until the destructor, so that they go on occupying the queue while the test
    // connects.
    std::vector<int> fillers_;
    bool ready_ = false;
};

// The name "mail.example" resolves to these addresses (dotted IPv4 or IPv6
// texts), in this order; the 1.1 look-up gives the IPv4 ones.
std::vector<std::string> resolved;
// Storage behind the hostent that ResolveTestName returns. It has to outlive the call, so it is
// global; the next look-up overwrites it.
std::vector<in_addr> resolvedIPv4;
std::vector<char*> resolvedList;
hostent resolvedEntry{};
winsock::hostent* ResolveTestName(const char*) {
    resolvedList.clear();
    resolvedIPv4.clear();
    for (const std::string& text : resolved) {
        in_addr address{};
        if (::inet_pton(AF_INET, text.c_str(), &address) == 1) resolvedIPv4.push_back(address);
    }
    // The pointers are taken in a second loop, once resolvedIPv4 has its final size: a push_back
    // could move the elements and leave earlier pointers dangling. The null entry added afterwards
    // ends the list.
    for (in_addr& address : resolvedIPv4) resolvedList.push_back(reinterpret_cast<char*>(&address));
    resolvedList.push_back(nullptr);
    resolvedEntry.h_name = const_cast<char*>("mail.example");
    resolvedEntry.h_addrtype = AF_INET;
    resolvedEntry.h_length = sizeof(in_addr);
    resolvedEntry.h_addr_list = resolvedList.data();
    return &resolvedEntry;
}

// The same list through the 2.x look-up, in the platform's records.
struct ResolvedRecord {
    // The address lies beside its record, so that ai_addr points into the same vector element and
    // both live equally long.
    winsock::ADDRINFOA record;
    winsock::SOCKADDR_STORAGE address;
};
std::vector<ResolvedRecord> resolvedRecords;
int ResolveTestNameBoth(const char*, const char*, const winsock::ADDRINFOA*, winsock::ADDRINFOA** list) {
    // Sizes the vector before any pointer into it is taken, since ai_addr and ai_next would not
    // survive a later growth. The fresh elements are zeroed, which leaves the last ai_next null
    // and ends the list.
    resolvedRecords.assign(resolved.size(), ResolvedRecord{});
    for (size_t i = 0; i < resolved.size(); ++i) {
        ResolvedRecord& r = resolvedRecords[i];
        r.record.ai_socktype = winsock::WS_SOCK_STREAM;
        r.record.ai_addr = reinterpret_cast<winsock::sockaddr*>(&r.address);
        winsock::sockaddr_in in{};
        winsock::SOCKADDR_IN6 in6{};
        if (::inet_pton(AF_INET, resolved[i].c_str(), &in.sin_addr) == 1) {
            in.sin_family = winsock::WS_AF_INET;
            r.record.ai_family = winsock::WS_AF_INET;
            r.record.ai_addrlen = sizeof in;
            std::memcpy(&r.address, &in, sizeof in);
        } else {
            ::inet_pton(AF_INET6, resolved[i].c_str(), in6.sin6_addr);
            in6.sin6_family = winsock::WS_AF_INET6;
            r.record.ai_family = winsock::WS_AF_INET6;
            r.record.ai_addrlen = sizeof in6;
            std::memcpy(&r.address, &in6, sizeof in6);
        }
        if (i > 0) resolvedRecords[i - 1].record.ai_next = &r.record;
    }
    *list = resolvedRecords.empty() ? nullptr : &resolvedRecords[0].record;
    // An empty list is reported as an unknown host, matching the null list handed back.
    return resolvedRecords.empty() ? winsock::WSAHOST_NOT_FOUND : 0;
}
// Stands in for freeaddrinfo: the records belong to the global vector, and passing them to the
// real function would free memory it did not allocate.
void FreeNothing(winsock::ADDRINFOA*) {}

constexpr UINT kCancelMessage = WM_USER + 21;

// Which look-up the connect finds: the 2.x one (both families) or, for a
// socket library without it, the 1.1 one.
enum class Lookup { Both, IPv4Only };

// Replaces the look-up entries of the shared socket table for the length of one test. The tests
// fill the global list of addresses before they connect, and the connect then finds them under any
// host name.
class ConnectAddresses : public ::testing::TestWithParam<Lookup> {
protected:
    void SetUp() override {
        StartLibraryForTests();
        // The table is bound by the first user; this one holds it bound.
        winsock::WSADATA data{};
        ASSERT_EQ(net::SocketStartup(nullptr, 0x0101, &data), 0);
        net::SocketApiTable& api = net::SocketApi();
        // The real entries are read after the start-up above, which has bound the table; they are
        // what TearDown puts back.
        realLookup_ = api.gethostbyname;
        realBoth_ = api.getaddrinfo;
        realFree_ = api.freeaddrinfo;
        api.gethostbyname = ResolveTestName;
        bool both = GetParam() == Lookup::Both;
        // A null getaddrinfo is how the table shows a socket library without the 2.x look-up, and
        // the connect then uses gethostbyname.
        api.getaddrinfo = both ? ResolveTestNameBoth : nullptr;
        api.freeaddrinfo = both ? FreeNothing : nullptr;
    }
    void TearDown() override {
        // The entries are restored before the cleanup gives up this test's use of the table, so
        // that later tests find the real look-ups.
        net::SocketApiTable& api = net::SocketApi();
        api.gethostbyname = realLookup_;
        api.getaddrinfo = realBoth_;
        api.freeaddrinfo = realFree_;
        net::SocketCleanup();
    }

    winsock::gethostbyname_proc realLookup_ = nullptr;
    winsock::getaddrinfo_proc realBoth_ = nullptr;
    winsock::freeaddrinfo_proc realFree_ = nullptr;
};

TEST_P(ConnectAddresses, CancelDuringTheFirstWaitEndsTheWholeConnect) {
    DialogServer server("127.0.0.1", 0);
    server.StepTimeout(std::chrono::milliseconds(3000)).Send("+OK ready\r\n").Silence();
    server.Start();
    JammedListener jammed(server.Port());
    if (!jammed.ready()) GTEST_SKIP() << "cannot listen on 127.0.0.2:" << server.Port();
    resolved = {"127.0.0.2", "127.0.0.1"};

    HandlerWindow canceller([](UINT message, WPARAM, LPARAM) {
        if (message == kCancelMessage) net::WSACancelBlockingCall();
    });
    ASSERT_NE(canceller.Handle(), nullptr);
    // Dispatched by the first wait, the one for the jammed address.
    PostMessageA(canceller.Handle(), kCancelMessage, 0, 0);

    Clock::time_point start = Clock::now();
    int handle = PopConnect("mail.example", server.Port(), 5);
    auto took = Clock::now() - start;
    EXPECT_EQ(handle, -1) << "the connect went on to the next address";
    EXPECT_EQ(PopGetLastError(), POP_ERROR_CONNECT);
    EXPECT_LT(took, std::chrono::seconds(2));
    EXPECT_FALSE(server.Connected());
    if (handle != -1) PopFreeSession(handle);
}

TEST_P(ConnectAddresses, OneTimeoutBoundsEveryAddressTogether) {
    DialogServer unused;  // a free port for the jammed listener
    JammedListener jammed(unused.Port());
    if (!jammed.ready()) GTEST_SKIP() << "cannot listen on 127.0.0.2:" << unused.Port();
    resolved = {"127.0.0.2", "127.0.0.2", "127.0.0.2"};

    Clock::time_point start = Clock::now();
    int handle = PopConnect("mail.example", unused.Port(), 1);
    auto took = Clock::now() - start;
    EXPECT_EQ(handle, -1);
    EXPECT_EQ(PopGetLastError(), POP_ERROR_CONNECT);
    // With a time-out of 1 s for three unanswered addresses, a shared limit ends near 1000 ms,
    // while a limit for each address would take about 3000 ms. The lower bound shows that the
    // connect did wait instead of failing at once.
    EXPECT_GE(took, std::chrono::milliseconds(900));
    EXPECT_LT(took, std::chrono::milliseconds(1800)) << "each address took the whole time-out";
    if (handle != -1) PopFreeSession(handle);
}

// A name with addresses of both families, one of them closed: the connect
// goes on to the other, whichever comes first. In non-blocking mode the
// failed attempt's event starts the next address, and the owner hears one
// Connect event, with the outcome of the last attempt.
class ConnectBothFamilies : public ConnectAddresses {};

// Collects the error of each Connect event. Comparing the whole vector checks the number of events
// as well as the outcome: a second event would make {0} into a longer list.
struct ConnectEvents {
    std::vector<int> errors;
    static int Record(int, int, int error, void* self) {
        static_cast<ConnectEvents*>(self)->errors.push_back(error);
        return 0;
    }
};

TEST_P(ConnectBothFamilies, TheClosedFamilyIsSkipped) {
    HWND window = HiddenWindow(DefWindowProcA, "ConnectAddressesWindow");
    ASSERT_NE(window, nullptr);
    // In both cases the server listens on the second address, so the connect must first fail on
    // the other family. The pair covers the change from IPv6 to IPv4 and the one back.
    struct Case {
        const char* listening;
        std::vector<std::string> addresses;
    } cases[] = {{"127.0.0.1", {"::1", "127.0.0.1"}}, {"::1", {"127.0.0.1", "::1"}}};
    for (bool events : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(events ? "non-blocking, " : "blocking, ") + "listening on " + c.listening);
            DialogServer server(c.listening, 0);
            server.Send("+OK ready\r\n").Reply("NOOP", "+OK\r\n");
            server.Start();
            resolved = c.addresses;
            int handle = events ? PopConnect("mail.example", server.Port(), 5, window, WM_USER + 30)
                                : PopConnect("mail.example", server.Port(), 5);
            ASSERT_NE(handle, -1) << PopGetLastError();
            if (events) {
                ConnectEvents connects;
                PopSetNotifyCallback(handle, POP_NOTIFY_CONNECT, ConnectEvents::Record, &connects);
                // The pump waits up to 8 s, longer than the 5 s given to the connect, which leaves
                // room for a late failure to be reported as an event.
                EXPECT_TRUE(PumpUntil([&] { return !connects.errors.empty(); }, std::chrono::milliseconds(8000)));
                EXPECT_EQ(connects.errors, std::vector<int>{0});
            }
            // One exchange on the new session shows that the greeting was read from the address
            // that answered and that commands work after the change of address.
            EXPECT_EQ(PopSendCommand(handle, "NOOP", nullptr), 1) << PopGetLastError();
            winsock::SOCKADDR_STORAGE local{};
            int length = sizeof local;
            ASSERT_EQ(net::getsockname(PopGetSocket(handle), reinterpret_cast<winsock::sockaddr*>(&local), &length),
                      0);
            // The local end of the socket shows which family was used in the end. A colon in the
            // listening address marks it as IPv6.
            EXPECT_EQ(local.ss_family, std::strchr(c.listening, ':') ? winsock::WS_AF_INET6 : winsock::WS_AF_INET);
            PopFreeSession(handle);
            EXPECT_TRUE(server.WaitDone()) << server.Transcript();
        }
    }
    DestroyWindow(window);
}

TEST_P(ConnectBothFamilies, ANonBlockingConnectToNoOpenAddressReportsOnce) {
    HWND window = HiddenWindow(DefWindowProcA, "ConnectAddressesWindow");
    ASSERT_NE(window, nullptr);
    // Every address closed (a port bound but not listening): one event,
    // with the connect's failure.
    int bound = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(bound, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::getsockname(bound, reinterpret_cast<sockaddr*>(&address), &length), 0);
    resolved = {"::1", "127.0.0.1"};
    int handle = PopConnect("mail.example", ntohs(address.sin_port), 5, window, WM_USER + 30);
    // The failure may come at once as -1 or later as an event; both are accepted, with the same
    // error code.
    if (handle != -1) {
        ConnectEvents events;
        PopSetNotifyCallback(handle, POP_NOTIFY_CONNECT, ConnectEvents::Record, &events);
        EXPECT_TRUE(PumpUntil([&] { return !events.errors.empty(); }, std::chrono::milliseconds(8000)));
        // The condition stays false, so this pumps for the full 200 ms and gives a second event
        // time to arrive before the count is checked.
        PumpUntil([] { return false; }, std::chrono::milliseconds(200));  // no second event
        EXPECT_EQ(events.errors, std::vector<int>{POP_ERROR_CONNECT});
        PopFreeSession(handle);
    } else {
        EXPECT_EQ(PopGetLastError(), POP_ERROR_CONNECT);
    }
    ::close(bound);
    DestroyWindow(window);
}

// Runs with the 2.x look-up alone, since the 1.1 one drops "::1" from the list and would leave no
// second family to go to.
INSTANTIATE_TEST_SUITE_P(Lookups, ConnectBothFamilies, ::testing::Values(Lookup::Both),
                         [](const ::testing::TestParamInfo<Lookup>&) { return std::string("Both"); });

// The socket library's own resolution of an IPv6 literal, to a server that
// listens on ::1 alone.
TEST(ConnectIPv6, ALiteralReachesAServerOnlyOnIPv6) {
    // Without the fixture, the test starts the library itself and the look-up entries of the table
    // are not replaced.
    StartLibraryForTests();
    DialogServer server("::1", 0);
    server.Send("+OK ready on six\r\n").Reply("NOOP", "+OK\r\n");
    server.Start();
    int handle = PopConnect("::1", server.Port(), 5);
    ASSERT_NE(handle, -1) << PopGetLastError();
    EXPECT_EQ(PopSendCommand(handle, "NOOP", nullptr), 1);
    winsock::SOCKADDR_STORAGE peer{};
    int length = sizeof peer;
    ASSERT_EQ(net::getpeername(PopGetSocket(handle), reinterpret_cast<winsock::sockaddr*>(&peer), &length), 0);
    EXPECT_EQ(peer.ss_family, winsock::WS_AF_INET6);
    // The call sets the length to the size of the address it wrote, which is smaller than the
    // storage passed in.
    EXPECT_EQ(length, static_cast<int>(sizeof(winsock::SOCKADDR_IN6)));
    PopFreeSession(handle);
    EXPECT_TRUE(server.WaitDone()) << server.Transcript();
    // Nothing listens on its IPv4 side.
    EXPECT_EQ(PopConnect("127.0.0.1", server.Port(), 5), -1);
    EXPECT_EQ(PopGetLastError(), POP_ERROR_CONNECT);
    EXPECT_EQ(PopConnect("[::1]", server.Port(), 5), -1) << "brackets are the command line's, not an address";
    // The bracketed text fails as a host, not as a connection: the error differs from the one of
    // the refused IPv4 connect above.
    EXPECT_EQ(PopGetLastError(), POP_ERROR_INVALID_HOST);
}

// The derived suite does not inherit this list of parameters, which is why it has its own above.
// Here the tests of ConnectAddresses run once for each look-up.
INSTANTIATE_TEST_SUITE_P(Lookups, ConnectAddresses, ::testing::Values(Lookup::Both, Lookup::IPv4Only),
                         [](const ::testing::TestParamInfo<Lookup>& info) {
                             return std::string(info.param == Lookup::Both ? "Both" : "IPv4Only");
                         });

}  // namespace
