// The text property bag and property exchange through it.
#include "platform/control_framework/ole_control.h"
#include "platform/line_text.h"

#include <sstream>

namespace {

// Stores control properties as named texts and moves typed fields in and out of them. A PX_
// function hands a field and its variant type to ExchangeProp, which goes through the bag's Read
// or Write according to the exchange mode. The text bag keeps every value as a string and leaves
// conversion to VariantChangeType. SetText and Text turn the whole entry list into "name=value"
// lines and back, with values escaped so that each fits on one line.
std::u16string Wide(const std::string& narrow) {
    BSTR text = SysAllocStringFromNarrow(narrow.c_str());
    std::u16string result(text, SysStringLen(text));
    SysFreeString(text);
    return result;
}

// The temporary BSTR is freed here, which is possible because the result is a string of its own.
std::string Narrow(const std::u16string& wide) {
    BSTR text = SysAllocStringLen(wide.data(), static_cast<UINT>(wide.size()));
    std::string result = NarrowFromBSTR(text);
    SysFreeString(text);
    return result;
}

}  // namespace

HRESULT CPropertyBagText::QueryInterface(REFIID iid, void** object) {
    if (object == nullptr) return E_POINTER;
    if (iid == IID_IUnknown || iid == IID_IPropertyBag) {
        *object = static_cast<IPropertyBag*>(this);
        return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
}

// The caller picks the result type through value->vt: with VT_I4 a stored "42" comes back as the
// number 42, and with VT_EMPTY as text. An unknown name gives E_INVALIDARG and leaves value alone,
// so callers can keep their default.
HRESULT CPropertyBagText::Read(const OLECHAR* name, VARIANT* value, void*) {
    if (name == nullptr || value == nullptr) return E_POINTER;
    for (const Entry& e : entries_) {
        if (e.name != name) continue;
        VARIANT text;
        VariantInit(&text);
        text.vt = VT_BSTR;
        text.bstrVal = SysAllocStringLen(e.value.data(), static_cast<UINT>(e.value.size()));
        // Must be taken before the conversion, which overwrites value.
        VARTYPE wanted = value->vt == VT_EMPTY ? static_cast<VARTYPE>(VT_BSTR) : value->vt;
        HRESULT status = VariantChangeType(value, &text, 0, wanted);
        VariantClear(&text);
        return status;
    }
    return E_INVALIDARG;
}

HRESULT CPropertyBagText::Write(const OLECHAR* name, VARIANT* value) {
    if (name == nullptr || value == nullptr) return E_POINTER;
    VARIANT text;
    VariantInit(&text);
    // Converts into a separate variant, so the caller's value is not changed. A value with no text
    // form fails here, before any entry is touched.
    HRESULT status = VariantChangeType(&text, value, 0, VT_BSTR);
    if (FAILED(status)) return status;
    std::u16string stored(text.bstrVal, SysStringLen(text.bstrVal));
    VariantClear(&text);
    // Replacing in place keeps names unique and preserves the order in which Text writes them.
    for (Entry& e : entries_) {
        if (e.name == name) {
            e.value = stored;
            return S_OK;
        }
    }
    entries_.push_back({name, stored});
    return S_OK;
}

// Replaces the whole content rather than merging into it.
void CPropertyBagText::SetText(const std::string& text) {
    entries_.clear();
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        // getline drops only the line feed, so text with CR LF endings would otherwise keep a
        // carriage return in each value.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // Only the first equals sign separates: "a=b=c" gives name "a" and value "b=c". Lines
        // without one, or with an empty name as in "=x", are skipped.
        size_t equals = line.find('=');
        if (equals == std::string::npos || equals == 0) continue;
        std::u16string name = Wide(line.substr(0, equals));
        std::u16string value = Wide(platform::UnescapeLineText(line.substr(equals + 1)));
        bool replaced = false;
        // For a repeated name the last value wins but the first position is kept: "a=1", "b=2",
        // "a=3" gives a=3, then b=2.
        for (Entry& e : entries_) {
            if (e.name == name) {
                e.value = value;
                replaced = true;
            }
        }
        if (!replaced) entries_.push_back({name, value});
    }
}

