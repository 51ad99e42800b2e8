// The versioned secure-mail reader: finds the armour as text or inside an HTML page, decodes its
// Base64 body as it arrives, opens the enveloped data and the signed data inside it, reads the
// inner header block and hands out the content.
//
// What comes before the message (comments, processing instructions, declarations, meta tags) is
// scanned byte by byte with a few bytes of state, so that an unclosed construct costs no memory.
#include <cstring>
#include <initializer_list>

#include "crypto/api/error.h"
#include "crypto/api/libctx.h"
#include "ibe/postvane/common/pvobj.h"
#include "ibe/postvane/common/qln2common.h"
#include "ibe/postvane/common/sacommon.h"
#include "tn/crypto.h"
#include "tn/datanode.h"
#include "tn/memory.h"
#include "tn/symmetric.h"

// Turns an armoured secure message, arriving in pieces, into its content and three header texts.
// Read joins new input to what an earlier call left over, and Steps runs the handler for the
// object's state until the state stops changing or a tag is incomplete. ReadBody decodes into
// pendingData, and Envelope, Signed and Content pass the bytes on to the caller's buffer or to
// pendingOutput. ReadInit must come first, and a final call succeeds only after the secure-end
// tag. A wrapper once marked invalid stays so until the next init.
static constexpr const char* kTarnModule = "ibe/postvane/read/pv2read";

#include "ibe/postvane/common/pvstatus.h"

