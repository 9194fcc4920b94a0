/*
 * Turns the numeric codes and dates of a session's security into text for people. Each name
 * function looks its code up in its own table through Find, which also words the codes a table
 * lacks. CertificateProblem builds one explanation from the status, names and dates, using
 * DateText for the dates it shows and SecondsOf to compare the start date with the clock.
 */
#include "tools/popctl/security_text.h"

#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

struct Name {
    DWORD value;
    const char* text;
};

// N is deduced from the table passed, so a table needs no end marker and can grow by a line. A
// value no entry has keeps its number: 99 would give "other (99)".
template <std::size_t N>
std::string Find(const Name (&names)[N], DWORD value) {
    for (const Name& n : names) {
        if (n.value == value) return n.text;
    }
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
    static const Name names[] = {{pop3sCertificateNone, "none"},
                                 {pop3sCertificateValid, "valid"},
                                 {pop3sCertificateNoMatch, "does not match the host name"},
                                 {pop3sCertificateExpired, "expired or not yet valid"},
                                 {pop3sCertificateRevoked, "revoked"},
                                 {pop3sCertificateUntrusted, "issued by an authority that is not trusted"},
                                 {pop3sCertificateInvalid, "invalid"}};
    return Find(names, status);
}

// A zero year stands for a missing date. The fields are printed as they are, with no zone
// conversion, so the caller must pass UTC.
std::string DateText(const SYSTEMTIME& t) {
    if (t.wYear == 0) return "-";
    char text[40];
    std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u UTC", t.wYear, t.wMonth, t.wDay, t.wHour,
                  t.wMinute, t.wSecond);
    return text;
}

namespace {

// Seconds since 1970 of a UTC date, or -1 when there is none.
long long SecondsOf(const SYSTEMTIME& t) {
    if (t.wYear == 0) return -1;
    std::tm parts{};
    // tm counts years from 1900 and months from 0, so December 2026 becomes 126 and 11.
    parts.tm_year = t.wYear - 1900;
    parts.tm_mon = t.wMonth - 1;
    parts.tm_mday = t.wDay;
    parts.tm_hour = t.wHour;
    parts.tm_min = t.wMinute;
    parts.tm_sec = t.wSecond;
    // timegm reads the fields as UTC; mktime would shift them by the local zone.
    return static_cast<long long>(::timegm(&parts));
}

}  // namespace

std::string CertificateProblem(DWORD status, const char* issuer, const char* subject, const SYSTEMTIME& issued,
                               const SYSTEMTIME& expires, const std::string& host) {
    // A std::string must not be built from a null pointer, so a missing name becomes empty and is
    // shown as "-".
    const std::string from = issuer ? issuer : "";
    const std::string to = subject ? subject : "";
    std::string problem;
    // A valid certificate returns at once with an empty string; the other cases only set the first
    // part of the text and share the ending after the switch.
    switch (status) {
    case pop3sCertificateValid:
        return "";
    case pop3sCertificateNoMatch:
        problem = "it is not issued for " + host;
        break;
    case pop3sCertificateExpired: {
        long long now = static_cast<long long>(std::time(nullptr));
        long long before = SecondsOf(issued);
        // One status covers both ends of the validity period, and the start date tells them apart.
        // A missing start date gives -1, which skips the comparison and reports expiry.
        if (before >= 0 && now < before)
            problem = "it is not yet valid (valid from " + DateText(issued) + ")";
        else
            problem = "it expired on " + DateText(expires);
        break;
    }
    case pop3sCertificateRevoked:
        problem = "it is revoked";
        break;
    // The subject must not be empty for the self-signed wording, or two missing names would count
    // as equal.
    case pop3sCertificateUntrusted:
        // A certificate that names itself as its issuer signed itself.
        if (!to.empty() && from == to)
            problem = "it is self-signed";
        else
            problem = "it is issued by an unknown authority (" + (from.empty() ? std::string("-") : from) + ")";
        break;
    // Takes the statuses without a case above, such as pop3sCertificateNone, and names them from
    // the table.
    default:
        problem = "it failed the check (" + CertificateStatusName(status) + ")";
        break;
    }
    return problem + "; subject " + (to.empty() ? std::string("-") : to) + ", valid " + DateText(issued) + " to " +
           DateText(expires);
}
