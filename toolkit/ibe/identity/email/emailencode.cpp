// The e-mail schema: its encoder (key period and the version 1 and 2 schema bytes) and its decoder.
#include <cstring>
#include <string_view>

#include <openssl/objects.h>

#include "crypto/api/error.h"
#include "crypto/api/libctx.h"
#include "ibe/identity/encoding/encodeschema.h"
#include "ibe/identity/encoding/idasn1.h"
#include "ibe/identity/idobj.h"
#include "providers/time/tntime.h"
#include "tn/algorithm.h"
#include "tn/crypto.h"
#include "tn/memory.h"
#include "tn/symmetric.h"

// Converts an e-mail address with a time to the bytes of an identity schema and back. Encoding
// rounds the time down to the start of a key period, whose phase comes from a hash of the address,
// and writes that start with the address in the version 1 or version 2 layout. Decoding parses
// either layout into temporary ASN.1 structures, copies the address out, fills the identity and
// then repeats the same rounding to prove that the decoded start really begins a period. Both
// directions depend on KeyPeriodStart, so a change to its arithmetic alters what is written and
// what is accepted.
static constexpr const char* kTarnModule = "identity/email/emailencode";

namespace {

constexpr char kNotBefore[] = "notBefore";
constexpr char kId[] = "id";
// 2050-01-01 00:00:00 UTC: from here on a two-digit UTCTime year reads back as 19xx.
constexpr uint32_t kFirstSecondPastUtcTime = 2524608000u;

// An exact match: the lengths are compared first, so memcmp stays within both strings and "idx" or
// a shorter "i" does not pass for "id". A null string matches nothing.
bool StringIs(const ASN1_STRING* s, const char* text)
{
    size_t length = std::strlen(text);
    return s && static_cast<size_t>(ASN1_STRING_length(s)) == length &&
           std::memcmp(ASN1_STRING_get0_data(s), text, length) == 0;
}

// Version 1 is a list of two name and value pairs, one for the start time and one for the address.
// The time is text in an octet string and fills the whole utc array, the exact length that ReadV1
// demands.
int EncodeV1(TnLibCtx* lib, uint32_t keyStart, const TarnEmailValidity& email, unsigned char** outBytes,
             uint32_t* outLength)
{
    char utc[TARN_UTC_TIME_LENGTH];
    TarnSecondsToUTCTimeString(&keyStart, utc);
    Asn1AttributeListV1* list = Asn1AttributeListV1_new();
    int status = list ? TN_SUCCESS : TN_ERROR_MEMORY;
    // The names are stored without their terminating NUL, "notBefore" as 9 bytes, because StringIs
    // compares against strlen. A failing setter is reported as lack of memory.
    if (status == TN_SUCCESS &&
        (!ASN1_STRING_set(list->notBefore->id, kNotBefore, sizeof kNotBefore - 1) ||
         !ASN1_OCTET_STRING_set(list->notBefore->value, reinterpret_cast<const unsigned char*>(utc), sizeof utc) ||
         !ASN1_STRING_set(list->email->id, kId, sizeof kId - 1) ||
         !ASN1_OCTET_STRING_set(list->email->value, reinterpret_cast<const unsigned char*>(email.lowerAddress),
                                static_cast<int>(email.addressLength))))
        status = TN_ERROR_MEMORY;
    if (status == TN_SUCCESS) status = TARN_I2D_ALLOC(lib, list, Asn1AttributeListV1, outBytes, outLength);
    // Reached on success and failure alike; list is null here if its allocation failed.
    Asn1AttributeListV1_free(list);
    return status;
}

// Version 2 has two layers. The time and address are serialised first, and those bytes then become
// the value inside a wrapper that carries the schema id from the record.
int EncodeV2(TnLibCtx* lib, uint32_t keyStart, const TarnSchemaRecord& record, unsigned char** outBytes,
             uint32_t* outLength)
{
    Asn1EmailValueV2* value = Asn1EmailValueV2_new();
    int status = value ? TN_SUCCESS : TN_ERROR_MEMORY;
    if (status == TN_SUCCESS && !TarnSecondsToAsn1GenTime(value->notBefore, &keyStart)) status = TN_ERROR_MEMORY;
    if (status == TN_SUCCESS &&
        !ASN1_STRING_set(value->address, record.email.lowerAddress, static_cast<int>(record.email.addressLength)))
        status = TN_ERROR_MEMORY;
    unsigned char* inner = nullptr;
    uint32_t innerLength = 0;
    if (status == TN_SUCCESS) status = TARN_I2D_ALLOC(lib, value, Asn1EmailValueV2, &inner, &innerLength);
    Asn1EmailValueV2_free(value);
    if (status == TN_SUCCESS)
        status = TarnEncodeV2SchemaAlloc(lib, record.schemaId, record.schemaIdLength, inner, innerLength, outBytes,
                                         outLength);
    // The inner bytes are only needed while the wrapper is built. The pointer is still null when
    // an earlier step failed.
    TnFree(lib, &inner);
    return status;
}

// Logs the failure under the decoder's name and hands the same status back, so a caller can log
// and return in one statement.
int Decline(TnIdentityObject* identity, int status)
{
    TarnLogErrorFromContext(nullptr, identity, status, 0, TN_LOG_ORIGIN, kTarnModule, "TnIdentitySchemaDecode822Email",
                            __LINE__, nullptr);
    return status;
}

// The address and the key-period start of an encoding, from the version 1 schema.
int ReadV1(TnLibCtx* lib, const Asn1Identity* decoded, std::string_view* address, TnTime* time,
           Asn1AttributeListV1** holder)
{
    // In version 1 the schema bytes do not name their own type. The profile list does, and it must
    // hold exactly one entry, the e-mail OID.
    if (!decoded->profiles || sk_ASN1_OBJECT_num(decoded->profiles) != 1) return TN_ERROR_INVALID_ENCODING;
    const ASN1_OBJECT* profile = sk_ASN1_OBJECT_value(decoded->profiles, 0);
    if (OBJ_length(profile) != sizeof kTarnEmailSchemaOid ||
        std::memcmp(OBJ_get0_data(profile), kTarnEmailSchemaOid, sizeof kTarnEmailSchemaOid) != 0)
        return TN_ERROR_INVALID_ENCODING;
    // The parser advances p past what it consumed, which lets the check below detect trailing
    // bytes.
    const unsigned char* p = decoded->schema->data;
    Asn1AttributeListV1* list = d2i_Asn1AttributeListV1(nullptr, &p, decoded->schema->length);
    if (!list) return TN_ERROR_INVALID_ENCODING;
    *holder = list;
    // By now the list is stored in *holder, so the early returns from here on leave it for the
    // caller to free.
    if (p != decoded->schema->data + decoded->schema->length || !StringIs(list->notBefore->id, kNotBefore) ||
        !StringIs(list->email->id, kId) || ASN1_STRING_length(list->notBefore->value) != TARN_UTC_TIME_LENGTH)
        return TN_ERROR_INVALID_ENCODING;
    // The conversion is given no length, so the length check above has to come first.
    int status =
        TarnConvertUTCToTnTime(lib, reinterpret_cast<const char*>(ASN1_STRING_get0_data(list->notBefore->value)), time);
    if (status != TN_SUCCESS) return status;
    *address = std::string_view(reinterpret_cast<const char*>(ASN1_STRING_get0_data(list->email->value)),
                                static_cast<size_t>(ASN1_STRING_length(list->email->value)));
    return TN_SUCCESS;
}

// Reads the two layers that EncodeV2 writes. Both parsed structures go to the caller through
// schema and value, even on failure, and the caller must free them after it is done with address.
int ReadV2(TnLibCtx* lib, const Asn1Identity* decoded, std::string_view* address, TnTime* time, Asn1SchemaV2** schema,
           Asn1EmailValueV2** value)
{
    // Version 2 names the schema by the OID inside the schema bytes, so a separate profile list is
    // refused rather than ignored.
    if (decoded->profiles) return TN_ERROR_INVALID_ENCODING;
    const unsigned char* p = decoded->schema->data;
    *schema = d2i_Asn1SchemaV2(nullptr, &p, decoded->schema->length);
    if (!*schema || p != decoded->schema->data + decoded->schema->length) return TN_ERROR_INVALID_ENCODING;
    // A well-formed wrapper with another OID is an unknown schema, not an invalid encoding; ReadV1
    // makes no such distinction.
    const Asn1ObjectId* oid = (*schema)->oid;
    if (oid->length != sizeof kTarnEmailSchemaOid ||
        std::memcmp(oid->data, kTarnEmailSchemaOid, sizeof kTarnEmailSchemaOid) != 0)
        return TN_ERROR_UNKNOWN_SCHEMA;
    const ASN1_OCTET_STRING* inner = (*schema)->value;
    p = ASN1_STRING_get0_data(inner);
    *value = d2i_Asn1EmailValueV2(nullptr, &p, ASN1_STRING_length(inner));
    // The inner value must also fill its octet string completely, just as the wrapper must fill
    // the schema bytes.
    if (!*value || p != ASN1_STRING_get0_data(inner) + ASN1_STRING_length(inner)) return TN_ERROR_INVALID_ENCODING;
    int status =
        TarnConvertGenTimeToTnTime(lib, reinterpret_cast<const char*>(ASN1_STRING_get0_data((*value)->notBefore)),
                                   static_cast<uint32_t>(ASN1_STRING_length((*value)->notBefore)), time);
    if (status != TN_SUCCESS) return status;
    *address = std::string_view(reinterpret_cast<const char*>(ASN1_STRING_get0_data((*value)->address)),
                                static_cast<size_t>(ASN1_STRING_length((*value)->address)));
    return TN_SUCCESS;
}

}  // namespace

