// DER records of the stores: key with certificate, the password verifier file, the older store's
// DSA private key, and pending request information.
#ifndef TARN_PROVIDERS_STORAGE_FILESTORAGE_RECORDS_H
#define TARN_PROVIDERS_STORAGE_FILESTORAGE_RECORDS_H

#include <openssl/asn1t.h>

#include <cstdint>

#include "providers/der/source/derhelp.h"
#include "tn/der.h"
#include "tn/key.h"

struct Asn1KeyAndCert {
    ASN1_OCTET_STRING* priKey;
    ASN1_OCTET_STRING* cert;
};
DECLARE_ASN1_FUNCTIONS(Asn1KeyAndCert)

struct Asn1EncodedSymKey {
    ASN1_INTEGER* keyType;
    ASN1_OCTET_STRING* encodedID;
    ASN1_OCTET_STRING* keyData;
};
DECLARE_ASN1_FUNCTIONS(Asn1EncodedSymKey)

struct Asn1PasswordInfoFileContents {
    Asn1Encoded* digestAlgId;
    ASN1_INTEGER* iterationCount;
    ASN1_OCTET_STRING* salt;
    ASN1_OCTET_STRING* hmac;
};
DECLARE_ASN1_FUNCTIONS(Asn1PasswordInfoFileContents)

struct Asn1ClientDSAPriKey {
    ASN1_INTEGER* version;
    ASN1_INTEGER* prime;
    ASN1_INTEGER* subprime;
    ASN1_INTEGER* base;
    ASN1_INTEGER* pubVal;
    ASN1_INTEGER* priVal;
};
DECLARE_ASN1_FUNCTIONS(Asn1ClientDSAPriKey)

struct Asn1RequestInfo {
    ASN1_OCTET_STRING* encodedId;
    ASN1_INTEGER* ibeKeyRequest;
    ASN1_OCTET_STRING* certRequestDer;
    ASN1_INTEGER* storageType;
    ASN1_UTF8STRING* location;
    Asn1Encoded* timeOfStore;
};
DECLARE_ASN1_FUNCTIONS(Asn1RequestInfo)

// DER of a structure through its item into a new block (sizing first). TN_ERROR_INVALID_INPUT
// when the encoder refuses, TN_ERROR_MEMORY.
int TarnEncodeItemAlloc(TnLibCtx* libCtx, const void* value, const ASN1_ITEM* item, unsigned char** outDer,
                        uint32_t* outLength);
// Decodes exactly one structure filling the bytes; null when they are anything else.
void* TarnDecodeItemExact(const unsigned char* der, uint32_t length, const ASN1_ITEM* item);

// A key's DER through a coder (two-call sizing), as a new block. A sizing answer of 0 gives
// TN_ERROR_INVALID_KEY_OBJ.
int TarnEncodeKeyDerAlloc(TnLibCtx* libCtx, TnDerCoder coder, TnKeyObject* key, unsigned char** outDer,
                          uint32_t* outLength);

// The value of a stored INTEGER field of 32 bits. False (and *out untouched) for a null INTEGER, a
// negative value or one that does not fit 32 bits: reading only its low bytes or its magnitude
// would take another number than the one stored.
bool TarnAsn1IntegerValue(const ASN1_INTEGER* value, uint32_t* out);

#endif  // TARN_PROVIDERS_STORAGE_FILESTORAGE_RECORDS_H
