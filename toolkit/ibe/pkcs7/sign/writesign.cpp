// The signed-data writer: SignedData with DSA over SHA-1 and authenticated attributes. Every
// signer info is built at Init with placeholders of its final size, so all lengths are known
// before the first byte; attributes and signatures are filled in at Final.
#include <cstring>

#include "crypto/api/error.h"
#include "crypto/api/libctx.h"
#include "ibe/pkcs7/common/p7asn1.h"
#include "ibe/pkcs7/common/p7getkeys.h"
#include "ibe/pkcs7/sign/p7sign.h"
#include "providers/time/tntime.h"
#include "tn/algorithm.h"
#include "tn/cert.h"
#include "tn/crypto.h"
#include "tn/dsa.h"
#include "tn/identity.h"
#include "tn/key.h"
#include "tn/memory.h"
#include "tn/symmetric.h"

// Produces a SignedData message as a stream. Signers are collected while the object is in its
// created state; the Init step then fetches missing keys and measures each signer info, updates
// emit a fixed header and the content while hashing it, and the final step appends the
// certificates and the signed signer infos. All steps share one SignWriteCtx, hung on the object's
// typeCtx, whose single SHA-1 object serves first the content and afterwards each signer's
// attributes. A caller may arrange to hash one update's content itself, and must then do so before
// the next update or the final step, since hashing order matters.
static constexpr const char* kTarnModule = "ibe/pkcs7/sign/writesign";

const unsigned char kTarnP7Sha1AlgId[11] = {0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E, 0x03, 0x02, 0x1A, 0x05, 0x00};
const unsigned char kTarnP7DsaSha1AlgId[11] = {0x30, 0x09, 0x06, 0x07, 0x2A, 0x86, 0x48, 0xCE, 0x38, 0x04, 0x03};
const unsigned char kTarnP9ContentType[9] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x03};
const unsigned char kTarnP9MessageDigest[9] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x04};
const unsigned char kTarnP9SigningTime[9] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x05};

