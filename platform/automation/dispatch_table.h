// The type description of a class: one table of members (name, dispatch
// id, kind, value and argument types) that drives both name lookup and the
// conversion of arguments, and the generic dispatcher over it. A member is
// declared once, as a row bound to the C++ member that carries it out:
//
//   const DispatchEntry kMembers[] = {
//       DispatchProperty<&Clock::GetHour, &Clock::SetHour>("Hour", 1),
//       DispatchMethod<&Clock::Alarm>("Alarm", 2, {"Hour", "Minute"}),
//   };
//
// The C++ types name the automation types: short VT_I2, int32_t VT_I4,
// uint32_t VT_UI4, double VT_R8, bool VT_BOOL, std::string VT_BSTR (system code page),
// BSTR VT_BSTR as it is (a result is handed over), BSTR* a string by
// reference, VARIANT* the caller's variant as it came,
// std::optional<T> an optional T and OptionalVariant an optional variant
// (omitted: VT_ERROR holding DISP_E_PARAMNOTFOUND). A member raises an
// automation exception by throwing DispatchException.
#pragma once

#include "platform/automation/automation.h"

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

// Thrown by a member; Invoke turns it into DISP_E_EXCEPTION and the record.
struct DispatchException {
    SCODE scode;
    std::string description;
    DWORD helpContext = 0;
};

enum class MemberKind : uint8_t { Method, Property };
constexpr unsigned kMaxDispatchParams = 6;

struct ParamDescription {
    const char* name;
    VARTYPE type;
    bool optional;
};

struct MemberDescription {
    const char* name;
    DISPID id;
    MemberKind kind;
    VARTYPE type;  // a method's result (VT_EMPTY for none) or the property's type
    unsigned paramCount;
    ParamDescription params[kMaxDispatchParams];
};

// A method call or property read gets the converted arguments in their
// order (the call's first argument first); a write gets the converted value.
struct DispatchEntry {
    MemberDescription description;
    void (*read)(void* object, VARIANT* arguments, VARIANT* result);
    void (*write)(void* object, VARIANT* value);
};

struct DispatchTable {
    const char* className;
    const DispatchEntry* entries;
    size_t count;
    // What a read of a write-only or a write of a read-only property does;
    // when null, the call fails with DISP_E_MEMBERNOTFOUND.
    void (*refuseRead)(void* object);
    void (*refuseWrite)(void* object);
};

const DispatchEntry* DispatchFind(const DispatchTable& table, DISPID id);
const DispatchEntry* DispatchFindName(const DispatchTable& table, const char* name);  // without regard to case
// Names are looked up without regard to case. names[0] is a member; each
// further name is an argument of it, its id its position. Unknown names
// get DISPID_UNKNOWN and DISP_E_UNKNOWNNAME.
HRESULT DispatchGetIDsOfNames(const DispatchTable& table, OLECHAR** names, UINT count, DISPID* ids);
HRESULT DispatchInvoke(const DispatchTable& table, void* object, DISPID id, WORD flags, DISPPARAMS* params,
                       VARIANT* result, EXCEPINFO* exception, UINT* argumentError);
// Fills the record of a raised exception (strings allocated for the caller).
void FillExceptionRecord(const DispatchException& raised, const char* source, EXCEPINFO* exception);

// ---- Binding C++ members to rows ----

struct OptionalVariant {
    VARIANT* value;  // VT_ERROR with DISP_E_PARAMNOTFOUND when omitted
    bool Present() const { return !(value->vt == VT_ERROR && value->scode == DISP_E_PARAMNOTFOUND); }
};

