// The versioned secure-mail writer: armour around a page writer's raw encrypted index. It takes
// no plain input: the header lines (the tags, or the policy's HTML message-body template before
// its message-data variable), then the index pulled from the page writer as Base64 in 64-character
// lines, then the trailer lines.
#include <algorithm>
#include <cstring>

#include "crypto/api/error.h"
#include "crypto/api/libctx.h"
#include "ibe/postvane/common/pvobj.h"
#include "ibe/postvane/common/qln2common.h"
#include "ibe/postvane/common/qlnobj.h"
#include "providers/policy/policyctx.h"
#include "tn/crypto.h"
#include "tn/memory.h"
#include "tn/policy.h"
#include "tn/qln.h"
#include "tn/symmetric.h"

// Wraps bytes pulled from another writer in tagged text lines. The setup function stores that
// writer's pointer, texts and format may be set until init, and WriteInit then builds the header
// and trailer lines and the Base64 coder. WriteUpdate and WriteFinal both advance through Step,
// which writes the header once, then encodes pulled bytes until the source ends. The object's
// state decides what Step does next, and the trailer lines are left to WriteFinal.
static constexpr const char* kTarnModule = "ibe/postvane/write/pv2write";

#include "ibe/postvane/common/pvstatus.h"

namespace {

// Equals the output of 48 raw bytes. It is the least room a body step is given, whatever that step
// turns out to write.
constexpr uint32_t kLineRoom = 66;  // one 64-character line and its CR LF
constexpr int32_t kHeaderSelector = 0x501;

// Owns the texts, the lines and the scratch buffer, which Release frees. The two pointers qln and
// recipients are not released here.
struct WriteCtx {
    TnQLNObject* qln;  // the caller's, by pointer
    TnIdentityList* recipients;
    uint32_t format;  // 0: text
    char* texts[4];   // TarnPV2Text
    // Raw bytes taken from the source so far, counted before Base64. WriteFinal subtracts this
    // from the body size to predict what is still to come.
    uint64_t pulled;
    uint32_t headerLength;
    uint32_t trailerLength;
    // Slot 0 is the message begin tag or the HTML head, slot 1 the policy's header text in the
    // text form, slot 2 the secure begin tag. They are written in this order.
    char* header[3];
    // Slot 0 is the secure end tag and slot 1 the message end tag or the HTML tail, so the trailer
    // closes in the reverse order of the header.
    char* trailer[2];
    TarnPVBuffer scratch;
};

WriteCtx* Ctx(TnPostvaneObject* object)
{
    return static_cast<WriteCtx*>(object->implCtx);
}

int Append(TnPostvaneObject* object, int status)
{
    // A too-small buffer is the normal answer to a size question, so it is passed on without a log
    // entry.
    if (status != TN_SUCCESS && status != TN_ERROR_BUFFER_TOO_SMALL) TARN_LOG_APPEND(nullptr, object, status);
    return status;
}

void FreeLines(TnLibCtx* lib, WriteCtx* ctx)
{
    for (char*& line : ctx->header) TnFree(lib, &line);
    for (char*& line : ctx->trailer) TnFree(lib, &line);
}

void Release(TnPostvaneObject* object, void* ctxArg)
{
    auto* ctx = static_cast<WriteCtx*>(ctxArg);
    TnLibCtx* lib = object->header.libCtx;
    FreeLines(lib, ctx);
    for (char*& text : ctx->texts) TnFree(lib, &text);
    TarnPVBufferFree(lib, &ctx->scratch);
    TnFree(lib, &ctx);
}

uint32_t Length(const char* text)
{
    return text ? static_cast<uint32_t>(std::strlen(text)) : 0;
}

// Non-empty lines and their CR LF.
uint32_t LinesLength(char* const* lines, int count)
{
    // A line of 20 characters counts 22, and a null or empty one 0. PutLines skips by the same
    // rule, and the two must stay in step because the sums serve as its room check.
    uint32_t sum = 0;
    for (int i = 0; i < count; ++i)
        if (Length(lines[i])) sum += Length(lines[i]) + 2;
    return sum;
}

// Appends at *written and advances it, without checking room. Callers first compare their space
// with headerLength or trailerLength.
void PutLines(char* const* lines, int count, unsigned char* out, uint32_t* written)
{
    for (int i = 0; i < count; ++i) {
        const uint32_t n = Length(lines[i]);
        if (!n) continue;
        std::memcpy(out + *written, lines[i], n);
        std::memcpy(out + *written + n, "\r\n", 2);
        *written += n + 2;
    }
}

// With a null value the node is still resolved in the tree but gets no string, as is done for the
// Header variable.
int SetVariable(TnDataNodeObject* tree, const char* name, const char* value)
{
    TnDataNodeObject* node = nullptr;
    int status = TnDataNodeResolveChild(tree, name, 1, &node);
    if (status == TN_SUCCESS && value) status = TnDataNodeSetStringValue(node, value);
    return status;
}

// Expands one part of the template into a new text.
int Expand(TnLibCtx* lib, const char* text, uint32_t length, TnDataNodeObject* variables, char** out)
{
    // The text is sized from the expanded stream, with one byte more for the terminating zero. If
    // a later step fails, the buffer stays in *out, so the caller must pass a slot that is freed
    // elsewhere, as the context's lines are.
    TnStreamObject* stream = nullptr;
    int status = TarnQLN2ExpandTemplate(lib, text, length, variables, &stream);
    TnStreamSize size = 0, got = 0;
    if (status == TN_SUCCESS) status = TnStreamGetSize(stream, &size);
    if (status == TN_SUCCESS) {
        *out = static_cast<char*>(TARN_ALLOC(lib, size + 1, 0));
        if (!*out) status = TN_ERROR_MEMORY;
    }
    if (status == TN_SUCCESS && size) {
        status = TnStreamRead(stream, reinterpret_cast<unsigned char*>(*out), size, &got);
        // The end may be reported together with the last bytes, so it is accepted here and the
        // byte count decides whether the read was complete.
        if (status == TN_ERROR_END_OF_STREAM) status = TN_SUCCESS;
        if (status == TN_SUCCESS && got != size) status = TN_ERROR_STREAM_READ;
    }
    // An empty part becomes an empty string, which the line functions later leave out.
    if (status == TN_SUCCESS) (*out)[size] = '\0';
    TnDestroyStreamObject(&stream);
    return status;
}

// The HTML form's first and last lines: the policy's template split at its message-data variable.
int HtmlLines(TnPostvaneObject* object, void* policy, const char* beginTag, const char* endTag)
{
    // The tags are not written as lines of their own in this form: they reach the output through
    // the template's variables, so the head carries the begin tag and the tail the end tag where
    // the template asks for them.
    WriteCtx* ctx = Ctx(object);
    TnLibCtx* lib = object->header.libCtx;
    char* body = nullptr;
    TnDataNodeObject* variables = nullptr;
    int status = TarnQLN2PolicyText(lib, policy, TN_POLICY_INFO_BODY_TEMPLATE, nullptr, &body);
    // A policy that answers without a body template cannot produce the HTML form, so this is an
    // error and not a fall back to plain tags.
    if (status == TN_SUCCESS && !body) status = TN_ERROR_INVALID_POSTVANE_TEMPLATE;
    const char *head = nullptr, *tail = nullptr;
    uint32_t headLength = 0, tailLength = 0;
    if (status == TN_SUCCESS)
        status = TarnQLN2FindMessageDataInTemplate(lib, body, Length(body), &head, &headLength, &tail, &tailLength);
    if (status == TN_SUCCESS) status = TnCreateDataNodeObject(lib, "", &variables);
    if (status == TN_SUCCESS) status = SetVariable(variables, "Header", nullptr);
    if (status == TN_SUCCESS) status = SetVariable(variables, "MessageStartTag", beginTag);
    if (status == TN_SUCCESS) status = SetVariable(variables, "MessageEndTag", endTag);
    const char* charset = ctx->texts[TARN_PV2_CHARSET];
    // Uses the charset kept through TarnPV2WriterKeepText, or utf-8 if none was given.
    if (status == TN_SUCCESS) status = SetVariable(variables, "Charset", charset ? charset : "utf-8");
    if (status == TN_SUCCESS) status = Expand(lib, head, headLength, variables, &ctx->header[0]);
    if (status == TN_SUCCESS) status = Expand(lib, tail, tailLength, variables, &ctx->trailer[1]);
    TnDestroyDataNodeObject(&variables);
    // The template is freed only after both expansions, since head and tail may point into it.
    TnFree(lib, &body);
    return status;
}

// Builds everything that depends on the policy and the source's version, then computes the two
// lengths that later size checks rely on. Any failure leaves the state at created.
int WriteInit(TnPostvaneObject* object, void* policy, void*, void*, TnRandomObject*)
{
    WriteCtx* ctx = Ctx(object);
    TnLibCtx* lib = object->header.libCtx;
    if (object->state != TARN_PV_W_CREATED) return Fail(object, TN_ERROR_INVALID_CALL_ORDER);
    if (!ctx->qln) return Fail(object, TN_ERROR_INVALID_QLN_OBJ);
    uint32_t version = 0;
    int status = TnGetQLNParam(ctx->qln, TnQLNParamRecipientList, &ctx->recipients);
    if (status == TN_SUCCESS) status = TnGetQLNParam(ctx->qln, TnQLNParamSupportedVersion, &version);
    if (status != TN_SUCCESS) return Append(object, status);
    object->version = version;
    TnDestroyAlgorithmObject(&object->coder);
    // The line length of 64 with CR LF must agree with kLineRoom, or the minimum room would no
    // longer cover a full line.
    TnBase64Info base64{64, TN_BASE64_LINE_END_CRLF, 1};
    status = TnCreateAlgorithmObject(lib, TnAlgorithmImplBase64, &base64, &object->coder);
    if (status == TN_SUCCESS) status = TnEncodeInit(object->coder);
    // Without a policy there is no template, so the text form is written even if HTML was chosen.
    const bool html = policy && ctx->format == TN_POSTVANE_FORMAT_HTML;
    // Starts as nulls so that the clean-up loop below can run over all four, however many were
    // made.
    char* tags[4] = {};
    const char* prefixes[4] = {TARN_QLN2_MESSAGE_BEGIN_PREFIX, TARN_QLN2_MESSAGE_END_PREFIX,
                               TARN_QLN2_SECURE_BEGIN_PREFIX, TARN_QLN2_SECURE_END_PREFIX};
    for (int i = 0; i < 4 && status == TN_SUCCESS; ++i)
        status =
            TarnQLN2FormatMessageTag(lib, prefixes[i], TARN_QLN2_TAG_SUFFIX, nullptr, version, html && i < 2, &tags[i]);
    // Discards lines that an earlier failed init may have left behind before the new ones are
    // stored.
    FreeLines(lib, ctx);
    if (status == TN_SUCCESS) {
        ctx->header[2] = tags[2];
        ctx->trailer[0] = tags[3];
        // Ownership of the two secure tags has moved to the context; clearing the local pointers
        // keeps the clean-up loop from freeing them.
        tags[2] = tags[3] = nullptr;
    }
    char* headerText = nullptr;
    if (status == TN_SUCCESS && policy) {
        int32_t selector = kHeaderSelector;
        int asked = TarnQLN2PolicyText(lib, policy, TN_POLICY_INFO_HEADER_FOOTER, &selector, &headerText);
        // Statuses that count as an answer are accepted even if they bring no text, and headerText
        // then stays null and adds no line. Other failures stop the init.
        if (!TarnPolicyAnswered(asked)) status = asked;
    }
    if (status == TN_SUCCESS && html) {
        status = HtmlLines(object, policy, tags[0], tags[1]);
    } else if (status == TN_SUCCESS) {
        ctx->header[0] = tags[0];
        ctx->trailer[1] = tags[1];
        ctx->header[1] = headerText;
        // The text form hands over the remaining tags and the policy text in the same way, so
        // nothing is left for the clean-up to free.
        tags[0] = tags[1] = headerText = nullptr;
    }
    for (char*& tag : tags) TnFree(lib, &tag);
    TnFree(lib, &headerText);
    if (status != TN_SUCCESS) return Append(object, status);
    ctx->headerLength = LinesLength(ctx->header, 3);
    ctx->trailerLength = LinesLength(ctx->trailer, 2);
    ctx->pulled = 0;
    object->state = TARN_PV_W_INITIALISED;
    return TN_SUCCESS;
}

// One step of the armour into output (already checked to hold the step's minimum).
int Step(TnPostvaneObject* object, unsigned char* output, uint32_t outputSize, uint32_t* outputLength)
{
    // The state selects the work: initialised writes the header lines, writing pulls and encodes
    // one portion, and any other state writes nothing.
    WriteCtx* ctx = Ctx(object);
    TnLibCtx* lib = object->header.libCtx;
    *outputLength = 0;
    if (object->state == TARN_PV_W_INITIALISED) {
        uint32_t raw = TN_QLN_FORMAT_RAW_INDEX;
        // The source is switched to the raw index just before the first output. If it refuses, no
        // header is written and the state does not move.
        int status = TnSetQLNParam(ctx->qln, TnQLNParamMessageFormat, &raw);
        if (status != TN_SUCCESS) return status;
        PutLines(ctx->header, 3, output, outputLength);
        object->state = TARN_PV_W_WRITING;
        return TN_SUCCESS;
    }
    if (object->state != TARN_PV_W_WRITING) return TN_SUCCESS;
    uint32_t n = 0;
    // Works backwards from the room: n is how many raw bytes may be pulled so that their encoded
    // form fits the output.
    int status = TarnDetermineBase64InputSize(lib, object->coder, outputSize, &n);
    if (status == TN_SUCCESS) status = TarnPVBufferReserve(lib, &ctx->scratch, n ? n : 1);
    if (status != TN_SUCCESS) return status;
    uint32_t got = 0;
    // With n at 0 nothing is pulled and got stays 0, which ends in the no-progress error below
    // instead of an endless loop.
    status = n ? TnQLNWriteUpdate(ctx->qln, nullptr, nullptr, 0, ctx->scratch.data, n, &got) : TN_SUCCESS;
    if (status == TN_ERROR_END_OF_STREAM) {
        // When the source ends, the encoder may still hold bytes of an unfinished group or line;
        // the final call writes these and completes the body.
        status = TnEncodeFinal(object->coder, nullptr, nullptr, 0, output, outputSize, outputLength);
        if (status == TN_SUCCESS) object->state = TARN_PV_W_FINISHED;
        return status;
    }
    if (status != TN_SUCCESS) return status;
    if (got == 0) return TN_ERROR_STREAM_READ;  // neither bytes nor the end: no progress is possible
    ctx->pulled += got;
    return TnEncodeUpdate(object->coder, nullptr, ctx->scratch.data, got, output, outputSize, outputLength);
}

// The input arguments are ignored because the data comes from the source. Callers repeat the call
// until it succeeds with no output, then call WriteFinal for the trailer.
int WriteUpdate(TnPostvaneObject* object, TnRandomObject*, const unsigned char*, uint32_t, unsigned char* output,
                uint32_t outputSize, uint32_t* outputLength)
{
    WriteCtx* ctx = Ctx(object);
    *outputLength = 0;
    if (!(object->state & TARN_PV_WRITER_BIT) || object->state == TARN_PV_W_CREATED)
        return Fail(object, TN_ERROR_INVALID_CALL_ORDER);
    if (!ctx->qln) return Fail(object, TN_ERROR_INVALID_QLN_OBJ);
    const uint32_t minimum = object->state == TARN_PV_W_INITIALISED ? ctx->headerLength : kLineRoom;
    // Reports the least room for the next step, not the size of the whole message. Neither the
    // state nor the source has moved, so the call can be repeated with a larger buffer.
    if (outputSize < minimum) {
        *outputLength = minimum;
        return TN_ERROR_BUFFER_TOO_SMALL;
    }
    // A pull whose bytes all stay in the encoder writes nothing: pull on, so that an update
    // without output means the end.
    int status = TN_SUCCESS;
    do {
        status = Step(object, output, outputSize, outputLength);
    } while (status == TN_SUCCESS && *outputLength == 0 && object->state == TARN_PV_W_WRITING);
    return Append(object, status);
}

// Does all the steps that remain, so it may follow init directly and write the whole message,
// continue after some updates, or add just the trailer once the body is finished.
int WriteFinal(TnPostvaneObject* object, TnRandomObject*, const unsigned char*, uint32_t, unsigned char* output,
               uint32_t outputSize, uint32_t* outputLength)
{
    WriteCtx* ctx = Ctx(object);
    *outputLength = 0;
    if (!ctx->qln) return Fail(object, TN_ERROR_INVALID_QLN_OBJ);
    const uint32_t state = object->state;
    if (state != TARN_PV_W_INITIALISED && state != TARN_PV_W_WRITING && state != TARN_PV_W_FINISHED)
        return Fail(object, TN_ERROR_INVALID_CALL_ORDER);
    uint64_t need = ctx->trailerLength;
    if (state != TARN_PV_W_FINISHED) {
        uint32_t bodySize = 0;
        int status = TnGetQLNParam(ctx->qln, TnQLNParamMessageBodySize, &bodySize);
        if (status != TN_SUCCESS) return Append(object, status);
        // The remaining raw length is held at 0 if more has been pulled than the body size says,
        // since an unsigned subtraction would wrap to a huge value.
        TarnCoderSizes sizes{bodySize > ctx->pulled ? bodySize - ctx->pulled : 0, 0};
        // Kind 2 asks for the output of a final encode, which includes the closing padding and
        // line end.
        status = object->coderSize(object->coder, nullptr, 2, &sizes);
        if (status != TN_ERROR_BUFFER_TOO_SMALL) return Fail(object, TN_ERROR_GENERAL);
        // The additional line of room is needed because a step insists on kLineRoom even when it
        // has little to write. If 96 raw bytes encode to 132, then 66 must still be free after
        // those 132 for the step that finds the end.
        need += sizes.output + kLineRoom + (state == TARN_PV_W_INITIALISED ? ctx->headerLength : 0);
    }
    if (need > 0xFFFFFFFFull) return Fail(object, TN_ERROR_MEMORY);
    // The size is answered before anything is pulled, so the caller can allocate and call again.
    if (outputSize < need) {
        *outputLength = static_cast<uint32_t>(need);
        return TN_ERROR_BUFFER_TOO_SMALL;
    }
    uint32_t written = 0;
    while (object->state != TARN_PV_W_FINISHED) {
        uint32_t got = 0;
        const uint32_t room = outputSize - written;
        if (room < (object->state == TARN_PV_W_INITIALISED ? ctx->headerLength : kLineRoom))
            return Fail(object, TN_ERROR_GENERAL);  // the size answered was short
        int status = Step(object, output + written, room, &got);
        if (status != TN_SUCCESS) return Append(object, status);
        written += got;
    }
    // The body may have used part of the spare line, so the trailer's room is checked again
    // against what was really written.
    if (outputSize - written < ctx->trailerLength) return Fail(object, TN_ERROR_GENERAL);
    PutLines(ctx->trailer, 2, output, &written);
    *outputLength = written;
    return TN_SUCCESS;
}

}  // namespace

