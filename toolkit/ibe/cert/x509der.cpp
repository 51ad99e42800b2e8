// X.509 reading: decoding, extensions, validity, the certificate-list search, the embedded identity
// encoding and the repair of DSA signatures.
#include <cstring>

#include "crypto/api/error.h"
#include "crypto/api/libctx.h"
#include "ibe/cert/certobj.h"
#include "ibe/cert/x500name.h"
#include "providers/der/source/derhelp.h"
#include "providers/time/tntime.h"
#include "tn/algorithm.h"
#include "tn/crypto.h"
#include "tn/memory.h"
#include "tn/symmetric.h"

// Turns certificate DER into an Asn1X509Cert and answers questions about it: its extensions, key
// usage, CA limits, validity period and embedded identity. TarnDecodeX509CertCreate makes the
// decoded form that the extension readers and the list search work on, and TarnFindCertExtension
// is the shared first step for key usage, basic constraints and the identity. Values are walked
// with TarnCertElement, which checks a header against the bytes at hand before any content byte is
// read. An absent extension means success with default outputs for key usage and basic
// constraints, but an error for the identity. The decoded identity is cached in the certificate
// object, so a read can change cert.
static constexpr const char* kTarnModule = "ibe/cert/x509der";

namespace {

// These arrays are compared byte for byte with an extension's oid field, so they hold the
// identifier's content without a tag or length byte in front.
const unsigned char kIdentityOid[] = {0x60, 0x86, 0x48, 0x01, 0x86, 0xFD, 0x1E, 0x03, 0x01};
const unsigned char kKeyUsageOid[] = {0x55, 0x1D, 0x0F};
const unsigned char kBasicConstraintsOid[] = {0x55, 0x1D, 0x13};

// A null value matches nothing, not even an empty byte string. With length 0 the memcmp is
// skipped, so bytes may be null then.
bool SameBytes(const Asn1String* value, const unsigned char* bytes, uint32_t length)
{
    return value && value->length == length && (length == 0 || std::memcmp(value->data, bytes, length) == 0);
}

}  // namespace

// The caller owns *out on success; on failure it is null and nothing is left to free. Decoding
// moves p past what was consumed, and p must land exactly on the end of the input, so a
// certificate followed by extra bytes is refused.
int TarnDecodeX509CertCreate(TnLibCtx* libCtx, const unsigned char* der, uint32_t derLength, Asn1X509Cert** out)
{
    *out = nullptr;
    const unsigned char* p = der;
    // The decoder takes a signed long, which may have 32 bits. A larger derLength is clamped, and
    // such input then fails the end check, because p cannot reach der + derLength.
    long available = derLength > 0x7FFFFFFFu ? 0x7FFFFFFF : static_cast<long>(derLength);
    Asn1X509Cert* cert = der ? d2i_Asn1X509Cert(nullptr, &p, available) : nullptr;
    // Serial numbers are positive integers; a negative one marks a certificate no issuer wrote.
    if (!cert || p != der + derLength || !cert->innerCert || !cert->innerCert->serialNum ||
        ASN1_STRING_type(cert->innerCert->serialNum) == V_ASN1_NEG_INTEGER) {
        Asn1X509Cert_free(cert);
        TARN_LOG_ORIGIN(libCtx, nullptr, TN_ERROR_UNKNOWN_BER);
        return TN_ERROR_UNKNOWN_BER;
    }
    *out = cert;
    return TN_SUCCESS;
}

// Returns a pointer into decoded, valid as long as decoded is. When an extension occurs twice the
// first one wins. Null covers both a certificate without extensions and one that lacks this
// identifier.
const Asn1X509Extension* TarnFindCertExtension(const Asn1X509Cert* decoded, const unsigned char* oid,
                                               uint32_t oidLength)
{
    if (!decoded || !decoded->innerCert || !decoded->innerCert->extensions) return nullptr;
    auto* list = decoded->innerCert->extensions;
    for (int i = 0; i < sk_ASN1_VALUE_num(list); ++i) {
        auto* extension = reinterpret_cast<const Asn1X509Extension*>(sk_ASN1_VALUE_value(list, i));
        if (extension && SameBytes(extension->oid, oid, oidLength)) return extension;
    }
    return nullptr;
}

