// The module's resources: the string table (the control's type names, the
// page's caption and the library's error texts) and the bitmaps.
#pragma once

#include "platform/win_types.h"

#include <cstddef>

struct ModuleString;

// The resources as a module built into the program (for PopStartup in a
// program that links the library, and for tests of the control).
HMODULE PopResourceModule();
// Registers the bitmaps with a module (PopResourceModule does it once; the
// loadable control module at its load).
void PopRegisterBitmaps(HMODULE module);
// The one string table, which the loadable control module carries as its own.
const ModuleString* PopModuleStrings(size_t* count);
