// The control's pipeline members against the scripted server: commands on
// the wire before any reply is read, each reply in turn with its sign in
// ResultCode and its data through Read, a server that closes mid-window,
// the refusals (no session, non-blocking mode, bad window, busy session)
// and a host task that runs inside a pipelined wait.
#include "tests/control/control_session.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Everything Read delivers until it returns 0 or fails; last is that result.
std::string ReadAll(ControlHost& host, short* last = nullptr) {
    std::string text;
    // The bound ends the loop after 10000 calls even if Read keeps returning data, so a stuck
    // stream fails a check instead of hanging the test.
    for (int guard = 0; guard < 10000; ++guard) {
        TextReference buffer;
        short n = Result(host.Call("Read", {buffer.Argument(), Short(512)}));
        // Stored before the break, so the caller sees the result that ended the loop: 0 for the
        // end of the data, negative for a failure.
        if (last != nullptr) *last = n;
        if (n <= 0) break;
        text += buffer.Narrow();
    }
    return text;
}

short Queue(ControlHost& host, const std::string& command, const std::string& argument, bool multiLine) {
    return Result(host.Call("PipelineQueue", {Text(command), Text(argument), Bool(multiLine)}));
}

// Keeps just the events with id 3, the ones the tests pair with LastError. The sink collects until
// it is cleared, so a count is only meaningful since the last events.clear().
std::vector<DISPID> ErrorEvents(const ControlHost& host) {
    std::vector<DISPID> ids;
    for (DISPID id : host.sink.Ids())
        if (id == 3) ids.push_back(id);
    return ids;
}

TEST(ControlPipeline, CommandsGoOutTogetherAndEachReplyIsReadInTurn) {
    DialogServer server;
    ScriptLogin(server, "+OK 3 300\r\n");
    // No reply before the fourth command: a host waiting on each reply in
    // turn would never get here.
    server.Expect("RETR 1").Expect("RETR 7").Expect("RETR 2").Expect("NOOP");
    // The second dot of "..dot" is the stuffing and the lone dot ends the data, so Read must
    // deliver ".dot\r\none\r\n". The rest of the status line goes to ResultString instead.
    server.Send("+OK 12 octets\r\n..dot\r\none\r\n.\r\n");
    // This answers a command queued as multi-line, yet no data follows it. Waiting for a closing
    // dot here would swallow the reply to "RETR 2".
    server.Send("-ERR no such message\r\n");
    server.Send("+OK\r\nleft unread\r\n.\r\n");
    server.Send("+OK fine\r\n");
    server.Reply("NOOP", "+OK after\r\n");
    server.Reply("QUIT", "+OK\r\n");
    server.Start();
    ControlHost host;
    PointAt(host, server.Port());
    ASSERT_EQ(Result(host.Call("Connect")), 0) << server.Transcript();
    host.sink.events.clear();

    ASSERT_EQ(Result(host.Call("PipelineOpen", {Short(8)})), 0);
    EXPECT_EQ(Queue(host, "RETR", "1", true), 0);
    EXPECT_EQ(Queue(host, "RETR", "7", true), 0);
    EXPECT_EQ(Queue(host, "RETR", "2", true), 0);
    EXPECT_EQ(Result(host.Call("PipelineQueue", {Text("NOOP")})), 0) << "argument and multi-line flag omitted";
    EXPECT_EQ(Raised(host.Put("Command", Text("STAT"))), static_cast<uint32_t>(kControlError + 26718))
        << "the session is busy while replies are owed";
    // Starts the count afresh, so the later check for no error events covers the replies and reads
    // from here on and not the refused Command write.
    host.sink.events.clear();

    ASSERT_EQ(Result(host.Call("PipelineNext")), 0) << server.Transcript();
    // The sign becomes the code, 1 for "+OK" and 0 for "-ERR", and is cut from ResultString, which
    // keeps its line break.
    EXPECT_EQ(host.GetNumber("ResultCode"), 1);
    EXPECT_EQ(host.GetText("ResultString"), "12 octets\r\n");
    EXPECT_TRUE(host.GetBool("MultiLine"));
    EXPECT_EQ(ReadAll(host), ".dot\r\none\r\n");

    EXPECT_EQ(Result(host.Call("PipelineNext")), 0) << "a \"-ERR\" is a reply, not a failure";
    EXPECT_EQ(host.GetNumber("ResultCode"), 0);
    EXPECT_EQ(host.GetText("ResultString"), "no such message\r\n");
    EXPECT_FALSE(host.GetBool("MultiLine"));
    host.Put("MultiLine", Bool(true));
    EXPECT_FALSE(host.GetBool("MultiLine")) << "the pipeline's own: the stream holds the next replies";
    // Starts at a value the check below rejects, so 0 can only have come from Read.
    short last = 1;
    EXPECT_EQ(ReadAll(host, &last), "");
    EXPECT_EQ(last, 0) << "no data follows a refusal";

    EXPECT_EQ(Result(host.Call("PipelineNext")), 0);
    EXPECT_EQ(host.GetNumber("ResultCode"), 1);  // its data is left for the next reply to drop
    // "left unread" and its closing dot still stand before this reply. PipelineNext has to skip
    // them first, or a data line would be taken for the status line.
    EXPECT_EQ(Result(host.Call("PipelineNext")), 0);
    EXPECT_EQ(host.GetNumber("ResultCode"), 1);
    EXPECT_EQ(host.GetText("ResultString"), "fine\r\n");
    EXPECT_FALSE(host.GetBool("MultiLine"));
    EXPECT_TRUE(ErrorEvents(host).empty()) << "no failure so far";

    // Four commands were queued and four replies taken, so the fifth call is refused instead of
    // waiting for a reply that cannot come.
    EXPECT_EQ(Result(host.Call("PipelineNext")), 26707) << "nothing queued";
    EXPECT_EQ(ErrorEvents(host).size(), 1u) << "reported through LastError";
    EXPECT_EQ(host.GetNumber("LastError"), 26707);
    EXPECT_EQ(Result(host.Call("PipelineClose")), 0);
    EXPECT_EQ(Result(host.Call("PipelineClose")), 26707) << "no pipeline open";

    EXPECT_EQ(host.Put("Command", Text("NOOP")).status, S_OK) << "commands are taken again";
    // The script answers the queued NOOP with "fine" and this one with "after", so the text shows
    // which command the reply belongs to.
    EXPECT_EQ(host.GetText("ResultString"), "after\r\n");
    EXPECT_FALSE(host.GetBool("IsClosed"));
    EXPECT_EQ(Result(host.Call("Disconnect")), 0);
    EXPECT_TRUE(server.WaitDone()) << server.Transcript();
}

