// The fault matrix in non-blocking mode: a session (connect completed by
// its event, login, a retrieval read from read events, quit) is played
// once cleanly through the fault-injecting socket module, then once more
// for every socket call it made, with that one call failed. Whatever the
// call, the host must hear of the failure (no wait for an event that never
// comes), the data it was given must be the message's own bytes (all of
// them only when it was told the message ended), nothing may go out after
// a reported failure, and no slot or descriptor may be left behind.
#include "tests/mailbox/fault_matrix.h"

#include "platform/winsock.h"
#include "tests/fixtures/session_view.h"
#include "net/socket_layer.h"
#include "tests/fixtures/event_loop.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace {

enum Step { kConnect, kLogin, kRetrieve, kQuit, kStepCount };
const char* const kStepNames[] = {"connect", "login", "retrieve", "quit"};
constexpr UINT kSocketMessage = 2025;
constexpr auto kEventLimit = std::chrono::milliseconds(8000);

// What the host learns from the session's notifications.
struct Host {
    int connectError = -1;  // notification 1's error, -1 before it came
    bool closed = false;    // notification 2
    std::string data;       // the retrieval's bytes, as read in the handlers
    bool finished = false;  // the reader returned 0: the message ended
    int failure = 0;        // a read that failed for a reason other than "nothing yet"

    bool Ended() const { return finished || failure != 0 || closed; }

    static int OnConnect(int, int, int error, void* self) {
        static_cast<Host*>(self)->connectError = error;
        return 0;
    }
    static int OnClose(int, int, int, void* self) {
        static_cast<Host*>(self)->closed = true;
        return 0;
    }
    // Reads what is announced; "nothing yet" is told apart from a failure
    // by the socket layer's own error number, as a careful host does.
    static int OnRead(int handle, int, int, void* self) {
        auto* host = static_cast<Host*>(self);
        int multiLine = 0;
        if (host->finished || host->failure != 0 || PopGetMultiLine(handle, &multiLine) != 0 || !multiLine) return 0;
        char buffer[4096];
        for (;;) {
            net::WSASetLastError(0);
            int got = PopReadData(handle, buffer, sizeof buffer);
            if (got == 0) {
                host->finished = true;
                return 0;
            }
            if (got < 0) {
                int code = PopGetLastError();
                if (code != POP_ERROR_READ || net::WSAGetLastError() != winsock::WSAEWOULDBLOCK)
                    host->failure = code != 0 ? code : -1;
                return 0;
            }
            host->data.append(buffer, static_cast<size_t>(got));
        }
    }
};

class NonBlockingFaultMatrix : public FaultSocketTest {
protected:
    void SetUp() override {
        FaultSocketTest::SetUp();
        if (IsSkipped()) return;
        window_ = HiddenWindow(DefWindowProcA, "PopFaultMatrixWindow");
        ASSERT_NE(window_, nullptr);
    }
    void TearDown() override {
        if (window_ != nullptr) DestroyWindow(window_);
        FaultSocketTest::TearDown();
    }

    struct Run {
        int failedStep = -1;  // the first step that reported a failure
        int code = 0;         // what it reported
        std::string why;      // a broken promise: a hang, wrong bytes
        std::vector<std::string> log;
        std::vector<size_t> logAtStepEnd;
    };

