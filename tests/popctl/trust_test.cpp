// popctl's --ca-file, --fingerprint and --cert/--key against Dovecot and the
// scripted server, with certificates made for the test; and the state of
// fetched ids shared by every spelling and way to one mailbox.
#include "tests/fixtures/dialog_server.h"
#include "tests/fixtures/dovecot_fixture.h"
#include "tests/fixtures/test_certificates.h"
#include "tests/popctl/popctl_runner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <sys/stat.h>
#include <sysexits.h>

namespace {

// The fingerprint as the openssl program gives it: "SHA256:AB:CD:...".
std::string Fingerprint(const std::string& certificate) {
    // Errors of openssl are dropped: for a file it cannot read there is no output, and the result
    // is an empty string.
    std::string command = "openssl x509 -noout -fingerprint -sha256 -in '" + certificate + "' 2>/dev/null";
    std::string text;
    if (FILE* p = ::popen(command.c_str(), "r")) {
        char buffer[256];
        while (std::fgets(buffer, sizeof buffer, p)) text += buffer;
        ::pclose(p);
    }
    // Only what follows the "=" is kept, since the label before it is not written alike by all
    // openssl releases. The fixed "SHA256:" takes its place.
    std::size_t eq = text.find('=');
    if (eq == std::string::npos) return "";
    std::string hex = text.substr(eq + 1);
    while (!hex.empty() && (hex.back() == '\n' || hex.back() == '\r')) hex.pop_back();
    return "SHA256:" + hex;
}

// Makes fresh certificates and an environment that trusts none of them, so a test has to name its
// trust through options. The derived fixtures add a server: Dovecot for whole sessions, or a
// scripted one where the test must see what the client sent.
class TrustTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip or a failed assertion only leaves this function, so a derived SetUp() has to ask
        // for the outcome before it goes on.
        if (!TestCertificates::Available()) GTEST_SKIP() << "the openssl program is not installed";
        ASSERT_TRUE(certificates_.Make()) << certificates_.Why();
        // Nothing trusted and no client certificate unless an option says so.
        WriteFile(work_ / "empty.pem", "");
        std::filesystem::create_directories(work_ / "no-store");
        env_ = {{"SSL_CERT_FILE", work_ / "empty.pem"},
                {"SSL_CERT_DIR", work_ / "no-store"},
                {"POPCLIENT_CERTIFICATE_STORE", work_ / "no-store"},
                {"DOVECOT_PASSWORD", kDovecotPassword}};
    }

    TestCertificates certificates_;
    TempDir work_;
    // Handed to each popctl run here. DOVECOT_PASSWORD in it is the variable that --password-env
    // names.
    Environment env_;
};

// A test calls Start() first, as it sets implicitPort_ and brings up the server, and then runs
// popctl through Stls() or, for another host, port or TLS mode, through Popctl().
class TrustDovecotTest : public TrustTest {
protected:
    void SetUp() override {
        TrustTest::SetUp();
        // Without this, a run already skipped or failed for want of certificates would go on to
        // look for Dovecot.
        if (IsSkipped() || HasFatalFailure()) return;
        if (!DovecotServer::Available()) GTEST_SKIP() << "Dovecot is not installed; install dovecot-pop3d";
    }
    // Dovecot with the named server certificate, STLS on its port and
    // implicit TLS on ImplicitPort(); extra: more configuration lines.
    bool Start(const std::string& certificate, const std::string& extra = "") {
        // The port is picked before the configuration is written because the pop3s listener has to
        // name it.
        implicitPort_ = DovecotServer::FreePort();
        TestKeyPair pair = certificates_.Server(certificate);
        // In Dovecot's configuration "<" before a path means the content of that file. The extra
        // lines go in ahead of the service block, so they count as global settings.
        server_.AddConfig("ssl = yes\nssl_cert = <" + pair.certificate + "\nssl_key = <" + pair.key +
                          "\nssl_min_protocol = TLSv1.2\n" + extra +
                          "service pop3-login {\n  inet_listener pop3s {\n    address = 127.0.0.1\n    port = " +
                          std::to_string(implicitPort_) + "\n    ssl = yes\n  }\n}\n");
        // These two messages are what the "2 messages" and "fetched 2 messages" checks count.
        const bool started = server_.Start({"From: a@example.test\r\nSubject: one\r\n\r\nHello.\r\n",
                                            "From: b@example.test\r\nSubject: two\r\n\r\nBye.\r\n"});
        // The reason is recorded here, while the returned false lets the caller's ASSERT_TRUE end
        // the test.
        if (!started) ADD_FAILURE() << server_.Why();
        return started;
    }
    RunResult Popctl(const std::string& host, int port, const std::string& tls, std::vector<std::string> args) {
        std::vector<std::string> all = {"-H", host, "-p", std::to_string(port), "--tls=" + tls, "-u", kDovecotUser,
                                        "--password-env", "DOVECOT_PASSWORD"};
        // The caller's arguments follow the connection options, so they may hold further options,
        // then the command and its own options.
        all.insert(all.end(), args.begin(), args.end());
        return RunPopctl(all, env_);
    }
    RunResult Stls(std::vector<std::string> args) { return Popctl("127.0.0.1", server_.Port(), "starttls", args); }

