// Import of exported cache entries (the bytes storage keeps across runs, which nothing protects).
// An entry that imports must export again to exactly its own bytes: its points are the context's
// own, its tables the doublings of its points, its lengths the ones it declares.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "crypto/ibecache/ibecache.h"
#include "krfuzz.h"
#include "kribetesting.h"
#include "tn/ibe.h"
#include "tn/libctx.h"
#include "tn/parameter.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Feeds each input to the cache as an exported entry and checks that whatever imports also exports
// to the same octets. Setup is built once per process and shared by the runs; an accepted entry is
// deleted again, so the cache is empty when the next input arrives. With KR_FUZZ_WRITE_SEEDS set,
// Setup first writes one BF and one BB entry to that directory as starting inputs.
struct Setup {
    kribetesting::Env env;
    TnIBECacheCtx* cache = nullptr;
    Setup()
    {
        KR_FUZZ_CHECK(TnSetLibCtxParam(env.lib(), TnLibCtxParamMpCtx, env.mp()) == 0);
        KR_FUZZ_CHECK(TnCreateIBECacheCtx(env.lib(), TnIBECacheCtxImplBasic, nullptr, &cache) == 0);
        if (const char* dir = std::getenv("KR_FUZZ_WRITE_SEEDS")) WriteSeeds(dir);
    }
    // Asks for the size with a null buffer, then for the bytes. An empty result means the size
    // query failed; it cannot equal an accepted input, which has at least a 14-octet header.
    Bytes Export(TnIBECacheCtx* from, uint32_t index) const
    {
        uint32_t length = 0;
        if (from->getEntry(from, index, nullptr, 0, &length) != TN_ERROR_BUFFER_TOO_SMALL) return {};
        Bytes out(length);
        KR_FUZZ_CHECK(from->getEntry(from, index, out.data(), length, &length) == 0);
        return out;
    }
    // The exported entries of the toy BF and BB sets, made through parameter objects.
    void WriteSeeds(const char* dir) const
    {
        // A cache of its own, so that the seeds leave nothing in the one being tested, where index
        // 0 is expected.
        TnIBECacheCtx* maker = nullptr;
        KR_FUZZ_CHECK(TnCreateIBECacheCtx(env.lib(), TnIBECacheCtxImplBasic, nullptr, &maker) == 0);
        KR_FUZZ_CHECK(TnSetLibCtxParam(env.lib(), TnLibCtxParamIBECacheCtx, maker) == 0);
        const auto& bf = kribetesting::ToyBf();
        const auto& bb = kribetesting::ToyBb();
        auto hex = [](const std::string& h) { return kribetesting::FromHex(h); };
        // The items made below only point into these vectors, so they must stay alive until both
        // parameter sets are stored.
        Bytes p = hex(bf.p), q = hex(bf.q), P = hex(bf.P), Ppub = hex(bf.Ppub);
        Bytes bp = hex(bb.p), bq = hex(bb.q), bP = hex(bb.P), b1 = hex(bb.P1), b2 = hex(bb.P2), b3 = hex(bb.P3);
        auto item = [](Bytes& b) { return TnItem{b.data(), static_cast<uint32_t>(b.size())}; };
        TnBFType1IBEParamsInfo bfInfo{item(p), item(q), {0, item(P), {}}, {0, item(Ppub), {}}};
        TnBBType1IBEParamsInfo bbInfo{item(bp),          item(bq),          {0, item(bP), {}},
                                      {0, item(b1), {}}, {0, item(b2), {}}, {0, item(b3), {}}};
        TnParameterObject* a = nullptr;
        TnParameterObject* b = nullptr;
        KR_FUZZ_CHECK(TnCreateParameterObject(env.lib(), nullptr, nullptr, &a) == 0);
        KR_FUZZ_CHECK(TnSetParameterParam(a, TnParameterParamBFType1IBEParams, &bfInfo) == 0);
        KR_FUZZ_CHECK(TnCreateParameterObject(env.lib(), nullptr, nullptr, &b) == 0);
        KR_FUZZ_CHECK(TnSetParameterParam(b, TnParameterParamBBType1IBEParams, &bbInfo) == 0);
        // The BF set was loaded first, so its entry is at index 0 and the BB one at index 1.
        for (uint32_t i = 0; i < 2; ++i) {
            Bytes entry = Export(maker, i);
            std::string path = std::string(dir) + (i == 0 ? "/bf_entry" : "/bb_entry");
            if (FILE* f = std::fopen(path.c_str(), "wb")) {
                std::fwrite(entry.data(), 1, entry.size(), f);
                std::fclose(f);
            }
        }
        TnDestroyParameterObject(&a);
        TnDestroyParameterObject(&b);
        KR_FUZZ_CHECK(TnSetLibCtxParam(env.lib(), TnLibCtxParamIBECacheCtx, nullptr) == 0);
        TnDestroyIBECacheCtx(&maker);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size)
{
    static Setup setup;
    TnIBECacheCtx* cache = setup.cache;
    uint32_t index = 0;
    if (cache->setEntry(cache, setup.env.mp(), data, static_cast<uint32_t>(size), &index) != 0) return 0;
    // Holds because the list is empty before each import.
    KR_FUZZ_CHECK(index == 0);
    Bytes again = setup.Export(cache, index);
    KR_FUZZ_CHECK(again == Bytes(data, data + size));
    // Deletion needs a use count of 0, which is what an import leaves.
    KR_FUZZ_CHECK(cache->deleteEntry(cache, index) == 0);
    return 0;
}
