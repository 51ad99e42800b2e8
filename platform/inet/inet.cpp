// Internet session, connection and request handles over libcurl.
//
// Each request owns one curl easy handle inside a multi handle of its own. The calling thread
// drives the transfer only while it is inside a call (send, read, query available), in slices of
// at most 50 ms, so a handle closed from another thread is noticed quickly and time-outs are
// measured here, between progress events, the way the handle's options describe them.
#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "inet_internal.h"
#include "platform/inet.h"
#include "platform/kernel.h"

namespace platform_inet {
namespace {

using Clock = std::chrono::steady_clock;
// Stands for "no time-out". Limit produces it from 0, and Drive skips its idle check when it sees
// it.
constexpr DWORD kNoLimit = 0xFFFFFFFF;
constexpr long kMaxRedirects = 10;
// SetOption refuses a security-flags value that contains one of these bits.
constexpr DWORD kIgnoreBits = SECURITY_FLAG_IGNORE_REVOCATION | SECURITY_FLAG_IGNORE_UNKNOWN_CA |
                              SECURITY_FLAG_IGNORE_WRONG_USAGE | SECURITY_FLAG_IGNORE_CERT_CN_INVALID |
                              SECURITY_FLAG_IGNORE_CERT_DATE_INVALID;

// A caller's 0 means no limit, while 5000 stays 5000. Without this, Drive would read 0 as a limit
// that has already run out.
DWORD Limit(DWORD ms)
{
    return ms == 0 ? kNoLimit : ms;
}

// Texts set as options may hold secrets: they are wiped when replaced or released.
struct SecretText {
    std::string value;
    SecretText() = default;
    // Declaring the copy operations suppresses the implicit moves, so each SecretText owns a
    // buffer of its own that its own destructor wipes.
    SecretText(const SecretText& o) : value(o.value) {}
    SecretText& operator=(const SecretText& o)
    {
        if (this != &o) Set(o.value);
        return *this;
    }
    ~SecretText() { Wipe(); }
    // Wiping comes before the move, because the assignment may release the old buffer with the old
    // text still in it.
    void Set(std::string v)
    {
        Wipe();
        value = std::move(v);
    }
    // The characters are overwritten first, since clear alone only resets the length and leaves
    // them in the buffer.
    void Wipe()
    {
        std::fill(value.begin(), value.end(), '\0');
        value.clear();
    }
};

// Time-outs are in milliseconds. Each handle holds its own copy, taken from its parent when it is
// created, so a later change on a session does not reach connections that already exist.
struct Options {
    DWORD connectTimeout = 60000;
    DWORD sendTimeout = 30000;
    DWORD receiveTimeout = 30000;
    SecretText userName, password, proxyUserName, proxyPassword;
    DWORD securityFlags = 0;
};

enum class Kind { Session, Connection, Request };

// Threads whose transfers are cancelled (CancelThreadTransfers), by their number.
std::mutex g_cancelledMutex;
// The set itself has no protection: hold g_cancelledMutex for as long as the returned reference is
// in use.
std::unordered_set<DWORD>& CancelledThreads()
{
    static auto* threads = new std::unordered_set<DWORD>();  // lives as long as the process
    return *threads;
}

bool IsThreadCancelled(DWORD thread)
{
    std::lock_guard<std::mutex> lock(g_cancelledMutex);
    return CancelledThreads().count(thread) != 0;
}

// Children own their parent through a shared pointer, so a session that was closed stays in memory
// while a request below it still runs. The chain is request, connection, session, with the
// session's parent null.
struct Handle {
    explicit Handle(Kind k, std::shared_ptr<Handle> p) : kind(k), parent(std::move(p))
    {
        if (parent) {
            // The parent's lock is needed because another thread may be setting its options at
            // this moment.
            std::lock_guard<std::mutex> lock(parent->mu);
            options = parent->options;
        }
    }
    virtual ~Handle() = default;
    // Closed itself or above, or its session's thread has had its transfers cancelled.
    bool IsClosed() const
    {
        // Walks up to the root. The break keeps h on the topmost handle instead of letting it run
        // to null, because openedBy is set on sessions alone. What counts is the thread that
        // opened the session, not the one asking.
        const Handle* h = this;
        for (; h; h = h->parent.get()) {
            if (h->closed.load()) return true;
            if (!h->parent) break;
        }
        return h && h->openedBy != 0 && IsThreadCancelled(h->openedBy);
    }
    // A copy taken under the lock gives the caller one consistent set of options, and the lock is
    // not held while a transfer is built or run.
    Options Snapshot()
    {
        std::lock_guard<std::mutex> lock(mu);
        return options;
    }

    const Kind kind;
    const std::shared_ptr<Handle> parent;
    // Atomic because InternetCloseHandle sets it on one thread while Drive polls it on another
    // without taking mu.
    std::atomic<bool> closed{false};
    std::mutex mu;  // guards options and userAgent
    Options options;
    std::string userAgent;
    DWORD_PTR context = 0;
    DWORD openedBy = 0;  // a session: the thread that opened it
};

struct Session : Handle {
    Session() : Handle(Kind::Session, nullptr) {}
    DWORD accessType = INTERNET_OPEN_TYPE_PRECONFIG;
    // The proxy is either one address for both schemes or a list such as "http=a:80 https=b:443",
    // which ProxyFor takes apart. The bypass list is kept comma-separated.
    std::string proxy, bypass;
};

struct Connection : Handle {
    explicit Connection(std::shared_ptr<Handle> p) : Handle(Kind::Connection, std::move(p)) {}
    // The cast holds because Connect builds a connection only under a handle that LookupAs has
    // confirmed to be a session.
    Session& session() { return static_cast<Session&>(*parent); }
    std::string host;
    // 0 means the scheme's default port, which StartExchange fills in once it knows whether the
    // request is secure.
    INTERNET_PORT port = 0;
};

struct Request;

// One exchange of a request: the curl transfer and what has arrived of the response.
struct Exchange {
    // The order matters: the easy handle leaves the multi handle before either is cleaned up, and
    // the header lists and body go last because curl holds pointers to them, not copies.
    ~Exchange()
    {
        if (easy && multi && attached) curl_multi_remove_handle(multi, easy);
        if (easy) curl_easy_cleanup(easy);
        if (multi) curl_multi_cleanup(multi);
        curl_slist_free_all(headerList);
        curl_slist_free_all(connectTo);
        std::fill(body.begin(), body.end(), '\0');
    }

    // The first result wins and later calls do nothing, so a time-out or cancel set by Drive
    // cannot be replaced by a message curl delivers afterwards.
    void Finish(CURLcode rc)
    {
        if (done) return;
        done = true;
        result = rc;
        if (attached) {
            curl_multi_remove_handle(multi, easy);
            attached = false;
        }
        // A transfer can end well with no header block marked final, such as a 401 without a body
        // after curl gave up on the credentials. OnHeader held that back as an authentication
        // round, and here it becomes the answer.
        if (rc == CURLE_OK && !headersDone) TakeFinal();
    }
    void TakeFinal()
    {
        finalHeaders = latestHeaders;
        status = latestStatus;
        // No status was parsed from a complete header block, so curl's own record of the response
        // code is used.
        if (status == 0) {
            long code = 0;
            curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
            status = code;
        }
        headersDone = true;
    }
    // Restarts the idle clock that Drive compares with the send and receive time-outs.
    void Progress() { lastProgress = Clock::now(); }

    Request* request = nullptr;
    CURL* easy = nullptr;
    CURLM* multi = nullptr;
    // True while the easy handle is inside the multi handle. Finish and the destructor both look
    // at it, so the handle is removed only once.
    bool attached = false;
    curl_slist* headerList = nullptr;
    curl_slist* connectTo = nullptr;
    // A copy of the caller's data. Curl reads it through a plain pointer for as long as the
    // transfer lives, so it must not be changed after StartExchange has set it up.
    std::string body;
    std::string url;
    std::string caBundle, caFolder, extraCa;
    bool secure = false;
    bool followRedirects = true;
    // Says that curl has credentials to answer a 401 with, so OnHeader does not take such a
    // response for the final one. The next flag does the same for 407.
    bool serverCredentials = false;
    bool proxyCredentials = false;
    DWORD sendTimeout = 30000;
    DWORD receiveTimeout = 30000;

    // Response headers: those of the response being received, of the last complete one, and of
    // the final one (after redirects and authentication rounds).
    std::string currentHeaders;
    long currentStatus = 0;
    std::string latestHeaders;
    long latestStatus = 0;
    std::string finalHeaders;
    long status = 0;
    bool headersDone = false;
    bool bodyStarted = false;

    // Body bytes that have arrived but were not yet handed out; those before readPos are already
    // consumed. InternetReadFile resets both once everything has been read.
    std::string buffer;
    size_t readPos = 0;
    bool done = false;
    CURLcode result = CURLE_OK;

