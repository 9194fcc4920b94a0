// Command and reply exchange, the data stream and connect/disconnect, each
// against a scripted server on loopback.
#include "library/data_stream.h"
#include "library/popclient.h"
#include "library/reply_line.h"
#include "platform/winsock.h"
#include "tests/fixtures/session_view.h"
#include "net/socket_layer.h"
#include "tests/fixtures/dialog_server.h"
#include "tests/fixtures/library_environment.h"
#include "tests/fixtures/test_files.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

using std::chrono::milliseconds;

// Runs the session functions against a scripted loopback server and compares results, error codes
// and the bytes the server saw. A test queues its whole script on server_ first, because Connect
// starts the server, and then drives the session in handle_; WaitDone at the end confirms that the
// script ran through. DataEnds repeats one read for two ways a stream can stop, and the Connect
// and ExchangeCut tests manage their own servers and handles. The ReplyLine tests call the parsing
// functions directly, without a server. Socket reads are counted in the global recvResults through
// a hook, which has to be taken out again afterwards.
const char kGreeting[] = "+OK ready <4711.1@mail.example>\r\n";

// Holds one server and one session for each test. A handle_ of -1 means there is nothing to free,
// so a test that ends its session with PopDisconnect must set it back to -1, or TearDown would
// free a handle that is no longer its own.
class Exchange : public ::testing::Test {
protected:
    void SetUp() override { StartLibraryForTests(); }
    void TearDown() override {
        if (handle_ != -1) PopFreeSession(handle_);
    }
    // Starts the script and connects to it; the test fails when it cannot.
    int Connect(int timeout = 5) {
        server_.Start();
        handle_ = PopConnect("127.0.0.1", server_.Port(), timeout);
        // An ASSERT cannot be used in a function that returns a value, so a failed connect is
        // recorded here, with the server's transcript, and the caller gets -1.
        EXPECT_NE(handle_, -1) << "last error " << PopGetLastError() << "\n" << server_.Transcript();
        return handle_;
    }
    // Gives the text of the last reply, without its status word. A failed call shows up as
    // "(failed)", which an empty text could not be told from otherwise.
    std::string Result() {
        char text[600];
        int length = PopGetResultString(handle_, text, sizeof text);
        return length < 0 ? "(failed)" : std::string(text, static_cast<size_t>(length));
    }
    // Reads multi-line data to its end with reads of n bytes.
    std::string ReadToEnd(int n = 4096) {
        std::string data;
        std::vector<char> buffer(static_cast<size_t>(n));
        // The bound turns a stream that never ends into a finished loop instead of a hanging test.
        for (int guard = 0; guard < 100000; ++guard) {
            int got = PopReadData(handle_, buffer.data(), n);
            // 0 is the regular end of the data and a negative result a failure; both stop the
            // loop, but only the failure is reported.
            if (got <= 0) {
                EXPECT_EQ(got, 0) << "last error " << PopGetLastError();
                break;
            }
            data.append(buffer.data(), static_cast<size_t>(got));
        }
        return data;
    }

    DialogServer server_;
    int handle_ = -1;
};

TEST_F(Exchange, GreetingCommandAndQuit) {
    server_.Send(kGreeting).Reply("NOOP", "+OK fine <x@y>\r\n").Reply("QUIT", "+OK bye\r\n").Close();
    Connect();
    EXPECT_EQ(Result(), "ready <4711.1@mail.example>\r\n");
    // The timestamp is stored with its angle brackets.
    EXPECT_STREQ(ViewSession(handle_)->apopTimestamp, "<4711.1@mail.example>");

    EXPECT_EQ(PopSendCommand(handle_, "NOOP", nullptr), 1);
    EXPECT_EQ(PopGetLastError(), 0);
    EXPECT_EQ(Result(), "fine <x@y>\r\n");
    // Only the greeting gives the timestamp.
    EXPECT_STREQ(ViewSession(handle_)->apopTimestamp, "<4711.1@mail.example>");

    // A second read of the same reply reads nothing and leaves the error.
    PopSetLastError(12345);
    EXPECT_EQ(PopReadReply(handle_), 1);
    EXPECT_EQ(PopGetLastError(), 12345);
    // A buffer of one byte has room for the terminator alone, so the text is cut to nothing and
    // the length is 0.
    char one[1] = {'x'};
    EXPECT_EQ(PopGetResultString(handle_, one, 1), 0);
    EXPECT_EQ(one[0], '\0');

    EXPECT_EQ(PopDisconnect(handle_), 0);
    // The disconnect has freed the session, so its handle is now refused.
    EXPECT_EQ(PopGetTimeout(handle_), -1);
    EXPECT_EQ(PopGetLastError(), POP_ERROR_INVALID_HANDLE);
    handle_ = -1;
    EXPECT_TRUE(server_.WaitDone()) << server_.Transcript();
}

