// fetch --all-accounts --parallel N: up to N accounts of the accounts file
// fetched at once, each with its own destination, state file and lock,
// each through FetchMessages as a single fetch, so every rule of a fetch
// holds per account. Each account's result (or failure) is one line
// "account NAME: ..." as it ends, in the order they end.
//
// The sessions are blocking ones, one thread per account in flight: the
// library's non-blocking mode reads only a retrieval's data without a wait;
// the login, LIST, UIDL, CAPA, DELE and QUIT replies and the pipeline are
// still waited for, so one thread could not keep several sessions going.
#pragma once

#include "tools/popctl/arguments.h"

// Passwords to be asked at the terminal are asked first, one account after
// another; accounts with different --ca-file, --cert or --key (which are
// the process's trust) run in groups of the same, one group after another.
// Returns 0 when every account succeeded, else the worst failure's status
// (WorseExitStatus, in the order the accounts ended).
int RunAccountsInParallel(const Invocation& inv, int parallel);
