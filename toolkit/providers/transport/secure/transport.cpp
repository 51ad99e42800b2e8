// The two transport providers, the Param functions that configure any transport context, the
// download trace and the delegated-secret table.
#include <cstring>

#include "crypto/api/error.h"
#include "crypto/api/libctx.h"
#include "providers/transport/secure/districtprov.h"
#include "providers/transport/secure/keydownload.h"
#include "providers/transport/transctx.h"
#include "tn/memory.h"

// Sets up transport contexts and keeps the data their downloads share. A TnTransportImpl function
// attaches a provider record and fills the context's operation pointers; the Param functions then
// read or change single settings. The providerRelease pointer doubles as the record's type tag, so
// it is compared before providerData is cast. Two tables grow at run time, the delegated secrets
// and the download trace, and both are changed under the toolkit lock. Installing a provider sets
// timeout and capabilities, so settings that depend on them come afterwards.
static constexpr const char* kTarnModule = "providers/transport/secure/transport";

namespace {

// The Impl functions get the address of the caller's context handle, whereas the Param functions
// get the context itself; mixing the two would read the wrong memory.
TnTransportCtx* ContextOf(void* handleAddress)
{
    return handleAddress ? *static_cast<TnTransportCtx**>(handleAddress) : nullptr;
}

void ReleaseHttpsProvider(TnTransportCtx* ctx, void* data)
{
    auto* record = static_cast<TarnHttpsProvider*>(data);
    TnFree(ctx->header.libCtx, &record);
}

// Works on a table entry as well as on a half-built one on the stack, whose missing parts are
// null.
void FreeSecret(TnLibCtx* lib, TarnDelegatedSecret* entry)
{
    TnFree(lib, &entry->district);
    TnFree(lib, &entry->pattern);
    TnFree(lib, &entry->secret);
    entry->secretLength = 0;
}

// Each entry's texts and secret are freed before the array that holds them. Its address also marks
// a context as delegated, so it has to stay the release function of this provider alone.
void TarnDelegatedTransportRelease(TnTransportCtx* ctx, void* data)
{
    auto* record = static_cast<TarnDelegatedProvider*>(data);
    if (!record) return;
    TnLibCtx* lib = ctx->header.libCtx;
    for (uint32_t i = 0; i < record->count; ++i) FreeSecret(lib, &record->entries[i]);
    TnFree(lib, &record->entries);
    TnFree(lib, &record);
}

// Changes A to Z only, up to but not including stop; a null stop means the whole text. Bytes
// outside that range, such as UTF-8 sequences, pass through unchanged.
void LowerAscii(char* text, const char* stop)
{
    for (char* p = text; *p && p != stop; ++p) {
        if (*p >= 'A' && *p <= 'Z') *p = char(*p - 'A' + 'a');
    }
}

// Flags 1 and 4 may be combined, and so may 2 and 8; each other pair conflicts. That leaves 0, 1,
// 2, 4, 8, 5 and 10 as valid: 3 fails on the pair 1 and 2, and 16 fails the range check.
bool ValidHttpsFlags(uint32_t flags)
{
    if (flags > 0xF) return false;
    auto both = [flags](uint32_t a, uint32_t b) { return (flags & a) && (flags & b); };
    return !both(1, 2) && !both(2, 4) && !both(1, 8) && !both(4, 8);
}

// Every Param answers only its two codes.
int CheckCode(int code, bool* isSet)
{
    *isSet = code == TN_CODE_TRANSPORT_SET;
    return (code == TN_CODE_TRANSPORT_SET || code == TN_CODE_TRANSPORT_GET) ? TN_SUCCESS : TN_ERROR_INVALID_TYPE;
}

// Takes the caller's __func__ so that the log names the Param that failed and not this helper. ctx
// may be null, as when an Impl function is given no handle.
int Fail(TnTransportCtx* ctx, int status, const char* function)
{
    TARN_LOG_NAMED(nullptr, ctx, status, TN_LOG_ORIGIN, function);
    return status;
}

}  // namespace

