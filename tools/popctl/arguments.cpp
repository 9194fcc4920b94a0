/*
 * Turns the command line into an Invocation, from tables that say which commands and options
 * exist, how many arguments a command takes and what its help says. ParseArguments makes two
 * getopt_long passes, one up to the command word and one over what follows it; global options end
 * up in inv.global, a command's own in inv.values as text. SetOption fills the same fields from a
 * single name and value and shares SetGlobal with the parser. CheckInvocation judges the options
 * as a combination, so ParseArguments leaves it out while an account may still add to them. Bad
 * input leaves these functions as a thrown UsageError.
 */
#include "tools/popctl/arguments.h"

#include "tools/popctl/failure.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <getopt.h>

namespace {

// One option as getopt_long and the lookups need it. The name points at a string literal, so
// copies of a spec, such as those WithWatch makes, share the text and stay valid.
struct OptionSpec {
    const char* name;      // long name without "--"
    char shortName;        // 0: none
    bool takesValue;
};

// Options accepted both before and after the command word. The address of an entry matters as well
// as its content, because IsGlobal recognises a global option by its place in this array. A new
// entry also needs its branch in SetGlobal and, since the option list in HelpText is written by
// hand, a line there.
constexpr OptionSpec kGlobalOptions[] = {
    {"account", 'a', true},      {"host", 'H', true},           {"port", 'p', true},
    {"user", 'u', true},         {"password-env", 0, true},     {"password-file", 0, true},
    {"password-command", 0, true}, {"apop", 0, false},          {"tls", 0, true},
    {"insecure", 0, false},      {"timeout", 0, true},          {"trace", 0, true},
    {"seven-bit", 0, false},     {"quiet", 'q', false},         {"verbose", 'v', false},
    {"help", 'h', false},        {"auth", 0, true},             {"token-command", 0, true},
    {"allow-unsecured-auth", 0, false}, {"ca-file", 0, true},    {"fingerprint", 0, true},
    {"cert", 0, true},           {"key", 0, true},              {"version", 0, false},
    // One line here for each further global flag (SetGlobal gives it its meaning).
    {"debug", 0, false},
    {"json", 0, false},
};

// One command. The options hold only what the command adds to the global ones. The synopsis starts
// with the command name, because UsageText and HelpText put "usage: popctl [options] " before it,
// and the help has no final line break, because HelpText adds its own.
struct CommandSpec {
    const char* name;
    int minArguments, maxArguments;  // -1: no upper limit
    std::vector<OptionSpec> options;
    const char* synopsis;
    const char* help;
};

// watch takes fetch's options and its own.
std::vector<CommandSpec> WithWatch(std::vector<CommandSpec> commands) {
    // The two null texts are placeholders that are set below, before the entry joins the table;
    // HelpText builds strings from them and could not take a null.
    CommandSpec watch{"watch", 0, 0, {}, nullptr, nullptr};
    for (const CommandSpec& c : commands)
        if (std::string(c.name) == "fetch")
            for (const OptionSpec& o : c.options)
                if (std::string(o.name) != "parallel") watch.options.push_back(o);  // a round goes in turn
    watch.options.push_back({"interval", 0, true});
    watch.synopsis = "watch [--interval S] (fetch's destination and options | --all-accounts)";
    watch.help =
        "Fetches as fetch does, again and again: every account (--all-accounts) or\n"
        "the one setup, then a pause of --interval seconds (default 300, at least 1).\n"
        "One line per account and round on stdout: the time, the account and what\n"
        "the fetch did, or the failure and its exit status (with --quiet only the\n"
        "failures). A temporary failure (exit 74 or 75) is tried again after a tenth\n"
        "of the interval (at most 30 s), each further try after twice the pause\n"
        "before, up to the interval; any other failure is logged and tried again\n"
        "after the interval. A round whose state another run holds is skipped.\n"
        "SIGTERM, SIGINT or SIGHUP stops it between messages (as for fetch, nothing\n"
        "is lost) or at once in a pause; the exit status is then 0.\n"
        "  --interval S  seconds between rounds (an account may set its own)\n"
        "fetch's options, destination and account handling are watch's too\n"
        "(popctl fetch --help).";
    // Appended only after the loop over commands is done, since growing the vector during it would
    // invalidate the references in use. It also puts watch last wherever the table is listed, as
    // in CommandNames and HelpText.
    commands.push_back(watch);
    return commands;
}

// The table is built once, on the first call, and is constant from then on. That lets FindCommand
// and OptionsOf hand out plain pointers into it which stay good until the program ends.
const std::vector<CommandSpec>& Commands() {
    static const std::vector<CommandSpec> commands = WithWatch({
        {"stat", 0, 0, {}, "stat", "Prints \"N messages (S octets)\" for the mailbox."},
        {"list", 0, 1, {}, "list [N]",
         "Prints \"n size uid\" for every message, or for message N (uid \"-\" when the\n"
         "server gives none)."},
        {"uidl", 0, 1, {}, "uidl [N]",
         "Prints \"n uid\" for every message, or for message N: the unique ids the\n"
         "server gives (UIDL); a message without one fails the run."},
        {"top", 1, 2, {}, "top N [LINES]",
         "Writes the header of message N (and LINES lines of its body) to stdout."},
        {"retr", 1, 1, {{"output", 'o', true}}, "retr N [-o FILE]",
         "Writes message N, its exact bytes, to stdout or to FILE (which appears only\n"
         "once the whole message has arrived)."},
        {"fetch", 0, 0, {{"maildir", 0, true}, {"mbox", 0, true}, {"dir", 0, true}, {"new", 0, false},
                         {"all", 0, false}, {"delete", 0, false}, {"keep-days", 0, true}, {"max-size", 0, true},
                         {"limit", 0, true}, {"no-pipelining", 0, false}, {"all-accounts", 0, false},
                         {"parallel", 0, true}, {"wait", 0, false}, {"mda", 0, true}, {"mda-shell", 0, false},
                         {"mda-timeout", 0, true}},
         "fetch (--maildir DIR | --mbox FILE | --dir DIR | --mda CMD [--mda-shell] [--mda-timeout S])\n"
         "      [--new | --all] [--delete | --keep-days N]\n"
         "      [--max-size SIZE] [--limit N] [--no-pipelining] [--wait]\n"
         "       fetch --all-accounts [--parallel N] [--wait]",
         "Fetches the new messages into a Maildir (through tmp/ into new/, LF line\n"
         "ends), an mbox file (mboxrd quoting, locked while it is written) or a\n"
         "directory of .eml files (as the server sent them), or to a delivery program.\n"
         "  --mda CMD  each message on the standard input of CMD (LF line ends), run\n"
         "            without a shell, its words split as a shell would; %F in a word is\n"
         "            the envelope sender (Return-Path, else From). Stored only when CMD\n"
         "            exits 0; otherwise it stays on the server and the run stops\n"
         "            (exit 75 for its status 75 or a signal, else 69). Ids are kept in\n"
         "            $XDG_STATE_HOME/popctl/mda-uids (~/.local/state/popctl/mda-uids)\n"
         "  --mda-shell  run CMD through /bin/sh -c, the envelope sender as \"$1\"\n"
         "  --mda-timeout S  end a CMD still running after S seconds (default 120;\n"
         "            SIGTERM, then SIGKILL), the message kept on the server (exit 75)\n"
         "  --new     only messages whose unique ids were not fetched before (the\n"
         "            default; the ids are kept in a state file beside the destination)\n"
         "  --all     every message, also those fetched before\n"
         "  --delete  delete every stored message on the server: each one of this run\n"
         "            once it is written and synced to disk, and those an earlier run\n"
         "            stored; after any failure or an interrupt nothing is deleted\n"
         "  --keep-days N  delete the stored messages first stored N days ago or more\n"
         "  --max-size SIZE  leave messages larger than SIZE (bytes, or with k, M or G)\n"
         "            on the server and report them\n"
         "  --limit N  fetch at most N messages this run\n"
         "  --no-pipelining  one RETR at a time even when the server offers PIPELINING\n"
         "  --all-accounts   fetch every account of the accounts file in turn, each\n"
         "            with its own destination and choices; one that fails does not\n"
         "            stop the others, and the exit status is that of the worst\n"
         "  --parallel N  with --all-accounts: up to N accounts at once (1 to 256;\n"
         "            default 1, in turn), each reported as \"account NAME: ...\" when it\n"
         "            ends; a password to be asked is asked for every account first\n"
         "  --wait    wait for another run that holds the destination's state rather\n"
         "            than fail at once (exit 75)\n"
         "An account may hold maildir, mbox, dir or mda and each of these but all-accounts\n"
         "and parallel, so popctl -a NAME fetch needs nothing more; the command line wins.\n"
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
    });
    return commands;
}

// Matches the whole name, with case. An unknown name gives null, and so does "", which callers use
// to ask for the global options alone.
const CommandSpec* FindCommand(const std::string& name) {
    for (const auto& c : Commands()) {
        if (name == c.name) return &c;
    }
    return nullptr;
}

// Stores one global option, with numbers and fixed word lists checked here so that the command
// line and SetOption obey the same limits. Flags ignore the value: being called is what turns them
// on, so a caller that may mean "off" must not call at all. A name with no branch changes nothing;
// "version" is such a name, and ParseArguments handles it before coming here.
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
        // Tested before the assignment, so a refused word leaves the earlier mode in place.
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
    else if (name == "json") g.json = true;
    else if (name == "ca-file") g.caFile = value;
    else if (name == "fingerprint") {
        // NormalFingerprint answers "" for text it can't read. The check that follows turns that
        // into an error, so an unreadable fingerprint does not pass for one that was never given.
        g.fingerprint = NormalFingerprint(value);
        if (g.fingerprint.empty())
            throw UsageError{"--fingerprint takes SHA256: and 64 hex digits (colons allowed), not \"" + value + "\"",
                             ""};
    } else if (name == "cert") g.certFile = value;
    else if (name == "key") g.keyFile = value;
    else if (name == "help") help = true;
}

// Lists the global options first, then the command's own; null gives the global ones alone. The
// result holds pointers to the table entries, not copies, which IsGlobal depends on. GetoptPass
// uses the positions in this list as its option codes, so one list has to serve a whole pass.
std::vector<const OptionSpec*> OptionsOf(const CommandSpec* command) {
    std::vector<const OptionSpec*> specs;
    for (const OptionSpec& o : kGlobalOptions) specs.push_back(&o);
    if (command) {
        for (const OptionSpec& o : command->options) specs.push_back(&o);
    }
    return specs;
}

// Compares addresses, not names: the spec must be a pointer from OptionsOf. A copy of a global
// entry would count as a command's own option and its value would land in inv.values.
bool IsGlobal(const OptionSpec* spec) {
    return spec >= std::begin(kGlobalOptions) && spec < std::end(kGlobalOptions);
}

// Long options return 256 + their index; short ones their letter.
constexpr int kLongBase = 256;

// One getopt_long pass over args (args[0] the program); each option found
// goes to found(spec, value), each operand to operand(text) (only when
// inOrder: otherwise the pass stops at the first operand). Returns the
// index of the first argument not taken, and sets ended when "--" ended the
// options.
template <typename Found, typename Operand>
int GetoptPass(std::vector<char*>& args, const std::vector<const OptionSpec*>& specs, bool inOrder,
               const std::string& command, Found found, Operand operand, bool& ended) {
    std::vector<option> longOptions;
    // The first character picks how getopt_long treats operands: "-" returns each in its place as
    // code 1, "+" stops at the first one. The colon after it makes a missing value come back as
    // ':' rather than '?', so that the two errors can be told apart.
    std::string shortOptions = inOrder ? "-:" : "+:";
    for (std::size_t i = 0; i < specs.size(); ++i) {
        // The code is the position in specs plus 256, which keeps it clear of the short letters.
        // The first entry, account, returns 256 as --account but 'a' as -a; both lead back to the
        // same spec.
        longOptions.push_back({specs[i]->name, specs[i]->takesValue ? required_argument : no_argument, nullptr,
                               kLongBase + static_cast<int>(i)});
        if (specs[i]->shortName) {
            shortOptions += specs[i]->shortName;
            if (specs[i]->takesValue) shortOptions += ':';
        }
    }
    // getopt_long finds the end of the array by this entry of zeros.
    longOptions.push_back({nullptr, 0, nullptr, 0});
    // Options without a letter have shortName 0, which no returned letter equals, so they are
    // never found here by accident.
    auto byShort = [&](int c) -> const OptionSpec* {
        for (const OptionSpec* s : specs) {
            if (s->shortName == c) return s;
        }
        return nullptr;
    };
    // Gives the long name for an error text even if the user typed the letter: -p without a value
    // is reported as --port.
    auto nameOf = [&](int c) {
        if (c >= kLongBase) return "--" + std::string(specs[static_cast<std::size_t>(c - kLongBase)]->name);
        const OptionSpec* s = byShort(c);
        return s ? "--" + std::string(s->name) : "-" + std::string(1, static_cast<char>(c));
    };
    const int argc = static_cast<int>(args.size());
    // The getopt state is global to the process and this function runs twice on different arrays.
    // Without the reset the second pass would go on from where the first one stopped.
    optind = 0;  // glibc: start afresh
    // Keeps getopt from printing its own messages; the errors are thrown below instead.
    opterr = 0;
    ended = false;
    for (;;) {
        // Notes where this call starts, for the "--" test below. On the first call optind is still
        // 0, while the scan begins at index 1, after the program name.
        const int before = optind == 0 ? 1 : optind;
        const int c = getopt_long(argc, args.data(), shortOptions.c_str(), longOptions.data(), nullptr);
        if (c == -1) {
            // getopt_long steps over "--" without reporting it, so the word just before optind is
            // examined. That optind has moved in this very call matters: in "popctl -u -- stat"
            // the "--" is the value of -u, already taken by the call before, and must not count as
            // the end of the options. In "popctl -- stat" optind goes from 1 to 2 and ended
            // becomes true.
            ended = optind > before && optind - 1 < argc && std::string(args[optind - 1]) == "--";
            return optind;
        }
        if (c == 1) {
            operand(std::string(optarg));
        } else if (c == ':') {
            throw UsageError{"option " + nameOf(optopt) + " needs a value", command};
        } else if (c == '?') {
            // A code from 256 up here means a known long option that was given a value it does not
            // take, as in --quiet=1.
            if (optopt >= kLongBase) throw UsageError{"option " + nameOf(optopt) + " takes no value", command};
            // For an unknown letter optopt holds that letter, so "-xq" is reported as "-x". For an
            // unknown long option it is 0, and the word getopt has just passed is shown whole.
            std::string text = optopt != 0 ? "-" + std::string(1, static_cast<char>(optopt)) : args[optind - 1];
            throw UsageError{"unknown option \"" + text + "\"", command};
        } else {
            const OptionSpec* spec = c >= kLongBase ? specs[static_cast<std::size_t>(c - kLongBase)] : byShort(c);
            // optarg is null for an option without a value and a string can't be built from that,
            // so a flag passes on "".
            found(spec, spec->takesValue ? std::string(optarg) : std::string());
        }
    }
}

}  // namespace

