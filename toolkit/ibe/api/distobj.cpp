// District objects: the family functions, the Impls, cloning, resetting and the fillers of the
// district provider.
#include <cstring>

#include "crypto/api/error.h"
#include "crypto/api/libctx.h"
#include "crypto/api/mpctx.h"
#include "ibe/district/distobj.h"
#include "tn/memory.h"
#include "tn/parameter.h"

// Creates, fills, copies and empties district objects, which hold a district's names, validity,
// parameter sets, extensions, schemas and trusted certificates. The filler functions store copies
// of what they are given, so a district owns its contents and callers keep theirs. Lists grow
// through one shared helper, Append, and cloning replays the fillers on a fresh object.
// TarnResetDistrictObject is the counterpart that frees the contents, either keeping the names or
// dropping them too, and destruction builds on it. A new owned field therefore has to be handled
// in reset and considered in cloning.
static constexpr const char* kTarnModule = "ibe/api/distobj";

namespace {

// Mode 2 makes the reset drop the names as well. The reset leaves mpCtx and authTokens alone, so
// they are released here, before the base object that holds them.
int DestroyDistrict(void* handleAddress)
{
    auto* district = *static_cast<TnDistrictObject**>(handleAddress);
    if (district) {
        TarnResetDistrictObject(district, 2);
        TnReleaseObjectReference(&district->mpCtx);
        TarnDestroyAuthTokenListObject(&district->authTokens);
    }
    return TarnDestroyObjectBase(handleAddress);
}

const TarnKindInfo kDistrictKind{TN_KIND_DISTRICT,
                                 sizeof(TnDistrictObject),
                                 DestroyDistrict,
                                 TN_CODE_DISTRICT_SET,
                                 TN_CODE_DISTRICT_GET,
                                 TN_ERROR_INVALID_DIST_OBJ,
                                 kTarnModule,
                                 false,
                                 false};

TnDistrictObject* DistrictAt(void* handleAddress)
{
    return handleAddress ? *static_cast<TnDistrictObject**>(handleAddress) : nullptr;
}

// Copies by length, so the source needs no terminator; the extra byte holds the one added here. A
// length of 0 gives an empty string rather than null, which keeps null free to mean out of memory.
char* DupText(TnLibCtx* libCtx, const char* text, uint32_t length)
{
    auto* copy = static_cast<char*>(TarnAlloc(libCtx, length + 1, 0, "TarnCloneDistrictObject", __LINE__));
    if (!copy) return nullptr;
    std::memcpy(copy, text, length);
    copy[length] = '\0';
    return copy;
}

// Appends one pointer-sized slot to a counted array (grown by one).
template <class T>
int Append(TnLibCtx* libCtx, T** array, uint32_t* count, const T& value)
{
    // The old array stays untouched until the new one is complete. If the allocation fails, the
    // list is unchanged and the caller still owns value and must free it. With a count of 2, three
    // slots are allocated, two are copied, index 2 takes the value and the count becomes 3.
    T* grown = static_cast<T*>(TarnAlloc(libCtx, (*count + 1) * sizeof(T), 0, "TarnDistrictAppend", __LINE__));
    if (!grown) return TN_ERROR_MEMORY;
    // Elements move as raw bytes, so T must be a plain type. What they point to now belongs to the
    // new array, and only the old array itself is freed.
    if (*count) std::memcpy(grown, *array, *count * sizeof(T));
    grown[*count] = value;
    TnFree(libCtx, array);
    *array = grown;
    ++*count;
    return TN_SUCCESS;
}

// Stops at the first failure and leaves the copy partly filled; TarnCloneDistrictObject then
// destroys it. Going through the fillers gives the copy its own parameter sets and certificates,
// and makes the first parameter set its currentParams.
int CloneLists(TnDistrictObject* source, TnDistrictObject* copy)
{
    TnLibCtx* lib = source->header.libCtx;
    int status = TarnCopyExtensionListAlloc(lib, &source->extensions, &copy->extensions);
    if (status == TN_SUCCESS) status = TarnCopyOidListAlloc(lib, &source->schemas, &copy->schemas);
    for (uint32_t i = 0; status == TN_SUCCESS && i < source->paramCount; ++i)
        status = TarnDistrictAddParameterSet(copy, source->params[i]);
    for (uint32_t i = 0; status == TN_SUCCESS && i < source->encodedCount; ++i) {
        const TarnEncodedParamSet& e = source->encoded[i];
        status = TarnDistrictAddEncodedParameterSet(copy, e.bytes, e.length, e.params);
    }
    for (uint32_t i = 0; status == TN_SUCCESS && i < source->trustedCerts.count; ++i)
        status = TarnDistrictAddTrustedCert(copy, source->trustedCerts.certs[i]);
    if (status == TN_SUCCESS && source->providerText) status = TarnDistrictSetProviderText(copy, source->providerText);
    return status;
}

}  // namespace