// Tells three cases apart: a missing extension gives TN_SUCCESS with *outPresent 0, a readable one
// gives *outPresent 1, and a malformed one gives the decoder's error with *outPresent 0. A caller
// that looks at the usage alone cannot tell a missing extension from one that grants nothing.
int TarnReadKeyUsage(const Asn1X509Cert* decoded, uint32_t* outUsage, int* outPresent)
{
    *outUsage = 0;
    *outPresent = 0;
    const Asn1X509Extension* extension = TarnFindCertExtension(decoded, kKeyUsageOid, sizeof kKeyUsageOid);
    if (!extension) return TN_SUCCESS;
    int status = TarnDecodeKeyUsage(ASN1_STRING_get0_data(extension->value),
                                    static_cast<uint32_t>(ASN1_STRING_length(extension->value)), outUsage, nullptr);
    if (status == TN_SUCCESS) *outPresent = 1;
    return status;
}

// The first usage byte goes to bits 15 to 8 of the result and the second, if there is one, to bits
// 7 to 0, so a bit keeps its place whether one or two bytes were sent. For example 03 02 05 A0
// gives usage 0xA000 and *outBytes 1. The outputs are written after all checks have passed.
int TarnDecodeKeyUsage(const unsigned char* value, uint32_t length, uint32_t* outUsage, uint32_t* outBytes)
{
    uint32_t tag = 0, header = 0, content = 0;
    // BIT STRING: unused-bits byte, then one or two usage bytes.
    if (!TarnCertElement(value, length, 0, &tag, &header, &content) || tag != 0x03 || header + content != length ||
        content < 2 || content > 3)
        return TN_ERROR_INVALID_ENCODING;
    // The unused bits are the last byte's lowest; under DER they are zero. Read as usage bits, a
    // padding bit would grant a usage the issuer never set (07 84 reads as keyCertSign).
    const uint32_t unused = value[header];
    // The range check comes first because the shift relies on it. With 5 unused bits the mask is
    // 0x1F: A0 passes and A1 is refused.
    if (unused > 7 || (value[header + content - 1] & ((1u << unused) - 1)) != 0) return TN_ERROR_INVALID_ENCODING;
    uint32_t usage = static_cast<uint32_t>(value[header + 1]) << 8;
    if (content == 3) usage |= value[header + 2];
    *outUsage = usage;
    if (outBytes) *outBytes = content - 1;
    return TN_SUCCESS;
}

