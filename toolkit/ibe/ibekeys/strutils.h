// Four small text helpers shared across the toolkit.
#ifndef TARN_IBE_IBEKEYS_STRUTILS_H
#define TARN_IBE_IBEKEYS_STRUTILS_H

#include <cstdint>

#include "tn/libctx.h"

// The first occurrence of pattern in text (an empty pattern is found at the start), or null;
// null texts give null.
const char* TarnFindSubstring(const char* text, const char* pattern, TnLibCtx* libCtx);
// Fills a field of exactly size bytes: a shorter source is copied and followed by zero bytes, a
// source of size bytes or more gives its first size bytes (no terminator).
void TarnCopyStringPadded(char* destination, const char* source, uint32_t size, TnLibCtx* libCtx);
// Copies source with its terminator; returns destination.
char* TarnCopyString(char* destination, const char* source, TnLibCtx* libCtx);
// 0 when equal; otherwise negative when text sorts first, positive when other does. Texts of
// different lengths give -1 or 1, a text that is a prefix of the other being the smaller.
int TarnCompareStrings(const char* text, const char* other, TnLibCtx* libCtx);

#endif  // TARN_IBE_IBEKEYS_STRUTILS_H
