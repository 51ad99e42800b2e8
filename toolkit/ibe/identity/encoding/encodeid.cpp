// Identity encoding: the cache, the district and its parameters, and the DER of Asn1Identity.
#include <openssl/objects.h>

#include <cstring>

#include "crypto/api/error.h"
#include "crypto/api/libctx.h"
#include "ibe/api/ibeprotocol.h"
#include "ibe/district/distobj.h"
#include "ibe/identity/encoding/encodeschema.h"
#include "ibe/identity/encoding/idasn1.h"
#include "ibe/identity/idobj.h"
#include "tn/memory.h"

// Produces the DER encoding of an identity and keeps it cached in the object. TnEncodeIdentity
// checks arguments, answers from the cache if version and flag fit, and otherwise makes sure the
// district exists, has a name and has parameters. TarnEncodeIdentity then lets the schema record's
// encoder produce the schema bytes, fills an Asn1Identity according to the version, and stores the
// result. Both paths end in CopyOut, so a caller can ask for the size first and fetch the bytes
// with a second call.
static constexpr const char* kTarnModule = "identity/encoding/encodeid";

namespace {

// A default request leaves the version open: a cached encoding of either kind satisfies it, and
// otherwise the schema encoder receives both bits.
constexpr uint32_t kDefaultMask = TN_IDENTITY_ENCODING_V1 | TN_IDENTITY_ENCODING_V4;

// The length is written before the size test, so a null or short buffer still tells the caller how
// much is needed.
int CopyOut(const unsigned char* bytes, uint32_t length, unsigned char* output, uint32_t outputSize,
            uint32_t* outLength)
{
    *outLength = length;
    if (!output || outputSize < length) return TN_ERROR_BUFFER_TOO_SMALL;
    std::memcpy(output, bytes, length);
    return TN_SUCCESS;
}

// OIDs are compared as raw bytes, with equal length required first. A district that lists no
// schemas supports none.
bool DistrictSupportsSchema(const TnDistrictObject* district, const TarnSchemaRecord* schema)
{
    for (uint32_t i = 0; i < district->schemas.count; ++i) {
        const TnItem& s = district->schemas.oids[i];
        if (s.len == schema->schemaIdLength && std::memcmp(s.data, schema->schemaId, s.len) == 0) return true;
    }
    return false;
}

// OpenSSL reports success as 1; this turns it into a bool for the combined checks below.
bool SetUint(ASN1_INTEGER* integer, uint64_t value)
{
    return ASN1_INTEGER_set_uint64(integer, value) == 1;
}

}  // namespace

