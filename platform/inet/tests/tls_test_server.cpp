/*
 * Makes certificates in memory and answers HTTPS requests on a loopback port with them. The
 * authority signs server identities and leaves its own certificate in a temporary PEM file for
 * clients to trust. One thread accepts connections and starts a worker thread for each; a worker
 * handles a single request, records it and picks the answer by path. The recorded requests and the
 * worker list share one mutex. Waits poll a stop flag, so the destructor can end the threads
 * before it frees the socket and the TLS context they use.
 */
#include "tls_test_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace inettest {
namespace {

void Check(bool ok, const char* what)
{
    if (!ok) throw std::runtime_error(what);
}

// The context names both certificates because some values are computed from them: "hash" reads the
// subject's public key and "keyid" copies the issuer's key identifier. The public key must
// therefore be set before this is called.
void AddExt(X509* cert, X509* issuer, int nid, const char* value)
{
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    Check(ext != nullptr, "extension");
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// A null issuer makes a self-signed authority, otherwise a server certificate signed with the
// issuer's key. The days are offsets from now, so -1 and 30 mean valid since yesterday and for
// another 30 days.
void MakeCert(KeyAndCert* out, const std::string& cn, const KeyAndCert* issuer, long fromDays, long toDays)
{
    static long serial = 1;
    out->key = EVP_EC_gen("P-256");
    Check(out->key != nullptr, "key");
    out->cert = X509_new();
    // The version field counts from zero: 2 means X.509 v3, the version that allows extensions.
    X509_set_version(out->cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(out->cert), ++serial);
    X509_gmtime_adj(X509_getm_notBefore(out->cert), fromDays * 86400);
    X509_gmtime_adj(X509_getm_notAfter(out->cert), toDays * 86400);
    X509_NAME* name = X509_get_subject_name(out->cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
    X509_set_issuer_name(out->cert, issuer ? X509_get_subject_name(issuer->cert) : name);
    X509_set_pubkey(out->cert, out->key);
    X509* issuerCert = issuer ? issuer->cert : out->cert;
    if (!issuer) {
        AddExt(out->cert, issuerCert, NID_basic_constraints, "critical,CA:TRUE");
        AddExt(out->cert, issuerCert, NID_key_usage, "critical,keyCertSign,cRLSign");
        AddExt(out->cert, issuerCert, NID_subject_key_identifier, "hash");
    } else {
        AddExt(out->cert, issuerCert, NID_basic_constraints, "critical,CA:FALSE");
        AddExt(out->cert, issuerCert, NID_ext_key_usage, "serverAuth");
        AddExt(out->cert, issuerCert, NID_subject_alt_name, ("DNS:" + cn).c_str());
        AddExt(out->cert, issuerCert, NID_authority_key_identifier, "keyid");
    }
    // The signature covers the fields and extensions above, so it has to come last.
    Check(X509_sign(out->cert, issuer ? issuer->key : out->key, EVP_sha256()) > 0, "sign");
}

// SSL_write takes an int length, so data goes out in pieces of at most 1 MiB; the 3145745 byte
// body of /large with its headers takes four. False means the peer is gone or the connection
// failed.
bool SendAll(SSL* ssl, const std::string& data)
{
    size_t done = 0;
    while (done < data.size()) {
        int n = SSL_write(ssl, data.data() + done, static_cast<int>(std::min<size_t>(data.size() - done, 1 << 20)));
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// The name must be given in lower case. The search runs on a lowered copy, but the value is cut
// from the original, because Base64 credentials are case-sensitive. The CRLF in front keeps a name
// from matching inside a longer one or in a value.
std::string HeaderValue(const std::string& head, const std::string& name)
{
    std::string lower = head;
    for (char& c : lower) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    size_t pos = lower.find("\r\n" + name + ":");
    if (pos == std::string::npos) return std::string();
    pos += name.size() + 3;
    size_t end = head.find("\r\n", pos);
    std::string v = head.substr(pos, end - pos);
    while (!v.empty() && v.front() == ' ') v.erase(0, 1);
    return v;
}

// The extra text holds complete header lines, each ending in CRLF, because the blank line follows
// it directly.
std::string Response(int status, const char* reason, const std::string& body, const std::string& extra = "")
{
    return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n" + extra + "\r\n" + body;
}

}  // namespace

KeyAndCert::~KeyAndCert()
{
    X509_free(cert);
    EVP_PKEY_free(key);
}

TestAuthority::TestAuthority()
{
    MakeCert(&ca_, "Test District Authority", nullptr, -1, 30);
    std::string tmpl = (std::filesystem::temp_directory_path() / "kr-inet-ca-XXXXXX").string();
    Check(mkdtemp(tmpl.data()) != nullptr, "mkdtemp");
    dir_ = tmpl;
    caFile_ = dir_ / "ca.pem";
    FILE* f = fopen(caFile_.c_str(), "w");
    Check(f != nullptr, "ca file");
    PEM_write_X509(f, ca_.cert);
    fclose(f);
}

TestAuthority::~TestAuthority()
{
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

std::unique_ptr<KeyAndCert> TestAuthority::Issue(const std::string& dnsName, bool expired) const
{
    auto kc = std::make_unique<KeyAndCert>();
    // An expired certificate runs from three days ago to one day ago, a valid one from a day ago
    // to 30 days ahead.
    MakeCert(kc.get(), dnsName, &ca_, expired ? -3 : -1, expired ? -1 : 30);
    return kc;
}

TlsTestServer::TlsTestServer(const KeyAndCert& identity, Mode mode) : mode_(mode)
{
    // A client that gives up mid-handshake must not take the test process down with it.
    signal(SIGPIPE, SIG_IGN);
    ctx_ = SSL_CTX_new(TLS_server_method());
    Check(ctx_ && SSL_CTX_use_certificate(ctx_, identity.cert) == 1 && SSL_CTX_use_PrivateKey(ctx_, identity.key) == 1,
          "server context");
    listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays 0, so the system picks a free one, which getsockname reads back below.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    Check(bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && listen(listenFd_, 16) == 0,
          "listen");
    socklen_t len = sizeof addr;
    getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last, because the loop and its workers use the socket and the context set up above.
    acceptor_ = std::thread([this] { AcceptLoop(); });
}

TlsTestServer::~TlsTestServer()
{
    stop_ = true;
    // The acceptor is joined first: after that no worker can be added, and workers_ can be walked
    // without the lock. The socket and context go last, since the threads use them.
    acceptor_.join();
    for (auto& t : workers_) t.join();
    close(listenFd_);
    SSL_CTX_free(ctx_);
}

std::vector<SeenRequest> TlsTestServer::seen()
{
    std::lock_guard<std::mutex> lock(mu_);
    return seen_;
}

// Waits for the socket in slices, so that the server stops promptly.
bool TlsTestServer::Wait(int fd, short events)
{
    while (!stop_) {
        pollfd p{fd, events, 0};
        int r = poll(&p, 1, 50);
        if (r > 0) return true;
        if (r < 0) return false;
    }
    return false;
}

// Swallows whatever arrives, answering nothing, until the peer leaves or the server stops.
void TlsTestServer::Drain(int fd)
{
    char buf[4096];
    while (Wait(fd, POLLIN)) {
        ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return;
    }
}

void TlsTestServer::AcceptLoop()
{
    while (Wait(listenFd_, POLLIN)) {
        int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::lock_guard<std::mutex> lock(mu_);
        workers_.emplace_back([this, fd] {
            Serve(fd);
            close(fd);
        });
    }
}

void TlsTestServer::Serve(int fd)
{
    if (mode_ == Mode::Silent) {
        Drain(fd);
        return;
    }
    SSL* ssl = SSL_new(ctx_);
    // SSL_free does not close a descriptor set this way; the worker does that after Serve returns.
    SSL_set_fd(ssl, fd);
    // Blocking handshake and reads, each guarded by a readiness wait.
    if (!Wait(fd, POLLIN) || SSL_accept(ssl) != 1) {
        SSL_free(ssl);
        return;
    }
    if (mode_ == Mode::Mute) {
        Drain(fd);
        SSL_free(ssl);
        return;
    }
    std::string in;
    char buf[16384];
    size_t headEnd;
    while ((headEnd = in.find("\r\n\r\n")) == std::string::npos) {
        // SSL_pending comes first: bytes OpenSSL has already decrypted no longer show up in poll,
        // and waiting for them would stall.
        if (SSL_pending(ssl) == 0 && !Wait(fd, POLLIN)) break;
        int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0) break;
        in.append(buf, static_cast<size_t>(n));
    }
    if (headEnd == std::string::npos) {
        SSL_free(ssl);
        return;
    }
    SeenRequest req;
    const std::string head = in.substr(0, headEnd + 2);
    size_t sp1 = head.find(' '), sp2 = head.find(' ', sp1 + 1);
    req.method = head.substr(0, sp1);
    req.path = head.substr(sp1 + 1, sp2 - sp1 - 1);
    req.contentType = HeaderValue(head, "content-type");
    req.authorization = HeaderValue(head, "authorization");
    // A missing header gives an empty string, which strtoul turns into 0: no body is awaited.
    const size_t length = std::strtoul(HeaderValue(head, "content-length").c_str(), nullptr, 10);
    req.body = in.substr(headEnd + 4);
    while (req.body.size() < length) {
        if (SSL_pending(ssl) == 0 && !Wait(fd, POLLIN)) break;
        int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0) break;
        req.body.append(buf, static_cast<size_t>(n));
    }
    {
        std::lock_guard<std::mutex> lock(mu_);
        // Recorded before the answer is sent, so a test that has its response finds the request in
        // seen().
        seen_.push_back(req);
    }

    std::string out;
    if (req.path == "/ok") {
        out = Response(200, "OK", "hello");
    } else if (req.path == "/echo") {
        out = Response(200, "OK", req.body, "Content-Type: text/plain\r\n");
    } else if (req.path == "/large") {
        std::string body(kLargeSize, '\0');
        for (size_t i = 0; i < body.size(); ++i) body[i] = LargeByte(i);
        out = Response(200, "OK", body);
    } else if (req.path == "/auth") {
        // "user:secret"
        out = req.authorization == "Basic dXNlcjpzZWNyZXQ="
                  ? Response(200, "OK", "welcome")
                  : Response(401, "Unauthorized", "who are you", "WWW-Authenticate: Basic realm=\"district\"\r\n");
    } else if (req.path == "/cut") {
        // Promises more than it sends, then closes: a transfer that breaks off.
        out = "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\nConnection: close\r\n\r\n0123456789";
    } else if (req.path == "/to-http") {
        out = Response(302, "Found", "", "Location: http://district.test/ok\r\n");
    } else if (req.path.rfind("/redirect/", 0) == 0) {
        const std::string kind = req.path.substr(10);
        const int status = kind == "307" ? 307 : kind == "303" ? 303 : 302;
        // The relative target "302" resolves against /redirect/relative to /redirect/302, which
        // leads on to /ok.
        const std::string location = kind == "307"        ? "/echo"
                                     : kind == "303"      ? "https://district.test/echo"
                                     : kind == "302"      ? "/ok"
                                     : kind == "relative" ? "302"
                                     : kind == "loop"     ? "/redirect/loop"
                                     : kind == "port"     ? "https://district.test:8443/ok"
                                                          : "https://other.test/ok";
        out = Response(status, "Redirect", "", "Location: " + location + "\r\n");
    } else {
        out = Response(404, "Not Found", "not here");
    }
    SendAll(ssl, out);
    // Sends close_notify even after /cut, so there the missing bytes show up against
    // Content-Length alone.
    SSL_shutdown(ssl);
    SSL_free(ssl);
}

}  // namespace inettest