namespace {

constexpr uint32_t kDigestLength = 20;
// The total is 2 bytes of outer header plus two INTEGERs of 2 + 21 bytes each: 2 + 2 * 23 = 48.
// The 21st byte leaves room for the leading zero that a 20-byte value with its top bit set needs
// to stay positive.
constexpr uint32_t kSignatureLength = 48;  // SEQUENCE of two 21-byte INTEGERs
constexpr uint32_t kHeaderLength = 16;     // version and digestAlgorithms
const unsigned char kHeader[kHeaderLength] = {0x02, 0x01, 0x01, 0x31, 0x0B, 0x30, 0x09, 0x06,
                                              0x05, 0x2B, 0x0E, 0x03, 0x02, 0x1A, 0x05, 0x00};

struct SignerEntry {
    TnIdentityObject* identity;  // owned copy, or null
    TnKeyObject* key;            // one reference held
    // Owned copy, written to the output verbatim at Final. It stays null for a signer given by
    // identity alone until ObtainSignerKeys fills it, as does the key.
    unsigned char* certDer;
    uint32_t certLength;
    TnAlgorithmObject* signAlg;
    // Owned, and null until BuildSignerInfo succeeds. SignInit uses that null to tell which
    // entries still need building.
    Asn1SignerInfo* info;
    // Encoded size measured with the placeholders in place. It goes into the announced totals, so
    // the encoding made at Final has to come out at exactly this size.
    uint32_t infoLength;
};

struct SignWriteCtx {
    SignerEntry* signers;
    uint32_t count;
    uint32_t capacity;
    // Read once at Init and reused at Final. The attributes are measured with this value and later
    // written with it, so the choice between the two time formats, and with it the length, can't
    // change in between.
    TnTime signingTime;
    TnAlgorithmObject* sha1;
    bool lengthsKnown;
    uint64_t certTotal;
    uint64_t infoTotal;
    // Size of everything after the content: the certificate block and the signer info block, each
    // with its own header.
    uint64_t trailer;
    bool headerWritten;
    uint32_t nestedPrefixLeft;  // bytes of the nested ContentInfo header still to pass undigested
    bool deferDigest;           // the next update's content is digested by the caller
    // Points into the output buffer passed to the update, not into memory owned here, so it is
    // usable only while the caller keeps that buffer unchanged.
    const unsigned char* deferredBytes;
    uint32_t deferredLength;
};

// Casts without any check. Callers reach it either from the write callbacks installed together
// with the context or after IsSignedWriter has accepted the object.
SignWriteCtx* Ctx(TnPkcs7Object* object)
{
    return static_cast<SignWriteCtx*>(object->typeCtx);
}

// Installed as the object's typeCtxDestroy. The library context is read from the object first
// because each entry's buffers, the signer array and finally the context itself are freed through
// it; the entries must go before the array that holds them.
void DestroyCtx(TnPkcs7Object* object, void* typeCtx)
{
    auto* ctx = static_cast<SignWriteCtx*>(typeCtx);
    TnLibCtx* lib = object->header.libCtx;
    for (uint32_t i = 0; i < ctx->count; ++i) {
        SignerEntry& e = ctx->signers[i];
        TnReleaseObjectReference(&e.key);
        TnDestroyIdentityObject(&e.identity);
        TnFree(lib, &e.certDer);
        TnDestroyAlgorithmObject(&e.signAlg);
        Asn1SignerInfo_free(e.info);
    }
    TnFree(lib, &ctx->signers);
    TnDestroyAlgorithmObject(&ctx->sha1);
    TnFree(lib, &ctx);
}

// The order of the tests matters: TarnIsP7 must accept the pointer before any field is read. The
// type marker shows that typeCtx holds a SignWriteCtx, which makes the cast in Ctx valid.
bool IsSignedWriter(const void* object)
{
    auto* p7 = static_cast<const TnPkcs7Object*>(object);
    return TarnIsP7(p7) && p7->role == TARN_P7_ROLE_WRITER && p7->typeMarker == TN_P7_SIGNED_DATA && p7->typeCtx;
}

// Writes the authenticated attributes (content type, signing time, message digest) into out, or
// only measures them when out is null. Returns the whole length, [0] header included.
uint32_t BuildAuthAttributes(const TnTime& time, const unsigned char* digest, uint32_t contentType, unsigned char* out)
{
    // UTCTime through 2049, GeneralizedTime from 2050 on.
    char text[16];
    bool utc = time.year <= 2049;
    uint32_t timeTag = utc ? 0x17 : 0x18;
    uint32_t textLength = utc ? static_cast<uint32_t>(TarnTimeToUTCTimeString(&time, text))
                              : static_cast<uint32_t>(TarnTimeToGenTimeString(&time, text));
    // Each attribute is a SEQUENCE header (2), an OID with its header (11), a SET header (2), a
    // value header (2) and the value. A 13-character UTCTime gives 30 and the digest gives 37.
    uint32_t timeAttr = 2 + 11 + 2 + 2 + textLength;
    uint32_t digestAttr = 2 + 11 + 2 + 2 + kDigestLength;
    // The 26 is the content type attribute: 2 + 11 + 2 + 11, its value being another 9-byte OID.
    // With a 13-character time the content is 26 + 30 + 37 = 93 and the result 95. Staying below
    // 128 is what allows the one-byte lengths used below and the 128-byte buffers of the callers.
    uint32_t content = 26 + timeAttr + digestAttr;
    if (!out) return 2 + content;
    unsigned char* p = out;
    auto put = [&](const void* bytes, uint32_t n) {
        std::memcpy(p, bytes, n);
        p += n;
    };
    auto oid = [&](const unsigned char* value) {
        *p++ = 0x06;
        *p++ = 0x09;
        put(value, 9);
    };
    *p++ = 0xA0;
    *p++ = static_cast<unsigned char>(content);
    *p++ = 0x30;
    *p++ = 24;
    // The three attributes go out by rising length byte: 24, then 28 or 30 for the time, then 35.
    // DER orders the elements of a SET OF by their encoded bytes, so this order has to be kept,
    // and a new attribute must be placed accordingly.
    oid(kTarnP9ContentType);
    *p++ = 0x31;
    *p++ = 11;
    unsigned char typeOid[9];
    TarnP7TypeOid(contentType, typeOid);
    oid(typeOid);
    *p++ = 0x30;
    *p++ = static_cast<unsigned char>(timeAttr - 2);
    oid(kTarnP9SigningTime);
    *p++ = 0x31;
    *p++ = static_cast<unsigned char>(textLength + 2);
    *p++ = static_cast<unsigned char>(timeTag);
    *p++ = static_cast<unsigned char>(textLength);
    put(text, textLength);
    *p++ = 0x30;
    *p++ = static_cast<unsigned char>(digestAttr - 2);
    oid(kTarnP9MessageDigest);
    *p++ = 0x31;
    *p++ = static_cast<unsigned char>(kDigestLength + 2);
    *p++ = 0x04;
    *p++ = static_cast<unsigned char>(kDigestLength);
    put(digest, kDigestLength);
    return static_cast<uint32_t>(p - out);
}

// Builds the signer info from the certificate's issuer and serial number, with zeros standing in
// for the attributes and the signature, then measures its encoding. The entry receives info only
// on success; on failure the signing algorithm object is destroyed too, so the entry is left
// without half-built parts.
int BuildSignerInfo(TnPkcs7Object* object, SignerEntry* entry, const TnTime& signingTime)
{
    TnLibCtx* lib = object->header.libCtx;
    const unsigned char* p = entry->certDer;
    Asn1X509Cert* cert = d2i_Asn1X509Cert(nullptr, &p, entry->certLength);
    // The parse has to end exactly at certLength. The whole buffer is later copied into the
    // message, so trailing bytes would end up inside the certificate block.
    if (!cert || p != entry->certDer + entry->certLength) {
        Asn1X509Cert_free(cert);
        TARN_LOG_ORIGIN(nullptr, object, TN_ERROR_INVALID_ENCODING);
        return TN_ERROR_INVALID_ENCODING;
    }
    Asn1SignerInfo* info = Asn1SignerInfo_new();
    int status = info ? TN_SUCCESS : TN_ERROR_MEMORY;
    unsigned char zeros[128] = {};
    // Passing a null output only measures. The content type given here doesn't affect the result,
    // because each type OID takes 9 bytes; Final passes the real type and gets the same length.
    uint32_t attrLength = BuildAuthAttributes(signingTime, zeros, 1, nullptr);
    if (status == TN_SUCCESS) {
        const Asn1Encoded* issuer = cert->innerCert->issuer;
        ASN1_INTEGER* serial = ASN1_INTEGER_dup(cert->innerCert->serialNum);
        info->authAttributes = TarnAsn1StringCreate();
        bool ok = serial && info->authAttributes && ASN1_INTEGER_set(info->version, 0) &&
                  TarnAsn1StringSetData(info->issuerSerial->issuerName, issuer->data, issuer->length) &&
                  TarnAsn1StringSetData(info->digestAlg, kTarnP7Sha1AlgId, sizeof kTarnP7Sha1AlgId) &&
                  TarnAsn1StringSetData(info->signatureAlg, kTarnP7DsaSha1AlgId, sizeof kTarnP7DsaSha1AlgId) &&
                  TarnAsn1StringSetData(info->authAttributes, zeros, attrLength) &&
                  ASN1_OCTET_STRING_set(info->signature, zeros, kSignatureLength);
        // The duplicated serial replaces the one allocated with the info even when another step
        // failed. From then on it belongs to info, so the single free on the error path covers it.
        if (serial) {
            ASN1_INTEGER_free(info->issuerSerial->serialNumber);
            info->issuerSerial->serialNumber = serial;
        }
        if (!ok) status = TN_ERROR_MEMORY;
    }
    Asn1X509Cert_free(cert);
    uint32_t format = TN_DSA_SIGNATURE_DER;
    if (status == TN_SUCCESS) status = TnCreateAlgorithmObject(lib, TnAlgorithmImplDSASign, &format, &entry->signAlg);
    // Hands the object's surrender context on to the new algorithm object, which does the signing
    // at Final.
    if (status == TN_SUCCESS && object->header.surrender)
        status = TarnSetObjectSurrenderCtx(entry->signAlg, object->header.surrender);
    if (status == TN_SUCCESS) {
        uint32_t maximum = 0;
        // Signs into a null buffer just to learn the maximum signature size. The expected answer
        // is TN_ERROR_BUFFER_TOO_SMALL; success would mean nothing was measured and is turned into
        // an error. A key whose maximum isn't 48 is refused here, since its signatures wouldn't
        // match the space reserved for them.
        status = TnSign(entry->signAlg, entry->key, nullptr, 1, zeros, kDigestLength, nullptr, 0, &maximum);
        if (status == TN_SUCCESS) status = TN_ERROR_GENERAL;
        if (status == TN_ERROR_BUFFER_TOO_SMALL)
            status = maximum == kSignatureLength ? TN_SUCCESS : TN_ERROR_INVALID_KEY_OBJ;
    }
    if (status == TN_SUCCESS) {
        uint32_t length = 0;
        // Another measuring call, so the "buffer too small" status counts as success. A length of
        // zero is rejected because the totals would then be wrong.
        status = TarnP7EncodeItem(info, ASN1_ITEM_rptr(Asn1SignerInfo), nullptr, 0, &length);
        if (status == TN_ERROR_BUFFER_TOO_SMALL) status = TN_SUCCESS;
        if (status == TN_SUCCESS && length == 0) status = TN_ERROR_INVALID_INPUT;
        entry->infoLength = length;
    }
    if (status != TN_SUCCESS) {
        Asn1SignerInfo_free(info);
        TnDestroyAlgorithmObject(&entry->signAlg);
        TARN_LOG_APPEND(nullptr, object, status);
        return status;
    }
    entry->info = info;
    return TN_SUCCESS;
}

// A signer given by identity: its signing key and certificate through key acquisition.
int ObtainSignerKeys(TnPkcs7Object* object, SignerEntry* entry, const TarnP7Support* support)
{
    TnLibCtx* lib = object->header.libCtx;
    TnCertObject* cert = nullptr;
    TnKeyObject* key = nullptr;
    int status = TarnP7GetKeysAndCert(object->header.surrender, entry->identity, support->random, support->policy,
                                      support->storage, support->transport, &cert, nullptr, &key);
    TnItem* der = nullptr;
    if (status == TN_SUCCESS) status = TnGetCertParam(cert, TnCertParamX509DerData, &der);
    if (status == TN_SUCCESS && (!der || !der->len)) status = TN_ERROR_INVALID_CERT_OBJ;
    unsigned char* copy = nullptr;
    if (status == TN_SUCCESS) {
        copy = static_cast<unsigned char*>(TarnDupBytes(lib, der->data, der->len, 0, __func__, __LINE__));
        if (!copy) status = TN_ERROR_MEMORY;
    }
    if (status == TN_SUCCESS) {
        // The old values are dropped only after both the key and the certificate copy have been
        // obtained, so a failure leaves the entry as it was. Clearing the local key afterwards
        // moves ownership to the entry and keeps the cleanup below from destroying it.
        TnFree(lib, &entry->certDer);
        entry->certDer = copy;
        entry->certLength = der->len;
        TnReleaseObjectReference(&entry->key);
        entry->key = key;
        key = nullptr;
    }
    TnDestroyCertObject(&cert);
    TnDestroyKeyObject(&key);
    if (status != TN_SUCCESS) TARN_LOG_APPEND(nullptr, object, status);
    return status;
}

// Requires the created state and at least one signer. It prepares each entry and sums up
// certificate and signer info sizes, which FixLengths later turns into the announced total.
int SignInit(TnPkcs7Object* object, const TarnP7Support* support)
{
    SignWriteCtx* ctx = Ctx(object);
    int status = TN_SUCCESS;
    if (object->state != TARN_P7_W_CREATED)
        status = TN_ERROR_INVALID_CALL_ORDER;
    else if (ctx->count == 0)
        status = TN_ERROR_INVALID_P7_OBJ;
    if (status != TN_SUCCESS) {
        TARN_LOG_ORIGIN(nullptr, object, status);
        return status;
    }
    TnLibCtx* lib = object->header.libCtx;
    status = TnGetTime(lib, &ctx->signingTime);
    if (status == TN_SUCCESS && !ctx->sha1)
        status = TnCreateAlgorithmObject(lib, TnAlgorithmImplSHA1, nullptr, &ctx->sha1);
    ctx->certTotal = ctx->infoTotal = 0;
    for (uint32_t i = 0; i < ctx->count && status == TN_SUCCESS; ++i) {
        SignerEntry& e = ctx->signers[i];
        // Parts that an entry already has are kept, so only signers lacking a key or certificate
        // go through key acquisition. This must come before BuildSignerInfo, which parses the
        // certificate and tries the key.
        if (!e.key || !e.certDer) status = ObtainSignerKeys(object, &e, support);
        if (status == TN_SUCCESS && !e.info) status = BuildSignerInfo(object, &e, ctx->signingTime);
        ctx->certTotal += e.certLength;
        ctx->infoTotal += e.infoLength;
    }
    if (status != TN_SUCCESS) {
        TARN_LOG_APPEND(nullptr, object, status);
        return status;
    }
    ctx->lengthsKnown = false;
    ctx->headerWritten = false;
    return TN_SUCCESS;
}

// Runs at the start of both update and final, but computes only once after Init. It reads the
// announced content length and the nested writer's prefix length, so both must be set by then.
// Repeating the computation in mid-stream would restore nestedPrefixLeft and leave content bytes
// out of the digest.
void FixLengths(TnPkcs7Object* object, SignWriteCtx* ctx)
{
    if (ctx->lengthsKnown) return;
    ctx->trailer = TarnP7ElementSize(ctx->certTotal) + TarnP7ElementSize(ctx->infoTotal);
    object->write->totalOutput = kHeaderLength + object->write->announced + ctx->trailer;
    ctx->nestedPrefixLeft = object->nested.object ? object->nested.object->write->prefixLength : 0;
    ctx->lengthsKnown = true;
}

// Writes the header on the first call, passes the nested ContentInfo header undigested and
// digests and copies the content octets (an update may leave the digest to its caller).
int Emit(TnPkcs7Object* object, SignWriteCtx* ctx, const unsigned char* data, uint32_t length, unsigned char* out,
         uint32_t* written, bool mayDefer)
{
    // The callers have already checked that out is large enough. The input must not overlap the
    // output: the header is written before the data is read, and the data is copied with memcpy.
    uint32_t n = 0;
    int status = TN_SUCCESS;
    if (!ctx->headerWritten) {
        std::memcpy(out, kHeader, kHeaderLength);
        n = kHeaderLength;
        status = TnDigestInit(ctx->sha1);
        if (status != TN_SUCCESS) {
            TARN_LOG_APPEND(nullptr, object, status);
            return status;
        }
        ctx->headerWritten = true;
    }
    // The nested header may be spread over several updates. With 15 prefix bytes left, an update
    // of 10 skips all 10 and leaves 5; a following update of 100 skips 5 and digests 95. Skipped
    // bytes are still copied to the output.
    uint32_t skip = length < ctx->nestedPrefixLeft ? length : ctx->nestedPrefixLeft;
    if (length) std::memcpy(out + n, data, length);
    ctx->nestedPrefixLeft -= skip;
    if (mayDefer && ctx->deferDigest) {
        // A deferral covers one update only and is used up even if that update holds nothing but
        // prefix bytes, in which case the deferred length is 0.
        ctx->deferDigest = false;
        ctx->deferredBytes = out + n + skip;
        ctx->deferredLength = length - skip;
    } else if (length > skip) {
        status = TnDigestUpdate(ctx->sha1, data + skip, length - skip);
    }
    if (status != TN_SUCCESS) {
        TARN_LOG_APPEND(nullptr, object, status);
        return status;
    }
    *written = n + length;
    return TN_SUCCESS;
}

int SignUpdate(TnPkcs7Object* object, TnRandomObject*, const unsigned char* data, uint32_t dataLength,
               unsigned char* output, uint32_t outputSize, uint32_t* outLength)
{
    SignWriteCtx* ctx = Ctx(object);
    FixLengths(object, ctx);
    // The first call needs room for the header as well: 100 bytes of data require 116 bytes of
    // output, while later updates of 100 require 100. The sum is made in 64 bits so that it can't
    // wrap before the range check.
    uint64_t required = static_cast<uint64_t>(dataLength) + (ctx->headerWritten ? 0 : kHeaderLength);
    if (required > 0xFFFFFFFFull) {
        TARN_LOG_ORIGIN(nullptr, object, TN_ERROR_INVALID_INPUT_LENGTH);
        return TN_ERROR_INVALID_INPUT_LENGTH;
    }
    *outLength = static_cast<uint32_t>(required);
    // The needed size has already been stored in outLength, so a caller may ask with a small or
    // null buffer and call again. Nothing has been digested or written at this point, which makes
    // repeating the same data correct. A null output is accepted when nothing has to be written.
    if (outputSize < required || (!output && required) || (!data && dataLength)) return TN_ERROR_BUFFER_TOO_SMALL;
    return Emit(object, ctx, data, dataLength, output, outLength, true);
}

// Signs the attribute digest once. The signer info's length was fixed at 48 signature bytes when
// the output's lengths were announced; a signature whose minimal DER is shorter (r or s below
// 2^159, in most signatures for a q just above 2^159) has r and s padded into the fixed 48-byte
// form that stored messages carry and our readers take. Drawing fresh signatures until one came
// out 48 bytes long made up to 64 signatures per signer, one per draw.
int SignAttributes(TnPkcs7Object* object, SignerEntry* entry, TnRandomObject* random, const unsigned char* digest,
                   unsigned char signature[kSignatureLength])
{
    unsigned char drawn[kSignatureLength];
    uint32_t length = 0;
    int status = TnSign(entry->signAlg, entry->key, random, 1, digest, kDigestLength, drawn, sizeof drawn, &length);
    if (status != TN_SUCCESS) {
        TARN_LOG_APPEND(nullptr, object, status);
        return status;
    }
    if (length == kSignatureLength) {
        std::memcpy(signature, drawn, kSignatureLength);
        return TN_SUCCESS;
    }
    // SEQUENCE { INTEGER r, INTEGER s } with short lengths: re-encode right-aligned in 21 bytes.
    uint32_t rLength = drawn[3];
    const unsigned char* r = drawn + 4;
    uint32_t sLength = drawn[4 + rLength + 1];
    const unsigned char* s = drawn + 4 + rLength + 2;
    if (drawn[0] != 0x30 || rLength > 21 || sLength > 21 || 6 + rLength + sLength != length) {
        TARN_LOG_ORIGIN(nullptr, object, TN_ERROR_INVALID_INPUT);
        return TN_ERROR_INVALID_INPUT;
    }
    // Zeros in front of a positive INTEGER leave its value unchanged. For a 20-byte r and a
    // 21-byte s the drawn length is 47; r then lands at offsets 5 to 24 with a zero at offset 4,
    // and s fills offsets 27 to 47. The outer length 0x2E is 46, twice 2 + 21.
    std::memset(signature, 0, kSignatureLength);
    signature[0] = 0x30;
    signature[1] = 0x2E;
    signature[2] = 0x02;
    signature[3] = 0x15;
    std::memcpy(signature + 4 + 21 - rLength, r, rLength);
    signature[25] = 0x02;
    signature[26] = 0x15;
    std::memcpy(signature + 27 + 21 - sLength, s, sLength);
    return TN_SUCCESS;
}

// Emits the last content, closes the content digest, then writes the certificates and one signed
// info per signer in the order they were added. As with an update, too small a buffer only reports
// the size needed, here including the whole trailer.
int SignFinal(TnPkcs7Object* object, TnRandomObject* random, const unsigned char* data, uint32_t dataLength,
              unsigned char* output, uint32_t outputSize, uint32_t* outLength)
{
    SignWriteCtx* ctx = Ctx(object);
    FixLengths(object, ctx);
    uint64_t required = static_cast<uint64_t>(dataLength) + (ctx->headerWritten ? 0 : kHeaderLength) + ctx->trailer;
    if (required > 0xFFFFFFFFull) {
        TARN_LOG_ORIGIN(nullptr, object, TN_ERROR_INVALID_INPUT_LENGTH);
        return TN_ERROR_INVALID_INPUT_LENGTH;
    }
    *outLength = static_cast<uint32_t>(required);
    if (outputSize < required || (!output && required) || (!data && dataLength)) return TN_ERROR_BUFFER_TOO_SMALL;
    TnLibCtx* lib = object->header.libCtx;
    // Without a random object from the caller, the one registered in the library context is used
    // for signing.
    if (!random) random = static_cast<TnRandomObject*>(TarnGetLibCtxInfo(lib, TN_LIBCTX_INFO_RANDOM_OBJ));
    uint32_t n = 0;
    // Deferral is not allowed here, because the digest is finished on the next lines and must
    // already contain the last content bytes.
    int status = Emit(object, ctx, data, dataLength, output, &n, false);
    unsigned char digest[kDigestLength];
    uint32_t digestLength = 0;
    if (status == TN_SUCCESS) status = TnDigestFinal(ctx->sha1, nullptr, 0, digest, sizeof digest, &digestLength);
    if (status != TN_SUCCESS) {
        TARN_LOG_APPEND(nullptr, object, status);
        return status;
    }
    n += TarnP7PutHeader(output + n, 0xA0, ctx->certTotal);
    for (uint32_t i = 0; i < ctx->count; ++i) {
        std::memcpy(output + n, ctx->signers[i].certDer, ctx->signers[i].certLength);
        n += ctx->signers[i].certLength;
    }
    // This header states the sum of the measured lengths before any signer info is encoded, so
    // each of them has to keep its measured size.
    n += TarnP7PutHeader(output + n, 0x31, ctx->infoTotal);
    uint32_t contentType = object->nested.object ? object->nested.contentType : TN_P7_DATA;
    for (uint32_t i = 0; i < ctx->count && status == TN_SUCCESS; ++i) {
        SignerEntry& e = ctx->signers[i];
        unsigned char attrs[128];
        uint32_t attrLength = BuildAuthAttributes(ctx->signingTime, digest, contentType, attrs);
        unsigned char attrDigest[kDigestLength];
        uint32_t attrDigestLength = 0;
        // The signature covers the attributes encoded as a SET, not under their [0] tag.
        attrs[0] = 0x31;
        // The content digest has been copied out to a local array by now, so the shared SHA-1
        // object can be started afresh for each signer's attributes.
        status = TnDigestInit(ctx->sha1);
        if (status == TN_SUCCESS)
            status = TnDigestFinal(ctx->sha1, attrs, attrLength, attrDigest, sizeof attrDigest, &attrDigestLength);
        // Puts the [0] tag back before the attributes are stored in the signer info; only the
        // digest is taken over the SET form.
        attrs[0] = 0xA0;
        unsigned char signature[kSignatureLength];
        if (status == TN_SUCCESS) status = SignAttributes(object, &e, random, attrDigest, signature);
        if (status == TN_SUCCESS && (!TarnAsn1StringSetData(e.info->authAttributes, attrs, attrLength) ||
                                     !ASN1_OCTET_STRING_set(e.info->signature, signature, kSignatureLength)))
            status = TN_ERROR_MEMORY;
        uint32_t written = 0;
        if (status == TN_SUCCESS)
            status = TarnP7EncodeItem(e.info, ASN1_ITEM_rptr(Asn1SignerInfo), output + n, outputSize - n, &written);
        // A different length would contradict the block header already written and the total
        // already announced, so it ends the operation with an error.
        if (status == TN_SUCCESS && written != e.infoLength) status = TN_ERROR_INVALID_INPUT;
        n += written;
    }
    if (status != TN_SUCCESS) {
        TARN_LOG_APPEND(nullptr, object, status);
        return status;
    }
    TARN_ASSERT(n == required);
    *outLength = n;
    return TN_SUCCESS;
}

}  // namespace

