// A throwaway certificate authority and a server certificate signed by it,
// made in memory when the demo server starts.
#pragma once

#include <openssl/ssl.h>

#include <string>
#include <vector>

struct DemoCertificates {
    std::string caPem;       // the authority's certificate, for the client's trust store
    SSL_CTX* context = nullptr;  // server context holding the server key and chain
};

// Names the server certificate carries: the IP addresses and DNS names a
// client may connect to. False with why filled on failure.
bool MakeDemoCertificates(const std::vector<std::string>& addresses, DemoCertificates& out,
                          std::string& why);
