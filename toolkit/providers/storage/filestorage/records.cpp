// DER records of the stores and the two records both file providers share: a signing key with
// its certificate, and a symmetric key.
#include "providers/storage/filestorage/records.h"

#include <cstring>

#include "crypto/api/error.h"
#include "crypto/api/keyobj.h"
#include "crypto/api/libctx.h"
#include "providers/der/source/derhelp.h"
#include "providers/storage/filestorage/certseam.h"
#include "providers/storage/filestorage/filestore.h"
#include "tn/dercoders.h"
#include "tn/memory.h"

static constexpr const char* kTarnModule = "providers/storage/filestorage/defaultstorageprov";

// clang-format off
ASN1_SEQUENCE(Asn1KeyAndCert) = {
    ASN1_SIMPLE(Asn1KeyAndCert, priKey, ASN1_OCTET_STRING),
    ASN1_SIMPLE(Asn1KeyAndCert, cert, ASN1_OCTET_STRING),
} ASN1_SEQUENCE_END(Asn1KeyAndCert)
IMPLEMENT_ASN1_FUNCTIONS(Asn1KeyAndCert)

ASN1_SEQUENCE(Asn1EncodedSymKey) = {
    ASN1_SIMPLE(Asn1EncodedSymKey, keyType, ASN1_INTEGER),
    ASN1_SIMPLE(Asn1EncodedSymKey, encodedID, ASN1_OCTET_STRING),
    ASN1_SIMPLE(Asn1EncodedSymKey, keyData, ASN1_OCTET_STRING),
} ASN1_SEQUENCE_END(Asn1EncodedSymKey)
IMPLEMENT_ASN1_FUNCTIONS(Asn1EncodedSymKey)

ASN1_SEQUENCE(Asn1PasswordInfoFileContents) = {
    ASN1_SIMPLE(Asn1PasswordInfoFileContents, digestAlgId, Asn1Encoded),
    ASN1_SIMPLE(Asn1PasswordInfoFileContents, iterationCount, ASN1_INTEGER),
    ASN1_SIMPLE(Asn1PasswordInfoFileContents, salt, ASN1_OCTET_STRING),
    ASN1_SIMPLE(Asn1PasswordInfoFileContents, hmac, ASN1_OCTET_STRING),
} ASN1_SEQUENCE_END(Asn1PasswordInfoFileContents)
IMPLEMENT_ASN1_FUNCTIONS(Asn1PasswordInfoFileContents)

ASN1_SEQUENCE(Asn1ClientDSAPriKey) = {
    ASN1_SIMPLE(Asn1ClientDSAPriKey, version, ASN1_INTEGER),
    ASN1_SIMPLE(Asn1ClientDSAPriKey, prime, ASN1_INTEGER),
    ASN1_SIMPLE(Asn1ClientDSAPriKey, subprime, ASN1_INTEGER),
    ASN1_SIMPLE(Asn1ClientDSAPriKey, base, ASN1_INTEGER),
    ASN1_SIMPLE(Asn1ClientDSAPriKey, pubVal, ASN1_INTEGER),
    ASN1_SIMPLE(Asn1ClientDSAPriKey, priVal, ASN1_INTEGER),
} ASN1_SEQUENCE_END(Asn1ClientDSAPriKey)
IMPLEMENT_ASN1_FUNCTIONS(Asn1ClientDSAPriKey)

