// The framework's property page and the property frame.
#include "platform/control_framework/property_page.h"

#include "platform/automation/object_creation.h"
#include "platform/base.h"
#include "platform/control_framework/ole_control.h"
#include "platform/control_framework/ole_module.h"

// Shows the properties of automation objects on dialog pages and writes edited values back.
// OleCreatePropertyFrame creates the pages and gives them to a CPropertyFrame, which hands each
// page the objects, activates it and leaves the display to the dialog presenter. On Apply the
// frame calls each changed page, whose data exchange runs the DDP_ functions. These only note the
// changes, and DDP_PostProcessing then writes them to every object, so it has to come after all
// other exchange calls. Errors travel back as text through the page to the frame.
const IID IID_IPropertyPage = {0xB196B28D, 0xBAB4, 0x101A, {0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07}};
// Our own identity for the page's dialog.
const IID IID_IPropertyPageDialog = {0x6C1E8F42, 0x93A7, 0x4B5D, {0x8E, 0x21, 0x4D, 0x7A, 0x0C, 0x95, 0xB3, 0x16}};

namespace {

// A failed lookup and an unknown name both come back as DISPID_UNKNOWN, so callers have one value
// to test.
DISPID IdOf(IDispatch* object, const char* name) {
    BSTR wide = SysAllocStringFromNarrow(name);
    DISPID id = DISPID_UNKNOWN;
    HRESULT status = object->GetIDsOfNames(IID_NULL, &wide, 1, 0, &id);
    SysFreeString(wide);
    return SUCCEEDED(status) ? id : DISPID_UNKNOWN;
}

// The texts an Invoke may have left in its exception record.
void FreeExceptionTexts(EXCEPINFO& exception) {
    SysFreeString(exception.bstrSource);
    SysFreeString(exception.bstrDescription);
    SysFreeString(exception.bstrHelpFile);
}

// Gives null when the dialog is not a property page; the DDP_ functions then do nothing.
COlePropertyPage* PageOf(CDataExchange* exchange) { return dynamic_cast<COlePropertyPage*>(exchange->Dialog()); }

// The property into the member when loading; the member noted for writing
// when its control changed.
template <class T>
void Exchange(CDataExchange* exchange, int id, T& member, const char* property, VARTYPE type,
              void (*get)(const VARIANT&, T&), void (*put)(const T&, VARIANT&)) {
    COlePropertyPage* page = PageOf(exchange);
    if (page == nullptr) return;
    if (!exchange->m_bSaveAndValidate) {
        VARIANT value;
        VariantInit(&value);
        page->ReadProperty(property, type, &value);
        // ReadProperty leaves the variant empty when there is no object, no such property or no
        // conversion. The member then keeps its value, and get never reads the wrong variant
        // member.
        if (value.vt == type) get(value, member);
        VariantClear(&value);
        return;
    }
    // The field is read at post-processing, after its DDX has filled it.
    page->NoteChanged(id, property, [&member, put](VARIANT& value) { put(member, value); });
}

}  // namespace

// The resource handle is taken at construction, so the module's own handle must be current at that
// moment.
COlePropertyPage::COlePropertyPage(UINT templateId, UINT captionId)
    : CDialog(templateId, AfxGetResourceHandle()), captionId_(captionId) {
    AfxOleLockApp();  // the module stays loaded while a page lives
}

COlePropertyPage::~COlePropertyPage() {
    // Releases the held objects before the module lock is given up.
    SetObjects(0, nullptr);
    AfxOleUnlockApp();
}

HRESULT COlePropertyPage::QueryInterface(REFIID iid, void** object) {
    if (object == nullptr) return E_POINTER;
    if (iid == IID_IUnknown || iid == IID_IPropertyPage) {
        *object = static_cast<IPropertyPage*>(this);
    } else if (iid == IID_IPropertyPageDialog) {
        *object = static_cast<IPropertyPageDialog*>(this);
    } else {
        *object = nullptr;
        return E_NOINTERFACE;
    }
    // The reference is taken only on success, and the caller has to release it.
    AddRef();
    return S_OK;
}

HRESULT COlePropertyPage::SetPageSite(IUnknown*) { return S_OK; }