// Gives null for a context with no provider or with one not defined here, since the record's
// layout is then unknown. The release function decides which record type the cast uses.
TnHttpFunction TarnTransportHttpFunction(TnTransportCtx* ctx)
{
    if (!ctx || !ctx->providerData) return nullptr;
    if (ctx->providerRelease == ReleaseHttpsProvider) return static_cast<TarnHttpsProvider*>(ctx->providerData)->http;
    if (ctx->providerRelease == TarnDelegatedTransportRelease) {
        return static_cast<TarnDelegatedProvider*>(ctx->providerData)->http;
    }
    return nullptr;
}

// Null also for a delegated context, so callers can use the result as a test for the HTTPS
// provider.
TarnHttpsProvider* TarnTransportHttpsProvider(TnTransportCtx* ctx)
{
    if (!ctx || !ctx->providerData || ctx->providerRelease != ReleaseHttpsProvider) return nullptr;
    return static_cast<TarnHttpsProvider*>(ctx->providerData);
}

int TnTransportImplHttpsWinINet(void* handleAddress, void* info, int code)
{
    TnTransportCtx* ctx = ContextOf(handleAddress);
    if (code != TN_CODE_TRANSPORT_SET) return Fail(ctx, TN_ERROR_INVALID_TYPE, __func__);
    auto* settings = static_cast<TnTransportHttpsInfo*>(info);
    // Settings are checked and the record allocated before the context is touched, so a refused
    // call leaves it as it was.
    if (!ctx || !settings || !ValidHttpsFlags(settings->flags)) {
        return Fail(ctx, TN_ERROR_INVALID_ASSOCIATED_INFO, __func__);
    }
    TnLibCtx* lib = ctx->header.libCtx;
    auto* record = static_cast<TarnHttpsProvider*>(TARN_ALLOC_ZERO(lib, sizeof(TarnHttpsProvider), 0));
    if (!record) return Fail(ctx, TN_ERROR_MEMORY, __func__);
    record->parentWindow = settings->parentWindow;
    record->asyncFlags = settings->flags & 0xF;
    record->http = mDoHTTP;
    ctx->providerData = record;
    ctx->providerRelease = ReleaseHttpsProvider;
    ctx->downloadParameters = TarnDownloadParametersOperation;
    ctx->downloadKeyAndCert = TarnDefaultKeyAndCertOperation;
    ctx->downloadSymmetricKey = TarnDefaultSymmetricKeyOperation;
    ctx->downloadPolicy = TarnDefaultPolicyOperation;
    // Overwrites any timeout set earlier, so TnTransportParamTimeout has to be called after the
    // provider is installed.
    ctx->timeout = TN_TRANSPORT_DEFAULT_TIMEOUT;
    // The Params that need a capability test these bits on each call, so the value decides which
    // of them this context accepts.
    ctx->capabilities = 5;
    TarnSetConfigured(ctx);
    return TN_SUCCESS;
}

int TnTransportImplDelegatedWinINet(void* handleAddress, void* info, int code)
{
    TnTransportCtx* ctx = ContextOf(handleAddress);
    if (code != TN_CODE_TRANSPORT_SET) return Fail(ctx, TN_ERROR_INVALID_TYPE, __func__);
    // Takes no settings: info must be null, and secrets are added one at a time through
    // TnTransportParamDelegatedSecret.
    if (!ctx || info) return Fail(ctx, TN_ERROR_INVALID_ASSOCIATED_INFO, __func__);
    TnLibCtx* lib = ctx->header.libCtx;
    // Zeroed memory is a valid empty table, with count and capacity both 0, so the first added
    // secret triggers the first growth.
    auto* record = static_cast<TarnDelegatedProvider*>(TARN_ALLOC_ZERO(lib, sizeof(TarnDelegatedProvider), 0));
    if (!record) return Fail(ctx, TN_ERROR_MEMORY, __func__);
    record->http = mDoHTTP;
    ctx->providerData = record;
    ctx->providerRelease = TarnDelegatedTransportRelease;
    ctx->downloadParameters = TarnDownloadParametersOperation;
    // Only the two key downloads differ from the HTTPS provider; district parameters and policies
    // use the same operations.
    ctx->downloadKeyAndCert = TarnTokenKeyAndCertOperation;
    ctx->downloadSymmetricKey = TarnTokenSymmetricKeyOperation;
    ctx->downloadPolicy = TarnDefaultPolicyOperation;
    ctx->timeout = TN_TRANSPORT_DEFAULT_TIMEOUT;
    ctx->capabilities = TN_TRANSPORT_CAN_DELEGATED_SECRET;
    TarnSetConfigured(ctx);
    return TN_SUCCESS;
}

