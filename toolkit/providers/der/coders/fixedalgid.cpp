/*
 * Carries out the encode, decode and OID-match requests for coders whose AlgorithmIdentifier never
 * varies. TarnFixedAlgIdCoder picks the operation from the code, and that operation casts the
 * untyped coderInfo to the structure belonging to it, so code and structure must agree. What
 * differs between coders comes from the TarnFixedAlgIdInfo; nothing is stored between calls. An
 * identifier the coder does not recognise returns TN_ERROR_UNKNOWN_BER without a log entry, while
 * other failures are logged through Fail.
 */
#include "providers/der/coders/fixedalgid.h"

#include <cstring>

#include "crypto/api/error.h"
#include "crypto/api/object.h"
#include "providers/der/source/dercoder.h"
#include "tn/algorithm.h"

namespace {

// Returns the status it was given, so a caller can log and leave in one statement. origin is true
// for errors detected here and false for a status handed up from another call.
int Fail(const TarnFixedAlgIdInfo& info, TnLibCtx* libCtx, const void* object, int status, bool origin, int line)
{
    TarnLogErrorFromContext(libCtx, object, status, 0, origin ? TN_LOG_ORIGIN : 0u, info.module, info.name, line,
                            nullptr);
    return status;
}

// A null pointer never matches, even with length 0 on both sides; this keeps an absent altOid from
// matching.
bool Same(const unsigned char* a, uint32_t aLength, const unsigned char* b, uint32_t bLength)
{
    return a && b && aLength == bLength && memcmp(a, b, aLength) == 0;
}

}  // namespace

int TarnFixedAlgIdEncode(const TarnFixedAlgIdInfo& info, void* object, void* coderInfo)
{
    auto* enc = static_cast<TnDerCoderEncodeInfo*>(coderInfo);
    TnLibCtx* libCtx = enc ? enc->libCtx : nullptr;
    if (object || (enc && enc->object)) return Fail(info, libCtx, nullptr, TN_ERROR_NON_NULL_ARG, true, __LINE__);
    if (!enc || !enc->outLength) return Fail(info, libCtx, nullptr, TN_ERROR_NULL_ARG, true, __LINE__);
    *enc->outLength = info.encodingLength;
    // The length is already stored at this point, so a call with a null output learns the size
    // from this failure: 11 for SHA-1.
    if (!enc->output || enc->outputSize < info.encodingLength)
        return Fail(info, libCtx, nullptr, TN_ERROR_BUFFER_TOO_SMALL, true, __LINE__);
    memcpy(enc->output, info.encoding, info.encodingLength);
    return TN_SUCCESS;
}

int TarnFixedAlgIdDecode(const TarnFixedAlgIdInfo& info, void* object, void* coderInfo)
{
    auto* dec = static_cast<TnDerCoderDecodeInfo*>(coderInfo);
    if (!dec) return Fail(info, nullptr, nullptr, TN_ERROR_NULL_ARG, true, __LINE__);
    // Only input kind 807 passes a handle; for the key and parameter kinds the object argument is
    // the object itself and must not be read as a handle.
    if (dec->inputKind != TN_DER_INPUT_ALG_ID) return TN_ERROR_UNKNOWN_BER;
    auto** handle = static_cast<TnAlgorithmObject**>(object);
    if (!handle || !*handle) return Fail(info, nullptr, nullptr, TN_ERROR_NULL_ARG, true, __LINE__);
    auto* algId = static_cast<Asn1AlgorithmId*>(dec->decoded);
    if (!algId || !algId->oid) return TN_ERROR_UNKNOWN_BER;
    // Only the OID is compared; the parameters are not looked at, so an identifier without the
    // NULL decodes too.
    if (!Same(algId->oid->data, algId->oid->length, info.oid, info.oidLength) &&
        !Same(algId->oid->data, algId->oid->length, info.altOid, info.altOidLength))
        return TN_ERROR_UNKNOWN_BER;
    // Read the context before the destroy, because it comes from the old object.
    TnLibCtx* libCtx = TarnObjectLibCtx(*handle);
    TnDestroyAlgorithmObject(handle);
    int status = TnCreateAlgorithmObject(libCtx, info.impl, info.implInfo, handle);
    if (status == TN_SUCCESS && info.finish) {
        status = info.finish(*handle);
        // An object that finish rejected is destroyed, so the caller is not left with a partly set
        // up algorithm.
        if (status != TN_SUCCESS) TnDestroyAlgorithmObject(handle);
    }
    if (status != TN_SUCCESS) return Fail(info, libCtx, nullptr, status, false, __LINE__);
    return TN_SUCCESS;
}

int TarnFixedAlgIdMatch(const TarnFixedAlgIdInfo& info, void* object, void* coderInfo)
{
    auto* match = static_cast<TnDerCoderMatchInfo*>(coderInfo);
    TnLibCtx* libCtx = match ? match->libCtx : nullptr;
    if (object) return Fail(info, libCtx, nullptr, TN_ERROR_NON_NULL_ARG, true, __LINE__);
    if (!match || !match->outAlgorithm || !match->oid)
        return Fail(info, libCtx, nullptr, TN_ERROR_NULL_ARG, true, __LINE__);
    // altOid is not consulted here: a second OID can be decoded but gives no match.
    if (!Same(match->oid, match->oidLength, info.oid, info.oidLength)) return TN_ERROR_UNKNOWN_BER;
    *match->outAlgorithm = info.algorithmNumber;
    match->further1 = nullptr;
    match->further2 = reinterpret_cast<void*>(info.digestImpl);
    return TN_SUCCESS;
}

int TarnFixedAlgIdCoder(const TarnFixedAlgIdInfo& info, void* coderInfo, void* object, int code)
{
    switch (code) {
        case TN_DER_CODER_ENCODE:
            return TarnFixedAlgIdEncode(info, object, coderInfo);
        case TN_DER_CODER_DECODE:
            return TarnFixedAlgIdDecode(info, object, coderInfo);
        case TN_DER_CODER_MATCH_OID:
            return TarnFixedAlgIdMatch(info, object, coderInfo);
        default:
            return TN_ERROR_UNKNOWN_BER;
    }
}
