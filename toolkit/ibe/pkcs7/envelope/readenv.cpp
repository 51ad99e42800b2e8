// The enveloped-data reader: parses the recipient infos, stops for the caller's recipient choice,
// recovers the content key with the chosen recipient's private key and decrypts the content into
// a nested reader whose output is this reader's output.
#include <cstring>

#include "crypto/api/error.h"
#include "crypto/api/libctx.h"
#include "ibe/api/reciplist.h"
#include "ibe/identity/idobj.h"
#include "ibe/pkcs7/envelope/p7env.h"
#include "ibe/pkcs7/recipinfo/p7recip.h"
#include "providers/der/source/dercoder.h"
#include "tn/algorithm.h"
#include "tn/crypto.h"
#include "tn/key.h"
#include "tn/keyacq.h"
#include "tn/memory.h"

// Turns an enveloped message, fed in pieces, into the output of a nested reader for its content.
// EnvReadUpdate walks ctx->step through the encoding in order and stops at kChoose until
// ChooseWithKey has stored a private key; DecryptContentKey and MakeContentCipher then prepare the
// cipher, Decrypt fills ctx->plain and PassOn hands that to the nested reader. The Params that
// list and choose recipients go to the nested reader once this one is past its own choice. Apart
// from all this, TnGetPkcs7EnvelopedDataElements splits an envelope that is whole in memory
// without using a reader.
static constexpr const char* kTarnModule = "ibe/pkcs7/envelope/readenv";

// The key transport of the chosen recipient names an algorithm that no coder knows.
#define TARN_ERROR_UNKNOWN_KEY_TRANSPORT 695

