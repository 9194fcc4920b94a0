// The control's settings as a host sees them: initial values, saving and
// loading, the setters at design time and at run time, the socket
// interface's start, tracing, security options, extent, drawing and
// scripting safety.
#include "tests/control/control_host.h"

#include "control/pop_client_ctrl.h"
#include "module/resources.h"
#include "platform/base.h"
#include "tests/fixtures/dialog_server.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

// A standard error reaches the host as this base plus its number, so 394 (0x18A) comes out as
// 0x800A018A. The cast is needed because the value lies above the range of a signed 32-bit SCODE.
constexpr SCODE kStandard = static_cast<SCODE>(0x800A0000);

// The host stands in run mode when no mode is given. Handle, State, Connected and Vendor can be
// read here for that reason; in design mode the same reads are refused with 394.
TEST(ControlSettings, ANewControlHasItsInitialValues) {
    ControlHost host;
    EXPECT_TRUE(host.GetBool("AutoResolve"));
    EXPECT_FALSE(host.GetBool("Binary"));
    EXPECT_TRUE(host.GetBool("Blocking"));
    EXPECT_TRUE(host.GetBool("LineBreak"));
    EXPECT_EQ(host.GetNumber("Timeout"), 60);
    EXPECT_EQ(host.GetNumber("RemotePort"), 0);
    EXPECT_EQ(host.GetNumber("Handle"), -1);
    EXPECT_EQ(host.GetNumber("State"), 0);
    EXPECT_FALSE(host.GetBool("Connected"));
    EXPECT_EQ(host.GetText("HostName"), "");
    EXPECT_EQ(host.GetText("Vendor"), "") << "empty before the first network use";
    EXPECT_EQ(host.GetText("Library"), "");
    // The check follows the reads above, so it also shows that reading a property leaves the
    // modified flag alone.
    EXPECT_FALSE(host.IsDirty());
    // Names are found without regard to case.
    EXPECT_EQ(host.GetNumber("tImEoUt"), 60);
}

// The saved text is compared as a whole, so a change in the order of the lines, in the spelling of
// True or in the set of saved properties breaks this test. Password and Debug are set as well, and
// neither gets a line.
TEST(ControlSettings, SavedTextHoldsTheVersionFirstAndTheTenSettings) {
    ControlHost design(ControlHost::Mode::Design);
    design.Put("HostName", Text("mail.example.org"));
    design.Put("Username", Text("ann=1"));
    design.Put("Password", Text("secret"));
    design.Put("Timeout", Short(120));
    design.Put("RemoteService", Text("pop3"));
    design.Put("Binary", Bool(true));
    design.Put("Debug", Bool(true));
    EXPECT_TRUE(design.IsDirty());
    // Saving clears the modified flag, which is why the flag is read once before and once after
    // this call.
    std::string saved = design.Save();
    EXPECT_FALSE(design.IsDirty());
    EXPECT_EQ(saved,
              "_Version=65536\n_ExtentX=741\n_ExtentY=741\n_StockProps=0\n"
              "AutoResolve=True\nBinary=True\nBlocking=True\nHostAddress=\nHostName=mail.example.org\n"
              "LineBreak=True\nRemotePort=0\nRemoteService=pop3\nTimeout=120\nUsername=ann=1\n");
    EXPECT_EQ(saved.find("secret"), std::string::npos) << "the password is never saved";

    // A second control takes the text, so the values checked below can have come from nowhere but
    // the saved lines. The user name "ann=1" shows that a line is split at its first equals sign.
    ControlHost loaded(ControlHost::Mode::Design);
    ASSERT_EQ(loaded.Load(saved), S_OK);
    EXPECT_EQ(loaded.GetText("HostName"), "mail.example.org");
    EXPECT_EQ(loaded.GetText("Username"), "ann=1");
    EXPECT_EQ(loaded.GetNumber("Timeout"), 120);
    EXPECT_EQ(loaded.GetText("RemoteService"), "pop3");
    EXPECT_TRUE(loaded.GetBool("Binary"));
    EXPECT_FALSE(loaded.IsDirty());
    // Saving what was loaded gives the same text byte for byte, so repeated saves and loads cause
    // no drift.
    EXPECT_EQ(loaded.Save(), saved);
}

