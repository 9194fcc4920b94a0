#include "library/popclient.h"
#include "tools/popctl/client_session.h"
#include "tools/popctl/commands.h"
#include "tools/popctl/failure.h"

#include <cstdint>
#include <cstdio>

namespace {

void PrintMessage(int handle, int number) {
    int64_t size = PopGetMessageSize64(handle, number);
    if (size < 0) ThrowLibraryError(handle, POP_ERROR_INVALID_MESSAGE, "message " + std::to_string(number));
    char uid[128] = {};
    // A server without UIDL still lists sizes.
    if (PopGetMessageUid(handle, number, uid, sizeof uid) <= 0) std::snprintf(uid, sizeof uid, "-");
    std::printf("%d %lld %s\n", number, static_cast<long long>(size), uid);
}

}  // namespace

int RunList(const Invocation& inv) {
    int only = inv.arguments.empty() ? 0 : MessageNumber(inv, 0);
    ClientSession session(inv.global);
    session.Open(inv.command);
    if (only) {
        PrintMessage(session.Handle(), only);
    } else {
        // Fails when the login's STAT did, rather than listing nothing.
        int64_t count = PopGetMailboxStatus64(session.Handle(), nullptr, nullptr);
        if (count < 0) ThrowLibraryError(session.Handle(), POP_ERROR_UNEXPECTED_REPLY, "STAT");
        // Message numbers are 32-bit.
        int last = PopGetMessageCount(session.Handle());
        for (int n = 1; n <= last; ++n) PrintMessage(session.Handle(), n);
    }
    session.Quit();
    return 0;
}