// Checks the login options against each other and folds --apop into auth, which is why it takes
// the options by non-const reference. A second run over its own result changes nothing, as apop
// together with auth "apop" is accepted. With no method chosen auth stays empty.
void CheckAuthOptions(GlobalOptions& g, const std::string& command) {
    if (g.apop && !g.auth.empty() && g.auth != "apop")
        throw UsageError{"--apop and --auth=" + g.auth + " ask for two login methods", command};
    // Has to come before the checks below, which look only at auth: --apop with --token-command is
    // refused because auth is "apop" by then.
    if (g.apop) g.auth = "apop";
    if (g.auth == "xoauth2" && g.tokenCommand.empty())
        throw UsageError{"--auth=xoauth2 needs --token-command (a token is never taken from the command line)",
                         command};
    if (!g.tokenCommand.empty() && g.auth != "xoauth2")
        throw UsageError{"--token-command is for --auth=xoauth2", command};
    if (g.allowUnsecuredAuth && g.auth != "plain" && g.auth != "xoauth2")
        throw UsageError{"--allow-unsecured-auth is for --auth=plain or --auth=xoauth2", command};
}

// Reads a whole decimal number within low and high, both included, or throws a UsageError that
// names the option through what. Callers need a low of at least 0, because a leading sign is
// turned into -1 and refused by the range test.
int ParseNumber(const std::string& text, int low, int high, const std::string& what, const std::string& command) {
    char* end = nullptr;
    errno = 0;
    long value = text.empty() || text[0] == '-' || text[0] == '+' ? -1 : std::strtol(text.c_str(), &end, 10);
    // The end pointer catches trailing text and text without digits: "12x" stops at the "x", and
    // "abc" stops where it began. errno catches a number too big for long. The range test runs on
    // the long, before the cast to int, so for a port 70000 is refused and not cut down.
    if (text.empty() || errno != 0 || (end && *end != '\0') || value < low || value > high) {
        throw UsageError{what + " must be a number from " + std::to_string(low) + " to " + std::to_string(high) +
                             ", not \"" + text + "\"",
                         command};
    }
    return static_cast<int>(value);
}

