// Records of an established context: one record sealed into the caller's
// header, data and trailer buffers, and one record opened in place.
#include "platform/security_provider/security_provider.h"

#include <openssl/err.h>

#include <cstring>

namespace {

SecBuffer* Nth(SecBufferDesc* message, ULONG index) {
    return message != nullptr && message->pBuffers != nullptr && index < message->cBuffers ? &message->pBuffers[index]
                                                                                            : nullptr;
}

SecBuffer* BufferOfType(SecBufferDesc* message, ULONG type) {
    for (ULONG i = 0; message != nullptr && i < message->cBuffers; ++i)
        if (message->pBuffers[i].BufferType == type) return &message->pBuffers[i];
    return nullptr;
}

}  // namespace

// What OpenSSL writes (the record, after anything it had queued) is laid
// over the header, data and trailer buffers in that order.
SECURITY_STATUS sspi_EncryptMessage(CtxtHandle* contextHandle, ULONG, SecBufferDesc* message, ULONG) {
    sspi::Context* context = sspi::FindContext(contextHandle);
    if (context == nullptr || !context->established) return SEC_E_INVALID_HANDLE;
    SecBuffer* header = BufferOfType(message, SECBUFFER_STREAM_HEADER);
    SecBuffer* data = BufferOfType(message, SECBUFFER_DATA);
    SecBuffer* trailer = BufferOfType(message, SECBUFFER_STREAM_TRAILER);
    if (header == nullptr || data == nullptr || trailer == nullptr) return SEC_E_INVALID_TOKEN;
    if (data->cbBuffer > 16384) return SEC_E_BUFFER_TOO_SMALL;
    ERR_clear_error();
    if (data->cbBuffer > 0) {
        int written = SSL_write(context->ssl, data->pvBuffer, static_cast<int>(data->cbBuffer));
        if (written != static_cast<int>(data->cbBuffer)) {
            ERR_clear_error();
            return SEC_E_INTERNAL_ERROR;
        }
    }
    size_t pending = BIO_ctrl_pending(context->output);
    size_t room = static_cast<size_t>(header->cbBuffer) + data->cbBuffer + trailer->cbBuffer;
    if (pending > room || pending < header->cbBuffer + static_cast<size_t>(data->cbBuffer)) {
        (void)BIO_reset(context->output);
        return SEC_E_BUFFER_TOO_SMALL;
    }
    BIO_read(context->output, header->pvBuffer, static_cast<int>(header->cbBuffer));
    if (data->cbBuffer > 0) BIO_read(context->output, data->pvBuffer, static_cast<int>(data->cbBuffer));
    size_t rest = pending - header->cbBuffer - data->cbBuffer;
    if (rest > 0) BIO_read(context->output, trailer->pvBuffer, static_cast<int>(rest));
    trailer->cbBuffer = static_cast<ULONG>(rest);
    return SEC_E_OK;
}

// The first buffer holds received bytes. One whole record is opened: the
// buffers become header, data (the plaintext, in place), trailer and extra
// (the bytes after the record).
SECURITY_STATUS sspi_DecryptMessage(CtxtHandle* contextHandle, SecBufferDesc* message, ULONG, ULONG* quality) {
    if (quality != nullptr) *quality = 0;
    sspi::Context* context = sspi::FindContext(contextHandle);
    if (context == nullptr || !context->established) return SEC_E_INVALID_HANDLE;
    SecBuffer* first = Nth(message, 0);
    if (first == nullptr || message->cBuffers < 4 || first->BufferType != SECBUFFER_DATA) return SEC_E_INVALID_TOKEN;
    auto* bytes = static_cast<BYTE*>(first->pvBuffer);
    size_t length = first->cbBuffer;
    if (length < sspi::kRecordHeader) return SEC_E_INCOMPLETE_MESSAGE;
    size_t record = sspi::RecordLength(bytes);
    if (record > sspi::kLongestRecord) return SEC_E_DECRYPT_FAILURE;
    if (record > length) return SEC_E_INCOMPLETE_MESSAGE;

    context->input = {bytes, record, 0};
    ERR_clear_error();
    BYTE* plain = bytes + sspi::kRecordHeader;
    int opened = SSL_read(context->ssl, plain, static_cast<int>(record - sspi::kRecordHeader));
    int error = opened > 0 ? SSL_ERROR_NONE : SSL_get_error(context->ssl, opened);
    context->input = {};
    size_t plainLength = opened > 0 ? static_cast<size_t>(opened) : 0;
    SecBuffer* buffers = message->pBuffers;
    buffers[0] = {static_cast<ULONG>(sspi::kRecordHeader), SECBUFFER_STREAM_HEADER, bytes};
    buffers[1] = {static_cast<ULONG>(plainLength), SECBUFFER_DATA, plain};
    buffers[2] = {static_cast<ULONG>(record - sspi::kRecordHeader - plainLength), SECBUFFER_STREAM_TRAILER,
                  plain + plainLength};
    buffers[3] = length > record ? SecBuffer{static_cast<ULONG>(length - record), SECBUFFER_EXTRA, bytes + record}
                                 : SecBuffer{0, SECBUFFER_EMPTY, nullptr};
    switch (error) {
    case SSL_ERROR_NONE:
        return SEC_E_OK;
    case SSL_ERROR_WANT_READ:
        // A record without application data (a ticket, a key update); a
        // request to negotiate again has put a new hello in the output.
        if (SSL_in_init(context->ssl) && BIO_ctrl_pending(context->output) > 0) {
            context->established = false;
            return SEC_I_RENEGOTIATE;
        }
        return SEC_E_OK;
    case SSL_ERROR_ZERO_RETURN:
        return SEC_I_CONTEXT_EXPIRED;
    default:
        ERR_clear_error();
        return SEC_E_DECRYPT_FAILURE;
    }
}
