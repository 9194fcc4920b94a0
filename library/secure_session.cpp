// The handle-taking secure steps: resolve, run the channel's step on the
// session's record, record its code.
#include "library/secure_session.h"

#include "library/transport.h"

namespace {

// 1 for success; else records the code (a session that ended during a
// wait has its code recorded already) and gives 0.
int Outcome(int code) {
    if (code == net::SECURE_OK) return 1;
    if (code != net::SECURE_ERROR_GONE && code != net::SECURE_FAILED) PopSetLastError(code);
    return 0;
}

}  // namespace

int SecureStartup() {
    int code = net::SecureStartup();
    // A personal store that cannot be opened is recorded; the start holds.
    if (code == net::SECURE_ERROR_CREDENTIALS) {
        PopSetLastError(code);
        return 1;
    }
    return Outcome(code);
}

void SecureShutdown() { net::SecureShutdown(); }

int SecureAcquireCredentials(int handle) {
    PopSession* s = PopFindSession(handle);
    if (s == nullptr) return 0;
    return Outcome(net::SecureAcquireCredentials(s->connection.secure));
}

int SecureRenewClientCredentials(int handle) {
    PopSession* s = PopFindSession(handle);
    if (s == nullptr) return 0;
    return Outcome(net::SecureRenewClientCredentials(s->connection.secure));
}

int SecureHandshake(int handle) {
    PopSession* s = PopFindSession(handle);
    if (s == nullptr) return 0;
    PopSecureWait state{handle, s};
    return Outcome(
        net::SecureHandshake(s->connection.secure, s->connection.socket, s->hostName, PopSecureWaiter(state)));
}

int SecureVerifyServer(int handle) {
    PopSession* s = PopFindSession(handle);
    if (s == nullptr) return 0;
    return Outcome(net::SecureVerifyServer(s->connection.secure, s->hostName));
}

int SecureRelease(int handle) {
    PopSession* s = PopFindSession(handle);
    if (s == nullptr) return 0;
    net::SecureRelease(s->connection.secure);
    return 1;
}

int SecureReceive(int handle, char* buffer, int size) {
    PopSession* s = PopFindSession(handle);
    if (s == nullptr) return -1;
    PopSecureWait state{handle, s};
    int count = 0;
    int code =
        net::SecureReceive(s->connection.secure, s->connection.socket, buffer, size, PopSecureWaiter(state), &count);
    return Outcome(code) ? count : -1;
}

int SecureSend(int handle, const char* data, int length) {
    PopSession* s = PopFindSession(handle);
    if (s == nullptr) return -1;
    PopSecureWait state{handle, s};
    int code = net::SecureSend(s->connection.secure, s->connection.socket, data, length, PopSecureWaiter(state));
    return Outcome(code) ? length : -1;
}
