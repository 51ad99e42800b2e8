// DSA keys: the key Params, their cached infos, clones, and key-pair generation with its
// pair-wise test.
#include <openssl/crypto.h>

#include <cstring>

#include "crypto/algorithms/dsa/dsa.h"
#include "crypto/algorithms/dsa/dsampint.h"
#include "crypto/api/error.h"
#include "crypto/api/keyobj.h"
#include "crypto/api/libctx.h"
#include "crypto/api/paramobj.h"
#include "crypto/random/random.h"
#include "tn/algorithm.h"
#include "tn/crypto.h"
#include "tn/key.h"
#include "tn/memory.h"
#include "tn/parameter.h"
#include "tn/random.h"

namespace {

// Stores DSA keys in key objects, hands them out as octet strings, clones them and generates
// pairs. A set converts the octets to big integers in a TarnDsaKeyData; the first get turns them
// back into one cached block that the key owns. Generation takes two stages: KeyPairGen makes a
// blank private key a generator with its parameters in attachment1, and DSAGenerateKeyPair later
// creates x and y, sets both keys through the ordinary key Params and signs and verifies a random
// digest with them.
constexpr const char* kKeyTypeModule = "crypto/algorithms/dsa/dsakeytype";
constexpr const char* kKgTypeModule = "crypto/algorithms/dsa/dsakgtype";
constexpr const char* kKgImplModule = "crypto/algorithms/dsa/dsakgimpl";

// These are macros so that __func__ and __LINE__ name the place of use. The origin form is for
// errors first found here, the append forms for errors passed up from a callee.
#define LOG_ORIGIN(module, obj, status) \
    TarnLogErrorFromContext(nullptr, (obj), (status), 0, TN_LOG_ORIGIN, (module), __func__, __LINE__, nullptr)
#define LOG_APPEND(module, obj, status) \
    TarnLogErrorFromContext(nullptr, (obj), (status), 0, 0, (module), __func__, __LINE__, nullptr)
#define LOG_APPEND_NAMED(module, obj, status, name) \
    TarnLogErrorFromContext(nullptr, (obj), (status), 0, 0, (module), (name), __LINE__, nullptr)

bool IsDsaKey(const TnKeyObject* key)
{
    // The low byte is not enough by itself: a generator's type word, 0x410, also ends in 0x10 but
    // holds no key yet.
    return (key->keyType & TN_KEY_TYPE_SET) && (key->keyType & 0xFF) == TARN_DSA_SCHEME;
}

bool Present(const unsigned char* bytes, uint32_t length)
{
    return bytes && length;
}

void ReleaseDsaKeyData(TnKeyObject* key, void* data)
{
    auto* record = static_cast<TarnDsaKeyData*>(data);
    if (!record) return;
    TnLibCtx* libCtx = key->header.libCtx;
    const TnMpIntOps* ops = TnGetMpIntOps(key->mpCtx);
    TnMpInt** values[] = {&record->p, &record->q, &record->g, &record->y, &record->x};
    // y and x may be null, y because it was never given or computed and x because public keys have
    // none.
    for (TnMpInt** v : values) {
        if (*v && ops) ops->destroy(v);
    }
    // Info pointers obtained from this key point into this block and die with it.
    if (record->cachedInfo) TnFree(libCtx, &record->cachedInfo);
    TnFree(libCtx, &record);
}

// Makes the key data of a DSA key from the octet strings (y and x optional).
int SetObjectDSA(TnKeyObject* key, uint32_t tag, uint32_t keyType, const TnDsaPriKeyInfo* info, bool withX)
{
    TnLibCtx* libCtx = key->header.libCtx;
    TarnDsaKeyData* record = nullptr;
    int status = TnMalloc(libCtx, sizeof(TarnDsaKeyData), TN_MEMORY_KEY_MATERIAL, &record);
    if (status != TN_SUCCESS) return status;
    // Null pointers mark values that are absent; BuildKeyInfo and the release function both rely
    // on that.
    memset(record, 0, sizeof *record);
    record->tag = tag;
    TarnMpScope mp(key->mpCtx);
    const TnMpIntOps* ops = mp.ops();
    status = ops ? mp.makeAll(&record->p, &record->q, &record->g) : TN_ERROR_INVALID_KEY_OBJ;
    if (status == TN_SUCCESS) status = TarnDsaBytesToMp(ops, info->p, info->pLength, record->p);
    if (status == TN_SUCCESS) status = TarnDsaBytesToMp(ops, info->q, info->qLength, record->q);
    if (status == TN_SUCCESS) status = TarnDsaBytesToMp(ops, info->g, info->gLength, record->g);
    // A private key may come without y, in which case BuildKeyInfo computes it at the first get.
    if (status == TN_SUCCESS && Present(info->y, info->yLength)) {
        status = mp.make(&record->y);
        if (status == TN_SUCCESS) status = TarnDsaBytesToMp(ops, info->y, info->yLength, record->y);
    }
    if (status == TN_SUCCESS && withX) {
        status = mp.make(&record->x);
        if (status == TN_SUCCESS) status = TarnDsaBytesToMp(ops, info->x, info->xLength, record->x);
    }
    if (status != TN_SUCCESS) {
        // The scope destroys the integers it made; the record only points at them.
        TnFree(libCtx, &record);
        return status;
    }
    TnMpInt* made[] = {record->p, record->q, record->g, record->y, record->x};
    // Ownership moves from the scope to the record only now that every conversion has succeeded.
    // Without this step the scope would destroy integers the record still uses.
    for (TnMpInt* v : made) {
        if (v) mp.keep(v);
    }
    // The old data goes only after the new record is complete, so a failure above leaves the key
    // as it was.
    if (key->keyDataRelease) key->keyDataRelease(key, key->keyData);
    key->keyData = record;
    key->keyDataRelease = ReleaseDsaKeyData;
    // For a generated private key this replaces the generator type 0x410 with 0x80005010.
    key->keyType = keyType;
    return TN_SUCCESS;
}

// Writes the info record followed by its octet strings into one block, cached in the key data.
int BuildKeyInfo(TnKeyObject* key, TarnDsaKeyData* record, bool withX)
{
    TnLibCtx* libCtx = key->header.libCtx;
    const TnMpIntOps* ops = TnGetMpIntOps(key->mpCtx);
    if (!ops) return TN_ERROR_INVALID_KEY_OBJ;
    // Only a private key can lack y, because KeyParam refuses a public key without it; x is
    // therefore there to compute from.
    if (!record->y) {
        // SetObjectDSAPubFromPrivate: y = g^x mod p.
        TnMpInt* y = nullptr;
        int status = ops->create(key->mpCtx, &y);
        // x is the exponent, hence the variant of the exponentiation meant for secret exponents.
        if (status == TN_SUCCESS) status = ops->modExpSecret(record->g, record->x, record->p, y);
        if (status != TN_SUCCESS) {
            if (y) ops->destroy(&y);
            return status;
        }
        // The record now owns y, so it is computed at most once and released with the key.
        record->y = y;
    }
    const TnMpInt* values[5] = {record->p, record->q, record->g, record->y, record->x};
    // A public record has no x, so it stops after y; the x fields of the info stay null and zero.
    const int count = withX ? 5 : 4;
    uint32_t lengths[5] = {};
    // The private struct's size is reserved for public keys too, which keeps one layout for both.
    uint32_t total = sizeof(TnDsaPriKeyInfo);
    int negative = 0;
    for (int i = 0; i < count; ++i) {
        int status = ops->mpIntToOctetString(values[i], &negative, nullptr, 0, &lengths[i]);
        // A call with no buffer is expected to report that it is too small and to give the length
        // needed. Plain success would mean there was nothing to write, which is not valid for a
        // key value.
        if (status != TN_ERROR_BUFFER_TOO_SMALL) return status == TN_SUCCESS ? TN_ERROR_INVALID_KEY_OBJ : status;
        // With p, g and y of 128 bytes and q and x of 20, the strings add 424 bytes to the struct.
        total += lengths[i];
    }
    unsigned char* block = nullptr;
    int status = TnMalloc(libCtx, total, TN_MEMORY_KEY_MATERIAL, &block);
    if (status != TN_SUCCESS) return status;
    memset(block, 0, sizeof(TnDsaPriKeyInfo));
    auto* info = reinterpret_cast<TnDsaPriKeyInfo*>(block);
    unsigned char* at = block + sizeof(TnDsaPriKeyInfo);
    unsigned char** pointers[5] = {&info->p, &info->q, &info->g, &info->y, &info->x};
    uint32_t* lengthFields[5] = {&info->pLength, &info->qLength, &info->gLength, &info->yLength, &info->xLength};
    for (int i = 0; i < count; ++i) {
        status = ops->mpIntToOctetString(values[i], &negative, at, lengths[i], &lengths[i]);
        if (status != TN_SUCCESS) {
            TnFree(libCtx, &block);
            return status;
        }
        *pointers[i] = at;
        *lengthFields[i] = lengths[i];
        // Advancing by the length actually written packs the strings end to end behind the struct.
        at += lengths[i];
    }
    // The record takes over the block, and ReleaseDsaKeyData frees it.
    record->cachedInfo = block;
    record->cachedLength = total;
    return TN_SUCCESS;
}

int GetInfo(TnKeyObject* key, uint32_t flag, void** out)
{
    if (!IsDsaKey(key)) return TN_ERROR_GET_INFO_UNAVAILABLE;
    // Must come before keyData is treated as a TarnDsaKeyData, because here it is another key
    // object. The request is repeated on that key through the Param matching the flag.
    if (key->keyType & TARN_DSA_KEY_FORWARD_FLAG) {
        auto* inner = static_cast<TnKeyObject*>(key->keyData);
        if (!inner) return TN_ERROR_GET_INFO_UNAVAILABLE;
        return TnGetKeyParam(inner, flag == TARN_DSA_KEY_PRIVATE_FLAG ? TnKeyParamDSAPrivate : TnKeyParamDSAPublic,
                             out);
    }
    // Going through the private get also means the cached block includes x, so one cache serves
    // both kinds of request.
    if (flag == TARN_DSA_KEY_PUBLIC_FLAG && (key->keyType & TARN_DSA_KEY_PRIVATE_FLAG)) {
        // The private info begins with the public one.
        return GetInfo(key, TARN_DSA_KEY_PRIVATE_FLAG, out);
    }
    if (!(key->keyType & flag)) return TN_ERROR_GET_INFO_UNAVAILABLE;
    // External keys have no record to read; their accessor supplies the info instead.
    if (key->keyType & TN_KEY_TYPE_EXTERNAL) {
        if (!key->keyDataAccessor) return TN_ERROR_GET_INFO_UNAVAILABLE;
        return key->keyDataAccessor(key, out);
    }
    auto* record = static_cast<TarnDsaKeyData*>(key->keyData);
    if (!record) return TN_ERROR_GET_INFO_UNAVAILABLE;
    if (!record->cachedInfo) {
        // Building the cache would change the record, so a fixed object can only hand out info
        // that was cached earlier.
        if (key->header.typeWord & TARN_OBJECT_FIXED) return TN_ERROR_GET_INFO_UNAVAILABLE;
        int status = BuildKeyInfo(key, record, flag == TARN_DSA_KEY_PRIVATE_FLAG);
        if (status != TN_SUCCESS) return status;
    }
    *out = record->cachedInfo;
    return TN_SUCCESS;
}

// Shared head of both key Params.
int KeyParam(void* object, void* info, int code, bool isPrivate)
{
    auto* key = static_cast<TnKeyObject*>(object);
    if (code == TN_CODE_KEY_GET) {
        if (!info) {
            LOG_ORIGIN(kKeyTypeModule, key, TN_ERROR_NULL_ARG);
            return TN_ERROR_NULL_ARG;
        }
        *static_cast<void**>(info) = nullptr;
        // The output was set to null first, so a caller sees null after a failed get.
        int status = isPrivate ? TarnKeyGetDsaPrivate(key, static_cast<TnDsaPriKeyInfo**>(info))
                               : TarnKeyGetDsaPublic(key, static_cast<TnDsaPubKeyInfo**>(info));
        if (status != TN_SUCCESS)
            LOG_APPEND_NAMED(kKeyTypeModule, key, status, isPrivate ? "TnKeyParamDSAPrivate" : "TnKeyParamDSAPublic");
        return status;
    }
    // A public info is viewed through the private type as well. This works because the fields
    // after y are read only when isPrivate is true.
    auto* dsa = static_cast<const TnDsaPriKeyInfo*>(info);
    int status = TN_SUCCESS;
    // The chain stops at the first failing test, and later tests rely on earlier ones, such as dsa
    // being non-null before its fields are read.
    if (code != TN_CODE_KEY_SET) {
        status = TN_ERROR_INVALID_TYPE;
    } else if (!dsa) {
        status = TN_ERROR_INVALID_ASSOCIATED_INFO;
    } else if (!key->mpCtx) {
        status = TN_ERROR_INVALID_KEY_OBJ;
    } else if (!dsa->p || (isPrivate ? dsa->pLength != TARN_DSA_P_LEN : (dsa->pLength < 64 || dsa->pLength > 256)) ||
               !dsa->q || dsa->qLength != TARN_DSA_Q_LEN || !Present(dsa->g, dsa->gLength) ||
               (!isPrivate && !Present(dsa->y, dsa->yLength)) || (isPrivate && !Present(dsa->x, dsa->xLength))) {
        // A private key needs p of exactly 128 bytes, a public one 64 to 256, and q is 20 bytes in
        // both. Lengths are taken as given, so leading zeros count: a 129-byte private p starting
        // with 00 is refused.
        status = TN_ERROR_INVALID_ASSOCIATED_INFO;
    } else if ((key->keyType & TN_KEY_TYPE_SET) || key->keyData) {
        // A generator passes this test, as its type lacks the set flag and its data sits in
        // attachment1, not keyData. That lets DSAGenerateKeyPair set the finished key on the same
        // object.
        status = TN_ERROR_INVALID_SET;
    }
    if (status != TN_SUCCESS) {
        LOG_ORIGIN(kKeyTypeModule, key, status);
        return status;
    }
    if (isPrivate) {
        status = SetObjectDSA(key, TARN_DSA_KEY_PRIVATE_FLAG, TARN_DSA_KEY_TYPE_PRIVATE, dsa, true);
    } else {
        TnDsaPriKeyInfo pub{};
        // Copies just the leading part that the two info structs share, leaving x null. The fields
        // p to y must keep the same order and types in both.
        memcpy(&pub, dsa, sizeof(TnDsaPubKeyInfo));
        status = SetObjectDSA(key, TARN_DSA_KEY_PUBLIC_FLAG, TARN_DSA_KEY_TYPE_PUBLIC, &pub, false);
    }
    if (status != TN_SUCCESS) {
        LOG_APPEND_NAMED(kKeyTypeModule, key, status, isPrivate ? "SetObjectDSAPrivate" : "SetObjectDSAPublic");
        return status;
    }
    key->header.clone = isPrivate ? TarnCloneDsaPriKey : TarnCloneDsaPubKey;
    // Only the private key gets the pair test here.
    if (isPrivate) key->pairTest = TarnTestKeyPairDSA;
    // Reached only on success, after the data, type and clone function are in place.
    TarnSetConfigured(key);
    return TN_SUCCESS;
}

int CloneKey(void* source, void* newHandleAddress, bool isPrivate)
{
    auto* key = static_cast<TnKeyObject*>(source);
    uint32_t flag = isPrivate ? TARN_DSA_KEY_PRIVATE_FLAG : TARN_DSA_KEY_PUBLIC_FLAG;
    // The kind is checked first, because the fields read next exist only in a key object.
    if (!TarnIsKind(key, TN_KIND_KEY) || !IsDsaKey(key) || !(key->keyType & flag)) {
        LOG_ORIGIN(kKeyTypeModule, key, TN_ERROR_INVALID_KEY_OBJ);
        return TN_ERROR_INVALID_KEY_OBJ;
    }
    void* info = nullptr;
    // The info still belongs to the source. Setting it on the copy converts the octets into new
    // integers, so the two keys share no key data, only the integer context.
    int status = TnGetKeyParam(key, isPrivate ? TnKeyParamDSAPrivate : TnKeyParamDSAPublic, &info);
    TnKeyObject* copy = nullptr;
    if (status == TN_SUCCESS) status = TnCreateKeyObject(key->header.libCtx, TnKeyImplMpCtx, key->mpCtx, &copy);
    if (status == TN_SUCCESS)
        status = TnSetKeyParam(copy, isPrivate ? TnKeyParamDSAPrivate : TnKeyParamDSAPublic, info);
    if (status != TN_SUCCESS) {
        // A copy that could not be set is destroyed, and the caller's handle is written only on
        // success.
        if (copy) TnDestroyKeyObject(&copy);
        LOG_APPEND(kKeyTypeModule, key, status);
        return status;
    }
    *static_cast<TnKeyObject**>(newHandleAddress) = copy;
    return TN_SUCCESS;
}

// ---- key-pair generation ----

struct DsaGenData {
    TnMpIntCtx* mpCtx;  // the private key's (not owned)
    uint32_t pBits;
    // Big-endian and right-aligned in the first pLength bytes. A zero first byte means no
    // parameters are held yet, which DSAGenerateKeyPair tests.
    unsigned char p[256];
    uint32_t pLength;
    unsigned char q[TARN_DSA_Q_LEN];
    uint32_t qLength;
    unsigned char g[256];
    uint32_t gLength;
};

void ReleaseGenData(TnKeyObject* key, void* data)
{
    TnFree(key->header.libCtx, &data);
}

// Declared early because SetObjectDSAKeyGen installs it and it calls SetObjectDSAKeyGen in turn.
int DSAGenerateKeyPair(TnKeyObject* privateKey, TnKeyObject* publicKey, TnRandomObject* random);

// SetObjectDSAKeyGen: makes the key a generator, with parameters or without.
int SetObjectDSAKeyGen(TnKeyObject* key, const TnDsaParamsInfo* params)
{
    DsaGenData* gen = nullptr;
    int status = TnMalloc(key->header.libCtx, sizeof(DsaGenData), TN_MEMORY_KEY_MATERIAL, &gen);
    if (status != TN_SUCCESS) return status;
    memset(gen, 0, sizeof *gen);
    gen->mpCtx = key->mpCtx;
    gen->pBits = TARN_DSA_P_BITS;
    gen->pLength = TARN_DSA_P_LEN;
    gen->qLength = TARN_DSA_Q_LEN;
    gen->gLength = TARN_DSA_P_LEN;
    if (params) {
        // Right-aligned in the fixed widths, so the significant bits decide the sizes.
        auto put = [](unsigned char* to, uint32_t width, const unsigned char* from, uint32_t length) {
            // Leading zeros are dropped only as far as needed to fit: a 129-byte p starting with
            // 00 becomes 128 bytes.
            while (length > width && *from == 0) {
                ++from;
                --length;
            }
            // Still too long means the value itself exceeds the field, so the parameters are
            // refused.
            if (length > width) return false;
            // A shorter value keeps its numeric worth through the zeros before it: a 19-byte q is
            // written from to + 1.
            memcpy(to + width - length, from, length);
            return true;
        };
        if (!put(gen->p, TARN_DSA_P_LEN, params->p, params->pLength) ||
            !put(gen->q, TARN_DSA_Q_LEN, params->q, params->qLength) ||
            !put(gen->g, TARN_DSA_P_LEN, params->g, params->gLength)) {
            TnFree(key->header.libCtx, &gen);
            return TN_ERROR_INVALID_ASSOCIATED_INFO;
        }
    }
    // This frees the previous DsaGenData, so pointers to it held by a caller are dead after
    // success.
    if (key->attachment1Release) key->attachment1Release(key, key->attachment1);
    key->attachment1 = gen;
    key->attachment1Release = ReleaseGenData;
    key->publicKeyOp = DSAGenerateKeyPair;
    key->pairTest = TarnTestKeyPairDSA;
    // The set flag stays off, so gets fail with unavailable info until a real key is set.
    key->keyType = TARN_DSA_KEY_TYPE_GENERATOR;
    return TN_SUCCESS;
}

// Owns the temporaries of one generation.
struct GenScratch {
    TnLibCtx* libCtx = nullptr;
    TnParameterObject* params = nullptr;
    TnRandomObject* prng = nullptr;
    unsigned char* y = nullptr;
    unsigned char x[TARN_DSA_Q_LEN] = {};
    // The first 32 bytes go into the generator's info and the other 32 into its seeding call.
    unsigned char seeds[64] = {};
    ~GenScratch()
    {
        // OPENSSL_cleanse is used because a plain memset on memory about to go out of scope may be
        // optimised away.
        OPENSSL_cleanse(x, sizeof x);
        OPENSSL_cleanse(seeds, sizeof seeds);
        // Freeing y needs libCtx, so that field must be filled in before y is allocated.
        if (y) TnFree(libCtx, &y);
        if (prng) TnDestroyRandomObject(&prng);
        if (params) TnDestroyParameterObject(&params);
    }
};

// y = g^x mod p as an octet string of its own length in a new block.
int TarnGeneratePubValAlloc(TnMpIntCtx* mpCtx, const DsaGenData* gen, const unsigned char* x, unsigned char** outY,
                            uint32_t* outYLength)
{
    // Nothing is kept from this scope, so all four integers are destroyed on every return; only
    // the octet string outlives the call.
    TarnMpScope mp(mpCtx);
    const TnMpIntOps* ops = mp.ops();
    if (!ops) return TN_ERROR_INVALID_MP_INT_CTX;
    TnMpInt *p, *g, *xi, *y;
    int status = mp.makeAll(&p, &g, &xi, &y);
    if (status == TN_SUCCESS) status = TarnDsaBytesToMp(ops, gen->p, gen->pLength, p);
    if (status == TN_SUCCESS) status = TarnDsaBytesToMp(ops, gen->g, gen->gLength, g);
    if (status == TN_SUCCESS) status = TarnDsaBytesToMp(ops, x, TARN_DSA_Q_LEN, xi);
    if (status == TN_SUCCESS) status = ops->modExpSecret(g, xi, p, y);
    if (status == TN_SUCCESS) status = TarnDsaMpToBytesAlloc(TarnObjectLibCtx(mpCtx), ops, y, outY, outYLength);
    // No bytes at all means y came out as 0, which cannot be a public value.
    if (status == TN_SUCCESS && *outYLength == 0) status = TN_ERROR_INVALID_PARAMS;
    return status;
}

int DSAGenerateKeyPair(TnKeyObject* privateKey, TnKeyObject* publicKey, TnRandomObject* random)
{
    constexpr const char* kModule = kKgImplModule;
    TnLibCtx* libCtx = privateKey->header.libCtx;
    auto* gen = static_cast<DsaGenData*>(privateKey->attachment1);
    // A missing attachment means the key was never made a generator. Otherwise random may be
    // replaced here by the library context's default, and later steps use that one.
    int status = gen ? TarnDsaPickRandom(libCtx, random, &random) : TN_ERROR_INVALID_KEY_OBJ;
    if (status != TN_SUCCESS) {
        LOG_ORIGIN(kModule, privateKey, status);
        return status;
    }
    TarnSurrenderRecord* surrender = privateKey->header.surrender;
    void* reporter = privateKey;
    // The private key's surrender record comes first and the public key's is the fallback;
    // reporter names the object it was taken from.
    if (!surrender) {
        surrender = publicKey->header.surrender;
        reporter = publicKey;
    }
    GenScratch scratch;
    scratch.libCtx = libCtx;
    // The reports run 1 at the start, 2 once x exists and 0 at the end. A failing status from one
    // of them stops the generation.
    status = TarnSurrenderReport(reporter, TARN_DSA_EVENT_KEY_GEN, 0, 1);
    // A 1024-bit p has its top bit set, so its first byte cannot be 0. Zero there means the key
    // was made a generator by size alone and needs fresh parameters.
    if (status == TN_SUCCESS && gen->p[0] == 0) {
        uint32_t size = TARN_DSA_P_BITS;
        TnDsaParamsInfo* made = nullptr;
        status = TnCreateParameterObject(libCtx, TnParameterImplMpCtx, publicKey->mpCtx, &scratch.params);
        if (status == TN_SUCCESS && surrender) status = TarnSetObjectSurrenderCtx(scratch.params, surrender);
        if (status == TN_SUCCESS) status = TnGenerateParameters(TnParamGenImplDSAParams, &size, random, scratch.params);
        if (status == TN_SUCCESS) status = TnGetParameterParam(scratch.params, TnParameterParamDSAParams, &made);
        // Storing the new parameters in the private key keeps them there even if a later step
        // fails.
        if (status == TN_SUCCESS) status = SetObjectDSAKeyGen(privateKey, made);
        // The previous DsaGenData was freed by the call above, so the pointer has to be read
        // again.
        gen = static_cast<DsaGenData*>(privateKey->attachment1);
    }
    if (status == TN_SUCCESS) status = TnGenerateRandomBytes(random, scratch.seeds, sizeof scratch.seeds);
    if (status == TN_SUCCESS) {
        // Takes q from gen, so this has to follow the parameter step.
        TnFips186Info info{scratch.seeds,
                           32,
                           gen->q,
                           gen->qLength,
                           privateKey->mpCtx,
                           TN_FIPS186_PRNG_X_GEN | TN_FIPS186_PRNG_DISCARD_FIRST};
        status = TnCreateRandomObject(libCtx, TnRandomImplFips186Prng, &info, &scratch.prng);
    }
    if (status == TN_SUCCESS) status = TnSeedRandom(scratch.prng, scratch.seeds + 32, 32);
    // x gets 20 bytes, the same length as q.
    if (status == TN_SUCCESS) status = TnGenerateRandomBytes(scratch.prng, scratch.x, sizeof scratch.x);
    if (status == TN_SUCCESS) status = TarnSurrenderReport(reporter, TARN_DSA_EVENT_KEY_GEN, 0, 2);
    uint32_t yLength = 0;
    if (status == TN_SUCCESS) status = TarnGeneratePubValAlloc(privateKey->mpCtx, gen, scratch.x, &scratch.y, &yLength);
    if (status == TN_SUCCESS) {
        // SetPubKeyObject, SetPriKeyObject.
        TnDsaPriKeyInfo info{gen->p,       gen->pLength, gen->q,  gen->qLength, gen->g,
                             gen->gLength, scratch.y,    yLength, scratch.x,    TARN_DSA_Q_LEN};
        // The public set reads only the fields up to y, so one info record serves both calls. Both
        // copy the values, which lets scratch wipe and free its own afterwards.
        status = TnSetKeyParam(publicKey, TnKeyParamDSAPublic, &info);
        if (status == TN_SUCCESS) status = TnSetKeyParam(privateKey, TnKeyParamDSAPrivate, &info);
    }
    // Signing and verifying need complete keys, so both are already set when this test runs; a
    // mismatch is reported through the status.
    if (status == TN_SUCCESS) status = TarnTestDsaKeyPair(libCtx, surrender, publicKey, privateKey, random);
    if (status == TN_SUCCESS) status = TarnSurrenderReport(reporter, TARN_DSA_EVENT_KEY_GEN, 0, 0);
    if (status != TN_SUCCESS) {
        LOG_APPEND(kModule, privateKey, status);
        return status;
    }
    return TN_SUCCESS;
}

int KeyPairGen(TnKeyObject* key, void* info, int code, bool withParams)
{
    constexpr const char* kModule = kKgTypeModule;
    int status = TN_SUCCESS;
    TnDsaParamsInfo* params = nullptr;
    if (code != TN_CODE_KEY_SET) {
        status = TN_ERROR_INVALID_TYPE;
    } else if (!key) {
        status = TN_ERROR_NULL_ARG;
    } else if (key->keyType != 0) {
        // Only a blank key can become a generator, never one that already holds a key or is a
        // generator.
        status = TN_ERROR_INVALID_SET;
    } else if (!info) {
        status = TN_ERROR_INVALID_ASSOCIATED_INFO;
    } else if (!withParams && *static_cast<const uint32_t*>(info) != TARN_DSA_P_BITS) {
        // Without parameters, info points to a bit count, and 1024 is the only one accepted.
        status = TN_ERROR_INVALID_ASSOCIATED_INFO;
    } else if (!key->mpCtx) {
        status = TN_ERROR_INVALID_KEY_OBJ;
    }
    if (status != TN_SUCCESS) {
        LOG_ORIGIN(kModule, key, status);
        return status;
    }
    if (withParams) {
        status = TnGetParameterParam(static_cast<TnParameterObject*>(info), TnParameterParamDSAParams, &params);
        // Parameters of another kind, or none, are reported as bad input to this call.
        if (status == TN_ERROR_GET_INFO_UNAVAILABLE) status = TN_ERROR_INVALID_ASSOCIATED_INFO;
        // Significant bits ignore leading zeros, so padded values pass while a 1023-bit p does
        // not. An exact 1024 bits also ensures the non-zero first byte that DSAGenerateKeyPair
        // looks for.
        if (status == TN_SUCCESS && (TarnDsaSignificantBits(params->q, params->qLength) != TARN_DSA_Q_BITS ||
                                     TarnDsaSignificantBits(params->p, params->pLength) != TARN_DSA_P_BITS))
            status = TN_ERROR_INVALID_ASSOCIATED_INFO;
        if (status != TN_SUCCESS) {
            LOG_APPEND(kModule, key, status);
            return status;
        }
    }
    // params is still null when only a size was given, which leaves p zero and postpones parameter
    // generation.
    status = SetObjectDSAKeyGen(key, params);
    if (status != TN_SUCCESS) {
        key->keyType = 0;
        TarnLogErrorFromContext(nullptr, key, status, 0, 0, kModule, "SetObjectDSAKeyGen", __LINE__, nullptr);
        return status;
    }
    TarnSetConfigured(key);
    return TN_SUCCESS;
}

}  // namespace