    // Until this is set only curl's connect time-out runs; the idle time-outs of Drive start
    // afterwards.
    bool connected = false;
    // Chooses which idle time-out applies: the send limit while false, the receive limit once
    // true.
    bool uploadDone = true;
    // Start at -1 so that the first report, even one of zero bytes, counts as a change.
    curl_off_t lastDown = -1, lastUp = -1;
    Clock::time_point lastProgress = Clock::now();
};

struct Request : Handle {
    explicit Request(std::shared_ptr<Handle> p) : Handle(Kind::Request, std::move(p)) {}
    Connection& connection() { return static_cast<Connection&>(*parent); }
    std::string verb, object, referrer, acceptTypes;
    DWORD flags = 0;
    // Held for the whole of a send or read, so a header query from another thread waits until that
    // call ends. InternetCloseHandle does not take it and can therefore interrupt a blocked call.
    std::mutex io;  // one network call at a time on a request
    // Replaced by each send, and empty until the first one has been set up.
    std::unique_ptr<Exchange> exchange;
    bool sent = false;  // the last send succeeded
};

// ---------------------------------------------------------------------------------------------
// Handle table: values are never reused, so a stale handle cannot reach a newer object.
// ---------------------------------------------------------------------------------------------
std::mutex g_tableMutex;
// Hold g_tableMutex for as long as the returned reference is in use.
std::unordered_map<std::uintptr_t, std::shared_ptr<Handle>>& Table()
{
    static auto* table = new std::unordered_map<std::uintptr_t, std::shared_ptr<Handle>>();
    return *table;
}
// Raised by 4 before each use, so the first handle given out is 0x1004.
std::uintptr_t g_nextHandle = 0x1000;

// The table's shared pointer is the reference that stands for the caller's open handle;
// InternetCloseHandle gives it up.
HINTERNET Register(std::shared_ptr<Handle> h)
{
    std::lock_guard<std::mutex> lock(g_tableMutex);
    g_nextHandle += 4;
    Table().emplace(g_nextHandle, std::move(h));
    return reinterpret_cast<HINTERNET>(g_nextHandle);
}

// Returns a reference of its own, so the object survives until the call using it ends, even when
// another thread closes the handle meanwhile.
std::shared_ptr<Handle> Lookup(HINTERNET h)
{
    std::lock_guard<std::mutex> lock(g_tableMutex);
    auto it = Table().find(reinterpret_cast<std::uintptr_t>(h));
    return it == Table().end() ? nullptr : it->second;
}

// The kind check is what makes the static cast valid, so T and kind must name the same type. An
// unknown handle and one of the wrong kind set different errors, and both give null.
template <class T>
std::shared_ptr<T> LookupAs(HINTERNET h, Kind kind)
{
    std::shared_ptr<Handle> found = Lookup(h);
    if (!found) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    if (found->kind != kind) {
        SetLastError(ERROR_INTERNET_INCORRECT_HANDLE_TYPE);
        return nullptr;
    }
    return std::static_pointer_cast<T>(found);
}

// Returns FALSE so that a caller can set the error and leave in one statement.
BOOL Fail(DWORD err)
{
    SetLastError(err);
    return FALSE;
}

// Called when a session is opened. Connections and requests need a session above them, so curl is
// initialised before any of its handles exists.
void GlobalInit()
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// ---------------------------------------------------------------------------------------------
// Text helpers
// ---------------------------------------------------------------------------------------------
std::string ToUtf8(LPCSTR s)
{
    // 8-bit text is taken over byte for byte, and null becomes an empty string.
    return s ? std::string(s) : std::string();
}

// Null counts as empty text and succeeds; false means that the UTF-16 could not be converted.
bool ToUtf8(LPCWSTR s, std::string* out)
{
    out->clear();
    return !s || platform::Utf16ToUtf8(std::u16string_view(s), *out);
}

// Changes ASCII letters alone, whatever the locale, which suits header names and host names.
std::string Lower(std::string_view s)
{
    std::string out(s);
    for (char& c : out) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return out;
}

// Line ends are removed at the back but not at the front: " a\r\n" gives "a".
std::string Trim(std::string_view s)
{
    size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r' || s[e - 1] == '\n')) --e;
    return std::string(s.substr(b, e - b));
}

bool IsLoopbackHost(std::string_view host)
{
    if (host == "localhost" || host == "::1" || host == "[::1]") return true;
    if (host.substr(0, 4) != "127.") return false;
    return std::all_of(host.begin(), host.end(), [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
}

// KR_INET_CONNECT_TO="host:port=address:port,..." in curl's connect-to form. `mapped` tells
// whether host:port is one of the entries.
curl_slist* ConnectToList(const std::string& host, INTERNET_PORT port, bool* mapped)
{
    *mapped = false;
    const char* env = std::getenv("KR_INET_CONNECT_TO");
    if (!env || !*env) return nullptr;
    // Connections store an IPv6 host without brackets, while the entries write it with them, so
    // they are put back for the comparison.
    const bool v6 = host.find(':') != std::string::npos;
    const std::string self = Lower((v6 ? "[" + host + "]" : host) + ":" + std::to_string(port));
    curl_slist* list = nullptr;
    const std::string all(env);
    size_t start = 0;
    while (start < all.size()) {
        size_t comma = all.find(',', start);
        std::string e =
            Trim(std::string_view(all).substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        start = comma == std::string::npos ? all.size() : comma + 1;
        size_t eq = e.find('=');
        // An entry that cannot be split is skipped and the others still count.
        if (eq == std::string::npos) continue;
        std::string from = Trim(e.substr(0, eq)), to = Trim(e.substr(eq + 1));
        // The last colon separates the port, because an IPv6 address has colons of its own:
        // "[::1]:8443" splits into "[::1]" and "8443".
        size_t toColon = to.rfind(':');
        if (toColon == std::string::npos || from.rfind(':') == std::string::npos) continue;
        // Only targets on this machine are accepted, so the variable cannot send traffic to
        // another host.
        if (!IsLoopbackHost(to.substr(0, toColon))) continue;
        std::string item = from + ":" + to;
        list = curl_slist_append(list, item.c_str());
        // Entries for other hosts were added to the list as well and take effect if a redirect
        // leads there; mapped concerns the request's own host alone.
        if (Lower(from) == self) *mapped = true;
    }
    return list;
}

// ---------------------------------------------------------------------------------------------
// Error mapping
// ---------------------------------------------------------------------------------------------
DWORD MapVerifyResult(long v, CURLcode rc)
{
    // Explains a failed handshake from OpenSSL's verdict on the chain, and from curl's result code
    // where that verdict says nothing.
    switch (v) {
        case X509_V_OK:
        case X509_V_ERR_UNSPECIFIED:
            // curl checks the host name itself once the chain has verified, and fails before it has
            // read the chain's result (which then still reads "unspecified").
            return rc == CURLE_PEER_FAILED_VERIFICATION ? ERROR_INTERNET_SEC_CERT_CN_INVALID
                                                        : ERROR_INTERNET_SECURITY_CHANNEL_ERROR;
        case X509_V_ERR_CERT_HAS_EXPIRED:
        case X509_V_ERR_CERT_NOT_YET_VALID:
            return ERROR_INTERNET_SEC_CERT_DATE_INVALID;
        case X509_V_ERR_HOSTNAME_MISMATCH:
        case X509_V_ERR_IP_ADDRESS_MISMATCH:
            return ERROR_INTERNET_SEC_CERT_CN_INVALID;
        // In this group the chain does not lead to an authority in the trusted store, which
        // includes self-signed certificates.
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
        case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
        case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
        case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
        case X509_V_ERR_CERT_UNTRUSTED:
            return ERROR_INTERNET_INVALID_CA;
        case X509_V_ERR_CERT_REVOKED:
            return ERROR_INTERNET_SEC_CERT_REVOKED;
        default:
            return ERROR_INTERNET_SEC_CERT_ERRORS;
    }
}

// Translates how the transfer ended into the error a caller of the API expects. CURLE_OK gives
// ERROR_SUCCESS, which WaitForBody relies on to report the normal end of a body.
DWORD MapResult(Exchange& ex)
{
    switch (ex.result) {
        case CURLE_OK:
            return ERROR_SUCCESS;
        case CURLE_OPERATION_TIMEDOUT:
            return ERROR_INTERNET_TIMEOUT;
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
            return ERROR_INTERNET_NAME_NOT_RESOLVED;
        case CURLE_COULDNT_CONNECT:
            return ERROR_INTERNET_CANNOT_CONNECT;
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
            return ERROR_INTERNET_CONNECTION_RESET;
        case CURLE_GOT_NOTHING:
        case CURLE_PARTIAL_FILE:
            return ERROR_INTERNET_CONNECTION_ABORTED;
        case CURLE_WEIRD_SERVER_REPLY:
        case CURLE_BAD_CONTENT_ENCODING:
        case CURLE_HTTP2:
            return ERROR_HTTP_INVALID_SERVER_RESPONSE;
        case CURLE_URL_MALFORMAT:
            return ERROR_INTERNET_INVALID_URL;
        case CURLE_UNSUPPORTED_PROTOCOL:
            // The first URL is always http or https: this is a redirect that was refused.
            return ex.secure ? ERROR_INTERNET_HTTPS_TO_HTTP_ON_REDIR : ERROR_HTTP_REDIRECT_FAILED;
        case CURLE_TOO_MANY_REDIRECTS:
            return ERROR_HTTP_REDIRECT_FAILED;
        // Drive stores this result when it finds the handle closed, so a later call on the same
        // exchange reports the cancellation again.
        case CURLE_ABORTED_BY_CALLBACK:
            return ERROR_INTERNET_OPERATION_CANCELLED;
        case CURLE_OUT_OF_MEMORY:
            return ERROR_NOT_ENOUGH_MEMORY;
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CONNECT_ERROR: {
            // Starts as X509_V_OK so that, if curl has no verdict to give, MapVerifyResult decides
            // by the result code. An expired certificate, for example, ends as
            // ERROR_INTERNET_SEC_CERT_DATE_INVALID.
            long v = X509_V_OK;
            curl_easy_getinfo(ex.easy, CURLINFO_SSL_VERIFYRESULT, &v);
            return MapVerifyResult(v, ex.result);
        }
        // What OnSslContext returns when the store of authorities could not be built.
        case CURLE_SSL_CACERT_BADFILE:
            return ERROR_INTERNET_INVALID_CA;
        case CURLE_SSL_CERTPROBLEM:
            return ERROR_INTERNET_CLIENT_AUTH_CERT_NEEDED;
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_ENGINE_NOTFOUND:
        case CURLE_SSL_ENGINE_SETFAILED:
        case CURLE_SSL_SHUTDOWN_FAILED:
            return ERROR_INTERNET_SECURITY_CHANNEL_ERROR;
        default:
            return ERROR_INTERNET_INTERNAL_ERROR;
    }
}

// ---------------------------------------------------------------------------------------------
// curl callbacks
// ---------------------------------------------------------------------------------------------
bool IsFollowedRedirect(const Exchange& ex)
{
    // Without a Location header there is nowhere to go, so a bare 302 is a final answer. Searching
    // for the newline before the name matches only at the start of a line; the status line comes
    // first, so each header has one before it.
    const long s = ex.currentStatus;
    if (!ex.followRedirects || !(s == 301 || s == 302 || s == 303 || s == 307 || s == 308)) return false;
    return Lower(ex.currentHeaders).find("\nlocation:") != std::string::npos;
}

// Curl calls this with one complete header line at a time. Any return value other than the full
// size would abort the transfer.
size_t OnHeader(char* data, size_t size, size_t count, void* user)
{
    auto* ex = static_cast<Exchange*>(user);
    std::string_view line(data, size * count);
    ex->Progress();
    // A status line starts another response, after a redirect, an authentication round or a 100
    // for instance, so what was collected for the previous one is dropped.
    if (line.substr(0, 5) == "HTTP/") {
        ex->currentHeaders.assign(line);
        size_t sp = line.find(' ');
        // Takes the three characters after the first space: "HTTP/1.1 404 Not Found" gives 404. A
        // line without a space gives 0.
        ex->currentStatus =
            sp == std::string_view::npos ? 0 : std::strtol(std::string(line.substr(sp + 1, 3)).c_str(), nullptr, 10);
    } else if (line == "\r\n" || line == "\n") {
        // The empty line closes the header block, which now becomes the latest complete response.
        ex->currentHeaders.append(line);
        ex->latestHeaders = ex->currentHeaders;
        ex->latestStatus = ex->currentStatus;
        const long s = ex->currentStatus;
        // With credentials set, curl may answer this challenge and send again. If it does not,
        // OnBody or Finish takes the response as final after all.
        const bool authRound = (s == 401 && ex->serverCredentials) || (s == 407 && ex->proxyCredentials);
        // Statuses below 200 are interim and a real answer follows them.
        if (s >= 200 && !IsFollowedRedirect(*ex) && !authRound && !ex->headersDone) ex->TakeFinal();
    } else {
        ex->currentHeaders.append(line);
    }
    return size * count;
}

size_t OnBody(char* data, size_t size, size_t count, void* user)
{
    auto* ex = static_cast<Exchange*>(user);
    // Bodies of redirects and authentication rounds never reach here: this is the final response.
    if (!ex->headersDone) ex->TakeFinal();
    // Lets SendRequest return as soon as body bytes arrive.
    ex->bodyStarted = true;
    // Bytes pile up here only while some call is inside Drive, since curl runs no callbacks in
    // between.
    ex->buffer.append(data, size * count);
    ex->Progress();
    return size * count;
}

int OnProgress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t ultotal, curl_off_t ulnow)
{
    auto* ex = static_cast<Exchange*>(user);
    // Curl also calls this when nothing has moved, so only a change in the counters restarts the
    // idle clock. Otherwise a stalled transfer would never time out.
    if (dlnow != ex->lastDown || ulnow != ex->lastUp) {
        ex->lastDown = dlnow;
        ex->lastUp = ulnow;
        ex->Progress();
    }
    // A total of 0 means there is no upload or its size is not known yet, and proves nothing about
    // its end.
    if (ultotal > 0 && ulnow >= ultotal) ex->uploadDone = true;
    return 0;
}

// Adds the extra authorities to the store that curl has filled with the system's.
// Reading the trusted authorities costs more than the rest of a short request (the system bundle
// holds about 150 certificates, each through OpenSSL's decoders), so one store is built and shared
// by every request until a file it was read from changes or the further authority is another.
class TrustedAuthorities {
public:
    // Identifies one state of a file. The default size of -1 belongs to no real file, so a missing
    // file differs from an empty one and its later appearance is noticed.
    struct Stamp {
        dev_t device = 0;
        ino_t inode = 0;
        off_t size = -1;
        timespec changed{};
        bool operator==(const Stamp& o) const
        {
            return device == o.device && inode == o.inode && size == o.size && changed.tv_sec == o.changed.tv_sec &&
                   changed.tv_nsec == o.changed.tv_nsec;
        }
    };

    // The store for these sources with a reference for the caller, or null when one cannot be read.
    X509_STORE* Get(const std::string& bundle, const std::string& folder, const std::string& extra)
    {
        // Taken before the files are read: if one changes during Build, the stored stamps are
        // already out of date and the next call builds again.
        const std::vector<Stamp> stamps{StampOf(bundle), StampOf(folder), StampOf(extra)};
        std::lock_guard<std::mutex> lock(mu_);
        if (!store_ || bundle != bundle_ || folder != folder_ || extra != extra_ || stamps != stamps_) {
            X509_STORE* fresh = Build(bundle, folder, extra);
            // The old store and its stamps stay as they are, so the next call finds the same
            // difference and tries again.
            if (!fresh) return nullptr;
            // Gives up the cache's reference alone. TLS contexts that still use the old store hold
            // their own, and null is accepted on the first build.
            X509_STORE_free(store_);
            store_ = fresh;
            bundle_ = bundle;
            folder_ = folder;
            extra_ = extra;
            stamps_ = stamps;
        }
        // Counted before the lock is released, because another thread could otherwise replace and
        // free the store before the caller gets it.
        X509_STORE_up_ref(store_);
        return store_;
    }

private:
    // An empty path or a missing file gives the default stamp, so a source that stays absent
    // compares equal each time and causes no rebuild.
    static Stamp StampOf(const std::string& path)
    {
        struct stat st {};
        if (path.empty() || stat(path.c_str(), &st) != 0) return Stamp{};
        return Stamp{st.st_dev, st.st_ino, st.st_size, st.st_ctim};
    }

    static X509_STORE* Build(const std::string& bundle, const std::string& folder, const std::string& extra)
    {
        X509_STORE* store = X509_STORE_new();
        bool ok = store != nullptr;
        // As libcurl loads them: the bundle and the folder where present, the further authority always.
        if (ok && !bundle.empty() && access(bundle.c_str(), R_OK) == 0)
            ok = X509_STORE_load_file(store, bundle.c_str()) == 1;
        if (ok && !folder.empty() && access(folder.c_str(), R_OK) == 0)
            ok = X509_STORE_load_path(store, folder.c_str()) == 1;
        // Unlike the other two sources, this one was asked for by name: when it cannot be read,
        // the store fails and no TLS connection is made with it.
        if (ok && !extra.empty()) ok = X509_STORE_load_file(store, extra.c_str()) == 1;
        // libcurl's own settings for the store it would have made.
        if (ok) ok = X509_STORE_set_flags(store, X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN) == 1;
        if (!ok) {
            // OpenSSL keeps errors in a queue per thread, and one left behind could be taken for
            // the failure of a later TLS call.
            ERR_clear_error();
            X509_STORE_free(store);
            return nullptr;
        }
        return store;
    }

    std::mutex mu_;
    X509_STORE* store_ = nullptr;
    std::string bundle_, folder_, extra_;
    // In the order bundle, folder, further authority, as Get lists them.
    std::vector<Stamp> stamps_;
};

TrustedAuthorities& SharedAuthorities()
{
    static auto* authorities = new TrustedAuthorities;  // lives as long as the process
    return *authorities;
}

// Curl calls this while it prepares a TLS connection, before the handshake. An error returned here
// ends the transfer, and SendRequest then reports ERROR_INTERNET_INVALID_CA.
CURLcode OnSslContext(CURL*, void* sslctx, void* user)
{
    auto* ex = static_cast<Exchange*>(user);
    X509_STORE* store = SharedAuthorities().Get(ex->caBundle, ex->caFolder, ex->extraCa);
    if (!store) return CURLE_SSL_CACERT_BADFILE;
    SSL_CTX_set_cert_store(static_cast<SSL_CTX*>(sslctx), store);  // takes our reference
    return CURLE_OK;
}

// ---------------------------------------------------------------------------------------------
// Driving a transfer
// ---------------------------------------------------------------------------------------------
void CollectDone(Exchange& ex)
{
    int queued = 0;
    // The multi handle holds a single transfer, so one finished message is expected. Its result is
    // read before Finish removes the easy handle, because msg is not valid after that.
    while (CURLMsg* msg = curl_multi_info_read(ex.multi, &queued)) {
        if (msg->msg == CURLMSG_DONE) ex.Finish(msg->data.result);
    }
}

// Runs the transfer until `ready` holds or it ends. ERROR_SUCCESS then (the caller looks at
// ex.done / ex.result), or the time-out or cancel code; both of these end the transfer.
DWORD Drive(Request& req, Exchange& ex, const std::function<bool()>& ready)
{
    for (;;) {
        // Tested before any network work, so bytes that are already buffered are handed out
        // without waiting, and a finished exchange is not driven again.
        if (ready() || ex.done) return ERROR_SUCCESS;
        if (req.IsClosed()) {
            // Finishing the exchange as well makes the cancellation stick, so curl is not run for
            // it again.
            ex.Finish(CURLE_ABORTED_BY_CALLBACK);
            return ERROR_INTERNET_OPERATION_CANCELLED;
        }
        int running = 0;
        // Does what can be done without blocking; the header, body and progress callbacks run on
        // this thread inside this call.
        if (curl_multi_perform(ex.multi, &running) != CURLM_OK) {
            ex.Finish(CURLE_FAILED_INIT);
            // Success here only means that the exchange has ended. The caller finds the failure in
            // ex.result.
            return ERROR_SUCCESS;
        }
        CollectDone(ex);
        // Tested again so that data which has just arrived is not held up by the poll below.
        if (ready() || ex.done) return ERROR_SUCCESS;
        const auto now = Clock::now();
        if (!ex.connected) {
            // Connecting (TLS handshake included) is bounded by curl's own connect time-out.
            curl_off_t t = 0;
            // The time stays 0 until the stage is complete: the TLS handshake for https, the TCP
            // connection for http.
            curl_easy_getinfo(ex.easy, ex.secure ? CURLINFO_APPCONNECT_TIME_T : CURLINFO_CONNECT_TIME_T, &t);
            if (t > 0) {
                ex.connected = true;
                // The idle clock starts now, so time spent connecting is not charged to the send
                // or receive limit.
                ex.lastProgress = now;
            }
        }
        if (ex.connected) {
            const DWORD limit = ex.uploadDone ? ex.receiveTimeout : ex.sendTimeout;
            // Measures silence, not total time: with a limit of 30000, a download that delivers
            // something every 20 seconds may run for hours, while one that stays silent for more
            // than 30 seconds ends.
            if (limit != kNoLimit && now - ex.lastProgress > std::chrono::milliseconds(limit)) {
                ex.Finish(CURLE_OPERATION_TIMEDOUT);
                return ERROR_INTERNET_TIMEOUT;
            }
        }
        // Returns early when the socket has activity. The 50 ms bound is how long a closed handle
        // or an expired limit can go unnoticed.
        curl_multi_poll(ex.multi, nullptr, 0, 50, nullptr);
    }
}

// ---------------------------------------------------------------------------------------------
// Building the exchange
// ---------------------------------------------------------------------------------------------
bool SplitHeaders(std::string_view text, std::vector<std::string>* out)
{
    // Splits at either CR or LF. A CRLF pair therefore leaves an empty piece between its two
    // characters, which is skipped along with blank lines.
    while (!text.empty()) {
        size_t end = text.find_first_of("\r\n");
        std::string line = Trim(text.substr(0, end));
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (line.empty()) continue;
        size_t colon = line.find(':');
        // A header needs a name before its colon. One bad line refuses the whole text, and
        // SendRequest then sends nothing.
        if (colon == 0 || colon == std::string::npos) return false;
        out->push_back(line);
    }
    return true;
}

// Spaces are removed before comparing, so "Content-Type : text/plain" is recognised too. The colon
// is part of the comparison, so "Accept" does not match "Accept-Language".
bool HasHeader(const std::vector<std::string>& headers, std::string_view name)
{
    const std::string want = Lower(name) + ":";
    for (auto& h : headers) {
        std::string lower = Lower(h);
        lower.erase(std::remove(lower.begin(), lower.end(), ' '), lower.end());
        if (lower.compare(0, want.size(), want) == 0) return true;
    }
    return false;
}

std::string ProxyFor(const Session& s, bool secure)
{
    // Without an equals sign the text is one proxy for both schemes.
    if (s.proxy.find('=') == std::string::npos) return s.proxy;
    // "http=host:port https=host:port" form: the entry of the request's scheme.
    const std::string key = secure ? "https=" : "http=";
    size_t pos = 0;
    while ((pos = s.proxy.find(key, pos)) != std::string::npos) {
        // The key must begin an entry, not sit inside another word. For "http=a:80 https=b:443"
        // and a secure request, the match is at 10 and the result is "b:443".
        if (pos == 0 || s.proxy[pos - 1] == ' ' || s.proxy[pos - 1] == ';') {
            size_t end = s.proxy.find_first_of(" ;", pos);
            return s.proxy.substr(pos + key.size(),
                                  end == std::string::npos ? std::string::npos : end - pos - key.size());
        }
        ++pos;
    }
    // No entry for this scheme. StartExchange passes the empty text to curl, which then connects
    // without a proxy.
    return std::string();
}

// Builds the exchange in a local pointer and hands it to the request as the last step, so a
// failure on the way leaves the request without one. Nothing is sent here: the transfer starts
// when Drive first runs.
DWORD StartExchange(Request& req, const std::vector<std::string>& headers, const void* body, DWORD bodyLength)
{
    Connection& conn = req.connection();
    Session& session = conn.session();
    // Fixed for this exchange: options set later apply from the next send on.
    const Options opts = req.Snapshot();
    auto ex = std::make_unique<Exchange>();
    ex->request = &req;
    ex->secure = (req.flags & INTERNET_FLAG_SECURE) != 0;
    ex->followRedirects = (req.flags & INTERNET_FLAG_NO_AUTO_REDIRECT) == 0;
    ex->sendTimeout = Limit(opts.sendTimeout);
    ex->receiveTimeout = Limit(opts.receiveTimeout);
    // Copied because curl may still need the data after the caller's buffer is gone, for instance
    // to send it again after a redirect.
    if (body && bodyLength) ex->body.assign(static_cast<const char*>(body), bodyLength);
    // With nothing to upload, the receive time-out applies from the start.
    ex->uploadDone = ex->body.empty();
    if (const char* ca = std::getenv("KR_INET_EXTRA_CA"); ca && *ca) ex->extraCa = ca;

    const INTERNET_PORT port =
        conn.port ? conn.port : (ex->secure ? INTERNET_DEFAULT_HTTPS_PORT : INTERNET_DEFAULT_HTTP_PORT);
    const bool v6 = conn.host.find(':') != std::string::npos;
    ex->url = std::string(ex->secure ? "https://" : "http://") + (v6 ? "[" + conn.host + "]" : conn.host) + ":" +
              std::to_string(port) + (req.object.empty() || req.object[0] != '/' ? "/" : "") + req.object;

    ex->easy = curl_easy_init();
    ex->multi = curl_multi_init();
    // Whichever of the two was created is released by the destructor of ex.
    if (!ex->easy || !ex->multi) return ERROR_NOT_ENOUGH_MEMORY;
    CURL* e = ex->easy;
    curl_easy_setopt(e, CURLOPT_URL, ex->url.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    // A secure request may only be redirected to https. Curl refuses anything else as an
    // unsupported protocol, which MapResult turns into ERROR_INTERNET_HTTPS_TO_HTTP_ON_REDIR.
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, ex->secure ? "https" : "http,https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, ex->followRedirects ? 1L : 0L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, kMaxRedirects);
    // Keeps curl from using signals for its time-outs, which would affect the whole process and
    // disturb other threads.
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    // 2 demands that the certificate names the host being contacted. The peer check alone would
    // accept a valid certificate issued for another host.
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(e, CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
    // The trusted authorities come from the shared store (OnSslContext), read from the same files
    // libcurl would read; libcurl itself reads none.
    char* bundle = nullptr;
    char* folder = nullptr;
    // Either path may come back null when libcurl was built without it; the exchange's field then
    // stays empty and that source is left out of the store.
    curl_easy_getinfo(e, CURLINFO_CAINFO, &bundle);
    curl_easy_getinfo(e, CURLINFO_CAPATH, &folder);
    if (bundle) ex->caBundle = bundle;
    if (folder) ex->caFolder = folder;
    curl_easy_setopt(e, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
    // Turns off libcurl's own cache of certificate stores, since TrustedAuthorities does the
    // caching.
    curl_easy_setopt(e, CURLOPT_CA_CACHE_TIMEOUT, 0L);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, OnSslContext);
    // The plain pointer stays valid when ex is moved into the request below: the owner changes,
    // the object does not move.
    curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, ex.get());
    // Without this, a proxy's answer to CONNECT would reach OnHeader, and its 200 would be taken
    // for the server's final response.
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, OnHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, ex.get());
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, OnBody);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, ex.get());
    curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, OnProgress);
    curl_easy_setopt(e, CURLOPT_XFERINFODATA, ex.get());
    // Progress reports are off by default, and OnProgress would never be called without this.
    curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
    if (Limit(opts.connectTimeout) != kNoLimit) {
        curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(opts.connectTimeout));
    }
    {
        // Curl copies the text, so the lock is not needed beyond this block.
        std::lock_guard<std::mutex> lock(session.mu);
        if (!session.userAgent.empty()) curl_easy_setopt(e, CURLOPT_USERAGENT, session.userAgent.c_str());
    }
    bool mapped = false;
    ex->connectTo = ConnectToList(conn.host, port, &mapped);
    if (ex->connectTo) curl_easy_setopt(e, CURLOPT_CONNECT_TO, ex->connectTo);
    // A server stood in for on this machine is reached directly, never through a proxy.
    if (session.accessType == INTERNET_OPEN_TYPE_DIRECT || mapped) {
        // An empty proxy text also overrides the proxy environment variables. With
        // INTERNET_OPEN_TYPE_PRECONFIG neither branch runs, and curl consults those variables
        // itself.
        curl_easy_setopt(e, CURLOPT_PROXY, "");
    } else if (session.accessType == INTERNET_OPEN_TYPE_PROXY) {
        curl_easy_setopt(e, CURLOPT_PROXY, ProxyFor(session, ex->secure).c_str());
        if (!session.bypass.empty()) curl_easy_setopt(e, CURLOPT_NOPROXY, session.bypass.c_str());
    }