std::string CPropertyBagText::Text() const {
    std::string text;
    for (const Entry& e : entries_) text += Narrow(e.name) + "=" + platform::EscapeLineText(Narrow(e.value)) + "\n";
    return text;
}

// The version travels as a signed 32-bit number and is cast back, so its bits survive: 0x00010002
// is saved as 65538 and loads as the same value. Reset mode, or a load that finds no entry, yields
// versionDefault; the result is true either way.
bool CPropExchange::ExchangeVersion(DWORD& versionLoaded, DWORD versionDefault) {
    int32_t version = static_cast<int32_t>(versionDefault);
    versionLoaded = versionDefault;
    if (mode_ == Mode::Reset) return true;
    bool done = ExchangeProp("_Version", VT_I4, &version);
    if (mode_ == Mode::Load && done) versionLoaded = static_cast<DWORD>(version);
    return true;
}

// The field pointer is untyped, so type must match what it points to: bool for VT_BOOL, short for
// VT_I2, int32_t for VT_I4 and std::string for VT_BSTR. The PX_ functions below keep these pairs
// together. False means that nothing was exchanged, and on loading the field then keeps its value.
bool CPropExchange::ExchangeProp(const char* name, VARTYPE type, void* field) {
    if (mode_ == Mode::Reset || bag_ == nullptr) return false;
    BSTR wideName = SysAllocStringFromNarrow(name);
    VARIANT value;
    VariantInit(&value);
    bool done = false;
    if (mode_ == Mode::Save) {
        switch (type) {
        case VT_BOOL: value.vt = VT_BOOL; value.boolVal = *static_cast<bool*>(field) ? VARIANT_TRUE : VARIANT_FALSE; break;
        case VT_I2: value.vt = VT_I2; value.iVal = *static_cast<short*>(field); break;
        case VT_I4: value.vt = VT_I4; value.lVal = *static_cast<int32_t*>(field); break;
        case VT_BSTR:
            value.vt = VT_BSTR;
            value.bstrVal = SysAllocStringFromNarrow(static_cast<std::string*>(field)->c_str());
            break;
        default: break;
        }
        // An unsupported type leaves the variant at VT_EMPTY, so nothing is written and the result
        // is false.
        done = value.vt != VT_EMPTY && SUCCEEDED(bag_->Write(wideName, &value));
    } else {
        // Tells the bag which type to convert the stored value to.
        value.vt = type;
        // The type is checked again because the switch reads the variant member that belongs to
        // it.
        if (SUCCEEDED(bag_->Read(wideName, &value, nullptr)) && value.vt == type) {
            done = true;
            switch (type) {
            case VT_BOOL: *static_cast<bool*>(field) = value.boolVal != 0; break;
            case VT_I2: *static_cast<short*>(field) = value.iVal; break;
            case VT_I4: *static_cast<int32_t*>(field) = value.lVal; break;
            case VT_BSTR: *static_cast<std::string*>(field) = NarrowFromBSTR(value.bstrVal); break;
            default: done = false; break;
            }
        }
    }
    VariantClear(&value);
    SysFreeString(wideName);
    return done;
}

bool PX_Bool(CPropExchange* exchange, const char* name, bool& value) {
    return exchange->ExchangeProp(name, VT_BOOL, &value);
}
bool PX_Short(CPropExchange* exchange, const char* name, short& value) {
    return exchange->ExchangeProp(name, VT_I2, &value);
}
bool PX_Long(CPropExchange* exchange, const char* name, int32_t& value) {
    return exchange->ExchangeProp(name, VT_I4, &value);
}
bool PX_String(CPropExchange* exchange, const char* name, std::string& value) {
    return exchange->ExchangeProp(name, VT_BSTR, &value);
}
