// Zip archives of 1,000 entries written and read in memory, and zlib compression through the
// compress object.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "tn/archive.h"
#include "tn/compress.h"
#include "tn/libctx.h"

namespace {

// Shared by writer and reader: the read check multiplies these two, 1,000 entries of 1,024 bytes
// each, and expects 1,024,000 bytes back.
constexpr int kEntries = 1000;
constexpr size_t kEntryBytes = 1024;

// Built on the first call and kept until the process ends, so the benchmarks here share one
// context and none of them destroys it.
TnLibCtx* Lib()
{
    static TnLibCtx* lib = [] {
        TnLibCtx* made = nullptr;
        TnCreateLibCtx(TnMemoryImplWin32, nullptr, TnThreadImplWin32Multi, nullptr, &made);
        return made;
    }();
    return lib;
}

std::string Name(int i)
{
    std::string name = "attachments/part";
    name += std::to_string(i);
    name += ".bin";
    return name;
}

std::string WriteArchive()
{
    std::vector<unsigned char> entry(kEntryBytes);
    // The product is cut to a byte, so index 37 gives 259 and stores 3. As 7 is odd, the pattern
    // runs through all 256 values before it repeats, four times in an entry.
    for (size_t i = 0; i < entry.size(); ++i) entry[i] = static_cast<unsigned char>(i * 7);
    TnArchiveObject* a = nullptr;
    TnCreateArchiveObject(Lib(), TnArchiveImplZipWrite, nullptr, &a);
    TnArchiveWriteInit(a);
    for (int i = 0; i < kEntries; ++i) {
        std::string name = Name(i);
        // The path goes in ahead of the data, because the update that follows carries only bytes
        // and no name.
        TnSetArchiveParam(a, TnArchiveParamCurrentEntryPath, name.data());
        TnArchiveWriteUpdate(a, entry.data(), kEntryBytes, nullptr, 0, nullptr);
    }
    // The null path follows the last entry and precedes the draining below, which passes no input
    // and only collects output.
    TnSetArchiveParam(a, TnArchiveParamCurrentEntryPath, nullptr);
    std::string zip;
    unsigned char out[65536];
    uint32_t got = 0;
    // Each call that returns 0 yields up to 64 KiB, of which only the first `got` bytes count. The
    // first other status ends the loop.
    while (TnArchiveWriteUpdate(a, nullptr, 0, out, sizeof out, &got) == 0)
        zip.append(reinterpret_cast<char*>(out), got);
    TnArchiveWriteFinal(a, nullptr, 0, nullptr);
    TnDestroyArchiveObject(&a);
    return zip;
}

void BM_ZipWrite1000(benchmark::State& state)
{
    size_t size = 0;
    for (auto _ : state) size = WriteArchive().size();
    state.counters["archive_bytes"] = static_cast<double>(size);
    // The rate counts entries rather than archives: 10 iterations are reported as 10,000 items.
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kEntries);
}
BENCHMARK(BM_ZipWrite1000)->Unit(benchmark::kMillisecond);

// Every entry looked up by name and read whole.
void BM_ZipRead1000(benchmark::State& state)
{
    // Written once, ahead of the timed loop, so that only reading is measured.
    std::string zip = WriteArchive();
    std::vector<unsigned char> buf(kEntryBytes * 2);
    for (auto _ : state) {
        TnArchiveObject* a = nullptr;
        TnCreateArchiveObject(Lib(), TnArchiveImplZipRead, nullptr, &a);
        // The reader is given the whole archive in one call before the init call; the updates
        // after that pass no input and only take data out.
        TnArchiveReadUpdate(a, reinterpret_cast<const unsigned char*>(zip.data()), static_cast<uint32_t>(zip.size()),
                            nullptr, 0, nullptr);
        TnArchiveReadInit(a);
        size_t total = 0;
        for (int i = 0; i < kEntries; ++i) {
            std::string name = Name(i);
            TnSetArchiveParam(a, TnArchiveParamCurrentEntryPath, name.data());
            uint32_t got = 0;
            while (TnArchiveReadUpdate(a, nullptr, 0, buf.data(), static_cast<uint32_t>(buf.size()), &got) == 0)
                total += got;
        }
        // An entry that is missing or cut short lowers the sum, and the run is then reported as an
        // error instead of a fast time.
        if (total != kEntries * kEntryBytes) state.SkipWithError("short read");
        TnArchiveReadFinal(a, nullptr, 0, nullptr);
        TnDestroyArchiveObject(&a);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kEntries);
}
BENCHMARK(BM_ZipRead1000)->Unit(benchmark::kMillisecond);

void BM_Deflate1MB(benchmark::State& state)
{
    std::vector<unsigned char> data(1 << 20);
    // Ten characters repeat, raised by one for each 16 KiB. At index 16384 the character is the
    // space, 32, plus 1, which gives 33. The added value ends at 63, so the sum stays within a
    // byte.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>("mail text "[i % 10] + (i >> 14));
    std::vector<unsigned char> out(data.size() + 1024);
    int32_t level = static_cast<int32_t>(state.range(0));
    TnCompressObject* c = nullptr;
    TnCreateCompressObject(Lib(), TnCompressImplZlib, &level, &c);
    for (auto _ : state) {
        uint32_t took = 0, made = 0, last = 0;
        // One object serves all iterations, so each begins with an init to start a new stream, and
        // creating the object stays out of the timing.
        TnCompressInit(c);
        TnCompressUpdate(c, TN_COMPRESS_FLAG_FINAL, data.data(), static_cast<uint32_t>(data.size()), &took, out.data(),
                         static_cast<uint32_t>(out.size()), &made);
        TnCompressFinal(c, out.data(), 0, &last);
        benchmark::DoNotOptimize(made);
    }
    TnDestroyCompressObject(&c);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(data.size()));
}
BENCHMARK(BM_Deflate1MB)->Arg(-1)->Arg(9)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
