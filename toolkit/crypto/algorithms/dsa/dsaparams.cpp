// DSA domain parameters: the stored form in parameter objects, their Param and clone, and
// generation by FIPS 186-2.
#include <cstring>

#include "crypto/algorithms/dsa/dsa.h"
#include "crypto/algorithms/dsa/dsampint.h"
#include "crypto/algorithms/prime/prime.h"
#include "crypto/api/error.h"
#include "crypto/api/libctx.h"
#include "crypto/api/paramobj.h"
#include "tn/algorithm.h"
#include "tn/crypto.h"
#include "tn/memory.h"
#include "tn/parameter.h"
#include "tn/random.h"
#include "tn/symmetric.h"

namespace {

constexpr const char* kParamTypeModule = "crypto/algorithms/dsa/dsaparamtype";
constexpr const char* kPgTypeModule = "crypto/algorithms/dsa/dsapgtype";
constexpr const char* kPgImplModule = "crypto/algorithms/dsa/dsapgimpl";

// These are macros so that __func__ and __LINE__ name the place that logs.
#define LOG_ORIGIN(module, obj, status) \
    TarnLogErrorFromContext(nullptr, (obj), (status), 0, TN_LOG_ORIGIN, (module), __func__, __LINE__, nullptr)
#define LOG_APPEND(module, obj, status) \
    TarnLogErrorFromContext(nullptr, (obj), (status), 0, 0, (module), __func__, __LINE__, nullptr)
#define LOG_CTX(module, ctx, flags, status) \
    TarnLogErrorFromContext((ctx), nullptr, (status), 0, (flags), (module), __func__, __LINE__, nullptr)

// Stored parameters: the integers and the info that points at their octet strings, which follow
// the record in the same block.
struct DsaParamData {
    // Owned by the record once it is attached to a parameter object; ReleaseDsaParams destroys all
    // three.
    TnMpInt* p;
    TnMpInt* q;
    TnMpInt* g;
    TnDsaParamsInfo info;
};

// Installed as paramDataRelease by AddDSAParametersMpInt. It takes the operations table from
// params->mpCtx, so that context must still be there when the data is released. The octet strings
// need no free of their own because they lie in the record's block.
void ReleaseDsaParams(TnParameterObject* params, void* data)
{
    auto* record = static_cast<DsaParamData*>(data);
    if (!record) return;
    const TnMpIntOps* ops = TnGetMpIntOps(params->mpCtx);
    if (ops) {
        if (record->p) ops->destroy(&record->p);
        if (record->q) ops->destroy(&record->q);
        if (record->g) ops->destroy(&record->g);
    }
    TnFree(params->header.libCtx, &record);
}

void ReleaseImplData(TnParameterObject* params, void* data)
{
    TnFree(params->header.libCtx, &data);
}

int DSACopyParams(TnParameterObject* source, TnParameterObject* copy);

// Stores p, q and g (integers of the object's context, which the object then owns).
int AddDSAParametersMpInt(TnParameterObject* params, TnMpInt* p, TnMpInt* q, TnMpInt* g)
{
    TnLibCtx* libCtx = params->header.libCtx;
    const TnMpIntOps* ops = TnGetMpIntOps(params->mpCtx);
    if (!ops) return TN_ERROR_INVALID_MP_INT_CTX;
    const TnMpInt* values[3] = {p, q, g};
    uint32_t lengths[3];
    int negative = 0;
    // The first pass only asks for the three sizes, so that one allocation can hold the record and
    // all the bytes.
    for (int i = 0; i < 3; ++i) {
        int status = ops->mpIntToOctetString(values[i], &negative, nullptr, 0, &lengths[i]);
        if (status != TN_ERROR_BUFFER_TOO_SMALL) return status == TN_SUCCESS ? TN_ERROR_GENERAL : status;
    }
    DsaParamData* record = nullptr;
    int status =
        TnMalloc(libCtx, sizeof(DsaParamData) + lengths[0] + lengths[1] + lengths[2], TN_MEMORY_KEY_MATERIAL, &record);
    if (status != TN_SUCCESS) return status;
    // The strings start right behind the record and follow each other without gaps. With lengths
    // 128, 20 and 128, p is at offset 0, q at 128 and g at 148.
    unsigned char* bytes = reinterpret_cast<unsigned char*>(record + 1);
    unsigned char* at[3];
    for (int i = 0; i < 3; ++i) {
        at[i] = bytes;
        status = ops->mpIntToOctetString(values[i], &negative, bytes, lengths[i], &lengths[i]);
        if (status != TN_SUCCESS) {
            TnFree(libCtx, &record);
            return status;
        }
        bytes += lengths[i];
    }
    // Nothing in params changes before this point. After a failure above, the caller therefore
    // still owns p, q and g and the object is as it was.
    record->p = p;
    record->q = q;
    record->g = g;
    record->info = TnDsaParamsInfo{at[0], lengths[0], at[1], lengths[1], at[2], lengths[2]};
    params->paramData = record;
    params->paramDataRelease = ReleaseDsaParams;
    params->paramType = TARN_DSA_PARAM_TYPE_STORED;
    // The size is in bits and comes from the byte length of p: 128 bytes give 1024. It equals the
    // bit length of p only if the top bit of its first byte is set.
    params->size = lengths[0] * 8;
    params->copy = DSACopyParams;
    return TN_SUCCESS;
}

// Converts the three octet strings and stores them.
int SetDSAParameters(TnParameterObject* params, const TnDsaParamsInfo* info)
{
    TarnMpScope mp(params->mpCtx);
    if (!mp.ops()) return TN_ERROR_INVALID_MP_INT_CTX;
    TnMpInt *p, *q, *g;
    int status = mp.makeAll(&p, &q, &g);
    if (status == TN_SUCCESS) status = TarnDsaBytesToMp(mp.ops(), info->p, info->pLength, p);
    if (status == TN_SUCCESS) status = TarnDsaBytesToMp(mp.ops(), info->q, info->qLength, q);
    if (status == TN_SUCCESS) status = TarnDsaBytesToMp(mp.ops(), info->g, info->gLength, g);
    if (status == TN_SUCCESS) status = AddDSAParametersMpInt(params, p, q, g);
    if (status == TN_SUCCESS) {
        // Ownership moves only after the store has succeeded. Without these calls the scope would
        // destroy integers that the record now points to; on a failure it has to destroy them.
        mp.keep(p);
        mp.keep(q);
        mp.keep(g);
    }
    return status;
}

// Copies by way of the octet strings instead of sharing integers, since the copy has its own MP
// context and its integers must be made there.
int DSACopyParams(TnParameterObject* source, TnParameterObject* copy)
{
    auto* record = static_cast<DsaParamData*>(source->paramData);
    if (!record) return TN_ERROR_GET_INFO_UNAVAILABLE;
    if (!copy->mpCtx) {
        int status = TnCloneObject(source->mpCtx, &copy->mpCtx);
        if (status != TN_SUCCESS) return status;
    }
    int status = SetDSAParameters(copy, &record->info);
    if (status != TN_SUCCESS) return status;
    // SetDSAParameters has just written the stored type, so the source's type and getData must be
    // put in after it, not before.
    copy->paramType = source->paramType;
    copy->getData = source->getData;
    return TN_SUCCESS;
}

int TarnParameterGetDsaParams(TnParameterObject* params, TnDsaParamsInfo** out)
{
    *out = nullptr;
    uint32_t type = params->paramType;
    if (type == 0) return TN_ERROR_GET_INFO_UNAVAILABLE;
    // The low byte of the type names the scheme, and a separate flag tells whether parameters are
    // there. An object with no type at all has already been told apart above with a different
    // status.
    if ((type & 0xFF) != TARN_DSA_SCHEME || !(type & TARN_DSA_PARAMS_PRESENT)) return TN_ERROR_INVALID_GET;
    // With 8 in the top four bits, paramData is read as a DsaParamData. The caller gets a pointer
    // into that record, not a copy, so it must not free it or use it after the parameter object
    // releases its data.
    if ((type >> 28) == 8 && params->paramData) {
        *out = &static_cast<DsaParamData*>(params->paramData)->info;
        return TN_SUCCESS;
    }
    if (!params->getData) return TN_ERROR_GET_INFO_UNAVAILABLE;
    return params->getData(params, out);
}

int DSAGenerateParameters(TnParameterObject* params, TnRandomObject* random);

}  // namespace

