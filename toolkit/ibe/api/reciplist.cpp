// Identity lists: append-only entries with a status each, copies of the identities they hold,
// look-up by identity encoding and the stable sort by common name.
#include "ibe/api/reciplist.h"

#include <cstring>
#include <utility>

#include "crypto/api/error.h"
#include "crypto/api/libctx.h"
#include "ibe/identity/idobj.h"
#include "tn/memory.h"

// Keeps identities in a growing array where entries are switched inactive instead of removed, so
// an index holds until the list is sorted. The list owns what it stores: adding from outside
// stores a clone, and teardown destroys the stored identities. Three counters must agree: capacity
// slots exist, the first used ones are filled, and active of those are switched on. Creation fails
// without an mp-int context, taken from the caller or the library context. Cloning rebuilds the
// list through the same create and add steps.
static constexpr const char* kTarnModule = "ibe/api/reciplist";

namespace {

// Slots added at a time: capacity goes 0, 10, 20, so the eleventh add moves the array.
constexpr uint32_t kGrowth = 10;

int DestroyList(void* handleAddress)
{
    auto* list = *static_cast<TnIdentityList**>(handleAddress);
    if (list) {
        // Walks capacity, not used. Growth zeroes new slots, so those past used hold a null
        // identity rather than garbage.
        for (uint32_t i = 0; i < list->capacity; ++i) TnDestroyIdentityObject(&list->entries[i].identity);
        // The array and the context go before the base teardown, while the header's library
        // context can still be read.
        TnFree(list->header.libCtx, &list->entries);
        TnReleaseObjectReference(&list->mpCtx);
    }
    return TarnDestroyObjectBase(handleAddress);
}

const TarnKindInfo kListKind{TN_KIND_IDENTITY_LIST,
                             sizeof(TnIdentityList),
                             DestroyList,
                             TN_CODE_IDENTITY_LIST_SET,
                             0,
                             TN_ERROR_INVALID_ID_LIST_OBJ,
                             kTarnModule,
                             false,
                             false};

bool IsList(const void* object)
{
    return TarnIsKind(object, TN_KIND_IDENTITY_LIST);
}

int Fail(const void* object, int status)
{
    TARN_LOG_NAMED(nullptr, TarnIsObject(object) ? object : nullptr, status, TN_LOG_ORIGIN, "TnIdentityList");
    return status;
}

// The second pointer is whatever else the caller needs, such as an identity or an output address;
// it is tested for null and nothing more.
int CheckList(const TnIdentityList* list, const void* other)
{
    if (!list || !other) return TN_ERROR_NULL_ARG;
    if (!IsList(list)) return TN_ERROR_INVALID_ID_LIST_OBJ;
    return TN_SUCCESS;
}

int UseMpCtx(TnIdentityList* list, void* info)
{
    // A context passed by the caller wins over the one in the library context.
    void* source = info ? info : TarnGetLibCtxInfo(list->header.libCtx, TN_LIBCTX_INFO_MP_INT_CTX);
    if (!source) return TN_SUCCESS;  // the create function reports the missing context
    if (!TarnIsKind(source, TN_KIND_MP_INT_CTX)) return Fail(list, TN_ERROR_INVALID_ASSOCIATED_INFO);
    TnMpIntCtx* clone = nullptr;
    // The clone is made before the old reference is released, so on failure the list keeps the
    // context it had.
    int status = TnCloneObject(source, &clone);
    if (status != TN_SUCCESS) {
        TARN_LOG_APPEND(nullptr, list, status);
        return status;
    }
    TnReleaseObjectReference(&list->mpCtx);
    list->mpCtx = clone;
    return TN_SUCCESS;
}

// Impl functions receive the address of the handle, not the list. A null result means that the
// error is logged and stands in *status, ready to be returned.
TnIdentityList* ListAt(void* handleAddress, int code, int* status)
{
    auto* list = handleAddress ? *static_cast<TnIdentityList**>(handleAddress) : nullptr;
    *status = TN_SUCCESS;
    if (code != TN_CODE_IDENTITY_LIST_SET)
        *status = TN_ERROR_INVALID_TYPE;
    else if (!IsList(list))
        *status = TN_ERROR_INVALID_ID_LIST_OBJ;
    if (*status != TN_SUCCESS) {
        Fail(list, *status);
        return nullptr;
    }
    return list;
}

// Length in bytes of a UTF-8 sequence from its lead byte (1 for anything else), up to 6.
uint32_t SequenceLength(unsigned char lead)
{
    // Continuation bytes fall in here too. Further on, 0xC3 gives 2, 0xE2 gives 3 and 0xF0 gives
    // 4; the bytes that follow the lead are not examined.
    if (lead < 0xC0) return 1;
    if (lead < 0xE0) return 2;
    if (lead < 0xF0) return 3;
    if (lead < 0xF8) return 4;
    if (lead < 0xFC) return 5;
    return 6;
}

}  // namespace

