// Code-page conversion between the system code page (the locale's character
// set, UTF-8 when the locale names none) and UTF-16.
#include "platform/base.h"

#include <iconv.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Converts text between a byte code page and UTF-16, going through a complete temporary result in
// either direction. An empty charset name selects the UTF-8 routines written here, and other names
// go to iconv. Narrow to wide decodes straight to UTF-16, while wide to narrow first builds a list
// of code points. Both paths end in Deliver, which measures or copies, and the temporaries are
// wiped afterwards. A call that only asks for the size therefore does the whole conversion too.
constexpr DWORD ERROR_INSUFFICIENT_BUFFER = 122;
constexpr char16_t kReplacement = 0xFFFD;

// The character set named by the locale variables, lower case without
// punctuation ("utf8", "iso88591"); empty means UTF-8.
std::string LocaleCharset() {
    const char* locale = nullptr;
    // The first variable that is set and not empty decides alone: with LC_ALL=C and
    // LANG=de_DE.ISO-8859-1 the result is empty, because "C" has no dot and LANG is not consulted.
    for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
        const char* value = std::getenv(name);
        if (value != nullptr && *value != '\0') {
            locale = value;
            break;
        }
    }
    if (locale == nullptr) return {};
    const char* dot = std::strchr(locale, '.');
    if (dot == nullptr) return {};
    // "de_DE.ISO-8859-15@euro" yields "ISO-8859-15". Case and punctuation stay, as this spelling
    // is what iconv_open later receives.
    std::string charset(dot + 1);
    if (size_t at = charset.find('@'); at != std::string::npos) charset.resize(at);
    return charset;
}

// Folds a copy for the comparison, so "UTF-8" and "utf8" both match; a name without letters or
// digits also counts as UTF-8.
bool IsUtf8(const std::string& charset) {
    std::string folded;
    for (char c : charset)
        if (std::isalnum(static_cast<unsigned char>(c))) folded += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return folded.empty() || folded == "utf8";
}

const std::string& SystemCharset() {
    // Worked out once, on first use, so later changes to the locale variables have no effect.
    // Every spelling of UTF-8 is stored as the empty string, which callers test for.
    static const std::string charset = [] {
        std::string named = LocaleCharset();
        return IsUtf8(named) ? std::string() : named;
    }();
    return charset;
}

// The texts converted may be passwords: every buffer of a conversion is
// sized for the whole text (where a charset may need more, it grows by
// moving into a larger buffer and wiping the old), and wiped when done.
template <typename Text>
void Wipe(Text& text) {
    // Growing to the capacity stays in the same buffer and brings bytes beyond the current length
    // into the range to be cleared.
    text.resize(text.capacity());
    if (!text.empty())  // an empty vector's data() may be null
        ::explicit_bzero(text.data(), text.size() * sizeof(typename Text::value_type));
    text.clear();
}

// An ordinary append that grows would free the old buffer with the text still in it. Here 10
// characters plus 3, with room for 12, move to a buffer reserved for 26, and the old one is wiped
// before the swap. The data must not point into out, since it is read after that wipe.
template <typename Char>
void AppendWithoutCopies(std::basic_string<Char>& out, const Char* data, size_t n) {
    if (out.size() + n > out.capacity()) {
        std::basic_string<Char> larger;
        larger.reserve(2 * (out.size() + n));
        larger.append(out);
        Wipe(out);
        out.swap(larger);
    }
    out.append(data, n);
}

void AppendCodePoint(std::u16string& out, char32_t c) {
    // U+1F600 less 0x10000 is 0xF600; its upper ten bits, 0x3D, give 0xD83D and its lower ten,
    // 0x200, give 0xDE00.
    if (c >= 0x10000) {
        c -= 0x10000;
        out += static_cast<char16_t>(0xD800 + (c >> 10));
        out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
    } else {
        out += static_cast<char16_t>(c);
    }
}