    if (!opts.userName.value.empty() || !opts.password.value.empty()) {
        // Where several schemes are allowed, curl first sends without credentials and picks one
        // from the server's 401. The flag makes OnHeader hold that 401 back.
        ex->serverCredentials = true;
        curl_easy_setopt(e, CURLOPT_USERNAME, opts.userName.value.c_str());
        curl_easy_setopt(e, CURLOPT_PASSWORD, opts.password.value.c_str());
        // Schemes that send the password itself only where the channel is encrypted.
        curl_easy_setopt(e, CURLOPT_HTTPAUTH, ex->secure ? CURLAUTH_ANY : CURLAUTH_ANYSAFE);
    }
    if (!opts.proxyUserName.value.empty() || !opts.proxyPassword.value.empty()) {
        ex->proxyCredentials = true;
        curl_easy_setopt(e, CURLOPT_PROXYUSERNAME, opts.proxyUserName.value.c_str());
        curl_easy_setopt(e, CURLOPT_PROXYPASSWORD, opts.proxyPassword.value.c_str());
        curl_easy_setopt(e, CURLOPT_PROXYAUTH, CURLAUTH_ANY);
    }

    const std::string& verb = req.verb;
    if (verb == "HEAD") {
        // Tells curl that no body follows. As a mere custom verb, HEAD would leave it waiting for
        // the announced length.
        curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else if (verb == "POST") {
        curl_easy_setopt(e, CURLOPT_POST, 1L);
    } else if (verb != "GET" || !ex->body.empty()) {
        // Setting a body below switches curl to POST, so any other verb with a body, GET included,
        // has to be named here.
        curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, verb.c_str());
    }
    if (verb == "POST" || !ex->body.empty()) {
        // The size is given because the data may contain NUL bytes. An empty POST comes through
        // here too, and so sends a length of 0 instead of expecting data from a read callback.
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(ex->body.size()));
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, ex->body.data());
    }
    for (auto& h : headers) ex->headerList = curl_slist_append(ex->headerList, h.c_str());
    // Only what the caller asked for: no default content type, no 100-continue round.
    if ((verb == "POST" || !ex->body.empty()) && !HasHeader(headers, "Content-Type")) {
        // A name with nothing after its colon tells curl to leave that header out; otherwise it
        // would add its form content type.
        ex->headerList = curl_slist_append(ex->headerList, "Content-Type:");
    }
    ex->headerList = curl_slist_append(ex->headerList, "Expect:");
    if (!req.acceptTypes.empty() && !HasHeader(headers, "Accept")) {
        ex->headerList = curl_slist_append(ex->headerList, ("Accept: " + req.acceptTypes).c_str());
    }
    // Curl keeps the pointer to the list, which is why ~Exchange frees it only after the easy
    // handle.
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, ex->headerList);
    if (!req.referrer.empty()) curl_easy_setopt(e, CURLOPT_REFERER, req.referrer.c_str());

    if (curl_multi_add_handle(ex->multi, e) != CURLM_OK) return ERROR_INTERNET_INTERNAL_ERROR;
    // Set only after the handle was added, so that cleanup does not remove one that never went in.
    ex->attached = true;
    req.exchange = std::move(ex);
    return ERROR_SUCCESS;
}

