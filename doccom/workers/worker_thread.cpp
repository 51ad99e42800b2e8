/*
 * Runs a thread that waits on a set of handles and calls the client registered with the one that
 * is signalled. The owner's calls only edit lists under a mutex and set the change event; the
 * thread applies the edits between waits, so clients are called on that thread alone and with the
 * mutex free. Both sides hold the shared state, so a thread that is given up on can still finish.
 * KrSignalledRun builds a single run on top: it registers one event, signals it, and removes it
 * again in Stop.
 */
#include "doccom/KrWorkerThread.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "doccom/KrCOM3Module.h"

struct KrWorkerThread::Shared {
    struct Entry {
        HANDLE object;
        std::shared_ptr<KrWorkerThreadClient> client;
        DWORD_PTR parameter;
    };

    std::mutex mutex;
    std::condition_variable ended;
    std::vector<Entry> entries;
    std::vector<HANDLE> removed;
    bool shutdown = false;
    bool finished = false;
    HANDLE change = nullptr;  // auto-reset: wakes the thread to look at the lists

    ~Shared()
    {
        if (change) ::CloseHandle(change);
    }
};

KrWorkerThread::~KrWorkerThread()
{
    Shutdown(INFINITE);
}

HRESULT KrWorkerThread::Initialize()
{
    if (shared_) return E_FAIL;
    auto shared = std::make_shared<Shared>();
    shared->change = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (!shared->change) return E_FAIL;
    // A running thread keeps the server loaded: a thread let go by Shutdown may still run its
    // client's code after every object of the server is gone.
    platform::com::ServerModule& module = CKrCOM3Module::Instance().Objects();
    // Locked before the thread exists, because Run gives the lock back when it ends. If the thread
    // cannot be created, Run never happens and the handler below has to unlock.
    module.Lock();
    try {
        thread_ = std::thread(&KrWorkerThread::Run, shared);
    } catch (...) {
        module.Unlock();
        return E_FAIL;
    }
    shared_ = std::move(shared);
    return S_OK;
}

HRESULT KrWorkerThread::AddHandle(HANDLE object, std::shared_ptr<KrWorkerThreadClient> client, DWORD_PTR parameter)
{
    if (!object || !client) return E_INVALIDARG;
    if (!shared_) return E_FAIL;
    {
        std::lock_guard<std::mutex> lock(shared_->mutex);
        // One wait takes at most MAXIMUM_WAIT_OBJECTS handles, 64 on Windows, and the change event
        // uses one. With 62 entries 63 is below 64 and a 63rd is accepted; with 63 the call fails.
        if (shared_->shutdown || shared_->entries.size() + 1 >= MAXIMUM_WAIT_OBJECTS) return E_FAIL;
        shared_->entries.push_back({object, std::move(client), parameter});
    }
    SetEvent(shared_->change);
    return S_OK;
}

HRESULT KrWorkerThread::RemoveHandle(HANDLE object)
{
    if (!shared_) return E_FAIL;
    {
        std::lock_guard<std::mutex> lock(shared_->mutex);
        auto known = [&](const Shared::Entry& e) { return e.object == object; };
        if (std::none_of(shared_->entries.begin(), shared_->entries.end(), known)) return E_FAIL;
        // Only queued: the entry stays listed until the thread's next pass, so the handle is still
        // in use when this returns. A second removal before then is accepted too, and Run skips
        // it.
        shared_->removed.push_back(object);
    }
    SetEvent(shared_->change);
    return S_OK;
}

HRESULT KrWorkerThread::Shutdown(DWORD waitMs)
{
    if (!shared_) return S_OK;
    bool ended = false;
    {
        std::unique_lock<std::mutex> lock(shared_->mutex);
        // Seen by the thread on its next pass. A client call in progress is not interrupted, so
        // the wait below can last as long as that call.
        shared_->shutdown = true;
        SetEvent(shared_->change);
        auto done = [&] { return shared_->finished; };
        if (waitMs == INFINITE)
            shared_->ended.wait(lock, done);
        else
            shared_->ended.wait_for(lock, std::chrono::milliseconds(waitMs), done);
        ended = shared_->finished;
    }
    // A thread that did not end in time keeps what it shares and finishes on its own.
    if (ended)
        thread_.join();
    else
        thread_.detach();
    // From here the object is as before Initialize: AddHandle and RemoveHandle fail, another
    // Shutdown is a no-op, and Initialize may start a new thread.
    shared_.reset();
    return ended ? S_OK : S_FALSE;
}

