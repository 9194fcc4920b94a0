#include "tools/popctl/accounts.h"

#include "tools/popctl/failure.h"

#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>
#include <fstream>
#include <map>

namespace {

// An accounts file popctl cannot use is the setup's fault.
[[noreturn]] void AccountError(const std::string& text) { ThrowOwnError(text, EX_CONFIG); }

std::string Trim(const std::string& s) {
    std::size_t first = s.find_first_not_of(" \t\r");
    if (first == std::string::npos) return "";
    return s.substr(first, s.find_last_not_of(" \t\r") - first + 1);
}

}  // namespace

std::string AccountsFilePath() {
    if (const char* p = std::getenv("POPCTL_ACCOUNTS"); p && *p) return p;
    if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x == '/') return std::string(x) + "/popctl/accounts";
    const char* home = std::getenv("HOME");
    return std::string(home ? home : "") + "/.config/popctl/accounts";
}

void ApplyAccount(const std::string& path, const std::string& name, GlobalOptions& options) {
    std::ifstream in(path);
    if (!in) AccountError("cannot read the accounts file " + path);
    // The file names commands that popctl runs: nobody else may change it.
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && ((st.st_mode & (S_IWGRP | S_IWOTH)) || st.st_uid != ::getuid()))
        AccountError("the accounts file " + path + " is writable by others or not yours; chmod go-w it");
    std::map<std::string, std::string> account;
    std::string line, section;
    bool found = false;
    for (int number = 1; std::getline(in, line); ++number) {
        line = Trim(line);
        if (line.empty() || line[0] == '#' || line[0] == ';') continue;
        const std::string where = path + ":" + std::to_string(number);
        if (line.front() == '[') {
            if (line.back() != ']') AccountError(where + ": a section line is [name]");
            section = Trim(line.substr(1, line.size() - 2));
            found = found || section == name;
            continue;
        }
        std::size_t eq = line.find('=');
        if (eq == std::string::npos) AccountError(where + ": expected key = value");
        std::string key = Trim(line.substr(0, eq));
        if (key == "password" || key == "pass" || key == "new-password")
            AccountError(where + ": the accounts file never holds a password; give password-env, "
                                  "password-file or password-command");
        if (section == name) account[key] = Trim(line.substr(eq + 1));
    }
    if (!found) AccountError("no account \"" + name + "\" in " + path);
    for (const auto& [key, value] : account) {
        if (key == "host") { if (options.host.empty()) options.host = value; }
        else if (key == "port") { if (options.port == 0) options.port = ParseNumber(value, 1, 65535, "port", ""); }
        else if (key == "user") { if (options.user.empty()) options.user = value; }
        else if (key == "tls") {
            if (value != "none" && value != "starttls" && value != "implicit")
                AccountError(path + ": account " + name + ": tls is none, starttls or implicit");
            if (options.tls.empty()) options.tls = value;
        } else if (key == "apop") { options.apop = options.apop || value == "yes" || value == "true" || value == "1"; }
        else if (key == "auth") {
            if (value != "user" && value != "apop" && value != "plain" && value != "xoauth2")
                AccountError(path + ": account " + name + ": auth is user, apop, plain or xoauth2");
            if (options.auth.empty() && !options.apop) options.auth = value;
        } else if (key == "token-command") {
            if (options.tokenCommand.empty()) options.tokenCommand = value;
        }
        else if (key == "password-env" || key == "password-file" || key == "password-command") {
            // The command line's source, when it gives one, wins as a whole.
            if (options.passwordEnv.empty() && options.passwordFile.empty() && options.passwordCommand.empty()) {
                if (key == "password-env") options.passwordEnv = value;
                if (key == "password-file") options.passwordFile = value;
                if (key == "password-command") options.passwordCommand = value;
            }
        } else {
            AccountError(path + ": account " + name + ": unknown key \"" + key + "\"");
        }
    }
    if (options.tls.empty()) options.tls = "starttls";
}
