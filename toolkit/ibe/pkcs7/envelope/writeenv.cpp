// The enveloped-data writer: a fresh content key per message, wrapped for each recipient's
// identity with identity-based encryption, and the content encrypted with AES-128 or triple DES
// in CBC mode with PKCS #5 completion in one streaming pass.
#include <cstring>

#include "crypto/algorithms/block/blocktype.h"
#include "crypto/api/error.h"
#include "crypto/api/libctx.h"
#include "ibe/api/reciplist.h"
#include "ibe/district/distobj.h"
#include "ibe/identity/idobj.h"
#include "ibe/pkcs7/common/p7settype.h"
#include "ibe/pkcs7/envelope/p7env.h"
#include "ibe/pkcs7/recipinfo/p7recip.h"
#include "providers/policy/policyctx.h"
#include "tn/algorithm.h"
#include "tn/crypto.h"
#include "tn/dercoders.h"
#include "tn/ibe.h"
#include "tn/key.h"
#include "tn/keyacq.h"
#include "tn/memory.h"
#include "tn/random.h"
#include "tn/symmetric.h"
#include "tn/time.h"

// Turns a PKCS #7 object into a writer and gives it the init, update and final handlers that
// produce the message. Settings come first, while the object is still in its created state: a
// recipient list and a cipher, or both taken from a recipient info list, and optionally a fixed
// content key once the cipher is set. Init then makes the cipher and key and encodes the
// recipients, whose sizes the header needs. The first successful write puts the header in front of
// its ciphertext, with lengths derived from the announced content size. The steps share one
// EnvWriteCtx, held in the object's typeCtx.
static constexpr const char* kTarnModule = "ibe/pkcs7/envelope/writeenv";

