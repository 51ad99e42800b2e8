// mDoHTTP: one HTTPS exchange through the platform's Internet functions, with every call that can
// wait on the network bounded by the time-out.
//
// Sending and reading each run on a worker thread that the caller waits for. When the time-out
// passes first, the request handle is closed, which ends the worker's blocked call at once; the
// worker is then joined, so no thread outlives the exchange and none is ever killed.
#include <strings.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>

#include "crypto/api/error.h"
#include "crypto/api/libctx.h"
#include "platform/inet.h"
#include "providers/transport/transctx.h"
#include "tn/memory.h"

static constexpr const char* kTarnModule = "providers/transport/secure/dohttp";

namespace {

constexpr const char* kAgent = "Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.0)";
constexpr const char* kFormHeader = "Content-Type: application/x-www-form-urlencoded";
constexpr int kMaxRetries = 3;
// The longest canonical path and query a redirect may lead to.
constexpr size_t kMaxPath = 4096;
// Not a platform error: the answer is longer than any answer of its kind.
constexpr DWORD kAnswerTooLong = 0x20000001;

struct Handle {
    HINTERNET h = nullptr;
    Handle() = default;
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() { Close(); }
    void Close()
    {
        if (h) InternetCloseHandle(h);
        h = nullptr;
    }
};

// Runs work on a worker thread and waits at most timeoutMs for it. On time-out the request is
// closed (ending the blocked call), the worker joined, and false returned.
bool RunBounded(const std::function<void()>& work, Handle* request, uint32_t timeoutMs)
{
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::thread worker([&] {
        work();
        std::lock_guard<std::mutex> lock(mu);
        done = true;
        cv.notify_one();
    });
    bool inTime;
    {
        std::unique_lock<std::mutex> lock(mu);
        inTime = cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return done; });
    }
    if (!inTime) request->Close();
    worker.join();
    return inTime;
}

// The canonical form of a URL part; false with the last error when it cannot be made.
bool Canonical(const char* part, std::string* out)
{
    DWORD size = 512;
    for (int attempt = 0; attempt < 2; ++attempt) {
        out->assign(size, '\0');
        DWORD length = size;
        if (InternetCanonicalizeUrlA(part, out->data(), &length, 0)) {
            out->resize(length);
            return true;
        }
        if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) return false;
        size = length;
    }
    return false;
}

bool IsRedirect(DWORD status)
{
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The path on this exchange's host and port that a redirect's Location leads to; false when it
// leads anywhere else (another host or port, or off HTTPS) or cannot be read.
bool PathOnSameHost(std::string location, const std::string& host, INTERNET_PORT port, const std::string& current,
                    std::string* path)
{
    location = location.substr(0, location.find('#'));
    if (location.empty()) return false;
    if (location.compare(0, 2, "//") == 0) location.insert(0, "https:");
    const size_t colon = location.find(':');
    if (colon != std::string::npos && colon < location.find_first_of("/?")) {
        URL_COMPONENTSA parts{};
        parts.dwStructSize = sizeof parts;
        parts.dwSchemeLength = 1;
        parts.dwHostNameLength = 1;
        parts.dwUrlPathLength = 1;
        if (!InternetCrackUrlA(location.c_str(), 0, 0, &parts) || parts.nScheme != INTERNET_SCHEME_HTTPS ||
            parts.nPort != port)
            return false;
        const std::string other(parts.lpszHostName, parts.dwHostNameLength);
        if (other.size() != host.size() || strncasecmp(other.c_str(), host.c_str(), host.size()) != 0) return false;
        *path = parts.dwUrlPathLength ? std::string(parts.lpszUrlPath, parts.dwUrlPathLength) : "/";
        return true;
    }
    if (location[0] == '/') {
        *path = location;
        return true;
    }
    // Relative to the current path: a query replaces its query, anything else its last segment.
    std::string base = current.substr(0, current.find('?'));
    if (location[0] != '?') base.erase(base.rfind('/') + 1);
    *path = base + location;
    return true;
}

// The Location of the answer at hand; false when it has none.
bool Location(HINTERNET request, std::string* out)
{
    DWORD size = 512;
    for (int attempt = 0; attempt < 2; ++attempt) {
        out->assign(size, '\0');
        DWORD length = size;
        if (HttpQueryInfoA(request, HTTP_QUERY_LOCATION, out->data(), &length, nullptr)) {
            out->resize(std::strlen(out->c_str()));
            return !out->empty();
        }
        if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) return false;
        size = length + 1;
    }
    return false;
}

