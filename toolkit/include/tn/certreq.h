// Certificate requests: PKCS#10 requests for DSA signing keys, naming the user by the identity's
// common name and carrying the identity encoding in a critical extension request, so that the key
// server can embed it in the certificate it issues (tn/cert.h).
#ifndef TN_CERTREQ_H
#define TN_CERTREQ_H

#include <cstdint>

#include "tn/identity.h"
#include "tn/object.h"

struct TnCertRequestObject;

// Creates a request object (set code 592) and calls the Impl when given; without an MP-integer
// context from the Impl it takes a clone of the library default (none: TN_ERROR_INVALID_SET).
int TnCreateCertRequestObject(TnLibCtx* libCtx, TnImplFunction impl, void* implInfo, TnCertRequestObject** outRequest);
// Another kind: TN_ERROR_INVALID_CERT_REQ_OBJ.
int TnDestroyCertRequestObject(TnCertRequestObject** request);
int TnSetCertRequestParam(TnCertRequestObject* request, TnParamFunction param, void* info);  // code 592
// MP-integer context: info, or null for the library default.
int TnCertRequestImplMpCtx(void* handleAddress, void* info, int code);

// request type(identity, public key, private key, request, random or null, TN_CERT_REQUEST_TYPE_CODE)
typedef int (*TnCertRequestType)(TnIdentityObject* identity, TnKeyObject* publicKey, TnKeyObject* privateKey,
                                 TnCertRequestObject* request, TnRandomObject* random, int code);
#define TN_CERT_REQUEST_TYPE_CODE 596

// Generates a request into an empty request object. The identity must have been encoded (its
// cached encoding goes into the request; else TN_ERROR_INVALID_ID_OBJ); the public key must hold
// public key data (TN_ERROR_INVALID_PUB_KEY_OBJ), the private key private key data
// (TN_ERROR_INVALID_PRI_KEY_OBJ); a request that already holds DER gives TN_ERROR_INVALID_SET.
int TnGenerateCertRequest(TnIdentityObject* identity, TnKeyObject* publicKey, TnKeyObject* privateKey,
                          TnCertRequestType type, TnRandomObject* random, TnCertRequestObject* request);
// The DSA request type: checks that the keys are a pair, then signs the request with dsa-with-SHA1.
// A null random object takes the library default.
int TnCertRequestTypeP10DSA(TnIdentityObject* identity, TnKeyObject* publicKey, TnKeyObject* privateKey,
                            TnCertRequestObject* request, TnRandomObject* random, int code);

// Set only: a request DER (TnCertDerInfo of tn/cert.h: coders for its public key, or null for the
// library list, and the bytes). TN_ERROR_UNKNOWN_BER when it is not a request.
int TnCertRequestParamP10Der(void* request, void* info, int code);
// Set only: attaches a surrender callback (TnSurrenderInfo) that the request's signing reports to.
int TnCertRequestParamSurrenderCallback(void* request, void* info, int code);

#endif  // TN_CERTREQ_H