TEST(ControlSettings, MissingAndUnknownLinesLeaveTheFieldsAsTheyAre) {
    ControlHost host(ControlHost::Mode::Design);
    // One bad line does not stop the rest: Blocking and LineBreak are still taken, although they
    // stand after "Timeout=abc" and after the line without an equals sign. A "0" is read as False,
    // just like the word.
    ASSERT_EQ(host.Load("_Version=65536\nTimeout=abc\nBlocking=False\nNoSuchThing=1\nnot a line\nLineBreak=0\n"),
              S_OK);
    EXPECT_EQ(host.GetNumber("Timeout"), 60) << "a value that does not convert is left out";
    EXPECT_FALSE(host.GetBool("Blocking"));
    EXPECT_FALSE(host.GetBool("LineBreak"));
    EXPECT_TRUE(host.GetBool("AutoResolve")) << "missing: the initial value stays";
    // A text with line ends and backslashes survives the text format.
    host.Put("Username", Text("a\\b\r\nc"));
    std::string saved = host.Save();
    // The C++ literal doubles its backslashes. In the saved line the one backslash becomes two,
    // and the carriage return and line feed become a backslash with a letter each. Unescaped, the
    // line feed would end the entry and "c" would load as a line of its own.
    EXPECT_NE(saved.find("Username=a\\\\b\\r\\nc\n"), std::string::npos) << saved;
    ControlHost again(ControlHost::Mode::Design);
    again.Load(saved);
    EXPECT_EQ(again.GetText("Username"), "a\\b\r\nc");
}

// Address and name clear each other when set, so a text that holds both cannot restore both. The
// address wins, in design mode and in run mode alike.
TEST(ControlSettings, SavedAddressAndNameLoadAsTheAddress) {
    const std::string saved = "_Version=65536\nHostAddress=127.0.0.1\nHostName=somewhere.invalid\n";
    ControlHost design(ControlHost::Mode::Design);
    design.Load(saved);
    EXPECT_EQ(design.GetText("HostAddress"), "127.0.0.1");
    EXPECT_EQ(design.GetText("HostName"), "") << "the address setter clears the name";

    ControlHost run;
    run.Load(saved);
    EXPECT_EQ(run.GetText("HostAddress"), "127.0.0.1");
    EXPECT_EQ(run.GetText("HostName"), "localhost") << "looked up again at run time";
    // The reverse lookup was the first network use and started the socket interface, and Vendor is
    // filled from that moment on.
    EXPECT_NE(run.GetText("Vendor"), "");
}

TEST(ControlSettings, ABadSavedAddressIsSwallowedByTheLoad) {
    ControlHost run;
    // The fields are stored first and the setters run afterwards. The address setter fails and
    // ends that second pass, so port 110 is kept but is not turned into the service name "pop3",
    // as a run-time setter would do.
    EXPECT_EQ(run.Load("_Version=65536\nHostAddress=not.an.address\nRemotePort=110\n"), S_OK);
    EXPECT_EQ(run.GetText("HostAddress"), "not.an.address");
    EXPECT_EQ(run.GetNumber("RemotePort"), 110);
    EXPECT_EQ(run.GetText("RemoteService"), "") << "the port setter was not reached";
}

// In design mode the pairs address and name, port and service still clear or leave each other as
// described below, but nothing is looked up, parsed or loaded. A form can thus be edited on a
// machine without a network.
TEST(ControlSettings, DesignTimeSettersOnlyStore) {
    ControlHost host(ControlHost::Mode::Design);
    host.Put("HostAddress", Text("10.1.2.3"));
    host.Put("HostName", Text("localhost"));
    EXPECT_EQ(host.GetText("HostAddress"), "") << "cleared, no lookup";
    EXPECT_EQ(host.GetText("HostName"), "localhost");
    // At run time this same address is refused with 380.
    host.Put("HostAddress", Text("0.0.0.0"));
    EXPECT_EQ(host.GetText("HostAddress"), "0.0.0.0") << "not parsed at design time";
    host.Put("RemoteService", Text("110"));
    EXPECT_EQ(host.GetNumber("RemotePort"), 0) << "no conversion at design time";
    // Setting the port drops the service text "110" stored just before. At run time the text would
    // be replaced by the name found for the port.
    host.Put("RemotePort", Short(110));
    EXPECT_EQ(host.GetText("RemoteService"), "");
    // The path is stored without being opened, so a missing file is no error yet.
    EXPECT_EQ(host.Put("Library", Text("/no/such/library.so")).status, S_OK);

    // Run-time properties refuse a design-time read with 394.
    for (const char* name : {"Password", "Handle", "State", "Connected", "Vendor", "Version", "Library", "Trace",
                             "TraceFile", "TraceFlags", "Secure", "SecurityOptions", "LastError", "Debug"}) {
        ControlHost::Outcome read = host.Get(name);
        // DISP_E_EXCEPTION says no more than that the call failed with an error record; the number
        // that tells the reason is in the scode. Both have to be checked.
        EXPECT_EQ(read.status, DISP_E_EXCEPTION) << name;
        EXPECT_EQ(read.scode, kStandard + 394) << name;
    }
    EXPECT_EQ(host.GetText("Username"), "") << "readable at any time";

    // The mode can change under a live control.
    host.SetUserMode(true);
    // Handle was refused in the loop above and is readable now, so the control asks for the mode
    // at the time of the call and does not keep the one it started with.
    EXPECT_EQ(host.GetNumber("Handle"), -1);
}

