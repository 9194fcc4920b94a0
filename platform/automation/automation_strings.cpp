// Automation strings: a 32-bit byte count, the UTF-16 text, a zero. The
// pointer handed out is the text's, so a string reads as a plain wide text.
#include "platform/automation/automation.h"
#include "platform/base.h"

#include <cstdlib>
#include <cstring>

namespace {

// Builds, measures, converts and frees UTF-16 strings that carry their own length. The narrow and
// zero-terminated forms all end in SysAllocStringLen, which makes one block holding the count, the
// text and a closing zero. Header steps back from the text to the count, which is also the start
// of that block, so the length functions read there and SysFreeString frees there. A pointer into
// the middle of a text must not be passed to them.
uint32_t* Header(BSTR text) { return reinterpret_cast<uint32_t*>(reinterpret_cast<char*>(text) - sizeof(uint32_t)); }

}  // namespace

BSTR SysAllocStringLen(const OLECHAR* text, UINT length) {
    // The cap keeps the byte count and the whole block below 2^31. A length of 3 gives 6 bytes of
    // text in a block of 4 + 6 + 2 = 12.
    if (length > (0x7FFFFFFFu - 8) / sizeof(OLECHAR)) return nullptr;
    size_t bytes = static_cast<size_t>(length) * sizeof(OLECHAR);
    auto* block = static_cast<char*>(std::malloc(sizeof(uint32_t) + bytes + sizeof(OLECHAR)));
    if (block == nullptr) return nullptr;
    uint32_t count = static_cast<uint32_t>(bytes);
    std::memcpy(block, &count, sizeof count);
    auto* result = reinterpret_cast<BSTR>(block + sizeof(uint32_t));
    if (text != nullptr) {
        std::memcpy(result, text, bytes);
    } else {
        std::memset(result, 0, bytes);
    }
    result[length] = 0;
    return result;
}

BSTR SysAllocString(const OLECHAR* text) {
    if (text == nullptr) return nullptr;
    UINT length = 0;
    while (text[length] != 0) ++length;
    return SysAllocStringLen(text, length);
}

UINT SysStringByteLen(BSTR text) {
    if (text == nullptr) return 0;
    uint32_t count;
    std::memcpy(&count, Header(text), sizeof count);
    return count;
}

UINT SysStringLen(BSTR text) { return SysStringByteLen(text) / sizeof(OLECHAR); }

// A string may have held a password: its text goes with it.
void SysFreeString(BSTR text) {
    if (text == nullptr) return;
    ::explicit_bzero(text, SysStringByteLen(text));
    std::free(Header(text));
}

BSTR SysAllocStringFromNarrow(const char* text) {
    return SysAllocStringFromNarrow(text, text != nullptr ? static_cast<int>(std::strlen(text)) : 0);
}

BSTR SysAllocStringFromNarrow(const char* text, int length) {
    if (text == nullptr || length <= 0) return SysAllocStringLen(nullptr, 0);
    // The first call only measures; the second fills a string that already has its count and
    // closing zero.
    int needed = MultiByteToWideChar(CP_ACP, 0, text, length, nullptr, 0);
    BSTR result = SysAllocStringLen(nullptr, static_cast<UINT>(needed));
    if (result != nullptr && needed > 0) MultiByteToWideChar(CP_ACP, 0, text, length, result, needed);
    return result;
}

std::string NarrowFromBSTR(BSTR text) {
    // The stored length is used, so zeros inside the text survive.
    int length = static_cast<int>(SysStringLen(text));
    if (length == 0) return {};
    int needed = WideCharToMultiByte(CP_ACP, 0, text, length, nullptr, 0, nullptr, nullptr);
    std::string result(static_cast<size_t>(needed), '\0');
    WideCharToMultiByte(CP_ACP, 0, text, length, result.data(), needed, nullptr, nullptr);
    return result;
}