int TnCreateDistrictObject(TnLibCtx* libCtx, TnImplFunction impl, void* implInfo, TnDistrictObject** outDistrict)
{
    int status = TarnCreateKindObject(kDistrictKind, libCtx, impl, implInfo, outDistrict, __func__);
    if (status != TN_SUCCESS) return status;
    TnDistrictObject* district = *outDistrict;
    // The clone hook and the Impl are recorded so that TarnCloneDistrictObject can later create a
    // district of the same sort.
    district->header.clone = TarnCloneDistrictObject;
    district->impl = impl;
    if (!district->implInfo) district->implInfo = impl == TnDistrictImplMpCtx ? district->mpCtx : implInfo;
    // TnDistrictImplMpCtx has already set mpCtx by now; with TnDistrictImplBasic it is still null
    // and comes from the library context. A district without one is not handed out: it is released
    // and the output becomes null.
    if (!district->mpCtx) {
        status = TarnGetLibCtxMpCtx(libCtx, &district->mpCtx);
        if (status == TN_SUCCESS && !district->mpCtx) status = TN_ERROR_INVALID_SET;
        if (status != TN_SUCCESS) {
            TnReleaseObjectReference(outDistrict);
            *outDistrict = nullptr;
            TARN_LOG_ORIGIN(libCtx, nullptr, status);
            return status;
        }
    }
    return TN_SUCCESS;
}

int TnDestroyDistrictObject(TnDistrictObject** district)
{
    return TarnDestroyKindObject(kDistrictKind, district, __func__);
}

int TnSetDistrictParam(TnDistrictObject* district, TnParamFunction param, void* info)
{
    return TarnSetKindParam(kDistrictKind, district, param, info, __func__);
}

int TnGetDistrictParam(TnDistrictObject* district, TnParamFunction param, void* out)
{
    // Clears the output first, so a failed get cannot leave an old pointer behind. This writes a
    // whole pointer, so out must be the address of a pointer-sized variable for any parameter.
    if (out) *static_cast<void**>(out) = nullptr;
    return TarnGetKindParam(kDistrictKind, district, param, out, __func__);
}

// Leaves the district alone and takes no info; TnCreateDistrictObject supplies the mpCtx
// afterwards.
int TnDistrictImplBasic(void*, void* info, int code)
{
    if (code != TN_CODE_DISTRICT_SET) return TN_ERROR_INVALID_TYPE;
    if (info) return TN_ERROR_INVALID_ASSOCIATED_INFO;
    return TN_SUCCESS;
}

