// What the control tells about the connection: the socket layer's
// indicators, the local address and name, and the session's security as
// read after the connection.
#include "control/pop_client_ctrl.h"

#include "control/net_names.h"
#include "library/popclient.h"
#include "net/socket_layer.h"

#include <arpa/inet.h>
#include <langinfo.h>
#include <locale.h>

#include <cstring>
#include <ctime>
#include <string>

namespace {

using control_detail::Dotted;
using control_detail::OfficialName;

// The month is checked before it indexes kDays. The day limit follows the Gregorian leap rule: 29
// February passes in 2000 (divisible by 400) and fails in 1900 (divisible by 100 only). A
// SYSTEMTIME that was never filled in, all zeros, fails at the year.
bool ValidDate(const SYSTEMTIME& t) {
    static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (t.wYear < 100 || t.wYear > 9999 || t.wMonth < 1 || t.wMonth > 12 || t.wDay < 1) return false;
    bool leap = (t.wYear % 4 == 0 && t.wYear % 100 != 0) || t.wYear % 400 == 0;
    int days = kDays[t.wMonth - 1] + (t.wMonth == 2 && leap ? 1 : 0);
    return t.wDay <= days && t.wHour < 24 && t.wMinute < 60 && t.wSecond < 60;
}

// The date and time as stored (UTC), in the date and time formats of the
// user's locale; a two-digit year is shown in full.
std::string DateText(const SYSTEMTIME& t) {
    // No valid date gives empty text, so the subtractions below never produce a month of -1.
    if (!ValidDate(t)) return {};
    locale_t user = newlocale(LC_TIME_MASK, "", static_cast<locale_t>(nullptr));
    // newlocale returns null when the wanted locale cannot be made, for instance because it is not
    // installed. The C locale then stands in, and without either the text is empty.
    if (user == static_cast<locale_t>(nullptr)) user = newlocale(LC_TIME_MASK, "C", static_cast<locale_t>(nullptr));
    if (user == static_cast<locale_t>(nullptr)) return {};
    std::string format = std::string(nl_langinfo_l(D_FMT, user)) + " " + nl_langinfo_l(T_FMT, user);
    // The replacement has the same length, so the search can go on from the same position:
    // "%m/%d/%y" becomes "%m/%d/%Y".
    for (size_t at = format.find("%y"); at != std::string::npos; at = format.find("%y", at)) format[at + 1] = 'Y';
    std::tm parts{};
    // std::tm counts years from 1900 and months from 0, so March 2024 is stored as 124 and 2.
    parts.tm_year = t.wYear - 1900;
    parts.tm_mon = t.wMonth - 1;
    parts.tm_mday = t.wDay;
    parts.tm_hour = t.wHour;
    parts.tm_min = t.wMinute;
    parts.tm_sec = t.wSecond;
    char text[128];
    // strftime_l returns 0 when the result does not fit, and the buffer's contents are then
    // unspecified. Building the string from the returned length gives empty text in that case.
    size_t length = strftime_l(text, sizeof text, format.c_str(), &parts, user);
    freelocale(user);
    return std::string(text, length);
}

}  // namespace

bool CPopClientCtrl::GetIsBlocked() {
    RunTimeOnly();
    return net::WSAIsBlocking() != 0;
}

// With a connected socket the address is the connection's own local end; otherwise the machine's
// name is looked up. needAddress matters only when that lookup finds no address: GetLocalAddress
// passes true and gets false back, while GetLocalName passes false and goes on to the plain host
// name.
bool CPopClientCtrl::FillLocalAddressCache(bool needAddress) {
    PopSocket socket = sessionHandle != -1 ? PopGetSocket(sessionHandle) : POP_INVALID_SOCKET;
    if (socket != POP_INVALID_SOCKET) {
        winsock::SOCKADDR_STORAGE local{};
        int length = sizeof local;
        if (net::getsockname(socket, reinterpret_cast<winsock::sockaddr*>(&local), &length) != 0) return true;
        if (local.ss_family == AF_INET) {
            // The four bytes stay in network order, the form Dotted and OfficialName take.
            std::memcpy(&localAddressCache, &reinterpret_cast<const winsock::sockaddr_in*>(&local)->sin_addr, 4);
        } else if (local.ss_family == winsock::WS_AF_INET6) {
            // The 32-bit cache holds IPv4 only; a connection over IPv6 is
            // shown by its own address rather than as 0.0.0.0.
            char text[INET6_ADDRSTRLEN];
            const auto* in6 = reinterpret_cast<const winsock::SOCKADDR_IN6*>(&local);
            if (::inet_ntop(AF_INET6, in6->sin6_addr, text, sizeof text) != nullptr) localAddress6Cache = text;
        }
        return true;
    }
    char name[64] = {};
    if (net::gethostname(name, sizeof name) != 0) return false;
    winsock::hostent* entry = net::gethostbyname(name);
    if (entry == nullptr || entry->h_addr_list == nullptr || entry->h_addr_list[0] == nullptr) return !needAddress;
    // Only the first address listed is used, even if the machine has several.
    std::memcpy(&localAddressCache, entry->h_addr_list[0], 4);
    return true;
}