namespace {

// The order is that of the encoding, and a reader only moves forward through it. A parsing step is
// left when its element is whole and accepted, so a call that runs out of input returns to the
// same step with the collector partly filled.
enum Step : uint32_t {
    kVersion,
    kRecipientsHeader,
    kRecipients,
    kChoose,
    kContentType,
    kContentCipher,
    kContentHeader,
    kContent,
    kDone,
};

struct Recipient {
    Asn1RecipientInfo* info;
    TnIdentityObject* identity;  // owned
};

// Everything a reader keeps between calls. Before the choice the recipient fields grow; after it,
// contentKey, cipher and nested are set, and each piece of content passes through plain.
struct EnvReadCtx {
    uint32_t step;
    TarnDerElement element;
    uint64_t remaining;  // of the recipient SET, then of the ciphertext
    Recipient* recipients;
    uint32_t recipientCount;
    uint32_t recipientCapacity;
    TnIdentityList* recipientList;  // owned
    TnIdentityObject* chosen;       // owned copy
    TnKeyObject* privateKey;        // one reference held
    // Sized for the longest key DecryptContentKey accepts; it stays after the cipher is keyed
    // because BuildRecipientInfoList hands it out, and DestroyCtx wipes it.
    unsigned char contentKey[32];
    uint32_t contentKeyLength;
    uint64_t eciLength;     // of the encryptedContentInfo, checked against its parts
    TnPkcs7Object* nested;  // owned
    uint32_t nestedType;
    unsigned char* algId;
    uint32_t algIdLength;
    TnAlgorithmObject* cipher;
    TnKeyObject* cipherKey;
    unsigned char* plain;  // decrypted bytes not yet passed on
    uint32_t plainLength;
    uint32_t plainCapacity;
    bool plainIsLast;               // the pending bytes end the content
    TnRecipientInfoList* infoList;  // owned, built on request
};

EnvReadCtx* Ctx(const TnPkcs7Object* object)
{
    return static_cast<EnvReadCtx*>(object->typeCtx);
}

void DestroyCtx(TnPkcs7Object* object, void* typeCtx)
{
    auto* ctx = static_cast<EnvReadCtx*>(typeCtx);
    TnLibCtx* lib = object->header.libCtx;
    TnFree(lib, &ctx->element.buffer);
    for (uint32_t i = 0; i < ctx->recipientCount; ++i) {
        Asn1RecipientInfo_free(ctx->recipients[i].info);
        TnDestroyIdentityObject(&ctx->recipients[i].identity);
    }
    TnFree(lib, &ctx->recipients);
    TnDestroyIdentityList(&ctx->recipientList);
    TnDestroyIdentityObject(&ctx->chosen);
    TnReleaseObjectReference(&ctx->privateKey);
    // The back pointer is cut first, so the nested reader's destruction cannot reach this
    // half-released context through its parent.
    if (ctx->nested) ctx->nested->parent = nullptr;
    TnDestroyPkcs7Object(&ctx->nested);
    TnFree(lib, &ctx->algId);
    TnDestroyAlgorithmObject(&ctx->cipher);
    TnDestroyKeyObject(&ctx->cipherKey);
    TnFree(lib, &ctx->plain);
    TnDestroyRecipientInfoList(&ctx->infoList);
    OPENSSL_cleanse(ctx->contentKey, sizeof ctx->contentKey);
    TnFree(lib, &ctx);
}

// The order matters: TarnIsP7 checks the pointer before the fields are read, and a null typeCtx
// makes the answer false, so Ctx gives a usable context wherever this holds.
bool IsEnvReader(const TnPkcs7Object* object)
{
    return TarnIsP7(object) && object->role == TARN_P7_ROLE_READER && object->typeMarker == TN_P7_ENVELOPED_DATA &&
           object->typeCtx;
}

int Fail(const void* object, int status)
{
    TARN_LOG_ORIGIN(nullptr, TarnIsObject(object) ? object : nullptr, status);
    return status;
}

// Adds the collected element to recipients and recipientList together. A recipient that is skipped
// enters neither, so an index into the list counts readable recipients only, not positions in the
// message. If all are skipped the count stays 0 and EnvReadUpdate refuses the message.
int AddRecipient(TnPkcs7Object* object, EnvReadCtx* ctx)
{
    TnLibCtx* lib = object->header.libCtx;
    const TarnP7ReadTable* r = object->read;
    TnIdentityObject* identity = nullptr;
    int status = TnCreateIdentityObject(lib, TnIdentityImplMpCtx, r->mpCtx, &identity);
    Asn1RecipientInfo* info = nullptr;
    if (status == TN_SUCCESS)
        status = TarnDecodeRecipInfoCreate(lib, ctx->element.buffer, static_cast<uint32_t>(ctx->element.totalSize),
                                           reinterpret_cast<TnSchemaDecoder*>(r->schemaDecoders), r->schemaDecoderCount,
                                           nullptr, identity, &info);
    if (status == TN_ERROR_INVALID_ENCODING || status == TN_ERROR_UNKNOWN_SCHEMA) {
        // A recipient this reader cannot name is left out; the others may still be usable.
        TnDestroyIdentityObject(&identity);
        return TN_SUCCESS;
    }
    // Room is made before the list is touched, since once the list has the identity nothing may
    // fail, or list and array would differ in length. The capacity grows by 4 at a time.
    if (status == TN_SUCCESS && ctx->recipientCount == ctx->recipientCapacity) {
        uint32_t capacity = ctx->recipientCapacity + 4;
        status = TnRealloc(lib, capacity * sizeof(Recipient), 0, &ctx->recipients);
        if (status == TN_SUCCESS) ctx->recipientCapacity = capacity;
    }
    if (status == TN_SUCCESS) status = TnAddIdObjectToIdentityList(ctx->recipientList, identity, nullptr);
    if (status != TN_SUCCESS) {
        Asn1RecipientInfo_free(info);
        TnDestroyIdentityObject(&identity);
        TARN_LOG_APPEND(nullptr, object, status);
        return status;
    }
    ctx->recipients[ctx->recipientCount++] = Recipient{info, identity};
    return TN_SUCCESS;
}

// Recovers the content key from the chosen recipient's recipient info.
int DecryptContentKey(TnPkcs7Object* object, EnvReadCtx* ctx)
{
    TnLibCtx* lib = object->header.libCtx;
    const Recipient* recipient = nullptr;
    // ctx->chosen is a copy, so the recipient is found by comparing encodings, not pointers. The
    // first match wins: if an identity is listed twice, only its first recipient info is tried.
    for (uint32_t i = 0; i < ctx->recipientCount && !recipient; ++i) {
        int match = 0;
        TarnIdentityEncodingsMatch(ctx->recipients[i].identity, ctx->chosen, &match);
        if (match) recipient = &ctx->recipients[i];
    }
    if (!recipient) return Fail(object, TN_ERROR_CHOOSE_RECIPIENT);
    const Asn1Encoded* keyAlg = recipient->info->keyEncAlg;
    TnBerInfo ber{object->read->coders, object->read->coderCount, keyAlg->data, keyAlg->length};
    TnAlgorithmObject* ibe = nullptr;
    int status = TnCreateAlgorithmObject(lib, TnAlgorithmImplAlgId, &ber, &ibe);
    // A status of its own keeps this apart from an unknown content cipher, for which
    // MakeContentCipher answers TN_ERROR_UNKNOWN_BER.
    if (status == TN_ERROR_UNKNOWN_BER) status = TARN_ERROR_UNKNOWN_KEY_TRANSPORT;
    if (status == TN_SUCCESS && object->header.surrender)
        status = TarnSetObjectSurrenderCtx(ibe, object->header.surrender);
    if (status == TN_SUCCESS) status = TnDecryptInit(ibe, ctx->privateKey);
    const ASN1_OCTET_STRING* wrapped = recipient->info->encryptedKey;
    unsigned char* key = nullptr;
    uint32_t size = static_cast<uint32_t>(wrapped->length);
    uint32_t keyLength = 0;
    if (status == TN_SUCCESS) status = TnMalloc(lib, size ? size : 1, TN_MEMORY_KEY_MATERIAL, &key);
    if (status == TN_SUCCESS) status = TnDecryptFinal(ibe, nullptr, wrapped->data, size, key, size, &keyLength);
    // Must come before the copy, as contentKey holds 32 bytes: a recovered key of 32 passes, while
    // one of 33 or an empty one is refused.
    if (status == TN_SUCCESS && (keyLength == 0 || keyLength > sizeof ctx->contentKey))
        status = TN_ERROR_INVALID_KEY_LENGTH;
    if (status == TN_SUCCESS) {
        std::memcpy(ctx->contentKey, key, keyLength);
        ctx->contentKeyLength = keyLength;
    }
    TnFree(lib, &key);
    TnDestroyAlgorithmObject(&ibe);
    if (status != TN_SUCCESS) TARN_LOG_APPEND(nullptr, object, status);
    return status;
}

// Builds the content cipher from the contentEncryptionAlgorithm element and keys it.
int MakeContentCipher(TnPkcs7Object* object, EnvReadCtx* ctx)
{
    TnLibCtx* lib = object->header.libCtx;
    const TarnP7ReadTable* r = object->read;
    TnBerInfo ber{r->coders, r->coderCount, ctx->algId, ctx->algIdLength};
    int status = TnCreateAlgorithmObject(lib, TnAlgorithmImplAlgId, &ber, &ctx->cipher);
    Asn1AlgorithmId* algId = nullptr;
    if (status == TN_SUCCESS) status = TarnDecodeAlgIdCreate(lib, ctx->algId, ctx->algIdLength, &algId);
    TnParamFunction keyParam = nullptr;
    for (uint32_t i = 0; status == TN_SUCCESS && i < r->coderCount && !keyParam; ++i) {
        uint32_t algorithm = 0;
        TnDerCoderMatchInfo match{lib, algId->oid->data, algId->oid->length, 2, &algorithm, nullptr, nullptr};
        int found = r->coders[i](&match, nullptr, TN_DER_CODER_MATCH_OID);
        if (found == TN_ERROR_UNKNOWN_BER) continue;
        if (found != TN_SUCCESS) status = found;
        keyParam = reinterpret_cast<TnParamFunction>(match.further1);
        // A coder that knows the OID but offers no key Param ends the search with an error instead
        // of passing it on; the check after the loop covers the case that no coder knew it.
        if (status == TN_SUCCESS && !keyParam) status = TN_ERROR_UNKNOWN_BER;
    }
    if (status == TN_SUCCESS && !keyParam) status = TN_ERROR_UNKNOWN_BER;
    Asn1AlgorithmId_free(algId);
    if (status == TN_SUCCESS) status = TnCreateKeyObject(lib, TnKeyImplDefault, nullptr, &ctx->cipherKey);
    TnItem key{ctx->contentKey, ctx->contentKeyLength};
    if (status == TN_SUCCESS) status = TnSetKeyParam(ctx->cipherKey, keyParam, &key);
    if (status == TN_SUCCESS) status = TnDecryptInit(ctx->cipher, ctx->cipherKey);
    if (status != TN_SUCCESS) TARN_LOG_APPEND(nullptr, object, status);
    return status;
}

// Hands the pending plaintext to the nested reader with the caller's output buffer.
int PassOn(TnPkcs7Object* object, EnvReadCtx* ctx, unsigned char* output, uint32_t outputSize, uint32_t* outLength)
{
    uint32_t taken = 0;
    auto op = ctx->plainIsLast ? TnPkcs7ReadFinal : TnPkcs7ReadUpdate;
    int status = op(ctx->nested, ctx->plain, ctx->plainLength, &taken, output, outputSize, outLength);
    // What the nested reader took is dropped before its status is looked at, so after a refusal
    // the next call starts with the right byte. With 48 bytes pending and 20 taken, 28 move to the
    // front; the ranges can overlap, hence memmove.
    if (taken) {
        std::memmove(ctx->plain, ctx->plain + taken, ctx->plainLength - taken);
        ctx->plainLength -= taken;
    }
    if (status != TN_SUCCESS) {
        // A buffer that is too small is an answer, not a failure: it is not logged, and the rest
        // stays pending.
        if (status != TN_ERROR_BUFFER_TOO_SMALL) TARN_LOG_APPEND(nullptr, object, status);
        return status;
    }
    // Input is decrypted only when nothing is pending, so a nested reader that succeeds must have
    // taken everything.
    if (ctx->plainLength) return Fail(object, TN_ERROR_GENERAL);
    if (ctx->plainIsLast) ctx->step = kDone;
    return TN_SUCCESS;
}

// Decrypts this call's ciphertext into the pending plaintext. The caller's output must hold all the
// plaintext this call can produce, else nothing is taken and the size needed is answered.
int Decrypt(TnPkcs7Object* object, EnvReadCtx* ctx, const unsigned char* data, uint32_t available, uint32_t* pos,
            uint32_t outputSize, uint32_t* outLength)
{
    TnLibCtx* lib = object->header.libCtx;
    // With 100 bytes of ciphertext remaining and 40 available, 40 are taken as an update; with 30
    // remaining and 40 available, 30 are taken and last is set, which leaves 10 for the caller to
    // see as unconsumed.
    uint32_t piece = ctx->remaining < available ? static_cast<uint32_t>(ctx->remaining) : available;
    bool last = piece == ctx->remaining;
    uint32_t needed = 0;
    auto op = last ? TnDecryptFinal : TnDecryptUpdate;
    // Asks first without an output buffer. TN_ERROR_BUFFER_TOO_SMALL puts the size in needed, and
    // the same bytes are then given again below, so the cipher must not have taken them at this
    // point.
    int status = op(ctx->cipher, nullptr, data + *pos, piece, nullptr, 0, &needed);
    if (status == TN_SUCCESS) {
        // Nothing to give out: the cipher kept the bytes back as it should.
        *pos += piece;
        ctx->remaining -= piece;
        return TN_SUCCESS;
    }
    if (status != TN_ERROR_BUFFER_TOO_SMALL) {
        TARN_LOG_APPEND(nullptr, object, status);
        return status;
    }
    // Comparing with the caller's buffer here, before the real decryption, leaves the cipher, *pos
    // and ctx->remaining unmoved, so the same ciphertext can be given again.
    if (outputSize < ctx->plainLength + static_cast<uint64_t>(needed)) {
        *outLength = ctx->plainLength + needed;
        return TN_ERROR_BUFFER_TOO_SMALL;
    }
    if (ctx->plainLength + needed > ctx->plainCapacity) {
        status = TnRealloc(lib, ctx->plainLength + needed, TN_MEMORY_KEY_MATERIAL, &ctx->plain);
        if (status != TN_SUCCESS) return Fail(object, status);
        ctx->plainCapacity = ctx->plainLength + needed;
    }
    uint32_t produced = 0;
    status = op(ctx->cipher, nullptr, data + *pos, piece, ctx->plain + ctx->plainLength, needed, &produced);
    if (status != TN_SUCCESS) {
        TARN_LOG_APPEND(nullptr, object, status);
        return status;
    }
    *pos += piece;
    ctx->remaining -= piece;
    ctx->plainLength += produced;
    // The nested reader was told the ciphertext length as its content length. If the last call
    // asks for 48 bytes and produces 41, the 7 bytes of completion are taken off again.
    if (last) {
        // The block completion is gone: the nested content is that much shorter.
        ctx->nested->read->contentLength -= needed - produced;
        ctx->plainIsLast = true;
    }
    return TN_SUCCESS;
}

// Creates the empty recipient list that AddRecipient fills, so it must run before the first
// update; calling it again before reading starts keeps the list there is.
int EnvReadInit(TnPkcs7Object* object)
{
    if (object->state != TARN_P7_R_CREATED) return Fail(object, TN_ERROR_INVALID_CALL_ORDER);
    EnvReadCtx* ctx = Ctx(object);
    if (ctx->recipientList) return TN_SUCCESS;
    int status =
        TnCreateIdentityList(object->header.libCtx, TnIdentityListImplMpCtx, object->read->mpCtx, &ctx->recipientList);
    if (status != TN_SUCCESS) TARN_LOG_APPEND(nullptr, object, status);
    return status;
}

// Each turn of the loop runs one step. The parsing steps collect an element, act on it, clear the
// collector and go round again; the call returns when the input runs out, at the recipient choice,
// after one piece of content or on an error. *consumed is set on each of these ways out.
int EnvReadUpdate(TnPkcs7Object* object, const unsigned char* data, uint32_t length, uint32_t* consumed,
                  unsigned char* output, uint32_t outputSize, uint32_t* outLength)
{
    EnvReadCtx* ctx = Ctx(object);
    TnLibCtx* lib = object->header.libCtx;
    TarnDerElement& e = ctx->element;
    uint32_t pos = 0;
    bool ready = false;
    int status = TN_SUCCESS;
    // Answers the caller is meant to act on, a larger buffer or a recipient choice, are passed
    // back without a log entry.
    auto done = [&](int result) {
        *consumed = pos;
        if (result != TN_SUCCESS && result != TN_ERROR_BUFFER_TOO_SMALL && result != TN_ERROR_CHOOSE_RECIPIENT)
            TARN_LOG_APPEND(nullptr, object, result);
        return result;
    };
    for (;;) {
        switch (ctx->step) {
            case kVersion:
                status = TarnP7Collect(lib, data, length, &pos, 0, 0x02, true, &e, &ready);
                // No error and not ready means the input ended inside the element; its bytes are
                // in the collector and the next call adds to them. The other parsing steps use the
                // same test.
                if (status || !ready) return done(status);
                if (e.contentLength != 1 || TarnP7ElementContent(&e)[0] != 0)
                    return done(Fail(object, TN_ERROR_UNSUPPORTED));
                TarnClearDerElement(&e);
                ctx->step = kRecipientsHeader;
                break;
            case kRecipientsHeader:
                status = TarnP7Collect(lib, data, length, &pos, 0, 0x31, false, &e, &ready);
                if (status || !ready) return done(status);
                // Only the header of the SET was collected; remaining now counts its content down.
                // With 300 bytes and infos of 140 and 160 it goes 300, 160, 0, and 0 ends the
                // recipients.
                ctx->remaining = e.contentLength;
                TarnClearDerElement(&e);
                ctx->step = kRecipients;
                break;
            case kRecipients:
                if (ctx->remaining == 0) {
                    if (ctx->recipientCount == 0) return done(Fail(object, TN_ERROR_NO_ID_IN_P7_MESSAGE));
                    ctx->step = kChoose;
                    break;
                }
                status = TarnP7Collect(lib, data, length, &pos, 0, 0x30, true, &e, &ready);
                if (status || !ready) return done(status);
                // A recipient info that reaches past its SET is refused; without this the unsigned
                // subtraction below would wrap.
                if (e.totalSize > ctx->remaining) return done(Fail(object, TN_ERROR_INVALID_ENCODING));
                ctx->remaining -= e.totalSize;
                status = AddRecipient(object, ctx);
                if (status != TN_SUCCESS) return done(status);
                TarnClearDerElement(&e);
                break;
            case kChoose:
                // The caller lists the recipients, chooses one and reads on from here.
                if (!ctx->privateKey) return done(TN_ERROR_CHOOSE_RECIPIENT);
                // The recipient infos were consumed by the call that stopped for the choice, so
                // the caller goes on with the bytes behind them.
                status = DecryptContentKey(object, ctx);
                if (status != TN_SUCCESS) return done(status);
                ctx->step = kContentType;
                break;
            case kContentType: {
                status = TarnP7Collect(lib, data, length, &pos, 0x30, 0x06, true, &e, &ready);
                if (status || !ready) return done(status);
                ctx->eciLength = e.outerLength;
                // eciLength is counted down by each part. With 189 bytes, an OID element of 11
                // leaves 178, a cipher identifier of 31 leaves 147, and the content header of 3
                // bytes with 144 of ciphertext must then fill it exactly. Reaching 0 here is
                // refused because the other parts must follow.
                if (ctx->eciLength <= e.totalSize) return done(Fail(object, TN_ERROR_INVALID_ENCODING));
                ctx->eciLength -= e.totalSize;
                status = TarnP7CreateNestedReader(object, TarnP7ElementContent(&e),
                                                  static_cast<uint32_t>(e.contentLength), &ctx->nested);
                if (status != TN_SUCCESS) return done(status);
                ctx->nestedType = TarnP7ElementContent(&e)[e.contentLength - 1];
                TarnClearDerElement(&e);
                ctx->step = kContentCipher;
                break;
            }
            case kContentCipher:
                status = TarnP7Collect(lib, data, length, &pos, 0, 0x30, true, &e, &ready);
                if (status || !ready) return done(status);
                if (e.totalSize >= ctx->eciLength) return done(Fail(object, TN_ERROR_INVALID_ENCODING));
                ctx->eciLength -= e.totalSize;
                ctx->algIdLength = static_cast<uint32_t>(e.totalSize);
                // Kept as a copy because the collector is cleared, while BuildRecipientInfoList
                // needs the identifier after the end of the message.
                ctx->algId =
                    static_cast<unsigned char*>(TarnDupBytes(lib, e.buffer, ctx->algIdLength, 0, __func__, __LINE__));
                if (!ctx->algId) return done(Fail(object, TN_ERROR_MEMORY));
                status = MakeContentCipher(object, ctx);
                if (status != TN_SUCCESS) return done(status);
                TarnClearDerElement(&e);
                ctx->step = kContentHeader;
                break;
            case kContentHeader: {
                status = TarnP7Collect(lib, data, length, &pos, 0, 0x80, false, &e, &ready);
                if (status || !ready) return done(status);
                if (ctx->eciLength != e.totalSize + e.contentLength)
                    return done(Fail(object, TN_ERROR_INVALID_ENCODING));
                ctx->remaining = e.contentLength;
                uint32_t innerTag = ctx->nestedType == TN_P7_DATA ? 0x04 : 0x30;
                // The length given is that of the ciphertext, the only one known so far; Decrypt
                // corrects it with the last piece.
                status = TarnSetNestedObjectToRead(ctx->nested, object, ctx->nestedType, innerTag, e.contentLength);
                if (status != TN_SUCCESS) return done(status);
                TarnClearDerElement(&e);
                ctx->step = kContent;
                break;
            }
            case kContent:
                // plainIsLast counts even with nothing pending: the nested reader may have taken
                // all the bytes and still owe output. The input of this call is left unconsumed.
                if (ctx->plainLength || ctx->plainIsLast) {
                    // Plaintext kept from a call whose output was too small goes first.
                    status = PassOn(object, ctx, output, outputSize, outLength);
                    return done(status);
                }
                if (pos == length) return done(TN_SUCCESS);
                // Without an output pointer the size counts as 0, so the call answers with the
                // size needed when plaintext would come out.
                status = Decrypt(object, ctx, data, length - pos, &pos, output ? outputSize : 0, outLength);
                if (status != TN_SUCCESS) return done(status);
                status = PassOn(object, ctx, output, outputSize, outLength);
                return done(status);
            case kDone:
                if (pos < length) return done(Fail(object, TN_ERROR_INVALID_ENCODING));
                return done(TN_SUCCESS);
            default:
                return done(Fail(object, TN_ERROR_INVALID_P7_OBJ));
        }
    }
}

// Does the work of an update and then demands the end: if all the input was consumed and kDone was
// not reached, the message was cut short.
int EnvReadFinal(TnPkcs7Object* object, const unsigned char* data, uint32_t length, uint32_t* consumed,
                 unsigned char* output, uint32_t outputSize, uint32_t* outLength)
{
    int status = EnvReadUpdate(object, data, length, consumed, output, outputSize, outLength);
    if (status != TN_SUCCESS) return status;
    // Kept plaintext was passed on and this call's input is still to be read: the caller gives the
    // rest to Final again.
    if (Ctx(object)->step != kDone && *consumed == length) return Fail(object, TN_ERROR_INVALID_INPUT_LENGTH);
    return TN_SUCCESS;
}

// Copies the listed identity and takes a reference of its own to the key, so the caller's stays
// with the caller. privateKey is set last because it is the sign that a choice was made: whenever
// it is set, chosen is too.
int ChooseWithKey(TnPkcs7Object* object, uint32_t index, TnKeyObject* key)
{
    EnvReadCtx* ctx = Ctx(object);
    TnIdentityObject* identity = nullptr;
    int status = TnGetIdentityListIdentity(ctx->recipientList, index, &identity);
    if (status == TN_SUCCESS) status = TnAcquireObjectReference(key);
    if (status == TN_SUCCESS) {
        status = TnCloneObject(identity, &ctx->chosen);
        if (status != TN_SUCCESS) TnReleaseObjectReference(&key);
    }
    if (status != TN_SUCCESS) {
        TARN_LOG_APPEND(nullptr, object, status);
        return status;
    }
    ctx->privateKey = key;
    return TN_SUCCESS;
}

// Shared gate of the two Params that choose with a key in hand or by index. The type check comes
// before Ctx is used, and a privateKey already held refuses a second choice, even when the first
// key later fails to open the content key.
int CheckChoosing(TnPkcs7Object* object, int code, void* info)
{
    if (code == TN_CODE_PKCS7_GET) return Fail(object, TN_ERROR_INVALID_GET);
    if (code != TN_CODE_PKCS7_SET) return Fail(object, TN_ERROR_INVALID_TYPE);
    if (!IsEnvReader(object) || Ctx(object)->step != kChoose || Ctx(object)->privateKey)
        return Fail(object, TN_ERROR_INVALID_CALL_ORDER);
    if (!info) return Fail(object, TN_ERROR_INVALID_ASSOCIATED_INFO);
    return TN_SUCCESS;
}

// Runs each kept recipient info through its DER encoding to make a public recipient info object,
// and gives the content key to the ones that match the chosen identity. Recipients skipped by
// AddRecipient are missing here as well.
int BuildRecipientInfoList(TnPkcs7Object* object, EnvReadCtx* ctx)
{
    TnLibCtx* lib = object->header.libCtx;
    const TarnP7ReadTable* r = object->read;
    TnRecipientInfoList* list = nullptr;
    int status = TnCreateRecipientInfoList(lib, TnRecipientInfoListImplMpCtx, r->mpCtx, &list);
    TnRecipientInfoListAlgorithm algorithm{r->coders, r->coderCount, ctx->algId, ctx->algIdLength};
    if (status == TN_SUCCESS)
        status = TnSetRecipientInfoListParam(list, TnRecipientInfoListParamSymmetricAlgorithm, &algorithm);
    for (uint32_t i = 0; status == TN_SUCCESS && i < ctx->recipientCount; ++i) {
        unsigned char* der = nullptr;
        uint32_t length = 0;
        status = TarnP7EncodeItem(ctx->recipients[i].info, ASN1_ITEM_rptr(Asn1RecipientInfo), nullptr, 0, &length);
        if (status == TN_ERROR_BUFFER_TOO_SMALL) status = TnMalloc(lib, length, 0, &der);
        if (status == TN_SUCCESS)
            status = TarnP7EncodeItem(ctx->recipients[i].info, ASN1_ITEM_rptr(Asn1RecipientInfo), der, length, &length);
        if (status == TN_SUCCESS && length == 0) status = TN_ERROR_INVALID_ENCODING;
        TnRecipientInfoObject* member = nullptr;
        if (status == TN_SUCCESS)
            status = TnCreateRecipientInfoObject(lib, TnRecipientInfoImplMpCtx, r->mpCtx, &member);
        if (status == TN_SUCCESS)
            status = TnDecodeRecipientInfo(der, length, reinterpret_cast<TnSchemaDecoder*>(r->schemaDecoders),
                                           r->schemaDecoderCount, nullptr, r->coders, r->coderCount, nullptr, member);
        int match = 0;
        if (status == TN_SUCCESS) TarnIdentityEncodingsMatch(ctx->recipients[i].identity, ctx->chosen, &match);
        TnItem key{ctx->contentKey, ctx->contentKeyLength};
        if (status == TN_SUCCESS && match)
            status = TnSetRecipientInfoParam(member, TnRecipientInfoParamSymmetricKey, &key);
        if (status == TN_SUCCESS) status = TnAddRecipientInfoToList(list, member, nullptr);
        TnDestroyRecipientInfoObject(&member);
        TnFree(lib, &der);
    }
    if (status != TN_SUCCESS) {
        TnDestroyRecipientInfoList(&list);
        TARN_LOG_APPEND(nullptr, object, status);
        return status;
    }
    // Stored only when complete; a failure destroys the partial list, so the next request builds
    // it afresh.
    ctx->infoList = list;
    return TN_SUCCESS;
}

}  // namespace

