// The public header as a caller sees it: no system socket headers come with
// it, a literal nullptr is a missing text for every operation, and the
// small accessors the control reads.
#include "library/popclient.h"

// Checked before anything else is included, which could bring them itself.
#if defined(AF_INET) || defined(SOCK_STREAM) || defined(INADDR_ANY) || defined(IPPROTO_TCP)
#error "library/popclient.h brings the system socket headers into its callers"
#endif

namespace header_probe {
// Checks first at compile time, then at run time, what a caller of the public header gets. The
// compile-time half must stay above the test includes, which could declare the socket calls
// themselves and spoil the probes. A concept then tries the overloaded operations with a null
// text, which proves only that each call picks one form. The fixture tests make such calls for
// real, first without a connection and then on a session with a scripted server, and check both
// the result and the last error.
struct Absent {};
// Never defined, because decltype only asks for the return type. An ellipsis parameter loses
// against any real parameter list, so a declared send or connect would be chosen instead of these
// probes.
Absent send(...);
Absent connect(...);
}  // namespace header_probe

namespace header_check {
using namespace header_probe;
// Only the probes are found unless the C library's calls were declared.
static_assert(sizeof(decltype(send(0, nullptr, 0, 0))) == sizeof(header_probe::Absent));
// The empty struct has size 1, while the real calls return an int or wider, so a leaked
// declaration makes the sizes differ and stops the build.
static_assert(sizeof(decltype(connect(0, nullptr, 0))) == sizeof(header_probe::Absent));
}  // namespace header_check

// A missing text written as nullptr must pick one form, for each operation.
template <typename N>
concept NullTextsResolve = requires(N none, DWORD flags, HWND window, char* buffer, char16_t* wide) {
    // Nothing in this block is executed. Since none has a template parameter's type, an ambiguous
    // overload makes the concept false instead of being an error here.
    PopGetErrorText(26705, none, 10);
    PopStartTrace(none, flags);
    PopSendCommand(1, none, none);
    PopSendCommand(1, "NOOP", none);
    PopSendCommand(1, none, "x");
    PopGetResultString(1, none, 10);
    PopConnect(none, 110, 5, 0, window, 1024u);
    PopConnect(none, 110, 5, window, 1024u);
    // A literal 0 is also a null pointer constant, so this call must resolve although 0 could
    // convert to a window handle as well as to a number.
    PopConnect(none, 110, 5, 0);
    PopConnect(none, 110, 5);
    PopLogin(1, 0, none, none);
    PopLogin(1, none, none);
    PopLogin(1, "user", none);
    PopLogin(1, none, "secret");
    PopChangePassword(1, none, none, none);
    PopChangePassword(1, "user", none, none);
    PopGetHeaderValue(1, 1, none, buffer, 10);
    // Together with the call before it, shows that the type of the buffer alone selects the narrow
    // or wide form when the field name is null.
    PopGetHeaderValue(1, 1, none, wide, 10);
    PopGetHeaderValue(1, 1, "From", none, 10);
    PopGetHeaderValue(1, 1, none, none, 10);
    PopGetMessageUid(1, 1, none, 10);
    PopGetMessageSender(1, 1, none, 10);
    PopStoreMessage(1, 1, none);
    PopSubmitMessage(1, none);
    PopInitialize(none);
};
// One call that fails to resolve is enough to make the whole concept false and stop the build.
static_assert(NullTextsResolve<std::nullptr_t>);

#include "tests/fixtures/dialog_server.h"
#include "tests/fixtures/library_environment.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// The part in angle brackets is the timestamp APOP needs, so the APOP case below is refused for
// its null texts and not for want of a timestamp.
const char kGreeting[] = "+OK ready <4711.1@mail.example>\r\n";

class PublicHeader : public ::testing::Test {
protected:
    void SetUp() override { StartLibraryForTests(); }
    DialogServer server;
};

TEST_F(PublicHeader, NullptrReachesTheMissingTextPaths) {
    struct Case {
        const char* name;
        // Lambdas without captures convert to a plain function pointer, which lets different
        // overloads share one table.
        int (*call)();
        int result;
        int error;
    };
    const Case cases[] = {
        {"connect, six arguments", [] { return PopConnect(nullptr, 110, 5, 0, nullptr, 0); }, -1,
         POP_ERROR_INVALID_HOST},
        {"connect, window", [] { return PopConnect(nullptr, 110, 5, nullptr, 0); }, -1, POP_ERROR_INVALID_HOST},
        {"connect, options", [] { return PopConnect(nullptr, 110, 5, 0); }, -1, POP_ERROR_INVALID_HOST},
        {"connect, three arguments", [] { return PopConnect(nullptr, 110, 5); }, -1, POP_ERROR_INVALID_HOST},
    };
    for (const Case& c : cases) {
        // Cleared before each case, so an error left by the previous one cannot pass for this
        // one's.
        PopSetLastError(0);
        EXPECT_EQ(c.call(), c.result) << c.name;
        EXPECT_EQ(PopGetLastError(), c.error) << c.name;
    }
    PopSetLastError(12345);
    EXPECT_EQ(PopGetErrorText(POP_ERROR_INVALID_HANDLE, nullptr, 10), 0);
    EXPECT_EQ(PopGetLastError(), 12345) << "a missing buffer records nothing";
}

