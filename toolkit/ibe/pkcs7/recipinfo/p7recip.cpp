// Recipient-info objects and lists, and the identity-based issuer of a recipient info.
#include "ibe/pkcs7/recipinfo/p7recip.h"

#include <cstring>

#include "crypto/api/error.h"
#include "crypto/api/libctx.h"
#include "ibe/api/p7obj.h"
#include "ibe/identity/idobj.h"
#include "providers/der/source/dercoder.h"
#include "tn/algorithm.h"
#include "tn/crypto.h"
#include "tn/memory.h"
#include "tn/symmetric.h"

static constexpr const char* kTarnModule = "ibe/pkcs7/recipinfo/p7recip";

namespace {

constexpr uint32_t kListGrowth = 5;
// This is the complete OID element, tag and length included, so it is copied into the encoding as
// it stands and counts for 5 bytes there.
const unsigned char kNameAttribute[5] = {0x06, 0x03, 0x55, 0x04, 0x29};  // 2.5.4.41

void FreeKey(TnLibCtx* lib, TnItem* item)
{
    TnFree(lib, &item->data);
    item->len = 0;
}

// Replaces the key in to with a copy of from. The copy is made before the old key is freed, so
// when memory runs out the old key stays in place.
int CopyKey(TnLibCtx* lib, TnItem* to, const TnItem& from)
{
    auto* copy = static_cast<unsigned char*>(
        TarnDupBytes(lib, from.data, from.len, TN_MEMORY_KEY_MATERIAL, "CopyKey", __LINE__));
    if (!copy) return TN_ERROR_MEMORY;
    FreeKey(lib, to);
    to->data = copy;
    to->len = from.len;
    return TN_SUCCESS;
}

// Receives the address of the handle, not the object, and accepts a handle that is already null.
// The owner field is only a back pointer to the list and is not released here.
int DestroyObject(void* handleAddress)
{
    auto* object = *static_cast<TnRecipientInfoObject**>(handleAddress);
    if (object) {
        TnLibCtx* lib = object->header.libCtx;
        TnDestroyIdentityObject(&object->identity);
        TnFree(lib, &object->der);
        TnFree(lib, &object->encryptedKey);
        FreeKey(lib, &object->clearKey);
        TnFree(lib, &object->keyAlgId);
        TnReleaseObjectReference(&object->mpCtx);
    }
    // The base goes last, since the library context used for the frees above is read from the
    // object's own header.
    return TarnDestroyObjectBase(handleAddress);
}

int DestroyList(void* handleAddress)
{
    auto* list = *static_cast<TnRecipientInfoList**>(handleAddress);
    if (list) {
        TnLibCtx* lib = list->header.libCtx;
        // The list owns its members: they are destroyed with it, so pointers handed out by
        // TnGetRecipientInfoListMember end here too.
        for (uint32_t i = 0; i < list->count; ++i) TnDestroyRecipientInfoObject(&list->members[i]);
        TnFree(lib, &list->members);
        TnFree(lib, &list->algId);
        FreeKey(lib, &list->key);
        TnDestroyIdentityList(&list->view);
        TnReleaseObjectReference(&list->mpCtx);
    }
    return TarnDestroyObjectBase(handleAddress);
}

// Ties the object type to its size, destructor, codes and error for the generic create, destroy,
// set and get helpers. The set and get codes here must be the ones that the Impl and Param
// functions compare against.
const TarnKindInfo kObjectKind{TN_KIND_RECIP_INFO,
                               sizeof(TnRecipientInfoObject),
                               DestroyObject,
                               TN_CODE_RECIP_INFO_SET,
                               TN_CODE_RECIP_INFO_GET,
                               TN_ERROR_INVALID_RECIP_INFO_OBJ,
                               kTarnModule,
                               false,
                               false};
const TarnKindInfo kListKind{TN_KIND_RECIP_INFO_LIST,
                             sizeof(TnRecipientInfoList),
                             DestroyList,
                             TN_CODE_RECIP_INFO_LIST_SET,
                             TN_CODE_RECIP_INFO_LIST_GET,
                             TN_ERROR_INVALID_RECIP_INFO_LIST,
                             kTarnModule,
                             false,
                             false};

// Logs the failure and hands the status back, so that callers can return it in one statement. The
// object is passed to the log only if TarnIsObject accepts it, because callers also come here with
// null or with something of the wrong kind.
int Fail(const void* object, int status)
{
    TARN_LOG_NAMED(nullptr, TarnIsObject(object) ? object : nullptr, status, TN_LOG_ORIGIN, "TnRecipientInfo");
    return status;
}

// The MP-context Impl body shared by objects and lists: mpCtx is the slot to fill.
int ImplMpCtx(void* object, uint32_t kind, int setCode, int wrongKind, TnMpIntCtx** slot, void* info, int code)
{
    if (code != setCode) return Fail(object, TN_ERROR_INVALID_TYPE);
    // The wrappers pass a null slot when there is no object, so this test has to stay ahead of any
    // use of slot.
    if (!TarnIsKind(object, kind)) return Fail(object, wrongKind);
    void* source = info ? info : TarnGetLibCtxInfo(TarnObjectLibCtx(object), TN_LIBCTX_INFO_MP_INT_CTX);
    // Having neither an argument nor a context in the library context is no error here: the slot
    // stays as it is, and EnsureMpCtx deals with an empty one after creation.
    if (!source) return TN_SUCCESS;
    if (!TarnIsKind(source, TN_KIND_MP_INT_CTX)) return Fail(object, TN_ERROR_INVALID_ASSOCIATED_INFO);
    TnMpIntCtx* clone = nullptr;
    // Each object holds its own clone. It is made before the old context is released, so a failed
    // clone leaves the slot unchanged.
    int status = TnCloneObject(source, &clone);
    if (status != TN_SUCCESS) return Fail(object, status);
    TnReleaseObjectReference(slot);
    *slot = clone;
    return TN_SUCCESS;
}

// Fills the slot from the library context if the Impl function left it empty. On failure it
// releases the half-built object and nulls the caller's handle, so the create functions can simply
// return the status.
int EnsureMpCtx(TnLibCtx* lib, void* handleAddress, TnMpIntCtx** slot)
{
    int status = *slot ? TN_SUCCESS : TarnGetLibCtxMpCtx(lib, slot);
    // A call that succeeds but yields no context counts as a failure, so a created object or list
    // has a context in its slot.
    if (status == TN_SUCCESS && !*slot) status = TN_ERROR_INVALID_SET;
    if (status != TN_SUCCESS) {
        TnReleaseObjectReference(handleAddress);
        *static_cast<void**>(handleAddress) = nullptr;
        TARN_LOG_ORIGIN(lib, nullptr, status);
    }
    return status;
}

int CloneObject(void* objectArg, void* newHandleAddress);

int CloneList(void* listArg, void* newHandleAddress);

// Copies what the object holds into an empty one of the same library context.
int CopyObjectInto(const TnRecipientInfoObject* from, TnRecipientInfoObject* to)
{
    TnLibCtx* lib = from->header.libCtx;
    int status = TN_SUCCESS;
    if (from->identity) status = TnCloneObject(from->identity, &to->identity);
    // Once a step has failed, later calls do nothing, so the first error is the one returned. A
    // null source is skipped and leaves the target null. Whatever was copied before a failure
    // stays in the target for CloneObject to destroy.
    auto dup = [&](const unsigned char* bytes, uint32_t length, unsigned char** out) {
        if (status != TN_SUCCESS || !bytes) return;
        *out = static_cast<unsigned char*>(TarnDupBytes(lib, bytes, length, 0, "CopyObjectInto", __LINE__));
        if (!*out) status = TN_ERROR_MEMORY;
    };
    dup(from->der, from->derLength, &to->der);
    to->derLength = from->derLength;
    dup(from->encryptedKey, from->encryptedKeyLength, &to->encryptedKey);
    to->encryptedKeyLength = from->encryptedKeyLength;
    dup(from->keyAlgId, from->keyAlgIdLength, &to->keyAlgId);
    to->keyAlgIdLength = from->keyAlgIdLength;
    // The clear key goes through CopyKey and not through dup, so that its copy is allocated as key
    // material too.
    if (status == TN_SUCCESS && from->clearKey.data) status = CopyKey(lib, &to->clearKey, from->clearKey);
    to->coder = from->coder;
    to->owned = from->owned;
    return status;
}

// Creates a fresh object around the source's MP context and then fills it with CopyObjectInto. The
// Impl used for creation only serves to pass that context on, so the source's own impl is put back
// at the end.
int CloneObject(void* objectArg, void* newHandleAddress)
{
    auto* object = static_cast<TnRecipientInfoObject*>(objectArg);
    if (!TarnIsKind(object, TN_KIND_RECIP_INFO)) return Fail(object, TN_ERROR_INVALID_ID_OBJ);
    auto** out = static_cast<TnRecipientInfoObject**>(newHandleAddress);
    int status = TnCreateRecipientInfoObject(object->header.libCtx, TnRecipientInfoImplMpCtx, object->mpCtx, out);
    if (status == TN_SUCCESS) status = CopyObjectInto(object, *out);
    if (status != TN_SUCCESS) {
        // Destroying the new object also frees the parts that were copied before the failure.
        TnDestroyRecipientInfoObject(out);
        return Fail(object, status);
    }
    (*out)->impl = object->impl;
    return TN_SUCCESS;
}

// Takes over member on success only; after a failure the caller still owns it and must destroy it.
// The member's identity is also added to the view, one for each member and in the same order, so
// that the identity list mirrors the recipients.
int AppendMember(TnRecipientInfoList* list, TnRecipientInfoObject* member, uint32_t* outIndex)
{
    TnLibCtx* lib = list->header.libCtx;
    // Capacity is raised only after the reallocation succeeded. From zero it goes to 5 and then to
    // 10, so the sixth member causes the second reallocation.
    if (list->count == list->capacity) {
        uint32_t capacity = list->capacity + kListGrowth;
        int status = TnRealloc(lib, capacity * sizeof(TnRecipientInfoObject*), 0, &list->members);
        if (status != TN_SUCCESS) return status;
        list->capacity = capacity;
    }
    uint32_t viewIndex = 0;
    // This is the last step that can fail, so it comes before the member is marked as owned and
    // stored. A failure leaves the count as it was, at most with spare capacity.
    int status = TnAddIdObjectToIdentityList(list->view, member->identity, &viewIndex);
    if (status != TN_SUCCESS) return status;
    member->owner = list;
    member->owned = 1;
    list->members[list->count] = member;
    if (outIndex) *outIndex = list->count;
    ++list->count;
    return TN_SUCCESS;
}

// Rebuilds the list member by member in the same order, so indexes stay the same. AppendMember
// points each cloned member at the new list and fills the new view, which is why the view itself
// is not copied.
int CloneList(void* listArg, void* newHandleAddress)
{
    auto* list = static_cast<TnRecipientInfoList*>(listArg);
    if (!TarnIsKind(list, TN_KIND_RECIP_INFO_LIST)) return Fail(list, TN_ERROR_INVALID_RECIP_INFO_LIST);
    TnLibCtx* lib = list->header.libCtx;
    auto** out = static_cast<TnRecipientInfoList**>(newHandleAddress);
    int status = TnCreateRecipientInfoList(lib, TnRecipientInfoListImplMpCtx, list->mpCtx, out);
    TnRecipientInfoList* copy = status == TN_SUCCESS ? *out : nullptr;
    if (status == TN_SUCCESS && list->algId) {
        copy->algId =
            static_cast<unsigned char*>(TarnDupBytes(lib, list->algId, list->algIdLength, 0, __func__, __LINE__));
        if (!copy->algId) status = TN_ERROR_MEMORY;
        copy->algIdLength = list->algIdLength;
        copy->coder = list->coder;
    }
    // The shared key is copied directly, because AppendMember neither compares keys nor takes one
    // over from a member.
    if (status == TN_SUCCESS && list->key.data) status = CopyKey(lib, &copy->key, list->key);
    for (uint32_t i = 0; i < list->count && status == TN_SUCCESS; ++i) {
        TnRecipientInfoObject* member = nullptr;
        status = TnCloneObject(list->members[i], &member);
        if (status == TN_SUCCESS) status = AppendMember(copy, member, nullptr);
        // A clone that could not be appended belongs to nobody yet, so it is freed here; the
        // members already appended go with the list below.
        if (status != TN_SUCCESS) TnDestroyRecipientInfoObject(&member);
    }
    if (status != TN_SUCCESS) {
        TnDestroyRecipientInfoList(out);
        return Fail(list, status);
    }
    copy->impl = list->impl;
    return TN_SUCCESS;
}

// Finds the PrintableString of the issuer, walking header by header: OIDs are skipped with their
// value, anything else is entered.
int FindIssuerText(TnLibCtx* libCtx, const unsigned char* issuer, uint32_t length, const unsigned char** outText,
                   uint32_t* outLength)
{
    uint32_t pos = 0;
    while (pos < length) {
        uint32_t tag = 0, fieldSize = 0, low = 0, high = 0;
        int status = TarnDecodeTagAndLen(libCtx, issuer + pos, length - pos, &tag, &fieldSize, &low, &high, 4);
        if (status != TN_SUCCESS) return TN_ERROR_INVALID_ENCODING;
        uint32_t header = 1 + fieldSize;
        // The sum is taken in 64 bits so that a huge length cannot wrap round and pass. Values
        // longer than 32 bits, or reaching past the end, are refused before any pointer into them
        // is made.
        if (high || static_cast<uint64_t>(header) + low > length - pos) return TN_ERROR_INVALID_ENCODING;
        // The first PrintableString wins. The returned pointer lies inside issuer, so it is valid
        // only as long as that buffer.
        if (tag == 0x13) {
            *outText = issuer + pos + header;
            *outLength = low;
            return TN_SUCCESS;
        }
        // Advancing by the header alone enters a SEQUENCE or SET. An OID such as 06 03 55 04 29
        // moves on by 2 + 3 = 5 bytes, because its value must not be read as headers.
        pos += header + (tag == 0x06 ? low : 0);
    }
    return TN_ERROR_INVALID_ENCODING;
}

// Returns a new buffer that the caller frees with TnFree. Failures other than lack of memory are
// reported as an invalid encoding, since the text comes from the message.
int Base64Decode(TnLibCtx* lib, const unsigned char* text, uint32_t length, unsigned char** outBytes,
                 uint32_t* outLength)
{
    TnBase64Info info{76, TN_BASE64_LINE_END_NONE, 1};
    TnAlgorithmObject* coder = nullptr;
    int status = TnCreateAlgorithmObject(lib, TnAlgorithmImplBase64, &info, &coder);
    // Four characters give at most three bytes, and the extra 3 covers an incomplete last group:
    // 10 characters give 10 / 4 * 3 + 3 = 9.
    uint32_t size = length / 4 * 3 + 3;
    unsigned char* out = nullptr;
    if (status == TN_SUCCESS) status = TnMalloc(lib, size, 0, &out);
    if (status == TN_SUCCESS) status = TnDecodeInit(coder);
    if (status == TN_SUCCESS) status = TnDecodeFinal(coder, nullptr, text, length, out, size, outLength);
    TnDestroyAlgorithmObject(&coder);
    if (status != TN_SUCCESS) {
        TnFree(lib, &out);
        return status == TN_ERROR_MEMORY ? status : TN_ERROR_INVALID_ENCODING;
    }
    *outBytes = out;
    return TN_SUCCESS;
}

}  // namespace

