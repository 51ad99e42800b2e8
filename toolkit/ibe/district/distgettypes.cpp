// Districts built from what names them: an identity encoding or a user certificate.
#include <cstring>

#include "crypto/api/error.h"
#include "crypto/api/libctx.h"
#include "ibe/cert/certobj.h"
#include "ibe/cert/x500name.h"
#include "ibe/district/distobj.h"
#include "ibe/identity/idobj.h"
#include "tn/certvfy.h"
#include "tn/keyacq.h"
#include "tn/memory.h"

// Builds a district object from an identity encoding, or from a user certificate that carries one.
// The certificate route decodes the identity to locate its common name, notes the names it finds
// in the caller's record, then hands the same encoding to the identity route and obtains
// parameters for the resulting district. The record's pointers refer to the certificate or the
// district, so both must outlive its use. A district reaches the caller only on full success; on
// failure it is destroyed first.
static constexpr const char* kTarnModule = "ibe/district/distgettypes";

int TarnDistrictObjectFromId(TnLibCtx* libCtx, TnMpIntCtx* mpCtx, const unsigned char* encoding,
                             uint32_t encodingLength, TnDistrictObject** outDistrict)
{
    uint32_t length = 0;
    // Without a buffer this call only asks for the size, so TN_ERROR_BUFFER_TOO_SMALL is the one
    // answer that lets the function go on. Success would mean there is no name to fetch and
    // becomes TN_ERROR_INVALID_INPUT; other errors pass through unchanged.
    int status = TnDecodeIdentityDistrict(libCtx, encoding, encodingLength, nullptr, 0, &length);
    if (status == TN_SUCCESS) status = TN_ERROR_INVALID_INPUT;
    if (status != TN_ERROR_BUFFER_TOO_SMALL) {
        TARN_LOG_APPEND(libCtx, nullptr, status);
        return status;
    }
    char* name = static_cast<char*>(TarnAlloc(libCtx, length, 0, __func__, __LINE__));
    if (!name) {
        TARN_LOG_ORIGIN(libCtx, nullptr, TN_ERROR_MEMORY);
        return TN_ERROR_MEMORY;
    }
    TnDistrictObject* district = nullptr;
    status = TnDecodeIdentityDistrict(libCtx, encoding, encodingLength, name, length, &length);
    if (status == TN_SUCCESS)
        status = mpCtx ? TnCreateDistrictObject(libCtx, TnDistrictImplMpCtx, mpCtx, &district)
                       : TnCreateDistrictObject(libCtx, TnDistrictImplBasic, nullptr, &district);
    // The setter validates the name and stores its own duplicate, so the buffer can be freed right
    // after, whatever the status.
    if (status == TN_SUCCESS) status = TnSetDistrictParam(district, TnDistrictParamQualifiedName, name);
    TnFree(libCtx, &name);
    if (status != TN_SUCCESS) {
        // The setter may refuse the name once the object exists; the district is then released and
        // *outDistrict stays untouched.
        if (district) TnDestroyDistrictObject(&district);
        TARN_LOG_APPEND(libCtx, nullptr, status);
        return status;
    }
    *outDistrict = district;
    return TN_SUCCESS;
}

namespace {

// The content of the first commonName value of a Name element, located inside that element.
bool FirstCommonName(TnLibCtx* lib, const Asn1Encoded* name, const char** outText, uint32_t* outLength)
{
    TarnX500Name* parsed = nullptr;
    if (TarnCreateX500NameObject(lib, &parsed) != TN_SUCCESS) return false;
    bool found = false;
    if (TarnDecodeX500Name(parsed, name->data, name->length) == TN_SUCCESS) {
        const TarnX500Attribute* cn = TarnFindX500Attribute(parsed, kTarnCommonNameType, sizeof kTarnCommonNameType);
        const unsigned char* content = nullptr;
        uint32_t length = 0;
        if (cn && TarnX500AttributeValue(cn, &content, &length, nullptr) == TN_SUCCESS) {
            // The parsed name holds copies; point at the same bytes inside the certificate.
            const void* at = length ? memmem(name->data, name->length, content, length) : nullptr;
            if (at) {
                *outText = static_cast<const char*>(at);
                *outLength = length;
                found = true;
            }
        }
    }
    // This frees the copies that content points into. The outputs survive because they were aimed
    // at name->data instead.
    TarnDestroyX500Name(&parsed);
    return found;
}

}  // namespace

