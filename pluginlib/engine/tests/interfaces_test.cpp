/*
 * Checks the engine's stream adapters over IStream and the exception that carries a sign-in
 * redirect. The stream tests start from a filled and rewound memory stream, or from a scripted
 * fake that miscounts, and drive the adapters through reading, stepping back, writing and failing.
 * The last test turns a ToskException into the typed redirect exception and looks at which
 * properties came across.
 */
#include <gtest/gtest.h>

#include <string>

#include "../../../doccom/comobjects/tests/fake_stream.h"
#include "platform/com_ptr.h"
#include "pluginlib/KrEngine.h"
#include "pluginlib/ToskException.h"

namespace {

// Writing leaves the position at the end, so the stream is rewound before it is returned;
// otherwise the first read would find nothing. The checks are EXPECT because ASSERT cannot be used
// in a function that returns a value.
platform::com::ComPtr<IStream> MemoryStream(const std::string& bytes)
{
    platform::com::ComPtr<IStream> stream;
    EXPECT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, &stream), S_OK);
    EXPECT_EQ(stream->Write(bytes.data(), static_cast<ULONG>(bytes.size()), nullptr), S_OK);
    LARGE_INTEGER start{};
    EXPECT_EQ(stream->Seek(start, STREAM_SEEK_SET, nullptr), S_OK);
    return stream;
}

TEST(EngineStreams, ReadUnreadAndEnd)
{
    auto stream = MemoryStream("abcdef");
    KrInputStreamIStreamImpl in(stream.Get());
    char buffer[4] = {};
    ASSERT_EQ(in.ReadBytes(buffer, 4), 4u);
    EXPECT_EQ(std::string(buffer, 4), "abcd");
    // Four bytes were read, so stepping back three puts the position at 1 and the next read gives
    // "bcde". That leaves only "f", a short read of 1, and after it the end is reported as 0 each
    // time.
    in.UnreadBytes(3);
    ASSERT_EQ(in.ReadBytes(buffer, 4), 4u);
    EXPECT_EQ(std::string(buffer, 4), "bcde");
    ASSERT_EQ(in.ReadBytes(buffer, 4), 1u);
    EXPECT_EQ(in.ReadBytes(buffer, 4), 0u);
    EXPECT_EQ(in.ReadBytes(buffer, 4), 0u);
    // Moving before the start is a failed seek, not a silent clamp.
    in.UnreadBytes(6);
    EXPECT_THROW(in.UnreadBytes(1), KrStreamException);
}

TEST(EngineStreams, MissingStreamThrows)
{
    KrInputStreamIStreamImpl in(nullptr);
    char buffer[1];
    EXPECT_THROW(in.ReadBytes(buffer, 1), KrStreamException);
    EXPECT_THROW(in.UnreadBytes(1), KrStreamException);
    KrOutputStreamIStreamImpl out(nullptr);
    EXPECT_THROW(out.WriteBytes("x", 1), std::exception);
}

// A stream's count of bytes moved is believed only when it is what was asked for.
TEST(EngineStreams, StreamsMisreportingTheirCountsThrow)
{
    doccomtest::FakeStreamScript claims;
    claims.claimsMore = 1;
    char buffer[4];
    KrInputStreamIStreamImpl in(doccomtest::NewFakeStream("abcdef", claims).Get());
    EXPECT_THROW(in.ReadBytes(buffer, sizeof buffer), KrStreamException);
    KrOutputStreamIStreamImpl claimed(doccomtest::NewFakeStream("", claims).Get());
    EXPECT_THROW(claimed.WriteBytes("abcd", 4), std::exception);
    doccomtest::FakeStreamScript half;
    // A short read is normal at the end of a stream, but a write that takes 2 of 4 bytes has to
    // throw, or the rest would be lost unnoticed.
    half.writeAtMost = 2;
    KrOutputStreamIStreamImpl shorter(doccomtest::NewFakeStream("", half).Get());
    EXPECT_THROW(shorter.WriteBytes("abcd", 4), std::exception);
}

TEST(EngineStreams, OutputStreamsAppend)
{
    auto stream = MemoryStream("");
    {
        // The writer is gone before the stream is rewound and read back, so both writes must have
        // reached the stream by then.
        KrOutputStreamIStreamImpl out(stream.Get());
        out.WriteBytes("ab", 2);
        out.WriteBytes("c", 1);
    }
    LARGE_INTEGER start{};
    stream->Seek(start, STREAM_SEEK_SET, nullptr);
    KrInputStreamIStreamImpl in(stream.Get());
    char buffer[8];
    ASSERT_EQ(in.ReadBytes(buffer, 8), 3u);
    EXPECT_EQ(std::string(buffer, 3), "abc");

    KrOutputStreamStringStreamImpl text;
    // The length is passed explicitly, so the zero byte counts as data and does not end the text.
    text.WriteBytes("a\0b", 3);
    text.WriteBytes("c", 1);
    EXPECT_EQ(text.Contents(), std::string("a\0bc", 4));
}

// Serves only as the template argument that names a distinct exception type.
struct Tag {};

TEST(EngineExceptions, RedirectTakesThePropertiesThatExist)
{
    ToskException cause(577, 0);
    cause.SetProperty("account", "alice@example.test");
    cause.SetProperty("redirect-url", "https://example.test/signin?x=1");
    try {
        throw KrEngineRedirectException<Tag>(cause);
    } catch (const KrEngineException<Tag>& e) {
        // Thrown as the redirect type but caught as its base; the cast by reference would throw if
        // the object were not the derived one. Properties the cause lacks come out as empty
        // strings, and redirect-url does not stand in for url.
        auto& redirect = dynamic_cast<const KrEngineRedirectException<Tag>&>(e);
        EXPECT_EQ(redirect.account, u"alice@example.test");
        EXPECT_EQ(redirect.district, u"");
        EXPECT_EQ(redirect.url, u"");
        EXPECT_EQ(redirect.redirectUrl, u"https://example.test/signin?x=1");
    }
}

}  // namespace
