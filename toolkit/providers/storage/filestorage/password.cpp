// The file store's extra password: the verifier in the password file, asking the application's
// callback, and the password change.
//
// A change must never leave an entry that neither the old nor the new password opens. Before any
// file is touched a change record is written beside the password file. It holds the new verifier
// and each password protected under the other one, so whichever of the two the user gives later,
// both can be recovered. Then every protected file is rewritten (each one replaced whole), the
// password file is replaced, and the change record is removed last. A change that was cut short
// is finished the next time a password is needed or changed.
#include <cstring>
#include <mutex>
#include <new>
#include <thread>

#include <openssl/asn1t.h>
#include <openssl/crypto.h>

#include "crypto/algorithms/sha1/sha1.h"
#include "crypto/api/error.h"
#include "crypto/api/libctx.h"
#include "providers/storage/filestorage/records.h"
#include "providers/storage/filestorage/win32store.h"
#include "tn/memory.h"
#include "tn/random.h"

static constexpr const char* kTarnModule = "providers/storage/filestorage/win32filestore";

struct Asn1PasswordChange {
    ASN1_OCTET_STRING* newInfo;      // the new password file's plaintext; empty when removing
    ASN1_OCTET_STRING* newUnderOld;  // the new password protected under the old one
    ASN1_OCTET_STRING* oldUnderNew;  // the old password protected under the new one
};
DECLARE_ASN1_FUNCTIONS(Asn1PasswordChange)

// clang-format off
ASN1_SEQUENCE(Asn1PasswordChange) = {
    ASN1_SIMPLE(Asn1PasswordChange, newInfo, ASN1_OCTET_STRING),
    ASN1_SIMPLE(Asn1PasswordChange, newUnderOld, ASN1_OCTET_STRING),
    ASN1_SIMPLE(Asn1PasswordChange, oldUnderNew, ASN1_OCTET_STRING),
} ASN1_SEQUENCE_END(Asn1PasswordChange)
IMPLEMENT_ASN1_FUNCTIONS(Asn1PasswordChange)
    // clang-format on

    const char* const kTarnProtectedFolders[] = {"signkeys", "ibekeys", "ibeTokens", "symkeys", "keyandcert"};
const uint32_t kTarnProtectedFolderCount = 5;
const TarnPasswordScheme kTarnFileStoreScheme{kTarnProtectedFolders, kTarnProtectedFolderCount, nullptr, nullptr};

