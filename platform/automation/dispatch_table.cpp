// The generic dispatcher over a class's member table.
#include "platform/automation/dispatch_table.h"

#include <new>

namespace {

// Carries out calls by dispatch id against a table of member rows: finds the row, checks the flags
// and the argument count, converts the arguments to their declared types and runs the row's read
// or write function. Methods go through CallMethod, which turns the caller's reversed arguments
// into declaration order; property reads and writes are handled in DispatchInvoke itself.
// Converted arguments sit on the stack in Prepared, whose destructor clears them on an early
// return or a throw as well. Name lookup compares through SameName, which folds only A to Z.
char16_t Lower(char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c; }

// Both texts must end together, so a prefix is no match: "Hour" against "Hours" leaves the loop at
// i = 4 with only one side at its zero. Narrow bytes widen as unsigned, or those from 0x80 up
// could turn negative and miss.
bool SameName(const OLECHAR* wide, const char* name) {
    if (wide == nullptr) return false;
    size_t i = 0;
    for (; wide[i] != 0 && name[i] != 0; ++i)
        if (Lower(wide[i]) != Lower(static_cast<unsigned char>(name[i]))) return false;
    return wide[i] == 0 && name[i] == 0;
}

// The marker for a skipped argument: it takes a place in cArgs but counts as not given.
bool Omitted(const VARIANT& v) { return v.vt == VT_ERROR && v.scode == DISP_E_PARAMNOTFOUND; }

// One argument into the declared type. Variants pass as a reference to the
// caller's own; by-reference parameters take the caller's reference as it
// is (or the one inside a referenced variant), since the member writes
// through it.
HRESULT Prepare(VARIANT& given, VARTYPE declared, VARIANT* prepared) {
    VariantInit(prepared);
    if (declared == VT_VARIANT) {
        prepared->vt = VT_VARIANT | VT_BYREF;
        prepared->pvarVal = &given;
        return S_OK;
    }
    if (declared & VT_BYREF) {
        VARIANT* source = &given;
        // The caller's variable may come wrapped in a referenced variant. For a declared VT_BSTR |
        // VT_BYREF, an inner variant of that same type is unwrapped and copied below, while an
        // inner plain VT_BSTR lends the address of its own string, so the member writes straight
        // into the variable.
        if (source->vt == (VT_VARIANT | VT_BYREF) && source->pvarVal != nullptr) {
            VARIANT* inner = source->pvarVal;
            VARTYPE base = declared & static_cast<VARTYPE>(~VT_BYREF);
            if (inner->vt == declared) {
                source = inner;
            } else if (inner->vt == base) {
                prepared->vt = declared;
                prepared->byref = &inner->lVal;  // the union's address: every member starts there
                if (base == VT_BSTR) prepared->pbstrVal = &inner->bstrVal;
                return S_OK;
            }
        }
        // References are not converted: a write through a converted temporary would never reach
        // the caller.
        if (source->vt != declared || source->byref == nullptr) return DISP_E_TYPEMISMATCH;
        *prepared = *source;
        return S_OK;
    }
    return VariantChangeType(prepared, &given, 0, declared);
}

// The converted arguments, in place: a call allocates nothing for them.
struct Prepared {
    VARIANT values[kMaxDispatchParams];
    unsigned count;
    // Each slot in use is initialised up front, because the destructor reads its type even when an
    // early argument fails to convert.
    explicit Prepared(unsigned n) : count(n) {
        for (unsigned i = 0; i < count; ++i) VariantInit(&values[i]);
    }
    ~Prepared() {
        // A VT_BYREF slot points at storage owned elsewhere, so only values converted into this
        // array are cleared.
        for (unsigned i = 0; i < count; ++i)
            if ((values[i].vt & VT_BYREF) == 0) VariantClear(&values[i]);
    }
    Prepared(const Prepared&) = delete;
    Prepared& operator=(const Prepared&) = delete;
};

HRESULT CallMethod(const DispatchEntry& entry, void* object, DISPPARAMS* params, VARIANT* result,
                   UINT* argumentError) {
    const MemberDescription& d = entry.description;
    if (params->cNamedArgs != 0) return DISP_E_NONAMEDARGS;
    if (params->cArgs > d.paramCount) return DISP_E_BADPARAMCOUNT;
    // The last parameter that is not optional sets the minimum: optional, required, optional gives
    // 2.
    unsigned required = 0;
    for (unsigned i = 0; i < d.paramCount; ++i)
        if (!d.params[i].optional) required = i + 1;
    if (params->cArgs < required) return DISP_E_BADPARAMCOUNT;
    Prepared prepared(d.paramCount);
    VARIANT omitted[kMaxDispatchParams];
    for (unsigned i = 0; i < d.paramCount; ++i) {
        VARIANT* given = nullptr;
        // rgvarg holds the last argument first: with cArgs = 3, parameter 0 is at position 2 and
        // parameter 2 at 0. Beyond the given arguments the subtraction wraps around, so i must be
        // tested before position is used as an index.
        UINT position = params->cArgs - 1 - i;
        if (i < params->cArgs && !Omitted(params->rgvarg[position])) given = &params->rgvarg[position];
        if (given == nullptr) {
            // A call too short for its required parameters was refused above, so only an explicit
            // marker gets here and position is a real index.
            if (!d.params[i].optional) {
                if (argumentError != nullptr) *argumentError = position;
                return DISP_E_PARAMNOTFOUND;
            }
            // A VT_VARIANT parameter receives a pointer to this marker, so it needs storage that
            // lasts until the member returns. Other optional types hold the marker by value, which
            // std::optional's From reads as nullopt.
            VariantInit(&omitted[i]);
            omitted[i].vt = VT_ERROR;
            omitted[i].scode = DISP_E_PARAMNOTFOUND;
            if (d.params[i].type == VT_VARIANT) {
                prepared.values[i].vt = VT_VARIANT | VT_BYREF;
                prepared.values[i].pvarVal = &omitted[i];
            } else {
                prepared.values[i] = omitted[i];
            }
            continue;
        }
        HRESULT status = Prepare(*given, d.params[i].type, &prepared.values[i]);
        if (FAILED(status)) {
            if (argumentError != nullptr) *argumentError = position;
            return status;
        }
    }
    VARIANT value;
    VariantInit(&value);
    entry.read(object, prepared.values, &value);
    // Plain assignment hands over whatever the value owns; with no result wanted it must be
    // cleared here, or a returned string would leak.
    if (result != nullptr) {
        *result = value;
    } else {
        VariantClear(&value);
    }
    return S_OK;
}

}  // namespace

