// Key-server support utilities used to read policies: trimming, wildcard matching and
// whitespace-separated lists. Every returned text is NUL-terminated, allocated through the
// library context and owned by the caller.
#ifndef TARN_PROVIDERS_QXLIB_QXUTILS_H
#define TARN_PROVIDERS_QXLIB_QXUTILS_H

#include <cstdint>

#include "tn/libctx.h"

// Removes spaces, CR and LF (not tabs) from both ends, in place. An empty text:
// TN_ERROR_NULL_ARG; a text of only those characters: TN_ERROR_INVALID_INPUT (it is then empty).
int qxTrim(char* text, TnLibCtx* libCtx);

// 1 when text matches pattern, else 0 (also when either is null). "*" matches any run of
// characters, the empty one too; "?" exactly one character; other characters match when equal
// after upper-casing. Runs in time proportional to the product of the lengths at most.
int qxWildcardMatch(const char* pattern, const char* text, TnLibCtx* libCtx);

// Splits text at tab, line feed, vertical tab, form feed, carriage return and space into copies;
// empty pieces are skipped. No pieces: a null array and count 0.
int makeStringArray(char*** array, uint32_t* count, const char* text, TnLibCtx* libCtx);
void freeStringArray(char** array, uint32_t count, TnLibCtx* libCtx);

#endif  // TARN_PROVIDERS_QXLIB_QXUTILS_H