namespace {

constexpr unsigned char kSha1AlgId[] = {0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E, 0x03, 0x02, 0x1A, 0x05, 0x00};
constexpr char kPasswordFileName[] = "passwordfile";
constexpr char kChangeFileName[] = "passwordchange";

int FilePath(TnStorageCtx* provider, const char* name, char** outPath, uint32_t* outLength)
{
    return TarnGetFileNameFromValueAlloc(provider, nullptr, 0, name, static_cast<uint32_t>(std::strlen(name)),
                                         TARN_VALUE_FOLDER, outPath, outLength);
}

// Reads and unprotects a file of the folder itself; *exists false when it is missing.
int ReadFolderFile(TnStorageCtx* provider, const char* name, unsigned char** outData, uint32_t* outLength, bool* exists)
{
    TnLibCtx* lib = provider->header.libCtx;
    char* path = nullptr;
    uint32_t pathLength = 0;
    *exists = false;
    int status = FilePath(provider, name, &path, &pathLength);
    unsigned char* blob = nullptr;
    uint32_t blobLength = 0;
    if (status == TN_SUCCESS) status = TarnReadWholeFileAlloc(provider, path, &blob, &blobLength);
    TnFree(lib, &path);
    if (status == TN_ERROR_FILE_DOES_NOT_EXIST) return TN_SUCCESS;
    if (status == TN_SUCCESS) {
        *exists = true;
        status = TarnUnprotectAlloc(lib, blob, blobLength, nullptr, 0, outData, outLength);
    }
    TnFree(lib, &blob);
    return status;
}

int WriteFolderFile(TnStorageCtx* provider, const char* name, const unsigned char* data, uint32_t length)
{
    TnLibCtx* lib = provider->header.libCtx;
    char* path = nullptr;
    uint32_t pathLength = 0;
    int status = FilePath(provider, name, &path, &pathLength);
    if (status == TN_SUCCESS) status = TarnStoreProtectedFile(provider, path, data, length, nullptr, 0);
    TnFree(lib, &path);
    return status;
}

int DeleteFolderFile(TnStorageCtx* provider, const char* name)
{
    TnLibCtx* lib = provider->header.libCtx;
    TnFileCtx* fileCtx = TarnProviderData(provider)->fileCtx;
    char* path = nullptr;
    uint32_t pathLength = 0;
    int status = FilePath(provider, name, &path, &pathLength);
    if (status == TN_SUCCESS) {
        TarnFileInt size = 0;
        // Only an existing file is deleted, so that a missing one is no failure.
        if (fileCtx->GetFileSize(fileCtx, nullptr, path, &size) == TN_SUCCESS)
            status = fileCtx->DeleteFile(fileCtx, nullptr, path);
    }
    TnFree(lib, &path);
    return status;
}

// The password file; *present false when there is none or its salt is empty.
int ReadPasswordInfo(TnStorageCtx* provider, TarnPasswordInfo* info, bool* present)
{
    TnLibCtx* lib = provider->header.libCtx;
    std::memset(info, 0, sizeof(*info));
    *present = false;
    unsigned char* der = nullptr;
    uint32_t length = 0;
    bool exists = false;
    int status = ReadFolderFile(provider, kPasswordFileName, &der, &length, &exists);
    if (status == TN_ERROR_FILE_READ) status = TN_ERROR_PASSWORD_CHECK;
    if (status == TN_SUCCESS && exists) status = TarnDecodePasswordInfo(lib, der, length, info);
    TnFree(lib, &der);
    const TarnPasswordScheme* scheme = TarnProviderData(provider)->scheme;
    if (status == TN_SUCCESS && !exists && scheme && scheme->readLegacy)
        return scheme->readLegacy(provider, info, present);
    *present = status == TN_SUCCESS && exists && info->saltLength > 0;
    return status;
}

struct PasswordChange {
    Asn1PasswordChange* record = nullptr;
    ~PasswordChange()
    {
        if (record) Asn1PasswordChange_free(record);
    }
};

int ReadChange(TnStorageCtx* provider, PasswordChange* change, bool* exists)
{
    TnLibCtx* lib = provider->header.libCtx;
    unsigned char* der = nullptr;
    uint32_t length = 0;
    int status = ReadFolderFile(provider, kChangeFileName, &der, &length, exists);
    if (status == TN_SUCCESS && *exists) {
        change->record =
            static_cast<Asn1PasswordChange*>(TarnDecodeItemExact(der, length, ASN1_ITEM_rptr(Asn1PasswordChange)));
        if (!change->record) status = TN_ERROR_PASSWORD_CHECK;
    }
    TnFree(lib, &der);
    return status;
}

// A copy of a password text (null for none).
int CopyText(TnLibCtx* lib, const unsigned char* text, uint32_t length, char** out, uint32_t* outLength)
{
    *out = nullptr;
    *outLength = 0;
    if (!length) return TN_SUCCESS;
    *out = static_cast<char*>(TarnDupBytes(lib, text, length, TN_MEMORY_KEY_MATERIAL, __func__, __LINE__));
    if (!*out) return TN_ERROR_MEMORY;
    *outLength = length;
    return TN_SUCCESS;
}

int Unprotect(TnLibCtx* lib, const ASN1_OCTET_STRING* blob, const char* password, uint32_t passwordLength, char** out,
              uint32_t* outLength)
{
    unsigned char* plain = nullptr;
    uint32_t plainLength = 0;
    int status = TarnUnprotectAlloc(lib, blob->data, static_cast<uint32_t>(blob->length), password, passwordLength,
                                    &plain, &plainLength);
    if (status == TN_SUCCESS) status = CopyText(lib, plain, plainLength, out, outLength);
    TnFree(lib, &plain);
    return status;
}

// Rewrites every protected file under the new password. Files already under it are left alone,
// so that a change cut short can be run again; so are files that no password opens.
int ReEncryptFiles(TnStorageCtx* provider, const char* oldPassword, uint32_t oldLength, const char* newPassword,
                   uint32_t newLength)
{
    TnLibCtx* lib = provider->header.libCtx;
    const TarnPasswordScheme* scheme = TarnProviderData(provider)->scheme;
    int status = TN_SUCCESS;
    for (uint32_t f = 0; status == TN_SUCCESS && f < scheme->folderCount; ++f) {
        TarnFileList* list = nullptr;
        status = TarnGetStorageFileListAlloc(provider, scheme->folders[f],
                                             static_cast<uint32_t>(std::strlen(scheme->folders[f])), 1, &list);
        for (uint32_t i = 0; status == TN_SUCCESS && list && i < list->count; ++i) {
            unsigned char* blob = nullptr;
            uint32_t blobLength = 0;
            unsigned char* plain = nullptr;
            uint32_t plainLength = 0;
            status = TarnReadWholeFileAlloc(provider, list->paths[i], &blob, &blobLength);
            if (status == TN_SUCCESS &&
                TarnUnprotectAlloc(lib, blob, blobLength, newPassword, newLength, &plain, &plainLength) != TN_SUCCESS) {
                status = TarnUnprotectAlloc(lib, blob, blobLength, oldPassword, oldLength, &plain, &plainLength);
                if (status == TN_SUCCESS)
                    status =
                        TarnStoreProtectedFile(provider, list->paths[i], plain, plainLength, newPassword, newLength);
                // A file that neither password opens (damaged, or protected by someone else) was
                // unreadable before and stays as it is. Stopping on it would leave the change
                // unfinished for good, and every protected entry behind it.
                else if (status == TN_ERROR_FILE_READ)
                    status = TN_SUCCESS;
            }
            TnFree(lib, &plain);
            TnFree(lib, &blob);
        }
        TarnFreeFileList(lib, &list);
    }
    if (status != TN_SUCCESS) TARN_LOG_NAMED(lib, provider, status, 0, "TarnReEncryptFiles");
    return status;
}

// Finishes a change: files, then the password file, then the change record.
int RollForward(TnStorageCtx* provider, const char* oldPassword, uint32_t oldLength, const char* newPassword,
                uint32_t newLength, const ASN1_OCTET_STRING* newInfo)
{
    int status = ReEncryptFiles(provider, oldPassword, oldLength, newPassword, newLength);
    if (status == TN_SUCCESS) {
        status = newInfo->length ? WriteFolderFile(provider, kPasswordFileName, newInfo->data,
                                                   static_cast<uint32_t>(newInfo->length))
                                 : DeleteFolderFile(provider, kPasswordFileName);
    }
    const TarnPasswordScheme* scheme = TarnProviderData(provider)->scheme;
    if (status == TN_SUCCESS && scheme->clearLegacy) status = scheme->clearLegacy(provider);
    if (status == TN_SUCCESS) status = DeleteFolderFile(provider, kChangeFileName);
    return status;
}

bool Matches(TnStorageCtx* provider, const TarnPasswordInfo* info, const char* password, uint32_t length)
{
    if (!password || !length) return false;
    return TarnPasswordMatches(provider->header.libCtx, info, password, length);
}

// Finishes a change that was cut short. Needs one of the two passwords only when both exist.
int RecoverChange(TnStorageCtx* provider)
{
    TnLibCtx* lib = provider->header.libCtx;
    PasswordChange change;
    bool exists = false;
    int status = ReadChange(provider, &change, &exists);
    if (status != TN_SUCCESS || !exists) return status;
    Asn1PasswordChange* record = change.record;
    TarnPasswordInfo current{}, target{};
    bool present = false;
    status = ReadPasswordInfo(provider, &current, &present);
    bool targetPresent = record->newInfo->length > 0;
    if (status == TN_SUCCESS && targetPresent)
        status =
            TarnDecodePasswordInfo(lib, record->newInfo->data, static_cast<uint32_t>(record->newInfo->length), &target);
    char *oldPassword = nullptr, *newPassword = nullptr;
    uint32_t oldLength = 0, newLength = 0;
    bool done = false;
    if (status == TN_SUCCESS) {
        if (!targetPresent && !present) {
            // Removal whose password file is gone already: the files were done before it.
            done = true;
        } else if (present && targetPresent && current.verifierLength == target.verifierLength &&
                   CRYPTO_memcmp(current.verifier, target.verifier, target.verifierLength) == 0 &&
                   current.saltLength == target.saltLength &&
                   CRYPTO_memcmp(current.salt, target.salt, target.saltLength) == 0) {
            done = true;  // only the change record was left
        } else if (!present) {
            status = Unprotect(lib, record->newUnderOld, nullptr, 0, &newPassword, &newLength);
        } else if (!targetPresent) {
            status = Unprotect(lib, record->oldUnderNew, nullptr, 0, &oldPassword, &oldLength);
        } else if (!provider->passwordCallback) {
            status = TN_ERROR_NEED_PASSWORD;
        } else {
            char *first = nullptr, *second = nullptr;
            uint32_t firstLength = 0, secondLength = 0;
            int request = TN_PASSWORD_GET;
            for (;;) {
                status = TarnAskPassword(provider, request, &first, &firstLength, &second, &secondLength);
                if (status != TN_SUCCESS) break;
                if (Matches(provider, &target, second, secondLength)) {
                    status =
                        CopyText(lib, reinterpret_cast<unsigned char*>(second), secondLength, &newPassword, &newLength);
                    if (status == TN_SUCCESS)
                        status = Unprotect(lib, record->oldUnderNew, newPassword, newLength, &oldPassword, &oldLength);
                    break;
                }
                if (Matches(provider, &current, second, secondLength)) {
                    status =
                        CopyText(lib, reinterpret_cast<unsigned char*>(second), secondLength, &oldPassword, &oldLength);
                    if (status == TN_SUCCESS)
                        status = Unprotect(lib, record->newUnderOld, oldPassword, oldLength, &newPassword, &newLength);
                    break;
                }
                request = TN_PASSWORD_GET_RETRY;
            }
            TarnGiveBackPasswords(provider);
        }
    }
    if (status == TN_SUCCESS) {
        status = done ? DeleteFolderFile(provider, kChangeFileName)
                      : RollForward(provider, oldPassword, oldLength, newPassword, newLength, record->newInfo);
    }
    TnFree(lib, &oldPassword);
    TnFree(lib, &newPassword);
    TarnFreePasswordInfo(lib, &current);
    TarnFreePasswordInfo(lib, &target);
    if (status != TN_SUCCESS) TARN_LOG_APPEND(lib, provider, status);
    return status;
}

ASN1_OCTET_STRING* ProtectedString(TnLibCtx* lib, const char* text, uint32_t length, const char* password,
                                   uint32_t passwordLength, int* status)
{
    unsigned char* blob = nullptr;
    uint32_t blobLength = 0;
    static const unsigned char kEmpty = 0;
    *status = TarnProtectAlloc(lib, length ? reinterpret_cast<const unsigned char*>(text) : &kEmpty, length, password,
                               passwordLength, &blob, &blobLength);
    if (*status != TN_SUCCESS) return nullptr;
    ASN1_OCTET_STRING* out = ASN1_OCTET_STRING_new();
    if (!out || !ASN1_OCTET_STRING_set(out, blob, static_cast<int>(blobLength))) {
        ASN1_OCTET_STRING_free(out);
        out = nullptr;
        *status = TN_ERROR_MEMORY;
    }
    TnFree(lib, &blob);
    return out;
}

// Runs a change from oldPassword (null: none set) to newPassword (null: none).
int ChangePassword(TnStorageCtx* provider, const TarnPasswordInfo* info, bool present, const char* oldPassword,
                   uint32_t oldLength, const char* newPassword, uint32_t newLength, TnRandomObject* random)
{
    TnLibCtx* lib = provider->header.libCtx;
    Asn1PasswordChange* record = Asn1PasswordChange_new();
    int status = record ? TN_SUCCESS : TN_ERROR_MEMORY;
    // A legacy verifier is replaced by the current form, never written again.
    present = present && !info->legacy;
    if (status == TN_SUCCESS && newLength) {
        uint32_t saltLength = present ? info->saltLength : TARN_PASSWORD_SALT_LENGTH;
        auto* salt = static_cast<unsigned char*>(TARN_ALLOC(lib, saltLength, 0));
        unsigned char* verifier = nullptr;
        uint32_t verifierLength = 0;
        status = salt ? ComputePasswordHmacAlloc(lib, random, 0, newPassword, newLength, salt, saltLength, &verifier,
                                                 &verifierLength)
                      : TN_ERROR_MEMORY;
        unsigned char* der = nullptr;
        uint32_t derLength = 0;
        if (status == TN_SUCCESS)
            status = TarnBuildPasswordInfoAlloc(
                lib, present ? info->digestAlgId : kSha1AlgId, present ? info->digestAlgIdLength : sizeof(kSha1AlgId),
                present && info->iterationCount ? info->iterationCount : TARN_PASSWORD_ITERATIONS, salt, saltLength,
                verifier, verifierLength, &der, &derLength);
        if (status == TN_SUCCESS && !ASN1_OCTET_STRING_set(record->newInfo, der, static_cast<int>(derLength)))
            status = TN_ERROR_MEMORY;
        TnFree(lib, &der);
        TnFree(lib, &verifier);
        TnFree(lib, &salt);
    }
    if (status == TN_SUCCESS) {
        ASN1_OCTET_STRING_free(record->newUnderOld);
        record->newUnderOld = ProtectedString(lib, newPassword, newLength, oldPassword, oldLength, &status);
    }
    if (status == TN_SUCCESS) {
        ASN1_OCTET_STRING_free(record->oldUnderNew);
        record->oldUnderNew = ProtectedString(lib, oldPassword, oldLength, newPassword, newLength, &status);
    }
    unsigned char* der = nullptr;
    uint32_t derLength = 0;
    if (status == TN_SUCCESS)
        status = TarnEncodeItemAlloc(lib, record, ASN1_ITEM_rptr(Asn1PasswordChange), &der, &derLength);
    if (status == TN_SUCCESS) status = WriteFolderFile(provider, kChangeFileName, der, derLength);
    if (status == TN_SUCCESS)
        status = RollForward(provider, oldPassword, oldLength, newPassword, newLength, record->newInfo);
    TnFree(lib, &der);
    if (record) Asn1PasswordChange_free(record);
    if (status != TN_SUCCESS) TARN_LOG_APPEND(lib, provider, status);
    return status;
}

}  // namespace

