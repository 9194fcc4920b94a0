// SASL (RFC 5034) login, our own extension beside USER/PASS and APOP: the
// PLAIN mechanism (RFC 4616) and XOAUTH2 (a bearer token).
#include "library/sasl_login.h"

#include "library/session.h"

#include <cstring>
#include <string.h>
#include <string>

namespace {

// The longest AUTH line that may carry the initial response (RFC 5034),
// CR LF included.
constexpr size_t kMaxCommandLine = 255;

bool Empty(const char* text) { return text == nullptr || *text == 0; }

// Wipes a string that held a credential.
class Secret {
public:
    ~Secret() { Wipe(); }
    std::string& text() { return text_; }
    void Wipe() {
        ::explicit_bzero(text_.data(), text_.size());
        text_.clear();
    }

private:
    std::string text_;
};

// The mechanism's response: PLAIN is "\0user\0password" (no authorisation
// identity), XOAUTH2 "user=U\1auth=Bearer T\1\1".
void Response(int mechanism, const char* user, const char* secret, std::string& out) {
    // Room for all of it first: a buffer outgrown would be freed unwiped.
    out.reserve(std::strlen(user) + std::strlen(secret) + 20);
    if (mechanism == POP_AUTH_SASL_PLAIN) {
        out.push_back('\0');
        out += user;
        out.push_back('\0');
        out += secret;
    } else {
        out = "user=";
        out += user;
        out += "\1auth=Bearer ";
        out += secret;
        out += "\1\1";
    }
}

}  // namespace

void PopBase64Encode(const std::string& bytes, std::string& out) {
    static const char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    out.clear();
    out.reserve((bytes.size() + 2) / 3 * 4);
    for (size_t i = 0; i < bytes.size(); i += 3) {
        unsigned value = static_cast<unsigned char>(bytes[i]) << 16;
        if (i + 1 < bytes.size()) value |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        if (i + 2 < bytes.size()) value |= static_cast<unsigned char>(bytes[i + 2]);
        out.push_back(kDigits[(value >> 18) & 63]);
        out.push_back(kDigits[(value >> 12) & 63]);
        out.push_back(i + 1 < bytes.size() ? kDigits[(value >> 6) & 63] : '=');
        out.push_back(i + 2 < bytes.size() ? kDigits[value & 63] : '=');
    }
}

int PopLoginSasl(int handle, int mechanism, const char* user, const char* secret, bool allowUnsecured) {
    PopSession* s = PopFindSession(handle);
    if (s == nullptr) return -1;
    // The response holds the password or the token in a form anyone can read.
    if (!s->connection.secure.secured && !allowUnsecured) return PopFail(POP_ERROR_SECURITY_CONTEXT);
    if (Empty(user) || Empty(secret)) return PopFail(POP_ERROR_INVALID_PARAMETER);
    // A line break would end the exchange's line early.
    if (std::strpbrk(user, "\r\n") != nullptr || std::strpbrk(secret, "\r\n") != nullptr ||
        (mechanism == POP_AUTH_SASL_XOAUTH2 && (std::strchr(user, '\1') || std::strchr(secret, '\1'))))
        return PopFail(POP_ERROR_INVALID_PARAMETER);
    if (PopIsBusy(s)) return PopFail(POP_ERROR_BUSY);

    const std::string name = mechanism == POP_AUTH_SASL_PLAIN ? "PLAIN" : "XOAUTH2";
    Secret response;
    Secret encoded;
    Response(mechanism, user, secret, response.text());
    PopBase64Encode(response.text(), encoded.text());
    response.Wipe();

    int result;
    Secret line;
    line.text() = "AUTH " + name + " " + encoded.text();
    if (line.text().size() + 2 <= kMaxCommandLine) {
        result = PopSendSaslLine(handle, line.text().data(), line.text().size());
    } else {
        // Too long for the command line: the response answers the server's
        // first (empty) challenge.
        std::string command = "AUTH " + name;
        result = PopSendSaslLine(handle, command.data(), command.size());
        if (result == 2) result = PopSendSaslLine(handle, encoded.text().data(), encoded.text().size());
    }
    line.Wipe();
    encoded.Wipe();
    if (result == 2) {
        // A challenge after the response: XOAUTH2 tells why the token failed
        // (a JSON text) and wants an empty response before its "-ERR"; any
        // other is answered by cancelling the exchange.
        const char* answer = mechanism == POP_AUTH_SASL_XOAUTH2 ? "" : "*";
        result = PopSendSaslLine(handle, answer, std::strlen(answer));
        if (result == 2) {
            result = PopSendSaslLine(handle, "*", 1);
            if (result == 2) return PopFail(POP_ERROR_UNEXPECTED_REPLY);
        }
        if (result == 1) return PopFail(POP_ERROR_UNEXPECTED_REPLY);
    }
    if (result != 1) return PopFail(POP_ERROR_AUTH_FAILED);
    return 0;
}
