// DER of BF identity-based private keys: the bare private-key structure and its PKCS#8 wrapping,
// with the coder that writes and reads stored private keys.
#include <openssl/asn1.h>
#include <openssl/crypto.h>

#include <cstring>

#include "crypto/algorithms/ibe/ops/ibeobj.h"
#include "crypto/api/error.h"
#include "crypto/api/keyobj.h"
#include "crypto/api/libctx.h"
#include "crypto/api/paramobj.h"
#include "ibe/district/distobj.h"
#include "providers/der/algorithms/ibeder.h"
#include "tn/district.h"
#include "tn/key.h"
#include "tn/keyacq.h"
#include "tn/memory.h"
#include "tn/parameter.h"

// Turns BF private keys into PKCS#8 DER and back. Encoding takes the key's record, builds the bare
// private-key DER into the key's cache if it is not there yet, and wraps it with the DER of the
// parameters. Decoding parses the structure, obtains the parameters from the attached DER or from
// the district the identity names, extracts the point and sets all three on the caller's key. The
// parameters must come before the point, because the prime length decides which point lengths are
// valid.
static constexpr const char* kTarnModule = "providers/der/algorithms/ibekeyber";

namespace {

const char kCoderName[] = "TnDerCoderBFType1IBEPrivateKey";

int Fail(TnLibCtx* libCtx, const void* object, int status, bool origin, const char* function, int line)
{
    TarnLogErrorFromContext(libCtx, object, status, 0, origin ? TN_LOG_ORIGIN : 0u, kTarnModule, function, line,
                            nullptr);
    return status;
}

bool SameOid(const Asn1ObjectId* oid, const unsigned char* want, uint32_t length)
{
    return oid && oid->data && oid->length == length && memcmp(oid->data, want, length) == 0;
}

}  // namespace

// Builds the key's bare private-key DER into its encoding cache: version 2, the point in the
// two-coordinate format (0x04, x, y, each right-aligned in n octets), the identity encoding as is.
int TarnEncodeIBEPrivateKeyData(TnKeyObject* key, uint32_t primeLength, const TnBFType1IBEPrivateKeyInfo* record)
{
    // A filled cache is used as is; record and primeLength are not examined then.
    if (key->encoding) return 0;
    TnLibCtx* libCtx = TarnObjectLibCtx(key);
    uint32_t n = primeLength;
    // Coordinates may be shorter than n but not longer, since the padding n - len below is
    // unsigned and would wrap. The identity is required too, because a reader without parameter
    // DER finds the parameters through it.
    if (!n || !record || record->d.x.len > n || record->d.y.len > n || !record->identity.data || !record->identity.len)
        return Fail(libCtx, key, TN_ERROR_INVALID_INPUT, true, __func__, __LINE__);
    // Zeroed memory supplies the left padding. With n = 64, a 63-octet x goes to value + 2 and
    // leaves value[1] at 0, while a full 64-octet y goes to value + 65; the total is 129 octets.
    auto* value = static_cast<unsigned char*>(TARN_ALLOC_ZERO(libCtx, 2 * n + 1, TN_MEMORY_KEY_MATERIAL));
    if (!value) return Fail(libCtx, key, TN_ERROR_MEMORY, true, __func__, __LINE__);
    value[0] = 0x04;
    memcpy(value + 1 + (n - record->d.x.len), record->d.x.data, record->d.x.len);
    memcpy(value + 1 + n + (n - record->d.y.len), record->d.y.data, record->d.y.len);

    int status = 0;
    Asn1IBEPrivateKey* s = Asn1IBEPrivateKey_new();
    if (!s) status = TN_ERROR_MEMORY;
    if (!status) {
        // The version is optional and so null in a new structure, whereas privateData and its
        // members already exist and only need filling. pubKey is optional as well, hence passed by
        // address.
        s->version = ASN1_INTEGER_new();
        if (!s->version || ASN1_INTEGER_set(s->version, 2) != 1 ||
            TarnAsn1StringSetData(s->privateData->format, kOidIbePriPointXY, sizeof kOidIbePriPointXY) != 1 ||
            ASN1_OCTET_STRING_set(s->privateData->value, value, static_cast<int>(2 * n + 1)) != 1 ||
            TarnAsn1StringSetDataAlloc(&s->pubKey, record->identity.data, record->identity.len) != 1)
            status = TN_ERROR_MEMORY;
    }
    unsigned char* der = nullptr;
    int length = 0;
    if (!status) {
        // With a null output i2d only measures. The second call writes through p, which it
        // advances, and must yield the same length.
        length = i2d_Asn1IBEPrivateKey(s, nullptr);
        if (length <= 0) status = TN_ERROR_INVALID_INPUT;
    }
    if (!status) {
        der = static_cast<unsigned char*>(TARN_ALLOC(libCtx, length, TN_MEMORY_KEY_MATERIAL));
        if (!der) status = TN_ERROR_MEMORY;
    }
    if (!status) {
        unsigned char* p = der;
        if (i2d_Asn1IBEPrivateKey(s, &p) != length) status = TN_ERROR_INVALID_INPUT;
    }
    // The structure copied the point: wipe that copy before the engine frees it.
    if (s && s->privateData && s->privateData->value)
        OPENSSL_cleanse(s->privateData->value->data, static_cast<size_t>(s->privateData->value->length));
    Asn1IBEPrivateKey_free(s);
    TnFree(libCtx, &value);
    if (status) {
        TnFree(libCtx, &der);
        return Fail(libCtx, key, status, true, __func__, __LINE__);
    }
    // Stored only once the whole DER is complete, so a failed attempt leaves the cache empty and a
    // later call can try again. From here on the key holds the block.
    key->encoding = der;
    key->encodingLength = static_cast<uint32_t>(length);
    return 0;
}

