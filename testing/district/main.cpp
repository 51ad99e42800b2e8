// kr-district: the local district server as a program.
//
//   kr-district serve [--state DIR] [--port N] [--bind ADDR] [--district NAME[:ietf]]...
//                     [--user ADDRESS:PASSWORD]... [--users FILE] [--open] [--env-file FILE] [--log]
//                     [--policy FILE] [--sign-in-delay MS]
//
// --policy serves the file's client policy document for the districts named with --district
// (otherwise each serves the one kept in the state folder, at first its default one). A district
// kept in the state folder takes the form and policy named on the command line.
//
// Every district served advertises a browser-readable page (its location at the key server and
// version 2) and its default client policy carries the page and message-body templates, so that
// the suite sends protected mail through it.
//
// --sign-in-delay has the sign-in page come that many milliseconds late, as a slow key server's does
// (for tests).
//
// --users reads one ADDRESS:PASSWORD a line (keeps passwords off the command line). Passwords are
// kept hashed in the state folder. With --user or --users, the users named are all who may sign in
// to the districts served: a user kept from an earlier start and named no more is removed, and
// their session tokens end; so do the tokens of a user whose password changed.
//
// Serves every district kept in the state folder (creating those named with --district), prints
// the settings a client needs (KR_INET_EXTRA_CA, KR_INET_CONNECT_TO) and runs until SIGINT or
// SIGTERM.
#include <signal.h>

#include <cstdlib>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "server.h"

