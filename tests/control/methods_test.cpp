// The control's methods and Action codes against the scripted server: each
// operation's commands on the wire, the selected message and its caches,
// the raw command with its result, the saved result of a failed login, and
// submission and password change from the control's settings.
#include "tests/control/control_session.h"

#include "tests/fixtures/test_files.h"
#include "tests/fixtures/password_service.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

// Everything Read delivers until it returns 0 (or fails).
std::string ReadAll(ControlHost& host, short* last = nullptr) {
    std::string text;
    // The guard ends the loop even if Read never returns 0. At 512 bytes a call it allows for
    // 5,120,000 bytes, far more than the scripted messages hold.
    for (int guard = 0; guard < 10000; ++guard) {
        TextReference buffer;
        ControlHost::Outcome read = host.Call("Read", {buffer.Argument(), Short(512)});
        short n = Result(read);
        // Stored before the loop is left, so the caller also gets the final value and can tell an
        // end (0) from a failure (negative).
        if (last != nullptr) *last = n;
        if (n <= 0) break;
        text += buffer.Narrow();
    }
    return text;
}

// The tag keeps the files of one run apart, and the process id keeps apart runs that share the
// temporary directory.
std::string TempFile(const std::string& tag) {
    return testing::TempDir() + "control-" + tag + "-" + std::to_string(getpid()) + ".txt";
}

