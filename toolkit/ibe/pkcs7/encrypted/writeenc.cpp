// The encrypted-data writer: the fixed prefix and the algorithm identifier with the first output,
// then one OCTET STRING of ciphertext per call that releases any, and the end-of-contents
// trailer with the last. Nothing needs the content length in advance.
#include <cstring>

#include "crypto/api/error.h"
#include "ibe/pkcs7/encrypted/indef.h"
#include "tn/crypto.h"
#include "tn/key.h"
#include "tn/memory.h"

// Encrypts content of unknown length into a chunked, open-ended encoding. TarnP7EncIndefWriteInit
// supplies the key if there is none and keys the cipher; the update and final calls then share
// WriteOne, which lets Plan compute the output size before the cipher is touched. ctx->carried
// mirrors how many input bytes the cipher is holding, and Plan is right only while the two agree.
static constexpr const char* kTarnModule = "ibe/pkcs7/encrypted/writeenc";

namespace {

int Fail(const void* object, int status)
{
    TARN_LOG_ORIGIN(nullptr, TarnIsObject(object) ? object : nullptr, status);
    return status;
}

struct WritePlan {
    uint32_t released;  // ciphertext bytes this call releases
    uint32_t carried;   // input bytes held back afterwards
    uint64_t needed;    // output bytes of the call, trailer excluded
};

// With 16-byte blocks, 10 bytes carried and 30 new ones, d is 40: an update releases 32 and
// carries 8, while a final call releases 48. A final call on exactly 32 bytes also releases 48,
// because the block completion then fills a block of its own.
WritePlan Plan(const TarnP7EncCtx* ctx, uint32_t dataLength)
{
    WritePlan plan{};
    uint64_t d = static_cast<uint64_t>(ctx->carried) + dataLength;
    uint64_t b = ctx->blockSize ? ctx->blockSize : 1;
    uint64_t n = d / b;
    if (ctx->finalFlag && b != 1) ++n;
    uint64_t released = n * b;
    plan.carried = released < d && !ctx->finalFlag ? static_cast<uint32_t>(d - released) : 0;
    plan.released = static_cast<uint32_t>(released);
    if (ctx->state == kTarnEncInitialised) plan.needed = ctx->prefixLength + ctx->algIdLength + 2;
    // No chunk is written when nothing is released; 32 released bytes need 34, with one byte each
    // for tag and length.
    if (released > 0) plan.needed += 1 + TarnP7LengthSize(released) + released;
    // Released bytes fit 32 bits whenever the needed size does; the caller checks that below.
    if (released > 0xFFFFFFFFull) plan.needed = UINT64_MAX;
    return plan;
}

// A buffer that is too small is answered with the size needed, before the cipher or the context
// changes, so the same input can be given again. reserve is counted in that size but not written
// here, and on success *outLength leaves it out.
int WriteOne(TnPkcs7Object* object, TnRandomObject* random, const unsigned char* data, uint32_t dataLength,
             unsigned char* output, uint32_t outputSize, uint32_t* outLength, uint32_t reserve)
{
    TarnP7EncCtx* ctx = TarnP7EncCtxOf(object);
    if (ctx->state != kTarnEncInitialised && ctx->state != kTarnEncStreaming)
        return Fail(object, TN_ERROR_INVALID_CALL_ORDER);
    if (!data) dataLength = 0;
    if (!output) outputSize = 0;
    WritePlan plan = Plan(ctx, dataLength);
    uint64_t total = plan.needed + reserve;
    if (total > 0xFFFFFFFFull) return Fail(object, TN_ERROR_INVALID_INPUT_LENGTH);
    *outLength = static_cast<uint32_t>(total);
    if (outputSize < total) return TN_ERROR_BUFFER_TOO_SMALL;
    uint32_t n = 0;
    if (ctx->state == kTarnEncInitialised) {
        std::memcpy(output, ctx->prefix, ctx->prefixLength);
        n = ctx->prefixLength;
        std::memcpy(output + n, ctx->algId, ctx->algIdLength);
        n += ctx->algIdLength;
        output[n++] = 0x80;
        output[n++] = 0x80;
    }
    if (plan.released > 0) n += TarnP7PutHeader(output + n, 0x04, plan.released);
    // A call that releases nothing still hands its input to the cipher, which holds it back.
    unsigned char scratch[1];
    unsigned char* cipherOut = plan.released > 0 ? output + n : scratch;
    uint32_t produced = 0;
    auto op = ctx->finalFlag ? TnEncryptFinal : TnEncryptUpdate;
    int status = op(ctx->cipher, random, data, dataLength, cipherOut, plan.released, &produced);
    // The chunk header with plan.released as its length is already in the output, so a different
    // count from the cipher would make the encoding wrong.
    if (status == TN_SUCCESS && produced != plan.released) status = TN_ERROR_GENERAL;
    if (status != TN_SUCCESS) {
        *outLength = 0;
        TARN_LOG_APPEND(nullptr, object, status);
        return status;
    }
    // Leaving kTarnEncInitialised only now means the prefix and identifier go out with the first
    // call that succeeds.
    ctx->carried = plan.carried;
    ctx->state = kTarnEncStreaming;
    *outLength = n + produced;
    return TN_SUCCESS;
}

}  // namespace

