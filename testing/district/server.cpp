/*
 * Runs the district test server: one thread accepts connections and queues them, and worker
 * threads each take one, do the TLS handshake, read a single request, answer it and close. Serve
 * moves the bytes, Handle finds the district by host name, and Download or Control picks the
 * handler. The host and district maps are guarded by mu_, the connection queue by queueMu_. The
 * constructor loads or creates the saved state before it starts threads, and Stop joins them
 * before the TLS contexts are freed. Forced answers in the district settings replace normal ones,
 * so clients can be tested against failures.
 */
#include "server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "tokens.h"

namespace krdistrict {
namespace {

// One budget for a whole ordinary exchange: Serve fixes the deadline at the start, and handshake,
// reading, handling and writing share it.
constexpr int kIoTimeoutMs = 15000;
// Connections waiting for a worker. AcceptLoop closes what comes beyond this without an answer.
constexpr size_t kMaxQueued = 512;

// Forced answers can carry other status numbers; the fallback text keeps their status line
// complete.
const char* Reason(int status)
{
    switch (status) {
        case 200:
            return "OK";
        case 307:
            return "Temporary Redirect";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 413:
            return "Content Too Large";
        case 421:
            return "Misdirected Request";
        case 431:
            return "Request Header Fields Too Large";
        case 500:
            return "Internal Server Error";
        case 503:
            return "Service Unavailable";
        default:
            return "Status";
    }
}

// The added line end means the body is not empty even for empty text, so callers that want an
// empty body clear it afterwards.
HttpResponse Plain(int status, const std::string& text)
{
    HttpResponse r;
    r.status = status;
    r.body = text + "\n";
    return r;
}

// The protocol's result code travels inside the document, and the HTTP status stays at the
// default. Refusals such as 302 or 304 therefore look like ordinary answers at the HTTP level.
HttpResponse Xml(const KeyResponse& k)
{
    HttpResponse r;
    r.contentType = "text/xml";
    r.body = BuildResponseXml(k);
    return r;
}

// A good document made "padded" (white space before its closing tag) or "endless" (cut before its
// closing tag, the rest never coming).
void Stretch(HttpResponse* r, const std::string& kind)
{
    // The last closing tag is the root's. Blanks put before it leave the document well formed,
    // merely long; cutting there leaves it open, and the endless flag tells Serialize and Serve to
    // keep it so.
    const size_t close = r->body.rfind("</");
    const size_t at = close == std::string::npos ? r->body.size() : close;
    if (kind == "endless") {
        r->body.resize(at);
        r->endless = true;
    } else {
        r->body.insert(at, std::string(kPaddedAnswerBytes, ' '));
    }
}

KeyResponse Code(int code, const std::string& message)
{
    KeyResponse k;
    k.code = code;
    k.message = message;
    return k;
}

std::string MessageFor(int code)
{
    switch (code) {
        case 0:
        case 100:
            return "Success";
        case 101:
            return "Authenticated";
        case 201:
            return "Authentication required";
        case 300:
            return "Malformed request";
        case 301:
            return "Malformed identity";
        case 302:
            return "Wrong district";
        case 303:
            return "Malformed certificate request";
        case 304:
            return "Authorization denied";
        case -10001:
            return "Service unavailable";
        case -10002:
            return "Encoding failure";
        default:
            return "Result " + std::to_string(code);
    }
}

// CRYPTO_memcmp takes the same time wherever the bytes differ. It reads a.size() bytes from both
// sides, so the lengths have to be compared first.
bool SameSecret(const std::string& a, const std::string& b)
{
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string Serialize(const HttpResponse& r)
{
    std::string out = "HTTP/1.1 " + std::to_string(r.status) + " " + Reason(r.status) + "\r\n";
    out += "Content-Type: " + r.contentType + "\r\n";
    // An endless answer has no length to announce; the client sees its end only when the
    // connection closes.
    if (!r.endless) out += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
    // Serve handles one request per connection, which "Connection: close" tells the client.
    out += "Cache-Control: no-store\r\nConnection: close\r\n";
    for (const auto& [name, value] : r.headers) out += name + ": " + value + "\r\n";
    out += "\r\n";
    out += r.body;
    return out;
}

struct SslCtxFree {
    void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};

// The caller owns the returned context. OpenSSL takes its own references to the certificate and
// key, so `identity` may be a temporary, as it is in AddHosts.
SSL_CTX* NewServerCtx(const KeyAndCert& identity)
{
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx || SSL_CTX_use_certificate(ctx, identity.cert.get()) != 1 ||
        SSL_CTX_use_PrivateKey(ctx, identity.key.get()) != 1 || SSL_CTX_check_private_key(ctx) != 1) {
        SSL_CTX_free(ctx);
        throw std::runtime_error("TLS server context");
    }
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    return ctx;
}

}  // namespace

// Accepts lower-case letters, digits, hyphens and dots, with labels of 1 to 63 characters that
// neither start nor end with a hyphen. "a-b.c1" passes; "-a", "a-.b", "a..b" and "a." do not.
// Capitals fail, so AddDistrict lowers the name first. Since slashes and ".." cannot pass, the
// name can serve as a folder name.
bool IsDistrictName(const std::string& name)
{
    if (name.empty() || name.size() > 240) return false;
    size_t label = 0;
    char prev = '.';
    for (char c : name) {
        if (c == '.') {
            if (label == 0 || prev == '-') return false;
            label = 0;
        } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-') {
            if (label == 0 && c == '-') return false;
            if (++label > 63) return false;
        } else {
            return false;
        }
        prev = c;
    }
    // The loop checks a label when its dot comes; the last label has no dot and is checked here.
    return label > 0 && prev != '-';
}

