// The version-2 protected-file reader: a clear XML attribute block, then the raw DER of enveloped
// data whose decrypted content begins with a second attribute block and goes on with the file's
// bytes; the content may be signed inside the envelope, which the enveloped-data reader then
// reads itself. This system reads the format but writes only version 1.
#include <openssl/crypto.h>
#include <strings.h>

#include <algorithm>
#include <cstring>

#include "crypto/api/error.h"
#include "ibe/pkcs7/envelope/p7env.h"
#include "ibe/postvane/common/pvobj.h"
#include "providers/time/tntime.h"
#include "tn/datanode.h"
#include "tn/memory.h"

// Feeds input through a chain of states: collect and check the start tag, scan to the end of the
// clear block and parse it, then pass the remaining bytes to the enveloped-data reader. What that
// reader decrypts is scanned the same way until the inner block is cut off, and only the bytes
// behind it reach the caller. Both blocks go one after the other through the same collecting
// buffer and line-feed counter, so parsing one has to reset them for the next. Read-init must come
// first, and the signed content becomes available to verify only once the final read has
// succeeded.
static constexpr const char* kTarnModule = "ibe/postvane/read/lv2read";

#include "ibe/postvane/common/pvstatus.h"

namespace {

constexpr char kRootName[] = "LeafvaneAttributes";
// For the 18-letter root name this is 20: sizeof counts the terminating zero, which the -1 takes
// off again, and the two brackets are added.
constexpr uint32_t kStartTagLength = sizeof kRootName - 1 + 2;  // "<", the name, ">"
// A block longer than this is no attribute block: refused before it is parsed.
constexpr uint32_t kMaxBlock = 1u << 20;

// The values of one attribute block; each is optional.
struct Attributes {
    // Only the numbers and the time need a flag, since zero could be a real value; for the texts
    // below, a null pointer means absent.
    bool hasVersion, hasCompatibleVersion, hasTimestamp;
    int32_t version, compatibleVersion;
    char* contentType;
    char* characterSet;
    char* fileName;
    char* dataId;
    TnTime timestamp;
};

// Everything here has to survive between calls, because a tag, a block or even the pair of line
// feeds that ends one may be split over several pieces of input.
struct Lv2Ctx {
    TarnFormatReadInfo info;
    TarnPVBuffer header;  // the block being collected
    bool final;
    uint32_t lineFeeds;  // line feeds in a row at the end of what was scanned
    bool innerDone;
    Attributes outer, inner;
};

Lv2Ctx* Ctx(TnPostvaneObject* object)
{
    return static_cast<Lv2Ctx*>(object->implCtx);
}

// The clearing leaves null pointers and false flags, so the struct reads as an empty block
// afterwards.
void FreeAttributes(TnLibCtx* lib, Attributes* a)
{
    for (char** text : {&a->contentType, &a->characterSet, &a->fileName, &a->dataId}) TnFree(lib, text);
    std::memset(a, 0, sizeof *a);
}

// Registered as soon as the context is zeroed, so it also runs for an object whose setup stopped
// halfway, with members still empty.
void ReleaseCtx(TnPostvaneObject* object, void* ctxArg)
{
    auto* ctx = static_cast<Lv2Ctx*>(ctxArg);
    TnLibCtx* lib = object->header.libCtx;
    TarnFreeFormatReadInfo(lib, &ctx->info);
    TarnPVBufferFree(lib, &ctx->header);
    FreeAttributes(lib, &ctx->outer);
    FreeAttributes(lib, &ctx->inner);
    TnFree(lib, &ctx);
}

// Scans for the end of a block (two line feeds directly after each other; any other byte, CR
// included, restarts the count) and appends what it scanned to the collected bytes. *found with
// *used the bytes taken, the second line feed included.
int ScanBlock(TnPostvaneObject* object, Lv2Ctx* ctx, const unsigned char* bytes, uint32_t length, uint32_t* used,
              bool* found)
{
    uint32_t i = 0;
    *found = false;
    while (i < length && !*found) {
        // The count lives in the context so that a split terminator is still seen: if one piece
        // ends in a line feed (count 1) and the next begins with one, the count reaches 2 and
        // *used is 1.
        ctx->lineFeeds = bytes[i] == '\n' ? ctx->lineFeeds + 1 : 0;
        *found = ctx->lineFeeds == 2;
        ++i;
    }
    *used = i;
    // Summed in 64 bits so that a large piece cannot wrap past the limit. The check comes before
    // the append, so the buffer never grows beyond kMaxBlock here; a block of exactly that size
    // still passes.
    if (uint64_t(ctx->header.length) + i > kMaxBlock) return Fail(object, TN_ERROR_INVALID_LEAFVANE_MSG);
    return TarnPVBufferAppend(object->header.libCtx, &ctx->header, bytes, i);
}

// Gives the caller its own copy, terminator included, because ParseBlock destroys the tree before
// it returns while the attributes live as long as the context.
int CopyText(TnLibCtx* lib, TnDataNodeObject* node, char** out)
{
    const char* text = nullptr;
    int status = TnDataNodeGetStringValue(node, &text);
    size_t length = status == TN_SUCCESS ? std::strlen(text) : 0;
    if (status == TN_SUCCESS) status = TnMalloc(lib, length + 1, 0, out);
    if (status == TN_SUCCESS) std::memcpy(*out, text, length + 1);
    return status;
}

// Parses the collected block as XML and reads its attributes; the collected bytes go.
int ParseBlock(TnPostvaneObject* object, Lv2Ctx* ctx, Attributes* a)
{
    TnLibCtx* lib = object->header.libCtx;
    TnDataNodeObject* tree = nullptr;
    int status = TnCreateDataNodeObjectFromXMLBuffer(lib, reinterpret_cast<const char*>(ctx->header.data),
                                                     ctx->header.length, &tree);
    // The slot is untyped, so each kind must match the type of its field: the loop casts it to
    // int32_t, char* or TnTime by kind alone.
    const struct {
        const char* name;
        int kind;  // 0 integer, 1 text, 2 time
        void* slot;
        bool* present;
    } fields[] = {
        {"Version", 0, &a->version, &a->hasVersion},
        {"CompatibleVersion", 0, &a->compatibleVersion, &a->hasCompatibleVersion},
        {"ContentType", 1, &a->contentType, nullptr},
        {"CharacterSet", 1, &a->characterSet, nullptr},
        {"FileName", 1, &a->fileName, nullptr},
        {"DataID", 1, &a->dataId, nullptr},
        {"Timestamp", 2, &a->timestamp, &a->hasTimestamp},
    };
    for (const auto& f : fields) {
        if (status != TN_SUCCESS) break;
        TnDataNodeObject* child = nullptr;
        // A failed lookup counts as an absent attribute and leaves the status alone; a child that
        // is there but cannot be converted fails the whole block.
        if (TnDataNodeLookupChild(tree, f.name, &child) != TN_SUCCESS) continue;
        if (f.kind == 0) {
            status = TnDataNodeGetIntegerValue(child, static_cast<int32_t*>(f.slot));
        } else if (f.kind == 1) {
            status = CopyText(lib, child, static_cast<char**>(f.slot));
        } else {
            const char* text = nullptr;
            status = TnDataNodeGetStringValue(child, &text);
            if (status == TN_SUCCESS)
                status =
                    TarnConvertGenTimeToTnTime(lib, text, uint32_t(std::strlen(text)), static_cast<TnTime*>(f.slot));
        }
        if (status == TN_SUCCESS && f.present) *f.present = true;
    }
    TnDestroyDataNodeObject(&tree);
    // The inner block is decrypted content, so its bytes are wiped rather than just forgotten.
    // This needs the old length and so has to come before the reset below.
    if (ctx->header.data) OPENSSL_cleanse(ctx->header.data, ctx->header.length);
    // The allocation stays for the inner block, but its length must return to zero, or the inner
    // block would be parsed with the outer one in front of it.
    ctx->header.length = 0;
    // The scan that found the block left the count at 2. Without the reset, a line feed at the
    // start of the next block would make it 3, and the test for exactly 2 would miss it.
    ctx->lineFeeds = 0;
    return status == TN_SUCCESS ? status : Pass(object, status);
}

int ReadInit(TnPostvaneObject* object)
{
    if (object->state != TARN_PV_R_CREATED) return Fail(object, TN_ERROR_INVALID_CALL_ORDER);
    int status = TnPkcs7ReadInit(object->envelopedData);
    if (status != TN_SUCCESS) return Pass(object, status);
    // The state moves on only after the envelope is initialised, so a failure there leaves the
    // object in its created state.
    object->state = TARN_LV2_R_START_TAG;
    return TN_SUCCESS;
}

// The start tag "<LeafvaneAttributes>" in any letter case, collected without taking more.
int ReadStartTag(TnPostvaneObject* object, Lv2Ctx* ctx, const unsigned char* input, uint32_t length, uint32_t* pos)
{
    // Never takes more than the tag still lacks: with 12 of its 20 bytes collected, at most 8 are
    // taken, and the rest is left for the block scan.
    uint32_t take = std::min(length - *pos, kStartTagLength - ctx->header.length);
    int status = TarnPVBufferAppend(object->header.libCtx, &ctx->header, input + *pos, take);
    if (status != TN_SUCCESS) return Pass(object, status);
    *pos += take;
    // An incomplete tag is no error here; the state stays, and the next call goes on collecting.
    if (ctx->header.length < kStartTagLength) return TN_SUCCESS;
    const char* tag = reinterpret_cast<const char*>(ctx->header.data);
    // The closing bracket must be byte 19, directly after the name, so a tag with a space or an
    // XML attribute in it is refused.
    if (tag[0] != '<' || strncasecmp(tag + 1, kRootName, sizeof kRootName - 1) != 0 || tag[kStartTagLength - 1] != '>')
        return Fail(object, TN_ERROR_INVALID_LEAFVANE_MSG);
    // The tag stays in the buffer, since ScanBlock appends the rest of the block to it and the XML
    // parser needs the whole element.
    object->state = TARN_LV_R_VERSION;
    return TN_SUCCESS;
}

// The enveloped data's output: the inner block is cut off the front and parsed, the rest stays
// in the caller's buffer.
int TakeInnerBlock(TnPostvaneObject* object, Lv2Ctx* ctx, unsigned char* output, uint32_t* outputLength)
{
    if (ctx->innerDone || !*outputLength) return TN_SUCCESS;
    uint32_t used = 0;
    bool found = false;
    int status = ScanBlock(object, ctx, output, *outputLength, &used, &found);
    if (status != TN_SUCCESS) return status;
    // The ranges can overlap, hence memmove. If 100 bytes came out and the block ends after 30,
    // the other 70 move to the front and the caller gets a length of 70. While the end is not
    // found, all bytes are used and the caller sees success with no output.
    std::memmove(output, output + used, *outputLength - used);
    *outputLength -= used;
    if (!found) return TN_SUCCESS;
    ctx->innerDone = true;
    return ParseBlock(object, ctx, &ctx->inner);
}

int Read(TnPostvaneObject* object, const unsigned char* input, uint32_t inputLength, uint32_t* bytesRead,
         unsigned char* output, uint32_t outputSize, uint32_t* outputLength)
{
    Lv2Ctx* ctx = Ctx(object);
    uint32_t pos = 0;
    int status = TN_SUCCESS;
    *outputLength = 0;
    // The stages are separate tests rather than a switch, so one call can finish the tag, parse
    // the outer block and start on the envelope with what is left of the same input.
    if (object->state == TARN_LV2_R_START_TAG) status = ReadStartTag(object, ctx, input, inputLength, &pos);
    if (status == TN_SUCCESS && object->state == TARN_LV_R_VERSION && pos < inputLength) {
        uint32_t used = 0;
        bool found = false;
        status = ScanBlock(object, ctx, input + pos, inputLength - pos, &used, &found);
        pos += used;
        if (status == TN_SUCCESS && found) {
            status = ParseBlock(object, ctx, &ctx->outer);
            if (status == TN_SUCCESS) object->state = TARN_LV2_R_BODY;
        }
    }
    // Without new input the envelope is called only for the final, which has to run even when
    // every byte was already delivered by updates.
    if (status == TN_SUCCESS && object->state == TARN_LV2_R_BODY && (pos < inputLength || ctx->final)) {
        uint32_t taken = 0;
        status = (ctx->final ? TnPkcs7ReadFinal : TnPkcs7ReadUpdate)(
            object->envelopedData, input + pos, inputLength - pos, &taken, output, outputSize, outputLength);
        pos += taken;
        // Skipped when the envelope reports a status such as a too small buffer, so the length it
        // set reaches the caller untouched.
        if (status == TN_SUCCESS) status = TakeInnerBlock(object, ctx, output, outputLength);
        if (status == TN_SUCCESS && ctx->final) {
            // The content ended before the inner block did, which also covers empty content.
            if (!ctx->innerDone) return Fail(object, TN_ERROR_INVALID_LEAFVANE_MSG);
            object->state = TARN_LV_R_FINISHED;
        }
    }
    *bytesRead = object->state == TARN_LV_R_FINISHED ? inputLength : pos;
    return status == TN_SUCCESS ? status : Pass(object, status);
}

// The finished state counts as reading, so further calls after the end succeed and their input is
// reported as taken.
bool IsReading(uint32_t state)
{
    return state == TARN_LV2_R_START_TAG || state == TARN_LV_R_VERSION || state == TARN_LV2_R_BODY ||
           state == TARN_LV_R_FINISHED;
}

int ReadUpdate(TnPostvaneObject* object, const unsigned char* input, uint32_t inputLength, uint32_t* bytesRead,
               unsigned char* output, uint32_t outputSize, uint32_t* outputLength)
{
    if (!IsReading(object->state)) return Fail(object, TN_ERROR_INVALID_CALL_ORDER);
    if (object->state == TARN_LV_R_FINISHED) {
        *bytesRead = inputLength;
        return TN_SUCCESS;
    }
    return Read(object, input, inputLength, bytesRead, output, outputSize, outputLength);
}

// Final: the envelope's final, then the signed content inside it (if any) is kept for the signer
// list and verify.
int ReadFinal(TnPostvaneObject* object, const unsigned char* input, uint32_t inputLength, uint32_t* bytesRead,
              unsigned char* output, uint32_t outputSize, uint32_t* outputLength)
{
    if (!IsReading(object->state)) return Fail(object, TN_ERROR_INVALID_CALL_ORDER);
    if (object->state == TARN_LV_R_FINISHED) {
        *bytesRead = inputLength;
        return TN_SUCCESS;
    }
    // Stays set in the context, so when the caller has to repeat the call, for instance with a
    // larger buffer, the envelope's final runs again.
    Ctx(object)->final = true;
    int status = Read(object, input, inputLength, bytesRead, output, outputSize, outputLength);
    if (status != TN_SUCCESS) return status;
    // Read succeeds without finishing when the input stops inside the start tag or the outer
    // block; at the final that is a truncated file.
    if (object->state != TARN_LV_R_FINISHED) return Fail(object, TN_ERROR_INVALID_LEAFVANE_MSG);
    uint32_t type = 0;
    TnPkcs7Object* nested = TarnP7EnvReaderNested(object->envelopedData, &type);
    if (nested && type == TN_P7_SIGNED_DATA && !object->signedData) {
        // The object keeps its own reference to the nested message, and the pointer is stored only
        // once that reference is held.
        status = TnAcquireObjectReference(nested);
        if (status != TN_SUCCESS) return Pass(object, status);
        object->signedData = nested;
    }
    return TN_SUCCESS;
}

int Verify(TnPostvaneObject* object, void* policy, void* storage, void* transport, void* certVerifyCtx,
           void* verifyArgument, void* verifyFailureList, int* result)
{
    // Holds for content that was not signed and also for a call before the final read, which is
    // what sets signedData.
    if (!object->signedData) return Fail(object, TN_ERROR_NO_SIGNED_CONTENT);
    return TarnPostvaneVerify(object, policy, storage, transport, certVerifyCtx, verifyArgument, verifyFailureList,
                              result);
}

}  // namespace

