// Per-thread message queues: posting, synchronous re-entrant sending, retrieval, timers and the
// calls other threads hand over.
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>

#include "kernel/internal.h"
#include "platform/kernel_time.h"
#include "ui/internal.h"

namespace platform::ui::detail {
namespace {

// Set once the thread's queue has ended with it; trivially destructible, so it can still be read
// by what runs after the thread's own clean-up (a library's detach at process exit).
thread_local bool t_queueEnded = false;

// Ends the queue with its thread: windows go, waiting senders are released with 0.
struct QueueHolder {
    // The thread's own strong reference. The shared map holds only weak ones, so once this holder
    // goes, the queue lasts just as long as somebody still holds a pointer taken from QueueOf or
    // CurrentQueue.
    std::shared_ptr<ThreadQueue> queue;
    ~QueueHolder()
    {
        // A thread that never asked for a queue has nothing to end. Otherwise the windows go
        // first, while the queue still counts as alive and CurrentQueue still returns it to code
        // that runs during their destruction.
        if (!queue) return;
        DestroyThreadWindows(queue->threadId);
        std::deque<std::shared_ptr<SentItem>> pending;
        {
            // SendToThread tests alive and appends its item under this same mutex. A sender
            // therefore either gets its item in before the swap and is released below, or finds
            // alive false and fails; it cannot be left waiting on a dead queue.
            std::lock_guard<std::mutex> lock(queue->mutex);
            queue->alive = false;
            pending.swap(queue->sent);
            queue->timers.clear();
        }
        // This runs after the queue's own mutex is released, so two queue mutexes are not held at
        // once. Items without a sender are simply dropped. A call released here keeps ran false,
        // which is how RunOnThread learns that it did not run.
        for (auto& item : pending) {
            if (item->sender) {
                std::lock_guard<std::mutex> lock(item->sender->mutex);
                item->done = true;
                item->result = 0;
                item->sender->Notify();
            }
        }
        State& s = GetState();
        std::lock_guard<std::recursive_mutex> lock(s.mutex);
        auto it = s.queues.find(queue->threadId);
        // The entry is erased only if it still refers to this queue, so that a newer queue
        // registered under the same thread id keeps its place.
        if (it != s.queues.end() && it->second.lock() == queue) s.queues.erase(it);
        t_queueEnded = true;
    }
};
thread_local QueueHolder t_queue;

// A range of 0, 0 accepts every message; otherwise both ends are inclusive, so 0x100 to 0x108
// accepts 0x108 and rejects 0x109. For the window, null accepts everything, -1 accepts only
// messages without a window, and a handle accepts that window and its children.
bool MatchesFilter(const MSG& m, HWND hwnd, UINT low, UINT high)
{
    if (low != 0 || high != 0) {
        if (m.message < low || m.message > high) return false;
    }
    if (hwnd == reinterpret_cast<HWND>(static_cast<LONG_PTR>(-1))) return m.hwnd == nullptr;
    if (hwnd == nullptr) return true;
    if (m.hwnd == hwnd) return true;
    return m.hwnd != nullptr && IsChild(hwnd, m.hwnd);
}

// The first result wins. If ReplyMessage has already answered, the completion that ServeSent makes
// when the handler returns finds done set and changes nothing. The sender's mutex guards done and
// result, the same one WaitForItem holds while it tests done, so the wake-up cannot slip in
// between its test and its sleep.
void Complete(SentItem& item, LRESULT result)
{
    if (!item.sender) return;
    std::lock_guard<std::mutex> lock(item.sender->mutex);
    if (item.done) return;
    item.done = true;
    item.result = result;
    item.sender->Notify();
}

// One pending sent message or call, or null.
std::shared_ptr<SentItem> TakeSent(ThreadQueue& q)
{
    // The lock covers only the removal. The item runs after it is released, because a handler may
    // post or send to this same queue.
    std::lock_guard<std::mutex> lock(q.mutex);
    if (q.sent.empty()) return nullptr;
    auto item = q.sent.front();
    q.sent.pop_front();
    return item;
}

// Timer messages are not stored; they are made here from the first due timer that fits, in list
// order and not by earliest due time. The next due time counts from now, so missed periods merge:
// with elapse 100 and due 1000, a look at 1350 yields one message and the next is due at 1450.
// Without remove the timer stays due.
bool TakeDueTimer(ThreadQueue& q, HWND filter, MSG* msg, bool remove)
{
    ULONGLONG now = GetTickCount64();
    std::lock_guard<std::mutex> lock(q.mutex);
    for (auto& t : q.timers) {
        if (t.due > now) continue;
        MSG m{t.hwnd, WM_TIMER, t.id, reinterpret_cast<LPARAM>(t.proc), static_cast<DWORD>(now), {0, 0}};
        // The message range is passed as 0, 0 because Look has already checked that WM_TIMER lies
        // inside it.
        if (!MatchesFilter(m, filter, 0, 0)) continue;
        if (remove) t.due = now + t.elapse;
        *msg = m;
        return true;
    }
    return false;
}

// Window, id and procedure must all match, so a message made before SetTimer changed the procedure
// no longer counts as running.
bool IsRunningTimer(ThreadQueue& q, HWND hwnd, UINT_PTR id, TIMERPROC proc)
{
    std::lock_guard<std::mutex> lock(q.mutex);
    return std::any_of(q.timers.begin(), q.timers.end(),
                       [&](const Timer& t) { return t.hwnd == hwnd && t.id == id && t.proc == proc; });
}

// Quit is kept apart from Message because GetMessage must return FALSE for it, while PeekMessage
// treats both as found.
enum class Found { None, Message, Quit };

// The thread's keyboard state as its keyboard messages were taken: bit 0x80 down, bit 0x01
// toggled by each press.
thread_local BYTE t_keyState[256] = {};

void TrackKeyState(const MSG& msg)
{
    if (msg.message != WM_KEYDOWN && msg.message != WM_KEYUP && msg.message != WM_SYSKEYDOWN) return;
    // Only the low byte is the virtual key; the upper word of wParam may carry a character.
    BYTE& state = t_keyState[msg.wParam & 0xFF];
    if (msg.message == WM_KEYUP) {
        state = static_cast<BYTE>(state & ~0x80);
    } else {
        // The toggle bit flips only when the key goes from up to down, so auto-repeat leaves it
        // alone. From 0x00 a press gives 0x81, a repeat keeps 0x81, release gives 0x01, the next
        // press gives 0x80 and its release 0x00.
        if (!(state & 0x80)) state = static_cast<BYTE>(state ^ 0x01);
        state = static_cast<BYTE>(state | 0x80);
    }
}

// The order sets the priority: sent messages run first, then the oldest matching posted message,
// then a pending quit, and last a due timer. A quit or a timer is thus returned only when no
// posted message passes the filter.
Found Look(ThreadQueue& q, MSG* msg, HWND hwnd, UINT low, UINT high, UINT flags)
{
    // This must come before the lock is taken: the handlers run here may post to this queue, and
    // its mutex is not recursive.
    ServeSent(q);
    {
        std::lock_guard<std::mutex> lock(q.mutex);
        for (auto it = q.posted.begin(); it != q.posted.end(); ++it) {
            if (!MatchesFilter(*it, hwnd, low, high)) continue;
            *msg = *it;
            if (flags & PM_REMOVE) {
                q.posted.erase(it);
                TrackKeyState(*msg);
            }
            // The time is recorded for a mere peek too. Quit and timer messages leave it as it
            // was, so GetMessageTime keeps giving the time of the last posted message.
            q.messageTime = msg->time;
            return Found::Message;
        }
        if (q.quit && (low == 0 && high == 0 ? true : (WM_QUIT >= low && WM_QUIT <= high))) {
            *msg =
                MSG{nullptr, WM_QUIT, static_cast<WPARAM>(q.quitCode), 0, static_cast<DWORD>(GetTickCount()), {0, 0}};
            // Quit is a flag and not a queue entry, so a peek without PM_REMOVE leaves it set to
            // be found again.
            if (flags & PM_REMOVE) q.quit = false;
            return Found::Quit;
        }
    }
    // This stands outside the locked block because TakeDueTimer locks the same mutex itself.
    if ((low == 0 && high == 0) || (WM_TIMER >= low && WM_TIMER <= high)) {
        if (TakeDueTimer(q, hwnd, msg, (flags & PM_REMOVE) != 0)) return Found::Message;
    }
    return Found::None;
}

// The caller must hold q.mutex. No filter is applied: a true result means that something is
// pending, not that a filtered Look would return it.
bool HasInput(ThreadQueue& q)
{
    if (!q.posted.empty() || !q.sent.empty() || q.quit) return true;
    ULONGLONG now = GetTickCount64();
    for (auto& t : q.timers)
        if (t.due <= now) return true;
    return false;
}

}  // namespace

std::shared_ptr<ThreadQueue> CurrentQueue()
{
    // Each call here makes a new queue, so nothing stored in one is found by the next call. Being
    // marked dead, it also accepts no sent items.
    if (t_queueEnded) {
        // Past the thread's clean-up: a queue that nobody else can reach, as the thread has none.
        auto q = std::make_shared<ThreadQueue>();
        q->threadId = GetCurrentThreadId();
        q->alive = false;
        return q;
    }
    if (!t_queue.queue) {
        // The static makes this registration happen once per process, on the first queue of any
        // thread. When the clock changes, WakeAll makes the waiting threads work out their timer
        // delays again.
        static const bool listening = (platform::AddClockListener(&WakeAll), true);
        (void)listening;
        auto q = std::make_shared<ThreadQueue>();
        q->threadId = GetCurrentThreadId();
        // The queue is stored and registered before NotifyThreadAttach, so code reached from there
        // that calls CurrentQueue gets this queue instead of creating a second one. The state lock
        // is released by then as well.
        t_queue.queue = q;
        {
            State& s = GetState();
            std::lock_guard<std::recursive_mutex> lock(s.mutex);
            s.queues[q->threadId] = q;
        }
        platform::NotifyThreadAttach();
    }
    return t_queue.queue;
}

ThreadQueue::~ThreadQueue()
{
    if (wakeFd >= 0) ::close(wakeFd);
}

void ThreadQueue::SignalWakeFd()
{
    const std::uint64_t one = 1;
    // An eventfd adds the written value to its counter. The result may be ignored: the write would
    // be refused only if the counter were nearly full, and then the descriptor is readable anyway.
    [[maybe_unused]] const ssize_t n = ::write(wakeFd, &one, sizeof one);
}

// The descriptor is created on first request, under the mutex so that two callers cannot make two.
// The queue owns it and closes it in its destructor, so callers must not. If creation fails, -1 is
// returned and the next call tries again.
int WakeFd(ThreadQueue& q)
{
    std::lock_guard<std::mutex> lock(q.mutex);
    if (q.wakeFd < 0) q.wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    return q.wakeFd;
}

void DrainWakeFd(int fd)
{
    std::uint64_t count = 0;
    // One read returns the whole count and resets it to zero; the next fails because the
    // descriptor is non-blocking, and that ends the loop. On a blocking descriptor this would
    // hang.
    while (fd >= 0 && ::read(fd, &count, sizeof count) > 0) {}
}

// Returns null for a thread that has no queue or whose queue has ended. The answer can go out of
// date as soon as it is returned, which is why SendToThread tests alive again under the queue's
// mutex.
std::shared_ptr<ThreadQueue> QueueOf(DWORD threadId)
{
    State& s = GetState();
    std::lock_guard<std::recursive_mutex> lock(s.mutex);
    auto it = s.queues.find(threadId);
    if (it == s.queues.end()) return nullptr;
    auto q = it->second.lock();
    if (!q || !q->alive) return nullptr;
    return q;
}

void Wake(ThreadQueue& q)
{
    std::lock_guard<std::mutex> lock(q.mutex);
    q.Notify();
}

void WakeAll()
{
    // Strong references are gathered under the state lock and the queues are woken after it is
    // released, so that no queue mutex is taken while holding it and no queue vanishes in between.
    std::vector<std::shared_ptr<ThreadQueue>> all;
    {
        State& s = GetState();
        std::lock_guard<std::recursive_mutex> lock(s.mutex);
        for (auto& [id, weak] : s.queues)
            if (auto q = weak.lock()) all.push_back(q);
    }
    for (auto& q : all) Wake(*q);
}

// Runs pending items until none is left, including those that arrive meanwhile. It can be
// re-entered: a handler that itself sends to another thread waits in WaitForItem, which calls this
// again. That is why inSend is a stack with the innermost item at the back.
bool ServeSent(ThreadQueue& q)
{
    bool any = false;
    while (auto item = TakeSent(q)) {
        any = true;
        if (item->sender) {
            std::lock_guard<std::mutex> lock(item->sender->mutex);
            // This applies to calls only; a message whose sender has timed out is still delivered.
            if (item->abandoned && item->call) continue;  // a timed-out call is not run late
        }
        q.inSend.push_back(item);
        LRESULT result = 0;
        if (item->call) {
            item->call();
            // This is set before Complete releases the sender, so that the sender sees it as soon
            // as its wait ends.
            item->ran = true;
        } else if (IsWindow(item->hwnd)) {
            result = Deliver(item->hwnd, item->message, item->wParam, item->lParam, item->ansi);
        }
        q.inSend.pop_back();
        Complete(*item, result);
    }
    return any;
}

bool HasSent(ThreadQueue& q)
{
    std::lock_guard<std::mutex> lock(q.mutex);
    return !q.sent.empty();
}

// Waits, serving sent messages, until `item` is done or `deadline` (tick count, 0: none) passes.
// Returns false on time-out.
static bool WaitForItem(ThreadQueue& me, SentItem& item, ULONGLONG deadline)
{
    for (;;) {
        // Serving our own queue while waiting is what lets two threads send to each other without
        // deadlock, as each runs the other's message.
        ServeSent(me);
        std::unique_lock<std::mutex> lock(me.mutex);
        if (item.done) return true;
        // An item may have arrived after ServeSent returned but before the lock was taken.
        // Sleeping now would miss its notification.
        if (!me.sent.empty()) continue;
        if (deadline != 0) {
            ULONGLONG now = GetTickCount64();
            if (now >= deadline) {
                // Written under our own mutex, the one ServeSent takes on the other thread before
                // it decides whether to run a call.
                item.abandoned = true;
                return false;
            }
            // Each sleep is at most 50 ms, after which the tick count is read again: with 120 ms
            // left, the sleeps are about 50, 50 and 20 ms.
            me.cv.wait_for(lock, std::chrono::milliseconds(std::min<ULONGLONG>(deadline - now, 50)));
        } else {
            me.cv.wait(lock);
        }
    }
}

// Sends to a window of this process on another thread (or runs a call there).
bool SendToThread(const std::shared_ptr<ThreadQueue>& target, std::shared_ptr<SentItem> item, UINT timeout,
                  LRESULT* result)
{
    auto me = CurrentQueue();
    // The sender must be set before the item is pushed, since the target may run and complete it
    // at once.
    item->sender = me;
    {
        std::lock_guard<std::mutex> lock(target->mutex);
        if (!target->alive) return false;
        target->sent.push_back(item);
        target->Notify();
    }
    // A deadline of 0 means none, so only INFINITE may give it. A timeout of 0 is raised to 1: at
    // tick 5000 the deadline becomes 5001.
    ULONGLONG deadline = timeout == INFINITE ? 0 : GetTickCount64() + std::max<UINT>(timeout, 1);
    if (!WaitForItem(*me, *item, deadline)) {
        SetLastError(ERROR_TIMEOUT);
        return false;
    }
    if (result) *result = item->result;
    return true;
}

// The window is looked up to find whose queue holds its timers, so this must be called while the
// handle still resolves; afterwards it does nothing.
void RemoveTimersOf(HWND hwnd)
{
    auto w = Lookup(hwnd);
    if (!w) return;
    auto q = QueueOf(w->threadId);
    if (!q) return;
    std::lock_guard<std::mutex> lock(q->mutex);
    q->timers.erase(std::remove_if(q->timers.begin(), q->timers.end(), [&](const Timer& t) { return t.hwnd == hwnd; }),
                    q->timers.end());
}

// The sender stays empty here. SendToThread fills it in; an item queued without one is delivered
// with nobody waiting for the result.
static std::shared_ptr<SentItem> MessageItem(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam, bool ansi)
{
    auto item = std::make_shared<SentItem>();
    item->hwnd = hwnd;
    item->message = message;
    item->wParam = wParam;
    item->lParam = lParam;
    item->ansi = ansi;
    return item;
}

// Shared body of SendMessage / SendMessageTimeout for one window.
bool SendOne(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam, bool ansi, UINT flags, UINT timeout,
             LRESULT* result)
{
    DWORD threadId = 0;
    {
        State& s = GetState();
        std::unique_lock<std::recursive_mutex> lock(s.mutex);
        auto w = FindWindowLocked(hwnd);
        if (!w) {
            // The state lock is released before the remote send, which may wait for a long time
            // while other threads need the window table.
            lock.unlock();
            DWORD_PTR r = 0;
            if (!RemoteSend(hwnd, message, wParam, lParam, flags, timeout, &r)) return false;
            if (result) *result = static_cast<LRESULT>(r);
            return true;
        }
        threadId = w->threadId;
    }
    // On the window's own thread the procedure is called directly, without the queue, and the
    // timeout plays no part.
    if (threadId == GetCurrentThreadId()) {
        LRESULT r = Deliver(hwnd, message, wParam, lParam, ansi);
        if (result) *result = r;
        return true;
    }
    auto target = QueueOf(threadId);
    if (!target) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return false;
    }
    return SendToThread(target, MessageItem(hwnd, message, wParam, lParam, ansi), timeout, result);
}

