// Toolkit DSA beside OpenSSL's DSA at 1024/160 on the same parameters and key: signing and
// verifying one SHA-1 digest, key-pair generation over those parameters (each side checking its
// new pair by a signature, as the toolkit does), and parameter generation; interleaved over
// repetitions, with the toolkit/OpenSSL ratio and its spread printed at the end.
#include <benchmark/benchmark.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/dsa.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "../common/anchored.h"
#include "../common/check.h"
#include "tn/algorithm.h"
#include "tn/crypto.h"
#include "tn/dsa.h"
#include "tn/error.h"
#include "tn/key.h"
#include "tn/libctx.h"
#include "tn/mpint.h"
#include "tn/parameter.h"
#include "tn/random.h"

namespace {

using krbench::Check;

// One library context with default MP context and random object, and one set of parameters
// and keys, shared by every toolkit benchmark.
struct Toolkit {
    // Everything below is created from lib, so the constructor builds lib first and the destructor
    // releases it last. All the pointers start as null and are filled through the address passed
    // to each create call.
    TnLibCtx* lib = nullptr;
    TnMpIntCtx* mp = nullptr;
    TnRandomObject* random = nullptr;
    TnParameterObject* params = nullptr;
    TnKeyObject* pub = nullptr;
    TnKeyObject* pri = nullptr;

