// The module object, the live-object count and the registration helpers.
#include "platform/control_framework/ole_module.h"

#include "platform/automation/class_registry.h"
#include "platform/automation/object_creation.h"
#include "platform/base.h"
#include "platform/control_framework/ole_control.h"

#include <atomic>
#include <climits>

namespace {

// Keeps the process-wide count of live framework objects, runs a control module's start-up and
// shut-down, and writes or removes its classes in the registry. Loading passes through DllMain
// into InitInstance, which makes the module the current resource source, and unloading undoes that
// in ExitInstance. Class requests and UpdateRegistryAll both walk the same factory list, so a
// factory has to be added before either can reach it. The registration helpers build string keys
// under HKEY_CLASSES_ROOT and stop at the first write that fails, leaving earlier writes in place.
std::atomic<LONG> liveObjects{0};

// A null name writes the key's default value, which is where most entries below keep their text.
// RegSetKeyValueA creates the key when it is missing, so callers need not create parents first.
bool SetText(const std::string& key, const char* name, const std::string& value) {
    return RegSetKeyValueA(HKEY_CLASSES_ROOT, key.c_str(), name, REG_SZ, value.c_str(), 0) == ERROR_SUCCESS;
}

// A tree that is already gone counts as removed.
bool Remove(const std::string& key) {
    LONG status = RegDeleteTreeA(HKEY_CLASSES_ROOT, key.c_str());
    return status == ERROR_SUCCESS || status == static_cast<LONG>(ERROR_FILE_NOT_FOUND);
}

// The buffer holds 1023 characters and the terminator; a longer text, a missing key or a value
// that is not REG_SZ gives false and leaves value untouched.
bool ReadText(const std::string& key, std::string& value) {
    char buffer[1024];
    DWORD size = sizeof buffer;
    if (RegGetValueA(HKEY_CLASSES_ROOT, key.c_str(), nullptr, RRF_RT_REG_SZ, nullptr, buffer, &size) != ERROR_SUCCESS)
        return false;
    value = buffer;
    return true;
}

std::string ModulePath(HINSTANCE module) {
    char path[PATH_MAX];
    return GetModuleFileNameA(module, path, sizeof path) > 0 ? std::string(path) : std::string();
}

std::string ModuleString(HINSTANCE module, UINT id) {
    char text[256];
    return LoadStringA(module, id, text, sizeof text) > 0 ? std::string(text) : std::string();
}

std::string Version(WORD major, WORD minor) { return std::to_string(major) + "." + std::to_string(minor); }

// The class key with its type name and in-process server; a module without
// a file (linked into a program) cannot be registered.
bool RegisterServer(HINSTANCE module, REFCLSID clsid, UINT typeNameId, const char* progId, const std::string& clsidKey) {
    std::string path = ModulePath(module);
    // Only an absolute path is accepted, because the registered path is later used by processes
    // with other working directories.
    if (path.empty() || path[0] != '/') return false;
    std::string typeName = ModuleString(module, typeNameId);
    bool ok = SetText(clsidKey, nullptr, typeName) && SetText(clsidKey + "\\InprocServer32", nullptr, path) &&
              SetText(clsidKey + "\\InprocServer32", "ThreadingModel", "Apartment");
    // A null progId is allowed and skips this step. Otherwise the link is written both ways, class
    // to ProgID and ProgID to class; AfxOleUnregisterClass depends on both.
    if (ok && progId != nullptr) {
        ok = SetText(clsidKey + "\\ProgID", nullptr, progId) && SetText(progId, nullptr, typeName) &&
             SetText(std::string(progId) + "\\CLSID", nullptr, StringFromGUIDNarrow(clsid));
    }
    return ok;
}

}  // namespace

// Each lock needs exactly one unlock, as in COlePropertyPage's constructor and destructor. A
// missed unlock keeps CanUnloadNow at S_FALSE.
void AfxOleLockApp() { ++liveObjects; }
void AfxOleUnlockApp() { --liveObjects; }
LONG AfxOleObjectCount() { return liveObjects.load(); }

// Relies on m_hInstance, which DllMain sets just before this call. The earlier handle is kept so
// that ExitInstance can put it back.
BOOL COleControlModule::InitInstance() {
    previousResources_ = AfxGetResourceHandle();
    AfxSetResourceHandle(m_hInstance);
    return TRUE;
}

int COleControlModule::ExitInstance() {
    // Restores only while this module's handle is still current, so a handle that someone else has
    // set since is not overwritten.
    if (AfxGetResourceHandle() == m_hInstance) AfxSetResourceHandle(previousResources_);
    return 0;
}

BOOL COleControlModule::DllMain(HINSTANCE instance, DWORD reason) {
    if (reason == DLL_PROCESS_ATTACH) {
        m_hInstance = instance;
        return InitInstance();
    }
    if (reason == DLL_PROCESS_DETACH) ExitInstance();
    return TRUE;
}

BOOL COleControlModule::UpdateRegistryAll(BOOL registering) {
    // Stops at the first factory that fails; those already handled keep their new state.
    for (COleObjectFactory* factory : factories_)
        if (!factory->UpdateRegistry(m_hInstance, registering)) return FALSE;
    return TRUE;
}

