// The file store: every entry a data-protected file under one folder, the secret ones bound to the
// extra password when one is set.
#include <cstring>
#include <new>

#include <openssl/crypto.h>

#include "crypto/api/error.h"
#include "crypto/api/keyobj.h"
#include "crypto/api/libctx.h"
#include "crypto/ibecache/ibecache.h"
#include "ibe/district/distobj.h"
#include "ibe/identity/idobj.h"
#include "providers/policy/policyctx.h"
#include "providers/storage/filestorage/certseam.h"
#include "providers/storage/filestorage/records.h"
#include "providers/storage/filestorage/win32store.h"
#include "providers/time/tntime.h"
#include "providers/transport/secure/districtprov.h"
#include "tn/dercoders.h"
#include "tn/district.h"
#include "tn/memory.h"
#include "tn/policy.h"

// Maps store, retrieve, count and delete requests for typed entries onto files whose paths are
// built from a name, a district, an identity or a cache reference. Each of the four entry points
// lets TarnCheckReferenceEntry judge its arguments, then switches on the type to work out path and
// record. Writes end in TarnStoreProtectedFile, while reads pass mQxLoadDataAlloc as the loading
// callback. Tokens are also held in a list on the district, whose source field names the provider
// that filled it; storing and deleting keep that list in step with the folder. TnStorageFileWin32
// prepares the provider data first and installs it last.
static constexpr const char* kTarnModule = "providers/storage/filestorage/win32filestore";

namespace {

// Owns one allocated block until the end of the scope. Helpers fill data and length through
// pointers, so an early return after a partly finished step still releases what was allocated.
struct Bytes {
    TnLibCtx* lib;
    unsigned char* data = nullptr;
    uint32_t length = 0;
    explicit Bytes(TnLibCtx* l) : lib(l) {}
    // This only frees. A function that holds secret bytes here has to wipe them itself before the
    // scope ends, as the store and retrieve entry points do at their tail.
    ~Bytes() { TnFree(lib, &data); }
    // Two copies would free the same block twice, so helpers receive the object by pointer
    // instead.
    Bytes(const Bytes&) = delete;
    Bytes& operator=(const Bytes&) = delete;
};

// The same ownership for a path or name. The length leaves out the terminator: PickListed sets it
// to the string length and copies one byte more.
struct Text {
    TnLibCtx* lib;
    char* data = nullptr;
    uint32_t length = 0;
    explicit Text(TnLibCtx* l) : lib(l) {}
    ~Text() { TnFree(lib, &data); }
    Text(const Text&) = delete;
    Text& operator=(const Text&) = delete;
};

TnDistrictObject* District(void* object)
{
    return static_cast<TnDistrictObject*>(object);
}

// A null reference yields null and length 0 rather than an error. CountNamed relies on the null to
// tell counting everything from looking for one name.
const char* RefText(void* reference, uint32_t* length)
{
    auto* text = static_cast<const char*>(reference);
    *length = text ? static_cast<uint32_t>(std::strlen(text)) : 0;
    return text;
}

// Subfolder and value code of the identity-keyed types.
struct IdentityFolder {
    const char* subfolder;
    uint32_t value;
    bool password;
};

// The client flag of the provider data picks between two separate sets of folders and value codes,
// so a key stored by a client provider is not looked for under the other set. Subfolder and value
// have to stay paired: the subfolder is used for listing, the value for building names.
IdentityFolder FolderOf(TnStorageCtx* provider, uint32_t type)
{
    bool client = TarnProviderData(provider)->client != 0;
    switch (type) {
        case TN_ENTRY_IBE_PRIVATE_KEY:
            return client ? IdentityFolder{"Keys", TARN_VALUE_CLIENT_KEYS, true}
                          : IdentityFolder{"ibekeys", TARN_VALUE_IBE_KEYS, true};
        case TN_ENTRY_SIGNING_KEY:
            return client ? IdentityFolder{"SigningKeys", TARN_VALUE_CLIENT_SIGN_KEYS, true}
                          : IdentityFolder{"signkeys", TARN_VALUE_SIGN_KEYS, true};
        case TN_ENTRY_SIGNING_CERT:
            return client ? IdentityFolder{"SigningCerts", TARN_VALUE_CLIENT_SIGN_CERTS, false}
                          : IdentityFolder{"signcerts", TARN_VALUE_SIGN_CERTS, false};
        case TN_ENTRY_SYMMETRIC_KEY:
            return client ? IdentityFolder{"symmetrickeys", TARN_VALUE_CLIENT_SYM_KEYS, true}
                          : IdentityFolder{"symkeys", TARN_VALUE_SYM_KEYS, true};
        // Key with certificate is handled here, and so is any type without a case of its own.
        // Callers must therefore have settled that the type is keyed by identity.
        default:
            return client ? IdentityFolder{"signingkeyandcert", TARN_VALUE_CLIENT_KEY_AND_CERT, true}
                          : IdentityFolder{"keyandcert", TARN_VALUE_KEY_AND_CERT, true};
    }
}

uint32_t TokenValue(TnStorageCtx* provider)
{
    return TarnProviderData(provider)->client ? TARN_VALUE_CLIENT_TOKENS : TARN_VALUE_TOKENS;
}

// The text must not be null, since strlen reads it at once. Callers that accept a missing text go
// through RefText instead.
uint32_t Len(const char* text)
{
    return static_cast<uint32_t>(std::strlen(text));
}

// Writes one entry's plaintext: the extra password is asked for the protected types.
int WriteEntry(TnStorageCtx* provider, const char* path, const unsigned char* record, uint32_t length,
               bool protectedType)
{
    // The password hooks come from the provider data, so a provider that leaves getExtraPassword
    // null writes even protected types with a null password of length 0.
    TarnFileProviderData* data = TarnProviderData(provider);
    char* password = nullptr;
    uint32_t passwordLength = 0;
    int status = TN_SUCCESS;
    bool got = false;
    if (protectedType && data->getExtraPassword) {
        status = data->getExtraPassword(provider, 0, &password, &passwordLength);
        // Remembers that the password was really handed out. Only then is it released below, and
        // that happens whether or not the write succeeded.
        got = status == TN_SUCCESS;
    }
    // A failed password request stops the write here, so a protected entry is not stored without
    // the password that could not be obtained.
    if (status == TN_SUCCESS) status = TarnStoreProtectedFile(provider, path, record, length, password, passwordLength);
    if (got && data->releaseExtraPassword) data->releaseExtraPassword(provider, &password, &passwordLength);
    if (status != TN_SUCCESS) TARN_LOG_APPEND(nullptr, provider, status);
    return status;
}

// Packed time followed by a body.
int TimedRecordAlloc(TnLibCtx* lib, const TnTime& time, const void* body, uint32_t bodyLength, Bytes* out)
{
    // The block is one byte larger than the record. That byte is neither written nor counted in
    // the length, so it does not reach the file.
    out->data = static_cast<unsigned char*>(TARN_ALLOC(lib, TARN_PACKED_TIME_LENGTH + bodyLength + 1, 0));
    if (!out->data) return TN_ERROR_MEMORY;
    // The time must come first: the retrieving code unpacks it from offset 0 and takes the body
    // from offset 9. The packed length therefore has to remain 9, or records already on disk would
    // be split in the wrong place.
    TarnPackTnTime(&time, out->data);
    // Skipped for an empty body, where the pointer may be null, as for a current district stored
    // with its time only.
    if (bodyLength) std::memcpy(out->data + TARN_PACKED_TIME_LENGTH, body, bodyLength);
    out->length = TARN_PACKED_TIME_LENGTH + bodyLength;
    return TN_SUCCESS;
}

bool HasTime(const TnTime& t)
{
    // A value-initialised time has month 0, which no real date has, so the month alone tells a set
    // time from an unset one.
    return t.month != 0;
}

int BuildIdentityPath(TnStorageCtx* provider, void* reference, uint32_t value, Text* path)
{
    // The encoding is only borrowed from the identity and is not freed here. Its bytes serve as
    // the value the file name is made from, so the same identity must encode the same way when
    // storing and when looking up.
    const unsigned char* encoding = nullptr;
    uint32_t encodingLength = 0;
    int status = TarnStorageIdentityEncoding(static_cast<TnIdentityObject*>(reference), &encoding, &encodingLength);
    if (status == TN_SUCCESS)
        status = TarnGetFileNameFromValueAlloc(provider, nullptr, 0, reinterpret_cast<const char*>(encoding),
                                               encodingLength, value, &path->data, &path->length);
    return status;
}

}  // namespace

