// Identity lists: ordered lists of identities with an active or inactive status per entry. They
// carry the recipients of a message being written (the writer switches off duplicates), the
// recipients found in a message being read (the caller picks one by index) and its signers.
// Entries are only ever appended, so an index stays valid for the life of the list.
#ifndef TN_IDLIST_H
#define TN_IDLIST_H

#include <cstdint>

#include "tn/identity.h"
#include "tn/object.h"

struct TnIdentityList;

#define TN_ID_LIST_INACTIVE 0u
#define TN_ID_LIST_ACTIVE 1u

// Creates a list (set code 628) with the Impl, then ensures an MP-integer context (a clone of the
// library default; none: TN_ERROR_INVALID_SET). A failure leaves *outList null.
int TnCreateIdentityList(TnLibCtx* libCtx, TnImplFunction impl, void* info, TnIdentityList** outList);
// Info: an MP-integer context (cloned) or null for the library default; another kind gives
// TN_ERROR_INVALID_ASSOCIATED_INFO.
int TnIdentityListImplMpCtx(void* handleAddress, void* info, int code);
// Info must be null (TN_ERROR_INVALID_ASSOCIATED_INFO).
int TnIdentityListImplBasic(void* handleAddress, void* info, int code);
// Drops one reference and clears *list; the last one destroys every identity in the list. A null
// address or handle, or a handle of another kind, is ignored (0).
int TnDestroyIdentityList(TnIdentityList** list);

// Appends a copy of the identity as active; *outIndex (optional) receives its index.
// TN_ERROR_NULL_ARG, TN_ERROR_INVALID_ID_LIST_OBJ, TN_ERROR_INVALID_ID_OBJ.
int TnAddIdObjectToIdentityList(TnIdentityList* list, TnIdentityObject* identity, uint32_t* outIndex);
// Status TN_ID_LIST_ACTIVE or TN_ID_LIST_INACTIVE (else TN_ERROR_INVALID_ASSOCIATED_INFO); an index
// without an identity gives TN_ERROR_NO_ID_AT_INDEX.
int TnSetEntryStatusInIdentityList(TnIdentityList* list, uint32_t index, uint32_t status);
// The number of active entries and the index of the last active one (0 when none is active).
int TnGetIdentityListCount(TnIdentityList* list, uint32_t* outActiveCount, uint32_t* outHighestActive);
// The identity at an index, still owned by the list; an inactive or absent entry gives
// TN_ERROR_NO_ID_AT_INDEX.
int TnGetIdentityListIdentity(TnIdentityList* list, uint32_t index, TnIdentityObject** outIdentity);
// Runs sortImpl(list, info, 628) on a list with entries (an empty list is left alone).
int TnSortIdentityList(TnIdentityList* list, TnImplFunction sortImpl, void* info);
// Stable sort by common name: ASCII letters compared without case, other bytes as they are; a
// name that is a prefix of another compares equal. An identity without a common name ends the sort
// with its status and leaves the list as it was. Info must be null.
int TnIdentityListSortImplAlphaCommonName(void* list, void* info, int code);

#endif  // TN_IDLIST_H
