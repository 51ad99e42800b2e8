// Internal machinery of the file providers: the provider record, hashed file names, paths by value
// code, folder listings, loading with or without the extra password, the per-identity entry
// operations, the collection of a district's tokens, the two shared DER records, and the safe
// replacement of a stored file.
#ifndef TARN_PROVIDERS_STORAGE_FILESTORAGE_FILESTORE_H
#define TARN_PROVIDERS_STORAGE_FILESTORAGE_FILESTORE_H

#include <cstdint>
#include <mutex>
#include <thread>

#include "providers/file/filectx.h"
#include "providers/storage/storagectx.h"
#include "providers/time/tntime.h"
#include "tn/identity.h"
#include "tn/key.h"

// A listing: full paths with their last-write times (seconds since 1970, 0 when unknown) and sizes.
struct TarnFileList {
    uint32_t capacity;
    uint32_t count;
    char** paths;
    uint32_t* times;
    uint32_t* sizes;
};

// The texts the password callback handed out for one use of the password (its first ask and the
// asks again after a wrong answer), kept until that use gives them back.
struct TarnPasswordAsk {
    uint32_t fromCallback;
    uint32_t asking;  // 1 while the callback runs for it
    char* first;
    uint32_t firstLength;
    char* second;
    uint32_t secondLength;
    TarnPasswordAsk* outer;  // the use whose callback began this one, or null
};

// One thread's uses of a provider's password. A use is begun from inside the callback of another
// on the same thread (a password dialog that checks the typed text against the store, a message
// handled by the dialog's loop that reads through it): each such use has texts of its own, and the
// record lives until the outermost use gives its texts back.
struct TarnPasswordUse {
    std::thread::id thread;  // whose uses these are
    uint32_t holdsLock;      // 1 while that thread holds the provider's password lock
    TarnPasswordAsk* innermost;
    TarnPasswordUse* next;
};

typedef int (*TarnDirectoryGetter)(TnLibCtx* libCtx, char** outFolder, uint32_t* outLength);
typedef int (*TarnFileLister)(TnLibCtx* libCtx, const char* folder, int recurse, TarnFileList** outList);
typedef int (*TarnExtraPasswordGetter)(TnStorageCtx* provider, int check, char** outText, uint32_t* outLength);
typedef void (*TarnExtraPasswordRelease)(TnStorageCtx* provider, char** text, uint32_t* length);
// loader(provider, file context, open handle, path, extra password or null, its length, out data,
// out length): the whole file's contents as a new block.
typedef int (*TarnLoader)(TnStorageCtx* provider, TnFileCtx* fileCtx, TarnFileHandle handle, const char* path,
                          const char* password, uint32_t passwordLength, unsigned char** outData, uint32_t* outLength);

struct TarnFileProviderData {
    TarnDirectoryGetter getDirectory;
    char* folder;  // null: the default folder
    uint32_t folderLength;
    TarnFileLister listFiles;
    TarnExtraPasswordGetter getExtraPassword;
    TarnExtraPasswordRelease releaseExtraPassword;
    TnFileCtx* fileCtx;
    TnRandomObject* random;
    uint32_t lastPurge;
    const struct TarnPasswordScheme* scheme;  // what the extra password protects and where
    uint32_t client;                          // 1: the older store's folder names
    // The password uses under way, one record per thread: what the callback handed to one thread is
    // never touched by another's ask. The list's lock is held only to find, add or take a record.
    TarnPasswordUse* passwordUses;
    std::mutex usesLock;
    // One use of the password at a time, from the moment the callback's answer is back to the
    // give-back. Never held while the callback runs: the callback may ask a person, and whoever
    // serves that question (a host thread handling its messages meanwhile) may need this store.
    // A use begun inside a callback takes it once its own answer is back and lets it go at its
    // give-back, when the callback that began it is asking again.
    std::mutex passwordLock;
};

inline TarnFileProviderData* TarnProviderData(TnStorageCtx* provider)
{
    return static_cast<TarnFileProviderData*>(provider->providerData);
}