// Adds value to a big-endian number in place, from the last byte to the first. Adding 1 to 01 FF
// makes the last byte 00 with carry 1, then the first byte 02. A carry out of the first byte is
// dropped, so the sum wraps modulo 2^(8 * length).
void TarnAddToOctets(unsigned char* bytes, uint32_t length, uint32_t value)
{
    // 64 bits leave room for the largest 32-bit value plus a byte.
    uint64_t carry = value;
    for (uint32_t i = length; i > 0 && carry; --i) {
        carry += bytes[i - 1];
        bytes[i - 1] = static_cast<unsigned char>(carry);
        carry >>= 8;
    }
}

// Prefers the caller's random object and falls back to the one set in the library context. The
// kind check covers both sources, and *out is written only on success.
int TarnDsaPickRandom(TnLibCtx* libCtx, TnRandomObject* given, TnRandomObject** out)
{
    TnRandomObject* random = given;
    if (!random) random = static_cast<TnRandomObject*>(TarnGetLibCtxInfo(libCtx, TN_LIBCTX_INFO_RANDOM_OBJ));
    if (!random) return TN_ERROR_NO_RANDOM_OBJECT;
    if (!TarnIsKind(random, TN_KIND_RANDOM)) return TN_ERROR_INVALID_RANDOM_OBJ;
    *out = random;
    return TN_SUCCESS;
}

