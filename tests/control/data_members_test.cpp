// The data members as a host uses them: a retrieved message read as text,
// into byte arrays and through RecvData, their arguments, the sending
// members that move nothing, the server's close between replies and inside
// a message, and counts that do not fit 16 bits.
#include "tests/control/control_session.h"

#include <gtest/gtest.h>

#include <cstring>
#include <chrono>
#include <string>
#include <vector>

namespace {

// A byte array variant with bounds lower..upper, every byte fill.
struct ByteArray {
    Value value;
    // The fill marks bytes a read has not touched, so tests can see where the control stopped
    // writing. The lower bound may differ from 0; Bytes still counts from the first element.
    ByteArray(LONG lower, ULONG count, unsigned char fill = 0x55) {
        value.vt = VT_ARRAY | VT_UI1;
        value.parray = SafeArrayCreateVector(VT_UI1, lower, count);
        void* data = nullptr;
        SafeArrayAccessData(value.parray, &data);
        std::memset(data, fill, count);
        SafeArrayUnaccessData(value.parray);
    }
    // The first n bytes of the array as they are now.
    std::string Bytes(size_t n) const {
        // n must not exceed the element count, as nothing here checks it. The access locks the
        // array and has to be undone before returning, since a locked array cannot be destroyed.
        void* data = nullptr;
        SafeArrayAccessData(value.parray, &data);
        std::string bytes(static_cast<const char*>(data), n);
        SafeArrayUnaccessData(value.parray);
        return bytes;
    }
};

// Goes through CallShared so that the control fills this very array; Call would copy the Value,
// and its array with it. A null length leaves the argument out altogether instead of passing a
// zero.
short ReadBytes(ControlHost& host, const ByteArray& array, const Value* length = nullptr) {
    std::vector<VARIANT> arguments{array.value};
    if (length != nullptr) arguments.push_back(*length);
    return Result(host.CallShared("ReadBytes", arguments));
}

// Sets RecvLen before each read because a read overwrites it with the number of bytes it
// delivered.
std::string RecvData(ControlHost& host, short length) {
    host.Put("RecvLen", Short(length));
    return host.GetText("RecvData");
}

// Reads two messages over one session: the first by lines in 7 bits, the second in blocks with all
// 8 bits, and compares the second byte for byte with what the server sent.
TEST(ControlData, AMessageReadsAsTextIntoByteArraysAndThroughRecvData) {
    std::string body(1100, 'a');
    // A repeating alphabet makes a lost, doubled or misplaced block visible, which a run of one
    // letter would hide.
    for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 26);
    // 1100 letters plus 0xE9, CR and LF make the 1103 bytes that LIST 2 announces. The closing CR
    // LF also puts the terminating dot, added in the script, on a line of its own.
    body += "\xE9\r\n";
    DialogServer server;
    ScriptLogin(server, "+OK 2 2000\r\n");
    ScriptNoCapabilities(server);
    server.Reply("LIST 1", "+OK 1 30\r\n").Reply("UIDL 1", "+OK 1 u1\r\n");
    server.Reply("RETR 1", "+OK\r\nline one\r\n..two\r\n\xE9t\xE9\r\n.\r\n");
    server.Reply("LIST 2", "+OK 2 1103\r\n").Reply("UIDL 2", "+OK 2 u2\r\n");
    server.Reply("RETR 2", "+OK\r\n" + body + ".\r\n");
    server.Reply("QUIT", "+OK\r\n");
    server.Start();
    ControlHost host;
    PointAt(host, server.Port());
    ASSERT_EQ(Result(host.Call("Connect")), 0) << server.Transcript();

    TextReference untouched("keep");
    EXPECT_EQ(Result(host.Call("Read", {untouched.Argument(), Short(0)})), 0);
    EXPECT_EQ(untouched.Narrow(), "keep") << "Length 0 leaves Buffer alone";

