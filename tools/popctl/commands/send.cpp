/*
 * Submits a message file to the server through the session. Input from stdin is first copied into
 * a temporary file, since the submission takes a path, and that file is removed on every return or
 * exception.
 */
#include "library/popclient.h"
#include "tools/popctl/client_session.h"
#include "tools/popctl/commands.h"
#include "tools/popctl/delivery/delivery.h"
#include "tools/popctl/failure.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

int RunSend(const Invocation& inv) {
    std::string file = inv.arguments[0];
    std::string temporary;
    if (file == "-") {
        // stdin is copied into a private file, which the submission reads.
        const char* tmp = std::getenv("TMPDIR");
        // An unset or empty TMPDIR gives "/tmp/popctl-send-XXXXXX"; mkstemp then replaces the X's
        // in this string, so it holds the real path.
        temporary = std::string(tmp && *tmp ? tmp : "/tmp") + "/popctl-send-XXXXXX";
        int fd = ::mkstemp(temporary.data());
        if (fd < 0) ThrowOwnError("cannot make a temporary file: " + std::string(std::strerror(errno)));
        char buffer[16384];
        ssize_t n;
        try {
            while ((n = ::read(STDIN_FILENO, buffer, sizeof buffer)) > 0) WriteAll(fd, buffer, n, temporary);
        } catch (...) {
            ::close(fd);
            ::unlink(temporary.c_str());
            // Cleanup does not exist yet at this point, so the handler removes the file itself.
            throw;
        }
        ::close(fd);
        file = temporary;
    } else {
        struct stat st {};
        if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || ::access(file.c_str(), R_OK) != 0)
            ThrowOwnError("cannot read the message file " + file, EX_NOINPUT);
    }
    // The path is empty for a file named by the user, which is therefore never removed.
    struct Cleanup {
        std::string path;
        ~Cleanup() { if (!path.empty()) ::unlink(path.c_str()); }
    } cleanup{temporary};
    ClientSession session(inv.global);
    session.Open(inv.command);
    if (PopSubmitMessage(session.Handle(), file.c_str()) != 0)
        ThrowLibraryError(session.Handle(), POP_ERROR_SUBMIT, "XTND XMIT");
    session.Quit();
    if (!inv.global.quiet) std::printf("message submitted\n");
    return 0;
}
