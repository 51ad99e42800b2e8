// The main window's companion over the scriptable client, its command bars and the mail store: the
// signer status button, the selection record with the restore marks and the delay list, and the
// signature information a click shows.
#include <gtest/gtest.h>

#include "../../tests/mail_store_fixture.h"
#include "outlook/ApplicationWrap.h"
#include "outlook/ExplorerWrap.h"
#include "outlook/KrGlobals.h"
#include "outlook/KrMapi.h"
#include "outlook/KrOutlookModule.h"
#include "outlook/KrUtils.h"
#include "outlook/RestoreManager.h"
#include "outlook/SignatureDlg.h"
#include "outlook/StoreEncrypted.h"
#include "platform/com_testing.h"
#include "platform/office_testing.h"
#include "platform/outlook_testing.h"
#include "platform/registry.h"
#include "platform/resources.h"
#include "platform/ui_driver.h"
#include "platform/ui_input.h"

namespace {

using platform::com::Bstr;
using platform::com::ComPtr;
using platform::com::VariantI4;
using platform::com::VariantMissing;
using platform::outlook::ScriptedOutlook;
using namespace outlook::testing;

// A main window: its frame, the explorer with a Standard bar of New, Reply and Forward.
struct MainWindow {
    // The destructor body runs before the members are destroyed, so the window goes away first and
    // the explorer, the bars and the standard bar release their references after it.
    HWND window = nullptr;
    ComPtr<_Explorer> explorer;
    ComPtr<_CommandBars> bars;
    ComPtr<CommandBar> standard;
    ~MainWindow()
    {
        if (window) DestroyWindow(window);
    }
    // Walks the bar by index and collects the captions in that order, so a test can compare
    // positions as well as names. The collection counts from 1, hence the loop from 1 up to and
    // including count. If get_Count fails, count stays 0 and the result is empty.
    std::vector<std::u16string> Captions() const
    {
        ComPtr<CommandBarControls> controls;
        standard->get_Controls(&controls);
        LONG count = 0;
        controls->get_Count(&count);
        std::vector<std::u16string> captions;
        for (LONG i = 1; i <= count; ++i) {
            ComPtr<CommandBarControl> control;
            controls->get_Item(VariantI4(i), &control);
            Bstr caption;
            control->get_Caption(&caption);
            captions.push_back(caption.Str());
        }
        return captions;
    }
    // Looks for the button by its tag and not by its caption, because the tag carries a number
    // that differs between windows. Returns null when no control qualifies, which the tests use to
    // state that a window has no such button.
    ComPtr<_CommandBarButton> StatusButton() const
    {
        ComPtr<CommandBarControls> controls;
        standard->get_Controls(&controls);
        LONG count = 0;
        controls->get_Count(&count);
        for (LONG i = 1; i <= count; ++i) {
            ComPtr<CommandBarControl> control;
            controls->get_Item(VariantI4(i), &control);
            Bstr tag;
            control->get_Tag(&tag);
            ComPtr<_CommandBarButton> button;
            // Searching backwards from position 0 can match only at the very start, so this is a
            // prefix test: "OrvantaStatusTag2" passes, "xOrvantaStatusTag" does not. A control
            // that passes must also answer as a command bar button, otherwise the search goes on.
            if (tag.View().rfind(u"OrvantaStatusTag", 0) == 0 && SUCCEEDED(control.As(&button))) return button;
        }
        return nullptr;
    }
};

// Gives the pair visible, enabled. Both start as VARIANT_FALSE, so a getter that fails reads as
// false. The button is dereferenced without a check, so the caller must have found one.
std::pair<bool, bool> Shown(_CommandBarButton* button)
{
    VARIANT_BOOL visible = VARIANT_FALSE, enabled = VARIANT_FALSE;
    button->get_Visible(&visible);
    button->get_Enabled(&enabled);
    return {visible == VARIANT_TRUE, enabled == VARIANT_TRUE};
}

class ExplorerWrapTest : public MailStoreTest {
protected:
    void SetUp() override
    {
        MailStoreTest::SetUp();
        ASSERT_EQ(CoInitialize(nullptr), S_OK);
        driver_ = std::make_shared<platform::ui::ScriptedDriver>();
        platform::ui::SetDriver(driver_);
        // Level 7 lies below 8, the level from which the selection test expects no status button.
        // Tests that need another level set it before they open a window.
        gGlobals.m_versionLevel = 7;
        ExplorerWrap::ResetProcessState();
        // The first test reads the clipboard record by position, so entries left by an earlier
        // test would shift its indexes.
        platform::ui::ClearClipboardRecord();
        override_ = std::make_unique<platform::com::testing::ScopedClassOverride<ExplorerWrap>>(CLSID_ExplorerWrap);
        mail::SetProfileAddressBook(kProfile, mail::AddressBookData{});
        RestoreManager::Install();
        IMAPISession* session = nullptr;  // the started KrMapi's own
        ASSERT_EQ(MAPILogonEx(0, nullptr, nullptr, MAPI_EXTENDED, &session), S_OK);
        ASSERT_EQ(krMapi_.StartUp(session), S_OK);
        // The application has to be in the globals before the sink starts, since StartUp below
        // takes it from there. Windows are opened only after SetUp, when the sink is already
        // running.
        gGlobals.m_application = ComPtr<IDispatch>(outlook_.Application().Get());
        ASSERT_EQ(ApplicationWrap::CreateInstance(nullptr, IID_IApplicationWrap, reinterpret_cast<void**>(&sink_)),
                  S_OK);
        ASSERT_EQ(sink_->StartUp(gGlobals.m_application.Get()), S_OK);
    }
    void TearDown() override
    {
        // Explorers are closed while the application sink is still started; its CleanUp follows.
        // The check for null is needed because a test may have closed its window itself and
        // cleared the pointer, as the last test does.
        for (auto& main : mains_)
            if (main->explorer) outlook_.CloseExplorer(main->explorer.Get());
        mains_.clear();
        sink_->CleanUp();
        sink_ = nullptr;
        krMapi_.CleanUp();
        gGlobals.m_application = nullptr;
        // The selected id and the signature dialog live outside the fixture, so they are cleared
        // here to keep them from reaching the next test.
        gGlobals.SetSelectedEntryId({});
        KrMapi::SignatureDialog() = nullptr;
        override_.reset();
        platform::ui::ResetDriver();
        CoUninitialize();
        MailStoreTest::TearDown();
    }
    // The returned reference stays valid when further windows are opened, because the vector holds
    // pointers and growing it does not move the windows themselves. It ends when TearDown clears
    // the vector.
    MainWindow& Open()
    {
        auto main = std::make_unique<MainWindow>();
        main->window = CreateWindowExW(0, u"STATIC", u"Inbox", 0, 0, 0, 800, 600, nullptr, nullptr, nullptr, nullptr);
        main->explorer = outlook_.OpenExplorer(u"Inbox", main->window);
        main->explorer->get_CommandBars(&main->bars);
        // The host's own controls are put on the bar before a test switches the folder. The first
        // test relies on this: it expects the status button between New and Reply, not at the end
        // of the bar.
        main->standard = platform::office::AddHostBar(main->bars.Get(), u"Standard");
        platform::office::AddHostControl(main->standard.Get(), msoControlButton, 18, u"&New");
        platform::office::AddHostControl(main->standard.Get(), msoControlButton, 354, u"&Reply");
        platform::office::AddHostControl(main->standard.Get(), msoControlButton, 356, u"For&ward");
        mains_.push_back(std::move(main));
        return *mains_.back();
    }
    // A message of the Inbox, signed when `signer`, as the explorer shows it.
    ComPtr<IDispatch> Item(bool signer, KrGlobals::EntryId* entryId = nullptr)
    {
        std::string id;
        ComPtr<IMessage> message = Message(0, {}, &id);
        // The same bytes serve as the key of the signer information and as the value that
        // SelectedEntryId is compared with.
        const KrGlobals::EntryId bytes(id.begin(), id.end());
        // This entry goes into a process-wide table and outlives the message, so tests that ask
        // for a signer erase the id at their end.
        if (signer) gGlobals.m_signerInfo.Set(bytes, SignerInfo(true, "alice@corp.test", "corp.test", "Valid"));
        if (entryId) *entryId = bytes;
        return ScriptedOutlook::MailItem(message.Get());
    }
    // The transcript grows through the whole test. A check that a text is absent therefore has to
    // stand before the step that shows it, as in the click test.
    std::string Boxes() const
    {
        std::string all;
        for (const auto& line : driver_->Transcript()) all += line + "\n";
        return all;
    }

