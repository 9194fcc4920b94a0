#include "tools/popctl/fetch.h"

#include "library/popclient.h"
#include "tools/popctl/commands.h"
#include "tools/popctl/failure.h"
#include "tools/popctl/mailbox_listing.h"
#include "tools/popctl/progress_bar.h"
#include "tools/popctl/uid_state.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

namespace {

// "RETR" commands in flight when the server pipelines: enough to keep it
// busy across a round trip, few enough that a failure wastes little.
constexpr int kPipelineWindow = 128;
// Bytes handed to each write of a message file: few calls for a large one.
constexpr std::size_t kWriteBuffer = 65536;
// The delivered messages are made durable and their ids recorded batch by
// batch, so a crash (kill -9) fetches again at most one batch: every this
// many messages, or once the batch holds this many bytes. Fewer syncs and
// state rewrites than one per message.
constexpr int kRecordEvery = 32;
constexpr std::uint64_t kRecordEveryBytes = 8u << 20;

[[noreturn]] void Interrupted(ClientSession& session) {
    session.Abandon();
    ThrowOwnError("interrupted: the message being fetched was not kept, and nothing was deleted");
}

// Streams the message data the session is in into the open temporary
// file, through the caller's buffer, so no message is ever held whole.
// The bytes written, or -1 when reading failed (the code left; the file is
// then the caller's to discard); throws when writing fails.
long long ReceiveInto(int handle, const TemporaryFile& file, std::vector<char>& buffer, ProgressBar& bar, int done,
                      std::uint64_t before) {
    long long written = 0;
    for (;;) {
        int n = PopReadData(handle, buffer.data(), static_cast<int>(buffer.size()));
        if (n <= 0) return n < 0 ? -1 : written;
        WriteAll(file.fd, buffer.data(), static_cast<std::size_t>(n), file.path);
        written += n;
        bar.Show(done, before + static_cast<std::uint64_t>(written));
    }
}

}  // namespace

