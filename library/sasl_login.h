// SASL login (RFC 5034): PLAIN and XOAUTH2, for PopLogin.
#pragma once

#include <string>

// Authenticates with the mechanism (POP_AUTH_SASL_PLAIN or
// POP_AUTH_SASL_XOAUTH2): the initial response on the "AUTH" line when the
// line fits in 255 bytes, else after the server's first challenge. 0 on
// success, else -1 with 26782 (not secured and not allowed), 26707, 26718,
// 26725 (refused, or the exchange failed), 26727 (the server's challenges
// made no sense).
int PopLoginSasl(int handle, int mechanism, const char* user, const char* secret, bool allowUnsecured);
// Standard base64 (RFC 4648) with padding.
void PopBase64Encode(const std::string& bytes, std::string& out);
