// The data reader's decoding on memory: dot-stuffing, the terminating line,
// the withheld bytes, line mode and the 7-bit cut.
#include "library/multiline_decoder.h"
#include "library/popclient.h"
#include "tests/fixtures/reference_reader.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

// Reads the way PopReadData does: pieces arrive one after another (as socket
// reads would), each read asks for at most n bytes. Returns the results of
// successive reads until a read returns nothing.
std::vector<std::string> ReadAll(const std::vector<std::string>& pieces, int n, DWORD mode, bool multiLine,
                                 DWORD startMatch = 2) {
    DataDecoder d{};
    d.dataMode = mode;
    d.multiLine = multiLine;
    d.terminatorMatch = multiLine ? startMatch : 0;
    std::vector<std::string> reads;
    size_t piece = 0;
    size_t offset = 0;
    for (int guard = 0; guard < 100000; ++guard) {
        if (d.endOfData) break;
        std::string out(static_cast<size_t>(n), '\0');
        int delivered = 0;
        for (;;) {
            const std::string& in = piece < pieces.size() ? pieces[piece] : std::string();
            DecodeResult r = DecodeData(d, in.data() + offset, static_cast<int>(in.size() - offset),
                                        out.data() + delivered, n - delivered);
            offset += static_cast<size_t>(r.consumed);
            delivered += r.delivered;
            if (r.stop != DecodeStop::NeedInput) break;
            if (piece >= pieces.size()) break;
            ++piece;
            offset = 0;
            if (piece >= pieces.size()) break;
        }
        if (delivered == 0) break;
        reads.push_back(out.substr(0, static_cast<size_t>(delivered)));
    }
    return reads;
}

std::string Joined(const std::vector<std::string>& reads) {
    std::string all;
    for (const auto& r : reads) all += r;
    return all;
}

// Cuts data into pieces of 1 to most bytes, as socket reads might deliver it.
std::vector<std::string> RandomPieces(const std::string& data, std::mt19937& random, size_t most) {
    std::vector<std::string> pieces;
    for (size_t at = 0; at < data.size();) {
        size_t take = 1 + random() % most;
        pieces.push_back(data.substr(at, take));
        at += take;
    }
    return pieces;
}

// The reads of at most n bytes the byte-by-byte rules give for multi-line data.
std::vector<std::string> ReferenceReads(const std::string& data, int n, DWORD mode) {
    ReferenceReader reference;
    reference.mode = mode;
    reference.m = 2;
    std::string rest = data;
    std::vector<std::string> reads;
    for (std::string r; !(r = reference.Read(rest, n)).empty();) reads.push_back(r);
    return reads;
}

struct DecodeCase {
    const char* name;
    std::string input;
    DWORD mode;
    bool multiLine;
    int n;
    std::vector<std::string> reads;
};

void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.name; }

class DecoderTable : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecoderTable, DeliversTheseReads) {
    const DecodeCase& c = GetParam();
    EXPECT_EQ(ReadAll({c.input}, c.n, c.mode, c.multiLine), c.reads);
}

const std::string kData = "a\r\n..b\r\n.\r\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, DecoderTable,
    ::testing::Values(
        DecodeCase{"DotStuffedLine", kData, 0, true, 100, {"a\r\n.b\r\n"}},
        DecodeCase{"LineMode", kData, POP_MODE_LINE, true, 100, {"a\r\n", ".b\r\n"}},
        DecodeCase{"OneByteReads", kData, 0, true, 1, {"a", "\r", "\n", ".", "b", "\r", "\n"}},
        DecodeCase{"EmptyListing", ".\r\n+OK next\r\n", 0, true, 100, {}},
        DecodeCase{"DotCrLetter", ".\rX\r\n.\r\n", 0, true, 100, {"\rX\r\n"}},
        DecodeCase{"DotCrCr", ".\r\r\n.\r\n", 0, true, 100, {"\r\r\n"}},
        DecodeCase{"DotCrDot", ".\r.\r\n.\r\n", 0, true, 100, {"\r.\r\n"}},
        DecodeCase{"DotCrLetterOneByteReads", ".\rX\r\n.\r\n", 0, true, 1, {"\r", "X", "\r", "\n"}},
        DecodeCase{"LoneLfIsNoLineEnd", "a\n.\r\n.\r\n", 0, true, 100, {"a\n.\r\n"}},
        DecodeCase{"CrInsideLine", "a\rb\r\n.\r\n", POP_MODE_LINE, true, 100, {"a\rb\r\n"}},
        DecodeCase{"SevenBitCut", "\xE9\r\n.\r\n", 0, true, 100, {"i\r\n"}},
        DecodeCase{"EightBitKept", "\xE9\r\n.\r\n", POP_MODE_8BIT, true, 100, {"\xE9\r\n"}},
        DecodeCase{"SevenBitTerminator", "a\x8D\x8A\xAE\x8D\x8Atail", 0, true, 100, {"a\r\n"}},
        DecodeCase{"EightBitHighBytesAreData", "a\x8D\x8A\xAE\x8D\x8A\r\n.\r\n", POP_MODE_8BIT, true, 100,
                   {"a\x8D\x8A\xAE\x8D\x8A\r\n"}},
        DecodeCase{"ReplyLineStopsAtLf", "+OK 2 10\r\n+OK", 0, false, 100, {"+OK 2 10\r\n", "+OK"}},
        DecodeCase{"ReplyHighBitLf", "+OK\x8A" "x", 0, false, 100, {"+OK\n", "x"}},
        DecodeCase{"ReplyLongerThanBuffer", "+OK 0123456789\r\n", 0, false, 10, {"+OK 012345", "6789\r\n"}}),
    [](const ::testing::TestParamInfo<DecodeCase>& info) { return std::string(info.param.name); });

