// The whole dispatch interface by name: every property's id, its read and
// write at design time and at run time (the value, or the standard error),
// the modified flag of each write, and the ten saved settings.
#include "tests/control/control_session.h"

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Doubles as the status of a successful call, so one comparison with Raised covers both success
// and refusal.
constexpr uint32_t kNone = 0;
// The status a host sees for a control error number. Both parts are made unsigned before the
// addition, so the sum wraps instead of overflowing a signed type.
constexpr uint32_t E(int n) { return static_cast<uint32_t>(kControlError) + static_cast<uint32_t>(n); }
const char* const kAny = "*";  // any value, as long as the read succeeds

// What a read gives: a value as text, or the status it raises.
struct Read {
    const char* value;
    uint32_t raised = kNone;
};
// What a write does: the status it raises, and whether it marks the
// control modified.
struct Write {
    uint32_t raised;
    bool modified;
};

// One property's expectations in both modes. Rows are filled by position, so a reordered or
// inserted field would shift the values of the whole table. The read columns describe the property
// after the row's write, not its initial state: Timeout is written as 30 and then read as "30".
struct Row {
    const char* name;
    DISPID id;
    Value written;  // empty: the property is read-only
    Read designRead, runRead;
    Write designWrite, runWrite;
};

// Brings a result of whatever type to text, so the table can hold plain strings. A value that
// cannot be converted gives "?", which no row expects, so it shows up as a mismatch.
std::string AsText(const VARIANT& v) {
    Value text;
    if (FAILED(VariantChangeType(&text, &v, 0, VT_BSTR))) return "?";
    return NarrowFromBSTR(text.bstrVal);
}

DISPID IdOf(ControlHost& host, const char* name) {
    BSTR wide = SysAllocStringFromNarrow(name);
    // The lookup's status is not checked. An unknown name ends as DISPID_UNKNOWN, which equals no
    // id in the tables, so the caller's comparison fails.
    DISPID id = DISPID_UNKNOWN;
    host.control->GetIDsOfNames(IID_NULL, &wide, 1, 0, &id);
    // GetIDsOfNames only reads the name, so the string stays ours to free.
    SysFreeString(wide);
    return id;
}

// For a property that cannot be read at design time; the value stays null because the read raises
// 394.
const Read kRuntimeOnly{nullptr, E(394)};
// A refused write must also leave the control unmodified, so this pair serves both modes of each
// read-only row.
const Write kReadOnly{E(383), false};
// Marks the control modified, which is not the same as being saved: Password uses this entry and
// is absent from the ten saved names.
const Write kStored{kNone, true};
// The write succeeds but leaves the flag clear, as for Trace or SecurityOptions.
const Write kNotModified{kNone, false};

