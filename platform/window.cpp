// Windows, window procedures and a message queue per thread. A queue wakes
// its waiting thread through an eventfd; the wait also watches the
// descriptors of the event source (the socket library's WSAAsyncSelect).
#include "platform/window.h"

#include "platform/base.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

// Reached through a shared_ptr, so a record found by FindWindow outlives its removal from the map.
// The thread is fixed before the record is published and may be read without a lock; the other
// fields are used under WindowState::lock.
struct Window {
    DWORD thread = 0;
    WNDPROC procedure = nullptr;
    intptr_t userData = 0;
    // Makes destruction happen once: a window procedure that calls DestroyWindow again while
    // handling WM_DESTROY gets TRUE and no second round of messages.
    bool destroying = false;
};

struct Queue;

// Shared by the sender and the receiving queue. Once queued, result and done are guarded by the
// receiver's lock, not the sender's.
struct SentMessage {
    HWND window;
    UINT message;
    WPARAM first;
    LPARAM second;
    LRESULT result = 0;
    bool done = false;
    std::shared_ptr<Queue> sender;  // woken when done
};

// The lock guards posted, sent and alive. The thread and wakeFd are set before the queue enters
// the map and don't change afterwards.
struct Queue {
    DWORD thread = 0;
    std::mutex lock;
    std::deque<MSG> posted;
    std::deque<std::shared_ptr<SentMessage>> sent;
    int wakeFd = -1;
    // Counts arrivals so that a wake-up can't be missed: a waiter reads it, looks at its queue,
    // then passes the value to the wait, which returns at once if the count has moved on.
    std::atomic<DWORD> sequence{0};
    bool alive = true;
    // Closed with the last reference: a poster that found the queue alive
    // may still write its wake-up after the thread has ended, and must not
    // meet a descriptor number handed out again.
    ~Queue() {
        if (wakeFd >= 0) ::close(wakeFd);
    }
};

// One lock covers the three maps. It isn't held together with a queue's lock, nor while a window
// procedure runs; keep it so to avoid deadlocks.
struct WindowState {
    std::mutex lock;
    std::unordered_map<uintptr_t, std::shared_ptr<Window>> windows;
    std::unordered_map<DWORD, std::shared_ptr<Queue>> queues;
    std::unordered_map<std::string, WNDPROC> classes;
    // Handles start above zero, so none is null, and go up by 4 per window: 0x1000, 0x1004,
    // 0x1008. They aren't given out again after a window is destroyed, so a stale handle finds
    // nothing.
    uintptr_t nextWindow = 0x1000;
    std::atomic<const QueueEventSource*> source{nullptr};
};

// Never destroyed: queues of threads that end during process exit still
// reach it.
WindowState& State() {
    static WindowState* state = new WindowState;
    return *state;
}

// Adds one to the eventfd's counter, which keeps the descriptor readable until Drain. Several
// wake-ups before a read merge into one.
void Wake(Queue& queue) {
    uint64_t one = 1;
    ssize_t written = ::write(queue.wakeFd, &one, sizeof one);
    (void)written;  // a full counter already wakes the reader
}

// One read resets the whole counter to zero. The descriptor is non-blocking, so the call returns
// even when the counter is already zero.
void Drain(Queue& queue) {
    uint64_t value;
    ssize_t got = ::read(queue.wakeFd, &value, sizeof value);
    (void)got;
}

// Wakes the thread that waits for a sent message's result.
void Answered(SentMessage& sent) {
    // The sender is reset below, so a second call for the same message does nothing. The sequence
    // goes up before the wake-up, so the woken thread finds it changed.
    if (!sent.sender) return;
    sent.sender->sequence.fetch_add(1);
    Wake(*sent.sender);
    sent.sender.reset();
}

// Its destructor runs when the thread ends. It first takes the queue and the thread's windows out
// of the maps so that new lookups fail, then closes the queue to those who had already found it.
struct QueueHolder {
    std::shared_ptr<Queue> queue;
    ~QueueHolder() {
        if (!queue) return;
        WindowState& state = State();
        {
            std::lock_guard guard(state.lock);
            state.queues.erase(queue->thread);
            for (auto it = state.windows.begin(); it != state.windows.end();) {
                if (it->second->thread == queue->thread)
                    it = state.windows.erase(it);
                else
                    ++it;
            }
        }
        std::deque<std::shared_ptr<SentMessage>> unanswered;
        {
            // Posters and senders test alive under this same lock, so nothing can be added after
            // the two deques are emptied here.
            std::lock_guard guard(queue->lock);
            queue->alive = false;
            // The result keeps its initial 0, which is what SendMessageA returns to a sender whose
            // receiver has ended.
            for (auto& sent : queue->sent) sent->done = true;
            unanswered.swap(queue->sent);
            queue->posted.clear();
        }
        for (auto& sent : unanswered) Answered(*sent);
    }
};
thread_local QueueHolder threadQueue;