TEST(Decoder, TerminatorSplitAtEveryOffsetAcrossTwoReads) {
    const std::string data = "line one\r\n..dot\r\n.\rx\r\nend\r\n.\r\n";
    for (DWORD mode : {DWORD{0}, POP_MODE_LINE}) {
        for (int n : {1, 3, 4096}) {
            std::vector<std::string> whole = ReadAll({data}, n, mode, true);
            ASSERT_EQ(Joined(whole), "line one\r\n.dot\r\n\rx\r\nend\r\n");
            for (size_t cut = 0; cut <= data.size(); ++cut) {
                std::vector<std::string> split = ReadAll({data.substr(0, cut), data.substr(cut)}, n, mode, true);
                EXPECT_EQ(split, whole) << "cut " << cut << " n " << n << " mode " << mode;
            }
        }
    }
}

TEST(Decoder, StopsAtTheTerminatorAndLeavesWhatFollows) {
    DataDecoder d{};
    d.multiLine = 1;
    d.terminatorMatch = 2;
    const std::string in = "x\r\n.\r\n+OK\r\n";
    char out[64];
    DecodeResult r = DecodeData(d, in.data(), static_cast<int>(in.size()), out, sizeof out);
    EXPECT_EQ(r.stop, DecodeStop::EndOfData);
    EXPECT_EQ(std::string(out, static_cast<size_t>(r.delivered)), "x\r\n");
    EXPECT_EQ(r.consumed, 6);
    EXPECT_TRUE(d.endOfData);
    EXPECT_FALSE(d.multiLine);
    EXPECT_EQ(d.terminatorMatch, 0u);
}

// Random data rich in CR, LF, dots and high-bit look-alikes, cut into random
// pieces and read with random sizes: the decoder must match the plain rules.
TEST(Decoder, MatchesTheByteByByteRulesOnRandomInput) {
    std::mt19937 random(20240607);
    const char alphabet[] = {'\r', '\n', '.', 'a', '\x8D', '\x8A', '\xAE', 'z'};
    for (int round = 0; round < 3000; ++round) {
        DWORD mode = static_cast<DWORD>((round >> 2) & 3);
        std::string data;
        // Half the rounds have long plain runs, for the fast path's blocks.
        bool sparse = round % 4 >= 2;
        int length = static_cast<int>(random() % (sparse ? 300 : 60));
        for (int i = 0; i < length; ++i) {
            bool plain = sparse && random() % 16 != 0;
            data += plain ? static_cast<char>("xy\xE9\xFF"[random() % 4]) : alphabet[random() % sizeof alphabet];
        }
        if (round % 2) data += "\r\n.\r\n";

        std::vector<std::string> pieces = RandomPieces(data, random, sparse ? 100 : 7);
        int n = 1 + static_cast<int>(random() % (sparse ? 120 : 9));

        ASSERT_EQ(ReadAll(pieces, n, mode, true), ReferenceReads(data, n, mode)) << "round " << round;
    }
}

// Mail-shaped data: many lines, some starting with a dot or a high-bit
// look-alike of one, some empty, with bytes that turn into CR or LF under
// the 7-bit cut; long pieces and reads, so runs cross many line ends and
// the fast path's blocks.
TEST(Decoder, MatchesTheByteByByteRulesOnMailLines) {
    std::mt19937 random(4242);
    const char starts[] = {'.', '\xAE', '\r', 'a', '\n', '\x8D'};
    for (int round = 0; round < 400; ++round) {
        DWORD mode = static_cast<DWORD>(round & 3);
        std::string data;
        int lines = static_cast<int>(random() % 200);
        for (int i = 0; i < lines; ++i) {
            if (random() % 6 == 0) data += starts[random() % sizeof starts];
            int length = static_cast<int>(random() % 150);
            for (int j = 0; j < length; ++j)
                data += random() % 40 == 0 ? static_cast<char>("\x8D\x8A\xE9"[random() % 3])
                                           : static_cast<char>('a' + random() % 26);
            data += random() % 30 == 0 ? "\r\x8A" : "\r\n";
        }
        if (round % 3) data += ".\r\n";

        std::vector<std::string> pieces = RandomPieces(data, random, 4096);
        int n = 1 + static_cast<int>(random() % 5000);

        ASSERT_EQ(ReadAll(pieces, n, mode, true), ReferenceReads(data, n, mode)) << "round " << round;
    }
}

}  // namespace