// Creates the dialog without using the parent window or rectangle. Apply writes nothing until this
// has succeeded.
HRESULT COlePropertyPage::Activate(HWND, const RECT*, BOOL) {
    if (!Create()) return E_FAIL;
    active_ = true;
    return S_OK;
}

HRESULT COlePropertyPage::Deactivate() {
    active_ = false;
    return S_OK;
}

HRESULT COlePropertyPage::GetPageInfo(PROPPAGEINFO* info) {
    if (info == nullptr) return E_POINTER;
    char title[256] = {};
    // Uses the page's own resources when it has them, otherwise the current handle. A missing
    // caption leaves the title empty, and a missing template below gives a size of 0 by 0.
    LoadStringA(Resources() != nullptr ? Resources() : AfxGetResourceHandle(), captionId_, title, sizeof title);
    const DialogTemplate* layout = FindDialogResource(Resources() != nullptr ? Resources() : AfxGetResourceHandle(),
                                                      TemplateId());
    *info = PROPPAGEINFO{sizeof(PROPPAGEINFO), SysAllocStringFromNarrow(title),
                         {layout ? layout->cx : 0, layout ? layout->cy : 0}, nullptr, nullptr, 0};
    return S_OK;
}

// Replaces the held objects; a count of 0 just lets them go, as the destructor does. Objects
// without IDispatch are left out: of three with one such, two are kept and the result is S_OK.
// Only when none of the given objects qualifies is it E_NOINTERFACE.
HRESULT COlePropertyPage::SetObjects(ULONG count, IUnknown** objects) {
    if (count != 0 && objects == nullptr) return E_POINTER;
    for (IDispatch* object : objects_) object->Release();
    objects_.clear();
    for (ULONG i = 0; i < count; ++i) {
        void* found = nullptr;
        // The reference from QueryInterface is kept with the pointer and released at the next
        // SetObjects.
        if (objects[i] != nullptr && SUCCEEDED(objects[i]->QueryInterface(IID_IDispatch, &found)))
            objects_.push_back(static_cast<IDispatch*>(found));
    }
    return count == 0 || !objects_.empty() ? S_OK : E_NOINTERFACE;
}

HRESULT COlePropertyPage::Show(UINT) { return S_OK; }

// S_FALSE is also a success code, so callers must compare with S_OK rather than use SUCCEEDED.
HRESULT COlePropertyPage::IsPageDirty() {
    for (Item& item : Items())
        if (item.modified) return S_OK;
    return S_FALSE;
}

// Fails in two ways: the exchange refuses a field, or an object refuses a value during
// PostProcess, which runs inside UpdateData and reports only through applyError_. An inactive page
// has nothing to write and succeeds.
HRESULT COlePropertyPage::Apply() {
    if (!active_) return S_OK;
    // Drops the changes noted by the previous Apply, which would otherwise be written again.
    changes_.clear();
    applyError_.clear();
    if (!UpdateData(TRUE)) {  // nothing written; the focus is in the refused box
        applyError_ = ExchangeFailure();
        return E_FAIL;
    }
    return applyError_.empty() ? S_OK : E_FAIL;
}

void COlePropertyPage::ReadProperty(const char* name, VARTYPE type, VARIANT* value) {
    if (objects_.empty()) return;
    IDispatch* object = objects_.front();  // the first object's value is shown
    DISPID id = IdOf(object, name);
    if (id == DISPID_UNKNOWN) return;
    DISPPARAMS none{nullptr, nullptr, 0, 0};
    VARIANT result;
    VariantInit(&result);
    EXCEPINFO exception{};
    // The property's own type may differ from the one asked for, so the result is converted: a
    // 16-bit 7 arrives as a 32-bit 7 for VT_I4. If the call or the conversion fails, value stays
    // as the caller initialised it.
    if (SUCCEEDED(object->Invoke(id, IID_NULL, 0, DISPATCH_PROPERTYGET, &none, &result, &exception, nullptr)))
        VariantChangeType(value, &result, 0, type);
    VariantClear(&result);
    FreeExceptionTexts(exception);
}

// Only controls the user has modified are noted, so untouched properties are not written back.
// This matters with several objects, where the page shows the first one's value and writing it
// would overwrite the others.
void COlePropertyPage::NoteChanged(int id, const char* name, std::function<void(VARIANT&)> value) {
    Item* item = FindItem(id);
    if (item == nullptr || !item->modified) return;
    changes_.push_back({id, name, std::move(value)});
}

