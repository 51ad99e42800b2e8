// A clear file of 1 MiB and of 1 GiB turned into a protected file for one recipient (the
// district's parameters and the sender's keys stored by a warm-up run), file to file through the
// document server's conversion, beside `openssl enc -aes-128-cbc -e` of the same clear file. The
// repetitions of both are interleaved at random; the table at the end gives our speed over
// OpenSSL's with its spread. At 1 MiB OpenSSL's side includes starting its process. Our runs also
// report the process's peak resident memory so far, which must not grow with the file.
//
// Files live in a scratch folder (KR_BENCH_DIR, default ./wpx-bench-data), made on first use and
// removed at the end of the run.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "../common/anchored.h"
#include "../common/openssl_enc.h"
#include "../common/plain_file.h"
#include "baselib/KrBase.h"
#include "doccom/KrWPXFromClear.h"
#include "platform/core_testroot.h"
#include "pluginlib/KrSharedToskLib.h"
#include "pluginlib/KrStoredImpl.h"
#include "pluginlib/ToskContext.h"
#include "pluginlib/ToskIdentity.h"
#include "pluginlib/ToskLib.h"
#include "pluginlib/ToskStorage.h"
#include "server.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kOursOut = "ours.wpx";
constexpr const char* kOpensslOut = "openssl.enc";

void Check(bool ok, const char* what)
{
    if (!ok) {
        std::fprintf(stderr, "bench_doccom_wpx: %s failed\n", what);
        std::abort();
    }
}

// The local district, the process's library with a policy and a key store, the client store, and
// the two identities of the runs.
struct World {
    World()
    {
        root = std::make_unique<platform::testing::ScopedPlatformRoot>();
        const fs::path state = std::getenv("KR_PLATFORM_ROOT");
        krdistrict::ServerOptions options;
        options.stateDir = state / "district";
        options.paramSource = krdistrict::ParamSource::kFixture;
        server = std::make_unique<krdistrict::Server>(options);
        krdistrict::DistrictSettings open;
        open.domain = "open.test";
        open.openAuth = true;
        server->AddDistrict(open);
        setenv("KR_INET_EXTRA_CA", server->caFile().c_str(), 1);
        setenv("KR_INET_CONNECT_TO", server->ConnectTo().c_str(), 1);

        lib = GetSharedToskLib(u"");
        lib->SetPolicy(lib->NewPolicy("<clientPolicy version=\"2\"/>"));
        lib->SetStorage(lib->NewStorage((state / "keys").string()));
        fs::create_directories(state / "Orvanta");
        const std::u16string folder = KrBase::WStringFromUTF8((state / "Orvanta").string());
        store =
            KrStoredImpl::New(folder, u"", u"Software\\Orvanta", KrOpenStoreDatabase(folder + u"/db1.dat"), lib, false);
        sender = lib->NewIdentity();
        sender->SetEmail("ann@open.test");
        recipient = lib->NewIdentity();
        recipient->SetEmail("bob@open.test");

        const char* where = std::getenv("KR_BENCH_DIR");
        dir = fs::path(where ? where : "wpx-bench-data");
        fs::create_directories(dir);
        // Fetches and stores what later runs find locally.
        Check(Convert(PlainFile(4096), dir / "warm-up.wpx", 4096), "warm-up conversion");
    }
    ~World()
    {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    fs::path PlainFile(size_t size) { return krbench::PlainFile(dir, size); }

    bool Convert(const fs::path& in, const fs::path& out, size_t size)
    {
        std::ifstream source(in, std::ios::binary);
        std::ofstream target(out, std::ios::binary | std::ios::trunc);
        KrWPXFromClear conversion(sender, store, {recipient}, &source, static_cast<uint32_t>(size), u"clear.bin",
                                  &target, u"", u"");
        try {
            conversion.Run(true);
            target.close();
            return target.good() && fs::file_size(out) > size;
        } catch (...) {
            return false;
        }
    }

    // The outputs of earlier runs of either side are removed before the clock starts, so that a run
    // neither truncates a previous 1 GiB output nor has its dirty pages flushed to disk meanwhile.
    void RemoveOutputs()
    {
        std::error_code ec;
        fs::remove(dir / kOursOut, ec);
        fs::remove(dir / kOpensslOut, ec);
    }

    std::unique_ptr<platform::testing::ScopedPlatformRoot> root;
    std::unique_ptr<krdistrict::Server> server;
    std::shared_ptr<ToskLib> lib;
    std::shared_ptr<KrStoredImpl> store;
    std::shared_ptr<ToskIdentity> sender, recipient;
    fs::path dir;
};

World& W()
{
    static World world;
    return world;
}

using krbench::PeakRssMb;
using krbench::RunOpensslEnc;
using krbench::Seconds;

void Ours(benchmark::State& state)
{
    const size_t size = static_cast<size_t>(state.range(0));
    const fs::path in = W().PlainFile(size), out = W().dir / kOursOut;
    for (auto _ : state) {
        W().RemoveOutputs();
        auto start = std::chrono::steady_clock::now();
        if (!W().Convert(in, out, size)) state.SkipWithError("conversion failed");
        state.SetIterationTime(Seconds(start));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
    state.counters["peak_rss_MB"] = PeakRssMb();
}

void Openssl(benchmark::State& state)
{
    const size_t size = static_cast<size_t>(state.range(0));
    const fs::path in = W().PlainFile(size), out = W().dir / kOpensslOut;
    for (auto _ : state) {
        W().RemoveOutputs();
        auto start = std::chrono::steady_clock::now();
        if (RunOpensslEnc(in, out, false) != 0) state.SkipWithError("openssl enc -e failed");
        state.SetIterationTime(Seconds(start));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

}  // namespace

int main(int argc, char** argv)
{
    const std::pair<const char*, void (*)(benchmark::State&)> runs[] = {{"doccom/wpx", Ours}, {"openssl/wpx", Openssl}};
    for (const auto& [name, run] : runs)
        benchmark::RegisterBenchmark(name, run)->Arg(1 << 20)->Arg(1 << 30)->Iterations(1)->UseManualTime()->Unit(
            benchmark::kMillisecond);
    return krbench::RunAnchored(argc, argv, "doccom", "openssl", 5);
}
