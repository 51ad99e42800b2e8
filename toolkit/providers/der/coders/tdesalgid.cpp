// AlgorithmIdentifier of triple DES (EDE) in CBC mode, kept for the stored formats that use it.
#include "providers/der/source/dercoder.h"
#include "tn/dercoders.h"
#include "tn/symmetric.h"

namespace {

const unsigned char kOid3DesEdeCbc[8] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x03, 0x07};

const TarnDerBlockCipherInfo k3DesEdeCbcPad{kOid3DesEdeCbc, sizeof kOid3DesEdeCbc,  TN_DER_ALG_3DES_EDE_CBC, 19,
                                            0x82,           TnAlgorithmImpl3DESEDE, TnKeyParamTripleDES};

}  // namespace

int TnDerCoder3DESEDEwCBCPad(void* coderInfo, void* object, int code)
{
    return TarnDerCoderBlockCipher(code, object, coderInfo, &k3DesEdeCbcPad);
}