    // The order matters. The MP context and the random object become defaults of the library
    // context before any parameters or keys are made, because the later calls name neither of
    // them.
    Toolkit()
    {
        Check(TnCreateLibCtx(TnMemoryImplWin32, nullptr, TnThreadImplWin32Multi, nullptr, &lib) == 0, "library");
        Check(TnCreateMpIntCtx(lib, TnMpIntImplOpenSSL, nullptr, &mp) == 0, "MP context");
        Check(TnSetLibCtxParam(lib, TnLibCtxParamMpCtx, mp) == 0, "MP default");
        Check(TnCreateRandomObject(lib, TnRandomImplCAPIAutoSeed, nullptr, &random) == 0, "random");
        Check(TnSetLibCtxParam(lib, TnLibCtxParamRandomObj, random) == 0, "random default");
        Check(TnCreateParameterObject(lib, TnParameterImplMpCtx, nullptr, &params) == 0, "params");
        // The size is the length of the prime p in bits. It goes in by address, so it needs a
        // named variable.
        uint32_t size = 1024;
        Check(TnGenerateParameters(TnParamGenImplDSAParams, &size, nullptr, params) == 0, "parameter generation");
        Check(NewKeys(&pub, &pri), "key pair");
    }
    // Makes two empty key objects and fills both from the shared parameters, stopping at the first
    // step that fails. The caller owns whatever was stored through the two pointers and must
    // destroy it. params must already hold generated values, which is why the constructor calls
    // this last.
    bool NewKeys(TnKeyObject** outPub, TnKeyObject** outPri)
    {
        return TnCreateKeyObject(lib, TnKeyImplMpCtx, nullptr, outPub) == 0 &&
               TnCreateKeyObject(lib, TnKeyImplMpCtx, nullptr, outPri) == 0 &&
               TnGenerateKeyPair(TnKeyPairGenDSA, params, nullptr, *outPub, *outPri) == 0;
    }
    // Runs against the order of creation: keys and parameters go before the random object and MP
    // context they were made with, and the library context goes last.
    ~Toolkit()
    {
        TnDestroyKeyObject(&pub);
        TnDestroyKeyObject(&pri);
        TnDestroyParameterObject(&params);
        TnDestroyRandomObject(&random);
        TnDestroyMpIntCtx(&mp);
        TnDestroyLibCtx(&lib);
    }
};

// Built on first use. The toolkit benchmarks fetch it ahead of their loops, so the parameter
// generation in the constructor is not counted in their timings.
Toolkit& Shared()
{
    static Toolkit toolkit;
    return toolkit;
}

// At 20 bytes the digest has 160 bits, the same length as q, so neither side has to shorten it
// before signing.
const unsigned char kDigest[20] = {0xa9, 0x99, 0x3e, 0x36, 0x47, 0x06, 0x81, 0x6a, 0xba, 0x3e,
                                   0x25, 0x71, 0x78, 0x50, 0xc2, 0x6c, 0x9c, 0xd0, 0xd8, 0x9d};

// The algorithm object is made once outside the loop and reused, so an iteration costs one
// signature and no set-up.
void BM_Toolkit_Sign(benchmark::State& state)
{
    Toolkit& t = Shared();
    uint32_t format = TN_DSA_SIGNATURE_DER;
    TnAlgorithmObject* alg = nullptr;
    Check(TnCreateAlgorithmObject(t.lib, TnAlgorithmImplDSASign, &format, &alg) == 0, "signer");
    // Room for the longest DER signature with a 160-bit q: each of the two integers takes at most
    // 21 bytes plus a 2-byte header, so 2 * 23 = 46, and the outer sequence header makes 48.
    unsigned char sig[64];
    uint32_t len = 0;
    for (auto _ : state) {
        Check(TnSign(alg, t.pri, nullptr, 1, kDigest, 20, sig, sizeof sig, &len) == 0, "sign");
        // Marks the signature as used, so that the compiler cannot drop work whose result nobody
        // reads.
        benchmark::DoNotOptimize(sig);
    }
    TnDestroyAlgorithmObject(&alg);
}

// Signs once before the loop with the same algorithm object that then verifies, so the signature
// format agrees on both sides and only verification is timed.
void BM_Toolkit_Verify(benchmark::State& state)
{
    Toolkit& t = Shared();
    uint32_t format = TN_DSA_SIGNATURE_DER;
    TnAlgorithmObject* alg = nullptr;
    Check(TnCreateAlgorithmObject(t.lib, TnAlgorithmImplDSASignVerify, &format, &alg) == 0, "verifier");
    unsigned char sig[64];
    uint32_t len = 0;
    Check(TnSign(alg, t.pri, nullptr, 1, kDigest, 20, sig, sizeof sig, &len) == 0, "sign");
    for (auto _ : state) {
        int result = 0;
        // The return code and the verdict are separate: zero says that the call ran, and result
        // says whether the signature matched. Since result is reset on each pass, a 1 left from an
        // earlier pass cannot count as success.
        Check(TnVerifySignature(alg, t.pub, nullptr, 1, kDigest, 20, sig, len, &result) == 0 && result == 1, "verify");
    }
    TnDestroyAlgorithmObject(&alg);
}

// Destroying the pair is part of the timed work, as freeing the key is on the OpenSSL side.
void BM_Toolkit_KeyPair(benchmark::State& state)
{
    Toolkit& t = Shared();
    for (auto _ : state) {
        TnKeyObject *pub = nullptr, *pri = nullptr;
        Check(t.NewKeys(&pub, &pri), "key pair");
        TnDestroyKeyObject(&pub);
        TnDestroyKeyObject(&pri);
    }
}

void BM_Toolkit_Parameters(benchmark::State& state)
{
    Toolkit& t = Shared();
    for (auto _ : state) {
        TnParameterObject* params = nullptr;
        // Declared anew on each pass because the call receives its address; every generation thus
        // starts from 1024.
        uint32_t size = 1024;
        Check(TnCreateParameterObject(t.lib, TnParameterImplMpCtx, nullptr, &params) == 0, "params");
        Check(TnGenerateParameters(TnParamGenImplDSAParams, &size, nullptr, params) == 0, "parameter generation");
        TnDestroyParameterObject(&params);
    }
}

// ---- OpenSSL on the same numbers ----

// The toolkit's parameters (and, with `withKey`, its key pair) as an OpenSSL key.
EVP_PKEY* Imported(bool withKey)
{
    // BN_bin2bn reads the bytes as big-endian and copies them, so the OpenSSL key does not depend
    // on k once the numbers are made.
    TnDsaPriKeyInfo* k = nullptr;
    Check(TnGetKeyParam(Shared().pri, TnKeyParamDSAPrivate, &k) == 0 && k, "toolkit key");
    BIGNUM* p = BN_bin2bn(k->p, static_cast<int>(k->pLength), nullptr);
    BIGNUM* q = BN_bin2bn(k->q, static_cast<int>(k->qLength), nullptr);
    BIGNUM* g = BN_bin2bn(k->g, static_cast<int>(k->gLength), nullptr);
    BIGNUM* y = BN_bin2bn(k->y, static_cast<int>(k->yLength), nullptr);
    // The private value gets a number from OpenSSL's secure heap, where one is set up, and is
    // wiped on release by BN_clear_free below.
    BIGNUM* x = BN_secure_new();
    Check(x && BN_bin2bn(k->x, static_cast<int>(k->xLength), x), "private value");
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    // Without withKey the chain ends after p, q and g, and the key values stay out of the builder.
    Check(bld && OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_FFC_P, p) == 1 &&
              OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_FFC_Q, q) == 1 &&
              OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_FFC_G, g) == 1 &&
              (!withKey || (OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_PUB_KEY, y) == 1 &&
                            OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_PRIV_KEY, x) == 1)),
          "OpenSSL parameters");
    // The builder refers to the pushed numbers until this call, so none of them may be freed
    // earlier.
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "DSA", nullptr);
    EVP_PKEY* key = nullptr;
    // The selection has to match what was pushed: a key pair needs y and x as well, while the
    // parameters alone need only p, q and g.
    Check(params && ctx && EVP_PKEY_fromdata_init(ctx) == 1 &&
              EVP_PKEY_fromdata(ctx, &key, withKey ? EVP_PKEY_KEYPAIR : EVP_PKEY_KEY_PARAMETERS, params) == 1,
          "OpenSSL import");
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    BN_free(p);
    BN_free(q);
    BN_free(g);
    BN_free(y);
    BN_clear_free(x);
    return key;
}