// A -ERR reply is a valid answer: the command returns 0 but the last error is 0 too. A line that
// is neither +OK nor -ERR also returns 0, and only the error code tells the two apart.
TEST_F(Exchange, NegativeReplyIsNoFailureAndOddReplyIs26727) {
    server_.Send(kGreeting)
        .Reply("DELE 9", "-ERR no such message\r\n")
        .Reply("NOOP", "* what\r\n")
        .Reply("STAT", "+ok 2 320\r\n");
    Connect();
    EXPECT_EQ(PopSendCommand(handle_, "DELE", "9"), 0);
    EXPECT_EQ(PopGetLastError(), 0);
    EXPECT_EQ(Result(), "no such message\r\n");

    int codes = 0;
    int lastError = -1;
    // The lambda captures nothing so that it converts to a plain function pointer; it reaches the
    // locals through the user pointer, which must stay valid while the callback is registered.
    auto callback = [](int, int code, int error, void* user) {
        auto* seen = static_cast<std::pair<int*, int*>*>(user);
        *seen->first |= code;
        *seen->second = error;
        return 0;
    };
    std::pair<int*, int*> seen{&codes, &lastError};
    PopSetNotifyCallback(handle_, POP_NOTIFY_REPLY, callback, &seen);
    EXPECT_EQ(PopSendCommand(handle_, "NOOP", nullptr), 0);
    EXPECT_EQ(PopGetLastError(), POP_ERROR_UNEXPECTED_REPLY);
    // The notification and the last error carry different codes for the same odd reply.
    EXPECT_EQ(lastError, POP_ERROR_INVALID_RESPONSE);
    EXPECT_EQ(Result(), "no such message\r\n") << "an unrecognised reply keeps the last text";

    // The lower-case +ok counts as positive, and its notification resets the recorded error to 0.
    EXPECT_EQ(PopSendCommand(handle_, "STAT", nullptr), 1);
    EXPECT_EQ(lastError, 0);
    EXPECT_EQ(Result(), "2 320\r\n");
    EXPECT_TRUE(server_.WaitDone()) << server_.Transcript();
}

TEST_F(Exchange, CommandLineLimitsAndLineBreaks) {
    // The limit is on the whole line as sent: 253 characters plus CR LF make 255, the longest that
    // passes.
    const std::string longest(253, 'A');  // 255 bytes with CR LF
    // 100 + 1 blank + 152 + CR LF is 255 as well, so the blank between command and argument
    // counts.
    const std::string withArgument = std::string(100, 'B') + " " + std::string(152, 'c');  // 255 too
    server_.Send(kGreeting)
        .Reply(longest, "+OK\r\n")
        .Reply(withArgument, "+OK\r\n")
        .Reply("LIST 7", "+OK 7 120\r\n")
        .Reply("LIST", "+OK\r\n")
        .Reply("NOOP", "+OK\r\n");
    Connect();
    EXPECT_EQ(PopSendCommand(handle_, longest.c_str(), nullptr), 1);
    EXPECT_EQ(PopSendCommand(handle_, std::string(100, 'B').c_str(), std::string(152, 'c').c_str()), 1);
    EXPECT_EQ(PopSendCommand(handle_, "LIST", "7"), 1);
    // An empty argument is treated like none: the script expects LIST without a trailing blank.
    EXPECT_EQ(PopSendCommand(handle_, "LIST", ""), 1);
    EXPECT_STREQ(ViewSession(handle_)->commandLine.data(), "") << "a sent line is not kept (it may be PASS)";

    struct Refused {
        std::string command;
        const char* argument;
    };
    const std::string arg153(153, 'c');
    // The first two lines come to 256 bytes: 254 + 2, and 100 + 1 + 153 + 2. The ones with a CR or
    // LF, even a single one, are refused because the server would take what follows as a command
    // of its own.
    for (const Refused& r : {Refused{std::string(254, 'A'), nullptr},
                             Refused{std::string(100, 'B'), arg153.c_str()},  // exactly 256
                             Refused{"", nullptr},
                             Refused{"USER", "bob\r\nDELE 1"},
                             Refused{"USER", "bob\nDELE 1"},
                             Refused{"NOOP\r\nDELE 1", nullptr},
                             Refused{"USER bob\r", nullptr}}) {
        // Cleared in each round, so that the code checked below was set by this call and not by
        // the one before.
        PopSetLastError(0);
        EXPECT_EQ(PopSendCommand(handle_, r.command.c_str(), r.argument), 0) << r.command;
        EXPECT_EQ(PopGetLastError(), POP_ERROR_INVALID_PARAMETER) << r.command;
    }
    // The cast picks the char overload; a bare nullptr would fit the char16_t one equally well.
    EXPECT_EQ(PopSendCommand(handle_, static_cast<const char*>(nullptr), nullptr), 0);
    EXPECT_EQ(PopGetLastError(), POP_ERROR_INVALID_PARAMETER);
    // Nothing of the refused lines reached the server: NOOP is next.
    EXPECT_EQ(PopSendCommand(handle_, u"NOOP", nullptr), 1);
    EXPECT_TRUE(server_.WaitDone()) << server_.Transcript();
}

