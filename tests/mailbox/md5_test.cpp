// MD5 against the test suite of RFC 1321, whole and in pieces.
#include "library/md5.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

// Turns a digest into 32 lowercase hex digits, so that it compares as text with the published
// values and a mismatch prints legibly.
std::string Hex(const BYTE digest[16]) {
    std::string text;
    // Two digits and the terminator that snprintf adds.
    char pair[3];
    for (int i = 0; i < 16; ++i) {
        // The zero padding matters: a byte of 0x0c must give "0c", or the text would come out
        // short and shifted.
        std::snprintf(pair, sizeof pair, "%02x", digest[i]);
        text += pair;
    }
    return text;
}

struct Vector {
    const char* input;
    const char* digest;
};

// The digests are written in lowercase to match Hex. The 80-digit input is longer than one 64-byte
// block, so it also covers a block completed in the middle of an input.
const Vector kRfcVectors[] = {
    {"", "d41d8cd98f00b204e9800998ecf8427e"},
    {"a", "0cc175b9c0f1b6a831c399e269772661"},
    {"abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
    {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "57edf4a22be3c955ac49da2e2107b67a"},
    // The APOP example of RFC 1939: timestamp and secret run together.
    {"<1896.697170952@dbc.mtview.ca.us>tanstaaf", "c4c9334bac560ecc979e58001b3e22fb"},
};

TEST(Md5, RfcVectorsWholeAndByteByByte) {
    for (const Vector& v : kRfcVectors) {
        std::string input = v.input;
        Md5Context context;
        BYTE digest[16];
        Md5Init(&context);
        Md5Update(&context, input.data(), input.size());
        Md5Final(&context, digest);
        EXPECT_EQ(Hex(digest), v.digest) << "whole: \"" << input << "\"";

        // The context is used again, so it has to be set up anew: Md5Final has wiped the state the
        // first pass started from.
        Md5Init(&context);
        // For the empty input this loop makes no update call at all, while the pass above makes
        // one of length 0; both must give the same digest.
        for (char c : input) Md5Update(&context, &c, 1);
        Md5Final(&context, digest);
        EXPECT_EQ(Hex(digest), v.digest) << "byte by byte: \"" << input << "\"";
    }
}

TEST(Md5, PaddingEdgesAndSplitsAgree) {
    // Lengths around the 56-byte padding limit and the 64-byte block, fed
    // whole and split at every offset, must give one digest per length.
    for (size_t length : {55u, 56u, 57u, 63u, 64u, 65u, 119u, 120u, 128u}) {
        // Padding adds one marker byte and an 8-byte length. At 55 bytes that makes 55 + 1 + 8 =
        // 64, exactly one block; at 56 it no longer fits and a second block is needed.
        std::string input(length, 'x');
        for (size_t i = 0; i < length; ++i) input[i] = static_cast<char>('a' + i % 26);
        Md5Context context;
        BYTE whole[16];
        Md5Init(&context);
        Md5Update(&context, input.data(), length);
        Md5Final(&context, whole);
        // Both ends are included, so at cut 0 and at cut equal to length one of the two updates is
        // empty.
        for (size_t cut = 0; cut <= length; ++cut) {
            BYTE split[16];
            Md5Init(&context);
            Md5Update(&context, input.data(), cut);
            Md5Update(&context, input.data() + cut, length - cut);
            Md5Final(&context, split);
            ASSERT_EQ(Hex(split), Hex(whole)) << "length " << length << " cut " << cut;
        }
    }
    // A million "a": the block loop and the 64-bit length over many blocks.
    std::string million(1000000, 'a');
    // 1000000 is 15625 blocks of 64 bytes with nothing over, so the padding here fills a block of
    // its own.
    Md5Context context;
    BYTE digest[16];
    Md5Init(&context);
    Md5Update(&context, million.data(), million.size());
    Md5Final(&context, digest);
    EXPECT_EQ(Hex(digest), "7707d6ae4e027c70eea2a935c2296f21");
}

TEST(Md5, FinalClearsTheContext) {
    Md5Context context;
    Md5Init(&context);
    // Six bytes do not fill a block, so they wait in the context until Md5Final processes them.
    Md5Update(&context, "secret", 6);
    BYTE digest[16];
    Md5Final(&context, digest);
    // Viewed as raw bytes, the check covers the whole object, including buffered input, without
    // naming its fields.
    const BYTE* bytes = reinterpret_cast<const BYTE*>(&context);
    for (size_t i = 0; i < sizeof context; ++i) ASSERT_EQ(bytes[i], 0) << "byte " << i;
}

}  // namespace
