// Delivery of the library's notifications: callbacks first, then the
// message sent to the notification window; holding drops them.
#include "library/popclient.h"
#include "platform/winsock.h"
#include "tests/fixtures/session_view.h"
#include "platform/window.h"
#include "tests/fixtures/dialog_server.h"
#include "tests/fixtures/event_loop.h"
#include "tests/fixtures/library_environment.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

// Checks how a session's notifications come out: NotifySession runs the callback registered for
// the code, then sends the message to the notification window, and both add a line to events, so
// one vector shows order and content together. The callback reaches the fixture through its user
// pointer, the window's handler through its captured this. SetUp allocates an unconnected session
// in handle_ and TearDown frees it; tests that need a live connection open a second session to a
// DialogServer and free that one themselves.
class Notify : public ::testing::Test {
protected:
    void SetUp() override {
        StartLibraryForTests();
        ASSERT_NE(window_, nullptr);
        handle_ = PopAllocSession();
        ASSERT_NE(handle_, -1);
    }
    void TearDown() override { PopFreeSession(handle_); }
    std::string Expected(const std::string& who, int code, int error) const {
        return who + " handle " + std::to_string(handle_) + " code " + std::to_string(code) + " error " +
               std::to_string(error);
    }

    // Records a notification callback's calls.
    static int RecordingCallback(int handle, int code, int error, void* self) {
        static_cast<Notify*>(self)->events.push_back("callback handle " + std::to_string(handle) + " code " +
                                                     std::to_string(code) + " error " + std::to_string(error));
        // The 0 differs from the window's 77, so the tests can tell whose answer NotifySession
        // returns.
        return 0;
    }

    // Must stay above recorder_, whose handler writes to it: members are destroyed in reverse
    // order, so the vector outlives the recorder.
    std::vector<std::string> events;
    // Records the notification messages and answers them with 77.
    HandlerWindow recorder_{[this](UINT message, WPARAM first, LPARAM second) -> std::optional<LRESULT> {
        if (message < 1024 || message == 2025) return std::nullopt;  // 2025: socket events passed on
        // The first parameter is the handle; the second packs the code in its low 16 bits and the
        // error in its high 16. Code 16 with error 26712 arrives as 26712 * 65536 + 16 =
        // 1750597648.
        events.push_back("message " + std::to_string(message) + " handle " + std::to_string(first) + " code " +
                         std::to_string(second & 0xFFFF) + " error " + std::to_string((second >> 16) & 0xFFFF));
        return 77;
    }};
    // Initialised from recorder_, so it has to be declared after it.
    HWND window_ = recorder_.Handle();
    int handle_ = -1;
};

TEST_F(Notify, CallbackFirstThenTheMessage) {
    ASSERT_EQ(PopSetNotifyWindow(handle_, window_, 2026), 0);
    ASSERT_EQ(PopSetNotifyCallback(handle_, POP_NOTIFY_READ | POP_NOTIFY_REPLY, RecordingCallback, this), 0);
    // With both a callback and a window set, the result is the window's 77, not the callback's 0.
    EXPECT_EQ(NotifySession(handle_, POP_NOTIFY_REPLY, POP_ERROR_INVALID_RESPONSE), 77);
    EXPECT_EQ(NotifySession(handle_, POP_NOTIFY_READ, 0), 77);
    EXPECT_EQ(NotifySession(handle_, POP_NOTIFY_CLOSE, 0), 77) << "no callback for code 2: the message alone";
    EXPECT_EQ(events, (std::vector<std::string>{
                          Expected("callback", 16, 26712), Expected("message 2026", 16, 26712),
                          Expected("callback", 4, 0), Expected("message 2026", 4, 0),
                          Expected("message 2026", 2, 0)}));

    events.clear();
    // Codes 128 and 0 yield 0 and reach neither the callback nor the window, although both are
    // still set.
    EXPECT_EQ(NotifySession(handle_, 128, 0), 0);
    EXPECT_EQ(NotifySession(handle_, 0, 0), 0);
    EXPECT_TRUE(events.empty());

    // Removing the callback of one code keeps the other.
    PopSetNotifyCallback(handle_, POP_NOTIFY_READ, nullptr, nullptr);
    // With the window gone too, a read notification has no receiver left and gives 0, while a
    // reply still reaches its callback.
    PopClearNotifyWindow(handle_);
    EXPECT_EQ(NotifySession(handle_, POP_NOTIFY_READ, 0), 0);
    NotifySession(handle_, POP_NOTIFY_REPLY, 0);
    EXPECT_EQ(events, (std::vector<std::string>{Expected("callback", 16, 0)}));
    EXPECT_EQ(NotifySession(handle_ + 1, POP_NOTIFY_READ, 0), -1);
    EXPECT_EQ(PopGetLastError(), POP_ERROR_INVALID_HANDLE);
}