int TnTransportParamTimeout(void* object, void* info, int code)
{
    auto* ctx = static_cast<TnTransportCtx*>(object);
    bool isSet = false;
    if (CheckCode(code, &isSet) != TN_SUCCESS) return Fail(ctx, TN_ERROR_INVALID_TYPE, __func__);
    // Setting copies the number with no range check. Reading returns a pointer to the context's
    // own field, so the caller sees later changes and must not use it after the context is gone.
    if (isSet) {
        if (!info) return Fail(ctx, TN_ERROR_INVALID_ASSOCIATED_INFO, __func__);
        ctx->timeout = *static_cast<const uint32_t*>(info);
        TarnSetConfigured(ctx);
        return TN_SUCCESS;
    }
    if (!info) return Fail(ctx, TN_ERROR_NULL_ARG, __func__);
    *static_cast<const uint32_t**>(info) = &ctx->timeout;
    return TN_SUCCESS;
}

int TnTransportParamUserPass(void* object, void* info, int code)
{
    auto* ctx = static_cast<TnTransportCtx*>(object);
    bool isSet = false;
    if (CheckCode(code, &isSet) != TN_SUCCESS) return Fail(ctx, TN_ERROR_INVALID_TYPE, __func__);
    // A context without the capability refuses both directions, each with its own error, before
    // info is looked at.
    const bool capable = (ctx->capabilities & TN_TRANSPORT_CAN_USER_PASS) != 0;
    if (!isSet) {
        if (!capable) return Fail(ctx, TN_ERROR_INVALID_GET, __func__);
        if (!info) return Fail(ctx, TN_ERROR_INVALID_ASSOCIATED_INFO, __func__);
        *static_cast<const TnTransportUserPass**>(info) = &ctx->credentials;
        return TN_SUCCESS;
    }
    if (!capable) return Fail(ctx, TN_ERROR_INVALID_SET, __func__);
    TnLibCtx* lib = ctx->header.libCtx;
    // The new pair is copied before the held one is freed: its texts may be the held ones (a
    // caller that read the pair and sets it back with one part changed).
    auto* pair = static_cast<const TnTransportUserPass*>(info);
    TnTransportUserPass fresh{};
    bool noMemory = false;
    // Either text may be missing and then stays null: setting a user name alone removes the held
    // password. The userName copy is skipped once the password copy has failed.
    if (pair && pair->password) {
        fresh.password = TarnDupText(lib, pair->password, __func__, __LINE__);
        noMemory = !fresh.password;
    }
    if (pair && pair->userName && !noMemory) {
        fresh.userName = TarnDupText(lib, pair->userName, __func__, __LINE__);
        noMemory = !fresh.userName;
    }
    // Replaces the held pair even after a failed copy, so with TN_ERROR_MEMORY the old pair is
    // gone and the context keeps just the part that was copied.
    TnFree(lib, &ctx->credentials.userName);
    TnFree(lib, &ctx->credentials.password);
    ctx->credentials = fresh;
    if (noMemory) return Fail(ctx, TN_ERROR_MEMORY, __func__);
    // Null info is the way to erase the credentials; it succeeds without marking the context as
    // configured.
    if (!pair) return TN_SUCCESS;
    TarnSetConfigured(ctx);
    return TN_SUCCESS;
}

