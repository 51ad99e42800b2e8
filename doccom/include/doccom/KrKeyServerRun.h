// One run of key-server work on a worker thread (KrSignalledRun) whose owner polls how it ended:
// succeeded, or failed with the key server's refusal of the credentials (denied) or its demand
// for a browser sign-in (redirected, with the sign-in address) as the reason when known. The
// thread writes each flag once, after what it reports is in place (release); the owner reads
// them (acquire).
#pragma once

#include <atomic>
#include <mutex>
#include <string>

#include "doccom/KrWorkerThread.h"

class KrKeyServerRun : public KrWorkerThreadClient {
public:
    // Runs DoWork once: its end resets the event and sets succeeded; a toolkit status 566 sets
    // denied, 577 redirected with the exception's "redirect-url"; any exception sets failed.
    // AfterRun follows in every case.
    HRESULT Execute(DWORD_PTR parameter, HANDLE object) final;
    HRESULT CloseHandle(HANDLE object) override;
    // Failed without a reason; `object`, when given, is reset.
    void Fail(HANDLE object);

    bool Succeeded() const { return succeeded_.load(std::memory_order_acquire); }
    bool Failed() const { return failed_.load(std::memory_order_acquire); }
    bool Denied() const { return denied_.load(std::memory_order_acquire); }
    bool Redirected() const { return redirected_.load(std::memory_order_acquire); }
    std::u16string RedirectUrl() const;

protected:
    // traceFunction: the log tag of the run; failureText: its failure line ("The unlock failed").
    KrKeyServerRun(const char* traceFunction, const char* failureText, std::u16string redirectUrl = {});
    // The work; throws on failure.
    virtual void DoWork() = 0;
    virtual void AfterRun() {}

private:
    const char* traceFunction_;
    const char* failureText_;
    std::atomic<bool> succeeded_{false};
    std::atomic<bool> failed_{false};
    std::atomic<bool> denied_{false};
    std::atomic<bool> redirected_{false};
    mutable std::mutex urlMutex_;
    std::u16string redirectUrl_;
};
