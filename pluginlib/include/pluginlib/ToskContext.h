// The context wrappers: one class per toolkit support context (error recording, the identity-based
// parameter cache, big integers, random numbers, files, policy, transport, certificate
// verification; the storage wrapper is ToskStorage.h). ToskLib makes each from a fresh toolkit
// handle, which the wrapper owns, and installs it into the library context.
#pragma once

#include <cstdint>
#include <exception>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "platform/core_types.h"
#include "tn/certvfy.h"
#include "tn/error.h"
#include "tn/file.h"
#include "tn/ibe.h"
#include "tn/libctx.h"
#include "tn/mpint.h"
#include "tn/policy.h"
#include "tn/random.h"
#include "tn/transport.h"

class ToskLib;
class ToskHTTPFunction;

class ToskContext {
public:
    explicit ToskContext(const std::shared_ptr<ToskLib>& lib) : lib_(lib), weakLib_(lib) {}
    virtual ~ToskContext() = default;
    ToskContext(const ToskContext&) = delete;
    ToskContext& operator=(const ToskContext&) = delete;

    // The owning library; empty only for a context the library kept after the library went.
    std::shared_ptr<ToskLib> Library() const { return lib_ ? lib_ : weakLib_.lock(); }
    // Installs this context into the library context of lib. The base installs nothing.
    virtual void InstallInLibCtx(const std::shared_ptr<ToskLib>& lib);

protected:
    // The library context of the owning library; throws ToskException (invalid library context)
    // when the library is gone.
    TnLibCtx* LibCtx(LONG logger) const;
    // TnSetLibCtxParam on lib's library context; a refusal is thrown with lib's logger.
    static void Install(const std::shared_ptr<ToskLib>& lib, TnParamFunction param, void* handle);

private:
    friend class ToskLib;
    // The library keeps every context it installs until it goes; a context it keeps must not keep
    // it alive in turn, or neither would ever go.
    void HoldLibraryWeakly() { lib_.reset(); }

    std::shared_ptr<ToskLib> lib_;
    std::weak_ptr<ToskLib> weakLib_;
};

// A context that only owns its handle and installs it under one library-context parameter.
template <class H, int (*Destroy)(H**), int (*Param)(void*, void*, int)>
class ToskHandleContext : public ToskContext {
public:
    ToskHandleContext(H* handle, const std::shared_ptr<ToskLib>& lib) : ToskContext(lib), handle_(handle) {}
    ~ToskHandleContext() override
    {
        if (handle_) Destroy(&handle_);
    }
    H* Handle() const noexcept { return handle_; }
    void InstallInLibCtx(const std::shared_ptr<ToskLib>& lib) override { Install(lib, Param, handle_); }

protected:
    // A constructor that fails gives the handle back: the factory that made it destroys it.
    void Disown() noexcept { handle_ = nullptr; }

private:
    H* handle_;
};

class ToskIBECache : public ToskHandleContext<TnIBECacheCtx, TnDestroyIBECacheCtx, TnLibCtxParamIBECacheCtx> {
    using ToskHandleContext::ToskHandleContext;
};
class ToskMpInt : public ToskHandleContext<TnMpIntCtx, TnDestroyMpIntCtx, TnLibCtxParamMpCtx> {
    using ToskHandleContext::ToskHandleContext;
};
class ToskRandom : public ToskHandleContext<TnRandomObject, TnDestroyRandomObject, TnLibCtxParamRandomObj> {
public:
    using ToskHandleContext::ToskHandleContext;
    // count (at least 1) random bytes, for instance a document content key.
    std::string GenerateBytes(uint32_t count);
};
class ToskFile : public ToskHandleContext<TnFileCtx, TnDestroyFileCtx, TnLibCtxParamFileCtx> {
    using ToskHandleContext::ToskHandleContext;
};

class ToskError : public ToskHandleContext<TnErrorCtx, TnDestroyErrorCtx, TnLibCtxParamErrorCtx> {
public:
    // Tells the toolkit not to record the statuses that callers expect in normal operation
    // (buffer too small, choose recipient, the three download states).
    ToskError(TnErrorCtx* handle, const std::shared_ptr<ToskLib>& lib);
    // Appends one list of text lines per error entry the calling thread recorded. Never throws.
    void ErrorStack(std::list<std::list<std::string>>& out) const noexcept;
    const std::vector<int32_t>& Excluded() const noexcept { return excluded_; }

private:
    std::vector<int32_t> excluded_;
    LONG logger_ = 0;
};