// Returns the size in bytes, with k, M and G as powers of 1024 in either case. "10k" splits into
// 10 and "k", the shift is 10 and the result is 10240. Zero, a missing number and any other suffix
// throw a UsageError.
std::uint64_t ParseSize(const std::string& text, const std::string& what, const std::string& command) {
    std::size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
    // All that follows the digits counts as the suffix, so "10kb" gives "kb", keeps a shift of 0
    // and is refused below, as is "1.5M" with its suffix ".5M".
    const std::string suffix = text.substr(digits);
    int shift = 0;
    if (suffix == "k" || suffix == "K") shift = 10;
    else if (suffix == "m" || suffix == "M") shift = 20;
    else if (suffix == "g" || suffix == "G") shift = 30;
    char* end = nullptr;
    errno = 0;
    // Only the counted digits are passed on, so strtoull sees no minus sign, which it would accept
    // and wrap to a huge number. The limit is then compared before shifting, to keep the shift
    // from losing high bits: with G the number may be at most 2^32, which gives exactly 2^62.
    const unsigned long long value = digits == 0 ? 0 : std::strtoull(text.substr(0, digits).c_str(), &end, 10);
    // At most 2^62 bytes: no size a server lists is larger.
    if (digits == 0 || (!suffix.empty() && shift == 0) || errno != 0 || value == 0 ||
        value > ((1ull << 62) >> shift))
        throw UsageError{what + " takes a size from 1 byte, as a number of bytes or with k, M or G (KiB, MiB, "
                                "GiB), not \"" + text + "\"",
                         command};
    return static_cast<std::uint64_t>(value) << shift;
}