namespace {

// Each table is a whole DER element, tag and length included, so MakeCipher copies it as it
// stands. The two AES tables must stay equal in size, because MakeCipher uses sizeof kAesOid for
// both.
const unsigned char kTdesOid[10] = {0x06, 0x08, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x03, 0x07};
const unsigned char kAesOid[11] = {0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x01, 0x02};
const unsigned char kAes256Oid[11] = {0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x01, 0x2A};
// BuildRecipient encodes the key-transport AlgorithmIdentifier into a stack buffer of this size,
// so both coders must fit in it.
constexpr uint32_t kIbeAlgIdLength = 17;
constexpr uint32_t kIbeOverhead = 276;  // ciphertext bytes beyond the key, with room to spare

struct RecipientEntry {
    unsigned char* der;  // the RecipientInfo
    uint32_t derLength;
};

// Allocated zeroed by the Choose function and released by DestroyCtx. The recipients and the
// choice of cipher stay in place across Init, while the key schedule, entries, lengths and
// counters belong to one message.
struct EnvWriteCtx {
    TnIdentityList* recipients;  // owned copy of the caller's list
    RecipientEntry* entries;
    // Counts only finished entries. It can stay below the allocated number when duplicates are
    // dropped, and FreeEntries relies on it.
    uint32_t entryCount;
    bool cipherSet;
    bool aes;
    bool aes256;
    bool keyGiven;             // the caller fixed the content key; otherwise each Init draws one
    // Not owned: DestroyCtx leaves it alone, so the caller must keep it alive as long as Init may
    // still run.
    TnRandomObject* ivRandom;  // the random object named with the cipher, or null
    TnAlgorithmObject* cipher;
    // The AES case fills it exactly: 2 header bytes, an 11-byte OID, 2 bytes of octet string
    // header and a 16-byte IV make 31. Triple DES uses 2 + 10 + 2 + 8 = 22.
    unsigned char algId[31];
    uint32_t algIdLength;
    uint32_t blockSize;
    TnKeyObject* contentKey;
    unsigned char key[32];
    uint32_t keyLength;
    bool lengthsKnown;
    bool headerWritten;
    uint64_t recipientTotal;
    uint64_t cipherLength;
    // Bytes from the version up to the first ciphertext byte, recipient infos included.
    uint64_t headerLength;
    uint32_t nestedPrefixLeft;
    // Input bytes the cipher holds back because they do not fill a block; less than blockSize
    // after each successful write. It exists to predict output sizes without asking the cipher.
    uint32_t buffered;
    // Bytes to digest beside the next encrypting update.
    TnAlgorithmObject* alongsideDigest;
    // Only the pointer is kept, so the bytes must stay valid until an update or
    // TarnP7EnvelopedFinishAlongside has digested them.
    const unsigned char* alongsideBytes;
    uint32_t alongsideLength;
};

// Does no check of its own; the object must already be an enveloped-data writer, or the cast is
// meaningless.
EnvWriteCtx* Ctx(TnPkcs7Object* object)
{
    return static_cast<EnvWriteCtx*>(object->typeCtx);
}

void FreeEntries(TnLibCtx* lib, EnvWriteCtx* ctx)
{
    for (uint32_t i = 0; i < ctx->entryCount; ++i) TnFree(lib, &ctx->entries[i].der);
    TnFree(lib, &ctx->entries);
    ctx->entryCount = 0;
}

// The context goes last because the other resources are reached through it. Zeroed allocation lets
// this run on a writer that was never configured.
void DestroyCtx(TnPkcs7Object* object, void* typeCtx)
{
    auto* ctx = static_cast<EnvWriteCtx*>(typeCtx);
    TnLibCtx* lib = object->header.libCtx;
    FreeEntries(lib, ctx);
    TnDestroyIdentityList(&ctx->recipients);
    TnDestroyAlgorithmObject(&ctx->cipher);
    TnDestroyKeyObject(&ctx->contentKey);
    TnFree(lib, &ctx);
}

// For errors that arise here; statuses handed up from a callee go through TARN_LOG_APPEND instead.
// The object is logged only if it is recognised as one, since public entry points may pass
// anything.
int Fail(const void* object, int status)
{
    TARN_LOG_ORIGIN(nullptr, TarnIsObject(object) ? object : nullptr, status);
    return status;
}

// The typeCtx test matters because callers go straight on to dereference the context.
bool IsEnvWriter(const TnPkcs7Object* object)
{
    return TarnIsP7(object) && object->role == TARN_P7_ROLE_WRITER && object->typeMarker == TN_P7_ENVELOPED_DATA &&
           object->typeCtx;
}

// Builds the content cipher with a fresh IV: its AlgorithmIdentifier and the algorithm object.
int MakeCipher(TnPkcs7Object* object, EnvWriteCtx* ctx, TnRandomObject* random)
{
    TnLibCtx* lib = object->header.libCtx;
    // Without a named random object, the one registered in the library context supplies the IV.
    if (!random) random = static_cast<TnRandomObject*>(TarnGetLibCtxInfo(lib, TN_LIBCTX_INFO_RANDOM_OBJ));
    uint32_t ivLength = ctx->aes ? 16 : 8;
    unsigned char iv[16];
    int status = TarnP7GenerateInitVector(lib, random, iv, ivLength);
    if (status != TN_SUCCESS) return status;
    const unsigned char* oid = ctx->aes ? (ctx->aes256 ? kAes256Oid : kAesOid) : kTdesOid;
    uint32_t oidLength = ctx->aes ? sizeof kAesOid : sizeof kTdesOid;
    uint32_t n = 0;
    ctx->algId[n++] = 0x30;
    // One length byte is enough: the content is at most 11 + 2 + 16 = 29 bytes, far below the 128
    // where DER needs the long form.
    ctx->algId[n++] = static_cast<unsigned char>(oidLength + 2 + ivLength);
    std::memcpy(ctx->algId + n, oid, oidLength);
    n += oidLength;
    ctx->algId[n++] = 0x04;
    ctx->algId[n++] = static_cast<unsigned char>(ivLength);
    std::memcpy(ctx->algId + n, iv, ivLength);
    ctx->algIdLength = n + ivLength;
    TnFeedbackInfo feedback{iv, ivLength};
    TnBlockCipherInfo info{nullptr, TnFeedbackCBC, &feedback, TnPaddingPkcs5, nullptr};
    // SetCipher has already made a cipher by the time Init calls this again, so the previous
    // object must go before its pointer is overwritten.
    TnDestroyAlgorithmObject(&ctx->cipher);
    status = TnCreateAlgorithmObject(lib, ctx->aes ? TnAlgorithmImplAES : TnAlgorithmImpl3DESEDE, &info, &ctx->cipher);
    // A CBC IV is exactly one block, so the IV length serves as the block size. The key length set
    // next is what TarnP7EnvWriterSetKey and BuildRecipient go by.
    ctx->blockSize = ivLength;
    ctx->keyLength = ctx->aes ? (ctx->aes256 ? 32 : 16) : 24;
    return status;
}

// The key-transport coder of one recipient: SHA-256 where the district offers it, else what the
// policy's algorithm mask allows (bit 1 the original scheme, bit 2 SHA-256). Without a policy
// context the original scheme, which every district supports.
int ChooseIbeCoder(TnIdentityObject* identity, void* policy, TnDerCoder* outCoder)
{
    TnDistrictObject* district = nullptr;
    uint32_t* mask = nullptr;
    // A district that cannot be read, or that gives no mask, is not an error here; the choice just
    // falls through to the policy.
    if (TarnIdentityGetDistrict(identity, &district) == TN_SUCCESS && district &&
        TarnDistrictParamSupportedIBE(district, &mask, TN_CODE_DISTRICT_GET) == TN_SUCCESS && mask &&
        (*mask & TARN_DISTRICT_IBE_BF_SHA256)) {
        *outCoder = TnDerCoderBFType1IBEwSHA256;
        return TN_SUCCESS;
    }
    *outCoder = TnDerCoderBFType1IBE;
    if (!policy) return TN_SUCCESS;
    void* answer = nullptr;
    int status = TarnPolicyGetInfo(static_cast<TnPolicyCtx*>(policy), TN_POLICY_INFO_IBE_ALGORITHM, nullptr, &answer);
    // The value is read before TarnPolicyFreeInfo releases the answer. An answer without data
    // counts as 0, which allows neither scheme.
    int32_t allowed = answer ? static_cast<TnPolicyNumber*>(answer)->value : 0;
    TarnPolicyFreeInfo(static_cast<TnPolicyCtx*>(policy), &answer);
    if (!TarnPolicyAnswered(status)) return status;
    // The original scheme wins when both are allowed: a mask of 3 returns here, 2 selects SHA-256,
    // and 0 or 4 ends in TN_ERROR_INVALID_ALGORITHM.
    if (allowed & 1) return TN_SUCCESS;
    if (allowed & 2) {
        *outCoder = TnDerCoderBFType1IBEwSHA256;
        return TN_SUCCESS;
    }
    return TN_ERROR_INVALID_ALGORITHM;
}

// Wraps ctx->key for one identity and encodes the result as a RecipientInfo. The key must
// therefore be final before this is called. Each step runs only while status is still good, so
// every path reaches the one cleanup block. On success the entry owns the encoding; on failure its
// buffer is freed here.
int BuildRecipient(TnPkcs7Object* object, EnvWriteCtx* ctx, TnIdentityObject* identity, const TarnP7Support* support,
                   RecipientEntry* entry)
{
    TnLibCtx* lib = object->header.libCtx;
    TnRandomObject* random = support->random;
    unsigned char* issuer = nullptr;
    uint32_t issuerLength = 0;
    int status = TarnBuildIssuerSerialAlloc(lib, identity->encoding, identity->encodingLength, &issuer, &issuerLength);
    TnDerCoder coder = TnDerCoderBFType1IBE;
    if (status == TN_SUCCESS) status = ChooseIbeCoder(identity, support->policy, &coder);
    unsigned char algId[kIbeAlgIdLength];
    uint32_t algIdLength = 0;
    if (status == TN_SUCCESS) status = TnDerEncodeAlgId(lib, coder, nullptr, algId, sizeof algId, &algIdLength);
    TnAlgorithmObject* ibe = nullptr;
    // The algorithm object is built from the same bytes that later go into keyEncAlg, so what the
    // message declares and what was used to wrap the key cannot drift apart.
    TnBerInfo ber{&coder, 1, algId, algIdLength};
    if (status == TN_SUCCESS) status = TnCreateAlgorithmObject(lib, TnAlgorithmImplAlgId, &ber, &ibe);
    if (status == TN_SUCCESS && object->header.surrender)
        status = TarnSetObjectSurrenderCtx(ibe, object->header.surrender);
    TnKeyObject* publicKey = nullptr;
    if (status == TN_SUCCESS) status = TnCreateKeyObject(lib, TnKeyImplMpCtx, identity->mpCtx, &publicKey);
    if (status == TN_SUCCESS)
        status = TnBuildIBEPublicKey(identity, TN_IDENTITY_ENCODING_DEFAULT, static_cast<TnPolicyCtx*>(support->policy),
                                     static_cast<TnStorageCtx*>(support->storage),
                                     static_cast<TnTransportCtx*>(support->transport), publicKey);
    unsigned char* wrapped = nullptr;
    uint32_t wrappedLength = 0;
    // A 16-byte key gets a 292-byte buffer, a 24-byte key 300. The actual size comes back in
    // wrappedLength, and only that much is stored.
    if (status == TN_SUCCESS) status = TnMalloc(lib, ctx->keyLength + kIbeOverhead, 0, &wrapped);
    if (status == TN_SUCCESS) status = TnEncryptInit(ibe, publicKey);
    if (status == TN_SUCCESS)
        status = TnEncryptFinal(ibe, random, ctx->key, ctx->keyLength, wrapped, ctx->keyLength + kIbeOverhead,
                                &wrappedLength);
    Asn1RecipientInfo* info = status == TN_SUCCESS ? Asn1RecipientInfo_new() : nullptr;
    if (status == TN_SUCCESS && !info) status = TN_ERROR_MEMORY;
    if (status == TN_SUCCESS &&
        (!ASN1_INTEGER_set(info->version, 0) || !TarnAsn1StringSetData(info->issuerSerial, issuer, issuerLength) ||
         !TarnAsn1StringSetData(info->keyEncAlg, algId, algIdLength) ||
         !ASN1_OCTET_STRING_set(info->encryptedKey, wrapped, static_cast<int>(wrappedLength))))
        status = TN_ERROR_MEMORY;
    uint32_t length = 0;
    if (status == TN_SUCCESS) {
        // Encoding into no buffer is a size query: TN_ERROR_BUFFER_TOO_SMALL is the expected
        // answer and brings the length for the allocation. The second call does the encoding.
        status = TarnP7EncodeItem(info, ASN1_ITEM_rptr(Asn1RecipientInfo), nullptr, 0, &length);
        if (status == TN_ERROR_BUFFER_TOO_SMALL) status = TnMalloc(lib, length, 0, &entry->der);
    }
    if (status == TN_SUCCESS)
        status = TarnP7EncodeItem(info, ASN1_ITEM_rptr(Asn1RecipientInfo), entry->der, length, &entry->derLength);
    if (status == TN_SUCCESS && entry->derLength == 0) status = TN_ERROR_INVALID_INPUT;
    Asn1RecipientInfo_free(info);
    TnFree(lib, &wrapped);
    TnFree(lib, &issuer);
    TnDestroyKeyObject(&publicKey);
    TnDestroyAlgorithmObject(&ibe);
    if (status != TN_SUCCESS) {
        TnFree(lib, &entry->der);
        TARN_LOG_APPEND(nullptr, object, status);
    }
    return status;
}

// Starts a message. The order is fixed: the cipher sets the key length, the key is drawn at that
// length, and the recipients then wrap that key.
int EnvInit(TnPkcs7Object* object, const TarnP7Support* support)
{
    EnvWriteCtx* ctx = Ctx(object);
    TnLibCtx* lib = object->header.libCtx;
    if (object->state != TARN_P7_W_CREATED) return Fail(object, TN_ERROR_INVALID_CALL_ORDER);
    if (!ctx->recipients || !ctx->cipherSet) return Fail(object, TN_ERROR_INVALID_P7_OBJ);
    // Every message gets its own content key and IV, also when its recipients come from a list
    // that an earlier message used: the same key and IV would encrypt equal content equally.
    int status = MakeCipher(object, ctx, ctx->ivRandom ? ctx->ivRandom : support->random);
    // A key fixed by the caller stays as it is, so for such a writer only the IV changes between
    // messages.
    if (status == TN_SUCCESS && !ctx->keyGiven)
        status = TnGenerateRandomBytes(support->random, ctx->key, ctx->keyLength);
    TnDestroyKeyObject(&ctx->contentKey);
    if (status == TN_SUCCESS) status = TnCreateKeyObject(lib, TnKeyImplDefault, nullptr, &ctx->contentKey);
    TnItem keyItem{ctx->key, ctx->keyLength};
    if (status == TN_SUCCESS)
        status = TnSetKeyParam(ctx->contentKey, ctx->aes ? TnKeyParamAES : TnKeyParamTripleDES, &keyItem);
    if (status == TN_SUCCESS) status = TnEncryptInit(ctx->cipher, ctx->contentKey);
    uint32_t active = 0, highest = 0;
    if (status == TN_SUCCESS) status = TnGetIdentityListCount(ctx->recipients, &active, &highest);
    // Drops what an earlier Init built; those entries wrap the previous content key.
    FreeEntries(lib, ctx);
    if (status == TN_SUCCESS && active) {
        status = TnMalloc(lib, active * sizeof(RecipientEntry), 0, &ctx->entries);
        // BuildRecipient frees entry->der when it fails, so the pointer has to start out null.
        if (status == TN_SUCCESS) std::memset(ctx->entries, 0, active * sizeof(RecipientEntry));
    }
    ctx->recipientTotal = 0;
    // The list can have gaps, so the loop runs to the highest index while the array is sized by
    // the active count. With active entries at 0, 2 and 5, three slots are allocated and indexes 0
    // to 5 visited. Testing active keeps an empty list from being indexed at 0.
    for (uint32_t i = 0; status == TN_SUCCESS && active && i <= highest; ++i) {
        TnIdentityObject* identity = nullptr;
        if (ctx->recipients->entries[i].status != TN_ID_LIST_ACTIVE) continue;
        status = TnGetIdentityListIdentity(ctx->recipients, i, &identity);
        uint32_t length = 0;
        if (status == TN_SUCCESS) {
            // The length is not used. The call makes sure the identity encodes before the
            // comparison below and before BuildRecipient reads identity->encoding. Success with a
            // zero-byte buffer would mean an empty encoding, so it is turned into an error.
            status =
                TnEncodeIdentity(identity, TN_IDENTITY_ENCODING_DEFAULT, static_cast<TnPolicyCtx*>(support->policy),
                                 static_cast<TnStorageCtx*>(support->storage),
                                 static_cast<TnTransportCtx*>(support->transport), nullptr, 0, &length);
            status = status == TN_ERROR_BUFFER_TOO_SMALL ? TN_SUCCESS
                     : status == TN_SUCCESS              ? TN_ERROR_GENERAL
                                                         : status;
        }
        // One recipient info per identity: a later entry with the same encoding is switched off.
        bool duplicate = false;
        // Compares only with earlier active entries, so the first of several equal identities
        // stays. A list of A, B, A yields two recipient infos.
        for (uint32_t k = 0; status == TN_SUCCESS && k < i && !duplicate; ++k) {
            if (ctx->recipients->entries[k].status != TN_ID_LIST_ACTIVE) continue;
            int match = 0;
            TarnIdentityEncodingsMatch(ctx->recipients->entries[k].identity, identity, &match);
            duplicate = match != 0;
        }
        if (status == TN_SUCCESS && duplicate) {
            // This changes the writer's own clone, not the list the caller passed in. If it fails,
            // the loop condition ends the loop after the continue.
            status = TnSetEntryStatusInIdentityList(ctx->recipients, i, TN_ID_LIST_INACTIVE);
            continue;
        }
        if (status == TN_SUCCESS)
            status = BuildRecipient(object, ctx, identity, support, &ctx->entries[ctx->entryCount]);
        if (status == TN_SUCCESS) ctx->recipientTotal += ctx->entries[ctx->entryCount++].derLength;
    }
    if (status != TN_SUCCESS) {
        TARN_LOG_APPEND(nullptr, object, status);
        return status;
    }
    // A list with no active entry would give a message nobody could open.
    if (ctx->entryCount == 0) return Fail(object, TN_ERROR_INVALID_P7_OBJ);
    ctx->lengthsKnown = false;
    ctx->headerWritten = false;
    ctx->buffered = 0;
    return TN_SUCCESS;
}

// Works out the sizes once per message, on the first write, because they depend on the announced
// content length. Init clears lengthsKnown to force a new calculation.
void FixLengths(TnPkcs7Object* object, EnvWriteCtx* ctx)
{
    if (ctx->lengthsKnown) return;
    uint32_t nestedPrefix = object->nested.object ? object->nested.object->write->prefixLength : 0;
    // The announced length includes the nested object's prefix, which EnvWrite drops, so it must
    // not count as plaintext.
    uint64_t content = object->write->announced - nestedPrefix;
    // Padding always adds 1 to blockSize bytes, so a full last block gains another one. With
    // 16-byte blocks, 100 bytes become 112, and 96 bytes also become 112.
    ctx->cipherLength = ctx->blockSize > 1 ? (content / ctx->blockSize + 1) * ctx->blockSize : content;
    // The 11 is the content type OID: tag, length and 9 bytes. The 3 in the next sum is the
    // version INTEGER. WriteHeader repeats this formula, so the two must change together.
    uint64_t eci = 11 + ctx->algIdLength + TarnP7ElementSize(ctx->cipherLength);
    uint64_t whole = 3 + TarnP7ElementSize(ctx->recipientTotal) + TarnP7ElementSize(eci);
    ctx->headerLength = whole - ctx->cipherLength;
    ctx->nestedPrefixLeft = nestedPrefix;
    object->write->totalOutput = whole;
    ctx->lengthsKnown = true;
}

// Writes all of the message that precedes the ciphertext. The output must have room for
// headerLength bytes, which EnvWrite checks before calling.
int WriteHeader(TnPkcs7Object* object, EnvWriteCtx* ctx, unsigned char* out)
{
    uint32_t n = 0;
    out[n++] = 0x02;
    out[n++] = 0x01;
    out[n++] = 0x00;
    n += TarnP7PutHeader(out + n, 0x31, ctx->recipientTotal);
    for (uint32_t i = 0; i < ctx->entryCount; ++i) {
        std::memcpy(out + n, ctx->entries[i].der, ctx->entries[i].derLength);
        n += ctx->entries[i].derLength;
    }
    uint64_t eci = 11 + ctx->algIdLength + TarnP7ElementSize(ctx->cipherLength);
    n += TarnP7PutHeader(out + n, 0x30, eci);
    out[n++] = 0x06;
    out[n++] = 0x09;
    // Names the type of what is encrypted: that of the nested object if there is one, otherwise
    // plain data.
    TarnP7TypeOid(object->nested.object ? object->nested.contentType : TN_P7_DATA, out + n);
    n += 9;
    std::memcpy(out + n, ctx->algId, ctx->algIdLength);
    n += ctx->algIdLength;
    // Only the tag and length of the encrypted content go out here; the ciphertext follows
    // straight from the cipher, in this and later writes.
    n += TarnP7PutHeader(out + n, 0x80, ctx->cipherLength);
    // The bytes written must match FixLengths, since the required output size and the announced
    // total were both derived from headerLength.
    if (n != ctx->headerLength) return Fail(object, TN_ERROR_INVALID_INPUT);
    return TN_SUCCESS;
}

// Serves both update and final. It first computes the exact output size and refuses a short buffer
// before any input is consumed, so the caller can repeat the call with the same data and a larger
// buffer.
int EnvWrite(TnPkcs7Object* object, TnRandomObject* random, const unsigned char* data, uint32_t dataLength,
             unsigned char* output, uint32_t outputSize, uint32_t* outLength, bool final)
{
    EnvWriteCtx* ctx = Ctx(object);
    FixLengths(object, ctx);
    // The write that reaches the announced length also finishes the cipher, even when it comes in
    // as an update.
    bool completes = final || object->write->accepted + dataLength == object->write->announced;
    // The prefix may be spread over several writes. With 20 bytes to drop, a first chunk of 8
    // vanishes entirely and a second of 50 loses 12, leaving 38 to encrypt.
    uint32_t skip = dataLength < ctx->nestedPrefixLeft ? dataLength : ctx->nestedPrefixLeft;
    uint64_t input = static_cast<uint64_t>(ctx->buffered) + (dataLength - skip);
    // With 16-byte blocks, 5 bytes buffered and 30 new ones make 35: an update puts out 32 and
    // keeps 3, while a completing write pads to 48.
    uint64_t blocks = input / ctx->blockSize + (completes && ctx->blockSize > 1 ? 1 : 0);
    uint64_t required = blocks * ctx->blockSize + (ctx->headerWritten ? 0 : ctx->headerLength);
    if (required > 0xFFFFFFFFull) return Fail(object, TN_ERROR_INVALID_INPUT_LENGTH);
    *outLength = static_cast<uint32_t>(required);
    // outLength already holds the size needed. This is an ordinary size query, so it is not
    // logged.
    if (outputSize < required || (!output && required) || (!data && dataLength)) return TN_ERROR_BUFFER_TOO_SMALL;
    uint32_t n = 0;
    int status = TN_SUCCESS;
    if (!ctx->headerWritten) {
        status = WriteHeader(object, ctx, output);
        if (status != TN_SUCCESS) return status;
        n = static_cast<uint32_t>(ctx->headerLength);
        ctx->headerWritten = true;
    }
    ctx->nestedPrefixLeft -= skip;
    uint32_t produced = 0;
    const unsigned char* in = data ? data + skip : nullptr;
    // Only a plain update can take the digest along. On a completing write the request stays
    // pending for TarnP7EnvelopedFinishAlongside. It is cleared before the call so that the same
    // bytes are not digested twice.
    if (ctx->alongsideDigest && !completes) {
        TnAlgorithmObject* digest = ctx->alongsideDigest;
        ctx->alongsideDigest = nullptr;
        status = TarnEncryptUpdateDigesting(ctx->cipher, random, in, dataLength - skip, output + n, outputSize - n,
                                            &produced, digest, ctx->alongsideBytes, ctx->alongsideLength);
    } else {
        auto op = completes ? TnEncryptFinal : TnEncryptUpdate;
        status = op(ctx->cipher, random, in, dataLength - skip, output + n, outputSize - n, &produced);
    }
    if (status != TN_SUCCESS) {
        TARN_LOG_APPEND(nullptr, object, status);
        return status;
    }
    ctx->buffered = completes ? 0 : static_cast<uint32_t>(input % ctx->blockSize);
    *outLength = n + produced;
    return TN_SUCCESS;
}

int EnvUpdate(TnPkcs7Object* object, TnRandomObject* random, const unsigned char* data, uint32_t dataLength,
              unsigned char* output, uint32_t outputSize, uint32_t* outLength)
{
    return EnvWrite(object, random, data, dataLength, output, outputSize, outLength, false);
}

int EnvFinal(TnPkcs7Object* object, TnRandomObject* random, const unsigned char* data, uint32_t dataLength,
             unsigned char* output, uint32_t outputSize, uint32_t* outLength)
{
    return EnvWrite(object, random, data, dataLength, output, outputSize, outLength, true);
}

// Shared by the public cipher parameters and the internal setters. The cipher can be chosen once
// per writer; info is an optional random object for the IV.
int SetCipher(void* objectArg, void* info, int code, bool aes, bool aes256 = false)
{
    auto* object = static_cast<TnPkcs7Object*>(objectArg);
    int status = TN_SUCCESS;
    if (code == TN_CODE_PKCS7_GET)
        status = TN_ERROR_INVALID_GET;
    else if (code != TN_CODE_PKCS7_SET)
        status = TN_ERROR_INVALID_TYPE;
    else if (!IsEnvWriter(object) || Ctx(object)->cipherSet)
        status = TN_ERROR_INVALID_P7_OBJ;
    else if (info && !TarnIsKind(info, TN_KIND_RANDOM))
        status = TN_ERROR_INVALID_ASSOCIATED_INFO;
    if (status != TN_SUCCESS) return Fail(object, status);
    EnvWriteCtx* ctx = Ctx(object);
    // MakeCipher reads these flags, so they must be set before it runs. cipherSet follows only on
    // success, which leaves a failed call open to another attempt.
    ctx->aes = aes;
    ctx->aes256 = aes256;
    ctx->ivRandom = static_cast<TnRandomObject*>(info);
    // Made now so that a wrong random object shows here; Init draws the IV of the message again.
    status = MakeCipher(object, ctx, ctx->ivRandom);
    if (status != TN_SUCCESS) {
        TARN_LOG_APPEND(nullptr, object, status);
        return status;
    }
    ctx->cipherSet = true;
    return TN_SUCCESS;
}

}  // namespace