FetchResult FetchMessages(ClientSession& session, Destination& destination, const FetchSettings& settings) {
    const int handle = session.Handle();
    const auto& s = session.Settings();
    UidState state(destination.StateFile(), session.Options().user + "@" + s.host + ":" + std::to_string(s.port));
    FetchResult result;

    // One "LIST" and one "UIDL" for the whole mailbox; then only "RETR".
    std::vector<ListedMessage> plan;
    std::uint64_t total = 0;
    for (ListedMessage& m : ListMailbox(handle, true)) {
        if (settings.newOnly && m.uid.empty())
            ThrowLibraryError(handle, POP_ERROR_UNEXPECTED_REPLY, "--new needs the unique ids of UIDL");
        if (settings.newOnly && state.Contains(m.uid)) {
            ++result.skipped;
            continue;
        }
        total += static_cast<std::uint64_t>(m.size);
        plan.push_back(std::move(m));
    }
    const bool pipelined = settings.pipelining && !plan.empty() && ServerHasCapability(handle, "PIPELINING") &&
                           PopPipelineOpen(handle, kPipelineWindow) == 0;
    session.Verbose(pipelined ? "pipelining RETR commands" : "one RETR at a time");

    // What the pipeline owes replies to, in order.
    struct Owed {
        bool dele;
        size_t index;
    };
    std::deque<Owed> owed;
    auto queue = [&](const char* command, size_t index) {
        if (PopPipelineQueue(handle, command, std::to_string(plan[index].number).c_str(), command[0] == 'R') != 0)
            return false;
        owed.push_back({command[0] == 'D', index});
        return true;
    };
    // What was delivered is made durable before its ids are recorded (and
    // before "QUIT" lets the server carry out any "DELE").
    auto keep = [&] {
        destination.Commit();
        state.Save();
    };
    // After a failure: what can be kept is, quietly; nothing is deleted.
    auto keepQuietly = [&] {
        try {
            keep();
        } catch (const PopctlError&) {
        }
    };
    auto fail = [&](ProgressBar& bar, int code, const std::string& what) {
        bar.Finish();
        session.Abandon();
        keepQuietly();
        if (g_interrupted) Interrupted(session);
        PopSetLastError(code);
        ThrowLibraryError(-1, POP_ERROR_INVALID_MESSAGE, what + "; nothing was deleted");
    };

    std::vector<char> buffer(kWriteBuffer);
    ProgressBar bar(settings.progress, static_cast<int>(plan.size()), total);
    bar.Show(0, 0);
    std::uint64_t bytesBefore = 0;
    // Delivered since the ids were last recorded.
    int unrecorded = 0;
    std::uint64_t unrecordedBytes = 0;
    if (pipelined) {
        for (size_t i = 0; i < plan.size(); ++i)
            if (!queue("RETR", i)) fail(bar, PopGetLastError(), "RETR " + std::to_string(plan[i].number));
    }
    for (size_t i = 0; i < plan.size() || !owed.empty();) {
        if (g_interrupted) break;
        bool dele = false;
        size_t index = i;
        int status;
        if (pipelined) {
            dele = owed.front().dele;
            index = owed.front().index;
            owed.pop_front();
            status = PopPipelineNext(handle);
        } else {
            status = PopSendCommand(handle, "RETR", std::to_string(plan[i].number).c_str());
            if (status == 0 && PopGetLastError() != 0) status = -1;
            if (status == 1) PopSetMultiLine(handle, 1);
        }
        const ListedMessage& m = plan[index];
        const std::string what = std::string(dele ? "DELE " : "message ") + std::to_string(m.number);
        if (status != 1) {
            // "-ERR" leaves no code of its own.
            int code = status == 0 ? POP_ERROR_INVALID_MESSAGE : PopGetLastError();
            fail(bar, code, what);
        }
        if (dele) {
            ++result.deleted;
            continue;
        }
        if (!pipelined) ++i;
        else i = index + 1;
        long long size;
        TemporaryFile file;
        try {
            file = destination.Create();
            size = ReceiveInto(handle, file, buffer, bar, result.fetched, bytesBefore);
        } catch (const PopctlError&) {
            if (file.fd >= 0) destination.Discard(file);
            bar.Finish();
            session.Abandon();
            keepQuietly();
            throw;
        }
        if (size < 0) {
            int code = PopGetLastError();
            destination.Discard(file);
            fail(bar, code, what);
        }
        try {
            destination.Deliver(file, m.uid, m.number);
        } catch (const PopctlError&) {
            bar.Finish();
            session.Abandon();
            keepQuietly();
            throw;
        }
        if (!m.uid.empty()) state.Add(m.uid);
        ++result.fetched;
        result.bytes += static_cast<std::uint64_t>(size);
        bytesBefore += static_cast<std::uint64_t>(m.size);
        bar.Show(result.fetched, bytesBefore);
        ++unrecorded;
        unrecordedBytes += static_cast<std::uint64_t>(size);
        if (unrecorded >= kRecordEvery || unrecordedBytes >= kRecordEveryBytes) {
            try {
                keep();
            } catch (const PopctlError&) {
                bar.Finish();
                session.Abandon();
                throw;
            }
            unrecorded = 0;
            unrecordedBytes = 0;
        }
        // Only a message written and synced in its final place is deleted.
        if (settings.deleteFetched && !g_interrupted) {
            if (pipelined) {
                if (!queue("DELE", index)) fail(bar, PopGetLastError(), "DELE " + std::to_string(m.number));
            } else if (!PopSendCommand(handle, "DELE", std::to_string(m.number).c_str())) {
                int code = PopGetLastError();
                fail(bar, code != 0 ? code : POP_ERROR_INVALID_MESSAGE, "DELE " + std::to_string(m.number));
            } else {
                ++result.deleted;
            }
        }
    }
    bar.Finish();
    if (g_interrupted) {
        keepQuietly();
        Interrupted(session);
    }
    if (pipelined && PopPipelineClose(handle) != 0) fail(bar, PopGetLastError(), "the pipelined replies");
    // Messages and state are safe on disk before "QUIT" lets the server delete.
    try {
        keep();
    } catch (const PopctlError&) {
        session.Abandon();
        throw;
    }
    session.Quit();
    return result;
}

int RunFetch(const Invocation& inv) {
    std::unique_ptr<Destination> destination;
    // The destination is checked before anything is asked of the server.
    if (inv.Has("maildir")) destination = OpenMaildir(inv.Value("maildir"));
    else if (inv.Has("mbox")) destination = OpenMbox(inv.Value("mbox"));
    else destination = OpenMessageDirectory(inv.Value("dir"));
    ClientSession session(inv.global);
    session.Open(inv.command);
    FetchSettings settings;
    settings.newOnly = inv.Has("new");
    settings.deleteFetched = inv.Has("delete");
    settings.pipelining = !inv.Has("no-pipelining");
    settings.progress = !inv.global.quiet && ::isatty(STDERR_FILENO);
    FetchResult r = FetchMessages(session, *destination, settings);
    if (!inv.global.quiet) {
        std::printf("fetched %d message%s (%s) into %s", r.fetched, r.fetched == 1 ? "" : "s",
                    HumanBytes(r.bytes).c_str(), destination->Describe().c_str());
        if (r.skipped) std::printf(", %d already fetched before", r.skipped);
        if (settings.deleteFetched) std::printf(", %d deleted on the server", r.deleted);
        std::printf("\n");
    }
    return 0;
}
