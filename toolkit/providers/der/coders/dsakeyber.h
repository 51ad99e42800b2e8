// DER structures of DSA keys and the encoder of the DSA parameters.
#ifndef PROVIDERS_DER_CODERS_DSAKEYBER_H
#define PROVIDERS_DER_CODERS_DSAKEYBER_H

#include <openssl/asn1t.h>

#include <cstdint>

#include "tn/object.h"

// Dss-Parms: SEQUENCE { prime p, subprime q, base g }, the parameters of id-dsa.
struct Asn1DsaParams {
    ASN1_INTEGER* prime;
    ASN1_INTEGER* subprime;
    ASN1_INTEGER* base;
};
DECLARE_ASN1_FUNCTIONS(Asn1DsaParams)

// SEQUENCE { y, p, q, g }: a public key's BIT STRING content when the AlgorithmIdentifier has no
// usable parameters.
struct Asn1DsaPubAndParams {
    ASN1_INTEGER* pubVal;
    ASN1_INTEGER* prime;
    ASN1_INTEGER* subprime;
    ASN1_INTEGER* base;
};
DECLARE_ASN1_FUNCTIONS(Asn1DsaPubAndParams)

// Encodes p, q and g (unsigned big-endian) as Asn1DsaParams into a new block of the library
// context that the caller frees. TN_ERROR_MEMORY, or TN_ERROR_INVALID_INPUT when a value is
// empty or the encoding fails.
int TarnEncodeDsaParamsAlloc(TnLibCtx* libCtx, const unsigned char* p, uint32_t pLength, const unsigned char* q,
                             uint32_t qLength, const unsigned char* g, uint32_t gLength, unsigned char** out,
                             uint32_t* outLength);

#endif  // PROVIDERS_DER_CODERS_DSAKEYBER_H