bool KnownCommand(const std::string& command) { return FindCommand(command) != nullptr; }

// The commands that --json goes with. ParseArguments refuses the flag for the others, and its
// error text lists these names by hand, so the two have to change together.
bool JsonCommand(const std::string& command) {
    return command == "stat" || command == "list" || command == "uidl" || command == "info" || command == "fetch" ||
           command == "watch";
}

std::vector<std::string> CommandNames() {
    std::vector<std::string> names;
    for (const auto& c : Commands()) names.push_back(c.name);
    return names;
}

// A trailing "=" marks an option that takes a value: account gives "--account=" and "-a=", quiet
// gives "--quiet" and "-q". An unknown or empty command gives the global options only.
std::vector<std::string> OptionWords(const std::string& command) {
    std::vector<std::string> words;
    for (const OptionSpec* spec : OptionsOf(FindCommand(command))) {
        const char* value = spec->takesValue ? "=" : "";
        words.push_back(std::string("--") + spec->name + value);
        if (spec->shortName) words.push_back(std::string("-") + spec->shortName + value);
    }
    return words;
}

// Works in order: refuse secrets, read the options before the command, find the command, read the
// rest with its options, then check. For "popctl -a work fetch --limit 5" the first pass sets the
// account and stops at fetch, and the second stores "5" under limit. Values of a command's own
// options are kept as text here, without a range check. A repeated option overwrites the earlier
// value.
Invocation ParseArguments(int argc, char** argv) {
    Invocation inv;
    // A password never comes from the command line itself.
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // Words after "--" are operands, so a message argument that looks like --password is not
        // refused.
        if (arg == "--") break;
        if (arg.compare(0, 2, "--") != 0) continue;
        // Cuts the name out between the dashes and a possible "=": in "--password=x" the "=" is at
        // 10, which leaves 8 characters, "password".
        std::string name = arg.substr(2, arg.find('=') == std::string::npos ? std::string::npos : arg.find('=') - 2);
        // This scan runs before getopt sees anything, and its message repeats the option name but
        // not the value, so the secret does not show up in the error.
        if (name == "password" || name == "new-password" || name == "pass")
            throw UsageError{"a password is never taken from the command line; use --" + name + "-env, --" + name +
                                 "-file or --" + name + "-command",
                             ""};
        // getopt_long accepts any unambiguous beginning of a long name, so without this test
        // --token=abc would be taken as --token-command=abc.
        if (name == "token" || name == "access-token")
            throw UsageError{"a token is never taken from the command line; use --token-command", ""};
    }
    // Shared by both passes, so a global option means the same on either side of the command.
    // Besides setting the value it records the name in given, which SetOption does not do; given
    // thus holds what the command line itself named.
    auto setGlobal = [&](const OptionSpec* spec, const std::string& value) {
        inv.given.insert(spec->name);
        if (std::string(spec->name) == "version") inv.version = true;
        else SetGlobal(inv.global, inv.help, spec->name, value);
    };
    // The options before the command are those of every command.
    std::vector<char*> args(argv, argv + argc);
    bool ended = false;
    // This pass stops at the first operand, which is the command word, so its operand callback has
    // nothing to do. The index it returns is that of the command, or argc when there is none.
    int next = GetoptPass(
        args, OptionsOf(nullptr), false, "", [&](const OptionSpec* spec, const std::string& value) { setGlobal(spec, value); },
        [](const std::string&) {}, ended);
    std::vector<std::string> positional;
    const CommandSpec* command = nullptr;
    if (next < argc) {
        const std::string name = args[static_cast<std::size_t>(next)];
        command = FindCommand(name);
        if (!command) throw UsageError{"unknown command \"" + name + "\"", ""};
        inv.command = name;
        // getopt treats element 0 as the program name and skips it, so the arguments after the
        // command need one in front of them too.
        std::vector<char*> rest{args[0]};
        rest.insert(rest.end(), args.begin() + next + 1, args.end());
        // A "--" before the command ends the options for good: in "popctl -- raw -x" the "-x" is
        // an operand of raw and no second pass is made.
        if (ended) {
            for (std::size_t i = 1; i < rest.size(); ++i) positional.push_back(rest[i]);
        } else {
            bool restEnded = false;
            int after = GetoptPass(
                rest, OptionsOf(command), true, inv.command,
                [&](const OptionSpec* spec, const std::string& value) {
                    if (IsGlobal(spec)) {
                        setGlobal(spec, value);
                    } else {
                        inv.given.insert(spec->name);
                        // A flag is stored as "1", the same mark SetOption uses, so readers of
                        // values need not care which of the two set it.
                        inv.values[spec->name] = spec->takesValue ? value : "1";
                    }
                },
                [&](const std::string& text) { positional.push_back(text); }, restEnded);
            // Operands before a "--" have come through the callback in order; those after it are
            // left over and are added here. Without a "--" the pass has consumed everything and
            // the loop does not run.
            for (int i = after; i < static_cast<int>(rest.size()); ++i) positional.push_back(rest[static_cast<std::size_t>(i)]);
        }
    }
    // Returns before the argument count and the combination checks, so "popctl fetch --help" works
    // without a destination. The command is already set by then if one was given, but arguments is
    // still empty.
    if (inv.help || inv.version) return inv;
    if (!command) throw UsageError{"no command given", ""};
    if (static_cast<int>(positional.size()) < command->minArguments ||
        (command->maxArguments >= 0 && static_cast<int>(positional.size()) > command->maxArguments)) {
        throw UsageError{"wrong number of arguments for " + inv.command, inv.command};
    }
    inv.arguments = positional;
    if (inv.global.json && !JsonCommand(inv.command))
        throw UsageError{"--json is for stat, list, uidl, info, fetch and watch", inv.command};
    if (inv.Has("all-accounts") && !inv.global.account.empty())
        throw UsageError{inv.command + " --all-accounts takes no --account", inv.command};
    if (inv.Has("parallel") && !inv.Has("all-accounts"))
        throw UsageError{"fetch --parallel needs --all-accounts", "fetch"};
    // An account may still give what these check.
    if (inv.global.account.empty() && !inv.Has("all-accounts")) CheckInvocation(inv);
    return inv;
}

