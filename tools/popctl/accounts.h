// The accounts file: one section per account, never a password, only the
// place it comes from.
//
//   [work]
//   host = pop.example.com
//   port = 995
//   user = alice
//   tls = implicit
//   password-command = pass show mail/work
//   keep-days = 7
#pragma once

#include "tools/popctl/arguments.h"

#include <map>
#include <string>

// $POPCTL_ACCOUNTS, else $XDG_CONFIG_HOME/popctl/accounts, else
// ~/.config/popctl/accounts.
std::string AccountsFilePath();
// Fills what the command line left open from the named account, and the
// fetch settings (all, new, delete, keep-days, max-size, limit) into
// fetchOptions when it is given (fetch's options by long name); throws
// PopctlError for a missing file or account and for a stored password.
void ApplyAccount(const std::string& path, const std::string& name, GlobalOptions& options,
                  std::map<std::string, std::string>* fetchOptions = nullptr);