// Starts a new exchange and drives it until the final response headers are in. The body is left
// for InternetReadFile to fetch, apart from what arrived along with the headers.
BOOL SendRequest(HINTERNET h, const std::string& headerText, LPVOID optional, DWORD optionalLength)
{
    auto req = LookupAs<Request>(h, Kind::Request);
    if (!req) return FALSE;
    if (!optional && optionalLength) return Fail(ERROR_INVALID_PARAMETER);
    std::vector<std::string> headers;
    if (!SplitHeaders(headerText, &headers)) return Fail(ERROR_HTTP_INVALID_HEADER);
    std::lock_guard<std::mutex> lock(req->io);
    // Cleared before anything can fail, so the answer to an earlier send cannot be read after a
    // failed one.
    req->sent = false;
    req->exchange.reset();
    // Tested after taking the lock, since the handle may have been closed while this call waited
    // for another one to finish.
    if (req->IsClosed()) return Fail(ERROR_INTERNET_OPERATION_CANCELLED);
    DWORD err = StartExchange(*req, headers, optional, optionalLength);
    if (err != ERROR_SUCCESS) return Fail(err);
    Exchange& ex = *req->exchange;
    err = Drive(*req, ex, [&ex] { return ex.headersDone || ex.bodyStarted; });
    // The transfer can break in the same step that completed the headers, and then the send counts
    // as failed.
    if (err == ERROR_SUCCESS && ex.done && ex.result != CURLE_OK) err = MapResult(ex);
    if (err != ERROR_SUCCESS) return Fail(err);
    req->sent = true;
    return TRUE;
}

