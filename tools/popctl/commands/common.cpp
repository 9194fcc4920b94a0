// Helpers the commands share.
#include "tools/popctl/commands.h"

#include "library/popclient.h"
#include "tools/popctl/delivery/delivery.h"
#include "tools/popctl/failure.h"

#include <vector>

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
