// PKCS#8 PrivateKeyInfo and X.509 SubjectPublicKeyInfo: the two wrappers keys travel in.
#include <openssl/asn1t.h>

#include "crypto/api/error.h"
#include "providers/der/source/dercoder.h"

// Builds and parses the ASN.1 wrappers around a key: version, algorithm and octets for a private
// key, algorithm and bits for a public one. The templates fix the layouts, and OpenSSL's engine
// allocates, encodes and decodes from them. An encoder fills a temporary structure, has WriteItem
// serialize it and frees it before returning. A decoder hands its new structure to the caller, who
// must free it. Callers usually encode twice, first to learn the size and then into a buffer of
// that size.
static constexpr const char* kTarnModule = "providers/der/source/prikeyinfo";
static constexpr const char* kSubjModule = "providers/der/source/subjpubkey";

// Field order is the wire order. The engine allocates the non-optional members together with the
// structure, which is why the encoder can fill them without creating them. The attributes stay
// null there and are left out of the output.
ASN1_SEQUENCE(Asn1PrivateKeyInfo) =
    {
        ASN1_SIMPLE(Asn1PrivateKeyInfo, version, ASN1_INTEGER),
        ASN1_SIMPLE(Asn1PrivateKeyInfo, algId, Asn1AlgorithmId),
        ASN1_SIMPLE(Asn1PrivateKeyInfo, encodedKey, ASN1_OCTET_STRING),
        ASN1_OPT(Asn1PrivateKeyInfo, attributes, Asn1Encoded),
} ASN1_SEQUENCE_END(Asn1PrivateKeyInfo) IMPLEMENT_ASN1_FUNCTIONS(Asn1PrivateKeyInfo)

        ASN1_SEQUENCE(Asn1SubjectPublicKey) =
            {
                ASN1_SIMPLE(Asn1SubjectPublicKey, algId, Asn1AlgorithmId),
                ASN1_SIMPLE(Asn1SubjectPublicKey, encodedKey, ASN1_BIT_STRING),
} ASN1_SEQUENCE_END(Asn1SubjectPublicKey) IMPLEMENT_ASN1_FUNCTIONS(Asn1SubjectPublicKey)

                namespace
{
    // Fills an AlgorithmIdentifier: OID, and the parameter element only when given.
    int FillAlgId(Asn1AlgorithmId * algId, const unsigned char* oid, uint32_t oidLength, const unsigned char* params,
                  uint32_t paramsLength)
    {
        if (!TarnAsn1StringSetData(algId->oid, oid, oidLength)) return TN_ERROR_MEMORY;
        // The params member is optional and starts out null, hence the allocating setter. Left
        // null it writes nothing at all, so a caller that wants an explicit NULL must pass the
        // element 0500 itself.
        if (params && paramsLength && !TarnAsn1StringSetDataAlloc(&algId->params, params, paramsLength))
            return TN_ERROR_MEMORY;
        return 0;
    }

    // Sizes, checks the buffer and writes a structure through its item (two-call sizing).
    int WriteItem(const ASN1_VALUE* value, const ASN1_ITEM* item, unsigned char* output, uint32_t outputSize,
                  uint32_t* outLength)
    {
        // With a null output pointer i2d only measures.
        int length = ASN1_item_i2d(const_cast<ASN1_VALUE*>(value), nullptr, item);
        if (length <= 0) return TN_ERROR_INVALID_INPUT;
        *outLength = static_cast<uint32_t>(length);
        // The size is already stored at this point, so a call with a null or short buffer still
        // tells the caller how much to allocate.
        if (!output || outputSize < static_cast<uint32_t>(length)) return TN_ERROR_BUFFER_TOO_SMALL;
        // i2d advances the pointer it is given, so it gets a copy.
        unsigned char* p = output;
        if (ASN1_item_i2d(const_cast<ASN1_VALUE*>(value), &p, item) != length) return TN_ERROR_INVALID_INPUT;
        return 0;
    }

}  // namespace

int TarnEncodePrivateKeyInfoDer(TnLibCtx* libCtx, const unsigned char* oid, uint32_t oidLength,
                                const unsigned char* params, uint32_t paramsLength, const unsigned char* key,
                                uint32_t keyLength, unsigned char* output, uint32_t outputSize, uint32_t* outLength)
{
    if (!oid || !oidLength || !key || !keyLength || !outLength) {
        TARN_LOG_ORIGIN(libCtx, nullptr, TN_ERROR_NULL_ARG);
        return TN_ERROR_NULL_ARG;
    }
    Asn1PrivateKeyInfo* info = Asn1PrivateKeyInfo_new();
    int status = info ? 0 : TN_ERROR_MEMORY;
    // Every step from here on is guarded by status, so a failed allocation never leads to a null
    // info being dereferenced.
    if (!status && !ASN1_INTEGER_set(info->version, 0)) status = TN_ERROR_MEMORY;
    if (!status) status = FillAlgId(info->algId, oid, oidLength, params, paramsLength);
    if (!status && !ASN1_OCTET_STRING_set(info->encodedKey, key, static_cast<int>(keyLength))) status = TN_ERROR_MEMORY;
    if (!status)
        status = WriteItem(reinterpret_cast<ASN1_VALUE*>(info), ASN1_ITEM_rptr(Asn1PrivateKeyInfo), output, outputSize,
                           outLength);
    // Reached on success and failure alike; the generated free function accepts null.
    Asn1PrivateKeyInfo_free(info);
    // A pure sizing call ends in TN_ERROR_BUFFER_TOO_SMALL and therefore passes through here too.
    if (status) TARN_LOG_ORIGIN(libCtx, nullptr, status);
    return status;
}

