/*
 * Models a small set of drawing calls in memory: a device is either a caller's 32-bit pixel buffer
 * or has no buffer, and a bitmap is an owned array of decoded pixels. Modules register tables of
 * palette-indexed bitmaps in a map guarded by one mutex; LoadBitmapA finds an entry there and
 * decodes it into a new bitmap, which DrawBitmap scales into a device. A table must be registered
 * before loading and stay alive until it is unregistered, because the map keeps pointers into it.
 * Devices and bitmaps are heap objects that the caller ends with DeleteDC and DeleteObject.
 */
#include "platform/control_framework/gdi.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

// The pixels are borrowed and DeleteDC leaves them alone. Null pixels mark a display device, on
// which drawing succeeds without effect.
struct HDC__ {
    uint32_t* pixels;
    int width;
    int height;
};

struct HBITMAP__ {
    int width;
    int height;
    std::vector<uint32_t> pixels;
};

namespace {

std::mutex resourceLock;
// The map is built on first use, so it exists even for a registration made during static
// initialisation. Callers hold resourceLock while they use the reference.
std::map<std::pair<HMODULE, UINT>, const BitmapResource*>& Bitmaps() {
    static std::map<std::pair<HMODULE, UINT>, const BitmapResource*> bitmaps;
    return bitmaps;
}

// A character that is no hexadecimal digit counts as 0, so the result stays within the palette's
// 16 entries.
int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return 0;
}

}  // namespace

HDC CreateCompatibleDC(HDC) { return new HDC__{nullptr, 0, 0}; }

HDC CreatePixelDC(uint32_t* pixels, int width, int height) {
    if (pixels == nullptr || width <= 0 || height <= 0) return nullptr;
    return new HDC__{pixels, width, height};
}

BOOL DeleteDC(HDC device) {
    delete device;
    return device != nullptr;
}

int GetDeviceCaps(HDC device, int index) {
    if (device == nullptr) return 0;
    return index == LOGPIXELSX || index == LOGPIXELSY ? 96 : 0;
}

int MulDiv(int number, int numerator, int denominator) {
    if (denominator == 0) return -1;
    int64_t product = static_cast<int64_t>(number) * numerator;
    // Adding half the divisor's magnitude before the truncating division rounds to nearest, with
    // halves away from zero: 7 × 1 / 2 gives (7 + 1) / 2 = 4, and -7 gives -4.
    int64_t half = (denominator < 0 ? -denominator : denominator) / 2;
    bool negative = (product < 0) != (denominator < 0);
    int64_t magnitude = (product < 0 ? -product : product) + half;
    int64_t result = magnitude / (denominator < 0 ? -denominator : denominator);
    result = negative ? -result : result;
    // A result that does not fit gives -1, which callers cannot tell from a true -1.
    if (result > INT32_MAX || result < INT32_MIN) return -1;
    return static_cast<int>(result);
}

BOOL RegisterBitmapResources(HMODULE module, const BitmapResource* bitmaps, size_t count) {
    if (module == nullptr || (bitmaps == nullptr && count != 0)) return FALSE;
    std::lock_guard<std::mutex> guard(resourceLock);
    // Only the entry's address is stored; registering the same module and id again replaces the
    // earlier entry.
    for (size_t i = 0; i < count; ++i) Bitmaps()[{module, bitmaps[i].id}] = &bitmaps[i];
    return TRUE;
}

void UnregisterBitmapResources(HMODULE module) {
    std::lock_guard<std::mutex> guard(resourceLock);
    std::erase_if(Bitmaps(), [&](const auto& entry) { return entry.first.first == module; });
}

HBITMAP LoadBitmapA(HINSTANCE module, UINT id) {
    const BitmapResource* resource = nullptr;
    {
        std::lock_guard<std::mutex> guard(resourceLock);
        auto it = Bitmaps().find({module, id});
        if (it != Bitmaps().end()) resource = it->second;
    }
    if (resource == nullptr) return nullptr;
    auto* bitmap = new HBITMAP__{resource->width, resource->height, {}};
    bitmap->pixels.reserve(static_cast<size_t>(resource->width) * resource->height);
    for (int y = 0; y < resource->height; ++y)
        for (int x = 0; x < resource->width; ++x)
            bitmap->pixels.push_back(resource->palette[HexDigit(resource->rows[y][x])]);
    return bitmap;
}

BOOL DeleteObject(HBITMAP bitmap) {
    delete bitmap;
    return bitmap != nullptr;
}

BOOL GetBitmapSize(HBITMAP bitmap, SIZEL* size) {
    if (bitmap == nullptr || size == nullptr) return FALSE;
    *size = {bitmap->width, bitmap->height};
    return TRUE;
}

BOOL GetBitmapPixels(HBITMAP bitmap, uint32_t* pixels, size_t count) {
    if (bitmap == nullptr || pixels == nullptr) return FALSE;
    // Copies the smaller of count and the bitmap's size; entries beyond that keep their values and
    // the call still succeeds.
    for (size_t i = 0; i < count && i < bitmap->pixels.size(); ++i) pixels[i] = bitmap->pixels[i];
    return TRUE;
}

BOOL DrawBitmap(HDC device, HBITMAP bitmap, const RECT& bounds) {
    if (device == nullptr || bitmap == nullptr) return FALSE;
    if (device->pixels == nullptr) return TRUE;  // the display shows nothing here
    int width = bounds.right - bounds.left;
    int height = bounds.bottom - bounds.top;
    if (width <= 0 || height <= 0) return TRUE;
    // Clipping moves only the starting row, while the source row is still measured from
    // bounds.top, so a partly hidden picture is neither shifted nor rescaled.
    for (int y = bounds.top < 0 ? 0 : bounds.top; y < bounds.bottom && y < device->height; ++y) {
        // With 16 source rows in a 32-row rectangle, offset 31 maps to 31 × 16 / 32 = 15. The
        // offset is below height, so the source row stays inside the bitmap.
        int sourceY = static_cast<int>(static_cast<int64_t>(y - bounds.top) * bitmap->height / height);
        for (int x = bounds.left < 0 ? 0 : bounds.left; x < bounds.right && x < device->width; ++x) {
            int sourceX = static_cast<int>(static_cast<int64_t>(x - bounds.left) * bitmap->width / width);
            device->pixels[static_cast<size_t>(y) * device->width + x] =
                bitmap->pixels[static_cast<size_t>(sourceY) * bitmap->width + sourceX];
        }
    }
    return TRUE;
}
