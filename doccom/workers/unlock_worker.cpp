#include "doccom/UnlockWorkerThread.h"

#include <openssl/crypto.h>

#include <atomic>
#include <mutex>
#include <utility>

#include "baselib/KrBase.h"
#include "baselib/KrLogging.h"
#include "doccom/KrUserHwndImpl.h"
#include "pluginlib/KrIdentityManager.h"
#include "pluginlib/ToskException.h"
#include "pluginlib/ToskIdentity.h"
#include "tn/status.h"

namespace {

void Wipe(std::string& secret) noexcept
{
    secret.resize(secret.capacity());
    OPENSSL_cleanse(secret.data(), secret.size());
    secret.clear();
}

}  // namespace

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
    ~Work() override { Wipe(password_); }

    HRESULT Execute(DWORD_PTR, HANDLE object) override
    {
        KrScopeLogger trace("KrCOM3", "KrCOM3.UnlockWorkerThread.Execute");
        try {
            auto manager = std::make_shared<KrIdentityManagerImpl>();
            if (!userName_.empty()) manager->SetCredentials(userName_, password_);
            Wipe(password_);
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
        Wipe(password_);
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

UnlockWorkerThread::UnlockWorkerThread(DWORD stopWaitMs) : stopWaitMs_(stopWaitMs) {}

UnlockWorkerThread::~UnlockWorkerThread()
{
    Stop();
}

void UnlockWorkerThread::Start(HWND ownerWindow, std::shared_ptr<KrStored> store,
                               std::shared_ptr<ToskIdentity> identity, std::string userName, std::string password)
{
    KrScopeLogger trace("KrCOM3", "KrCOM3.UnlockWorkerThread.Start");
    if (running_) {
        Wipe(password);
        return;
    }
    work_ = std::make_shared<Work>(ownerWindow, std::move(store), std::move(identity), std::move(userName),
                                   std::move(password), work_ ? work_->RedirectUrl() : std::u16string());
    workEvent_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!workEvent_) {
        work_->Fail(nullptr);
        return;
    }
    workerThread_ = std::make_unique<KrWorkerThread>();
    if (FAILED(workerThread_->Initialize()) || FAILED(workerThread_->AddHandle(workEvent_, work_, 0))) {
        workerThread_.reset();
        CloseHandle(workEvent_);
        workEvent_ = nullptr;
        work_->Fail(nullptr);
        return;
    }
    SetEvent(workEvent_);
    running_ = true;
}

void UnlockWorkerThread::Stop()
{
    if (!running_) return;
    KrScopeLogger trace("KrCOM3", "KrCOM3.UnlockWorkerThread.Stop");
    // The thread closes the event when it lets it go.
    workerThread_->RemoveHandle(workEvent_);
    workEvent_ = nullptr;
    if (workerThread_->Shutdown(stopWaitMs_) != S_OK) trace.WriteAt(2, "The unlock work did not end in time");
    workerThread_.reset();
    running_ = false;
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
