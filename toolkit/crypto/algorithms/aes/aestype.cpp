// AES as a block-cipher algorithm object and AES key objects.
#include <cstring>

#include "crypto/algorithms/aes/aes.h"
#include "crypto/algorithms/block/blocktype.h"
#include "crypto/api/error.h"
#include "crypto/api/keyobj.h"

// Passed on by TnAlgorithmImplAES. Init and AESCheckKeyLen declare a local of the same name, which
// hides this one inside them.
static constexpr const char* kTarnModule = "crypto/algorithms/aes/aestype";

namespace {

// SetObjectAES allocates this as one block and fills core; schedule has no usable key until Init
// succeeds. The Core functions receive a pointer to the whole struct, not to either member.
struct AesCipherData {
    TarnBlockCore core;
    tarn::aes::Schedule schedule;
};

const tarn::aes::Schedule& Sched(const void* data)
{
    return static_cast<const AesCipherData*>(data)->schedule;
}

void CoreEncrypt(const void* d, const std::uint8_t* in, std::uint8_t* out, std::size_t n)
{
    tarn::aes::EncryptBlocks(Sched(d), in, out, n);
}
void CoreCbcEncrypt(const void* d, std::uint8_t* iv, const std::uint8_t* in, std::uint8_t* out, std::size_t n)
{
    tarn::aes::CbcEncrypt(Sched(d), iv, in, out, n);
}
void CoreCbcEncryptAlongside(const void* d, std::uint8_t* iv, const std::uint8_t* in, std::uint8_t* out, std::size_t n,
                             TarnDigestAlongside* job)
{
    tarn::aes::BlockJob inner{job->compress, job->state, job->blocks, job->count};
    tarn::aes::CbcEncryptAlongside(Sched(d), iv, in, out, n, inner);
    // The AES layer works on its own job struct, so its progress is copied back here. Only the
    // position and the count can have moved; on the portable path both return unchanged.
    job->blocks = inner.blocks;
    job->count = inner.count;
}
void CoreCbcDecrypt(const void* d, std::uint8_t* iv, const std::uint8_t* in, std::uint8_t* out, std::size_t n)
{
    tarn::aes::CbcDecrypt(Sched(d), iv, in, out, n);
}

// Returns null when the object has no cipher context. Init tests for that, while the update
// functions dereference the result directly and so depend on an earlier successful Init.
AesCipherData* DataOf(TnAlgorithmObject* alg)
{
    TarnCipherCtx* ctx = TarnCipherCtxOf(alg);
    return ctx ? static_cast<AesCipherData*>(ctx->dataPair.cipherData) : nullptr;
}

// Finds the key bytes without copying them: a plain key must be marked as set and hold data, while
// an external key is asked through its accessor. On success *out points at an item the key side
// still owns.
int KeyBytes(TnKeyObject* key, const TnItem** out)
{
    if ((key->keyType & TN_KEY_TYPE_ALG_MASK) != TN_KEY_TYPE_AES) return TN_ERROR_INVALID_KEY_OBJ;
    if (!(key->keyType & TN_KEY_TYPE_EXTERNAL)) {
        if (!(key->keyType & TN_KEY_TYPE_SET) || !key->keyData) return TN_ERROR_INVALID_KEY_OBJ;
        *out = static_cast<const TnItem*>(key->keyData);
        return 0;
    }
    if (!key->keyDataAccessor) return TN_ERROR_INVALID_KEY_OBJ;
    void* data = nullptr;
    const int status = key->keyDataAccessor(key, &data);
    // The accessor's own error goes back unchanged, so that Init can tell it from a plain invalid
    // key.
    if (status != 0) return status;
    if (!data) return TN_ERROR_INVALID_KEY_OBJ;
    *out = static_cast<const TnItem*>(data);
    return 0;
}

int Init(TnAlgorithmObject* alg, TnKeyObject* key, bool decrypt)
{
    static constexpr const char* kTarnModule = "crypto/algorithms/aes/aesimpl";
    AesCipherData* data = DataOf(alg);
    if (!data || !key) {
        TARN_LOG_ORIGIN(nullptr, alg, TN_ERROR_NULL_ARG);
        return TN_ERROR_NULL_ARG;
    }
    const TnItem* bytes = nullptr;
    const int status = KeyBytes(key, &bytes);
    if (status != 0) {
        if (status == TN_ERROR_INVALID_KEY_OBJ) {
            TARN_LOG_ORIGIN(nullptr, alg, status);
        } else {
            // Any status other than an invalid key object can only have come from the accessor, so
            // it is appended instead of being logged as a new origin.
            TARN_LOG_APPEND(nullptr, alg, status);
        }
        return status;
    }
    // The direction is fixed here, because decryption needs its own transformed schedule. The
    // setters also refuse a null byte pointer, which is then reported as a key length error.
    const bool ok = decrypt ? tarn::aes::SetDecryptKey(data->schedule, bytes->data, bytes->len)
                            : tarn::aes::SetEncryptKey(data->schedule, bytes->data, bytes->len);
    if (!ok) {
        TARN_LOG_ORIGIN(nullptr, alg, TN_ERROR_INVALID_KEY_LENGTH);
        return TN_ERROR_INVALID_KEY_LENGTH;
    }
    return 0;
}

int AESEncryptInit(TnAlgorithmObject* alg, TnKeyObject* key)
{
    return Init(alg, key, false);
}
int AESDecryptInit(TnAlgorithmObject* alg, TnKeyObject* key)
{
    return Init(alg, key, true);
}

int AESEncryptUpdate(TnAlgorithmObject* alg, TnRandomObject*, const unsigned char* in, uint32_t len, unsigned char* out,
                     uint32_t* outLen)
{
    // Only whole blocks are processed: len = 40 gives n = 2 and *outLen = 32, and the last 8 bytes
    // are left alone with a return of 0.
    const std::size_t n = len / 16;
    tarn::aes::EncryptBlocks(DataOf(alg)->schedule, in, out, n);
    *outLen = uint32_t(n * 16);
    return 0;
}

int AESDecryptUpdate(TnAlgorithmObject* alg, TnRandomObject*, const unsigned char* in, uint32_t len, unsigned char* out,
                     uint32_t* outLen)
{
    const std::size_t n = len / 16;
    tarn::aes::DecryptBlocks(DataOf(alg)->schedule, in, out, n);
    *outLen = uint32_t(n * 16);
    return 0;
}

void ReleaseAesData(TnAlgorithmObject* alg, void* data)
{
    // The round keys have to be cleared before the release below, after which the memory may no
    // longer be touched.
    if (data) tarn::aes::Wipe(static_cast<AesCipherData*>(data)->schedule);
    TarnStandardAlgDataRelease(alg, data);
}

int SetObjectAES(TnAlgorithmObject* alg)
{
    auto* data = static_cast<AesCipherData*>(TarnAllocAlgData(alg, sizeof(AesCipherData), __func__, __LINE__));
    if (!data) {
        alg->state = TARN_STATE_UNUSABLE;
        TARN_LOG_ORIGIN(nullptr, alg, TN_ERROR_MEMORY);
        return TN_ERROR_MEMORY;
    }
    // The entries are positional, and the CBC encrypt and decrypt functions share one signature,
    // so swapping them would still compile.
    data->core = {kTarnBlockCoreMagic, 16, CoreEncrypt, CoreCbcEncrypt, CoreCbcDecrypt, CoreCbcEncryptAlongside};
    TarnInstallBlockCipher(
        alg, data,
        {16, ReleaseAesData, AESEncryptInit, AESEncryptUpdate, AESDecryptInit, AESDecryptUpdate, 17, TnKeyParamAES});
    return 0;
}

int TarnBlockAlgSetAES(TnAlgorithmObject* alg, void*, int code)
{
    TarnCipherCtx* ctx = TarnCipherCtxOf(alg);
    // Everything is checked before SetObjectAES allocates, and ctx is tested for null before its
    // setupState is read.
    if (code != TN_CODE_BLOCK_CIPHER_SET || alg->classByte != TARN_ALG_CLASS_BLOCK_CIPHER || !ctx ||
        ctx->setupState != TARN_CIPHER_SETUP_CONTEXT) {
        TARN_LOG_ORIGIN(nullptr, alg, TN_ERROR_INVALID_TYPE);
        return TN_ERROR_INVALID_TYPE;
    }
    return SetObjectAES(alg);
}

// Uses the same length test as the schedule setters, so a length accepted here is not refused
// later by Init.
int AESCheckKeyLen(TnLibCtx* lib, uint32_t length)
{
    static constexpr const char* kTarnModule = "crypto/algorithms/aes/aeskey";
    if (tarn::aes::ValidKeyLength(length)) return 0;
    TARN_LOG_ORIGIN(lib, nullptr, TN_ERROR_INVALID_KEY_LENGTH);
    return TN_ERROR_INVALID_KEY_LENGTH;
}

}  // namespace

int TnAlgorithmImplAES(void* handleAddress, void* info, int code)
{
    // This code is answered without looking at handleAddress; info must point to a uint32_t, which
    // receives 16. Other codes go on to TarnBlockCipherImplSet with TarnBlockAlgSetAES as the
    // callback.
    if (code == 567) {
        if (!info) {
            TARN_LOG_ORIGIN(nullptr, nullptr, TN_ERROR_INVALID_TYPE);
            return TN_ERROR_INVALID_TYPE;
        }
        *static_cast<uint32_t*>(info) = 16;
        return 0;
    }
    return TarnBlockCipherImplSet(handleAddress, info, code, TarnBlockAlgSetAES, kTarnModule, __func__);
}

int TnKeyParamAES(void* object, void* info, int code)
{
    return TarnSymmetricKeyParam(static_cast<TnKeyObject*>(object), info, code, AESCheckKeyLen, TN_KEY_TYPE_AES,
                                 nullptr, "crypto/algorithms/aes/aeskey", __func__);
}