TEST_F(Exchange, LongReplyIsCutAndTheRestDropped) {
    // The whole line is 4 + 596 + 2 = 602 bytes, more than the reply buffer holds.
    const std::string text(596, 'x');
    server_.Send(kGreeting).Reply("NOOP", "+OK " + text + "\r\n").Reply("STAT", "+OK 1 2\r\n");
    Connect();
    EXPECT_EQ(PopSendCommand(handle_, "NOOP", nullptr), 1);
    // 511 characters of the line are kept; without the four of "+OK " that leaves 507 x, and no
    // line end.
    EXPECT_EQ(Result(), text.substr(0, 511 - 4));
    // Had the dropped rest stayed in the stream, it would be read here as the reply to STAT.
    EXPECT_EQ(PopSendCommand(handle_, "STAT", nullptr), 1);
    EXPECT_EQ(Result(), "1 2\r\n");
    char16_t wide[8];
    EXPECT_EQ(PopGetResultString(handle_, wide, 8), 5);
    EXPECT_EQ(std::u16string(wide), u"1 2\r\n");
    // A null buffer or a size of zero gives 0 here, not -1.
    EXPECT_EQ(PopGetResultString(handle_, static_cast<char16_t*>(nullptr), 8), 0);
    EXPECT_EQ(PopGetResultString(handle_, wide, 0), 0);
    EXPECT_TRUE(server_.WaitDone()) << server_.Transcript();
}

TEST_F(Exchange, MultiLineDataInPiecesThenNextCommand) {
    // The data begins with a stuffed dot right after the reply line.
    const std::string reply = "+OK 2 octets\r\n..first\r\nline\r\n..dot\r\n.\r\n";
    // Taken as offsets into the reply, 14 is the end of the status line, 15 falls between the two
    // dots of the first data line, 29 starts the third data line, 36 starts the closing dot line
    // and 38 parts its CR from its LF. The reader has to remember its state across each of these
    // gaps.
    server_.Send(kGreeting)
        .Expect("RETR 1")
        .SendPieces(reply, {3, 14, 15, 16, 29, 33, 36, 38, 40, 41}, milliseconds(15))
        .Reply("NOOP", "+OK\r\n");
    Connect();
    EXPECT_EQ(PopSendCommand(handle_, "RETR", "1"), 1);
    EXPECT_EQ(PopSetMultiLine(handle_, 1), 0);
    // While multi-line data is unread, both a raw write and a command are refused as busy;
    // anything sent now would bring a reply behind data nobody has taken.
    EXPECT_EQ(PopWrite(handle_, "x", 1), -1);
    EXPECT_EQ(PopGetLastError(), POP_ERROR_BUSY);
    EXPECT_EQ(PopSendCommand(handle_, "NOOP", nullptr), 0);
    EXPECT_EQ(PopGetLastError(), POP_ERROR_BUSY);
    // Starts the count at the data, leaving out what the session received before.
    SetBytesReceived(handle_, 0);
    EXPECT_EQ(ReadToEnd(), ".first\r\nline\r\n.dot\r\n");
    // Counts what the reader delivers: 8 + 6 + 6 = 20, without the two stuffed dots and the
    // closing line, which make 25 on the wire.
    EXPECT_EQ(ViewSession(handle_)->bytesReceived, 20);
    // Reaching the end of the data switches multi-line mode off without a call from the owner.
    int multiLine = -1;
    EXPECT_EQ(PopGetMultiLine(handle_, &multiLine), 0);
    EXPECT_EQ(multiLine, 0);
    char byte;
    EXPECT_EQ(PopReadData(handle_, &byte, 1), 0) << "stays at the end until the next command";
    EXPECT_EQ(PopSendCommand(handle_, "NOOP", nullptr), 1);
    EXPECT_TRUE(server_.WaitDone()) << server_.Transcript();
}

