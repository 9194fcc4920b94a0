// popctl's SASL login: the options, the refusal without TLS, the token from
// its command, a scripted server that offers only SASL over TLS, and
// Dovecot's PLAIN over STLS.
#include "tests/fixtures/dialog_server.h"
#include "tests/fixtures/dovecot_fixture.h"
#include "tests/fixtures/test_certificates.h"
#include "tests/popctl/popctl_runner.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace {

// args follow the host and user options; err is a fragment that may stand anywhere in stderr.
struct UsageCase {
    std::vector<std::string> args;
    std::string err;
};

// No server is started and no port is given: each of these mistakes must be found from the options
// alone. The token is tried under two option names, once as a separate word and once after an
// equals sign.
TEST(PopctlSaslOptions, UsageErrors) {
    const std::vector<UsageCase> cases = {
        {{"--token", "abc", "stat"}, "a token is never taken from the command line; use --token-command"},
        {{"--access-token=abc", "stat"}, "a token is never taken from the command line"},
        {{"--auth=kerberos", "stat"}, "--auth takes user, apop, plain or xoauth2"},
        {{"--auth=xoauth2", "stat"}, "--auth=xoauth2 needs --token-command"},
        {{"--token-command", "echo t", "stat"}, "--token-command is for --auth=xoauth2"},
        {{"--apop", "--auth=plain", "stat"}, "--apop and --auth=plain ask for two login methods"},
        {{"--allow-unsecured-auth", "stat"}, "--allow-unsecured-auth is for --auth=plain or --auth=xoauth2"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"-H", "127.0.0.1", "-u", "u"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        RunResult r = RunPopctl(args);
        // c.args[0] tells which case failed, since all of them share this loop.
        EXPECT_EQ(r.status, EX_USAGE) << c.args[0] << ": " << r.err;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << c.args[0] << ": " << r.err;
    }
}

// The scripted server's arguments for popctl.
std::vector<std::string> Args(const DialogServer& server, std::vector<std::string> more) {
    // The connection options come first, so that more can end with the command and its own
    // options. The user "u" is also part of the credentials the scripts below expect; change them
    // together.
    std::vector<std::string> args = {"-H", "127.0.0.1", "-p", std::to_string(server.Port()), "-u", "u"};
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

// The refusal has to come before the token command runs and before any AUTH is sent. The test
// checks the first by a file the command would create, the second by the server's transcript.
TEST(PopctlSasl, RefusedWithoutTlsBeforeAnyCredentialIsRead) {
    DialogServer server;
    server.Send("+OK ready\r\n").Silence(std::chrono::milliseconds(3000));
    server.Start();
    // The token command would leave a mark if it ran.
    TempDir work;
    // The directory starts empty and only the token command would write to it, so an empty listing
    // afterwards shows the command did not run.
    std::string mark = work / "ran";
    RunResult r = RunPopctl(Args(server, {"--auth=xoauth2", "--token-command", "touch " + mark + "; echo t", "stat"}));
    EXPECT_EQ(r.status, EX_CONFIG);
    EXPECT_NE(r.err.find("without TLS: use --tls=starttls or --tls=implicit, or --allow-unsecured-auth"),
              std::string::npos)
        << r.err;
    EXPECT_TRUE(ListDirectory(work.Path()).empty()) << "the token command ran";
    EXPECT_TRUE(server.WaitDone());
    // Read after WaitDone, so that the dialog is over and an AUTH sent late would be in it too.
    EXPECT_EQ(server.Transcript().find("AUTH"), std::string::npos) << server.Transcript();
}

// Standard base64 with padding, three bytes to four digits. "u" is 0x75, so v is 0x750000 and the
// digits are 29, 16 and two pads: "dQ==". Lengths come from size(), so zero bytes, which PLAIN
// uses as separators, are encoded like the rest.
std::string Base64(const std::string& bytes) {
    static const char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < bytes.size(); i += 3) {
        // The cast matters for bytes from 0x80 up: a negative char would be sign-extended and fill
        // the bits of the whole group.
        unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        if (i + 2 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 2]);
        out += kDigits[v >> 18 & 63];
        out += kDigits[v >> 12 & 63];
        // A last group of one byte ends in two pads, one of two bytes in a single pad; the missing
        // bytes count as zero in v.
        out += i + 1 < bytes.size() ? kDigits[v >> 6 & 63] : '=';
        out += i + 2 < bytes.size() ? kDigits[v & 63] : '=';
    }
    return out;
}

