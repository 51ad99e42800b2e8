// Storage contexts: the family functions, the provider chain, the null provider, the context's
// Params and the authentication-token lists of districts.
#include <cstring>

#include "crypto/api/error.h"
#include "crypto/api/libctx.h"
#include "ibe/district/distobj.h"
#include "providers/storage/storagectx.h"
#include "tn/memory.h"

// Builds and dismantles storage contexts, in which one object type serves both as the context a
// caller holds and as each link of its provider chain. Creation ends by adding the null provider,
// so that the entry functions find callable pointers; a real provider added later takes over that
// slot, and further ones are linked behind it. Params work on the context given, and password
// settings are passed down the chain. Answers to the password questions live in per-thread words.
// The token lists keep three parallel arrays, for tokens, times and paths, whose order matters to
// deletion by index.
static constexpr const char* kTarnModule = "ibe/api/storagectx";

namespace {

// Application data is released only if a release function was recorded. The chaining code in this
// file hands later providers the data pointer but no release function, so the shared data is
// released through the context that recorded it.
int DestroyStorage(void* handleAddress)
{
    auto* ctx = *static_cast<TnStorageCtx**>(handleAddress);
    if (ctx) {
        TnLibCtx* lib = ctx->header.libCtx;
        if (ctx->appDataRelease && ctx->passwordAppData) ctx->appDataRelease(lib, &ctx->passwordAppData);
        ctx->passwordAppData = nullptr;
        // The next link is a reference owned by this object. Dropping the last one destroys that
        // provider, which in turn drops its own next, so the chain comes down link by link.
        if (ctx->next) TnReleaseObjectReference(&ctx->next);
        // The release function receives the provider as well as its data, so it must run before
        // the base destruction below ends the object.
        if (ctx->providerDataRelease && ctx->providerData) ctx->providerDataRelease(ctx, ctx->providerData);
        ctx->providerData = nullptr;
    }
    return TarnDestroyObjectBase(handleAddress);
}

int DestroyTokenList(void* handleAddress)
{
    auto* list = *static_cast<TnAuthTokenList**>(handleAddress);
    if (list) {
        TnLibCtx* lib = list->header.libCtx;
        // tokens and paths hold separately allocated strings that must go before their arrays;
        // times holds plain values and needs only the array freed.
        for (uint32_t i = 0; i < list->count; ++i) {
            TnFree(lib, &list->tokens[i]);
            TnFree(lib, &list->paths[i]);
        }
        TnFree(lib, &list->tokens);
        TnFree(lib, &list->times);
        TnFree(lib, &list->paths);
        list->count = 0;
    }
    return TarnDestroyObjectBase(handleAddress);
}

const TarnKindInfo kStorageKind{TN_KIND_STORAGE_CTX,
                                sizeof(TnStorageCtx),
                                DestroyStorage,
                                TN_CODE_STORAGE_SET,
                                TN_CODE_STORAGE_GET,
                                TN_ERROR_INVALID_STORAGE_CTX,
                                kTarnModule,
                                true,
                                true};

// Gives null for an object of another kind, which lets the Params report a wrong object and a
// wrong code through one test.
TnStorageCtx* ToStorage(void* object)
{
    return TarnIsKind(object, TN_KIND_STORAGE_CTX) ? static_cast<TnStorageCtx*>(object) : nullptr;
}

// ---- The null provider: every operation reports that no provider is loaded. ----

int NullFailure(TnStorageCtx* provider, const char* name)
{
    TARN_LOG_NAMED(nullptr, provider, TN_ERROR_NO_STORAGE_PROVIDER_LOADED, TN_LOG_ORIGIN, name);
    return TN_ERROR_NO_STORAGE_PROVIDER_LOADED;
}
int NullSetExtraPassword(TnStorageCtx* p, TnRandomObject*, int, uint32_t*)
{
    return NullFailure(p, "TarnNullSetExtraPassword");
}
int NullManagePassword(TnStorageCtx* p, int, TnRandomObject*)
{
    return NullFailure(p, "TarnNullManagePassword");
}
int NullGetEnvelopeKey(TnStorageCtx* p)
{
    return NullFailure(p, "TarnNullGetEnvelopeKey");
}
int NullRetrieveNewAuthTokens(TnStorageCtx* p, TnDistrictObject*, TnAuthTokenList*, uint32_t*)
{
    return NullFailure(p, "TarnNullRetrieveNewAuthTokens");
}
int NullStoreEntry(TnStorageCtx* p, uint32_t, void*, void*, const TnTime*)
{
    return NullFailure(p, "TarnNullStoreEntry");
}
// Fails rather than reporting 0 entries, so a walk along the chain that reaches the null provider
// stops with this error.
int NullGetEntryCount(TnStorageCtx* p, uint32_t, void*, uint32_t*)
{
    return NullFailure(p, "TarnNullGetEntryCount");
}
int NullRetrieveEntry(TnStorageCtx* p, uint32_t, uint32_t, void*, void*, TnTime*)
{
    return NullFailure(p, "TarnNullRetrieveEntry");
}
int NullDeleteEntry(TnStorageCtx* p, uint32_t, void*, uint32_t)
{
    return NullFailure(p, "TarnNullDeleteEntry");
}

}  // namespace

