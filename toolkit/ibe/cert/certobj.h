// Internal view of certificate objects and the X.509 helpers other modules use.
#ifndef TARN_IBE_CERT_CERTOBJ_H
#define TARN_IBE_CERT_CERTOBJ_H

#include <cstdint>

#include "crypto/api/object.h"
#include "ibe/pkcs7/common/p7asn1.h"
#include "tn/cert.h"
#include "tn/time.h"

struct TnCertObject {
    TarnObjectHeader header;
    TnMpIntCtx* mpCtx;        // owned
    TnItem der;               // owned
    TnCertText subjectCN;     // cache, owned text
    TnItem encodedId;         // cache, owned
    TnCertText districtName;  // cache, owned text
    TnCertBasicUsage usage;   // cache
    uint32_t usageRead;       // 1 once usage holds a keyUsage value
    Asn1X509Cert* decoded;    // owned
    TnKeyObject* publicKey;   // owned
    TnImplFunction impl;
    void* implInfo;
    TnDerCoder keyCoder;  // the coder that read the public key
};

int TarnCloneCertObject(void* cert, void* newHandleAddress);

// Decodes a certificate that fills der exactly. TN_ERROR_UNKNOWN_BER otherwise.
int TarnDecodeX509CertCreate(TnLibCtx* libCtx, const unsigned char* der, uint32_t derLength, Asn1X509Cert** out);

// Mode 2: by issuer Name and serial bytes over the whole list; other modes: by subject Name bytes
// from *startIndex on (which receives the index of the match). TN_ERROR_ENTRY_NOT_FOUND.
#define TARN_FIND_CERT_BY_ISSUER_SERIAL 2
int TarnFindCertByReference(TnLibCtx* libCtx, int mode, const unsigned char* name, uint32_t nameLength,
                            const unsigned char* serial, uint32_t serialLength, uint32_t* startIndex,
                            const TnCertList* list, TnCertObject** outCert);

// The identity encoding the certificate carries (two-call sizing, cached in the object).
int TarnGetEncodedIdFromCert(TnCertObject* cert, unsigned char* output, uint32_t outputSize, uint32_t* outLength);

// A Validity element that fills its length exactly: two UTCTime or GeneralizedTime values.
int TarnReadX509Validity(TnLibCtx* libCtx, const unsigned char* validity, uint32_t length, TnTime* outNotBefore,
                         TnTime* outNotAfter);

// A DER DSA signature (SEQUENCE, one-byte length 24 to 70) whose trailing zero bytes were dropped,
// restored to its declared size in a new block (TnFree). TN_ERROR_INVALID_INPUT otherwise.
int TarnFixDSASignatureBitStringAlloc(TnLibCtx* libCtx, const unsigned char* signature, uint32_t length,
                                      unsigned char** outBytes, uint32_t* outLength);

// Whether the certificate's public key belongs to the private key: *outResult 0 when it does,
// -1 when it does not.
int TarnCheckDSAKeyAndCert(TnKeyObject* privateKey, TnCertObject* cert, TnRandomObject* random, int* outResult);

// Release of a key's partner certificate (installed by TnKeyParamPartnerCert).
void TarnReleasePartnerCert(TnKeyObject* key, void* cert);

// The extension of the decoded certificate with the given identifier (content bytes), or null.
const Asn1X509Extension* TarnFindCertExtension(const Asn1X509Cert* decoded, const unsigned char* oid,
                                               uint32_t oidLength);
// The basicConstraints of a decoded certificate: cA and the path length (TN_CERT_PATH_LENGTH_NONE
// without one). Absent extension: cA 0. Malformed: TN_ERROR_INVALID_ENCODING.
int TarnReadBasicConstraints(const Asn1X509Cert* decoded, uint32_t* outCa, uint32_t* outPathLength);
// The 16-bit key usage (first byte << 8 | second byte); *outPresent 0 without the extension.
// Malformed (see TarnDecodeKeyUsage): TN_ERROR_INVALID_ENCODING.
int TarnReadKeyUsage(const Asn1X509Cert* decoded, uint32_t* outUsage, int* outPresent);
// The 16-bit key usage of a keyUsage extension's value, a BIT STRING of one or two usage bytes
// whose unused-bits count is at most 7 and whose unused bits are zero (DER); *outBytes (when
// given) the number of usage bytes. Anything else: TN_ERROR_INVALID_ENCODING.
int TarnDecodeKeyUsage(const unsigned char* value, uint32_t length, uint32_t* outUsage, uint32_t* outBytes);

#endif  // TARN_IBE_CERT_CERTOBJ_H
