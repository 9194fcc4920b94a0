/*
 * Lists messages with their sizes and unique ids, for one number or the whole mailbox.
 * ListMessages picks the numbers and calls ListOne for each; RunList prints the rows, and the uidl
 * command uses the same function with other flags.
 */
#include "library/popclient.h"
#include "tools/popctl/client_session.h"
#include "tools/popctl/commands.h"
#include "tools/popctl/failure.h"
#include "tools/popctl/json_output.h"

#include <cstdint>
#include <cstdio>

namespace {

ListedMessage ListOne(int handle, int number, bool sizes, bool idsRequired) {
    // A size of -1 means it was not asked for; a failed size query throws instead.
    ListedMessage m{number, -1, ""};
    if (sizes) {
        m.size = PopGetMessageSize64(handle, number);
        if (m.size < 0) ThrowLibraryError(handle, POP_ERROR_INVALID_MESSAGE, "message " + std::to_string(number));
    }
    char uid[128] = {};
    // A server without UIDL still lists sizes.
    if (PopGetMessageUid(handle, number, uid, sizeof uid) > 0) {
        m.uid = uid;
    } else if (idsRequired) {
        // Reached only when the caller cannot do without ids; otherwise uid stays empty.
        ThrowLibraryError(handle, POP_ERROR_INVALID_MESSAGE, "UIDL " + std::to_string(number));
    }
    return m;
}

}  // namespace

// An only of 0 means every message; any other value skips the mailbox check and asks for that
// message directly.
std::vector<ListedMessage> ListMessages(int handle, int only, bool sizes, bool idsRequired) {
    std::vector<ListedMessage> messages;
    if (only) {
        messages.push_back(ListOne(handle, only, sizes, idsRequired));
        return messages;
    }
    // Fails when the login's STAT did, rather than listing nothing.
    int64_t count = PopGetMailboxStatus64(handle, nullptr, nullptr);
    if (count < 0) ThrowLibraryError(handle, POP_ERROR_UNEXPECTED_REPLY, "STAT");
    // Message numbers are 32-bit.
    int last = PopGetMessageCount(handle);
    // Numbers start at 1: a count of 3 asks for 1, 2 and 3, and a count of 0 returns an empty
    // list.
    for (int n = 1; n <= last; ++n) messages.push_back(ListOne(handle, n, sizes, idsRequired));
    return messages;
}

int RunList(const Invocation& inv) {
    int only = inv.arguments.empty() ? 0 : MessageNumber(inv, 0);
    ClientSession session(inv.global);
    session.Open(inv.command);
    const std::vector<ListedMessage> messages = ListMessages(session.Handle(), only, true, false);
    if (inv.global.json) {
        Json list = Json::array();
        for (const ListedMessage& m : messages) {
            Json entry = {{"number", m.number}, {"size", m.size}};
            // JSON leaves the key out when there is no id; the text form prints "-".
            if (!m.uid.empty()) entry["uid"] = m.uid;
            list.push_back(entry);
        }
        SetJsonResult({{"messages", list}});
    } else {
        for (const ListedMessage& m : messages)
            std::printf("%d %lld %s\n", m.number, m.size, m.uid.empty() ? "-" : m.uid.c_str());
    }
    session.Quit();
    return 0;
}
