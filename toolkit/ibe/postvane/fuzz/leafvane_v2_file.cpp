// Fuzz target: the version-2 protected-file reader over files in pieces the first byte chooses,
// with alice's key at hand; whole and piecewise reads agree and half of an input that reads is
// refused.
#include "pvfuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    pvfuzz::Check(false, data, size, TnLeafvane2ImplRead);
    return 0;
}
