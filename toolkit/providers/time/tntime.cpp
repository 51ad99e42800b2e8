// The time provider: TnTime and its conversions. Seconds conversions go through the platform's
// 100-nanosecond file-time count, so the calendar arithmetic lives in one place and the current
// time follows the platform clock (which tests can fix).
#include "providers/time/tntime.h"

#include <platform/kernel_time.h>

#include <cstring>
#include <ctime>

#include "crypto/api/error.h"
#include "crypto/api/libctx.h"
#include "providers/der/source/derhelp.h"

// Converts times by passing them through the platform's SYSTEMTIME and FILETIME, and reads and
// writes the text and packed forms digit by digit or byte by byte. The text parsers check only the
// form of their input, so a caller that needs a real date must also run the validity check.
// Comparisons work on the six fields; offsets are first applied through a 64-bit seconds count.
// The certificate check decodes two time elements in turn and compares the given time with both.
// The file keeps no state of its own, and failures go to the log of the library context passed in.
static constexpr const char* kTarnModule = "providers/time/tntime";

namespace {

constexpr ULONGLONG kTicksPerSecond = 10000000ull;

// Checks the ranges before narrowing, since a negative or oversized field cast to WORD would turn
// into some other, possibly plausible, number. The years 1601 to 30827 are those a SYSTEMTIME can
// express. Days are bounded only by 31 here; 31 April is left to the file-time conversion to
// refuse.
bool ToSystemTime(const TnTime& t, SYSTEMTIME* out)
{
    if (t.year < 1601 || t.year > 30827 || t.month < 1 || t.month > 12 || t.day < 1 || t.day > 31 || t.hour < 0 ||
        t.hour > 23 || t.minute < 0 || t.minute > 59 || t.second < 0 || t.second > 59)
        return false;
    *out = SYSTEMTIME{static_cast<WORD>(t.year),
                      static_cast<WORD>(t.month),
                      0,
                      static_cast<WORD>(t.day),
                      static_cast<WORD>(t.hour),
                      static_cast<WORD>(t.minute),
                      static_cast<WORD>(t.second),
                      0};
    return true;
}

void FromSystemTime(const SYSTEMTIME& s, TnTime* out)
{
    *out = TnTime{s.wYear, s.wMonth, s.wDay, s.wHour, s.wMinute, s.wSecond};
}

// Seconds of a valid calendar time since 1970; false before 1970 or for an impossible time.
bool Seconds64(const TnTime& t, ULONGLONG* out)
{
    SYSTEMTIME st;
    FILETIME ft;
    if (!ToSystemTime(t, &st) || !SystemTimeToFileTime(&st, &ft)) return false;
    ULONGLONG ticks = platform::FileTimeToUInt64(ft);
    // The counts are unsigned, so without this test a time before 1970 would wrap round to a huge
    // number of seconds in the subtraction.
    if (ticks < platform::kFileTimeUnixEpoch) return false;
    *out = (ticks - platform::kFileTimeUnixEpoch) / kTicksPerSecond;
    return true;
}

// Writes the last two decimal digits of a non-negative value: 7 gives "07", and 123 would give
// "23".
void TwoDigits(int value, char* out)
{
    out[0] = static_cast<char>('0' + (value / 10) % 10);
    out[1] = static_cast<char>('0' + value % 10);
}

// Looks at the second character only if the first is a digit, and leaves *out alone on failure.
// Plain character comparisons keep signs, blanks and the locale out of it.
bool ReadTwoDigits(const char* text, int32_t* out)
{
    if (text[0] < '0' || text[0] > '9' || text[1] < '0' || text[1] > '9') return false;
    *out = (text[0] - '0') * 10 + (text[1] - '0');
    return true;
}

// Goes from the largest unit to the smallest, so the first difference decides. Only the sign is
// comparable between calls: a result of 1 can mean one year or one second.
int Compare(const TnTime& a, const TnTime& b)
{
    const int32_t fa[] = {a.year, a.month, a.day, a.hour, a.minute, a.second};
    const int32_t fb[] = {b.year, b.month, b.day, b.hour, b.minute, b.second};
    for (int i = 0; i < 6; ++i)
        if (fa[i] != fb[i]) return fa[i] - fb[i];
    return 0;
}

// Seconds since 1970 without the 32-bit limit; a time before 1970, a month of 0 or an impossible
// time is logged and refused.
int WideSeconds(TnLibCtx* libCtx, const TnTime& t, ULONGLONG* outSeconds)
{
    if (t.year < 1970 || t.month == 0 || !Seconds64(t, outSeconds)) {
        TARN_LOG_NAMED(libCtx, nullptr, TN_ERROR_INVALID_TIME, TN_LOG_ORIGIN, "TarnConvertTimeToSeconds");
        return TN_ERROR_INVALID_TIME;
    }
    return TN_SUCCESS;
}

// Shifts a time by offset seconds, in 64 bits so that a shift past 2106 does not wrap round to
// 1970; an unconvertible time stays as it is.
TnTime Shifted(TnLibCtx* libCtx, const TnTime& t, uint32_t offset)
{
    // Without an offset nothing is converted, so times outside the seconds range, such as the
    // all-zero time, compare without a log entry.
    if (offset == 0) return t;
    ULONGLONG seconds = 0;
    if (WideSeconds(libCtx, t, &seconds) != TN_SUCCESS) return t;
    // Both operands are widened to 64 bits before they are added. 2106-02-07 00:00:00 is
    // 4294944000 seconds; a day more is 4295030400, which is past the 32-bit limit and still
    // correct here.
    FILETIME ft = platform::UInt64ToFileTime(platform::kFileTimeUnixEpoch + (seconds + offset) * kTicksPerSecond);
    SYSTEMTIME st;
    if (!FileTimeToSystemTime(&ft, &st)) return t;
    TnTime out{};
    FromSystemTime(st, &out);
    return out;
}

// Reads one time element at data (within end) into *out and returns its total size in *used.
int ReadTimeElement(TnLibCtx* libCtx, const unsigned char* data, uint32_t available, TnTime* out, uint32_t* used)
{
    uint32_t tag = 0, fieldSize = 0, low = 0, high = 0;
    int status = TarnDecodeTagAndLen(libCtx, data, available, &tag, &fieldSize, &low, &high, 4);
    if (status != TN_SUCCESS) return status;
    // Summed in 64 bits, because a declared length near 4 GB would wrap in 32 bits and pass the
    // bounds test below.
    uint64_t total = 1ull + fieldSize + low;
    if (high != 0 || total > available) return TN_ERROR_INVALID_ENCODING;
    const char* text = reinterpret_cast<const char*>(data + 1 + fieldSize);
    if (tag == 23) {
        // The UTCTime parser takes no length and reads 13 characters, so the length has to be
        // settled before the call. The other parser is handed the length and checks it itself.
        if (low != TARN_UTC_TIME_LENGTH) return TN_ERROR_INVALID_ENCODING;
        status = TarnConvertUTCToTnTime(libCtx, text, out);
    } else {
        status = TarnConvertGenTimeToTnTime(libCtx, text, low, out);
    }
    *used = static_cast<uint32_t>(total);
    return status;
}

}  // namespace

