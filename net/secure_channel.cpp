// The secure channel is not built yet: every step fails with a code, so a
// secure session is refused cleanly at connect instead of half-working.
#include "library/session.h"

int SecureStartup() {
    PopSetLastError(POP_ERROR_SECURITY_INIT);
    return 0;
}

void SecureShutdown() {}

int SecureAcquireCredentials(int) {
    PopSetLastError(POP_ERROR_SECURITY_INIT);
    return 0;
}

int SecureHandshake(int) {
    PopSetLastError(POP_ERROR_SECURITY_CONTEXT);
    return 0;
}

int SecureVerifyServer(int) {
    PopSetLastError(POP_ERROR_SECURITY_CONTEXT);
    return 0;
}

int SecureSend(int, const char*, int) {
    PopSetLastError(POP_ERROR_SECURITY_CONTEXT);
    return -1;
}

int SecureReceive(int, char*, int) {
    PopSetLastError(POP_ERROR_SECURITY_CONTEXT);
    return -1;
}

int SecureRelease(int) { return 1; }
