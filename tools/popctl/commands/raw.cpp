/*
 * Sends one command of the user's choosing over an opened session and prints the server's answer.
 * RunRaw splits the words into command and argument, turns login commands away before a connection
 * is opened, then prints the status line and, when MultiLine says the reply has a body, copies
 * that after it. The exit code is 0 for +OK and 1 for -ERR.
 */
#include "library/popclient.h"
#include "tools/popctl/client_session.h"
#include "tools/popctl/commands.h"
#include "tools/popctl/failure.h"

#include <cstdio>
#include <unistd.h>

namespace {

std::string Upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// Whether a positive reply to this command is followed by multi-line data.
bool MultiLine(const std::string& command, const std::string& argument) {
    std::string c = Upper(command);
    if (c == "RETR" || c == "TOP" || c == "CAPA") return true;
    if (c == "LIST" || c == "UIDL") return argument.empty();
    // More may follow XLST in the argument, so its first four characters decide.
    return c == "XTND" && Upper(argument.substr(0, 4)) == "XLST";
}

}  // namespace

int RunRaw(const Invocation& inv) {
    std::string command = inv.arguments[0], argument;
    std::size_t space = command.find(' ');
    if (space != std::string::npos) {
        argument = command.substr(space + 1);
        command.resize(space);
    }
    // "TOP 1" with a separate 5 gives the same argument, "1 5", as three separate words do.
    for (std::size_t i = 1; i < inv.arguments.size(); ++i) argument += (argument.empty() ? "" : " ") + inv.arguments[i];
    std::string upper = Upper(command);
    // A password never comes from the command line itself.
    if (upper == "PASS" || upper == "APOP" || upper == "USER")
        throw UsageError{"raw runs after the login; " + upper + " is not taken", "raw"};
    ClientSession session(inv.global);
    session.Open(inv.command);
    int ok = PopSendCommand(session.Handle(), command.c_str(), argument.empty() ? nullptr : argument.c_str());
    if (!ok && PopGetLastError() != 0) ThrowLibraryError(-1, POP_ERROR_UNEXPECTED_REPLY, command);
    char reply[600] = {};
    PopGetResultString(session.Handle(), reply, sizeof reply);
    std::string text = reply;
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.pop_back();
    std::printf("%s%s%s\n", ok ? "+OK" : "-ERR", text.empty() ? "" : " ", text.c_str());
    // CopyData is given the bare descriptor, past stdio's buffer, so the status line has to leave
    // first.
    std::fflush(stdout);
    if (ok && MultiLine(command, argument)) {
        PopSetMultiLine(session.Handle(), 1);
        CopyData(session.Handle(), STDOUT_FILENO, "to stdout");
    }
    // The server has had its QUIT already, so the session is not ended with another.
    if (upper == "QUIT") {
        session.Abandon();
    } else {
        session.Quit();
    }
    return ok ? 0 : 1;
}