int TnPkcs7ImplWriteEnvelopeIBEChoose(void* handleAddress, void* info, int code)
{
    int status = TN_SUCCESS;
    TnPkcs7Object* object = TarnP7ImplCheck(handleAddress, code, &status);
    if (!object) return status;
    if (info) return Fail(object, TN_ERROR_INVALID_ASSOCIATED_INFO);
    TnLibCtx* lib = object->header.libCtx;
    // The context holds the content key inline, hence the key material flag on the allocation.
    auto* ctx = static_cast<EnvWriteCtx*>(TARN_ALLOC_ZERO(lib, sizeof(EnvWriteCtx), TN_MEMORY_KEY_MATERIAL));
    if (!ctx) return Fail(object, TN_ERROR_MEMORY);
    status = TarnMakeWriteInfoStruct(object, EnvInit, EnvUpdate, EnvFinal);
    if (status != TN_SUCCESS) {
        TnFree(lib, &ctx);
        TARN_LOG_APPEND(nullptr, object, status);
        return status;
    }
    // Attached only after the write structure exists, so the failure path above can free the
    // context without leaving the object pointing at it.
    object->typeCtx = ctx;
    object->typeCtxDestroy = DestroyCtx;
    object->contentType = TN_P7_ENVELOPED_DATA;
    object->typeMarker = TN_P7_ENVELOPED_DATA;
    return TN_SUCCESS;
}