int TnKeyParamDSAPublic(void* key, void* info, int code)
{
    return KeyParam(key, info, code, false);
}

int TnKeyParamDSAPrivate(void* key, void* info, int code)
{
    return KeyParam(key, info, code, true);
}

// Works on a private key too, giving the public part of its info. The pointer belongs to the key,
// and *out is left alone on failure.
int TarnKeyGetDsaPublic(TnKeyObject* key, TnDsaPubKeyInfo** out)
{
    void* info = nullptr;
    int status = GetInfo(key, TARN_DSA_KEY_PUBLIC_FLAG, &info);
    if (status == TN_SUCCESS) *out = static_cast<TnDsaPubKeyInfo*>(info);
    return status;
}

int TarnKeyGetDsaPrivate(TnKeyObject* key, TnDsaPriKeyInfo** out)
{
    void* info = nullptr;
    int status = GetInfo(key, TARN_DSA_KEY_PRIVATE_FLAG, &info);
    if (status == TN_SUCCESS) *out = static_cast<TnDsaPriKeyInfo*>(info);
    return status;
}

int TarnCloneDsaPubKey(void* source, void* newHandleAddress)
{
    return CloneKey(source, newHandleAddress, false);
}

int TarnCloneDsaPriKey(void* source, void* newHandleAddress)
{
    return CloneKey(source, newHandleAddress, true);
}

