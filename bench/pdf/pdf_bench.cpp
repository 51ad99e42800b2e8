// The PDF container, each case beside an anchor doing the plainest form of the same work on the
// same file in the same run, their repetitions interleaved at random; the table at the end gives
// our speed over the anchor's with its spread.
//  - marker-100MB: FilePathIsKrPDF on a 100 MB container, whose marker is found in its first
//    line; anchor: the whole file read in blocks and searched with memmem.
//  - raw-scan-100MB: IsEncryptedDataAttachmentInPDF2 on a 100 MB PDF without the marker line,
//    whose scan runs to the "endstream" after the embedded data; anchor: the same block read with
//    memmem (goal: at least 0.5).
//  - write-container/N: WriteContainer with an N-byte protected file; anchor: the protected file
//    copied to a new file while its MD5 is computed (goal: at least 0.8). Our runs report the
//    process's peak resident memory so far, which must not grow with N (run one size alone with
//    --benchmark_filter to read its own peak).
//
// Files live in a scratch folder (KR_BENCH_DIR, default ./pdf-bench-data), which is also the
// platform root; it is removed at the end.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "../common/anchored.h"
#include "../common/openssl_enc.h"
#include "baselib/KrBasePDF.h"
#include "baselib/KrFileTools.h"
#include "krpdffixtures.h"

namespace {

namespace fs = std::filesystem;

constexpr size_t kMiB = 1 << 20;
constexpr size_t kBlock = kMiB;

fs::path& Dir()
{
    static fs::path dir;
    return dir;
}

std::u16string Wide(const fs::path& path)
{
    return path.u16string();
}

// A protected file's bytes: the version line, then `size` bytes in all (made once per size).
fs::path ProtectedFile(size_t size)
{
    fs::path path = Dir() / ("protected-" + std::to_string(size) + ".wpx");
    if (fs::exists(path) && fs::file_size(path) == size) return path;
    std::FILE* f = std::fopen(path.c_str(), "wb");
    std::vector<unsigned char> block(kBlock);
    const char head[] = "version: 1\r\n\r\n";
    for (size_t done = 0; done < size; done += kBlock) {
        for (size_t i = 0; i < kBlock; ++i) block[i] = static_cast<unsigned char>((done + i) * 2654435761u >> 13);
        if (done == 0) std::memcpy(block.data(), head, std::min(sizeof head - 1, size));
        std::fwrite(block.data(), 1, std::min(kBlock, size - done), f);
    }
    std::fclose(f);
    return path;
}

fs::path Cover()
{
    fs::path path = Dir() / "cover.pdf";
    if (!fs::exists(path)) krpdf::WriteFile(path, krpdf::Cover());
    return path;
}

fs::path Container(size_t size)
{
    fs::path path = Dir() / ("container-" + std::to_string(size) + ".pdf");
    if (!fs::exists(path))
        KrBasePDF::WriteContainer(Wide(Cover()), Wide(path), Wide(ProtectedFile(size)), u"EncryptedData.wpx", u"docx");
    return path;
}

// A PDF that embeds the protected bytes as a container does, without the marker line.
fs::path Unmarked(size_t size)
{
    fs::path path = Dir() / ("unmarked-" + std::to_string(size) + ".pdf");
    if (fs::exists(path)) return path;
    krpdf::EmbedOptions options;
    options.data = krpdf::ReadFile(ProtectedFile(size));
    krpdf::WriteFile(path, krpdf::Embedded(options));
    return path;
}

// The anchor of the scans: the file read in blocks, each searched with memmem for the text
// (overlapping by its length less one); the number of matches.
long long MemmemScan(const fs::path& path, const std::string& text)
{
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return -1;
    std::vector<char> block(kBlock + text.size());
    size_t kept = 0;
    long long found = 0;
    for (size_t n; (n = std::fread(block.data() + kept, 1, kBlock, f)) > 0;) {
        const size_t have = kept + n;
        for (const char* at = block.data();
             (at = static_cast<const char*>(memmem(at, have - (at - block.data()), text.data(), text.size()))); ++at)
            ++found;
        kept = std::min(have, text.size() - 1);
        std::memmove(block.data(), block.data() + have - kept, kept);
    }
    std::fclose(f);
    return found;
}

// The anchor of the writer: the protected file copied while its MD5 is computed.
bool CopyWithMd5(const fs::path& from, const fs::path& to)
{
    std::FILE* in = std::fopen(from.c_str(), "rb");
    std::FILE* out = std::fopen(to.c_str(), "wb");
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    bool ok = in && out && md && EVP_DigestInit_ex(md, EVP_md5(), nullptr) == 1;
    std::vector<unsigned char> block(kBlock);
    for (size_t n; ok && (n = std::fread(block.data(), 1, kBlock, in)) > 0;)
        ok = EVP_DigestUpdate(md, block.data(), n) == 1 && std::fwrite(block.data(), 1, n, out) == n;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    ok = ok && EVP_DigestFinal_ex(md, digest, &length) == 1;
    EVP_MD_CTX_free(md);
    if (in) std::fclose(in);
    if (out) ok = std::fclose(out) == 0 && ok;
    return ok;
}

void Bytes(benchmark::State& state, const fs::path& path)
{
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * fs::file_size(path)));
}