// The meaning of info depends on code: for a get it is the address of a pointer to fill, for a set
// it is the TnDsaParamsInfo to copy from. The set checks run in order and the first that fails
// decides the status.
int TnParameterParamDSAParams(void* object, void* info, int code)
{
    auto* params = static_cast<TnParameterObject*>(object);
    constexpr const char* kModule = kParamTypeModule;
    if (code == TN_CODE_PARAMETER_GET) {
        if (!info) {
            LOG_ORIGIN(kModule, params, TN_ERROR_NULL_ARG);
            return TN_ERROR_NULL_ARG;
        }
        int status = TarnParameterGetDsaParams(params, static_cast<TnDsaParamsInfo**>(info));
        if (status != TN_SUCCESS)
            TarnLogErrorFromContext(nullptr, params, status, 0, TN_LOG_ORIGIN, kModule, "TarnParameterGetDsaParams",
                                    __LINE__, nullptr);
        return status;
    }
    int status = TN_SUCCESS;
    auto* dsa = static_cast<const TnDsaParamsInfo*>(info);
    if (code != TN_CODE_PARAMETER_SET) {
        status = TN_ERROR_INVALID_TYPE;
    } else if (params->paramType != 0) {
        // Parameters can be set only on an object without a type, so a second set is refused and
        // cannot replace a stored record.
        status = TN_ERROR_INVALID_SET;
    } else if (!dsa || !dsa->p || dsa->pLength != TARN_DSA_P_LEN || !(dsa->p[0] & 0x80) || !dsa->q ||
               dsa->qLength != TARN_DSA_Q_LEN || !(dsa->q[0] & 0x80) || !dsa->g || dsa->gLength == 0) {
        status = TN_ERROR_INVALID_ASSOCIATED_INFO;
    } else if (!params->mpCtx) {
        status = TN_ERROR_INVALID_PARAM_OBJ;
    }
    if (status != TN_SUCCESS) {
        LOG_ORIGIN(kModule, params, status);
        return status;
    }
    status = SetDSAParameters(params, dsa);
    if (status != TN_SUCCESS) {
        TarnLogErrorFromContext(nullptr, params, status, 0, 0, kModule, "SetDSAParameters", __LINE__, nullptr);
        return status;
    }
    // Marked as configured only once the record is in place, so a failed set does not leave an
    // object that looks ready.
    TarnSetConfigured(params);
    return TN_SUCCESS;
}

