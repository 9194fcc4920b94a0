// Library start, clients, the session table, thread ownership, last errors
// and error texts.
#include "library/popclient.h"
#include "platform/winsock.h"
#include "tests/fixtures/session_view.h"
#include "module/resources.h"
#include "net/socket_layer.h"
#include "platform/base.h"
#include "tests/fixtures/fault_socket.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

// Exercises the library's shared state: handles are taken from the session table, looked up, freed
// and looked up again, and after a failure the tests read the calling thread's last error. The
// fixture runs PopStartup before each test but registers no client, so a test that wants sessions
// must first call PopInitialize itself. There is no TearDown, and several tests end with clients
// and sessions still registered. The exact handles and client counts expected here therefore rely
// on every test starting from a fresh library state.
class LibraryState : public ::testing::Test {
protected:
    void SetUp() override { PopStartup(PopResourceModule()); }
};

// Joins before returning, so work may capture the caller's locals by reference and result is
// written before it is read. Each call makes a new thread: its last error starts at 0, and a
// session opened in it belongs to a thread that has already ended when the caller goes on.
int OnOtherThread(auto work) {
    int result = 0;
    std::thread([&] { result = work(); }).join();
    return result;
}

TEST_F(LibraryState, HandlesStartAtTheBaseAndReuseTheLowestSlot) {
    ASSERT_EQ(PopInitialize(nullptr), 1);
    int base = SessionHandleBase();
    EXPECT_GE(base, 128);
    EXPECT_LE(base, 383);

    int first = PopAllocSession();
    int second = PopAllocSession();
    EXPECT_EQ(first, base);
    EXPECT_EQ(second, base + 1);

    PopFreeSession(first);
    EXPECT_EQ(ViewSession(first), nullptr);
    EXPECT_EQ(PopGetLastError(), POP_ERROR_INVALID_HANDLE);
    EXPECT_EQ(PopAllocSession(), base);
}

TEST_F(LibraryState, SocketInterfaceThatCannotStartGives26701AndTakesNoSlot) {
    ASSERT_EQ(PopInitialize(nullptr), 1);
    winsock::WSADATA data{};
    ASSERT_EQ(net::SocketStartup(faultsock::FaultSocketPath(), 0x0101, &data), 0);
    faultsock::FaultSocketControl control;
    ASSERT_TRUE(control.Bind(net::SocketLibraryHandle()));
    control.setFailure("WSAStartup", 0, 1, winsock::WSASYSNOTREADY);
    EXPECT_EQ(PopAllocSession(), -1);
    EXPECT_EQ(PopGetLastError(), POP_ERROR_NETWORK_INIT);
    int handle = PopAllocSession();
    EXPECT_EQ(handle, SessionHandleBase());
    PopFreeSession(handle);
    EXPECT_EQ(control.callCount("WSACleanup"), 1);
}

TEST_F(LibraryState, FreshSessionHasItsInitialValues) {
    ASSERT_EQ(PopInitialize(nullptr), 1);
    int handle = PopAllocSession();
    auto session = ViewSession(handle);
    ASSERT_NE(session, nullptr);
    EXPECT_EQ(session->handle - SessionHandleBase(), session->slot);
    EXPECT_EQ(session->timeout, 60);
    EXPECT_EQ(session->socket, winsock::INVALID_SOCKET);
    EXPECT_EQ(session->positiveReply, 0);
    EXPECT_EQ(session->replyPending | session->multiLine | session->loggedIn | session->endOfData, 0);
    EXPECT_STREQ(session->hostName, "");
    EXPECT_STREQ(session->replyText, "");
    EXPECT_TRUE(session->secureBuffers);
}

