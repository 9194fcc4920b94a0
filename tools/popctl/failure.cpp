/*
 * Builds popctl's errors and turns them into what the user and the calling program see.
 * ThrowLibraryError and ThrowOwnError fill a PopctlError and throw it; from the caught error,
 * ErrorLine makes the printed line and ExitStatusFor the exit status, which CauseWord puts into a
 * word. The statuses are chosen here by cause, so the two ways of failing end in the same set of
 * values.
 */
#include "tools/popctl/failure.h"

#include "library/popclient.h"

#include <string>

std::string ErrorText(int code) {
    char text[256] = {};
    if (PopGetErrorText(code, text, sizeof text) <= 0) return "Unknown error";
    return text;
}

std::string ResponseCodeReason(const std::string& code) {
    struct Reason {
        const char* code;
        const char* text;
    };
    static const Reason kReasons[] = {
        {POP_RESPONSE_IN_USE, "the mailbox is locked by another client"},
        {POP_RESPONSE_LOGIN_DELAY, "the server wants more time between logins"},
        {POP_RESPONSE_AUTH, "the server refused the credentials"},
        {POP_RESPONSE_SYS_TEMP, "a temporary failure of the server; try again later"},
        {POP_RESPONSE_SYS_PERM, "a lasting failure of the server"},
    };
    // The comparison is exact, case included; a code not in the table is still named to the user
    // by the line after the loop.
    for (const Reason& r : kReasons)
        if (code == r.code) return std::string(r.text) + " (" + code + ")";
    return "response code " + code;
}

int ExitStatusForResponseCode(const std::string& code) {
    // RFC 2449 and RFC 3206: the server says whether to wait or to fix
    // something, which is the distinction a caller needs.
    if (code == POP_RESPONSE_IN_USE || code == POP_RESPONSE_LOGIN_DELAY || code == POP_RESPONSE_SYS_TEMP)
        return EX_TEMPFAIL;
    if (code == POP_RESPONSE_AUTH) return EX_NOPERM;
    if (code == POP_RESPONSE_SYS_PERM) return EX_UNAVAILABLE;
    // 0 is no success here: it sends ExitStatusFor on to the library's code.
    return 0;
}

// Expects a failure: code 0 would fall to the default and give EX_SOFTWARE.
int ExitStatusForCode(int code) {
    switch (code) {
    case POP_ERROR_INVALID_HOST:
        return EX_NOHOST;
    case POP_ERROR_CONNECT:
        return EX_TEMPFAIL;
    case POP_ERROR_TIMEOUT:
    case POP_ERROR_READ:
    case POP_ERROR_WRITE:
    case POP_ERROR_CLOSED:
        return EX_IOERR;
    case POP_ERROR_INVALID_RESPONSE:
    case POP_ERROR_UNEXPECTED_REPLY:
    case POP_ERROR_INVALID_MESSAGE:
    case POP_ERROR_INVALID_COMMAND:
    case POP_ERROR_SUBMIT:
    case POP_ERROR_SECURITY_CONTEXT:
        return EX_PROTOCOL;
    case POP_ERROR_LOGIN:
    case POP_ERROR_AUTH_FAILED:
    case POP_ERROR_CHANGE_PASSWORD:
    case POP_ERROR_SERVER_CERTIFICATE:
        return EX_NOPERM;
    case POP_ERROR_AUTH_TYPE:
        return EX_UNAVAILABLE;
    case POP_ERROR_STORE:
        return EX_CANTCREAT;
    case POP_ERROR_CLIENT_CREDENTIALS:
        return EX_CONFIG;
    case POP_ERROR_CANCELED:
        return kExitInterrupted;
    default:
        return EX_SOFTWARE;
    }
}

int WorseExitStatus(int kept, int next) {
    // Meant to be applied account by account, starting from 0: EX_TEMPFAIL then EX_NOPERM gives
    // EX_NOPERM, a later EX_TEMPFAIL or 0 does not change that, and EX_TEMPFAIL followed by 0
    // stays EX_TEMPFAIL.
    if (kept == 0 || (kept == EX_TEMPFAIL && next != 0)) return next;
    return kept;
}

int ExitStatusFor(const PopctlError& error) {
    if (error.exitStatus != 0) return error.exitStatus;
    // The response code goes before the library's code because it is more precise: a login refused
    // with IN-USE is EX_TEMPFAIL, while POP_ERROR_LOGIN alone would give EX_NOPERM.
    if (int status = ExitStatusForResponseCode(error.responseCode)) return status;
    return error.code != 0 ? ExitStatusForCode(error.code) : EX_SOFTWARE;
}

// For failures only: 0 has no case of its own and would come out as "internal", like EX_SOFTWARE.
std::string CauseWord(int exitStatus) {
    switch (exitStatus) {
    case EX_USAGE:
        return "usage";
    case EX_DATAERR:
        return "bad-input";
    case EX_NOINPUT:
        return "cannot-read";
    case EX_NOHOST:
        return "unknown-host";
    case EX_UNAVAILABLE:
        return "unavailable";
    case EX_CANTCREAT:
        return "cannot-write";
    case EX_IOERR:
        return "network";
    case EX_TEMPFAIL:
        return "temporary";
    case EX_PROTOCOL:
        return "protocol";
    case EX_NOPERM:
        return "authentication";
    case EX_CONFIG:
        return "configuration";
    case kExitInterrupted:
        return "interrupted";
    default:
        return "internal";
    }
}

std::string ErrorLine(const PopctlError& e) {
    std::string line = e.text;
    // Empty parts are left out together with their separators, so an error of popctl's own may be
    // just its text.
    if (!e.reason.empty()) line += ": " + e.reason;
    if (!e.serverReply.empty()) line += "; server: " + e.serverReply;
    if (!e.hint.empty()) line += "; " + e.hint;
    // The library's code last, for reference.
    if (e.code != 0) line += " (error " + std::to_string(e.code) + ")";
    return line;
}

void ThrowLibraryError(int handle, int fallbackCode, const std::string& context) {
    PopctlError e;
    // Read before the other library calls below, so the code cannot be one that they left behind.
    e.code = PopGetLastError();
    if (e.code == 0) e.code = fallbackCode;
    e.text = ErrorText(e.code);
    if (!context.empty()) e.text += " (" + context + ")";
    if (handle >= 0) {
        char reply[600] = {};
        if (PopGetResultString(handle, reply, sizeof reply) > 0) {
            // The line end is cut off because ErrorLine puts more text behind the reply.
            std::string r = reply;
            while (!r.empty() && (r.back() == '\r' || r.back() == '\n' || r.back() == ' ')) r.pop_back();
            e.serverReply = r;
        }
        char code[32] = {};
        // exitStatus stays 0, which lets this response code, or else the library's code, decide
        // the status later.
        if (PopGetResponseCode(handle, code, sizeof code) > 0) {
            e.responseCode = code;
            e.reason = ResponseCodeReason(code);
        }
    }
    throw e;
}

void ThrowOwnError(const std::string& text, int exitStatus) {
    // code stays 0, so ErrorLine adds no error number and the status given here is the one
    // ExitStatusFor returns.
    PopctlError e;
    e.text = text;
    e.exitStatus = exitStatus;
    throw e;
}
