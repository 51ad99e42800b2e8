// Identity Params: common name, key-period time, district and key-request attributes; the choice
// of the district parameter set that serves an identity.
#include <cstring>

#include "crypto/api/error.h"
#include "crypto/api/libctx.h"
#include "crypto/api/paramobj.h"
#include "ibe/district/distobj.h"
#include "ibe/identity/idobj.h"
#include "tn/memory.h"

// Gets and sets the parts of an identity that callers reach through Params, and picks the
// parameter set its algorithm needs. The Param functions first pass the object and code through
// CheckCode, then read the schema record, clone in a district or append to the attribute list;
// errors leave through Fail, which logs and returns the status. TarnGetIdAlgParams relies on the
// district stored earlier and on the identity's selector, so a district must be in place before it
// is called.
static constexpr const char* kTarnModule = "ibe/identity/idparams";

namespace {

// Parameter kinds: 1 Boneh-Franklin type 1, 4 Boneh-Boyen type 1.
constexpr uint32_t kKindBF = 1;
constexpr uint32_t kKindBB = 4;
struct SelectorKind {
    uint32_t selector;
    uint32_t kind;
};
// Several selectors share one kind, for example 21 and 31 both need a set of kind 1. No entry may
// use kind 0, which TarnGetIdAlgParams takes as "selector not found".
constexpr SelectorKind kSelectors[] = {{1, kKindBF},  {2, kKindBB},  {21, kKindBF}, {23, kKindBF}, {25, kKindBF},
                                       {26, kKindBF}, {27, kKindBF}, {29, kKindBF}, {31, kKindBF}};
// Parameter objects do not record a Boneh-Boyen variant: every BB set is of variant 0.
constexpr uint32_t kBBVariant = 0;

// Returns the status it was given so that callers can log and leave in one statement. The logged
// line number is the one in here for every caller, so the function name is what identifies the
// failing call.
int Fail(const void* object, int status, bool origin, const char* function)
{
    // An object that fails TarnIsObject is logged as null, which lets callers pass on a handle
    // that CheckCode has just refused.
    TarnLogErrorFromContext(nullptr, TarnIsObject(object) ? object : nullptr, status, 0, origin ? TN_LOG_ORIGIN : 0u,
                            kTarnModule, function, __LINE__, nullptr);
    return status;
}

// The kind is tested before the code, so callers may cast the handle beforehand but must not read
// its fields until this returns success.
int CheckCode(void* object, int code, bool settable, bool gettable)
{
    if (!TarnIsKind(object, TN_KIND_IDENTITY)) return TN_ERROR_INVALID_ID_OBJ;
    if (code == TN_CODE_IDENTITY_SET) return settable ? TN_SUCCESS : TN_ERROR_INVALID_SET;
    if (code == TN_CODE_IDENTITY_GET) return gettable ? TN_SUCCESS : TN_ERROR_INVALID_GET;
    return TN_ERROR_INVALID_TYPE;
}

int AppendAttribute(TnIdentityObject* identity, const char* name, const unsigned char* value, uint32_t valueLength)
{
    TnLibCtx* lib = identity->header.libCtx;
    size_t nameLength = lib->memory->textLength(name);
    // One block holds the record, the name with its terminator, then the value. A 3-character name
    // with a 4-byte value takes 3 + 1 + 4 = 8 bytes behind the record, and the value starts 4
    // bytes after the name.
    size_t size = sizeof(TarnKeyRequestAttr) + nameLength + 1 + valueLength;
    auto* attribute = static_cast<TarnKeyRequestAttr*>(TarnAllocZero(lib, size, 0, __func__, __LINE__));
    if (!attribute) return TN_ERROR_MEMORY;
    attribute->name = reinterpret_cast<char*>(attribute + 1);
    std::memcpy(attribute->name, name, nameLength + 1);
    attribute->nameLength = static_cast<uint32_t>(nameLength);
    // An empty value leaves the pointer null and the length 0, as the zeroed allocation set them.
    if (value && valueLength) {
        attribute->value = reinterpret_cast<unsigned char*>(attribute->name + nameLength + 1);
        std::memcpy(attribute->value, value, valueLength);
        attribute->valueLength = valueLength;
    }
    // Walking the address of each link treats an empty list like any other and keeps insertion
    // order. Names are not compared, so a repeated name adds a second entry.
    TarnKeyRequestAttr** tail = &identity->attributes;
    while (*tail) tail = &(*tail)->next;
    *tail = attribute;
    return TN_SUCCESS;
}

}  // namespace

