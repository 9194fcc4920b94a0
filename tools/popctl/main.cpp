// popctl: a person's mail work on the POP3 session library.
#include "tools/popctl/accounts.h"
#include "tools/popctl/arguments.h"
#include "tools/popctl/client_session.h"
#include "tools/popctl/commands.h"
#include "tools/popctl/failure.h"

#include <cstdio>
#include <map>
#include <optional>
#include <sys/stat.h>

namespace {

using Command = int (*)(const Invocation&);

const std::map<std::string, Command>& CommandTable() {
    static const std::map<std::string, Command> table = {
        {"stat", RunStat},     {"list", RunList},     {"top", RunTop},       {"retr", RunRetr},
        {"fetch", RunFetch},   {"dele", RunDele},     {"header", RunHeader}, {"sender", RunSender},
        {"send", RunSend},     {"passwd", RunPasswd}, {"raw", RunRaw},       {"info", RunInfo},
        {"demo", RunDemo},     {"control", RunControl},
    };
    return table;
}

}  // namespace

int main(int argc, char** argv) {
    // Mail, state files and the trace are the user's alone.
    ::umask(077);
    Invocation inv;
    try {
        inv = ParseArguments(argc, argv);
        if (inv.help) {
            std::fputs(HelpText(inv.command).c_str(), stdout);
            return 0;
        }
        if (!inv.global.account.empty()) {
            ApplyAccount(AccountsFilePath(), inv.global.account, inv.global);
            CheckAuthOptions(inv.global, inv.command);
        }
        std::optional<LibraryRun> library;
        // The demo starts its server before the library; the control
        // command's library is the control module's own.
        if (inv.command != "demo" && inv.command != "control") library.emplace();
        return CommandTable().at(inv.command)(inv);
    } catch (const UsageError& e) {
        std::fprintf(stderr, "popctl: %s\n%s", e.text.c_str(), UsageText(e.command.empty() ? inv.command : e.command).c_str());
        return EX_USAGE;
    } catch (const PopctlError& e) {
        std::fprintf(stderr, "popctl: %s\n", ErrorLine(e).c_str());
        // A failure that follows an interrupt (the socket shut down under
        // a read) is the interrupt's.
        return g_interrupted ? kExitInterrupted : ExitStatusFor(e);
    }
}
