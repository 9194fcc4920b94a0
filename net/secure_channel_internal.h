// Helpers shared by the secure channel's files.
#pragma once

#include "net/secure_channel.h"

namespace net {

constexpr ULONG kHandshakeRequest = ISC_REQ_REPLAY_DETECT | ISC_REQ_SEQUENCE_DETECT | ISC_REQ_CONFIDENTIALITY |
                                    ISC_REQ_ALLOCATE_MEMORY | ISC_REQ_EXTENDED_ERROR | ISC_REQ_STREAM;

SecHandle HandleOf(const DWORD (&words)[2]);
void StoreHandle(DWORD (&words)[2], const SecHandle& handle);
bool HasHandle(const DWORD (&words)[2]);

// Sends every byte: the first wait is of the given kind, the rest of a
// piece already partly sent is always waited for.
int SendAll(winsock::SOCKET socket, const BYTE* data, int length, const SecureWaiter& waiter, SecureWait first);

// The token loop of a handshake, starting with held bytes already in
// cipherBuffer when resume is set (a renegotiation).
int SecureTokenLoop(SecureChannel& channel, winsock::SOCKET socket, const SecureWaiter& waiter, DWORD initialHeld);
// A handshake again on the established context (the server asked for it).
int SecureRenegotiate(SecureChannel& channel, winsock::SOCKET socket, const SecureWaiter& waiter);

}  // namespace net