static void Enqueue(ThreadQueue& q, HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    std::lock_guard<std::mutex> lock(q.mutex);
    q.posted.push_back(MSG{hwnd, message, wParam, lParam, static_cast<DWORD>(GetTickCount()), {0, 0}});
    q.Notify();
}

bool PostTo(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    DWORD threadId = 0;
    {
        State& s = GetState();
        std::unique_lock<std::recursive_mutex> lock(s.mutex);
        auto w = FindWindowLocked(hwnd);
        if (!w) {
            lock.unlock();
            return RemotePost(hwnd, message, wParam, lParam);
        }
        threadId = w->threadId;
    }
    auto q = QueueOf(threadId);
    if (!q) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return false;
    }
    Enqueue(*q, hwnd, message, wParam, lParam);
    return true;
}

// Waits for queue input or `deadline` (tick count; 0: none), serving sent messages.
bool WaitInput(ThreadQueue& q, ULONGLONG deadline)
{
    for (;;) {
        ServeSent(q);
        std::unique_lock<std::mutex> lock(q.mutex);
        if (HasInput(q)) return true;
        ULONGLONG now = GetTickCount64();
        if (deadline != 0 && now >= deadline) return false;
        ULONGLONG wake = deadline;
        // The sleep ends at the earlier of the deadline and the first timer: with deadline 9000
        // and a timer due at 8000, wake is 8000. It stays 0 only when there is neither.
        for (auto& t : q.timers)
            if (wake == 0 || t.due < wake) wake = t.due;
        // The idle notifications below run unlocked and may themselves post or set timers.
        // Comparing wakeups with this snapshot afterwards catches such a change, which would
        // otherwise be slept through.
        ULONGLONG seen = q.wakeups;
        lock.unlock();
        NoteInputIdle();
        NotifyThreadIdle();
        lock.lock();
        if (q.wakeups != seen || HasInput(q)) continue;
        if (wake == 0) {
            q.cv.wait(lock, [&] { return q.wakeups != seen; });
        } else if (wake > now) {
            q.cv.wait_for(lock, std::chrono::milliseconds(wake - now), [&] { return q.wakeups != seen; });
        }
    }
}

