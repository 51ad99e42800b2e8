// The FIPS 186 generator as the Impl of random objects.
#include <cstring>

#include "crypto/algorithms/fips186/fips186.h"
#include "crypto/api/error.h"
#include "crypto/api/libctx.h"
#include "crypto/api/mpctx.h"
#include "crypto/random/random.h"
#include "tn/memory.h"
#include "tn/mpint.h"

static constexpr const char* kTarnModule = "crypto/algorithms/fips186/fips186type";

namespace {

// Per-object state behind implData. Without q the four pointers stay null. gen keeps the address
// of this struct as its reduction context, so the struct must not be moved.
struct Fips186State {
    tarn::fips186::Generator gen;
    TnMpIntCtx* mpCtx;  // clone, only with q
    TnMpInt* q;
    TnMpInt* w;
    TnMpInt* x;
};

// X := (w0 || w1) mod q, big-endian into bytes 0..19.
int ReduceModQ(void* context, std::uint8_t block[40])
{
    // context is the state pointer given to Init. After a failure the remaining steps are skipped
    // and the block stays as it was.
    auto* s = static_cast<Fips186State*>(context);
    const TnMpIntOps* ops = TnGetMpIntOps(s->mpCtx);
    int status = ops->octetStringToMpInt(0, block, 40, s->w);
    if (status == 0) status = ops->modReduce(s->w, s->q, s->x);
    unsigned char out[20];
    uint32_t len = 0;
    int negative = 0;
    if (status == 0) status = ops->mpIntToOctetString(s->x, &negative, out, sizeof out, &len);
    if (status == 0) {
        // The converted number may be shorter than 20 bytes, so it is right-aligned: with len 18,
        // bytes 0 and 1 are zero and the value fills 2..19.
        std::memset(block, 0, 20);
        std::memcpy(block + 20 - len, out, len);
    }
    std::memset(out, 0, sizeof out);
    return status;
}

// Serves both as the object's release callback and as cleanup for a half-built state, so each
// member is tested. The integers go before the context whose operations destroy them, and the
// generator is wiped before its memory is freed.
void Release(TnRandomObject* random, void* data)
{
    auto* s = static_cast<Fips186State*>(data);
    if (!s) return;
    if (s->mpCtx) {
        const TnMpIntOps* ops = TnGetMpIntOps(s->mpCtx);
        if (s->q) ops->destroy(&s->q);
        if (s->w) ops->destroy(&s->w);
        if (s->x) ops->destroy(&s->x);
        TnDestroyMpIntCtx(&s->mpCtx);
    }
    tarn::fips186::Wipe(s->gen);
    void* block = s;
    TnFree(TarnObjectLibCtx(random), &block);
}

// Valid only once TnRandomImplFips186Prng has attached its state.
Fips186State* StateOf(TnRandomObject* random)
{
    return static_cast<Fips186State*>(random->implData);
}

int FIPS186SeedRandom(TnRandomObject* random, const unsigned char* data, uint32_t length)
{
    static constexpr const char* kTarnModule = "crypto/algorithms/fips186/fips186impl";
    const int status = tarn::fips186::Seed(StateOf(random)->gen, data, length);
    if (status != 0) TARN_LOG_ORIGIN(nullptr, random, status);
    return status;
}

// A nonzero status does not mean that output is untouched: with too little seed, Generate fills
// the buffer and then reports TN_ERROR_INSUFFICIENT_SEED.
int FIPS186GenerateRandomBytes(TnRandomObject* random, unsigned char* output, uint32_t length)
{
    static constexpr const char* kTarnModule = "crypto/algorithms/fips186/fips186impl";
    if (!output) return TN_ERROR_NULL_ARG;
    const int status = tarn::fips186::Generate(StateOf(random)->gen, output, length);
    if (status != 0) TARN_LOG_ORIGIN(nullptr, random, status);
    return status;
}

}  // namespace