// ---- the issuer ----

int TarnBuildIssuerSerialAlloc(TnLibCtx* libCtx, const unsigned char* encoding, uint32_t encodingLength,
                               unsigned char** outBytes, uint32_t* outLength)
{
    // Wraps the encoded identity as Base64 text in an issuer name followed by a serial number, the
    // form that FindIssuerText and Base64Decode take apart again. The caller owns the returned
    // buffer.
    if (!encoding || !encodingLength) {
        TARN_LOG_ORIGIN(libCtx, nullptr, TN_ERROR_INVALID_ID_OBJ);
        return TN_ERROR_INVALID_ID_OBJ;
    }
    TnBase64Info info{76, TN_BASE64_LINE_END_NONE, 1};
    TnAlgorithmObject* coder = nullptr;
    int status = TnCreateAlgorithmObject(libCtx, TnAlgorithmImplBase64, &info, &coder);
    uint32_t textLength = 0;
    unsigned char* text = nullptr;
    if (status == TN_SUCCESS) status = TnEncodeInit(coder);
    if (status == TN_SUCCESS) {
        // Called without an output buffer to learn the length. The expected "too small" answer is
        // replaced by the status of the allocation, and the second call then writes the text.
        status = TnEncodeFinal(coder, nullptr, encoding, encodingLength, nullptr, 0, &textLength);
        if (status == TN_ERROR_BUFFER_TOO_SMALL) status = TnMalloc(libCtx, textLength ? textLength : 1, 0, &text);
    }
    if (status == TN_SUCCESS)
        status = TnEncodeFinal(coder, nullptr, encoding, encodingLength, text, textLength, &textLength);
    TnDestroyAlgorithmObject(&coder);
    // An empty text would leave nothing to find the identity by, so it is refused.
    if (status == TN_SUCCESS && textLength == 0) status = TN_ERROR_INVALID_INPUT;
    if (status != TN_SUCCESS) {
        TnFree(libCtx, &text);
        TARN_LOG_APPEND(libCtx, nullptr, status);
        return status;
    }
    // Sizes are worked out from the inside out. With 16 characters of text the string element
    // takes 18 bytes, so atv is 5 + 18 = 23; the three wrappers make 25, 27 and 29, and with the 3
    // serial bytes and the outer header the total is 34.
    uint64_t atv = sizeof kNameAttribute + TarnP7ElementSize(textLength);
    uint64_t name = TarnP7ElementSize(TarnP7ElementSize(TarnP7ElementSize(atv)));
    uint64_t total = TarnP7ElementSize(name + 3);
    unsigned char* out = nullptr;
    status = TnMalloc(libCtx, total, 0, &out);
    if (status != TN_SUCCESS) {
        TnFree(libCtx, &text);
        TARN_LOG_APPEND(libCtx, nullptr, status);
        return status;
    }
    // Headers are written from the outside in, each with the length of its content. For the
    // 34-byte example these are 32, 27, 25 and 23. A change to the nesting has to be made both
    // here and in the sizes above.
    uint32_t n = TarnP7PutHeader(out, 0x30, name + 3);
    n += TarnP7PutHeader(out + n, 0x30, TarnP7ElementSize(TarnP7ElementSize(atv)));
    n += TarnP7PutHeader(out + n, 0x31, TarnP7ElementSize(atv));
    n += TarnP7PutHeader(out + n, 0x30, atv);
    std::memcpy(out + n, kNameAttribute, sizeof kNameAttribute);
    n += sizeof kNameAttribute;
    n += TarnP7PutHeader(out + n, 0x13, textLength);
    std::memcpy(out + n, text, textLength);
    n += textLength;
    // The serial number is the fixed INTEGER 1, the 3 bytes added to name above.
    out[n++] = 0x02;
    out[n++] = 0x01;
    out[n++] = 0x01;
    // Checks that the sizes computed beforehand and the bytes written agree, as the buffer was
    // allocated with exactly total bytes.
    TARN_ASSERT(n == total);
    TnFree(libCtx, &text);
    *outBytes = out;
    *outLength = n;
    return TN_SUCCESS;
}

