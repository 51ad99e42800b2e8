// The signed-data reader and signer verification. The reader hands the encapsulated content to a
// nested reader while digesting it, then collects certificates and signer infos; verification
// after the last byte checks each signer's attributes, signature and certificate chain and
// records every failed test with its reason.
#include <cstring>
#include <string>

#include "crypto/api/error.h"
#include "crypto/api/libctx.h"
#include "ibe/api/reciplist.h"
#include "ibe/cert/certobj.h"
#include "ibe/cert/certvfy.h"
#include "ibe/district/distobj.h"
#include "ibe/identity/idobj.h"
#include "ibe/pkcs7/common/p7asn1.h"
#include "ibe/pkcs7/common/p7content.h"
#include "ibe/pkcs7/sign/p7sign.h"
#include "providers/policy/policyctx.h"
#include "providers/time/tntime.h"
#include "tn/algorithm.h"
#include "tn/cert.h"
#include "tn/certvfy.h"
#include "tn/crypto.h"
#include "tn/district.h"
#include "tn/idlist.h"
#include "tn/key.h"
#include "tn/keyacq.h"
#include "tn/memory.h"

// Runs a byte-driven state machine over a SignedData value that may arrive in pieces: each update
// resumes at the stored step, and the final call insists that the last step was reached.
// TnPkcs7ImplReadSignedData installs the init, update, final, verify and destroy functions, which
// share one SignReadCtx behind the object's typeCtx. Parsing leaves there the content digest, the
// type OID, the digest algorithm bytes, the certificates and the signer records, and verification
// and the getters work from these. Signers are matched to certificates anew on each request. The
// getters answer only once the reader has finished, and a replacement chain check or district
// source must be set before verification to take effect.
static constexpr const char* kTarnModule = "ibe/pkcs7/sign/readsign";