// Counts the socket reads through the post-call hook of the socket layer.
std::vector<int> recvResults;
// The hook has no user pointer, so results go to a global vector. It hands the result back
// unchanged, so the session behaves as without it.
int CountRecv(int result, winsock::SOCKET, char*, int, int) {
    recvResults.push_back(result);
    return result;
}

// The reader receives a whole buffer at a time: a message of 8 KiB with its
// reply is one receive, not three.
TEST_F(Exchange, AtMostOneSocketReadPerReadBufferDelivered) {
    constexpr size_t kBuffer = POP_RECEIVE_BUFFER_SIZE;
    std::string message;
    std::string unstuffed;
    for (int i = 0; message.size() < kBuffer + kBuffer / 2; ++i) {
        std::string line = std::string(i % 9 ? "" : ".") + std::string(60, 'm') + "\r\n";
        unstuffed += line;
        message += (line[0] == '.' ? "." : "") + line;
    }
    server_.Send(kGreeting).Expect("RETR 1").Send("+OK\r\n" + message + ".\r\n").Silence();
    Connect();
    ASSERT_EQ(PopSendCommand(handle_, "RETR", "1"), 1);
    PopSetMultiLine(handle_, 1);
    // Let every byte arrive first, so that each read can fill the buffer.
    ASSERT_TRUE(server_.WaitSteps(3)) << server_.Transcript();
    // The receive that fetched the reply may have brought part of the message along; those bytes
    // need no further receive and are taken off the total below.
    int buffered = ViewSession(handle_)->readCount;
    recvResults.clear();
    net::SocketTrace().TX_recv = CountRecv;
    // Reads of 1,000 bytes are not tied to the buffer size, so a receive made for each caller's
    // read would exceed the limit below.
    std::string data = ReadToEnd(1000);
    net::SocketTrace().TX_recv = nullptr;
    EXPECT_EQ(data, unstuffed);
    // The 3 is the closing dot line with its CR LF.
    size_t wire = message.size() + 3 - static_cast<size_t>(buffered);
    // Division rounded up: one and a half buffers on the wire allow two receives.
    EXPECT_LE(recvResults.size(), (wire + kBuffer - 1) / kBuffer);
    // Shows that the hook was in place; with no receives recorded the other checks would pass
    // without testing anything.
    EXPECT_GT(recvResults.size(), 0u);
    // The last receive is left out because it may be short. Writing i + 1 on the left also avoids
    // subtracting from an unsigned size of zero.
    for (size_t i = 0; i + 1 < recvResults.size(); ++i)
        EXPECT_EQ(recvResults[i], static_cast<int>(kBuffer)) << "read " << i;
}

// A reply with nothing buffered is waited for, then received: no receive
// is tried on the empty socket first, early or late as the reply comes.
TEST_F(Exchange, AReplyIsWaitedForBeforeItIsReceived) {
    server_.Send(kGreeting)
        .Reply("NOOP", "+OK at once\r\n")
        .Expect("NOOP")
        .Delay(milliseconds(50))
        .Send("+OK later\r\n")
        .Silence();
    Connect();
    for (const char* reply : {"at once\r\n", "later\r\n"}) {
        recvResults.clear();
        // Installed around the command alone, so the greeting is not counted.
        net::SocketTrace().TX_recv = CountRecv;
        EXPECT_EQ(PopSendCommand(handle_, "NOOP", nullptr), 1) << PopGetLastError();
        net::SocketTrace().TX_recv = nullptr;
        EXPECT_EQ(Result(), reply);
        // A receive tried on the empty socket would add a second, failed entry in front of the
        // good one.
        ASSERT_EQ(recvResults.size(), 1u) << reply;
        EXPECT_GT(recvResults[0], 0) << reply;
    }
}

// One way for a stream to stop before its closing dot, with the error code the reader must report
// for it.
struct EndCase {
    const char* name;
    bool close;  // else the server falls silent
    int code;
};

// googletest finds this by argument type and prints the case's name in place of its raw bytes.
void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }

class DataEnds : public Exchange, public ::testing::WithParamInterface<EndCase> {};

// The three bytes that did arrive are delivered first, with the error code already set beside the
// positive count. From then on the read returns -1 with the same code.
TEST_P(DataEnds, PartialDataFirstThenTheCode) {
    server_.Send(kGreeting).Expect("RETR 1").Send("+OK\r\nabc");
    if (GetParam().close) server_.Close();
    else server_.Silence();
    // A one-second timeout keeps the silent case short.
    Connect(1);
    ASSERT_EQ(PopSendCommand(handle_, "RETR", "1"), 1);
    PopSetMultiLine(handle_, 1);
    char buffer[100];
    EXPECT_EQ(PopReadData(handle_, buffer, sizeof buffer), 3);
    EXPECT_EQ(std::string(buffer, 3), "abc");
    EXPECT_EQ(PopGetLastError(), GetParam().code);
    // Two more reads show that the condition lasts; clearing the code each time proves that each
    // read sets it anew.
    for (int again = 0; again < 2; ++again) {
        PopSetLastError(0);
        EXPECT_EQ(PopReadData(handle_, buffer, sizeof buffer), -1);
        EXPECT_EQ(PopGetLastError(), GetParam().code);
    }
}

