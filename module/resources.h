// The module's resources: the string table (the control's type names, the
// page's caption and the library's error texts), the bitmaps, the dialogs
// and the icon.
#pragma once

#include "platform/win_types.h"

#include <cstddef>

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
// The one string table, which the loadable control module carries as its own.
const ModuleString* PopModuleStrings(size_t* count);