// Installs the enveloped reader: kType gives TarnP7MakeTypedReader the context size and the init,
// update, final and destroy methods above. The context is marked as key material, and it does hold
// contentKey.
int TnPkcs7ImplReadEnvelopedData(void* handleAddress, void* info, int code)
{
    int status = TN_SUCCESS;
    TnPkcs7Object* object = TarnP7ImplCheck(handleAddress, code, &status);
    if (!object) return status;
    static constexpr TarnP7ReaderType kType{
        TN_P7_ENVELOPED_DATA, sizeof(EnvReadCtx), TN_MEMORY_KEY_MATERIAL, true,    true,      true,
        EnvReadInit,          EnvReadUpdate,      EnvReadFinal,           nullptr, DestroyCtx};
    return TarnP7MakeTypedReader(object, static_cast<const TnPkcs7ReadInfo*>(info), kType);
}

int TnDerCoderPkcs7EnvelopedData(void* coderInfo, void* object, int code)
{
    return TarnP7ContentTypeCoder(coderInfo, object, code, TN_P7_ENVELOPED_DATA, TnPkcs7ImplReadEnvelopedData, true);
}

// A writer takes Set and Get, a reader Get alone. The list given out belongs to the reader, which
// offers its own only while it waits at kChoose; later the question goes to the nested reader, so
// with an envelope inside an envelope the caller gets the list of the one that is waiting.
int TnPkcs7ParamRecipientList(void* objectArg, void* info, int code)
{
    auto* object = static_cast<TnPkcs7Object*>(objectArg);
    if (!TarnIsP7(object)) return Fail(object, TN_ERROR_INVALID_P7_OBJ);
    if (TarnP7IsEnvWriter(object)) {
        if (code == TN_CODE_PKCS7_SET) return TarnP7EnvWriterSetRecipients(object, info);
        if (code == TN_CODE_PKCS7_GET) return TarnP7EnvWriterGetRecipients(object, info);
        return Fail(object, TN_ERROR_INVALID_TYPE);
    }
    if (code == TN_CODE_PKCS7_SET) return Fail(object, TN_ERROR_INVALID_SET);
    if (code != TN_CODE_PKCS7_GET) return Fail(object, TN_ERROR_INVALID_TYPE);
    if (IsEnvReader(object)) {
        EnvReadCtx* ctx = Ctx(object);
        if (ctx->step == kChoose) {
            *static_cast<TnIdentityList**>(info) = ctx->recipientList;
            return TN_SUCCESS;
        }
        if (!ctx->nested) return Fail(object, TN_ERROR_INVALID_CALL_ORDER);
        int status = TnPkcs7ParamRecipientList(ctx->nested, info, code);
        // A nested reader that is not enveloped would blame the object type, but the caller's
        // object is the right kind and only the moment is wrong.
        return status == TN_ERROR_INVALID_P7_OBJ ? TN_ERROR_INVALID_CALL_ORDER : status;
    }
    return Fail(object, TN_ERROR_INVALID_P7_OBJ);
}

