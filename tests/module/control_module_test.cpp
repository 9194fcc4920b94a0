// The loadable control module as a separate host meets it: registration
// into the class registry (by the tool and by the entry point), creation by
// ProgID, the control driven against Dovecot, the unload rule, removal that
// leaves other entries alone, and the version query. This program never
// links the control's code.
#include "module/control_module.h"
#include "platform/automation/class_registry.h"
#include "platform/automation/object_creation.h"
#include "platform/base.h"
#include "platform/control_framework/ole_control.h"
#include "tests/fixtures/dovecot_fixture.h"
#include "tests/fixtures/test_files.h"
#include "tests/module/dispatch_client.h"
#include "tests/module/registry_scope.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

namespace {

// Loads the built control module at run time and checks it through its exported entry points, the
// regsvr tool and the platform layer's object creation calls. Tests that use the class registry
// open a RegistryScope first: it sets an environment variable, which regsvr inherits as a child
// process, so the tool and this program work on the same temporary registry. Entries are written
// by CallEntry, by the tool or by RegSetKeyValueA, then read back with Value and ClassOf. Creating
// an object needs two steps before it, registration and CoInitialize, and several tests break that
// order to see the error code for it.
const std::string kBinDir = POP_TEST_BIN_DIR;

// Resolves symbolic links and gives an absolute path, because the tests compare this text exactly
// with the path the module registers for itself. The result is empty when the file cannot be
// resolved.
std::string ModulePath() {
    char resolved[PATH_MAX];
    return ::realpath((kBinDir + "/libpopclientctrl.so").c_str(), resolved) ? resolved : "";
}

// Calls one entry point of the module, loaded for the call.
HRESULT CallEntry(const char* name) {
    // The load is paired with the FreeLibrary below, so a call leaves no reference behind. The
    // ModuleMapped check after registration relies on that balance.
    HMODULE module = LoadLibraryA(ModulePath().c_str());
    EXPECT_NE(module, nullptr);
    if (module == nullptr) return E_FAIL;
    auto entry = reinterpret_cast<HRESULT (*)()>(GetProcAddress(module, name));
    // An entry that is not exported gives E_NOTIMPL, which tells it apart from the E_FAIL of a
    // module that did not load. Both paths go on to FreeLibrary.
    HRESULT status = entry != nullptr ? entry() : E_NOTIMPL;
    FreeLibrary(module);
    return status;
}

// Reads a string below HKEY_CLASSES_ROOT; a null name reads the key's default value. Any status
// but ERROR_SUCCESS becomes "<missing>", so an unreadable registry looks the same as an absent
// value here. Tests that must tell the two apart use the codes from ClassOf.
std::string Value(const std::string& key, const char* name = nullptr) {
    char buffer[1024];
    DWORD size = sizeof buffer;
    LONG status = RegGetValueA(HKEY_CLASSES_ROOT, key.c_str(), name, RRF_RT_REG_SZ, nullptr, buffer, &size);
    return status == ERROR_SUCCESS ? std::string(buffer) : "<missing>";
}

// Looks for the file name in the process's memory map, so a reference held by any part of this
// process counts, not just one taken by the test.
bool ModuleMapped() { return ReadFile("/proc/self/maps").find("libpopclientctrl.so") != std::string::npos; }

// Keeps the status before freeing the wide copy of the ProgID, so the string is released on
// failure as well.
HRESULT ClassOf(const char* progId, CLSID* clsid) {
    BSTR wide = SysAllocStringFromNarrow(progId);
    HRESULT status = CLSIDFromProgID(wide, clsid);
    SysFreeString(wide);
    return status;
}

// The braces come with the GUID text, so the result has the form CLSID\{...} and subkeys are added
// with a backslash.
std::string ClassKey(REFCLSID clsid) { return "CLSID\\" + StringFromGUIDNarrow(clsid); }

struct ToolRun {
    // The wait status from pclose, not the bare exit code: an exit code of 1 arrives as 256. It is
    // -1 when the shell could not be started. Compare it with 0 and nothing else.
    int status;
    std::string output;  // stdout and stderr
};
// Runs the registration tool with arguments (shell words) in folder.
ToolRun Regsvr(const std::string& arguments, const std::string& folder) {
    // The arguments go in unquoted so that the shell splits them; a caller passing a path quotes
    // it itself. The folder and the tool's path are in single quotes and must hold none. If the cd
    // fails, the tool does not run and the status is not 0.
    std::string command = "cd '" + folder + "' && '" + kBinDir + "/regsvr' " + arguments + " 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return {-1, "cannot run " + command};
    std::string output;
    char buffer[512];
    // Reads until the pipe ends before pclose is called, so the tool can write more than a pipe
    // holds without being cut off.
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, n);
    return {::pclose(pipe), output};
}

