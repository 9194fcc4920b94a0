// Bad input and refusals: a clear error on stderr, the right exit status,
// and nothing deleted.
#include "tests/fixtures/dialog_server.h"
#include "tests/fixtures/test_certificates.h"
#include "tests/popctl/demo_mailbox_fixture.h"
#include "tests/popctl/terminal_run.h"

#include <algorithm>
#include <arpa/inet.h>
#include <functional>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Runs popctl with bad arguments, refused logins, broken servers and unusable destinations, and
// checks the exit status together with the text on stderr. Usage errors come from a table of
// arguments; the mailbox tests use the demo server of their fixture; the remaining failures are
// played by a DialogServer scripted for the case, which must be started before popctl is pointed
// at its port. The causes of failure are gtest parameters holding a function that sets up the
// situation, runs popctl and returns its result, so one test body judges them alike. The last test
// needs a terminal, because it presses Ctrl-C at the password prompt.
struct ErrorCase {
    std::vector<std::string> args;
    int status;
    std::string err;  // a part of stderr
};

TEST(PopctlUsage, UsageErrorsExitWithTheUsageStatusAndAShortUsage) {
    const std::vector<ErrorCase> cases = {
        {{}, EX_USAGE, "no command given"},
        {{"frobnicate"}, EX_USAGE, "unknown command \"frobnicate\""},
        {{"--frob", "stat"}, EX_USAGE, "unknown option \"--frob\""},
        {{"stat"}, EX_USAGE, "no server: give --host or --account"},
        {{"-H", "127.0.0.1", "--password", "x", "stat"}, EX_USAGE, "never taken from the command line"},
        {{"-H", "127.0.0.1", "retr"}, EX_USAGE, "wrong number of arguments for retr"},
        {{"-H", "127.0.0.1", "retr", "first"}, EX_USAGE, "a message number must be a number"},
        {{"-H", "127.0.0.1", "retr", "0"}, EX_USAGE, "a message number must be a number"},
        {{"-H", "127.0.0.1", "fetch"}, EX_USAGE, "exactly one of --maildir, --mbox, --dir and --mda"},
        {{"-H", "127.0.0.1", "fetch", "--dir", "b", "--mda-timeout", "5"}, EX_USAGE, "go with --mda"},
        {{"-H", "127.0.0.1", "fetch", "--mbox", "a", "--dir", "b"}, EX_USAGE, "exactly one of"},
        {{"-H", "127.0.0.1", "fetch", "--dir", "d", "--new", "--all"}, EX_USAGE, "give --new or --all, not both"},
        {{"-H", "127.0.0.1", "fetch", "--dir", "d", "--max-size", "0"}, EX_USAGE, "--max-size takes a size from 1 byte"},
        {{"-H", "127.0.0.1", "fetch", "--dir", "d", "--max-size", "10x"}, EX_USAGE, "--max-size takes a size"},
        {{"-H", "127.0.0.1", "fetch", "--dir", "d", "--max-size", "k"}, EX_USAGE, "--max-size takes a size"},
        {{"-H", "127.0.0.1", "fetch", "--dir", "d", "--max-size", "-5"}, EX_USAGE, "--max-size takes a size"},
        {{"-H", "127.0.0.1", "fetch", "--dir", "d", "--max-size", "99999999999G"}, EX_USAGE, "--max-size takes a size"},
        {{"-H", "127.0.0.1", "fetch", "--dir", "d", "--limit", "0"}, EX_USAGE, "--limit must be a number from 1"},
        {{"-H", "127.0.0.1", "fetch", "--dir", "d", "--keep-days", "soon"}, EX_USAGE, "--keep-days must be a number"},
        {{"-H", "127.0.0.1", "--tls=sometimes", "stat"}, EX_USAGE, "--tls takes none, starttls or implicit"},
        {{"-H", "127.0.0.1", "-p", "70000", "stat"}, EX_USAGE, "port must be a number from 1 to 65535"},
        {{"-H", "127.0.0.1", "--password-env", "A", "--password-file", "B", "stat"}, EX_USAGE, "at most one password source"},
        {{"-H", "127.0.0.1", "-u", "x", "raw", "PASS", "secret"}, EX_USAGE, "PASS is not taken"},
    };
    for (const auto& c : cases) {
        RunResult r = RunPopctl(c.args);
        // The last argument labels the row in failure messages. The row without arguments needs
        // its own label, since back() on an empty vector is undefined.
        std::string name = c.args.empty() ? "(none)" : c.args.back();
        EXPECT_EQ(r.status, c.status) << name << ": " << r.err;
        // rfind with position 0 can match only at the very start, so this asks whether stderr
        // begins with the prefix.
        EXPECT_EQ(r.err.rfind("popctl: ", 0), 0u) << name << ": " << r.err;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << name << ": " << r.err;
        EXPECT_NE(r.err.find("usage: popctl"), std::string::npos) << name;
        // The usage text belongs on stderr here; a script reading stdout must get nothing it could
        // take for a result.
        EXPECT_EQ(r.out, "");
    }
}

