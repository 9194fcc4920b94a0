// Reading, writing and waiting on a session's connection. The one place
// that chooses between the plain socket and the secure channel, and that
// holds the secure channel's wait rules.
#pragma once

#include "library/session.h"

// Waits until the session can be read from: 1 ready, 0 time-out, -1 failed
// (the socket error left). A secured session is ready at once, because its
// record layer waits by rules of its own. limitSeconds < 0: no limit.
int PopTransportWaitReadable(int handle, int limitSeconds);
// As PopTransportWaitReadable, but a secured session waits too unless
// decrypted or received bytes are already held (for draining input).
int PopTransportPoll(int handle, int limitSeconds);
// 1 writable, 0 time-out, -1 failed (the socket error left).
int PopTransportWaitWritable(int handle, int limitSeconds);
// At most size bytes: the count, 0 when the server closed the connection,
// -1 with a code recorded (26713 for a plain read).
int PopTransportReceive(int handle, char* buffer, int size);
// As PopTransportReceive, but a plain socket that holds nothing yet sets
// *nothingYet and records nothing, instead of failing; a secured session
// reads as PopTransportReceive does.
int PopTransportReceiveArrived(int handle, char* buffer, int size, bool* nothingYet);
// The count sent (a plain send may be short), or -1: with *wouldBlock set
// and nothing recorded when the plain socket is full, else with a code.
int PopTransportSend(int handle, const char* data, int length, bool* wouldBlock);

// The secure channel's waiter for the session (its waits for the
// handshake, the receive and the send, with their codes and notifications).
struct PopSecureWait {
    int handle;
    PopSession* session;
};
net::SecureWaiter PopSecureWaiter(PopSecureWait& state);