TEST(ControlSettings, NoAmbientMeansRunTime) {
    ControlHost host(ControlHost::Mode::NoAmbient);
    EXPECT_EQ(host.GetNumber("Handle"), -1);
    // A dotted name moves to the address in run mode, whereas design mode would leave it in
    // HostName. This is a second sign of the mode, independent of the refused reads.
    host.Put("HostName", Text("127.0.0.1"));
    EXPECT_EQ(host.GetText("HostAddress"), "127.0.0.1");
}

TEST(ControlSettings, RunTimeLookupsOfNamesAddressesAndServices) {
    ControlHost host;
    host.Put("HostName", Text("localhost"));
    EXPECT_EQ(host.GetText("HostAddress"), "127.0.0.1");
    EXPECT_EQ(host.GetText("HostName"), "localhost");

    host.Put("HostName", Text("127.0.0.1"));
    EXPECT_EQ(host.GetText("HostAddress"), "127.0.0.1") << "a dotted name moves to the address";
    EXPECT_EQ(host.GetText("HostName"), "localhost") << "and the name comes from the reverse lookup";

    host.Put("AutoResolve", Bool(false));
    // A dotted name needs no lookup to become an address, so it moves even with AutoResolve off.
    // The reverse lookup is left out, and the name therefore stays empty.
    host.Put("HostName", Text("10.1.2.3"));
    EXPECT_EQ(host.GetText("HostAddress"), "10.1.2.3");
    EXPECT_EQ(host.GetText("HostName"), "");
    host.Put("HostName", Text("localhost"));
    EXPECT_EQ(host.GetText("HostAddress"), "") << "no lookup without AutoResolve";
    // Lookups have to be on again here, or the empty address below would show just that none was
    // tried.
    host.Put("AutoResolve", Bool(true));

    host.Put("HostName", Text("no-such-host.invalid"));
    EXPECT_EQ(host.GetText("HostAddress"), "") << "a failed lookup is no error";
    EXPECT_EQ(host.GetText("HostName"), "no-such-host.invalid");

    struct Service {
        const char* text;
        short port;
    };
    // Numbers are read with leading blanks and a plus sign, and reading stops at the first other
    // character: " +995x" gives 995. RemotePort is a signed 16-bit value, so 65535 reads as 65535
    // - 65536 = -1. An unknown name gives port 0 without an error.
    for (Service s : std::vector<Service>{{"110", 110}, {" +995x", 995}, {"pop3", 110}, {"pop3s", 995},
                                         {"no-such-service", 0}, {"65535", -1}, {"0", 0}}) {
        host.Put("RemoteService", Text(s.text));
        EXPECT_EQ(host.GetNumber("RemotePort"), s.port) << s.text;
        EXPECT_EQ(host.GetText("RemoteService"), s.text);
    }
    host.Put("RemotePort", Short(110));
    EXPECT_EQ(host.GetText("RemoteService"), "pop3");
    // What port 1 is called, if anything, depends on the machine's service table. The test
    // therefore asks no more than that the old name is gone.
    host.Put("RemotePort", Short(1));
    EXPECT_NE(host.GetText("RemoteService"), "pop3");
}