void COlePropertyPage::PostProcess() {
    // Every change is offered to every object, even after a refusal; only the first error is kept
    // for display.
    for (Change& change : changes_) {
        bool written = true;
        for (IDispatch* object : objects_) {
            DISPID id = IdOf(object, change.name.c_str());
            // An object without the property is passed over and does not count as a refusal.
            if (id == DISPID_UNKNOWN) continue;
            VARIANT argument;
            VariantInit(&argument);
            // The argument is built anew for each object, since it is cleared after each call.
            change.value(argument);
            // Automation requires the new value of a property put to be a named argument with this
            // identifier.
            DISPID named = DISPID_PROPERTYPUT;
            DISPPARAMS params{&argument, &named, 1, 1};
            EXCEPINFO exception{};
            HRESULT status = object->Invoke(id, IID_NULL, 0, DISPATCH_PROPERTYPUT, &params, nullptr, &exception, nullptr);
            if (FAILED(status)) {
                written = false;
                std::string why = exception.bstrDescription ? NarrowFromBSTR(exception.bstrDescription) : "";
                if (applyError_.empty())
                    applyError_ = change.name + ": " + (why.empty() ? "the value was refused" : why);
            }
            VariantClear(&argument);
            FreeExceptionTexts(exception);
        }
        // A refused value stays changed, so the next Apply tries it again.
        if (written)
            if (Item* item = FindItem(change.id)) item->modified = false;
    }
}

void DDP_Text(CDataExchange* exchange, int id, std::string& member, const char* property) {
    // The type is given explicitly because it cannot be deduced from the lambdas; with it fixed,
    // they convert to the function pointers Exchange takes.
    Exchange<std::string>(
        exchange, id, member, property, VT_BSTR, [](const VARIANT& v, std::string& m) { m = NarrowFromBSTR(v.bstrVal); },
        [](const std::string& m, VARIANT& v) {
            v.vt = VT_BSTR;
            v.bstrVal = SysAllocStringFromNarrow(m.c_str());
        });
}

// The property is exchanged as a 32-bit number, but only its low 16 bits reach the member: 65535
// loads as -1 and 70000 as 4464. On writing, the short is widened with its sign, so -1 is sent as
// -1.
void DDP_Text(CDataExchange* exchange, int id, short& member, const char* property) {
    Exchange<short>(
        exchange, id, member, property, VT_I4,
        [](const VARIANT& v, short& m) { m = static_cast<short>(static_cast<uint16_t>(v.lVal & 0xFFFF)); },
        [](const short& m, VARIANT& v) {
            v.vt = VT_I4;
            v.lVal = m;
        });
}

void DDP_Check(CDataExchange* exchange, int id, BOOL& member, const char* property) {
    Exchange<BOOL>(
        exchange, id, member, property, VT_BOOL, [](const VARIANT& v, BOOL& m) { m = v.boolVal != 0 ? TRUE : FALSE; },
        [](const BOOL& m, VARIANT& v) {
            v.vt = VT_BOOL;
            v.boolVal = m ? VARIANT_TRUE : VARIANT_FALSE;
        });
}

void DDP_PostProcessing(CDataExchange* exchange) {
    COlePropertyPage* page = PageOf(exchange);
    // Does nothing while loading, when there are no changes to write.
    if (page != nullptr && exchange->m_bSaveAndValidate) page->PostProcess();
}

// ---- The frame ----

CPropertyFrame::CPropertyFrame(std::string caption, std::vector<IUnknown*> objects, std::vector<IPropertyPage*> pages)
    : caption_(std::move(caption)), objects_(std::move(objects)), pages_(std::move(pages)) {
    // The frame takes its own references, so the caller still has to release the ones it holds.
    for (IUnknown* object : objects_) object->AddRef();
    for (IPropertyPage* page : pages_) page->AddRef();
}

CPropertyFrame::~CPropertyFrame() {
    // Pages let go of their objects before the frame releases its own references, so a page that
    // someone else still holds does not keep the objects alive.
    for (IPropertyPage* page : pages_) {
        if (opened_) page->Deactivate();
        page->SetObjects(0, nullptr);
        page->Release();
    }
    for (IUnknown* object : objects_) object->Release();
}

