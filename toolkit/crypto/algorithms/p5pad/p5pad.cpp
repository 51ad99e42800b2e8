// PKCS #5 block completion for block ciphers that keep whole blocks.
#include "crypto/algorithms/block/blocktype.h"
#include "crypto/algorithms/p5pad/p5padcheck.h"
#include "crypto/api/error.h"

static constexpr const char* kTarnModule = "crypto/algorithms/p5pad/p5pad";

namespace {

// Fills the block with the count of missing bytes: 5 held of 8 appends 03 03 03. With held at 0 a
// whole block of 08 is written, so that unpadding always finds a pad.
int P5Pad(TnAlgorithmObject* alg, void*, unsigned char* buffer, uint32_t held, uint32_t blockSize)
{
    // A full block leaves no room for a pad, and the count would be 0, which P5Unpad rejects.
    if (held >= blockSize) {
        TARN_LOG_ORIGIN(nullptr, alg, TN_ERROR_INVALID_INPUT_LENGTH);
        return TN_ERROR_INVALID_INPUT_LENGTH;
    }
    const unsigned char v = static_cast<unsigned char>(blockSize - held);
    for (uint32_t i = held; i < blockSize; ++i) buffer[i] = v;
    return 0;
}

// The last byte gives the pad length: a block of 8 ending in 03 03 03 yields 5 data bytes, one
// full of 08 yields 0. On a bad pad the output length is left unset.
int P5Unpad(TnAlgorithmObject* alg, void*, const unsigned char* lastBlock, uint32_t blockSize, uint32_t* outDataLength)
{
    // The whole block is checked in constant time: only the verdict branches.
    if (p5pad::PadMismatch(lastBlock, blockSize)) {
        TARN_LOG_ORIGIN(nullptr, alg, TN_ERROR_INVALID_PAD);
        return TN_ERROR_INVALID_PAD;
    }
    *outDataLength = blockSize - lastBlock[blockSize - 1];
    return 0;
}

}  // namespace

int TnPaddingPkcs5(void* object, void* info, int code)
{
    auto* alg = static_cast<TnAlgorithmObject*>(object);
    int status = 0;
    TarnCipherCtx* ctx = TarnCipherCtxOf(alg);
    // The order matters: alg is tested for null before its fields are read. An info that is null,
    // or points to a null pointer, means no parameters.
    if (code != TN_CODE_PADDING_SET) {
        status = TN_ERROR_INVALID_TYPE;
    } else if (!alg) {
        status = TN_ERROR_NULL_ARG;
    } else if (info && *static_cast<void**>(info)) {
        status = TN_ERROR_INVALID_ASSOCIATED_INFO;
    } else if (alg->classByte != TARN_ALG_CLASS_BLOCK_CIPHER || !ctx) {
        status = TN_ERROR_INVALID_TYPE;
    } else if (ctx->setupState != TARN_CIPHER_SETUP_FEEDBACK || ctx->inputBlockSize <= 1) {
        status = TN_ERROR_INVALID_SET;
    }
    if (status != 0) {
        // A refused set leaves the object unusable, except for a null argument.
        if (alg && status != TN_ERROR_NULL_ARG) alg->state = TARN_STATE_UNUSABLE;
        TARN_LOG_ORIGIN(nullptr, alg, status);
        return status;
    }
    ctx->pad = P5Pad;
    ctx->unpad = P5Unpad;
    // Feedback must be installed first, and this step forward makes a second padding call fail the
    // check above.
    ctx->setupState = TARN_CIPHER_SETUP_PADDING;
    alg->mode |= 0x80;
    return 0;
}
