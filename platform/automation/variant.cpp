// Variants: initialisation, release, deep copy and the conversions the
// dispatch layer applies to arguments.
#include "platform/automation/automation.h"

#include <cmath>
#include <cstdio>
#include <cstdint>
#include <limits>
#include <string>

namespace {

// Clears, copies and converts variants. In VariantChangeType, Dereference yields a borrowed plain
// value, Convert builds an independent result from it, and after that the target is cleared and
// overwritten. Numeric targets go through NumberOf as a double and, for integers, on through
// IntegerInRange; numbers become text through FormatNumber and TextOf. Copying and converting
// finish the new value before they touch the target, so the target must already hold a valid
// variant, and a failure leaves it as it was.
bool IsKnownType(VARTYPE type) {
    switch (type & VT_TYPEMASK) {
    case VT_EMPTY: case VT_NULL: case VT_I2: case VT_I4: case VT_R8: case VT_BSTR: case VT_DISPATCH:
    case VT_ERROR: case VT_BOOL: case VT_VARIANT: case VT_UNKNOWN: case VT_UI1: case VT_UI4:
        return true;
    default:
        return false;
    }
}

// The value a by-reference variant points at, as a plain variant that owns
// nothing (a referenced string or array is borrowed).
bool Dereference(const VARIANT* source, VARIANT* plain) {
    // The result must not go to VariantClear, which would free what the source still owns.
    VariantInit(plain);
    if ((source->vt & VT_BYREF) == 0) {
        *plain = *source;
        return true;
    }
    if (source->byref == nullptr) return false;
    VARTYPE base = source->vt & static_cast<VARTYPE>(~VT_BYREF);
    if (base == VT_VARIANT) {
        if (source->pvarVal->vt & VT_BYREF) return false;  // no reference to a reference
        *plain = *source->pvarVal;
        return true;
    }
    plain->vt = base;
    // Tested before the switch, whose cases match bare types: for an array of VT_UI1, base still
    // carries VT_ARRAY.
    if (base & VT_ARRAY) {
        plain->parray = *source->pparray;
        return true;
    }
    switch (base) {
    case VT_UI1: plain->bVal = *source->pbVal; return true;
    case VT_I2: plain->iVal = *source->piVal; return true;
    case VT_I4: plain->lVal = *source->plVal; return true;
    case VT_UI4: plain->ulVal = *source->pulVal; return true;
    case VT_R8: plain->dblVal = *source->pdblVal; return true;
    case VT_BOOL: plain->boolVal = *source->pboolVal; return true;
    case VT_ERROR: plain->scode = *source->pscode; return true;
    case VT_BSTR: plain->bstrVal = *source->pbstrVal; return true;
    default: return false;
    }
}

std::u16string Trimmed(BSTR text) {
    // The length comes from SysStringLen, so embedded zeros stay in the text; a null string counts
    // as empty.
    std::u16string s(text == nullptr ? u"" : std::u16string(text, SysStringLen(text)));
    size_t first = s.find_first_not_of(u" \t");
    if (first == std::u16string::npos) return {};
    size_t last = s.find_last_not_of(u" \t");
    return s.substr(first, last - first + 1);
}

bool EqualsIgnoringCase(const std::u16string& a, const char* b) {
    size_t i = 0;
    for (; i < a.size() && b[i] != 0; ++i) {
        char16_t x = a[i], y = static_cast<unsigned char>(b[i]);
        if (x >= u'A' && x <= u'Z') x = static_cast<char16_t>(x - u'A' + u'a');
        if (y >= u'A' && y <= u'Z') y = static_cast<char16_t>(y - u'A' + u'a');
        if (x != y) return false;
    }
    return i == a.size() && b[i] == 0;
}

// A text as a number: an optional sign, digits, and an optional fraction.
HRESULT NumberFromText(BSTR text, double* value) {
    std::u16string s = Trimmed(text);
    size_t i = 0;
    bool negative = false;
    // The index steps over either sign, but just a minus sets the flag. "-12.5" then builds 12,
    // adds 5 * 0.1 and comes out as -12.5.
    if (i < s.size() && (s[i] == u'+' || s[i] == u'-')) negative = s[i++] == u'-';
    double result = 0;
    size_t digits = 0;
    while (i < s.size() && s[i] >= u'0' && s[i] <= u'9') {
        result = result * 10 + (s[i++] - u'0');
        ++digits;
    }
    if (i < s.size() && s[i] == u'.') {
        double scale = 0.1;
        for (++i; i < s.size() && s[i] >= u'0' && s[i] <= u'9'; ++i, scale /= 10) {
            result += (s[i] - u'0') * scale;
            ++digits;
        }
    }
    // Needs at least one digit and nothing left over: "5." and ".5" pass, while "", "." and "1e3"
    // are type mismatches.
    if (digits == 0 || i != s.size()) return DISP_E_TYPEMISMATCH;
    *value = negative ? -result : result;
    return S_OK;
}

// Any numeric source as a double (booleans are -1 and 0).
HRESULT NumberOf(const VARIANT& plain, double* value) {
    switch (plain.vt) {
    case VT_EMPTY: *value = 0; return S_OK;
    case VT_UI1: *value = plain.bVal; return S_OK;
    case VT_I2: *value = plain.iVal; return S_OK;
    case VT_I4: *value = plain.lVal; return S_OK;
    case VT_UI4: *value = plain.ulVal; return S_OK;
    case VT_R8: *value = plain.dblVal; return S_OK;
    case VT_BOOL: *value = plain.boolVal != 0 ? -1 : 0; return S_OK;
    case VT_BSTR: return NumberFromText(plain.bstrVal, value);
    // VT_NULL, VT_ERROR and object pointers have no numeric value here.
    default: return DISP_E_TYPEMISMATCH;
    }
}

// Fractions round to the nearest, halves to even, as the platform's do.
HRESULT IntegerInRange(double number, double low, double high, int64_t* value) {
    // NaN would slip through both range comparisons, so it needs its own test before the cast.
    if (std::isnan(number)) return DISP_E_OVERFLOW;
    double rounded = std::nearbyint(number);
    // The range applies to the rounded value: for VT_UI1, 255.5 becomes 256 and overflows, while
    // 254.5 becomes 254 and fits.
    if (rounded < low || rounded > high) return DISP_E_OVERFLOW;
    *value = static_cast<int64_t>(rounded);
    return S_OK;
}

BSTR TextOf(const std::string& ascii) {
    std::u16string wide(ascii.begin(), ascii.end());
    return SysAllocStringLen(wide.data(), static_cast<UINT>(wide.size()));
}

std::string FormatNumber(double number) {
    // The limit keeps the cast within int64_t and sends infinity to the other branch. 3.0 becomes
    // "3", 0.25 becomes "0.25" and 1e15 becomes "1e+15".
    if (number == std::floor(number) && std::fabs(number) < 1e15) return std::to_string(static_cast<int64_t>(number));
    char buffer[40];
    std::snprintf(buffer, sizeof buffer, "%.15g", number);
    return buffer;
}

HRESULT Convert(const VARIANT& plain, VARTYPE type, VARIANT* out) {
    VariantInit(out);
    // Comes before the array refusal, so an array can still be copied to its own type; VariantCopy
    // gives the result its own copy of the borrowed value.
    if (plain.vt == type) return VariantCopy(out, &plain);
    if (type == VT_EMPTY) return S_OK;
    if ((plain.vt & VT_ARRAY) || (type & VT_ARRAY)) return DISP_E_TYPEMISMATCH;
    double number = 0;
    int64_t integer = 0;
    HRESULT status = S_OK;
    switch (type) {
    case VT_UI1:
    case VT_I2:
    case VT_I4:
    case VT_UI4: {
        if (FAILED(status = NumberOf(plain, &number))) return status;
        // The unsigned types start at 0, so -1 overflows for VT_UI4 but fits VT_I2.
        double low = type == VT_I2 ? INT16_MIN : type == VT_I4 ? INT32_MIN : 0;
        double high = type == VT_UI1 ? UINT8_MAX : type == VT_I2 ? INT16_MAX : type == VT_I4 ? INT32_MAX : UINT32_MAX;
        if (FAILED(status = IntegerInRange(number, low, high, &integer))) return status;
        out->vt = type;
        if (type == VT_UI1) out->bVal = static_cast<BYTE>(integer);
        if (type == VT_I2) out->iVal = static_cast<SHORT>(integer);
        if (type == VT_I4) out->lVal = static_cast<LONG>(integer);
        if (type == VT_UI4) out->ulVal = static_cast<ULONG>(integer);
        return S_OK;
    }
    case VT_R8:
        if (FAILED(status = NumberOf(plain, &number))) return status;
        out->vt = VT_R8;
        out->dblVal = number;
        return S_OK;
    case VT_BOOL:
        // The words are tried first because NumberFromText would refuse them. Other text must be a
        // number, and a nonzero one such as "0.5" is true.
        if (plain.vt == VT_BSTR) {
            std::u16string s = Trimmed(plain.bstrVal);
            if (EqualsIgnoringCase(s, "true") || EqualsIgnoringCase(s, "#true#")) {
                number = 1;
            } else if (EqualsIgnoringCase(s, "false") || EqualsIgnoringCase(s, "#false#")) {
                number = 0;
            } else if (FAILED(status = NumberFromText(plain.bstrVal, &number))) {
                return status;
            }
        } else if (FAILED(status = NumberOf(plain, &number))) {
            return status;
        }
        out->vt = VT_BOOL;
        out->boolVal = number != 0 ? VARIANT_TRUE : VARIANT_FALSE;
        return S_OK;
    case VT_BSTR: {
        BSTR text = nullptr;
        if (plain.vt == VT_BOOL) {
            text = TextOf(plain.boolVal != 0 ? "True" : "False");
        } else if (plain.vt == VT_EMPTY) {
            // Gives an allocated empty string rather than null, so the null test below means a
            // failed allocation.
            text = SysAllocStringLen(nullptr, 0);
        } else {
            if (FAILED(status = NumberOf(plain, &number))) return status;
            text = TextOf(FormatNumber(number));
        }
        if (text == nullptr) return E_OUTOFMEMORY;
        out->vt = VT_BSTR;
        out->bstrVal = text;
        return S_OK;
    }
    default:
        return DISP_E_TYPEMISMATCH;
    }
}

}  // namespace