// Each case fills in record and path, or sets a status and breaks. The write happens once, after
// the switch, so a case that fails half way leaves no file behind. Everything allocated hangs on
// the two scope owners.
int TarnWin32StoreEntry(TnStorageCtx* provider, uint32_t type, void* reference, void* entry, const TnTime* storeTime)
{
    int named = 0;
    int status = TarnCheckReferenceEntry(provider, type, TARN_STORAGE_OP_STORE, reference, entry, &named);
    // The argument check can decide that the request is complete as it stands; the caller then
    // sees success although no file is written.
    if (status == TARN_STORAGE_NOTHING_TO_DO) return TN_SUCCESS;
    if (status != TN_SUCCESS) return status;
    TnLibCtx* lib = provider->header.libCtx;
    TnTime now{};
    // A given time with month 0 counts as not given, and the clock is asked instead. If the clock
    // fails, nothing has been allocated yet and the function can return directly.
    if (storeTime && storeTime->month != 0)
        now = *storeTime;
    else if ((status = TnGetTime(lib, &now)) != TN_SUCCESS)
        return status;
    Bytes record(lib);
    Text path(lib);
    bool protectedType = false;
    switch (type) {
        case TN_ENTRY_CURRENT_DISTRICT: {
            uint32_t nameLength = 0;
            const char* name = RefText(reference, &nameLength);
            TnDistrictObject* d = District(entry);
            // Without a district or a qualified name only the store time is written, a record of 9
            // bytes. The reader takes that length as a domain known to have no qualified name on
            // record.
            if (d && d->qualifiedName) {
                // Both validity ends are required because the reader compares them with the clock
                // before it uses the name. Breaking out with a status skips the write but still
                // reaches the wipe and the log at the end.
                if (!HasTime(d->validFrom) || !HasTime(d->validUntil)) {
                    status = TN_ERROR_INVALID_STORAGE_ENTRY;
                    break;
                }
                // Three packed times of 9 bytes each, at offsets 0, 9 and 18, then the name
                // without a terminator. A qualified name of 20 bytes gives a record of 47 bytes,
                // and the reader gets the 20 back as 47 - 27.
                record.data = static_cast<unsigned char*>(TARN_ALLOC(lib, 27 + d->qualifiedNameLength, 0));
                if (!record.data) {
                    status = TN_ERROR_MEMORY;
                    break;
                }
                TarnPackTnTime(&now, record.data);
                TarnPackTnTime(&d->validFrom, record.data + 9);
                TarnPackTnTime(&d->validUntil, record.data + 18);
                std::memcpy(record.data + 27, d->qualifiedName, d->qualifiedNameLength);
                record.length = 27 + d->qualifiedNameLength;
            } else {
                status = TimedRecordAlloc(lib, now, nullptr, 0, &record);
            }
            if (status == TN_SUCCESS)
                status = TarnGetFileNameFromValueAlloc(provider, nullptr, 0, name, nameLength,
                                                       TARN_VALUE_CURRENT_DISTRICT, &path.data, &path.length);
            break;
        }
        case TN_ENTRY_DISTRICT_PARAMS: {
            TnDistrictObject* d = District(entry);
            // The qualified name makes the file name and the provider text is the body, so the
            // entry cannot be stored if either is null.
            if (!d->qualifiedName || !d->providerText) {
                status = TN_ERROR_INVALID_STORAGE_ENTRY;
                break;
            }
            status = TimedRecordAlloc(lib, now, d->providerText, Len(d->providerText), &record);
            if (status == TN_SUCCESS)
                status = TarnGetFileNameFromValueAlloc(provider, nullptr, 0, d->qualifiedName, d->qualifiedNameLength,
                                                       TARN_VALUE_PARAMS, &path.data, &path.length);
            break;
        }
        case TN_ENTRY_AUTH_TOKEN: {
            TnDistrictObject* d = District(reference);
            // The qualified name selects the folder the tokens of this district lie in; without it
            // there is no place to put the file.
            if (!d->qualifiedName) {
                status = TN_ERROR_INVALID_STORAGE_REF;
                break;
            }
            auto* token = static_cast<const char*>(entry);
            uint32_t tokenLength = Len(token);
            // At least one byte is copied so that an empty token does not ask for a block of size
            // 0. For an empty text that byte is its terminator, and the length set below still
            // says 0. A null result can then be read as lack of memory.
            record.data = static_cast<unsigned char*>(
                TarnDupBytes(lib, token, tokenLength ? tokenLength : 1, TN_MEMORY_KEY_MATERIAL, __func__, __LINE__));
            record.length = tokenLength;
            if (!record.data) status = TN_ERROR_MEMORY;
            // The file name is made from the token's own text inside the district's folder, so
            // storing the same token again leads to the same path.
            if (status == TN_SUCCESS)
                status = TarnGetFileNameFromValueAlloc(provider, d->qualifiedName, d->qualifiedNameLength, token,
                                                       tokenLength, TokenValue(provider), &path.data, &path.length);
            protectedType = true;
            break;
        }
        case TN_ENTRY_IBE_PRIVATE_KEY:
        case TN_ENTRY_SIGNING_KEY: {
            auto* key = static_cast<TnKeyObject*>(entry);
            bool ibe = type == TN_ENTRY_IBE_PRIVATE_KEY;
            // Only the low byte of the key type is compared. A type of 0x0110 has the low byte
            // 0x10 and passes as a signing key, but is refused as an IBE private key, which needs
            // 1. The check comes first so that a key is not handed to a coder for another kind.
            if ((key->keyType & 0xFFu) != (ibe ? 1u : 0x10u)) {
                status = TN_ERROR_UNSUPPORTED;
                break;
            }
            status = BuildIdentityPath(provider, reference, FolderOf(provider, type).value, &path);
            // The coder chosen here must match the one the retrieving case picks for the same
            // type, because the record itself is plain key DER with nothing in front to name the
            // coder.
            if (status == TN_SUCCESS)
                status = TarnEncodeKeyDerAlloc(lib, ibe ? TnDerCoderBFType1IBEPrivateKey : TnDerCoderDSAPrivateKey, key,
                                               &record.data, &record.length);
            protectedType = true;
            break;
        }
        case TN_ENTRY_SIGNING_CERT: {
            const unsigned char* der = nullptr;
            uint32_t derLength = 0;
            status = BuildIdentityPath(provider, reference, FolderOf(provider, type).value, &path);
            if (status == TN_SUCCESS) status = TarnStoreCertGetDer(entry, &der, &derLength);
            if (status == TN_SUCCESS) {
                // The DER pointer belongs to the certificate object. A copy is taken because the
                // end of the function wipes and frees the record, which must not happen to the
                // certificate's own bytes.
                record.data = static_cast<unsigned char*>(TarnDupBytes(lib, der, derLength, 0, __func__, __LINE__));
                record.length = derLength;
                if (!record.data) status = TN_ERROR_MEMORY;
            }
            break;
        }
        case TN_ENTRY_POLICY: {
            auto* policy = static_cast<TnPolicyCtx*>(entry);
            uint32_t nameLength = 0;
            const char* name = RefText(reference, &nameLength);
            if (!name) {
                // Policies carry no name of their own here.
                status = TN_ERROR_INVALID_STORAGE_REF;
                break;
            }
            // The policy text follows the packed time without its terminator, as Len does not
            // count it.
            status = TimedRecordAlloc(lib, now, policy->policyText, Len(policy->policyText), &record);
            if (status == TN_SUCCESS)
                status = TarnGetFileNameFromValueAlloc(provider, nullptr, 0, name, nameLength, TARN_VALUE_POLICY,
                                                       &path.data, &path.length);
            break;
        }
        case TN_ENTRY_IBE_CACHE: {
            auto* ref = static_cast<TnIBECacheReference*>(reference);
            auto* cache = static_cast<TnIBECacheCtx*>(entry);
            uint32_t index = 0;
            status = cache->searchByReference(cache, 0, ref->data, ref->length, &index, nullptr);
            // The cache reports a missing element by index, but the caller named a reference, so
            // the status is turned into one about the reference.
            if (status == TN_ERROR_NO_ELEMENT_AT_INDEX) status = TN_ERROR_INVALID_STORAGE_REF;
            uint32_t needed = 0;
            if (status == TN_SUCCESS) {
                // A first call with no buffer asks for the size. Both too small and success are
                // accepted as an answer, but only with a size above 0; a reported size of 0
                // becomes TN_ERROR_GENERAL.
                status = cache->getEntry(cache, index, nullptr, 0, &needed);
                if (status == TN_ERROR_BUFFER_TOO_SMALL || status == TN_SUCCESS)
                    status = needed ? TN_SUCCESS : TN_ERROR_GENERAL;
            }
            if (status == TN_SUCCESS) {
                record.data = static_cast<unsigned char*>(TARN_ALLOC(lib, needed, 0));
                // The second call sets the record length, which may differ from the size asked
                // for. That actual length is what gets written.
                status =
                    record.data ? cache->getEntry(cache, index, record.data, needed, &record.length) : TN_ERROR_MEMORY;
            }
            // Named only after the cache has produced the entry, by the same reference bytes the
            // lookup used, so retrieval can build the path without a cache search.
            if (status == TN_SUCCESS)
                status = TarnGetCacheEntryFileNameAlloc(provider, 0, ref->data, ref->length, &path.data, &path.length);
            break;
        }
        case TN_ENTRY_SYMMETRIC_KEY: {
            auto* key = static_cast<TnKeyObject*>(entry);
            const unsigned char* encoding = nullptr;
            uint32_t encodingLength = 0;
            // The identity encoding is used twice: inside the record here, and again by
            // BuildIdentityPath for the file name.
            status = TarnStorageIdentityEncoding(static_cast<TnIdentityObject*>(reference), &encoding, &encodingLength);
            TnItem* bytes = nullptr;
            if (status == TN_SUCCESS) status = TnGetKeyParam(key, TnKeyParamSymmetricData, &bytes);
            // Success with no item is possible to express, so the pointer is checked before its
            // data and length are read.
            if (status == TN_SUCCESS && !bytes) status = TN_ERROR_INVALID_STORAGE_ENTRY;
            if (status == TN_SUCCESS)
                status = TarnEncodeSymKeyDataAlloc(lib, key->keyType & TN_KEY_TYPE_ALG_MASK, encoding, encodingLength,
                                                   bytes->data, bytes->len, &record.data, &record.length);
            if (status == TN_SUCCESS)
                status = BuildIdentityPath(provider, reference, FolderOf(provider, type).value, &path);
            protectedType = true;
            break;
        }
        case TN_ENTRY_SIGNING_KEY_AND_CERT: {
            // Here the path comes before the encoding, so no private key is encoded for an
            // identity that has no usable path.
            status = BuildIdentityPath(provider, reference, FolderOf(provider, type).value, &path);
            if (status == TN_SUCCESS)
                status = TarnEncodeKeyAndCertAlloc(lib, static_cast<TnKeyObject*>(entry), &record.data, &record.length);
            protectedType = true;
            break;
        }
        default:
            status = TN_ERROR_UNSUPPORTED;
    }
    // The one place where a file is written, reached with success only if the case set both path
    // and record.
    if (status == TN_SUCCESS) status = WriteEntry(provider, path.data, record.data, record.length, protectedType);
    if (status == TN_SUCCESS && type == TN_ENTRY_AUTH_TOKEN) {
        // A token's record holds its text only: the file's time says when it was stored, by the
        // clock its age is later measured with. A file left with the system's time still ages.
        TnFileCtx* fileCtx = TarnProviderData(provider)->fileCtx;
        if (fileCtx->SetFileWriteTime) fileCtx->SetFileWriteTime(fileCtx, path.data, &now);
        TnDistrictObject* d = District(reference);
        // Only a list read from this provider is extended. A list with another source is left
        // alone, because RetrieveToken reads the folder again when the source differs and finds
        // the new file then. Adding the path lets a later delete by index find the file.
        if (d->authTokens && d->authTokens->source == provider)
            status = TarnAddNewAuthTokenFrom(lib, d->authTokens, static_cast<const char*>(entry),
                                             Len(static_cast<const char*>(entry)), &now, path.data, nullptr);
    }
    // The plaintext may be a private key or token, so it is wiped on success and failure alike,
    // before the destructor returns the block to the allocator.
    if (record.data) OPENSSL_cleanse(record.data, record.length);
    if (status != TN_SUCCESS) TARN_LOG_NAMED(lib, provider, status, 0, "TarnWin32StoreEntry");
    return status;
}