// Records the text of each LastError event.
class ErrorSink : public IDispatch {
public:
    // Answers for IUnknown and IDispatch and clears the pointer for other interfaces. The
    // connection point therefore has to accept a sink that offers plain IDispatch.
    HRESULT QueryInterface(REFIID iid, void** object) override {
        if (iid != IID_IUnknown && iid != IID_IDispatch) return *object = nullptr, E_NOINTERFACE;
        *object = static_cast<IDispatch*>(this);
        return S_OK;
    }
    // Fixed counts: the sink lives on the test's stack and does not delete itself. It must outlive
    // the connection, which is why the test calls Unadvise before it ends.
    ULONG AddRef() override { return 2; }
    ULONG Release() override { return 1; }
    HRESULT GetTypeInfoCount(UINT* count) override { return *count = 0, S_OK; }
    HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT GetIDsOfNames(REFIID, OLECHAR**, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    // With the arguments reversed, rgvarg[0] is Response, rgvarg[1] ErrorString and rgvarg[2]
    // ErrorCode. The string comes by reference and is copied into texts, so nothing here depends
    // on the caller's BSTR afterwards. Other events are answered with S_OK and not recorded.
    HRESULT Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT*, EXCEPINFO*, UINT*) override {
        // LastError(ErrorCode, ErrorString, Response), last argument first.
        if (id == 3 && params->cArgs == 3 && params->rgvarg[1].vt == (VT_BSTR | VT_BYREF))
            texts.push_back(NarrowFromBSTR(*params->rgvarg[1].pbstrVal));
        return S_OK;
    }
    std::vector<std::string> texts;
};

}  // namespace

// The tool writes the registry in its own process and the checks read it in this one, so the
// entries must have reached the file by the time the tool exits.
TEST(ControlModule, TheToolRegistersIntoAnEmptyRegistry) {
    RegistryScope scope;
    std::string command = "'" + kBinDir + "/regsvr' -s '" + ModulePath() + "'";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;

    CLSID control{};
    ASSERT_EQ(ClassOf(kPopClientCtrlProgId, &control), S_OK);
    EXPECT_EQ(control, kClsidPopClient);
    std::string key = ClassKey(control);
    // The class is registered as SP3 while the type library further down is SP4. They are two
    // separate strings, and making them alike would break one of the checks.
    EXPECT_EQ(Value(key), "Vantrel Post Office Protocol Control 3.6 (SP3)");
    EXPECT_EQ(Value(key + "\\InprocServer32"), ModulePath());
    EXPECT_EQ(Value(key + "\\InprocServer32", "ThreadingModel"), "Apartment");
    EXPECT_EQ(Value(key + "\\ProgID"), kPopClientCtrlProgId);
    // Stored as decimal text. TheControlAnswersItsTypeIdentity compares the same entry with the
    // number the live control returns, so the two must change together.
    EXPECT_EQ(Value(key + "\\MiscStatus\\1"), "132497");
    EXPECT_EQ(Value(key + "\\ToolboxBitmap32"), ModulePath() + ", 1");
    EXPECT_EQ(Value(key + "\\TypeLib"), StringFromGUIDNarrow(kLibidPopClientCtrl));
    EXPECT_EQ(Value(key + "\\Version"), "1.0");
    // Checks for absence: the control must not register this key with a string value.
    EXPECT_EQ(Value(key + "\\Insertable"), "<missing>");
    std::string library = "TypeLib\\" + StringFromGUIDNarrow(kLibidPopClientCtrl) + "\\1.0";
    EXPECT_EQ(Value(library), "Vantrel Post Office Protocol Control 3.6 (SP4)");
    EXPECT_EQ(Value(library + "\\0\\win32"), ModulePath());

    // The tool's failures say so in the exit status.
    EXPECT_NE(Regsvr("-s /nonexistent/module.so", scope.Directory()).status, 0);
    EXPECT_NE(Regsvr("", scope.Directory()).status, 0);
}