TEST_F(Notify, WindowAndMessageNumberChecks) {
    // 1023 and 1024 sit on either side of the limit: numbers below 1024 belong to the system's own
    // window messages.
    EXPECT_EQ(PopSetNotifyWindow(handle_, window_, 1023), -1);
    EXPECT_EQ(PopGetLastError(), POP_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(PopSetNotifyWindow(handle_, window_, 1024), 0);
    EXPECT_EQ(PopSetNotifyWindow(handle_, nullptr, 5), 0) << "no window: any message";
    // A handle whose window has been destroyed is refused with the same code as a bad message
    // number.
    HWND gone = HiddenWindow(DefWindowProcA, "PopNotifyGone");
    DestroyWindow(gone);
    EXPECT_EQ(PopSetNotifyWindow(handle_, gone, 2026), -1);
    EXPECT_EQ(PopGetLastError(), POP_ERROR_INVALID_PARAMETER);
}

TEST_F(Notify, HoldingDropsNotificationsAndReplaysSocketEvents) {
    PopSetNotifyWindow(handle_, window_, 2026);
    // A blocking-mode session does not hold.
    EXPECT_EQ(PopHoldNotifications(handle_, TRUE), 0);
    // The hold call above returned 0 yet took no effect, so this message gets through.
    NotifySession(handle_, POP_NOTIFY_REPLY, 0);
    EXPECT_EQ(events.size(), 1u);

    DialogServer server;
    server.Send("+OK hi\r\n").Silence();
    server.Start();
    int handle = PopConnect("127.0.0.1", server.Port(), 5);
    ASSERT_NE(handle, -1);
    // Attaching takes the session out of blocking mode, which is what lets the hold below work.
    // Socket events use 2025 and notifications 2026, so the recorder can pass on the first and
    // record the second.
    ASSERT_EQ(PopAttachWindow(handle, window_, 2025), 0);
    EXPECT_EQ(PopGetAsyncWindow(handle), window_);
    EXPECT_EQ(PopFindSessionByWindow(window_), handle);
    PopSetNotifyWindow(handle, window_, 2026);
    events.clear();
    ASSERT_EQ(PopHoldNotifications(handle, TRUE), 0);
    EXPECT_EQ(NotifySession(handle, POP_NOTIFY_REPLY, 0), 0);
    EXPECT_TRUE(events.empty()) << "dropped while held";

    // Socket events that arrive meanwhile are kept and replayed on release:
    // a connect event with its error, then one read event.
    WPARAM socket = static_cast<WPARAM>(PopGetSocket(handle));
    // The read is sent before the connect on purpose: the replay must put the connect first
    // whatever the order of arrival.
    SendMessageA(window_, 2025, socket, winsock::FD_READ);
    SendMessageA(window_, 2025, socket, (10061 << 16) | winsock::FD_CONNECT);
    EXPECT_TRUE(events.empty());
    // Release posts the kept events instead of sending them, so they wait in the queue, where the
    // loop below takes them out without dispatching them.
    ASSERT_EQ(PopHoldNotifications(handle, FALSE), 0);
    std::vector<LPARAM> posted;
    MSG message;
    while (PeekMessageA(&message, window_, 2025, 2025, PM_REMOVE)) posted.push_back(message.lParam);
    EXPECT_EQ(posted, (std::vector<LPARAM>{(10061 << 16) | winsock::FD_CONNECT, winsock::FD_READ}));

    EXPECT_EQ(NotifySession(handle, POP_NOTIFY_REPLY, 0), 77);
    ASSERT_EQ(events.size(), 1u);
    // A read event while a message is being stored announces nothing.
    events.clear();
    PretendStoring(handle, true);
    SendMessageA(window_, 2025, socket, winsock::FD_READ);
    PretendStoring(handle, false);
    EXPECT_TRUE(events.empty());
    // The same event is announced once storing is over; the earlier one was dropped, not kept for
    // later.
    SendMessageA(window_, 2025, socket, winsock::FD_READ);
    EXPECT_EQ(events, (std::vector<std::string>{"message 2026 handle " + std::to_string(handle) + " code 4 error 0"}));
    // TearDown frees only handle_, so this second session is released here.
    PopFreeSession(handle);
}

TEST_F(Notify, RepliesReachTheWindowDuringAnExchange) {
    DialogServer server;
    server.Send("+OK hi\r\n").Reply("NOOP", "+OK\r\n").Reply("NOOP", "nonsense\r\n");
    server.Start();
    int handle = PopConnect("127.0.0.1", server.Port(), 5);
    ASSERT_NE(handle, -1);
    PopSetNotifyWindow(handle, window_, 2026);
    // No window is attached here, so the session stays in blocking mode, and the window still
    // hears of each reply. The greeting leaves no event because it was read before the window was
    // set.
    EXPECT_EQ(PopSendCommand(handle, "NOOP", nullptr), 1);
    // The unrecognised reply makes the command return 0 and its notification carry error 26712.
    EXPECT_EQ(PopSendCommand(handle, "NOOP", nullptr), 0);
    std::string h = std::to_string(handle);
    EXPECT_EQ(events, (std::vector<std::string>{"message 2026 handle " + h + " code 16 error 0",
                                                "message 2026 handle " + h + " code 16 error 26712"}));
    PopFreeSession(handle);
}

}  // namespace
