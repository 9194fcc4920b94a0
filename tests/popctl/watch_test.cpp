// popctl watch: a fetch each round and a line of log for it, back-off after
// temporary failures, the state's lock taken only during a round, and a
// clean stop on SIGTERM in a pause or between messages.
#include "tests/fixtures/dialog_server.h"
#include "tests/popctl/demo_mailbox_fixture.h"

#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <netinet/in.h>
#include <sstream>
#include <sys/file.h>
#include <sys/socket.h>
#include <sysexits.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A last line without its newline is returned like the others, and a final newline adds no empty
// line: "a\nb" and "a\nb\n" both give two lines. Output still being written therefore has to be
// cut first, as CountLines() does.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The complete lines so far that hold the text.
std::size_t CountLines(const std::string& out, const std::string& text) {
    std::size_t count = 0;
    // With "fetched 4\nfet" the newline is at 9, and the first 10 characters are kept. Without a
    // newline rfind() gives npos, npos + 1 wraps to 0, and nothing is counted. A line that has
    // only partly arrived thus never triggers a signal.
    for (const std::string& line : Lines(out.substr(0, out.rfind('\n') + 1)))
        count += line.find(text) != std::string::npos;
    return count;
}

// "TIME WHO: what happened", the time as RFC 3339 writes it.
bool LogLine(const std::string& line, const std::string& who, const std::string& what) {
    const std::string time = "0000-00-00T00:00:00+00:00 ";  // 0: a digit, +: a sign
    // The loop below reads line[i] up to the length of the pattern, so a shorter line has to be
    // turned away first.
    if (line.size() < time.size()) return false;
    for (std::size_t i = 0; i < time.size(); ++i) {
        const char c = line[i];
        // This checks the shape, not the values: month 99 would pass, while "Z" in place of the
        // offset would not. Characters other than 0 and + stand for themselves, the space at the
        // end included.
        const bool fits = time[i] == '0' ? c >= '0' && c <= '9' : time[i] == '+' ? c == '+' || c == '-' : c == time[i];
        if (!fits) return false;
    }
    // The text only has to begin with what, so a caller can stop before a part that varies, as in
    // "fetched 4 messages (". The order matters: once who and its ": " have matched, the line is
    // long enough for the second compare(), which would throw for a start beyond the end.
    return line.compare(time.size(), who.size() + 2, who + ": ") == 0 &&
           line.compare(time.size() + who.size() + 2, what.size(), what) == 0;
}

// Runs popctl watch on the demo mailbox until the test's callback stops it. RunPopctlFollowed()
// hands the callback the process id and the output so far; the callback counts log lines and sends
// SIGTERM once it has seen enough, since watch would otherwise go on with further rounds. The
// checks on status, lines and Maildir come after the process has ended.
class WatchTest : public DemoMailboxTest {
protected:
    std::vector<std::string> Watch(const std::vector<std::string>& args) {
        std::vector<std::string> all = {"watch", "--maildir", work_ / "Mail"};
        all.insert(all.end(), args.begin(), args.end());
        return server_.Args(all);
    }
    // Without a named account, watch calls the mailbox by its host, both in log lines and in the
    // JSON field "account".
    std::string Host() const { return server_.Get("address"); }
    std::size_t NewMessages() { return ListDirectory(work_ / "Mail/new").size(); }
};

TEST_F(WatchTest, EachRoundFetchesWhatIsNewAndLogsOneLine) {
    RunResult r = RunPopctlFollowed(Watch({"--interval", "1"}), server_.Env(), [](pid_t pid, const std::string& out) {
        // The signal goes out as the second line arrives, so it meets the pause of 1 s. A stop in
        // the pause logs nothing, which is why exactly two lines are expected.
        if (CountLines(out, "fetched") == 2) ::kill(pid, SIGTERM);
    });
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const std::vector<std::string> lines = Lines(r.out);
    ASSERT_EQ(lines.size(), 2u) << r.out;
    EXPECT_TRUE(LogLine(lines[0], Host(), "fetched 4 messages (")) << lines[0];
    // Nothing is fetched in the second round, so its size is known and the line can be checked
    // through to the count of messages already fetched.
    EXPECT_TRUE(LogLine(lines[1], Host(), "fetched 0 messages (0 B) into Maildir " + work_ / "Mail" +
                                              ", 4 already fetched before"))
        << lines[1];
    EXPECT_EQ(NewMessages(), 4u);
}

