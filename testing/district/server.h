// The local district server: one HTTPS listener on loopback that answers for every district it
// holds, as the district's key server (keys.<domain>) and parameter server (params.<domain>),
// with a test authority of its own and a server certificate per host (chosen by SNI). Districts,
// the authority and the server's secrets live in a state folder and survive restarts.
#ifndef TESTING_DISTRICT_SERVER_H
#define TESTING_DISTRICT_SERVER_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "district.h"
#include "kribetesting.h"
#include "protocol.h"

struct ssl_ctx_st;
struct ssl_st;

namespace krdistrict {

struct ServerOptions {
    std::filesystem::path stateDir;
    std::string bindAddress = "127.0.0.1";
    uint16_t port = 0;  // 0: any free port
    size_t workers = 16;
    ParamSource paramSource = ParamSource::kGenerate;  // for districts created by AddDistrict
    // How long the sign-in page takes to come (a test's slow key server); 0: at once.
    unsigned signInDelayMs = 0;
    // Called once per answered request with "METHOD host path status" (no query, body or header
    // is ever passed on); may be called from several threads at once.
    std::function<void(const std::string&)> log;
};

struct HttpResponse {
    int status = 200;
    std::string contentType = "text/plain";
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    // The body is only the start: it goes on with 1 KiB of white space every 50 ms, with no length
    // said, until the client goes away or the server stops (a server that never finishes).
    bool endless = false;
};

class Server {
public:
    // Loads or creates the state folder and starts serving; throws std::runtime_error on failure.
    explicit Server(ServerOptions options);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Stops accepting, finishes the connections in progress and joins every thread.
    void Stop();

    uint16_t port() const { return port_; }
    // PEM of the TLS authority (for KR_INET_EXTRA_CA).
    std::filesystem::path caFile() const;
    // "keys.<d>:443=127.0.0.1:<port>,params.<d>:443=..." for every district (KR_INET_CONNECT_TO).
    std::string ConnectTo() const;
    // Bearer token of the control endpoint: POST /v1/control on any district host, a form of
    // answer=<none|code|http:N|broken:name> [user=<address>], paramsVariant=<name>,
    // clockOffset=<seconds>, user=<address>&password=<text>, auth=<open|browser>,
    // delegatedSecret=<hex>&pattern=<wildcards>, tokenWindow=<seconds>, redirect=<host or empty>,
    // policy=<client policy document, empty for the default>, policyAnswer=<none|http:N|
    // broken:empty|broken:not-xml|broken:padded|broken:endless>.
    const std::string& controlToken() const { return controlToken_; }

    // Creates a district (saved at once); an existing one of that name is returned unchanged.
    // Throws std::invalid_argument for a name that is not a DNS name.
    District& AddDistrict(const DistrictSettings& settings);
    District* Find(const std::string& domain) const;
    std::vector<std::string> Domains() const;
    // Changes a district's settings and saves them.
    void UpdateDistrict(District& district, const std::function<void(DistrictSettings&)>& change);

    // The server's clock (real time plus an offset that tests move).
    time_t Now() const;
    void SetClockOffset(long long seconds) { clockOffset_ = seconds; }

    // Answers one request (routing by host and path). Public for tests and fuzzing.
    HttpResponse Handle(const HttpRequest& request);
    // Requests answered over the network since the start, for tests that bound how often clients ask.
    unsigned long long ServedCount() const { return served_; }

private:
    enum class Role { kKeys, kParams };
    struct Route {
        District* district = nullptr;
        Role role = Role::kKeys;
    };

    void LoadState();
    void AddHosts(District& d);
    bool Resolve(const std::string& host, Route* route) const;
    // Parameters, policy, key requests and sign-in, by path, as a host of `role` serves them.
    HttpResponse Download(District& d, Role role, const HttpRequest& request);
    HttpResponse AnswerKeyRequest(District& d, const HttpRequest& request);
    HttpResponse Broken(const std::string& kind, const Bytes& identity);
    HttpResponse Auth(District& d, const HttpRequest& request);
    HttpResponse Params(District& d, const HttpRequest& request);
    HttpResponse Control(District& d, const HttpRequest& request);

    void AcceptLoop();
    void WorkerLoop();
    void Serve(int fd);
    static int SelectHost(ssl_st* ssl, int* alert, void* arg);

    ServerOptions options_;
    std::unique_ptr<kribetesting::Env> env_;
    Bytes sessionKey_;
    std::string controlToken_;
    std::atomic<long long> clockOffset_{0};

    mutable std::mutex mu_;  // districts_, hosts_
    std::map<std::string, std::unique_ptr<District>> districts_;
    std::map<std::string, ssl_ctx_st*> hosts_;
    KeyAndCert tlsAuthority_;
    ssl_ctx_st* defaultCtx_ = nullptr;

    int listenFd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<unsigned long long> served_{0};
    std::thread acceptor_;
    std::vector<std::thread> workers_;
    std::mutex queueMu_;
    std::condition_variable queueCv_;
    std::deque<int> queue_;
};

// Whether `name` can be a district domain (letters, digits, hyphens and dots; DNS limits).
bool IsDistrictName(const std::string& name);

}  // namespace krdistrict

#endif  // TESTING_DISTRICT_SERVER_H