TEST(PopctlUsage, HelpNamesEveryCommandAndEachCommandHasItsOwn) {
    RunResult r = RunPopctl({"--help"});
    EXPECT_EQ(r.status, 0);
    // The exit statuses a wrapper tells apart, each on a line of its own.
    for (int status : {EX_USAGE, EX_NOHOST, EX_UNAVAILABLE, EX_CANTCREAT, EX_IOERR, EX_TEMPFAIL, EX_PROTOCOL,
                       EX_NOPERM, EX_CONFIG, kInterruptedStatus}) {
        // The number is expected right-aligned in four columns at the start of a line, so 64 is
        // looked up as a newline, two spaces, "64" and a space. A status of more than four digits
        // would make the unsigned subtraction wrap.
        std::string number = std::to_string(status);
        EXPECT_NE(r.out.find("\n" + std::string(4 - number.size(), ' ') + number + " "), std::string::npos) << status;
    }
    EXPECT_NE(r.out.find("--debug"), std::string::npos);
    for (const char* command : {"stat", "list", "top", "retr", "fetch", "dele", "header", "sender", "send", "passwd",
                                "raw", "info", "demo"}) {
        // The two leading spaces tie the match to an indented entry, so a command merely mentioned
        // inside a sentence after a single space does not count.
        EXPECT_NE(r.out.find(std::string("  ") + command), std::string::npos) << command;
        // Asking for a command's help must succeed without a server or the arguments the command
        // otherwise requires.
        RunResult own = RunPopctl({command, "--help"});
        EXPECT_EQ(own.status, 0) << command;
        EXPECT_NE(own.out.find(std::string("usage: popctl [options] ") + command), std::string::npos) << own.out;
    }
}

class ErrorsTest : public DemoMailboxTest {
protected:
    // Lists the mailbox in a further run and expects four lines, one for each message still there.
    // A separate run matters because POP3 removes marked messages only when the session ends with
    // QUIT; a deletion made by the run under test would show up here.
    void ExpectMailboxWhole() {
        RunResult r = Popctl({"list"});
        EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 4) << r.out << r.err;
    }
};

TEST_F(ErrorsTest, WrongPasswordFailsWith26725AndTheServersReply) {
    Environment env = server_.Env();
    // Only the password in the copied environment is changed; the arguments stay those of a
    // working login, so the refusal can come from nothing else.
    env["POPCTL_TEST_PASSWORD"] = "not-the-password";
    RunResult r = RunPopctl(server_.Args({"stat"}), env);
    EXPECT_EQ(r.status, EX_NOPERM);
    EXPECT_NE(r.err.find("popctl: User authentication failed"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("(error 26725)\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("[AUTH] authentication failed"), std::string::npos) << r.err;
    // The password that was tried must not be echoed in the error, even though the server's reply
    // is quoted.
    EXPECT_EQ(r.err.find("not-the-password"), std::string::npos);
}

TEST_F(ErrorsTest, MessageTheServerRefusesFailsWith26722AndWritesNothing) {
    std::string file = work_ / "out.eml";
    // Message 9 is beyond the four in the mailbox, so the number is well formed and passes the
    // usage check, and it is the server that refuses it. That is why the status is EX_PROTOCOL and
    // not EX_USAGE.
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"retr", "9", "-o", file}, {"top", "9"}, {"list", "9"}, {"dele", "9"}}) {
        RunResult r = Popctl(args);
        EXPECT_EQ(r.status, EX_PROTOCOL) << args[0];
        EXPECT_NE(r.err.find("(error 26722)"), std::string::npos) << args[0] << ": " << r.err;
        EXPECT_EQ(r.out, "") << args[0];
    }
    // The retr case names an output file in this directory; the refusal must not leave even an
    // empty out.eml behind.
    EXPECT_TRUE(ListDirectory(work_.Path()).empty());
    ExpectMailboxWhole();
}

