// The control's text property bag: any saved text loads without a fault,
// and what a load gives saves to a text that loads to the same again; a
// property written with any value (a line break, a backslash, any
// character) reads back unchanged after a save and a load.
#include "platform/control_framework/ole_control.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

void Check(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "property bag: %s\n", what);
        std::abort();
    }
}

// A value of whole characters (the bag keeps text of the system code page).
std::u16string Value(FuzzedDataProvider& input) {
    std::u16string value;
    for (size_t n = input.ConsumeIntegralInRange<size_t>(0, 40); n > 0; --n) {
        char32_t c = input.ConsumeIntegralInRange<char32_t>(1, 0x10FFFF);
        if (c >= 0xD800 && c <= 0xDFFF) c = '\\';
        if (input.ConsumeBool()) c = "\\\r\n=\" "[input.ConsumeIntegralInRange<int>(0, 5)];
        if (c < 0x10000) {
            value += static_cast<char16_t>(c);
        } else {
            value += static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
            value += static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
        }
    }
    return value;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The bag's text is in the system code page: one that holds every character.
    ::setenv("LC_ALL", "C.UTF-8", 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider input(data, size);
    if (input.ConsumeBool()) {
        // Saved settings as a host's file may hold them (a text: no NUL).
        std::string text = input.ConsumeRemainingBytesAsString();
        text.erase(std::remove(text.begin(), text.end(), '\0'), text.end());
        CPropertyBagText bag(text);
        std::string saved = bag.Text();
        CPropertyBagText again(saved);
        Check(again.Text() == saved, "a loaded bag saves to a text that loads the same");
        return 0;
    }
    // Properties written, saved, loaded and read back.
    struct Property {
        std::u16string name;
        std::u16string value;
    };
    std::vector<Property> written;
    CPropertyBagText bag;
    for (size_t n = input.ConsumeIntegralInRange<size_t>(1, 6); n > 0; --n) {
        std::u16string name = u"P" + std::u16string(1, static_cast<char16_t>(u'a' + input.ConsumeIntegralInRange<int>(0, 3)));
        std::u16string value = Value(input);
        VARIANT v;
        VariantInit(&v);
        v.vt = VT_BSTR;
        v.bstrVal = SysAllocStringLen(value.data(), static_cast<UINT>(value.size()));
        Check(bag.Write(name.c_str(), &v) == S_OK, "write");
        VariantClear(&v);
        bool replaced = false;
        for (Property& p : written)
            if (p.name == name) {
                p.value = value;
                replaced = true;
            }
        if (!replaced) written.push_back({name, value});
    }
    CPropertyBagText loaded(bag.Text());
    for (const Property& p : written) {
        VARIANT v;
        VariantInit(&v);
        Check(loaded.Read(p.name.c_str(), &v, nullptr) == S_OK && v.vt == VT_BSTR, "read");
        Check(std::u16string(v.bstrVal, SysStringLen(v.bstrVal)) == p.value, "a value read back");
        VariantClear(&v);
    }
    return 0;
}
