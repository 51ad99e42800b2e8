// Key objects: creation, the MP-context Impl, symmetric key bytes and clearing.
#include <cstring>

#include "crypto/api/error.h"
#include "crypto/api/keyobj.h"
#include "crypto/api/libctx.h"
#include "crypto/api/mpctx.h"

// Implements key objects and the shared handling of symmetric key bytes. Creation, destruction and
// parameter calls go through common kind helpers driven by kKeyKind, while TarnSymmetricKeyParam
// gives algorithm code one routine for both setting and getting a key. The keyType field carries
// the state: zero means no key, the SET bit marks stored bytes, and the EXTERNAL bit means the
// bytes must be fetched through keyDataAccessor. Stored data is owned by the key object and lives
// until TarnClearKeyObjectData releases it, which also makes the key ready for a new value.
static constexpr const char* kTarnModule = "crypto/api/keyobj";

namespace {

int DestroyKeyObject(void* handleAddress)
{
    auto* key = *static_cast<TnKeyObject**>(handleAddress);
    if (key) {
        // The data goes first, while mpCtx and the header are still there for the release
        // callbacks, which receive the key itself.
        TarnClearKeyObjectData(key);
        TnReleaseObjectReference(&key->mpCtx);
    }
    return TarnDestroyObjectBase(handleAddress);
}

// The values are matched to the members by position, so their order must follow TarnKindInfo.
const TarnKindInfo kKeyKind{TN_KIND_KEY,
                            sizeof(TnKeyObject),
                            DestroyKeyObject,
                            TN_CODE_KEY_SET,
                            TN_CODE_KEY_GET,
                            TN_ERROR_INVALID_KEY_OBJ,
                            kTarnModule,
                            false,
                            false};

TnKeyObject* KeyAt(void* handleAddress)
{
    return handleAddress ? *static_cast<TnKeyObject**>(handleAddress) : nullptr;
}

}  // namespace

int TnCreateKeyObject(TnLibCtx* libCtx, TnImplFunction impl, void* info, TnKeyObject** outKey)
{
    return TarnCreateKindObject(kKeyKind, libCtx, impl, info, outKey, __func__);
}

int TnDestroyKeyObject(TnKeyObject** key)
{
    return TarnDestroyKindObject(kKeyKind, key, __func__);
}

// Refuses any change to a key marked fixed. The kind test comes first because typeWord may only be
// read from a real key; a null param is left to TarnSetKindParam.
int TnSetKeyParam(TnKeyObject* key, TnParamFunction param, void* info)
{
    if (TarnIsKind(key, TN_KIND_KEY) && (key->header.typeWord & TARN_OBJECT_FIXED) && param) {
        TARN_LOG_ORIGIN(nullptr, key, TN_ERROR_INVALID_SET);
        return TN_ERROR_INVALID_SET;
    }
    return TarnSetKindParam(kKeyKind, key, param, info, __func__);
}

int TnGetKeyParam(TnKeyObject* key, TnParamFunction param, void* out)
{
    return TarnGetKindParam(kKeyKind, key, param, out, __func__);
}

// Accepts the key as created and changes nothing on it, so unlike TnKeyImplMpCtx it does not mark
// the key configured.
int TnKeyImplDefault(void* /*handleAddress*/, void* info, int code)
{
    if (code != TN_CODE_KEY_SET) return TN_ERROR_INVALID_TYPE;
    if (info) return TN_ERROR_INVALID_ASSOCIATED_INFO;
    return TN_SUCCESS;
}

int TnKeyImplMpCtx(void* handleAddress, void* info, int code)
{
    if (code != TN_CODE_KEY_SET) return TN_ERROR_INVALID_TYPE;
    TnKeyObject* key = KeyAt(handleAddress);
    if (!TarnIsKind(key, TN_KIND_KEY)) return TN_ERROR_INVALID_KEY_OBJ;
    // Without an explicit MP context, the one registered in the key's library context is used.
    void* source = info ? info : TarnGetLibCtxInfo(key->header.libCtx, TN_LIBCTX_INFO_MP_INT_CTX);
    if (!TarnIsKind(source, TN_KIND_MP_INT_CTX)) {
        TARN_LOG_ORIGIN(nullptr, key, TN_ERROR_INVALID_ASSOCIATED_INFO);
        return TN_ERROR_INVALID_ASSOCIATED_INFO;
    }
    TnMpIntCtx* clone = nullptr;
    int status = TnCloneObject(source, &clone);
    if (status != TN_SUCCESS) {
        TARN_LOG_APPEND(nullptr, key, status);
        return status;
    }
    // The old context is released only once the clone exists, so a failed clone leaves the key as
    // it was.
    TnReleaseObjectReference(&key->mpCtx);
    key->mpCtx = clone;
    key->header.typeWord |= TARN_OBJECT_CONFIGURED;
    return TN_SUCCESS;
}

