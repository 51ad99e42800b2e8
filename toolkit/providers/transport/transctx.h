// Internal view of transport contexts: the fields providers and Param functions fill, the
// provider records, and the helpers the download operations use.
#ifndef TARN_PROVIDERS_TRANSPORT_TRANSCTX_H
#define TARN_PROVIDERS_TRANSPORT_TRANSCTX_H

#include <cstdint>

#include "crypto/api/object.h"
#include "tn/transport.h"

// The download operations are installed by the providers for the parameter, key, symmetric-key
// and policy downloads; their bodies live with those downloads.
typedef int (*TarnTransportDownload)(TnTransportCtx* ctx, void* request);

struct TnTransportCtx {
    TarnObjectHeader header;
    uint32_t capabilities;
    uint32_t timeout;
    char* componentVersion;
    TnTransportUserPass credentials;  // owned copies (wiped when freed), or null
    char* authToken;
    TnDownloadTrace trace;
    void* providerData;
    void (*providerRelease)(TnTransportCtx* ctx, void* data);
    void* extraSlot;
    void (*extraSlotRelease)(TnLibCtx* lib, void** slot);
    int (*traceAdd)(TnTransportCtx* ctx, uint32_t requestFlags, const char* url, const char* domain,
                    const char* qualifiedName, TnIdentityObject* identity, int32_t httpStatus, int32_t status);
    void (*traceClear)(TnTransportCtx* ctx);
    TarnTransportDownload downloadParameters;
    TarnTransportDownload downloadKeyAndCert;
    TarnTransportDownload downloadSymmetricKey;
    TarnTransportDownload downloadPolicy;
};

// Record of TnTransportImplHttpsWinINet.
struct TarnHttpsProvider {
    void* parentWindow;
    uint32_t asyncFlags;  // low 4 bits of the Impl info's flags
    uint32_t reserved;    // always 0
    TnHttpFunction http;
    // Impl of the storage object that records pending requests; set when request records are kept.
    TnImplFunction requestInfoImpl;
};

struct TarnDelegatedSecret {
    char* district;  // lower-cased up to its first "#"
    char* pattern;   // lower-cased
    unsigned char* secret;
    uint32_t secretLength;
};

// Record of TnTransportImplDelegatedWinINet.
struct TarnDelegatedProvider {
    TnHttpFunction http;
    TarnDelegatedSecret* entries;
    uint32_t capacity;
    uint32_t count;
};

// The HTTP function of the context's provider, or null.
TnHttpFunction TarnTransportHttpFunction(TnTransportCtx* ctx);
// The record of the HTTPS provider, or null for a context of another provider.
TarnHttpsProvider* TarnTransportHttpsProvider(TnTransportCtx* ctx);

// Replaces the held component version with a copy of text.
int TarnResetComponent(TnTransportCtx* ctx, const char* text);
// Trace functions installed by TnTransportParamDownloadTrace. Each runs under the toolkit lock, so
// that threads sharing one context (the library's own transport) may add and clear at once.
int TarnAddDownloadTrace(TnTransportCtx* ctx, uint32_t requestFlags, const char* url, const char* domain,
                         const char* qualifiedName, TnIdentityObject* identity, int32_t httpStatus, int32_t status);
void TarnClearDownloadTrace(TnTransportCtx* ctx);
// Moves the whole trace into *out and leaves the context's empty, as one step under the toolkit
// lock: what another thread adds meanwhile goes into the next trace, and nothing another thread
// clears is read. The caller frees *out with TarnFreeDownloadTrace. The pointer that
// TnTransportParamDownloadTrace's get hands out is safe to read only while no other thread uses
// the context; a context shared between threads is read through this one.
int TarnTakeDownloadTrace(TnTransportCtx* ctx, TnDownloadTrace* out);
// Frees the entries of a taken trace (their copies and identities) and the array; count 0.
void TarnFreeDownloadTrace(TnLibCtx* lib, TnDownloadTrace* trace);

// The delegated secret for an address in a district: the first entry whose district is the whole
// qualified name and whose pattern matches the address, else (fallback) the first entry whose
// district is the name before the last "#". *secret receives a NUL-terminated copy (freed through
// the library context) and *length its length. None: TN_ERROR_NO_DISTRICT_SECRET.
int TarnGetDistrictSecretAlloc(TnTransportCtx* ctx, const char* qualifiedName, const char* address,
                               uint32_t addressLength, unsigned char** secret, uint32_t* length);

// Maps an Internet error code to the toolkit status of a failed exchange (0 stays 0).
int TarnMapInternetError(uint32_t error);

#endif  // TARN_PROVIDERS_TRANSPORT_TRANSCTX_H