// The lookup runs only while both caches are empty. The IPv6 text is returned only when there is
// no IPv4 address.
std::string CPopClientCtrl::GetLocalAddress() {
    RunTimeOnly();
    if (!EnsureNetwork()) ThrowError(CTL_E_DEVICEUNAVAILABLE);
    if (localAddressCache == 0 && localAddress6Cache.empty() && !FillLocalAddressCache(true)) return {};
    if (localAddressCache == 0 && !localAddress6Cache.empty()) return localAddress6Cache;
    return Dotted(&localAddressCache);
}

std::string CPopClientCtrl::GetLocalName() {
    RunTimeOnly();
    if (!EnsureNetwork()) ThrowError(CTL_E_DEVICEUNAVAILABLE);
    if (localAddressCache == 0 && localAddress6Cache.empty() && !FillLocalAddressCache(false)) return {};
    // Only an IPv4 address is looked up in reverse. Without one, or when the lookup finds no name,
    // the machine's own host name is the answer.
    if (localAddressCache != 0) {
        std::string name = OfficialName(localAddressCache);
        if (!name.empty()) return name;
    }
    char name[64] = {};
    if (net::gethostname(name, sizeof name) != 0) return {};
    return name;
}

// The property is 16 bits wide, so only the low half of the handle is shown: 70000 reads as 4464
// and 40000 as -25536. Use PopGetSocket where the real handle is needed.
short CPopClientCtrl::GetSocket() {
    RunTimeOnly();
    if (sessionHandle == -1) return -1;
    PopSocket socket = PopGetSocket(sessionHandle);
    if (socket == POP_INVALID_SOCKET) return -1;
    return static_cast<short>(socket & 0xFFFF);
}

short CPopClientCtrl::GetSocketError() {
    RunTimeOnly();
    // The offset is added to every value, no error included: 10054 reads as 24054 and 0 as 14000.
    return static_cast<short>((net::WSAGetLastError() + 14000) & 0xFFFF);
}

// A field of the security description as the numeric properties give it:
// its low 16 bits, 0 without a session.
short CPopClientCtrl::SecurityField(DWORD value) {
    RunTimeOnly();
    if (sessionHandle == -1) return 0;
    return static_cast<short>(value & 0xFFFF);
}

// SecurityField returns a signed short; going through uint16_t keeps values with the top bit set
// positive, so 0x8004 reads as 32772 and not -32764.
int32_t CPopClientCtrl::GetSecureCipher() { return static_cast<uint16_t>(SecurityField(securityInfo.cipher)); }
int32_t CPopClientCtrl::GetSecureHash() { return static_cast<uint16_t>(SecurityField(securityInfo.hash)); }
int32_t CPopClientCtrl::GetSecureKeyExchange() {
    return static_cast<uint16_t>(SecurityField(securityInfo.keyExchange));
}
int32_t CPopClientCtrl::GetSecureProtocol() { return static_cast<uint16_t>(SecurityField(securityInfo.protocol)); }
short CPopClientCtrl::GetCipherStrength() { return SecurityField(securityInfo.cipherStrength); }
short CPopClientCtrl::GetHashStrength() { return SecurityField(securityInfo.hashStrength); }
int32_t CPopClientCtrl::GetCertificateStatus() {
    return static_cast<uint16_t>(SecurityField(securityInfo.certificateStatus));
}

std::string CPopClientCtrl::GetCertificateIssued() {
    RunTimeOnly();
    return sessionHandle == -1 ? std::string() : DateText(securityInfo.issued);
}

std::string CPopClientCtrl::GetCertificateExpires() {
    RunTimeOnly();
    return sessionHandle == -1 ? std::string() : DateText(securityInfo.expires);
}

std::string CPopClientCtrl::GetCertificateIssuer() {
    RunTimeOnly();
    // The pointer is tested because a std::string must not be built from null.
    if (sessionHandle == -1 || securityInfo.issuer == nullptr) return {};
    return securityInfo.issuer;
}

std::string CPopClientCtrl::GetCertificateSubject() {
    RunTimeOnly();
    if (sessionHandle == -1 || securityInfo.subject == nullptr) return {};
    return securityInfo.subject;
}
