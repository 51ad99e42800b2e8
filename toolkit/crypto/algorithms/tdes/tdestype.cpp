// Three-key triple DES (EDE) as a block-cipher algorithm object and triple-DES key objects.
#include "crypto/algorithms/block/blocktype.h"
#include "crypto/algorithms/tdes/des.h"
#include "crypto/api/error.h"
#include "crypto/api/keyobj.h"

static constexpr const char* kTarnModule = "crypto/algorithms/tdes/tdestype";

namespace {

// The Core callbacks receive a pointer to this whole struct as d and reach the schedules through
// Keys, so it must not be a pointer to the core member's contents alone.
struct TdesCipherData {
    TarnBlockCore core;
    tarn::des::TripleKey key;
    std::uint8_t scratch[8];
};

const tarn::des::TripleKey& Keys(const void* d)
{
    return static_cast<const TdesCipherData*>(d)->key;
}

// n counts 8-byte blocks here and in the CBC callbacks, not bytes.
void CoreEncrypt(const void* d, const std::uint8_t* in, std::uint8_t* out, std::size_t n)
{
    tarn::des::TripleEncryptBlocks(Keys(d), in, out, n);
}
void CoreCbcEncrypt(const void* d, std::uint8_t* iv, const std::uint8_t* in, std::uint8_t* out, std::size_t n)
{
    tarn::des::TripleCbcEncrypt(Keys(d), iv, in, out, n);
}
void CoreCbcDecrypt(const void* d, std::uint8_t* iv, const std::uint8_t* in, std::uint8_t* out, std::size_t n)
{
    tarn::des::TripleCbcDecrypt(Keys(d), iv, in, out, n);
}

// Gives null when the object has no cipher context. TripleDesEdeInit checks for that; the update
// functions use the result directly, so they rely on a completed setup and init.
TdesCipherData* DataOf(TnAlgorithmObject* alg)
{
    TarnCipherCtx* ctx = TarnCipherCtxOf(alg);
    return ctx ? static_cast<TdesCipherData*>(ctx->dataPair.cipherData) : nullptr;
}

// Serves both directions, because the same three schedules are used to encrypt and to decrypt. On
// any error the schedules already in data stay untouched.
int TripleDesEdeInit(TnAlgorithmObject* alg, TnKeyObject* key)
{
    static constexpr const char* kTarnModule = "crypto/algorithms/tdes/tdesimpl";
    TdesCipherData* data = DataOf(alg);
    if (!data || !key) {
        TARN_LOG_ORIGIN(nullptr, alg, TN_ERROR_NULL_ARG);
        return TN_ERROR_NULL_ARG;
    }
    // Only the algorithm bits of keyType are compared, so other bits in it do not matter.
    if ((key->keyType & TN_KEY_TYPE_ALG_MASK) != TN_KEY_TYPE_TRIPLE_DES) {
        TARN_LOG_ORIGIN(nullptr, alg, TN_ERROR_INVALID_KEY_OBJ);
        return TN_ERROR_INVALID_KEY_OBJ;
    }
    const TnItem* bytes = nullptr;
    if (const int status = TarnFetchSymmetricKeyBytes(key, &bytes); status != 0) {
        TARN_LOG_APPEND(nullptr, alg, status);
        return status;
    }
    // SetTripleKey reads three 8-byte keys without knowing the length, so anything but 24 bytes
    // has to be refused first.
    if (!bytes || bytes->len != 24) {
        TARN_LOG_ORIGIN(nullptr, alg, TN_ERROR_INVALID_KEY_OBJ);
        return TN_ERROR_INVALID_KEY_OBJ;
    }
    tarn::des::SetTripleKey(data->key, bytes->data);
    return 0;
}

int TripleDesEdeEncryptInit(TnAlgorithmObject* alg, TnKeyObject* key)
{
    return TripleDesEdeInit(alg, key);
}
int TripleDesEdeDecryptInit(TnAlgorithmObject* alg, TnKeyObject* key)
{
    return TripleDesEdeInit(alg, key);
}

int EncryptUpdate(TnAlgorithmObject* alg, TnRandomObject*, const unsigned char* in, uint32_t len, unsigned char* out,
                  uint32_t* outLen)
{
    // Only whole blocks are processed: a len of 20 gives n = 2 and an outLen of 16, and the last 4
    // bytes are neither read nor reported. Callers must therefore pass multiples of 8 or keep the
    // remainder.
    const std::size_t n = len / 8;
    tarn::des::TripleEncryptBlocks(DataOf(alg)->key, in, out, n);
    *outLen = uint32_t(n * 8);
    return 0;
}

int DecryptUpdate(TnAlgorithmObject* alg, TnRandomObject*, const unsigned char* in, uint32_t len, unsigned char* out,
                  uint32_t* outLen)
{
    const std::size_t n = len / 8;
    tarn::des::TripleDecryptBlocks(DataOf(alg)->key, in, out, n);
    *outLen = uint32_t(n * 8);
    return 0;
}

int SetObjectTripleDesEde(TnAlgorithmObject* alg)
{
    auto* data = static_cast<TdesCipherData*>(TarnAllocAlgData(alg, sizeof(TdesCipherData), __func__, __LINE__));
    if (!data) {
        // Marks the object so that its state records the failed setup, in addition to the returned
        // error.
        alg->state = TARN_STATE_UNUSABLE;
        TARN_LOG_ORIGIN(nullptr, alg, TN_ERROR_MEMORY);
        return TN_ERROR_MEMORY;
    }
    // The core takes its own CBC routines, which handle many blocks per call, next to the plain
    // block encryption; 8 is the block length.
    data->core = {kTarnBlockCoreMagic, 8, CoreEncrypt, CoreCbcEncrypt, CoreCbcDecrypt, nullptr};
    TarnInstallBlockCipher(alg, data,
                           {8, TarnStandardAlgDataRelease, TripleDesEdeEncryptInit, EncryptUpdate,
                            TripleDesEdeDecryptInit, DecryptUpdate, 19, TnKeyParamTripleDES});
    return 0;
}

int TarnBlockAlgSetTripleDesEde(TnAlgorithmObject* alg, void*, int code)
{
    TarnCipherCtx* ctx = TarnCipherCtxOf(alg);
    if (code != TN_CODE_BLOCK_CIPHER_SET || alg->classByte != TARN_ALG_CLASS_BLOCK_CIPHER || !ctx) {
        TARN_LOG_ORIGIN(nullptr, alg, TN_ERROR_INVALID_TYPE);
        return TN_ERROR_INVALID_TYPE;
    }
    // The cipher can be installed only while the context is in this one setup state; in any other
    // the call fails before anything is allocated.
    if (ctx->setupState != TARN_CIPHER_SETUP_CONTEXT) {
        TARN_LOG_ORIGIN(nullptr, alg, TN_ERROR_INVALID_SET);
        return TN_ERROR_INVALID_SET;
    }
    return SetObjectTripleDesEde(alg);
}

// The length is in bytes and includes the parity bits, so 21 is refused, as is a two-key length of
// 16.
int TDESCheckKeyLen(TnLibCtx* lib, uint32_t length)
{
    static constexpr const char* kTarnModule = "crypto/algorithms/tdes/tdeskey";
    if (length == 24) return 0;
    TARN_LOG_ORIGIN(lib, nullptr, TN_ERROR_INVALID_KEY_LENGTH);
    return TN_ERROR_INVALID_KEY_LENGTH;
}

// The stored copy gets odd parity; the caller's bytes stay as they were.
void SetOddParity(TnItem* stored)
{
    tarn::des::TarnDesSetOddParity(stored->data, stored->len);
}

}  // namespace

int TnAlgorithmImpl3DESEDE(void* handleAddress, void* info, int code)
{
    return TarnBlockCipherImplSet(handleAddress, info, code, TarnBlockAlgSetTripleDesEde, kTarnModule, __func__);
}

// Supplies the length check and the parity hook to the shared key code. Adjusting parity in the
// stored copy does not change what the key encrypts to, since the key schedule skips those bits.
int TnKeyParamTripleDES(void* object, void* info, int code)
{
    return TarnSymmetricKeyParam(static_cast<TnKeyObject*>(object), info, code, TDESCheckKeyLen, TN_KEY_TYPE_TRIPLE_DES,
                                 SetOddParity, "crypto/algorithms/tdes/tdeskey", __func__);
}
