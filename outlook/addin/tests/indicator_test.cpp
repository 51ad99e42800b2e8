// The secure-message marker taken out of subjects.
#include <gtest/gtest.h>

#include "outlook/EncryptedMessageIndicator.h"
#include "platform/core_string.h"
#include "platform/core_testroot_gtest.h"
#include "platform/registry.h"

namespace {

// Checks how a marker is cut from a subject line, with the switch and the marker text both set
// through the registry. Each case writes its values under this key, initializes the indicator and
// passes subjects through Clean, which returns the new text together with the removed flag. The
// indicator keeps static state, so it is reset around each case, and again inside a case where a
// changed marker has to be read.
const char16_t* const kKey = u"Software\\Orvanta\\KrOutlook";

class IndicatorTest : public platform::testing::PlatformRootTest {
protected:
    void SetUp() override
    {
        PlatformRootTest::SetUp();
        EncryptedMessageIndicator::ResetForTesting();
    }
    void TearDown() override
    {
        EncryptedMessageIndicator::ResetForTesting();
        // The code page is process-wide; the multibyte case changes it, so it is put back for the
        // cases that follow.
        platform::SetAnsiCodePage(1252);
        PlatformRootTest::TearDown();
    }
    static void Set(const char16_t* name, DWORD type, const void* data, DWORD size)
    {
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, kKey, 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        ASSERT_EQ(RegSetValueExW(key, name, 0, type, static_cast<const BYTE*>(data), size), ERROR_SUCCESS);
        RegCloseKey(key);
    }
    // The value must be in the registry before Initialize runs, since that call takes up the
    // switch.
    static void SwitchOn(DWORD value = 1)
    {
        Set(u"MessageIndicator", REG_DWORD, &value, sizeof value);
        EncryptedMessageIndicator::Initialize();
    }
    static void Marker(const std::u16string& text)
    {
        // REG_SZ sizes are in bytes and include the terminator: "{enc} " has 6 characters and is
        // stored as 14 bytes.
        Set(u"SecureMessageSubjectPrefix", REG_SZ, text.c_str(), static_cast<DWORD>((text.size() + 1) * 2));
    }
    static std::pair<std::string, bool> Clean(const std::string& subject)
    {
        // The preset text shows whether the output is written even when nothing is removed; the
        // subject is then expected back unchanged.
        std::string cleaned = "stale";
        bool removed = EncryptedMessageIndicator::CleanupEncryptionIndicatorFromMsgSubject(cleaned, subject);
        return {cleaned, removed};
    }
};

TEST_F(IndicatorTest, RemovesTheMarkerAtTheStartOrAfterOnePrefix)
{
    SwitchOn();
    // The marker counts at position 0 or right after a four-character prefix, so "RE:[Secure
    // Message] X", where it starts at 3, is left alone. When a known prefix stands on both sides
    // the second one goes: "RE: " plus "FW: Budget" gives "RE: Budget". "AB: " is not a known
    // prefix, so the "FW: " behind it stays. One call removes one marker.
    const struct {
        const char* subject;
        const char* result;
        bool removed;
    } cases[] = {
        {"[Secure Message] Budget", "Budget", true},
        {"RE: [Secure Message] Budget", "RE: Budget", true},
        {"RE: [Secure Message] FW: Budget", "RE: Budget", true},
        {"FW: [Secure Message] RE: Budget", "FW: Budget", true},
        {"Budget [Secure Message]", "Budget [Secure Message]", false},
        {"[Secure Message] [Secure Message] X", "[Secure Message] X", true},
        {"Re: [Secure Message] X", "Re: X", true},
        {"RE:[Secure Message] X", "RE:[Secure Message] X", false},
        {"RE: [Secure Message] RE: X", "RE: X", true},
        {"RE: [Secure Message] RE:X", "RE: RE:X", true},
        {"AB: [Secure Message] FW: X", "AB: FW: X", true},
        {"", "", false},
        {"[Secure Message]", "[Secure Message]", false},  // the marker ends in a blank
        {"[Secure Message] ", "", true},
    };
    for (const auto& c : cases) {
        auto [cleaned, removed] = Clean(c.subject);
        EXPECT_EQ(cleaned, c.result) << c.subject;
        EXPECT_EQ(removed, c.removed) << c.subject;
    }
}

TEST_F(IndicatorTest, SwitchMissingOrZeroRemovesNothing)
{
    // No value has been written yet, so this covers the missing switch; 0 counts as off and any
    // other number, such as 7, as on.
    EncryptedMessageIndicator::Initialize();
    EXPECT_EQ(Clean("[Secure Message] Budget"), std::make_pair(std::string("[Secure Message] Budget"), false));
    SwitchOn(0);
    EXPECT_EQ(Clean("RE: [Secure Message] Budget"), std::make_pair(std::string("RE: [Secure Message] Budget"), false));
    SwitchOn(7);
    EXPECT_EQ(Clean("[Secure Message] Budget"), std::make_pair(std::string("Budget"), true));
}

TEST_F(IndicatorTest, MarkerFromTheRegistryReadOnce)
{
    SwitchOn();
    // An empty value does not replace the default marker.
    Marker(u"");
    EXPECT_EQ(Clean("[Secure Message] A"), std::make_pair(std::string("A"), true));
    EncryptedMessageIndicator::ResetForTesting();
    SwitchOn();
    // Written after Initialize and still used, because the marker is read at the first clean-up
    // and not together with the switch.
    Marker(u"{enc} ");
    EXPECT_EQ(Clean("FW: {enc} A"), std::make_pair(std::string("FW: A"), true));
    Marker(u"[x] ");  // read on the first use only
    EXPECT_EQ(Clean("[x] A"), std::make_pair(std::string("[x] A"), false));
    // A value too long for its buffer keeps the default.
    EncryptedMessageIndicator::ResetForTesting();
    SwitchOn();
    // The 260 characters take 522 bytes with the terminator.
    Marker(std::u16string(260, u'm'));
    EXPECT_EQ(Clean("[Secure Message] A"), std::make_pair(std::string("A"), true));
}

TEST_F(IndicatorTest, MultibyteCharactersBeforeTheMarkerStayWhole)
{
    // Code page 932: two characters of two bytes each, the second byte of each an ASCII byte
    // ("\x83[" is one character). The text is searched as it is, never converted.
    platform::SetAnsiCodePage(932);
    SwitchOn();
    // Four bytes in all, so the marker starts at byte 4, just as it does after "RE: ". Positions
    // count bytes, not characters.
    const std::string two = "\x83[\x95\\";
    EXPECT_EQ(Clean(two + "[Secure Message] Budget"), std::make_pair(two + "Budget", true));
    // The leading text is not a known prefix, so the "RE: " after the marker is kept, as with "AB:
    // " above.
    EXPECT_EQ(Clean(two + "[Secure Message] RE: Budget"), std::make_pair(two + "RE: Budget", true));
    // Three such characters: the marker is not at position 4 and stays.
    const std::string three = two + "\x83[";
    // Six bytes stand before the marker here.
    EXPECT_EQ(Clean(three + "[Secure Message] X"), std::make_pair(three + "[Secure Message] X", false));
}

}  // namespace