// ---------------------------------------------------------------------------------------------
// Response headers
// ---------------------------------------------------------------------------------------------
std::vector<std::string> HeaderLines(const std::string& raw)
{
    // Gives the status line as the first entry and one header in each further entry. Line ends and
    // the closing empty line are dropped.
    std::vector<std::string> lines;
    size_t pos = 0;
    while (pos < raw.size()) {
        size_t end = raw.find('\n', pos);
        std::string line = raw.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty()) lines.push_back(line);
        if (end == std::string::npos) break;
        pos = end + 1;
    }
    return lines;
}

// Finds the value of a header (the index-th occurrence).
bool FindHeader(const std::vector<std::string>& lines, std::string_view name, DWORD index, std::string* value)
{
    const std::string want = Lower(name);
    DWORD seen = 0;
    // Starts at 1 because entry 0 is the status line.
    for (size_t i = 1; i < lines.size(); ++i) {
        size_t colon = lines[i].find(':');
        if (colon == std::string::npos || Lower(Trim(lines[i].substr(0, colon))) != want) continue;
        // Counts matching headers from 0: with two Set-Cookie lines, index 1 returns the second.
        if (seen++ == index) {
            *value = Trim(lines[i].substr(colon + 1));
            return true;
        }
    }
    return false;
}

// Null for a level without a header name here, which QueryInfo reports as a header that was not
// found.
const char* StandardHeaderName(DWORD level)
{
    switch (level) {
        case HTTP_QUERY_CONTENT_TYPE:
            return "Content-Type";
        case HTTP_QUERY_CONTENT_LENGTH:
            return "Content-Length";
        case HTTP_QUERY_LOCATION:
            return "Location";
        case HTTP_QUERY_WWW_AUTHENTICATE:
            return "WWW-Authenticate";
        default:
            return nullptr;
    }
}

// Lengths here are in bytes. The size asked for includes the terminator and the size reported on
// success does not: "200" as UTF-16 needs 8 and reports 6.
template <class C>
BOOL PutQueryText(const std::string& value, LPVOID buffer, LPDWORD length)
{
    std::basic_string<C> text;
    if constexpr (sizeof(C) == 1) {
        text = value;
    } else if (!platform::Utf8ToUtf16(value, text)) {
        return Fail(ERROR_HTTP_INVALID_HEADER);
    }
    const DWORD needed = static_cast<DWORD>((text.size() + 1) * sizeof(C));
    if (!buffer || *length < needed) {
        *length = needed;
        return Fail(ERROR_INSUFFICIENT_BUFFER);
    }
    std::memcpy(buffer, text.c_str(), needed);
    *length = static_cast<DWORD>(text.size() * sizeof(C));
    return TRUE;
}

// C is the character type of the caller's buffer. The level picks the value, which is built as
// 8-bit text first and converted at the end, or parsed when a number was asked for.
template <class C>
BOOL QueryInfo(HINTERNET h, DWORD infoLevel, LPVOID buffer, LPDWORD length, LPDWORD index)
{
    auto req = LookupAs<Request>(h, Kind::Request);
    if (!req) return FALSE;
    if (!length) return Fail(ERROR_INVALID_PARAMETER);
    // The low part of infoLevel names the item, and the remaining bits are modifiers such as the
    // number flag.
    const DWORD level = infoLevel & HTTP_QUERY_HEADER_MASK;
    const bool number = (infoLevel & HTTP_QUERY_FLAG_NUMBER) != 0;
    if (infoLevel & HTTP_QUERY_FLAG_REQUEST_HEADERS) return Fail(ERROR_HTTP_HEADER_NOT_FOUND);

    std::lock_guard<std::mutex> lock(req->io);
    Exchange* ex = req->exchange.get();
    // Needs a send that succeeded as well as headers, because an exchange that failed later may
    // still hold some.
    const bool answered = req->sent && ex && ex->headersDone;
    std::string value;
    if (level == HTTP_QUERY_STATUS_CODE) {
        // No exchange, or a failed one, has status 0: callers then look at the send's error.
        value = std::to_string(answered ? ex->status : 0);
    } else {
        if (!answered) return Fail(ERROR_HTTP_HEADER_NOT_FOUND);
        const std::vector<std::string> lines = HeaderLines(ex->finalHeaders);
        const std::string statusLine = lines.empty() ? std::string() : lines[0];
        const DWORD which = index ? *index : 0;
        if (level == HTTP_QUERY_VERSION) {
            // "HTTP/1.1 200 OK" gives "HTTP/1.1".
            value = statusLine.substr(0, statusLine.find(' '));
        } else if (level == HTTP_QUERY_STATUS_TEXT) {
            size_t first = statusLine.find(' ');
            // The text begins after the second space, so "HTTP/1.1 404 Not Found" gives "Not
            // Found". A status line without a reason gives empty text, not an error.
            size_t second = first == std::string::npos ? std::string::npos : statusLine.find(' ', first + 1);
            value = second == std::string::npos ? std::string() : statusLine.substr(second + 1);
        } else if (level == HTTP_QUERY_RAW_HEADERS_CRLF) {
            for (auto& l : lines) value += l + "\r\n";
            value += "\r\n";
        } else if (level == HTTP_QUERY_RAW_HEADERS) {
            // Lines separated by NUL, ending in two NULs (the second is the terminator).
            for (auto& l : lines) value += l + std::string(1, '\0');
        } else {
            std::string name;
            if (level == HTTP_QUERY_CUSTOM) {
                // For a custom header the buffer is input and output at once: it brings the name
                // and is later overwritten with the value, so the name is copied out first.
                if (!buffer) return Fail(ERROR_INVALID_PARAMETER);
                if constexpr (sizeof(C) == 1) {
                    name = static_cast<const char*>(buffer);
                } else if (!ToUtf8(static_cast<LPCWSTR>(buffer), &name)) {
                    return Fail(ERROR_INVALID_PARAMETER);
                }
                // A name given with its colon, such as "X-Id:", is accepted.
                size_t colon = name.find(':');
                if (colon != std::string::npos) name.erase(colon);
            } else if (const char* n = StandardHeaderName(level)) {
                name = n;
            } else {
                return Fail(ERROR_HTTP_HEADER_NOT_FOUND);
            }
            if (!FindHeader(lines, name, which, &value)) return Fail(ERROR_HTTP_HEADER_NOT_FOUND);
            // Stores the next occurrence, so calling again with the same variable walks through
            // repeated headers.
            if (index) *index = which + 1;
        }
    }
    if (number) {
        char* end = nullptr;
        unsigned long n = std::strtoul(value.c_str(), &end, 10);
        // The whole text must be a decimal number: "120" passes, "12 bytes" and an empty value are
        // refused.
        if (value.empty() || *end != '\0') return Fail(ERROR_HTTP_INVALID_HEADER);
        if (!buffer || *length < sizeof(DWORD)) {
            *length = sizeof(DWORD);
            return Fail(ERROR_INSUFFICIENT_BUFFER);
        }
        const DWORD d = static_cast<DWORD>(n);
        // Copied byte by byte because the caller's buffer need not be aligned for a DWORD.
        std::memcpy(buffer, &d, sizeof d);
        *length = sizeof(DWORD);
        return TRUE;
    }
    return PutQueryText<C>(value, buffer, length);
}

