/*
 * Turns the encoded words of a mail header into readable text, first as UTF-8 and then in the
 * charset of the user's locale. ParseWord takes one word apart and undoes its Q or B coding into
 * raw bytes; DecodeEncodedWords gathers the bytes of neighbouring words before ToUtf8 converts
 * them. A word that fails at either stage is shown as it was written, so no error reaches the
 * caller. The functions share no state, and the environment is read afresh at each call of
 * LocaleCharset.
 */
#include "tools/popctl/encoded_words.h"

#include <cerrno>
#include <cstdlib>
#include <iconv.h>
#include <strings.h>

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Appends as it goes, so after false out may hold what came before the bad escape.
bool DecodeQ(const std::string& text, std::string& out) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '_') {
            out += ' ';
        } else if (c == '=') {
            // Both hex digits must lie inside the text: in "a=C" the '=' is at 1, and 1 + 2
            // reaches the size 3, so the word is invalid.
            if (i + 2 >= text.size()) return false;
            int high = HexValue(text[i + 1]), low = HexValue(text[i + 2]);
            if (high < 0 || low < 0) return false;
            out += static_cast<char>(high * 16 + low);
            i += 2;
        } else {
            out += c;
        }
    }
    return true;
}

int Base64Value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Padding may be missing (some mailers leave it out); anything else that is
// not base64, or padding in the middle, makes the word invalid.
bool DecodeB(const std::string& text, std::string& out) {
    std::size_t end = text.size();
    while (end > 0 && text[end - 1] == '=') --end;
    if (text.size() - end > 2) return false;
    unsigned bits = 0;
    int count = 0;
    for (std::size_t i = 0; i < end; ++i) {
        int v = Base64Value(text[i]);
        if (v < 0) return false;
        // Each digit brings six bits, and a byte leaves once eight are there: for "QUI=" the
        // values 16, 20 and 8 give 0x41 at 12 bits (4 stay), then 0x42 at 10 (2 stay). Bits
        // shifted out at the top were written long before.
        bits = (bits << 6) | static_cast<unsigned>(v);
        count += 6;
        if (count >= 8) {
            count -= 8;
            out += static_cast<char>((bits >> count) & 0xFF);
        }
    }
    // A last group of 4, 3 or 2 digits leaves 0, 2 or 4 bits over; a single digit leaves 6.
    return count < 6;  // one base64 digit alone is no byte
}

// bytes in charset as UTF-8; false when iconv knows no such charset or the
// bytes are not text in it.
bool ToUtf8(const std::string& bytes, const std::string& charset, std::string& out) {
    if (strcasecmp(charset.c_str(), "ISO-8859-1") == 0 || strcasecmp(charset.c_str(), "LATIN1") == 0) {
        for (unsigned char c : bytes) {
            if (c < 0x80) {
                out += static_cast<char>(c);
            } else {
                // A Latin-1 byte is its own code point, so two UTF-8 bytes hold it: 0xFC becomes
                // 0xC3 0xBC.
                out += static_cast<char>(0xC0 | (c >> 6));
                out += static_cast<char>(0x80 | (c & 0x3F));
            }
        }
        return true;
    }
    iconv_t cd = ::iconv_open("UTF-8", charset.c_str());
    if (cd == reinterpret_cast<iconv_t>(-1)) return false;
    std::string result;
    char* in = const_cast<char*>(bytes.data());
    std::size_t inLeft = bytes.size();
    bool ok = true;
    // iconv moves in and inLeft past what it converted. E2BIG only means that buffer is full, so
    // the next round goes on with an empty one; any other error, a character cut off at the end
    // included, fails the whole text.
    while (inLeft > 0) {
        char buffer[1024];
        char* outPtr = buffer;
        std::size_t outLeft = sizeof buffer;
        std::size_t n = ::iconv(cd, &in, &inLeft, &outPtr, &outLeft);
        result.append(buffer, static_cast<std::size_t>(outPtr - buffer));
        if (n == static_cast<std::size_t>(-1) && errno != E2BIG) {
            ok = false;
            break;
        }
    }
    ::iconv_close(cd);
    // On failure out stays untouched; the part already converted is dropped with result.
    if (ok) out += result;
    return ok;
}

// A control character from a word becomes '?'.
void AppendShown(const std::string& text, std::string& out) {
    // The cast keeps the bytes of multi-byte UTF-8 characters: as signed chars they would be
    // negative, thus below 0x20, and turn into '?'.
    for (char c : text) out += (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) ? '?' : c;
}

// Filled in by ParseWord and to be read only after it returned true: end is not set before that.
struct Word {
    std::size_t end;      // just past "?="
    std::string charset;  // without an RFC 2231 "*language"
    std::string bytes;    // decoded, still in charset
};