int TarnP7EncIndefWriteInit(TnPkcs7Object* object, const TarnP7Support* support)
{
    TarnP7EncCtx* ctx = TarnP7EncCtxOf(object);
    if (ctx->state != kTarnEncCreated || !ctx->cipher) return Fail(object, TN_ERROR_INVALID_CALL_ORDER);
    TnLibCtx* lib = object->header.libCtx;
    int status = TN_SUCCESS;
    if (!ctx->key) {
        // Rounds up to whole bytes: 128 bits give 16.
        uint32_t length = (ctx->keyBits + 7) / 8;
        unsigned char* bytes = nullptr;
        status = TnMalloc(lib, length ? length : 1, TN_MEMORY_KEY_MATERIAL, &bytes);
        if (status == TN_SUCCESS) status = ctx->keySource(object, support->random, bytes, length);
        if (status == TN_SUCCESS) status = TnCreateKeyObject(lib, TnKeyImplDefault, nullptr, &ctx->key);
        TnItem item{bytes, length};
        if (status == TN_SUCCESS) status = TnSetKeyParam(ctx->key, ctx->keyParam, &item);
        // The provider wipes key material as it frees it.
        TnFree(lib, &bytes);
        // A key object without its key value is not kept, since the next call would take a
        // non-null ctx->key as ready.
        if (status != TN_SUCCESS) TnDestroyKeyObject(&ctx->key);
    }
    if (status == TN_SUCCESS) status = TnEncryptInit(ctx->cipher, ctx->key);
    if (status != TN_SUCCESS) {
        TARN_LOG_APPEND(nullptr, object, status);
        return status;
    }
    ctx->carried = 0;
    ctx->finalFlag = 0;
    ctx->state = kTarnEncInitialised;
    return TN_SUCCESS;
}

int TarnP7EncIndefWriteUpdate(TnPkcs7Object* object, TnRandomObject* random, const unsigned char* data,
                              uint32_t dataLength, unsigned char* output, uint32_t outputSize, uint32_t* outLength)
{
    *outLength = 0;
    return WriteOne(object, random, data, dataLength, output, outputSize, outLength, 0);
}

int TarnP7EncIndefWriteFinal(TnPkcs7Object* object, TnRandomObject* random, const unsigned char* data,
                             uint32_t dataLength, unsigned char* output, uint32_t outputSize, uint32_t* outLength)
{
    *outLength = 0;
    TarnP7EncCtx* ctx = TarnP7EncCtxOf(object);
    // Plan and WriteOne read the flag, so it is set first; it is taken back on failure, or a later
    // update would be planned as the final one.
    ctx->finalFlag = 1;
    int status = WriteOne(object, random, data, dataLength, output, outputSize, outLength, ctx->trailerCount);
    if (status != TN_SUCCESS) {
        ctx->finalFlag = 0;
        return status;
    }
    // WriteOne has checked the room for these zeros through its reserve argument.
    std::memset(output + *outLength, 0, ctx->trailerCount);
    *outLength += ctx->trailerCount;
    ctx->trailerCount = 0;
    ctx->state = kTarnEncFinished;
    return TN_SUCCESS;
}
