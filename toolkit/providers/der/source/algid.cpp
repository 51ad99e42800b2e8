// AlgorithmIdentifier encoding and decoding, and the generic operations on coder lists.
#include <openssl/asn1t.h>

#include <cstring>

#include "crypto/api/algobj.h"
#include "crypto/api/error.h"
#include "crypto/api/libctx.h"
#include "providers/der/source/dercoder.h"
#include "providers/der/source/derlog.h"
#include "tn/memory.h"

// Builds and parses AlgorithmIdentifier structures and runs lists of DER coders over them. A
// caller's own coder list takes precedence over the one stored in the library context, and
// TarnResolveDerCoders makes that choice for both lookup paths. Those paths offer the data to the
// coders in list order and go on only while the answer is TN_ERROR_UNKNOWN_BER, so any other
// status, success or failure, ends the search. The encoding side reports the needed length even
// when the buffer is missing or too small.
static constexpr const char* kTarnModule = "providers/der/source/algid";

// The parameters are kept as one whole element, header included, so their type needn't be known
// here. When they are absent the pointer stays null.
ASN1_SEQUENCE(Asn1AlgorithmId) =
    {
        ASN1_SIMPLE(Asn1AlgorithmId, oid, Asn1ObjectId),
        ASN1_OPT(Asn1AlgorithmId, params, Asn1Encoded),
} ASN1_SEQUENCE_END(Asn1AlgorithmId) IMPLEMENT_ASN1_FUNCTIONS(Asn1AlgorithmId)

        ASN1_SEQUENCE(Asn1CFBParams) =
            {
                ASN1_SIMPLE(Asn1CFBParams, iv, ASN1_OCTET_STRING),
                ASN1_SIMPLE(Asn1CFBParams, transfer, ASN1_INTEGER),
} ASN1_SEQUENCE_END(Asn1CFBParams) IMPLEMENT_ASN1_FUNCTIONS(Asn1CFBParams)

                int TarnResolveDerCoders(TnLibCtx * libCtx, TnDerCoder* coders, uint32_t count, TnDerCoder** outCoders,
                                         uint32_t* outCount)
{
    // Both the pointer and a nonzero count are needed to use the caller's list. A list with count
    // 0 falls through to the context's list.
    if (coders && count) {
        *outCoders = coders;
        *outCount = count;
        return 0;
    }
    // The result is a view of the context's own array, not a copy, so the caller doesn't free it.
    auto* list = static_cast<TarnLibCtxFunctionList*>(TarnGetLibCtxInfo(libCtx, TN_LIBCTX_INFO_DER_CODERS));
    if (!list || !list->entries || list->count == 0) {
        TARN_LOG_ORIGIN(libCtx, nullptr, TN_ERROR_NO_DER_CODERS);
        return TN_ERROR_NO_DER_CODERS;
    }
    *outCoders = reinterpret_cast<TnDerCoder*>(list->entries);
    *outCount = list->count;
    return 0;
}

// Fills a temporary structure, measures it, and writes it only if it fits. A 9-octet identifier
// with NULL parameters takes 11 + 2 octets of contents and a 2-octet header, 15 in all.
int TarnEncodeAlgId(TnLibCtx* libCtx, const unsigned char* oid, uint32_t oidLength, const unsigned char* params,
                    uint32_t paramsLength, int nullIfAbsent, unsigned char* output, uint32_t outputSize,
                    uint32_t* outLength)
{
    // A complete DER NULL element, header included, because the params field stores whole
    // elements.
    static const unsigned char kNull[] = {0x05, 0x00};
    if (!oid || !oidLength || !outLength) {
        TARN_LOG_ORIGIN(libCtx, nullptr, TN_ERROR_NULL_ARG);
        return TN_ERROR_NULL_ARG;
    }
    Asn1AlgorithmId* algId = Asn1AlgorithmId_new();
    if (!algId) {
        TARN_LOG_ORIGIN(libCtx, nullptr, TN_ERROR_MEMORY);
        return TN_ERROR_MEMORY;
    }
    int status = 0;
    if (!TarnAsn1StringSetData(algId->oid, oid, oidLength)) status = TN_ERROR_MEMORY;
    if (!status) {
        if (params && paramsLength) {
            if (!TarnAsn1StringSetDataAlloc(&algId->params, params, paramsLength)) status = TN_ERROR_MEMORY;
        } else if (nullIfAbsent) {
            // Without parameters and without nullIfAbsent, params stays null and the field is left
            // out of the sequence.
            if (!TarnAsn1StringSetDataAlloc(&algId->params, kNull, sizeof kNull)) status = TN_ERROR_MEMORY;
        }
    }
    int length = 0;
    if (!status) {
        length = i2d_Asn1AlgorithmId(algId, nullptr);
        if (length <= 0) status = TN_ERROR_INVALID_INPUT;
    }
    if (!status) {
        *outLength = static_cast<uint32_t>(length);
        // The length has been stored by now, so a call with a null output works as a size query
        // that ends in the too-small status.
        if (!output || outputSize < static_cast<uint32_t>(length)) {
            status = TN_ERROR_BUFFER_TOO_SMALL;
        } else {
            unsigned char* p = output;
            // i2d advances the pointer it is given, so a copy is passed and output keeps its
            // value.
            if (i2d_Asn1AlgorithmId(algId, &p) != length) status = TN_ERROR_INVALID_INPUT;
        }
    }
    Asn1AlgorithmId_free(algId);
    if (status) TARN_LOG_ORIGIN(libCtx, nullptr, status);
    return status;
}

