// The property page and the about box, made from the registered module as a
// designer makes them: the page filled from the control, what a person
// types applied through the control's properties by name, the integer
// exchange's refusals, the frame, and the modal about box run by a scripted
// presenter instead of a display.
#include "module/control_module.h"
#include "platform/automation/object_creation.h"
#include "platform/base.h"
#include "platform/control_framework/property_page.h"
#include "tests/module/dispatch_client.h"
#include "tests/module/registry_scope.h"

#include <gtest/gtest.h>

#include <climits>
#include <functional>

namespace {

// Shows dialogs by running the test's script on them.
class ScriptedPresenter : public IDialogPresenter {
public:
    // The presenter is registered for exactly the object's life. The destructor sets null and does
    // not restore an earlier presenter, so scopes of this class must not be nested.
    ScriptedPresenter() { AfxSetDialogPresenter(this); }
    ~ScriptedPresenter() { AfxSetDialogPresenter(nullptr); }
    void RunModal(CDialog& dialog) override {
        // Counted before the script runs and even when there is none. Returning from here is what
        // ends the modal run, so a script must do all its clicking before it returns.
        ++modalRuns;
        if (onModal) onModal(dialog);
    }
    void RunFrame(CPropertyFrame& frame) override {
        if (onFrame) onFrame(frame);
    }
    std::function<void(CDialog&)> onModal;
    std::function<void(CPropertyFrame&)> onFrame;
    int modalRuns = 0;
};

// The registered module, the control and the page made by their ProgIDs.
class PageTest : public ::testing::Test {
protected:
    // registry_ is a member and so already exists here, which sends the registration into the
    // temporary directory. Registration has to come before Create, which looks the classes up by
    // ProgID.
    void SetUp() override {
        char resolved[PATH_MAX];
        // A path that cannot be resolved becomes an empty one, and the load assertion below then
        // stops the test.
        std::string module = ::realpath(POP_TEST_BIN_DIR "/libpopclientctrl.so", resolved) ? resolved : "";
        HMODULE loaded = LoadLibraryA(module.c_str());
        ASSERT_NE(loaded, nullptr);
        auto registerServer = reinterpret_cast<DllRegisterServerProc>(GetProcAddress(loaded, "DllRegisterServer"));
        ASSERT_EQ(registerServer(), S_OK);
        // Only registration needed this handle. Creating the objects below has to load the module
        // from what was registered.
        FreeLibrary(loaded);
        CoInitialize(nullptr);
        control_ = Create<IDispatch>(kPopClientCtrlProgId, IID_IDispatch);
        page_ = Create<IPropertyPage>(kPopClientPropPageProgId, IID_IPropertyPage);
        ASSERT_NE(control_, nullptr);
        ASSERT_NE(page_, nullptr);
    }
    void TearDown() override {
        // TearDown also runs after a failed assertion in SetUp, when either pointer may still be
        // null.
        if (page_ != nullptr) {
            // The page lets go of the control here. If it did not, its reference would keep the
            // control's count above zero in the check below.
            page_->SetObjects(0, nullptr);
            // Release returns the references left, so zero shows that neither the test nor the
            // page's own code leaked one.
            EXPECT_EQ(page_->Release(), 0u);
        }
        if (control_ != nullptr) {
            EXPECT_EQ(control_->Release(), 0u);
        }
        CoUninitialize();
    }
    // The caller owns the one reference returned. A failure is recorded but does not stop the test
    // here; the pointer is then null, which SetUp asserts on.
    template <class I>
    I* Create(const char* progId, REFIID iid) {
        BSTR name = SysAllocStringFromNarrow(progId);
        CLSID clsid{};
        HRESULT status = CLSIDFromProgID(name, &clsid);
        SysFreeString(name);
        EXPECT_EQ(status, S_OK) << progId;
        void* object = nullptr;
        EXPECT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, iid, &object), S_OK) << progId;
        return static_cast<I*>(object);
    }
    // Gives the page the control and shows it.
    CDialog& Open() {
        IUnknown* objects[] = {control_};
        EXPECT_EQ(page_->SetObjects(1, objects), S_OK);
        EXPECT_EQ(page_->Activate(nullptr, nullptr, TRUE), S_OK);
        IPropertyPageDialog* dialog = nullptr;
        EXPECT_EQ(page_->QueryInterface(IID_IPropertyPageDialog, reinterpret_cast<void**>(&dialog)), S_OK);
        CDialog* shown = dialog->GetDialog();
        // Only the extra reference from QueryInterface is given back. page_ still holds the
        // object, so the dialog stays usable until the page is deactivated or released.
        dialog->Release();
        return *shown;
    }
    // Each client merely borrows control_, so making one per call leaves the reference count that
    // TearDown checks unchanged.
    DispatchClient Control() { return DispatchClient(control_); }

    RegistryScope registry_;
    IDispatch* control_ = nullptr;
    IPropertyPage* page_ = nullptr;
};

}  // namespace