namespace {

// Reads and unprotects the file at path.
int ReadEntryFile(TnStorageCtx* provider, const char* path, bool password, Bytes* out)
{
    // Passes the loader as a callback, so finding the file and removing its protection happen in
    // one call. The record that comes back is plaintext owned by the caller.
    return TarnGetFileContentsAlloc(provider, mQxLoadDataAlloc, nullptr, path, password ? 1 : 0, 1, &out->data,
                                    &out->length);
}

// Compares whole paths byte for byte, with the length checked first so that a path which is only a
// prefix of another does not match. A null list holds nothing.
bool ListHas(const TarnFileList* list, const char* path, uint32_t length)
{
    for (uint32_t i = 0; list && i < list->count; ++i)
        if (std::strlen(list->paths[i]) == length && std::memcmp(list->paths[i], path, length) == 0) return true;
    return false;
}

// With a name the answer is 0 or 1, depending on whether the path built from it is among the
// listed files. With a null name it is the number of files: five files in the subfolder give 5.
int CountNamed(TnStorageCtx* provider, const char* subfolder, const char* name, uint32_t nameLength, uint32_t value,
               uint32_t* count)
{
    TnLibCtx* lib = provider->header.libCtx;
    TarnFileList* list = nullptr;
    Text path(lib);
    int status = TarnGetStorageFileListAlloc(provider, subfolder, Len(subfolder), 0, &list);
    if (status == TN_SUCCESS && name)
        status = TarnGetFileNameFromValueAlloc(provider, nullptr, 0, name, nameLength, value, &path.data, &path.length);
    if (status == TN_SUCCESS)
        *count = name ? (ListHas(list, path.data, path.length) ? 1 : 0) : (list ? list->count : 0);
    // Reached on failure too, so a list obtained before the name could not be built is still
    // released.
    TarnFreeFileList(lib, &list);
    return status;
}

// The index-th listed path as a new text; *found false past the end.
int PickListed(TnLibCtx* lib, const TarnFileList* list, uint32_t index, Text* path, bool* found)
{
    *found = false;
    // Running past the end is not an error here. The caller decides from found: retrieving turns
    // it into TN_ERROR_ENTRY_NOT_FOUND, while deleting simply has nothing to do.
    if (!list || index >= list->count) return TN_SUCCESS;
    path->length = Len(list->paths[index]);
    // The path is copied together with its terminator because the list is freed by the caller
    // right afterwards.
    path->data = static_cast<char*>(TarnDupBytes(lib, list->paths[index], path->length + 1, 0, __func__, __LINE__));
    if (!path->data) return TN_ERROR_MEMORY;
    *found = true;
    return TN_SUCCESS;
}

// The folder is listed anew on each call, so an index holds only as long as no file comes or goes.
// A caller that deletes while walking upwards has to allow for the entries behind moving forward.
int IndexedPath(TnStorageCtx* provider, const char* subfolder, uint32_t index, Text* path, bool* found)
{
    TnLibCtx* lib = provider->header.libCtx;
    TarnFileList* list = nullptr;
    *found = false;
    int status = TarnGetStorageFileListAlloc(provider, subfolder, Len(subfolder), 0, &list);
    if (status == TN_SUCCESS) status = PickListed(lib, list, index, path, found);
    TarnFreeFileList(lib, &list);
    return status;
}

// The files of a district's tokens; the district must carry its qualified name.
int ListTokens(TnStorageCtx* provider, TnDistrictObject* d, TarnFileList** list)
{
    *list = nullptr;
    // Stops before any path is built, since the token folder is named after the qualified name.
    if (!d->qualifiedName) return TN_ERROR_INVALID_STORAGE_REF;
    TnLibCtx* lib = provider->header.libCtx;
    Text folder(lib);
    // The value is null and the district name is passed as the folder part, which gives the path
    // of the folder itself instead of a file in it.
    int status = TarnGetFileNameFromValueAlloc(provider, d->qualifiedName, d->qualifiedNameLength, nullptr, 0,
                                               TokenValue(provider), &folder.data, &folder.length);
    if (status == TN_SUCCESS) status = TarnProviderData(provider)->listFiles(lib, folder.data, 0, list);
    return status;
}

int SetDomain(TnDistrictObject* d, const char* name)
{
    // A name the district already has is kept. RetrieveCurrentDistrict has by then checked that it
    // equals the reference.
    if (d->domainName) return TN_SUCCESS;
    return TnSetDistrictParam(d, TnDistrictParamDomainName, const_cast<char*>(name));
}

int RetrieveCurrentDistrict(TnStorageCtx* provider, void* reference, TnDistrictObject* d, TnTime* time)
{
    TnLibCtx* lib = provider->header.libCtx;
    uint32_t nameLength = 0;
    const char* name = RefText(reference, &nameLength);
    // The entry is to be filled in from the file, so one that already has a qualified name is
    // refused rather than overwritten.
    if (d->qualifiedName) return TN_ERROR_INVALID_STORAGE_ENTRY;
    // A domain name set beforehand must be the one asked for, in length and bytes, or the result
    // would mix two districts in one object.
    if (d->domainName && (d->domainNameLength != nameLength || std::memcmp(d->domainName, name, nameLength) != 0))
        return TN_ERROR_INVALID_STORAGE_ENTRY;
    Text path(lib);
    Bytes record(lib);
    int status = TarnGetFileNameFromValueAlloc(provider, nullptr, 0, name, nameLength, TARN_VALUE_CURRENT_DISTRICT,
                                               &path.data, &path.length);
    if (status == TN_SUCCESS) status = ReadEntryFile(provider, path.data, false, &record);
    // No file is a valid answer, returned as success. The domain name is removed and its length
    // set to 0, so an entry without a domain name is how the caller sees that nothing was stored.
    if (status == TN_ERROR_FILE_DOES_NOT_EXIST) {
        TnFree(lib, &d->domainName);
        d->domainNameLength = 0;
        return TN_SUCCESS;
    }
    if (status != TN_SUCCESS) return status;
    if (record.length < 9) return TN_ERROR_FILE_READ;
    // Only two shapes are accepted: exactly 9 bytes, or 27 and more. With 10 to 26 bytes the
    // validity times would be cut off, and unpacking them would read beyond the record.
    if (record.length > 9 && record.length < 27) return TN_ERROR_FILE_READ;
    if (record.length >= 27) {
        TnTime from{}, until{}, now{};
        TarnUnpackTnTime(record.data + 9, &from);
        TarnUnpackTnTime(record.data + 18, &until);
        // The validity is measured against the clock at the time of reading, not against the store
        // time in the record.
        status = TnGetTime(lib, &now);
        if (status != TN_SUCCESS) return status;
        // An expired or not yet valid record says nothing current: it reads as not found, so
        // that the caller fetches the district again instead of failing on it for good.
        if (TarnCompareTnTime(lib, &from, 0, &now, 86400) > 0 || TarnCompareTnTime(lib, &until, 0, &now, 0) < 0)
            return TN_ERROR_ENTRY_NOT_FOUND;
    }
    // Done only after the record has passed its length and validity checks, so a refused record
    // leaves the district as it was.
    status = SetDomain(d, name);
    if (status != TN_SUCCESS) return status;
    if (time) TarnUnpackTnTime(record.data, time);
    // The short record has no qualified name. The district returns with its domain name only, and
    // the caller can tell from the null qualified name.
    if (record.length == 9) return TN_SUCCESS;
    Text qualified(lib);
    // Everything behind the three times is the name. A record of 27 bytes passes the length check
    // and gives an empty name.
    qualified.length = record.length - 27;
    qualified.data = static_cast<char*>(TARN_ALLOC(lib, qualified.length + 1, 0));
    if (!qualified.data) return TN_ERROR_MEMORY;
    std::memcpy(qualified.data, record.data + 27, qualified.length);
    // The stored bytes have no terminator, and the parameter is passed as a plain pointer without
    // a length, so one has to be added.
    qualified.data[qualified.length] = '\0';
    return TnSetDistrictParam(d, TnDistrictParamQualifiedName, qualified.data);
}

int RetrieveParams(TnStorageCtx* provider, uint32_t index, TnDistrictObject* d, TnTime* time)
{
    TnLibCtx* lib = provider->header.libCtx;
    // Parameters are only read into a district that has none, so existing ones are not replaced
    // behind the caller's back.
    if (d->providerText || d->currentParams) return TN_ERROR_INVALID_STORAGE_ENTRY;
    Text path(lib);
    int status = TN_SUCCESS;
    // A qualified name decides the file and the index is ignored. The index counts only for a
    // district without any name, which is how a caller walks over all stored parameters.
    if (d->qualifiedName) {
        status = TarnGetFileNameFromValueAlloc(provider, nullptr, 0, d->qualifiedName, d->qualifiedNameLength,
                                               TARN_VALUE_PARAMS, &path.data, &path.length);
    } else if (d->domainName) {
        // The files are named by qualified name, so a domain name alone cannot be turned into a
        // path. Falling back to the index would return the parameters of some other district.
        return TN_ERROR_INVALID_STORAGE_ENTRY;
    } else {
        bool found = false;
        status = IndexedPath(provider, "params", index, &path, &found);
        if (status == TN_SUCCESS && !found) return TN_ERROR_ENTRY_NOT_FOUND;
    }
    Bytes record(lib);
    if (status == TN_SUCCESS) status = ReadEntryFile(provider, path.data, false, &record);
    // A missing file means that the district is not known to this store, which is kept apart from
    // running past the end of the index walk above.
    if (status == TN_ERROR_FILE_DOES_NOT_EXIST) return TN_ERROR_UNKNOWN_DISTRICT;
    if (status != TN_SUCCESS) return status;
    if (record.length < 9) return TN_ERROR_FILE_READ;
    if (time) TarnUnpackTnTime(record.data, time);
    // The text is passed by position and length within the record, which has no terminator
    // guaranteed behind it.
    return TarnStorageReadParamsText(d, reinterpret_cast<const char*>(record.data + 9), record.length - 9);
}

int RetrieveToken(TnStorageCtx* provider, uint32_t index, TnDistrictObject* d, const char** out, TnTime* time)
{
    if (!d->qualifiedName) return TN_ERROR_INVALID_STORAGE_REF;
    // The caller must pass in a null pointer. The token returned belongs to the district's list,
    // so the caller must not free it and can use it only while the list keeps it.
    if (*out) return TN_ERROR_INVALID_STORAGE_ENTRY;
    TnAuthTokenList* list = nullptr;
    int status = TarnGetDistrictAuthTokenList(d, &list);
    if (status != TN_SUCCESS) return status;
    // The district keeps what it read: a walk over its tokens by index reads the folder once, and
    // again only for an index past what it holds (tokens stored since).
    if (index >= list->count || list->source != provider) {
        uint32_t added = 0;
        // Goes through the provider's function pointer, not straight to the function below, so the
        // reading is done by whatever the provider has installed.
        status = provider->RetrieveNewAuthTokens(provider, d, list, &added);
        if (status != TN_SUCCESS) return status;
        // Set only after a successful read. If reading fails, the source stays as it was and the
        // next call does not mistake the list for a complete one from this provider.
        list->source = provider;
        // The list has just been brought up to date, so an index still outside it does not exist.
        // With three tokens read, index 3 ends the walk here.
        if (index >= list->count) return TN_ERROR_ENTRY_NOT_FOUND;
    }
    *out = list->tokens[index];
    if (time) *time = list->times[index];
    return TN_SUCCESS;
}

}  // namespace

