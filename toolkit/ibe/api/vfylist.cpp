// Verify-failure lists: the reasons a verification recorded, most significant first in primary.
#include <cstring>

#include "crypto/api/error.h"
#include "crypto/api/libctx.h"
#include "ibe/cert/certvfy.h"
#include "tn/memory.h"

// Keeps failure entries in a doubly linked chain in the order they were added, with primary
// pointing at one of them. An Impl first installs the reasonText function, then
// TarnAddVerifyListEntry appends, and callers read by count and index. The list owns its entries
// together with their certificate clones and texts, and frees them when it is cleared or
// destroyed. Adding and clearing both update first, count, primary and noFailure, which have to
// stay in agreement.
static constexpr const char* kTarnModule = "ibe/api/vfylist";

namespace {

// Entries are freed before the base destroy because clearing still needs the list's header for the
// kind check and the library context. handleAddress itself must not be null.
int DestroyList(void* handleAddress)
{
    auto* list = *static_cast<TnVerifyFailureList**>(handleAddress);
    if (list) TnClearVerifyFailureList(list);
    return TarnDestroyObjectBase(handleAddress);
}

const TarnKindInfo kListKind{TN_KIND_VERIFY_FAIL_LIST,
                             sizeof(TnVerifyFailureList),
                             DestroyList,
                             TN_CODE_VERIFY_FAIL_LIST_SET,
                             0,
                             TN_ERROR_INVALID_VERIFY_FAIL_LIST,
                             kTarnModule,
                             false,
                             false};

struct ReasonName {
    uint32_t reason;
    const char* name;
};
// A reason without a row here is reported as "Unknown reason", so a new reason code needs its own
// row.
const ReasonName kReasons[] = {
    {TN_VFY_FAIL_REASON_NO_CERT, "TN_VFY_FAIL_REASON_NO_CERT"},
    {TN_VFY_FAIL_REASON_MSG_SIGNATURE, "TN_VFY_FAIL_REASON_MSG_SIGNATURE"},
    {TN_VFY_FAIL_REASON_CERT_CHAIN, "TN_VFY_FAIL_REASON_CERT_CHAIN"},
    {TN_VFY_FAIL_REASON_CERT_KEY_USAGE, "TN_VFY_FAIL_REASON_CERT_KEY_USAGE"},
    {TN_VFY_FAIL_REASON_CERT_VALIDITY, "TN_VFY_FAIL_REASON_CERT_VALIDITY"},
    {TN_VFY_FAIL_REASON_P7_ATTR_DIGEST, "TN_VFY_FAIL_REASON_P7_ATTR_DIGEST"},
    {TN_VFY_FAIL_REASON_P7_ATTR_CONTENT_TYPE, "TN_VFY_FAIL_REASON_P7_ATTR_CONTENT_TYPE"},
    {TN_VFY_FAIL_REASON_DIST_UNAVAILABLE, "TN_VFY_FAIL_REASON_DIST_UNAVAILABLE"},
    {TN_VFY_FAIL_REASON_DIST_UNTRUSTED, "TN_VFY_FAIL_REASON_DIST_UNTRUSTED"},
    {TN_VFY_FAIL_REASON_DIST_NOT_CURRENT, "TN_VFY_FAIL_REASON_DIST_NOT_CURRENT"},
    {TN_VFY_FAIL_REASON_UNKNOWN_VALUE, "TN_VFY_FAIL_REASON_UNKNOWN_VALUE"},
};

// Also used for an entry that was only partly filled, so cert may be null. The members go before
// the block that holds them, and the caller's own pointer is stale afterwards.
void FreeEntry(TnLibCtx* lib, TnVerifyFailureEntry* entry)
{
    if (entry->cert) TnDestroyCertObject(&entry->cert);
    TnFree(lib, &entry->reasonText);
    TnFree(lib, &entry);
}

}  // namespace

int TnCreateVerifyFailureList(TnLibCtx* libCtx, TnImplFunction impl, void* implInfo, TnVerifyFailureList** outList)
{
    int status = TarnCreateKindObject(kListKind, libCtx, impl, implInfo, outList, __func__);
    // Gives a new list the same "no failure" state that clearing restores.
    if (status == TN_SUCCESS) (*outList)->noFailure = 1;
    return status;
}

int TnVerifyFailureListImplBasic(void* handleAddress, void* info, int code)
{
    if (code != TN_CODE_VERIFY_FAIL_LIST_SET) return TN_ERROR_INVALID_TYPE;
    if (info) return TN_ERROR_INVALID_ASSOCIATED_INFO;
    auto* list = handleAddress ? *static_cast<TnVerifyFailureList**>(handleAddress) : nullptr;
    if (!TarnIsKind(list, TN_KIND_VERIFY_FAIL_LIST)) return TN_ERROR_INVALID_VERIFY_FAIL_LIST;
    // From here on the list records reasons; without this function additions are dropped.
    list->reasonText = TarnAsciiVfyListStringReasonAlloc;
    TarnSetConfigured(list);
    return TN_SUCCESS;
}

int TnDestroyVerifyFailureList(TnVerifyFailureList** list)
{
    return TarnDestroyKindObject(kListKind, list, __func__);
}

// The text is a fresh block that the caller must release with TnFree, as FreeEntry does. The
// length leaves out the terminating zero: "Unknown reason" gives 14.
int TarnAsciiVfyListStringReasonAlloc(TnLibCtx* libCtx, uint32_t reason, char** outText, uint32_t* outLength)
{
    const char* name = "Unknown reason";
    for (const ReasonName& r : kReasons)
        if (r.reason == reason) name = r.name;
    char* text = TarnDupText(libCtx, name, __func__, __LINE__);
    if (!text) {
        TARN_LOG_ORIGIN(libCtx, nullptr, TN_ERROR_MEMORY);
        return TN_ERROR_MEMORY;
    }
    *outText = text;
    *outLength = static_cast<uint32_t>(std::strlen(text));
    return TN_SUCCESS;
}

