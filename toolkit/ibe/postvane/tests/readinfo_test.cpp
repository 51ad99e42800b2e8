// The read info of the secure-message readers: the SHA-256 coder insertion, library defaults,
// the refusals and the MP-context clone.
#include <gtest/gtest.h>

#include <vector>

#include "crypto/api/libctx.h"
#include "ibe/postvane/common/readinfo.h"
#include "kribetesting.h"
#include "tn/der.h"

namespace {

// Fills a place in the coder lists as an entry that is neither of the two IBE coders; the cases
// below compare entries by function address.
int OtherCoder(void*, void*, int)
{
    return TN_ERROR_UNKNOWN_BER;
}

int SchemaDecoder(void*, void*, int)
{
    return 0;
}

std::vector<TnDerCoder> Coders(const TarnFormatReadInfo& info)
{
    return std::vector<TnDerCoder>(info.coders, info.coders + info.coderCount);
}

class ReadInfoTest : public ::testing::Test {
protected:
    kribetesting::Env env;
    void* schemas[1] = {reinterpret_cast<void*>(SchemaDecoder)};
};

TEST_F(ReadInfoTest, InsertsTheSha256CoderAfterTheFirstPlainOne)
{
    const TnDerCoder sha = TnDerCoderBFType1IBEwSHA256, ibe = TnDerCoderBFType1IBE, other = OtherCoder;
    struct Case {
        std::vector<TnDerCoder> given, expected;
    };
    // The new coder goes in once, right behind the first TnDerCoderBFType1IBE: the four entries of
    // the first case become five, with sha at index 2 and nothing added after the second ibe.
    // Without an ibe entry the list stays as given. A coder already present is not looked for, so
    // ibe, sha becomes ibe, sha, sha.
    const Case cases[] = {
        {{other, ibe, other, ibe}, {other, ibe, sha, other, ibe}},
        {{ibe}, {ibe, sha}},
        {{other}, {other}},
        {{ibe, sha}, {ibe, sha, sha}},
    };
    for (const Case& c : cases) {
        std::vector<TnDerCoder> given = c.given;
        TnPkcs7ReadInfo in{given.data(), static_cast<uint32_t>(given.size()), schemas, 1, env.mp()};
        TarnFormatReadInfo info{};
        // Starts at -1 so that the 0 expected below must have been written by the call; 0 means
        // that no part had to come from the library.
        int lastDefault = -1;
        ASSERT_EQ(TarnMakeFormatReadInfo(env.lib(), &in, &info, &lastDefault), 0);
        EXPECT_EQ(Coders(info), c.expected);
        EXPECT_EQ(lastDefault, 0);
        ASSERT_EQ(info.schemaDecoderCount, 1u);
        EXPECT_EQ(info.schemaDecoders[0], schemas[0]);
        EXPECT_NE(info.schemaDecoders, schemas);  // a copy
        ASSERT_NE(info.mpCtx, nullptr);
        EXPECT_NE(info.mpCtx, env.mp());  // a clone
        TarnFreeFormatReadInfo(env.lib(), &info);
        EXPECT_EQ(info.coders, nullptr);
        EXPECT_EQ(info.mpCtx, nullptr);
    }
}

TEST_F(ReadInfoTest, MissingPartsComeFromTheLibraryOrAreRefused)
{
    TnDerCoder given[1] = {TnDerCoderBFType1IBE};
    TarnFormatReadInfo info{};
    int lastDefault = 0;
    // A bare library context: no coder or schema lists, no MP context.
    EXPECT_EQ(TarnMakeFormatReadInfo(env.lib(), nullptr, &info, &lastDefault), TN_ERROR_NO_DER_CODERS);
    // The last default is reported apart from the result: the call fails for want of coders, yet
    // this names the MP context, another part that was not given.
    EXPECT_EQ(lastDefault, TN_ERROR_NO_MATH_LIBRARY);
    TnPkcs7ReadInfo noSchemas{given, 1, nullptr, 0, env.mp()};
    EXPECT_EQ(TarnMakeFormatReadInfo(env.lib(), &noSchemas, &info, &lastDefault), TN_ERROR_NO_SCHEMA_DECODERS);
    EXPECT_EQ(lastDefault, TN_ERROR_NO_SCHEMA_DECODERS);
    EXPECT_EQ(info.coders, nullptr);

    TnPkcs7ReadInfo noMp{given, 1, schemas, 1, nullptr};
    EXPECT_EQ(TarnMakeFormatReadInfo(env.lib(), &noMp, &info, &lastDefault), TN_ERROR_NO_MATH_LIBRARY);
    ASSERT_EQ(TnSetLibCtxParam(env.lib(), TnLibCtxParamMpCtx, env.mp()), 0);
    // The same input succeeds once the library context has an MP context, and the last default
    // still names the part the caller left out.
    ASSERT_EQ(TarnMakeFormatReadInfo(env.lib(), &noMp, &info, &lastDefault), 0);
    EXPECT_EQ(lastDefault, TN_ERROR_NO_MATH_LIBRARY);
    EXPECT_TRUE(TarnIsKind(info.mpCtx, TN_KIND_MP_INT_CTX));
    TarnFreeFormatReadInfo(env.lib(), &info);

    // Library lists: a library context with coders and schema decoders under ids 11 and 12.
    void* coderEntries[1] = {reinterpret_cast<void*>(TnDerCoderBFType1IBE)};
    TarnLibCtxFunctionList coderList{1, coderEntries}, schemaList{1, schemas};
    ASSERT_EQ(TarnAddLibCtxInfo(env.lib(), TN_LIBCTX_INFO_DER_CODERS, 1, &coderList, nullptr, nullptr), 0);
    ASSERT_EQ(TarnAddLibCtxInfo(env.lib(), TN_LIBCTX_INFO_SCHEMA_DECODERS, 1, &schemaList, nullptr, nullptr), 0);
    ASSERT_EQ(TarnMakeFormatReadInfo(env.lib(), nullptr, &info, nullptr), 0);
    // Coders taken from the library get the insertion too, so its one entry comes out as two.
    EXPECT_EQ(Coders(info), (std::vector<TnDerCoder>{TnDerCoderBFType1IBE, TnDerCoderBFType1IBEwSHA256}));
    TarnFreeFormatReadInfo(env.lib(), &info);

    // An MP context of another kind.
    TnPkcs7ReadInfo wrongMp{given, 1, schemas, 1, reinterpret_cast<TnMpIntCtx*>(env.lib())};
    // The pointer is not null but leads to a library context, so the call has to check the
    // object's kind.
    EXPECT_EQ(TarnMakeFormatReadInfo(env.lib(), &wrongMp, &info, &lastDefault), TN_ERROR_INVALID_MP_INT_CTX);
    EXPECT_EQ(lastDefault, 0);
    EXPECT_EQ(info.schemaDecoders, nullptr);
}

}  // namespace