TEST(PopctlSasl, TheTokenComesFromItsCommandAndAnErrorChallengeIsExplained) {
    // The XOAUTH2 response: fields end with byte 1, and one more byte 1 closes the whole. The
    // script matches it exactly, so a token altered on its way from the command would not log in.
    const std::string bearer = Base64("user=u\1auth=Bearer tok-123\1\1");
    {
        // The command prints a newline after the token, but bearer holds none, so popctl has to
        // strip it. The scripts here run without TLS, which is why each call passes
        // --allow-unsecured-auth.
        DialogServer server;
        server.Send("+OK ready\r\n")
            .Reply("AUTH XOAUTH2 " + bearer, "+OK\r\n")
            .Reply("STAT", "+OK 2 30\r\n")
            .Reply("QUIT", "+OK\r\n");
        server.Start();
        RunResult r = RunPopctl(
            Args(server, {"--auth=xoauth2", "--token-command", "printf 'tok-123\\n'", "--allow-unsecured-auth",
                          "stat"}));
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "2 messages (30 octets)\n");
        EXPECT_TRUE(server.WaitDone()) << server.Transcript();
    }
    {
        // A refused XOAUTH2 login takes an extra round: the server sends its error as a "+"
        // challenge, the client answers with an empty line, and only then comes the -ERR. Without
        // that empty answer the script would not go on.
        DialogServer server;
        server.Send("+OK ready\r\n")
            .Reply("AUTH XOAUTH2 " + bearer, "+ eyJzdGF0dXMiOiI0MDEifQ==\r\n")
            .Reply("", "-ERR [AUTH] Invalid credentials\r\n")
            .Close();
        server.Start();
        RunResult r = RunPopctl(
            Args(server, {"--auth=xoauth2", "--token-command", "echo tok-123", "--allow-unsecured-auth", "stat"}));
        EXPECT_EQ(r.status, EX_NOPERM);
        EXPECT_NE(r.err.find("popctl: User authentication failed (user u): the server refused the credentials "
                             "(AUTH); server: [AUTH] Invalid credentials (error 26725)"),
                  std::string::npos)
            << r.err;
        // The explanation quotes the server's words but must not repeat the token.
        EXPECT_EQ(r.err.find("tok-123"), std::string::npos) << r.err;
        EXPECT_TRUE(server.WaitDone()) << server.Transcript();
    }
    {
        // The token command fails before there is anything to send, so the script holds a greeting
        // and no AUTH. The result is EX_CONFIG, where a refusal by the server gives EX_NOPERM.
        DialogServer server;
        server.Send("+OK ready\r\n").Silence(std::chrono::milliseconds(3000));
        server.Start();
        RunResult r = RunPopctl(
            Args(server, {"--auth=xoauth2", "--token-command", "exit 3", "--allow-unsecured-auth", "stat"}));
        EXPECT_EQ(r.status, EX_CONFIG);
        EXPECT_NE(r.err.find("the token command failed (status 3)"), std::string::npos) << r.err;
        EXPECT_TRUE(server.WaitDone());
    }
}

// Gives each test its own certificate authority and server key, and an environment in which popctl
// trusts that authority.
class PopctlSaslTls : public ::testing::Test {
protected:
    void SetUp() override {
        // Skipping or failing in SetUp also keeps the test body from running, so the bodies can
        // rely on the certificates being there.
        if (!TestCertificates::Available()) GTEST_SKIP() << "the openssl program is not installed";
        ASSERT_TRUE(certificates_.Make()) << certificates_.Why();
    }
    // OpenSSL reads both variables for its default trust store. Setting the two together points it
    // at the test's authority and away from the system's certificates.
    Environment Env(const std::string& password) const {
        return {{"PW", password}, {"SSL_CERT_FILE", certificates_.Ca()}, {"SSL_CERT_DIR", certificates_.Directory()}};
    }
    DialogServer::TlsOptions Tls() const {
        DialogServer::TlsOptions options;
        TestKeyPair pair = certificates_.Server("good");
        options.certificate = pair.certificate;
        options.key = pair.key;
        return options;
    }
    TestCertificates certificates_;
};

