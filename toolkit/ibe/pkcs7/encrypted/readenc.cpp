// The encrypted-data reader: checks the fixed prefix, builds the content cipher from the algorithm
// identifier with the caller's key, and decrypts the OCTET STRING chunks of the encrypted content
// as they arrive, holding back the last block until the end-of-contents shows whether it ends the
// content.
#include <cstring>

#include "crypto/api/error.h"
#include "crypto/api/opctx.h"
#include "ibe/pkcs7/encrypted/indef.h"
#include "providers/der/source/dercoder.h"
#include "tn/algorithm.h"
#include "tn/crypto.h"
#include "tn/dercoders.h"
#include "tn/key.h"
#include "tn/memory.h"

// Decrypts encrypted content whose length is not known beforehand and which arrives in pieces.
// TarnP7ReadEncIndefInit must come first; Update and Final both feed ReadSteps, which drives
// ctx->state through prefix, algorithm, content marker, chunks, final decryption and trailer. What
// a split element needs lives in the context, so a call may stop in the middle of one and the next
// call goes on there. The output size is worked out before ciphertext reaches the cipher, so a
// buffer that is too small only costs a repeated call with the input not yet consumed.
static constexpr const char* kTarnModule = "ibe/pkcs7/encrypted/readenc";

namespace {

int Fail(const void* object, int status)
{
    TARN_LOG_ORIGIN(nullptr, TarnIsObject(object) ? object : nullptr, status);
    return status;
}

// The key length an algorithm number stands for; 0 where the key object decides.
uint32_t KeyLengthOf(uint32_t algorithm)
{
    switch (algorithm) {
        case TN_DER_ALG_AES128_CBC:
            return 16;
        case TN_DER_ALG_AES256_CBC:
            return 32;
        case TN_DER_ALG_3DES_EDE_CBC:
            return 24;
        default:
            return 0;
    }
}

// The identifier is whole in ctx->element: make the cipher, find its key Param and start
// decrypting with the caller's key.
int StartCipher(TnPkcs7Object* object, TarnP7EncCtx* ctx)
{
    TnLibCtx* lib = object->header.libCtx;
    const TarnP7ReadTable* r = object->read;
    const unsigned char* der = ctx->element.buffer;
    auto derLength = static_cast<uint32_t>(ctx->element.totalSize);
    TnBerInfo ber{r->coders, r->coderCount, der, derLength};
    TnDestroyAlgorithmObject(&ctx->cipher);
    int status = TnCreateAlgorithmObject(lib, TnAlgorithmImplAlgId, &ber, &ctx->cipher);
    if (status == TN_SUCCESS) {
        ctx->blockSize = TarnCipherBlockSize(ctx->cipher);
        // A block size of 0 is refused here because DetermineReadOutputSize divides by it.
        if (ctx->blockSize == 0) status = TN_ERROR_UNKNOWN_BER;
    }
    if (status == TN_SUCCESS) {
        TnFree(lib, &ctx->algId);
        status = TnMalloc(lib, derLength, 0, &ctx->algId);
        if (status == TN_SUCCESS) {
            // The bytes are copied because ReadSteps clears the collector that der points into as
            // soon as this method has succeeded.
            std::memcpy(ctx->algId, der, derLength);
            ctx->algIdLength = derLength;
        }
    }
    Asn1AlgorithmId* algId = nullptr;
    if (status == TN_SUCCESS) status = TarnDecodeAlgIdCreate(lib, der, derLength, &algId);
    TnParamFunction keyParam = nullptr;
    uint32_t algorithm = 0;
    // Each coder is asked whether it knows the OID: TN_ERROR_UNKNOWN_BER passes the question on to
    // the next one, another error ends the search, and the first that answers with a key Param
    // wins.
    for (uint32_t i = 0; status == TN_SUCCESS && i < r->coderCount && !keyParam; ++i) {
        TnDerCoderMatchInfo match{lib, algId->oid->data, algId->oid->length, 2, &algorithm, nullptr, nullptr};
        int found = r->coders[i](&match, nullptr, TN_DER_CODER_MATCH_OID);
        if (found == TN_ERROR_UNKNOWN_BER) continue;
        if (found != TN_SUCCESS) status = found;
        keyParam = reinterpret_cast<TnParamFunction>(match.further1);
    }
    Asn1AlgorithmId_free(algId);
    if (status == TN_SUCCESS && !keyParam) status = TN_ERROR_UNKNOWN_BER;
    // The callback gets no buffer to fill; whether or not it ran, the key is taken from
    // ctx->specifiedKey, and a null there ends in TN_ERROR_NO_KEY.
    if (status == TN_SUCCESS && ctx->keySource) status = ctx->keySource(object, nullptr, nullptr, 0);
    if (status == TN_SUCCESS && !ctx->specifiedKey) status = TN_ERROR_NO_KEY;
    // The identifier names the key size; a key of another size would quietly select another cipher.
    uint32_t expected = KeyLengthOf(algorithm);
    // For TN_DER_ALG_AES128_CBC expected is 16, so a 32-byte key is refused; an algorithm outside
    // the table gives 0 and leaves the length to the key object.
    if (status == TN_SUCCESS && expected && ctx->specifiedKeyLength != expected) status = TN_ERROR_INVALID_KEY_LENGTH;
    TnDestroyKeyObject(&ctx->key);
    if (status == TN_SUCCESS) status = TnCreateKeyObject(lib, TnKeyImplDefault, nullptr, &ctx->key);
    TnItem item{ctx->specifiedKey, ctx->specifiedKeyLength};
    if (status == TN_SUCCESS) status = TnSetKeyParam(ctx->key, keyParam, &item);
    if (status == TN_SUCCESS) status = TnDecryptInit(ctx->cipher, ctx->key);
    if (status != TN_SUCCESS) {
        TARN_LOG_APPEND(nullptr, object, status);
        return status;
    }
    ctx->keyParam = keyParam;
    return TN_SUCCESS;
}

// The plaintext that decrypting the available input can release: while more may follow, the last
// whole block stays with the cipher for the block completion; at the end of the chunks it comes
// out as well.
uint64_t DetermineReadOutputSize(TnPkcs7Object* object, const TarnP7EncCtx* ctx, const unsigned char* data,
                                 uint32_t dataLength)
{
    TnLibCtx* lib = object->header.libCtx;
    uint64_t total = TarnCipherHeldBytes(ctx->cipher);
    bool end = false;
    bool walk = true;
    uint32_t pos = 0;
    uint64_t left = ctx->inChunk ? ctx->chunkLeft : 0;
    if (!ctx->inChunk && ctx->element.collected > 0) {
        // A chunk header split over calls: its first bytes wait in the collector.
        unsigned char header[16];
        uint32_t have = ctx->element.collected < sizeof header ? ctx->element.collected : sizeof header;
        std::memcpy(header, ctx->element.buffer, have);
        uint32_t room = static_cast<uint32_t>(sizeof header) - have;
        uint32_t more = dataLength < room ? dataLength : room;
        std::memcpy(header + have, data, more);
        uint32_t tag = 0, fieldSize = 0, low = 0, high = 0;
        walk = TarnDecodeTagAndLen(lib, header, have + more, &tag, &fieldSize, &low, &high, 4) == TN_SUCCESS;
        if (walk) {
            // pos is where the content starts in data. With 04 waiting in the collector and 82 01
            // 00 arriving, fieldSize is 3 and have is 1, so pos is 3 and left is 256.
            pos = 1 + fieldSize - have;
            left = low | static_cast<uint64_t>(high) << 32;
        }
    }
    while (walk) {
        uint32_t avail = pos < dataLength ? dataLength - pos : 0;
        if (left > 0) {
            if (left >= avail) {
                total += avail;
                break;
            }
            total += left;
            pos += static_cast<uint32_t>(left);
            left = 0;
        }
        if (pos >= dataLength) break;
        // A zero where a chunk header would start is the first byte of the end-of-contents, so the
        // block held back will be released in this call too.
        if (data[pos] == 0) {
            end = true;
            break;
        }
        uint32_t tag = 0, fieldSize = 0, low = 0, high = 0;
        // A header cut off by the end of the input just ends the estimate; one that is malformed
        // is reported later, when ReadSteps collects it.
        if (TarnDecodeTagAndLen(lib, data + pos, dataLength - pos, &tag, &fieldSize, &low, &high, 4) != TN_SUCCESS)
            break;
        pos += 1 + fieldSize;
        left = low | static_cast<uint64_t>(high) << 32;
    }
    uint64_t b = ctx->blockSize;
    uint64_t estimate = b * (total / b);
    // With 16-byte blocks, 50 bytes give 48, since the 2 extra bytes show that the third block is
    // not the last; exactly 48 give 32. When the end has been seen a block is added back, so 48
    // give 48, an upper bound because the block completion is still counted in it.
    if (b > 1 && total > 0 && total % b == 0) estimate -= b;
    if (end && b > 1) estimate += b;
    return estimate;
}

// Runs the states as a row of ifs, so one call can pass through several of them and stops where
// the input runs out. Except for a buffer that is too small, where outLength carries the size
// needed, it reports what was consumed and written even when it fails.
int ReadSteps(TnPkcs7Object* object, TarnP7EncCtx* ctx, const unsigned char* data, uint32_t dataLength,
              uint32_t* consumed, unsigned char* output, uint32_t outputSize, uint32_t* outLength)
{
    TnLibCtx* lib = object->header.libCtx;
    uint32_t pos = 0;
    uint32_t out = 0;
    int status = TN_SUCCESS;
    auto leave = [&](int result) {
        *consumed = pos;
        *outLength = out;
        return result;
    };
    // Collects the next element (whole, or its header) into ctx->element; false while it is not
    // whole yet or when the input is refused (then `status` says why).
    auto collect = [&](uint32_t tag, int whole) {
        uint32_t taken = 0;
        status = TarnGetNextDerElement(lib, data + pos, dataLength - pos, 0, tag, whole, &ctx->element, &taken);
        pos += taken;
        if (status != TN_SUCCESS) TARN_LOG_APPEND(nullptr, object, status);
        return status == TN_SUCCESS && ctx->element.complete;
    };
    if (ctx->state == kTarnEncInitialised) ctx->state = kTarnEncPrefix;
    if (ctx->state == kTarnEncPrefix) {
        // prefixMatched carries over between calls: with a 20-byte prefix and 8 bytes matched
        // earlier, at most 12 are compared now. A mismatch consumes nothing.
        uint32_t want = ctx->prefixLength - ctx->prefixMatched;
        uint32_t take = dataLength - pos < want ? dataLength - pos : want;
        if (std::memcmp(data + pos, ctx->prefix + ctx->prefixMatched, take) != 0)
            return leave(Fail(object, TN_ERROR_INVALID_ENCODING));
        ctx->prefixMatched += take;
        pos += take;
        if (ctx->prefixMatched < ctx->prefixLength) return leave(TN_SUCCESS);
        TarnClearDerElement(&ctx->element);
        ctx->state = kTarnEncAlgorithm;
    }
    if (ctx->state == kTarnEncAlgorithm) {
        if (pos == dataLength) return leave(TN_SUCCESS);
        if (!collect(0x30, 1)) return leave(status);
        status = StartCipher(object, ctx);
        if (status != TN_SUCCESS) return leave(status);
        TarnClearDerElement(&ctx->element);
        ctx->state = kTarnEncContentMarker;
    }
    if (ctx->state == kTarnEncContentMarker) {
        static const unsigned char kMarker[2] = {0x80, 0x80};
        while (pos < dataLength && ctx->markerMatched < 2) {
            if (data[pos] != kMarker[ctx->markerMatched]) return leave(Fail(object, TN_ERROR_INVALID_ENCODING));
            ++ctx->markerMatched;
            ++pos;
        }
        if (ctx->markerMatched < 2) return leave(TN_SUCCESS);
        ctx->inChunk = false;
        ctx->state = kTarnEncChunks;
    }
    // Checked before the first chunk reaches the cipher, so that a refused call leaves the cipher
    // as it was. Prefix, identifier and marker bytes may already be taken, which is why *consumed
    // is set here too.
    if (ctx->state == kTarnEncChunks || ctx->state == kTarnEncDecryptFinal) {
        uint64_t needed = DetermineReadOutputSize(object, ctx, data + pos, dataLength - pos);
        if (ctx->state == kTarnEncDecryptFinal && ctx->blockSize > 1) needed = ctx->blockSize;
        if (needed > 0xFFFFFFFFull) return leave(Fail(object, TN_ERROR_INVALID_INPUT_LENGTH));
        if (outputSize < needed) {
            *consumed = pos;
            *outLength = static_cast<uint32_t>(needed);
            return TN_ERROR_BUFFER_TOO_SMALL;
        }
    }
    // Gives the cipher a valid address to go with a room of 0 when there is no output left.
    unsigned char scratch[1];
    while (ctx->state == kTarnEncChunks && pos < dataLength) {
        if (!ctx->inChunk) {
            // The collector must be empty for a zero to mean the end: after a header split behind
            // its 04, a zero is the length byte of an empty chunk.
            if (ctx->element.collected == 0 && data[pos] == 0) {
                ctx->state = kTarnEncDecryptFinal;
                break;
            }
            if (!collect(0x04, 0)) {
                if (status != TN_SUCCESS) return leave(status);
                break;
            }
            ctx->chunkLeft = ctx->element.contentLength;
            ctx->inChunk = ctx->chunkLeft > 0;
            TarnClearDerElement(&ctx->element);
            continue;
        }
        uint32_t avail = dataLength - pos;
        uint32_t take = ctx->chunkLeft < avail ? static_cast<uint32_t>(ctx->chunkLeft) : avail;
        uint32_t written = 0;
        unsigned char* target = output && outputSize > out ? output + out : scratch;
        uint32_t room = output && outputSize > out ? outputSize - out : 0;
        status = TnDecryptUpdate(ctx->cipher, nullptr, data + pos, take, target, room, &written);
        if (status != TN_SUCCESS) {
            TARN_LOG_APPEND(nullptr, object, status);
            return leave(status);
        }
        out += written;
        pos += take;
        ctx->chunkLeft -= take;
        if (ctx->chunkLeft == 0) ctx->inChunk = false;
    }
    if (ctx->state == kTarnEncDecryptFinal) {
        uint32_t written = 0;
        unsigned char* target = output && outputSize > out ? output + out : scratch;
        uint32_t room = output && outputSize > out ? outputSize - out : 0;
        // No new input goes in; this releases the block the cipher held back, without its
        // completion.
        status = TnDecryptFinal(ctx->cipher, nullptr, nullptr, 0, target, room, &written);
        if (status != TN_SUCCESS) {
            TARN_LOG_APPEND(nullptr, object, status);
            return leave(status);
        }
        out += written;
        ctx->state = kTarnEncTrailer;
    }
    if (ctx->state == kTarnEncTrailer) {
        // The zero that ended the chunks was only looked at, not taken, so it is counted here with
        // the rest of the trailer. Bytes after the trailer are left unconsumed for the caller.
        while (pos < dataLength && ctx->trailerCount > 0) {
            if (data[pos] != 0) return leave(Fail(object, TN_ERROR_INVALID_ENCODING));
            ++pos;
            --ctx->trailerCount;
        }
        if (ctx->trailerCount == 0) ctx->state = kTarnEncDone;
    }
    return leave(TN_SUCCESS);
}

}  // namespace

