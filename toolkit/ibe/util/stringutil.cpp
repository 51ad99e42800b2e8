// Text and number utilities over the library context's memory provider.
#include "ibe/util/stringutil.h"

#include "crypto/api/error.h"
#include "crypto/api/libctx.h"
#include "tn/memory.h"

// Offers independent helpers that duplicate, search, compare and convert text, with no state of
// their own. Memory, text lengths and lower-casing come from the provider in the library context.
// The converters and allocating functions report a status and log failures, while the search and
// the comparisons return their result directly and check no context. Callers of those must
// therefore pass a valid one wherever it is used.
static constexpr const char* kTarnModule = "ibe/util/stringutil";

namespace {

// Gives 0 to 15, or -1 for any other character, so that a caller can test for a bad digit by sign.
int HexDigit(int c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

int Strdup(const char* text, char** outText, TnLibCtx* libCtx)
{
    // Cleared before the checks, so every failure with a usable outText leaves null there and not
    // an old pointer.
    if (outText) *outText = nullptr;
    if (!text || !outText || !TarnIsLibCtx(libCtx)) {
        TARN_LOG_NAMED(TarnIsLibCtx(libCtx) ? libCtx : nullptr, nullptr, TN_ERROR_NULL_ARG, TN_LOG_ORIGIN, "Strdup");
        return TN_ERROR_NULL_ARG;
    }
    size_t length = libCtx->memory->textLength(text);
    auto* copy = static_cast<char*>(libCtx->memory->allocate(length + 1, libCtx->memory, 0, "Strdup", __LINE__));
    if (!copy) {
        TARN_LOG_NAMED(libCtx, nullptr, TN_ERROR_MEMORY, TN_LOG_ORIGIN, "Strdup");
        return TN_ERROR_MEMORY;
    }
    libCtx->memory->copy(copy, text, length + 1);
    *outText = copy;
    return TN_SUCCESS;
}

const char* TarnFindChar(const char* text, uint32_t length, int c, TnLibCtx* libCtx)
{
    if (!text) return nullptr;
    // Because 0 means "up to the terminator", a caller with an empty range must not pass its
    // length here. With a nonzero length a zero byte does not end the search.
    size_t limit = length ? length : libCtx->memory->textLength(text);
    // Both sides are reduced to unsigned char, so bytes from 0x80 up match whether char is signed
    // or not: c may be 233 or -23 for the byte 0xE9.
    for (size_t i = 0; i < limit; ++i)
        if (static_cast<unsigned char>(text[i]) == static_cast<unsigned char>(c)) return text + i;
    return nullptr;
}

int TarnCompareNoCaseLen(const char* a, uint32_t lengthA, const char* b, uint32_t lengthB, TnLibCtx* libCtx)
{
    uint32_t common = lengthA < lengthB ? lengthA : lengthB;
    for (uint32_t i = 0; i < common; ++i) {
        int ca = libCtx->memory->toLower(static_cast<unsigned char>(a[i]));
        int cb = libCtx->memory->toLower(static_cast<unsigned char>(b[i]));
        if (ca != cb) return ca - cb;
    }
    // All common bytes matched, so the shorter text sorts first: lengths 2 and 3 give -1.
    return static_cast<int>(lengthA) - static_cast<int>(lengthB);
}

int TarnCompareNoCase(const char* a, const char* b, TnLibCtx* libCtx)
{
    return TarnCompareNoCaseLen(a, static_cast<uint32_t>(libCtx->memory->textLength(a)), b,
                                static_cast<uint32_t>(libCtx->memory->textLength(b)), libCtx);
}

// Works out the space needed before storing anything, so a buffer that is too small stays
// untouched. For -5 and size 3, at is 1 and digits is 1; the 2 bytes after the sign hold "5" and
// the terminator.
int TarnNumToDecimalString(int32_t value, char* buffer, uint32_t bufferSize, TnLibCtx* libCtx)
{
    if (!buffer) {
        TARN_LOG_ORIGIN(libCtx, nullptr, TN_ERROR_NULL_ARG);
        return TN_ERROR_NULL_ARG;
    }
    // The magnitude of INT32_MIN does not fit an int32_t.
    uint32_t magnitude = value < 0 ? 0u - static_cast<uint32_t>(value) : static_cast<uint32_t>(value);
    uint32_t at = 0;
    if (value < 0) {
        // Without this check bufferSize - at below would be 0 - 1, wrap to 4294967295 and pass as
        // ample room.
        if (bufferSize == 0) {
            TARN_LOG_ORIGIN(libCtx, nullptr, TN_ERROR_BUFFER_TOO_SMALL);
            return TN_ERROR_BUFFER_TOO_SMALL;
        }
        at = 1;
    }
    // Starts at 1 so that 0 still yields one digit.
    uint32_t digits = 1;
    for (uint32_t v = magnitude; v >= 10; v /= 10) ++digits;
    if (bufferSize - at < digits + 1) {
        TARN_LOG_ORIGIN(libCtx, nullptr, TN_ERROR_BUFFER_TOO_SMALL);
        return TN_ERROR_BUFFER_TOO_SMALL;
    }
    if (value < 0) buffer[0] = '-';
    // The remainder gives the last digit first, so the digits are stored from right to left, which
    // is why their number had to be known.
    for (uint32_t i = digits; i > 0; --i) {
        buffer[at + i - 1] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    }
    buffer[at + digits] = '\0';
    return TN_SUCCESS;
}

// Takes digits only: "12a" stops with 12 stored, and a sign or a leading blank stops at once with
// 0 stored.
int TarnDecimalStringToNum(const char* text, uint32_t* outValue, TnLibCtx* libCtx)
{
    if (!text || !outValue) {
        TARN_LOG_ORIGIN(libCtx, nullptr, TN_ERROR_NULL_ARG);
        return TN_ERROR_NULL_ARG;
    }
    uint32_t value = 0;
    for (const char* p = text; *p; ++p) {
        if (*p < '0' || *p > '9') {
            *outValue = value;
            TARN_LOG_ORIGIN(libCtx, nullptr, TN_ERROR_NUMERIC_CONVERSION);
            return TN_ERROR_NUMERIC_CONVERSION;
        }
        // Unsigned arithmetic wraps without undefined behaviour: for "4294967296" the last step is
        // 429496729 * 10 + 6, which gives 0.
        value = value * 10u + static_cast<uint32_t>(*p - '0');
    }
    *outValue = value;
    return TN_SUCCESS;
}

int TarnHexStringToNum(const char* text, uint32_t* outValue, TnLibCtx* libCtx)
{
    if (!text || !outValue) {
        TARN_LOG_ORIGIN(libCtx, nullptr, TN_ERROR_NULL_ARG);
        return TN_ERROR_NULL_ARG;
    }
    uint32_t value = 0;
    for (const char* p = text; *p; ++p) {
        int c = libCtx->memory->toLower(static_cast<unsigned char>(*p));
        int digit = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : -1;
        if (digit < 0) {
            *outValue = value;
            TARN_LOG_ORIGIN(libCtx, nullptr, TN_ERROR_NUMERIC_CONVERSION);
            return TN_ERROR_NUMERIC_CONVERSION;
        }
        // Beyond eight digits the highest ones drop out: "123456789" gives 0x23456789.
        value = value * 16u + static_cast<uint32_t>(digit);
    }
    *outValue = value;
    return TN_SUCCESS;
}

int TarnConvertHexStringToBinaryAlloc(TnLibCtx* libCtx, const char* text, uint32_t length, unsigned char** outBytes,
                                      uint32_t* outCount)
{
    if (!text || !outBytes || !outCount || !TarnIsLibCtx(libCtx)) {
        TARN_LOG_ORIGIN(TarnIsLibCtx(libCtx) ? libCtx : nullptr, nullptr, TN_ERROR_NULL_ARG);
        return TN_ERROR_NULL_ARG;
    }
    // At least one byte is requested, so even an empty text yields a block the caller can free.
    auto* bytes = static_cast<unsigned char*>(
        libCtx->memory->allocate(length / 2 ? length / 2 : 1, libCtx->memory, 0, __func__, __LINE__));
    if (!bytes) {
        TARN_LOG_ORIGIN(libCtx, nullptr, TN_ERROR_MEMORY);
        return TN_ERROR_MEMORY;
    }
    uint32_t count = 0;
    // An odd last digit is ignored: with "abc", i = 2 fails the test, leaving the single byte
    // 0xAB.
    for (uint32_t i = 0; i + 1 < length; i += 2) {
        int high = HexDigit(static_cast<unsigned char>(text[i]));
        int low = HexDigit(static_cast<unsigned char>(text[i + 1]));
        // Bytes decoded so far are kept, and the block may then be larger than the count: "0aZZ10"
        // gives one byte in a block of three.
        if (high < 0 || low < 0) break;
        bytes[count++] = static_cast<unsigned char>(high << 4 | low);
    }
    *outBytes = bytes;
    *outCount = count;
    return TN_SUCCESS;
}
