// Movable global memory blocks: a handle whose bytes are reached by locking.
#pragma once

#include "platform/win_types.h"

constexpr UINT GMEM_FIXED = 0x0000;
constexpr UINT GMEM_MOVEABLE = 0x0002;
constexpr UINT GMEM_ZEROINIT = 0x0040;
constexpr UINT GHND = GMEM_MOVEABLE | GMEM_ZEROINIT;

HGLOBAL GlobalAlloc(UINT flags, size_t bytes);
// The block's bytes; every lock needs its unlock.
void* GlobalLock(HGLOBAL block);
// TRUE while the block is still locked.
BOOL GlobalUnlock(HGLOBAL block);
// Resizes an unlocked block (the handle stays the same); bytes beyond the old
// size are zero with GMEM_ZEROINIT. Null when the block is locked or memory
// runs out; the block is then unchanged.
HGLOBAL GlobalReAlloc(HGLOBAL block, size_t bytes, UINT flags);
size_t GlobalSize(HGLOBAL block);
// Null on success.
HGLOBAL GlobalFree(HGLOBAL block);
