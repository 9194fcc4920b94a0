// The readers of the mailbox replies, on memory: the texts that follow the
// status word of "STAT", "LIST n", "UIDL n", and the lines of "XTND XLST".
#pragma once

#include "platform/win_types.h"

#include <cstddef>
#include <cstdint>

// A decimal number up to its first non-digit (0 for none), leading zeros
// allowed; false when it does not fit 63 bits: a server's number is never
// wrapped.
bool PopParseDecimal(const char* text, int64_t* value);
// "STAT": the first run of digits is the count, the next run the size (0
// when absent). False when there is no count or a number does not fit.
bool PopParseStat(const char* replyText, int64_t* count, int64_t* size);
// The STAT rule applied to the session's last reply: message count, last
// message and mailbox size (after a login and after "RSET"). 0, or 26712
// for a reply that cannot be read, the counters then unchanged.
struct PopSession;
int PopApplyStat(PopSession* session);
// "LIST n": the echoed number, then the size (0 when nothing follows); runs
// of blanks may stand before and between them. False when the size does not
// fit.
bool PopParseListSize(const char* replyText, int64_t* size);
// A count or size as a 32-bit result: the largest int when it does not fit.
inline int PopLimitToInt(int64_t value) { return value > INT32_MAX ? INT32_MAX : static_cast<int>(value); }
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
