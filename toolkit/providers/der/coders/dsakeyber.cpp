// DSA public keys as SubjectPublicKeyInfo and private keys as PKCS #8 PrivateKeyInfo.
#include "providers/der/coders/dsakeyber.h"

#include <cstring>

#include "crypto/algorithms/dsa/dsa.h"
#include "crypto/api/error.h"
#include "crypto/api/keyobj.h"
#include "providers/der/source/dercoder.h"
#include "tn/dercoders.h"
#include "tn/dsa.h"
#include "tn/key.h"
#include "tn/memory.h"

// Encodes and decodes DSA keys, whose DER joins the p, q, g parameters with one INTEGER, y for a
// public key or x for a private one. The two entry points go through KeyCoder, which switches on
// the request code. Encoding caches the INTEGER in the key object, builds the parameters anew and
// passes both to a wrapper function. Decoding receives an outer structure that is already parsed,
// checks its OID, decodes the inner parts and sets them on the key. TN_ERROR_UNKNOWN_BER tells the
// caller that the data is not for this coder.
ASN1_SEQUENCE(Asn1DsaParams) =
    {
        ASN1_SIMPLE(Asn1DsaParams, prime, ASN1_INTEGER),
        ASN1_SIMPLE(Asn1DsaParams, subprime, ASN1_INTEGER),
        ASN1_SIMPLE(Asn1DsaParams, base, ASN1_INTEGER),
} ASN1_SEQUENCE_END(Asn1DsaParams) IMPLEMENT_ASN1_FUNCTIONS(Asn1DsaParams)

        ASN1_SEQUENCE(Asn1DsaPubAndParams) =
            {
                ASN1_SIMPLE(Asn1DsaPubAndParams, pubVal, ASN1_INTEGER),
                ASN1_SIMPLE(Asn1DsaPubAndParams, prime, ASN1_INTEGER),
                ASN1_SIMPLE(Asn1DsaPubAndParams, subprime, ASN1_INTEGER),
                ASN1_SIMPLE(Asn1DsaPubAndParams, base, ASN1_INTEGER),
} ASN1_SEQUENCE_END(Asn1DsaPubAndParams) IMPLEMENT_ASN1_FUNCTIONS(Asn1DsaPubAndParams)

                namespace
{
    constexpr const char* kModule = "providers/der/algorithms/dsakeyber";

    const unsigned char kOidDsa[7] = {0x2A, 0x86, 0x48, 0xCE, 0x38, 0x04, 0x01};

    // Returns the status it was given, so callers can log and return in one statement. They pass
    // their own __LINE__ so that the log points at the failing check and not at this helper.
    int Fail(TnLibCtx * libCtx, const void* object, int status, bool origin, const char* name, int line)
    {
        TarnLogErrorFromContext(libCtx, object, status, 0, origin ? TN_LOG_ORIGIN : 0u, kModule, name, line, nullptr);
        return status;
    }

    bool IsDsaOid(const Asn1ObjectId* oid)
    {
        return oid && oid->length == sizeof kOidDsa && memcmp(oid->data, kOidDsa, sizeof kOidDsa) == 0;
    }

    // Sets an INTEGER from unsigned big-endian bytes, minimally (leading zero bytes dropped).
    bool SetInteger(ASN1_INTEGER * integer, const unsigned char* bytes, uint32_t length)
    {
        // Stops at one octet, so 00 00 7F becomes 7F while a zero value keeps a single 00.
        while (length > 1 && bytes[0] == 0) {
            ++bytes;
            --length;
        }
        // An empty value is an error here and is not read as zero.
        if (!bytes || length == 0) return false;
        return ASN1_STRING_set(integer, bytes, static_cast<int>(length)) == 1;
    }

