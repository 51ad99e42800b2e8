// Internal view of identity lists.
#ifndef IBE_API_RECIPLIST_H
#define IBE_API_RECIPLIST_H

#include <cstdint>

#include "crypto/api/object.h"
#include "tn/idlist.h"

struct TarnIdListEntry {
    TnIdentityObject* identity;  // owned copy, or null for a free slot
    uint32_t status;
};

struct TnIdentityList {
    TarnObjectHeader header;
    TarnIdListEntry* entries;
    uint32_t used;
    uint32_t active;
    uint32_t capacity;  // grown by 10 entries at a time
    TnImplFunction impl;
    TnMpIntCtx* mpCtx;  // owned clone
};

// The index of the first active entry whose identity encoding equals the given identity's.
// An identity without an encoding gives TN_ERROR_INVALID_ID_OBJ, no match TN_ERROR_ENTRY_NOT_FOUND.
int TarnFindIdInList(TnLibCtx* libCtx, TnIdentityObject* identity, TnIdentityList* list, uint32_t* outIndex);
// Appends an identity that the caller hands over (no copy is made); the list owns it from then on,
// also when the call fails.
int TarnAddIdObjectReference(TnIdentityList* list, TnIdentityObject* identity, uint32_t* outIndex);
int TarnCloneIdentityList(void* list, void* newHandleAddress);
// Compares two common names as the sort does: <0, 0 or >0.
int TarnCompareCommonNames(TnLibCtx* libCtx, const char* a, uint32_t aLength, const char* b, uint32_t bLength);

#endif  // IBE_API_RECIPLIST_H
