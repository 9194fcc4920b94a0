// Shared set-up of the secure tests: the library started, test certificates
// made and trusted, an empty personal store unless a test fills one.
#pragma once

#include "library/popclient.h"
#include "module/resources.h"
#include "tests/fixtures/dialog_server.h"
#include "tests/fixtures/dovecot_fixture.h"
#include "tests/fixtures/library_environment.h"
#include "tests/fixtures/test_certificates.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

class SecureTest : public ::testing::Test {
protected:
    void SetUp() override {
        StartLibraryForTests();
        ASSERT_TRUE(certificates_.Make()) << certificates_.Why();
        certificates_.Trust();
        ::setenv("POPCLIENT_CERTIFICATE_STORE", (certificates_.Directory() + "/empty-store").c_str(), 1);
    }

    DialogServer::TlsOptions Tls(const std::string& name = "good") const {
        DialogServer::TlsOptions options;
        TestKeyPair pair = certificates_.Server(name);
        options.certificate = pair.certificate;
        options.key = pair.key;
        return options;
    }

    // An STLS connect to the scripted server; -1 with the code in *error.
    static int ConnectStls(const DialogServer& server, int options = 0, int* error = nullptr) {
        int handle = PopConnect("127.0.0.1", server.Port(), 5, POP_OPTION_SECURE | options);
        if (error != nullptr) *error = PopGetLastError();
        return handle;
    }

    // The secure channel opens the personal store once, when the process
    // first starts it. A test that depends on what the store holds starts the
    // library again (as a module unload and load would), so its next secure
    // session opens the store POPCLIENT_CERTIFICATE_STORE names now, whatever
    // ran before it in this process.
    static void OpenPersonalStoreAgain() {
        PopShutdown();
        PopStartup(PopResourceModule());
        PopInitialize(nullptr);
    }

    static std::string Result(int handle) {
        char text[512];
        int length = PopGetResultString(handle, text, sizeof text);
        return length < 0 ? std::string("(none)") : std::string(text, static_cast<size_t>(length));
    }

    TestCertificates certificates_;
};

// A secure test against Dovecot, skipped where it is not installed.
class SecureDovecotTest : public SecureTest {
protected:
    void SetUp() override {
        SecureTest::SetUp();
        if (HasFatalFailure()) return;
        if (!DovecotServer::Available()) GTEST_SKIP() << "Dovecot is not installed; install dovecot-pop3d";
    }

    // Dovecot's configuration lines for TLS 1.2 or later with the named test certificate.
    std::string TlsConfig(const std::string& name) const {
        TestKeyPair pair = certificates_.Server(name);
        return "ssl = yes\nssl_cert = <" + pair.certificate + "\nssl_key = <" + pair.key +
               "\nssl_min_protocol = TLSv1.2\n";
    }
};
