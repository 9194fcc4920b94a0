#include "tools/popctl/failure.h"

#include "library/popclient.h"

#include <string>

std::string ErrorText(int code) {
    char text[256] = {};
    if (PopGetErrorText(code, text, sizeof text) <= 0) return "Unknown error";
    return text;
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
    }
    throw e;
}

void ThrowOwnError(const std::string& text) { throw PopctlError{0, text, ""}; }
