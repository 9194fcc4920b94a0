/*
 * Prints the sender the server reports for one message, by way of XSENDER; a result of zero prints
 * nothing and still ends with exit code 0.
 */
#include "library/popclient.h"
#include "tools/popctl/client_session.h"
#include "tools/popctl/commands.h"
#include "tools/popctl/failure.h"

#include <cstdio>

int RunSender(const Invocation& inv) {
    int number = MessageNumber(inv, 0);
    ClientSession session(inv.global);
    session.Open(inv.command);
    char sender[1024] = {};
    int n = PopGetMessageSender(session.Handle(), number, sender, sizeof sender);
    if (n < 0) ThrowLibraryError(session.Handle(), POP_ERROR_INVALID_COMMAND, "XSENDER");
    if (n > 0) std::printf("%s\n", sender);
    session.Quit();
    return 0;
}
