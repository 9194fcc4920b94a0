// Windows and message queues: destruction order, subclassing, posted and
// sent messages, filters, and a waiting thread woken by a post.
#include "platform/base.h"
#include "platform/window.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <thread>
#include <vector>

namespace {

// Log shared by the procedures below and appended to without a lock, so windows that use them have
// to handle their messages on the test's thread. Tests that compare it clear it first.
std::vector<UINT> calls;
// The procedure that Subclass hands on to; it has to be set before a subclassed window receives
// its first message.
WNDPROC previous = nullptr;

LRESULT Recording(HWND, UINT message, WPARAM first, LPARAM) {
    calls.push_back(message);
    // Doubling the argument lets a test tell a result that came from here from a plain 0.
    return static_cast<LRESULT>(first) * 2;
}

LRESULT Subclass(HWND window, UINT message, WPARAM first, LPARAM second) {
    // The offset marks entries made here, so one log shows both which procedure ran and in what
    // order.
    calls.push_back(message + 1000);
    return CallWindowProcA(previous, window, message, first, second);
}

HWND NewWindow(WNDPROC procedure) {
    HWND window = CreateWindowExA(0, nullptr, nullptr, 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
    // The procedure is installed after creation, so it never sees messages sent while the window
    // is being made. With null the window keeps its default, DefWindowProcA.
    if (procedure) SetWindowLongA(window, GWL_WNDPROC, reinterpret_cast<intptr_t>(procedure));
    return window;
}

TEST(Window, DestroyEndsWithNcDestroyAndTheWindowIsGoneAfter) {
    calls.clear();
    HWND window = NewWindow(Recording);
    ASSERT_TRUE(IsWindow(window));
    DWORD process = 0;
    EXPECT_EQ(GetWindowThreadProcessId(window, &process), GetCurrentThreadId());
    EXPECT_EQ(process, static_cast<DWORD>(::getpid()));
    // Left in the queue on purpose: destroying the window has to discard it undelivered, so it
    // appears neither in calls nor in the later peek.
    PostMessageA(window, WM_USER, 0, 0);
    EXPECT_TRUE(DestroyWindow(window));
    EXPECT_EQ(calls, (std::vector<UINT>{WM_DESTROY, WM_NCDESTROY}));
    EXPECT_FALSE(IsWindow(window));
    EXPECT_FALSE(DestroyWindow(window));
    MSG message;
    EXPECT_FALSE(PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) << "a message for the destroyed window stayed";
    EXPECT_FALSE(PostMessageA(window, WM_USER, 0, 0));
    // Recording would have answered 2 for the argument 1, so 0 shows that no procedure ran.
    EXPECT_EQ(SendMessageA(window, WM_USER, 1, 0), 0);
}

TEST(Window, SubclassedProcedurePassesOnAndIsRestored) {
    calls.clear();
    HWND window = NewWindow(Recording);
    // SetWindowLongA returns the value it replaces, which is how the subclass learns where to pass
    // messages on. No message reaches the window before previous is assigned.
    previous = reinterpret_cast<WNDPROC>(SetWindowLongA(window, GWL_WNDPROC, reinterpret_cast<intptr_t>(&Subclass)));
    EXPECT_EQ(previous, &Recording);
    EXPECT_EQ(GetWindowLongA(window, GWL_WNDPROC), reinterpret_cast<intptr_t>(&Subclass));
    // The 21 goes through Subclass to Recording, which doubles it, and the 42 travels back the
    // same way.
    EXPECT_EQ(SendMessageA(window, WM_USER, 21, 0), 42);
    EXPECT_EQ(calls, (std::vector<UINT>{WM_USER + 1000, WM_USER}));
    SetWindowLongA(window, GWL_WNDPROC, reinterpret_cast<intptr_t>(previous));
    calls.clear();
    SendMessageA(window, WM_USER, 0, 0);
    EXPECT_EQ(calls, (std::vector<UINT>{WM_USER}));
    EXPECT_EQ(SetWindowLongA(window, GWL_USERDATA, 7), 0);
    EXPECT_EQ(GetWindowLongA(window, GWL_USERDATA), 7);
    DestroyWindow(window);
}

TEST(Window, RegisteredClassGivesItsProcedure) {
    WNDCLASSA windowClass{};
    windowClass.lpfnWndProc = Recording;
    windowClass.lpszClassName = "RecordingClass";
    ASSERT_TRUE(RegisterClassA(&windowClass));
    // A class name can be registered only once, so a second attempt fails even with identical
    // contents.
    EXPECT_FALSE(RegisterClassA(&windowClass));
    HWND window = CreateWindowExA(0, "RecordingClass", nullptr, 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(GetWindowLongA(window, GWL_WNDPROC), reinterpret_cast<intptr_t>(&Recording));
    HWND plain = NewWindow(nullptr);
    EXPECT_EQ(GetWindowLongA(plain, GWL_WNDPROC), reinterpret_cast<intptr_t>(&DefWindowProcA));
    DestroyWindow(window);
    DestroyWindow(plain);
}

TEST(Window, PeekFiltersByWindowAndRangeAndKeepsOrder) {
    calls.clear();
    HWND a = NewWindow(Recording);
    HWND b = NewWindow(Recording);
    PostMessageA(a, WM_USER + 1, 1, 0);
    PostMessageA(b, WM_USER + 2, 2, 0);
    PostMessageA(a, WM_USER + 3, 3, 0);
    PostMessageA(nullptr, WM_USER + 4, 4, 0);
    MSG message;
    // PM_NOREMOVE leaves the message queued, which is why 2 turns up again in the final order.
    ASSERT_TRUE(PeekMessageA(&message, b, 0, 0, PM_NOREMOVE));
    EXPECT_EQ(message.wParam, 2u);
    // Both ends of the range are included. Messages 3 and 4 both match, and the one posted first
    // is returned.
    ASSERT_TRUE(PeekMessageA(&message, nullptr, WM_USER + 3, WM_USER + 4, PM_REMOVE));
    EXPECT_EQ(message.wParam, 3u);
    ASSERT_TRUE(PeekMessageA(&message, reinterpret_cast<HWND>(-1), 0, 0, PM_REMOVE));  // thread messages only
    EXPECT_EQ(message.wParam, 4u);
    std::vector<WPARAM> order;
    while (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) {
        order.push_back(message.wParam);
        DispatchMessageA(&message);
    }
    EXPECT_EQ(order, (std::vector<WPARAM>{1, 2}));
    EXPECT_EQ(calls, (std::vector<UINT>{WM_USER + 1, WM_USER + 2}));
    DestroyWindow(a);
    DestroyWindow(b);
}

// Removing a socket's queued events takes exactly the messages of that
// window, number and first argument, from another thread too, and keeps the
// order of the rest.
TEST(Window, RemovePostedMessagesTakesOnlyExactMatches) {
    HWND a = NewWindow(Recording);
    HWND b = NewWindow(Recording);
    PostMessageA(a, WM_USER, 7, 1);
    PostMessageA(a, WM_USER, 8, 2);
    PostMessageA(b, WM_USER, 7, 3);
    PostMessageA(a, WM_USER + 1, 7, 4);
    PostMessageA(a, WM_USER, 7, 5);
    // The messages sit in the queue of the thread that created the windows, so the call has to
    // reach a queue other than its caller's.
    std::thread other([a] { RemovePostedMessages(a, WM_USER, 7); });
    other.join();
    // The last argument numbers the posts. 1 and 5 match and go; 2 differs in the first argument,
    // 3 in the window and 4 in the message number.
    std::vector<LPARAM> left;
    MSG message;
    while (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) left.push_back(message.lParam);
    EXPECT_EQ(left, (std::vector<LPARAM>{2, 3, 4}));
    DestroyWindow(a);
    RemovePostedMessages(a, WM_USER, 7);  // a window that is gone: nothing to do
    DestroyWindow(b);
}

TEST(Window, GetMessageSleepsUntilAnotherThreadPosts) {
    HWND window = NewWindow(Recording);
    std::thread poster([window] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        PostMessageA(window, WM_USER + 9, 5, 6);
    });
    // Measures processor time of this thread, not elapsed time: a wait that spun for the 100 ms
    // would use far more than the 30 ms allowed below, while a sleeping one uses almost none.
    timespec cpuBefore{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpuBefore);
    MSG message{};
    EXPECT_EQ(GetMessageA(&message, nullptr, 0, 0), TRUE);
    timespec cpuAfter{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpuAfter);
    poster.join();
    EXPECT_EQ(message.hwnd, window);
    EXPECT_EQ(message.message, WM_USER + 9);
    EXPECT_EQ(message.lParam, 6);
    double cpuMs = (cpuAfter.tv_sec - cpuBefore.tv_sec) * 1000.0 + (cpuAfter.tv_nsec - cpuBefore.tv_nsec) / 1e6;
    EXPECT_LT(cpuMs, 30.0);
    PostQuitMessage(3);
    // The quit request makes GetMessageA return FALSE with the exit code in wParam. An invalid
    // window gives -1, which counts as true, so message loops have to test for a result above 0.
    EXPECT_EQ(GetMessageA(&message, nullptr, 0, 0), FALSE);
    EXPECT_EQ(message.wParam, 3u);
    EXPECT_EQ(GetMessageA(&message, reinterpret_cast<HWND>(0x77), 0, 0), -1);
    DestroyWindow(window);
}

TEST(Window, SendFromAnotherThreadRunsOnTheOwnerAndReturnsTheResult) {
    HWND window = NewWindow(nullptr);
    // Static because the procedure is a lambda without captures, which is what allows it to become
    // a plain function pointer.
    static std::atomic<DWORD> ranOn{0};
    SetWindowLongA(window, GWL_WNDPROC, reinterpret_cast<intptr_t>(+[](HWND, UINT, WPARAM first, LPARAM) -> LRESULT {
                       ranOn = GetCurrentThreadId();
                       return static_cast<LRESULT>(first) + 1;
                   }));
    std::atomic<LRESULT> result{0};
    std::thread sender([&] { result = SendMessageA(window, WM_USER, 41, 0); });
    MSG message;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (result == 0 && std::chrono::steady_clock::now() < end) {
        // Read before the peek, so that a message arriving between the peek and the wait still
        // ends the wait at once instead of being slept through.
        DWORD sequence = GetQueueSequence();
        // The sent message runs inside PeekMessageA, which need not return anything for it. The
        // wait is limited to 100 ms because result is stored by the sender only after the reply,
        // and the loop has to look at it again.
        if (!PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) MsgWaitForDescriptors(sequence, nullptr, 0, 100000);
    }
    sender.join();
    EXPECT_EQ(result, 42);
    EXPECT_EQ(ranOn, GetCurrentThreadId());
    DestroyWindow(window);
}

TEST(Window, SenderWaitingForAnotherThreadRunsMessagesSentBackToIt) {
    // The owner of the target sends back to the waiting sender's window, as
    // a procedure that asks its caller's window something does.
    static HWND senderWindow = NewWindow(+[](HWND, UINT, WPARAM first, LPARAM) -> LRESULT {
        return static_cast<LRESULT>(first) * 10;
    });
    std::atomic<HWND> target{nullptr};
    std::thread owner([&] {
        HWND window = NewWindow(+[](HWND, UINT message, WPARAM first, LPARAM) -> LRESULT {
            if (message == WM_CLOSE) PostQuitMessage(0);
            // For the argument 4 the sender's window answers 40 and this adds 1, giving the 41
            // expected below. The inner send can finish only if the test thread serves it while
            // blocked in its own send.
            return message == WM_USER ? SendMessageA(senderWindow, WM_USER + 1, first, 0) + 1 : 0;
        });
        // Published once the window exists; the test thread waits for this before it sends.
        target = window;
        MSG message;
        while (GetMessageA(&message, nullptr, 0, 0) > 0) DispatchMessageA(&message);
        DestroyWindow(window);
    });
    while (target.load() == nullptr) std::this_thread::yield();
    std::atomic<bool> done{false};
    // Two sends stuck on each other would hang the test for good. The process is ended directly,
    // because threads blocked like that could never be joined.
    std::thread watchdog([&] {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        while (!done && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (!done) {
            std::fprintf(stderr, "the two sends wait for each other\n");
            std::_Exit(1);
        }
    });
    EXPECT_EQ(SendMessageA(target, WM_USER, 4, 0), 41);
    // Has to come before the join, or the watchdog would run out its three seconds and end the
    // process.
    done = true;
    watchdog.join();
    // The owner's loop dispatches this, its procedure asks to quit, GetMessageA returns 0, and the
    // thread then destroys the window it created.
    PostMessageA(target, WM_CLOSE, 0, 0);
    owner.join();
    DestroyWindow(senderWindow);
}

TEST(Window, WaitEndsForADescriptorOrTheTimeOut) {
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    pollfd fd{pipeFds[0], POLLIN, 0};
    // One reading serves all three waits: nothing is posted before the first two, and the post
    // before the last one makes it out of date.
    DWORD sequence = GetQueueSequence();
    auto start = std::chrono::steady_clock::now();
    // The time-out is in microseconds, so this waits 30 ms; the check below allows one millisecond
    // less.
    EXPECT_EQ(MsgWaitForDescriptors(sequence, &fd, 1, 30000), QUEUE_WAIT_TIMEOUT);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(29));
    ASSERT_EQ(::write(pipeFds[1], "x", 1), 1);
    // With -1 there is no time limit, so the wait can end only because the byte is already in the
    // pipe.
    EXPECT_EQ(MsgWaitForDescriptors(sequence, &fd, 1, -1), QUEUE_WAIT_DESCRIPTORS);
    EXPECT_TRUE(fd.revents & POLLIN);
    PostMessageA(nullptr, WM_USER, 0, 0);
    // The message was posted before the wait began, yet the older sequence number lets the wait
    // notice it and return at once.
    EXPECT_EQ(MsgWaitForDescriptors(sequence, nullptr, 0, -1), QUEUE_WAIT_MESSAGE);
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
}

}  // namespace