// Throws when a step fails. The threads come last because they use the contexts, maps and
// listening socket set up before them.
Server::Server(ServerOptions options) : options_(std::move(options))
{
    // A client that drops mid-answer must not take the process down.
    signal(SIGPIPE, SIG_IGN);
    if (options_.stateDir.empty()) throw std::runtime_error("no state folder");
    if (!MakePrivateDir(options_.stateDir)) throw std::runtime_error("cannot make " + options_.stateDir.string());
    // Districts are loaded with this context, so it has to exist before LoadState.
    env_ = std::make_unique<kribetesting::Env>();
    if (!env_->ok()) throw std::runtime_error("toolkit library context");
    LoadState();

    listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd_ < 0) throw std::runtime_error("socket");
    int one = 1;
    // Lets a restarted server take the same port while old connections still linger in the kernel.
    setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(options_.port);
    if (inet_pton(AF_INET, options_.bindAddress.c_str(), &addr.sin_addr) != 1)
        throw std::runtime_error("bad bind address " + options_.bindAddress);
    if (bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listenFd_, 128) != 0) {
        close(listenFd_);
        throw std::runtime_error("cannot listen on " + options_.bindAddress + ":" + std::to_string(options_.port));
    }
    // With port 0 the system picks a free port, so the real number is read back for ConnectTo.
    socklen_t len = sizeof addr;
    getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // A worker count of 0 still starts one, or queued connections would wait for ever.
    for (size_t i = 0; i < std::max<size_t>(1, options_.workers); ++i) workers_.emplace_back([this] { WorkerLoop(); });
    acceptor_ = std::thread([this] { AcceptLoop(); });
}

// The threads must be gone before the contexts are freed, since a worker may be in a handshake
// that uses them.
Server::~Server()
{
    Stop();
    for (auto& [host, ctx] : hosts_) SSL_CTX_free(ctx);
    SSL_CTX_free(defaultCtx_);
    Wipe(sessionKey_);
    Wipe(controlToken_);
}

// The first call does the work; a later one returns at once. The acceptor is joined first so that
// nothing joins the queue any more, then the workers. What is left in the queue was never served
// and is just closed. The listening socket goes last because AcceptLoop polls it.
void Server::Stop()
{
    if (stop_.exchange(true)) return;
    if (acceptor_.joinable()) acceptor_.join();
    queueCv_.notify_all();
    for (auto& t : workers_)
        if (t.joinable()) t.join();
    std::lock_guard<std::mutex> lock(queueMu_);
    for (int fd : queue_) close(fd);
    queue_.clear();
    if (listenFd_ >= 0) close(listenFd_);
    listenFd_ = -1;
}

// Names the certificate that LoadState reads or writes; clients have to trust it to accept the
// server's hosts.
std::filesystem::path Server::caFile() const
{
    return options_.stateDir / "tls" / "ca.pem";
}

// The shifted clock applies to session tokens and parameter sets. Socket deadlines use the steady
// clock and do not move with it.
time_t Server::Now() const
{
    return time(nullptr) + static_cast<time_t>(clockOffset_.load());
}

// Reads what an earlier run saved and creates what is missing, so a second start on the same
// folder keeps its keys and districts. It takes no lock: the constructor calls it before there are
// other threads.
void Server::LoadState()
{
    const auto& dir = options_.stateDir;
    // The server's own secrets: the session-token key and the control token.
    auto key = ReadFile(dir / "server.key");
    std::optional<Bytes> keyBytes = key ? HexDecode(Trim(*key)) : std::nullopt;
    // The key is 32 bytes, stored as 64 hex digits. Anything else is replaced by a fresh key, and
    // session tokens made with an old one are then no longer accepted.
    if (!keyBytes || keyBytes->size() != 32) {
        keyBytes = RandomBytes(32);
        std::string hex = HexEncode(*keyBytes);
        bool ok = WritePrivateFile(dir / "server.key", hex + "\n");
        Wipe(hex);
        if (!ok) throw std::runtime_error("cannot write server.key");
    }
    sessionKey_ = std::move(*keyBytes);
    if (key) Wipe(*key);
    auto token = ReadFile(dir / "control.token");
    controlToken_ = token ? Trim(*token) : std::string();
    // A token under 32 characters, or none, is replaced by 24 random bytes written as 48 hex
    // digits.
    if (controlToken_.size() < 32) {
        controlToken_ = HexEncode(RandomBytes(24));
        if (!WritePrivateFile(dir / "control.token", controlToken_ + "\n"))
            throw std::runtime_error("cannot write control.token");
    }
    // The TLS authority.
    auto caPem = ReadFile(dir / "tls" / "ca.pem");
    auto caKey = ReadFile(dir / "tls" / "ca-key.pem");
    if (caPem && caKey) {
        tlsAuthority_.cert = CertFromPem(*caPem);
        tlsAuthority_.key = KeyFromPem(*caKey);
        Wipe(*caKey);
    }
    // Certificate and key are of use only as a pair, so if either is missing or unreadable both
    // are made anew. Clients that trusted the earlier certificate then need the new one.
    if (!tlsAuthority_.ok()) {
        tlsAuthority_ = MakeTlsAuthority("Local District Test Authority");
        std::string keyPem = KeyPem(tlsAuthority_.key.get());
        // The key is written first; if that fails, the certificate is not written either.
        bool ok = WritePrivateFile(dir / "tls" / "ca-key.pem", keyPem) &&
                  WritePrivateFile(dir / "tls" / "ca.pem", CertPem(tlsAuthority_.cert.get()));
        Wipe(keyPem);
        if (!ok) throw std::runtime_error("cannot write the TLS authority");
    }
    // Shown to clients that send no server name or an unknown one.
    KeyAndCert fallback = IssueTlsServerCert(tlsAuthority_, "localhost");
    defaultCtx_ = NewServerCtx(fallback);
    // Serve starts each connection from the default context, so this is the one that needs the
    // callback. It gets the Server's address, which therefore must not change.
    SSL_CTX_set_tlsext_servername_callback(defaultCtx_, SelectHost);
    SSL_CTX_set_tlsext_servername_arg(defaultCtx_, this);
    // The districts.
    std::error_code ec;
    // On a first start there is no such folder; with the error code the iterator is then simply
    // empty instead of throwing.
    for (const auto& entry : std::filesystem::directory_iterator(dir / "districts", ec)) {
        if (!entry.is_directory()) continue;
        std::string why;
        std::unique_ptr<District> d = District::Load(*env_, entry.path(), &why);
        // One unreadable district stops the start, so that it does not quietly go missing.
        if (!d) throw std::runtime_error("cannot load district: " + why);
        // Taken before the move, which empties `d`. The District itself stays where it is on the
        // heap.
        District& ref = *d;
        districts_[d->domain()] = std::move(d);
        AddHosts(ref);
    }
}

