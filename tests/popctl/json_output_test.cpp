// popctl --json: one document on stdout for stat, list, uidl, info and
// fetch, a failure's too with the exit status the text run has, and bytes
// from a server that JSON cannot hold as they came.
#include "tests/fixtures/dialog_server.h"
#include "tests/popctl/demo_mailbox_fixture.h"
#include "tests/popctl/terminal_run.h"

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <functional>
#include <numeric>
#include <set>

namespace {

using nlohmann::json;

// What the run printed on stdout: exactly one line, which is one JSON document.
json Document(const RunResult& r) {
    // On empty output find gives npos, and size() - 1 wraps round to that same value, so the
    // one-line check below would pass. This check is what catches a run that printed nothing.
    EXPECT_FALSE(r.out.empty()) << r.err;
    // The first newline must also be the last byte: "{}\n" has size 3 and its newline at 2. A
    // second line, or a missing line end, fails.
    EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << "not one line: " << r.out;
    try {
        return json::parse(r.out);
    } catch (const json::exception& e) {
        // ASSERT_ macros need a void function, so a parse error is recorded here and the caller
        // gets a null document, which ExpectHeader then rejects as not an object.
        ADD_FAILURE() << "not JSON (" << e.what() << "): " << r.out;
        return nullptr;
    }
}

// Whether text has the shape of the mask: '0' a decimal digit, 'X' an
// upper-case hex digit, any other character itself. (No std::regex: GCC
// warns inside it under the sanitizer build.)
bool Shaped(const std::string& text, const std::string& mask) {
    // Equal lengths let the loop index both strings with one i, and make the mask cover the whole
    // text.
    if (text.size() != mask.size()) return false;
    for (std::size_t i = 0; i < mask.size(); ++i) {
        const char c = text[i];
        const bool digit = c >= '0' && c <= '9';
        // The mask character picks the test: "XX" takes "4F" but not "4f", and "00" takes "42" but
        // not "4F". Any other mask character, such as the T, Z, '-' and ':' of a time, must match
        // exactly.
        if (mask[i] == '0' ? !digit : mask[i] == 'X' ? !(digit || (c >= 'A' && c <= 'F')) : c != mask[i])
            return false;
    }
    return true;
}

// Tests the form, not the calendar: digits in the right places and a closing Z. The type is tested
// first because get<std::string>() throws on a value that is not a string.
bool IsUtcTime(const json& value) {
    return value.is_string() && Shaped(value.get<std::string>(), "0000-00-00T00:00:00Z");
}

// Message numbers start at 1 and the list at 0, so message 1 is entry 0. The expected uid is the
// entry's name without its last four characters. at() throws for a number outside the mailbox, 0
// included.
std::string Uid(int number) {
    const std::string& name = TestMessages().at(static_cast<std::size_t>(number - 1)).name;
    return name.substr(0, name.size() - 4);
}

// Adds up the served size of each message, numbered from 1. Both the octets of stat and the bytes
// of a full fetch are held against this sum.
std::uint64_t ServedTotal() {
    std::uint64_t total = 0;
    for (int n = 1; n <= static_cast<int>(TestMessages().size()); ++n) total += DemoMailboxTest::ServedSize(n);
    return total;
}

// Every document names its command and says whether it succeeded.
void ExpectHeader(const json& doc, const std::string& command, bool ok) {
    // value() throws on anything but an object, so the fatal check has to come before the lookups.
    ASSERT_TRUE(doc.is_object()) << doc;
    EXPECT_EQ(doc.value("command", ""), command) << doc;
    // The document is const, and operator[] on a const object must not be asked for a missing key;
    // contains() therefore goes first.
    ASSERT_TRUE(doc.contains("ok") && doc["ok"].is_boolean()) << doc;
    EXPECT_EQ(doc["ok"].get<bool>(), ok) << doc;
    // The error field has to be there exactly when ok is false: a success that carries one fails
    // as much as a failure without one.
    EXPECT_EQ(doc.contains("error"), !ok) << doc;
}

// The listing of messages first..last (or only the one) as list or uidl gives it.
void ExpectListing(const json& doc, std::vector<int> numbers, bool sizes) {
    ASSERT_TRUE(doc["messages"].is_array()) << doc;
    // Fatal, because the loop indexes the array by the expected numbers and would run past the end
    // of a shorter one.
    ASSERT_EQ(doc["messages"].size(), numbers.size()) << doc;
    for (std::size_t i = 0; i < numbers.size(); ++i) {
        const json& m = doc["messages"][i];
        // The parser gives this type to an integer without a sign or a fraction, so "3" in quotes,
        // -3 and 3.0 are all refused.
        ASSERT_TRUE(m["number"].is_number_unsigned()) << m;
        EXPECT_EQ(m["number"].get<int>(), numbers[i]);
        // With a default of "" a missing uid becomes a plain mismatch instead of an exception.
        EXPECT_EQ(m.value("uid", ""), Uid(numbers[i])) << m;
        // Works both ways: list must give a size for each message, and uidl must not give one.
        EXPECT_EQ(m.contains("size"), sizes) << m;
        if (sizes) {
            ASSERT_TRUE(m["size"].is_number_unsigned()) << m;
            EXPECT_EQ(m["size"].get<std::uint64_t>(), DemoMailboxTest::ServedSize(numbers[i])) << m;
        }
    }
}

// One successful run and what its document must hold. The args leave out --json, which the test
// adds, and must begin with the command's name, since the test takes args.front() as the expected
// "command" field.
struct ResultCase {
    const char* name;
    std::vector<std::string> args;  // "DIR" stands for a new directory of the test
    std::function<void(const json&, const std::string& dir)> check;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in its messages;
// without it the struct would be shown as raw bytes.
void PrintTo(const ResultCase& c, std::ostream* os) { *os << c.name; }

// The mailbox fixture is the base that brings the server, and WithParamInterface adds GetParam()
// to it, so each case runs in a fixture of its own.
class JsonResultTest : public DemoMailboxTest, public ::testing::WithParamInterface<ResultCase> {};

TEST_P(JsonResultTest, PrintsOneDocumentWithTheResultsFields) {
    const ResultCase& c = GetParam();
    const std::string dir = work_ / "out";
    std::vector<std::string> args = {"--json"};
    // An argument is replaced only when the whole of it is "DIR". The same path goes to the check,
    // so a case can compare it with the destination in the document.
    for (const std::string& a : c.args) args.push_back(a == "DIR" ? dir : a);
    RunResult r = Popctl(args);
    ASSERT_EQ(r.status, 0) << r.err;
    const json doc = Document(r);
    ExpectHeader(doc, c.args.front(), true);
    // The checks are lambdas returning void, as ASSERT_ needs. A fatal failure leaves just the
    // lambda, so this call stands last, with nothing after it that relies on the result.
    c.check(doc, dir);
}

INSTANTIATE_TEST_SUITE_P(
    Commands, JsonResultTest,
    ::testing::Values(
        ResultCase{"Stat", {"stat"},
                   [](const json& doc, const std::string&) {
                       // The type is settled before the value is read, because get() throws on a
                       // string or null and the failure would then not show the document.
                       ASSERT_TRUE(doc["messages"].is_number_unsigned()) << doc;
                       ASSERT_TRUE(doc["octets"].is_number_unsigned()) << doc;
                       EXPECT_EQ(doc["messages"].get<std::size_t>(), TestMessages().size());
                       EXPECT_EQ(doc["octets"].get<std::uint64_t>(), ServedTotal());
                   }},
        ResultCase{"ListAll", {"list"},
                   [](const json& doc, const std::string&) { ExpectListing(doc, {1, 2, 3, 4}, true); }},
        ResultCase{"ListOne", {"list", "3"},
                   [](const json& doc, const std::string&) { ExpectListing(doc, {3}, true); }},
        ResultCase{"UidlAll", {"uidl"},
                   [](const json& doc, const std::string&) { ExpectListing(doc, {1, 2, 3, 4}, false); }},
        ResultCase{"UidlOne", {"uidl", "2"},
                   [](const json& doc, const std::string&) { ExpectListing(doc, {2}, false); }},
        ResultCase{"InfoWithoutTls", {"info"},
                   [](const json& doc, const std::string&) {
                       EXPECT_TRUE(doc["server"].is_string()) << doc;
                       EXPECT_TRUE(doc["port"].is_number_unsigned()) << doc;
                       EXPECT_TRUE(doc["greeting"].is_string()) << doc;
                       // On a plain connection the tls and certificate fields are null, while STLS
                       // is still among the capabilities. The TLS test further down expects the
                       // opposite of each.
                       EXPECT_EQ(doc["security"], "none");
                       EXPECT_TRUE(doc["tls"].is_null()) << doc;
                       EXPECT_TRUE(doc["certificate"].is_null()) << doc;
                       ASSERT_TRUE(doc["capabilities"].is_array()) << doc;
                       // Read into a set, so the order in which the server lists its capabilities
                       // does not matter.
                       const auto capabilities = doc["capabilities"].get<std::set<std::string>>();
                       EXPECT_EQ(capabilities.count("UIDL"), 1u) << doc;
                       EXPECT_EQ(capabilities.count("STLS"), 1u) << doc;
                   }},
        ResultCase{"FetchIntoADirectory", {"fetch", "--dir", "DIR"},
                   [](const json& doc, const std::string& dir) {
                       // The counts must be present as numbers even when they are zero, as
                       // skipped, deleted and postponed are for a first fetch into a new
                       // directory.
                       for (const char* count : {"fetched", "bytes", "skipped", "deleted", "postponed"})
                           EXPECT_TRUE(doc[count].is_number_unsigned()) << count << ": " << doc;
                       EXPECT_EQ(doc["fetched"].get<std::size_t>(), TestMessages().size());
                       EXPECT_EQ(doc["bytes"].get<std::uint64_t>(), ServedTotal());
                       EXPECT_EQ(doc["skipped"], 0);
                       EXPECT_EQ(doc["deleted"], 0);
                       EXPECT_EQ(doc["postponed"], 0);
                       // With nothing too large the list is an empty array, which is not equal to
                       // null.
                       EXPECT_EQ(doc["oversized"], json::array());
                       // A braced list whose items are all pairs starting with a string becomes a
                       // JSON object, here {"kind": "dir", "path": dir}, and not an array of
                       // arrays.
                       EXPECT_EQ(doc["destination"], json({{"kind", "dir"}, {"path", dir}}));
                   }}),
    [](const ::testing::TestParamInfo<ResultCase>& info) { return std::string(info.param.name); });

class JsonOutputTest : public DemoMailboxTest {};

// The text and the document are two forms of one result.
TEST_F(JsonOutputTest, ListTextAndDocumentAgree) {
    RunResult text = Popctl({"list"});
    RunResult doc = Popctl({"--json", "list"});
    ASSERT_EQ(text.status, 0) << text.err;
    ASSERT_EQ(doc.status, 0) << doc.err;
    const json listing = Document(doc);
    // Rebuilds the text form from the document, one "number size uid" line per message in the
    // document's order, so a difference in order shows as well as one in a value.
    std::string lines;
    for (const json& m : listing["messages"])
        lines += std::to_string(m["number"].get<int>()) + " " + std::to_string(m["size"].get<std::uint64_t>()) + " " +
                 m["uid"].get<std::string>() + "\n";
    EXPECT_EQ(lines, text.out);
}

TEST_F(JsonOutputTest, FetchCountsWhatItLeftOnTheServerAndWhatItHadBefore) {
    const std::string dir = work_ / "out";
    RunResult first = Popctl({"--json", "fetch", "--dir", dir, "--limit", "1"});
    ASSERT_EQ(first.status, 0) << first.err;
    json doc = Document(first);
    EXPECT_EQ(doc["fetched"], 1);
    // With the four messages that the list cases expect, a limit of 1 fetches one and leaves 3.
    EXPECT_EQ(doc["postponed"], TestMessages().size() - 1);

    // The rest, but those larger than the first message stay on the server.
    const std::uint64_t limit = ServedSize(1);
    // Starts as an array so that push_back turns each braced pair list into an object entry,
    // giving [{"number": n, "size": s}, ...] in message order, the form the document must have.
    json oversized = json::array();
    int fetched = 0;
    for (int n = 2; n <= static_cast<int>(TestMessages().size()); ++n) {
        // The limit is inclusive: a message of exactly limit bytes counts as fetched, and one byte
        // more puts it among the oversized.
        if (ServedSize(n) > limit) oversized.push_back({{"number", n}, {"size", ServedSize(n)}});
        else ++fetched;
    }
    // Without a larger message the second run would leave nothing behind, and the test would say
    // nothing about --max-size.
    ASSERT_FALSE(oversized.empty()) << "the test mailbox needs a message larger than the first";
    RunResult second = Popctl({"--json", "fetch", "--dir", dir, "--max-size", std::to_string(limit)});
    ASSERT_EQ(second.status, 0) << second.err;
    doc = Document(second);
    // The one skipped is message 1, which the first run stored in the same directory. Its size
    // equals the limit, so it is not oversized either.
    EXPECT_EQ(doc["skipped"], 1);
    EXPECT_EQ(doc["fetched"], fetched);
    EXPECT_EQ(doc["oversized"], oversized);
    EXPECT_EQ(doc["postponed"], 0);
}

TEST_F(JsonOutputTest, InfoOverTlsGivesTheCertificateWithUtcTimes) {
    RunResult r = Popctl({"--tls=starttls", "--json", "info"});
    ASSERT_EQ(r.status, 0) << r.err;
    const json doc = Document(r);
    ExpectHeader(doc, "info", true);
    EXPECT_EQ(doc["security"], "starttls");
    ASSERT_TRUE(doc["tls"].is_object()) << doc;
    // rfind with position 0 can match only at the start, so this is a prefix test: "TLS 1.2" and
    // "TLS 1.3" both pass.
    EXPECT_EQ(doc["tls"]["protocol"].get<std::string>().rfind("TLS 1.", 0), 0u) << doc;
    EXPECT_TRUE(doc["tls"]["cipher"].is_string()) << doc;
    ASSERT_TRUE(doc["tls"]["cipher_bits"].is_number_unsigned()) << doc;
    EXPECT_GE(doc["tls"]["cipher_bits"].get<int>(), 128);
    const json& certificate = doc["certificate"];
    ASSERT_TRUE(certificate.is_object()) << doc;
    EXPECT_EQ(certificate["status"], "valid");
    EXPECT_EQ(certificate["valid"], true);
    EXPECT_NE(certificate["subject"].get<std::string>().find("CN=localhost"), std::string::npos) << certificate;
    EXPECT_TRUE(certificate["issuer"].is_string()) << certificate;
    // A SHA-256 digest has 32 bytes: one XX here and 31 more from the loop, separated by colons.
    // The letters and digits of "SHA256:" stand for themselves in the mask.
    std::string pairs = "SHA256:XX";
    for (int i = 1; i < 32; ++i) pairs += ":XX";
    EXPECT_TRUE(Shaped(certificate["fingerprint"].get<std::string>(), pairs)) << certificate;
    EXPECT_TRUE(IsUtcTime(certificate["not_before"])) << certificate;
    EXPECT_TRUE(IsUtcTime(certificate["not_after"])) << certificate;
    // Both times have the same fixed-width form with the year first, so comparing them as strings
    // orders them by time.
    EXPECT_LT(certificate["not_before"].get<std::string>(), certificate["not_after"].get<std::string>());
    // The capabilities of the secured channel, which no longer offers STLS.
    EXPECT_EQ(doc["capabilities"].get<std::set<std::string>>().count("STLS"), 0u) << doc;
    // The text shows the same certificate.
    RunResult text = Popctl({"--tls=starttls", "info"});
    // The newline closes the searched text, so a longer fingerprint line that merely begins with
    // this value does not match.
    EXPECT_NE(text.out.find("fingerprint: " + certificate["fingerprint"].get<std::string>() + "\n"),
              std::string::npos)
        << text.out;
}

// With --json on a terminal the progress bar stays off: the terminal shows
// the document and nothing else.
TEST_F(JsonOutputTest, FetchOnATerminalDrawsNoProgressBar) {
    // TerminalRun is given arguments but no environment, so the login variables go into this
    // process's own. The 1 replaces a value that is already set.
    for (const auto& [key, value] : server_.Env()) ::setenv(key.c_str(), value.c_str(), 1);
    TerminalRun run(server_.Args({"--json", "fetch", "--dir", work_ / "out"}));
    ASSERT_EQ(run.Finish(), 0) << run.Seen();
    std::string seen = run.Seen();
    // Keeps size() - 2 below from wrapping round, which would make substr throw.
    ASSERT_GE(seen.size(), 2u);
    ASSERT_EQ(seen.substr(seen.size() - 2), "\r\n") << seen;  // the terminal's line end
    seen.resize(seen.size() - 2);
    // With the closing CR LF cut off, a CR that remains would be something returning to the start
    // of the line, as a progress bar does to redraw itself.
    EXPECT_EQ(seen.find('\r'), std::string::npos) << seen;
    // Document() wants its input to end in one LF, so the line end removed above is put back in
    // that form. The braces build a RunResult of status, stdout and stderr.
    EXPECT_EQ(Document({0, seen + "\n", ""})["fetched"], TestMessages().size());
}

// A failure: the document says why, in the fields a script tests, and the
// exit status is the one the same run without --json has.
struct FailureCase {
    // Becomes part of the test's name, so it may hold only letters and digits and must differ from
    // the other cases' names.
    const char* name;
    // Kept apart from args because these may start with options: in NoServerGiven the first
    // argument is "-u", not the command.
    const char* command;
    std::vector<std::string> args;
    bool againstServer;   // the demo server's address and login before args
    bool serverStopped;   // the server gone: its port refuses
    bool wrongPassword;
    int status;
    int libraryCode;      // 0: none (null)
    std::string cause;
    std::string reply;    // a part of the server's response; "": none (null)
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class JsonFailureTest : public DemoMailboxTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(JsonFailureTest, DocumentSaysWhyAndTheExitStatusStays) {
    const FailureCase& c = GetParam();
    // Stopped before either run, so the text run and the JSON run meet the same refusal.
    if (c.serverStopped) server_.Stop();
    Environment env = server_.Env();
    if (c.wrongPassword) env["POPCTL_TEST_PASSWORD"] = "not-the-password";
    // Both runs share arguments and environment and differ in --json alone, so a change in status
    // or message comes from that option.
    auto run = [&](bool json) {
        std::vector<std::string> args = c.args;
        if (json) args.insert(args.begin(), "--json");
        return RunPopctl(c.againstServer ? server_.Args(args) : args, env);
    };
    const RunResult text = run(false);
    const RunResult r = run(true);
    EXPECT_EQ(text.status, c.status) << text.err;
    // Compared with the text run rather than with the table, which is the promise under test; the
    // line above ties the text run to the table.
    EXPECT_EQ(r.status, text.status) << r.err;
    EXPECT_EQ(text.out, "");
    const json doc = Document(r);
    ExpectHeader(doc, c.command, false);
    const json& error = doc["error"];
    ASSERT_TRUE(error.is_object()) << doc;
    // The message is the line the text run prints.
    const std::string line = text.err.substr(0, text.err.find('\n'));
    // The text line is the message with "popctl: " in front. The default "" makes a missing
    // message a mismatch instead of an exception.
    EXPECT_EQ("popctl: " + error.value("message", ""), line) << doc;
    EXPECT_EQ(error["cause"], c.cause) << doc;
    ASSERT_TRUE(error["exit_code"].is_number_integer()) << doc;
    EXPECT_EQ(error["exit_code"].get<int>(), r.status) << doc;
    // Where no library code applies the field must be null; a 0 in the document would fail.
    if (c.libraryCode == 0) EXPECT_TRUE(error["library_code"].is_null()) << doc;
    else EXPECT_EQ(error["library_code"], c.libraryCode) << doc;
    if (c.reply.empty()) {
        EXPECT_TRUE(error["server_response"].is_null()) << doc;
    } else {
        ASSERT_TRUE(error["server_response"].is_string()) << doc;
        EXPECT_NE(error["server_response"].get<std::string>().find(c.reply), std::string::npos) << doc;
    }
    // Still told on stderr, for the person at the terminal.
    EXPECT_EQ(r.err.substr(0, r.err.find('\n')), line);
}

// The mailbox holds four messages, so 9 is one the server refuses, by list and by uidl alike.
// NoServerGiven runs on its own arguments without the demo server's address, and so has neither a
// library code nor a server response.
INSTANTIATE_TEST_SUITE_P(
    Causes, JsonFailureTest,
    ::testing::Values(
        FailureCase{"WrongPassword", "stat", {"stat"}, true, false, true, EX_NOPERM, 26725, "authentication", "[AUTH]"},
        FailureCase{"ConnectionRefused", "stat", {"stat"}, true, true, false, EX_TEMPFAIL, 26710, "temporary", ""},
        FailureCase{"MessageRefusedByList", "list", {"list", "9"}, true, false, false, EX_PROTOCOL, 26722, "protocol",
                    "no such message"},
        FailureCase{"MessageRefusedByUidl", "uidl", {"uidl", "9"}, true, false, false, EX_PROTOCOL, 26722, "protocol",
                    "no such message"},
        FailureCase{"NoServerGiven", "stat", {"-u", "someone", "stat"}, false, false, false, EX_USAGE, 0, "usage", ""}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

// One account works and the other is refused at login. The document must keep the result of the
// first beside the error of the second, while the top-level error and the exit status report the
// failure.
TEST_F(JsonOutputTest, AllAccountsGivesEachAccountsOutcomeInOneDocument) {
    DialogServer refusing;
    refusing.Send("+OK ready\r\n").Reply("USER demo", "+OK\r\n").Reply("PASS x", "-ERR [AUTH] no\r\n").Silence();
    refusing.Start();
    // The / binds tighter than +, so the path is complete before the strings are joined. The
    // accounts stand in the document in the order written here, which the indexes 0 and 1 below
    // rely on.
    std::string text = Account("first", "dir = " + work_ / "First" + "\n");
    text += "[broken]\nhost = 127.0.0.1\nport = " + std::to_string(refusing.Port()) +
            "\nuser = demo\npassword-env = WRONG_PASSWORD\ntls = none\ndir = " + work_ / "Broken" + "\n";
    Environment env = WithAccounts(text);
    // The account names this variable in password-env, and its value has to be the "x" of the
    // scripted "PASS x".
    env["WRONG_PASSWORD"] = "x";
    RunResult r = RunPopctl({"--json", "fetch", "--all-accounts"}, env);
    EXPECT_EQ(r.status, EX_NOPERM) << r.err;
    const json doc = Document(r);
    ExpectHeader(doc, "fetch", false);
    EXPECT_EQ(doc["error"]["exit_code"], EX_NOPERM) << doc;
    EXPECT_EQ(doc["error"]["cause"], "authentication") << doc;
    ASSERT_TRUE(doc["accounts"].is_array()) << doc;
    ASSERT_EQ(doc["accounts"].size(), 2u) << doc;
    const json& first = doc["accounts"][0];
    EXPECT_EQ(first["account"], "first");
    EXPECT_EQ(first["ok"], true) << first;
    EXPECT_EQ(first["fetched"], TestMessages().size()) << first;
    EXPECT_EQ(first["destination"], json({{"kind", "dir"}, {"path", work_ / "First"}}));
    const json& broken = doc["accounts"][1];
    EXPECT_EQ(broken["account"], "broken");
    EXPECT_EQ(broken["ok"], false) << broken;
    // An account that failed has no counts at all; a fetched of 0 would fail here.
    EXPECT_EQ(broken.count("fetched"), 0u) << broken;
    EXPECT_EQ(broken["error"]["library_code"], 26725) << broken;
    EXPECT_EQ(broken["error"]["exit_code"], EX_NOPERM) << broken;
    // The code is the word in brackets from the scripted reply "-ERR [AUTH] no", without the
    // brackets.
    EXPECT_EQ(broken["error"]["response_code"], "AUTH") << broken;
}

TEST_F(JsonOutputTest, OnlyTheCommandsWithADocumentTakeItAndOnlyOnTheCommandLine) {
    RunResult r = Popctl({"--json", "retr", "1"});
    EXPECT_EQ(r.status, EX_USAGE);
    // A usage error for a command without a document leaves stdout empty, so a script does not get
    // a document it did not expect.
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("--json is for stat, list, uidl, info, fetch and watch"), std::string::npos) << r.err;
    // An output form is the caller's choice, not the account's.
    r = RunPopctl({"-a", "work", "stat"}, WithAccounts(Account("work", "json = yes\n")));
    EXPECT_EQ(r.status, EX_CONFIG) << r.err;
    EXPECT_NE(r.err.find("unknown key \"json\""), std::string::npos) << r.err;
}

// Bytes from the server that JSON cannot carry as they are: quotes and
// backslashes escaped, control characters as \u escapes (nothing raw that
// could drive a terminal), bytes that are not UTF-8 as U+FFFD; UTF-8 kept.
const std::string kHostile = "q\"b\\s\t\x01\x1b[31m\xff\xfe caf\xc3\xa9";
// The value after parsing, with the escapes undone: quote, backslash, tab, 0x01 and ESC are the
// same as sent. 0xff and 0xfe each become one U+FFFD (ef bf bd), while c3 a9 is valid UTF-8 and
// stays, so 20 bytes turn into 24.
const std::string kHostileInJson = "q\"b\\s\t\x01\x1b[31m\xef\xbf\xbd\xef\xbf\xbd caf\xc3\xa9";

// Leaves out the last byte, the document's own newline; i + 1 < size() also holds for empty
// output, where size() - 1 would wrap. The cast matters where char is signed: 0xc3 would be
// negative there and count as below 0x20.
void ExpectNoRawControlBytes(const std::string& out) {
    for (std::size_t i = 0; i + 1 < out.size(); ++i)
        EXPECT_GE(static_cast<unsigned char>(out[i]), 0x20) << "raw byte " << int(out[i]) << " at " << i << ": " << out;
}

// Starts the server itself, so the caller must have scripted the whole dialog before the call.
// WaitDone then checks that the dialog ran to its end, and the caller judges status and output.
RunResult AgainstScript(DialogServer& server, const std::vector<std::string>& command) {
    server.Start();
    std::vector<std::string> args = {"--json", "-H", "127.0.0.1", "-p", std::to_string(server.Port()),
                                     "-u", "u", "--password-env", "PW"};
    args.insert(args.end(), command.begin(), command.end());
    RunResult r = RunPopctl(args, {{"PW", "p"}});
    EXPECT_TRUE(server.WaitDone()) << server.Transcript();
    return r;
}

// A plain TEST, since the script replaces the demo mailbox. It has its own suite name because
// GoogleTest does not let TEST and TEST_F share one.
TEST(JsonOutputBytes, AUidThatIsNotTextComesOutAsValidJson) {
    DialogServer server;
    server.Send("+OK ready\r\n").Reply("USER u", "+OK\r\n").Reply("PASS p", "+OK\r\n").Reply("STAT", "+OK 1 10\r\n");
    server.Reply("UIDL 1", "+OK 1 " + kHostile + "\r\n").Reply("QUIT", "+OK\r\n");
    RunResult r = AgainstScript(server, {"uidl"});
    ASSERT_EQ(r.status, 0) << r.err;
    ExpectNoRawControlBytes(r.out);
    const json doc = Document(r);
    ASSERT_EQ(doc["messages"].size(), 1u) << doc;
    EXPECT_EQ(doc["messages"][0]["uid"], kHostileInJson) << r.out;
}

TEST(JsonOutputBytes, AServerReplyThatIsNotTextComesOutAsValidJson) {
    DialogServer server;
    server.Send("+OK ready\r\n").Reply("USER u", "+OK\r\n").Reply("PASS p", "-ERR " + kHostile + "\r\n").Close();
    RunResult r = AgainstScript(server, {"stat"});
    EXPECT_EQ(r.status, EX_NOPERM) << r.err;
    ExpectNoRawControlBytes(r.out);
    const json doc = Document(r);
    // The response is the text after "-ERR ", with the same replacements as a uid. The message
    // quotes it too, so both fields are checked.
    EXPECT_EQ(doc["error"]["server_response"], kHostileInJson) << r.out;
    EXPECT_NE(doc["error"]["message"].get<std::string>().find(kHostileInJson), std::string::npos) << r.out;
}

}  // namespace
