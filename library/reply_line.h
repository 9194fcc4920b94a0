// Reply classification and the greeting's APOP timestamp, on memory.
#pragma once

#include <cstddef>

// 1 when line begins with "+OK" or "-ERR" (any case): *positive is set and
// *text points after the status word and the one character that follows
// it. 0 for any other line (nothing is set).
int PopClassifyReply(const char* line, int* positive, const char** text);
// From the first "<" of replyText, at most size - 1 characters, cut after the
// first ">"; emptied when there is no ">" or no "@". Unchanged without "<".
void PopTakeTimestamp(const char* replyText, char* timestamp, std::size_t size);
// The response code (RFC 2449) in brackets at the very start of a "-ERR"
// text, without its brackets: levels of printable characters other than
// blank, brackets and "/", joined by "/". 1 with the code in code; 0 with
// code emptied when the text has none, a malformed one, or one that does
// not fit in size - 1 characters.
int PopTakeResponseCode(const char* text, char* code, std::size_t size);