// Prepares an object for generation without generating anything: it checks the requested prime
// size, read from info as a uint32_t in bits, and installs DSAGenerateParameters for a later call.
// One size is accepted, TARN_DSA_P_BITS.
int TnParamGenImplDSAParams(TnParameterObject* params, void* info, int code, TnRandomObject*)
{
    constexpr const char* kModule = kPgTypeModule;
    int status = TN_SUCCESS;
    if (code != TN_CODE_PARAMETER_SET) {
        status = TN_ERROR_INVALID_TYPE;
    } else if (!params) {
        status = TN_ERROR_NULL_ARG;
    } else if (params->paramType != 0) {
        status = TN_ERROR_INVALID_SET;
    } else if (!info || *static_cast<const uint32_t*>(info) != TARN_DSA_P_BITS) {
        status = TN_ERROR_INVALID_ASSOCIATED_INFO;
    } else if (!params->mpCtx) {
        status = TN_ERROR_INVALID_PARAM_OBJ;
    }
    if (status != TN_SUCCESS) {
        LOG_ORIGIN(kModule, params, status);
        return status;
    }
    // SetObjectDSAParamGen: keeps the requested size and installs the generation.
    uint32_t* size = nullptr;
    status = TnMalloc(params->header.libCtx, sizeof(uint32_t), 0, &size);
    if (status != TN_SUCCESS) {
        TarnLogErrorFromContext(nullptr, params, status, 0, 0, kModule, "SetObjectDSAParamGen", __LINE__, nullptr);
        return status;
    }
    *size = TARN_DSA_P_BITS;
    // The new block is already allocated here, so running out of memory leaves the old implData
    // untouched. The old data goes through its own release function, which must happen before both
    // fields are overwritten.
    if (params->implDataRelease) params->implDataRelease(params, params->implData);
    params->implData = size;
    params->implDataRelease = ReleaseImplData;
    params->generate = DSAGenerateParameters;
    params->paramType = TARN_DSA_PARAM_TYPE_GENERATOR;
    TarnSetConfigured(params);
    return TN_SUCCESS;
}