// Turns a PKCS #7 object into a signed-data writer and takes no associated info. The context
// belongs to this function until the write callbacks are installed, and is freed here if that
// fails; afterwards the object owns it through DestroyCtx.
int TnPkcs7ImplWriteSignedDSA(void* handleAddress, void* info, int code)
{
    int status = TN_SUCCESS;
    TnPkcs7Object* object = TarnP7ImplCheck(handleAddress, code, &status);
    if (!object) return status;
    if (info) {
        TARN_LOG_ORIGIN(nullptr, object, TN_ERROR_INVALID_ASSOCIATED_INFO);
        return TN_ERROR_INVALID_ASSOCIATED_INFO;
    }
    TnLibCtx* lib = object->header.libCtx;
    auto* ctx = static_cast<SignWriteCtx*>(TARN_ALLOC_ZERO(lib, sizeof(SignWriteCtx), 0));
    if (!ctx) {
        TARN_LOG_ORIGIN(nullptr, object, TN_ERROR_MEMORY);
        return TN_ERROR_MEMORY;
    }
    status = TarnMakeWriteInfoStruct(object, SignInit, SignUpdate, SignFinal);
    if (status != TN_SUCCESS) {
        TnFree(lib, &ctx);
        TARN_LOG_APPEND(nullptr, object, status);
        return status;
    }
    object->typeCtx = ctx;
    object->typeCtxDestroy = DestroyCtx;
    object->contentType = TN_P7_SIGNED_DATA;
    object->typeMarker = TN_P7_SIGNED_DATA;
    return TN_SUCCESS;
}

