/*
 * Prints the value of one header of one message, asking the library for that value alone.
 */
#include "library/popclient.h"
#include "tools/popctl/client_session.h"
#include "tools/popctl/commands.h"
#include "tools/popctl/failure.h"

#include <cstdio>

int RunHeader(const Invocation& inv) {
    int number = MessageNumber(inv, 0);
    ClientSession session(inv.global);
    session.Open(inv.command);
    char value[1024] = {};
    int n = PopGetHeaderValue(session.Handle(), number, inv.arguments[1].c_str(), value, sizeof value);
    // A negative result is a failure; zero prints nothing and the command still succeeds.
    if (n < 0) ThrowLibraryError(session.Handle(), POP_ERROR_INVALID_COMMAND, "XTND XLST");
    if (n > 0) std::printf("%s\n", value);
    session.Quit();
    return 0;
}