    // Line by line, dot-stuffing undone, 7 bits while Binary is false.
    ASSERT_EQ(Result(host.Call("GetMessage", {Short(1)})), 0) << server.Transcript();
    EXPECT_TRUE(host.GetBool("MultiLine"));
    TextReference line;
    // "line one" is 8 characters, and the line end counts: 10 bytes, although 100 were asked for.
    EXPECT_EQ(Result(host.Call("Read", {line.Argument(), Short(100)})), 10);
    EXPECT_EQ(line.Narrow(), "line one\r\n");
    EXPECT_EQ(host.GetNumber("RecvLen"), 10) << "the bytes read";
    ByteArray array(1, 512);
    // "..two" loses its stuffed dot, leaving ".two" and the line end: 6 bytes. Bytes 7 and 8 must
    // still hold the fill.
    EXPECT_EQ(ReadBytes(host, array), 6) << "an omitted Length asks for the whole array";
    EXPECT_EQ(array.Bytes(8), ".two\r\n\x55\x55") << "the rest of the array keeps its bytes";
    // Clearing the top bit turns 0xE9 into 0x69, the letter i, so the line reads "iti".
    EXPECT_EQ(RecvData(host, 100), "iti\r\n") << "0xE9 delivered as 0x69";
    TextReference end("old");
    EXPECT_EQ(Result(host.Call("Read", {end.Argument(), Short(100)})), 0);
    EXPECT_EQ(end.Narrow(), "") << "after the end Buffer becomes empty";
    EXPECT_EQ(RecvData(host, 0), "") << "RecvLen 0 reads nothing";
    EXPECT_FALSE(host.GetBool("MultiLine"));

    // Whole blocks with LineBreak false; all 8 bits with Binary true.
    host.Put("LineBreak", Bool(false));
    // With 7-bit delivery the 0xE9 near the end of the body would arrive changed and the final
    // comparison would fail.
    host.Put("Binary", Bool(true));
    ASSERT_EQ(Result(host.Call("GetMessage", {Short(2)})), 0) << server.Transcript();
    std::string read;
    EXPECT_EQ(ReadBytes(host, array), 512);
    read += array.Bytes(512);
    Value tooMany = Short(1000);
    EXPECT_EQ(ReadBytes(host, array, &tooMany), 512) << "no more than the array holds";
    read += array.Bytes(512);
    Value asText = Text("10");
    EXPECT_EQ(ReadBytes(host, array, &asText), 10) << "a Length the platform converts";
    read += array.Bytes(10);
    Value negative = Short(-5);
    // 512 + 512 + 10 = 1034 bytes are gone, so 69 of the 1103 remain, fewer than the 512 the array
    // could take.
    EXPECT_EQ(ReadBytes(host, array, &negative), 69) << "a negative Length asks for the whole array";
    read += array.Bytes(69);
    EXPECT_EQ(ReadBytes(host, array), 0);
    EXPECT_TRUE(read == body) << "byte for byte";
    EXPECT_EQ(Result(host.Call("Disconnect")), 0);
    EXPECT_TRUE(server.WaitDone()) << server.Transcript();
}

