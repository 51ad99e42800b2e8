// Time provider: text, packed and seconds forms, validity checks and comparisons, computed without
// the locale and against the platform's settable clock.
#include <gtest/gtest.h>
#include <platform/kernel_time.h>

#include <cstring>
#include <string>

#include "crypto/api/tests/frame_fixture.h"
#include "providers/time/tntime.h"

namespace {

// Checks the time conversions against fixed dates, many of them chosen where a rule changes: the
// UTCTime century pivot, leap years, the ends of the 32-bit seconds range and the edges of a
// validity. Expected seconds and packed bytes are written out as literals, so a conversion and its
// reverse cannot hide the same mistake from each other. Small helpers turn a time into text and
// compare whole structs, which lets one table row check both directions. The clock test changes
// the platform clock, which is shared, and puts it back before it looks at the result.
class TimeTest : public FrameTest {};

// The writer puts down exactly 13 characters and no terminator, so the string must be built with
// an explicit length.
std::string Utc(const TnTime& t)
{
    char out[13];
    TarnTimeToUTCTimeString(&t, out);
    return std::string(out, 13);
}

std::string Gen(const TnTime& t)
{
    char out[15];
    TarnTimeToGenTimeString(&t, out);
    return std::string(out, 15);
}

// Compares the bytes of the whole struct, so one wrong or forgotten field is enough to fail,
// whichever it is.
bool Same(const TnTime& a, const TnTime& b)
{
    return std::memcmp(&a, &b, sizeof a) == 0;
}

TEST_F(TimeTest, CurrentTimeFollowsThePlatformClock)
{
    // 2026-12-14 09:00:05 UTC.
    SYSTEMTIME st{2026, 12, 0, 14, 9, 0, 5, 0};
    FILETIME ft;
    // The 0 after the month is the day of the week, which this conversion ignores; the 14 after it
    // is the day. A failure here ends the test before the clock has been fixed.
    ASSERT_TRUE(SystemTimeToFileTime(&st, &ft));
    platform::SetFixedTime(ft);
    TnTime now{};
    EXPECT_EQ(TnGetTime(lib, &now), 0);
    // Reset before the checks, so that a failing one cannot leave later tests on the fixed clock.
    platform::ResetClock();
    EXPECT_TRUE(Same(now, TnTime{2026, 12, 14, 9, 0, 5}));
    EXPECT_EQ(TnGetTime(nullptr, &now), TN_ERROR_NULL_ARG);
    EXPECT_EQ(TnGetTime(lib, nullptr), TN_ERROR_NULL_ARG);
    // A live object of another type, not null, which reaches the context check behind the null
    // checks.
    EXPECT_EQ(TnGetTime(reinterpret_cast<TnLibCtx*>(errors), &now), TN_ERROR_INVALID_LIB_CTX);
}

TEST_F(TimeTest, UtcTextsAroundTheCenturyPivot)
{
    // The years 49 and 50 sit on either side of the pivot and give 2049 and 1950. The refused
    // texts have the right length and one bad character each: a blank in the last digit, an X for
    // the Z, and a minus sign where the seconds begin.
    struct Case {
        const char* text;
        int status;
        TnTime time;
    } cases[] = {
        {"491231235959Z", 0, {2049, 12, 31, 23, 59, 59}}, {"500101000000Z", 0, {1950, 1, 1, 0, 0, 0}},
        {"000229120000Z", 0, {2000, 2, 29, 12, 0, 0}},    {"49123123595 Z", TN_ERROR_INVALID_ENCODING, {}},
        {"491231235959X", TN_ERROR_INVALID_ENCODING, {}}, {"4912312359-9Z", TN_ERROR_INVALID_ENCODING, {}},
    };
    for (const Case& c : cases) {
        TnTime t{};
        EXPECT_EQ(TarnConvertUTCToTnTime(lib, c.text, &t), c.status) << c.text;
        if (c.status == 0) {
            EXPECT_TRUE(Same(t, c.time)) << c.text;
            EXPECT_EQ(Utc(t), c.text);
        }
    }
}

TEST_F(TimeTest, GeneralizedTextsMustBeExactly15Characters)
{
    TnTime t{};
    EXPECT_EQ(TarnConvertGenTimeToTnTime(lib, "20500101000000Z", 15, &t), 0);
    EXPECT_TRUE(Same(t, TnTime{2050, 1, 1, 0, 0, 0}));
    EXPECT_EQ(Gen(t), "20500101000000Z");
    // Fractional seconds are legal in general ASN.1 but make the text 17 characters long, and the
    // length alone refuses it.
    EXPECT_EQ(TarnConvertGenTimeToTnTime(lib, "20500101000000.5Z", 17, &t), TN_ERROR_INVALID_ENCODING);
    EXPECT_EQ(TarnConvertGenTimeToTnTime(lib, "2050010100000Z", 14, &t), TN_ERROR_INVALID_ENCODING);
    EXPECT_EQ(TarnConvertGenTimeToTnTime(lib, "20500101000000+", 15, &t), TN_ERROR_INVALID_ENCODING);
    EXPECT_EQ(Gen(TnTime{1999, 12, 31, 23, 59, 59}), "19991231235959Z");
}

TEST_F(TimeTest, ValidityOfCalendarTimes)
{
    // 2000 and 2004 are leap years, 1900 and 2001 are not. The all-zero time passes although its
    // month and day are out of range, because it is accepted as a special case.
    struct Case {
        TnTime t;
        int status;
    } cases[] = {
        {{2000, 2, 29, 0, 0, 0}, 0},
        {{2004, 2, 29, 0, 0, 0}, 0},
        {{1900, 2, 29, 0, 0, 0}, TN_ERROR_INVALID_TIME},
        {{2001, 2, 29, 0, 0, 0}, TN_ERROR_INVALID_TIME},
        {{0, 0, 0, 0, 0, 0}, 0},
        {{2001, 4, 30, 23, 59, 59}, 0},
        {{2001, 4, 31, 0, 0, 0}, TN_ERROR_INVALID_TIME},
        {{2001, 12, 31, 24, 0, 0}, TN_ERROR_INVALID_TIME},
        {{2001, 13, 1, 0, 0, 0}, TN_ERROR_INVALID_TIME},
        {{2001, 1, 1, 0, 60, 0}, TN_ERROR_INVALID_TIME},
        {{2001, 1, 1, 0, 0, -1}, TN_ERROR_INVALID_TIME},
    };
    for (const Case& c : cases) EXPECT_EQ(TarnIsValidTime(lib, &c.t), c.status) << c.t.year << "-" << c.t.month;
    EXPECT_EQ(TarnDaysInMonth(0, 2000), 0);
    EXPECT_EQ(TarnDaysInMonth(13, 2000), 0);
    EXPECT_EQ(TarnDaysInMonth(1, 2000), 31);
}

TEST_F(TimeTest, SecondsBothWays)
{
    // 2147483648 is 2 to the power 31, which a signed 32-bit count could not hold, and 4294967295
    // is the last value of the unsigned one.
    struct Case {
        TnTime t;
        uint32_t seconds;
    } cases[] = {
        {{1970, 1, 1, 0, 0, 0}, 0},
        {{2002, 1, 6, 0, 0, 0}, 1010275200u},
        {{2004, 2, 29, 23, 59, 59}, 1078099199u},
        {{2038, 1, 19, 3, 14, 8}, 2147483648u},
        {{2106, 2, 7, 6, 28, 15}, 4294967295u},
    };
    for (const Case& c : cases) {
        // Starts from a value no row expects, so the 1970 row, whose answer is 0, still proves
        // that the result was written.
        uint32_t s = 7;
        EXPECT_EQ(TarnConvertTimeToSeconds(lib, &c.t, &s), 0);
        EXPECT_EQ(s, c.seconds);
        TnTime back{};
        EXPECT_EQ(TarnSecondsToTnTime(c.seconds, &back), 0);
        EXPECT_TRUE(Same(back, c.t));
    }
    uint32_t s = 7;
    TnTime before{1969, 12, 31, 0, 0, 0};
    EXPECT_EQ(TarnConvertTimeToSeconds(lib, &before, &s), TN_ERROR_INVALID_TIME);
    EXPECT_EQ(s, 0u);
    TnTime noMonth{2000, 0, 1, 0, 0, 0};
    EXPECT_EQ(TarnConvertTimeToSeconds(lib, &noMonth, &s), TN_ERROR_INVALID_TIME);
    // Past the last second a 32-bit count holds, a time is refused rather than wrapped round to
    // 1970 and after (2140 would otherwise pass for 2004).
    for (TnTime late : {TnTime{2106, 2, 7, 6, 28, 16}, TnTime{2140, 1, 1, 0, 0, 0}}) {
        s = 7;
        EXPECT_EQ(TarnConvertTimeToSeconds(lib, &late, &s), TN_ERROR_INVALID_TIME);
        EXPECT_EQ(s, 0u);
    }
    char text[13];
    uint32_t base = 1010275200u;
    TarnSecondsToUTCTimeString(&base, text);
    EXPECT_EQ(std::string(text, 13), "020106000000Z");
}

TEST_F(TimeTest, PackedTime)
{
    // Each field has a different value, so two swapped bytes would show. 2007 is 0x07D7, stored
    // with its low byte first.
    TnTime t{2007, 3, 4, 5, 6, 7};
    unsigned char packed[9];
    TarnPackTnTime(&t, packed);
    const unsigned char expected[] = {0xD7, 0x07, 0x00, 0x00, 0x03, 0x04, 0x05, 0x06, 0x07};
    EXPECT_EQ(std::memcmp(packed, expected, 9), 0);
    TnTime back{};
    TarnUnpackTnTime(packed, &back);
    EXPECT_TRUE(Same(back, t));
    TnTime zero{};
    TarnPackTnTime(&zero, packed);
    for (unsigned char b : packed) EXPECT_EQ(b, 0);
}

TEST_F(TimeTest, ComparisonsWithOffsets)
{
    TnTime a{2008, 1, 1, 0, 0, 0}, b{2008, 1, 2, 0, 0, 0};
    EXPECT_EQ(TarnCompareTnTime(lib, &a, 86400, &b, 0), 0);
    EXPECT_LT(TarnCompareTnTime(lib, &a, 0, &b, 0), 0);
    // Both sides are shifted: 2 January plus one second against 1 January plus a day, which leaves
    // a difference of one second.
    EXPECT_GT(TarnCompareTnTime(lib, &b, 1, &a, 86400), 0);
    // Shifting across the end of February of a leap year.
    TnTime feb{2008, 2, 28, 12, 0, 0}, mar{2008, 3, 1, 12, 0, 0};
    // Two days after 28 February is 1 March only because 2008 has a 29th; in a common year it
    // would be 2 March.
    EXPECT_EQ(TarnCompareTnTime(lib, &feb, 2 * 86400, &mar, 0), 0);
    // Field by field: the year difference dominates.
    TnTime y1{2009, 1, 1, 0, 0, 0}, y0{2008, 12, 31, 23, 59, 59};
    EXPECT_EQ(TarnCompareTnTime(lib, &y1, 0, &y0, 0), 1);
    // A shift that carries a time past 2106 stays later than the times before it.
    TnTime edge{2106, 2, 7, 0, 0, 0}, next{2106, 2, 8, 0, 0, 0};
    EXPECT_EQ(TarnCompareTnTime(lib, &edge, 86400, &next, 0), 0);
    // Cut to 32 bits, the shifted count would be 149504 seconds, a moment on 2 January 1970, and
    // the sign would turn round.
    EXPECT_GT(TarnCompareTnTime(lib, &edge, 2 * 86400, &a, 0), 0);
}

TEST_F(TimeTest, ValidityOfCertificates)
{
    // SEQUENCE { UTCTime 080101000000Z, GeneralizedTime 20491231235959Z }
    const std::string v =
        std::string("\x30\x20\x17\x0d", 4) + "080101000000Z" + std::string("\x18\x0f", 2) + "20491231235959Z";
    // The outer length 0x20 is 32: 2 + 13 bytes for the first time and 2 + 15 for the second. The
    // result starts at 9, so a success that never wrote it would show, and failures are reported
    // as 100 plus the status.
    auto at = [&](TnTime t, const std::string& der) {
        int r = 9;
        int status = TarnCompareTimeValidity(lib, &t, reinterpret_cast<const unsigned char*>(der.data()),
                                             (uint32_t)der.size(), &r);
        return status == 0 ? r : 100 + status;
    };
    EXPECT_EQ(at({2007, 12, 31, 23, 59, 59}, v), -1);
    EXPECT_EQ(at({2008, 1, 1, 0, 0, 0}, v), 0);
    EXPECT_EQ(at({2049, 12, 31, 23, 59, 59}, v), 0);
    EXPECT_EQ(at({2050, 1, 1, 0, 0, 0}, v), 1);
    // Truncated, overrunning and malformed validities.
    EXPECT_NE(at({2010, 1, 1, 0, 0, 0}, v.substr(0, 20)), 0);
    std::string overrun = v;
    // Declares 14 characters for the UTCTime. That still fits inside the sequence, so it is the
    // fixed length of 13 that refuses it.
    overrun[3] = 0x0e;
    EXPECT_EQ(at({2010, 1, 1, 0, 0, 0}, overrun), 100 + TN_ERROR_INVALID_ENCODING);
    std::string badText = v;
    // Index 5 is the second digit of the first year, after two header bytes for the sequence and
    // two for the time.
    badText[5] = 'x';
    EXPECT_EQ(at({2010, 1, 1, 0, 0, 0}, badText), 100 + TN_ERROR_INVALID_ENCODING);
}

TEST_F(TimeTest, DefaultValidityBaseAndAsn1Time)
{
    TnTime base{};
    uint32_t seconds = 0, period = 0, days = 0;
    TarnGetDefaultValidityBase(&base, &seconds, &period, &days);
    EXPECT_TRUE(Same(base, TnTime{2002, 1, 6, 0, 0, 0}));
    EXPECT_EQ(seconds, 1010275200u);
    EXPECT_EQ(period, 604800u);
    EXPECT_EQ(days, 7u);
    // Given null, OpenSSL allocates the object, so the test owns it and frees it below.
    ASN1_GENERALIZEDTIME* g = TarnSecondsToAsn1GenTime(nullptr, &seconds);
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(g)), ASN1_STRING_length(g)),
              "20020106000000Z");
    ASN1_GENERALIZEDTIME_free(g);
}

}  // namespace