// Run from a folder that does not hold it, the tool finds the module by its
// file name as by its module name, where the installed tool finds the
// installed one; a name it cannot find gets the places it looked in.
TEST(ControlModule, TheToolFindsTheModuleByFileOrModuleName) {
    // The second spelling has to be turned into the first: lower case, "lib" in front, and ".so"
    // in place of ".DLL".
    for (const char* name : {"libpopclientctrl.so", "POPCLIENTCTRL.DLL"}) {
        SCOPED_TRACE(name);
        // A new scope for each spelling, so the second run cannot pass on entries that the first
        // one wrote.
        RegistryScope scope;
        ToolRun run = Regsvr(std::string("-s ") + name, scope.Directory());
        ASSERT_EQ(run.status, 0) << run.output;
        EXPECT_EQ(run.output, "");
        EXPECT_EQ(Value(ClassKey(kClsidPopClient) + "\\InprocServer32"), ModulePath());
    }
    RegistryScope scope;
    // The folder that holds the module, with no trailing slash; the tool is expected to name it as
    // its second place to look.
    const std::string folder = ModulePath().substr(0, ModulePath().rfind('/'));
    const struct {
        const char* name;
        std::string file;
    } missing[] = {{"libnosuch.so", "libnosuch.so"}, {"NOSUCH.DLL", "libnosuch.so"}};
    for (const auto& module : missing) {
        ToolRun run = Regsvr(std::string("-s ") + module.name, scope.Directory());
        EXPECT_NE(run.status, 0);
        // The message repeats the name as typed but shows the converted file name in the path:
        // NOSUCH.DLL is reported as looked for at the folder's libnosuch.so. The -s switch does
        // not silence failures.
        EXPECT_EQ(run.output, std::string("regsvr: ") + module.name +
                                  ": cannot load the module (error 126): looked for in the current folder, then as " +
                                  folder + "/" + module.file + "\n");
    }
}

// A registry the tool may not use is named as the reason its entry failed.
TEST(ControlModule, TheToolSaysWhenTheRegistryIsRefused) {
    RegistryScope scope;
    // The classes.reg file does not exist yet at this point, so the refusal must come from the
    // mode of the folder alone. mkdtemp created it as 0700.
    ASSERT_EQ(::chmod(scope.Directory().c_str(), 0777), 0);
    ToolRun run = Regsvr("-s '" + ModulePath() + "'", scope.Directory());
    ::chmod(scope.Directory().c_str(), 0700);
    EXPECT_NE(run.status, 0);
    // 0x80040200 is SELFREG_E_TYPELIB, the same code that RegistrationIntoARefusedRegistryFails
    // gets when it calls the entry point directly.
    EXPECT_EQ(run.output, "regsvr: DllRegisterServer failed with 0x80040200: the class registry " + scope.Path() +
                              " is refused: other users may write its folder " + scope.Directory() + "\n");
}

