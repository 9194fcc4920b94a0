// The X.500 name text of the certificate library: any encoded name (taken
// apart by OpenSSL) gives a text without a fault, the size asked for is the
// size delivered, and a smaller buffer gets a cut text that ends within it;
// a name built from the input gives back its values in order, quoted where
// they hold a separator.
#include "platform/certificate_library/certificate_library.h"

#include <fuzzer/FuzzedDataProvider.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {

void Check(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "X.500 name text: %s\n", what);
        std::abort();
    }
}

std::string Text(const std::string& encoded, DWORD flags, DWORD cut) {
    CERT_NAME_BLOB blob{static_cast<DWORD>(encoded.size()),
                        reinterpret_cast<BYTE*>(const_cast<char*>(encoded.data()))};
    DWORD needed = crypt_CertNameToStrA(X509_ASN_ENCODING, &blob, flags, nullptr, 0);
    Check(needed >= 1, "size query");
    std::unique_ptr<char[]> text(new char[needed]);
    Check(crypt_CertNameToStrA(X509_ASN_ENCODING, &blob, flags, text.get(), needed) == needed, "delivered size");
    Check(std::strlen(text.get()) == needed - 1, "the text ends at its zero");
    std::string whole(text.get());
    if (cut > 0 && cut < needed) {
        std::unique_ptr<char[]> small(new char[cut]);
        Check(crypt_CertNameToStrA(X509_ASN_ENCODING, &blob, flags, small.get(), cut) == cut, "cut size");
        Check(whole.compare(0, cut - 1, small.get()) == 0 && std::strlen(small.get()) == cut - 1, "cut text");
    }
    return whole;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider input(data, size);
    DWORD flags = input.ConsumeBool() ? CERT_NAME_STR_NO_PLUS_FLAG : 0;
    DWORD cut = input.ConsumeIntegralInRange<DWORD>(0, 64);
    if (input.ConsumeBool()) {
        Text(input.ConsumeRemainingBytesAsString(), flags, cut);
        return 0;
    }
    // A name of common names and organisations with printable values.
    X509_NAME* name = X509_NAME_new();
    std::string expected;
    for (size_t n = input.ConsumeIntegralInRange<size_t>(1, 5); n > 0; --n) {
        bool common = input.ConsumeBool();
        std::string value = input.ConsumeRandomLengthString(30);
        for (char& c : value) c = static_cast<char>(0x20 + static_cast<unsigned char>(c) % 0x5F);
        if (value.empty()) value = "v";
        X509_NAME_add_entry_by_NID(name, common ? NID_commonName : NID_organizationName, MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(value.data()), static_cast<int>(value.size()),
                                   -1, 0);
        bool quote = value.front() == ' ' || value.back() == ' ' ||
                     value.find_first_of(",+=\"\r\n<>#;") != std::string::npos;
        std::string shown = value;
        if (quote) {
            shown = "\"";
            for (char c : value) shown += c == '"' ? std::string("\"\"") : std::string(1, c);
            shown += "\"";
        }
        expected += (expected.empty() ? "" : ", ") + std::string(common ? "CN=" : "O=") + shown;
    }
    unsigned char* der = nullptr;
    int length = i2d_X509_NAME(name, &der);
    X509_NAME_free(name);
    Check(length > 0, "encoding the name");
    std::string encoded(reinterpret_cast<char*>(der), static_cast<size_t>(length));
    OPENSSL_free(der);
    Check(Text(encoded, flags, cut) == expected, "the text of a built name");
    return 0;
}