// Finds the file by reference or index, takes the plaintext into record and fills the caller's
// object from it. The index matters for types that can have several entries; current district and
// policy are found by name alone.
int TarnWin32RetrieveEntry(TnStorageCtx* provider, uint32_t type, uint32_t index, void* reference, void* entry,
                           TnTime* time)
{
    int named = 0;
    int status = TarnCheckReferenceEntry(provider, type, TARN_STORAGE_OP_RETRIEVE, reference, entry, &named);
    if (status == TARN_STORAGE_NOTHING_TO_DO) return TN_SUCCESS;
    if (status != TN_SUCCESS) return status;
    TnLibCtx* lib = provider->header.libCtx;
    auto* identity = static_cast<TnIdentityObject*>(reference);
    Bytes record(lib);
    switch (type) {
        case TN_ENTRY_CURRENT_DISTRICT:
            status = RetrieveCurrentDistrict(provider, reference, District(entry), time);
            break;
        case TN_ENTRY_DISTRICT_PARAMS:
            status = RetrieveParams(provider, index, District(entry), time);
            break;
        case TN_ENTRY_AUTH_TOKEN:
            // For tokens the entry is not an object to fill but the address of a text pointer,
            // which receives the token.
            status = RetrieveToken(provider, index, District(reference), static_cast<const char**>(entry), time);
            break;
        case TN_ENTRY_IBE_PRIVATE_KEY:
        case TN_ENTRY_SIGNING_KEY: {
            IdentityFolder f = FolderOf(provider, type);
            status = TarnGetEntryContentsFromIdentityAlloc(provider, mQxLoadDataAlloc, identity, index, 1, f.subfolder,
                                                           Len(f.subfolder), f.value, &record.data, &record.length);
            // One coder is offered, chosen by the type requested, so DER of another kind of key is
            // not tried with a second coder.
            TnDerCoder coders[] = {type == TN_ENTRY_IBE_PRIVATE_KEY ? TnDerCoderBFType1IBEPrivateKey
                                                                    : TnDerCoderDSAPrivateKey};
            // The structure only points into the record, so the record must stay alive until the
            // key has been set from it. Filling it before the status is checked does no harm, as
            // it is used only on success.
            TnBerInfo ber{coders, 1, record.data, record.length};
            if (status == TN_SUCCESS) status = TnSetKeyParam(static_cast<TnKeyObject*>(entry), TnKeyParamBer, &ber);
            break;
        }
        case TN_ENTRY_SIGNING_CERT:
            status = TarnGetEntryContentsFromIdentityAlloc(provider, mQxLoadDataAlloc, identity, index, 0, "signcerts",
                                                           9, TARN_VALUE_SIGN_CERTS, &record.data, &record.length);
            if (status == TN_SUCCESS) status = TarnStoreCertSetDer(entry, record.data, record.length);
            break;
        case TN_ENTRY_POLICY: {
            uint32_t nameLength = 0;
            const char* name = RefText(reference, &nameLength);
            Text path(lib);
            status = TarnGetFileNameFromValueAlloc(provider, nullptr, 0, name, nameLength, TARN_VALUE_POLICY,
                                                   &path.data, &path.length);
            if (status == TN_SUCCESS)
                status = TarnGetFileContentsAlloc(provider, mQxLoadDataAlloc, nullptr, path.data, 0, 0, &record.data,
                                                  &record.length);
            if (status == TN_ERROR_FILE_DOES_NOT_EXIST) status = TN_ERROR_ENTRY_NOT_FOUND;
            // Ten bytes are the minimum: 9 for the packed time and at least one of policy text. A
            // record of exactly 9 bytes would leave nothing to parse.
            if (status == TN_SUCCESS && record.length < 10) status = TN_ERROR_FILE_READ;
            if (status == TN_SUCCESS) {
                if (time) TarnUnpackTnTime(record.data, time);
                // The call takes the address of an object pointer, so a local copy is passed and
                // the caller's own pointer is not exposed to change.
                void* policy = entry;
                status = TnPolicyImplXmlBuffer(&policy, record.data + 9, TN_CODE_POLICY_SET);
            }
            break;
        }
        case TN_ENTRY_IBE_CACHE: {
            auto* ref = static_cast<TnIBECacheReference*>(reference);
            auto* cache = static_cast<TnIBECacheCtx*>(entry);
            Text path(lib);
            // A reference without data is allowed and leads to the walk by index. It can still be
            // useful, because it may carry the integer context used below.
            if (ref && ref->data && ref->length) {
                status = TarnGetCacheEntryFileNameAlloc(provider, 0, ref->data, ref->length, &path.data, &path.length);
            } else {
                bool found = false;
                status = IndexedPath(provider, "ibecacheentry", index, &path, &found);
                if (status == TN_SUCCESS && !found) status = TN_ERROR_ENTRY_NOT_FOUND;
            }
            if (status == TN_SUCCESS) status = ReadEntryFile(provider, path.data, false, &record);
            if (status == TN_ERROR_FILE_DOES_NOT_EXIST) status = TN_ERROR_ENTRY_NOT_FOUND;
            TnMpIntCtx* mpCtx = ref ? ref->mpCtx : nullptr;
            // The context of the reference has precedence, and the library's own is the fallback.
            // If neither exists the entry cannot be rebuilt, which is reported as a bad reference.
            if (!mpCtx) mpCtx = static_cast<TnMpIntCtx*>(TarnGetLibCtxInfo(lib, TN_LIBCTX_INFO_MP_INT_CTX));
            if (status == TN_SUCCESS && !mpCtx) status = TN_ERROR_INVALID_STORAGE_REF;
            uint32_t slot = 0;
            // The slot the cache chose is not passed on to the caller, who has to search the cache
            // for the entry.
            if (status == TN_SUCCESS) status = cache->setEntry(cache, mpCtx, record.data, record.length, &slot);
            break;
        }
        case TN_ENTRY_SYMMETRIC_KEY: {
            IdentityFolder f = FolderOf(provider, type);
            status = TarnGetEntryContentsFromIdentityAlloc(provider, mQxLoadDataAlloc, identity, index, 1, f.subfolder,
                                                           Len(f.subfolder), f.value, &record.data, &record.length);
            const unsigned char *id = nullptr, *keyBytes = nullptr;
            uint32_t idLength = 0, keyLength = 0, keyType = 0;
            if (status == TN_SUCCESS)
                status = TarnDecodeSymKeyData(lib, record.data, record.length, &id, &idLength, &keyBytes, &keyLength,
                                              &keyType);
            // A record that decodes but has an empty identity or empty key data is treated like no
            // entry, so no key object is set from it.
            if (status == TN_SUCCESS && (!idLength || !keyLength)) status = TN_ERROR_ENTRY_NOT_FOUND;
            if (status == TN_SUCCESS && !(keyType & TN_KEY_TYPE_SYMMETRIC)) status = TN_ERROR_UNKNOWN_BER;
            if (status == TN_SUCCESS) {
                // The item points at the key bytes inside the record; only the type of the field
                // requires the const to be cast away.
                TnItem item{const_cast<unsigned char*>(keyBytes), keyLength};
                status = TarnSetSymmetricKey(static_cast<TnKeyObject*>(entry), &item, TN_CODE_KEY_SET, nullptr,
                                             keyType & TN_KEY_TYPE_ALG_MASK);
            }
            break;
        }
        case TN_ENTRY_SIGNING_KEY_AND_CERT: {
            IdentityFolder f = FolderOf(provider, type);
            status = TarnGetEntryContentsFromIdentityAlloc(provider, mQxLoadDataAlloc, identity, index, 1, f.subfolder,
                                                           Len(f.subfolder), f.value, &record.data, &record.length);
            if (status == TN_SUCCESS)
                status = TarnDecodeKeyAndCert(lib, record.data, record.length, static_cast<TnKeyObject*>(entry));
            break;
        }
        default:
            status = TN_ERROR_UNSUPPORTED;
    }
    // Covers the cases that load into this record, among them the private and symmetric keys. The
    // district cases use records of their own in their helper functions.
    if (record.data) OPENSSL_cleanse(record.data, record.length);
    if (status != TN_SUCCESS) TARN_LOG_NAMED(lib, provider, status, 0, "TarnWin32RetrieveEntry");
    return status;
}