// Parses a recipient info, recovers the identity from its issuer and decodes it into the identity
// the caller supplies. On success the caller owns outInfo and frees it with
// Asn1RecipientInfo_free; on failure it is null.
int TarnDecodeRecipInfoCreate(TnLibCtx* libCtx, const unsigned char* der, uint32_t derLength, TnSchemaDecoder* decoders,
                              uint32_t decoderCount, uint32_t* outDecoderIndex, TnIdentityObject* identity,
                              Asn1RecipientInfo** outInfo)
{
    *outInfo = nullptr;
    const unsigned char* p = der;
    Asn1RecipientInfo* info = der ? d2i_Asn1RecipientInfo(nullptr, &p, derLength) : nullptr;
    // The parser moves p past what it read, so the comparison refuses input with bytes left over
    // after the structure.
    if (!info || p != der + derLength) {
        Asn1RecipientInfo_free(info);
        TARN_LOG_ORIGIN(libCtx, nullptr, TN_ERROR_INVALID_ENCODING);
        return TN_ERROR_INVALID_ENCODING;
    }
    const unsigned char* text = nullptr;
    uint32_t textLength = 0;
    unsigned char* encoding = nullptr;
    uint32_t encodingLength = 0;
    int status = FindIssuerText(libCtx, info->issuerSerial->data, info->issuerSerial->length, &text, &textLength);
    if (status == TN_SUCCESS) status = Base64Decode(libCtx, text, textLength, &encoding, &encodingLength);
    if (status == TN_SUCCESS)
        status = TnDecodeIdentity(encoding, encodingLength, decoders, decoderCount, outDecoderIndex, identity);
    // The decoded bytes are needed only until TnDecodeIdentity returns, so they are freed on
    // success and failure alike.
    TnFree(libCtx, &encoding);
    if (status != TN_SUCCESS) {
        Asn1RecipientInfo_free(info);
        TARN_LOG_APPEND(libCtx, nullptr, status);
        return status;
    }
    *outInfo = info;
    return TN_SUCCESS;
}

