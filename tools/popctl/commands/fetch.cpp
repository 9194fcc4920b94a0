#include "tools/popctl/fetch.h"

#include "library/popclient.h"
#include "tools/popctl/commands.h"
#include "tools/popctl/failure.h"
#include "tools/popctl/progress_bar.h"
#include "tools/popctl/uid_state.h"

#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

struct Planned {
    int number;
    int size;
    std::string uid;
};

struct ProgressContext {
    ProgressBar* bar;
    int done;
    std::uint64_t bytesBefore;
};

int OnProgress(int handle, int, int, void* user) {
    auto* context = static_cast<ProgressContext*>(user);
    int received = PopGetTransferStatus(handle, nullptr);
    context->bar->Show(context->done, context->bytesBefore + static_cast<std::uint64_t>(received > 0 ? received : 0));
    return 0;
}

[[noreturn]] void Interrupted(ClientSession& session) {
    session.Abandon();
    ThrowOwnError("interrupted: the message being fetched was not kept, and nothing was deleted");
}

}  // namespace

FetchResult FetchMessages(ClientSession& session, Destination& destination, const FetchSettings& settings) {
    const int handle = session.Handle();
    const auto& s = session.Settings();
    UidState state(destination.StateFile(), session.Options().user + "@" + s.host + ":" + std::to_string(s.port));
    FetchResult result;

    std::vector<Planned> plan;
    std::uint64_t total = 0;
    int count = PopGetMessageCount(handle);
    if (count < 0) ThrowLibraryError(-1, POP_ERROR_NOT_LOGGED_IN);
    for (int n = 1; n <= count; ++n) {
        char uid[128] = {};
        if (PopGetMessageUid(handle, n, uid, sizeof uid) <= 0) {
            if (settings.newOnly)
                ThrowLibraryError(handle, POP_ERROR_UNEXPECTED_REPLY, "--new needs the unique ids of UIDL");
            uid[0] = '\0';
        }
        if (settings.newOnly && state.Contains(uid)) {
            ++result.skipped;
            continue;
        }
        int size = PopGetMessageSize(handle, n);
        if (size < 0) ThrowLibraryError(handle, POP_ERROR_INVALID_MESSAGE, "message " + std::to_string(n));
        plan.push_back({n, size, uid});
        total += static_cast<std::uint64_t>(size);
    }

    ProgressBar bar(settings.progress, static_cast<int>(plan.size()), total);
    ProgressContext context{&bar, 0, 0};
    PopSetNotifyCallback(handle, POP_NOTIFY_PROGRESS, settings.progress ? OnProgress : nullptr, &context);
    bar.Show(0, 0);
    for (const Planned& m : plan) {
        if (g_interrupted) break;
        std::string temporary = destination.TemporaryPath();
        if (PopStoreMessage(handle, m.number, temporary.c_str()) != 0) {
            destination.Discard(temporary);
            bar.Finish();
            if (g_interrupted) break;
            try {
                state.Save();
            } catch (const PopctlError&) {
            }
            int code = PopGetLastError();
            session.Abandon();
            PopSetLastError(code);
            ThrowLibraryError(-1, POP_ERROR_STORE,
                              "message " + std::to_string(m.number) + "; nothing was deleted");
        }
        // A message of no bytes stores no file; it is still a message.
        struct stat st {};
        if (::stat(temporary.c_str(), &st) != 0) {
            int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            if (fd >= 0) ::close(fd);
            st.st_size = 0;
        }
        try {
            destination.Deliver(temporary, m.uid, m.number);
        } catch (const PopctlError&) {
            bar.Finish();
            session.Abandon();
            try {
                state.Save();
            } catch (const PopctlError&) {
            }
            throw;
        }
        state.Add(m.uid);
        ++result.fetched;
        result.bytes += static_cast<std::uint64_t>(st.st_size);
        ++context.done;
        context.bytesBefore += static_cast<std::uint64_t>(m.size);
        bar.Show(context.done, context.bytesBefore);
        if (settings.deleteFetched && !g_interrupted) {
            if (PopDeleteMessage(handle, m.number) != 0) {
                bar.Finish();
                int code = PopGetLastError();
                session.Abandon();
                state.Save();
                PopSetLastError(code);
                ThrowLibraryError(-1, POP_ERROR_INVALID_MESSAGE,
                                  "DELE " + std::to_string(m.number) + "; nothing was deleted");
            }
            ++result.deleted;
        }
    }
    bar.Finish();
    PopSetNotifyCallback(handle, POP_NOTIFY_PROGRESS, nullptr, nullptr);
    if (g_interrupted) {
        try {
            state.Save();
        } catch (const PopctlError&) {
        }
        Interrupted(session);
    }
    // The state is safe on disk before "QUIT" lets the server delete.
    try {
        state.Save();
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
