// AlgorithmIdentifiers of AES in CBC mode.
#include "providers/der/source/dercoder.h"
#include "tn/dercoders.h"
#include "tn/symmetric.h"

namespace {

// Provides three coders for AES-CBC algorithm identifiers. Each entry point hands a constant table
// to the shared TarnDerCoderBlockCipher, which does the work; the table ties an OID to an
// algorithm number, a cipher and mode byte, and the matching algorithm and key parameter
// functions.
const unsigned char kOidAes128Cbc[9] = {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x01, 0x02};
const unsigned char kOidAes256Cbc[9] = {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x01, 0x2A};

constexpr uint8_t kCipherAes = 17;
constexpr uint8_t kModeCbcPad = 0x82;
constexpr uint8_t kModeCbc = 0x22;

const TarnDerBlockCipherInfo kAes128CbcPad{kOidAes128Cbc, sizeof kOidAes128Cbc, TN_DER_ALG_AES128_CBC, kCipherAes,
                                           kModeCbcPad,   TnAlgorithmImplAES,   TnKeyParamAES};
const TarnDerBlockCipherInfo kAes256CbcPad{kOidAes256Cbc, sizeof kOidAes256Cbc, TN_DER_ALG_AES256_CBC, kCipherAes,
                                           kModeCbcPad,   TnAlgorithmImplAES,   TnKeyParamAES};
// Shares its OID and algorithm number with the padded AES-256 table and differs only in the mode
// byte, so the OID alone cannot tell these two coders apart.
const TarnDerBlockCipherInfo kAes256Cbc{kOidAes256Cbc, sizeof kOidAes256Cbc, TN_DER_ALG_AES256_CBC, kCipherAes,
                                        kModeCbc,      TnAlgorithmImplAES,   TnKeyParamAES};

}  // namespace

int TnDerCoderAES128CBCPad(void* coderInfo, void* object, int code)
{
    return TarnDerCoderBlockCipher(code, object, coderInfo, &kAes128CbcPad);
}

int TnDerCoderAES256CBCPad(void* coderInfo, void* object, int code)
{
    return TarnDerCoderBlockCipher(code, object, coderInfo, &kAes256CbcPad);
}

int TnDerCoderAES256CBC(void* coderInfo, void* object, int code)
{
    return TarnDerCoderBlockCipher(code, object, coderInfo, &kAes256Cbc);
}