// Writing Action runs an operation at once: 1 connects, 2 disconnects, 3 fetches the header, 4 the
// whole message, 5 deletes, 6 resets, 7 cancels, 8 stores into FileName, 9 submits FileName and 10
// changes the password. Codes 3, 4, 5 and 8 act on the number held in Message. The replies are
// scripted in the order in which the codes are run.
TEST(ControlAction, EveryCodeRunsItsOperationOnTheSelectedMessage) {
    std::string stored = TempFile("action-store");
    std::string submitted = TempFile("action-submit");
    // The stream is a temporary, so the file is written and closed at the end of this statement,
    // well before it is submitted. Its line ".hi" begins with a dot on purpose: on the wire it
    // must be doubled to "..hi", or it could be taken for the end of the message.
    std::ofstream(submitted, std::ios::binary) << "Subject: new\r\n\r\n.hi\r\n";
    DialogServer server;
    ScriptLogin(server, "+OK 3 600\r\n");
    ScriptNoCapabilities(server);
    server.Reply("LIST 2", "+OK 2 12\r\n").Reply("UIDL 2", "+OK 2 u2\r\n");
    server.Reply("TOP 2 0", "+OK\r\nSubject: two\r\n\r\n.\r\n");
    server.Reply("LIST 3", "+OK 3 13\r\n").Reply("UIDL 3", "+OK 3 u3\r\n");
    // The opposite direction of the doubling: "..dot" on the wire has to be read back as ".dot".
    server.Reply("RETR 3", "+OK\r\n..dot\r\nthree\r\n.\r\n");
    server.Reply("LIST 1", "+OK 1 100\r\n").Reply("DELE 1", "+OK\r\n");
    server.Reply("RSET", "+OK\r\n").Reply("STAT", "+OK 3 600\r\n");
    // Message 2's size and id are known from its "TOP": even after "RSET"
    // the store sends its "RETR" alone.
    server.Reply("RETR 2", "+OK\r\nstored two\r\n.\r\n");
    server.Reply("XTND XMIT", "+OK send it\r\n").ExpectBytes("Subject: new\r\n\r\n..hi\r\n.\r\n").Send("+OK\r\n");
    // The refusal comes at the size question, so no RETR 9 is scripted. The -ERR becomes code
    // 26722.
    server.Reply("LIST 9", "-ERR no such message\r\n");
    server.Reply("QUIT", "+OK\r\n");
    server.Start();
    ControlHost host;
    PointAt(host, server.Port());

    EXPECT_EQ(host.Put("Action", Short(0)).status, S_OK) << "0 does nothing";
    EXPECT_EQ(host.GetNumber("State"), 0);
    // An unknown code raises 380 on top of kControlError instead of a library code in the 26700s.
    // The value is stored before it is refused, as the next check shows.
    ControlHost::Outcome unknown = host.Put("Action", Short(11));
    EXPECT_EQ(Raised(unknown), static_cast<uint32_t>(kControlError + 380));
    EXPECT_EQ(host.GetNumber("Action"), 11) << "the value stays stored";

    ASSERT_EQ(host.Put("Action", Short(1)).status, S_OK) << server.Transcript();
    EXPECT_TRUE(host.GetBool("Connected"));
    EXPECT_EQ(host.GetNumber("Message"), 1) << "the mailbox holds messages";

    host.Put("Message", Short(2));
    ASSERT_EQ(host.Put("Action", Short(3)).status, S_OK) << server.Transcript();
    EXPECT_EQ(ReadAll(host), "Subject: two\r\n\r\n");
    EXPECT_EQ(host.GetNumber("MessageSize"), 12) << "the retrieval's size, not asked again";

    host.Put("Message", Short(3));
    ASSERT_EQ(host.Put("Action", Short(4)).status, S_OK) << server.Transcript();
    EXPECT_EQ(ReadAll(host), ".dot\r\nthree\r\n");

    host.Put("Message", Short(1));
    EXPECT_EQ(host.Put("Action", Short(5)).status, S_OK) << server.Transcript();
    // The count follows the deletion, 3 less 1, without a new STAT in the script. The reset that
    // comes next does send STAT, and its answer brings the 3 back.
    EXPECT_EQ(host.GetNumber("MessageCount"), 2);

    EXPECT_EQ(host.Put("Action", Short(6)).status, S_OK) << server.Transcript();
    EXPECT_EQ(host.GetNumber("Message"), 0) << "a reset selects no message";
    EXPECT_EQ(host.GetNumber("MessageCount"), 3);

    host.Put("Message", Short(2));
    host.Put("FileName", Text(stored));
    EXPECT_EQ(host.Put("Action", Short(8)).status, S_OK) << server.Transcript();
    EXPECT_EQ(ReadFile(stored), "stored two\r\n");
    ASSERT_FALSE(host.sink.events.empty());
    EXPECT_EQ(host.sink.events.back().id, 6) << "the store's Progress";
    // "stored two" and its line end are 12 bytes, the size listed for message 2, so this Progress
    // event reports 12 of 12 and 100 percent.
    EXPECT_EQ(host.sink.events.back().arguments, (std::vector<std::string>{"12", "12", "100"}));

    host.Put("FileName", Text(submitted));
    EXPECT_EQ(host.Put("Action", Short(9)).status, S_OK) << server.Transcript();

    host.Put("Message", Short(9));
    ControlHost::Outcome refused = host.Put("Action", Short(4));
    EXPECT_EQ(Raised(refused), static_cast<uint32_t>(kControlError + 26722));
    EXPECT_EQ(refused.description, "Invalid message identifier specified");
    EXPECT_EQ(refused.helpContext, 26722u);
    EXPECT_EQ(host.sink.events.back().id, 3) << "reported through LastError first";

    EXPECT_EQ(host.Put("Action", Short(2)).status, S_OK);
    EXPECT_EQ(host.GetNumber("State"), 0);
    EXPECT_EQ(host.GetNumber("Action"), 2);
    EXPECT_TRUE(server.WaitDone()) << server.Transcript();

    // Without a session: cancel, reset and disconnect succeed; the rest are
    // passed on and refused by the library.
    for (short code : {2, 6, 7}) EXPECT_EQ(host.Put("Action", Short(code)).status, S_OK) << code;
    for (short code : {3, 4, 5, 8, 9, 10})
        EXPECT_EQ(Raised(host.Put("Action", Short(code))), static_cast<uint32_t>(kControlError + 26705)) << code;
    std::remove(stored.c_str());
    std::remove(submitted.c_str());
}