// Read-only access to the bytes of any symmetric key, whatever its algorithm. The item handed out
// belongs to the key or its accessor, so the caller must not free it.
int TnKeyParamSymmetricData(void* object, void* out, int code)
{
    auto* key = static_cast<TnKeyObject*>(object);
    if (code == TN_CODE_KEY_SET) {
        TARN_LOG_ORIGIN(nullptr, key, TN_ERROR_INVALID_SET);
        return TN_ERROR_INVALID_SET;
    }
    if (code != TN_CODE_KEY_GET) {
        TARN_LOG_ORIGIN(nullptr, key, TN_ERROR_INVALID_TYPE);
        return TN_ERROR_INVALID_TYPE;
    }
    if (!TarnIsKind(key, TN_KIND_KEY) || !(key->keyType & TN_KEY_TYPE_SYMMETRIC)) {
        TARN_LOG_ORIGIN(nullptr, TarnIsObject(key) ? key : nullptr, TN_ERROR_INVALID_KEY_OBJ);
        return TN_ERROR_INVALID_KEY_OBJ;
    }
    auto** slot = static_cast<TnItem**>(out);
    if (!(key->keyType & TN_KEY_TYPE_EXTERNAL)) {
        *slot = static_cast<TnItem*>(key->keyData);
        return TN_SUCCESS;
    }
    *slot = nullptr;
    // An external key has no local bytes to fall back on, so without an accessor the get fails and
    // the slot stays null.
    if (!key->keyDataAccessor) {
        TARN_LOG_ORIGIN(nullptr, key, TN_ERROR_INVALID_GET);
        return TN_ERROR_INVALID_GET;
    }
    void* data = nullptr;
    int status = key->keyDataAccessor(key, &data);
    if (status != TN_SUCCESS) {
        TARN_LOG_APPEND(nullptr, key, status);
        return status;
    }
    *slot = static_cast<TnItem*>(data);
    return TN_SUCCESS;
}

// One free is enough because TarnSetSymmetricKey puts the item and its bytes in a single block.
void TarnStandardKeyDataRelease(TnKeyObject* key, void* data)
{
    if (!data) return;
    TnLibCtx* lib = key->header.libCtx;
    lib->memory->free(data, lib->memory);
}

// Stores a private copy of the caller's bytes. The key must be empty, so replacing a value means
// clearing it first. All checks and the allocation come before the first write to the key, so a
// failure leaves it unchanged.
int TarnSetSymmetricKey(TnKeyObject* key, void* info, int code, TarnKeyLengthCheck lengthCheck, uint32_t keyType)
{
    int status = TN_SUCCESS;
    auto* item = static_cast<const TnItem*>(info);
    if (code != TN_CODE_KEY_SET)
        status = TN_ERROR_INVALID_TYPE;
    else if (!TarnIsKind(key, TN_KIND_KEY))
        status = TN_ERROR_INVALID_KEY_OBJ;
    else if (key->keyType)
        status = TN_ERROR_INVALID_SET;
    else if (!item || !item->data)
        status = TN_ERROR_INVALID_ASSOCIATED_INFO;
    if (status != TN_SUCCESS) {
        TARN_LOG_ORIGIN(nullptr, TarnIsObject(key) ? key : nullptr, status);
        return status;
    }
    TnLibCtx* lib = key->header.libCtx;
    // Without a length check any length is accepted, even zero, as long as the data pointer is not
    // null.
    if (lengthCheck) {
        status = lengthCheck(lib, item->len);
        if (status != TN_SUCCESS) {
            TARN_LOG_APPEND(nullptr, key, status);
            return status;
        }
    }
    auto* block = static_cast<unsigned char*>(
        TarnAllocZero(lib, sizeof(TnItem) + item->len, TN_MEMORY_KEY_MATERIAL, "TarnSetSymmetricKey", __LINE__));
    if (!block) {
        TARN_LOG_ORIGIN(nullptr, key, TN_ERROR_MEMORY);
        return TN_ERROR_MEMORY;
    }
    auto* record = reinterpret_cast<TnItem*>(block);
    // The bytes follow the item directly. If TnItem takes 16 bytes, a 32-byte key needs a 48-byte
    // block with its data at offset 16.
    record->data = block + sizeof(TnItem);
    record->len = item->len;
    if (item->len) std::memcpy(record->data, item->data, item->len);
    key->keyData = record;
    key->keyType = keyType | TN_KEY_TYPE_SET;
    // Set together with keyData, so that clearing the key knows how to free this block.
    key->keyDataRelease = TarnStandardKeyDataRelease;
    key->header.typeWord |= TARN_OBJECT_CONFIGURED;
    return TN_SUCCESS;
}

