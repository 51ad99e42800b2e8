// The identity encoding: golden bytes of versions 1, 2 and 4, the weekly key period, the cache
// rules, decoding back, the district name of an encoding, and malformed input.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "ibe/district/distobj.h"
#include "ibe/identity/idobj.h"
#include "idfixture.h"
#include "providers/time/tntime.h"

namespace {

// A Wednesday at noon. It lies in the middle of alice's period, which starts on Sunday 2024-01-07,
// and half a day into bob's, which starts that same Wednesday at midnight. Encoding must therefore
// round it down for both addresses.
const TnTime kJan10{2024, 1, 10, 12, 0, 0};

// alice@example.com for 2024-01-10 12:00 UTC in example.com#12: SHA-1 of the address begins with
// 0xFC, 252 mod 7 = 0, so the key period starts on the base weekday, 2024-01-07 00:00:00.
const char kV1[] =
    "3055300C060A6086480186FD1E0201010C0E6578616D706C652E636F6D2331323035301A0C096E6F744265666F7265040D32343031"
    "30373030303030305A30170C0269640411616C696365406578616D706C652E636F6D";
// MalformedEncodingsChangeNothing builds most of its inputs by replacing substrings of this text.
// If these bytes change, the patterns searched for there must change with them.
const char kV2[] =
    "30490201020C0E6578616D706C652E636F6D2331323034060A6086480186FD1E02010104263024180F323032343031303730303030"
    "30305A0C11616C696365406578616D706C652E636F6D";
// The e-mail decoder refuses this form, so the tests read back only its district name, through
// TnDecodeIdentityDistrict.
const char kV4[] =
    "30520C0B6578616D706C652E636F6D02010C060A6086480186FD1E0201013034060A6086480186FD1E0201010426302418"
    "0F32303234303130373030303030305A0C11616C696365406578616D706C652E636F6D";

// Gives every test a fresh district with the serial 12, the one the golden bytes name. Decode and
// DistrictOf use EXPECT checks, so a failure inside them is recorded and the calling test goes on.
class EncodingTest : public IdentityFixture {
protected:
    void SetUp() override
    {
        IdentityFixture::SetUp();
        district = NewDistrict("example.com#12");
    }
    // Returns the identity even when the decoding is expected to fail, so that the caller can
    // check that it was left empty. No validity is stated first, so the encoded time must start a
    // period of the default weekly validity.
    TnIdentityObject* Decode(const Bytes& encoding, int expected = 0)
    {
        TnIdentityObject* id = NewIdentity();
        TnSchemaDecoder decoders[] = {TnIdentitySchemaDecode822Email};
        // Starts at a value that no list of one decoder could give, so that a decoding that
        // forgets to write the index is noticed.
        uint32_t index = 99;
        EXPECT_EQ(TnDecodeIdentity(encoding.data(), (uint32_t)encoding.size(), decoders, 1, &index, id), expected);
        if (expected == 0) {
            EXPECT_EQ(index, 0u);
        }
        return id;
    }
    // Uses the two-call pattern: a null buffer of size 0 yields TN_ERROR_BUFFER_TOO_SMALL and the
    // length needed, then a buffer of just that length is filled. The length counts the closing
    // NUL, which is checked and then dropped from the result.
    std::string DistrictOf(const Bytes& encoding)
    {
        uint32_t length = 0;
        EXPECT_EQ(TnDecodeIdentityDistrict(lib, encoding.data(), (uint32_t)encoding.size(), nullptr, 0, &length),
                  TN_ERROR_BUFFER_TOO_SMALL);
        // Filled with 'x' rather than zeros, so that the NUL found at the end must have been
        // written by the call.
        std::string text(length, 'x');
        EXPECT_EQ(
            TnDecodeIdentityDistrict(lib, encoding.data(), (uint32_t)encoding.size(), text.data(), length, &length), 0);
        EXPECT_EQ(text.back(), '\0');
        text.pop_back();
        return text;
    }
    TnDistrictObject* district = nullptr;
};

// The address is given in mixed case while the expected bytes hold it in lower case, so this also
// fixes that the address is folded before it is encoded. The default flag must give the bytes of
// version 1.
TEST_F(EncodingTest, GoldenBytesOfEachVersion)
{
    struct Case {
        uint32_t flags;
        const char* hex;
    } cases[] = {{TN_IDENTITY_ENCODING_V1, kV1},
                 {TN_IDENTITY_ENCODING_V2, kV2},
                 {TN_IDENTITY_ENCODING_V4, kV4},
                 {TN_IDENTITY_ENCODING_DEFAULT, kV1}};
    for (const Case& c : cases) {
        // A new identity for each case, because an encoded identity caches its bytes and could
        // answer a later request from them.
        TnIdentityObject* id = Email("Alice@Example.com", kJan10, district);
        Bytes encoding = Encode(id, c.flags);
        EXPECT_EQ(ToHex(encoding), c.hex) << c.flags;
        std::string parsed;
        // Matching the golden bytes shows only that nothing changed. Parsing them as ASN.1 also
        // shows that the nesting and the lengths hold together.
        EXPECT_EQ(RunAsn1Parse(encoding, &parsed), 0) << parsed;
        EXPECT_NE(parsed.find("UTF8STRING"), std::string::npos);
    }
}

TEST_F(EncodingTest, EachVersionDecodesBackToTheSameIdentity)
{
    for (const char* hex : {kV1, kV2}) {
        TnIdentityObject* id = Decode(Hex(hex));
        TnIdentityCommonName* cn = nullptr;
        ASSERT_EQ(TnGetIdentityParam(id, TnIdentityParamCommonName, &cn), 0);
        EXPECT_STREQ(cn->name, "alice@example.com");
        TnTime* t = nullptr;
        ASSERT_EQ(TnGetIdentityParam(id, TnIdentityParamTime, &t), 0);
        const TnTime start{2024, 1, 7, 0, 0, 0};
        // memcmp compares the whole structure, so fields beyond the date must match too, and any
        // padding would count as well.
        EXPECT_EQ(std::memcmp(t, &start, sizeof *t), 0);
        TnDistrictObject* d = nullptr;
        ASSERT_EQ(TnGetIdentityParam(id, TnIdentityParamDistrict, &d), 0);
        const char* name = nullptr;
        ASSERT_EQ(TnGetDistrictParam(d, TnDistrictParamQualifiedName, &name), 0);
        EXPECT_STREQ(name, "example.com#12");
        // The decoded identity answers its own version from the cache, without parameters.
        uint32_t length = 0;
        uint32_t version = std::string(hex) == kV1 ? TN_IDENTITY_ENCODING_V1 : TN_IDENTITY_ENCODING_V2;
        // The null buffer makes this a request for the length alone. The district read from an
        // encoding has a name but no parameter set, and encoding anew under such a district fails
        // with TN_ERROR_UNKNOWN_DISTRICT, as WhatTheDistrictMustOffer shows. Getting a length here
        // therefore proves that the cache answered.
        EXPECT_EQ(TnEncodeIdentity(id, version, nullptr, nullptr, nullptr, nullptr, 0, &length),
                  TN_ERROR_BUFFER_TOO_SMALL);
        EXPECT_EQ(length, Hex(hex).size());
    }
    // The e-mail decoder does not read version 4.
    TnIdentityObject* v4 = Decode(Hex(kV4), TN_ERROR_INVALID_ENCODING);
    // TarnIsIdentityObjectEmpty returns a status, not a truth value: 0 means the identity is
    // empty.
    EXPECT_EQ(TarnIsIdentityObjectEmpty(v4), 0);
    // Reading the district name needs no schema decoder, so it works for version 4 although the
    // e-mail decoder has just refused the same bytes.
    EXPECT_EQ(DistrictOf(Hex(kV4)), "example.com#12");
    EXPECT_EQ(DistrictOf(Hex(kV1)), "example.com#12");
}

// The first digest byte modulo 7 gives the days by which an address is shifted from the base,
// Sunday 2002-01-06. Bob's byte is 0xA4, or 164, and 164 mod 7 = 3, so his first period starts on
// 2002-01-09. One second before that there is no period to name, and the encoding fails with
// TN_ERROR_INVALID_TIME. Alice, with a shift of 0, can already encode on 2002-01-06.
TEST_F(EncodingTest, WeeklyKeyPeriodPerAddress)
{
    // bob@example.com: 3 days after the base weekday, so periods start on Wednesdays.
    struct Case {
        const char* address;
        TnTime time;
        // Left empty in the row that fails, where it is not read.
        TnTime start;
        int status;
    } cases[] = {
        {"bob@example.com", {2024, 1, 10, 12, 0, 0}, {2024, 1, 10, 0, 0, 0}, 0},
        {"bob@example.com", {2024, 1, 9, 23, 59, 59}, {2024, 1, 3, 0, 0, 0}, 0},
        {"bob@example.com", {2002, 1, 9, 0, 0, 0}, {2002, 1, 9, 0, 0, 0}, 0},
        {"bob@example.com", {2002, 1, 8, 23, 59, 59}, {}, TN_ERROR_INVALID_TIME},
        {"alice@example.com", {2002, 1, 6, 0, 0, 0}, {2002, 1, 6, 0, 0, 0}, 0},
        // dave's digest also gives 0 mod 7: same weekday as alice.
        {"dave@example.com", {2024, 1, 13, 23, 59, 59}, {2024, 1, 7, 0, 0, 0}, 0},
    };
    for (const Case& c : cases) {
        TnIdentityObject* id = Email(c.address, c.time, district);
        uint32_t length = 0;
        // Asking only for the length still does the whole encoding. It settles the period and
        // caches the bytes, which the checks below rely on.
        int status = TnEncodeIdentity(id, TN_IDENTITY_ENCODING_V2, nullptr, nullptr, nullptr, nullptr, 0, &length);
        if (c.status) {
            EXPECT_EQ(status, c.status) << c.address;
            // A failed encoding must not leave bytes behind that a later request could take for a
            // valid cache entry.
            EXPECT_EQ(id->encoding, nullptr);
            continue;
        }
        EXPECT_EQ(status, TN_ERROR_BUFFER_TOO_SMALL);
        // After encoding, the time parameter reads back as the start of the period, not as the
        // time that was set. For bob, 2024-01-09 23:59:59 is a Tuesday, so it reads back as
        // Wednesday 2024-01-03 00:00:00.
        TnTime* t = nullptr;
        ASSERT_EQ(TnGetIdentityParam(id, TnIdentityParamTime, &t), 0);
        EXPECT_EQ(std::memcmp(t, &c.start, sizeof c.start), 0)
            << c.address << " " << t->year << "-" << t->month << "-" << t->day;
    }
}

// Version 1 writes the period's start as UTCTime, whose two-digit year reads 50 and above as 19xx:
// a period from 2050 on is refused for it rather than written as one that reads back as another.
// Versions 2 and 4 carry the full year.
TEST_F(EncodingTest, VersionOneCannotNameAPeriodFrom2050On)
{
    // The two times lie in neighbouring weekly periods on either side of the limit, so the last
    // period version 1 can write and the first it must refuse are both covered.
    const TnTime late2049{2049, 12, 31, 12, 0, 0};  // alice's period starts on Sunday 2049-12-26
    const TnTime early2050{2050, 1, 5, 12, 0, 0};   // ... and on Sunday 2050-01-02
    for (uint32_t version :
         {TN_IDENTITY_ENCODING_V1, TN_IDENTITY_ENCODING_V2, TN_IDENTITY_ENCODING_V4, TN_IDENTITY_ENCODING_DEFAULT}) {
        for (const TnTime& time : {late2049, early2050}) {
            TnIdentityObject* id = Email("alice@example.com", time, district);
            uint32_t length = 0;
            const int status = TnEncodeIdentity(id, version, nullptr, nullptr, nullptr, nullptr, 0, &length);
            // The default flag is held to the limit of version 1, since it produces that version.
            const bool v1 = version == TN_IDENTITY_ENCODING_V1 || version == TN_IDENTITY_ENCODING_DEFAULT;
            // The limit applies to the start of the period, not to the time asked for. The year of
            // the time can stand in for it here because both times share the year of their start.
            // A time such as 2050-01-01 would not do: its period starts on 2049-12-26.
            if (v1 && time.year == 2050) {
                EXPECT_EQ(status, TN_ERROR_INVALID_TIME) << version;
                EXPECT_EQ(id->encoding, nullptr);
                continue;
            }
            ASSERT_EQ(status, TN_ERROR_BUFFER_TOO_SMALL) << version << " " << time.year;
            if (version == TN_IDENTITY_ENCODING_V4) continue;  // the e-mail decoder does not read it
            const Bytes encoding = Encode(id, version);
            // Decoding back shows that the century survives: a two-digit year 49 must read as
            // 2049, and version 2 must return 2050 unchanged.
            TnIdentityObject* back = Decode(encoding);
            TnTime* t = nullptr;
            ASSERT_EQ(TnGetIdentityParam(back, TnIdentityParamTime, &t), 0);
            EXPECT_EQ(t->year, time.year == 2050 ? 2050 : 2049) << version;
            EXPECT_EQ(t->day, time.year == 2050 ? 2 : 26) << version;
        }
    }
}

// The time text of `t` as an encoding of that version carries it (UTCTime in version 1,
// GeneralizedTime in version 2), as bytes.
Bytes TimeText(const TnTime& t, uint32_t version)
{
    // The longer form has 14 digits and a Z, which with the closing NUL fills the 16 bytes
    // exactly. The NUL is left out of the returned bytes, as the strings in an encoding have none.
    char text[16];
    if (version == TN_IDENTITY_ENCODING_V1)
        std::snprintf(text, sizeof text, "%02u%02u%02u%02u%02u%02uZ", t.year % 100, t.month, t.day, t.hour, t.minute,
                      t.second);
    else
        std::snprintf(text, sizeof text, "%04u%02u%02u%02u%02u%02uZ", t.year, t.month, t.day, t.hour, t.minute,
                      t.second);
    return Bytes(text, text + std::strlen(text));
}

// An encoding names only the start of its key period, not the validity it was written under. An
// identity of any validity the e-mail Param accepts encodes, in either version the e-mail decoder
// reads, to a start that decodes back under that validity stated for the decoding: the decoded
// identity takes it and encodes to the very same bytes again. A start one second off a start of
// that validity's periods is refused with TN_ERROR_INVALID_ENCODING and leaves the identity empty;
// with no validity stated, only a start of the default validity's periods decodes.
TEST_F(EncodingTest, DecodingTakesOnlyPeriodStartsOfTheValidityStated)
{
    const TnTime kDefaultBase{2002, 1, 6, 0, 0, 0};
    // The start follows from base, period and segments: the first digest byte modulo segments
    // picks a segment, and each segment lasts period / segments seconds. For "hourly in sixths",
    // 164 mod 6 = 2 and 3600 / 6 = 600, so periods start 1200 seconds past the hour and 12:34:56
    // falls in the one from 12:20:00. For 52 segments in 52 seconds, 164 mod 52 = 8, a shift of 8
    // seconds. With one segment the shift is 0.
    struct Case {
        const char* what;
        TnTime time, base;
        uint32_t period, segments;
        TnTime start;  // of bob@example.com's period (his digest begins with 0xA4)
        // True for "daily on a weekly start" because 2024-01-10 is a Wednesday, bob's weekly
        // start. False for "weekly from a Friday": the period is just as long, but it starts on
        // another weekday.
        bool weekly;   // the start is a weekly start of the default validity
    } cases[] = {
        {"default", {2024, 1, 10, 12, 0, 0}, kDefaultBase, 604800, 7, {2024, 1, 10, 0, 0, 0}, true},
        {"hourly", {2024, 1, 10, 12, 34, 56}, kDefaultBase, 3600, 1, {2024, 1, 10, 12, 0, 0}, false},
        {"hourly in sixths", {2024, 1, 10, 12, 34, 56}, kDefaultBase, 3600, 6, {2024, 1, 10, 12, 20, 0}, false},
        {"one long period", {2031, 5, 1, 9, 0, 0}, {2020, 1, 2, 0, 0, 0}, 0xFFFFFFFFu, 1, {2020, 1, 2, 0, 0, 0}, false},
        {"periods of a second", {2024, 1, 10, 12, 34, 56}, kDefaultBase, 1, 1, {2024, 1, 10, 12, 34, 56}, false},
        {"52 segments of 52 seconds", {2024, 1, 10, 12, 0, 0}, kDefaultBase, 52, 52, {2024, 1, 10, 11, 59, 44}, false},
        {"daily from before the default base",
         {1995, 3, 4, 5, 6, 7},
         {1990, 1, 1, 0, 0, 0},
         86400,
         1,
         {1995, 3, 4, 0, 0, 0},
         false},
        {"daily on a weekly start", {2024, 1, 10, 12, 0, 0}, kDefaultBase, 86400, 1, {2024, 1, 10, 0, 0, 0}, true},
        {"weekly from a Friday",
         {2024, 5, 15, 12, 34, 56},
         {2024, 5, 10, 0, 0, 0},
         604800,
         1,
         {2024, 5, 10, 0, 0, 0},
         false},
    };
    // Builds an identity for bob with the validity spelled out in full, where the Email helper
    // takes only an address and a time.
    auto identity = [this](const TnTime& time, const TnTime& base, uint32_t period, uint32_t segments) {
        TnIdentityObject* id = NewIdentity();
        TnEmailValidityInfo info{"bob@example.com", time, base, period, segments};
        EXPECT_EQ(TnSetIdentityParam(id, TnIdentityParam822EmailValidity, &info), 0);
        EXPECT_EQ(TnSetIdentityParam(id, TnIdentityParamDistrict, district), 0);
        return id;
    };
    // Decodes under the validity of the case (stated) or the default (not stated).
    auto decode = [this](const Bytes& encoding, const Case* stated, int expected) {
        TnIdentityObject* id = NewIdentity();
        if (stated) {
            // Address and time stay null and zero, because the encoding supplies both. Base,
            // period and segments are the parts it cannot supply.
            TnEmailValidityInfo validity{nullptr, {}, stated->base, stated->period, stated->segments};
            EXPECT_EQ(TnSetIdentityParam(id, TnIdentityParamDecodingValidity, &validity), 0);
        }
        TnSchemaDecoder decoders[] = {TnIdentitySchemaDecode822Email};
        EXPECT_EQ(TnDecodeIdentity(encoding.data(), (uint32_t)encoding.size(), decoders, 1, nullptr, id), expected);
        if (expected != 0) {
            EXPECT_EQ(TarnIsIdentityObjectEmpty(id), 0);
            // The schema is checked as well, so a refusal that comes after the decoder has
            // recognised its schema must not leave it set.
            EXPECT_EQ(id->schema, nullptr);
        }
        return id;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TnIdentityObject* written = identity(c.time, c.base, c.period, c.segments);
        const uint32_t versions[] = {TN_IDENTITY_ENCODING_V1, TN_IDENTITY_ENCODING_V2};
        // Both versions come from the same identity. By the time version 2 is requested, its time
        // already reads as the period's start, so the start must map to itself.
        const Bytes encodings[] = {Encode(written, versions[0]), Encode(written, versions[1])};
        for (int v = 0; v < 2; ++v) {
            const Bytes& encoding = encodings[v];
            TnIdentityObject* read = decode(encoding, &c, 0);
            TnTime* start = nullptr;
            ASSERT_EQ(TnGetIdentityParam(read, TnIdentityParamTime, &start), 0);
            EXPECT_EQ(std::memcmp(start, &c.start, sizeof c.start), 0)
                << start->year << "-" << start->month << "-" << start->day << " " << start->hour << ":" << start->minute
                << ":" << start->second;
            // Reads the cached bytes directly, without an encoding call that might rebuild them.
            // The decoded identity must hold the input as it came.
            EXPECT_EQ(Bytes(read->encoding, read->encoding + read->encodingLength), encoding);
            TnEmailValidityInfo* validity = nullptr;
            ASSERT_EQ(TnGetIdentityParam(read, TnIdentityParam822EmailValidity, &validity), 0);
            EXPECT_STREQ(validity->address, "bob@example.com");
            // The validity read back must be the one stated for the decoding, since the encoding
            // holds nothing from which these three values could be recovered.
            EXPECT_EQ(std::memcmp(&validity->validityBase, &c.base, sizeof c.base), 0);
            EXPECT_EQ(validity->period, c.period);
            EXPECT_EQ(validity->segments, c.segments);
            // Under the validity it took, the decoded identity encodes to the same bytes again.
            TnIdentityObject* again = identity(*start, validity->validityBase, validity->period, validity->segments);
            EXPECT_EQ(Encode(again, TN_IDENTITY_ENCODING_V1), encodings[0]);
            EXPECT_EQ(Encode(again, TN_IDENTITY_ENCODING_V2), encodings[1]);

            // One second off the start: refused (every second starts a period of a second).
            const Bytes text = TimeText(c.start, versions[v]);
            uint32_t seconds = 0;
            ASSERT_EQ(TarnConvertTimeToSeconds(lib, &c.start, &seconds), 0);
            for (int delta : {-1, 1}) {
                TnTime off{};
                // The sum is unsigned, so adding -1 wraps round to seconds - 1. A start of
                // 2024-01-10 00:00:00 becomes 2024-01-09 23:59:59, which also changes the day in
                // the text.
                ASSERT_EQ(TarnSecondsToTnTime(seconds + delta, &off), 0);
                Bytes shifted = encoding;
                auto at = std::search(shifted.begin(), shifted.end(), text.begin(), text.end());
                ASSERT_NE(at, shifted.end());
                const Bytes offText = TimeText(off, versions[v]);
                std::copy(offText.begin(), offText.end(), at);
                SCOPED_TRACE(std::string(offText.begin(), offText.end()));
                decode(shifted, &c, c.period == 1 ? 0 : TN_ERROR_INVALID_ENCODING);
            }
            // With no validity stated, the default's.
            decode(encoding, nullptr, c.weekly ? 0 : TN_ERROR_INVALID_ENCODING);
        }
    }

    // The validity is stated on an empty identity only, never read back, and checked as the
    // e-mail Param checks it.
    TnEmailValidityInfo good{nullptr, {}, kDefaultBase, 3600, 1};
    TnEmailValidityInfo noPeriod{nullptr, {}, kDefaultBase, 0, 1};
    // Eight segments do not fit in 7 seconds: a segment would last 7 / 8, which is 0 in whole
    // seconds.
    TnEmailValidityInfo tooManySegments{nullptr, {}, kDefaultBase, 7, 8};
    TnEmailValidityInfo badBase{nullptr, {}, {2024, 2, 30, 0, 0, 0}, 3600, 1};
    TnIdentityObject* id = NewIdentity();
    EXPECT_EQ(TnSetIdentityParam(id, TnIdentityParamDecodingValidity, nullptr), TN_ERROR_INVALID_ASSOCIATED_INFO);
    EXPECT_EQ(TnSetIdentityParam(id, TnIdentityParamDecodingValidity, &noPeriod), TN_ERROR_INVALID_ASSOCIATED_INFO);
    EXPECT_EQ(TnSetIdentityParam(id, TnIdentityParamDecodingValidity, &tooManySegments),
              TN_ERROR_INVALID_ASSOCIATED_INFO);
    EXPECT_EQ(TnSetIdentityParam(id, TnIdentityParamDecodingValidity, &badBase), TN_ERROR_INVALID_ASSOCIATED_INFO);
    TnEmailValidityInfo* out = nullptr;
    EXPECT_EQ(TnGetIdentityParam(id, TnIdentityParamDecodingValidity, &out), TN_ERROR_INVALID_GET);
    // Has its address, validity and district already, so even a well-formed validity for decoding
    // is refused.
    TnIdentityObject* full = identity(kJan10, kDefaultBase, 604800, 7);
    EXPECT_EQ(TnSetIdentityParam(full, TnIdentityParamDecodingValidity, &good), TN_ERROR_INVALID_ID_OBJ);
}

// An identity holds one encoding at a time, kept under its version and the determine flag. A
// request that matches both is answered with the stored bytes, and any other replaces them. The
// steps depend on each other, as each one starts from the cache entry left by the one before.
TEST_F(EncodingTest, CacheRules)
{
    TnIdentityObject* id = Email("alice@example.com", kJan10, district);
    Bytes v1 = Encode(id, TN_IDENTITY_ENCODING_DEFAULT);
    // Marking the cached bytes shows which requests the cache answers.
    id->encoding[id->encodingLength - 1] ^= 1;
    Bytes marked = v1;
    marked.back() ^= 1;
    // The altered byte comes back, so version 1 was answered from the entry made by the default
    // request: the two share one key.
    EXPECT_EQ(Encode(id, TN_IDENTITY_ENCODING_V1), marked);
    Bytes v2 = Encode(id, TN_IDENTITY_ENCODING_V2);
    EXPECT_EQ(ToHex(v2), kV2);
    EXPECT_EQ(id->cachedVersion, TN_IDENTITY_ENCODING_V2);
    id->encoding[id->encodingLength - 1] ^= 1;
    // The unaltered bytes come back, so they were built afresh: the same version with another flag
    // is not a match.
    EXPECT_EQ(Encode(id, TN_IDENTITY_ENCODING_V2 | TN_IDENTITY_ENCODING_DETERMINE_FLAG), v2);  // part of the key
    EXPECT_EQ(id->encodingFlag, TN_IDENTITY_ENCODING_DETERMINE_FLAG);
    EXPECT_EQ(Encode(id, TN_IDENTITY_ENCODING_DEFAULT | TN_IDENTITY_ENCODING_DETERMINE_FLAG), v1);
    // A buffer one byte short keeps the fresh encoding cached and names the length.
    Bytes small(v2.size() - 1);
    uint32_t length = 0;
    // The small buffer is sized from version 2 while version 4 is requested, so the length
    // returned must be that of the new encoding and not a figure left from the cached one.
    EXPECT_EQ(TnEncodeIdentity(id, TN_IDENTITY_ENCODING_V4, nullptr, nullptr, nullptr, small.data(),
                               (uint32_t)small.size(), &length),
              TN_ERROR_BUFFER_TOO_SMALL);
    EXPECT_EQ(length, Hex(kV4).size());
    EXPECT_EQ(id->cachedVersion, TN_IDENTITY_ENCODING_V4);

    // Zero is refused and does not stand for the default, which has a constant of its own.
    for (uint32_t bad : {0u, 3u, 5u, 8u, 254u, 256u}) {
        EXPECT_EQ(TnEncodeIdentity(id, bad, nullptr, nullptr, nullptr, nullptr, 0, &length), TN_ERROR_INVALID_INPUT)
            << bad;
    }
    EXPECT_EQ(TnEncodeIdentity(nullptr, 1, nullptr, nullptr, nullptr, nullptr, 0, &length), TN_ERROR_NULL_ARG);
    EXPECT_EQ(TnEncodeIdentity(id, 1, nullptr, nullptr, nullptr, nullptr, 0, nullptr), TN_ERROR_NULL_ARG);
    // The cast hides the wrong type from the compiler, so the call itself must tell a district
    // from an identity and refuse it.
    EXPECT_EQ(TnEncodeIdentity(reinterpret_cast<TnIdentityObject*>(district), 1, nullptr, nullptr, nullptr, nullptr, 0,
                               &length),
              TN_ERROR_INVALID_ID_OBJ);
}

// Takes away one requirement at a time, each with its own status: the e-mail identity, the
// district, the district's parameters, and its support for the e-mail schema.
TEST_F(EncodingTest, WhatTheDistrictMustOffer)
{
    uint32_t length = 0;
    TnIdentityObject* noEmail = NewIdentity();
    EXPECT_EQ(TnEncodeIdentity(noEmail, 1, nullptr, nullptr, nullptr, nullptr, 0, &length), TN_ERROR_INVALID_ID_OBJ);
    // No district: it cannot be determined without storage or transport.
    TnIdentityObject* lonely = Email("alice@example.com", kJan10);
    EXPECT_EQ(TnEncodeIdentity(lonely, 1, nullptr, nullptr, nullptr, nullptr, 0, &length), TN_ERROR_NO_TRANSPORT_CTX);
    // The failed attempt to determine a district must not leave a partly made one attached.
    EXPECT_EQ(lonely->district, nullptr);
    TnIdentityObject* noParams = Email("alice@example.com", kJan10, NewDistrict("example.com#1", false));
    EXPECT_EQ(TnEncodeIdentity(noParams, 1, nullptr, nullptr, nullptr, nullptr, 0, &length), TN_ERROR_UNKNOWN_DISTRICT);

    // Built by hand to have a name and parameters but no schema, so that the missing schema is the
    // one thing left to fail on.
    TnDistrictObject* noSchema = nullptr;
    ASSERT_EQ(TnCreateDistrictObject(lib, nullptr, nullptr, &noSchema), 0);
    // Given to the fixture's list straight after it is created, before the assertions below, which
    // leave the test at once when they fail.
    districts.push_back(noSchema);
    ASSERT_EQ(TnSetDistrictParam(noSchema, TnDistrictParamQualifiedName, const_cast<char*>("example.com#1")), 0);
    ASSERT_EQ(TarnDistrictAddParameterSet(noSchema, ToyBfParams()), 0);
    TnIdentityObject* unsupported = Email("alice@example.com", kJan10, noSchema);
    EXPECT_EQ(TnEncodeIdentity(unsupported, 1, nullptr, nullptr, nullptr, nullptr, 0, &length),
              TN_ERROR_SCHEMA_UNSUPPORTED_BY_DIST);
    EXPECT_EQ(unsupported->encoding, nullptr);
}

TEST_F(EncodingTest, ShortestLengthsForLongAddresses)
{
    // The address has 150 + 12 = 162 bytes. That takes the content past 127, the most a single
    // length byte can state, but keeps it below 256.
    std::string address = std::string(150, 'a') + "@example.com";
    TnIdentityObject* id = Email(address, kJan10, district);
    Bytes v2 = Encode(id, TN_IDENTITY_ENCODING_V2);
    // An ASSERT, because the lines below index into the bytes.
    ASSERT_GT(v2.size(), 130u);
    EXPECT_EQ(v2[0], 0x30);
    EXPECT_EQ(v2[1], 0x81);  // content of 128 to 255 bytes: one length byte after 0x81
    // The third byte states the content length. The 3 added to it are the tag, 0x81 and the length
    // byte itself.
    EXPECT_EQ(v2[2] + 3u, v2.size());
    std::string parsed;
    EXPECT_EQ(RunAsn1Parse(v2, &parsed), 0) << parsed;
    TnIdentityObject* back = Decode(v2);
    TnIdentityCommonName* cn = nullptr;
    ASSERT_EQ(TnGetIdentityParam(back, TnIdentityParamCommonName, &cn), 0);
    EXPECT_EQ(cn->length, address.size());
    Bytes v1 = Encode(Email(std::string(300, 'b') + "@example.com", kJan10, district), TN_IDENTITY_ENCODING_V1);
    // A 312-byte address takes the content past 255, so two length bytes follow 0x82.
    EXPECT_EQ(v1[1], 0x82);
}

// Version 4 stores the serial as an integer apart from the name, and the reader has to join the
// two again with '#'.
TEST_F(EncodingTest, VersionFourNamesTheSerial)
{
    TnDistrictObject* big = NewDistrict("abcd#5");
    Bytes v4 = Encode(Email("alice@example.com", kJan10, big), TN_IDENTITY_ENCODING_V4);
    EXPECT_EQ(DistrictOf(v4), "abcd#5");
    uint32_t length = 0;
    EXPECT_EQ(TnDecodeIdentityDistrict(lib, v4.data(), (uint32_t)v4.size(), nullptr, 0, &length),
              TN_ERROR_BUFFER_TOO_SMALL);
    // Six characters of "abcd#5" and the closing NUL.
    EXPECT_EQ(length, 7u);
    // A serial with its top bit set takes a leading zero byte.
    TnDistrictObject* high = NewDistrict("example.com#200");
    Bytes v4High = Encode(Email("alice@example.com", kJan10, high), TN_IDENTITY_ENCODING_V4);
    EXPECT_NE(ToHex(v4High).find("02020"
                                 "0C8"),
              std::string::npos);
    EXPECT_EQ(DistrictOf(v4High), "example.com#200");
}

TEST_F(EncodingTest, DecodingRules)
{
    // Extra bytes after the element: only the element is kept.
    Bytes withTail = Hex(kV2);
    withTail.push_back(0x00);
    withTail.push_back(0xFF);
    TnIdentityObject* id = Decode(withTail);
    // The cached length must leave out the two extra bytes, or the identity would later hand them
    // out as part of its encoding.
    EXPECT_EQ(id->encodingLength, Hex(kV2).size());
    // Only into an empty identity.
    TnSchemaDecoder decoders[] = {TnIdentitySchemaDecode822Email};
    Bytes v2 = Hex(kV2);
    EXPECT_EQ(TnDecodeIdentity(v2.data(), (uint32_t)v2.size(), decoders, 1, nullptr, id), TN_ERROR_INVALID_ID_OBJ);
    // An address alone, without a district, already makes an identity non-empty.
    TnIdentityObject* withEmail = Email("x@y.z", kJan10);
    EXPECT_EQ(TnDecodeIdentity(v2.data(), (uint32_t)v2.size(), decoders, 1, nullptr, withEmail),
              TN_ERROR_INVALID_ID_OBJ);
    // No decoders at all.
    TnIdentityObject* fresh = NewIdentity();
    EXPECT_EQ(TnDecodeIdentity(v2.data(), (uint32_t)v2.size(), nullptr, 0, nullptr, fresh),
              TN_ERROR_NO_SCHEMA_DECODERS);
    EXPECT_EQ(TnDecodeIdentity(nullptr, 0, decoders, 1, nullptr, fresh), TN_ERROR_NULL_ARG);
    // A null entry is skipped.
    TnSchemaDecoder withGap[] = {nullptr, TnIdentitySchemaDecode822Email};
    uint32_t index = 0;
    EXPECT_EQ(TnDecodeIdentity(v2.data(), (uint32_t)v2.size(), withGap, 2, &index, fresh), 0);
    // The index is the position in the caller's array, with the null entry counted.
    EXPECT_EQ(index, 1u);
}

// Malformed encodings: each is refused with its status and leaves the identity empty.
TEST_F(EncodingTest, MalformedEncodingsChangeNothing)
{
    std::string v2 = kV2;
    // Replaces the first match in the hex text. A pattern that is not found fails the test, so an
    // encoding cannot slip through unchanged after the golden bytes are edited.
    auto replace = [](std::string s, const std::string& from, const std::string& to) {
        size_t at = s.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return s.replace(at, from.size(), to);
    };
    // The statuses follow a pattern. Broken structure, a NUL inside a string and a time that
    // starts no period give TN_ERROR_INVALID_ENCODING. Well-formed values that make no sense, such
    // as month 13 or an address without '@', give TN_ERROR_INVALID_ASSOCIATED_INFO. An unfamiliar
    // schema identifier has its own status. Where a row lengthens a field by one byte, it also
    // raises the outer length from 49 to 4A, so that the leading zero is the only thing wrong.
    struct Case {
        std::string hex;
        int status;
    } cases[] = {
        {"30", TN_ERROR_INVALID_ENCODING},
        {v2.substr(0, v2.size() - 2), TN_ERROR_INVALID_ENCODING},      // truncated
        {"31" + v2.substr(2), TN_ERROR_INVALID_ENCODING},              // not a SEQUENCE
        {replace(v2, "020102", "020103"), TN_ERROR_INVALID_ENCODING},  // version 3
        {replace(v2, "060A6086480186FD1E020101", "065578A38A7F25B329420AE9"), TN_ERROR_UNKNOWN_SCHEMA},
        {replace(v2, "3230323430313037", "3230323431333037"), TN_ERROR_INVALID_ASSOCIATED_INFO},  // month 13
        {replace(v2, "0C0E6578616D706C652E636F6D2331323034", "0C0E0799BF2D3D1463107DD54D029E7A1466"),
         TN_ERROR_INVALID_ASSOCIATED_INFO},  // serial "1."
        {replace(v2, "0C0E6578616D706C652E636F6D2331323034", "0C9A9497C29A6CCEF47BB997B768121F12C4"),
         TN_ERROR_INVALID_ASSOCIATED_INFO},  // control char
        {replace(v2, "0C0E6578616D706C652E636F6D2331323034", "0C73E4580639AAA34E997A2A7FB1F0E2961A"),
         TN_ERROR_INVALID_ENCODING},  // NUL
        {replace(v2, "616C696365406578616D706C652E636F6D", "6117A759667EE95CDCE6F2B30C5997DCB2"),
         TN_ERROR_INVALID_ENCODING},  // NUL in address
        {replace(v2, "616C696365406578616D706C652E636F6D", "618932739CC550B620FFBDDDA2FBC35DBD"),
         TN_ERROR_INVALID_ASSOCIATED_INFO},                                // no '@'
        {replace(v2, "3049", "30FF"), TN_ERROR_INVALID_ENCODING},          // oversized length
        {replace(v2, "3049", "3084FFFFFF49"), TN_ERROR_INVALID_ENCODING},  // huge length
        {replace(kV1, "0C096E6F744265666F7265", "0C0115F48D510C35B24A"), TN_ERROR_INVALID_ENCODING},
        {replace(kV1, "040D323430313037303030303030", "040C3234303130373030303030"), TN_ERROR_INVALID_ENCODING},
        {replace(kV1, "300C060A6086480186FD1E020101", "3000"), TN_ERROR_INVALID_ENCODING},
        // Forms the template decoder takes but DER does not: the identity would not answer its own bytes.
        {replace(kV1, "300C060A6086480186FD1E020101", "10FD2391FF249441B7DBA8741162"), TN_ERROR_INVALID_ENCODING},
        {replace(replace(v2, "3049", "304A"), "020102", "02020002"), TN_ERROR_INVALID_ENCODING},
        {replace(v2, "3049", "308149"), TN_ERROR_INVALID_ENCODING},
        // Times that are not the start of one of alice's weekly key periods (each begins on a
        // Sunday), which no encoder writes.
        {replace(v2, "32303234303130373030303030305A", "32303234303130373032303030305A"), TN_ERROR_INVALID_ENCODING},
        {replace(v2, "32303234303130373030303030305A", "32303234303130383030303030305A"), TN_ERROR_INVALID_ENCODING},
        {replace(v2, "32303234303130373030303030305A", "32303234303130363030303030305A"), TN_ERROR_INVALID_ENCODING},
        {replace(v2, "32303234303130373030303030305A", "32303234303130363233353935395A"), TN_ERROR_INVALID_ENCODING},
        {replace(v2, "32303234303130373030303030305A", "32303234303531353132333435365A"), TN_ERROR_INVALID_ENCODING},
        {replace(v2, "32303234303130373030303030305A", "32303439313233313030303030305A"), TN_ERROR_INVALID_ENCODING},
        {replace(v2, "32303234303130373030303030305A", "31393935303330353030303030305A"), TN_ERROR_INVALID_ENCODING},
        {replace(kV1, "3234303130373030303030305A", "3234303130373030303030315A"), TN_ERROR_INVALID_ENCODING},
        {replace(kV1, "3234303130373030303030305A", "3234303531353132333435365A"), TN_ERROR_INVALID_ENCODING},
        {replace(kV1, "3234303130373030303030305A", "3439313233313030303030305A"), TN_ERROR_INVALID_ENCODING},
        {replace(kV4, "02010C", "0201FF"), TN_ERROR_INVALID_ENCODING},          // negative serial
        {replace(kV4, "02010C", "020500FFFFFFFF"), TN_ERROR_INVALID_ENCODING},  // version 4 anyway
    };
    for (const Case& c : cases) {
        Bytes bytes = Hex(c.hex);
        TnIdentityObject* id = NewIdentity();
        TnSchemaDecoder decoders[] = {TnIdentitySchemaDecode822Email};
        EXPECT_EQ(TnDecodeIdentity(bytes.data(), (uint32_t)bytes.size(), decoders, 1, nullptr, id), c.status) << c.hex;
        EXPECT_EQ(TarnIsIdentityObjectEmpty(id), 0) << c.hex;
        // Checked apart from emptiness, because some of these inputs fail only after the schema or
        // the district name has been read.
        EXPECT_EQ(id->schema, nullptr);
        EXPECT_EQ(id->district, nullptr);
    }
    // The e-mail decoder refuses version 4 whatever the serial is. Only the district reader, which
    // accepts the unaltered version 4 bytes, shows that the negative serial itself is refused.
    Bytes negative = Hex(replace(kV4, "02010C", "0201FF"));
    uint32_t length = 0;
    EXPECT_EQ(TnDecodeIdentityDistrict(lib, negative.data(), (uint32_t)negative.size(), nullptr, 0, &length),
              TN_ERROR_INVALID_ENCODING);
    Bytes big = Hex(replace(kV4, "02010C", "02050100000000"));
    EXPECT_EQ(TnDecodeIdentityDistrict(lib, big.data(), (uint32_t)big.size(), nullptr, 0, &length),
              TN_ERROR_INVALID_ENCODING);
    EXPECT_EQ(TnDecodeIdentityDistrict(nullptr, big.data(), 4, nullptr, 0, &length), TN_ERROR_NULL_ARG);
    EXPECT_EQ(TnDecodeIdentityDistrict(reinterpret_cast<TnLibCtx*>(mp), big.data(), 4, nullptr, 0, &length),
              TN_ERROR_INVALID_LIB_CTX);
}

TEST_F(EncodingTest, SchemaIdentifierRegistration)
{
    // Zeroed, because a slot with null data counts as free, and the second one must still look
    // that way after the first registration.
    TnItem slots[2] = {};
    TnSchemaOidList list{slots, 2};
    TnIdentityObject* id = NewIdentity();
    EXPECT_EQ(TnIdentitySchemaDecode822Email(id, &list, TN_SCHEMA_REGISTER_OID), 0);
    // Registering again finds the identifier already listed and succeeds without using the second
    // slot.
    EXPECT_EQ(TnIdentitySchemaDecode822Email(id, &list, TN_SCHEMA_REGISTER_OID), 0);
    EXPECT_EQ(slots[0].len, 10u);
    EXPECT_EQ(slots[1].data, nullptr);
    unsigned char other[3] = {0x2A, 0x03, 0x04};
    EXPECT_EQ(TarnCopyOidToList(lib, other, 3, slots, 2), 0);
    // The list is full by now, but an identifier that is already in it needs no slot. The third,
    // new one below has nowhere to go and is refused.
    EXPECT_EQ(TarnCopyOidToList(lib, kTarnEmailSchemaOid, 10, slots, 2), 0);
    unsigned char third[3] = {0x2A, 0x03, 0x05};
    EXPECT_EQ(TarnCopyOidToList(lib, third, 3, slots, 2), TN_ERROR_INVALID_INPUT);
    // The slots hold copies made by the library, not pointers to the arrays above, and freeing
    // them is left to the owner of the list.
    for (TnItem& s : slots) TnFree(lib, &s.data);
    EXPECT_EQ(TnIdentitySchemaDecode822Email(id, nullptr, 999), TN_ERROR_INVALID_TYPE);
}

}  // namespace
