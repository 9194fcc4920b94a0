/*
 * Fills in a command's options from a named section of an accounts file. ReadAccounts parses the
 * whole file into sections of key and value entries, each with its place for error messages, and
 * is run anew on each request. ApplyAccount passes a section's entries to the invocation, leaving
 * out those the command line has already decided. For several accounts, AccountNames lists the
 * sections and ForAccount makes a copy of the invocation for one of them, which ApplyNamedAccount
 * can then complete and check.
 */
#include "tools/popctl/accounts.h"

#include "tools/popctl/failure.h"

#include <cstdlib>
#include <fstream>
#include <map>
#include <sys/stat.h>
#include <sysexits.h>
#include <unistd.h>

namespace {

// An accounts file popctl cannot use is the setup's fault.
[[noreturn]] void AccountError(const std::string& text) { ThrowOwnError(text, EX_CONFIG); }

// Stripping the CR as well lets a file with CR LF line ends be read. Blanks inside the text stay.
std::string Trim(const std::string& s) {
    std::size_t first = s.find_first_not_of(" \t\r");
    if (first == std::string::npos) return "";
    return s.substr(first, s.find_last_not_of(" \t\r") - first + 1);
}

struct Entry {
    std::string key, value, where;  // where: "FILE:LINE"
};

struct AccountsFile {
    // Section names as they first appear in the file, since the map sorts them.
    std::vector<std::string> order;
    std::map<std::string, std::vector<Entry>> accounts;
};

AccountsFile ReadAccounts(const std::string& path) {
    std::ifstream in(path);
    if (!in) AccountError("cannot read the accounts file " + path);
    // The file names commands that popctl runs: nobody else may change it.
    struct stat st {};
    // Mode 0644 passes and 0664 does not; the owner must be the user running the program.
    if (::stat(path.c_str(), &st) == 0 && ((st.st_mode & (S_IWGRP | S_IWOTH)) || st.st_uid != ::getuid()))
        AccountError("the accounts file " + path + " is writable by others or not yours; chmod go-w it");
    AccountsFile file;
    std::string line, section;
    for (int number = 1; std::getline(in, line); ++number) {
        line = Trim(line);
        // A comment must fill its line: in "key = a # b" the value is "a # b".
        if (line.empty() || line[0] == '#' || line[0] == ';') continue;
        const std::string where = path + ":" + std::to_string(number);
        if (line.front() == '[') {
            if (line.back() != ']') AccountError(where + ": a section line is [name]");
            // "[work]" has six characters, so the four after the bracket are taken. A section that
            // appears twice is merged and listed once.
            section = Trim(line.substr(1, line.size() - 2));
            if (!file.accounts.count(section)) file.order.push_back(section);
            // Creates the entry even if no key follows, so an account without settings still
            // exists.
            file.accounts[section];
            continue;
        }
        // Splits at the first equals sign, so a value may contain more of them.
        std::size_t eq = line.find('=');
        if (eq == std::string::npos) AccountError(where + ": expected key = value");
        std::string key = Trim(line.substr(0, eq));
        if (key == "password" || key == "pass" || key == "new-password")
            AccountError(where + ": the accounts file never holds a password; give password-env, "
                                 "password-file or password-command");
        // Keys before the first section line land under the empty name, which AccountNames skips
        // and ApplyAccount refuses.
        file.accounts[section].push_back({key, Trim(line.substr(eq + 1)), where});
    }
    return file;
}

// Options that are the command line's alone.
bool CommandLineOnly(const std::string& key) {
    return key == "account" || key == "help" || key == "version" || key == "all-accounts" || key == "json" ||
           key == "parallel";
}

// For these keys a leading "~/" is replaced by the home directory, as no shell does it for values
// read from a file.
bool IsPath(const std::string& key) {
    return key == "maildir" || key == "mbox" || key == "dir" || key == "ca-file" || key == "cert" || key == "key" ||
           key == "password-file" || key == "trace";
}

// Options the command line gives as a group: one of them given there, the
// account's are all left out.
const std::vector<std::vector<std::string>>& Groups() {
    static const std::vector<std::vector<std::string>> groups = {
        {"password-env", "password-file", "password-command"},
        {"maildir", "mbox", "dir", "mda", "mda-shell", "mda-timeout"},
        {"cert", "key"},
        {"apop", "auth"},
        {"all", "new"},
    };
    return groups;
}

// With mbox given on the command line, the account's maildir counts as given too and is dropped;
// mixing both sources could leave two conflicting choices.
bool GivenOnCommandLine(const Invocation& inv, const std::string& key) {
    if (inv.given.count(key)) return true;
    for (const auto& group : Groups()) {
        bool inGroup = false, given = false;
        for (const auto& k : group) {
            inGroup = inGroup || k == key;
            given = given || inv.given.count(k);
        }
        if (inGroup && given) return true;
    }
    return false;
}

}  // namespace