// Creates the calling thread's queue on first use. It takes WindowState::lock, which isn't
// recursive, so it must not be called with that lock held.
Queue& ThisQueue() {
    if (!threadQueue.queue) {
        auto queue = std::make_shared<Queue>();
        queue->thread = GetCurrentThreadId();
        queue->wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        WindowState& state = State();
        std::lock_guard guard(state.lock);
        state.queues[queue->thread] = queue;
        threadQueue.queue = queue;
    }
    return *threadQueue.queue;
}

// The shared_ptr keeps the queue and its descriptor usable even if the thread ends right after the
// lookup; the alive flag then tells the caller that it came too late.
std::shared_ptr<Queue> QueueOf(DWORD thread) {
    WindowState& state = State();
    std::lock_guard guard(state.lock);
    auto it = state.queues.find(thread);
    return it == state.queues.end() ? nullptr : it->second;
}

std::shared_ptr<Window> FindWindow(HWND window) {
    WindowState& state = State();
    std::lock_guard guard(state.lock);
    auto it = state.windows.find(reinterpret_cast<uintptr_t>(window));
    return it == state.windows.end() ? nullptr : it->second;
}

WNDPROC ProcedureOf(HWND window) {
    WindowState& state = State();
    std::lock_guard guard(state.lock);
    auto it = state.windows.find(reinterpret_cast<uintptr_t>(window));
    return it == state.windows.end() ? nullptr : it->second->procedure;
}

// The lock is released before the procedure runs, so the procedure may itself create, change or
// destroy windows. A window that no longer exists gives 0.
LRESULT CallProcedure(HWND window, UINT message, WPARAM first, LPARAM second) {
    WNDPROC procedure = ProcedureOf(window);
    return procedure ? procedure(window, message, first, second) : 0;
}

// Takes one message at a time and runs its procedure unlocked. That procedure may send or peek and
// so re-enter this loop, which then simply takes the next messages.
void ProcessSentMessages(Queue& queue) {
    for (;;) {
        std::shared_ptr<SentMessage> sent;
        {
            std::lock_guard guard(queue.lock);
            if (queue.sent.empty()) return;
            sent = queue.sent.front();
            queue.sent.pop_front();
        }
        LRESULT result = CallProcedure(sent->window, sent->message, sent->first, sent->second);
        {
            // The sender reads done under this lock, so once it sees true the result is there as
            // well.
            std::lock_guard guard(queue.lock);
            sent->result = result;
            sent->done = true;
        }
        Answered(*sent);
    }
}

// The sequence is raised in the same locked step as the push. The descriptor is written after
// unlocking, so the woken thread needn't wait for the lock.
bool Post(Queue& queue, const MSG& message) {
    {
        std::lock_guard guard(queue.lock);
        if (!queue.alive) return false;
        queue.posted.push_back(message);
        queue.sequence.fetch_add(1);
    }
    Wake(queue);
    return true;
}

// Room for the event source's descriptors of one thread.
constexpr size_t kSourceRoom = 256;

size_t CollectSource(DWORD thread, pollfd* fds) {
    const QueueEventSource* source = State().source.load();
    return source ? source->collect(thread, fds, kSourceRoom) : 0;
}

// One ready descriptor is enough for a single deliver call with the whole array; the source picks
// out the ready ones itself.
void DeliverSource(DWORD thread, const pollfd* fds, size_t count) {
    const QueueEventSource* source = State().source.load();
    if (source == nullptr || count == 0) return;
    for (size_t i = 0; i < count; ++i) {
        if (fds[i].revents != 0) {
            source->deliver(thread, fds, count);
            return;
        }
    }
}

// Lets the event source post what is ready now, without waiting.
void PumpSource(Queue& queue) {
    if (State().source.load() == nullptr) return;
    pollfd fds[kSourceRoom];
    size_t count = CollectSource(queue.thread, fds);
    if (count == 0) return;
    if (::poll(fds, count, 0) > 0) DeliverSource(queue.thread, fds, count);
}

