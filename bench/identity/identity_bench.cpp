// The identity encoding: served from the cache, produced afresh, and decoded.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "../common/check.h"
#include "ibe/district/distobj.h"
#include "ibe/identity/idobj.h"
#include "kribetesting.h"
#include "tn/district.h"
#include "tn/ibe.h"
#include "tn/identity.h"
#include "tn/libctx.h"
#include "tn/mpint.h"
#include "tn/parameter.h"

namespace {

namespace kt = kribetesting;

using krbench::Check;

// A view, not a copy: the item points into b, which must outlive its use. The cast is there
// because TnItem holds a non-const pointer.
TnItem Item(const kt::Bytes& b)
{
    return {const_cast<unsigned char*>(b.data()), static_cast<uint32_t>(b.size())};
}

// A library context and a district with the e-mail schema and a BF parameter set.
struct Setup {
    kt::Env env;
    TnDistrictObject* district = nullptr;
    TnParameterObject* params = nullptr;
    Setup()
    {
        Check(env.ok(), "environment");
        // Set before the parameter object is created, since that call is given no MP-integer
        // context of its own.
        Check(TnSetLibCtxParam(env.lib(), TnLibCtxParamMpCtx, env.mp()) == 0, "default MP-integer context");
        const kt::BfParams& set = kt::ToyBf();
        // Named locals on purpose: info below only points at these bytes, so they have to live
        // until TnSetParameterParam has returned.
        kt::Bytes p = kt::FromHex(set.p), q = kt::FromHex(set.q), base = kt::FromHex(set.P),
                  pub = kt::FromHex(set.Ppub);
        // Each point is passed as one item holding its whole encoding, and the second item stays
        // empty.
        TnBFType1IBEParamsInfo info{Item(p), Item(q), {0, Item(base), {nullptr, 0}}, {0, Item(pub), {nullptr, 0}}};
        Check(TnCreateParameterObject(env.lib(), nullptr, nullptr, &params) == 0, "parameters");
        Check(TnSetParameterParam(params, TnParameterParamBFType1IBEParams, &info) == 0, "BF parameters");
        Check(TnCreateDistrictObject(env.lib(), TnDistrictImplMpCtx, env.mp(), &district) == 0, "district");
        Check(TnSetDistrictParam(district, TnDistrictParamQualifiedName, const_cast<char*>("example.com#12")) == 0,
              "name");
        Check(TarnDistrictAddSupportedSchema(district, kTarnEmailSchemaOid, sizeof kTarnEmailSchemaOid) == 0, "schema");
        Check(TarnDistrictAddParameterSet(district, params) == 0, "parameter set");
    }
    ~Setup()
    {
        // The district goes first because the parameter set was added to it. env, a member, is
        // destroyed after this body, so both objects are released while their library context
        // exists.
        TnDestroyDistrictObject(&district);
        TnDestroyParameterObject(&params);
    }
    TnIdentityObject* Identity()
    {
        // The caller owns the result and must destroy it. The address and time are fixed, so the
        // identities made here have the same content and the benchmarks work on equal input.
        TnIdentityObject* id = nullptr;
        Check(TnCreateIdentityObject(env.lib(), TnIdentityImplMpCtx, env.mp(), &id) == 0, "identity");
        TnEmailIdentityInfo email{"alice@example.com", {2024, 1, 10, 12, 0, 0}};
        Check(TnSetIdentityParam(id, TnIdentityParam822Email, &email) == 0, "e-mail");
        Check(TnSetIdentityParam(id, TnIdentityParamDistrict, district) == 0, "district");
        return id;
    }
};

Setup& Shared()
{
    static Setup setup;
    return setup;
}

void BM_EncodeCached(benchmark::State& state)
{
    TnIdentityObject* id = Shared().Identity();
    unsigned char out[256];
    uint32_t length = 0;
    // Fills the cache with the same arguments as the loop, so the first timed pass is already
    // served from it. It also proves that the call works, since the loop does not look at the
    // status.
    Check(TnEncodeIdentity(id, 2, nullptr, nullptr, nullptr, out, sizeof out, &length) == 0, "encode");
    for (auto _ : state) {
        TnEncodeIdentity(id, 2, nullptr, nullptr, nullptr, out, sizeof out, &length);
        benchmark::DoNotOptimize(out);
    }
    TnDestroyIdentityObject(&id);
}
BENCHMARK(BM_EncodeCached);

void BM_EncodeFresh(benchmark::State& state)
{
    TnIdentityObject* id = Shared().Identity();
    unsigned char out[256];
    uint32_t length = 0;
    uint32_t versions[2] = {1, 2};
    int i = 0;
    // Alternating versions misses the cache every time.
    for (auto _ : state) {
        // The index flips before it is used: i starts at 0, so the passes ask for versions[1],
        // versions[0], versions[1], that is 2, 1, 2. Two passes in a row never want the same
        // version.
        TnEncodeIdentity(id, versions[i ^= 1], nullptr, nullptr, nullptr, out, sizeof out, &length);
        benchmark::DoNotOptimize(out);
    }
    TnDestroyIdentityObject(&id);
}
BENCHMARK(BM_EncodeFresh);

void BM_Decode(benchmark::State& state)
{
    TnIdentityObject* id = Shared().Identity();
    unsigned char out[256];
    uint32_t length = 0;
    // Encoded once as input for the loop. The bytes stay in out, so the identity they came from
    // can be destroyed before the timing starts.
    Check(TnEncodeIdentity(id, 2, nullptr, nullptr, nullptr, out, sizeof out, &length) == 0, "encode");
    TnDestroyIdentityObject(&id);
    // The decoder for the schema that Identity() uses; the 1 passed with the array below is its
    // length.
    TnSchemaDecoder decoders[] = {TnIdentitySchemaDecode822Email};
    for (auto _ : state) {
        // Each pass decodes into a new identity, so nothing is left over from the pass before.
        // Creating and destroying it is part of the reported time.
        TnIdentityObject* decoded = nullptr;
        TnCreateIdentityObject(Shared().env.lib(), TnIdentityImplMpCtx, Shared().env.mp(), &decoded);
        TnDecodeIdentity(out, length, decoders, 1, nullptr, decoded);
        TnDestroyIdentityObject(&decoded);
    }
}
BENCHMARK(BM_Decode);

}  // namespace

BENCHMARK_MAIN();