// A single pass of the same wait: it returns after serving sent items, on any change, or when a
// timer falls due. It does not promise that input is present, so the caller has to look again.
void WaitQueueChange()
{
    auto q = CurrentQueue();
    if (ServeSent(*q)) return;
    std::unique_lock<std::mutex> lock(q->mutex);
    if (HasInput(*q)) return;
    const ULONGLONG now = GetTickCount64();
    ULONGLONG wake = 0;
    for (auto& t : q->timers)
        if (wake == 0 || t.due < wake) wake = t.due;
    const ULONGLONG seen = q->wakeups;
    lock.unlock();
    NoteInputIdle();
    NotifyThreadIdle();
    lock.lock();
    if (q->wakeups != seen || HasInput(*q)) return;
    if (wake == 0) {
        q->cv.wait(lock, [&] { return q->wakeups != seen; });
    } else if (wake > now) {
        q->cv.wait_for(lock, std::chrono::milliseconds(wake - now), [&] { return q->wakeups != seen; });
    }
}

}  // namespace platform::ui::detail

using namespace platform::ui::detail;

LRESULT SendMessageW(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (hwnd == HWND_BROADCAST) {
        for (HWND w : TopLevelWindows()) SendOne(w, message, wParam, lParam, false, SMTO_NORMAL, INFINITE, nullptr);
        RemoteBroadcast(message, wParam, lParam, false, SMTO_NORMAL, INFINITE);
        return TRUE;
    }
    // A failed send also returns this 0, so the caller cannot tell it from a window that answered
    // 0.
    LRESULT result = 0;
    SendOne(hwnd, message, wParam, lParam, false, SMTO_NORMAL, INFINITE, &result);
    return result;
}