int TnCreateStorageCtx(TnLibCtx* libCtx, TnImplFunction impl, void* info, TnStorageCtx** outCtx)
{
    if (!impl) {
        TARN_LOG_ORIGIN(libCtx, nullptr, TN_ERROR_NO_IMPL);
        return TN_ERROR_NO_IMPL;
    }
    if (!outCtx) {
        TARN_LOG_ORIGIN(libCtx, nullptr, TN_ERROR_NULL_ARG);
        return TN_ERROR_NULL_ARG;
    }
    TnStorageCtx* ctx = nullptr;
    // DestroyStorage is registered at creation, so the release on the failure path below also
    // cleans up whatever impl had attached.
    int status = TnCreateObject(libCtx, &ctx, sizeof(TnStorageCtx), TN_TYPE_WORD(TN_KIND_STORAGE_CTX), DestroyStorage);
    if (status != TN_SUCCESS) {
        TARN_LOG_APPEND(libCtx, nullptr, status);
        return status;
    }
    ctx->header.typeWord |= TARN_OBJECT_THREAD_SAFE;
    ctx->providerFlags = TARN_STORAGE_FLAG_CREATED;
    // impl receives the address of the context pointer, whereas provider functions receive the
    // object itself.
    status = impl(&ctx, info, TN_CODE_STORAGE_SET);
    // The entry functions call StoreEntry, GetEntryCount and the rest without testing them for
    // null. Adding the null provider fills those pointers when impl has set up no provider of its
    // own.
    if (status == TN_SUCCESS) status = TnAddStorageProvider(ctx, TnStorageImplNull, nullptr);
    if (status != TN_SUCCESS) {
        TnReleaseObjectReference(&ctx);
        TARN_LOG_APPEND(libCtx, nullptr, status);
        return status;
    }
    *outCtx = ctx;
    return TN_SUCCESS;
}

int TnDestroyStorageCtx(TnStorageCtx** ctx)
{
    return TarnDestroyKindObject(kStorageKind, ctx, __func__);
}

int TnAddStorageProvider(TnStorageCtx* ctx, TnStorageProviderImpl impl, void* info)
{
    if (!ctx || !impl) {
        TARN_LOG_ORIGIN(nullptr, ctx, TN_ERROR_NULL_ARG);
        return TN_ERROR_NULL_ARG;
    }
    if (!ToStorage(ctx)) {
        TARN_LOG_ORIGIN(nullptr, nullptr, TN_ERROR_INVALID_STORAGE_CTX);
        return TN_ERROR_INVALID_STORAGE_CTX;
    }
    TnStorageProviderImpl providerImpl = impl;
    int status;
    // The context itself is the first provider. While its number is NONE or NULL, the new provider
    // is set up in place, replacing the null functions, and no link is added.
    if (ctx->providerNumber == TARN_STORAGE_PROVIDER_NONE || ctx->providerNumber == TARN_STORAGE_PROVIDER_NULL) {
        status = providerImpl(ctx, info, TN_CODE_STORAGE_SET, TARN_STORAGE_PROVIDER_ADDED);
        if (status != TN_SUCCESS) TARN_LOG_APPEND(nullptr, ctx, status);
        return status;
    }
    TnLibCtx* lib = ctx->header.libCtx;
    TnStorageCtx* provider = nullptr;
    status = TnCreateObject(lib, &provider, sizeof(TnStorageCtx), TN_TYPE_WORD(TN_KIND_STORAGE_CTX), DestroyStorage);
    if (status == TN_SUCCESS) {
        provider->header.typeWord |= TARN_OBJECT_THREAD_SAFE;
        provider->providerFlags = TARN_STORAGE_FLAG_CREATED;
        status = providerImpl(provider, info, TN_CODE_STORAGE_SET, TARN_STORAGE_PROVIDER_ADDED);
        if (status != TN_SUCCESS) {
            // The provider is not yet linked, so releasing it here leaves the existing chain as it
            // was.
            TnReleaseObjectReference(&provider);
        } else {
            // Appending at the end keeps the indices of existing entries stable: if earlier
            // providers hold 5 entries, those of the new one start at 5.
            TnStorageCtx* last = ctx;
            while (last->next) last = last->next;
            last->next = provider;
            // Covers a provider added after the password manager was set;
            // TnStorageParamPasswordManager covers those already in the chain. Callback and data
            // are copied without the release function, because the first context keeps charge of
            // the data.
            if (provider->providerFlags & TARN_STORAGE_FLAG_PASSWORD_MANAGER) {
                provider->passwordCallback = ctx->passwordCallback;
                provider->passwordAppData = ctx->passwordAppData;
            }
        }
    }
    if (status != TN_SUCCESS) TARN_LOG_APPEND(nullptr, ctx, status);
    return status;
}

