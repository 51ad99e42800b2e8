// The copy coder and the coder-size answers of the secure-message family: how many bytes an
// encoder or decoder emits for an input of a given length, in 64 bits.
#include <cstring>

#include "crypto/algorithms/block/blocktype.h"
#include "crypto/api/error.h"
#include "crypto/api/opctx.h"
#include "ibe/postvane/common/pvobj.h"
#include "tn/crypto.h"

// Supplies a pass-through coder and two functions that tell how many bytes a coder emits for a
// 64-bit input length. TnAlgorithmImplCopy fills an algorithm object with a table of coder
// functions, which are then called through that table. Both size functions read sizes->input,
// write sizes->output and return TN_ERROR_BUFFER_TOO_SMALL as the sign of a good answer, so a
// caller must treat that status as success and any other as failure.
static constexpr const char* kTarnModule = "ibe/postvane/write/coders";

namespace {

// coder has to stay the first member: localCtx holds the address of the whole block, and code that
// knows just TarnCoderCtx reads it from there.
struct CopyBlock {
    TarnCoderCtx coder;
    unsigned char buffer[1];
};

// Gives the same answer for update and final. CopyFinal itself adds nothing, so a final call with
// 100 bytes yields the 100 that its data brings.
int CopySize(TnAlgorithmObject*, int kind, const unsigned char*, uint32_t n, uint32_t* out)
{
    if (kind < TARN_CALL_ENCODE_UPDATE || kind > TARN_CALL_DECODE_FINAL) return TN_ERROR_INVALID_CALL_ORDER;
    *out = n;
    return TN_SUCCESS;
}

int CopyInit(TnAlgorithmObject*)
{
    return TN_SUCCESS;
}

// Takes no output size, so the room must have been checked beforehand. memmove permits input and
// output to overlap, and a zero length leaves both pointers untouched.
int CopyUpdate(TnAlgorithmObject*, TnRandomObject*, const unsigned char* in, uint32_t length, unsigned char* out,
               uint32_t* outLength)
{
    if (length) std::memmove(out, in, length);
    *outLength = length;
    return TN_SUCCESS;
}

int CopyFinal(TnAlgorithmObject*, TnRandomObject*, unsigned char*, uint32_t* outLength)
{
    *outLength = 0;
    return TN_SUCCESS;
}

bool ValidKind(int kind)
{
    return kind >= 1 && kind <= 4;
}

}  // namespace

int TnAlgorithmImplCopy(void* handleAddress, void* info, int code)
{
    auto* alg = handleAddress ? *static_cast<TnAlgorithmObject**>(handleAddress) : nullptr;
    int status = TN_SUCCESS;
    // A classByte other than 0 means the object already has an implementation, so a second set is
    // refused. A null object gives TN_ERROR_NULL_ARG if the code is right, and
    // TN_ERROR_INVALID_TYPE otherwise.
    if (code != TN_CODE_ALGORITHM_SET || !alg || alg->classByte != 0) {
        status = alg || code != TN_CODE_ALGORITHM_SET ? TN_ERROR_INVALID_TYPE : TN_ERROR_NULL_ARG;
    } else if (info) {
        status = TN_ERROR_INVALID_ASSOCIATED_INFO;
    }
    if (status != TN_SUCCESS) {
        TARN_LOG_ORIGIN(nullptr, alg, status);
        return status;
    }
    auto* b = static_cast<CopyBlock*>(TarnAllocAlgData(alg, sizeof(CopyBlock), "TnAlgorithmImplCopy", __LINE__));
    if (!b) {
        TARN_LOG_ORIGIN(nullptr, alg, TN_ERROR_MEMORY);
        return TN_ERROR_MEMORY;
    }
    b->coder.getOutputSize = CopySize;
    b->coder.encodeInit = CopyInit;
    b->coder.encodeUpdate = CopyUpdate;
    b->coder.encodeFinal = CopyFinal;
    b->coder.decodeInit = CopyInit;
    b->coder.decodeUpdate = CopyUpdate;
    b->coder.decodeFinal = CopyFinal;
    b->coder.buffer = b->buffer;
    b->coder.chunkIn = 1;
    b->coder.chunkOut = 1;
    alg->classByte = TARN_ALG_CLASS_CODER;
    alg->localCtx = b;
    alg->localCtxRelease = TarnStandardAlgDataRelease;
    TarnSetConfigured(alg);
    return TN_SUCCESS;
}

int CreateEncodeDecodeCopyObject(TnLibCtx* libCtx, TnImplFunction impl, void* info, TnAlgorithmObject** outObject)
{
    int status = TnCreateAlgorithmObject(libCtx, impl, info, outObject);
    if (status != TN_SUCCESS) TARN_LOG_APPEND(libCtx, nullptr, status);
    return status;
}

int TarnCopyGetEncodeDecodeSize(TnAlgorithmObject* coder, void*, int kind, TarnCoderSizes* sizes)
{
    if (!ValidKind(kind) || !sizes) {
        TARN_LOG_ORIGIN(nullptr, coder, TN_ERROR_INVALID_CALL_ORDER);
        return TN_ERROR_INVALID_CALL_ORDER;
    }
    sizes->output = sizes->input;
    return TN_ERROR_BUFFER_TOO_SMALL;
}

// Extends the coder's 32-bit answers to 64 bits. If 48 bytes encode to 66 and none to 0, an input
// of 100 gives two groups and 4 left over: 2 * 66 plus the coder's answer for 4.
int TarnBase64GetEncodeDecodeSize(TnAlgorithmObject* coder, void*, int kind, TarnCoderSizes* sizes)
{
    auto* ctx = coder ? static_cast<TarnCoderCtx*>(coder->localCtx) : nullptr;
    if (!ValidKind(kind) || !sizes || !ctx || !ctx->getOutputSize) {
        TARN_LOG_ORIGIN(nullptr, coder, TN_ERROR_INVALID_CALL_ORDER);
        return TN_ERROR_INVALID_CALL_ORDER;
    }
    // The coder answers in 32 bits; its formulas repeat with every whole group of input (a line
    // of input bytes when encoding, four characters when decoding), so a 64-bit length is split
    // into whole groups and a remainder that the coder answers itself.
    bool encode = kind <= 2;
    uint64_t group = encode ? ctx->chunkIn : 4;
    // A coder without a useful chunk size gets 48, a multiple of 3, so that a group encodes to
    // whole Base64 quanta without padding.
    if (group <= 1) group = 48;
    uint64_t groups = sizes->input / group;
    uint32_t rest = static_cast<uint32_t>(sizes->input % group);
    uint32_t withGroup = 0, alone = 0, answer = 0;
    // Groups are measured with the update kind, so that what a final call adds is not multiplied.
    // Subtracting the answer for no input removes whatever the coder would emit regardless of the
    // group.
    int status = ctx->getOutputSize(coder, encode ? 1 : 3, nullptr, static_cast<uint32_t>(group), &withGroup);
    if (status == TN_SUCCESS) status = ctx->getOutputSize(coder, encode ? 1 : 3, nullptr, 0, &alone);
    // The remainder is asked with the caller's own kind, which brings in the closing output of a
    // final call exactly once.
    if (status == TN_SUCCESS) status = ctx->getOutputSize(coder, kind, nullptr, rest, &answer);
    if (status != TN_SUCCESS) {
        TARN_LOG_APPEND(nullptr, coder, status);
        return status;
    }
    sizes->output = groups * (withGroup - alone) + answer;
    return TN_ERROR_BUFFER_TOO_SMALL;
}
