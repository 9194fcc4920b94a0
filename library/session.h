// The session record and the library's internal operations.
#pragma once

#include "library/popclient.h"
#include "net/secure_channel.h"
#include "platform/winsock.h"

#include <type_traits>

static_assert(std::is_same_v<PopSocket, winsock::SOCKET> && POP_INVALID_SOCKET == winsock::INVALID_SOCKET);

constexpr int POP_SESSION_SLOTS = 256;
constexpr int POP_READ_BUFFER_SIZE = 4096;
constexpr int POP_SECURE_BUFFER_SIZE = net::SECURE_BUFFER_SIZE;
constexpr int POP_DEFAULT_TIMEOUT = 60;

struct PopSession {
    void* recordBlock;  // the record's own allocation
    DWORD ownerThread;
    int handle;
    int slot;

    // Connection and windows.
    winsock::SOCKET socket;
    HWND asyncWindow;
    HWND notifyWindow;
    WNDPROC previousWindowProc;
    UINT asyncMessage;
    UINT notifyMessage;
    DWORD heldEvents;

    // Mailbox and data mode.
    DWORD extensionFlags;
    DWORD dataMode;
    int currentMessage;
    int lastMessage;
    int options;
    int messageCount;
    int timeout;
    DWORD terminatorMatch;

    // Exchange state.
    int inBlockingCall;
    int cancelRequested;
    int connectionClosed;
    int replyPending;
    int busy;  // a submission between blocks, a password change: no command, no write
    int greetingPending;
    int endOfData;
    int notificationsHeld;
    int multiLine;
    int loggedIn;
    int positiveReply;
    HGLOBAL storeBlock;
    int mailboxSize;
    int deletedSize;
    DWORD messageSize;
    int bytesReceived;

    // Texts and buffers.
    char hostName[128];
    char messageUid[128];
    char apopTimestamp[128];
    char replyText[512];
    char commandLine[256];
    char readBuffer[POP_READ_BUFFER_SIZE];
    int readCount;
    DWORD readIndex;

    // Security (the secure channel's own record).
    net::SecureChannel secure;

    // Notification targets and reader pushback.
    PopNotifyCallback notifyCallbacks[7];
    void* notifyUserData[7];
    DWORD pushbackCount;
    char pushback[2];
};

// The record of a valid handle of the calling thread, or null (26705). Use
// it only until control is next given away (a wait, a notification).
PopSession* PopFindSession(int handle);
int PopHandleBase();
// The handle of the calling thread's session in the lowest slot whose
// asyncWindow is window, or -1 (nothing recorded).
int PopLookupWindowSession(HWND window);

// Data stream internals.
int PopFillBuffer(int handle);

// Notification internals.
int PopHookWindow(int handle, HWND window);
int PopNotify(int handle, int code, int error);