namespace {

// Generates p, q and g and stores them in the object, which turns its type from generator to
// stored. An object that already holds parameters is refused, so a second run cannot overwrite a
// record. The surrender report is made once before the work and once after the store, and a
// failure status from the first stops everything before the search begins.
int DSAGenerateParameters(TnParameterObject* params, TnRandomObject* random)
{
    constexpr const char* kModule = kPgImplModule;
    TnLibCtx* libCtx = params->header.libCtx;
    if (params->paramData || (params->paramType & TARN_DSA_PARAMS_PRESENT)) {
        LOG_ORIGIN(kModule, params, TN_ERROR_INVALID_PARAM_OBJ);
        return TN_ERROR_INVALID_PARAM_OBJ;
    }
    int status = TarnSurrenderReport(params, TARN_DSA_EVENT_PARAM_GEN, 0, 1);
    if (status != TN_SUCCESS) {
        LOG_ORIGIN(kModule, params, status);
        return status;
    }
    status = TarnDsaPickRandom(libCtx, random, &random);
    if (status != TN_SUCCESS) {
        LOG_ORIGIN(kModule, params, status);
        return status;
    }
    // h is only a work value: it is not kept below, so the scope destroys it on success too.
    TarnMpScope mp(params->mpCtx);
    TnMpInt *p, *q, *g, *h;
    unsigned char seed[TARN_DSA_Q_LEN] = {};
    uint32_t seedLength = 0, counter = 0;
    // Report increments before it stores the value, so the first event of the search carries step
    // 2.
    int32_t step = 1;
    status = mp.makeAll(&p, &q, &g, &h);
    if (status == TN_SUCCESS) {
        status =
            TarnGeneratePQGFips186(params->mpCtx, params->header.surrender, TARN_DSA_EVENT_PARAM_GEN, &step,
                                   TARN_DSA_P_BITS, TARN_DSA_Q_BITS, random, p, q, g, h, seed, &seedLength, &counter);
    }
    memset(seed, 0, sizeof seed);
    if (status == TN_SUCCESS) {
        status = AddDSAParametersMpInt(params, p, q, g);
        if (status == TN_SUCCESS) {
            mp.keep(p);
            mp.keep(q);
            mp.keep(g);
        }
    }
    if (status == TN_SUCCESS) status = TarnSurrenderReport(params, TARN_DSA_EVENT_PARAM_GEN, 0, 0);
    if (status != TN_SUCCESS) {
        LOG_APPEND(kModule, params, status);
        return status;
    }
    return TN_SUCCESS;
}

// One surrender event through a record that may be absent.
int Report(TarnSurrenderRecord* surrender, int32_t eventCode, int32_t* step)
{
    if (!surrender || !surrender->callback) return TN_SUCCESS;
    surrender->event.event = eventCode;
    surrender->event.value = 0;
    surrender->event.step = ++*step;
    return surrender->callback(surrender->libCtx, surrender->appData, &surrender->event);
}

// The SHA-1 digest of a 20-byte value.
int Sha1Of(TnAlgorithmObject* sha1, const unsigned char* value, unsigned char* out)
{
    uint32_t length = 0;
    int status = TnDigestInit(sha1);
    // The whole value goes in with the final call, so no update step is needed. Each call starts
    // with a fresh init, which lets one algorithm object serve the whole search.
    if (status == TN_SUCCESS) status = TnDigestFinal(sha1, value, TARN_DSA_Q_LEN, out, 20, &length);
    return status;
}

// Releases an algorithm object and a work block on every path.
struct SearchScratch {
    TnLibCtx* libCtx = nullptr;
    TnAlgorithmObject* sha1 = nullptr;
    unsigned char* work = nullptr;
    uint32_t workLength = 0;
    // The null defaults let this run after a partly failed setup and release just what was made.
    ~SearchScratch()
    {
        if (work) TnFree(libCtx, &work);
        if (sha1) TnDestroyAlgorithmObject(&sha1);
    }
};

}  // namespace