// ---- recipient-info objects ----

int TnCreateRecipientInfoObject(TnLibCtx* libCtx, TnImplFunction impl, void* info, TnRecipientInfoObject** outObject)
{
    int status = TarnCreateKindObject(kObjectKind, libCtx, impl, info, outObject, __func__);
    if (status != TN_SUCCESS) return status;
    // The Impl function may have left the context empty. If none can be found, the object is
    // already released and the handle is null on return.
    status = EnsureMpCtx(libCtx, outObject, &(*outObject)->mpCtx);
    if (status != TN_SUCCESS) return status;
    (*outObject)->impl = impl;
    (*outObject)->header.clone = CloneObject;
    return TN_SUCCESS;
}

// Passed at creation to choose the MP context: info is the context to clone, or null for the
// library context's own.
int TnRecipientInfoImplMpCtx(void* handleAddress, void* info, int code)
{
    auto* object = handleAddress ? *static_cast<TnRecipientInfoObject**>(handleAddress) : nullptr;
    return ImplMpCtx(object, TN_KIND_RECIP_INFO, TN_CODE_RECIP_INFO_SET, TN_ERROR_INVALID_RECIP_INFO_OBJ,
                     object ? &object->mpCtx : nullptr, info, code);
}

int TnDestroyRecipientInfoObject(TnRecipientInfoObject** object)
{
    return TarnDestroyKindObject(kObjectKind, object, __func__);
}

