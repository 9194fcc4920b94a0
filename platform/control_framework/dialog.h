// Dialogs: templates as module resources (controls, texts, positions in
// dialog units, tab order, styles), icon resources, the dialog object whose
// child controls hold text, check state and focus, data exchange with
// fields, and the presenter that shows a dialog to a person.
//
// There is no display: a dialog is shown by the presenter the program
// installs (the terminal form of popctl, a test's script). DoModal without
// a presenter returns -1 at once, as the platform does when it cannot make
// the dialog.
#pragma once

#include "platform/control_framework/gdi.h"
#include "platform/win_types.h"

#include <string>
#include <vector>

constexpr int IDC_STATIC = -1;
constexpr int IDOK = 1;
constexpr int IDCANCEL = 2;

// Styles the templates use.
constexpr DWORD WS_TABSTOP = 0x00010000;
constexpr DWORD WS_GROUP = 0x00020000;
constexpr DWORD WS_SYSMENU = 0x00080000;
constexpr DWORD WS_BORDER = 0x00800000;
constexpr DWORD WS_CAPTION = 0x00C00000;
constexpr DWORD WS_CHILD = 0x40000000;
constexpr DWORD DS_MODALFRAME = 0x80;
constexpr DWORD ES_AUTOHSCROLL = 0x80;
constexpr DWORD BS_DEFPUSHBUTTON = 0x1;
constexpr DWORD BS_AUTOCHECKBOX = 0x3;

enum class DialogItemKind { Label, Edit, CheckBox, PushButton, Icon };

struct DialogItemTemplate {
    int id;  // IDC_STATIC for none
    DialogItemKind kind;
    const char* text;  // the label's text; for an icon, unused
    UINT iconId;       // an icon's resource
    short x, y, cx, cy;  // dialog units
    DWORD style;
};

struct DialogTemplate {
    UINT id;
    const char* caption;  // null for a child dialog without caption
    DWORD style;
    short x, y, cx, cy;
    const char* fontName;
    WORD fontSize;
    const DialogItemTemplate* items;  // in tab order
    size_t itemCount;
};

// An icon: its images, each a 16-colour bitmap of its own size.
struct IconResource {
    UINT id;
    const BitmapResource* images;
    size_t imageCount;
};

BOOL RegisterDialogResources(HMODULE module, const DialogTemplate* dialogs, size_t count);
BOOL RegisterIconResources(HMODULE module, const IconResource* icons, size_t count);
// Forgets the module's dialogs and icons, before the module is unloaded.
void UnregisterDialogResources(HMODULE module);
const DialogTemplate* FindDialogResource(HMODULE module, UINT id);
const IconResource* FindIconResource(HMODULE module, UINT id);

class CDialog;
class CPropertyFrame;

// Data exchange between a dialog's controls and fields: loading shows the
// fields, saving reads and checks the controls. A failed check keeps the
// focus in its control and stops the exchange.
class CDataExchange {
public:
    CDataExchange(CDialog* dialog, bool saveAndValidate) : dialog_(dialog), m_bSaveAndValidate(saveAndValidate) {}
    CDialog* Dialog() const { return dialog_; }
    // Moves the focus to the control last named and stops the exchange;
    // why is what the person is told.
    [[noreturn]] void Fail(const std::string& why);
    int lastControl = IDC_STATIC;

private:
    CDialog* dialog_;

public:
    bool m_bSaveAndValidate;
};

void DDX_Text(CDataExchange* exchange, int id, std::string& value);
// An integer: saving refuses a text that is no integer (blanks around are
// allowed) or lies outside 32 bits.
void DDX_Text(CDataExchange* exchange, int id, int32_t& value);
// Exchanged as 32 bits and kept in 16: a number outside -32768..65535 is
// refused like a text that is no number, rather than cut to its low bits.
void DDX_Text(CDataExchange* exchange, int id, short& value);
void DDX_Check(CDataExchange* exchange, int id, BOOL& value);

// What shows a dialog to a person and lets them work it; each returns once
// the dialog (or the frame) has ended.
class IDialogPresenter {
public:
    virtual void RunModal(CDialog& dialog) = 0;
    virtual void RunFrame(CPropertyFrame& frame) = 0;

protected:
    ~IDialogPresenter() = default;
};
// The program's presenter (null: none); returns the one it replaces.
IDialogPresenter* AfxSetDialogPresenter(IDialogPresenter* presenter);
IDialogPresenter* AfxGetDialogPresenter();

class CDialog {
public:
    // The template is looked up in resources (the resource handle when null)
    // when the dialog is made.
    explicit CDialog(UINT templateId, HMODULE resources = nullptr);
    virtual ~CDialog() = default;
    CDialog(const CDialog&) = delete;
    CDialog& operator=(const CDialog&) = delete;

    // Shows the dialog through the presenter until it ends: its result, or
    // -1 when there is no template or no presenter.
    int DoModal();
    // Makes the controls from the template and runs OnInitDialog (for a
    // dialog that lives inside another, such as a property page).
    BOOL Create();
    void EndDialog(int result);
    bool IsEnded() const { return ended_; }

    // Moves data between the controls and the fields; false when a check
    // failed (the focus is then in the failing control).
    BOOL UpdateData(BOOL saveAndValidate = TRUE);
    // Why the last UpdateData failed ("" when it did not).
    const std::string& ExchangeFailure() const { return failure_; }
    void SetExchangeFailure(const std::string& why) { failure_ = why; }

    const DialogTemplate* Template() const { return template_; }
    UINT TemplateId() const { return templateId_; }
    HMODULE Resources() const { return resources_; }

    // The controls, as a person sees and works them.
    struct Item {
        const DialogItemTemplate* layout;
        std::string text;
        bool checked = false;
        bool modified = false;  // changed by the person since it was last shown
    };
    std::vector<Item>& Items() { return items_; }
    Item* FindItem(int id);
    std::string GetDlgItemText(int id);
    void SetDlgItemText(int id, const std::string& text);
    bool IsDlgButtonChecked(int id);
    void CheckDlgButton(int id, bool checked);
    int GetFocusId() const { return focus_ >= 0 ? items_[static_cast<size_t>(focus_)].layout->id : IDC_STATIC; }
    size_t FocusIndex() const { return static_cast<size_t>(focus_); }
    void GotoDlgCtrl(int id);
    // Next (or previous) control with a tab stop, wrapping.
    void NextDlgCtrl(bool backwards = false);

    // A person's actions: text typed into an edit box (replacing its text),
    // a click on a check box (toggles) or a button (its command).
    void UserSetText(int id, const std::string& text);
    void UserClick(int id);

protected:
    virtual BOOL OnInitDialog();
    virtual void DoDataExchange(CDataExchange*) {}
    virtual void OnOK();
    virtual void OnCancel() { EndDialog(IDCANCEL); }
    virtual void OnCommand(int id);
    // A control's contents changed by the person.
    virtual void OnChange(int) {}

private:
    UINT templateId_;
    HMODULE resources_;
    const DialogTemplate* template_ = nullptr;
    std::vector<Item> items_;
    int focus_ = -1;
    bool ended_ = false;
    int result_ = 0;
    std::string failure_;
};