LRESULT SendMessageA(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (hwnd == HWND_BROADCAST) return SendMessageW(hwnd, message, wParam, lParam);
    LRESULT result = 0;
    SendOne(hwnd, message, wParam, lParam, true, SMTO_NORMAL, INFINITE, &result);
    return result;
}

static LRESULT SendTimeout(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam, UINT flags, UINT timeout,
                           PDWORD_PTR result, bool ansi)
{
    if (hwnd == HWND_BROADCAST) {
        // The timeout applies to each window separately: three unresponsive windows at 100 ms can
        // take about 300 ms. Individual failures do not change the TRUE returned.
        for (HWND w : TopLevelWindows()) SendOne(w, message, wParam, lParam, ansi, flags, timeout, nullptr);
        RemoteBroadcast(message, wParam, lParam, false, flags, timeout);
        if (result) *result = 0;
        return TRUE;
    }
    LRESULT r = 0;
    if (!SendOne(hwnd, message, wParam, lParam, ansi, flags, timeout, &r)) return 0;
    if (result) *result = static_cast<DWORD_PTR>(r);
    return 1;
}

LRESULT SendMessageTimeoutW(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam, UINT flags, UINT timeout,
                            PDWORD_PTR result)
{
    return SendTimeout(hwnd, message, wParam, lParam, flags, timeout, result, false);
}