// The result points into the identity's schema record and is not a copy, so it must not be used
// after that record is dropped.
int TnIdentityParamCommonName(void* object, void* out, int code)
{
    auto* identity = static_cast<TnIdentityObject*>(object);
    int status = CheckCode(object, code, false, true);
    if (status == TN_SUCCESS && (!identity->schema || !identity->schema->commonName.name))
        status = TN_ERROR_GET_INFO_UNAVAILABLE;
    if (status != TN_SUCCESS) return Fail(identity, status, true, __func__);
    *static_cast<TnIdentityCommonName**>(out) = &identity->schema->commonName;
    return TN_SUCCESS;
}

int TnIdentityParamTime(void* object, void* out, int code)
{
    auto* identity = static_cast<TnIdentityObject*>(object);
    int status = CheckCode(object, code, false, true);
    // A real month is at least 1, so month 0 means that no encoding or decoding has set the key
    // period yet.
    if (status == TN_SUCCESS && (!identity->schema || identity->schema->keyPeriodStart.month == 0))
        status = TN_ERROR_GET_INFO_UNAVAILABLE;
    if (status != TN_SUCCESS) return Fail(identity, status, true, __func__);
    *static_cast<TnTime**>(out) = &identity->schema->keyPeriodStart;
    return TN_SUCCESS;
}

int TnIdentityParamDistrict(void* object, void* info, int code)
{
    auto* identity = static_cast<TnIdentityObject*>(object);
    int status = CheckCode(object, code, true, true);
    if (status != TN_SUCCESS) return Fail(identity, status, true, __func__);
    if (code == TN_CODE_IDENTITY_GET) {
        status = TarnIdentityGetDistrict(identity, static_cast<TnDistrictObject**>(info));
        // TarnIdentityGetDistrict has already logged this error as its origin, so it is passed on
        // without the origin flag.
        return status ? Fail(identity, status, false, __func__) : TN_SUCCESS;
    }
    // A district is never replaced: a second set fails until the first has been cleared from the
    // identity.
    if (identity->district) return Fail(identity, TN_ERROR_INVALID_SET, true, __func__);
    auto* district = static_cast<TnDistrictObject*>(info);
    if (!TarnIsKind(district, TN_KIND_DISTRICT))
        return Fail(identity, TN_ERROR_INVALID_ASSOCIATED_INFO, true, __func__);
    // Either name is enough, but a district with neither is refused, and the error is logged
    // against the district instead of the identity.
    if (!district->domainName && !district->qualifiedName)
        return Fail(district, TN_ERROR_INVALID_ASSOCIATED_INFO, true, __func__);
    // The identity owns this clone and the caller keeps its own object. The field is assigned only
    // after cloning succeeds, so a failure leaves the identity without a district.
    TnDistrictObject* clone = nullptr;
    status = TnCloneObject(district, &clone);
    if (status != TN_SUCCESS) return Fail(identity, status, false, __func__);
    identity->district = clone;
    TarnSetConfigured(identity);
    return TN_SUCCESS;
}

int TarnIdentityParamKeyRequestAttr(void* object, void* info, int code)
{
    auto* identity = static_cast<TnIdentityObject*>(object);
    int status = CheckCode(object, code, true, false);
    auto* attribute = static_cast<const TarnKeyRequestAttrInfo*>(info);
    if (status == TN_SUCCESS && (!attribute || !attribute->name)) status = TN_ERROR_INVALID_ASSOCIATED_INFO;
    if (status == TN_SUCCESS)
        status = AppendAttribute(identity, attribute->name, attribute->value, attribute->valueLength);
    if (status != TN_SUCCESS) return Fail(identity, status, true, __func__);
    TarnSetConfigured(identity);
    return TN_SUCCESS;
}

