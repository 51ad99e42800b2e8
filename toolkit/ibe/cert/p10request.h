// Internal view of certificate-request objects and the PKCS#10 builders.
#ifndef TARN_IBE_CERT_P10REQUEST_H
#define TARN_IBE_CERT_P10REQUEST_H

#include <openssl/asn1t.h>

#include <cstdint>

#include "crypto/api/object.h"
#include "providers/der/source/dercoder.h"
#include "tn/cert.h"
#include "tn/certreq.h"

struct TnCertRequestObject {
    TarnObjectHeader header;
    TnMpIntCtx* mpCtx;       // owned
    TnItem der;              // owned; read by key acquisition
    TnKeyObject* publicKey;  // owned
};

// CertificationRequestInfo ::= SEQUENCE { version INTEGER, name, pubKey, attributes [0] }, the last
// three held as complete elements.
struct Asn1P10RequestInfo {
    ASN1_INTEGER* version;
    Asn1Encoded* name;
    Asn1Encoded* pubKey;
    Asn1Encoded* attributes;
};
DECLARE_ASN1_FUNCTIONS(Asn1P10RequestInfo)

// CertificationRequest ::= SEQUENCE { requestInfo (complete element), sigAlgId, signature BIT STRING }
struct Asn1P10Request {
    Asn1Encoded* requestInfo;
    Asn1AlgorithmId* sigAlgId;
    ASN1_BIT_STRING* signature;
};
DECLARE_ASN1_FUNCTIONS(Asn1P10Request)

// The DER of a generated or set request (owned by the object), for the key-server request.
int TarnGetCertRequestDer(TnCertRequestObject* request, const unsigned char** outDer, uint32_t* outLength);

int BuildP10DsaRequestAlloc(TnLibCtx* libCtx, TarnSurrenderRecord* surrender, TnIdentityObject* identity,
                            TnKeyObject* publicKey, TnKeyObject* privateKey, TnRandomObject* random,
                            unsigned char** outDer, uint32_t* outLength);
// Name ::= one RDN with one commonName attribute, T61String value.
int BuildSubjectNameAlloc(TnLibCtx* libCtx, const char* commonName, uint32_t length, unsigned char** outDer,
                          uint32_t* outLength);
// [0] { extensionRequest { { identity-encoding extension, critical, PrintableString of Base64 } } }
int BuildRequestAttributesAlloc(const unsigned char* encoding, uint32_t encodingLength, TnLibCtx* libCtx,
                                unsigned char** outDer, uint32_t* outLength);

#endif  // TARN_IBE_CERT_P10REQUEST_H