// The names become part of the test names, so they must be unique and made of letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(Ends, DataEnds,
                         ::testing::Values(EndCase{"Closed", true, POP_ERROR_CLOSED},
                                           EndCase{"TimedOut", false, POP_ERROR_TIMEOUT}),
                         [](const auto& info) { return std::string(info.param.name); });

// A cancel made while nothing waits is kept and takes effect on the next exchange, which fails
// although the server would answer it.
TEST_F(Exchange, CancelBeforeAReadFailsItWith26719AndNotification64) {
    server_.Send(kGreeting).Reply("NOOP", "+OK\r\n").Silence();
    Connect();
    std::vector<std::pair<int, int>> seen;
    PopSetNotifyCallback(
        handle_, POP_NOTIFY_CANCEL,
        [](int, int code, int error, void* user) {
            static_cast<std::vector<std::pair<int, int>>*>(user)->emplace_back(code, error);
            return 0;
        },
        &seen);
    EXPECT_EQ(PopIsBlocking(handle_), 0);
    EXPECT_EQ(PopCancel(handle_), 0);
    EXPECT_EQ(PopSendCommand(handle_, "NOOP", nullptr), 0);
    EXPECT_EQ(PopGetLastError(), POP_ERROR_CANCELED);
    // One entry: the cancel is announced once, not for each step of the failed exchange.
    EXPECT_EQ(seen, (std::vector<std::pair<int, int>>{{POP_NOTIFY_CANCEL, POP_ERROR_CANCELED}}));
    EXPECT_EQ(ViewSession(handle_)->cancelRequested, 0) << "the request is used up";
}

TEST_F(Exchange, WriteSendsEveryByte) {
    std::string data;
    // More than 3 MiB, so the write should not count on a single send taking it all. The numbered
    // lines differ from each other, so a lost or repeated stretch changes the data the server
    // compares.
    for (int i = 0; data.size() < (3u << 20); ++i) data += "line " + std::to_string(i) + "\r\n";
    server_.Send(kGreeting).ExpectBytes(data).Send("+OK\r\n");
    Connect();
    EXPECT_EQ(PopWrite(handle_, data.data(), static_cast<int>(data.size())), static_cast<int>(data.size()));
    EXPECT_TRUE(server_.WaitDone(milliseconds(20000))) << "received " << server_.Received().size();
    // A null pointer with a length above zero is refused before anything is sent.
    EXPECT_EQ(PopWrite(handle_, nullptr, 4), -1);
    EXPECT_EQ(PopGetLastError(), POP_ERROR_INVALID_PARAMETER);
}

TEST_F(Exchange, FlushAbandonsDataAndComesBackInStep) {
    server_.Send(kGreeting).Reply("RETR 1", "+OK\r\nabc\r\ndef\r\n.\r\n").Reply("NOOP", "+OK flushed\r\n");
    Connect();
    ASSERT_EQ(PopSendCommand(handle_, "RETR", "1"), 1);
    PopSetMultiLine(handle_, 1);
    char two[2];
    // Takes "ab" and leaves "c", a whole line and the closing line unread.
    EXPECT_EQ(PopReadData(handle_, two, 2), 2);
    // The flush reads past the remaining data up to the reply of a NOOP it sends itself, and
    // returns that command's result. That is why the script expects a NOOP that this test never
    // sends.
    EXPECT_EQ(PopFlush(handle_), 1);
    EXPECT_EQ(Result(), "flushed\r\n");
    EXPECT_EQ(ViewSession(handle_)->multiLine, 0);
    EXPECT_TRUE(server_.WaitDone()) << server_.Transcript();
}

TEST_F(Exchange, DisconnectWithUnreadDataSendsNothingAndFrees) {
    server_.Send(kGreeting).Expect("RETR 1").Send("+OK\r\nabc\r\n.\r\n").Silence(milliseconds(500));
    Connect();
    ASSERT_EQ(PopSendCommand(handle_, "RETR", "1"), 1);
    PopSetMultiLine(handle_, 1);
    // No QUIT goes out while data is unread, as the server's record below confirms, yet the call
    // returns 0 and the session is gone.
    EXPECT_EQ(PopDisconnect(handle_), 0);
    EXPECT_EQ(PopGetSocket(handle_), winsock::INVALID_SOCKET);
    handle_ = -1;
    EXPECT_TRUE(server_.WaitDone());
    EXPECT_EQ(server_.Received(), "RETR 1\r\n");
}