// Without the extension the result is not a CA and no path limit. *outCa may already be set when a
// later field turns out malformed, so the outputs count only with TN_SUCCESS. Example: 30 06 01 01
// FF 02 01 00 gives *outCa 1 and *outPathLength 0, a limit of zero, which is not the same as no
// limit.
int TarnReadBasicConstraints(const Asn1X509Cert* decoded, uint32_t* outCa, uint32_t* outPathLength)
{
    *outCa = 0;
    *outPathLength = TN_CERT_PATH_LENGTH_NONE;
    const Asn1X509Extension* extension =
        TarnFindCertExtension(decoded, kBasicConstraintsOid, sizeof kBasicConstraintsOid);
    if (!extension) return TN_SUCCESS;
    // BasicConstraints ::= SEQUENCE { cA BOOLEAN DEFAULT FALSE, pathLenConstraint INTEGER OPTIONAL }:
    // each field is recognised by its tag, never by its offset.
    const unsigned char* value = ASN1_STRING_get0_data(extension->value);
    uint32_t length = static_cast<uint32_t>(ASN1_STRING_length(extension->value));
    uint32_t tag = 0, header = 0, content = 0;
    if (!TarnCertElement(value, length, 0, &tag, &header, &content) || tag != 0x30 || header + content != length)
        return TN_ERROR_INVALID_ENCODING;
    uint32_t pos = header;
    uint32_t fieldHeader = 0, fieldContent = 0;
    // An empty SEQUENCE (30 00) skips both field blocks and succeeds with the defaults.
    if (pos < length) {
        if (!TarnCertElement(value, length, pos, &tag, &fieldHeader, &fieldContent)) return TN_ERROR_INVALID_ENCODING;
        // An element with another tag leaves pos where it is, so the next block reads the same
        // element again as the path length. That is how a missing cA field is handled.
        if (tag == 0x01) {
            if (fieldContent != 1) return TN_ERROR_INVALID_ENCODING;
            *outCa = value[pos + fieldHeader] != 0;
            pos += fieldHeader + fieldContent;
        }
    }
    if (pos < length) {
        // A set top bit in the first content byte means a negative INTEGER and is refused. Five
        // bytes are let through because a 32-bit value with its top bit set needs a leading zero:
        // 02 05 00 80 00 00 00 is 0x80000000.
        if (!TarnCertElement(value, length, pos, &tag, &fieldHeader, &fieldContent) || tag != 0x02 ||
            fieldContent == 0 || fieldContent > 5 || (value[pos + fieldHeader] & 0x80))
            return TN_ERROR_INVALID_ENCODING;
        uint64_t pathLength = 0;
        for (uint32_t i = 0; i < fieldContent; ++i) pathLength = pathLength << 8 | value[pos + fieldHeader + i];
        // Five bytes can exceed 32 bits, so the sum is kept in 64 bits and compared before it is
        // narrowed. TN_CERT_PATH_LENGTH_NONE itself is refused too, as it would read as no limit.
        if (pathLength >= TN_CERT_PATH_LENGTH_NONE) return TN_ERROR_INVALID_ENCODING;
        *outPathLength = static_cast<uint32_t>(pathLength);
        pos += fieldHeader + fieldContent;
    }
    // Anything left after the two known fields makes the value invalid.
    return pos == length ? TN_SUCCESS : TN_ERROR_INVALID_ENCODING;
}

// validity is the complete SEQUENCE element, header included. The times are read in order,
// notBefore then notAfter, and *outNotBefore may be written before the second one fails.
// Structural errors give TN_ERROR_INVALID_INPUT; a time that does not convert gives the
// conversion's own status.
int TarnReadX509Validity(TnLibCtx* libCtx, const unsigned char* validity, uint32_t length, TnTime* outNotBefore,
                         TnTime* outNotAfter)
{
    uint32_t tag = 0, header = 0, content = 0;
    if (!validity || !TarnCertElement(validity, length, 0, &tag, &header, &content) || tag != 0x30 ||
        header + content != length) {
        TARN_LOG_ORIGIN(libCtx, nullptr, TN_ERROR_INVALID_INPUT);
        return TN_ERROR_INVALID_INPUT;
    }
    TnTime* outs[2] = {outNotBefore, outNotAfter};
    uint32_t pos = header;
    for (TnTime* out : outs) {
        uint32_t timeHeader = 0, timeContent = 0;
        // Tag 23 is UTCTime and tag 24 GeneralizedTime; the two fields may use different forms.
        if (!TarnCertElement(validity, length, pos, &tag, &timeHeader, &timeContent) || (tag != 23 && tag != 24)) {
            TARN_LOG_ORIGIN(libCtx, nullptr, TN_ERROR_INVALID_INPUT);
            return TN_ERROR_INVALID_INPUT;
        }
        const char* text = reinterpret_cast<const char*>(validity + pos + timeHeader);
        int status = TN_SUCCESS;
        // The UTC converter is given no length, so the length has to be checked before the call.
        // The GeneralizedTime converter receives it.
        if (tag == 23)
            status = timeContent == TARN_UTC_TIME_LENGTH ? TarnConvertUTCToTnTime(libCtx, text, out)
                                                         : TN_ERROR_INVALID_ENCODING;
        else
            status = TarnConvertGenTimeToTnTime(libCtx, text, timeContent, out);
        if (status != TN_SUCCESS) {
            TARN_LOG_APPEND(libCtx, nullptr, status);
            return status;
        }
        pos += timeHeader + timeContent;
    }
    return TN_SUCCESS;
}

