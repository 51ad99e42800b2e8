// Compound files: a 50 MB stream written into a new compound file through the storage layer
// (created, written, committed, released) and read back through a storage opened for reading,
// beside the same bytes written to a flat file and read back. The writable storage keeps large
// streams in temporary files and writes the compound file through one, so the peak resident
// memory (reported as "peak_rss_mb") stays that of the flat copy, whatever the document's size.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "../common/anchored.h"
#include "../common/peak_rss.h"
#include "platform/com_ptr.h"
#include "platform/core_string.h"
#include "platform/core_testroot.h"
#include "platform/kernel.h"
#include "platform/ole.h"

namespace {

using platform::com::ComPtr;

// Must stay a multiple of kChunk: both write loops put out whole chunks, here 50 of them, and the
// read totals are compared with kSize exactly.
constexpr size_t kSize = 50u << 20;
constexpr size_t kChunk = 1u << 20;

const std::vector<unsigned char>& Chunk()
{
    static std::vector<unsigned char> chunk = [] {
        std::vector<unsigned char> bytes(kChunk);
        // The product alone would repeat every 256 bytes; the shifted term adds one for each 512
        // bytes, so byte 0 is 0 but byte 512 is 1. The pattern repeats only after 128 KB.
        for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>(i * 131 + (i >> 9));
        return bytes;
    }();
    return chunk;
}

void CompoundFile(benchmark::State& state)
{
    platform::testing::ScopedPlatformRoot root;
    std::u16string path = platform::U16((root.path() / "large.doc").string());
    std::vector<unsigned char> back(kChunk);
    for (auto _ : state) {
        {
            // This scope ends the writable storage's life before the file is opened again; it was
            // opened for exclusive use, so the reading side could not open it while it was held.
            ComPtr<IStorage> storage;
            if (FAILED(StgCreateStorageEx(path.c_str(), STGM_CREATE | STGM_READWRITE | STGM_SHARE_EXCLUSIVE,
                                          STGFMT_STORAGE, 0, nullptr, nullptr, IID_IStorage,
                                          reinterpret_cast<void**>(&storage)))) {
                state.SkipWithError("create");
                return;
            }
            ComPtr<IStream> stream;
            storage->CreateStream(u"WordDocument", STGM_CREATE | STGM_READWRITE | STGM_SHARE_EXCLUSIVE, 0, 0, &stream);
            for (size_t done = 0; done < kSize; done += kChunk) {
                stream->Write(Chunk().data(), kChunk, nullptr);
            }
            // The stream is released before the commit and the storage at the closing brace, so
            // that reading starts from a finished file.
            stream.Reset();
            storage->Commit(STGC_DEFAULT);
        }
        ComPtr<IStorage> storage;
        StgOpenStorageEx(path.c_str(), STGM_READ | STGM_SHARE_DENY_WRITE, STGFMT_STORAGE, 0, nullptr, nullptr,
                         IID_IStorage, reinterpret_cast<void**>(&storage));
        ComPtr<IStream> stream;
        // The result of the opening is judged by the pointer, which is tested first because
        // OpenStream is called through it.
        if (!storage ||
            FAILED(storage->OpenStream(u"WordDocument", nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, 0, &stream))) {
            state.SkipWithError("read back");
            return;
        }
        // Reading goes on until a successful call returns no bytes, so a partly filled buffer is
        // still counted. A write that fell short also shows up here, as a total other than kSize.
        size_t total = 0;
        ULONG got = 0;
        while (SUCCEEDED(stream->Read(back.data(), kChunk, &got)) && got) total += got;
        if (total != kSize) state.SkipWithError("short read");
    }
    // Each pass writes and reads the 50 MB but counts them once. FlatFile counts the same way, so
    // the comparison between the two is not affected.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
    state.counters["peak_rss_mb"] = krbench::PeakRssMb();
}

// Writes the same chunks in the same sizes as CompoundFile, so the difference between them is the
// cost of the storage layer.
void FlatFile(benchmark::State& state)
{
    platform::testing::ScopedPlatformRoot root;
    std::u16string path = platform::U16((root.path() / "large.bin").string());
    std::vector<unsigned char> back(kChunk);
    for (auto _ : state) {
        HANDLE file =
            CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        DWORD n = 0;
        for (size_t done = 0; done < kSize; done += kChunk) WriteFile(file, Chunk().data(), kChunk, &n, nullptr);
        // The file was opened without sharing, so this handle must be closed before the one for
        // reading is opened.
        CloseHandle(file);
        file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                           nullptr);
        // At the end of the file ReadFile succeeds with n at 0, which ends the loop.
        size_t total = 0;
        while (ReadFile(file, back.data(), kChunk, &n, nullptr) && n) total += n;
        CloseHandle(file);
        if (total != kSize) state.SkipWithError("short read");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
    state.counters["peak_rss_mb"] = krbench::PeakRssMb();
}

// The part of the name before the slash is what main passes to RunAnchored, so the two must change
// together.
BENCHMARK(CompoundFile)->Name("storage/50MB")->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(FlatFile)->Name("flat/50MB")->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

int main(int argc, char** argv)
{
    return krbench::RunAnchored(argc, argv, "storage", "flat", 5);
}
