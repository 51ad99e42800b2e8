// Standard streams over COM streams: the end of a stream, failing reads, writes and seeks,
// moving back over buffered bytes, positions above 4 GiB, and the references the streams hold.
#include <gtest/gtest.h>

#include <string>

#include "doccom/IStreamDevices.h"
#include "fake_stream.h"
#include "platform/core_testroot_gtest.h"

namespace {

using doccomtest::FakeStreamScript;
using doccomtest::NewFakeStream;
using platform::com::ComPtr;

// The tests share no state: each builds its own fake streams, and a script fixes what their reads,
// writes and seeks answer.
class IStreamDevicesTest : public platform::testing::PlatformRootTest {};

// Repeats the alphabet, so byte i can be worked out from its offset. Since 26 does not divide
// 4096, a block of that size put in the wrong place shows up as a mismatch.
std::string Pattern(std::size_t size)
{
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + i % 26);
    return bytes;
}

TEST_F(IStreamDevicesTest, DevicesAnswerAsTheirStreams)
{
    struct Case {
        const char* what;
        HRESULT readResult;
        std::string bytes;
        std::streamsize asked;
        // The device itself returns -1 at the end of the stream, so the table needs another value
        // to stand for an exception.
        std::streamsize read;  // -2: throws
        ULONG claimsMore = 0;
    };
    const Case reads[] = {
        {"an empty stream is at its end", S_OK, "", 16, -1},
        {"a short read is no failure", S_OK, "abc", 16, 3},
        {"a whole read", S_OK, "abcdef", 4, 4},
        {"S_FALSE with nothing read ends the stream", S_FALSE, "abc", 4, -1},
        {"a failed read throws", E_FAIL, "abc", 4, -2},
        {"a read claiming more than was asked throws", S_OK, "abcdefghij", 4, -2, 1},
    };
    for (const Case& c : reads) {
        SCOPED_TRACE(c.what);
        FakeStreamScript script;
        script.readResult = c.readResult;
        script.claimsMore = c.claimsMore;
        ComPtr<IStream> stream = NewFakeStream(c.bytes, script);
        IStream_source source(stream.Get());
        IStream_seekable seekable(stream.Get());
        // Larger than the biggest read asked for, 16 bytes, so every row fits.
        char buffer[32];
        if (c.read == -2) {
            EXPECT_THROW(source.read(buffer, c.asked), std::exception);
            EXPECT_THROW(seekable.read(buffer, c.asked), std::exception);
        } else {
            // Only one device reads here, because both work on the same stream and a second read
            // would go on from where the first stopped.
            EXPECT_EQ(source.read(buffer, c.asked), c.read);
        }
    }
    // A stream that takes part of each write and answers S_OK is given the rest until it has all;
    // one that takes nothing would be asked for ever and fails instead, and one that claims more
    // than it was given cannot be trusted with the rest.
    const std::string bytes = Pattern(1000);
    const struct {
        const char* what;
        HRESULT result;
        // The most that the stream takes in one call. With 100, the 1000 bytes need ten calls;
        // 0xFFFFFFFF sets no limit that matters here.
        ULONG atMost;
        bool throws;
        ULONG claimsMore = 0;
    } writes[] = {
        {"S_OK writes", S_OK, 0xFFFFFFFFu, false},
        {"S_OK with 100 bytes taken each time", S_OK, 100, false},
        {"S_OK with one byte taken each time", S_OK, 1, false},
        {"S_OK with nothing taken throws", S_OK, 0, true},
        {"S_FALSE throws", S_FALSE, 0xFFFFFFFFu, true},
        {"E_FAIL throws", E_FAIL, 0xFFFFFFFFu, true},
        {"S_OK claiming a byte more than it was given throws", S_OK, 0xFFFFFFFFu, true, 1},
    };
    for (const auto& c : writes) {
        SCOPED_TRACE(c.what);
        FakeStreamScript script;
        script.writeResult = c.result;
        script.writeAtMost = c.atMost;
        script.claimsMore = c.claimsMore;
        ComPtr<IStream> stream = NewFakeStream("", script);
        IStream_sink sink(stream.Get());
        IStream_seekable seekable(stream.Get());
        if (c.throws) {
            // Three bytes are enough, since the first call already fails. In the last row the
            // stream claims four of them.
            EXPECT_THROW(sink.write(bytes.data(), 3), std::exception);
            EXPECT_THROW(seekable.write(bytes.data(), 3), std::exception);
        } else {
            // The full count is returned even when the stream took the bytes piece by piece; the
            // caller never sees the partial writes.
            EXPECT_EQ(sink.write(bytes.data(), 1000), 1000);
            EXPECT_EQ(doccomtest::FakeStreamBytes(stream.Get()), bytes);
            EXPECT_EQ(seekable.write(bytes.data(), 1000), 1000);
            // The second device continues at the shared position, so its bytes follow the first
            // device's instead of replacing them.
            EXPECT_EQ(doccomtest::FakeStreamBytes(stream.Get()), bytes + bytes);
        }
    }
}

TEST_F(IStreamDevicesTest, AnInputStreamReadsToItsEndAndReportsEndOfFile)
{
    // More than two blocks of 4096 bytes, so reading to the end takes more than one filling of a
    // buffer that size.
    const std::string bytes = Pattern(10000);
    ComPtr<IStream> stream = NewFakeStream(bytes);
    IStreamInput in(stream.Get());
    // The extra parentheses keep this from being parsed as a function declaration. These iterators
    // read the stream buffer directly and do not set the end-of-file flag, which is why the get
    // below is needed before eof() is checked.
    std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(got, bytes);
    EXPECT_EQ(in.get(), std::char_traits<char>::eof());
    EXPECT_TRUE(in.eof());
    EXPECT_FALSE(in.bad());
}

