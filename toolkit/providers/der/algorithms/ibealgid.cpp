// Algorithm identifiers of identity-based encryption: BF type-1, and BF type-1 with SHA-256.
// Both are constants (NULL parameters); on reading, parameters are not looked at.
#include <cstring>

#include "crypto/api/error.h"
#include "crypto/api/libctx.h"
#include "providers/der/algorithms/ibeder.h"
#include "tn/algorithm.h"
#include "tn/ibe.h"
#include "tn/symmetric.h"

// Writes, recognises and reads back the algorithm identifiers of two identity-based encryption
// schemes. The two public coders each pass a constant table row to one shared routine, which
// switches on the request code: encode yields a fixed 17-octet identifier, decode replaces the
// caller's algorithm object with a fresh one, and the OID match returns an algorithm number. Input
// meant for another coder gets TN_ERROR_UNKNOWN_BER without a log entry, while misuse of a call is
// logged first.
static constexpr const char* kTarnModule = "providers/der/algorithms/ibealgid";

namespace {

// One row per scheme. The encode branch has room for exactly 11 OID octets, so a row with another
// oidLength would need its fixed header and buffer changed too.
struct IbeAlgIdInfo {
    const char* name;
    const unsigned char* oid;  // the OID written
    uint32_t oidLength;
    const unsigned char* altOid;  // a further OID accepted on reading, or null
    uint32_t altOidLength;
    uint32_t algorithmNumber;
    bool withDigest;
};

// The 10-octet alternative is accepted on reading and matching, but encode writes the 11-octet
// OID, so an identifier read in the alternative form is written back in the main one.
const IbeAlgIdInfo kBF{"TnDerCoderBFType1IBE",  kOidIbeBF, sizeof kOidIbeBF, kOidIbeBFAlt, sizeof kOidIbeBFAlt,
                       TN_DER_ALG_BF_TYPE1_IBE, false};
const IbeAlgIdInfo kBFSHA256{"TnDerCoderBFType1IBEwSHA256",
                             kOidIbeBFSHA256,
                             sizeof kOidIbeBFSHA256,
                             nullptr,
                             0,
                             TN_DER_ALG_BF_TYPE1_IBE_SHA256,
                             true};

bool Matches(const IbeAlgIdInfo& info, const unsigned char* oid, uint32_t length)
{
    // Lengths are compared before memcmp, so neither array is read past its end and an OID that is
    // a mere prefix of another does not match.
    if (!oid) return false;
    if (length == info.oidLength && memcmp(oid, info.oid, length) == 0) return true;
    return info.altOid && length == info.altOidLength && memcmp(oid, info.altOid, length) == 0;
}

int Fail(TnLibCtx* libCtx, const void* object, int status, bool origin, const IbeAlgIdInfo& info, int line)
{
    TarnLogErrorFromContext(libCtx, object, status, 0, origin ? TN_LOG_ORIGIN : 0u, kTarnModule, info.name, line,
                            nullptr);
    return status;
}

int IbeAlgIdCoder(void* coderInfo, void* object, int code, const IbeAlgIdInfo& info)
{
    switch (code) {
        case TN_DER_CODER_ENCODE: {
            auto* enc = static_cast<TnDerCoderEncodeInfo*>(coderInfo);
            TnLibCtx* libCtx = enc ? enc->libCtx : nullptr;
            // An encode request would carry its object in enc->object, and a constant identifier
            // has none, so both object arguments must be null.
            if (object) return Fail(libCtx, nullptr, TN_ERROR_NON_NULL_ARG, true, info, __LINE__);
            if (!enc || !enc->outLength) return Fail(libCtx, nullptr, TN_ERROR_NULL_ARG, true, info, __LINE__);
            if (enc->object) return Fail(libCtx, nullptr, TN_ERROR_NON_NULL_ARG, true, info, __LINE__);
            // SEQUENCE { OID, NULL }: 2 + (2 + 11) + 2 octets.
            unsigned char der[17] = {0x30, 0x0F, 0x06, 0x0B};
            // In the header, 0x0B counts the 11 OID octets and 0x0F is 13 for the OID element plus
            // 2 for the NULL; the OID fills der[4] to der[14].
            memcpy(der + 4, info.oid, info.oidLength);
            der[15] = 0x05;
            der[16] = 0x00;
            *enc->outLength = sizeof der;
            // The length is already stored at this point, so a caller can pass a null output and
            // learn from the error return that 17 octets are needed.
            if (!enc->output || enc->outputSize < sizeof der)
                return Fail(libCtx, nullptr, TN_ERROR_BUFFER_TOO_SMALL, true, info, __LINE__);
            memcpy(enc->output, der, sizeof der);
            return 0;
        }
        case TN_DER_CODER_DECODE: {
            auto* dec = static_cast<TnDerCoderDecodeInfo*>(coderInfo);
            // Other input kinds hand over a key or parameter object, not an algorithm handle.
            if (!dec || dec->inputKind != TN_DER_INPUT_ALG_ID) return TN_ERROR_UNKNOWN_BER;
            auto** handle = static_cast<TnAlgorithmObject**>(object);
            if (!handle || !*handle) return Fail(nullptr, nullptr, TN_ERROR_NULL_ARG, true, info, __LINE__);
            auto* algId = static_cast<Asn1AlgorithmId*>(dec->decoded);
            if (!algId || !algId->oid || !Matches(info, algId->oid->data, algId->oid->length))
                return TN_ERROR_UNKNOWN_BER;
            // The context comes from the old object, so it must be fetched before that object is
            // destroyed.
            TnLibCtx* libCtx = TarnObjectLibCtx(*handle);
            // The half-built object goes; the caller's library context keeps its own reference.
            TnDestroyAlgorithmObject(handle);
            int status;
            if (info.withDigest) {
                TnIBEDigestInfo digest{TnAlgorithmImplSHA256, nullptr};
                status = TnCreateAlgorithmObject(libCtx, TnAlgorithmImplBFType1IBEwDigest, &digest, handle);
            } else {
                status = TnCreateAlgorithmObject(libCtx, TnAlgorithmImplBFType1IBE, nullptr, handle);
            }
            if (status) return Fail(libCtx, nullptr, status, false, info, __LINE__);
            return 0;
        }
        case TN_DER_CODER_MATCH_OID: {
            auto* match = static_cast<TnDerCoderMatchInfo*>(coderInfo);
            TnLibCtx* libCtx = match ? match->libCtx : nullptr;
            if (object) return Fail(libCtx, nullptr, TN_ERROR_NON_NULL_ARG, true, info, __LINE__);
            if (!match || !match->oid || !match->outAlgorithm)
                return Fail(libCtx, nullptr, TN_ERROR_NULL_ARG, true, info, __LINE__);
            if (!Matches(info, match->oid, match->oidLength)) return TN_ERROR_UNKNOWN_BER;
            *match->outAlgorithm = info.algorithmNumber;
            match->further1 = nullptr;
            match->further2 = nullptr;
            return 0;
        }
        default:
            return TN_ERROR_UNKNOWN_BER;
    }
}

}  // namespace

int TnDerCoderBFType1IBE(void* coderInfo, void* object, int code)
{
    return IbeAlgIdCoder(coderInfo, object, code, kBF);
}

int TnDerCoderBFType1IBEwSHA256(void* coderInfo, void* object, int code)
{
    return IbeAlgIdCoder(coderInfo, object, code, kBFSHA256);
}
