// Signing times: the current UTC time and its UTCTime / GeneralizedTime texts. The toolkit's time
// provider takes these over once it is part of the toolkit; until then the signed-data types call
// only these functions.
#ifndef IBE_PKCS7_COMMON_P7TIME_H
#define IBE_PKCS7_COMMON_P7TIME_H

#include <cstdint>

#include "tn/pkcs7.h"

// The current UTC time, or the fixed time set below.
void TarnP7Now(TnP7Time* out);
// Makes TarnP7Now answer the given time (null: the system clock again). For tests.
void TarnP7SetFixedNow(const TnP7Time* time);

// Writes YYMMDDHHMMSSZ (13) for years up to 2049, else YYYYMMDDHHMMSSZ (15); returns the length
// and sets *tag to 0x17 (UTCTime) or 0x18 (GeneralizedTime).
uint32_t TarnP7FormatSigningTime(const TnP7Time* time, char out[15], uint32_t* tag);
// Reads a 13-character UTCTime (two-digit years below 50 are 20YY) or a 15-character
// GeneralizedTime. TN_ERROR_INVALID_ENCODING for any other form.
int TarnP7ParseUtcTime(const unsigned char* text, uint32_t length, TnP7Time* out);
int TarnP7ParseGenTime(const unsigned char* text, uint32_t length, TnP7Time* out);

#endif  // IBE_PKCS7_COMMON_P7TIME_H