// ---------------------------------------------------------------------------------------------
// Body
// ---------------------------------------------------------------------------------------------
// Waits for body bytes. Returns the error to report, ERROR_SUCCESS when bytes are buffered or the
// body has ended.
DWORD WaitForBody(Request& req, Exchange& ex)
{
    // Asks for at least one unread byte. Drive also returns when the transfer has ended, and the
    // two checks below tell these cases apart.
    DWORD err = Drive(req, ex, [&ex] { return ex.readPos < ex.buffer.size(); });
    if (err != ERROR_SUCCESS) return err;
    // Bytes come before the result, so data that arrived ahead of a broken connection is still
    // delivered.
    if (ex.readPos < ex.buffer.size()) return ERROR_SUCCESS;
    // Nothing is left and the transfer is over. CURLE_OK maps to ERROR_SUCCESS, which the caller
    // sees as the end of the body because the buffer is empty.
    return MapResult(ex);
}

// ---------------------------------------------------------------------------------------------
// Options
// ---------------------------------------------------------------------------------------------
template <class C>
bool ReadOptionText(LPVOID buffer, DWORD length, std::string* out)
{
    // The length counts characters, and the text ends at the first NUL or at that length. "abc"
    // with 3 or with 4 therefore gives the same text.
    const C* p = static_cast<const C*>(buffer);
    size_t n = 0;
    while (n < length && p[n] != C(0)) ++n;
    if constexpr (sizeof(C) == 1) {
        out->assign(p, n);
        return true;
    } else {
        return platform::Utf16ToUtf8(std::u16string_view(p, n), *out);
    }
}

// Changes the options of one handle. Children created afterwards inherit them, while existing
// children keep the copy they took.
template <class C>
BOOL SetOption(HINTERNET h, DWORD option, LPVOID buffer, DWORD length)
{
    if (!h) return TRUE;  // process-wide settings: nothing to keep
    std::shared_ptr<Handle> handle = Lookup(h);
    if (!handle) return Fail(ERROR_INVALID_HANDLE);
    switch (option) {
        case INTERNET_OPTION_CONNECT_TIMEOUT:
        case INTERNET_OPTION_SEND_TIMEOUT:
        case INTERNET_OPTION_RECEIVE_TIMEOUT:
        case INTERNET_OPTION_DATA_SEND_TIMEOUT:
        case INTERNET_OPTION_DATA_RECEIVE_TIMEOUT:
        case INTERNET_OPTION_SECURITY_FLAGS:
        case INTERNET_OPTION_CONNECT_RETRIES: {
            if (!buffer || length < sizeof(DWORD)) return Fail(ERROR_INTERNET_BAD_OPTION_LENGTH);
            DWORD v;
            // Copied instead of read through a cast pointer, since the caller's buffer may not be
            // aligned.
            std::memcpy(&v, buffer, sizeof v);
            std::lock_guard<std::mutex> lock(handle->mu);
            if (option == INTERNET_OPTION_CONNECT_TIMEOUT) handle->options.connectTimeout = v;
            if (option == INTERNET_OPTION_SEND_TIMEOUT || option == INTERNET_OPTION_DATA_SEND_TIMEOUT) {
                handle->options.sendTimeout = v;
            }
            if (option == INTERNET_OPTION_RECEIVE_TIMEOUT || option == INTERNET_OPTION_DATA_RECEIVE_TIMEOUT) {
                handle->options.receiveTimeout = v;
            }
            if (option == INTERNET_OPTION_SECURITY_FLAGS) {
                // Certificate checks cannot be switched off.
                if (v & kIgnoreBits) return Fail(ERROR_INTERNET_OPTION_NOT_SETTABLE);
                handle->options.securityFlags = v;
            }
            return TRUE;
        }
        case INTERNET_OPTION_USERNAME:
        case INTERNET_OPTION_PASSWORD:
        case INTERNET_OPTION_PROXY_USERNAME:
        case INTERNET_OPTION_PROXY_PASSWORD:
        case INTERNET_OPTION_USER_AGENT: {
            // A null buffer with length 0 is allowed and sets the text to empty, which is how
            // credentials are removed.
            if (!buffer && length) return Fail(ERROR_INVALID_PARAMETER);
            std::string text;
            if (buffer && !ReadOptionText<C>(buffer, length, &text)) return Fail(ERROR_INVALID_PARAMETER);
            std::lock_guard<std::mutex> lock(handle->mu);
            switch (option) {
                case INTERNET_OPTION_USERNAME:
                    handle->options.userName.Set(std::move(text));
                    break;
                case INTERNET_OPTION_PASSWORD:
                    handle->options.password.Set(std::move(text));
                    break;
                case INTERNET_OPTION_PROXY_USERNAME:
                    handle->options.proxyUserName.Set(std::move(text));
                    break;
                case INTERNET_OPTION_PROXY_PASSWORD:
                    handle->options.proxyPassword.Set(std::move(text));
                    break;
                default:
                    // Only the user agent can arrive here, because the outer cases admit no other
                    // option. It belongs to the session, where StartExchange reads it.
                    if (handle->kind != Kind::Session) return Fail(ERROR_INTERNET_INCORRECT_HANDLE_TYPE);
                    handle->userAgent = text;
            }
            std::fill(text.begin(), text.end(), '\0');
            return TRUE;
        }
        default:
            return Fail(ERROR_INTERNET_INVALID_OPTION);
    }
}

// Counts in characters, where PutQueryText counts in bytes: "abc" needs 4 and reports 3 for either
// character type.
template <class C>
BOOL PutOptionText(const std::string& value, LPVOID buffer, LPDWORD length)
{
    std::basic_string<C> text;
    if constexpr (sizeof(C) == 1) {
        text = value;
    } else {
        platform::Utf8ToUtf16(value, text);
    }
    if (!buffer || *length < text.size() + 1) {
        *length = static_cast<DWORD>(text.size() + 1);
        return Fail(ERROR_INSUFFICIENT_BUFFER);
    }
    std::memcpy(buffer, text.c_str(), (text.size() + 1) * sizeof(C));
    *length = static_cast<DWORD>(text.size());
    return TRUE;
}

// Unlike SetOption, this refuses a null handle, because there are no process-wide values to
// return.
template <class C>
BOOL QueryOption(HINTERNET h, DWORD option, LPVOID buffer, LPDWORD length)
{
    if (!length) return Fail(ERROR_INVALID_PARAMETER);
    std::shared_ptr<Handle> handle = Lookup(h);
    if (!handle) return Fail(ERROR_INVALID_HANDLE);
    // If the buffer is missing or too small, length receives the size needed and the call fails
    // without writing a value.
    auto putDword = [&](DWORD v) -> BOOL {
        if (!buffer || *length < sizeof(DWORD)) {
            *length = sizeof(DWORD);
            return Fail(ERROR_INSUFFICIENT_BUFFER);
        }
        std::memcpy(buffer, &v, sizeof v);
        *length = sizeof(DWORD);
        return TRUE;
    };
    // Includes copies of the credentials, which SecretText wipes when this function returns.
    const Options o = handle->Snapshot();
    switch (option) {
        case INTERNET_OPTION_CONNECT_TIMEOUT:
            return putDword(o.connectTimeout);
        case INTERNET_OPTION_SEND_TIMEOUT:
        case INTERNET_OPTION_DATA_SEND_TIMEOUT:
            return putDword(o.sendTimeout);
        case INTERNET_OPTION_RECEIVE_TIMEOUT:
        case INTERNET_OPTION_DATA_RECEIVE_TIMEOUT:
            return putDword(o.receiveTimeout);
        case INTERNET_OPTION_HANDLE_TYPE:
            return putDword(handle->kind == Kind::Session      ? INTERNET_HANDLE_TYPE_INTERNET
                            : handle->kind == Kind::Connection ? INTERNET_HANDLE_TYPE_CONNECT_HTTP
                                                               : INTERNET_HANDLE_TYPE_HTTP_REQUEST);
        case INTERNET_OPTION_SECURITY_FLAGS: {
            if (handle->kind != Kind::Request) return Fail(ERROR_INTERNET_INCORRECT_HANDLE_TYPE);
            auto& req = static_cast<Request&>(*handle);
            // The secure bit is not stored with the options; it is derived from how the request
            // was opened.
            return putDword(o.securityFlags | ((req.flags & INTERNET_FLAG_SECURE) ? SECURITY_FLAG_SECURE : 0));
        }
        case INTERNET_OPTION_USERNAME:
            return PutOptionText<C>(o.userName.value, buffer, length);
        case INTERNET_OPTION_PASSWORD:
            return PutOptionText<C>(o.password.value, buffer, length);
        case INTERNET_OPTION_PROXY_USERNAME:
            return PutOptionText<C>(o.proxyUserName.value, buffer, length);
        case INTERNET_OPTION_PROXY_PASSWORD:
            return PutOptionText<C>(o.proxyPassword.value, buffer, length);
        case INTERNET_OPTION_USER_AGENT: {
            // The user agent is not part of Options and so not in the snapshot, which is why the
            // lock is taken again.
            std::lock_guard<std::mutex> lock(handle->mu);
            return PutOptionText<C>(handle->userAgent, buffer, length);
        }
        case INTERNET_OPTION_URL: {
            if (handle->kind != Kind::Request) return Fail(ERROR_INTERNET_INCORRECT_HANDLE_TYPE);
            auto& req = static_cast<Request&>(*handle);
            std::string url;
            {
                // Waits for a send or read running on this request, since the exchange may be
                // replaced or driven at the time.
                std::lock_guard<std::mutex> lock(req.io);
                if (req.exchange) {
                    char* effective = nullptr;
                    // After redirects this is the address that finally answered; the URL first
                    // asked for is the fallback.
                    curl_easy_getinfo(req.exchange->easy, CURLINFO_EFFECTIVE_URL, &effective);
                    url = effective ? effective : req.exchange->url;
                }
            }
            // No send has set up an exchange yet, so the URL is put together from the connection
            // and the request.
            if (url.empty()) {
                Connection& c = req.connection();
                url = std::string((req.flags & INTERNET_FLAG_SECURE) ? "https://" : "http://") + c.host + req.object;
            }
            return PutOptionText<C>(url, buffer, length);
        }
        default:
            return Fail(ERROR_INTERNET_INVALID_OPTION);
    }
}

