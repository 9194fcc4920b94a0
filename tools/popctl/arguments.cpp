#include "tools/popctl/arguments.h"

#include "tools/popctl/failure.h"

#include <cerrno>
#include <cstdlib>

namespace {

struct OptionSpec {
    const char* name;      // long name without "--"
    char shortName;        // 0: none
    bool takesValue;
};

constexpr OptionSpec kGlobalOptions[] = {
    {"account", 'a', true},      {"host", 'H', true},           {"port", 'p', true},
    {"user", 'u', true},         {"password-env", 0, true},     {"password-file", 0, true},
    {"password-command", 0, true}, {"apop", 0, false},          {"tls", 0, true},
    {"insecure", 0, false},      {"timeout", 0, true},          {"trace", 0, true},
    {"seven-bit", 0, false},     {"quiet", 'q', false},         {"verbose", 'v', false},
    {"help", 'h', false},        {"auth", 0, true},             {"token-command", 0, true},
    {"allow-unsecured-auth", 0, false}, {"debug", 0, false},
};

struct CommandSpec {
    const char* name;
    int minArguments, maxArguments;  // -1: no upper limit
    std::vector<OptionSpec> options;
    const char* synopsis;
    const char* help;
};

const std::vector<CommandSpec>& Commands() {
    static const std::vector<CommandSpec> commands = {
        {"stat", 0, 0, {}, "stat", "Prints \"N messages (S octets)\" for the mailbox."},
        {"list", 0, 1, {}, "list [N]",
         "Prints \"n size uid\" for every message, or for message N (uid \"-\" when the\n"
         "server gives none)."},
        {"top", 1, 2, {}, "top N [LINES]",
         "Writes the header of message N (and LINES lines of its body) to stdout."},
        {"retr", 1, 1, {{"output", 'o', true}}, "retr N [-o FILE]",
         "Writes message N, its exact bytes, to stdout or to FILE (which appears only\n"
         "once the whole message has arrived)."},
        {"fetch", 0, 0, {{"maildir", 0, true}, {"mbox", 0, true}, {"dir", 0, true}, {"new", 0, false},
                         {"delete", 0, false}, {"no-pipelining", 0, false}},
         "fetch (--maildir DIR | --mbox FILE | --dir DIR) [--new] [--delete] [--no-pipelining]",
         "Fetches every message into a Maildir (through tmp/ into new/), an mbox file\n"
         "(mboxrd quoting, locked while it is written) or a directory of .eml files.\n"
         "  --new     only messages whose unique ids were not fetched before (the ids\n"
         "            are kept in a state file beside the destination)\n"
         "  --delete  delete each message on the server once it is written and synced\n"
         "            to disk; after any failure or an interrupt nothing is deleted\n"
         "  --no-pipelining  one RETR at a time even when the server offers PIPELINING\n"
         "A progress bar shows on a terminal; otherwise only a summary line."},
        {"dele", 1, -1, {}, "dele N...",
         "Marks the messages for deletion; the server deletes them at QUIT. If any\n"
         "number is refused, nothing is deleted."},
        {"header", 2, 2, {}, "header N FIELD", "Prints a header field of message N (XTND XLST)."},
        {"sender", 1, 1, {}, "sender N", "Prints the sender of message N (XSENDER)."},
        {"send", 1, 1, {}, "send FILE|-", "Submits the message in FILE (or stdin) through XTND XMIT."},
        {"passwd", 0, 0, {{"new-password-env", 0, true}, {"new-password-file", 0, true},
                          {"new-password-command", 0, true}},
         "passwd [--new-password-env VAR | --new-password-file F | --new-password-command CMD]",
         "Changes the mailbox password through the password service (poppass, port\n"
         "106 of the server). Without a source the new password is asked twice."},
        {"raw", 1, -1, {}, "raw COMMAND [ARG...]",
         "Sends one command after the login and writes its reply (and its data, for a\n"
         "multi-line command) to stdout. The exit status is 1 for a \"-ERR\" reply."},
        {"info", 0, 0, {}, "info",
         "Connects (no login) and shows the server's last reply, for TLS the\n"
         "protocol, cipher, certificate status, issuer, subject and dates, and the\n"
         "server's capabilities (CAPA; after STLS, those it announces then)."},
        {"demo", 0, 0, {{"serve", 0, false}, {"mailbox", 0, true}, {"lifetime", 0, true},
                        {"sessions", 0, true}, {"address", 0, true}},
         "demo [--serve] [--mailbox DIR] [--lifetime S] [--sessions N] [--address A]",
         "Starts the demo POP3 server on loopback with the sample mailbox, connects\n"
         "with STLS, lists the mailbox, fetches every message into a new temporary\n"
         "Maildir and shows the headers of one message.\n"
         "  --serve      only run the server: prints its address, ports and the\n"
         "               credentials made for this run, and serves until --lifetime\n"
         "               seconds (default 600) or --sessions sessions have passed\n"
         "  --mailbox    a folder of .eml files to serve instead of the sample\n"
         "  --address    the loopback address to listen on (default: a random one)\n"
         "  -p PORT      the plain port (default: a free one)"},
        {"control", 2, 2, {}, "control settings FILE",
         "Opens the control's property page on the terminal to edit the settings it\n"
         "saved in FILE (a new file starts from the control's defaults): host name,\n"
         "user name, port, time-out and blocking mode. Tab and Shift-Tab move, Space\n"
         "toggles, Enter applies and saves, Ctrl-S applies, Esc leaves without saving\n"
         "what was not applied, Ctrl-A shows the about box."},
    };
    return commands;
}

const CommandSpec* FindCommand(const std::string& name) {
    for (const auto& c : Commands()) {
        if (name == c.name) return &c;
    }
    return nullptr;
}

const OptionSpec* FindOption(const OptionSpec* begin, const OptionSpec* end, const std::string& longName,
                             char shortName) {
    for (const OptionSpec* o = begin; o != end; ++o) {
        if (!longName.empty() ? longName == o->name : (o->shortName != 0 && o->shortName == shortName)) return o;
    }
    return nullptr;
}

void SetGlobal(GlobalOptions& g, bool& help, const std::string& name, const std::string& value) {
    if (name == "account") g.account = value;
    else if (name == "host") g.host = value;
    else if (name == "port") g.port = ParseNumber(value, 1, 65535, "port", "");
    else if (name == "user") g.user = value;
    else if (name == "password-env") g.passwordEnv = value;
    else if (name == "password-file") g.passwordFile = value;
    else if (name == "password-command") g.passwordCommand = value;
    else if (name == "apop") g.apop = true;
    else if (name == "auth") {
        if (value != "user" && value != "apop" && value != "plain" && value != "xoauth2")
            throw UsageError{"--auth takes user, apop, plain or xoauth2, not \"" + value + "\"", ""};
        g.auth = value;
    } else if (name == "token-command") g.tokenCommand = value;
    else if (name == "allow-unsecured-auth") g.allowUnsecuredAuth = true;
    else if (name == "tls") {
        if (value != "none" && value != "starttls" && value != "implicit")
            throw UsageError{"--tls takes none, starttls or implicit, not \"" + value + "\"", ""};
        g.tls = value;
    } else if (name == "insecure") g.insecure = true;
    else if (name == "timeout") g.timeout = ParseNumber(value, 1, 600, "timeout", "");
    else if (name == "trace") g.trace = value;
    else if (name == "seven-bit") g.sevenBit = true;
    else if (name == "quiet") g.quiet = true;
    else if (name == "verbose") g.verbose = true;
    else if (name == "debug") g.debug = true;
    else if (name == "help") help = true;
}

}  // namespace

