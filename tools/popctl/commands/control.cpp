// popctl control settings FILE: a control's saved settings edited in its
// property page on the terminal, with its about box. The control and the
// page come from the control module (loaded by name, no registration
// needed), as a designer would make them; the control is in design mode, so
// its setters resolve no names.
#include "module/control_module.h"
#include "platform/automation/object_creation.h"
#include "platform/base.h"
#include "platform/control_framework/ole_control.h"
#include "tools/popctl/commands.h"
#include "tools/popctl/failure.h"
#include "tools/popctl/terminal_dialog.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The designer's site: it answers that the control is in design mode.
class DesignSite final : public IOleClientSite, public IDispatch {
public:
    // Leaves the counts alone, since the site's life is its scope in RunControl and not its
    // references.
    HRESULT QueryInterface(REFIID iid, void** object) override {
        // The class has two IUnknown bases, so the cast picks one. Answering IUnknown with the
        // same pointer each time is what COM needs to tell whether two interfaces belong to one
        // object.
        if (iid == IID_IUnknown || iid == IID_IOleClientSite) *object = static_cast<IOleClientSite*>(this);
        else if (iid == IID_IDispatch) *object = static_cast<IDispatch*>(this);
        else return *object = nullptr, E_NOINTERFACE;
        return S_OK;
    }
    ULONG AddRef() override { return 2; }  // lives on the command's stack
    ULONG Release() override { return 1; }
    HRESULT GetTypeInfoCount(UINT* count) override { return *count = 0, S_OK; }
    HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT GetIDsOfNames(REFIID, OLECHAR**, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    // Answers one ambient property, user mode, with VARIANT_FALSE, which means design mode. Other
    // ids get DISP_E_MEMBERNOTFOUND, the reply for a property the site doesn't offer.
    HRESULT Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS*, VARIANT* result, EXCEPINFO*, UINT*) override {
        if (id != DISPID_AMBIENT_USERMODE || result == nullptr) return DISP_E_MEMBERNOTFOUND;
        result->vt = VT_BOOL;
        result->boolVal = VARIANT_FALSE;
        return S_OK;
    }
};

// One reference to an interface, released at the end of the scope.
template <class I>
struct Held {
    // Holds one reference or null. A copy would release it a second time, so pass p itself to
    // functions that only use the object.
    I* p = nullptr;
    ~Held() {
        if (p != nullptr) p->Release();
    }
    // For a Held that is still empty: a pointer already in p would be overwritten without its
    // Release.
    void** Out() { return reinterpret_cast<void**>(&p); }
};

struct LoadedModule {
    HMODULE module = LoadLibraryA(kPopClientModuleName);
    ~LoadedModule() {
        if (module != nullptr) FreeLibrary(module);
    }
};

// Gives the whole file byte for byte. A missing file gives an empty text, which RunControl takes
// as a control to be initialised afresh; other open failures throw.
std::string ReadSettings(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        if (errno == ENOENT) return {};  // a new control's settings
        ThrowOwnError("cannot read " + path + ": " + std::strerror(errno));
    }
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Written aside and renamed, so a failed write leaves the old settings.
void WriteSettings(const std::string& path, const std::string& text) {
    // In the same directory as the target, because rename cannot cross file systems. O_TRUNC below
    // clears a leftover from an earlier run.
    std::string temporary = path + ".new";
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) ThrowOwnError("cannot write " + temporary + ": " + std::strerror(errno));
    struct stat old{};
    // The new file takes over the old one's permission bits, as st_mode 0100644 & 07777 gives
    // 0644. Without an old file it keeps the private 0600 it was opened with.
    if (::stat(path.c_str(), &old) == 0) ::fchmod(fd, old.st_mode & 07777);
    bool ok = true;
    size_t done = 0;
    // write may take less than it was offered: of 5000 bytes it may accept 4096, and the next call
    // then offers the 904 from offset 4096.
    while (ok && done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        ok = n > 0;
        if (ok) done += static_cast<size_t>(n);
    }
    // The call stands before "&& ok" so that it runs even after a failed write; the same order
    // below makes sure the descriptor is closed. Syncing before the rename keeps the settings'
    // name from pointing at data not yet on disk.
    ok = ::fsync(fd) == 0 && ok;
    ok = ::close(fd) == 0 && ok;
    if (!ok || ::rename(temporary.c_str(), path.c_str()) != 0) {
        ::unlink(temporary.c_str());
        ThrowOwnError("cannot write " + path + ": " + std::strerror(errno));
    }
}