bool CPropertyFrame::Open() {
    for (IPropertyPage* page : pages_) {
        // Objects come before activation, because creating the dialog may already load their
        // properties. The first page that fails ends the opening, and opened_ stays false.
        if (FAILED(page->SetObjects(static_cast<ULONG>(objects_.size()), objects_.data()))) return false;
        if (FAILED(page->Activate(nullptr, nullptr, TRUE))) return false;
    }
    opened_ = true;
    return true;
}

// Opens the pages only if Open has not succeeded before. False means there is no presenter or a
// page could not be opened; the user's choice in the frame is not reported here.
bool CPropertyFrame::Run() {
    IDialogPresenter* presenter = AfxGetDialogPresenter();
    if (presenter == nullptr || (!opened_ && !Open())) return false;
    presenter->RunFrame(*this);
    closed_ = true;
    return true;
}

bool CPropertyFrame::Apply() {
    lastError_.clear();
    // Stops at the first page that fails. Pages before it have already written their values, and
    // these are not rolled back.
    for (IPropertyPage* page : pages_) {
        if (page->IsPageDirty() != S_OK) continue;
        if (FAILED(page->Apply())) {
            IPropertyPageDialog* dialog = nullptr;
            // The error text comes from our own dialog interface; a page without it, or with an
            // empty text, gets the general message below.
            if (SUCCEEDED(page->QueryInterface(IID_IPropertyPageDialog, reinterpret_cast<void**>(&dialog)))) {
                lastError_ = dialog->LastApplyError();
                dialog->Release();
            }
            if (lastError_.empty()) lastError_ = "a value is not valid";
            return false;
        }
    }
    return true;
}

void CPropertyFrame::OK() {
    // A refused value keeps the frame open so that the user can correct it.
    if (Apply()) closed_ = true;
}

// The index must be below the number of pages. The texts in info belong to the caller and are
// freed here after the title has been copied.
std::string CPropertyFrame::PageTitle(size_t index) {
    PROPPAGEINFO info{};
    if (FAILED(pages_[index]->GetPageInfo(&info))) return {};
    std::string title = NarrowFromBSTR(info.pszTitle);
    SysFreeString(info.pszTitle);
    SysFreeString(info.pszDocString);
    SysFreeString(info.pszHelpFile);
    return title;
}

CDialog* CPropertyFrame::PageDialog(size_t index) {
    IPropertyPageDialog* dialog = nullptr;
    if (FAILED(pages_[index]->QueryInterface(IID_IPropertyPageDialog, reinterpret_cast<void**>(&dialog)))) return nullptr;
    CDialog* shown = dialog->GetDialog();
    // The returned dialog carries no reference of its own; it stays valid through the frame's hold
    // on the page.
    dialog->Release();
    return shown;
}

HRESULT OleCreatePropertyFrame(HWND, UINT, UINT, const OLECHAR* caption, ULONG objectCount, IUnknown** objects,
                               ULONG pageCount, const CLSID* pages, LCID, DWORD, void*) {
    if ((objectCount != 0 && objects == nullptr) || (pageCount != 0 && pages == nullptr)) return E_POINTER;
    std::vector<IPropertyPage*> made;
    HRESULT status = S_OK;
    // The first class that cannot be created ends the loop and no frame is shown; the pages made
    // so far are still released below.
    for (ULONG i = 0; i < pageCount && SUCCEEDED(status); ++i) {
        IPropertyPage* page = nullptr;
        status = CoCreateInstance(pages[i], nullptr, CLSCTX_INPROC_SERVER, IID_IPropertyPage,
                                  reinterpret_cast<void**>(&page));
        if (SUCCEEDED(status)) made.push_back(page);
    }
    if (SUCCEEDED(status)) {
        std::string title;
        // Only ASCII is carried over, and each other UTF-16 unit becomes a question mark. A null
        // caption gives an empty title.
        for (const OLECHAR* c = caption; c != nullptr && *c != 0; ++c) title += static_cast<char>(*c < 0x80 ? *c : '?');
        CPropertyFrame frame(title, std::vector<IUnknown*>(objects, objects + objectCount), made);
        if (!frame.Run()) status = E_FAIL;
    }
    // Runs after the frame has gone out of scope and dropped its own references, so this normally
    // releases the last one.
    for (IPropertyPage* page : made) page->Release();
    return status;
}
