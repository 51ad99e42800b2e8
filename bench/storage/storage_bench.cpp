// Key storage: a warm look-up (files already in the page cache) of an identity's identity-based
// private key and of a district's parameters, in a file store without and with an extra password.
// With a password every look-up of a protected entry checks the password against the iterated
// verifier, which dominates.
#include <benchmark/benchmark.h>

#include <ctime>
#include <string>

#include "crypto/api/keyobj.h"
#include "district.h"
#include "ibe/district/distobj.h"
#include "ibe/identity/idobj.h"
#include "kribetesting.h"
#include "platform/core_testroot.h"
#include "providers/transport/secure/districtprov.h"
#include "tn/district.h"
#include "tn/file.h"
#include "tn/ibe.h"
#include "tn/identity.h"
#include "tn/key.h"
#include "tn/libctx.h"
#include "tn/mpint.h"
#include "tn/parameter.h"
#include "tn/random.h"
#include "tn/storage.h"

namespace kt = kribetesting;

namespace {

// Answers the store's password requests without a prompt. A change request gets an empty first
// password and the fixed text as the second; other requests except a release get the second alone.
int Password(TnLibCtx*, void*, int request, char** first, uint32_t* firstLength, char** second, uint32_t* secondLength)
{
    // Static, because the caller receives a pointer to it that must outlive this call; for the
    // same reason a release has nothing to free.
    static char text[] = "bench password";
    if (request == TN_PASSWORD_RELEASE) return 0;
    if (request == TN_PASSWORD_CHANGE) {
        *first = nullptr;
        *firstLength = 0;
    }
    *second = text;
    *secondLength = sizeof(text) - 1;
    return 0;
}

// Copies nothing: the item points into the vector, which must stay alive and unchanged while the
// item is in use. The cast is needed because TnItem holds a non-const pointer.
TnItem Item(const kt::Bytes& b)
{
    return {const_cast<unsigned char*>(b.data()), static_cast<uint32_t>(b.size())};
}

// One library context with its helpers, and a file store holding two entries: a private key for an
// identity of example.com and the parameters of the district example.test.
struct World {
    explicit World(bool withPassword)
    {
        // Each helper is created from the library context and then attached to it. This comes
        // first because the objects below are made from lib and mp.
        TnCreateLibCtx(TnMemoryImplWin32, nullptr, TnThreadImplWin32Multi, nullptr, &lib);
        TnCreateMpIntCtx(lib, TnMpIntImplOpenSSL, nullptr, &mp);
        TnSetLibCtxParam(lib, TnLibCtxParamMpCtx, mp);
        TnCreateFileCtx(lib, TnFileImplWin32, nullptr, &files);
        TnSetLibCtxParam(lib, TnLibCtxParamFileCtx, files);
        TnCreateRandomObject(lib, TnRandomImplCAPIAutoSeed, nullptr, &random);
        TnSetLibCtxParam(lib, TnLibCtxParamRandomObj, random);
        // As the object layer does: parameter sets built once are shared through the cache.
        TnCreateIBECacheCtx(lib, TnIBECacheCtxImplBasic, nullptr, &cache);
        TnSetLibCtxParam(lib, TnLibCtxParamIBECacheCtx, cache);

        const kt::BfParams& set = kt::ToyBf();
        // These vectors have to outlive info, whose items point into them, until
        // TnSetParameterParam has read it.
        kt::Bytes p = kt::FromHex(set.p), q = kt::FromHex(set.q), base = kt::FromHex(set.P),
                  pub = kt::FromHex(set.Ppub);
        // The two public points fill just their first item and leave the second empty, whereas the
        // private key further down fills both, from d.x and d.y.
        TnBFType1IBEParamsInfo info{Item(p), Item(q), {0, Item(base), {nullptr, 0}}, {0, Item(pub), {nullptr, 0}}};
        TnCreateParameterObject(lib, nullptr, nullptr, &params);
        TnSetParameterParam(params, TnParameterParamBFType1IBEParams, &info);
        TnCreateDistrictObject(lib, TnDistrictImplMpCtx, mp, &district);
        TnSetDistrictParam(district, TnDistrictParamDomainName, const_cast<char*>("example.com"));
        TnSetDistrictParam(district, TnDistrictParamQualifiedName, const_cast<char*>("example.com#1"));
        TarnDistrictAddSupportedSchema(district, kTarnEmailSchemaOid, sizeof kTarnEmailSchemaOid);
        TarnDistrictAddParameterSet(district, params);

        TnCreateIdentityObject(lib, TnIdentityImplMpCtx, mp, &identity);
        TnEmailIdentityInfo email{"alice@example.com", TnTime{2026, 3, 4, 5, 6, 7}};
        TnSetIdentityParam(identity, TnIdentityParam822Email, &email);
        // The district goes into the identity before it is encoded, and the key below is extracted
        // for exactly that encoding.
        TnSetIdentityParam(identity, TnIdentityParamDistrict, district);
        uint32_t length = 0;
        // Encoded in two calls: the first has no buffer and serves to learn the length, the second
        // writes into a vector of that size.
        TnEncodeIdentity(identity, TN_IDENTITY_ENCODING_DEFAULT, nullptr, nullptr, nullptr, nullptr, 0, &length);
        kt::Bytes encoding(length);
        TnEncodeIdentity(identity, TN_IDENTITY_ENCODING_DEFAULT, nullptr, nullptr, nullptr, encoding.data(), length,
                         &length);

        kt::Env env;
        // The extractor works on the same parameter set as params, so key, identity and parameters
        // belong together.
        kt::KeyExtractor extractor(env, set);
        kt::BfPrivateKey d;
        extractor.ExtractBf(encoding, &d);
        TnKeyObject* key = nullptr;
        TnCreateKeyObject(lib, TnKeyImplMpCtx, mp, &key);
        TnBFType1IBEPrivateKeyInfo keyInfo{params, Item(encoding), {0, Item(d.x), Item(d.y)}};
        TnSetKeyParam(key, TnKeyParamBFType1IBEPrivate, &keyInfo);

        // The path is kept in a member, so the pointer handed to the file provider stays valid as
        // long as the World. The folder lies under root and shares its lifetime.
        folder = root.path().string() + "/store";
        TnCreateStorageCtx(lib, TnStorageImplBasic, nullptr, &store);
        TnStorageFileWin32Info fileInfo{nullptr, folder.c_str()};
        TnAddStorageProvider(store, TnStorageFileWin32, &fileInfo);
        TnStoragePasswordManagerInfo manager{Password, nullptr, nullptr, nullptr};
        TnSetStorageParam(store, TnStorageParamPasswordManager, &manager);
        // Decided before the first entry is stored. The password manager is set in both cases;
        // this parameter is what separates the two runs.
        if (withPassword) TnSetStorageParam(store, TnStorageParamWinExtraPassword, nullptr);
        // Zero means success. The result is kept in a flag instead of stopping here, so that a
        // benchmark can report the failure.
        stored = TnStoreEntry(lib, TN_ENTRY_IBE_PRIVATE_KEY, identity, key, store) == 0;
        // A district filled from a signed parameter text of the local district server.
        krdistrict::DistrictSettings settings;
        // A different domain from the identity's example.com, which keeps the two stored entries
        // apart.
        settings.domain = "example.test";
        auto server = krdistrict::District::Create(env, settings, krdistrict::ParamSource::kFixture);
        // The text is made with the current time at each set-up, not read from a fixed copy.
        std::string text =
            server->ParamsText(krdistrict::ParamsForm::kOld, krdistrict::ParamsVariant::kGood, std::time(nullptr));
        TnCreateDistrictObject(lib, TnDistrictImplMpCtx, mp, &paramsDistrict);
        TnSetDistrictParam(paramsDistrict, TnDistrictParamDomainName, const_cast<char*>("example.test"));
        TarnSetDistFromParamsText(text.c_str(), static_cast<uint32_t>(text.size()), paramsDistrict, mp, nullptr, lib);
        if (TnStoreEntry(lib, TN_ENTRY_DISTRICT_PARAMS, nullptr, paramsDistrict, store) != 0) stored = false;
        // The key object is no longer needed: the look-ups fill new objects from the store.
        TnDestroyKeyObject(&key);
    }
    // Tears down in dependency order: the store first, then the objects, then the contexts they
    // were made with, and the library context last, since the rest was created from it.
    ~World()
    {
        TnDestroyStorageCtx(&store);
        TnDestroyIdentityObject(&identity);
        TnDestroyDistrictObject(&district);
        TnDestroyDistrictObject(&paramsDistrict);
        TnDestroyParameterObject(&params);
        TnDestroyRandomObject(&random);
        TnDestroyIBECacheCtx(&cache);
        TnDestroyFileCtx(&files);
        TnDestroyMpIntCtx(&mp);
        TnDestroyLibCtx(&lib);
    }
    // Declared first and so destroyed last, after the destructor's body has closed the store whose
    // files lie below it.
    platform::testing::ScopedPlatformRoot root;
    std::string folder;
    TnLibCtx* lib = nullptr;
    TnMpIntCtx* mp = nullptr;
    TnFileCtx* files = nullptr;
    TnRandomObject* random = nullptr;
    TnIBECacheCtx* cache = nullptr;
    TnParameterObject* params = nullptr;
    TnDistrictObject* district = nullptr;
    TnDistrictObject* paramsDistrict = nullptr;
    bool stored = true;
    TnIdentityObject* identity = nullptr;
    TnStorageCtx* store = nullptr;
};

void BM_PrivateKeyLookup(benchmark::State& state)
{
    // Built before the loop, so its cost is not timed. The library may call this function several
    // times while it settles the iteration count, and each call gets a new store.
    World world(state.range(0) != 0);
    // An error reported before the loop keeps the loop from running at all.
    if (!world.stored) state.SkipWithError("store failed");
    for (auto _ : state) {
        // Each look-up fills a new key object, so the measured time includes creating and
        // destroying it.
        TnKeyObject* key = nullptr;
        TnCreateKeyObject(world.lib, TnKeyImplMpCtx, world.mp, &key);
        if (TnRetrieveEntry(world.lib, world.store, TN_ENTRY_IBE_PRIVATE_KEY, 0, world.identity, key, nullptr) != 0)
            state.SkipWithError("look-up failed");
        TnDestroyKeyObject(&key);
    }
}
// Argument 0 runs without the extra password and 1 with it; the difference between the two is the
// price of the password check.
BENCHMARK(BM_PrivateKeyLookup)->Arg(0)->Arg(1)->ArgName("password")->Unit(benchmark::kMicrosecond);

void BM_DistrictParamsLookup(benchmark::State& state)
{
    World world(state.range(0) != 0);
    for (auto _ : state) {
        TnDistrictObject* d = nullptr;
        TnCreateDistrictObject(world.lib, TnDistrictImplMpCtx, world.mp, &d);
        // The qualified name is the search key here; no identity is passed, unlike in the private
        // key look-up.
        TnSetDistrictParam(d, TnDistrictParamQualifiedName, const_cast<char*>("example.test#1"));
        if (TnRetrieveEntry(world.lib, world.store, TN_ENTRY_DISTRICT_PARAMS, 0, nullptr, d, nullptr) != 0)
            state.SkipWithError("look-up failed");
        TnDestroyDistrictObject(&d);
    }
}
BENCHMARK(BM_DistrictParamsLookup)->Arg(0)->Arg(1)->ArgName("password")->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
