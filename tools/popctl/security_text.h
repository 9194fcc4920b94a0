// Readable names for the security of a session (PopGetSecurityInfo).
#pragma once

#include "library/popclient.h"

#include <string>

std::string ProtocolName(DWORD protocol);
std::string CipherName(DWORD cipher);
std::string HashName(DWORD hash);
std::string KeyExchangeName(DWORD keyExchange);
std::string CertificateStatusName(DWORD status);
std::string DateText(const SYSTEMTIME& time);  // "2026-12-24 09:00:00 UTC"

// What is wrong with a server certificate, in words: status as
// PopGetSecurityInfo gives it, told apart further by the dates (expired or
// not yet valid) and the names (self-signed or an unknown issuer), with
// its subject and dates. "" for a valid certificate.
std::string CertificateProblem(DWORD status, const char* issuer, const char* subject, const SYSTEMTIME& issued,
                               const SYSTEMTIME& expires, const std::string& host);