// Spreads the period changes of different addresses over the period. The first SHA-1 byte modulo
// segments picks a slot, and the offset is that slot times the slot length. With a period of
// 604800, 7 segments and a first byte of 200, the slot is 4 and the offset 4 * 86400 = 345600.
// segments must not be zero, and one byte can reach at most 256 slots. The hash covers the exact
// bytes, so a change of letter case can move the offset.
int DetermineOffset(TnLibCtx* libCtx, const char* lowerAddress, uint32_t length, uint32_t period, uint32_t segments,
                    uint32_t* outOffset)
{
    TnAlgorithmObject* sha1 = nullptr;
    unsigned char digest[20] = {};
    uint32_t digestLength = 0;
    int status = TnCreateAlgorithmObject(libCtx, TnAlgorithmImplSHA1, nullptr, &sha1);
    if (status == TN_SUCCESS) status = TnDigestInit(sha1);
    if (status == TN_SUCCESS)
        status = TnDigestFinal(sha1, reinterpret_cast<const unsigned char*>(lowerAddress), length, digest,
                               sizeof digest, &digestLength);
    // The digest object is released before the status is examined, so that a failed hash does not
    // leak it.
    if (sha1) TnDestroyAlgorithmObject(&sha1);
    if (status != TN_SUCCESS) {
        TARN_LOG_APPEND(libCtx, nullptr, status);
        return status;
    }
    *outOffset = (digest[0] % segments) * (period / segments);
    return TN_SUCCESS;
}

