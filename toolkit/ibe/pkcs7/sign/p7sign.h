// Internal interface of the signed-data types: signers given as a key and certificate bytes, and
// the certificate-chain check that verification asks for each signer.
#ifndef IBE_PKCS7_SIGN_P7SIGN_H
#define IBE_PKCS7_SIGN_P7SIGN_H

#include <cstdint>

#include "ibe/api/p7obj.h"
#include "ibe/district/distobj.h"
#include "tn/cert.h"

// Set only, on a signed-data writer in the created state: adds a signer with its DSA private key
// (a reference is taken) and its certificate's DER (copied). This is the form the certificate-
// object parameter reduces to.
struct TarnP7SignerKeyCert {
    TnKeyObject* privateKey;
    const unsigned char* certDer;
    uint32_t certDerLength;
};
int TarnPkcs7ParamSignerKeyCertDer(void* object, void* info, int code);

// A chain check that replaces the district-based one for a reader whose caller decides trust
// itself (for example by pinning the one certificate a parameter block must be signed with):
// *outTrusted 1 when the certificate is to be trusted. The check records its own reasons; a
// non-zero return is a failure of the machinery.
typedef int (*TarnP7ChainCheck)(void* checkCtx, TnPkcs7Object* reader, uint32_t signer, const unsigned char* certDer,
                                uint32_t certDerLength, const TarnP7VerifyArgs* args, int* outTrusted);
int TarnP7SetChainCheck(TnPkcs7Object* reader, TarnP7ChainCheck check, void* checkCtx);

// Hashing the content beside an enveloped-data writer's encryption. After TarnP7SignedDeferDigest
// the writer's next update that emits content leaves the content's digest undone and keeps where
// those bytes lie in that call's output; TarnP7SignedTakeDeferred hands out the digest object and
// the bytes (none when nothing was deferred) and ends the deferral. The caller must digest exactly
// those bytes, before the writer's next call, while the output is still intact. Both answer
// TN_ERROR_INVALID_P7_OBJ for anything but a signed-data writer.
int TarnP7SignedDeferDigest(TnPkcs7Object* writer);
int TarnP7SignedTakeDeferred(TnPkcs7Object* writer, TnAlgorithmObject** digest, const unsigned char** bytes,
                             uint32_t* length);

// Where verification finds the district that issued a signer's certificate (with its trusted
// certificates) and what the certificate says of it. The default takes the district named in the
// certificate's identity and obtains its parameters (TarnDistrictObjectFromCert); a reader may be
// given another source, for example one that already holds the district.
typedef int (*TarnP7SignerDistrict)(void* findCtx, TnPkcs7Object* reader, TnCertObject* cert,
                                    TnCertDistrictInfo* outRecord, TnDistrictObject** outDistrict);
int TarnP7SetSignerDistrict(TnPkcs7Object* reader, TarnP7SignerDistrict find, void* findCtx);

// The DER of the certificate that a finished signed reader's signer at index carries (owned by
// the reader). TN_ERROR_GET_INFO_UNAVAILABLE before the reader finished, past the signers, or when
// the message holds no certificate for that signer.
int TarnP7GetSignerCertDer(TnPkcs7Object* reader, uint32_t index, const unsigned char** der, uint32_t* length);

// The identity of a signed writer's signer, still owned by the writer. TN_ERROR_NO_ID_AT_INDEX for
// another object, an index past the signers or a signer given without identity.
int TarnGetSignerIdObjRef(TnPkcs7Object* object, uint32_t index, TnIdentityObject** outIdentity);

// The fixed parts that writer and reader share.
extern const unsigned char kTarnP7Sha1AlgId[11];     // 30 09 06 05 2B 0E 03 02 1A 05 00
extern const unsigned char kTarnP7DsaSha1AlgId[11];  // 30 09 06 07 2A 86 48 CE 38 04 03
extern const unsigned char kTarnP9ContentType[9];    // 1.2.840.113549.1.9.3
extern const unsigned char kTarnP9MessageDigest[9];  // 1.2.840.113549.1.9.4
extern const unsigned char kTarnP9SigningTime[9];    // 1.2.840.113549.1.9.5

#endif  // IBE_PKCS7_SIGN_P7SIGN_H
