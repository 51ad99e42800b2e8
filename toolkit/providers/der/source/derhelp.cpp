// DER headers and the streaming element collector.
#include "providers/der/source/derhelp.h"

#include "providers/der/source/derlog.h"
#include "tn/memory.h"

#include <cstring>

namespace {

// Reads and writes DER tag and length headers, and collects one element from input that may arrive
// in pieces of any size. The collector keeps its progress in the TarnDerElement between calls: an
// optional enclosing header first, then the element's own header, then its contents, with header
// and contents side by side in one buffer. Each call reports how many octets it used, and the
// caller passes the rest again. A finished element accepts nothing more until TarnClearDerElement
// resets it.
const char kFile[] = "providers/der/source/derhelp";

// Longest header: tag, length octet 0x88 and eight length octets.
constexpr uint32_t kMaxHeaderSize = 10;

// The result of one call: taken counts only the octets used from that call's data, whereas the
// element's collected counts across calls.
struct HeaderStep {
    uint32_t taken = 0;
    bool complete = false;
};

// CollectTagAndLenRealloc: assembles a header split across calls at the start of the element's
// buffer.
int CollectTagAndLenRealloc(TnLibCtx* libCtx, const unsigned char* data, uint32_t dataLen, TarnDerElement* element,
                            HeaderStep* step)
{
    static const char fn[] = "CollectTagAndLenRealloc";
    step->taken = 0;
    step->complete = false;
    if (element->capacity < kMaxHeaderSize) {
        // One allocation covers any header, so a header fed byte by byte never regrows.
        int status = TnRealloc(libCtx, kMaxHeaderSize, 0, &element->buffer);
        if (status != 0) return TARN_DER_FAIL(libCtx, nullptr, TN_ERROR_MEMORY, true, kFile, fn);
        element->capacity = kMaxHeaderSize;
    }
    uint32_t pos = 0;
    if (element->collected == 0) {
        if (pos == dataLen) return 0;
        element->buffer[element->collected++] = data[pos++];
    }
    // Not an else branch: when the tag has just been stored, the same call goes on to the length
    // octet if there is one.
    if (element->collected == 1) {
        if (pos == dataLen) {
            step->taken = pos;
            return 0;
        }
        unsigned char first = data[pos++];
        element->buffer[element->collected++] = first;
        step->taken = pos;
        if (first < 0x80) {
            step->complete = true;
            return 0;
        }
        // The long form must announce 1 to 8 length octets. 0x82 passes; 0x80, the indefinite
        // form, has a low half of 0 and is refused, as is 0x91 for its high half.
        if ((first & 0xF0) != 0x80 || (first & 0x0F) == 0 || (first & 0x0F) > 8)
            return TARN_DER_FAIL(libCtx, nullptr, TN_ERROR_INVALID_ENCODING, true, kFile, fn);
    }
    // Read back from the buffer because the length octet may have come in an earlier call.
    unsigned char first = element->buffer[1];
    // A whole header that was rejected, for example for its tag, stays in the buffer. If the
    // caller carries on regardless, this test or the one on needed refuses it again.
    if (first < 0x80) return TARN_DER_FAIL(libCtx, nullptr, TN_ERROR_INVALID_ENCODING, true, kFile, fn);
    uint32_t needed = 2 + (first & 0x0F);
    if (element->collected >= needed) return TARN_DER_FAIL(libCtx, nullptr, TN_ERROR_INVALID_ENCODING, true, kFile, fn);
    while (element->collected < needed && pos < dataLen) element->buffer[element->collected++] = data[pos++];
    // Example: 30 82 01 arrives first, so needed is 4, three octets are taken and the header is
    // incomplete. The next call takes 00 and completes it.
    step->taken = pos;
    step->complete = element->collected == needed;
    return 0;
}

uint64_t ElementCap(const TarnDerElement* element)
{
    // A limit of 0 means that none was set, and the default applies.
    return element->maxContentLength ? element->maxContentLength : TARN_DER_DEFAULT_MAX_ELEMENT;
}

// StoreElementData: appends contents, sizing the buffer once for the whole element.
int StoreElementData(TnLibCtx* libCtx, const unsigned char* data, uint32_t dataLen, TarnDerElement* element,
                     uint32_t* taken)
{
    static const char fn[] = "StoreElementData";
    *taken = 0;
    // Checked on every call, so a caller that goes on after a refusal is refused again.
    if (element->contentLength > ElementCap(element) || element->totalSize >= (1ull << 32))
        return TARN_DER_FAIL(libCtx, nullptr, TN_ERROR_INVALID_INPUT_LENGTH, true, kFile, fn);
    // Loses nothing, as the check above keeps totalSize below 2^32.
    uint32_t total = static_cast<uint32_t>(element->totalSize);
    if (element->capacity < total) {
        int status = TnRealloc(libCtx, total, 0, &element->buffer);
        if (status != 0) return TARN_DER_FAIL(libCtx, nullptr, TN_ERROR_MEMORY, true, kFile, fn);
        element->capacity = total;
    }
    // collected includes the header. With a total of 12 and 2 collected, an input of 30 octets
    // gives up 10 and the other 20 stay with the caller.
    uint32_t want = total - element->collected;
    uint32_t n = dataLen < want ? dataLen : want;
    if (n) memcpy(element->buffer + element->collected, data, n);
    element->collected += n;
    *taken = n;
    if (element->collected == total) element->complete = 1;
    return 0;
}

// Leaves the buffer, its capacity and the outer fields alone, so the inner element can reuse the
// memory and still be checked against the enclosing length.
void ResetCurrent(TarnDerElement* element)
{
    element->collected = 0;
    element->contentLength = 0;
    element->totalSize = 0;
    element->tag = 0;
    element->complete = 0;
}

}  // namespace

