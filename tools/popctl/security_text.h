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