// Sets both lengths explicitly, 1024 for p and 160 for q, to match the toolkit's set. The caller
// frees the result. Key generation does not use it; that runs on the imported parameters.
EVP_PKEY* OpensslParameters()
{
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "DSA", nullptr);
    EVP_PKEY* params = nullptr;
    Check(ctx && EVP_PKEY_paramgen_init(ctx) == 1 && EVP_PKEY_CTX_set_dsa_paramgen_bits(ctx, 1024) == 1 &&
              EVP_PKEY_CTX_set_dsa_paramgen_q_bits(ctx, 160) == 1 && EVP_PKEY_paramgen(ctx, &params) == 1,
          "OpenSSL parameter generation");
    EVP_PKEY_CTX_free(ctx);
    return params;
}

// The new key takes its p, q and g from params, so no parameter generation enters the key-pair
// timing. The caller frees the key.
EVP_PKEY* OpensslKey(EVP_PKEY* params)
{
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, params, nullptr);
    EVP_PKEY* key = nullptr;
    Check(ctx && EVP_PKEY_keygen_init(ctx) == 1 && EVP_PKEY_keygen(ctx, &key) == 1, "OpenSSL key pair");
    EVP_PKEY_CTX_free(ctx);
    return key;
}

// Two separate imports: params holds only p, q and g and serves as the template for new keys,
// while key also holds the toolkit's pair for signing and verifying.
struct Openssl {
    EVP_PKEY* params = Imported(false);
    EVP_PKEY* key = Imported(true);
    ~Openssl()
    {
        EVP_PKEY_free(key);
        EVP_PKEY_free(params);
    }
};

// Its construction calls Shared(), so the toolkit's static is complete first and, as statics are
// destroyed in reverse order, is still alive when this one goes.
Openssl& SharedOpenssl()
{
    static Openssl o;
    return o;
}