int TnSetRecipientInfoParam(TnRecipientInfoObject* object, TnParamFunction param, void* info)
{
    return TarnSetKindParam(kObjectKind, object, param, info, __func__);
}

int TnGetRecipientInfoParam(TnRecipientInfoObject* object, TnParamFunction param, void* out)
{
    // Cleared first, so the caller finds null after a failed get. This writes a whole pointer, so
    // out must point to pointer-sized storage.
    if (out) *static_cast<void**>(out) = nullptr;
    return TarnGetKindParam(kObjectKind, object, param, out, __func__);
}

int TnRecipientInfoParamSymmetricKey(void* objectArg, void* info, int code)
{
    auto* object = static_cast<TnRecipientInfoObject*>(objectArg);
    if (!TarnIsKind(object, TN_KIND_RECIP_INFO)) return Fail(object, TN_ERROR_INVALID_RECIP_INFO_OBJ);
    if (code == TN_CODE_RECIP_INFO_GET) {
        // The item returned is the object's own, not a copy: the caller must not free it and may
        // use it only while the object lives.
        if (!object->clearKey.data) return Fail(object, TN_ERROR_GET_INFO_UNAVAILABLE);
        *static_cast<TnItem**>(info) = &object->clearKey;
        return TN_SUCCESS;
    }
    if (code != TN_CODE_RECIP_INFO_SET) return Fail(object, TN_ERROR_INVALID_TYPE);
    auto* key = static_cast<const TnItem*>(info);
    if (!key || !key->data || !key->len) return Fail(object, TN_ERROR_INVALID_ASSOCIATED_INFO);
    // The key can be set only once. A second set is refused even when it carries the same bytes.
    if (object->clearKey.data) return Fail(object, TN_ERROR_INVALID_SET);
    int status = CopyKey(object->header.libCtx, &object->clearKey, *key);
    if (status != TN_SUCCESS) return Fail(object, status);
    return TN_SUCCESS;
}

