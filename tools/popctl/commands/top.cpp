/*
 * Prints a message's header, with as many body lines as asked for, to stdout. RunTop checks the
 * numbers before it connects; WriteTop picks the request and leaves the copying to CopyData.
 */
#include "library/popclient.h"
#include "tools/popctl/client_session.h"
#include "tools/popctl/commands.h"
#include "tools/popctl/failure.h"

#include <cstdio>
#include <unistd.h>

// Writes the header (and lines body lines) of a message to fd.
void WriteTop(int handle, int number, int lines, int fd) {
    if (lines == 0) {
        DWORD size = 0;
        if (PopRetrieveHeaders(handle, number, &size) != 0)
            ThrowLibraryError(handle, POP_ERROR_INVALID_MESSAGE, "message " + std::to_string(number));
    } else {
        std::string argument = std::to_string(number) + " " + std::to_string(lines);
        if (!PopSendCommand(handle, "TOP", argument.c_str()))
            ThrowLibraryError(handle, POP_ERROR_INVALID_MESSAGE, "message " + std::to_string(number));
        // TOP went out as a plain command, so the session is told that multi-line data follows
        // before CopyData reads it.
        PopSetMultiLine(handle, 1);
    }
    CopyData(handle, fd, "the message");
}

int RunTop(const Invocation& inv) {
    int number = MessageNumber(inv, 0);
    int lines = inv.arguments.size() > 1 ? ParseNumber(inv.arguments[1], 0, 0x7FFFFFFF, "LINES", "top") : 0;
    ClientSession session(inv.global);
    session.Open(inv.command);
    std::fflush(stdout);
    WriteTop(session.Handle(), number, lines, STDOUT_FILENO);
    session.Quit();
    return 0;
}