int TnTransportParamComponentVersion(void* object, void* info, int code)
{
    auto* ctx = static_cast<TnTransportCtx*>(object);
    bool isSet = false;
    if (CheckCode(code, &isSet) != TN_SUCCESS) return Fail(ctx, TN_ERROR_INVALID_TYPE, __func__);
    if (isSet) {
        if (!info) return Fail(ctx, TN_ERROR_INVALID_ASSOCIATED_INFO, __func__);
        int status = TarnResetComponent(ctx, static_cast<const char*>(info));
        if (status != TN_SUCCESS) return Fail(ctx, status, __func__);
        TarnSetConfigured(ctx);
        return TN_SUCCESS;
    }
    // The returned text belongs to the context, so a caller that needs it beyond the next set
    // should copy it.
    if (!info) return Fail(ctx, TN_ERROR_NULL_ARG, __func__);
    *static_cast<const char**>(info) = ctx->componentVersion;
    return TN_SUCCESS;
}

int TnTransportParamDownloadTrace(void* object, void* info, int code)
{
    auto* ctx = static_cast<TnTransportCtx*>(object);
    bool isSet = false;
    if (CheckCode(code, &isSet) != TN_SUCCESS) return Fail(ctx, TN_ERROR_INVALID_TYPE, __func__);
    if (isSet) {
        if (info) return Fail(ctx, TN_ERROR_INVALID_ASSOCIATED_INFO, __func__);
        // Tracing can be switched on once per context; a present traceAdd means it already is, and
        // a second set is refused.
        if (ctx->traceAdd) return Fail(ctx, TN_ERROR_INVALID_TRANSPORT_CTX, __func__);
        ctx->traceAdd = TarnAddDownloadTrace;
        ctx->traceClear = TarnClearDownloadTrace;
        TarnSetConfigured(ctx);
        return TN_SUCCESS;
    }
    // Gives a view of the live trace. Its entries pointer goes stale when another download is
    // added or the trace is cleared; TarnTakeDownloadTrace is the way to own the entries.
    if (!info) return Fail(ctx, TN_ERROR_NULL_ARG, __func__);
    *static_cast<const TnDownloadTrace**>(info) = &ctx->trace;
    return TN_SUCCESS;
}

int TnTransportParamDownloadTraceClear(void* object, void* info, int code)
{
    auto* ctx = static_cast<TnTransportCtx*>(object);
    bool isSet = false;
    if (CheckCode(code, &isSet) != TN_SUCCESS) return Fail(ctx, TN_ERROR_INVALID_TYPE, __func__);
    if (!isSet) return Fail(ctx, TN_ERROR_INVALID_GET, __func__);
    if (info) return Fail(ctx, TN_ERROR_INVALID_ASSOCIATED_INFO, __func__);
    // With tracing never switched on there is no clear function, and the call succeeds without
    // doing anything.
    if (ctx->traceClear) ctx->traceClear(ctx);
    return TN_SUCCESS;
}

