// The extension's commands: the menus they build in each window, their status texts, and the
// programs they start (read back from the launch journal).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "baselib/KrBase.h"
#include "baselib/KrLogging.h"
#include "outlook/KrExtension.h"
#include "outlook/KrGlobals.h"
#include "outlook/KrMenuHandler.h"
#include "outlook/KrOutlookModule.h"
#include "platform/com_object.h"
#include "platform/core_library.h"
#include "platform/core_testroot_gtest.h"
#include "platform/kernel.h"
#include "platform/ui_dialogs.h"
#include "platform/ui_driver.h"
#include "platform/ui_input.h"
#include "platform/ui_menus.h"

namespace {

using platform::com::ComPtr;

// Takes the folder from the running program's own link under /proc, so the result does not depend
// on the working directory.
std::filesystem::path BesideTests(const char* name)
{
    return std::filesystem::read_symlink("/proc/self/exe").parent_path() / name;
}

// The host's menus: command 160 sits in `main` at position 1, command 12 in `file`.
class MenuCallback final : public platform::com::Object<MenuCallback, IExchExtCallback> {
public:
    // Public so that a test can change what the host reports; the Send Secure test sets it to null
    // to stand for a closed window.
    HWND window = nullptr;
    HMENU main = nullptr, file = nullptr;
    STDMETHODIMP GetWindow(HWND* out) override
    {
        *out = window;
        return S_OK;
    }
    // The session and object queries are refused, which shows that the commands under test can do
    // without them.
    STDMETHODIMP GetSession(IMAPISession**, IAddrBook**) override { return E_NOTIMPL; }
    STDMETHODIMP GetObject(IMsgStore**, IMAPIProp**) override { return E_NOTIMPL; }
    STDMETHODIMP GetMenuPos(ULONG command, HMENU* menu, ULONG* first, ULONG*, ULONG) override
    {
        *menu = command == 160 ? main : command == 12 ? file : nullptr;
        // The position is optional for the caller. The last position is never filled in, so only
        // the menu and the first position can be relied on.
        if (first) *first = 1;
        return *menu ? S_OK : E_FAIL;
    }
    STDMETHODIMP GetSelectionCount(ULONG*) override { return E_NOTIMPL; }
    STDMETHODIMP GetSelectionItem(ULONG, ULONG*, LPENTRYID*, ULONG*, LPSTR, ULONG, ULONG*, ULONG) override
    {
        return E_NOTIMPL;
    }
};

// Reads by position because separators have no usable id; for a separator the text stays empty.
std::u16string ItemText(HMENU menu, int position)
{
    char16_t text[128] = {};
    GetMenuStringW(menu, static_cast<UINT>(position), text, 128, MF_BYPOSITION);
    return text;
}

// Builds a small host with a real window, a main menu and a File menu, and opens extension
// contexts on it. Launches go to a journal and injected keys are recorded, so the tests read back
// what a command did.
class CommandsTest : public platform::testing::PlatformRootTest {
protected:
    void SetUp() override
    {
        PlatformRootTest::SetUp();
        // The extension keeps state for the whole process, so it is reset both before and after
        // each test.
        KrExtension::ResetProcessState();
        platform::SetLaunchJournalMode(platform::LaunchJournalMode::All);
        platform::ui::ClearInjectedKeys();
        // Level 7 is the one at which the compose and read windows get the menus as well; TearDown
        // sets it back to 9.
        gGlobals.m_versionLevel = 7;
        gGlobals.bDoEncrypt = false;
        IExchExtCallback* made = nullptr;
        ASSERT_EQ(MenuCallback::CreateInstance(nullptr, IID_IExchExtCallback, reinterpret_cast<void**>(&made)), S_OK);
        // CreateInstance has already counted this reference, so Attach takes it over without
        // adding another.
        callback_.Attach(static_cast<MenuCallback*>(made));
        callback_->window =
            CreateWindowExW(0, u"STATIC", u"Message", 0, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
        callback_->main = CreateMenu();
        callback_->file = CreatePopupMenu();
        for (const char16_t* name : {u"&File", u"&Edit", u"&Tools"}) AppendMenuW(callback_->main, MF_STRING, 1, name);
        for (const char16_t* name : {u"&New", u"&Open", u"&Close"}) AppendMenuW(callback_->file, MF_STRING, 2, name);
    }
    void TearDown() override
    {
        // The keys a case injected are not left for the next one's windows.
        MSG pending;
        // Empties the thread's message queue while the window still exists.
        while (PeekMessageW(&pending, nullptr, 0, 0, PM_REMOVE)) {}
        // The contexts were installed with the callback, so they are released before its menus,
        // its window and the callback itself.
        contexts_.clear();
        DestroyMenu(callback_->main);
        DestroyMenu(callback_->file);
        DestroyWindow(callback_->window);
        callback_ = nullptr;
        gGlobals.m_versionLevel = 9;
        gGlobals.bDoEncrypt = false;
        KrExtension::ResetProcessState();
        // The entry point started logging for the process.
        KrLog_Uninitialize();
        platform::ClearLaunchJournalModeSetting();
        PlatformRootTest::TearDown();
    }
    // Opens a context the way the mail client does, through the entry point followed by Install.
    // The returned pointer is borrowed: contexts_ owns the reference and releases it in TearDown.
    KrExtension* Open(ULONG context)
    {
        IExchExt* ext = KrExtensionEntryPoint();
        ext->Install(callback_.Get(), context, 0);
        contexts_.emplace_back(ext, [](IExchExt* e) { e->Release(); });
        return static_cast<KrExtension*>(ext);
    }
    // Passes no toolbar. On entry base is the first free command id, and on return the first one
    // the extension did not take.
    HRESULT Install(KrExtension* ext, UINT* base)
    {
        return ext->InstallCommands(callback_.Get(), callback_->window, callback_->main, base, nullptr, 0, 0);
    }

    ComPtr<MenuCallback> callback_;
    std::vector<std::unique_ptr<IExchExt, void (*)(IExchExt*)>> contexts_;
};

// Starting from 1000, the product menu takes four ids and leaves 1004; a compose window at level 7
// adds Send Secure and leaves 1005. Where nothing is installed the answer is S_FALSE and base must
// stay at 1000.
TEST_F(CommandsTest, MenusTakeTheHostsIdsInEachWindow)
{
    const struct {
        int level;
        ULONG context;
        HRESULT result;
        UINT baseAfter;
        bool sendSecure;
    } cases[] = {
        {7, EECONTEXT_VIEWER, S_OK, 1004, false},
        {7, EECONTEXT_SENDNOTEMESSAGE, S_OK, 1005, true},
        {7, EECONTEXT_READNOTEMESSAGE, S_OK, 1004, false},
        {8, EECONTEXT_VIEWER, S_OK, 1004, false},
        {8, EECONTEXT_SENDNOTEMESSAGE, S_FALSE, 1000, false},
        {8, EECONTEXT_READNOTEMESSAGE, S_FALSE, 1000, false},
        {7, EECONTEXT_ADDRBOOK, S_FALSE, 1000, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "level " << c.level << " context " << c.context);
        gGlobals.m_versionLevel = c.level;
        // Counted anew for each case, as the checks are about what this one installation added.
        const int mainItems = GetMenuItemCount(callback_->main), fileItems = GetMenuItemCount(callback_->file);
        UINT base = 1000;
        EXPECT_EQ(Install(Open(c.context), &base), c.result);
        EXPECT_EQ(base, c.baseAfter);
        if (c.result == S_OK) {
            ASSERT_EQ(GetMenuItemCount(callback_->main), mainItems + 1);
            EXPECT_EQ(ItemText(callback_->main, 1), u"O&rvanta");
            HMENU product = GetSubMenu(callback_->main, 1);
            ASSERT_NE(product, nullptr);
            ASSERT_EQ(GetMenuItemCount(product), 5);
            // A 0 marks the separator, which uses up no id: the items on either side of it have
            // 1000 and 1001. Its id is not checked, only its empty text.
            const UINT ids[] = {1000, 0, 1001, 1002, 1003};
            const char16_t* texts[] = {u"Orvanta &Encryption Manager...", u"", u"&About...", u"&Support...",
                                       u"&Help..."};
            for (int i = 0; i < 5; ++i) {
                if (ids[i]) {
                    EXPECT_EQ(GetMenuItemID(product, i), ids[i]);
                }
                EXPECT_EQ(ItemText(product, i), texts[i]);
            }
            // RemoveMenu only detaches the submenu, so it has to be destroyed separately. Without
            // this the next case would find the product menu already in place.
            RemoveMenu(callback_->main, 1, MF_BYPOSITION);
            DestroyMenu(product);
        } else {
            EXPECT_EQ(GetMenuItemCount(callback_->main), mainItems);
        }
        EXPECT_EQ(GetMenuItemCount(callback_->file), fileItems + (c.sendSecure ? 1 : 0));
        if (c.sendSecure) {
            // The host reports position 1 for the File menu and the item is found at 2, so it goes
            // behind the reported command. The product menu goes exactly to the reported position.
            EXPECT_EQ(ItemText(callback_->file, 2), u"Send Sec&ure");
            EXPECT_EQ(GetMenuItemID(callback_->file, 2), 1004u);
            RemoveMenu(callback_->file, 2, MF_BYPOSITION);
        }
    }
}

// Help answers S_OK for any id in the three mail windows and S_FALSE in the address book. Status
// texts depend on the offset from the installed base.
TEST_F(CommandsTest, HelpAndStatusTexts)
{
    KrExtension* compose = Open(EECONTEXT_SENDNOTEMESSAGE);
    UINT base = 1000;
    ASSERT_EQ(Install(compose, &base), S_OK);
    for (ULONG context : {EECONTEXT_VIEWER, EECONTEXT_SENDNOTEMESSAGE, EECONTEXT_READNOTEMESSAGE})
        EXPECT_EQ(Open(context)->Help(callback_.Get(), 4711), S_OK);
    // Even 1000, which is a command id in the compose window, is declined here.
    EXPECT_EQ(Open(EECONTEXT_ADDRBOOK)->Help(callback_.Get(), 1000), S_FALSE);

    const struct {
        UINT id;
        HRESULT result;
        const char* text;
    } cases[] = {{1001, S_OK, "Information About Orvanta Postvane"},
                 {1002, S_OK, "Launches Orvanta Postvane Support Page"},
                 {1003, S_OK, "Help using Orvanta Postvane"},
                 {1000, S_OK, "Launch the Orvanta Manager"},
                 {1004, S_FALSE, "untouched"},
                 {77, S_FALSE, "untouched"}};
    for (const auto& c : cases) {
        // Filled again for each case, so that the cases with S_FALSE can show that the buffer was
        // not written to. Send Secure, id 1004, is one of them.
        char buffer[128] = "untouched";
        EXPECT_EQ(compose->QueryHelpText(c.id, 0, buffer, sizeof buffer), c.result) << c.id;
        EXPECT_STREQ(buffer, c.text);
    }
    // The text is cut to the caller's buffer.
    char small[8];
    // Eight bytes leave room for seven characters and the terminator, hence "Informa". The cut
    // text still answers S_OK.
    EXPECT_EQ(compose->QueryHelpText(1001, 0, small, sizeof small), S_OK);
    EXPECT_STREQ(small, "Informa");
}

TEST_F(CommandsTest, CommandsStartTheirProgramsByFullPathWithOneArgument)
{
    // The space and the semicolon would split the path if it were put into a command line without
    // quotes or taken for a list; the journal must show it as one argument.
    KrBase::SetMachineRegistryString(u"Software\\Orvanta\\", u"manager2Path", u"/opt/kr tools/KrManager2.exe; x");
    KrBase::SetMachineRegistryString(u"Software\\Orvanta", u"HubvaneResourcesInstallDir", u"/opt/kr help");
    KrExtension* main = Open(EECONTEXT_VIEWER);
    UINT base = 1000;
    ASSERT_EQ(Install(main, &base), S_OK);
    platform::ClearLaunchJournal();
    EXPECT_EQ(main->DoCommand(callback_.Get(), 1000), S_OK);
    EXPECT_EQ(main->DoCommand(callback_.Get(), 1001), S_OK);
    EXPECT_EQ(main->DoCommand(callback_.Get(), 1002), S_OK);
    EXPECT_EQ(main->DoCommand(callback_.Get(), 1003), S_OK);
    // An id outside the installed range is left to the host, and the comparison below shows that
    // it started nothing.
    EXPECT_EQ(main->DoCommand(callback_.Get(), 1234), S_FALSE);
    char16_t system[1024] = {};
    // The help viewer is expected by its full path in the system directory, not by its bare name.
    const std::u16string viewer = std::u16string(system, GetSystemDirectoryW(system, 1024)) + u"/hh.exe";
    const std::vector<std::vector<std::u16string>> expected = {
        {u"/opt/kr tools/KrManager2.exe; x", u"enrollments"},
        {u"/opt/kr tools/KrManager2.exe; x", u"about"},
        {u"/opt/kr tools/KrManager2.exe; x", u"support"},
        {viewer, u"/opt/kr help/Orvanta_Postvane_Help.chm::/Welcome.htm"},
    };
    std::vector<std::vector<std::u16string>> started;
    for (const auto& record : platform::ReadLaunchJournal()) {
        EXPECT_EQ(record.source, u"CreateProcessW");
        started.push_back(record.argv);
    }
    // Compares the whole list, so the order, the number of launches and the single argument of
    // each are checked together.
    EXPECT_EQ(started, expected);
    // The help launch was the last one, and it must run in the folder that holds the help file.
    EXPECT_EQ(platform::ReadLaunchJournal().back().directory, u"/opt/kr help");
}

// No resource folder is registered in this test. The kit folder serves first; once the Help key
// names a folder, that one wins although the kit value is still there.
TEST_F(CommandsTest, HelpFileFromTheHelpKeyOrTheKitFolder)
{
    std::u16string folder;
    KrBase::SetMachineRegistryString(u"SOFTWARE\\Orvanta\\KrKit", u"Install Directory", u"/kit/");
    EXPECT_EQ(KrMenuHandler::HelpPath(&folder),
              u"/kit/Orvanta_Encryption_Help.chm::/Orvanta_Postvane_Help.chm::/Welcome.htm");
    EXPECT_EQ(folder, u"/kit/");
    KrBase::SetMachineRegistryString(u"SOFTWARE\\Microsoft\\Windows\\Help", u"Orvanta_Encryption_Help.chm", u"/help/");
    EXPECT_EQ(KrMenuHandler::HelpPath(&folder),
              u"/help/Orvanta_Encryption_Help.chm::/Orvanta_Postvane_Help.chm::/Welcome.htm");
    EXPECT_EQ(folder, u"/help/");
}

// Where the help viewer does not start, the person is told over the window whose menu was used
// where the help file is, or that it is not on this computer, and the command answers failure.
TEST_F(CommandsTest, HelpThatCannotBeShownSaysWhereTheHelpIs)
{
    struct Box {
        std::u16string caption, text;
        HWND owner;
    };
    std::vector<Box> boxes;
    auto driver = std::make_shared<platform::ui::ScriptedDriver>();
    // One rule answers both message boxes. It notes the caption, text and owner and then presses
    // OK, as the command would otherwise wait for the box to close.
    driver->Rule(platform::ui::Match::MessageBox(), [&boxes](const platform::ui::WindowView& v) {
        const auto* text = v.Control(static_cast<int>(MESSAGEBOX_TEXT_ID));
        boxes.push_back({v.caption, text ? text->text : u"", v.owner});
        platform::ui::PressId(v.hwnd, IDOK);
    });
    platform::ui::SetDriver(driver);
    // With the journal off the launch is really attempted, and both commands below must fail
    // because the viewer does not start.
    platform::SetLaunchJournalMode(platform::LaunchJournalMode::Off);
    const std::filesystem::path folder = std::filesystem::path(root().path()) / "kr help";
    // Only the folder is made at first, so the first command meets a missing help file.
    std::filesystem::create_directories(folder);
    KrBase::SetMachineRegistryString(u"Software\\Orvanta", u"HubvaneResourcesInstallDir",
                                     KrBase::WStringFromUTF8(folder.string()));
    const std::u16string file = KrBase::WStringFromUTF8((folder / "Orvanta_Postvane_Help.chm").string());
    KrExtension* main = Open(EECONTEXT_VIEWER);
    UINT base = 1000;
    ASSERT_EQ(Install(main, &base), S_OK);
    EXPECT_EQ(main->DoCommand(callback_.Get(), 1003), E_FAIL);
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the second command looks for it. The viewer still does not start, so only the message
    // changes.
    std::ofstream(folder / "Orvanta_Postvane_Help.chm") << "help";
    EXPECT_EQ(main->DoCommand(callback_.Get(), 1003), E_FAIL);
    // Taken out before the assertions, since a failed one would leave the test with the driver
    // still in place.
    platform::ui::ResetDriver();
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_EQ(boxes[0].caption, u"Help");
    EXPECT_EQ(boxes[0].owner, callback_->window);
    EXPECT_EQ(boxes[0].text, u"Help cannot be shown: the help file '" + file +
                                 u"' is not installed on this computer.  Ask your administrator for the help of "
                                 u"Orvanta Postvane.");
    EXPECT_EQ(boxes[1].text,
              u"Help cannot be shown: the help viewer could not be started on this computer.  The help is in the "
              u"file '" +
                  file + u"'.");
}

// Send Secure raises bDoEncrypt and then sends Ctrl+Enter to the compose window. It answers
// S_FALSE both when the keys were sent and when they could not be, so the flag and the recorded
// keys are what tell the two apart.
TEST_F(CommandsTest, SendSecureSendsTheComposeWindowOnlyWhenItIsInFront)
{
    KrExtension* compose = Open(EECONTEXT_SENDNOTEMESSAGE);
    UINT base = 1000;
    ASSERT_EQ(Install(compose, &base), S_OK);
    EXPECT_EQ(compose->DoCommand(callback_.Get(), 1004), S_FALSE);
    EXPECT_TRUE(gGlobals.bDoEncrypt);
    std::vector<std::pair<WORD, bool>> keys;
    for (const auto& key : platform::ui::InjectedKeys()) {
        keys.emplace_back(key.virtualKey, key.up);
        EXPECT_EQ(key.target, callback_->window);
    }
    // Control goes down first and comes up last, so that Return counts as Ctrl+Enter for its whole
    // press.
    const std::vector<std::pair<WORD, bool>> expected = {
        {VK_CONTROL, false}, {VK_RETURN, false}, {VK_RETURN, true}, {VK_CONTROL, true}};
    EXPECT_EQ(keys, expected);

    // A window that is gone cannot take the keys: nothing is injected and the flag is taken back.
    platform::ui::ClearInjectedKeys();
    DestroyWindow(callback_->window);
    callback_->window = nullptr;
    EXPECT_EQ(compose->DoCommand(callback_.Get(), 1004), S_FALSE);
    // The flag was still set from the first command, so this shows that a failed send clears it;
    // left standing, it would apply to a later message.
    EXPECT_FALSE(gGlobals.bDoEncrypt);
    EXPECT_TRUE(platform::ui::InjectedKeys().empty());
}

// Calls the export in the built library as an outside program would, without any extension context
// opened in it.
TEST_F(CommandsTest, TheExportedAboutStartsTheManagerOnItsAboutPage)
{
    KrBase::SetMachineRegistryString(u"Software\\Orvanta\\", u"manager2Path", u"/opt/KrManager2.exe");
    HMODULE module = LoadLibraryW(platform::U16(BesideTests("KrOutlook.so").string()).c_str());
    ASSERT_NE(module, nullptr);
    auto about = reinterpret_cast<HRESULT (*)()>(GetProcAddress(module, "ShowAboutDialog"));
    ASSERT_NE(about, nullptr);
    platform::ClearLaunchJournal();
    EXPECT_EQ(about(), S_OK);
    auto records = platform::ReadLaunchJournal();
    // Exactly one launch: attaching the module must not start a program of its own.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].argv, (std::vector<std::u16string>{u"/opt/KrManager2.exe", u"about"}));
    FreeLibrary(module);
}

}  // namespace
