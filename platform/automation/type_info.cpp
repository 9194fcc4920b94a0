// Type information read from dispatch tables.
#include "platform/automation/type_info.h"

#include <memory>

// Presents dispatch tables as ITypeInfo objects, so a caller can list a class's members, their
// types and its interfaces. CDispatchTypeInfo expands the rows of one table into functions, and
// CClassTypeInfo ties a members interface and an optional events interface together under a class
// id. A caller walks from the class to an interface by index: GetRefTypeOfImplType gives a
// reference, which GetRefTypeInfo turns into the interface's own ITypeInfo. Descriptions handed
// out are heap blocks that go back through the matching Release method.
const IID IID_ITypeInfo = {0x00020401, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
const IID IID_IProvideClassInfo = {0xB196B283, 0xBAB4, 0x101A, {0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07}};
const IID IID_IProvideClassInfo2 = {0xA6BC3AC0, 0xDBAA, 0x11CE, {0x9D, 0xE3, 0x00, 0xAA, 0x00, 0x4B, 0xB8, 0x51}};

namespace {

// The part both kinds share: identity, and the freeing of what GetTypeAttr and GetFuncDesc
// allocate.
class CTypeInfoBase : public ComObject<ITypeInfo> {
public:
    HRESULT QueryInterface(REFIID iid, void** object) override {
        if (object == nullptr) return E_POINTER;
        if (iid == IID_IUnknown || iid == IID_ITypeInfo) {
            *object = static_cast<ITypeInfo*>(this);
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    void ReleaseTypeAttr(TYPEATTR* attributes) override { delete attributes; }
    void ReleaseFuncDesc(FUNCDESC* description) override {
        if (description == nullptr) return;
        // Pairs with the new[] in GetFuncDesc. A property getter has no parameter array, and
        // delete[] accepts its null.
        delete[] description->lprgelemdescParam;
        delete description;
    }
};

// A dispatch interface: a property with a getter and a setter is two
// functions (get and put), as a type library lists it.
class CDispatchTypeInfo final : public CTypeInfoBase {
public:
    // The table structure is copied but its rows are not: functions_ keeps pointers to them, so
    // the rows must outlive this object. A method, a read-write property and a read-only one give
    // 1 + 2 + 1 = 4 functions.
    CDispatchTypeInfo(const DispatchTable& table, const IID& iid) : table_(table), iid_(iid) {
        for (size_t i = 0; i < table.count; ++i) {
            const DispatchEntry& entry = table.entries[i];
            if (entry.description.kind == MemberKind::Method) {
                functions_.push_back({&entry, INVOKE_FUNC});
                continue;
            }
            // A row with neither accessor is still listed, as a getter, so the property does not
            // vanish from the description.
            if (entry.read != nullptr || entry.write == nullptr) functions_.push_back({&entry, INVOKE_PROPERTYGET});
            if (entry.write != nullptr) functions_.push_back({&entry, INVOKE_PROPERTYPUT});
        }
    }

    // Counts functions and not rows, so a read-write property adds two; the count is the limit for
    // GetFuncDesc's index.
    HRESULT GetTypeAttr(TYPEATTR** attributes) override {
        if (attributes == nullptr) return E_POINTER;
        *attributes = new TYPEATTR{iid_, TKIND_DISPATCH, static_cast<WORD>(functions_.size()), 0};
        return S_OK;
    }

    // The index runs over functions_, so the getter and the setter of one property have different
    // indexes but the same memid. The caller owns the result and returns it through
    // ReleaseFuncDesc.
    HRESULT GetFuncDesc(UINT index, FUNCDESC** description) override {
        if (description == nullptr) return E_POINTER;
        *description = nullptr;
        if (index >= functions_.size()) return TYPE_E_ELEMENTNOTFOUND;
        const Function& f = functions_[index];
        const MemberDescription& d = f.entry->description;
        auto made = std::make_unique<FUNCDESC>();
        made->memid = d.id;
        made->funckind = FUNC_DISPATCH;
        made->invkind = f.kind;
        // A setter returns nothing; the property's type moves to its single parameter below.
        made->elemdescFunc = {{f.kind == INVOKE_PROPERTYPUT ? static_cast<VARTYPE>(VT_EMPTY) : d.type}, {0}};
        if (f.kind == INVOKE_PROPERTYPUT) {
            made->cParams = 1;
            made->lprgelemdescParam = new ELEMDESC[1]{{{d.type}, {PARAMFLAG_FIN}}};
        } else if (f.kind == INVOKE_FUNC) {
            made->cParams = static_cast<SHORT>(d.paramCount);
            // One element more than needed, so a method without parameters still has an array.
            made->lprgelemdescParam = new ELEMDESC[d.paramCount + 1];
            for (unsigned i = 0; i < d.paramCount; ++i) {
                const ParamDescription& p = d.params[i];
                // Every parameter is an input, and a by-reference one is an output too. An
                // optional VT_VARIANT gets FIN | FOPT and raises cParamsOpt by one.
                USHORT flags = PARAMFLAG_FIN;
                if (p.type & VT_BYREF) flags |= PARAMFLAG_FOUT;
                if (p.optional) {
                    flags |= PARAMFLAG_FOPT;
                    ++made->cParamsOpt;
                }
                made->lprgelemdescParam[i] = {{p.type}, {flags}};
            }
        }
        *description = made.release();
        return S_OK;
    }

    // The member's name comes first, then its parameters in order, cut off at maxNames: a method
    // with two parameters and maxNames 2 yields its own name and the first parameter's. The
    // strings are newly allocated for the caller to free.
    HRESULT GetNames(MEMBERID id, BSTR* names, UINT maxNames, UINT* count) override {
        if (names == nullptr || count == nullptr) return E_POINTER;
        *count = 0;
        const DispatchEntry* entry = DispatchFind(table_, id);
        if (entry == nullptr) return TYPE_E_ELEMENTNOTFOUND;
        const MemberDescription& d = entry->description;
        if (maxNames > 0) names[(*count)++] = SysAllocStringFromNarrow(d.name);
        for (unsigned i = 0; i < d.paramCount && *count < maxNames; ++i)
            names[(*count)++] = SysAllocStringFromNarrow(d.params[i].name);
        return S_OK;
    }

    HRESULT GetIDsOfNames(OLECHAR** names, UINT count, MEMBERID* ids) override {
        return DispatchGetIDsOfNames(table_, names, count, ids);
    }
    // A dispatch interface lists no further interfaces here, so these three refuse any index or
    // reference.
    HRESULT GetRefTypeOfImplType(UINT, HREFTYPE*) override { return TYPE_E_ELEMENTNOTFOUND; }
    HRESULT GetImplTypeFlags(UINT, int*) override { return TYPE_E_ELEMENTNOTFOUND; }
    HRESULT GetRefTypeInfo(HREFTYPE, ITypeInfo**) override { return TYPE_E_ELEMENTNOTFOUND; }

private:
    struct Function {
        const DispatchEntry* entry;
        INVOKEKIND kind;
    };
    // A copy of the structure, so the caller's own DispatchTable may go away while its rows stay.
    DispatchTable table_;
    IID iid_;
    std::vector<Function> functions_;
};

// A class: its default interface, then its default event interface.
class CClassTypeInfo final : public CTypeInfoBase {
public:
    // Takes over the caller's reference to each interface without an AddRef; the destructor
    // releases them. members must not be null, while null events leave a class with one interface.
    CClassTypeInfo(const CLSID& clsid, ITypeInfo* members, ITypeInfo* events) : clsid_(clsid) {
        interfaces_.push_back({members, IMPLTYPEFLAG_FDEFAULT});
        if (events != nullptr) interfaces_.push_back({events, IMPLTYPEFLAG_FDEFAULT | IMPLTYPEFLAG_FSOURCE});
    }
    ~CClassTypeInfo() override {
        for (Interface& i : interfaces_) i.info->Release();
    }

    // A class has no functions of its own, so their count is 0 and the last field counts its
    // interfaces, 1 or 2.
    HRESULT GetTypeAttr(TYPEATTR** attributes) override {
        if (attributes == nullptr) return E_POINTER;
        *attributes = new TYPEATTR{clsid_, TKIND_COCLASS, 0, static_cast<WORD>(interfaces_.size())};
        return S_OK;
    }
    // Members belong to the interfaces, so lookups on the class itself fail, with the outputs
    // reset where given.
    HRESULT GetFuncDesc(UINT, FUNCDESC** description) override {
        if (description != nullptr) *description = nullptr;
        return TYPE_E_ELEMENTNOTFOUND;
    }
    HRESULT GetNames(MEMBERID, BSTR*, UINT, UINT* count) override {
        if (count != nullptr) *count = 0;
        return TYPE_E_ELEMENTNOTFOUND;
    }
    HRESULT GetIDsOfNames(OLECHAR**, UINT, MEMBERID*) override { return DISP_E_UNKNOWNNAME; }
    // The reference is simply the index: 0 for the members, 1 for the events if there are any. It
    // means something only to this object's GetRefTypeInfo.
    HRESULT GetRefTypeOfImplType(UINT index, HREFTYPE* reference) override {
        if (reference == nullptr) return E_POINTER;
        if (index >= interfaces_.size()) return TYPE_E_ELEMENTNOTFOUND;
        *reference = index;
        return S_OK;
    }
    HRESULT GetImplTypeFlags(UINT index, int* flags) override {
        if (flags == nullptr) return E_POINTER;
        if (index >= interfaces_.size()) return TYPE_E_ELEMENTNOTFOUND;
        *flags = interfaces_[index].flags;
        return S_OK;
    }
    // The caller gets a reference of its own to release, so the interface's information can
    // outlive the class object.
    HRESULT GetRefTypeInfo(HREFTYPE reference, ITypeInfo** info) override {
        if (info == nullptr) return E_POINTER;
        *info = nullptr;
        if (reference >= interfaces_.size()) return TYPE_E_ELEMENTNOTFOUND;
        *info = interfaces_[reference].info;
        (*info)->AddRef();
        return S_OK;
    }

private:
    struct Interface {
        ITypeInfo* info;
        int flags;
    };
    CLSID clsid_;
    std::vector<Interface> interfaces_;
};

}  // namespace

ITypeInfo* CreateDispatchTypeInfo(const DispatchTable& table, const IID& iid) {
    return new CDispatchTypeInfo(table, iid);
}

// Both interface objects are created here and their references pass to the class object, so the
// caller releases only what is returned. eventsIid is not used when events is null.
ITypeInfo* CreateClassTypeInfo(const CLSID& clsid, const DispatchTable& members, const IID& membersIid,
                               const DispatchTable* events, const IID& eventsIid) {
    ITypeInfo* eventInfo = events != nullptr ? CreateDispatchTypeInfo(*events, eventsIid) : nullptr;
    return new CClassTypeInfo(clsid, CreateDispatchTypeInfo(members, membersIid), eventInfo);
}
