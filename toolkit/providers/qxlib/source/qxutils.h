// Text utilities of the key-server support library: trimming, wildcard matching and
// whitespace-separated lists (used to read policies); Base64 through the toolkit's encoder, the
// common name of a certificate, growing strings, XML escaping, URLs and bounded formatting. Every
// returned text is NUL-terminated, allocated through the library context and owned by the caller
// (TnFree).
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

struct Asn1X509Cert;

// Base64 with lines of 64 characters ended by CR LF, or without line breaks when noLineBreaks is
// non-zero. *outText is followed by a NUL that *outLength does not count.
int qxBase64Encode(char** outText, uint32_t* outLength, const unsigned char* bytes, uint32_t length, int noLineBreaks,
                   TnLibCtx* libCtx);
// The reverse (lenient: characters outside the alphabet are skipped); textLength < 0 means up to
// the NUL. The bytes are followed by a NUL not counted.
int qxBase64Decode(unsigned char** outBytes, uint32_t* outLength, const char* text, int32_t textLength,
                   TnLibCtx* libCtx);
// The same for text from outside that must be Base64 and nothing else: only CR and LF are
// skipped; any other character outside the alphabet, or a misplaced pad, gives
// TN_ERROR_INVALID_ENCODING.
int qxBase64DecodeStrict(unsigned char** outBytes, uint32_t* outLength, const char* text, int32_t textLength,
                         TnLibCtx* libCtx);
// The value of the first commonName of the certificate's subject. None: TN_ERROR_INVALID_ENCODING.
int qxGetCNFromCertAlloc(TnLibCtx* libCtx, const Asn1X509Cert* cert, char** outText);

// Replaces every occurrence of search, left to right, never rescanning inserted text. *text may
// be reallocated (the old text is freed).
int qxStrrepl(char** text, const char* search, const char* replacement, TnLibCtx* libCtx);
// Copies at most size bytes, filling the rest with zeros; a text of size bytes or more is cut so
// that the last byte of the buffer is the terminator. Returns the length of text.
uint32_t qxStrlcpy(char* buffer, const char* text, uint32_t size, TnLibCtx* libCtx);
// *text := prefix + *text and *text := *text + suffix (*text may be null). The old text is freed,
// also when the allocation fails (TN_ERROR_MEMORY, *text null).
int qxStrprependalloc(char** text, const char* prefix, TnLibCtx* libCtx);
int qxStrcatalloc(char** text, const char* suffix, TnLibCtx* libCtx);
// A-Z to a-z in place.
void qxStrToLower(char* text, TnLibCtx* libCtx);
// The text with " & ' < > written as entities. Null text: TN_ERROR_NULL_ARG.
int qxStringXMLEscapeAlloc(TnLibCtx* libCtx, const char* text, char** outText);
// kind 2: scheme + host + "/params/" + path + ".pem"; other kinds: scheme + host + path.
#define QX_URL_KIND_PARAMS 2
int qxBuildURLAlloc(TnLibCtx* libCtx, int kind, const char* scheme, const char* host, const char* path, char** outText);
// printf into a bounded buffer; when the output does not fit, the last byte becomes the
// terminator and size - 1 is returned, else the formatted length.
int TarnSnprintf(char* buffer, uint32_t size, TnLibCtx* libCtx, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

#endif  // TARN_PROVIDERS_QXLIB_QXUTILS_H
