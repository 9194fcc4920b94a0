// The module's resources: the string table with the library's error texts.
#pragma once

#include "platform/win_types.h"

// The module that carries the error texts (for PopStartup) and the
// control's bitmap.
HMODULE PopResourceModule();
// Registers the bitmaps with the module (PopResourceModule does it once).
void PopRegisterBitmaps(HMODULE module);