// Changes hosts_, so the caller holds mu_ once the threads run; AddDistrict does.
void Server::AddHosts(District& d)
{
    for (const std::string& host : {d.KeyServerHost(), d.ParameterServerHost()}) {
        // A host that has a context keeps it. This also covers a district that uses one name for
        // both servers.
        if (hosts_.count(host)) continue;
        hosts_[host] = NewServerCtx(IssueTlsServerCert(tlsAuthority_, host));
    }
}

// Adding a known domain returns the existing district and ignores the new settings; UpdateDistrict
// is the way to change one.
District& Server::AddDistrict(const DistrictSettings& settings)
{
    const std::string domain = Lower(settings.domain);
    if (!IsDistrictName(domain)) throw std::invalid_argument("not a district name: " + settings.domain);
    {
        // Held for the lookup only. Creating and saving a district happens without the lock, so
        // handshakes and requests for other districts go on meanwhile.
        std::lock_guard<std::mutex> lock(mu_);
        if (auto it = districts_.find(domain); it != districts_.end()) return *it->second;
    }
    DistrictSettings s = settings;
    s.domain = domain;
    std::unique_ptr<District> d = District::Create(*env_, s, options_.paramSource);
    if (!d->Save(options_.stateDir / "districts" / domain)) throw std::runtime_error("cannot save district " + domain);
    std::lock_guard<std::mutex> lock(mu_);
    // Another thread may have added the domain since the lookup; emplace then keeps the earlier
    // district, and that one is returned.
    auto [it, fresh] = districts_.emplace(domain, std::move(d));
    if (fresh) AddHosts(*it->second);
    return *it->second;
}

// The pointer outlives the lock: the map holds unique_ptr, so adding districts does not move the
// District.
District* Server::Find(const std::string& domain) const
{
    std::lock_guard<std::mutex> lock(mu_);
    auto it = districts_.find(Lower(domain));
    return it == districts_.end() ? nullptr : it->second.get();
}

std::vector<std::string> Server::Domains() const
{
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<std::string> out;
    for (const auto& [domain, d] : districts_) out.push_back(domain);
    return out;
}

// The change takes effect in memory first and is then saved. When saving fails the exception
// reaches Handle, which answers 500, and the change stays in force until a restart.
void Server::UpdateDistrict(District& district, const std::function<void(DistrictSettings&)>& change)
{
    district.Update(change);
    if (!district.Save(options_.stateDir / "districts" / district.domain()))
        throw std::runtime_error("cannot save district " + district.domain());
}

// Maps each host's port 443 to the real listener, joined by commas. On port 8443 a host h gives
// "h:443=", then the bind address, then ":8443".
std::string Server::ConnectTo() const
{
    std::lock_guard<std::mutex> lock(mu_);
    std::string out;
    for (const auto& [host, ctx] : hosts_) {
        if (!out.empty()) out += ",";
        out += host + ":443=" + options_.bindAddress + ":" + std::to_string(port_);
    }
    return out;
}

// OpenSSL calls this on the worker's thread during SSL_accept, and it takes mu_, so no handshake
// may run with that lock held. Without a match the handshake goes on with the localhost
// certificate; whether a district answers is decided later from the Host header.
int Server::SelectHost(SSL* ssl, int*, void* arg)
{
    auto* self = static_cast<Server*>(arg);
    const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
    if (!name) return SSL_TLSEXT_ERR_NOACK;
    std::lock_guard<std::mutex> lock(self->mu_);
    auto it = self->hosts_.find(Lower(name));
    if (it == self->hosts_.end()) return SSL_TLSEXT_ERR_NOACK;
    SSL_set_SSL_CTX(ssl, it->second);
    return SSL_TLSEXT_ERR_OK;
}

// `host` must already be lower case and without a port, as ParseHead leaves it. If both of a
// district's servers have the same name, the key server's role wins.
bool Server::Resolve(const std::string& host, Route* route) const
{
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& [domain, d] : districts_) {
        if (host == d->KeyServerHost()) {
            *route = Route{d.get(), Role::kKeys};
            return true;
        }
        if (host == d->ParameterServerHost()) {
            *route = Route{d.get(), Role::kParams};
            return true;
        }
    }
    return false;
}

// ---- Requests --------------------------------------------------------------------------------

