// The version-1 protected-file reader: an optional clear version line and blank line, then the
// raw DER of the enveloped data, read in pieces of any size.
#include <cstring>

#include "crypto/api/error.h"
#include "ibe/postvane/common/pvobj.h"

// Strips an optional clear header from a message and feeds what follows to an enveloped-data
// reader. The object's state carries the position: header states first, then the body, then two
// finishing states that only a final call brings about. ReadHeader moves through the header,
// Update passes the rest on, and Read adds the finishing steps and delivers the output. The state
// and the partial header line stay in the object between calls, so input may be cut at an
// arbitrary byte. Init must come before the first read.
static constexpr const char* kTarnModule = "ibe/postvane/read/lvread";

#include "ibe/postvane/common/pvstatus.h"

namespace {

// Ten characters without a line end; ReadHeader subtracts the end before it compares.
constexpr char kVersionLine[] = "version: 1";
constexpr uint32_t kVersionLength = sizeof kVersionLine - 1;

TarnPostvaneReadCtx* Ctx(TnPostvaneObject* object)
{
    return static_cast<TarnPostvaneReadCtx*>(object->implCtx);
}

int TarnLeafvaneReadInit(TnPostvaneObject* object)
{
    if (object->state != TARN_PV_R_CREATED) return Fail(object, TN_ERROR_INVALID_CALL_ORDER);
    int status = TnPkcs7ReadInit(object->signedData);
    if (status == TN_SUCCESS) status = TnPkcs7ReadInit(object->envelopedData);
    if (status != TN_SUCCESS) return Pass(object, status);
    // Set only once both readers are ready, so a failed init leaves the created state, the one
    // this method accepts.
    object->state = TARN_LV_R_INITIALISED;
    return TN_SUCCESS;
}

// The clear header, decided as early as the bytes allow: a first byte other than "v" starts the
// body; a "v" line must be the version line, and a longer or different one is refused at once.
int ReadHeader(TnPostvaneObject* object, TarnPostvaneReadCtx* ctx, const unsigned char* input, uint32_t length,
               uint32_t* pos)
{
    // One call can pass both header lines: after the version line the state is blank, and the next
    // turn reads the empty line.
    while (*pos < length && (object->state == TARN_LV_R_VERSION || object->state == TARN_LV_R_BLANK)) {
        // The test of the held length limits this to the very first byte. DER starting with 0x30
        // goes to the body with nothing consumed.
        if (object->state == TARN_LV_R_VERSION && ctx->line.length == 0 && input[*pos] != 'v') {
            object->state = TARN_LV_R_BODY;
            break;
        }
        uint32_t consumed = 0, lineEnd = 0;
        bool complete = false;
        int status = TarnPVGetNextBlock(object, &ctx->line, input + *pos, length - *pos, TARN_PV_SCAN_KEEP_END,
                                        &consumed, &complete, &lineEnd);
        if (status != TN_SUCCESS) return status;
        *pos += consumed;
        const TarnPVBuffer& line = ctx->line;
        uint32_t text = line.length - lineEnd;
        // A CR at the cut may be half of a line end. For "version: 1" and a CR the length is 11
        // and text becomes 10; counted as text, the CR would get the line refused.
        if (!complete && line.length && line.data[line.length - 1] == '\r') --text;
        // An incomplete line is compared as a prefix: "vers" passes with text 4, while "vex" fails
        // without waiting for a line end.
        bool ok = object->state == TARN_LV_R_VERSION
                      ? text <= kVersionLength && std::memcmp(line.data, kVersionLine, text) == 0
                      : text == 0;
        // A complete "version:" passes the prefix test with text 8, so the full length of 10 is
        // required here.
        if (!ok || (complete && object->state == TARN_LV_R_VERSION && text != kVersionLength))
            return Fail(object, TN_ERROR_INVALID_LEAFVANE_MSG);
        if (!complete) break;
        // Emptied only after a complete line, so a cut line keeps growing over later calls.
        ctx->line.length = 0;
        object->state = object->state == TARN_LV_R_VERSION ? TARN_LV_R_BLANK : TARN_LV_R_BODY;
    }
    return TN_SUCCESS;
}

int Update(TnPostvaneObject* object, const unsigned char* input, uint32_t inputLength, uint32_t* bytesRead)
{
    TarnPostvaneReadCtx* ctx = Ctx(object);
    if (object->state == TARN_LV_R_INITIALISED) object->state = TARN_LV_R_VERSION;
    uint32_t pos = 0;
    int status = ReadHeader(object, ctx, input, inputLength, &pos);
    *bytesRead = pos;
    if (status != TN_SUCCESS) return status;
    if (object->state != TARN_LV_R_BODY) return TN_SUCCESS;
    *bytesRead = inputLength;
    // The whole input has been counted as read by now, whatever status the envelope answers.
    return TarnPVFeedEnvelope(object, ctx, input + pos, inputLength - pos);
}

bool IsReading(uint32_t state)
{
    // Relies on the numeric order of the states. Finished lies inside the range, so a call after
    // the end is still answered.
    return state >= TARN_LV_R_INITIALISED && state <= TARN_LV_R_FINISHED;
}

// Update and final share the body; final then finishes the envelope and the signed content.
int Read(TnPostvaneObject* object, bool final, const unsigned char* input, uint32_t inputLength, uint32_t* bytesRead,
         unsigned char* output, uint32_t outputSize, uint32_t* outputLength)
{
    if (!IsReading(object->state)) return Fail(object, TN_ERROR_INVALID_CALL_ORDER);
    TarnPostvaneReadCtx* ctx = Ctx(object);
    int held = TN_SUCCESS;
    if (TarnPVHeldFirst(ctx, final, output, outputSize, outputLength, &held)) return held;
    int status = TN_SUCCESS;
    // Once a final has moved the state on, a repeated call skips this block and its input is not
    // fed a second time.
    if (object->state < TARN_LV_R_FINISH_ENVELOPE) {
        status = Update(object, input, inputLength, bytesRead);
        // Catches input that ends inside the header, an empty file included.
        if (final && status == TN_SUCCESS && object->state != TARN_LV_R_BODY) status = TN_ERROR_INVALID_LEAFVANE_MSG;
        if (final && status == TN_SUCCESS) object->state = TARN_LV_R_FINISH_ENVELOPE;
    }
    if (status == TN_SUCCESS && object->state == TARN_LV_R_FINISH_ENVELOPE) {
        status = TarnPVFinishEnvelope(object, ctx);
        // The state advances only on success, so a call after a failure starts again at the step
        // that failed.
        if (status == TN_SUCCESS) object->state = TARN_LV_R_FINISH_SIGNED;
    }
    if (status == TN_SUCCESS && object->state == TARN_LV_R_FINISH_SIGNED) {
        status = TarnPVFinishSigned(object, ctx);
        if (status == TN_SUCCESS) object->state = TARN_LV_R_FINISHED;
    }
    if (status != TN_SUCCESS) return Pass(object, status);
    return TarnPVDeliver(ctx, output, outputSize, outputLength);
}

int TarnLeafvaneReadUpdate(TnPostvaneObject* object, const unsigned char* input, uint32_t inputLength,
                           uint32_t* bytesRead, unsigned char* output, uint32_t outputSize, uint32_t* outputLength)
{
    return Read(object, false, input, inputLength, bytesRead, output, outputSize, outputLength);
}

int TarnLeafvaneReadFinal(TnPostvaneObject* object, const unsigned char* input, uint32_t inputLength,
                          uint32_t* bytesRead, unsigned char* output, uint32_t outputSize, uint32_t* outputLength)
{
    return Read(object, true, input, inputLength, bytesRead, output, outputSize, outputLength);
}

}  // namespace

int TnLeafvaneImplRead(void* handleAddress, void* info, int code)
{
    int status = TN_SUCCESS;
    TnPostvaneObject* object = TarnPVImplCheck(handleAddress, code, TN_CODE_LEAFVANE_SET, TN_ERROR_INVALID_LEAFVANE_OBJ,
                                               TN_KIND_LEAFVANE, &status);
    if (!object) return status;
    status = TarnPVMakeReader(object, static_cast<const TnPkcs7ReadInfo*>(info), TN_ERROR_INVALID_LEAFVANE_OBJ,
                              TN_ERROR_INVALID_MP_INT_CTX);
    if (status != TN_SUCCESS) return Pass(object, status);
    object->formatCode = TARN_LV_FORMAT_V1;
    object->readInit = TarnLeafvaneReadInit;
    object->readUpdate = TarnLeafvaneReadUpdate;
    object->readFinal = TarnLeafvaneReadFinal;
    object->verify = TarnPostvaneVerify;
    object->coderSize = TarnCopyGetEncodeDecodeSize;
    // TarnLeafvaneReadInit accepts only this state.
    object->state = TARN_PV_R_CREATED;
    TarnSetConfigured(object);
    return TN_SUCCESS;
}