// Checks that need the complete setup, so it must not run while an account can still supply a
// destination or a password source. It takes the invocation by non-const reference because
// CheckAuthOptions may write the login method.
void CheckInvocation(Invocation& inv) {
    if (inv.command == "fetch" || inv.command == "watch") {
        // Adds up yes-or-no answers as 0 or 1, so both no destination and two of them fail the
        // test for exactly one. The sources of a password are counted the same way below, but
        // there none at all is allowed.
        int destinations = inv.Has("maildir") + inv.Has("mbox") + inv.Has("dir") + inv.Has("mda");
        if (destinations != 1)
            throw UsageError{inv.command + " needs exactly one of --maildir, --mbox, --dir and --mda", inv.command};
        if ((inv.Has("mda-shell") || inv.Has("mda-timeout")) && !inv.Has("mda"))
            throw UsageError{"--mda-shell and --mda-timeout go with --mda", inv.command};
        if (inv.Has("all") && inv.Has("new")) throw UsageError{"give --new or --all, not both", inv.command};
    }
    if (inv.command == "passwd") {
        int sources = inv.Has("new-password-env") + inv.Has("new-password-file") + inv.Has("new-password-command");
        if (sources > 1) throw UsageError{"give at most one source of the new password", "passwd"};
    }
    int sources = !inv.global.passwordEnv.empty() + !inv.global.passwordFile.empty() +
                  !inv.global.passwordCommand.empty();
    if (sources > 1) throw UsageError{"give at most one password source", inv.command};
    // The two tests differ only when just one of the files is named; both or neither pass.
    if (inv.global.certFile.empty() != inv.global.keyFile.empty())
        throw UsageError{"--cert and --key go together", inv.command};
    CheckAuthOptions(inv.global, inv.command);
}

