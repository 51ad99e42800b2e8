// Protecting a file for the user (CreateLeafvane: the protected file written behind the wait
// dialog, wrapped in the PDF container, moved into place, the clear file wiped) and decrypting it
// to a copy (ExtractLeafvane: the container unpacked, the header read, the body decrypted, the
// copy saved), at 100 MB and 1 GiB, each beside the document side's clear-to-protected conversion
// of the same clear file, file to file, in the same run. The repetitions of all four are
// interleaved at random; the table at the end gives the command's speed over the conversion's
// with its spread. Our runs also report the process's peak resident memory so far, which must not
// grow with the file (run one size alone with --benchmark_filter to read its own peak).
#include <benchmark/benchmark.h>

#include <chrono>
#include <fstream>

#include "../common/anchored.h"
#include "../common/openssl_enc.h"
#include "../common/peak_rss.h"
#include "doccom/KrWPXFromClear.h"
#include "manager_world.h"
#include "pluginlib/ToskIdentity.h"

namespace {

namespace fs = std::filesystem;
using krbench::ManagerWorld;

constexpr size_t kSizes[] = {100 * 1000 * 1000, size_t{1} << 30};

struct World : ManagerWorld {
    World()
    {
        library = GlobalTools::NewToskLibForClient();
        store = GlobalTools::OpenLocalKeyStore(library);
        sender = library->NewIdentity();
        sender->SetEmail("ann@open.test");
    }

    // The conversion the commands are measured against.
    bool Convert(const fs::path& in, const fs::path& out, size_t size)
    {
        std::ifstream source(in, std::ios::binary);
        std::ofstream target(out, std::ios::binary | std::ios::trunc);
        KrWPXFromClear conversion(sender, store, {}, &source, static_cast<uint32_t>(size), u"clear.bin", &target, u"",
                                  u"");
        try {
            conversion.Run(true);
            target.close();
            return target.good();
        } catch (...) {
            return false;
        }
    }

    std::shared_ptr<ToskLib> library;
    std::shared_ptr<KrStored> store;
    std::shared_ptr<ToskIdentity> sender;
};

World& W()
{
    static World world;
    return world;
}

void RemoveOutputs(const fs::path& dir)
{
    std::error_code ec;
    for (const char* name : {"in_bin.pdf", "copy.out", "anchor.wpx"}) fs::remove(dir / name, ec);
}

void Create(benchmark::State& state)
{
    const size_t size = static_cast<size_t>(state.range(0));
    const fs::path plain = krbench::PlainFile(W().dir, size), in = W().dir / "in.bin";
    for (auto _ : state) {
        // The command wipes its source: a fresh copy each time, made before the clock starts.
        RemoveOutputs(W().dir);
        fs::copy_file(plain, in, fs::copy_options::overwrite_existing);
        const auto start = std::chrono::steady_clock::now();
        if (!W().Protect(in)) state.SkipWithError("CreateLeafvane failed");
        state.SetIterationTime(krbench::Seconds(start));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
    state.counters["peak_rss_MB"] = krbench::PeakRssMb();
}

void Extract(benchmark::State& state)
{
    const size_t size = static_cast<size_t>(state.range(0));
    const fs::path file = W().ProtectedFile(size);
    for (auto _ : state) {
        RemoveOutputs(W().dir);
        const auto start = std::chrono::steady_clock::now();
        if (!W().Decrypt(file, W().dir / "copy.out")) state.SkipWithError("ExtractLeafvane failed");
        state.SetIterationTime(krbench::Seconds(start));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
    state.counters["peak_rss_MB"] = krbench::PeakRssMb();
}

void Conversion(benchmark::State& state)
{
    const size_t size = static_cast<size_t>(state.range(0));
    const fs::path plain = krbench::PlainFile(W().dir, size);
    for (auto _ : state) {
        RemoveOutputs(W().dir);
        const auto start = std::chrono::steady_clock::now();
        if (!W().Convert(plain, W().dir / "anchor.wpx", size)) state.SkipWithError("conversion failed");
        state.SetIterationTime(krbench::Seconds(start));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

}  // namespace

int main(int argc, char** argv)
{
    const std::pair<const char*, void (*)(benchmark::State&)> runs[] = {{"manager/create", Create},
                                                                        {"wpx/create", Conversion},
                                                                        {"manager/extract", Extract},
                                                                        {"wpx/extract", Conversion}};
    for (const auto& [name, run] : runs) {
        auto* b = benchmark::RegisterBenchmark(name, run);
        for (size_t size : kSizes) b->Arg(static_cast<int64_t>(size));
        b->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
    }
    return krbench::RunAnchored(argc, argv, "manager", "wpx", 3);
}