void TarnStoreHmacSha1(const unsigned char* key, uint32_t keyLength, const unsigned char* a, uint32_t aLength,
                       const unsigned char* b, uint32_t bLength, uint8_t out[20])
{
    uint8_t block[64] = {};
    if (keyLength > 64) {
        tarn::sha1::Digest(key, keyLength, block);
    } else if (keyLength) {
        std::memcpy(block, key, keyLength);
    }
    uint8_t pad[64];
    tarn::sha1::State state;
    for (int i = 0; i < 64; ++i) pad[i] = block[i] ^ 0x36;
    tarn::sha1::Init(state);
    tarn::sha1::Update(state, pad, 64);
    if (aLength) tarn::sha1::Update(state, a, aLength);
    if (bLength) tarn::sha1::Update(state, b, bLength);
    uint8_t inner[20];
    tarn::sha1::Final(state, inner);
    for (int i = 0; i < 64; ++i) pad[i] = block[i] ^ 0x5c;
    tarn::sha1::Init(state);
    tarn::sha1::Update(state, pad, 64);
    tarn::sha1::Update(state, inner, 20);
    tarn::sha1::Final(state, out);
    OPENSSL_cleanse(block, sizeof(block));
    OPENSSL_cleanse(pad, sizeof(pad));
    OPENSSL_cleanse(inner, sizeof(inner));
}

