// The steps of one secure connection. Until the provider is built they
// refuse with a code, so a secure connect fails cleanly.
#include "net/secure_channel.h"

#include <cstdlib>

namespace net {

void SecureFreeTexts(SecureChannel& channel) {
    std::free(channel.issuerText);
    std::free(channel.issuerTextWide);
    std::free(channel.subjectText);
    std::free(channel.subjectTextWide);
    channel.issuerText = nullptr;
    channel.issuerTextWide = nullptr;
    channel.subjectText = nullptr;
    channel.subjectTextWide = nullptr;
}

int SecureAcquireCredentials(SecureChannel&) { return SECURE_ERROR_INIT; }
int SecureRenewClientCredentials(SecureChannel&) { return SECURE_ERROR_INIT; }
void SecureRelease(SecureChannel&) {}
int SecureHandshake(SecureChannel&, winsock::SOCKET, const char*, const SecureWaiter&) { return SECURE_ERROR_CONTEXT; }
int SecureVerifyServer(SecureChannel&, const char*) { return SECURE_ERROR_CONTEXT; }

int SecureReceive(SecureChannel&, winsock::SOCKET, char*, int, const SecureWaiter&, int* count) {
    *count = 0;
    return SECURE_ERROR_CONTEXT;
}

int SecureSend(SecureChannel&, winsock::SOCKET, const char*, int, const SecureWaiter&) { return SECURE_ERROR_CONTEXT; }

bool SecureHasPending(const SecureChannel& channel) { return channel.plainCount > 0 || channel.extraPending; }

int SecureDescribe(SecureChannel&, PopSecurityInfo*) { return SECURE_ERROR_CONTEXT; }

}  // namespace net
