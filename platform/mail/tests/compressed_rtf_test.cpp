/*
 * Checks compressed RTF on two levels, first as whole strings through DecompressRtf and
 * CompressRtf, then as streams through WrapCompressedRTFStream, and last the extraction of HTML or
 * plain text from RTF. Fixed stored bytes pin the format itself, since a round trip alone would
 * also pass with a compressor and a decompressor that share a mistake. The stream test decodes
 * what it wrote with the string functions, so it relies on the tests before it. The journal and
 * the injected failures are state outside the streams, which is why each pass clears the journal
 * first.
 */
#include <gtest/gtest.h>

#include <random>

#include "platform/com_ptr.h"
#include "platform/mapi_testing.h"

namespace {

using platform::com::ComPtr;
namespace mail = platform::mail;

// Takes ints so that bytes above 0x7F need no cast in the lists, and keeps zero bytes, at which a
// string built from a plain literal would end.
std::string Hex(std::initializer_list<int> bytes)
{
    std::string s;
    for (int b : bytes) s.push_back(static_cast<char>(b));
    return s;
}

// The published examples of the format: a simple document, and one whose reference runs over the
// dictionary's write position.
const std::string kSimple =
    Hex({0x2d, 0x00, 0x00, 0x00, 0x2b, 0x00, 0x00, 0x00, 0x4c, 0x5a, 0x46, 0x75, 0xf1, 0xc5, 0xc7, 0xa7, 0x03,
         0x00, 0x0a, 0x00, 0x72, 0x63, 0x70, 0x67, 0x31, 0x32, 0x35, 0x42, 0x32, 0x0a, 0xf3, 0x20, 0x68, 0x65,
         0x6c, 0x09, 0x00, 0x20, 0x62, 0x77, 0x05, 0xb0, 0x6c, 0x64, 0x7d, 0x0a, 0x80, 0x0f, 0xa0});
const std::string kSimpleText = "{\\rtf1\\ansi\\ansicpg1252\\pard hello world}\r\n";
const std::string kCrossing =
    Hex({0x1a, 0x00, 0x00, 0x00, 0x1c, 0x00, 0x00, 0x00, 0x4c, 0x5a, 0x46, 0x75, 0xe2, 0xd4, 0x4b,
         0x51, 0x41, 0x00, 0x04, 0x20, 0x57, 0x58, 0x59, 0x5a, 0x0d, 0x6e, 0x7d, 0x01, 0x0e, 0xb0});
const std::string kCrossingText = "{\\rtf1 WXYZWXYZWXYZWXYZWXYZ}";

// A failed decode is recorded but does not stop the test; the caller then compares whatever was
// left in the result.
std::string Decoded(const std::string& stored)
{
    std::string raw;
    EXPECT_EQ(mail::DecompressRtf(stored, &raw), S_OK);
    return raw;
}

TEST(CompressedRtf, PublishedExamplesDecodeToTheirText)
{
    EXPECT_EQ(Decoded(kSimple), kSimpleText);
    EXPECT_EQ(Decoded(kCrossing), kCrossingText);
    // The header's CRC is the one the examples carry.
    EXPECT_EQ(mail::CompressedRtfCrc(kSimple.substr(16)), 0xa7c7c5f1u);
}

TEST(CompressedRtf, RoundTripsAtTheEdgesOfTheDictionary)
{
    // The fixed seed gives the same input on every run. Three draws in four add a word that can
    // repeat, the fourth a single byte of any value, so that both matches and unmatched bytes
    // occur.
    std::mt19937 random(7);
    const std::string words[] = {"{\\rtf1", "\\par ", "hello", " world", "\\'e9", "}", "\r\n", "<p>"};
    // Nothing, one byte, one byte more than the 4096-byte dictionary, and 10 MiB, which wraps
    // round the dictionary many times.
    for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{4097}, std::size_t{10} << 20}) {
        std::string raw;
        while (raw.size() < size) {
            raw += random() % 4 ? words[random() % 8] : std::string(1, static_cast<char>(random()));
        }
        // The last word may run past the wanted size, so the text is cut to it exactly.
        raw.resize(size);
        for (bool compress : {true, false}) {
            std::string stored = mail::CompressRtf(raw, compress);
            std::string back;
            ASSERT_EQ(mail::DecompressRtf(stored, &back), S_OK) << size;
            // Compared as a bool so that a failure does not print 10 MiB of text.
            EXPECT_TRUE(back == raw) << size;
            // Small inputs are exempt because the 16-byte header can outweigh the saving. For 4097
            // bytes the stored form must stay under 4097 * 3 / 4 = 3072 bytes, header included.
            if (compress && size > 4096) {
                EXPECT_LT(stored.size(), raw.size() * 3 / 4);
            }
        }
    }
}