// Value codes of TarnGetFileNameFromValueAlloc.
#define TARN_VALUE_IBE_KEYS 1u
#define TARN_VALUE_TOKENS 2u
#define TARN_VALUE_CLIENT_KEYS 11u
#define TARN_VALUE_CLIENT_TOKENS 12u
#define TARN_VALUE_APPDATA_TOKENS 62u
#define TARN_VALUE_SIGN_KEYS 101u
#define TARN_VALUE_KEY_AND_CERT 105u
#define TARN_VALUE_CLIENT_SIGN_KEYS 111u
#define TARN_VALUE_CLIENT_KEY_AND_CERT 115u
#define TARN_VALUE_SYM_KEYS 151u
#define TARN_VALUE_CLIENT_SYM_KEYS 161u
#define TARN_VALUE_SIGN_CERTS 201u
#define TARN_VALUE_CLIENT_SIGN_CERTS 211u
#define TARN_VALUE_PARAMS 301u
#define TARN_VALUE_CURRENT_DISTRICT 302u
#define TARN_VALUE_POLICY 501u
#define TARN_VALUE_IBE_CACHE 601u
#define TARN_VALUE_FOLDER 1001u

#define TARN_HASHED_NAME_LENGTH 28u

// A SHA-1 digest in padded Base64 (28 characters, no terminator), as both stores write it.
void TarnEncodeDigestBase64(const uint8_t digest[20], char out[28]);

// The 28-character name of SHA-1(first || second) in Base64 with '/' replaced by '^'.
int TarnGetNameFromStringsAlloc(TnLibCtx* libCtx, const char* first, uint32_t firstLength, const char* second,
                                uint32_t secondLength, char** outName, uint32_t* outLength);
// base [+ separator + part] for each part given.
int TarnCombineStringsForPathAlloc(TnLibCtx* libCtx, TnFileCtx* fileCtx, const char* base, uint32_t baseLength,
                                   const char* part1, uint32_t length1, const char* part2, uint32_t length2,
                                   const char* part3, uint32_t length3, char** outPath, uint32_t* outLength);
// folder [+ subfolder] [+ district text for token values] [+ hash(name)].
int TarnGetFileNameFromValueAlloc(TnStorageCtx* provider, const char* district, uint32_t districtLength,
                                  const char* name, uint32_t nameLength, uint32_t value, char** outPath,
                                  uint32_t* outLength);
int TarnGetStorageFileListAlloc(TnStorageCtx* provider, const char* subfolder, uint32_t subfolderLength, int recurse,
                                TarnFileList** outList);
int TarnWin32GetFileListAlloc(TnLibCtx* libCtx, const char* folder, int recurse, TarnFileList** outList);
int TarnAddNameToNameList(TnLibCtx* libCtx, const char* path, uint32_t pathLength, const TnTime* creation,
                          uint32_t size, TarnFileList* list);
int TarnCopyFileList(TnLibCtx* libCtx, const TarnFileList* source, TarnFileList* destination);
void TarnFreeFileList(TnLibCtx* libCtx, TarnFileList** list);
// An empty list.
int TarnCreateFileList(TnLibCtx* libCtx, TarnFileList** outList);

// The user's application-data folder followed by "Orvanta" (UTF-8, new block).
int TarnWin32GetQxDirectory(TnLibCtx* libCtx, char** outFolder, uint32_t* outLength);

int TarnGetFileContentsAlloc(TnStorageCtx* provider, TarnLoader loader, const char* base, const char* fileName,
                             int useExtraPassword, int raw, unsigned char** outData, uint32_t* outLength);
int TarnLoadDataAlloc(TnStorageCtx* provider, TnFileCtx* fileCtx, TarnFileHandle handle, const char* path,
                      const char* password, uint32_t passwordLength, unsigned char** outData, uint32_t* outLength);
