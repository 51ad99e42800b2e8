/*
 * Sets up a digest object for SHA-256 by filling its context with callbacks that forward to the
 * hash core. The object's state keeps a chaining value beside the running hash: setup writes the
 * standard one, a caller may replace it, and each init starts from whatever is stored. A
 * replacement therefore takes effect at the next init.
 */
#include <cstring>

#include "crypto/algorithms/block/blocktype.h"
#include "crypto/algorithms/sha1/digesttype.h"
#include "crypto/api/error.h"
#include "tn/symmetric.h"

static constexpr const char* kTarnModule = "crypto/algorithms/sha256/sha256type";

namespace {

int Sha256Init(TnAlgorithmObject* alg)
{
    TarnDigestState* s = TarnDigestStateOf(alg);
    tarn::sha256::InitWith(s->sha256, s->initial);
    return 0;
}
int Sha256Update(TnAlgorithmObject* alg, const unsigned char* data, uint32_t len)
{
    // A null data pointer counts as zero bytes, whatever len says.
    tarn::sha256::Update(TarnDigestStateOf(alg)->sha256, data, data ? len : 0);
    return 0;
}
int Sha256Final(TnAlgorithmObject* alg, unsigned char* out)
{
    tarn::sha256::Final(TarnDigestStateOf(alg)->sha256, out);
    return 0;
}
int SetInitState(TnAlgorithmObject* alg, const TnItem* state)
{
    return SHA256SetDigestInitState(alg, state);
}

}  // namespace

int SHA256SetDigestInitState(TnAlgorithmObject* alg, const TnItem* state)
{
    static constexpr const char* kTarnModule = "crypto/algorithms/sha256/sha256impl";
    TarnDigestCtx* ctx = TarnDigestCtxOf(alg);
    // Only a context already configured for SHA-256 and exactly 32 bytes, eight 32-bit words, are
    // accepted; a refusal leaves the stored value as it was.
    if (!ctx || ctx->algorithm != 256 || !state || !state->data || state->len != 32) {
        TARN_LOG_ORIGIN(nullptr, alg, TN_ERROR_INVALID_ASSOCIATED_INFO);
        return TN_ERROR_INVALID_ASSOCIATED_INFO;
    }
    TarnLoadChainingValue(TarnDigestStateOf(alg)->initial, state->data, 8);
    return 0;
}

int TnAlgorithmImplSHA256(void* handleAddress, void* info, int code)
{
    // SHA-256 takes no parameters, so a non-null info is refused before the object is touched.
    if (code == TN_CODE_ALGORITHM_SET && info) {
        TARN_LOG_ORIGIN(nullptr, nullptr, TN_ERROR_INVALID_ASSOCIATED_INFO);
        return TN_ERROR_INVALID_ASSOCIATED_INFO;
    }
    TarnDigestBlock* block = nullptr;
    const int status = TarnSetObjectDigest(handleAddress, code, TnAlgorithmImplSHA256, kTarnModule, &block);
    if (status != 0) return status;
    // Has to precede the Sha256Init call below, which starts the hash from this copy.
    std::memcpy(block->state.initial, tarn::sha256::kInitialValue, 32);
    block->ctx.setInitialState = SetInitState;
    block->ctx.init = Sha256Init;
    block->ctx.update = Sha256Update;
    block->ctx.final = Sha256Final;
    block->ctx.algorithm = 256;
    block->ctx.digestLength = 32;
    Sha256Init(*static_cast<TnAlgorithmObject**>(handleAddress));
    TarnSetConfigured(*static_cast<void**>(handleAddress));
    return 0;
}
