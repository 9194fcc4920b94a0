#include "tools/popctl/fetch.h"

#include "library/popclient.h"
#include "tools/popctl/commands.h"
#include "tools/popctl/delivery/uid_state.h"
#include "tools/popctl/failure.h"
#include "tools/popctl/json_output.h"
#include "tools/popctl/mailbox_listing.h"
#include "tools/popctl/progress_bar.h"
#include "tools/popctl/retrieval.h"

#include <climits>
#include <cstdio>
#include <ctime>
#include <unistd.h>
#include <vector>

namespace {

// Bytes handed to each write of a message file: few calls for a large one.
constexpr std::size_t kWriteBuffer = 65536;
// The delivered messages are made durable and their ids recorded batch by
// batch, so a crash (kill -9) fetches again at most one batch: every this
// many messages, or once the batch holds this many bytes. A batch costs
// about four syncs on a disk (the file system, the directory, the state
// file and its directory) whatever its size; 128 keeps that a small part
// of a fetch of many small messages (with 32, 2,000 messages of 8 KiB took
// 1.6 times as long).
constexpr int kRecordEvery = 128;
constexpr std::uint64_t kRecordEveryBytes = 8u << 20;

// The messages delivered since the ids were last recorded.
class Batch {
public:
    // Counts a delivered message; true when the batch is full, which starts
    // the next one.
    bool Add(std::uint64_t size) {
        ++messages_;
        bytes_ += size;
        if (messages_ < kRecordEvery && bytes_ < kRecordEveryBytes) return false;
        messages_ = 0;
        bytes_ = 0;
        return true;
    }

private:
    int messages_ = 0;
    std::uint64_t bytes_ = 0;
};

// A message received whole into a temporary file of the destination.
struct Received {
    TemporaryFile file;
    std::uint64_t size;  // as the server sent it
};

// Streams the message data the session is in into a new temporary file,
// through the caller's buffer, so no message is ever held whole; with the
// line ends the destination stores. On any failure the file is discarded:
// throws PopctlError when the file fails, RetrievalFailure when reading
// fails.
Received Receive(int handle, Destination& destination, const std::string& what, std::vector<char>& buffer,
                 ProgressBar& bar, int done, std::uint64_t before) {
    Received message{{}, 0};
    int n = 0;
    const bool lf = destination.StoresLfLineEnds();
    LfLineEnds lineEnds;
    std::string converted;
    try {
        message.file = destination.Create();
        while ((n = PopReadData(handle, buffer.data(), static_cast<int>(buffer.size()))) > 0) {
            if (lf) {
                converted.clear();
                lineEnds.Convert(buffer.data(), static_cast<std::size_t>(n), converted);
                WriteAll(message.file.fd, converted.data(), converted.size(), message.file.path);
            } else {
                WriteAll(message.file.fd, buffer.data(), static_cast<std::size_t>(n), message.file.path);
            }
            message.size += static_cast<std::uint64_t>(n);
            bar.Show(done, before + message.size);
        }
        if (lf && n == 0) {
            converted.clear();
            lineEnds.Finish(converted);
            WriteAll(message.file.fd, converted.data(), converted.size(), message.file.path);
        }
    } catch (const PopctlError&) {
        if (message.file.fd >= 0) destination.Discard(message.file);
        throw;
    }
    if (n < 0) {
        int code = PopGetLastError();
        destination.Discard(message.file);
        throw RetrievalFailure{code, what};
    }
    return message;
}

constexpr std::int64_t kSecondsPerDay = 24 * 60 * 60;

// Whether a stored message is to be deleted on the server now.
bool DeleteDue(const FetchSettings& settings, std::int64_t storedAt, std::int64_t now) {
    if (settings.deleteStored) return true;
    return settings.keepDays > 0 && now - storedAt >= settings.keepDays * kSecondsPerDay;
}

// Takes the state's lock; another run holding it is told apart from a
// lock that fails.
void LockState(std::unique_ptr<StateLock>& lock, const std::string& stateFile, bool wait) {
    try {
        lock = std::make_unique<StateLock>(stateFile, wait);
    } catch (const PopctlError& e) {
        if (e.exitStatus != EX_TEMPFAIL) throw;
        throw StateHeld{e};
    }
}

}  // namespace