int TarnAddVerifyListEntry(TnVerifyFailureList* list, uint32_t reason, TnCertObject* cert)
{
    if (!list || reason == 0) return TN_SUCCESS;
    if (!TarnIsKind(list, TN_KIND_VERIFY_FAIL_LIST)) {
        TARN_LOG_ORIGIN(nullptr, nullptr, TN_ERROR_INVALID_VERIFY_FAIL_LIST);
        return TN_ERROR_INVALID_VERIFY_FAIL_LIST;
    }
    if (!list->reasonText) return TN_SUCCESS;
    TnLibCtx* lib = list->header.libCtx;
    // Zeroed memory matters: FreeEntry relies on null members if a later step fails, and the null
    // next pointer ends the chain.
    auto* entry =
        static_cast<TnVerifyFailureEntry*>(TarnAllocZero(lib, sizeof(TnVerifyFailureEntry), 0, __func__, __LINE__));
    if (!entry) {
        TARN_LOG_ORIGIN(lib, list, TN_ERROR_MEMORY);
        return TN_ERROR_MEMORY;
    }
    entry->reason = reason;
    // The entry holds its own clone, so it does not depend on how long the caller keeps cert.
    // Nothing is linked until clone and text both succeed, so a failure leaves the list unchanged.
    int status = cert ? TnCloneObject(cert, &entry->cert) : TN_SUCCESS;
    if (status == TN_SUCCESS) status = list->reasonText(lib, reason, &entry->reasonText, &entry->reasonTextLength);
    if (status != TN_SUCCESS) {
        FreeEntry(lib, entry);
        TARN_LOG_APPEND(lib, list, status);
        return status;
    }
    // tail is the address of the link to fill: first for an empty list, otherwise the last entry's
    // next. The empty list therefore needs no case of its own.
    TnVerifyFailureEntry** tail = &list->first;
    TnVerifyFailureEntry* last = nullptr;
    while (*tail) {
        last = *tail;
        tail = &(*tail)->next;
    }
    entry->prev = last;
    *tail = entry;
    ++list->count;
    list->noFailure = 0;
    // Only the low byte ranks reasons, and the smaller value wins. With low bytes 5, 3, 3 added in
    // turn, primary moves to the second entry and stays there, as a tie keeps the earlier one. A
    // primary whose low byte is 0 gives way to the next entry.
    if (!list->primary || (list->primary->reason & 0xFF) == 0 || (reason & 0xFF) < (list->primary->reason & 0xFF))
        list->primary = entry;
    return TN_SUCCESS;
}

int TnGetVerifyFailureCount(TnVerifyFailureList* list, uint32_t* outCount)
{
    if (!list || !outCount) {
        TARN_LOG_ORIGIN(nullptr, nullptr, TN_ERROR_NULL_ARG);
        return TN_ERROR_NULL_ARG;
    }
    if (!TarnIsKind(list, TN_KIND_VERIFY_FAIL_LIST)) {
        TARN_LOG_ORIGIN(nullptr, nullptr, TN_ERROR_INVALID_VERIFY_FAIL_LIST);
        return TN_ERROR_INVALID_VERIFY_FAIL_LIST;
    }
    *outCount = list->count;
    return TN_SUCCESS;
}

int TnGetVerifyFailureEntry(TnVerifyFailureList* list, uint32_t index, TnVerifyFailureEntry** outEntry)
{
    if (!list || !outEntry) {
        TARN_LOG_ORIGIN(nullptr, nullptr, TN_ERROR_NULL_ARG);
        return TN_ERROR_NULL_ARG;
    }
    if (!TarnIsKind(list, TN_KIND_VERIFY_FAIL_LIST)) {
        TARN_LOG_ORIGIN(nullptr, nullptr, TN_ERROR_INVALID_VERIFY_FAIL_LIST);
        return TN_ERROR_INVALID_VERIFY_FAIL_LIST;
    }
    // With count 3 the valid indexes are 0 to 2. This bound also keeps the walk below from running
    // off the chain.
    if (index >= list->count) {
        TARN_LOG_ORIGIN(nullptr, list, TN_ERROR_NO_ELEMENT_AT_INDEX);
        return TN_ERROR_NO_ELEMENT_AT_INDEX;
    }
    TnVerifyFailureEntry* entry = list->first;
    // The entry handed out still belongs to the list and is valid only until the list is cleared
    // or destroyed.
    for (uint32_t i = 0; i < index; ++i) entry = entry->next;
    *outEntry = entry;
    return TN_SUCCESS;
}

int TnClearVerifyFailureList(TnVerifyFailureList* list)
{
    if (!list) return TN_SUCCESS;
    if (!TarnIsKind(list, TN_KIND_VERIFY_FAIL_LIST)) {
        TARN_LOG_ORIGIN(nullptr, nullptr, TN_ERROR_INVALID_VERIFY_FAIL_LIST);
        return TN_ERROR_INVALID_VERIFY_FAIL_LIST;
    }
    TnLibCtx* lib = list->header.libCtx;
    while (list->first) {
        // next has to be read before FreeEntry releases the entry that holds it.
        TnVerifyFailureEntry* next = list->first->next;
        FreeEntry(lib, list->first);
        list->first = next;
    }
    list->noFailure = 1;
    // primary pointed into the chain just freed. reasonText is kept, so the list can be filled
    // again.
    list->primary = nullptr;
    list->count = 0;
    return TN_SUCCESS;
}
