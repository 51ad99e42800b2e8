// The symmetric key of a key-server answer: SEQUENCE { SEQUENCE { format OID, keyData OCTET
// STRING }, id ANY }.
#include <openssl/asn1t.h>

#include <cstring>

#include "crypto/api/error.h"
#include "crypto/api/keyobj.h"
#include "crypto/api/libctx.h"
#include "providers/der/source/derhelp.h"
#include "providers/transport/secure/keydownload.h"
#include "tn/key.h"
#include "tn/memory.h"

// Takes the DER bytes of a downloaded symmetric key and loads them into a key object. The
// templates below describe the structure to OpenSSL, and TarnKeyParamDownloadSymKeyInfo decodes
// it, checks the format identifier, hands the key bytes to the key Param named by the caller and
// attaches a copy of the id to the key object. The decoded structure lives only for that call;
// what remains belongs to the key.
static constexpr const char* kTarnModule = "providers/transport/secure/defaulttransprov";

struct Asn1SymKeyFormat {
    Asn1ObjectId* oid;
    ASN1_OCTET_STRING* keyData;
};
struct Asn1SymKeyPortion {
    Asn1SymKeyFormat* format;
    Asn1Encoded* id;
};
DECLARE_ASN1_FUNCTIONS(Asn1SymKeyFormat)
DECLARE_ASN1_FUNCTIONS(Asn1SymKeyPortion)

ASN1_SEQUENCE(Asn1SymKeyFormat) =
    {
        ASN1_SIMPLE(Asn1SymKeyFormat, oid, Asn1ObjectId),
        ASN1_SIMPLE(Asn1SymKeyFormat, keyData, ASN1_OCTET_STRING),
} ASN1_SEQUENCE_END(Asn1SymKeyFormat) IMPLEMENT_ASN1_FUNCTIONS(Asn1SymKeyFormat)

        ASN1_SEQUENCE(Asn1SymKeyPortion) =
            {
                ASN1_SIMPLE(Asn1SymKeyPortion, format, Asn1SymKeyFormat),
                ASN1_SIMPLE(Asn1SymKeyPortion, id, Asn1Encoded),
} ASN1_SEQUENCE_END(Asn1SymKeyPortion) IMPLEMENT_ASN1_FUNCTIONS(Asn1SymKeyPortion)

                namespace
{
    // 2.16.840.1.114334.1.2.6.1
    const unsigned char kSymKeyFormatOid[11] = {0x60, 0x86, 0x48, 0x01, 0x86, 0xFD, 0x1E, 0x01, 0x02, 0x06, 0x01};

    // The item and its bytes are one allocation, so a single free releases both. It gets data by
    // value and therefore cannot clear the key's attachment2; whoever calls it has to replace or
    // drop that pointer.
    void ReleaseIdCopy(TnKeyObject * key, void* data)
    {
        TnFree(key->header.libCtx, &data);
    }

}  // namespace

// A set-only Param: reading gets its own error, and any other code counts as a wrong type. infoArg
// must name the key Param that knows the algorithm, because the decoded structure gives only raw
// key bytes.
int TarnKeyParamDownloadSymKeyInfo(void* keyArg, void* infoArg, int code)
{
    auto* key = static_cast<TnKeyObject*>(keyArg);
    if (code == TN_CODE_KEY_GET) {
        TARN_LOG_ORIGIN(nullptr, key, TN_ERROR_INVALID_GET);
        return TN_ERROR_INVALID_GET;
    }
    if (code != TN_CODE_KEY_SET) {
        TARN_LOG_ORIGIN(nullptr, key, TN_ERROR_INVALID_TYPE);
        return TN_ERROR_INVALID_TYPE;
    }
    auto* info = static_cast<TarnDownloadSymKeyInfo*>(infoArg);
    if (!info || !info->bytes || !info->length || !info->keyParam) {
        TARN_LOG_ORIGIN(nullptr, key, TN_ERROR_INVALID_ASSOCIATED_INFO);
        return TN_ERROR_INVALID_ASSOCIATED_INFO;
    }
    TnLibCtx* lib = key->header.libCtx;
    const unsigned char* in = info->bytes;
    // d2i moves in past what it consumed, which is why a copy of the pointer is passed. The check
    // below needs in to land exactly on the end: a valid 40-byte structure in a 42-byte buffer is
    // refused for its 2 trailing bytes.
    Asn1SymKeyPortion* portion = d2i_Asn1SymKeyPortion(nullptr, &in, static_cast<long>(info->length));
    int status = TN_SUCCESS;
    if (!portion || in != info->bytes + info->length || !portion->format->oid ||
        portion->format->oid->length != sizeof kSymKeyFormatOid ||
        std::memcmp(portion->format->oid->data, kSymKeyFormatOid, sizeof kSymKeyFormatOid) != 0 || !portion->id)
        status = TN_ERROR_UNKNOWN_BER;
    if (status == TN_SUCCESS) {
        // Points into the decoded structure without copying, so portion must outlive the
        // TnSetKeyParam call.
        TnItem keyData{portion->format->keyData->data, static_cast<uint32_t>(portion->format->keyData->length)};
        status = TnSetKeyParam(key, info->keyParam, &keyData);
    }
    if (status == TN_SUCCESS) {
        // The id travels back to the server with the key later; the key object keeps a copy.
        auto* copy = static_cast<TnItem*>(TARN_ALLOC(lib, sizeof(TnItem) + portion->id->length, 0));
        if (!copy) {
            status = TN_ERROR_MEMORY;
            // The key bytes were already set above; they are removed again so that a failure does
            // not leave a usable key without its id.
            TarnClearKeyObjectData(key);
        } else {
            // The bytes sit directly behind the TnItem in the same block, which is what lets
            // ReleaseIdCopy free them in one go.
            copy->data = reinterpret_cast<unsigned char*>(copy + 1);
            copy->len = portion->id->length;
            std::memcpy(copy->data, portion->id->data, portion->id->length);
            // An attachment from an earlier set is released by its own function before being
            // replaced, or it would leak.
            if (key->attachment2Release) key->attachment2Release(key, key->attachment2);
            key->attachment2 = copy;
            key->attachment2Release = ReleaseIdCopy;
        }
    }
    // Runs on success and failure alike; the OpenSSL free function accepts null, as left by a
    // failed decode.
    Asn1SymKeyPortion_free(portion);
    if (status != TN_SUCCESS) {
        TarnLogErrorFromContext(nullptr, key, status, 0, status == TN_ERROR_UNKNOWN_BER ? TN_LOG_ORIGIN : 0u,
                                kTarnModule, __func__, __LINE__, nullptr);
        return status;
    }
    return TN_SUCCESS;
}
