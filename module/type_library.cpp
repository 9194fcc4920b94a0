/*
 * Supplies the type library's identity, version and help file from one record, built at the first
 * call.
 */
#include "module/type_library.h"

#include "module/control_module.h"

const TypeLibraryInfo& PopClientTypeLibrary() {
    static const TypeLibraryInfo library = {
        kLibidPopClientCtrl, 1, 0, "PopClientCtrl", "Vantrel Post Office Protocol Control 3.6 (SP4)",
        kPopClientHelpFile,  20000,
    };
    return library;
}
