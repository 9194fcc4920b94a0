/*
 * Lists message numbers with their unique ids, through the ListMessages that list uses.
 */
#include "library/popclient.h"
#include "tools/popctl/client_session.h"
#include "tools/popctl/commands.h"
#include "tools/popctl/json_output.h"

#include <cstdio>

int RunUidl(const Invocation& inv) {
    int only = inv.arguments.empty() ? 0 : MessageNumber(inv, 0);
    ClientSession session(inv.global);
    session.Open(inv.command);
    // Sizes are not queried, and a message without an id is an error here, so each row printed
    // below has one.
    const std::vector<ListedMessage> messages = ListMessages(session.Handle(), only, false, true);
    if (inv.global.json) {
        Json list = Json::array();
        for (const ListedMessage& m : messages) list.push_back({{"number", m.number}, {"uid", m.uid}});
        SetJsonResult({{"messages", list}});
    } else {
        for (const ListedMessage& m : messages) std::printf("%d %s\n", m.number, m.uid.c_str());
    }
    session.Quit();
    return 0;
}