namespace {

// The start of the key period that holds the identity's time (TN_ERROR_INVALID_TIME before the
// first period of its address).
int KeyPeriodStart(TnIdentityObject* identity, const TarnEmailValidity& email, uint32_t* outStart)
{
    TnLibCtx* lib = identity->header.libCtx;
    uint32_t offset = 0;
    int status =
        DetermineOffset(lib, email.lowerAddress, email.addressLength, email.info.period, email.info.segments, &offset);
    if (status != TN_SUCCESS) {
        TARN_LOG_APPEND(lib, identity, status);
        return status;
    }
    // Periods are counted from the base plus the address's offset. With base 1000, offset 300,
    // period 500 and time 2000, the first period starts at 1300, one whole period has passed, and
    // the result is 1800.
    uint32_t start = email.baseSeconds + offset;
    // The rounding below counts whole periods since start, so it needs a time that is not before
    // it.
    if (email.timeSeconds < start) {
        TARN_LOG_ORIGIN(lib, identity, TN_ERROR_INVALID_TIME);
        return TN_ERROR_INVALID_TIME;
    }
    *outStart = start + email.info.period * ((email.timeSeconds - start) / email.info.period);
    return TN_SUCCESS;
}

// Sets the decoded address and key-period start. The encoding names the start of its period but
// not the validity it was written under: that is the one the caller stated for the decoding, else
// the default. A start that begins no period of that validity for the address is no encoding any
// encoder writes (it would decode to an identity that encodes to other bytes): the identity is left
// empty and TN_ERROR_INVALID_ENCODING returned.
int SetDecodedEmail(TnIdentityObject* identity, const char* address, const TnTime& start)
{
    TnEmailValidityInfo validity{address, start, {}, 0, 0};
    // A nonzero decodingPeriod marks that the caller stated a validity; base, period and segments
    // are then taken together from the identity.
    if (identity->decodingPeriod) {
        validity.validityBase = identity->decodingBase;
        validity.period = identity->decodingPeriod;
        validity.segments = identity->decodingSegments;
    } else {
        TarnGetDefaultValidityBase(&validity.validityBase, nullptr, &validity.period, &validity.segments);
    }
    TnLibCtx* lib = identity->header.libCtx;
    // A real calendar time before the validity's base begins no period of it.
    if (TarnIsValidTime(lib, &start) == TN_SUCCESS && TarnCompareTnTime(lib, &validity.validityBase, 0, &start, 0) > 0)
        return TN_ERROR_INVALID_ENCODING;
    // This call fills identity->schema, which the following check reads back.
    int status = TnIdentityParam822EmailValidity(identity, &validity, TN_CODE_IDENTITY_SET);
    if (status != TN_SUCCESS) return status;
    uint32_t keyStart = 0;
    status = KeyPeriodStart(identity, *identity->schema->validity, &keyStart);
    // Rounding leaves a true period start unchanged. If periods start at 1300 and 1800, a decoded
    // 1800 passes, while 1900 rounds to 1800 and is refused.
    if (status == TN_SUCCESS && keyStart != identity->schema->validity->timeSeconds) status = TN_ERROR_INVALID_ENCODING;
    // A start before the first period is a defect of the encoding here, not of a time the caller
    // chose.
    if (status == TN_ERROR_INVALID_TIME) status = TN_ERROR_INVALID_ENCODING;
    if (status != TN_SUCCESS) {
        // The identity was already filled above, so a rejection has to undo that.
        identity->schema->destroy(lib, &identity->schema);
        identity->selector = 0;
    }
    return status;
}

}  // namespace

