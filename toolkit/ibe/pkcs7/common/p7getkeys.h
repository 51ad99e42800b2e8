// A signer's own keys and certificate for the PKCS#7 writers, through key acquisition.
#ifndef IBE_PKCS7_COMMON_P7GETKEYS_H
#define IBE_PKCS7_COMMON_P7GETKEYS_H

#include "crypto/api/object.h"
#include "tn/cert.h"
#include "tn/identity.h"
#include "tn/key.h"
#include "tn/random.h"

// Obtains the requested objects for an identity (each out may be null; those given must hold
// null): the signing certificate, the identity-based decryption key and the DSA signing key. The
// key store is asked first, then the key server, which issues a certificate for a freshly made
// DSA key pair; what the server gave is stored. A signing key and its certificate go together.
// The identity's encoding is fixed here. On failure every out is null again and the status is
// key acquisition's (for example TN_ERROR_DOWNLOAD_PENDING while a sign-in is awaited).
int TarnP7GetKeysAndCert(const TarnSurrenderRecord* surrender, TnIdentityObject* identity, TnRandomObject* random,
                         void* policy, void* storage, void* transport, TnCertObject** outCert, TnKeyObject** outIbeKey,
                         TnKeyObject** outSigningKey);

#endif  // IBE_PKCS7_COMMON_P7GETKEYS_H
