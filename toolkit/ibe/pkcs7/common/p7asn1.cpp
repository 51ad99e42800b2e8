// Template definitions of the PKCS#7 and X.509 types and the decoders that need more than the
// template engine gives.
#include "ibe/pkcs7/common/p7asn1.h"

#include <cstring>

#include "crypto/api/error.h"

static constexpr const char* kTarnModule = "ibe/pkcs7/common/p7asn1";

// In each template below the order of the entries is the order of the elements in the DER, for
// encoding and decoding alike, so moving an entry changes the format. The entry types must match
// the pointer types of the struct fields, because the engine reaches the fields by offset.
ASN1_SEQUENCE(Asn1IssuerSerial) = {
    ASN1_SIMPLE(Asn1IssuerSerial, issuerName, Asn1Encoded),
    ASN1_SIMPLE(Asn1IssuerSerial, serialNumber, ASN1_INTEGER),
} ASN1_SEQUENCE_END(Asn1IssuerSerial)
IMPLEMENT_ASN1_FUNCTIONS(Asn1IssuerSerial)

ASN1_SEQUENCE(Asn1P9Attribute) = {
    ASN1_SIMPLE(Asn1P9Attribute, attrType, Asn1ObjectId),
    ASN1_SET_OF(Asn1P9Attribute, attrValues, Asn1Encoded),
} ASN1_SEQUENCE_END(Asn1P9Attribute)
IMPLEMENT_ASN1_FUNCTIONS(Asn1P9Attribute)

ASN1_SEQUENCE(Asn1SignerInfo) = {
    ASN1_SIMPLE(Asn1SignerInfo, version, ASN1_INTEGER),
    ASN1_SIMPLE(Asn1SignerInfo, issuerSerial, Asn1IssuerSerial),
    ASN1_SIMPLE(Asn1SignerInfo, digestAlg, Asn1Encoded),
    ASN1_OPT(Asn1SignerInfo, authAttributes, Asn1Encoded),
    ASN1_SIMPLE(Asn1SignerInfo, signatureAlg, Asn1Encoded),
    ASN1_SIMPLE(Asn1SignerInfo, signature, ASN1_OCTET_STRING),
    ASN1_IMP_SET_OF_OPT(Asn1SignerInfo, unauthAttributes, Asn1P9Attribute, 1),
} ASN1_SEQUENCE_END(Asn1SignerInfo)
IMPLEMENT_ASN1_FUNCTIONS(Asn1SignerInfo)

ASN1_SEQUENCE(Asn1RecipientInfo) = {
    ASN1_SIMPLE(Asn1RecipientInfo, version, ASN1_INTEGER),
    ASN1_SIMPLE(Asn1RecipientInfo, issuerSerial, Asn1Encoded),
    ASN1_SIMPLE(Asn1RecipientInfo, keyEncAlg, Asn1Encoded),
    ASN1_SIMPLE(Asn1RecipientInfo, encryptedKey, ASN1_OCTET_STRING),
} ASN1_SEQUENCE_END(Asn1RecipientInfo)
IMPLEMENT_ASN1_FUNCTIONS(Asn1RecipientInfo)

ASN1_SEQUENCE(Asn1X509Extension) = {
    ASN1_SIMPLE(Asn1X509Extension, oid, Asn1ObjectId),
    ASN1_OPT(Asn1X509Extension, critical, ASN1_BOOLEAN),
    ASN1_SIMPLE(Asn1X509Extension, value, ASN1_OCTET_STRING),
} ASN1_SEQUENCE_END(Asn1X509Extension)
IMPLEMENT_ASN1_FUNCTIONS(Asn1X509Extension)

ASN1_SEQUENCE(Asn1TBSCertificate) = {
    ASN1_EXP_OPT(Asn1TBSCertificate, version, ASN1_INTEGER, 0),
    ASN1_SIMPLE(Asn1TBSCertificate, serialNum, ASN1_INTEGER),
    ASN1_SIMPLE(Asn1TBSCertificate, sigAlgId, Asn1Encoded),
    ASN1_SIMPLE(Asn1TBSCertificate, issuer, Asn1Encoded),
    ASN1_SIMPLE(Asn1TBSCertificate, validity, Asn1Encoded),
    ASN1_SIMPLE(Asn1TBSCertificate, subject, Asn1Encoded),
    ASN1_SIMPLE(Asn1TBSCertificate, pubKey, Asn1Encoded),
    ASN1_IMP_OPT(Asn1TBSCertificate, issuerId, ASN1_BIT_STRING, 1),
    ASN1_IMP_OPT(Asn1TBSCertificate, subjectId, ASN1_BIT_STRING, 2),
    ASN1_EXP_SEQUENCE_OF_OPT(Asn1TBSCertificate, extensions, Asn1X509Extension, 3),
} ASN1_SEQUENCE_END(Asn1TBSCertificate)
IMPLEMENT_ASN1_FUNCTIONS(Asn1TBSCertificate)

