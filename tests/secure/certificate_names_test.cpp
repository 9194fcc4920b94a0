// The certificate library's X.500 name text, on names built in memory.
#include "platform/base.h"
#include "platform/wincrypt.h"

#include <gtest/gtest.h>

#include <openssl/x509.h>

#include <string>
#include <vector>

namespace {

using namespace std::string_literals;

// Builds each name with OpenSSL, encodes it as DER and has CertNameToStrA, looked up at run time
// in crypt32.dll, turn the bytes into text. Encoded makes the bytes from a list of Attribute
// values. The single test walks a table of NameCase entries and checks each under both string
// types: first the size query, then the full text, then a buffer too short for it.
struct Attribute {
    const char* key;
    // Not a C string, since one case holds a zero byte that must reach the encoder.
    std::string value;
    bool joinsPrevious;  // another value of the previous relative name
};

std::vector<BYTE> Encoded(const std::vector<Attribute>& attributes) {
    X509_NAME* name = X509_NAME_new();
    for (const Attribute& a : attributes) {
        // OpenSSL takes -1 as joining the entry to the previous relative name and 0 as opening a
        // new one.
        int set = a.joinsPrevious ? -1 : 0;
        X509_NAME_add_entry_by_txt(name, a.key, MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(a.value.data()),
                                   static_cast<int>(a.value.size()), -1, set);
    }
    unsigned char* der = nullptr;
    int length = i2d_X509_NAME(name, &der);
    std::vector<BYTE> bytes(der, der + length);
    OPENSSL_free(der);
    X509_NAME_free(name);
    return bytes;
}

struct NameCase {
    const char* label;
    std::vector<Attribute> attributes;
    const char* plus;    // string type 3
    const char* noPlus;  // with the no-plus option
};

TEST(CertificateNames, X500Text) {
    HMODULE library = LoadLibraryA("crypt32.dll");
    ASSERT_NE(library, nullptr);
    auto nameToStr = reinterpret_cast<CertNameToStrA_proc>(GetProcAddress(library, "CertNameToStrA"));
    ASSERT_NE(nameToStr, nullptr);
    const NameCase cases[] = {
        {"encoded order, short keys",
         {{"C", "DE", false}, {"ST", "Bayern", false}, {"O", "Pop Test", false}, {"CN", "Pop CA", false},
          {"emailAddress", "ca@example.test", false}},
         "C=DE, S=Bayern, O=Pop Test, CN=Pop CA, E=ca@example.test",
         "C=DE, S=Bayern, O=Pop Test, CN=Pop CA, E=ca@example.test"},
        // The values of one relative name sit in their encoded (sorted) order.
        {"several values of one relative name",
         {{"O", "Pop", false}, {"OU", "Mail", false}, {"CN", "host", true}},
         "O=Pop, CN=host + OU=Mail", "O=Pop, CN=host OU=Mail"},
        {"values that need quotes",
         {{"O", "Smith, Jones", false}, {"OU", "say \"hi\"", false}, {"CN", " padded", false}, {"L", "a+b", false}},
         "O=\"Smith, Jones\", OU=\"say \"\"hi\"\"\", CN=\" padded\", L=\"a+b\"",
         "O=\"Smith, Jones\", OU=\"say \"\"hi\"\"\", CN=\" padded\", L=\"a+b\""},
        {"an attribute without a short key", {{"1.2.3.4", "odd", false}}, "OID.1.2.3.4=odd", "OID.1.2.3.4=odd"},
        // A zero must not end the text early and hide the rest of the name.
        {"a zero inside a value",
         {{"CN", "pop.example.test\0.other.test"s, false}, {"O", "Pop", false}},
         "CN=pop.example.test\\00.other.test, O=Pop", "CN=pop.example.test\\00.other.test, O=Pop"},
    };
    for (const NameCase& c : cases) {
        std::vector<BYTE> der = Encoded(c.attributes);
        CERT_NAME_BLOB blob{static_cast<DWORD>(der.size()), der.data()};
        for (DWORD type : {CERT_X500_NAME_STR, CERT_X500_NAME_STR | CERT_NAME_STR_NO_PLUS_FLAG}) {
            std::string expected = type == CERT_X500_NAME_STR ? c.plus : c.noPlus;
            // A null buffer asks for the size with the closing zero: "O=Pop, CN=host + OU=Mail"
            // has 24 characters and needs 25.
            DWORD needed = nameToStr(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, &blob, type, nullptr, 0);
            EXPECT_EQ(needed, expected.size() + 1) << c.label;
            std::string text(needed, '\0');
            EXPECT_EQ(nameToStr(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, &blob, type, text.data(), needed), needed);
            // Compared through c_str() because text itself also holds the closing zero and is one
            // character longer than expected.
            EXPECT_EQ(text.c_str(), expected) << c.label;
            // A short buffer gets a cut text with its zero.
            char small[6];
            // Six bytes hold five characters and the zero, "C=DE," in the first case; the expected
            // result is 6, not the size the whole text needs.
            EXPECT_EQ(nameToStr(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, &blob, type, small, sizeof small), 6u);
            EXPECT_EQ(std::string(small), expected.substr(0, 5)) << c.label;
        }
    }
    FreeLibrary(library);
}

}  // namespace
