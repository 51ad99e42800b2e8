// The request-information provider of arbitrary storage.
#include <cstring>

#include <openssl/crypto.h>

#include "crypto/api/error.h"
#include "crypto/api/libctx.h"
#include "providers/arbitrary/arbstore.h"
#include "providers/storage/filestorage/filestore.h"
#include "providers/storage/filestorage/records.h"
#include "providers/time/tntime.h"
#include "tn/file.h"
#include "tn/memory.h"

// Keeps the request records of a key as separate files, each named after the key with a dot and
// four letters behind it. The installer at the end hangs a locking file context and the entry
// methods on a storage object. Getting an entry handle opens the key's base file, which serves as
// the lock, and lists the records already there; storing, retrieving and deleting then work on
// that list through the state in the handle. Releasing the handle deletes the base file and frees
// the state, so each of the other calls belongs between the two. Records are DER, protected before
// they are written.
static constexpr const char* kTarnModule = "providers/arbitrary/requestinfotype";

namespace {

constexpr uint32_t kLockTimeout = 120000;
// Letters after the dot, without the terminating NUL; buffers for a path add one byte for that.
constexpr uint32_t kSuffixLength = 4;

// Stands in the object's providerData from installation until ReleaseHolder frees it.
struct Holder {
    TnFileCtx* files;  // the locking file context
};

// What one entry handle stands for. Slot i of records belongs to path i of list, so a change to
// one array has to be made in the other, and handle->count has to follow.
struct KeyState {
    char* base;
    uint32_t baseLength;
    // Open for as long as the handle lives; its being open is the lock on the key.
    TarnFileHandle baseFile;
    // Full paths of the record files, without the base file. Stays null when the folder listing
    // gave nothing, until StoreEntry creates it.
    TarnFileList* list;
    // A null slot means not read yet: RetrieveEntry fills it on first use. The array itself is
    // null while no record is listed.
    TnRequestInfo** records;  // one slot per listed file
};

TnFileCtx* Files(TnArbitraryStorageObject* object)
{
    return static_cast<Holder*>(object->providerData)->files;
}

// The file context is released first, because the holder carries the only pointer to it here.
void ReleaseHolder(TnArbitraryStorageObject* object, void* data)
{
    auto* holder = static_cast<Holder*>(data);
    TnReleaseObjectReference(&holder->files);
    TnFree(object->header.libCtx, &holder);
}

// Also takes a state that GetEntryHandle gave up on half way, hence the checks for list and
// records. The records go before the list, whose count bounds the loop. The base file is not
// closed here: callers do that beforehand, while its path still exists.
void FreeState(TnLibCtx* lib, KeyState* state)
{
    for (uint32_t i = 0; state->list && state->records && i < state->list->count; ++i) TnFree(lib, &state->records[i]);
    TnFree(lib, &state->records);
    TarnFreeFileList(lib, &state->list);
    TnFree(lib, &state->base);
    TnFree(lib, &state);
}

// Takes the lock for a key and lists its records. Each step runs only if those before it
// succeeded, so success and failure share one cleanup, and the handle is written only on success.
int GetEntryHandle(TnArbitraryStorageObject* object, const TnItem* key, TarnArbitraryHandle* handle)
{
    TnLibCtx* lib = object->header.libCtx;
    if (!key || !key->data || !key->len) {
        TARN_LOG_ORIGIN(nullptr, object, TN_ERROR_INVALID_STORAGE_REF);
        return TN_ERROR_INVALID_STORAGE_REF;
    }
    TnFileCtx* files = Files(object);
    auto* state = static_cast<KeyState*>(TARN_ALLOC_ZERO(lib, sizeof(KeyState), 0));
    if (!state) {
        TARN_LOG_ORIGIN(nullptr, object, TN_ERROR_MEMORY);
        return TN_ERROR_MEMORY;
    }
    char *folder = nullptr, *requests = nullptr, *hashed = nullptr;
    uint32_t folderLength = 0, requestsLength = 0, hashedLength = 0;
    // Three strings lead to the base path: the platform directory, the reqinfo folder in it, and
    // the file name derived from the key bytes.
    int status = TarnWin32GetQxDirectory(lib, &folder, &folderLength);
    if (status == TN_SUCCESS)
        status = TarnCombineStringsForPathAlloc(lib, files, folder, folderLength, "reqinfo", 7, nullptr, 0, nullptr, 0,
                                                &requests, &requestsLength);
    if (status == TN_SUCCESS)
        status = TarnGetNameFromStringsAlloc(lib, reinterpret_cast<const char*>(key->data), key->len, nullptr, 0,
                                             &hashed, &hashedLength);
    if (status == TN_SUCCESS)
        status = TarnCombineStringsForPathAlloc(lib, files, requests, requestsLength, hashed, hashedLength, nullptr, 0,
                                                nullptr, 0, &state->base, &state->baseLength);
    // The folder has to exist before the base file can be created in it.
    if (status == TN_SUCCESS) status = files->CreateDirectories(files, state->base);
    // Holding the base file open keeps its write lock: every other handle for the key waits here.
    if (status == TN_SUCCESS) status = files->OpenFile(files, &state->baseFile, state->base, TN_FILE_MODE_CREATE, 0600);
    TarnFileList* all = nullptr;
    // Listed only after the lock is held. Listed earlier, the folder could lack a record that the
    // previous holder was still storing, and StoreEntry would then pick a suffix already in use.
    if (status == TN_SUCCESS) status = TarnWin32GetFileListAlloc(lib, requests, 0, &all);
    if (status == TN_SUCCESS && all) {
        status = TarnCreateFileList(lib, &state->list);
        for (uint32_t i = 0; status == TN_SUCCESS && i < all->count; ++i) {
            const char* path = all->paths[i];
            size_t length = std::strlen(path);
            // Keeps this key's records only. With a base path of 40 characters, a path passes if
            // it has 45, starts with the base path and has a dot at index 40; the base file itself
            // and the records of other keys drop out. The length is tested first so that the
            // comparison stays inside the path. The four suffix characters are not looked at.
            if (length == state->baseLength + 1 + kSuffixLength &&
                std::memcmp(path, state->base, state->baseLength) == 0 && path[state->baseLength] == '.')
                status = TarnAddNameToNameList(lib, path, static_cast<uint32_t>(length), nullptr, 0, state->list);
        }
    }
    TarnFreeFileList(lib, &all);
    uint32_t count = state->list ? state->list->count : 0;
    if (status == TN_SUCCESS && count) {
        // Zeroed, so that each record counts as not read yet.
        state->records = static_cast<TnRequestInfo**>(TARN_ALLOC_ZERO(lib, count * sizeof(TnRequestInfo*), 0));
        if (!state->records) status = TN_ERROR_MEMORY;
    }
    TnFree(lib, &folder);
    TnFree(lib, &requests);
    TnFree(lib, &hashed);
    if (status != TN_SUCCESS) {
        // Only a handle that got the base file open removes it. If the open failed and left
        // baseFile null, the file may be another holder's lock.
        if (state->baseFile) files->DeleteFile(files, &state->baseFile, state->base);
        FreeState(lib, state);
        TARN_LOG_NAMED(nullptr, object, status, 0, "TarnReqInfoGetEntryHandle");
        return status;
    }
    handle->count = count;
    handle->state = state;
    return TN_SUCCESS;
}

// A null state means there is nothing to release, which counts as success. The state is freed and
// the handle emptied even if deleting the base file fails; that status is still returned.
int ReleaseEntryHandle(TnArbitraryStorageObject* object, TarnArbitraryHandle* handle)
{
    auto* state = static_cast<KeyState*>(handle->state);
    if (!state) return TN_SUCCESS;
    TnFileCtx* files = Files(object);
    int status = TN_SUCCESS;
    // Has to come before FreeState, which frees the path and the state that holds the file handle.
    if (state->baseFile) status = files->DeleteFile(files, &state->baseFile, state->base);
    FreeState(object->header.libCtx, state);
    handle->state = nullptr;
    handle->count = 0;
    if (status != TN_SUCCESS) TARN_LOG_NAMED(nullptr, object, status, 0, "TarnReqInfoReleaseEntryHandle");
    return status;
}

// The next suffix: the first letter is the lowest digit; a letter past 'Z' becomes 'A' and
// raises the next one (the fourth is not checked).
void NextSuffix(char suffix[4])
{
    for (int i = 0; i < 3; ++i) {
        // AAAA becomes BAAA and stops at the first letter. In ZAAA the first letter wraps to A and
        // the carry turns the second into B, giving ABAA.
        if (++suffix[i] <= 'Z') return;
        suffix[i] = 'A';
    }
    ++suffix[3];
}

// Weighs the suffix as NextSuffix counts, with the first letter lowest. ZAAA gives 0x4141415A and
// ABAA gives 0x41414241, so ABAA is the later one, while a text comparison would say the opposite.
// The casts keep bytes above 0x7F from being sign-extended.
uint32_t SuffixValue(const char* s)
{
    return static_cast<unsigned char>(s[0]) | (static_cast<unsigned char>(s[1]) << 8) |
           (static_cast<unsigned char>(s[2]) << 16) | (static_cast<uint32_t>(static_cast<unsigned char>(s[3])) << 24);
}

// Encodes the record with the current time, protects the DER, writes it under the next free suffix
// and then enters it in the handle's list. The caller's record is only read; the handle gets an
// empty slot for the new file, not a copy.
int StoreEntry(TnArbitraryStorageObject* object, TarnArbitraryHandle* handle, const TnRequestInfo* record)
{
    TnLibCtx* lib = object->header.libCtx;
    auto* state = static_cast<KeyState*>(handle->state);
    if (!state || !record) {
        TARN_LOG_ORIGIN(nullptr, object, TN_ERROR_INVALID_STORAGE_HANDLE);
        return TN_ERROR_INVALID_STORAGE_HANDLE;
    }
    // The caller chooses what an already known key means: with records present, a non-zero status
    // is returned before anything is written. For a key without records it is ignored.
    if (handle->count && record->existingEntryStatus) return record->existingEntryStatus;
    TnTime now{};
    // The DER header of a GeneralizedTime, tag 0x18 and length 15; the 15 characters, such as
    // 20260102030405Z, fill the rest.
    char genTime[17] = {0x18, 0x0F};
    int status = TnGetTime(lib, &now);
    // Any other length would contradict the 15 already set in the header.
    if (status == TN_SUCCESS && TarnTimeToGenTimeString(&now, genTime + 2) != 15) status = TN_ERROR_INVALID_TIME;
    Asn1RequestInfo* info = status == TN_SUCCESS ? Asn1RequestInfo_new() : nullptr;
    if (status == TN_SUCCESS) {
        // A null location is stored as an empty string. The decoder turns an empty one back into
        // null, so null and empty read back alike.
        const char* location = record->location ? record->location : "";
        // The null test comes first and ends the chain, so the setters run only on an allocated
        // structure.
        if (!info ||
            !ASN1_OCTET_STRING_set(info->encodedId, record->identityEncoding.data,
                                   static_cast<int>(record->identityEncoding.len)) ||
            !ASN1_INTEGER_set_uint64(info->ibeKeyRequest, record->keyRequest ? 1 : 0) ||
            !ASN1_OCTET_STRING_set(info->certRequestDer, record->certRequest.data,
                                   static_cast<int>(record->certRequest.len)) ||
            !ASN1_INTEGER_set_uint64(info->storageType, record->storageType) ||
            !ASN1_STRING_set(info->location, location, static_cast<int>(std::strlen(location))) ||
            !TarnAsn1StringSetData(info->timeOfStore, reinterpret_cast<unsigned char*>(genTime), 17))
            status = TN_ERROR_MEMORY;
    }
    unsigned char *der = nullptr, *blob = nullptr;
    uint32_t derLength = 0, blobLength = 0;
    if (status == TN_SUCCESS)
        status = TarnEncodeItemAlloc(lib, info, ASN1_ITEM_rptr(Asn1RequestInfo), &der, &derLength);
    if (info) Asn1RequestInfo_free(info);
    if (status == TN_SUCCESS) status = TarnProtectAlloc(lib, der, derLength, nullptr, 0, &blob, &blobLength);
    char suffix[5] = {'A', 'A', 'A', 'A', 0};
    uint32_t count = state->list ? state->list->count : 0;
    // Looks for the highest suffix instead of counting files, since deletions leave gaps. If AAAA
    // was deleted and BAAA is left, the next is CAAA; the count of 1 would lead to BAAA again and
    // replace that record.
    for (uint32_t i = 0; i < count; ++i) {
        const char* path = state->list->paths[i];
        // Listed paths end in a dot and four characters, so stepping back four stays inside the
        // string.
        const char* last = path + std::strlen(path) - kSuffixLength;
        if (SuffixValue(last) > SuffixValue(suffix)) std::memcpy(suffix, last, kSuffixLength);
    }
    // The first record of a key keeps AAAA.
    if (count) NextSuffix(suffix);
    char* path = nullptr;
    if (status == TN_SUCCESS) {
        path = static_cast<char*>(TARN_ALLOC(lib, state->baseLength + 1 + kSuffixLength + 1, 0));
        if (!path) status = TN_ERROR_MEMORY;
    }
    if (status == TN_SUCCESS) {
        std::memcpy(path, state->base, state->baseLength);
        path[state->baseLength] = '.';
        // The fifth byte copied is the NUL that ends the path.
        std::memcpy(path + state->baseLength + 1, suffix, kSuffixLength + 1);
        status = TarnReplaceFileWith(lib, Files(object), path, blob, blobLength);
    }
    if (status == TN_SUCCESS && !state->list) status = TarnCreateFileList(lib, &state->list);
    // The name enters the list only once its file is written.
    if (status == TN_SUCCESS)
        status = TarnAddNameToNameList(lib, path, state->baseLength + 1 + kSuffixLength, nullptr, 0, state->list);
    if (status == TN_SUCCESS) {
        // The list already counts the new record: for a third one the count is 3, two old slots
        // are copied and the last stays null, so RetrieveEntry will read it from disk. Only the
        // array of pointers is replaced; records handed out earlier stay where they are.
        auto** grown =
            static_cast<TnRequestInfo**>(TARN_ALLOC_ZERO(lib, state->list->count * sizeof(TnRequestInfo*), 0));
        if (!grown) {
            status = TN_ERROR_MEMORY;
        } else {
            if (state->records) std::memcpy(grown, state->records, (state->list->count - 1) * sizeof(TnRequestInfo*));
            TnFree(lib, &state->records);
            state->records = grown;
            ++handle->count;
        }
    }
    TnFree(lib, &path);
    TnFree(lib, &der);
    TnFree(lib, &blob);
    if (status != TN_SUCCESS) TARN_LOG_NAMED(nullptr, object, status, 0, "TarnReqInfoStoreEntry");
    return status;
}

// Reads a record on first request and keeps it in its slot. The handle's state owns the result:
// the pointer ends with DeleteEntry for that record or with the release of the handle, and the
// caller must not free it.
int RetrieveEntry(TnArbitraryStorageObject* object, TarnArbitraryHandle* handle, uint32_t index,
                  TnRequestInfo** outRecord)
{
    TnLibCtx* lib = object->header.libCtx;
    auto* state = static_cast<KeyState*>(handle->state);
    if (!state || !outRecord || !state->list || index >= state->list->count) {
        TARN_LOG_ORIGIN(nullptr, object, TN_ERROR_ENTRY_NOT_FOUND);
        return TN_ERROR_ENTRY_NOT_FOUND;
    }
    if (state->records[index]) {
        *outRecord = state->records[index];
        return TN_SUCCESS;
    }
    unsigned char *blob = nullptr, *der = nullptr;
    uint32_t blobLength = 0, derLength = 0;
    TnFileCtx* files = Files(object);
    TarnFileHandle file = nullptr;
    int status = files->OpenFile(files, &file, state->list->paths[index], TN_FILE_MODE_READ, 0);
    TarnFileInt size = 0;
    if (status == TN_SUCCESS) status = files->GetFileSize(files, file, nullptr, &size);
    // A file above 1 MiB is refused before memory is requested for it; one of exactly 0x100000
    // bytes is still read.
    if (status == TN_SUCCESS && size > 0x100000) status = TN_ERROR_FILE_READ;
    if (status == TN_SUCCESS) {
        // An empty file asks for one byte, so that a null result means a failed allocation only.
        blob = static_cast<unsigned char*>(TARN_ALLOC(lib, size ? size : 1, 0));
        uint32_t got = 0;
        status = blob ? files->ReadFile(files, file, static_cast<uint32_t>(size), blob, &got) : TN_ERROR_MEMORY;
        // Reaching the end is no failure here; the count in got decides how many bytes are passed
        // on.
        if (status == TN_ERROR_FILE_END_OF_FILE) status = TN_SUCCESS;
        blobLength = got;
    }
    if (file) files->CloseFile(files, &file);
    if (status == TN_SUCCESS) status = TarnUnprotectAlloc(lib, blob, blobLength, nullptr, 0, &der, &derLength);
    TnRequestInfo* record = nullptr;
    if (status == TN_SUCCESS) status = TarnDecodeRequestInfoAlloc(lib, der, derLength, &record);
    TnFree(lib, &blob);
    TnFree(lib, &der);
    // The slot stays null after a failure, so the next call reads the file again.
    if (status != TN_SUCCESS) {
        TARN_LOG_NAMED(nullptr, object, status, 0, "TarnReqInfoRetrieveEntry");
        return status;
    }
    state->records[index] = record;
    *outRecord = record;
    return TN_SUCCESS;
}

// Removes the file first; if that fails, the list and the slots stay as they were. On success the
// indexes behind the deleted one drop by one, so a loop that deletes several should run from the
// highest down.
int DeleteEntry(TnArbitraryStorageObject* object, TarnArbitraryHandle* handle, uint32_t index)
{
    TnLibCtx* lib = object->header.libCtx;
    auto* state = static_cast<KeyState*>(handle->state);
    if (!state || !state->list || index >= state->list->count) {
        TARN_LOG_ORIGIN(nullptr, object, TN_ERROR_ENTRY_NOT_FOUND);
        return TN_ERROR_ENTRY_NOT_FOUND;
    }
    TnFileCtx* files = Files(object);
    int status = files->DeleteFile(files, nullptr, state->list->paths[index]);
    if (status != TN_SUCCESS) {
        TARN_LOG_NAMED(nullptr, object, status, 0, "TarnReqInfoDeleteEntry");
        return status;
    }
    TarnFileList* list = state->list;
    TnFree(lib, &list->paths[index]);
    // Ends the life of a pointer that RetrieveEntry returned for this index.
    TnFree(lib, &state->records[index]);
    // Paths, times, sizes and records are parallel arrays and have to move together. Deleting
    // index 0 of 4 moves slots 1 to 3 into 0 to 2.
    for (uint32_t i = index + 1; i < list->count; ++i) {
        list->paths[i - 1] = list->paths[i];
        list->times[i - 1] = list->times[i];
        list->sizes[i - 1] = list->sizes[i];
        state->records[i - 1] = state->records[i];
    }
    --list->count;
    // The last slot still holds the pointers just moved down; clearing it keeps them from being
    // held twice.
    list->paths[list->count] = nullptr;
    state->records[list->count] = nullptr;
    --handle->count;
    return TN_SUCCESS;
}

}  // namespace