int TarnEncodeSubjectPublicKeyDer(TnLibCtx* libCtx, const unsigned char* oid, uint32_t oidLength,
                                  const unsigned char* params, uint32_t paramsLength, const unsigned char* key,
                                  uint32_t keyLength, unsigned char* output, uint32_t outputSize, uint32_t* outLength)
{
    if (!oid || !oidLength || !key || !keyLength || !outLength) {
        TarnLogErrorFromContext(libCtx, nullptr, TN_ERROR_NULL_ARG, 0, TN_LOG_ORIGIN, kSubjModule, __func__, __LINE__,
                                nullptr);
        return TN_ERROR_NULL_ARG;
    }
    Asn1SubjectPublicKey* info = Asn1SubjectPublicKey_new();
    int status = info ? 0 : TN_ERROR_MEMORY;
    if (!status) status = FillAlgId(info->algId, oid, oidLength, params, paramsLength);
    if (!status) {
        if (!ASN1_BIT_STRING_set(info->encodedKey, const_cast<unsigned char*>(key), static_cast<int>(keyLength))) {
            status = TN_ERROR_MEMORY;
        } else {
            // The key octets are whole: 0 unused bits, whatever the last octet's low bits are.
            info->encodedKey->flags &= ~0x07L;
            // Without this flag OpenSSL works out the unused bits from the trailing zero bits: a
            // key ending in FE would be written with 1 unused bit, and trailing 00 octets would be
            // dropped.
            info->encodedKey->flags |= ASN1_STRING_FLAG_BITS_LEFT;
        }
    }
    if (!status)
        status = WriteItem(reinterpret_cast<ASN1_VALUE*>(info), ASN1_ITEM_rptr(Asn1SubjectPublicKey), output,
                           outputSize, outLength);
    Asn1SubjectPublicKey_free(info);
    if (status)
        TarnLogErrorFromContext(libCtx, nullptr, status, 0, TN_LOG_ORIGIN, kSubjModule, __func__, __LINE__, nullptr);
    return status;
}

// Tries PrivateKeyInfo first and the IBE key form second, the latter only if outIbeKey is given.
// On success one of the two outputs is set and the other given one is null, which tells the caller
// what was found.
int TarnDecodePriKeyInfoCreate(TnLibCtx* libCtx, const unsigned char* der, uint32_t derLength,
                               Asn1PrivateKeyInfo** outInfo, Asn1IBEPrivateKey** outIbeKey)
{
    if (!der || !derLength || !outInfo) {
        TARN_LOG_ORIGIN(libCtx, nullptr, TN_ERROR_NULL_ARG);
        return TN_ERROR_NULL_ARG;
    }
    *outInfo = nullptr;
    if (outIbeKey) *outIbeKey = nullptr;
    // d2i moves p, not der, so the second attempt below still starts at the first octet.
    const unsigned char* p = der;
    Asn1PrivateKeyInfo* info = d2i_Asn1PrivateKeyInfo(nullptr, &p, derLength);
    if (info) {
        *outInfo = info;
        return 0;
    }
    // A failure status from this attempt is dropped; the caller sees TN_ERROR_UNKNOWN_BER for
    // input that neither form accepts.
    if (outIbeKey && TarnDecodeIBEPriKeyDataCreate(nullptr, der, derLength, outIbeKey) == 0) return 0;
    TARN_LOG_ORIGIN(libCtx, nullptr, TN_ERROR_UNKNOWN_BER);
    return TN_ERROR_UNKNOWN_BER;
}

int TarnDecodeSubjPubKeyCreate(TnLibCtx* libCtx, const unsigned char* der, uint32_t derLength,
                               Asn1SubjectPublicKey** out)
{
    int status = 0;
    if (!der || !derLength || !out) {
        status = TN_ERROR_NULL_ARG;
    } else {
        // d2i returns null on failure, so *out is null whenever decoding was tried and failed;
        // with a null argument it is not written.
        const unsigned char* p = der;
        *out = d2i_Asn1SubjectPublicKey(nullptr, &p, derLength);
        if (!*out) status = TN_ERROR_UNKNOWN_BER;
    }
    if (status)
        TarnLogErrorFromContext(libCtx, nullptr, status, 0, TN_LOG_ORIGIN, kSubjModule, __func__, __LINE__, nullptr);
    return status;
}
