// Errors and events as a host sees them: the LastError event and its
// Response, automation exceptions from properties, frozen events, and the
// events made from the library's notifications (connect, cancel, progress).
#include "tests/control/control_session.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

namespace {

// A refused connect reaches the host in two ways: as the return value of Connect and as event 3,
// whose arguments are the code, its text and the starting value of Response, 1. No handler changes
// Response here, so the code is returned and stays in LastError.
TEST(ControlErrors, AFailedConnectFiresLastErrorAndReturnsTheCode) {
    ControlHost host;
    PointAt(host, ClosedPort());
    EXPECT_EQ(Result(host.Call("Connect")), 26710);
    ASSERT_EQ(host.sink.events.size(), 1u);
    const Event& e = host.sink.events[0];
    EXPECT_EQ(e.id, 3);
    EXPECT_EQ(e.arguments, (std::vector<std::string>{"26710", "Unable to establish connection with server", "1"}));
    EXPECT_EQ(host.GetNumber("LastError"), 26710);
    EXPECT_EQ(host.GetNumber("State"), 1) << "every error report ends idle";
    EXPECT_FALSE(host.GetBool("Connected"));
    EXPECT_EQ(host.GetNumber("Handle"), -1);

    // Writing LastError stores the code (and gives it to the library).
    host.Put("LastError", Short(0));
    EXPECT_EQ(host.GetNumber("LastError"), 0);
}

// The event's arguments are references that the handler writes through, and the control looks at
// Response once the handler is back. A 0 there turns the failed Connect into a return of 0 and
// clears LastError, although the event itself was fired and counted.
TEST(ControlErrors, AHandlerThatSetsResponseToZeroSuppressesTheError) {
    ControlHost host;
    PointAt(host, ClosedPort());
    host.sink.onEvent = [](const Event& e, DISPPARAMS* params) {
        if (e.id != 3) return;
        // Arguments come last first: Response, ErrorString, ErrorCode.
        *params->rgvarg[0].piVal = 0;
        SysFreeString(*params->rgvarg[1].pbstrVal);  // the handler's own text, released by the control
        *params->rgvarg[1].pbstrVal = SysAllocString(u"handled");
        *params->rgvarg[2].piVal = 1;  // not read back
    };
    EXPECT_EQ(Result(host.Call("Connect")), 0);
    EXPECT_EQ(host.sink.events.size(), 1u);
    EXPECT_EQ(host.GetNumber("LastError"), 0);
}

// A property read has no return code for an error, so the failure arrives as DISP_E_EXCEPTION with
// the details in the exception record. The scode is 0x800A0000 plus the library's code: 26721 is
// 0x6861, which gives 0x800A6861. LastError is fired as well, and its Response decides whether the
// exception is raised.
TEST(ControlErrors, APropertyRaisesTheLibraryErrorWithItsTextAndHelpContext) {
    DialogServer server;
    server.Silence();  // accepts and never greets: the login stays owed
    server.Start();
    ControlHost host;
    PointAt(host, server.Port());
    host.Put("Blocking", Bool(false));
    EXPECT_EQ(Result(host.Call("Connect")), 0);
    EXPECT_EQ(host.GetNumber("State"), 2);

    ControlHost::Outcome read = host.Get("MessageCount");
    ASSERT_EQ(read.status, DISP_E_EXCEPTION);
    EXPECT_EQ(static_cast<uint32_t>(read.scode), 0x800A0000u + 26721);
    EXPECT_EQ(read.description, "No user logged in on server");
    EXPECT_EQ(read.helpContext, 26721u);
    ASSERT_FALSE(host.sink.events.empty());
    EXPECT_EQ(host.sink.events.back().id, 3);
    EXPECT_EQ(host.sink.events.back().arguments[0], "26721");

    host.sink.onEvent = [](const Event& e, DISPPARAMS* params) {
        if (e.id == 3) *params->rgvarg[0].piVal = 0;
    };
    ControlHost::Outcome suppressed = host.Get("MessageCount");
    EXPECT_EQ(suppressed.status, S_OK);
    EXPECT_EQ(suppressed.result.iVal, 0);
    EXPECT_EQ(host.GetNumber("LastError"), 0);

    // The handler has to go first; left in place it would turn the 26718 expected next into 0.
    host.sink.onEvent = nullptr;
    EXPECT_EQ(Result(host.Call("Connect")), 26718) << "a session is already open";
    EXPECT_EQ(Result(host.Call("Disconnect")), 0);
    EXPECT_EQ(host.GetNumber("Handle"), -1);
}

// A LastError raised while events are frozen is dropped, unlike the library's connect
// notification, which is held and replayed. After the thaw the second Connect leaves exactly one 3
// in the sink; a replay of the first error would leave two.
TEST(ControlErrors, FrozenEventsAreNotFired) {
    ControlHost host;
    PointAt(host, ClosedPort());
    IOleControl* ole = host.Query<IOleControl>(IID_IOleControl);
    ole->FreezeEvents(TRUE);
    EXPECT_EQ(Result(host.Call("Connect")), 26710) << "the error still reaches the caller";
    EXPECT_TRUE(host.sink.events.empty());
    ole->FreezeEvents(FALSE);
    EXPECT_EQ(Result(host.Call("Connect")), 26710);
    EXPECT_EQ(host.sink.Ids(), std::vector<DISPID>{3});
    ole->Release();
}

// In blocking mode the return of Connect is itself the news that the login is done, so this path
// fires no event. State is 1 while the session is open and idle, and 0 after Disconnect.
// MessageCount is the 2 of "+OK 2 320".
TEST(ControlEvents, ABlockingConnectLogsInWithoutTheConnectEvent) {
    DialogServer server;
    ScriptLogin(server, "+OK 2 320\r\n");
    server.Reply("QUIT", "+OK bye\r\n");
    server.Start();
    ControlHost host;
    PointAt(host, server.Port());
    EXPECT_EQ(Result(host.Call("Connect")), 0);
    EXPECT_TRUE(host.GetBool("Connected"));
    EXPECT_EQ(host.GetNumber("State"), 1);
    EXPECT_NE(host.GetNumber("Handle"), -1);
    EXPECT_EQ(host.GetNumber("MessageCount"), 2);
    EXPECT_TRUE(host.sink.events.empty());
    EXPECT_EQ(Result(host.Call("Disconnect")), 0);
    EXPECT_TRUE(server.WaitDone()) << server.Transcript();
    EXPECT_EQ(host.GetNumber("State"), 0);
    EXPECT_EQ(Result(host.Call("Disconnect")), 0) << "without a session too";
}

// Connect returns 0 while the attempt is still under way, with State 2 and Connected false. The
// login goes on while the test pumps, and event 1 marks its end, when Connected is true and State
// is 1.
TEST(ControlEvents, ANonBlockingConnectCompletesWithTheConnectEvent) {
    DialogServer server;
    ScriptLogin(server);
    server.Reply("QUIT", "+OK\r\n");
    server.Start();
    ControlHost host;
    PointAt(host, server.Port());
    host.Put("Blocking", Bool(false));
    EXPECT_EQ(Result(host.Call("Connect")), 0);
    EXPECT_EQ(host.GetNumber("State"), 2);
    EXPECT_FALSE(host.GetBool("Connected"));
    auto others = [&] {
        std::vector<DISPID> ids;  // Read events for the replies may come as well
        for (DISPID id : host.sink.Ids())
            if (id != 4) ids.push_back(id);
        return ids;
    };
    ASSERT_TRUE(PumpUntil([&] { return !others().empty(); })) << server.Transcript();
    EXPECT_EQ(others(), std::vector<DISPID>{1});
    EXPECT_TRUE(host.GetBool("Connected"));
    EXPECT_EQ(host.GetNumber("State"), 1);
}

TEST(ControlEvents, FreezingHoldsTheLibrarysNotificationsUntilThawed) {
    DialogServer server;
    ScriptLogin(server);
    server.Reply("QUIT", "+OK\r\n");
    server.Start();
    ControlHost host;
    PointAt(host, server.Port());
    host.Put("Blocking", Bool(false));
    IOleControl* ole = host.Query<IOleControl>(IID_IOleControl);
    ASSERT_EQ(Result(host.Call("Connect")), 0);
    // Frozen after Connect has returned but before the test pumps anything, so the notification
    // that completes the connection is still to be handled and meets the freeze.
    ole->FreezeEvents(TRUE);
    // Running out of time is the wanted result: the pump goes on up to its limit of 300, and State
    // must not have left 2 by then.
    EXPECT_FALSE(PumpUntil([&] { return host.GetNumber("State") != 2; }, 300)) << "the connection waits";
    EXPECT_TRUE(host.sink.events.empty());
    ole->FreezeEvents(FALSE);
    ASSERT_TRUE(PumpUntil([&] { return host.GetBool("Connected"); })) << server.Transcript();
    std::vector<DISPID> ids;
    for (DISPID id : host.sink.Ids())
        if (id != 4) ids.push_back(id);
    EXPECT_EQ(ids, std::vector<DISPID>{1}) << "the held connect is replayed";
    ole->Release();
}

TEST(ControlEvents, DataArrivingAfterANonBlockingRetrieveFiresReadWithItsLength) {
    DialogServer server;
    ScriptLogin(server, "+OK 1 10\r\n");
    server.Reply("LIST 1", "+OK 1 10\r\n").Reply("UIDL 1", "+OK 1 u1\r\n").Reply("RETR 1", "+OK\r\n");
    // The pause keeps the body apart from the reply to RETR. Event 4 reports what waits on the
    // socket: 7 bytes of "hello" with its line end and 3 of the closing dot line make 10.
    server.Delay(std::chrono::milliseconds(50)).Send("hello\r\n.\r\n").Silence();
    server.Start();
    ControlHost host;
    PointAt(host, server.Port());
    host.Put("Blocking", Bool(false));
    ASSERT_EQ(Result(host.Call("Connect")), 0);
    ASSERT_TRUE(PumpUntil([&] {
        for (DISPID id : host.sink.Ids())
            if (id == 1) return true;
        return false;
    })) << server.Transcript();
    host.sink.events.clear();
    ASSERT_EQ(Result(host.Call("GetMessage", {Short(1)})), 0) << server.Transcript();
    // A readiness event left from the replies may come first, finding nothing.
    auto data = [&]() -> const Event* {
        // Skips event 4 with a length of 0 and returns the first event that differs, so an
        // unexpected LastError is caught too. The pointer leads into the sink's vector and can
        // dangle when another event is added, so the search is repeated at each use and its result
        // is not kept.
        for (const Event& e : host.sink.events)
            if (e.id != 4 || e.arguments != std::vector<std::string>{"0"}) return &e;
        return nullptr;
    };
    ASSERT_TRUE(PumpUntil([&] { return data() != nullptr; })) << server.Transcript();
    EXPECT_EQ(data()->id, 4);
    EXPECT_EQ(data()->arguments, std::vector<std::string>{"10"}) << "the bytes the socket holds";
}

TEST(ControlEvents, RefusedNonBlockingConnectsReportAndDoNotUseUpTheSessionTable) {
    ControlHost host;
    PointAt(host, ClosedPort());
    host.Put("Blocking", Bool(false));
    // One host makes 260 attempts in a row. An attempt that kept its session slot after the
    // refusal would eat into the table round by round until a Connect no longer returned 0.
    for (int attempt = 0; attempt < 260; ++attempt) {
        host.sink.events.clear();
        ASSERT_EQ(Result(host.Call("Connect")), 0) << "attempt " << attempt;
        ASSERT_TRUE(PumpUntil([&] { return !host.sink.events.empty(); })) << "attempt " << attempt;
        ASSERT_EQ(host.sink.Ids(), std::vector<DISPID>{3}) << "no Connect event";
        ASSERT_EQ(host.sink.events[0].arguments[0], "26710");
        ASSERT_FALSE(host.GetBool("Connected"));
        ASSERT_EQ(host.GetNumber("Handle"), -1);
    }
}

// Where a non-blocking connect is when the host cancels it.
struct CancelPoint {
    // Also becomes the suffix of the generated test's name, so it must be unique and made of
    // letters, digits or underscores.
    const char* name;
    bool greets;              // the server greets at once (else it stays silent)
    bool insideGreetingWait;  // cancelled from a task run while the greeting is awaited
};

void PrintTo(const CancelPoint& point, std::ostream* out) { *out << point.name; }

class ControlCancelWhileConnecting : public testing::TestWithParam<CancelPoint> {};

// A cancelled attempt is over: the session is gone, nothing of the login
// reaches the server, and no Connect (nor any later event) follows Cancel.
TEST_P(ControlCancelWhileConnecting, EndsTheAttemptAndNothingIsSent) {
    const CancelPoint& point = GetParam();
    DialogServer server;
    if (point.greets) server.Send("+OK ready\r\n");
    server.Silence();
    server.Start();
    ControlHost host;
    PointAt(host, server.Port());
    host.Put("Timeout", Short(2));  // bounds an attempt that goes on regardless
    host.Put("Blocking", Bool(false));
    ASSERT_EQ(Result(host.Call("Connect")), 0);
    ASSERT_EQ(host.GetNumber("State"), 2);
    // The first point cancels before the test pumps anything, with the connection's notification
    // still to be handled. The second has to cancel from inside the library's own wait, so it
    // needs a task that runs while that wait pumps.
    if (!point.insideGreetingWait) {
        EXPECT_EQ(Result(host.Call("Cancel")), 0);
    } else {
        bool cancelled = false;
        int looks = 0;
        // The lambda posts its own task, which does not exist yet when the lambda is written. The
        // pointer is set before the first Post, so it is not null when the task runs.
        HostTask* self = nullptr;
        HostTask task([&] {
            if (host.GetBool("IsBlocked")) {
                cancelled = true;
                EXPECT_EQ(Result(host.Call("Cancel")), 0);
            } else if (++looks < 1000000) {
                self->Post();  // the connect event has not been taken yet
            }
        });
        self = &task;
        task.Post();
        ASSERT_TRUE(PumpUntil([&] { return cancelled; })) << "the greeting was never awaited";
    }
    EXPECT_EQ(host.sink.Ids(), std::vector<DISPID>{5});
    EXPECT_EQ(host.GetNumber("State"), 0);
    EXPECT_EQ(host.GetNumber("Handle"), -1);
    EXPECT_FALSE(host.GetBool("Connected"));
    // The server sees the connection end with nothing sent.
    ASSERT_TRUE(PumpUntil([&] { return server.Completed() || !server.Received().empty(); }, 8000))
        << server.Transcript();
    // The pump above stops at the first byte received as well as at the end of the connection, so
    // a login that went on after the cancel would show up here as text.
    EXPECT_EQ(server.Received(), "") << server.Transcript();
    PumpUntil([] { return false; }, 200);  // whatever was still queued
    EXPECT_EQ(host.sink.Ids(), std::vector<DISPID>{5}) << "no Connect, Read or LastError after the cancel";
    EXPECT_EQ(host.GetNumber("State"), 0);
}

// The pairing matters. In the first case the greeting is sent at once, so only the cancel keeps
// the login from starting. In the second the server stays silent, so the wait for the greeting
// lasts until the task cancels it.
INSTANTIATE_TEST_SUITE_P(Points, ControlCancelWhileConnecting,
                         testing::Values(CancelPoint{"BeforeTheConnectEvent", true, false},
                                         CancelPoint{"WhileTheGreetingIsAwaited", false, true}),
                         [](const testing::TestParamInfo<CancelPoint>& info) { return std::string(info.param.name); });

// A message of 10000 bytes in blocks of 4096, each piece sent apart.
std::string Body() {
    std::string body;
    // 98 letters and a line end make 100 bytes, and 100 such lines make 10000. The letter changes
    // from line to line, so a misplaced block shows in a comparison. No line starts with a dot, so
    // dot-stuffing does not come into play.
    for (int line = 0; line < 100; ++line) body += std::string(98, static_cast<char>('a' + line % 26)) + "\r\n";
    return body;
}

void ScriptStore(DialogServer& server, int listed, const std::string& body) {
    ScriptNoCapabilities(server);
    server.Reply("LIST 1", "+OK 1 " + std::to_string(listed) + "\r\n").Reply("UIDL 1", "+OK 1 u1\r\n");
    server.Expect("RETR 1");
    server.Send("+OK\r\n").Delay(std::chrono::milliseconds(40));
    // With the closing dot line the text is 10003 bytes, so cuts at 4096 and 8192 give pieces of
    // 4096, 4096 and 1811. The pauses let the store read them as separate blocks, on which the
    // expected percentages rest.
    server.SendPieces(body + ".\r\n", {4096, 8192}, std::chrono::milliseconds(40));
}

TEST(ControlEvents, ProgressCountsTheStoredBytesAgainstTheListedSize) {
    std::string file = testing::TempDir() + "control-store-" + std::to_string(getpid()) + ".txt";
    DialogServer server;
    ScriptLogin(server, "+OK 1 10000\r\n");
    ScriptStore(server, 10000, Body());
    server.Reply("QUIT", "+OK\r\n");
    server.Start();
    ControlHost host;
    PointAt(host, server.Port());
    ASSERT_EQ(Result(host.Call("Connect")), 0) << server.Transcript();
    EXPECT_EQ(Result(host.Call("StoreMessage", {Short(1), Text(file)})), 0) << server.Transcript();
    // Blocks of 4096 (the first may be shorter by the reply line when the
    // pieces meet): 40 and 81 percent truncated, then the whole.
    std::vector<std::string> percents;
    std::vector<std::string> last;
    for (const Event& e : host.sink.events) {
        if (e.id != 6) continue;
        percents.push_back(e.arguments[2]);
        EXPECT_EQ(e.arguments[1], "10000");
        last = e.arguments;
    }
    EXPECT_EQ(percents, (std::vector<std::string>{"40", "81", "100"}));
    EXPECT_EQ(last, (std::vector<std::string>{"10000", "10000", "100"}));
    FILE* stored = std::fopen(file.c_str(), "rb");
    ASSERT_NE(stored, nullptr);
    // Twice the expected size, so that surplus bytes in the file would be read as well and fail
    // the comparison. The resize then cuts the string to what fread delivered.
    std::string content(20000, '\0');
    content.resize(std::fread(content.data(), 1, content.size(), stored));
    std::fclose(stored);
    EXPECT_EQ(content, Body());
    std::remove(file.c_str());
}

// A message listed past 4 GiB: the percentage comes from the whole sizes
// (not from 4096 wrapped out of 2^32 + 4096), and the 32-bit MessageSize
// argument is the largest it holds.
TEST(ControlEvents, ProgressOfAMessagePastFourGiB) {
    std::string file = testing::TempDir() + "control-large-" + std::to_string(getpid()) + ".txt";
    DialogServer large;
    ScriptLogin(large, "+OK 1 4294971392\r\n");
    ScriptNoCapabilities(large);
    large.Reply("LIST 1", "+OK 1 4294971392\r\n").Reply("UIDL 1", "+OK 1 u1\r\n");
    // The body is still 10000 bytes; only the announced size is huge. That is about 0.0002 percent
    // of the listed size, which is cut to 0.
    large.Reply("RETR 1", "+OK\r\n" + Body() + ".\r\n");
    large.Reply("QUIT", "+OK\r\n");
    large.Start();
    ControlHost host;
    PointAt(host, large.Port());
    ASSERT_EQ(Result(host.Call("Connect")), 0) << large.Transcript();
    EXPECT_EQ(Result(host.Call("StoreMessage", {Short(1), Text(file)})), 0) << large.Transcript();
    int progress = 0;
    for (const Event& e : host.sink.events) {
        if (e.id != 6) continue;
        ++progress;
        EXPECT_EQ(e.arguments[1], "2147483647") << "limited, not wrapped";
        EXPECT_EQ(e.arguments[2], "0") << "10000 of 4294971392 octets";
    }
    // Without this the checks inside the loop would pass unnoticed if no Progress event came.
    EXPECT_GE(progress, 1);
    EXPECT_EQ(Result(host.Call("Disconnect")), 0);
    EXPECT_TRUE(large.WaitDone()) << large.Transcript();
    std::remove(file.c_str());
}

// The server lists 5000 bytes but sends 10000. The first block gives 4096 of 5000, 81 percent; the
// second would give 8192 of 5000, 163 percent, and is held at 100.
TEST(ControlEvents, ProgressNeverPassesOneHundredAndACancelStopsTheStore) {
    std::string file = testing::TempDir() + "control-cancel-" + std::to_string(getpid()) + ".txt";
    DialogServer server;
    ScriptLogin(server, "+OK 1 5000\r\n");
    ScriptStore(server, 5000, Body());
    server.Silence();
    server.Start();
    ControlHost host;
    PointAt(host, server.Port());
    ASSERT_EQ(Result(host.Call("Connect")), 0) << server.Transcript();
    std::vector<std::string> percents;
    host.sink.onEvent = [&](const Event& e, DISPPARAMS*) {
        if (e.id != 6) return;
        percents.push_back(e.arguments[2]);
        // Cancel is called while StoreMessage is still on the stack. The store then ends with
        // 26719, and no third percentage is reported.
        if (percents.size() == 2) host.Call("Cancel");  // from inside the handler, as a host's button would
    };
    EXPECT_EQ(Result(host.Call("StoreMessage", {Short(1), Text(file)})), 26719);
    EXPECT_EQ(percents, (std::vector<std::string>{"81", "100"})) << "4096 and 8192 of a listed 5000";
    std::vector<DISPID> after;
    for (DISPID id : host.sink.Ids())
        if (id != 6) after.push_back(id);
    EXPECT_EQ(after, (std::vector<DISPID>{5, 3})) << "Cancel, then the store's error";
    std::remove(file.c_str());
}

// InitNew is the reset. The test never calls Disconnect, so the end of the session, with its
// scripted QUIT, has to come from InitNew. Username and Password are emptied, while the address
// and port keep the values set before.
TEST(ControlEvents, AResetDisconnectsAndForgetsTheLoginButKeepsTheSettings) {
    DialogServer server;
    ScriptLogin(server);
    server.Reply("QUIT", "+OK\r\n");
    server.Start();
    ControlHost host;
    PointAt(host, server.Port());
    ASSERT_EQ(Result(host.Call("Connect")), 0);
    IPersistPropertyBag* persist = host.Query<IPersistPropertyBag>(IID_IPersistPropertyBag);
    EXPECT_EQ(persist->InitNew(), S_OK);
    persist->Release();
    EXPECT_TRUE(server.WaitDone()) << server.Transcript();
    EXPECT_EQ(host.GetNumber("Handle"), -1);
    EXPECT_FALSE(host.GetBool("Connected"));
    EXPECT_EQ(host.GetText("Username"), "");
    EXPECT_EQ(host.GetText("Password"), "");
    EXPECT_EQ(host.GetText("HostAddress"), "127.0.0.1");
    // RemotePort is compared as a signed 16-bit number, in which a port above 32767 is negative:
    // 50000 becomes -15536. The cast brings the server's port into the same form.
    EXPECT_EQ(host.GetNumber("RemotePort"), static_cast<short>(server.Port()));
}

}  // namespace