namespace {

// Adds a signer: a reference to its DSA private key, a copy of its certificate and of its identity.
// A signer given by identity alone (no key, no certificate) gets both at Init.
int AddSigner(TnPkcs7Object* object, int code, TnKeyObject* privateKey, const unsigned char* certDer,
              uint32_t certDerLength, TnIdentityObject* identity, bool byIdentity = false)
{
    // The checks run from the code to the object to its state to the arguments, since the state
    // may be read only once the object is known to be a signed-data writer. Adding is limited to
    // the created state because Init fixes the lengths from the list of signers.
    int status = TN_SUCCESS;
    void* keyInfo = nullptr;
    if (code == TN_CODE_PKCS7_GET)
        status = TN_ERROR_INVALID_GET;
    else if (code != TN_CODE_PKCS7_SET)
        status = TN_ERROR_INVALID_TYPE;
    else if (!IsSignedWriter(object))
        status = TN_ERROR_INVALID_P7_OBJ;
    else if (object->state != TARN_P7_W_CREATED)
        status = TN_ERROR_INVALID_CALL_ORDER;
    else if (byIdentity ? !TarnIsKind(identity, TN_KIND_IDENTITY)
                        : (!certDer || !certDerLength || !TarnIsKind(privateKey, TN_KIND_KEY) ||
                           TnGetKeyParam(privateKey, TnKeyParamDSAPrivate, &keyInfo) != TN_SUCCESS))
        status = TN_ERROR_INVALID_ASSOCIATED_INFO;
    if (status != TN_SUCCESS) {
        TARN_LOG_ORIGIN(nullptr, TarnIsObject(object) ? object : nullptr, status);
        return status;
    }
    SignWriteCtx* ctx = Ctx(object);
    TnLibCtx* lib = object->header.libCtx;
    // Grows the array by four entries at a time. Capacity is raised only after the reallocation
    // succeeded, so a failure leaves the signers added so far in place.
    if (ctx->count == ctx->capacity) {
        uint32_t capacity = ctx->capacity + 4;
        status = TnRealloc(lib, capacity * sizeof(SignerEntry), 0, &ctx->signers);
        if (status != TN_SUCCESS) {
            TARN_LOG_APPEND(nullptr, object, status);
            return status;
        }
        ctx->capacity = capacity;
    }
    // The entry is assembled in a local and appended only when complete, so count never includes a
    // partly filled signer.
    SignerEntry entry{};
    if (!byIdentity) {
        entry.certDer = static_cast<unsigned char*>(TarnDupBytes(lib, certDer, certDerLength, 0, __func__, __LINE__));
        status = entry.certDer ? TN_SUCCESS : TN_ERROR_MEMORY;
        entry.certLength = certDerLength;
    }
    // The identity is optional when a key and certificate are given; a pointer that isn't an
    // identity object is then ignored. In the identity-only case the kind was checked above.
    if (status == TN_SUCCESS && TarnIsKind(identity, TN_KIND_IDENTITY))
        status = TnCloneObject(identity, &entry.identity);
    // Acquiring the reference comes last so that the error path below has no key reference to give
    // back. The entry's key is set only after it succeeded.
    if (status == TN_SUCCESS && privateKey) status = TnAcquireObjectReference(privateKey);
    if (status != TN_SUCCESS) {
        TnFree(lib, &entry.certDer);
        TnDestroyIdentityObject(&entry.identity);
        TARN_LOG_APPEND(nullptr, object, status);
        return status;
    }
    entry.key = privateKey;
    ctx->signers[ctx->count++] = entry;
    return TN_SUCCESS;
}

}  // namespace

