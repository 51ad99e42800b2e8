// Small text, number and item utilities of the identity code. Every function takes the library
// context last (TarnConvertHexStringToBinaryAlloc and TarnCopyItemDataAlloc first) and allocates,
// compares and lower-cases only through the context's memory provider.
#ifndef TARN_IBE_UTIL_STRINGUTIL_H
#define TARN_IBE_UTIL_STRINGUTIL_H

#include <cstdint>

#include "tn/types.h"

struct TnLibCtx;

// *outText receives a new copy of text (with its terminator); *outText is cleared first.
// TN_ERROR_MEMORY on failure. text must not be null (TN_ERROR_NULL_ARG).
int Strdup(const char* text, char** outText, TnLibCtx* libCtx);

// The first byte equal to c among the first length bytes (length 0: up to the terminator), or null.
const char* TarnFindChar(const char* text, uint32_t length, int c, TnLibCtx* libCtx);

// Compares the first min(lengthA, lengthB) bytes through the context's lower-case mapping: the
// difference of the first mapped pair that differs, else lengthA - lengthB. Reads no byte beyond
// either length.
int TarnCompareNoCaseLen(const char* a, uint32_t lengthA, const char* b, uint32_t lengthB, TnLibCtx* libCtx);
int TarnCompareNoCase(const char* a, const char* b, TnLibCtx* libCtx);

// Decimal text of value with terminator. TN_ERROR_NULL_ARG for no buffer, TN_ERROR_BUFFER_TOO_SMALL
// when sign, digits and terminator do not fit.
int TarnNumToDecimalString(int32_t value, char* buffer, uint32_t bufferSize, TnLibCtx* libCtx);
// Decimal digits to an unsigned 32-bit value (modulo 2^32; empty text gives 0). The first other
// character stops with TN_ERROR_NUMERIC_CONVERSION, leaving the partial value in *outValue.
int TarnDecimalStringToNum(const char* text, uint32_t* outValue, TnLibCtx* libCtx);
// The same for hexadecimal digits of either case.
int TarnHexStringToNum(const char* text, uint32_t* outValue, TnLibCtx* libCtx);

// Decodes pairs of hexadecimal digits into a new buffer of length / 2 bytes (freed with TnFree).
// Decoding stops at the first pair holding a non-digit (no failure); *outCount is the number of
// bytes decoded. TN_ERROR_MEMORY on failure.
int TarnConvertHexStringToBinaryAlloc(TnLibCtx* libCtx, const char* text, uint32_t length, unsigned char** outBytes,
                                      uint32_t* outCount);

// Copies source's bytes into a new block for destination (allocation flags passed to the memory
// provider; with terminate set one zero byte follows, not counted). TN_ERROR_NULL_ARG for no
// destination, TN_ERROR_NON_NULL_ARG when destination->data is not null. An empty or null source
// copies nothing and succeeds (destination length 0).
int TarnCopyItemDataAlloc(TnLibCtx* libCtx, uint32_t flags, int terminate, const TnItem* source, TnItem* destination);

#endif  // TARN_IBE_UTIL_STRINGUTIL_H