int TarnIdentityParamKeyRequestAttrId(void* object, void* info, int code)
{
    auto* identity = static_cast<TnIdentityObject*>(object);
    int status = CheckCode(object, code, true, false);
    auto* other = static_cast<TnIdentityObject*>(info);
    if (status == TN_SUCCESS && !other) status = TN_ERROR_INVALID_ASSOCIATED_INFO;
    if (status == TN_SUCCESS && !TarnIsKind(other, TN_KIND_IDENTITY)) status = TN_ERROR_INVALID_ASSOCIATED_INFO;
    if (status != TN_SUCCESS) return Fail(identity, status, true, __func__);
    // Copying an identity onto itself would append to the very list being walked, and the loop
    // would keep meeting its own new entries until memory ran out.
    if (other == identity) return TN_SUCCESS;
    // Each entry is copied into a new record, so the two identities share nothing. A failure part
    // way leaves the entries already appended in place.
    for (TarnKeyRequestAttr* a = other->attributes; a; a = a->next) {
        status = AppendAttribute(identity, a->name, a->value, a->valueLength);
        if (status != TN_SUCCESS) return Fail(identity, status, true, __func__);
    }
    return TN_SUCCESS;
}

int TarnIdentityGetDistrict(TnIdentityObject* identity, TnDistrictObject** outDistrict)
{
    if (!identity->district) return Fail(identity, TN_ERROR_GET_INFO_UNAVAILABLE, true, __func__);
    *outDistrict = identity->district;
    return TN_SUCCESS;
}

// The outputs are cleared before any check, so they are null or 0 on failure too. Success does not
// prove that a domain was found; callers must test the pointers.
int TarnGetEmailAddressParts(TnIdentityObject* identity, const char** outAddress, uint32_t* outAddressLength,
                             const char** outDomain, uint32_t* outDomainLength)
{
    *outAddress = nullptr;
    *outAddressLength = 0;
    *outDomain = nullptr;
    *outDomainLength = 0;
    if (!TarnIsKind(identity, TN_KIND_IDENTITY) || !identity->schema)
        return Fail(identity, TN_ERROR_INVALID_ID_OBJ, true, __func__);
    const TnIdentityCommonName& name = identity->schema->commonName;
    // The search is bounded by the stored length. With length 9 and '@' at index 3, the domain
    // starts at index 4 and has length 9 - 4 = 5.
    const char* at = static_cast<const char*>(std::memchr(name.name, '@', name.length));
    if (!at) return TN_SUCCESS;
    *outAddress = name.name;
    *outAddressLength = name.length;
    *outDomain = at + 1;
    *outDomainLength = static_cast<uint32_t>(name.name + name.length - (at + 1));
    return TN_SUCCESS;
}

// Turns the selector into a parameter kind, then takes the first set in the district's order that
// fits, so the order of the sets decides between several of the same kind.
int TarnGetIdAlgParams(TnIdentityObject* identity, TnParameterObject** outParams)
{
    TnDistrictObject* district = identity->district;
    if (!district || district->paramCount == 0) return Fail(identity, TN_ERROR_INVALID_ID_OBJ, true, __func__);
    uint32_t kind = 0;
    for (const SelectorKind& s : kSelectors)
        if (s.selector == identity->selector) kind = s.kind;
    if (kind == 0) return Fail(identity, TN_ERROR_ALG_UNSUPPORTED_BY_DIST, true, __func__);
    for (uint32_t i = 0; i < district->paramCount; ++i) {
        TnParameterObject* params = district->params[i];
        // Only the low byte names the scheme: a paramType of 0x104 gives 4 and counts as
        // Boneh-Boyen.
        uint32_t scheme = params->paramType & 0xFFu;
        if (scheme != kind) continue;
        // The variant is compared shifted left by four bits. As kBBVariant is 0, only an identity
        // whose bbVariant is 0 can match; a value of 0x10 skips every Boneh-Boyen set.
        if (kind == kKindBB && (kBBVariant << 4) != identity->bbVariant) continue;
        // Changes the identity's district as a side effect; when no set fits, the previous current
        // set stays.
        district->currentParams = params;
        *outParams = params;
        return TN_SUCCESS;
    }
    return Fail(identity, TN_ERROR_ALG_UNSUPPORTED_BY_DIST, true, __func__);
}

// Compares cached bytes only and never encodes, so two identities without a cache do not match.
// Lengths are compared first, which keeps memcmp inside both buffers.
void TarnIdentityEncodingsMatch(TnIdentityObject* identity, TnIdentityObject* other, int* outMatch)
{
    if (!outMatch) return;
    *outMatch = TarnIsKind(identity, TN_KIND_IDENTITY) && TarnIsKind(other, TN_KIND_IDENTITY) && identity->encoding &&
                other->encoding && identity->encodingLength == other->encodingLength &&
                std::memcmp(identity->encoding, other->encoding, identity->encodingLength) == 0;
}