TEST_F(Exchange, SettingsAndTheirLimits) {
    server_.Send(kGreeting).Silence();
    server_.Start();
    handle_ = PopConnect("127.0.0.1", server_.Port(), 1000);
    ASSERT_NE(handle_, -1);
    EXPECT_EQ(PopGetTimeout(handle_), 1000) << "connect applies no upper limit";
    // PopSetTimeout does have a ceiling: 900 becomes 600.
    EXPECT_EQ(PopSetTimeout(handle_, 900), 0);
    EXPECT_EQ(PopGetTimeout(handle_), 600);
    // Zero is kept as zero here, whereas PopConnect turns it into 60.
    EXPECT_EQ(PopSetTimeout(handle_, 0), 0);
    EXPECT_EQ(PopGetTimeout(handle_), 0);
    // The flags and the low number are stored together and come back as one unchanged value.
    EXPECT_EQ(PopSetDataMode(handle_, POP_MODE_LINE | POP_MODE_8BIT | 8), 0);
    DWORD mode = 0;
    EXPECT_EQ(PopGetDataMode(handle_, &mode), 0);
    EXPECT_EQ(mode, POP_MODE_LINE | POP_MODE_8BIT | 8);
    EXPECT_EQ(PopGetDataMode(handle_, nullptr), -1);
    EXPECT_EQ(PopGetLastError(), POP_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(PopGetMultiLine(handle_, nullptr), -1);
    EXPECT_EQ(PopGetLastError(), POP_ERROR_INVALID_PARAMETER);
    EXPECT_NE(PopGetSocket(handle_), winsock::INVALID_SOCKET);
    EXPECT_EQ(PopReadData(handle_, nullptr, -1), -1);
    EXPECT_EQ(PopGetLastError(), POP_ERROR_INVALID_PARAMETER);

}


// One refill of 1,000 bytes, 300 of them read: the rest waits in the buffer.
TEST_F(Exchange, ReadBufferKeepsWhatTheReaderHasNotTaken) {
    // The delay lets the greeting be received by itself, so the 1,000 bytes come in with a refill
    // of their own.
    server_.Send(kGreeting).Delay(milliseconds(100)).Send(std::string(1000, 'a')).Silence(milliseconds(500));
    Connect();
    ASSERT_EQ(PopSetMultiLine(handle_, 1), 0);
    char buffer[300];
    ASSERT_EQ(PopReadData(handle_, buffer, sizeof buffer), 300);
    auto session = ViewSession(handle_);
    // readCount is what is left, 1000 - 300 = 700, and readIndex is the position of the next
    // unread byte. An index of exactly 300 shows that the refill began at the start of the buffer
    // and not behind the greeting.
    EXPECT_EQ(session->readCount, 700);
    EXPECT_EQ(session->readIndex, 300u);
    EXPECT_EQ(std::string(buffer, sizeof buffer), std::string(300, 'a'));
}

// A reply line that stops before its line end is not a reply: the rest of it
// would be read as the answer to the next command.
TEST_F(Exchange, ReplyCutByATimeOutFails) {
    server_.Send(kGreeting).Reply("STAT", "+OK 2 3").Silence(milliseconds(2500));
    Connect(1);
    PopSetLastError(POP_ERROR_TIMEOUT);  // a stale code must not decide it
    EXPECT_EQ(PopSendCommand(handle_, "STAT", nullptr), 0);
    EXPECT_EQ(PopGetLastError(), POP_ERROR_TIMEOUT);
    // The failed exchange is closed off; the session does not go on waiting for the rest of the
    // line.
    EXPECT_EQ(ViewSession(handle_)->replyPending, 0);
}

// A line too long for the reply buffer still counts: its rest was dropped
// up to its line end.
TEST_F(Exchange, LongReplyStillCountsWithAStaleTimeOutRecorded) {
    // 4 + 600 + 2 = 606 bytes: the kept part has no line end, just like a reply cut by a time-out.
    // The stale code set below must not make the session take one for the other.
    server_.Send(kGreeting).Reply("NOOP", "+OK " + std::string(600, 'x') + "\r\n");
    Connect();
    PopSetLastError(POP_ERROR_TIMEOUT);
    EXPECT_EQ(PopSendCommand(handle_, "NOOP", nullptr), 1);
    // The successful exchange clears the stale code.
    EXPECT_EQ(PopGetLastError(), 0);
}

// Each failure returns -1 and leaves its reason in the last error: no usable host name, nobody
// listening, a negative greeting, or no greeting in time.
TEST(Connect, Failures) {
    StartLibraryForTests();
    EXPECT_EQ(PopConnect("", 110, 5), -1);
    EXPECT_EQ(PopGetLastError(), POP_ERROR_INVALID_HOST);
    EXPECT_EQ(PopConnect(static_cast<const char*>(nullptr), 110, 5), -1);
    EXPECT_EQ(PopGetLastError(), POP_ERROR_INVALID_HOST);
    // The .invalid domain is reserved and does not resolve, so the lookup fails on a normal
    // network.
    EXPECT_EQ(PopConnect("no-such-host.invalid", 110, 5), -1);
    EXPECT_EQ(PopGetLastError(), POP_ERROR_INVALID_HOST);
    EXPECT_EQ(PopConnect("127.0.0.1", ClosedPort(), 5), -1);
    EXPECT_EQ(PopGetLastError(), POP_ERROR_CONNECT);

    // A secure session cannot half-work: it is refused with a code.
    PopSetLastError(0);
    EXPECT_EQ(PopConnect("127.0.0.1", ClosedPort(), 5, POP_OPTION_SECURE), -1);
    EXPECT_NE(PopGetLastError(), 0);

    {
        DialogServer server;
        // A -ERR greeting is a well-formed reply, but it still fails the connect.
        server.Send("-ERR go away\r\n").Silence(milliseconds(300));
        server.Start();
        EXPECT_EQ(PopConnect("127.0.0.1", server.Port(), 5), -1);
        EXPECT_EQ(PopGetLastError(), POP_ERROR_INVALID_RESPONSE);
    }
    {
        DialogServer server;
        // Silent for longer than the one-second timeout, so it is the client that gives up and not
        // the server that closes.
        server.Silence(milliseconds(3000));
        server.Start();
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(PopConnect("127.0.0.1", server.Port(), 1), -1);
        EXPECT_EQ(PopGetLastError(), POP_ERROR_TIMEOUT) << "a silent server is a time-out, as every wait";
        // 900 instead of 1,000 leaves some room for timer rounding.
        EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(900));
    }
}

