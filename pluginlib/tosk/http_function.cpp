/*
 * Routes the toolkit's HTTP requests through the application's own HttpProvider. Switching the
 * callback on creates a ToskHTTPFunction, which swaps itself into the transport's HTTPS record;
 * destroying it puts the saved values back. While installed, DoHTTP finds its object through the
 * user data, translates the toolkit request for the provider, and returns the answer in toolkit
 * memory or a toolkit status.
 */
#include "pluginlib/ToskHTTPFunction.h"

#include <cstring>
#include <exception>
#include <string>

#include "baselib/KrLogging.h"
#include "crypto/api/libctx.h"
#include "pluginlib/ToskContext.h"
#include "providers/transport/transctx.h"
#include "tn/memory.h"
#include "tn/status.h"
#include "toskwipe.h"

// Runs on every way out of DoHTTP, including early returns and exceptions, because the request
// there is a local object.
ToskTransport::HttpProviderRequest::~HttpProviderRequest()
{
    ToskWipe(password);
}

void ToskTransport::SetUseAuthCallback(bool on)
{
    // A second installation would fail, since the constructor accepts only a record that still
    // holds mDoHTTP.
    if (on == callbackOn_) return;
    if (on) {
        if (!callbackInstallable_) throw AuthCallbackException();
        httpFunction_ = std::make_shared<ToskHTTPFunction>(this);
        // Set after construction, so a throwing constructor leaves the callback marked as off.
        callbackOn_ = true;
    } else {
        httpFunction_.reset();
        callbackOn_ = false;
    }
}

ToskHTTPFunction::ToskHTTPFunction(ToskTransport* transport) : transport_(transport)
{
    TarnHttpsProvider* record = transport ? TarnTransportHttpsProvider(transport->Handle()) : nullptr;
    if (!record || record->http != &mDoHTTP) throw std::exception();
    savedFunction_ = record->http;
    savedUserData_ = record->parentWindow;
    record->http = &ToskHTTPFunction::DoHTTP;
    // DoHTTP casts its user data back to ToskHTTPFunction, so this slot must hold exactly this
    // pointer.
    record->parentWindow = this;
}

// Restores the record only if it still points to this object, so a later replacement is left
// alone. The transport must still be alive here, as its handle is read.
ToskHTTPFunction::~ToskHTTPFunction()
{
    TarnHttpsProvider* record = TarnTransportHttpsProvider(transport_->Handle());
    if (record && record->http == &ToskHTTPFunction::DoHTTP && record->parentWindow == this) {
        record->http = savedFunction_;
        record->parentWindow = savedUserData_;
    }
}

int ToskHTTPFunction::StatusOfProviderFailure(const std::exception_ptr& failure) noexcept
{
    using P = ToskTransport::HttpProvider;
    // Rethrowing a null exception_ptr is undefined, so it is answered first.
    if (!failure) return TN_ERROR_DOWNLOAD_FAILURE;
    try {
        std::rethrow_exception(failure);
    } catch (const P::NoException&) {
        return TN_ERROR_AUTHORIZATION_DENIED;
    } catch (const P::UnverifiedServerException&) {
        return TN_ERROR_DISTRICT_NOT_VERIFIED;
    } catch (const P::BadURLException&) {
        return TN_ERROR_URL;
    } catch (const P::BadConnectionException&) {
        return TN_ERROR_NETWORK_CONNECT;
    } catch (const P::TimeoutException&) {
        return TN_ERROR_TIMEOUT;
    } catch (const P::AnswerTooLargeException&) {
        return TN_ERROR_INVALID_INPUT_LENGTH;
    } catch (const P::FailedAuthException&) {
        return TN_ERROR_AUTHORIZATION_DENIED;
    } catch (...) {
        return TN_ERROR_DOWNLOAD_FAILURE;
    }
}

int ToskHTTPFunction::DoHTTP(TnHttpRequest* request, char** response, int32_t* httpStatus, const char* url,
                             int /*allowDialogs*/, uint32_t /*reserved*/, uint32_t timeoutMs, void* userData)
{
    KrScopeLogger trace("KrPluginLib", "ToskHTTPFunction::DoHTTP");
    if (!request || !response || !httpStatus || !url) return TN_ERROR_NULL_ARG;
    *response = nullptr;
    *httpStatus = 0;

    auto* self = static_cast<ToskHTTPFunction*>(userData);
    if (!self || !self->transport_ || !self->transport_->GetHttpProvider()) return TN_ERROR_GENERAL;
    // This reference keeps the provider alive for the whole exchange.
    std::shared_ptr<ToskTransport::HttpProvider> provider = self->transport_->GetHttpProvider();

    const bool get = request->kind == TN_HTTP_REQUEST_FETCH;
    TnLibCtx* lib = nullptr;
    try {
        ToskTransport::HttpProviderRequest exchange;
        exchange.method = get ? "GET" : "POST";
        exchange.url = url;
        // The request kind decides what data points to: a library context for a fetch, a key
        // server request for that kind. Other kinds leave data unread and send an empty body.
        if (get) {
            lib = static_cast<TnLibCtx*>(request->data);
        } else {
            if (request->kind == TN_HTTP_REQUEST_KEY_SERVER && request->data) {
                const char* body = static_cast<TnHttpKeyServerRequest*>(request->data)->body;
                if (body) exchange.body = body;
            }
            if (request->transport) lib = request->transport->header.libCtx;
        }
        if (request->transport) {
            const TnTransportUserPass& credentials = request->transport->credentials;
            if (credentials.userName) exchange.userName = credentials.userName;
            if (credentials.password) exchange.password = credentials.password;
        }
        exchange.timeoutMs = static_cast<int>(timeoutMs);
        exchange.maxBody = TnHttpAnswerLimit(request->kind);
        // Checked before the exchange, because without a library context there is nothing to
        // allocate the answer with.
        if (!lib) return TN_ERROR_GENERAL;

        ToskTransport::HttpProviderResponse answer = provider->Request(std::move(exchange));
        void* block = nullptr;
        // One extra byte holds the terminator: a 10-byte body takes 11, an empty one takes 1.
        if (TnMalloc(lib, answer.body.size() + 1, 0, &block) != 0 || !block) return TN_ERROR_MEMORY;
        // The body may hold NUL bytes: it is copied whole, and the terminator comes after it.
        if (!answer.body.empty()) std::memcpy(block, answer.body.data(), answer.body.size());
        static_cast<char*>(block)[answer.body.size()] = '\0';
        *response = static_cast<char*>(block);
        *httpStatus = answer.status;
        // 0 means that an answer arrived. The HTTP status is passed on without being judged, so a
        // 404 also ends here.
        return 0;
    } catch (...) {
        const int status = StatusOfProviderFailure(std::current_exception());
        trace.WriteAt(2, FormatString("The HTTP provider failed: status %d", status));
        return status;
    }
}