// A null info is refused only for a set call. With other codes the call goes on to AddSigner,
// which returns the error fitting the code.
int TarnPkcs7ParamSignerKeyCertDer(void* objectArg, void* info, int code)
{
    auto* given = static_cast<const TarnP7SignerKeyCert*>(info);
    if (!given && code == TN_CODE_PKCS7_SET) {
        TARN_LOG_ORIGIN(nullptr, TarnIsObject(objectArg) ? objectArg : nullptr, TN_ERROR_INVALID_ASSOCIATED_INFO);
        return TN_ERROR_INVALID_ASSOCIATED_INFO;
    }
    return AddSigner(static_cast<TnPkcs7Object*>(objectArg), code, given ? given->privateKey : nullptr,
                     given ? given->certDer : nullptr, given ? given->certDerLength : 0, nullptr);
}

// Takes the DER bytes from a certificate object. They are only borrowed, as AddSigner makes its
// own copy, while the private key is checked there and not here.
int TnPkcs7ParamSignerInfo(void* objectArg, void* info, int code)
{
    auto* given = static_cast<const TnPkcs7SignerInfoInput*>(info);
    TnItem* der = nullptr;
    if (code == TN_CODE_PKCS7_SET &&
        (!given || !TarnIsKind(given->certificate, TN_KIND_CERT) ||
         TnGetCertParam(given->certificate, TnCertParamX509DerData, &der) != TN_SUCCESS || !der)) {
        TARN_LOG_ORIGIN(nullptr, TarnIsObject(objectArg) ? objectArg : nullptr, TN_ERROR_INVALID_ASSOCIATED_INFO);
        return TN_ERROR_INVALID_ASSOCIATED_INFO;
    }
    return AddSigner(static_cast<TnPkcs7Object*>(objectArg), code, given ? given->privateKey : nullptr,
                     der ? der->data : nullptr, der ? der->len : 0, given ? given->identity : nullptr);
}