// Puts foreign entries beside the module's own, registers and unregisters twice each, and then
// looks at both groups.
TEST(ControlModule, UnregistrationRemovesOnlyTheModulesEntries) {
    RegistryScope scope;
    // Another module's class, ProgID and type library, and a ProgID of ours
    // that was since taken by another class.
    const std::string other = "CLSID\\{11111111-2222-3333-4444-555555555555}";
    // The length is given as 0, yet the whole string is expected back at the end of the test.
    ASSERT_EQ(RegSetKeyValueA(HKEY_CLASSES_ROOT, (other + "\\InprocServer32").c_str(), nullptr, REG_SZ, "/x.so", 0),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetKeyValueA(HKEY_CLASSES_ROOT, "Other.Class.1\\CLSID", nullptr, REG_SZ,
                              "{11111111-2222-3333-4444-555555555555}", 0),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetKeyValueA(HKEY_CLASSES_ROOT, "TypeLib\\{11111111-2222-3333-4444-555555555555}\\1.0", nullptr,
                              REG_SZ, "other library", 0),
              ERROR_SUCCESS);
    ASSERT_EQ(CallEntry("DllRegisterServer"), S_OK);
    ASSERT_EQ(CallEntry("DllRegisterServer"), S_OK) << "registering twice is no failure";
    CLSID clsid{};
    // Shows that there is something to remove; without this the "<missing>" checks below could
    // pass on a registration that wrote nothing.
    ASSERT_EQ(ClassOf(kPopClientCtrlProgId, &clsid), S_OK);

    ASSERT_EQ(CallEntry("DllUnregisterServer"), S_OK);
    EXPECT_EQ(ClassOf(kPopClientCtrlProgId, &clsid), CO_E_CLASSSTRING);
    EXPECT_EQ(ClassOf(kPopClientPropPageProgId, &clsid), CO_E_CLASSSTRING);
    EXPECT_EQ(Value(ClassKey(kClsidPopClient)), "<missing>");
    // The subkey is read as well, because a missing default value on the class key does not prove
    // that the keys below it are gone.
    EXPECT_EQ(Value(ClassKey(kClsidPopClient) + "\\InprocServer32"), "<missing>");
    EXPECT_EQ(Value("TypeLib\\" + StringFromGUIDNarrow(kLibidPopClientCtrl) + "\\1.0"), "<missing>");
    EXPECT_EQ(Value(other + "\\InprocServer32"), "/x.so");
    EXPECT_EQ(Value("Other.Class.1\\CLSID"), "{11111111-2222-3333-4444-555555555555}");
    EXPECT_EQ(Value("TypeLib\\{11111111-2222-3333-4444-555555555555}\\1.0"), "other library");
    EXPECT_EQ(CallEntry("DllUnregisterServer"), S_OK) << "nothing left to remove is no failure";

    // Needed before the creation call, which would otherwise fail with CO_E_NOTINITIALIZED and
    // hide the code expected here.
    CoInitialize(nullptr);
    void* object = nullptr;
    EXPECT_EQ(CoCreateInstance(kClsidPopClient, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch, &object),
              REGDB_E_CLASSNOTREG);
    EXPECT_EQ(object, nullptr);
    CoUninitialize();
}

TEST(ControlModule, RegistrationIntoARefusedRegistryFails) {
    RegistryScope scope;
    // Writes one entry so that the registry file exists for chmod. This time the file is open to
    // other users, while its folder stays private.
    ASSERT_EQ(RegSetKeyValueA(HKEY_CLASSES_ROOT, "Other", nullptr, REG_SZ, "x", 0), ERROR_SUCCESS);
    ASSERT_EQ(::chmod(scope.Path().c_str(), 0666), 0);
    EXPECT_EQ(CallEntry("DllRegisterServer"), SELFREG_E_TYPELIB);
    CLSID clsid{};
    // Reading is refused too, and with its own code: a ProgID that is merely absent gives
    // CO_E_CLASSSTRING.
    EXPECT_EQ(ClassOf(kPopClientCtrlProgId, &clsid), REGDB_E_READREGDB);
}

TEST(ControlModule, CreationFailuresHaveTheirCodes) {
    RegistryScope scope;
    void* object = nullptr;
    // Must come before the first CoInitialize on this thread, as that is the state being tested.
    EXPECT_EQ(CoCreateInstance(kClsidPopClient, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch, &object),
              CO_E_NOTINITIALIZED);
    EXPECT_EQ(CoInitialize(nullptr), S_OK);
    // The repeated call answers S_FALSE but still counts, so it is paired with the CoUninitialize
    // that follows. The first call stays in force until the end of the test.
    EXPECT_EQ(CoInitialize(nullptr), S_FALSE);
    CoUninitialize();

    EXPECT_EQ(CoCreateInstance(kClsidPopClient, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch, &object),
              REGDB_E_CLASSNOTREG);
    std::string server = ClassKey(kClsidPopClient) + "\\InprocServer32";
    std::string notModule = scope.Directory() + "/not-a-module.so";
    {
        // The temporary stream is destroyed at the end of the statement, so the text is written
        // out before anything tries to load the file.
        std::ofstream(notModule) << "text";
    }
    const struct {
        std::string path;
        HRESULT status;
    } cases[] = {
        {"libpopclientctrl.so", CO_E_DLLNOTFOUND},  // relative: refused, whatever the directory holds
        {scope.Directory() + "/missing.so", CO_E_DLLNOTFOUND},
        {notModule, CO_E_DLLNOTFOUND},
        {kBinDir + "/libwsock32.so", CO_E_ERRORINDLL},  // a module without the entry point
    };
    // Each pass overwrites the same InprocServer32 value, so a single class runs through the
    // different server paths.
    for (const auto& c : cases) {
        ASSERT_EQ(RegSetKeyValueA(HKEY_CLASSES_ROOT, server.c_str(), nullptr, REG_SZ, c.path.c_str(), 0),
                  ERROR_SUCCESS);
        EXPECT_EQ(CoCreateInstance(kClsidPopClient, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch, &object), c.status)
            << c.path;
        EXPECT_EQ(object, nullptr);
    }
    CLSID clsid{};
    EXPECT_EQ(ClassOf("No.Such.Class", &clsid), CO_E_CLASSSTRING);
    CoUninitialize();
}

