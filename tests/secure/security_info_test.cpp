// PopGetSecurityInfo: zeros where nothing is secure, the negotiated
// protocol and algorithms in the enumerations' values, the certificate's
// status, names and dates.
#include "tests/secure/secure_support.h"

#include <openssl/ssl.h>

#include <cstring>

using namespace std::chrono_literals;

namespace {

// Connects to scripted servers, plain or upgraded by STLS, and compares the record that
// PopGetSecurityInfo fills with the expected values. The caller's size field drives the call: the
// tests set it before asking, and a size that is too small is refused. One parameterized suite
// pins the server's version and algorithms so that the negotiated values are known in advance. The
// last test reads the certificate's names and dates through the narrow and the wide record of the
// same session.
class SecurityInfo : public SecureTest {};

// A record of the given type at the start of a larger block whose size
// field claims 8 bytes more than the record: the block is 0xAB throughout.
template <typename Record>
struct Oversized {
    unsigned char bytes[sizeof(Record) + 32];
    Oversized() {
        std::memset(bytes, 0xAB, sizeof bytes);
        DWORD size = sizeof(Record) + 8;
        std::memcpy(bytes, &size, sizeof size);
    }
    Record* record() { return reinterpret_cast<Record*>(bytes); }
    // Everything after the size field, within the record, is zero.
    bool RecordZero() const {
        for (size_t i = sizeof(DWORD); i < sizeof(Record); ++i)
            if (bytes[i] != 0) return false;
        return true;
    }
    // Nothing after the record was written.
    bool GuardIntact() const {
        for (size_t i = sizeof(Record); i < sizeof bytes; ++i)
            if (bytes[i] != 0xAB) return false;
        return true;
    }
};

// A plain session, before and after the process started the secure
// channel, reports nothing. A size field larger than the record is taken
// as "large enough": the record is zeroed, not the bytes after it.
TEST_F(SecurityInfo, PlainSessionReportsZerosBeforeAndAfterASecureStart) {
    for (bool secureFirst : {false, true}) {
        SCOPED_TRACE(secureFirst ? "after a secure start" : "before any secure start");
        if (secureFirst) {
            DialogServer secure;
            secure.Send("+OK\r\n").Reply("STLS", "+OK\r\n").StartTls(Tls()).Silence(1s);
            secure.Start();
            int handle = ConnectStls(secure);
            ASSERT_NE(handle, -1) << PopGetLastError();
            PopFreeSession(handle);
        }
        DialogServer server;
        server.Send("+OK plain\r\n").Silence(1s);
        server.Start();
        int handle = PopConnect("127.0.0.1", server.Port(), 5);
        ASSERT_NE(handle, -1) << PopGetLastError();
        Oversized<PopSecurityInfo> narrow;
        EXPECT_EQ(PopGetSecurityInfo(handle, narrow.record()), 1);
        EXPECT_EQ(narrow.record()->size, sizeof(PopSecurityInfo));
        EXPECT_TRUE(narrow.RecordZero());
        EXPECT_TRUE(narrow.GuardIntact());
        Oversized<PopSecurityInfoW> wide;
        EXPECT_EQ(PopGetSecurityInfo(handle, wide.record()), 1);
        EXPECT_EQ(wide.record()->size, sizeof(PopSecurityInfoW));
        EXPECT_TRUE(wide.RecordZero());
        EXPECT_TRUE(wide.GuardIntact());
        PopFreeSession(handle);
    }
}

TEST_F(SecurityInfo, RecordSmallerThanOursIsRefused) {
    DialogServer server;
    server.Send("+OK plain\r\n").Silence(1s);
    server.Start();
    int handle = PopConnect("127.0.0.1", server.Port(), 5);
    ASSERT_NE(handle, -1);
    PopSecurityInfo info{};
    // One byte short is the closest size below the limit, so this also catches a comparison that
    // is off by one.
    info.size = sizeof info - 1;
    EXPECT_EQ(PopGetSecurityInfo(handle, &info), 0);
    EXPECT_EQ(PopGetLastError(), POP_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(PopGetSecurityInfo(handle, nullptr), 0);
    EXPECT_EQ(PopGetLastError(), POP_ERROR_INVALID_PARAMETER);
    PopFreeSession(handle);
}

// The version, ciphers, suites and groups configure the server; the fields from protocol on are
// what the record must then show. The cipher has no field because the test expects pop3sOther for
// every row.
struct Negotiated {
    const char* name;
    int version;
    const char* ciphers;
    const char* suites;
    const char* groups;
    DWORD protocol;
    DWORD cipherStrength;
    DWORD hash;
    DWORD hashStrength;
    DWORD keyExchange;
};

class NegotiatedInfo : public SecureTest, public ::testing::WithParamInterface<Negotiated> {};

// AES and ChaCha are outside the cipher enumeration (256, strength still
// given); SHA-1 is the enumeration's hash, SHA-256 and SHA-384 are not;
// ephemeral finite-field Diffie-Hellman is 4, elliptic-curve exchange 256.
TEST_P(NegotiatedInfo, ProtocolAndAlgorithms) {
    const Negotiated& expected = GetParam();
    DialogServer::TlsOptions tls = Tls();
    tls.minVersion = tls.maxVersion = expected.version;
    tls.ciphers = expected.ciphers;
    tls.suites = expected.suites;
    tls.groups = expected.groups;
    if (std::string why = DialogServer::TlsRuledOut(tls); !why.empty()) GTEST_SKIP() << why;
    DialogServer server;
    server.Send("+OK\r\n").Reply("STLS", "+OK\r\n").StartTls(tls).Silence(2s);
    server.Start();
    int handle = ConnectStls(server);
    ASSERT_NE(handle, -1) << PopGetLastError() << server.Transcript();
    PopSecurityInfo info{};
    info.size = sizeof info;
    ASSERT_EQ(PopGetSecurityInfo(handle, &info), 1) << PopGetLastError();
    EXPECT_EQ(info.protocol, expected.protocol);
    EXPECT_EQ(info.cipher, pop3sOther);
    EXPECT_EQ(info.cipherStrength, expected.cipherStrength);
    EXPECT_EQ(info.hash, expected.hash);
    EXPECT_EQ(info.hashStrength, expected.hashStrength);
    EXPECT_EQ(info.keyExchange, expected.keyExchange);
    EXPECT_EQ(info.certificateStatus, pop3sCertificateValid);
    PopFreeSession(handle);
}

// OpenSSL takes TLS 1.2 ciphers and TLS 1.3 suites in separate settings, so each row names its
// algorithm in the one for its version. A TLS 1.3 suite does not name the key exchange:
// Tls13FiniteFieldDh differs from Tls13Aes128 only in its group, ffdhe2048, and that alone turns
// pop3sOther into pop3sKeyExchangeDH. Tls12CbcSha1 gives 256 for AES-256 and 160 for the bits of
// SHA-1. The ECDSA rows need a server certificate with an elliptic-curve key.
INSTANTIATE_TEST_SUITE_P(
    Suites, NegotiatedInfo,
    ::testing::Values(
        Negotiated{"Tls13Aes128", TLS1_3_VERSION, "", "TLS_AES_128_GCM_SHA256", "", pop3sProtocolTLS13, 128, pop3sOther, 256, pop3sOther},
        Negotiated{"Tls13Aes256", TLS1_3_VERSION, "", "TLS_AES_256_GCM_SHA384", "", pop3sProtocolTLS13, 256, pop3sOther, 384, pop3sOther},
        Negotiated{"Tls13ChaCha", TLS1_3_VERSION, "", "TLS_CHACHA20_POLY1305_SHA256", "", pop3sProtocolTLS13, 256, pop3sOther, 256, pop3sOther},
        Negotiated{"Tls13FiniteFieldDh", TLS1_3_VERSION, "", "TLS_AES_128_GCM_SHA256", "ffdhe2048", pop3sProtocolTLS13, 128, pop3sOther, 256, pop3sKeyExchangeDH},
        Negotiated{"Tls12Gcm", TLS1_2_VERSION, "ECDHE-ECDSA-AES128-GCM-SHA256", "", "", pop3sProtocolTLS12, 128, pop3sOther, 256, pop3sOther},
        Negotiated{"Tls12CbcSha1", TLS1_2_VERSION, "ECDHE-ECDSA-AES256-SHA", "", "", pop3sProtocolTLS12, 256, pop3sHashSHA, 160, pop3sOther}),
    [](const auto& info) { return std::string(info.param.name); });

// The names in X.500 text (relative names in encoded order, several values
// of one joined by " + " in the subject), the dates in UTC, the wide copies.
TEST_F(SecurityInfo, CertificateNamesAndDates) {
    struct Case {
        const char* server;
        const char* subject;
        DWORD status;
    };
    for (const Case& c : {Case{"good", "O=Pop Test, OU=Mail + CN=localhost", pop3sCertificateValid},
                          Case{"expired", "O=Pop Test, CN=localhost", pop3sCertificateExpired}}) {
        DialogServer server;
        server.Send("+OK\r\n").Reply("STLS", "+OK\r\n").StartTls(Tls(c.server)).Silence(1s);
        server.Start();
        // Without this option the expired certificate would fail the connect and leave no session
        // to ask. The good one must still report pop3sCertificateValid with it.
        int handle = ConnectStls(server, POP_OPTION_ACCEPT_UNVERIFIED);
        ASSERT_NE(handle, -1) << PopGetLastError();
        PopSecurityInfo info{};
        info.size = sizeof info;
        ASSERT_EQ(PopGetSecurityInfo(handle, &info), 1);
        EXPECT_EQ(info.certificateStatus, c.status) << c.server;
        ASSERT_NE(info.issuer, nullptr);
        ASSERT_NE(info.subject, nullptr);
        EXPECT_STREQ(info.issuer, "C=DE, O=Pop Test, CN=Pop Test CA");
        EXPECT_STREQ(info.subject, c.subject);
        // Fixed dates are compared for this certificate only. Weekdays count from Sunday as 0: 1
        // January 2020 was a Wednesday, 3, and 31 January a Friday, 5.
        if (std::string(c.server) == "expired") {
            EXPECT_EQ((std::vector<WORD>{info.issued.wYear, info.issued.wMonth, info.issued.wDayOfWeek, info.issued.wDay,
                                         info.issued.wHour, info.issued.wMinute, info.issued.wSecond}),
                      (std::vector<WORD>{2020, 1, 3, 1, 0, 0, 0}));
            EXPECT_EQ((std::vector<WORD>{info.expires.wYear, info.expires.wMonth, info.expires.wDayOfWeek,
                                         info.expires.wDay}),
                      (std::vector<WORD>{2020, 1, 5, 31}));
        }
        // The pointer's type selects the wide variant, which needs its own size set. Its expiry
        // year is compared with the narrow record's, so the check holds for both certificates
        // without a fixed date.
        PopSecurityInfoW wide{};
        wide.size = sizeof wide;
        ASSERT_EQ(PopGetSecurityInfo(handle, &wide), 1);
        ASSERT_NE(wide.subject, nullptr);
        EXPECT_EQ(std::u16string(wide.issuer), u"C=DE, O=Pop Test, CN=Pop Test CA");
        EXPECT_EQ(wide.certificateStatus, c.status);
        EXPECT_EQ(wide.expires.wYear, info.expires.wYear);
        PopFreeSession(handle);
    }
}

}  // namespace