// Builds the record as one block: the structure, then the identity, the request and the location,
// with the record's pointers leading into the same block. A single TnFree therefore releases it
// all. On failure outRecord is left alone.
int TarnDecodeRequestInfoAlloc(TnLibCtx* libCtx, const unsigned char* der, uint32_t length, TnRequestInfo** outRecord)
{
    auto* info = static_cast<Asn1RequestInfo*>(TarnDecodeItemExact(der, length, ASN1_ITEM_rptr(Asn1RequestInfo)));
    // Holds the whole encoded element, header included, hence the 17 bytes checked below: 2 of
    // header and 15 of text.
    const Asn1Encoded* time = info ? info->timeOfStore : nullptr;
    uint32_t keyRequest = 0, storageType = 0;
    // The location is handed out as a NUL-terminated text: one with a NUL inside is no record.
    if (!info || !time || time->length != 17 || time->data[0] != 0x18 || time->data[1] != 0x0F ||
        !TarnAsn1IntegerValue(info->ibeKeyRequest, &keyRequest) ||
        !TarnAsn1IntegerValue(info->storageType, &storageType) ||
        (info->location->length && std::memchr(info->location->data, 0, static_cast<size_t>(info->location->length)))) {
        if (info) Asn1RequestInfo_free(info);
        return TN_ERROR_ENTRY_NOT_FOUND;
    }
    uint32_t idLength = static_cast<uint32_t>(info->encodedId->length);
    uint32_t requestLength = static_cast<uint32_t>(info->certRequestDer->length);
    uint32_t locationLength = static_cast<uint32_t>(info->location->length);
    // The extra byte ends the location, and zeroed memory makes it a NUL. An identity of 10 bytes,
    // a request of 5 and a location of 33 take 49 bytes behind the structure.
    auto* block = static_cast<unsigned char*>(
        TARN_ALLOC_ZERO(libCtx, sizeof(TnRequestInfo) + idLength + requestLength + locationLength + 1, 0));
    int status = block ? TN_SUCCESS : TN_ERROR_MEMORY;
    TnRequestInfo* record = reinterpret_cast<TnRequestInfo*>(block);
    if (status == TN_SUCCESS) {
        unsigned char* at = block + sizeof(TnRequestInfo);
        if (idLength) std::memcpy(at, info->encodedId->data, idLength);
        // Set even for an empty identity, whereas an absent request or location leaves its pointer
        // null.
        record->identityEncoding = {at, idLength};
        at += idLength;
        if (requestLength) {
            std::memcpy(at, info->certRequestDer->data, requestLength);
            record->certRequest = {at, requestLength};
            at += requestLength;
        }
        if (locationLength) {
            std::memcpy(at, info->location->data, locationLength);
            record->location = reinterpret_cast<char*>(at);
        }
        record->keyRequest = keyRequest != 0 ? 1 : 0;
        // Only the low byte is kept: 0xFFFFFFFF reads back as 0xFF.
        record->storageType = storageType & 0xFFu;
        status =
            TarnConvertGenTimeToTnTime(libCtx, reinterpret_cast<const char*>(time->data + 2), 15, &record->timeOfStore);
    }
    // Not earlier, because time points into this structure and is read by the conversion above.
    Asn1RequestInfo_free(info);
    if (status != TN_SUCCESS) {
        TnFree(libCtx, &block);
        return status;
    }
    *outRecord = record;
    return TN_SUCCESS;
}