TEST_F(ErrorsTest, PasswordFileReadableByOthersIsRefused) {
    std::string file = work_ / "password";
    // Mode 0640 lets the group read the file, which is enough for the refusal. The content is the
    // right password, so the login would work if the mode were ignored.
    WriteFile(file, server_.Get("password") + "\n", 0640);
    // The arguments are spelled out so that the file is the only password source named.
    RunResult r = RunPopctl({"-H", server_.Get("address"), "-p", server_.Get("port"), "-u", "demo",
                             "--password-file", file, "stat"});
    EXPECT_EQ(r.status, EX_CONFIG);
    EXPECT_NE(r.err.find("has mode 0640"), std::string::npos) << r.err;
    // The message may name the file and its mode but not what was read from it.
    EXPECT_EQ(r.err.find(server_.Get("password")), std::string::npos);
}

TEST_F(ErrorsTest, NoPasswordSourceWithoutATerminalIsAnError) {
    // Neither --password-env nor --password-file is given, and without a terminal there is nobody
    // to prompt, so this is a configuration error and not a refused login.
    RunResult r = RunPopctl({"-H", server_.Get("address"), "-p", server_.Get("port"), "-u", "demo", "stat"});
    EXPECT_EQ(r.status, EX_CONFIG);
    EXPECT_NE(r.err.find("no password source"), std::string::npos) << r.err;
}

TEST_F(ErrorsTest, UnwritableDestinationFailsBeforeAnythingIsDeleted) {
    // A path below a regular file cannot be made, whoever runs the test.
    WriteFile(work_ / "plain", "x");
    for (const char* option : {"--maildir", "--mbox", "--dir"}) {
        // With --delete, messages would be lost if popctl removed them without having stored them.
        // Each kind of destination lies below the regular file "plain", so none can be created.
        RunResult r = Popctl({"fetch", option, work_ / "plain/inbox", "--delete"});
        EXPECT_EQ(r.status, EX_CANTCREAT) << option;
        EXPECT_NE(r.err.find("popctl: "), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("plain"), std::string::npos) << r.err;
    }
    // Checked once after the three runs: a deletion by any of them would leave fewer than four
    // lines.
    ExpectMailboxWhole();
}

}  // namespace

namespace {

// The error line says what a refusal's response code means, and the exit
// status tells waiting (75) from fixing something.
TEST(PopctlErrorLine, NamesWhatTheResponseCodeSaysAndExitsByIt) {
    // The replies are written without a line ending, which is added when the server is scripted.
    // An unknown code such as X-OWN/THING is repeated by name and, like a reply with no code,
    // exits with EX_NOPERM, the status of refused credentials.
    struct Case {
        std::string reply;
        std::string said;  // a part of stderr; "" : no reason given
        int status;
    } cases[] = {
        {"-ERR [IN-USE] Mailbox is locked", ": the mailbox is locked by another client (IN-USE); server: [IN-USE]",
         EX_TEMPFAIL},
        {"-ERR [LOGIN-DELAY] wait", ": the server wants more time between logins (LOGIN-DELAY); server:", EX_TEMPFAIL},
        {"-ERR [AUTH] Authentication failed", ": the server refused the credentials (AUTH); server:", EX_NOPERM},
        {"-ERR [SYS/TEMP] try later", ": a temporary failure of the server; try again later (SYS/TEMP); server:",
         EX_TEMPFAIL},
        {"-ERR [SYS/PERM] broken", ": a lasting failure of the server (SYS/PERM); server:", EX_UNAVAILABLE},
        {"-ERR [X-OWN/THING] odd", ": response code X-OWN/THING; server:", EX_NOPERM},
        {"-ERR no code", "", EX_NOPERM},
    };
    for (const Case& c : cases) {
        // A new server for each row, because a script is played once and ends with Close.
        DialogServer server;
        server.Send("+OK ready\r\n").Reply("USER u", "+OK\r\n").Reply("PASS p", c.reply + "\r\n").Close();
        server.Start();
        RunResult r = RunPopctl({"-H", "127.0.0.1", "-p", std::to_string(server.Port()), "-u", "u", "--password-env",
                                 "PW", "stat"},
                                {{"PW", "p"}});
        // Confirms that the dialog ran through USER and PASS to its end, so the error below stems
        // from the PASS reply and not from an earlier break.
        EXPECT_TRUE(server.WaitDone()) << server.Transcript();
        EXPECT_EQ(r.status, c.status) << c.reply;
        EXPECT_EQ(r.err.rfind("popctl: User authentication failed (user u)", 0), 0u) << r.err;
        // Without a response code no reason may be put in: the server's text must follow the user
        // name directly. Searching for the empty string would succeed on any output, so this row
        // needs its own check.
        if (c.said.empty())
            EXPECT_NE(r.err.find("(user u); server: no code (error 26725)\n"), std::string::npos) << r.err;
        else
            EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
    }
}

}  // namespace

