// Wide forms of the library-state operations.
#include "library/popclient.h"
#include "library/text_forms.h"

#include <cstring>
#include <vector>

// Converts text between the wide and narrow forms and leaves the work to the narrow overloads of
// the same names, whose failures reach the caller as 0 or as their own result.
int PopInitialize(PopVersionInfoW* info) {
    if (info == nullptr) return PopInitialize(static_cast<PopVersionInfo*>(nullptr));
    if (info->size != sizeof(PopVersionInfoW)) {
        PopSetLastError(POP_ERROR_INVALID_PARAMETER);
        return 0;
    }
    PopVersionInfo narrow{};
    narrow.size = sizeof narrow;
    // The caller's structure is still untouched when this fails.
    if (!PopInitialize(&narrow)) return 0;
    info->majorVersion = narrow.majorVersion;
    info->minorVersion = narrow.minorVersion;
    info->buildNumber = narrow.buildNumber;
    std::memcpy(info->reserved, narrow.reserved, sizeof info->reserved);
    // Cleared first, so no old caller text remains behind a shorter description.
    std::memset(info->description, 0, sizeof info->description);
    CopyToWide(narrow.description, info->description, 130);
    return 1;
}

int PopGetErrorText(int code, char16_t* buffer, int size) {
    if (buffer == nullptr || size < 1) return 0;
    // Room for every unit the caller can take, whatever the narrow width.
    std::vector<char> narrow(static_cast<size_t>(size) * 4 + 1);
    // A size of 100 gives a narrow buffer of 401 bytes, the last one beyond four per unit.
    if (PopGetErrorText(code, narrow.data(), static_cast<int>(narrow.size())) == 0) return 0;
    return CopyToWide(narrow.data(), buffer, size);
}

int PopStartTrace(const char16_t* fileName, DWORD flags) {
    NarrowText name(fileName);
    return PopStartTrace(name.get(), flags);
}