TEST(ControlSettings, AServiceNumberThatIsNoPortIsRefusedWith380AndChangesNothing) {
    ControlHost host;
    // The starting port 2110 differs from what a cut or wrapped number would give, so a wrongly
    // accepted text shows up in the checks below.
    host.Put("RemoteService", Text("2110"));
    // 4294967406 is 4294967296 + 110 and would pass as port 110 if it were cut to 32 bits. The
    // last text is too long even for 64 bits, and " -110" has its sign behind a blank.
    for (const char* bad : {"70000", "65536", "-1", " -110", "4294967406", "99999999999999999999999"}) {
        ControlHost::Outcome put = host.Put("RemoteService", Text(bad));
        EXPECT_EQ(put.status, DISP_E_EXCEPTION) << bad;
        EXPECT_EQ(put.scode, kStandard + 380) << bad;
        EXPECT_EQ(host.GetNumber("RemotePort"), 2110) << bad;
        // Unlike the address setter, which keeps a refused text, this one checks first and stores
        // afterwards.
        EXPECT_EQ(host.GetText("RemoteService"), "2110") << bad;
    }
}

// A zero would cut the text where the library reads it: the login would
// go on with what comes before it.
TEST(ControlSettings, ACredentialWithAZeroInsideIsRefusedWith380AndKeepsItsValue) {
    ControlHost host;
    // A BSTR carries its own length, and SysAllocStringLen takes the count from the caller, so the
    // characters behind the zero reach the control.
    auto withZero = [](const std::u16string& text) {
        Value value;
        value.vt = VT_BSTR;
        value.bstrVal = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
        return value;
    };
    for (const char* name : {"Username", "Password", "NewPassword"}) {
        host.Put(name, Text("kept"));
        // The zero stands inside, alone and at the end. The lengths are spelled out because a
        // string built from a literal alone would stop at the first zero.
        for (const std::u16string& bad : {std::u16string(u"ab\0cd", 5), std::u16string(u"\0", 1),
                                          std::u16string(u"ab\0", 3)}) {
            ControlHost::Outcome put = host.Put(name, withZero(bad));
            EXPECT_EQ(put.status, DISP_E_EXCEPTION) << name;
            EXPECT_EQ(put.scode, kStandard + 380) << name;
        }
        EXPECT_EQ(host.GetText(name), "kept") << name;
    }
    // The control is not connected here, so the refusal also shows that the argument is checked
    // without a session.
    ControlHost::Outcome change = host.Call("ChangePassword", {Text("kept"), withZero(std::u16string(u"new\0pw", 6))});
    EXPECT_EQ(change.status, DISP_E_EXCEPTION);
    EXPECT_EQ(change.scode, kStandard + 380);
}

TEST(ControlSettings, AnAddressThatDoesNotParseIsRefusedWith380) {
    ControlHost host;
    // This gives the control a valid name and address first, so that the cleared name below is a
    // change and not the initial state.
    host.Put("HostName", Text("localhost"));
    // The first text has a part above 255. The next two are well formed but are refused as host
    // addresses, and the last one is a name, which this setter does not look up.
    for (const char* bad : {"1.2.3.256", "0.0.0.0", "255.255.255.255", "mail.example.org"}) {
        ControlHost::Outcome put = host.Put("HostAddress", Text(bad));
        EXPECT_EQ(put.status, DISP_E_EXCEPTION) << bad;
        EXPECT_EQ(put.scode, kStandard + 380) << bad;
        EXPECT_EQ(host.GetText("HostAddress"), bad) << "the text stays stored";
        EXPECT_EQ(host.GetText("HostName"), "") << "and the name stays cleared";
    }
    EXPECT_EQ(host.sink.events.size(), 0u) << "standard errors fire no LastError event";
}

TEST(ControlSettings, LibraryChangesUntilTheFirstNetworkUseOnly) {
    ControlHost host;
    std::string path = std::string(POP_TEST_BIN_DIR) + "/libwsock32.so";
    EXPECT_EQ(host.Put("Library", Text("/no/such/library.so")).status, S_OK);
    // This is the first network use, and the stored path is tried here and not in the Library
    // setter. A failed start leaves the interface unstarted, so another path can follow.
    ControlHost::Outcome failed = host.Put("HostName", Text("localhost"));
    EXPECT_EQ(failed.scode, kStandard + 68) << "the socket interface cannot start";
    EXPECT_EQ(host.GetText("Vendor"), "");
    EXPECT_EQ(host.Put("Library", Text(path)).status, S_OK) << "still not started";
    EXPECT_EQ(host.Put("HostName", Text("localhost")).status, S_OK);
    char resolved[4096];
    // The control reports the path of the library as loaded, with links resolved, so the test must
    // resolve its own path the same way before comparing.
    ASSERT_NE(realpath(path.c_str(), resolved), nullptr);
    EXPECT_EQ(host.GetText("Library"), resolved) << "the loaded library's full path";
    EXPECT_EQ(host.GetText("Version"), "1.1");
    EXPECT_NE(host.GetText("Vendor"), "");
    // Once the interface runs, the library can't be exchanged: 387 is returned and the path in use
    // stays.
    ControlHost::Outcome refused = host.Put("Library", Text("WSOCK32.DLL"));
    EXPECT_EQ(refused.status, DISP_E_EXCEPTION);
    EXPECT_EQ(refused.scode, kStandard + 387);
    EXPECT_EQ(host.GetText("Library"), resolved);
}