namespace {

// The steps stand in message order. kAfterContent and kAfterCerts consume nothing: they look at
// the next tag byte to decide which optional part follows, so certificates and CRLs may each be
// absent.
enum Step : uint32_t {
    kVersion,
    kDigestAlgorithms,
    kContentType,
    kContentHeader,
    kContent,
    kAfterContent,
    kCertsHeader,
    kCerts,
    kAfterCerts,
    kCrlsHeader,
    kCrls,
    kSignersHeader,
    kSigners,
    kDone,
};

// One SignerInfo with its attributes decoded separately. The record owns info and attrs but is
// copied by plain assignment, so exactly one copy may be passed to FreeSigner. signingTime stays
// zero when the signer has no such attribute.
struct SignerRecord {
    Asn1SignerInfo* info;
    Asn1P9Attribute** attrs;
    uint32_t attrCount;
    TnTime signingTime;
};

// State kept between calls. The functions here never set the starting step or the counters, so the
// block must begin zeroed: kVersion is 0 and every array starts empty.
struct SignReadCtx {
    uint32_t step;
    // The element being gathered, possibly across several calls. It must be cleared after each
    // use, or the next Collect would go on with the old one.
    TarnDerElement element;
    unsigned char* typeOid;
    uint32_t typeOidLength;
    // Last byte of the type OID, enough to tell the PKCS #7 content types apart.
    uint32_t contentType;
    uint64_t contentInfoLength;  // of the contentInfo SEQUENCE, checked against its parts
    TnPkcs7Object* nested;       // owned
    unsigned char* digestAlgId;  // the message's digest AlgorithmIdentifier
    uint32_t digestAlgIdLength;
    TnAlgorithmObject* digestAlg;
    // Final once step has passed kContent; before that nothing may compare against it.
    unsigned char digest[64];
    uint32_t digestLength;
    uint64_t remaining;    // of the content, or of the current [0], [1] or SET
    TnCertObject** certs;  // owned, in message order
    uint32_t certCount;
    uint32_t certCapacity;
    TnIdentityList* signerList;  // owned, built on request
    SignerRecord* signers;
    uint32_t signerCount;
    uint32_t signerCapacity;
    // Null selects the district lookup from the certificate itself.
    TarnP7SignerDistrict signerDistrict;
    void* signerDistrictCtx;
    // When set, it takes the place of CheckChain altogether, so signerDistrict is then not
    // consulted.
    TarnP7ChainCheck chainCheck;
    void* chainCheckCtx;
};

// Does no checking: callers outside the installed functions must test IsSignedReader first.
SignReadCtx* Ctx(const TnPkcs7Object* object)
{
    return static_cast<SignReadCtx*>(object->typeCtx);
}

// Also used for a record whose decoding stopped halfway: attrCount covers just the attributes
// already stored. The array comes from OPENSSL_realloc and so must go back through OPENSSL_free,
// not TnFree.
void FreeSigner(SignerRecord* s)
{
    Asn1SignerInfo_free(s->info);
    for (uint32_t i = 0; i < s->attrCount; ++i) Asn1P9Attribute_free(s->attrs[i]);
    OPENSSL_free(s->attrs);
}

void DestroyCtx(TnPkcs7Object* object, void* typeCtx)
{
    auto* ctx = static_cast<SignReadCtx*>(typeCtx);
    TnLibCtx* lib = object->header.libCtx;
    TnFree(lib, &ctx->element.buffer);
    TnFree(lib, &ctx->typeOid);
    TnFree(lib, &ctx->digestAlgId);
    // The link to this object is cut first, so destroying the nested reader cannot lead back into
    // a parent that is being taken apart.
    if (ctx->nested) ctx->nested->parent = nullptr;
    TnDestroyPkcs7Object(&ctx->nested);
    TnDestroyAlgorithmObject(&ctx->digestAlg);
    for (uint32_t i = 0; i < ctx->certCount; ++i) TnDestroyCertObject(&ctx->certs[i]);
    TnFree(lib, &ctx->certs);
    TnDestroyIdentityList(&ctx->signerList);
    for (uint32_t i = 0; i < ctx->signerCount; ++i) FreeSigner(&ctx->signers[i]);
    TnFree(lib, &ctx->signers);
    // Last, because everything above is reached through this block.
    TnFree(lib, &ctx);
}

// The gate for all calls that take an untyped or foreign object. The order matters: TarnIsP7 has
// to accept the object before its other fields are read, and a true result means that Ctx is
// usable.
bool IsSignedReader(const void* object)
{
    auto* p7 = static_cast<const TnPkcs7Object*>(object);
    return TarnIsP7(p7) && p7->role == TARN_P7_ROLE_READER && p7->typeMarker == TN_P7_SIGNED_DATA && p7->typeCtx;
}

// For errors that arise in this file; it returns the status so that a caller can log and leave in
// one statement. Errors received from a called function are logged with TARN_LOG_APPEND instead.
int Fail(TnPkcs7Object* object, int status)
{
    TARN_LOG_ORIGIN(nullptr, object, status);
    return status;
}

// Grows an array when full. The size doubles: a message can carry as many certificates and
// signers as its length allows, and growing by a fixed step would copy the array over and over.
template <class T>
int Reserve(TnLibCtx* lib, T** array, uint32_t count, uint32_t* capacity)
{
    if (count < *capacity) return TN_SUCCESS;
    // Keeps the doubled byte count within 32 bits. With 8-byte elements the largest capacity that
    // may still grow is 268435455, which doubles to 4294967280 bytes.
    if (*capacity > UINT32_MAX / 2 / sizeof(T)) return TN_ERROR_MEMORY;
    // Capacities run 4, 8, 16 and so on; the fifth element causes the second allocation.
    uint32_t grown = *capacity ? *capacity * 2 : 4;
    int status = TnRealloc(lib, grown * sizeof(T), 0, array);
    // Raised only after the allocation succeeded, so the capacity never promises slots that do not
    // exist.
    if (status == TN_SUCCESS) *capacity = grown;
    return status;
}

// A header or whole element of the wanted tag at data[*pos]; *ready when it is complete.
int Collect(TnPkcs7Object* object, SignReadCtx* ctx, const unsigned char* data, uint32_t length, uint32_t* pos,
            uint32_t outerTag, uint32_t tag, bool whole, bool* ready)
{
    // The partial element lives in the context, not on the stack, which lets one that is split
    // between two updates be completed by the second. Running out of input is a success with
    // *ready false.
    int status = TarnP7Collect(object->header.libCtx, data, length, pos, outerTag, tag, whole, &ctx->element, ready);
    if (status != TN_SUCCESS) TARN_LOG_APPEND(nullptr, object, status);
    return status;
}

// Expects a complete SEQUENCE in ctx->element. The certificate belongs to the context once it is
// in the array; on any failure it is destroyed here and the array keeps its old count.
int AddCert(TnPkcs7Object* object, SignReadCtx* ctx)
{
    TnLibCtx* lib = object->header.libCtx;
    const TarnDerElement& e = ctx->element;
    // Room is made before the certificate exists, so storing it at the end cannot fail.
    int status = Reserve(lib, &ctx->certs, ctx->certCount, &ctx->certCapacity);
    TnCertObject* cert = nullptr;
    if (status == TN_SUCCESS) status = TnCreateCertObject(lib, TnCertImplMpCtx, object->read->mpCtx, &cert);
    TnCertDerInfo info{object->read->coders, object->read->coderCount, e.buffer, static_cast<uint32_t>(e.totalSize)};
    if (status == TN_SUCCESS) status = TnSetCertParam(cert, TnCertParamX509Der, &info);
    // A certificate that is not one gives the structure's status, whatever the certificate layer says.
    if (status == TN_ERROR_UNKNOWN_BER) status = TN_ERROR_INVALID_ENCODING;
    if (status != TN_SUCCESS) {
        TnDestroyCertObject(&cert);
        TARN_LOG_APPEND(nullptr, object, status);
        return status;
    }
    // Counted only when fully loaded: FindCert and DestroyCtx walk exactly certCount entries.
    ctx->certs[ctx->certCount++] = cert;
    return TN_SUCCESS;
}

// Decodes the attributes inside the raw [0] element, one Asn1P9Attribute each, and picks the
// signing time out of them.
int DecodeAuthAttributes(TnPkcs7Object* object, SignerRecord* record)
{
    const Asn1Encoded* raw = record->info->authAttributes;
    // Missing attributes do not stop the parsing. Such a signer fails later, in verification,
    // where the digest and content type values are not found and no signature check is made.
    if (!raw) return TN_SUCCESS;
    uint32_t tag = 0, fieldSize = 0, low = 0, high = 0;
    // The [0] header must describe exactly the bytes at hand. For A0 81 90 and 144 content bytes,
    // fieldSize is 2 and low is 144, so 1 + 2 + 144 must equal a raw length of 147.
    if (TarnDecodeTagAndLen(nullptr, raw->data, raw->length, &tag, &fieldSize, &low, &high, 4) != 0 || high ||
        1 + fieldSize + low != raw->length)
        return Fail(object, TN_ERROR_INVALID_ENCODING);
    uint32_t pos = 1 + fieldSize;
    while (pos < raw->length) {
        uint32_t elemTag = 0, elemField = 0, elemLow = 0, elemHigh = 0;
        // The sum is formed in 64 bits because a claimed length could wrap in 32: with elemField 5
        // and elemLow 0xFFFFFFFF it would come out as 5 and pass. Widened, it exceeds what is left
        // and is refused, which also makes the 32-bit size below exact.
        if (TarnDecodeTagAndLen(nullptr, raw->data + pos, raw->length - pos, &elemTag, &elemField, &elemLow, &elemHigh,
                                4) != 0 ||
            elemHigh || static_cast<uint64_t>(1) + elemField + elemLow > raw->length - pos)
            return Fail(object, TN_ERROR_INVALID_ENCODING);
        uint32_t size = 1 + elemField + elemLow;
        const unsigned char* p = raw->data + pos;
        Asn1P9Attribute* attr = d2i_Asn1P9Attribute(nullptr, &p, size);
        // d2i moves p past what it decoded. Stopping anywhere but at the element's end means that
        // header and contents disagree.
        if (!attr || p != raw->data + pos + size) {
            Asn1P9Attribute_free(attr);
            return Fail(object, TN_ERROR_INVALID_ENCODING);
        }
        // The result goes to a separate pointer because a failed realloc leaves the old block
        // alive; record->attrs still points to it, and the caller's FreeSigner releases it.
        auto** grown = static_cast<Asn1P9Attribute**>(
            OPENSSL_realloc(record->attrs, (record->attrCount + 1) * sizeof(Asn1P9Attribute*)));
        if (!grown) {
            Asn1P9Attribute_free(attr);
            return Fail(object, TN_ERROR_MEMORY);
        }
        record->attrs = grown;
        record->attrs[record->attrCount++] = attr;
        pos += size;
        // An attribute of this type without values is passed over. If the type occurs more than
        // once, the last occurrence sets the time.
        if (attr->attrType->length == 9 && std::memcmp(attr->attrType->data, kTarnP9SigningTime, 9) == 0 &&
            sk_ASN1_VALUE_num(attr->attrValues) > 0) {
            // Values are held as raw encodings with tag and length, so the time text begins at the
            // third byte.
            auto* value = reinterpret_cast<const Asn1Encoded*>(sk_ASN1_VALUE_value(attr->attrValues, 0));
            int status = TN_ERROR_INVALID_INPUT;
            TnLibCtx* lib = object->header.libCtx;
            const char* text = reinterpret_cast<const char*>(value->data + 2);
            // Just two forms are taken: UTCTime as YYMMDDHHMMSSZ, 2 + 13 = 15 bytes, and
            // GeneralizedTime as YYYYMMDDHHMMSSZ, 2 + 15 = 17 bytes. Forms with fractions or zone
            // offsets have other lengths and keep the preset error.
            if (value->length == 15 && value->data[0] == 0x17 && value->data[1] == 13)
                status = TarnConvertUTCToTnTime(lib, text, &record->signingTime);
            else if (value->length == 17 && value->data[0] == 0x18 && value->data[1] == 15)
                status = TarnConvertGenTimeToTnTime(lib, text, 15, &record->signingTime);
            // An unreadable time rejects the signer and with it the whole message, instead of
            // leaving a zero time that would look like an absent attribute.
            if (status != TN_SUCCESS) return Fail(object, TN_ERROR_INVALID_INPUT);
        }
    }
    return TN_SUCCESS;
}

// Builds the record locally and appends it only when every part has decoded, so the array never
// holds a half-read signer. One bad signer info ends the reading of the message.
int AddSigner(TnPkcs7Object* object, SignReadCtx* ctx)
{
    TnLibCtx* lib = object->header.libCtx;
    int status = Reserve(lib, &ctx->signers, ctx->signerCount, &ctx->signerCapacity);
    if (status != TN_SUCCESS) return Fail(object, status);
    SignerRecord record{};
    status = TarnDecodeSignerInfoCreate(lib, ctx->element.buffer, static_cast<uint32_t>(ctx->element.totalSize),
                                        &record.info);
    // Version 1 as the standard says, or 0 as the writer of stored messages has it.
    if (status == TN_SUCCESS) {
        // ASN1_INTEGER_get returns -1 for a value that does not fit a long, which is refused like
        // any other version.
        long version = ASN1_INTEGER_get(record.info->version);
        if (version != 0 && version != 1) status = Fail(object, TN_ERROR_UNSUPPORTED);
    }
    if (status == TN_SUCCESS) status = DecodeAuthAttributes(object, &record);
    if (status != TN_SUCCESS) {
        FreeSigner(&record);
        TARN_LOG_APPEND(nullptr, object, status);
        return status;
    }
    // The copy takes over info and attrs; the local record must not be freed after this.
    ctx->signers[ctx->signerCount++] = record;
    return TN_SUCCESS;
}

// Feeds content to the nested reader and finishes the digest once it is all read.
int ReadContent(TnPkcs7Object* object, SignReadCtx* ctx, const unsigned char* data, uint32_t length, uint32_t* pos,
                unsigned char* output, uint32_t outputSize, uint32_t* outLength)
{
    // The helper moves pos and lowers ctx->remaining by what it took, so the position in the
    // content survives from one call to the next.
    int status = TarnP7ReadDigestedContent(ctx->nested, ctx->digestAlg, data, length, pos, &ctx->remaining, output,
                                           outputSize, outLength);
    if (status != TN_SUCCESS) {
        // A short output buffer is reported to the caller without a log entry, since it says
        // nothing against the message; the step stays at kContent.
        if (status != TN_ERROR_BUFFER_TOO_SMALL) TARN_LOG_APPEND(nullptr, object, status);
        return status;
    }
    // Also reached with empty content: remaining is 0 from the start, and the digest is then that
    // of no bytes at all.
    if (ctx->remaining == 0) {
        status = TnDigestFinal(ctx->digestAlg, nullptr, 0, ctx->digest, sizeof ctx->digest, &ctx->digestLength);
        if (status != TN_SUCCESS) {
            TARN_LOG_APPEND(nullptr, object, status);
            return status;
        }
        // Moved on only after the digest is stored, so a later step implies a valid ctx->digest.
        ctx->step = kAfterContent;
    }
    return TN_SUCCESS;
}

// Refuses a second start. There is nothing else to prepare, because the digest is initialized when
// the content header has been read.
int SignedReadInit(TnPkcs7Object* object)
{
    if (object->state != TARN_P7_R_CREATED) return Fail(object, TN_ERROR_INVALID_CALL_ORDER);
    return TN_SUCCESS;
}

// Each pass of the loop handles one step and either moves on with break or leaves through done.
// Running out of input is a success that keeps the step for the next call. Only the encapsulated
// content reaches output; all other parts stay in the context or are skipped.
int SignedReadUpdate(TnPkcs7Object* object, const unsigned char* data, uint32_t length, uint32_t* consumed,
                     unsigned char* output, uint32_t outputSize, uint32_t* outLength)
{
    SignReadCtx* ctx = Ctx(object);
    TnLibCtx* lib = object->header.libCtx;
    TarnDerElement& e = ctx->element;
    uint32_t pos = 0;
    int status = TN_SUCCESS;
    bool ready = false;
    // Every exit must pass through here, since this is where *consumed is written. pos is captured
    // by reference, so failures also report how far the input was read.
    auto done = [&](int result) {
        *consumed = pos;
        return result;
    };
    while (status == TN_SUCCESS) {
        switch (ctx->step) {
            case kVersion:
                status = Collect(object, ctx, data, length, &pos, 0, 0x02, true, &ready);
                if (status || !ready) return done(status);
                // The length is tested first, so the one content byte exists when it is compared.
                // The only accepted encoding is 02 01 01.
                if (e.contentLength != 1 || TarnP7ElementContent(&e)[0] != 1)
                    return done(Fail(object, TN_ERROR_UNSUPPORTED));
                TarnClearDerElement(&e);
                ctx->step = kDigestAlgorithms;
                break;
            case kDigestAlgorithms: {
                // Takes the SET header and the first AlgorithmIdentifier in one go: outerLength is
                // the length of the SET's content, totalSize the size of the inner element.
                status = Collect(object, ctx, data, length, &pos, 0x31, 0x30, true, &ready);
                if (status || !ready) return done(status);
                // Equal sizes mean exactly one digest algorithm. For 31 0B followed by the 11
                // bytes of the SHA-1 identifier both are 11; a second algorithm makes the SET
                // longer and is unsupported.
                if (e.outerLength != e.totalSize) return done(Fail(object, TN_ERROR_UNSUPPORTED));
                uint32_t size = static_cast<uint32_t>(e.totalSize);
                // Kept past the clearing of the element because verification compares these bytes
                // with each signer's own digest algorithm and builds new digest objects from them.
                ctx->digestAlgId =
                    static_cast<unsigned char*>(TarnDupBytes(lib, e.buffer, size, 0, __func__, __LINE__));
                if (!ctx->digestAlgId) return done(Fail(object, TN_ERROR_MEMORY));
                ctx->digestAlgIdLength = size;
                TnBerInfo ber{object->read->coders, object->read->coderCount, ctx->digestAlgId, size};
                status = TnCreateAlgorithmObject(lib, TnAlgorithmImplAlgId, &ber, &ctx->digestAlg);
                if (status != TN_SUCCESS) {
                    TARN_LOG_APPEND(nullptr, object, status);
                    return done(status);
                }
                TarnClearDerElement(&e);
                ctx->step = kContentType;
                break;
            }
            case kContentType: {
                status = Collect(object, ctx, data, length, &pos, 0x30, 0x06, true, &ready);
                if (status || !ready) return done(status);
                // Length of the contentInfo SEQUENCE. It is used up first by the OID and then by
                // the [0] element, which must fill the rest exactly.
                ctx->contentInfoLength = e.outerLength;
                ctx->typeOidLength = static_cast<uint32_t>(e.contentLength);
                ctx->typeOid = static_cast<unsigned char*>(TarnDupBytes(
                    lib, TarnP7ElementContent(&e), ctx->typeOidLength ? ctx->typeOidLength : 1, 0, __func__, __LINE__));
                if (!ctx->typeOid) return done(Fail(object, TN_ERROR_MEMORY));
                // Nothing after the OID means that the signature is detached from its content,
                // which this reader does not take.
                if (ctx->contentInfoLength == e.totalSize) return done(Fail(object, TN_ERROR_NO_SIGNED_CONTENT));
                ctx->contentInfoLength -= e.totalSize;
                // The OID decides which reader handles the content, so this has to come before the
                // content header, whose expected inner tag depends on the type.
                status = TarnP7CreateNestedReader(object, ctx->typeOid, ctx->typeOidLength, &ctx->nested);
                if (status != TN_SUCCESS) {
                    TARN_LOG_APPEND(nullptr, object, status);
                    return done(status);
                }
                ctx->contentType = ctx->typeOid[ctx->typeOidLength - 1];
                TarnClearDerElement(&e);
                ctx->step = kContentHeader;
                break;
            }
            case kContentHeader: {
                // Plain data is an OCTET STRING, other content types a SEQUENCE. Only the headers
                // are collected, so content of any size can stream through.
                uint32_t innerTag = ctx->contentType == TN_P7_DATA ? 0x04 : 0x30;
                status = Collect(object, ctx, data, length, &pos, 0xA0, innerTag, false, &ready);
                if (status || !ready) return done(status);
                // In header mode totalSize is the size of the inner header alone. Take the 5-byte
                // text hello as data: the SEQUENCE holds 20 bytes, of which the OID element takes
                // 11 and leaves 9. The inner element is 2 + 5 = 7, the [0] length must be 7, and
                // the whole [0] element is 9, as required.
                uint64_t inner = e.totalSize + e.contentLength;
                if (e.outerLength != inner || ctx->contentInfoLength != TarnP7ElementSize(e.outerLength))
                    return done(Fail(object, TN_ERROR_INVALID_ENCODING));
                // Counts the content without its tag and length. Those header bytes have already
                // been consumed here and do not enter the digest, as PKCS #7 prescribes.
                ctx->remaining = e.contentLength;
                // The nested reader never sees its own outer header, so the tag and length are
                // handed to it here.
                status = TarnSetNestedObjectToRead(ctx->nested, object, ctx->contentType, innerTag, e.contentLength);
                if (status == TN_SUCCESS) status = TnDigestInit(ctx->digestAlg);
                if (status != TN_SUCCESS) {
                    TARN_LOG_APPEND(nullptr, object, status);
                    return done(status);
                }
                TarnClearDerElement(&e);
                ctx->step = kContent;
                break;
            }
            case kContent:
                status = ReadContent(object, ctx, data, length, &pos, output, outputSize, outLength);
                // Still in kContent means that more input is needed. Otherwise the loop carries on
                // with the bytes after the content in the same call.
                if (status != TN_SUCCESS || ctx->step == kContent) return done(status);
                break;
            case kAfterContent:
                // The choice needs one byte to look at; without it the step stays and the next
                // call decides.
                if (pos >= length) return done(TN_SUCCESS);
                // The byte is not consumed, because the header step reads it again as a tag.
                // Anything other than A0 or A1 is assumed to be the SET of signer infos, and the
                // tag wanted there exposes a wrong guess.
                ctx->step = data[pos] == 0xA0 ? kCertsHeader : data[pos] == 0xA1 ? kCrlsHeader : kSignersHeader;
                break;
            case kCertsHeader:
            case kCrlsHeader:
            case kSignersHeader: {
                uint32_t tag = ctx->step == kCertsHeader ? 0xA0 : ctx->step == kCrlsHeader ? 0xA1 : 0x31;
                status = Collect(object, ctx, data, length, &pos, 0, tag, false, &ready);
                if (status || !ready) return done(status);
                // From here remaining counts the bytes inside this certificate set, CRL set or
                // signer SET, no longer those of the content.
                ctx->remaining = e.contentLength;
                TarnClearDerElement(&e);
                ctx->step = ctx->step == kCertsHeader ? kCerts : ctx->step == kCrlsHeader ? kCrls : kSigners;
                break;
            }
            case kCerts:
            case kSigners:
                // An empty set is complete at once, so a message without certificates or without
                // signers can still be read to its end.
                if (ctx->remaining == 0) {
                    ctx->step = ctx->step == kSigners ? kDone : kAfterCerts;
                    break;
                }
                status = Collect(object, ctx, data, length, &pos, 0, 0x30, true, &ready);
                if (status || !ready) return done(status);
                // An element may not reach past the set around it. The test also keeps the
                // unsigned subtraction below from wrapping: with 300 left, elements of 180 and 120
                // end exactly at 0.
                if (e.totalSize > ctx->remaining) return done(Fail(object, TN_ERROR_INVALID_ENCODING));
                ctx->remaining -= e.totalSize;
                status = ctx->step == kCerts ? AddCert(object, ctx) : AddSigner(object, ctx);
                if (status != TN_SUCCESS) return done(status);
                TarnClearDerElement(&e);
                break;
            case kAfterCerts:
                if (pos >= length) return done(TN_SUCCESS);
                ctx->step = data[pos] == 0xA1 ? kCrlsHeader : kSignersHeader;
                break;
            // CRLs are skipped without being decoded, so they play no part in verification. The
            // skip may span calls: with 500 bytes left and 200 available, 300 remain for the next
            // one.
            case kCrls: {
                uint32_t available = length - pos;
                uint32_t skip = ctx->remaining < available ? static_cast<uint32_t>(ctx->remaining) : available;
                pos += skip;
                ctx->remaining -= skip;
                if (ctx->remaining) return done(TN_SUCCESS);
                ctx->step = kSignersHeader;
                break;
            }
            case kDone:
                // The signer infos end the SignedData: nothing may follow them.
                if (pos < length) return done(Fail(object, TN_ERROR_INVALID_ENCODING));
                return done(TN_SUCCESS);
            default:
                return done(Fail(object, TN_ERROR_INVALID_P7_OBJ));
        }
    }
    return done(status);
}

// Takes the last input by the same path as an update. Any step short of kDone then means that the
// message was cut off.
int SignedReadFinal(TnPkcs7Object* object, const unsigned char* data, uint32_t length, uint32_t* consumed,
                    unsigned char* output, uint32_t outputSize, uint32_t* outLength)
{
    int status = SignedReadUpdate(object, data, length, consumed, output, outputSize, outLength);
    if (status != TN_SUCCESS) return status;
    if (Ctx(object)->step != kDone) return Fail(object, TN_ERROR_INVALID_INPUT_LENGTH);
    return TN_SUCCESS;
}

uint32_t SignerCount(const TnPkcs7Object* object)
{
    return Ctx(object)->signerCount;
}

// ---- verification ----

TnCertObject* FindCert(const SignReadCtx* ctx, const Asn1IssuerSerial* reference)
{
    // Issuer names are compared as encoded bytes, so the same name in another encoding does not
    // match. If several certificates share issuer and serial number, the first in the message is
    // used for every purpose.
    for (uint32_t i = 0; i < ctx->certCount; ++i) {
        // A certificate object without a decoded form has no fields to compare.
        if (!ctx->certs[i]->decoded) continue;
        const Asn1TBSCertificate* tbs = ctx->certs[i]->decoded->innerCert;
        if (tbs->issuer->length == reference->issuerName->length &&
            std::memcmp(tbs->issuer->data, reference->issuerName->data, tbs->issuer->length) == 0 &&
            ASN1_INTEGER_cmp(tbs->serialNum, reference->serialNumber) == 0)
            return ctx->certs[i];
    }
    return nullptr;
}

// The one value of an attribute of the given type: null when the attribute is missing or holds
// another number of values.
const Asn1Encoded* SingleValue(const SignerRecord* signer, const unsigned char oid[9])
{
    // The first attribute of the type decides; a later one is not looked at, even when the first
    // has the wrong number of values.
    for (uint32_t i = 0; i < signer->attrCount; ++i) {
        const Asn1P9Attribute* attr = signer->attrs[i];
        if (attr->attrType->length != 9 || std::memcmp(attr->attrType->data, oid, 9) != 0) continue;
        if (sk_ASN1_VALUE_num(attr->attrValues) != 1) return nullptr;
        return reinterpret_cast<const Asn1Encoded*>(sk_ASN1_VALUE_value(attr->attrValues, 0));
    }
    return nullptr;
}

// Compares against a complete encoding with a one-byte length, hence the limit of 128. A 20-byte
// digest must appear as 04 14 and the digest, 22 bytes in all. A null value, as SingleValue
// returns for a missing attribute, is simply a mismatch.
bool ValueIs(const Asn1Encoded* value, uint32_t tag, const unsigned char* content, uint32_t length)
{
    return value && length < 128 && value->length == length + 2 && value->data[0] == tag && value->data[1] == length &&
           std::memcmp(value->data + 2, content, length) == 0;
}

// Checks the signature over the attributes with the certificate's key; *ok 0 when it does not
// verify or cannot be checked with what the message carries.
int CheckSignature(TnPkcs7Object* object, SignReadCtx* ctx, const SignerRecord* signer, TnCertObject* cert, int* ok)
{
    *ok = 0;
    TnLibCtx* lib = object->header.libCtx;
    TnKeyObject* key = nullptr;
    TnAlgorithmObject* sigAlg = nullptr;
    TnAlgorithmObject* digestAlg = nullptr;
    const Asn1Encoded* spki = cert->decoded->innerCert->pubKey;  // present: the certificate was decoded
    // Callers must have made sure that the attributes are present; they are dereferenced below
    // without a test.
    const Asn1Encoded* attrs = signer->info->authAttributes;
    TnBerInfo keyBer{object->read->coders, object->read->coderCount, spki->data, spki->length};
    TnBerInfo sigBer{object->read->coders, object->read->coderCount, signer->info->signatureAlg->data,
                     signer->info->signatureAlg->length};
    // A fresh digest object is made from the stored algorithm bytes, leaving the one that digested
    // the content alone and giving each signer a clean start.
    TnBerInfo digestBer{object->read->coders, object->read->coderCount, ctx->digestAlgId, ctx->digestAlgIdLength};
    int status = TnCreateKeyObject(lib, TnKeyImplMpCtx, object->read->mpCtx, &key);
    // Nothing but the key exists at this point, so this early return skips the cleanup at the end.
    if (status == TN_ERROR_MEMORY) return Fail(object, status);
    // A key or algorithm that this reader cannot load leaves the signature unchecked: a signer
    // problem, not a failure of the verification.
    bool usable = status == TN_SUCCESS && TnSetKeyParam(key, TnKeyParamBer, &keyBer) == TN_SUCCESS &&
                  TnCreateAlgorithmObject(lib, TnAlgorithmImplAlgId, &sigBer, &sigAlg) == TN_SUCCESS &&
                  TnCreateAlgorithmObject(lib, TnAlgorithmImplAlgId, &digestBer, &digestAlg) == TN_SUCCESS;
    // Lets the signature algorithm use the surrender context that was set on the reader.
    if (usable && object->header.surrender) TarnSetObjectSurrenderCtx(sigAlg, object->header.surrender);
    unsigned char digest[64];
    uint32_t digestLength = 0;
    if (usable) {
        // The attributes are signed as a SET: 0x31 in place of their [0] tag.
        const unsigned char setTag = 0x31;
        status = TnDigestInit(digestAlg);
        if (status == TN_SUCCESS) status = TnDigestUpdate(digestAlg, &setTag, 1);
        // Continues after the replaced tag byte, so length and contents are hashed as they came.
        // Raw attributes A0 5D ... are digested as 31 5D ..., without copying them.
        if (status == TN_SUCCESS)
            status = TnDigestFinal(digestAlg, attrs->data + 1, attrs->length - 1, digest, sizeof digest, &digestLength);
        usable = status == TN_SUCCESS;
    }
    if (usable) {
        int result = 0;
        // A 32-byte digest is passed as 256; a 20-byte one gives 1.
        int digestNumber = digestLength == 32 ? 256 : 1;
        status =
            TnVerifySignature(sigAlg, key, nullptr, digestNumber, digest, digestLength, signer->info->signature->data,
                              static_cast<uint32_t>(signer->info->signature->length), &result);
        *ok = status == TN_SUCCESS && result == 1;
    }
    TnDestroyAlgorithmObject(&digestAlg);
    TnDestroyAlgorithmObject(&sigAlg);
    TnDestroyKeyObject(&key);
    return TN_SUCCESS;
}

bool Begins(const char* text, uint32_t length, const char* prefix, uint32_t prefixLength)
{
    // The texts come with explicit lengths and are not taken to be NUL-terminated. An empty prefix
    // matches any text that is not null.
    return text && prefix && length >= prefixLength && std::memcmp(text, prefix, prefixLength) == 0;
}

// A signer whose district is not the one its address names: the parameters of the address's own
// district are fetched (and stored) so that they are at hand from now on. The outcome changes
// nothing in this verification.
void FetchDomainDistrict(TnLibCtx* lib, TnMpIntCtx* mpCtx, const TnCertDistrictInfo& record,
                         const TarnP7VerifyArgs* args)
{
    if (!record.subjectDomain || !record.subjectDomainLength) return;
    // Copied because the parameter call gets a pointer without a length: the string supplies the
    // terminating NUL and a writable buffer.
    std::string domain(record.subjectDomain, record.subjectDomainLength);
    TnDistrictObject* district = nullptr;
    // Each call runs only if the one before succeeded, and the status of the fetch is dropped on
    // purpose.
    if (TnCreateDistrictObject(lib, TnDistrictImplMpCtx, mpCtx, &district) == TN_SUCCESS &&
        TnSetDistrictParam(district, TnDistrictParamDomainName, domain.data()) == TN_SUCCESS)
        TnObtainIBEParams(district, static_cast<TnPolicyCtx*>(args->policy), static_cast<TnStorageCtx*>(args->storage),
                          static_cast<TnTransportCtx*>(args->transport));
    TnDestroyDistrictObject(&district);
}

// The certificate chain of one signer: its district's trusted certificates become the trust
// anchors when the certificate names the district that issued it (three marks); otherwise the
// chain cannot end in a trusted certificate and the signer is not trusted.
int CheckChain(TnPkcs7Object* object, SignReadCtx* ctx, uint32_t index, TnCertObject* cert,
               const TarnP7VerifyArgs* args, int* outTrusted)
{
    *outTrusted = 0;
    TnLibCtx* lib = object->header.libCtx;
    const TarnP7ReadTable* r = object->read;
    auto* list = static_cast<TnVerifyFailureList*>(args->verifyFailList);
    TnCertDistrictInfo record{};
    TnDistrictObject* district = nullptr;
    // Except for lack of memory, a failure here is no error of the check. The chain is still
    // verified, only without a district and therefore without anchors, so that the reasons get
    // recorded.
    int status = ctx->signerDistrict
                     ? ctx->signerDistrict(ctx->signerDistrictCtx, object, cert, &record, &district)
                     : TarnDistrictObjectFromCert(lib, cert, args->policy, args->storage, args->transport,
                                                  reinterpret_cast<TnSchemaDecoder*>(r->schemaDecoders),
                                                  r->schemaDecoderCount, &record, &district);
    if (status == TN_ERROR_MEMORY) {
        TnDestroyDistrictObject(&district);
        return Fail(object, status);
    }
    bool districtKnown = status == TN_SUCCESS && district;
    int marks = 0;
    if (districtKnown) {
        // Mark 1: equal lengths and a matching prefix together mean that the two common names are
        // identical.
        if (record.subjectCommonNameLength == record.idCommonNameLength &&
            Begins(record.subjectCommonName, record.subjectCommonNameLength, record.idCommonName,
                   record.idCommonNameLength))
            marks |= 1;
        // Mark 2: the issuer's common name is the district's qualified name plus two more
        // characters, which are not examined. For north.example#77, 16 characters long, it must
        // have 18.
        if (record.issuerCommonNameLength == record.qualifiedNameLength + 2 &&
            Begins(record.issuerCommonName, record.issuerCommonNameLength, record.qualifiedName,
                   record.qualifiedNameLength))
            marks |= 2;
        // Mark 4: the qualified name is the address's domain followed by #. With the domain
        // north.example, north.example#77 passes, while north.examples#77 has an s at index 13 and
        // does not. The strict length test makes that index valid.
        if (record.qualifiedNameLength > record.subjectDomainLength &&
            Begins(record.qualifiedName, record.qualifiedNameLength, record.subjectDomain,
                   record.subjectDomainLength) &&
            record.qualifiedName[record.subjectDomainLength] == '#')
            marks |= 4;
        if (!(marks & 4) && args->policy) {
            // A district named differently from the address is proven by a policy that trusts it.
            void* answer = nullptr;
            auto* policy = static_cast<TnPolicyCtx*>(args->policy);
            if (TarnPolicyAnswered(TarnPolicyGetInfo(policy, TN_POLICY_INFO_TRUSTED, district, &answer)) && answer &&
                static_cast<TnPolicyNumber*>(answer)->value != 0)
                marks |= 4;
            // Released whether or not the policy gave an answer.
            TarnPolicyFreeInfo(policy, &answer);
        }
        // Reached without mark 4 only when neither the name nor the policy ties the district to
        // the address.
        if (!(marks & 4)) FetchDomainDistrict(lib, r->mpCtx, record, args);
    }
    // Borrows the reader's array for the call; nothing in it may be freed through this list.
    TnCertList messageCerts{ctx->certCount, ctx->certs};
    const TnCertList* anchors = nullptr;
    const TnCertList* others = &messageCerts;
    TnCertList* trusted = nullptr;
    if (districtKnown && TnGetDistrictParam(district, TnDistrictParamTrustedCerts, &trusted) == TN_SUCCESS && trusted &&
        trusted->count) {
        // Only all three marks, 1 + 2 + 4, turn the district's certificates into anchors. With
        // fewer they merely help to build the chain, and they then replace the message's
        // certificates instead of joining them.
        if (marks == 7)
            anchors = trusted;
        else
            others = trusted;
    }
    TnCertVerifyInfo now{};
    const auto* verifyInfo = static_cast<const TnCertVerifyInfo*>(args->verifyArg);
    // The caller may fix the verification details, such as the time to verify for; otherwise the
    // current time is used.
    if (!verifyInfo) {
        status = TnGetTime(lib, &now.time);
        if (status != TN_SUCCESS) {
            TnDestroyDistrictObject(&district);
            return Fail(object, status);
        }
        verifyInfo = &now;
    }
    int verified = 0;
    status = TnVerifyCert(cert, static_cast<TnCertVerifyCtx*>(args->certVerifyCtx), verifyInfo, r->coders,
                          r->coderCount, anchors, others, static_cast<TnStorageCtx*>(args->storage), list, &verified);
    // Not earlier: anchors or others may point to the certificate list obtained from the district,
    // which the verification above still reads.
    TnDestroyDistrictObject(&district);
    // These statuses mean that the check could not be carried out at all, so they go back as
    // errors. Any other failure counts against the signer.
    bool machinery = status == TN_ERROR_MEMORY || status == TN_ERROR_NO_CERT_VERIFY_CTX ||
                     status == TN_ERROR_INVALID_CERT_VFY_CTX || status == TN_ERROR_INVALID_VERIFY_FAIL_LIST;
    if (machinery) {
        TARN_LOG_APPEND(nullptr, object, status);
        return status;
    }
    if (status != TN_SUCCESS) {
        // A certificate the verification cannot even read is a signer's problem, not the reader's.
        TarnP7RecordVerifyFailure(object, list, index, TN_VFY_FAIL_REASON_CERT_CHAIN);
        verified = 0;
    }
    if (!verified) {
        // Added to whatever the chain verification itself recorded. One signer can collect both
        // reasons: an unavailable district also leaves anchors null.
        if (record.failureReason == TN_VFY_FAIL_REASON_DIST_UNAVAILABLE)
            TarnP7RecordVerifyFailure(object, list, index, TN_VFY_FAIL_REASON_DIST_UNAVAILABLE);
        if (!anchors) TarnP7RecordVerifyFailure(object, list, index, TN_VFY_FAIL_REASON_DIST_UNTRUSTED);
    }
    *outTrusted = verified && anchors ? 1 : 0;
    return TN_SUCCESS;
}

// The return status tells whether verification could be carried out, *outResult whether the signer
// passed. After a failed test the others still run, so that the failure list is complete; only a
// missing certificate ends it early, since signature and chain both need one.
int VerifySigner(TnPkcs7Object* object, uint32_t index, const TarnP7VerifyArgs* args, int* outResult)
{
    if (!IsSignedReader(object) || !outResult) return Fail(object, TN_ERROR_INVALID_P7_OBJ);
    SignReadCtx* ctx = Ctx(object);
    if (index >= ctx->signerCount) return Fail(object, TN_ERROR_INVALID_P7_OBJ);
    *outResult = 0;
    const SignerRecord* signer = &ctx->signers[index];
    void* list = args->verifyFailList;
    TnCertObject* cert = FindCert(ctx, signer->info->issuerSerial);
    if (!cert) {
        TarnP7RecordVerifyFailure(object, list, index, TN_VFY_FAIL_REASON_NO_CERT);
        return TN_SUCCESS;
    }
    int attributesOk = 1;
    // This ties the content to the signature: the signature covers just the attributes, and this
    // attribute holds the digest of the content. Without the comparison, changed content would go
    // unnoticed.
    if (!ValueIs(SingleValue(signer, kTarnP9MessageDigest), 0x04, ctx->digest, ctx->digestLength)) {
        TarnP7RecordVerifyFailure(object, list, index, TN_VFY_FAIL_REASON_P7_ATTR_DIGEST);
        attributesOk = 0;
    }
    // The signed content type must be the OID that was read, or the same bytes could be passed off
    // as another type.
    if (!ValueIs(SingleValue(signer, kTarnP9ContentType), 0x06, ctx->typeOid, ctx->typeOidLength)) {
        TarnP7RecordVerifyFailure(object, list, index, TN_VFY_FAIL_REASON_P7_ATTR_CONTENT_TYPE);
        attributesOk = 0;
    }
    // The signer's digest algorithm must be the one the message announces: neither is covered by
    // the signature, so a difference means the message was altered.
    const Asn1Encoded* signerDigest = signer->info->digestAlg;
    bool sameDigest = signerDigest->length == ctx->digestAlgIdLength &&
                      std::memcmp(signerDigest->data, ctx->digestAlgId, ctx->digestAlgIdLength) == 0;
    int signatureOk = 0;
    // CheckSignature needs the attributes to exist. When it is skipped, signatureOk stays 0 and
    // the signature is reported as failed.
    if (signer->info->authAttributes && sameDigest) {
        int status = CheckSignature(object, ctx, signer, cert, &signatureOk);
        if (status != TN_SUCCESS) return status;
    }
    if (!signatureOk) TarnP7RecordVerifyFailure(object, list, index, TN_VFY_FAIL_REASON_MSG_SIGNATURE);
    int trusted = 0;
    int status = TN_SUCCESS;
    // A check set by the caller decides alone: no district is looked up, and the verification time
    // reaches it only through args.
    if (ctx->chainCheck) {
        TnItem* der = nullptr;
        status = TnGetCertParam(cert, TnCertParamX509DerData, &der);
        if (status == TN_SUCCESS)
            status = ctx->chainCheck(ctx->chainCheckCtx, object, index, der->data, der->len, args, &trusted);
        if (status == TN_SUCCESS && !trusted)
            TarnP7RecordVerifyFailure(object, list, index, TN_VFY_FAIL_REASON_DIST_UNTRUSTED);
    } else {
        status = CheckChain(object, ctx, index, cert, args, &trusted);
    }
    if (status != TN_SUCCESS) {
        TARN_LOG_APPEND(nullptr, object, status);
        return status;
    }
    *outResult = attributesOk && signatureOk && trusted ? 1 : 0;
    return TN_SUCCESS;
}

// Fills ctx->signerList in message order. Because signers can be left out, a position in this list
// need not equal the signer's index elsewhere.
int BuildSignerList(TnPkcs7Object* object, SignReadCtx* ctx)
{
    TnLibCtx* lib = object->header.libCtx;
    const TarnP7ReadTable* r = object->read;
    int status = TnCreateIdentityList(lib, TnIdentityListImplMpCtx, r->mpCtx, &ctx->signerList);
    for (uint32_t i = 0; status == TN_SUCCESS && i < ctx->signerCount; ++i) {
        // A signer whose identity cannot be taken from its certificate is left out.
        TnCertObject* cert = FindCert(ctx, ctx->signers[i].info->issuerSerial);
        TnItem* encoding = nullptr;
        if (!cert || TnGetCertParam(cert, TnCertParamSubjectEncodedID, &encoding) != TN_SUCCESS || !encoding) continue;
        TnIdentityObject* identity = nullptr;
        if (TnCreateIdentityObject(lib, TnIdentityImplMpCtx, r->mpCtx, &identity) != TN_SUCCESS) continue;
        // Only an identity that failed to decode is destroyed here; one that was handed to the
        // list is not touched again.
        if (TnDecodeIdentity(encoding->data, encoding->len, reinterpret_cast<TnSchemaDecoder*>(r->schemaDecoders),
                             r->schemaDecoderCount, nullptr, identity) == TN_SUCCESS)
            status = TarnAddIdObjectReference(ctx->signerList, identity, nullptr);
        else
            TnDestroyIdentityObject(&identity);
    }
    // A partial list is dropped, so that a later request does not take it for the finished one.
    if (status != TN_SUCCESS) {
        TnDestroyIdentityList(&ctx->signerList);
        TARN_LOG_APPEND(nullptr, object, status);
    }
    return status;
}

}  // namespace

