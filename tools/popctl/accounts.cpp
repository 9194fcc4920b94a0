#include "tools/popctl/accounts.h"

#include "tools/popctl/failure.h"

#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>
#include <fstream>
#include <map>

namespace {

std::string Trim(const std::string& s) {
    std::size_t first = s.find_first_not_of(" \t\r");
    if (first == std::string::npos) return "";
    return s.substr(first, s.find_last_not_of(" \t\r") - first + 1);
}

// A yes/no value of an account key, or a failure naming it.
bool Flag(const std::string& value, const std::string& where) {
    if (value == "yes" || value == "true" || value == "1") return true;
    if (value == "no" || value == "false" || value == "0") return false;
    ThrowOwnError(where + " is yes or no, not \"" + value + "\"");
}

// A fetch setting of the account, checked as the command line's would be,
// where the command line gave none; all and new are one setting.
void ApplyFetchKey(const std::string& key, const std::string& value, const std::string& where,
                   std::map<std::string, std::string>* fetch) {
    try {
        if (key == "keep-days") ParseNumber(value, 1, 36500, key, "fetch");
        else if (key == "limit") ParseNumber(value, 1, 2147483647, key, "fetch");
        else if (key == "max-size") ParseSize(value, key, "fetch");
    } catch (const UsageError& e) {
        ThrowOwnError(where + ": " + e.text);
    }
    const bool flag = key == "all" || key == "new" || key == "delete";
    if ((flag && !Flag(value, where + ": " + key)) || !fetch || fetch->count(key)) return;
    if ((key == "all" || key == "new") && (fetch->count("all") || fetch->count("new"))) return;
    (*fetch)[key] = flag ? "1" : value;
}

}  // namespace

std::string AccountsFilePath() {
    if (const char* p = std::getenv("POPCTL_ACCOUNTS"); p && *p) return p;
    if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x == '/') return std::string(x) + "/popctl/accounts";
    const char* home = std::getenv("HOME");
    return std::string(home ? home : "") + "/.config/popctl/accounts";
}

void ApplyAccount(const std::string& path, const std::string& name, GlobalOptions& options,
                  std::map<std::string, std::string>* fetchOptions) {
    std::ifstream in(path);
    if (!in) ThrowOwnError("cannot read the accounts file " + path);
    // The file names commands that popctl runs: nobody else may change it.
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && ((st.st_mode & (S_IWGRP | S_IWOTH)) || st.st_uid != ::getuid()))
        ThrowOwnError("the accounts file " + path + " is writable by others or not yours; chmod go-w it");
    std::map<std::string, std::string> account;
    std::string line, section;
    bool found = false;
    for (int number = 1; std::getline(in, line); ++number) {
        line = Trim(line);
        if (line.empty() || line[0] == '#' || line[0] == ';') continue;
        const std::string where = path + ":" + std::to_string(number);
        if (line.front() == '[') {
            if (line.back() != ']') ThrowOwnError(where + ": a section line is [name]");
            section = Trim(line.substr(1, line.size() - 2));
            found = found || section == name;
            continue;
        }
        std::size_t eq = line.find('=');
        if (eq == std::string::npos) ThrowOwnError(where + ": expected key = value");
        std::string key = Trim(line.substr(0, eq));
        if (key == "password" || key == "pass" || key == "new-password")
            ThrowOwnError(where + ": the accounts file never holds a password; give password-env, "
                                  "password-file or password-command");
        if (section == name) account[key] = Trim(line.substr(eq + 1));
    }
    if (!found) ThrowOwnError("no account \"" + name + "\" in " + path);
    for (const auto& [key, value] : account) {
        if (key == "host") { if (options.host.empty()) options.host = value; }
        else if (key == "port") { if (options.port == 0) options.port = ParseNumber(value, 1, 65535, "port", ""); }
        else if (key == "user") { if (options.user.empty()) options.user = value; }
        else if (key == "tls") {
            if (value != "none" && value != "starttls" && value != "implicit")
                ThrowOwnError(path + ": account " + name + ": tls is none, starttls or implicit");
            if (options.tls.empty()) options.tls = value;
        } else if (key == "apop") { options.apop = options.apop || value == "yes" || value == "true" || value == "1"; }
        else if (key == "auth") {
            if (value != "user" && value != "apop" && value != "plain" && value != "xoauth2")
                ThrowOwnError(path + ": account " + name + ": auth is user, apop, plain or xoauth2");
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
        } else if (key == "all" || key == "new" || key == "delete" || key == "keep-days" || key == "max-size" ||
                   key == "limit") {
            ApplyFetchKey(key, value, path + ": account " + name, fetchOptions);
        } else {
            ThrowOwnError(path + ": account " + name + ": unknown key \"" + key + "\"");
        }
    }
    if (fetchOptions && fetchOptions->count("all") && fetchOptions->count("new"))
        ThrowOwnError(path + ": account " + name + ": give new or all, not both");
    if (options.tls.empty()) options.tls = "starttls";
}