int TnPkcs7ParamEnv3DESCBC(void* object, void* info, int code)
{
    return SetCipher(object, info, code, false);
}

int TnPkcs7ParamEnvAES128CBC(void* object, void* info, int code)
{
    return SetCipher(object, info, code, true);
}

int TarnP7EnvWriterSetAES256(TnPkcs7Object* object, TnRandomObject* random)
{
    return SetCipher(object, random, TN_CODE_PKCS7_SET, true, true);
}

// Must follow the cipher choice, which determines the length accepted: 16, 24 or 32 bytes. It
// works once, and because the cipher cannot be changed afterwards, the length stays right.
int TarnP7EnvWriterSetKey(TnPkcs7Object* object, const unsigned char* key, uint32_t length)
{
    EnvWriteCtx* ctx = Ctx(object);
    if (object->state != TARN_P7_W_CREATED || !ctx->cipherSet || ctx->keyGiven)
        return Fail(object, TN_ERROR_INVALID_P7_OBJ);
    if (length != ctx->keyLength) return Fail(object, TN_ERROR_INVALID_ASSOCIATED_INFO);
    std::memcpy(ctx->key, key, length);
    ctx->keyGiven = true;
    return TN_SUCCESS;
}

int TarnP7EnvWriterSetRecipients(TnPkcs7Object* object, void* info)
{
    if (object->state != TARN_P7_W_CREATED) return Fail(object, TN_ERROR_INVALID_SET);
    if (!TarnIsKind(info, TN_KIND_IDENTITY_LIST)) return Fail(object, TN_ERROR_INVALID_ASSOCIATED_INFO);
    EnvWriteCtx* ctx = Ctx(object);
    if (ctx->recipients) return Fail(object, TN_ERROR_INVALID_P7_OBJ);
    // The writer works on a clone because Init switches off duplicates in it.
    int status = TnCloneObject(info, &ctx->recipients);
    if (status != TN_SUCCESS) TARN_LOG_APPEND(nullptr, object, status);
    return status;
}

