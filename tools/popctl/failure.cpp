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
    for (const Reason& r : kReasons)
        if (code == r.code) return std::string(r.text) + " (" + code + ")";
    return "response code " + code;
}

void ThrowLibraryError(int handle, int fallbackCode, const std::string& context) {
    PopctlError e;
    e.code = PopGetLastError();
    if (e.code == 0) e.code = fallbackCode;
    e.text = ErrorText(e.code);
    if (!context.empty()) e.text += " (" + context + ")";
    if (handle >= 0) {
        char reply[600] = {};
        if (PopGetResultString(handle, reply, sizeof reply) > 0) {
            std::string r = reply;
            while (!r.empty() && (r.back() == '\r' || r.back() == '\n' || r.back() == ' ')) r.pop_back();
            e.serverReply = r;
        }
        char code[32] = {};
        if (PopGetResponseCode(handle, code, sizeof code) > 0) e.reason = ResponseCodeReason(code);
    }
    throw e;
}

void ThrowOwnError(const std::string& text) { throw PopctlError{0, text, "", ""}; }

void ThrowOwnError(const std::string& text, int exitStatus) { throw PopctlError{0, text, "", "", exitStatus}; }