// Here info is the source writer itself, and anything that TarnIsQLN does not accept is refused
// before the context is allocated.
int TnPostvane2ImplWriteFromQLN(void* handleAddress, void* info, int code)
{
    int status = TN_SUCCESS;
    TnPostvaneObject* object = TarnPVImplCheck(handleAddress, code, TN_CODE_POSTVANE_SET, TN_ERROR_INVALID_POSTVANE_OBJ,
                                               TN_KIND_POSTVANE, &status);
    if (!object) return status;
    if (!TarnIsQLN(info)) return Fail(object, TN_ERROR_INVALID_ASSOCIATED_INFO);
    WriteCtx* ctx = nullptr;
    status = TnMalloc(object->header.libCtx, sizeof(WriteCtx), 0, &ctx);
    if (status != TN_SUCCESS) return Append(object, status);
    // Zeroing also selects the text format, whose value is 0, and leaves the texts and lines null.
    std::memset(ctx, 0, sizeof *ctx);
    // Only the pointer is stored, so the source has to outlive this object's use of it.
    ctx->qln = static_cast<TnQLNObject*>(info);
    object->implCtx = ctx;
    object->ctxRelease = Release;
    object->formatCode = TARN_PV_FORMAT_VERSIONED;
    object->writeInit = WriteInit;
    object->writeUpdate = WriteUpdate;
    object->writeFinal = WriteFinal;
    object->coderSize = TarnBase64GetEncodeDecodeSize;
    object->state = TARN_PV_W_CREATED;
    TarnSetConfigured(object);
    return TN_SUCCESS;
}

