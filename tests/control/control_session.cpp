/*
 * Sets up a control and the scripted login dialogue, and runs a test's own function from the
 * message loop. A HostTask stores its address in a window that is not shown; Post just queues a
 * message, so the function runs later, when that window's messages are dispatched, and the object
 * must still exist then.
 */
#include "tests/control/control_session.h"

#include "platform/window.h"

void PointAt(ControlHost& host, int port) {
    host.Put("HostAddress", Text("127.0.0.1"));
    host.Put("RemotePort", Short(static_cast<short>(port)));
    host.Put("Username", Text("ann"));
    host.Put("Password", Text("pw"));
    host.Put("Timeout", Short(5));
}

void ScriptLogin(DialogServer& server, const std::string& stat) {
    server.Send("+OK ready\r\n").Reply("USER ann", "+OK\r\n").Reply("PASS pw", "+OK\r\n").Reply("STAT", stat);
}

namespace {
constexpr UINT kRunTask = 0x8001;
}

HostTask::HostTask(std::function<void()> task) : task_(std::move(task)) {
    // The static initializer runs once per process, since a second registration of the same class
    // name would fail.
    static const bool registered = [] {
        WNDCLASSA windowClass{};
        windowClass.lpfnWndProc = &HostTask::Procedure;
        windowClass.lpszClassName = "ControlTestHostTask";
        return RegisterClassA(&windowClass) != 0;
    }();
    EXPECT_TRUE(registered);
    window_ = CreateWindowExA(0, "ControlTestHostTask", "", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
    SetWindowLongA(window_, GWL_USERDATA, reinterpret_cast<intptr_t>(this));
}

HostTask::~HostTask() { DestroyWindow(window_); }

void HostTask::Post() { PostMessageA(window_, kRunTask, 0, 0); }

LRESULT HostTask::Procedure(HWND window, UINT message, WPARAM first, LPARAM second) {
    if (message == kRunTask) {
        reinterpret_cast<HostTask*>(GetWindowLongA(window, GWL_USERDATA))->task_();
        return 0;
    }
    return DefWindowProcA(window, message, first, second);
}