// Invalid sequences become U+FFFD, one for each byte that cannot start one.
std::u16string DecodeUtf8(const unsigned char* s, size_t n) {
    std::u16string out;
    // One byte never yields more than one unit, and four bytes yield two, so out does not
    // reallocate and leave an unwiped copy behind.
    out.reserve(n);
    size_t i = 0;
    while (i < n) {
        unsigned char b = s[i];
        if (b < 0x80) {
            out += b;
            ++i;
            continue;
        }
        // The number of continuation bytes expected, or -1 for a byte that cannot lead. The test
        // for 0xE0 also catches 0xF5 and above, which the next line turns back to -1.
        int extra = b >= 0xF0 && b <= 0xF4 ? 3 : b >= 0xE0 ? 2 : b >= 0xC2 && b <= 0xDF ? 1 : -1;
        if (b >= 0xF5) extra = -1;
        char32_t c = extra == 3 ? b & 0x07 : extra == 2 ? b & 0x0F : b & 0x1F;
        bool valid = extra > 0;
        for (int k = 1; valid && k <= extra; ++k) {
            if (i + k >= n || (s[i + k] & 0xC0) != 0x80) valid = false;
            else c = (c << 6) | (s[i + k] & 0x3F);
        }
        // Refuses overlong forms, surrogates and values past U+10FFFF: E0 80 AF would give 0x2F,
        // which is below 0x800. Overlong two-byte forms are already excluded, as leads start at
        // 0xC2.
        if (valid && ((extra == 2 && (c < 0x800 || (c >= 0xD800 && c <= 0xDFFF))) || (extra == 3 && (c < 0x10000 || c > 0x10FFFF))))
            valid = false;
        if (!valid) {
            out += kReplacement;
            // Only the lead byte is skipped, so decoding resumes at the next one: E2 82 41 becomes
            // U+FFFD, U+FFFD, "A".
            ++i;
            continue;
        }
        AppendCodePoint(out, c);
        i += static_cast<size_t>(extra) + 1;
    }
    return out;
}

