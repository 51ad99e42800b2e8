// Fuzz target: the version-1 secure-mail reader over armour in pieces the first byte
// chooses, with alice's key at hand; whole and piecewise reads agree and half of an input that
// reads is refused.
#include "pvfuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    pvfuzz::Check(true, data, size);
    return 0;
}
