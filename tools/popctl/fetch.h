// Fetching every message (or the new ones) of an open session into a
// destination, never losing mail: a message is deleted on the server only
// by a "QUIT" that ends a fetch without any failure, and that "QUIT" goes
// out only after every message is written and synced in its final place
// (the destination's Commit). "DELE" may go out before that sync: the
// server carries it out only at "QUIT". The ids are recorded batch by batch
// as the fetch goes, each batch once it is durable, so a crash fetches again
// at most one batch.
#pragma once

#include "tools/popctl/client_session.h"
#include "tools/popctl/delivery/delivery.h"

#include <cstdint>
#include <string>

struct FetchSettings {
    bool newOnly = false;
    bool deleteFetched = false;
    bool pipelining = true;  // a window of "RETR"s when the server's CAPA lists PIPELINING
    bool progress = false;  // draw the bar (a terminal)
};

struct FetchResult {
    int fetched = 0;
    std::uint64_t bytes = 0;
    int skipped = 0;  // already fetched before (--new)
    int deleted = 0;
};

// Ends the session: with "QUIT" after success; abandoned after a failure
// (which it throws), so nothing is deleted then.
FetchResult FetchMessages(ClientSession& session, Destination& destination, const FetchSettings& settings);