namespace {

// Runs a Param on the first provider with the set or get code; failures are logged under the
// caller's name.
int RunStorageParam(TnStorageCtx* ctx, TnParamFunction param, void* argument, int code, const char* name)
{
    if (!ctx || !param) {
        TARN_LOG_NAMED(nullptr, ctx, TN_ERROR_NULL_ARG, TN_LOG_ORIGIN, name);
        return TN_ERROR_NULL_ARG;
    }
    if (!ToStorage(ctx)) {
        TARN_LOG_NAMED(nullptr, nullptr, TN_ERROR_INVALID_STORAGE_CTX, TN_LOG_ORIGIN, name);
        return TN_ERROR_INVALID_STORAGE_CTX;
    }
    int status = param(ctx, argument, code);
    if (status != TN_SUCCESS) TARN_LOG_NAMED(nullptr, ctx, status, 0, name);
    return status;
}

}  // namespace

int TnSetStorageParam(TnStorageCtx* ctx, TnParamFunction param, void* info)
{
    return RunStorageParam(ctx, param, info, TN_CODE_STORAGE_SET, __func__);
}

int TnGetStorageParam(TnStorageCtx* ctx, TnParamFunction param, void* out)
{
    return RunStorageParam(ctx, param, out, TN_CODE_STORAGE_GET, __func__);
}

// Looks up a provider by number but falls back to the context itself when the number is negative
// or not found. Success therefore does not mean a match; a caller that needs one compares
// providerNumber on the result.
int TarnGetStorageProvider(TnStorageCtx* ctx, int32_t providerNumber, TnStorageCtx** outProvider)
{
    if (!outProvider) return TN_ERROR_NULL_ARG;
    *outProvider = ctx;
    if (!ctx || providerNumber < 0) return TN_SUCCESS;
    for (TnStorageCtx* p = ctx; p; p = p->next) {
        if (p->providerNumber == providerNumber) {
            *outProvider = p;
            break;
        }
    }
    return TN_SUCCESS;
}

// Marks the context as configured and adds no provider, so TnCreateStorageCtx goes on to fill the
// slot with the null provider. It takes no settings, and a non-null info is refused.
int TnStorageImplBasic(void* handleAddress, void* info, int code)
{
    if (code != TN_CODE_STORAGE_SET) {
        TARN_LOG_ORIGIN(nullptr, nullptr, TN_ERROR_INVALID_TYPE);
        return TN_ERROR_INVALID_TYPE;
    }
    if (info) {
        TARN_LOG_ORIGIN(nullptr, nullptr, TN_ERROR_INVALID_ASSOCIATED_INFO);
        return TN_ERROR_INVALID_ASSOCIATED_INFO;
    }
    auto* ctx = handleAddress ? *static_cast<TnStorageCtx**>(handleAddress) : nullptr;
    if (ctx) TarnSetConfigured(ctx);
    return TN_SUCCESS;
}