// A reader answers only when finished; the list is built at the first request, stays the reader's
// property and is given out again later.
int TnPkcs7ParamRecipientInfoList(void* objectArg, void* info, int code)
{
    auto* object = static_cast<TnPkcs7Object*>(objectArg);
    if (!TarnIsP7(object)) return Fail(object, TN_ERROR_INVALID_P7_OBJ);
    if (TarnP7IsEnvWriter(object)) {
        if (code == TN_CODE_PKCS7_SET) return TarnP7EnvWriterSetRecipientInfos(object, info);
        return Fail(object, code == TN_CODE_PKCS7_GET ? TN_ERROR_INVALID_GET : TN_ERROR_INVALID_TYPE);
    }
    if (code == TN_CODE_PKCS7_SET) return Fail(object, TN_ERROR_INVALID_SET);
    if (code != TN_CODE_PKCS7_GET) return Fail(object, TN_ERROR_INVALID_TYPE);
    if (!IsEnvReader(object) || object->state != TARN_P7_R_FINISHED) return Fail(object, TN_ERROR_INVALID_GET);
    EnvReadCtx* ctx = Ctx(object);
    if (!ctx->infoList) {
        int status = BuildRecipientInfoList(object, ctx);
        if (status != TN_SUCCESS) return status;
    }
    *static_cast<TnRecipientInfoList**>(info) = ctx->infoList;
    return TN_SUCCESS;
}