TEST(ControlPipeline, RefusedLinesAndWindowsSendNothing) {
    DialogServer server;
    // After the login the script holds one NOOP and the QUIT. A refused line that still reached
    // the wire would arrive where one of these is expected.
    ScriptLogin(server);
    server.Reply("NOOP", "+OK\r\n");
    server.Reply("QUIT", "+OK\r\n");
    server.Start();
    ControlHost host;
    PointAt(host, server.Port());
    ASSERT_EQ(Result(host.Call("Connect")), 0) << server.Transcript();
    // Together with the 128 accepted below, 129 fixes the upper edge of the window; 0 and -1 lie
    // under the lower one.
    for (short window : {0, -1, 129})
        EXPECT_EQ(Result(host.Call("PipelineOpen", {Short(window)})), 26707) << "window " << window;
    EXPECT_EQ(Result(host.Call("PipelineQueue", {Text("NOOP")})), 26707) << "no pipeline open";
    ASSERT_EQ(Result(host.Call("PipelineOpen", {Short(128)})), 0);
    EXPECT_EQ(Result(host.Call("PipelineOpen", {Short(4)})), 26718) << "one is open already";
    // A zero would cut the line; a line break would add a command.
    const std::vector<std::vector<std::u16string>> lines = {
        {std::u16string(u"RETR 1\0DELE 1", 13), u""},
        {u"RETR", std::u16string(u"1\0x", 3)},
        {u"RETR", u"1\r\nDELE 1"},
        {u"", u"1"},
    };
    // Each entry is a command and its argument. The explicit lengths keep the zero inside the
    // string: "RETR 1" is 6 characters, the zero 1 and "DELE 1" 6, which makes 13; without the
    // length the literal would stop at the zero. The last entry shows that an empty command is
    // refused even with an argument.
    for (const std::vector<std::u16string>& line : lines) {
        host.sink.events.clear();
        EXPECT_EQ(Result(host.Call("PipelineQueue", {Wide(line[0]), Wide(line[1]), Bool(true)})), 26707);
        EXPECT_EQ(ErrorEvents(host).size(), 1u);
    }
    // A refused line must leave no entry behind, or this call would wait for a reply to a command
    // that was never sent.
    EXPECT_EQ(Result(host.Call("PipelineNext")), 26707) << "nothing was queued";
    EXPECT_EQ(Result(host.Call("PipelineClose")), 0);
    EXPECT_EQ(host.Put("Command", Text("NOOP")).status, S_OK);
    EXPECT_EQ(Result(host.Call("Disconnect")), 0);
    EXPECT_TRUE(server.WaitDone()) << server.Transcript();
}

