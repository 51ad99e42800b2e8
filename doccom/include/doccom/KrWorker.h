// Worker threads of the document server: one blocking task runs on a thread of its own while the
// caller's thread stays in the wait dialog's message loop (KrWorkerController.h), and the task's
// value, or a copy of one of the exceptions that the instance declares, comes back to the caller.
//
// A worker is owned by whoever constructed it (in practice a local of the controller) and runs at
// most once. Two threads touch it: the owner (construction, Start, the queries, RequestCancel,
// GetResult, CancelAndJoin, destruction) and the worker thread (the task, and the worker's cancel
// check whenever code inside the task polls IsThreadCancelRequested). One mutex guards the flags
// and the stored outcome; it is never held while the task runs.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

#include "doccom/KrThreadCancel.h"
#include "platform/inet.h"
#include "platform/kernel.h"
#include "platform/ui.h"

// What the wait dialog needs of a worker, whatever its result and exception types.
class KrWorkerBase {
public:
    // Starts the task on a new thread with `window` as the owner of anything it shows. A second
    // call, also after the end, throws a default std::exception and touches nothing.
    virtual void Start(HWND window) = 0;
    // Callable at any time, also before Start and after the end; never cleared. It decides the end
    // state only when it comes before the thread's last step.
    virtual void RequestCancel() = 0;
    virtual bool IsFinished() = 0;
    // The thread ended while a cancel was requested; the task's value or exception was dropped.
    virtual bool WasCancelled() = 0;
    // The thread ended without a cancel request and its outcome is stored.
    virtual bool HasOutcome() = 0;
    // RequestCancel, then waits without time-out for the thread (when started) and lets it go. Only
    // the owner calls it, never at the same time as Start.
    virtual void CancelAndJoin() = 0;
    virtual ~KrWorkerBase() = default;
};

// Placeholders for exception positions an instance does not need; nothing ever throws them.
struct KrWorkerNullClass2 {};
struct KrWorkerNullClass3 {};
struct KrWorkerNullClass4 {};
struct KrWorkerNullClass5 {};
struct KrWorkerNullClass6 {};
struct KrWorkerNullClass7 {};
struct KrWorkerNullClass8 {};
struct KrWorkerNullClass9 {};
struct KrWorkerNullClass10 {};

// A std::exception that keeps the what() text of the object it was copied from. A plain
// std::exception copy answers only its own fixed text, so an exception carried back as the declared
// std::exception travels as this class: callers catch it as std::exception and read the task's
// text.
class KrWorkerCarriedException : public std::exception {
public:
    explicit KrWorkerCarriedException(std::string text) : text_(std::move(text)) {}
    const char* what() const noexcept override { return text_.c_str(); }

private:
    std::string text_;
};

// The two outcome functions; a worker's outcome is always one of them bound to a stored argument.
template <class Result>
Result KrWorkerReturn(const Result& value)
{
    return value;
}

template <class Result, class E>
[[noreturn]] Result KrWorkerThrow(const E& error)
{
    throw error;
}

// The outcome that throws a copy of the pending exception made as the first of the declared types
// that matches it, tried in order; empty when none matches.
template <class Result, class E, class... Rest>
std::function<Result()> KrWorkerCapture(const std::exception_ptr& error)
{
    try {
        std::rethrow_exception(error);
    } catch (const E& caught) {
        if constexpr (std::is_same_v<E, std::exception>) {
            return std::bind(&KrWorkerThrow<Result, KrWorkerCarriedException>, KrWorkerCarriedException(caught.what()));
        } else {
            return std::bind(&KrWorkerThrow<Result, E>, E(caught));
        }
    } catch (...) {
    }
    if constexpr (sizeof...(Rest) > 0) {
        return KrWorkerCapture<Result, Rest...>(error);
    } else {
        return {};
    }
}

template <class Result, class E1, class E2 = KrWorkerNullClass2, class E3 = KrWorkerNullClass3,
          class E4 = KrWorkerNullClass4, class E5 = KrWorkerNullClass5, class E6 = KrWorkerNullClass6,
          class E7 = KrWorkerNullClass7, class E8 = KrWorkerNullClass8, class E9 = KrWorkerNullClass9,
          class E10 = KrWorkerNullClass10>