    ScriptedOutlook outlook_;
    ComPtr<IApplicationWrap> sink_;
    std::vector<std::unique_ptr<MainWindow>> mains_;
    std::shared_ptr<platform::ui::ScriptedDriver> driver_;
    std::unique_ptr<platform::com::testing::ScopedClassOverride<ExplorerWrap>> override_;
};

TEST_F(ExplorerWrapTest, StatusButtonGoesBeforeReplyHiddenUntilASignedMessageIsSelected)
{
    Open();
    Open();
    // The count is read before the third window opens, and that window's tag is expected to end in
    // it. If two wraps exist at this point and the count is 2, the tag reads "OrvantaStatusTag2".
    const ULONG third = ExplorerWrapCount();
    MainWindow& main = Open();  // the active explorer; its button is found on its own probe
    ScriptedOutlook::SwitchFolder(main.explorer.Get(), u"Inbox");

    EXPECT_EQ(main.Captions(),
              (std::vector<std::u16string>{u"&New", u"Signature Information", u"&Reply", u"For&ward"}));
    ComPtr<_CommandBarButton> button = main.StatusButton();
    ASSERT_TRUE(button);
    Bstr tag;
    button->get_Tag(&tag);
    EXPECT_EQ(tag.Str(), u"OrvantaStatusTag" + platform::U16(std::to_string(third)));
    LONG style = 0;
    button->get_Style(&style);
    EXPECT_EQ(style, msoButtonIcon);
    // Made hidden and disabled, then switched off for the folder: shown, disabled.
    EXPECT_EQ(Shown(button.Get()), std::make_pair(true, false));
    // The face went through the clipboard with its mask, and the clipboard was emptied again.
    bool withMask = false;
    const std::string face = platform::office::PastedFace(button.Get(), &withMask);
    EXPECT_FALSE(face.empty());
    EXPECT_TRUE(withMask);
    std::vector<std::string> formats;
    for (const auto& entry : platform::ui::ClipboardRecord()) formats.push_back(entry.name);
    EXPECT_EQ(formats, (std::vector<std::string>{"CF_DIB", "Toolbar Button Face", "Toolbar Button Mask"}));
    // Entry 2 is the mask. Its size is that of a bitmap with one bit per pixel: a header of 40
    // bytes, two colour entries of 4 bytes, and a single row padded to 4 bytes, 52 in all.
    EXPECT_EQ(platform::ui::ClipboardRecord()[2].bytes.size(), 40u + 8u + 4u);  // a one-pixel face
    EXPECT_FALSE(IsClipboardFormatAvailable(CF_DIB));

    // Signed, unsigned, several (the first counts), and the Outbox, which records nothing.
    KrGlobals::EntryId signedId;
    ComPtr<IDispatch> signedItem = Item(true, &signedId), plain = Item(false);
    ScriptedOutlook::Select(main.explorer.Get(), {signedItem.Get()});
    EXPECT_EQ(Shown(button.Get()), std::make_pair(true, true));
    EXPECT_EQ(gGlobals.SelectedEntryId(), signedId);
    ScriptedOutlook::Select(main.explorer.Get(), {plain.Get(), signedItem.Get()});
    EXPECT_EQ(Shown(button.Get()), std::make_pair(true, false));
    ScriptedOutlook::Select(main.explorer.Get(), {signedItem.Get(), plain.Get()});
    EXPECT_EQ(Shown(button.Get()), std::make_pair(true, true));
    ScriptedOutlook::SwitchFolder(main.explorer.Get(), u"Outbox");
    ScriptedOutlook::Select(main.explorer.Get(), {signedItem.Get()});
    EXPECT_EQ(Shown(button.Get()), std::make_pair(true, false));
    EXPECT_TRUE(gGlobals.SelectedEntryId().empty());
    gGlobals.m_signerInfo.Erase(signedId);
}

TEST_F(ExplorerWrapTest, ClickShowsTheSignatureOfTheSelectedMessageOrSaysItCannot)
{
    InstallSignatureDialog();
    platform::ui::WindowView seen;
    // The answer must be queued before the click, because the dialog runs inside it. The handler
    // copies the view, since the window is gone once OK is pressed, and the checks below read that
    // copy.
    driver_->Queue(platform::ui::Match::Template(133), [&seen](const platform::ui::WindowView& view) {
        seen = view;
        platform::ui::PressId(view.hwnd, IDOK);
    });
    MainWindow& main = Open();
    ScriptedOutlook::SwitchFolder(main.explorer.Get(), u"Inbox");
    KrGlobals::EntryId id;
    ComPtr<IDispatch> item = Item(true, &id);
    ScriptedOutlook::Select(main.explorer.Get(), {item.Get()});
    ComPtr<_CommandBarButton> button = main.StatusButton();
    ASSERT_TRUE(platform::office::Click(button.Get()));
    ASSERT_TRUE(seen.Control(225) && seen.Control(226) && seen.Control(230));
    EXPECT_EQ(seen.Control(225)->text, u"Signed by alice@corp.test");
    EXPECT_EQ(seen.Control(226)->text, u"Authenticated by corp.test");
    EXPECT_EQ(seen.Control(230)->text, u"Valid");
    EXPECT_EQ(Boxes().find("Unable to find message"), std::string::npos);

    // The message went away under the selection.
    ExplorerWrap::SetSelectedMessage({1, 2, 3});
    // The id 1, 2, 3 set above belongs to no message or signer entry made here, so this second
    // click has to end in the message box.
    ASSERT_TRUE(platform::office::Click(button.Get()));
    EXPECT_NE(Boxes().find("Unable to find message or signature info."), std::string::npos) << Boxes();
    gGlobals.m_signerInfo.Erase(id);
}

TEST_F(ExplorerWrapTest, FlagSupportLeavesButtonAndSelectionAloneForTheProcess)
{
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Orvanta\\KrOutlook", 0, nullptr, 0, KEY_WRITE, nullptr,
                              &key, nullptr),
              ERROR_SUCCESS);
    DWORD on = 1;
    // The value has to be in the registry before the window opens and a message is selected,
    // because it is read once and then kept.
    RegSetValueExW(key, u"flagSupport", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&on), sizeof on);
    MainWindow& main = Open();
    ScriptedOutlook::SwitchFolder(main.explorer.Get(), u"Inbox");
    KrGlobals::EntryId id;
    ComPtr<IDispatch> item = Item(true, &id);
    ScriptedOutlook::Select(main.explorer.Get(), {item.Get()});
    // The button still exists and is shown after the folder switch; what the flag takes away is
    // the enabling that a signed message would otherwise bring.
    EXPECT_EQ(Shown(main.StatusButton().Get()), std::make_pair(true, false));
    EXPECT_TRUE(gGlobals.SelectedEntryId().empty());
    // Read once: switching it off now changes nothing for this process.
    DWORD off = 0;
    RegSetValueExW(key, u"flagSupport", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&off), sizeof off);
    RegCloseKey(key);
    ScriptedOutlook::Select(main.explorer.Get(), {item.Get()});
    EXPECT_TRUE(gGlobals.SelectedEntryId().empty());
    gGlobals.m_signerInfo.Erase(id);
}

