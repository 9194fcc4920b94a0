// popctl's command line: the options every command takes, the command, its
// own options and its arguments.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

struct GlobalOptions {
    std::string account;
    std::string host;
    int port = 0;  // 0: the default for the TLS mode
    std::string user;
    std::string passwordEnv, passwordFile, passwordCommand;
    bool apop = false;
    std::string auth;          // "", "user", "apop", "plain" or "xoauth2"
    std::string tokenCommand;  // prints the XOAUTH2 bearer token
    bool allowUnsecuredAuth = false;  // SASL credentials without TLS
    std::string tls;  // "", "none", "starttls" or "implicit"
    bool insecure = false;
    int timeout = 60;
    std::string trace;
    bool sevenBit = false;
    bool quiet = false;
    bool verbose = false;
    bool debug = false;  // the POP3 exchange on stderr
    bool json = false;   // one JSON document on stdout in place of the text
    std::string caFile;       // trusted authorities (PEM) in place of the system's
    std::string fingerprint;  // "SHA256:" and 64 hex digits: the pinned server certificate
    std::string certFile, keyFile;  // the client certificate and its key (PEM)
};

struct Invocation {
    GlobalOptions global;
    std::string command;
    std::vector<std::string> arguments;         // the command's positional arguments
    std::map<std::string, std::string> values;  // the command's own options by long name ("1" for flags)
    bool help = false;
    bool version = false;
    std::set<std::string> given;  // the long names the command line set (an account fills the rest)

    bool Has(const std::string& name) const { return values.count(name) != 0; }
    std::string Value(const std::string& name) const {
        auto it = values.find(name);
        return it == values.end() ? "" : it->second;
    }
};

// Parses as getopt_long does (bundled short options, --opt=value and
// --opt value, unique prefixes of long names): the options of every command
// before the command and after it, the command's own after it. Throws
// UsageError for anything it cannot take.
Invocation ParseArguments(int argc, char** argv);
// The checks that need the whole setup, after an account has filled it in:
// one destination for fetch, one password source, the login method.
void CheckInvocation(Invocation& inv);
// An option the command line and the accounts file both set, by long name
// ("1" or "" for a flag's value): true when it is a global option or one of
// the command's own. Throws UsageError for a bad value.
bool KnownOption(const std::string& command, const std::string& name, bool& takesValue);
// An option of every command or of any one command.
bool OptionOfAnyCommand(const std::string& name);
void SetOption(Invocation& inv, const std::string& name, const std::string& value);
// The pinned fingerprint in the one form it is compared and shown in
// ("SHA256:" and 32 colon-separated pairs of upper-case hex digits); ""
// when the text is not one.
std::string NormalFingerprint(const std::string& text);
// The login method options agree (--apop becomes --auth=apop; xoauth2 has
// its token command); also after an account has filled them in.
void CheckAuthOptions(GlobalOptions& options, const std::string& command);
bool KnownCommand(const std::string& command);
// A command whose result --json prints.
bool JsonCommand(const std::string& command);
// The commands, in the order of the help.
std::vector<std::string> CommandNames();
// The options of every command and the command's own (none: "" ) as the
// shell completes them: "--name" and "-x", with "=" after one that takes a
// value.
std::vector<std::string> OptionWords(const std::string& command);
// The full help (no command) or one command's help.
std::string HelpText(const std::string& command);
// A short usage for errors.
std::string UsageText(const std::string& command);
// The longest pause watch takes between rounds, in seconds: a week.
constexpr int kMaxInterval = 7 * 24 * 60 * 60;
// A decimal number in [low, high], or a usage error naming what it is.
int ParseNumber(const std::string& text, int low, int high, const std::string& what,
                const std::string& command);
// A size in bytes from 1 (a number, or one with the suffix k, M or G, in
// units of 1024), or a usage error naming what it is.
std::uint64_t ParseSize(const std::string& text, const std::string& what, const std::string& command);