// Turns a PKCS #7 object into a signed-data reader. The type table gives the shared reader code
// the context size and the functions to call at each stage.
int TnPkcs7ImplReadSignedData(void* handleAddress, void* info, int code)
{
    int status = TN_SUCCESS;
    TnPkcs7Object* object = TarnP7ImplCheck(handleAddress, code, &status);
    if (!object) return status;
    static constexpr TarnP7ReaderType kType{
        TN_P7_SIGNED_DATA, sizeof(SignReadCtx), 0,         true, false, true, SignedReadInit, SignedReadUpdate,
        SignedReadFinal,   VerifySigner,        DestroyCtx};
    status = TarnP7MakeTypedReader(object, static_cast<const TnPkcs7ReadInfo*>(info), kType);
    // Set only after success, since the read table belongs to the reader that has just been set
    // up.
    if (status == TN_SUCCESS) object->read->signerCount = SignerCount;
    return status;
}

// Ties the general content type coder to signed data and to the reader implementation above.
int TnDerCoderPkcs7SignedData(void* coderInfo, void* object, int code)
{
    return TarnP7ContentTypeCoder(coderInfo, object, code, TN_P7_SIGNED_DATA, TnPkcs7ImplReadSignedData, true);
}

// Get only, and only for the first signer. The time is all zero when that signer has no signing
// time attribute, and it is returned whether or not the signature has been verified.
int TnPkcs7ParamSigningTime(void* objectArg, void* out, int code)
{
    auto* object = static_cast<TnPkcs7Object*>(objectArg);
    int status = TN_SUCCESS;
    if (code == TN_CODE_PKCS7_SET)
        status = TN_ERROR_INVALID_SET;
    else if (code != TN_CODE_PKCS7_GET)
        status = TN_ERROR_INVALID_TYPE;
    else if (!IsSignedReader(object) || object->state != TARN_P7_R_FINISHED || Ctx(object)->signerCount == 0)
        status = TN_ERROR_GET_INFO_UNAVAILABLE;
    if (status != TN_SUCCESS) {
        // The object may have been refused because it is no object at all, so it is passed to the
        // log only after a check.
        TARN_LOG_ORIGIN(nullptr, TarnIsObject(object) ? object : nullptr, status);
        return status;
    }
    *static_cast<TnTime*>(out) = Ctx(object)->signers[0].signingTime;
    return TN_SUCCESS;
}

