/*
 * Opens a session, asks for the mailbox status and prints the message count and total size on one
 * line; a negative count becomes an error.
 */
#include "library/popclient.h"
#include "tools/popctl/client_session.h"
#include "tools/popctl/commands.h"
#include "tools/popctl/failure.h"

#include <cstdio>

int RunStat(const Invocation& inv) {
    ClientSession session(inv.global);
    session.Open(inv.command);
    int last = 0, size = 0;
    int count = PopGetMailboxStatus(session.Handle(), &last, &size);
    if (count < 0) ThrowLibraryError(-1, POP_ERROR_NOT_LOGGED_IN);
    std::printf("%d messages (%d octets)\n", count, size);
    session.Quit();
    return 0;
}
