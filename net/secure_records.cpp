// The record layer: received records opened in place and handed out in
// the caller's pieces, and data sealed into records and sent whole.
#include "net/secure_channel_internal.h"

#include "net/socket_layer.h"

#include <cstdlib>
#include <cstring>

namespace net {

namespace {

// A whole record of the longest kind fits after the held bytes.
constexpr DWORD kLongestRecord = 5 + 16384 + 2048;

void TracePiece(const char* format, const void* data, int length) {
    if (SocketTrace().WSATraceWrite == nullptr) return;
    SocketTracePrintf(0, format, static_cast<long>(length));
    SocketTraceWrite(wsatrace::TRACE_DATA, data, length);
}

// Room for a whole record after the held bytes, moving them to the start
// of the buffer when there is not.
void MakeRoom(SecureChannel& channel) {
    if (channel.cipherStart == 0) return;
    if (channel.cipherCount > 0 && SECURE_BUFFER_SIZE - channel.cipherStart - channel.cipherCount >= kLongestRecord)
        return;
    std::memmove(channel.cipherBuffer, channel.cipherBuffer + channel.cipherStart, channel.cipherCount);
    channel.cipherStart = 0;
}

}  // namespace

int SecureReceive(SecureChannel& channel, winsock::SOCKET socket, char* buffer, int length, const SecureWaiter& waiter,
                  int* count) {
    *count = 0;
    if (!SecureReady()) return SECURE_ERROR_INIT;
    bool closed = false;
    while (channel.plainCount == 0) {
        if (!channel.extraPending) {
            MakeRoom(channel);
            DWORD used = channel.cipherStart + channel.cipherCount;
            char* into = reinterpret_cast<char*>(channel.cipherBuffer) + used;
            int room = static_cast<int>(SECURE_BUFFER_SIZE - used);
            // What has arrived is read at once; only an empty socket is
            // waited for. Inside another blocking call of the thread the
            // wait is what refuses the read, so it comes first there, as it
            // does when the caller gathers reads.
            bool early = !net::WSAIsBlocking() && !channel.gatherReads;
            int received = early ? net::recv(socket, into, room, 0) : -1;
            if (!early || (received < 0 && net::WSAGetLastError() == winsock::WSAEWOULDBLOCK)) {
                int code = waiter.wait(waiter.context, SecureWait::Receive);
                if (code != SECURE_OK) return code;
                received = net::recv(socket, into, room, 0);
            }
            if (received < 0) return SECURE_ERROR_READ;
            if (received == 0) {
                if (channel.cipherCount == 0) break;
                closed = true;
            }
            channel.cipherCount += static_cast<DWORD>(received);
        }
        SecBuffer buffers[4] = {{channel.cipherCount, SECBUFFER_DATA, channel.cipherBuffer + channel.cipherStart},
                                {0, SECBUFFER_EMPTY, nullptr},
                                {0, SECBUFFER_EMPTY, nullptr},
                                {0, SECBUFFER_EMPTY, nullptr}};
        SecBufferDesc message{SECBUFFER_VERSION, 4, buffers};
        CtxtHandle context = HandleOf(channel.contextHandle);
        SECURITY_STATUS status = DecryptMessage(&context, &message, 0ul, static_cast<ULONG*>(nullptr));
        channel.securityStatus = status;
        if (status == SEC_E_INCOMPLETE_MESSAGE) {
            channel.extraPending = 0;
            // The server closed inside a record: what is held can never be
            // whole, so the channel counts as closed.
            if (closed) {
                channel.cipherCount = 0;
                channel.cipherStart = 0;
                break;
            }
            continue;
        }
        if (status == SEC_I_CONTEXT_EXPIRED) break;
        if (status != SEC_E_OK && status != SEC_I_RENEGOTIATE) return SECURE_ERROR_READ;
        SecBuffer* data = nullptr;
        SecBuffer* extra = nullptr;
        for (int i = 1; i < 4; ++i) {
            if (data == nullptr && buffers[i].BufferType == SECBUFFER_DATA) data = &buffers[i];
            if (extra == nullptr && buffers[i].BufferType == SECBUFFER_EXTRA) extra = &buffers[i];
        }
        if (data != nullptr && data->cbBuffer > 0) {
            channel.plainStart = static_cast<BYTE*>(data->pvBuffer);
            channel.plainCount = data->cbBuffer;
        }
        if (extra != nullptr && extra->cbBuffer > 0) {
            channel.cipherStart = static_cast<DWORD>(static_cast<BYTE*>(extra->pvBuffer) - channel.cipherBuffer);
            channel.cipherCount = extra->cbBuffer;
            channel.extraPending = 1;
        } else {
            channel.cipherStart = 0;
            channel.cipherCount = 0;
            channel.extraPending = 0;
        }
        if (status == SEC_I_RENEGOTIATE) {
            // The handshake reuses the cipher buffer: plaintext moves aside.
            if (channel.plainCount > 0) {
                std::memmove(channel.plainBuffer, channel.plainStart, channel.plainCount);
                channel.plainStart = channel.plainBuffer;
            }
            int code = SecureRenegotiate(channel, socket, waiter);
            if (code != SECURE_OK) return code;
        }
        if (closed && channel.plainCount == 0 && !channel.extraPending) break;
    }
    if (channel.plainCount == 0) return SECURE_OK;
    DWORD n = static_cast<DWORD>(length) < channel.plainCount ? static_cast<DWORD>(length) : channel.plainCount;
    std::memcpy(buffer, channel.plainStart, n);
    channel.plainStart += n;
    channel.plainCount -= n;
    *count = static_cast<int>(n);
    TracePiece("Decrypted buffer of %ld bytes", buffer, static_cast<int>(n));
    return SECURE_OK;
}

int SecureSend(SecureChannel& channel, winsock::SOCKET socket, const char* data, int length,
               const SecureWaiter& waiter) {
    if (!SecureReady()) return SECURE_ERROR_INIT;
    if (length <= 0) return SECURE_OK;
    DWORD header = channel.streamSizes[0];
    DWORD trailer = channel.streamSizes[1];
    DWORD largest = channel.streamSizes[2];
    if (largest == 0) return SECURE_ERROR_WRITE;
    auto* record = static_cast<BYTE*>(std::malloc(header + largest + trailer));
    if (record == nullptr) return SECURE_ERROR_MEMORY;
    int sent = 0;
    int code = SECURE_OK;
    // Longer data goes out as several records, each sealed and sent whole.
    while (sent < length && code == SECURE_OK) {
        DWORD piece = static_cast<DWORD>(length - sent) < largest ? static_cast<DWORD>(length - sent) : largest;
        std::memcpy(record + header, data + sent, piece);
        SecBuffer buffers[4] = {{header, SECBUFFER_STREAM_HEADER, record},
                                {piece, SECBUFFER_DATA, record + header},
                                {trailer, SECBUFFER_STREAM_TRAILER, record + header + piece},
                                {0, SECBUFFER_EMPTY, nullptr}};
        SecBufferDesc message{SECBUFFER_VERSION, 4, buffers};
        CtxtHandle context = HandleOf(channel.contextHandle);
        SECURITY_STATUS status = EncryptMessage(&context, 0ul, &message, 0ul);
        channel.securityStatus = status;
        if (status < 0) {
            code = SECURE_ERROR_WRITE;
            break;
        }
        int total = static_cast<int>(buffers[0].cbBuffer + buffers[1].cbBuffer + buffers[2].cbBuffer);
        code = SendAll(socket, record, total, waiter, SecureWait::Send);
        if (code != SECURE_OK) break;
        TracePiece("Encrypted buffer of %ld bytes", data + sent, static_cast<int>(piece));
        sent += static_cast<int>(piece);
    }
    std::free(record);
    return code;
}

}  // namespace net
