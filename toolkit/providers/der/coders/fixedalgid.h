// The shared body of the coders whose AlgorithmIdentifier is a constant (digests, DSA with
// SHA-1): writing the constant, recognising the OID, and replacing the half-built object of an
// algorithm Impl with the coder's own algorithm.
#ifndef PROVIDERS_DER_CODERS_FIXEDALGID_H
#define PROVIDERS_DER_CODERS_FIXEDALGID_H

#include <cstdint>

#include "tn/der.h"

struct TarnFixedAlgIdInfo {
    const char* module;             // source module for the error trail
    const char* name;               // the coder's name
    const unsigned char* encoding;  // the whole AlgorithmIdentifier
    uint32_t encodingLength;
    const unsigned char* oid;  // content octets of the coder's OID
    uint32_t oidLength;
    const unsigned char* altOid;  // a second OID decoding accepts, or null
    uint32_t altOidLength;
    uint32_t algorithmNumber;
    TnImplFunction digestImpl;  // second further word of a match
    TnImplFunction impl;        // the algorithm made on decoding
    void* implInfo;
    int (*finish)(TnAlgorithmObject* alg);  // run on the new object, or null
};

// TN_DER_CODER_ENCODE: the handle and the info's object must be null (TN_ERROR_NON_NULL_ARG),
// the out length given (TN_ERROR_NULL_ARG); two-call sizing.
int TarnFixedAlgIdEncode(const TarnFixedAlgIdInfo& info, void* object, void* coderInfo);
// TN_DER_CODER_DECODE with input kind 807.
int TarnFixedAlgIdDecode(const TarnFixedAlgIdInfo& info, void* object, void* coderInfo);
// TN_DER_CODER_MATCH_OID.
int TarnFixedAlgIdMatch(const TarnFixedAlgIdInfo& info, void* object, void* coderInfo);
// The coder: dispatches the three codes; any other code gives TN_ERROR_UNKNOWN_BER.
int TarnFixedAlgIdCoder(const TarnFixedAlgIdInfo& info, void* coderInfo, void* object, int code);

#endif  // PROVIDERS_DER_CODERS_FIXEDALGID_H
