// Binding of the optional socket trace library and the operations that turn
// tracing on and off and write to the trace.
#include "net/socket_layer.h"

#include "platform/base.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>

namespace net {

namespace {

// Binds the optional trace library the first time tracing starts, under one lock, and fills the
// shared trace table with its entries and hooks. Starting needs the socket library to be loaded
// already, because the trace library is handed that library's own error getter and setter. Each
// successful start adds a user and enables tracing, and a stop without a user does nothing. The
// remaining operations call straight through the table and return 0 when their entry is not bound.
std::mutex& LoadLock() {
    static std::mutex lock;
    return lock;
}

// The setup record must outlive the trace library's use of it.
wsatrace::TraceSetup traceSetup;

}  // namespace

SocketTraceTable& SocketTrace() {
    static SocketTraceTable table;
    return table;
}

int SocketTraceStart(const char* fileName, DWORD flags) {
    SocketApiTable& api = SocketApi();
    SocketTraceTable& trace = SocketTrace();
    if (api.library == nullptr) return 0;
    {
        std::lock_guard guard(LoadLock());
        // A failed load leaves this null, so the next start tries again; once set, the binding is
        // never repeated.
        if (trace.library == nullptr) {
            // Keeps the system from showing an error box when the optional library is absent; the
            // caller's mode is put back right after the load.
            UINT previousMode = SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
            HMODULE library = LoadLibraryA("WSATRC32.DLL");
            SetErrorMode(previousMode);
            if (library == nullptr) return 0;
#define POP_BIND_TRACE(name) trace.name = reinterpret_cast<wsatrace::name##_proc>(GetProcAddress(library, #name));
            POP_TRACE_ENTRY_NAMES(POP_BIND_TRACE)
            POP_TRACE_HOOK_NAMES(POP_BIND_TRACE)
#undef POP_BIND_TRACE
            trace.library = library;
            traceSetup = {api.WSAGetLastError, api.WSASetLastError};
            // A library that cannot be set up is treated as missing: no hook runs.
            if (trace.WSASetupTrace == nullptr || trace.WSAEnableTrace == nullptr) {
                HMODULE kept = trace.library;
#define POP_CLEAR_TRACE(name) trace.name = nullptr;
                POP_TRACE_ENTRY_NAMES(POP_CLEAR_TRACE)
                POP_TRACE_HOOK_NAMES(POP_CLEAR_TRACE)
#undef POP_CLEAR_TRACE
                trace.library = kept;
                // The handle stays set while the entries are null, so later starts skip the load
                // and end at the check below, before a user is counted.
                return 0;
            }
            trace.WSASetupTrace(&traceSetup);
        }
    }
    if (trace.WSASetupTrace == nullptr || trace.WSAEnableTrace == nullptr) return 0;
    int32_t now;
    do {
        now = trace.users.fetch_add(1) + 1;
    } while (now < 1);
    return trace.WSAEnableTrace(fileName, flags);
}

int SocketTraceStop() {
    SocketTraceTable& trace = SocketTrace();
    if (trace.users.load() <= 0) return 0;
    trace.users.fetch_sub(1);
    return trace.WSADisableTrace ? trace.WSADisableTrace() : 0;
}

int SocketSetTraceFile(const char* fileName) {
    auto entry = SocketTrace().WSASetTraceFile;
    return entry ? entry(fileName) : 0;
}

int SocketSetTraceFlags(DWORD flags) {
    auto entry = SocketTrace().WSASetTraceFlags;
    return entry ? entry(flags) : 0;
}

int SocketTraceWrite(DWORD flags, const void* data, int length) {
    auto entry = SocketTrace().WSATraceWrite;
    return entry ? entry(flags, data, length) : 0;
}

int SocketTracePrintf(DWORD flags, const char* format, ...) {
    auto entry = SocketTrace().WSATraceWrite;
    if (format == nullptr || *format == '\0' || entry == nullptr) return 0;
    // A longer text is cut to the buffer.
    char text[1024];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    // The text goes out with a length of 0 and the data flag cleared, whatever flags the caller
    // gave.
    return entry(flags & ~wsatrace::TRACE_DATA, text, 0);
}

}  // namespace net