TEST_F(PageTest, PageClassByItsProgIdWithItsTitleAndLayout) {
    CLSID clsid{};
    // The ProgID is spelled out instead of taken from the constant, so a changed constant cannot
    // pass unnoticed.
    ASSERT_EQ(CLSIDFromProgID(u"Vantrel.PopClientPropPage.1", &clsid), S_OK);
    EXPECT_EQ(clsid, kClsidPopClientPropPage);
    PROPPAGEINFO info{};
    ASSERT_EQ(page_->GetPageInfo(&info), S_OK);
    EXPECT_EQ(NarrowFromBSTR(info.pszTitle), "General");
    EXPECT_EQ(info.size.cx, 250);
    EXPECT_EQ(info.size.cy, 110);
    // The title was allocated for the caller, who has to free it.
    SysFreeString(info.pszTitle);

    CDialog& dialog = Open();
    ASSERT_NE(dialog.Template(), nullptr);
    EXPECT_EQ(dialog.Template()->caption, nullptr);
    // Tab order: host name, user name, port, time-out, blocking; the focus starts on the first.
    std::vector<int> order;
    // The focus is recorded before each move, so five moves list five controls and the fifth move
    // leads from 207 back to 201.
    for (size_t i = 0; i < 5; ++i) {
        order.push_back(dialog.GetFocusId());
        dialog.NextDlgCtrl();
    }
    EXPECT_EQ(order, (std::vector<int>{201, 203, 202, 205, 207}));
    EXPECT_EQ(dialog.GetFocusId(), 201) << "forwards wraps";
    dialog.NextDlgCtrl(true);
    EXPECT_EQ(dialog.GetFocusId(), 207) << "backwards wraps too";
    const CDialog::Item* box = dialog.FindItem(207);
    ASSERT_NE(box, nullptr);
    EXPECT_STREQ(box->layout->text, "&Blocking");
    EXPECT_EQ(box->layout->x, 193);
    EXPECT_EQ(box->layout->cy, 10);
}

TEST_F(PageTest, ShowsTheControlsValuesAndWritesWhatWasTyped) {
    ASSERT_EQ(Control().Put("Timeout", Variant(int32_t{60})), S_OK);
    // Given as text, so the control has to convert it to its boolean; the same property reads back
    // as "True" after the click below.
    ASSERT_EQ(Control().Put("Blocking", Variant(std::string("False"))), S_OK);
    ASSERT_EQ(Control().Put("Username", Variant(std::string("ann"))), S_OK);
    CDialog& dialog = Open();
    EXPECT_EQ(dialog.GetDlgItemText(205), "60");
    EXPECT_EQ(dialog.GetDlgItemText(203), "ann") << "\"UserName\" finds Username";
    EXPECT_EQ(dialog.GetDlgItemText(202), "0");
    EXPECT_FALSE(dialog.IsDlgButtonChecked(207));
    // Filling the boxes from the control must not count as an edit.
    EXPECT_EQ(page_->IsPageDirty(), S_FALSE);

    dialog.UserSetText(205, "0");
    // The box was unchecked, so one click checks it.
    dialog.UserClick(207);
    dialog.UserSetText(203, "bob");
    EXPECT_EQ(page_->IsPageDirty(), S_OK);
    ASSERT_EQ(page_->Apply(), S_OK);
    EXPECT_EQ(Control().Get("Timeout"), "0");
    EXPECT_EQ(Control().Get("Blocking"), "True");
    EXPECT_EQ(Control().Get("Username"), "bob");
    EXPECT_EQ(page_->IsPageDirty(), S_FALSE) << "applied";
}

TEST_F(PageTest, AppliesOnlyWhatChanged) {
    ASSERT_EQ(Control().Put("Timeout", Variant(int32_t{60})), S_OK);
    // The page now shows 60. If Apply wrote every box, the 30 set behind its back would return to
    // 60.
    CDialog& dialog = Open();
    // The control changes behind the page's back; the page did not touch the time-out.
    ASSERT_EQ(Control().Put("Timeout", Variant(int32_t{30})), S_OK);
    dialog.UserSetText(203, "carol");
    ASSERT_EQ(page_->Apply(), S_OK);
    EXPECT_EQ(Control().Get("Timeout"), "30");
    EXPECT_EQ(Control().Get("Username"), "carol");
}

