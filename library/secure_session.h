// The secure channel's steps for a session handle: each resolves the
// handle, runs the channel's step on the session's record and socket, and
// records the code it gives back.
#pragma once

// 1 when the process is ready for secure sessions, else 0 (26781).
int SecureStartup();
void SecureShutdown();
// 1, or 0 with the code recorded.
int SecureAcquireCredentials(int handle);
int SecureRenewClientCredentials(int handle);
int SecureHandshake(int handle);
int SecureVerifyServer(int handle);
int SecureRelease(int handle);
// Decrypted bytes: the count, 0 when the server closed, -1 with a code.
int SecureReceive(int handle, char* buffer, int size);
// length when every byte went out, else -1 with a code.
int SecureSend(int handle, const char* data, int length);