int TnStorageImplNull(void* providerObject, void* /*info*/, int code, int32_t /*providerNumber*/)
{
    if (code != TN_CODE_STORAGE_SET) {
        TARN_LOG_ORIGIN(nullptr, nullptr, TN_ERROR_INVALID_TYPE);
        return TN_ERROR_INVALID_TYPE;
    }
    auto* provider = ToStorage(providerObject);
    if (!provider) {
        TARN_LOG_ORIGIN(nullptr, nullptr, TN_ERROR_INVALID_STORAGE_CTX);
        return TN_ERROR_INVALID_STORAGE_CTX;
    }
    provider->providerNumber = TARN_STORAGE_PROVIDER_NULL;
    // Plain assignment, so the flag set at creation is dropped along with any others.
    provider->providerFlags = TARN_STORAGE_FLAG_NULL;
    // A provider that later takes over this slot starts from the values set here, so it must
    // overwrite each field it needs to be different.
    provider->cachesIBEEntries = 1;
    provider->providerData = nullptr;
    provider->providerDataRelease = nullptr;
    provider->SetExtraPassword = NullSetExtraPassword;
    provider->ManagePassword = NullManagePassword;
    provider->GetEnvelopeKey = NullGetEnvelopeKey;
    provider->RetrieveNewAuthTokens = NullRetrieveNewAuthTokens;
    provider->StoreEntry = NullStoreEntry;
    provider->GetEntryCount = NullGetEntryCount;
    provider->RetrieveEntry = NullRetrieveEntry;
    provider->DeleteEntry = NullDeleteEntry;
    // This pointer has no failing function behind it, so code that calls it has to test it for
    // null first.
    provider->PerformKeyPurge = nullptr;
    TarnSetConfigured(provider);
    return TN_SUCCESS;
}

// ---- Params ----

static constexpr const char* kParamModule = "providers/storage/filestorage/defaultstorageprov";

namespace {

// Logs under the Params' own module name and hands the status back, so a Param can report and
// return in one statement. Function and line come from the caller, since taken here they would
// point at this helper.
int ParamFailure(void* ctx, int status, const char* function, int line, bool origin)
{
    TarnLogErrorFromContext(nullptr, ctx, status, 0, origin ? TN_LOG_ORIGIN : 0, kParamModule, function, line, nullptr);
    return status;
}

// The function pointer alone proves nothing, because the null provider fills it too; the flag has
// to be set as well.
bool SupportsExtraPassword(const TnStorageCtx* ctx)
{
    return (ctx->providerFlags & TARN_STORAGE_FLAG_EXTRA_PASSWORD) && ctx->SetExtraPassword;
}

// The two password questions answer through the address of a word, which the caller reads after
// the call. A store is asked from many threads at once: each thread has words of its own, so that
// another thread's question never resets or overwrites the answer this thread is reading. A word
// holds the thread's last answer to its question, whichever store that was asked of.
thread_local uint32_t tExtraPasswordAnswer = 0;
thread_local uint32_t tCorrectPasswordAnswer = 0;

}  // namespace

// Records the application's password callback and, if copy and release functions are given, a
// private copy of its data. Later providers in the chain receive the same callback and data.
int TnStorageParamPasswordManager(void* object, void* info, int code)
{
    auto* ctx = ToStorage(object);
    // Tested before the object, so reading this setting reports that it is unavailable even when
    // the object is not a storage context.
    if (code == TN_CODE_STORAGE_GET)
        return ParamFailure(object, TN_ERROR_GET_INFO_UNAVAILABLE, __func__, __LINE__, true);
    if (code != TN_CODE_STORAGE_SET || !ctx)
        return ParamFailure(object, TN_ERROR_INVALID_TYPE, __func__, __LINE__, true);
    // The callback can be set only once: a second call finds it present and is refused, so data
    // already shared with the chain is not replaced.
    if (!(ctx->providerFlags & TARN_STORAGE_FLAG_PASSWORD_MANAGER) || ctx->passwordCallback)
        return ParamFailure(ctx, TN_ERROR_INVALID_SET, __func__, __LINE__, true);
    auto* manager = static_cast<TnStoragePasswordManagerInfo*>(info);
    // copy and release must come as a pair or not at all; the two negations turn the pointers into
    // truth values for comparison. Without them the context borrows appData, which must then
    // outlive it.
    if (!manager || !manager->callback || (!manager->copy != !manager->release))
        return ParamFailure(ctx, TN_ERROR_INVALID_ASSOCIATED_INFO, __func__, __LINE__, true);
    ctx->passwordCallback = manager->callback;
    ctx->appDataCopy = manager->copy;
    ctx->appDataRelease = manager->release;
    ctx->passwordAppData = manager->appData;
    if (manager->copy && manager->appData) {
        // Cleared before copying, so that a failed copy does not leave the caller's own pointer
        // behind for DestroyStorage to release.
        ctx->passwordAppData = nullptr;
        int status = manager->copy(ctx->header.libCtx, manager->appData, &ctx->passwordAppData);
        if (status != TN_SUCCESS) return ParamFailure(ctx, status, __func__, __LINE__, false);
    }
    // Later providers of the chain ask the same application (the data stays the context's).
    for (TnStorageCtx* p = ctx->next; p; p = p->next) {
        // These assignments reach every later provider, whether or not it carries the password
        // manager flag, and do not pass on the release function.
        p->passwordCallback = ctx->passwordCallback;
        p->passwordAppData = ctx->passwordAppData;
    }
    TarnSetConfigured(ctx);
    return TN_SUCCESS;
}

