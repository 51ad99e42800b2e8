// The two encrypted-data types: their Impls, the context record they share, its parameters and
// the key sources.
#include <cstring>

#include "crypto/api/error.h"
#include "crypto/api/libctx.h"
#include "ibe/pkcs7/encrypted/indef.h"
#include "tn/algorithm.h"
#include "tn/key.h"
#include "tn/memory.h"
#include "tn/random.h"

// Sets up the encrypted-data writer and reader and receives their cipher and key. Both types share
// one context record, which starts with a key source: random bytes for the writer, an error for
// the reader. Giving a key clears that source. A writer takes its cipher first and then, if
// wanted, a key, both before initialisation; a reader learns the algorithm from the message and
// only stores the key bytes until then. The streaming itself is done by the functions the Impls
// install.
static constexpr const char* kTarnModule = "ibe/pkcs7/encrypted/indeftype";

// The parts add up to 2 + 11 + 2 + 2 + 3 + 2 + 11 = 33 bytes. A length byte of 0x80 marks an
// indefinite length, so the writer can send this start before it knows the size of the content.
const unsigned char kTarnP7EncPrefix[TARN_P7_ENC_PREFIX_LENGTH] = {
    0x30, 0x80,                                                        // ContentInfo
    0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x06,  // id-encryptedData
    0xA0, 0x80,                                                        // [0] EXPLICIT
    0x30, 0x80,                                                        // EncryptedData
    0x02, 0x01, 0x00,                                                  // version 0
    0x30, 0x80,                                                        // EncryptedContentInfo
    0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x01,  // id-data
};

namespace {

int Fail(const void* object, int status)
{
    TARN_LOG_ORIGIN(nullptr, TarnIsObject(object) ? object : nullptr, status);
    return status;
}

// Installed by both Impls. Members a type never filled in are still null from the zeroed
// allocation. The prefix points to the static table and is not freed.
void DestroyCtx(TnPkcs7Object* object, void* typeCtx)
{
    auto* ctx = static_cast<TarnP7EncCtx*>(typeCtx);
    TnLibCtx* lib = object->header.libCtx;
    TnFree(lib, &ctx->algId);
    TnFree(lib, &ctx->specifiedKey);
    TnFree(lib, &ctx->element.buffer);
    TnDestroyKeyObject(&ctx->key);
    TnDestroyAlgorithmObject(&ctx->cipher);
    TnFree(lib, &ctx);
}

// The record comes zeroed, and the parameter functions rely on that: a null cipher, key or
// specifiedKey means that it has not been set yet. It is allocated as key material because it
// leads to keys.
TarnP7EncCtx* NewCtx(TnPkcs7Object* object, TarnP7KeySource source)
{
    auto* ctx = static_cast<TarnP7EncCtx*>(
        TARN_ALLOC_ZERO(object->header.libCtx, sizeof(TarnP7EncCtx), TN_MEMORY_KEY_MATERIAL));
    if (!ctx) return nullptr;
    ctx->keySource = source;
    ctx->prefix = kTarnP7EncPrefix;
    ctx->prefixLength = TARN_P7_ENC_PREFIX_LENGTH;
    ctx->trailerCount = TARN_P7_ENC_TRAILER_LENGTH;
    ctx->state = kTarnEncCreated;
    return ctx;
}

}  // namespace

// Also requires the context, so that after a true result TarnP7EncCtxOf can be used without a null
// check.
bool TarnP7IsEncWriter(const TnPkcs7Object* object)
{
    return TarnIsP7(object) && object->role == TARN_P7_ROLE_WRITER && object->typeMarker == TN_P7_ENCRYPTED_DATA &&
           object->typeCtx;
}

// The reader has its own marker word, so the two types differ in typeMarker as well as in role.
bool TarnP7IsEncReader(const TnPkcs7Object* object)
{
    return TarnIsP7(object) && object->role == TARN_P7_ROLE_READER && object->typeMarker == TARN_P7_ENC_READER_KIND &&
           object->typeCtx;
}