// Hands out the writer's own list, not a copy. DestroyCtx destroys it, so the caller must not, and
// the pointer ends with the writer.
int TarnP7EnvWriterGetRecipients(TnPkcs7Object* object, void* out)
{
    if (object->state != TARN_P7_W_CREATED || !Ctx(object)->recipients)
        return Fail(object, TN_ERROR_GET_INFO_UNAVAILABLE);
    *static_cast<TnIdentityList**>(out) = Ctx(object)->recipients;
    return TN_SUCCESS;
}

// Takes the place of setting recipients and cipher separately, so it is refused when either is
// already set.
int TarnP7EnvWriterSetRecipientInfos(TnPkcs7Object* object, void* info)
{
    EnvWriteCtx* ctx = Ctx(object);
    if (object->state != TARN_P7_W_CREATED || ctx->recipients || ctx->cipherSet)
        return Fail(object, TN_ERROR_INVALID_SET);
    auto* list = static_cast<TnRecipientInfoList*>(info);
    if (!TarnIsKind(list, TN_KIND_RECIP_INFO_LIST) || !list->coder || !list->algId || !list->key.data)
        return Fail(object, TN_ERROR_INVALID_ASSOCIATED_INFO);
    // The list gives the recipients and the kind of cipher; key and IV are drawn anew at Init.
    bool aes = list->coder == TnDerCoderAES128CBCPad;
    // Two coders are accepted: AES-128 and triple DES. AES-256 can be set only through
    // TarnP7EnvWriterSetAES256.
    if (!aes && list->coder != TnDerCoder3DESEDEwCBCPad) return Fail(object, TN_ERROR_INVALID_ASSOCIATED_INFO);
    int status = TnCloneObject(list->view, &ctx->recipients);
    if (status == TN_SUCCESS) status = SetCipher(object, nullptr, TN_CODE_PKCS7_SET, aes);
    if (status != TN_SUCCESS) {
        // Without the cipher the recipients are taken back too, so a failure does not leave the
        // writer half configured.
        TnDestroyIdentityList(&ctx->recipients);
        TARN_LOG_APPEND(nullptr, object, status);
    }
    return status;
}

