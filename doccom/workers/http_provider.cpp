/*
 * Carries out one blocking HTTPS request through WinINet and returns its status and body, or
 * throws one of the provider's exceptions. Request checks and splits the URL, opens the session,
 * connection and request handles in that order, then sends until a 200 arrives, following
 * permitted redirects and offering prompts on the way, and finally reads the body within its
 * limits. Cancellation is polled between these steps and surfaces as NoException. Failures that
 * have a readable explanation leave it with KrNoteServerFault before the throw.
 * NewWinInetTransport plugs this provider into a transport.
 */
#include "doccom/WinInetHttpProvider.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "baselib/KrLogging.h"
#include "doccom/KrThreadCancel.h"
#include "pluginlib/KrIdentityManager.h"
#include "pluginlib/KrServerFault.h"
#include "pluginlib/ToskLib.h"
#include "tn/transport.h"

namespace {

using Provider = ToskTransport::HttpProvider;

constexpr char kAgent[] = "Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.0)";
constexpr char kFormHeader[] = "Content-Type: application/x-www-form-urlencoded";
// The filter flag makes the dialog look at the response headers for an error, which a 401 needs
// because it arrives as a successful send with error 0.
constexpr DWORD kDialogFlags =
    FLAGS_ERROR_UI_FILTER_FOR_ERRORS | FLAGS_ERROR_UI_FLAGS_CHANGE_OPTIONS | FLAGS_ERROR_UI_FLAGS_GENERATE_DATA;

// The canonical form of a host or path, refused when it needs more than the buffer holds.
std::string Canonical(const std::string& text)
{
    // Escaping can lengthen the text, a space becoming the three characters %20, so the result may
    // not fit even when the input would. On success `length` excludes the terminating NUL.
    std::vector<char> buffer(WinInetHttpProvider::kCanonicalBufferSize, '\0');
    DWORD length = static_cast<DWORD>(buffer.size());
    if (!InternetCanonicalizeUrlA(text.c_str(), buffer.data(), &length, 0)) throw Provider::BadURLException();
    return std::string(buffer.data(), length);
}

void SetTimeout(HINTERNET request, DWORD option, int timeoutMs)
{
    // The option takes an unsigned count of milliseconds, so a timeout of -1 is passed as
    // 0xFFFFFFFF.
    DWORD value = static_cast<DWORD>(timeoutMs);
    if (!InternetSetOptionA(request, option, &value, sizeof value)) throw Provider::GeneralException();
}

// A cancelled worker leaves by the same exception as a cancelled prompt, so callers see both as a
// stop and not as a failure.
void CheckCancel()
{
    if (IsThreadCancelRequested()) throw Provider::NoException();
}

// The exception of a send that failed with `error`, or answered `status` (error 0), when no
// prompt is offered.
[[noreturn]] void ThrowFor(DWORD error, DWORD status)
{
    switch (error) {
        case 0:
            // The status counts only when the send itself worked: 401 and 407 become a failed
            // authentication, while a 404 or 500 becomes the general exception.
            if (status == HTTP_STATUS_DENIED || status == HTTP_STATUS_PROXY_AUTH_REQ)
                throw Provider::FailedAuthException();
            throw Provider::GeneralException();
        case ERROR_INTERNET_INVALID_URL:
        case ERROR_INTERNET_UNRECOGNIZED_SCHEME:
        case ERROR_INTERNET_NAME_NOT_RESOLVED:
            throw Provider::BadURLException();
        case ERROR_INTERNET_NO_DIRECT_ACCESS:
        case ERROR_INTERNET_CANNOT_CONNECT:
        case ERROR_INTERNET_CONNECTION_ABORTED:
        case ERROR_INTERNET_CONNECTION_RESET:
            throw Provider::BadConnectionException();
        case ERROR_INTERNET_SEC_CERT_DATE_INVALID:
        case ERROR_INTERNET_SEC_CERT_CN_INVALID:
        case ERROR_INTERNET_INVALID_CA:
        case ERROR_INTERNET_SECURITY_CHANNEL_ERROR:
            throw Provider::UnverifiedServerException();
        case ERROR_INTERNET_TIMEOUT:
            throw Provider::TimeoutException();
        default:
            throw Provider::GeneralException();
    }
}

}  // namespace

// Clearing the handle makes a second call harmless, since WinINet handles must be closed once.
void WinInetHttpProvider::AnyINTERNET::Close() noexcept
{
    if (handle_) InternetCloseHandle(handle_);
    handle_ = nullptr;
}

