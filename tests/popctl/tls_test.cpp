// popctl over STLS and implicit TLS against the demo server, whose
// certificate authority is trusted through SSL_CERT_FILE.
#include "tests/popctl/demo_mailbox_fixture.h"

namespace {

// Runs popctl against the demo server in clear, over STLS and over implicit TLS, and judges it by
// its exit status, its output and its error text. Popctl() is enough where the fixture's port and
// environment serve. Implicit() builds the whole argument list for RunPopctl(), because implicit
// TLS listens on a port of its own. Tests that change what is trusted work on a copy of
// server_.Env() and keep their files in work_.
class TlsTest : public DemoMailboxTest {
protected:
    std::vector<std::string> Implicit(const std::vector<std::string>& args) {
        std::vector<std::string> all = server_.Args({"--tls=implicit"});
        // The port is replaced by its place in the list, so this depends on Args() keeping the
        // value of -p at index 3.
        all[3] = server_.Get("tls-port");  // -p
        all.insert(all.end(), args.begin(), args.end());
        return all;
    }
};

TEST_F(TlsTest, StartTlsAndImplicitTlsGiveTheSameBytes) {
    RunResult plain = Popctl({"retr", "3"});
    RunResult stls = Popctl({"--tls=starttls", "retr", "3"});
    RunResult implicit = RunPopctl(Implicit({"retr", "3"}), server_.Env());
    EXPECT_EQ(stls.status, 0) << stls.err;
    EXPECT_EQ(implicit.status, 0) << implicit.err;
    EXPECT_EQ(stls.out, plain.out);
    EXPECT_EQ(implicit.out, plain.out);
    // The same bytes on standard output are not enough: a certificate warning would show up here.
    EXPECT_EQ(stls.err, "");
}

TEST_F(TlsTest, InfoShowsProtocolCipherAndCertificate) {
    RunResult r = Popctl({"--tls=starttls", "info"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The greeting, not the reply to STLS that followed it.
    EXPECT_NE(r.out.find("greeting: popctl demo server ready <"), std::string::npos) << r.out;
    // The text stops before the minor version, so TLS 1.2 and TLS 1.3 both match.
    EXPECT_NE(r.out.find("protocol: TLS 1."), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("certificate: valid"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("CN=localhost"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("CN=popctl demo authority"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(" UTC to "), std::string::npos) << r.out;
    // Asked on the secured channel: the server no longer offers STLS.
    EXPECT_NE(r.out.find("capabilities:\n  USER\n  TOP\n  UIDL\n  XTND XLST\n"), std::string::npos) << r.out;
}

TEST_F(TlsTest, AnUntrustedCertificateFailsUnlessInsecureWhichWarnsInEveryTlsMode) {
    Environment env = server_.Env();
    WriteFile(work_ / "empty.pem", "");
    env["SSL_CERT_FILE"] = work_ / "empty.pem";  // nothing trusted
    // OpenSSL looks in a file and in a directory, so both have to lead away from the machine's own
    // authorities.
    env["SSL_CERT_DIR"] = work_.Path();
    for (const bool implicit : {false, true}) {
        const char* mode = implicit ? "implicit" : "starttls";
        std::vector<std::string> args =
            implicit ? Implicit({"stat"}) : server_.Args({"--tls=starttls", "stat"});
        RunResult r = RunPopctl(args, env);
        EXPECT_EQ(r.status, EX_NOPERM) << mode;
        EXPECT_NE(r.err.find("is not trusted: it is issued by an unknown authority"), std::string::npos)
            << mode << ": " << r.err;
        EXPECT_NE(r.err.find("(error 26784)"), std::string::npos) << mode << ": " << r.err;

        // The command "stat" is the last argument in both lists, so inserting before end() - 1
        // keeps --insecure among the options ahead of it.
        args.insert(args.end() - 1, "--insecure");
        r = RunPopctl(args, env);
        EXPECT_EQ(r.status, 0) << mode << ": " << r.err;
        EXPECT_NE(r.err.find("popctl: warning: the server certificate of " + server_.Get("address") +
                             " is not trusted: it is issued by an unknown authority"),
                  std::string::npos)
            << mode << ": " << r.err;
        EXPECT_NE(r.err.find("going on as --insecure asks"), std::string::npos) << mode << ": " << r.err;
        EXPECT_EQ(r.out.substr(0, 10), "4 messages") << mode;
    }
}

// --debug: the exchange line by line with its direction, the TLS
// parameters where the handshake ends, and no password.
TEST_F(TlsTest, DebugShowsTheExchangeWithThePasswordMasked) {
    RunResult r = Popctl({"--tls=starttls", "--debug", "stat"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.substr(0, 10), "4 messages");
    const std::vector<std::string> inOrder = {
        "<-- +OK popctl demo server ready <", "--> STLS\n", "<-- +OK ",
        "popctl: TLS: protocol TLS 1.", "certificate valid, subject ", "--> USER demo\n",
        "--> PASS ****\n", "<-- +OK ", "--> STAT\n", "<-- +OK 4 ", "--> QUIT\n"};
    std::size_t at = 0;
    for (const std::string& line : inOrder) {
        // Each search starts where the last match ended, which makes the order count. The second
        // "<-- +OK " can therefore only match after "--> PASS ****", not the reply to STLS again.
        std::size_t found = r.err.find(line, at);
        ASSERT_NE(found, std::string::npos) << "\"" << line << "\" in: " << r.err;
        at = found + line.size();
    }
    EXPECT_EQ(r.err.find(server_.Get("password")), std::string::npos) << r.err;
    // Without --debug nothing of it shows.
    EXPECT_EQ(Popctl({"--tls=starttls", "stat"}).err, "");
}

TEST_F(TlsTest, DemoConnectsWithStartTls) {
    RunResult r = RunPopctl({"demo"}, {{"SSL_CERT_FILE", ""}}, "", 120);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out.find("without TLS"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("connected with STLS"), std::string::npos) << r.out;
    std::size_t at = r.out.find("(kept at ");
    ASSERT_NE(at, std::string::npos);
    // "(kept at " is 9 characters long. With it at 20 and the bracket at 40, the path starts at 29
    // and has 40 - 20 - 9 = 11 characters.
    std::string command = "rm -rf '" + r.out.substr(at + 9, r.out.find(')', at) - at - 9) + "'";
    EXPECT_EQ(std::system(command.c_str()), 0);
}

}  // namespace