int TnGetTime(TnLibCtx* libCtx, TnTime* outTime)
{
    if (!libCtx || !outTime) {
        // Reached when either argument is null, so the context may still be an object of another
        // type; it is used for logging only if it passes the check.
        TARN_LOG_ORIGIN(TarnIsLibCtx(libCtx) ? libCtx : nullptr, nullptr, TN_ERROR_NULL_ARG);
        return TN_ERROR_NULL_ARG;
    }
    if (!TarnIsLibCtx(libCtx)) {
        TARN_LOG_ORIGIN(nullptr, nullptr, TN_ERROR_INVALID_LIB_CTX);
        return TN_ERROR_INVALID_LIB_CTX;
    }
    SYSTEMTIME now;
    // Gives UTC, not local time. The milliseconds are dropped in the copy to TnTime.
    GetSystemTime(&now);
    FromSystemTime(now, outTime);
    return TN_SUCCESS;
}

int TarnConvertTimeToSeconds(TnLibCtx* libCtx, const TnTime* time, uint32_t* outSeconds)
{
    // Done before the checks, so the caller finds 0 after any failure that had somewhere to write
    // it.
    if (outSeconds) *outSeconds = 0;
    if (!time || !outSeconds) {
        TARN_LOG_ORIGIN(libCtx, nullptr, TN_ERROR_NULL_ARG);
        return TN_ERROR_NULL_ARG;
    }
    ULONGLONG seconds = 0;
    int status = WideSeconds(libCtx, *time, &seconds);
    if (status != TN_SUCCESS) return status;
    // A later time has no 32-bit count: cut to 32 bits it would name a moment 136 years earlier.
    if (seconds > UINT32_MAX) {
        TARN_LOG_ORIGIN(libCtx, nullptr, TN_ERROR_INVALID_TIME);
        return TN_ERROR_INVALID_TIME;
    }
    *outSeconds = static_cast<uint32_t>(seconds);
    return TN_SUCCESS;
}