// A point (one block with the record, reserved word 0) from a decoded private-data element.
int TarnIBEPriPointFromEncodingAlloc(TnLibCtx* libCtx, TnParameterObject* params, const Asn1IBEPrivateData* data,
                                     TnIBEPoint** outPoint)
{
    uint32_t n = TarnParameterPrimeLength(params);
    if (!data || !data->value || !n) return Fail(libCtx, nullptr, TN_ERROR_UNKNOWN_BER, true, __func__, __LINE__);
    const unsigned char* v = ASN1_STRING_get0_data(data->value);
    auto length = static_cast<uint32_t>(ASN1_STRING_length(data->value));
    bool one = SameOid(data->format, kOidIbePriPointOne, sizeof kOidIbePriPointOne);
    bool xy = SameOid(data->format, kOidIbePriPointXY, sizeof kOidIbePriPointXY);
    // With n = 64 the accepted lengths are 129 octets for the two-coordinate format and 65 or 64
    // for the one-coordinate format. Checking them here keeps the coordinate slices below inside
    // the block.
    if ((!one && !xy) || (one && length != n + 1 && length != n) || (xy && length != 2 * n + 1))
        return Fail(libCtx, nullptr, TN_ERROR_UNKNOWN_BER, true, __func__, __LINE__);
    // Record and octets share one block, so the coordinates point into the memory behind the
    // record and a single TnFree releases both. Zeroing leaves a coordinate that is not set below
    // null with length 0.
    auto* point =
        static_cast<TnIBEPoint*>(TARN_ALLOC_ZERO(libCtx, sizeof(TnIBEPoint) + length, TN_MEMORY_KEY_MATERIAL));
    if (!point) return Fail(libCtx, nullptr, TN_ERROR_MEMORY, true, __func__, __LINE__);
    auto* bytes = reinterpret_cast<unsigned char*>(point + 1);
    memcpy(bytes, v, length);
    if (xy) {
        // bytes[0] is the form octet and belongs to neither coordinate: for n = 64, x covers
        // octets 1 to 64 and y covers 65 to 128.
        point->x = {bytes + 1, n};
        point->y = {bytes + 1 + n, n};
    } else if (length == n + 1) {
        point->x = {bytes, length};  // compressed: form octet, then x
    } else {
        point->y = {bytes, length};
    }
    *outPoint = point;
    return 0;
}