int TnTransportParamDelegatedSecret(void* object, void* info, int code)
{
    auto* ctx = static_cast<TnTransportCtx*>(object);
    bool isSet = false;
    if (CheckCode(code, &isSet) != TN_SUCCESS) return Fail(ctx, TN_ERROR_INVALID_TYPE, __func__);
    if (!isSet) return Fail(ctx, TN_ERROR_INVALID_GET, __func__);
    // The capability bit alone is not enough: the record is cast to the delegated type below, so
    // the release function must confirm it.
    if (!(ctx->capabilities & TN_TRANSPORT_CAN_DELEGATED_SECRET) ||
        ctx->providerRelease != TarnDelegatedTransportRelease) {
        return Fail(ctx, TN_ERROR_INVALID_SET, __func__);
    }
    auto* given = static_cast<const TnDelegatedSecretInfo*>(info);
    if (!given || !given->district || !given->secret || given->secretLength == 0) {
        return Fail(ctx, TN_ERROR_INVALID_ASSOCIATED_INFO, __func__);
    }
    TnLibCtx* lib = ctx->header.libCtx;
    auto* record = static_cast<TarnDelegatedProvider*>(ctx->providerData);
    // The table grows while downloads on other threads look secrets up in it.
    TarnToolkitLock lock(lib);
    if (lock.status() != TN_SUCCESS) return Fail(ctx, lock.status(), __func__);
    if (record->count == record->capacity) {
        // Grows in steps of five, so capacity runs 0, 5, 10 and so on. The new capacity is
        // recorded only once the reallocation has succeeded, which keeps it from promising slots
        // that do not exist.
        const uint32_t capacity = record->capacity + 5;
        int status = TnRealloc(lib, capacity * sizeof(TarnDelegatedSecret), 0, &record->entries);
        if (status != TN_SUCCESS) return Fail(ctx, TN_ERROR_MEMORY, __func__);
        record->capacity = capacity;
    }
    // Built on the stack and stored as the last step, so a failed copy never leaves a partial
    // entry that a lookup could find.
    TarnDelegatedSecret entry{};
    entry.district = TarnDupText(lib, given->district, __func__, __LINE__);
    // A missing pattern becomes an empty text, which matches only an identity without an address;
    // "*" is needed to match everyone.
    entry.pattern = TarnDupText(lib, given->pattern ? given->pattern : "", __func__, __LINE__);
    entry.secret = static_cast<unsigned char*>(
        TarnDupBytes(lib, given->secret, given->secretLength, TN_MEMORY_KEY_MATERIAL, __func__, __LINE__));
    if (!entry.district || !entry.pattern || !entry.secret) {
        FreeSecret(lib, &entry);
        return Fail(ctx, TN_ERROR_MEMORY, __func__);
    }
    entry.secretLength = given->secretLength;
    // Only the part before the first "#" is lowered, since the serial behind it must keep its
    // case: "Acme.COM#A1" is stored as "acme.com#A1". Without a "#" the whole name is lowered. The
    // lookup compares bytes exactly and does no folding of its own.
    LowerAscii(entry.district, std::strchr(entry.district, '#'));
    LowerAscii(entry.pattern, nullptr);
    // Appends without looking for duplicates. The lookup stops at the first match, so a second
    // secret for the same district and pattern does not replace the first.
    record->entries[record->count++] = entry;
    TarnSetConfigured(ctx);
    return TN_SUCCESS;
}

// Records one finished download. Texts are copied and the identity referenced before the lock is
// taken, which keeps the locked part short. If anything fails, the existing trace is unchanged and
// the unfinished entry is released.
int TarnAddDownloadTrace(TnTransportCtx* ctx, uint32_t requestFlags, const char* url, const char* domain,
                         const char* qualifiedName, TnIdentityObject* identity, int32_t httpStatus, int32_t status)
{
    TnLibCtx* lib = ctx->header.libCtx;
    // Absent texts and a missing identity stay null, so readers of the trace have to expect null
    // in these fields.
    TnDownloadTraceEntry entry{requestFlags, nullptr, nullptr, nullptr, nullptr, httpStatus, status};
    int result = TN_SUCCESS;
    if (url && !(entry.url = TarnDupText(lib, url, __func__, __LINE__))) result = TN_ERROR_MEMORY;
    if (result == TN_SUCCESS && domain && !(entry.domain = TarnDupText(lib, domain, __func__, __LINE__))) {
        result = TN_ERROR_MEMORY;
    }
    if (result == TN_SUCCESS && qualifiedName &&
        !(entry.qualifiedName = TarnDupText(lib, qualifiedName, __func__, __LINE__))) {
        result = TN_ERROR_MEMORY;
    }
    if (result == TN_SUCCESS && identity) result = TnCloneObject(identity, &entry.identity);
    // One context serves every thread of a process (the library's own transport): the array is
    // read, grown and swapped as one step against another thread's addition, clear or take.
    TnDownloadTraceEntry* old = nullptr;
    if (result == TN_SUCCESS) {
        TarnToolkitLock lock(lib);
        result = lock.status();
        TnDownloadTraceEntry* entries = nullptr;
        if (result == TN_SUCCESS) {
            // Allocates one slot more than is used, so adding to three entries makes an array of
            // four. The context switches over only after this has worked.
            result = TnMalloc(lib, (size_t(ctx->trace.count) + 1) * sizeof(TnDownloadTraceEntry), 0, &entries);
        }
        if (result == TN_SUCCESS) {
            if (ctx->trace.count)
                std::memcpy(entries, ctx->trace.entries, ctx->trace.count * sizeof(TnDownloadTraceEntry));
            // The byte copy moves the old entries' texts and identities to the new array, and this
            // slot takes over the new entry's. From here the local entry must not be freed.
            entries[ctx->trace.count] = entry;
            old = ctx->trace.entries;
            ctx->trace.entries = entries;
            ++ctx->trace.count;
        }
    }
    // The lock was released at the end of the block above, and the entry was not stored on any
    // path that comes here with a failure.
    if (result != TN_SUCCESS) {
        TnFree(lib, &entry.url);
        TnFree(lib, &entry.domain);
        TnFree(lib, &entry.qualifiedName);
        TnReleaseObjectReference(&entry.identity);
        TARN_LOG_ORIGIN(lib, ctx, result);
        return result;
    }
    // Frees the bare old array, null for the first entry. Its texts and identities now belong to
    // the new array and must not be released here.
    TnFree(lib, &old);
    return TN_SUCCESS;
}