TEST(ControlSettings, TimeoutIsLimitedOnlyWhileConnected) {
    ControlHost host;
    host.Put("Timeout", Short(900));
    EXPECT_EQ(host.GetNumber("Timeout"), 900) << "kept for the next connect";

    DialogServer server;
    server.Send("+OK ready\r\n").Reply("USER ann", "+OK\r\n").Reply("PASS pw", "+OK\r\n").Reply("STAT", "+OK 0 0\r\n")
        .Silence();
    server.Start();
    host.Put("HostAddress", Text("127.0.0.1"));
    // A port above 32767 turns negative in this cast, which is the signed form RemotePort works
    // with.
    host.Put("RemotePort", Short(static_cast<short>(server.Port())));
    host.Put("Username", Text("ann"));
    host.Put("Password", Text("pw"));
    host.Put("Timeout", Short(5));
    // The limit tested below applies to a live session, so the test stops here if the login fails.
    ASSERT_EQ(host.Call("Connect").result.iVal, 0) << server.Transcript();
    EXPECT_TRUE(host.GetBool("Connected"));
    EXPECT_EQ(host.GetNumber("State"), 1);
    // Both a value that is too large and a negative one become 600, without an error. A host that
    // needs the value in force must read it back; 30 is within the range and stays 30.
    for (short asked : {900, -5}) {
        EXPECT_EQ(host.Put("Timeout", Short(asked)).status, S_OK);
        EXPECT_EQ(host.GetNumber("Timeout"), 600) << asked;
    }
    host.Put("Timeout", Short(30));
    EXPECT_EQ(host.GetNumber("Timeout"), 30);
}

TEST(ControlSettings, SecureIsOneBitOfTheOptionWordThatSecurityOptionsNeverClears) {
    ControlHost host;
    host.Put("SecurityOptions", Long(0x2000));
    // A non-zero value adds its bits to those already set: 0x2000 and then 0x10 read back as
    // 0x2010. To drop a bit, a host must write 0 and set the others again.
    host.Put("SecurityOptions", Long(0x10));
    EXPECT_EQ(host.GetNumber("SecurityOptions"), 0x2010);
    EXPECT_FALSE(host.GetBool("Secure"));
    host.Put("Secure", Bool(true));
    EXPECT_TRUE(host.GetBool("Secure"));
    EXPECT_EQ(host.GetNumber("SecurityOptions"), 0x2010) << "the secure bit is not shown";
    host.Put("SecurityOptions", Long(0));
    EXPECT_EQ(host.GetNumber("SecurityOptions"), 0);
    EXPECT_TRUE(host.GetBool("Secure")) << "0 clears every bit but the secure one";
    // Of 0x1001 just the 1 is read back; the other bit is left out of the value shown.
    host.Put("SecurityOptions", Long(0x1001));
    EXPECT_EQ(host.GetNumber("SecurityOptions"), 1);
    host.Put("Secure", Bool(false));
    EXPECT_FALSE(host.GetBool("Secure"));
    EXPECT_EQ(host.GetNumber("SecurityOptions"), 1);
    EXPECT_FALSE(host.IsDirty()) << "neither marks the control modified";
}