class ControlByProgId : public DovecotTest {};

TEST_F(ControlByProgId, CreatedDrivenAgainstDovecotReleasedAndUnloaded) {
    RegistryScope scope;
    ASSERT_EQ(CallEntry("DllRegisterServer"), S_OK);
    // Also the starting point for the later ModuleMapped checks, which mean something only if the
    // module was not mapped beforehand.
    EXPECT_FALSE(ModuleMapped()) << "registration left the module loaded";

    ASSERT_EQ(CoInitialize(nullptr), S_OK);
    CLSID clsid{};
    ASSERT_EQ(ClassOf(kPopClientCtrlProgId, &clsid), S_OK);
    IDispatch* control = nullptr;
    ASSERT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch, reinterpret_cast<void**>(&control)),
              S_OK);
    ASSERT_NE(control, nullptr);
    EXPECT_TRUE(ModuleMapped());

    // The host's own handle on the module, for the unload question.
    HMODULE module = LoadLibraryA(ModulePath().c_str());
    // The extra handle keeps the code behind this pointer mapped after the control is released. It
    // has to be freed before the final check that the module is gone.
    auto canUnloadNow = reinterpret_cast<DllCanUnloadNowProc>(GetProcAddress(module, "DllCanUnloadNow"));
    ASSERT_NE(canUnloadNow, nullptr);
    EXPECT_EQ(canUnloadNow(), S_FALSE) << "a control is alive";

    ErrorSink sink;
    IConnectionPointContainer* container = nullptr;
    ASSERT_EQ(control->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(&container)), S_OK);
    IConnectionPoint* point = nullptr;
    ASSERT_EQ(container->FindConnectionPoint(kDiidPopClientEvents, &point), S_OK);
    DWORD cookie = 0;
    // The cookie identifies this connection and is what Unadvise needs later.
    ASSERT_EQ(point->Advise(&sink, &cookie), S_OK);

    DispatchClient client(control);
    EXPECT_EQ(client.Put("HostName", Variant(std::string("127.0.0.1"))), S_OK);
    // A port above 32767 goes as its 16 bits, as the property is 16-bit.
    EXPECT_EQ(client.Put("RemotePort", Variant(static_cast<int16_t>(server().Port()))), S_OK);
    EXPECT_EQ(client.Put("Username", Variant(std::string(kDovecotUser))), S_OK);
    EXPECT_EQ(client.Put("Password", Variant(std::string("wrong password"))), S_OK);
    // The failure is reported twice, as the returned code and as a LastError event. The sink is
    // read straight after the call, so the event must have fired before Connect returned.
    EXPECT_EQ(client.Call("Connect"), "26720") << server().Log();
    ASSERT_EQ(sink.texts.size(), 1u);
    EXPECT_EQ(sink.texts[0], "Unable to login to server") << "the text comes from the module's string table";

    EXPECT_EQ(client.Put("Password", Variant(std::string(kDovecotPassword))), S_OK);
    // The same control object connects again after the refused login with nothing but the password
    // changed, so the failure must leave it usable.
    ASSERT_EQ(client.Call("Connect"), "0") << server().Log();
    EXPECT_EQ(client.Get("Connected"), "True");
    EXPECT_EQ(client.Get("MessageCount"), "2");
    // Placed in the scope's folder, so it is removed together with the registry.
    std::string file = scope.Directory() + "/message-1.txt";
    EXPECT_EQ(client.Call("StoreMessage", {Variant(1), Variant(file)}), "0");
    // An exact comparison: the line ends stay CR LF, and nothing may follow the last one.
    EXPECT_EQ(ReadFile(file), "From: one@example.test\r\nSubject: first\r\n\r\nHello.\r\n");
    EXPECT_EQ(client.Call("Disconnect"), "0");
    EXPECT_EQ(client.Get("Connected"), "False");

    EXPECT_EQ(point->Unadvise(cookie), S_OK);
    point->Release();
    container->Release();
    // Reaches 0 only when the connection point, its container and the sink's connection have given
    // back what they held. The client is still in scope, so it must not hold a counted reference
    // either.
    EXPECT_EQ(control->Release(), 0u);
    EXPECT_EQ(canUnloadNow(), S_OK) << "nothing is held";

    // A lock on the factory holds the module too.
    IClassFactory* factory = nullptr;
    ASSERT_EQ(CoGetClassObject(clsid, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory,
                               reinterpret_cast<void**>(&factory)),
              S_OK);
    // Both holds on the module, the lock and the factory pointer, are given back before it is
    // expected to answer S_OK again.
    factory->LockServer(TRUE);
    EXPECT_EQ(canUnloadNow(), S_FALSE);
    factory->LockServer(FALSE);
    factory->Release();
    EXPECT_EQ(canUnloadNow(), S_OK);

    // The test's own handle goes first; after that the module is held by the object runtime alone,
    // and CoUninitialize can unmap it.
    FreeLibrary(module);
    CoUninitialize();
    EXPECT_FALSE(ModuleMapped()) << "the last CoUninitialize frees a module nothing uses";
}