int TnDistrictImplMpCtx(void* handleAddress, void* info, int code)
{
    if (code != TN_CODE_DISTRICT_SET) return TN_ERROR_INVALID_TYPE;
    TnDistrictObject* district = DistrictAt(handleAddress);
    if (!TarnIsKind(district, TN_KIND_DISTRICT)) return TN_ERROR_INVALID_DIST_OBJ;
    // Null info selects the integer context of the library context. Either way the kind is checked
    // before cloning.
    void* source = info ? info : TarnGetLibCtxInfo(district->header.libCtx, TN_LIBCTX_INFO_MP_INT_CTX);
    if (!TarnIsKind(source, TN_KIND_MP_INT_CTX)) {
        TARN_LOG_ORIGIN(nullptr, district, TN_ERROR_INVALID_ASSOCIATED_INFO);
        return TN_ERROR_INVALID_ASSOCIATED_INFO;
    }
    TnMpIntCtx* clone = nullptr;
    int status = TnCloneObject(source, &clone);
    if (status != TN_SUCCESS) {
        TARN_LOG_APPEND(nullptr, district, status);
        return status;
    }
    // The old context goes only after the clone exists, so a failed clone leaves the district as
    // it was. implInfo must move along with mpCtx, or it would keep pointing at the released one.
    TnReleaseObjectReference(&district->mpCtx);
    district->mpCtx = clone;
    district->implInfo = clone;
    TarnSetConfigured(district);
    return TN_SUCCESS;
}

// Builds the copy completely before writing the new handle, so on failure the caller's handle is
// not touched.
int TarnCloneDistrictObject(void* object, void* newHandleAddress)
{
    auto* source = static_cast<TnDistrictObject*>(object);
    if (!TarnIsKind(source, TN_KIND_DISTRICT) || !newHandleAddress) {
        TARN_LOG_ORIGIN(nullptr, nullptr, TN_ERROR_INVALID_DIST_OBJ);
        return TN_ERROR_INVALID_DIST_OBJ;
    }
    TnLibCtx* lib = source->header.libCtx;
    // With TnDistrictImplMpCtx the info is the source's current mpCtx, which that Impl clones
    // again. Source and copy thus never share the integer context through this path.
    void* implInfo = source->impl == TnDistrictImplMpCtx ? source->mpCtx : source->implInfo;
    TnDistrictObject* copy = nullptr;
    int status = TnCreateDistrictObject(lib, source->impl, implInfo, &copy);
    if (status != TN_SUCCESS) {
        TARN_LOG_APPEND(lib, source, status);
        return status;
    }
    if (source->domainName) {
        copy->domainName = DupText(lib, source->domainName, source->domainNameLength);
        // The length is set even when the copy failed. That does no harm, because a bad status
        // leads to the copy being destroyed below.
        if (!copy->domainName) status = TN_ERROR_MEMORY;
        copy->domainNameLength = source->domainNameLength;
    }
    if (status == TN_SUCCESS && source->qualifiedName) {
        copy->qualifiedName = DupText(lib, source->qualifiedName, source->qualifiedNameLength);
        if (!copy->qualifiedName) status = TN_ERROR_MEMORY;
        copy->qualifiedNameLength = source->qualifiedNameLength;
    }
    copy->serialNumber = source->serialNumber;
    copy->domainDerived = source->domainDerived;
    copy->validFrom = source->validFrom;
    copy->validUntil = source->validUntil;
    if (status == TN_SUCCESS) status = CloneLists(source, copy);
    if (status != TN_SUCCESS) {
        TnDestroyDistrictObject(&copy);
        TARN_LOG_ORIGIN(lib, source, status);
        return status;
    }
    *static_cast<TnDistrictObject**>(newHandleAddress) = copy;
    return TN_SUCCESS;
}

// Mode 1 empties the district but keeps its names, serial number and domainDerived, so that it can
// be looked up again; other modes drop these too. Validity, parameters and lists go in both cases.
// The counts return to 0 along with their arrays, so the district can be filled again or reset
// twice.
void TarnResetDistrictObject(TnDistrictObject* district, int mode)
{
    if (!district) return;
    TnLibCtx* lib = district->header.libCtx;
    TnFree(lib, &district->keyServer);
    TnFree(lib, &district->providerText);
    TnFree(lib, &district->dsaParams);
    district->supportedIBE = 0;
    district->validFrom = TnTime{};
    district->validUntil = TnTime{};
    for (uint32_t i = 0; i < district->paramCount; ++i) TnDestroyParameterObject(&district->params[i]);
    TnFree(lib, &district->params);
    district->paramCount = 0;
    // currentParams points at an object owned by params, which has just been destroyed, so it is
    // cleared and not destroyed itself.
    district->currentParams = nullptr;
    for (uint32_t i = 0; i < district->encodedCount; ++i) {
        TnFree(lib, &district->encoded[i].bytes);
        TnDestroyParameterObject(&district->encoded[i].params);
    }
    TnFree(lib, &district->encoded);
    district->encodedCount = 0;
    for (uint32_t i = 0; i < district->trustedCerts.count; ++i)
        TnReleaseObjectReference(&district->trustedCerts.certs[i]);
    TnFree(lib, &district->trustedCerts.certs);
    district->trustedCerts.count = 0;
    TarnFreeExtensionList(lib, &district->extensions);
    TarnFreeOidList(lib, &district->schemas);
    if (mode != 1) {
        TnFree(lib, &district->domainName);
        TnFree(lib, &district->qualifiedName);
        district->domainNameLength = 0;
        district->qualifiedNameLength = 0;
        district->serialNumber = 0;
        district->domainDerived = 0;
    }
}

