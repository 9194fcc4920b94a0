// Address and name helpers over the socket layer, shared by the settings
// and the local address properties.
#pragma once

#include "net/socket_layer.h"

#include <cstring>
#include <string>

namespace control_detail {

// A 32-bit network-order address as the socket layer's formatter shows it.
inline std::string Dotted(const void* address) {
    winsock::in_addr in{};
    std::memcpy(&in, address, 4);
    const char* text = net::inet_ntoa(in);
    return text != nullptr ? text : "";
}

// The official name of an address, empty when the lookup finds nothing.
inline std::string OfficialName(winsock::u_long address) {
    winsock::hostent* entry = net::gethostbyaddr(reinterpret_cast<const char*>(&address), 4, AF_INET);
    return entry != nullptr && entry->h_name != nullptr ? entry->h_name : "";
}

}  // namespace control_detail