// Read only: the identity comes from decoding or cloning. The pointer returned still belongs to
// the object.
int TnRecipientInfoParamIdentity(void* objectArg, void* out, int code)
{
    auto* object = static_cast<TnRecipientInfoObject*>(objectArg);
    if (!TarnIsKind(object, TN_KIND_RECIP_INFO)) return Fail(object, TN_ERROR_INVALID_RECIP_INFO_OBJ);
    if (code == TN_CODE_RECIP_INFO_SET) return Fail(object, TN_ERROR_INVALID_SET);
    if (code != TN_CODE_RECIP_INFO_GET) return Fail(object, TN_ERROR_INVALID_TYPE);
    if (!object->identity) return Fail(object, TN_ERROR_GET_INFO_UNAVAILABLE);
    *static_cast<TnIdentityObject**>(out) = object->identity;
    return TN_SUCCESS;
}

// Fills an empty object from an encoded recipient info. Everything is gathered first and handed to
// the object at the end, so a failed call leaves no identity or coder in it.
int TnDecodeRecipientInfo(const unsigned char* der, uint32_t derLength, TnSchemaDecoder* decoders,
                          uint32_t decoderCount, uint32_t* outDecoderIndex, TnDerCoder* coders, uint32_t coderCount,
                          uint32_t* outCoderIndex, TnRecipientInfoObject* object)
{
    if (!der || !object) return Fail(object, TN_ERROR_NULL_ARG);
    // Only an object that holds nothing yet may be decoded into; otherwise the pointers assigned
    // below would replace buffers still in use.
    if (!TarnIsKind(object, TN_KIND_RECIP_INFO) || object->identity || object->der || object->clearKey.data ||
        object->coder)
        return Fail(object, TN_ERROR_INVALID_RECIP_INFO_OBJ);
    TnLibCtx* lib = object->header.libCtx;
    TnDerCoder* useCoders = nullptr;
    uint32_t useCount = 0;
    int status = TarnResolveDerCoders(lib, coders, coderCount, &useCoders, &useCount);
    TnIdentityObject* identity = nullptr;
    if (status == TN_SUCCESS) status = TnCreateIdentityObject(lib, TnIdentityImplMpCtx, object->mpCtx, &identity);
    Asn1RecipientInfo* info = nullptr;
    if (status == TN_SUCCESS)
        status =
            TarnDecodeRecipInfoCreate(lib, der, derLength, decoders, decoderCount, outDecoderIndex, identity, &info);
    uint32_t algorithm = 0, coderIndex = 0;
    // The key encryption algorithm must be one that a coder knows. The index found here selects
    // the coder kept in the object.
    if (status == TN_SUCCESS)
        status = TarnGetAlgorithmFromBer(lib, info->keyEncAlg->data, info->keyEncAlg->length, useCoders, useCount,
                                         &algorithm, &coderIndex);
    if (status == TN_SUCCESS) {
        object->keyAlgId = static_cast<unsigned char*>(
            TarnDupBytes(lib, info->keyEncAlg->data, info->keyEncAlg->length, 0, __func__, __LINE__));
        object->der = static_cast<unsigned char*>(TarnDupBytes(lib, der, derLength, 0, __func__, __LINE__));
        object->encryptedKey = static_cast<unsigned char*>(TarnDupBytes(
            lib, info->encryptedKey->data, static_cast<size_t>(info->encryptedKey->length), 0, __func__, __LINE__));
        // An encrypted key of length zero may have no buffer, so a null pointer counts as a
        // failure only if there were bytes to copy.
        if (!object->keyAlgId || !object->der || (!object->encryptedKey && info->encryptedKey->length))
            status = TN_ERROR_MEMORY;
    }
    if (status == TN_SUCCESS) {
        object->keyAlgIdLength = info->keyEncAlg->length;
        object->derLength = derLength;
        object->encryptedKeyLength = static_cast<uint32_t>(info->encryptedKey->length);
        object->coder = useCoders[coderIndex];
        // Ownership moves to the object. Clearing the local pointer keeps the destroy call at the
        // end, which runs on both paths, from freeing it.
        object->identity = identity;
        identity = nullptr;
        if (outCoderIndex) *outCoderIndex = coderIndex;
    } else {
        // Some of the three copies may have succeeded before another failed, so all of them are
        // freed.
        TnFree(lib, &object->keyAlgId);
        TnFree(lib, &object->der);
        TnFree(lib, &object->encryptedKey);
    }
    Asn1RecipientInfo_free(info);
    TnDestroyIdentityObject(&identity);
    if (status != TN_SUCCESS) TARN_LOG_APPEND(nullptr, object, status);
    return status;
}

