// The one wait of the library's plain sessions: select on the session's
// socket, during which the socket layer dispatches the thread's messages.
#pragma once

struct PopSession;

// 1 when the socket became readable (or writable), 0 on time-out, -1 on a
// failure (the socket error is left for WSAGetLastError). A negative limit
// waits without one.
int PopWaitSocket(PopSession* session, bool forWrite, int limitSeconds);