class ToskPolicy : public ToskHandleContext<TnPolicyCtx, TnDestroyPolicyCtx, TnLibCtxParamPolicyCtx> {
public:
    // Switches strict parameter checking off; xml is the text the policy was made from.
    ToskPolicy(TnPolicyCtx* handle, std::string xml, const std::shared_ptr<ToskLib>& lib);
    // True with the brand (resp. locale) in out; false, out untouched, when the policy has none.
    bool GetBrandNameFromPolicy(std::string& out) const;
    bool GetBrandLocaleFromPolicy(std::string& out) const;
    // The XML text the policy was made from.
    const std::string& Xml() const noexcept { return xml_; }

private:
    std::string xml_;
};

class ToskCertVerify : public ToskHandleContext<TnCertVerifyCtx, TnDestroyCertVerifyCtx, TnLibCtxParamCertVerifyCtx> {
public:
    // Turns the current-district check on.
    ToskCertVerify(TnCertVerifyCtx* handle, const std::shared_ptr<ToskLib>& lib);
};

class ToskTransport : public ToskHandleContext<TnTransportCtx, TnDestroyTransportCtx, TnLibCtxParamTransportCtx> {
public:
    // Sets the client id as component version, switches the download trace on and sets the
    // time-out (5000 when customTimeout is 0).
    ToskTransport(TnTransportCtx* handle, const std::string& clientId, uint32_t customTimeout,
                  const std::shared_ptr<ToskLib>& lib);
    // Dumps what is left of the download trace.
    ~ToskTransport() override;

    void SetUserPass(const std::string& user, const std::string& password);
    // The toolkit's trace, or null. It is read in place: only for a transport no other thread
    // downloads through or dumps meanwhile (a transport made for one call, not the library's).
    const TnDownloadTrace* GetDownloadTrace() const;
    // The last element of the trace, or null; read in place as GetDownloadTrace.
    const TnDownloadTraceEntry* LastDownloadElement() const;
    std::string LastDownloadUrl() const;
    // Writes the trace to the log (debug level) and clears it, as one step against other
    // threads that use the same transport. Never throws.
    void DumpDownloadTrace() noexcept;
    const std::string& ClientId() const noexcept { return clientId_; }

    // One HTTP exchange as the document server's HTTP provider sees it.
    struct HttpProviderRequest {
        std::string method;  // "POST" or "GET"
        std::string url;     // absolute, 8-bit
        std::string body;    // form-encoded; may be empty
        std::string userName;
        std::string password;
        int timeoutMs = 0;  // for connecting, sending and receiving, and for the whole answer's body
        // The longest body the answer's kind can hold; a longer one is refused as it arrives.
        size_t maxBody = 1024 * 1024;
        ~HttpProviderRequest();
    };
    struct HttpProviderResponse {
        int status = 0;
        std::string body;  // the raw bytes
    };

    // Something that performs one HTTP exchange synchronously on the calling thread. Request
    // returns only for a 200 answer; every other outcome is one of the exceptions below, which
    // carry nothing but their type.
    class HttpProvider {
    public:
        class AnyException : public std::exception {};
        class GeneralException : public AnyException {};
        class BadURLException : public AnyException {};
        // Cancelled: by the thread's cancel check or by the user in a dialog.
        class NoException : public AnyException {};
        class FailedAuthException : public AnyException {};
        class BadConnectionException : public AnyException {};
        class UnverifiedServerException : public AnyException {};
        class TimeoutException : public AnyException {};
        // The answer's body is longer than maxBody.
        class AnswerTooLargeException : public AnyException {};
        class UnexpectedException : public AnyException {};

        virtual ~HttpProvider() = default;
        virtual HttpProviderResponse Request(HttpProviderRequest request) = 0;
    };

    // Thrown when the callback is switched on for a transport that was not made together with its
    // toolkit transport by the library.
    class AuthCallbackException : public std::exception {};

    // Routes every HTTP exchange of this transport through the provider (on), or back through the
    // toolkit's own function (off). Setting the current state again changes nothing. Switching on
    // throws AuthCallbackException when the transport is not installable, and std::exception when
    // its HTTP function is no longer the toolkit's own; nothing changes then.
    void SetUseAuthCallback(bool on);
    // Read at every exchange, so the order against SetUseAuthCallback does not matter.
    void SetHttpProvider(const std::shared_ptr<HttpProvider>& provider) { httpProvider_ = provider; }
    const std::shared_ptr<HttpProvider>& GetHttpProvider() const noexcept { return httpProvider_; }
    bool CallbackOn() const noexcept { return callbackOn_; }
    bool CallbackInstallable() const noexcept { return callbackInstallable_; }

private:
    friend class ToskLib;
    void MarkCallbackInstallable() noexcept { callbackInstallable_ = true; }

    std::string clientId_;
    LONG logger_ = 0;
    bool callbackInstallable_ = false;
    bool callbackOn_ = false;
    std::shared_ptr<ToskHTTPFunction> httpFunction_;
    std::shared_ptr<HttpProvider> httpProvider_;
};