bool TarnP7IsEnvWriter(const TnPkcs7Object* object)
{
    return IsEnvWriter(object);
}

// Registers bytes to be digested during the next encrypting update. Call it before that update and
// TarnP7EnvelopedFinishAlongside after it; a second registration in between replaces the first.
int TarnP7EnvelopedDigestAlongside(TnPkcs7Object* writer, TnAlgorithmObject* digest, const unsigned char* bytes,
                                   uint32_t length)
{
    if (!IsEnvWriter(writer)) return Fail(writer, TN_ERROR_INVALID_P7_OBJ);
    EnvWriteCtx* ctx = Ctx(writer);
    ctx->alongsideDigest = digest;
    ctx->alongsideBytes = bytes;
    ctx->alongsideLength = length;
    return TN_SUCCESS;
}

// Digests the registered bytes if no update has taken them, for instance because the write
// completed the content. If an update took them, the pointer is null and nothing is left to do, so
// calling this every time does not digest twice.
int TarnP7EnvelopedFinishAlongside(TnPkcs7Object* writer)
{
    if (!IsEnvWriter(writer)) return Fail(writer, TN_ERROR_INVALID_P7_OBJ);
    EnvWriteCtx* ctx = Ctx(writer);
    TnAlgorithmObject* digest = ctx->alongsideDigest;
    ctx->alongsideDigest = nullptr;
    return digest ? TnDigestUpdate(digest, ctx->alongsideBytes, ctx->alongsideLength) : TN_SUCCESS;
}