// Passed to TarnCreateArbitraryStorageObject as the implementation; it receives the address of the
// object pointer, not the object. It accepts just the set code and no associated info.
int TnArbitraryStorageImplRequestInfo(void* handleAddress, void* info, int code)
{
    if (code != TN_CODE_ARBITRARY_STORAGE_SET) {
        TARN_LOG_ORIGIN(nullptr, nullptr, TN_ERROR_INVALID_TYPE);
        return TN_ERROR_INVALID_TYPE;
    }
    if (info) {
        TARN_LOG_ORIGIN(nullptr, nullptr, TN_ERROR_INVALID_ASSOCIATED_INFO);
        return TN_ERROR_INVALID_ASSOCIATED_INFO;
    }
    auto* object = handleAddress ? *static_cast<TnArbitraryStorageObject**>(handleAddress) : nullptr;
    if (!object) {
        TARN_LOG_ORIGIN(nullptr, nullptr, TN_ERROR_INVALID_ARB_STORE_OBJ);
        return TN_ERROR_INVALID_ARB_STORE_OBJ;
    }
    TnLibCtx* lib = object->header.libCtx;
    auto* holder = static_cast<Holder*>(TARN_ALLOC_ZERO(lib, sizeof(Holder), 0));
    if (!holder) {
        TARN_LOG_ORIGIN(nullptr, object, TN_ERROR_MEMORY);
        return TN_ERROR_MEMORY;
    }
    // Wraps the Win32 file implementation in the locking one, which is what lets an open base file
    // keep other handles waiting.
    TnFileImplInfoLocking locking{TnFileImplWin32, nullptr, 1, kLockTimeout};
    int status = TnCreateFileCtx(lib, TnFileImplLocking, &locking, &holder->files);
    if (status != TN_SUCCESS) {
        TnFree(lib, &holder);
        TARN_LOG_APPEND(nullptr, object, status);
        return status;
    }
    // Reached only after the steps that can fail, so a failed call leaves the object without
    // provider data or a release function.
    object->providerData = holder;
    object->providerDataRelease = ReleaseHolder;
    object->GetEntryHandle = GetEntryHandle;
    object->ReleaseEntryHandle = ReleaseEntryHandle;
    object->StoreEntry = StoreEntry;
    object->RetrieveEntry = RetrieveEntry;
    object->DeleteEntry = DeleteEntry;
    object->listFiles = TarnWin32GetFileListAlloc;
    TarnSetConfigured(object);
    return TN_SUCCESS;
}