int TnPkcs7ParamSignerId(void* objectArg, void* info, int code)
{
    return AddSigner(static_cast<TnPkcs7Object*>(objectArg), code, nullptr, nullptr, 0,
                     static_cast<TnIdentityObject*>(info), true);
}

// Signers are indexed from 0 in the order they were added. The returned identity is borrowed: no
// reference is taken, so the caller must not destroy it or use it after the writer is gone. A
// signer added without an identity gives the same error as an index out of range.
int TarnGetSignerIdObjRef(TnPkcs7Object* object, uint32_t index, TnIdentityObject** outIdentity)
{
    if (!IsSignedWriter(object) || !outIdentity || index >= Ctx(object)->count ||
        !Ctx(object)->signers[index].identity) {
        TARN_LOG_ORIGIN(nullptr, TarnIsObject(object) ? object : nullptr, TN_ERROR_NO_ID_AT_INDEX);
        return TN_ERROR_NO_ID_AT_INDEX;
    }
    *outIdentity = Ctx(object)->signers[index].identity;
    return TN_SUCCESS;
}

namespace {

// The context of a signed-data writer; null (logged) for any other object.
SignWriteCtx* WriterCtx(TnPkcs7Object* writer)
{
    if (IsSignedWriter(writer)) return Ctx(writer);
    TARN_LOG_ORIGIN(nullptr, TarnIsObject(writer) ? writer : nullptr, TN_ERROR_INVALID_P7_OBJ);
    return nullptr;
}

}  // namespace