TEST(ControlSettings, TraceSetBeforeTheStartIsActedOnAtTheStart) {
    // The process number keeps test runs at the same time apart, and removing the file first makes
    // sure that a file found at the end was written by this run.
    std::string file = testing::TempDir() + "control-trace-" + std::to_string(getpid()) + ".log";
    std::remove(file.c_str());
    ControlHost host;
    host.Put("TraceFile", Text(file));
    host.Put("Trace", Bool(true));
    EXPECT_TRUE(host.GetBool("Trace")) << "stored until the start";
    host.Put("HostName", Text("localhost"));  // the first network use
    EXPECT_TRUE(host.GetBool("Trace"));
    // The flag has to start clean here, or it could not be told whether the trace setters or an
    // earlier one had set it.
    host.Save();  // clears the modified flag
    host.Put("TraceFlags", Long(1));
    host.Put("Trace", Bool(false));
    EXPECT_FALSE(host.GetBool("Trace"));
    EXPECT_FALSE(host.IsDirty()) << "the trace setters do not mark the control modified";
    FILE* trace = std::fopen(file.c_str(), "r");
    ASSERT_NE(trace, nullptr) << "the trace library wrote its file";
    std::fclose(trace);
    std::remove(file.c_str());
}

TEST(ControlSettings, TraceReadsFalseWhenTheTraceLibraryIsMissing) {
    // A module under the trace library's name with no entry points: the
    // socket layer treats it as missing.
    static const ModuleDescriptor empty = {"WSATRC32.DLL", nullptr, 0, nullptr, 0};
    // The registration takes a pointer, so the descriptor is static and stays valid after the test
    // function returns.
    RegisterBuiltinModule(&empty);
    ControlHost host;
    host.Put("Trace", Bool(true));
    EXPECT_TRUE(host.GetBool("Trace"));
    host.Put("HostName", Text("localhost"));
    EXPECT_FALSE(host.GetBool("Trace")) << "the start could not set tracing up";
    // After the start the setter acts at once. It fails without reporting an error, and reading
    // the property back is how a host finds out.
    host.Put("Trace", Bool(true));
    EXPECT_FALSE(host.GetBool("Trace"));
}

TEST(ControlSettings, BlockingFalseMakesAWindowAndIsSaved) {
    ControlHost host;
    EXPECT_EQ(host.Put("Blocking", Bool(false)).status, S_OK);
    EXPECT_FALSE(host.GetBool("Blocking"));
    // Blocking is one of the ten saved settings, so its setter marks the control modified, unlike
    // those of Trace and Secure.
    EXPECT_TRUE(host.IsDirty());
    EXPECT_NE(host.Save().find("Blocking=False\n"), std::string::npos);
}

// A himetric unit is a hundredth of a millimetre, 2540 to the inch. At 96 pixels to the inch, 28
// pixels are 28 * 2540 / 96 = 740.8, rounded to 741.
TEST(ControlSettings, TheExtentIsAlways28PixelsInHimetric) {
    ControlHost host;
    IOleObject* ole = host.Query<IOleObject>(IID_IOleObject);
    ASSERT_NE(ole, nullptr);
    SIZEL extent{};
    ASSERT_EQ(ole->GetExtent(DVASPECT_CONTENT, &extent), S_OK);
    EXPECT_EQ(extent.cx, 741);
    EXPECT_EQ(extent.cy, 741);
    for (SIZEL asked : std::vector<SIZEL>{{741, 741}, {1000, 2000}, {0, 0}, {-5, 99999}, {1, 1}}) {
        // Each size is answered with S_OK, even a negative one, and then ignored. A container
        // learns the real size from GetExtent.
        EXPECT_EQ(ole->SetExtent(DVASPECT_CONTENT, &asked), S_OK) << asked.cx;
        ASSERT_EQ(ole->GetExtent(DVASPECT_CONTENT, &extent), S_OK);
        EXPECT_EQ(extent.cx, 741) << asked.cx;
        EXPECT_EQ(extent.cy, 741) << asked.cy;
    }
    ole->Release();
    // A saved extent loads as the fixed one too.
    host.Load("_Version=65536\n_ExtentX=5000\n_ExtentY=10\n");
    EXPECT_NE(host.Save().find("_ExtentX=741\n_ExtentY=741\n"), std::string::npos);
}