TEST(CompressedRtf, EveryCutAndEveryFlippedByteIsRefused)
{
    for (const std::string& stored : {kSimple, kCrossing, mail::CompressRtf(kSimpleText + kCrossingText)}) {
        std::string raw;
        // Starts at 0, so an empty string is refused here as well, whereas the stream wrapper
        // takes an empty stream as empty text.
        for (std::size_t cut = 0; cut < stored.size(); ++cut) {
            EXPECT_EQ(mail::DecompressRtf(stored.substr(0, cut), &raw), MAPI_E_CORRUPT_DATA) << cut;
            EXPECT_TRUE(raw.empty());
        }
        for (std::size_t at = 0; at < stored.size(); ++at) {
            // The lowest bit, the highest bit and all bits of each byte, in the header as well as
            // in the data.
            for (int mask : {0x01, 0x80, 0xFF}) {
                std::string flipped = stored;
                flipped[at] = static_cast<char>(flipped[at] ^ mask);
                EXPECT_EQ(mail::DecompressRtf(flipped, &raw), MAPI_E_CORRUPT_DATA) << at << " " << mask;
            }
        }
    }
    // The uncompressed form has no CRC, but its header must hold.
    std::string mela = mail::CompressRtf("{\\rtf1 x}", false);
    std::string raw;
    EXPECT_EQ(mail::DecompressRtf(mela, &raw), S_OK);
    // Just the 16 header bytes are flipped: with no CRC, a changed text byte would simply decode
    // to other text.
    for (std::size_t at = 0; at < 16; ++at) {
        std::string flipped = mela;
        flipped[at] = static_cast<char>(flipped[at] ^ 0x01);
        EXPECT_EQ(mail::DecompressRtf(flipped, &raw), MAPI_E_CORRUPT_DATA) << at;
    }
    EXPECT_EQ(mail::DecompressRtf(mela + "x", &raw), MAPI_E_CORRUPT_DATA);
}

ComPtr<IStream> MemoryStream(const std::string& bytes)
{
    ComPtr<IStream> s;
    EXPECT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, &s), S_OK);
    ULONG n = 0;
    s->Write(bytes.data(), static_cast<ULONG>(bytes.size()), &n);
    // Writing left the position at the end; without the seek a reader would find nothing.
    LARGE_INTEGER start{};
    s->Seek(start, STREAM_SEEK_SET, nullptr);
    return s;
}

std::string ReadAll(IStream* s)
{
    std::string out;
    char buffer[1000];
    ULONG got = 0;
    while (SUCCEEDED(s->Read(buffer, sizeof buffer, &got)) && got) out.append(buffer, got);
    return out;
}

