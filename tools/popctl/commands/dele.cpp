/*
 * Marks the given messages as deleted in one session and then sends QUIT, which lets the server
 * carry out the marks. A failure on one message throws before QUIT.
 */
#include "library/popclient.h"
#include "tools/popctl/client_session.h"
#include "tools/popctl/commands.h"
#include "tools/popctl/failure.h"

#include <cstdio>
#include <vector>

int RunDele(const Invocation& inv) {
    std::vector<int> numbers;
    // All arguments are parsed before connecting, so a bad last number stops the command before
    // any message is marked.
    for (std::size_t i = 0; i < inv.arguments.size(); ++i) numbers.push_back(MessageNumber(inv, i));
    ClientSession session(inv.global);
    session.Open(inv.command);
    for (int n : numbers) {
        if (PopDeleteMessage(session.Handle(), n) != 0) {
            // Without "QUIT" the server drops the marks already made.
            ThrowLibraryError(session.Handle(), POP_ERROR_INVALID_MESSAGE,
                              "message " + std::to_string(n) + "; nothing was deleted");
        }
    }
    session.Quit();
    if (!inv.global.quiet)
        std::printf("deleted %zu message%s\n", numbers.size(), numbers.size() == 1 ? "" : "s");
    return 0;
}
