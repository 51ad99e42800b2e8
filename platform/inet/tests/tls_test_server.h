// A small HTTPS server on loopback for the request tests, with a test authority made at run time.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace inettest {

struct KeyAndCert {
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    KeyAndCert() = default;
    KeyAndCert(const KeyAndCert&) = delete;
    KeyAndCert& operator=(const KeyAndCert&) = delete;
    ~KeyAndCert();
};

// A certificate authority and server certificates issued by it.
class TestAuthority {
public:
    TestAuthority();
    // A server certificate for `dnsName`; valid now, or expired yesterday.
    std::unique_ptr<KeyAndCert> Issue(const std::string& dnsName, bool expired = false) const;
    // The authority's certificate as a PEM file (for KR_INET_EXTRA_CA).
    const std::filesystem::path& caFile() const { return caFile_; }
    ~TestAuthority();

private:
    KeyAndCert ca_;
    std::filesystem::path dir_, caFile_;
};

struct SeenRequest {
    std::string method, path, contentType, authorization, body;
};

// Routes: /ok (200 "hello"), /missing (404 "not here"), /large (200, kLargeSize bytes of
// LargeByte(i)), /echo (200, the request body), /auth (401 with a Basic challenge for realm
// "district" unless the credentials are user/secret), /to-http (302 to an http URL), /cut (a 200
// that promises 1000 bytes, sends 10 and closes), /redirect/<kind>: 307 to /echo, 303 to
// https://district.test/echo, 302 to /ok, relative (302 to "302"), loop (302 to itself), port
// (302 to https://district.test:8443/ok), anything else (302 to https://other.test/ok).
class TlsTestServer {
public:
    enum class Mode {
        Normal,
        Silent,  // accepts the connection and never says anything (no TLS handshake)
        Mute,    // completes the TLS handshake, then never answers
    };
    static constexpr size_t kLargeSize = 3 * 1024 * 1024 + 17;
    static char LargeByte(size_t i) { return static_cast<char>('a' + (i * 7 + i / 1000) % 26); }

    TlsTestServer(const KeyAndCert& identity, Mode mode);
    ~TlsTestServer();
    int port() const { return port_; }
    std::vector<SeenRequest> seen();

private:
    void AcceptLoop();
    void Serve(int fd);
    bool Wait(int fd, short events);
    void Drain(int fd);

    Mode mode_;
    struct ssl_ctx_st* ctx_ = nullptr;
    int listenFd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread acceptor_;
    std::mutex mu_;
    std::vector<std::thread> workers_;
    std::vector<SeenRequest> seen_;
};

}  // namespace inettest