FetchResult FetchMessages(ClientSession& session, Destination& destination, const FetchSettings& settings) {
    const int handle = session.Handle();
    const auto& s = session.Settings();
    const std::int64_t now = std::time(nullptr);
    UidState state(destination.StateFile(), session.Options().user, s.host, now);
    FetchResult result;

    // One "LIST" and one "UIDL" for the whole mailbox; then only "RETR" (and "DELE").
    const std::vector<ListedMessage> listing = ListMailbox(handle, true);
    std::vector<ListedMessage> plan;
    // Stored before and not fetched again now, but due for deletion.
    std::vector<const ListedMessage*> storedBefore;
    std::uint64_t total = 0;
    for (const ListedMessage& m : listing) {
        if (!settings.all && m.uid.empty())
            ThrowOwnError("the server gives no unique ids (UIDL), which fetching only new messages needs; "
                          "--all fetches every message",
                          EX_UNAVAILABLE);
        const bool stored = !m.uid.empty() && state.Contains(m.uid);
        const auto size = static_cast<std::uint64_t>(m.size);
        bool fetch = true;
        if (stored && !settings.all) {
            ++result.skipped;
            fetch = false;
        } else if (settings.maxSize > 0 && size > settings.maxSize) {
            result.oversized.push_back({m.number, size});
            fetch = false;
        } else if (settings.limit > 0 && plan.size() >= static_cast<std::size_t>(settings.limit)) {
            ++result.postponed;
            fetch = false;
        }
        if (fetch) {
            total += size;
            plan.push_back(m);
        } else if (stored && DeleteDue(settings, state.StoredAt(m.uid, now), now)) {
            storedBefore.push_back(&m);
        }
    }
    const bool pipelined =
        settings.pipelining && (!plan.empty() || !storedBefore.empty()) && OpenPipeline(handle);
    session.Verbose(pipelined ? "pipelining RETR commands" : "one RETR at a time");

    // What was delivered is made durable before its ids are recorded and
    // before its "DELE" is sent. A keep that failed is not tried again: it
    // would record ids of messages that may not be durable.
    // The last keep (before "QUIT") may rewrite the state file whole.
    bool keepFailed = false;
    auto keep = [&](bool last) {
        try {
            destination.Commit();
            state.Save(last);
        } catch (const PopctlError&) {
            keepFailed = true;
            throw;
        }
    };

    std::vector<char> buffer(kWriteBuffer);
    ProgressBar bar(settings.progress, static_cast<int>(plan.size()), total);
    bar.Show(0, 0);
    // After any failure or an interrupt: the session ends without "QUIT",
    // so nothing is deleted, and what can be kept is, quietly.
    auto stop = [&] {
        bar.Finish();
        session.Abandon();
        if (keepFailed) return;
        try {
            keep(false);
        } catch (const PopctlError&) {
        }
    };
    try {
        std::unique_ptr<Retrieval> retrieval = StartRetrieval(handle, plan, pipelined);
        // Their ids were recorded only once they were durable.
        for (const ListedMessage* m : storedBefore) retrieval->Delete(*m);
        std::uint64_t listedBytesDone = 0;  // the bar follows the listed sizes
        Batch batch;
        // Delivered in this batch and due for deletion: asked for once the
        // batch is durable and recorded, never before.
        std::vector<const ListedMessage*> toDelete;
        auto keepAndDelete = [&] {
            keep(false);
            if (!g_interrupted)
                for (const ListedMessage* m : toDelete) retrieval->Delete(*m);
            toDelete.clear();
        };
        while (!g_interrupted && (retrieval->More() || !toDelete.empty())) {
            if (!retrieval->More()) {
                // The last batch, whose deletions are all that is left.
                keepAndDelete();
                continue;
            }
            const RetrievalReply reply = retrieval->Next();
            if (reply.dele) {
                ++result.deleted;
                continue;
            }
            const ListedMessage& m = plan[reply.index];
            // Whole in a temporary file, then on its way to the disk.
            Received message = Receive(handle, destination, "message " + std::to_string(m.number), buffer, bar,
                                       result.fetched, listedBytesDone);
            destination.Deliver(message.file, m.uid, m.number);
            if (!m.uid.empty()) state.Add(m.uid, now);
            ++result.fetched;
            result.bytes += message.size;
            listedBytesDone += static_cast<std::uint64_t>(m.size);
            bar.Show(result.fetched, listedBytesDone);
            if (DeleteDue(settings, state.StoredAt(m.uid, now), now)) toDelete.push_back(&m);
            // A full batch is made durable, its ids recorded, then its deletions asked for.
            if (batch.Add(message.size)) keepAndDelete();
        }
        if (g_interrupted) throw RetrievalFailure{};  // reported as the interrupt below
        bar.Finish();
        retrieval->Finish();
        // Messages and state are safe on disk before "QUIT" lets the server delete.
        keep(true);
    } catch (const RetrievalFailure& failure) {
        stop();
        // An interrupt cuts any exchange short: it is what is reported.
        if (g_interrupted) ThrowOwnError("interrupted: the message being fetched was not kept, and nothing was deleted", kExitInterrupted);
        // A "-ERR" (no code) is reported as a message the server refused.
        PopSetLastError(failure.code);
        ThrowLibraryError(-1, POP_ERROR_INVALID_MESSAGE, failure.what + "; nothing was deleted");
    } catch (const PopctlError&) {
        stop();
        throw;
    }
    session.Quit();
    return result;
}

