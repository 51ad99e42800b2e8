// Internal interface of the signed-data types: signers given as a key and certificate bytes, and
// the certificate-chain check that verification asks for each signer.
#ifndef IBE_PKCS7_SIGN_P7SIGN_H
#define IBE_PKCS7_SIGN_P7SIGN_H

#include <cstdint>

#include "ibe/api/p7obj.h"

// Set only, on a signed-data writer in the created state: adds a signer with its DSA private key
// (a reference is taken) and its certificate's DER (copied). This is the form the certificate-
// object parameter reduces to.
struct TarnP7SignerKeyCert {
    TnKeyObject* privateKey;
    const unsigned char* certDer;
    uint32_t certDerLength;
};
int TarnPkcs7ParamSignerKeyCertDer(void* object, void* info, int code);

// The chain check of one signer's certificate: *outTrusted 1 when the certificate verifies to a
// trusted certificate. Failures are recorded with TarnP7RecordVerifyFailure by the check itself;
// a non-zero return is a failure of the machinery. Without a check installed no signer is
// trusted (reason TN_VFY_FAIL_REASON_DIST_UNTRUSTED).
typedef int (*TarnP7ChainCheck)(void* checkCtx, TnPkcs7Object* reader, uint32_t signer, const unsigned char* certDer,
                                uint32_t certDerLength, const TarnP7VerifyArgs* args, int* outTrusted);
int TarnP7SetChainCheck(TnPkcs7Object* reader, TarnP7ChainCheck check, void* checkCtx);

// The fixed parts that writer and reader share.
extern const unsigned char kTarnP7Sha1AlgId[11];     // 30 09 06 05 2B 0E 03 02 1A 05 00
extern const unsigned char kTarnP7DsaSha1AlgId[11];  // 30 09 06 07 2A 86 48 CE 38 04 03
extern const unsigned char kTarnP9ContentType[9];    // 1.2.840.113549.1.9.3
extern const unsigned char kTarnP9MessageDigest[9];  // 1.2.840.113549.1.9.4
extern const unsigned char kTarnP9SigningTime[9];    // 1.2.840.113549.1.9.5

#endif  // IBE_PKCS7_SIGN_P7SIGN_H