    Run Play() {
        Run run;
        Host host;
        MailboxResponder server;
        int handle = -1;
        for (int step = 0; step < kStepCount && run.failedStep < 0 && run.why.empty(); ++step) {
            bool ok = false;
            switch (step) {
            case kConnect:
                handle = PopConnect("127.0.0.1", server.Port(), 5, window_, kSocketMessage);
                if (handle < 0) break;
                PopSetNotifyCallback(handle, POP_NOTIFY_CONNECT, Host::OnConnect, &host);
                PopSetNotifyCallback(handle, POP_NOTIFY_CLOSE, Host::OnClose, &host);
                PopSetNotifyCallback(handle, POP_NOTIFY_READ, Host::OnRead, &host);
                if (!PumpUntil([&] { return host.connectError != -1 || host.closed; }, kEventLimit)) {
                    run.why = "no connect event came";
                    break;
                }
                ok = host.connectError == 0;
                if (!ok) PopSetLastError(host.connectError != -1 ? host.connectError : POP_ERROR_CLOSED);
                break;
            case kLogin:
                PopSetLastError(0);
                // A login whose "STAT" failed stands with the code recorded.
                ok = PopLogin(handle, "tester", "secret") == 0 && PopGetLastError() == 0;
                if (ok && PopGetMessageCount(handle) != 2) run.why = "login counted the messages wrongly";
                break;
            case kRetrieve: {
                // Asked by number of a listed message: "LIST 2", "UIDL 2",
                // then "RETR 2", whose data the handlers read.
                if (PopRetrieveMessage(handle, 2, nullptr) != 0) break;
                if (!PumpUntil([&] { return host.Ended(); }, kEventLimit)) {
                    run.why = "the retrieval neither ended nor failed; " + std::to_string(host.data.size()) +
                              " bytes read";
                    break;
                }
                if (kMessages[1].compare(0, host.data.size(), host.data) != 0) {
                    run.why = "the host was given bytes that are not the message's";
                } else if (host.finished && host.data != kMessages[1]) {
                    run.why = "the message ended after " + std::to_string(host.data.size()) + " of " +
                              std::to_string(kMessages[1].size()) + " bytes";
                }
                ok = host.finished;
                if (!ok) PopSetLastError(host.failure != 0 ? host.failure : POP_ERROR_CLOSED);
                break;
            }
            case kQuit:
                ok = PopDisconnect(handle) == 0;
                handle = -1;
                break;
            }
            if (!ok && run.why.empty()) {
                run.failedStep = step;
                run.code = PopGetLastError();
                if (run.code == 0) run.why = std::string(kStepNames[step]) + " failed without a code";
            }
            run.log = Log();
            run.logAtStepEnd.push_back(run.log.size());
        }
        if (handle >= 0) PopFreeSession(handle);
        server.Join();
        return run;
    }

    HWND window_ = nullptr;
};

// Calls whose failure costs nothing the host can see: the session must
// still deliver the whole message.
bool Harmless(const std::string& entry) {
    return entry == "closesocket" || entry == "shutdown" || entry == "WSACleanup";
}

TEST_F(NonBlockingFaultMatrix, EveryCallFailedOnceIsReportedAndNeverCorruptsTheMessage) {
    control_.reset();
    Run clean = Play();
    ASSERT_TRUE(clean.why.empty()) << clean.why;
    ASSERT_EQ(clean.failedStep, -1) << "the clean session failed in " << kStepNames[clean.failedStep] << " with "
                                    << clean.code;

    int unreached = 0;
    int sites = FailEachCallOnce(
        control_, clean, kStepNames, [&] { return Play(); },
        [&](const std::string& entry, const Run& run, size_t failedAt) {
            EXPECT_TRUE(run.why.empty()) << run.why;
            if (Harmless(entry)) {
                EXPECT_EQ(run.failedStep, -1) << "stopped in " << kStepNames[run.failedStep] << " with " << run.code;
            } else if (run.failedStep >= 0) {
                // The host stopped at the failure: nothing may follow it on the wire.
                for (size_t i = failedAt + 1; i < run.log.size(); ++i)
                    EXPECT_NE(run.log[i], "send") << "call " << i << " sent after the failure";
            }
        },
        &unreached);
    EXPECT_GT(sites, 20) << "the session made fewer socket calls than it should";
    std::printf("non-blocking fault matrix: %d call sites failed once each (%d not reached again in 5 runs)\n", sites,
                unreached);

    ExpectNoSlotLeftTaken();
}

}  // namespace