// The order of the rows matters. The first test runs them one after another on the same control,
// so a row sees what the earlier ones left: Library is refused at run time because the HostAddress
// write came before it, and State is read after the failed MessageSize read. A new row belongs
// where its neighbours' effects do not change its result.
std::vector<Row> Rows() {
    const Value none;
    // Some reads differ from the value written. SecurityOptions takes 0x2000 and reads as decimal
    // "8192"; MultiLine accepts True but still reads "False" without a session; SendData takes a
    // write in both modes and raises 394 on each read. FileName is the reverse of most: readable
    // at design time, when it is empty, but writable only at run time.
    return {
        {"Action", 1, Short(0), kRuntimeOnly, {"0"}, kNotModified, kNotModified},
        {"Debug", 2, Bool(true), kRuntimeOnly, {"True"}, kStored, kStored},
        {"HostAddress", 3, Text("127.0.0.1"), {"127.0.0.1"}, {"127.0.0.1"}, kStored, kStored},
        {"HostName", 4, Text("localhost"), {"localhost"}, {"localhost"}, kStored, kStored},
        {"LastError", 5, Short(0), kRuntimeOnly, {"0"}, kStored, kStored},
        {"LineBreak", 6, Bool(false), {"False"}, {"False"}, kStored, kStored},
        {"Message", 7, Short(3), {"3"}, {"3"}, kStored, kStored},
        {"Password", 8, Text("pw"), kRuntimeOnly, {"pw"}, kStored, kStored},
        {"RecvLen", 9, Short(5), kRuntimeOnly, {"5"}, kStored, kStored},
        {"RemotePort", 10, Short(110), {"110"}, {"110"}, kStored, kStored},
        {"Timeout", 11, Short(30), {"30"}, {"30"}, kStored, kStored},
        {"Username", 12, Text("ann"), {"ann"}, {"ann"}, kStored, kStored},
        {"RemoteService", 13, Text("110"), {"110"}, {"110"}, kStored, kStored},
        {"AutoResolve", 14, Bool(false), {"False"}, {"False"}, kStored, kStored},
        {"Binary", 15, Bool(true), {"True"}, {"True"}, kStored, kStored},
        {"Blocking", 16, Bool(true), {"True"}, {"True"}, kStored, kStored},
        {"Command", 17, Text(""), kRuntimeOnly, {""}, kStored, kStored},
        {"Connected", 18, none, kRuntimeOnly, {"False"}, kReadOnly, kReadOnly},
        {"Handle", 19, none, kRuntimeOnly, {"-1"}, kReadOnly, kReadOnly},
        {"IsBlocked", 20, none, kRuntimeOnly, {"False"}, kReadOnly, kReadOnly},
        {"IsClosed", 21, none, kRuntimeOnly, {"False"}, kReadOnly, kReadOnly},
        {"IsReadable", 22, none, kRuntimeOnly, {"False"}, kReadOnly, kReadOnly},
        {"LocalAddress", 23, none, kRuntimeOnly, {kAny}, kReadOnly, kReadOnly},
        {"LocalName", 24, none, kRuntimeOnly, {kAny}, kReadOnly, kReadOnly},
        {"MessageCount", 25, none, kRuntimeOnly, {"0"}, kReadOnly, kReadOnly},
        // Passed to the library without a session, which refuses the handle.
        {"MessageSize", 26, none, kRuntimeOnly, {nullptr, E(26705)}, kReadOnly, kReadOnly},
        {"RecvData", 27, none, kRuntimeOnly, {nullptr, E(26705)}, kReadOnly, kReadOnly},
        {"RecvNext", 28, none, kRuntimeOnly, {"0"}, kReadOnly, kReadOnly},
        {"ResultCode", 29, none, kRuntimeOnly, {"0"}, kReadOnly, kReadOnly},
        {"ResultString", 30, none, kRuntimeOnly, {""}, kReadOnly, kReadOnly},
        {"Socket", 31, none, kRuntimeOnly, {"-1"}, kReadOnly, kReadOnly},
        // Idle: every error report ends so, the MessageSize read's too.
        {"State", 32, none, kRuntimeOnly, {"1"}, kReadOnly, kReadOnly},
        {"Vendor", 33, none, kRuntimeOnly, {kAny}, kReadOnly, kReadOnly},
        {"Version", 34, none, kRuntimeOnly, {"1.1"}, kReadOnly, kReadOnly},
        // Started by the HostAddress write at run time, so the library is fixed.
        {"Library", 35, Text("WSOCK32.DLL"), kRuntimeOnly, {kAny}, kStored, {E(387), false}},
        {"SocketError", 36, none, kRuntimeOnly, {kAny}, kReadOnly, kReadOnly},
        {"MultiLine", 37, Bool(true), kRuntimeOnly, {"False"}, kNotModified, kNotModified},
        {"Trace", 45, Bool(false), kRuntimeOnly, {"False"}, kNotModified, kNotModified},
        {"TraceFile", 46, Text(""), kRuntimeOnly, {""}, kNotModified, kNotModified},
        {"TraceFlags", 47, Long(0), kRuntimeOnly, {"0"}, kNotModified, kNotModified},
        {"FileName", 49, Text("message.eml"), {""}, {"message.eml"}, {E(394), false}, kNotModified},
        {"SendData", 50, Text("NOOP"), {nullptr, E(394)}, {nullptr, E(394)}, kNotModified, kNotModified},
        {"SendLen", 51, Short(5), kRuntimeOnly, {"5"}, kStored, kStored},
        {"LastMessage", 55, none, kRuntimeOnly, {"0"}, kReadOnly, kReadOnly},
        {"MailboxSize", 56, none, kRuntimeOnly, {"0"}, kReadOnly, kReadOnly},
        {"MessageFrom", 57, none, kRuntimeOnly, {nullptr, E(26705)}, kReadOnly, kReadOnly},
        {"MessageID", 58, none, kRuntimeOnly, {nullptr, E(26705)}, kReadOnly, kReadOnly},
        {"NewPassword", 59, Text("pw2"), kRuntimeOnly, {"pw2"}, kStored, kStored},
        {"HeaderField", 62, Text("Subject"), kRuntimeOnly, {"Subject"}, kStored, kStored},
        {"HeaderValue", 63, none, kRuntimeOnly, {""}, kReadOnly, kReadOnly},
        {"Secure", 65, Bool(true), kRuntimeOnly, {"True"}, kNotModified, kNotModified},
        {"SecureCipher", 66, none, kRuntimeOnly, {"0"}, kReadOnly, kReadOnly},
        {"SecureHash", 67, none, kRuntimeOnly, {"0"}, kReadOnly, kReadOnly},
        {"SecureKeyExchange", 68, none, kRuntimeOnly, {"0"}, kReadOnly, kReadOnly},
        {"SecureProtocol", 69, none, kRuntimeOnly, {"0"}, kReadOnly, kReadOnly},
        {"CipherStrength", 70, none, kRuntimeOnly, {"0"}, kReadOnly, kReadOnly},
        {"HashStrength", 71, none, kRuntimeOnly, {"0"}, kReadOnly, kReadOnly},
        {"CertificateIssued", 72, none, kRuntimeOnly, {""}, kReadOnly, kReadOnly},
        {"CertificateExpires", 73, none, kRuntimeOnly, {""}, kReadOnly, kReadOnly},
        {"CertificateIssuer", 74, none, kRuntimeOnly, {""}, kReadOnly, kReadOnly},
        {"CertificateSubject", 75, none, kRuntimeOnly, {""}, kReadOnly, kReadOnly},
        {"CertificateStatus", 76, none, kRuntimeOnly, {"0"}, kReadOnly, kReadOnly},
        {"SecurityOptions", 77, Long(0x2000), kRuntimeOnly, {"8192"}, kNotModified, kNotModified},
        // Our own: the whole figures behind ids 25, 55, 56 and 26.
        {"MessageCount64", 90, none, kRuntimeOnly, {"0"}, kReadOnly, kReadOnly},
        {"LastMessage64", 91, none, kRuntimeOnly, {"0"}, kReadOnly, kReadOnly},
        {"MailboxSize64", 92, none, kRuntimeOnly, {"0"}, kReadOnly, kReadOnly},
        {"MessageSize64", 93, none, kRuntimeOnly, {nullptr, E(26705)}, kReadOnly, kReadOnly},
    };
}