    // The magnitude of a decoded non-negative INTEGER.
    bool Magnitude(const ASN1_INTEGER* integer, unsigned char** bytes, uint32_t* length)
    {
        // Accepts null, so the result of a failed DecodeWhole can be passed straight in. Negative
        // integers have another type and are refused. The bytes are borrowed and last only as long
        // as the integer.
        if (!integer || ASN1_STRING_type(integer) != V_ASN1_INTEGER || ASN1_STRING_length(integer) <= 0) return false;
        *bytes = const_cast<unsigned char*>(ASN1_STRING_get0_data(integer));
        *length = static_cast<uint32_t>(ASN1_STRING_length(integer));
        return true;
    }

    // Decodes exactly one element of the given template from the bytes.
    template <class T>
    T* DecodeWhole(T * (*d2i)(T**, const unsigned char**, long), void (*freeFn)(T*), const unsigned char* data,
                   uint32_t length)
    {
        if (!data || length == 0) return nullptr;
        const unsigned char* at = data;
        T* value = d2i(nullptr, &at, static_cast<long>(length));
        // d2i leaves the cursor after the element it read, so anything short of the end means
        // trailing bytes. For 02 01 05 00 it stops at offset 3 of 4, and the value is freed and
        // refused. A value that is returned belongs to the caller.
        if (value && at != data + length) {
            freeFn(value);
            value = nullptr;
        }
        return value;
    }

    // The DER of INTEGER value (y or x), cached in the key object together with the coder that made
    // it. A cache made by the other DSA coder holds the other value and is replaced, so that a
    // private key encoded once as PrivateKeyInfo never puts x into a SubjectPublicKeyInfo.
    int CachedKeyInteger(TnKeyObject * key, TnDerCoder coder, const unsigned char* value, uint32_t valueLength)
    {
        // derCoder serves as the tag of the cache: the bytes are reused only if the same coder
        // made them.
        if (key->encoding && key->derCoder == reinterpret_cast<void*>(coder)) return TN_SUCCESS;
        // Replacing the cache would change the key object, so a fixed key can be encoded only when
        // a matching encoding is already there.
        if (key->header.typeWord & TARN_OBJECT_FIXED) return TN_ERROR_GET_INFO_UNAVAILABLE;
        TnLibCtx* libCtx = key->header.libCtx;
        ASN1_INTEGER* integer = ASN1_INTEGER_new();
        if (!integer) return TN_ERROR_MEMORY;
        int status = SetInteger(integer, value, valueLength) ? TN_SUCCESS : TN_ERROR_INVALID_INPUT;
        int length = status == TN_SUCCESS ? i2d_ASN1_INTEGER(integer, nullptr) : 0;
        if (status == TN_SUCCESS && length <= 0) status = TN_ERROR_INVALID_INPUT;
        unsigned char* block = nullptr;
        // The block may hold the private x, so it is requested as key material. The same path
        // serves y.
        if (status == TN_SUCCESS)
            status = TnMalloc(libCtx, static_cast<size_t>(length), TN_MEMORY_KEY_MATERIAL, &block);
        if (status == TN_SUCCESS) {
            unsigned char* at = block;
            if (i2d_ASN1_INTEGER(integer, &at) != length) status = TN_ERROR_INVALID_INPUT;
        }
        ASN1_INTEGER_free(integer);
        if (status != TN_SUCCESS) {
            TnFree(libCtx, &block);
            return status;
        }
        // The old encoding is released only once the new one is complete, so a failure above
        // leaves the key with its earlier cache. Block, length and coder tag must change together,
        // or a later call would trust the wrong bytes.
        TnFree(libCtx, &key->encoding);
        key->encoding = block;
        key->encodingLength = static_cast<uint32_t>(length);
        key->derCoder = reinterpret_cast<void*>(coder);
        return TN_SUCCESS;
    }