int ComputePasswordHmacAlloc(TnLibCtx* libCtx, TnRandomObject* random, int saltGiven, const char* password,
                             uint32_t passwordLength, unsigned char* salt, uint32_t saltLength,
                             unsigned char** outVerifier, uint32_t* outLength)
{
    if (!saltGiven) {
        int status = random ? TnGenerateRandomBytes(random, salt, saltLength) : TN_ERROR_NO_RANDOM_OBJECT;
        if (status != TN_SUCCESS) {
            TARN_LOG_APPEND(libCtx, nullptr, status);
            return status;
        }
    }
    uint8_t buffer[24];
    TarnStoreHmacSha1(reinterpret_cast<const unsigned char*>(password), passwordLength, salt, saltLength, nullptr, 0,
                      buffer);
    buffer[20] = TARN_PASSWORD_ITERATIONS & 0xFF;
    buffer[21] = (TARN_PASSWORD_ITERATIONS >> 8) & 0xFF;
    buffer[22] = (TARN_PASSWORD_ITERATIONS >> 16) & 0xFF;
    buffer[23] = (TARN_PASSWORD_ITERATIONS >> 24) & 0xFF;
    for (uint32_t i = 0; i < TARN_PASSWORD_ITERATIONS; ++i) tarn::sha1::Digest(buffer, sizeof(buffer), buffer);
    auto* verifier = static_cast<unsigned char*>(TARN_ALLOC(libCtx, 20, 0));
    if (!verifier) {
        OPENSSL_cleanse(buffer, sizeof(buffer));
        TARN_LOG_ORIGIN(libCtx, nullptr, TN_ERROR_MEMORY);
        return TN_ERROR_MEMORY;
    }
    TarnStoreHmacSha1(reinterpret_cast<const unsigned char*>(password), passwordLength, buffer, 20, nullptr, 0,
                      verifier);
    OPENSSL_cleanse(buffer, sizeof(buffer));
    *outVerifier = verifier;
    *outLength = 20;
    return TN_SUCCESS;
}

