// Library start and stop, client registration, the session table with its
// thread-owned handles, the per-thread last error and the error texts.
#include "library/secure_session.h"
#include "library/session.h"

#include "net/socket_layer.h"
#include "platform/base.h"
#include "platform/memory.h"
#include "platform/window.h"

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string.h>
#include <new>

namespace {

// Process-wide state, guarded by tableLock.
PopSession* sessionTable[POP_SESSION_SLOTS];
// PopInitialize calls not yet matched by PopUninitialize. The sessions are freed when this falls
// to 0.
int clientCount = 0;
bool libraryInitialized = false;
// Added to a slot index to make a handle: with base 200, slot 3 is handle 203.
int handleBase = 0;
// TLS_OUT_OF_INDEXES means no slot exists. Setting an error then does nothing and reading one
// gives 0.
DWORD errorSlot = TLS_OUT_OF_INDEXES;
CRITICAL_SECTION tableLock;
bool tableLockReady = false;
HMODULE moduleHandle = nullptr;

constexpr char kDescription[] = "Wirelark Post Office Protocol Library";

// Holds tableLock for a scope, so early returns release it too. A critical section may be entered
// again by the thread that owns it, which lets PopUninitialize call PopFreeSession while holding
// the lock.
class TableGuard {
public:
    TableGuard() { EnterCriticalSection(&tableLock); }
    ~TableGuard() { LeaveCriticalSection(&tableLock); }
    TableGuard(const TableGuard&) = delete;
    TableGuard& operator=(const TableGuard&) = delete;
};

// The unsigned result lets one comparison with POP_SESSION_SLOTS reject handles on both sides of
// the range. With base 200, handle 199 becomes 4294967295 and fails as too large.
unsigned SlotOf(int handle) { return static_cast<unsigned>(handle - handleBase); }

void ReleaseSessionResources(PopSession* session) {
    PopPipelineRelease(session);
    PopForgetCapabilities(session);
    PopForgetMessageFacts(session);
    PopForgetLaterAddresses(session);
    // Both record buffers can hold a "PASS" line in the clear.
    if (session->connection.secure.cipherBuffer)
        ::explicit_bzero(session->connection.secure.cipherBuffer, POP_SECURE_BUFFER_SIZE);
    if (session->connection.secure.plainBuffer)
        ::explicit_bzero(session->connection.secure.plainBuffer, POP_SECURE_BUFFER_SIZE);
    std::free(session->connection.secure.cipherBuffer);
    std::free(session->connection.secure.plainBuffer);
    net::SecureFreeTexts(session->connection.secure);
}

}  // namespace

int PopHandleBase() { return handleBase; }

// Must run before anything that takes the table lock, because TableGuard enters it without looking
// at tableLockReady.
void PopStartup(HMODULE module) {
    errorSlot = TlsAlloc();
    InitializeCriticalSection(&tableLock);
    tableLockReady = true;
    // The base lies between 128 and 383, so 0 and -1 are never valid handles.
    handleBase = static_cast<int>(GetTickCount() & 0xFF) + 128;
    ::tzset();
    moduleHandle = module;
}

void PopShutdown() {
    if (errorSlot != TLS_OUT_OF_INDEXES) {
        TlsFree(errorSlot);
        errorSlot = TLS_OUT_OF_INDEXES;
    }
    if (tableLockReady) {
        DeleteCriticalSection(&tableLock);
        tableLockReady = false;
    }
    SecureShutdown();
    moduleHandle = nullptr;
}

// A null info is allowed and only registers the client. A structure of the wrong size is refused
// before anything is written or counted, so such a call needs no matching PopUninitialize.
int PopInitialize(PopVersionInfo* info) {
    {
        TableGuard guard;
        if (info != nullptr && info->size != sizeof(PopVersionInfo)) {
            PopSetLastError(POP_ERROR_INVALID_PARAMETER);
            return 0;
        }
        if (info != nullptr) {
            info->majorVersion = 3;
            info->minorVersion = 60;
            info->buildNumber = 3640;
            std::memset(info->reserved, 0, sizeof info->reserved);
            std::memset(info->description, 0, sizeof info->description);
            // The size of the array includes its ending zero, so the copied text is terminated.
            std::memcpy(info->description, kDescription, sizeof kDescription);
        }
        libraryInitialized = true;
        ++clientCount;
    }
    PopSetLastError(0);
    return 1;
}

// Calls beyond the number of registrations are ignored. Only the one that brings the count to 0
// frees the remaining sessions.
void PopUninitialize() {
    TableGuard guard;
    if (clientCount == 0) return;
    if (--clientCount > 0) return;
    for (int slot = 0; slot < POP_SESSION_SLOTS; ++slot) {
        if (sessionTable[slot] == nullptr) continue;
        // PopFreeSession ignores sessions of other threads, so the caller takes ownership of each
        // one first.
        sessionTable[slot]->ownerThread = GetCurrentThreadId();
        PopFreeSession(slot + handleBase);
    }
}

