// The layer's own dotted-address parser and formatter, and the byte-order
// wrappers with their fallbacks for a library that lacks them.
#include "net/socket_layer.h"

#include <cstdio>

namespace net {

namespace {

char addressText[32];

// Moves each byte to its mirror place: 0x01020304 becomes 0x04030201.
u_long Reverse32(u_long value) {
    return ((value & 0xFFu) << 24) | ((value & 0xFF00u) << 8) | ((value >> 8) & 0xFF00u) | (value >> 24);
}

// The shift is done in int, and the cast drops the surplus: 0x1234 gives 0x123412, cut to 0x3412.
u_short Swap16(u_short value) { return static_cast<u_short>((value << 8) | (value >> 8)); }

}  // namespace

u_long htonl(u_long value) {
    // The library's entry comes first. The fallback swaps unconditionally, which fits a
    // little-endian host.
    auto entry = SocketApi().htonl;
    return entry ? entry(value) : Reverse32(value);
}

u_short htons(u_short value) {
    auto entry = SocketApi().htons;
    return entry ? entry(value) : Swap16(value);
}

u_short ntohs(u_short value) {
    auto entry = SocketApi().ntohs;
    return entry ? entry(value) : Swap16(value);
}

// Decimal unless "0x"; a leading 0 alone does not mean octal ("010" is ten).
// "." and ":" both separate parts; a blank or a line end ends the text.
u_long inet_addr(const char* text) {
    constexpr u_long kFailure = 0xFFFFFFFFu;
    if (text == nullptr) return kFailure;
    u_long parts[3];
    int leading = 0;
    const char* p = text;
    u_long value;
    for (;;) {
        value = 0;
        u_long base = 10;
        if (*p == '0') {
            ++p;
            if (*p == 'x' || *p == 'X') {
                ++p;
                base = 16;
            }
        }
        for (;; ++p) {
            char c = *p;
            if (c >= '0' && c <= '9') {
                value = value * base + static_cast<u_long>(c - '0');
                continue;
            }
            if (base == 16) {
                char upper = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
                if (upper >= 'A' && upper <= 'F') {
                    value = value * 16 + static_cast<u_long>(upper - 'A' + 10);
                    continue;
                }
            }
            break;
        }
        if (*p == '.' || *p == ':') {
            // Three parts at most may precede a separator, and each must fit one byte.
            if (leading == 3 || value > 255) return kFailure;
            parts[leading++] = value;
            ++p;
            continue;
        }
        break;
    }
    if (*p != '\0' && *p != ' ' && *p != '\t' && *p != '\r' && *p != '\n') return kFailure;
    u_long address;
    // The last part fills all the bytes the leading ones leave: "10.1" gives 0x0A000001 and
    // "10.1.2" gives 0x0A010002, that is 10.1.0.2. Its limit shrinks to match.
    switch (leading) {
    case 0:
        address = value;
        break;
    case 1:
        if (value > 0xFFFFFF) return kFailure;
        address = (parts[0] << 24) | value;
        break;
    case 2:
        if (value > 0xFFFF) return kFailure;
        address = (parts[0] << 24) | (parts[1] << 16) | value;
        break;
    default:
        if (value > 255) return kFailure;
        address = (parts[0] << 24) | (parts[1] << 16) | (parts[2] << 8) | value;
        break;
    }
    // The parts were joined in host order, but callers expect network order.
    return htonl(address);
}

char* inet_ntoa(in_addr address) {
    if (auto entry = SocketApi().inet_ntoa) return entry(address);
    // The address is in network order, so its bytes in memory already stand in dotted order.
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(&address.s_addr);
    std::snprintf(addressText, sizeof addressText, "%d.%d.%d.%d", bytes[0], bytes[1], bytes[2], bytes[3]);
    return addressText;
}

}  // namespace net