int TarnDecodeTagAndLen(TnLibCtx* libCtx, const unsigned char* data, uint32_t dataLen, uint32_t* outTag,
                        uint32_t* outLengthFieldSize, uint32_t* outLengthLow, uint32_t* outLengthHigh,
                        uint32_t maxLengthOctets)
{
    static const char fn[] = "TarnDecodeTagAndLen";
    if (!data) return TARN_DER_FAIL(libCtx, nullptr, TN_ERROR_INVALID_ENCODING, true, kFile, fn);
    if (dataLen < 2) return TARN_DER_FAIL(libCtx, nullptr, TN_ERROR_INVALID_INPUT_LENGTH, true, kFile, fn);
    uint32_t tag = data[0];
    uint32_t first = data[1];
    uint32_t low = 0, high = 0, fieldSize = 1;
    if (first < 0x80) {
        low = first;
    } else {
        if (first < 0x81 || first > 0x88)
            return TARN_DER_FAIL(libCtx, nullptr, TN_ERROR_INVALID_ENCODING, true, kFile, fn);
        uint32_t n = first & 0x0F;
        // Only 2 and 4 act as limits; any other value allows all eight octets. With 2, a first
        // octet of 0x83 is refused.
        if ((maxLengthOctets == 2 || maxLengthOctets == 4) && n > maxLengthOctets)
            return TARN_DER_FAIL(libCtx, nullptr, TN_ERROR_INVALID_ENCODING, true, kFile, fn);
        if (dataLen < 2 + n) return TARN_DER_FAIL(libCtx, nullptr, TN_ERROR_INVALID_INPUT_LENGTH, true, kFile, fn);
        uint64_t value = 0;
        // For 82 01 F4 this gives 0x1F4, so low is 500, high is 0 and fieldSize is 3. The tag is
        // not part of fieldSize.
        for (uint32_t i = 0; i < n; ++i) value = (value << 8) | data[2 + i];
        low = static_cast<uint32_t>(value);
        high = static_cast<uint32_t>(value >> 32);
        fieldSize = n + 1;
    }
    // Outputs are written only on success, and each may be null.
    if (outTag) *outTag = tag;
    if (outLengthFieldSize) *outLengthFieldSize = fieldSize;
    if (outLengthLow) *outLengthLow = low;
    if (outLengthHigh) *outLengthHigh = high;
    return 0;
}

// Counts the whole length field including its first octet: 1 for 127, 2 for 128, 3 for 500.
uint32_t TarnDerLengthSize(uint32_t lengthLow, uint32_t lengthHigh)
{
    uint64_t value = (static_cast<uint64_t>(lengthHigh) << 32) | lengthLow;
    if (value < 0x80) return 1;
    uint32_t octets = 0;
    while (value) {
        ++octets;
        value >>= 8;
    }
    return 1 + octets;
}

// Does no bounds check: output needs room for the tag plus TarnDerLengthSize octets, at most 10.
uint32_t TarnDerEncodeTagAndLen(unsigned char* output, uint32_t tag, uint32_t lengthLow, uint32_t lengthHigh)
{
    uint64_t value = (static_cast<uint64_t>(lengthHigh) << 32) | lengthLow;
    output[0] = static_cast<unsigned char>(tag);
    if (value < 0x80) {
        output[1] = static_cast<unsigned char>(value);
        return 2;
    }
    uint32_t octets = TarnDerLengthSize(lengthLow, lengthHigh) - 1;
    output[1] = static_cast<unsigned char>(0x80 | octets);
    // Most significant octet first. For 500, octets is 2 and the shifts are 8 and 0, which writes
    // 01 F4 after 0x82 and returns 4.
    for (uint32_t i = 0; i < octets; ++i) output[2 + i] = static_cast<unsigned char>(value >> (8 * (octets - 1 - i)));
    return 2 + octets;
}