// Rebuilds a DSA signature whose trailing bytes were cut off. The length byte of the outer
// SEQUENCE tells the full size, and the missing tail is filled with zeros: with signature[1] = 46
// and 47 bytes given, the result has 48 bytes, the last one 0. A complete signature comes back as
// a plain copy. Input longer than its header says is refused. The caller owns *outBytes.
int TarnFixDSASignatureBitStringAlloc(TnLibCtx* libCtx, const unsigned char* signature, uint32_t length,
                                      unsigned char** outBytes, uint32_t* outLength)
{
    if (!signature || length < 2 || signature[0] != 0x30 || signature[1] < 24 || signature[1] > 70 ||
        static_cast<uint32_t>(signature[1]) + 2 < length) {
        TARN_LOG_ORIGIN(libCtx, nullptr, TN_ERROR_INVALID_INPUT);
        return TN_ERROR_INVALID_INPUT;
    }
    uint32_t total = static_cast<uint32_t>(signature[1]) + 2;
    auto* bytes = static_cast<unsigned char*>(TarnAllocZero(libCtx, total, 0, __func__, __LINE__));
    if (!bytes) {
        TARN_LOG_ORIGIN(libCtx, nullptr, TN_ERROR_MEMORY);
        return TN_ERROR_MEMORY;
    }
    // The check above ensures length <= total, so the copy fits; the bytes after it keep the zeros
    // of TarnAllocZero.
    std::memcpy(bytes, signature, length);
    *outBytes = bytes;
    *outLength = total;
    return TN_SUCCESS;
}

// In issuer and serial mode name is the issuer; in any other mode it is the subject and serial is
// not used. *outCert points at the list's own object and no new object is made. When nothing
// matches, *outCert and *startIndex stay as they were.
int TarnFindCertByReference(TnLibCtx* libCtx, int mode, const unsigned char* name, uint32_t nameLength,
                            const unsigned char* serial, uint32_t serialLength, uint32_t* startIndex,
                            const TnCertList* list, TnCertObject** outCert)
{
    if (list && list->certs) {
        // Issuer and serial name one certificate, so that search covers the whole list. A subject
        // search starts at *startIndex inclusive, and since a hit stores its own index there, the
        // caller adds one to go on to the next match.
        uint32_t first = mode == TARN_FIND_CERT_BY_ISSUER_SERIAL ? 0 : (startIndex ? *startIndex : 0);
        for (uint32_t i = first; i < list->count; ++i) {
            TnCertObject* cert = list->certs[i];
            // Entries of another kind or without a decoded form are passed over and do not end the
            // search.
            if (!TarnIsKind(cert, TN_KIND_CERT) || !cert->decoded) continue;
            const Asn1TBSCertificate* tbs = cert->decoded->innerCert;
            bool match = false;
            if (mode == TARN_FIND_CERT_BY_ISSUER_SERIAL) {
                unsigned char* serialBytes = nullptr;
                // With a null output the encoder returns just the size of the complete element.
                // The issuer is compared before the serial is encoded, which saves an allocation
                // for each certificate of another issuer.
                int serialSize = i2d_ASN1_INTEGER(tbs->serialNum, nullptr);
                // The serial is compared as the content bytes of its INTEGER element.
                if (serialSize > 0 && SameBytes(tbs->issuer, name, nameLength)) {
                    serialBytes = static_cast<unsigned char*>(OPENSSL_malloc(static_cast<size_t>(serialSize)));
                    // The encoder advances the pointer it is given, so it gets a copy and
                    // serialBytes still points at the start for the comparison and the free.
                    unsigned char* p = serialBytes;
                    if (serialBytes && i2d_ASN1_INTEGER(tbs->serialNum, &p) == serialSize) {
                        uint32_t tag = 0, header = 0, content = 0;
                        // The caller's serial must have the DER content form, leading zero
                        // included: serial 128 is encoded 02 02 00 80, so 00 80 matches and 80
                        // alone does not.
                        match = TarnCertElement(serialBytes, static_cast<uint32_t>(serialSize), 0, &tag, &header,
                                                &content) &&
                                content == serialLength && std::memcmp(serialBytes + header, serial, serialLength) == 0;
                    }
                    OPENSSL_free(serialBytes);
                }
            } else {
                match = SameBytes(tbs->subject, name, nameLength);
            }
            if (match) {
                if (startIndex) *startIndex = i;
                *outCert = cert;
                return TN_SUCCESS;
            }
        }
    }
    TARN_LOG_ORIGIN(libCtx, nullptr, TN_ERROR_ENTRY_NOT_FOUND);
    return TN_ERROR_ENTRY_NOT_FOUND;
}

