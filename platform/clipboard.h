// The clipboard: one process-wide store of memory blocks by format. A block
// handed over with SetClipboardData belongs to the clipboard from then on;
// the clipboard frees it when it is emptied or the format is set again.
#pragma once

#include "platform/win_types.h"

constexpr UINT CF_TEXT = 1;

// Opens the clipboard for the calling thread (the owner window is accepted
// and not used). FALSE while another thread has it open.
BOOL OpenClipboard(HWND owner);
BOOL CloseClipboard();
// Frees every block held; the clipboard must be open on this thread.
BOOL EmptyClipboard();
// Takes the block for the format (freeing the one held before); returns the
// block, or null when the clipboard is not open on this thread.
HGLOBAL SetClipboardData(UINT format, HGLOBAL block);
// The block held for the format, still owned by the clipboard; null when
// there is none or the clipboard is not open on this thread.
HGLOBAL GetClipboardData(UINT format);
BOOL IsClipboardFormatAvailable(UINT format);