// Overwrites without releasing, so it suits fresh storage or contents that are owned elsewhere; an
// owned value needs VariantClear.
void VariantInit(VARIANT* value) {
    value->vt = VT_EMPTY;
    value->wReserved1 = value->wReserved2 = value->wReserved3 = 0;
    value->dblVal = 0;
    value->byref = nullptr;
}

HRESULT VariantClear(VARIANT* value) {
    if (value == nullptr) return E_INVALIDARG;
    if (!IsKnownType(value->vt)) return DISP_E_BADVARTYPE;
    // A by-reference variant does not own what it points at, so it is just reset.
    if ((value->vt & VT_BYREF) == 0) {
        if (value->vt & VT_ARRAY) {
            // A locked array cannot be destroyed; the variant then stays unchanged and still holds
            // it.
            HRESULT status = SafeArrayDestroy(value->parray);
            if (FAILED(status)) return status;
        } else if (value->vt == VT_BSTR) {
            SysFreeString(value->bstrVal);
        } else if ((value->vt == VT_UNKNOWN || value->vt == VT_DISPATCH) && value->punkVal != nullptr) {
            value->punkVal->Release();
        }
    }
    VariantInit(value);
    return S_OK;
}

HRESULT VariantCopy(VARIANT* target, const VARIANT* source) {
    if (target == nullptr || source == nullptr) return E_INVALIDARG;
    if (!IsKnownType(source->vt)) return DISP_E_BADVARTYPE;
    if (target == source) return S_OK;
    // Starts as a plain member copy; the cases below duplicate or count what the source owns. A
    // by-reference source keeps the same pointer.
    VARIANT copy = *source;
    if ((source->vt & VT_BYREF) == 0) {
        if (source->vt & VT_ARRAY) {
            HRESULT status = SafeArrayCopy(source->parray, &copy.parray);
            if (FAILED(status)) return status;
        } else if (source->vt == VT_BSTR && source->bstrVal != nullptr) {
            copy.bstrVal = SysAllocStringLen(source->bstrVal, SysStringLen(source->bstrVal));
            if (copy.bstrVal == nullptr) return E_OUTOFMEMORY;
        } else if ((source->vt == VT_UNKNOWN || source->vt == VT_DISPATCH) && source->punkVal != nullptr) {
            source->punkVal->AddRef();
        }
    }
    // A target holding a locked array refuses to clear; the finished copy is then released, since
    // nothing else owns it.
    HRESULT status = VariantClear(target);
    if (FAILED(status)) {
        VARIANT undo = copy;
        VariantClear(&undo);
        return status;
    }
    *target = copy;
    return S_OK;
}

// Target and source may be the same variant, because the converted value is complete and
// independent before the target is cleared. The USHORT argument is ignored.
HRESULT VariantChangeType(VARIANT* target, const VARIANT* source, USHORT, VARTYPE type) {
    if (target == nullptr || source == nullptr) return E_INVALIDARG;
    if (!IsKnownType(source->vt) || !IsKnownType(type) || (type & VT_BYREF)) return DISP_E_BADVARTYPE;
    VARIANT plain;
    // A null reference, a reference to a reference and a by-reference object pointer end here.
    if (!Dereference(source, &plain)) return DISP_E_TYPEMISMATCH;
    VARIANT converted;
    HRESULT status = Convert(plain, type, &converted);
    if (FAILED(status)) return status;
    status = VariantClear(target);
    if (FAILED(status)) {
        VariantClear(&converted);
        return status;
    }
    *target = converted;
    return S_OK;
}
