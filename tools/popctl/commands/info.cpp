#include "library/popclient.h"
#include "tools/popctl/client_session.h"
#include "tools/popctl/commands.h"
#include "tools/popctl/failure.h"

#include <cstdio>

int RunInfo(const Invocation& inv) {
    ClientSession session(inv.global);
    ConnectSettings settings = ConnectSettingsFrom(inv.global, inv.command);
    session.Connect(settings);
    char reply[600] = {};
    PopGetResultString(session.Handle(), reply, sizeof reply);
    std::string text = reply;
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.pop_back();
    std::printf("server:   %s port %d\n", settings.host.c_str(), settings.port);
    // After STLS the last reply is the one to "STLS", not the greeting.
    std::printf("%s %s\n", settings.tls == "starttls" ? "reply:   " : "greeting:", text.c_str());
    std::printf("tls:      %s\n", settings.tls.c_str());
    session.Quit();
    return 0;
}