TEST_F(LibraryState, TheTableHolds256Sessions) {
    ASSERT_EQ(PopInitialize(nullptr), 1);
    std::vector<int> handles;
    for (int i = 0; i < 256; ++i) {
        handles.push_back(PopAllocSession());
        ASSERT_NE(handles.back(), -1) << "session " << i;
    }
    // All 256 slots are taken, so the 257th request fails with the memory error and not with an
    // invalid handle.
    EXPECT_EQ(PopAllocSession(), -1);
    EXPECT_EQ(PopGetLastError(), POP_ERROR_MEMORY);

    // Slot 17 is now the only gap in a full table, so the search has to find a hole in the middle
    // and not just append after the last session.
    PopFreeSession(handles[17]);
    EXPECT_EQ(PopAllocSession(), handles[17]);
}

TEST_F(LibraryState, NoSessionBeforeTheFirstSuccessfulInitialize) {
    PopVersionInfo wrong{};
    // One byte less than the 160 the narrow form accepts, so the call fails and the library stays
    // uninitialised.
    wrong.size = 159;
    EXPECT_EQ(PopInitialize(&wrong), 0);
    EXPECT_EQ(PopAllocSession(), -1);
    EXPECT_EQ(PopGetLastError(), POP_ERROR_INVALID_HANDLE);
}

TEST_F(LibraryState, HandleOfAnotherThreadIsInvalidThere) {
    ASSERT_EQ(PopInitialize(nullptr), 1);
    int handle = PopAllocSession();

    int found = OnOtherThread([&] {
        bool missing = ViewSession(handle) == nullptr;
        int code = PopGetLastError();
        PopFreeSession(handle);
        return missing ? code : 0;
    });
    EXPECT_EQ(found, POP_ERROR_INVALID_HANDLE);
    EXPECT_NE(ViewSession(handle), nullptr) << "a free from another thread must leave the session open";
}

TEST_F(LibraryState, InitializeChecksTheRecordSize) {
    struct Case {
        DWORD size;
        bool wide;
        int result;
    };
    // Each form accepts only its own size: 288 is right for the wide record but fails in the
    // narrow one, and 160 the other way round.
    for (Case c : {Case{159, false, 0}, Case{288, false, 0}, Case{160, false, 1}, Case{160, true, 0},
                   Case{288, true, 1}}) {
        // A marker that must not survive: success has to reset the last error to 0, and failure
        // has to replace it with the parameter error.
        PopSetLastError(12345);
        int result;
        if (c.wide) {
            PopVersionInfoW info{};
            info.size = c.size;
            result = PopInitialize(&info);
            if (result) {
                EXPECT_EQ(info.majorVersion, 3u);
                EXPECT_EQ(info.minorVersion, 60u);
                EXPECT_EQ(info.buildNumber, 3640u);
                EXPECT_EQ(std::u16string(info.description), u"Wirelark Post Office Protocol Library");
            }
        } else {
            PopVersionInfo info{};
            info.size = c.size;
            // Set to a nonzero value so that the check below proves a successful call clears the
            // field.
            info.reserved[1] = 7;
            result = PopInitialize(&info);
            if (result) {
                EXPECT_EQ(info.majorVersion, 3u);
                EXPECT_EQ(info.minorVersion, 60u);
                EXPECT_EQ(info.buildNumber, 3640u);
                EXPECT_EQ(info.reserved[1], 0u);
                EXPECT_STREQ(info.description, "Wirelark Post Office Protocol Library");
            }
        }
        EXPECT_EQ(result, c.result) << "size " << c.size << (c.wide ? " wide" : " narrow");
        EXPECT_EQ(PopGetLastError(), c.result ? 0 : POP_ERROR_INVALID_PARAMETER);
    }
}

TEST_F(LibraryState, FailedInitializeRegistersNoClient) {
    PopVersionInfo wrong{};
    wrong.size = 288;
    ASSERT_EQ(PopInitialize(nullptr), 1);
    ASSERT_EQ(PopInitialize(&wrong), 0);
    int handle = PopAllocSession();
    ASSERT_NE(handle, -1);

    PopUninitialize();  // the only client: closes the session
    EXPECT_EQ(ViewSession(handle), nullptr);
}

