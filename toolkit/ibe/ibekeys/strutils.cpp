// Text helpers shared across the toolkit.
#include "ibe/ibekeys/strutils.h"

#include <cstring>

// Searches, copies and compares terminated strings by measuring them with strlen and then working
// on raw bytes; the library context is unused throughout. Only the search checks for null, so the
// other functions need real strings.
const char* TarnFindSubstring(const char* text, const char* pattern, TnLibCtx* /*libCtx*/)
{
    if (!text || !pattern) return nullptr;
    const size_t textLength = std::strlen(text), patternLength = std::strlen(pattern);
    // The sum avoids a wrapping subtraction: for "abc" in "ab", 0 + 3 <= 2 fails at once.
    for (size_t at = 0; at + patternLength <= textLength; ++at) {
        if (std::memcmp(text + at, pattern, patternLength) == 0) return text + at;
    }
    return nullptr;
}

void TarnCopyStringPadded(char* destination, const char* source, uint32_t size, TnLibCtx* /*libCtx*/)
{
    const size_t length = std::strlen(source);
    if (length < size) {
        std::memcpy(destination, source, length);
        std::memset(destination + length, 0, size - length);
    } else {
        std::memcpy(destination, source, size);
    }
}

char* TarnCopyString(char* destination, const char* source, TnLibCtx* /*libCtx*/)
{
    std::memcpy(destination, source, std::strlen(source) + 1);
    return destination;
}

int TarnCompareStrings(const char* text, const char* other, TnLibCtx* /*libCtx*/)
{
    const size_t a = std::strlen(text), b = std::strlen(other);
    if (a == b) return std::memcmp(text, other, a);
    // For "ab" and "abc" the two common bytes match, so the shorter text gives -1.
    const int common = std::memcmp(text, other, a < b ? a : b);
    if (common != 0) return common < 0 ? -1 : 1;
    return a < b ? -1 : 1;
}
