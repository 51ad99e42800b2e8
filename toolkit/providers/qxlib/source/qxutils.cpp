// Trimming, wildcard matching and whitespace-separated lists of the key-server support library.
#include "providers/qxlib/source/qxutils.h"

#include <cstring>

#include "crypto/api/error.h"
#include "crypto/api/libctx.h"
#include "tn/memory.h"

static constexpr const char* kTarnModule = "providers/qxlib/source/qxutils";

namespace {

bool IsTrimmed(char c)
{
    return c == ' ' || c == '\r' || c == '\n';
}

bool IsListSeparator(char c)
{
    return c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r' || c == ' ';
}

char Upper(char c)
{
    return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c;
}

}  // namespace

int qxTrim(char* text, TnLibCtx* libCtx)
{
    if (!text || !*text) {
        TARN_LOG_ORIGIN(libCtx, nullptr, TN_ERROR_NULL_ARG);
        return TN_ERROR_NULL_ARG;
    }
    size_t length = std::strlen(text);
    size_t start = 0;
    while (start < length && IsTrimmed(text[start])) ++start;
    while (length > start && IsTrimmed(text[length - 1])) --length;
    std::memmove(text, text + start, length - start);
    text[length - start] = '\0';
    if (length == start) {
        TARN_LOG_ORIGIN(libCtx, nullptr, TN_ERROR_INVALID_INPUT);
        return TN_ERROR_INVALID_INPUT;
    }
    return TN_SUCCESS;
}

int qxWildcardMatch(const char* pattern, const char* text, TnLibCtx* /*libCtx*/)
{
    if (!pattern || !text) return 0;
    // Greedy matching that remembers the last "*": on a mismatch the star takes one more
    // character. No recursion, and no exponential cost on patterns full of stars.
    const char* p = pattern;
    const char* t = text;
    const char* star = nullptr;
    const char* starText = nullptr;
    while (*t) {
        if (*p == '*') {
            star = p++;
            starText = t;
        } else if (*p && (*p == '?' || Upper(*p) == Upper(*t))) {
            ++p;
            ++t;
        } else if (star) {
            p = star + 1;
            t = ++starText;
        } else {
            return 0;
        }
    }
    while (*p == '*') ++p;
    return *p == '\0' ? 1 : 0;
}

int makeStringArray(char*** array, uint32_t* count, const char* text, TnLibCtx* libCtx)
{
    if (!array || !count || !text) {
        TARN_LOG_ORIGIN(libCtx, nullptr, TN_ERROR_NULL_ARG);
        return TN_ERROR_NULL_ARG;
    }
    char** entries = nullptr;
    uint32_t n = 0, capacity = 0;
    int status = TN_SUCCESS;
    for (const char* p = text; *p && status == TN_SUCCESS;) {
        if (IsListSeparator(*p)) {
            ++p;
            continue;
        }
        const char* end = p;
        while (*end && !IsListSeparator(*end)) ++end;
        if (n == capacity) {
            const uint32_t fresh = capacity ? capacity * 2 : 10;
            status = TnRealloc(libCtx, fresh * sizeof(char*), 0, &entries);
            if (status != TN_SUCCESS) break;
            capacity = fresh;
        }
        entries[n] = static_cast<char*>(TarnAlloc(libCtx, size_t(end - p) + 1, 0, __func__, __LINE__));
        if (!entries[n]) {
            status = TN_ERROR_MEMORY;
            break;
        }
        std::memcpy(entries[n], p, size_t(end - p));
        entries[n][end - p] = '\0';
        ++n;
        p = end;
    }
    if (status != TN_SUCCESS) {
        freeStringArray(entries, n, libCtx);
        TARN_LOG_ORIGIN(libCtx, nullptr, status);
        return status;
    }
    *array = entries;
    *count = n;
    return TN_SUCCESS;
}

void freeStringArray(char** array, uint32_t count, TnLibCtx* libCtx)
{
    if (!array) return;
    for (uint32_t i = 0; i < count; ++i) TnFree(libCtx, &array[i]);
    TnFree(libCtx, &array);
}
