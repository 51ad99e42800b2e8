/*
 * Puts SHA-1 behind the toolkit's algorithm objects. The two Impl functions check their info, have
 * TarnSetObjectDigest allocate and attach the context block, then fill in the callbacks that drive
 * the SHA-1 core. The starting chaining value is stored beside the running state, so an object can
 * be initialised again after a final has wiped that state. TarnDigestUpdateAlongside splits an
 * update so that a caller can compress the whole blocks itself.
 */
#include <algorithm>
#include <cstring>

#include "crypto/algorithms/block/blocktype.h"
#include "crypto/algorithms/sha1/digesttype.h"
#include "crypto/api/error.h"
#include "crypto/api/libctx.h"
#include "tn/symmetric.h"

static constexpr const char* kTarnModule = "crypto/algorithms/sha1/sha1type";

namespace {

void ReleaseDigest(TnAlgorithmObject* alg, void* localCtx)
{
    TarnStandardAlgDataRelease(alg, localCtx);
}

int Sha1Init(TnAlgorithmObject* alg)
{
    TarnDigestState* s = TarnDigestStateOf(alg);
    tarn::sha1::InitWith(s->sha1, s->initial);
    return 0;
}
int Sha1Update(TnAlgorithmObject* alg, const unsigned char* data, uint32_t len)
{
    // Null data counts as length 0, whatever len says.
    tarn::sha1::Update(TarnDigestStateOf(alg)->sha1, data, data ? len : 0);
    return 0;
}
int Sha1Final(TnAlgorithmObject* alg, unsigned char* out)
{
    TarnDigestState* s = TarnDigestStateOf(alg);
    // Either finish wipes only the running state; initial and variant survive for the next init.
    if (s->variant == TN_SHA1_VARIANT_FIPS186_G) {
        tarn::sha1::FinalUnpadded(s->sha1, out);
    } else {
        tarn::sha1::Final(s->sha1, out);
    }
    return 0;
}

}  // namespace

int TarnDigestUpdateAlongside(TnAlgorithmObject* digest, const unsigned char* data, uint32_t length,
                              TarnDigestAlongside* job)
{
    *job = TarnDigestAlongside{};
    const TarnDigestCtx* ctx = TarnDigestCtxOf(digest);
    // The callback identifies SHA-1 in both variants. Other digests, and null data, take the
    // ordinary path with an empty job.
    if (!ctx || ctx->update != Sha1Update || !data) return TnDigestUpdate(digest, data, length);
    tarn::sha1::State& s = TarnDigestStateOf(digest)->sha1;
    // The first update also checks the object's state.
    const uint32_t head = s.buffered ? std::min<uint32_t>(length, uint32_t(tarn::sha1::kBlockLen - s.buffered)) : 0;
    // Runs even when head is 0, for the sake of that check. With 20 bytes buffered and length 200,
    // head is 44, whole is 2 (128 bytes) and the tail is 28.
    int status = TnDigestUpdate(digest, data, head);
    const uint32_t whole = (length - head) / tarn::sha1::kBlockLen;
    const uint32_t wholeBytes = whole * uint32_t(tarn::sha1::kBlockLen);
    // The tail is under 64 bytes and meets an empty buffer whenever whole blocks remain, so it is
    // only copied and s.h stays as the skipped blocks need it.
    if (status == 0) status = TnDigestUpdate(digest, data + head + wholeBytes, length - head - wholeBytes);
    if (status != 0) return status;
    // The skipped blocks never pass through Absorb, yet the padding encodes the total length. The
    // job points into this state and into data, so the caller must compress it before the object
    // is updated or finalised again.
    s.count += wholeBytes;
    *job = TarnDigestAlongside{tarn::sha1::Compress, s.h, data + head, whole};
    return 0;
}

