// Internal view of the file store: the loader, the extra-password protocol and its crash-safe
// password change, shared with the older store's provider where both behave alike.
#ifndef TARN_PROVIDERS_STORAGE_FILESTORAGE_WIN32STORE_H
#define TARN_PROVIDERS_STORAGE_FILESTORAGE_WIN32STORE_H

#include <cstdint>

#include "providers/storage/filestorage/filestore.h"

#define TARN_PASSWORD_ITERATIONS 32000u
#define TARN_PASSWORD_SALT_LENGTH 24u

// The loader of data-protected files (the extra password as entropy when given).
int mQxLoadDataAlloc(TnStorageCtx* provider, TnFileCtx* fileCtx, TarnFileHandle handle, const char* path,
                     const char* password, uint32_t passwordLength, unsigned char** outData, uint32_t* outLength);
// Protects data (entropy from the password when given) and replaces the file at path with it.
int TarnStoreProtectedFile(TnStorageCtx* provider, const char* path, const unsigned char* data, uint32_t length,
                           const char* password, uint32_t passwordLength);

// The salted, iterated verifier of a password: HMAC-SHA1 keyed with the password over the salt,
// then 32000 rounds of SHA-1 over (value || count), then HMAC of the result. With saltGiven 0
// the salt is first filled from the random object. outVerifier receives 20 bytes.
int ComputePasswordHmacAlloc(TnLibCtx* libCtx, TnRandomObject* random, int saltGiven, const char* password,
                             uint32_t passwordLength, unsigned char* salt, uint32_t saltLength,
                             unsigned char** outVerifier, uint32_t* outLength);

// HMAC-SHA1 keyed with key over a followed by b (either may be empty).
void TarnStoreHmacSha1(const unsigned char* key, uint32_t keyLength, const unsigned char* a, uint32_t aLength,
                       const unsigned char* b, uint32_t bLength, uint8_t out[20]);

// What the password file holds (a missing file or an empty salt: no extra password).
struct TarnPasswordInfo {
    unsigned char* digestAlgId;
    uint32_t digestAlgIdLength;
    uint32_t iterationCount;
    unsigned char* salt;
    uint32_t saltLength;
    unsigned char* verifier;
    uint32_t verifierLength;
    uint32_t legacy;  // the older store's registry verifier (salt and verifier as Base64 texts)
};
void TarnFreePasswordInfo(TnLibCtx* libCtx, TarnPasswordInfo* info);
// Decodes the password file's plaintext (TN_ERROR_PASSWORD_CHECK when it is not one).
int TarnDecodePasswordInfo(TnLibCtx* libCtx, const unsigned char* der, uint32_t length, TarnPasswordInfo* info);
int TarnBuildPasswordInfoAlloc(TnLibCtx* libCtx, const unsigned char* digestAlgId, uint32_t digestAlgIdLength,
                               uint32_t iterationCount, const unsigned char* salt, uint32_t saltLength,
                               const unsigned char* verifier, uint32_t verifierLength, unsigned char** outEncoding,
                               uint32_t* outLength);
// True when the password's verifier under the info's salt equals the stored one (constant time).
bool TarnPasswordMatches(TnLibCtx* libCtx, const TarnPasswordInfo* info, const char* password, uint32_t passwordLength);

// The file store's entry operations; with the provider's client flag they use the older store's
// folder names (the older store's provider runs them for the types both lay out alike).
int TarnWin32StoreEntry(TnStorageCtx* provider, uint32_t type, void* reference, void* entry, const TnTime* storeTime);
int TarnWin32GetEntryCount(TnStorageCtx* provider, uint32_t type, void* reference, uint32_t* count);
int TarnWin32RetrieveEntry(TnStorageCtx* provider, uint32_t type, uint32_t index, void* reference, void* entry,
                           TnTime* time);
int TarnWin32DeleteEntry(TnStorageCtx* provider, uint32_t type, void* reference, uint32_t index);

int TarnGetExtraPassword(TnStorageCtx* provider, int check, char** outText, uint32_t* outLength);
void TarnReleaseExtraPassword(TnStorageCtx* provider, char** text, uint32_t* length);
int TarnWinManagePassword(TnStorageCtx* provider, int operation, TnRandomObject* random);
int TarnWinSetExtraPassword(TnStorageCtx* provider, TnRandomObject* random, int deleteFlag, uint32_t* answer);

// The common start of both file providers' Impls: the set code and the kinds checked (failures
// logged under the Impl's module and name), and a zeroed provider record holding a clone of the
// file context (given, else the library context's) and the shared folder, listing and password
// functions.
int TarnBeginFileProvider(void* providerObject, TnFileCtx* fileCtx, int code, const char* typeModule,
                          const char* implName, TarnFileProviderData** outData);
// Hangs the record on the provider with the password and envelope operations both providers
// share, and marks the provider configured; the entry operations are the caller's.
void TarnInstallFileProvider(TnStorageCtx* provider, TarnFileProviderData* data, int32_t providerNumber,
                             uint32_t flags);
// The folders whose files carry the extra password, relative to the store folder (listed
// recursively when re-encrypting).
extern const char* const kTarnProtectedFolders[];
extern const uint32_t kTarnProtectedFolderCount;

// What a provider's extra password covers: its protected folders, and for the older store the
// registry verifier that is read when no password file exists and cleared once the password file
// replaces it.
struct TarnPasswordScheme {
    const char* const* folders;
    uint32_t folderCount;
    int (*readLegacy)(TnStorageCtx* provider, TarnPasswordInfo* info, bool* present);
    int (*clearLegacy)(TnStorageCtx* provider);
};
extern const TarnPasswordScheme kTarnFileStoreScheme;
// The older store's verifier check (constant-time comparison).
bool TarnLegacyPasswordMatches(TnLibCtx* libCtx, const TarnPasswordInfo* info, const char* password,
                               uint32_t passwordLength);

// Asks the callback for texts; the provider keeps them in this thread's password-use record until
// TarnReleaseExtraPassword. The callback runs with no lock of the store held; an ask made from
// inside it on the same thread begins a use of its own.
int TarnAskPassword(TnStorageCtx* provider, int request, char** first, uint32_t* firstLength, char** second,
                    uint32_t* secondLength);
// Gives the texts handed out to this thread's innermost use back to the callback (when they came
// from it) and ends that use; the record goes with the outermost.
void TarnGiveBackPasswords(TnStorageCtx* provider);
// Ends every use still recorded, when the provider goes.
void TarnEndPasswordUses(TnStorageCtx* provider);

// The older verifier of a password under a 24-character salt text (28 characters), as the older
// store wrote it; tests build older registries with it.
void TarnComputeLegacyVerifier(const char* password, uint32_t passwordLength, const char* salt24, char out28[28]);

// Reads a stored parameter text into a district through the district provider's reader.
int TarnStorageReadParamsText(TnDistrictObject* district, const char* text, uint32_t length);

#endif  // TARN_PROVIDERS_STORAGE_FILESTORAGE_WIN32STORE_H