// Matches the full name only, without the shortened forms getopt accepts. takesValue is written
// only when the result is true. For an unknown or empty command just the global options are
// searched.
bool KnownOption(const std::string& command, const std::string& name, bool& takesValue) {
    for (const OptionSpec* spec : OptionsOf(FindCommand(command))) {
        if (name == spec->name) {
            takesValue = spec->takesValue;
            return true;
        }
    }
    return false;
}

// Separates a name that belongs to some other command from one that no command knows. The global
// options come first, through the empty command name, and the takesValue it receives is thrown
// away.
bool OptionOfAnyCommand(const std::string& name) {
    bool takesValue = false;
    if (KnownOption("", name, takesValue)) return true;
    for (const auto& c : Commands()) {
        if (KnownOption(c.name, name, takesValue)) return true;
    }
    return false;
}

// Sets one option by its long name for the command in inv, as the parser would, but without
// marking it as given. A name that is neither global nor one of this command's options is passed
// over silently. The number and size checks are called only for the error they may throw: the text
// itself is stored, and only after the check has passed.
void SetOption(Invocation& inv, const std::string& name, const std::string& value) {
    for (const OptionSpec* spec : OptionsOf(FindCommand(inv.command))) {
        if (name != spec->name) continue;
        if (!IsGlobal(spec)) {
            // Checked as fetch checks the command line's.
            if (name == "keep-days") ParseNumber(value, 1, 36500, name, inv.command);
            else if (name == "limit") ParseNumber(value, 1, INT_MAX, name, inv.command);
            else if (name == "max-size") ParseSize(value, name, inv.command);
            else if (name == "interval") ParseNumber(value, 1, kMaxInterval, name, inv.command);
            // For a flag any non-empty value means on, even "no", and "" leaves it as it was. The
            // branch for global options follows the same rule, since SetGlobal turns a flag on
            // whatever the value says.
            if (spec->takesValue) inv.values[name] = value;
            else if (!value.empty()) inv.values[name].assign(1, '1');
        } else if (spec->takesValue || !value.empty()) {
            SetGlobal(inv.global, inv.help, name, value);
        }
        return;
    }
}