void WinInetHttpProvider::HttpOpenedINTERNET::SetUserName(const std::string& userName)
{
    // An empty name sets nothing on the handle. Otherwise the length passed is that of the text
    // without its NUL.
    if (userName.empty()) return;
    if (!InternetSetOptionA(Handle(), INTERNET_OPTION_USERNAME, const_cast<char*>(userName.c_str()),
                            static_cast<DWORD>(userName.size())))
        throw Provider::GeneralException();
}

void WinInetHttpProvider::HttpOpenedINTERNET::SetPassword(const std::string& password)
{
    if (password.empty()) return;
    if (!InternetSetOptionA(Handle(), INTERNET_OPTION_PASSWORD, const_cast<char*>(password.c_str()),
                            static_cast<DWORD>(password.size())))
        throw Provider::GeneralException();
}

// Usable only after a successful send, when there are response headers. The number flag makes
// WinINet deliver a 32-bit value instead of digits, which is why a DWORD serves as the buffer.
DWORD WinInetHttpProvider::HttpOpenedINTERNET::StatusCode()
{
    DWORD status = 0;
    DWORD length = sizeof status;
    if (!HttpQueryInfoA(Handle(), HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER, &status, &length, nullptr))
        throw Provider::GeneralException();
    return status;
}

// The request is taken by value because a redirect may rewrite its method and drop its body.
ToskTransport::HttpProviderResponse WinInetHttpProvider::Request(ToskTransport::HttpProviderRequest request)
{
    KrScopeLogger trace("KrCOM3", "KrCOM3.WinInetHttpProvider.Request");
    trace.WriteAt(4, request.method + " " + KrUrlForLog(request.url));
    // Without this, a failure that notes no text of its own would be explained by the text of an
    // earlier request.
    KrClearServerFault();

    URL_COMPONENTSA parts{};
    parts.dwStructSize = sizeof parts;
    // A null pointer with a non-zero length asks for a pointer into the URL instead of a copy. The
    // parts are therefore not NUL-terminated and hold only while request.url stays unchanged. User
    // name and password are split off so they do not end up in the host, but the credentials sent
    // come from the request's own fields.
    parts.dwSchemeLength = 1;
    parts.dwHostNameLength = 1;
    parts.dwUserNameLength = 1;
    parts.dwPasswordLength = 1;
    parts.dwUrlPathLength = 1;
    parts.dwExtraInfoLength = 1;
    if (!InternetCrackUrlA(request.url.c_str(), 0, 0, &parts)) throw BadURLException();
    // Key-server requests carry passwords and identities: they go out over TLS only.
    if (parts.nScheme != INTERNET_SCHEME_HTTPS || !parts.lpszHostName || parts.dwHostNameLength == 0)
        throw BadURLException();
    const std::string host(parts.lpszHostName, parts.dwHostNameLength);
    std::string path = parts.lpszUrlPath ? std::string(parts.lpszUrlPath, parts.dwUrlPathLength) : std::string();
    if (path.empty()) path = "/";
    // The query goes to the server with the path; a fragment never leaves the client.
    if (parts.lpszExtraInfo && parts.dwExtraInfoLength > 0) {
        std::string extra(parts.lpszExtraInfo, parts.dwExtraInfoLength);
        // "?a=1#top" becomes "?a=1" and "#top" becomes empty; with no '#', find gives npos and the
        // whole text stays.
        extra = extra.substr(0, extra.find('#'));
        path += extra;
    }
    const INTERNET_PORT port = parts.nPort ? parts.nPort : INTERNET_PORT(INTERNET_DEFAULT_HTTPS_PORT);
    // Parameters and keys are trusted for the host they come from: redirects are not left to the
    // platform, which would follow them to any HTTPS host, but followed below on this one only.
    const DWORD flags = INTERNET_FLAG_KEEP_CONNECTION | INTERNET_FLAG_SECURE | INTERNET_FLAG_NO_AUTO_REDIRECT;

    // PRECONFIG takes the proxy settings from the system's configuration.
    HINTERNET opened = InternetOpenA(kAgent, INTERNET_OPEN_TYPE_PRECONFIG, nullptr, nullptr, 0);
    if (!opened) throw GeneralException();
    // Each raw handle gets its owner as soon as it is known to be valid, so the throws below do
    // not strand it. The connection and the request are in turn given the shared pointer of their
    // parent.
    auto internet = std::make_shared<OpenedINTERNET>(opened);

    const std::string canonicalHost = Canonical(host);
    HINTERNET connected = InternetConnectA(internet->Handle(), canonicalHost.c_str(), port, nullptr, nullptr,
                                           INTERNET_SERVICE_HTTP, 0, 0);
    if (!connected) throw GeneralException();
    auto connection = std::make_shared<ConnectedINTERNET>(connected, internet, canonicalHost, port);
    // Not const, because a followed redirect replaces it; the query is already part of it here.
    std::string canonicalPath = Canonical(path);

    bool form = request.method == "POST" && !request.body.empty();
    std::shared_ptr<HttpOpenedINTERNET> answered;
    // Both counters live outside the loops so they span the whole request; set inside, each
    // reopened handle would start them again and neither could bound anything.
    int retries = 0;
    uint32_t hops = 0;
    // Each turn opens a new request handle, since method and path are fixed when it is opened. The
    // inner loop sends again on the same handle.
    while (!answered) {
        CheckCancel();
        HINTERNET opening = HttpOpenRequestA(connection->Handle(), request.method.c_str(), canonicalPath.c_str(),
                                             nullptr, nullptr, nullptr, flags, 0);
        if (!opening) throw GeneralException();
        auto http = std::make_shared<HttpOpenedINTERNET>(opening, connection, request.method, canonicalPath, flags);
        // Credentials and timeouts belong to the request handle and must be set again after every
        // reopen.
        http->SetUserName(request.userName);
        http->SetPassword(request.password);
        SetTimeout(http->Handle(), INTERNET_OPTION_SEND_TIMEOUT, request.timeoutMs);
        SetTimeout(http->Handle(), INTERNET_OPTION_RECEIVE_TIMEOUT, request.timeoutMs);
        SetTimeout(http->Handle(), INTERNET_OPTION_CONNECT_TIMEOUT, request.timeoutMs);

        bool resend = true;
        bool reopen = false;
        while (resend && !reopen) {
            CheckCancel();
            resend = false;
            // A header length of -1 tells WinINet to measure the NUL-terminated string itself.
            const BOOL sent = HttpSendRequestA(http->Handle(), form ? kFormHeader : nullptr, form ? DWORD(-1) : 0,
                                               request.body.empty() ? nullptr : request.body.data(),
                                               static_cast<DWORD>(request.body.size()));
            // Read at once, before another call can overwrite the thread's last error.
            const DWORD error = sent ? 0 : GetLastError();
            DWORD status = 0;
            if (error == 0) {
                status = http->StatusCode();
                // Only 200 counts as an answer. Any other status must turn into a redirect, a
                // prompt or an exception.
                if (status == HTTP_STATUS_OK) {
                    answered = http;
                    break;
                }
                // The buffer goes in holding the current path and comes back holding the new one.
                // Zero padding up to the full size supplies the terminator and leaves room for a
                // longer path.
                std::vector<char> next(canonicalPath.begin(), canonicalPath.end());
                next.resize(kCanonicalBufferSize, '\0');
                int post = request.method == "POST" ? 1 : 0;
                const int redirect = TnHttpRedirect(http->Handle(), status, canonicalHost.c_str(), port, next.data(),
                                                    static_cast<uint32_t>(next.size()), &post, &hops);
                if (redirect == TN_HTTP_REDIRECT_REFUSED) {
                    trace.WriteAt(2, FormatString("A redirect away from %s was refused", canonicalHost.c_str()));
                    KrNoteServerFault(KrServerFaultText(ERROR_HTTP_REDIRECT_FAILED, canonicalHost));
                    throw GeneralException();
                }
                if (redirect == TN_HTTP_REDIRECT_FOLLOW) {
                    canonicalPath = next.data();
                    // A cleared `post` means the next request is a plain GET, so the body and its
                    // form header must go too. If it is still set, the same POST body is sent to
                    // the new path.
                    if (!post) {
                        request.method = "GET";
                        request.body.clear();
                        form = false;
                    }
                    reopen = true;
                    break;
                }
            }
            trace.WriteAt(3, FormatString("Send error %lu, status %lu", static_cast<unsigned long>(error),
                                          static_cast<unsigned long>(status)));
            // The two cases that a prompt can settle come from different places: a demand for
            // credentials is a status of a completed send, a security warning is the error of a
            // failed one.
            const bool authDemand =
                error == 0 && (status == HTTP_STATUS_DENIED || status == HTTP_STATUS_PROXY_AUTH_REQ);
            const bool securityWarning =
                error == ERROR_INTERNET_HTTP_TO_HTTPS_ON_REDIR || error == ERROR_INTERNET_POST_IS_NON_SECURE;
            // Without a window there is nobody to ask, and the retry cap stops a server that
            // rejects every set of credentials from prompting forever. The fault text is noted
            // before the throw, as ThrowFor does not return.
            if (!ownerWindow_ || retries >= kMaxForcedRetries || (!authDemand && !securityWarning)) {
                if (const std::string fault = KrServerFaultText(error, canonicalHost); !fault.empty())
                    KrNoteServerFault(fault);
                ThrowFor(error, status);
            }

            CheckCancel();
            const DWORD answer = InternetErrorDlg(ownerWindow_, http->Handle(), error, kDialogFlags, nullptr);
            // An accepted warning sends again on the same handle and does not count as a retry; a
            // forced retry counts and opens a new handle. Any other answer, including success for
            // a credentials demand, ends the request.
            if (answer == ERROR_SUCCESS && securityWarning) {
                resend = true;
            } else if (answer == ERROR_CANCELLED) {
                throw NoException();
            } else if (answer == ERROR_INTERNET_FORCE_RETRY) {
                ++retries;
                reopen = true;
            } else {
                throw GeneralException();
            }
        }
    }

    // The body is bounded three ways: by what its kind can hold, by the person's Cancel (polled
    // between pieces; a wait for a piece ends at once when the worker's transfers are cancelled),
    // and by a deadline for the whole body, so a server that trickles bytes forever ends too.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(request.timeoutMs, 0));
    std::string body;
    char chunk[kReadChunkSize];
    // Never returns normally, which the callers rely on. The error is saved first because the
    // cancel check may change it, and cancellation is tested before the error is explained, so a
    // stopped transfer is not reported as a server fault.
    auto failedRead = [&] {
        const DWORD error = GetLastError();
        CheckCancel();
        if (error == ERROR_INTERNET_OPERATION_CANCELLED) throw NoException();
        if (const std::string fault = KrServerFaultText(error, canonicalHost); !fault.empty()) KrNoteServerFault(fault);
        // A body that stops short is no answer, whatever was read of it.
        ThrowFor(error == 0 ? ERROR_INTERNET_CONNECTION_ABORTED : error, 0);
    };
    for (;;) {
        CheckCancel();
        if (request.timeoutMs > 0 && std::chrono::steady_clock::now() > deadline) {
            KrNoteServerFault(canonicalHost + " did not finish its answer in time.");
            throw TimeoutException();
        }
        DWORD available = 0;
        // Waits until data is there; success with 0 bytes is the regular end of the body.
        if (!InternetQueryDataAvailable(answered->Handle(), &available, 0, 0)) failedRead();
        if (available == 0) break;
        // The body never exceeds maxBody, so the subtraction cannot wrap, whereas adding the two
        // sizes could. With a limit of 1000 and 900 bytes held, 100 more are accepted and 101 are
        // refused before any of them is read.
        if (available > request.maxBody - body.size()) {
            trace.WriteAt(2,
                          FormatString("The answer is longer than the %zu bytes its kind can hold", request.maxBody));
            KrNoteServerFault("The answer of " + canonicalHost + " is longer than any answer it may send (" +
                              std::to_string(request.maxBody / 1024) + " KiB at most); it was refused.");
            throw AnswerTooLargeException();
        }
        // One read may bring less than was asked for, so the announced bytes are drained in pieces
        // of at most kReadChunkSize before asking for more.
        while (available > 0) {
            DWORD read = 0;
            const DWORD wanted = available < kReadChunkSize ? available : kReadChunkSize;
            if (!InternetReadFile(answered->Handle(), chunk, wanted, &read)) failedRead();
            // Bytes were announced and none came, or more came than were asked for: the body was
            // cut or the count is wrong, and neither is taken as a whole answer.
            if (read == 0 || read > wanted) throw GeneralException();
            body.append(chunk, read);
            // Cannot go below zero, as read is at most wanted and wanted at most available.
            available -= read;
        }
    }
    ToskTransport::HttpProviderResponse response;
    // Asked again from the handle that answered, which left the send loop only with a 200.
    response.status = static_cast<int>(answered->StatusCode());
    response.body = std::move(body);
    return response;
}

// Gives null when the library makes no transport. An AuthCallbackException from either setter is
// absorbed and the transport is still returned; other exceptions reach the caller.
std::shared_ptr<ToskTransport> NewWinInetTransport(HWND owner, ToskLib& library, uint32_t timeout, uint32_t flags)
{
    std::shared_ptr<ToskTransport> transport = library.NewTransport(nullptr, timeout, flags);
    if (!transport) return nullptr;
    try {
        // Comes before the provider is installed, so if this call throws, the transport keeps the
        // HTTP function it was made with.
        transport->SetUseAuthCallback(true);
        transport->SetHttpProvider(std::make_shared<WinInetHttpProvider>(owner));
    } catch (const ToskTransport::AuthCallbackException&) {
        // A transport the library did not make with its own toolkit transport (the delegated one)
        // keeps the toolkit's HTTP function.
    }
    return transport;
}