int TnPkcs7ImplWriteEncryptedIndef(void* handleAddress, void* info, int code)
{
    int status = TN_SUCCESS;
    TnPkcs7Object* object = TarnP7ImplCheck(handleAddress, code, &status);
    if (!object) return status;
    if (info) return Fail(object, TN_ERROR_INVALID_ASSOCIATED_INFO);
    TnLibCtx* lib = object->header.libCtx;
    // The writer makes its own content key unless TarnP7EncSetKey replaces this source.
    TarnP7EncCtx* ctx = NewCtx(object, TarnP7RandomDeriveSymKey);
    if (!ctx) return Fail(object, TN_ERROR_MEMORY);
    status =
        TarnMakeWriteInfoStruct(object, TarnP7EncIndefWriteInit, TarnP7EncIndefWriteUpdate, TarnP7EncIndefWriteFinal);
    if (status != TN_SUCCESS) {
        // The context is not attached to the object yet, so it must be freed here. At this point
        // it owns nothing further.
        TnFree(lib, &ctx);
        TARN_LOG_APPEND(nullptr, object, status);
        return status;
    }
    // The prefix already contains the outer ContentInfo, so this type frames its own output.
    object->write->selfFramed = true;
    object->typeCtx = ctx;
    object->typeCtxDestroy = DestroyCtx;
    object->contentType = TN_P7_ENCRYPTED_DATA;
    object->typeMarker = TN_P7_ENCRYPTED_DATA;
    return TN_SUCCESS;
}

int TnPkcs7ImplReadEncryptedIndef(void* handleAddress, void* info, int code)
{
    int status = TN_SUCCESS;
    TnPkcs7Object* object = TarnP7ImplCheck(handleAddress, code, &status);
    if (!object) return status;
    // The info here is a plain coder list, not the TnPkcs7ReadInfo that other readers take. A
    // missing or empty list leaves readInfo zeroed.
    const auto* list = static_cast<const TnDerCoderList*>(info);
    TnPkcs7ReadInfo readInfo{};
    if (list && list->count && list->coders) {
        readInfo.coders = list->coders;
        readInfo.coderCount = list->count;
    }
    TnLibCtx* lib = object->header.libCtx;
    TarnP7EncCtx* ctx = NewCtx(object, TarnP7DeriveSymKeyError);
    if (!ctx) return Fail(object, TN_ERROR_MEMORY);
    status = TarnMakeReadInfoStruct(object, &readInfo, true, false, false, TarnP7ReadEncIndefInit,
                                    TarnP7ReadEncIndefUpdate, TarnP7ReadEncIndefFinal, nullptr);
    if (status != TN_SUCCESS) {
        TnFree(lib, &ctx);
        TARN_LOG_APPEND(nullptr, object, status);
        return status;
    }
    // The reader likewise meets the ContentInfo in its own input, as the start of the prefix it
    // matches.
    object->read->selfFramed = true;
    object->typeCtx = ctx;
    object->typeCtxDestroy = DestroyCtx;
    object->contentType = TN_P7_ENCRYPTED_DATA | TARN_P7_TYPE_FIXED;
    object->typeMarker = TARN_P7_ENC_READER_KIND;
    return TN_SUCCESS;
}

