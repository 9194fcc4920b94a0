// The fault matrix: a whole blocking session (connect, login, list, header
// lookup, retrieve, store, delete, reset, submit, quit) is played once cleanly through the
// fault-injecting socket module, then once more for every socket call it
// made, with that one call failed. Each run must end with the code the
// failed step owes, send nothing after the failure, and leave no slot,
// descriptor or memory behind; a step the failure does not stop must still
// deliver every byte intact.
#include "tests/mailbox/fault_matrix.h"

#include "tests/fixtures/session_view.h"
#include "net/socket_layer.h"
#include "platform/winsock.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

enum Step { kConnect, kLogin, kList, kHeader, kRetrieve, kStore, kDelete, kReset, kSubmit, kQuit, kStepCount };
const char* const kStepNames[] = {"connect", "login", "list",  "header", "retrieve",
                                  "store",   "delete", "reset", "submit", "quit"};

class FaultMatrix : public FaultSocketTest {
protected:
    void SetUp() override {
        FaultSocketTest::SetUp();
        if (IsSkipped()) return;
        std::string base = (std::filesystem::temp_directory_path() / ("matrix-" + std::to_string(::getpid()))).string();
        storePath_ = base + ".store";
        submitPath_ = base + ".submit";
        std::ofstream(submitPath_, std::ios::binary) << kSubmitted;
    }
    void TearDown() override {
        FaultSocketTest::TearDown();
        std::filesystem::remove(storePath_);
        std::filesystem::remove(submitPath_);
    }

    struct Run {
        int failedStep = -1;  // the step that failed or stood with a code, -1 for none
        bool stood = false;   // that step reported success with a code recorded
        int code = 0;         // its last error
        std::string why;      // a step that succeeded with wrong results
        std::vector<std::string> log;
        std::vector<size_t> logAtStepEnd;
        std::vector<std::string> commands;
        std::vector<size_t> replyAt;  // the log's length as each reply was read
    };

    // Plays the session; the first step that fails ends it (its session is
    // freed, not disconnected, so nothing more is asked of it).
    Run Play() {
        Run run;
        ReplyLog replies{this, &run};
        std::filesystem::remove(storePath_);
        MailboxResponder server;
        int handle = -1;
        for (int step = 0; step < kStepCount && run.failedStep < 0; ++step) {
            bool ok = false;
            std::string why;
            switch (step) {
            case kConnect:
                // By name, so the look-up is one of the calls.
                handle = PopConnect("localhost", server.Port(), 5);
                ok = handle >= 0;
                if (ok) PopSetNotifyCallback(handle, POP_NOTIFY_REPLY, ReplyRead, &replies);
                break;
            case kLogin:
                PopSetLastError(0);  // a success keeps the code before it
                ok = PopLogin(handle, "tester", "secret") == 0;
                if (ok && PopGetLastError() != 0) {
                    // "STAT" failed and the login stands: its reply may still be
                    // owed, so nothing more is asked of this session.
                    run.stood = true;
                    ok = false;
                    if (PopGetMessageCount(handle) != 0) why = "counters set from a failed STAT";
                } else if (ok && PopGetMessageCount(handle) != 2) {
                    why = "login counted the messages wrongly";
                }
                break;
            case kList: {
                char uid[128] = "";
                int size = PopGetMessageSize(handle, 1);
                ok = size >= 0 && PopGetMessageUid(handle, 1, uid, sizeof uid) >= 0;
                if (ok && (size != static_cast<int>(kMessages[0].size()) || std::string(uid) != "uid-1"))
                    why = "listing gave size " + std::to_string(size) + " and uid \"" + uid + "\"";
                break;
            }
            case kHeader: {
                char value[64] = "";
                ok = PopGetHeaderValue(handle, 1, "Subject", value, sizeof value) >= 0;
                if (ok && std::string(value) != "one") why = "header lookup gave \"" + std::string(value) + "\"";
                break;
            }
            case kRetrieve: {
                DWORD size = 0;
                ok = PopRetrieveMessage(handle, 2, &size) == 0;
                std::string text;
                char buffer[1000];
                for (int r; ok && (r = PopReadData(handle, buffer, sizeof buffer)) != 0;) {
                    if (r < 0) ok = false;
                    else text.append(buffer, static_cast<size_t>(r));
                }
                if (ok && text != kMessages[1]) why = "retrieved " + std::to_string(text.size()) + " wrong bytes";
                break;
            }
            case kStore:
                ok = PopStoreMessage(handle, 1, storePath_.c_str()) == 0;
                if (ok && ReadFile(storePath_) != kMessages[0]) why = "stored a wrong message";
                break;
            case kDelete:
                ok = PopDeleteMessage(handle, 1) == 0;
                if (ok && PopGetMessageCount(handle) != 1) why = "delete left the count wrong";
                break;
            case kReset:
                PopSetLastError(0);
                ok = PopReset(handle) == 1;
                if (ok && PopGetLastError() != 0) {
                    // "STAT" failed after the "RSET" was taken: the reset stands.
                    run.stood = true;
                    ok = false;
                } else if (ok && PopGetMessageCount(handle) != 2) {
                    why = "reset left the count wrong";
                }
                break;
            case kSubmit:
                ok = PopSubmitMessage(handle, submitPath_.c_str()) == 0;
                break;
            case kQuit:
                ok = PopDisconnect(handle) == 0;
                handle = -1;
                break;
            }
            if (!ok) {
                run.failedStep = step;
                run.code = PopGetLastError();
                PopSetLastError(0);
            }
            if (!why.empty() && run.why.empty()) run.why = std::string(kStepNames[step]) + ": " + why;
            run.log = Log();
            run.logAtStepEnd.push_back(run.log.size());
        }
        if (handle >= 0) PopFreeSession(handle);
        server.Join();
        if (run.failedStep < 0 && server.Submitted() != kSubmitted && run.why.empty())
            run.why = "submit: the server got " + std::to_string(server.Submitted().size()) + " wrong bytes";
        run.commands = server.Commands();
        return run;
    }

