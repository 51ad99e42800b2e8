// Parameter objects sharing scheme contexts through the cache; export, import, delete; threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <thread>
#include <vector>

#include "crypto/algorithms/ibe/ops/ibeobj.h"
#include "crypto/ibecache/ibecache.h"
#include "fakescheme.h"
#include "tn/error.h"
#include "tn/libctx.h"
#include "tn/memory.h"
#include "tn/mpint.h"
#include "tn/parameter.h"
#include "tn/thread.h"

namespace {

using fakescheme::Bytes;

// Owns the coordinate octets that the TnIBEPoint values in these tests point into, so a Point has
// to outlive every info record and every set call built from it.
struct Point {
    Bytes x, y;
};

// On the test curve y^2 = x^3 + 1 with p = 11 mod 12, cubing is one to one modulo p, so a y picks
// exactly one x. That is why a small number such as 5 or 7 is enough to name a point.
Point MakePoint(unsigned long y)
{
    Point pt;
    fakescheme::PointFromY(y, &pt.x, &pt.y);
    return pt;
}

// Nothing is copied: the result holds pointers into pt. The non-const reference also stops a
// caller from passing a temporary, whose octets would be gone before the library reads them. The
// leading 0 is the reserved word, which must stay zero or the record is refused.
TnIBEPoint Full(Point& pt)
{
    return {0, {pt.x.data(), (uint32_t)pt.x.size()}, {pt.y.data(), (uint32_t)pt.y.size()}};
}

// x only, in compressed form (form octet from y's parity).
struct Compressed {
    // Holds the form octet followed by x, one octet more than p has. For y = 5 or y = 7 the last
    // bit is 1, so the form octet is 2 + 1 = 3; an even y gives 2.
    Bytes c;
    explicit Compressed(const Point& pt)
    {
        c.reserve(pt.x.size() + 1);
        c.push_back(static_cast<unsigned char>(2 + (pt.y.back() & 1)));
        c.insert(c.end(), pt.x.begin(), pt.x.end());
    }
    // The y item stays empty, which leaves it to the library to work out y from x and the parity
    // in the form octet. The item points into this object, so keep the Compressed alive until the
    // set call has returned.
    TnIBEPoint Get() { return {0, {c.data(), (uint32_t)c.size()}, {nullptr, 0}}; }
};

// Every test starts with a library context that carries an error context, an OpenSSL math context
// and an empty cache. Parameter objects made by NewParams reach the cache through that library
// context, while the tests call the cache's own functions directly to look at entries and use
// counts. The fake scheme's counters show how many contexts were really built and whether all of
// them were freed.
class IbeCacheTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The multithreaded implementation is chosen for the whole fixture because the last test
        // uses this one context from eight threads.
        ASSERT_EQ(0, TnCreateLibCtx(TnMemoryImplWin32, nullptr, TnThreadImplWin32Multi, nullptr, &ctx));
        ASSERT_EQ(0, TnCreateErrorCtx(ctx, TnErrorCtxImplBasic, nullptr, &errorCtx));
        ASSERT_EQ(0, TnSetLibCtxParam(ctx, TnLibCtxParamErrorCtx, errorCtx));
        ASSERT_EQ(0, TnCreateMpIntCtx(ctx, TnMpIntImplOpenSSL, nullptr, &mp));
        // The math context has to be in place before any parameters are set, since point checks
        // and the completion of compressed points need arithmetic modulo p.
        ASSERT_EQ(0, TnSetLibCtxParam(ctx, TnLibCtxParamMpCtx, mp));
        ASSERT_EQ(0, TnCreateIBECacheCtx(ctx, TnIBECacheCtxImplBasic, nullptr, &cache));
        ASSERT_EQ(0, TnSetLibCtxParam(ctx, TnLibCtxParamIBECacheCtx, cache));
        p = fakescheme::P();
        q = fakescheme::Q();
        base = MakePoint(5);
        pub = MakePoint(7);
        // The counter is global to the process and keeps the builds of earlier tests, so it is
        // reset here for the exact counts below to hold.
        fakescheme::gBuilds = 0;
    }
    void TearDown() override
    {
        TnDestroyIBECacheCtx(&cache);
        TnDestroyMpIntCtx(&mp);
        TnDestroyErrorCtx(&errorCtx);
        TnDestroyLibCtx(&ctx);
        // This is the leak check for every test: once the cache and the contexts are gone, no
        // scheme context may be alive. It has to come after the destroy calls, because unused
        // entries keep their contexts until the cache itself goes.
        EXPECT_EQ(0, fakescheme::gLive.load());
    }

    // The record points into the fixture's p, q, base and pub, so it can be copied and changed
    // field by field without touching them. A test that swaps in another point must keep that
    // point alive itself.
    TnBFType1IBEParamsInfo Bf()
    {
        return {{p.data(), (uint32_t)p.size()}, {q.data(), (uint32_t)q.size()}, Full(base), Full(pub)};
    }

    // With a status pointer the caller expects a possible refusal and gets the code; without one a
    // refusal fails the test. The object is returned in both cases, so the caller destroys it even
    // when the set failed. EXPECT is used since ASSERT cannot return from a function with a
    // result.
    TnParameterObject* NewParams(TnParamFunction param, void* info, int* status = nullptr)
    {
        TnParameterObject* obj = nullptr;
        EXPECT_EQ(0, TnCreateParameterObject(ctx, nullptr, nullptr, &obj));
        int s = TnSetParameterParam(obj, param, info);
        if (status)
            *status = s;
        else
            EXPECT_EQ(0, s);
        return obj;
    }

    uint32_t Entries()
    {
        uint32_t n = 0;
        EXPECT_EQ(0, cache->entryCount(cache, &n));
        return n;
    }

    TnLibCtx* ctx = nullptr;
    TnErrorCtx* errorCtx = nullptr;
    TnMpIntCtx* mp = nullptr;
    TnIBECacheCtx* cache = nullptr;
    // These are members rather than locals of SetUp because the records from Bf point into them
    // for the length of a test.
    Bytes p, q;
    Point base, pub;
};