TEST(ControlData, ArgumentsAreCheckedAndAReadWithoutASessionIsAnInvalidHandle) {
    ControlHost host;
    ByteArray array(0, 16);
    Value text = Text("not an array");
    Value byReference;
    byReference.vt = VT_ARRAY | VT_UI1 | VT_BYREF;
    // Points at the pointer inside array, so array must outlive each copy of this variant;
    // clearing a by-reference variant does not free the array.
    byReference.pparray = &array.value.parray;
    SAFEARRAYBOUND bounds[2] = {{4, 0}, {4, 0}};
    Value square;
    square.vt = VT_ARRAY | VT_UI1;
    square.parray = SafeArrayCreate(VT_UI1, 2, bounds);
    // An omitted optional argument also travels as VT_ERROR, but with DISP_E_PARAMNOTFOUND;
    // another code must not pass for an omission.
    Value otherError;
    otherError.vt = VT_ERROR;
    otherError.scode = E_FAIL;
    struct Case {
        const char* name;
        std::vector<Value> arguments;
        uint32_t raised;
    };
    const Case cases[] = {
        {"a text", {text}, static_cast<uint32_t>(kControlError + 5)},
        {"an array by reference", {byReference}, static_cast<uint32_t>(kControlError + 5)},
        {"two dimensions", {square}, static_cast<uint32_t>(kControlError + 5)},
        {"an error other than omitted", {array.value, otherError}, static_cast<uint32_t>(kControlError + 5)},
        {"a Length that is no number", {array.value, Text("ten")}, static_cast<uint32_t>(DISP_E_TYPEMISMATCH)},
    };
    // No session is open here, so a raised error rather than a result of -1 shows that the
    // arguments are checked before the session is looked for.
    for (const char* member : {"ReadBytes", "WriteBytes"}) {
        for (const Case& c : cases) EXPECT_EQ(Raised(host.Call(member, c.arguments)), c.raised) << member << ": " << c.name;
    }
    EXPECT_TRUE(host.sink.events.empty()) << "standard errors fire no LastError";

    // Well-formed methods report a missing session by returning -1, whereas RecvData, a property
    // with no result code to return, raises an exception below.
    EXPECT_EQ(Result(host.Call("ReadBytes", {array.value})), -1) << "no session";
    TextReference buffer("x");
    EXPECT_EQ(Result(host.Call("Read", {buffer.Argument(), Short(10)})), -1);
    // Unlike a Length of 0, a failed read empties the caller's text.
    EXPECT_EQ(buffer.Narrow(), "");
    host.Put("RecvLen", Short(10));
    ControlHost::Outcome recv = host.Get("RecvData");
    EXPECT_EQ(Raised(recv), static_cast<uint32_t>(kControlError + 26705));
    EXPECT_EQ(recv.description, "Invalid handle passed to function");
    EXPECT_TRUE(host.sink.events.empty()) << "RecvData raises without the event";
    EXPECT_EQ(host.GetNumber("RecvNext"), 0);
    EXPECT_FALSE(host.GetBool("IsReadable"));
    host.Put("MultiLine", Bool(true));
    EXPECT_FALSE(host.GetBool("MultiLine")) << "no session holds the flag";
    // The outcome of this Put is not examined; the expectation is that the negative length is
    // refused when RecvData is read.
    host.Put("RecvLen", Short(-1));
    EXPECT_EQ(Raised(host.Get("RecvData")), static_cast<uint32_t>(kControlError + 7));
}

TEST(ControlData, TheSendingMembersMoveNoData) {
    DialogServer server;
    ScriptLogin(server);
    server.Reply("QUIT", "+OK\r\n");  // anything sent before it fails the script
    server.Start();
    ControlHost host;
    PointAt(host, server.Port());
    ASSERT_EQ(Result(host.Call("Connect")), 0) << server.Transcript();
    // The text holds two complete commands, 14 bytes, so if any of it reached the server the
    // script would meet something other than QUIT.
    TextReference command("NOOP\r\nDELE 1\r\n");
    TextReference empty("");
    EXPECT_EQ(Result(host.Call("Write", {empty.Argument(), Short(5)})), 0) << "nothing to send";
    EXPECT_EQ(Result(host.Call("Write", {command.Argument(), Short(0)})), 0);
    EXPECT_EQ(Result(host.Call("Write", {command.Argument(), Short(100)})), -1);
    EXPECT_EQ(command.Narrow(), "NOOP\r\nDELE 1\r\n") << "Buffer is not changed";
    EXPECT_EQ(host.GetNumber("LastError"), 26707);
    // Cleared so that the next check shows WriteBytes setting the code itself, not a value left
    // over from Write.
    host.Put("LastError", Short(0));
    ByteArray bytes(0, 8, 'x');
    EXPECT_EQ(Result(host.Call("WriteBytes", {bytes.value})), -1);
    EXPECT_EQ(host.GetNumber("LastError"), 26707);

    host.Put("SendLen", Short(0));
    EXPECT_EQ(host.Put("SendData", Text("NOOP")).status, S_OK) << "SendLen 0 does nothing";
    // The length has to be non-zero for the put to be attempted at all; 0 was accepted silently
    // just above. The refused put then leaves SendLen at 0.
    host.Put("SendLen", Short(5));
    ControlHost::Outcome sent = host.Put("SendData", Text("NOOP\r\nDELE 1\r\n"));
    EXPECT_EQ(Raised(sent), static_cast<uint32_t>(kControlError + 26707));
    EXPECT_EQ(sent.description, "Invalid parameter passed to function");
    EXPECT_EQ(host.GetNumber("SendLen"), 0);
    EXPECT_EQ(Raised(host.Get("SendData")), static_cast<uint32_t>(kControlError + 394)) << "write-only";
    EXPECT_TRUE(host.sink.events.empty()) << "no LastError event";
    EXPECT_EQ(host.GetNumber("State"), 1);
    // The session survives the refused sends: QUIT is still the next thing the server receives.
    EXPECT_EQ(Result(host.Call("Disconnect")), 0);
    EXPECT_TRUE(server.WaitDone()) << server.Transcript();
}

