// fetch --delete killed between delivering and "QUIT": a real server
// (Dovecot) keeps every message, and a second fetch gets them all; fetch
// killed in the middle of a large mailbox: a second fetch --new loses
// nothing and fetches again at most one batch. A relay between popctl and
// the server kills popctl the moment it sends a chosen line and passes
// nothing of that line on.
#include "tests/fixtures/dovecot_fixture.h"
#include "tests/popctl/popctl_runner.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

namespace {

// Where line starts a line of text, searching from from.
std::size_t FindLine(const std::string& text, const std::string& line, std::size_t from) {
    for (std::size_t at = text.find(line, from); at != std::string::npos; at = text.find(line, at + 1))
        if (at == 0 || text[at - 1] == '\n') return at;
    return std::string::npos;
}

// Kills popctl the moment it sends the trigger line; or, given a message
// count, passes that many replies to "RETR" and holds back every byte after
// them, and kills popctl once ready() says so (polled every few ms). It
// keeps every byte popctl sent.
class KillingRelay {
public:
    KillingRelay(int serverPort, std::string trigger) : KillingRelay(serverPort, std::move(trigger), 0, {}) {}
    KillingRelay(int serverPort, int stallAfter, std::function<bool()> ready)
        : KillingRelay(serverPort, "", stallAfter, std::move(ready)) {}
    KillingRelay(int serverPort, std::string trigger, int stallAfter, std::function<bool()> ready)
        : serverPort_(serverPort), trigger_(std::move(trigger)), stallAfter_(stallAfter), ready_(std::move(ready)) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) == 0 && ::listen(listener_, 1) == 0 &&
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) == 0)
            port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { Run(); });
    }
    ~KillingRelay() {
        stop_ = true;
        thread_.join();
        ::close(listener_);
    }
    int Port() const { return port_; }
    void SetVictim(pid_t pid) { victim_ = pid; }
    bool Killed() const { return killed_; }
    // Every byte popctl sent, on every connection.
    std::string Sent() const {
        std::lock_guard<std::mutex> hold(mutex_);
        return allSent_;
    }

