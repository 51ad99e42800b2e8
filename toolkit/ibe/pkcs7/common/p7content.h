// The encapsulated content of the digesting readers (signed and digested data).
#ifndef IBE_PKCS7_COMMON_P7CONTENT_H
#define IBE_PKCS7_COMMON_P7CONTENT_H

#include <cstdint>

#include "tn/algorithm.h"
#include "tn/pkcs7.h"

// Feeds the content at data[*pos] to the nested reader, at most *remaining bytes, and digests
// exactly the bytes it took; *pos and *remaining move on by that much. The last bytes go through
// Final: a nested reader that has not reached its own end then fails instead of leaving a
// cut-short content (or an unchecked final block) behind a success. Nothing is fed while no input
// is left and content still is. Logs nothing: the caller appends the status to its own trail.
int TarnP7ReadDigestedContent(TnPkcs7Object* nested, TnAlgorithmObject* digestAlg, const unsigned char* data,
                              uint32_t length, uint32_t* pos, uint64_t* remaining, unsigned char* output,
                              uint32_t outputSize, uint32_t* outLength);

#endif  // IBE_PKCS7_COMMON_P7CONTENT_H