// which must lie in 0 to 3, the slots of texts. Storing a second text in a slot replaces the
// first.
int TarnPV2WriterKeepText(TnPostvaneObject* object, int which, const char* text)
{
    // The format code proves that implCtx is this file's WriteCtx and not the other writers'
    // context. The state limits changes to the time before init, which is when the texts are used.
    if (object->formatCode != TARN_PV_FORMAT_VERSIONED || object->state != TARN_PV_W_CREATED)
        return TN_ERROR_INVALID_POSTVANE_OBJ;
    if (!text) return TN_ERROR_INVALID_ASSOCIATED_INFO;
    TnLibCtx* lib = object->header.libCtx;
    char* copy = TarnDupText(lib, text, __func__, __LINE__);
    if (!copy) return TN_ERROR_MEMORY;
    // The old text is freed only after the copy succeeded, so running out of memory keeps the
    // previous value.
    TnFree(lib, &Ctx(object)->texts[which]);
    Ctx(object)->texts[which] = copy;
    return TN_SUCCESS;
}

// Records the choice for WriteInit, which is why it is refused once init has succeeded.
int TarnPV2WriterSetFormat(TnPostvaneObject* object, uint32_t format)
{
    if (object->formatCode != TARN_PV_FORMAT_VERSIONED || object->state != TARN_PV_W_CREATED)
        return TN_ERROR_INVALID_POSTVANE_OBJ;
    if (format != TN_POSTVANE_FORMAT_TEXT && format != TN_POSTVANE_FORMAT_HTML) return TN_ERROR_INVALID_ASSOCIATED_INFO;
    Ctx(object)->format = format;
    return TN_SUCCESS;
}
