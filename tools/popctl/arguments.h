// popctl's command line: the options every command takes, the command, its
// own options and its arguments.
#pragma once

#include <map>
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
};

struct Invocation {
    GlobalOptions global;
    std::string command;
    std::vector<std::string> arguments;         // the command's positional arguments
    std::map<std::string, std::string> values;  // the command's own options by long name ("1" for flags)
    bool help = false;

    bool Has(const std::string& name) const { return values.count(name) != 0; }
    std::string Value(const std::string& name) const {
        auto it = values.find(name);
        return it == values.end() ? "" : it->second;
    }
};

// Throws UsageError for anything it cannot take.
Invocation ParseArguments(int argc, char** argv);
// The login method options agree (--apop becomes --auth=apop; xoauth2 has
// its token command); also after an account has filled them in.
void CheckAuthOptions(GlobalOptions& options, const std::string& command);
bool KnownCommand(const std::string& command);
// The full help (no command) or one command's help.
std::string HelpText(const std::string& command);
// A short usage for errors.
std::string UsageText(const std::string& command);
// A decimal number in [low, high], or a usage error naming what it is.
int ParseNumber(const std::string& text, int low, int high, const std::string& what,
                const std::string& command);
