// Pages for 10 recipients with a body and 5 attachments of 1 MB, written and read (the body and
// every attachment), beside the secure archive of the same message written and read alone in the
// same run (the page adds one Base64 pass each way and the template; goal: within 1.2 times the
// archive). Version 3 (hidden fields) beside version 2 (one block).
//
// The world (districts, store, sender, recipients' keys) is the page tests' fixture.
#include <benchmark/benchmark.h>

#include <chrono>

#include "qlnfixture.h"

namespace {

using qlntest::Bytes;

constexpr size_t kMb = 1 << 20;

struct Recipients {
    TnIdentityList* list = nullptr;
    std::string reader;
};

// Ten recipients: all at version 3 (alpha), or beta's at version 2 among them.
const Recipients& RecipientsOf(uint32_t version)
{
    static Recipients lists[2];
    Recipients& r = lists[version - 2];
    if (!r.list) {
        qlntest::PageWorld& pw = qlntest::TheWorld().pw;
        std::vector<TnIdentityObject*> people;
        for (int i = 0; i < 10; ++i) {
            const bool beta = version == 2 && i % 2;
            const std::string address = "r" + std::to_string(i) + (beta ? "@beta.test" : "@alpha.test");
            people.push_back(pw.Person(address, i == 3));
            if (i == 3) r.reader = address;
        }
        r.list = pw.world->ListOf(people);
    }
    return r;
}

qlntest::PageMessage Message()
{
    qlntest::PageMessage m;
    m.body = satest::Pattern(2000, 1);
    for (int i = 0; i < 5; ++i)
        m.attachments.push_back({"file" + std::to_string(i) + ".bin", "", satest::Pattern(kMb, unsigned(i + 2))});
    return m;
}

// The same message as a bare archive, written and read through the archive object.
size_t ArchiveRound(const Recipients& r, const qlntest::PageMessage& pm)
{
    qlntest::PageWorld& pw = qlntest::TheWorld().pw;
    satest::Message m;
    m.body = pm.body;
    for (const qlntest::Attachment& a : pm.attachments) m.entries.push_back({TN_SA_ENTRY_SECURE, a.name, a.data, {}});
    int status = -1;
    Bytes archive = pw.world->Write(pw.sender, r.list, m, &status, TN_SA_OUTPUT_ARCHIVE, 1 << 16);
    satest::Archive reader;
    status = satest::OpenReader(*pw.world, reader, archive);
    size_t total = 0;
    satest::Select(reader, TN_SA_ENTRY_MAIN, 0, nullptr, 3);
    total += satest::ReadEntry(reader, 1 << 16, &status).size();
    for (uint32_t i = 0; i < 5; ++i) {
        satest::Select(reader, TN_SA_ENTRY_SECURE, i);
        total += satest::ReadEntry(reader, 1 << 16, &status).size();
    }
    return total;
}

size_t PageRound(const Recipients& r, const qlntest::PageMessage& m)
{
    qlntest::PageWorld& pw = qlntest::TheWorld().pw;
    int status = -1;
    Bytes page = qlntest::WritePage(pw, r.list, m, 1 << 16, &status);
    qlntest::PageRead read = qlntest::ReadPage(pw, page, 1 << 16, r.reader, 1 << 16);
    size_t total = read.body.size();
    for (const Bytes& a : read.attachments) total += a.size();
    return total;
}

// The page and the archive alone, one after the other in every iteration; the ratio is taken over
// all of them.
void BM_PageBesideArchive(benchmark::State& state)
{
    const uint32_t version = uint32_t(state.range(0));
    const Recipients& r = RecipientsOf(version);
    const qlntest::PageMessage m = Message();
    double pageSeconds = 0, archiveSeconds = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(ArchiveRound(r, m));
        auto middle = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(PageRound(r, m));
        auto end = std::chrono::steady_clock::now();
        archiveSeconds += std::chrono::duration<double>(middle - start).count();
        pageSeconds += std::chrono::duration<double>(end - middle).count();
    }
    state.counters["page_s"] = pageSeconds / double(state.iterations());
    state.counters["archive_s"] = archiveSeconds / double(state.iterations());
    state.counters["vs_archive"] = pageSeconds / archiveSeconds;
    state.SetBytesProcessed(int64_t(state.iterations()) * 5 * int64_t(kMb));
}

BENCHMARK(BM_PageBesideArchive)->Arg(2)->Arg(3)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
