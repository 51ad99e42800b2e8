// AlgorithmIdentifier of DSA with SHA-1 (no parameters). Kept for the signed formats that use it.
#include "crypto/algorithms/dsa/dsa.h"
#include "providers/der/coders/fixedalgid.h"
#include "tn/dercoders.h"
#include "tn/dsa.h"
#include "tn/symmetric.h"

namespace {

// Describes DSA with SHA-1 as one constant table and leaves the work to the shared
// TarnFixedAlgIdCoder. The entry point only filters decode requests first.
const unsigned char kOidDsaWithSha1[7] = {0x2A, 0x86, 0x48, 0xCE, 0x38, 0x04, 0x03};
const unsigned char kOidDsa[7] = {0x2A, 0x86, 0x48, 0xCE, 0x38, 0x04, 0x01};
// A SEQUENCE of 9 octets that holds tag 06, length 7 and the same seven octets as kOidDsaWithSha1,
// with nothing after them for parameters. The two arrays must be changed together.
const unsigned char kAlgIdDsaWithSha1[11] = {0x30, 0x09, 0x06, 0x07, 0x2A, 0x86, 0x48, 0xCE, 0x38, 0x04, 0x03};

uint32_t kDerFormat = TN_DSA_SIGNATURE_DER;

const TarnFixedAlgIdInfo kDsaWithSha1{"providers/der/algorithms/dsaalgid",
                                      "TnDerCoderDSAwSHA1",
                                      kAlgIdDsaWithSha1,
                                      sizeof kAlgIdDsaWithSha1,
                                      kOidDsaWithSha1,
                                      sizeof kOidDsaWithSha1,
                                      kOidDsa,
                                      sizeof kOidDsa,
                                      TN_DER_ALG_DSA_WITH_SHA1,
                                      TnAlgorithmImplSHA1,
                                      TnAlgorithmImplDSASignVerify,
                                      &kDerFormat,
                                      TarnDsaFixDigestSHA1};

}  // namespace

int TnDerCoderDSAwSHA1(void* coderInfo, void* object, int code)
{
    if (code == TN_DER_CODER_DECODE) {
        // A missing handle or another input kind is simply not this coder's job.
        auto* dec = static_cast<TnDerCoderDecodeInfo*>(coderInfo);
        // For decoding, object is the address of an algorithm handle and not the handle itself, so
        // both levels are tested before the shared coder runs.
        auto** handle = static_cast<TnAlgorithmObject**>(object);
        if (!dec || dec->inputKind != TN_DER_INPUT_ALG_ID || !handle || !*handle) return TN_ERROR_UNKNOWN_BER;
    }
    return TarnFixedAlgIdCoder(kDsaWithSha1, coderInfo, object, code);
}