TEST_F(PublicHeader, NullptrTextsOnAnOpenSession) {
    // Only the null USER of the three-argument login reaches the server.
    server.Send(kGreeting).Reply("USER", "-ERR who?\r\n").Reply("QUIT", "+OK\r\n");
    server.Start();
    int handle = PopConnect("127.0.0.1", server.Port(), 5);
    ASSERT_NE(handle, -1) << PopGetLastError();

    struct Case {
        const char* name;
        int (*call)(int);
        int result;
        int error;
    };
    // All cases share one session, so a refused call must leave it usable for the next. The
    // server's script expects only USER and then QUIT; a command sent by any other case would
    // break it and show up in WaitDone.
    const Case cases[] = {
        {"command and argument", [](int h) { return PopSendCommand(h, nullptr, nullptr); }, 0,
         POP_ERROR_INVALID_PARAMETER},
        {"result string", [](int h) { return PopGetResultString(h, nullptr, 10); }, -1,
         POP_ERROR_INVALID_PARAMETER},
        {"header field and buffer", [](int h) { return PopGetHeaderValue(h, 1, nullptr, nullptr, 10); }, -1,
         POP_ERROR_INVALID_PARAMETER},
        {"header field", [](int h) {
             // A real buffer here leaves the field name as the only missing text, unlike the case
             // above where both are null.
             char value[16];
             return PopGetHeaderValue(h, 1, nullptr, value, sizeof value);
         },
         -1, POP_ERROR_INVALID_PARAMETER},
        {"password change", [](int h) { return PopChangePassword(h, nullptr, nullptr, nullptr); }, 0,
         POP_ERROR_INVALID_PARAMETER},
        {"APOP login", [](int h) { return PopLogin(h, POP_AUTH_APOP, nullptr, nullptr); }, -1,
         POP_ERROR_INVALID_PARAMETER},
        {"USER login", [](int h) { return PopLogin(h, nullptr, nullptr); }, -1, POP_ERROR_LOGIN},
    };
    for (const Case& c : cases) {
        PopSetLastError(0);
        EXPECT_EQ(c.call(handle), c.result) << c.name;
        EXPECT_EQ(PopGetLastError(), c.error) << c.name;
    }
    // Sends the QUIT that the script is still waiting for.
    EXPECT_EQ(PopDisconnect(handle), 0);
    EXPECT_TRUE(server.WaitDone()) << server.Transcript();
}

TEST_F(PublicHeader, SocketAndBytesWaiting) {
    // The greeting and the start of what follows arrive in one piece.
    server.Send(std::string(kGreeting) + "+OK early").Silence();
    server.Start();
    int handle = PopConnect("127.0.0.1", server.Port(), 5);
    ASSERT_NE(handle, -1) << PopGetLastError();
    EXPECT_NE(PopGetSocket(handle), POP_INVALID_SOCKET);
    // Connecting consumes the greeting up to its line end and no further; the 9 bytes that came
    // with it stay counted as waiting.
    EXPECT_EQ(PopGetBytesWaiting(handle), static_cast<int>(std::strlen("+OK early")));
    char line[32];
    ASSERT_EQ(PopSetMultiLine(handle, 1), 0);  // a part of a line may be read
    // Takes "+OK " with its space, 4 of the 9 bytes, which leaves the 5 of "early".
    EXPECT_EQ(PopReadData(handle, line, 4), 4);
    EXPECT_EQ(PopGetBytesWaiting(handle), static_cast<int>(std::strlen("early")));

    PopSetLastError(0);
    // The table has 256 slots, so adding 1000 is sure to go past its end. The two accessors report
    // this differently: an invalid socket here, -1 for the byte count.
    EXPECT_EQ(PopGetSocket(handle + 1000), POP_INVALID_SOCKET);
    EXPECT_EQ(PopGetLastError(), POP_ERROR_INVALID_HANDLE);
    PopSetLastError(0);
    EXPECT_EQ(PopGetBytesWaiting(handle + 1000), -1);
    EXPECT_EQ(PopGetLastError(), POP_ERROR_INVALID_HANDLE);
    // Freed without PopDisconnect, because the script has no QUIT exchange.
    PopFreeSession(handle);
    EXPECT_TRUE(server.WaitDone()) << server.Transcript();
}

}  // namespace