template <class T>
struct DispatchType;
template <>
struct DispatchType<short> {
    static constexpr VARTYPE type = VT_I2;
    static short From(VARIANT* v) { return v->iVal; }
    static void To(VARIANT* v, short x) { v->vt = VT_I2; v->iVal = x; }
};
template <>
struct DispatchType<int32_t> {
    static constexpr VARTYPE type = VT_I4;
    static int32_t From(VARIANT* v) { return v->lVal; }
    static void To(VARIANT* v, int32_t x) { v->vt = VT_I4; v->lVal = x; }
};
template <>
struct DispatchType<uint32_t> {
    static constexpr VARTYPE type = VT_UI4;
    static uint32_t From(VARIANT* v) { return v->ulVal; }
    static void To(VARIANT* v, uint32_t x) { v->vt = VT_UI4; v->ulVal = x; }
};
template <>
struct DispatchType<double> {
    static constexpr VARTYPE type = VT_R8;
    static double From(VARIANT* v) { return v->dblVal; }
    static void To(VARIANT* v, double x) { v->vt = VT_R8; v->dblVal = x; }
};
template <>
struct DispatchType<bool> {
    static constexpr VARTYPE type = VT_BOOL;
    static bool From(VARIANT* v) { return v->boolVal != 0; }
    static void To(VARIANT* v, bool x) { v->vt = VT_BOOL; v->boolVal = x ? VARIANT_TRUE : VARIANT_FALSE; }
};
template <>
struct DispatchType<std::string> {
    static constexpr VARTYPE type = VT_BSTR;
    static std::string From(VARIANT* v) { return NarrowFromBSTR(v->bstrVal); }
    static void To(VARIANT* v, const std::string& x) { v->vt = VT_BSTR; v->bstrVal = SysAllocStringFromNarrow(x.c_str()); }
};
// A text that may hold any character, zeros too; a result is handed over.
template <>
struct DispatchType<BSTR> {
    static constexpr VARTYPE type = VT_BSTR;
    static BSTR From(VARIANT* v) { return v->bstrVal; }
    static void To(VARIANT* v, BSTR x) { v->vt = VT_BSTR; v->bstrVal = x; }
};
template <>
struct DispatchType<BSTR*> {
    static constexpr VARTYPE type = VT_BSTR | VT_BYREF;
    static BSTR* From(VARIANT* v) { return v->pbstrVal; }
};
template <>
struct DispatchType<VARIANT*> {
    static constexpr VARTYPE type = VT_VARIANT;
    static VARIANT* From(VARIANT* v) { return v->pvarVal; }
    static void To(VARIANT* v, VARIANT* x) { *v = *x; }  // takes over what x owns
};
template <>
struct DispatchType<OptionalVariant> {
    static constexpr VARTYPE type = VT_VARIANT;
    static constexpr bool optional = true;
    static OptionalVariant From(VARIANT* v) { return {v->pvarVal}; }
};
template <class T>
struct DispatchType<std::optional<T>> {
    static constexpr VARTYPE type = DispatchType<T>::type;
    static constexpr bool optional = true;
    static std::optional<T> From(VARIANT* v) {
        if (v->vt == VT_ERROR && v->scode == DISP_E_PARAMNOTFOUND) return std::nullopt;
        return DispatchType<T>::From(v);
    }
};

template <class T>
constexpr bool IsOptionalDispatchType() {
    if constexpr (requires { DispatchType<T>::optional; }) {
        return DispatchType<T>::optional;
    } else {
        return false;
    }
}

