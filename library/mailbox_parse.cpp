#include "library/mailbox_parse.h"

#include <cstring>

namespace {

const char* SkipDigits(const char* text) {
    while (PopIsDigit(*text)) ++text;
    return text;
}

const char* SkipSpace(const char* text) {
    while (PopIsSpace(*text)) ++text;
    return text;
}

// Length of text once trailing white space is left out.
size_t TrimmedLength(const char* text) {
    size_t length = std::strlen(text);
    while (length > 0 && PopIsSpace(text[length - 1])) --length;
    return length;
}

}  // namespace

bool PopParseDecimal(const char* text, int64_t* value) {
    int64_t result = 0;
    for (; PopIsDigit(*text); ++text) {
        int digit = *text - '0';
        if (result > (INT64_MAX - digit) / 10) return false;
        result = result * 10 + digit;
    }
    *value = result;
    return true;
}

bool PopParseStat(const char* replyText, int64_t* count, int64_t* size) {
    // A copy of at most 511 characters, as the reply text holds no more.
    char text[512];
    std::strncpy(text, replyText, 511);
    text[511] = 0;
    char* p = text;
    while (*p && !PopIsDigit(*p)) ++p;
    char* countText = p;
    p = const_cast<char*>(SkipDigits(p));
    while (*p && !PopIsDigit(*p)) *p++ = 0;
    // A reply without a count says nothing about the mailbox.
    if (!PopIsDigit(*countText)) return false;
    return PopParseDecimal(countText, count) && PopParseDecimal(p, size);
}

// "n size" and "n uid", with runs of blanks before and between the fields.
bool PopParseListSize(const char* replyText, int64_t* size) {
    const char* p = SkipDigits(SkipSpace(replyText));
    while (*p && !PopIsDigit(*p)) ++p;
    return PopParseDecimal(p, size);
}

int PopParseUid(const char* replyText, char uid[128]) {
    const char* p = SkipSpace(SkipDigits(SkipSpace(replyText)));
    size_t length = TrimmedLength(p);
    if (length > 127) length = 127;
    std::memcpy(uid, p, length);
    uid[length] = 0;
    return static_cast<int>(length);
}

bool PopParseListLine(char* line, const char** value, size_t* length) {
    char* p = const_cast<char*>(SkipSpace(SkipDigits(line)));
    p[TrimmedLength(p)] = 0;
    if (std::strcmp(p, ".") == 0) return false;
    if (char* colon = std::strchr(p, ':')) p = const_cast<char*>(SkipSpace(colon + 1));
    *value = p;
    *length = std::strlen(p);
    return true;
}

void PopPickSender(const char* value, const char** start, size_t* length) {
    const char* open = std::strchr(value, '<');
    char close = '>';
    if (open == nullptr) {
        open = std::strchr(value, '(');
        close = ')';
    }
    if (open == nullptr) {
        *start = value;
        *length = std::strlen(value);
        return;
    }
    *start = open + 1;
    const char* end = std::strchr(*start, close);
    *length = end ? static_cast<size_t>(end - *start) : std::strlen(*start);
}