TEST_F(IbeCacheTest, EqualParametersShareOneContextEvenFromCompressedPoints)
{
    TnBFType1IBEParamsInfo full = Bf();
    TnParameterObject* a = NewParams(TnParameterParamBFType1IBEParams, &full);
    // Same two points as in the first object, but given as form octet and x. The lookup must come
    // out at the same entry, so the key cannot depend on how the caller wrote the points.
    Compressed cb(base), cp(pub);
    TnBFType1IBEParamsInfo compressed = Bf();
    compressed.basePoint = cb.Get();
    compressed.pubPoint = cp.Get();
    TnParameterObject* b = NewParams(TnParameterParamBFType1IBEParams, &compressed);
    EXPECT_EQ(1, fakescheme::gBuilds.load());
    EXPECT_EQ(TarnParameterSchemeCtx(a), TarnParameterSchemeCtx(b));
    EXPECT_EQ(1u, Entries());
    // Two separate set calls hold one use each, although only one context was built.
    EXPECT_EQ(2u, cache->cache->head->useCount);

    // The get completes the compressed points: full x and the computed y.
    TnBFType1IBEParamsInfo* got = nullptr;
    // Object b was never given a y, so a y equal to pub.y here can only have been computed from x
    // and the parity.
    ASSERT_EQ(0, TnGetParameterParam(b, TnParameterParamBFType1IBEParams, &got));
    EXPECT_EQ(pub.x, Bytes(got->pubPoint.x.data, got->pubPoint.x.data + got->pubPoint.x.len));
    EXPECT_EQ(pub.y, Bytes(got->pubPoint.y.data, got->pubPoint.y.data + got->pubPoint.y.len));
    TnBFType1IBECurveInfo* curve = nullptr;
    // A full parameter set also answers for its curve part, but not for the other scheme's
    // parameters, which are refused.
    EXPECT_EQ(0, TnGetParameterParam(b, TnParameterParamBFType1IBECurve, &curve));
    TnBBType1IBEParamsInfo* bb = nullptr;
    EXPECT_EQ(TN_ERROR_INVALID_GET, TnGetParameterParam(b, TnParameterParamBBType1IBEParams, &bb));

    // A clone finds the same context again.
    TnParameterObject* c = nullptr;
    ASSERT_EQ(0, TnCloneObject(a, &c));
    EXPECT_EQ(TarnParameterSchemeCtx(a), TarnParameterSchemeCtx(c));
    EXPECT_EQ(1, fakescheme::gBuilds.load());

    TnDestroyParameterObject(&a);
    TnDestroyParameterObject(&b);
    TnDestroyParameterObject(&c);
    ASSERT_EQ(1u, Entries());
    EXPECT_EQ(0u, cache->cache->head->useCount);  // no eviction: the entry stays

    // A different public point is a different district.
    Point other = MakePoint(11);
    TnBFType1IBEParamsInfo diff = Bf();
    // Same curve and base point, only the public point changes from y = 7 to y = 11, and that
    // alone must lead to a second entry.
    diff.pubPoint = Full(other);
    TnParameterObject* d = NewParams(TnParameterParamBFType1IBEParams, &diff);
    EXPECT_EQ(2u, Entries());
    TnDestroyParameterObject(&d);

    // A curve alone never enters the cache.
    TnBFType1IBECurveInfo curveInfo{{p.data(), (uint32_t)p.size()}, {q.data(), (uint32_t)q.size()}, Full(base)};
    TnParameterObject* e = NewParams(TnParameterParamBFType1IBECurve, &curveInfo);
    EXPECT_EQ(2u, Entries());
    TnDestroyParameterObject(&e);
}

