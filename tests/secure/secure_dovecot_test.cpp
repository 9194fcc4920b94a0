// The secure channel against Dovecot, with test certificates: STLS and
// implicit TLS, the protocol versions, certificates that fail validation,
// a server without STLS, and client certificates.
#include "tests/fixtures/dovecot_fixture.h"
#include "tests/secure/secure_support.h"

#include <fstream>

namespace {

// A message with dot lines, long lines and every byte value a message may
// carry, large enough to take several records.
std::string BigMessage() {
    std::string text = "From: big@example.test\r\nSubject: big\r\n\r\n";
    for (int line = 0; text.size() < 200000; ++line) {
        text += line % 7 == 0 ? "." : "";
        text += "line " + std::to_string(line) + " ";
        for (int c = 0; c < line % 90; ++c) text += static_cast<char>(33 + (line + c) % 94);
        text += "\r\n";
    }
    return text;
}

struct ServerSetup {
    std::string certificate = "good";
    std::string tls;  // extra configuration lines
};

class SecureDovecot : public SecureDovecotTest {
protected:
    // Starts Dovecot with TLS on its plain port (STLS) and an implicit port.
    bool Start(const ServerSetup& setup = {}) {
        implicitPort_ = DovecotServer::FreePort();
        server_.AddConfig(TlsConfig(setup.certificate) + setup.tls +
                          "service pop3-login {\n  inet_listener pop3s {\n    address = 127.0.0.1\n    port = " +
                          std::to_string(implicitPort_) + "\n    ssl = yes\n  }\n}\n");
        bool started = server_.Start({"From: a@example.test\r\nSubject: small\r\n\r\nHello.\r\n", BigMessage()});
        if (!started) ADD_FAILURE() << server_.Why();
        return started;
    }

