// The module side of the control framework: the module object that a
// control module derives from (start-up, shut-down, its class factories,
// its framework state), the count of live objects that decides whether the
// module may be unloaded, and the registration helpers that write classes,
// ProgIDs and type libraries into the class registry.
#pragma once

#include "platform/automation/automation.h"
#include "platform/automation/class_factory.h"

#include <string>
#include <vector>

// Live framework objects of the process (controls, property pages): each
// takes one lock while it exists. The process holds one control module, so
// one count serves it.
void AfxOleLockApp();
void AfxOleUnlockApp();
LONG AfxOleObjectCount();

// A class factory that also knows its ProgID and how to register its class.
class COleObjectFactory : public CObjectFactory {
public:
    COleObjectFactory(const CLSID& clsid, CreateProc create, const char* progId)
        : CObjectFactory(clsid, create), progId_(progId) {}
    virtual ~COleObjectFactory() = default;
    const char* ProgId() const { return progId_; }
    // Writes (registering) or removes the class's registry entries.
    virtual BOOL UpdateRegistry(HINSTANCE module, BOOL registering) = 0;

private:
    const char* progId_;
};

// A type library as the module stores it.
struct TypeLibraryInfo {
    GUID libid;
    WORD majorVersion;
    WORD minorVersion;
    const char* name;
    const char* description;
    const char* helpFile;
    DWORD helpContext;
};

// The module object: one per control module, created when the module loads.
// The module's DllMain hands its calls to DllMain here.
class COleControlModule {
public:
    COleControlModule() = default;
    virtual ~COleControlModule() = default;
    COleControlModule(const COleControlModule&) = delete;
    COleControlModule& operator=(const COleControlModule&) = delete;

    // The framework's own start-up (the resource handle becomes this
    // module); false fails the module's load.
    virtual BOOL InitInstance();
    // The framework's own shut-down; its result is the module's.
    virtual int ExitInstance();

    BOOL DllMain(HINSTANCE instance, DWORD reason);
    void AddFactory(COleObjectFactory* factory) { factories_.push_back(factory); }
    // Every factory registers (or unregisters) its class; false when any fails.
    BOOL UpdateRegistryAll(BOOL registering);
    // The factory for clsid (DllGetClassObject), CLASS_E_CLASSNOTAVAILABLE
    // for a class the module does not make.
    HRESULT GetClassObject(REFCLSID clsid, REFIID iid, void** object);
    // S_OK when no object of the framework lives and no factory is locked.
    HRESULT CanUnloadNow();

    HINSTANCE m_hInstance = nullptr;
    std::string m_pszHelpFilePath;

private:
    std::vector<COleObjectFactory*> factories_;
    HMODULE previousResources_ = nullptr;
};

// Runs a scope in the module's framework state (its resources), restoring
// the caller's state when the scope ends.
class CModuleStateScope {
public:
    explicit CModuleStateScope(const COleControlModule& module);
    ~CModuleStateScope();
    CModuleStateScope(const CModuleStateScope&) = delete;
    CModuleStateScope& operator=(const CModuleStateScope&) = delete;

private:
    HMODULE saved_;
};

// Registration flags of a control class.
constexpr UINT afxRegApartmentThreading = 0x0002;
constexpr UINT afxRegInsertable = 0x0001;

// The type library stored in the module: its description, the module's path
// for 32-bit use, its flags and help directory (the module's own directory
// when helpDirectory is null).
BOOL AfxOleRegisterTypeLib(HINSTANCE module, const TypeLibraryInfo& library, const char* helpDirectory = nullptr);
// Version 0.0 removes every version of the library.
BOOL AfxOleUnregisterTypeLib(REFGUID libid, WORD majorVersion = 0, WORD minorVersion = 0, LCID locale = 0);
// A control class: type name (string typeNameId of the module), ProgID, the
// module's path and threading model, the toolbox bitmap, the status bits for
// every aspect, its type library and version.
BOOL AfxOleRegisterControlClass(HINSTANCE module, REFCLSID clsid, const char* progId, UINT typeNameId,
                                UINT bitmapId, UINT flags, DWORD miscStatus, REFGUID libid, WORD majorVersion,
                                WORD minorVersion);
// A property page class: type name and the module's path, and its ProgID
// when given.
BOOL AfxOleRegisterPropertyPageClass(HINSTANCE module, REFCLSID clsid, UINT typeNameId, const char* progId = nullptr);
// Removes the class's entries, the ProgID given and any ProgID that names
// the class, so none is left pointing at a class that is gone.
BOOL AfxOleUnregisterClass(REFCLSID clsid, const char* progId);