// Code points of UTF-16 text; a lone surrogate becomes U+FFFD.
std::vector<char32_t> CodePoints(const char16_t* w, size_t n) {
    std::vector<char32_t> points;
    points.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        char32_t c = w[i];
        // The bound on i + 1 makes a high surrogate at the very end count as a lone one.
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < n && w[i + 1] >= 0xDC00 && w[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (w[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = kReplacement;
        }
        points.push_back(c);
    }
    return points;
}

std::string EncodeUtf8(const std::vector<char32_t>& points) {
    std::string out;
    // Four bytes is the longest form, so out never has to grow.
    out.reserve(points.size() * 4);
    for (char32_t c : points) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

std::u16string DecodeCharset(const std::string& charset, const char* s, size_t n) {
    // Naming the byte order keeps iconv from writing a byte-order mark into the text. A charset
    // iconv does not know is decoded as UTF-8.
    iconv_t cd = ::iconv_open("UTF-16LE", charset.c_str());
    if (cd == reinterpret_cast<iconv_t>(-1)) return DecodeUtf8(reinterpret_cast<const unsigned char*>(s), n);
    std::u16string out;
    out.reserve(n);  // a byte starts at most one character
    char* in = const_cast<char*>(s);
    size_t inLeft = n;
    char16_t unit[8];
    while (inLeft > 0) {
        char* outPtr = reinterpret_cast<char*>(unit);
        size_t outLeft = sizeof unit;
        size_t result = ::iconv(cd, &in, &inLeft, &outPtr, &outLeft);
        // Units produced before an error are kept first, so the replacement lands in the right
        // place. E2BIG only means the eight units are full, and the next pass continues from the
        // advanced input.
        AppendWithoutCopies(out, unit, (sizeof unit - outLeft) / sizeof(char16_t));
        if (result == static_cast<size_t>(-1) && errno != E2BIG) {
            AppendWithoutCopies(out, &kReplacement, 1);  // an invalid or cut byte
            ++in;
            --inLeft;
        }
    }
    ::explicit_bzero(unit, sizeof unit);
    ::iconv_close(cd);
    return out;
}

std::string EncodeCharset(const std::string& charset, const std::vector<char32_t>& points, char fallback,
                          bool& usedDefault) {
    iconv_t cd = ::iconv_open(charset.c_str(), "UTF-32LE");
    if (cd == reinterpret_cast<iconv_t>(-1)) return EncodeUtf8(points);
    std::string out;
    out.reserve(points.size() * 2);
    char32_t point = 0;
    char bytes[16];
    // One code point per call confines a failure to that character. After one, the fallback is
    // written and the call with null arguments puts the descriptor back in its initial state.
    for (char32_t c : points) {
        point = c;
        char* in = reinterpret_cast<char*>(&point);
        size_t inLeft = sizeof point;
        char* outPtr = bytes;
        size_t outLeft = sizeof bytes;
        if (::iconv(cd, &in, &inLeft, &outPtr, &outLeft) == static_cast<size_t>(-1)) {
            AppendWithoutCopies(out, &fallback, 1);
            usedDefault = true;
            ::iconv(cd, nullptr, nullptr, nullptr, nullptr);
        } else {
            AppendWithoutCopies(out, bytes, sizeof bytes - outLeft);
        }
    }
    ::explicit_bzero(bytes, sizeof bytes);
    ::explicit_bzero(&point, sizeof point);
    ::iconv_close(cd);
    return out;
}

template <typename Char>
int Deliver(const std::basic_string<Char>& converted, Char* out, int outSize) {
    int needed = static_cast<int>(converted.size());
    // Size 0 asks for the length. A buffer that is too small receives nothing at all, not a
    // shortened text.
    if (outSize == 0) return needed;
    if (needed > outSize) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    std::memcpy(out, converted.data(), converted.size() * sizeof(Char));
    return needed;
}

}  // namespace

int MultiByteToWideChar(UINT codePage, DWORD, const char* text, int length, char16_t* wide, int wideSize) {
    if (text == nullptr || wideSize < 0 || (wideSize > 0 && wide == nullptr)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // A negative length takes in the terminator, so it is converted and counted; with an explicit
    // length no zero is added to the output.
    size_t n = length < 0 ? std::strlen(text) + 1 : static_cast<size_t>(length);
    const std::string& charset = codePage == CP_UTF8 ? std::string() : SystemCharset();
    std::u16string converted = charset.empty() ? DecodeUtf8(reinterpret_cast<const unsigned char*>(text), n)
                                               : DecodeCharset(charset, text, n);
    int result = Deliver(converted, wide, wideSize);
    Wipe(converted);
    return result;
}

int WideCharToMultiByte(UINT codePage, DWORD, const char16_t* wide, int length, char* text, int size,
                        const char* defaultChar, BOOL* usedDefault) {
    if (wide == nullptr || size < 0 || (size > 0 && text == nullptr)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    size_t n = length;
    if (length < 0) {
        n = 0;
        while (wide[n] != 0) ++n;
        ++n;
    }
    std::vector<char32_t> points = CodePoints(wide, n);
    bool defaulted = false;
    const std::string& charset = codePage == CP_UTF8 ? std::string() : SystemCharset();
    std::string converted = charset.empty()
                                ? EncodeUtf8(points)
                                : EncodeCharset(charset, points, defaultChar ? *defaultChar : '?', defaulted);
    // Only the iconv path can set this: with UTF-8, a lone surrogate replaced by U+FFFD still
    // reports FALSE.
    if (usedDefault != nullptr) *usedDefault = defaulted ? TRUE : FALSE;
    int result = Deliver(converted, text, size);
    Wipe(converted);
    Wipe(points);
    return result;
}