int TarnSecondsToTnTime(uint32_t seconds, TnTime* outTime)
{
    if (!outTime) return TN_ERROR_NULL_ARG;
    // The tick constant is 64 bits wide, so the product is too; in 32 bits it would overflow after
    // 429 seconds.
    FILETIME ft = platform::UInt64ToFileTime(platform::kFileTimeUnixEpoch + seconds * kTicksPerSecond);
    SYSTEMTIME st;
    if (!FileTimeToSystemTime(&ft, &st)) return TN_ERROR_INVALID_TIME;
    FromSystemTime(st, outTime);
    return TN_SUCCESS;
}

int TarnDaysInMonth(int month, int year)
{
    switch (month) {
        case 2:
            // The rarer rules must come first: 2000 is divisible by 400 and has 29 days, 1900 only
            // by 100 and has 28, and 2004 falls through to the test by 4.
            if (year % 400 == 0) return 29;
            if (year % 100 == 0) return 28;
            return year % 4 == 0 ? 29 : 28;
        case 4:
        case 6:
        case 9:
        case 11:
            return 30;
        case 1:
        case 3:
        case 5:
        case 7:
        case 8:
        case 10:
        case 12:
            return 31;
        default:
            return 0;
    }
}

int TarnIsValidTime(TnLibCtx* libCtx, const TnTime* time)
{
    if (!time) {
        TARN_LOG_ORIGIN(libCtx, nullptr, TN_ERROR_NULL_ARG);
        return TN_ERROR_NULL_ARG;
    }
    const TnTime& t = *time;
    if (t.year == 0 && t.month == 0 && t.day == 0 && t.hour == 0 && t.minute == 0 && t.second == 0) return TN_SUCCESS;
    // The year itself has no bounds here, so a time can be valid and still have no seconds count:
    // 1900-02-28 passes but is refused by TarnConvertTimeToSeconds. A second of 60 is refused.
    bool valid = t.month >= 1 && t.month <= 12 && t.day >= 1 && t.day <= TarnDaysInMonth(t.month, t.year) &&
                 t.hour >= 0 && t.hour <= 23 && t.minute >= 0 && t.minute <= 59 && t.second >= 0 && t.second <= 59;
    if (!valid) {
        TARN_LOG_ORIGIN(libCtx, nullptr, TN_ERROR_INVALID_TIME);
        return TN_ERROR_INVALID_TIME;
    }
    return TN_SUCCESS;
}

int TarnTimeToUTCTimeString(const TnTime* time, char* out13)
{
    // Only the last two digits of the year survive, so the text reads back as the same time only
    // for the years 1950 to 2049.
    const int32_t fields[] = {time->year % 100, time->month, time->day, time->hour, time->minute, time->second};
    for (int i = 0; i < 6; ++i) TwoDigits(fields[i], out13 + 2 * i);
    out13[12] = 'Z';
    return TARN_UTC_TIME_LENGTH;
}