// District and schema must both be set, as they are read without a null test; TnEncodeIdentity
// sees to that. The old encoding is dropped first, so a failure on the way leaves nothing outdated
// in the cache.
int TarnEncodeIdentity(TnIdentityObject* identity, uint32_t version, unsigned char* output, uint32_t outputSize,
                       uint32_t* outLength)
{
    TnLibCtx* lib = identity->header.libCtx;
    TarnClearIdentityEncoding(identity);
    TnDistrictObject* district = identity->district;
    TarnSchemaRecord* schema = identity->schema;
    if (!DistrictSupportsSchema(district, schema)) {
        TARN_LOG_ORIGIN(lib, identity, TN_ERROR_SCHEMA_UNSUPPORTED_BY_DIST);
        return TN_ERROR_SCHEMA_UNSUPPORTED_BY_DIST;
    }
    TnParameterObject* params = nullptr;
    int status = TarnGetIdAlgParams(identity, &params);
    if (status != TN_SUCCESS) {
        TARN_LOG_APPEND(lib, identity, status);
        return status;
    }
    unsigned char* schemaBytes = nullptr;
    uint32_t schemaLength = 0;
    // The version goes in by address because it may still be a mask of several. The code below
    // compares it for equality, so the encoder has to leave a single version in it.
    status = schema->encoder(identity, schema, &version, &schemaBytes, &schemaLength);
    if (status != TN_SUCCESS) {
        TARN_LOG_APPEND(lib, identity, status);
        return status;
    }

    Asn1Identity* value = Asn1Identity_new();
    if (!value) status = TN_ERROR_MEMORY;
    const char* name = nullptr;
    uint32_t nameLength = 0;
    if (status == TN_SUCCESS) {
        // V4 carries the serial number in a field of its own, so it takes the plain domain name;
        // the other versions use the qualified name.
        status = version == TN_IDENTITY_ENCODING_V4 ? TarnDistrictGetDomainName(district, &name, &nameLength)
                                                    : TarnDistrictGetQualifiedName(district, &name, &nameLength);
    }
    if (status == TN_SUCCESS && !ASN1_STRING_set(value->district, name, static_cast<int>(nameLength)))
        status = TN_ERROR_MEMORY;
    if (status == TN_SUCCESS && version == TN_IDENTITY_ENCODING_V4) {
        uint32_t* serial = nullptr;
        status = TnGetDistrictParam(district, TnDistrictParamSerialNumber, &serial);
        if (status == TN_SUCCESS) {
            // Both fields are attached to value before they are checked, so Asn1Identity_free
            // releases them even if just one was created.
            value->serialNum = ASN1_INTEGER_new();
            value->schemaOID = TarnAsn1StringCreate();
            if (!value->serialNum || !SetUint(value->serialNum, *serial) || !value->schemaOID ||
                !TarnAsn1StringSetData(value->schemaOID, schema->schemaId, schema->schemaIdLength))
                status = TN_ERROR_MEMORY;
        }
    }
    if (status == TN_SUCCESS && version == TN_IDENTITY_ENCODING_V1) {
        value->profiles = sk_ASN1_OBJECT_new_null();
        ASN1_OBJECT* profile = ASN1_OBJECT_create(NID_undef, const_cast<unsigned char*>(schema->schemaId),
                                                  static_cast<int>(schema->schemaIdLength), nullptr, nullptr);
        // A successful push hands the profile to the stack, which is then freed with value. If the
        // stack is missing or the push fails, the profile still belongs to this function and must
        // be freed here; freeing a null object does nothing.
        if (!value->profiles || !profile || !sk_ASN1_OBJECT_push(value->profiles, profile)) {
            ASN1_OBJECT_free(profile);
            status = TN_ERROR_MEMORY;
        }
    }
    if (status == TN_SUCCESS && version == TN_IDENTITY_ENCODING_V2) {
        value->version = ASN1_INTEGER_new();
        if (!value->version || !SetUint(value->version, 2)) status = TN_ERROR_MEMORY;
    }
    if (status == TN_SUCCESS && !TarnAsn1StringSetData(value->schema, schemaBytes, schemaLength))
        status = TN_ERROR_MEMORY;
    unsigned char* encoding = nullptr;
    uint32_t encodingLength = 0;
    if (status == TN_SUCCESS) status = TARN_I2D_ALLOC(lib, value, Asn1Identity, &encoding, &encodingLength);
    Asn1Identity_free(value);
    // The schema bytes are released after the DER is made, on success and failure alike.
    TnFree(lib, &schemaBytes);
    if (status != TN_SUCCESS) {
        TARN_LOG_ORIGIN(lib, identity, status);
        return status;
    }
    // The identity now owns the buffer. The version is stored with it because the cache test in
    // TnEncodeIdentity depends on it.
    identity->encoding = encoding;
    identity->encodingLength = encodingLength;
    identity->cachedVersion = version;
    // Too small a buffer leaves the fresh encoding cached, so the second call is a copy.
    return CopyOut(encoding, encodingLength, output, outputSize, outLength);
}

