// Names as text: the X.500 form of an encoded name and a certificate's
// display name, in the system code page.
#include "platform/certificate_library/certificate_library.h"

#include "platform/base.h"

#include <algorithm>
#include <cstring>

namespace certs {

namespace {

struct ShortKey {
    int nid;
    const char* key;
};
const ShortKey kShortKeys[] = {
    {NID_commonName, "CN"},          {NID_localityName, "L"},         {NID_organizationName, "O"},
    {NID_organizationalUnitName, "OU"}, {NID_pkcs9_emailAddress, "E"}, {NID_countryName, "C"},
    {NID_stateOrProvinceName, "S"},  {NID_streetAddress, "STREET"},   {NID_title, "T"},
    {NID_givenName, "G"},            {NID_initials, "I"},             {NID_surname, "SN"},
    {NID_domainComponent, "DC"},     {NID_serialNumber, "SERIALNUMBER"}, {NID_postalCode, "PostalCode"},
    {NID_description, "Description"}, {NID_dnQualifier, "dnQualifier"},
};

std::string KeyOf(const ASN1_OBJECT* object) {
    int nid = OBJ_obj2nid(object);
    for (const ShortKey& entry : kShortKeys)
        if (entry.nid == nid) return entry.key;
    char dotted[128];
    OBJ_obj2txt(dotted, sizeof dotted, object, 1);
    return std::string("OID.") + dotted;
}

// UTF-8 to the system code page.
std::string Narrow(const std::string& utf8) {
    if (utf8.empty()) return {};
    int units = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::u16string wide(static_cast<size_t>(units), u'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(), units);
    int size = WideCharToMultiByte(CP_ACP, 0, wide.data(), units, nullptr, 0, nullptr, nullptr);
    std::string text(static_cast<size_t>(size), '\0');
    WideCharToMultiByte(CP_ACP, 0, wide.data(), units, text.data(), size, nullptr, nullptr);
    return text;
}

std::string ValueOf(const X509_NAME_ENTRY* entry) {
    unsigned char* utf8 = nullptr;
    int length = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(entry));
    std::string value = length > 0 ? std::string(reinterpret_cast<char*>(utf8), static_cast<size_t>(length)) : "";
    OPENSSL_free(utf8);
    // A zero inside a value would end the text there and hide the rest of
    // the name ("pop.example.test\0.other.test"), so it is shown as \00.
    std::string narrow = Narrow(value);
    for (size_t at = narrow.find('\0'); at != std::string::npos; at = narrow.find('\0', at))
        narrow.replace(at, 1, "\\00");
    return narrow;
}

// Quoted when it is empty, starts or ends with a blank, or holds a
// character that would end or split it; quotes inside are doubled.
std::string Quoted(const std::string& value) {
    bool quote = value.empty() || value.front() == ' ' || value.back() == ' ' ||
                 value.find_first_of(",+=\"\r\n<>#;") != std::string::npos;
    if (!quote) return value;
    std::string text = "\"";
    for (char c : value) {
        if (c == '"') text += '"';
        text += c;
    }
    return text + "\"";
}

std::string X500Text(const X509_NAME* name, bool noPlus) {
    std::string text;
    int lastSet = -1;
    for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
        const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, i);
        int set = X509_NAME_ENTRY_set(entry);
        if (i > 0) text += set == lastSet ? (noPlus ? " " : " + ") : ", ";
        lastSet = set;
        text += KeyOf(X509_NAME_ENTRY_get_object(entry)) + "=" + Quoted(ValueOf(entry));
    }
    return text;
}

// Copies text as the platform does: the size needed (with the zero) when
// there is no room asked for, else at most size - 1 characters and a zero,
// returning the count written with the zero.
DWORD CopyOut(const std::string& text, char* buffer, DWORD size) {
    if (buffer == nullptr || size == 0) return static_cast<DWORD>(text.size() + 1);
    size_t count = std::min<size_t>(text.size(), size - 1);
    std::memcpy(buffer, text.data(), count);
    buffer[count] = '\0';
    return static_cast<DWORD>(count + 1);
}

}  // namespace

}  // namespace certs

DWORD crypt_CertNameToStrA(DWORD, const CERT_NAME_BLOB* name, DWORD strType, char* text, DWORD size) {
    if (name == nullptr || name->pbData == nullptr) return certs::CopyOut({}, text, size);
    const unsigned char* cursor = name->pbData;
    X509_NAME* parsed = d2i_X509_NAME(nullptr, &cursor, static_cast<long>(name->cbData));
    if (parsed == nullptr) return certs::CopyOut({}, text, size);
    std::string result = certs::X500Text(parsed, (strType & CERT_NAME_STR_NO_PLUS_FLAG) != 0);
    X509_NAME_free(parsed);
    return certs::CopyOut(result, text, size);
}

// The display name: the common name, else the first organisational unit
// or organisation, else the whole name.
DWORD crypt_CertGetNameStringA(PCCERT_CONTEXT certificate, DWORD, DWORD flags, void*, char* name, DWORD size) {
    if (certificate == nullptr) return certs::CopyOut({}, name, size);
    X509* x509 = certs::CertificateOf(certificate)->x509;
    const X509_NAME* of = (flags & CERT_NAME_ISSUER_FLAG) ? X509_get_issuer_name(x509) : X509_get_subject_name(x509);
    for (int nid : {NID_commonName, NID_organizationalUnitName, NID_organizationName}) {
        int at = X509_NAME_get_index_by_NID(of, nid, -1);
        if (at >= 0) return certs::CopyOut(certs::ValueOf(X509_NAME_get_entry(of, at)), name, size);
    }
    return certs::CopyOut(certs::X500Text(of, false), name, size);
}