HttpResponse Server::Handle(const HttpRequest& req)
{
    Route route;
    if (!Resolve(req.host, &route)) return Plain(421, "no district answers for this host");
    District& d = *route.district;
    try {
        // Control comes before the redirect check, so a redirected district can still be steered,
        // through either of its hosts.
        if (req.path == "/v1/control") return Control(d, req);
        const bool download =
            req.path == "/v1/policy" || req.path == "/v1/enroll" || req.path.rfind("/params/", 0) == 0;
        const std::string to = d.settings().redirectTo;
        if (!to.empty() && (download || req.path.rfind("/moved/", 0) == 0)) {
            // With a redirect to host B, a request for /params/x.pem is sent on to B under
            // /moved/params/x.pem. When it comes back with host B and that prefix, it is served
            // below. The prefix is what ends the loop when B is the host first asked. The target
            // is passed on as sent, so its query survives.
            if (req.host != to || req.path.rfind("/moved/", 0) != 0) {
                HttpResponse r = Plain(307, "moved");
                r.headers.emplace_back("Location", "https://" + to + "/moved" + req.target);
                return r;
            }
            // Served whatever the role of the host it was sent to.
            HttpRequest moved = req;
            // Drops the six characters of "/moved" and keeps the slash after it, which leaves the
            // path first asked for.
            moved.path = req.path.substr(6);
            moved.target = req.target.substr(6);
            return Download(d, moved.path.rfind("/params/", 0) == 0 ? Role::kParams : Role::kKeys, moved);
        }
        return Download(d, route.role, req);
    } catch (const std::exception&) {
        // An exception that left a worker thread would end the process, so it becomes an answer
        // here.
        return Plain(500, "internal error");
    }
}

// The policy is served under both roles, enrolment and sign-in only under the key role, and
// parameters only under the parameter role. A known path on the wrong host gets 404.
HttpResponse Server::Download(District& d, Role role, const HttpRequest& req)
{
    if (req.path == "/v1/policy") {
        if (req.method != "GET" && req.method != "POST") return Plain(405, "GET or POST");
        const ForcedAnswer forced = d.settings().policyAnswer;
        if (forced.kind == ForcedAnswer::kHttp) return Plain(forced.value, "policy withheld");
        HttpResponse r;
        r.contentType = "text/xml";
        r.body = d.PolicyXml();
        // These two kinds need the real policy text to stretch, so they return before the next
        // branch replaces it.
        if (forced.kind == ForcedAnswer::kBroken && (forced.broken == "padded" || forced.broken == "endless")) {
            Stretch(&r, forced.broken);
            return r;
        }
        if (forced.kind == ForcedAnswer::kBroken) {
            r = Plain(200, "this is not a policy");
            // "not-xml" keeps the plain sentence; the other kinds give an empty body.
            if (forced.broken != "not-xml") r.body.clear();
        }
        return r;
    }
    if (role == Role::kKeys) {
        if (req.path == "/v1/enroll") {
            if (req.method != "POST") return Plain(405, "POST only");
            return AnswerKeyRequest(d, req);
        }
        if (req.path == "/v1/auth") return Auth(d, req);
    } else if (req.path.rfind("/params/", 0) == 0) {
        if (req.method != "GET") return Plain(405, "GET only");
        return Params(d, req);
    }
    return Plain(404, "not here");
}

// Starts from a well-formed success with 64 filler bytes as the private key and spoils one thing
// per kind, so a client's failure can be traced to that one thing. An unknown kind gives an empty
// 200.
HttpResponse Server::Broken(const std::string& kind, const Bytes& identity)
{
    KeyResponse k = Code(100, MessageFor(100));
    k.identity = identity;
    k.privateKey = Bytes(64, 0x5A);
    HttpResponse r;
    if (kind == "truncated") {
        r = Xml(k);
        // Serialize counts the body after this cut, so the transfer is complete and only the
        // document breaks off.
        r.body.resize(r.body.size() / 2);
    } else if (kind == "no-location") {
        k = Code(201, MessageFor(201));
        r = Xml(k);
    } else if (kind == "no-key") {
        k.privateKey.reset();
        r = Xml(k);
    } else if (kind == "no-token") {
        r = Xml(Code(101, MessageFor(101)));
    } else if (kind == "bad-base64") {
        r = Xml(k);
        // 15 is the length of the opening tag, so the bad characters land at the front of the
        // key's text.
        const size_t at = r.body.find("<kr:privateKey>") + 15;
        r.body.insert(at, "!*not Base64*!");
    } else if (kind == "bad-cert") {
        k.certificate = Bytes{0x30, 0x03, 0x02, 0x01, 0x00};
        r = Xml(k);
    } else if (kind == "huge") {
        // 3 MiB of random bytes become 4194304 Base64 characters, which makes the document
        // slightly larger than 4 MiB.
        k.privateKey = RandomBytes(3 * 1024 * 1024);
        r = Xml(k);
    } else if (kind == "code-garbage") {
        r = Xml(k);
        // Replaces the ten characters of code="100". The new value begins with a digit, so a
        // reader that stops at the first non-digit would take it for 1.
        r.body.replace(r.body.find("code=\"100\""), 10, "code=\"1a0\"");
    } else if (kind == "not-xml") {
        r = Plain(200, "this is not a key-server answer");
    } else {
        r = Plain(200, "");
        r.body.clear();
    }
    return r;
}