TEST_F(PageTest, TheIntegerExchangeRefusesWithTheFocusKeptAndNothingWritten) {
    ASSERT_EQ(Control().Put("Timeout", Variant(int32_t{60})), S_OK);
    const struct {
        const char* typed;
        const char* port;  // the control's RemotePort after Apply, or null when refused
    } cases[] = {
        {"abc", nullptr}, {"12x", nullptr}, {"", nullptr}, {"1.5", nullptr}, {"-", nullptr},
        {"99999999999", nullptr},
        {"70000", nullptr},  // would be cut to 4464
        {" 110 ", "110"}, {"+995", "995"},
        {"40000", "-25536"},  // a port above 32767 in the control's 16-bit field
    };
    // Each round resets the port to 7, a value no accepted case produces, so an unwritten port can
    // be told from a written one.
    for (const auto& c : cases) {
        ASSERT_EQ(Control().Put("RemotePort", Variant(int16_t{7})), S_OK);
        ASSERT_EQ(Control().Put("Username", Variant(std::string("ann"))), S_OK);
        CDialog& dialog = Open();
        // A valid edit goes along with the port. When the port is refused this one must stay
        // unwritten too, which shows that all boxes are checked before the first property is put.
        dialog.UserSetText(203, "someone else");
        dialog.UserSetText(202, c.typed);
        // The focus is moved away from the port box, so finding it on 202 afterwards proves that
        // the refusal put it there.
        dialog.GotoDlgCtrl(201);
        HRESULT status = page_->Apply();
        if (c.port == nullptr) {
            EXPECT_EQ(status, E_FAIL) << c.typed;
            EXPECT_EQ(dialog.GetFocusId(), 202) << c.typed << ": the focus stays in the port box";
            EXPECT_EQ(Control().Get("RemotePort"), "7") << c.typed;
            EXPECT_EQ(Control().Get("Username"), "ann") << c.typed << ": nothing written";
            EXPECT_EQ(Control().Get("Timeout"), "60");
        } else {
            EXPECT_EQ(status, S_OK) << c.typed;
            // 40000 does not fit a signed 16-bit field and reads back as 40000 - 65536 = -25536.
            EXPECT_EQ(Control().Get("RemotePort"), c.port) << c.typed;
            EXPECT_EQ(Control().Get("Username"), "someone else");
        }
        // Ends this round's activation, so that the next Open can activate the page again and fill
        // it from the reset values.
        page_->Deactivate();
    }
}

TEST_F(PageTest, TheFrameKeepsARefusedPageOpenAndClosesOnOk) {
    ScriptedPresenter presenter;
    int rounds = 0;
    // Runs inside OleCreatePropertyFrame, so the locals it captures are still alive. A failed
    // ASSERT leaves only this lambda, not the test.
    presenter.onFrame = [&](CPropertyFrame& frame) {
        ASSERT_EQ(frame.PageCount(), 1u);
        EXPECT_EQ(frame.PageTitle(0), "General");
        CDialog* dialog = frame.PageDialog(0);
        ASSERT_NE(dialog, nullptr);
        dialog->UserSetText(205, "abc");
        // "abc" is no number: the apply fails, the frame stays open and the focus returns to the
        // time-out box. The second OK, with 45, applies and closes.
        frame.OK();
        ++rounds;
        EXPECT_FALSE(frame.IsClosed());
        EXPECT_EQ(dialog->GetFocusId(), 205);
        dialog->UserSetText(205, "45");
        frame.OK();
        EXPECT_TRUE(frame.IsClosed());
    };
    IUnknown* objects[] = {control_};
    CLSID pages[] = {kClsidPopClientPropPage};
    ASSERT_EQ(OleCreatePropertyFrame(nullptr, 0, 0, u"PopClient", 1, objects, 1, pages, 0, 0, nullptr), S_OK);
    // rounds is raised after the first OK, so 1 proves that the script ran and got past its early
    // assertions.
    EXPECT_EQ(rounds, 1);
    EXPECT_EQ(Control().Get("Timeout"), "45");
}

TEST_F(PageTest, AboutBoxIsModalUntilOk) {
    DispatchClient control = Control();
    control.Call("AboutBox");  // no presenter: nothing to show it on, and it returns at once

    ScriptedPresenter presenter;
    std::vector<std::string> labels;
    presenter.onModal = [&](CDialog& dialog) {
        ASSERT_NE(dialog.Template(), nullptr);
        EXPECT_EQ(dialog.TemplateId(), 1u);
        EXPECT_STREQ(dialog.Template()->caption, "About Wirelark");
        EXPECT_EQ(dialog.Template()->cx, 260);
        // Labels are kept in item order, which the indexes below depend on. They are checked after
        // the call, where a failed ASSERT ends the test itself.
        for (CDialog::Item& item : dialog.Items())
            if (item.layout->kind == DialogItemKind::Label) labels.push_back(item.text);
        const IconResource* icon = FindIconResource(dialog.Resources(), 1);
        ASSERT_NE(icon, nullptr);
        ASSERT_EQ(icon->imageCount, 2u);
        EXPECT_EQ(icon->images[0].width, 32);
        EXPECT_EQ(icon->images[1].width, 16);
        EXPECT_EQ(dialog.GetFocusId(), IDOK);
        EXPECT_FALSE(dialog.IsEnded());
        dialog.UserClick(IDOK);
        EXPECT_TRUE(dialog.IsEnded());
    };
    control.Call("AboutBox");
    // Only the second AboutBox call is counted, since the first came before the presenter existed.
    EXPECT_EQ(presenter.modalRuns, 1);
    ASSERT_EQ(labels.size(), 3u);
    EXPECT_EQ(labels[0], "Post Office Protocol Control");
    EXPECT_EQ(labels[1], "Version 3.6 Build 3640");
    EXPECT_FALSE(labels[2].empty()) << "the notice line";
}
