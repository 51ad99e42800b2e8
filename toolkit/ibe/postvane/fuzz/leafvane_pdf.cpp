// Fuzz target: the PDF-form reader (markers, the embedded file of either version through the
// generic reader, the checksum) over PDFs in pieces the first byte chooses, with alice's key at
// hand; whole and piecewise reads agree and half of an input that reads is refused.
#include "pvfuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    pvfuzz::Check(false, data, size, TnLeafvaneImplReadPDF);
    return 0;
}
