/*
 * Backs a handle with a small heap record that points to separately allocated bytes, so a resize
 * can move the bytes while the handle stays the same. Locking counts and hands out the current
 * data pointer; a resize is refused while the count is above zero, since it could leave that
 * pointer stale.
 */
#include "platform/memory.h"

#include "platform/base.h"

#include <cstdlib>
#include <cstring>

struct HGLOBAL__ {
    void* data;
    size_t size;
    int locks;
};

namespace {
constexpr DWORD ERROR_NOT_ENOUGH_MEMORY = 8;
constexpr DWORD ERROR_NOT_LOCKED = 158;
}  // namespace

HGLOBAL GlobalAlloc(UINT flags, size_t bytes) {
    auto* block = static_cast<HGLOBAL__*>(std::calloc(1, sizeof(HGLOBAL__)));
    // A request for zero bytes still allocates one, so null means that memory ran out; the
    // recorded size stays 0.
    void* data = (flags & GMEM_ZEROINIT) ? std::calloc(1, bytes ? bytes : 1) : std::malloc(bytes ? bytes : 1);
    if (block == nullptr || data == nullptr) {
        std::free(block);
        std::free(data);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    block->data = data;
    block->size = bytes;
    return block;
}

void* GlobalLock(HGLOBAL block) {
    if (block == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    ++block->locks;
    return block->data;
}

BOOL GlobalUnlock(HGLOBAL block) {
    if (block == nullptr || block->locks == 0) {
        SetLastError(ERROR_NOT_LOCKED);
        return FALSE;
    }
    // After two locks the first unlock leaves 1 and returns TRUE, the second leaves 0 and returns
    // FALSE.
    return --block->locks > 0 ? TRUE : FALSE;
}

HGLOBAL GlobalReAlloc(HGLOBAL block, size_t bytes, UINT flags) {
    if (block == nullptr || block->locks > 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    void* data = std::realloc(block->data, bytes ? bytes : 1);
    // A failed realloc keeps the old bytes, and the record is not updated until after this check.
    if (data == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    if ((flags & GMEM_ZEROINIT) && bytes > block->size)
        std::memset(static_cast<char*>(data) + block->size, 0, bytes - block->size);
    block->data = data;
    block->size = bytes;
    return block;
}

size_t GlobalSize(HGLOBAL block) { return block ? block->size : 0; }

HGLOBAL GlobalFree(HGLOBAL block) {
    if (block != nullptr) {
        std::free(block->data);
        std::free(block);
    }
    return nullptr;
}
