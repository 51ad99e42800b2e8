// Arbitrary storage: opaque records kept under a key, several per key, across processes and runs.
// Its one provider keeps the information of pending key-server requests: per identity encoding, a
// base file that is held under a cross-process write lock while a handle for the key lives, and
// one data-protected record file per request beside it (suffixes AAAA, BAAA, ..., ZAAA, ABAA, ...).
#ifndef TARN_PROVIDERS_ARBITRARY_ARBSTORE_H
#define TARN_PROVIDERS_ARBITRARY_ARBSTORE_H

#include <cstdint>

#include "crypto/api/object.h"
#include "tn/time.h"
#include "tn/types.h"

struct TnArbitraryStorageObject;

// An entry handle: the number of records under the key and the provider's state for it.
struct TarnArbitraryHandle {
    uint32_t count;
    void* state;
};

// A request-information record.
struct TnRequestInfo {
    TnItem identityEncoding;      // the key
    uint32_t keyRequest;          // 1 when an identity-based private key was requested
    TnItem certRequest;           // DER PKCS#10 request, may be empty
    uint32_t storageType;         // a small number chosen by the transport (one byte on retrieval)
    char* location;               // where the answer will be found, may be null
    int32_t existingEntryStatus;  // storing: returned instead when the key has records (0: store)
    TnTime timeOfStore;           // filled on retrieval
};

struct TnArbitraryStorageObject {
    TarnObjectHeader header;
    void* providerData;
    void (*providerDataRelease)(TnArbitraryStorageObject* object, void* data);
    uint32_t handleCount;
    TarnArbitraryHandle** handles;
    int (*GetEntryHandle)(TnArbitraryStorageObject* object, const TnItem* key, TarnArbitraryHandle* handle);
    int (*ReleaseEntryHandle)(TnArbitraryStorageObject* object, TarnArbitraryHandle* handle);
    int (*StoreEntry)(TnArbitraryStorageObject* object, TarnArbitraryHandle* handle, const TnRequestInfo* record);
    int (*RetrieveEntry)(TnArbitraryStorageObject* object, TarnArbitraryHandle* handle, uint32_t index,
                         TnRequestInfo** outRecord);
    int (*DeleteEntry)(TnArbitraryStorageObject* object, TarnArbitraryHandle* handle, uint32_t index);
    int (*listFiles)(TnLibCtx* libCtx, const char* folder, int recurse, struct TarnFileList** outList);
};

// Creates the object (kind 0x060) and, with an Impl, calls it with code 720 (a failure destroys
// the object).
int TarnCreateArbitraryStorageObject(TnLibCtx* libCtx, TnImplFunction impl, void* info,
                                     TnArbitraryStorageObject** outObject);
// Releases one reference (the last releases every handle still held).
int TarnDestroyArbitraryStorageObject(TnArbitraryStorageObject** object);
// A handle for the key; with the request-information provider this waits (up to 120 s,
// TN_ERROR_TIMEOUT) while another handle for the same key lives in any process.
int TarnArbitraryGetEntryHandle(TnArbitraryStorageObject* object, const TnItem* key, TarnArbitraryHandle** outHandle);
// A null object, address or handle does nothing; a handle of another object gives
// TN_ERROR_INVALID_STORAGE_HANDLE.
int TarnArbitraryReleaseHandle(TnArbitraryStorageObject* object, TarnArbitraryHandle** handle);

// Decodes a request-information record's DER into one new block (TnFree); anything that is not
// exactly one record gives TN_ERROR_ENTRY_NOT_FOUND.
int TarnDecodeRequestInfoAlloc(TnLibCtx* libCtx, const unsigned char* der, uint32_t length, TnRequestInfo** outRecord);

// The request-information provider (info must be null).
int TnArbitraryStorageImplRequestInfo(void* handleAddress, void* info, int code);

#endif  // TARN_PROVIDERS_ARBITRARY_ARBSTORE_H
