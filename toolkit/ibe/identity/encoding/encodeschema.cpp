// The version-2 schema wrapper and the two-pass DER writer the encoders share.
#include "ibe/identity/encoding/encodeschema.h"

#include "crypto/api/error.h"
#include "crypto/api/libctx.h"
#include "ibe/identity/idobj.h"
#include "tn/memory.h"

// Both functions hand back a newly allocated DER block and write the caller's outputs only on
// success. The schema wrapper fills a temporary Asn1SchemaV2 with the identifier and the value
// bytes, then passes it through TARN_I2D_ALLOC to TarnI2dAlloc, which measures, allocates and
// writes. Only the wrapper logs, so a direct caller of TarnI2dAlloc reports its own failures.
static constexpr const char* kTarnModule = "identity/encoding/encodeschema";

int TarnI2dAlloc(TnLibCtx* libCtx, const void* value, TarnI2dFunction i2d, unsigned char** outBytes,
                 uint32_t* outLength)
{
    // With a null output pointer an i2d function only returns the length it would write.
    int length = i2d(value, nullptr);
    if (length <= 0) return TN_ERROR_INVALID_INPUT;
    auto* bytes = static_cast<unsigned char*>(TarnAlloc(libCtx, static_cast<size_t>(length), 0, __func__, __LINE__));
    if (!bytes) return TN_ERROR_MEMORY;
    // i2d moves the pointer it is given past the written bytes, so a copy is passed and bytes
    // stays at the start of the block.
    unsigned char* p = bytes;
    if (i2d(value, &p) != length) {
        TnFree(libCtx, &bytes);
        return TN_ERROR_INVALID_INPUT;
    }
    *outBytes = bytes;
    *outLength = static_cast<uint32_t>(length);
    return TN_SUCCESS;
}

int TarnEncodeV2SchemaAlloc(TnLibCtx* libCtx, const unsigned char* oid, uint32_t oidLength, const unsigned char* value,
                            uint32_t valueLength, unsigned char** outBytes, uint32_t* outLength)
{
    Asn1SchemaV2* schema = Asn1SchemaV2_new();
    int status = schema ? TN_SUCCESS : TN_ERROR_MEMORY;
    if (status == TN_SUCCESS && !TarnAsn1StringSetData(schema->oid, oid, oidLength)) status = TN_ERROR_MEMORY;
    if (status == TN_SUCCESS && !ASN1_OCTET_STRING_set(schema->value, value, static_cast<int>(valueLength)))
        status = TN_ERROR_MEMORY;
    if (status == TN_SUCCESS) status = TARN_I2D_ALLOC(libCtx, schema, Asn1SchemaV2, outBytes, outLength);
    // Reached on every path; the free function accepts the null left by a failed allocation.
    Asn1SchemaV2_free(schema);
    if (status != TN_SUCCESS) TARN_LOG_ORIGIN(libCtx, nullptr, status);
    return status;
}