bool IsCertificateError(DWORD error)
{
    return error == ERROR_INTERNET_SEC_CERT_DATE_INVALID || error == ERROR_INTERNET_SEC_CERT_CN_INVALID ||
           error == ERROR_INTERNET_INVALID_CA || error == ERROR_INTERNET_SECURITY_CHANNEL_ERROR;
}

struct Exchange {
    TnLibCtx* lib = nullptr;
    TnTransportCtx* transport = nullptr;
    const char* body = nullptr;
    uint32_t timeoutMs = 0;
    void* parentWindow = nullptr;
    std::string host, path;
    INTERNET_PORT port = INTERNET_DEFAULT_HTTPS_PORT;
    bool post = false;
    Handle session, connection, request;
    char* buffer = nullptr;
    size_t length = 0;
    size_t capacity = 0;
    size_t maxLength = TN_HTTP_MAX_FETCH_ANSWER;

    DWORD Open()
    {
        // HTTPS always: the requests carry user names, passwords and tokens, and their answers
        // carry keys. Redirects are followed here, not by the platform (see Run).
        const DWORD flags = INTERNET_FLAG_SECURE | INTERNET_FLAG_KEEP_CONNECTION | INTERNET_FLAG_NO_AUTO_REDIRECT;
        request.Close();
        request.h =
            HttpOpenRequestA(connection.h, post ? "POST" : "GET", path.c_str(), nullptr, nullptr, nullptr, flags, 0);
        if (!request.h) return GetLastError();
        DWORD t = timeoutMs;
        for (DWORD option :
             {INTERNET_OPTION_CONNECT_TIMEOUT, INTERNET_OPTION_SEND_TIMEOUT, INTERNET_OPTION_RECEIVE_TIMEOUT}) {
            InternetSetOptionA(request.h, option, &t, sizeof t);
        }
        if (transport) {
            const TnTransportUserPass& c = transport->credentials;
            if (c.userName) {
                InternetSetOptionA(request.h, INTERNET_OPTION_USERNAME, const_cast<char*>(c.userName),
                                   DWORD(std::strlen(c.userName) + 1));
            }
            if (c.password) {
                InternetSetOptionA(request.h, INTERNET_OPTION_PASSWORD, const_cast<char*>(c.password),
                                   DWORD(std::strlen(c.password) + 1));
            }
        }
        return 0;
    }

    DWORD Send()
    {
        DWORD error = 0;
        const size_t bodyLength = body ? std::strlen(body) : 0;
        HINTERNET h = request.h;
        const bool inTime = RunBounded(
            [&] {
                BOOL ok = HttpSendRequestA(h, body ? kFormHeader : nullptr, body ? DWORD(-1) : 0,
                                           const_cast<char*>(body), DWORD(bodyLength));
                error = ok ? 0 : GetLastError();
            },
            &request, timeoutMs);
        return inTime ? error : ERROR_INTERNET_TIMEOUT;
    }

    // Reads the whole body into buffer (NUL-terminated). A failed or cut-off read is an error.
    DWORD Read()
    {
        DWORD error = 0;
        HINTERNET h = request.h;
        const bool inTime = RunBounded(
            [&] {
                if (TnMalloc(lib, 1, 0, &buffer) != TN_SUCCESS) {
                    error = ERROR_NOT_ENOUGH_MEMORY;
                    return;
                }
                capacity = 1;
                for (;;) {
                    DWORD available = 0;
                    if (!InternetQueryDataAvailable(h, &available, 0, 0)) {
                        error = GetLastError();
                        return;
                    }
                    if (available == 0) break;
                    // Refused before it is held: an answer longer than its kind can be is no answer.
                    if (available > maxLength - length) {
                        error = kAnswerTooLong;
                        return;
                    }
                    // Grown geometrically: a body arriving in many small pieces costs linear copying.
                    if (length + available + 1 > capacity) {
                        const size_t wanted = std::max(length + available + 1, capacity * 2);
                        if (TnRealloc(lib, wanted, 0, &buffer) != TN_SUCCESS) {
                            error = ERROR_NOT_ENOUGH_MEMORY;
                            return;
                        }
                        capacity = wanted;
                    }
                    while (available) {
                        DWORD got = 0;
                        if (!InternetReadFile(h, buffer + length, available, &got)) {
                            error = GetLastError();
                            return;
                        }
                        if (got == 0) break;
                        length += got;
                        available -= got;
                    }
                }
                buffer[length] = '\0';
            },
            &request, timeoutMs);
        if (!inTime) error = ERROR_INTERNET_TIMEOUT;
        if (error) TnFree(lib, &buffer);
        return error;
    }