ASN1_SEQUENCE(Asn1RequestInfo) = {
    ASN1_SIMPLE(Asn1RequestInfo, encodedId, ASN1_OCTET_STRING),
    ASN1_SIMPLE(Asn1RequestInfo, ibeKeyRequest, ASN1_INTEGER),
    ASN1_SIMPLE(Asn1RequestInfo, certRequestDer, ASN1_OCTET_STRING),
    ASN1_SIMPLE(Asn1RequestInfo, storageType, ASN1_INTEGER),
    ASN1_SIMPLE(Asn1RequestInfo, location, ASN1_UTF8STRING),
    ASN1_SIMPLE(Asn1RequestInfo, timeOfStore, Asn1Encoded),
} ASN1_SEQUENCE_END(Asn1RequestInfo)
IMPLEMENT_ASN1_FUNCTIONS(Asn1RequestInfo)
    // clang-format on

    int TarnEncodeItemAlloc(TnLibCtx * libCtx, const void* value, const ASN1_ITEM* item, unsigned char** outDer,
                            uint32_t* outLength)
{
    // With a null output pointer, i2d only measures. The buffer can then be allocated at the exact
    // size before the second call writes into it.
    int length = ASN1_item_i2d(static_cast<ASN1_VALUE*>(const_cast<void*>(value)), nullptr, item);
    if (length <= 0) {
        TARN_LOG_ORIGIN(libCtx, nullptr, TN_ERROR_INVALID_INPUT);
        return TN_ERROR_INVALID_INPUT;
    }
    // The buffer is tagged as key material for every record type, because some records passed here
    // carry private or symmetric keys.
    auto* der = static_cast<unsigned char*>(TARN_ALLOC(libCtx, static_cast<size_t>(length), TN_MEMORY_KEY_MATERIAL));
    if (!der) {
        TARN_LOG_ORIGIN(libCtx, nullptr, TN_ERROR_MEMORY);
        return TN_ERROR_MEMORY;
    }
    // i2d advances the pointer it is given to the end of what it wrote, so it gets a copy and der
    // keeps the start of the allocation.
    unsigned char* at = der;
    if (ASN1_item_i2d(static_cast<ASN1_VALUE*>(const_cast<void*>(value)), &at, item) != length) {
        TnFree(libCtx, &der);
        TARN_LOG_ORIGIN(libCtx, nullptr, TN_ERROR_INVALID_INPUT);
        return TN_ERROR_INVALID_INPUT;
    }
    *outDer = der;
    *outLength = static_cast<uint32_t>(length);
    return TN_SUCCESS;
}

// Returns a record the caller must free with the matching item, or null for empty, oversized,
// malformed or over-long input. Nothing is logged here; callers choose the error.
void* TarnDecodeItemExact(const unsigned char* der, uint32_t length, const ASN1_ITEM* item)
{
    // The upper bound keeps the cast to long positive on platforms where long is 32 bits.
    if (!der || !length || length > 0x7FFFFFFFu) return nullptr;
    const unsigned char* at = der;
    ASN1_VALUE* value = ASN1_item_d2i(nullptr, &at, static_cast<long>(length), item);
    // d2i stops after the first complete element and accepts whatever follows. Comparing the
    // advanced pointer with the end enforces an exact fit: a 10-byte record in a 12-byte buffer
    // leaves at two bytes short and is rejected.
    if (value && at != der + length) {
        ASN1_item_free(value, item);
        value = nullptr;
    }
    return value;
}

// Leaves *out untouched on failure. A value such as 4294967296 fits the 64-bit read but exceeds
// UINT32_MAX, so it is refused rather than truncated to 0.
bool TarnAsn1IntegerValue(const ASN1_INTEGER* value, uint32_t* out)
{
    uint64_t v = 0;
    // ASN1_INTEGER_get_uint64 refuses negative values and values beyond 64 bits.
    if (!value || ASN1_INTEGER_get_uint64(&v, value) != 1 || v > UINT32_MAX) return false;
    *out = static_cast<uint32_t>(v);
    return true;
}

// Runs the coder twice: once without a buffer to learn the size through needed, then again to fill
// an allocation of that size.
int TarnEncodeKeyDerAlloc(TnLibCtx* libCtx, TnDerCoder coder, TnKeyObject* key, unsigned char** outDer,
                          uint32_t* outLength)
{
    uint32_t needed = 0;
    TnDerCoderEncodeInfo info{libCtx, key, nullptr, 0, &needed};
    int status = coder(&info, nullptr, TN_DER_CODER_ENCODE);
    // The sizing call may report either success or a too-small buffer; both are accepted as long
    // as a size came back. A size of zero is turned into an error so that no empty buffer is
    // allocated.
    if (status == TN_SUCCESS || status == TN_ERROR_BUFFER_TOO_SMALL) {
        if (needed == 0) status = TN_ERROR_INVALID_KEY_OBJ;
    }
    if (status != TN_SUCCESS && status != TN_ERROR_BUFFER_TOO_SMALL) {
        TARN_LOG_APPEND(libCtx, key, status);
        return status;
    }
    auto* der = static_cast<unsigned char*>(TARN_ALLOC(libCtx, needed, TN_MEMORY_KEY_MATERIAL));
    if (!der) {
        TARN_LOG_ORIGIN(libCtx, key, TN_ERROR_MEMORY);
        return TN_ERROR_MEMORY;
    }
    uint32_t written = 0;
    // The second call reports its size into written, and that value, not the earlier estimate,
    // becomes the caller's length.
    info = TnDerCoderEncodeInfo{libCtx, key, der, needed, &written};
    status = coder(&info, nullptr, TN_DER_CODER_ENCODE);
    if (status != TN_SUCCESS) {
        TnFree(libCtx, &der);
        TARN_LOG_APPEND(libCtx, key, status);
        return status;
    }
    *outDer = der;
    *outLength = written;
    return TN_SUCCESS;
}