// The parameter object of a decoded private key: from the parameter DER the key carries, or else
// through the district named by its identity.
int ParamObjectFromEncodingCreate(const unsigned char* paramDer, TnLibCtx* libCtx, TnMpIntCtx* mpCtx,
                                  uint32_t paramDerLength, const unsigned char* identity, uint32_t identityLength,
                                  void* callerInfo, TnParameterObject** outParams)
{
    (void)callerInfo;
    int status = TN_ERROR_UNKNOWN_BER;
    // A bare DER NULL (0x05 0x00) is two octets long and counts as no parameters.
    if (paramDer && paramDerLength > 2) {
        TnParameterObject* params = nullptr;
        status = TnCreateParameterObject(libCtx, TnParameterImplMpCtx, mpCtx, &params);
        if (!status) {
            TnDerCoder coders[1] = {TnDerCoderBFType1IBEParams};
            TnBerInfo ber{coders, 1, paramDer, paramDerLength};
            status = TnSetParameterParam(params, TnParameterParamBer, &ber);
        }
        if (!status) {
            *outParams = params;
            return 0;
        }
        // A failure here is not final: the unfinished object is dropped and the identity, if there
        // is one, is tried next.
        TnDestroyParameterObject(&params);
    }
    if (identity && identityLength) {
        // The parameters of the district the identity names, from storage or its parameter server
        // through the library context's default contexts.
        TnDistrictObject* district = nullptr;
        status = TarnDistrictObjectFromId(libCtx, mpCtx, identity, identityLength, &district);
        if (status == TN_SUCCESS) status = TnObtainIBEParams(district, nullptr, nullptr, nullptr);
        TnParameterObject* found = nullptr;
        // The first entry whose low type byte is 1 wins. An empty list or one without a match ends
        // as TN_ERROR_UNKNOWN_BER.
        for (uint32_t i = 0; status == TN_SUCCESS && i < district->paramCount; ++i)
            if ((district->params[i]->paramType & 0xFFu) == 1u && !found) found = district->params[i];
        // The entry is reached through the district, which is destroyed next, so the caller gets a
        // clone.
        if (status == TN_SUCCESS) status = found ? TnCloneObject(found, outParams) : TN_ERROR_UNKNOWN_BER;
        TnDestroyDistrictObject(&district);
        if (status != TN_SUCCESS) return Fail(libCtx, nullptr, status, false, __func__, __LINE__);
        return 0;
    }
    // Reached only without an identity. The caller sees TN_ERROR_UNKNOWN_BER whatever went wrong
    // with the parameter DER; a different status there only means that the log entry is not marked
    // as the origin.
    return Fail(libCtx, nullptr, status == TN_ERROR_UNKNOWN_BER ? status : TN_ERROR_UNKNOWN_BER,
                status == TN_ERROR_UNKNOWN_BER, __func__, __LINE__);
}

