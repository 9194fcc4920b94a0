/*
 * Keeps one table of memory blocks by format behind a mutex and lets one thread at a time hold it
 * open. OpenClipboard records the caller's thread id; closing, emptying, setting and getting check
 * it through OpenHere first. The mutex covers a single call while openThread lasts between calls,
 * so a thread opens, works and then closes.
 */
#include "platform/clipboard.h"

#include "platform/base.h"
#include "platform/memory.h"

#include <map>
#include <mutex>

namespace {

constexpr DWORD ERROR_CLIPBOARD_NOT_OPEN = 1418;
constexpr DWORD ERROR_ACCESS_DENIED = 5;

struct Clipboard {
    std::mutex mutex;
    DWORD openThread = 0;  // 0: closed
    std::map<UINT, HGLOBAL> blocks;
};

Clipboard& TheClipboard() {
    // Never destroyed, so late users at exit still find it.
    static Clipboard* clipboard = new Clipboard;
    return *clipboard;
}

// Call with the mutex held.
bool OpenHere(const Clipboard& clipboard) {
    if (clipboard.openThread == GetCurrentThreadId()) return true;
    SetLastError(ERROR_CLIPBOARD_NOT_OPEN);
    return false;
}

}  // namespace

BOOL OpenClipboard(HWND) {
    Clipboard& clipboard = TheClipboard();
    std::lock_guard lock(clipboard.mutex);
    DWORD self = GetCurrentThreadId();
    // A second open by the same thread succeeds but is not counted: one CloseClipboard ends them
    // all.
    if (clipboard.openThread != 0 && clipboard.openThread != self) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    clipboard.openThread = self;
    return TRUE;
}

BOOL CloseClipboard() {
    Clipboard& clipboard = TheClipboard();
    std::lock_guard lock(clipboard.mutex);
    if (!OpenHere(clipboard)) return FALSE;
    clipboard.openThread = 0;
    return TRUE;
}

BOOL EmptyClipboard() {
    Clipboard& clipboard = TheClipboard();
    std::lock_guard lock(clipboard.mutex);
    if (!OpenHere(clipboard)) return FALSE;
    for (auto& [format, block] : clipboard.blocks) GlobalFree(block);
    clipboard.blocks.clear();
    return TRUE;
}

HGLOBAL SetClipboardData(UINT format, HGLOBAL block) {
    Clipboard& clipboard = TheClipboard();
    std::lock_guard lock(clipboard.mutex);
    if (!OpenHere(clipboard)) return nullptr;
    auto [slot, fresh] = clipboard.blocks.try_emplace(format, block);
    // Setting the same handle again must not free it, or the table would keep a freed block.
    if (!fresh && slot->second != block) {
        GlobalFree(slot->second);
        slot->second = block;
    }
    // A null block removes the format, after the old block was freed above; the null returned then
    // looks the same as a failure.
    if (block == nullptr) clipboard.blocks.erase(slot);
    return block;
}

HGLOBAL GetClipboardData(UINT format) {
    Clipboard& clipboard = TheClipboard();
    std::lock_guard lock(clipboard.mutex);
    if (!OpenHere(clipboard)) return nullptr;
    auto found = clipboard.blocks.find(format);
    return found == clipboard.blocks.end() ? nullptr : found->second;
}

// Needs no open clipboard, so the answer may be outdated once the lock is released.
BOOL IsClipboardFormatAvailable(UINT format) {
    Clipboard& clipboard = TheClipboard();
    std::lock_guard lock(clipboard.mutex);
    return clipboard.blocks.count(format) ? TRUE : FALSE;
}