// A server that takes no USER at all, only SASL over TLS: the whole fetch.
TEST_F(PopctlSaslTls, FetchesFromAServerThatOffersOnlySaslOverTls) {
    // The script has no USER or PASS, so a client that fell back to them would get no login. AUTH
    // PLAIN stands after StartTls, so it is expected inside the encrypted connection. The explicit
    // length 3 keeps the zero bytes around the user name, at the first of which a plain C string
    // would end.
    DialogServer server;
    server.Send("+OK ready\r\n")
        .Reply("STLS", "+OK go ahead\r\n")
        .StartTls(Tls())
        .Reply("AUTH PLAIN " + Base64(std::string("\0u\0", 3) + "s3cret"), "+OK welcome\r\n")
        .Reply("STAT", "+OK 1 22\r\n")
        .Reply("LIST", "+OK\r\n1 22\r\n.\r\n")
        .Reply("UIDL", "+OK\r\n1 uid-1\r\n.\r\n")
        .Reply("CAPA", "+OK\r\nSASL PLAIN\r\nUIDL\r\n.\r\n")
        .Reply("RETR 1", "+OK\r\nSubject: s\r\n\r\nbody\r\n.\r\n")
        .Reply("QUIT", "+OK\r\n");
    server.Start();
    TempDir work;
    RunResult r = RunPopctl(Args(server, {"--tls=starttls", "--auth=plain", "--password-env", "PW", "fetch",
                                          "--maildir", work / "Mail"}),
                            Env("s3cret"));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(server.WaitDone()) << server.Transcript();
    std::vector<std::string> fetched = ListDirectory(work / "Mail/new");
    ASSERT_EQ(fetched.size(), 1u);
    // The stored file has LF line ends and lacks the line with the single dot, which ends the
    // reply and is no part of the message.
    EXPECT_EQ(ReadFile(work / ("Mail/new/" + fetched[0])), "Subject: s\n\nbody\n");
}

TEST_F(PopctlSaslTls, DovecotTakesPlainOverStlsAndTheTraceHoldsNoPassword) {
    if (!DovecotServer::Available()) GTEST_SKIP() << "Dovecot is not installed; install dovecot-pop3d";
    DovecotServer dovecot;
    TestKeyPair pair = certificates_.Server("good");
    // A leading < makes Dovecot read the value from the named file. Port 0 turns off the listener
    // for implicit TLS, which leaves STLS on the ordinary port as the way to TLS.
    dovecot.AddConfig("ssl = yes\nssl_cert = <" + pair.certificate + "\nssl_key = <" + pair.key +
                      "\nservice pop3-login {\n  inet_listener pop3s {\n    port = 0\n  }\n}\n");
    // The second body starts with a dot, which the protocol doubles on the wire, so the fetched
    // copy is right only if popctl takes the extra dot off again.
    const std::vector<std::string> messages = {"Subject: one\r\n\r\nfirst\r\n", "Subject: two\r\n\r\n.dot\r\n"};
    ASSERT_TRUE(dovecot.Start(messages)) << dovecot.Why();
    TempDir work;
    std::vector<std::string> args = {"-H", "127.0.0.1", "-p", std::to_string(dovecot.Port()), "-u", kDovecotUser,
                                     "--password-env", "PW", "--tls=starttls", "--auth=plain",
                                     "--trace", work / "trace.log", "fetch", "--maildir", work / "Mail"};
    RunResult r = RunPopctl(args, Env(kDovecotPassword));
    ASSERT_EQ(r.status, 0) << r.err << dovecot.Log();
    // Directory order need not be mailbox order, so the contents are compared without order; a
    // multiset still notices a message stored twice.
    std::multiset<std::string> fetched, expected;
    for (const auto& m : messages) expected.insert(AsStoredInMaildir(m));
    for (const auto& name : ListDirectory(work / "Mail/new")) fetched.insert(ReadFile(work / ("Mail/new/" + name)));
    EXPECT_EQ(fetched, expected);
    // The server's own log confirms the method, as a login by USER and PASS would fetch the same
    // messages.
    EXPECT_TRUE(dovecot.LogHas("method=PLAIN")) << dovecot.Log();
    std::string trace = ReadFile(work / "trace.log");
    // The command must be in the trace in masked form; otherwise the two searches below would also
    // pass on an empty trace.
    EXPECT_NE(trace.find("AUTH PLAIN ****"), std::string::npos);
    EXPECT_EQ(trace.find(kDovecotPassword), std::string::npos);
    // Base64 is readable by anyone, so the encoded response must be absent just like the bare
    // password.
    EXPECT_EQ(trace.find(Base64(std::string("\0", 1) + kDovecotUser + std::string("\0", 1) + kDovecotPassword)),
              std::string::npos);

    // Over plain text the same login is refused unless allowed.
    args = {"-H", "127.0.0.1", "-p", std::to_string(dovecot.Port()), "-u", kDovecotUser, "--password-env", "PW",
            "--auth=plain", "stat"};
    r = RunPopctl(args, Env(kDovecotPassword));
    EXPECT_EQ(r.status, EX_CONFIG);
    EXPECT_NE(r.err.find("--allow-unsecured-auth"), std::string::npos) << r.err;
    // The last element is the command, stat, so the option goes in just before it.
    args.insert(args.end() - 1, "--allow-unsecured-auth");
    r = RunPopctl(args, Env(kDovecotPassword));
    EXPECT_EQ(r.status, 0) << r.err;
    // STAT counts CR LF line ends but no doubled dots: 23 + 22 = 45 octets.
    EXPECT_EQ(r.out, "2 messages (" + std::to_string(messages[0].size() + messages[1].size()) + " octets)\n");
}

}  // namespace

