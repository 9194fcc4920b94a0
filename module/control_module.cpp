// The loadable control module: the module object that starts and stops the
// session library with the module, the class factories, self-registration,
// the version query and the module's export table.
#include "module/control_module.h"

#include "control/pop_client_ctrl.h"
#include "library/popclient.h"
#include "module/prop_page.h"
#include "module/resources.h"
#include "module/type_library.h"
#include "platform/automation/object_creation.h"
#include "platform/base.h"
#include "platform/control_framework/dialog.h"
#include "platform/control_framework/gdi.h"
#include "platform/control_framework/ole_module.h"

namespace {

constexpr UINT kPageTypeName = 2;
constexpr UINT kToolboxBitmap = 1;

class CPopClientModule : public COleControlModule {
public:
    // The session library is started only once the framework's own start has succeeded, with
    // PopStartup ahead of PopInitialize.
    BOOL InitInstance() override {
        BOOL ok = COleControlModule::InitInstance();
        if (ok) {
            PopStartup(m_hInstance);
            PopInitialize(nullptr);
            m_pszHelpFilePath = kPopClientHelpFile;
        }
        return ok;
    }
    int ExitInstance() override {
        // The reverse of InitInstance: the library is shut down while the framework part of the
        // module still stands.
        PopShutdown();
        return COleControlModule::ExitInstance();
    }
};

class ControlFactory : public COleObjectFactory {
public:
    ControlFactory()
        : COleObjectFactory(CPopClientCtrl::ClassInfo().clsid, &CPopClientCtrl::CreateInstance, kPopClientCtrlProgId) {}
    // One entry serves both directions, chosen by registering. The type library id and version
    // come from the same PopClientTypeLibrary record that RegisterServer registers, so the class
    // entry and the library entry agree.
    BOOL UpdateRegistry(HINSTANCE module, BOOL registering) override {
        if (!registering) return AfxOleUnregisterClass(ClassId(), ProgId());
        // The control's own type name and status bits, as it answers them.
        const ControlClassInfo& info = CPopClientCtrl::ClassInfo();
        return AfxOleRegisterControlClass(module, ClassId(), ProgId(), info.userTypeNameId, kToolboxBitmap,
                                          afxRegApartmentThreading, info.miscStatus, PopClientTypeLibrary().libid,
                                          PopClientTypeLibrary().majorVersion, PopClientTypeLibrary().minorVersion);
    }
};

class PropPageFactory : public COleObjectFactory {
public:
    PropPageFactory()
        : COleObjectFactory(kClsidPopClientPropPage, &CPopClientPropPage::CreateInstance, kPopClientPropPageProgId) {}
    BOOL UpdateRegistry(HINSTANCE module, BOOL registering) override {
        // By its identity alone; the ProgID the class key names goes with it.
        if (!registering) return AfxOleUnregisterClass(ClassId(), nullptr);
        return AfxOleRegisterPropertyPageClass(module, ClassId(), kPageTypeName, ProgId());
    }
};

// Everything here is built on the first call and shared by all later ones. The factories are
// static as well because they are handed over by address and must stay in place after this
// function returns.
CPopClientModule& TheModule() {
    static CPopClientModule module;
    static ControlFactory control;
    static PropPageFactory page;
    // The initializer of a static runs once, so each factory is added a single time however often
    // TheModule is called, and before the first caller gets the module.
    static const bool added = [] {
        module.AddFactory(&control);
        module.AddFactory(&page);
        return true;
    }();
    (void)added;
    return module;
}

// ---- Exported entry points ----

BOOL ModuleMain(HINSTANCE instance, DWORD reason, void*) {
    // The resources are registered ahead of the module's own DllMain, so that they are already
    // there for whatever it starts.
    if (reason == DLL_PROCESS_ATTACH) {
        PopRegisterBitmaps(instance);
        PopRegisterDialogs(instance);
    }
    BOOL result = TheModule().DllMain(instance, reason);
    // A call that returns failure gives the resources back just as a detach does. This comes after
    // DllMain, so they last through the module's own exit work.
    if (reason == DLL_PROCESS_DETACH || !result) {
        UnregisterBitmapResources(instance);
        UnregisterDialogResources(instance);
    }
    return result;
}

// The result tells which step failed. The steps are not undone: when the classes fail, the type
// library registered before them stays registered.
HRESULT RegisterServer() {
    CModuleStateScope state(TheModule());
    if (!AfxOleRegisterTypeLib(TheModule().m_hInstance, PopClientTypeLibrary())) return SELFREG_E_TYPELIB;
    if (!TheModule().UpdateRegistryAll(TRUE)) return SELFREG_E_CLASS;
    return S_OK;
}

// Goes in the same order as RegisterServer, so a failure at the type library returns with the
// class entries untouched.
HRESULT UnregisterServer() {
    CModuleStateScope state(TheModule());
    if (!AfxOleUnregisterTypeLib(PopClientTypeLibrary().libid, 0, 0, 0)) return SELFREG_E_TYPELIB;
    if (!TheModule().UpdateRegistryAll(FALSE)) return SELFREG_E_CLASS;
    return S_OK;
}

HRESULT GetClassObject(REFCLSID clsid, REFIID iid, void** object) {
    CModuleStateScope state(TheModule());
    return TheModule().GetClassObject(clsid, iid, object);
}

HRESULT CanUnloadNow() { return TheModule().CanUnloadNow(); }

HRESULT GetVersion(DLLVERSIONINFO* info) {
    if (info == nullptr) return E_POINTER;
    // The size must match exactly; a larger structure is refused as well as a smaller one, and
    // nothing is written to it.
    if (info->cbSize != sizeof(DLLVERSIONINFO)) return E_INVALIDARG;
    info->dwMajorVersion = 3;
    info->dwMinorVersion = 60;
    info->dwBuildNumber = 3640;
    info->dwPlatformID = DLLVER_PLATFORM_WINDOWS;
    return S_OK;
}

// The inner static_cast makes the compiler check each function against the signature its exported
// name promises; reinterpret_cast alone would accept any function. A changed signature therefore
// fails to build instead of failing when called.
const ModuleExport kExports[] = {
    {"DllMain", reinterpret_cast<FARPROC>(static_cast<DllMainProc>(&ModuleMain))},
    {"DllRegisterServer", reinterpret_cast<FARPROC>(static_cast<DllRegisterServerProc>(&RegisterServer))},
    {"DllUnregisterServer", reinterpret_cast<FARPROC>(static_cast<DllUnregisterServerProc>(&UnregisterServer))},
    {"DllGetClassObject", reinterpret_cast<FARPROC>(static_cast<DllGetClassObjectProc>(&GetClassObject))},
    {"DllCanUnloadNow", reinterpret_cast<FARPROC>(static_cast<DllCanUnloadNowProc>(&CanUnloadNow))},
    {"DllGetVersion", reinterpret_cast<FARPROC>(static_cast<DllGetVersionProc>(&GetVersion))},
};

}  // namespace

extern "C" __attribute__((visibility("default"))) const ModuleDescriptor* PlatformModuleDescriptor() {
    // Built on the first call and kept, so the returned pointer stays good after the call.
    // PopModuleStrings has to run before the descriptor is put together, since it also fills in
    // count.
    static const ModuleDescriptor descriptor = [] {
        size_t count = 0;
        const ModuleString* strings = PopModuleStrings(&count);
        return ModuleDescriptor{kPopClientModuleName, kExports, std::size(kExports), strings, count};
    }();
    return &descriptor;
}
