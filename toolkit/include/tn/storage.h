// Storage contexts: where a user's districts, parameters, tokens, keys, certificates, policy and
// identity-based cache entries live between runs.
//
// A storage context is a chain of providers. The context object itself is the first provider;
// TnAddStorageProvider replaces the null provider inside it by the first real one and appends any
// further one. Stores go to the first provider; counts, retrievals and deletions walk the whole
// chain, entries being numbered from 0 inside each provider in chain order.
//
// Two file providers exist: TnStorageFileWin32 (every entry a data-protected file under one
// folder, the current store) and TnStorageFileWin32Client (the older layout: district data in the
// user's registry, the rest in files of the application-data folder), kept to read what older
// installations stored. Secret entries (tokens, private keys, signing keys, symmetric keys, keys
// with certificate) can be bound to an extra password that the application supplies through a
// password callback.
#ifndef TN_STORAGE_H
#define TN_STORAGE_H

#include <cstdint>

#include "tn/object.h"
#include "tn/time.h"

struct TnStorageCtx;
struct TnFileCtx;

// Entry types: what the reference and the entry object of the entry functions are.
//   type                             reference                       entry
#define TN_ENTRY_CURRENT_DISTRICT \
    1u                               // name text (UTF-8)            district object (none when storing: no current one)
#define TN_ENTRY_DISTRICT_PARAMS 2u  // null (count, delete: district)  district object
#define TN_ENTRY_AUTH_TOKEN 3u       // district object              token text; retrieve: address of a const char*
#define TN_ENTRY_IBE_PRIVATE_KEY 4u  // identity object              key object
#define TN_ENTRY_SIGNING_KEY 5u      // identity object              key object (DSA private)
#define TN_ENTRY_SIGNING_CERT 6u     // identity object              certificate object
#define TN_ENTRY_POLICY 7u           // name text                    policy context
#define TN_ENTRY_IBE_CACHE 8u        // TnIBECacheReference          identity-based cache context
#define TN_ENTRY_SYMMETRIC_KEY 9u    // identity object              key object (symmetric)
#define TN_ENTRY_SIGNING_KEY_AND_CERT 10u  // identity object              key object with partner certificate

// The reference of TN_ENTRY_IBE_CACHE: the cache key (four coordinates of length/4 bytes each) and
// the MP-integer context to import into (null: the library context's).
struct TnIBECacheReference {
    unsigned char* data;
    uint32_t length;
    TnMpIntCtx* mpCtx;
};

// Request codes of the password callback.
#define TN_PASSWORD_NEW 1                // no extra password yet: give the new one (second pair)
#define TN_PASSWORD_CHANGE 2             // give the current one (first pair) and the new one (second)
#define TN_PASSWORD_GET 4                // give the extra password (second pair)
#define TN_PASSWORD_CHANGE_RETRY 0x4002  // the current password given for CHANGE was wrong
#define TN_PASSWORD_GET_RETRY 0x4004     // the password given for GET was wrong
#define TN_PASSWORD_RELEASE 0x8000       // the texts handed out are no longer needed

// callback(library context, application data, request, &first text, &first length, &second text,
// &second length) -> 0 or a status that the provider passes on. Texts are UTF-8 without a
// terminator of their own and stay the application's until the release request.
typedef int (*TnStoragePasswordCallback)(TnLibCtx* libCtx, void* appData, int request, char** first,
                                         uint32_t* firstLength, char** second, uint32_t* secondLength);
typedef int (*TnStorageAppDataCopy)(TnLibCtx* libCtx, void* source, void** outCopy);
typedef int (*TnStorageAppDataRelease)(TnLibCtx* libCtx, void** data);

// Info of TnStorageParamPasswordManager: the callback is required; copy and release are given
// both or neither.
struct TnStoragePasswordManagerInfo {
    TnStoragePasswordCallback callback;
    void* appData;
    TnStorageAppDataCopy copy;
    TnStorageAppDataRelease release;
};

// Info of TnStorageFileWin32: the file context (null: the library context's, info id 7) and the
// store's folder (UTF-8; null: the user's application-data folder followed by "Orvanta").
struct TnStorageFileWin32Info {
    TnFileCtx* fileCtx;
    const char* folder;
};

