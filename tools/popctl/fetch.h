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
#include "tools/popctl/delivery/uid_state.h"

#include <cstdint>
#include <memory>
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

// What a fetch of an invocation works with, checked and held before the
// server is asked: the settings, the open destination and its state's lock.
struct FetchJob {
    FetchSettings settings;
    std::unique_ptr<Destination> destination;
    std::unique_ptr<StateLock> lock;
};
// Another run holds the destination's state (no --wait): a run to try later.
struct StateHeld : PopctlError {};
// Throws UsageError for a bad value, PopctlError for a destination that
// cannot be opened, StateHeld for a state another run holds.
FetchJob PrepareFetch(const Invocation& inv);
// One fetch as the invocation asks (its account applied): prepared, the
// session opened, the messages fetched. progress: the bar may show.
struct FetchRun {
    FetchJob job;
    FetchResult result;
};
FetchRun FetchOnce(const Invocation& inv, bool progress);
// "fetched N messages (SIZE) into DESTINATION" and what else the run did.
std::string FetchSummaryLine(const FetchJob& job, const FetchResult& result);
// The lines fetch prints for a finished run (the messages left by
// --max-size, then the summary line), each after prefix.
std::string FetchSummary(const FetchJob& job, const FetchResult& result, const std::string& prefix = "");