// Arms the deferral for the next update and clears what an earlier one left. The expected sequence
// is this call, one update, then TarnP7SignedTakeDeferred.
int TarnP7SignedDeferDigest(TnPkcs7Object* writer)
{
    SignWriteCtx* ctx = WriterCtx(writer);
    if (!ctx) return TN_ERROR_INVALID_P7_OBJ;
    ctx->deferDigest = true;
    ctx->deferredBytes = nullptr;
    ctx->deferredLength = 0;
    return TN_SUCCESS;
}

// Hands out the writer's own digest object, still owned by the writer, and the output range to
// feed into it. The caller must add those bytes before more content is written, or the message
// digest won't match the content. If no update came in between, the range is null with length 0
// and the deferral is cancelled.
int TarnP7SignedTakeDeferred(TnPkcs7Object* writer, TnAlgorithmObject** digest, const unsigned char** bytes,
                             uint32_t* length)
{
    SignWriteCtx* ctx = WriterCtx(writer);
    if (!ctx) return TN_ERROR_INVALID_P7_OBJ;
    *digest = ctx->sha1;
    *bytes = ctx->deferredBytes;
    *length = ctx->deferredLength;
    ctx->deferDigest = false;
    ctx->deferredBytes = nullptr;
    ctx->deferredLength = 0;
    return TN_SUCCESS;
}