int TnCreateIdentityList(TnLibCtx* libCtx, TnImplFunction impl, void* info, TnIdentityList** outList)
{
    int status = TarnCreateKindObject(kListKind, libCtx, impl, info, outList, __func__);
    if (status != TN_SUCCESS) return status;
    TnIdentityList* list = *outList;
    // The Impl may have left the context empty, so the library context is asked once more; if
    // there is still none, creation fails.
    if (!list->mpCtx) status = TarnGetLibCtxMpCtx(libCtx, &list->mpCtx);
    if (status == TN_SUCCESS && !list->mpCtx) status = TN_ERROR_INVALID_SET;
    if (status != TN_SUCCESS) {
        // Releases the half-built list, and the handle is cleared, so a failed create leaves the
        // caller nothing to destroy.
        TnReleaseObjectReference(outList);
        *outList = nullptr;
        TARN_LOG_ORIGIN(libCtx, nullptr, status);
        return status;
    }
    list->impl = impl;
    list->header.clone = TarnCloneIdentityList;
    return TN_SUCCESS;
}

int TnIdentityListImplMpCtx(void* handleAddress, void* info, int code)
{
    int status = TN_SUCCESS;
    TnIdentityList* list = ListAt(handleAddress, code, &status);
    if (!list) return status;
    return UseMpCtx(list, info);
}

int TnIdentityListImplBasic(void* handleAddress, void* info, int code)
{
    int status = TN_SUCCESS;
    TnIdentityList* list = ListAt(handleAddress, code, &status);
    if (!list) return status;
    // This Impl takes no argument, so its context has to come from the library context.
    if (info) return Fail(list, TN_ERROR_INVALID_ASSOCIATED_INFO);
    return UseMpCtx(list, nullptr);
}

int TnDestroyIdentityList(TnIdentityList** list)
{
    // A null, a cleared handle or an object of another kind counts as success and is left alone,
    // so error paths can call this without testing first.
    if (!list || !*list || !IsList(*list)) return TN_SUCCESS;
    return TarnDestroyKindObject(kListKind, list, __func__);
}

// Takes over the identity instead of copying it and destroys it on failure, so the caller must not
// release it in either case. Arguments are not checked; a null identity is stored as an empty
// slot, which cloning relies on.
int TarnAddIdObjectReference(TnIdentityList* list, TnIdentityObject* identity, uint32_t* outIndex)
{
    if (list->used == list->capacity) {
        uint32_t capacity = list->capacity + kGrowth;
        TarnIdListEntry* grown = nullptr;
        int status = TnMalloc(list->header.libCtx, capacity * sizeof(TarnIdListEntry), 0, &grown);
        if (status != TN_SUCCESS) {
            TnDestroyIdentityObject(&identity);
            return Fail(list, status);
        }
        // Index checks in this file compare with capacity and then look for a null identity, so
        // unused slots must be zero.
        std::memset(grown, 0, capacity * sizeof(TarnIdListEntry));
        if (list->used) std::memcpy(grown, list->entries, list->used * sizeof(TarnIdListEntry));
        TnFree(list->header.libCtx, &list->entries);
        list->entries = grown;
        list->capacity = capacity;
    }
    list->entries[list->used] = TarnIdListEntry{identity, TN_ID_LIST_ACTIVE};
    // The new entry's index is the count before it goes up.
    if (outIndex) *outIndex = list->used;
    ++list->used;
    ++list->active;
    return TN_SUCCESS;
}