// On success the caller owns the structure and frees it with Asn1AlgorithmId_free. On failure out
// is left untouched.
int TarnDecodeAlgIdCreate(TnLibCtx* libCtx, const unsigned char* der, uint32_t derLength, Asn1AlgorithmId** out)
{
    if (!der || !derLength || !out) {
        TARN_LOG_ORIGIN(libCtx, nullptr, TN_ERROR_NULL_ARG);
        return TN_ERROR_NULL_ARG;
    }
    const unsigned char* p = der;
    Asn1AlgorithmId* algId = d2i_Asn1AlgorithmId(nullptr, &p, derLength);
    if (!algId || !algId->oid || !algId->oid->length) {
        // The free function accepts null, so this serves both a failed parse and a parsed value
        // without an identifier.
        Asn1AlgorithmId_free(algId);
        TARN_LOG_ORIGIN(libCtx, nullptr, TN_ERROR_UNKNOWN_BER);
        return TN_ERROR_UNKNOWN_BER;
    }
    *out = algId;
    return 0;
}

int TnDerEncodeAlgId(TnLibCtx* libCtx, TnDerCoder coder, void* object, unsigned char* output, uint32_t outputSize,
                     uint32_t* outLength)
{
    if (!libCtx || !coder || !outLength) {
        TARN_LOG_ORIGIN(libCtx, nullptr, TN_ERROR_NULL_ARG);
        return TN_ERROR_NULL_ARG;
    }
    // The handle is checked before it is passed to the coder, and a bad one is reported by status
    // alone, without logging.
    if (!TarnIsLibCtx(libCtx)) return TN_ERROR_INVALID_LIB_CTX;
    // A null output forces the size to 0, so a stray outputSize can't make the coder believe it
    // has room.
    TnDerCoderEncodeInfo info{libCtx, object, output, output ? outputSize : 0u, outLength};
    int status = coder(&info, nullptr, TN_DER_CODER_ENCODE);
    if (status) TARN_LOG_APPEND(libCtx, nullptr, status);
    return status;
}

int TarnDerEncodeAlgIdForward(TnLibCtx* libCtx, TnDerCoder coder, void* object, unsigned char* output,
                              uint32_t outputSize, uint32_t* outLength)
{
    return TnDerEncodeAlgId(libCtx, coder, object, output, outputSize, outLength);
}