void CheckAuthOptions(GlobalOptions& g, const std::string& command) {
    if (g.apop && !g.auth.empty() && g.auth != "apop")
        throw UsageError{"--apop and --auth=" + g.auth + " ask for two login methods", command};
    if (g.apop) g.auth = "apop";
    if (g.auth == "xoauth2" && g.tokenCommand.empty())
        throw UsageError{"--auth=xoauth2 needs --token-command (a token is never taken from the command line)",
                         command};
    if (!g.tokenCommand.empty() && g.auth != "xoauth2")
        throw UsageError{"--token-command is for --auth=xoauth2", command};
    if (g.allowUnsecuredAuth && g.auth != "plain" && g.auth != "xoauth2")
        throw UsageError{"--allow-unsecured-auth is for --auth=plain or --auth=xoauth2", command};
}

int ParseNumber(const std::string& text, int low, int high, const std::string& what, const std::string& command) {
    char* end = nullptr;
    errno = 0;
    long value = text.empty() || text[0] == '-' || text[0] == '+' ? -1 : std::strtol(text.c_str(), &end, 10);
    if (text.empty() || errno != 0 || (end && *end != '\0') || value < low || value > high) {
        throw UsageError{what + " must be a number from " + std::to_string(low) + " to " + std::to_string(high) +
                             ", not \"" + text + "\"",
                         command};
    }
    return static_cast<int>(value);
}

