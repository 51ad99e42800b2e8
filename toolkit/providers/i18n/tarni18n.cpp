// UTF-8 and UTF-16 conversion of the names that cross the file interface. Conversion is strict:
// ill-formed text is refused rather than patched, so a file name is exactly the one meant.
#include "crypto/api/error.h"
#include "crypto/api/libctx.h"
#include "platform/core.h"
#include "tn/file.h"

static constexpr const char* kTarnModule = "providers/i18n/tarni18n";

// Works in two passes: the first system call only measures, the second fills a block of exactly
// that size. On success the caller owns *out and releases it with TnFree on the same libCtx. A
// null text counts as success and leaves *out untouched, so a caller that may pass null sets *out
// beforehand.
int TarnConvertMultiByteToWideAlloc(const char* text, uint32_t codePage, char16_t** out, TnLibCtx* libCtx)
{
    if (!text) return TN_SUCCESS;
    if (!out) {
        TARN_LOG_ORIGIN(libCtx, nullptr, TN_ERROR_NULL_ARG);
        return TN_ERROR_NULL_ARG;
    }
    // A length of -1 makes the system call count the terminating zero too, so "ab" measures as 3
    // units and the result needs no terminator added.
    int units = MultiByteToWideChar(codePage, MB_ERR_INVALID_CHARS, text, -1, nullptr, 0);
    if (units <= 0) {
        TARN_LOG_FULL(libCtx, nullptr, TN_ERROR_UNICODE_TRANSLATION, static_cast<int>(GetLastError()),
                      TN_LOG_ORIGIN | TN_LOG_SYSTEM_CODE, "System function MultiByteToWideChar failed");
        return TN_ERROR_UNICODE_TRANSLATION;
    }
    auto* wide = static_cast<char16_t*>(TARN_ALLOC(libCtx, sizeof(char16_t) * static_cast<size_t>(units), 0));
    if (!wide) {
        TARN_LOG_ORIGIN(libCtx, nullptr, TN_ERROR_MEMORY);
        return TN_ERROR_MEMORY;
    }
    // *out is assigned only after this call has filled the whole block, so a failure hands the
    // caller nothing to free.
    if (MultiByteToWideChar(codePage, MB_ERR_INVALID_CHARS, text, -1, wide, units) != units) {
        TARN_LOG_FULL(libCtx, nullptr, TN_ERROR_UNICODE_TRANSLATION, static_cast<int>(GetLastError()),
                      TN_LOG_ORIGIN | TN_LOG_SYSTEM_CODE, "System function MultiByteToWideChar failed");
        TnFree(libCtx, &wide);
        return TN_ERROR_UNICODE_TRANSLATION;
    }
    *out = wide;
    return TN_SUCCESS;
}

// Mirrors TarnConvertMultiByteToWideAlloc, with the same null handling and ownership.
int TarnConvertWideToMultiByteAlloc(const char16_t* text, uint32_t codePage, char** out, TnLibCtx* libCtx)
{
    if (!text) return TN_SUCCESS;
    if (!out) {
        TARN_LOG_ORIGIN(libCtx, nullptr, TN_ERROR_NULL_ARG);
        return TN_ERROR_NULL_ARG;
    }
    // With this flag a lone surrogate makes the UTF-8 call fail instead of becoming a replacement
    // character. Windows rejects the flag for most other code pages, so they get 0.
    DWORD flags = codePage == CP_UTF8 ? WC_ERR_INVALID_CHARS : 0;
    // UTF-8 also requires both default-character arguments to be null.
    int bytes = WideCharToMultiByte(codePage, flags, text, -1, nullptr, 0, nullptr, nullptr);
    if (bytes <= 0) {
        TARN_LOG_FULL(libCtx, nullptr, TN_ERROR_UNICODE_TRANSLATION, static_cast<int>(GetLastError()),
                      TN_LOG_ORIGIN | TN_LOG_SYSTEM_CODE, "System function WideCharToMultiByte failed");
        return TN_ERROR_UNICODE_TRANSLATION;
    }
    auto* narrow = static_cast<char*>(TARN_ALLOC(libCtx, static_cast<size_t>(bytes), 0));
    if (!narrow) {
        TARN_LOG_ORIGIN(libCtx, nullptr, TN_ERROR_MEMORY);
        return TN_ERROR_MEMORY;
    }
    if (WideCharToMultiByte(codePage, flags, text, -1, narrow, bytes, nullptr, nullptr) != bytes) {
        TARN_LOG_FULL(libCtx, nullptr, TN_ERROR_UNICODE_TRANSLATION, static_cast<int>(GetLastError()),
                      TN_LOG_ORIGIN | TN_LOG_SYSTEM_CODE, "System function WideCharToMultiByte failed");
        TnFree(libCtx, &narrow);
        return TN_ERROR_UNICODE_TRANSLATION;
    }
    *out = narrow;
    return TN_SUCCESS;
}