    int Encode(TnDerCoder coder, bool isPrivate, void* object, void* coderInfo, const char* name)
    {
        auto* enc = static_cast<TnDerCoderEncodeInfo*>(coderInfo);
        TnLibCtx* libCtx = enc ? enc->libCtx : nullptr;
        // The key to encode travels in coderInfo, so a non-null object is a caller mistake.
        if (object) return Fail(libCtx, nullptr, TN_ERROR_NON_NULL_ARG, true, name, __LINE__);
        if (!enc || !enc->outLength || !enc->object)
            return Fail(libCtx, nullptr, TN_ERROR_NULL_ARG, true, name, __LINE__);
        auto* key = static_cast<TnKeyObject*>(enc->object);
        TnDsaPriKeyInfo* info = nullptr;
        int status = TnGetKeyParam(key, isPrivate ? TnKeyParamDSAPrivate : TnKeyParamDSAPublic, &info);
        if (status != TN_SUCCESS) return Fail(libCtx, key, status, false, name, __LINE__);
        // This must come before the wrapper calls below, which read the INTEGER from
        // key->encoding.
        status = isPrivate ? CachedKeyInteger(key, coder, info->x, info->xLength)
                           : CachedKeyInteger(key, coder, info->y, info->yLength);
        if (status != TN_SUCCESS) return Fail(libCtx, key, status, true, name, __LINE__);
        unsigned char* params = nullptr;
        uint32_t paramsLength = 0;
        status = TarnEncodeDsaParamsAlloc(libCtx ? libCtx : key->header.libCtx, info->p, info->pLength, info->q,
                                          info->qLength, info->g, info->gLength, &params, &paramsLength);
        if (status == TN_SUCCESS) {
            // The caller's buffer, its size and the length pointer go to the wrapper unchanged, so
            // the size handling happens there and not here.
            status = isPrivate ? TarnEncodePrivateKeyInfoDer(libCtx, kOidDsa, sizeof kOidDsa, params, paramsLength,
                                                             key->encoding, key->encodingLength, enc->output,
                                                             enc->outputSize, enc->outLength)
                               : TarnEncodeSubjectPublicKeyDer(libCtx, kOidDsa, sizeof kOidDsa, params, paramsLength,
                                                               key->encoding, key->encodingLength, enc->output,
                                                               enc->outputSize, enc->outLength);
        }
        TnFree(key->header.libCtx, &params);
        if (status != TN_SUCCESS) return Fail(libCtx, key, status, false, name, __LINE__);
        return TN_SUCCESS;
    }

    // Accepts two layouts. When the algorithm identifier carries p, q and g, the key bits hold y
    // alone; otherwise they must hold one SEQUENCE of y, p, q and g.
    int DecodePublic(TnKeyObject * key, const Asn1SubjectPublicKey* spki)
    {
        if (!spki || !spki->algId || !IsDsaOid(spki->algId->oid) || !spki->encodedKey) return TN_ERROR_UNKNOWN_BER;
        const unsigned char* keyOctets = ASN1_STRING_get0_data(spki->encodedKey);
        uint32_t keyLength = static_cast<uint32_t>(ASN1_STRING_length(spki->encodedKey));
        Asn1DsaParams* params = nullptr;
        // Parameters that are present but do not decode as p, q, g, such as an ASN.1 NULL, also
        // leave params null and so lead to the second layout.
        if (spki->algId->params)
            params = DecodeWhole(d2i_Asn1DsaParams, Asn1DsaParams_free, spki->algId->params->data,
                                 spki->algId->params->length);
        ASN1_INTEGER* y = nullptr;
        Asn1DsaPubAndParams* both = nullptr;
        TnDsaPubKeyInfo info{};
        bool ok;
        if (params) {
            y = DecodeWhole(d2i_ASN1_INTEGER, ASN1_INTEGER_free, keyOctets, keyLength);
            // y is not tested for null here because Magnitude refuses a null integer.
            ok = Magnitude(params->prime, &info.p, &info.pLength) &&
                 Magnitude(params->subprime, &info.q, &info.qLength) &&
                 Magnitude(params->base, &info.g, &info.gLength) && Magnitude(y, &info.y, &info.yLength);
        } else {
            both = DecodeWhole(d2i_Asn1DsaPubAndParams, Asn1DsaPubAndParams_free, keyOctets, keyLength);
            ok = both && Magnitude(both->prime, &info.p, &info.pLength) &&
                 Magnitude(both->subprime, &info.q, &info.qLength) && Magnitude(both->base, &info.g, &info.gLength) &&
                 Magnitude(both->pubVal, &info.y, &info.yLength);
        }
        // info only points into the decoded structures, so they must stay alive until the setter
        // returns. On each path some of the three are null, which the OpenSSL free functions
        // accept.
        int status = ok ? TnSetKeyParam(key, TnKeyParamDSAPublic, &info) : TN_ERROR_UNKNOWN_BER;
        Asn1DsaParams_free(params);
        ASN1_INTEGER_free(y);
        Asn1DsaPubAndParams_free(both);
        return status;
    }