// The district keeps a clone and the caller keeps params. If the clone cannot be appended it
// belongs to no list, so it is destroyed here.
int TarnDistrictAddParameterSet(TnDistrictObject* district, TnParameterObject* params)
{
    TnLibCtx* lib = district->header.libCtx;
    TnParameterObject* clone = nullptr;
    int status = TnCloneObject(params, &clone);
    if (status == TN_SUCCESS) status = Append(lib, &district->params, &district->paramCount, clone);
    if (status != TN_SUCCESS) {
        if (clone) TnDestroyParameterObject(&clone);
        TARN_LOG_APPEND(lib, district, status);
        return status;
    }
    // Only the first set becomes current; later ones join the list without replacing it. The
    // pointer is an alias of the list entry, not a second reference.
    if (!district->currentParams) district->currentParams = clone;
    return TN_SUCCESS;
}

int TarnDistrictAddEncodedParameterSet(TnDistrictObject* district, const unsigned char* bytes, uint32_t length,
                                       TnParameterObject* params)
{
    TnLibCtx* lib = district->header.libCtx;
    TarnEncodedParamSet entry{};
    int status = TN_SUCCESS;
    // An empty encoding is allowed and is stored as null bytes with length 0. The parsed params
    // are optional as well, so an entry may carry either or both.
    if (length) {
        entry.bytes = static_cast<unsigned char*>(TarnDupBytes(lib, bytes, length, 0, __func__, __LINE__));
        if (!entry.bytes) status = TN_ERROR_MEMORY;
    }
    entry.length = length;
    if (status == TN_SUCCESS && params) status = TnCloneObject(params, &entry.params);
    if (status == TN_SUCCESS) status = Append(lib, &district->encoded, &district->encodedCount, entry);
    if (status != TN_SUCCESS) {
        TnFree(lib, &entry.bytes);
        if (entry.params) TnDestroyParameterObject(&entry.params);
        TARN_LOG_APPEND(lib, district, status);
    }
    return status;
}

// Adding a schema twice succeeds without growing the list. Lengths are compared before the bytes,
// so an identifier that is merely the beginning of another does not match it.
int TarnDistrictAddSupportedSchema(TnDistrictObject* district, const unsigned char* oid, uint32_t oidLength)
{
    TnLibCtx* lib = district->header.libCtx;
    for (uint32_t i = 0; i < district->schemas.count; ++i) {
        const TnItem& s = district->schemas.oids[i];
        if (s.len == oidLength && std::memcmp(s.data, oid, oidLength) == 0) return TN_SUCCESS;
    }
    TnItem entry{static_cast<unsigned char*>(TarnDupBytes(lib, oid, oidLength, 0, __func__, __LINE__)), oidLength};
    int status = entry.data ? Append(lib, &district->schemas.oids, &district->schemas.count, entry) : TN_ERROR_MEMORY;
    if (status != TN_SUCCESS) {
        TnFree(lib, &entry.data);
        TARN_LOG_ORIGIN(lib, district, status);
    }
    return status;
}