// The code itself is stored as the pointer value, so there is no memory to free when a thread
// ends. A thread that has set nothing reads 0.
void PopSetLastError(int code) {
    if (errorSlot != TLS_OUT_OF_INDEXES) TlsSetValue(errorSlot, reinterpret_cast<void*>(static_cast<intptr_t>(code)));
}

int PopGetLastError() {
    if (errorSlot == TLS_OUT_OF_INDEXES) return 0;
    return static_cast<int>(reinterpret_cast<intptr_t>(TlsGetValue(errorSlot)));
}

int PopGetErrorText(int code, char* buffer, int size) {
    if (code <= 26699 || buffer == nullptr || size < 1) return 0;
    return LoadStringA(moduleHandle, static_cast<UINT>(code), buffer, size);
}

int PopAllocSession() {
    TableGuard guard;
    if (!libraryInitialized) {
        // Nothing registered a client yet: the table cannot hand out handles.
        PopSetLastError(POP_ERROR_INVALID_HANDLE);
        return -1;
    }
    int slot = 0;
    while (slot < POP_SESSION_SLOTS && sessionTable[slot] != nullptr) ++slot;
    if (slot == POP_SESSION_SLOTS) {
        PopSetLastError(POP_ERROR_MEMORY);
        return -1;
    }
    winsock::WSADATA startupData{};
    if (net::SocketStartup(nullptr, 0x0101, &startupData) != 0) {
        PopSetLastError(POP_ERROR_NETWORK_INIT);
        return -1;
    }
    auto* session = static_cast<PopSession*>(std::calloc(1, sizeof(PopSession)));
    auto* cipher = static_cast<BYTE*>(std::malloc(POP_SECURE_BUFFER_SIZE));
    auto* plain = static_cast<BYTE*>(std::malloc(POP_SECURE_BUFFER_SIZE));
    if (session == nullptr || cipher == nullptr || plain == nullptr) {
        std::free(session);
        std::free(cipher);
        std::free(plain);
        net::SocketCleanup();
        PopSetLastError(POP_ERROR_MEMORY);
        return -1;
    }
    session->recordBlock = session;
    session->ownerThread = GetCurrentThreadId();
    session->handle = slot + handleBase;
    session->slot = slot;
    session->connection.socket = winsock::INVALID_SOCKET;
    session->timeout = POP_DEFAULT_TIMEOUT;
    session->connection.secure.cipherBuffer = cipher;
    session->connection.secure.plainBuffer = plain;
    sessionTable[slot] = session;
    return session->handle;
}

void PopFreeSession(int handle) {
    TableGuard guard;
    unsigned slot = SlotOf(handle);
    if (slot >= POP_SESSION_SLOTS || sessionTable[slot] == nullptr) return;
    PopSession* session = sessionTable[slot];
    if (session->ownerThread != GetCurrentThreadId()) return;
    if (session->connection.asyncWindow != nullptr && session->connection.previousWindowProc != nullptr)
        SetWindowLongA(session->connection.asyncWindow, GWL_WNDPROC,
                       reinterpret_cast<intptr_t>(session->connection.previousWindowProc));
    if (session->connection.socket != winsock::INVALID_SOCKET) net::closesocket(session->connection.socket);
    if (session->storeBlock != nullptr) GlobalUnlock(session->storeBlock);
    net::SocketCleanup();
    if (session->options & POP_OPTION_SECURE) SecureRelease(handle);
    ReleaseSessionResources(session);
    sessionTable[slot] = nullptr;
    // The record held command lines and replies of a login.
    void* block = session->recordBlock;
    ::explicit_bzero(session, sizeof *session);
    std::free(block);
}

// A handle used on a thread that does not own it fails like an unknown one. The lock is released
// on return, so the pointer lasts only until the session is freed; callers look it up again after
// calls that may wait or run handlers.
PopSession* PopFindSession(int handle) {
    PopSession* session = nullptr;
    {
        TableGuard guard;
        unsigned slot = SlotOf(handle);
        if (slot < POP_SESSION_SLOTS && sessionTable[slot] != nullptr &&
            sessionTable[slot]->ownerThread == GetCurrentThreadId())
            session = sessionTable[slot];
    }
    if (session == nullptr) PopSetLastError(POP_ERROR_INVALID_HANDLE);
    return session;
}

int PopLookupWindowSession(HWND window) {
    TableGuard guard;
    DWORD thread = GetCurrentThreadId();
    for (int slot = 0; slot < POP_SESSION_SLOTS; ++slot) {
        PopSession* session = sessionTable[slot];
        if (session != nullptr && session->ownerThread == thread && session->connection.asyncWindow == window)
            return session->handle;
    }
    return -1;
}

int PopStartTrace(const char* fileName, DWORD flags) { return net::SocketTraceStart(fileName, flags); }
int PopStopTrace() { return net::SocketTraceStop(); }
