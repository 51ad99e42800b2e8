/*
 * Checks ScCreateConversationIndex under a fixed clock, so that the time bytes it writes can be
 * compared exactly. A new index is 22 bytes, six of time and sixteen of GUID, and each reply
 * copies its parent whole and appends a block of five. The Create helper also checks what a failed
 * call leaves in the output arguments.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/kernel_time.h"
#include "platform/mapi.h"

namespace {

constexpr ULONGLONG kNow = 0x01DC6E1234567890ull;

class ConversationIndex : public ::testing::Test {
protected:
    void SetUp() override { platform::SetFixedTime(platform::UInt64ToFileTime(kNow)); }
    void TearDown() override { platform::ResetClock(); }

    static std::string Create(const std::string& parent, SCODE expected = S_OK)
    {
        // Deliberately wrong starting values: on failure the function itself must set the size to
        // 0 and the pointer to null.
        ULONG size = 99;
        LPBYTE bytes = reinterpret_cast<LPBYTE>(1);
        std::string copy = parent;
        SCODE sc =
            ScCreateConversationIndex(static_cast<ULONG>(copy.size()),
                                      copy.empty() ? nullptr : reinterpret_cast<LPBYTE>(copy.data()), &size, &bytes);
        EXPECT_EQ(sc, expected);
        std::string out = bytes ? std::string(reinterpret_cast<const char*>(bytes), size) : std::string();
        if (FAILED(sc)) {
            EXPECT_EQ(size, 0u);
            EXPECT_EQ(bytes, nullptr);
        }
        MAPIFreeBuffer(bytes);
        return out;
    }
};

TEST_F(ConversationIndex, ANewConversationIsAHeaderOfTimeAndANewGuid)
{
    std::string first = Create("");
    ASSERT_EQ(first.size(), 22u);
    EXPECT_EQ(first.substr(0, 6), std::string("\x01\xDC\x6E\x12\x34\x56", 6));
    std::string second = Create("");
    ASSERT_EQ(second.size(), 22u);
    EXPECT_EQ(second.substr(0, 6), first.substr(0, 6));
    EXPECT_NE(second.substr(6), first.substr(6)) << "each conversation has a GUID of its own";
}

TEST_F(ConversationIndex, AReplyAddsOneBlockWithTheTimeSinceTheHeader)
{
    const std::string guid(16, '\x5A');
    // The expected word is a one-bit code followed by 31 bits of the time between the header and
    // the clock.
    struct Case {
        const char* name;
        std::string parent;
        std::string word;  // the block's first four bytes
    };
    // Worked through: ten seconds are 100000000 units of 100 ns, and shifted right by 18 that is
    // 381, or 0x17D. For "old" the difference is 0x00DC6E1234567890; shifted right by 23 and cut
    // to 31 bits it is 0x38DC2468, and the code bit makes it 0xB8DC2468.
    const Case cases[] = {
        // Ten seconds after the header's time: the short form (code 0, bits 48..18).
        {"recent", std::string("\x01\xDC\x6E\x12\x34\x56", 6) + guid, std::string("\x00\x00\x01\x7D", 4)},
        // Long after: the long form (code 1, bits 53..23).
        {"old", std::string("\x01\x00\x00\x00\x00\x00", 6) + guid, std::string("\xB8\xDC\x24\x68", 4)},
        // A header from the future counts as no time at all.
        {"future", std::string("\x01\xFF\x00\x00\x00\x00", 6) + guid, std::string(4, '\0')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Only the "recent" header has 0xDC as its second byte. Its clock starts from the header's
        // time with the two bytes a header drops as zeros, so the difference is exactly ten
        // seconds.
        ULONGLONG clock = c.parent[1] == '\xDC' ? 0x01DC6E1234560000ull + 100000000ull : kNow;
        platform::SetFixedTime(platform::UInt64ToFileTime(clock));
        std::string child = Create(c.parent);
        ASSERT_EQ(child.size(), 27u);
        EXPECT_EQ(child.substr(0, 22), c.parent);
        EXPECT_EQ(child.substr(22, 4), c.word);
        EXPECT_EQ(static_cast<unsigned char>(child[26]) & 0x0F, 0) << "sequence count";
        // A reply to the reply keeps both blocks before its own.
        std::string grandChild = Create(child);
        ASSERT_EQ(grandChild.size(), 32u);
        EXPECT_EQ(grandChild.substr(0, 27), child);
    }
}

TEST_F(ConversationIndex, AParentShorterThanAHeaderIsRefused)
{
    // 21 is one byte short of a header.
    for (std::size_t length : {1u, 5u, 21u}) Create(std::string(length, '\x01'), E_INVALIDARG);
    ULONG size = 0;
    LPBYTE bytes = nullptr;
    // A length without bytes is refused, and so is a missing size pointer even for a new
    // conversation.
    EXPECT_EQ(ScCreateConversationIndex(22, nullptr, &size, &bytes), E_INVALIDARG);
    EXPECT_EQ(ScCreateConversationIndex(0, nullptr, nullptr, &bytes), E_INVALIDARG);
}

}  // namespace