// Obtains the private key for the listed identity and then makes the choice. Past its own choice
// the reader passes the request to the nested one, which does the same in turn, so an envelope
// deeper inside can be reached.
int TnPkcs7ParamRecipientIndex(void* objectArg, void* info, int code)
{
    auto* object = static_cast<TnPkcs7Object*>(objectArg);
    if (IsEnvReader(object) && Ctx(object)->step != kChoose && Ctx(object)->nested)
        return TnPkcs7ParamRecipientIndex(Ctx(object)->nested, info, code);
    int status = CheckChoosing(object, code, info);
    if (status != TN_SUCCESS) return status;
    auto* choice = static_cast<const TnPkcs7RecipientIndex*>(info);
    TnIdentityObject* identity = nullptr;
    status = TnGetIdentityListIdentity(Ctx(object)->recipientList, choice->index, &identity);
    if (status != TN_SUCCESS) return Fail(object, status);
    TnLibCtx* lib = object->header.libCtx;
    void* slots[3] = {choice->policy, choice->storage, choice->transport};
    status = TarnCheckSupportObjects(lib, &slots[0], &slots[1], &slots[2], nullptr, nullptr, nullptr, nullptr, nullptr,
                                     nullptr, nullptr);
    TnKeyObject* key = nullptr;
    if (status == TN_SUCCESS) status = TnCreateKeyObject(lib, TnKeyImplMpCtx, object->read->mpCtx, &key);
    // Storage first, then the key server. A sign-in still pending (or any other failure) leaves
    // the reader waiting: the caller may sign in and choose again, or choose someone else. The
    // listed identity is the one asked for, so a repeated request continues the same download.
    if (status == TN_SUCCESS)
        status = TnObtainPrivateKeysAndCert(identity, nullptr, 0, static_cast<TnPolicyCtx*>(slots[0]),
                                            static_cast<TnStorageCtx*>(slots[1]),
                                            static_cast<TnTransportCtx*>(slots[2]), nullptr, nullptr, key);
    if (status == TN_SUCCESS) status = ChooseWithKey(object, choice->index, key);
    // ChooseWithKey took its own reference, so this drops only the one from the creation.
    TnDestroyKeyObject(&key);
    if (status != TN_SUCCESS) TARN_LOG_APPEND(nullptr, object, status);
    return status;
}