int TarnTimeToGenTimeString(const TnTime* time, char* out15)
{
    // The year is split into two pairs, 2050 into 20 and 50, so that every field has the same
    // two-digit width.
    const int32_t fields[] = {time->year / 100, time->year % 100, time->month, time->day,
                              time->hour,       time->minute,     time->second};
    for (int i = 0; i < 7; ++i) TwoDigits(fields[i], out15 + 2 * i);
    out15[14] = 'Z';
    return TARN_GEN_TIME_LENGTH;
}

int TarnSecondsToUTCTimeString(const uint32_t* seconds, char* out13)
{
    TnTime t{};
    TarnSecondsToTnTime(*seconds, &t);
    return TarnTimeToUTCTimeString(&t, out13);
}

int TarnConvertUTCToTnTime(TnLibCtx* libCtx, const char* text13, TnTime* outTime)
{
    if (!text13 || !outTime) {
        TARN_LOG_ORIGIN(libCtx, nullptr, TN_ERROR_NULL_ARG);
        return TN_ERROR_NULL_ARG;
    }
    // The digits go straight into the caller's struct, so after a failure it may hold some new
    // fields and some old ones.
    int32_t* fields[] = {&outTime->year, &outTime->month,  &outTime->day,
                         &outTime->hour, &outTime->minute, &outTime->second};
    for (int i = 0; i < 6; ++i) {
        if (!ReadTwoDigits(text13 + 2 * i, fields[i])) {
            TARN_LOG_ORIGIN(libCtx, nullptr, TN_ERROR_INVALID_ENCODING);
            return TN_ERROR_INVALID_ENCODING;
        }
    }
    if (text13[12] != 'Z') {
        TARN_LOG_ORIGIN(libCtx, nullptr, TN_ERROR_INVALID_ENCODING);
        return TN_ERROR_INVALID_ENCODING;
    }
    // Comes last because the field holds just 0 to 99 until now: 49 becomes 2049 and 50 becomes
    // 1950.
    outTime->year += outTime->year < 50 ? 2000 : 1900;
    return TN_SUCCESS;
}

int TarnConvertGenTimeToTnTime(TnLibCtx* libCtx, const char* text, uint32_t textLength, TnTime* outTime)
{
    if (!text || !outTime) {
        TARN_LOG_ORIGIN(libCtx, nullptr, TN_ERROR_NULL_ARG);
        return TN_ERROR_NULL_ARG;
    }
    int32_t century = 0, year = 0;
    // The length test must stay first, as it guards the read of character 14 and the pairs after
    // it. The year is put together only on success, but the other fields may already have changed
    // when a later one fails.
    bool ok = textLength == TARN_GEN_TIME_LENGTH && text[14] == 'Z' && ReadTwoDigits(text, &century) &&
              ReadTwoDigits(text + 2, &year) && ReadTwoDigits(text + 4, &outTime->month) &&
              ReadTwoDigits(text + 6, &outTime->day) && ReadTwoDigits(text + 8, &outTime->hour) &&
              ReadTwoDigits(text + 10, &outTime->minute) && ReadTwoDigits(text + 12, &outTime->second);
    if (!ok) {
        TARN_LOG_ORIGIN(libCtx, nullptr, TN_ERROR_INVALID_ENCODING);
        return TN_ERROR_INVALID_ENCODING;
    }
    outTime->year = century * 100 + year;
    return TN_SUCCESS;
}

ASN1_GENERALIZEDTIME* TarnSecondsToAsn1GenTime(ASN1_GENERALIZEDTIME* time, const uint32_t* seconds)
{
    if (!seconds) return nullptr;
    // With a null time OpenSSL allocates the object and the caller has to free it.
    return ASN1_GENERALIZEDTIME_set(time, static_cast<time_t>(*seconds));
}

