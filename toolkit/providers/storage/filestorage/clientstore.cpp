// The older client store: current districts and district parameters in the user's registry, the
// rest in files of the application-data folder, kept so that what older installations stored can
// still be read (and moved into the current store).
//
// Its extra-password verifier was a single HMAC under a fixed key, kept in the registry. It is
// still read, compared in constant time; a password set or changed through this provider is
// written in the current iterated form (the password file of the file store, in this provider's
// folder), after which the registry verifier is cleared.
#include <cstring>

#include <openssl/crypto.h>

#include "crypto/api/error.h"
#include "crypto/api/keyobj.h"
#include "crypto/api/libctx.h"
#include "ibe/district/distobj.h"
#include "ibe/identity/idobj.h"
#include "platform/registry.h"
#include "providers/der/algorithms/ibeder.h"
#include "providers/storage/filestorage/certseam.h"
#include "providers/storage/filestorage/records.h"
#include "providers/storage/filestorage/win32store.h"
#include "providers/time/tntime.h"
#include "tn/dsa.h"
#include "tn/ibe.h"
#include "tn/identity.h"
#include "tn/memory.h"

// Installs a storage provider whose entry calls first sort by type: five types are handled here
// and the others go to the TarnWin32 functions. District entries become registry values, each
// paired with a value of the same name in a second key that holds its update time. Private keys
// and signing certificates become DER records in files named from the identity, the keys under the
// extra password. Reading a private key may call back into the provider for the parameters of its
// district. The password scheme at the end of the verifier code ties the registry verifier to the
// shared password handling.
static constexpr const char* kTarnModule = "providers/storage/filestorage/clientstore";

