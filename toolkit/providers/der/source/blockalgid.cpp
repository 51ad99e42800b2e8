// The shared body of the block-cipher coders: AlgorithmIdentifier with the IV (CBC, OFB) or the
// CFB parameters, and back.
#include <openssl/asn1.h>

#include <cstring>

#include "crypto/algorithms/block/blocktype.h"
#include "crypto/api/error.h"
#include "crypto/api/libctx.h"
#include "providers/der/source/dercoder.h"
#include "tn/algorithm.h"
#include "tn/memory.h"

// Translates between block-cipher algorithm objects and their AlgorithmIdentifier, driven by a
// constant descriptor that names the OID, the mode and the functions to use. Encoding reads the IV
// back out of the object's live feedback state and wraps it as the parameter element; decoding
// checks the OID, parses that element and replaces the caller's algorithm object with a new one. A
// third request only maps an OID to an algorithm number and key Param. Input that belongs to
// another coder gives TN_ERROR_UNKNOWN_BER, which lets a caller go on through its list.
static constexpr const char* kTarnModule = "providers/der/source/blockalgid";

namespace {

// The feedback layers keep the block size and the IV at the start of their data, and CFB its
// feedback size after its working blocks; these mirrors read them back for the encoder.
struct FeedbackPrefix {
    // Serves as the IV length too; the encoder accepts 1 to 16.
    uint32_t n;
    unsigned char iv[16];
};
struct CfbPrefix {
    uint32_t n;
    unsigned char iv[16];
    unsigned char o[16];
    unsigned char r[16];
    uint32_t used;
    // Read by position, so the fields before it must match the CFB layer's layout: 4 + 3 * 16 + 4
    // puts it at byte 56. o, r and used are here only to hold that place.
    uint32_t feedbackBits;
};

// BuildParamsAlloc: the parameter element of an algorithm object's feedback state. Mode 1 gives
// none (*outLength 0).
int BuildParamsAlloc(TnLibCtx* libCtx, TnAlgorithmObject* alg, unsigned char** out, uint32_t* outLength)
{
    *out = nullptr;
    *outLength = 0;
    // The low five bits select the feedback; the padding bit is masked off, so 0x82 is handled as
    // mode 2.
    uint32_t mode = alg->mode & 0x1F;
    if (mode == 1) return 0;
    TarnCipherCtx* ctx = TarnCipherCtxOf(alg);
    const void* feedback = ctx ? ctx->dataPair.feedbackData : nullptr;
    if (!feedback) return TN_ERROR_INVALID_INPUT;
    const auto* prefix = static_cast<const FeedbackPrefix*>(feedback);
    // Keeps the copies below inside iv. The check covers CFB as well, because both mirrors begin
    // with n and iv.
    if (prefix->n == 0 || prefix->n > sizeof prefix->iv) return TN_ERROR_INVALID_INPUT;
    if (mode == 2 || mode == 4) {
        auto* buf = static_cast<unsigned char*>(TARN_ALLOC(libCtx, 2 + prefix->n, 0));
        if (!buf) return TN_ERROR_MEMORY;
        // A hand-written OCTET STRING. n is at most 16, so one length octet is enough: an 8-byte
        // IV gives 04 08 and the IV, 10 octets in all. The caller frees the buffer.
        buf[0] = 0x04;
        buf[1] = static_cast<unsigned char>(prefix->n);
        memcpy(buf + 2, prefix->iv, prefix->n);
        *out = buf;
        *outLength = 2 + prefix->n;
        return 0;
    }
    if (mode != 3) return TN_ERROR_INVALID_INPUT;
    const auto* cfb = static_cast<const CfbPrefix*>(feedback);
    Asn1CFBParams* params = Asn1CFBParams_new();
    int status = params ? 0 : TN_ERROR_MEMORY;
    if (!status && (!ASN1_OCTET_STRING_set(params->iv, cfb->iv, static_cast<int>(cfb->n)) ||
                    !ASN1_INTEGER_set_uint64(params->transfer, cfb->feedbackBits)))
        status = TN_ERROR_MEMORY;
    // The first i2d call only measures, so that the buffer can come from TARN_ALLOC like the one
    // for CBC and OFB, and the caller can release either in the same way.
    int length = status ? 0 : i2d_Asn1CFBParams(params, nullptr);
    if (!status && length <= 0) status = TN_ERROR_INVALID_INPUT;
    unsigned char* buf = nullptr;
    if (!status) {
        buf = static_cast<unsigned char*>(TARN_ALLOC(libCtx, length, 0));
        if (!buf) status = TN_ERROR_MEMORY;
    }
    if (!status) {
        // i2d moves the pointer it is given past the output, so it gets a copy and buf still marks
        // the start.
        unsigned char* p = buf;
        i2d_Asn1CFBParams(params, &p);
        *out = buf;
        *outLength = static_cast<uint32_t>(length);
    }
    Asn1CFBParams_free(params);
    return status;
}

// DecodeCFBParamsCreate: IV and transfer size of a CFB parameter element.
int DecodeCFBParamsCreate(const Asn1Encoded* element, Asn1CFBParams** out, uint32_t* transfer)
{
    // A missing parameter element counts as not recognised, the same as a malformed one.
    if (!element || !element->data) return TN_ERROR_UNKNOWN_BER;
    const unsigned char* p = element->data;
    Asn1CFBParams* params = d2i_Asn1CFBParams(nullptr, &p, element->length);
    if (!params) return TN_ERROR_UNKNOWN_BER;
    const unsigned char* octets = ASN1_STRING_get0_data(params->transfer);
    int count = ASN1_STRING_length(params->transfer);
    uint64_t value = 0;
    // Folds the big-endian magnitude into a number: octets 01 00 give 256. Octets beyond the
    // eighth push the first ones out, which does no harm because more than four are rejected next.
    // The sign is not in the octets but in the string type, hence the separate test.
    for (int i = 0; i < count; ++i) value = (value << 8) | octets[i];
    if (count > 4 || ASN1_STRING_type(params->transfer) == V_ASN1_NEG_INTEGER) {
        Asn1CFBParams_free(params);
        return TN_ERROR_UNKNOWN_BER;
    }
    *transfer = static_cast<uint32_t>(value);
    *out = params;
    // On success the caller owns the structure and must free it, but not before it has finished
    // with the IV inside.
    return 0;
}

bool SameOid(const TarnDerBlockCipherInfo* info, const unsigned char* oid, uint32_t length)
{
    return oid && length == info->oidLength && memcmp(oid, info->oid, length) == 0;
}

}  // namespace

