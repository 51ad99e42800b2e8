// Identity decoding: Asn1Identity through the schema decoders into an empty identity, and the
// district name of an encoding.
#include <openssl/crypto.h>

#include <cstring>

#include "crypto/api/error.h"
#include "crypto/api/libctx.h"
#include "ibe/district/distobj.h"
#include "ibe/identity/encoding/idasn1.h"
#include "ibe/identity/idobj.h"
#include "tn/memory.h"

// Turns DER bytes into a filled identity, or extracts just the district name from them. Both paths
// start with DecodeStructure, which parses and insists on canonical DER, and use DistrictText to
// build the name. For a full decode, RunDecoders first lets the schema decoders fill the identity,
// then a district object is created and named, and last the bytes read are stored as the cached
// encoding. The Tn functions check arguments and pass on to their Tarn counterparts, which rely on
// those checks. A separate helper collects distinct OIDs in a fixed array of slots.
static constexpr const char* kTarnModule = "identity/encoding/decodeid";

namespace {

// Longest decimal text of a 32-bit serial plus the '#'.
constexpr uint32_t kSerialTextMax = 11;

// On success the caller owns *outValue and must free it. Bytes after the structure are tolerated;
// outConsumed tells how many belong to it.
int DecodeStructure(const unsigned char* encoding, uint32_t length, Asn1Identity** outValue, uint32_t* outConsumed)
{
    const unsigned char* p = encoding;
    // d2i takes a signed long, which has 32 bits on some platforms, so larger lengths are capped
    // instead of turning negative.
    long available = length > 0x7FFFFFFFu ? 0x7FFFFFFF : static_cast<long>(length);
    Asn1Identity* value = d2i_Asn1Identity(nullptr, &p, available);
    if (!value) return TN_ERROR_INVALID_ENCODING;
    // The template decoder also takes forms DER does not allow (a primitive SEQUENCE tag, longer
    // integers and lengths than needed); an identity read that way would answer other bytes than
    // it was read from, so only the one DER form of what was read is taken.
    const auto consumed = static_cast<size_t>(p - encoding);
    // A null der makes i2d allocate the buffer itself, which is why it is released with
    // OPENSSL_free below.
    unsigned char* der = nullptr;
    const int derLength = i2d_Asn1Identity(value, &der);
    // The sign is tested before the cast, and the lengths before memcmp, so neither an error
    // result nor a shorter re-encoding is compared. A length of 5 written as 81 05 instead of 05
    // re-encodes one byte shorter and is refused.
    const bool canonical =
        derLength > 0 && static_cast<size_t>(derLength) == consumed && std::memcmp(der, encoding, consumed) == 0;
    OPENSSL_free(der);
    if (!canonical) {
        Asn1Identity_free(value);
        return TN_ERROR_INVALID_ENCODING;
    }
    *outValue = value;
    *outConsumed = static_cast<uint32_t>(consumed);
    return TN_SUCCESS;
}

// "district" or "district#serial" (serialNum present) as a new NUL-terminated text.
int DistrictText(TnLibCtx* lib, const Asn1Identity* value, char** outText, uint32_t* outLength)
{
    int nameLength = ASN1_STRING_length(value->district);
    // The name travels as a NUL-terminated text: an embedded NUL would name another district.
    if (nameLength <= 0 || std::memchr(ASN1_STRING_get0_data(value->district), 0, static_cast<size_t>(nameLength)))
        return TN_ERROR_INVALID_ENCODING;
    char serialText[kSerialTextMax + 1] = {};
    uint32_t serialLength = 0;
    if (value->serialNum) {
        // A negative INTEGER has a type of its own in OpenSSL, so the type test turns it away; the
        // range test then refuses 4294967296 and above.
        uint64_t serial = 0;
        // A serial is an unsigned 32-bit number; anything else cannot name a parameter generation.
        if (ASN1_STRING_type(value->serialNum) != V_ASN1_INTEGER ||
            ASN1_INTEGER_get_uint64(&serial, value->serialNum) != 1 || serial > 0xFFFFFFFFu)
            return TN_ERROR_INVALID_ENCODING;
        serialText[0] = '#';
        char digits[kSerialTextMax] = {};
        uint32_t count = 0;
        // The digits come out lowest first and are reversed below: 305 gives 5, 0, 3 and ends as
        // "#305" with serialLength 4. The test sits at the end of the loop so that serial 0 still
        // yields "#0".
        do {
            digits[count++] = static_cast<char>('0' + serial % 10);
            serial /= 10;
        } while (serial);
        for (uint32_t i = 0; i < count; ++i) serialText[1 + i] = digits[count - 1 - i];
        serialLength = 1 + count;
    }
    // The total leaves out the NUL, and so does *outLength; the allocation adds one byte for it.
    uint32_t total = static_cast<uint32_t>(nameLength) + serialLength;
    auto* text = static_cast<char*>(TarnAlloc(lib, total + 1, 0, __func__, __LINE__));
    if (!text) return TN_ERROR_MEMORY;
    std::memcpy(text, ASN1_STRING_get0_data(value->district), static_cast<size_t>(nameLength));
    std::memcpy(text + nameLength, serialText, serialLength);
    text[total] = '\0';
    *outText = text;
    *outLength = total;
    return TN_SUCCESS;
}

// Tries the decoders in list order until one takes the value. If they all decline, the last
// refusal is returned; a list of nothing but null entries gives TN_ERROR_INVALID_ENCODING. The
// index reported counts null entries too, so it matches the caller's list.
int RunDecoders(TnIdentityObject* identity, Asn1Identity* value, TnSchemaDecoder* decoders, uint32_t count,
                uint32_t* outIndex)
{
    int status = TN_ERROR_INVALID_ENCODING;
    for (uint32_t i = 0; i < count; ++i) {
        if (!decoders[i]) continue;
        status = decoders[i](identity, value, TN_SCHEMA_DECODE);
        // These two codes mean the value may belong to another decoder. Other failures, such as
        // lack of memory, end the search at once so that a later decoder cannot hide them.
        if (status == TN_ERROR_INVALID_ENCODING || status == TN_ERROR_UNKNOWN_SCHEMA) continue;
        if (status == TN_SUCCESS && outIndex) *outIndex = i;
        return status;
    }
    return status;
}

}  // namespace