// Id 3 is tried at entries[2] first; zero, negative and out-of-order ids fall through to the scan.
// The pointer returned leads into the table's own rows.
const DispatchEntry* DispatchFind(const DispatchTable& table, DISPID id) {
    // Tables mostly number their rows from 1 in order: the row is found at once.
    if (id >= 1 && static_cast<size_t>(id) <= table.count && table.entries[id - 1].description.id == id)
        return &table.entries[id - 1];
    for (size_t i = 0; i < table.count; ++i)
        if (table.entries[i].description.id == id) return &table.entries[i];
    return nullptr;
}

const DispatchEntry* DispatchFindName(const DispatchTable& table, const char* name) {
    std::u16string wide;
    for (const char* p = name; *p != 0; ++p) wide.push_back(static_cast<unsigned char>(*p));
    for (size_t i = 0; i < table.count; ++i)
        if (SameName(wide.c_str(), table.entries[i].description.name)) return &table.entries[i];
    return nullptr;
}

// For a member Alarm with id 2 and parameters Hour and Minute, the names Alarm, Minute give the
// ids 2 and 1. One unknown name fails the call, yet the rest are still looked up and each id is
// set.
HRESULT DispatchGetIDsOfNames(const DispatchTable& table, OLECHAR** names, UINT count, DISPID* ids) {
    if (count == 0) return S_OK;
    if (names == nullptr || ids == nullptr) return E_INVALIDARG;
    const DispatchEntry* member = nullptr;
    for (size_t i = 0; i < table.count && member == nullptr; ++i)
        if (SameName(names[0], table.entries[i].description.name)) member = &table.entries[i];
    HRESULT status = S_OK;
    ids[0] = member != nullptr ? member->description.id : DISPID_UNKNOWN;
    if (member == nullptr) status = DISP_E_UNKNOWNNAME;
    for (UINT n = 1; n < count; ++n) {
        ids[n] = DISPID_UNKNOWN;
        if (member != nullptr) {
            for (unsigned p = 0; p < member->description.paramCount; ++p)
                if (SameName(names[n], member->description.params[p].name)) ids[n] = static_cast<DISPID>(p);
        }
        if (ids[n] == DISPID_UNKNOWN) status = DISP_E_UNKNOWNNAME;
    }
    return status;
}