void TarnFreePasswordInfo(TnLibCtx* libCtx, TarnPasswordInfo* info)
{
    TnFree(libCtx, &info->digestAlgId);
    TnFree(libCtx, &info->salt);
    TnFree(libCtx, &info->verifier);
    std::memset(info, 0, sizeof(*info));
}

int TarnDecodePasswordInfo(TnLibCtx* libCtx, const unsigned char* der, uint32_t length, TarnPasswordInfo* info)
{
    std::memset(info, 0, sizeof(*info));
    auto* record = static_cast<Asn1PasswordInfoFileContents*>(
        TarnDecodeItemExact(der, length, ASN1_ITEM_rptr(Asn1PasswordInfoFileContents)));
    uint32_t iterationCount = 0;
    // Only SHA-1 verifiers are written or understood here.
    if (!record || !TarnAsn1IntegerValue(record->iterationCount, &iterationCount) ||
        record->digestAlgId->length != sizeof(kSha1AlgId) ||
        std::memcmp(record->digestAlgId->data, kSha1AlgId, sizeof(kSha1AlgId)) != 0 || record->hmac->length != 20 ||
        record->salt->length > 64) {
        if (record) Asn1PasswordInfoFileContents_free(record);
        TARN_LOG_ORIGIN(libCtx, nullptr, TN_ERROR_PASSWORD_CHECK);
        return TN_ERROR_PASSWORD_CHECK;
    }
    info->digestAlgId =
        static_cast<unsigned char*>(TarnDupBytes(libCtx, kSha1AlgId, sizeof(kSha1AlgId), 0, __func__, __LINE__));
    info->digestAlgIdLength = sizeof(kSha1AlgId);
    info->iterationCount = iterationCount;
    info->saltLength = static_cast<uint32_t>(record->salt->length);
    info->salt = static_cast<unsigned char*>(
        TarnDupBytes(libCtx, record->salt->data, info->saltLength ? info->saltLength : 1, 0, __func__, __LINE__));
    info->verifierLength = 20;
    info->verifier = static_cast<unsigned char*>(TarnDupBytes(libCtx, record->hmac->data, 20, 0, __func__, __LINE__));
    Asn1PasswordInfoFileContents_free(record);
    if (!info->digestAlgId || !info->salt || !info->verifier) {
        TarnFreePasswordInfo(libCtx, info);
        TARN_LOG_ORIGIN(libCtx, nullptr, TN_ERROR_MEMORY);
        return TN_ERROR_MEMORY;
    }
    return TN_SUCCESS;
}