// Same path as TnPkcs7ParamRecipientIndex without obtaining a key; the kind is checked before a
// reference is taken.
int TarnPkcs7ParamRecipientKey(void* objectArg, void* info, int code)
{
    auto* object = static_cast<TnPkcs7Object*>(objectArg);
    if (IsEnvReader(object) && Ctx(object)->step != kChoose && Ctx(object)->nested)
        return TarnPkcs7ParamRecipientKey(Ctx(object)->nested, info, code);
    int status = CheckChoosing(object, code, info);
    if (status != TN_SUCCESS) return status;
    auto* choice = static_cast<const TarnP7RecipientKey*>(info);
    if (!TarnIsKind(choice->privateKey, TN_KIND_KEY)) return Fail(object, TN_ERROR_INVALID_ASSOCIATED_INFO);
    return ChooseWithKey(object, choice->index, choice->privateKey);
}

// Both the list and the index go through Params that pass on to a nested reader in the same way,
// so the index found in one reader's list is applied to that same reader.
int TarnPkcs7ParamRecipientId(void* objectArg, void* info, int code)
{
    auto* object = static_cast<TnPkcs7Object*>(objectArg);
    if (code == TN_CODE_PKCS7_GET) return Fail(object, TN_ERROR_INVALID_GET);
    if (code != TN_CODE_PKCS7_SET) return Fail(object, TN_ERROR_INVALID_TYPE);
    auto* given = static_cast<const TarnP7RecipientId*>(info);
    if (!given || !TarnIsKind(given->identity, TN_KIND_IDENTITY)) return Fail(object, TN_ERROR_INVALID_ASSOCIATED_INFO);
    TnIdentityList* recipients = nullptr;
    int status = TnGetPkcs7Param(object, TnPkcs7ParamRecipientList, &recipients);
    uint32_t index = 0;
    if (status == TN_SUCCESS) status = TarnFindIdInList(TarnObjectLibCtx(object), given->identity, recipients, &index);
    TnIdentityObject* listed = nullptr;
    if (status == TN_SUCCESS) status = TnGetIdentityListIdentity(recipients, index, &listed);
    // The key request for the listed identity carries what the caller's identity would send.
    if (status == TN_SUCCESS) status = TnSetIdentityParam(listed, TarnIdentityParamKeyRequestAttrId, given->identity);
    if (status != TN_SUCCESS) {
        TARN_LOG_APPEND(nullptr, object, status);
        return status;
    }
    TnPkcs7RecipientIndex choice{index, given->policy, given->storage, given->transport};
    return TnSetPkcs7Param(object, TnPkcs7ParamRecipientIndex, &choice);
}

