// Deep copies and releases of the district's extension and identifier lists.
#include <cstring>

#include "crypto/api/error.h"
#include "crypto/api/libctx.h"
#include "ibe/district/distobj.h"
#include "tn/memory.h"

// Copies and frees the district's two kinds of list, in which each entry owns separately allocated
// bytes. Both copy functions clear the destination, allocate a zeroed array, attach it to the
// destination and only then duplicate entry by entry. When an allocation fails midway, the
// matching free function can therefore release the partial copy, and the caller gets an empty list
// with TN_ERROR_MEMORY.
static constexpr const char* kTarnModule = "ibe/district/lists";

// Frees what the entries own before the array that holds them. It also has to cope with null oid
// and value pointers, which empty fields and interrupted copies leave behind.
void TarnFreeExtensionList(TnLibCtx* libCtx, TnDistrictExtensionList* list)
{
    if (!list) return;
    for (uint32_t i = 0; i < list->count; ++i) {
        TnFree(libCtx, &list->entries[i].oid);
        TnFree(libCtx, &list->entries[i].value);
    }
    TnFree(libCtx, &list->entries);
    // With the count at 0, a second call no longer walks the released entries.
    list->count = 0;
}

// Releases only the array and the bytes of its entries; the list structure itself stays with the
// caller.
void TarnFreeOidList(TnLibCtx* libCtx, TarnOidList* list)
{
    if (!list) return;
    for (uint32_t i = 0; i < list->count; ++i) TnFree(libCtx, &list->oids[i].data);
    TnFree(libCtx, &list->oids);
    list->count = 0;
}

int TarnCopyExtensionListAlloc(TnLibCtx* libCtx, const TnDistrictExtensionList* source,
                               TnDistrictExtensionList* destination)
{
    *destination = TnDistrictExtensionList{};
    // An absent or empty source is a success with an empty destination. The two must be different
    // objects, because the destination has already been cleared.
    if (!source || source->count == 0) return TN_SUCCESS;
    // Zeroed memory matters: entries not reached before a failure then hold null pointers instead
    // of garbage when they are freed.
    auto* entries = static_cast<TnDistrictExtension*>(
        TarnAllocZero(libCtx, source->count * sizeof(TnDistrictExtension), 0, __func__, __LINE__));
    if (!entries) {
        TARN_LOG_ORIGIN(libCtx, nullptr, TN_ERROR_MEMORY);
        return TN_ERROR_MEMORY;
    }
    destination->entries = entries;
    // Set before the loop, so the cleanup covers every entry, including the one that failed.
    destination->count = source->count;
    for (uint32_t i = 0; i < source->count; ++i) {
        const TnDistrictExtension& s = source->entries[i];
        TnDistrictExtension& d = entries[i];
        d.oidLength = s.oidLength;
        d.critical = s.critical;
        d.valueLength = s.valueLength;
        // A zero length leaves the pointer null, which the check below does not mistake for a
        // failed allocation.
        if (s.oidLength)
            d.oid = static_cast<unsigned char*>(TarnDupBytes(libCtx, s.oid, s.oidLength, 0, __func__, __LINE__));
        if (s.valueLength)
            d.value = static_cast<unsigned char*>(TarnDupBytes(libCtx, s.value, s.valueLength, 0, __func__, __LINE__));
        if ((s.oidLength && !d.oid) || (s.valueLength && !d.value)) {
            TarnFreeExtensionList(libCtx, destination);
            TARN_LOG_ORIGIN(libCtx, nullptr, TN_ERROR_MEMORY);
            return TN_ERROR_MEMORY;
        }
    }
    return TN_SUCCESS;
}

int TarnCopyOidListAlloc(TnLibCtx* libCtx, const TarnOidList* source, TarnOidList* destination)
{
    *destination = TarnOidList{};
    if (!source || source->count == 0) return TN_SUCCESS;
    auto* oids = static_cast<TnItem*>(TarnAllocZero(libCtx, source->count * sizeof(TnItem), 0, __func__, __LINE__));
    if (!oids) {
        TARN_LOG_ORIGIN(libCtx, nullptr, TN_ERROR_MEMORY);
        return TN_ERROR_MEMORY;
    }
    destination->oids = oids;
    destination->count = source->count;
    for (uint32_t i = 0; i < source->count; ++i) {
        oids[i].len = source->oids[i].len;
        oids[i].data = static_cast<unsigned char*>(
            TarnDupBytes(libCtx, source->oids[i].data, source->oids[i].len, 0, __func__, __LINE__));
        // Unlike the extension copy, this makes no exception for empty entries: a null duplicate
        // is a failure whatever the length.
        if (!oids[i].data) {
            TarnFreeOidList(libCtx, destination);
            TARN_LOG_ORIGIN(libCtx, nullptr, TN_ERROR_MEMORY);
            return TN_ERROR_MEMORY;
        }
    }
    return TN_SUCCESS;
}