int TarnSetObjectDigest(void* handleAddress, int code, TnImplFunction impl, const char* module,
                        TarnDigestBlock** outBlock)
{
    auto* alg = handleAddress ? *static_cast<TnAlgorithmObject**>(handleAddress) : nullptr;
    int status = 0;
    if (code != TN_CODE_ALGORITHM_SET) {
        status = TN_ERROR_INVALID_TYPE;
    } else if (!alg) {
        status = TN_ERROR_NULL_ARG;
    } else if (alg->classByte == TARN_ALG_CLASS_MAC) {
        // A MAC object gets its own status; any other class already set, or an existing context,
        // means the object is not fresh.
        status = TN_ERROR_UNIMPLEMENTED;
    } else if (alg->classByte != 0 || alg->localCtx) {
        status = TN_ERROR_INVALID_ALG_OBJ;
    }
    if (status != 0) {
        TarnLogErrorFromContext(nullptr, alg, status, 0, TN_LOG_ORIGIN, module, "TarnSetObjectDigest", __LINE__,
                                nullptr);
        return status;
    }
    auto* block = static_cast<TarnDigestBlock*>(
        TARN_ALLOC_ZERO(TarnObjectLibCtx(alg), sizeof(TarnDigestBlock), TN_MEMORY_KEY_MATERIAL));
    if (!block) {
        // After a failed allocation the object is marked unusable, unlike the refusals above,
        // which leave it unchanged.
        alg->state = TARN_STATE_UNUSABLE;
        TarnLogErrorFromContext(nullptr, alg, TN_ERROR_MEMORY, 0, TN_LOG_ORIGIN, module, "TarnSetObjectDigest",
                                __LINE__, nullptr);
        return TN_ERROR_MEMORY;
    }
    block->ctx.impl = impl;
    // Context and state share one allocation, so this pointer refers into the same block. The
    // caller still has to set the callbacks, algorithm and digest length.
    block->ctx.state = &block->state;
    block->ctx.blockLength = 64;
    alg->classByte = TARN_ALG_CLASS_DIGEST;
    alg->localCtx = &block->ctx;
    alg->localCtxRelease = ReleaseDigest;
    *outBlock = block;
    return 0;
}

int TnAlgorithmImplGeneralSHA1(void* handleAddress, void* info, int code)
{
    const auto* gi = static_cast<const TnGeneralSHA1Info*>(info);
    // Info is checked only for the set code. Any other code is refused by TarnSetObjectDigest,
    // before gi is read.
    if (code == TN_CODE_ALGORITHM_SET &&
        (!gi || (gi->variant != TN_SHA1_VARIANT_STANDARD && gi->variant != TN_SHA1_VARIANT_FIPS186_G) ||
         !gi->initialValue || gi->initialValueLength != 20)) {
        TARN_LOG_ORIGIN(nullptr, handleAddress ? *static_cast<void**>(handleAddress) : nullptr,
                        TN_ERROR_INVALID_ASSOCIATED_INFO);
        return TN_ERROR_INVALID_ASSOCIATED_INFO;
    }
    TarnDigestBlock* block = nullptr;
    const int status = TarnSetObjectDigest(handleAddress, code, TnAlgorithmImplGeneralSHA1, kTarnModule, &block);
    if (status != 0) return status;
    // The value is converted into the block's own words, so the caller's bytes are not needed
    // afterwards. It has to precede Sha1Init, which starts from these words.
    TarnLoadChainingValue(block->state.initial, gi->initialValue, 5);
    block->state.variant = gi->variant;
    block->ctx.init = Sha1Init;
    block->ctx.update = Sha1Update;
    block->ctx.final = Sha1Final;
    block->ctx.algorithm = 1;
    block->ctx.digestLength = 20;
    Sha1Init(*static_cast<TnAlgorithmObject**>(handleAddress));
    TarnSetConfigured(*static_cast<void**>(handleAddress));
    return 0;
}

int TnAlgorithmImplSHA1(void* handleAddress, void* info, int code)
{
    if (code != TN_CODE_ALGORITHM_SET) {
        TARN_LOG_ORIGIN(nullptr, nullptr, TN_ERROR_INVALID_TYPE);
        return TN_ERROR_INVALID_TYPE;
    }
    if (info) {
        TARN_LOG_ORIGIN(nullptr, nullptr, TN_ERROR_INVALID_ASSOCIATED_INFO);
        return TN_ERROR_INVALID_ASSOCIATED_INFO;
    }
    // Spells the standard words as big-endian bytes, the form the general Impl reads: 0x67452301
    // becomes 67 45 23 01. A local array is enough because the bytes are converted during the
    // call.
    unsigned char iv[20];
    for (int i = 0; i < 5; ++i) {
        for (int b = 0; b < 4; ++b)
            iv[4 * i + b] = static_cast<unsigned char>(tarn::sha1::kInitialValue[i] >> (24 - 8 * b));
    }
    TnGeneralSHA1Info gi{TN_SHA1_VARIANT_STANDARD, iv, 20};
    const int status = TnAlgorithmImplGeneralSHA1(handleAddress, &gi, code);
    if (status == 0) {
        // Clones of the object are made again with the fixed-digest Impl.
        static_cast<TarnDigestCtx*>((*static_cast<TnAlgorithmObject**>(handleAddress))->localCtx)->impl =
            TnAlgorithmImplSHA1;
    }
    return status;
}