// Passing a null check brings back the district-based one. checkCtx is stored as a bare pointer
// and must stay valid as long as signers may be verified.
int TarnP7SetChainCheck(TnPkcs7Object* reader, TarnP7ChainCheck check, void* checkCtx)
{
    if (!IsSignedReader(reader)) return Fail(reader, TN_ERROR_INVALID_P7_OBJ);
    Ctx(reader)->chainCheck = check;
    Ctx(reader)->chainCheckCtx = checkCtx;
    return TN_SUCCESS;
}

// Passing null restores the default lookup. The source is used only by CheckChain and has no
// effect while a chain check is set. findCtx is stored as a bare pointer too and must outlive
// verification.
int TarnP7SetSignerDistrict(TnPkcs7Object* reader, TarnP7SignerDistrict find, void* findCtx)
{
    if (!IsSignedReader(reader)) return Fail(reader, TN_ERROR_INVALID_P7_OBJ);
    Ctx(reader)->signerDistrict = find;
    Ctx(reader)->signerDistrictCtx = findCtx;
    return TN_SUCCESS;
}

int TnPkcs7ParamSignerList(void* objectArg, void* out, int code)
{
    auto* object = static_cast<TnPkcs7Object*>(objectArg);
    int status = TN_SUCCESS;
    if (code == TN_CODE_PKCS7_SET)
        status = TN_ERROR_INVALID_SET;
    else if (code != TN_CODE_PKCS7_GET)
        status = TN_ERROR_INVALID_TYPE;
    else if (!IsSignedReader(object) || object->state != TARN_P7_R_FINISHED)
        status = TN_ERROR_GET_INFO_UNAVAILABLE;
    if (status != TN_SUCCESS) return Fail(object, status);
    SignReadCtx* ctx = Ctx(object);
    // Built at the first request and then reused. The list stays with the reader, which destroys
    // it, so callers must not.
    if (!ctx->signerList) {
        status = BuildSignerList(object, ctx);
        if (status != TN_SUCCESS) return status;
    }
    *static_cast<TnIdentityList**>(out) = ctx->signerList;
    return TN_SUCCESS;
}