TEST(CompressedRtf, WrappedStreamsReadAndWriteTheStoredForm)
{
    ComPtr<IStream> plain;
    // The source stream is a temporary that goes at the end of this statement, so the later read
    // works only if the wrapper holds a reference of its own or has already taken the content.
    ASSERT_EQ(WrapCompressedRTFStream(MemoryStream(kSimple).Get(), 0, &plain), S_OK);
    EXPECT_EQ(ReadAll(plain.Get()), kSimpleText);
    ULONG n = 0;
    EXPECT_TRUE(FAILED(plain->Write("x", 1, &n)));

    ASSERT_EQ(WrapCompressedRTFStream(MemoryStream("").Get(), 0, &plain), S_OK);
    EXPECT_EQ(ReadAll(plain.Get()), "");

    std::string cut = kSimple.substr(0, kSimple.size() - 1);
    // Cleared first, so that the null check below tells about the failed call and not about the
    // stream before it.
    plain = nullptr;
    EXPECT_EQ(WrapCompressedRTFStream(MemoryStream(cut).Get(), 0, &plain), MAPI_E_CORRUPT_DATA);
    EXPECT_EQ(plain.Get(), nullptr);

    for (ULONG flags : {MAPI_MODIFY, MAPI_MODIFY | STORE_UNCOMPRESSED_RTF}) {
        mail::ClearRtfJournal();
        // The old content is 59 bytes and the uncompressed form of the new text 16 + 28 = 44. A
        // tail left behind would make the final decode fail, because bytes after the stored form
        // are refused.
        ComPtr<IStream> target = MemoryStream("old bytes that are longer than the new ones, by far, really");
        ASSERT_EQ(WrapCompressedRTFStream(target.Get(), flags, &plain), S_OK);
        ASSERT_EQ(plain->Write(kCrossingText.data(), 10, &n), S_OK);
        ASSERT_EQ(plain->Write(kCrossingText.data() + 10, static_cast<ULONG>(kCrossingText.size() - 10), &n), S_OK);
        // The injected S_FALSE makes the next write take half of its bytes and still return S_OK,
        // so a caller has to look at the count.
        mail::FailNextCall("RtfWrite", S_FALSE);
        EXPECT_EQ(plain->Write("abcd", 4, &n), S_OK);
        EXPECT_EQ(n, 2u);
        mail::FailNextCall("RtfWrite", STG_E_MEDIUMFULL);
        EXPECT_EQ(plain->Write("abcd", 4, &n), STG_E_MEDIUMFULL);
        // The text is now 28 + 2 = 30 bytes long; setting the size to 28 takes the stray "ab" off
        // again before the commit.
        ULARGE_INTEGER size{};
        size.QuadPart = kCrossingText.size();
        ASSERT_EQ(plain->SetSize(size), S_OK);
        ASSERT_EQ(plain->Commit(STGC_OVERWRITE), S_OK);
        // The journal holds the bytes each write accepted, 10, 18 and 2; the write that failed
        // with STG_E_MEDIUMFULL leaves no entry.
        EXPECT_EQ(mail::CompressedRtfWrites(),
                  (std::vector<ULONG>{10, static_cast<ULONG>(kCrossingText.size() - 10), 2}));
        LARGE_INTEGER start{};
        target->Seek(start, STREAM_SEEK_SET, nullptr);
        std::string stored = ReadAll(target.Get());
        EXPECT_EQ(stored.substr(8, 4), flags & STORE_UNCOMPRESSED_RTF ? "MELA" : "LZFu");
        EXPECT_EQ(Decoded(stored), kCrossingText);
    }
}

TEST(CompressedRtf, DeencapsulatesHtmlTextAndLeavesRtfAlone)
{
    struct Case {
        std::string rtf;
        ULONG type;
        std::u16string text;
    };
    const Case cases[] = {
        {"{\\rtf1\\ansi\\ansicpg1252\\fromhtml1 \\deff0{\\fonttbl\n{\\f0 Arial;}}\n{\\*\\htmltag64 <p>}\n"
         "{\\*\\htmltag243 a\\{\\'e9\\tab \\}}\\htmlrtf {\\b hidden}\\htmlrtf0 \\par\n{\\*\\htmltag72 </p>}}",
         MAPI_NATIVE_BODY_TYPE_HTML, u"<p>a{\u00e9\t}\r\n</p>"},
        {"{\\rtf1\\ansi\\fromhtml1 {\\*\\mhtmltag8 <a href=x>}{\\*\\htmltag8 <a href=y>}{\\*\\htmltag0 \\par }"
         "{\\pntext skipped}\\uc1\\u8364?\\line}",
         MAPI_NATIVE_BODY_TYPE_HTML, u"<a href=x>\r\n\u20ac\r\n"},
        {"{\\rtf1\\ansi\\ansicpg932\\fromtext {\\*\\unknown x}\\'82\\'a0 ok}", MAPI_NATIVE_BODY_TYPE_PLAINTEXT,
         u"\u3042 ok"},
        {"{\\rtf1\\ansi plain {\\b rtf}}", MAPI_NATIVE_BODY_TYPE_RTF, u""},
        // Bytes the document's code page does not allow are replaced, never the whole text lost:
        // each ill-formed UTF-8 subpart becomes U+FFFD.
        {"{\\rtf1\\ansi\\ansicpg65001\\fromhtml1 {\\*\\htmltag64 <p>}a\\'ffb{\\*\\htmltag72 </p>}}",
         MAPI_NATIVE_BODY_TYPE_HTML, u"<p>a\uFFFDb</p>"},
        {"{\\rtf1\\ansi\\ansicpg65001\\fromhtml1 {\\*\\htmltag243 \\'e2\\'82x\\'c3\\'a9\\'c3}}",
         MAPI_NATIVE_BODY_TYPE_HTML, u"\uFFFDx\u00e9\uFFFD"},
    };
    for (const Case& c : cases) {
        ULONG type = 0;
        // 1252 is passed for each case, yet those with \ansicpg932 and \ansicpg65001 expect text
        // in their own code page: the document's page wins over the argument.
        EXPECT_EQ(mail::DeencapsulateRtf(c.rtf, 1252, &type), c.text) << c.rtf;
        EXPECT_EQ(type, c.type) << c.rtf;
    }
}

}  // namespace
