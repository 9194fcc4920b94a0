// The channel's own helpers: handles as the record's two words, sending
// every byte of a token or record, and the texts the channel owns.
#include "net/secure_channel_internal.h"

#include "net/socket_layer.h"

#include <cstdlib>

namespace net {

SecHandle HandleOf(const DWORD (&words)[2]) { return {words[0], words[1]}; }

void StoreHandle(DWORD (&words)[2], const SecHandle& handle) {
    words[0] = handle.dwLower;
    words[1] = handle.dwUpper;
}

bool HasHandle(const DWORD (&words)[2]) { return words[0] != 0 || words[1] != 0; }

int SendAll(winsock::SOCKET socket, const BYTE* data, int length, const SecureWaiter& waiter, SecureWait first) {
    int sent = 0;
    SecureWait kind = first;
    while (sent < length) {
        int code = waiter.wait(waiter.context, kind);
        if (code != SECURE_OK) return code;
        int count = net::send(socket, reinterpret_cast<const char*>(data) + sent, length - sent, 0);
        if (count > 0) {
            sent += count;
        } else if (count == 0 || net::WSAGetLastError() != winsock::WSAEWOULDBLOCK) {
            return SECURE_ERROR_WRITE;
        }
        // What is sealed must go out whole, in every mode: a record left
        // out would break the stream's sequence.
        kind = SecureWait::Drain;
    }
    return SECURE_OK;
}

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

bool SecureHasPending(const SecureChannel& channel) { return channel.plainCount > 0 || channel.extraPending; }

}  // namespace net
