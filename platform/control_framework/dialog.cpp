// Dialog and icon resources, the dialog object, data exchange and the
// presenter.
#include "platform/control_framework/dialog.h"

#include "platform/control_framework/ole_control.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <mutex>

namespace {

// Guards both maps below; every access takes it.
std::mutex resourceLock;
// Maps hold pointers into the arrays passed at registration, not copies, so those arrays must live
// until the module is unregistered. Being function statics, they are built at first use, whenever
// a module registers.
std::map<std::pair<HMODULE, UINT>, const DialogTemplate*>& Dialogs() {
    static std::map<std::pair<HMODULE, UINT>, const DialogTemplate*> dialogs;
    return dialogs;
}
std::map<std::pair<HMODULE, UINT>, const IconResource*>& Icons() {
    static std::map<std::pair<HMODULE, UINT>, const IconResource*> icons;
    return icons;
}
std::atomic<IDialogPresenter*> presenter{nullptr};

// The exchange stopped by a failed check.
struct ExchangeFailed {};

bool TakesFocus(const DialogItemTemplate& item) {
    return (item.style & WS_TABSTOP) != 0 && item.kind != DialogItemKind::Label && item.kind != DialogItemKind::Icon;
}

}  // namespace

BOOL RegisterDialogResources(HMODULE module, const DialogTemplate* dialogs, size_t count) {
    if (module == nullptr || (dialogs == nullptr && count != 0)) return FALSE;
    std::lock_guard guard(resourceLock);
    // Registering an id again for the same module replaces the earlier entry.
    for (size_t i = 0; i < count; ++i) Dialogs()[{module, dialogs[i].id}] = &dialogs[i];
    return TRUE;
}

BOOL RegisterIconResources(HMODULE module, const IconResource* icons, size_t count) {
    if (module == nullptr || (icons == nullptr && count != 0)) return FALSE;
    std::lock_guard guard(resourceLock);
    for (size_t i = 0; i < count; ++i) Icons()[{module, icons[i].id}] = &icons[i];
    return TRUE;
}

void UnregisterDialogResources(HMODULE module) {
    std::lock_guard guard(resourceLock);
    // A dialog already made keeps pointers to its template and items, so it must be gone before
    // the module's data is.
    std::erase_if(Dialogs(), [&](const auto& entry) { return entry.first.first == module; });
    std::erase_if(Icons(), [&](const auto& entry) { return entry.first.first == module; });
}

const DialogTemplate* FindDialogResource(HMODULE module, UINT id) {
    std::lock_guard guard(resourceLock);
    auto it = Dialogs().find({module, id});
    return it == Dialogs().end() ? nullptr : it->second;
}

const IconResource* FindIconResource(HMODULE module, UINT id) {
    std::lock_guard guard(resourceLock);
    auto it = Icons().find({module, id});
    return it == Icons().end() ? nullptr : it->second;
}

// The swap is one atomic step, and the returned presenter can be put back later.
IDialogPresenter* AfxSetDialogPresenter(IDialogPresenter* next) { return presenter.exchange(next); }
IDialogPresenter* AfxGetDialogPresenter() { return presenter.load(); }

// ---- Data exchange ----

void CDataExchange::Fail(const std::string& why) {
    // Works because each DDX function stores its id in lastControl before it does anything that
    // can fail.
    if (lastControl != IDC_STATIC) dialog_->GotoDlgCtrl(lastControl);
    dialog_->SetExchangeFailure(why);
    // Unwinds out of DoDataExchange, skipping the exchanges still to come, and is caught in
    // UpdateData.
    throw ExchangeFailed{};
}

void DDX_Text(CDataExchange* exchange, int id, std::string& value) {
    exchange->lastControl = id;
    if (exchange->m_bSaveAndValidate) value = exchange->Dialog()->GetDlgItemText(id);
    else exchange->Dialog()->SetDlgItemText(id, value);
}

void DDX_Text(CDataExchange* exchange, int id, int32_t& value) {
    exchange->lastControl = id;
    if (!exchange->m_bSaveAndValidate) {
        exchange->Dialog()->SetDlgItemText(id, std::to_string(value));
        return;
    }
    std::string text = exchange->Dialog()->GetDlgItemText(id);
    const char* start = text.c_str();
    char* end = nullptr;
    // strtoll sets errno on overflow but does not clear it, so an old ERANGE would make a good
    // number fail.
    errno = 0;
    long long number = std::strtoll(start, &end, 10);
    while (end != nullptr && (*end == ' ' || *end == '\t')) ++end;
    // Both tests are needed: for a text of blanks strtoll leaves end at the start, but the loop
    // above then moves it on. " 42 " passes as 42; "12x" stops at the x and is refused. Fail does
    // not return, so value keeps its old content.
    bool digits = end != start && text.find_first_of("0123456789") != std::string::npos;
    if (!digits || *end != '\0' || errno == ERANGE || number < INT32_MIN || number > INT32_MAX)
        exchange->Fail("enter a whole number");
    value = static_cast<int32_t>(number);
}

void DDX_Text(CDataExchange* exchange, int id, short& value) {
    int32_t wide = value;
    DDX_Text(exchange, id, wide);
    // Cutting 70000 to 4464 would store a value nobody typed.
    if (exchange->m_bSaveAndValidate && (wide < -32768 || wide > 65535))
        exchange->Fail("enter a whole number from -32768 to 65535");
    // Numbers from 32768 to 65535 are kept as the same 16 bits: 40000 is stored as -25536 and
    // shown so at the next load. When loading, this writes the unchanged value back.
    value = static_cast<short>(static_cast<uint16_t>(wide & 0xFFFF));
}