// --json: a document a round, each on its own line, with the fetch's fields.
TEST_F(WatchTest, JsonWritesADocumentPerRound) {
    RunResult r = RunPopctlFollowed(Watch({"--json", "--interval", "1"}), server_.Env(),
                                    [](pid_t pid, const std::string& out) {
                                        // The quotes are part of the search: the field's name is
                                        // counted, and each document stands on one line.
                                        if (CountLines(out, "\"fetched\"") == 2) ::kill(pid, SIGTERM);
                                    });
    EXPECT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> lines = Lines(r.out);
    ASSERT_EQ(lines.size(), 2u) << r.out;
    // The first round takes all four messages and the second none, so skipped is 4 - 4 = 0 and
    // then 4 - 0 = 4.
    const int fetched[] = {4, 0};
    for (std::size_t i = 0; i < 2; ++i) {
        const nlohmann::json round = nlohmann::json::parse(lines[i]);
        EXPECT_EQ(round["command"], "watch");
        EXPECT_EQ(round["ok"], true);
        EXPECT_EQ(round["account"], Host());
        // JSON gives the time in UTC with a "Z", unlike the log lines, which carry a numeric
        // offset.
        EXPECT_EQ(round["time"].get<std::string>().back(), 'Z');
        EXPECT_EQ(round["fetched"], fetched[i]);
        EXPECT_EQ(round["skipped"], 4 - fetched[i]);
        EXPECT_EQ(round["destination"]["kind"], "maildir");
    }
}

// The pause holds no lock, so a fetch of one's own goes through; a stop
// signal in the pause ends watch at once.
TEST_F(WatchTest, AFetchInThePauseRunsAndSigtermEndsThePauseAtOnce) {
    RunResult manual;
    Clock::time_point signalled;
    RunResult r = RunPopctlFollowed(Watch({}), server_.Env(), [&](pid_t pid, const std::string& out) {
        // The callback can come again with the same line in the output. A status other than -1,
        // which the test takes as the mark of a RunResult not yet filled, keeps the manual fetch
        // from running twice.
        if (CountLines(out, "fetched") != 1 || manual.status != -1) return;
        // This runs inside the callback while watch is in its pause, and the signal is sent only
        // after it has ended. Were the lock still held, this run could not finish with status 0.
        manual = RunPopctl(server_.Args({"fetch", "--maildir", work_ / "Mail"}), server_.Env());
        signalled = Clock::now();
        ::kill(pid, SIGTERM);
    });
    EXPECT_LT(Clock::now() - signalled, 3s);  // not the 300 s of the pause
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(manual.status, 0) << manual.err;
    EXPECT_NE(manual.out.find("4 already fetched before"), std::string::npos) << manual.out;
}

// A test's own hold on the state's lock, as another popctl run takes it.
class HeldLock {
public:
    // O_CLOEXEC matters here: an flock() lock lasts as long as any copy of the descriptor is open,
    // and a popctl started by the test would otherwise inherit one and outlast Release().
    explicit HeldLock(const std::string& path) : fd_(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
        const std::string pid = std::to_string(::getpid()) + "\n";
        // LOCK_NB makes a lock held elsewhere a failure instead of a wait. The process id is
        // written only once the lock is ours, for popctl to name in its "skipped" line.
        held_ = fd_ >= 0 && ::flock(fd_, LOCK_EX | LOCK_NB) == 0 &&
                ::write(fd_, pid.data(), pid.size()) == static_cast<ssize_t>(pid.size());
    }
    ~HeldLock() { Release(); }
    // Tells whether the constructor got the lock and wrote the id; Release() does not change it.
    bool Held() const { return held_; }
    // Closing the descriptor drops the lock. With fd_ set to -1 a second call does nothing, which
    // the repeated callbacks and the destructor rely on.
    void Release() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
    bool held_ = false;
};

TEST_F(WatchTest, ARoundWhoseStateAnotherRunHoldsIsSkipped) {
    // O_CREAT makes the lock file but not its directory, and watch has not run yet to create the
    // Maildir.
    std::filesystem::create_directories(work_ / "Mail");
    HeldLock lock(work_ / "Mail/.popctl-uids.lock");
    ASSERT_TRUE(lock.Held());
    RunResult r = RunPopctlFollowed(Watch({"--interval", "1"}), server_.Env(), [&](pid_t pid, const std::string& out) {
        // The lock is let go only after a round has been skipped, so the next round finds it free
        // and fetches.
        if (CountLines(out, "skipped") == 1) lock.Release();
        if (CountLines(out, "fetched") == 1) ::kill(pid, SIGTERM);
    });
    EXPECT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> lines = Lines(r.out);
    ASSERT_EQ(lines.size(), 2u) << r.out;
    EXPECT_TRUE(LogLine(lines[0], Host(), "skipped: another popctl run (pid " + std::to_string(::getpid()) + ")"))
        << lines[0];
    EXPECT_TRUE(LogLine(lines[1], Host(), "fetched 4 messages (")) << lines[1];
    EXPECT_EQ(NewMessages(), 4u);
}