    struct ReplyLog {
        FaultMatrix* matrix;
        Run* run;
    };
    static int ReplyRead(int, int, int, void* user) {
        auto* replies = static_cast<ReplyLog*>(user);
        replies->run->replyAt.push_back(replies->matrix->Log().size());
        return 0;
    }

    std::string storePath_;
    std::string submitPath_;
};

// The code a step owes when a socket call inside it fails; 0 where the
// call's failure must not stop the step. *stands: the step reports success
// with the code recorded (the login whose "STAT" failed).
int ExpectedCode(int step, const std::string& entry, int exchange, bool writeWait, bool* stands) {
    *stands = false;
    if (entry == "closesocket" || entry == "shutdown" || entry == "getsockopt" || entry == "WSACleanup" ||
        entry == "ioctlsocket")
        return 0;
    switch (step) {
    case kConnect:
        if (entry == "WSAStartup") return POP_ERROR_NETWORK_INIT;
        if (entry == "socket") return POP_ERROR_INVALID_SOCKET;
        if (entry == "gethostbyname") return POP_ERROR_INVALID_HOST;
        if (entry == "recv") return POP_ERROR_INVALID_RESPONSE;  // the greeting
        return entry == "select" ? -1 : POP_ERROR_CONNECT;      // -1: the connect wait or the greeting's
    case kLogin:
        // USER, PASS, then STAT, whose failure leaves the login standing.
        if (exchange == 0) return POP_ERROR_LOGIN;
        if (exchange == 1) return POP_ERROR_AUTH_FAILED;
        *stands = true;
        return entry == "send" ? POP_ERROR_WRITE : POP_ERROR_READ;
    case kReset:
        // "RSET", then "STAT", whose failure leaves the reset standing.
        if (exchange == 1) *stands = true;
        return entry == "send" ? POP_ERROR_WRITE : POP_ERROR_READ;
    case kQuit:
        return 0;  // a failed "QUIT" still frees the session
    default:
        // A wait for room to write (the submitted data) fails as the write.
        if (entry == "send" || writeWait) return POP_ERROR_WRITE;
        return POP_ERROR_READ;
    }
}

