// The layer's own dotted-address parser against its rules written out as a
// second, plainer parser, and against the C library for the plain dotted
// form a.b.c.d.
#include "net/socket_layer.h"

#include <arpa/inet.h>
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace {

// The fuzz input picks one of two checks on net::inet_addr: a generated four-part address compared
// with inet_pton, or arbitrary text compared with Reference. Reference works in host order and the
// result is converted with htonl before comparing. A mismatch prints the text and aborts, which
// the fuzzer records as a crash.
void Check(bool condition, const char* what, const std::string& text) {
    if (!condition) {
        std::fprintf(stderr, "inet_addr(\"%s\"): %s\n", text.c_str(), what);
        std::abort();
    }
}

int DigitValue(char c, uint32_t base) {
    if (c >= '0' && c <= '9') return c - '0';
    if (base == 16 && c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (base == 16 && c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Host order, or nothing for a text that is no address.
std::optional<uint32_t> Reference(const std::string& text) {
    std::vector<uint32_t> parts;
    size_t at = 0;
    for (;;) {
        uint32_t base = 10;
        // A leading zero does not select octal: "010" reads as 10. A part without digits, as in
        // "0x" or "1..2", counts as 0.
        if (at < text.size() && text[at] == '0') {
            ++at;
            if (at < text.size() && (text[at] == 'x' || text[at] == 'X')) {
                ++at;
                base = 16;
            }
        }
        uint32_t value = 0;  // wraps, as the rules say
        for (int digit; at < text.size() && (digit = DigitValue(text[at], base)) >= 0; ++at)
            value = value * base + static_cast<uint32_t>(digit);
        parts.push_back(value);
        char next = at < text.size() ? text[at] : '\0';
        if (next != '.' && next != ':') break;
        // A separator means another part follows, so a fifth part is refused here, and so is any
        // value over one byte before the last part.
        if (parts.size() == 4 || value > 255) return std::nullopt;
        ++at;
    }
    char end = at < text.size() ? text[at] : '\0';
    if (end != '\0' && end != ' ' && end != '\t' && end != '\r' && end != '\n') return std::nullopt;
    uint32_t last = parts.back();
    // The last part fills all the bytes left over: "1.2.3" has three parts, so 3 may go up to
    // 0xFFFF and the address is 0x01020003.
    static const uint32_t kLastLimit[] = {0xFFFFFFFFu, 0xFFFFFFu, 0xFFFFu, 0xFFu};
    if (last > kLastLimit[parts.size() - 1]) return std::nullopt;
    uint32_t address = last;
    for (size_t i = 0; i + 1 < parts.size(); ++i) address |= parts[i] << (24 - 8 * i);
    return address;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider input(data, size);
    if (input.ConsumeBool()) {
        // The plain dotted form, optionally followed by a blank and a word.
        std::string text;
        for (int i = 0; i < 4; ++i) text += (i ? "." : "") + std::to_string(input.ConsumeIntegral<uint8_t>());
        in_addr expected{};
        // This runs before the tail is added, because inet_pton accepts nothing after the address.
        Check(::inet_pton(AF_INET, text.c_str(), &expected) == 1, "the C library refuses it", text);
        if (input.ConsumeBool()) text += " " + input.ConsumeRandomLengthString(16);
        Check(net::inet_addr(text.c_str()) == expected.s_addr, "differs from the C library", text);
        return 0;
    }
    std::string text = input.ConsumeRemainingBytesAsString();
    // The parser stops at the first NUL, so Reference must see the same shortened text.
    text.resize(std::strlen(text.c_str()));
    std::optional<uint32_t> expected = Reference(text);
    uint32_t got = net::inet_addr(text.c_str());
    Check(got == (expected ? htonl(*expected) : 0xFFFFFFFFu), "differs from the rules", text);
    return 0;
}