// Moves the whole trace to the caller, who then owns it and frees it with TarnFreeDownloadTrace.
// out is emptied before the lock is tried, so it can be freed even after a failure.
int TarnTakeDownloadTrace(TnTransportCtx* ctx, TnDownloadTrace* out)
{
    if (!ctx || !out) {
        TARN_LOG_ORIGIN(nullptr, ctx, TN_ERROR_NULL_ARG);
        return TN_ERROR_NULL_ARG;
    }
    *out = TnDownloadTrace{0, nullptr};
    TnLibCtx* lib = ctx->header.libCtx;
    TarnToolkitLock lock(lib);
    if (lock.status() != TN_SUCCESS) {
        TARN_LOG_ORIGIN(lib, ctx, lock.status());
        return lock.status();
    }
    *out = ctx->trace;
    // Emptying the context in the same locked step gives the entries exactly one owner.
    ctx->trace = TnDownloadTrace{0, nullptr};
    return TN_SUCCESS;
}

// Needs no lock because it works on a trace its caller owns. The structure is left empty and may
// be used again.
void TarnFreeDownloadTrace(TnLibCtx* lib, TnDownloadTrace* trace)
{
    if (!trace) return;
    for (uint32_t i = 0; i < trace->count; ++i) {
        TnDownloadTraceEntry& e = trace->entries[i];
        TnFree(lib, &e.url);
        TnFree(lib, &e.domain);
        TnFree(lib, &e.qualifiedName);
        TnReleaseObjectReference(&e.identity);
    }
    TnFree(lib, &trace->entries);
    trace->count = 0;
}

void TarnClearDownloadTrace(TnTransportCtx* ctx)
{
    // Taken out under the lock and freed outside it: two threads that clear at once free each
    // entry once, and one that clears while another adds leaves no entry half freed.
    TnDownloadTrace taken{0, nullptr};
    if (TarnTakeDownloadTrace(ctx, &taken) != TN_SUCCESS) return;
    TarnFreeDownloadTrace(ctx->header.libCtx, &taken);
}