TEST_F(LibraryState, UninitializeClosesSessionsOfEveryThreadWithTheLastClient) {
    PopUninitialize();  // no client yet: nothing happens
    ASSERT_EQ(PopInitialize(nullptr), 1);
    ASSERT_EQ(PopInitialize(nullptr), 1);
    int mine = PopAllocSession();
    int theirs = OnOtherThread([] { return PopAllocSession(); });
    ASSERT_NE(theirs, -1);

    PopUninitialize();
    EXPECT_NE(ViewSession(mine), nullptr) << "one client is still registered";
    PopUninitialize();
    EXPECT_EQ(ViewSession(mine), nullptr);
    EXPECT_EQ(OnOtherThread([&] { return ViewSession(theirs) == nullptr ? 1 : 0; }), 1);

    // The library stays initialised: sessions can be opened again.
    EXPECT_EQ(PopAllocSession(), SessionHandleBase());
}

TEST_F(LibraryState, LastErrorIsPerThread) {
    PopSetLastError(POP_ERROR_TIMEOUT);
    EXPECT_EQ(OnOtherThread([] { return PopGetLastError(); }), 0);
    EXPECT_EQ(OnOtherThread([] {
                  PopSetLastError(POP_ERROR_READ);
                  return PopGetLastError();
              }),
              POP_ERROR_READ);
    EXPECT_EQ(PopGetLastError(), POP_ERROR_TIMEOUT);
    ASSERT_EQ(PopInitialize(nullptr), 1);
    // A successful PopInitialize also clears the error left over in the calling thread.
    EXPECT_EQ(PopGetLastError(), 0);
}

TEST(LibraryWithoutErrorSlot, WorksWithoutALastError) {
    while (TlsAlloc() != TLS_OUT_OF_INDEXES) {
    }
    PopStartup(PopResourceModule());
    PopSetLastError(POP_ERROR_TIMEOUT);
    EXPECT_EQ(PopGetLastError(), 0);
    ASSERT_EQ(PopInitialize(nullptr), 1);
    int handle = PopAllocSession();
    EXPECT_NE(ViewSession(handle), nullptr);
}

TEST_F(LibraryState, ErrorTextBoundaries) {
    char buffer[64];
    EXPECT_EQ(PopGetErrorText(26699, buffer, sizeof buffer), 0);
    EXPECT_EQ(PopGetErrorText(25303, buffer, sizeof buffer), 0);
    EXPECT_EQ(PopGetErrorText(26702, buffer, sizeof buffer), 0) << "a code without a text";
    EXPECT_EQ(PopGetErrorText(26705, static_cast<char*>(nullptr), 10), 0);
    EXPECT_EQ(PopGetErrorText(26705, buffer, 0), 0);

    // The length includes the terminating null: with 10, nine characters are stored and the return
    // value counts those nine, not the full text.
    EXPECT_EQ(PopGetErrorText(26705, buffer, 10), 9);
    EXPECT_STREQ(buffer, "Invalid h");
    EXPECT_EQ(PopGetErrorText(26784, buffer, sizeof buffer), 37);
    EXPECT_STREQ(buffer, "Unable to validate server certificate");

    // The wide form counts char16_t units, not bytes, so the same 10 gives the same nine
    // characters.
    char16_t wide[10];
    EXPECT_EQ(PopGetErrorText(26705, wide, 10), 9);
    EXPECT_EQ(std::u16string(wide), u"Invalid h");
    EXPECT_EQ(PopGetErrorText(26699, wide, 10), 0);
}

TEST_F(LibraryState, EveryCodeOfTheTableHasItsText) {
    const int codes[] = {26701, 26705, 26706, 26707, 26708, 26709, 26710, 26711, 26712, 26713, 26714, 26715,
                         26716, 26717, 26718, 26719, 26720, 26721, 26722, 26723, 26724, 26725, 26726, 26727,
                         26728, 26729, 26730, 26731, 26781, 26782, 26783, 26784};
    for (int code : codes) {
        char buffer[128];
        // More than 10 characters rules out both the 0 returned for a code without a text and a
        // mere stub.
        EXPECT_GT(PopGetErrorText(code, buffer, sizeof buffer), 10) << code;
    }
}

}  // namespace