private:
    // Every wait is bounded, so the relay never outlives its test for long.
    bool Readable(int fd, int milliseconds) {
        pollfd p{fd, POLLIN, 0};
        return ::poll(&p, 1, milliseconds) > 0;
    }
    void Run() {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        auto late = [&] { return stop_ || std::chrono::steady_clock::now() > deadline; };
        // One connection after the other; the trigger holds until it fired.
        while (!late()) {
            if (!Readable(listener_, 100)) continue;
            int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            Relay(client, late);
            ::close(client);
        }
    }
    template <typename Late>
    void Relay(int client, const Late& late) {
        int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(serverPort_));
        if (::connect(server, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
            std::string sent;  // what the client sent, to find the trigger at a line start
            const std::string line = trigger_ + "\r\n";
            bool done = false;
            int ends = 0;     // replies to "RETR" passed on
            int matched = 0;  // bytes of "\r\n.\r\n" seen at the end of the server's bytes
            bool stalled = false;
            while (!done && !late()) {
                if (stalled && !killed_ && ready_()) {
                    Kill();
                    done = true;
                    break;
                }
                pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
                if (::poll(fds, 2, stalled ? 5 : 100) <= 0) continue;
                char buffer[65536];
                for (int k = 0; k < 2 && !done; ++k) {
                    if (!fds[k].revents) continue;
                    ssize_t n = ::read(fds[k].fd, buffer, sizeof buffer);
                    if (n <= 0) {
                        done = true;
                        break;
                    }
                    std::size_t pass = static_cast<std::size_t>(n);
                    if (k == 0) {
                        std::lock_guard<std::mutex> hold(mutex_);
                        allSent_.append(buffer, pass);
                    }
                    if (k == 1 && stallAfter_ > 0 && !killed_) {
                        // Every server byte after the first "RETR" answers one
                        // (the listing came before it).
                        const bool retrieving = sent.find("RETR ") != std::string::npos;
                        if (stalled) pass = 0;
                        for (std::size_t i = 0; retrieving && !stalled && i < pass; ++i) {
                            static const char kEnd[] = "\r\n.\r\n";
                            matched = buffer[i] == kEnd[matched] ? matched + 1 : (buffer[i] == '\r' ? 1 : 0);
                            if (matched == 5 && ++ends == stallAfter_) {
                                stalled = true;
                                pass = i + 1;
                            } else if (matched == 5) {
                                matched = 0;
                            }
                        }
                    }
                    if (k == 0 && stallAfter_ > 0) sent.append(buffer, pass);
                    if (k == 0 && !killed_ && stallAfter_ == 0) {
                        std::size_t before = sent.size();
                        sent.append(buffer, pass);
                        std::size_t at = FindLine(sent, line, before > line.size() ? before - line.size() : 0);
                        if (at != std::string::npos) {
                            // The line (and what follows) never reaches the server.
                            pass = at > before ? at - before : 0;
                            while (victim_ <= 0 && !late()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                            Kill();
                            done = true;
                        }
                    }
                    if (pass > 0 && ::write(k == 0 ? server : client, buffer, pass) != static_cast<ssize_t>(pass))
                        done = true;
                }
            }
        }
        ::close(server);
    }

    void Kill() {
        // Marked before the kill: the test may reap the victim and ask
        // before this thread runs again.
        if (victim_ > 0) {
            killed_ = true;
            if (::kill(victim_, SIGKILL) != 0) killed_ = false;
        }
    }

    int serverPort_;
    std::string trigger_;
    int stallAfter_;
    std::function<bool()> ready_;
    mutable std::mutex mutex_;
    std::string allSent_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<pid_t> victim_{0};
    std::atomic<bool> killed_{false};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// By default enough messages that the pipelined "RETR"s fill more than one
// window.
std::vector<std::string> ManyMessages(int count = 40) {
    std::vector<std::string> messages;
    for (int n = 1; n <= count; ++n)
        messages.push_back("From: sender@example.test\r\nSubject: message " + std::to_string(n) + "\r\n\r\n" +
                           std::string(static_cast<std::size_t>(n % 50) * 97, 'x') + "\r\n.line with a dot\r\n");
    return messages;
}

class KillFixture : public DovecotTest {
protected:
    std::vector<std::string> Messages() const override { return ManyMessages(MessageCount()); }
    virtual int MessageCount() const { return 40; }
    std::vector<std::string> Args(int port, const std::vector<std::string>& args) {
        std::vector<std::string> all = {"-H", "127.0.0.1", "-p", std::to_string(port), "-u", kDovecotUser,
                                        "--password-env", "DOVECOT_PASSWORD"};
        all.insert(all.end(), args.begin(), args.end());
        return all;
    }
    RunResult Popctl(const std::vector<std::string>& args) {
        return RunPopctl(Args(server().Port(), args), {{"DOVECOT_PASSWORD", kDovecotPassword}});
    }
    // Runs popctl through the relay, which kills it if it sends the trigger.
    RunResult Through(KillingRelay& relay, const std::vector<std::string>& args) {
        if (relay.Port() == 0) return {};
        return RunPopctlWatched(Args(relay.Port(), args), {{"DOVECOT_PASSWORD", kDovecotPassword}},
                                [&](pid_t pid) { relay.SetVictim(pid); });
    }
    // Runs popctl through a relay that kills it when it sends trigger.
    RunResult KilledAt(const std::string& trigger, const std::vector<std::string>& args, bool& killed) {
        KillingRelay relay(server().Port(), trigger);
        RunResult r = Through(relay, args);
        killed = relay.Killed();
        return r;
    }
    // The messages in the directory (its dot files aside).
    static std::multiset<std::string> Delivered(const std::string& directory) {
        std::multiset<std::string> contents;
        for (const auto& name : ListDirectory(directory))
            if (name[0] != '.') contents.insert(ReadFile(directory + "/" + name));
        return contents;
    }
};

struct KillPoint {
    const char* name;
    const char* trigger;  // the line popctl is killed at
    std::vector<std::string> options;
};

void PrintTo(const KillPoint& k, std::ostream* os) { *os << k.name; }

class KilledBeforeQuitTest : public KillFixture, public ::testing::WithParamInterface<KillPoint> {};

TEST_P(KilledBeforeQuitTest, ServerKeepsEveryMessageAndASecondFetchGetsThem) {
    const std::vector<std::string> all = ManyMessages();
    const std::set<std::string> expected(all.begin(), all.end());
    TempDir work;
    const std::string dir = work / "eml";
    std::vector<std::string> fetch = {"fetch", "--dir", dir, "--delete"};
    fetch.insert(fetch.end(), GetParam().options.begin(), GetParam().options.end());

    bool killed = false;
    RunResult r = KilledAt(GetParam().trigger, fetch, killed);
    ASSERT_TRUE(killed) << r.status << " " << r.err;
    EXPECT_EQ(r.status, 128 + SIGKILL);
    // Whatever was delivered is whole, and the server deleted nothing.
    for (const std::string& m : Delivered(dir)) EXPECT_EQ(expected.count(m), 1u) << m;
    RunResult stat = Popctl({"stat"});
    EXPECT_EQ(stat.out.rfind(std::to_string(all.size()) + " messages ", 0), 0u) << stat.out << server().Log();

    // A fetch that runs to its end has every message (some twice) and deletes them all.
    r = Popctl(fetch);
    ASSERT_EQ(r.status, 0) << r.err;
    std::multiset<std::string> delivered = Delivered(dir);
    EXPECT_EQ(std::set<std::string>(delivered.begin(), delivered.end()), expected);
    EXPECT_EQ(Popctl({"stat"}).out, "0 messages (0 octets)\n");
}

INSTANTIATE_TEST_SUITE_P(
    KillPoints, KilledBeforeQuitTest,
    ::testing::Values(KillPoint{"PipelinedAtFirstDele", "DELE 1", {}},
                      KillPoint{"PipelinedAtQuit", "QUIT", {}},
                      KillPoint{"OneAtATimeAtFirstDele", "DELE 1", {"--no-pipelining"}},
                      KillPoint{"OneAtATimeAtQuit", "QUIT", {"--no-pipelining"}}),
    [](const ::testing::TestParamInfo<KillPoint>& info) { return std::string(info.param.name); });

// Before "QUIT" every message is in place and its id recorded.
class KilledAtQuitTest : public KillFixture {};

TEST_F(KilledAtQuitTest, EveryMessageIsDeliveredAndRecordedBeforeQuit) {
    const std::vector<std::string> all = ManyMessages();
    TempDir work;
    const std::string dir = work / "eml";
    bool killed = false;
    RunResult r = KilledAt("QUIT", {"fetch", "--dir", dir, "--new", "--delete"}, killed);
    ASSERT_TRUE(killed) << r.status << " " << r.err;
    EXPECT_EQ(Delivered(dir), std::multiset<std::string>(all.begin(), all.end()));
    // One line per id (the relay's port names the account).
    const std::string state = ReadFile(dir + "/.popctl-uids");
    EXPECT_EQ(static_cast<std::size_t>(std::count(state.begin(), state.end(), '\n')), all.size()) << state;
}

// popctl records the ids of every 128 messages it delivers.
constexpr std::size_t kOneBatch = 128;

// A run killed before its "QUIT" deleted nothing, but recorded what it
// stored; a later --new --delete deletes every stored message, those of
// the killed run too, and fetches only what that run did not record.
struct LaterDelete {
    const char* name;
    const char* trigger;  // the line the first run is killed at
    std::vector<std::string> first;  // its options
    std::vector<std::string> both;   // the options of both runs
};

void PrintTo(const LaterDelete& c, std::ostream* os) { *os << c.name; }

// More than a batch, so a run can be killed after one.
constexpr int kLaterDeleteMailbox = 150;

class LaterDeleteTest : public KillFixture, public ::testing::WithParamInterface<LaterDelete> {
protected:
    int MessageCount() const override { return kLaterDeleteMailbox; }
};

TEST_P(LaterDeleteTest, DeletesWhatTheKilledRunStored) {
    const std::vector<std::string> all = ManyMessages(kLaterDeleteMailbox);
    TempDir work;
    const std::string dir = work / "eml";
    std::vector<std::string> first = {"fetch", "--dir", dir};
    first.insert(first.end(), GetParam().first.begin(), GetParam().first.end());
    first.insert(first.end(), GetParam().both.begin(), GetParam().both.end());
    std::vector<std::string> later = {"fetch", "--dir", dir, "--new", "--delete"};
    later.insert(later.end(), GetParam().both.begin(), GetParam().both.end());

    // Both runs go through the relay: its port names the account in the state file.
    KillingRelay relay(server().Port(), GetParam().trigger);
    RunResult r = Through(relay, first);
    ASSERT_TRUE(relay.Killed()) << r.status << " " << r.err;
    ASSERT_EQ(Popctl({"stat"}).out.rfind(std::to_string(all.size()) + " messages ", 0), 0u);
    const std::size_t before = Delivered(dir).size();

    r = Through(relay, later);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(", " + std::to_string(all.size()) + " deleted on the server"), std::string::npos) << r.out;
    EXPECT_EQ(Popctl({"stat"}).out, "0 messages (0 octets)\n");
    const std::multiset<std::string> delivered = Delivered(dir);
    EXPECT_EQ(std::set<std::string>(delivered.begin(), delivered.end()), std::set<std::string>(all.begin(), all.end()));
    // What the first run recorded is not fetched again.
    EXPECT_LE(delivered.size() - all.size(), kOneBatch) << before << " delivered before the kill";
}