LRESULT SendMessageTimeoutA(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam, UINT flags, UINT timeout,
                            PDWORD_PTR result)
{
    return SendTimeout(hwnd, message, wParam, lParam, flags, timeout, result, true);
}

BOOL SendNotifyMessageW(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    auto w = Lookup(hwnd);
    // A handle not known here goes the posting way, which also deals with broadcasts and windows
    // of other processes.
    if (!w) return PostMessageW(hwnd, message, wParam, lParam);
    if (w->threadId == GetCurrentThreadId()) {
        Deliver(hwnd, message, wParam, lParam, false);
        return TRUE;
    }
    auto q = QueueOf(w->threadId);
    if (!q) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    // With no sender, the item is served ahead of posted messages like any sent one, but this
    // thread goes on without waiting.
    auto item = MessageItem(hwnd, message, wParam, lParam, false);
    std::lock_guard<std::mutex> lock(q->mutex);
    q->sent.push_back(item);
    q->Notify();
    return TRUE;
}

BOOL PostMessageW(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    // WM_COPYDATA carries a pointer that is valid only while the sender waits, so it can be sent
    // but not posted.
    if (message == WM_COPYDATA) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (hwnd == nullptr) return PostThreadMessageW(GetCurrentThreadId(), message, wParam, lParam);
    if (hwnd == HWND_BROADCAST) {
        for (HWND w : TopLevelWindows()) PostTo(w, message, wParam, lParam);
        RemoteBroadcast(message, wParam, lParam, true, 0, 0);
        return TRUE;
    }
    return PostTo(hwnd, message, wParam, lParam) ? TRUE : FALSE;
}