    DWORD Run(int32_t* httpStatus)
    {
        session.h = InternetOpenA(kAgent, INTERNET_OPEN_TYPE_PRECONFIG, nullptr, nullptr, 0);
        if (!session.h) return GetLastError();
        connection.h = InternetConnectA(session.h, host.c_str(), port, nullptr, nullptr, INTERNET_SERVICE_HTTP, 0, 0);
        if (!connection.h) return GetLastError();
        int retries = 0;
        // Parameters, keys and policy are trusted because they came from the host asked for over
        // a verified channel: a redirect is followed only where it stays on that host and port.
        uint32_t hops = 0;
        for (;;) {
            DWORD status = 0;
            DWORD error = SendOnce(&retries, &status);
            if (error) return error;
            std::string next = path;
            next.resize(std::max(path.size() + 1, kMaxPath), '\0');
            int postNext = post ? 1 : 0;
            const int redirect = TnHttpRedirect(request.h, status, host.c_str(), port, next.data(),
                                                static_cast<uint32_t>(next.size()), &postNext, &hops);
            if (redirect == TN_HTTP_REDIRECT_NONE) {
                *httpStatus = int32_t(status);
                return Read();
            }
            if (redirect != TN_HTTP_REDIRECT_FOLLOW) return ERROR_HTTP_REDIRECT_FAILED;
            path.assign(next.c_str());
            if (!postNext) {
                post = false;
                body = nullptr;
            }
        }
    }

    // Opens the request and sends it (with the retries the platform's dialogs ask for); gives the
    // HTTP status of the answer.
    DWORD SendOnce(int* retries, DWORD* outStatus)
    {
        DWORD error = Open();
        if (error) return error;
        for (;;) {
            error = Send();
            if (error == ERROR_INTERNET_TIMEOUT) return error;
            // Certificate problems end the exchange: they are never offered for an override,
            // whatever the caller allows.
            if (IsCertificateError(error)) return error;
            if (*retries >= kMaxRetries) break;
            // Lets the platform ask for proxy or server credentials when the answer demands them.
            const DWORD answer =
                InternetErrorDlg(static_cast<HWND>(parentWindow), request.h, error,
                                 FLAGS_ERROR_UI_FILTER_FOR_ERRORS | FLAGS_ERROR_UI_FLAGS_CHANGE_OPTIONS |
                                     FLAGS_ERROR_UI_FLAGS_GENERATE_DATA,
                                 nullptr);
            if (answer == ERROR_INTERNET_FORCE_RETRY) {
                ++*retries;
                if ((error = Open()) != 0) return error;
                continue;
            }
            if (answer == 0 && error == ERROR_INTERNET_HTTP_TO_HTTPS_ON_REDIR) continue;
            break;
        }
        DWORD status = 0;
        DWORD size = sizeof status;
        if (!HttpQueryInfoA(request.h, HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER, &status, &size, nullptr)) {
            return GetLastError();
        }
        if (status == 0) return error ? error : ERROR_INTERNET_INTERNAL_ERROR;
        *outStatus = status;
        return 0;
    }
};

}  // namespace

int TarnMapInternetError(uint32_t error)
{
    switch (error) {
        case 0:
            return TN_SUCCESS;
        case ERROR_INTERNET_TIMEOUT:
            return TN_ERROR_TIMEOUT;
        case ERROR_INTERNET_INVALID_URL:
        case ERROR_INTERNET_UNRECOGNIZED_SCHEME:
        case ERROR_INTERNET_NAME_NOT_RESOLVED:
            return TN_ERROR_URL;
        case ERROR_INTERNET_NO_DIRECT_ACCESS:
        case ERROR_INTERNET_CANNOT_CONNECT:
        case ERROR_INTERNET_CONNECTION_ABORTED:
        case ERROR_INTERNET_CONNECTION_RESET:
            return TN_ERROR_NETWORK_CONNECT;
        case ERROR_INTERNET_SEC_CERT_DATE_INVALID:
        case ERROR_INTERNET_SEC_CERT_CN_INVALID:
        case ERROR_INTERNET_INVALID_CA:
        case ERROR_INTERNET_SECURITY_CHANNEL_ERROR:
            return TN_ERROR_DISTRICT_NOT_VERIFIED;
        case ERROR_NOT_ENOUGH_MEMORY:
            return TN_ERROR_MEMORY;
        case kAnswerTooLong:
            return TN_ERROR_INVALID_INPUT_LENGTH;
        default:
            return TN_ERROR_UNKNOWN_DISTRICT;
    }
}