int TarnDecodeIdentity(const unsigned char* encoding, uint32_t encodingLength, TnSchemaDecoder* decoders,
                       uint32_t decoderCount, uint32_t* outIndex, TnIdentityObject* identity)
{
    TnLibCtx* lib = identity->header.libCtx;
    // The failure path further down clears the identity's content, so one that already holds
    // something has to be turned away before that can happen.
    int status = TarnIsIdentityObjectEmpty(identity);
    if (status != TN_SUCCESS) {
        TARN_LOG_APPEND(lib, identity, status);
        return status;
    }
    Asn1Identity* value = nullptr;
    uint32_t consumed = 0;
    status = DecodeStructure(encoding, encodingLength, &value, &consumed);
    if (status != TN_SUCCESS) {
        TARN_LOG_ORIGIN(lib, identity, status);
        return status;
    }
    // Kept in a local so that the caller's outIndex is written only after the whole decode has
    // succeeded.
    uint32_t index = 0;
    status = RunDecoders(identity, value, decoders, decoderCount, &index);
    char* name = nullptr;
    uint32_t nameLength = 0;
    if (status == TN_SUCCESS) status = DistrictText(lib, value, &name, &nameLength);
    // The name is a separate copy and the decoders have run, so the parsed structure can go here
    // on success and failure alike.
    Asn1Identity_free(value);
    if (status == TN_SUCCESS) {
        status = identity->mpCtx
                     ? TnCreateDistrictObject(lib, TnDistrictImplMpCtx, identity->mpCtx, &identity->district)
                     : TnCreateDistrictObject(lib, nullptr, nullptr, &identity->district);
    }
    // The qualified form is used because the text may carry a "#serial" suffix.
    if (status == TN_SUCCESS) status = TnSetDistrictParam(identity->district, TnDistrictParamQualifiedName, name);
    TnFree(lib, &name);
    if (status == TN_SUCCESS) {
        // Just the consumed bytes are kept, so data that followed the structure does not become
        // part of the identity's encoding.
        identity->encoding = static_cast<unsigned char*>(TarnDupBytes(lib, encoding, consumed, 0, __func__, __LINE__));
        if (!identity->encoding) status = TN_ERROR_MEMORY;
        identity->encodingLength = consumed;
    }
    if (status != TN_SUCCESS) {
        // Bad input leaves the identity as empty as it came.
        TarnClearIdentityContent(identity);
        TARN_LOG_APPEND(lib, identity, status);
        return status;
    }
    if (outIndex) *outIndex = index;
    return TN_SUCCESS;
}