namespace dispatch_detail {

template <class R>
void Store(VARIANT* result, R&& value) {
    DispatchType<std::decay_t<R>>::To(result, std::forward<R>(value));
}

template <auto F>
struct Member;

template <class C, class R, class... A, R (C::*F)(A...)>
struct Member<F> {
    using Class = C;
    using Result = R;
    static constexpr unsigned arity = sizeof...(A);
    template <size_t I>
    using Argument = std::tuple_element_t<I, std::tuple<A...>>;
    template <size_t... I>
    static void Call(void* object, VARIANT* arguments, VARIANT* result, std::index_sequence<I...>) {
        C& self = *static_cast<C*>(object);
        if constexpr (std::is_void_v<R>) {
            (self.*F)(DispatchType<std::decay_t<A>>::From(&arguments[I])...);
        } else {
            R value = (self.*F)(DispatchType<std::decay_t<A>>::From(&arguments[I])...);
            if (result != nullptr) Store(result, std::move(value));
        }
    }
    static void Read(void* object, VARIANT* arguments, VARIANT* result) {
        Call(object, arguments, result, std::index_sequence_for<A...>{});
    }
    static void Write(void* object, VARIANT* value) {
        if constexpr (sizeof...(A) == 1) Call(object, value, nullptr, std::index_sequence_for<A...>{});
    }
    static void Describe(MemberDescription& description, std::initializer_list<const char*> names) {
        const VARTYPE types[] = {DispatchType<std::decay_t<A>>::type..., VT_EMPTY};
        const bool optional[] = {IsOptionalDispatchType<std::decay_t<A>>()..., false};
        auto name = names.begin();
        for (unsigned i = 0; i < arity; ++i) {
            description.params[i] = {name != names.end() ? *name++ : "", types[i], optional[i]};
        }
        description.paramCount = arity;
    }
};

}  // namespace dispatch_detail

template <auto F>
DispatchEntry DispatchMethod(const char* name, DISPID id, std::initializer_list<const char*> names = {}) {
    using M = dispatch_detail::Member<F>;
    static_assert(M::arity <= kMaxDispatchParams);
    DispatchEntry entry{};
    entry.description.name = name;
    entry.description.id = id;
    entry.description.kind = MemberKind::Method;
    if constexpr (std::is_void_v<typename M::Result>) {
        entry.description.type = VT_EMPTY;
    } else {
        entry.description.type = DispatchType<typename M::Result>::type;
    }
    M::Describe(entry.description, names);
    entry.read = &M::Read;
    return entry;
}

// An event's row: its name, its id and the type of each argument, every
// argument passed by reference (the sink may change it). A row has no
// read or write: the object fires the event, the sink's table handles it.
template <class... A>
DispatchEntry DispatchEvent(const char* name, DISPID id, std::initializer_list<const char*> names = {}) {
    static_assert(sizeof...(A) <= kMaxDispatchParams);
    DispatchEntry entry{};
    entry.description.name = name;
    entry.description.id = id;
    entry.description.kind = MemberKind::Method;
    entry.description.type = VT_EMPTY;
    const VARTYPE types[] = {static_cast<VARTYPE>(DispatchType<A>::type | VT_BYREF)..., VT_EMPTY};
    auto argument = names.begin();
    for (unsigned i = 0; i < sizeof...(A); ++i)
        entry.description.params[i] = {argument != names.end() ? *argument++ : "", types[i], false};
    entry.description.paramCount = sizeof...(A);
    return entry;
}

// Get is R (C::*)() or nullptr (write-only); Put is void (C::*)(V) or
// nullptr (read-only).
template <auto Get, auto Put>
DispatchEntry DispatchProperty(const char* name, DISPID id) {
    DispatchEntry entry{};
    entry.description.name = name;
    entry.description.id = id;
    entry.description.kind = MemberKind::Property;
    if constexpr (!std::is_null_pointer_v<decltype(Get)>) {
        using G = dispatch_detail::Member<Get>;
        static_assert(G::arity == 0);
        entry.description.type = DispatchType<typename G::Result>::type;
        entry.read = &G::Read;
    }
    if constexpr (!std::is_null_pointer_v<decltype(Put)>) {
        using P = dispatch_detail::Member<Put>;
        static_assert(P::arity == 1);
        MemberDescription scratch{};
        P::Describe(scratch, {});
        if constexpr (std::is_null_pointer_v<decltype(Get)>) {
            entry.description.type = scratch.params[0].type;
        } else {
            static_assert(std::is_same_v<std::decay_t<typename dispatch_detail::Member<Get>::Result>,
                                         std::decay_t<typename P::template Argument<0>>>,
                          "a property reads and writes one type");
        }
        entry.write = &P::Write;
    }
    return entry;
}