// Checks run from the outside in: document (300), identity (301), district (302). Then a forced
// answer, if one is set, and only after that the tokens. A forced success is therefore issued
// without authorization.
HttpResponse Server::AnswerKeyRequest(District& d, const HttpRequest& req)
{
    krdistrict::KeyRequest kr;
    std::string why;
    if (!ParseKeyRequestBody(req.body, &kr, &why)) return Xml(Code(300, MessageFor(300)));
    Identity id;
    if (!DecodeIdentity(kr.identity, &id, &why)) return Xml(Code(301, MessageFor(301)));
    const size_t at = id.address.find('@');
    // The address must be lower case with exactly one "@" and text on both sides: "a@b" passes,
    // while "@b", "a@" and "a@b@c" get 301. The start of the key period must also be one that
    // holds for this address.
    if (id.address != Lower(id.address) || at == std::string::npos || at == 0 || at + 1 == id.address.size() ||
        id.address.find('@', at + 1) != std::string::npos || !IsKeyPeriodStart(id.address, id.keyPeriodStart))
        return Xml(Code(301, MessageFor(301)));
    // A copy, so the whole request is judged by the same settings even if Control changes them
    // meanwhile.
    const DistrictSettings s = d.settings();
    if (Lower(id.domain) != d.domain() || id.serial != s.serial) return Xml(Code(302, MessageFor(302)));

    // Filled by `issue` and used again afterwards by the branch that swaps the private key.
    KeyResponse ok = Code(100, MessageFor(100));
    ok.identity = id.encoding;
    // Issues what was asked for: the private key (or the symmetric key) and the certificate.
    auto issue = [&](int code, bool foreignAuthority = false) -> HttpResponse {
        // Either key may be sent, never both. A failed key extraction gives a plain 500, which the
        // callers below recognise by the status.
        ok.code = code;
        bool symmetric = false;
        for (const auto& [name, value] : kr.attributes)
            if (name == "keyType" && Lower(value) == "symmetric") symmetric = true;
        if (symmetric) {
            ok.symmetricKey = d.SymmetricKey(id);
        } else {
            ok.privateKey = d.PrivateKey(id);
            if (!ok.privateKey) return Plain(500, "key extraction failed");
        }
        if (kr.pkcs10) {
            std::string refusal;
            ok.certificate = d.IssueCertificate(*kr.pkcs10, id, &refusal, foreignAuthority);
            if (!ok.certificate) return Xml(Code(303, MessageFor(303)));
        }
        return Xml(ok);
    };
    auto location = [&]() {
        KeyResponse k = Code(201, MessageFor(201));
        k.identity = id.encoding;
        // The identity travels in the link, and Auth reads it back from there to know whom the
        // sign-in is for.
        k.location = "https://" + d.KeyServerHost() + "/v1/auth?id=" + Base64UrlEncode(id.encoding);
        return Xml(k);
    };

    ForcedAnswer forced = s.answer;
    // An answer set for this user takes the place of the one set for the district.
    if (auto it = s.userAnswers.find(id.address); it != s.userAnswers.end()) forced = it->second;
    if (forced.kind == ForcedAnswer::kBroken && forced.broken == "foreign-cert") return issue(100, true);
    if (forced.kind == ForcedAnswer::kBroken && (forced.broken == "padded" || forced.broken == "endless")) {
        HttpResponse r = issue(100);
        if (r.status == 200) Stretch(&r, forced.broken);
        return r;
    }
    if (forced.kind == ForcedAnswer::kBroken &&
        (forced.broken == "other-identity" || forced.broken == "foreign-master")) {
        HttpResponse r = issue(100);
        // After a symmetric request there is no private key to swap, so the ordinary answer goes
        // out.
        if (r.status != 200 || !ok.privateKey) return r;
        ok.privateKey = d.KeyNotTheirs(id, forced.broken == "foreign-master");
        if (!ok.privateKey) return Plain(500, "key extraction failed");
        return Xml(ok);
    }
    // Takes the kinds not handled above. It has to stay after them, because Broken would turn
    // their names into an empty answer.
    if (forced.kind == ForcedAnswer::kBroken) return Broken(forced.broken, id.encoding);
    if (forced.kind == ForcedAnswer::kHttp) {
        HttpResponse r = Plain(forced.value, "forced answer");
        // HTTP requires a challenge with a 401.
        if (forced.value == 401) r.headers.emplace_back("WWW-Authenticate", "Basic realm=\"" + d.domain() + "\"");
        return r;
    }
    if (forced.kind == ForcedAnswer::kCode) {
        switch (forced.value) {
            case 0:
            case 100:
                return issue(forced.value);
            case 101: {
                KeyResponse k = Code(101, MessageFor(101));
                k.identity = id.encoding;
                // Hands out a session token without a sign-in, built in the same way as the one
                // from Auth.
                k.token = MakeSessionToken(sessionKey_, id.address, d.domain(), Now() + s.sessionLifetime,
                                           UserRecord(s, id.address));
                return Xml(k);
            }
            case 201:
                return location();
            default:
                return Xml(Code(forced.value, MessageFor(forced.value)));
        }
    }

    // Looks at all tokens before deciding, so their order does not matter. A forged and a valid
    // token together give 100, a forged one alone 304, and none at all or an expired session 201
    // with the sign-in link.
    bool authorized = s.openAuth, refused = false;
    for (const std::string& token : kr.tokens) {
        switch (CheckToken(token, id, s, sessionKey_, Now())) {
            case TokenVerdict::kValid:
                authorized = true;
                break;
            case TokenVerdict::kForged:
                refused = true;
                break;
            case TokenVerdict::kExpired:
                // A session ends in a new browser conversation; a delegated token cannot be renewed
                // that way, so it is refused.
                if (token.rfind("session:", 0) != 0) refused = true;
                break;
            case TokenVerdict::kNotMine:
                break;
        }
    }
    if (authorized) return issue(100);
    if (refused) return Xml(Code(304, MessageFor(304)));
    return location();
}