int TarnBuildPasswordInfoAlloc(TnLibCtx* libCtx, const unsigned char* digestAlgId, uint32_t digestAlgIdLength,
                               uint32_t iterationCount, const unsigned char* salt, uint32_t saltLength,
                               const unsigned char* verifier, uint32_t verifierLength, unsigned char** outEncoding,
                               uint32_t* outLength)
{
    Asn1PasswordInfoFileContents* record = Asn1PasswordInfoFileContents_new();
    int status = TN_SUCCESS;
    if (!record || !TarnAsn1StringSetData(record->digestAlgId, digestAlgId, digestAlgIdLength) ||
        !ASN1_INTEGER_set_uint64(record->iterationCount, iterationCount) ||
        !ASN1_OCTET_STRING_set(record->salt, salt, static_cast<int>(saltLength)) ||
        !ASN1_OCTET_STRING_set(record->hmac, verifier, static_cast<int>(verifierLength)))
        status = TN_ERROR_MEMORY;
    if (status == TN_SUCCESS)
        status =
            TarnEncodeItemAlloc(libCtx, record, ASN1_ITEM_rptr(Asn1PasswordInfoFileContents), outEncoding, outLength);
    if (record) Asn1PasswordInfoFileContents_free(record);
    if (status != TN_SUCCESS) TARN_LOG_APPEND(libCtx, nullptr, status);
    return status;
}

bool TarnPasswordMatches(TnLibCtx* libCtx, const TarnPasswordInfo* info, const char* password, uint32_t passwordLength)
{
    if (!password || !passwordLength || !info->salt) return false;
    if (info->legacy) return TarnLegacyPasswordMatches(libCtx, info, password, passwordLength);
    unsigned char* verifier = nullptr;
    uint32_t verifierLength = 0;
    if (ComputePasswordHmacAlloc(libCtx, nullptr, 1, password, passwordLength, info->salt, info->saltLength, &verifier,
                                 &verifierLength) != TN_SUCCESS)
        return false;
    bool equal = verifierLength == info->verifierLength && CRYPTO_memcmp(verifier, info->verifier, verifierLength) == 0;
    TnFree(libCtx, &verifier);
    return equal;
}

namespace {

// This thread's password uses of the provider; with make, a record is begun when there is none
// (null when it cannot be).
TarnPasswordUse* ThisThreadsUse(TnStorageCtx* provider, bool make)
{
    TarnFileProviderData* data = TarnProviderData(provider);
    const std::thread::id self = std::this_thread::get_id();
    std::lock_guard<std::mutex> lock(data->usesLock);
    for (TarnPasswordUse* use = data->passwordUses; use; use = use->next)
        if (use->thread == self) return use;
    if (!make) return nullptr;
    void* block = TARN_ALLOC_ZERO(provider->header.libCtx, sizeof(TarnPasswordUse), 0);
    if (!block) return nullptr;
    auto* use = new (block) TarnPasswordUse{};
    use->thread = self;
    use->next = data->passwordUses;
    data->passwordUses = use;
    return use;
}

// Takes a thread's record out of the provider's list and frees it with whatever asks it holds.
void EndUse(TnStorageCtx* provider, TarnPasswordUse* use)
{
    TarnFileProviderData* data = TarnProviderData(provider);
    TnLibCtx* lib = provider->header.libCtx;
    {
        std::lock_guard<std::mutex> lock(data->usesLock);
        for (TarnPasswordUse** at = &data->passwordUses; *at; at = &(*at)->next) {
            if (*at == use) {
                *at = use->next;
                break;
            }
        }
    }
    while (TarnPasswordAsk* ask = use->innermost) {
        use->innermost = ask->outer;
        TnFree(lib, &ask);
    }
    use->~TarnPasswordUse();
    void* block = use;
    TnFree(lib, &block);
}

void GiveBackTexts(TnStorageCtx* provider, TarnPasswordAsk* ask)
{
    if (ask->fromCallback && provider->passwordCallback)
        provider->passwordCallback(provider->header.libCtx, provider->passwordAppData, TN_PASSWORD_RELEASE, &ask->first,
                                   &ask->firstLength, &ask->second, &ask->secondLength);
}

}  // namespace