bool KnownCommand(const std::string& command) { return FindCommand(command) != nullptr; }

Invocation ParseArguments(int argc, char** argv) {
    Invocation inv;
    const CommandSpec* command = nullptr;
    bool optionsEnded = false;
    std::vector<std::string> positional;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (optionsEnded || arg.size() < 2 || arg[0] != '-') {
            if (!command) {
                command = FindCommand(arg);
                if (!command) throw UsageError{"unknown command \"" + arg + "\"", ""};
                inv.command = arg;
            } else {
                positional.push_back(arg);
            }
            continue;
        }
        if (arg == "--") {
            optionsEnded = true;
            continue;
        }
        std::string longName, value;
        char shortName = 0;
        bool hasValue = false;
        if (arg[1] == '-') {
            longName = arg.substr(2);
            std::size_t eq = longName.find('=');
            if (eq != std::string::npos) {
                value = longName.substr(eq + 1);
                longName.resize(eq);
                hasValue = true;
            }
        } else {
            shortName = arg[1];
            if (arg.size() > 2) {
                value = arg.substr(2);
                hasValue = true;
            }
        }
        // A password never comes from the command line itself.
        if (longName == "password" || longName == "new-password" || longName == "pass")
            throw UsageError{"a password is never taken from the command line; use --" + longName +
                                 "-env, --" + longName + "-file or --" + longName + "-command",
                             inv.command};
        if (longName == "token" || longName == "access-token")
            throw UsageError{"a token is never taken from the command line; use --token-command", inv.command};
        const OptionSpec* spec = FindOption(std::begin(kGlobalOptions), std::end(kGlobalOptions), longName, shortName);
        bool global = spec != nullptr;
        if (!spec && command) {
            spec = FindOption(command->options.data(), command->options.data() + command->options.size(), longName,
                              shortName);
        }
        if (!spec) throw UsageError{"unknown option \"" + arg + "\"", inv.command};
        if (spec->takesValue && !hasValue) {
            if (i + 1 >= argc) throw UsageError{"option --" + std::string(spec->name) + " needs a value", inv.command};
            value = argv[++i];
        } else if (!spec->takesValue && hasValue) {
            throw UsageError{"option --" + std::string(spec->name) + " takes no value", inv.command};
        }
        if (global) {
            SetGlobal(inv.global, inv.help, spec->name, value);
        } else {
            inv.values[spec->name] = spec->takesValue ? value : "1";
        }
    }
    if (inv.help) return inv;
    if (!command) throw UsageError{"no command given", ""};
    if (static_cast<int>(positional.size()) < command->minArguments ||
        (command->maxArguments >= 0 && static_cast<int>(positional.size()) > command->maxArguments)) {
        throw UsageError{"wrong number of arguments for " + inv.command, inv.command};
    }
    inv.arguments = positional;
    if (inv.command == "fetch") {
        int destinations = inv.Has("maildir") + inv.Has("mbox") + inv.Has("dir");
        if (destinations != 1) throw UsageError{"fetch needs exactly one of --maildir, --mbox and --dir", "fetch"};
    }
    if (inv.command == "passwd") {
        int sources = inv.Has("new-password-env") + inv.Has("new-password-file") + inv.Has("new-password-command");
        if (sources > 1) throw UsageError{"give at most one source of the new password", "passwd"};
    }
    int sources = !inv.global.passwordEnv.empty() + !inv.global.passwordFile.empty() +
                  !inv.global.passwordCommand.empty();
    if (sources > 1) throw UsageError{"give at most one password source", inv.command};
    // An account may still give the method or its token command.
    if (inv.global.account.empty()) CheckAuthOptions(inv.global, inv.command);
    return inv;
}