BOOL PostMessageA(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    // A posted message does not record its character set; DispatchMessageA or DispatchMessageW
    // decides that at delivery.
    return PostMessageW(hwnd, message, wParam, lParam);
}

BOOL PostThreadMessageW(DWORD threadId, UINT message, WPARAM wParam, LPARAM lParam)
{
    // The calling thread gets a queue made on demand, while another thread must already have one
    // or the post fails.
    auto q = threadId == GetCurrentThreadId() ? CurrentQueue() : QueueOf(threadId);
    if (!q) {
        SetLastError(ERROR_INVALID_THREAD_ID);
        return FALSE;
    }
    Enqueue(*q, nullptr, message, wParam, lParam);
    return TRUE;
}

void PostQuitMessage(int exitCode)
{
    auto q = CurrentQueue();
    std::lock_guard<std::mutex> lock(q->mutex);
    // Setting a flag instead of posting lets matching messages already queued come out first. A
    // second call before the quit is taken just replaces the exit code.
    q->quit = true;
    q->quitCode = exitCode;
    q->Notify();
}

static BOOL GetMessageImpl(LPMSG msg, HWND hwnd, UINT low, UINT high)
{
    if (!msg) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return -1;
    }
    // A window handle of -1 is a filter value and not a window, so it skips the lookup. Any other
    // handle that does not resolve gives -1, distinct from the FALSE that stands for WM_QUIT.
    if (hwnd && hwnd != reinterpret_cast<HWND>(static_cast<LONG_PTR>(-1)) && !LookupOrFail(hwnd)) return -1;
    auto q = CurrentQueue();
    for (;;) {
        Found f = Look(*q, msg, hwnd, low, high, PM_REMOVE);
        if (f == Found::Message) return TRUE;
        if (f == Found::Quit) return FALSE;
        WaitInput(*q, 0);
    }
}

BOOL GetMessageW(LPMSG msg, HWND hwnd, UINT filterMin, UINT filterMax)
{
    return GetMessageImpl(msg, hwnd, filterMin, filterMax);
}

BOOL GetMessageA(LPMSG msg, HWND hwnd, UINT filterMin, UINT filterMax)
{
    return GetMessageImpl(msg, hwnd, filterMin, filterMax);
}

BOOL PeekMessageW(LPMSG msg, HWND hwnd, UINT filterMin, UINT filterMax, UINT removeFlags)
{
    if (!msg) return FALSE;
    auto q = CurrentQueue();
    // This does not wait, yet window procedures can run inside it, because Look serves sent
    // messages first.
    return Look(*q, msg, hwnd, filterMin, filterMax, removeFlags) != Found::None ? TRUE : FALSE;
}

BOOL PeekMessageA(LPMSG msg, HWND hwnd, UINT filterMin, UINT filterMax, UINT removeFlags)
{
    return PeekMessageW(msg, hwnd, filterMin, filterMax, removeFlags);
}

namespace {
thread_local int t_dispatchDepth = 0;
}

namespace platform::ui::detail {

int DispatchDepth()
{
    return t_dispatchDepth;
}

// The depth is counted by scope, so every way out of a dispatch, early return or exception
// included, lowers it again.
DispatchScope::DispatchScope()
{
    ++t_dispatchDepth;
}

DispatchScope::~DispatchScope()
{
    --t_dispatchDepth;
}

}  // namespace platform::ui::detail