// The four objects use the same p, q, base point and alpha. The second changes only beta, the
// third only gamma, and the fourth repeats the first, so four sets must give three entries and
// three builds. A key without beta or gamma would hand one district the context of another.
TEST_F(IbeCacheTest, BbDistrictsDifferingOnlyInBetaOrGammaDoNotShare)
{
    Point alpha = MakePoint(13), beta = MakePoint(17), gamma = MakePoint(19), other = MakePoint(23);
    TnBBType1IBEParamsInfo one{{p.data(), (uint32_t)p.size()},
                               {q.data(), (uint32_t)q.size()},
                               Full(base),
                               Full(alpha),
                               Full(beta),
                               Full(gamma)};
    TnBBType1IBEParamsInfo betaDiffers = one;
    betaDiffers.beta = Full(other);
    TnBBType1IBEParamsInfo gammaDiffers = one;
    gammaDiffers.gamma = Full(other);
    TnParameterObject* a = NewParams(TnParameterParamBBType1IBEParams, &one);
    TnParameterObject* b = NewParams(TnParameterParamBBType1IBEParams, &betaDiffers);
    TnParameterObject* c = NewParams(TnParameterParamBBType1IBEParams, &gammaDiffers);
    TnParameterObject* d = NewParams(TnParameterParamBBType1IBEParams, &one);
    EXPECT_NE(TarnParameterSchemeCtx(a), TarnParameterSchemeCtx(b));
    EXPECT_NE(TarnParameterSchemeCtx(a), TarnParameterSchemeCtx(c));
    EXPECT_NE(TarnParameterSchemeCtx(b), TarnParameterSchemeCtx(c));
    EXPECT_EQ(TarnParameterSchemeCtx(a), TarnParameterSchemeCtx(d));
    EXPECT_EQ(3u, Entries());
    EXPECT_EQ(3, fakescheme::gBuilds.load());
    for (TnParameterObject** o : {&a, &b, &c, &d}) TnDestroyParameterObject(o);
}

// Big-endian a + b, one octet wider.
Bytes AddBytes(const Bytes& a, const Bytes& b)
{
    // The extra octet takes the final carry, so the sum never overflows. For FF + 02 the first
    // step gives 0x101, which stores 01 and carries 1, and the second stores 01: the result is 01
    // 01.
    Bytes out(std::max(a.size(), b.size()) + 1, 0);
    unsigned carry = 0;
    for (size_t i = 0; i < out.size(); ++i) {
        unsigned s = carry;
        if (i < a.size()) s += a[a.size() - 1 - i];
        if (i < b.size()) s += b[b.size() - 1 - i];
        out[out.size() - 1 - i] = static_cast<unsigned char>(s);
        carry = s >> 8;
    }
    return out;
}

