// The window-bound user object: its fixed answer to every prompt, in the order of KrUser.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "doccom/KrUserHwndImpl.h"

namespace {

// The yes/no prompts are answered at once as well: all refuse except the confirmation of an
// already selected identity.
TEST(KrUserHwndImplTest, AnswersEveryPromptWithoutAsking)
{
    // Made-up handle values, which the test only compares. They also show that the setter replaces
    // what the constructor was given.
    HWND first = reinterpret_cast<HWND>(0x1001), second = reinterpret_cast<HWND>(0x2002);
    KrUserHwndImpl user(first);
    EXPECT_EQ(user.ParentHwnd(), first);
    user.SetParentHwnd(second);
    EXPECT_EQ(user.ParentHwnd(), second);
    // Caption() is among the texts checked below and must still give the fixed text, so a stored
    // caption may not leak into the answers.
    user.SetCaption(u"caption");

    const std::u16string none = u"NOT IMPLEMENTED";
    const std::u16string a = u"a@b.c", d = u"b.c#1";
    const std::function<std::u16string()> texts[] = {
        [&] { return user.IdentityDisplayText(a, d); }, [&] { return user.Caption(); },
        [&] { return user.AttachmentInsecureText(); },  [&] { return user.AttachmentVersionTooAdvancedText(); },
        [&] { return user.NotAuthorizedText(a, d); },   [&] { return user.DecryptionFailedText(); },
        [&] { return user.InvalidSecureObjectText(); }, [&] { return user.AuthenticMessageText(a); },
        [&] { return user.FraudulentMessageText(a); },  [&] { return user.UnverifiableMessageText(a); },
        [&] { return user.PickPassword(u"previous"); },
    };
    for (const auto& text : texts) EXPECT_EQ(text(), none);

    // Starting at 3 shows that the call really writes the index: with two entries on offer the
    // caller must find -1, not a leftover number.
    int index = 3;
    EXPECT_FALSE(user.PickIdentityIndex({u"one", u"two"}, index));
    EXPECT_EQ(index, -1);
    EXPECT_FALSE(user.ConfirmPendingEnrollment(a, d));
    EXPECT_FALSE(user.RetryKeyServer(a, d, u"keys.b.c"));
    EXPECT_TRUE(user.ConfirmSelectedIdentity(a, d));
    // The notices do nothing and show nothing.
    user.NotifyNoPolicy();
    user.NotifyInvalidPolicy();
    user.NotifyPolicyResetFailed();
    user.NotifyInvalidUserIdentity();
    user.NotifyExistingUserIdentity();
    user.NotifyDeterminingDistrict();
    user.NotifyRetrievingKeys();
    user.NotifyNetworkConnectError();
    user.NotifySignatureUnverifiable(u"text");
    user.NotifySignatureFraudulent(u"text");
    // Checked again after the notices, which must leave the parent handle as it was.
    EXPECT_EQ(user.ParentHwnd(), second);
}

}  // namespace