class KrWorker : public KrWorkerBase {
public:
    using Task = std::function<Result(HWND)>;

    explicit KrWorker(Task task) : task_(std::move(task)) {}

    // Asks the task to stop and waits for it: destroying a running worker blocks until the task
    // returns, which it learns only through its cancel check.
    ~KrWorker() override
    {
        RequestCancel();
        Join();
    }

    KrWorker(const KrWorker&) = delete;
    KrWorker& operator=(const KrWorker&) = delete;

    void Start(HWND window) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // A joined worker has let its thread go but has still run: it stays refused.
        if (thread_ || finished_) throw std::exception();
        window_ = window;
        thread_ = std::make_shared<std::thread>(&KrWorker::Run, this, window_, task_);
    }

    // Also ends at once what the task waits for from the network (a server that stops answering
    // or never ends its answer): the thread's transfers fail as cancelled from now on.
    void RequestCancel() override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        cancelRequested_ = true;
        if (threadId_ && !finished_) platform::CancelThreadTransfers(threadId_);
    }

    bool IsFinished() override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return finished_;
    }

    bool WasCancelled() override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return cancelled_;
    }

    bool HasOutcome() override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return hasOutcome_;
    }

    void CancelAndJoin() override
    {
        RequestCancel();
        Join();
    }

    // The task's value, or the carried exception thrown on the calling thread. Without an outcome
    // (not finished, or cancelled) std::bad_function_call.
    Result GetResult()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return outcome_();
    }

    // The check that the worker installs on its thread: its own cancel flag, else the check it
    // replaced.
    bool IsCancelRequested()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (cancelRequested_) return true;
        }
        return previousCheck_ ? previousCheck_() : false;
    }

private:
    // Puts the replaced check back when the task ends, however it ends.
    class CheckRestorer {
    public:
        explicit CheckRestorer(const KrCancelCheck& previous) : previous_(previous) {}
        ~CheckRestorer() { SetThreadCancelCheck(previous_); }
        CheckRestorer(const CheckRestorer&) = delete;
        CheckRestorer& operator=(const CheckRestorer&) = delete;

    private:
        const KrCancelCheck& previous_;
    };

    void Join()
    {
        if (!thread_) return;
        thread_->join();
        thread_.reset();
    }

    void Run(HWND window, Task task)
    {
        // What the owner gets when the task ends with an exception the instance does not declare.
        std::function<Result()> outcome = std::bind(&KrWorkerThrow<Result, std::exception>, std::exception());
        {
            std::lock_guard<std::mutex> lock(mutex_);
            threadId_ = GetCurrentThreadId();
            if (cancelRequested_) platform::CancelThreadTransfers(threadId_);
        }
        previousCheck_ = SetThreadCancelCheck([this] { return IsCancelRequested(); });
        try {
            CheckRestorer restore(previousCheck_);
            outcome = std::bind(&KrWorkerReturn<Result>, task(window));
        } catch (...) {
            if (auto carried =
                    KrWorkerCapture<Result, E1, E2, E3, E4, E5, E6, E7, E8, E9, E10>(std::current_exception()))
                outcome = std::move(carried);
        }
        std::lock_guard<std::mutex> lock(mutex_);
        // Under the lock that RequestCancel takes: no cancel of this thread's transfers comes later,
        // and the thread is still alive, so its number is no other thread's yet.
        platform::AllowThreadTransfers(threadId_);
        if (cancelRequested_) {
            cancelled_ = true;
        } else {
            outcome_ = std::move(outcome);
            hasOutcome_ = true;
        }
        finished_ = true;
    }

    Task task_;
    std::function<Result()> outcome_;
    bool cancelRequested_ = false;
    DWORD threadId_ = 0;  // the task's thread, once it runs
    HWND window_ = nullptr;
    std::shared_ptr<std::thread> thread_;
    std::mutex mutex_;
    KrCancelCheck previousCheck_;
    bool finished_ = false;
    bool cancelled_ = false;
    bool hasOutcome_ = false;
};