INSTANTIATE_TEST_SUITE_P(
    Runs, LaterDeleteTest,
    ::testing::Values(LaterDelete{"PipelinedKilledAtQuit", "QUIT", {"--delete"}, {}},
                      LaterDelete{"OneAtATimeKilledAtQuit", "QUIT", {"--delete"}, {"--no-pipelining"}},
                      LaterDelete{"KilledAfterOneBatch", "RETR 135", {}, {"--no-pipelining"}}),
    [](const ::testing::TestParamInfo<LaterDelete>& info) { return std::string(info.param.name); });

// Killed in the middle of a fetch of a few hundred messages: what was
// delivered before the last batch was recorded is fetched again, nothing
// more, and nothing is lost.
constexpr int kLargeMailbox = 300;

struct MidFetchKill {
    const char* name;
    const char* trigger;  // the line popctl is killed at
    std::vector<std::string> options;
};

void PrintTo(const MidFetchKill& k, std::ostream* os) { *os << k.name; }

class KilledMidFetchTest : public KillFixture, public ::testing::WithParamInterface<MidFetchKill> {
protected:
    int MessageCount() const override { return kLargeMailbox; }
};

TEST_P(KilledMidFetchTest, FetchNewLosesNothingAndRepeatsAtMostOneBatch) {
    const std::vector<std::string> all = ManyMessages(kLargeMailbox);
    const std::set<std::string> expected(all.begin(), all.end());
    TempDir work;
    const std::string dir = work / "eml";
    std::vector<std::string> fetch = {"fetch", "--dir", dir, "--new"};
    fetch.insert(fetch.end(), GetParam().options.begin(), GetParam().options.end());

    // Both runs go through the relay: its port names the account in the
    // state file.
    KillingRelay relay(server().Port(), GetParam().trigger);
    RunResult r = Through(relay, fetch);
    ASSERT_TRUE(relay.Killed()) << r.status << " " << r.err;
    const std::multiset<std::string> before = Delivered(dir);
    for (const std::string& m : before) EXPECT_EQ(expected.count(m), 1u) << m;

    r = Through(relay, fetch);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::multiset<std::string> delivered = Delivered(dir);
    EXPECT_EQ(std::set<std::string>(delivered.begin(), delivered.end()), expected) << "a message was lost";
    EXPECT_LE(delivered.size() - expected.size(), kOneBatch)
        << before.size() << " delivered before the kill, " << delivered.size() - before.size() << " after";
}

