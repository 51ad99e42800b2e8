// The digested-data reader: hands the content to a nested reader while digesting it, then checks
// the stored digest against the computed one.
#include <cstring>

#include "crypto/api/error.h"
#include "crypto/api/libctx.h"
#include "ibe/api/p7obj.h"
#include "ibe/pkcs7/common/p7content.h"
#include "tn/algorithm.h"
#include "tn/crypto.h"
#include "tn/memory.h"

// Reads PKCS#7 DigestedData as a stream that may arrive in pieces of any size. A step counter in
// the context follows the encoding: version, digest algorithm, content type, content header,
// content, stored digest. Small elements are collected whole in the context, while the content
// goes piece by piece through a nested reader and the digest together. Content is therefore output
// before the digest has been compared, and the caller can rely on it only once the final call has
// succeeded.
static constexpr const char* kTarnModule = "ibe/pkcs7/digested/readdigested";

namespace {

// The steps stand in the order of the encoding, and the update function only moves forward through
// them.
enum Step : uint32_t { kVersion, kDigestAlgorithm, kContentType, kContentHeader, kContent, kDigest, kDone };

// Carries what must survive between calls, as any element may be split across inputs. The element
// buffer, the digest algorithm and the OID copy are released in DestroyCtx along with the nested
// reader.
struct DigestedCtx {
    uint32_t step;
    TarnDerElement element;
    TnAlgorithmObject* digestAlg;
    unsigned char* typeOid;
    uint32_t typeOidLength;
    uint32_t contentType;
    // Bytes of the ContentInfo left after its type OID; the [0] element must fill them exactly.
    uint64_t contentInfoLength;
    TnPkcs7Object* nested;  // owned
    // Content octets still to be read; the digest is finished when this reaches 0.
    uint64_t remaining;
    unsigned char computed[64];
    uint32_t computedLength;
};

DigestedCtx* Ctx(const TnPkcs7Object* object)
{
    return static_cast<DigestedCtx*>(object->typeCtx);
}

// Runs when the reader is destroyed, at whatever step it stopped.
void DestroyCtx(TnPkcs7Object* object, void* typeCtx)
{
    auto* ctx = static_cast<DigestedCtx*>(typeCtx);
    TnLibCtx* lib = object->header.libCtx;
    TnFree(lib, &ctx->element.buffer);
    TnFree(lib, &ctx->typeOid);
    TnDestroyAlgorithmObject(&ctx->digestAlg);
    // The link back is cut first, so that the nested reader's destruction does not find a parent
    // that is itself being torn down.
    if (ctx->nested) ctx->nested->parent = nullptr;
    TnDestroyPkcs7Object(&ctx->nested);
    TnFree(lib, &ctx);
}

int Fail(TnPkcs7Object* object, int status)
{
    TARN_LOG_ORIGIN(nullptr, object, status);
    return status;
}

// Drops any digest algorithm from before, since the kDigestAlgorithm step creates the object from
// the message.
int DigestedInit(TnPkcs7Object* object)
{
    if (object->state != TARN_P7_R_CREATED) return Fail(object, TN_ERROR_INVALID_CALL_ORDER);
    DigestedCtx* ctx = Ctx(object);
    TnDestroyAlgorithmObject(&ctx->digestAlg);
    ctx->computedLength = 0;
    return TN_SUCCESS;
}

// Loops through as many steps as the input allows. Each step either returns for more input or sets
// the next step, and the position in ctx lets the following call go on from there.
int DigestedUpdate(TnPkcs7Object* object, const unsigned char* data, uint32_t length, uint32_t* consumed,
                   unsigned char* output, uint32_t outputSize, uint32_t* outLength)
{
    DigestedCtx* ctx = Ctx(object);
    TnLibCtx* lib = object->header.libCtx;
    TarnDerElement& e = ctx->element;
    uint32_t pos = 0;
    bool ready = false;
    int status = TN_SUCCESS;
    // Every exit goes through here so that consumed is set. A too small output buffer is not
    // logged: the caller can answer it by calling again with more room.
    auto done = [&](int result) {
        *consumed = pos;
        if (result != TN_SUCCESS && result != TN_ERROR_BUFFER_TOO_SMALL) TARN_LOG_APPEND(nullptr, object, result);
        return result;
    };
    for (;;) {
        switch (ctx->step) {
            case kVersion:
                status = TarnP7Collect(lib, data, length, &pos, 0, 0x02, true, &e, &ready);
                // Success without ready means that the input ran out inside the element. The part
                // collected so far stays in ctx->element for the next call.
                if (status || !ready) return done(status);
                if (e.contentLength != 1 || TarnP7ElementContent(&e)[0] != 0)
                    return done(Fail(object, TN_ERROR_UNSUPPORTED));
                TarnClearDerElement(&e);
                ctx->step = kDigestAlgorithm;
                break;
            case kDigestAlgorithm: {
                status = TarnP7Collect(lib, data, length, &pos, 0, 0x30, true, &e, &ready);
                if (status || !ready) return done(status);
                // The collected AlgorithmIdentifier is handed over as a whole, and the caller's
                // coders decide which digest algorithms can be created from it.
                TnBerInfo ber{object->read->coders, object->read->coderCount, e.buffer,
                              static_cast<uint32_t>(e.totalSize)};
                status = TnCreateAlgorithmObject(lib, TnAlgorithmImplAlgId, &ber, &ctx->digestAlg);
                if (status != TN_SUCCESS) return done(status);
                TarnClearDerElement(&e);
                ctx->step = kContentType;
                break;
            }
            case kContentType:
                // Expects the ContentInfo SEQUENCE header and then the complete OID within it.
                status = TarnP7Collect(lib, data, length, &pos, 0x30, 0x06, true, &e, &ready);
                if (status || !ready) return done(status);
                ctx->typeOidLength = static_cast<uint32_t>(e.contentLength);
                ctx->typeOid = static_cast<unsigned char*>(TarnDupBytes(
                    lib, TarnP7ElementContent(&e), ctx->typeOidLength ? ctx->typeOidLength : 1, 0, __func__, __LINE__));
                if (!ctx->typeOid) return done(Fail(object, TN_ERROR_MEMORY));
                // Something must follow the OID, and the check also keeps the subtraction below
                // from wrapping. For example, a ContentInfo with 18 content bytes and the 11-byte
                // id-data element leaves 7.
                if (e.outerLength <= e.totalSize) return done(Fail(object, TN_ERROR_INVALID_ENCODING));
                ctx->contentInfoLength = e.outerLength - e.totalSize;
                status = TarnP7CreateNestedReader(object, ctx->typeOid, ctx->typeOidLength, &ctx->nested);
                if (status != TN_SUCCESS) return done(status);
                // The last OID byte serves as the type number; id-data ends in 1.
                ctx->contentType = ctx->typeOid[ctx->typeOidLength - 1];
                TarnClearDerElement(&e);
                ctx->step = kContentHeader;
                break;
            case kContentHeader: {
                // Plain data sits in an OCTET STRING, the other content types in a SEQUENCE.
                uint32_t innerTag = ctx->contentType == TN_P7_DATA ? 0x04 : 0x30;
                // Only the headers are collected here, so the content itself is never gathered in
                // the element buffer.
                status = TarnP7Collect(lib, data, length, &pos, 0xA0, innerTag, false, &e, &ready);
                if (status || !ready) return done(status);
                // The three nested lengths must agree. With 7 bytes left in the ContentInfo, the
                // [0] element holds 5, which are a 2-byte inner header and 3 content bytes.
                if (e.outerLength != e.totalSize + e.contentLength ||
                    ctx->contentInfoLength != TarnP7ElementSize(e.outerLength))
                    return done(Fail(object, TN_ERROR_INVALID_ENCODING));
                ctx->remaining = e.contentLength;
                status = TarnSetNestedObjectToRead(ctx->nested, object, ctx->contentType, innerTag, e.contentLength);
                // The digest starts after the headers, because it covers the content octets alone
                // and not their tag and length.
                if (status == TN_SUCCESS) status = TnDigestInit(ctx->digestAlg);
                if (status != TN_SUCCESS) return done(status);
                TarnClearDerElement(&e);
                ctx->step = kContent;
                break;
            }
            case kContent:
                status = TarnP7ReadDigestedContent(ctx->nested, ctx->digestAlg, data, length, &pos, &ctx->remaining,
                                                   output, outputSize, outLength);
                // Returns while content is outstanding. Once remaining is 0 the loop goes on, so
                // the stored digest can be read in the same call.
                if (status != TN_SUCCESS || ctx->remaining) return done(status);
                status = TnDigestFinal(ctx->digestAlg, nullptr, 0, ctx->computed, sizeof ctx->computed,
                                       &ctx->computedLength);
                if (status != TN_SUCCESS) return done(status);
                ctx->step = kDigest;
                break;
            case kDigest:
                status = TarnP7Collect(lib, data, length, &pos, 0, 0x04, true, &e, &ready);
                if (status || !ready) return done(status);
                // The stored digest must be the digest of the content that was read: anything else is
                // content that was changed after it was digested.
                if (e.contentLength != ctx->computedLength ||
                    std::memcmp(TarnP7ElementContent(&e), ctx->computed, ctx->computedLength) != 0)
                    return done(Fail(object, TN_ERROR_INVALID_ENCODING));
                TarnClearDerElement(&e);
                ctx->step = kDone;
                break;
            case kDone:
                // Bytes after the stored digest do not belong to the message.
                if (pos < length) return done(Fail(object, TN_ERROR_INVALID_ENCODING));
                return done(TN_SUCCESS);
            default:
                return done(Fail(object, TN_ERROR_INVALID_P7_OBJ));
        }
    }
}

// The last input goes through the update function, so this call may also give output. If the steps
// are not finished after it, the message was cut short.
int DigestedFinal(TnPkcs7Object* object, const unsigned char* data, uint32_t length, uint32_t* consumed,
                  unsigned char* output, uint32_t outputSize, uint32_t* outLength)
{
    int status = DigestedUpdate(object, data, length, consumed, output, outputSize, outLength);
    if (status != TN_SUCCESS) return status;
    if (Ctx(object)->step != kDone) return Fail(object, TN_ERROR_INVALID_INPUT_LENGTH);
    return TN_SUCCESS;
}

}  // namespace

int TnPkcs7ImplReadDigestedData(void* handleAddress, void* info, int code)
{
    int status = TN_SUCCESS;
    TnPkcs7Object* object = TarnP7ImplCheck(handleAddress, code, &status);
    if (!object) return status;
    // The table gives the common reader code the context size to allocate and the functions that
    // work on it.
    static constexpr TarnP7ReaderType kType{
        TN_P7_DIGESTED_DATA, sizeof(DigestedCtx), 0,       true,      false, false, DigestedInit,
        DigestedUpdate,      DigestedFinal,       nullptr, DestroyCtx};
    return TarnP7MakeTypedReader(object, static_cast<const TnPkcs7ReadInfo*>(info), kType);
}

// Passing true hands the parent's coders on, which this reader needs for the digest algorithm and
// the nested content.
int TnDerCoderPkcs7DigestedData(void* coderInfo, void* object, int code)
{
    return TarnP7ContentTypeCoder(coderInfo, object, code, TN_P7_DIGESTED_DATA, TnPkcs7ImplReadDigestedData, true);
}