void TarnPackTnTime(const TnTime* time, unsigned char* out9)
{
    uint32_t year = static_cast<uint32_t>(time->year);
    // Shifting makes the byte order independent of the machine: 2007 is stored as D7 07 00 00. The
    // other fields are cut to one byte each without a range check.
    for (int i = 0; i < 4; ++i) out9[i] = static_cast<unsigned char>(year >> (8 * i));
    out9[4] = static_cast<unsigned char>(time->month);
    out9[5] = static_cast<unsigned char>(time->day);
    out9[6] = static_cast<unsigned char>(time->hour);
    out9[7] = static_cast<unsigned char>(time->minute);
    out9[8] = static_cast<unsigned char>(time->second);
}

void TarnUnpackTnTime(const unsigned char* in9, TnTime* outTime)
{
    uint32_t year = 0;
    for (int i = 0; i < 4; ++i) year |= static_cast<uint32_t>(in9[i]) << (8 * i);
    *outTime = TnTime{static_cast<int32_t>(year), in9[4], in9[5], in9[6], in9[7], in9[8]};
}

int TarnCompareTnTime(TnLibCtx* libCtx, const TnTime* first, uint32_t firstOffset, const TnTime* second,
                      uint32_t secondOffset)
{
    // Both pointers must be non-null. Each side is shifted on its own, so one that cannot be
    // converted stays as it is while the other still moves.
    return Compare(Shifted(libCtx, *first, firstOffset), Shifted(libCtx, *second, secondOffset));
}

int TarnCompareTimeValidity(TnLibCtx* libCtx, const TnTime* time, const unsigned char* validity,
                            uint32_t validityLength, int* outResult)
{
    if (!time || !validity || !outResult) {
        TARN_LOG_ORIGIN(libCtx, nullptr, TN_ERROR_NULL_ARG);
        return TN_ERROR_NULL_ARG;
    }
    uint32_t tag = 0, fieldSize = 0, low = 0, high = 0;
    int status = TarnDecodeTagAndLen(libCtx, validity, validityLength, &tag, &fieldSize, &low, &high, 4);
    if (status != TN_SUCCESS) {
        TARN_LOG_APPEND(libCtx, nullptr, status);
        return status;
    }
    uint32_t header = 1 + fieldSize;
    // Compares in 64 bits for the same reason as in the element reader: header plus length must
    // not wrap below validityLength.
    if (high != 0 || static_cast<uint64_t>(header) + low > validityLength) {
        TARN_LOG_ORIGIN(libCtx, nullptr, TN_ERROR_INVALID_ENCODING);
        return TN_ERROR_INVALID_ENCODING;
    }
    const unsigned char* at = validity + header;
    uint32_t left = low;
    TnTime notBefore{}, notAfter{};
    uint32_t used = 0;
    status = ReadTimeElement(libCtx, at, left, &notBefore, &used);
    if (status == TN_SUCCESS) {
        at += used;
        // Cannot go below zero, because a successful read has already shown that the element fits
        // in what was left.
        left -= used;
        status = ReadTimeElement(libCtx, at, left, &notAfter, &used);
    }
    if (status != TN_SUCCESS) {
        TARN_LOG_APPEND(libCtx, nullptr, status);
        return status;
    }
    int result = 0;
    // Strict comparisons put both end points inside. *outResult is written only once both times
    // have been read, so a failure leaves the caller's value alone.
    if (Compare(*time, notBefore) < 0)
        result = -1;
    else if (Compare(*time, notAfter) > 0)
        result = 1;
    *outResult = result;
    return TN_SUCCESS;
}

void TarnGetDefaultValidityBase(TnTime* outBase, uint32_t* outBaseSeconds, uint32_t* outPeriodSeconds,
                                uint32_t* outPeriodDays)
{
    // The date and the seconds constant name the same moment and must be changed together, as must
    // the period in seconds and in days (604800 is 7 times 86400).
    if (outBase) *outBase = TnTime{2002, 1, 6, 0, 0, 0};
    if (outBaseSeconds) *outBaseSeconds = TARN_DEFAULT_VALIDITY_BASE_SECONDS;
    if (outPeriodSeconds) *outPeriodSeconds = TARN_DEFAULT_VALIDITY_PERIOD_SECONDS;
    if (outPeriodDays) *outPeriodDays = TARN_DEFAULT_VALIDITY_PERIOD_DAYS;
}
