// The little of the platform's drawing services a control uses: device
// contexts (the display's, or one over a 32-bit pixel buffer), device
// capabilities, and 16-colour bitmap resources drawn into a rectangle.
#pragma once

#include "platform/win_types.h"

#include <cstddef>
#include <cstdint>

struct RECT {
    LONG left;
    LONG top;
    LONG right;
    LONG bottom;
};
struct SIZEL {
    LONG cx;
    LONG cy;
};

struct HDC__;
using HDC = HDC__*;
struct HBITMAP__;
using HBITMAP = HBITMAP__*;

constexpr int LOGPIXELSX = 88;
constexpr int LOGPIXELSY = 90;

// A device compatible with the display when reference is null.
HDC CreateCompatibleDC(HDC reference);
// Our own: a device that draws into width × height pixels, rows top-down,
// each pixel 0x00RRGGBB. The buffer stays the caller's.
HDC CreatePixelDC(uint32_t* pixels, int width, int height);
BOOL DeleteDC(HDC device);
// 96 pixels per logical inch for every device.
int GetDeviceCaps(HDC device, int index);
// number × numerator / denominator, rounded to the nearest; -1 when the
// denominator is 0.
int MulDiv(int number, int numerator, int denominator);

// A bitmap resource of a module: 16 colours, rows of hexadecimal digits
// that index the palette, top row first.
struct BitmapResource {
    UINT id;
    int width;
    int height;
    const uint32_t* palette;  // 16 entries, 0x00RRGGBB
    const char* const* rows;
};
BOOL RegisterBitmapResources(HMODULE module, const BitmapResource* bitmaps, size_t count);
// Our own: forgets a module's bitmaps, before the module is unloaded.
void UnregisterBitmapResources(HMODULE module);
// Null when the module has no such bitmap.
HBITMAP LoadBitmapA(HINSTANCE module, UINT id);
BOOL DeleteObject(HBITMAP bitmap);
BOOL GetBitmapSize(HBITMAP bitmap, SIZEL* size);
// Copies the bitmap's pixels (0x00RRGGBB, top-down) into at most count entries.
BOOL GetBitmapPixels(HBITMAP bitmap, uint32_t* pixels, size_t count);
// Draws the whole bitmap stretched into bounds (nearest pixel), clipped to
// the device.
BOOL DrawBitmap(HDC device, HBITMAP bitmap, const RECT& bounds);
