// The body of an Office document of 1 MB and 100 MB, written from a clear file into a body file and
// read back into a clear file by the body objects over file streams, beside `openssl enc
// -aes-256-cbc -e` and `-d` of the same bytes, file to file. The repetitions of all four are
// interleaved at random; the table at the end gives our speed over OpenSSL's in each direction
// with its spread. At 1 MB OpenSSL's side includes starting its process. Our runs report the
// process's peak resident memory so far, which must not grow with the document.
//
// Files live in a scratch folder (KR_BENCH_DIR, default ./officedoc-bench-data), made on first use
// and removed at the end of the run.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "../common/anchored.h"
#include "../common/check.h"
#include "../common/openssl_enc.h"
#include "../common/plain_file.h"
#include "baselib/KrBase.h"
#include "doccom/IBEDocBody.h"
#include "platform/com.h"
#include "platform/core_testroot.h"
#include "pluginlib/KrSharedToskLib.h"
#include "pluginlib/ToskLib.h"

namespace fs = std::filesystem;
using platform::com::Bstr;
using platform::com::ComPtr;

namespace {

struct World {
    World()
    {
        root = std::make_unique<platform::testing::ScopedPlatformRoot>();
        krbench::Check(SUCCEEDED(CoInitialize(nullptr)), "COM");
        lib = GetSharedToskLib(u"");
        std::string key(32, '\0');
        for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<char>(i);
        keyText = KrBase::Base64EncodeToWString(key);
        const char* where = std::getenv("KR_BENCH_DIR");
        dir = fs::path(where ? where : "officedoc-bench-data");
        fs::create_directories(dir);
    }
    ~World()
    {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    fs::path PlainFile(size_t size) { return krbench::PlainFile(dir, size); }
    // The body of the plain file and OpenSSL's ciphertext of it, made once per size.
    fs::path BodyFile(size_t size)
    {
        fs::path path = dir / ("body-" + std::to_string(size));
        if (!fs::exists(path)) krbench::Check(Write(PlainFile(size), path) == S_OK, "body");
        return path;
    }
    fs::path OpensslFile(size_t size)
    {
        fs::path path = dir / ("openssl-" + std::to_string(size));
        if (!fs::exists(path)) krbench::Check(krbench::RunOpensslEnc(PlainFile(size), path, false, true) == 0, "enc");
        return path;
    }

    static ComPtr<IStream> Open(const fs::path& path, bool write)
    {
        ComPtr<IStream> s;
        SHCreateStreamOnFileW(KrBase::WStringFromUTF8(path.string()).c_str(),
                              write ? STGM_WRITE | STGM_CREATE : STGM_READ, &s);
        return s;
    }
    HRESULT Write(const fs::path& in, const fs::path& out)
    {
        ComPtr<IIBEDocBodyWriter> writer;
        CIBEDocBodyWriter::CreateInstance(nullptr, IID_IIBEDocBodyWriter, reinterpret_cast<void**>(&writer));
        writer->put_ContentKey(Bstr(keyText).Get());
        writer->put_ContentSource(Open(in, false).Get());
        return writer->WriteBody(Open(out, true).Get());
    }
    HRESULT Read(const fs::path& in, const fs::path& out)
    {
        ComPtr<IIBEDocBodyReader> reader;
        CIBEDocBodyReader::CreateInstance(nullptr, IID_IIBEDocBodyReader, reinterpret_cast<void**>(&reader));
        reader->put_BodyKey(Bstr(keyText).Get());
        reader->put_BodySource(Open(in, false).Get());
        return reader->ReadContent(Open(out, true).Get());
    }
    void RemoveOutputs()
    {
        std::error_code ec;
        for (const char* name : {"ours.out", "openssl.out"}) fs::remove(dir / name, ec);
    }

    std::unique_ptr<platform::testing::ScopedPlatformRoot> root;
    std::shared_ptr<ToskLib> lib;
    std::u16string keyText;
    fs::path dir;
};

World& W()
{
    static World world;
    return world;
}

using krbench::Seconds;

template <bool kWrite>
void Ours(benchmark::State& state)
{
    const size_t size = static_cast<size_t>(state.range(0));
    const fs::path in = kWrite ? W().PlainFile(size) : W().BodyFile(size), out = W().dir / "ours.out";
    for (auto _ : state) {
        W().RemoveOutputs();
        auto start = std::chrono::steady_clock::now();
        HRESULT hr = kWrite ? W().Write(in, out) : W().Read(in, out);
        state.SetIterationTime(Seconds(start));
        if (hr != S_OK) state.SkipWithError("the body object failed");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
    state.counters["peak_rss_MB"] = krbench::PeakRssMb();
}

template <bool kWrite>
void Openssl(benchmark::State& state)
{
    const size_t size = static_cast<size_t>(state.range(0));
    const fs::path in = kWrite ? W().PlainFile(size) : W().OpensslFile(size), out = W().dir / "openssl.out";
    for (auto _ : state) {
        W().RemoveOutputs();
        auto start = std::chrono::steady_clock::now();
        int status = krbench::RunOpensslEnc(in, out, !kWrite, true);
        state.SetIterationTime(Seconds(start));
        if (status != 0) state.SkipWithError("openssl enc failed");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

}  // namespace

int main(int argc, char** argv)
{
    const std::pair<const char*, void (*)(benchmark::State&)> runs[] = {{"officedoc/write", Ours<true>},
                                                                        {"openssl/write", Openssl<true>},
                                                                        {"officedoc/read", Ours<false>},
                                                                        {"openssl/read", Openssl<false>}};
    for (const auto& [name, run] : runs)
        benchmark::RegisterBenchmark(name, run)->Arg(1 << 20)->Arg(100 << 20)->Iterations(1)->UseManualTime()->Unit(
            benchmark::kMillisecond);
    return krbench::RunAnchored(argc, argv, "officedoc", "openssl", 5);
}