namespace {

int Usage()
{
    std::cerr << "usage: kr-district serve [--state DIR] [--port N] [--bind ADDR] [--district NAME[:ietf]]...\n"
                 "                         [--user ADDRESS:PASSWORD]... [--users FILE] [--open] [--env-file FILE]\n"
                 "                         [--log] [--policy FILE] [--sign-in-delay MS]\n";
    return 2;
}

std::filesystem::path DefaultState()
{
    if (const char* s = std::getenv("XDG_STATE_HOME"); s && *s) return std::filesystem::path(s) / "kr-district";
    if (const char* h = std::getenv("HOME"); h && *h) return std::filesystem::path(h) / ".local/state/kr-district";
    return std::filesystem::path("kr-district-state");
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2 || std::string(argv[1]) != "serve") return Usage();
    krdistrict::ServerOptions options;
    options.stateDir = DefaultState();
    std::vector<std::pair<std::string, bool>> districts;
    std::vector<std::string> users;
    bool open = false;
    std::string envFile;
    std::optional<std::string> policy;  // given with --policy (empty: the default one)
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) throw std::invalid_argument(arg + " needs a value");
            return argv[++i];
        };
        try {
            if (arg == "--state") {
                options.stateDir = value();
            } else if (arg == "--port") {
                options.port = static_cast<uint16_t>(std::stoul(value()));
            } else if (arg == "--bind") {
                options.bindAddress = value();
            } else if (arg == "--district") {
                std::string d = value();
                const bool ietf = d.size() > 5 && d.substr(d.size() - 5) == ":ietf";
                if (ietf) d.resize(d.size() - 5);
                districts.emplace_back(d, ietf);
            } else if (arg == "--user") {
                users.push_back(value());
            } else if (arg == "--users") {
                const std::string file = value();
                auto text = krdistrict::ReadFile(file);
                if (!text) throw std::invalid_argument("cannot read " + file);
                size_t pos = 0;
                while (pos < text->size()) {
                    size_t end = text->find('\n', pos);
                    if (end == std::string::npos) end = text->size();
                    std::string line = krdistrict::Trim(std::string_view(*text).substr(pos, end - pos));
                    if (!line.empty() && line[0] != '#') users.push_back(line);
                    krdistrict::Wipe(line);
                    pos = end + 1;
                }
                krdistrict::Wipe(*text);
            } else if (arg == "--log") {
                options.log = [](const std::string& line) {
                    static std::mutex mu;
                    std::lock_guard<std::mutex> lock(mu);
                    std::cerr << "kr-district: " << line << "\n";
                };
            } else if (arg == "--sign-in-delay") {
                options.signInDelayMs = static_cast<unsigned>(std::stoul(value()));
            } else if (arg == "--open") {
                open = true;
            } else if (arg == "--env-file") {
                envFile = value();
            } else if (arg == "--policy") {
                const std::string file = value();
                auto text = krdistrict::ReadFile(file);
                if (!text) throw std::invalid_argument("cannot read " + file);
                policy = *text;
            } else {
                return Usage();
            }
        } catch (const std::exception& e) {
            std::cerr << "kr-district: " << e.what() << "\n";
            return Usage();
        }
    }

    if (policy && districts.empty()) {
        std::cerr << "kr-district: --policy serves the districts named with --district; name one\n";
        return Usage();
    }

    // Signals are taken by sigwait on this thread; the server's threads inherit the mask.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    try {
        krdistrict::Server server(options);
        for (const auto& [name, ietf] : districts) {
            krdistrict::DistrictSettings s;
            s.domain = name;
            s.form = ietf ? krdistrict::ParamsForm::kIetf : krdistrict::ParamsForm::kOld;
            s.openAuth = open;
            s.policy = policy.value_or("");
            krdistrict::District& d = server.AddDistrict(s);
            // A district kept in the state folder comes back with its kept settings: what this
            // command line names replaces them, as it would for a new one.
            const krdistrict::DistrictSettings kept = d.settings();
            if (kept.form != s.form || (policy && kept.policy != *policy)) {
                server.UpdateDistrict(d, [&](krdistrict::DistrictSettings& k) {
                    k.form = s.form;
                    if (policy) k.policy = *policy;
                });
            }
        }
        if (server.Domains().empty()) {
            std::cerr << "kr-district: no district yet; name one with --district\n";
            return 2;
        }
        // The users named are the list of who may sign in: a user kept from an earlier start and
        // named no more signs in no more, and their session tokens end with their record. A user
        // named with the password kept keeps the record, and so their tokens.
        std::map<std::string, std::map<std::string, std::string>> named;  // domain -> address -> record
        for (std::string& u : users) {
            const size_t colon = u.find(':');
            const size_t at = u.find('@');
            if (colon == std::string::npos || at == std::string::npos || at > colon)
                throw std::invalid_argument("--user takes ADDRESS:PASSWORD");
            const std::string address = krdistrict::Lower(u.substr(0, colon));
            krdistrict::District* d = server.Find(address.substr(at + 1));
            if (!d) throw std::invalid_argument("no district for " + address);
            std::string password = u.substr(colon + 1);
            const krdistrict::DistrictSettings kept = d->settings();
            auto it = kept.users.find(address);
            named[d->domain()][address] = it != kept.users.end() && krdistrict::PasswordMatches(it->second, password)
                                              ? it->second
                                              : krdistrict::HashPassword(password);
            krdistrict::Wipe(password);
            krdistrict::Wipe(u);
        }
        if (!users.empty()) {
            for (const std::string& name : server.Domains()) {
                krdistrict::District* d = server.Find(name);
                std::map<std::string, std::string> list = named[name];
                if (d->settings().users != list)
                    server.UpdateDistrict(*d, [&](krdistrict::DistrictSettings& s) { s.users = std::move(list); });
            }
        }
        // Every district serves what the suite's mail sends need (kept districts of an older start
        // included): a page location, its version and the templates.
        for (const std::string& name : server.Domains()) {
            krdistrict::District& d = *server.Find(name);
            krdistrict::DistrictSettings s = d.settings();
            if (krdistrict::ServeBrowserReadablePages(s))
                server.UpdateDistrict(
                    d, [](krdistrict::DistrictSettings& k) { krdistrict::ServeBrowserReadablePages(k); });
        }
        if (open) {
            for (const std::string& name : server.Domains())
                server.UpdateDistrict(*server.Find(name), [](krdistrict::DistrictSettings& s) { s.openAuth = true; });
        }
        const std::string env =
            "KR_INET_EXTRA_CA=" + server.caFile().string() + "\nKR_INET_CONNECT_TO=" + server.ConnectTo() + "\n";
        if (!envFile.empty() && !krdistrict::WritePrivateFile(envFile, env))
            throw std::runtime_error("cannot write " + envFile);
        std::cout << "kr-district: serving " << server.Domains().size() << " district(s) on " << options.bindAddress
                  << ":" << server.port() << "\n";
        for (const std::string& name : server.Domains())
            std::cout << "  " << name << ": https://" << krdistrict::kKeyServerLabel << "." << name
                      << "/v1/enroll, https://" << krdistrict::kParameterServerLabel << "." << name << "/params/"
                      << name << ".pem\n";
        std::cout << "  control: POST /v1/control with the bearer token in "
                  << (options.stateDir / "control.token").string() << "\n";
        std::cout << env << std::flush;
        int sig = 0;
        sigwait(&signals, &sig);
        std::cout << "kr-district: stopping\n";
        server.Stop();
    } catch (const std::exception& e) {
        std::cerr << "kr-district: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