// The reads share one scratch buffer; a read from a host's handler while
// another read waits gets a buffer of its own, so neither writes into the
// other's (a larger one would have replaced the waiting read's).
TEST(ControlData, AReadFromAHandlerInsideAWaitingReadLeavesThatReadWhole) {
    DialogServer server;
    ScriptLogin(server, "+OK 1 100\r\n");
    ScriptNoCapabilities(server);
    server.Reply("LIST 1", "+OK 1 100\r\n").Reply("UIDL 1", "+OK 1 u1\r\n");
    // The pause after "+OK" lets GetMessage return with no message data yet, so the read that
    // follows has to wait long enough for the posted task to run inside it.
    server.Reply("RETR 1", "+OK\r\n").Delay(std::chrono::milliseconds(200)).Send("abc\r\n.\r\n");
    server.Reply("QUIT", "+OK\r\n");
    server.Start();
    ControlHost host;
    PointAt(host, server.Port());
    ASSERT_EQ(Result(host.Call("Connect")), 0) << server.Transcript();
    ASSERT_EQ(Result(host.Call("GetMessage", {Short(1)})), 0) << server.Transcript();
    ByteArray small(0, 16);
    // Far larger than the 16 bytes of the waiting read, so sharing a buffer would force it to grow
    // during the wait.
    ByteArray large(0, 4000, 0x77);
    std::vector<short> inner;
    HostTask task([&] { inner.push_back(Result(host.CallShared("ReadBytes", {large.value}))); });
    // Posted before the read starts; nothing in between pumps messages, so the task runs only once
    // the blocking read does.
    task.Post();
    EXPECT_EQ(ReadBytes(host, small), 5) << server.Transcript();
    // The sixth byte still holds the fill: exactly 5 bytes were written, and into the outer read's
    // array.
    EXPECT_EQ(small.Bytes(6), "abc\r\n\x55");
    ASSERT_EQ(inner.size(), 1u) << "the handler ran inside the wait";
    // Either 0 or -1 will do; a positive count would mean that the inner read took bytes the outer
    // one was waiting for.
    EXPECT_LE(inner[0], 0) << "the waiting read's data is its own";
    EXPECT_EQ(ReadBytes(host, small), 0);
    EXPECT_EQ(Result(host.Call("Disconnect")), 0);
    EXPECT_TRUE(server.WaitDone()) << server.Transcript();
}

