/*
 * Prepares an identity for decryption on a worker thread and keeps the outcome for the owner to
 * ask for. Start packs the inputs into a Work object that owner and thread share, and the
 * signalled run executes it. The queries read the latest Work, also after Stop, and answer false
 * or empty before the first Start. One run goes at a time: a Start while one is held does nothing
 * but wipe its password.
 */
#include "doccom/UnlockWorkerThread.h"

#include <utility>

#include "baselib/KrLogging.h"
#include "doccom/KrKeyServerRun.h"
#include "doccom/KrUserHwndImpl.h"
#include "doccom/KrWipe.h"
#include "pluginlib/KrIdentityManager.h"
#include "pluginlib/ToskIdentity.h"

// One run's inputs and outcome, shared by the owner and the worker thread.
class UnlockWorkerThread::Work : public KrKeyServerRun {
public:
    Work(HWND ownerWindow, std::shared_ptr<KrStored> store, std::shared_ptr<ToskIdentity> identity,
         std::string userName, std::string password, std::u16string previousRedirectUrl)
        : KrKeyServerRun("KrCOM3.UnlockWorkerThread.Execute", "The unlock failed", std::move(previousRedirectUrl)),
          ownerWindow_(ownerWindow),
          store_(std::move(store)),
          identity_(std::move(identity)),
          userName_(std::move(userName)),
          password_(std::move(password))
    {
    }
    // Covers a Work whose DoWork never reached its own wipe, for instance because no thread could
    // be started.
    ~Work() override { KrWipeText(password_); }

private:
    void DoWork() override
    {
        auto manager = std::make_shared<KrIdentityManagerImpl>();
        if (!userName_.empty()) manager->SetCredentials(userName_, password_);
        // Wiped before the steps that can take long or throw; nothing below needs it, and it is
        // wiped even when there was no user name to send it with.
        KrWipeText(password_);
        const std::string encoding = identity_ ? identity_->Encoding() : std::string();
        // A missing identity and one with an empty encoding end alike, before the manager is given
        // a user or a store.
        if (encoding.empty()) throw std::exception();
        manager->SetUser(std::make_shared<KrUserHwndImpl>(ownerWindow_));
        manager->SetStored(store_);
        manager->PrepareIdentityForDecryption(encoding);
    }
    void AfterRun() override { KrWipeText(password_); }

    HWND ownerWindow_;
    std::shared_ptr<KrStored> store_;
    std::shared_ptr<ToskIdentity> identity_;
    std::string userName_;
    std::string password_;
};

UnlockWorkerThread::UnlockWorkerThread(DWORD stopWaitMs) : run_(stopWaitMs) {}

UnlockWorkerThread::~UnlockWorkerThread()
{
    Stop();
}

void UnlockWorkerThread::Start(HWND ownerWindow, std::shared_ptr<KrStored> store,
                               std::shared_ptr<ToskIdentity> identity, std::string userName, std::string password)
{
    KrScopeLogger trace("KrCOM3", "KrCOM3.UnlockWorkerThread.Start");
    if (run_.Running()) {
        KrWipeText(password);
        return;
    }
    // The right side is evaluated before work_ is replaced, so the redirect address of the
    // previous run is carried into the new one; the first run gets an empty text.
    work_ = std::make_shared<Work>(ownerWindow, std::move(store), std::move(identity), std::move(userName),
                                   std::move(password), work_ ? work_->RedirectUrl() : std::u16string());
    // No thread will run this Work, so the failure is recorded here on the owner's side.
    if (run_.Start(work_) != KrSignalledRun::StartResult::Started) work_->Fail(nullptr);
}

void UnlockWorkerThread::Stop()
{
    if (!run_.Running()) return;
    KrScopeLogger trace("KrCOM3", "KrCOM3.UnlockWorkerThread.Stop");
    // A thread that is still busy shares the Work and can go on with it after the owner has let
    // go.
    if (!run_.Stop()) trace.WriteAt(2, "The unlock work did not end in time");
}

bool UnlockWorkerThread::HasSucceeded() const
{
    return work_ && work_->Succeeded();
}

bool UnlockWorkerThread::HasFailed() const
{
    return work_ && work_->Failed();
}

bool UnlockWorkerThread::WasCancelled() const
{
    return false;
}

bool UnlockWorkerThread::AuthorizationDenied() const
{
    return work_ && work_->Denied();
}

bool UnlockWorkerThread::WasRedirected() const
{
    return work_ && work_->Redirected();
}

std::u16string UnlockWorkerThread::RedirectUrl() const
{
    return work_ ? work_->RedirectUrl() : std::u16string();
}
