// Reply classification and the greeting's APOP timestamp: pure functions on
// memory, apart from the session so the fuzz target can drive them.
#include "library/reply_line.h"

#include <cstring>
#include <strings.h>

int PopClassifyReply(const char* line, int* positive, const char** text) {
    size_t length = std::strlen(line);
    size_t skip = 0;
    if (length >= 3 && ::strncasecmp(line, "+OK", 3) == 0) {
        *positive = 1;
        // A bare "+OK" has length 3 but skip 4, so the bound below puts *text on the terminator,
        // giving an empty text.
        skip = 4;
    } else if (length >= 4 && ::strncasecmp(line, "-ERR", 4) == 0) {
        *positive = 0;
        skip = 5;
    } else {
        return 0;
    }
    // The character after the status word is skipped, whatever it is.
    *text = skip <= length ? line + skip : line + length;
    return 1;
}

void PopTakeTimestamp(const char* replyText, char* timestamp, size_t size) {
    const char* open = std::strchr(replyText, '<');
    if (open == nullptr) return;
    size_t length = std::strlen(open);
    if (length > size - 1) length = size - 1;
    std::memcpy(timestamp, open, length);
    timestamp[length] = '\0';
    // The search runs on the shortened copy, so a timestamp whose ">" did not fit is emptied, not
    // kept in part.
    char* close = std::strchr(timestamp, '>');
    if (close == nullptr) {
        timestamp[0] = '\0';
        return;
    }
    close[1] = '\0';
    // Tested after the cut, so an "@" later in the greeting does not count.
    if (std::strchr(timestamp, '@') == nullptr) timestamp[0] = '\0';
}

int PopTakeResponseCode(const char* text, char* code, size_t size) {
    if (size > 0) code[0] = '\0';
    if (text[0] != '[') return 0;
    size_t length = 0;
    bool levelStarted = false;
    // Needs no end test: the terminator fails the printable check and returns 0.
    for (const char* p = text + 1;; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (c == ']') {
            // Refuses an empty last level, as in "[]" or "[SYS/]".
            if (!levelStarted) return 0;
            // "[SYS/TEMP]" counts 8 characters, slash included, and needs a size of 9 for the
            // terminator.
            if (length >= size) return 0;
            std::memcpy(code, text + 1, length);
            code[length] = '\0';
            return 1;
        }
        if (c == '/') {
            if (!levelStarted) return 0;
            levelStarted = false;
        } else if (c > 0x20 && c < 0x7F && c != '[') {
            levelStarted = true;
        } else {
            return 0;
        }
        ++length;
    }
}
