// The steps of a connect that follow the TCP connection, shared by the
// blocking connect and the window procedure's completion.
#pragma once

// Greeting, "STLS", handshake and certificate check as the session's
// options ask. 0 when the session is ready, else the failure code (the
// session stays open; the caller closes it).
int PopFinishConnect(int handle);

// A non-blocking connect whose attempt failed: starts the next address of
// the name, if one is left within the connect's time-out. True when its
// connect event will come.
bool PopConnectNextAddress(int handle);