TEST_F(FaultMatrix, EveryCallFailedOnceEndsWithItsCodeAndSendsNothingAfter) {
    control_.reset();
    Run clean = Play();
    ASSERT_EQ(clean.failedStep, -1) << "the clean session failed in " << kStepNames[clean.failedStep] << " with "
                                    << clean.code;
    ASSERT_TRUE(clean.why.empty()) << clean.why;
    ASSERT_EQ(clean.logAtStepEnd.size(), static_cast<size_t>(kStepCount));

    int unreached = 0;
    int sites = FailEachCallOnce(
        control_, clean, kStepNames, [&] { return Play(); },
        [&](const std::string& entry, const Run& run, size_t failedAt) {
            int landedStep = 0;
            while (landedStep + 1 < static_cast<int>(run.logAtStepEnd.size()) &&
                   failedAt >= run.logAtStepEnd[static_cast<size_t>(landedStep)])
                ++landedStep;
            // Which command of the step the call served: a send starts the
            // next one, a wait or a read belongs to the last one sent.
            int exchange = entry == "send" ? 0 : -1;
            size_t stepStart = landedStep == 0 ? 0 : run.logAtStepEnd[static_cast<size_t>(landedStep - 1)];
            for (size_t i = stepStart; i < failedAt; ++i) exchange += run.log[i] == "send";

            bool stands = false;
            // In the submission every send after the answer to "XTND XMIT" is
            // data: a wait after that answer and before the last data block of
            // the clean run is a wait to write.
            auto countIn = [](const Run& r, const char* name, size_t from, size_t to) {
                int count = 0;
                for (size_t i = from; i < to && i < r.log.size(); ++i) count += r.log[i] == name;
                return count;
            };
            size_t cleanSubmit = clean.logAtStepEnd[kSubmit - 1];
            bool answered = std::any_of(run.replyAt.begin(), run.replyAt.end(),
                                        [&](size_t at) { return at > stepStart && at <= failedAt; });
            bool writeWait = entry == "select" && landedStep == kSubmit && answered &&
                             countIn(run, "send", stepStart, failedAt) <
                                 countIn(clean, "send", cleanSubmit, clean.logAtStepEnd[kSubmit]);
            int expected = ExpectedCode(landedStep, entry, exchange, writeWait, &stands);
            EXPECT_TRUE(run.why.empty()) << run.why;
            if (expected == 0) {
                EXPECT_EQ(run.failedStep, -1) << "stopped in " << kStepNames[run.failedStep] << " with " << run.code;
            } else {
                EXPECT_EQ(run.failedStep, landedStep) << "code " << run.code;
                EXPECT_EQ(run.stood, stands) << (stands ? "failed instead of standing" : "reported success");
                if (expected > 0) {
                    EXPECT_EQ(run.code, expected);
                } else {
                    EXPECT_TRUE(run.code == POP_ERROR_CONNECT || run.code == POP_ERROR_INVALID_RESPONSE) << run.code;
                }
                // Nothing goes out after the failure: no command line, no data
                // and no terminator that the server could take for one.
                for (size_t i = failedAt + 1; i < run.log.size(); ++i)
                    EXPECT_NE(run.log[i], "send") << "call " << i << " sent after the failure";
                // The server saw no more command lines than were sent before.
                size_t sent = 0;
                for (size_t i = 0; i < failedAt; ++i) sent += run.log[i] == "send";
                EXPECT_LE(run.commands.size(), sent);
            }
        },
        &unreached);
    EXPECT_GT(sites, 40) << "the session made fewer socket calls than it should";
    std::printf("fault matrix: %d call sites failed once each (%d not reached again in 5 runs)\n", sites, unreached);

    ExpectNoSlotLeftTaken();
}

}  // namespace

namespace {

class UnreadAnswer : public MailboxDialog {};

// An answer to "UIDL" that times out may still come: sending "RETR" then
// would take it for the answer to "RETR" and the real answer for the
// message's first line. The retrieval stops with the time-out instead.
TEST_F(UnreadAnswer, UidlTimedOutStopsTheRetrievalBeforeRetr) {
    LoginScript()
        .Reply("LIST 1", "+OK 1 6\r\n")
        .Expect("UIDL 1")
        .Delay(std::chrono::milliseconds(1500))
        .Send("+OK 1 late\r\n")
        .Silence(std::chrono::milliseconds(1500));
    int handle = Open(true, false);
    ASSERT_GE(handle, 0);
    PopSetTimeout(handle, 1);
    EXPECT_EQ(PopRetrieveMessage(handle, 1, nullptr), -1);
    EXPECT_EQ(PopGetLastError(), POP_ERROR_TIMEOUT);
    PopFreeSession(handle);
    EXPECT_TRUE(server.WaitDone()) << server.Transcript();
    EXPECT_EQ(server.Received().find("RETR"), std::string::npos) << server.Transcript();
}

}  // namespace
