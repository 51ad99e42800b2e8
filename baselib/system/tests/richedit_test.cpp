/*
 * Checks the conversion between plain text and RTF, the reading of a code page from an RTF header,
 * and the four stream callbacks. The conversions are tested as round trips. The callbacks are also
 * called directly, with the address of a string as the cookie, so that byte counts and leftovers
 * can be compared. Text input is taken off the front of the caller's string, so a test that needs
 * it again works on a copy.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "../../testing/base_fixture.h"
#include "baselib/KrBase.h"

namespace {

class RichEditTest : public krbase::testing::BaseTest {};

TEST_F(RichEditTest, TextRoundTripsThroughRtf)
{
    struct {
        std::u16string text;
        UINT codePage;
    } cases[] = {
        {u"Plain ASCII text {with braces} and \\backslash", 1252},
        {u"Gr\u00FC\u00DFe, na\u00EFve \u20AC 5", 1252},
        {u"\u65E5\u672C\u8A9E\u306E\u30C6\u30AD\u30B9\u30C8", 932},
        {u"", 1252},
    };
    for (const auto& c : cases) {
        std::u16string input = c.text;
        // The old contents of both outputs show that a conversion replaces them and does not
        // append.
        std::string rtf = "old";
        ASSERT_TRUE(KrBase::TextToRtf(nullptr, input, rtf, c.codePage));
        EXPECT_TRUE(input.empty());  // consumed
        EXPECT_EQ(rtf.rfind("{\\rtf", 0), 0u) << rtf;
        EXPECT_EQ(KrBase::CodePageFromRtf(rtf), c.codePage) << rtf;
        std::u16string back = u"old";
        ASSERT_TRUE(KrBase::RtfToText(nullptr, rtf, back));
        EXPECT_EQ(back, c.text) << rtf;
    }
}

TEST_F(RichEditTest, RepeatedBlocksAreFedWhole)
{
    std::u16string block;
    // 2048 code units of two bytes fill the 4096-byte buffer exactly. The second half of the text
    // equals the first, so after one call exactly one block must remain, although it looks the
    // same as the one just delivered.
    for (int i = 0; i < 2048; ++i) block += static_cast<char16_t>(u'a' + i % 26);
    std::u16string text = block + block;
    std::u16string consumed = text;
    std::vector<BYTE> buffer(4096);
    LONG done = -1;
    EXPECT_EQ(KrBase::TextStreamIn(reinterpret_cast<DWORD_PTR>(&consumed), buffer.data(), 4096, &done), 0u);
    EXPECT_EQ(done, 4096);
    EXPECT_EQ(consumed, block);
    EXPECT_EQ(std::memcmp(buffer.data(), block.data(), 4096), 0);

    std::string rtf;
    consumed = text;
    ASSERT_TRUE(KrBase::TextToRtf(nullptr, consumed, rtf, 1252));
    std::u16string back;
    ASSERT_TRUE(KrBase::RtfToText(nullptr, rtf, back));
    EXPECT_EQ(back, text);
}

TEST_F(RichEditTest, InputThatIsNotRtfIsReadAsPlainText)
{
    std::u16string text = u"old";
    ASSERT_TRUE(KrBase::RtfToText(nullptr, "just some words", text));
    EXPECT_EQ(text, u"just some words");
    // Only up to the first NUL.
    ASSERT_TRUE(KrBase::RtfToText(nullptr, std::string("{\\rtf1 kept}\0{\\rtf1 dropped}", 27), text));
    EXPECT_EQ(text, u"kept");
}

TEST_F(RichEditTest, CodePageFromRtf)
{
    // A keyword without digits, a number of 0 and a missing keyword all lead to GetACP(). With two
    // keywords the first one counts.
    struct {
        const char* rtf;
        UINT expected;
    } cases[] = {
        {"{\\rtf1\\ansi\\ansicpg1252\\deff0 x}", 1252},
        {"{\\rtf1\\ansi\\ansicpg932\\f0 x}", 932},
        {"{\\rtf1\\ansicpg65001 x}", 65001},
        {"{\\rtf1\\ansicpg1234567 x}", 12345},  // five characters only
        {"{\\rtf1\\ansicpg0\\deff0 x}", GetACP()},
        {"{\\rtf1\\ansicpg\\deff0 x}", GetACP()},
        {"{\\rtf1\\ansicpg", GetACP()},
        {"{\\rtf1\\ansi x}", GetACP()},
        {"", GetACP()},
        {"\\ansicpg437 first \\ansicpg850", 437},
    };
    for (const auto& c : cases) EXPECT_EQ(KrBase::CodePageFromRtf(c.rtf), c.expected) << c.rtf;
}

TEST_F(RichEditTest, StreamCallbacks)
{
    BYTE buffer[8] = {};
    LONG done = -1;
    for (auto callback : {&KrBase::RtfStreamIn, &KrBase::TextStreamIn, &KrBase::TextStreamOut, &KrBase::RtfStreamOut}) {
        // Set to -1 again for each callback, so one that leaves the count alone is noticed. A zero
        // cookie must give success with a count of 0.
        done = -1;
        EXPECT_EQ(callback(0, buffer, 8, &done), 0u);
        EXPECT_EQ(done, 0);
    }

    // Out as text: an odd count is cut to even, a zero code unit ends what is appended.
    std::u16string text = u">";
    const char16_t units[] = {u'a', u'b', 0, u'c'};
    std::memcpy(buffer, units, 8);
    // Three bytes are cut to two, which is the single unit 'a'.
    EXPECT_EQ(KrBase::TextStreamOut(reinterpret_cast<DWORD_PTR>(&text), buffer, 3, &done), 0u);
    EXPECT_EQ(done, 2);
    EXPECT_EQ(text, u">a");
    // All eight bytes are reported as taken, but only 'a' and 'b' are appended; the 'c' after the
    // zero unit is dropped.
    EXPECT_EQ(KrBase::TextStreamOut(reinterpret_cast<DWORD_PTR>(&text), buffer, 8, &done), 0u);
    EXPECT_EQ(done, 8);
    EXPECT_EQ(text, u">aab");

    // Out as RTF: up to a zero byte, the whole count reported.
    std::string rtf;
    // The zero byte is at index 3, so three of the seven bytes passed on are appended.
    std::memcpy(buffer, "{\\r\0tf}", 8);
    EXPECT_EQ(KrBase::RtfStreamOut(reinterpret_cast<DWORD_PTR>(&rtf), buffer, 7, &done), 0u);
    EXPECT_EQ(done, 7);
    EXPECT_EQ(rtf, "{\\r");

    // In as text: an odd request takes whole characters; nothing left reports 0.
    std::u16string source = u"xyz";
    // The source holds 6 bytes. A request for 5 gives 4 (x and y), the next gives the 2 bytes of
    // z, and the last gives 0.
    EXPECT_EQ(KrBase::TextStreamIn(reinterpret_cast<DWORD_PTR>(&source), buffer, 5, &done), 0u);
    EXPECT_EQ(done, 4);
    EXPECT_EQ(source, u"z");
    EXPECT_EQ(KrBase::TextStreamIn(reinterpret_cast<DWORD_PTR>(&source), buffer, 8, &done), 0u);
    EXPECT_EQ(done, 2);
    EXPECT_EQ(KrBase::TextStreamIn(reinterpret_cast<DWORD_PTR>(&source), buffer, 8, &done), 0u);
    EXPECT_EQ(done, 0);
}

}  // namespace