// Accepted only on a context just created; the trailer count set here is what
// TarnP7ReadEncIndefFinal later tests for completeness.
int TarnP7ReadEncIndefInit(TnPkcs7Object* object)
{
    TarnP7EncCtx* ctx = TarnP7EncCtxOf(object);
    if (ctx->state != kTarnEncCreated) return Fail(object, TN_ERROR_INVALID_CALL_ORDER);
    ctx->trailerCount = TARN_P7_ENC_TRAILER_LENGTH;
    ctx->state = kTarnEncInitialised;
    return TN_SUCCESS;
}

// After TN_ERROR_BUFFER_TOO_SMALL the caller repeats the call with the input behind *consumed and
// at least *outLength bytes of output. Once the trailer has been read, further input is accepted
// but none of it is consumed.
int TarnP7ReadEncIndefUpdate(TnPkcs7Object* object, const unsigned char* data, uint32_t dataLength, uint32_t* consumed,
                             unsigned char* output, uint32_t outputSize, uint32_t* outLength)
{
    *consumed = 0;
    *outLength = 0;
    TarnP7EncCtx* ctx = TarnP7EncCtxOf(object);
    if (!data) dataLength = 0;
    if (!output) outputSize = 0;
    if (ctx->state == kTarnEncCreated || ctx->state == kTarnEncFinished)
        return Fail(object, TN_ERROR_INVALID_CALL_ORDER);
    if (dataLength == 0 || ctx->state == kTarnEncDone) return TN_SUCCESS;
    return ReadSteps(object, ctx, data, dataLength, consumed, output, outputSize, outLength);
}

// If the trailer is already complete, the given input is not looked at and *consumed stays 0.
// Otherwise the input must complete it, or the message counts as cut short; a buffer that is too
// small leaves the state open for another try.
int TarnP7ReadEncIndefFinal(TnPkcs7Object* object, const unsigned char* data, uint32_t dataLength, uint32_t* consumed,
                            unsigned char* output, uint32_t outputSize, uint32_t* outLength)
{
    *consumed = 0;
    *outLength = 0;
    TarnP7EncCtx* ctx = TarnP7EncCtxOf(object);
    if (ctx->state == kTarnEncCreated || ctx->state == kTarnEncFinished)
        return Fail(object, TN_ERROR_INVALID_CALL_ORDER);
    if (ctx->trailerCount > 0) {
        int status = TarnP7ReadEncIndefUpdate(object, data, dataLength, consumed, output, outputSize, outLength);
        if (status != TN_SUCCESS) return status;
        if (ctx->trailerCount > 0) return Fail(object, TN_ERROR_INVALID_INPUT);
    }
    ctx->state = kTarnEncFinished;
    return TN_SUCCESS;
}