FetchJob PrepareFetch(const Invocation& inv) {
    // The settings and the destination are checked before anything is asked of the server.
    FetchJob job;
    FetchSettings& settings = job.settings;
    settings.all = inv.Has("all");
    settings.deleteStored = inv.Has("delete");
    if (inv.Has("keep-days")) settings.keepDays = ParseNumber(inv.Value("keep-days"), 1, 36500, "--keep-days", "fetch");
    if (inv.Has("max-size")) settings.maxSize = ParseSize(inv.Value("max-size"), "--max-size", "fetch");
    if (inv.Has("limit")) settings.limit = ParseNumber(inv.Value("limit"), 1, INT_MAX, "--limit", "fetch");
    settings.pipelining = !inv.Has("no-pipelining");
    std::unique_ptr<Destination>& destination = job.destination;
    // One run at a time on a state file, from before the server is asked
    // (for an mbox also before its own lock, which would only wait a while).
    std::unique_ptr<StateLock>& lock = job.lock;
    if (inv.Has("maildir")) destination = OpenMaildir(inv.Value("maildir"));
    else if (inv.Has("mbox")) {
        MakeDirectory(ParentDirectory(inv.Value("mbox")));
        LockState(lock, MboxStateFile(inv.Value("mbox")), inv.Has("wait"));
        destination = OpenMbox(inv.Value("mbox"));
    } else if (inv.Has("mda")) {
        MdaSettings mda;
        mda.command = inv.Value("mda");
        mda.shell = inv.Has("mda-shell");
        if (inv.Has("mda-timeout")) mda.timeoutSeconds = ParseNumber(inv.Value("mda-timeout"), 1, 86400, "--mda-timeout", "fetch");
        mda.stateFile = MdaStateFile();
        destination = OpenMda(mda);
    } else destination = OpenMessageDirectory(inv.Value("dir"));
    if (!lock) LockState(lock, destination->StateFile(), inv.Has("wait"));
    return job;
}

FetchRun FetchOnce(const Invocation& inv, bool progress) {
    FetchRun run;
    run.job = PrepareFetch(inv);
    run.job.settings.progress = progress;
    ClientSession session(inv.global);
    session.Open(inv.command);
    run.result = FetchMessages(session, *run.job.destination, run.job.settings);
    return run;
}

std::string FetchSummaryLine(const FetchJob& job, const FetchResult& r) {
    std::string line = "fetched " + std::to_string(r.fetched) + (r.fetched == 1 ? " message (" : " messages (") +
                       HumanBytes(r.bytes) + ") into " + job.destination->Describe();
    if (r.skipped) line += ", " + std::to_string(r.skipped) + " already fetched before";
    if (!r.oversized.empty())
        line += ", " + std::to_string(r.oversized.size()) + " larger than --max-size left on the server";
    if (r.postponed) line += ", " + std::to_string(r.postponed) + " left for a later run (--limit)";
    if (job.settings.deleteStored || job.settings.keepDays > 0)
        line += ", " + std::to_string(r.deleted) + " deleted on the server";
    return line;
}

std::string FetchSummary(const FetchJob& job, const FetchResult& r, const std::string& prefix) {
    std::string text;
    for (const LeftMessage& m : r.oversized)
        text += prefix + "message " + std::to_string(m.number) + " (" + HumanBytes(m.size) +
                ") is larger than --max-size: left on the server\n";
    return text + prefix + FetchSummaryLine(job, r) + "\n";
}

int RunFetch(const Invocation& inv) {
    const FetchRun run = FetchOnce(inv, !inv.global.quiet && !inv.global.json && ::isatty(STDERR_FILENO));
    if (inv.global.json) SetJsonResult(FetchSummaryJson(run.result, DestinationJson(inv)));
    else if (!inv.global.quiet) std::fputs(FetchSummary(run.job, run.result).c_str(), stdout);
    return 0;
}
