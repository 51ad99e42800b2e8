/*
 * Runs one key server request, supplied by DoWork, and publishes its outcome through atomic flags
 * that another thread can poll. A failure sets its reason, denied or redirected, before the
 * general failed flag, so a reader that sees failed with acquire order also sees the reason.
 * AfterRun follows success and failure alike.
 */
#include "doccom/KrKeyServerRun.h"

#include <utility>

#include "baselib/KrBase.h"
#include "baselib/KrLogging.h"
#include "pluginlib/ToskException.h"
#include "tn/status.h"

KrKeyServerRun::KrKeyServerRun(const char* traceFunction, const char* failureText, std::u16string redirectUrl)
    : traceFunction_(traceFunction), failureText_(failureText), redirectUrl_(std::move(redirectUrl))
{
}

HRESULT KrKeyServerRun::Execute(DWORD_PTR, HANDLE object)
{
    KrScopeLogger trace("KrCOM3", traceFunction_);
    try {
        DoWork();
        ResetEvent(object);
        succeeded_.store(true, std::memory_order_release);
    } catch (ToskException& e) {
        trace.WriteAt(2, FormatString("%s with status %d", failureText_, e.Code()));
        if (e.Code() == TN_ERROR_AUTHORIZATION_DENIED) {
            denied_.store(true, std::memory_order_release);
        } else if (e.Code() == TN_ERROR_ASYNC_DOWNLOAD) {
            {
                std::lock_guard<std::mutex> lock(urlMutex_);
                redirectUrl_ = KrBase::WStringFromUTF8(e.Property("redirect-url"));
            }
            // Set after the address is stored, so whoever sees the flag gets the new address from
            // RedirectUrl.
            redirected_.store(true, std::memory_order_release);
        }
        Fail(object);
    } catch (...) {
        trace.WriteAt(2, failureText_);
        Fail(object);
    }
    AfterRun();
    return S_OK;
}

// The global qualifier is needed: without it the method would call itself.
HRESULT KrKeyServerRun::CloseHandle(HANDLE object)
{
    ::CloseHandle(object);
    return S_OK;
}

void KrKeyServerRun::Fail(HANDLE object)
{
    if (object) ResetEvent(object);
    failed_.store(true, std::memory_order_release);
}

std::u16string KrKeyServerRun::RedirectUrl() const
{
    std::lock_guard<std::mutex> lock(urlMutex_);
    return redirectUrl_;
}
