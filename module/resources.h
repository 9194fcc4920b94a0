// The module's resources: the string table (the control's type names, the
// page's caption and the library's error texts), the bitmaps, the dialogs
// and the icon.
#pragma once

#include "platform/win_types.h"

#include <cstddef>
#include <cstdint>

struct ModuleString;

// The resources as a module built into the program (for PopStartup in a
// program that links the library, and for tests of the control).
HMODULE PopResourceModule();
// Register the bitmaps, and the dialogs with the icon, with a module
// (PopResourceModule does it once; the loadable control module at its load).
void PopRegisterBitmaps(HMODULE module);
void PopRegisterDialogs(HMODULE module);
// The about box's notice line: the project's own.
inline constexpr const char* kPopNoticeLine = "Free software of the popclient project; no warranty.";
// The standard 16-colour palette, and the envelope at 16 × 16 (the toolbox
// bitmap and the about box's small icon are the same picture).
inline constexpr uint32_t kPopPalette[16] = {
    0x000000, 0x800000, 0x008000, 0x808000, 0x000080, 0x800080, 0x008080, 0xC0C0C0,
    0x808080, 0xFF0000, 0x00FF00, 0xFFFF00, 0x0000FF, 0xFF00FF, 0x00FFFF, 0xFFFFFF,
};
inline constexpr const char* kPopEnvelopeRows16[16] = {
    "7777777777777777", "7777777777777777", "7000000000000007", "70F0FFFFFFFF0F07",
    "70FF0FFFFFF0FF07", "70FFF0FFFF0FFF07", "70FFFF0FF0FFFF07", "70FFFFF00FFFFF07",
    "70FFFF0FF0FFFF07", "70FFF0FFFF0FFF07", "70FF0FFFFFF0FF07", "70F0FFFFFFFF0F07",
    "7000000000000007", "7777744447777777", "7777777777777777", "7777777777777777",
};
// The one string table, which the loadable control module carries as its own.
const ModuleString* PopModuleStrings(size_t* count);