namespace {

constexpr char kRoot[] = "Software\\Orvanta\\KrCOM";
constexpr char kCurrentDistricts[] = "Software\\Orvanta\\KrCOM\\currentDistricts";
constexpr char kCdUpdates[] = "Software\\Orvanta\\KrCOM\\cdUpdates";
constexpr char kParameters[] = "Software\\Orvanta\\KrCOM\\parameters";
constexpr char kParamUpdates[] = "Software\\Orvanta\\KrCOM\\paramUpdates";
constexpr char kVerifierKeySetting[] = "passHashKey";

// The folders whose files are written under the extra password. Signing certificates are stored
// without it, so their folder "SigningCerts" is not listed. The count in kClientScheme must follow
// this list.
const char* const kClientProtectedFolders[] = {"Keys", "Tokens", "SigningKeys", "symmetrickeys", "signingkeyandcert"};

// Closes its registry handle when it goes out of scope, which is what lets the functions below
// return early from any step. Use each object for one open only: a second open through out() would
// overwrite the first handle without closing it.
class RegKey {
public:
    ~RegKey()
    {
        if (key_) RegCloseKey(key_);
    }
    HKEY* out() { return &key_; }
    HKEY get() const { return key_; }

private:
    HKEY key_ = nullptr;
};

// Opens or creates a key below HKEY_CURRENT_USER (reading creates missing keys, as the older
// store did).
LSTATUS Create(const char* path, RegKey* key)
{
    return RegCreateKeyExA(HKEY_CURRENT_USER, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, key->out(), nullptr);
}

// The fixed HMAC key of the older verifier: a setting under the store's registry key, with the
// built-in value as its default. Every reader of a given registry must use the same one.
void VerifierKey(unsigned char key[128])
{
    // The default is computed first, so each early exit below still leaves a full 128-byte key. It
    // is the same on every machine, since it depends on nothing but the index.
    for (int i = 0; i < 128; ++i) key[i] = static_cast<unsigned char>((i * 151 + 89) ^ (i >> 3));
    RegKey root;
    if (RegOpenKeyExA(HKEY_CURRENT_USER, kRoot, 0, KEY_QUERY_VALUE, root.out()) != ERROR_SUCCESS) return;
    unsigned char setting[128];
    DWORD size = sizeof(setting), type = 0;
    // The setting replaces the default only if it is binary and exactly 128 bytes long. A shorter
    // value, a longer one (the query then fails) or one of another type leaves the default whole,
    // never a mixture of both.
    if (RegQueryValueExA(root.get(), kVerifierKeySetting, nullptr, &type, setting, &size) == ERROR_SUCCESS &&
        type == REG_BINARY && size == sizeof(setting))
        std::memcpy(key, setting, sizeof(setting));
    OPENSSL_cleanse(setting, sizeof(setting));
}

// Fills info with the salt and verifier found in the registry. No store key, no salt or no
// verifier is success with present left false; values of the wrong size are an error, so a damaged
// verifier is not taken for a missing password. On success with present set, info owns two copies
// that the caller releases.
int ReadLegacyVerifier(TnStorageCtx* provider, TarnPasswordInfo* info, bool* present)
{
    TnLibCtx* lib = provider->header.libCtx;
    *present = false;
    // Cleared before anything can fail, so that TarnFreePasswordInfo on the error path finds
    // either null or a copy made here.
    std::memset(info, 0, sizeof(*info));
    RegKey root;
    if (RegOpenKeyExA(HKEY_CURRENT_USER, kRoot, 0, KEY_QUERY_VALUE, root.out()) != ERROR_SUCCESS) return TN_SUCCESS;
    char salt[64] = {}, hash[64] = {};
    DWORD saltSize = sizeof(salt), hashSize = sizeof(hash), type = 0;
    LSTATUS s = RegQueryValueExA(root.get(), "passSalt", nullptr, &type, reinterpret_cast<BYTE*>(salt), &saltSize);
    if (s == ERROR_FILE_NOT_FOUND) return TN_SUCCESS;
    int status = TN_SUCCESS;
    // The salt is 24 characters and its closing NUL, 25 bytes in all. A value too large for the
    // buffer makes the query itself fail and ends in the same error.
    if (s != ERROR_SUCCESS || saltSize != 25) status = TN_ERROR_PASSWORD_CHECK;
    if (status == TN_SUCCESS) {
        s = RegQueryValueExA(root.get(), "passHash", nullptr, &type, reinterpret_cast<BYTE*>(hash), &hashSize);
        // A missing verifier, or one of a lone NUL, means no extra password.
        if (s == ERROR_FILE_NOT_FOUND || (s == ERROR_SUCCESS && hashSize == 1)) {
            OPENSSL_cleanse(salt, sizeof(salt));
            return TN_SUCCESS;
        }
        // The verifier is the base64 text of a 20-byte digest: 20 bytes make 7 groups of 3, the
        // last one padded, so 7 * 4 = 28 characters, and the NUL makes 29.
        if (s != ERROR_SUCCESS || hashSize != 29) status = TN_ERROR_PASSWORD_CHECK;
    }
    if (status == TN_SUCCESS) {
        info->salt = static_cast<unsigned char*>(TarnDupBytes(lib, salt, 24, 0, __func__, __LINE__));
        info->verifier = static_cast<unsigned char*>(TarnDupBytes(lib, hash, 28, 0, __func__, __LINE__));
        if (!info->salt || !info->verifier) status = TN_ERROR_MEMORY;
        info->saltLength = 24;
        info->verifierLength = 28;
        // Marks the pair as the registry form, whose salt and verifier are kept as text without
        // the NUL, as TarnLegacyPasswordMatches expects them.
        info->legacy = 1;
    }
    OPENSSL_cleanse(salt, sizeof(salt));
    OPENSSL_cleanse(hash, sizeof(hash));
    if (status != TN_SUCCESS) {
        TarnFreePasswordInfo(lib, info);
        TARN_LOG_NAMED(lib, provider, status, TN_LOG_ORIGIN, "TarnGetSaltAndHmacFromRegistry");
        return status;
    }
    *present = true;
    return TN_SUCCESS;
}

// Clears the registry verifier: "passHash" becomes the empty text, "passSalt" stays.
int ClearLegacyVerifier(TnStorageCtx* provider)
{
    RegKey root;
    LSTATUS s = RegOpenKeyExA(HKEY_CURRENT_USER, kRoot, 0, KEY_SET_VALUE | KEY_QUERY_VALUE, root.out());
    if (s == ERROR_FILE_NOT_FOUND) return TN_SUCCESS;
    int status = TN_SUCCESS;
    if (s != ERROR_SUCCESS) {
        status = TN_ERROR_OPEN_REGISTRY_KEY;
    } else {
        DWORD size = 0;
        // With no verifier there is nothing to clear, and returning here avoids creating an empty
        // one.
        if (RegQueryValueExA(root.get(), "passHash", nullptr, nullptr, nullptr, &size) == ERROR_FILE_NOT_FOUND)
            return TN_SUCCESS;
        const BYTE empty[1] = {0};
        // Writes a lone NUL, size 1, which is the size ReadLegacyVerifier takes as "no extra
        // password". The salt can stay because it has no effect without a verifier.
        if (RegSetValueExA(root.get(), "passHash", 0, REG_SZ, empty, 1) != ERROR_SUCCESS)
            status = TN_ERROR_WRITE_REGISTRY_VALUE;
    }
    if (status != TN_SUCCESS)
        TarnLogErrorFromContext(nullptr, provider, status, static_cast<int>(s), TN_LOG_ORIGIN | TN_LOG_SYSTEM_CODE,
                                kTarnModule, "TarnDeleteHmacFromRegistry", __LINE__, nullptr);
    return status;
}

// The 5 is the number of entries in kClientProtectedFolders. The provider data keeps a pointer to
// this object, so it has to exist as long as the program does.
const TarnPasswordScheme kClientScheme{kClientProtectedFolders, 5, ReadLegacyVerifier, ClearLegacyVerifier};

// ---- Registry values with their update times ----

int StoreRegistry(const char* keyPath, const char* updatePath, const char* name, const void* data, uint32_t length,
                  DWORD type, uint32_t seconds)
{
    RegKey key, update;
    if (Create(keyPath, &key) != ERROR_SUCCESS || Create(updatePath, &update) != ERROR_SUCCESS)
        return TN_ERROR_OPEN_REGISTRY_KEY;
    // The time is stored low byte first whatever the machine: 0x01020304 seconds become the bytes
    // 04 03 02 01. RetrieveRegistry puts them together in the same order.
    unsigned char time[4] = {static_cast<unsigned char>(seconds), static_cast<unsigned char>(seconds >> 8),
                             static_cast<unsigned char>(seconds >> 16), static_cast<unsigned char>(seconds >> 24)};
    if (RegSetValueExA(key.get(), name, 0, type, static_cast<const BYTE*>(data), length) != ERROR_SUCCESS ||
        RegSetValueExA(update.get(), name, 0, REG_BINARY, time, 4) != ERROR_SUCCESS)
        return TN_ERROR_WRITE_REGISTRY_VALUE;
    return TN_SUCCESS;
}

// Counts the values of a key, which gives the range of indexes, 0 to count - 1, that
// RetrieveRegistry can enumerate. A key that cannot be opened counts as empty, while a failing
// query is an error.
int RegistryCount(const char* keyPath, uint32_t* count)
{
    *count = 0;
    RegKey key;
    if (Create(keyPath, &key) != ERROR_SUCCESS) return TN_SUCCESS;
    DWORD values = 0;
    if (RegQueryInfoKeyA(key.get(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values, nullptr, nullptr,
                         nullptr, nullptr) != ERROR_SUCCESS)
        return TN_ERROR_READ_REGISTRY_VALUE;
    *count = values;
    return TN_SUCCESS;
}

// Holds one value read from the registry together with its update time. It owns data, allocated
// from lib, and frees it when it goes out of scope, so a read that fails halfway needs no cleanup
// by the caller. Fill each object only once, since a second read would overwrite the pointer.
struct RegValue {
    TnLibCtx* lib;
    unsigned char* data = nullptr;
    uint32_t length = 0;
    DWORD type = 0;
    uint32_t seconds = 0;
    explicit RegValue(TnLibCtx* l) : lib(l) {}
    ~RegValue() { TnFree(lib, &data); }
};

// The value by name, or (name null) the value at index with the update key's value at the same
// index.
int RetrieveRegistry(const char* keyPath, const char* updatePath, const char* name, uint32_t index, RegValue* out)
{
    RegKey key, update;
    if (Create(keyPath, &key) != ERROR_SUCCESS || Create(updatePath, &update) != ERROR_SUCCESS)
        return TN_ERROR_OPEN_REGISTRY_KEY;
    // Room for a name of 64 characters and its NUL.
    char enumName[65] = {};
    DWORD size = 0;
    if (!name) {
        DWORD nameLength = sizeof(enumName);
        LSTATUS s = RegEnumValueA(key.get(), index, enumName, &nameLength, nullptr, nullptr, nullptr, nullptr);
        if (s != ERROR_SUCCESS && s != ERROR_MORE_DATA) return TN_ERROR_READ_REGISTRY_VALUE;
        name = enumName;
    }
    // This first query passes no buffer and only learns the size, so that the buffer can be
    // allocated to fit. If the value grows before the second query, that one fails instead of
    // writing past the end.
    if (RegQueryValueExA(key.get(), name, nullptr, &out->type, nullptr, &size) != ERROR_SUCCESS)
        return TN_ERROR_READ_REGISTRY_VALUE;
    // The extra zero byte ends the text even if the stored value has no NUL, and it keeps data
    // non-null for a value of length 0. It is not counted in length.
    out->data = static_cast<unsigned char*>(TARN_ALLOC_ZERO(out->lib, size + 1, 0));
    if (!out->data) return TN_ERROR_MEMORY;
    if (RegQueryValueExA(key.get(), name, nullptr, &out->type, out->data, &size) != ERROR_SUCCESS)
        return TN_ERROR_READ_REGISTRY_VALUE;
    out->length = size;
    unsigned char time[4] = {};
    DWORD timeSize = sizeof(time);
    // The time is looked up by the value's name, also when the value itself was found by index, so
    // the two keys need not list their values in the same order. A missing time, or one not 4
    // bytes long, fails the whole read.
    if (RegQueryValueExA(update.get(), name, nullptr, nullptr, time, &timeSize) != ERROR_SUCCESS || timeSize != 4)
        return TN_ERROR_READ_REGISTRY_VALUE;
    // Only the top byte needs the cast: shifted by 24 as an int, a byte of 0x80 or more would
    // reach the sign bit.
    out->seconds = time[0] | (time[1] << 8) | (time[2] << 16) | (static_cast<uint32_t>(time[3]) << 24);
    return TN_SUCCESS;
}

// Deletes a value by name or, if name is null, the one at index. Removing a value can renumber
// those that remain, so an index taken before the call should not be used after it.
int DeleteRegistry(const char* keyPath, const char* updatePath, const char* name, uint32_t index)
{
    RegKey key, update;
    if (Create(keyPath, &key) != ERROR_SUCCESS || Create(updatePath, &update) != ERROR_SUCCESS)
        return TN_ERROR_OPEN_REGISTRY_KEY;
    char enumName[65] = {};
    if (!name) {
        DWORD nameLength = sizeof(enumName);
        if (RegEnumValueA(key.get(), index, enumName, &nameLength, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
            return TN_ERROR_READ_REGISTRY_VALUE;
        name = enumName;
    }
    if (RegDeleteValueA(key.get(), name) != ERROR_SUCCESS) return TN_ERROR_DELETE_REGISTRY_VALUE;
    // The value goes first, so a failure there leaves the pair whole. A time that is already
    // absent is no error, which allows deleting a value whose time was never written.
    LSTATUS s = RegDeleteValueA(update.get(), name);
    if (s != ERROR_SUCCESS && s != ERROR_FILE_NOT_FOUND) return TN_ERROR_DELETE_REGISTRY_VALUE;
    return TN_SUCCESS;
}

// ---- Records of the older layout ----

int EncodeIbePriKeyForClient(TnLibCtx* lib, TnKeyObject* key, TnIdentityObject* identity, unsigned char** out,
                             uint32_t* outLength)
{
    TnBFType1IBEPrivateKeyInfo* info = nullptr;
    int status = TnGetKeyParam(key, TnKeyParamBFType1IBEPrivate, &info);
    if (status != TN_SUCCESS) return status;
    const unsigned char* encoding = nullptr;
    uint32_t encodingLength = 0;
    status = TarnStorageIdentityEncoding(identity, &encoding, &encodingLength);
    if (status != TN_SUCCESS) return status;
    // The point as a compressed x: 2 or 3 (the parity of y), then x.
    const TnItem& x = info->d.x;
    const TnItem& y = info->d.y;
    if (!x.data || !x.len || !y.data || !y.len) return TN_ERROR_INVALID_KEY_OBJ;
    Asn1IBEPrivateKey* record = Asn1IBEPrivateKey_new();
    // One byte more than x for the prefix. The buffer is requested as key material because the
    // point is the private key itself.
    unsigned char* point = static_cast<unsigned char*>(TARN_ALLOC(lib, x.len + 1, TN_MEMORY_KEY_MATERIAL));
    if (!record || !point) status = TN_ERROR_MEMORY;
    if (status == TN_SUCCESS) {
        // The last byte of y decides its parity: a y ending in 0x37 gives the prefix 3, one ending
        // in 0x40 gives 2. Together with x this is enough to compute y again, given the curve from
        // the district parameters.
        point[0] = static_cast<unsigned char>(2 + (y.data[y.len - 1] & 1));
        std::memcpy(point + 1, x.data, x.len);
        if (!record->privateData) record->privateData = Asn1IBEPrivateData_new();
        if (!record->privateData ||
            !TarnAsn1StringSetData(record->privateData->format, kOidIbePriPointOne, sizeof(kOidIbePriPointOne)) ||
            !ASN1_OCTET_STRING_set(record->privateData->value, point, static_cast<int>(x.len + 1)) ||
            !TarnAsn1StringSetDataAlloc(&record->pubKey, encoding, encodingLength))
            status = TN_ERROR_MEMORY;
    }
    if (status == TN_SUCCESS)
        status = TarnEncodeItemAlloc(lib, record, ASN1_ITEM_rptr(Asn1IBEPrivateKey), out, outLength);
    if (record) Asn1IBEPrivateKey_free(record);
    TnFree(lib, &point);
    return status;
}

bool SetInteger(ASN1_INTEGER* integer, const unsigned char* data, uint32_t length)
{
    // Drops leading zero bytes but keeps the last byte, so 00 00 8F becomes 8F and 00 00 stays a
    // single 00. DER wants the shortest form, and the encoder itself adds a zero byte where the
    // top bit is set.
    while (length > 1 && *data == 0) {
        ++data;
        --length;
    }
    return ASN1_STRING_set(integer, data, static_cast<int>(length)) == 1;
}

// Writes the record as version 0 followed by p, q, g, the public value and the private value.
// DecodeDsaPriKeyForClient reads the same fields back.
int EncodeDsaPriKeyForClient(TnLibCtx* lib, TnKeyObject* key, unsigned char** out, uint32_t* outLength)
{
    TnDsaPriKeyInfo* info = nullptr;
    int status = TnGetKeyParam(key, TnKeyParamDSAPrivate, &info);
    if (status != TN_SUCCESS) return status;
    Asn1ClientDSAPriKey* record = Asn1ClientDSAPriKey_new();
    if (!record || !ASN1_INTEGER_set(record->version, 0) || !SetInteger(record->prime, info->p, info->pLength) ||
        !SetInteger(record->subprime, info->q, info->qLength) || !SetInteger(record->base, info->g, info->gLength) ||
        !SetInteger(record->pubVal, info->y, info->yLength) || !SetInteger(record->priVal, info->x, info->xLength))
        status = TN_ERROR_MEMORY;
    if (status == TN_SUCCESS)
        status = TarnEncodeItemAlloc(lib, record, ASN1_ITEM_rptr(Asn1ClientDSAPriKey), out, outLength);
    if (record) {
        // Freeing does not erase the number, so the private value is wiped first. The field exists
        // even if filling the record failed, because creating the record creates it.
        OPENSSL_cleanse(record->priVal->data, record->priVal->length);
        Asn1ClientDSAPriKey_free(record);
    }
    return status;
}

int DecodeDsaPriKeyForClient(const unsigned char* der, uint32_t length, TnKeyObject* key)
{
    auto* record =
        static_cast<Asn1ClientDSAPriKey*>(TarnDecodeItemExact(der, length, ASN1_ITEM_rptr(Asn1ClientDSAPriKey)));
    if (!record) return TN_ERROR_ENTRY_NOT_FOUND;
    auto bytes = [](ASN1_INTEGER* v) { return const_cast<unsigned char*>(ASN1_STRING_get0_data(v)); };
    auto len = [](ASN1_INTEGER* v) { return static_cast<uint32_t>(ASN1_STRING_length(v)); };
    // These pointers lead into the record and nothing is copied here, so the record has to stay
    // until TnSetKeyParam has returned.
    TnDsaPriKeyInfo info{bytes(record->prime),  len(record->prime), bytes(record->subprime), len(record->subprime),
                         bytes(record->base),   len(record->base),  bytes(record->pubVal),   len(record->pubVal),
                         bytes(record->priVal), len(record->priVal)};
    int status = TnSetKeyParam(key, TnKeyParamDSAPrivate, &info);
    OPENSSL_cleanse(record->priVal->data, record->priVal->length);
    Asn1ClientDSAPriKey_free(record);
    return status;
}

// Turns a stored record back into a key. The compressed point can only be expanded with the
// district's parameters, so these are found first: the identity's current ones if it has them,
// else those of the district named in the record. With neither parameters nor an encoding the
// record cannot be used.
int DecodeIbePriKeyForClient(TnStorageCtx* provider, const unsigned char* der, uint32_t length,
                             TnIdentityObject* identity, TnKeyObject* key)
{
    TnLibCtx* lib = provider->header.libCtx;
    Asn1IBEPrivateKey* record = nullptr;
    int status = TarnDecodeIBEPriKeyDataCreate(lib, der, length, &record);
    if (status != TN_SUCCESS) return status;
    const unsigned char* encoding = record->pubKey ? record->pubKey->data : nullptr;
    uint32_t encodingLength = record->pubKey ? record->pubKey->length : 0;
    TnParameterObject* params = nullptr;
    TnDistrictObject* own = nullptr;
    if (identity && identity->district && identity->district->currentParams) {
        params = identity->district->currentParams;
    } else if (!encoding) {
        status = TN_ERROR_UNKNOWN_BER;
    } else {
        // The district named by the key's identity, its parameters read through this provider.
        status = TarnDistrictObjectFromId(lib, identity ? identity->mpCtx : key->mpCtx, encoding, encodingLength, &own);
        if (status == TN_SUCCESS)
            status = TnRetrieveEntry(lib, provider, TN_ENTRY_DISTRICT_PARAMS, 0, nullptr, own, nullptr);
        if (status == TN_SUCCESS && !own->currentParams) status = TN_ERROR_UNKNOWN_DISTRICT;
        if (status == TN_SUCCESS) params = own->currentParams;
    }
    TnIBEPoint* point = nullptr;
    if (status == TN_SUCCESS) status = TarnIBEPriPointFromEncodingAlloc(lib, params, record->privateData, &point);
    if (status == TN_SUCCESS) {
        // The info borrows from everything gathered so far: params from the identity or from own,
        // the encoding from the record, and the point. That is why all three are released only
        // after the key has been set.
        TnBFType1IBEPrivateKeyInfo info{params, {const_cast<unsigned char*>(encoding), encodingLength}, *point};
        status = TnSetKeyParam(key, TnKeyParamBFType1IBEPrivate, &info);
    }
    TnFree(lib, &point);
    TnDestroyDistrictObject(&own);
    TarnFreeIBEPrivateKey(record);
    return status;
}

// ---- Entry operations ----

uint32_t Seconds(TnLibCtx* lib, const TnTime* given)
{
    TnTime now{};
    if (given && given->month)
        now = *given;
    else
        TnGetTime(lib, &now);
    uint32_t seconds = 0;
    TarnConvertTimeToSeconds(lib, &now, &seconds);
    return seconds;
}

TnDistrictObject* District(void* object)
{
    return static_cast<TnDistrictObject*>(object);
}

// Derives the file path from the identity's encoding, with value choosing the kind of entry.
// Different kinds for one identity thus get their paths from the same bytes. The caller frees the
// path with TnFree.
int IdentityPath(TnStorageCtx* provider, void* reference, uint32_t value, char** path, uint32_t* length)
{
    const unsigned char* encoding = nullptr;
    uint32_t encodingLength = 0;
    int status = TarnStorageIdentityEncoding(static_cast<TnIdentityObject*>(reference), &encoding, &encodingLength);
    if (status == TN_SUCCESS)
        status = TarnGetFileNameFromValueAlloc(provider, nullptr, 0, reinterpret_cast<const char*>(encoding),
                                               encodingLength, value, path, length);
    return status;
}

// Writes a record to the identity's file, under the extra password if protect is set. The flag
// must agree with the loader that ClientRetrieveEntry uses for the same kind: mQxLoadDataAlloc for
// keys, TarnLoadDataAlloc for certificates.
int StoreFile(TnStorageCtx* provider, void* reference, uint32_t value, const unsigned char* record, uint32_t length,
              bool protect)
{
    TnLibCtx* lib = provider->header.libCtx;
    char* path = nullptr;
    uint32_t pathLength = 0;
    int status = IdentityPath(provider, reference, value, &path, &pathLength);
    if (status == TN_SUCCESS && !protect) {
        status = TarnReplaceFileContents(provider, path, record, length);
    } else if (status == TN_SUCCESS) {
        char* password = nullptr;
        uint32_t passwordLength = 0;
        // Asked for only once the path is known, so a bad identity fails without the password
        // being fetched.
        status = TarnGetExtraPassword(provider, 0, &password, &passwordLength);
        if (status == TN_SUCCESS) {
            status = TarnStoreProtectedFile(provider, path, record, length, password, passwordLength);
            // The password is released whether or not the file could be written, and its length is
            // needed for that, so both are passed by address.
            TarnReleaseExtraPassword(provider, &password, &passwordLength);
        }
    }
    TnFree(lib, &path);
    return status;
}

// Checks the reference and entry, then writes the entry in the form its type needs. The cases only
// set status and leave the switch, so that the wiping and logging after it serve them all.
int ClientStoreEntry(TnStorageCtx* provider, uint32_t type, void* reference, void* entry, const TnTime* storeTime)
{
    if (type != TN_ENTRY_CURRENT_DISTRICT && type != TN_ENTRY_DISTRICT_PARAMS && type != TN_ENTRY_IBE_PRIVATE_KEY &&
        type != TN_ENTRY_SIGNING_KEY && type != TN_ENTRY_SIGNING_CERT)
        return TarnWin32StoreEntry(provider, type, reference, entry, storeTime);
    int named = 0;
    int status = TarnCheckReferenceEntry(provider, type, TARN_STORAGE_OP_STORE, reference, entry, &named);
    if (status == TARN_STORAGE_NOTHING_TO_DO) return TN_SUCCESS;
    if (status != TN_SUCCESS) return status;
    TnLibCtx* lib = provider->header.libCtx;
    uint32_t seconds = Seconds(lib, storeTime);
    unsigned char* record = nullptr;
    uint32_t length = 0;
    switch (type) {
        case TN_ENTRY_CURRENT_DISTRICT: {
            TnDistrictObject* d = District(entry);
            if (d && d->qualifiedName) {
                // A district with a name must carry both ends of its validity, though neither date
                // is written here.
                if (!d->validFrom.month || !d->validUntil.month) {
                    status = TN_ERROR_INVALID_STORAGE_ENTRY;
                    break;
                }
                // The domain name in reference is the value's name and the qualified name its
                // text. The + 1 stores the closing NUL as well, as REG_SZ expects.
                status = StoreRegistry(kCurrentDistricts, kCdUpdates, static_cast<const char*>(reference),
                                       d->qualifiedName, d->qualifiedNameLength + 1, REG_SZ, seconds);
            } else {
                const unsigned char none[8] = {};
                // No district, or one without a qualified name, is kept as eight zero bytes of
                // binary type. This records when the domain was found to have no current district,
                // and ClientRetrieveEntry returns such an entry without a qualified name.
                status = StoreRegistry(kCurrentDistricts, kCdUpdates, static_cast<const char*>(reference), none, 8,
                                       REG_BINARY, seconds);
            }
            break;
        }
        case TN_ENTRY_DISTRICT_PARAMS: {
            TnDistrictObject* d = District(entry);
            if (!d->qualifiedName || !d->providerText) {
                status = TN_ERROR_INVALID_STORAGE_ENTRY;
                break;
            }
            status = StoreRegistry(kParameters, kParamUpdates, d->qualifiedName, d->providerText,
                                   static_cast<uint32_t>(std::strlen(d->providerText)) + 1, REG_SZ, seconds);
            break;
        }
        case TN_ENTRY_IBE_PRIVATE_KEY: {
            auto* key = static_cast<TnKeyObject*>(entry);
            // Only the low byte of the key type is compared, so flags in the higher bits do not
            // matter. The signing key case does the same with 0x10.
            status =
                (key->keyType & 0xFFu) != 1
                    ? TN_ERROR_UNSUPPORTED
                    : EncodeIbePriKeyForClient(lib, key, static_cast<TnIdentityObject*>(reference), &record, &length);
            if (status == TN_SUCCESS)
                status = StoreFile(provider, reference, TARN_VALUE_CLIENT_KEYS, record, length, true);
            break;
        }
        case TN_ENTRY_SIGNING_KEY: {
            auto* key = static_cast<TnKeyObject*>(entry);
            status = (key->keyType & 0xFFu) != 0x10 ? TN_ERROR_UNSUPPORTED
                                                    : EncodeDsaPriKeyForClient(lib, key, &record, &length);
            if (status == TN_SUCCESS)
                status = StoreFile(provider, reference, TARN_VALUE_CLIENT_SIGN_KEYS, record, length, true);
            break;
        }
        default: {  // signing certificate: written as it is
            const unsigned char* der = nullptr;
            status = TarnStoreCertGetDer(entry, &der, &length);
            if (status == TN_SUCCESS)
                status = StoreFile(provider, reference, TARN_VALUE_CLIENT_SIGN_CERTS, der, length, false);
            // The DER belongs to the certificate and record is still null here, so the length is
            // reset along with it and nothing is left to wipe or free.
            length = 0;
        }
    }
    if (record) OPENSSL_cleanse(record, length);
    TnFree(lib, &record);
    if (status != TN_SUCCESS) TARN_LOG_NAMED(lib, provider, status, 0, "TarnClientStoreEntry");
    return status;
}

// Reads one entry into an empty object supplied by the caller. District values come from the
// registry; keys and certificates are loaded as files into data, which is wiped and freed after
// the switch whatever the outcome.
int ClientRetrieveEntry(TnStorageCtx* provider, uint32_t type, uint32_t index, void* reference, void* entry,
                        TnTime* time)
{
    if (type != TN_ENTRY_CURRENT_DISTRICT && type != TN_ENTRY_DISTRICT_PARAMS && type != TN_ENTRY_IBE_PRIVATE_KEY &&
        type != TN_ENTRY_SIGNING_KEY && type != TN_ENTRY_SIGNING_CERT)
        return TarnWin32RetrieveEntry(provider, type, index, reference, entry, time);
    int named = 0;
    int status = TarnCheckReferenceEntry(provider, type, TARN_STORAGE_OP_RETRIEVE, reference, entry, &named);
    if (status == TARN_STORAGE_NOTHING_TO_DO) return TN_SUCCESS;
    if (status != TN_SUCCESS) return status;
    TnLibCtx* lib = provider->header.libCtx;
    RegValue value(lib);
    unsigned char* data = nullptr;
    uint32_t length = 0;
    // For a current district the reference is a domain name, not an identity; this pointer is used
    // only in the key and certificate cases.
    auto* identity = static_cast<TnIdentityObject*>(reference);
    switch (type) {
        case TN_ENTRY_CURRENT_DISTRICT: {
            TnDistrictObject* d = District(entry);
            auto* name = static_cast<const char*>(reference);
            size_t nameLength = std::strlen(name);
            // The target must have no qualified name yet, and a domain name already in it must be
            // the one asked for. Lengths are compared first, so memcmp stays within both names.
            if (d->qualifiedName ||
                (d->domainName && (d->domainNameLength != nameLength || std::memcmp(d->domainName, name, nameLength))))
                status = TN_ERROR_INVALID_STORAGE_ENTRY;
            else if (RetrieveRegistry(kCurrentDistricts, kCdUpdates, name, 0, &value) != TN_SUCCESS) {
                // An entry that cannot be read is not an error: the district comes back without a
                // domain name, which tells the caller that nothing is stored. A stored "no
                // district" entry differs in that its domain name is set.
                TnFree(lib, &d->domainName);
                d->domainNameLength = 0;
                break;
            }
            if (status != TN_SUCCESS) break;
            if (time) TarnSecondsToTnTime(value.seconds, time);
            if (!d->domainName) status = TnSetDistrictParam(d, TnDistrictParamDomainName, const_cast<char*>(name));
            // The qualified name is set only if the value begins with a byte other than zero. The
            // text "a#b" passes, while the eight zero bytes written for "no district" and an empty
            // value leave the name unset.
            if (status == TN_SUCCESS && !(value.type == REG_BINARY && value.length && value.data[0] == 0) &&
                value.length && value.data[0])
                status = TnSetDistrictParam(d, TnDistrictParamQualifiedName, value.data);
            break;
        }
        case TN_ENTRY_DISTRICT_PARAMS: {
            TnDistrictObject* d = District(entry);
            // The target must hold no parameters yet. A qualified name selects the value directly,
            // no name at all selects by index, and a domain name alone is refused because the
            // values are filed under qualified names.
            if (d->providerText || d->currentParams || (!d->qualifiedName && d->domainName)) {
                status = TN_ERROR_INVALID_STORAGE_ENTRY;
                break;
            }
            if (RetrieveRegistry(kParameters, kParamUpdates, d->qualifiedName, index, &value) != TN_SUCCESS) {
                status = TN_ERROR_UNKNOWN_DISTRICT;
                break;
            }
            if (time) TarnSecondsToTnTime(value.seconds, time);
            // The stored size includes the NUL, so a text of 10 characters arrives as 11 bytes and
            // is cut back to 10 here. The test for 0 stops the loop when the value holds nothing
            // but NULs.
            uint32_t textLength = value.length;
            while (textLength && value.data[textLength - 1] == 0) --textLength;
            status = TarnStorageReadParamsText(d, reinterpret_cast<char*>(value.data), textLength);
            break;
        }
        case TN_ENTRY_IBE_PRIVATE_KEY:
            // The number after each folder name is its length without the NUL: 4 for "Keys", 11
            // for "SigningKeys", 12 for "SigningCerts". It has to change with the name.
            status = TarnGetEntryContentsFromIdentityAlloc(provider, mQxLoadDataAlloc, identity, index, 1, "Keys", 4,
                                                           TARN_VALUE_CLIENT_KEYS, &data, &length);
            if (status == TN_SUCCESS)
                status = DecodeIbePriKeyForClient(provider, data, length, identity, static_cast<TnKeyObject*>(entry));
            break;
        case TN_ENTRY_SIGNING_KEY:
            status =
                TarnGetEntryContentsFromIdentityAlloc(provider, mQxLoadDataAlloc, identity, index, 1, "SigningKeys", 11,
                                                      TARN_VALUE_CLIENT_SIGN_KEYS, &data, &length);
            if (status == TN_SUCCESS) status = DecodeDsaPriKeyForClient(data, length, static_cast<TnKeyObject*>(entry));
            break;
        default:
            status =
                TarnGetEntryContentsFromIdentityAlloc(provider, TarnLoadDataAlloc, identity, index, 0, "SigningCerts",
                                                      12, TARN_VALUE_CLIENT_SIGN_CERTS, &data, &length);
            if (status == TN_SUCCESS) status = TarnStoreCertSetDer(entry, data, length);
    }
    // Loaded keys are plain DER at this point, so the buffer is wiped before it is freed.
    // Certificates pass through the same step.
    if (data) OPENSSL_cleanse(data, length);
    TnFree(lib, &data);
    if (status != TN_SUCCESS) TARN_LOG_NAMED(lib, provider, status, 0, "TarnClientRetrieveEntry");
    return status;
}

// Counts current districts and district parameters in the registry and leaves all other types,
// keys and certificates included, to TarnWin32GetEntryCount. A named entry counts as 1 only if
// RetrieveRegistry can read both its value and its time; a failed read gives 0, not an error.
int ClientGetEntryCount(TnStorageCtx* provider, uint32_t type, void* reference, uint32_t* count)
{
    if (type != TN_ENTRY_CURRENT_DISTRICT && type != TN_ENTRY_DISTRICT_PARAMS)
        return TarnWin32GetEntryCount(provider, type, reference, count);
    *count = 0;
    int named = 0;
    int status = TarnCheckReferenceEntry(provider, type, TARN_STORAGE_OP_COUNT, reference, nullptr, &named);
    if (status == TARN_STORAGE_NOTHING_TO_DO) return TN_SUCCESS;
    if (status != TN_SUCCESS) return status;
    TnLibCtx* lib = provider->header.libCtx;
    RegValue value(lib);
    if (type == TN_ENTRY_CURRENT_DISTRICT) {
        *count = RetrieveRegistry(kCurrentDistricts, kCdUpdates, static_cast<const char*>(reference), 0, &value) ==
                         TN_SUCCESS
                     ? 1
                     : 0;
    } else {
        TnDistrictObject* d = District(reference);
        // A qualified name asks for one entry. With neither name set, or no district at all, the
        // result is the number of all stored parameters, which a caller can then go through by
        // index.
        if (d && d->qualifiedName)
            *count = RetrieveRegistry(kParameters, kParamUpdates, d->qualifiedName, 0, &value) == TN_SUCCESS ? 1 : 0;
        else if (d && d->domainName)
            status = TN_ERROR_INVALID_STORAGE_ENTRY;
        else
            status = RegistryCount(kParameters, count);
    }
    if (status != TN_SUCCESS) TARN_LOG_NAMED(lib, provider, status, 0, "TarnClientGetEntryCount");
    return status;
}

// Removes districts and parameters from the registry together with their times; the other types go
// to TarnWin32DeleteEntry. Unlike counting, deleting an entry that is not there is an error.
int ClientDeleteEntry(TnStorageCtx* provider, uint32_t type, void* reference, uint32_t index)
{
    if (type != TN_ENTRY_CURRENT_DISTRICT && type != TN_ENTRY_DISTRICT_PARAMS)
        return TarnWin32DeleteEntry(provider, type, reference, index);
    int named = 0;
    int status = TarnCheckReferenceEntry(provider, type, TARN_STORAGE_OP_DELETE, reference, nullptr, &named);
    if (status == TARN_STORAGE_NOTHING_TO_DO) return TN_SUCCESS;
    if (status != TN_SUCCESS) return status;
    if (type == TN_ENTRY_CURRENT_DISTRICT) {
        status = DeleteRegistry(kCurrentDistricts, kCdUpdates, static_cast<const char*>(reference), 0);
    } else {
        TnDistrictObject* d = District(reference);
        // Without a qualified name the parameters are chosen by index, even if the district has a
        // domain name.
        status = DeleteRegistry(kParameters, kParamUpdates, d ? d->qualifiedName : nullptr, index);
    }
    if (status != TN_SUCCESS) TARN_LOG_NAMED(nullptr, provider, status, TN_LOG_ORIGIN, "TarnClientDeleteEntry");
    return status;
}

// Uses the shared token search, with the loader for protected files and the value that stands for
// this store's token files.
int ClientRetrieveNewAuthTokens(TnStorageCtx* provider, TnDistrictObject* district, TnAuthTokenList* list,
                                uint32_t* outCount)
{
    return TarnRetrieveNewAuthTokensFromDistrict(provider, mQxLoadDataAlloc, district, list, outCount,
                                                 TARN_VALUE_CLIENT_TOKENS);
}

}  // namespace

// Computes the verifier for the given password and compares it in its text form, so the stored
// text need not be decoded. The salt also goes into the HMAC as its 24 characters, not as decoded
// bytes. A pair with other lengths never matches.
bool TarnLegacyPasswordMatches(TnLibCtx* /*libCtx*/, const TarnPasswordInfo* info, const char* password,
                               uint32_t passwordLength)
{
    if (!info->salt || info->saltLength != 24 || info->verifierLength != 28) return false;
    unsigned char key[128];
    VerifierKey(key);
    uint8_t mac[20];
    TarnStoreHmacSha1(key, sizeof(key), reinterpret_cast<const unsigned char*>(password), passwordLength, info->salt,
                      24, mac);
    // Exactly the 28 characters with no room for a NUL, so this must not be used as a C string.
    char text[28];
    TarnEncodeDigestBase64(mac, text);
    bool equal = CRYPTO_memcmp(text, info->verifier, 28) == 0;
    OPENSSL_cleanse(key, sizeof(key));
    OPENSSL_cleanse(mac, sizeof(mac));
    OPENSSL_cleanse(text, sizeof(text));
    return equal;
}

// Test and migration helper: the older verifier of a password under a salt text (24 characters),
// as the older store wrote it (28 characters).
void TarnComputeLegacyVerifier(const char* password, uint32_t passwordLength, const char* salt24, char out28[28])
{
    unsigned char key[128];
    VerifierKey(key);
    uint8_t mac[20];
    TarnStoreHmacSha1(key, sizeof(key), reinterpret_cast<const unsigned char*>(password), passwordLength,
                      reinterpret_cast<const unsigned char*>(salt24), 24, mac);
    TarnEncodeDigestBase64(mac, out28);
    OPENSSL_cleanse(key, sizeof(key));
    OPENSSL_cleanse(mac, sizeof(mac));
}

// Sets up a storage object as the client store: TarnBeginFileProvider supplies the provider data,
// then the scheme and the five entry functions are filled in. If the first step fails, its status
// is returned and nothing is assigned here.
int TnStorageFileWin32Client(void* providerObject, void* info, int code, int32_t providerNumber)
{
    TarnFileProviderData* data = nullptr;
    int status = TarnBeginFileProvider(providerObject, static_cast<TnFileCtx*>(info), code,
                                       "providers/storage/filestorage/clientstoretype", __func__, &data);
    if (status != TN_SUCCESS) return status;
    auto* provider = static_cast<TnStorageCtx*>(providerObject);
    data->scheme = &kClientScheme;
    data->client = 1;
    provider->RetrieveNewAuthTokens = ClientRetrieveNewAuthTokens;
    provider->StoreEntry = ClientStoreEntry;
    provider->GetEntryCount = ClientGetEntryCount;
    provider->RetrieveEntry = ClientRetrieveEntry;
    provider->DeleteEntry = ClientDeleteEntry;
    // Comes last, when the data and the function pointers are complete, so the provider is not
    // installed half filled.
    TarnInstallFileProvider(provider, data, providerNumber, TARN_STORAGE_FLAG_CLIENT);
    return TN_SUCCESS;
}