// --quiet: only failures. A lasting one (the password) comes back each
// interval, with no quicker tries; the other account is fetched meanwhile.
TEST_F(WatchTest, QuietLogsOnlyFailuresAndALastingOneWaitsTheInterval) {
    // Both accounts reach the same mailbox and differ only in the variable that holds the password
    // and in the Maildir, so the password alone makes one of them fail.
    const std::string account = "\nhost = " + Host() + "\nport = " + server_.Get("port") + "\nuser = " +
                                server_.Get("user") + "\ntls = none\n";
    WriteFile(work_ / "accounts",
              "[good]" + account + "password-env = POPCTL_TEST_PASSWORD\nmaildir = " + work_ / "Good" +
                  "\n[bad]" + account + "password-env = WRONG\nmaildir = " + work_ / "Bad" + "\n",
              0600);
    Environment env = server_.Env();
    env["POPCTL_ACCOUNTS"] = work_ / "accounts";
    env["WRONG"] = "not the password";
    std::vector<Clock::time_point> failures;
    RunResult r = RunPopctlFollowed({"--quiet", "watch", "--all-accounts", "--interval", "1"}, env,
                                    [&](pid_t pid, const std::string& out) {
                                        // One call may bring several new lines, or none. The loop
                                        // adds a time for each line not yet counted, so failures
                                        // stays in step with the log.
                                        while (failures.size() < CountLines(out, "bad: failed"))
                                            failures.push_back(Clock::now());
                                        if (failures.size() == 2) ::kill(pid, SIGTERM);
                                    });
    EXPECT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> lines = Lines(r.out);
    // Both lines belong to the bad account. The good one is silent under --quiet, and its success
    // shows only in its Maildir.
    ASSERT_EQ(lines.size(), 2u) << r.out;
    for (const std::string& line : lines)
        EXPECT_TRUE(LogLine(line, "bad", "failed (exit 77): User authentication failed")) << line;
    ASSERT_EQ(failures.size(), 2u);
    // The back-off for temporary failures would try again after a tenth of the interval, 0.1 s. At
    // least 0.8 s shows the full interval, with 0.2 s left for lines that arrive late.
    EXPECT_GE(failures[1] - failures[0], 800ms);
    EXPECT_EQ(ListDirectory(work_ / "Good/new").size(), 4u);
}

// A port on which nothing listens yet: connecting is refused until the
// socket is given up and a server takes its place.
class RefusingPort {
public:
    // The socket is bound but never listens. The kernel refuses connections to it, while the bound
    // port stays out of reach of other programs until GiveUp().
    RefusingPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        // The address asks for port 0, so the kernel picks a free one and getsockname() tells
        // which. If a step fails, port_ stays 0, which the tests check before they go on.
        if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&address), size) == 0 &&
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) == 0)
            port_ = ntohs(address.sin_port);
    }
    ~RefusingPort() { GiveUp(); }
    int Port() const { return port_; }
    // Has to come before another server binds the same port. The destructor calls it again, and by
    // then fd_ is -1.
    void GiveUp() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
    int port_ = 0;
};

