// Version-1 protected files through the Leafvane API beside `openssl enc -aes-128-cbc`, file to
// file: protecting a clear file (AES-128-CBC, one recipient, DSA-signed) against `openssl enc -e`
// of the same file, and opening it into a clear file against `openssl enc -d` of OpenSSL's own
// encryption. The goal is at least OpenSSL's throughput each way. The repetitions of all cases
// are interleaved at random; the table at the end gives our speed over OpenSSL's with its spread.
// Our runs report the process's peak resident memory so far, which must not grow with the file
// (run one size alone with --benchmark_filter to read its own peak). A 100 MiB version-1 armour
// is read beside the 100 MiB file read.
//
// Built with KR_BENCH_READERS (leafvane_readers_bench), the same file is read instead through the
// generic file reader and, wrapped in a PDF form by the container writer, through the PDF-form
// reader, each beside the version-1 reader alone on the plain file (goals: within 1.05 times its
// time for the generic reader, a ratio of at least 0.95, and within 1.25 times for the PDF form,
// which adds MD5, a ratio of at least 0.8), at 1 MiB and 1 GiB with the peak memory of each.
//
// Files live in a scratch folder (KR_BENCH_DIR, default ./postvane-bench-data), made on first use
// and removed at the end; the inputs of the reading runs are made once, outside the timing.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "../common/anchored.h"
#include "../common/openssl_enc.h"
#include "pvarmour.h"
#include "safixture.h"
#include "tn/postvane.h"
#ifdef KR_BENCH_READERS
#include "baselib/KrBasePDF.h"
#include "krpdffixtures.h"
#endif

namespace {

namespace fs = std::filesystem;

constexpr size_t kChunk = 64 * 1024;
constexpr size_t kMiB = 1 << 20;

struct Bench {
    satest::World world;
    satest::Signer signer;
    TnIdentityList* recipients = nullptr;
    fs::path dir;