namespace {

// Unknown lasts until ScanBeforeBody decides between text and HTML. That choice tells
// FindMessageStart whether to expect the begin tag in its comment form.
enum : uint32_t { kWrapperUnknown = 1, kWrapperText = 2, kWrapperHtml = 3, kWrapperInvalid = 4 };

// Where the scan before the message stands.
enum : uint32_t {
    kBetween,   // outside any construct
    kOpen,      // after "<", before a name
    kName,      // inside a tag name
    kBang,      // after "<!"
    kBangDash,  // after "<!-"
    kComment,   // inside "<!--", looking for "-->"
    kToClose,   // to ">"
    kToQuoted,  // to ">", quoted strings respected
};
// What ends when the construct closes.
enum : uint32_t { kThenNothing, kThenHtml, kThenBody };

constexpr char kHeaderLabel[] = "QLNv2Headers";

struct ReadCtx {
    TarnFormatReadInfo info;  // first: the read-context rule of TarnPVMakeReaderCtx
    // Raw input not yet used, such as the first half of a tag that a call's end cut in two.
    TarnPVBuffer pendingInput;
    // Decoded bytes the enveloped-data reader has not taken; they outlast a call that stops with
    // TN_ERROR_CHOOSE_RECIPIENT.
    TarnPVBuffer pendingData;
    // Content the caller had no room for. It must leave before newer content, or the order breaks.
    TarnPVBuffer pendingOutput;
    // Gathers the inner header block until its empty line has been seen, then is freed.
    TarnPVBuffer pendingHeaders;
    // This and signedOut hold one step's output and are overwritten by the next, so each result is
    // passed on before another read.
    TarnPVBuffer envOut;
    TarnPVBuffer signedOut;
    bool headersParsed;
    // This flag and the two after it record which endings are done, so a call that resumes after a
    // stop does not finish the same reader twice.
    bool finalDecoded;
    bool envelopeEnded;
    bool signedEnded;
    // In the order of kNames in ProcessHeaders.
    char* texts[3];  // TarnPV2Text
    uint32_t wrapperType;
    // The scan before the message.
    uint32_t scan;
    uint32_t then;
    // Consecutive dashes just seen inside a comment, capped at 2.
    uint32_t dashes;
    // The quote character that is open, or 0 outside quotes.
    unsigned char quote;
    // One place more than the four letters compared: "metadata" is kept as "metad" with length 5
    // and so cannot pass for "meta". There is no terminating zero.
    char name[5];
    uint32_t nameLength;
    // Fed with signed content byte by byte; it lives here because the header block may span
    // several calls.
    TarnSaLineCounter lines;
};

ReadCtx* Ctx(TnPostvaneObject* object)
{
    return static_cast<ReadCtx*>(object->implCtx);
}

void Release(TnPostvaneObject* object, void* ctxArg)
{
    auto* ctx = static_cast<ReadCtx*>(ctxArg);
    TnLibCtx* lib = object->header.libCtx;
    TarnFreeFormatReadInfo(lib, &ctx->info);
    for (TarnPVBuffer* b : {&ctx->pendingInput, &ctx->pendingData, &ctx->pendingOutput, &ctx->pendingHeaders,
                            &ctx->envOut, &ctx->signedOut})
        TarnPVBufferFree(lib, b);
    for (char*& text : ctx->texts) TnFree(lib, &text);
    // Last, because the buffers and texts freed above are reached through it.
    TnFree(lib, &ctx);
}

bool IsWhite(unsigned char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

bool IsAlnum(unsigned char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// The wrapper is not ours: later calls answer TN_ERROR_INVALID_QLN_MSG.
int Invalid(TnPostvaneObject* object, int status)
{
    // Read and Verify test this before they look at the state, so the finished state set next
    // cannot pass for a good end.
    Ctx(object)->wrapperType = kWrapperInvalid;
    object->state = TARN_PV_R_FINISHED;
    object->failureAnswer = TN_ERROR_INVALID_QLN_MSG;
    return Fail(object, status);
}

int ReadInit(TnPostvaneObject* object)
{
    if (object->state != TARN_PV_R_CREATED) return Fail(object, TN_ERROR_INVALID_CALL_ORDER);
    int status = TnDecodeInit(object->coder);
    if (status == TN_SUCCESS) status = TnPkcs7ReadInit(object->signedData);
    if (status == TN_SUCCESS) status = TnPkcs7ReadInit(object->envelopedData);
    if (status != TN_SUCCESS) return Pass(object, status);
    Ctx(object)->wrapperType = kWrapperUnknown;
    // Set only when the coder and both readers are ready. Plain text starts in this state too; its
    // first byte that is neither white space nor "<" ends the search.
    object->state = TARN_PV2_R_FIND_HTML;
    return TN_SUCCESS;
}

// ---- before the message ----

// A tag name is complete: what it means where it stands.
int NameDone(TnPostvaneObject* object, ReadCtx* ctx)
{
    // Before the html element only html and meta tags are accepted. Inside the page other tags are
    // skipped until body.
    const bool atStart = object->state == TARN_PV2_R_FIND_HTML;
    auto is = [&](const char* name) {
        // The length is tested first, as name may hold fewer than four valid bytes.
        return ctx->nameLength == 4 && TarnQLN2SameNoCase(reinterpret_cast<const unsigned char*>(ctx->name), name, 4);
    };
    // An accepted tag still has attributes to pass, so the state changes only when Closed sees its
    // ">".
    ctx->scan = kToQuoted;
    ctx->quote = 0;
    ctx->then = kThenNothing;
    if (atStart && is("html")) {
        ctx->then = kThenHtml;
    } else if (!atStart && is("body")) {
        ctx->then = kThenBody;
    } else if (atStart && !is("meta")) {
        return Invalid(object, TN_ERROR_INVALID_POSTVANE_MSG);
    }
    return TN_SUCCESS;
}

void Closed(TnPostvaneObject* object, ReadCtx* ctx)
{
    ctx->scan = kBetween;
    if (ctx->then == kThenHtml) {
        object->state = TARN_PV2_R_FIND_BODY;
    } else if (ctx->then == kThenBody) {
        // The caller steps over the ">" after this returns, so the message is sought from the byte
        // behind the body tag.
        ctx->wrapperType = kWrapperHtml;
        object->state = TARN_PV_R_BEGIN;
    }
    // Constructs that never reach NameDone, such as comments, leave this field alone, so a stale
    // value would make their end count as that of html or body.
    ctx->then = kThenNothing;
}

// Looking for the html element (state 0x4002) or, inside it, for the body element (0x4003);
// *pos moves over what was scanned. Stops where the message may begin.
int ScanBeforeBody(TnPostvaneObject* object, ReadCtx* ctx, const unsigned char* in, uint32_t length, uint32_t* pos)
{
    // The position inside a construct is kept in ctx, so a call may end between two bytes of a tag
    // and the next one goes on from there.
    while (*pos < length && (object->state == TARN_PV2_R_FIND_HTML || object->state == TARN_PV2_R_FIND_BODY)) {
        const unsigned char c = in[*pos];
        switch (ctx->scan) {
            case kBetween:
                if (c == '<') {
                    ctx->scan = kOpen;
                    ctx->nameLength = 0;
                } else if (object->state == TARN_PV2_R_FIND_HTML && !IsWhite(c)) {
                    // Not a page: the message begins here, as text.
                    ctx->wrapperType = kWrapperText;
                    object->state = TARN_PV_R_BEGIN;
                    return TN_SUCCESS;
                }
                break;
            case kOpen:
                if (c == '?') {
                    ctx->scan = kToQuoted;
                    ctx->quote = 0;
                } else if (c == '!') {
                    ctx->scan = kBang;
                } else if (IsAlnum(c)) {
                    ctx->scan = kName;
                    ctx->name[ctx->nameLength++] = static_cast<char>(c);
                } else if (!IsWhite(c)) {
                    // No name follows, as in "</head>". Inside the page the tag is skipped with an
                    // empty name, so "</body>" does not count as body; before the html element it
                    // is refused.
                    int status = NameDone(object, ctx);
                    if (status != TN_SUCCESS) return status;
                    // For "<html>" the ">" ends the name and must also end the tag. Moving past it
                    // would make the tag run on to a later ">".
                    continue;  // this byte belongs to the rest of the tag
                }
                break;
            case kName:
                if (IsAlnum(c)) {
                    // Only names of four letters mean anything here; a longer one stays longer.
                    if (ctx->nameLength < sizeof ctx->name) ctx->name[ctx->nameLength++] = static_cast<char>(c);
                } else {
                    int status = NameDone(object, ctx);
                    if (status != TN_SUCCESS) return status;
                    continue;
                }
                break;
            case kBang:
            case kBangDash:
                if (c == '-' && ctx->scan == kBang) {
                    ctx->scan = kBangDash;
                } else if (c == '-') {
                    ctx->scan = kComment;
                    // The dashes of the opening do not count towards the end: "<!-->" leaves the
                    // comment open.
                    ctx->dashes = 0;
                } else {
                    // A declaration: at the start it ends at the first ">", inside the page at the
                    // first one outside quotes, as other tags do.
                    ctx->scan = object->state == TARN_PV2_R_FIND_HTML ? kToClose : kToQuoted;
                    ctx->quote = 0;
                    // The byte is looked at again in its new role, so "<!>" closes at once.
                    continue;
                }
                break;
            case kComment:
                if (c == '>' && ctx->dashes >= 2) {
                    Closed(object, ctx);
                } else {
                    // The cap keeps a longer run valid: in "--->" the count goes 1, 2, 2 and the
                    // ">" closes. Another character sets it back to 0, so "- ->" does not close.
                    ctx->dashes = c == '-' ? (ctx->dashes < 2 ? ctx->dashes + 1 : 2) : 0;
                }
                break;
            case kToClose:
                if (c == '>') Closed(object, ctx);
                break;
            case kToQuoted:
                // While a quote is open only the same character ends it, so the ">" in
                // content="a>b" does not close the tag.
                if (ctx->quote) {
                    if (c == ctx->quote) ctx->quote = 0;
                } else if (c == '"' || c == '\'') {
                    ctx->quote = c;
                } else if (c == '>') {
                    Closed(object, ctx);
                }
                break;
        }
        ++*pos;
    }
    return TN_SUCCESS;
}

// ---- the tags ----

uint32_t TagLength(bool comment)
{
    return static_cast<uint32_t>(std::strlen(TARN_QLN2_MESSAGE_BEGIN_PREFIX) + 1 + std::strlen(TARN_QLN2_TAG_SUFFIX)) +
           (comment ? 7 : 0);
}

// Whether the tag of prefix and version (in comment form when asked) stands at data.
int TagAt(TnLibCtx* lib, const unsigned char* data, const char* prefix, uint32_t version, bool comment, bool* match,
          uint32_t* tagLength)
{
    char* tag = nullptr;
    int status = TarnQLN2FormatMessageTag(lib, prefix, TARN_QLN2_TAG_SUFFIX, nullptr, version, comment, &tag);
    if (status != TN_SUCCESS) return status;
    *tagLength = static_cast<uint32_t>(std::strlen(tag));
    *match = TarnQLN2SameNoCase(data, tag, *tagLength);
    TnFree(lib, &tag);
    return TN_SUCCESS;
}

// State 0x4004: the message-begin tag of version 2 or 3 after optional whitespace.
int FindMessageStart(TnPostvaneObject* object, ReadCtx* ctx, const unsigned char* in, uint32_t length, uint32_t* pos,
                     bool* wait)
{
    while (*pos < length && IsWhite(in[*pos])) ++*pos;
    const bool html = ctx->wrapperType == kWrapperHtml;
    const uint32_t need =
        static_cast<uint32_t>(std::strlen(TARN_QLN2_MESSAGE_BEGIN_PREFIX) + std::strlen(TARN_QLN2_TAG_SUFFIX)) + 5 +
        (html ? 7 : 0);
    // Too few bytes are no mismatch yet. Steps stops on wait and the rest is joined to the next
    // input; white space already passed is not kept.
    if (length - *pos < need) {
        *wait = true;
        return TN_SUCCESS;
    }
    for (uint32_t version = 2; version <= 3; ++version) {
        bool match = false;
        uint32_t tagLength = 0;
        int status =
            TagAt(object->header.libCtx, in + *pos, TARN_QLN2_MESSAGE_BEGIN_PREFIX, version, html, &match, &tagLength);
        if (status != TN_SUCCESS) return status;
        if (match) {
            // The secure-begin and secure-end tags must carry this same version. Read also uses it
            // at the end to tell whether a begin tag was ever found.
            object->version = version;
            *pos += tagLength;
            object->state = TARN_PV_R_CLEAR;
            return TN_SUCCESS;
        }
    }
    // With enough bytes present and neither version matching, more input could not help.
    return Invalid(object, TN_ERROR_NOT_SPECIFIED_FORMAT);
}

// State 0x4005: the secure-begin tag anywhere ahead; the last bytes that might begin it wait.
int FindSecureStart(TnPostvaneObject* object, const unsigned char* in, uint32_t length, uint32_t* pos, bool* wait)
{
    const uint32_t tagLength = TagLength(false);
    // The bound guarantees a whole tag's length at each place compared.
    for (uint32_t at = *pos; at + tagLength <= length; ++at) {
        bool match = false;
        uint32_t n = 0;
        // Spares the formatting and freeing of a tag at bytes that cannot start one.
        if (in[at] != '-') continue;
        int status =
            TagAt(object->header.libCtx, in + at, TARN_QLN2_SECURE_BEGIN_PREFIX, object->version, false, &match, &n);
        if (status != TN_SUCCESS) return status;
        if (match) {
            *pos = at + n;
            object->state = TARN_PV_R_BODY;
            return TN_SUCCESS;
        }
    }
    // With 100 bytes left and a tag of 40, places 0 to 60 were compared, so the last 39 bytes may
    // still begin a tag and are kept. The clear text before them is dropped, which bounds what is
    // held.
    const uint32_t keep = length - *pos < tagLength - 1 ? length - *pos : tagLength - 1;
    *pos = length - keep;
    *wait = keep != 0;
    return TN_SUCCESS;
}

// State 0x400a: the secure-end tag after optional whitespace; whatever follows is read and ignored.
int ReadSecureEnd(TnPostvaneObject* object, const unsigned char* in, uint32_t length, uint32_t* pos, bool* wait)
{
    while (*pos < length && IsWhite(in[*pos])) ++*pos;
    const uint32_t tagLength = TagLength(false);
    if (length - *pos < tagLength) {
        *wait = true;
        return TN_SUCCESS;
    }
    bool match = false;
    uint32_t n = 0;
    int status =
        TagAt(object->header.libCtx, in + *pos, TARN_QLN2_SECURE_END_PREFIX, object->version, false, &match, &n);
    if (status != TN_SUCCESS) return status;
    // Content may already have gone to the caller by now; the wrapper is marked invalid all the
    // same.
    if (!match) return Invalid(object, TN_ERROR_INVALID_POSTVANE_MSG);
    object->state = TARN_PV_R_FINISHED;
    *pos = length;
    return TN_SUCCESS;
}

// ---- the body ----

// The inner header block, without its empty line: the label, a colon and the attributes' XML.
int ProcessHeaders(TnPostvaneObject* object, ReadCtx* ctx, uint32_t length)
{
    TnLibCtx* lib = object->header.libCtx;
    const unsigned char* block = ctx->pendingHeaders.data;
    uint32_t p = 0;
    while (p < length && IsWhite(block[p])) ++p;
    const uint32_t labelLength = sizeof kHeaderLabel - 1;
    // The length test comes first and keeps both the label comparison and the colon inside the
    // block: the label has 12 characters, so at least 13 bytes are needed.
    if (length - p < labelLength + 1 || !TarnQLN2SameNoCase(block + p, kHeaderLabel, labelLength) ||
        block[p + labelLength] != ':')
        return Fail(object, TN_ERROR_ARCHIVE_READ);
    p += labelLength + 1;
    TnDataNodeObject* tree = nullptr;
    int status = TnCreateDataNodeObjectFromXMLBuffer(lib, reinterpret_cast<const char*>(block) + p, length - p, &tree);
    static const char* const kNames[3] = {"ContentType", "CharacterSet", "OriginalCharacterSet"};
    // Does not run when the XML could not be parsed, so tree is used only after a successful
    // parse.
    for (int i = 0; i < 3 && status == TN_SUCCESS; ++i) {
        TnDataNodeObject* node = nullptr;
        const char* value = nullptr;
        // A missing attribute is no error; its text is left as it was.
        if (TnDataNodeResolveChild(tree, kNames[i], 0, &node) != TN_SUCCESS) continue;
        status = TnDataNodeGetStringValue(node, &value);
        if (status == TN_SUCCESS) {
            TnFree(lib, &ctx->texts[i]);
            // Copied because the tree is destroyed below, while the text must stay available to
            // TarnPV2ReaderText.
            ctx->texts[i] = TarnDupText(lib, value, __func__, __LINE__);
            if (!ctx->texts[i]) status = TN_ERROR_MEMORY;
        }
    }
    TnDestroyDataNodeObject(&tree);
    return Pass(object, status);
}

// Signed content: the inner header block first, then the message's content, which goes to the
// caller's output as far as it has room and waits for the next call beyond.
int Content(TnPostvaneObject* object, ReadCtx* ctx, const unsigned char* bytes, uint32_t length, unsigned char* output,
            uint32_t outputSize, uint32_t* outputLength)
{
    TnLibCtx* lib = object->header.libCtx;
    uint32_t start = 0;
    if (!ctx->headersParsed) {
        uint32_t before = ctx->pendingHeaders.length, end = 0;
        bool found = false;
        // The byte at which Feed answers true is the first of the content. If that is index 50,
        // the loop leaves start at 51 and the step back makes it 50: bytes 0 to 49 go to the
        // header block and content starts at 50.
        for (; start < length && !found; ++start) found = ctx->lines.Feed(bytes[start]);
        if (found) --start;
        int status = TarnPVBufferAppend(lib, &ctx->pendingHeaders, bytes, start);
        // Without the end of the block everything given so far is header, so there is nothing to
        // output yet.
        if (status != TN_SUCCESS || !found) return status;
        end = before + start;
        // Set before parsing, so that a block that fails is not gathered or parsed again.
        ctx->headersParsed = true;
        status = ProcessHeaders(object, ctx, end);
        TarnPVBufferFree(lib, &ctx->pendingHeaders);
        if (status != TN_SUCCESS) return status;
    }
    uint32_t rest = length - start;
    // Writes directly only while nothing is held; otherwise new bytes would overtake older ones.
    // With 130 bytes and room for 100, 100 go out and 30 are held.
    if (ctx->pendingOutput.length == 0 && *outputLength < outputSize) {
        const uint32_t room = outputSize - *outputLength;
        const uint32_t n = rest < room ? rest : room;
        std::memcpy(output + *outputLength, bytes + start, n);
        *outputLength += n;
        start += n;
        rest -= n;
    }
    return TarnPVBufferAppend(lib, &ctx->pendingOutput, bytes + start, rest);
}

// Envelope output through the signed-data reader.
int Signed(TnPostvaneObject* object, ReadCtx* ctx, const unsigned char* bytes, uint32_t length, bool final,
           unsigned char* output, uint32_t outputSize, uint32_t* outputLength)
{
    uint32_t pos = 0;
    // The body runs once even for length 0, which is how Envelope finishes the signed data with a
    // null pointer and final set.
    do {
        uint32_t consumed = 0, produced = 0;
        int status = TarnPVReadInto(object, object->signedData, final, bytes ? bytes + pos : nullptr, length - pos,
                                    &consumed, &ctx->signedOut, &produced);
        if (status != TN_SUCCESS) return status;
        pos += consumed;
        if (produced) status = Content(object, ctx, ctx->signedOut.data, produced, output, outputSize, outputLength);
        if (status != TN_SUCCESS) return status;
        // No progress with bytes left over would loop forever, so it ends as an error.
        if (!consumed && !produced && pos < length) return TN_ERROR_INVALID_INPUT_LENGTH;
    } while (pos < length);
    return TN_SUCCESS;
}

// Decoded bytes through the enveloped-data reader; at the end of the body the two readers finish.
// TN_ERROR_CHOOSE_RECIPIENT leaves the bytes not taken waiting.
int Envelope(TnPostvaneObject* object, ReadCtx* ctx, unsigned char* output, uint32_t outputSize, uint32_t* outputLength)
{
    TarnPVBuffer& data = ctx->pendingData;
    int status = TN_SUCCESS;
    while (data.length) {
        uint32_t consumed = 0, produced = 0;
        status = TarnPVReadInto(object, object->envelopedData, false, data.data, data.length, &consumed, &ctx->envOut,
                                &produced);
        // Dropped before the status is looked at, so that after TN_ERROR_CHOOSE_RECIPIENT exactly
        // the bytes not taken remain for the next call.
        TarnPVBufferDrop(&data, consumed);
        if (status != TN_SUCCESS) return status;
        if (produced) status = Signed(object, ctx, ctx->envOut.data, produced, false, output, outputSize, outputLength);
        if (status != TN_SUCCESS) return status;
        // The reader wants more than is here. The rest waits for later decoded bytes or for the
        // final call below.
        if (!consumed && !produced) break;
    }
    if (!ctx->finalDecoded) return TN_SUCCESS;
    if (!ctx->envelopeEnded) {
        uint32_t consumed = 0, produced = 0;
        status = TarnPVReadInto(object, object->envelopedData, true, data.data, data.length, &consumed, &ctx->envOut,
                                &produced);
        TarnPVBufferDrop(&data, consumed);
        if (status != TN_SUCCESS) return status;
        // Bytes left after the envelope's end are refused, not ignored.
        if (data.length) return TN_ERROR_INVALID_INPUT_LENGTH;
        // Set before its last output is passed on, so the envelope reader is not finished again if
        // Signed fails.
        ctx->envelopeEnded = true;
        if (produced) status = Signed(object, ctx, ctx->envOut.data, produced, false, output, outputSize, outputLength);
        if (status != TN_SUCCESS) return status;
    }
    if (!ctx->signedEnded) {
        // Only now, after the envelope's last output, may the signed-data reader be told that its
        // input has ended.
        status = Signed(object, ctx, nullptr, 0, true, output, outputSize, outputLength);
        if (status != TN_SUCCESS) return status;
        ctx->signedEnded = true;
    }
    return TN_SUCCESS;
}

// State 0x4007: the Base64 text runs to the first "-", where the secure-end tag begins.
int ReadBody(TnPostvaneObject* object, ReadCtx* ctx, const unsigned char* in, uint32_t length, uint32_t* pos,
             unsigned char* output, uint32_t outputSize, uint32_t* outputLength)
{
    // A dash is not in the standard Base64 alphabet, so the first one cannot belong to the encoded
    // text.
    const void* dash = *pos < length ? std::memchr(in + *pos, '-', length - *pos) : nullptr;
    const uint32_t end = dash ? static_cast<uint32_t>(static_cast<const unsigned char*>(dash) - in) : length;
    int status = TN_SUCCESS;
    // False when an earlier call decoded everything but Envelope stopped for a recipient. The
    // input then starts at the dash, end equals *pos, and only Envelope has work left.
    if (!ctx->finalDecoded) {
        const bool final = dash != nullptr;
        TarnCoderSizes sizes{end - *pos, 0};
        // A size query: with no output buffer, "too small" is the expected answer and carries the
        // room needed. Success would mean that no size was given, so it becomes an error.
        status = object->coderSize(object->coder, nullptr, final ? 4 : 3, &sizes);
        if (status != TN_ERROR_BUFFER_TOO_SMALL) return status == TN_SUCCESS ? TN_ERROR_GENERAL : status;
        TarnPVBuffer& data = ctx->pendingData;
        // Decoded bytes go behind those still waiting, so room is needed for both. The sum is made
        // in 64 bits and cannot wrap.
        status = TarnPVBufferReserve(object->header.libCtx, &data, static_cast<uint64_t>(data.length) + sizes.output);
        uint32_t produced = 0;
        if (status == TN_SUCCESS)
            status = (final ? TnDecodeFinal : TnDecodeUpdate)(object->coder, nullptr, in + *pos, end - *pos,
                                                              data.data + data.length, data.capacity - data.length,
                                                              &produced);
        if (status != TN_SUCCESS) return status;
        // Grows only after a successful decode; until then the new bytes do not count as data.
        data.length += produced;
        ctx->finalDecoded = final;
    }
    *pos = end;
    // *pos is already past the decoded text, so a stop in here does not lead to its being decoded
    // twice.
    status = Envelope(object, ctx, output, outputSize, outputLength);
    if (status != TN_SUCCESS) return status;
    // Content recognises the end of the block by the byte after the empty line, which never comes
    // when the content is empty. The line count shows that the block is complete anyway.
    if (ctx->finalDecoded && !ctx->headersParsed && ctx->lines.count >= 2) {
        // The block's empty line ends the content too: a message without content.
        ctx->headersParsed = true;
        status = ProcessHeaders(object, ctx, ctx->pendingHeaders.length);
        TarnPVBufferFree(object->header.libCtx, &ctx->pendingHeaders);
        if (status != TN_SUCCESS) return status;
    }
    if (ctx->finalDecoded) {
        // The text has ended without a complete header block. The error tells whether some of it
        // was gathered or nothing at all.
        if (!ctx->headersParsed)
            return Fail(object, ctx->pendingHeaders.length ? TN_ERROR_INVALID_POSTVANE_MSG : TN_ERROR_INVALID_QLN_MSG);
        object->state = TARN_PV_R_END_SECURE;
    }
    return TN_SUCCESS;
}

// The steps in order over the combined input; *tail is what waits for the next call.
int Steps(TnPostvaneObject* object, ReadCtx* ctx, const unsigned char* in, uint32_t length, uint32_t* tail,
          unsigned char* output, uint32_t outputSize, uint32_t* outputLength)
{
    uint32_t pos = 0;
    bool wait = false;
    int status = TN_SUCCESS;
    for (;;) {
        // Remembered to see whether the handler moved on. A whole text message in one call goes
        // through begin, clear, body, secure end and finished; an unchanged state means that the
        // input is used up for now.
        const uint32_t state = object->state;
        switch (state) {
            case TARN_PV2_R_FIND_HTML:
            case TARN_PV2_R_FIND_BODY:
                status = ScanBeforeBody(object, ctx, in, length, &pos);
                break;
            case TARN_PV_R_BEGIN:
                status = FindMessageStart(object, ctx, in, length, &pos, &wait);
                break;
            case TARN_PV_R_CLEAR:
                status = FindSecureStart(object, in, length, &pos, &wait);
                break;
            case TARN_PV_R_BODY:
                status = ReadBody(object, ctx, in, length, &pos, output, outputSize, outputLength);
                break;
            case TARN_PV_R_END_SECURE:
                status = ReadSecureEnd(object, in, length, &pos, &wait);
                break;
            default:
                pos = length;  // finished: the rest of the page is read and ignored
                break;
        }
        *tail = length - pos;
        // The tail is worked out before this return even on failure, since Read still needs it
        // after TN_ERROR_CHOOSE_RECIPIENT.
        if (status != TN_SUCCESS || wait || object->state == state) return status;
    }
}

int Read(TnPostvaneObject* object, bool final, const unsigned char* input, uint32_t inputLength, uint32_t* bytesRead,
         unsigned char* output, uint32_t outputSize, uint32_t* outputLength)
{
    ReadCtx* ctx = Ctx(object);
    TnLibCtx* lib = object->header.libCtx;
    *outputLength = 0;
    // Tested before the state, because Invalid leaves the finished state, which the next test
    // would let through.
    if (ctx->wrapperType == kWrapperInvalid) return Fail(object, TN_ERROR_INVALID_QLN_MSG);
    if (object->state == TARN_PV_R_CREATED || !(object->state & TARN_PV_READER_BIT))
        return Fail(object, TN_ERROR_INVALID_CALL_ORDER);
    TarnPVBuffer& held = ctx->pendingOutput;
    if (held.length) {
        // Nothing has been taken from the input here and the held bytes stay, so the call can be
        // repeated with a buffer of the length reported.
        if (outputSize < held.length) {
            *outputLength = held.length;
            return TN_ERROR_BUFFER_TOO_SMALL;
        }
        std::memcpy(output, held.data, held.length);
        *outputLength = held.length;
        // Emptied before the steps run, so that Content may write new output directly behind what
        // was just copied.
        held.length = 0;
    }
    const unsigned char* in = input;
    uint32_t length = inputLength;
    int status = TN_SUCCESS;
    // Joined to the leftover so that the handlers see a tag cut by a call's end in one piece.
    if (ctx->pendingInput.length) {
        status = TarnPVBufferAppend(lib, &ctx->pendingInput, input, inputLength);
        in = ctx->pendingInput.data;
        length = ctx->pendingInput.length;
    }
    uint32_t tail = 0;
    if (status == TN_SUCCESS) status = Steps(object, ctx, in, length, &tail, output, outputSize, outputLength);
    *bytesRead = inputLength;
    // The whole input counts as read, because what was not used is kept below. A missing recipient
    // is no failure: the tail must still be stored before that status is returned.
    if (status != TN_SUCCESS && status != TN_ERROR_CHOOSE_RECIPIENT) return Pass(object, status);
    // What waits moves to the front of the pending input (it may be the pending input's own tail).
    if (in == ctx->pendingInput.data) {
        // With 1000 bytes and a tail of 30, the first 970 go; the other branch appends the 30 from
        // offset 970 of the caller's input, which is not ours after the call.
        TarnPVBufferDrop(&ctx->pendingInput, length - tail);
    } else {
        int kept = TarnPVBufferAppend(lib, &ctx->pendingInput, in + length - tail, tail);
        if (kept != TN_SUCCESS) return Pass(object, kept);
    }
    if (status != TN_SUCCESS || !final) return status;
    // A final needs the secure-end tag. A version that is set means the begin tag was found and
    // the message broke off later.
    if (object->state != TARN_PV_R_FINISHED)
        return Fail(object, object->version ? TN_ERROR_INVALID_POSTVANE_MSG : TN_ERROR_NOT_SPECIFIED_FORMAT);
    if (held.length) {
        // All of it on the next call: what this call wrote goes back in front of what is held.
        status = TarnPVBufferAppend(lib, &held, output, *outputLength);
        if (status != TN_SUCCESS) return Pass(object, status);
        // With 100 bytes written and 30 held, the append makes 130 and provides the room. The 30
        // move to offset 100, the 100 are copied to the front, and 130 is reported. The repeated
        // final finds the finished state, ignores its input and hands out all 130.
        std::memmove(held.data + *outputLength, held.data, held.length - *outputLength);
        // Guards the case where nothing was written, in which output may be null.
        if (*outputLength) std::memcpy(held.data, output, *outputLength);
        *outputLength = held.length;
        return TN_ERROR_BUFFER_TOO_SMALL;
    }
    return TN_SUCCESS;
}

// A wrapper found invalid has no signature to check, whatever state it ended in.
int Verify(TnPostvaneObject* object, void* policy, void* storage, void* transport, void* certVerifyCtx,
           void* verifyArgument, void* verifyFailureList, int* result)
{
    if (Ctx(object)->wrapperType == kWrapperInvalid) return Fail(object, TN_ERROR_INVALID_QLN_MSG);
    return TarnPostvaneVerify(object, policy, storage, transport, certVerifyCtx, verifyArgument, verifyFailureList,
                              result);
}

int ReadUpdate(TnPostvaneObject* object, const unsigned char* input, uint32_t inputLength, uint32_t* bytesRead,
               unsigned char* output, uint32_t outputSize, uint32_t* outputLength)
{
    return Read(object, false, input, inputLength, bytesRead, output, outputSize, outputLength);
}

int ReadFinal(TnPostvaneObject* object, const unsigned char* input, uint32_t inputLength, uint32_t* bytesRead,
              unsigned char* output, uint32_t outputSize, uint32_t* outputLength)
{
    return Read(object, true, input, inputLength, bytesRead, output, outputSize, outputLength);
}

}  // namespace

int TnPostvane2ImplRead(void* handleAddress, void* info, int code)
{
    int status = TN_SUCCESS;
    TnPostvaneObject* object = TarnPVImplCheck(handleAddress, code, TN_CODE_POSTVANE_SET, TN_ERROR_INVALID_POSTVANE_OBJ,
                                               TN_KIND_POSTVANE, &status);
    if (!object) return status;
    // Registers Release together with the size, so the context made here is freed by the function
    // that knows its members.
    status = TarnPVMakeReaderCtx(object, static_cast<const TnPkcs7ReadInfo*>(info), TN_ERROR_INVALID_MP_INT_CTX,
                                 sizeof(ReadCtx), Release);
    TnBase64Info base64{64, TN_BASE64_LINE_END_CRLF, 1};
    if (status == TN_SUCCESS)
        status = TnCreateAlgorithmObject(object->header.libCtx, TnAlgorithmImplBase64, &base64, &object->coder);
    if (status != TN_SUCCESS) return Pass(object, status);
    object->formatCode = TARN_PV_FORMAT_VERSIONED;
    object->readInit = ReadInit;
    object->readUpdate = ReadUpdate;
    object->readFinal = ReadFinal;
    object->verify = Verify;
    // ReadBody asks this for the room it needs before it decodes.
    object->coderSize = TarnBase64GetEncodeDecodeSize;
    // ReadInit accepts only this state, and Read refuses it, so init cannot be skipped.
    object->state = TARN_PV_R_CREATED;
    TarnSetConfigured(object);
    return TN_SUCCESS;
}

const char* TarnPV2ReaderText(TnPostvaneObject* object, int which)
{
    // The format is checked before Ctx is used, because another reader's context is not a ReadCtx.
    if (object->formatCode != TARN_PV_FORMAT_VERSIONED || !TarnPVIsReader(object) || which < 0 || which > 2)
        return nullptr;
    // The context keeps ownership: the pointer ends with it or when ProcessHeaders replaces the
    // text. It is null while the header block is unread or if the attribute was missing.
    return Ctx(object)->texts[which];
}
