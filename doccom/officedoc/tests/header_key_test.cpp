// Opening a shared document's header when the chosen identity's key must first be downloaded: a
// cancelled download, a key server that refuses the identity, and each way the key cannot be had
// (offline, unreachable, silent, untrusted) bring the identity choice back; an unexpected failure
// ends the opening.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "../../workers/tests/district_provider_fixture.h"
#include "baselib/KrBase.h"
#include "doccom/KrCOM3Resources.h"
#include "doccom/KrDocHeader.h"
#include "doccom/KrDocHeaderController.h"
#include "officedoc_tools.h"
#include "platform/ui_driver.h"
#include "pluginlib/KrIdentityManager.h"
#include "pluginlib/ToskIdentity.h"
#include "silent_server.h"

namespace {

using platform::ui::Match;
using platform::ui::ScriptedDriver;
using platform::ui::WindowView;
using Controller = KrDocHeaderController;

class HeaderKeyTest : public doccomtest::ScriptedProviderTest {
protected:
    void SetUp() override
    {
        ScriptedProviderTest::SetUp();
        if (HasFatalFailure()) return;
        driver_->Rule(Match::MessageBox(), [this](const WindowView& view) {
            boxes_.push_back(view.caption);
            std::u16string text;
            for (const auto& control : view.controls) text += control.text;
            texts_.push_back(text);
            platform::ui::PressId(view.hwnd, IDOK);
        });
        KrIdentityManagerImpl manager;
        manager.SetStored(store);
        alice_ = manager.GetIdentityForEncryption(u"alice@open.test", false);
        bob_ = manager.GetIdentityForEncryption(u"bob@open.test", false);
        ASSERT_TRUE(alice_ && bob_);
        const auto owned = Controller().CreateDocHeaderWithSingleOwner(lib, alice_);
        text_ = Controller().CreateDocHeaderFromUserList(lib, owned, {{u"", u"View", bob_}})->HeaderXml();
    }
    void TearDown() override { ScriptedProviderTest::TearDown(); }
    std::shared_ptr<KrDocHeader> Open()
    {
        KrDocHeaderReader reader;
        reader.ReadHeaderFromStream(officedoctest::MemoryStream(officedoctest::Framed(text_)).Get());
        return Controller().CreateDocHeaderFromAblocks(nullptr, lib, store, reader.Ablocks(), reader.HeaderXml()).first;
    }
    // The identity choice: the row picked and confirmed; counts its showings.
    void Choose(int row)
    {
        driver_->Queue(Match::Template(IDD_SELECT_OFFICE_DOC_IDENTITY), [this, row](const WindowView& view) {
            ++choices_;
            platform::ui::PickItem(GetDlgItem(view.hwnd, IDC_OFFICE_IDENTITY_LIST), row);
            platform::ui::PressId(view.hwnd, IDOK);
        });
    }
    void CancelChoice()
    {
        driver_->Queue(Match::Template(IDD_SELECT_OFFICE_DOC_IDENTITY), [this](const WindowView& view) {
            ++choices_;
            platform::ui::PressId(view.hwnd, IDCANCEL);
        });
    }

    std::vector<std::u16string> boxes_, texts_;
    std::shared_ptr<ToskIdentity> alice_, bob_;
    std::u16string text_;
    int choices_ = 0;
};

TEST_F(HeaderKeyTest, ARefusedIdentityIsToldAndTheChoiceComesBack)
{
    // bob (row 1, the viewer) twice, refused each time, then Cancel.
    Force("open.test", "http:401");
    Choose(1);
    Choose(1);
    CancelChoice();
    EXPECT_THROW(Open(), Controller::UserException);
    Force("open.test", "none");
    EXPECT_EQ(choices_, 3);
    ASSERT_EQ(boxes_, (std::vector<std::u16string>{u"Unsupported Identity Error", u"Unsupported Identity Error"}));
    EXPECT_NE(texts_[0].find(u"bob@open.test"), std::u16string::npos);

    // Answered now: bob's choice opens the header as a viewer's.
    Choose(1);
    std::shared_ptr<KrDocHeader> header = Open();
    ASSERT_TRUE(header);
    EXPECT_TRUE(header->NonOwner());
    EXPECT_EQ(header->HeaderXml(), text_);
}

TEST_F(HeaderKeyTest, ACancelledKeyDownloadBringsTheChoiceBack)
{
    // The key server holds the download until Cancel is pressed in the progress dialog.
    krdistrict::SilentServer silent;
    RouteKeyServer("open.test", silent.port);
    Choose(0);
    driver_->Queue(Match::Template(IDD_PROGRESS), [&silent](const WindowView& view) {
        EXPECT_TRUE(silent.WaitForClient(60000));
        platform::ui::PressId(view.hwnd, IDCANCEL);
        silent.Close();
    });
    CancelChoice();
    EXPECT_THROW(Open(), Controller::UserException);
    RouteKeyServer("open.test", 0);
    RouteKeyServer("", 0);
    EXPECT_EQ(choices_, 2);
    EXPECT_TRUE(boxes_.empty());
}

TEST_F(HeaderKeyTest, EachKeyFailureHasItsBoxAndBringsTheChoiceBackButTheUnexpectedEndsTheOpening)
{
    // The key server is given three seconds before it counts as silent.
    KrBase::SetUserRegistryDword(u"Software\\Orvanta\\KrCOM", u"keyDownloadTransportTimeout", 3);
    krdistrict::SilentServer silent;
    const uint16_t closed = static_cast<uint16_t>(ClosedPort());
    struct Case {
        const char* what;
        std::function<void()> set, reset;
        std::u16string box;  // empty: none
        bool repeats;        // the choice comes back (else the opening ends as unexpected)
    } cases[] = {
        {"offline, the key server unreachable",
         [&] {
             setenv("KR_INET_OFFLINE", "1", 1);
             RouteKeyServer("open.test", closed);
         },
         [] { unsetenv("KR_INET_OFFLINE"); }, u"Network Required to Proceed", true},
        {"online, the key server unreachable", [&] { RouteKeyServer("open.test", closed); }, [] {},
         u"Cannot Connect to Key Server", true},
        {"the key server never answers", [&] { RouteKeyServer("open.test", silent.port); }, [] {},
         u"Unreachable Server Error", true},
        {"the district's authority not trusted", [] { unsetenv("KR_INET_EXTRA_CA"); }, [this] { TrustBoth(); },
         u"Untrusted Key Server", true},
        {"a malformed answer", [] { Force("open.test", "broken:truncated"); }, [] { Force("open.test", "none"); }, u"",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        boxes_.clear();
        choices_ = 0;
        Choose(1);
        if (c.repeats) CancelChoice();
        c.set();
        if (c.repeats) {
            EXPECT_THROW(Open(), Controller::UserException);
        } else {
            EXPECT_THROW(Open(), Controller::UnexpectedException);
        }
        c.reset();
        RouteKeyServer("", 0);
        EXPECT_EQ(choices_, c.repeats ? 2 : 1);
        EXPECT_EQ(boxes_, c.box.empty() ? std::vector<std::u16string>{} : std::vector<std::u16string>{c.box});
        EXPECT_FALSE(store->HaveDecryptionKeyForIdentity(*bob_));
    }

    // The server back, bob's choice opens the header.
    Choose(1);
    std::shared_ptr<KrDocHeader> header = Open();
    ASSERT_TRUE(header);
    EXPECT_TRUE(header->NonOwner());
}

}  // namespace