int TnAddIdObjectToIdentityList(TnIdentityList* list, TnIdentityObject* identity, uint32_t* outIndex)
{
    int status = CheckList(list, identity);
    if (status == TN_SUCCESS && !TarnIsKind(identity, TN_KIND_IDENTITY)) status = TN_ERROR_INVALID_ID_OBJ;
    if (status != TN_SUCCESS) return Fail(list, status);
    TnIdentityObject* copy = nullptr;
    // Stores a clone, so the caller's identity remains the caller's to destroy.
    status = TnCloneObject(identity, &copy);
    // A failed add has destroyed the copy already, so none is released here.
    if (status == TN_SUCCESS) status = TarnAddIdObjectReference(list, copy, outIndex);
    if (status != TN_SUCCESS) TARN_LOG_APPEND(nullptr, list, status);
    return status;
}

int TnSetEntryStatusInIdentityList(TnIdentityList* list, uint32_t index, uint32_t entryStatus)
{
    int status = list ? TN_SUCCESS : TN_ERROR_NULL_ARG;
    if (status == TN_SUCCESS && !IsList(list)) status = TN_ERROR_INVALID_ID_LIST_OBJ;
    // Testing capacity first means a list without an array is never read. Inactive entries pass,
    // because they must be reachable to be switched on again.
    if (status == TN_SUCCESS && (index >= list->capacity || !list->entries[index].identity))
        status = TN_ERROR_NO_ID_AT_INDEX;
    if (status == TN_SUCCESS && entryStatus != TN_ID_LIST_ACTIVE && entryStatus != TN_ID_LIST_INACTIVE)
        status = TN_ERROR_INVALID_ASSOCIATED_INFO;
    if (status != TN_SUCCESS) return Fail(list, status);
    TarnIdListEntry& entry = list->entries[index];
    // Leaving early on an unchanged status protects the count: with 3 active entries, switching
    // one off twice gives 2, not 1.
    if (entry.status == entryStatus) return TN_SUCCESS;
    entry.status = entryStatus;
    if (entryStatus == TN_ID_LIST_ACTIVE)
        ++list->active;
    else
        --list->active;
    return TN_SUCCESS;
}

int TnGetIdentityListCount(TnIdentityList* list, uint32_t* outActiveCount, uint32_t* outHighestActive)
{
    int status = (!list || !outActiveCount || !outHighestActive) ? TN_ERROR_NULL_ARG : TN_SUCCESS;
    if (status == TN_SUCCESS && !IsList(list)) status = TN_ERROR_INVALID_ID_LIST_OBJ;
    if (status != TN_SUCCESS) return Fail(list, status);
    *outActiveCount = list->active;
    *outHighestActive = 0;
    // The index is then 0, just as when entry 0 is the highest active one; the count tells the two
    // apart.
    if (list->active == 0) return TN_SUCCESS;
    // Goes backwards, so the first hit is the highest. Active, inactive, active gives count 2 and
    // index 2: a caller's loop must run up to the index, not the count.
    for (uint32_t i = list->used; i-- > 0;) {
        if (list->entries[i].status == TN_ID_LIST_ACTIVE) {
            *outHighestActive = i;
            break;
        }
    }
    return TN_SUCCESS;
}

