// Fetching every message (or the new ones) of an open session into a
// destination, never losing mail: a message is deleted on the server only
// by a "QUIT" that ends a fetch without any failure, and that "QUIT" goes
// out only after every message is written and synced in its final place
// (the destination's Commit). The messages are made durable batch by batch
// as the fetch goes; each batch's ids are recorded once it is, and only then
// are its "DELE"s sent (a server that deletes early still deletes nothing
// that is not stored), so a crash fetches again at most one batch.
#pragma once

#include "tools/popctl/client_session.h"
#include "tools/popctl/delivery/delivery.h"
#include "tools/popctl/failure.h"

#include <cstdint>
#include <string>
#include <vector>

struct FetchSettings {
    bool all = false;  // also the messages whose ids were fetched before; else only new ones
    // Delete every stored message (fetched in this run or an earlier one, as
    // the state says) ...
    bool deleteStored = false;
    // ... or those first stored at least this many days ago (0: none).
    int keepDays = 0;
    std::uint64_t maxSize = 0;  // larger messages stay on the server (0: no limit)
    int limit = 0;              // at most this many messages fetched a run (0: no limit)
    bool pipelining = true;  // a window of "RETR"s when the server's CAPA lists PIPELINING
    bool progress = false;  // draw the bar (a terminal)
};

struct LeftMessage {
    int number;
    std::uint64_t size;
};

struct FetchResult {
    int fetched = 0;
    std::uint64_t bytes = 0;
    int skipped = 0;  // already fetched before
    int deleted = 0;
    std::vector<LeftMessage> oversized;  // over maxSize, left on the server
    int postponed = 0;  // beyond the limit, left for a later run
};

// Ends the session: with "QUIT" after success; abandoned after a failure
// (which it throws), so nothing is deleted then.
FetchResult FetchMessages(ClientSession& session, Destination& destination, const FetchSettings& settings);

// One fetch as the invocation asks (its account applied): the destination
// opened and its state locked, the session opened, the messages fetched.
struct FetchRun {
    FetchResult result;
    std::string destination;  // the destination in words
    bool deleting = false;    // --delete or --keep-days asked for deletions
};
// Another run holds the destination's state (no --wait): a run to try later.
struct StateHeld : PopctlError {};
// progress: the bar may show. Throws PopctlError (StateHeld for a state
// another run holds) or UsageError.
FetchRun FetchOnce(const Invocation& inv, bool progress);
// "fetched N messages (SIZE) into DESTINATION" and what else the run did.
std::string FetchSummary(const FetchRun& run);
