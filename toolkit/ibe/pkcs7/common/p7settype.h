// Parameters that choose how a PKCS#7 writer encrypts its content, shared by the enveloped-data
// writer and the encrypted-data types.
#ifndef IBE_PKCS7_COMMON_P7SETTYPE_H
#define IBE_PKCS7_COMMON_P7SETTYPE_H

#include <cstdint>

#include "tn/object.h"

// An initialisation vector: SHA-1 chained over 20 random bytes and the current time, as many
// rounds as the length needs. TN_ERROR_NULL_ARG without a random object.
int TarnP7GenerateInitVector(TnLibCtx* libCtx, TnRandomObject* random, unsigned char* iv, uint32_t length);

#endif  // IBE_PKCS7_COMMON_P7SETTYPE_H