TEST(ControlData, AMessageCutByTheServersCloseIsAnErrorNotAnEnd) {
    enum class Reader { Read, RecvData, RecvDataSuppressed };
    for (Reader reader : {Reader::Read, Reader::RecvData, Reader::RecvDataSuppressed}) {
        SCOPED_TRACE(static_cast<int>(reader));
        DialogServer server;
        ScriptLogin(server, "+OK 1 100\r\n");
        ScriptNoCapabilities(server);
        server.Reply("LIST 1", "+OK 1 100\r\n").Reply("UIDL 1", "+OK 1 u1\r\n");
        // The connection closes after a full line but without the terminating dot, so what has
        // arrived is readable yet the message is incomplete.
        server.Reply("RETR 1", "+OK\r\nline one\r\n").Close();
        server.Start();
        ControlHost host;
        PointAt(host, server.Port());
        if (reader == Reader::RecvDataSuppressed) {
            host.sink.onEvent = [](const Event& e, DISPPARAMS* params) {
                // rgvarg[0] is the event's last argument, passed by reference; writing 0 through
                // it suppresses the error, so RecvData succeeds and LastError reads 0.
                if (e.id == 3) *params->rgvarg[0].piVal = 0;
            };
        }
        ASSERT_EQ(Result(host.Call("Connect")), 0) << server.Transcript();
        ASSERT_EQ(Result(host.Call("GetMessage", {Short(1)})), 0) << server.Transcript();
        if (reader == Reader::Read) {
            TextReference buffer;
            EXPECT_EQ(Result(host.Call("Read", {buffer.Argument(), Short(100)})), 10);
            EXPECT_EQ(Result(host.Call("Read", {buffer.Argument(), Short(100)})), -1) << "not the end of the data";
        } else {
            EXPECT_EQ(RecvData(host, 100), "line one\r\n");
            // The successful read left 10 in RecvLen, so the length is set again. Get is used in
            // place of the RecvData helper, which would fail the test on the exception expected
            // here.
            host.Put("RecvLen", Short(100));
            ControlHost::Outcome cut = host.Get("RecvData");
            if (reader == Reader::RecvData) {
                EXPECT_EQ(Raised(cut), static_cast<uint32_t>(kControlError + 26717));
                EXPECT_EQ(cut.description, "Connection to server is closed");
            } else {
                EXPECT_EQ(cut.status, S_OK) << "the handler suppressed it";
                EXPECT_EQ(host.GetNumber("LastError"), 0);
            }
        }
        // Must stop the test on a mismatch, because the next line indexes the first event. Its
        // argument is 26717 even in the suppressed case, as the sink records before the handler
        // changes it.
        ASSERT_EQ(host.sink.Ids(), std::vector<DISPID>{3}) << "reported once, no Disconnect in blocking mode";
        EXPECT_EQ(host.sink.events[0].arguments[0], "26717");
        EXPECT_TRUE(host.GetBool("IsClosed"));
        TextReference later;
        EXPECT_EQ(Result(host.Call("Read", {later.Argument(), Short(100)})), -1);
        EXPECT_EQ(host.sink.events.size(), 1u) << "later reads fail without a report";
    }
}