std::string AccountsFilePath() {
    if (const char* p = std::getenv("POPCTL_ACCOUNTS"); p && *p) return p;
    // Only an absolute path is accepted here; anything else falls through to the home directory.
    if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x == '/') return std::string(x) + "/popctl/accounts";
    const char* home = std::getenv("HOME");
    return std::string(home ? home : "") + "/.config/popctl/accounts";
}

std::vector<std::string> AccountNames(const std::string& path) {
    std::vector<std::string> names;
    for (const auto& name : ReadAccounts(path).order) {
        if (!name.empty()) names.push_back(name);
    }
    if (names.empty()) AccountError("no account in " + path);
    return names;
}

void ApplyAccount(const std::string& path, const std::string& name, Invocation& inv) {
    AccountsFile file = ReadAccounts(path);
    auto it = file.accounts.find(name);
    if (name.empty() || it == file.accounts.end()) AccountError("no account \"" + name + "\" in " + path);
    for (const Entry& e : it->second) {
        bool takesValue = false;
        // Checked before the entry may be skipped, so a misspelt key is reported whichever command
        // is running.
        if (CommandLineOnly(e.key) || !OptionOfAnyCommand(e.key))
            AccountError(e.where + ": account " + name + ": unknown key \"" + e.key + "\"");
        // A key of another command's options: not this run's.
        if (!KnownOption(inv.command, e.key, takesValue) || GivenOnCommandLine(inv, e.key)) continue;
        std::string value = e.value;
        if (!takesValue) {
            // Switches are passed on as "1" for on and as an empty value for off.
            if (value == "yes" || value == "true" || value == "on" || value == "1") value.assign(1, '1');
            else if (value == "no" || value == "false" || value == "off" || value == "0") value.clear();
            else AccountError(e.where + ": account " + name + ": " + e.key + " is yes or no");
        } else if (IsPath(e.key) && value.compare(0, 2, "~/") == 0) {
            const char* home = std::getenv("HOME");
            // Drops just the tilde: "~/mail" with the home "/h" gives "/h/mail".
            value = std::string(home ? home : "") + value.substr(1);
        }
        try {
            SetOption(inv, e.key, value);
        } catch (const UsageError& bad) {
            // Reported as a fault of the file, with file and line, instead of as wrong usage of
            // the command line.
            AccountError(e.where + ": account " + name + ": " + bad.text);
        }
    }
    // Comes after the entries, so it applies only when neither the command line nor the account
    // chose a TLS mode.
    if (inv.global.tls.empty()) inv.global.tls = "starttls";
}

Invocation ForAccount(const Invocation& inv, const std::string& name) {
    // Works on a copy, so the original can serve for the next account. The options about the whole
    // set of accounts are removed, as the copy stands for one.
    Invocation one = inv;
    one.global.account = name;
    one.values.erase("all-accounts");
    one.values.erase("parallel");
    return one;
}

void ApplyNamedAccount(Invocation& inv) {
    if (inv.global.account.empty()) return;
    ApplyAccount(AccountsFilePath(), inv.global.account, inv);
    // Checked only after merging, because the account may supply what the command line left out.
    CheckInvocation(inv);
}
