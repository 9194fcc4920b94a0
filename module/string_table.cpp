/*
 * Holds the module's texts in one constant table and offers them in two ways. PopModuleStrings
 * lends out the table itself, while PopResourceModule registers it as a built-in module and adds
 * the bitmaps, dialogs and icon under the same handle. Error texts are numbered by the codes they
 * explain: SECURE_ERROR_TIMEOUT is 26711, the number of the time-out text here, so a new code
 * needs an entry of its own.
 */
#include "module/resources.h"

#include "platform/base.h"

#include <iterator>

namespace {

// The module's string table: the control's type names and the page's
// caption, then the library's error texts under their codes.
constexpr ModuleString kStrings[] = {
    {1, "Vantrel Post Office Protocol Control 3.6 (SP3)"},
    {2, "Vantrel Post Office Protocol Property Page"},
    {100, "General"},
    {25303, "No handles available to this process"},
    {25304, "Handle is not owned by current thread or process"},
    {26701, "Network subsystem failed to initialize"},
    {26705, "Invalid handle passed to function"},
    {26706, "Memory allocation failed"},
    {26707, "Invalid parameter passed to function"},
    {26708, "Invalid host name specified"},
    {26709, "Invalid socket descriptor passed to function"},
    {26710, "Unable to establish connection with server"},
    {26711, "Operation timed out waiting for response from server"},
    {26712, "Invalid response from server"},
    {26713, "Failed to read data from server"},
    {26714, "Failed to write data to server"},
    {26715, "Operation should be retried"},
    {26716, "Internal buffer overflow"},
    {26717, "Connection to server is closed"},
    {26718, "Blocking operation in progress"},
    {26719, "Operation canceled by client"},
    {26720, "Unable to login to server"},
    {26721, "No user logged in on server"},
    {26722, "Invalid message identifier specified"},
    {26723, "Unable to store message in specified file"},
    {26724, "Authentication type not supported"},
    {26725, "User authentication failed"},
    {26726, "User has already been authenticated"},
    {26727, "Unexpected result code returned by server"},
    {26728, "Invalid command specified"},
    {26729, "Unable to change mailbox password"},
    {26730, "Unable to send message in specified file"},
    {26731, "Unable to access system clipboard"},
    {26781, "Unable to initialize security interface for this process"},
    {26782, "Unable to establish security context for this session"},
    {26783, "Unable to open client certificate store or establish client credentials"},
    {26784, "Unable to validate server certificate"},
};

// Registered by address, so it has static storage like the table it points to.
constexpr ModuleDescriptor kDescriptor = {
    "popclient resources", nullptr, 0, kStrings, std::size(kStrings),
};

}  // namespace

// Writes through count without a test, so the caller must pass a valid pointer. The array stays
// the module's and is not to be freed.
const ModuleString* PopModuleStrings(size_t* count) {
    *count = std::size(kStrings);
    return kStrings;
}

HMODULE PopResourceModule() {
    // The initialiser of a local static runs once, even when several threads arrive together, so
    // the resources are registered a single time and later calls get the same handle.
    static HMODULE module = [] {
        HMODULE registered = RegisterBuiltinModule(&kDescriptor);
        PopRegisterBitmaps(registered);
        PopRegisterDialogs(registered);
        return registered;
    }();
    return module;
}