// Copies the AlgorithmIdentifier, which the caller may hold on its stack, and takes over the
// cipher object. On failure the cipher stays with the caller, who must destroy it. The cipher can
// be set once, before the writer is initialised.
int TarnP7EncSetCipher(TnPkcs7Object* object, TnAlgorithmObject* cipher, const unsigned char* algId,
                       uint32_t algIdLength, uint32_t blockSize, TnParamFunction keyParam, uint32_t keyBits)
{
    TarnP7EncCtx* ctx = TarnP7EncCtxOf(object);
    if (ctx->state != kTarnEncCreated || ctx->cipher) return Fail(object, TN_ERROR_INVALID_P7_OBJ);
    TnLibCtx* lib = object->header.libCtx;
    int status = TnMalloc(lib, algIdLength, 0, &ctx->algId);
    if (status != TN_SUCCESS) {
        TARN_LOG_APPEND(nullptr, object, status);
        return status;
    }
    std::memcpy(ctx->algId, algId, algIdLength);
    ctx->algIdLength = algIdLength;
    ctx->cipher = cipher;
    ctx->blockSize = blockSize;
    ctx->keyParam = keyParam;
    ctx->keyBits = keyBits;
    return TN_SUCCESS;
}

// Treats the two types differently. The reader copies the raw bytes, as it does not yet know the
// algorithm they are for; the writer builds the key object at once from the cipher's key
// parameter. Either way a second key is refused.
int TarnP7EncSetKey(TnPkcs7Object* object, const unsigned char* key, uint32_t length)
{
    TarnP7EncCtx* ctx = TarnP7EncCtxOf(object);
    TnLibCtx* lib = object->header.libCtx;
    int status = TN_SUCCESS;
    if (TarnP7IsEncReader(object)) {
        // Accepted until the algorithm identifier has been read, where the key is used.
        if (ctx->state > kTarnEncAlgorithm || ctx->specifiedKey) return Fail(object, TN_ERROR_INVALID_P7_OBJ);
        status = TnMalloc(lib, length, TN_MEMORY_KEY_MATERIAL, &ctx->specifiedKey);
        if (status != TN_SUCCESS) {
            TARN_LOG_APPEND(nullptr, object, status);
            return status;
        }
        std::memcpy(ctx->specifiedKey, key, length);
        ctx->specifiedKeyLength = length;
        // With no source left, the stored bytes are the key, and the reader's default error source
        // is out of the way.
        ctx->keySource = nullptr;
        return TN_SUCCESS;
    }
    // The cipher must come first, since the expected length and the key parameter are taken from
    // it.
    if (ctx->state != kTarnEncCreated || !ctx->cipher || ctx->key) return Fail(object, TN_ERROR_INVALID_P7_OBJ);
    // Bits are rounded up to whole bytes: 256 bits need (256 + 7) / 8 = 32. A key of any other
    // length is refused, neither padded nor cut.
    if (length != (ctx->keyBits + 7) / 8) return Fail(object, TN_ERROR_INVALID_ASSOCIATED_INFO);
    status = TnCreateKeyObject(lib, TnKeyImplDefault, nullptr, &ctx->key);
    TnItem item{const_cast<unsigned char*>(key), length};
    if (status == TN_SUCCESS) status = TnSetKeyParam(ctx->key, ctx->keyParam, &item);
    if (status != TN_SUCCESS) {
        // A key object without its value must not stay in the context, where it would pass for a
        // key already given.
        TnDestroyKeyObject(&ctx->key);
        TARN_LOG_APPEND(nullptr, object, status);
        return status;
    }
    // Cleared only after the key is in place, so a failed attempt leaves the writer with its
    // random source.
    ctx->keySource = nullptr;
    return TN_SUCCESS;
}

int TarnP7RandomDeriveSymKey(TnPkcs7Object* object, TnRandomObject* random, unsigned char* key, uint32_t length)
{
    int status = TnGenerateRandomBytes(random, key, length);
    if (status != TN_SUCCESS) TARN_LOG_APPEND(nullptr, object, status);
    return status;
}

// Takes the place of a key source in a new reader, so that reading without a key ends in a clear
// error. A random key, as the writer uses, could not decrypt an existing message.
int TarnP7DeriveSymKeyError(TnPkcs7Object* object, TnRandomObject*, unsigned char*, uint32_t)
{
    return Fail(object, TN_ERROR_NO_KEY);
}