// Tells whether the content still matches what its signers signed, without asking whether their
// certificates are trusted and without recording reasons. out must point to a 64-bit integer; it
// is left unwritten when an error is returned.
int TnPkcs7ParamContentIntact(void* objectArg, void* out, int code)
{
    auto* object = static_cast<TnPkcs7Object*>(objectArg);
    int status = TN_SUCCESS;
    if (code == TN_CODE_PKCS7_SET)
        status = TN_ERROR_INVALID_SET;
    else if (code != TN_CODE_PKCS7_GET)
        status = TN_ERROR_INVALID_TYPE;
    else if (!out)
        status = TN_ERROR_NULL_ARG;
    else if (!IsSignedReader(object) || object->state != TARN_P7_R_FINISHED)
        status = TN_ERROR_GET_INFO_UNAVAILABLE;
    if (status != TN_SUCCESS) return Fail(object, status);
    SignReadCtx* ctx = Ctx(object);
    // A message without signers has nothing to vouch for its content and counts as not intact.
    int intact = ctx->signerCount > 0 ? 1 : 0;
    // Every signer has to pass; the first one that does not ends the loop with 0.
    for (uint32_t i = 0; intact && i < ctx->signerCount; ++i) {
        const SignerRecord* signer = &ctx->signers[i];
        const Asn1Encoded* signerDigest = signer->info->digestAlg;
        TnCertObject* cert = FindCert(ctx, signer->info->issuerSerial);
        // The same attribute and digest algorithm conditions as in VerifySigner. The test for
        // authAttributes must come before CheckSignature, which relies on it.
        if (!cert || !signer->info->authAttributes ||
            !ValueIs(SingleValue(signer, kTarnP9MessageDigest), 0x04, ctx->digest, ctx->digestLength) ||
            !ValueIs(SingleValue(signer, kTarnP9ContentType), 0x06, ctx->typeOid, ctx->typeOidLength) ||
            signerDigest->length != ctx->digestAlgIdLength ||
            std::memcmp(signerDigest->data, ctx->digestAlgId, ctx->digestAlgIdLength) != 0) {
            intact = 0;
            break;
        }
        // Writes 0 to intact before it starts, so a signature that cannot be checked also gives 0.
        status = CheckSignature(object, ctx, signer, cert, &intact);
        if (status != TN_SUCCESS) return status;
    }
    *static_cast<uint64_t*>(out) = static_cast<uint64_t>(intact);
    return TN_SUCCESS;
}

int TarnP7GetSignerCertDer(TnPkcs7Object* reader, uint32_t index, const unsigned char** der, uint32_t* length)
{
    if (!der || !length) return Fail(reader, TN_ERROR_NULL_ARG);
    *der = nullptr;
    *length = 0;
    // Being unavailable is an ordinary answer here and is returned without logging. Both outputs
    // are already null and 0 at this point.
    if (!IsSignedReader(reader) || reader->state != TARN_P7_R_FINISHED || index >= Ctx(reader)->signerCount)
        return TN_ERROR_GET_INFO_UNAVAILABLE;
    // Picks the same certificate that verification uses for this signer, so a caller sees the one
    // that was actually checked. The bytes live as long as the reader.
    const TnCertObject* cert = FindCert(Ctx(reader), Ctx(reader)->signers[index].info->issuerSerial);
    if (!cert || !cert->der.data) return TN_ERROR_GET_INFO_UNAVAILABLE;
    *der = cert->der.data;
    *length = cert->der.len;
    return TN_SUCCESS;
}
