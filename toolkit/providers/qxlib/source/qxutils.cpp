// Text utilities of the key-server support library: trimming, wildcard matching and
// whitespace-separated lists; Base64, the common name of a certificate, growing strings, XML
// escaping, URLs and bounded formatting.
#include "providers/qxlib/source/qxutils.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "crypto/api/error.h"
#include "crypto/api/libctx.h"
#include "ibe/cert/x500name.h"
#include "ibe/pkcs7/common/p7asn1.h"
#include "tn/algorithm.h"
#include "tn/crypto.h"
#include "tn/memory.h"
#include "tn/symmetric.h"

// Trims, matches, splits, joins, escapes and Base64-codes NUL-terminated texts, some in place and
// the rest into memory taken from the library context. Replacing, escaping and joining share one
// pattern: a first pass measures, NewText allocates exactly that much, a second pass copies.
// Building a URL goes straight through Join, while prepending and appending reach it through
// ReplaceByJoin. Both Base64 directions run through one helper that drives a toolkit algorithm
// object. Results are built in locals and handed over only when complete, so a failed call leaves
// the output parameters unwritten; the exception is ReplaceByJoin, which gives up the old text
// even on failure. No function keeps state between calls.
static constexpr const char* kTarnModule = "providers/qxlib/source/qxutils";