// version is both input and output: it arrives as a set of permitted encoding bits and leaves as
// the single one chosen. The record also receives the period start, which is set before the
// version is settled and so stays set if encoding then fails.
int EncodeSchemaEmailAlloc(TnIdentityObject* identity, TarnSchemaRecord* record, uint32_t* version,
                           unsigned char** outBytes, uint32_t* outLength)
{
    TnLibCtx* lib = identity->header.libCtx;
    const TarnEmailValidity& email = *record->validity;
    uint32_t keyStart = 0;
    int status = KeyPeriodStart(identity, email, &keyStart);
    if (status != TN_SUCCESS) return status;
    TarnSecondsToTnTime(keyStart, &record->keyPeriodStart);

    // Version 2 wins when both bits are present. With neither bit, *version keeps its value and
    // the version 2 writer is used below.
    if (*version & TN_IDENTITY_ENCODING_V2)
        *version = TN_IDENTITY_ENCODING_V2;
    else if (*version & TN_IDENTITY_ENCODING_V1)
        *version = TN_IDENTITY_ENCODING_V1;
    // Version 1 carries the start as UTCTime, whose two-digit year cannot name 2050 or later: the
    // encoding would read back as another period, so it is not written.
    if (*version == TN_IDENTITY_ENCODING_V1 && keyStart >= kFirstSecondPastUtcTime) {
        TarnLogErrorFromContext(nullptr, identity, TN_ERROR_INVALID_TIME, 0, TN_LOG_ORIGIN, kTarnModule,
                                "EncodeSchemaEmailAlloc", __LINE__,
                                "a key period from 2050 on needs identity encoding version 2 or 4");
        return TN_ERROR_INVALID_TIME;
    }
    status = *version == TN_IDENTITY_ENCODING_V1 ? EncodeV1(lib, keyStart, email, outBytes, outLength)
                                                 : EncodeV2(lib, keyStart, *record, outBytes, outLength);
    if (status != TN_SUCCESS) TARN_LOG_ORIGIN(lib, identity, status);
    return status;
}

