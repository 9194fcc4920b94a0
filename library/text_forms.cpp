/*
 * Converts text between UTF-16 and the system code page, measuring the result with one call before
 * a second one writes it.
 */
#include "library/text_forms.h"

#include "platform/base.h"

#include <algorithm>
#include <cstring>
#include <vector>

NarrowText::NarrowText(const char16_t* wide) {
    if (wide == nullptr) return;
    present_ = true;
    int needed = WideCharToMultiByte(CP_ACP, 0, wide, -1, nullptr, 0, nullptr, nullptr);
    // The count includes the zero, so 1 is an empty text: get() then gives "", not null, as it
    // also does after a failed conversion.
    if (needed <= 1) return;
    text_.resize(static_cast<size_t>(needed));
    WideCharToMultiByte(CP_ACP, 0, wide, -1, text_.data(), needed, nullptr, nullptr);
    text_.resize(static_cast<size_t>(needed - 1));
}

int CopyToWide(const char* narrow, char16_t* buffer, int size) {
    if (buffer == nullptr || size < 1) return 0;
    buffer[0] = 0;
    if (narrow == nullptr) return 0;
    int length = static_cast<int>(std::strlen(narrow));
    if (length == 0) return 0;
    int needed = MultiByteToWideChar(CP_ACP, 0, narrow, length, nullptr, 0);
    std::vector<char16_t> wide(static_cast<size_t>(needed));
    MultiByteToWideChar(CP_ACP, 0, narrow, length, wide.data(), needed);
    // One unit is kept for the zero: 5 units into a size of 4 leave 3, with the zero at index 3.
    int count = std::min(needed, size - 1);
    // A cut between the halves of a surrogate pair would leave half a character.
    if (count < needed && count > 0 && wide[static_cast<size_t>(count - 1)] >= 0xD800 &&
        wide[static_cast<size_t>(count - 1)] <= 0xDBFF)
        --count;
    std::copy_n(wide.begin(), count, buffer);
    buffer[count] = 0;
    return count;
}