// Tries up to 4096 candidates for p from one seed, each built so that q divides p - 1. Running out
// of candidates is not an error: the result is success with *outFound at 0, and the caller then
// needs a new seed and q. *outCounter is written only when a prime is found.
int TarnDsaSearchP(TnMpIntCtx* mpCtx, TarnSurrenderRecord* surrender, int32_t eventCode, int32_t* step, uint32_t L,
                   TnRandomObject* random, const unsigned char* seed, const TnMpInt* q, TnMpInt* p,
                   uint32_t* outCounter, int* outFound)
{
    constexpr const char* kModule = kPgImplModule;
    TnLibCtx* libCtx = TarnObjectLibCtx(mpCtx);
    *outFound = 0;
    // L must be a multiple of 8 so that W fills whole bytes and bit L - 1 is the top bit of w[0],
    // which is set below.
    if (L < 512 || L > TARN_DSA_P_BITS || L % 8) {
        LOG_CTX(kModule, libCtx, TN_LOG_ORIGIN, TN_ERROR_INVALID_PARAM_LENGTH);
        return TN_ERROR_INVALID_PARAM_LENGTH;
    }
    const uint32_t wLength = L / 8;
    // Rounds up to whole digests: for L = 1024, wLength is 128 and (128 + 19) / 20 gives 7, six
    // full digests and 8 bytes of a seventh.
    const uint32_t chunks = (wLength + 19) / 20;
    SearchScratch scratch;
    scratch.libCtx = libCtx;
    // Work area: W, then the working seed, then one digest.
    scratch.workLength = wLength + 2 * TARN_DSA_Q_LEN;
    int status = TnMalloc(libCtx, scratch.workLength, TN_MEMORY_KEY_MATERIAL, &scratch.work);
    if (status == TN_SUCCESS) status = TnCreateAlgorithmObject(libCtx, TnAlgorithmImplSHA1, nullptr, &scratch.sha1);
    if (status != TN_SUCCESS) {
        LOG_CTX(kModule, libCtx, 0, status);
        return status;
    }
    unsigned char* w = scratch.work;
    unsigned char* workSeed = w + wLength;
    unsigned char* digest = workSeed + TARN_DSA_Q_LEN;

    TarnMpScope mp(mpCtx);
    const TnMpIntOps* ops = mp.ops();
    TnMpInt *twoQ, *c, *x;
    status = mp.makeAll(&twoQ, &c, &x);
    if (status == TN_SUCCESS) status = ops->add(q, q, twoQ);
    // The working seed is incremented before each hash, so the first value hashed is seed + 2.
    // With 7 chunks the first candidate uses seed + 2 to seed + 8, and the next, at offset 8,
    // begins with seed + 9. FIPS 186-2 uses seed and seed + 1 for q.
    uint32_t offset = 1;
    for (uint32_t counter = 0; status == TN_SUCCESS && counter < 4096; ++counter, offset += chunks) {
        status = Report(surrender, eventCode, step);
        if (status != TN_SUCCESS) break;
        // Starts again from the original seed each time, since offset counts from there and the
        // inner loop has changed the copy.
        memcpy(workSeed, seed, TARN_DSA_Q_LEN);
        TarnAddToOctets(workSeed, TARN_DSA_Q_LEN, offset);
        // W is filled from its right end, V_0 last.
        uint32_t filled = 0;
        for (uint32_t k = 0; k < chunks && status == TN_SUCCESS; ++k) {
            TarnAddToOctets(workSeed, TARN_DSA_Q_LEN, 1);
            status = Sha1Of(scratch.sha1, workSeed, digest);
            // The last chunk may be short. With wLength 128 and 120 bytes filled, take is 8, and
            // the digest's last 8 bytes, its low-order end, go to the start of W.
            uint32_t take = wLength - filled < 20 ? wLength - filled : 20;
            memcpy(w + wLength - filled - take, digest + 20 - take, take);
            filled += take;
        }
        if (status != TN_SUCCESS) break;
        w[0] |= 0x80;  // X = (W mod 2^(L-1)) + 2^(L-1)
        status = TarnDsaBytesToMp(ops, w, wLength, x);
        // Makes p leave remainder 1 modulo 2q, so p is odd and q divides p - 1. With q = 11 and X
        // = 100, c is 100 mod 22 = 12 and p is 100 - 12 + 1 = 89, where 88 = 8 * 11.
        if (status == TN_SUCCESS) status = ops->modReduce(x, twoQ, c);
        // p = X - (c - 1) = X - c + 1
        if (status == TN_SUCCESS) status = ops->subtract(x, c, p);
        // c has done its work as the remainder and is reused to hold 1.
        if (status == TN_SUCCESS) status = ops->uint32ToMpInt(1, c);
        if (status == TN_SUCCESS) status = ops->add(p, c, p);
        int top = 0;
        if (status == TN_SUCCESS) status = ops->getBit(p, L - 1, &top);
        // Subtracting c can take p below 2^(L-1), and such a candidate is too short and is skipped
        // before the costly prime test. A failure also takes this path; the loop condition then
        // ends the search.
        if (status != TN_SUCCESS || !top) continue;
        int prime = 0;
        status = TarnRabinMillerTest(mpCtx, p, L, 50, random, &prime);
        if (status == TN_SUCCESS && prime) {
            *outCounter = counter;
            *outFound = 1;
            break;
        }
    }
    memset(digest, 0, 20);
    if (status != TN_SUCCESS) {
        LOG_CTX(kModule, libCtx, 0, status);
        return status;
    }
    return TN_SUCCESS;
}