void CheckRead(ControlHost& host, const Row& row, const Read& expected, const char* when) {
    ControlHost::Outcome read = host.Get(row.name);
    // Tested first because a row that expects an error has a null value, which the string
    // comparison below could not take.
    if (expected.raised != kNone) {
        EXPECT_EQ(Raised(read), expected.raised) << row.name << " read at " << when;
        return;
    }
    // Leaves only this helper, so after a failed read the caller goes on with the next property.
    ASSERT_EQ(read.status, S_OK) << row.name << " read at " << when << ": " << read.description;
    // Compares the text, not the pointer. Such a row, Vendor for one, still needs the successful
    // read checked above, but its value depends on the machine or the library.
    if (std::string(expected.value) != kAny) {
        EXPECT_EQ(AsText(read.result), expected.value) << row.name << " at " << when;
    }
}

TEST(ControlProperties, EveryPropertyReadsAndWritesAsTheTableSays) {
    // Each mode gets a new control, so nothing written at design time can reach the run-time pass.
    for (bool run : {false, true}) {
        const char* when = run ? "run time" : "design time";
        ControlHost host(run ? ControlHost::Mode::Run : ControlHost::Mode::Design);
        for (const Row& row : Rows()) {
            EXPECT_EQ(IdOf(host, row.name), row.id) << row.name;
            host.Save();  // clears the modified flag
            const Write& write = run ? row.runWrite : row.designWrite;
            Value value = row.written;
            if (value.vt == VT_EMPTY) value = Short(1);  // anything: a read-only property refuses it
            ControlHost::Outcome put = host.Put(row.name, value);
            EXPECT_EQ(Raised(put), write.raised) << row.name << " written at " << when << ": " << put.description;
            // Checked between the write and the read, so the flag reflects the write alone. Since
            // Save cleared it just before, a property that should not mark the control cannot
            // inherit the mark of the previous row.
            EXPECT_EQ(host.IsDirty(), write.modified) << row.name << " written at " << when;
            CheckRead(host, row, run ? row.runRead : row.designRead, when);
        }
    }
}

TEST(ControlProperties, MethodsHaveTheirIdsAndOnlyTheTenSettingsAreSaved) {
    ControlHost host;
    // These ids fill the gaps in the property table, such as 38 to 44 between MultiLine and Trace.
    // A host that bound to the numbers early depends on them, so they must not move.
    const std::pair<const char*, DISPID> methods[] = {
        {"Read", 38},       {"Connect", 39},       {"Disconnect", 40}, {"GetHeader", 41},     {"GetMessage", 42},
        {"DeleteMessage", 43}, {"Cancel", 44},     {"StoreMessage", 48}, {"Write", 52},       {"ReadBytes", 53},
        {"WriteBytes", 54}, {"Reset", 60},         {"ChangePassword", 61}, {"SendMessage", 64},
    };
    for (const auto& [name, id] : methods) EXPECT_EQ(IdOf(host, name), id) << name;

    // Every writable property gets a value first, so one that is wrongly saved once it has been
    // set would appear below. The outcome is ignored here because the first test covers it.
    for (const Row& row : Rows())
        if (row.written.vt != VT_EMPTY) host.Put(row.name, row.written);
    std::istringstream saved(host.Save());
    std::set<std::string> names;
    // Save gives one "name=value" per line. The name is cut at the first equals sign, so a value
    // may contain more of them; a line without one counts as a name in full.
    for (std::string line; std::getline(saved, line);) {
        std::string name = line.substr(0, line.find('='));
        // Searching backwards from position 0 can match only the first character, so this skips
        // names that begin with an underscore and keeps those with one further in.
        if (name.rfind('_', 0) != 0) names.insert(name);
    }
    // Compared as whole sets, so an extra name fails just as a missing one does, while the order
    // of the lines does not matter.
    EXPECT_EQ(names, (std::set<std::string>{"AutoResolve", "Binary", "Blocking", "HostAddress", "HostName", "LineBreak",
                                            "RemotePort", "RemoteService", "Timeout", "Username"}));
}

}  // namespace