int mDoHTTP(TnHttpRequest* request, char** response, int32_t* httpStatus, const char* url, int /*allowDialogs*/,
            uint32_t /*reserved*/, uint32_t timeoutMs, void* parentWindow)
{
    if (!request || !response || !httpStatus || !url) {
        TARN_LOG_ORIGIN(nullptr, nullptr, TN_ERROR_NULL_ARG);
        return TN_ERROR_NULL_ARG;
    }
    Exchange x;
    x.transport = request->transport;
    x.post = x.transport != nullptr;
    if (request->kind == TN_HTTP_REQUEST_FETCH) {
        x.lib = static_cast<TnLibCtx*>(request->data);
    } else {
        x.lib = x.transport ? x.transport->header.libCtx : nullptr;
        if (request->kind == TN_HTTP_REQUEST_KEY_SERVER && request->data) {
            x.body = static_cast<TnHttpKeyServerRequest*>(request->data)->body;
        }
    }
    if (!TarnIsLibCtx(x.lib) || (x.transport && !TarnIsKind(x.transport, TN_KIND_TRANSPORT_CTX))) {
        TARN_LOG_ORIGIN(nullptr, nullptr, TN_ERROR_INVALID_ASSOCIATED_INFO);
        return TN_ERROR_INVALID_ASSOCIATED_INFO;
    }
    x.timeoutMs = timeoutMs;
    x.parentWindow = parentWindow;
    x.maxLength = TnHttpAnswerLimit(request->kind);

    // The query stays part of the path.
    URL_COMPONENTSA parts{};
    parts.dwStructSize = sizeof parts;
    parts.dwSchemeLength = 1;
    parts.dwHostNameLength = 1;
    parts.dwUrlPathLength = 1;
    DWORD error = InternetCrackUrlA(url, 0, 0, &parts) ? 0 : GetLastError();
    if (!error) {
        const std::string host(parts.lpszHostName, parts.dwHostNameLength);
        const std::string path = parts.dwUrlPathLength ? std::string(parts.lpszUrlPath, parts.dwUrlPathLength) : "/";
        if (!Canonical(host.c_str(), &x.host) || !Canonical(path.c_str(), &x.path)) error = GetLastError();
        // An http URL without a port of its own is reached over HTTPS on the HTTPS port; any port
        // the URL names is the one connected to.
        x.port = parts.nPort;
        if (parts.nScheme == INTERNET_SCHEME_HTTP && parts.nPort == INTERNET_DEFAULT_HTTP_PORT) {
            x.port = INTERNET_DEFAULT_HTTPS_PORT;
        }
    }
    int32_t status = 0;
    if (!error) error = x.Run(&status);
    const int result = TarnMapInternetError(error);
    if (result != TN_SUCCESS) {
        TnFree(x.lib, &x.buffer);
        TARN_LOG_FULL(x.lib, nullptr, result, int(error), TN_LOG_ORIGIN | TN_LOG_SYSTEM_CODE, nullptr);
        return result;
    }
    *httpStatus = status;
    *response = x.buffer;
    return TN_SUCCESS;
}

int TnHttpRedirect(void* request, uint32_t status, const char* host, uint16_t port, char* path, uint32_t pathSize,
                   int* post, uint32_t* hops)
{
    if (!request || !host || !path || pathSize == 0 || !post || !hops) return TN_HTTP_REDIRECT_REFUSED;
    std::string location;
    if (!IsRedirect(status) || !Location(static_cast<HINTERNET>(request), &location)) return TN_HTTP_REDIRECT_NONE;
    std::string next, canonical;
    if (*hops >= TN_HTTP_MAX_REDIRECTS || !PathOnSameHost(location, host, port, path, &next) ||
        !Canonical(next.c_str(), &canonical) || canonical.size() >= pathSize)
        return TN_HTTP_REDIRECT_REFUSED;
    std::memcpy(path, canonical.c_str(), canonical.size() + 1);
    // As browsers do: a 303, and a 301 or 302 after a POST, is fetched with a GET.
    if (status == 303 || ((status == 301 || status == 302) && *post)) *post = 0;
    ++*hops;
    return TN_HTTP_REDIRECT_FOLLOW;
}