    DovecotServer server_;
    int implicitPort_ = 0;
};

TEST_F(TrustDovecotTest, CaFileTrustsAPrivateAuthority) {
    ASSERT_TRUE(Start("good"));
    RunResult r = Stls({"stat"});
    EXPECT_EQ(r.status, EX_NOPERM);
    // rfind() with position 0 can only match at the start, so this asks that the error text begins
    // with the message.
    EXPECT_EQ(r.err.rfind("popctl: the server certificate of 127.0.0.1 is not trusted: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("(error 26784)\n"), std::string::npos) << r.err;
    r = Stls({"--ca-file", certificates_.Ca(), "stat"});
    EXPECT_EQ(r.status, 0) << r.err << server_.Log();
    EXPECT_EQ(r.out.substr(0, 10), "2 messages");
    EXPECT_EQ(r.err, "");
    // A file that cannot be read has its own status, EX_NOINPUT, apart from the EX_NOPERM of an
    // untrusted certificate.
    r = Stls({"--ca-file", work_ / "missing.pem", "stat"});
    EXPECT_EQ(r.status, EX_NOINPUT);
    EXPECT_NE(r.err.find("cannot read the --ca-file " + work_ / "missing.pem"), std::string::npos) << r.err;
}

// One way to write a pin. The name becomes part of the test's name, and spell is a plain function
// pointer, so only lambdas without captures fit.
struct PinSpelling {
    const char* name;
    std::string (*spell)(const std::string& colonForm);
};

// The parameter comes in through WithParamInterface because TrustDovecotTest already derives from
// ::testing::Test; TestWithParam would bring in a second copy of that base.
class PinnedDovecotTest : public TrustDovecotTest, public ::testing::WithParamInterface<PinSpelling> {};

// A pinned certificate is accepted though no authority vouches for it, in
// every spelling of its fingerprint.
TEST_P(PinnedDovecotTest, AcceptsThePinnedSelfSignedCertificate) {
    ASSERT_TRUE(Start("self-signed"));
    // Start() took its certificate from Server("self-signed") too, so the pin is right only as
    // long as Server() gives the same pair for the same name.
    const std::string pin = Fingerprint(certificates_.Server("self-signed").certificate);
    // "SHA256:" has 7 characters, and 32 bytes in hex with colons between them have 64 + 31 = 95.
    // An empty result of Fingerprint() also stops here.
    ASSERT_EQ(pin.size(), 7u + 95u) << pin;
    RunResult r = Stls({"--fingerprint", GetParam().spell(pin), "stat"});
    EXPECT_EQ(r.status, 0) << r.err << server_.Log();
    EXPECT_EQ(r.out.substr(0, 10), "2 messages");
    EXPECT_EQ(r.err, "");  // no warning: the pin is the check
    // The second run covers the other port and the "--fingerprint=" form with the value attached.
    r = Popctl("127.0.0.1", implicitPort_, "implicit", {"--fingerprint=" + GetParam().spell(pin), "stat"});
    EXPECT_EQ(r.status, 0) << r.err;
}

// The last argument turns the name into the test's suffix, where GoogleTest takes only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Spellings, PinnedDovecotTest,
    ::testing::Values(PinSpelling{"AsOpensslPrintsIt", [](const std::string& pin) { return pin; }},
                      PinSpelling{"LowerCaseWithoutColons",
                                  [](const std::string& pin) {
                                      std::string text = "sha256:";
                                      // Starting at 7 skips "SHA256:", which was already written
                                      // in lower case. "SHA256:AB:CD" becomes "sha256:abcd".
                                      for (std::size_t i = 7; i < pin.size(); ++i) {
                                          if (pin[i] != ':') text += static_cast<char>(std::tolower(pin[i]));
                                      }
                                      return text;
                                  }}),
    [](const ::testing::TestParamInfo<PinSpelling>& info) { return std::string(info.param.name); });

TEST_F(TrustDovecotTest, AMismatchFailsShowingBothFingerprints) {
    ASSERT_TRUE(Start("good"));
    const std::string presented = Fingerprint(certificates_.Server("good").certificate);
    const std::string other = Fingerprint(certificates_.Server("self-signed").certificate);
    // Trusted through the authority, yet not the pinned one: refused.
    RunResult r = Stls({"--ca-file", certificates_.Ca(), "--fingerprint", other, "stat"});
    EXPECT_EQ(r.status, EX_PROTOCOL);
    // The whole error text is compared, so neither a warning nor a second message may come with
    // it, and the two fingerprints may not change places.
    EXPECT_EQ(r.err, "popctl: the server certificate's fingerprint " + presented + " is not the pinned " + other +
                         "; nothing was sent\n");
    EXPECT_EQ(r.out, "");
}

TEST_F(TrustDovecotTest, CertAndKeyPresentAClientCertificate) {
    // Dovecot asks for a client certificate of this authority and refuses the login without one.
    // The check for revocation lists is off because ssl_ca gets only the authority's certificate.
    ASSERT_TRUE(Start("good", "ssl_ca = <" + certificates_.ClientCa() +
                                  "\nssl_verify_client_cert = yes\nssl_require_crl = no\n"
                                  "auth_ssl_require_client_cert = yes\n"));
    const TestKeyPair client = certificates_.Client();
    ::chmod(client.key.c_str(), 0600);
    // The server's certificate is trusted here, so what fails is the missing client certificate.
    RunResult r = Stls({"--ca-file", certificates_.Ca(), "stat"});
    EXPECT_NE(r.status, 0) << r.out;
    r = Stls({"--ca-file", certificates_.Ca(), "--cert", client.certificate, "--key", client.key, "stat"});
    EXPECT_EQ(r.status, 0) << r.err << server_.Log();
    EXPECT_EQ(r.out.substr(0, 10), "2 messages");
    // The certificate is there and the key is not: this is a file that cannot be read, not a
    // refusal by the server.
    r = Stls({"--ca-file", certificates_.Ca(), "--cert", client.certificate, "--key", work_ / "none.key", "stat"});
    EXPECT_EQ(r.status, EX_NOINPUT) << r.err;
}

// One mailbox reached as "LocalHost" over STLS and as "localhost" over
// implicit TLS on another port: one history, so nothing is fetched twice.
TEST_F(TrustDovecotTest, EverySpellingAndWayToTheMailboxSharesItsState) {
    ASSERT_TRUE(Start("good"));
    const std::string maildir = work_ / "Mail";
    RunResult r = Popctl("LocalHost", server_.Port(), "starttls",
                         {"--ca-file", certificates_.Ca(), "fetch", "--maildir", maildir, "--new"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("fetched 2 messages"), std::string::npos) << r.out;
    // Host spelling, port and TLS mode all differ from the first run; the user and the Maildir are
    // the same.
    r = Popctl("localhost", implicitPort_, "implicit",
               {"--ca-file", certificates_.Ca(), "fetch", "--maildir", maildir, "--new"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("fetched 0 messages"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("2 already fetched before"), std::string::npos) << r.out;
    EXPECT_EQ(ListDirectory(maildir + "/new").size(), 2u);
    const std::string state = ReadFile(maildir + "/.popctl-uids");
    std::size_t lines = 0;
    // The ++at steps past the start of each match, so the loop moves on to the next entry. Only
    // the lower-case host is looked for, though the first run was given "LocalHost".
    for (std::size_t at = 0; (at = state.find(std::string(kDovecotUser) + "@localhost\t", at)) != std::string::npos; ++at)
        ++lines;
    EXPECT_EQ(lines, 2u) << state;
    // Two lines in all and two under "localhost" together mean that no entry was written under
    // another spelling.
    EXPECT_EQ(std::count(state.begin(), state.end(), '\n'), 2) << state;
}

// Derives from TrustTest directly, so these tests run on a machine without Dovecot.
class TrustDialogTest : public TrustTest {};

// The pin is checked right after the handshake: a server with another
// certificate sees no user name and no password.
TEST_F(TrustDialogTest, AMismatchSendsNothingAfterTheHandshake) {
    DialogServer server;
    DialogServer::TlsOptions tls;
    const TestKeyPair pair = certificates_.Server("good");
    tls.certificate = pair.certificate;
    tls.key = pair.key;
    // The script has no answers for a login: after the handshake the server stays silent, and what
    // the client sends shows in the transcript.
    server.Send("+OK ready\r\n").Reply("STLS", "+OK go ahead\r\n").StartTls(tls).Silence();
    server.Start();
    const std::string other = Fingerprint(certificates_.Server("self-signed").certificate);
    // There is no --ca-file, so the certificate is untrusted as well. EX_PROTOCOL and the message
    // below show that the pin decides, not the authority.
    RunResult r = RunPopctl({"-H", "127.0.0.1", "-p", std::to_string(server.Port()), "--tls=starttls", "-u", "alice",
                             "--password-env", "DOVECOT_PASSWORD", "--fingerprint", other, "stat"},
                            env_);
    EXPECT_EQ(r.status, EX_PROTOCOL) << r.err;
    EXPECT_NE(r.err.find("fingerprint " + Fingerprint(pair.certificate) + " is not the pinned " + other),
              std::string::npos)
        << r.err;
    EXPECT_TRUE(server.WaitDone()) << server.Transcript();
    EXPECT_EQ(server.Transcript().find("USER"), std::string::npos) << server.Transcript();
    // Not even a parting QUIT is sent over a connection whose certificate does not match.
    EXPECT_EQ(server.Transcript().find("QUIT"), std::string::npos) << server.Transcript();
}

// The scripted server asks for a client certificate of the second
// authority and ends the handshake without one.
TEST_F(TrustDialogTest, CertAndKeyAnswerACertificateRequest) {
    const TestKeyPair client = certificates_.Client();
    ::chmod(client.key.c_str(), 0600);
    const TestKeyPair pair = certificates_.Server("good");
    for (bool withCertificate : {false, true}) {
        // Each turn has its own server, since the script differs and a refused handshake ends the
        // first one early.
        DialogServer server;
        DialogServer::TlsOptions tls;
        tls.certificate = pair.certificate;
        tls.key = pair.key;
        tls.clientCa = certificates_.ClientCa();
        tls.requireClientCertificate = true;
        // Refusing CAPA does not make info fail: the turn with a certificate still expects status
        // 0.
        server.Send("+OK ready\r\n").Reply("STLS", "+OK go ahead\r\n").StartTls(tls).Reply("CAPA", "-ERR no\r\n");
        if (withCertificate) server.Reply("QUIT", "+OK bye\r\n");
        server.Start();
        // No user is given, and the script holds no login: info is run here without one.
        std::vector<std::string> args = {"-H", "127.0.0.1", "-p", std::to_string(server.Port()), "--tls=starttls",
                                         "--ca-file", certificates_.Ca(), "--timeout", "5", "info"};
        if (withCertificate) args.insert(args.begin(), {"--cert", client.certificate, "--key", client.key});
        RunResult r = RunPopctl(args, env_);
        if (withCertificate) {
            EXPECT_EQ(r.status, 0) << r.err << server.Transcript();
        } else {
            // Only the failure is asked for, not its text. In TLS 1.3 a client can finish its side
            // of the handshake before it learns of the refusal, so the error may come from a later
            // read.
            EXPECT_NE(r.status, 0) << r.out;
        }
        server.WaitDone();
    }
}

}  // namespace