// info is a parameter object here. The random argument is unused because nothing is drawn until
// the pair is generated.
int TnKeyPairGenDSA(TnKeyObject* privateKey, void* info, int code, TnRandomObject*)
{
    return KeyPairGen(privateKey, info, code, true);
}

// info points to a uint32_t bit count here, not to a parameter object.
int TnKeyPairGenDSAAndParams(TnKeyObject* privateKey, void* info, int code, TnRandomObject*)
{
    return KeyPairGen(privateKey, info, code, false);
}

int TarnTestDsaKeyPair(TnLibCtx* libCtx, TarnSurrenderRecord* surrender, TnKeyObject* publicKey,
                       TnKeyObject* privateKey, TnRandomObject* random)
{
    constexpr const char* kModule = kKgImplModule;
    // Random bytes of q's length stand in for a digest, so no message has to be hashed.
    unsigned char digest[TARN_DSA_Q_LEN] = {};
    // Large enough for DER: r and s take at most 21 bytes each with a sign byte, or 23 with their
    // headers, and the outer header brings the total to 48.
    unsigned char signature[56] = {};
    uint32_t format = TN_DSA_SIGNATURE_DER;
    uint32_t length = 0;
    int verified = 0;
    TnAlgorithmObject* signer = nullptr;
    TnAlgorithmObject* verifier = nullptr;
    int status = TnGenerateRandomBytes(random, digest, sizeof digest);
    if (status == TN_SUCCESS) status = TnCreateAlgorithmObject(libCtx, TnAlgorithmImplDSASign, &format, &signer);
    if (status == TN_SUCCESS && surrender) status = TarnSetObjectSurrenderCtx(signer, surrender);
    // Digest algorithm number 1 is SHA-1, whose 20-byte output matches the buffer; verification
    // must pass the same number.
    if (status == TN_SUCCESS)
        status = TnSign(signer, privateKey, random, 1, digest, sizeof digest, signature, sizeof signature, &length);
    if (status == TN_SUCCESS) status = TnCreateAlgorithmObject(libCtx, TnAlgorithmImplDSAVerify, &format, &verifier);
    if (status == TN_SUCCESS && surrender) status = TarnSetObjectSurrenderCtx(verifier, surrender);
    if (status == TN_SUCCESS)
        status = TnVerifySignature(verifier, publicKey, random, 1, digest, sizeof digest, signature, length, &verified);
    // A verification that runs but rejects the signature returns success with verified at 0, so
    // the mismatch needs its own status.
    if (status == TN_SUCCESS && !verified) status = TN_ERROR_UNMATCHED_KEY_PAIR;
    memset(digest, 0, sizeof digest);
    memset(signature, 0, sizeof signature);
    if (signer) TnDestroyAlgorithmObject(&signer);
    if (verifier) TnDestroyAlgorithmObject(&verifier);
    if (status != TN_SUCCESS) {
        // Only the mismatch is first detected here and logged as an origin; other errors come from
        // the calls above.
        TarnLogErrorFromContext(libCtx, nullptr, status, 0, status == TN_ERROR_UNMATCHED_KEY_PAIR ? TN_LOG_ORIGIN : 0,
                                kModule, __func__, __LINE__, nullptr);
        return status;
    }
    return TN_SUCCESS;
}

int TarnTestKeyPairDSA(TnLibCtx* libCtx, TarnSurrenderRecord* surrender, void*, TnKeyObject* publicKey,
                       TnKeyObject* privateKey, TnRandomObject* random)
{
    TnRandomObject* weak = nullptr;
    // The caller's random object is preferred, then the context's default, and a temporary one is
    // built only when neither exists.
    if (!random) random = static_cast<TnRandomObject*>(TarnGetLibCtxInfo(libCtx, TN_LIBCTX_INFO_RANDOM_OBJ));
    if (!random) {
        int status = TarnBuildWeakSeedRandom(libCtx, &weak);
        if (status != TN_SUCCESS) {
            TarnLogErrorFromContext(libCtx, nullptr, status, 0, 0, kKgImplModule, __func__, __LINE__, nullptr);
            return status;
        }
        random = weak;
    }
    int status = TarnTestDsaKeyPair(libCtx, surrender, publicKey, privateKey, random);
    // Only the temporary object is owned here; a given or default one is left alone.
    if (weak) TnDestroyRandomObject(&weak);
    return status;
}