TEST(ControlData, ACloseBetweenRepliesEndsTheDataOnceWithDisconnectOnEachConnection) {
    // One host serves both connections while each gets its own server, so a closed flag or a
    // Disconnect remembered from the first would show up in the second.
    ControlHost host;
    host.Put("Blocking", Bool(false));
    for (int connection = 0; connection < 2; ++connection) {
        SCOPED_TRACE(connection);
        DialogServer server;
        ScriptLogin(server);
        server.Close();
        server.Start();
        PointAt(host, server.Port());
        host.sink.events.clear();
        ASSERT_EQ(Result(host.Call("Connect")), 0);
        EXPECT_FALSE(host.GetBool("IsClosed")) << "a new session starts open";
        // Connect returns before the login is over in non-blocking mode, so the test pumps until
        // event 1 arrives.
        ASSERT_TRUE(PumpUntil([&] {
            for (DISPID id : host.sink.Ids())
                if (id == 1) return true;
            return false;
        })) << server.Transcript();
        // Waits for the script to finish, the close included, before asking whether that close has
        // become readable.
        ASSERT_TRUE(server.WaitDone()) << server.Transcript();
        ASSERT_TRUE(PumpUntil([&] { return host.GetBool("IsReadable"); })) << "the close is readable";
        // Cleared right before the read, so the Disconnect counted below must come from the read
        // itself and not from the pumping before it.
        host.sink.events.clear();
        TextReference buffer("x");
        EXPECT_EQ(Result(host.Call("Read", {buffer.Argument(), Short(100)})), 0) << "the end of the data";
        EXPECT_EQ(buffer.Narrow(), "");
        std::vector<DISPID> ids;
        // Event 4 may or may not arrive here and is left out of the comparison; anything else
        // besides a single event 2 fails.
        for (DISPID id : host.sink.Ids())
            if (id != 4) ids.push_back(id);
        EXPECT_EQ(ids, std::vector<DISPID>{2}) << "one Disconnect, no error";
        EXPECT_TRUE(host.GetBool("IsClosed"));
        // The end of the data is reported as 0 once; after that the closed connection is an error,
        // -1 from Read and an exception from RecvData.
        EXPECT_EQ(Result(host.Call("Read", {buffer.Argument(), Short(100)})), -1);
        host.Put("RecvLen", Short(10));
        EXPECT_EQ(Raised(host.Get("RecvData")), static_cast<uint32_t>(kControlError + 26717));
        EXPECT_EQ(Result(host.Call("Disconnect")), 0);
    }
}

TEST(ControlData, CountsBeyond16BitsAreLimitedTo32767) {
    DialogServer server;
    ScriptLogin(server);
    // One line of 100000 characters, well beyond 32767, the largest count a 16-bit result can
    // hold.
    server.Reply("LIST", "+OK\r\n" + std::string(100000, 'x') + "\r\n.\r\n");
    server.Reply("QUIT", "+OK\r\n");
    server.Start();
    ControlHost host;
    PointAt(host, server.Port());
    ASSERT_EQ(Result(host.Call("Connect")), 0) << server.Transcript();
    host.Put("LineBreak", Bool(false));
    host.Put("Command", Text("LIST"));
    host.Put("MultiLine", Bool(true));
    // Drain what the read buffer holds, so RecvNext asks the socket.
    size_t taken = 0;
    ASSERT_TRUE(PumpUntil([&] {
        short next = static_cast<short>(host.GetNumber("RecvNext"));
        if (next == 32767) return true;
        // An unlimited count would turn negative as a short: 40000 would read as -25536.
        EXPECT_GE(next, 0) << "never wrapped";
        if (next > 0) {
            TextReference buffer;
            taken += static_cast<size_t>(Result(host.Call("Read", {buffer.Argument(), Short(next)})));
        }
        return false;
    })) << "taken " << taken;
    // Larger than 32767, so the limit on the count, not the size of the array, decides how much is
    // read.
    ByteArray large(0, 40000);
    EXPECT_EQ(ReadBytes(host, large), 32767) << "the element count, limited";
    EXPECT_EQ(host.GetNumber("RecvLen"), 32767);
    EXPECT_EQ(large.Bytes(32767), std::string(32767, 'x'));
    // Byte 32768 keeps its fill, so the control stops writing where the reported count ends and
    // drops nothing unseen.
    EXPECT_EQ(large.Bytes(32768).back(), '\x55');
    size_t rest = 0;
    // Starts at 1 only to enter the loop; 0 at the end of the data or a negative result ends it,
    // and neither adds to the sum.
    for (short n = 1; n > 0;) {
        n = ReadBytes(host, large);
        rest += static_cast<size_t>(n > 0 ? n : 0);
    }
    // 100000 characters plus CR and LF; the terminating dot line is not delivered. Bytes taken
    // while draining, the limited read and the rest must add up to this exactly.
    EXPECT_EQ(taken + 32767 + rest, 100002u) << "every byte of the data";
    EXPECT_EQ(Result(host.Call("Disconnect")), 0);
    EXPECT_TRUE(server.WaitDone()) << server.Transcript();
}

}  // namespace