// The address parser ignores what follows a blank, so a long "host" still
// reaches loopback and shows what is kept of it; timeouts are kept as given.
TEST(Connect, KeepsTheHostNameCutAndTheTimeoutAsGiven) {
    StartLibraryForTests();
    struct Case {
        int timeout;
        int stored;
    };
    // A timeout of 0 selects the default of 60 seconds; 1000 shows that nothing is capped.
    for (Case c : {Case{0, 60}, Case{1000, 1000}}) {
        DialogServer server;
        server.Send(kGreeting).Silence(milliseconds(200));
        server.Start();
        // 10 + 190 = 200 characters, of which the session keeps the first 127: the address, the
        // blank and 117 h.
        std::string host = "127.0.0.1 " + std::string(190, 'h');
        int handle = PopConnect(host.c_str(), server.Port(), c.timeout);
        ASSERT_NE(handle, -1) << PopGetLastError();
        EXPECT_EQ(PopGetTimeout(handle), c.stored);
        EXPECT_EQ(std::string(ViewSession(handle)->hostName), host.substr(0, 127));
        PopFreeSession(handle);
    }
}

// A line and what the classifier should make of it. The text is null for lines that are not
// recognised, where it is not compared.
struct ReplyCase {
    const char* line;
    int recognised;
    int positive;
    const char* text;
};

// The prefix is matched without regard to case, and the text starts after it and one more
// character, whatever that is. So "+OK 2 320" gives "2 320", "+OKAY" loses its A and gives "Y",
// and "+OK" with CR LF loses the CR and gives the LF alone. If the line ends with the prefix, the
// text is empty.
TEST(ReplyLine, Classification) {
    for (const ReplyCase& c : {ReplyCase{"+OK 2 320\r\n", 1, 1, "2 320\r\n"},
                               ReplyCase{"+OK\r\n", 1, 1, "\n"},
                               ReplyCase{"-ERR\r\n", 1, 0, "\n"},
                               ReplyCase{"+ok fine\r\n", 1, 1, "fine\r\n"},
                               ReplyCase{"-eRr no\r\n", 1, 0, "no\r\n"},
                               ReplyCase{"+OKAY\r\n", 1, 1, "Y\r\n"},
                               ReplyCase{"+OK", 1, 1, ""},
                               ReplyCase{"-ERR", 1, 0, ""},
                               ReplyCase{"+O\r\n", 0, 0, nullptr},
                               ReplyCase{"OK\r\n", 0, 0, nullptr},
                               ReplyCase{"", 0, 0, nullptr}}) {
        int positive = -1;
        const char* text = nullptr;
        EXPECT_EQ(PopClassifyReply(c.line, &positive, &text), c.recognised) << c.line;
        // Without a recognised prefix only the return value is checked, not the two outputs.
        if (c.recognised) {
            EXPECT_EQ(positive, c.positive) << c.line;
            EXPECT_STREQ(text, c.text) << c.line;
        }
    }
}