// Cancel fires event 5 from within the cancelling call in both modes. What differs is how the
// attempt ends: the non-blocking Connect has already returned 0 when the task runs, while the
// blocking one is still waiting and returns an error, which adds event 3.
TEST(ControlAction, CancelWhileConnectingFiresCancelInEitherMode) {
    for (bool blocking : {false, true}) {
        DialogServer server;
        server.Silence();  // accepts and never greets
        server.Start();
        ControlHost host;
        PointAt(host, server.Port());
        // Non-blocking, the silent server ends the attempt after the time-out.
        host.Put("Timeout", Short(blocking ? 60 : 1));
        host.Put("Blocking", Bool(blocking));
        std::vector<short> states;
        // The task notes the State it finds before it cancels. In blocking mode it runs inside
        // Connect; in the other mode it waits for the PumpUntil below.
        HostTask cancel([&] {
            states.push_back(static_cast<short>(host.GetNumber("State")));
            EXPECT_EQ(host.Put("Action", Short(7)).status, S_OK);
        });
        cancel.Post();  // runs inside a blocking connect's wait
        short result = Result(host.Call("Connect"));
        if (!blocking) {
            EXPECT_EQ(result, 0);
            ASSERT_TRUE(PumpUntil([&] { return !states.empty(); }));
            EXPECT_EQ(host.sink.Ids().front(), 5) << "fired at once";
        } else {
            EXPECT_NE(result, 0) << "the connect was cancelled";
            EXPECT_EQ(host.sink.Ids(), (std::vector<DISPID>{5, 3})) << "Cancel at once, then the connect's error";
            EXPECT_FALSE(host.GetBool("Connected"));
            EXPECT_EQ(host.GetNumber("Handle"), -1);
        }
        // Exactly one entry of 2 shows that the task ran once, and ran while the connection was
        // being made.
        EXPECT_EQ(states, std::vector<short>{2}) << "blocking " << blocking;
    }
}

// The methods do the work of the Action codes but take the message number or file name as
// arguments and return the library's code instead of raising it. GetHeader, GetMessage and
// DeleteMessage also set Message, whereas StoreMessage leaves it as it was.
TEST(ControlMethods, MethodsSelectTheMessageAndReturnTheCode) {
    std::string stored = TempFile("method-store");
    std::string submitted = TempFile("method-submit");
    std::ofstream(submitted, std::ios::binary) << "hello\n";
    DialogServer server;
    ScriptLogin(server, "+OK 0 0\r\n");
    ScriptNoCapabilities(server);
    server.Reply("LIST 2", "+OK 2 50\r\n").Reply("UIDL 2", "+OK 2 u2\r\n").Reply("TOP 2 0", "+OK\r\nA: b\r\n.\r\n");
    server.Reply("LIST 3", "+OK 3 77\r\n").Reply("UIDL 3", "+OK 3 u3\r\n").Reply("RETR 3", "+OK\r\nbody\r\n.\r\n");
    // DeleteMessage asks for the size first, and this refusal ends it with 26722; no DELE 4 is
    // scripted. Message is 4 all the same, so the selection is made even when the operation fails.
    server.Reply("LIST 4", "-ERR no such message\r\n");
    server.Reply("LIST 5", "+OK 5 6\r\n").Reply("UIDL 5", "+OK 5 u5\r\n").Reply("RETR 5", "+OK\r\nfive\r\n.\r\n");
    // The file holds "hello" with a bare line feed. The submission must send it with a full CRLF
    // and then add the closing dot line.
    server.Reply("XTND XMIT", "+OK\r\n").ExpectBytes("hello\r\n.\r\n").Send("+OK\r\n");
    server.Reply("RSET", "+OK\r\n").Reply("STAT", "+OK 0 0\r\n");
    server.Reply("QUIT", "+OK\r\n");
    server.Start();
    ControlHost host;
    PointAt(host, server.Port());
    ASSERT_EQ(Result(host.Call("Connect")), 0) << server.Transcript();
    EXPECT_EQ(host.GetNumber("Message"), 0) << "an empty mailbox selects nothing";
    host.Save();  // clears the modified flag
    EXPECT_FALSE(host.IsDirty());

    EXPECT_EQ(Result(host.Call("GetHeader", {Short(2)})), 0);
    EXPECT_EQ(host.GetNumber("Message"), 2);
    EXPECT_EQ(ReadAll(host), "A: b\r\n");
    EXPECT_EQ(Result(host.Call("GetMessage", {Short(3)})), 0);
    EXPECT_EQ(host.GetNumber("Message"), 3);
    // The size is the 77 from the answer to LIST 3, not a count of the data, which is only 6 bytes
    // long.
    EXPECT_EQ(host.GetNumber("MessageSize"), 77) << "from the retrieval, nothing sent";
    EXPECT_EQ(ReadAll(host), "body\r\n");
    EXPECT_FALSE(host.IsDirty()) << "a method selects without marking the control modified";

    EXPECT_EQ(Result(host.Call("DeleteMessage", {Short(4)})), 26722);
    EXPECT_EQ(host.GetNumber("Message"), 4);
    EXPECT_EQ(Result(host.Call("StoreMessage", {Short(5), Text(stored)})), 0);
    EXPECT_EQ(host.GetNumber("Message"), 4) << "a store leaves the selection alone";
    EXPECT_EQ(ReadFile(stored), "five\r\n");
    EXPECT_EQ(Result(host.Call("SendMessage", {Text(submitted)})), 0) << server.Transcript();
    EXPECT_EQ(Result(host.Call("Reset")), 0);
    EXPECT_EQ(host.GetNumber("Message"), 0);
    EXPECT_EQ(Result(host.Call("Disconnect")), 0);
    EXPECT_TRUE(server.WaitDone()) << server.Transcript();

    EXPECT_EQ(Result(host.Call("Reset")), 0) << "also without a session";
    EXPECT_EQ(Result(host.Call("GetMessage", {Short(1)})), 26705);
    // Wrong argument counts are the dispatcher's.
    EXPECT_EQ(host.Call("GetMessage").status, DISP_E_BADPARAMCOUNT);
    EXPECT_EQ(host.Call("StoreMessage", {Short(1)}).status, DISP_E_BADPARAMCOUNT);
    std::remove(stored.c_str());
    std::remove(submitted.c_str());
}