namespace {

// Each cause of failure: its line says what failed and why and what to try
// (the words below, in order), and its exit status names the cause.
struct Cause {
    // Serves as the gtest name too, so it must be unique and hold only letters, digits and
    // underscores. A name containing "Certificate" also makes the test skip when the openssl
    // program is not available.
    const char* name;
    // Runs popctl against what the cause needs (a scripted server, a port
    // nobody listens on, certificates).
    std::function<RunResult()> run;
    // Compared exactly, so two causes share a status only where a wrapper should treat them alike,
    // such as a refused connection and a locked mailbox, which both exit with EX_TEMPFAIL.
    int status;
    std::vector<std::string> words;
};

// gtest finds this by argument-dependent lookup, so it must stay in the namespace of Cause.
// Without it a failure would print the raw bytes of the struct.
void PrintTo(const Cause& c, std::ostream* os) { *os << c.name; }

// Builds the arguments for a login as u on the given local port; more holds further options and
// then the command. The password is taken from the variable PW, which the caller must put in the
// environment of the run.
std::vector<std::string> To(int port, std::vector<std::string> more) {
    std::vector<std::string> args = {"-H", "127.0.0.1", "-p", std::to_string(port), "-u", "u", "--password-env", "PW"};
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

// Starts a server the caller has already scripted, runs popctl against it and waits for the dialog
// to end. The outcome of WaitDone is not checked, since these causes are judged by what popctl
// says and how it exits.
RunResult Against(DialogServer& server, std::vector<std::string> more) {
    server.Start();
    RunResult r = RunPopctl(To(server.Port(), std::move(more)), {{"PW", "p"}});
    server.WaitDone();
    return r;
}

// The login refused with reply.
RunResult LoginRefused(const std::string& reply) {
    DialogServer server;
    server.Send("+OK ready\r\n").Reply("USER u", "+OK\r\n").Reply("PASS p", reply).Close();
    return Against(server, {"stat"});
}

// A port of 127.0.0.1 bound by this process but not listening: a connect
// to it is refused for as long as the socket is held.
RunResult Refused() {
    // The port in the zeroed address is 0, so bind lets the kernel pick a free one, and
    // getsockname then writes the chosen port back into the address for the run below. If the
    // setup fails, the empty result has no "popctl: " line and the test fails on that.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return {};
    RunResult r = RunPopctl(To(ntohs(address.sin_port), {"stat"}), {{"PW", "p"}});
    ::close(fd);
    return r;
}

// An implicit TLS server presenting certificate name of the test CA; the CA
// is trusted unless trusted is false.
RunResult Certificate(const std::string& name, bool trusted = true) {
    TestCertificates certificates;
    // A failed setup is returned as a result with status -1 and the reason in place of stderr, so
    // the test fails and prints why.
    if (!certificates.Make()) return {-1, "", certificates.Why()};
    DialogServer server;
    TestKeyPair pair = certificates.Server(name);
    DialogServer::TlsOptions tls;
    tls.certificate = pair.certificate;
    tls.key = pair.key;
    server.StartTls(tls).Silence();
    server.Start();
    TempDir nothing;
    // An empty file stands for a trust store without any authority.
    WriteFile(nothing / "empty.pem", "");
    // OpenSSL reads these two variables in place of its built-in locations. The directory holds no
    // usable certificates in either case, so the authorities installed on the machine cannot
    // change the outcome; only the file decides whether the test CA is known.
    Environment env = {{"PW", "p"},
                       {"SSL_CERT_FILE", trusted ? certificates.Ca() : nothing / "empty.pem"},
                       {"SSL_CERT_DIR", nothing.Path()}};
    // The run has to finish inside this function, as the certificates and the temporary directory
    // belong to its local objects.
    RunResult r = RunPopctl(To(server.Port(), {"--tls=implicit", "stat"}), env);
    server.WaitDone();
    return r;
}

class PopctlCause : public ::testing::TestWithParam<Cause> {};

TEST_P(PopctlCause, SaysWhatFailedWhyAndWhatToTryAndExitsByTheCause) {
    const Cause& c = GetParam();
    // Certificates are made with the openssl program, so these causes are skipped, not failed, on
    // a machine without it.
    if (std::string(c.name).find("Certificate") != std::string::npos && !TestCertificates::Available())
        GTEST_SKIP() << "the openssl program is not installed";
    RunResult r = c.run();
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.err.rfind("popctl: ", 0), 0u) << r.err;
    // Each word is searched for after the end of the one before, which checks the order and leaves
    // room for changing parts: "port " and ": Connection refused" match whatever port number
    // stands between them. A missing word leaves the position alone, so the later ones are still
    // checked and reported.
    std::size_t at = 0;
    for (const std::string& word : c.words) {
        std::size_t found = r.err.find(word, at);
        EXPECT_NE(found, std::string::npos) << "\"" << word << "\" in: " << r.err;
        if (found != std::string::npos) at = found + word.size();
    }
    // The password is the single letter p, which occurs in ordinary words, so only its quoted form
    // can be ruled out.
    EXPECT_EQ(r.err.find("\"p\""), std::string::npos) << r.err;
}

// The functions are stored here and called only in the test body, so registering the causes starts
// no server and makes no certificates. The CertificateUnknownIssuer row uses the "good"
// certificate with trust turned off, so the missing authority is the one thing wrong with it.
INSTANTIATE_TEST_SUITE_P(
    Causes, PopctlCause,
    ::testing::Values(
        Cause{"Usage", [] { return RunPopctl({"-u", "u", "stat"}); }, EX_USAGE, {"no server", "usage: popctl"}},
        Cause{"UnknownHost",
              [] { return RunPopctl({"-H", "no-such-host.invalid", "-u", "u", "--password-env", "PW", "stat"}); },
              EX_NOHOST,
              {"cannot find the address of no-such-host.invalid", "check the host name", "(error 26708)\n"}},
        Cause{"ConnectionRefused", Refused, EX_TEMPFAIL,
              {"cannot connect to 127.0.0.1 port ", ": Connection refused", "is the server running", "(error 26710)"}},
        Cause{"NoGreetingInTime",
              [] {
                  DialogServer server;
                  // The server accepts the connection but never greets, so the one-second timeout
                  // has to end the wait.
                  server.Silence();
                  return Against(server, {"--timeout", "1", "stat"});
              },
              EX_IOERR,
              {"no greeting from 127.0.0.1 port ", "within 1 seconds", "--tls=implicit", "(error 26711)"}},
        Cause{"NoStls",
              [] {
                  DialogServer server;
                  // The plain greeting arrives as usual; the refusal comes only when popctl asks
                  // to switch to TLS, and it must not go on to log in unencrypted.
                  server.Send("+OK ready\r\n").Reply("STLS", "-ERR no TLS here\r\n").Close();
                  return Against(server, {"--tls=starttls", "stat"});
              },
              EX_UNAVAILABLE,
              {"does not offer STLS", "server: -ERR no TLS here", "--tls=implicit", "(error 26782)"}},
        Cause{"ImplicitTlsOnThePlainPort",
              [] {
                  DialogServer server;
                  // The client expects a TLS handshake but gets the text of a POP3 greeting. That
                  // greeting is what lets the error suggest --tls=starttls, the reverse of the
                  // advice given when no greeting comes.
                  server.Send("+OK ready\r\n").Silence();
                  return Against(server, {"--tls=implicit", "--timeout", "2", "stat"});
              },
              EX_IOERR,
              {"the TLS handshake with 127.0.0.1 port ", "plain POP3 on this port", "--tls=starttls",
               "(error 26711)"}},
        Cause{"CertificateExpired", [] { return Certificate("expired"); }, EX_NOPERM,
              {"certificate of 127.0.0.1 is not trusted: it expired on 2020-01-31 00:00:00 UTC", "subject ",
               "CN=localhost", "valid 2020-01-01 00:00:00 UTC to 2020-01-31", "--ca-file", "--fingerprint",
               "(error 26784)"}},
        Cause{"CertificateNotYetValid", [] { return Certificate("not-yet-valid"); }, EX_NOPERM,
              {"it is not yet valid (valid from 2099-01-01 00:00:00 UTC)", "CN=localhost", "(error 26784)"}},
        Cause{"CertificateHostMismatch", [] { return Certificate("wrong-host"); }, EX_NOPERM,
              {"it is not issued for 127.0.0.1", "subject ", "CN=mail.example.test", "(error 26784)"}},
        Cause{"CertificateUnknownIssuer", [] { return Certificate("good", false); }, EX_NOPERM,
              {"it is issued by an unknown authority (", "CN=Pop Test CA", "--ca-file", "(error 26784)"}},
        Cause{"CertificateSelfSigned", [] { return Certificate("self-signed"); }, EX_NOPERM,
              {"it is self-signed", "O=Elsewhere", "--fingerprint", "(error 26784)"}},
        Cause{"BadPassword", [] { return LoginRefused("-ERR [AUTH] wrong password\r\n"); }, EX_NOPERM,
              {"User authentication failed (user u)", "server: [AUTH] wrong password", "(error 26725)"}},
        Cause{"MailboxInUse", [] { return LoginRefused("-ERR [IN-USE] locked\r\n"); }, EX_TEMPFAIL,
              {"locked by another client (IN-USE)", "(error 26725)"}},
        Cause{"TemporaryServerFailure", [] { return LoginRefused("-ERR [SYS/TEMP] later\r\n"); }, EX_TEMPFAIL,
              {"try again later (SYS/TEMP)", "(error 26725)"}},
        Cause{"LastingServerFailure", [] { return LoginRefused("-ERR [SYS/PERM] broken\r\n"); }, EX_UNAVAILABLE,
              {"a lasting failure of the server (SYS/PERM)", "(error 26725)"}},
        Cause{"CannotWriteTheDestination",
              [] {
                  TempDir work;
                  WriteFile(work / "plain", "x");
                  // No server is started for port 1, yet the status asked for is that of the
                  // destination and not of a failed connect, so the destination has to be looked
                  // at first.
                  return RunPopctl(To(1, {"fetch", "--maildir", work / "plain/inbox"}), {{"PW", "p"}});
              },
              EX_CANTCREAT, {"plain is not a directory"}},
        Cause{"ProtocolError",
              [] {
                  DialogServer server;
                  // The login succeeds, and then STAT is answered with a line that starts with
                  // neither +OK nor -ERR, which POP3 does not allow.
                  server.Send("+OK ready\r\n")
                      .Reply("USER u", "+OK\r\n")
                      .Reply("PASS p", "+OK\r\n")
                      .Reply("STAT", "* what\r\n")
                      .Close();
                  return Against(server, {"stat"});
              },
              EX_PROTOCOL, {"(STAT)", "(error 26727)"}},
        Cause{"ConnectionLost",
              [] {
                  DialogServer server;
                  // The server takes LIST 1 and closes without answering. The loss therefore falls
                  // in the middle of a command, after STAT has reported one message of 10 bytes.
                  server.Send("+OK ready\r\n")
                      .Reply("USER u", "+OK\r\n")
                      .Reply("PASS p", "+OK\r\n")
                      .Reply("STAT", "+OK 1 10\r\n")
                      .Expect("LIST 1")
                      .Close();
                  return Against(server, {"list", "1"});
              },
              EX_IOERR, {"(error 26717)"}}),
    [](const ::testing::TestParamInfo<Cause>& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// Ctrl-C at the password prompt is an interrupt, not an empty password;
// nothing but the connect reached the server.
TEST(PopctlInterrupt, CtrlCAtThePasswordPromptIsAnInterrupt) {
    DialogServer server;
    server.Send("+OK ready\r\n").Silence();
    server.Start();
    // No password source is given, and on a terminal that leads to the prompt.
    TerminalRun run({"-H", "127.0.0.1", "-p", std::to_string(server.Port()), "-u", "u", "stat"});
    // The key may be sent only once the prompt has appeared, otherwise the interrupt would hit
    // another stage of the run. ASSERT stops the test here if it never does.
    ASSERT_TRUE(run.WaitFor("password for u@127.0.0.1: ")) << run.Seen();
    // Byte 3 is what a terminal sends for Ctrl-C.
    run.Keys("\x03");
    EXPECT_EQ(run.Finish(), kInterruptedStatus) << run.Seen();
    EXPECT_NE(run.Seen().find("popctl: interrupted at the password prompt; nothing was sent"), std::string::npos)
        << run.Seen();
    // Guards against the interrupt being read as an empty line and reported as an empty password.
    EXPECT_EQ(run.Seen().find("empty"), std::string::npos) << run.Seen();
    EXPECT_TRUE(server.WaitDone()) << server.Transcript();
    // The greeting went out, but not even USER or QUIT may have come back.
    EXPECT_EQ(server.Received(), "");
}

}  // namespace