int TarnEncodeKeyAndCertAlloc(TnLibCtx* libCtx, TnKeyObject* key, unsigned char** outEncoding, uint32_t* outLength)
{
    // Just the low byte of keyType is compared, so higher bits do not matter: 0x310 & 0xFF gives
    // 0x10 and passes.
    if ((key->keyType & 0xFFu) != 0x10u) {
        TARN_LOG_ORIGIN(libCtx, key, TN_ERROR_UNSUPPORTED);
        return TN_ERROR_UNSUPPORTED;
    }
    const unsigned char* certDer = nullptr;
    uint32_t certLength = 0;
    int status = TarnStoreKeyPartnerCertDer(key, &certDer, &certLength);
    if (status != TN_SUCCESS) {
        TARN_LOG_APPEND(libCtx, key, status);
        return status;
    }
    // keyDer is a temporary plaintext encoding owned by this function and released below on
    // success and failure alike, whereas certDer is only read and never freed here.
    unsigned char* keyDer = nullptr;
    uint32_t keyLength = 0;
    status = TarnEncodeKeyDerAlloc(libCtx, TnDerCoderDSAPrivateKey, key, &keyDer, &keyLength);
    Asn1KeyAndCert* record = nullptr;
    if (status == TN_SUCCESS) {
        record = Asn1KeyAndCert_new();
        if (!record || !ASN1_OCTET_STRING_set(record->priKey, keyDer, static_cast<int>(keyLength)) ||
            !ASN1_OCTET_STRING_set(record->cert, certDer, static_cast<int>(certLength)))
            status = TN_ERROR_MEMORY;
    }
    if (status == TN_SUCCESS)
        status = TarnEncodeItemAlloc(libCtx, record, ASN1_ITEM_rptr(Asn1KeyAndCert), outEncoding, outLength);
    if (record) {
        // ASN1_OCTET_STRING_set made its own copy of the private key, and freeing the record does
        // not promise to wipe it, so the copy is cleared first.
        OPENSSL_cleanse(record->priKey->data, record->priKey->length);
        Asn1KeyAndCert_free(record);
    }
    TnFree(libCtx, &keyDer);
    if (status != TN_SUCCESS) TARN_LOG_APPEND(libCtx, key, status);
    return status;
}

int TarnDecodeKeyAndCert(TnLibCtx* libCtx, const unsigned char* encoding, uint32_t length, TnKeyObject* key)
{
    // The target must hold neither a key nor a certificate, because the failure path below clears
    // the whole object and would destroy earlier contents.
    if (key->keyType != 0 || TarnStoreKeyHasPartnerCert(key)) {
        TARN_LOG_ORIGIN(libCtx, key, TN_ERROR_INVALID_KEY_OBJ);
        return TN_ERROR_INVALID_KEY_OBJ;
    }
    auto* record = static_cast<Asn1KeyAndCert*>(TarnDecodeItemExact(encoding, length, ASN1_ITEM_rptr(Asn1KeyAndCert)));
    if (!record) {
        TARN_LOG_ORIGIN(libCtx, key, TN_ERROR_UNKNOWN_BER);
        return TN_ERROR_UNKNOWN_BER;
    }
    TnDerCoder coders[] = {TnDerCoderDSAPrivateKey};
    // The BER info points into record instead of copying, so the record must stay alive until
    // TnSetKeyParam has returned.
    TnBerInfo ber{coders, 1, record->priKey->data, static_cast<uint32_t>(record->priKey->length)};
    int status = TnSetKeyParam(key, TnKeyParamBer, &ber);
    if (status == TN_SUCCESS)
        status = TarnStoreKeyAttachCert(key, record->cert->data, static_cast<uint32_t>(record->cert->length));
    // The key may already be loaded when attaching the certificate fails. Clearing it means a
    // caller never sees a private key without its certificate.
    if (status != TN_SUCCESS) TarnClearKeyObjectData(key);
    OPENSSL_cleanse(record->priKey->data, record->priKey->length);
    Asn1KeyAndCert_free(record);
    if (status != TN_SUCCESS) TARN_LOG_APPEND(libCtx, key, status);
    return status;
}