// Two-call sizing: *outLength is set before the buffer is checked, so a call with a null output
// learns the size from TN_ERROR_BUFFER_TOO_SMALL, which is not logged. The first successful decode
// is kept in cert->encodedId, and later calls just copy from there.
int TarnGetEncodedIdFromCert(TnCertObject* cert, unsigned char* output, uint32_t outputSize, uint32_t* outLength)
{
    TnLibCtx* lib = cert->header.libCtx;
    if (!cert->encodedId.data) {
        // An object marked fixed must not gain a cached value here, so it can answer only from an
        // encodedId it already has.
        if ((cert->header.typeWord & TARN_OBJECT_FIXED) || !cert->decoded) {
            TARN_LOG_ORIGIN(lib, cert, TN_ERROR_GET_INFO_UNAVAILABLE);
            return TN_ERROR_GET_INFO_UNAVAILABLE;
        }
        const Asn1X509Extension* extension = TarnFindCertExtension(cert->decoded, kIdentityOid, sizeof kIdentityOid);
        if (!extension) {
            TARN_LOG_ORIGIN(lib, cert, TN_ERROR_ENTRY_NOT_FOUND);
            return TN_ERROR_ENTRY_NOT_FOUND;
        }
        const unsigned char* value = ASN1_STRING_get0_data(extension->value);
        uint32_t length = static_cast<uint32_t>(ASN1_STRING_length(extension->value));
        uint32_t tag = 0, header = 0, content = 0;
        if (!TarnCertElement(value, length, 0, &tag, &header, &content)) {
            TARN_LOG_ORIGIN(lib, cert, TN_ERROR_INVALID_ENCODING);
            return TN_ERROR_INVALID_ENCODING;
        }
        TnBase64Info info{64, TN_BASE64_LINE_END_NONE, 0};
        TnAlgorithmObject* base64 = nullptr;
        uint32_t size = 0;
        unsigned char* bytes = nullptr;
        int status = TnCreateAlgorithmObject(lib, TnAlgorithmImplBase64, &info, &base64);
        if (status == TN_SUCCESS) status = TnDecodeInit(base64);
        if (status == TN_SUCCESS) {
            // This first pass has no output buffer and is expected to fail with
            // TN_ERROR_BUFFER_TOO_SMALL while it reports the size. Success here means the text
            // decodes to nothing, and that is turned into an error.
            status = TnDecodeFinal(base64, nullptr, value + header, content, nullptr, 0, &size);
            if (status == TN_ERROR_BUFFER_TOO_SMALL)
                status = size ? TN_SUCCESS : TN_ERROR_INVALID_ENCODING;
            else if (status == TN_SUCCESS)
                status = TN_ERROR_INVALID_ENCODING;  // nothing to decode
        }
        if (status == TN_SUCCESS) {
            bytes = static_cast<unsigned char*>(TarnAlloc(lib, size, 0, __func__, __LINE__));
            if (!bytes) status = TN_ERROR_MEMORY;
        }
        // The same text goes through the same decoder object again, now with room for it, and size
        // becomes the number of bytes written.
        if (status == TN_SUCCESS) status = TnDecodeFinal(base64, nullptr, value + header, content, bytes, size, &size);
        if (base64) TnDestroyAlgorithmObject(&base64);
        if (status != TN_SUCCESS) {
            TnFree(lib, &bytes);
            TARN_LOG_APPEND(lib, cert, status);
            return status;
        }
        // The certificate takes over the buffer only after the whole decode has succeeded, so a
        // failed call leaves the cache empty and the next call starts afresh.
        cert->encodedId.data = bytes;
        cert->encodedId.len = size;
    }
    *outLength = cert->encodedId.len;
    if (!output || outputSize < cert->encodedId.len) return TN_ERROR_BUFFER_TOO_SMALL;
    std::memcpy(output, cert->encodedId.data, cert->encodedId.len);
    return TN_SUCCESS;
}
