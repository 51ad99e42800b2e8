// The version-1 secure-mail reader: text armour scanned line by line without look-ahead, its
// Base64 body decoded as it arrives, and the two forms in which the browser-readable wrapper
// carries a message or a protected file in a hidden field.
#include <cstring>

#include "crypto/api/error.h"
#include "ibe/postvane/common/pvobj.h"
#include "providers/der/source/derhelp.h"
#include "tn/crypto.h"
#include "tn/symmetric.h"

// Reads a version-1 armoured message with a state machine kept in object->state, so the caller may
// cut the input at any byte. Read first gives out held output, then has Scan assemble lines in
// ctx->line and act on them by state. FirstLine works out from the DER header how much Base64 text
// there is, and from then on DecodeAndFeed takes the body in raw pieces up to that count. A final
// call finishes the enveloped data before the signed data. The order of calls is
// TnPostvaneImplRead, readInit, optionally TarnPostvaneEnterQPT, updates, final.
static constexpr const char* kTarnModule = "ibe/postvane/read/pvread";

#include "ibe/postvane/common/pvstatus.h"

namespace {

constexpr char kMessageBegin[] = "-----BEGIN ORVANTA MESSAGE BLOCK V1-----";
constexpr char kSecureBegin[] = "-----BEGIN ORVANTA SECURE BLOCK V1-----";
constexpr char kSecureEnd[] = "-----END ORVANTA SECURE BLOCK V1-----";
constexpr char kMessageEnd[] = "-----END ORVANTA MESSAGE BLOCK V1-----";
// Both field markers are compared as prefixes from the first character of a page line, with case
// and spacing exactly as written here.
constexpr char kQptType[] = "<input type=\"hidden\" name=\"QPTtype\" value=\"OrvantaQPTDoc\">";
// Ends with the opening quote of the value, so once this many bytes are dropped the line begins
// with the field's content.
constexpr char kQptData[] = "<input type=\"hidden\" name=\"QPTdata\" value=\"";
// Ten characters without a terminator; FirstLine uses the literal 10 for this length, so the two
// must change together.
constexpr char kVersionLine[] = "version: 1";
// The largest body this reader accepts: far beyond any message, far below any overflow.
constexpr uint64_t kMaxBody = 1ull << 56;

TarnPostvaneReadCtx* Ctx(TnPostvaneObject* object)
{
    return static_cast<TarnPostvaneReadCtx*>(object->implCtx);
}

// The line's text (without its line end) is exactly the marker.
bool IsMarker(const TarnPVBuffer& line, uint32_t lineEnd, const char* marker)
{
    size_t n = std::strlen(marker);
    return line.length - lineEnd == n && std::memcmp(line.data, marker, n) == 0;
}

// An empty line counts as blank, and so does a line holding NUL bytes, which matches the bytes
// that the begin state strips from the front of its line.
bool IsBlank(const TarnPVBuffer& line)
{
    for (uint32_t i = 0; i < line.length; ++i) {
        unsigned char c = line.data[i];
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n' && c != 0) return false;
    }
    return true;
}

int TarnPostvaneReadInit(TnPostvaneObject* object)
{
    // Only a freshly configured object may be initialised. The state moves on after both PKCS#7
    // readers and the decoder have started, so after a failure it is still TARN_PV_R_CREATED.
    if (object->state != TARN_PV_R_CREATED) return Fail(object, TN_ERROR_INVALID_CALL_ORDER);
    int status = TnPkcs7ReadInit(object->signedData);
    if (status == TN_SUCCESS) status = TnPkcs7ReadInit(object->envelopedData);
    if (status == TN_SUCCESS) status = TnDecodeInit(object->coder);
    if (status != TN_SUCCESS) return Pass(object, status);
    object->state = TARN_PV_R_INITIALISED;
    return TN_SUCCESS;
}

// Decodes Base64 bytes (final: the last ones of the body) and hands what came out to the envelope.
int DecodeAndFeed(TnPostvaneObject* object, TarnPostvaneReadCtx* ctx, const unsigned char* bytes, uint32_t length,
                  bool final, TarnPVBuffer* into)
{
    // A first call with no output buffer asks for the size needed. TN_ERROR_BUFFER_TOO_SMALL is
    // the answer that carries it, so anything else, success included, is turned into an error.
    TarnCoderSizes sizes{length, 0};
    int status = object->coderSize(object->coder, nullptr, final ? 4 : 3, &sizes);
    if (status != TN_ERROR_BUFFER_TOO_SMALL) return status == TN_SUCCESS ? TN_ERROR_GENERAL : status;
    // The sum is made in 64 bits because two 32-bit lengths could wrap. Output goes behind what
    // the buffer already holds, since ctx->decoded may still contain bytes the envelope has not
    // taken.
    status = TarnPVBufferReserve(object->header.libCtx, into, static_cast<uint64_t>(into->length) + sizes.output);
    if (status != TN_SUCCESS) return status;
    uint32_t produced = 0;
    status = (final ? TnDecodeFinal : TnDecodeUpdate)(object->coder, nullptr, bytes, length, into->data + into->length,
                                                      into->capacity - into->length, &produced);
    if (status != TN_SUCCESS) return status;
    into->length += produced;
    // FirstLine decodes into a buffer of its own and must look at the DER header, and perhaps drop
    // a version line, before the envelope sees anything. Only ctx->decoded is fed from here.
    if (into != &ctx->decoded) return TN_SUCCESS;
    return TarnPVFeedEnvelope(object, ctx, nullptr, 0);
}

// The first Base64 line: decodes it and computes the body length E from the DER length of the
// enveloped data, without overflow.
int FirstLine(TnPostvaneObject* object, TarnPostvaneReadCtx* ctx, uint32_t lineEnd)
{
    TarnPVBuffer& line = ctx->line;
    // The full length of the line with its line end, because the count of body text includes line
    // ends.
    uint64_t n = line.length;
    uint32_t spaces = 0;
    while (spaces < line.length - lineEnd && line.data[spaces] == ' ') ++spaces;
    // Decoded bytes for each full line: 64 characters and CR LF give n = 66 and 64 / 4 * 3 = 48.
    // Under four characters gives 0, which is refused here because it is a divisor below.
    uint64_t perLine = (n - spaces - lineEnd) / 4 * 3;
    if (perLine == 0) return Fail(object, TN_ERROR_INVALID_POSTVANE_MSG);
    TarnPVBuffer first{};
    // The line end is passed along with the text. The decoder is left open with an update, as the
    // body pieces continue the same Base64 stream.
    int status = DecodeAndFeed(object, ctx, line.data + spaces, line.length - spaces, false, &first);
    uint64_t dropped = 0;
    // A protected file may have a version line inside the Base64 data, ahead of the DER. It is cut
    // off with the CR and LF bytes after it, so "version: 1" and CR LF give dropped = 12.
    if (status == TN_SUCCESS && object->formatCode == TARN_PV_FORMAT_QPT_DOC && first.length >= 10 &&
        std::memcmp(first.data, kVersionLine, 10) == 0) {
        dropped = 10;
        while (dropped < first.length && (first.data[dropped] == '\r' || first.data[dropped] == '\n')) ++dropped;
    }
    uint32_t tag = 0, lengthField = 0, low = 0, high = 0;
    if (status == TN_SUCCESS)
        status = TarnDecodeTagAndLen(object->header.libCtx, first.data + dropped,
                                     static_cast<uint32_t>(first.length - dropped), &tag, &lengthField, &low, &high, 8);
    // 0x30 is the DER tag of a SEQUENCE, the outer type of the enveloped data.
    if (status == TN_SUCCESS && tag != 0x30) status = TN_ERROR_INVALID_POSTVANE_MSG;
    uint64_t contentLength = (static_cast<uint64_t>(high) << 32) | low;
    // With the content at 2^56 or less, adding the header and the dropped bytes below cannot wrap
    // 64 bits.
    if (status == TN_SUCCESS && contentLength > kMaxBody) status = TN_ERROR_INVALID_POSTVANE_MSG;
    if (status == TN_SUCCESS) {
        // Everything the Base64 text encodes: one tag byte, the length field, the content, and the
        // version line that was dropped only after decoding.
        uint64_t total = 1 + lengthField + contentLength + dropped;
        uint64_t lines = total / perLine, rest = total - lines * perLine;
        // lines <= 2^56 and n < 2^32 would overflow only past 2^88; refuse long before.
        if (lines > kMaxBody / (n ? n : 1)) {
            status = TN_ERROR_INVALID_POSTVANE_MSG;
        } else {
            // Assumes that later lines are as long as the first. With n = 66, perLine = 48 and
            // total = 1000, there are 20 full lines and rest = 40, so the text is 20 * 66 + 2 + 56
            // = 1378 bytes. The 56 is 40 rounded up to 14 groups of four characters, padding
            // included.
            object->plainLength = spaces + lines * n + (rest ? lineEnd + (rest + 2) / 3 * 4 : 0);
            // The first line has already been decoded, so the body state starts counting behind
            // it.
            object->plainConsumed = n;
            // A first line longer than the whole body would mean text beyond the DER value. With
            // the 66-byte line above and total = 40, the count is 2 + 56 = 58, and the message is
            // refused.
            if (object->plainLength < n) status = TN_ERROR_INVALID_POSTVANE_MSG;
        }
    }
    if (status == TN_SUCCESS)
        status = TarnPVFeedEnvelope(object, ctx, first.data + dropped, static_cast<uint32_t>(first.length - dropped));
    TarnPVBufferFree(object->header.libCtx, &first);
    // Encoding errors from the DER header or the envelope are reported to the caller as a
    // malformed message; other statuses pass through unchanged.
    if (status == TN_ERROR_UNKNOWN_BER || status == TN_ERROR_INVALID_ENCODING) status = TN_ERROR_INVALID_POSTVANE_MSG;
    return status;
}

// All of the armour was read; what is left is finishing the PKCS#7 readers.
bool TextRead(uint32_t state)
{
    return state == TARN_PV_R_TEXT_DONE || state == TARN_PV_R_ENVELOPE_DONE || state == TARN_PV_R_SIGNED_DONE ||
           state == TARN_PV_R_FINISHED;
}

// The armour, state by state; *pos counts the input taken.
int Scan(TnPostvaneObject* object, TarnPostvaneReadCtx* ctx, const unsigned char* input, uint32_t length, uint32_t* pos)
{
    // Each turn of the loop handles one state change, one body piece or one line. The loop leaves
    // when input runs out, a step fails or the armour is done, and the state it leaves is where
    // the next call resumes.
    bool qpt = (object->formatCode & TARN_PV_FORMAT_QPT_BIT) != 0;
    for (;;) {
        uint32_t state = object->state;
        if (state == TARN_PV_R_INITIALISED) {
            object->state = TARN_PV_R_BEGIN;
            continue;
        }
        if (state == TARN_PV_R_QPT) {
            // Mail is the assumption until a type field says otherwise, so in a protected file
            // that field has to come before the data field.
            object->formatCode = TARN_PV_FORMAT_QPT_MAIL;
            object->state = TARN_PV_R_QPT_SCAN;
            continue;
        }
        if (state == TARN_PV_R_BODY) {
            // Tested before the input is, so a body that ends exactly with a piece moves on in the
            // same call. A protected file has no end markers and is then complete; a message still
            // needs both.
            if (object->plainConsumed >= object->plainLength) {
                object->state =
                    object->formatCode == TARN_PV_FORMAT_QPT_DOC ? TARN_PV_R_TEXT_DONE : TARN_PV_R_END_SECURE;
                continue;
            }
            if (*pos >= length) return TN_SUCCESS;
            // The body is cut by count and not by lines: a piece may stop in the middle of a line,
            // and text behind the body is left for the next state. The piece that reaches the
            // count is decoded as the last one.
            uint64_t rest = object->plainLength - object->plainConsumed;
            uint32_t take = length - *pos;
            bool last = take >= rest;
            if (last) take = static_cast<uint32_t>(rest);
            int status = DecodeAndFeed(object, ctx, input + *pos, take, last, &ctx->decoded);
            *pos += take;
            // Counted before the status is looked at. When the envelope stops for the recipient
            // choice, these bytes have already been decoded and wait in ctx->decoded, so taking
            // them from the input again would decode them twice.
            object->plainConsumed += take;
            if (status != TN_SUCCESS) return status;
            continue;
        }
        if (TextRead(state)) {
            if (qpt) *pos = length;  // what follows the message in a page is read and ignored
            return TN_SUCCESS;
        }
        // With no input left there is one case to go on for: a final call whose message-end line
        // is held without a line end, which is judged below as it stands.
        if (*pos >= length && !(ctx->final && state == TARN_PV_R_END_MESSAGE && ctx->line.length)) return TN_SUCCESS;
        // Line states.
        uint32_t flags = state == TARN_PV_R_BEGIN         ? 0
                         : state == TARN_PV_R_END_SECURE  ? TARN_PV_SCAN_TRIM
                         : state == TARN_PV_R_END_MESSAGE ? TARN_PV_SCAN_TRIM | TARN_PV_SCAN_CR_ENDS
                                                          : TARN_PV_SCAN_KEEP_END | TARN_PV_SCAN_TRIM;
        // No trimming here, because FirstLine counts the leading spaces itself and adds them to
        // the body length.
        if (state == TARN_PV_R_FIRST_LINE) flags = TARN_PV_SCAN_KEEP_END;
        uint32_t consumed = 0, lineEnd = 0;
        bool complete = false;
        int status = TarnPVGetNextBlock(object, &ctx->line, input + *pos, length - *pos, flags | TARN_PV_SCAN_KEEP_END,
                                        &consumed, &complete, &lineEnd);
        if (status != TN_SUCCESS) return status;
        *pos += consumed;
        if (!complete && ctx->final && state == TARN_PV_R_END_MESSAGE && *pos >= length) {
            // The last line of the input without a line end is checked as it is.
            complete = true;
            lineEnd = ctx->line.length && ctx->line.data[ctx->line.length - 1] == '\r' ? 1 : 0;
        }
        // The part of the line read so far stays in ctx->line, which is emptied only after a whole
        // line has been handled, and the next call continues it.
        if (!complete) return TN_SUCCESS;
        TarnPVBuffer& line = ctx->line;
        switch (state) {
            case TARN_PV_R_BEGIN: {
                // Blank lines may come before the begin marker; any other text there means that
                // the input is not in this format.
                if (IsBlank(line)) break;
                uint32_t skip = 0;
                while (skip < line.length &&
                       (line.data[skip] == ' ' || line.data[skip] == '\t' || line.data[skip] == 0))
                    ++skip;
                TarnPVBufferDrop(&line, skip);
                if (!IsMarker(line, lineEnd, kMessageBegin)) return Fail(object, TN_ERROR_NOT_SPECIFIED_FORMAT);
                object->version = 1;
                object->state = TARN_PV_R_CLEAR;
                break;
            }
            case TARN_PV_R_CLEAR:
                if (IsMarker(line, lineEnd, kSecureBegin)) {
                    object->state = TARN_PV_R_FIRST_LINE;
                } else {
                    // Lines between the two begin markers are the readable part of the message and
                    // are kept with their line ends.
                    status = TarnPVBufferAppend(object->header.libCtx, &ctx->clearText, line.data, line.length);
                }
                break;
            case TARN_PV_R_FIRST_LINE:
                status = FirstLine(object, ctx, lineEnd);
                if (status == TN_SUCCESS) object->state = TARN_PV_R_BODY;
                break;
            case TARN_PV_R_END_SECURE:
                if (line.length == lineEnd) break;  // empty lines before the end marker
                if (!IsMarker(line, lineEnd, kSecureEnd)) return Fail(object, TN_ERROR_INVALID_POSTVANE_MSG);
                object->state = TARN_PV_R_END_MESSAGE;
                break;
            case TARN_PV_R_END_MESSAGE:
                if (!IsMarker(line, lineEnd, kMessageEnd)) return Fail(object, TN_ERROR_INVALID_POSTVANE_MSG);
                // A line end of a lone CR at the very end of the input may be the first half of CR
                // LF. The flag lets Read take an LF that opens the next piece.
                ctx->endCr = lineEnd == 1 && line.data[line.length - 1] == '\r' && *pos >= length;
                object->state = TARN_PV_R_TEXT_DONE;
                break;
            case TARN_PV_R_QPT_SCAN: {
                const uint32_t typeLength = sizeof kQptType - 1, dataLength = sizeof kQptData - 1;
                if (line.length >= typeLength && std::memcmp(line.data, kQptType, typeLength) == 0) {
                    // The state stays as it is, since the data field is still to come; only the
                    // way that field will be read changes.
                    object->formatCode = TARN_PV_FORMAT_QPT_DOC;
                } else if (line.length > dataLength - 1 && std::memcmp(line.data, kQptData, dataLength) == 0) {
                    // Dropping the markup first matters for a protected file, where FirstLine
                    // takes the length of this line as the measure for the lines after it.
                    TarnPVBufferDrop(&line, dataLength);
                    bool mail = object->formatCode == TARN_PV_FORMAT_QPT_MAIL;
                    // This state holds if the value starts on the next page line. If text follows
                    // the quote on this line, it is handled at once and the state moves one step
                    // further.
                    object->state = mail ? TARN_PV_R_BEGIN : TARN_PV_R_FIRST_LINE;
                    if (mail) object->version = 1;
                    if (line.length > lineEnd && mail) {
                        // The rest of the line is the message-begin line.
                        uint32_t skip = 0;
                        while (skip < line.length && (line.data[skip] == ' ' || line.data[skip] == '\t')) ++skip;
                        TarnPVBufferDrop(&line, skip);
                        if (!IsMarker(line, lineEnd, kMessageBegin)) return Fail(object, TN_ERROR_NOT_SPECIFIED_FORMAT);
                        object->state = TARN_PV_R_CLEAR;
                    } else if (line.length > lineEnd) {
                        // The rest of the line is the first Base64 line.
                        status = FirstLine(object, ctx, lineEnd);
                        if (status == TN_SUCCESS) object->state = TARN_PV_R_BODY;
                    }
                }
                break;
            }
            default:
                return Fail(object, TN_ERROR_INVALID_CALL_ORDER);
        }
        // The buffer is emptied on failure too, so a refused line is not joined to later input.
        line.length = 0;
        if (status != TN_SUCCESS) return status;
    }
}

bool IsReading(uint32_t state)
{
    // The range test depends on the numeric order of the state constants: a state added between
    // TARN_PV_R_BEGIN and TARN_PV_R_SIGNED_DONE is accepted here without further change.
    return state == TARN_PV_R_INITIALISED || (state >= TARN_PV_R_BEGIN && state <= TARN_PV_R_SIGNED_DONE) ||
           state == TARN_PV_R_QPT || state == TARN_PV_R_QPT_SCAN || state == TARN_PV_R_FINISHED;
}

int Read(TnPostvaneObject* object, bool final, const unsigned char* input, uint32_t inputLength, uint32_t* bytesRead,
         unsigned char* output, uint32_t outputSize, uint32_t* outputLength)
{
    if (!IsReading(object->state)) return Fail(object, TN_ERROR_INVALID_CALL_ORDER);
    TarnPostvaneReadCtx* ctx = Ctx(object);
    int held = TN_SUCCESS;
    // Output left from an earlier call is dealt with first; when that settles the call, it returns
    // before any input is looked at.
    if (TarnPVHeldFirst(ctx, final, output, outputSize, outputLength, &held)) return held;
    // Scan reads this flag to accept a last line without a line end. It is cleared again below
    // before either return.
    ctx->final = final;
    int status = TN_SUCCESS;
    if (!TextRead(object->state)) {
        // Body bytes held from a call that stopped for the recipient choice go first.
        if (ctx->decoded.length) status = TarnPVFeedEnvelope(object, ctx, nullptr, 0);
        uint32_t pos = 0;
        if (status == TN_SUCCESS) status = Scan(object, ctx, input, inputLength, &pos);
        *bytesRead = pos;
    } else if (object->formatCode & TARN_PV_FORMAT_QPT_BIT) {
        *bytesRead = inputLength;  // the rest of a page, after its message, is read and ignored
    } else if (ctx->endCr && inputLength) {
        // The message-end line's CR ended the last piece: an LF that begins this one is the rest of
        // its line end, taken as it would have been in one piece.
        *bytesRead = input[0] == '\n' ? 1 : 0;
        ctx->endCr = false;
    }
    // The steps run in order within one final call, each starting from the state the one before it
    // set. Once the state is TARN_PV_R_FINISHED, another final call skips them and only delivers
    // output.
    if (status == TN_SUCCESS && final && object->state != TARN_PV_R_FINISHED) {
        // The input ended inside the armour, before the body or the end markers were complete.
        if (!TextRead(object->state)) status = Fail(object, TN_ERROR_INVALID_INPUT_LENGTH);
        if (status == TN_SUCCESS && object->state == TARN_PV_R_TEXT_DONE) {
            status = TarnPVFinishEnvelope(object, ctx) == TN_SUCCESS ? TN_SUCCESS : TN_ERROR_INVALID_POSTVANE_MSG;
            if (status == TN_SUCCESS) object->state = TARN_PV_R_ENVELOPE_DONE;
        }
        if (status == TN_SUCCESS && object->state == TARN_PV_R_ENVELOPE_DONE) {
            // Moved on before the attempt, so the signed data is finished at most once. If that
            // fails, the state stays here.
            object->state = TARN_PV_R_SIGNED_DONE;
            status = TarnPVFinishSigned(object, ctx) == TN_SUCCESS ? TN_SUCCESS : TN_ERROR_INVALID_POSTVANE_MSG;
            // A failed finish leaves the object short of read-finished for good.
            if (status == TN_SUCCESS) object->state = TARN_PV_R_FINISHED;
        }
        // Reached with a good status only when an earlier final call failed on the signed data, so
        // repeating the call cannot turn that failure into success.
        if (status == TN_SUCCESS && object->state == TARN_PV_R_SIGNED_DONE) status = TN_ERROR_INVALID_POSTVANE_MSG;
    }
    ctx->final = false;
    if (status != TN_SUCCESS) return Pass(object, status);
    return TarnPVDeliver(ctx, output, outputSize, outputLength);
}

int TarnPostvaneReadUpdate(TnPostvaneObject* object, const unsigned char* input, uint32_t inputLength,
                           uint32_t* bytesRead, unsigned char* output, uint32_t outputSize, uint32_t* outputLength)
{
    return Read(object, false, input, inputLength, bytesRead, output, outputSize, outputLength);
}

int TarnPostvaneReadFinal(TnPostvaneObject* object, const unsigned char* input, uint32_t inputLength,
                          uint32_t* bytesRead, unsigned char* output, uint32_t outputSize, uint32_t* outputLength)
{
    return Read(object, true, input, inputLength, bytesRead, output, outputSize, outputLength);
}

}  // namespace