namespace {

// Auth replaces the one %ID% with the identity text. The form names no action, so the browser
// posts it back to the page's own address.
const char kLoginPage[] =
    "<!DOCTYPE html>\n<html><head><title>Key server sign-in</title></head><body>\n"
    "<h1>Sign in to get your keys</h1>\n"
    "<form method=\"post\">\n<input type=\"hidden\" name=\"id\" value=\"%ID%\">\n"
    "<label>Address <input name=\"user\"></label>\n"
    "<label>Password <input type=\"password\" name=\"password\"></label>\n"
    "<button type=\"submit\">Sign in</button>\n</form>\n</body></html>\n";

}  // namespace

// GET shows the page and POST carries the form; both end in the page with 401 or in a session
// token. The page is the same for a first visit and a wrong password.
HttpResponse Server::Auth(District& d, const HttpRequest& req)
{
    if (req.method != "GET" && req.method != "POST") return Plain(405, "GET or POST");
    // The wait occupies this worker thread and counts against the deadline that Serve has set for
    // the connection.
    if (options_.signInDelayMs > 0 && req.method == "GET")
        std::this_thread::sleep_for(std::chrono::milliseconds(options_.signInDelayMs));
    std::map<std::string, std::string> form;
    if (req.method == "POST") {
        auto parsed = ParseForm(req.body);
        if (!parsed) return Plain(400, "malformed form");
        form = std::move(*parsed);
    }
    // The hidden form field comes before the query, so the page works even when posted without its
    // query.
    std::string idText = form.count("id") ? form["id"] : (req.query.count("id") ? req.query.at("id") : "");
    auto encoding = Base64UrlDecode(idText);
    Identity id;
    if (!encoding || !DecodeIdentity(*encoding, &id, nullptr) || Lower(id.domain) != d.domain())
        return Plain(400, "this sign-in link is not valid");
    const DistrictSettings s = d.settings();

    std::string user, password;
    if (form.count("user")) {
        user = form["user"];
        // Form fields take precedence; the Basic header is read only when the form has no user.
        password = form["password"];
    } else if (std::string auth = req.Header("authorization"); auth.rfind("Basic ", 0) == 0) {
        auto decoded = Base64Decode(Trim(auth.substr(6)));
        if (decoded) {
            std::string pair = ToString(*decoded);
            // Only the first colon separates, so a password may contain colons.
            const size_t colon = pair.find(':');
            if (colon != std::string::npos) {
                user = pair.substr(0, colon);
                password = pair.substr(colon + 1);
            }
            Wipe(pair);
            Wipe(*decoded);
        }
    }
    bool granted = s.openAuth;
    // The user must be the address in the identity, so one user's password cannot open another's
    // keys. An open district skips credentials altogether.
    if (!granted && !user.empty() && Lower(user) == id.address) {
        auto it = s.users.find(id.address);
        granted = it != s.users.end() && PasswordMatches(it->second, password);
    }
    Wipe(password);
    if (!granted) {
        HttpResponse r;
        r.status = 401;
        r.contentType = "text/html";
        r.body = kLoginPage;
        r.body.replace(r.body.find("%ID%"), 4, idText);
        r.headers.emplace_back("WWW-Authenticate", "Basic realm=\"" + d.domain() + "\"");
        return r;
    }
    KeyResponse k = Code(101, MessageFor(101));
    k.identity = id.encoding;
    k.token =
        MakeSessionToken(sessionKey_, id.address, d.domain(), Now() + s.sessionLifetime, UserRecord(s, id.address));
    HttpResponse r = Xml(k);
    // Sets this answer apart from the sign-in page, which is text/html, and from key-server
    // answers, which are text/xml.
    r.contentType = "application/x-kr-authtoken";
    return r;
}

HttpResponse Server::Params(District& d, const HttpRequest& req)
{
    // Eight characters make up "/params/". "/params/Example.test.pem" asks for "example.test". A
    // serial may follow after "#", sent as %23 and decoded by ParseHead, and must be the
    // district's current one.
    std::string name = req.path.substr(8);
    if (name.size() <= 4 || name.substr(name.size() - 4) != ".pem") return Plain(404, "no such parameters");
    name = Lower(name.substr(0, name.size() - 4));
    const DistrictSettings s = d.settings();
    if (name != d.domain() && name != d.domain() + "#" + std::to_string(s.serial))
        return Plain(404, "no such parameters");
    // `form` and `variant` in the query override the district's settings for this request alone.
    ParamsForm form = s.form;
    if (auto it = req.query.find("form"); it != req.query.end()) {
        if (it->second == "ietf")
            form = ParamsForm::kIetf;
        else if (it->second == "old")
            form = ParamsForm::kOld;
        else
            return Plain(400, "form is old or ietf");
    }
    ParamsVariant variant = s.paramsVariant;
    if (auto it = req.query.find("variant"); it != req.query.end()) {
        auto v = ParseVariant(it->second);
        if (!v) return Plain(400, "unknown variant");
        variant = *v;
    }
    HttpResponse r;
    r.contentType = "application/x-pem-file";
    r.body = d.ParamsText(form, variant, Now());
    return r;
}