namespace {

// --debug masks every credential a login method sends, and only that.
TEST(PopctlDebug, EachLoginMethodsCredentialIsMasked) {
    // One row for each way to log in. Only plain needs --allow-unsecured-auth on this connection
    // without TLS. APOP's digest is not spelled out in sent, so its row matches the line only up
    // to the user name.
    struct Method {
        const char* name;
        std::vector<std::string> options;
        std::string sent;   // the credential line the server expects (prefix)
        std::string shown;  // its line on stderr
    } methods[] = {
        {"user", {}, "PASS s3cret", "--> PASS ****\n"},
        {"apop", {"--auth=apop"}, "APOP u ", "--> APOP u ****\n"},
        {"plain", {"--auth=plain", "--allow-unsecured-auth"}, "AUTH PLAIN " + Base64(std::string("\0u\0s3cret", 9)),
         "--> AUTH PLAIN ****\n"},
    };
    for (const Method& m : methods) {
        DialogServer server;
        // APOP hashes the part in angle brackets together with the password, so without it in the
        // greeting that row could not log in.
        server.Send("+OK ready <1.2@host>\r\n");
        // PASS is sent only after USER has been accepted; the other two methods send their
        // credential in the first command.
        if (std::string(m.name) == "user") server.Reply("USER u", "+OK\r\n");
        server.Silence(std::chrono::milliseconds(3000));
        server.Start();
        std::vector<std::string> more = m.options;
        // Nothing answers the credential, so the short --timeout ends the run. The login never
        // completes, which is why the exit status is not checked.
        for (const char* o : {"--password-env", "PW", "--debug", "--timeout", "1", "stat"}) more.push_back(o);
        RunResult r = RunPopctl(Args(server, more), {{"PW", "s3cret"}});
        server.WaitDone();
        std::string received = server.Received();
        std::size_t line = received.find(m.sent);
        // Shows that the credential really went out; the searches for it in stderr would otherwise
        // prove nothing.
        ASSERT_NE(line, std::string::npos) << m.name << ": " << received;
        // Five characters skip "PASS ", "APOP " or "AUTH ", leaving "s3cret", "u" with the digest,
        // or "PLAIN" with the response. The credential is what follows the last space; for PASS
        // there is none, and npos + 1 wraps to 0, which takes the whole string.
        std::string secret = received.substr(line + 5, received.find("\r\n", line) - line - 5);
        EXPECT_NE(r.err.find(m.shown), std::string::npos) << m.name << ": " << r.err;
        // The greeting must appear unmasked, angle brackets included, so masking everything would
        // fail here.
        EXPECT_NE(r.err.find("<-- +OK ready <1.2@host>\n"), std::string::npos) << m.name << ": " << r.err;
        EXPECT_EQ(r.err.find("s3cret"), std::string::npos) << m.name << ": " << r.err;
        // The credential as it went out (APOP's digest, the base64 response).
        std::string credential = secret.substr(secret.rfind(' ') + 1);
        EXPECT_EQ(r.err.find(credential), std::string::npos) << m.name << ": " << r.err;
    }
}

}  // namespace
