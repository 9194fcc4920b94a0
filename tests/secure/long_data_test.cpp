// Long multi-line data is waited for in batches; the end of the data, a
// pause in it and the replies after it must still be read at once, plain
// and over the secure channel, while the server holds the connection open.
#include "tests/secure/secure_support.h"

#include "net/socket_layer.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

using namespace std::chrono_literals;

namespace {

struct LongDataCase {
    const char* name;
    bool secure;
};

class LongData : public SecureTest, public ::testing::WithParamInterface<LongDataCase> {};

TEST_P(LongData, PauseAndEndOfDataAreReadWithoutWaitingForMore) {
    std::string body;
    for (int line = 0; body.size() < 400 * 1024; ++line) body += "line " + std::to_string(line) + " of a long message\r\n";
    // The second half comes in pieces, so the reader waits inside the data
    // after its batching has begun.
    std::vector<std::size_t> cuts;
    for (std::size_t at = body.size() / 2; at < body.size(); at += 16 * 1024) cuts.push_back(at);
    const std::string tail = "the last line\r\n";
    DialogServer server;
    server.Send("+OK ready\r\n");
    if (GetParam().secure) server.Reply("STLS", "+OK\r\n").StartTls(Tls());
    server.Expect("RETR 1")
        .SendPieces("+OK\r\n" + body, cuts, 2ms)
        .Delay(300ms)
        .Send(tail + ".\r\n")
        .Reply("NOOP", "+OK still here\r\n")
        .Silence();
    server.Start();
    int handle = GetParam().secure ? ConnectStls(server) : PopConnect("127.0.0.1", server.Port(), 5);
    ASSERT_NE(handle, -1) << PopGetLastError() << "\n" << server.Transcript();
    // Waiting for data that never comes would end in this time-out.
    PopSetTimeout(handle, 20);
    auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(PopSendCommand(handle, "RETR", "1"), 1);
    ASSERT_EQ(PopSetMultiLine(handle, 1), 0);
    std::string read;
    char piece[4096];
    int n;
    while ((n = PopReadData(handle, piece, sizeof piece)) > 0) read.append(piece, static_cast<size_t>(n));
    EXPECT_EQ(n, 0) << PopGetLastError();
    EXPECT_TRUE(read == body + tail) << read.size() << " bytes of " << body.size() + tail.size();
    EXPECT_EQ(PopSendCommand(handle, "NOOP", nullptr), 1) << PopGetLastError();
    EXPECT_EQ(Result(handle), "still here\r\n");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    PopFreeSession(handle);
    EXPECT_TRUE(server.WaitDone()) << server.Transcript();
}

INSTANTIATE_TEST_SUITE_P(Channels, LongData,
                         ::testing::Values(LongDataCase{"Plain", false}, LongDataCase{"Secure", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A message of about size bytes as read (every 40th line starting with a
// dot, which the wire form stuffs), and its wire form with the terminator.
struct LongMessage {
    std::string text;
    std::string wire;
};

LongMessage MakeLongMessage(std::size_t size, const std::string& tag) {
    LongMessage m;
    for (int line = 0; m.text.size() < size; ++line) {
        std::string text =
            (line % 40 == 7 ? "." : "") + tag + " line " + std::to_string(line) + " of a long message\r\n";
        m.text += text;
        m.wire += (text[0] == '.' ? "." : "") + text;
    }
    m.wire += ".\r\n";
    return m;
}

// The socket reads' results, through the socket layer's post-call hook.
std::vector<int> socketReads;
int RecordRead(int result, winsock::SOCKET, char*, int, int) {
    socketReads.push_back(result);
    return result;
}

// Reads the data of the reply in progress to its end.
std::string ReadData(int handle) {
    std::string read;
    char piece[8192];
    int n;
    while ((n = PopReadData(handle, piece, sizeof piece)) > 0) read.append(piece, static_cast<size_t>(n));
    EXPECT_EQ(n, 0) << PopGetLastError();
    return read;
}

struct BurstCase {
    const char* name;
    std::size_t cutEvery;  // 0: one write; else the sealed bytes in pieces of this many
};

class SecureBurst : public SecureTest, public ::testing::WithParamInterface<BurstCase> {};

// Deep inside long data the channel reads the socket in large pieces. The
// data's end, the next reply and its data come in the same read (or a
// record is cut between two reads): every byte is still handed out once, in
// order, and the next exchange finds its reply in what the channel holds.
TEST_P(SecureBurst, EveryByteOnceAndInOrder) {
    const LongMessage first = MakeLongMessage(1536 * 1024, "first");
    const LongMessage second = MakeLongMessage(700 * 1024, "second");
    const std::string burst = "+OK\r\n" + first.wire + "+OK second\r\n" + second.wire;
    DialogServer server;
    server.Send("+OK ready\r\n").Reply("STLS", "+OK\r\n").StartTls(Tls()).Expect("RETR 1");
    if (GetParam().cutEvery == 0) {
        server.Send(burst);
    } else {
        // Odd offsets, so that the cuts fall inside records and their headers.
        std::vector<std::size_t> cuts;
        for (std::size_t at = GetParam().cutEvery; at < burst.size(); at += GetParam().cutEvery) cuts.push_back(at);
        server.SendPieces(burst, cuts, std::chrono::milliseconds(1));
    }
    server.Expect("RETR 2").Reply("NOOP", "+OK still here\r\n").Silence();
    server.Start();
    int handle = ConnectStls(server);
    ASSERT_NE(handle, -1) << PopGetLastError() << "\n" << server.Transcript();
    PopSetTimeout(handle, 20);
    ASSERT_EQ(PopSendCommand(handle, "RETR", "1"), 1) << PopGetLastError();
    ASSERT_EQ(PopSetMultiLine(handle, 1), 0);
    socketReads.clear();
    net::SocketTrace().TX_recv = RecordRead;
    const std::string firstRead = ReadData(handle);
    net::SocketTrace().TX_recv = nullptr;
    EXPECT_TRUE(firstRead == first.text) << firstRead.size() << " bytes of " << first.text.size();
    if (GetParam().cutEvery == 0) {
        // One read takes more than a few records once the data is long.
        ASSERT_FALSE(socketReads.empty());
        EXPECT_GT(*std::max_element(socketReads.begin(), socketReads.end()), 128 * 1024)
            << socketReads.size() << " reads";
    }
    ASSERT_EQ(PopSendCommand(handle, "RETR", "2"), 1) << PopGetLastError();
    EXPECT_EQ(Result(handle), "second\r\n");
    ASSERT_EQ(PopSetMultiLine(handle, 1), 0);
    const std::string secondRead = ReadData(handle);
    EXPECT_TRUE(secondRead == second.text) << secondRead.size() << " bytes of " << second.text.size();
    EXPECT_EQ(PopSendCommand(handle, "NOOP", nullptr), 1) << PopGetLastError();
    EXPECT_EQ(Result(handle), "still here\r\n");
    PopFreeSession(handle);
    EXPECT_TRUE(server.WaitDone()) << server.Transcript();
}

INSTANTIATE_TEST_SUITE_P(Writes, SecureBurst,
                         ::testing::Values(BurstCase{"OneWrite", 0}, BurstCase{"RecordsCutBetweenWrites", 70001},
                                           BurstCase{"SmallPiecesOfRecords", 4099}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