int TnEncodeIdentity(TnIdentityObject* identity, uint32_t flags, TnPolicyCtx* policy, TnStorageCtx* storage,
                     TnTransportCtx* transport, unsigned char* output, uint32_t outputSize, uint32_t* outLength)
{
    if (!identity || !outLength) {
        TARN_LOG_ORIGIN(nullptr, TarnIsObject(identity) ? identity : nullptr, TN_ERROR_NULL_ARG);
        return TN_ERROR_NULL_ARG;
    }
    if (!TarnIsKind(identity, TN_KIND_IDENTITY)) {
        TARN_LOG_ORIGIN(nullptr, TarnIsObject(identity) ? identity : nullptr, TN_ERROR_INVALID_ID_OBJ);
        return TN_ERROR_INVALID_ID_OBJ;
    }
    uint32_t flag = flags & TN_IDENTITY_ENCODING_DETERMINE_FLAG;
    uint32_t request = flags & ~TN_IDENTITY_ENCODING_DETERMINE_FLAG;
    // The determine flag has been split off, and the rest must equal one of these four values;
    // other combinations of version bits are refused.
    if (request != TN_IDENTITY_ENCODING_V1 && request != TN_IDENTITY_ENCODING_V2 &&
        request != TN_IDENTITY_ENCODING_V4 && request != TN_IDENTITY_ENCODING_DEFAULT) {
        TARN_LOG_ORIGIN(nullptr, identity, TN_ERROR_INVALID_INPUT);
        return TN_ERROR_INVALID_INPUT;
    }
    uint32_t mask = request == TN_IDENTITY_ENCODING_DEFAULT ? kDefaultMask : request;
    // The cache is used only if the version fits and the determine flag is the one it was made
    // with. A cached V4 encoding satisfies a V4 or a default request, but not one for V1.
    if (identity->encoding && (mask & identity->cachedVersion) && flag == identity->encodingFlag) {
        int status = CopyOut(identity->encoding, identity->encodingLength, output, outputSize, outLength);
        if (status != TN_SUCCESS) TARN_LOG_ORIGIN(nullptr, identity, status);
        return status;
    }
    identity->encodingFlag = flag;
    if (!identity->schema) {
        TARN_LOG_ORIGIN(nullptr, identity, TN_ERROR_INVALID_ID_OBJ);
        return TN_ERROR_INVALID_ID_OBJ;
    }
    TnLibCtx* lib = identity->header.libCtx;
    // The support check gets the addresses of these copies and may replace their contents, so the
    // calls below read the slots and not the parameters.
    void* slots[3] = {policy, storage, transport};
    int status = TarnCheckSupportObjects(lib, &slots[0], &slots[1], &slots[2], nullptr, nullptr, nullptr, nullptr,
                                         nullptr, nullptr, nullptr);
    if (status != TN_SUCCESS) {
        TARN_LOG_APPEND(lib, identity, status);
        return status;
    }
    // Remembers whether the district was made in this call, since one supplied by the caller must
    // not be destroyed during cleanup.
    bool createdDistrict = false;
    if (!identity->district) {
        status = TnCreateDistrictObject(lib, TnDistrictImplMpCtx, identity->mpCtx, &identity->district);
        if (status != TN_SUCCESS) {
            TARN_LOG_APPEND(lib, identity, status);
            return status;
        }
        createdDistrict = true;
    }
    TnDistrictObject* district = identity->district;
    if (!district->domainName && !district->qualifiedName) {
        uint32_t length = 0;
        // Called with no buffer just for its effect on the identity, so TN_ERROR_BUFFER_TOO_SMALL
        // is the result that means a district was found. Plain success would mean there was no
        // name to return and is turned into an error.
        status =
            TnDetermineDistrict(identity, static_cast<TnPolicyCtx*>(slots[0]), static_cast<TnStorageCtx*>(slots[1]),
                                static_cast<TnTransportCtx*>(slots[2]), nullptr, 0, &length);
        if (status == TN_SUCCESS) status = TN_ERROR_INVALID_ID_OBJ;
        if (status != TN_ERROR_BUFFER_TOO_SMALL) {
            // A district that is still nameless after a failure would block a later explicit set.
            if (createdDistrict && identity->district && !identity->district->domainName &&
                !identity->district->qualifiedName)
                TnDestroyDistrictObject(&identity->district);
            TARN_LOG_APPEND(lib, identity, status);
            return status;
        }
        // Read again because TnDetermineDistrict was given the identity and may have put another
        // district object in it.
        district = identity->district;
    }
    // Parameters already present are kept, which avoids fetching them again. An identity set
    // through the e-mail Params has selector 1, so the comparison with 2 passes false for it.
    if (!district->currentParams) {
        status =
            TarnObtainIBEParams(district, static_cast<TnPolicyCtx*>(slots[0]), static_cast<TnStorageCtx*>(slots[1]),
                                static_cast<TnTransportCtx*>(slots[2]), identity->selector == 2, nullptr);
        if (status != TN_SUCCESS) {
            TARN_LOG_APPEND(lib, identity, status);
            return status;
        }
    }
    status = TarnEncodeIdentity(identity, mask, output, outputSize, outLength);
    // Too small a buffer is an expected answer here and the encoding is already cached, so it is
    // not logged as a failure.
    if (status != TN_SUCCESS && status != TN_ERROR_BUFFER_TOO_SMALL) TARN_LOG_APPEND(lib, identity, status);
    return status;
}