// The count is set to 0 before the arguments are checked, so the caller has a defined value on
// failure and when there is nothing to do.
int TarnWin32GetEntryCount(TnStorageCtx* provider, uint32_t type, void* reference, uint32_t* count)
{
    *count = 0;
    int named = 0;
    int status = TarnCheckReferenceEntry(provider, type, TARN_STORAGE_OP_COUNT, reference, nullptr, &named);
    if (status == TARN_STORAGE_NOTHING_TO_DO) return TN_SUCCESS;
    if (status != TN_SUCCESS) return status;
    TnLibCtx* lib = provider->header.libCtx;
    switch (type) {
        case TN_ENTRY_CURRENT_DISTRICT:
        case TN_ENTRY_POLICY: {
            uint32_t nameLength = 0;
            const char* name = RefText(reference, &nameLength);
            bool current = type == TN_ENTRY_CURRENT_DISTRICT;
            status = CountNamed(provider, current ? "currentdistrict" : "policyxml", name, nameLength,
                                current ? TARN_VALUE_CURRENT_DISTRICT : TARN_VALUE_POLICY, count);
            break;
        }
        case TN_ENTRY_DISTRICT_PARAMS: {
            TnDistrictObject* d = District(reference);
            // A domain name alone cannot name a file. Refusing it avoids counting all parameters
            // as if they belonged to this district.
            if (d && !d->qualifiedName && d->domainName) {
                status = TN_ERROR_INVALID_STORAGE_ENTRY;
                break;
            }
            // Without a district, or with one that has no name at all, a null name is passed and
            // CountNamed returns the number of all parameter files.
            bool byName = d && d->qualifiedName;
            status = CountNamed(provider, "params", byName ? d->qualifiedName : nullptr,
                                byName ? d->qualifiedNameLength : 0, TARN_VALUE_PARAMS, count);
            break;
        }
        case TN_ENTRY_AUTH_TOKEN: {
            TnDistrictObject* d = District(reference);
            const TnAuthTokenList* read = d ? d->authTokens : nullptr;
            if (d && d->qualifiedName && read && read->source == provider) {
                // The district holds this folder's tokens as it read them.
                *count = 0;
                // Only tokens with a path are counted, as only those stand for a file. A list of
                // three tokens, one of them without a path, gives 2.
                for (uint32_t i = 0; i < read->count; ++i)
                    if (read->paths[i]) ++*count;
                break;
            }
            TarnFileList* list = nullptr;
            // Without a list from this provider the folder itself is counted. Nothing is read into
            // the district by this, so the next retrieval still loads the tokens.
            status = ListTokens(provider, d, &list);
            if (status == TN_SUCCESS) *count = list ? list->count : 0;
            TarnFreeFileList(lib, &list);
            break;
        }
        case TN_ENTRY_IBE_CACHE: {
            auto* ref = static_cast<TnIBECacheReference*>(reference);
            TarnFileList* list = nullptr;
            Text path(lib);
            status = TarnGetStorageFileListAlloc(provider, "ibecacheentry", 13, 0, &list);
            if (status == TN_SUCCESS && ref)
                status = TarnGetCacheEntryFileNameAlloc(provider, 0, ref->data, ref->length, &path.data, &path.length);
            // With a reference the result is whether its file is present, 0 or 1; without one it
            // is the number of cache files.
            if (status == TN_SUCCESS)
                *count = ref ? (ListHas(list, path.data, path.length) ? 1 : 0) : (list ? list->count : 0);
            TarnFreeFileList(lib, &list);
            break;
        }
        default: {
            IdentityFolder f = FolderOf(provider, type);
            status = TarnGetEntryCountFromIdentity(provider, static_cast<TnIdentityObject*>(reference), count,
                                                   f.subfolder, Len(f.subfolder), f.value);
        }
    }
    if (status != TN_SUCCESS) TARN_LOG_NAMED(lib, provider, status, 0, "TarnWin32GetEntryCount");
    return status;
}