// Brings a SHA-256 fingerprint into one spelling, upper case with a colon between bytes, so that
// equal fingerprints are equal strings. "sha256:ab12..." and "SHA256:AB:12:..." both become
// "SHA256:AB:12:...". Returns "" for anything else.
std::string NormalFingerprint(const std::string& text) {
    std::string upper;
    for (char c : text) upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (upper.compare(0, 7, "SHA256:") != 0) return "";
    std::string hex;
    for (std::size_t i = 7; i < upper.size(); ++i) {
        char c = upper[i];
        // Colons are skipped wherever they stand, so their grouping does not matter; only the
        // count of digits below does.
        if (c == ':') continue;
        if (!std::isxdigit(static_cast<unsigned char>(c))) return "";
        hex += c;
    }
    // SHA-256 has 32 bytes, two hex digits each. The even count also means that the loop below
    // always finds a full pair.
    if (hex.size() != 64) return "";
    std::string normal = "SHA256:";
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        if (i) normal += ':';
        normal.append(hex, i, 2);
    }
    return normal;
}

// The short hint for one command, or the general one when the name is empty or unknown.
std::string UsageText(const std::string& name) {
    if (const CommandSpec* c = FindCommand(name)) {
        return std::string("usage: popctl [options] ") + c->synopsis + "\n(popctl " + name + " --help for more)\n";
    }
    return "usage: popctl [options] COMMAND [ARGS]\n(popctl --help for the options and commands)\n";
}

