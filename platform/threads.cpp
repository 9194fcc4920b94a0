// Threads, time, per-thread storage slots, locks and the thread's error.
#include "platform/base.h"

#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cerrno>

DWORD GetCurrentThreadId() {
    // Cached per thread, so the system call runs once on each thread that asks.
    thread_local DWORD id = static_cast<DWORD>(::syscall(SYS_gettid));
    return id;
}

DWORD GetTickCount() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    uint64_t ms = static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
    // Truncation makes the count wrap about every 49.7 days. Unsigned subtraction still gives the
    // right interval: from 0xFFFFFFF0 to 0x10 is 32 ms.
    return static_cast<DWORD>(ms);
}

void Sleep(DWORD milliseconds) {
    // Splitting keeps the nanoseconds below one second, as nanosleep requires: 2500 becomes 2 s
    // and 500000000 ns.
    timespec delay{static_cast<time_t>(milliseconds / 1000), static_cast<long>(milliseconds % 1000) * 1000000L};
    // nanosleep writes the unslept time back into delay, so a signal resumes the remainder instead
    // of restarting the wait.
    while (::nanosleep(&delay, &delay) == -1 && errno == EINTR) {
    }
}

namespace {

// As many slots as the platform offers; a new slot reads as null on every
// thread, so each slot carries a generation that a stale value cannot match.
constexpr DWORD kSlotCount = 1088;

// The lock guards both arrays. A generation survives the freeing of its slot and only ever grows.
struct SlotTable {
    std::mutex lock;
    std::array<bool, kSlotCount> used{};
    std::array<uint64_t, kSlotCount> generation{};
};
SlotTable& Slots() {
    static SlotTable table;
    return table;
}

struct ThreadValue {
    uint64_t generation = 0;
    void* value = nullptr;
};
thread_local std::array<ThreadValue, kSlotCount> threadValues;

thread_local DWORD threadLastError = 0;

// Returns 0 for a free slot, which no allocated slot can have because TlsAlloc increments first.
// Callers must check the range beforehand.
uint64_t SlotGeneration(DWORD slot) {
    SlotTable& table = Slots();
    std::lock_guard guard(table.lock);
    return table.used[slot] ? table.generation[slot] : 0;
}

}  // namespace

DWORD TlsAlloc() {
    SlotTable& table = Slots();
    std::lock_guard guard(table.lock);
    for (DWORD slot = 0; slot < kSlotCount; ++slot) {
        if (!table.used[slot]) {
            table.used[slot] = true;
            // If a thread stored a value under generation 1 and the slot is freed and reissued as
            // 2, its old entry no longer matches and reads as null.
            ++table.generation[slot];
            return slot;
        }
    }
    return TLS_OUT_OF_INDEXES;
}

BOOL TlsFree(DWORD slot) {
    SlotTable& table = Slots();
    std::lock_guard guard(table.lock);
    if (slot >= kSlotCount || !table.used[slot]) return FALSE;
    // Stored pointers are not released here; whoever set them still owns what they point to.
    table.used[slot] = false;
    return TRUE;
}

void* TlsGetValue(DWORD slot) {
    if (slot >= kSlotCount) return nullptr;
    uint64_t generation = SlotGeneration(slot);
    if (generation == 0) return nullptr;
    const ThreadValue& entry = threadValues[slot];
    return entry.generation == generation ? entry.value : nullptr;
}

BOOL TlsSetValue(DWORD slot, void* value) {
    if (slot >= kSlotCount) return FALSE;
    uint64_t generation = SlotGeneration(slot);
    if (generation == 0) return FALSE;
    threadValues[slot] = {generation, value};
    return TRUE;
}

// The mutex is recursive, so a thread may re-enter a section it holds but must leave once per
// entry. Enter and Leave dereference the pointer unchecked, so they are valid only between
// Initialize and Delete.
void InitializeCriticalSection(CRITICAL_SECTION* section) { section->mutex = new std::recursive_mutex; }

void DeleteCriticalSection(CRITICAL_SECTION* section) {
    delete section->mutex;
    section->mutex = nullptr;
}

void EnterCriticalSection(CRITICAL_SECTION* section) { section->mutex->lock(); }
void LeaveCriticalSection(CRITICAL_SECTION* section) { section->mutex->unlock(); }

DWORD GetLastError() { return threadLastError; }
void SetLastError(DWORD code) { threadLastError = code; }

BOOL GetVersionExA(OSVERSIONINFOA* info) {
    // The caller must set the size field beforehand. A larger size is accepted, but only the base
    // fields are filled.
    if (info == nullptr || info->dwOSVersionInfoSize < sizeof(OSVERSIONINFOA)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    info->dwMajorVersion = 10;
    info->dwMinorVersion = 0;
    info->dwBuildNumber = 0;
    info->dwPlatformId = VER_PLATFORM_WIN32_NT;
    info->szCSDVersion[0] = '\0';
    return TRUE;
}