// Most cases only work out a path, and the deletion follows once after the switch. Cases that
// remove the file themselves clear found so that the tail does nothing further.
int TarnWin32DeleteEntry(TnStorageCtx* provider, uint32_t type, void* reference, uint32_t index)
{
    int named = 0;
    int status = TarnCheckReferenceEntry(provider, type, TARN_STORAGE_OP_DELETE, reference, nullptr, &named);
    if (status == TARN_STORAGE_NOTHING_TO_DO) return TN_SUCCESS;
    if (status != TN_SUCCESS) return status;
    TnLibCtx* lib = provider->header.libCtx;
    TnFileCtx* fileCtx = TarnProviderData(provider)->fileCtx;
    Text path(lib);
    // Starts as true because a path built from a name needs no search. The index lookups set it to
    // false when there is no such file, and the deletion is then skipped with success.
    bool found = true;
    switch (type) {
        case TN_ENTRY_CURRENT_DISTRICT:
        case TN_ENTRY_POLICY: {
            uint32_t nameLength = 0;
            const char* name = RefText(reference, &nameLength);
            status = TarnGetFileNameFromValueAlloc(
                provider, nullptr, 0, name, nameLength,
                type == TN_ENTRY_CURRENT_DISTRICT ? TARN_VALUE_CURRENT_DISTRICT : TARN_VALUE_POLICY, &path.data,
                &path.length);
            break;
        }
        case TN_ENTRY_DISTRICT_PARAMS: {
            TnDistrictObject* d = District(reference);
            // A qualified name takes precedence over the index. The index is used only when the
            // district has no name or is null.
            if (d && d->qualifiedName)
                status = TarnGetFileNameFromValueAlloc(provider, nullptr, 0, d->qualifiedName, d->qualifiedNameLength,
                                                       TARN_VALUE_PARAMS, &path.data, &path.length);
            else if (d && d->domainName)
                status = TN_ERROR_INVALID_STORAGE_ENTRY;
            else
                status = IndexedPath(provider, "params", index, &path, &found);
            break;
        }
        case TN_ENTRY_AUTH_TOKEN: {
            TnDistrictObject* d = District(reference);
            TnAuthTokenList* read = d ? d->authTokens : nullptr;
            // The list serves only if it came from this provider and has a path at that index.
            // Otherwise the folder is listed below, where the index refers to the order of the
            // listing.
            if (d && d->qualifiedName && read && read->source == provider && index < read->count &&
                read->paths[index]) {
                // The district read its tokens from the folder: its index-th token is the one
                // the caller read at that index, and goes from the list with its file.
                status = fileCtx->DeleteFile(fileCtx, nullptr, read->paths[index]);
                // The token leaves the list only after its file is gone. If the deletion fails
                // both remain, so list and folder still agree and the caller can try again.
                if (status == TN_SUCCESS) TarnRemoveAuthToken(read, index);
                found = false;
                break;
            }
            TarnFileList* list = nullptr;
            status = ListTokens(provider, d, &list);
            if (status == TN_SUCCESS) status = PickListed(lib, list, index, &path, &found);
            TarnFreeFileList(lib, &list);
            break;
        }
        case TN_ENTRY_IBE_CACHE: {
            auto* ref = static_cast<TnIBECacheReference*>(reference);
            if (ref)
                status = TarnGetCacheEntryFileNameAlloc(provider, 0, ref->data, ref->length, &path.data, &path.length);
            else
                status = IndexedPath(provider, "ibecacheentry", index, &path, &found);
            break;
        }
        default: {
            IdentityFolder f = FolderOf(provider, type);
            status = TarnDeleteEntryFromIdentity(provider, static_cast<TnIdentityObject*>(reference), index,
                                                 f.subfolder, Len(f.subfolder), f.value);
            // The helper has already dealt with the file, and path was never filled in.
            found = false;
        }
    }
    if (status == TN_SUCCESS && found && path.data) status = fileCtx->DeleteFile(fileCtx, nullptr, path.data);
    if (status != TN_SUCCESS) TARN_LOG_NAMED(lib, provider, status, 0, "TarnWin32DeleteEntry");
    return status;
}

