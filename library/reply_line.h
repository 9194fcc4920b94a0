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
