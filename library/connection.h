// The session's connection: the socket, the windows that hear of it, the
// secure channel over it. Read, written and waited on through
// library/transport.h; dropped in one place, PopDropConnection.
#pragma once

#include "net/secure_channel.h"
#include "platform/win_types.h"
#include "platform/winsock.h"

struct PopLaterAddresses;  // library/connect.cpp
struct PopSession;

struct PopConnection {
    winsock::SOCKET socket;
    HWND asyncWindow;
    HWND notifyWindow;
    WNDPROC previousWindowProc;
    UINT asyncMessage;
    UINT notifyMessage;
    DWORD heldEvents;
    int heldConnectError;  // the error number of a held connect event
    int connectionClosed;
    net::SecureChannel secure;  // the secure channel's own record
    // The addresses a non-blocking connect has still to try, or null.
    PopLaterAddresses* laterAddresses;
};

// The connection can no longer be trusted to be in step (a reply that is
// neither "+OK" nor "-ERR" where data may follow, replies that cannot be
// told apart): the socket is closed, what is buffered dropped, so no byte
// of it is read as a later reply, and code is recorded as the last error.
void PopDropConnection(PopSession* session, int code);
// PopDropConnection with replies still owed: neither the reply awaited nor
// data being read is waited for any more.
void PopDropConnectionOwed(PopSession* session, int code);