int TarnEncodeSymKeyDataAlloc(TnLibCtx* libCtx, uint32_t keyType, const unsigned char* encodedId, uint32_t idLength,
                              const unsigned char* keyData, uint32_t keyLength, unsigned char** outEncoding,
                              uint32_t* outLength)
{
    Asn1EncodedSymKey* record = Asn1EncodedSymKey_new();
    int status = TN_SUCCESS;
    if (!record || !ASN1_INTEGER_set_uint64(record->keyType, keyType) ||
        !ASN1_OCTET_STRING_set(record->encodedID, encodedId, static_cast<int>(idLength)) ||
        !ASN1_OCTET_STRING_set(record->keyData, keyData, static_cast<int>(keyLength)))
        status = TN_ERROR_MEMORY;
    if (status == TN_SUCCESS)
        status = TarnEncodeItemAlloc(libCtx, record, ASN1_ITEM_rptr(Asn1EncodedSymKey), outEncoding, outLength);
    if (record) {
        // data is still null if an earlier field could not be set, since the conditions above stop
        // at the first failure; the check avoids wiping through a null pointer.
        if (record->keyData->data) OPENSSL_cleanse(record->keyData->data, record->keyData->length);
        Asn1EncodedSymKey_free(record);
    }
    if (status != TN_SUCCESS) TARN_LOG_APPEND(libCtx, nullptr, status);
    return status;
}

namespace {

// One element of tag at data[*at]: its content's offset and length, at most 4 length octets.
bool ReadElement(const unsigned char* data, uint32_t length, uint32_t* at, unsigned char tag, uint32_t* contentAt,
                 uint32_t* contentLength)
{
    if (*at >= length || data[*at] != tag) return false;
    uint32_t i = *at + 1;
    if (i >= length) return false;
    uint32_t n = data[i++];
    // A set high bit means the low seven bits count the length octets that follow. For example, 82
    // 01 00 gives octets = 2 and n = 256. A count of zero is the indefinite form, which DER does
    // not allow.
    if (n & 0x80u) {
        uint32_t octets = n & 0x7Fu;
        if (octets == 0 || octets > 4 || length - i < octets) return false;
        n = 0;
        for (uint32_t k = 0; k < octets; ++k) n = (n << 8) | data[i++];
    }
    // Comparing n with the remaining bytes avoids computing i + n first, which could wrap around
    // in 32 bits for a huge length. After this check the sum cannot exceed length.
    if (n > length - i) return false;
    *contentAt = i;
    *contentLength = n;
    *at = i + n;
    return true;
}

}  // namespace

// The returned id and key pointers refer into encoding, so the caller must keep that buffer alive
// while using them and must not free them separately. Outputs are written only once the whole
// record has been validated.
int TarnDecodeSymKeyData(TnLibCtx* libCtx, const unsigned char* encoding, uint32_t length, const unsigned char** outId,
                         uint32_t* outIdLength, const unsigned char** outKey, uint32_t* outKeyLength,
                         uint32_t* outKeyType)
{
    uint32_t at = 0, contentAt = 0, contentLength = 0;
    // The outer sequence must end exactly at length. This also makes length the right limit for
    // reading the inner fields.
    bool ok = encoding && ReadElement(encoding, length, &at, 0x30, &contentAt, &contentLength) && at == length;
    uint32_t inner = contentAt;
    uint32_t typeAt = 0, typeLength = 0, idAt = 0, idLength = 0, keyAt = 0, keyLength = 0;
    // The key-type bits are a non-negative INTEGER of at most four content bytes.
    ok = ok && ReadElement(encoding, length, &inner, 0x02, &typeAt, &typeLength) && typeLength >= 1 &&
         typeLength <= 4 && !(encoding[typeAt] & 0x80) &&
         ReadElement(encoding, length, &inner, 0x04, &idAt, &idLength) &&
         ReadElement(encoding, length, &inner, 0x04, &keyAt, &keyLength) && inner == length;
    if (!ok) {
        TARN_LOG_ORIGIN(libCtx, nullptr, TN_ERROR_UNKNOWN_BER);
        return TN_ERROR_UNKNOWN_BER;
    }
    uint32_t keyType = 0;
    // Folds the big-endian content bytes together: 01 02 becomes (1 << 8) | 2 = 258. At most four
    // bytes were accepted above, so no bits are shifted out.
    for (uint32_t i = 0; i < typeLength; ++i) keyType = (keyType << 8) | encoding[typeAt + i];
    *outId = encoding + idAt;
    *outIdLength = idLength;
    *outKey = encoding + keyAt;
    *outKeyLength = keyLength;
    *outKeyType = keyType;
    return TN_SUCCESS;
}
