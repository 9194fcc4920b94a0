// Code-page conversion: UTF-8 (the library's own code) against a decoder
// written from the table of well-formed byte sequences, UTF-16 to UTF-8 and
// back, the size query and buffers exactly as large as asked; and the
// system code page through iconv (the locale names EUC-JP here) for
// consistency: what was decoded without a replacement encodes back.
#include "platform/base.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {

// Runs fuzzed bytes through the platform's conversion functions and aborts at the first broken
// rule. One input value picks the path: bytes as UTF-8, bytes as UTF-16 units, or bytes in the
// system code page. Decode and Encode wrap the platform calls and test the size rules on the way,
// while ReferenceDecode and Scalars work out the expected text without calling the platform. The
// locale has to be set before the first conversion, which LLVMFuzzerInitialize takes care of.
constexpr char16_t kReplacement = 0xFFFD;

// Aborts instead of returning an error, because the fuzzer records an input when the process dies;
// unlike assert, this also works in builds with NDEBUG.
void Check(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "code page: %s\n", what);
        std::abort();
    }
}

// Length of the well-formed UTF-8 sequence at s (0 when none starts there).
size_t WellFormedLength(const unsigned char* s, size_t n, char32_t* point) {
    // Reads s[0] without a check, so n must be at least 1. The code point is written only when the
    // result is not 0.
    unsigned char b = s[0];
    if (b < 0x80) {
        *point = b;
        return 1;
    }
    size_t length;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    // C0 and C1 are left out because they could only begin overlong forms of ASCII characters.
    if (b >= 0xC2 && b <= 0xDF) {
        length = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
        length = 3;
        // E0 followed by less than A0 would encode a value below 0x800, which has a shorter form.
        if (b == 0xE0) low = 0xA0;
        // ED followed by A0 or more would encode a surrogate, D800 to DFFF.
        if (b == 0xED) high = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
        length = 4;
        // F0 needs 90 or more, since smaller values fit in three bytes.
        if (b == 0xF0) low = 0x90;
        // F4 8F is the last allowed start; beyond it lie values above 10FFFF.
        if (b == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    // The length test comes first, so s[1] is not read past the end of a cut-off sequence.
    if (n < length || s[1] < low || s[1] > high) return 0;
    for (size_t k = 2; k < length; ++k)
        if (s[k] < 0x80 || s[k] > 0xBF) return 0;
    char32_t c = b & (length == 2 ? 0x1F : length == 3 ? 0x0F : 0x07);
    // Each further byte adds six bits. E2 82 AC: 2, then 0x82, then 0x20AC, the euro sign.
    for (size_t k = 1; k < length; ++k) c = (c << 6) | (s[k] & 0x3F);
    *point = c;
    return length;
}

// Expects a code point up to 10FFFF. 1F600 less 10000 is F600; its upper bits 3D give D83D and its
// lower ten bits 200 give DE00.
void Append(std::u16string& out, char32_t c) {
    if (c < 0x10000) {
        out += static_cast<char16_t>(c);
    } else {
        out += static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
        out += static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
    }
}

// One U+FFFD for each byte that starts no well-formed sequence.
std::u16string ReferenceDecode(const std::string& bytes) {
    std::u16string out;
    const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
    for (size_t i = 0; i < bytes.size();) {
        char32_t c;
        size_t length = WellFormedLength(s + i, bytes.size() - i, &c);
        if (length == 0) {
            out += kReplacement;
            // Advances by one byte only, so E2 82 41 gives two replacements and then the letter A.
            ++i;
        } else {
            Append(out, c);
            i += length;
        }
    }
    return out;
}

// Lone surrogates become U+FFFD.
std::u16string Scalars(const std::u16string& units) {
    std::u16string out;
    for (size_t i = 0; i < units.size(); ++i) {
        char16_t u = units[i];
        bool high = u >= 0xD800 && u <= 0xDBFF;
        if (high && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
            out += u;
            // The increment takes the low half along, so the loop does not meet it again as a lone
            // surrogate.
            out += units[++i];
        } else {
            out += (u >= 0xD800 && u <= 0xDFFF) ? kReplacement : u;
        }
    }
    return out;
}

std::u16string Decode(UINT codePage, const std::string& bytes) {
    int needed = MultiByteToWideChar(codePage, 0, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
    Check(needed >= 0 && (needed > 0 || bytes.empty()), "size query");
    std::unique_ptr<char16_t[]> wide(new char16_t[static_cast<size_t>(needed) + 1]);
    if (needed > 1) {
        // One unit short (0 would be a size query): refused, and nothing
        // written past the buffer.
        Check(MultiByteToWideChar(codePage, 0, bytes.data(), static_cast<int>(bytes.size()), wide.get(),
                                  needed - 1) == 0,
              "a short buffer is refused");
    }
    // Runs after the refused short call on the same buffer, so a failed attempt must not affect
    // the full one.
    int got = MultiByteToWideChar(codePage, 0, bytes.data(), static_cast<int>(bytes.size()), wide.get(), needed);
    Check(got == needed, "the count asked for is delivered");
    return std::u16string(wide.get(), static_cast<size_t>(got));
}

std::string Encode(UINT codePage, const std::u16string& units, BOOL* usedDefault) {
    int length = static_cast<int>(units.size());
    int needed = WideCharToMultiByte(codePage, 0, units.data(), length, nullptr, 0, nullptr, nullptr);
    Check(needed >= 0 && (needed > 0 || units.empty()), "size query (wide)");
    std::unique_ptr<char[]> bytes(new char[static_cast<size_t>(needed) + 1]);
    // With needed at 1, the short size would be 0, which asks for the size instead of testing a
    // refusal.
    if (needed > 1) {
        Check(WideCharToMultiByte(codePage, 0, units.data(), length, bytes.get(), needed - 1, nullptr, nullptr) == 0,
              "a short buffer is refused (wide)");
    }
    int got = WideCharToMultiByte(codePage, 0, units.data(), length, bytes.get(), needed, nullptr, usedDefault);
    Check(got == needed, "the count asked for is delivered (wide)");
    return std::string(bytes.get(), static_cast<size_t>(got));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Read once by the first conversion: the system code page goes through iconv.
    ::setenv("LC_ALL", "ja_JP.EUC-JP", 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider input(data, size);
    int what = input.ConsumeIntegralInRange<int>(0, 2);
    std::string bytes = input.ConsumeRemainingBytesAsString();
    if (what == 0) {
        std::u16string wide = Decode(CP_UTF8, bytes);
        Check(wide == ReferenceDecode(bytes), "UTF-8 decoding");
        // Starts as TRUE so that the check fails if the conversion leaves the flag untouched.
        BOOL defaulted = TRUE;
        std::string back = Encode(CP_UTF8, wide, &defaulted);
        Check(!defaulted, "UTF-8 holds every character");
        Check(Decode(CP_UTF8, back) == wide, "decoded text encodes back to the same text");
        // Bytes are compared only without a replacement: FF decodes to U+FFFD, which encodes as EF
        // BF BD and not as FF.
        if (wide.find(kReplacement) == std::u16string::npos) Check(back == bytes, "valid UTF-8 round trip");
    } else if (what == 1) {
        // An odd last byte is dropped. Copying into the string avoids reading 16-bit units from an
        // unaligned address.
        std::u16string units(bytes.size() / 2, u'\0');
        std::memcpy(units.data(), bytes.data(), units.size() * 2);
        BOOL defaulted = TRUE;
        std::string narrow = Encode(CP_UTF8, units, &defaulted);
        Check(Decode(CP_UTF8, narrow) == Scalars(units), "UTF-16 through UTF-8 and back");
    } else {
        std::u16string wide = Decode(CP_ACP, bytes);
        // Scalars changes nothing but lone surrogates, so equality means there were none.
        Check(Scalars(wide) == wide, "no lone surrogate from the system code page");
        BOOL defaulted = FALSE;
        std::string back = Encode(CP_ACP, wide, &defaulted);
        // Once a default character has stood in for something, the original text cannot come back,
        // so the comparison is skipped.
        if (!defaulted) Check(Decode(CP_ACP, back) == wide, "system code page round trip");
    }
    return 0;
}
