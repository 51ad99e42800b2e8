// What storage needs of certificate objects, in one place: whether an object is a certificate and
// holds its DER, the DER itself, a certificate made from DER, and a key's partner certificate.
#ifndef TARN_PROVIDERS_STORAGE_FILESTORAGE_CERTSEAM_H
#define TARN_PROVIDERS_STORAGE_FILESTORAGE_CERTSEAM_H

#include <cstdint>

#include "tn/key.h"

bool TarnStoreIsCert(const void* object);
bool TarnStoreCertHasDer(void* cert);
// Points at the certificate's DER (owned by the certificate).
int TarnStoreCertGetDer(void* cert, const unsigned char** outDer, uint32_t* outLength);
// Sets an empty certificate from DER, its public key read as DSA.
int TarnStoreCertSetDer(void* cert, const unsigned char* der, uint32_t length);
bool TarnStoreKeyHasPartnerCert(TnKeyObject* key);
// Points at the DER of the key's partner certificate (owned by it).
int TarnStoreKeyPartnerCertDer(TnKeyObject* key, const unsigned char** outDer, uint32_t* outLength);
// Makes a certificate from DER in the key's MP-integer context and attaches it as partner.
int TarnStoreKeyAttachCert(TnKeyObject* key, const unsigned char* der, uint32_t length);

#endif  // TARN_PROVIDERS_STORAGE_FILESTORAGE_CERTSEAM_H