// Checks the whole request before allocating, and changes the random object only after the last
// step that can fail. A refused call therefore leaves its callbacks and implData as they were.
int TnRandomImplFips186Prng(void* handleAddress, void* info, int code)
{
    if (code != TN_CODE_RANDOM_SET) {
        TARN_LOG_ORIGIN(nullptr, nullptr, TN_ERROR_INVALID_TYPE);
        return TN_ERROR_INVALID_TYPE;
    }
    auto* random = handleAddress ? *static_cast<TnRandomObject**>(handleAddress) : nullptr;
    const auto* fi = static_cast<const TnFips186Info*>(info);
    if (!random) {
        TARN_LOG_ORIGIN(nullptr, nullptr, TN_ERROR_NULL_ARG);
        return TN_ERROR_NULL_ARG;
    }
    TnLibCtx* lib = TarnObjectLibCtx(random);
    if (!fi || !fi->xkeySeed || fi->xkeySeedLength != 32) {
        TARN_LOG_ORIGIN(lib, random, TN_ERROR_INVALID_ASSOCIATED_INFO);
        return TN_ERROR_INVALID_ASSOCIATED_INFO;
    }
    // A null pointer or a zero length both mean no q; mpCtx is then ignored and blocks are
    // delivered as 40 unreduced bytes.
    const bool withQ = fi->q && fi->qLength;
    TnMpIntCtx* mp = nullptr;
    if (withQ) {
        // The set top bit makes q a full 160-bit number. A first byte of 0xc7 passes, 0x10 is
        // refused.
        if (fi->qLength != 20 || !(fi->q[0] & 0x80)) {
            TARN_LOG_ORIGIN(lib, random, TN_ERROR_INVALID_ASSOCIATED_INFO);
            return TN_ERROR_INVALID_ASSOCIATED_INFO;
        }
        // The caller's context takes precedence over the one registered in the library context.
        mp = fi->mpCtx ? fi->mpCtx : static_cast<TnMpIntCtx*>(TarnGetLibCtxInfo(lib, 6));
        if (!mp) {
            TARN_LOG_ORIGIN(lib, random, TN_ERROR_NO_MATH_LIBRARY);
            return TN_ERROR_NO_MATH_LIBRARY;
        }
        if (!TarnIsKind(mp, TN_KIND_MP_INT_CTX)) {
            TARN_LOG_ORIGIN(lib, random, TN_ERROR_INVALID_MP_INT_CTX);
            return TN_ERROR_INVALID_MP_INT_CTX;
        }
    }
    // With the discard flag removed, 0x831 becomes 0x31 and matches a base variant, while 0x33
    // matches neither.
    const uint32_t base = fi->variant & ~uint32_t(TN_FIPS186_PRNG_DISCARD_FIRST);
    if ((fi->variant & ~uint32_t(0x8FF)) != 0 || (base != TN_FIPS186_PRNG_X_GEN && base != TN_FIPS186_PRNG_K_GEN)) {
        TARN_LOG_ORIGIN(lib, random, TN_ERROR_INVALID_ASSOCIATED_INFO);
        return TN_ERROR_INVALID_ASSOCIATED_INFO;
    }
    // An object that already has a generator is refused, since attaching here would overwrite its
    // implData.
    if (random->generate) {
        TARN_LOG_ORIGIN(lib, random, TN_ERROR_INVALID_SET);
        return TN_ERROR_INVALID_SET;
    }
    // Zeroed memory matters: Release relies on null to tell which members were never created.
    auto* s = static_cast<Fips186State*>(TARN_ALLOC_ZERO(lib, sizeof(Fips186State), TN_MEMORY_KEY_MATERIAL));
    if (!s) {
        TARN_LOG_ORIGIN(lib, random, TN_ERROR_MEMORY);
        return TN_ERROR_MEMORY;
    }
    int status = 0;
    if (withQ) {
        status = TnCloneObject(mp, &s->mpCtx);
        // ops is null if cloning failed; the status tests below keep it from being used then.
        const TnMpIntOps* ops = status == 0 ? TnGetMpIntOps(s->mpCtx) : nullptr;
        if (status == 0) status = ops->create(s->mpCtx, &s->q);
        if (status == 0) status = ops->create(s->mpCtx, &s->w);
        if (status == 0) status = ops->create(s->mpCtx, &s->x);
        if (status == 0) status = ops->octetStringToMpInt(0, fi->q, 20, s->q);
        if (status != 0) {
            // The release callback is not installed yet, so the partial state has to be freed
            // here.
            Release(random, s);
            TARN_LOG_APPEND(lib, random, status);
            return status;
        }
    }
    // Init copies the 32 bytes of XKEY, so the caller's buffer need not outlive this call.
    tarn::fips186::Init(s->gen, fi->xkeySeed, fi->variant, withQ ? ReduceModQ : nullptr, s);
    random->implData = s;
    random->implDataRelease = Release;
    random->seed = FIPS186SeedRandom;
    random->generate = FIPS186GenerateRandomBytes;
    TarnSetConfigured(random);
    return 0;
}