int TarnDerCoderBlockCipher(int code, void* object, void* coderInfo, const TarnDerBlockCipherInfo* info)
{
    if (code == TN_DER_CODER_ENCODE) {
        auto* enc = static_cast<TnDerCoderEncodeInfo*>(coderInfo);
        TnLibCtx* libCtx = enc ? enc->libCtx : nullptr;
        if (object) {
            TARN_LOG_ORIGIN(libCtx, nullptr, TN_ERROR_NON_NULL_ARG);
            return TN_ERROR_NON_NULL_ARG;
        }
        if (!enc || !enc->object || !enc->outLength) {
            TARN_LOG_ORIGIN(libCtx, nullptr, TN_ERROR_NULL_ARG);
            return TN_ERROR_NULL_ARG;
        }
        if (!TarnIsKind(enc->object, TN_KIND_ALGORITHM)) {
            TARN_LOG_ORIGIN(libCtx, nullptr, TN_ERROR_INVALID_ALG_OBJ);
            return TN_ERROR_INVALID_ALG_OBJ;
        }
        auto* alg = static_cast<TnAlgorithmObject*>(enc->object);
        // The whole mode byte is compared, padding bit included, so a descriptor for the padded
        // variant refuses an object without padding.
        if (alg->classByte != TARN_ALG_CLASS_BLOCK_CIPHER || alg->algorithmNumber != info->cipherId ||
            alg->mode != info->mode) {
            TARN_LOG_ORIGIN(libCtx, alg, TN_ERROR_INVALID_INPUT);
            return TN_ERROR_INVALID_INPUT;
        }
        unsigned char* params = nullptr;
        uint32_t paramsLength = 0;
        // Mode 1 leaves params null and the length 0; the 1 passed to TarnEncodeAlgId then makes
        // the parameters an explicit NULL.
        int status = BuildParamsAlloc(libCtx, alg, &params, &paramsLength);
        if (!status)
            status = TarnEncodeAlgId(libCtx, info->oid, info->oidLength, params, paramsLength, 1, enc->output,
                                     enc->outputSize, enc->outLength);
        TnFree(libCtx, &params);
        if (status) TARN_LOG_APPEND(libCtx, alg, status);
        return status;
    }

    if (code == TN_DER_CODER_DECODE) {
        auto* dec = static_cast<TnDerCoderDecodeInfo*>(coderInfo);
        // A coder list is tried on keys too, where the object is not an algorithm handle: look at
        // the input kind before touching the object.
        if (dec && dec->inputKind != TN_DER_INPUT_ALG_ID) return TN_ERROR_UNKNOWN_BER;
        auto** handle = static_cast<TnAlgorithmObject**>(object);
        if (!handle || !*handle || !dec) {
            TARN_LOG_ORIGIN(nullptr, nullptr, TN_ERROR_NULL_ARG);
            return TN_ERROR_NULL_ARG;
        }
        // Fetched now because the object is destroyed before its replacement is created in this
        // context.
        TnLibCtx* libCtx = TarnObjectLibCtx(*handle);
        auto* algId = static_cast<Asn1AlgorithmId*>(dec->decoded);
        // Returned without logging, since a mismatch is an ordinary outcome while a list of coders
        // is being tried.
        if (!algId || !algId->oid || !SameOid(info, algId->oid->data, algId->oid->length)) return TN_ERROR_UNKNOWN_BER;

        TnFeedbackInfo feedback{};
        TnCFBFeedbackInfo cfbFeedback{};
        Asn1CFBParams* cfb = nullptr;
        TnBlockCipherInfo cipher{};
        uint32_t mode = info->mode & 0x1F;
        int status = 0;
        if (mode == 2 || mode == 4) {
            const Asn1Encoded* params = algId->params;
            // The length test comes first so that data[0] and data[1] exist. The element must also
            // fill its buffer exactly: 04 08 and eight octets have length 10, and 8 equals 10 - 2.
            if (!params || params->length < 2 || params->data[0] != 0x04 || params->data[1] != params->length - 2) {
                status = TN_ERROR_UNKNOWN_BER;
            } else {
                // Borrowed from algId, not copied, so algId has to outlive the create call below.
                feedback.iv = params->data + 2;
                feedback.ivLength = params->length - 2;
                cipher.feedback = mode == 2 ? TnFeedbackCBC : TnFeedbackOFB;
                cipher.feedbackInfo = &feedback;
            }
        } else if (mode == 3) {
            uint32_t transfer = 0;
            status = DecodeCFBParamsCreate(algId->params, &cfb, &transfer);
            if (!status) {
                cfbFeedback.iv = ASN1_STRING_get0_data(cfb->iv);
                cfbFeedback.ivLength = static_cast<uint32_t>(ASN1_STRING_length(cfb->iv));
                cfbFeedback.feedbackBits = transfer;
                cipher.feedback = TnFeedbackCFB;
                cipher.feedbackInfo = &cfbFeedback;
            }
        }
        if (info->mode & 0x80) cipher.padding = TnPaddingPkcs5;
        if (!status) {
            // Happens only after the parameters have parsed, so a parse failure leaves the
            // caller's object in place. A failed creation does not bring the old object back.
            TnDestroyAlgorithmObject(handle);
            status = TnCreateAlgorithmObject(libCtx, info->impl, &cipher, handle);
        }
        // Must follow the create call, because for CFB the IV passed to it lies inside this
        // structure.
        Asn1CFBParams_free(cfb);
        if (status) TARN_LOG_APPEND(libCtx, nullptr, status);
        return status;
    }

    if (code == TN_DER_CODER_MATCH_OID) {
        auto* match = static_cast<TnDerCoderMatchInfo*>(coderInfo);
        TnLibCtx* libCtx = match ? match->libCtx : nullptr;
        if (object) {
            TARN_LOG_ORIGIN(libCtx, nullptr, TN_ERROR_NON_NULL_ARG);
            return TN_ERROR_NON_NULL_ARG;
        }
        if (!match || !match->outAlgorithm) {
            TARN_LOG_ORIGIN(libCtx, nullptr, TN_ERROR_NULL_ARG);
            return TN_ERROR_NULL_ARG;
        }
        if (!SameOid(info, match->oid, match->oidLength)) return TN_ERROR_UNKNOWN_BER;
        *match->outAlgorithm = info->algorithmNumber;
        // Carries a function pointer as void*; the receiver has to cast it back to TnParamFunction
        // before calling it.
        match->further1 = reinterpret_cast<void*>(info->keyParam);
        match->further2 = nullptr;
        return 0;
    }
    return TN_ERROR_UNKNOWN_BER;
}