// One entry point serves two requests, and code decides what info points to: an OID list to be
// filled for registration, or a parsed Asn1Identity for decoding. Other codes are declined.
int TnIdentitySchemaDecode822Email(void* object, void* info, int code)
{
    auto* identity = static_cast<TnIdentityObject*>(object);
    // Registration uses the object only to find the library context, so it is handled before the
    // check that the object is an identity.
    if (code == TN_SCHEMA_REGISTER_OID) {
        auto* list = static_cast<TnSchemaOidList*>(info);
        TnLibCtx* lib = TarnObjectLibCtx(identity);
        if (!list) return Decline(identity, TN_ERROR_NULL_ARG);
        int status = TarnCopyOidToList(lib, kTarnEmailSchemaOid, sizeof kTarnEmailSchemaOid, list->slots, list->count);
        if (status != TN_SUCCESS) TARN_LOG_APPEND(lib, nullptr, status);
        return status;
    }
    if (code != TN_SCHEMA_DECODE) return Decline(identity, TN_ERROR_INVALID_TYPE);
    auto* decoded = static_cast<const Asn1Identity*>(info);
    // This must precede the read of identity->header below.
    if (!TarnIsKind(identity, TN_KIND_IDENTITY) || !decoded) return Decline(identity, TN_ERROR_NULL_ARG);
    TnLibCtx* lib = identity->header.libCtx;

    std::string_view address;
    TnTime time{};
    uint32_t version = 0;
    // These start as null because only the reader for the version found fills its own, while all
    // three are freed below.
    Asn1AttributeListV1* listV1 = nullptr;
    Asn1SchemaV2* schemaV2 = nullptr;
    Asn1EmailValueV2* valueV2 = nullptr;
    int status = TN_SUCCESS;
    // An absent version field means version 1. A field that is present must be one byte with the
    // value 2, so an explicit 1 is refused.
    if (!decoded->version) {
        version = TN_IDENTITY_ENCODING_V1;
        status = ReadV1(lib, decoded, &address, &time, &listV1);
    } else if (ASN1_STRING_length(decoded->version) == 1 && ASN1_INTEGER_get(decoded->version) == 2) {
        version = TN_IDENTITY_ENCODING_V2;
        status = ReadV2(lib, decoded, &address, &time, &schemaV2, &valueV2);
    } else {
        status = TN_ERROR_INVALID_ENCODING;
    }
    // The address becomes a NUL-terminated common name: an embedded NUL would cut it short of
    // the bytes the encoding names.
    if (status == TN_SUCCESS && (address.empty() || address.find('\0') != std::string_view::npos))
        status = TN_ERROR_INVALID_ENCODING;
    char* text = nullptr;
    if (status == TN_SUCCESS) {
        // One extra byte holds the terminator, which the decoded string does not supply.
        text = static_cast<char*>(TarnAlloc(lib, address.size() + 1, 0, __func__, __LINE__));
        if (!text) status = TN_ERROR_MEMORY;
    }
    if (status == TN_SUCCESS) {
        std::memcpy(text, address.data(), address.size());
        text[address.size()] = '\0';
    }
    // address points into the decoded structures: they go only once it is copied.
    Asn1AttributeListV1_free(listV1);
    Asn1SchemaV2_free(schemaV2);
    Asn1EmailValueV2_free(valueV2);
    if (status != TN_SUCCESS) {
        TnFree(lib, &text);
        return Decline(identity, status);
    }
    status = SetDecodedEmail(identity, text, time);
    TnFree(lib, &text);
    // A start that fails the period comparison comes back without a log entry of its own, so it is
    // logged here. Other failures are appended to the log.
    if (status == TN_ERROR_INVALID_ENCODING) return Decline(identity, status);
    if (status != TN_SUCCESS) {
        TARN_LOG_APPEND(lib, identity, status);
        return status;
    }
    // SetDecodedEmail has shown that time equals the computed period start, so it can be recorded
    // as such. The version is cached only once the whole decoding has succeeded.
    identity->schema->keyPeriodStart = time;
    identity->cachedVersion = version;
    return TN_SUCCESS;
}
