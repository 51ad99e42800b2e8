// The client options and the settings' start-up against the mail server's real session, started in
// the local district with a policy that switches secure conversations and stored encryption on,
// then off.
#include <gtest/gtest.h>

#include "outlook/ClientOptions.h"
#include "outlook/KrGlobals.h"
#include "outlook/KrSettings.h"
#include "tests/session_fixture.h"

namespace {

class ClientOptionsSession : public sessiontest::SessionTest {
protected:
    void TearDown() override
    {
        AddinPlugin() = nullptr;
        gGlobals.m_settings = KrSettings{};
        SessionTest::TearDown();
    }
};

TEST_F(ClientOptionsSession, FollowThePolicyOfTheSession)
{
    Serve(Policy("on", "<secureConversations value=\"1\"/><decryptionSettings value=\"1\"/>"));
    AddinPlugin() = plugin;
    // A session that has not begun has no policy to give: the query raises its failure.
    EXPECT_THROW(ClientOptions::Usable(), OlComError);
    Begin();
    EXPECT_TRUE(ClientOptions::Usable());
    EXPECT_TRUE(SecureConversationsEnabled());
    EXPECT_TRUE(ClientOptions::StoreEncrypted());
    gGlobals.m_settings.PRadio = 0;
    InitGlobalSettings();
    EXPECT_EQ(gGlobals.m_settings.PRadio, 1u);

    // Each query asks the policy anew: a policy downloaded since switches them off.
    Serve(Policy("off", "<secureConversations value=\"0\"/><decryptionSettings value=\"2\"/>"));
    ASSERT_EQ(plugin->DownloadPolicy(), S_OK);
    ASSERT_EQ(plugin->UpdatePolicy(), S_OK);
    EXPECT_TRUE(ClientOptions::Usable());
    EXPECT_FALSE(SecureConversationsEnabled());
    EXPECT_FALSE(ClientOptions::StoreEncrypted());
}

}  // namespace