// Asks the module's own class factory, so the class needs no registry entry. The factory is
// released on return; the caller owns the reference put in object.
HRESULT MakeObject(HMODULE module, REFCLSID clsid, REFIID iid, void** object) {
    auto getClassObject = reinterpret_cast<DllGetClassObjectProc>(GetProcAddress(module, "DllGetClassObject"));
    if (getClassObject == nullptr) return CO_E_ERRORINDLL;
    Held<IClassFactory> factory;
    HRESULT status = getClassObject(clsid, IID_IClassFactory, factory.Out());
    if (FAILED(status)) return status;
    return factory.p->CreateInstance(nullptr, iid, object);
}

// Finds the method by name, as a late-bound caller would. A control without an AboutBox is passed
// over silently.
void CallAboutBox(IDispatch* control) {
    BSTR name = SysAllocStringFromNarrow("AboutBox");
    DISPID id = DISPID_UNKNOWN;
    HRESULT found = control->GetIDsOfNames(IID_NULL, &name, 1, 0, &id);
    SysFreeString(name);
    if (FAILED(found)) return;
    DISPPARAMS none{nullptr, nullptr, 0, 0};
    control->Invoke(id, IID_NULL, 0, DISPATCH_METHOD, &none, nullptr, nullptr, nullptr);
}

}  // namespace

int RunControl(const Invocation& inv) {
    if (inv.arguments[0] != "settings")
        throw UsageError{"control takes \"settings FILE\", not \"" + inv.arguments[0] + "\"", "control"};
    const std::string& path = inv.arguments[1];
    // Checked before the file is read or the module loaded, so a run from a script or pipe fails
    // with a usage status and touches nothing.
    if (!::isatty(STDIN_FILENO) || !::isatty(STDOUT_FILENO))
        ThrowOwnError("control settings shows the property page on a terminal; stdin and stdout must be one", EX_USAGE);
    std::string text = ReadSettings(path);

    // Declared before the Held objects so that it is destroyed after them, on a throw too: their
    // Release runs code inside the module, which must still be loaded.
    LoadedModule loaded;
    if (loaded.module == nullptr) ThrowOwnError("cannot load the control module (libpopclientctrl.so)");
    DesignSite site;  // outlives the control, which holds it
    Held<IDispatch> control;
    Held<IPropertyPage> page;
    if (FAILED(MakeObject(loaded.module, kClsidPopClient, IID_IDispatch, control.Out())) ||
        FAILED(MakeObject(loaded.module, kClsidPopClientPropPage, IID_IPropertyPage, page.Out())))
        ThrowOwnError("the control module cannot make the control and its property page");

    Held<IOleObject> ole;
    Held<IPersistPropertyBag> persist;
    // The two results are not looked at; a pointer still null afterwards shows that the interface
    // is missing.
    control.p->QueryInterface(IID_IOleObject, ole.Out());
    control.p->QueryInterface(IID_IPersistPropertyBag, persist.Out());
    if (ole.p == nullptr || persist.p == nullptr) ThrowOwnError("the control cannot keep settings");
    ole.p->SetClientSite(&site);  // the site first, then the settings
    CPropertyBagText bag(text);
    // An empty file counts as a new control just as a missing one does: both take InitNew, and
    // only a text with content goes through Load.
    if (FAILED(text.empty() ? persist.p->InitNew() : persist.p->Load(&bag, nullptr)))
        ThrowOwnError("the control refused the settings in " + path);

    bool applied = false;
    {
        TerminalPresenter terminal(STDIN_FILENO, STDOUT_FILENO);
        terminal.showAbout = [&] { CallAboutBox(control.p); };
        // The presenter set here points at a local of this block, so the previous one is put back
        // before the block ends and before the throw for a page that wasn't shown.
        IDialogPresenter* previous = AfxSetDialogPresenter(&terminal);
        IUnknown* objects[] = {control.p};
        CPropertyFrame frame("PopClient", {objects[0]}, {page.p});
        bool shown = frame.Run();
        AfxSetDialogPresenter(previous);
        if (!shown) ThrowOwnError("the property page cannot be shown");
        // Copied out because terminal is gone after this block, while the saving below depends on
        // the answer.
        applied = terminal.Applied();
    }
    if (applied) {
        CPropertyBagText saved;
        // The first TRUE clears the control's dirty flag, the second asks for all properties,
        // including those still at their defaults.
        if (FAILED(persist.p->Save(&saved, TRUE, TRUE))) ThrowOwnError("the control could not save its settings");
        WriteSettings(path, saved.Text());
        std::printf("saved %s\n", path.c_str());
    } else {
        std::printf("%s left as it was\n", path.c_str());
    }
    ole.p->Close(0);
    // Makes the control drop its pointer to site, which lives on this stack.
    ole.p->SetClientSite(nullptr);
    return 0;
}