// Size, id and sender of the selected message are each asked for once and then remembered. Writing
// Message drops what was remembered, even when the number stays the same. HeaderValue is the
// exception and asks the server at each read.
TEST(ControlQueries, CachedQueriesAskTheServerOncePerSelection) {
    DialogServer server;
    ScriptLogin(server, "+OK 3 900\r\n");
    server.Reply("LIST 2", "+OK 2 321\r\n");
    server.Reply("UIDL 2", "+OK 2 uid-two\r\n");
    server.Reply("XSENDER 2", "+OK ann@example.test\r\n");
    server.Reply("XTND XLST Subject 2", "+OK\r\n2 Subject: hello\r\n.\r\n");
    // The same question is answered differently the second time, so a remembered HeaderValue would
    // give itself away. The two answers to LIST 2, 321 and 322, do the same for the size.
    server.Reply("XTND XLST Subject 2", "+OK\r\n2 Subject: hello again\r\n.\r\n");
    server.Reply("LIST 2", "+OK 2 322\r\n");
    server.Reply("UIDL 3", "-ERR no such message\r\n");
    server.Reply("QUIT", "+OK\r\n");
    server.Start();
    ControlHost host;
    PointAt(host, server.Port());
    EXPECT_EQ(host.GetNumber("LastMessage"), 0) << "0 with no session";
    EXPECT_EQ(host.GetText("HeaderValue"), "");
    ASSERT_EQ(Result(host.Call("Connect")), 0) << server.Transcript();
    EXPECT_EQ(host.GetNumber("MessageCount"), 3) << "the login's STAT";
    EXPECT_EQ(host.GetNumber("LastMessage"), 3);
    EXPECT_EQ(host.GetNumber("MailboxSize"), 900);

    host.Put("Message", Short(2));
    EXPECT_TRUE(host.IsDirty()) << "writing Message marks the control modified";
    // The script has one answer for each of these questions at this point, so the second round can
    // succeed only from the cache.
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(host.GetNumber("MessageSize"), 321) << round;
        EXPECT_EQ(host.GetText("MessageID"), "uid-two") << round;
        EXPECT_EQ(host.GetText("MessageFrom"), "ann@example.test") << round;
    }
    host.Put("HeaderField", Text("Subject"));
    EXPECT_EQ(host.GetText("HeaderValue"), "hello");
    EXPECT_EQ(host.GetText("HeaderValue"), "hello again") << "not cached";

    host.Put("Message", Short(2));  // selecting again forgets the caches
    EXPECT_EQ(host.GetNumber("MessageSize"), 322);

    host.Put("Message", Short(3));
    ControlHost::Outcome missing = host.Get("MessageID");
    EXPECT_EQ(Raised(missing), static_cast<uint32_t>(kControlError + 26722));
    EXPECT_EQ(missing.description, "Invalid message identifier specified");
    EXPECT_EQ(Result(host.Call("Disconnect")), 0);
    EXPECT_TRUE(server.WaitDone()) << server.Transcript();
}

}  // namespace

