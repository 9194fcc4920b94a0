// The members of an automation object as its type information describes
// them, and those descriptions as Python values for help.
#include "python/extension_parts.h"

#include "platform/automation/type_info.h"

namespace popext {

// The member's name, then its parameters' names.
std::vector<std::string> NamesOf(ITypeInfo* info, MEMBERID id, UINT most) {
    std::vector<BSTR> names(most + 1, nullptr);
    UINT count = 0;
    std::vector<std::string> narrow;
    if (FAILED(info->GetNames(id, names.data(), most + 1, &count))) return narrow;
    for (UINT i = 0; i < count; ++i) {
        narrow.push_back(NarrowFromBSTR(names[i]));
        SysFreeString(names[i]);
    }
    return narrow;
}

std::shared_ptr<Members> Describe(ITypeInfo* info) {
    auto members = std::make_shared<Members>();
    TYPEATTR* attributes = nullptr;
    if (FAILED(info->GetTypeAttr(&attributes))) return members;
    WORD functions = attributes->cFuncs;
    info->ReleaseTypeAttr(attributes);
    for (UINT i = 0; i < functions; ++i) {
        FUNCDESC* f = nullptr;
        if (FAILED(info->GetFuncDesc(i, &f))) continue;
        Member& m = (*members)[f->memid];
        std::vector<std::string> names =
            NamesOf(info, f->memid, f->invkind == INVOKE_FUNC ? static_cast<UINT>(f->cParams) : 0);
        if (m.name.empty()) {
            m.id = f->memid;
            if (!names.empty()) m.name = names[0];
        }
        if (f->invkind == INVOKE_PROPERTYGET) {
            m.get = true;
            m.type = f->elemdescFunc.tdesc.vt;
        }
        if (f->invkind == INVOKE_PROPERTYPUT) {
            m.put = true;
            if (!m.get && f->cParams > 0) m.type = f->lprgelemdescParam[0].tdesc.vt;
        }
        if (f->invkind == INVOKE_FUNC) {
            m.method = true;
            m.type = f->elemdescFunc.tdesc.vt;
            for (SHORT p = 0; p < f->cParams; ++p)
                m.params.push_back({f->lprgelemdescParam[p].tdesc.vt, f->lprgelemdescParam[p].paramdesc.wParamFlags,
                                    static_cast<size_t>(p) + 1 < names.size() ? names[p + 1] : std::string()});
        }
        info->ReleaseFuncDesc(f);
    }
    return members;
}

// (name, kind, type, readable, writable, ((name, type, flags), ...)): kind
// "method" or "property", types as variant types; the package makes
// docstrings and signatures of them.
PyObject* MemberToPython(const Member& m) {
    PyObject* params = PyTuple_New(static_cast<Py_ssize_t>(m.params.size()));
    if (params == nullptr) return nullptr;
    for (size_t i = 0; i < m.params.size(); ++i) {
        const Param& p = m.params[i];
        PyObject* param = Py_BuildValue("(sII)", p.name.c_str(), static_cast<unsigned>(p.vt),
                                        static_cast<unsigned>(p.flags));
        if (param == nullptr) {
            Py_DECREF(params);
            return nullptr;
        }
        PyTuple_SET_ITEM(params, static_cast<Py_ssize_t>(i), param);
    }
    return Py_BuildValue("(ssIOON)", m.name.c_str(), m.method ? "method" : "property", static_cast<unsigned>(m.type),
                         m.get ? Py_True : Py_False, m.put ? Py_True : Py_False, params);
}

// A tuple of the members' descriptions, in dispatch id order.
PyObject* MembersToPython(const Members& members) {
    PyObject* all = PyTuple_New(static_cast<Py_ssize_t>(members.size()));
    if (all == nullptr) return nullptr;
    Py_ssize_t i = 0;
    for (const auto& [id, member] : members) {
        PyObject* one = MemberToPython(member);
        if (one == nullptr) {
            Py_DECREF(all);
            return nullptr;
        }
        PyTuple_SET_ITEM(all, i++, one);
    }
    return all;
}

PyObject* MethodMember(PyObject* self, void*) {
    auto* method = reinterpret_cast<MethodObject*>(self);
    if (method->member == nullptr) Py_RETURN_NONE;  // an object without type information
    return MemberToPython(*method->member);
}

PyObject* MethodName(PyObject* self, void*) {
    auto* method = reinterpret_cast<MethodObject*>(self);
    return PyUnicode_FromString(method->member != nullptr ? method->member->name.c_str() : "?");
}

PyGetSetDef methodGetSets[] = {
    {"_member", MethodMember, nullptr, nullptr, nullptr},
    {"__name__", MethodName, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace popext
