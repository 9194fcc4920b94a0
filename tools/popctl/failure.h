// How popctl fails: a library code with its text (and the server's reply),
// a failure of popctl's own (code 0), or a usage error; and the one table
// of exit statuses by cause.
#pragma once

#include <string>
#include <sysexits.h>

// Exit statuses besides <sysexits.h>'s: the run was interrupted (SIGINT,
// SIGTERM, SIGHUP), as a shell reports a death by SIGINT.
constexpr int kExitInterrupted = 130;

struct PopctlError {
    int code = 0;             // the library's code; 0 for popctl's own failures
    std::string text;         // what failed and why: the code's text, or popctl's own message
    std::string serverReply;  // the server's last reply, when it has one
    std::string reason;       // what the reply's response code says, when it has one
    int exitStatus = 0;       // the exit status for the cause; 0: ExitStatusFor decides
    std::string hint;         // what to try, when popctl knows
    std::string responseCode; // the reply's response code ("IN-USE"), when it has one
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
// The exit status of a failure: its own when set, else by its response
// code, else by the library's code.
int ExitStatusFor(const PopctlError& error);
// The worse of two exit statuses, as a run of several accounts reports
// them: any failure beats success, a temporary one (which a later run may
// clear) counts below every other, and of two others the first stays.
int WorseExitStatus(int kept, int next);
// The status for a response code, or 0 when it tells nothing of the cause.
int ExitStatusForResponseCode(const std::string& code);
// The status for a library code.
int ExitStatusForCode(int code);
// The cause of an exit status in one word ("network", "authentication",
// ...), as --json names it.
std::string CauseWord(int exitStatus);
// The one line popctl prints for it, without "popctl: " and the line end.
std::string ErrorLine(const PopctlError& error);
// Throws the thread's last library error, or fallbackCode when none is
// recorded (a "-ERR" reply records none). With a handle, the text of the
// session's last reply goes with it: pass -1 where that reply is not the
// one that failed.
[[noreturn]] void ThrowLibraryError(int handle, int fallbackCode, const std::string& context = "");
// popctl's own failure with the exit status of its cause (EX_CONFIG,
// EX_TEMPFAIL, ...); EX_SOFTWARE unless the cause has its own.
[[noreturn]] void ThrowOwnError(const std::string& text, int exitStatus = EX_SOFTWARE);
