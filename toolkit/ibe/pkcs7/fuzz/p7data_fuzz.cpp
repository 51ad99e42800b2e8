// Fuzz target: the PKCS#7 data reader over arbitrary input, in arbitrary pieces.
#include "p7fuzzenv.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    TnPkcs7Object* reader = nullptr;
    if (TnCreatePkcs7Object(p7fuzz::Lib(), TnPkcs7ImplReadData, nullptr, &reader) != 0) return 0;
    p7fuzz::Feed(reader, data, size);
    TnDestroyPkcs7Object(&reader);
    return 0;
}
