// The policy download: one HTTPS GET to the configured address, each blocking step on a worker of
// its own.
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "baselib/KrBase.h"
#include "baselib/KrLogging.h"
#include "download_testing.h"
#include "platform/kernel.h"
#include "platform/ui.h"
#include "pluginlib/KrPolicyDownload.h"
#include "pluginlib/KrServerFault.h"
#include "tn/transport.h"

namespace {

constexpr uint32_t kNetworkWait = 5000;
constexpr uint32_t kSendWait = 30000;
constexpr uint32_t kReadWait = 30000;
constexpr int kMaxRetries = 3;
constexpr int kTimedOut = -2;
// The longest object name a redirect may lead to.
constexpr std::size_t kMaxObjectName = 4096;

std::atomic<uint32_t> gNetworkWait{kNetworkWait};
std::atomic<uint32_t> gSendWait{kSendWait};
std::atomic<uint32_t> gReadWait{kReadWait};
std::atomic<int> gWorkers{0};

// What a worker shares with its caller. The worker holds it by shared pointer, so it lives as long
// as the worker does, whether or not the caller still waits.
struct WorkerState {
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
};

// Runs work(state) on a thread of its own: 0 when it finished within `wait` milliseconds,
// kTimedOut when not, or the error of a thread that could not start. After 0 the caller may read
// the state. On the time-out `stop` ends the worker's blocked call (it closes the handle the call
// is on) and the worker is waited for: none outlives the request, nor the process that made it.
template <class State>
int RunWorker(const std::shared_ptr<State>& state, uint32_t wait, std::function<void(State&)> work,
              const std::function<void()>& stop = {})
{
    try {
        ++gWorkers;
        std::thread([state, work = std::move(work)] {
            work(*state);
            // Counted out before its caller can return: after this it touches only the state.
            std::lock_guard<std::mutex> lock(state->mutex);
            --gWorkers;
            state->done = true;
            state->finished.notify_all();
        }).detach();
    } catch (const std::system_error& e) {
        --gWorkers;
        return e.code().value() != 0 ? e.code().value() : static_cast<int>(ERROR_NOT_ENOUGH_MEMORY);
    }
    std::unique_lock<std::mutex> lock(state->mutex);
    if (state->finished.wait_for(lock, std::chrono::milliseconds(wait), [&] { return state->done; })) return 0;
    lock.unlock();
    if (stop) stop();
    lock.lock();
    state->finished.wait(lock, [&] { return state->done; });
    return kTimedOut;
}

// The three handles of one request, closed in reverse order.
struct Handles {
    HINTERNET session = nullptr;
    HINTERNET connection = nullptr;
    HINTERNET request = nullptr;

    Handles() = default;
    Handles(const Handles&) = delete;
    Handles& operator=(const Handles&) = delete;
    ~Handles() { CloseAll(); }

    void CloseRequest()
    {
        if (request) InternetCloseHandle(request);
        request = nullptr;
    }
    // A worker blocked in a call on one of them ends that call.
    void CloseAll()
    {
        CloseRequest();
        if (connection) InternetCloseHandle(connection);
        if (session) InternetCloseHandle(session);
        connection = session = nullptr;
    }
};

bool IsCertificateError(DWORD error)
{
    switch (error) {
        case ERROR_INTERNET_SEC_CERT_DATE_INVALID:
        case ERROR_INTERNET_SEC_CERT_CN_INVALID:
        case ERROR_INTERNET_INVALID_CA:
        case ERROR_INTERNET_SECURITY_CHANNEL_ERROR:
        case ERROR_INTERNET_SEC_CERT_ERRORS:
        case ERROR_INTERNET_SEC_CERT_NO_REV:
        case ERROR_INTERNET_SEC_CERT_REV_FAILED:
        case ERROR_INTERNET_SEC_INVALID_CERT:
        case ERROR_INTERNET_SEC_CERT_REVOKED:
            return true;
        default:
            return false;
    }
}

struct SendState : WorkerState {
    HINTERNET request = nullptr;
    std::u16string headers;
    std::string body;
    DWORD error = 0;
};

struct ReadState : WorkerState {
    HINTERNET request = nullptr;
    std::string body;
    bool failed = false;
    bool tooLong = false;
};

// Sends on a worker; 0 with the send's own error code in `error`, or the answer that ends the
// request.
int Send(Handles& h, const std::u16string& headers, const std::string& body, DWORD& error)
{
    auto state = std::make_shared<SendState>();
    state->request = h.request;
    state->headers = headers;
    state->body = body;
    const int run = RunWorker<SendState>(
        state, gSendWait,
        [](SendState& s) {
            const BOOL sent =
                HttpSendRequestW(s.request, s.headers.empty() ? nullptr : s.headers.c_str(),
                                 s.headers.empty() ? 0 : static_cast<DWORD>(-1),
                                 s.body.empty() ? nullptr : s.body.data(), static_cast<DWORD>(s.body.size()));
            s.error = sent ? 0 : GetLastError();
        },
        [&h] { h.CloseRequest(); });
    if (run == kTimedOut) return E_FAIL;
    if (run != 0) return run;
    error = state->error;
    return 0;
}

}  // namespace