int TarnGetEntryContentsFromIdentityAlloc(TnStorageCtx* provider, TarnLoader loader, TnIdentityObject* identity,
                                          uint32_t index, int useExtraPassword, const char* subfolder,
                                          uint32_t subfolderLength, uint32_t value, unsigned char** outData,
                                          uint32_t* outLength);
int TarnGetEntryCountFromIdentity(TnStorageCtx* provider, TnIdentityObject* identity, uint32_t* outCount,
                                  const char* subfolder, uint32_t subfolderLength, uint32_t value);
int TarnDeleteEntryFromIdentity(TnStorageCtx* provider, TnIdentityObject* identity, uint32_t index,
                                const char* subfolder, uint32_t subfolderLength, uint32_t value);
int TarnGetCacheEntryFileNameAlloc(TnStorageCtx* provider, int unused, const unsigned char* reference,
                                   uint32_t referenceLength, char** outPath, uint32_t* outLength);
int TarnRetrieveNewAuthTokensFromDistrict(TnStorageCtx* provider, TarnLoader loader, TnDistrictObject* district,
                                          TnAuthTokenList* list, uint32_t* outNewCount, uint32_t value);

int TarnEncodeKeyAndCertAlloc(TnLibCtx* libCtx, TnKeyObject* key, unsigned char** outEncoding, uint32_t* outLength);
int TarnDecodeKeyAndCert(TnLibCtx* libCtx, const unsigned char* encoding, uint32_t length, TnKeyObject* key);
int TarnEncodeSymKeyDataAlloc(TnLibCtx* libCtx, uint32_t keyType, const unsigned char* encodedId, uint32_t idLength,
                              const unsigned char* keyData, uint32_t keyLength, unsigned char** outEncoding,
                              uint32_t* outLength);
int TarnDecodeSymKeyData(TnLibCtx* libCtx, const unsigned char* encoding, uint32_t length, const unsigned char** outId,
                         uint32_t* outIdLength, const unsigned char** outKey, uint32_t* outKeyLength,
                         uint32_t* outKeyType);
int TarnDefaultGetEnvelopeKey(TnStorageCtx* provider);

// The provider record's release (the providers' data-release function).
void TarnReleaseFileProviderData(TnStorageCtx* provider, void* data);

// Protects data with the platform's data protection (entropy: the password and one zero byte when
// a password is given). The blob is a new block.
int TarnProtectAlloc(TnLibCtx* libCtx, const unsigned char* data, uint32_t length, const char* password,
                     uint32_t passwordLength, unsigned char** outBlob, uint32_t* outLength);
// The reverse; TN_ERROR_FILE_READ when the blob does not open (damaged, another user's, wrong or
// missing password).
int TarnUnprotectAlloc(TnLibCtx* libCtx, const unsigned char* blob, uint32_t length, const char* password,
                       uint32_t passwordLength, unsigned char** outData, uint32_t* outLength);

// Replaces path with bytes so that a reader sees the old file or the new one whole, never a
// part: a temporary file beside it is written, flushed and renamed over it. Folders are created
// 0700, the file 0600.
int TarnReplaceFileContents(TnStorageCtx* provider, const char* path, const unsigned char* bytes, uint32_t length);
// The same through a given file context (the request-information store's locking one).
int TarnReplaceFileWith(TnLibCtx* libCtx, TnFileCtx* fileCtx, const char* path, const unsigned char* bytes,
                        uint32_t length);
// True for the temporary files of TarnReplaceFileContents (listings skip them).
bool TarnIsTemporaryName(const char* path);
// Reads a whole file (missing: TN_ERROR_FILE_DOES_NOT_EXIST).
int TarnReadWholeFileAlloc(TnStorageCtx* provider, const char* path, unsigned char** outData, uint32_t* outLength);

// The identity's cached encoding (TN_ERROR_INVALID_STORAGE_REF without one).
int TarnStorageIdentityEncoding(TnIdentityObject* identity, const unsigned char** outEncoding, uint32_t* outLength);

#endif  // TARN_PROVIDERS_STORAGE_FILESTORAGE_FILESTORE_H