// Answers from the inner, encrypted block alone; a name in the clear outer block is not used. The
// text belongs to the context, so it is valid only while the object lives. The object must be one
// of this reader, as its context is cast unchecked.
int TarnLeafvane2FileName(TnPostvaneObject* object, const char** name)
{
    Lv2Ctx* ctx = Ctx(object);
    if (!ctx->inner.fileName) return TN_ERROR_GET_INFO_UNAVAILABLE;
    *name = ctx->inner.fileName;
    return TN_SUCCESS;
}

int TnLeafvane2ImplRead(void* handleAddress, void* info, int code)
{
    int status = TN_SUCCESS;
    TnPostvaneObject* object = TarnPVImplCheck(handleAddress, code, TN_CODE_LEAFVANE_SET, TN_ERROR_INVALID_LEAFVANE_OBJ,
                                               TN_KIND_LEAFVANE, &status);
    if (!object) return status;
    TnLibCtx* lib = object->header.libCtx;
    Lv2Ctx* ctx = nullptr;
    status = TnMalloc(lib, sizeof(Lv2Ctx), 0, &ctx);
    if (status != TN_SUCCESS) return Pass(object, status);
    // The reader relies on the zeros: no bytes collected, no line feeds counted, inner block not
    // done, all texts null.
    std::memset(ctx, 0, sizeof *ctx);
    // Context and release function are attached before the steps that can still fail, so that
    // those can return without freeing anything themselves.
    object->implCtx = ctx;
    object->ctxRelease = ReleaseCtx;
    status = TarnMakeFormatReadInfo(lib, static_cast<const TnPkcs7ReadInfo*>(info), &ctx->info, nullptr);
    TnPkcs7ReadInfo view = TarnFormatReadInfoView(&ctx->info);
    if (status == TN_SUCCESS)
        status = TnCreatePkcs7Object(lib, TnPkcs7ImplReadEnvelopedData, &view, &object->envelopedData);
    if (status != TN_SUCCESS) return Pass(object, status);
    object->formatCode = TARN_LV_FORMAT_V2;
    object->readInit = ReadInit;
    object->readUpdate = ReadUpdate;
    object->readFinal = ReadFinal;
    object->verify = Verify;
    object->coderSize = TarnCopyGetEncodeDecodeSize;
    object->state = TARN_PV_R_CREATED;
    TarnSetConfigured(object);
    return TN_SUCCESS;
}
