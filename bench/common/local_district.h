// A fresh platform root with the local district started in it and the platform's HTTP pointed at
// it over loopback, for the benchmarks that fetch keys: made once per program, before any
// measurement, and stopped (the district, then the root) when it goes.
#ifndef BENCH_COMMON_LOCAL_DISTRICT_H
#define BENCH_COMMON_LOCAL_DISTRICT_H

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "district.h"
#include "platform/core_testroot.h"
#include "server.h"

namespace krbench {

// A district whose users sign in without a password, serving `policy` as its client policy (the
// district's default one when empty).
inline krdistrict::DistrictSettings OpenDistrict(const std::string& domain, const std::string& policy = "")
{
    krdistrict::DistrictSettings s;
    s.domain = domain;
    s.openAuth = true;
    if (!policy.empty()) s.policy = policy;
    return s;
}

// A client policy with the page and message-body templates the message encryptor writes with; its
// "qlrTemplate" element marks a downloaded file as a client policy.
inline std::string PolicyWithTemplates()
{
    return "<clientPolicy version=\"2\"><qlrTemplate>&lt;html/&gt;</qlrTemplate><qlr2Template>" +
           krdistrict::XmlEscape(krdistrict::TestQln2Template()) + "</qlr2Template><msgBodyTemplate>" +
           krdistrict::XmlEscape(krdistrict::TestMessageBodyTemplate()) + "</msgBodyTemplate></clientPolicy>";
}

// A login session keeps its runtime area (named kernel objects, the locks of open files) in
// memory, where a test root keeps it below the root on disk: the root's runtime folder is made a
// link to a private folder in /dev/shm when there is one, removed when the program ends.
inline void KeepRuntimeInMemory(const std::filesystem::path& root)
{
    static std::vector<std::string> made;
    static const bool removedAtExit = [] {
        std::atexit([] {
            std::error_code ec;
            for (const std::string& folder : made) std::filesystem::remove_all(folder, ec);
        });
        return true;
    }();
    (void)removedAtExit;
    std::error_code ec;
    if (!std::filesystem::is_directory("/dev/shm", ec)) return;
    std::string folder = "/dev/shm/kr-bench-run-XXXXXX";
    if (!::mkdtemp(folder.data())) return;
    std::filesystem::create_directory_symlink(folder, root / "run", ec);
    if (ec) {
        std::filesystem::remove(folder, ec);
        return;
    }
    made.push_back(folder);
}

struct LocalDistrict {
    explicit LocalDistrict(const krdistrict::DistrictSettings& settings)
    {
        root = std::make_unique<platform::testing::ScopedPlatformRoot>();
        dir = std::getenv("KR_PLATFORM_ROOT");
        KeepRuntimeInMemory(dir);
        krdistrict::ServerOptions options;
        options.stateDir = dir / "district";
        options.paramSource = krdistrict::ParamSource::kFixture;
        server = std::make_unique<krdistrict::Server>(options);
        server->AddDistrict(settings);
        setenv("KR_INET_EXTRA_CA", server->caFile().c_str(), 1);
        setenv("KR_INET_CONNECT_TO", server->ConnectTo().c_str(), 1);
    }

    std::unique_ptr<platform::testing::ScopedPlatformRoot> root;
    std::filesystem::path dir;  // the platform root
    std::unique_ptr<krdistrict::Server> server;
};

}  // namespace krbench

#endif  // BENCH_COMMON_LOCAL_DISTRICT_H