int TnStorageParamWinExtraPassword(void* object, void* info, int code)
{
    auto* ctx = ToStorage(object);
    if (code == TN_CODE_STORAGE_GET)
        return ParamFailure(object, TN_ERROR_GET_INFO_UNAVAILABLE, __func__, __LINE__, true);
    if (code != TN_CODE_STORAGE_SET || !ctx || !SupportsExtraPassword(ctx))
        return ParamFailure(object, TN_ERROR_INVALID_TYPE, __func__, __LINE__, true);
    // SetExtraPassword serves three requests, told apart by its arguments: this form sets a
    // password using the random object, a null one with an answer address asks whether one exists,
    // and a null one with 1 deletes it.
    int status = ctx->SetExtraPassword(ctx, static_cast<TnRandomObject*>(info), 0, nullptr);
    if (status != TN_SUCCESS) return ParamFailure(ctx, status, __func__, __LINE__, false);
    return TN_SUCCESS;
}

int TnStorageParamWinDeleteExtraPassword(void* object, void* /*info*/, int code)
{
    auto* ctx = ToStorage(object);
    if (code == TN_CODE_STORAGE_GET)
        return ParamFailure(object, TN_ERROR_GET_INFO_UNAVAILABLE, __func__, __LINE__, true);
    if (code != TN_CODE_STORAGE_SET || !ctx || !SupportsExtraPassword(ctx))
        return ParamFailure(object, TN_ERROR_INVALID_TYPE, __func__, __LINE__, true);
    uint32_t answer = 0;
    int status = ctx->SetExtraPassword(ctx, nullptr, 0, &answer);
    // Deletion is requested only when the question above answered nonzero, so deleting an extra
    // password that is not there succeeds without doing anything.
    if (status == TN_SUCCESS && answer) status = ctx->SetExtraPassword(ctx, nullptr, 1, nullptr);
    if (status != TN_SUCCESS) return ParamFailure(ctx, status, __func__, __LINE__, false);
    return TN_SUCCESS;
}

int TnStorageParamIsExtraPassword(void* object, void* out, int code)
{
    auto* ctx = ToStorage(object);
    if (code == TN_CODE_STORAGE_SET) return ParamFailure(object, TN_ERROR_INVALID_SET, __func__, __LINE__, true);
    if (code != TN_CODE_STORAGE_GET || !ctx)
        return ParamFailure(object, TN_ERROR_INVALID_TYPE, __func__, __LINE__, true);
    if (!out) return ParamFailure(ctx, TN_ERROR_INVALID_ASSOCIATED_INFO, __func__, __LINE__, true);
    // The word is reset and its address handed out before support is tested, so a store without
    // extra passwords answers 0 and succeeds.
    tExtraPasswordAnswer = 0;
    *static_cast<uint32_t**>(out) = &tExtraPasswordAnswer;
    if (!SupportsExtraPassword(ctx)) return TN_SUCCESS;
    int status = ctx->SetExtraPassword(ctx, nullptr, 0, &tExtraPasswordAnswer);
    if (status != TN_SUCCESS) return ParamFailure(ctx, status, __func__, __LINE__, false);
    return TN_SUCCESS;
}