// ---- splitting a DER envelope into its parts ----

namespace {

// One header at data[pos]: its tag, header size and content length, the content within the
// bytes left.
int ElementAt(TnLibCtx* lib, const unsigned char* data, uint32_t length, uint32_t pos, uint32_t expectedTag,
              uint32_t* outHeader, uint32_t* outContent)
{
    uint32_t tag = 0, fieldSize = 0, low = 0, high = 0;
    int status = TarnDecodeTagAndLen(lib, data + pos, length - pos, &tag, &fieldSize, &low, &high, 4);
    // Keeps a truncated header apart from a malformed or unexpected one, which becomes
    // TN_ERROR_INVALID_INPUT.
    if (status == TN_ERROR_INVALID_INPUT_LENGTH) return TN_ERROR_INVALID_INPUT_LENGTH;
    if (status != TN_SUCCESS || tag != expectedTag) return TN_ERROR_INVALID_INPUT;
    uint32_t header = 1 + fieldSize;
    // Written as a subtraction because adding a length near the 32-bit limit to pos could wrap.
    // With 100 bytes, pos 40 and a 2-byte header, a content of up to 58 passes.
    if (high != 0 || low > length - pos - header) return TN_ERROR_INVALID_INPUT_LENGTH;
    *outHeader = header;
    *outContent = low;
    return TN_SUCCESS;
}

}  // namespace

