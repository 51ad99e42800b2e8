// Internal view of the key, certificate, symmetric-key and policy downloads of both transport
// providers: the request records of the context's download slots, the asynchronous conversation
// kept on an identity while the user signs in through the browser, and the fillers of the output
// objects.
#ifndef TARN_PROVIDERS_TRANSPORT_SECURE_KEYDOWNLOAD_H
#define TARN_PROVIDERS_TRANSPORT_SECURE_KEYDOWNLOAD_H

#include <cstdint>

#include "tn/object.h"
#include "tn/transport.h"

struct TnIdentityObject;
struct TnPolicyCtx;
struct TnStorageCtx;
struct TnCertObject;
struct TnCertRequestObject;
struct TnParameterObject;
struct TnAuthTokenList;
struct Asn1X509Cert;
struct TarnQxServer;

// The request of the key-and-certificate and symmetric-key slots. The symmetric form sets
// symmetricKey and symKeyParam and nothing of the other three outputs.
struct TarnKeyDownloadRequest {
    TnIdentityObject* identity;
    TnPolicyCtx* policy;
    TnStorageCtx* storage;
    TnCertRequestObject* request;  // or null
    TnCertObject* cert;            // or null
    TnKeyObject* privateKey;       // or null
    TnParamFunction symKeyParam;   // or null
    TnKeyObject* symmetricKey;     // or null
};

// The request of the policy slot.
struct TarnPolicyDownloadRequest {
    const char* url;
    TnPolicyCtx* policy;
    uint32_t* outFlags;
};

// Slot forms (request: the records above).
int TarnDefaultKeyAndCertOperation(TnTransportCtx* transport, void* request);
int TarnDefaultSymmetricKeyOperation(TnTransportCtx* transport, void* request);
int TarnTokenKeyAndCertOperation(TnTransportCtx* transport, void* request);
int TarnTokenSymmetricKeyOperation(TnTransportCtx* transport, void* request);
int TarnDefaultPolicyOperation(TnTransportCtx* transport, void* request);

int TarnDefaultDownloadKeyAndCert(TnTransportCtx* transport, TnIdentityObject* identity, TnPolicyCtx* policy,
                                  TnStorageCtx* storage, TnCertRequestObject* request, TnCertObject* cert,
                                  TnKeyObject* privateKey, void* reserved);
int TarnDefaultDownloadSymmetricKey(TnTransportCtx* transport, TnIdentityObject* identity, TnParamFunction* keyParam,
                                    TnPolicyCtx* policy, TnStorageCtx* storage, TnKeyObject* symmetricKey,
                                    void* reserved);
int TarnTokenDownloadKeyAndCert(TnTransportCtx* transport, TnIdentityObject* identity, TnPolicyCtx* policy,
                                TnStorageCtx* storage, TnCertRequestObject* request, TnCertObject* cert,
                                TnKeyObject* privateKey);
int TarnTokenDownloadSymmetricKey(TnTransportCtx* transport, TnIdentityObject* identity, TnParamFunction* keyParam,
                                  TnPolicyCtx* policy, TnStorageCtx* storage, TnKeyObject* symmetricKey);
// Fetches the client policy from an https URL (POST without body) and installs it in the policy
// context. Only an answer of status 200 that parses as a client policy replaces the context's
// policy; on any failure the previous policy stays. *outFlags 0x1001 on success.
int TarnDefaultDownloadPolicy(TnTransportCtx* transport, const char* url, TnPolicyCtx* policy, uint32_t* outFlags);

// Phases of the asynchronous conversation.
#define TARN_ASYNC_NEW 1u
#define TARN_ASYNC_RETRY 2u
#define TARN_ASYNC_AUTH_REQUESTED 4u
#define TARN_ASYNC_OPEN_BROWSER 8u
#define TARN_ASYNC_WAITING 12u

// The record an identity keeps while its key download waits for the browser side.
struct TarnTransportAsync {
    uint32_t phase;
    char* location;  // the 201 answer's location
    TnAuthTokenList* tokens;
};
void TarnReleaseTransportAsync(TnIdentityObject* identity, void* record);
// The asynchronous events (0, TN_ERROR_ASYNC_DOWNLOAD, _DOWNLOAD_PENDING, _DOWNLOAD_PREVIOUS);
// any other event is returned as the failure it is.
int TarnSetTransportAsync(TnTransportCtx* transport, TnIdentityObject* identity, void* arbitraryStorage,
                          uint32_t reserved, int event, uint32_t providerFlags, TarnQxServer* server);
// Finishes a conversation from what the browser side stored: keys and certificate, or new tokens.
// *outSatisfied: 2 a key was found in storage, 4 the certificate.
int TarnContinueDownloadKeyAndCert(TnTransportCtx* transport, TnIdentityObject* identity, void* reserved,
                                   TnStorageCtx* storage, TnCertObject* cert, TnKeyObject* privateKey,
                                   TnKeyObject* symmetricKey, uint32_t* outSatisfied, void* reserved2);

// Opens an https URL in the user's browser, as one argument of the browser's command. A URL that
// is not https, or that holds quotes, blanks or control characters, is refused
// (TN_ERROR_NETWORK_CONNECT, as every failure to launch).
int mDoActivateURL(TnLibCtx* libCtx, const char* url);

// Output fillers shared by both providers.
int TarnSetPrivateKeyObject(TnLibCtx* libCtx, TnParameterObject* params, const unsigned char* identity,
                            uint32_t identityLength, const unsigned char* keyBytes, uint32_t keyLength,
                            TnKeyObject* key);
int TarnSetCertObject(TnLibCtx* libCtx, Asn1X509Cert* decoded, TnCertObject* cert);
// Key Param, set only: info TarnDownloadSymKeyInfo.
struct TarnDownloadSymKeyInfo {
    const unsigned char* bytes;
    uint32_t length;
    TnParamFunction keyParam;
};
int TarnKeyParamDownloadSymKeyInfo(void* key, void* info, int code);
// The download flags of a request; TN_ERROR_INVALID_PROVIDER_USE for a mix of the two forms, a
// form without its outputs, or a certificate without a request.
int TarnCheckDownloadWanted(const TarnKeyDownloadRequest& r, uint32_t* outFlags);
// The district of the identity, determined, with its current parameters.
int TarnPrepareDownloadDistrict(TnTransportCtx* transport, const TarnKeyDownloadRequest& r);
// Empties the outputs before a download fills them.
void TarnEmptyDownloadOutputs(TnCertObject* cert, TnKeyObject* privateKey);
// Fills the outputs from a successful answer (district's current parameters for the private key).
int TarnSetDownloadOutputs(TnLibCtx* libCtx, TarnQxServer* server, TnIdentityObject* identity, TnCertObject* cert,
                           TnKeyObject* privateKey, TnKeyObject* symmetricKey, TnParamFunction symKeyParam);

#endif  // TARN_PROVIDERS_TRANSPORT_SECURE_KEYDOWNLOAD_H
