// DER structures of the identity-based parameters and private keys.
#ifndef PROVIDERS_DER_ALGORITHMS_IBEDER_H
#define PROVIDERS_DER_ALGORITHMS_IBEDER_H

#include <openssl/asn1t.h>

#include "providers/der/source/dercoder.h"
#include "tn/ibe.h"
#include "tn/mpint.h"

// Field identifier: SEQUENCE { oid, prime INTEGER }.
struct Asn1IBEFieldId {
    Asn1ObjectId* oid;
    ASN1_INTEGER* prime;
};
DECLARE_ASN1_FUNCTIONS(Asn1IBEFieldId)

// Curve: SEQUENCE { oid OPTIONAL, coeffA OCTET STRING, coeffB OCTET STRING, seed BIT STRING OPTIONAL }.
struct Asn1EcCurve {
    Asn1ObjectId* oid;
    ASN1_OCTET_STRING* coeffA;
    ASN1_OCTET_STRING* coeffB;
    ASN1_BIT_STRING* seed;
};
DECLARE_ASN1_FUNCTIONS(Asn1EcCurve)

// Elliptic-curve parameters (X9.62 shape with an optional curve OID before the coefficients).
struct Asn1EcParameters {
    ASN1_INTEGER* version;
    Asn1IBEFieldId* fieldId;
    Asn1EcCurve* curve;
    Asn1EcPoint* basePoint;
    ASN1_INTEGER* subprime;
    ASN1_INTEGER* cofactor;
};
DECLARE_ASN1_FUNCTIONS(Asn1EcParameters)

// The toolkit's BF form, with its OID inside.
struct Asn1IBEParams {
    ASN1_INTEGER* version;  // optional, never written
    Asn1ObjectId* oid;
    Asn1EcPoint* pubPoint;
    Asn1EcParameters* ecParams;
};
DECLARE_ASN1_FUNCTIONS(Asn1IBEParams)

// The BF form found inside district parameters.
struct Asn1BFIETFParams {
    Asn1EcParameters* ecParams;
    Asn1EcPoint* pubPoint;
};
DECLARE_ASN1_FUNCTIONS(Asn1BFIETFParams)

// The BB form.
struct Asn1BBParams {
    Asn1EcParameters* ecParams;
    Asn1EcPoint* pubPointAlpha;
    Asn1EcPoint* pubPointBeta;
    Asn1EcPoint* pubPointGamma;
};
DECLARE_ASN1_FUNCTIONS(Asn1BBParams)

// Private point: SEQUENCE { format OID, value OCTET STRING }.
struct Asn1IBEPrivateData {
    Asn1ObjectId* format;
    ASN1_OCTET_STRING* value;
};
DECLARE_ASN1_FUNCTIONS(Asn1IBEPrivateData)

// SEQUENCE { version INTEGER OPTIONAL, privateData, pubKey ANY OPTIONAL (the identity encoding
// verbatim), pubKeyDigest [0] IMPLICIT ANY OPTIONAL (never written) }.
struct Asn1IBEPrivateKey {
    ASN1_INTEGER* version;
    Asn1IBEPrivateData* privateData;
    Asn1Encoded* pubKey;
    Asn1Encoded* pubKeyDigest;
};
DECLARE_ASN1_FUNCTIONS(Asn1IBEPrivateKey)

// Builds a BF private key's bare DER (version 2, the point as 0x04, x, y in primeLength octets
// each, the identity encoding as is) into the key's encoding cache; nothing to do when it is
// filled.
int TarnEncodeIBEPrivateKeyData(TnKeyObject* key, uint32_t primeLength, const TnBFType1IBEPrivateKeyInfo* record);
// A newly allocated point (one block, free with TnFree) from a decoded private-data element: the
// two-coordinate format (2n + 1 octets), or the one-coordinate format (a compressed x of n + 1
// octets, or y alone in n octets). TN_ERROR_UNKNOWN_BER for anything else.
int TarnIBEPriPointFromEncodingAlloc(TnLibCtx* libCtx, TnParameterObject* params, const Asn1IBEPrivateData* data,
                                     TnIBEPoint** outPoint);
// The parameter object of a decoded private key: from its parameter DER when there is one, else the
// BF set of the district the identity names (obtained through the library context's storage and
// transport). Neither: TN_ERROR_UNKNOWN_BER.
int ParamObjectFromEncodingCreate(const unsigned char* paramDer, TnLibCtx* libCtx, TnMpIntCtx* mpCtx,
                                  uint32_t paramDerLength, const unsigned char* identity, uint32_t identityLength,
                                  void* callerInfo, TnParameterObject** outParams);

// Content octets of the toolkit's identifiers under 2.16.840.1.114334.1.
extern const unsigned char kOidIbeParamsBF[11];     // .1.1.1.1   toolkit BF parameter form
extern const unsigned char kOidIbeParamsIETF[11];   // .1.2.8.1   BF form in district data
extern const unsigned char kOidIbeParamsBB[11];     // .1.2.8.2   BB form
extern const unsigned char kOidIbePriPointXY[11];   // .1.2.1.2   private point, both coordinates
extern const unsigned char kOidIbePriPointOne[11];  // .1.2.1.1   private point, one coordinate
extern const unsigned char kOidIbePrivateKey[10];   // .1.2.5     PKCS#8 algorithm of BF private keys
extern const unsigned char kOidIbeBF[11];           // .1.1.2.1   BF type-1 encryption
extern const unsigned char kOidIbeBFAlt[10];        // .1.1.1     accepted on reading as BF type-1
extern const unsigned char kOidIbeBFSHA256[11];     // .1.1.2.6   BF type-1 with SHA-256
extern const unsigned char kOidPrimeField[7];       // 1.2.840.10045.1.1

#endif  // PROVIDERS_DER_ALGORITHMS_IBEDER_H