int TarnAskPassword(TnStorageCtx* provider, int request, char** first, uint32_t* firstLength, char** second,
                    uint32_t* secondLength)
{
    TnLibCtx* lib = provider->header.libCtx;
    TarnFileProviderData* data = TarnProviderData(provider);
    TarnPasswordUse* use = ThisThreadsUse(provider, true);
    if (!use) return TN_ERROR_MEMORY;
    // An ask while this thread's innermost use has its answer is that use asking again; an ask
    // while the callback runs comes from inside it and begins a use of its own, whose texts never
    // take the place of the texts the callback is still answering into.
    TarnPasswordAsk* ask = use->innermost;
    if (!ask || ask->asking) {
        ask = static_cast<TarnPasswordAsk*>(TARN_ALLOC_ZERO(lib, sizeof(TarnPasswordAsk), 0));
        if (!ask) {
            if (!use->innermost) EndUse(provider, use);
            return TN_ERROR_MEMORY;
        }
        ask->outer = use->innermost;
        use->innermost = ask;
    }
    // The callback may ask a person: this thread's use of the password (held since its last ask)
    // lets go while it runs, and begins again when the answer is back.
    if (use->holdsLock) {
        use->holdsLock = 0;
        data->passwordLock.unlock();
    }
    ask->fromCallback = 1;
    ask->asking = 1;
    int status = provider->passwordCallback(lib, provider->passwordAppData, request, &ask->first, &ask->firstLength,
                                            &ask->second, &ask->secondLength);
    ask->asking = 0;
    // Uses begun inside the callback have all given their texts back and let the lock go.
    data->passwordLock.lock();
    use->holdsLock = 1;
    *first = ask->first;
    *firstLength = ask->first ? ask->firstLength : 0;
    *second = ask->second;
    *secondLength = ask->second ? ask->secondLength : 0;
    return status;
}

void TarnGiveBackPasswords(TnStorageCtx* provider)
{
    TarnFileProviderData* data = TarnProviderData(provider);
    TarnPasswordUse* use = ThisThreadsUse(provider, false);
    if (!use) return;
    TarnPasswordAsk* ask = use->innermost;
    // A use that asked nothing (no password is set, or its ask failed) has nothing to give back;
    // an ask still running is the callback's that began it, which goes on using its texts.
    if (!ask || ask->asking) return;
    GiveBackTexts(provider, ask);
    use->innermost = ask->outer;
    TnFree(provider->header.libCtx, &ask);
    // What is left is asking: a callback runs with no lock of the store held.
    if (use->holdsLock) {
        use->holdsLock = 0;
        data->passwordLock.unlock();
    }
    if (!use->innermost) EndUse(provider, use);
}

void TarnEndPasswordUses(TnStorageCtx* provider)
{
    TarnFileProviderData* data = TarnProviderData(provider);
    const std::thread::id self = std::this_thread::get_id();
    while (TarnPasswordUse* use = data->passwordUses) {
        // Only this thread's texts can still be in use; another thread's record is a leftover.
        const bool own = use->thread == self;
        if (own)
            for (TarnPasswordAsk* ask = use->innermost; ask; ask = ask->outer) GiveBackTexts(provider, ask);
        const bool held = own && use->holdsLock != 0;
        EndUse(provider, use);
        if (held) data->passwordLock.unlock();
    }
}

int TarnGetExtraPassword(TnStorageCtx* provider, int check, char** outText, uint32_t* outLength)
{
    TnLibCtx* lib = provider->header.libCtx;
    *outText = nullptr;
    *outLength = 0;
    int status = RecoverChange(provider);
    TarnPasswordInfo info{};
    bool present = false;
    if (status == TN_SUCCESS) status = ReadPasswordInfo(provider, &info, &present);
    if (status != TN_SUCCESS || !present) {
        TarnFreePasswordInfo(lib, &info);
        if (status != TN_SUCCESS) TARN_LOG_NAMED(lib, provider, status, 0, "TarnGetExtraPassword");
        return status;
    }
    if (!provider->passwordCallback) {
        TarnFreePasswordInfo(lib, &info);
        TARN_LOG_NAMED(lib, provider, TN_ERROR_NEED_PASSWORD, TN_LOG_ORIGIN, "TarnGetExtraPassword");
        return TN_ERROR_NEED_PASSWORD;
    }
    int request = TN_PASSWORD_GET;
    for (;;) {
        char *first = nullptr, *second = nullptr;
        uint32_t firstLength = 0, secondLength = 0;
        status = TarnAskPassword(provider, request, &first, &firstLength, &second, &secondLength);
        if (status != TN_SUCCESS) break;
        if (Matches(provider, &info, second, secondLength)) {
            *outText = second;
            *outLength = secondLength;
            break;
        }
        if (check) {
            status = TN_ERROR_PASSWORD_CHECK;
            break;
        }
        request = TN_PASSWORD_GET_RETRY;
    }
    TarnFreePasswordInfo(lib, &info);
    if (status != TN_SUCCESS) {
        TarnGiveBackPasswords(provider);
        TARN_LOG_NAMED(lib, provider, status, 0, "TarnGetExtraPassword");
    }
    return status;
}

