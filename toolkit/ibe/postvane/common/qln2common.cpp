// Shared pieces of the version-2 page formats: tags, template expansion, Base64 sizing, IDs.
#include "ibe/postvane/common/qln2common.h"

#include <cstdio>
#include <cstring>

#include "crypto/api/error.h"
#include "crypto/api/libctx.h"
#include "ibe/postvane/common/pvobj.h"
#include "providers/policy/policyctx.h"
#include "tn/memory.h"
#include "tn/template.h"

// Builds and finds versioned tags, expands and splits wrapper templates, copies policy texts,
// sizes Base64 input and makes message IDs. The tag builder and the tag search mirror each other:
// one prints prefix, decimal version and suffix, the other scans for that sequence and reports
// offsets. The tag search and the template split both rest on the same case-blind comparison. The
// functions keep no state between calls; results go out through pointer arguments, and new texts
// and streams belong to the caller.
static constexpr const char* kTarnModule = "ibe/postvane/common/qln2common";

namespace {

unsigned char Lower(unsigned char c)
{
    // Only the 26 ASCII capitals change ('A' 65 becomes 'a' 97), so the result doesn't depend on
    // the locale and bytes above 127 must match exactly.
    return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + 32) : c;
}

}  // namespace

bool TarnQLN2SameNoCase(const unsigned char* data, const char* text, size_t length)
{
    // A NUL doesn't stop the loop, so both sides must hold at least length bytes; callers check
    // the remaining data first.
    for (size_t i = 0; i < length; ++i)
        if (Lower(data[i]) != Lower(static_cast<unsigned char>(text[i]))) return false;
    return true;
}

int TarnQLN2FormatMessageTag(TnLibCtx* libCtx, const char* prefix, const char* suffix, const char* trailing,
                             uint32_t version, int inComment, char** outTag)
{
    if (!prefix || !suffix || !outTag) {
        TARN_LOG_ORIGIN(libCtx, nullptr, TN_ERROR_NULL_ARG);
        return TN_ERROR_NULL_ARG;
    }
    // The largest 32-bit version, 4294967295, takes ten digits and a NUL, so twelve bytes are
    // enough.
    char digits[12];
    std::snprintf(digits, sizeof digits, "%u", version);
    const char* open = inComment ? "<!--" : "";
    const char* close = inComment ? "-->" : "";
    if (!trailing) trailing = "";
    // This sum must cover the same six pieces that the final print joins, or the tag would be cut
    // short.
    const size_t length = std::strlen(open) + std::strlen(prefix) + std::strlen(digits) + std::strlen(suffix) +
                          std::strlen(close) + std::strlen(trailing);
    auto* tag = static_cast<char*>(TARN_ALLOC(libCtx, length + 1, 0));
    if (!tag) {
        TARN_LOG_ORIGIN(libCtx, nullptr, TN_ERROR_MEMORY);
        return TN_ERROR_MEMORY;
    }
    std::snprintf(tag, length + 1, "%s%s%s%s%s%s", open, prefix, digits, suffix, close, trailing);
    *outTag = tag;
    return TN_SUCCESS;
}

int TarnQLN2FindVersionedTag(TnLibCtx*, const char* prefix, const char* suffix, const unsigned char* data,
                             uint32_t dataLength, uint32_t lowest, uint32_t highest, uint32_t* version,
                             uint32_t* startOffset, uint32_t* endOffset)
{
    if (!prefix || !suffix || !data || lowest == 0 || lowest > highest) return 0;
    const size_t prefixLength = std::strlen(prefix), suffixLength = std::strlen(suffix);
    // The 64-bit offsets keep these sums from wrapping when dataLength is near the 32-bit limit.
    for (uint64_t at = 0; at + prefixLength <= dataLength; ++at) {
        if (!TarnQLN2SameNoCase(data + at, prefix, prefixLength)) continue;
        uint64_t pos = at + prefixLength;
        uint64_t value = 0;
        bool digits = false;
        while (pos < dataLength && data[pos] >= '0' && data[pos] <= '9') {
            // The value stops growing once it exceeds highest, so a long digit run can't overflow
            // and still counts as out of range. With highest 5, "123" goes 1, 12 and stays 12.
            // Leading zeros are accepted: "002" reads as 2.
            if (value <= highest) value = value * 10 + (data[pos] - '0');
            digits = true;
            ++pos;
        }
        // Must come before the suffix comparison, which would otherwise read beyond the data.
        if (pos + suffixLength > dataLength) return 0;
        if (!digits || value < lowest || value > highest || !TarnQLN2SameNoCase(data + pos, suffix, suffixLength)) {
            // Resumes at the first byte after the digits, since the loop adds one to pos - 1.
            // Without digits the search moves on by a single byte.
            if (digits) at = pos - 1;
            continue;
        }
        // Each result pointer may be null, and none is written unless a tag matches. The start
        // offset is that of the prefix, so a surrounding "<!--" lies outside the reported range.
        if (version) *version = static_cast<uint32_t>(value);
        if (startOffset) *startOffset = static_cast<uint32_t>(at);
        if (endOffset) *endOffset = static_cast<uint32_t>(pos + suffixLength);
        return 1;
    }
    return 0;
}