int TnDecodeIdentity(const unsigned char* encoding, uint32_t encodingLength, TnSchemaDecoder* decoders,
                     uint32_t decoderCount, uint32_t* outIndex, TnIdentityObject* identity)
{
    if (!identity || !encoding) {
        TARN_LOG_ORIGIN(nullptr, TarnIsObject(identity) ? identity : nullptr, TN_ERROR_NULL_ARG);
        return TN_ERROR_NULL_ARG;
    }
    if (!TarnIsKind(identity, TN_KIND_IDENTITY)) {
        TARN_LOG_ORIGIN(nullptr, TarnIsObject(identity) ? identity : nullptr, TN_ERROR_INVALID_ID_OBJ);
        return TN_ERROR_INVALID_ID_OBJ;
    }
    TnLibCtx* lib = identity->header.libCtx;
    void** list = reinterpret_cast<void**>(decoders);
    // A count without a list means nothing, so it is zeroed. The support check receives both by
    // address and may change them, hence the test for an empty list comes after it.
    uint32_t count = decoders ? decoderCount : 0;
    int status = TarnCheckSupportObjects(lib, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                         &list, &count);
    if (status == TN_SUCCESS && (!list || count == 0)) status = TN_ERROR_NO_SCHEMA_DECODERS;
    if (status != TN_SUCCESS) {
        TARN_LOG_ORIGIN(lib, identity, status);
        return status;
    }
    status = TarnDecodeIdentity(encoding, encodingLength, reinterpret_cast<TnSchemaDecoder*>(list), count, outIndex,
                                identity);
    if (status != TN_SUCCESS) TARN_LOG_APPEND(lib, identity, status);
    return status;
}

// *outLength includes the NUL and is set whether or not the buffer fits. For "example.com#305" it
// is 16, so a 15-byte buffer is refused. A null output serves as a size query.
int TarnDecodeIdentityDistrict(TnLibCtx* libCtx, const unsigned char* encoding, uint32_t encodingLength, char* output,
                               uint32_t outputSize, uint32_t* outLength)
{
    Asn1Identity* value = nullptr;
    uint32_t consumed = 0;
    int status = DecodeStructure(encoding, encodingLength, &value, &consumed);
    char* text = nullptr;
    uint32_t length = 0;
    if (status == TN_SUCCESS) status = DistrictText(libCtx, value, &text, &length);
    Asn1Identity_free(value);
    if (status != TN_SUCCESS) {
        TARN_LOG_ORIGIN(libCtx, nullptr, status);
        return status;
    }
    *outLength = length + 1;
    if (!output || outputSize < length + 1) {
        status = TN_ERROR_BUFFER_TOO_SMALL;
    } else {
        std::memcpy(output, text, length + 1);
    }
    TnFree(libCtx, &text);
    return status;
}

int TnDecodeIdentityDistrict(TnLibCtx* libCtx, const unsigned char* encoding, uint32_t encodingLength, char* output,
                             uint32_t outputSize, uint32_t* outLength)
{
    if (!libCtx || !encoding || !outLength) {
        TARN_LOG_ORIGIN(TarnIsLibCtx(libCtx) ? libCtx : nullptr, nullptr, TN_ERROR_NULL_ARG);
        return TN_ERROR_NULL_ARG;
    }
    if (!TarnIsLibCtx(libCtx)) {
        TARN_LOG_ORIGIN(nullptr, nullptr, TN_ERROR_INVALID_LIB_CTX);
        return TN_ERROR_INVALID_LIB_CTX;
    }
    int status = TarnDecodeIdentityDistrict(libCtx, encoding, encodingLength, output, outputSize, outLength);
    // A buffer that is too small is the normal answer to a size query, so it is returned without a
    // log entry.
    if (status != TN_SUCCESS && status != TN_ERROR_BUFFER_TOO_SMALL) TARN_LOG_APPEND(libCtx, nullptr, status);
    return status;
}

// Adds an OID unless an equal one is found first, so a duplicate succeeds without taking a slot.
// The scan stops at the first free slot, which means slots must be filled from the front for
// duplicates to be noticed. A null array and a full one both end in TN_ERROR_INVALID_INPUT.
int TarnCopyOidToList(TnLibCtx* libCtx, const unsigned char* oid, uint32_t oidLength, TnItem* slots, uint32_t slotCount)
{
    for (uint32_t i = 0; slots && i < slotCount; ++i) {
        TnItem& slot = slots[i];
        if (slot.data) {
            if (slot.len == oidLength && std::memcmp(slot.data, oid, oidLength) == 0) return TN_SUCCESS;
            continue;
        }
        slot.data = static_cast<unsigned char*>(TarnDupBytes(libCtx, oid, oidLength, 0, __func__, __LINE__));
        if (!slot.data) {
            TARN_LOG_ORIGIN(libCtx, nullptr, TN_ERROR_MEMORY);
            return TN_ERROR_MEMORY;
        }
        // The length is set only once the copy exists, so a failed allocation leaves the slot
        // free.
        slot.len = oidLength;
        return TN_SUCCESS;
    }
    TARN_LOG_ORIGIN(libCtx, nullptr, TN_ERROR_INVALID_INPUT);
    return TN_ERROR_INVALID_INPUT;
}