TEST(ControlSettings, TheDrawingIsTheBitmapStretchedIntoTheBounds) {
    ControlHost host(ControlHost::Mode::Design);
    HBITMAP bitmap = LoadBitmapA(PopResourceModule(), 201);
    ASSERT_NE(bitmap, nullptr);
    SIZEL size{};
    ASSERT_TRUE(GetBitmapSize(bitmap, &size));
    // The size is asserted before the pixels are copied, because the buffer below holds exactly 28
    // by 28 of them.
    ASSERT_EQ(size.cx, 28);
    ASSERT_EQ(size.cy, 28);
    std::vector<uint32_t> expected(28 * 28);
    GetBitmapPixels(bitmap, expected.data(), expected.size());
    DeleteObject(bitmap);
    size_t colours = 0;
    // Each pixel sets one of 61 bits, chosen by its remainder, and 61 bits fit a 64-bit word.
    // Different colours may share a bit, so the count can be too low but not too high.
    for (uint32_t p : expected) colours |= size_t(1) << (p % 61);
    EXPECT_GT(__builtin_popcountll(colours), 2) << "a picture, not a blank";

    IViewObject* view = host.Query<IViewObject>(IID_IViewObject);
    ASSERT_NE(view, nullptr);
    constexpr uint32_t kBackground = 0x123456;
    std::vector<uint32_t> pixels(60 * 60, kBackground);
    HDC device = CreatePixelDC(pixels.data(), 60, 60);
    // Right and bottom are exclusive: columns 2 to 29 and rows 3 to 30 make 28 each, so the bitmap
    // is drawn unscaled. The unequal offsets would reveal swapped axes.
    RECT exact{2, 3, 30, 31};
    ASSERT_EQ(view->Draw(DVASPECT_CONTENT, device, &exact), S_OK);
    for (int y = 0; y < 60; ++y) {
        for (int x = 0; x < 60; ++x) {
            bool inside = x >= 2 && x < 30 && y >= 3 && y < 31;
            // Pixel (2,3) must be the bitmap's first and pixel (29,30) its last, index 27 * 28 +
            // 27 = 783. Around them the background must be untouched.
            uint32_t want = inside ? expected[(y - 3) * 28 + (x - 2)] : kBackground;
            ASSERT_EQ(pixels[y * 60 + x], want) << x << "," << y;
        }
    }
    std::fill(pixels.begin(), pixels.end(), kBackground);
    // At twice the size each source pixel fills a block of two by two without blending: pixel
    // (5,3) shows index 1 * 28 + 2 = 30.
    RECT doubled{0, 0, 56, 56};
    ASSERT_EQ(view->Draw(DVASPECT_CONTENT, device, &doubled), S_OK);
    for (int y = 0; y < 56; ++y)
        for (int x = 0; x < 56; ++x) ASSERT_EQ(pixels[y * 60 + x], expected[(y / 2) * 28 + x / 2]) << x << "," << y;
    EXPECT_EQ(pixels[56 * 60 + 56], kBackground);
    DeleteDC(device);
    view->Release();
}

TEST(ControlSettings, ObjectSafetyClaimsSafeDataButNeverSafeUntrustedCallers) {
    ControlHost host;
    IObjectSafety* safety = host.Query<IObjectSafety>(IID_IObjectSafety);
    ASSERT_NE(safety, nullptr);
    DWORD supported = 0, enabled = 0;
    EXPECT_EQ(safety->GetInterfaceSafetyOptions(IID_IDispatch, &supported, &enabled), S_OK);
    // The supported mask has bit 1 for callers and bit 2 for data, so 3 says that both bits are
    // understood, not that both are granted.
    EXPECT_EQ(supported, 3u);
    EXPECT_EQ(enabled, 2u) << "safe for untrusted data only";
    const IID unknown = {0x1, 0x2, 0x3, {4, 5, 6, 7, 8, 9, 10, 11}};
    supported = enabled = 0;
    EXPECT_EQ(safety->GetInterfaceSafetyOptions(unknown, &supported, &enabled), E_NOINTERFACE);
    EXPECT_EQ(supported, 3u) << "filled in either case";
    EXPECT_EQ(enabled, 2u);

    struct Case {
        DWORD mask;
        DWORD enabled;
        HRESULT status;
    };
    // Clearing bit 2 (mask 2, enabled 0) would mark the control unsafe for
    // the data it is safe for: refused like any other request it cannot meet.
    for (Case c : std::vector<Case>{{2, 2, S_OK}, {3, 2, S_OK}, {1, 0, S_OK}, {0, 0, S_OK}, {2, 3, S_OK},
                                    {2, 0, E_FAIL}, {3, 0, E_FAIL}, {2, 1, E_FAIL}, {3, 1, E_FAIL},
                                    {3, 3, E_FAIL}, {1, 1, E_FAIL}, {1, 3, E_FAIL}, {4, 4, E_FAIL}, {4, 0, E_FAIL},
                                    {7, 2, E_FAIL}}) {
        // The mask picks the bits to change and the rest keep their state, which is 2. The request
        // passes if the result is still 2 and the mask has no bit beyond 3. With 2/3 the caller
        // bit is outside the mask and is ignored; with 1/3 it is inside, the result would be 3,
        // and the call fails.
        EXPECT_EQ(safety->SetInterfaceSafetyOptions(IID_IDispatch, c.mask, c.enabled), c.status)
            << c.mask << "/" << c.enabled;
    }
    // On a known interface 3/3 gives E_FAIL, so this result shows that the interface is checked
    // before the options.
    EXPECT_EQ(safety->SetInterfaceSafetyOptions(unknown, 3, 3), E_NOINTERFACE);
    // The nested interface is the same object.
    IDispatch* back = nullptr;
    ASSERT_EQ(safety->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&back)), S_OK);
    EXPECT_EQ(back, host.control);
    back->Release();
    safety->Release();
}

}  // namespace

