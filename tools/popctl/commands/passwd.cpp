/*
 * Changes a user's password: both passwords are obtained first, then the session connects, sends
 * the change and wipes them.
 */
#include "library/popclient.h"
#include "tools/popctl/client_session.h"
#include "tools/popctl/commands.h"
#include "tools/popctl/failure.h"
#include "tools/popctl/password_source.h"

#include <cstdio>

int RunPasswd(const Invocation& inv) {
    const GlobalOptions& g = inv.global;
    ClientSession session(g);
    ConnectSettings settings = ConnectSettingsFrom(g, inv.command);
    if (g.user.empty()) throw UsageError{"no user: give --user or --account", inv.command};
    CheckUserName(g.user);
    Secret old, fresh;
    // Both passwords are read before Connect, so no connection stands idle while someone types.
    ObtainPassword({g.passwordEnv, g.passwordFile, g.passwordCommand},
                   "current password for " + g.user + "@" + settings.host + ": ", old);
    ObtainPassword({inv.Value("new-password-env"), inv.Value("new-password-file"), inv.Value("new-password-command")},
                   "new password: ", fresh, true);
    session.Connect(settings);
    int changed = PopChangePassword(session.Handle(), g.user.c_str(), old.c_str(), fresh.c_str());
    // Sent: no copy stays for the rest of the run.
    old.Wipe();
    fresh.Wipe();
    // Checked only after both wipes, so a refused change leaves this function with the secrets
    // already wiped.
    if (!changed) ThrowLibraryError(-1, POP_ERROR_CHANGE_PASSWORD, "password service");
    session.Quit();
    if (!g.quiet) std::printf("password changed\n");
    return 0;
}
