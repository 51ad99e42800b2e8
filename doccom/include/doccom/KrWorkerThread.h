// A thread that waits on registered kernel objects and calls their client whenever one is
// signalled: the background-thread facility of the document server's unlock worker.
//
// The thread shares ownership of every registered client, so a client stays alive for as long as
// the thread may still call it, also after its owner let the thread go (Shutdown that gave up
// waiting). Handles are added and removed from the owner's thread; the worker thread calls
// Execute and, when a handle is removed or the thread ends, CloseHandle for it.
#pragma once

#include <memory>
#include <thread>

#include "platform/kernel.h"

class KrWorkerThreadClient {
public:
    virtual ~KrWorkerThreadClient() = default;
    // The registered handle was signalled; a client that does not reset it is called again.
    virtual HRESULT Execute(DWORD_PTR parameter, HANDLE object) = 0;
    // The handle was removed (or the thread ends with it registered); the client closes it.
    virtual HRESULT CloseHandle(HANDLE object) = 0;
};

class KrWorkerThread {
public:
    KrWorkerThread() = default;
    // Shutdown without a time limit.
    ~KrWorkerThread();
    KrWorkerThread(const KrWorkerThread&) = delete;
    KrWorkerThread& operator=(const KrWorkerThread&) = delete;

    // Starts the thread; E_FAIL when it runs already or cannot start.
    HRESULT Initialize();
    // E_INVALIDARG for a null handle or client, E_FAIL when the thread does not run or already
    // waits on the most objects it can.
    HRESULT AddHandle(HANDLE object, std::shared_ptr<KrWorkerThreadClient> client, DWORD_PTR parameter);
    // The thread drops the handle and calls the client's CloseHandle when it next looks (at once
    // when it waits, after the running Execute otherwise). E_FAIL for an unknown handle.
    HRESULT RemoveHandle(HANDLE object);
    // Asks the thread to end and waits at most waitMs (INFINITE: until it ended). S_OK when it
    // ended, S_FALSE when it was let go still running; either way this object is done with it.
    HRESULT Shutdown(DWORD waitMs);

private:
    struct Shared;
    static void Run(std::shared_ptr<Shared> shared);

    std::shared_ptr<Shared> shared_;
    std::thread thread_;
};

// One run of a client on a worker thread of its own: a manual-reset event is registered with the
// client and signalled, so the thread calls the client's Execute once (the client resets the event
// when it is done). The start and stop of the document server's polling workers. Used from the
// owner's thread only.
class KrSignalledRun {
public:
    enum class StartResult { Started, NoEvent, NoThread };

    explicit KrSignalledRun(DWORD stopWaitMs) : stopWaitMs_(stopWaitMs) {}
    // Stops a run still going.
    ~KrSignalledRun() { Stop(); }
    KrSignalledRun(const KrSignalledRun&) = delete;
    KrSignalledRun& operator=(const KrSignalledRun&) = delete;

    bool Running() const { return running_; }
    // Starts `client` when no run is going (a start while running is Started and does nothing).
    // NoEvent or NoThread when the event or the thread cannot be made: nothing runs then.
    StartResult Start(std::shared_ptr<KrWorkerThreadClient> client);
    // Ends the thread of a run, waiting at most the stop wait; false when it was let go still
    // running (the client then finishes on its own). True when nothing ran.
    bool Stop();

private:
    DWORD stopWaitMs_;
    bool running_ = false;
    std::unique_ptr<KrWorkerThread> thread_;
    HANDLE event_ = nullptr;
};
