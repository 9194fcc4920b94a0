// The password (or token) popctl takes: one line from its file or command,
// a password file that is a regular file, a user name that stays one
// command line, and no copy of the secret left in popctl's memory once the
// login has sent it.
#include "tests/fixtures/dialog_server.h"
#include "tests/popctl/popctl_runner.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iomanip>
#include <random>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

// A short wait for replies: a refused password that went out anyway gets
// none, and fails the test soon.
std::vector<std::string> Args(const DialogServer& server, const std::string& user, std::vector<std::string> more) {
    std::vector<std::string> args = {"-H", "127.0.0.1", "-p", std::to_string(server.Port()), "-u", user,
                                     "--timeout", "3"};
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

// The server's side of "stat" with this password: the login, its STAT and
// "QUIT".
void ScriptStat(DialogServer& server, const std::string& password) {
    server.Send("+OK ready\r\n")
        .Reply("USER u", "+OK\r\n")
        .Reply("PASS " + password, "+OK\r\n")
        .Reply("STAT", "+OK 0 0\r\n")
        .Reply("QUIT", "+OK\r\n");
}

struct PasswordText {
    const char* name;
    std::string text;  // the file's bytes, which the command prints too
    std::string sent;  // the password that goes out; "" when refused
    std::string err;   // a part of stderr when refused
};

void PrintTo(const PasswordText& p, std::ostream* os) { *os << p.name; }

class PasswordTextTest : public ::testing::TestWithParam<PasswordText> {};

TEST_P(PasswordTextTest, OneLineEndIsDroppedAndAnyOtherLineBreakRefusedBeforeSending) {
    const PasswordText& c = GetParam();
    TempDir work;
    const std::string file = work / "password";
    WriteFile(file, c.text, 0600);
    for (const std::vector<std::string>& source :
         {std::vector<std::string>{"--password-file", file}, {"--password-command", "cat '" + file + "'"}}) {
        DialogServer server;
        if (c.sent.empty()) server.Send("+OK ready\r\n").Silence();
        else ScriptStat(server, c.sent);
        server.Start();
        std::vector<std::string> more = source;
        more.push_back("stat");
        RunResult r = RunPopctl(Args(server, "u", more));
        if (c.sent.empty()) {
            EXPECT_EQ(r.status, EX_CONFIG) << source[0];
            EXPECT_NE(r.err.find(c.err), std::string::npos) << source[0] << ": " << r.err;
            EXPECT_EQ(r.err.find("cret"), std::string::npos) << source[0] << ": " << r.err;
            EXPECT_TRUE(server.WaitDone()) << server.Transcript();
            EXPECT_EQ(server.Received(), "") << source[0];
        } else {
            EXPECT_EQ(r.status, 0) << source[0] << ": " << r.err;
            EXPECT_TRUE(server.WaitDone()) << source[0] << ": " << server.Transcript();
        }
    }
}

const char kMoreThanOneLine[] = "holds more than one line";

INSTANTIATE_TEST_SUITE_P(
    Texts, PasswordTextTest,
    ::testing::Values(PasswordText{"EndsWithLf", "s3cret\n", "s3cret", ""},
                      PasswordText{"EndsWithCrLf", "s3cret\r\n", "s3cret", ""},
                      PasswordText{"NoLineEnd", "s3cret", "s3cret", ""},
                      PasswordText{"BlanksAreKept", " s3 cret \n", " s3 cret ", ""},
                      PasswordText{"ASecondLine", "s3cret\nsecond line\n", "", kMoreThanOneLine},
                      PasswordText{"TwoLineEnds", "s3cret\n\n", "", kMoreThanOneLine},
                      PasswordText{"CrLfAndMore", "s3cret\r\nmore", "", kMoreThanOneLine},
                      PasswordText{"CrInside", "s3\rcret\n", "", kMoreThanOneLine},
                      PasswordText{"LfInsideWithoutAnEnd", "s3\ncret", "", kMoreThanOneLine},
                      PasswordText{"ALoneCrAtTheEnd", "s3cret\r", "", kMoreThanOneLine},
                      PasswordText{"Nul", std::string("s3\0cret\n", 8), "", "holds a NUL byte"},
                      PasswordText{"OnlyALineEnd", "\n", "", "the password is empty"}),
    [](const ::testing::TestParamInfo<PasswordText>& info) { return std::string(info.param.name); });

TEST(PopctlToken, ATokenOfMoreThanOneLineIsRefusedBeforeSending) {
    DialogServer server;
    server.Send("+OK ready\r\n").Silence();
    server.Start();
    RunResult r = RunPopctl(Args(server, "u", {"--auth=xoauth2", "--token-command", "printf 'tok-123\\nignored\\n'",
                                               "--allow-unsecured-auth", "stat"}));
    EXPECT_EQ(r.status, EX_CONFIG);
    EXPECT_NE(r.err.find("the token command's output holds more than one line"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("tok-123"), std::string::npos) << r.err;
    EXPECT_TRUE(server.WaitDone()) << server.Transcript();
    EXPECT_EQ(server.Received(), "");
}

struct FileKind {
    const char* name;
    // Makes path (in a private directory) what the case needs; "" or an
    // error text.
    std::string (*make)(const std::string& path, const std::string& privateFile);
    bool taken;
};

void PrintTo(const FileKind& k, std::ostream* os) { *os << k.name; }

class PasswordFileKindTest : public ::testing::TestWithParam<FileKind> {};

TEST_P(PasswordFileKindTest, OnlyARegularFileIsReadAndNothingWaits) {
    TempDir work;
    const std::string privateFile = work / "private";
    WriteFile(privateFile, "s3cret\n", 0600);
    const std::string path = work / "source";
    const std::string failed = GetParam().make(path, privateFile);
    ASSERT_EQ(failed, "");
    DialogServer server;
    if (GetParam().taken) ScriptStat(server, "s3cret");
    else server.Send("+OK ready\r\n").Silence();
    server.Start();
    // A FIFO without a writer would hold an open that waits for ever.
    RunResult r = RunPopctl(Args(server, "u", {"--password-file", path, "stat"}), {}, "", 10);
    if (GetParam().taken) {
        EXPECT_EQ(r.status, 0) << r.err;
    } else {
        EXPECT_EQ(r.status, EX_CONFIG) << r.err;
        EXPECT_NE(r.err.find("the password file " + path + " is not a regular file"), std::string::npos) << r.err;
        EXPECT_EQ(server.Received(), "");
    }
    EXPECT_TRUE(server.WaitDone()) << server.Transcript();
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, PasswordFileKindTest,
    ::testing::Values(
        FileKind{"Fifo",
                 [](const std::string& path, const std::string&) {
                     return ::mkfifo(path.c_str(), 0600) == 0 ? "" : std::string(std::strerror(errno));
                 },
                 false},
        FileKind{"Directory",
                 [](const std::string& path, const std::string&) {
                     return ::mkdir(path.c_str(), 0700) == 0 ? "" : std::string(std::strerror(errno));
                 },
                 false},
        FileKind{"Device",
                 [](const std::string& path, const std::string&) {
                     return ::symlink("/dev/null", path.c_str()) == 0 ? "" : std::string(std::strerror(errno));
                 },
                 false},
        // The file itself is checked, wherever a link points.
        FileKind{"LinkToAPrivateFile",
                 [](const std::string& path, const std::string& privateFile) {
                     return ::symlink(privateFile.c_str(), path.c_str()) == 0 ? "" : std::string(std::strerror(errno));
                 },
                 true}),
    [](const ::testing::TestParamInfo<FileKind>& info) { return std::string(info.param.name); });

TEST(PopctlUserName, ALineBreakIsRefusedByPopctlWithoutQuotingTheGreeting) {
    for (const char* user : {"u\rx", "u\nx", "u\r\nDELE 1"}) {
        DialogServer server;
        server.Send("+OK ready <1.2@host>\r\n").Silence();
        server.Start();
        RunResult r = RunPopctl(Args(server, user, {"--password-env", "PW", "stat"}), {{"PW", "s3cret"}});
        EXPECT_EQ(r.status, EX_DATAERR);
        EXPECT_EQ(r.err, "popctl: the user name holds a line break (CR or LF); nothing was sent\n");
        EXPECT_EQ(server.Received(), "");
    }
}

// How often needle occurs in the readable memory of process pid; -1 when
// that memory cannot be read (no ptrace right over it).
long CountInMemory(pid_t pid, const std::string& needle) {
    int mem = ::open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
    if (mem < 0) return -1;
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    long count = 0;
    bool readSome = false;
    std::string line;
    std::vector<char> chunk(1 << 20);
    while (std::getline(maps, line)) {
        unsigned long start = 0, end = 0;
        char perms[5] = {};
        if (std::sscanf(line.c_str(), "%lx-%lx %4s", &start, &end, perms) != 3 || perms[0] != 'r') continue;
        // Sanitizer shadow and reserved ranges are huge and hold no data of
        // the program's own.
        if (end - start > (1ul << 30)) continue;
        std::string tail;  // the end of the previous chunk, for a match across two
        for (unsigned long at = start; at < end;) {
            std::size_t want = std::min<unsigned long>(chunk.size(), end - at);
            ssize_t n = ::pread(mem, chunk.data(), want, static_cast<off_t>(at));
            if (n <= 0) break;
            readSome = true;
            std::string text = tail + std::string(chunk.data(), static_cast<std::size_t>(n));
            for (std::size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++count;
            tail = text.size() >= needle.size() ? text.substr(text.size() - needle.size() + 1) : text;
            at += static_cast<unsigned long>(n);
        }
    }
    ::close(mem);
    return readSome ? count : -1;
}

std::string RandomText(const char* prefix) {
    std::mt19937_64 random{std::random_device{}()};
    std::ostringstream text;
    text << prefix << std::hex;
    for (int k = 0; k < 4; ++k) text << std::setw(16) << std::setfill('0') << random();
    return text.str();
}

std::string Base64(const std::string& bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

struct SecretSource {
    const char* name;
    bool token;   // XOAUTH2 with a token command, else USER/PASS
    bool command; // the secret printed by a command, else read from the file
};

void PrintTo(const SecretSource& s, std::ostream* os) { *os << s.name; }

class SecretInMemoryTest : public ::testing::TestWithParam<SecretSource> {};

// The secret is long and random, so no other text of popctl holds it. What
// is looked for is the end of each form of it: the allocator writes its
// own data over the first bytes of a freed block, not over the rest.
std::string Tail(const std::string& form) { return form.substr(form.size() - 32); }

TEST_P(SecretInMemoryTest, NoCopyIsLeftOnceTheLoginIsOver) {
    const SecretSource& source = GetParam();
    const std::string secret = RandomText("secret-");
    TempDir work;
    const std::string file = work / "secret";
    WriteFile(file, secret + "\n", 0600);

    // The forms of it that are looked for: as read, and as sent.
    std::vector<std::string> forms = {secret};
    if (source.token) forms.push_back(Base64("user=u\1auth=Bearer " + secret + "\1\1"));

    DialogServer server;
    server.Send("+OK ready\r\n");
    if (source.token)
        server.Reply("AUTH XOAUTH2 " + forms[1], "+OK\r\n");
    else
        server.Reply("USER u", "+OK\r\n").Reply("PASS " + secret, "+OK\r\n");
    // The fetch stalls at its first command after the login.
    server.Reply("STAT", "+OK 1 10\r\n").Expect("LIST").Silence();
    server.Start();

    std::vector<std::string> more;
    if (source.token) more = {"--auth=xoauth2", "--allow-unsecured-auth", "--token-command", "cat '" + file + "'"};
    else if (source.command) more = {"--password-command", "cat '" + file + "'"};
    else more = {"--password-file", file};
    more.insert(more.end(), {"fetch", "--dir", work / "mail"});

    std::vector<long> copies;
    long marks = -2;
    bool stalled = false;
    RunResult r = RunPopctlWatched(Args(server, "u", more), {}, [&](pid_t pid) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!(stalled = server.Received().find("LIST\r\n") != std::string::npos) &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // popctl waits for the server now, so its memory holds still; a scan
        // that sees nothing of popctl's own (a read cut short on a loaded
        // machine) is taken again.
        for (int attempt = 0; stalled && attempt < 3 && marks <= 0; ++attempt) {
            copies.clear();
            for (const std::string& form : forms) copies.push_back(CountInMemory(pid, Tail(form)));
            // What popctl surely holds: the scan sees its memory.
            marks = CountInMemory(pid, work / "mail");
        }
        ::kill(pid, SIGKILL);
    });
    ASSERT_TRUE(stalled) << r.err << server.Transcript();
    if (marks < 0) GTEST_SKIP() << "popctl's memory cannot be read here (/proc/PID/mem refused)";
    EXPECT_GT(marks, 0) << "the scan found nothing of popctl's own";
    for (std::size_t k = 0; k < forms.size(); ++k)
        EXPECT_EQ(copies[k], 0) << "copies of the secret left in popctl's memory, " << (k == 0 ? "as read" : "as sent");
}

INSTANTIATE_TEST_SUITE_P(Sources, SecretInMemoryTest,
                         ::testing::Values(SecretSource{"PasswordFile", false, false},
                                           SecretSource{"PasswordCommand", false, true},
                                           SecretSource{"TokenCommand", true, true}),
                         [](const ::testing::TestParamInfo<SecretSource>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
