#include "library/popclient.h"
#include "tools/popctl/client_session.h"
#include "tools/popctl/commands.h"
#include "tools/popctl/delivery/delivery.h"
#include "tools/popctl/failure.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

int RunRetr(const Invocation& inv) {
    int number = MessageNumber(inv, 0);
    std::string output = inv.Value("output");
    ClientSession session(inv.global);
    session.Open(inv.command);
    DWORD size = 0;
    // The output file is made only once the server agreed to send.
    if (PopRetrieveMessage(session.Handle(), number, &size) != 0)
        ThrowLibraryError(session.Handle(), POP_ERROR_INVALID_MESSAGE, "message " + std::to_string(number));
    if (output.empty() || output == "-") {
        std::fflush(stdout);
        CopyData(session.Handle(), STDOUT_FILENO, "to stdout");
    } else {
        // Written aside and renamed, so FILE never holds part of a message.
        std::string temporary = ParentDirectory(output) + "/.popctl-tmp-" + UniqueName();
        int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) ThrowOwnError("cannot write " + output + ": " + std::strerror(errno), EX_CANTCREAT);
        try {
            CopyData(session.Handle(), fd, output);
            if (int error = SyncAndClose(fd); error != 0)
                ThrowOwnError("cannot write " + output + ": " + std::strerror(error), EX_CANTCREAT);
            if (std::rename(temporary.c_str(), output.c_str()) != 0)
                ThrowOwnError("cannot write " + output + ": " + std::strerror(errno), EX_CANTCREAT);
            // The new name must survive a crash as the message does.
            SyncDirectory(ParentDirectory(output));
        } catch (...) {
            if (fd >= 0) ::close(fd);
            ::unlink(temporary.c_str());
            throw;
        }
    }
    session.Quit();
    return 0;
}