namespace {

int Encode(TnDerCoderEncodeInfo* enc)
{
    TnLibCtx* libCtx = enc->libCtx;
    auto* key = static_cast<TnKeyObject*>(enc->object);
    TnBFType1IBEPrivateKeyInfo* record = nullptr;
    int status = TnGetKeyParam(key, TnKeyParamBFType1IBEPrivate, &record);
    if (status) return Fail(libCtx, key, status, false, kCoderName, __LINE__);
    if (!key->encoding) {
        // Building would write to key->encoding, so a key with this flag and no cached DER is
        // refused instead of changed.
        if (key->header.typeWord & TARN_OBJECT_FIXED)
            return Fail(libCtx, key, TN_ERROR_GET_INFO_UNAVAILABLE, true, kCoderName, __LINE__);
        status = TarnEncodeIBEPrivateKeyData(key, TarnParameterPrimeLength(record->params), record);
        if (status) return Fail(libCtx, key, status, false, kCoderName, __LINE__);
    }
    uint32_t paramLength = 0;
    // Size query: without a buffer the expected answer is TN_ERROR_BUFFER_TOO_SMALL, with
    // paramLength set for the allocation. A plain success is unexpected here and is turned into an
    // error.
    status = TnDerEncodeAlgId(libCtx, TnDerCoderBFType1IBEParams, record->params, nullptr, 0, &paramLength);
    if (status == 0) status = TN_ERROR_GENERAL;
    if (status != TN_ERROR_BUFFER_TOO_SMALL) return Fail(libCtx, key, status, false, kCoderName, __LINE__);
    auto* paramDer = static_cast<unsigned char*>(TARN_ALLOC(libCtx, paramLength, 0));
    if (!paramDer) return Fail(libCtx, key, TN_ERROR_MEMORY, true, kCoderName, __LINE__);
    status = TnDerEncodeAlgId(libCtx, TnDerCoderBFType1IBEParams, record->params, paramDer, paramLength, &paramLength);
    if (!status)
        status = TarnEncodePrivateKeyInfoDer(libCtx, kOidIbePrivateKey, sizeof kOidIbePrivateKey, paramDer, paramLength,
                                             key->encoding, key->encodingLength, enc->output, enc->outputSize,
                                             enc->outLength);
    TnFree(libCtx, &paramDer);
    if (status) return Fail(libCtx, key, status, false, kCoderName, __LINE__);
    return 0;
}

int Decode(TnDerCoderDecodeInfo* dec, TnKeyObject* key)
{
    TnLibCtx* libCtx = TarnObjectLibCtx(key);
    // owned is set only when the structure is parsed here, and only then is it wiped and freed at
    // the end. priKey is the one read from; for the other input kind it comes from dec->decoded
    // and is left alone.
    Asn1IBEPrivateKey* owned = nullptr;
    Asn1IBEPrivateKey* priKey = nullptr;
    const unsigned char* paramDer = nullptr;
    uint32_t paramDerLength = 0;
    if (dec->inputKind == TN_DER_INPUT_PRI_KEY_INFO) {
        auto* info = static_cast<Asn1PrivateKeyInfo*>(dec->decoded);
        // A different algorithm OID means another coder's key and returns unlogged. Once the OID
        // matches, a parse failure is a real error and is logged.
        if (!info || !info->algId || !SameOid(info->algId->oid, kOidIbePrivateKey, sizeof kOidIbePrivateKey))
            return TN_ERROR_UNKNOWN_BER;
        const unsigned char* p = ASN1_STRING_get0_data(info->encodedKey);
        owned = d2i_Asn1IBEPrivateKey(nullptr, &p, ASN1_STRING_length(info->encodedKey));
        if (!owned) return Fail(libCtx, key, TN_ERROR_UNKNOWN_BER, true, kCoderName, __LINE__);
        priKey = owned;
        if (info->algId->params) {
            paramDer = info->algId->params->data;
            paramDerLength = info->algId->params->length;
        }
    } else if (dec->inputKind == TN_DER_INPUT_IBE_PRI_KEY) {
        // This input brings no parameter DER, so paramDer stays null and the identity must lead to
        // a district. Only the one-coordinate format is taken.
        priKey = static_cast<Asn1IBEPrivateKey*>(dec->decoded);
        if (!priKey || !priKey->privateData ||
            !SameOid(priKey->privateData->format, kOidIbePriPointOne, sizeof kOidIbePriPointOne))
            return TN_ERROR_UNKNOWN_BER;
    } else {
        return TN_ERROR_UNKNOWN_BER;
    }
    const unsigned char* identity = priKey->pubKey ? priKey->pubKey->data : nullptr;
    uint32_t identityLength = priKey->pubKey ? priKey->pubKey->length : 0;
    TnParameterObject* params = nullptr;
    TnIBEPoint* point = nullptr;
    int status = ParamObjectFromEncodingCreate(paramDer, libCtx, key->mpCtx, paramDerLength, identity, identityLength,
                                               dec->callerInfo, &params);
    if (!status) status = TarnIBEPriPointFromEncodingAlloc(libCtx, params, priKey->privateData, &point);
    if (!status) {
        // The record borrows: its identity points into priKey and its coordinates into the point's
        // block. The setter therefore has to run before the cleanup below.
        TnBFType1IBEPrivateKeyInfo record{params, {const_cast<unsigned char*>(identity), identityLength}, *point};
        status = TnKeyParamBFType1IBEPrivate(key, &record, TN_CODE_KEY_SET);
    }
    TnFree(libCtx, &point);
    TnDestroyParameterObject(&params);
    if (owned && owned->privateData && owned->privateData->value)
        OPENSSL_cleanse(owned->privateData->value->data, static_cast<size_t>(owned->privateData->value->length));
    Asn1IBEPrivateKey_free(owned);
    if (status) return Fail(libCtx, key, status, false, kCoderName, __LINE__);
    return 0;
}

}  // namespace