// ---- recipient-info lists ----

int TnCreateRecipientInfoList(TnLibCtx* libCtx, TnImplFunction impl, void* info, TnRecipientInfoList** outList)
{
    int status = TarnCreateKindObject(kListKind, libCtx, impl, info, outList, __func__);
    if (status != TN_SUCCESS) return status;
    status = EnsureMpCtx(libCtx, outList, &(*outList)->mpCtx);
    if (status != TN_SUCCESS) return status;
    TnRecipientInfoList* list = *outList;
    // The view is created with the list and shares its MP context setting; AppendMember relies on
    // it being there.
    status = TnCreateIdentityList(libCtx, TnIdentityListImplMpCtx, list->mpCtx, &list->view);
    if (status != TN_SUCCESS) {
        TnDestroyRecipientInfoList(outList);
        TARN_LOG_APPEND(libCtx, nullptr, status);
        return status;
    }
    list->impl = impl;
    list->header.clone = CloneList;
    return TN_SUCCESS;
}

int TnRecipientInfoListImplMpCtx(void* handleAddress, void* info, int code)
{
    auto* list = handleAddress ? *static_cast<TnRecipientInfoList**>(handleAddress) : nullptr;
    return ImplMpCtx(list, TN_KIND_RECIP_INFO_LIST, TN_CODE_RECIP_INFO_LIST_SET, TN_ERROR_INVALID_RECIP_INFO_LIST,
                     list ? &list->mpCtx : nullptr, info, code);
}

int TnDestroyRecipientInfoList(TnRecipientInfoList** list)
{
    return TarnDestroyKindObject(kListKind, list, __func__);
}

int TnSetRecipientInfoListParam(TnRecipientInfoList* list, TnParamFunction param, void* info)
{
    return TarnSetKindParam(kListKind, list, param, info, __func__);
}

int TnGetRecipientInfoListParam(TnRecipientInfoList* list, TnParamFunction param, void* out)
{
    if (out) *static_cast<void**>(out) = nullptr;
    return TarnGetKindParam(kListKind, list, param, out, __func__);
}