// Finds the first OBJECT IDENTIFIER, derives from its position what kind of structure surrounds
// it, and asks the coders in turn whether they know it.
int TarnGetAlgorithmFromBer(TnLibCtx* libCtx, const unsigned char* ber, uint32_t berLength, TnDerCoder* coders,
                            uint32_t count, uint32_t* outAlgorithm, uint32_t* outCoderIndex)
{
    if (!libCtx || !ber || !berLength || !outAlgorithm) {
        TARN_LOG_ORIGIN(libCtx, nullptr, TN_ERROR_NULL_ARG);
        return TN_ERROR_NULL_ARG;
    }
    *outAlgorithm = TN_DER_ALG_NONE;
    TnDerCoder* list = nullptr;
    uint32_t listCount = 0;
    int status = TarnResolveDerCoders(libCtx, coders, count, &list, &listCount);
    if (status) {
        TARN_LOG_APPEND(libCtx, nullptr, status);
        return status;
    }

    // Walk down to the first OBJECT IDENTIFIER, counting what lies on the way.
    uint32_t counter = 1, pos = 0;
    const unsigned char* oid = nullptr;
    uint32_t oidLength = 0;
    while (!oid) {
        uint32_t tag = 0, fieldSize = 0, low = 0, high = 0;
        // Entering a SEQUENCE or skipping an element can leave pos exactly at the end, where there
        // is no further header to read.
        if (pos >= berLength)
            status = TN_ERROR_UNKNOWN_BER;
        else
            status = TarnDecodeTagAndLen(libCtx, ber + pos, berLength - pos, &tag, &fieldSize, &low, &high, 4);
        if (status) {
            TARN_LOG_APPEND(libCtx, nullptr, status);
            return status;
        }
        uint32_t header = 1 + fieldSize;
        // Computed in 64 bits because a 4-octet length plus the header could wrap around in 32.
        uint64_t whole = static_cast<uint64_t>(header) + low;
        if (tag == 0x06) {
            // Leaving the loop with oid still null leads to the unknown-BER error below.
            if (whole > berLength - pos) break;
            oid = ber + pos + header;
            oidLength = low;
            break;
        }
        if (tag == 0x30) {
            // Only the header is stepped over, so the next round reads the first element inside
            // the SEQUENCE.
            pos += header;
        } else {
            if (whole > berLength - pos) break;
            // An INTEGER adds 2 in all, which separates a leading version from plain nesting.
            if (tag == 0x02) counter += 1;
            pos += static_cast<uint32_t>(whole);
        }
        counter += 1;
    }
    if (!oid) {
        TARN_LOG_ORIGIN(libCtx, nullptr, TN_ERROR_UNKNOWN_BER);
        return TN_ERROR_UNKNOWN_BER;
    }
    // A bare AlgorithmIdentifier gives 1 + 1 = 2. SubjectPublicKeyInfo has two nested SEQUENCEs
    // and gives 3. PKCS #8 gives 5: the outer SEQUENCE makes 2, the version INTEGER 4, the inner
    // SEQUENCE 5. Counts outside 3 to 5 are treated as 2.
    uint32_t kind = (counter >= 3 && counter <= 5) ? counter : 2;

    uint32_t index = 0;
    status = TN_ERROR_UNKNOWN_BER;
    for (; index < listCount; ++index) {
        TnDerCoderMatchInfo match{libCtx, oid, oidLength, kind, outAlgorithm, nullptr, nullptr};
        status = list[index](&match, nullptr, TN_DER_CODER_MATCH_OID);
        if (status != TN_ERROR_UNKNOWN_BER) break;
    }
    // If no coder recognised the identifier, the index equals listCount, which is not a valid
    // position.
    if (outCoderIndex) *outCoderIndex = index;
    if (status) TARN_LOG_APPEND(libCtx, nullptr, status);
    return status;
}

// Sets an algorithm object from BER by parsing the identifier once and offering the parsed form to
// each coder until one takes or rejects it.
int TnAlgorithmImplAlgId(void* handleAddress, void* info, int code)
{
    auto** handle = static_cast<TnAlgorithmObject**>(handleAddress);
    TnAlgorithmObject* alg = handle ? *handle : nullptr;
    TnLibCtx* libCtx = TarnObjectLibCtx(alg);
    if (code != TN_CODE_ALGORITHM_SET) {
        TARN_LOG_ORIGIN(libCtx, alg, TN_ERROR_INVALID_TYPE);
        return TN_ERROR_INVALID_TYPE;
    }
    auto* berInfo = static_cast<TnBerInfo*>(info);
    // A null handle address or null object ends here, so the code below can dereference both.
    if (!berInfo || !berInfo->der || !berInfo->derLength || !alg) {
        TARN_LOG_ORIGIN(libCtx, alg, TN_ERROR_INVALID_ASSOCIATED_INFO);
        return TN_ERROR_INVALID_ASSOCIATED_INFO;
    }
    // Only an object whose classByte is still 0 may be set this way.
    if (alg->classByte != 0) {
        TARN_LOG_ORIGIN(libCtx, alg, TN_ERROR_INVALID_TYPE);
        return TN_ERROR_INVALID_TYPE;
    }
    TnDerCoder* list = nullptr;
    uint32_t count = 0;
    int status = TarnResolveDerCoders(libCtx, berInfo->coders, berInfo->count, &list, &count);
    Asn1AlgorithmId* algId = nullptr;
    if (!status) status = TarnDecodeAlgIdCreate(libCtx, berInfo->der, berInfo->derLength, &algId);
    if (!status) {
        status = TN_ERROR_UNKNOWN_BER;
        for (uint32_t i = 0; i < count && status == TN_ERROR_UNKNOWN_BER; ++i) {
            // The coders share one parsed structure, which is freed right after the loop, so a
            // coder has to copy what it keeps.
            TnDerCoderDecodeInfo decode{TN_DER_INPUT_ALG_ID, algId, info};
            status = list[i](&decode, handleAddress, TN_DER_CODER_DECODE);
        }
    }
    Asn1AlgorithmId_free(algId);
    if (status) {
        // The object is read through the handle again, since the coders were given its address.
        // Resetting classByte lets a later attempt pass the check above.
        if (*handle) (*handle)->classByte = 0;
        TARN_LOG_APPEND(libCtx, *handle, status);
    }
    return status;
}