namespace {

TEST(ControlQueries, CountsBeyondSixteenBitsReadAsTheLargestTheyHold) {
    DialogServer server;
    ScriptLogin(server, "+OK 70000 9000000\r\n");
    server.Reply("QUIT", "+OK\r\n");
    server.Start();
    ControlHost host;
    PointAt(host, server.Port());
    ASSERT_EQ(Result(host.Call("Connect")), 0) << server.Transcript();
    EXPECT_EQ(host.GetNumber("MessageCount"), 32767) << "not 70,000 wrapped to 4,464";
    EXPECT_EQ(host.GetNumber("LastMessage"), 32767);
    EXPECT_EQ(host.GetNumber("MailboxSize"), 9000000);
}

// A double property's value; the 64-bit figures come as VT_R8.
double GetDouble(ControlHost& host, const std::string& name) {
    // The type is checked before dblVal is read, because the result is a tagged union and another
    // type would leave other data in that member.
    ControlHost::Outcome o = host.Get(name);
    EXPECT_EQ(o.status, S_OK) << name << ": " << o.description;
    EXPECT_EQ(o.result.vt, VT_R8) << name;
    return o.result.dblVal;
}

// The 32-bit properties stop at the largest value they hold, never a
// wrapped or negative one; the 64-bit ones give the server's numbers.
TEST(ControlQueries, SizesPastThirtyTwoBitsAreLimitedAndWholeInTheirOwnProperties) {
    DialogServer server;
    // The figures lie just past the limits. 4294967800 is 2^32 + 504, so 32 bits would keep only
    // 504. The 2147483648 listed for message 2 is one more than INT32_MAX, and the 4294967296
    // listed for message 3 would wrap to 0.
    ScriptLogin(server, "+OK 70000 4294967800\r\n");
    server.Reply("LIST 2", "+OK 2 2147483648\r\n");
    // Placed between the two LIST answers because the size of message 2 is a plain query, while
    // the capabilities are asked for before the first retrieval, that of message 3.
    ScriptNoCapabilities(server);
    server.Reply("LIST 3", "+OK 3 4294967296\r\n");
    server.Reply("UIDL 3", "+OK 3 big\r\n");
    server.Reply("RETR 3", "+OK\r\nSubject: big\r\n\r\nx\r\n.\r\n");
    server.Start();
    ControlHost host;
    PointAt(host, server.Port());
    ASSERT_EQ(Result(host.Call("Connect")), 0) << server.Transcript();
    EXPECT_EQ(host.GetNumber("MailboxSize"), INT32_MAX) << "not 504";
    // Exact comparison is sound here: a double holds whole numbers up to 2^53 without rounding.
    EXPECT_EQ(GetDouble(host, "MailboxSize64"), 4294967800.0);
    EXPECT_EQ(GetDouble(host, "MessageCount64"), 70000.0);
    EXPECT_EQ(GetDouble(host, "LastMessage64"), 70000.0);
    host.Put("Message", Short(2));
    EXPECT_EQ(host.GetNumber("MessageSize"), INT32_MAX) << "not -2147483648";
    EXPECT_EQ(Result(host.Call("GetMessage", {Short(3)})), 0) << server.Transcript();
    EXPECT_EQ(host.GetNumber("MessageSize"), INT32_MAX) << "the retrieval's size, limited";
    EXPECT_EQ(GetDouble(host, "MessageSize64"), 4294967296.0) << "the current message's, nothing sent";
    EXPECT_TRUE(server.WaitDone()) << server.Transcript();
}

// A STAT that gave no figures: the 16- and 32-bit counts read 0 as before, the
// 64-bit ones raise the code the login left.
TEST(ControlQueries, AFailedStatRaisesFromTheWholeFigures) {
    DialogServer server;
    // Only STAT is refused. The login itself has succeeded by then, so Connect still returns 0 and
    // the session stays usable. The missing figures show later, as a 0 from MessageCount and as
    // error 26727 from the 64-bit properties.
    ScriptLogin(server, "-ERR maildrop busy\r\n");
    server.Reply("QUIT", "+OK\r\n");
    server.Start();
    ControlHost host;
    PointAt(host, server.Port());
    ASSERT_EQ(Result(host.Call("Connect")), 0) << server.Transcript();
    EXPECT_EQ(host.GetNumber("MessageCount"), 0);
    for (const char* name : {"MessageCount64", "LastMessage64", "MailboxSize64"}) {
        ControlHost::Outcome read = host.Get(name);
        EXPECT_EQ(Raised(read), static_cast<uint32_t>(kControlError + 26727)) << name;
    }
    EXPECT_EQ(Result(host.Call("Disconnect")), 0);
    EXPECT_TRUE(server.WaitDone()) << server.Transcript();
}

// Writing Command sends the line and waits for the reply. A refusal by the server counts as a
// result, not an error: it is left in ResultCode and ResultString, and neither an exception nor an
// event comes of it.
TEST(ControlQueries, CommandSendsOneLineAndLeavesTheReplyToResultCodeAndString) {
    DialogServer server;
    ScriptLogin(server);
    server.Reply("NOOP", "+OK still here\r\n");
    server.Reply("XYZZY", "-ERR unknown command\r\n");
    server.Reply("LIST", "+OK 2 messages\r\n1 10\r\n2 20\r\n.\r\n");
    server.Reply("QUIT", "+OK\r\n");
    server.Start();
    ControlHost host;
    PointAt(host, server.Port());
    EXPECT_EQ(Raised(host.Put("Command", Text("NOOP"))), static_cast<uint32_t>(kControlError + 26705))
        << "without a session the library refuses the handle";
    // Clears what the refused command may have left, so that the later check for no events covers
    // the XYZZY reply alone.
    host.sink.events.clear();
    ASSERT_EQ(Result(host.Call("Connect")), 0) << server.Transcript();

    EXPECT_EQ(host.Put("Command", Text("NOOP")).status, S_OK);
    EXPECT_EQ(host.GetText("Command"), "NOOP");
    EXPECT_EQ(host.GetNumber("ResultCode"), 1);
    // ResultString is the reply without its "+OK " or "-ERR " but with the line end kept;
    // ResultCode holds the outcome, 1 for the first and 0 for the second.
    EXPECT_EQ(host.GetText("ResultString"), "still here\r\n");

    EXPECT_EQ(host.Put("Command", Text("XYZZY")).status, S_OK) << "a negative reply raises nothing";
    EXPECT_TRUE(host.sink.events.empty()) << "and fires nothing";
    EXPECT_EQ(host.GetNumber("ResultCode"), 0);
    EXPECT_EQ(host.GetText("ResultString"), "unknown command\r\n");

    // A line that would carry a second command is refused whole.
    ControlHost::Outcome two = host.Put("Command", Text("NOOP\r\nDELE 1"));
    // The error comes from the control's side of the connection: neither half of the text is
    // scripted, so a NOOP or DELE 1 that got through would not match the dialogue.
    EXPECT_EQ(Raised(two), static_cast<uint32_t>(kControlError + 26707));

    // A command with multi-line data: the host sets MultiLine and reads.
    EXPECT_EQ(host.Put("Command", Text("LIST")).status, S_OK);
    EXPECT_FALSE(host.GetBool("MultiLine"));
    // A raw command does not tell whether data follows its reply, so the host has to say so before
    // it reads. ReadAll then gets the two lines without the closing dot, and MultiLine falls back
    // to false.
    host.Put("MultiLine", Bool(true));
    EXPECT_TRUE(host.GetBool("MultiLine"));
    EXPECT_EQ(ReadAll(host), "1 10\r\n2 20\r\n");
    EXPECT_FALSE(host.GetBool("MultiLine")) << "left at the terminating line";
    EXPECT_EQ(Result(host.Call("Disconnect")), 0);
    EXPECT_TRUE(server.WaitDone()) << server.Transcript();
}

// The session is closed when the login fails, yet the server's answer has to outlive it.
// ResultCode and ResultString must therefore be readable with Handle at -1, whether or not the
// handler suppresses the error.
TEST(ControlQueries, AFailedLoginKeepsTheServersRefusalAfterTheSessionIsGone) {
    for (bool suppress : {false, true}) {
        DialogServer server;
        server.Send("+OK ready\r\n").Reply("USER ann", "+OK\r\n").Reply("PASS pw", "-ERR [AUTH] wrong password\r\n");
        // The test never calls Disconnect, so this QUIT belongs to the failed Connect, which ends
        // the dialogue on its own. It must not replace the PASS refusal in ResultString.
        server.Reply("QUIT", "+OK\r\n");
        server.Start();
        ControlHost host;
        PointAt(host, server.Port());
        if (suppress) {
            host.sink.onEvent = [](const Event& e, DISPPARAMS* params) {
                if (e.id == 3) *params->rgvarg[0].piVal = 0;
            };
        }
        EXPECT_EQ(Result(host.Call("Connect")), suppress ? 0 : 26720);
        ASSERT_EQ(host.sink.Ids(), std::vector<DISPID>{3});
        EXPECT_EQ(host.sink.events[0].arguments[0], "26720");
        EXPECT_FALSE(host.GetBool("Connected"));
        EXPECT_EQ(host.GetNumber("Handle"), -1);
        EXPECT_EQ(host.GetNumber("State"), 1) << "the report ends idle";
        EXPECT_EQ(host.GetNumber("ResultCode"), 0);
        EXPECT_EQ(host.GetText("ResultString"), "[AUTH] wrong password\r\n");
        EXPECT_TRUE(server.WaitDone()) << server.Transcript();
    }
}

// A blocking session asks "CAPA" once, before its first retrieval; with
// PIPELINING every retrieval's questions go out with its "RETR" in one
// write, and what the session already read is not asked again. A new
// session (the same handle, maybe) asks again.
TEST(ControlMethods, RetrievalsLearnPipeliningOncePerSession) {
    std::string stored = TempFile("method-pipelined");
    const std::string capabilities = "+OK\r\nUIDL\r\nPIPELINING\r\n.\r\n";
    DialogServer first;
    ScriptLogin(first, "+OK 2 100\r\n");
    first.Reply("NOOP", "+OK\r\n");
    first.Reply("CAPA", capabilities);
    // The three commands are expected as one run of bytes, and the answers come back in the same
    // order: size, id, then the message. Nothing is answered in between, so a control that waited
    // after LIST 1 would get no further.
    first.ExpectBytes("LIST 1\r\nUIDL 1\r\nRETR 1\r\n").Send("+OK 1 6\r\n+OK 1 u1\r\n+OK\r\none\r\n.\r\n");
    first.ExpectBytes("LIST 2\r\nUIDL 2\r\nRETR 2\r\n").Send("+OK 2 6\r\n+OK 2 u2\r\n+OK\r\ntwo\r\n.\r\n");
    // The second retrieval of message 1 sends RETR alone, since its size and id were learned the
    // first time. Selecting message 1 again does not lose them, and MessageSize still gives the
    // listed 6.
    first.ExpectBytes("RETR 1\r\n").Send("+OK\r\none\r\n.\r\n");
    first.Reply("QUIT", "+OK\r\n");
    first.Start();
    DialogServer second;
    ScriptLogin(second, "+OK 1 50\r\n");
    second.Reply("CAPA", capabilities);
    // The new session has a message 1 of its own, so LIST and UIDL are sent again along with TOP.
    // Figures kept from the first server would shorten this request and break the match.
    second.ExpectBytes("LIST 1\r\nUIDL 1\r\nTOP 1 0\r\n").Send("+OK 1 50\r\n+OK 1 v1\r\n+OK\r\nA: b\r\n.\r\n");
    second.Reply("QUIT", "+OK\r\n");
    second.Start();

    ControlHost host;
    PointAt(host, first.Port());
    ASSERT_EQ(Result(host.Call("Connect")), 0) << first.Transcript();
    host.Put("Command", Text("NOOP"));  // no retrieval: nothing asked before it
    EXPECT_EQ(Result(host.Call("GetMessage", {Short(1)})), 0) << first.Transcript();
    EXPECT_EQ(ReadAll(host), "one\r\n");
    EXPECT_EQ(host.GetText("MessageID"), "u1") << "read along, nothing sent";
    EXPECT_EQ(Result(host.Call("StoreMessage", {Short(2), Text(stored)})), 0) << first.Transcript();
    EXPECT_EQ(ReadFile(stored), "two\r\n");
    EXPECT_EQ(Result(host.Call("GetMessage", {Short(1)})), 0) << first.Transcript();
    EXPECT_EQ(host.GetNumber("MessageSize"), 6);
    EXPECT_EQ(ReadAll(host), "one\r\n");
    EXPECT_EQ(Result(host.Call("Disconnect")), 0);
    EXPECT_TRUE(first.WaitDone()) << first.Transcript();

    PointAt(host, second.Port());
    ASSERT_EQ(Result(host.Call("Connect")), 0) << second.Transcript();
    EXPECT_EQ(Result(host.Call("GetHeader", {Short(1)})), 0) << second.Transcript();
    EXPECT_EQ(ReadAll(host), "A: b\r\n");
    EXPECT_EQ(Result(host.Call("Disconnect")), 0);
    EXPECT_TRUE(second.WaitDone()) << second.Transcript();
    std::remove(stored.c_str());
}

// The change runs over a second connection, to the password service on the same address as the
// mailbox, while the POP3 session stays open and is ended normally afterwards. The two servers
// stand for these two dialogues.
TEST(ControlMethods, PasswordChangeTakesTheOldAndNewPasswordsAndKeepsTheNewOne) {
    // The service's port is fixed, so this test has a loopback address of
    // its own.
    const std::string address = "127.41.14.7";
    // Where the process may not listen on the service's port the test is skipped, so that missing
    // rights do not count as a failure.
    if (!CanListen(address, PasswordServicePort()))
        GTEST_SKIP() << "cannot listen on " << address << ":" << PasswordServicePort() << " (needs root)";
    DialogServer pop3(address.c_str(), 0);
    ScriptLogin(pop3);
    pop3.Reply("QUIT", "+OK\r\n");
    pop3.Start();
    DialogServer service(address.c_str(), PasswordServicePort());
    service.Send("200 ready\r\n")
        .Reply("USER ann", "300 password please\r\n")
        .Reply("PASS pw", "200 correct\r\n")
        .Reply("NEWPASS pw-2", "200 changed\r\n")
        .Close();
    service.Start();
    ControlHost host;
    PointAt(host, pop3.Port());
    // Has to follow PointAt, which fills in the usual test address. The password service is looked
    // for at HostAddress too, so both servers must share it.
    host.Put("HostAddress", Text(address));
    ASSERT_EQ(Result(host.Call("Connect")), 0) << pop3.Transcript();
    // Action 10 takes the old password from Password and the new one from NewPassword. After
    // success the new one moves into Password, ready for the next login, and NewPassword is
    // emptied.
    host.Put("NewPassword", Text("pw-2"));
    EXPECT_EQ(host.Put("Action", Short(10)).status, S_OK) << service.Transcript();
    EXPECT_EQ(host.GetText("Password"), "pw-2");
    EXPECT_EQ(host.GetText("NewPassword"), "");
    EXPECT_TRUE(service.WaitDone()) << service.Transcript();

    // The method takes its own arguments; the library refuses an unchanged
    // password before it connects anywhere.
    EXPECT_EQ(Result(host.Call("ChangePassword", {Text("pw-2"), Text("pw-2")})), 26707);
    // The refused change leaves the stored password as it was.
    EXPECT_EQ(host.GetText("Password"), "pw-2");
    EXPECT_EQ(Result(host.Call("Disconnect")), 0);
    EXPECT_TRUE(pop3.WaitDone()) << pop3.Transcript();
}

}  // namespace