void TarnReleaseExtraPassword(TnStorageCtx* provider, char** text, uint32_t* length)
{
    TarnGiveBackPasswords(provider);
    if (text) *text = nullptr;
    if (length) *length = 0;
}

int TarnWinManagePassword(TnStorageCtx* provider, int operation, TnRandomObject* random)
{
    if (operation == 1) {
        char* text = nullptr;
        uint32_t length = 0;
        int status = TarnGetExtraPassword(provider, 1, &text, &length);
        if (status == TN_SUCCESS && !text) status = TN_ERROR_NO_PASSWORD;
        TarnReleaseExtraPassword(provider, &text, &length);
        if (status != TN_SUCCESS) TARN_LOG_APPEND(nullptr, provider, status);
        return status;
    }
    if (operation == 2) return TarnWinSetExtraPassword(provider, random, 0, nullptr);
    TARN_LOG_ORIGIN(nullptr, provider, TN_ERROR_INVALID_INPUT);
    return TN_ERROR_INVALID_INPUT;
}

int TarnWinSetExtraPassword(TnStorageCtx* provider, TnRandomObject* random, int deleteFlag, uint32_t* answer)
{
    TnLibCtx* lib = provider->header.libCtx;
    TarnPasswordInfo info{};
    bool present = false;
    int status = TN_SUCCESS;
    if (answer && !deleteFlag) {
        status = ReadPasswordInfo(provider, &info, &present);
        *answer = present ? 1 : 0;
        TarnFreePasswordInfo(lib, &info);
        if (status != TN_SUCCESS) TARN_LOG_APPEND(lib, provider, status);
        return status;
    }
    if (!provider->passwordCallback) {
        TARN_LOG_ORIGIN(lib, provider, TN_ERROR_INVALID_STORAGE_CTX);
        return TN_ERROR_INVALID_STORAGE_CTX;
    }
    if (!deleteFlag) {
        if (random && !TarnIsKind(random, TN_KIND_RANDOM)) {
            TARN_LOG_ORIGIN(lib, provider, TN_ERROR_INVALID_ASSOCIATED_INFO);
            return TN_ERROR_INVALID_ASSOCIATED_INFO;
        }
        if (!random) random = static_cast<TnRandomObject*>(TarnGetLibCtxInfo(lib, TN_LIBCTX_INFO_RANDOM_OBJ));
        if (!random) {
            TARN_LOG_ORIGIN(lib, provider, TN_ERROR_NO_RANDOM_OBJECT);
            return TN_ERROR_NO_RANDOM_OBJECT;
        }
    }
    status = RecoverChange(provider);
    if (status == TN_SUCCESS) status = ReadPasswordInfo(provider, &info, &present);
    char *first = nullptr, *second = nullptr;
    uint32_t firstLength = 0, secondLength = 0;
    const char *oldPassword = nullptr, *newPassword = nullptr;
    uint32_t oldLength = 0, newLength = 0;
    if (status == TN_SUCCESS && deleteFlag) {
        // Removing the password rewrites the entries without it; it needs the current password.
        if (!present) {
            TarnFreePasswordInfo(lib, &info);
            return TN_SUCCESS;
        }
        int request = TN_PASSWORD_GET;
        for (;;) {
            status = TarnAskPassword(provider, request, &first, &firstLength, &second, &secondLength);
            if (status != TN_SUCCESS || Matches(provider, &info, second, secondLength)) break;
            request = TN_PASSWORD_GET_RETRY;
        }
        oldPassword = second;
        oldLength = secondLength;
    } else if (status == TN_SUCCESS && present) {
        int request = TN_PASSWORD_CHANGE;
        for (;;) {
            status = TarnAskPassword(provider, request, &first, &firstLength, &second, &secondLength);
            if (status != TN_SUCCESS || Matches(provider, &info, first, firstLength)) break;
            request = TN_PASSWORD_CHANGE_RETRY;
        }
        oldPassword = first;
        oldLength = firstLength;
        newPassword = second;
        newLength = secondLength;
    } else if (status == TN_SUCCESS) {
        status = TarnAskPassword(provider, TN_PASSWORD_NEW, &first, &firstLength, &second, &secondLength);
        newPassword = second;
        newLength = secondLength;
    }
    if (status == TN_SUCCESS) {
        if (!newPassword) newLength = 0;
        if (!newLength) newPassword = nullptr;
        if (!present && !newLength) {
            // Neither before nor after: nothing to change.
        } else {
            status = ChangePassword(provider, &info, present, oldPassword, present ? oldLength : 0, newPassword,
                                    newLength, random);
        }
    }
    TarnGiveBackPasswords(provider);
    TarnFreePasswordInfo(lib, &info);
    if (status != TN_SUCCESS) TARN_LOG_NAMED(lib, provider, status, 0, "TarnWinSetExtraPassword");
    return status;
}
