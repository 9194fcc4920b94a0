// The accounts file: one section per account, never a password, only the
// place it comes from. A key is the long name of a command-line option and
// sets what that option sets, so an account holds a whole setup:
//
//   [work]
//   host = pop.example.com
//   port = 995
//   user = alice
//   tls = implicit
//   password-command = pass show mail/work
//   maildir = ~/Mail/work
//   keep-days = 7
#pragma once

#include "tools/popctl/arguments.h"

#include <string>
#include <vector>

// $POPCTL_ACCOUNTS, else $XDG_CONFIG_HOME/popctl/accounts, else
// ~/.config/popctl/accounts.
std::string AccountsFilePath();
// The accounts of the file in their order; throws PopctlError.
std::vector<std::string> AccountNames(const std::string& path);
// Fills what the command line left open from the named account (the
// command line wins option by option; the password source, the destination
// and the client certificate each as a whole); keys of other commands'
// options are left alone. Throws PopctlError for a missing account, a
// stored password or an unknown key, and (EX_CONFIG) for a bad value.
void ApplyAccount(const std::string& path, const std::string& name, Invocation& inv);
// The invocation as one account's run of it: that account named ("" for
// the command line's setup alone), the choices of a run over every account
// (all-accounts, parallel) dropped.
Invocation ForAccount(const Invocation& inv, const std::string& name);
// The named account (if any) applied from the accounts file and the
// result checked; throws as ApplyAccount and CheckInvocation do.
void ApplyNamedAccount(Invocation& inv);