ASN1_SEQUENCE(Asn1X509Cert) = {
    ASN1_SIMPLE(Asn1X509Cert, innerCert, Asn1TBSCertificate),
    ASN1_SIMPLE(Asn1X509Cert, sigAlgId, Asn1AlgorithmId),
    ASN1_SIMPLE(Asn1X509Cert, signature, ASN1_BIT_STRING),
} ASN1_SEQUENCE_END(Asn1X509Cert)
IMPLEMENT_ASN1_FUNCTIONS(Asn1X509Cert)

ASN1_SEQUENCE(Asn1X509CertToVerify) = {
    ASN1_SIMPLE(Asn1X509CertToVerify, innerCert, Asn1Encoded),
    ASN1_SIMPLE(Asn1X509CertToVerify, sigAlgId, Asn1AlgorithmId),
    ASN1_SIMPLE(Asn1X509CertToVerify, signature, ASN1_BIT_STRING),
} ASN1_SEQUENCE_END(Asn1X509CertToVerify)
IMPLEMENT_ASN1_FUNCTIONS(Asn1X509CertToVerify)

namespace
{
    // One element at data[*pos] within end: its tag and whole size, checked to lie inside.
    bool NextElement(const unsigned char* data, uint32_t end, uint32_t pos, uint32_t* tag, uint32_t* size)
    {
        // Also keeps end - pos from wrapping below, since both are unsigned.
        if (pos >= end) return false;
        uint32_t fieldSize = 0, low = 0, high = 0;
        // A nonzero high part means a content length beyond 32 bits, which cannot fit in the
        // buffer.
        if (TarnDecodeTagAndLen(nullptr, data + pos, end - pos, tag, &fieldSize, &low, &high, 4) != 0 || high)
            return false;
        // One tag byte, the length field and the content: 30 82 01 00 gives 1 + 3 + 256 = 260. The
        // sum is 64 bits wide because five length bytes with content 0xFFFFFFFF would wrap to 5 in
        // 32 bits and pass the check below.
        uint64_t total = 1ull + fieldSize + low;
        if (total > end - pos) return false;
        *size = static_cast<uint32_t>(total);
        return true;
    }

    // Decodes into a new value and swaps it into the field only on success, so after a failure the
    // field still holds what the struct owned before. The casts are unchecked: item must describe
    // T.
    template <class T>
    bool DecodeInto(T * *field, const ASN1_ITEM* item, const unsigned char* data, uint32_t size)
    {
        const unsigned char* p = data;
        ASN1_VALUE* value = ASN1_item_d2i(nullptr, &p, size, item);
        if (!value) return false;
        // OpenSSL moves p past what it consumed, so any difference here means the value did not
        // fill the element exactly.
        if (p != data + size) {
            ASN1_item_free(value, item);
            return false;
        }
        // Asn1SignerInfo_new has already allocated the mandatory fields, so the old value must be
        // released before it is replaced.
        ASN1_item_free(reinterpret_cast<ASN1_VALUE*>(*field), item);
        *field = reinterpret_cast<T*>(value);
        return true;
    }

    bool SetRaw(Asn1Encoded * *field, const unsigned char* data, uint32_t size)
    {
        // An optional field such as authAttributes starts out null and gets its string here. The
        // struct owns it from then on, even if setting the data fails.
        if (!*field) *field = TarnAsn1StringCreate();
        return *field && TarnAsn1StringSetData(*field, data, size) == 1;
    }

}  // namespace

int TarnDecodeX509CertToVerifyCreate(TnLibCtx* libCtx, const unsigned char* der, uint32_t derLength,
                                     Asn1X509CertToVerify** out)
{
    *out = nullptr;
    // The value is created ahead of decoding, rather than by d2i, so that reference mode can be
    // switched on in innerCert first.
    Asn1X509CertToVerify* value = Asn1X509CertToVerify_new();
    if (!value) {
        TARN_LOG_ORIGIN(libCtx, nullptr, TN_ERROR_MEMORY);
        return TN_ERROR_MEMORY;
    }
    TarnAsn1StringSetReferenceMode(value->innerCert, 1);
    const unsigned char* p = der;
    // OpenSSL moves p to the end of the certificate, so the last test refuses trailing bytes. When
    // decoding itself fails, OpenSSL frees the value and clears the pointer, and the free below
    // then gets null, which it accepts.
    if (!der || !d2i_Asn1X509CertToVerify(&value, &p, derLength) || p != der + derLength) {
        Asn1X509CertToVerify_free(value);
        TARN_LOG_ORIGIN(libCtx, nullptr, TN_ERROR_UNKNOWN_BER);
        return TN_ERROR_UNKNOWN_BER;
    }
    *out = value;
    return TN_SUCCESS;
}

