// The three DER forms of identity-based parameters (the toolkit BF form, the BF form of district
// parameters, the BB form) read through a parameter object. Whatever loads must describe this
// curve, and its encodings must be stable: decode, encode, decode and encode again gives the same
// bytes in every form of its family.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "krfuzz.h"
#include "kribetesting.h"
#include "tn/der.h"
#include "tn/ibe.h"
#include "tn/libctx.h"
#include "tn/parameter.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Loads each input into a parameter object as BER and, if it loads, checks that its encodings
// survive another trip. Decode and Encode are inverse helpers, and the entry point runs them as
// input, object, first encoding, second object, second encoding, comparing the two encodings. The
// library context lives in a static Env shared by all runs, and its MP context has to be set
// before the first Decode. That setup step also writes the seed files when the environment asks
// for them.
TnDerCoder kCoders[] = {TnDerCoderBFType1IBEParamsIETF, TnDerCoderBFType1IBEParams, TnDerCoderBBType1IBEParams};

// Returns the object even when loading fails and reports the result through status, so the caller
// destroys it in both cases.
TnParameterObject* Decode(TnLibCtx* lib, const unsigned char* der, size_t length, int* status)
{
    TnParameterObject* obj = nullptr;
    KR_FUZZ_CHECK(TnCreateParameterObject(lib, nullptr, nullptr, &obj) == 0);
    // The 3 is the number of entries in kCoders and has to change with that array.
    TnBerInfo ber{kCoders, 3, der, static_cast<uint32_t>(length)};
    *status = TnSetParameterParam(obj, TnParameterParamBer, &ber);
    return obj;
}

Bytes Encode(TnLibCtx* lib, TnDerCoder coder, TnParameterObject* obj)
{
    uint32_t length = 0;
    // The first call passes no buffer and is expected to fail with the too-small status while
    // reporting the length. Any other result, including success, gives an empty vector, which the
    // entry point treats as a failed check.
    if (TnDerEncodeAlgId(lib, coder, obj, nullptr, 0, &length) != TN_ERROR_BUFFER_TOO_SMALL) return {};
    Bytes out(length);
    KR_FUZZ_CHECK(TnDerEncodeAlgId(lib, coder, obj, out.data(), length, &length) == 0);
    return out;
}

// Seeds: the three forms of the toy parameter sets.
void WriteSeeds(TnLibCtx* lib, const char* dir)
{
    const auto& bf = kribetesting::ToyBf();
    const auto& bb = kribetesting::ToyBb();
    Bytes p = kribetesting::FromHex(bf.p), q = kribetesting::FromHex(bf.q), P = kribetesting::FromHex(bf.P),
          Ppub = kribetesting::FromHex(bf.Ppub);
    // The items point into the vectors without copying, so the Bytes have to stay alive and
    // unresized until the parameters have been set.
    auto item = [](Bytes& b) { return TnItem{b.data(), static_cast<uint32_t>(b.size())}; };
    TnBFType1IBEParamsInfo bfInfo{item(p), item(q), {0, item(P), {}}, {0, item(Ppub), {}}};
    Bytes bp = kribetesting::FromHex(bb.p), bq = kribetesting::FromHex(bb.q), bP = kribetesting::FromHex(bb.P),
          b1 = kribetesting::FromHex(bb.P1), b2 = kribetesting::FromHex(bb.P2), b3 = kribetesting::FromHex(bb.P3);
    TnBBType1IBEParamsInfo bbInfo{item(bp),          item(bq),          {0, item(bP), {}},
                                  {0, item(b1), {}}, {0, item(b2), {}}, {0, item(b3), {}}};
    TnParameterObject* a = nullptr;
    TnParameterObject* b = nullptr;
    KR_FUZZ_CHECK(TnCreateParameterObject(lib, nullptr, nullptr, &a) == 0);
    KR_FUZZ_CHECK(TnSetParameterParam(a, TnParameterParamBFType1IBEParams, &bfInfo) == 0);
    KR_FUZZ_CHECK(TnCreateParameterObject(lib, nullptr, nullptr, &b) == 0);
    KR_FUZZ_CHECK(TnSetParameterParam(b, TnParameterParamBBType1IBEParams, &bbInfo) == 0);
    const std::pair<const char*, Bytes> seeds[] = {{"bf_toolkit", Encode(lib, TnDerCoderBFType1IBEParams, a)},
                                                   {"bf_district", Encode(lib, TnDerCoderBFType1IBEParamsIETF, a)},
                                                   {"bb", Encode(lib, TnDerCoderBBType1IBEParams, b)}};
    for (const auto& [name, der] : seeds) {
        std::string path = std::string(dir) + "/" + name;
        if (FILE* f = std::fopen(path.c_str(), "wb")) {
            std::fwrite(der.data(), 1, der.size(), f);
            std::fclose(f);
        }
    }
    TnDestroyParameterObject(&a);
    TnDestroyParameterObject(&b);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size)
{
    static kribetesting::Env env;
    // The static initializer runs once, on the first input, after env is built and before anything
    // is decoded.
    static bool seeded = [] {
        // Parameter objects take their MP-integer context from the library context.
        KR_FUZZ_CHECK(TnSetLibCtxParam(env.lib(), TnLibCtxParamMpCtx, env.mp()) == 0);
        if (const char* dir = std::getenv("KR_FUZZ_WRITE_SEEDS")) WriteSeeds(env.lib(), dir);
        return true;
    }();
    (void)seeded;
    int status = 0;
    TnParameterObject* obj = Decode(env.lib(), data, size, &status);
    if (status == 0) {
        // With the IS_MINE code a coder returns 0 for an object of its own family. A loaded object
        // must belong to exactly one family.
        const bool bf = TnDerCoderBFType1IBEParams(nullptr, obj, TN_DER_CODER_IS_MINE) == 0;
        const bool bb = TnDerCoderBBType1IBEParams(nullptr, obj, TN_DER_CODER_IS_MINE) == 0;
        KR_FUZZ_CHECK(bf != bb);
        std::vector<TnDerCoder> forms;
        // A BF object is written in both BF forms, whichever of them it was read from.
        if (bf) forms = {TnDerCoderBFType1IBEParams, TnDerCoderBFType1IBEParamsIETF};
        if (bb) forms = {TnDerCoderBBType1IBEParams};
        for (TnDerCoder form : forms) {
            Bytes first = Encode(env.lib(), form, obj);
            KR_FUZZ_CHECK(!first.empty());
            int again = 0;
            TnParameterObject* back = Decode(env.lib(), first.data(), first.size(), &again);
            KR_FUZZ_CHECK(again == 0);
            // The second encoding is compared with the first, not with the input.
            KR_FUZZ_CHECK(Encode(env.lib(), form, back) == first);
            TnDestroyParameterObject(&back);
        }
    }
    TnDestroyParameterObject(&obj);
    return 0;
}
