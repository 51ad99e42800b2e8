// Identity objects: the family functions, the Impls, cloning and emptiness.
#include <cstring>

#include "crypto/api/error.h"
#include "crypto/api/libctx.h"
#include "ibe/district/distobj.h"
#include "ibe/identity/idobj.h"
#include "tn/district.h"
#include "tn/memory.h"

// Creates, configures, clones, clears and destroys identity objects. The public calls go through
// shared kind helpers driven by one descriptor, which supplies the destroy callback, the parameter
// codes and the error for a bad handle. An Impl function chosen at creation may install its own
// big-integer context; otherwise creation takes one from the library context. An identity owns its
// schema, encoding, district, attribute list and context, so destruction releases them and cloning
// builds separate ones through the same create and set calls.
static constexpr const char* kTarnModule = "ibe/api/idobj";

namespace {

void FreeAttributes(TnLibCtx* lib, TarnKeyRequestAttr** head)
{
    // The successor is read before the node is freed, since the link lives inside the node.
    while (*head) {
        TarnKeyRequestAttr* next = (*head)->next;
        TnFree(lib, head);
        *head = next;
    }
}

// Releases what the identity owns first and the base object last, because the library context and
// every owned pointer are read from the object itself. A null identity skips straight to the base
// call.
int DestroyIdentity(void* handleAddress)
{
    auto* identity = *static_cast<TnIdentityObject**>(handleAddress);
    if (identity) {
        TnLibCtx* lib = identity->header.libCtx;
        TnFree(lib, &identity->encoding);
        // The download record is released only through its own callback, which receives an
        // identity whose encoding is already freed but whose schema and district still exist.
        if (identity->downloadRelease && identity->downloadRecord)
            identity->downloadRelease(identity, identity->downloadRecord);
        if (identity->schema) identity->schema->destroy(lib, &identity->schema);
        FreeAttributes(lib, &identity->attributes);
        if (identity->district) TnDestroyDistrictObject(&identity->district);
        TnReleaseObjectReference(&identity->mpCtx);
    }
    return TarnDestroyObjectBase(handleAddress);
}

// The initializers are positional, so their order must match TarnKindInfo. The Impls below accept
// only the set code listed here.
const TarnKindInfo kIdentityKind{TN_KIND_IDENTITY,
                                 sizeof(TnIdentityObject),
                                 DestroyIdentity,
                                 TN_CODE_IDENTITY_SET,
                                 TN_CODE_IDENTITY_GET,
                                 TN_ERROR_INVALID_ID_OBJ,
                                 kTarnModule,
                                 false,
                                 false};

TnIdentityObject* IdentityAt(void* handleAddress)
{
    return handleAddress ? *static_cast<TnIdentityObject**>(handleAddress) : nullptr;
}

}  // namespace

const unsigned char kTarnEmailSchemaOid[10] = {0x60, 0x86, 0x48, 0x01, 0x86, 0xFD, 0x1E, 0x02, 0x01, 0x01};

int TnCreateIdentityObject(TnLibCtx* libCtx, TnImplFunction impl, void* implInfo, TnIdentityObject** outIdentity)
{
    int status = TarnCreateKindObject(kIdentityKind, libCtx, impl, implInfo, outIdentity, __func__);
    if (status != TN_SUCCESS) return status;
    TnIdentityObject* identity = *outIdentity;
    identity->header.clone = TarnCloneIdentityObject;
    identity->impl = impl;
    // TnIdentityImplMpCtx may already have installed a context during creation;
    // TnIdentityImplBasic does not, so it takes this fallback.
    if (!identity->mpCtx) {
        status = TarnGetLibCtxMpCtx(libCtx, &identity->mpCtx);
        // A successful lookup that yields no context is turned into an error, so a created
        // identity always has one.
        if (status == TN_SUCCESS && !identity->mpCtx) status = TN_ERROR_INVALID_SET;
        if (status != TN_SUCCESS) {
            TnReleaseObjectReference(outIdentity);
            *outIdentity = nullptr;
            TARN_LOG_ORIGIN(libCtx, nullptr, status);
            return status;
        }
    }
    return TN_SUCCESS;
}

int TnDestroyIdentityObject(TnIdentityObject** identity)
{
    return TarnDestroyKindObject(kIdentityKind, identity, __func__);
}

int TnSetIdentityParam(TnIdentityObject* identity, TnParamFunction param, void* info)
{
    return TarnSetKindParam(kIdentityKind, identity, param, info, __func__);
}

int TnGetIdentityParam(TnIdentityObject* identity, TnParamFunction param, void* out)
{
    // Clears the caller's pointer first, so a failure that writes nothing leaves null. The out
    // argument must therefore address pointer-sized storage.
    if (out) *static_cast<void**>(out) = nullptr;
    return TarnGetKindParam(kIdentityKind, identity, param, out, __func__);
}

int TnIdentityImplBasic(void*, void* info, int code)
{
    if (code != TN_CODE_IDENTITY_SET) return TN_ERROR_INVALID_TYPE;
    if (info) return TN_ERROR_INVALID_ASSOCIATED_INFO;
    return TN_SUCCESS;
}

