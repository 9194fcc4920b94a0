// Property pages: the page interface a frame drives, the framework's page
// on a dialog template with data exchange by property name through the
// objects' dispatch interfaces, and the frame that shows pages for a set of
// objects and applies what the person changed.
//
//   In a page's DoDataExchange, per field (DDP before DDX):
//     DDP_Text(exchange, 205, Timeout, "Timeout");
//     DDX_Text(exchange, 205, Timeout);
//   and at the end DDP_PostProcessing(exchange).
#pragma once

#include "platform/automation/automation.h"
#include "platform/control_framework/dialog.h"

#include <functional>
#include <string>
#include <vector>

extern const IID IID_IPropertyPage;
extern const IID IID_IPropertyPageDialog;

struct PROPPAGEINFO {
    ULONG cb;
    OLECHAR* pszTitle;  // the caller frees it with SysFreeString
    SIZEL size;         // dialog units
    OLECHAR* pszDocString;
    OLECHAR* pszHelpFile;
    DWORD dwHelpContext;
};

constexpr UINT SW_HIDE = 0;
constexpr UINT SW_SHOW = 5;

struct IPropertyPage : IUnknown {
    virtual HRESULT SetPageSite(IUnknown* site) = 0;
    virtual HRESULT Activate(HWND parent, const RECT* bounds, BOOL modal) = 0;
    virtual HRESULT Deactivate() = 0;
    virtual HRESULT GetPageInfo(PROPPAGEINFO* info) = 0;
    // The objects the page edits; 0 objects lets go of them.
    virtual HRESULT SetObjects(ULONG count, IUnknown** objects) = 0;
    virtual HRESULT Show(UINT command) = 0;
    // S_OK when a control of the page was changed since it was filled.
    virtual HRESULT IsPageDirty() = 0;
    // Writes what changed to the objects; E_FAIL when a check refused a
    // control (the focus stays there, nothing is written) or an object
    // refused a value.
    virtual HRESULT Apply() = 0;
};

// Our own: the dialog behind a framework page, for the presenter.
struct IPropertyPageDialog : IUnknown {
    virtual CDialog* GetDialog() = 0;
    // The objects' refusal of the last Apply (empty when none).
    virtual std::string LastApplyError() = 0;
};

class COlePropertyPage : public CDialog, public ComObject<IPropertyPage, IPropertyPageDialog> {
public:
    COlePropertyPage(UINT templateId, UINT captionId);
    ~COlePropertyPage() override;

    HRESULT QueryInterface(REFIID iid, void** object) override;
    HRESULT SetPageSite(IUnknown* site) override;
    HRESULT Activate(HWND parent, const RECT* bounds, BOOL modal) override;
    HRESULT Deactivate() override;
    HRESULT GetPageInfo(PROPPAGEINFO* info) override;
    HRESULT SetObjects(ULONG count, IUnknown** objects) override;
    HRESULT Show(UINT command) override;
    HRESULT IsPageDirty() override;
    HRESULT Apply() override;
    CDialog* GetDialog() override { return this; }
    std::string LastApplyError() override { return applyError_; }

    // For the DDP functions.
    void ReadProperty(const char* name, VARTYPE type, VARIANT* value);
    // value makes the property's new value from the field.
    void NoteChanged(int id, const char* name, std::function<void(VARIANT&)> value);
    void PostProcess();

private:
    struct Change {
        int id;
        std::string name;
        std::function<void(VARIANT&)> value;
    };
    std::vector<IDispatch*> objects_;
    std::vector<Change> changes_;
    std::string applyError_;
    UINT captionId_;
    bool active_ = false;
};

void DDP_Text(CDataExchange* exchange, int id, std::string& member, const char* property);
// Read and written as 32-bit integers.
void DDP_Text(CDataExchange* exchange, int id, short& member, const char* property);
void DDP_Check(CDataExchange* exchange, int id, BOOL& member, const char* property);
// Writes every changed control's value to the property named for it.
void DDP_PostProcessing(CDataExchange* exchange);

// The frame: the pages for a set of objects, shown by the presenter.
// OK applies and closes (a failed apply keeps it open), Apply applies,
// Cancel closes.
class CPropertyFrame {
public:
    CPropertyFrame(std::string caption, std::vector<IUnknown*> objects, std::vector<IPropertyPage*> pages);
    ~CPropertyFrame();
    CPropertyFrame(const CPropertyFrame&) = delete;
    CPropertyFrame& operator=(const CPropertyFrame&) = delete;

    // Gives each page the objects and activates it: false when a page
    // cannot show.
    bool Open();
    // Runs the frame through the presenter; false without one.
    bool Run();
    bool Apply();
    void OK();
    void Cancel() { closed_ = true; }
    bool IsClosed() const { return closed_; }

    const std::string& Caption() const { return caption_; }
    size_t PageCount() const { return pages_.size(); }
    std::string PageTitle(size_t index);
    CDialog* PageDialog(size_t index);
    IPropertyPage* Page(size_t index) { return pages_[index]; }
    const std::string& LastError() const { return lastError_; }

private:
    std::string caption_;
    std::vector<IUnknown*> objects_;
    std::vector<IPropertyPage*> pages_;
    std::string lastError_;
    bool opened_ = false;
    bool closed_ = false;
};

// The platform's frame for objects and page classes made through the class
// registry; the frame is modal and shown by the presenter.
HRESULT OleCreatePropertyFrame(HWND owner, UINT x, UINT y, const OLECHAR* caption, ULONG objectCount,
                               IUnknown** objects, ULONG pageCount, const CLSID* pages, LCID locale,
                               DWORD reserved, void* reservedPointer);
