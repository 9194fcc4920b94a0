// The type library PopClientCtrl 1.0 that the control module carries: its
// identity and texts, which registration writes and the coclass shares.
#pragma once

#include "platform/control_framework/ole_module.h"

inline constexpr const char* kPopClientHelpFile = "WLK36CTL.HLP";

const TypeLibraryInfo& PopClientTypeLibrary();