INSTANTIATE_TEST_SUITE_P(
    KillPoints, KilledMidFetchTest,
    ::testing::Values(MidFetchKill{"OneAtATimeAfterTheFirst", "RETR 2", {"--no-pipelining"}},
                      MidFetchKill{"OneAtATimeAfterOneBatch", "RETR 129", {"--no-pipelining"}},
                      MidFetchKill{"OneAtATimeHalfWay", "RETR 150", {"--no-pipelining"}},
                      MidFetchKill{"OneAtATimeBeforeTheLast", "RETR 300", {"--no-pipelining"}},
                      MidFetchKill{"PipelinedHalfWay", "RETR 200", {}},
                      MidFetchKill{"PipelinedAtTheLastRetr", "RETR 300", {}},
                      MidFetchKill{"PipelinedWithDeleteHalfWay", "DELE 150", {"--delete"}}),
    [](const ::testing::TestParamInfo<MidFetchKill>& info) { return std::string(info.param.name); });

// Killed in the middle of a batch, after some of its messages were
// received and handed to the destination but before the batch was made
// durable: no "DELE" went out for a message that is not durable and
// recorded, every file under its final name is whole, and a second fetch
// --delete gets the rest, nothing lost, and deletes everything.
struct MidBatchKill {
    const char* name;
    int received;      // replies to "RETR" popctl gets before it is killed
    bool maildir;      // else a directory of .eml files
    std::vector<std::string> options;
};

void PrintTo(const MidBatchKill& k, std::ostream* os) { *os << k.name; }

constexpr int kMidBatchMailbox = 200;