    std::string Retrieve(int handle, int number) {
        DWORD size = 0;
        if (PopRetrieveMessage(handle, number, &size) != 0) {
            ADD_FAILURE() << "retrieve: " << PopGetLastError();
            return {};
        }
        std::string text;
        char buffer[4096];
        int n;
        while ((n = PopReadData(handle, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
        EXPECT_EQ(n, 0) << PopGetLastError();
        return text;
    }

    int LoggedIn(int port, int options) {
        int handle = PopConnect("127.0.0.1", port, 10, options);
        if (handle == -1) {
            ADD_FAILURE() << "connect: " << PopGetLastError() << "\n" << server_.Log();
            return -1;
        }
        EXPECT_EQ(PopLogin(handle, kDovecotUser, kDovecotPassword), 0) << PopGetLastError() << "\n" << server_.Log();
        return handle;
    }

    DWORD Protocol(int handle) {
        PopSecurityInfo info{};
        info.size = sizeof info;
        EXPECT_EQ(PopGetSecurityInfo(handle, &info), 1);
        return info.protocol;
    }

    DovecotServer server_;
    int implicitPort_ = 0;
};

// STLS on the plain port and implicit TLS on its own port give the message
// byte for byte as a plain session does.
TEST_F(SecureDovecot, StlsAndImplicitRetrieveTheSameBytesAsPlain) {
    ASSERT_TRUE(Start());
    int plain = LoggedIn(server_.Port(), 0);
    ASSERT_NE(plain, -1);
    std::string expected = Retrieve(plain, 2);
    PopDisconnect(plain);
    ASSERT_GT(expected.size(), 150000u);
    for (auto [port, options] : {std::pair{server_.Port(), POP_OPTION_SECURE},
                                 std::pair{implicitPort_, POP_OPTION_SECURE | POP_OPTION_IMPLICIT}}) {
        int handle = LoggedIn(port, options);
        ASSERT_NE(handle, -1);
        EXPECT_TRUE(Retrieve(handle, 2) == expected) << "options " << options;
        EXPECT_EQ(Protocol(handle), pop3sProtocolTLS13);
        EXPECT_EQ(PopDisconnect(handle), 0);
    }
}

struct OneVersion {
    const char* name;
    DWORD protocol;
};

class OneVersionServer : public SecureDovecot, public ::testing::WithParamInterface<OneVersion> {};

// A server of one protocol version only: the session speaks it and says so.
TEST_P(OneVersionServer, SpeaksThatVersion) {
    ServerSetup setup;
    if (GetParam().protocol == pop3sProtocolTLS13) {
        setup.tls = "ssl_min_protocol = TLSv1.3\n";
    } else {
        // Dovecot has no upper bound of its own: OpenSSL's configuration sets it.
        std::string conf = certificates_.Directory() + "/tls12.cnf";
        std::ofstream(conf) << "openssl_conf = start\n[start]\nssl_conf = ssl\n[ssl]\nsystem_default = limits\n"
                               "[limits]\nMaxProtocol = TLSv1.2\n";
        setup.tls = "import_environment = TZ OPENSSL_CONF=" + conf + "\n";
    }
    ASSERT_TRUE(Start(setup));
    int handle = LoggedIn(implicitPort_, POP_OPTION_SECURE | POP_OPTION_IMPLICIT);
    ASSERT_NE(handle, -1);
    EXPECT_EQ(Protocol(handle), GetParam().protocol);
    EXPECT_EQ(Retrieve(handle, 1), "From: a@example.test\r\nSubject: small\r\n\r\nHello.\r\n");
    PopDisconnect(handle);
}

INSTANTIATE_TEST_SUITE_P(Versions, OneVersionServer,
                         ::testing::Values(OneVersion{"Tls12", pop3sProtocolTLS12}, OneVersion{"Tls13", pop3sProtocolTLS13}),
                         [](const auto& info) { return std::string(info.param.name); });

struct FailingCertificate {
    const char* server;
    DWORD status;
};

class CertificateFailures : public SecureDovecot, public ::testing::WithParamInterface<FailingCertificate> {};

// By default a certificate that fails validation fails the connect (no
// password goes to that server); with 0x4000 the session goes on, and the
// security information shows why the certificate failed.
TEST_P(CertificateFailures, FailTheConnectUnlessAccepted) {
    ServerSetup setup;
    setup.certificate = GetParam().server;
    ASSERT_TRUE(Start(setup));
    EXPECT_EQ(PopConnect("127.0.0.1", server_.Port(), 10, POP_OPTION_SECURE), -1);
    EXPECT_EQ(PopGetLastError(), POP_ERROR_SERVER_CERTIFICATE);
    int handle = PopConnect("127.0.0.1", server_.Port(), 10, POP_OPTION_SECURE | POP_OPTION_ACCEPT_UNVERIFIED);
    ASSERT_NE(handle, -1) << PopGetLastError();
    EXPECT_EQ(PopGetLastError(), POP_ERROR_SERVER_CERTIFICATE);
    PopSecurityInfo info{};
    info.size = sizeof info;
    ASSERT_EQ(PopGetSecurityInfo(handle, &info), 1);
    EXPECT_EQ(info.certificateStatus, GetParam().status);
    EXPECT_EQ(PopLogin(handle, kDovecotUser, kDovecotPassword), 0) << PopGetLastError();
    PopDisconnect(handle);
}

INSTANTIATE_TEST_SUITE_P(Certificates, CertificateFailures,
                         ::testing::Values(FailingCertificate{"wrong-host", pop3sCertificateNoMatch},
                                           FailingCertificate{"expired", pop3sCertificateExpired},
                                           FailingCertificate{"self-signed", pop3sCertificateUntrusted}),
                         [](const auto& info) {
                             std::string name = info.param.server;
                             std::erase(name, '-');
                             return name;
                         });

TEST_F(SecureDovecot, ServerWithoutStlsFailsWith26782) {
    if (!server_.Start()) GTEST_FAIL() << server_.Why();
    EXPECT_EQ(PopConnect("127.0.0.1", server_.Port(), 10, POP_OPTION_SECURE), -1);
    EXPECT_EQ(PopGetLastError(), POP_ERROR_SECURITY_CONTEXT);
}

struct ClientCase {
    const char* name;
    bool storeHoldsCertificate;
    unsigned keyMode;
    bool loginWorks;
};

class ClientCertificates : public SecureDovecot, public ::testing::WithParamInterface<ClientCase> {};

// The server asks for a certificate of the client CA and lets only such a
// client log in: the store's matching certificate is sent; without one (or
// with a key file others may read, which is refused) the login fails.
TEST_P(ClientCertificates, RequestedAndRequired) {
    if (GetParam().storeHoldsCertificate) certificates_.PersonalStore(GetParam().keyMode);
    OpenPersonalStoreAgain();
    ServerSetup setup;
    setup.tls = "ssl_ca = <" + certificates_.ClientCa() +
                "\nssl_verify_client_cert = yes\nssl_require_crl = no\nauth_ssl_require_client_cert = yes\n";
    ASSERT_TRUE(Start(setup));
    int handle = PopConnect("127.0.0.1", implicitPort_, 10, POP_OPTION_SECURE | POP_OPTION_IMPLICIT);
    ASSERT_NE(handle, -1) << PopGetLastError() << "\n" << server_.Log();
    EXPECT_EQ(PopLogin(handle, kDovecotUser, kDovecotPassword) == 0, GetParam().loginWorks)
        << PopGetLastError() << "\n" << server_.Log();
    PopFreeSession(handle);
}

INSTANTIATE_TEST_SUITE_P(Stores, ClientCertificates,
                         ::testing::Values(ClientCase{"Matching", true, 0600, true},
                                           ClientCase{"None", false, 0600, false},
                                           ClientCase{"KeyReadableByOthers", true, 0644, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