TEST(ControlModule, TheControlAnswersItsTypeIdentity) {
    RegistryScope scope;
    ASSERT_EQ(CallEntry("DllRegisterServer"), S_OK);
    ASSERT_EQ(CoInitialize(nullptr), S_OK);
    IOleObject* control = nullptr;
    ASSERT_EQ(CoCreateInstance(kClsidPopClient, nullptr, CLSCTX_INPROC_SERVER, IID_IOleObject,
                               reinterpret_cast<void**>(&control)),
              S_OK);
    CLSID clsid{};
    EXPECT_EQ(control->GetUserClassID(&clsid), S_OK);
    EXPECT_EQ(clsid, kClsidPopClient);
    OLECHAR* name = nullptr;
    // The returned name belongs to the caller and is freed with SysFreeString after the
    // comparisons that read it.
    ASSERT_EQ(control->GetUserType(1, &name), S_OK);
    EXPECT_EQ(NarrowFromBSTR(name), Value(ClassKey(kClsidPopClient))) << "the registered type name";
    EXPECT_EQ(NarrowFromBSTR(name), "Vantrel Post Office Protocol Control 3.6 (SP3)");
    SysFreeString(name);
    // The registry holds an entry for aspect 1, yet the control must give the same number for the
    // other aspects asked here.
    for (DWORD aspect : {1u, 2u, 4u, 8u}) {
        DWORD status = 0;
        EXPECT_EQ(control->GetMiscStatus(aspect, &status), S_OK);
        EXPECT_EQ(status, 132497u) << "aspect " << aspect;
        EXPECT_EQ(std::to_string(status), Value(ClassKey(kClsidPopClient) + "\\MiscStatus\\1"));
    }
    EXPECT_EQ(control->Release(), 0u);
    CoUninitialize();
}

// Loads the module by path and needs neither a registry nor CoInitialize.
TEST(ControlModule, VersionQuery) {
    HMODULE module = LoadLibraryA(ModulePath().c_str());
    ASSERT_NE(module, nullptr);
    auto getVersion = reinterpret_cast<DllGetVersionProc>(GetProcAddress(module, "DllGetVersion"));
    ASSERT_NE(getVersion, nullptr);

    // The caller states the record's size first: five fields of 4 bytes make 20.
    DLLVERSIONINFO info{20, 0, 0, 0, 0};
    EXPECT_EQ(getVersion(&info), S_OK);
    EXPECT_EQ(info.cbSize, 20u);
    EXPECT_EQ(info.dwMajorVersion, 3u);
    EXPECT_EQ(info.dwMinorVersion, 60u);
    EXPECT_EQ(info.dwBuildNumber, 3640u);
    EXPECT_EQ(info.dwPlatformID, 1u);

    // Sizes on both sides of 20 are refused. The sevens are a recognisable filling, so a partial
    // write before the refusal would show up in the comparison.
    for (DWORD size : {0u, 16u, 24u}) {
        const DLLVERSIONINFO before{size, 7, 7, 7, 7};
        DLLVERSIONINFO other = before;
        EXPECT_EQ(getVersion(&other), E_INVALIDARG) << size;
        EXPECT_EQ(std::memcmp(&other, &before, sizeof other), 0) << "the record is left as it was";
    }
    EXPECT_EQ(getVersion(nullptr), E_POINTER);
    FreeLibrary(module);
}