HRESULT COleControlModule::GetClassObject(REFCLSID clsid, REFIID iid, void** object) {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    // The list holds plain pointers that are not deleted here, so factories must outlive the
    // module object's use of them. An unsupported iid returns the factory's own error, not
    // CLASS_E_CLASSNOTAVAILABLE.
    for (COleObjectFactory* factory : factories_)
        if (factory->ClassId() == clsid) return factory->QueryInterface(iid, object);
    return CLASS_E_CLASSNOTAVAILABLE;
}

HRESULT COleControlModule::CanUnloadNow() {
    return AfxOleObjectCount() == 0 && ClassFactoryLockCount() == 0 ? S_OK : S_FALSE;
}

// Saves the current handle before replacing it, so nested scopes unwind correctly when they end in
// reverse order.
CModuleStateScope::CModuleStateScope(const COleControlModule& module) : saved_(AfxGetResourceHandle()) {
    AfxSetResourceHandle(module.m_hInstance);
}

CModuleStateScope::~CModuleStateScope() { AfxSetResourceHandle(saved_); }

BOOL AfxOleRegisterTypeLib(HINSTANCE module, const TypeLibraryInfo& library, const char* helpDirectory) {
    std::string path = ModulePath(module);
    if (path.empty() || path[0] != '/') return FALSE;
    std::string key = "TypeLib\\" + StringFromGUIDNarrow(library.libid) + "\\" +
                      Version(library.majorVersion, library.minorVersion);
    // Without a help directory the path is cut at its last slash: "/opt/ctl/grid.so" gives
    // "/opt/ctl".
    std::string help = helpDirectory != nullptr ? helpDirectory : path.substr(0, path.rfind('/'));
    return SetText(key, nullptr, library.description) && SetText(key + "\\0\\win32", nullptr, path) &&
           SetText(key + "\\FLAGS", nullptr, "0") && SetText(key + "\\HELPDIR", nullptr, help);
}

BOOL AfxOleUnregisterTypeLib(REFGUID libid, WORD majorVersion, WORD minorVersion, LCID) {
    std::string key = "TypeLib\\" + StringFromGUIDNarrow(libid);
    if (majorVersion != 0 || minorVersion != 0) key.append("\\").append(Version(majorVersion, minorVersion));
    return Remove(key);
}

BOOL AfxOleRegisterControlClass(HINSTANCE module, REFCLSID clsid, const char* progId, UINT typeNameId,
                                UINT bitmapId, UINT flags, DWORD miscStatus, REFGUID libid, WORD majorVersion,
                                WORD minorVersion) {
    std::string key = "CLSID\\" + StringFromGUIDNarrow(clsid);
    if (!RegisterServer(module, clsid, typeNameId, progId, key)) return FALSE;
    std::string path = ModulePath(module);
    // The numbers are stored as decimal text: bitmap 102 becomes the path followed by ", 102". The
    // MiscStatus default is "0", while its subkey "1", the content aspect, carries miscStatus.
    bool ok = SetText(key + "\\Control", nullptr, "") &&
              SetText(key + "\\ToolboxBitmap32", nullptr, path + ", " + std::to_string(bitmapId)) &&
              SetText(key + "\\MiscStatus", nullptr, "0") &&
              SetText(key + "\\MiscStatus\\1", nullptr, std::to_string(miscStatus)) &&
              SetText(key + "\\TypeLib", nullptr, StringFromGUIDNarrow(libid)) &&
              SetText(key + "\\Version", nullptr, Version(majorVersion, minorVersion));
    if (ok && (flags & afxRegInsertable) != 0)
        ok = SetText(key + "\\Insertable", nullptr, "") && SetText(std::string(progId) + "\\Insertable", nullptr, "");
    return ok;
}

BOOL AfxOleRegisterPropertyPageClass(HINSTANCE module, REFCLSID clsid, UINT typeNameId, const char* progId) {
    return RegisterServer(module, clsid, typeNameId, progId, "CLSID\\" + StringFromGUIDNarrow(clsid));
}

BOOL AfxOleUnregisterClass(REFCLSID clsid, const char* progId) {
    std::string identity = StringFromGUIDNarrow(clsid);
    std::string key = "CLSID\\" + identity;
    std::vector<std::string> progIds;
    if (progId != nullptr) progIds.push_back(progId);
    // The registered ProgID must be read before the class key is removed below. It may equal the
    // one given; the second pass then finds nothing and Remove still reports success.
    if (std::string registered; ReadText(key + "\\ProgID", registered)) progIds.push_back(registered);
    bool ok = true;
    for (const std::string& name : progIds) {
        // Only a ProgID that still names this class is ours to remove.
        std::string named;
        GUID namedClass{};
        // A ProgID is skipped when its CLSID text names another class or cannot be parsed. One
        // with no readable CLSID is removed.
        if (ReadText(name + "\\CLSID", named) && !(GUIDFromStringNarrow(named, &namedClass) && namedClass == clsid))
            continue;
        // Remove stands first so that it runs even after an earlier failure; the same holds for
        // the class key below.
        ok = Remove(name) && ok;
    }
    return Remove(key) && ok;
}