std::string UsageText(const std::string& name) {
    if (const CommandSpec* c = FindCommand(name)) {
        return std::string("usage: popctl [options] ") + c->synopsis + "\n(popctl " + name + " --help for more)\n";
    }
    return "usage: popctl [options] COMMAND [ARGS]\n(popctl --help for the options and commands)\n";
}

std::string HelpText(const std::string& name) {
    if (const CommandSpec* c = FindCommand(name)) {
        return std::string("usage: popctl [options] ") + c->synopsis + "\n\n" + c->help +
               "\n\nThe options of every command: popctl --help\n";
    }
    std::string text =
        "usage: popctl [options] COMMAND [ARGS]\n"
        "\n"
        "A POP3 client for a person's mail work.\n"
        "\n"
        "Options:\n"
        "  -a, --account NAME      host, port, user, TLS mode and password source from\n"
        "                          the accounts file ($XDG_CONFIG_HOME/popctl/accounts,\n"
        "                          by default ~/.config/popctl/accounts)\n"
        "  -H, --host NAME         the server (required unless an account gives it): a\n"
        "                          name (IPv6 and IPv4 addresses tried in turn), an\n"
        "                          IPv4 address, or an IPv6 address, also as [::1]\n"
        "  -p, --port N            default 110, 995 with --tls=implicit\n"
        "  -u, --user NAME\n"
        "      --password-env VAR  the password from an environment variable\n"
        "      --password-file F   the password from the first line of a file (mode 0600\n"
        "                          or stricter)\n"
        "      --password-command CMD  the password from the first line a command prints\n"
        "                          (none given and stdin a terminal: asked without echo)\n"
        "      --apop              log in with APOP (the same as --auth=apop)\n"
        "      --auth=METHOD       user (USER and PASS, the default) | apop | plain (SASL\n"
        "                          PLAIN with the password) | xoauth2 (SASL XOAUTH2 with\n"
        "                          the token from --token-command)\n"
        "      --token-command CMD the OAuth 2.0 bearer token from the first line a\n"
        "                          command prints (never from the command line)\n"
        "      --allow-unsecured-auth  send SASL credentials over a connection that TLS\n"
        "                          does not protect (refused otherwise)\n"
        "      --tls=MODE          none | starttls | implicit (default starttls for an\n"
        "                          account, none otherwise)\n"
        "      --insecure          accept a server certificate that fails validation\n"
        "      --timeout S         seconds to wait for the server (default 60, at most 600)\n"
        "      --trace FILE        a socket trace (passwords masked)\n"
        "      --debug             the POP3 exchange on stderr: each command (\"-->\") and\n"
        "                          reply line (\"<--\"), the TLS parameters once the\n"
        "                          handshake ends; passwords and tokens shown as ****\n"
        "      --seven-bit         strip the eighth bit (the default keeps all 8 bits)\n"
        "  -q, --quiet / -v, --verbose\n"
        "  -h, --help              this text; popctl COMMAND --help for one command\n"
        "\n"
        "Commands:\n";
    for (const auto& c : Commands()) text += std::string("  ") + c.synopsis + "\n";
    text +=
        "\n"
        "Errors go to stderr as one line: what failed and why, what to try, and the\n"
        "library's code at the end (\"(error 26710)\"). Exit status (sysexits.h):\n"
        "   0 success\n"
        "  64 usage error\n"
        "  65 bad input data (a user name with a line break)\n"
        "  66 the message file to send cannot be read\n"
        "  68 unknown host\n"
        "  69 service unavailable: no STLS, [SYS/PERM], the login method missing\n"
        "  70 internal error\n"
        "  73 cannot write the destination\n"
        "  74 network error or time-out\n"
        "  75 temporary failure, try again later: connection refused, [IN-USE],\n"
        "     [LOGIN-DELAY], [SYS/TEMP], an mbox locked by another program\n"
        "  76 protocol error\n"
        "  77 authentication failed: password or token, [AUTH], server certificate\n"
        "  78 configuration error: password source, accounts file, SASL without TLS\n"
        " 130 interrupted\n"
        "   1 raw only: the server answered -ERR\n"
        "See popctl(1).\n";
    return text;
}