// The encoded word starting at value[at] ("=?"), or false.
bool ParseWord(const std::string& value, std::size_t at, Word& word) {
    std::size_t charsetEnd = value.find('?', at + 2);
    if (charsetEnd == std::string::npos || charsetEnd == at + 2) return false;
    if (charsetEnd + 2 >= value.size() || value[charsetEnd + 2] != '?') return false;
    char encoding = value[charsetEnd + 1];
    std::size_t textStart = charsetEnd + 3;
    // The search starts behind the '?' that follows the encoding letter. Otherwise a Q text
    // beginning with an escape, as in "?Q?=C3?=", would seem to end at once.
    std::size_t textEnd = value.find("?=", textStart);
    if (textEnd == std::string::npos) return false;
    std::string text = value.substr(textStart, textEnd - textStart);
    for (char c : text)
        if (IsSpace(c) || c == '?') return false;
    word.charset = value.substr(at + 2, charsetEnd - at - 2);
    for (char c : word.charset)
        if (IsSpace(c)) return false;
    std::size_t star = word.charset.find('*');
    if (star != std::string::npos) word.charset.resize(star);
    if (word.charset.empty()) return false;
    // The caller passes the same Word again after a failed try, which may have left half a text
    // here.
    word.bytes.clear();
    bool ok = (encoding == 'Q' || encoding == 'q')   ? DecodeQ(text, word.bytes)
              : (encoding == 'B' || encoding == 'b') ? DecodeB(text, word.bytes)
                                                     : false;
    if (!ok) return false;
    word.end = textEnd + 2;
    return true;
}

}  // namespace

std::string DecodeEncodedWords(const std::string& value) {
    std::string out;
    std::size_t at = 0;
    while (at < value.size()) {
        // A "=?" that starts no valid word is passed over, and the search resumes one character
        // later; the skipped text is copied along with whatever precedes the next word.
        std::size_t start = value.find("=?", at);
        Word word;
        while (start != std::string::npos && !ParseWord(value, start, word)) start = value.find("=?", start + 1);
        if (start == std::string::npos) {
            out.append(value, at, std::string::npos);
            break;
        }
        out.append(value, at, start - at);
        // A run of words separated only by white space; a character split
        // across two words of one charset is joined before converting.
        std::string source = value.substr(start, word.end - start);
        std::string charset = word.charset, bytes = word.bytes;
        std::size_t end = word.end;
        for (;;) {
            std::size_t next = end;
            while (next < value.size() && IsSpace(value[next])) ++next;
            Word following;
            // Without white space between them the next word is not joined; the outer loop decodes
            // it as a run of its own.
            if (next == end || next >= value.size() || value.compare(next, 2, "=?") != 0 ||
                !ParseWord(value, next, following))
                break;
            if (strcasecmp(following.charset.c_str(), charset.c_str()) == 0) {
                // For "=?UTF-8?Q?=C3?= =?UTF-8?Q?=BC?=" bytes becomes C3 BC, one character, where
                // either half alone would fail to convert. source grows with it, white space
                // included, to restore the stretch if the conversion fails.
                bytes += following.bytes;
                source.append(value, end, following.end - end);
            } else {
                // A new charset ends the group: what was gathered is converted in its own charset
                // before the new word starts the next group.
                std::string decoded;
                if (ToUtf8(bytes, charset, decoded)) AppendShown(decoded, out);
                else out += source;
                charset = following.charset;
                bytes = following.bytes;
                source = value.substr(next, following.end - next);
            }
            end = following.end;
        }
        // The last group is still pending here, as the loop converts one only when the charset
        // changes.
        std::string decoded;
        if (ToUtf8(bytes, charset, decoded)) AppendShown(decoded, out);
        else out += source;
        // end lies just past the last word, so white space before ordinary text is kept.
        at = end;
    }
    return out;
}

std::string LocaleCharset() {
    const char* name = nullptr;
    // The first variable that is set and not empty decides, even if it names no charset: with
    // LC_ALL=C a charset in LANG is not looked at.
    for (const char* variable : {"LC_ALL", "LC_CTYPE", "LANG"}) {
        const char* v = std::getenv(variable);
        if (v && *v) {
            name = v;
            break;
        }
    }
    if (!name) return "UTF-8";
    std::string locale = name;
    // The charset stands between '.' and '@': "de_DE.ISO-8859-15@euro" gives "ISO-8859-15".
    std::size_t dot = locale.find('.');
    if (dot == std::string::npos) return "UTF-8";
    std::string charset = locale.substr(dot + 1);
    std::size_t at = charset.find('@');
    if (at != std::string::npos) charset.resize(at);
    return charset.empty() ? "UTF-8" : charset;
}

std::string FromUtf8(const std::string& text, const std::string& charset) {
    if (strcasecmp(charset.c_str(), "UTF-8") == 0 || strcasecmp(charset.c_str(), "utf8") == 0) return text;
    iconv_t cd = ::iconv_open(charset.c_str(), "UTF-8");
    // For a charset iconv does not know, the text stays UTF-8.
    if (cd == reinterpret_cast<iconv_t>(-1)) return text;
    std::string out;
    char* in = const_cast<char*>(text.data());
    std::size_t inLeft = text.size();
    while (inLeft > 0) {
        char buffer[1024];
        char* outPtr = buffer;
        std::size_t outLeft = sizeof buffer;
        std::size_t n = ::iconv(cd, &in, &inLeft, &outPtr, &outLeft);
        out.append(buffer, static_cast<std::size_t>(outPtr - buffer));
        if (n == static_cast<std::size_t>(-1) && errno != E2BIG) {
            // One character the charset lacks (or a stray byte): '?' for it.
            out += '?';
            ++in;
            --inLeft;
            // Continuation bytes (10xxxxxx) belong to the character just replaced: a euro sign, E2
            // 82 AC, gives one '?' and not three.
            while (inLeft > 0 && (static_cast<unsigned char>(*in) & 0xC0) == 0x80) {
                ++in;
                --inLeft;
            }
            ::iconv(cd, nullptr, nullptr, nullptr, nullptr);
        }
    }
    ::iconv_close(cd);
    return out;
}

std::string DisplayHeaderText(const std::string& value) { return FromUtf8(DecodeEncodedWords(value), LocaleCharset()); }
