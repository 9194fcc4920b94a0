// popctl over STLS and implicit TLS against the demo server, whose
// certificate authority is trusted through SSL_CERT_FILE.
#include "tests/popctl/demo_mailbox_fixture.h"

namespace {

class TlsTest : public DemoMailboxTest {
protected:
    std::vector<std::string> Implicit(const std::vector<std::string>& args) {
        std::vector<std::string> all = server_.Args({"--tls=implicit"});
        // DemoServerProcess::Args returns -H, address, -p, port, so index 3 is the value to
        // replace. Changing that order means changing this index.
        all[3] = server_.Get("tls-port");  // -p
        all.insert(all.end(), args.begin(), args.end());
        return all;
    }
};

TEST_F(TlsTest, StartTlsAndImplicitTlsGiveTheSameBytes) {
    // The run without TLS gives the reference bytes for the other two.
    RunResult plain = Popctl({"retr", "3"});
    RunResult stls = Popctl({"--tls=starttls", "retr", "3"});
    RunResult implicit = RunPopctl(Implicit({"retr", "3"}), server_.Env());
    EXPECT_EQ(stls.status, 0) << stls.err;
    EXPECT_EQ(implicit.status, 0) << implicit.err;
    EXPECT_EQ(stls.out, plain.out);
    EXPECT_EQ(implicit.out, plain.out);
    // With a trusted certificate there must be no warning either.
    EXPECT_EQ(stls.err, "");
}

TEST_F(TlsTest, InfoShowsProtocolCipherAndCertificate) {
    RunResult r = Popctl({"--tls=starttls", "info"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The minor version is left open, since it depends on what both sides negotiate.
    EXPECT_NE(r.out.find("protocol: TLS 1."), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("certificate: valid"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("CN=localhost"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("CN=popctl demo authority"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(" UTC to "), std::string::npos) << r.out;
    // Asked on the secured channel: the server no longer offers STLS.
    EXPECT_NE(r.out.find("capabilities:\n  USER\n  TOP\n  UIDL\n  XTND XLST\n"), std::string::npos) << r.out;
}

TEST_F(TlsTest, AnUntrustedCertificateFailsUnlessInsecure) {
    Environment env = server_.Env();
    WriteFile(work_ / "empty.pem", "");
    env["SSL_CERT_FILE"] = work_ / "empty.pem";  // nothing trusted
    // An empty file alone would not be enough: OpenSSL also searches a certificate directory, so
    // that is pointed at the test's own, which holds no authority.
    env["SSL_CERT_DIR"] = work_.Path();
    RunResult r = RunPopctl(server_.Args({"--tls=starttls", "stat"}), env);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("popctl: 26784 "), std::string::npos) << r.err;

    // The environment is unchanged, so the same problem is met again, but now it gives a warning
    // with the same number and the command goes on.
    r = RunPopctl(server_.Args({"--tls=starttls", "--insecure", "stat"}), env);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("warning: 26784"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("not trusted"), std::string::npos) << r.err;
    // "4 messages" is 10 characters long; the size after it is not checked.
    EXPECT_EQ(r.out.substr(0, 10), "4 messages");
}

TEST_F(TlsTest, DemoConnectsWithStartTls) {
    // The empty value removes SSL_CERT_FILE from the child's environment, so the demo has to
    // connect over TLS without help from the caller's settings.
    RunResult r = RunPopctl({"demo"}, {{"SSL_CERT_FILE", ""}}, "", 120);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out.find("without TLS"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("connected with STLS"), std::string::npos) << r.out;
    std::size_t at = r.out.find("(kept at ");
    // Needed before the path is cut out, because the result goes to rm -rf.
    ASSERT_NE(at, std::string::npos);
    std::string command = "rm -rf '" + r.out.substr(at + 9, r.out.find(')', at) - at - 9) + "'";
    EXPECT_EQ(std::system(command.c_str()), 0);
}

}  // namespace