// Reads and checks the fields first and changes the district's settings at the end in one update,
// so a bad field leaves those settings as they were.
HttpResponse Server::Control(District& d, const HttpRequest& req)
{
    if (req.method != "POST") return Plain(405, "POST only");
    const std::string auth = req.Header("authorization");
    if (auth.rfind("Bearer ", 0) != 0 || !SameSecret(Trim(auth.substr(7)), controlToken_))
        return Plain(401, "control token required");
    auto form = ParseForm(req.body);
    if (!form) return Plain(400, "malformed form");
    // Gives null for an absent field and a pointer to an empty string for an empty one; `redirect`
    // relies on the difference. The pointers point into `form` and live as long as it does.
    auto field = [&form](const char* name) -> const std::string* {
        auto it = form->find(name);
        return it == form->end() ? nullptr : &it->second;
    };
    std::optional<ForcedAnswer> answer;
    if (const std::string* a = field("answer"); a && !(answer = ParseAnswer(*a))) return Plain(400, "bad answer");
    std::optional<ForcedAnswer> policyAnswer;
    if (const std::string* a = field("policyAnswer")) {
        policyAnswer = ParseAnswer(*a);
        // A policy has no result code, and Download would answer any other broken kind with an
        // empty body, so both are refused here.
        if (!policyAnswer || policyAnswer->kind == ForcedAnswer::kCode ||
            (policyAnswer->kind == ForcedAnswer::kBroken && policyAnswer->broken != "empty" &&
             policyAnswer->broken != "not-xml" && policyAnswer->broken != "padded" &&
             policyAnswer->broken != "endless"))
            return Plain(400,
                         "policyAnswer is none, http:<status>, broken:empty, broken:not-xml, broken:padded or "
                         "broken:endless");
    }
    const std::string* policy = field("policy");
    std::optional<ParamsVariant> variant;
    if (const std::string* v = field("paramsVariant"); v && !(variant = ParseVariant(*v)))
        return Plain(400, "bad variant");
    if (const std::string* offset = field("clockOffset")) {
        try {
            // The offset belongs to the whole server and not to one district, so it is not part of
            // the settings update below.
            SetClockOffset(std::stoll(*offset));
        } catch (const std::exception&) {
            return Plain(400, "bad clock offset");
        }
    }
    const std::string* redirect = field("redirect");
    // An empty value is allowed and switches the redirect off.
    if (redirect && !redirect->empty() && !IsDistrictName(*redirect)) return Plain(400, "redirect names a host");
    const std::string* user = field("user");
    const std::string* password = field("password");
    const std::string* authMode = field("auth");
    if (authMode && *authMode != "open" && *authMode != "browser") return Plain(400, "auth is open or browser");
    std::optional<DelegatedSecret> delegated;
    if (const std::string* secret = field("delegatedSecret")) {
        auto bytes = HexDecode(*secret);
        const std::string* pattern = field("pattern");
        if (!bytes || bytes->empty() || !pattern || pattern->empty())
            return Plain(400, "delegatedSecret is hex and needs a pattern");
        delegated = DelegatedSecret{Lower(*pattern), std::move(*bytes)};
    }
    std::optional<uint32_t> window;
    if (const std::string* w = field("tokenWindow")) {
        try {
            window = static_cast<uint32_t>(std::stoul(*w));
        } catch (const std::exception&) {
            return Plain(400, "bad token window");
        }
    }
    UpdateDistrict(d, [&](DistrictSettings& s) {
        // "none" with a user removes that user's entry, so the district's answer applies again.
        // Another answer with a user is stored for that user, and without one for the whole
        // district.
        if (answer) {
            if (user && answer->kind == ForcedAnswer::kNone)
                s.userAnswers.erase(Lower(*user));
            else if (user)
                s.userAnswers[Lower(*user)] = *answer;
            else
                s.answer = *answer;
        }
        if (variant) s.paramsVariant = *variant;
        // The password is stored hashed. A user without a password serves only to address the
        // answer above.
        if (user && password) s.users[Lower(*user)] = HashPassword(*password);
        if (authMode) s.openAuth = *authMode == "open";
        // Appends: sending a second secret leaves the first one in force.
        if (delegated) s.delegated.push_back(*delegated);
        if (window) s.tokenWindow = *window;
        if (redirect) s.redirectTo = Lower(*redirect);
        if (policyAnswer) s.policyAnswer = *policyAnswer;
        if (policy) s.policy = *policy;
    });
    return Plain(200, "ok");
}

// ---- Connections -----------------------------------------------------------------------------

void Server::AcceptLoop()
{
    while (!stop_) {
        pollfd p{listenFd_, POLLIN, 0};
        // The short wait lets the loop notice a stop within about a tenth of a second.
        if (poll(&p, 1, 100) <= 0) continue;
        // Non-blocking, because Drive and WaitFor do the waiting and must be able to give up at
        // the deadline.
        int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) continue;
        std::lock_guard<std::mutex> lock(queueMu_);
        if (queue_.size() >= kMaxQueued) {
            close(fd);
            continue;
        }
        queue_.push_back(fd);
        queueCv_.notify_one();
    }
}

void Server::WorkerLoop()
{
    for (;;) {
        int fd;
        {
            std::unique_lock<std::mutex> lock(queueMu_);
            queueCv_.wait(lock, [this] { return stop_ || !queue_.empty(); });
            // Checked before the queue, so at a stop waiting sockets are left for Stop to close.
            if (stop_) return;
            fd = queue_.front();
            queue_.pop_front();
        }
        Serve(fd);
        // Serve returns from many places and leaves the socket open in all of them; this is the
        // one close for a served connection.
        close(fd);
    }
}

namespace {

// Waits until the socket is ready, in slices so that a stop is seen; false at the deadline.
bool WaitFor(int fd, short events, std::chrono::steady_clock::time_point deadline, const std::atomic<bool>& stop)
{
    while (!stop) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) return false;
        pollfd p{fd, events, 0};
        int r = poll(&p, 1, static_cast<int>(std::min<long long>(left, 100)));
        // Also true for a hang-up or socket error; the caller's next read or write then reports
        // it.
        if (r > 0) return true;
        if (r < 0 && errno != EINTR) return false;
    }
    return false;
}