// Hands out the list's own identity, not a clone, so the caller must not destroy it. An inactive
// entry is reported like an empty slot.
int TnGetIdentityListIdentity(TnIdentityList* list, uint32_t index, TnIdentityObject** outIdentity)
{
    int status = CheckList(list, outIdentity);
    if (status == TN_SUCCESS) *outIdentity = nullptr;
    if (status == TN_SUCCESS &&
        (index >= list->capacity || !list->entries[index].identity || list->entries[index].status != TN_ID_LIST_ACTIVE))
        status = TN_ERROR_NO_ID_AT_INDEX;
    if (status != TN_SUCCESS) return Fail(list, status);
    *outIdentity = list->entries[index].identity;
    return TN_SUCCESS;
}

int TnSortIdentityList(TnIdentityList* list, TnImplFunction sortImpl, void* info)
{
    int status = CheckList(list, reinterpret_cast<void*>(sortImpl));
    if (status != TN_SUCCESS) return Fail(list, status);
    // The common-name sort depends on this exit: with no entries its used - 1 would wrap around.
    if (list->used == 0) return TN_SUCCESS;
    // The Impl gets the list itself here, not the address of a handle as at creation.
    status = sortImpl(list, info, TN_CODE_IDENTITY_LIST_SET);
    if (status != TN_SUCCESS) TARN_LOG_APPEND(nullptr, list, status);
    return status;
}

// Compares as far as the shorter name goes, so "Ann" and "Anna" count as equal and a sort leaves
// them in the order they had.
int TarnCompareCommonNames(TnLibCtx* libCtx, const char* a, uint32_t aLength, const char* b, uint32_t bLength)
{
    auto lower = [libCtx](unsigned char c) -> int {
        // Only A to Z go through the library's conversion; other bytes compare by value.
        if (c < 'A' || c > 'Z') return c;
        return libCtx && libCtx->memory ? libCtx->memory->toLower(c) : c + ('a' - 'A');
    };
    uint32_t length = aLength < bLength ? aLength : bLength;
    const auto* x = reinterpret_cast<const unsigned char*>(a);
    const auto* y = reinterpret_cast<const unsigned char*>(b);
    for (uint32_t i = 0; i < length;) {
        if (x[i] & 0x80) {
            // A multi-byte character: its bytes compare as they are.
            uint32_t n = SequenceLength(x[i]);
            // A character cut off by the end of the compared part counts as equal instead of being
            // read past the end: with length 5, a lead byte 0xC3 at 4 would need 6 bytes.
            if (n > 6 || i + n > length) return 0;
            int d = std::memcmp(x + i, y + i, n);
            if (d) return d;
            i += n;
            continue;
        }
        int d = lower(x[i]) - lower(y[i]);
        if (d) return d;
        ++i;
    }
    return 0;
}

int TnIdentityListSortImplAlphaCommonName(void* listArg, void* info, int code)
{
    auto* list = static_cast<TnIdentityList*>(listArg);
    if (code != TN_CODE_IDENTITY_LIST_SET) return Fail(list, TN_ERROR_INVALID_SET);
    if (!IsList(list)) return Fail(list, TN_ERROR_INVALID_ID_LIST_OBJ);
    if (info) return Fail(list, TN_ERROR_INVALID_ASSOCIATED_INFO);
    TnLibCtx* lib = list->header.libCtx;
    TnIdentityCommonName* names = nullptr;
    int status = TnMalloc(lib, list->used * sizeof(TnIdentityCommonName), 0, &names);
    if (status != TN_SUCCESS) return Fail(list, status);
    // Collects the names before anything moves, so a failure for one identity leaves the list in
    // its old order.
    for (uint32_t i = 0; i < list->used && status == TN_SUCCESS; ++i) {
        TnIdentityCommonName* name = nullptr;
        status = TnGetIdentityParam(list->entries[i].identity, TnIdentityParamCommonName, &name);
        if (status == TN_SUCCESS) names[i] = *name;
    }
    if (status != TN_SUCCESS) {
        TnFree(lib, &names);
        TARN_LOG_APPEND(nullptr, list, status);
        return status;
    }
    // Each pass settles position i, so the next is one shorter; a single entry needs no pass. The
    // work grows with the square of the count.
    for (uint32_t i = list->used - 1; i >= 1; --i) {
        for (uint32_t k = 0; k < i; ++k) {
            // Swapping on strictly less keeps entries with equal names in their order, which makes
            // the sort stable.
            if (TarnCompareCommonNames(lib, names[k + 1].name, names[k + 1].length, names[k].name, names[k].length) <
                0) {
                // Names and entries must move together, or later comparisons would use the wrong
                // names. The status travels with its entry, and an index obtained before the sort
                // may now mean another identity.
                std::swap(names[k], names[k + 1]);
                std::swap(list->entries[k], list->entries[k + 1]);
            }
        }
    }
    TnFree(lib, &names);
    return TN_SUCCESS;
}