TEST(WatchBackOff, TriesAgainAfterGrowingPausesUntilTheServerAnswers) {
    TempDir work;
    RefusingPort port;
    ASSERT_NE(port.Port(), 0);
    // Made inside the callback but kept out here, so that it outlives the callback and can still
    // be asked for its transcript at the end.
    std::unique_ptr<DialogServer> server;
    std::vector<Clock::time_point> failures;
    const std::vector<std::string> args = {"-H", "127.0.0.1", "-p", std::to_string(port.Port()), "-u", "u",
                                           "--password-env", "PW", "watch", "--interval", "2",
                                           "--maildir", work / "Mail"};
    RunResult r = RunPopctlFollowed(args, {{"PW", "p"}}, [&](pid_t pid, const std::string& out) {
        while (failures.size() < CountLines(out, "failed (exit 75")) failures.push_back(Clock::now());
        // After the fourth failure popctl pauses for 1.6 s, and the server has to be up within
        // that time. The test on server keeps later calls from making a second one.
        if (failures.size() == 4 && !server) {
            port.GiveUp();
            server = std::make_unique<DialogServer>("127.0.0.1", port.Port());
            server->Send("+OK ready\r\n")
                .Reply("USER u", "+OK\r\n")
                .Reply("PASS p", "+OK\r\n")
                .Reply("STAT", "+OK 1 24\r\n")
                .Reply("LIST", "+OK 1 messages\r\n1 24\r\n.\r\n")
                .Reply("UIDL", "+OK\r\n1 uid-one\r\n.\r\n")
                .Reply("CAPA", "+OK\r\nUSER\r\nUIDL\r\n.\r\n")
                .Reply("RETR 1", "+OK\r\nSubject: one\r\n\r\nfirst\r\n.\r\n")
                .Reply("QUIT", "+OK\r\n");
            server->Start();
        }
        // The space after "message" keeps "fetched 1 messages" from matching.
        if (CountLines(out, "fetched 1 message ") == 1) ::kill(pid, SIGTERM);
    });
    EXPECT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(server);
    EXPECT_TRUE(server->WaitDone()) << server->Transcript();
    const std::vector<std::string> lines = Lines(r.out);
    ASSERT_EQ(lines.size(), 5u) << r.out;
    // A tenth of the interval first, then twice the pause before.
    const char* const pauses[] = {"0.2 s", "0.4 s", "0.8 s", "1.6 s"};
    for (std::size_t i = 0; i < 4; ++i)
        EXPECT_TRUE(LogLine(lines[i], "127.0.0.1", std::string("failed (exit 75, next try in ") + pauses[i] +
                                                       "): cannot connect to 127.0.0.1 port " +
                                                       std::to_string(port.Port()) + ": Connection refused"))
            << lines[i];
    EXPECT_TRUE(LogLine(lines[4], "127.0.0.1", "fetched 1 message (")) << lines[4];
    // The pauses as seen here (each line's arrival is a little late or
    // early): 0.2, 0.4 and 0.8 s; without growth they would stay 0.2 s.
    ASSERT_EQ(failures.size(), 4u);
    // By the planned pauses, 0.8 s is compared with 2 * 0.2 = 0.4 s. Equal pauses would fail, and
    // there is room for lines that arrive unevenly.
    EXPECT_GT(failures[3] - failures[2], (failures[1] - failures[0]) * 2);
    // The three pauses between four failures add up to 0.2 + 0.4 + 0.8 = 1.4 s, and 0.2 s of it is
    // allowed for delay. The pause of 1.6 s follows the last failure and is not measured.
    EXPECT_GE(failures[3] - failures[0], 1200ms);
    EXPECT_EQ(ListDirectory(work / "Mail/new").size(), 1u);
}

// --json: a failed round says why, with the back-off's next try.
TEST(WatchBackOff, JsonRoundsCarryTheErrorAndTheNextTry) {
    TempDir work;
    RefusingPort port;
    ASSERT_NE(port.Port(), 0);
    const std::vector<std::string> args = {"-H", "127.0.0.1", "-p", std::to_string(port.Port()), "-u", "u",
                                           "--password-env", "PW", "--json", "watch", "--interval", "2",
                                           "--maildir", work / "Mail"};
    RunResult r = RunPopctlFollowed(args, {{"PW", "p"}}, [](pid_t pid, const std::string& out) {
        // No server ever takes the port here, so each round fails, and the second error is enough
        // to see the pause double.
        if (CountLines(out, "\"error\"") == 2) ::kill(pid, SIGTERM);
    });
    EXPECT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> lines = Lines(r.out);
    // A third document may still be written before the signal takes effect, so more than two are
    // accepted and only the first two are read.
    ASSERT_GE(lines.size(), 2u) << r.out;
    const double nextTry[] = {0.2, 0.4};
    for (std::size_t i = 0; i < 2; ++i) {
        const nlohmann::json round = nlohmann::json::parse(lines[i]);
        EXPECT_EQ(round["ok"], false);
        EXPECT_EQ(round["account"], "127.0.0.1");
        EXPECT_EQ(round["error"]["exit_code"], EX_TEMPFAIL);
        EXPECT_NE(round["error"]["message"].get<std::string>().find("Connection refused"), std::string::npos);
        EXPECT_DOUBLE_EQ(round["next_try_seconds"].get<double>(), nextTry[i]);
    }
}