class KilledMidBatchTest : public KillFixture, public ::testing::WithParamInterface<MidBatchKill> {
protected:
    int MessageCount() const override { return kMidBatchMailbox; }
    // Each message as the destination stores it.
    static std::set<std::string> Stored(bool maildir) {
        std::set<std::string> stored;
        for (const std::string& m : ManyMessages(kMidBatchMailbox)) stored.insert(maildir ? AsStoredInMaildir(m) : m);
        return stored;
    }
    // The messages found whole under the destination, in temporary files
    // too; each once, though a file moved from tmp/ to new/ while they are
    // listed may show in both.
    static int WholeFiles(const std::string& root, bool maildir, const std::set<std::string>& stored) {
        std::set<std::string> whole;
        const std::vector<std::string> subs =
            maildir ? std::vector<std::string>{"/tmp", "/new"} : std::vector<std::string>{""};
        for (const std::string& sub : subs) {
            if (::access((root + sub).c_str(), F_OK) != 0) continue;
            for (const std::string& name : ListDirectory(root + sub))
                if (std::string bytes = ReadFile(root + sub + "/" + name); stored.count(bytes)) whole.insert(bytes);
        }
        return static_cast<int>(whole.size());
    }
    // The files under their final names.
    static std::multiset<std::string> Final(const std::string& root, bool maildir) {
        return Delivered(maildir ? root + "/new" : root);
    }
};

TEST_P(KilledMidBatchTest, NothingIsDeletedThatIsNotDurable) {
    const MidBatchKill& kill = GetParam();
    const std::set<std::string> stored = Stored(kill.maildir);
    TempDir work;
    const std::string root = work / "mail";
    std::vector<std::string> fetch = {"fetch", kill.maildir ? "--maildir" : "--dir", root, "--delete"};
    fetch.insert(fetch.end(), kill.options.begin(), kill.options.end());

    KillingRelay relay(server().Port(), kill.received,
                       [&] { return WholeFiles(root, kill.maildir, stored) >= kill.received; });
    RunResult r = Through(relay, fetch);
    ASSERT_TRUE(relay.Killed()) << r.status << " " << r.err;
    EXPECT_EQ(r.status, 128 + SIGKILL);
    const std::multiset<std::string> before = Final(root, kill.maildir);
    for (const std::string& m : before) EXPECT_EQ(stored.count(m), 1u) << m;
    // Messages come in order: those recorded are the first ones, and each
    // is in its final place before any "DELE" asks for it.
    const std::string sent = relay.Sent();
    const std::string stateFile = root + "/.popctl-uids";
    const std::string state = ::access(stateFile.c_str(), F_OK) == 0 ? ReadFile(stateFile) : "";
    const int recorded = static_cast<int>(std::count(state.begin(), state.end(), '\n'));
    // The full batches before the kill are recorded, the one it cut is not.
    EXPECT_EQ(recorded, kill.received / static_cast<int>(kOneBatch) * static_cast<int>(kOneBatch)) << state;
    EXPECT_GE(static_cast<int>(before.size()), recorded);
    std::string early;  // "DELE"s of messages not yet durable
    for (std::size_t at = FindLine(sent, "DELE ", 0); at != std::string::npos; at = FindLine(sent, "DELE ", at + 1))
        if (std::atoi(sent.c_str() + at + 5) > recorded) early += " " + std::to_string(std::atoi(sent.c_str() + at + 5));
    EXPECT_EQ(early, "") << "DELE before the message was durable; " << recorded << " recorded";
    EXPECT_EQ(FindLine(sent, "QUIT", 0), std::string::npos) << sent;

    r = Through(relay, fetch);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::multiset<std::string> delivered = Final(root, kill.maildir);
    EXPECT_EQ(std::set<std::string>(delivered.begin(), delivered.end()), stored) << "a message was lost";
    EXPECT_LE(delivered.size() - stored.size(), kOneBatch) << before.size() << " in place before the kill";
    EXPECT_EQ(Popctl({"stat"}).out, "0 messages (0 octets)\n");
}

INSTANTIATE_TEST_SUITE_P(
    KillPoints, KilledMidBatchTest,
    ::testing::Values(MidBatchKill{"OneAtATimeDirectoryInTheFirstBatch", 50, false, {"--no-pipelining"}},
                      MidBatchKill{"PipelinedDirectoryInTheFirstBatch", 50, false, {}},
                      MidBatchKill{"OneAtATimeMaildirInTheSecondBatch", 170, true, {"--no-pipelining"}},
                      MidBatchKill{"PipelinedMaildirInTheSecondBatch", 170, true, {}}),
    [](const ::testing::TestParamInfo<MidBatchKill>& info) { return std::string(info.param.name); });

}  // namespace
