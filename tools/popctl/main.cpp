// popctl: a person's mail work on the POP3 session library.
#include "library/popclient.h"
#include "module/resources.h"
#include "tools/popctl/accounts.h"
#include "tools/popctl/arguments.h"
#include "tools/popctl/client_session.h"
#include "tools/popctl/commands.h"
#include "tools/popctl/failure.h"
#include "tools/popctl/json_output.h"
#include "tools/popctl/parallel_fetch.h"

#include <cstdio>
#include <map>
#include <openssl/crypto.h>
#include <optional>
#include <sys/stat.h>
#include <sysexits.h>

namespace {

using Command = int (*)(const Invocation&);

const std::map<std::string, Command>& CommandTable() {
    static const std::map<std::string, Command> table = {
        {"stat", RunStat},     {"list", RunList},     {"top", RunTop},       {"retr", RunRetr},
        {"fetch", RunFetch},   {"dele", RunDele},     {"header", RunHeader}, {"sender", RunSender},
        {"send", RunSend},     {"passwd", RunPasswd}, {"raw", RunRaw},       {"info", RunInfo},
        {"demo", RunDemo},     {"control", RunControl}, {"uidl", RunUidl},
        {"watch", RunWatch},
    };
    return table;
}

void PrintVersion() {
    PopStartup(PopResourceModule());
    PopVersionInfo info{};
    info.size = sizeof info;
    const bool known = PopInitialize(&info) != 0;
    std::printf("popctl %s\n", POPCTL_VERSION);
    if (known) {
        std::printf("library: %s %u.%u.%u\n", info.description, static_cast<unsigned>(info.majorVersion),
                    static_cast<unsigned>(info.minorVersion), static_cast<unsigned>(info.buildNumber));
        PopUninitialize();
    }
    std::printf("TLS: %s\n", OpenSSL_version(OPENSSL_VERSION));
    PopShutdown();
}

// Prints the failure as popctl reports it; returns its exit status.
int Report(const PopctlError& e, const std::string& prefix) {
    std::fprintf(stderr, "popctl: %s%s\n", prefix.c_str(), ErrorLine(e).c_str());
    // A failure that follows an interrupt (the socket shut down under a
    // read) is the interrupt's.
    return g_interrupted ? kExitInterrupted : ExitStatusFor(e);
}

// One run of the command with the account (if any) applied.
int RunOne(Invocation inv) {
    ApplyNamedAccount(inv);
    // The demo sets its own trust; the control's library is the control
    // module's own.
    std::optional<TrustSetup> trust;
    std::optional<LibraryRun> library;
    if (inv.command != "demo" && inv.command != "control") {
        trust.emplace(inv.global);
        library.emplace();
    }
    return CommandTable().at(inv.command)(inv);
}

// fetch --all-accounts: every account in turn, each failure reported under
// its name, none stopping the next. With --json one document holds every
// account's outcome.
int RunEveryAccount(const Invocation& inv) {
    int status = 0;
    int failures = 0;
    Json accounts = Json::array();
    const std::vector<std::string> names = AccountNames(AccountsFilePath());
    for (const std::string& name : names) {
        const Invocation one = ForAccount(inv, name);
        const std::string prefix = "account " + name + ": ";
        std::optional<PopctlError> failure;
        int outcome = 0;
        try {
            outcome = RunOne(one);
        } catch (const UsageError& e) {
            std::fprintf(stderr, "popctl: %s%s\n", prefix.c_str(), e.text.c_str());
            failure.emplace();
            failure->text = e.text;
            outcome = EX_CONFIG;
        } catch (const PopctlError& e) {
            failure = e;
            outcome = Report(e, prefix);
        }
        status = WorseExitStatus(status, outcome);
        if (outcome != 0) ++failures;
        Json result = TakeJsonResult();
        if (inv.global.json) {
            Json entry = {{"account", name}, {"ok", outcome == 0}};
            if (failure) entry["error"] = ErrorJson(*failure, outcome);
            else entry.update(result);
            accounts.push_back(entry);
        }
        // Ctrl-C ends the whole run, not just this account.
        if (g_interrupted) {
            status = kExitInterrupted;
            break;
        }
    }
    if (inv.global.json) WriteJson(AccountsDocument(inv.command, status, failures, names.size(), accounts));
    return status;
}

// The words the shell's completion asks for: "commands", "options
// [COMMAND]" (OptionWords') or "accounts" (none when the file cannot be
// read), one a line.
int Complete(int argc, char** argv) {
    const std::string what = argv[2];
    std::vector<std::string> words;
    if (what == "commands") words = CommandNames();
    else if (what == "options") words = OptionWords(argc > 3 ? argv[3] : "");
    else if (what == "accounts") {
        try {
            words = AccountNames(AccountsFilePath());
        } catch (const PopctlError&) {
        }
    } else return EX_USAGE;
    for (const std::string& w : words) std::printf("%s\n", w.c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Mail, state files and the trace are the user's alone.
    ::umask(077);
    if (argc >= 3 && std::string(argv[1]) == "--complete") return Complete(argc, argv);
    Invocation inv;
    try {
        inv = ParseArguments(argc, argv);
        if (inv.help) {
            std::fputs(HelpText(inv.command).c_str(), stdout);
            return 0;
        }
        if (inv.version) {
            PrintVersion();
            return 0;
        }
        // Each round applies its account, as RunOne does.
        if (inv.command == "watch") return RunWatch(inv);
        if (inv.Has("all-accounts")) {
            const int parallel =
                inv.Has("parallel") ? ParseNumber(inv.Value("parallel"), 1, 256, "--parallel", "fetch") : 1;
            return parallel > 1 ? RunAccountsInParallel(inv, parallel) : RunEveryAccount(inv);
        }
        const int status = RunOne(inv);
        if (inv.global.json) {
            Json document = JsonDocument(inv.command, status == 0);
            document.update(TakeJsonResult());
            WriteJson(document);
        }
        return status;
    } catch (const UsageError& e) {
        std::fprintf(stderr, "popctl: %s\n%s", e.text.c_str(), UsageText(e.command.empty() ? inv.command : e.command).c_str());
        // Only once the command line is read is --json known.
        if (inv.global.json) {
            PopctlError usage;
            usage.text = e.text;
            WriteJson(FailureDocument(inv.command, usage, EX_USAGE));
        }
        return EX_USAGE;
    } catch (const PopctlError& e) {
        const int status = Report(e, "");
        if (inv.global.json) WriteJson(FailureDocument(inv.command, e, status));
        return status;
    }
}
