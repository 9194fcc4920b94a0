// PopGetSecurityInfo: the security description of a session, narrow and
// wide.
#include "library/session.h"

#include "platform/base.h"

#include <cstdlib>
#include <cstring>

// Describes how a session is secured, in a narrow and a wide form, and hands out the server's
// certificate. Each call finds the session first and stops if there is none. The wide form runs
// the narrow one into a local record, copies the numbers and converts the two names into text that
// the session owns.
int PopGetSecurityInfo(int handle, PopSecurityInfo* info) {
    PopSession* s = PopFindSession(handle);
    if (s == nullptr) return 0;
    // The caller must set size beforehand, as it is read before the record is cleared.
    if (info == nullptr || info->size < sizeof(PopSecurityInfo)) {
        PopSetLastError(POP_ERROR_INVALID_PARAMETER);
        return 0;
    }
    // The size field only says the caller's block is large enough: what
    // lies beyond the record is not the record's to write.
    std::memset(info, 0, sizeof(PopSecurityInfo));
    info->size = sizeof(PopSecurityInfo);
    if (!net::SecureStartAttempted()) return 1;
    // Tested before the session's own option, so once a secure start has failed even a plain
    // session gets 0 here.
    if (!net::SecureReady()) {
        PopSetLastError(POP_ERROR_SECURITY_INIT);
        return 0;
    }
    // A plain session succeeds with every field but size zero.
    if (!(s->options & POP_OPTION_SECURE)) return 1;
    int code = net::SecureDescribe(s->connection.secure, info);
    if (code != 0) {
        PopSetLastError(code);
        return 0;
    }
    return 1;
}

int PopGetServerCertificate(int handle, unsigned char* buffer, int size) {
    PopSession* s = PopFindSession(handle);
    if (s == nullptr) return -1;
    if (size < 0 || (buffer == nullptr && size != 0)) {
        PopSetLastError(POP_ERROR_INVALID_PARAMETER);
        return -1;
    }
    // No secure channel gives 0 with no error recorded, unlike the -1 of a failure.
    if (!(s->options & POP_OPTION_SECURE) || !net::SecureStartAttempted() || !net::SecureReady()) return 0;
    return net::SecureServerCertificate(s->connection.secure, buffer, size);
}

namespace {

// The wide copy of a narrow text of the session, or null.
char16_t* WideCopy(const char* narrow) {
    if (narrow == nullptr) return nullptr;
    // Length -1 counts the terminating zero too: "abc" gives 4 units, so 8 bytes are allocated.
    int units = MultiByteToWideChar(CP_ACP, 0, narrow, -1, nullptr, 0);
    if (units <= 0) return nullptr;
    auto* wide = static_cast<char16_t*>(std::malloc(static_cast<size_t>(units) * sizeof(char16_t)));
    if (wide != nullptr) MultiByteToWideChar(CP_ACP, 0, narrow, -1, wide, units);
    return wide;
}

}  // namespace

int PopGetSecurityInfo(int handle, PopSecurityInfoW* info) {
    PopSession* s = PopFindSession(handle);
    if (s == nullptr) return 0;
    if (info == nullptr || info->size < sizeof(PopSecurityInfoW)) {
        PopSetLastError(POP_ERROR_INVALID_PARAMETER);
        return 0;
    }
    PopSecurityInfo narrow{};
    narrow.size = sizeof narrow;
    std::memset(info, 0, sizeof(PopSecurityInfoW));
    info->size = sizeof(PopSecurityInfoW);
    // On failure the caller's record stays zero except for size.
    if (!PopGetSecurityInfo(handle, &narrow)) return 0;
    s = PopFindSession(handle);
    if (s == nullptr) return 0;
    info->protocol = narrow.protocol;
    info->cipher = narrow.cipher;
    info->cipherStrength = narrow.cipherStrength;
    info->hash = narrow.hash;
    info->hashStrength = narrow.hashStrength;
    info->keyExchange = narrow.keyExchange;
    info->certificateStatus = narrow.certificateStatus;
    info->issued = narrow.issued;
    info->expires = narrow.expires;
    // Texts handed out by an earlier wide call on this session end here, so callers must neither
    // keep nor free them.
    std::free(s->connection.secure.issuerTextWide);
    std::free(s->connection.secure.subjectTextWide);
    // A failed conversion or allocation leaves null, and the call still returns 1.
    s->connection.secure.issuerTextWide = WideCopy(narrow.issuer);
    s->connection.secure.subjectTextWide = WideCopy(narrow.subject);
    info->issuer = s->connection.secure.issuerTextWide;
    info->subject = s->connection.secure.subjectTextWide;
    return 1;
}