namespace {

// Reads two token locations into the same list, one after the other. The second is tried only if
// the first succeeded, and the count is the sum: 2 from the first and 1 from the second give 3.
int RetrieveNewAuthTokens(TnStorageCtx* provider, TnDistrictObject* district, TnAuthTokenList* list, uint32_t* outCount)
{
    uint32_t first = 0, second = 0;
    int status =
        TarnRetrieveNewAuthTokensFromDistrict(provider, mQxLoadDataAlloc, district, list, &first, TARN_VALUE_TOKENS);
    if (status == TN_SUCCESS)
        status = TarnRetrieveNewAuthTokensFromDistrict(provider, mQxLoadDataAlloc, district, list, &second,
                                                       TARN_VALUE_APPDATA_TOKENS);
    *outCount = first + second;
    if (status != TN_SUCCESS) TARN_LOG_NAMED(nullptr, provider, status, 0, "TarnWin32RetrieveNewAuthTokens");
    return status;
}

}  // namespace

// The loader behind the reads in this store, with the signature the file helpers expect of a
// callback. The plaintext goes to the caller, who has to wipe it where it is secret and free it.
int mQxLoadDataAlloc(TnStorageCtx* provider, TnFileCtx* fileCtx, TarnFileHandle handle, const char* path,
                     const char* password, uint32_t passwordLength, unsigned char** outData, uint32_t* outLength)
{
    TnLibCtx* lib = provider->header.libCtx;
    unsigned char* blob = nullptr;
    uint32_t blobLength = 0;
    // The raw file is loaded without the password, which is needed only to unprotect the blob in
    // the next step.
    int status = TarnLoadDataAlloc(provider, fileCtx, handle, path, nullptr, 0, &blob, &blobLength);
    if (status == TN_SUCCESS)
        status = TarnUnprotectAlloc(lib, blob, blobLength, password, passwordLength, outData, outLength);
    // The blob is still in protected form, so it is freed without wiping, whether or not
    // unprotecting worked.
    TnFree(lib, &blob);
    if (status != TN_SUCCESS) TARN_LOG_APPEND(lib, provider, status);
    return status;
}

