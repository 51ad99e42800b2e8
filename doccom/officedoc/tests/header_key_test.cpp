// Opening a shared document's header when the chosen identity's key must first be downloaded: a
// cancelled download, and a key server that refuses the identity, bring the identity choice back.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "../../workers/tests/district_provider_fixture.h"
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

}  // namespace
