#include "library/popclient.h"
#include "tools/popctl/client_session.h"
#include "tools/popctl/commands.h"
#include "tools/popctl/failure.h"
#include "tools/popctl/json_output.h"

#include <cstdint>
#include <cstdio>

int RunStat(const Invocation& inv) {
    ClientSession session(inv.global);
    session.Open(inv.command);
    int64_t last = 0, size = 0;
    // Fails when the login's STAT did; the server's reply to it is still
    // the last one.
    int64_t count = PopGetMailboxStatus64(session.Handle(), &last, &size);
    if (count < 0) ThrowLibraryError(session.Handle(), POP_ERROR_UNEXPECTED_REPLY, "STAT");
    if (inv.global.json)
        SetJsonResult({{"messages", count}, {"octets", size}});
    else
        std::printf("%lld messages (%lld octets)\n", static_cast<long long>(count), static_cast<long long>(size));
    session.Quit();
    return 0;
}