// Finds q and p together, then derives g from them. The seed that TarnGeneratePrimeFips leaves
// with q is the one TarnDsaSearchP needs, so the two must be handed on as a pair. h, seed and
// counter go back to the caller along with the parameters.
int TarnGeneratePQGFips186(TnMpIntCtx* mpCtx, TarnSurrenderRecord* surrender, int32_t eventCode, int32_t* step,
                           uint32_t L, uint32_t N, TnRandomObject* random, TnMpInt* p, TnMpInt* q, TnMpInt* g,
                           TnMpInt* h, unsigned char* seed, uint32_t* outSeedLength, uint32_t* outCounter)
{
    constexpr const char* kModule = kPgImplModule;
    TnLibCtx* libCtx = TarnObjectLibCtx(mpCtx);
    if (L != TARN_DSA_P_BITS || N != TARN_DSA_Q_BITS) {
        LOG_CTX(kModule, libCtx, TN_LOG_ORIGIN, TN_ERROR_INVALID_PARAM_LENGTH);
        return TN_ERROR_INVALID_PARAM_LENGTH;
    }
    const TnMpIntOps* ops = TnGetMpIntOps(mpCtx);
    if (!ops) {
        LOG_CTX(kModule, libCtx, TN_LOG_ORIGIN, TN_ERROR_INVALID_MP_INT_CTX);
        return TN_ERROR_INVALID_MP_INT_CTX;
    }
    *outSeedLength = TARN_DSA_Q_LEN;
    int status = TN_SUCCESS;
    uint32_t counter = 0;
    int found = 0;
    // Each round draws a new q and seed, because a seed whose candidates are used up gives nothing
    // more. The loop has no limit of its own and ends with a found p or a failure, including one
    // returned by the callback.
    while (status == TN_SUCCESS && !found) {
        status = Report(surrender, eventCode, step);
        if (status == TN_SUCCESS)
            status = TarnGeneratePrimeFips(mpCtx, TARN_DSA_Q_BITS, random, seed, outSeedLength, q);
        if (status == TN_SUCCESS)
            status = TarnDsaSearchP(mpCtx, surrender, eventCode, step, L, random, seed, q, p, &counter, &found);
    }
    TarnMpScope mp(mpCtx);
    TnMpInt *e, *one;
    unsigned char hBytes[TARN_DSA_P_LEN];
    if (status == TN_SUCCESS) status = mp.makeAll(&e, &one);
    // e = (p - 1) / q
    if (status == TN_SUCCESS) status = ops->uint32ToMpInt(1, one);
    if (status == TN_SUCCESS) status = ops->subtract(p, one, e);
    // The division is exact because the search built p so that q divides p - 1, hence no remainder
    // is asked for.
    if (status == TN_SUCCESS) status = ops->divide(e, q, e, nullptr);
    // g = h^e mod p with h = 02 followed by random bytes, drawn again while g < 2^31.
    for (bool small = true; status == TN_SUCCESS && small;) {
        // h has as many bytes as p, and p has its top bit set, so a first byte of 02 keeps h
        // greater than 1 and less than p without a comparison.
        hBytes[0] = 0x02;
        status = TnGenerateRandomBytes(random, hBytes + 1, sizeof hBytes - 1);
        if (status == TN_SUCCESS) status = TarnDsaBytesToMp(ops, hBytes, sizeof hBytes, h);
        // With e = (p - 1) / q, g^q equals h^(p-1), which is 1 modulo p. As q is prime, g
        // therefore has order q unless it is 1.
        if (status == TN_SUCCESS) status = ops->modExp(h, e, p, g);
        uint32_t bits = 0;
        if (status == TN_SUCCESS) status = ops->getBitLength(g, &bits);
        // Fewer than 32 bits means g is below 2^31. This also catches g = 1, whose length is 1
        // bit. After a failure bits is still 0, but the status check ends the loop.
        small = bits < 32;
    }
    memset(hBytes, 0, sizeof hBytes);
    if (status != TN_SUCCESS) {
        LOG_CTX(kModule, libCtx, 0, status);
        return status;
    }
    *outCounter = counter;
    return TN_SUCCESS;
}