int TarnGetIdentitiesFromRecipInfo(TnLibCtx* lib, const unsigned char* set, uint32_t setLength,
                                   TnSchemaDecoder* decoders, uint32_t decoderCount, TnIdentityList* list)
{
    uint32_t header = 0, content = 0;
    int status = setLength ? ElementAt(lib, set, setLength, 0, 0x31, &header, &content) : TN_ERROR_INVALID_INPUT;
    if (status == TN_SUCCESS && (header + content != setLength || content == 0)) status = TN_ERROR_INVALID_INPUT;
    TnMpIntCtx* mp = list->mpCtx;
    if (!mp) mp = static_cast<TnMpIntCtx*>(TarnGetLibCtxInfo(lib, TN_LIBCTX_INFO_MP_INT_CTX));
    for (uint32_t pos = header; status == TN_SUCCESS && pos < setLength;) {
        uint32_t infoHeader = 0, infoContent = 0;
        status = ElementAt(lib, set, setLength, pos, 0x30, &infoHeader, &infoContent);
        TnIdentityObject* identity = nullptr;
        if (status == TN_SUCCESS) status = TnCreateIdentityObject(lib, TnIdentityImplMpCtx, mp, &identity);
        Asn1RecipientInfo* info = nullptr;
        if (status == TN_SUCCESS)
            status = TarnDecodeRecipInfoCreate(lib, set + pos, infoHeader + infoContent, decoders, decoderCount,
                                               nullptr, identity, &info);
        Asn1RecipientInfo_free(info);
        if (status == TN_SUCCESS) {
            // The list owns the identity from here on, also when adding fails.
            status = TarnAddIdObjectReference(list, identity, nullptr);
            identity = nullptr;
        }
        TnDestroyIdentityObject(&identity);
        pos += infoHeader + infoContent;
    }
    if (status != TN_SUCCESS) TARN_LOG_APPEND(lib, nullptr, status);
    return status;
}

// The algorithm identifier and content returned point into der, so der must outlive them. Those
// pointers are reset on failure, but the list can keep identities added before the failure, and
// since a list that is not empty is refused, another try then needs a fresh one.
int TnGetPkcs7EnvelopedDataElements(TnLibCtx* lib, const unsigned char* der, uint32_t derLength,
                                    TnSchemaDecoder* decoders, uint32_t decoderCount, uint32_t* outInnerType,
                                    TnIdentityList* list, const unsigned char** outAlgId, uint32_t* outAlgIdLength,
                                    const unsigned char** outContent, uint32_t* outContentLength)
{
    if (!der || !outInnerType || !list || !outAlgId || !outAlgIdLength || !outContent || !outContentLength)
        return Fail(nullptr, TN_ERROR_NULL_ARG);
    *outInnerType = 0;
    *outAlgId = nullptr;
    *outAlgIdLength = 0;
    *outContent = nullptr;
    *outContentLength = 0;
    if (!TarnIsKind(list, TN_KIND_IDENTITY_LIST) || list->used != 0) return Fail(nullptr, TN_ERROR_INVALID_ID_LIST_OBJ);
    if (!lib) lib = TarnObjectLibCtx(list);
    void** schemas = reinterpret_cast<void**>(decoders);
    uint32_t schemaCount = decoders ? decoderCount : 0;
    int status = TarnCheckSupportObjects(lib, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                         &schemas, &schemaCount);
    if (status == TN_SUCCESS && (!schemas || !schemaCount)) status = TN_ERROR_NO_SCHEMA_DECODERS;
    if (status != TN_SUCCESS) return Fail(list, status);

    // ContentInfo, its type, [0], EnvelopedData, version, RecipientInfos, EncryptedContentInfo, its
    // content type, the content cipher and the encrypted content: each entered or stepped over.
    struct Step {
        uint32_t tag;
        bool enter;
    };
    // true adds only the header to pos, false the content as well. A ContentInfo header of 4 bytes
    // moves pos from 0 to 4, and the 11 bytes of its type OID move it to 15. The indices matter
    // below: 1 and 7 are the type OIDs, 5 the recipients, 8 the cipher and 9 the content.
    static const Step kSteps[10] = {{0x30, true},  {0x06, false}, {0xA0, true},  {0x30, true},  {0x02, false},
                                    {0x31, false}, {0x30, true},  {0x06, false}, {0x30, false}, {0x80, false}};
    uint32_t pos = 0;
    uint32_t types[2] = {0, 0};
    const unsigned char* set = nullptr;
    uint32_t setLength = 0;
    for (uint32_t i = 0; i < 10 && status == TN_SUCCESS; ++i) {
        uint32_t header = 0, content = 0;
        if (pos >= derLength) {
            status = TN_ERROR_INVALID_INPUT_LENGTH;
            break;
        }
        status = ElementAt(lib, der, derLength, pos, kSteps[i].tag, &header, &content);
        if (status != TN_SUCCESS) break;
        const unsigned char* body = der + pos + header;
        if (kSteps[i].tag == 0x06) {
            // The length comes first because body[8] is read. Passing the OID's own last byte as
            // the type makes this a check of the leading bytes; the number is judged after the
            // loop.
            if (content != 9 || !TarnP7IsTypeOid(body, content, body[8])) {
                status = TN_ERROR_INVALID_INPUT;
                break;
            }
            types[i == 1 ? 0 : 1] = body[8];
        } else if (i == 5) {
            set = der + pos;
            setLength = header + content;
        } else if (i == 8) {
            *outAlgId = der + pos;
            *outAlgIdLength = header + content;
        } else if (i == 9) {
            *outContent = body;
            *outContentLength = content;
        }
        pos += header + (kSteps[i].enter ? 0 : content);
    }
    // The outer type must be enveloped-data; the inner may be any number from 1 to 6.
    if (status == TN_SUCCESS && (types[0] != TN_P7_ENVELOPED_DATA || types[1] < 1 || types[1] > 6))
        status = TN_ERROR_INVALID_INPUT;
    // Runs last, so an envelope refused during the walk above has not touched the list.
    if (status == TN_SUCCESS)
        status = TarnGetIdentitiesFromRecipInfo(lib, set, setLength, reinterpret_cast<TnSchemaDecoder*>(schemas),
                                                schemaCount, list);
    if (status != TN_SUCCESS) {
        *outAlgId = nullptr;
        *outAlgIdLength = 0;
        *outContent = nullptr;
        *outContentLength = 0;
        TARN_LOG_NAMED(lib, nullptr, status, TN_LOG_ORIGIN, "TnGetPkcs7EnvelopedDataElements");
        return status;
    }
    *outInnerType = types[1];
    return TN_SUCCESS;
}

TnPkcs7Object* TarnP7EnvReaderNested(const TnPkcs7Object* object, uint32_t* contentType)
{
    // *contentType is left alone when the answer is null.
    if (!IsEnvReader(object) || !Ctx(object)->nested) return nullptr;
    if (contentType) *contentType = Ctx(object)->nestedType;
    return Ctx(object)->nested;
}
