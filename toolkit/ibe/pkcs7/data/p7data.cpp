// The data content type: the content octets copied through unchanged, and its content-type coder.
#include <cstring>

#include "crypto/api/error.h"
#include "ibe/api/p7obj.h"

// Implements the data content type for writing and reading, where output equals input, and holds
// the coder function shared by the content types. The two Impls install the callbacks on an
// object, and the same callback serves for update and final because nothing is buffered between
// calls. When a parent reader meets a content-type OID, TarnP7ContentTypeCoder compares it with
// one type and, on a match, creates the nested reader for it.
static constexpr const char* kTarnModule = "ibe/pkcs7/data/p7data";

namespace {

// An already initialised writer may be initialised again, since this type keeps no state of its
// own to reset. The reader's ReadInit accepts only the created state.
int WriteInit(TnPkcs7Object* object, const TarnP7Support*)
{
    if (object->state != TARN_P7_W_CREATED && object->state != TARN_P7_W_INITIALISED) {
        TARN_LOG_ORIGIN(nullptr, object, TN_ERROR_INVALID_CALL_ORDER);
        return TN_ERROR_INVALID_CALL_ORDER;
    }
    return TN_SUCCESS;
}

// The needed length is reported before the checks, so a caller given TN_ERROR_BUFFER_TOO_SMALL
// knows how much room to provide. Null pointers are accepted when there are no bytes to copy.
int Copy(const unsigned char* data, uint32_t dataLength, unsigned char* output, uint32_t outputSize,
         uint32_t* outLength)
{
    *outLength = dataLength;
    if (outputSize < dataLength || (!output && dataLength) || (!data && dataLength)) return TN_ERROR_BUFFER_TOO_SMALL;
    // With no data either pointer may be null, and memcpy must not be given a null pointer even
    // for zero bytes.
    if (dataLength) std::memcpy(output, data, dataLength);
    return TN_SUCCESS;
}

int WriteData(TnPkcs7Object*, TnRandomObject*, const unsigned char* data, uint32_t dataLength, unsigned char* output,
              uint32_t outputSize, uint32_t* outLength)
{
    return Copy(data, dataLength, output, outputSize, outLength);
}

int ReadInit(TnPkcs7Object* object)
{
    if (object->state != TARN_P7_R_CREATED) {
        TARN_LOG_ORIGIN(nullptr, object, TN_ERROR_INVALID_CALL_ORDER);
        return TN_ERROR_INVALID_CALL_ORDER;
    }
    return TN_SUCCESS;
}

// Input is taken whole or not at all. If the output is too small, consumed is 0 and the caller
// passes the same bytes again with more room.
int ReadData(TnPkcs7Object*, const unsigned char* data, uint32_t dataLength, uint32_t* consumed, unsigned char* output,
             uint32_t outputSize, uint32_t* outLength)
{
    int status = Copy(data, dataLength, output, outputSize, outLength);
    *consumed = status == TN_SUCCESS ? dataLength : 0;
    return status;
}

// The data type has no settings, so any associated info is an error. A null return means the Impl
// must stop with the status set here.
TnPkcs7Object* CheckDataImpl(void* handleAddress, void* info, int code, int* status)
{
    TnPkcs7Object* object = TarnP7ImplCheck(handleAddress, code, status);
    if (object && info) {
        *status = TN_ERROR_INVALID_ASSOCIATED_INFO;
        TARN_LOG_ORIGIN(nullptr, object, *status);
        return nullptr;
    }
    return object;
}

}  // namespace

int TnPkcs7ImplWriteData(void* handleAddress, void* info, int code)
{
    int status = TN_SUCCESS;
    TnPkcs7Object* object = CheckDataImpl(handleAddress, info, code, &status);
    if (!object) return status;
    status = TarnMakeWriteInfoStruct(object, WriteInit, WriteData, WriteData);
    if (status != TN_SUCCESS) return status;
    object->contentType = TN_P7_DATA;
    object->typeMarker = TN_P7_DATA;
    return TN_SUCCESS;
}

int TnPkcs7ImplReadData(void* handleAddress, void* info, int code)
{
    int status = TN_SUCCESS;
    TnPkcs7Object* object = CheckDataImpl(handleAddress, info, code, &status);
    if (!object) return status;
    // The null info leaves the reader without coders of its own, as plain octets contain nothing
    // further to decode.
    status = TarnMakeReadInfoStruct(object, nullptr, false, false, false, ReadInit, ReadData, ReadData, nullptr);
    if (status != TN_SUCCESS) return status;
    // Data content is wrapped in an OCTET STRING, whose tag is 0x04.
    object->read->innerTag = 0x04;
    object->contentType = TN_P7_DATA | TARN_P7_TYPE_FIXED;
    object->typeMarker = TN_P7_DATA;
    return TN_SUCCESS;
}

// The content-type coders share one shape; each knows its type number and reader Impl.
int TarnP7ContentTypeCoder(void* coderInfo, void* handleAddress, int code, uint32_t type, TnImplFunction impl,
                           bool passReadInfo)
{
    auto* decode = static_cast<TnDerCoderDecodeInfo*>(coderInfo);
    // TN_ERROR_UNKNOWN_BER is returned without a log entry, because it only says that this coder
    // does not handle the input. Errors after the OID has matched are logged.
    if (code != TN_DER_CODER_DECODE || !decode || decode->inputKind != TN_DER_INPUT_P7_CONTENT_TYPE)
        return TN_ERROR_UNKNOWN_BER;
    auto* request = static_cast<TnPkcs7TypeOid*>(decode->decoded);
    if (!request || !TarnP7IsTypeOid(request->oid, request->oidLength, type)) return TN_ERROR_UNKNOWN_BER;
    TnPkcs7Object* parent = request->parent;
    // The new reader takes its library context and coder lists from the parent, so the parent must
    // itself be a reader.
    if (!TarnIsP7(parent) || !parent->read || !handleAddress) {
        TARN_LOG_ORIGIN(nullptr, TarnIsObject(parent) ? parent : nullptr, TN_ERROR_INVALID_ASSOCIATED_INFO);
        return TN_ERROR_INVALID_ASSOCIATED_INFO;
    }
    const TarnP7ReadTable* r = parent->read;
    TnPkcs7ReadInfo info{r->coders, r->coderCount, r->schemaDecoders, r->schemaDecoderCount, r->mpCtx};
    // With passReadInfo set, the nested reader gets the parent's coders and can decode further
    // levels itself. The data type passes false, since its Impl refuses any info.
    int status = TnCreatePkcs7Object(parent->header.libCtx, impl, passReadInfo ? &info : nullptr,
                                     static_cast<TnPkcs7Object**>(handleAddress));
    if (status != TN_SUCCESS) TARN_LOG_APPEND(nullptr, parent, status);
    return status;
}

int TnDerCoderPkcs7Data(void* coderInfo, void* object, int code)
{
    return TarnP7ContentTypeCoder(coderInfo, object, code, TN_P7_DATA, TnPkcs7ImplReadData, false);
}