// Drives one TLS call to completion on a non-blocking socket: > 0 done, 0 closed or failed.
template <class Op>
int Drive(SSL* ssl, int fd, std::chrono::steady_clock::time_point deadline, const std::atomic<bool>& stop, Op op)
{
    for (;;) {
        // SSL_get_error also looks at the thread's error queue, where an entry left by an earlier
        // connection on this worker would be taken for a failure of this call.
        ERR_clear_error();
        // Runs again after each wait, so `op` must repeat the same call. OpenSSL expects a retried
        // SSL_write to get the same data.
        int r = op();
        if (r > 0) return r;
        int e = SSL_get_error(ssl, r);
        // A TLS write may have to wait for input and a read for output, so the wait follows what
        // OpenSSL asks for and not the kind of call.
        if (e == SSL_ERROR_WANT_READ) {
            if (!WaitFor(fd, POLLIN, deadline, stop)) return 0;
        } else if (e == SSL_ERROR_WANT_WRITE) {
            if (!WaitFor(fd, POLLOUT, deadline, stop)) return 0;
        } else {
            return 0;
        }
    }
}

}  // namespace

// Each wait ends at the deadline or at a stop. A connection that closes or times out before its
// request is complete gets no answer.
void Server::Serve(int fd)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kIoTimeoutMs);
    SSL* ssl = SSL_new(defaultCtx_);
    if (!ssl) return;
    // SSL_set_fd does not pass on ownership: SSL_free leaves the descriptor open for WorkerLoop.
    SSL_set_fd(ssl, fd);
    if (Drive(ssl, fd, deadline, stop_, [ssl] { return SSL_accept(ssl); }) <= 0) {
        SSL_free(ssl);
        return;
    }
    std::string in;
    char buf[16384];
    HttpRequest req;
    size_t headLength = 0, bodyLength = 0;
    HttpResponse response;
    bool answered = false, readAll = false;
    for (;;) {
        // The first round sees an empty buffer and gets kIncomplete, which starts the reading.
        HeadStatus st = ParseHead(in, &req, &headLength, &bodyLength);
        if (st == HeadStatus::kOk) break;
        if (st == HeadStatus::kBad) {
            response = Plain(400, "malformed request");
            answered = true;
            break;
        }
        if (st == HeadStatus::kTooLarge) {
            // More than 16384 buffered bytes give 431. A short head that announces a body over the
            // limit gives 413.
            response = Plain(in.size() > kMaxHeadSize ? 431 : 413, "request too large");
            answered = true;
            break;
        }
        int n = Drive(ssl, fd, deadline, stop_, [&] { return SSL_read(ssl, buf, sizeof buf); });
        if (n <= 0) break;
        in.append(buf, static_cast<size_t>(n));
    }
    // headLength is set only on kOk, so zero means the client left before its head was complete.
    if (!answered && headLength) {
        while (in.size() < headLength + bodyLength) {
            int n = Drive(ssl, fd, deadline, stop_, [&] { return SSL_read(ssl, buf, sizeof buf); });
            if (n <= 0) break;
            in.append(buf, static_cast<size_t>(n));
        }
        if (in.size() >= headLength + bodyLength) {
            // Bytes after the announced body are ignored, as the connection carries one request.
            req.body = in.substr(headLength, bodyLength);
            response = Handle(req);
            ++served_;
            answered = readAll = true;
            // The query is left out of the log; on the sign-in path it carries the identity.
            if (options_.log)
                options_.log(req.method + " " + req.host + req.path + " " + std::to_string(response.status));
        }
    }
    if (answered) {
        const std::string out = Serialize(response);
        size_t done = 0;
        while (done < out.size()) {
            int n = Drive(ssl, fd, deadline, stop_, [&] {
                // The cap of 1 MiB keeps the length within an int. The "huge" answer, slightly
                // over 4 MiB, takes five writes.
                return SSL_write(ssl, out.data() + done,
                                 static_cast<int>(std::min<size_t>(out.size() - done, 1 << 20)));
            });
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
        if (done == out.size() && response.endless) {
            // Dribbled until the client goes, the server stops, or a minute has passed.
            const std::string more(1024, ' ');
            const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(1);
            while (!stop_ && std::chrono::steady_clock::now() < end) {
                // Uses its own deadline of a minute; the one for ordinary exchanges would cut the
                // dribble short.
                int n = Drive(ssl, fd, end, stop_, [&] { return SSL_write(ssl, more.data(), int(more.size())); });
                if (n <= 0) break;
                pollfd p{fd, POLLRDHUP, 0};
                // The 50 ms wait sets the pace, at most 20 KiB a second, and notices a client that
                // has closed its side.
                if (poll(&p, 1, 50) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR))) break;
            }
        }
        SSL_shutdown(ssl);
        if (!readAll) {
            // The client may still be sending what was refused: closing with unread input would
            // reset the connection and lose the answer, so the rest is read and dropped for a while.
            shutdown(fd, SHUT_WR);
            const auto linger = std::chrono::steady_clock::now() + std::chrono::seconds(2);
            size_t dropped = 0;
            // Ends after two seconds or about 2 MiB (8 times 256 KiB), so a client that keeps
            // sending cannot hold the worker.
            while (dropped < 8 * kMaxBodySize && WaitFor(fd, POLLIN, linger, stop_)) {
                // Reads the raw socket, since the bytes are thrown away and need no decrypting.
                ssize_t n = recv(fd, buf, sizeof buf, 0);
                if (n <= 0 && !(n < 0 && (errno == EAGAIN || errno == EINTR))) break;
                if (n > 0) dropped += static_cast<size_t>(n);
            }
        }
    }
    // The buffer held decrypted request bytes, which can include passwords and tokens, so it is
    // cleared before the stack is used again.
    OPENSSL_cleanse(buf, sizeof buf);
    SSL_free(ssl);
}

}  // namespace krdistrict