namespace {

// Narrower than IsListSeparator: a tab, vertical tab or form feed counts as content here, so a
// trimmed text can still begin or end with one.
bool IsTrimmed(char c)
{
    return c == ' ' || c == '\r' || c == '\n';
}

// A fixed set rather than a locale-dependent test, so bytes above 127, such as those of UTF-8
// sequences, never split an entry.
bool IsListSeparator(char c)
{
    return c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r' || c == ' ';
}

// Changes ASCII letters only. Other bytes pass unchanged, so non-ASCII characters match only when
// their bytes are identical.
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
    // From here on length is the end index of the kept part, not its size. For " ab " start
    // becomes 1 and length 3, so two bytes move to the front and the terminator lands at index 2.
    size_t length = std::strlen(text);
    size_t start = 0;
    while (start < length && IsTrimmed(text[start])) ++start;
    while (length > start && IsTrimmed(text[length - 1])) --length;
    // Source and destination overlap whenever start is smaller than the kept size, which memmove
    // allows and memcpy does not.
    std::memmove(text, text + start, length - start);
    text[length - start] = '\0';
    // Only blanks were found: the first loop ran to the end, the second had nothing left to do,
    // and the text has just been made empty.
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
    // With pattern "a*c" and text "abcc", the star first takes nothing, then "b", and "c" matches
    // the first "c". The pattern is now used up with one "c" left, so the star grows to "bc" and
    // the last "c" matches.
    while (*t) {
        // Tested before the literal comparison, so a star in the pattern is a wildcard even where
        // the text itself has a star; there is no way to escape it.
        if (*p == '*') {
            // A later star replaces the earlier one. Giving the earlier star more text could not
            // help, because the later one can absorb the same characters.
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
    // The text is used up, so the pattern matches only if nothing but stars was left of it.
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
        // The slots grow 10, 20, 40 and so on. entries is null the first time, so a text without
        // pieces never allocates and returns a null array.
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
        // Counted only after the copy is complete, so n is the number of valid entries at every
        // exit and the cleanup below frees exactly those.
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

// count must be the one makeStringArray returned with the array. The array pointer is passed by
// value, so the caller's own variable is not cleared.
void freeStringArray(char** array, uint32_t count, TnLibCtx* libCtx)
{
    if (!array) return;
    for (uint32_t i = 0; i < count; ++i) TnFree(libCtx, &array[i]);
    TnFree(libCtx, &array);
}

namespace {

// Allocates length characters plus the terminator, which is already set; the caller fills exactly
// length bytes and need not end the text itself.
char* NewText(TnLibCtx* lib, size_t length, const char* function)
{
    auto* text = static_cast<char*>(TarnAlloc(lib, length + 1, 0, function, __LINE__));
    if (text) text[length] = '\0';
    return text;
}

// One body for both directions, since the encode and decode calls take the same arguments.
// lineBreaks matters to the encoder and strict to the decoder; each public wrapper passes false
// for the one it does not use.
int Base64(TnLibCtx* lib, bool encode, bool lineBreaks, const unsigned char* input, uint32_t length,
           unsigned char** outBytes, uint32_t* outLength, bool strict = false)
{
    TnBase64Info info{64, lineBreaks ? static_cast<uint32_t>(TN_BASE64_LINE_END_CRLF) : TN_BASE64_LINE_END_NONE,
                      strict ? 1u : 0u};
    TnAlgorithmObject* alg = nullptr;
    int status = TnCreateAlgorithmObject(lib, TnAlgorithmImplBase64, &info, &alg);
    auto init = encode ? TnEncodeInit : TnDecodeInit;
    auto final = encode ? TnEncodeFinal : TnDecodeFinal;
    uint32_t size = 0;
    if (status == TN_SUCCESS) status = init(alg);
    if (status == TN_SUCCESS) {
        // A call without an output buffer asks for the size. The expected answer is
        // TN_ERROR_BUFFER_TOO_SMALL with size filled in, so that counts as success, while plain
        // success is turned into TN_ERROR_GENERAL.
        status = final(alg, nullptr, input, length, nullptr, 0, &size);
        status = status == TN_ERROR_BUFFER_TOO_SMALL ? TN_SUCCESS : status == TN_SUCCESS ? TN_ERROR_GENERAL : status;
    }
    unsigned char* out = nullptr;
    if (status == TN_SUCCESS) {
        out = static_cast<unsigned char*>(
            TarnAlloc(lib, size + 1, 0, encode ? "qxBase64Encode" : "qxBase64Decode", __LINE__));
        if (!out) status = TN_ERROR_MEMORY;
    }
    // size goes in as the room available and comes back as the bytes written, which is why the
    // terminator is placed only afterwards. The allocation has one byte more than size for it.
    if (status == TN_SUCCESS) status = final(alg, nullptr, input, length, out, size, &size);
    if (alg) TnDestroyAlgorithmObject(&alg);
    if (status != TN_SUCCESS) {
        TnFree(lib, &out);
        return status;
    }
    out[size] = '\0';
    *outBytes = out;
    *outLength = size;
    return TN_SUCCESS;
}

// Every part must be non-null; an empty one adds nothing. Parts of 8, 4 and 3 characters give a
// text of 15 in a block of 16 bytes.
int Join(TnLibCtx* lib, const char* const* parts, size_t count, char** outText, const char* function)
{
    size_t total = 0;
    for (size_t i = 0; i < count; ++i) total += std::strlen(parts[i]);
    char* text = NewText(lib, total, function);
    if (!text) return TN_ERROR_MEMORY;
    char* at = text;
    for (size_t i = 0; i < count; ++i) {
        size_t n = std::strlen(parts[i]);
        std::memcpy(at, parts[i], n);
        at += n;
    }
    *outText = text;
    return TN_SUCCESS;
}

// Replaces *text by first followed by second (either may be *text itself); the old text is freed
// whether or not the new one could be made.
int ReplaceByJoin(TnLibCtx* lib, char** text, const char* first, const char* second, const char* function)
{
    const char* parts[] = {first, second};
    char* joined = nullptr;
    int status = Join(lib, parts, 2, &joined, function);
    // Freed only after the join, because first or second may point at this very text and would
    // otherwise be read after its release.
    TnFree(lib, text);
    if (status != TN_SUCCESS) {
        TARN_LOG_NAMED(lib, nullptr, status, TN_LOG_ORIGIN, function);
        return status;
    }
    *text = joined;
    return TN_SUCCESS;
}

}  // namespace

int qxBase64Encode(char** outText, uint32_t* outLength, const unsigned char* bytes, uint32_t length, int noLineBreaks,
                   TnLibCtx* libCtx)
{
    // Null bytes are accepted together with length 0; both output pointers are required.
    if (!outText || !outLength || (!bytes && length)) {
        TARN_LOG_ORIGIN(libCtx, nullptr, TN_ERROR_NULL_ARG);
        return TN_ERROR_NULL_ARG;
    }
    unsigned char* out = nullptr;
    int status = Base64(libCtx, true, !noLineBreaks, bytes, length, &out, outLength);
    if (status != TN_SUCCESS) {
        TARN_LOG_APPEND(libCtx, nullptr, status);
        return status;
    }
    *outText = reinterpret_cast<char*>(out);
    return TN_SUCCESS;
}

namespace {

int DecodeBase64Text(unsigned char** outBytes, uint32_t* outLength, const char* text, int32_t textLength,
                     TnLibCtx* libCtx, bool strict)
{
    if (!outBytes || !outLength || !text) {
        TARN_LOG_ORIGIN(libCtx, nullptr, TN_ERROR_NULL_ARG);
        return TN_ERROR_NULL_ARG;
    }
    // Any negative length means the text is NUL-terminated; otherwise exactly textLength bytes are
    // read and no terminator is needed.
    uint32_t length = textLength < 0 ? static_cast<uint32_t>(std::strlen(text)) : static_cast<uint32_t>(textLength);
    int status =
        Base64(libCtx, false, false, reinterpret_cast<const unsigned char*>(text), length, outBytes, outLength, strict);
    if (status != TN_SUCCESS) TARN_LOG_APPEND(libCtx, nullptr, status);
    return status;
}

}  // namespace

int qxBase64Decode(unsigned char** outBytes, uint32_t* outLength, const char* text, int32_t textLength,
                   TnLibCtx* libCtx)
{
    return DecodeBase64Text(outBytes, outLength, text, textLength, libCtx, false);
}

int qxBase64DecodeStrict(unsigned char** outBytes, uint32_t* outLength, const char* text, int32_t textLength,
                         TnLibCtx* libCtx)
{
    return DecodeBase64Text(outBytes, outLength, text, textLength, libCtx, true);
}

int qxGetCNFromCertAlloc(TnLibCtx* libCtx, const Asn1X509Cert* cert, char** outText)
{
    // The subject is reached through the inner certificate, so each link is checked before the
    // encoded name is handed on.
    if (!cert || !cert->innerCert || !cert->innerCert->subject || !outText) {
        TARN_LOG_ORIGIN(libCtx, nullptr, TN_ERROR_NULL_ARG);
        return TN_ERROR_NULL_ARG;
    }
    char* text = nullptr;
    int status = TarnX500CommonNameAlloc(libCtx, cert->innerCert->subject->data, cert->innerCert->subject->length,
                                         &text, nullptr, __func__);
    if (status != TN_SUCCESS) {
        TARN_LOG_ORIGIN(libCtx, nullptr, status);
        return status;
    }
    *outText = text;
    return TN_SUCCESS;
}

int qxStrrepl(char** text, const char* search, const char* replacement, TnLibCtx* libCtx)
{
    // An empty search is refused because strstr finds it at every position without advancing, and
    // the counting loop would never end.
    if (!text || !*text || !search || !*search || !replacement) {
        TARN_LOG_ORIGIN(libCtx, nullptr, TN_ERROR_NULL_ARG);
        return TN_ERROR_NULL_ARG;
    }
    size_t searchLength = std::strlen(search), replacementLength = std::strlen(replacement);
    size_t count = 0;
    // Steps over each match, so matches never overlap: "aa" occurs once in "aaa". The copying loop
    // below steps the same way, which keeps its output within the size computed here.
    for (const char* p = std::strstr(*text, search); p; p = std::strstr(p + searchLength, search)) ++count;
    if (count == 0) return TN_SUCCESS;
    size_t length = std::strlen(*text);
    // Replacing "+" by "%2B" in "a+b+c" gives 5 - 2 + 6 = 9. The subtraction cannot go below zero,
    // as the counted matches are disjoint parts of the text.
    size_t newLength = length - count * searchLength + count * replacementLength;
    char* out = NewText(libCtx, newLength, __func__);
    if (!out) {
        TARN_LOG_ORIGIN(libCtx, nullptr, TN_ERROR_MEMORY);
        return TN_ERROR_MEMORY;
    }
    char* at = out;
    const char* from = *text;
    for (const char* p = std::strstr(from, search); p; p = std::strstr(from, search)) {
        std::memcpy(at, from, static_cast<size_t>(p - from));
        at += p - from;
        std::memcpy(at, replacement, replacementLength);
        at += replacementLength;
        from = p + searchLength;
    }
    std::strcpy(at, from);
    // The old text goes last, so search and replacement may point into it, and a failed allocation
    // leaves *text as it was.
    TnFree(libCtx, text);
    *text = out;
    return TN_SUCCESS;
}

uint32_t qxStrlcpy(char* buffer, const char* text, uint32_t size, TnLibCtx*)
{
    size_t length = text ? std::strlen(text) : 0;
    if (!buffer || size == 0) return static_cast<uint32_t>(length);
    std::strncpy(buffer, text ? text : "", size);
    // strncpy writes no terminator when the text fills the buffer. "abcdef" with size 4 first
    // gives "abcd", then "abc"; the returned 6, being at least size, tells the caller that the
    // text was cut.
    if (length >= size) buffer[size - 1] = '\0';
    return static_cast<uint32_t>(length);
}

int qxStrprependalloc(char** text, const char* prefix, TnLibCtx* libCtx)
{
    if (!text || !prefix) {
        TARN_LOG_ORIGIN(libCtx, nullptr, TN_ERROR_NULL_ARG);
        return TN_ERROR_NULL_ARG;
    }
    return ReplaceByJoin(libCtx, text, prefix, *text ? *text : "", __func__);
}

int qxStrcatalloc(char** text, const char* suffix, TnLibCtx* libCtx)
{
    if (!text || !suffix) {
        TARN_LOG_ORIGIN(libCtx, nullptr, TN_ERROR_NULL_ARG);
        return TN_ERROR_NULL_ARG;
    }
    // suffix may be *text itself: "ab" then becomes "abab".
    return ReplaceByJoin(libCtx, text, *text ? *text : "", suffix, __func__);
}

// ASCII letters only and independent of the locale, so UTF-8 sequences stay intact. Null is
// accepted.
void qxStrToLower(char* text, TnLibCtx*)
{
    for (; text && *text; ++text)
        if (*text >= 'A' && *text <= 'Z') *text = static_cast<char>(*text - 'A' + 'a');
}

int qxStringXMLEscapeAlloc(TnLibCtx* libCtx, const char* text, char** outText)
{
    if (!text || !outText) {
        TARN_LOG_ORIGIN(libCtx, nullptr, TN_ERROR_NULL_ARG);
        return TN_ERROR_NULL_ARG;
    }
    auto entity = [](char c) -> const char* {
        switch (c) {
            case '"':
                return "&quot;";
            case '&':
                return "&amp;";
            case '\'':
                return "&apos;";
            case '<':
                return "&lt;";
            case '>':
                return "&gt;";
            default:
                return nullptr;
        }
    };
    size_t length = 0;
    // Measures with the same table the copying loop uses, so the two passes agree: "a&b" needs 1 +
    // 5 + 1 = 7 characters. Each input character is looked at once, so text that is already
    // escaped gets escaped again.
    for (const char* p = text; *p; ++p) length += entity(*p) ? std::strlen(entity(*p)) : 1;
    char* out = NewText(libCtx, length, __func__);
    if (!out) {
        TARN_LOG_ORIGIN(libCtx, nullptr, TN_ERROR_MEMORY);
        return TN_ERROR_MEMORY;
    }
    char* at = out;
    for (const char* p = text; *p; ++p) {
        if (const char* e = entity(*p)) {
            size_t n = std::strlen(e);
            std::memcpy(at, e, n);
            at += n;
        } else {
            *at++ = *p;
        }
    }
    *outText = out;
    return TN_SUCCESS;
}

int qxBuildURLAlloc(TnLibCtx* libCtx, int kind, const char* scheme, const char* host, const char* path, char** outText)
{
    if (!scheme || !host || !path || !outText) {
        TARN_LOG_ORIGIN(libCtx, nullptr, TN_ERROR_NULL_ARG);
        return TN_ERROR_NULL_ARG;
    }
    const char* params[] = {scheme, host, "/params/", path, ".pem"};
    const char* plain[] = {scheme, host, path};
    int status = kind == QX_URL_KIND_PARAMS ? Join(libCtx, params, 5, outText, __func__)
                                            : Join(libCtx, plain, 3, outText, __func__);
    if (status != TN_SUCCESS) TARN_LOG_ORIGIN(libCtx, nullptr, status);
    return status;
}

int TarnSnprintf(char* buffer, uint32_t size, TnLibCtx*, const char* format, ...)
{
    if (!buffer || size == 0 || !format) return 0;
    va_list args;
    va_start(args, format);
    int written = std::vsnprintf(buffer, size, format, args);
    va_end(args);
    // vsnprintf returns the length the full output would have had, without the terminator, so a
    // result equal to size is already one byte too long: "abcd" with size 4 leaves "abc" and
    // returns 3. A negative result, a formatting error, takes the same branch. The returned value
    // therefore never exceeds size - 1.
    if (written < 0 || static_cast<uint32_t>(written) >= size) {
        buffer[size - 1] = '\0';
        return static_cast<int>(size - 1);
    }
    return written;
}
