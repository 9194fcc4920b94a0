// The description of a session's security that PopGetSecurityInfo fills,
// and the enumerations of its values.
#pragma once

#include "platform/wincrypt.h"

// enumSecureProtocol
constexpr DWORD pop3sProtocolNone = 0;
// The values are separate bits, but ProtocolOf stores exactly one of them or pop3sOther, not a
// combination.
constexpr DWORD pop3sProtocolSSL2 = 1;
constexpr DWORD pop3sProtocolSSL3 = 2;
constexpr DWORD pop3sProtocolPCT1 = 4;
constexpr DWORD pop3sProtocolTLS1 = 8;
constexpr DWORD pop3sProtocolTLS11 = 16;
constexpr DWORD pop3sProtocolTLS12 = 32;
constexpr DWORD pop3sProtocolTLS13 = 64;
// enumSecureCipher
constexpr DWORD pop3sCipherNone = 0;
constexpr DWORD pop3sCipherRC2 = 1;
constexpr DWORD pop3sCipherRC4 = 2;
constexpr DWORD pop3sCipherDES = 4;
constexpr DWORD pop3sCipherDES3 = 8;
constexpr DWORD pop3sCipherSkipjack = 16;
// enumSecureHash
constexpr DWORD pop3sHashNone = 0;
constexpr DWORD pop3sHashMD5 = 1;
constexpr DWORD pop3sHashSHA = 2;
// enumSecureKeyExchange
constexpr DWORD pop3sKeyExchangeNone = 0;
constexpr DWORD pop3sKeyExchangeRSA = 1;
constexpr DWORD pop3sKeyExchangeKEA = 2;
constexpr DWORD pop3sKeyExchangeDH = 4;
// enumCertificateStatus
constexpr DWORD pop3sCertificateNone = 0;
// These are consecutive numbers, not bits: 3 means expired, not valid and no match together, so
// test them for equality and not with a mask.
constexpr DWORD pop3sCertificateValid = 1;
constexpr DWORD pop3sCertificateNoMatch = 2;
constexpr DWORD pop3sCertificateExpired = 3;
constexpr DWORD pop3sCertificateRevoked = 4;
constexpr DWORD pop3sCertificateUntrusted = 5;
constexpr DWORD pop3sCertificateInvalid = 6;
// A value outside the enumeration.
constexpr DWORD pop3sOther = 256;

// With 64-bit text references the record is 80 bytes; size must be at
// least sizeof(PopSecurityInfo).
struct PopSecurityInfo {
    // SecureDescribe neither reads nor sets this field.
    DWORD size;
    DWORD protocol;
    DWORD cipher;
    DWORD cipherStrength;
    DWORD hash;
    DWORD hashStrength;
    DWORD keyExchange;
    DWORD certificateStatus;
    SYSTEMTIME issued;
    SYSTEMTIME expires;
    // Borrowed from the channel, as is subject: the next SecureDescribe on the same channel frees
    // both texts.
    const char* issuer;
    const char* subject;
};
// The same layout as PopSecurityInfo, field for field, with the two names as UTF-16 text.
struct PopSecurityInfoW {
    DWORD size;
    DWORD protocol;
    DWORD cipher;
    DWORD cipherStrength;
    DWORD hash;
    DWORD hashStrength;
    DWORD keyExchange;
    DWORD certificateStatus;
    SYSTEMTIME issued;
    SYSTEMTIME expires;
    const char16_t* issuer;
    const char16_t* subject;
};
// Eight DWORDs take 32 bytes and two SYSTEMTIMEs of 16 bytes another 32, so the references start
// at offset 64 without padding. With 32-bit references the record is 72 bytes.
static_assert(sizeof(PopSecurityInfo) == 64 + 2 * sizeof(void*));
static_assert(sizeof(PopSecurityInfoW) == sizeof(PopSecurityInfo));