// Finds the secret for a district and address and returns a copy that the caller must wipe and
// free. An entry for the exact qualified name is preferred; the second pass accepts one from
// another generation of the same district. *secret and *length are written only on success.
int TarnGetDistrictSecretAlloc(TnTransportCtx* ctx, const char* qualifiedName, const char* address,
                               uint32_t addressLength, unsigned char** secret, uint32_t* length)
{
    if (!ctx || !qualifiedName || !address || !secret || !length) {
        TARN_LOG_ORIGIN(nullptr, ctx, TN_ERROR_NULL_ARG);
        return TN_ERROR_NULL_ARG;
    }
    // A context with another provider gets a null record; both loops are then skipped and the
    // result is TN_ERROR_NO_DISTRICT_SECRET.
    auto* record = ctx->providerRelease == TarnDelegatedTransportRelease
                       ? static_cast<TarnDelegatedProvider*>(ctx->providerData)
                       : nullptr;
    // The domain part keeps its "@".
    const char* at = static_cast<const char*>(std::memchr(address, '@', addressLength));
    const char* domain = at ? at : "";
    const size_t domainLength = at ? size_t(address + addressLength - at) : 0;
    auto patternMatches = [&](const char* pattern) {
        const size_t patternLength = std::strlen(pattern);
        if (patternLength == 1 && pattern[0] == '*') return true;
        if (pattern[0] == '*') {
            return at && patternLength == domainLength + 1 && std::memcmp(pattern + 1, domain, domainLength) == 0;
        }
        return patternLength == addressLength && std::memcmp(pattern, address, addressLength) == 0;
    };
    // Looked up and copied under the lock under which the table grows (its array moves then).
    TnLibCtx* lib = ctx->header.libCtx;
    TarnToolkitLock lock(lib);
    if (lock.status() != TN_SUCCESS) {
        TARN_LOG_ORIGIN(lib, ctx, lock.status());
        return lock.status();
    }
    const TarnDelegatedSecret* found = nullptr;
    const size_t nameLength = std::strlen(qualifiedName);
    // Entries are tried in the order they were added and the first match wins, so an early "*"
    // hides a later entry for one address of the same district.
    for (uint32_t i = 0; record && !found && i < record->count; ++i) {
        const TarnDelegatedSecret& e = record->entries[i];
        if (std::strlen(e.district) == nameLength && std::memcmp(e.district, qualifiedName, nameLength) == 0 &&
            patternMatches(e.pattern)) {
            found = &e;
        }
    }
    if (!found) {
        // Fallback: the district without its generation serial, compared whole with each entry's
        // district without its own serial (never as a mere prefix, so "d.co" cannot take the
        // secret of "d.com"); the pattern must still match.
        const char* hash = std::strrchr(qualifiedName, '#');
        // For "d.com#2" the base is "d.com", 5 bytes, which accepts an entry for "d.com#1" or
        // plain "d.com" but not "d.co" with 4. A qualified name without a serial gets no second
        // pass.
        const size_t baseLength = hash ? size_t(hash - qualifiedName) : 0;
        for (uint32_t i = 0; hash && record && !found && i < record->count; ++i) {
            const TarnDelegatedSecret& e = record->entries[i];
            const char* entryHash = std::strchr(e.district, '#');
            const size_t entryBase = entryHash ? size_t(entryHash - e.district) : std::strlen(e.district);
            if (entryBase == baseLength && std::memcmp(e.district, qualifiedName, baseLength) == 0 &&
                patternMatches(e.pattern)) {
                found = &e;
            }
        }
    }
    if (!found) {
        TARN_LOG_ORIGIN(lib, ctx, TN_ERROR_NO_DISTRICT_SECRET);
        return TN_ERROR_NO_DISTRICT_SECRET;
    }
    // One byte more than the secret for a closing zero, which *length does not count. The copy is
    // needed because found points into an array that may move once the lock is gone.
    auto* copy = static_cast<unsigned char*>(TARN_ALLOC(lib, size_t(found->secretLength) + 1, TN_MEMORY_KEY_MATERIAL));
    if (!copy) {
        TARN_LOG_ORIGIN(lib, ctx, TN_ERROR_MEMORY);
        return TN_ERROR_MEMORY;
    }
    std::memcpy(copy, found->secret, found->secretLength);
    copy[found->secretLength] = 0;
    *secret = copy;
    *length = found->secretLength;
    return TN_SUCCESS;
}