// ---------------------------------------------------------------------------------------------
// Credential prompt
// ---------------------------------------------------------------------------------------------
std::atomic<platform::InetCredentialPrompt> g_prompt{nullptr};

std::string RealmOf(const std::string& challenge)
{
    // The search runs on a lower-case copy and the result is cut from the original, so the realm
    // keeps its spelling. Both texts have the same length, so positions carry over.
    std::string lower = Lower(challenge);
    size_t pos = lower.find("realm=");
    if (pos == std::string::npos) return std::string();
    // Skips the six characters of "realm=".
    pos += 6;
    if (pos < challenge.size() && challenge[pos] == '"') {
        // Basic realm="Staff Area" gives Staff Area. If the closing quote is missing, the rest of
        // the text is taken.
        size_t end = challenge.find('"', pos + 1);
        return challenge.substr(pos + 1, end == std::string::npos ? std::string::npos : end - pos - 1);
    }
    // An unquoted realm ends at the next comma or space.
    size_t end = challenge.find_first_of(", ", pos);
    return challenge.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
}

// InternetErrorDlg answers these with ERROR_CANCELLED and asks nobody, so a user cannot accept a
// certificate that failed its check.
bool IsCertificateError(DWORD e)
{
    switch (e) {
        case ERROR_INTERNET_SEC_CERT_DATE_INVALID:
        case ERROR_INTERNET_SEC_CERT_CN_INVALID:
        case ERROR_INTERNET_INVALID_CA:
        case ERROR_INTERNET_SEC_CERT_ERRORS:
        case ERROR_INTERNET_SEC_CERT_NO_REV:
        case ERROR_INTERNET_SEC_CERT_REV_FAILED:
        case ERROR_INTERNET_SEC_INVALID_CERT:
        case ERROR_INTERNET_SEC_CERT_REVOKED:
        case ERROR_INTERNET_SECURITY_CHANNEL_ERROR:
        case ERROR_INTERNET_CLIENT_AUTH_CERT_NEEDED:
            return true;
        default:
            return false;
    }
}

}  // namespace
}  // namespace platform_inet

using namespace platform_inet;

// -------------------------------------------------------------------------------------------------
// Session, connection, request
// -------------------------------------------------------------------------------------------------
namespace {

// Common end of both InternetOpen variants: checks the arguments and registers the session. No
// connection is made yet.
HINTERNET OpenSession(std::string agent, DWORD accessType, std::string proxy, std::string bypass)
{
    GlobalInit();
    if (accessType != INTERNET_OPEN_TYPE_PRECONFIG && accessType != INTERNET_OPEN_TYPE_DIRECT &&
        accessType != INTERNET_OPEN_TYPE_PROXY) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (accessType == INTERNET_OPEN_TYPE_PROXY && proxy.empty()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    const DWORD thread = GetCurrentThreadId();
    // A cancelled thread cannot get round its cancellation by opening another session;
    // AllowThreadTransfers lifts this.
    if (IsThreadCancelled(thread)) {
        SetLastError(ERROR_INTERNET_OPERATION_CANCELLED);
        return nullptr;
    }
    auto s = std::make_shared<Session>();
    // IsClosed looks this number up for the session and for everything opened below it.
    s->openedBy = thread;
    s->userAgent = std::move(agent);
    s->accessType = accessType;
    s->proxy = std::move(proxy);
    // Semicolons and spaces become the commas that curl's no-proxy list uses: "a.com;b.com" turns
    // into "a.com,b.com".
    std::replace(bypass.begin(), bypass.end(), ';', ',');
    std::replace(bypass.begin(), bypass.end(), ' ', ',');
    s->bypass = bypass;
    return Register(s);
}

HINTERNET Connect(HINTERNET internet, std::string server, INTERNET_PORT port, const std::string& user,
                  const std::string& password, DWORD service, DWORD_PTR context)
{
    auto session = LookupAs<Session>(internet, Kind::Session);
    if (!session) return nullptr;
    // The name is placed into a URL later, so characters that would end the host part or turn it
    // into user information are refused.
    if (service != INTERNET_SERVICE_HTTP || server.empty() ||
        server.find_first_of("/ \t\r\n@?#") != std::string::npos) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (session->IsClosed()) {
        SetLastError(ERROR_INTERNET_OPERATION_CANCELLED);
        return nullptr;
    }
    // An IPv6 address is stored without brackets, "[::1]" as "::1"; StartExchange and
    // ConnectToList add them again where needed.
    if (server.size() > 2 && server.front() == '[' && server.back() == ']')
        server = server.substr(1, server.size() - 2);
    auto c = std::make_shared<Connection>(session);
    c->host = std::move(server);
    c->port = port;
    c->context = context;
    // Empty credentials leave those inherited from the session in place. No lock is needed,
    // because no other thread can reach the connection before Register.
    if (!user.empty()) c->options.userName.Set(user);
    if (!password.empty()) c->options.password.Set(password);
    return Register(c);
}

// The verb goes into the request line as it stands, so spaces and line breaks in particular must
// not get through.
bool IsToken(const std::string& s)
{
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    });
}

HINTERNET OpenRequest(HINTERNET connect, std::string verb, std::string object, std::string referrer, std::string accept,
                      DWORD flags, DWORD_PTR context)
{
    auto conn = LookupAs<Connection>(connect, Kind::Connection);
    if (!conn) return nullptr;
    // A missing verb or object means a GET of the root.
    if (verb.empty()) verb = "GET";
    if (object.empty()) object = "/";
    // White space in the object would split the request line, and a line break in the referrer
    // would start a header of its own.
    if (!IsToken(verb) || object.find_first_of(" \t\r\n") != std::string::npos ||
        referrer.find_first_of("\r\n") != std::string::npos) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (conn->IsClosed()) {
        SetLastError(ERROR_INTERNET_OPERATION_CANCELLED);
        return nullptr;
    }
    // Copies the connection's options, credentials included, as they are now.
    auto r = std::make_shared<Request>(conn);
    r->verb = std::move(verb);
    r->object = std::move(object);
    r->referrer = std::move(referrer);
    r->acceptTypes = std::move(accept);
    // The certificate-ignoring flags are dropped: verification cannot be switched off.
    r->flags =
        flags & ~static_cast<DWORD>(INTERNET_FLAG_IGNORE_CERT_CN_INVALID | INTERNET_FLAG_IGNORE_CERT_DATE_INVALID);
    r->context = context;
    return Register(r);
}

template <class C>
std::string JoinAccept(const C* const* types)
{
    // Builds the value of the Accept header from an array that ends with a null pointer:
    // "text/html" and "image/png" give "text/html, image/png". A null array gives empty text, and
    // then StartExchange adds no such header.
    std::string out;
    for (; types && *types; ++types) {
        std::string one;
        if constexpr (sizeof(C) == 1) {
            one = *types;
        } else if (!ToUtf8(*types, &one)) {
            // An entry that cannot be converted is left out and the others are kept, as is done
            // below for one with a line break.
            continue;
        }
        if (one.find_first_of("\r\n") != std::string::npos) continue;
        if (!out.empty()) out += ", ";
        out += one;
    }
    return out;
}

}  // namespace

HINTERNET InternetOpenA(LPCSTR agent, DWORD accessType, LPCSTR proxyName, LPCSTR proxyBypass, DWORD)
{
    return OpenSession(ToUtf8(agent), accessType, ToUtf8(proxyName), ToUtf8(proxyBypass));
}

