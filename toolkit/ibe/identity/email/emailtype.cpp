// The e-mail Params of identity objects and the e-mail schema record.
#include <cstring>

#include "crypto/api/error.h"
#include "crypto/api/libctx.h"
#include "ibe/identity/idobj.h"
#include "providers/time/tntime.h"
#include "tn/memory.h"

// Sets and reads the e-mail data of an identity object through Param functions that take the
// object, an info pointer and a set or get code. CheckCode vets object and code first. A set then
// goes through SetEmailValidity, which checks the input, builds one self-contained schema record
// and hangs it on identity->schema; a get hands out a pointer into that record. The record carries
// its own encoder and destroy functions, so other identity code can use it without knowing the
// schema. The decoding Param leaves the schema alone and stores validity settings in an identity
// that is still empty.
static constexpr const char* kTarnModule = "identity/email/emailtype";

namespace {

constexpr uint32_t kMaxSegments = 52;

// The record and both address texts share one allocation, so this single free releases them
// together.
void DestroySchemaRecord(TnLibCtx* libCtx, TarnSchemaRecord** record)
{
    TnFree(libCtx, record);
}

// Logs and returns the same code, so a failed check can end in one return statement. The function
// name is passed in so that the log names the Param that was called.
int Refuse(TnIdentityObject* identity, const char* function)
{
    TarnLogErrorFromContext(nullptr, identity, TN_ERROR_INVALID_ASSOCIATED_INFO, 0, TN_LOG_ORIGIN, kTarnModule,
                            function, __LINE__, nullptr);
    return TN_ERROR_INVALID_ASSOCIATED_INFO;
}

int CheckCode(void* object, int code)
{
    if (!TarnIsKind(object, TN_KIND_IDENTITY)) return TN_ERROR_INVALID_ID_OBJ;
    if (code != TN_CODE_IDENTITY_SET && code != TN_CODE_IDENTITY_GET) return TN_ERROR_INVALID_TYPE;
    return TN_SUCCESS;
}

// The new record is finished before the identity is touched, so a refusal or a failed allocation
// leaves the earlier schema and cached encoding as they were. Once the record is allocated, an
// early return has to free it first.
int SetEmailValidity(TnIdentityObject* identity, const TnEmailValidityInfo* info, const char* function)
{
    TnLibCtx* lib = identity->header.libCtx;
    if (!info || !info->address) return Refuse(identity, function);
    if (TarnIsValidTime(lib, &info->time) != TN_SUCCESS || TarnIsValidTime(lib, &info->validityBase) != TN_SUCCESS)
        return Refuse(identity, function);
    if (TarnCompareTnTime(lib, &info->validityBase, 0, &info->time, 0) > 0) return Refuse(identity, function);
    // An all-zero time is earlier than any base; the comparison above lets it through only when
    // the base is zero too.
    uint32_t baseSeconds = 0;
    if (TarnConvertTimeToSeconds(lib, &info->validityBase, &baseSeconds) != TN_SUCCESS)
        return Refuse(identity, function);
    // A period must have at least one unit for each segment: period 7 with 7 segments passes,
    // period 7 with 8 is refused.
    if (info->period == 0 || info->segments == 0 || info->segments > kMaxSegments || info->segments > info->period)
        return Refuse(identity, function);

    size_t length = lib->memory->textLength(info->address);
    if (length == 0 || length > 0xFFFF) return Refuse(identity, function);
    size_t size = sizeof(TarnSchemaRecord) + 2 * (length + 1);
    auto* record = static_cast<TarnSchemaRecord*>(TarnAllocZero(lib, size, 0, function, __LINE__));
    if (!record) {
        TarnLogErrorFromContext(nullptr, identity, TN_ERROR_MEMORY, 0, TN_LOG_ORIGIN, kTarnModule, function, __LINE__,
                                nullptr);
        return TN_ERROR_MEMORY;
    }
    char* address = reinterpret_cast<char*>(record + 1);
    char* lower = address + length + 1;
    std::memcpy(address, info->address, length);
    // The cast to unsigned char keeps bytes above 0x7F from reaching toLower as negative numbers.
    for (size_t i = 0; i < length; ++i)
        lower[i] = static_cast<char>(lib->memory->toLower(static_cast<unsigned char>(info->address[i])));
    TarnEmailValidity& email = record->email;
    email.info.address = address;
    email.info.validityBase = info->validityBase;
    email.info.period = info->period;
    email.info.segments = info->segments;
    email.baseSeconds = baseSeconds;
    email.lowerAddress = lower;
    email.addressLength = static_cast<uint32_t>(length);
    email.info.time = info->time;
    if (TarnConvertTimeToSeconds(lib, &info->time, &email.timeSeconds) != TN_SUCCESS) {
        TnFree(lib, &record);
        return Refuse(identity, function);
    }
    const char* at = static_cast<const char*>(std::memchr(lower, '@', length));
    if (!at) {
        TnFree(lib, &record);
        return Refuse(identity, function);
    }
    email.atIndex = static_cast<uint32_t>(at - lower);
    std::memcpy(record->idBytes, kTarnEmailSchemaOid, sizeof record->idBytes);
    // schemaId, validity and the address texts point inside the record itself, so a bytewise copy
    // of the record would still refer to the old block.
    record->schemaId = record->idBytes;
    record->schemaIdLength = sizeof record->idBytes;
    record->validity = &record->email;
    record->commonName = TnIdentityCommonName{lower, email.addressLength};
    record->param = TnIdentityParam822EmailValidity;
    record->encoder = EncodeSchemaEmailAlloc;
    record->destroy = DestroySchemaRecord;
    // A second address replaces the first; what was derived from the first goes with it.
    if (identity->schema) {
        // The old record is released through its own destroy function, as it may belong to another
        // schema. If the encoding stayed, TnEncodeIdentity could answer from the cache with the
        // old address.
        identity->schema->destroy(lib, &identity->schema);
        TarnClearIdentityEncoding(identity);
    }
    identity->schema = record;
    identity->selector = 1;
    TarnSetConfigured(identity);
    return TN_SUCCESS;
}

}  // namespace