// Returns the item only if the key was set for the algorithm asked for; a key of another algorithm
// gives TN_ERROR_INVALID_GET, an empty one TN_ERROR_GET_INFO_UNAVAILABLE.
int TarnGetSymmetricKey(TnKeyObject* key, TnItem** out, uint32_t algorithmField)
{
    int status = TN_SUCCESS;
    if (!TarnIsKind(key, TN_KIND_KEY) || !out)
        status = TN_ERROR_NULL_ARG;
    else if (!key->keyType)
        status = TN_ERROR_GET_INFO_UNAVAILABLE;
    else if ((key->keyType & TN_KEY_TYPE_ALG_MASK) != algorithmField)
        status = TN_ERROR_INVALID_GET;
    if (status != TN_SUCCESS) {
        TARN_LOG_ORIGIN(nullptr, TarnIsObject(key) ? key : nullptr, status);
        return status;
    }
    // Only bytes stored locally can be handed out directly; everything else goes through the
    // accessor.
    if ((key->keyType & TN_KEY_TYPE_SET) && !(key->keyType & TN_KEY_TYPE_EXTERNAL)) {
        *out = static_cast<TnItem*>(key->keyData);
        return TN_SUCCESS;
    }
    *out = nullptr;
    if (!key->keyDataAccessor) {
        TARN_LOG_ORIGIN(nullptr, key, TN_ERROR_INVALID_GET);
        return TN_ERROR_INVALID_GET;
    }
    void* data = nullptr;
    status = key->keyDataAccessor(key, &data);
    if (status != TN_SUCCESS) {
        TARN_LOG_APPEND(nullptr, key, status);
        return status;
    }
    *out = static_cast<TnItem*>(data);
    return TN_SUCCESS;
}

int TarnSymmetricKeyParam(TnKeyObject* key, void* info, int code, TarnKeyLengthCheck lengthCheck, uint32_t keyType,
                          TarnSymmetricKeyFixup fixup, const char* module, const char* function)
{
    int status;
    if (code == TN_CODE_KEY_SET) {
        status = TarnSetSymmetricKey(key, info, code, lengthCheck, keyType);
        if (status == TN_SUCCESS) {
            // The fixup works on the key's own copy, so the caller's buffer keeps its original
            // bytes.
            if (fixup) fixup(static_cast<TnItem*>(key->keyData));
            TarnSetConfigured(key);
        }
    } else if (code == TN_CODE_KEY_GET) {
        // The same keyType serves as the algorithm to match, so it must have no bits outside
        // TN_KEY_TYPE_ALG_MASK or the comparison could never succeed.
        status = TarnGetSymmetricKey(key, static_cast<TnItem**>(info), keyType);
    } else {
        status = TN_ERROR_INVALID_TYPE;
    }
    // With flags 0 this appends, so the caller's module and function follow the entry already
    // logged by the set or get helper.
    if (status != TN_SUCCESS) TarnLogErrorFromContext(nullptr, key, status, 0, 0, module, function, __LINE__, nullptr);
    return status;
}

// Does no logging and does not check its arguments; both are up to the caller. Success can still
// leave the output null, for an external key without an accessor or a key with no data, so test
// the pointer as well as the status.
int TarnFetchSymmetricKeyBytes(TnKeyObject* key, const TnItem** out)
{
    *out = nullptr;
    if (!(key->keyType & TN_KEY_TYPE_EXTERNAL)) {
        *out = static_cast<const TnItem*>(key->keyData);
        return TN_SUCCESS;
    }
    if (!key->keyDataAccessor) return TN_SUCCESS;
    void* fetched = nullptr;
    const int status = key->keyDataAccessor(key, &fetched);
    if (status != TN_SUCCESS) return status;
    *out = static_cast<const TnItem*>(fetched);
    return TN_SUCCESS;
}

// Empties the key but keeps the object, its mpCtx and its header flags. With the pointers nulled,
// a second call finds nothing to release.
int TarnClearKeyObjectData(TnKeyObject* key)
{
    if (!TarnIsKind(key, TN_KIND_KEY)) return TN_ERROR_INVALID_KEY_OBJ;
    // The order matters to the callbacks: attachment1 is released while the key data still exists,
    // attachment2 after it is gone, so attachment2Release must not read keyData.
    if (key->attachment1Release) key->attachment1Release(key, key->attachment1);
    if (key->keyDataRelease) key->keyDataRelease(key, key->keyData);
    if (key->attachment2Release) key->attachment2Release(key, key->attachment2);
    TnLibCtx* lib = key->header.libCtx;
    if (key->encoding) lib->memory->free(key->encoding, lib->memory);
    key->attachment1 = nullptr;
    key->attachment1Release = nullptr;
    key->keyData = nullptr;
    key->keyDataRelease = nullptr;
    key->attachment2 = nullptr;
    key->attachment2Release = nullptr;
    key->derCoder = nullptr;
    key->encoding = nullptr;
    key->encodingLength = 0;
    key->identityEncoding = nullptr;
    key->identityEncodingLength = 0;
    // A zero type is what lets TarnSetSymmetricKey accept a new value.
    key->keyType = 0;
    return TN_SUCCESS;
}