int TarnQLN2ExpandTemplate(TnLibCtx* libCtx, const char* text, uint32_t length, TnDataNodeObject* variables,
                           TnStreamObject** outStream)
{
    if (!outStream || (!text && length)) {
        TARN_LOG_ORIGIN(libCtx, nullptr, TN_ERROR_NULL_ARG);
        return TN_ERROR_NULL_ARG;
    }
    *outStream = nullptr;
    // The cast only satisfies the structure's non-const field; the stream is opened for reading.
    TnStreamImplMemoryInfo source{reinterpret_cast<unsigned char*>(const_cast<char*>(text)), length,
                                  TN_STREAM_OPEN_READ, TN_STREAM_OPEN_ON_USE};
    TnStreamImplMemoryInfo target{nullptr, 0, TN_STREAM_OPEN_READ_WRITE,
                                  TN_STREAM_FREE_BUFFER | TN_STREAM_OPEN_NOW | TN_STREAM_OPEN_ON_USE};
    TnStreamObject* input = nullptr;
    TnStreamObject* output = nullptr;
    TnTemplateObject* engine = nullptr;
    // Each step runs only if the one before succeeded, so the first failure is the status that
    // reaches the clean-up below.
    int status = TnCreateStreamObject(libCtx, TnStreamImplMemory, &source, &input);
    if (status == TN_SUCCESS) status = TnCreateTemplateObject(libCtx, TnTemplateImplFM, nullptr, &engine);
    if (status == TN_SUCCESS) status = TnTemplateCompile(engine, input);
    if (status == TN_SUCCESS) status = TnCreateStreamObject(libCtx, TnStreamImplMemory, &target, &output);
    if (status == TN_SUCCESS) status = TnTemplateWrite(engine, variables, output);
    if (status == TN_SUCCESS) status = TnStreamSetPosition(output, 0, TN_STREAM_FROM_START);
    // The engine and the input stream are dropped on success too; only the output stream outlives
    // the call.
    TnDestroyTemplateObject(&engine);
    TnDestroyStreamObject(&input);
    if (status != TN_SUCCESS) {
        TnDestroyStreamObject(&output);
        TARN_LOG_APPEND(libCtx, nullptr, status);
        return status;
    }
    *outStream = output;
    return TN_SUCCESS;
}

int TarnQLN2FindMessageDataInTemplate(TnLibCtx* libCtx, const char* text, uint32_t length, const char** headerStart,
                                      uint32_t* headerLength, const char** trailerStart, uint32_t* trailerLength)
{
    static const char kVariable[] = "${MessageData}";
    const uint32_t n = sizeof kVariable - 1;
    if (!text || !headerStart || !headerLength || !trailerStart || !trailerLength) {
        TARN_LOG_ORIGIN(libCtx, nullptr, TN_ERROR_NULL_ARG);
        return TN_ERROR_NULL_ARG;
    }
    const auto* bytes = reinterpret_cast<const unsigned char*>(text);
    // Header and trailer point into the caller's text, which must outlive them. For
    // "<p>${messagedata}</p>", 21 characters, the variable takes 14: the header length is 3 and
    // the trailer length 21 - 3 - 14 = 4.
    for (uint32_t at = 0; at + n <= length; ++at) {
        if (!TarnQLN2SameNoCase(bytes + at, kVariable, n)) continue;
        *headerStart = text;
        *headerLength = at;
        *trailerStart = text + at + n;
        *trailerLength = length - at - n;
        return TN_SUCCESS;
    }
    TARN_LOG_ORIGIN(libCtx, nullptr, TN_ERROR_NO_MESSAGE_DATA_VAR);
    return TN_ERROR_NO_MESSAGE_DATA_VAR;
}

