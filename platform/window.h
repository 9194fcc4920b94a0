// Windows with an owner thread and a replaceable window procedure, and a
// message queue per thread.
#pragma once

#include "platform/win_types.h"

struct WNDCLASSA {
    UINT style;
    WNDPROC lpfnWndProc;
    int cbClsExtra;
    int cbWndExtra;
    HINSTANCE hInstance;
    void* hIcon;
    void* hCursor;
    void* hbrBackground;
    const char* lpszMenuName;
    const char* lpszClassName;
};
BOOL RegisterClassA(const WNDCLASSA* windowClass);

// A window of an unregistered class gets DefWindowProcA. Windows are never
// shown; the position and size are kept only for the callers that pass them.
HWND CreateWindowExA(DWORD exStyle, const char* className, const char* windowName, DWORD style,
                     int x, int y, int width, int height, HWND parent, void* menu,
                     HINSTANCE instance, void* param);
// Sends WM_DESTROY, then WM_NCDESTROY (0x82) as the last message of the window.
BOOL DestroyWindow(HWND window);
BOOL IsWindow(HWND window);
DWORD GetWindowThreadProcessId(HWND window, DWORD* processId);

constexpr int GWL_WNDPROC = -4;
constexpr int GWL_USERDATA = -21;
intptr_t GetWindowLongA(HWND window, int index);
intptr_t SetWindowLongA(HWND window, int index, intptr_t value);  // returns the old value
LRESULT CallWindowProcA(WNDPROC procedure, HWND window, UINT message, WPARAM first, LPARAM second);
LRESULT DefWindowProcA(HWND window, UINT message, WPARAM first, LPARAM second);

// Posting queues on the window's owner thread; a null window posts to the
// calling thread. Sending runs the procedure at once on the owner thread;
// a sender waiting for another thread runs the messages sent to its own.
BOOL PostMessageA(HWND window, UINT message, WPARAM first, LPARAM second);
LRESULT SendMessageA(HWND window, UINT message, WPARAM first, LPARAM second);

constexpr UINT PM_NOREMOVE = 0;
constexpr UINT PM_REMOVE = 1;
BOOL PeekMessageA(MSG* message, HWND window, UINT filterMin, UINT filterMax, UINT removeFlags);
// Waits without spinning; returns 0 for WM_QUIT, -1 on bad arguments.
BOOL GetMessageA(MSG* message, HWND window, UINT filterMin, UINT filterMax);
BOOL TranslateMessage(const MSG* message);
LRESULT DispatchMessageA(const MSG* message);
void PostQuitMessage(int exitCode);

constexpr UINT WM_CLOSE = 0x0010;

// The queue's wait, shared with the socket library so that its blocking
// calls and the queue watch the same things.
//
// An event source (the socket library) names, per thread, descriptors whose
// readiness it turns into posted messages (WSAAsyncSelect). Every wait of a
// thread's queue, and every PeekMessageA, watches them for that thread.
struct pollfd;
struct QueueEventSource {
    // Fills at most room descriptors to watch for the windows of thread.
    size_t (*collect)(DWORD thread, pollfd* fds, size_t room);
    // Called on thread with the descriptors of collect after a poll; posts
    // the messages of those that are ready.
    void (*deliver)(DWORD thread, const pollfd* fds, size_t count);
};
void SetQueueEventSource(const QueueEventSource* source);

// Counts the messages posted or sent to the calling thread so far (and the
// answers to the messages it sent to other threads).
DWORD GetQueueSequence();
// Wakes the thread's waits so they collect the event source's descriptors
// afresh (a registration changed).
void WakeThreadQueue(DWORD thread);
// Takes out of the window's queue the messages posted to it with this
// number and first argument that no one has taken yet: the events of a
// socket whose registration ended (cancelled, moved, or the socket closed),
// which would otherwise reach whoever uses the window and the socket
// number next.
void RemovePostedMessages(HWND window, UINT message, WPARAM first);

constexpr int QUEUE_WAIT_FAILED = -1;
constexpr int QUEUE_WAIT_TIMEOUT = 0;
constexpr int QUEUE_WAIT_DESCRIPTORS = 1;
constexpr int QUEUE_WAIT_MESSAGE = 2;
// Waits without spinning until one of fds is ready (their revents are set),
// a message is posted or sent to the calling thread after sequence was read
// (GetQueueSequence), or timeoutMicroseconds pass (negative: no limit).
int MsgWaitForDescriptors(DWORD sequence, pollfd* fds, size_t count, int64_t timeoutMicroseconds);
