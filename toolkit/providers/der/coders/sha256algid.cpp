// AlgorithmIdentifier of SHA-256.
#include "providers/der/coders/fixedalgid.h"
#include "tn/dercoders.h"
#include "tn/symmetric.h"

namespace {

// These nine bytes appear again inside kAlgIdSha256. The first table is what input is compared
// with, the second is what gets written, so they have to stay in step.
const unsigned char kOidSha256[9] = {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01};
const unsigned char kAlgIdSha256[15] = {0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                        0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00};

// The sizes are taken with sizeof, so a sizing call reports 15. The null altOid leaves a single
// accepted OID, and the null finish means the created object is returned as it is.
const TarnFixedAlgIdInfo kSha256{"providers/der/algorithms/sha256algid",
                                 "TnDerCoderSHA256",
                                 kAlgIdSha256,
                                 sizeof kAlgIdSha256,
                                 kOidSha256,
                                 sizeof kOidSha256,
                                 nullptr,
                                 0,
                                 TN_DER_ALG_SHA256,
                                 TnAlgorithmImplSHA256,
                                 TnAlgorithmImplSHA256,
                                 nullptr,
                                 nullptr};

}  // namespace

int TnDerCoderSHA256(void* coderInfo, void* object, int code)
{
    return TarnFixedAlgIdCoder(kSha256, coderInfo, object, code);
}