TEST(ReplyLine, GreetingTimestamp) {
    // Its bracketed part is 1 + 200 + 3 = 204 characters, far beyond the buffer.
    const std::string unclosed = std::string("x <").append(200, 'a').append("@b>\r\n");
    // 1 + 121 + 5 = 127 characters, which with the terminator exactly fill the 128-byte buffer.
    const std::string fits = std::string("<").append(121, 'a').append("@b.c>");  // 127 characters
    // One character more, 128, leaves no room for the terminator; the result is then empty, not a
    // shortened timestamp.
    const std::string tooLong = std::string("<").append(122, 'a').append("@b.c>");
    struct Case {
        std::string text;
        std::string timestamp;
    };
    // The first bracketed part counts, and it must have the at sign inside the brackets. A stray
    // ">" in front of it does no harm.
    for (const Case& c : {Case{"POP3 ready <1896.697170952@dbc.mtview.ca.us>\r\n", "<1896.697170952@dbc.mtview.ca.us>"},
                          Case{"ready <no-at-sign> x@y\r\n", ""},
                          Case{"a > b <c@d> <e@f>\r\n", "<c@d>"},
                          Case{"<abc>@\r\n", ""},
                          Case{"no brackets\r\n", "kept"},
                          Case{unclosed, ""},
                          Case{fits + "\r\n", fits},
                          Case{tooLong + "\r\n", ""}}) {
        // Preset so that two outcomes can be told apart: a text without brackets leaves the buffer
        // as it was, while an unusable bracketed part empties it.
        char timestamp[128] = "kept";
        PopTakeTimestamp(c.text.c_str(), timestamp, sizeof timestamp);
        EXPECT_EQ(std::string(timestamp), c.timestamp) << c.text;
    }
}

}  // namespace

namespace {

// A greeting that the server's close cuts anywhere from its third octet
// on is no greeting: the connect fails instead of succeeding on a part.
TEST(ExchangeCut, GreetingCutByACloseFailsTheConnect) {
    StartLibraryForTests();
    const std::string greeting = kGreeting;
    // The cuts fall after "+OK", after its blank, inside the timestamp, just before the CR and
    // between CR and LF. Even with only the LF lacking, the line must not count.
    for (size_t cut : {size_t(3), size_t(4), size_t(12), greeting.size() - 2, greeting.size() - 1}) {
        DialogServer server;
        server.Send(greeting.substr(0, cut)).Close();
        server.Start();
        PopSetLastError(0);
        int handle = PopConnect("127.0.0.1", server.Port(), 5);
        EXPECT_EQ(handle, -1) << "cut after " << cut << " octets";
        EXPECT_EQ(PopGetLastError(), POP_ERROR_INVALID_RESPONSE) << cut;
        // Reached only if the connect wrongly succeeded; it keeps that session from lasting into
        // the next round.
        if (handle != -1) PopFreeSession(handle);
        EXPECT_TRUE(server.WaitDone()) << server.Transcript();
    }
}

// The same kind of cut after a good greeting: here the code says that the connection closed, where
// a cut greeting is reported as an invalid response.
TEST(ExchangeCut, ReplyCutByACloseFailsWith26717) {
    StartLibraryForTests();
    DialogServer server;
    server.Send(kGreeting).Reply("NOOP", "+OK almost").Close();
    server.Start();
    int handle = PopConnect("127.0.0.1", server.Port(), 5);
    ASSERT_NE(handle, -1) << PopGetLastError();
    EXPECT_EQ(PopSendCommand(handle, "NOOP", nullptr), 0);
    EXPECT_EQ(PopGetLastError(), POP_ERROR_CLOSED);
    EXPECT_EQ(PopSendCommand(handle, "NOOP", nullptr), 0) << "nothing more can be sent";
    EXPECT_EQ(PopGetLastError(), POP_ERROR_CLOSED);
    // The failed commands do not free the session; its owner still has to.
    PopFreeSession(handle);
    EXPECT_TRUE(server.WaitDone()) << server.Transcript();
}

}  // namespace