namespace {

// What a script host meets when it passes values of other types, writes a
// read-only property or calls with the wrong arguments.
TEST(ControlSettings, ValuesAreConvertedOrRefusedAsTheDispatchInterfaceSays) {
    ControlHost host;
    // The scode is 0 where the value already fails to convert, since no setter runs and no error
    // record is filled. A read-only property gives 383 in it.
    struct Case {
        const char* name;
        Value value;
        HRESULT status;
        SCODE scode;
    };
    const std::vector<Case> cases = {
        {"Timeout", Text(" 120 "), S_OK, 0},
        {"Timeout", Text("two minutes"), DISP_E_TYPEMISMATCH, 0},
        {"Timeout", Long(70000), DISP_E_OVERFLOW, 0},
        {"Blocking", Text("False"), S_OK, 0},
        {"Blocking", Short(7), S_OK, 0},
        {"Username", Short(42), S_OK, 0},
        {"SecurityOptions", Text("16"), S_OK, 0},
        {"Connected", Bool(true), DISP_E_EXCEPTION, kStandard + 383},
        {"Handle", Short(1), DISP_E_EXCEPTION, kStandard + 383},
        {"State", Short(1), DISP_E_EXCEPTION, kStandard + 383},
        {"Vendor", Text("x"), DISP_E_EXCEPTION, kStandard + 383},
    };
    // The cases run in order on one control, and the checks after the loop rely on that: Timeout
    // must keep 120 through the two refusals after it, and Blocking goes to False before 7 makes
    // it True again. 70000 overflows because the property is a 16-bit value.
    for (const Case& c : cases) {
        ControlHost::Outcome put = host.Put(c.name, c.value);
        EXPECT_EQ(put.status, c.status) << c.name;
        EXPECT_EQ(put.scode, c.scode) << c.name;
    }
    EXPECT_EQ(host.GetNumber("Timeout"), 120);
    EXPECT_TRUE(host.GetBool("Blocking")) << "7 is true";
    EXPECT_EQ(host.GetText("Username"), "42");
    EXPECT_EQ(host.GetNumber("SecurityOptions"), 16);
    EXPECT_FALSE(host.GetBool("Connected"));

    EXPECT_EQ(host.Call("Connect", {Short(1)}).status, DISP_E_BADPARAMCOUNT);
    EXPECT_EQ(host.Call("StoreMessage", {Short(1)}).status, DISP_E_BADPARAMCOUNT);
    // The number of arguments is right here, so the refusal comes from the text, which is no
    // number.
    EXPECT_EQ(host.Call("GetMessage", {Text("first")}).status, DISP_E_TYPEMISMATCH);

    BSTR unknown = SysAllocString(u"NoSuchMember");
    DISPID id = 0;
    EXPECT_EQ(host.control->GetIDsOfNames(IID_NULL, &unknown, 1, 0, &id), DISP_E_UNKNOWNNAME);
    SysFreeString(unknown);
    // The null pointers do no harm because an unknown member is refused before arguments or result
    // are needed.
    EXPECT_EQ(host.control->Invoke(9999, IID_NULL, 0, DISPATCH_PROPERTYGET, nullptr, nullptr, nullptr, nullptr),
              DISP_E_MEMBERNOTFOUND);

    IPersistPropertyBag* persist = host.Query<IPersistPropertyBag>(IID_IPersistPropertyBag);
    CLSID clsid{};
    ASSERT_EQ(persist->GetClassID(&clsid), S_OK);
    EXPECT_TRUE(IsEqualGUID(clsid, CLSID_PopClient));
    persist->Release();
}

}  // namespace
