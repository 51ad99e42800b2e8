// The key-store message that the mail server sends after every decryption, under Outlook Express 5,
// whose preview decryption is not held back by the body window's attachment (a program of its own:
// the plug-in reads the version once a process).
#include "read_fixture.h"

namespace readtest {
namespace {

class KeyStoreTest : public ReadTest {
protected:
    std::u16string OEVersionText() const override { return u"5.00.2919.6600"; }
};

TEST_F(KeyStoreTest, AKeyStoreMessageAfterEveryDecryptionDecryptsOnce)
{
    ASSERT_EQ(Utility()->OEVersion(), 5);
    // A plain-text preview, decrypted but not written back, and a server that announces new keys
    // after every decryption.
    const UINT keyStore = RegisterWindowMessageW(u"{0F7E473A-CAA9-4208-AE2B-7ACCF0AD7A56}");
    Script().during = [this, keyStore](IReceivedMessage*) { PostMessageW(main_, keyStore, 0, 0); };
    oehost::StoredMessage message{u"Alice <alice@example.test>",
                                  u"Plain",
                                  u"-----BEGIN ORVANTA MESSAGE-----\nQUJD\n-----END ORVANTA MESSAGE-----",
                                  {},
                                  true};
    oehost::SelectMessage(main_, oehost::AddMessage(main_, message));
    // At most 50 messages: a preview that decrypts at every key-store message never runs dry.
    MSG msg;
    for (int handled = 0; handled < 50 && PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE); ++handled)
        DispatchMessageW(&msg);
    EXPECT_EQ(Script().calls, 1);
}

}  // namespace
}  // namespace readtest