    Bench()
    {
        signer = world.NewSigner("sam@alpha.test");
        world.StoreSigner(signer);
        TnIdentityObject* bob = world.Person("bob@alpha.test");
        world.GiveKey(bob);
        recipients = world.ListOf({bob});
        const char* where = std::getenv("KR_BENCH_DIR");
        dir = fs::path(where ? where : "postvane-bench-data");
        fs::create_directories(dir);
    }
    ~Bench()
    {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

Bench& B()
{
    static Bench bench;
    return bench;
}

fs::path PlainFile(size_t size)
{
    fs::path path = B().dir / ("plain-" + std::to_string(size));
    if (fs::exists(path) && fs::file_size(path) == size) return path;
    std::FILE* f = std::fopen(path.c_str(), "wb");
    std::vector<unsigned char> block(kChunk);
    for (size_t done = 0; done < size; done += kChunk) {
        for (size_t i = 0; i < kChunk; ++i) block[i] = static_cast<unsigned char>((done + i) * 2654435761u >> 13);
        std::fwrite(block.data(), 1, std::min(kChunk, size - done), f);
    }
    std::fclose(f);
    return path;
}

// Protects `in` (size bytes) into `out` as a version-1 file, or as version-1 armour; false on
// any failure. The size is announced, the file streamed through write-update.
bool Protect(const fs::path& in, const fs::path& out, size_t size, bool armour = false)
{
    satest::World& w = B().world;
    TnLeafvaneObject* writer = nullptr;
    int status = TnCreateLeafvaneObject(w.lib, TnLeafvaneImplWrite, nullptr, &writer);
    auto step = [&](int s) {
        if (status == 0) status = s;
    };
    step(TnSetLeafvaneParam(writer, TnLeafvaneParamRecipientList, B().recipients));
    step(TnSetLeafvaneParam(writer, TnLeafvaneParamSenderId, B().signer.identity));
    step(TnSetLeafvaneParam(writer, TnLeafvaneParamAES128CBC, nullptr));
    step(TnSetLeafvaneParam(writer, TnLeafvaneParamFileName, const_cast<char*>("bench.bin")));
    uint32_t length = static_cast<uint32_t>(size);
    step(TnSetLeafvaneParam(writer, TnLeafvaneParamDataLen, &length));
    step(TnLeafvaneWriteInit(writer, w.policy, w.storage, nullptr, w.random));
    if (status == 0 && armour) pvtest::MakeArmourWriter(w.lib, writer, "");
    std::FILE* fin = std::fopen(in.c_str(), "rb");
    std::FILE* fout = std::fopen(out.c_str(), "wb");
    if (!fin || !fout) status = -1;
    std::vector<unsigned char> input(kChunk), output(2 * kChunk);
    for (size_t done = 0; status == 0;) {
        size_t n = std::fread(input.data(), 1, kChunk, fin);
        done += n;
        const bool last = done == size;
        uint32_t produced = 0;
        auto call = last ? TnLeafvaneWriteFinal : TnLeafvaneWriteUpdate;
        int s = call(writer, nullptr, input.data(), uint32_t(n), output.data(), uint32_t(output.size()), &produced);
        if (s == TN_ERROR_BUFFER_TOO_SMALL) {
            output.resize(produced);
            s = call(writer, nullptr, input.data(), uint32_t(n), output.data(), uint32_t(output.size()), &produced);
        }
        step(s);
        if (status == 0 && std::fwrite(output.data(), 1, produced, fout) != produced) status = -1;
        if (last || n == 0) break;
    }
    if (fin) std::fclose(fin);
    if (fout && std::fclose(fout) != 0) status = -1;
    TnDestroyLeafvaneObject(&writer);
    return status == 0;
}

// Opens the version-1 file (or armour) `in` as bob into `out` with the file reader `impl`; the
// clear bytes written, -1 on a failure.
long long Open(const fs::path& in, const fs::path& out, bool armour = false,
               int (*impl)(void*, void*, int) = TnLeafvaneImplRead)
{
    satest::World& w = B().world;
    TnPkcs7ReadInfo info = w.ReadInfo();
    TnPostvaneObject* reader = nullptr;
    int status = armour ? TnCreatePostvaneObject(w.lib, TnPostvaneImplRead, &info, &reader)
                        : TnCreateLeafvaneObject(w.lib, impl, &info, reinterpret_cast<TnLeafvaneObject**>(&reader));
    auto* file = reinterpret_cast<TnLeafvaneObject*>(reader);
    if (status == 0) status = armour ? TnPostvaneReadInit(reader) : TnLeafvaneReadInit(file);
    const size_t total = fs::file_size(in);
    std::FILE* fin = std::fopen(in.c_str(), "rb");
    std::FILE* fout = std::fopen(out.c_str(), "wb");
    if (!fin || !fout) status = -1;
    std::vector<unsigned char> input(kChunk), output(kChunk + 4096);
    size_t done = 0, have = 0, at = 0;
    long long written = 0;
    // A call that took its input but had more output than room answers 22: the reader is called
    // again (with no input) once the buffer has grown.
    bool again = false;
    while (status == 0 && (done < total || at < have || again)) {
        again = false;
        if (at == have && done < total) {
            have = std::fread(input.data(), 1, kChunk, fin);
            at = 0;
            done += have;
            if (have == 0) status = -1;
        }
        uint32_t taken = 0, produced = 0;
        const bool last = done == total;
        if (status == 0) {
            const unsigned char* data = input.data() + at;
            uint32_t n = uint32_t(have - at), size = uint32_t(output.size());
            status = armour ? (last ? TnPostvaneReadFinal : TnPostvaneReadUpdate)(reader, data, n, &taken,
                                                                                  output.data(), size, &produced)
                            : (last ? TnLeafvaneReadFinal : TnLeafvaneReadUpdate)(file, data, n, &taken, output.data(),
                                                                                  size, &produced);
        }
        at += taken;
        if (status == TN_ERROR_BUFFER_TOO_SMALL) {
            output.resize(produced);
            status = 0;
            again = true;
            continue;
        }
        if (produced && std::fwrite(output.data(), 1, produced, fout) != produced) status = -1;
        written += produced;
        if (status == TN_ERROR_CHOOSE_RECIPIENT) {
            TnPkcs7RecipientIndex choice{0, w.policy, w.storage, nullptr};
            status = armour ? TnSetPostvaneParam(reader, TnPostvaneParamRecipientIndex, &choice)
                            : TnSetLeafvaneParam(file, TnLeafvaneParamRecipientIndex, &choice);
            again = true;
        }
        if (status == 0 && last && at == have && taken == 0 && produced == 0) break;
    }
    if (fin) std::fclose(fin);
    if (fout && std::fclose(fout) != 0) status = -1;
    if (armour)
        TnDestroyPostvaneObject(&reader);
    else
        TnDestroyLeafvaneObject(&file);
    return status == 0 ? written : -1;
}

fs::path Made(const std::string& name, size_t size, bool (*make)(const fs::path&, const fs::path&, size_t))
{
    fs::path path = B().dir / (name + "-" + std::to_string(size));
    if (!fs::exists(path) && !make(PlainFile(size), path, size)) fs::remove(path);
    return path;
}

fs::path ProtectedInput(size_t size)
{
    return Made("protected", size,
                [](const fs::path& in, const fs::path& out, size_t n) { return Protect(in, out, n); });
}

#ifndef KR_BENCH_READERS
fs::path ArmourInput(size_t size)
{
    return Made("armour", size,
                [](const fs::path& in, const fs::path& out, size_t n) { return Protect(in, out, n, true); });
}

fs::path OpensslInput(size_t size)
{
    return Made("openssl", size, [](const fs::path& in, const fs::path& out, size_t) {
        return krbench::RunOpensslEnc(in.string(), out.string(), false) == 0;
    });
}
#endif

void Finish(benchmark::State& state, size_t size, bool ours)
{
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
    if (ours) state.counters["peak_rss_MB"] = krbench::PeakRssMb();
}

// The outputs of earlier runs are removed before the clock starts, so that their dirty pages are
// dropped unwritten instead of being flushed to disk during a later run of either side.
void RemoveOutputs()
{
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(B().dir, ec)) {
        const std::string name = entry.path().filename().string();
        if (name.size() > 4 && name.compare(name.size() - 4, 4, "-out") == 0) fs::remove(entry.path(), ec);
    }
}

// One timed run per iteration; bytes processed are the clear bytes.
template <typename Run>
void Timed(benchmark::State& state, bool ours, Run run)
{
    const size_t size = static_cast<size_t>(state.range(0));
    for (auto _ : state) {
        RemoveOutputs();
        auto start = std::chrono::steady_clock::now();
        if (!run(size)) state.SkipWithError("run failed");
        state.SetIterationTime(krbench::Seconds(start));
    }
    Finish(state, size, ours);
}

// The inputs of the reading runs are made before the first run's timing starts.
size_t Size(const benchmark::State& state)
{
    return static_cast<size_t>(state.range(0));
}

#ifndef KR_BENCH_READERS
void LeafvaneWrite(benchmark::State& state)
{
    Timed(state, true, [](size_t n) { return Protect(PlainFile(n), B().dir / "lv-write-out", n); });
}

void OpensslWrite(benchmark::State& state)
{
    Timed(state, false, [](size_t n) {
        return krbench::RunOpensslEnc(PlainFile(n).string(), (B().dir / "ossl-write-out").string(), false) == 0;
    });
}

void LeafvaneRead(benchmark::State& state)
{
    const fs::path in = ProtectedInput(Size(state));
    Timed(state, true, [&](size_t n) { return Open(in, B().dir / "lv-read-out") == static_cast<long long>(n); });
}

void OpensslRead(benchmark::State& state)
{
    const fs::path in = OpensslInput(Size(state));
    Timed(state, false, [&](size_t n) {
        fs::path out = B().dir / "ossl-read-out";
        return krbench::RunOpensslEnc(in.string(), out.string(), true) == 0 && fs::file_size(out) == n;
    });
}

void ArmourRead(benchmark::State& state)
{
    const fs::path in = ArmourInput(Size(state));
    Timed(state, true, [&](size_t n) { return Open(in, B().dir / "pv-read-out", true) == static_cast<long long>(n); });
}
#endif

#ifdef KR_BENCH_READERS
// The protected file of `size` clear bytes inside a PDF form made by the container writer.
fs::path PdfFormInput(size_t size)
{
    return Made("pdf-form", size, [](const fs::path&, const fs::path& out, size_t n) {
        const fs::path cover = B().dir / "cover.pdf";
        krpdf::WriteFile(cover, krpdf::Cover());
        try {
            KrBasePDF::WriteContainer(cover.u16string(), out.u16string(), ProtectedInput(n).u16string(),
                                      u"EncryptedData.wpx", u"bin");
        } catch (...) {
            return false;
        }
        return true;
    });
}

// Two cases per size, so that each reader has the version-1 reader beside it in the table.
void ReaderRead(benchmark::State& state, bool pdf)
{
    const fs::path in = pdf ? PdfFormInput(Size(state)) : ProtectedInput(Size(state));
    const auto impl = pdf ? TnLeafvaneImplReadPDF : TnLeafvaneImplReadPDFEmbedded;
    Timed(state, true,
          [&](size_t n) { return Open(in, B().dir / "reader-out", false, impl) == static_cast<long long>(n); });
}

void VersionOneRead(benchmark::State& state)
{
    const fs::path in = ProtectedInput(Size(state));
    Timed(state, false, [&](size_t n) { return Open(in, B().dir / "v1-out") == static_cast<long long>(n); });
}
#endif

}  // namespace

int main(int argc, char** argv)
{
    auto add = [](const char* name, void (*run)(benchmark::State&), std::vector<int64_t> sizes) {
        auto* b = benchmark::RegisterBenchmark(name, run);
        for (int64_t s : sizes) b->Arg(s);
        b->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
    };
#ifdef KR_BENCH_READERS
    const std::vector<int64_t> sizes = {kMiB, 1024 * kMiB};
    add(
        "reader/generic", [](benchmark::State& state) { ReaderRead(state, false); }, sizes);
    add(
        "reader/pdf-form", [](benchmark::State& state) { ReaderRead(state, true); }, sizes);
    add("v1/generic", VersionOneRead, sizes);
    add("v1/pdf-form", VersionOneRead, sizes);
    return krbench::RunAnchored(argc, argv, "reader", "v1", 5);
#else
    const std::vector<int64_t> sizes = {kMiB, 1024 * kMiB}, readSizes = {kMiB, 100 * kMiB, 1024 * kMiB};
    add("leafvane/write", LeafvaneWrite, sizes);
    add("openssl/write", OpensslWrite, sizes);
    add("leafvane/read", LeafvaneRead, readSizes);
    add("openssl/read", OpensslRead, readSizes);
    add("armour/read", ArmourRead, {100 * kMiB});
    return krbench::RunAnchored(argc, argv, "leafvane", "openssl", 5);
#endif
}
