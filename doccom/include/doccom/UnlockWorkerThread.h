// Makes one document user's decryption key local without blocking the caller: the identity
// manager's key preparation runs on a thread of its own, and the caller polls how it ended.
// HasSucceeded means the key is in the store; HasFailed that it is not, with AuthorizationDenied
// or WasRedirected (and RedirectUrl, the browser sign-in address) saying why when set.
//
// Start, Stop and the queries are called from the owner's thread only. The work owns what it uses
// (store, identity, credentials, its flags) together with this object, so work that is still
// running when Stop gives up waiting finishes on its own and touches nothing that was freed; its
// outcome then no longer reaches this object. The key-server password is wiped when the work ends
// and when the object goes.
#pragma once

#include <memory>
#include <string>

#include "doccom/KrWorkerThread.h"
#include "platform/ui.h"

class KrStored;
class ToskIdentity;

class UnlockWorkerThread {
public:
    static constexpr DWORD kStopWaitMs = 10000;

    // stopWaitMs: how long Stop waits for running work (tests shorten it).
    explicit UnlockWorkerThread(DWORD stopWaitMs = kStopWaitMs);
    ~UnlockWorkerThread();
    UnlockWorkerThread(const UnlockWorkerThread&) = delete;
    UnlockWorkerThread& operator=(const UnlockWorkerThread&) = delete;

    // Ignored while running. userName and password are UTF-8; an empty user name sends none.
    void Start(HWND ownerWindow, std::shared_ptr<KrStored> store, std::shared_ptr<ToskIdentity> identity,
               std::string userName, std::string password);
    // Ends the worker thread, waiting at most the stop wait; nothing when idle.
    void Stop();

    bool HasSucceeded() const;
    bool HasFailed() const;
    // Nothing here cancels the work: always false.
    bool WasCancelled() const;
    bool AuthorizationDenied() const;
    bool WasRedirected() const;
    std::u16string RedirectUrl() const;

private:
    class Work;

    KrSignalledRun run_;
    std::shared_ptr<Work> work_;
};
