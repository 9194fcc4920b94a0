// Long multi-line data is waited for in batches; the end of the data, a
// pause in it and the replies after it must still be read at once, plain
// and over the secure channel, while the server holds the connection open.
#include "tests/secure/secure_support.h"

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

}  // namespace
