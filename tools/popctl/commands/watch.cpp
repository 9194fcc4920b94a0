// popctl watch: the fetch of every account (or of the one setup) on a
// schedule, until SIGTERM, SIGINT or SIGHUP.
#include "tools/popctl/accounts.h"
#include "tools/popctl/commands.h"
#include "tools/popctl/failure.h"
#include "tools/popctl/fetch.h"
#include "tools/popctl/json_output.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <map>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using Milliseconds = std::chrono::milliseconds;

constexpr int kDefaultInterval = 300;
// The first try again after a temporary failure: a tenth of the interval,
// at most this, so a short interval also backs off in steps.
constexpr Milliseconds kLongestFirstRetry{30000};

const int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

// Until the first session sets its own (which also shuts its socket down),
// a stop signal only asks the loop to stop.
void OnStop(int) { g_interrupted = 1; }

void CatchStopSignals() {
    struct sigaction action {};
    action.sa_handler = OnStop;
    sigemptyset(&action.sa_mask);
    for (int signal : kStopSignals) sigaction(signal, &action, nullptr);
}

// Sleeps until the time or a stop signal. The signals are blocked from
// before g_interrupted is checked, so one that comes in between waits for
// sigtimedwait rather than being missed.
void SleepUntil(Clock::time_point until) {
    sigset_t stops, old;
    sigemptyset(&stops);
    for (int signal : kStopSignals) sigaddset(&stops, signal);
    pthread_sigmask(SIG_BLOCK, &stops, &old);
    while (!g_interrupted) {
        const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(until - Clock::now());
        if (left.count() <= 0) break;
        timespec wait{};
        wait.tv_sec = static_cast<std::time_t>(left.count() / 1000000000);
        wait.tv_nsec = static_cast<long>(left.count() % 1000000000);
        if (sigtimedwait(&stops, nullptr, &wait) > 0) g_interrupted = 1;
        else if (errno == EAGAIN) break;
        // EINTR: another signal's handler ran; the time left is waited for.
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

// The time now as RFC 3339 writes it: local with its offset (the log's
// lines), or UTC with "Z" (the JSON documents' times).
std::string TimeNow(bool utc = false) {
    const std::time_t now = std::time(nullptr);
    std::tm parts{};
    if (utc) gmtime_r(&now, &parts);
    else localtime_r(&now, &parts);
    char text[40] = {};
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
    if (utc) return std::string(text) + "Z";
    const long offset = parts.tm_gmtoff;
    const long minutes = (offset < 0 ? -offset : offset) / 60;
    char zone[32] = {};
    std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", offset < 0 ? '-' : '+', minutes / 60, minutes % 60);
    return std::string(text) + zone;
}

// One line, at once: a service's log shows it as it happens.
void Log(const std::string& who, const std::string& text) {
    std::printf("%s %s: %s\n", TimeNow().c_str(), who.c_str(), text.c_str());
    std::fflush(stdout);
}

std::string Seconds(Milliseconds pause) {
    char text[32] = {};
    std::snprintf(text, sizeof text, "%g s", static_cast<double>(pause.count()) / 1000.0);
    return text;
}

struct Round {
    enum Outcome { kFetched, kSkipped, kFailed, kStopped } outcome = kFetched;
    std::string words;
    int status = 0;     // the failure's exit status
    int interval = 0;   // the account's own, else 0
    FetchResult result;  // of a fetched round
    Json destination;    // of a fetched round, for --json
    Json error;          // of a failed or stopped round, for --json
};

// One fetch of the account ("": the command line's setup alone), as fetch
// itself would run it.
Round FetchRound(const Invocation& inv, const std::string& account) {
    Invocation one = ForAccount(inv, account);
    Round round;
    // A failure's outcome, words and exit status; for --json its error too.
    auto failed = [&round](Round::Outcome outcome, const std::string& words, const PopctlError& e, int status) {
        round.outcome = outcome;
        round.words = words;
        round.status = status;
        round.error = ErrorJson(e, status);
    };
    try {
        if (!one.global.account.empty()) {
            ApplyNamedAccount(one);
            if (one.Has("interval")) round.interval = ParseNumber(one.Value("interval"), 1, kMaxInterval, "--interval", "watch");
        }
        TrustSetup trust(one.global);
        LibraryRun library;
        const FetchRun run = FetchOnce(one, false);
        round.words = FetchSummaryLine(run.job, run.result);
        round.result = run.result;
        round.destination = DestinationJson(one);
    } catch (const StateHeld& e) {
        round.outcome = Round::kSkipped;
        round.words = "skipped: " + e.text;
        round.status = EX_TEMPFAIL;
    } catch (const UsageError& e) {
        // The command line's own setup will not change: as for fetch, a usage error.
        if (one.global.account.empty()) throw;
        PopctlError setup;
        setup.text = e.text;
        failed(Round::kFailed, e.text, setup, EX_CONFIG);
    } catch (const PopctlError& e) {
        failed(g_interrupted ? Round::kStopped : Round::kFailed, ErrorLine(e), e, ExitStatusFor(e));
    }
    return round;
}

// A failure that a later try may not meet: the network's, or one the
// server or the setup calls temporary.
bool Temporary(int status) { return status == EX_TEMPFAIL || status == EX_IOERR; }

// With --json, a round is a document of its own on one line (JSON Lines).
void WriteRoundJson(const std::string& who, const Round& r, Milliseconds retry) {
    Json document = JsonDocument("watch", r.outcome == Round::kFetched || r.outcome == Round::kSkipped);
    document["time"] = TimeNow(true);
    document["account"] = who;
    switch (r.outcome) {
    case Round::kFetched: document.update(FetchSummaryJson(r.result, r.destination)); break;
    case Round::kSkipped: document["skipped"] = r.words; break;
    case Round::kStopped: document["stopped"] = true; document["error"] = r.error; break;
    case Round::kFailed:
        document["error"] = r.error;
        document["next_try_seconds"] = retry.count() ? Json(static_cast<double>(retry.count()) / 1000.0) : Json();
        break;
    }
    WriteJson(document);
}

struct Schedule {
    Clock::time_point due;
    Milliseconds retry{0};  // the pause after the last temporary failure; 0: none
};

}  // namespace

int RunWatch(const Invocation& inv) {
    const int interval = inv.Has("interval")
                             ? ParseNumber(inv.Value("interval"), 1, kMaxInterval, "--interval", "watch")
                             : kDefaultInterval;
    CatchStopSignals();
    const bool every = inv.Has("all-accounts");
    const std::string path = AccountsFilePath();
    // A file that cannot be read stops the start; later, only that round.
    if (every) AccountNames(path);
    const bool quiet = inv.global.quiet;
    std::map<std::string, Schedule> schedules;
    while (!g_interrupted) {
        std::vector<std::string> names{inv.global.account};
        if (every) {
            try {
                names = AccountNames(path);
            } catch (const PopctlError& e) {
                if (inv.global.json) {
                    Json document = FailureDocument("watch", e, ExitStatusFor(e));
                    document["time"] = TimeNow(true);
                    WriteJson(document);
                } else {
                    Log("accounts", "failed (exit " + std::to_string(ExitStatusFor(e)) + "): " + ErrorLine(e));
                }
                SleepUntil(Clock::now() + std::chrono::seconds(interval));
                continue;
            }
        }
        // Accounts new to the file are due at once; those gone are dropped.
        std::map<std::string, Schedule> kept;
        for (const std::string& name : names) {
            auto found = schedules.find(name);
            kept[name] = found != schedules.end() ? found->second : Schedule{Clock::now(), Milliseconds(0)};
        }
        schedules.swap(kept);
        for (const std::string& name : names) {
            Schedule& s = schedules[name];
            if (g_interrupted) break;
            if (Clock::now() < s.due) continue;
            const Round r = FetchRound(inv, name);
            const std::string who = !name.empty() ? name : !inv.global.host.empty() ? inv.global.host : "-";
            const Milliseconds pause = std::chrono::seconds(r.interval ? r.interval : interval);
            const Milliseconds before = s.retry;
            s.retry = Milliseconds(0);
            if (r.outcome == Round::kFailed && Temporary(r.status)) {
                const Milliseconds first = std::min(kLongestFirstRetry, pause / 10);
                s.retry = before.count() == 0 ? first : std::min(pause, before * 2);
            }
            if (inv.global.json) {
                if (!quiet || r.outcome == Round::kFailed) WriteRoundJson(who, r, s.retry);
            } else switch (r.outcome) {
            case Round::kFetched:
            case Round::kSkipped:
                if (!quiet) Log(who, r.words);
                break;
            case Round::kStopped:
                if (!quiet) Log(who, "stopped: " + r.words);
                break;
            case Round::kFailed:
                const std::string next = s.retry.count() ? ", next try in " + Seconds(s.retry) : "";
                Log(who, "failed (exit " + std::to_string(r.status) + next + "): " + r.words);
                break;
            }
            s.due = Clock::now() + (s.retry.count() ? s.retry : pause);
        }
        if (g_interrupted) break;
        Clock::time_point next = Clock::time_point::max();
        for (const auto& entry : schedules) next = std::min(next, entry.second.due);
        SleepUntil(next);
    }
    // A stop asked for is this command's normal end.
    return 0;
}
