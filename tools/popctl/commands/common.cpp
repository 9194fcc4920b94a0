// Helpers the commands share.
#include "tools/popctl/commands.h"

#include "library/popclient.h"
#include "tools/popctl/failure.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>
#include <vector>

void WriteAll(int fd, const char* data, std::size_t size, const std::string& what) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        // A call that a signal interrupted before it wrote anything is simply tried again.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) ThrowOwnError("cannot write " + what + ": " + std::strerror(errno));
        // A short write is no failure: if 3000 of 65536 bytes went out, data moves on by 3000 and
        // 62536 remain for the next round.
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

void CopyData(int handle, int fd, const std::string& what) {
    // Large writes: a 64 MiB message costs a thousand calls, not four.
    std::vector<char> buffer(65536);
    for (;;) {
        int n = PopReadData(handle, buffer.data(), static_cast<int>(buffer.size()));
        if (n < 0) ThrowLibraryError(-1, POP_ERROR_READ);
        if (n == 0) return;
        WriteAll(fd, buffer.data(), static_cast<std::size_t>(n), what);
    }
}

int MessageNumber(const Invocation& inv, std::size_t index) {
    // The bounds run from 1 to the largest int, so callers can use 0 for "no message". A missing
    // argument makes at() throw std::out_of_range.
    return ParseNumber(inv.arguments.at(index), 1, 0x7FFFFFFF, "a message number", inv.command);
}