void FillExceptionRecord(const DispatchException& raised, const char* source, EXCEPINFO* exception) {
    if (exception == nullptr) return;
    *exception = EXCEPINFO{};
    exception->scode = raised.scode;
    exception->dwHelpContext = raised.helpContext;
    exception->bstrSource = SysAllocStringFromNarrow(source);
    exception->bstrDescription = SysAllocStringFromNarrow(raised.description.c_str());
}

HRESULT DispatchInvoke(const DispatchTable& table, void* object, DISPID id, WORD flags, DISPPARAMS* params,
                       VARIANT* result, EXCEPINFO* exception, UINT* argumentError) {
    DISPPARAMS none{nullptr, nullptr, 0, 0};
    if (params == nullptr) params = &none;
    if (params->cArgs != 0 && params->rgvarg == nullptr) return E_INVALIDARG;
    if (params->cNamedArgs != 0 && params->rgdispidNamedArgs == nullptr) return E_INVALIDARG;
    const DispatchEntry* entry = DispatchFind(table, id);
    if (entry == nullptr) return DISP_E_MEMBERNOTFOUND;
    // Emptied before any member runs, so the handler below can clear it whatever the caller left
    // in it.
    if (result != nullptr) VariantInit(result);
    const MemberDescription& d = entry->description;
    try {
        if (d.kind == MemberKind::Method) {
            if ((flags & (DISPATCH_METHOD | DISPATCH_PROPERTYGET)) == 0) return DISP_E_MEMBERNOTFOUND;
            return CallMethod(*entry, object, params, result, argumentError);
        }
        // Tested before the read flags, so a call that carries both kinds is a write. The new
        // value must be the single argument, named DISPID_PROPERTYPUT.
        if (flags & (DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF)) {
            if (params->cNamedArgs != 1 || params->rgdispidNamedArgs[0] != DISPID_PROPERTYPUT)
                return DISP_E_PARAMNOTFOUND;
            if (params->cArgs != 1) return DISP_E_BADPARAMCOUNT;
            if (entry->write == nullptr) {
                if (table.refuseWrite == nullptr) return DISP_E_MEMBERNOTFOUND;
                // refuseWrite may throw a DispatchException to give the caller a fuller error; if
                // it returns, the plain code follows.
                table.refuseWrite(object);
                return DISP_E_MEMBERNOTFOUND;
            }
            Prepared prepared(1);
            HRESULT status = Prepare(params->rgvarg[0], d.type, &prepared.values[0]);
            if (FAILED(status)) {
                if (argumentError != nullptr) *argumentError = 0;
                return status;
            }
            entry->write(object, prepared.values);
            return S_OK;
        }
        if ((flags & (DISPATCH_METHOD | DISPATCH_PROPERTYGET)) == 0) return DISP_E_MEMBERNOTFOUND;
        if (params->cNamedArgs != 0) return DISP_E_NONAMEDARGS;
        if (params->cArgs != 0) return DISP_E_BADPARAMCOUNT;
        if (entry->read == nullptr) {
            if (table.refuseRead == nullptr) return DISP_E_MEMBERNOTFOUND;
            table.refuseRead(object);
            return DISP_E_MEMBERNOTFOUND;
        }
        VARIANT value;
        VariantInit(&value);
        entry->read(object, nullptr, &value);
        if (result != nullptr) {
            *result = value;
        } else {
            VariantClear(&value);
        }
        return S_OK;
    } catch (const DispatchException& raised) {
        if (result != nullptr) VariantClear(result);
        FillExceptionRecord(raised, table.className, exception);
        return DISP_E_EXCEPTION;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}