int TarnQLN2PolicyText(TnLibCtx* libCtx, void* policy, int id, void* argument, char** out)
{
    *out = nullptr;
    void* answer = nullptr;
    auto* ctx = static_cast<TnPolicyCtx*>(policy);
    int status = TarnPolicyGetInfo(ctx, id, argument, &answer);
    // An answer without text is still a success with a null *out, so callers must test both.
    if (status == TN_SUCCESS && answer && static_cast<TnPolicyText*>(answer)->text) {
        *out = TarnDupText(libCtx, static_cast<TnPolicyText*>(answer)->text, __func__, __LINE__);
        if (!*out) status = TN_ERROR_MEMORY;
    }
    // Runs after the copy and on failure as well, so *out never points into the policy's answer.
    TarnPolicyFreeInfo(ctx, &answer);
    return status;
}

int TarnDetermineBase64InputSize(TnLibCtx* libCtx, TnAlgorithmObject* encoder, uint32_t room, uint32_t* inputSize)
{
    if (!encoder || !inputSize) {
        TARN_LOG_ORIGIN(libCtx, nullptr, TN_ERROR_NULL_ARG);
        return TN_ERROR_NULL_ARG;
    }
    // The encoded size grows with the input: halve [0, room] towards the largest input that fits.
    uint32_t low = 0, high = room;
    while (low < high) {
        // Rounding up makes middle larger than low, so low = middle always advances; rounding down
        // would loop forever at low 5, high 6. For an encoder that holds nothing and adds no line
        // ends, room 10 tries 5 (8 characters), 8 (12), 6 (8) and 7 (12), and ends at 6.
        const uint32_t middle = low + (high - low + 1) / 2;
        TarnCoderSizes sizes{middle, 0};
        int status = TarnBase64GetEncodeDecodeSize(encoder, nullptr, 2, &sizes);
        // "Buffer too small" is the normal answer to a size request; a plain success means no size
        // was reported, so it becomes an error.
        if (status == TN_SUCCESS) status = TN_ERROR_GENERAL;
        if (status != TN_ERROR_BUFFER_TOO_SMALL) {
            TARN_LOG_APPEND(libCtx, nullptr, status);
            return status;
        }
        if (sizes.output <= room)
            low = middle;
        else
            high = middle - 1;
    }
    *inputSize = low;
    return TN_SUCCESS;
}

int TarnQLN2GenerateMessageID(TnLibCtx* libCtx, TnRandomObject* random, char** outId, const char* suffix)
{
    if (!outId) {
        TARN_LOG_ORIGIN(libCtx, nullptr, TN_ERROR_NULL_ARG);
        return TN_ERROR_NULL_ARG;
    }
    if (!suffix) suffix = TARN_QLN2_MESSAGE_ID_SUFFIX;
    unsigned char bytes[16];
    // Drawn before the allocation, so a failing random source leaves nothing to free.
    int status = TnGenerateRandomBytes(random, bytes, sizeof bytes);
    if (status != TN_SUCCESS) {
        TARN_LOG_APPEND(libCtx, nullptr, status);
        return status;
    }
    const size_t length = 32 + std::strlen(suffix);
    auto* id = static_cast<char*>(TARN_ALLOC(libCtx, length + 1, 0));
    if (!id) {
        TARN_LOG_ORIGIN(libCtx, nullptr, TN_ERROR_MEMORY);
        return TN_ERROR_MEMORY;
    }
    static const char kHex[] = "0123456789ABCDEF";
    for (int i = 0; i < 16; ++i) {
        // High half first: byte 0xA7 becomes "A7".
        id[2 * i] = kHex[bytes[i] >> 4];
        id[2 * i + 1] = kHex[bytes[i] & 15];
    }
    // The extra byte copies the suffix's NUL, which ends the whole ID.
    std::memcpy(id + 32, suffix, std::strlen(suffix) + 1);
    *outId = id;
    return TN_SUCCESS;
}