// Chooses the content encryption algorithm by its encoded identifier and keeps a copy of it
// together with the matching coder. It can be set but not read back.
int TnRecipientInfoListParamSymmetricAlgorithm(void* listArg, void* info, int code)
{
    auto* list = static_cast<TnRecipientInfoList*>(listArg);
    if (!TarnIsKind(list, TN_KIND_RECIP_INFO_LIST)) return Fail(list, TN_ERROR_INVALID_RECIP_INFO_LIST);
    if (code == TN_CODE_RECIP_INFO_LIST_GET) return Fail(list, TN_ERROR_INVALID_GET);
    if (code != TN_CODE_RECIP_INFO_LIST_SET) return Fail(list, TN_ERROR_INVALID_TYPE);
    TnLibCtx* lib = list->header.libCtx;
    // The earlier choice is dropped before the new one is examined, so after a refused set the
    // list has no algorithm at all.
    TnFree(lib, &list->algId);
    list->algIdLength = 0;
    list->coder = nullptr;
    auto* given = static_cast<const TnRecipientInfoListAlgorithm*>(info);
    if (!given || !given->algId || !given->algIdLength) return Fail(list, TN_ERROR_INVALID_ASSOCIATED_INFO);
    TnDerCoder* coders = nullptr;
    uint32_t count = 0;
    int status = TarnResolveDerCoders(lib, given->coders, given->coderCount, &coders, &count);
    uint32_t algorithm = 0, index = 0;
    if (status == TN_SUCCESS)
        status = TarnGetAlgorithmFromBer(lib, given->algId, given->algIdLength, coders, count, &algorithm, &index);
    // The identifier may be known to a coder and still be refused: only algorithm numbers from 102
    // to 255 are accepted, so 101 and 256 both fail.
    if (status == TN_SUCCESS && (algorithm < 102 || algorithm > 255)) status = TN_ERROR_INVALID_ASSOCIATED_INFO;
    if (status != TN_SUCCESS) return Fail(list, status);
    list->algId =
        static_cast<unsigned char*>(TarnDupBytes(lib, given->algId, given->algIdLength, 0, __func__, __LINE__));
    if (!list->algId) return Fail(list, TN_ERROR_MEMORY);
    list->algIdLength = given->algIdLength;
    list->coder = coders[index];
    return TN_SUCCESS;
}

// Adds a clone, so the caller keeps its own object and later changes to it do not reach the list.
int TnAddRecipientInfoToList(TnRecipientInfoList* list, TnRecipientInfoObject* object, uint32_t* outIndex)
{
    if (!list || !object) return Fail(list, TN_ERROR_NULL_ARG);
    if (!TarnIsKind(list, TN_KIND_RECIP_INFO_LIST)) return Fail(list, TN_ERROR_INVALID_RECIP_INFO_LIST);
    // The object must have been decoded or otherwise filled: it needs an identity, a coder and at
    // least one form of the key, encrypted or clear.
    if (!TarnIsKind(object, TN_KIND_RECIP_INFO) || !object->identity || !object->coder ||
        (!object->encryptedKey && !object->clearKey.data))
        return Fail(object, TN_ERROR_INVALID_RECIP_INFO_OBJ);
    TnLibCtx* lib = list->header.libCtx;
    const TnItem& key = object->clearKey;
    // All recipients must unwrap to the same content key, so a clear key that differs in length or
    // bytes is refused. If either side has no clear key yet, there is nothing to compare.
    if (list->key.data && key.data && (list->key.len != key.len || std::memcmp(list->key.data, key.data, key.len) != 0))
        return Fail(list, TN_ERROR_MISMATCHED_KEYS);
    TnRecipientInfoObject* member = nullptr;
    int status = TnCloneObject(object, &member);
    bool tookKey = false;
    // The first member that brings a clear key gives it to the list, and later ones are compared
    // with it. tookKey records that this call did so.
    if (status == TN_SUCCESS && !list->key.data && key.data) {
        status = CopyKey(lib, &list->key, key);
        tookKey = status == TN_SUCCESS;
    }
    if (status == TN_SUCCESS) status = AppendMember(list, member, outIndex);
    if (status != TN_SUCCESS) {
        // Only a key taken by this very call is removed again; one that was there before belongs
        // to the earlier members.
        if (tookKey) FreeKey(lib, &list->key);
        TnDestroyRecipientInfoObject(&member);
        return Fail(list, status);
    }
    return TN_SUCCESS;
}

int TnGetRecipientInfoListCount(TnRecipientInfoList* list, uint32_t* outCount)
{
    if (!list || !outCount) return Fail(list, TN_ERROR_NULL_ARG);
    if (!TarnIsKind(list, TN_KIND_RECIP_INFO_LIST)) return Fail(list, TN_ERROR_INVALID_RECIP_INFO_LIST);
    *outCount = list->count;
    return TN_SUCCESS;
}

// Returns the list's own member, not a clone: the caller must not destroy it. Valid indexes run
// from 0 to count - 1, so an empty list refuses every index.
int TnGetRecipientInfoListMember(TnRecipientInfoList* list, uint32_t index, TnRecipientInfoObject** outObject)
{
    if (!list || !outObject) return Fail(list, TN_ERROR_NULL_ARG);
    if (!TarnIsKind(list, TN_KIND_RECIP_INFO_LIST)) return Fail(list, TN_ERROR_INVALID_RECIP_INFO_LIST);
    if (index >= list->count) return Fail(list, TN_ERROR_NO_ID_AT_INDEX);
    *outObject = list->members[index];
    return TN_SUCCESS;
}
