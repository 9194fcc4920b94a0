// A blocking connect to a name with several addresses: a cancel ends the
// whole connect, and one time-out bounds it however many addresses it tries.
#include "library/popclient.h"
#include "net/socket_layer.h"
#include "platform/window.h"
#include "tests/fixtures/dialog_server.h"
#include "tests/fixtures/library_environment.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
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
    std::vector<int> fillers_;
    bool ready_ = false;
};

// The name "mail.example" resolves to these addresses, in this order.
std::vector<in_addr> resolved;
std::vector<char*> resolvedList;
hostent resolvedEntry{};
winsock::hostent* ResolveTestName(const char*) {
    resolvedList.clear();
    for (in_addr& address : resolved) resolvedList.push_back(reinterpret_cast<char*>(&address));
    resolvedList.push_back(nullptr);
    resolvedEntry.h_name = const_cast<char*>("mail.example");
    resolvedEntry.h_addrtype = AF_INET;
    resolvedEntry.h_length = sizeof(in_addr);
    resolvedEntry.h_addr_list = resolvedList.data();
    return &resolvedEntry;
}

in_addr Address(const char* dotted) {
    in_addr address{};
    ::inet_pton(AF_INET, dotted, &address);
    return address;
}

constexpr UINT kCancelMessage = WM_USER + 21;
LRESULT CancellingProc(HWND window, UINT message, WPARAM first, LPARAM second) {
    if (message == kCancelMessage) net::WSACancelBlockingCall();
    return DefWindowProcA(window, message, first, second);
}

class ConnectAddresses : public ::testing::Test {
protected:
    void SetUp() override {
        StartLibraryForTests();
        // The table is bound by the first user; this one holds it bound.
        winsock::WSADATA data{};
        ASSERT_EQ(net::SocketStartup(nullptr, 0x0101, &data), 0);
        realLookup_ = net::SocketApi().gethostbyname;
        net::SocketApi().gethostbyname = ResolveTestName;
    }
    void TearDown() override {
        net::SocketApi().gethostbyname = realLookup_;
        net::SocketCleanup();
    }

    winsock::gethostbyname_proc realLookup_ = nullptr;
};

TEST_F(ConnectAddresses, CancelDuringTheFirstWaitEndsTheWholeConnect) {
    DialogServer server("127.0.0.1", 0);
    server.StepTimeout(std::chrono::milliseconds(3000)).Send("+OK ready\r\n").Silence();
    server.Start();
    JammedListener jammed(server.Port());
    if (!jammed.ready()) GTEST_SKIP() << "cannot listen on 127.0.0.2:" << server.Port();
    resolved = {Address("127.0.0.2"), Address("127.0.0.1")};

    WNDCLASSA windowClass{};
    windowClass.lpfnWndProc = CancellingProc;
    windowClass.lpszClassName = "ConnectCanceller";
    RegisterClassA(&windowClass);
    HWND window = CreateWindowExA(0, "ConnectCanceller", "", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(window, nullptr);
    // Dispatched by the first wait, the one for the jammed address.
    PostMessageA(window, kCancelMessage, 0, 0);

    Clock::time_point start = Clock::now();
    int handle = PopConnect("mail.example", server.Port(), 5);
    auto took = Clock::now() - start;
    EXPECT_EQ(handle, -1) << "the connect went on to the next address";
    EXPECT_EQ(PopGetLastError(), POP_ERROR_CONNECT);
    EXPECT_LT(took, std::chrono::seconds(2));
    EXPECT_FALSE(server.Connected());
    if (handle != -1) PopFreeSession(handle);
    DestroyWindow(window);
}

TEST_F(ConnectAddresses, OneTimeoutBoundsEveryAddressTogether) {
    DialogServer unused;  // a free port for the jammed listener
    JammedListener jammed(unused.Port());
    if (!jammed.ready()) GTEST_SKIP() << "cannot listen on 127.0.0.2:" << unused.Port();
    resolved = {Address("127.0.0.2"), Address("127.0.0.2"), Address("127.0.0.2")};

    Clock::time_point start = Clock::now();
    int handle = PopConnect("mail.example", unused.Port(), 1);
    auto took = Clock::now() - start;
    EXPECT_EQ(handle, -1);
    EXPECT_EQ(PopGetLastError(), POP_ERROR_CONNECT);
    EXPECT_GE(took, std::chrono::milliseconds(900));
    EXPECT_LT(took, std::chrono::milliseconds(1800)) << "each address took the whole time-out";
    if (handle != -1) PopFreeSession(handle);
}

}  // namespace