int TnStorageParamIsCorrectPassword(void* object, void* out, int code)
{
    auto* ctx = ToStorage(object);
    if (code == TN_CODE_STORAGE_SET) return ParamFailure(object, TN_ERROR_INVALID_SET, __func__, __LINE__, true);
    if (code != TN_CODE_STORAGE_GET || !ctx)
        return ParamFailure(object, TN_ERROR_INVALID_TYPE, __func__, __LINE__, true);
    // The check obtains the password through the callback, so without one the question cannot be
    // answered and is an error rather than a 0.
    if (!ctx->passwordCallback) return ParamFailure(ctx, TN_ERROR_INVALID_STORAGE_CTX, __func__, __LINE__, true);
    if (!out) return ParamFailure(ctx, TN_ERROR_INVALID_ASSOCIATED_INFO, __func__, __LINE__, true);
    tCorrectPasswordAnswer = 0;
    *static_cast<uint32_t**>(out) = &tCorrectPasswordAnswer;
    if (!ctx->ManagePassword) return ParamFailure(ctx, TN_ERROR_NO_PASSWORD, __func__, __LINE__, true);
    int status = ctx->ManagePassword(ctx, 1, nullptr);
    // Set whatever the answer: the check asks the callback, and a check made from inside it on this
    // thread (a dialog that tries the typed text on the store before it answers) set the word to
    // its own answer meanwhile.
    tCorrectPasswordAnswer = status == TN_SUCCESS ? 1 : 0;
    // A wrong password is a valid answer to this question: the caller gets success with the word
    // at 0. Other failures are returned as errors, also with the word at 0.
    if (status == TN_SUCCESS || status == TN_ERROR_PASSWORD_CHECK) return TN_SUCCESS;
    return ParamFailure(ctx, status, __func__, __LINE__, false);
}

// ---- Token lists ----

int TarnCreateAuthTokenListObject(TnLibCtx* libCtx, TnAuthTokenList** outList)
{
    int status = TnCreateObject(libCtx, outList, sizeof(TnAuthTokenList), TN_TYPE_WORD(TN_KIND_AUTH_TOKEN_LIST),
                                DestroyTokenList);
    if (status != TN_SUCCESS) TARN_LOG_APPEND(libCtx, nullptr, status);
    return status;
}

// Drops one reference; DestroyTokenList runs when the last one goes. A null address or an empty
// handle is accepted.
void TarnDestroyAuthTokenListObject(TnAuthTokenList** list)
{
    if (list && *list) TnReleaseObjectReference(list);
}

// Adds a token that has no file behind it: its time stays zero, its path null, and it goes to the
// end of the list.
int TarnAddNewAuthToken(TnLibCtx* libCtx, TnAuthTokenList* list, const char* token, uint32_t tokenLength, int* outAdded)
{
    return TarnAddNewAuthTokenFrom(libCtx, list, token, tokenLength, nullptr, nullptr, outAdded);
}

