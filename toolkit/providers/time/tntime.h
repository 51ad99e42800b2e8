// Internal time functions: conversions between TnTime, seconds since 1970, the ASN.1 time texts
// and the 9-byte packed form of stored records, comparisons, and the weekly validity base of
// e-mail identities. None keeps state.
#ifndef TARN_PROVIDERS_TIME_TNTIME_H
#define TARN_PROVIDERS_TIME_TNTIME_H

#include <openssl/asn1.h>

#include <cstdint>

#include "tn/time.h"

#define TARN_UTC_TIME_LENGTH 13
#define TARN_GEN_TIME_LENGTH 15
#define TARN_PACKED_TIME_LENGTH 9

// The weekly validity base of e-mail identities without their own: 2002-01-06 00:00:00 UTC.
#define TARN_DEFAULT_VALIDITY_BASE_SECONDS 1010275200u
#define TARN_DEFAULT_VALIDITY_PERIOD_SECONDS 604800u
#define TARN_DEFAULT_VALIDITY_PERIOD_DAYS 7u

// Seconds since 1970-01-01 00:00:00 UTC, truncated to 32 bits. *outSeconds is cleared first. A
// year before 1970, a month of 0 or a time the calendar cannot hold: TN_ERROR_INVALID_TIME (logged).
int TarnConvertTimeToSeconds(TnLibCtx* libCtx, const TnTime* time, uint32_t* outSeconds);
// The reverse conversion (cannot fail for a 32-bit count).
int TarnSecondsToTnTime(uint32_t seconds, TnTime* outTime);
// 0 for a real calendar time or the all-zero time; TN_ERROR_INVALID_TIME (logged) otherwise.
int TarnIsValidTime(TnLibCtx* libCtx, const TnTime* time);
// Days of the month in the Gregorian calendar; 0 for a month outside 1 to 12.
int TarnDaysInMonth(int month, int year);

// YYMMDDHHMMSSZ (13 characters) and YYYYMMDDHHMMSSZ (15 characters); no terminator is written.
// They return the number of characters written.
int TarnTimeToUTCTimeString(const TnTime* time, char* out13);
int TarnTimeToGenTimeString(const TnTime* time, char* out15);
int TarnSecondsToUTCTimeString(const uint32_t* seconds, char* out13);

// Parses the 13 characters of a UTCTime (a year below 50 is 20YY, else 19YY) or a GeneralizedTime
// of exactly 15 characters. A non-digit, a missing "Z" or (GeneralizedTime) any other length:
// TN_ERROR_INVALID_ENCODING (logged). Fields are not range-checked here (TarnIsValidTime does).
int TarnConvertUTCToTnTime(TnLibCtx* libCtx, const char* text13, TnTime* outTime);
int TarnConvertGenTimeToTnTime(TnLibCtx* libCtx, const char* text, uint32_t textLength, TnTime* outTime);

// Sets (or, given null, makes) an OpenSSL GeneralizedTime from seconds since 1970; null on failure.
ASN1_GENERALIZEDTIME* TarnSecondsToAsn1GenTime(ASN1_GENERALIZEDTIME* time, const uint32_t* seconds);

// 9 bytes: year (32-bit little-endian), month, day, hour, minute, second.
void TarnPackTnTime(const TnTime* time, unsigned char* out9);
void TarnUnpackTnTime(const unsigned char* in9, TnTime* outTime);

// Negative, zero or positive as first + firstOffset is before, equal to or after second +
// secondOffset (field by field, the difference of the first unequal field). A time that cannot be
// shifted (not convertible to seconds) is compared unshifted.
int TarnCompareTnTime(TnLibCtx* libCtx, const TnTime* first, uint32_t firstOffset, const TnTime* second,
                      uint32_t secondOffset);

// Compares a time with a certificate validity (SEQUENCE of two UTCTime or GeneralizedTime
// elements): *outResult 0 inside, -1 before not-before, 1 after not-after (the ends count as
// inside). Header and conversion failures are returned (logged); an element that overruns the
// validity gives TN_ERROR_INVALID_ENCODING.
int TarnCompareTimeValidity(TnLibCtx* libCtx, const TnTime* time, const unsigned char* validity,
                            uint32_t validityLength, int* outResult);

// The weekly validity base; any out may be null.
void TarnGetDefaultValidityBase(TnTime* outBase, uint32_t* outBaseSeconds, uint32_t* outPeriodSeconds,
                                uint32_t* outPeriodDays);

#endif  // TARN_PROVIDERS_TIME_TNTIME_H