// Where the server's close falls: between two replies, or inside a
// message's data (the cut message's read fails too).
struct CloseCase {
    // Becomes the test's name suffix, so it may hold only letters, digits and underscores.
    const char* name;
    const char* replies;  // sent after the three commands, then the close
    bool insideData;
};

class ControlPipelineClose : public testing::TestWithParam<CloseCase> {};

TEST_P(ControlPipelineClose, TheReplyAtTheCloseAndEveryLaterOneFail) {
    const CloseCase& c = GetParam();
    DialogServer server;
    ScriptLogin(server, "+OK 3 300\r\n");
    // The replies and the close wait for all three commands, so queueing cannot run into a closed
    // connection and the failure falls in the replies.
    server.Expect("RETR 1").Expect("RETR 2").Expect("RETR 3").Send(c.replies).Close();
    server.Start();
    ControlHost host;
    PointAt(host, server.Port());
    ASSERT_EQ(Result(host.Call("Connect")), 0) << server.Transcript();
    ASSERT_EQ(Result(host.Call("PipelineOpen", {Short(16)})), 0);
    for (const char* n : {"1", "2", "3"}) ASSERT_EQ(Queue(host, "RETR", n, true), 0);
    ASSERT_EQ(Result(host.Call("PipelineNext")), 0) << server.Transcript();
    EXPECT_EQ(ReadAll(host), "one\r\n");
    host.sink.events.clear();
    // The second reply's "+OK" arrives whole, so PipelineNext still succeeds. Only the read fails,
    // because "half of" is never followed by the closing dot.
    if (c.insideData) {
        ASSERT_EQ(Result(host.Call("PipelineNext")), 0);
        short last = 0;
        ReadAll(host, &last);
        EXPECT_EQ(last, -1) << "a cut message never reads as complete";
        EXPECT_EQ(host.GetNumber("LastError"), 26717);
    }
    // The second reply in the BetweenReplies case, the third in InsideData.
    EXPECT_EQ(Result(host.Call("PipelineNext")), 26717);
    EXPECT_EQ(host.GetNumber("LastError"), 26717);
    EXPECT_FALSE(ErrorEvents(host).empty());
    EXPECT_TRUE(host.GetBool("IsClosed"));
    // In the InsideData case all three replies have been asked for by now. An empty queue gives
    // 26707 on a live session, but after the close 26717 takes precedence.
    EXPECT_EQ(Result(host.Call("PipelineNext")), 26717) << "every later reply";
    EXPECT_EQ(Result(host.Call("PipelineClose")), 26717) << "replies were lost";
    EXPECT_EQ(Raised(host.Put("Command", Text("NOOP"))), static_cast<uint32_t>(kControlError + 26717));
    // Disconnect still succeeds on a lost connection, so a host can clean up in the usual way.
    EXPECT_EQ(Result(host.Call("Disconnect")), 0);
    EXPECT_TRUE(server.WaitDone()) << server.Transcript();
}

INSTANTIATE_TEST_SUITE_P(Cases, ControlPipelineClose,
                         testing::Values(CloseCase{"BetweenReplies", "+OK\r\none\r\n.\r\n", false},
                                         CloseCase{"InsideData", "+OK\r\none\r\n.\r\n+OK\r\nhalf of", true}),
                         [](const testing::TestParamInfo<CloseCase>& info) { return std::string(info.param.name); });