// Adds a copy of a token unless the list already has it. The caller keeps its token and path
// buffers, and outAdded tells a new entry from a duplicate, since both return success.
int TarnAddNewAuthTokenFrom(TnLibCtx* libCtx, TnAuthTokenList* list, const char* token, uint32_t tokenLength,
                            const TnTime* stored, const char* path, int* outAdded)
{
    if (outAdded) *outAdded = 0;
    if (!list || !token) {
        TARN_LOG_ORIGIN(libCtx, nullptr, TN_ERROR_NULL_ARG);
        return TN_ERROR_NULL_ARG;
    }
    for (uint32_t i = 0; i < list->count; ++i) {
        // Lengths are compared first, which keeps memcmp inside the stored string. A duplicate
        // keeps its existing time, path and position, even if this call brings a path.
        if (std::strlen(list->tokens[i]) == tokenLength && std::memcmp(list->tokens[i], token, tokenLength) == 0)
            return TN_SUCCESS;
    }
    // The new arrays and copies are all allocated before the list is touched, so running out of
    // memory leaves it unchanged. The arrays grow by one entry per call.
    const uint32_t grownCount = list->count + 1;
    auto** grown = static_cast<char**>(TARN_ALLOC_ZERO(libCtx, grownCount * sizeof(char*), 0));
    auto* times = static_cast<TnTime*>(TARN_ALLOC_ZERO(libCtx, grownCount * sizeof(TnTime), 0));
    auto** paths = static_cast<char**>(TARN_ALLOC_ZERO(libCtx, grownCount * sizeof(char*), 0));
    // The token copy is allocated as key material, unlike the path and the arrays; the extra byte
    // is for the terminator.
    auto* copy = static_cast<char*>(TARN_ALLOC(libCtx, tokenLength + 1, TN_MEMORY_KEY_MATERIAL));
    const size_t pathLength = path ? std::strlen(path) : 0;
    auto* pathCopy = path ? static_cast<char*>(TARN_ALLOC(libCtx, pathLength + 1, 0)) : nullptr;
    if (!grown || !times || !paths || !copy || (path && !pathCopy)) {
        TnFree(libCtx, &grown);
        TnFree(libCtx, &times);
        TnFree(libCtx, &paths);
        TnFree(libCtx, &copy);
        TnFree(libCtx, &pathCopy);
        TARN_LOG_ORIGIN(libCtx, nullptr, TN_ERROR_MEMORY);
        return TN_ERROR_MEMORY;
    }
    // Tokens read from a file come before those from elsewhere, so that the index of each one
    // among the first stays what counting and deleting that folder's files by index take it for.
    uint32_t at = list->count;
    if (path)
        for (at = 0; at < list->count && list->paths[at];) ++at;
    const uint32_t after = list->count - at;
    // The guards here and below skip the copies for an empty list, whose arrays may still be null;
    // memcpy must not be given null even for zero bytes.
    if (at) {
        std::memcpy(grown, list->tokens, at * sizeof(char*));
        std::memcpy(times, list->times, at * sizeof(TnTime));
        std::memcpy(paths, list->paths, at * sizeof(char*));
    }
    if (after) {
        // The entries behind the gap shift by one in all three arrays alike, because an index must
        // mean the same token in each.
        std::memcpy(grown + at + 1, list->tokens + at, after * sizeof(char*));
        std::memcpy(times + at + 1, list->times + at, after * sizeof(TnTime));
        std::memcpy(paths + at + 1, list->paths + at, after * sizeof(char*));
    }
    std::memcpy(copy, token, tokenLength);
    copy[tokenLength] = '\0';
    if (pathCopy) std::memcpy(pathCopy, path, pathLength + 1);
    grown[at] = copy;
    // Without a stored time the slot keeps the zeros from its allocation.
    if (stored) times[at] = *stored;
    paths[at] = pathCopy;
    // Only the old arrays are freed. The strings they pointed to now belong to the new arrays, so
    // freeing them as well would leave the list with dangling pointers.
    TnFree(libCtx, &list->tokens);
    TnFree(libCtx, &list->times);
    TnFree(libCtx, &list->paths);
    list->tokens = grown;
    list->times = times;
    list->paths = paths;
    ++list->count;
    if (outAdded) *outAdded = 1;
    return TN_SUCCESS;
}

// Removes one entry and closes the gap, keeping the others in order so that tokens with paths stay
// in front. An index at or past count is ignored.
void TarnRemoveAuthToken(TnAuthTokenList* list, uint32_t index)
{
    if (!list || index >= list->count) return;
    TnLibCtx* lib = list->header.libCtx;
    TnFree(lib, &list->tokens[index]);
    TnFree(lib, &list->paths[index]);
    // With 4 entries and index 1, after is 2: entries 2 and 3 move to 1 and 2. Removing the last
    // entry gives 0 and moves nothing.
    const uint32_t after = list->count - index - 1;
    if (after) {
        // Source and destination overlap by design, so memmove is required here where the add
        // function can use memcpy.
        std::memmove(list->tokens + index, list->tokens + index + 1, after * sizeof(char*));
        std::memmove(list->times + index, list->times + index + 1, after * sizeof(TnTime));
        std::memmove(list->paths + index, list->paths + index + 1, after * sizeof(char*));
    }
    --list->count;
    // After the shift the last slot still repeats the pointers of the entry before it, or holds
    // freed ones if the last entry was removed. Clearing it leaves each string with one owner.
    list->tokens[list->count] = nullptr;
    list->paths[list->count] = nullptr;
}

// Creates the list on first use and returns the same one afterwards. The pointer handed out is the
// district's own, with no reference added, so the caller must not release it.
int TarnGetDistrictAuthTokenList(TnDistrictObject* district, TnAuthTokenList** outList)
{
    if (!district->authTokens) {
        int status = TarnCreateAuthTokenListObject(district->header.libCtx, &district->authTokens);
        if (status != TN_SUCCESS) {
            TARN_LOG_APPEND(nullptr, district, status);
            return status;
        }
    }
    *outList = district->authTokens;
    return TN_SUCCESS;
}