// The full help, chosen as in UsageText. The command list is built from the table, so a new
// command appears by itself, while the global options, their defaults and the exit statuses are
// plain text to be kept in step with the code by hand.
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
        "  -a, --account NAME      the server, login and fetch settings from\n"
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
        "      --ca-file FILE      trust the authorities in FILE (PEM) in place of the\n"
        "                          system's (without it: SSL_CERT_FILE, SSL_CERT_DIR or\n"
        "                          the system's store)\n"
        "      --fingerprint SHA256:HEX  accept only the server certificate with this\n"
        "                          SHA-256 fingerprint (colons optional, any case),\n"
        "                          also one no authority vouches for\n"
        "      --cert FILE --key FILE  present this client certificate (PEM) and its key\n"
        "                          (mode 0600 or stricter)\n"
        "      --timeout S         seconds to wait for the server (default 60, at most 600)\n"
        "      --trace FILE        a socket trace (passwords masked)\n"
        "      --debug             the POP3 exchange on stderr: each command (\"-->\") and\n"
        "                          reply line (\"<--\"), the TLS parameters once the\n"
        "                          handshake ends; passwords and tokens shown as ****\n"
        "      --seven-bit         strip the eighth bit (the default keeps all 8 bits)\n"
        "      --json              stat, list, uidl, info and fetch: one JSON document\n"
        "                          on stdout, a failure too (see popctl(1), JSON OUTPUT)\n"
        "  -q, --quiet / -v, --verbose\n"
        "  -h, --help              this text; popctl COMMAND --help for one command\n"
        "      --version           popctl's and the library's versions and the TLS library\n"
        "Short options bundle (-qv), and a value follows its option as --opt=value,\n"
        "--opt value, -pVALUE or -p VALUE. An account of the accounts file may hold any\n"
        "of these long options but --account, --help, --version and --json, and\n"
        "fetch's own.\n"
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
        "  66 cannot read the message file to send, --ca-file, --cert or --key\n"
        "  68 unknown host\n"
        "  69 service unavailable: no STLS, [SYS/PERM], the login method missing,\n"
        "     the --mda command failed\n"
        "  70 internal error\n"
        "  73 cannot write the destination, its state or its lock file\n"
        "  74 network error or time-out\n"
        "  75 temporary failure, try again later: connection refused, [IN-USE],\n"
        "     [LOGIN-DELAY], [SYS/TEMP], an mbox locked by another program,\n"
        "     the --mda command's status 75, a signal or its time-out,\n"
        "     another run holding the destination's state\n"
        "  76 protocol error; a server certificate that is not the pinned one\n"
        "  77 authentication failed: password or token, [AUTH], server certificate\n"
        "  78 configuration error: password source, accounts file, SASL without TLS\n"
        " 130 interrupted\n"
        "   1 raw only: the server answered -ERR\n"
        "See popctl(1).\n";
    return text;
}
