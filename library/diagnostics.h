// What the library keeps for a caller that explains a failure or shows the
// exchange: the record of the last failed connect and the line hook.
#pragma once

#include <cstddef>

// The connect of this thread has reached step (POP_CONNECT_STEP_...).
void PopNoteConnectStep(int step);
// The socket library's number for the connect attempt that just failed.
void PopNoteSocketError(int error);
// A connect failed with code: the record takes what the session shows (its
// last reply, the server certificate) before the session is freed.
void PopNoteConnectFailure(int handle, int code);

// Hands a line (without its CR LF) to the thread's hook, if any; a sent
// line's secret arguments are masked first.
void PopShowLine(int handle, int direction, const char* line, std::size_t length);
// A sent SASL line: "AUTH" with its mechanism, the rest masked.
void PopShowSaslLine(int handle, const char* line, std::size_t length);
void PopShowSecured(int handle);
