// Key acquisition: which district an identity belongs to, that district's public parameters, the
// identity-based public key of a recipient, and a person's own private keys and signing
// certificate, from storage when possible and else from the district's servers (storing what came
// back). Authentication tokens for key requests are made here too.
//
// Policy, storage and transport contexts may be null wherever they are taken: the library
// context's defaults are used then (and their absence is reported by the operation that needs
// them).
#ifndef TN_KEYACQ_H
#define TN_KEYACQ_H

#include <cstdint>

#include "tn/object.h"

struct TnIdentityObject;
struct TnDistrictObject;
struct TnPolicyCtx;
struct TnStorageCtx;
struct TnTransportCtx;
struct TnCertObject;
struct TnCertRequestObject;

// Fills the identity's district (from storage, policy hints, the address's domain and the
// district's parameter server) and writes its qualified name (no terminator) under the two-call
// sizing rule: callers that only want the district determined pass no buffer and expect
// TN_ERROR_BUFFER_TOO_SMALL. TN_ERROR_NULL_ARG, TN_ERROR_INVALID_ID_OBJ, TN_ERROR_UNKNOWN_DISTRICT
// when no district could be determined, TN_ERROR_NO_TRANSPORT_CTX with neither storage nor
// transport.
int TnDetermineDistrict(TnIdentityObject* identity, TnPolicyCtx* policy, TnStorageCtx* storage,
                        TnTransportCtx* transport, char* buffer, uint32_t bufferSize, uint32_t* outLength);

// Makes sure the district has a current, fresh parameter set: from storage while younger than
// the policy's long refresh period, else downloaded (and stored). When the server cannot be
// reached, stale stored parameters serve unless parameter checking is strict.
// TN_ERROR_NULL_ARG, TN_ERROR_INVALID_DIST_OBJ, TN_ERROR_UNKNOWN_DISTRICT.
int TnObtainIBEParams(TnDistrictObject* district, TnPolicyCtx* policy, TnStorageCtx* storage,
                      TnTransportCtx* transport);

// Flags of TnObtainPrivateKeysAndCert (0: storage first, then the server, then store).
#define TN_OBTAIN_STORAGE_ONLY 1u
#define TN_OBTAIN_SERVER_ONLY 2u
#define TN_OBTAIN_DO_NOT_STORE 4u

// Fills the wanted outputs for the identity: a signing key with its certificate (with or without
// a decryption key), or a decryption key alone. Each output must be an empty object (keys created
// with TnKeyImplMpCtx, the certificate with TnCertImplMpCtx). random (or null: the library
// context's) serves the key-pair checks and the new signing key. A certificate that came from the
// key server is stored only when it carries the identity and verifies to the district's
// authority. On failure every output is empty again.
// TN_ERROR_ENTRY_NOT_FOUND (storage only, nothing stored), TN_ERROR_DOWNLOAD_PENDING (the user
// must sign in through the browser first; call again afterwards with the same identity object),
// TN_ERROR_ASYNC_DOWNLOAD (the same, with a provider that leaves opening the browser to the
// caller), TN_ERROR_INVALID_INPUT (bad flags or combination), and the transport's failures.
int TnObtainPrivateKeysAndCert(TnIdentityObject* identity, TnRandomObject* random, uint32_t flags, TnPolicyCtx* policy,
                               TnStorageCtx* storage, TnTransportCtx* transport, TnKeyObject* signingKey,
                               TnCertObject* signingCert, TnKeyObject* decryptionKey);

// One key-server download through the transport's key-and-certificate operation. A certificate
// request and a certificate go together; at least a certificate or a decryption key is wanted.
int TnDownloadIBEPrivateKeyAndCert(TnIdentityObject* identity, TnPolicyCtx* policy, TnStorageCtx* storage,
                                   TnTransportCtx* transport, TnCertRequestObject* request, TnCertObject* cert,
                                   TnKeyObject* decryptionKey);

// Sets the key object's identity-based public key for the identity (BF or BB1 as the identity's
// district serves it). flags: TN_IDENTITY_ENCODING_V1, _V2 or _DEFAULT.
int TnBuildIBEPublicKey(TnIdentityObject* identity, uint32_t flags, TnPolicyCtx* policy, TnStorageCtx* storage,
                        TnTransportCtx* transport, TnKeyObject* key);

// The record of TarnKeyParamIBEIdPublic.
struct TnIBEIdPublicKeyInfo {
    TnIdentityObject* identity;
    uint32_t flags;  // 1, 2 or 255
    TnPolicyCtx* policy;
    TnStorageCtx* storage;
    TnTransportCtx* transport;
};
// Key Param, set only (get: TN_ERROR_GET_INFO_UNAVAILABLE): encodes the identity, determines its
// district, obtains the parameters and loads the key.
int TarnKeyParamIBEIdPublic(void* key, void* info, int code);

// ---- Authentication tokens ----

#define TN_AUTH_TOKEN_CODE 816
// The longest authentication token a key request carries. The request travels as a form field,
// which the key server takes up to 256 KiB long, and a token's bytes grow in it up to 24 times
// (an XML escape of six characters, Base64, and each '+' of that written as three characters):
// a longer token is never sent, so that it cannot make every request of its district fail.
#define TN_MAX_AUTH_TOKEN_LENGTH 8192u
// impl(identity, info, buffer, buffer size, out length, code).
typedef int (*TnAuthTokenImpl)(TnIdentityObject* identity, void* info, char* buffer, uint32_t bufferSize,
                               uint32_t* outLength, int code);

// Information of TnAuthTokenImplOrvanta: the district's delegated secret and the contexts the
// identity is encoded with. The reserved words are not read.
struct TnAuthTokenInfo {
    void* reserved[6];
    const unsigned char* secret;
    uint32_t secretLength;
    TnPolicyCtx* policy;
    TnStorageCtx* storage;
    TnTransportCtx* transport;
};

// Runs the token Impl with code 816 (a null Impl does nothing and succeeds).
// TN_ERROR_NULL_ARG, TN_ERROR_INVALID_ID_OBJ.
int TnConstructAuthToken(TnIdentityObject* identity, TnAuthTokenImpl impl, void* info, char* buffer,
                         uint32_t bufferSize, uint32_t* outLength);
// "commonname:domain#serial:yyyymmddhhmmss:" + Base64(HMAC-SHA1(secret, that text without the
// last ':')), NUL-terminated, two-call sizing (the length counts the terminator).
int TnAuthTokenImplOrvanta(TnIdentityObject* identity, void* info, char* buffer, uint32_t bufferSize,
                           uint32_t* outLength, int code);

#endif  // TN_KEYACQ_H
