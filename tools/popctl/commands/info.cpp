/*
 * Connects to a server and reports what the connection shows: greeting, TLS details, certificate
 * and capabilities. RunInfo opens the session, QueryInfo copies the server's answers into an
 * InfoResult, and PrintInfo or InfoJson turns that into text or JSON. QueryInfo needs a connected
 * session, while the two output functions work from the result alone.
 */
#include "library/popclient.h"
#include "tools/popctl/client_session.h"
#include "tools/popctl/commands.h"
#include "tools/popctl/failure.h"
#include "tools/popctl/json_output.h"
#include "tools/popctl/security_text.h"

#include <cstdio>
#include <optional>
#include <vector>

namespace {

// Owns copies of the strings it reports, so it stays usable whatever happens to the session.
struct InfoResult {
    ConnectSettings settings;
    std::string greeting;
    // Set exactly when the tls setting is not "none"; both output functions branch on this rather
    // than on the setting.
    std::optional<PopSecurityInfo> security;  // with TLS
    std::string issuer, subject, fingerprint;
    bool capaAnswered = false;
    std::vector<std::string> capabilities;
};

InfoResult QueryInfo(ClientSession& session, const ConnectSettings& settings) {
    InfoResult info;
    info.settings = settings;
    info.greeting = session.Greeting();
    if (settings.tls != "none") {
        PopSecurityInfo security{};
        // The struct states its own size, so this has to be set before the call.
        security.size = sizeof security;
        if (!PopGetSecurityInfo(session.Handle(), &security)) ThrowLibraryError(-1, POP_ERROR_SECURITY_CONTEXT);
        // The names are the session's, gone with it.
        info.issuer = security.issuer ? security.issuer : "";
        info.subject = security.subject ? security.subject : "";
        // Cleared before the struct is copied into the result, which would otherwise carry
        // pointers into session memory; the copies above are the ones to use.
        security.issuer = security.subject = nullptr;
        info.security = security;
        info.fingerprint = ServerCertificateFingerprint(session.Handle());
    }
    // The null buffer asks for the length alone; the second call fills a buffer one character
    // larger, and the resize drops that extra character again.
    int length = PopGetCapabilities(session.Handle(), nullptr, 0);
    if (length < 0) ThrowLibraryError(session.Handle(), POP_ERROR_READ, "CAPA");
    std::string list(static_cast<size_t>(length) + 1, '\0');
    PopGetCapabilities(session.Handle(), list.data(), length + 1);
    list.resize(static_cast<size_t>(length));
    // A length of 0 counts as no answer, so capabilities has at least one entry whenever this is
    // true.
    info.capaAnswered = !list.empty();
    // Splits at CR LF: "TOP\r\nUIDL\r\n" gives "TOP" (at moves to 5) and "UIDL" (at moves to 11,
    // the size), so the final line end adds no empty entry. Without a final CR LF, end is npos,
    // substr stops at the end of the text and the loop ends.
    for (size_t at = 0; at < list.size();) {
        size_t end = list.find("\r\n", at);
        info.capabilities.push_back(list.substr(at, end - at));
        at = end == std::string::npos ? list.size() : end + 2;
    }
    return info;
}

void PrintInfo(const InfoResult& info) {
    std::printf("server:   %s port %d\n", info.settings.host.c_str(), info.settings.port);
    std::printf("greeting: %s\n", info.greeting.c_str());
    std::printf("tls:      %s\n", info.settings.tls.c_str());
    // Without TLS these rows are left out, whereas the JSON keeps its keys with null values.
    if (const auto& security = info.security) {
        std::printf("protocol: %s\n", ProtocolName(security->protocol).c_str());
        std::printf("cipher:   %s, %u bits\n", CipherName(security->cipher).c_str(), security->cipherStrength);
        std::printf("hash:     %s\n", HashName(security->hash).c_str());
        std::printf("exchange: %s\n", KeyExchangeName(security->keyExchange).c_str());
        std::printf("certificate: %s\n", CertificateStatusName(security->certificateStatus).c_str());
        std::printf("  issuer:  %s\n", info.issuer.empty() ? "-" : info.issuer.c_str());
        std::printf("  subject: %s\n", info.subject.empty() ? "-" : info.subject.c_str());
        std::printf("  valid:   %s to %s\n", DateText(security->issued).c_str(), DateText(security->expires).c_str());
        std::printf("  fingerprint: %s\n", info.fingerprint.empty() ? "-" : info.fingerprint.c_str());
    }
    if (!info.capaAnswered) {
        std::printf("capabilities: none (the server does not answer CAPA)\n");
    } else {
        std::printf("capabilities:\n");
        for (const std::string& capability : info.capabilities) std::printf("  %s\n", capability.c_str());
    }
}

Json InfoJson(const InfoResult& info) {
    // Here "security" is the tls setting asked for; the "tls" object below holds what was
    // negotiated.
    Json fields = {{"server", info.settings.host},
                   {"port", info.settings.port},
                   {"greeting", info.greeting},
                   {"security", info.settings.tls}};
    if (const auto& security = info.security) {
        fields["tls"] = {
            {"protocol", ProtocolName(security->protocol)},
            {"cipher", CipherName(security->cipher)},
            {"cipher_bits", security->cipherStrength},
            {"hash", HashName(security->hash)},
            {"key_exchange", KeyExchangeName(security->keyExchange)},
        };
        // "valid" is true for one status value only; "status" tells the other outcomes apart.
        fields["certificate"] = {
            {"status", CertificateStatusName(security->certificateStatus)},
            {"valid", security->certificateStatus == pop3sCertificateValid},
            {"subject", TextOrNull(info.subject)},
            {"issuer", TextOrNull(info.issuer)},
            {"fingerprint", TextOrNull(info.fingerprint)},
            {"not_before", Rfc3339(security->issued)},
            {"not_after", Rfc3339(security->expires)},
        };
    } else {
        fields["tls"] = nullptr;
        fields["certificate"] = nullptr;
    }
    // null: the server does not answer CAPA; [] would be an empty list.
    fields["capabilities"] = info.capaAnswered ? Json(info.capabilities) : Json(nullptr);
    return fields;
}

}  // namespace

int RunInfo(const Invocation& inv) {
    ClientSession session(inv.global);
    ConnectSettings settings = ConnectSettingsFrom(inv.global, inv.command);
    session.Connect(settings);
    const InfoResult info = QueryInfo(session, settings);
    if (inv.global.json)
        SetJsonResult(InfoJson(info));
    else
        PrintInfo(info);
    session.Quit();
    return 0;
}