void SetPolicyDownloadWaitsForTesting(uint32_t networkMs, uint32_t sendMs, uint32_t readMs)
{
    gNetworkWait = networkMs ? networkMs : kNetworkWait;
    gSendWait = sendMs ? sendMs : kSendWait;
    gReadWait = readMs ? readMs : kReadWait;
}

int PolicyDownloadWorkersForTesting()
{
    return gWorkers;
}

int CheckNetworkAlive()
{
    struct State : WorkerState {
        BOOL alive = FALSE;
    };
    auto state = std::make_shared<State>();
    const int run = RunWorker<State>(state, gNetworkWait, [](State& s) {
        DWORD flags = 0;
        s.alive = IsNetworkAlive(&flags);
    });
    if (run == kTimedOut) return -1;
    if (run != 0) return run;
    return state->alive ? 0 : -1;
}

int HttpsFormRequest(const KrHttpsRequest& request, std::string& response, int& status)
{
    response.clear();
    status = 0;
    KrClearServerFault();
    const std::string host = KrBase::UTF8StringFromW(request.host);
    // What ends the request is noted for the box that tells of the failure, where a person can act
    // on it (the certificate, a redirect, an answer too long or too late).
    auto told = [&host](int error) {
        if (error == static_cast<int>(ERROR_INSUFFICIENT_BUFFER))
            KrNoteServerFault("The answer of " + host + " is longer than a policy can be; it was refused.");
        else if (error == static_cast<int>(E_FAIL))
            KrNoteServerFault(KrServerFaultText(ERROR_INTERNET_TIMEOUT, host));
        else if (error > 0)
            KrNoteServerFault(KrServerFaultText(static_cast<unsigned long>(error), host));
        return error;
    };
    if (CheckNetworkAlive() != 0) return -1;

    Handles h;
    h.session = InternetOpenW(u"Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.0)", INTERNET_OPEN_TYPE_PRECONFIG,
                              nullptr, nullptr, 0);
    if (!h.session) return static_cast<int>(GetLastError());
    h.connection =
        InternetConnectW(h.session, request.host.c_str(), request.port, nullptr, nullptr, INTERNET_SERVICE_HTTP, 0, 0);
    if (!h.connection) return static_cast<int>(GetLastError());
    const std::u16string headers = u"Content-Type: application/x-www-form-urlencoded";

    DWORD error = 0;
    int retries = 0;
    bool open = true;
    // Sends that the dialog asks to repeat on the same request (a redirect to HTTPS); bounded so
    // that a server cannot keep the caller here.
    int repeats = 0;
    // The policy is trusted for the host it comes from: redirects are not left to the platform,
    // which would follow them to any HTTPS host, but followed here on the host and port asked for.
    std::u16string objectName = request.objectName;
    int post = request.body.empty() ? 0 : 1;
    uint32_t hops = 0;
    DWORD code = 0;
    while (true) {
        if (open) {
            h.request = HttpOpenRequestW(
                h.connection, post ? u"POST" : u"GET", objectName.c_str(), nullptr, nullptr, nullptr,
                INTERNET_FLAG_SECURE | INTERNET_FLAG_KEEP_CONNECTION | INTERNET_FLAG_NO_AUTO_REDIRECT, 0);
            if (!h.request) return static_cast<int>(GetLastError());
            open = false;
        }
        if (const int answer = Send(h, post ? headers : u"", post ? request.body : "", error); answer != 0)
            return told(answer);
        if (retries < kMaxRetries) {
            // Certificate problems are final and never offered to the user.
            if (IsCertificateError(error)) return told(static_cast<int>(error));
            const DWORD dialog =
                InternetErrorDlg(request.owner, h.request, error,
                                 FLAGS_ERROR_UI_FILTER_FOR_ERRORS | FLAGS_ERROR_UI_FLAGS_CHANGE_OPTIONS |
                                     FLAGS_ERROR_UI_FLAGS_GENERATE_DATA,
                                 nullptr);
            if (dialog == ERROR_INTERNET_FORCE_RETRY) {
                ++retries;
                h.CloseRequest();
                open = true;
                continue;
            }
            if (dialog == 0 && error == ERROR_INTERNET_HTTP_TO_HTTPS_ON_REDIR && ++repeats <= kMaxRetries) continue;
        }

        DWORD size = sizeof code;
        if (!HttpQueryInfoW(h.request, HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER, &code, &size, nullptr))
            return static_cast<int>(GetLastError());
        if (code == 0) return static_cast<int>(error);
        std::string next = KrBase::UTF8StringFromW(objectName);
        next.resize(std::max<std::size_t>(next.size() + 1, kMaxObjectName), '\0');
        const int redirect = TnHttpRedirect(h.request, code, host.c_str(), request.port, next.data(),
                                            static_cast<uint32_t>(next.size()), &post, &hops);
        if (redirect == TN_HTTP_REDIRECT_NONE) break;
        if (redirect != TN_HTTP_REDIRECT_FOLLOW) return told(static_cast<int>(ERROR_HTTP_REDIRECT_FAILED));
        objectName = KrBase::WStringFromUTF8(next.c_str());
        h.CloseRequest();
        open = true;
    }

    auto state = std::make_shared<ReadState>();
    state->request = h.request;
    const int run = RunWorker<ReadState>(
        state, gReadWait,
        [](ReadState& s) {
            char chunk[512];
            while (true) {
                DWORD read = 0;
                if (!InternetReadFile(s.request, chunk, sizeof chunk, &read)) {
                    s.failed = true;
                    s.body.clear();
                    return;
                }
                if (read == 0) return;
                if (read > TN_HTTP_MAX_FETCH_ANSWER - s.body.size()) {
                    s.failed = s.tooLong = true;
                    s.body.clear();
                    return;
                }
                s.body.append(chunk, read);
            }
        },
        [&h] { h.CloseRequest(); });
    if (run == kTimedOut) return told(E_FAIL);
    if (run != 0) return told(run);
    if (state->tooLong) return told(static_cast<int>(ERROR_INSUFFICIENT_BUFFER));
    response = std::move(state->body);
    status = static_cast<int>(code);
    return 0;
}