// A null window accepts messages for any window, and -1 accepts just those without one. The range
// is inclusive and 0, 0 switches it off: with 0x400 to 0x410, WM_USER passes and WM_CLOSE (0x10)
// stays queued.
bool Matches(const MSG& message, HWND window, UINT filterMin, UINT filterMax) {
    if (window == reinterpret_cast<HWND>(-1)) {
        if (message.hwnd != nullptr) return false;
    } else if (window != nullptr && message.hwnd != window) {
        return false;
    }
    if (filterMin == 0 && filterMax == 0) return true;
    return message.message >= filterMin && message.message <= filterMax;
}

// The monotonic clock isn't moved by changes to the system time, so deadlines built on it hold.
int64_t NowMicroseconds() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

}  // namespace

BOOL RegisterClassA(const WNDCLASSA* windowClass) {
    if (windowClass == nullptr || windowClass->lpszClassName == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    WindowState& state = State();
    std::lock_guard guard(state.lock);
    // emplace doesn't replace an entry: registering a name twice returns FALSE and the first
    // procedure stays in force.
    return state.classes.emplace(windowClass->lpszClassName, windowClass->lpfnWndProc).second ? TRUE : FALSE;
}

HWND CreateWindowExA(DWORD, const char* className, const char*, DWORD, int, int, int, int, HWND, void*,
                     HINSTANCE, void*) {
    // The queue has to exist before the window can be found, or other threads would have nowhere
    // to post. The call comes before the lock because it takes the same one.
    ThisQueue();
    auto window = std::make_shared<Window>();
    window->thread = GetCurrentThreadId();
    window->procedure = DefWindowProcA;
    WindowState& state = State();
    std::lock_guard guard(state.lock);
    if (className != nullptr) {
        auto it = state.classes.find(className);
        if (it != state.classes.end() && it->second != nullptr) window->procedure = it->second;
    }
    uintptr_t id = state.nextWindow;
    state.nextWindow += 4;
    state.windows[id] = window;
    return reinterpret_cast<HWND>(id);
}

BOOL DestroyWindow(HWND window) {
    std::shared_ptr<Window> record = FindWindow(window);
    // A window can be destroyed only by the thread that created it.
    if (record == nullptr || record->thread != GetCurrentThreadId()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    {
        std::lock_guard guard(State().lock);
        if (record->destroying) return TRUE;
        record->destroying = true;
    }
    // The window is still in the map during both messages, since CallProcedure looks the procedure
    // up there. Removing it earlier would silently skip them.
    CallProcedure(window, WM_DESTROY, 0, 0);
    CallProcedure(window, WM_NCDESTROY, 0, 0);
    {
        std::lock_guard guard(State().lock);
        State().windows.erase(reinterpret_cast<uintptr_t>(window));
    }
    // Messages still queued for the window have nowhere to go.
    Queue& queue = ThisQueue();
    std::lock_guard guard(queue.lock);
    for (auto it = queue.posted.begin(); it != queue.posted.end();) {
        if (it->hwnd == window)
            it = queue.posted.erase(it);
        else
            ++it;
    }
    return TRUE;
}

BOOL IsWindow(HWND window) { return FindWindow(window) != nullptr ? TRUE : FALSE; }

DWORD GetWindowThreadProcessId(HWND window, DWORD* processId) {
    std::shared_ptr<Window> record = FindWindow(window);
    if (record == nullptr) return 0;
    if (processId != nullptr) *processId = static_cast<DWORD>(::getpid());
    return record->thread;
}

// Zero can mean an unknown window, an unknown index or a stored zero.
intptr_t GetWindowLongA(HWND window, int index) {
    WindowState& state = State();
    std::lock_guard guard(state.lock);
    auto it = state.windows.find(reinterpret_cast<uintptr_t>(window));
    if (it == state.windows.end()) return 0;
    if (index == GWL_WNDPROC) return reinterpret_cast<intptr_t>(it->second->procedure);
    if (index == GWL_USERDATA) return it->second->userData;
    return 0;
}

// To subclass a window, a caller keeps the returned procedure and forwards to it with
// CallWindowProcA. The new one applies from the next message, as the procedure is looked up for
// each call.
intptr_t SetWindowLongA(HWND window, int index, intptr_t value) {
    WindowState& state = State();
    std::lock_guard guard(state.lock);
    auto it = state.windows.find(reinterpret_cast<uintptr_t>(window));
    if (it == state.windows.end()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    intptr_t old = 0;
    if (index == GWL_WNDPROC) {
        old = reinterpret_cast<intptr_t>(it->second->procedure);
        it->second->procedure = reinterpret_cast<WNDPROC>(value);
    } else if (index == GWL_USERDATA) {
        old = it->second->userData;
        it->second->userData = value;
    } else {
        SetLastError(ERROR_INVALID_PARAMETER);
    }
    return old;
}

// Calls the given procedure without consulting the window's record, which lets a replacement
// procedure reach the one it replaced without calling itself.
LRESULT CallWindowProcA(WNDPROC procedure, HWND window, UINT message, WPARAM first, LPARAM second) {
    return procedure ? procedure(window, message, first, second) : 0;
}

LRESULT DefWindowProcA(HWND window, UINT message, WPARAM, LPARAM) {
    if (message == WM_CLOSE) DestroyWindow(window);
    return 0;
}

BOOL PostMessageA(HWND window, UINT message, WPARAM first, LPARAM second) {
    MSG record{window, message, first, second, GetTickCount(), {0, 0}};
    if (window == nullptr) return Post(ThisQueue(), record) ? TRUE : FALSE;
    std::shared_ptr<Window> target = FindWindow(window);
    std::shared_ptr<Queue> queue = target ? QueueOf(target->thread) : nullptr;
    if (queue == nullptr || !Post(*queue, record)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return TRUE;
}

LRESULT SendMessageA(HWND window, UINT message, WPARAM first, LPARAM second) {
    std::shared_ptr<Window> target = FindWindow(window);
    if (target == nullptr) return 0;
    // On the owner's own thread this is a plain call: it runs ahead of posted messages and touches
    // no queue.
    if (target->thread == GetCurrentThreadId()) return CallProcedure(window, message, first, second);
    // Another thread's window: its procedure runs when that thread next
    // looks at its queue; the sender waits for the result.
    std::shared_ptr<Queue> queue = QueueOf(target->thread);
    if (queue == nullptr) return 0;
    // Must come before the message is built: it makes sure threadQueue.queue is set, and that
    // pointer is how the receiver wakes this thread.
    Queue& own = ThisQueue();
    auto sent = std::make_shared<SentMessage>(SentMessage{window, message, first, second, 0, false, threadQueue.queue});
    {
        std::lock_guard guard(queue->lock);
        if (!queue->alive) return 0;
        queue->sent.push_back(sent);
        queue->sequence.fetch_add(1);
    }
    Wake(*queue);
    // Messages sent to this thread meanwhile run here, so two threads that
    // send to each other do not wait for ever.
    for (;;) {
        // Read before the checks below. If it is 5 and the answer arrives just after done was seen
        // as false, it becomes 6 and the wait returns at once instead of sleeping on a finished
        // message.
        DWORD sequence = own.sequence.load();
        ProcessSentMessages(own);
        {
            std::lock_guard guard(queue->lock);
            if (sent->done) return sent->result;
        }
        MsgWaitForDescriptors(sequence, nullptr, 0, -1);
    }
}

BOOL PeekMessageA(MSG* message, HWND window, UINT filterMin, UINT filterMax, UINT removeFlags) {
    if (message == nullptr) return FALSE;
    Queue& queue = ThisQueue();
    // Sent messages run first, then the event source posts what is ready, then the posted messages
    // are searched in order of arrival. Both calls come before the lock because they lock the
    // queue themselves.
    ProcessSentMessages(queue);
    PumpSource(queue);
    std::lock_guard guard(queue.lock);
    for (auto it = queue.posted.begin(); it != queue.posted.end(); ++it) {
        if (!Matches(*it, window, filterMin, filterMax)) continue;
        *message = *it;
        if (removeFlags & PM_REMOVE) queue.posted.erase(it);
        return TRUE;
    }
    return FALSE;
}

BOOL GetMessageA(MSG* message, HWND window, UINT filterMin, UINT filterMax) {
    if (message == nullptr || (window != nullptr && window != reinterpret_cast<HWND>(-1) && !IsWindow(window))) {
        SetLastError(ERROR_INVALID_PARAMETER);
        // This is neither TRUE nor FALSE, so a loop that just tests for non-zero would carry on
        // after an error; test for a result above zero.
        return -1;
    }
    for (;;) {
        // Taken before the peek, so a message posted between the peek and the wait ends the wait
        // at once.
        DWORD sequence = GetQueueSequence();
        if (PeekMessageA(message, window, filterMin, filterMax, PM_REMOVE))
            return message->message == WM_QUIT ? FALSE : TRUE;
        if (MsgWaitForDescriptors(sequence, nullptr, 0, -1) == QUEUE_WAIT_FAILED) return -1;
    }
}

BOOL TranslateMessage(const MSG*) { return FALSE; }

// Messages without a window, WM_QUIT among them, have no procedure to go to; the message loop has
// to handle them itself.
LRESULT DispatchMessageA(const MSG* message) {
    if (message == nullptr || message->hwnd == nullptr) return 0;
    return CallProcedure(message->hwnd, message->message, message->wParam, message->lParam);
}

// The exit code travels in wParam. The message joins the end of the queue, so messages posted
// earlier are still delivered first in an unfiltered loop.
void PostQuitMessage(int exitCode) {
    Post(ThisQueue(), MSG{nullptr, WM_QUIT, static_cast<WPARAM>(exitCode), 0, GetTickCount(), {0, 0}});
}

// Just the pointer is stored, so the source must outlive its use. Null switches the event source
// off.
void SetQueueEventSource(const QueueEventSource* source) { State().source.store(source); }

DWORD GetQueueSequence() { return ThisQueue().sequence.load(); }

void WakeThreadQueue(DWORD thread) {
    if (thread == GetCurrentThreadId()) return;  // its next wait collects afresh anyway
    // Writes the descriptor without raising the sequence, so the wait wakes, finds no message, and
    // goes round again to collect the descriptors anew.
    if (std::shared_ptr<Queue> queue = QueueOf(thread)) Wake(*queue);
}

void RemovePostedMessages(HWND window, UINT message, WPARAM first) {
    std::shared_ptr<Window> target = FindWindow(window);
    std::shared_ptr<Queue> queue = target ? QueueOf(target->thread) : nullptr;
    if (queue == nullptr) return;
    std::lock_guard guard(queue->lock);
    std::erase_if(queue->posted, [&](const MSG& posted) {
        return posted.hwnd == window && posted.message == message && posted.wParam == first;
    });
}

int MsgWaitForDescriptors(DWORD sequence, pollfd* fds, size_t count, int64_t timeoutMicroseconds) {
    Queue& queue = ThisQueue();
    // A fixed end time, so wake-ups and signals on the way don't lengthen the wait.
    int64_t deadline = timeoutMicroseconds < 0 ? -1 : NowMicroseconds() + timeoutMicroseconds;
    // Holds the caller's descriptors, then the wake-up descriptor, then the event source's. With
    // count 2, the caller has 0 and 1, the wake-up is at 2 and the source starts at 3.
    std::vector<pollfd> all(count + 1 + kSourceRoom);
    for (bool first = true;; first = false) {
        if (queue.sequence.load() != sequence) return QUEUE_WAIT_MESSAGE;
        int64_t remaining = -1;
        if (deadline >= 0) {
            remaining = deadline - NowMicroseconds();
            if (remaining < 0) remaining = 0;
            // The first pass goes on to poll even with no time left, so a timeout of 0 still
            // reports descriptors that are ready now.
            if (remaining == 0 && !first) return QUEUE_WAIT_TIMEOUT;
        }
        for (size_t i = 0; i < count; ++i) {
            all[i] = fds[i];
            all[i].revents = 0;
        }
        all[count] = {queue.wakeFd, POLLIN, 0};
        size_t sources = CollectSource(queue.thread, &all[count + 1]);
        timespec limit{};
        // 1500000 microseconds become 1 second and 500000 * 1000 = 500000000 nanoseconds.
        if (remaining >= 0) limit = {static_cast<time_t>(remaining / 1000000), static_cast<long>(remaining % 1000000) * 1000};
        int ready = ::ppoll(all.data(), count + 1 + sources, remaining >= 0 ? &limit : nullptr, nullptr);
        if (ready < 0) {
            // A signal isn't a failure: the loop works out the remaining time and waits again.
            if (errno == EINTR) continue;
            return QUEUE_WAIT_FAILED;
        }
        bool descriptors = false;
        for (size_t i = 0; i < count; ++i) {
            fds[i].revents = all[i].revents;
            if (all[i].revents != 0) descriptors = true;
        }
        // Drained before the loop looks at the sequence again, so a wake-up written after this
        // point is kept for the next poll.
        if (all[count].revents != 0) Drain(queue);
        // Messages posted here raise the sequence, which the next pass reports as
        // QUEUE_WAIT_MESSAGE. If the caller's own descriptors are ready too, those are reported
        // first and the messages stay queued.
        DeliverSource(queue.thread, &all[count + 1], sources);
        if (descriptors) return QUEUE_WAIT_DESCRIPTORS;
        if (ready == 0 && queue.sequence.load() == sequence) return QUEUE_WAIT_TIMEOUT;
    }
}