static LRESULT Dispatch(const MSG* msg, bool ansi)
{
    if (!msg) return 0;
    if (msg->message == WM_TIMER && msg->lParam != 0) {
        // Anyone can post a WM_TIMER with any address in it: only the procedure of a timer of this
        // thread that is still running is called.
        auto proc = reinterpret_cast<TIMERPROC>(msg->lParam);
        if (!IsRunningTimer(*CurrentQueue(), msg->hwnd, msg->wParam, proc)) return 0;
        DispatchScope scope;
        proc(msg->hwnd, WM_TIMER, msg->wParam, static_cast<DWORD>(GetTickCount()));
        return 0;
    }
    // This is tested before the null-window check, so driver input without a window still reaches
    // NotifyInput.
    if (msg->message == kDriverInputMessage) {
        NotifyInput(msg->hwnd);
        return 0;
    }
    if (!msg->hwnd) return 0;
    auto w = Lookup(msg->hwnd);
    // A window procedure may run only on the thread that owns the window, so a message for another
    // thread's window is refused here and not forwarded.
    if (!w || w->threadId != GetCurrentThreadId()) {
        SetLastError(w ? ERROR_WINDOW_OF_OTHER_THREAD : ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    DispatchScope scope;
    return Deliver(msg->hwnd, msg->message, msg->wParam, msg->lParam, ansi);
}

LRESULT DispatchMessageW(const MSG* msg)
{
    return Dispatch(msg, false);
}

LRESULT DispatchMessageA(const MSG* msg)
{
    return Dispatch(msg, true);
}

BOOL TranslateMessage(const MSG* msg)
{
    if (!msg || msg->message != WM_KEYDOWN) return FALSE;
    // The driver puts the character a key produces in the high word of wParam; plain printable
    // virtual keys (digits, letters, space) produce themselves.
    WPARAM ch = msg->wParam >> 16;
    WPARAM vk = msg->wParam & 0xFFFF;
    // Letters without a supplied character come out in lower case: key 0x41 gives 0x41 - 0x41 +
    // 0x61 = 0x61, 'a'. A supplied character is used as it is.
    if (ch == 0) {
        if ((vk >= '0' && vk <= '9') || vk == VK_SPACE)
            ch = vk;
        else if (vk >= 'A' && vk <= 'Z')
            ch = vk - 'A' + 'a';
    }
    if (ch == 0) return FALSE;
    // The WM_CHAR goes to the end of the queue, behind messages already posted. The key message
    // itself is unchanged and still has to be dispatched.
    PostMessageW(msg->hwnd, WM_CHAR, ch, msg->lParam);
    return TRUE;
}

SHORT GetKeyState(int virtualKey)
{
    if (virtualKey < 0 || virtualKey > 0xFF) return 0;
    const BYTE state = t_keyState[virtualKey];
    // The down bit moves to the sign bit, so a held key reads as negative: state 0x81 gives
    // 0x8001. The state follows messages already removed from the queue, not the keys at this
    // moment.
    return static_cast<SHORT>(((state & 0x80) ? 0x8000 : 0) | (state & 0x01));
}

BOOL WaitMessage()
{
    WaitInput(*CurrentQueue(), 0);
    return TRUE;
}

BOOL InSendMessage()
{
    return CurrentQueue()->inSend.empty() ? FALSE : TRUE;
}

// Releases the sender of the innermost running item early, while its handler goes on; what the
// handler returns later is ignored. It returns FALSE when nothing is being served or when nobody
// waits for the answer.
BOOL ReplyMessage(LRESULT result)
{
    auto q = CurrentQueue();
    if (q->inSend.empty()) return FALSE;
    auto item = q->inSend.back();
    if (!item->sender) return FALSE;
    Complete(*item, result);
    return TRUE;
}

DWORD GetMessageTime()
{
    return CurrentQueue()->messageTime;
}

DWORD GetQueueStatus(UINT flags)
{
    auto q = CurrentQueue();
    std::lock_guard<std::mutex> lock(q->mutex);
    DWORD status = 0;
    if (!q->posted.empty()) status |= QS_POSTMESSAGE | QS_ALLPOSTMESSAGE;
    if (!q->sent.empty()) status |= QS_SENDMESSAGE;
    ULONGLONG now = GetTickCount64();
    for (auto& t : q->timers)
        if (t.due <= now) status |= QS_TIMER;
    status &= flags;
    // Both halves carry the same bits: with only a timer due and QS_TIMER (0x10) asked for, the
    // result is 0x00100010.
    return (status << 16) | status;
}

DWORD MsgWaitForMultipleObjectsEx(DWORD count, const HANDLE* handles, DWORD milliseconds, DWORD wakeMask, DWORD flags)
{
    (void)flags;
    auto q = CurrentQueue();
    ULONGLONG deadline = milliseconds == INFINITE ? 0 : GetTickCount64() + milliseconds;
    // Since when a handle's state has been out of sight, over the looks of this wait: one that a
    // stopped process keeps out of sight fails the wait, as a wait on the handles alone does.
    ULONGLONG busySince = 0;
    bool idle = false;
    for (;;) {
        if (count > 0) {
            // The handles are only polled here, and before the queue, so a signalled handle wins
            // over pending input. Failures are returned as they are too.
            DWORD r = platform::kernel::WaitForObjects(count, handles, FALSE, 0, &busySince);
            if (r != WAIT_TIMEOUT) return r;
        }
        // Sent messages are served on each round but do not end the wait.
        ServeSent(*q);
        {
            std::lock_guard<std::mutex> lock(q->mutex);
            bool input = (wakeMask & (QS_POSTMESSAGE | QS_ALLPOSTMESSAGE)) && !q->posted.empty();
            input = input || ((wakeMask & QS_POSTMESSAGE) && q->quit);
            if (!input && (wakeMask & QS_TIMER)) {
                ULONGLONG now = GetTickCount64();
                for (auto& t : q->timers)
                    if (t.due <= now) input = true;
            }
            // Input is reported as the index just past the handles: with two handles it is
            // WAIT_OBJECT_0 + 2.
            if (input) return WAIT_OBJECT_0 + count;
        }
        ULONGLONG now = GetTickCount64();
        if (deadline != 0 && now >= deadline) return WAIT_TIMEOUT;
        // Kernel handles cannot wake a condition variable: look at them every few milliseconds.
        ULONGLONG step = count > 0 ? 5 : 50;
        if (deadline != 0) step = std::min(step, deadline - now);
        NoteInputIdle();
        if (!idle) {
            // Once a wait: what made the loop wait returns from it when it changes anything.
            NotifyThreadIdle();
            idle = true;
        }
        std::unique_lock<std::mutex> lock(q->mutex);
        // Input that came in before this snapshot does not count as a change; the short step
        // ensures that the next round finds it.
        ULONGLONG seen = q->wakeups;
        q->cv.wait_for(lock, std::chrono::milliseconds(step), [&] { return q->wakeups != seen; });
    }
}

DWORD MsgWaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds, DWORD wakeMask)
{
    if (waitAll && count > 0) {
        // Waiting for all handles and input at once is not needed by any caller; wait for the
        // handles while serving sent messages.
        ULONGLONG busySince = 0;
        for (;;) {
            DWORD r = platform::kernel::WaitForObjects(count, handles, TRUE, 10, &busySince);
            if (r != WAIT_TIMEOUT) return r;
            ServeSent(*CurrentQueue());
            if (milliseconds != INFINITE) {
                // Time is counted in slices of 10 ms: 25 becomes 15, then 5, and the third slice
                // ends the wait after about 30 ms.
                if (milliseconds <= 10) return WAIT_TIMEOUT;
                milliseconds -= 10;
            }
        }
    }
    return MsgWaitForMultipleObjectsEx(count, handles, milliseconds, wakeMask, 0);
}

UINT_PTR SetTimer(HWND hwnd, UINT_PTR id, UINT elapse, TIMERPROC proc)
{
    std::shared_ptr<ThreadQueue> q;
    if (hwnd) {
        auto w = LookupOrFail(hwnd);
        if (!w) return 0;
        // Timers live in the calling thread's queue and are delivered by its message loop, so a
        // window of another thread cannot be given one here.
        if (w->threadId != GetCurrentThreadId()) {
            SetLastError(ERROR_ACCESS_DENIED);
            return 0;
        }
    }
    q = CurrentQueue();
    elapse = std::max<UINT>(elapse, 10);
    std::lock_guard<std::mutex> lock(q->mutex);
    if (!hwnd) {
        // Thread timers get fresh ids unless an existing one is named.
        bool exists = false;
        for (auto& t : q->timers)
            if (!t.hwnd && t.id == id && id != 0) exists = true;
        if (!exists) {
            static std::atomic<UINT_PTR> next{0x7F00};
            // The counter is shared by all threads, so generated ids do not repeat between them.
            // It is incremented first, so the first id is 0x7F01.
            id = ++next;
        }
    }
    ULONGLONG due = GetTickCount64() + elapse;
    for (auto& t : q->timers) {
        // Setting an existing timer again changes its period and procedure and starts its time
        // afresh, without adding a second entry.
        if (t.hwnd == hwnd && t.id == id) {
            t.elapse = elapse;
            t.proc = proc;
            t.due = due;
            q->Notify();
            return hwnd ? 1 : id;
        }
    }
    q->timers.push_back(Timer{hwnd, id, elapse, proc, due});
    // The new timer may fall due before the moment a wait chose to wake, for instance when an idle
    // callback sets it. Notifying makes that wait work out its time again.
    q->Notify();
    return hwnd ? (id != 0 ? id : 1) : id;
}

BOOL KillTimer(HWND hwnd, UINT_PTR id)
{
    auto q = CurrentQueue();
    std::lock_guard<std::mutex> lock(q->mutex);
    auto it =
        std::find_if(q->timers.begin(), q->timers.end(), [&](const Timer& t) { return t.hwnd == hwnd && t.id == id; });
    if (it == q->timers.end()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // From now on Dispatch also drops a WM_TIMER taken earlier if it names a procedure, as
    // IsRunningTimer no longer finds the timer.
    q->timers.erase(it);
    // A WM_TIMER already taken is not withdrawn; posted ones do not exist (timers are computed).
    return TRUE;
}

namespace platform::ui {

bool RunOnThread(DWORD threadId, const std::function<void()>& call)
{
    if (threadId == GetCurrentThreadId()) {
        call();
        return true;
    }
    auto target = QueueOf(threadId);
    if (!target) return false;
    auto item = std::make_shared<SentItem>();
    item->call = call;
    LRESULT ignored = 0;
    // With no time limit, this returns only after the call has run or the target's queue has
    // ended, so what the call refers to on the caller's stack stays valid.
    if (!SendToThread(target, item, INFINITE, &ignored)) return false;
    // SendToThread also succeeds when the ending queue released the item unrun; only ran tells the
    // two apart.
    return item->ran;
}

void EnsureThreadQueue()
{
    // Called for its side effect: the first call on a thread creates and registers the queue,
    // after which other threads can post to it.
    CurrentQueue();
}

int ModalDepth()
{
    return CurrentQueue()->modalDepth;
}

}  // namespace platform::ui