std::u16string DownloadPolicyFile(const std::u16string& address)
{
    KrScopeLogger trace("KrPluginLib", "DownloadPolicyFile");
    std::u16string canonical(512, u'\0');
    DWORD length = static_cast<DWORD>(canonical.size());
    if (!InternetCanonicalizeUrlW(address.c_str(), canonical.data(), &length, 0)) {
        if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
            trace.WriteAt(2, "The policy address is not a URL; nothing is fetched.");
            return {};
        }
        canonical.assign(length, u'\0');
        if (!InternetCanonicalizeUrlW(address.c_str(), canonical.data(), &length, 0)) return {};
    }
    canonical.resize(length);

    // Pointers into the canonical address: host, then path and query (the extra information
    // follows the path directly).
    URL_COMPONENTSW parts{};
    parts.dwStructSize = sizeof parts;
    parts.dwHostNameLength = 1;
    parts.dwUrlPathLength = 1;
    parts.dwExtraInfoLength = 1;
    if (!InternetCrackUrlW(canonical.c_str(), 0, 0, &parts) || parts.nScheme != INTERNET_SCHEME_HTTPS ||
        !parts.lpszHostName || parts.dwHostNameLength == 0) {
        // Anything but HTTPS would fetch the policy unauthenticated.
        trace.WriteAt(2, "The policy address is not an https address; nothing is fetched.");
        return {};
    }
    KrHttpsRequest request;
    request.host.assign(parts.lpszHostName, parts.dwHostNameLength);
    request.port = parts.nPort != INTERNET_INVALID_PORT_NUMBER ? parts.nPort : INTERNET_DEFAULT_HTTPS_PORT;
    // The path and the query; a fragment is never sent.
    std::u16string object;
    if (parts.lpszUrlPath) object.assign(parts.lpszUrlPath, parts.dwUrlPathLength + parts.dwExtraInfoLength);
    object = object.substr(0, object.find(u'#'));
    request.objectName = object.empty() || object[0] != u'/' ? u"/" + object : object;
    request.owner = GetDesktopWindow();

    std::string body;
    int status = 0;
    const int answer = HttpsFormRequest(request, body, status);
    if (answer != 0 || status != HTTP_STATUS_OK || body.empty()) {
        trace.WriteAt(2, "The policy could not be fetched (answer " + std::to_string(answer) + ", status " +
                             std::to_string(status) + ").");
        return {};
    }
    const std::u16string file = KrBase::GetTempFilepath();
    if (file.empty()) return {};
    KrBase::WriteStringToFile(file, body);
    if (KrBase::ReadFileToString(file) != body) {
        DeleteFileW(file.c_str());
        return {};
    }
    return file;
}