int TarnFindIdInList(TnLibCtx* libCtx, TnIdentityObject* identity, TnIdentityList* list, uint32_t* outIndex)
{
    int status = CheckList(list, identity);
    if (status == TN_SUCCESS && !outIndex) status = TN_ERROR_NULL_ARG;
    if (status == TN_SUCCESS && (!TarnIsKind(identity, TN_KIND_IDENTITY) || !identity->encoding))
        status = TN_ERROR_INVALID_ID_OBJ;
    if (status != TN_SUCCESS) {
        TARN_LOG_ORIGIN(libCtx, nullptr, status);
        return status;
    }
    for (uint32_t i = 0; i < list->used; ++i) {
        const TarnIdListEntry& e = list->entries[i];
        // Switching an entry off therefore also hides it from this look-up.
        if (e.status != TN_ID_LIST_ACTIVE || !e.identity || !e.identity->encoding) continue;
        // Lengths are compared first, so memcmp stays inside both encodings. If an identity was
        // added twice, the lower index is returned.
        if (e.identity->encodingLength == identity->encodingLength &&
            std::memcmp(e.identity->encoding, identity->encoding, identity->encodingLength) == 0) {
            *outIndex = i;
            return TN_SUCCESS;
        }
    }
    // A miss is returned without a log entry, and *outIndex is left as it was.
    return TN_ERROR_ENTRY_NOT_FOUND;
}

int TarnCloneIdentityList(void* listArg, void* newHandleAddress)
{
    auto* list = static_cast<TnIdentityList*>(listArg);
    if (!IsList(list)) return Fail(list, TN_ERROR_INVALID_ID_OBJ);
    auto** out = static_cast<TnIdentityList**>(newHandleAddress);
    // Passing the list's own context gives the copy a clone of that one, whatever the library
    // context holds.
    int status = TnCreateIdentityList(list->header.libCtx, TnIdentityListImplMpCtx, list->mpCtx, out);
    for (uint32_t i = 0; i < list->used && status == TN_SUCCESS; ++i) {
        TnIdentityObject* copy = nullptr;
        // Empty and inactive entries are carried over too, so index i means the same in both
        // lists.
        if (list->entries[i].identity) status = TnCloneObject(list->entries[i].identity, &copy);
        if (status == TN_SUCCESS) status = TarnAddIdObjectReference(*out, copy, nullptr);
        // The add has marked and counted the entry as active, so for an inactive source both are
        // put back: a third entry takes active from 2 to 3 and back to 2.
        if (status == TN_SUCCESS && list->entries[i].status != TN_ID_LIST_ACTIVE) {
            (*out)->entries[i].status = list->entries[i].status;
            --(*out)->active;
        }
    }
    if (status != TN_SUCCESS) {
        // Drops the partial copy together with the identities it has taken over so far.
        TnDestroyIdentityList(out);
        TARN_LOG_APPEND(nullptr, list, status);
        return status;
    }
    (*out)->impl = list->impl;
    return TN_SUCCESS;
}