TEST_F(IStreamDevicesTest, AFailedReadOrWriteMakesTheStandardStreamBad)
{
    FakeStreamScript failingRead;
    failingRead.readResult = STG_E_ACCESSDENIED;
    ComPtr<IStream> source = NewFakeStream("abc", failingRead);
    IStreamInput in(source.Get());
    // Without this the stream would swallow the device's exception and only set its bad flag.
    in.exceptions(std::ios_base::badbit);
    char c = 0;
    EXPECT_ANY_THROW(in.read(&c, 1));
    EXPECT_TRUE(in.bad());

    FakeStreamScript falseWrite;
    falseWrite.writeResult = S_FALSE;
    ComPtr<IStream> target = NewFakeStream("", falseWrite);
    IStreamOutput out(target.Get());
    out.exceptions(std::ios_base::badbit | std::ios_base::failbit);
    out.write("data", 4);  // buffered until the flush
    // The write above only filled the buffer, so S_FALSE from the stream comes to light here. Code
    // that never flushes would not learn of it at this point.
    EXPECT_ANY_THROW(out.flush());
    EXPECT_TRUE(out.bad());
}

TEST_F(IStreamDevicesTest, SeekingBackOverBufferedBytesReturnsToTheExpectedByte)
{
    const std::string bytes = Pattern(9000);
    ComPtr<IStream> stream = NewFakeStream(bytes);
    IStreamInOut io(stream.Get());
    char head[10];
    ASSERT_TRUE(io.read(head, sizeof head));
    // The stream buffer holds 4096 bytes; the position is that of the caller, not the device's.
    EXPECT_EQ(static_cast<std::streamoff>(io.tellg()), 10);
    // Counted from the caller's position, 10 - 3 gives 7. Counted from the device, which has
    // already read 4096 bytes ahead, it would give 4093.
    io.seekg(-3, std::ios_base::cur);
    EXPECT_EQ(io.get(), bytes[7]);
    // Put-back of the last bytes read works without a seek.
    ASSERT_TRUE(io.unget());
    EXPECT_EQ(io.get(), bytes[7]);
    // Offset 5000 lies beyond the first 4096 bytes, so the buffer cannot serve it and the stream
    // has to be moved.
    io.seekg(5000, std::ios_base::beg);
    EXPECT_EQ(io.get(), bytes[5000]);
    // The end is that of the stream, not of the buffered part: 9000 - 1 gives offset 8999, the
    // last byte.
    io.seekg(-1, std::ios_base::end);
    EXPECT_EQ(io.get(), bytes.back());
}

TEST_F(IStreamDevicesTest, AFailingSeekThrowsBadIStreamSeek)
{
    FakeStreamScript script;
    script.seekResult = STG_E_INVALIDFUNCTION;
    ComPtr<IStream> stream = NewFakeStream("abc", script);
    IStream_seekable device(stream.Get());
    try {
        device.seek(1, std::ios_base::beg);
        FAIL() << "no exception";
    } catch (const std::ios_base::failure& e) {
        // The library may add its own text to what(), so only the message is searched for.
        EXPECT_NE(std::string(e.what()).find("bad IStream seek"), std::string::npos);
    }
    IStreamInOut io(stream.Get());
    // The same failure now passes through the standard stream, which lets it out of seekg only
    // when badbit is set to throw.
    io.exceptions(std::ios_base::badbit);
    try {
        io.seekg(1, std::ios_base::beg);
        FAIL() << "no exception";
    } catch (const std::ios_base::failure& e) {
        EXPECT_NE(std::string(e.what()).find("bad IStream seek"), std::string::npos);
    }
}

TEST_F(IStreamDevicesTest, PositionsAbove4GiBAreReportedWhole)
{
    ComPtr<IStream> stream = NewFakeStream("abc");
    IStream_seekable device(stream.Get());
    // This is 21474836487. If the upper half were lost, only 7 would remain. Widening before the
    // shift keeps 5 << 32 from overflowing an int.
    const std::int64_t far = (std::int64_t{5} << 32) + 7;
    EXPECT_EQ(device.seek(far, std::ios_base::beg), far);
    // A relative move has to start from the full 64-bit position, so this fails if either half is
    // lost on the way.
    EXPECT_EQ(device.seek(1, std::ios_base::cur), far + 1);
    IStreamInOut io(stream.Get());
    io.seekg(far, std::ios_base::beg);
    EXPECT_EQ(static_cast<std::int64_t>(io.tellg()), far);
}

TEST_F(IStreamDevicesTest, TheStreamsReleaseOnlyTheirOwnReferences)
{
    ComPtr<IStream> stream = NewFakeStream("abc");
    // Taken as a baseline, so the checks do not depend on how many references a new fake stream
    // starts with.
    const ULONG before = doccomtest::FakeStreamReferences(stream.Get());
    {
        IStreamInput in(stream.Get());
        IStreamOutput out(stream.Get());
        IStreamInOut io(stream.Get());
        IStream_source copy(stream.Get());
        // A copy holds a reference of its own; sharing the first one's would release it twice.
        IStream_source second = copy;
        // One reference each for the three streams, the source and its copy.
        EXPECT_EQ(doccomtest::FakeStreamReferences(stream.Get()), before + 5);
    }
    EXPECT_EQ(doccomtest::FakeStreamReferences(stream.Get()), before);
    // The caller's reference still works.
    ULONG got = 0;
    char buffer[4];
    LARGE_INTEGER start{};
    // Goes back to the start, so that three bytes are there to read wherever the wrappers left the
    // position.
    stream->Seek(start, STREAM_SEEK_SET, nullptr);
    EXPECT_EQ(stream->Read(buffer, 3, &got), S_OK);
    EXPECT_EQ(got, 3u);
}

}  // namespace