void DDX_Check(CDataExchange* exchange, int id, BOOL& value) {
    exchange->lastControl = id;
    if (exchange->m_bSaveAndValidate) value = exchange->Dialog()->IsDlgButtonChecked(id) ? TRUE : FALSE;
    else exchange->Dialog()->CheckDlgButton(id, value != FALSE);
}

// ---- The dialog ----

CDialog::CDialog(UINT templateId, HMODULE resources) : templateId_(templateId), resources_(resources) {}

BOOL CDialog::Create() {
    // Looked up here rather than in the constructor, so the resource handle current at creation
    // counts.
    if (resources_ == nullptr) resources_ = AfxGetResourceHandle();
    template_ = FindDialogResource(resources_, templateId_);
    if (template_ == nullptr) return FALSE;
    items_.clear();
    for (size_t i = 0; i < template_->itemCount; ++i) {
        const DialogItemTemplate& layout = template_->items[i];
        // An edit box starts empty even if its template has a text; its content comes from the
        // fields when OnInitDialog loads them.
        items_.push_back({&layout, layout.kind == DialogItemKind::Edit || layout.text == nullptr ? "" : layout.text});
    }
    // With no focus, NextDlgCtrl starts at the first item. OnInitDialog runs last because it needs
    // the controls, and an override can still move the focus.
    focus_ = -1;
    ended_ = false;
    NextDlgCtrl();
    return OnInitDialog();
}

int CDialog::DoModal() {
    IDialogPresenter* shown = AfxGetDialogPresenter();
    // The presenter is tested first, so without one no controls are made. An OnInitDialog that
    // returns FALSE also ends in -1.
    if (shown == nullptr || !Create()) return -1;
    shown->RunModal(*this);
    if (!ended_) EndDialog(IDCANCEL);  // a presenter that gave up closed it
    return result_;
}

void CDialog::EndDialog(int result) {
    ended_ = true;
    result_ = result;
}

BOOL CDialog::OnInitDialog() {
    UpdateData(FALSE);
    return TRUE;
}

void CDialog::OnOK() {
    // A failed check leaves the dialog open, with the focus in the control at fault.
    if (UpdateData(TRUE)) EndDialog(IDOK);
}

void CDialog::OnCommand(int id) {
    if (id == IDOK) OnOK();
    else if (id == IDCANCEL) OnCancel();
}

BOOL CDialog::UpdateData(BOOL saveAndValidate) {
    CDataExchange exchange(this, saveAndValidate != FALSE);
    failure_.clear();
    try {
        DoDataExchange(&exchange);
    } catch (const ExchangeFailed&) {
        // Fields exchanged before the failing one keep their new values; nothing is rolled back.
        return FALSE;
    }
    // Only a load clears the marks; after a save the controls still count as modified.
    if (!saveAndValidate)
        for (Item& item : items_) item.modified = false;
    return TRUE;
}

CDialog::Item* CDialog::FindItem(int id) {
    // Many items may share IDC_STATIC, so it identifies none of them.
    if (id == IDC_STATIC) return nullptr;
    for (Item& item : items_)
        if (item.layout->id == id) return &item;
    return nullptr;
}

std::string CDialog::GetDlgItemText(int id) {
    Item* item = FindItem(id);
    return item != nullptr ? item->text : std::string();
}

void CDialog::SetDlgItemText(int id, const std::string& text) {
    if (Item* item = FindItem(id)) item->text = text;
}

bool CDialog::IsDlgButtonChecked(int id) {
    Item* item = FindItem(id);
    return item != nullptr && item->checked;
}

void CDialog::CheckDlgButton(int id, bool checked) {
    if (Item* item = FindItem(id)) item->checked = checked;
}

void CDialog::GotoDlgCtrl(int id) {
    for (size_t i = 0; i < items_.size(); ++i)
        if (items_[i].layout->id == id && id != IDC_STATIC) focus_ = static_cast<int>(i);
}

void CDialog::NextDlgCtrl(bool backwards) {
    int count = static_cast<int>(items_.size());
    if (count == 0) return;
    for (int step = 1; step <= count; ++step) {
        // With no focus the start is chosen so that the first step lands on item 0 going forwards
        // and on the last item going backwards.
        int start = focus_ < 0 ? (backwards ? 0 : -1) : focus_;
        // The remainder of a negative number is negative in C++, hence the added count: with 5
        // items, 3 steps back from item 1 is -2, which becomes 3. The last step returns to the
        // start, so a sole tab stop keeps the focus.
        int index = ((start + (backwards ? -step : step)) % count + count) % count;
        if (TakesFocus(*items_[static_cast<size_t>(index)].layout)) {
            focus_ = index;
            return;
        }
    }
}

void CDialog::UserSetText(int id, const std::string& text) {
    Item* item = FindItem(id);
    // Typing the text already there is no change: no mark, no focus move and no OnChange.
    if (item == nullptr || item->layout->kind != DialogItemKind::Edit || item->text == text) return;
    item->text = text;
    item->modified = true;
    GotoDlgCtrl(id);
    // Called last, so the handler sees the new text, the mark and the focus.
    OnChange(id);
}

void CDialog::UserClick(int id) {
    Item* item = FindItem(id);
    if (item == nullptr) return;
    // The focus moves before the command runs; if OK then fails a check, Fail can still move it on
    // to the faulty control.
    GotoDlgCtrl(id);
    if (item->layout->kind == DialogItemKind::CheckBox) {
        item->checked = !item->checked;
        item->modified = true;
        OnChange(id);
    } else if (item->layout->kind == DialogItemKind::PushButton) {
        OnCommand(id);
    }
}
