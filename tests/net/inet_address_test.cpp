// The layer's own dotted-address parser: decimal parts (a leading 0 is not
// octal), "0x" parts, "." or ":" between parts, blanks end the text.
#include "net/socket_layer.h"

#include <gtest/gtest.h>

namespace {

struct AddressCase {
    const char* text;
    uint32_t hostOrder;  // the expected address, most significant byte first
};

constexpr uint32_t kFailure = 0xFFFFFFFFu;

const AddressCase kCases[] = {
    {"1.2.3.4", 0x01020304},
    {"010.0.0.1", 0x0A000001},  // decimal, not 8.0.0.1
    {"0x7f.1", 0x7F000001},
    {"0X7F.0.0.1", 0x7F000001},
    {"0xc0.0xA8.0x1.0xff", 0xC0A801FF},
    {"1.2.3", 0x01020003},
    {"1.2", 0x01000002},
    {"3232235777", 0xC0A80101},  // one number gives all 32 bits
    {"0x7f000001", 0x7F000001},
    {"1:2:3:4", 0x01020304},
    {"1.2:3.4", 0x01020304},
    {"1.2.3.4 trailing words", 0x01020304},
    {"1.2.3.4\tx", 0x01020304},
    {"1.2.3.4\r\n", 0x01020304},
    {"", 0},
    {" 1.2.3.4", 0},
    {"0", 0},
    {"255.255.255.255", kFailure},  // the same value as a failure
    {"192.168.1.256", kFailure},
    {"256.1.2.3", kFailure},
    {"1.2.3.4.5", kFailure},
    {"1.2.3.4x", kFailure},
    {"-1", kFailure},
    {"1.2.65536", kFailure},
    {"1.2.65535", 0x0102FFFF},
    {"1.16777216", kFailure},
    {"1.16777215", 0x01FFFFFF},
    {"1..2", 0x01000002},  // an empty part counts as 0
    {"abc", kFailure},
    {"0x", 0},
    {"0xg", kFailure},
    {"4294967296", 0},  // wraps modulo 2^32 without a check
};

TEST(InetAddress, ParsesTheTableOfTexts) {
    for (const AddressCase& c : kCases) {
        uint32_t expected = c.hostOrder == kFailure ? kFailure : net::htonl(c.hostOrder);
        EXPECT_EQ(net::inet_addr(c.text), expected) << '"' << c.text << '"';
    }
    EXPECT_EQ(net::inet_addr(nullptr), kFailure);
}

}  // namespace
