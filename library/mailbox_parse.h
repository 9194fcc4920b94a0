// The readers of the mailbox replies, on memory: the texts that follow the
// status word of "STAT", "LIST n", "UIDL n", and the lines of "XTND XLST".
#pragma once

#include "platform/win_types.h"

#include <cstddef>

// "STAT": the first run of digits is the count, the next run the size;
// either is 0 when absent.
void PopParseStat(const char* replyText, int* count, int* size);
// The STAT rule applied to the session's last reply: message count, last
// message and mailbox size (after a login and after "RSET").
struct PopSession;
void PopApplyStat(PopSession* session);
// "LIST n": the echoed number, then the size (0 when nothing follows); runs
// of blanks may stand before and between them.
DWORD PopParseListSize(const char* replyText);
// "UIDL n": the text after the echoed number (blanks before it allowed) and
// white space, trailing
// white space removed, cut to 127 characters; copied into uid (128 bytes).
int PopParseUid(const char* replyText, char uid[128]);

// One line of an "XTND XLST" list: false for the terminating ".", else true
// with the value (after "number field:", or the whole text after the number
// when there is no ":"). The value points into line, which is changed.
bool PopParseListLine(char* line, const char** value, size_t* length);
// The address in a "From" value: inside "<...>", else inside "(...)", else
// the whole value; an unclosed bracket runs to the end.
void PopPickSender(const char* value, const char** start, size_t* length);

inline bool PopIsDigit(char c) { return c >= '0' && c <= '9'; }
inline bool PopIsSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