HINTERNET InternetOpenW(LPCWSTR agent, DWORD accessType, LPCWSTR proxyName, LPCWSTR proxyBypass, DWORD)
{
    std::string a, p, b;
    // The wide variants convert their texts to UTF-8 and then share the code of the 8-bit ones.
    // Text that cannot be converted is refused here, before any handle is created.
    if (!ToUtf8(agent, &a) || !ToUtf8(proxyName, &p) || !ToUtf8(proxyBypass, &b)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return OpenSession(a, accessType, p, b);
}

HINTERNET InternetConnectA(HINTERNET internet, LPCSTR serverName, INTERNET_PORT port, LPCSTR userName, LPCSTR password,
                           DWORD service, DWORD, DWORD_PTR context)
{
    return Connect(internet, ToUtf8(serverName), port, ToUtf8(userName), ToUtf8(password), service, context);
}

HINTERNET InternetConnectW(HINTERNET internet, LPCWSTR serverName, INTERNET_PORT port, LPCWSTR userName,
                           LPCWSTR password, DWORD service, DWORD, DWORD_PTR context)
{
    std::string s, u, p;
    if (!ToUtf8(serverName, &s) || !ToUtf8(userName, &u) || !ToUtf8(password, &p)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return Connect(internet, s, port, u, p, service, context);
}

HINTERNET HttpOpenRequestA(HINTERNET connect, LPCSTR verb, LPCSTR objectName, LPCSTR, LPCSTR referrer,
                           LPCSTR* acceptTypes, DWORD flags, DWORD_PTR context)
{
    return OpenRequest(connect, ToUtf8(verb), ToUtf8(objectName), ToUtf8(referrer), JoinAccept(acceptTypes), flags,
                       context);
}

HINTERNET HttpOpenRequestW(HINTERNET connect, LPCWSTR verb, LPCWSTR objectName, LPCWSTR, LPCWSTR referrer,
                           LPCWSTR* acceptTypes, DWORD flags, DWORD_PTR context)
{
    std::string v, o, r;
    if (!ToUtf8(verb, &v) || !ToUtf8(objectName, &o) || !ToUtf8(referrer, &r)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return OpenRequest(connect, v, o, r, JoinAccept(acceptTypes), flags, context);
}

BOOL HttpSendRequestA(HINTERNET request, LPCSTR headers, DWORD headersLength, LPVOID optional, DWORD optionalLength)
{
    // A length of -1 means that the headers end with a NUL; any other length is taken as given.
    std::string text;
    if (headers)
        text = headersLength == static_cast<DWORD>(-1) ? std::string(headers) : std::string(headers, headersLength);
    return SendRequest(request, text, optional, optionalLength);
}

BOOL HttpSendRequestW(HINTERNET request, LPCWSTR headers, DWORD headersLength, LPVOID optional, DWORD optionalLength)
{
    std::string text;
    if (headers) {
        // The length counts UTF-16 units, not bytes.
        std::u16string_view w = headersLength == static_cast<DWORD>(-1) ? std::u16string_view(headers)
                                                                        : std::u16string_view(headers, headersLength);
        if (!platform::Utf16ToUtf8(w, text)) return Fail(ERROR_HTTP_INVALID_HEADER);
    }
    return SendRequest(request, text, optional, optionalLength);
}

BOOL HttpQueryInfoA(HINTERNET request, DWORD infoLevel, LPVOID buffer, LPDWORD bufferLength, LPDWORD index)
{
    return QueryInfo<char>(request, infoLevel, buffer, bufferLength, index);
}

BOOL HttpQueryInfoW(HINTERNET request, DWORD infoLevel, LPVOID buffer, LPDWORD bufferLength, LPDWORD index)
{
    return QueryInfo<char16_t>(request, infoLevel, buffer, bufferLength, index);
}

BOOL InternetReadFile(HINTERNET file, LPVOID buffer, DWORD bytesToRead, LPDWORD bytesRead)
{
    if (!bytesRead || (!buffer && bytesToRead)) return Fail(ERROR_INVALID_PARAMETER);
    *bytesRead = 0;
    auto req = LookupAs<Request>(file, Kind::Request);
    if (!req) return FALSE;
    std::lock_guard<std::mutex> lock(req->io);
    // Without a successful send there is no response to read from.
    if (!req->sent || !req->exchange) return Fail(ERROR_INTERNET_INCORRECT_HANDLE_STATE);
    Exchange& ex = *req->exchange;
    // Like the system's synchronous read: fills the buffer unless the body ends first. A failure
    // after some bytes were delivered is reported by the next call.
    auto* out = static_cast<char*>(buffer);
    DWORD got = 0;
    // Each round takes what is buffered and then waits for more. A request for 0 bytes never
    // enters the loop and succeeds with 0.
    while (got < bytesToRead) {
        DWORD err = WaitForBody(*req, ex);
        if (err != ERROR_SUCCESS) {
            // The bytes already copied are reported as a success first. The exchange keeps its
            // failure, so the next call returns it.
            if (got > 0) break;
            return Fail(err);
        }
        const size_t n = std::min<size_t>(bytesToRead - got, ex.buffer.size() - ex.readPos);
        if (n == 0) break;  // end of the body
        std::memcpy(out + got, ex.buffer.data() + ex.readPos, n);
        ex.readPos += n;
        got += static_cast<DWORD>(n);
        // Starting again at the front once everything is consumed keeps the buffer from growing to
        // the size of the whole download.
        if (ex.readPos == ex.buffer.size()) {
            ex.buffer.clear();
            ex.readPos = 0;
        }
    }
    *bytesRead = got;
    return TRUE;
}

BOOL InternetQueryDataAvailable(HINTERNET file, LPDWORD bytesAvailable, DWORD, DWORD_PTR)
{
    if (!bytesAvailable) return Fail(ERROR_INVALID_PARAMETER);
    auto req = LookupAs<Request>(file, Kind::Request);
    if (!req) return FALSE;
    std::lock_guard<std::mutex> lock(req->io);
    if (!req->sent || !req->exchange) return Fail(ERROR_INTERNET_INCORRECT_HANDLE_STATE);
    Exchange& ex = *req->exchange;
    // Blocks until at least one byte is buffered or the body ends, so a success that reports 0
    // bytes means the end.
    DWORD err = WaitForBody(*req, ex);
    if (err != ERROR_SUCCESS) return Fail(err);
    *bytesAvailable = static_cast<DWORD>(std::min<size_t>(ex.buffer.size() - ex.readPos, 0x7FFFFFFF));
    return TRUE;
}

BOOL InternetSetOptionA(HINTERNET internet, DWORD option, LPVOID buffer, DWORD bufferLength)
{
    return SetOption<char>(internet, option, buffer, bufferLength);
}

BOOL InternetSetOptionW(HINTERNET internet, DWORD option, LPVOID buffer, DWORD bufferLength)
{
    return SetOption<char16_t>(internet, option, buffer, bufferLength);
}

BOOL InternetQueryOptionA(HINTERNET internet, DWORD option, LPVOID buffer, LPDWORD bufferLength)
{
    return QueryOption<char>(internet, option, buffer, bufferLength);
}

BOOL InternetQueryOptionW(HINTERNET internet, DWORD option, LPVOID buffer, LPDWORD bufferLength)
{
    return QueryOption<char16_t>(internet, option, buffer, bufferLength);
}

BOOL InternetCloseHandle(HINTERNET internet)
{
    std::shared_ptr<Handle> handle;
    {
        std::lock_guard<std::mutex> lock(g_tableMutex);
        auto it = Table().find(reinterpret_cast<std::uintptr_t>(internet));
        if (it == Table().end()) return Fail(ERROR_INVALID_HANDLE);
        // Moved out of the table so that, if this is the last reference, the object and its curl
        // handles are destroyed after g_tableMutex has been released.
        handle = std::move(it->second);
        Table().erase(it);
    }
    // A call blocked on this handle (or a child) sees the flag within one slice and ends; the
    // object itself lives until the last call on it has returned.
    handle->closed = true;
    return TRUE;
}

// Decides what to do after a send: nothing, give up, or ask for credentials and have the caller
// send again. It shows no window itself; asking is left to the callback set with
// SetInetCredentialPrompt.
DWORD InternetErrorDlg(HWND window, HINTERNET request, DWORD error, DWORD flags, LPVOID*)
{
    std::shared_ptr<Request> req;
    if (request) {
        req = LookupAs<Request>(request, Kind::Request);
        if (!req) return ERROR_INVALID_HANDLE;
    }
    // Comes before the other checks, so a certificate failure is answered the same way whatever
    // the flags say.
    if (IsCertificateError(error)) return ERROR_CANCELLED;
    if (error != ERROR_SUCCESS || !req || !(flags & FLAGS_ERROR_UI_FILTER_FOR_ERRORS)) return ERROR_SUCCESS;

    long status = 0;
    std::string challenge;
    {
        // Status and challenge are copied out in this block, so the lock is not held while a user
        // thinks about the prompt.
        std::lock_guard<std::mutex> lock(req->io);
        Exchange* ex = req->exchange.get();
        if (!req->sent || !ex || !ex->headersDone) return ERROR_SUCCESS;
        status = ex->status;
        const auto lines = HeaderLines(ex->finalHeaders);
        // A proxy puts its challenge into a header of its own. If the header is missing, challenge
        // stays empty and the prompt gets an empty realm.
        FindHeader(lines, status == 407 ? "Proxy-Authenticate" : "WWW-Authenticate", 0, &challenge);
    }
    if (status != 401 && status != 407) return ERROR_SUCCESS;
    platform::InetCredentialPrompt prompt = g_prompt.load();
    // Nobody is asked without a window to ask in front of.
    if (!prompt || !window || (flags & FLAGS_ERROR_UI_FLAGS_NO_UI)) return ERROR_CANCELLED;
    const bool proxy = status == 407;
    std::string user, password;
    if (!prompt(window, req->connection().host, RealmOf(challenge), proxy, &user, &password)) {
        // The callback may have filled in a password even though it reports a refusal.
        std::fill(password.begin(), password.end(), '\0');
        return ERROR_CANCELLED;
    }
    // Kept on the connection as well, so that a new request for the same server uses them.
    for (Handle* h : {static_cast<Handle*>(req.get()), static_cast<Handle*>(&req->connection())}) {
        // One handle is locked at a time, so the two locks are never held together.
        std::lock_guard<std::mutex> lock(h->mu);
        (proxy ? h->options.proxyUserName : h->options.userName).Set(user);
        (proxy ? h->options.proxyPassword : h->options.password).Set(password);
    }
    std::fill(password.begin(), password.end(), '\0');
    // Tells the caller to send the same request again; that send takes a fresh copy of the options
    // and finds the new credentials.
    return ERROR_INTERNET_FORCE_RETRY;
}

namespace {
// Read from the environment on each call, so the setting can change while the process runs. Only
// the exact text "1" counts as offline.
bool Offline()
{
    const char* v = std::getenv("KR_INET_OFFLINE");
    return v && std::string_view(v) == "1";
}
}  // namespace

BOOL InternetGetConnectedState(LPDWORD flags, DWORD)
{
    if (Offline()) {
        // The flags are filled in for the offline answer as well, and may be null in either case.
        if (flags) *flags = INTERNET_CONNECTION_OFFLINE;
        return FALSE;
    }
    if (flags) *flags = INTERNET_CONNECTION_LAN | INTERNET_CONNECTION_CONFIGURED;
    return TRUE;
}

BOOL IsNetworkAlive(LPDWORD flags)
{
    if (flags) *flags = Offline() ? 0 : NETWORK_ALIVE_LAN;
    if (Offline()) {
        // Clears the last error, so a leftover code is not taken for the reason of this FALSE.
        SetLastError(ERROR_SUCCESS);
        return FALSE;
    }
    return TRUE;
}

namespace platform {

// Returns the previous callback so that the caller can put it back. With null set,
// InternetErrorDlg answers a 401 or 407 with ERROR_CANCELLED.
InetCredentialPrompt SetInetCredentialPrompt(InetCredentialPrompt prompt)
{
    return g_prompt.exchange(prompt);
}

// Affects sessions this thread opened, whichever thread is running their transfers; a blocked call
// notices within one slice of Drive. 0 is ignored because it marks handles that have no opening
// thread.
void CancelThreadTransfers(DWORD thread)
{
    if (thread == 0) return;
    std::lock_guard<std::mutex> lock(g_cancelledMutex);
    CancelledThreads().insert(thread);
}

// The mark is kept by thread number and not on the handles, so sessions that were not closed in
// the meantime work again. It stays until removed here, even if the thread has ended.
void AllowThreadTransfers(DWORD thread)
{
    std::lock_guard<std::mutex> lock(g_cancelledMutex);
    CancelledThreads().erase(thread);
}

}  // namespace platform