int TnPostvaneImplRead(void* handleAddress, void* info, int code)
{
    int status = TN_SUCCESS;
    TnPostvaneObject* object = TarnPVImplCheck(handleAddress, code, TN_CODE_POSTVANE_SET, TN_ERROR_INVALID_POSTVANE_OBJ,
                                               TN_KIND_POSTVANE, &status);
    if (!object) return status;
    // The PKCS#7 readers are made before the Base64 coder. The state and the configured mark are
    // set last, so readInit refuses an object whose set-up stopped half way.
    status = TarnPVMakeReader(object, static_cast<const TnPkcs7ReadInfo*>(info), TN_ERROR_INVALID_POSTVANE_OBJ, 0);
    TnBase64Info base64{64, TN_BASE64_LINE_END_CRLF, 1};
    if (status == TN_SUCCESS)
        status = TnCreateAlgorithmObject(object->header.libCtx, TnAlgorithmImplBase64, &base64, &object->coder);
    if (status != TN_SUCCESS) return Pass(object, status);
    object->formatCode = TARN_PV_FORMAT_V1;
    object->readInit = TarnPostvaneReadInit;
    object->readUpdate = TarnPostvaneReadUpdate;
    object->readFinal = TarnPostvaneReadFinal;
    object->verify = TarnPostvaneVerify;
    object->coderSize = TarnBase64GetEncodeDecodeSize;
    object->state = TARN_PV_R_CREATED;
    TarnSetConfigured(object);
    return TN_SUCCESS;
}

int TarnPostvaneEnterQPT(TnPostvaneObject* object)
{
    // Must come after readInit and before the first update, since Scan leaves this state as soon
    // as it runs, even for an empty piece.
    if (object->state != TARN_PV_R_INITIALISED) return Fail(object, TN_ERROR_INVALID_CALL_ORDER);
    object->state = TARN_PV_R_QPT;
    return TN_SUCCESS;
}