// The data is protected in memory before the path is touched, so if protection fails an existing
// file keeps its old contents.
int TarnStoreProtectedFile(TnStorageCtx* provider, const char* path, const unsigned char* data, uint32_t length,
                           const char* password, uint32_t passwordLength)
{
    TnLibCtx* lib = provider->header.libCtx;
    unsigned char* blob = nullptr;
    uint32_t blobLength = 0;
    int status = TarnProtectAlloc(lib, data, length, password, passwordLength, &blob, &blobLength);
    if (status == TN_SUCCESS) status = TarnReplaceFileContents(provider, path, blob, blobLength);
    TnFree(lib, &blob);
    if (status != TN_SUCCESS) TARN_LOG_NAMED(lib, provider, status, 0, "mQxStoreData");
    return status;
}

// Builds the provider data but does not attach it. Until TarnInstallFileProvider is called the
// caller owns the block and must release it on any failure of its own.
int TarnBeginFileProvider(void* providerObject, TnFileCtx* fileCtx, int code, const char* typeModule,
                          const char* implName, TarnFileProviderData** outData)
{
    *outData = nullptr;
    // Logs under the module and function names of the provider being set up, not of this function,
    // and hands the status back so that each check can return in one statement.
    auto fail = [&](int status, int line) {
        TarnLogErrorFromContext(nullptr, providerObject, status, 0, TN_LOG_ORIGIN, typeModule, implName, line, nullptr);
        return status;
    };
    // The checks are in a needed order: the code first, then the kind of the object, and only then
    // the cast that reads its library context.
    if (code != TN_CODE_STORAGE_SET) return fail(TN_ERROR_INVALID_TYPE, __LINE__);
    if (!TarnIsKind(providerObject, TN_KIND_STORAGE_CTX)) return fail(TN_ERROR_INVALID_STORAGE_CTX, __LINE__);
    auto* provider = static_cast<TnStorageCtx*>(providerObject);
    TnLibCtx* lib = provider->header.libCtx;
    // A file context passed in has precedence over the one registered with the library. Whichever
    // it is must pass the kind check before it is cloned.
    if (!fileCtx) fileCtx = static_cast<TnFileCtx*>(TarnGetLibCtxInfo(lib, TN_LIBCTX_INFO_FILE_CTX));
    if (!fileCtx || !TarnIsKind(fileCtx, TN_KIND_FILE_CTX)) return fail(TN_ERROR_INVALID_ASSOCIATED_INFO, __LINE__);
    void* block = TARN_ALLOC_ZERO(lib, sizeof(TarnFileProviderData), 0);
    if (!block) return fail(TN_ERROR_MEMORY, __LINE__);
    // The structure is constructed in place in memory from the library's allocator, so it cannot
    // be deleted in the usual way; the destructor call and the free are separate steps.
    auto* data = new (block) TarnFileProviderData{};
    // The provider works with a clone, so its file context does not depend on how long the caller
    // keeps the original.
    int status = TnCloneObject(fileCtx, &data->fileCtx);
    if (status != TN_SUCCESS) {
        // The data is not attached to the provider yet, so no release function would run for it.
        // It has to be taken down by hand.
        data->~TarnFileProviderData();
        TnFree(lib, &block);
        TarnLogErrorFromContext(nullptr, provider, status, 0, 0, typeModule, implName, __LINE__, nullptr);
        return status;
    }
    // These are the default hooks. A provider built on this function can replace them before it
    // installs the data; the password and listing code above calls through them.
    data->getDirectory = TarnWin32GetQxDirectory;
    data->listFiles = TarnWin32GetFileListAlloc;
    data->getExtraPassword = TarnGetExtraPassword;
    data->releaseExtraPassword = TarnReleaseExtraPassword;
    *outData = data;
    return TN_SUCCESS;
}

// Hands the data over to the provider: from here on the release function set next to it is
// responsible for the block, and the caller must not free it.
void TarnInstallFileProvider(TnStorageCtx* provider, TarnFileProviderData* data, int32_t providerNumber, uint32_t flags)
{
    provider->providerData = data;
    provider->providerDataRelease = TarnReleaseFileProviderData;
    provider->SetExtraPassword = TarnWinSetExtraPassword;
    provider->ManagePassword = TarnWinManagePassword;
    provider->GetEnvelopeKey = TarnDefaultGetEnvelopeKey;
    provider->PerformKeyPurge = nullptr;
    provider->providerNumber = providerNumber;
    provider->providerFlags = flags;
    provider->cachesIBEEntries = 1;
    // Comes last, so the provider is marked as configured only when all its fields are in place.
    TarnSetConfigured(provider);
}

int TnStorageFileWin32(void* providerObject, void* info, int code, int32_t providerNumber)
{
    auto* given = static_cast<TnStorageFileWin32Info*>(info);
    TarnFileProviderData* data = nullptr;
    // The info is optional. Without it the file context comes from the library and no folder is
    // set here.
    int status = TarnBeginFileProvider(providerObject, given ? given->fileCtx : nullptr, code,
                                       "providers/storage/filestorage/win32filestoretype", __func__, &data);
    if (status != TN_SUCCESS) return status;
    auto* provider = static_cast<TnStorageCtx*>(providerObject);
    TnLibCtx* lib = provider->header.libCtx;
    if (given && given->folder) {
        // The loop stops at one character, so a lone separator stays as it is. The text store//
        // has 7 characters and is cut to 5, giving store.
        data->folderLength = Len(given->folder);
        // A trailing separator would double up in every path.
        while (data->folderLength > 1 && given->folder[data->folderLength - 1] == '/') --data->folderLength;
        data->folder = static_cast<char*>(TARN_ALLOC(lib, data->folderLength + 1, 0));
        if (!data->folder) {
            // Released directly because the data has not been installed and the provider does not
            // know of it yet.
            TarnReleaseFileProviderData(provider, data);
            TARN_LOG_ORIGIN(nullptr, provider, TN_ERROR_MEMORY);
            return TN_ERROR_MEMORY;
        }
        std::memcpy(data->folder, given->folder, data->folderLength);
        data->folder[data->folderLength] = '\0';
    }
    data->scheme = &kTarnFileStoreScheme;
    // The entry points are set before the installation below, since that call marks the provider
    // as configured.
    provider->RetrieveNewAuthTokens = RetrieveNewAuthTokens;
    provider->StoreEntry = TarnWin32StoreEntry;
    provider->GetEntryCount = TarnWin32GetEntryCount;
    provider->RetrieveEntry = TarnWin32RetrieveEntry;
    provider->DeleteEntry = TarnWin32DeleteEntry;
    TarnInstallFileProvider(provider, data, providerNumber, TARN_STORAGE_FLAG_WIN32);
    return TN_SUCCESS;
}

// Parses the text into the given district, using the integer and library contexts the district
// already carries. The text is bounded by its length, so callers may pass a piece of a larger
// record.
int TarnStorageReadParamsText(TnDistrictObject* district, const char* text, uint32_t length)
{
    int status = TarnSetDistFromParamsText(text, length, district, district->mpCtx, nullptr, district->header.libCtx);
    if (status != TN_SUCCESS) TARN_LOG_APPEND(nullptr, district, status);
    return status;
}
