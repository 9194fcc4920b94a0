// How popctl fails: a library code with its text (and the server's reply),
// a failure of popctl's own (code 0), or a usage error.
#pragma once

#include <string>

struct PopctlError {
    int code = 0;             // the library's code; 0 for popctl's own failures
    std::string text;         // the code's text, or popctl's own message
    std::string serverReply;  // the server's last reply, when it has one
    std::string reason;       // what the reply's response code says, when it has one
    int exitStatus = 0;       // a <sysexits.h> status for the cause; 0: the usual one (1)
};

struct UsageError {
    std::string text;
    std::string command;  // the command whose usage to show, or "" for the general one
};

// The library's text for a code.
std::string ErrorText(int code);
// What a response code of a "-ERR" reply ("IN-USE", "AUTH", ...) tells the
// user, the code named in parentheses.
std::string ResponseCodeReason(const std::string& code);
// Throws the thread's last library error, or fallbackCode when none is
// recorded (a "-ERR" reply records none). With a handle, the text of the
// session's last reply goes with it: pass -1 where that reply is not the
// one that failed.
[[noreturn]] void ThrowLibraryError(int handle, int fallbackCode, const std::string& context = "");
[[noreturn]] void ThrowOwnError(const std::string& text);
// A failure of popctl's own with its exit status (EX_CONFIG, EX_TEMPFAIL, ...).
[[noreturn]] void ThrowOwnError(const std::string& text, int exitStatus);