// Entry point for stored BF private keys, switching on the request code. TN_ERROR_UNKNOWN_BER
// without a log entry tells the caller that the input is not for this coder, so another one can be
// tried; wrong arguments are logged with their own status.
int TnDerCoderBFType1IBEPrivateKey(void* coderInfo, void* object, int code)
{
    switch (code) {
        case TN_DER_CODER_ENCODE: {
            auto* enc = static_cast<TnDerCoderEncodeInfo*>(coderInfo);
            TnLibCtx* libCtx = enc ? enc->libCtx : nullptr;
            if (object) return Fail(libCtx, nullptr, TN_ERROR_NON_NULL_ARG, true, kCoderName, __LINE__);
            if (!enc || !enc->object || !enc->outLength)
                return Fail(libCtx, nullptr, TN_ERROR_NULL_ARG, true, kCoderName, __LINE__);
            if (!TarnIsKind(enc->object, TN_KIND_KEY))
                return Fail(libCtx, nullptr, TN_ERROR_INVALID_KEY_OBJ, true, kCoderName, __LINE__);
            return Encode(enc);
        }
        case TN_DER_CODER_DECODE: {
            auto* dec = static_cast<TnDerCoderDecodeInfo*>(coderInfo);
            // Algorithm identifiers and parameters are other coders' jobs (and hand over other objects).
            if (!dec || (dec->inputKind != TN_DER_INPUT_PRI_KEY_INFO && dec->inputKind != TN_DER_INPUT_IBE_PRI_KEY))
                return TN_ERROR_UNKNOWN_BER;
            // Checked only after the input kind, since for other kinds the object need not be a
            // key. Before this check there is no key to take a context from, so the log call gets
            // null.
            if (!TarnIsKind(object, TN_KIND_KEY))
                return Fail(nullptr, nullptr, TN_ERROR_NULL_ARG, true, kCoderName, __LINE__);
            return Decode(dec, static_cast<TnKeyObject*>(object));
        }
        case TN_DER_CODER_MATCH_OID: {
            auto* match = static_cast<TnDerCoderMatchInfo*>(coderInfo);
            TnLibCtx* libCtx = match ? match->libCtx : nullptr;
            if (object) return Fail(libCtx, nullptr, TN_ERROR_NON_NULL_ARG, true, kCoderName, __LINE__);
            if (!match || !match->oid || !match->outAlgorithm)
                return Fail(libCtx, nullptr, TN_ERROR_NULL_ARG, true, kCoderName, __LINE__);
            // The length test comes first, so memcmp never reads past a shorter OID.
            if (match->oidLength != sizeof kOidIbePrivateKey ||
                memcmp(match->oid, kOidIbePrivateKey, sizeof kOidIbePrivateKey))
                return TN_ERROR_UNKNOWN_BER;
            *match->outAlgorithm = TN_DER_ALG_BF_TYPE1_IBE_PRIVATE_KEY;
            match->further1 = nullptr;
            match->further2 = nullptr;
            return 0;
        }
        // Asks whether a key object belongs to this coder; coderInfo is not used and a mismatch is
        // not logged. The kind check stands first so that keyType is read only from a key object.
        case TN_DER_CODER_IS_MINE: {
            auto* key = static_cast<TnKeyObject*>(object);
            return TarnIsKind(key, TN_KIND_KEY) && (key->keyType & 0xFF) == TARN_IBE_TYPE_BF && (key->keyType & 0x1000u)
                       ? 0
                       : TN_ERROR_UNKNOWN_BER;
        }
        default:
            return TN_ERROR_UNKNOWN_BER;
    }
}