void OursMarker(benchmark::State& state)
{
    const fs::path path = Container(100 * kMiB);
    for (auto _ : state)
        if (!KrFileTools::FilePathIsKrPDF(Wide(path), false)) state.SkipWithError("no container");
    Bytes(state, path);
}

void AnchorMarker(benchmark::State& state)
{
    const fs::path path = Container(100 * kMiB);
    for (auto _ : state)
        if (MemmemScan(path, "%Orvanta:") < 1) state.SkipWithError("no marker");
    Bytes(state, path);
}

void OursRawScan(benchmark::State& state)
{
    const fs::path path = Unmarked(100 * kMiB);
    for (auto _ : state) {
        HRESULT hr = S_OK;
        int error = 0;
        if (!KrBasePDF::IsEncryptedDataAttachmentInPDF2(Wide(path), &hr, &error)) state.SkipWithError("not found");
    }
    Bytes(state, path);
}

void AnchorRawScan(benchmark::State& state)
{
    const fs::path path = Unmarked(100 * kMiB);
    for (auto _ : state)
        if (MemmemScan(path, "endstream") < 1) state.SkipWithError("no endstream");
    Bytes(state, path);
}

void OursWrite(benchmark::State& state)
{
    const size_t size = static_cast<size_t>(state.range(0));
    const fs::path data = ProtectedFile(size), out = Dir() / "written.pdf";
    Cover();
    for (auto _ : state) {
        try {
            KrBasePDF::WriteContainer(Wide(Cover()), Wide(out), Wide(data), u"EncryptedData.wpx", u"docx");
        } catch (const std::exception&) {
            state.SkipWithError("WriteContainer failed");
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
    state.counters["peak_rss_MB"] = krbench::PeakRssMb();
}

void AnchorWrite(benchmark::State& state)
{
    const size_t size = static_cast<size_t>(state.range(0));
    const fs::path data = ProtectedFile(size), out = Dir() / "copied.bin";
    for (auto _ : state)
        if (!CopyWithMd5(data, out)) state.SkipWithError("copy failed");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

}  // namespace

int main(int argc, char** argv)
{
    const char* where = std::getenv("KR_BENCH_DIR");
    Dir() = fs::absolute(where ? where : "pdf-bench-data");
    fs::create_directories(Dir());
    setenv("KR_PLATFORM_ROOT", Dir().c_str(), 1);
    auto add = [](const char* name, void (*run)(benchmark::State&)) {
        return benchmark::RegisterBenchmark(name, run)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
    };
    add("krbase/marker-100MB", OursMarker);
    add("anchor/marker-100MB", AnchorMarker);
    add("krbase/raw-scan-100MB", OursRawScan);
    add("anchor/raw-scan-100MB", AnchorRawScan);
    add("krbase/write-container", OursWrite)->Arg(kMiB)->Arg(1024 * kMiB);
    add("anchor/write-container", AnchorWrite)->Arg(kMiB)->Arg(1024 * kMiB);
    int status = krbench::RunAnchored(argc, argv, "krbase", "anchor", 5);
    std::error_code ec;
    fs::remove_all(Dir(), ec);
    return status;
}