    // Unlike the public case, the parameters must be in the algorithm identifier; there is no
    // second layout to fall back on.
    int DecodePrivate(TnKeyObject * key, const Asn1PrivateKeyInfo* pki)
    {
        if (!pki || !pki->algId || !IsDsaOid(pki->algId->oid) || !pki->algId->params || !pki->encodedKey)
            return TN_ERROR_UNKNOWN_BER;
        Asn1DsaParams* params =
            DecodeWhole(d2i_Asn1DsaParams, Asn1DsaParams_free, pki->algId->params->data, pki->algId->params->length);
        // The octet string wraps another DER element, the INTEGER x, which must fill it exactly.
        ASN1_INTEGER* x = DecodeWhole(d2i_ASN1_INTEGER, ASN1_INTEGER_free, ASN1_STRING_get0_data(pki->encodedKey),
                                      static_cast<uint32_t>(ASN1_STRING_length(pki->encodedKey)));
        // Only p, q, g and x are set below; any other field keeps the zero from this initialiser.
        TnDsaPriKeyInfo info{};
        bool ok = params && Magnitude(params->prime, &info.p, &info.pLength) &&
                  Magnitude(params->subprime, &info.q, &info.qLength) &&
                  Magnitude(params->base, &info.g, &info.gLength) && Magnitude(x, &info.x, &info.xLength);
        int status = ok ? TnSetKeyParam(key, TnKeyParamDSAPrivate, &info) : TN_ERROR_UNKNOWN_BER;
        Asn1DsaParams_free(params);
        ASN1_INTEGER_free(x);
        return status;
    }

    int KeyCoder(TnDerCoder coder, bool isPrivate, void* coderInfo, void* object, int code, const char* name)
    {
        switch (code) {
            case TN_DER_CODER_ENCODE:
                return Encode(coder, isPrivate, object, coderInfo, name);
            case TN_DER_CODER_DECODE: {
                auto* dec = static_cast<TnDerCoderDecodeInfo*>(coderInfo);
                auto* key = static_cast<TnKeyObject*>(object);
                if (!key || !dec) return Fail(nullptr, nullptr, TN_ERROR_NULL_ARG, true, name, __LINE__);
                // The kind of input decides what dec->decoded points to, so this test has to come
                // before the casts below.
                if (dec->inputKind != (isPrivate ? TN_DER_INPUT_PRI_KEY_INFO : TN_DER_INPUT_SUBJ_PUB_KEY))
                    return TN_ERROR_UNKNOWN_BER;
                int status = isPrivate ? DecodePrivate(key, static_cast<const Asn1PrivateKeyInfo*>(dec->decoded))
                                       : DecodePublic(key, static_cast<const Asn1SubjectPublicKey*>(dec->decoded));
                // An unrecognised input is returned without a log entry, since another coder may
                // still take it. Other failures are logged.
                if (status != TN_SUCCESS && status != TN_ERROR_UNKNOWN_BER)
                    Fail(nullptr, key, status, false, name, __LINE__);
                return status;
            }
            case TN_DER_CODER_MATCH_OID: {
                auto* match = static_cast<TnDerCoderMatchInfo*>(coderInfo);
                TnLibCtx* libCtx = match ? match->libCtx : nullptr;
                if (object) return Fail(libCtx, nullptr, TN_ERROR_NON_NULL_ARG, true, name, __LINE__);
                if (!match || !match->outAlgorithm || !match->oid)
                    return Fail(libCtx, nullptr, TN_ERROR_NULL_ARG, true, name, __LINE__);
                // Both key coders answer to the same OID, so berKind is what separates the public
                // from the private one.
                if (match->berKind != (isPrivate ? 5u : 3u) || match->oidLength != sizeof kOidDsa ||
                    memcmp(match->oid, kOidDsa, sizeof kOidDsa) != 0)
                    return TN_ERROR_UNKNOWN_BER;
                *match->outAlgorithm = isPrivate ? TN_DER_ALG_DSA_PRIVATE_KEY : TN_DER_ALG_DSA_PUBLIC_KEY;
                match->further1 = nullptr;
                match->further2 = nullptr;
                return TN_SUCCESS;
            }
            case TN_DER_CODER_IS_MINE: {
                auto* key = static_cast<TnKeyObject*>(object);
                // The low byte of keyType names the scheme, and the flag asks for the half of the
                // key this coder handles, so a key without a private part is not claimed by the
                // private coder.
                uint32_t flag = isPrivate ? TARN_DSA_KEY_PRIVATE_FLAG : TARN_DSA_KEY_PUBLIC_FLAG;
                if (TarnIsKind(key, TN_KIND_KEY) && (key->keyType & TN_KEY_TYPE_SET) &&
                    (key->keyType & 0xFF) == TARN_DSA_SCHEME && (key->keyType & flag))
                    return TN_SUCCESS;
                return TN_ERROR_UNKNOWN_BER;
            }
            default:
                return TN_ERROR_UNKNOWN_BER;
        }
    }

}  // namespace