int TarnDistrictAddExtension(TnDistrictObject* district, const unsigned char* oid, uint32_t oidLength,
                             uint32_t critical, const unsigned char* value, uint32_t valueLength)
{
    TnLibCtx* lib = district->header.libCtx;
    TnDistrictExtension entry{};
    entry.oid = static_cast<unsigned char*>(TarnDupBytes(lib, oid, oidLength, 0, __func__, __LINE__));
    entry.oidLength = oidLength;
    entry.critical = critical;
    if (valueLength)
        entry.value = static_cast<unsigned char*>(TarnDupBytes(lib, value, valueLength, 0, __func__, __LINE__));
    entry.valueLength = valueLength;
    // A null value is an error only when valueLength is nonzero, so an extension with an empty
    // value is accepted.
    int status = (!entry.oid || (valueLength && !entry.value))
                     ? TN_ERROR_MEMORY
                     : Append(lib, &district->extensions.entries, &district->extensions.count, entry);
    if (status != TN_SUCCESS) {
        TnFree(lib, &entry.oid);
        TnFree(lib, &entry.value);
        TARN_LOG_ORIGIN(lib, district, status);
        return status;
    }
    // The extension list has changed, so keyServer and supportedIBE from before the change are
    // dropped.
    TnFree(lib, &district->keyServer);
    district->supportedIBE = 0;
    return TN_SUCCESS;
}

// Puts the structure and its three numbers into one block, so a single TnFree releases them
// together. With lengths of 128, 20 and 128, p starts right after the structure, q 128 bytes later
// and g 148 bytes later.
int TarnDistrictSetDsaParams(TnDistrictObject* district, const TnDsaParamsInfo* params)
{
    TnLibCtx* lib = district->header.libCtx;
    size_t total = sizeof(TnDsaParamsInfo) + params->pLength + params->qLength + params->gLength;
    auto* block = static_cast<unsigned char*>(TarnAlloc(lib, total, 0, __func__, __LINE__));
    if (!block) {
        TARN_LOG_ORIGIN(lib, district, TN_ERROR_MEMORY);
        return TN_ERROR_MEMORY;
    }
    auto* info = reinterpret_cast<TnDsaParamsInfo*>(block);
    unsigned char* at = block + sizeof(TnDsaParamsInfo);
    // Copies one number and moves the write position past it. The calls must match the sum in
    // total, or the last copy would run past the block.
    auto place = [&at](const unsigned char* bytes, uint32_t length) {
        unsigned char* here = at;
        if (length) std::memcpy(here, bytes, length);
        at += length;
        return here;
    };
    info->p = place(params->p, params->pLength);
    info->pLength = params->pLength;
    info->q = place(params->q, params->qLength);
    info->qLength = params->qLength;
    info->g = place(params->g, params->gLength);
    info->gLength = params->gLength;
    // The old block is freed last, so params may point into it and a failed allocation keeps the
    // old values.
    TnFree(lib, &district->dsaParams);
    district->dsaParams = info;
    return TN_SUCCESS;
}

// Certificates are cloned too, and given up by releasing a reference, just as the reset does with
// the list.
int TarnDistrictAddTrustedCert(TnDistrictObject* district, TnCertObject* cert)
{
    TnLibCtx* lib = district->header.libCtx;
    TnCertObject* clone = nullptr;
    int status = TnCloneObject(cert, &clone);
    if (status == TN_SUCCESS) status = Append(lib, &district->trustedCerts.certs, &district->trustedCerts.count, clone);
    if (status != TN_SUCCESS) {
        if (clone) TnReleaseObjectReference(&clone);
        TARN_LOG_APPEND(lib, district, status);
    }
    return status;
}

int TarnDistrictSetProviderText(TnDistrictObject* district, const char* text)
{
    TnLibCtx* lib = district->header.libCtx;
    // Copying before freeing lets text be the district's own providerText, and keeps the old text
    // when memory runs out.
    char* copy = TarnDupText(lib, text, __func__, __LINE__);
    if (!copy) {
        TARN_LOG_ORIGIN(lib, district, TN_ERROR_MEMORY);
        return TN_ERROR_MEMORY;
    }
    TnFree(lib, &district->providerText);
    district->providerText = copy;
    return TN_SUCCESS;
}