// Walks the elements by hand because the template gives the raw authAttributes field no tag of its
// own, so the engine could not tell an absent one from the signatureAlg that follows. Each step
// checks the tag at pos, stores the element and moves pos on. After the first failure ok stays
// false and the remaining steps are skipped.
int TarnDecodeSignerInfoCreate(TnLibCtx* libCtx, const unsigned char* der, uint32_t derLength, Asn1SignerInfo** out)
{
    *out = nullptr;
    uint32_t tag = 0, size = 0;
    // The outer SEQUENCE must fill the input exactly, so derLength also serves as the end of its
    // content below.
    if (!der || !NextElement(der, derLength, 0, &tag, &size) || tag != 0x30 || size != derLength) {
        TARN_LOG_ORIGIN(libCtx, nullptr, TN_ERROR_INVALID_ENCODING);
        return TN_ERROR_INVALID_ENCODING;
    }
    Asn1SignerInfo* value = Asn1SignerInfo_new();
    if (!value) {
        TARN_LOG_ORIGIN(libCtx, nullptr, TN_ERROR_MEMORY);
        return TN_ERROR_MEMORY;
    }
    uint32_t fieldSize = 0, low = 0, high = 0;
    // NextElement reports just the total size, so the header is read again for the size of its
    // length field. The result needs no check, as the same bytes have just passed.
    TarnDecodeTagAndLen(nullptr, der, derLength, &tag, &fieldSize, &low, &high, 4);
    // First content byte: for 30 82 01 00 the length field has 3 bytes and pos becomes 4.
    uint32_t pos = 1 + fieldSize;
    // Leaves the element's size in the shared variable size but does not move pos. The caller adds
    // size itself once the element has been stored.
    auto next = [&](uint32_t wanted, bool optional) -> int {
        // 1: an element of the wanted tag is at pos; 0: absent (optional); -1: malformed.
        uint32_t t = 0;
        if (pos >= derLength) return optional ? 0 : -1;
        if (!NextElement(der, derLength, pos, &t, &size)) return -1;
        if (t != wanted) return optional ? 0 : -1;
        return 1;
    };
    bool ok = next(0x02, false) == 1 && DecodeInto(&value->version, ASN1_ITEM_rptr(ASN1_INTEGER), der + pos, size);
    if (ok) pos += size;
    ok = ok && next(0x30, false) == 1 &&
         DecodeInto(&value->issuerSerial, ASN1_ITEM_rptr(Asn1IssuerSerial), der + pos, size);
    if (ok) pos += size;
    ok = ok && next(0x30, false) == 1 && SetRaw(&value->digestAlg, der + pos, size);
    if (ok) pos += size;
    // 0xA0 is the constructed context tag [0]. Absence is fine here and leaves authAttributes null
    // and pos in place, so signatureAlg is looked for at the same position.
    int present = ok ? next(0xA0, true) : -1;
    ok = present >= 0;
    if (present == 1) {
        ok = SetRaw(&value->authAttributes, der + pos, size);
        pos += size;
    }
    ok = ok && next(0x30, false) == 1 && SetRaw(&value->signatureAlg, der + pos, size);
    if (ok) pos += size;
    ok = ok && next(0x04, false) == 1 &&
         DecodeInto(&value->signature, ASN1_ITEM_rptr(ASN1_OCTET_STRING), der + pos, size);
    if (ok) pos += size;
    // The attributes are passed over by tag and length, and unauthAttributes stays null in the
    // result even when the input carries them.
    if (ok && pos < derLength) {
        // Unauthenticated attributes are not used; they must still be well formed and last.
        ok = next(0xA1, false) == 1 && pos + size == derLength;
        if (ok) pos += size;
    }
    // Freeing the struct also releases the fields filled before the failure.
    if (!ok || pos != derLength) {
        Asn1SignerInfo_free(value);
        TARN_LOG_ORIGIN(libCtx, nullptr, TN_ERROR_INVALID_ENCODING);
        return TN_ERROR_INVALID_ENCODING;
    }
    *out = value;
    return TN_SUCCESS;
}

int TarnP7EncodeItem(const void* value, const ASN1_ITEM* item, unsigned char* output, uint32_t outputSize,
                     uint32_t* outLength)
{
    // With a null output OpenSSL only measures. The cast is needed because its interface takes a
    // non-const value, also for encoding.
    int length = ASN1_item_i2d(static_cast<ASN1_VALUE*>(const_cast<void*>(value)), nullptr, item);
    if (length <= 0) return TN_ERROR_INVALID_INPUT;
    *outLength = static_cast<uint32_t>(length);
    // The length has already been stored, so a caller with no buffer or a short one learns what to
    // allocate.
    if (!output || outputSize < static_cast<uint32_t>(length)) return TN_ERROR_BUFFER_TOO_SMALL;
    // OpenSSL advances the pointer it is given, so it gets a copy.
    unsigned char* p = output;
    if (ASN1_item_i2d(static_cast<ASN1_VALUE*>(const_cast<void*>(value)), &p, item) != length)
        return TN_ERROR_INVALID_INPUT;
    return TN_SUCCESS;
}