// The result points into the identity's own record and is not a copy: the caller must not free it,
// and setting a new address makes it dangle.
int TarnIdentityGet822Email(TnIdentityObject* identity, TnEmailValidityInfo** outInfo)
{
    TarnSchemaRecord* record = identity->schema;
    if (!record || record->schemaIdLength != sizeof kTarnEmailSchemaOid ||
        std::memcmp(record->schemaId, kTarnEmailSchemaOid, sizeof kTarnEmailSchemaOid) != 0) {
        TARN_LOG_ORIGIN(nullptr, identity, TN_ERROR_GET_INFO_UNAVAILABLE);
        return TN_ERROR_GET_INFO_UNAVAILABLE;
    }
    // Once an encoding is held, the start of the key period is reported instead of the time that
    // was set. It is written into the record, so the earlier value is gone afterwards.
    if (identity->encoding) record->validity->info.time = record->keyPeriodStart;
    *outInfo = &record->validity->info;
    return TN_SUCCESS;
}

// The code decides what info is: for a get, the address of a pointer to fill; for a set, the
// structure to read.
int TnIdentityParam822EmailValidity(void* object, void* info, int code)
{
    auto* identity = static_cast<TnIdentityObject*>(object);
    int status = CheckCode(object, code);
    if (status == TN_SUCCESS && code == TN_CODE_IDENTITY_GET)
        status = TarnIdentityGet822Email(identity, static_cast<TnEmailValidityInfo**>(info));
    else if (status == TN_SUCCESS)
        status = SetEmailValidity(identity, static_cast<const TnEmailValidityInfo*>(info), __func__);
    return status;
}

int TnIdentityParamDecodingValidity(void* object, void* info, int code)
{
    auto* identity = static_cast<TnIdentityObject*>(object);
    int status = CheckCode(object, code);
    if (status != TN_SUCCESS) return status;
    if (code == TN_CODE_IDENTITY_GET) {
        TARN_LOG_ORIGIN(nullptr, identity, TN_ERROR_INVALID_GET);
        return TN_ERROR_INVALID_GET;
    }
    status = TarnIsIdentityObjectEmpty(identity);
    if (status != TN_SUCCESS) return status;
    TnLibCtx* lib = identity->header.libCtx;
    auto* given = static_cast<const TnEmailValidityInfo*>(info);
    uint32_t baseSeconds = 0;
    // The null test must come first because the others read through given. Address and time are
    // not looked at here, so they need not be filled in.
    if (!given || TarnIsValidTime(lib, &given->validityBase) != TN_SUCCESS ||
        TarnConvertTimeToSeconds(lib, &given->validityBase, &baseSeconds) != TN_SUCCESS || given->period == 0 ||
        given->segments == 0 || given->segments > kMaxSegments || given->segments > given->period)
        return Refuse(identity, __func__);
    identity->decodingBase = given->validityBase;
    identity->decodingPeriod = given->period;
    identity->decodingSegments = given->segments;
    return TN_SUCCESS;
}

int TnIdentityParam822Email(void* object, void* info, int code)
{
    auto* identity = static_cast<TnIdentityObject*>(object);
    int status = CheckCode(object, code);
    if (status != TN_SUCCESS) return status;
    if (code == TN_CODE_IDENTITY_GET)
        return TarnIdentityGet822Email(identity, static_cast<TnEmailValidityInfo**>(info));
    auto* given = static_cast<const TnEmailIdentityInfo*>(info);
    if (!given) return Refuse(identity, __func__);
    // The short form has no validity settings, so the base, period and segments start as zero and
    // are filled with the defaults. The result then passes the same checks as a full set.
    TnEmailValidityInfo full{given->address, given->time, {}, 0, 0};
    TarnGetDefaultValidityBase(&full.validityBase, nullptr, &full.period, &full.segments);
    return SetEmailValidity(identity, &full, __func__);
}
