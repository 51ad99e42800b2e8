#include "doccom/UnlockWorkerThread.h"

#include <atomic>
#include <mutex>
#include <utility>

#include "baselib/KrBase.h"
#include "baselib/KrLogging.h"
#include "doccom/KrUserHwndImpl.h"
#include "doccom/KrWipe.h"
#include "pluginlib/KrIdentityManager.h"
#include "pluginlib/ToskException.h"
#include "pluginlib/ToskIdentity.h"
#include "tn/status.h"

// One run's inputs and outcome, shared by the owner and the worker thread. The worker writes each
// flag once, after the effects it reports are in place (release); the owner reads them (acquire).
class UnlockWorkerThread::Work : public KrWorkerThreadClient {
public:
    Work(HWND ownerWindow, std::shared_ptr<KrStored> store, std::shared_ptr<ToskIdentity> identity,
         std::string userName, std::string password, std::u16string previousRedirectUrl)
        : ownerWindow_(ownerWindow),
          store_(std::move(store)),
          identity_(std::move(identity)),
          userName_(std::move(userName)),
          password_(std::move(password)),
          redirectUrl_(std::move(previousRedirectUrl))
    {
    }
    ~Work() override { KrWipeText(password_); }

    HRESULT Execute(DWORD_PTR, HANDLE object) override
    {
        KrScopeLogger trace("KrCOM3", "KrCOM3.UnlockWorkerThread.Execute");
        try {
            auto manager = std::make_shared<KrIdentityManagerImpl>();
            if (!userName_.empty()) manager->SetCredentials(userName_, password_);
            KrWipeText(password_);
            const std::string encoding = identity_ ? identity_->Encoding() : std::string();
            if (encoding.empty()) throw std::exception();
            manager->SetUser(std::make_shared<KrUserHwndImpl>(ownerWindow_));
            manager->SetStored(store_);
            manager->PrepareIdentityForDecryption(encoding);
            ResetEvent(object);
            succeeded_.store(true, std::memory_order_release);
        } catch (ToskException& e) {
            trace.WriteAt(2, FormatString("The unlock failed with status %d", e.Code()));
            if (e.Code() == TN_ERROR_AUTHORIZATION_DENIED) {
                denied_.store(true, std::memory_order_release);
            } else if (e.Code() == TN_ERROR_ASYNC_DOWNLOAD) {
                {
                    std::lock_guard<std::mutex> lock(urlMutex_);
                    redirectUrl_ = KrBase::WStringFromUTF8(e.Property("redirect-url"));
                }
                redirected_.store(true, std::memory_order_release);
            }
            Fail(object);
        } catch (...) {
            trace.WriteAt(2, "The unlock failed");
            Fail(object);
        }
        KrWipeText(password_);
        return S_OK;
    }

    HRESULT CloseHandle(HANDLE object) override
    {
        ::CloseHandle(object);
        return S_OK;
    }

    void Fail(HANDLE object)
    {
        if (object) ResetEvent(object);
        failed_.store(true, std::memory_order_release);
    }

    bool Succeeded() const { return succeeded_.load(std::memory_order_acquire); }
    bool Failed() const { return failed_.load(std::memory_order_acquire); }
    bool Denied() const { return denied_.load(std::memory_order_acquire); }
    bool Redirected() const { return redirected_.load(std::memory_order_acquire); }
    std::u16string RedirectUrl() const
    {
        std::lock_guard<std::mutex> lock(urlMutex_);
        return redirectUrl_;
    }

private:
    HWND ownerWindow_;
    std::shared_ptr<KrStored> store_;
    std::shared_ptr<ToskIdentity> identity_;
    std::string userName_;
    std::string password_;
    std::atomic<bool> succeeded_{false};
    std::atomic<bool> failed_{false};
    std::atomic<bool> denied_{false};
    std::atomic<bool> redirected_{false};
    mutable std::mutex urlMutex_;
    std::u16string redirectUrl_;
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
    work_ = std::make_shared<Work>(ownerWindow, std::move(store), std::move(identity), std::move(userName),
                                   std::move(password), work_ ? work_->RedirectUrl() : std::u16string());
    if (run_.Start(work_) != KrSignalledRun::StartResult::Started) work_->Fail(nullptr);
}

void UnlockWorkerThread::Stop()
{
    if (!run_.Running()) return;
    KrScopeLogger trace("KrCOM3", "KrCOM3.UnlockWorkerThread.Stop");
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