void BM_OpenSSL_Sign(benchmark::State& state)
{
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, SharedOpenssl().key, nullptr);
    Check(ctx && EVP_PKEY_sign_init(ctx) == 1, "OpenSSL sign init");
    unsigned char sig[64];
    for (auto _ : state) {
        // The length is the buffer's capacity on entry and the signature's size on return, so it
        // is set again on each pass. Otherwise a 46-byte signature would make the next call
        // believe that the buffer holds only 46 bytes.
        size_t len = sizeof sig;
        Check(EVP_PKEY_sign(ctx, sig, &len, kDigest, 20) == 1, "OpenSSL sign");
        benchmark::DoNotOptimize(sig);
    }
    EVP_PKEY_CTX_free(ctx);
}

void BM_OpenSSL_Verify(benchmark::State& state)
{
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, SharedOpenssl().key, nullptr);
    Check(ctx && EVP_PKEY_sign_init(ctx) == 1, "OpenSSL sign init");
    unsigned char sig[64];
    size_t len = sizeof sig;
    Check(EVP_PKEY_sign(ctx, sig, &len, kDigest, 20) == 1, "OpenSSL sign");
    // The context that made the signature is switched to verifying; len already holds the
    // signature's real size.
    Check(EVP_PKEY_verify_init(ctx) == 1, "OpenSSL verify init");
    for (auto _ : state) {
        // Only 1 means a match; a bad signature gives 0 and other errors can be negative, so the
        // test must not be for non-zero.
        Check(EVP_PKEY_verify(ctx, sig, len, kDigest, 20) == 1, "OpenSSL verify");
    }
    EVP_PKEY_CTX_free(ctx);
}

void BM_OpenSSL_KeyPair(benchmark::State& state)
{
    for (auto _ : state) {
        EVP_PKEY* key = OpensslKey(SharedOpenssl().params);
        // The toolkit checks every new pair by signing and verifying a digest: so does this side.
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
        unsigned char sig[64];
        size_t len = sizeof sig;
        // One context signs and is then initialised again for verifying. The chain reaches the
        // verification only if the signature was made, with len holding its actual size.
        Check(ctx && EVP_PKEY_sign_init(ctx) == 1 && EVP_PKEY_sign(ctx, sig, &len, kDigest, 20) == 1 &&
                  EVP_PKEY_verify_init(ctx) == 1 && EVP_PKEY_verify(ctx, sig, len, kDigest, 20) == 1,
              "OpenSSL pair check");
        EVP_PKEY_CTX_free(ctx);
        EVP_PKEY_free(key);
    }
}

void BM_OpenSSL_Parameters(benchmark::State& state)
{
    for (auto _ : state) EVP_PKEY_free(OpensslParameters());
}

}  // namespace

// The prefixes are the two names main passes to RunAnchored, and the part after the slash is the
// same for both sides of a pair, so rename them together.
BENCHMARK(BM_Toolkit_Sign)->Name("toolkit/sign");
BENCHMARK(BM_OpenSSL_Sign)->Name("openssl/sign");
BENCHMARK(BM_Toolkit_Verify)->Name("toolkit/verify");
BENCHMARK(BM_OpenSSL_Verify)->Name("openssl/verify");
BENCHMARK(BM_Toolkit_KeyPair)->Name("toolkit/key-pair");
BENCHMARK(BM_OpenSSL_KeyPair)->Name("openssl/key-pair");
// Parameter generation searches for primes and takes far longer than the other operations, hence
// the larger unit.
BENCHMARK(BM_Toolkit_Parameters)->Name("toolkit/parameters")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenSSL_Parameters)->Name("openssl/parameters")->Unit(benchmark::kMillisecond);

int main(int argc, char** argv)
{
    return krbench::RunAnchored(argc, argv, "toolkit", "openssl");
}