TEST_F(ExplorerWrapTest, SelectionMovesTheRestoreMarksAndDelaysAtEveryLevel)
{
    for (int level : {7, 8}) {
        SCOPED_TRACE(level);
        // The level is set before the window is opened, so the whole pass runs under it. The
        // window of the first pass stays open during the second.
        gGlobals.m_versionLevel = level;
        MainWindow& main = Open();
        ScriptedOutlook::SwitchFolder(main.explorer.Get(), u"Inbox");
        EXPECT_EQ(main.StatusButton() != nullptr, level < 8);
        KrGlobals::EntryId first, second;
        ComPtr<IDispatch> a = Item(false, &first), b = Item(false, &second);
        StoreEncrypted* watcher = StoreEncrypted::Instance();
        RestoreManager* restore = RestoreManager::Instance();
        ASSERT_TRUE(watcher && restore);

        ScriptedOutlook::Select(main.explorer.Get(), {a.Get()});
        EXPECT_TRUE(watcher->IsDelayed(first));
        // The count itself is not fixed here; it is remembered so that selecting the same message
        // again can be shown to add no further delay.
        const int delays = watcher->DelayCount(first);
        EXPECT_EQ(restore->Marks(), 1u);
        // The same message again changes nothing.
        ScriptedOutlook::Select(main.explorer.Get(), {a.Get()});
        EXPECT_EQ(watcher->DelayCount(first), delays);
        EXPECT_EQ(restore->Marks(), 1u);
        // Moving from one message to the next must release the first and mark the second, which is
        // why the number of marks stays 1 and does not grow to 2.
        ScriptedOutlook::Select(main.explorer.Get(), {b.Get()});
        EXPECT_FALSE(watcher->IsDelayed(first));
        EXPECT_TRUE(watcher->IsDelayed(second));
        EXPECT_EQ(restore->Marks(), 1u);
        // Changing the folder ends the selection without a new one. Both the delay and the mark
        // must go, and the pass for level 8 then starts from zero marks.
        ScriptedOutlook::SwitchFolder(main.explorer.Get(), u"Sent Items");
        EXPECT_FALSE(watcher->IsDelayed(second));
        EXPECT_EQ(restore->Marks(), 0u);
    }
}

TEST_F(ExplorerWrapTest, EachExplorerKeepsItsButtonUntilTheAddinEnds)
{
    MainWindow& first = Open();
    MainWindow& second = Open();
    for (MainWindow* main : {&first, &second}) ScriptedOutlook::SwitchFolder(main->explorer.Get(), u"Inbox");
    ASSERT_TRUE(first.StatusButton() && second.StatusButton());
    outlook_.CloseExplorer(first.explorer.Get());
    // Cleared so that TearDown does not close this explorer a second time. The window's bar is
    // still held by the struct, so its button can be looked up after the close.
    first.explorer = nullptr;
    EXPECT_TRUE(second.StatusButton());
    EXPECT_TRUE(first.StatusButton());  // a closed window keeps its temporary button
    EXPECT_EQ(ExplorerWrap::CleanAll(), 0);
    EXPECT_FALSE(second.StatusButton());
}

}  // namespace