TEST(ControlPipeline, RefusedWithoutASessionAndInNonBlockingMode) {
    ControlHost idle;
    // The missing session is reported ahead of the missing pipeline: 26705 here, where a connected
    // control without a pipeline gives 26707. These two calls and the two below make the four
    // events.
    for (const char* name : {"PipelineNext", "PipelineClose"}) EXPECT_EQ(Result(idle.Call(name)), 26705) << name;
    EXPECT_EQ(Result(idle.Call("PipelineOpen", {Short(4)})), 26705);
    EXPECT_EQ(Result(idle.Call("PipelineQueue", {Text("NOOP")})), 26705);
    EXPECT_EQ(ErrorEvents(idle).size(), 4u) << "each through LastError";

    DialogServer server;
    ScriptLogin(server);
    server.Reply("QUIT", "+OK\r\n");
    server.Start();
    ControlHost host;
    PointAt(host, server.Port());
    host.Put("Blocking", Bool(false));
    ASSERT_EQ(Result(host.Call("Connect")), 0);
    // In non-blocking mode a 0 from Connect does not mean the login is over, so messages are
    // pumped until the state and then the event with id 1 show it.
    ASSERT_TRUE(PumpUntil([&] { return host.GetBool("Connected") && host.GetNumber("State") == 1; }))
        << server.Transcript();
    ASSERT_TRUE(PumpUntil([&] {
        for (DISPID id : host.sink.Ids())
            if (id == 1) return true;
        return false;
    })) << "logged in";
    host.sink.events.clear();
    EXPECT_EQ(Result(host.Call("PipelineOpen", {Short(4)})), 26707);
    EXPECT_EQ(ErrorEvents(host).size(), 1u);
    // The refused open leaves no pipeline behind. The code is 26707 and not 26705 because the
    // session itself is there.
    EXPECT_EQ(Result(host.Call("PipelineQueue", {Text("NOOP")})), 26707) << "none was opened";
    EXPECT_EQ(Result(host.Call("Disconnect")), 0);
    EXPECT_TRUE(server.WaitDone()) << server.Transcript();
}

// A host task inside the wait for a reply: its queue is refused, its
// disconnect ends the session, and the wait's return finds the session
// gone; no "QUIT" goes out with replies owed.
TEST(ControlPipeline, AHostTaskInsideTheWaitCannotQueueAndMayDisconnect) {
    DialogServer server;
    ScriptLogin(server, "+OK 1 10\r\n");
    // The command is never answered, so PipelineNext has to wait and the posted task gets its
    // chance to run inside it.
    server.Expect("RETR 1").Silence();
    server.Start();
    ControlHost host;
    PointAt(host, server.Port());
    ASSERT_EQ(Result(host.Call("Connect")), 0) << server.Transcript();
    ASSERT_EQ(Result(host.Call("PipelineOpen", {Short(4)})), 0);
    ASSERT_EQ(Queue(host, "RETR", "1", true), 0);
    std::vector<short> inside;
    HostTask task([&] {
        // The queue attempt comes first because after the disconnect it would meet a missing
        // session instead of a call in progress.
        inside.push_back(Queue(host, "RETR", "2", true));
        inside.push_back(Result(host.Call("Disconnect")));
    });
    task.Post();
    short next = Result(host.Call("PipelineNext"));
    // A call from inside the wait gets 26714, unlike the 26718 for a Command write while replies
    // are owed but no call is running.
    EXPECT_EQ(inside, (std::vector<short>{26714, 0}));
    EXPECT_NE(next, 0);
    EXPECT_EQ(host.GetNumber("Handle"), -1);
    EXPECT_EQ(Result(host.Call("PipelineNext")), 26705);
    EXPECT_TRUE(server.WaitDone()) << server.Transcript();
    // Looked at after WaitDone, when the server has finished its script and the received text is
    // complete.
    EXPECT_EQ(server.Received().find("QUIT"), std::string::npos) << server.Transcript();
    EXPECT_EQ(server.Received().find("RETR 2"), std::string::npos);
}

}  // namespace
