// Internal view of storage contexts: the provider record every storage object carries, the
// authentication-token list of districts and the checks every provider runs first.
#ifndef TARN_PROVIDERS_STORAGE_STORAGECTX_H
#define TARN_PROVIDERS_STORAGE_STORAGECTX_H

#include <cstdint>

#include "crypto/api/object.h"
#include "tn/district.h"
#include "tn/storage.h"
#include "tn/time.h"

struct TnAuthTokenList {
    TarnObjectHeader header;
    uint32_t count;
    char** tokens;  // each NUL-terminated, owned
    // Beside each token: when it was stored (all zero when unknown) and the file it was read from
    // (owned; null when it came from elsewhere), so that a walk over the list by index can tell
    // each token's age and delete the very file it read.
    TnTime* times;
    char** paths;
    // The provider whose token folder the list holds whole, once a retrieval read it: that
    // provider then counts, stores and deletes the district's tokens through the list, so a walk
    // over them lists the folder once. Null until then.
    TnStorageCtx* source;
};

#define TARN_STORAGE_PROVIDER_NONE 0
#define TARN_STORAGE_PROVIDER_NULL (-2)
#define TARN_STORAGE_PROVIDER_ADDED (-1)

#define TARN_STORAGE_FLAG_CREATED 0x8000u
#define TARN_STORAGE_FLAG_NULL 0x4000u
#define TARN_STORAGE_FLAG_WIN32 0xC01u
#define TARN_STORAGE_FLAG_CLIENT 0xC02u
#define TARN_STORAGE_FLAG_PASSWORD_MANAGER 0x400u
#define TARN_STORAGE_FLAG_EXTRA_PASSWORD 0x800u

struct TnStorageCtx {
    TarnObjectHeader header;
    int32_t providerNumber;
    uint32_t providerFlags;
    uint32_t cachesIBEEntries;
    uint32_t purgeMode;
    uint32_t purgeSizeLimit;
    uint32_t purgeAgeLimit;
    uint32_t purgeRequestState;
    void* providerData;
    void (*providerDataRelease)(TnStorageCtx* provider, void* data);
    TnStoragePasswordCallback passwordCallback;
    void* passwordAppData;
    TnStorageAppDataCopy appDataCopy;
    TnStorageAppDataRelease appDataRelease;
    TnStorageCtx* next;
    int (*SetExtraPassword)(TnStorageCtx* provider, TnRandomObject* random, int deleteFlag, uint32_t* answer);
    int (*ManagePassword)(TnStorageCtx* provider, int operation, TnRandomObject* random);
    int (*RetrieveNewAuthTokens)(TnStorageCtx* provider, TnDistrictObject* district, TnAuthTokenList* list,
                                 uint32_t* newCount);
    int (*GetEnvelopeKey)(TnStorageCtx* provider);
    int (*StoreEntry)(TnStorageCtx* provider, uint32_t type, void* reference, void* entry, const TnTime* storeTime);
    int (*GetEntryCount)(TnStorageCtx* provider, uint32_t type, void* reference, uint32_t* count);
    int (*RetrieveEntry)(TnStorageCtx* provider, uint32_t type, uint32_t index, void* reference, void* entry,
                         TnTime* time);
    int (*DeleteEntry)(TnStorageCtx* provider, uint32_t type, void* reference, uint32_t index);
    int (*PerformKeyPurge)(TnStorageCtx* ctx);
};

// Operation codes of TarnCheckReferenceEntry.
#define TARN_STORAGE_OP_STORE 1
#define TARN_STORAGE_OP_COUNT 2
#define TARN_STORAGE_OP_RETRIEVE 3
#define TARN_STORAGE_OP_DELETE 4
// The answer on which a provider returns 0 at once.
#define TARN_STORAGE_NOTHING_TO_DO 1

// Checks the reference and entry of an entry operation. Returns 0 (go on), a status, or
// TARN_STORAGE_NOTHING_TO_DO; *outNamed (may be null) tells whether the reference (for type 2,
// the district) carries a qualified name.
int TarnCheckReferenceEntry(TnStorageCtx* provider, uint32_t type, int operation, void* reference, void* entry,
                            int* outNamed);

// The provider whose number matches (the context itself when none does or the number is negative).
int TarnGetStorageProvider(TnStorageCtx* ctx, int32_t providerNumber, TnStorageCtx** outProvider);

int TarnCreateAuthTokenListObject(TnLibCtx* libCtx, TnAuthTokenList** outList);
void TarnDestroyAuthTokenListObject(TnAuthTokenList** list);
// Appends a copy of the token unless the list holds the same text; *outAdded says which.
int TarnAddNewAuthToken(TnLibCtx* libCtx, TnAuthTokenList* list, const char* token, uint32_t tokenLength,
                        int* outAdded);
// The same, keeping the time the token was stored and the file it was read from (either may be
// null: unknown). A token read from a file goes after the others read from files and before those
// from elsewhere, which keep their order.
int TarnAddNewAuthTokenFrom(TnLibCtx* libCtx, TnAuthTokenList* list, const char* token, uint32_t tokenLength,
                            const TnTime* stored, const char* path, int* outAdded);
// Drops the index-th token of the list (past the end: nothing).
void TarnRemoveAuthToken(TnAuthTokenList* list, uint32_t index);
// The district's token list, created on first use (owned by the district).
int TarnGetDistrictAuthTokenList(TnDistrictObject* district, TnAuthTokenList** outList);

// Copies the library's identity-based cache entries of a district's parameters (or of a key's)
// into storage; references the provider does not take are skipped.
int TarnStoreIBECacheEntry(TnStorageCtx* provider, TnStorageCtx* storage, TnDistrictObject* district, TnKeyObject* key);
// The cache key of a district's index-th parameter set (its current one past the end), or of a
// key's parameters: four right-aligned coordinates of the prime's byte length.
int TarnGetIBECacheEntryAlloc(TnLibCtx* libCtx, TnDistrictObject* district, uint32_t index, TnKeyObject* key,
                              unsigned char** outReference, uint32_t* outLength);

#endif  // TARN_PROVIDERS_STORAGE_STORAGECTX_H
