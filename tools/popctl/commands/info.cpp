#include "library/popclient.h"
#include "tools/popctl/client_session.h"
#include "tools/popctl/commands.h"
#include "tools/popctl/failure.h"
#include "tools/popctl/security_text.h"

#include <cstdio>

int RunInfo(const Invocation& inv) {
    ClientSession session(inv.global);
    ConnectSettings settings = ConnectSettingsFrom(inv.global, inv.command);
    session.Connect(settings);
    std::printf("server:   %s port %d\n", settings.host.c_str(), settings.port);
    std::printf("greeting: %s\n", session.Greeting().c_str());
    std::printf("tls:      %s\n", settings.tls.c_str());
    if (settings.tls != "none") {
        PopSecurityInfo security{};
        security.size = sizeof security;
        if (!PopGetSecurityInfo(session.Handle(), &security)) ThrowLibraryError(-1, POP_ERROR_SECURITY_CONTEXT);
        std::printf("protocol: %s\n", ProtocolName(security.protocol).c_str());
        std::printf("cipher:   %s, %u bits\n", CipherName(security.cipher).c_str(), security.cipherStrength);
        std::printf("hash:     %s\n", HashName(security.hash).c_str());
        std::printf("exchange: %s\n", KeyExchangeName(security.keyExchange).c_str());
        std::printf("certificate: %s\n", CertificateStatusName(security.certificateStatus).c_str());
        std::printf("  issuer:  %s\n", security.issuer ? security.issuer : "-");
        std::printf("  subject: %s\n", security.subject ? security.subject : "-");
        std::printf("  valid:   %s to %s\n", DateText(security.issued).c_str(), DateText(security.expires).c_str());
    }
    int length = PopGetCapabilities(session.Handle(), nullptr, 0);
    if (length < 0) ThrowLibraryError(session.Handle(), POP_ERROR_READ, "CAPA");
    std::string list(static_cast<size_t>(length) + 1, '\0');
    PopGetCapabilities(session.Handle(), list.data(), length + 1);
    list.resize(static_cast<size_t>(length));
    if (list.empty()) {
        std::printf("capabilities: none (the server does not answer CAPA)\n");
    } else {
        std::printf("capabilities:\n");
        for (size_t at = 0; at < list.size();) {
            size_t end = list.find("\r\n", at);
            std::printf("  %s\n", list.substr(at, end - at).c_str());
            at = end + 2;
        }
    }
    session.Quit();
    return 0;
}