TEST_F(IbeCacheTest, ParameterRecordsAreCheckedBeforeAnythingIsBuilt)
{
    // With the 21-octet p, longY has 22 octets and longX has 23. A compressed x may have 22, one
    // form octet plus 21, so both are one octet over their limit.
    Bytes longY(p.size() + 1, 1), longX(p.size() + 2, 2);
    // y + p names the same residue but is not below p; y + 2 keeps the parity but is another point.
    Bytes yPlusP = AddBytes(pub.y, p), yPlusTwo = AddBytes(pub.y, Bytes{2});
    // 7 + 2 = 9 has the same parity as 7, so a check that compares only the parity of y with x
    // would let it through. The carry octet is dropped to bring the value back to the width of p.
    yPlusTwo.erase(yPlusTwo.begin());
    // p has 167 bits in 21 octets, so its top bit is free and p + 7 still fits. Without its zero
    // octet the value has a legal length, and only a comparison with p can turn it down.
    ASSERT_EQ(0, yPlusP[0]);  // as wide as p
    yPlusP.erase(yPlusP.begin());
    struct Case {
        const char* name;
        TnIBEPoint point;
    } cases[] = {
        {"neither coordinate", {0, {nullptr, 0}, {nullptr, 0}}},
        {"reserved word", {1, {base.x.data(), (uint32_t)base.x.size()}, {base.y.data(), (uint32_t)base.y.size()}}},
        {"y longer than p", {0, {nullptr, 0}, {longY.data(), (uint32_t)longY.size()}}},
        {"compressed x longer than p + 1", {0, {longX.data(), (uint32_t)longX.size()}, {nullptr, 0}}},
        {"y of another point", {0, {pub.x.data(), (uint32_t)pub.x.size()}, {base.y.data(), (uint32_t)base.y.size()}}},
        {"y not below p", {0, {nullptr, 0}, {yPlusP.data(), (uint32_t)yPlusP.size()}}},
        {"y not below p with x", {0, {pub.x.data(), (uint32_t)pub.x.size()}, {yPlusP.data(), (uint32_t)yPlusP.size()}}},
        {"y of the right parity off the point",
         {0, {pub.x.data(), (uint32_t)pub.x.size()}, {yPlusTwo.data(), (uint32_t)yPlusTwo.size()}}},
        {"x not below p", {0, {yPlusP.data(), (uint32_t)yPlusP.size()}, {pub.y.data(), (uint32_t)pub.y.size()}}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        TnBFType1IBEParamsInfo info = Bf();
        // All other fields stay valid, so a refusal can only come from the public point under
        // test.
        info.pubPoint = c.point;
        int status = 0;
        TnParameterObject* obj = NewParams(TnParameterParamBFType1IBEParams, &info, &status);
        EXPECT_EQ(TN_ERROR_INVALID_ASSOCIATED_INFO, status);
        TnDestroyParameterObject(&obj);
    }
    // Nine refused records and no build: the checks run before the costly context is made.
    EXPECT_EQ(0, fakescheme::gBuilds.load());
    // The same record with a good public point is accepted, which shows that the refusals above
    // came from the points. The second set is then refused because an object takes its parameters
    // once.
    TnBFType1IBEParamsInfo info = Bf();
    TnParameterObject* obj = NewParams(TnParameterParamBFType1IBEParams, &info);
    EXPECT_EQ(TN_ERROR_INVALID_SET, TnSetParameterParam(obj, TnParameterParamBFType1IBEParams, &info));
    TnDestroyParameterObject(&obj);
}

TEST_F(IbeCacheTest, ExportImportRoundTripAndRefusals)
{
    TnBFType1IBEParamsInfo full = Bf();
    TnParameterObject* a = NewParams(TnParameterParamBFType1IBEParams, &full);
    uint32_t length = 0;
    // A null buffer of length 0 asks for the size, which comes back in length along with the error
    // code.
    ASSERT_EQ(TN_ERROR_BUFFER_TOO_SMALL, cache->getEntry(cache, 0, nullptr, 0, &length));
    // With n = 21 and m = 20, k is 169. The entry is a 14-octet header, the 125-octet reference
    // (p, q and four coordinates) and 2k = 338 table values of n octets: 14 + 125 + 7098 = 7237,
    // the same as 14 + 20 + 343 * 21.
    size_t n = p.size(), m = q.size(), k = 8 * n + 1;
    EXPECT_EQ(14 + m + (2 * k + 5) * n, length);
    Bytes exported(length);
    ASSERT_EQ(TN_ERROR_BUFFER_TOO_SMALL, cache->getEntry(cache, 0, exported.data(), length - 1, &length));
    ASSERT_EQ(0, cache->getEntry(cache, 0, exported.data(), length, &length));
    EXPECT_EQ(0x0B, exported[0]);
    EXPECT_EQ(0xF1, exported[1]);
    EXPECT_EQ(TN_ERROR_NO_ELEMENT_AT_INDEX, cache->getEntry(cache, 1, exported.data(), length, &length));

    uint32_t type = 0, refLength = 0;
    const unsigned char* ref = nullptr;
    ASSERT_EQ(0, cache->parseEntry(ctx, nullptr, exported.data(), exported.size(), &type, &ref, &refLength));
    EXPECT_EQ(0x0BF1u, type);
    EXPECT_EQ(n + m + 4 * n, refLength);
    // 13 octets are one short of the header. The call is given the same output variables, and ref
    // and refLength are still used in the comparison below, so a failed parse must leave them as
    // they were.
    EXPECT_EQ(TN_ERROR_GET_INFO_UNAVAILABLE,
              cache->parseEntry(ctx, nullptr, exported.data(), 13, &type, &ref, &refLength));

    // Into an empty cache of another library context.
    TnIBECacheCtx* other = nullptr;
    // This cache is not set on the library context, so parameter objects do not find it and its
    // contents come from setEntry alone.
    ASSERT_EQ(0, TnCreateIBECacheCtx(ctx, TnIBECacheCtxImplBasic, nullptr, &other));
    // The start value 99 makes sure that an index of 0 was really written by the call.
    uint32_t index = 99;
    ASSERT_EQ(0, other->setEntry(other, mp, exported.data(), exported.size(), &index));
    EXPECT_EQ(0u, index);
    ASSERT_NE(nullptr, other->cache->head);
    EXPECT_EQ(0u, other->cache->head->useCount);
    EXPECT_EQ(Bytes(ref, ref + refLength), Bytes(other->cache->head->reference,
                                                 other->cache->head->reference + other->cache->head->referenceLength));
    Bytes again(length);
    ASSERT_EQ(0, other->getEntry(other, 0, again.data(), again.size(), &length));
    EXPECT_EQ(exported, again);  // tables came along
    // Importing the same entry again finds the one already there and returns its index, so the
    // count stays at 1.
    ASSERT_EQ(0, other->setEntry(other, mp, exported.data(), exported.size(), &index));
    EXPECT_EQ(0u, index);
    uint32_t count = 0;
    other->entryCount(other, &count);
    EXPECT_EQ(1u, count);

    // One octet less than the sizes in the header add up to. The refused imports each work on a
    // copy, since exported itself is needed intact for the next case.
    Bytes shortByOne(exported.begin(), exported.end() - 1);
    EXPECT_EQ(TN_ERROR_INVALID_SET, other->setEntry(other, mp, shortByOne.data(), shortByOne.size(), &index));
    Bytes badType = exported;
    badType[1] = 0xF2;
    EXPECT_EQ(TN_ERROR_INVALID_SET, other->setEntry(other, mp, badType.data(), badType.size(), &index));
    Bytes hugeK = exported;
    hugeK[10] = 0xFF;  // k announces far more tables than the entry holds
    EXPECT_EQ(TN_ERROR_INVALID_SET, other->setEntry(other, mp, hugeK.data(), hugeK.size(), &index));
    // A public-point y other than the point's own (same parity) would file the context under a key
    // that no lookup makes: refused, and nothing is added.
    Bytes otherY = exported;
    // The index is 14 + 125 - 1 = 138, the last octet of the reference and so of the public
    // point's y. Flipping bit 1 turns 7 into 5: still odd, still below p, but no longer the y that
    // belongs to the stored x.
    otherY[14 + n + m + 4 * n - 1] ^= 2;
    EXPECT_EQ(TN_ERROR_INVALID_SET, other->setEntry(other, mp, otherY.data(), otherY.size(), &index));
    other->entryCount(other, &count);
    EXPECT_EQ(1u, count);
    TnDestroyIBECacheCtx(&other);
    TnDestroyParameterObject(&a);
}

TEST_F(IbeCacheTest, DeletingAnEntryInUseIsRefused)
{
    TnBFType1IBEParamsInfo full = Bf();
    TnParameterObject* a = NewParams(TnParameterParamBFType1IBEParams, &full);
    // The parameter object holds a use of entry 0, and deleting it now would free a context that
    // the object still points to. Index 1 is past the end and gives a different error, so callers
    // can tell the two apart.
    EXPECT_EQ(TN_ERROR_INVALID_DELETE, cache->deleteEntry(cache, 0));
    EXPECT_EQ(TN_ERROR_NO_ELEMENT_AT_INDEX, cache->deleteEntry(cache, 1));
    TnDestroyParameterObject(&a);
    EXPECT_EQ(0, cache->deleteEntry(cache, 0));
    EXPECT_EQ(0u, Entries());
}

// The scheme context came from the cache, so the cache has to survive until its last user has
// returned it. The proof is in TearDown, where the count of live contexts must be 0.
TEST_F(IbeCacheTest, CacheOutlivesTheLibraryContextsReference)
{
    TnBFType1IBEParamsInfo full = Bf();
    TnParameterObject* a = NewParams(TnParameterParamBFType1IBEParams, &full);
    // The program drops the cache from the context and its own handle: the parameter object
    // still hands its context back to it, through the reference its use holds.
    ASSERT_EQ(0, TnSetLibCtxParam(ctx, TnLibCtxParamIBECacheCtx, nullptr));
    ASSERT_EQ(0, TnDestroyIBECacheCtx(&cache));
    TnDestroyParameterObject(&a);  // last user: the cache goes with it
}

TEST_F(IbeCacheTest, DetachedAndDestroyedCacheIsNeverReachedAgain)
{
    ASSERT_EQ(0, TnSetLibCtxParam(ctx, TnLibCtxParamIBECacheCtx, nullptr));
    ASSERT_EQ(0, TnDestroyIBECacheCtx(&cache));
    // The library context has no cache now: parameters build a context of their own.
    TnBFType1IBEParamsInfo full = Bf();
    TnParameterObject* a = NewParams(TnParameterParamBFType1IBEParams, &full);
    TnParameterObject* b = NewParams(TnParameterParamBFType1IBEParams, &full);
    // Equal parameters, yet two builds: sharing is the cache's work, and without one each set
    // makes its own context, which goes with its object.
    EXPECT_EQ(2, fakescheme::gBuilds.load());
    TnDestroyParameterObject(&a);
    TnDestroyParameterObject(&b);
}

TEST_F(IbeCacheTest, SearchByCurveFindsOnlyTheSamePAndQ)
{
    TnBFType1IBEParamsInfo full = Bf();
    TnParameterObject* a = NewParams(TnParameterParamBFType1IBEParams, &full);
    // The zero in front leaves the value of p unchanged and must match, while the zero at the end
    // multiplies it by 256 and must not. The octets are therefore compared as numbers, not as
    // strings.
    Bytes zeroP = p, shortQ(q.begin(), q.end() - 1), longP = p;
    zeroP.insert(zeroP.begin(), 0);
    longP.push_back(0);
    // The items point into the vectors, so the changed copies of p and q are named locals that
    // outlive the table.
    auto item = [](Bytes& b) { return TnItem{b.data(), (uint32_t)b.size()}; };
    struct Case {
        const char* name;
        TnItem p, q;
        bool found;
    } cases[] = {
        {"same p and q", item(p), item(q), true},      {"p with a leading zero octet", item(zeroP), item(q), true},
        {"q cut short", item(p), item(shortQ), false}, {"p one octet longer", item(longP), item(q), false},
        {"q in p's place", item(q), item(p), false},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        void* found = nullptr;
        int status = TarnSearchCacheByCurve(cache, c.p, c.q, &found);
        EXPECT_EQ(c.found ? 0 : TN_ERROR_NO_ELEMENT_AT_INDEX, status);
        EXPECT_EQ(c.found ? TarnParameterSchemeCtx(a) : nullptr, found);
        if (found) {
            // A hit adds a use on top of the one held by a, so the caller owes a release. Without
            // it the count would stay above 1 and the entry could not be deleted later.
            EXPECT_EQ(2u, cache->cache->head->useCount);
            EXPECT_EQ(0, cache->release(cache, &found));
        }
    }
    EXPECT_EQ(1u, cache->cache->head->useCount);
    TnDestroyParameterObject(&a);
}

// A clone shares its source's parameter set instead of making a second one. The set holds the
// single use of the cache entry, so the entry is returned when the last of the sharing objects
// goes, in whatever order they are destroyed.
TEST_F(IbeCacheTest, ClonesShareTheSetAndOutliveTheirSourceAndTheCache)
{
    TnBFType1IBEParamsInfo full = Bf();
    TnParameterObject* a = NewParams(TnParameterParamBFType1IBEParams, &full);
    TnParameterObject* b = nullptr;
    TnParameterObject* c = nullptr;
    ASSERT_EQ(0, TnCloneObject(a, &b));
    ASSERT_EQ(0, TnCloneObject(b, &c));
    void* schemeCtx = TarnParameterSchemeCtx(a);
    EXPECT_EQ(1u, cache->cache->head->useCount);  // one use for the set the three share
    // A clone counts as already set. Were this accepted, it would change the parameters that a and
    // b share with it.
    EXPECT_EQ(TN_ERROR_INVALID_SET, TnSetParameterParam(c, TnParameterParamBFType1IBEParams, &full));

    // The source goes, then the program's cache: the clones keep the set and its context.
    TnDestroyParameterObject(&a);
    ASSERT_EQ(0, TnSetLibCtxParam(ctx, TnLibCtxParamIBECacheCtx, nullptr));
    ASSERT_EQ(0, TnDestroyIBECacheCtx(&cache));
    TnBFType1IBEParamsInfo* got = nullptr;
    ASSERT_EQ(0, TnGetParameterParam(c, TnParameterParamBFType1IBEParams, &got));
    EXPECT_EQ(pub.y, Bytes(got->pubPoint.y.data, got->pubPoint.y.data + got->pubPoint.y.len));
    EXPECT_EQ(schemeCtx, TarnParameterSchemeCtx(c));
    TnDestroyParameterObject(&b);
    // b is gone but c still holds the set, so the context must stay alive.
    EXPECT_EQ(1, fakescheme::gLive.load());
    TnDestroyParameterObject(&c);  // the last holder hands the context back; the cache goes with it
    EXPECT_EQ(0, fakescheme::gLive.load());

    // Without a cache a clone still builds nothing: a curve alone is never cached.
    TnBFType1IBECurveInfo curveInfo{{p.data(), (uint32_t)p.size()}, {q.data(), (uint32_t)q.size()}, Full(base)};
    TnParameterObject* e = NewParams(TnParameterParamBFType1IBECurve, &curveInfo);
    TnParameterObject* f = nullptr;
    ASSERT_EQ(0, TnCloneObject(e, &f));
    // One build for the first set in this test and one for e. The clone f adds none, although
    // there is no cache to find a context in.
    EXPECT_EQ(2, fakescheme::gBuilds.load());
    // The source goes first, so the get on f works only if f holds the shared set itself.
    TnDestroyParameterObject(&e);
    TnBFType1IBECurveInfo* curve = nullptr;
    EXPECT_EQ(0, TnGetParameterParam(f, TnParameterParamBFType1IBECurve, &curve));
    TnDestroyParameterObject(&f);
}

TEST_F(IbeCacheTest, ContextGoesBackToTheCacheThatMadeIt)
{
    TnBFType1IBEParamsInfo full = Bf();
    TnParameterObject* a = NewParams(TnParameterParamBFType1IBEParams, &full);
    TnIBECacheCtx* first = cache;
    // The handle moves to first, so that the member can take the second cache and TearDown
    // destroys just that one. The first cache is destroyed at the end of the test.
    cache = nullptr;
    ASSERT_EQ(0, TnSetLibCtxParam(ctx, TnLibCtxParamIBECacheCtx, nullptr));
    // The library context now names a different cache than the one that a got its context from. A
    // release that looked the cache up through the library context would go to the wrong one.
    ASSERT_EQ(0, TnCreateIBECacheCtx(ctx, TnIBECacheCtxImplBasic, nullptr, &cache));
    ASSERT_EQ(0, TnSetLibCtxParam(ctx, TnLibCtxParamIBECacheCtx, cache));

    // Released through the first cache: its entry is unused now (so it can be deleted) and the
    // second cache was never involved.
    TnDestroyParameterObject(&a);
    EXPECT_EQ(0u, Entries());
    uint32_t n = 0;
    ASSERT_EQ(0, first->entryCount(first, &n));
    EXPECT_EQ(1u, n);
    EXPECT_EQ(0, first->deleteEntry(first, 0));
    EXPECT_EQ(0, fakescheme::gLive.load());  // the entry's context went with it
    TnDestroyIBECacheCtx(&first);
}

TEST_F(IbeCacheTest, ContextCreationChecks)
{
    TnIBECacheCtx* c = nullptr;
    EXPECT_EQ(TN_ERROR_NO_IMPL, TnCreateIBECacheCtx(ctx, nullptr, nullptr, &c));
    EXPECT_EQ(nullptr, c);
    EXPECT_EQ(TN_ERROR_INVALID_TYPE, TnIBECacheCtxImplBasic(&c, nullptr, 330));
    int dummy = 0;
    EXPECT_EQ(TN_ERROR_INVALID_ASSOCIATED_INFO, TnCreateIBECacheCtx(ctx, TnIBECacheCtxImplBasic, &dummy, &c));
    ASSERT_EQ(0, TnCreateIBECacheCtx(ctx, TnIBECacheCtxImplBasic, nullptr, &c));
    // SetUp has already set a cache on this context, and a second one is refused; the tests that
    // replace it set null first. c was never attached, so the test still owns it and destroys it.
    EXPECT_EQ(TN_ERROR_INVALID_LIB_CTX_PARAM, TnSetLibCtxParam(ctx, TnLibCtxParamIBECacheCtx, c));
    TnDestroyIBECacheCtx(&c);
}

TEST_F(IbeCacheTest, EightThreadsShareContextsSafely)
{
    Point pubs[3] = {MakePoint(29), MakePoint(31), MakePoint(37)};
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 40; ++i) {
                TnBFType1IBEParamsInfo info = Bf();
                // Neighbouring threads start on different points, and each moves on to the next
                // point at every step. The threads thus meet on the same three entries, both when
                // these are first made and when they are in use.
                info.pubPoint = Full(pubs[(t + i) % 3]);
                TnParameterObject* obj = nullptr;
                TnParameterObject* clone = nullptr;
                // The chain stops at the first failure, so clone can still be null when it reaches
                // the destroy call. Failures are added to an atomic counter and checked after the
                // join.
                if (TnCreateParameterObject(ctx, nullptr, nullptr, &obj) ||
                    TnSetParameterParam(obj, TnParameterParamBFType1IBEParams, &info) || TnCloneObject(obj, &clone) ||
                    TarnParameterSchemeCtx(obj) != TarnParameterSchemeCtx(clone))
                    ++failures;
                if (i % 10 == 0) {
                    uint32_t length = 0;
                    // The result is ignored on purpose: the call is there to read the list while
                    // other threads add entries and change use counts.
                    cache->getEntry(cache, 0, nullptr, 0, &length);
                }
                TnDestroyParameterObject(&clone);
                TnDestroyParameterObject(&obj);
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(0, failures.load());
    EXPECT_EQ(3u, Entries());
    // 320 sets on three keys give exactly three builds. Two threads that miss the same key at once
    // must therefore not both build a context for it.
    EXPECT_EQ(3, fakescheme::gBuilds.load());
    // Each use taken by a thread must have been given back; a lost update would leave a count
    // other than 0.
    for (TarnIBECacheEntry* e = cache->cache->head; e; e = e->next) EXPECT_EQ(0u, e->useCount);
}

}  // namespace