// SIGTERM while a message is awaited: the one stored is kept and recorded,
// nothing is deleted (no "QUIT"), and watch ends with 0.
TEST(WatchStop, SigtermBetweenMessagesKeepsWhatWasStoredAndEndsCleanly) {
    TempDir work;
    DialogServer server;
    // The script announces two messages but answers only RETR 1. The silence after it leaves
    // popctl waiting for the second message, which is when the signal should reach it.
    server.Send("+OK ready\r\n")
        .Reply("USER u", "+OK\r\n")
        .Reply("PASS p", "+OK\r\n")
        .Reply("STAT", "+OK 2 60\r\n")
        .Reply("LIST", "+OK 2 messages\r\n1 24\r\n2 36\r\n.\r\n")
        .Reply("UIDL", "+OK\r\n1 uid-one\r\n2 uid-two\r\n.\r\n")
        .Reply("CAPA", "+OK\r\nUSER\r\nUIDL\r\n.\r\n")
        .Reply("RETR 1", "+OK\r\nSubject: one\r\n\r\nfirst\r\n.\r\n")
        .Silence(8000ms);
    server.Start();
    const std::string maildir = work / "Mail";
    // The round has logged nothing yet, so there is no output to follow. The callback watches the
    // Maildir instead, for at most 1000 * 10 ms = 10 s, and then sends the signal in any case.
    RunResult r = RunPopctlWatched(
        {"-H", "127.0.0.1", "-p", std::to_string(server.Port()), "-u", "u", "--password-env", "PW", "watch",
         "--maildir", maildir, "--delete"},
        {{"PW", "p"}}, [&](pid_t pid) {
            // Once message 1 is stored, popctl is between messages.
            for (int i = 0; i < 1000 && ListDirectory(maildir + "/new").empty(); ++i) std::this_thread::sleep_for(10ms);
            ::kill(pid, SIGTERM);
        });
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(server.WaitDone()) << server.Transcript();
    const std::vector<std::string> lines = Lines(r.out);
    // Unlike a stop in a pause, a stop within a round leaves a line of its own.
    ASSERT_EQ(lines.size(), 1u) << r.out;
    EXPECT_TRUE(LogLine(lines[0], "127.0.0.1", "stopped: interrupted: the message being fetched was not kept, and "
                                               "nothing was deleted"))
        << lines[0];
    EXPECT_EQ(ListDirectory(maildir + "/new").size(), 1u);
    // A Maildir message is written in tmp and moved to new when complete, so an empty tmp means
    // that nothing half fetched was left behind.
    EXPECT_TRUE(ListDirectory(maildir + "/tmp").empty());
    // In POP3, deletions take effect only when the client sends QUIT. Ending without it leaves
    // both messages on the server, even under --delete.
    EXPECT_EQ(server.Transcript().find("QUIT"), std::string::npos) << server.Transcript();
    // The stored message has to be in the state file, or the next run would fetch it again.
    EXPECT_NE(ReadFile(maildir + "/.popctl-uids").find("\tuid-one\t"), std::string::npos);
}

// The units as installed, popctl's directory filled in, are what systemd
// takes: systemd-analyze verify has nothing to say of them.
TEST(WatchUnits, SystemdVerifiesTheInstalledForm) {
    // "command -v" is built into the shell, so it needs /bin/sh. Its output is the program's path
    // and a newline, which is cut off before the path is used below.
    const RunResult found = RunProgram("/bin/sh", {"-c", "command -v systemd-analyze"});
    if (found.status != 0) GTEST_SKIP() << "no systemd-analyze on this machine to verify the units with";
    TempDir units;
    std::vector<std::string> args = {"verify", "--man=no"};
    // A timer starts the service of the same name unless told otherwise, so the units are written
    // side by side and verified in one call.
    for (const char* unit : {"popctl.service", "popctl.timer", "popctl-watch.service"}) {
        std::string text = ReadFile(std::string(POP_TEST_SOURCE_DIR) + "/tools/popctl/systemd/" + unit);
        // The placeholder has 8 characters. Each search starts again from the front, so the loop
        // ends only if the directory put in does not itself contain "@bindir@".
        for (std::size_t at; (at = text.find("@bindir@")) != std::string::npos;) text.replace(at, 8, POP_TEST_BIN_DIR);
        WriteFile(units / unit, text);
        args.push_back(units / unit);
    }
    const RunResult r = RunProgram(found.out.substr(0, found.out.find('\n')), args);
    EXPECT_EQ(r.status, 0) << r.err;
    // Status 0 is not enough: remarks printed by a successful run make the test fail too.
    EXPECT_EQ(r.out + r.err, "");
}

}  // namespace
