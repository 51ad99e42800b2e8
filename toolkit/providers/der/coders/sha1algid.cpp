// AlgorithmIdentifier of SHA-1.
#include "providers/der/coders/fixedalgid.h"
#include "tn/dercoders.h"
#include "tn/symmetric.h"

namespace {

// Decoding and matching compare against these bytes while encoding writes kAlgIdSha1, which
// contains them again; change both together or the coder will not read its own output.
const unsigned char kOidSha1[5] = {0x2B, 0x0E, 0x03, 0x02, 0x1A};
const unsigned char kAlgIdSha1[11] = {0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E, 0x03, 0x02, 0x1A, 0x05, 0x00};

// With altOid null, just one OID is accepted. The same Impl is reported by a match and created on
// decoding, and it needs neither info nor a finish step.
const TarnFixedAlgIdInfo kSha1{"providers/der/algorithms/sha1algid",
                               "TnDerCoderSHA1",
                               kAlgIdSha1,
                               sizeof kAlgIdSha1,
                               kOidSha1,
                               sizeof kOidSha1,
                               nullptr,
                               0,
                               TN_DER_ALG_SHA1,
                               TnAlgorithmImplSHA1,
                               TnAlgorithmImplSHA1,
                               nullptr,
                               nullptr};

}  // namespace

int TnDerCoderSHA1(void* coderInfo, void* object, int code)
{
    return TarnFixedAlgIdCoder(kSha1, coderInfo, object, code);
}
