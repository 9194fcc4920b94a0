#include "tools/popctl/parallel_fetch.h"

#include "tools/popctl/accounts.h"
#include "tools/popctl/client_session.h"
#include "tools/popctl/failure.h"
#include "tools/popctl/fetch.h"
#include "tools/popctl/json_output.h"
#include "tools/popctl/password_source.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace {

struct AccountRun {
    std::string name;
    Invocation inv;
    std::unique_ptr<Secret> password;  // asked at the terminal before the run
};

// What the process's trust is set up from (TrustSetup).
using Trust = std::tuple<std::string, std::string, std::string>;

Trust TrustOf(const GlobalOptions& options) { return {options.caFile, options.certFile, options.keyFile}; }

// Whole lines from every thread, none cut into another (or, with --json,
// an entry of the run's one document each); and the run's exit status.
class Results {
public:
    Results(bool quiet, bool json) : quiet_(quiet), json_(json) {}
    void Succeeded(const std::string& name, const std::string& lines, const Json& fields) {
        std::lock_guard<std::mutex> hold(mutex_);
        if (json_) {
            Json entry = {{"account", name}, {"ok", true}};
            entry.update(fields);
            entries_.push_back(entry);
        } else if (!quiet_) {
            std::fputs(lines.c_str(), stdout);
            std::fflush(stdout);
        }
    }
    void Failed(const std::string& name, const PopctlError& e, int exitStatus, const std::string& text) {
        std::lock_guard<std::mutex> hold(mutex_);
        std::fprintf(stderr, "popctl: %s%s\n", Prefix(name).c_str(), text.c_str());
        std::fflush(stderr);
        status_ = WorseExitStatus(status_, exitStatus);
        ++failures_;
        if (json_) entries_.push_back({{"account", name}, {"ok", false}, {"error", ErrorJson(e, exitStatus)}});
    }
    void Failed(const std::string& name, const UsageError& e) {
        PopctlError setup;
        setup.text = e.text;
        Failed(name, setup, EX_CONFIG, e.text);
    }
    void Failed(const std::string& name, const PopctlError& e) {
        // A failure that follows an interrupt is the interrupt's.
        Failed(name, e, g_interrupted ? kExitInterrupted : ExitStatusFor(e), ErrorLine(e));
    }
    // The run's status; with --json its document is written.
    int Finish(const std::string& command, std::size_t accounts) {
        if (g_interrupted) status_ = kExitInterrupted;
        if (json_) WriteJson(AccountsDocument(command, status_, failures_, accounts, entries_));
        return status_;
    }

private:
    static std::string Prefix(const std::string& name) { return "account " + name + ": "; }
    std::mutex mutex_;
    const bool quiet_;
    const bool json_;
    int status_ = 0;
    int failures_ = 0;
    Json entries_ = Json::array();
};

// Whether the login would ask for the password at the terminal: a method
// that takes one and no source of it (unless the login is refused first).
bool AsksAtTerminal(const GlobalOptions& o) {
    if (o.auth == "xoauth2" || o.user.empty()) return false;
    return o.passwordEnv.empty() && o.passwordFile.empty() && o.passwordCommand.empty();
}

// The account's setup from the file, its password asked when it would be;
// throws UsageError or PopctlError.
AccountRun Prepare(const Invocation& inv, const std::string& name) {
    AccountRun run{name, ForAccount(inv, name), nullptr};
    ApplyNamedAccount(run.inv);
    // Accounts delivering to programs share one state file: they take
    // turns on it rather than fail on each other's lock.
    if (run.inv.Has("mda")) run.inv.values.insert_or_assign("wait", std::string(1, '1'));
    if (AsksAtTerminal(run.inv.global)) {
        const ConnectSettings settings = ConnectSettingsFrom(run.inv.global, run.inv.command);
        if (RefusesUnsecuredLogin(run.inv.global, settings)) return run;  // the session says why
        CheckUserName(run.inv.global.user);
        run.password = std::make_unique<Secret>();
        std::string prompt = "password for ";
        prompt.append(run.inv.global.user).append("@").append(settings.host);
        prompt.append(" (account ").append(name).append("): ");
        ObtainPassword({}, prompt, *run.password);
    }
    return run;
}

// One account's fetch on the calling thread, reported when it ends.
void Fetch(AccountRun& run, Results& results) {
    try {
        FetchJob job = PrepareFetch(run.inv);
        // Bars of many accounts would draw over each other.
        job.settings.progress = false;
        ClientSession session(run.inv.global);
        if (run.password) {
            session.Connect(ConnectSettingsFrom(run.inv.global, run.inv.command));
            std::unique_ptr<Secret> password = std::move(run.password);  // wiped once the login is over
            session.Login(run.inv.global.user, password->c_str());
        } else {
            session.Open(run.inv.command);
        }
        const FetchResult result = FetchMessages(session, *job.destination, job.settings);
        results.Succeeded(run.name, FetchSummary(job, result, "account " + run.name + ": "),
                          FetchSummaryJson(result, DestinationJson(run.inv)));
    } catch (const UsageError& e) {
        results.Failed(run.name, e);
    } catch (const PopctlError& e) {
        results.Failed(run.name, e);
    }
}

// The accounts of one trust, up to parallel at once.
void FetchGroup(std::vector<AccountRun>& runs, int parallel, Results& results) {
    try {
        TrustSetup trust(runs.front().inv.global);
        LibraryRun library;
        std::atomic<std::size_t> next{0};
        auto work = [&] {
            for (std::size_t i; !g_interrupted && (i = next++) < runs.size();) Fetch(runs[i], results);
        };
        std::vector<std::thread> threads;
        const std::size_t count = std::min(runs.size(), static_cast<std::size_t>(parallel));
        for (std::size_t i = 0; i < count; ++i) threads.emplace_back(work);
        for (std::thread& t : threads) t.join();
    } catch (const PopctlError& e) {
        for (const AccountRun& run : runs) results.Failed(run.name, e);
    }
}

}  // namespace

int RunAccountsInParallel(const Invocation& inv, int parallel) {
    Results results(inv.global.quiet, inv.global.json);
    const std::string path = AccountsFilePath();
    const std::vector<std::string> names = AccountNames(path);
    // In the order of the file, grouped by trust in the order each first comes.
    std::vector<std::pair<Trust, std::vector<AccountRun>>> groups;
    for (const std::string& name : names) {
        try {
            AccountRun run = Prepare(inv, name);
            const Trust trust = TrustOf(run.inv.global);
            auto group = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == trust; });
            if (group == groups.end()) {
                groups.emplace_back();
                group = groups.end() - 1;
                group->first = trust;
            }
            group->second.push_back(std::move(run));
        } catch (const UsageError& e) {
            results.Failed(name, e);
        } catch (const PopctlError& e) {
            results.Failed(name, e);
        }
        if (g_interrupted) return results.Finish(inv.command, names.size());
    }
    for (auto& group : groups) {
        FetchGroup(group.second, parallel, results);
        // Ctrl-C ends the whole run.
        if (g_interrupted) break;
    }
    return results.Finish(inv.command, names.size());
}
