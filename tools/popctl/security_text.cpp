/*
 * Turns the numeric security values of a session into text for people. Each name function holds a
 * constant table of value and text pairs and passes it to the shared Find, which also covers
 * values the table lacks. DateText stands apart and formats a SYSTEMTIME directly.
 */
#include "tools/popctl/security_text.h"

#include <cstdio>

namespace {

struct Name {
    DWORD value;
    const char* text;
};

// N is deduced from the array passed in, so a table can gain a row without a separate count to
// update. Whole values are compared, so combined flags are not split into their parts.
template <std::size_t N>
std::string Find(const Name (&names)[N], DWORD value) {
    for (const Name& n : names) {
        if (n.value == value) return n.text;
    }
    // An unlisted value keeps its decimal number in the text, so 77 would read "other (77)" if no
    // row had it.
    return "other (" + std::to_string(value) + ")";
}

}  // namespace

std::string ProtocolName(DWORD protocol) {
    static const Name names[] = {{pop3sProtocolNone, "none"},      {pop3sProtocolSSL2, "SSL 2.0"},
                                 {pop3sProtocolSSL3, "SSL 3.0"},   {pop3sProtocolPCT1, "PCT 1.0"},
                                 {pop3sProtocolTLS1, "TLS 1.0"},   {pop3sProtocolTLS11, "TLS 1.1"},
                                 {pop3sProtocolTLS12, "TLS 1.2"},  {pop3sProtocolTLS13, "TLS 1.3"},
                                 {pop3sOther, "other"}};
    return Find(names, protocol);
}

std::string CipherName(DWORD cipher) {
    static const Name names[] = {{pop3sCipherNone, "none"}, {pop3sCipherRC2, "RC2"},   {pop3sCipherRC4, "RC4"},
                                 {pop3sCipherDES, "DES"},   {pop3sCipherDES3, "3DES"}, {pop3sCipherSkipjack, "Skipjack"},
                                 {pop3sOther, "other (AES or newer)"}};
    return Find(names, cipher);
}

std::string HashName(DWORD hash) {
    static const Name names[] = {{pop3sHashNone, "none"}, {pop3sHashMD5, "MD5"}, {pop3sHashSHA, "SHA-1"},
                                 {pop3sOther, "other (SHA-2 or AEAD)"}};
    return Find(names, hash);
}

std::string KeyExchangeName(DWORD keyExchange) {
    static const Name names[] = {{pop3sKeyExchangeNone, "none"}, {pop3sKeyExchangeRSA, "RSA"},
                                 {pop3sKeyExchangeKEA, "KEA"},   {pop3sKeyExchangeDH, "ephemeral Diffie-Hellman"},
                                 {pop3sOther, "other"}};
    return Find(names, keyExchange);
}

std::string CertificateStatusName(DWORD status) {
    // Unlike the other tables this one has no pop3sOther row, so a status outside it goes through
    // the fallback in Find and shows its number.
    static const Name names[] = {{pop3sCertificateNone, "none"},
                                 {pop3sCertificateValid, "valid"},
                                 {pop3sCertificateNoMatch, "does not match the host name"},
                                 {pop3sCertificateExpired, "expired or not yet valid"},
                                 {pop3sCertificateRevoked, "revoked"},
                                 {pop3sCertificateUntrusted, "issued by an authority that is not trusted"},
                                 {pop3sCertificateInvalid, "invalid"}};
    return Find(names, status);
}

std::string DateText(const SYSTEMTIME& t) {
    // A zero year stands for a date that is not set.
    if (t.wYear == 0) return "-";
    // Large enough for any field values: six 16-bit numbers of up to 5 digits make 30 characters,
    // the separators and " UTC" add 9, and the terminator makes 40.
    char text[40];
    // The fields are printed as they are, without conversion, so the caller must pass a time
    // already in UTC.
    std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u UTC", t.wYear, t.wMonth, t.wDay, t.wHour,
                  t.wMinute, t.wSecond);
    return text;
}