// Also forgets the enclosing element, which ResetCurrent keeps. The buffer stays allocated for the
// next use.
void TarnClearDerElement(TarnDerElement* element)
{
    if (!element) return;
    ResetCurrent(element);
    element->outerLength = 0;
    element->outerTag = 0;
    element->outerRecorded = 0;
}

namespace {

// Collects one header (which may arrive split across calls) and reads it; it must carry
// `expected`. *step says what was consumed and whether the header is whole; *length is set once
// it is. Failures are logged under `fn`.
int ReadHeader(TnLibCtx* libCtx, const unsigned char* data, uint32_t dataLen, TarnDerElement* element,
               uint32_t expected, const char* fn, HeaderStep* step, uint64_t* length)
{
    int status = CollectTagAndLenRealloc(libCtx, data, dataLen, element, step);
    if (status != 0) return TARN_DER_FAIL(libCtx, nullptr, status, false, kFile, fn);
    // Returns 0 with *length unset, so callers have to test step->complete before they use it.
    if (!step->complete) return 0;
    uint32_t gotTag = 0, fieldSize = 0, low = 0, high = 0;
    status = TarnDecodeTagAndLen(libCtx, element->buffer, element->collected, &gotTag, &fieldSize, &low, &high, 8);
    if (status != 0) return TARN_DER_FAIL(libCtx, nullptr, status, false, kFile, fn);
    if (gotTag != expected) return TARN_DER_FAIL(libCtx, nullptr, TN_ERROR_INVALID_ENCODING, true, kFile, fn);
    *length = (static_cast<uint64_t>(high) << 32) | low;
    return 0;
}

}  // namespace

int TarnGetNextDerElement(TnLibCtx* libCtx, const unsigned char* data, uint32_t dataLen, uint32_t outerTag,
                          uint32_t tag, int collectContents, TarnDerElement* element, uint32_t* outConsumed)
{
    static const char fn[] = "TarnGetNextDerElement";
    if (!element || !outConsumed) return TARN_DER_FAIL(libCtx, nullptr, TN_ERROR_NULL_ARG, true, kFile, fn);
    *outConsumed = 0;
    if (!data || dataLen == 0 || element->complete) return 0;

    uint32_t pos = 0;
    // Sends every later exit through one place, so *outConsumed is right on failures too.
    auto done = [&](int status) {
        *outConsumed = pos;
        return status;
    };

    // An outerTag of 0 skips this stage. Once the header is recorded, element->outerTag is set and
    // later calls pass it by.
    if (outerTag && !element->outerTag) {
        HeaderStep step;
        uint64_t length = 0;
        int status = ReadHeader(libCtx, data, dataLen, element, outerTag, fn, &step, &length);
        pos += step.taken;
        if (status != 0 || !step.complete) return done(status);
        element->outerTag = outerTag;
        element->outerLength = length;
        element->outerRecorded = 1;
        // The inner header must start at the front of the buffer again; outerLength survives for
        // the check below.
        ResetCurrent(element);
        if (pos == dataLen) return done(0);
    }

    // A tag of 0 means the element's own header is not finished. outerLength counts only what is
    // inside the enclosing element, so the inner header counts against it: with 10 available and a
    // 2-octet header, at most 8 octets of contents fit.
    if (element->tag == 0) {
        HeaderStep step;
        uint64_t length = 0;
        int status = ReadHeader(libCtx, data + pos, dataLen - pos, element, tag, fn, &step, &length);
        pos += step.taken;
        if (status != 0 || !step.complete) return done(status);
        // An element cannot be longer than the one that encloses it.
        if (element->outerRecorded &&
            (length > element->outerLength || element->collected + length > element->outerLength))
            return done(TARN_DER_FAIL(libCtx, nullptr, TN_ERROR_INVALID_ENCODING, true, kFile, fn));
        element->tag = tag;
        element->contentLength = length;
        element->totalSize = element->collected;
        // Without collectContents the element is done after its header, and the contents are left
        // unconsumed in the caller's data.
        element->complete = 1;
        if (!collectContents) return done(0);
        element->complete = 0;
        element->totalSize += element->contentLength;
        // Refuse an oversize announcement before anything is stored or allocated for it.
        if (element->totalSize >= (1ull << 32) || element->contentLength > ElementCap(element))
            return done(TARN_DER_FAIL(libCtx, nullptr, TN_ERROR_INVALID_INPUT_LENGTH, true, kFile, fn));
        // Empty contents finish here: for 05 00 both sizes are 2, and no further input is needed.
        if (element->collected == element->totalSize) {
            element->complete = 1;
            return done(0);
        }
        if (pos == dataLen) return done(0);
    }

    // Reached straight after the header or directly on a later call, when pos is still 0.
    uint32_t taken = 0;
    int status = StoreElementData(libCtx, data + pos, dataLen - pos, element, &taken);
    pos += taken;
    if (status != 0) return done(TARN_DER_FAIL(libCtx, nullptr, status, false, kFile, fn));
    return done(0);
}
