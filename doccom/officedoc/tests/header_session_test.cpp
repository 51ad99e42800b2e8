// Opening an existing document's header: the automatic choice from the default enrolment, the
// identity choice dialog otherwise, the owner's and the non-owner's rebuilt items, and an owner's
// header in which another user's block carries a foreign content key; and the automatic choice
// while another process holds the key store.
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "baselib/KrBase.h"
#include "doccom/GlobalTools.h"
#include "doccom/KrCOM3Resources.h"
#include "doccom/KrDocHeader.h"
#include "doccom/KrDocHeaderController.h"
#include "header_fixture.h"
#include "officedoc_tools.h"
#include "platform/ui_driver.h"
#include "pluginlib/ToskIdentity.h"

namespace officedoctest {
namespace {

using platform::ui::Match;
using platform::ui::ScriptedDriver;
using platform::ui::WindowView;
using Controller = KrDocHeaderController;

const std::u16string kEditorRights = u"View,Edit,Save,Extract";
const std::u16string kOwnerRights = u"View,Edit,Save,Extract,Print,ObjectModel,FullControl";

class HeaderSessionTest : public ScriptedDocHeaderTest {
protected:
    void SetUp() override
    {
        ScriptedDocHeaderTest::SetUp();
        alice = Person("alice@open.test");
        bob = Person("bob@open.test");
        carol = Person("carol@open.test");
        ASSERT_TRUE(alice && bob && carol);
        owned = Controller().CreateDocHeaderWithSingleOwner(lib, alice);
        shared = Controller().CreateDocHeaderFromUserList(lib, owned,
                                                          {{u"Bob", kEditorRights, bob}, {u"Carol", u"View", carol}});
    }
    std::pair<std::shared_ptr<KrDocHeader>, std::u16string> Open(const std::u16string& text)
    {
        KrDocHeaderReader reader;
        reader.ReadHeaderFromStream(MemoryStream(Framed(text)).Get());
        return Controller().CreateDocHeaderFromAblocks(nullptr, lib, store, reader.Ablocks(), reader.HeaderXml());
    }
    std::u16string DistrictOf(const std::shared_ptr<ToskIdentity>& who)
    {
        return KrBase::WStringFromUTF8(ToskIdentity::DistrictNameFromIdentityObject(who->Handle()));
    }
    // Picks the row of the dialog and confirms it.
    void Choose(int row)
    {
        driver_->Queue(Match::Template(IDD_SELECT_OFFICE_DOC_IDENTITY), [row](const WindowView& view) {
            platform::ui::PickItem(GetDlgItem(view.hwnd, IDC_OFFICE_IDENTITY_LIST), row);
            platform::ui::PressId(view.hwnd, IDOK);
        });
    }
    std::shared_ptr<ToskIdentity> alice, bob, carol;
    std::shared_ptr<KrDocHeader> owned, shared;
};

TEST_F(HeaderSessionTest, AnOwnerByDefaultEnrolmentOpensWithoutADialog)
{
    FetchKey(alice);
    const std::u16string contentKey = owned->ContentKey();
    {
        store->SetDefaultEnrollment(u"alice@open.test", DistrictOf(alice));
        auto [header, key] = Open(shared->HeaderXml());
        ASSERT_TRUE(header);
        EXPECT_EQ(key, contentKey);
        EXPECT_FALSE(header->NonOwner());
        EXPECT_EQ(header->HeaderXml(), shared->HeaderXml());
        ASSERT_EQ(header->GetItems().size(), 3u);
        EXPECT_EQ(header->CurrentItem(), header->GetItems().front());
        std::vector<std::u16string> rights;
        for (const auto& item : header->GetItems()) {
            rights.push_back(item->Rights());
            EXPECT_EQ(item->ContentKey(), contentKey);
            EXPECT_FALSE(item->NonOwner());
        }
        EXPECT_EQ(rights[1], kEditorRights);
        EXPECT_EQ(rights[2], u"View");
    }
}

// A header whose blocks are named through the default namespace or another prefix opens, and the
// owner's block that the rebuilt header keeps as its text is still one of its blocks: the owner
// opens the rebuilt header again and finds every user.
TEST_F(HeaderSessionTest, BlocksOfAnyPrefixSurviveTheHeaderBeingRebuilt)
{
    FetchKey(alice);
    store->SetDefaultEnrollment(u"alice@open.test", DistrictOf(alice));
    const std::u16string written = shared->HeaderXml();
    auto replaced = [&](std::u16string text, const std::u16string& from, const std::u16string& to) {
        for (size_t at = text.find(from); at != std::u16string::npos; at = text.find(from, at + to.size()))
            text.replace(at, from.size(), to);
        return text;
    };
    const struct {
        const char* name;
        std::u16string text;
    } forms[] = {
        {"default namespace", replaced(replaced(written, u"xmlns:ice=", u"xmlns="), u"ice:", u"")},
        {"another prefix", replaced(replaced(written, u"xmlns:ice=", u"xmlns:h="), u"ice:", u"h:")},
    };
    for (const auto& form : forms) {
        ASSERT_EQ(form.text.find(u"ice:"), std::u16string::npos) << form.name;
        auto [opened, key] = Open(form.text);
        ASSERT_TRUE(opened) << form.name;
        ASSERT_EQ(opened->GetItems().size(), 3u) << form.name;
        std::shared_ptr<KrDocHeader> rebuilt = Controller().CreateDocHeaderFromUserList(
            lib, opened, {{u"Bob", kEditorRights, bob}, {u"Carol", u"View", carol}});

        KrDocHeaderReader reader;
        reader.ReadHeaderFromStream(MemoryStream(Framed(rebuilt->HeaderXml())).Get());
        EXPECT_EQ(reader.Ablocks().size(), 3u) << form.name << ": alice's block is kept";
        auto [again, keyAgain] = Open(rebuilt->HeaderXml());
        ASSERT_TRUE(again) << form.name;
        EXPECT_EQ(keyAgain, owned->ContentKey()) << form.name;
        EXPECT_EQ(again->GetItems().size(), 3u) << form.name;
        EXPECT_EQ(again->CurrentItem(), again->GetItems().front()) << form.name;
        EXPECT_EQ(again->CurrentItem()->Rights(), kOwnerRights) << form.name;
    }
}

TEST_F(HeaderSessionTest, AnOwnerByAccountInAnotherDistrictOpensWithoutADialog)
{
    // dave owns the document too and comes first, with his key here: without the match by account
    // the identity picker would take his block.
    std::shared_ptr<ToskIdentity> dave = Person("dave@open.test");
    ASSERT_TRUE(dave);
    FetchKey(dave);
    FetchKey(alice);
    std::shared_ptr<KrDocHeader> davesFirst = Controller().CreateDocHeaderFromUserList(
        lib, Controller().CreateDocHeaderWithSingleOwner(lib, dave), {{u"Alice", kOwnerRights, alice}});
    // alice's default enrolment is at doc.test, which no block names.
    const std::u16string elsewhere = DistrictOf(Person("someone@doc.test"));
    ASSERT_NE(elsewhere, DistrictOf(alice));
    manager->MakeKeysAndCertLocalForEmailDistrictAndTime(u"alice@open.test", elsewhere, time(nullptr));
    store->SetDefaultEnrollment(u"alice@open.test", elsewhere);
    ASSERT_TRUE(store->DefaultEnrollment());
    auto [header, key] = Open(davesFirst->HeaderXml());
    ASSERT_TRUE(header);
    EXPECT_EQ(key, davesFirst->ContentKey());
    EXPECT_FALSE(header->NonOwner());
    ASSERT_EQ(header->GetItems().size(), 2u);
    EXPECT_EQ(header->CurrentItem(), header->GetItems().back()) << "alice's block";
}

TEST_F(HeaderSessionTest, AViewerChoosesInTheDialogAndSeesNoOneElsesRights)
{
    FetchKey(carol);
    // Without a default enrolment the dialog asks; Cancel ends the opening.
    driver_->Queue(Match::Template(IDD_SELECT_OFFICE_DOC_IDENTITY), ScriptedDriver::PressButton(IDCANCEL));
    EXPECT_THROW(Open(shared->HeaderXml()), Controller::UserException);

    // carol's own block is a viewer's: no automatic choice; the dialog lists Owner, Editor, Viewer.
    store->SetDefaultEnrollment(u"carol@open.test", DistrictOf(carol));
    Choose(2);
    auto [header, key] = Open(shared->HeaderXml());
    ASSERT_TRUE(header);
    EXPECT_EQ(key, owned->ContentKey());
    EXPECT_TRUE(header->NonOwner());
    ASSERT_EQ(header->GetItems().size(), 3u);
    EXPECT_EQ(header->CurrentItem(), header->GetItems().back());
    EXPECT_EQ(header->CurrentItem()->Rights(), u"View");
    for (const auto& item : header->GetItems()) {
        EXPECT_TRUE(item->NonOwner());
        EXPECT_EQ(item->ContentKey(), owned->ContentKey());
        if (item == header->CurrentItem()) continue;
        EXPECT_EQ(item->AccessKey(), u"");
        EXPECT_EQ(item->Rights(), u"");
    }
}

TEST_F(HeaderSessionTest, AnotherUsersForeignBlockDoesNotLockTheOwnerOut)
{
    FetchKey(alice);
    store->SetDefaultEnrollment(u"alice@open.test", DistrictOf(alice));
    // bob's block written under another content key, with the document's access key.
    const std::string accessKey = KrBase::Base64DecodeFromWString(owned->CurrentItem()->AccessKey());
    std::shared_ptr<KrDocHeaderItem> foreign =
        Controller().CreateDocHeaderItem(lib, bob, TestKey(9), accessKey, kEditorRights);
    const KrDocHeader::Items& items = shared->GetItems();
    const std::u16string text = Controller().EncodeDocHeader({items.front(), foreign, items.back()});

    auto [header, key] = Open(text);
    ASSERT_TRUE(header);
    EXPECT_FALSE(header->NonOwner());
    ASSERT_EQ(header->GetItems().size(), 3u);
    const auto& bobs = *std::next(header->GetItems().begin());
    EXPECT_EQ(bobs->Rights(), u"") << "listed without rights";
    EXPECT_EQ(bobs->AccessKey(), u"");
    EXPECT_EQ(bobs->ContentKey(), owned->ContentKey()) << "its own keys are never used";
    EXPECT_EQ(bobs->OuterBits(), kEditorRights);
    EXPECT_EQ(header->GetItems().back()->Rights(), u"View");
    EXPECT_EQ(header->HeaderXml(), text);
}

// The store where the Office add-in's sessions find it, the local key store file: the box that
// tells it busy names the process holding it there.
class BusyStoreSessionTest : public HeaderSessionTest {
protected:
    void SetUp() override
    {
        HeaderSessionTest::SetUp();
        if (HasFatalFailure()) return;
        const std::u16string file = GlobalTools::LocalKeyStoreFile();
        const std::u16string folder = file.substr(0, file.rfind(u'/'));
        storeFile = KrBase::UTF8StringFromW(file);
        std::filesystem::create_directories(KrBase::UTF8StringFromW(folder));
        store = KrStoredImpl::New(folder, u"", u"Software\\Orvanta", KrOpenStoreDatabase(file), lib, false);
        ASSERT_TRUE(store);
        manager->SetStored(store);
        FetchKey(alice);
        store->SetDefaultEnrollment(u"alice@open.test", DistrictOf(alice));
    }
    std::string storeFile;
};

// While another process holds the key store (live, or stopped as Ctrl-Z stops it) the owner's
// block cannot be chosen from the default enrolment: the person is told who holds the store before
// any choice dialog. Retry, once the holder has let go, opens the document with no dialog; Cancel
// leaves the choice to the dialog, as before.
TEST_F(BusyStoreSessionTest, ABusyKeyStoreIsToldByWhoHoldsItBeforeTheChoiceDialog)
{
    const struct {
        const char* name;
        bool stopped;
    } rows[] = {{"a live holder", false}, {"a stopped holder", true}};
    for (const auto& row : rows) {
        for (const bool retry : {true, false}) {
            SCOPED_TRACE(std::string(row.name) + (retry ? ", Retry" : ", Cancel"));
            tosktest::DatabaseHolder holder(storeFile, "begin exclusive;");
            ASSERT_TRUE(holder.held());
            if (row.stopped) holder.Stop();
            const pid_t holderPid = holder.pid();
            std::vector<std::string> boxes;
            int choices = 0;
            driver_->Queue(Match::MessageBox(), [&](const WindowView& view) {
                std::u16string text = view.caption + u": ";
                for (const auto& control : view.controls) text += control.text;
                boxes.push_back(KrBase::UTF8StringFromW(text));
                if (retry) holder.Kill();
                platform::ui::PressId(view.hwnd, retry ? IDRETRY : IDCANCEL);
            });
            if (!retry) {
                driver_->Queue(Match::Template(IDD_SELECT_OFFICE_DOC_IDENTITY), [&choices](const WindowView& view) {
                    ++choices;
                    platform::ui::PressId(view.hwnd, IDCANCEL);
                });
            }
            std::shared_ptr<KrDocHeader> header;
            bool cancelled = false;
            try {
                header = Open(shared->HeaderXml()).first;
            } catch (const Controller::UserException&) {
                cancelled = true;
            } catch (const std::exception&) {
            }
            holder.Kill();

            ASSERT_EQ(boxes.size(), 1u);
            const std::string& box = boxes.front();
            EXPECT_TRUE(box.starts_with("Key Store Busy: Which of your identities opens this document cannot be read"))
                << box;
            EXPECT_NE(box.find("(process " + std::to_string(holderPid) + ")"), std::string::npos) << box;
            EXPECT_EQ(box.find("which is stopped") != std::string::npos, row.stopped) << box;
            if (retry) {
                ASSERT_TRUE(header);
                EXPECT_FALSE(header->NonOwner());
                EXPECT_EQ(header->CurrentItem(), header->GetItems().front()) << "alice's block";
                EXPECT_EQ(choices, 0);
            } else {
                EXPECT_TRUE(cancelled);
                EXPECT_EQ(choices, 1);
            }
        }
    }
}

}  // namespace
}  // namespace officedoctest