int TarnDistrictObjectFromCert(TnLibCtx* libCtx, TnCertObject* cert, void* policy, void* storage, void* transport,
                               TnSchemaDecoder* decoders, uint32_t decoderCount, TnCertDistrictInfo* record,
                               TnDistrictObject** outDistrict)
{
    if (!cert || !record || !outDistrict) {
        TARN_LOG_ORIGIN(libCtx, nullptr, TN_ERROR_NULL_ARG);
        return TN_ERROR_NULL_ARG;
    }
    *record = TnCertDistrictInfo{};
    *outDistrict = nullptr;
    uint32_t length = 0;
    // Must come before cert->encodedId is read below. Only the status matters here: too small or
    // success means an encoding exists, and anything else is reported as
    // TN_ERROR_UNKNOWN_DISTRICT.
    int status = TarnGetEncodedIdFromCert(cert, nullptr, 0, &length);
    if (status != TN_ERROR_BUFFER_TOO_SMALL && status != TN_SUCCESS) {
        TARN_LOG_ORIGIN(libCtx, cert, TN_ERROR_UNKNOWN_DISTRICT);
        return TN_ERROR_UNKNOWN_DISTRICT;
    }
    const TnItem& encoding = cert->encodedId;
    TnIdentityObject* identity = nullptr;
    status = TnCreateIdentityObject(libCtx, TnIdentityImplMpCtx, cert->mpCtx, &identity);
    if (status == TN_SUCCESS)
        status = TnDecodeIdentity(encoding.data, encoding.len, decoders, decoderCount, nullptr, identity);
    TnIdentityCommonName* cn = nullptr;
    if (status == TN_SUCCESS) status = TnGetIdentityParam(identity, TnIdentityParamCommonName, &cn);
    if (status == TN_SUCCESS) {
        // The decoded identity is destroyed before returning, so the record cannot keep cn->name.
        // The same bytes are located inside the encoding, which stays with the certificate.
        const void* at = memmem(encoding.data, encoding.len, cn->name, cn->length);
        if (!at) {
            status = TN_ERROR_UNKNOWN_DISTRICT;
        } else {
            record->idCommonName = static_cast<const char*>(at);
            record->idCommonNameLength = cn->length;
        }
    }
    if (status == TN_SUCCESS) {
        const Asn1TBSCertificate* tbs = cert->decoded->innerCert;
        // A subject without a common name is no failure: its fields just stay zero from the reset
        // above.
        if (FirstCommonName(libCtx, tbs->subject, &record->subjectCommonName, &record->subjectCommonNameLength)) {
            const void* at = std::memchr(record->subjectCommonName, '@', record->subjectCommonNameLength);
            if (at) {
                record->subjectDomain = static_cast<const char*>(at) + 1;
                record->subjectDomainLength = static_cast<uint32_t>(
                    record->subjectCommonName + record->subjectCommonNameLength - record->subjectDomain);
            }
        }
        FirstCommonName(libCtx, tbs->issuer, &record->issuerCommonName, &record->issuerCommonNameLength);
    }
    TnDistrictObject* district = nullptr;
    if (status == TN_SUCCESS)
        status = TarnDistrictObjectFromId(libCtx, cert->mpCtx, encoding.data, encoding.len, &district);
    if (status == TN_SUCCESS) {
        // Set before the attempt and cleared after success, so the reason remains only when
        // obtaining the parameters failed. Earlier failures leave it 0.
        record->failureReason = TN_VFY_FAIL_REASON_DIST_UNAVAILABLE;
        status = TnObtainIBEParams(district, static_cast<TnPolicyCtx*>(policy), static_cast<TnStorageCtx*>(storage),
                                   static_cast<TnTransportCtx*>(transport));
        if (status == TN_SUCCESS) {
            record->failureReason = 0;
            // Borrowed from the district, so filled in only when the district is going to be
            // returned.
            record->qualifiedName = district->qualifiedName;
            record->qualifiedNameLength = district->qualifiedNameLength;
        }
    }
    if (identity) TnDestroyIdentityObject(&identity);
    if (status != TN_SUCCESS) {
        if (district) TnDestroyDistrictObject(&district);
        TarnLogErrorFromContext(libCtx, cert, status, 0, 0u, kTarnModule, __func__, __LINE__, nullptr);
        return status;
    }
    *outDistrict = district;
    return TN_SUCCESS;
}