// Builds the p, q, g SEQUENCE in a new block that the caller owns and must release with TnFree.
// The outputs are written only on success.
int TarnEncodeDsaParamsAlloc(TnLibCtx* libCtx, const unsigned char* p, uint32_t pLength, const unsigned char* q,
                             uint32_t qLength, const unsigned char* g, uint32_t gLength, unsigned char** out,
                             uint32_t* outLength)
{
    Asn1DsaParams* params = Asn1DsaParams_new();
    if (!params) return Fail(libCtx, nullptr, TN_ERROR_MEMORY, true, __func__, __LINE__);
    int status = SetInteger(params->prime, p, pLength) && SetInteger(params->subprime, q, qLength) &&
                         SetInteger(params->base, g, gLength)
                     ? TN_SUCCESS
                     : TN_ERROR_INVALID_INPUT;
    // The first i2d call only measures; the second must write the same number of bytes, or the
    // result is dropped.
    int length = status == TN_SUCCESS ? i2d_Asn1DsaParams(params, nullptr) : 0;
    if (status == TN_SUCCESS && length <= 0) status = TN_ERROR_INVALID_INPUT;
    unsigned char* block = nullptr;
    if (status == TN_SUCCESS) status = TnMalloc(libCtx, static_cast<size_t>(length), 0, &block);
    if (status == TN_SUCCESS) {
        unsigned char* at = block;
        if (i2d_Asn1DsaParams(params, &at) != length) status = TN_ERROR_INVALID_INPUT;
    }
    Asn1DsaParams_free(params);
    if (status != TN_SUCCESS) {
        TnFree(libCtx, &block);
        return Fail(libCtx, nullptr, status, true, __func__, __LINE__);
    }
    *out = block;
    *outLength = static_cast<uint32_t>(length);
    return TN_SUCCESS;
}

int TnDerCoderDSAPublicKey(void* coderInfo, void* object, int code)
{
    // The coder passes its own address because CachedKeyInteger uses it as the cache tag. If both
    // coders passed the same one, a cached x could be taken for y.
    return KeyCoder(TnDerCoderDSAPublicKey, false, coderInfo, object, code, "TnDerCoderDSAPublicKey");
}

int TnDerCoderDSAPrivateKey(void* coderInfo, void* object, int code)
{
    // The address and the true flag belong together: the flag selects x, and the address marks the
    // cached bytes as x.
    return KeyCoder(TnDerCoderDSAPrivateKey, true, coderInfo, object, code, "TnDerCoderDSAPrivateKey");
}