void KrWorkerThread::Run(std::shared_ptr<Shared> shared)
{
    // Taken by Initialize; given back when everything of this run, its clients included, is gone.
    struct ModuleHold {
        ~ModuleHold() { CKrCOM3Module::Instance().Objects().Unlock(); }
    } hold;
    std::vector<Shared::Entry> closing;
    for (;;) {
        // The change event takes slot 0, so the entry at snapshot[i] is waited on at waitOn[i +
        // 1].
        std::vector<HANDLE> waitOn{shared->change};
        std::vector<Shared::Entry> snapshot;
        bool stop = false;
        {
            std::lock_guard<std::mutex> lock(shared->mutex);
            for (HANDLE object : shared->removed) {
                auto it = std::find_if(shared->entries.begin(), shared->entries.end(),
                                       [&](const Shared::Entry& e) { return e.object == object; });
                if (it == shared->entries.end()) continue;
                closing.push_back(std::move(*it));
                shared->entries.erase(it);
            }
            shared->removed.clear();
            stop = shared->shutdown;
            if (stop) {
                for (Shared::Entry& e : shared->entries) closing.push_back(std::move(e));
                shared->entries.clear();
            }
            // The copy keeps the clients alive and the indexes matched to this wait while
            // AddHandle changes the shared list.
            snapshot = shared->entries;
        }
        // Done without the mutex, so a client may call AddHandle or RemoveHandle from here without
        // locking itself out.
        for (Shared::Entry& e : closing) e.client->CloseHandle(e.object);
        closing.clear();
        if (stop) break;
        for (const Shared::Entry& e : snapshot) waitOn.push_back(e.object);
        const DWORD signalled =
            WaitForMultipleObjects(static_cast<DWORD>(waitOn.size()), waitOn.data(), FALSE, INFINITE);
        if (signalled == WAIT_OBJECT_0) continue;
        // A result of WAIT_OBJECT_0 + 2 means the third handle, which is snapshot[1]. Results
        // outside the handles, such as WAIT_FAILED, give an index past the end and are skipped.
        const DWORD index = signalled - WAIT_OBJECT_0 - 1;
        if (index >= snapshot.size()) continue;
        const Shared::Entry& e = snapshot[index];
        e.client->Execute(e.parameter, e.object);
    }
    std::lock_guard<std::mutex> lock(shared->mutex);
    shared->finished = true;
    shared->ended.notify_all();
}

KrSignalledRun::StartResult KrSignalledRun::Start(std::shared_ptr<KrWorkerThreadClient> client)
{
    // The flag falls only in Stop, not when the client's call returns. Until then a new client is
    // ignored, though the answer is still Started.
    if (running_) return StartResult::Started;
    // Manual-reset and not yet signalled: the client has to reset it in Execute, or it is called
    // again at once.
    event_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!event_) return StartResult::NoEvent;
    thread_ = std::make_unique<KrWorkerThread>();
    // On failure the event was never registered, so no client will close it and it is closed here,
    // after the thread has been joined by its destructor.
    if (FAILED(thread_->Initialize()) || FAILED(thread_->AddHandle(event_, std::move(client), 0))) {
        thread_.reset();
        CloseHandle(event_);
        event_ = nullptr;
        return StartResult::NoThread;
    }
    SetEvent(event_);
    running_ = true;
    return StartResult::Started;
}

bool KrSignalledRun::Stop()
{
    if (!running_) return true;
    // The thread closes the event when it lets it go.
    thread_->RemoveHandle(event_);
    event_ = nullptr;
    // Run handles removals before it looks at the shutdown flag. If the wait runs out, the thread
    // still closes the event later.
    const bool ended = thread_->Shutdown(stopWaitMs_) == S_OK;
    thread_.reset();
    running_ = false;
    return ended;
}
