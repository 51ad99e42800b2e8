// EncryptStream and DecryptStream of the Office add-in's provider on a package of 1 MB and 100 MB,
// file stream to file stream, beside the document server's body writer and reader called directly
// on the same files with the same key. The repetitions of all four are interleaved at random; the
// table at the end gives the provider's speed over the direct call's in each direction with its
// spread (the goal is 1: the provider adds only its checks). Every run reports the process's peak
// resident memory so far, which must not grow with the package.
//
// Files live in a scratch folder (KR_BENCH_DIR, default ./officeplugin-bench-data), made on first
// use and removed at the end of the run.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "../common/anchored.h"
#include "../common/check.h"
#include "../common/openssl_enc.h"
#include "../common/peak_rss.h"
#include "../common/plain_file.h"
#include "baselib/KrBase.h"
#include "doccom/IBEDocBody.h"
#include "officeplugin/Connect.h"
#include "platform/com.h"
#include "platform/com_testing.h"
#include "platform/core_testroot.h"
#include "testing/OfficeHost.h"
#include "testing/ScriptedManager.h"

namespace fs = std::filesystem;
using platform::com::Bstr;
using platform::com::ComPtr;

namespace {

struct World {
    World()
    {
        root = std::make_unique<platform::testing::ScopedPlatformRoot>();
        krbench::Check(SUCCEEDED(CoInitialize(nullptr)), "COM");
        manager.emplace(CLSID_Manager);
        writer.emplace(CLSID_IBEDocBodyWriter);
        reader.emplace(CLSID_IBEDocBodyReader);
        officehost::Script().list = officehost::ScriptedAccessList::Make();
        host = officehost::HostApplication::Make(officehost::Kind::kWord);
        host->Open(u"/docs/bench.docx", deskvane::kConnectClsidText);
        ComPtr<IUnknown> object;
        krbench::Check(
            deskvane::CConnect::CreateInstance(nullptr, IID_IUnknown, reinterpret_cast<void**>(&object)) == S_OK,
            "add-in");
        krbench::Check(host->Connect(object.Get()) == S_OK && host->lastEnabled, "connection");
        object->QueryInterface(IID_PPV_ARGS(&provider));
        krbench::Check(provider->NewSession(host->window.Get(), &session) == S_OK, "session");
        const char* where = std::getenv("KR_BENCH_DIR");
        dir = fs::path(where ? where : "officeplugin-bench-data");
        fs::create_directories(dir);
    }
    ~World()
    {
        host->DisconnectAll();
        provider = nullptr;
        host = nullptr;
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    static ComPtr<IStream> Open(const fs::path& path, bool write)
    {
        ComPtr<IStream> s;
        SHCreateStreamOnFileW(KrBase::WStringFromUTF8(path.string()).c_str(),
                              write ? STGM_WRITE | STGM_CREATE : STGM_READ, &s);
        return s;
    }
    fs::path SealedFile(size_t size)
    {
        fs::path path = dir / ("sealed-" + std::to_string(size));
        if (!fs::exists(path)) krbench::Check(Run(true, true, krbench::PlainFile(dir, size), path) == S_OK, "seal");
        return path;
    }
    HRESULT Run(bool viaProvider, bool encrypt, const fs::path& in, const fs::path& out)
    {
        ComPtr<IStream> source = Open(in, false);
        ComPtr<IStream> target = Open(out, true);
        Bstr name(u"EncryptedPackage");
        if (viaProvider) {
            return encrypt ? provider->EncryptStream(session, name.Get(), source.Get(), target.Get())
                           : provider->DecryptStream(session, name.Get(), source.Get(), target.Get());
        }
        Bstr key(officehost::kScriptedContentKey);
        if (encrypt) {
            ComPtr<IIBEDocBodyWriter> w;
            CIBEDocBodyWriter::CreateInstance(nullptr, IID_IIBEDocBodyWriter, reinterpret_cast<void**>(&w));
            w->put_ContentKey(key.Get());
            w->put_ContentSource(source.Get());
            return w->WriteBody(target.Get());
        }
        ComPtr<IIBEDocBodyReader> r;
        CIBEDocBodyReader::CreateInstance(nullptr, IID_IIBEDocBodyReader, reinterpret_cast<void**>(&r));
        r->put_BodyKey(key.Get());
        r->put_BodySource(source.Get());
        return r->ReadContent(target.Get());
    }

    std::unique_ptr<platform::testing::ScopedPlatformRoot> root;
    std::optional<platform::com::testing::ScopedClassOverride<officehost::ScriptedManager>> manager;
    std::optional<platform::com::testing::ScopedClassOverride<CIBEDocBodyWriter>> writer;
    std::optional<platform::com::testing::ScopedClassOverride<CIBEDocBodyReader>> reader;
    ComPtr<officehost::HostApplication> host;
    ComPtr<EncryptionProvider> provider;
    LONG session = -1;
    fs::path dir;
};

World& W()
{
    static World world;
    return world;
}

using krbench::Seconds;

template <bool kProvider, bool kEncrypt>
void Body(benchmark::State& state)
{
    const size_t size = static_cast<size_t>(state.range(0));
    const fs::path in = kEncrypt ? krbench::PlainFile(W().dir, size) : W().SealedFile(size);
    const fs::path out = W().dir / "out";
    for (auto _ : state) {
        std::error_code ec;
        fs::remove(out, ec);
        auto start = std::chrono::steady_clock::now();
        const HRESULT hr = W().Run(kProvider, kEncrypt, in, out);
        state.SetIterationTime(Seconds(start));
        if (hr != S_OK) state.SkipWithError("the body call failed");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
    state.counters["peak_rss_MB"] = krbench::PeakRssMb();
}

}  // namespace

int main(int argc, char** argv)
{
    const std::pair<const char*, void (*)(benchmark::State&)> runs[] = {{"provider/encrypt", Body<true, true>},
                                                                        {"direct/encrypt", Body<false, true>},
                                                                        {"provider/decrypt", Body<true, false>},
                                                                        {"direct/decrypt", Body<false, false>}};
    for (const auto& [name, run] : runs)
        benchmark::RegisterBenchmark(name, run)->Arg(1 << 20)->Arg(100 << 20)->Iterations(1)->UseManualTime()->Unit(
            benchmark::kMillisecond);
    return krbench::RunAnchored(argc, argv, "provider", "direct", 5);
}
