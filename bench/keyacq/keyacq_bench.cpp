// Public keys for 100 recipients in one district: cold (the parameters come from the local
// district over HTTPS, then from storage for the other 99) and warm (everything from storage).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "../common/local_district.h"
#include "tn/file.h"
#include "tn/ibe.h"
#include "tn/identity.h"
#include "tn/key.h"
#include "tn/keyacq.h"
#include "tn/libctx.h"
#include "tn/mpint.h"
#include "tn/policy.h"
#include "tn/random.h"
#include "tn/storage.h"
#include "tn/time.h"
#include "tn/transport.h"

namespace {

// Also the item count of one pass, so the reported rate is public keys per second and not passes
// per second.
constexpr int kRecipients = 100;

// The local district, started once for the whole program.
krbench::LocalDistrict& TheDistrict()
{
    static krbench::LocalDistrict d([] {
        krdistrict::DistrictSettings s;
        s.domain = "alpha.test";
        return s;
    }());
    return d;
}

// One client with its own library context, keeping its stored data under the given folder. A new
// folder therefore means a cold start, while a folder used before still offers what was saved
// there.
struct Toolkit {
    explicit Toolkit(const std::string& store)
    {
        TnCreateLibCtx(TnMemoryImplWin32, nullptr, TnThreadImplWin32Multi, nullptr, &lib);
        TnCreateMpIntCtx(lib, TnMpIntImplOpenSSL, nullptr, &mp);
        // PublicKeys passes a null MP-integer context when it creates identities and keys, leaving
        // them to this default.
        TnSetLibCtxParam(lib, TnLibCtxParamMpCtx, mp);
        // The identity-based cache, as an application installs it: parameter sets read again share
        // the math context made the first time.
        TnCreateIBECacheCtx(lib, TnIBECacheCtxImplBasic, nullptr, &cache);
        TnSetLibCtxParam(lib, TnLibCtxParamIBECacheCtx, cache);
        TnCreateRandomObject(lib, TnRandomImplCAPIAutoSeed, nullptr, &random);
        TnSetLibCtxParam(lib, TnLibCtxParamRandomObj, random);
        TnCreateFileCtx(lib, TnFileImplWin32, nullptr, &files);
        TnSetLibCtxParam(lib, TnLibCtxParamFileCtx, files);
        TnCreateStorageCtx(lib, TnStorageImplBasic, nullptr, &storage);
        // The provider is given the file context created above, so that context has to exist first
        // and must outlast the storage context.
        TnStorageFileWin32Info info{files, store.c_str()};
        TnAddStorageProvider(storage, TnStorageFileWin32, &info);
        TnTransportHttpsInfo https{nullptr, 0, 0};
        TnCreateTransportCtx(lib, TnTransportImplHttpsWinINet, &https, &transport);
        TnCreatePolicyCtx(lib, TnPolicyImplXmlBuffer, const_cast<char*>("<clientPolicy version=\"2\"/>"), &policy);
    }
    ~Toolkit()
    {
        // The contexts go in the reverse order of their creation: storage before the file context
        // its provider uses, and the library context last, because the others were all created
        // from it.
        TnDestroyPolicyCtx(&policy);
        TnDestroyTransportCtx(&transport);
        TnDestroyStorageCtx(&storage);
        TnDestroyFileCtx(&files);
        TnDestroyRandomObject(&random);
        TnDestroyIBECacheCtx(&cache);
        TnDestroyMpIntCtx(&mp);
        TnDestroyLibCtx(&lib);
    }
    // Builds the public key of every recipient; false on the first failure.
    bool PublicKeys()
    {
        TnTime now{};
        // Read once per call, so the 100 identities of a call carry the same time and differ only
        // in their address.
        TnGetTime(lib, &now);
        for (int i = 0; i < kRecipients; ++i) {
            const std::string address = "user" + std::to_string(i) + "@alpha.test";
            TnIdentityObject* id = nullptr;
            TnKeyObject* key = nullptr;
            TnCreateIdentityObject(lib, TnIdentityImplMpCtx, nullptr, &id);
            TnEmailIdentityInfo info{address.c_str(), now};
            // From here each step runs only if the one before succeeded, and status keeps the
            // first failure.
            int status = TnSetIdentityParam(id, TnIdentityParam822Email, &info);
            if (status == 0) status = TnCreateKeyObject(lib, TnKeyImplMpCtx, nullptr, &key);
            if (status == 0)
                status = TnBuildIBEPublicKey(id, TN_IDENTITY_ENCODING_DEFAULT, policy, storage, transport, key);
            // Both objects are released before status is examined, so the early return below
            // leaves neither behind.
            TnDestroyKeyObject(&key);
            TnDestroyIdentityObject(&id);
            if (status != 0) return false;
        }
        return true;
    }
    TnLibCtx* lib = nullptr;
    TnMpIntCtx* mp = nullptr;
    TnIBECacheCtx* cache = nullptr;
    TnRandomObject* random = nullptr;
    TnFileCtx* files = nullptr;
    TnStorageCtx* storage = nullptr;
    TnTransportCtx* transport = nullptr;
    TnPolicyCtx* policy = nullptr;
};

void Cold(benchmark::State& state)
{
    krbench::LocalDistrict& d = TheDistrict();
    int run = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // A folder of its own for each pass, cold0 to cold4 with the five iterations set below, so
        // no pass finds parameters that an earlier one stored.
        const std::string store = (d.dir / ("cold" + std::to_string(run++))).string();
        auto tk = std::make_unique<Toolkit>(store);
        state.ResumeTiming();
        if (!tk->PublicKeys()) state.SkipWithError("public key failed");
        state.PauseTiming();
        // The toolkit must be gone before its folder is deleted, as its storage provider works on
        // the files in there.
        tk.reset();
        std::filesystem::remove_all(store);
        // The timer has to be running again when a pass ends, because the next pass begins by
        // pausing it.
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kRecipients);
}

void Warm(benchmark::State& state)
{
    krbench::LocalDistrict& d = TheDistrict();
    const std::string store = (d.dir / "warm").string();
    Toolkit tk(store);
    // An untimed first round that leaves the parameters in storage. The same toolkit then serves
    // every timed pass, so its in-memory identity-based cache stays filled too.
    if (!tk.PublicKeys()) state.SkipWithError("public key failed");
    for (auto _ : state) {
        if (!tk.PublicKeys()) state.SkipWithError("public key failed");
    }
    state.SetItemsProcessed(state.iterations() * kRecipients);
}

// A fixed count, so the library does not search for one by repeating this slow case. Five passes
// of 100 recipients make 500 items.
BENCHMARK(Cold)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(Warm)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