int TnIdentityImplMpCtx(void* handleAddress, void* info, int code)
{
    if (code != TN_CODE_IDENTITY_SET) return TN_ERROR_INVALID_TYPE;
    TnIdentityObject* identity = IdentityAt(handleAddress);
    if (!TarnIsKind(identity, TN_KIND_IDENTITY)) return TN_ERROR_INVALID_ID_OBJ;
    // Without explicit info, the context registered in the library context is the source.
    void* source = info ? info : TarnGetLibCtxInfo(identity->header.libCtx, TN_LIBCTX_INFO_MP_INT_CTX);
    if (!TarnIsKind(source, TN_KIND_MP_INT_CTX)) {
        TARN_LOG_ORIGIN(nullptr, identity, TN_ERROR_INVALID_ASSOCIATED_INFO);
        return TN_ERROR_INVALID_ASSOCIATED_INFO;
    }
    // The clone is made before the old context is released, so a failed clone leaves the identity
    // unchanged.
    TnMpIntCtx* clone = nullptr;
    int status = TnCloneObject(source, &clone);
    if (status != TN_SUCCESS) {
        TARN_LOG_APPEND(nullptr, identity, status);
        return status;
    }
    TnReleaseObjectReference(&identity->mpCtx);
    identity->mpCtx = clone;
    // Both fields hold the same pointer but only one reference; DestroyIdentity releases it
    // through mpCtx.
    identity->implInfo = clone;
    TarnSetConfigured(identity);
    return TN_SUCCESS;
}

// Returns a status, not a boolean: TN_SUCCESS means empty. Attributes, selector and context are
// not considered, so an identity with only a selector set still counts as empty.
int TarnIsIdentityObjectEmpty(TnIdentityObject* identity)
{
    if (!identity->schema && !identity->encoding && !identity->district) return TN_SUCCESS;
    TARN_LOG_ORIGIN(nullptr, identity, TN_ERROR_INVALID_ID_OBJ);
    return TN_ERROR_INVALID_ID_OBJ;
}

// Pointer, length and cached version are reset together so that none describes a freed encoding.
void TarnClearIdentityEncoding(TnIdentityObject* identity)
{
    TnFree(identity->header.libCtx, &identity->encoding);
    identity->encodingLength = 0;
    identity->cachedVersion = 0;
}

// Makes TarnIsIdentityObjectEmpty succeed again while keeping the Impl, context, attributes and
// bbVariant.
void TarnClearIdentityContent(TnIdentityObject* identity)
{
    TarnClearIdentityEncoding(identity);
    if (identity->schema) identity->schema->destroy(identity->header.libCtx, &identity->schema);
    if (identity->district) TnDestroyDistrictObject(&identity->district);
    identity->selector = 0;
    identity->encodingFlag = 0;
}

// Needs a source with a schema, since the copy's schema is rebuilt by running the same parameter
// function again. The new handle is written only on success.
int TarnCloneIdentityObject(void* object, void* newHandleAddress)
{
    auto* source = static_cast<TnIdentityObject*>(object);
    if (!TarnIsKind(source, TN_KIND_IDENTITY) || !source->schema || !source->schema->param) {
        TARN_LOG_ORIGIN(nullptr, TarnIsObject(source) ? source : nullptr, TN_ERROR_INVALID_ID_OBJ);
        return TN_ERROR_INVALID_ID_OBJ;
    }
    TnLibCtx* lib = source->header.libCtx;
    // For this Impl the live context is passed on, and the Impl clones it, so the two identities
    // do not share one.
    void* implInfo = source->impl == TnIdentityImplMpCtx ? source->mpCtx : source->implInfo;
    TnIdentityObject* copy = nullptr;
    int status = TnCreateIdentityObject(lib, source->impl, implInfo, &copy);
    if (status == TN_SUCCESS) status = TnSetIdentityParam(copy, source->schema->param, &source->schema->validity->info);
    if (status == TN_SUCCESS) {
        // The schema must exist on the copy before its key period start can be carried over.
        copy->schema->keyPeriodStart = source->schema->keyPeriodStart;
        status = TnSetIdentityParam(copy, TarnIdentityParamKeyRequestAttrId, source);
    }
    if (status == TN_SUCCESS) {
        copy->selector = source->selector;
        copy->bbVariant = source->bbVariant;
        copy->encodingFlag = source->encodingFlag;
        if (source->district) status = TnCloneObject(source->district, &copy->district);
    }
    if (status == TN_SUCCESS && source->encoding) {
        copy->encoding = static_cast<unsigned char*>(
            TarnDupBytes(lib, source->encoding, source->encodingLength, 0, __func__, __LINE__));
        if (!copy->encoding) status = TN_ERROR_MEMORY;
        copy->encodingLength = source->encodingLength;
    }
    if (status != TN_SUCCESS) {
        // The copy is still null if creation itself failed; otherwise destroying it frees whatever
        // was copied so far.
        if (copy) TnDestroyIdentityObject(&copy);
        TARN_LOG_APPEND(lib, source, status);
        return status;
    }
    copy->cachedVersion = source->cachedVersion;
    *static_cast<TnIdentityObject**>(newHandleAddress) = copy;
    return TN_SUCCESS;
}
