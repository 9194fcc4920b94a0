// The one wait of the library's plain connections: select on one socket,
// during which the socket layer dispatches the thread's messages.
#pragma once

#include "platform/winsock.h"

// 1 when the socket became readable (or writable), 0 on time-out, -1 on a
// failure (the socket error is left for WSAGetLastError). A negative limit
// waits without one.
int PopWaitSocket(winsock::SOCKET socket, bool forWrite, int limitSeconds);