// Creates a storage context (thread-safe), applies the Impl with code 656 and adds the null
// provider. No Impl: TN_ERROR_NO_IMPL; a failing step destroys the object and returns its status.
int TnCreateStorageCtx(TnLibCtx* libCtx, TnImplFunction impl, void* info, TnStorageCtx** outCtx);
// Releases one reference (the last destroys the whole chain). Another kind:
// TN_ERROR_INVALID_STORAGE_CTX.
int TnDestroyStorageCtx(TnStorageCtx** ctx);
// A provider Impl: impl(provider object, info, 656, provider number).
typedef int (*TnStorageProviderImpl)(void* provider, void* info, int code, int32_t providerNumber);

// Applies a provider Impl: in place of the null provider, else on a new provider appended to the
// chain (a failing Impl leaves the chain as it was).
int TnAddStorageProvider(TnStorageCtx* ctx, TnStorageProviderImpl impl, void* info);
// param(ctx, info, 656) / param(ctx, out, 657), on the first provider.
int TnSetStorageParam(TnStorageCtx* ctx, TnParamFunction param, void* info);
int TnGetStorageParam(TnStorageCtx* ctx, TnParamFunction param, void* out);

// The context's Impl (info must be null): no provider until one is added.
int TnStorageImplBasic(void* handleAddress, void* info, int code);
// Provider Impls: provider(provider object, info, 656, provider number).
int TnStorageImplNull(void* provider, void* info, int code, int32_t providerNumber);
int TnStorageFileWin32(void* provider, void* info, int code, int32_t providerNumber);
// Info: the file context or null.
int TnStorageFileWin32Client(void* provider, void* info, int code, int32_t providerNumber);

// Params. Set: installs the password manager (once; providers without password support:
// TN_ERROR_INVALID_SET).
int TnStorageParamPasswordManager(void* ctx, void* info, int code);
// Set: sets or changes the extra password through the callback (info: random object or null).
int TnStorageParamWinExtraPassword(void* ctx, void* info, int code);
// Set: removes the extra password (the protected entries stay, readable without it).
int TnStorageParamWinDeleteExtraPassword(void* ctx, void* info, int code);
// Get: *(uint32_t**)out -> 1 when an extra password is set, else 0. The word is the calling
// thread's own (no other thread's question changes it) and holds until the thread asks again.
int TnStorageParamIsExtraPassword(void* ctx, void* out, int code);
// Get: *(uint32_t**)out -> 1 when the callback gives the right extra password, else 0; a word of
// the calling thread's own, as above. TN_ERROR_NO_PASSWORD when none is set.
int TnStorageParamIsCorrectPassword(void* ctx, void* out, int code);

// Entry functions. The storage context may be null (the library context's, info id 5; none:
// TN_ERROR_NO_STORAGE_CTX). Unknown entry types give TN_ERROR_UNSUPPORTED.
int TnStoreEntry(TnLibCtx* libCtx, uint32_t entryType, void* reference, void* entry, TnStorageCtx* storage);
int TnGetEntryCount(TnLibCtx* libCtx, TnStorageCtx* storage, uint32_t entryType, void* reference, uint32_t* outCount);
// time, when given, receives the moment the entry was stored (all zero where not recorded).
// An index past every provider's entries: TN_ERROR_ENTRY_NOT_FOUND.
int TnRetrieveEntry(TnLibCtx* libCtx, TnStorageCtx* storage, uint32_t entryType, uint32_t index, void* reference,
                    void* entry, TnTime* time);
// An index past every provider's entries deletes nothing and succeeds.
//
// A district object reads its tokens from a file store once, at its first token retrieval, and
// keeps them: later counts, retrievals, stores and deletions of its tokens in that store work on
// what it read (a retrieval past its end reads the folder again), so a walk over a district's
// tokens lists the folder once. Deleting its index-th token removes the token that retrieval gave
// at that index, and later tokens move down one index. Tokens that another district object or
// process stores meanwhile are seen by a new district object.
int TnDeleteEntry(TnLibCtx* libCtx, TnStorageCtx* storage, uint32_t entryType, void* reference, uint32_t index);

#endif  // TN_STORAGE_H
