// The per-window handler against the test host's window trees: what it finds, what it reads, and
// the suite's menu button and Send Secure button it adds.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "KrGUIHandler.h"
#include "KrOEPlugin.h"
#include "KrOEUtility.h"
#include "KrPluginUI.h"
#include "baselib/KrBase.h"
#include "oehost.h"
#include "platform/com_bstr.h"
#include "platform/core_library.h"
#include "platform/core_string.h"
#include "platform/core_testroot_gtest.h"
#include "platform/kernel.h"
#include "platform/registry.h"
#include "platform/ui_controls.h"
#include "platform/ui_dialogs.h"
#include "platform/ui_driver.h"
#include "platform/ui_propsheet.h"

namespace {

namespace fs = std::filesystem;
using oehost::NoteKind;
using oehost::WindowOptions;

// Owns the handlers and windows a test makes, so a test can create several and leave the cleaning
// up to TearDown. The utility object is shared by the handlers and can be replaced when a test
// needs another Outlook Express version.
class HandlerTest : public platform::testing::PlatformRootTest {
protected:
    void SetUp() override
    {
        PlatformRootTest::SetUp();
        ASSERT_TRUE(SUCCEEDED(CoInitialize(nullptr)));
        // The version is set before the utility is built. A test that changes it later also builds
        // a new utility, since the existing one is not expected to follow.
        oehost::SetVersion(u"6.00.2900.5512");
        utility_ = std::make_shared<KrOEUtility>();
    }
    void TearDown() override
    {
        // Handlers go first, while their windows still exist, then the windows, then the utility.
        // COM is closed after them because handlers work with COM objects such as the HTML body.
        handlers_.clear();
        for (HWND w : windows_) DestroyWindow(w);
        utility_.reset();
        platform::ui::ResetDriver();
        CoUninitialize();
        PlatformRootTest::TearDown();
    }
    HWND Main(const WindowOptions& options = {})
    {
        windows_.push_back(oehost::CreateMainWindow(options));
        return windows_.back();
    }
    HWND Note(NoteKind kind, const WindowOptions& options = {})
    {
        windows_.push_back(oehost::CreateNoteWindow(kind, options));
        return windows_.back();
    }
    // Attaches a handler in two steps: the window's bars first, then, for a compose window, the
    // envelope fields. The reference stays valid when more handlers are added, because the vector
    // holds pointers and growing it does not move the handlers themselves.
    KrGUIHandler& Handler(HWND window, int type, KrPluginUI* ui = nullptr)
    {
        handlers_.push_back(std::make_unique<KrGUIHandler>(utility_, ui, window));
        KrGUIHandler& h = *handlers_.back();
        h.CreateMainWindowGUI(window, type);
        if (type == COMPOSE_WIN_TYPE) h.InitializeGUI();
        return h;
    }
    static int Count(HWND toolbar) { return static_cast<int>(SendMessageW(toolbar, TB_BUTTONCOUNT, 0, 0)); }
    static TBBUTTON Button(HWND toolbar, int index)
    {
        TBBUTTON b{};
        SendMessageW(toolbar, TB_GETBUTTON, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(&b));
        return b;
    }
    // Reads a text from the toolbar's string pool. The low word of the parameter is the buffer's
    // size in characters and the high word is the index, which a button carries in iString.
    static std::u16string PoolText(HWND toolbar, INT_PTR index)
    {
        char16_t text[64] = {};
        SendMessageW(toolbar, TB_GETSTRINGW, MAKEWPARAM(64, index), reinterpret_cast<LPARAM>(text));
        return text;
    }
    // The fields share one window class, so the control id is what tells To, Cc, Bcc, Subject and
    // From apart.
    static HWND Field(HWND note, int id) { return oehost::FindDescendant(note, u"RichEdit20W", id); }

    std::shared_ptr<KrOEUtility> utility_;
    std::vector<std::unique_ptr<KrGUIHandler>> handlers_;
    std::vector<HWND> windows_;
};

TEST_F(HandlerTest, MainWindowAndItsMenuButton)
{
    HWND main = Main();
    KrGUIHandler& h = Handler(main, MAIN_WIN_TYPE);
    ASSERT_TRUE(h.IsGUICreated());
    HWND rebar = oehost::FindDescendant(main, u"ReBarWindow32");
    EXPECT_EQ(h.Rebar(), rebar);
    // The handler finds both bars by their place in the window tree: the toolbar is the rebar's
    // first child and the menu bar is the next sibling.
    EXPECT_EQ(h.Toolbar(), GetWindow(rebar, GW_CHILD));
    EXPECT_EQ(h.MenuBar(), GetWindow(h.Toolbar(), GW_HWNDNEXT));
    EXPECT_EQ(h.FindMessageListWindow(main), oehost::FindDescendant(main, u"ATL:SysListView32"));
    EXPECT_EQ(h.Explorer(), oehost::FindDescendant(main, u"Internet Explorer_Server"));
    // Comparing the window procedure shows that the message list has really been subclassed, not
    // just found.
    EXPECT_EQ(reinterpret_cast<LONG_PTR>(&SysListProc), GetWindowLongPtrW(h.MessageList(), GWLP_WNDPROC));

    // The menu button ends the menu bar, once.
    ASSERT_EQ(Count(h.MenuBar()), 7);
    // The host's bar has 6 buttons of its own, so the added one is the seventh, at index 6.
    TBBUTTON button = Button(h.MenuBar(), 6);
    EXPECT_EQ(button.idCommand, kMenuButtonCommand);
    EXPECT_EQ(button.fsStyle, BTNS_DROPDOWN);
    EXPECT_EQ(button.iBitmap, -1);
    EXPECT_EQ(PoolText(h.MenuBar(), button.iString), u"O&rvanta");
    EXPECT_EQ(h.MenuButtonIndex(), 6);
    EXPECT_EQ(reinterpret_cast<LONG_PTR>(&MenuToolbarProc), GetWindowLongPtrW(h.MenuBar(), GWLP_WNDPROC));
    h.CreateMainWindowGUI(main, MAIN_WIN_TYPE);  // Outlook Express rebuilt its bar: only a missing button comes back
    EXPECT_EQ(Count(h.MenuBar()), 7);
    // Deleting the button imitates a rebuilt bar. The call before this found the button present
    // and left the count at 7; the next one has to put it back.
    SendMessageW(h.MenuBar(), TB_DELETEBUTTON, 6, 0);
    h.CreateMainWindowGUI(main, MAIN_WIN_TYPE);
    EXPECT_EQ(Count(h.MenuBar()), 7);

    // DestroyWindow lets go of menu bar, rebar and window.
    SetPropW(rebar, kAttachedGUIProperty, &h);
    // The test sets the property on the rebar and the main window itself, so that finding it gone
    // afterwards shows DestroyWindow removed it.
    SetPropW(main, kAttachedGUIProperty, &h);
    EXPECT_TRUE(h.DestroyWindow());
    for (HWND w : {h.MenuBar(), rebar, main}) EXPECT_EQ(GetPropW(w, kAttachedGUIProperty), nullptr);
    EXPECT_EQ(h.AttachedWindow(), nullptr);
}

TEST_F(HandlerTest, MenuButtonOnlyOnAStandardMenuBar)
{
    // The number of buttons is how a standard bar is recognised: 6 for the main window, 6 or 8 for
    // a note. With 7 neither kind gets the button, and 8 is refused on the main window although a
    // note accepts it.
    struct Case {
        bool note;
        int buttons;
        bool added;
    } cases[] = {{false, 6, true}, {false, 7, false}, {false, 8, false},
                 {true, 8, true},  {true, 6, true},   {true, 7, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.buttons) + (c.note ? " note" : " main"));
        WindowOptions options;
        options.menuButtons = c.buttons;
        HWND window = c.note ? Note(NoteKind::Read, options) : Main(options);
        KrGUIHandler& h = Handler(window, c.note ? COMPOSE_WIN_TYPE : MAIN_WIN_TYPE);
        ASSERT_EQ(Count(h.MenuBar()), c.buttons + (c.added ? 1 : 0));
        if (c.added) {
            // Indexes start at 0, so a button appended to a bar of c.buttons buttons sits at index
            // c.buttons.
            EXPECT_EQ(Button(h.MenuBar(), c.buttons).idCommand, kMenuButtonCommand);
        }
    }
}

TEST_F(HandlerTest, NotesOfEachKind)
{
    // Not ready yet: nothing is added until the envelope exists.
    WindowOptions later;
    // Builds the note without its envelope fields, the state in which a handler can meet a window
    // that is still being created.
    later.buildEnvelope = false;
    HWND pending = Note(NoteKind::Write, later);
    KrGUIHandler& p = Handler(pending, COMPOSE_WIN_TYPE);
    EXPECT_FALSE(p.IsGUICreated());
    HWND rebar = oehost::FindDescendant(pending, u"ReBarWindow32");
    HWND toolbar = GetWindow(rebar, GW_CHILD);
    // The toolbar already exists at this point, and its 5 buttons show that the early attempt left
    // it untouched instead of adding Send Secure halfway.
    EXPECT_EQ(Count(toolbar), 5);
    oehost::AddEnvelope(pending, NoteKind::Write);
    // The same handler is simply called again once the envelope is there. A failed first attempt
    // must therefore leave it able to complete the work later.
    p.CreateMainWindowGUI(pending, COMPOSE_WIN_TYPE);
    EXPECT_TRUE(p.IsGUICreated());
    EXPECT_EQ(Count(toolbar), 6);

    // Write: Send Secure at index 1 with Send's image and its tool tip; the toolbar and rebar run
    // the plug-in's procedures.
    HWND write = Note(NoteKind::Write);
    KrGUIHandler& w = Handler(write, COMPOSE_WIN_TYPE);
    EXPECT_EQ(w.NoteKind(), kNoteWrite);
    EXPECT_TRUE(w.IsComposeWrite());
    EXPECT_TRUE(w.IsAttachedWndEmailComposeWnd());
    // Index 1 puts the button straight after the first one.
    TBBUTTON send = Button(w.Toolbar(), 1);
    EXPECT_EQ(send.idCommand, kSendSecureCommand);
    EXPECT_EQ(send.iBitmap, oehost::kSendImage);
    EXPECT_EQ(send.fsStyle, BTNS_AUTOSIZE | BTNS_SHOWTEXT);
    EXPECT_EQ(PoolText(w.Toolbar(), send.iString), u"Send Secure");
    char16_t tip[32] = {};
    TTTOOLINFOW tool{};
    // The tool tip's text is looked up by toolbar window and command id together, so both have to
    // match what the handler registered. The 32 passed with the message is the length of `tip` in
    // characters.
    tool.hwnd = w.Toolbar();
    tool.uId = kSendSecureCommand;
    tool.lpszText = tip;
    SendMessageW(reinterpret_cast<HWND>(SendMessageW(w.Toolbar(), TB_GETTOOLTIPS, 0, 0)), TTM_GETTEXTW, 32,
                 reinterpret_cast<LPARAM>(&tool));
    EXPECT_EQ(std::u16string(tip), u"Send Secure");
    EXPECT_EQ(reinterpret_cast<LONG_PTR>(&ToolbarProc), GetWindowLongPtrW(w.Toolbar(), GWLP_WNDPROC));
    EXPECT_EQ(reinterpret_cast<LONG_PTR>(&RebarProc), GetWindowLongPtrW(w.Rebar(), GWLP_WNDPROC));
    // Outlook Express cannot grey Send Secure; its own buttons change as before.
    SendMessageW(w.Toolbar(), TB_SETSTATE, kSendSecureCommand, 0);
    // A state of 0 would clear the enabled bit. The plug-in's toolbar procedure has to stop that
    // message for its own command while passing it on for the others, as the Send button below
    // shows by going to 0.
    EXPECT_EQ(SendMessageW(w.Toolbar(), TB_GETSTATE, kSendSecureCommand, 0), TBSTATE_ENABLED);
    SendMessageW(w.Toolbar(), TB_SETSTATE, kOESendCommand, 0);
    EXPECT_EQ(SendMessageW(w.Toolbar(), TB_GETSTATE, kOESendCommand, 0), 0);

    // Read: no Send Secure, but the rebar is subclassed.
    HWND read = Note(NoteKind::Read);
    KrGUIHandler& r = Handler(read, COMPOSE_WIN_TYPE);
    EXPECT_EQ(r.NoteKind(), kNoteRead);
    EXPECT_FALSE(r.IsComposeWrite());
    // The host's own 5 buttons and no sixth: a read window has nothing to send.
    EXPECT_EQ(Count(r.Toolbar()), 5);
    EXPECT_EQ(reinterpret_cast<LONG_PTR>(&RebarProc), GetWindowLongPtrW(r.Rebar(), GWLP_WNDPROC));
    // The property on the rebar leads from the window back to its handler.
    EXPECT_EQ(GetPropW(r.Rebar(), kAttachedGUIProperty), &r);

    // News: a write window, but not an e-mail compose window.
    HWND news = Note(NoteKind::News);
    KrGUIHandler& n = Handler(news, COMPOSE_WIN_TYPE);
    // The note kind does not separate news from mail, as both are write windows. Code that must
    // act on mail only has to ask IsAttachedWndEmailComposeWnd.
    EXPECT_EQ(n.NoteKind(), kNoteWrite);
    EXPECT_FALSE(n.IsAttachedWndEmailComposeWnd());
    // One menu is used for the four checks, so the answers differ only by window and position: it
    // counts as the File menu at position 0 of a mail compose window, and not at position 1, in a
    // news window or in a read window.
    HMENU file = CreatePopupMenu();
    AppendMenuW(file, MF_STRING, 1, u"&File");
    EXPECT_FALSE(n.IsFileMenuOfEmailComposeWnd(0, file));
    EXPECT_TRUE(w.IsFileMenuOfEmailComposeWnd(0, file));
    EXPECT_FALSE(w.IsFileMenuOfEmailComposeWnd(1, file));
    EXPECT_FALSE(r.IsFileMenuOfEmailComposeWnd(0, file));
    DestroyMenu(file);
}

TEST_F(HandlerTest, EnvelopeFields)
{
    HWND write = Note(NoteKind::Write);
    KrGUIHandler& w = Handler(write, COMPOSE_WIN_TYPE);
    EXPECT_EQ(w.ToField(), Field(write, oehost::kToFieldId));
    EXPECT_EQ(w.CcField(), Field(write, oehost::kCcFieldId));
    EXPECT_EQ(w.BccField(), Field(write, oehost::kBccFieldId));
    EXPECT_EQ(w.SubjectField(), Field(write, oehost::kSubjectFieldId));
    EXPECT_EQ(w.AttachmentList(), oehost::FindDescendant(write, u"SysListView32", oehost::kAttachmentListId));
    // The sender comes from the write window, while GetFromAddressW below gives an empty text for
    // it, so the two cannot stand in for each other.
    EXPECT_EQ(w.GetSenderW(), u"alice@example.test");
    SetWindowTextW(w.SubjectField(), u"Quarterly figures");
    EXPECT_EQ(w.GetSubjectW(), u"Quarterly figures");
    w.SetBlankSubject();
    // A blank subject is a single space, not an empty text. Code that tests for an empty subject
    // will not recognise it.
    EXPECT_EQ(w.GetSubjectW(), u" ");
    EXPECT_EQ(w.GetFromAddressW(), u"");  // a write window has no From field

    // A hidden first field is Bcc, wherever it lies; the others go by their height.
    HWND first = Field(write, oehost::kToFieldId);
    // The hidden field is placed below the others at 200 and above them at 0, and is Bcc both
    // times. The remaining two move up by height: the field with the Cc id becomes To and the one
    // with the Bcc id becomes Cc.
    for (int y : {200, 0}) {
        ShowWindow(first, SW_HIDE);
        SetWindowPos(first, nullptr, 0, y, 100, 20, SWP_NOZORDER);
        // The fields are assigned during InitializeGUI, so it has to run again after the layout
        // changes.
        w.InitializeGUI();
        EXPECT_EQ(w.BccField(), first);
        EXPECT_EQ(w.ToField(), Field(write, oehost::kCcFieldId));
        EXPECT_EQ(w.CcField(), Field(write, oehost::kBccFieldId));
    }
    ShowWindow(first, SW_SHOW);
    // With all three visible the height alone decides. At 90 this field is the lowest and so
    // becomes Bcc, whatever its control id says.
    SetWindowPos(first, nullptr, 0, 90, 100, 20, SWP_NOZORDER);  // below the other two
    w.InitializeGUI();
    EXPECT_EQ(w.ToField(), Field(write, oehost::kCcFieldId));
    EXPECT_EQ(w.BccField(), first);

    // The From field of a read window: the address between angle brackets only.
    HWND read = Note(NoteKind::Read);
    KrGUIHandler& r = Handler(read, COMPOSE_WIN_TYPE);
    struct Case {
        const char16_t* from;
        // Both brackets are needed. A bare address, or one whose closing bracket is missing, gives
        // an empty text and not a guess at the address.
        const char16_t* address;
    } cases[] = {{u"Bob <bob@example.test>", u"bob@example.test"},
                 {u"bob@example.test", u""},
                 {u"Bob <bob@example.test", u""},
                 {u"", u""}};
    for (const auto& c : cases) {
        SetWindowTextW(Field(read, oehost::kFromFieldId), c.from);
        EXPECT_EQ(r.GetFromAddressW(), c.address) << platform::U8(c.from);
    }
}

TEST_F(HandlerTest, OldRichEditClassOnWindows4WithOutlookExpress5)
{
    WindowOptions old;
    old.oldRichEdit = true;
    HWND note = Note(NoteKind::Write, old);
    // The note uses the old class name, which is not looked for under version 6, so the same
    // window gives no subject field here and does give one below.
    EXPECT_EQ(Handler(note, COMPOSE_WIN_TYPE).SubjectField(), nullptr);  // Outlook Express 6

    oehost::SetVersion(u"5.00.2919.6600");
    // The reported system version is in force only while the utility is built, and the handler
    // made afterwards still uses the old class. The choice is thus fixed in the utility, which has
    // to be rebuilt for a change of version to count.
    platform::SetReportedVersion(4, 0);
    utility_ = std::make_shared<KrOEUtility>();
    platform::ClearReportedVersion();
    KrGUIHandler& h = Handler(note, COMPOSE_WIN_TYPE);
    EXPECT_EQ(h.SubjectField(), oehost::FindDescendant(note, u"RichEdit", oehost::kSubjectFieldId));
    EXPECT_EQ(h.ToField(), oehost::FindDescendant(note, u"RichEdit", oehost::kToFieldId));
}

TEST_F(HandlerTest, MessageBodies)
{
    HWND html = Note(NoteKind::Write);
    oehost::SetBodyHtml(html, u"<html><body><p>Hello <b>Bob</b></p></body></html>");
    KrGUIHandler& h = Handler(html, COMPOSE_WIN_TYPE);
    EXPECT_FALSE(h.IsMessageWClassNameRichEditW());
    EXPECT_TRUE(h.IsHTMLFormattedMessage());
    IHTMLElement* body = nullptr;
    HWND richEdit = nullptr;
    // Exactly one of the two results is set: the body element for an HTML message or the edit
    // window for a plain one. The caller owns the element's reference and has to release it, as is
    // done below.
    ASSERT_TRUE(h.GetMessageText(&body, &richEdit));
    ASSERT_NE(body, nullptr);
    EXPECT_EQ(richEdit, nullptr);
    platform::com::Bstr text;
    body->get_innerText(&text);
    EXPECT_EQ(text.Str(), u"Hello Bob");
    body->Release();
    // Whether the message counts as HTML follows the visible format bar, so hiding the bar changes
    // the answer although the body's markup is the same.
    ShowWindow(oehost::FindDescendant(html, u"MimeEdit_FormatBar"), SW_HIDE);
    EXPECT_FALSE(h.IsHTMLFormattedMessage());

    // The tabs: anything but "Edit" is the source.
    HWND tabs = oehost::FindDescendant(html, u"SysTabControl32");
    EXPECT_FALSE(h.IsUserEditingMailSource());
    // Tab 1 is not "Edit", so it counts as the source. Once the tabs are hidden the answer is
    // false again, even though tab 1 is still selected.
    SendMessageW(tabs, TCM_SETCURSEL, 1, 0);
    EXPECT_TRUE(h.IsUserEditingMailSource());
    ShowWindow(tabs, SW_HIDE);
    EXPECT_FALSE(h.IsUserEditingMailSource());

    WindowOptions plain;
    plain.body = oehost::BodyKind::RichEdit;
    HWND text2 = Note(NoteKind::Write, plain);
    KrGUIHandler& t = Handler(text2, COMPOSE_WIN_TYPE);
    EXPECT_TRUE(t.IsMessageWClassNameRichEditW());
    EXPECT_FALSE(t.IsHTMLFormattedMessage());
    // `body` still holds the pointer released above, so finding it null shows that the call resets
    // the result it does not fill.
    ASSERT_TRUE(t.GetMessageText(&body, &richEdit));
    EXPECT_EQ(body, nullptr);
    EXPECT_EQ(richEdit, GetWindow(oehost::FindDescendant(text2, u"RichEdDoc Class"), GW_CHILD));

    // The Sign button.
    EXPECT_FALSE(h.IsSignButtonPressed());
    // Pressed through the driver as a click would, so the handler reads the state from the toolbar
    // button itself.
    ASSERT_TRUE(platform::ui::PressToolbarButton(h.Toolbar(), kOESignCommand));
    EXPECT_TRUE(h.IsSignButtonPressed());
}

TEST_F(HandlerTest, AccessibilityOnlyFromTheSystem)
{
    // A library of the accessibility module's name on the search path is never loaded; without
    // the system's module, HTML bodies cannot be read but plain-text bodies can.
    fs::path folder = root().path() / "libs";
    fs::create_directories(folder);
    fs::copy_file(fs::read_symlink("/proc/self/exe").parent_path() / "KrOutlookExpressRes.so", folder / "OLEACC.so");
    setenv("KR_LIBRARY_PATH", folder.c_str(), 1);
    platform::HideSystemModule("oleacc.dll", true);
    HWND html = Note(NoteKind::Write);
    WindowOptions plain;
    plain.body = oehost::BodyKind::RichEdit;
    HWND text = Note(NoteKind::Write, plain);
    // Both handlers are made while the system's module is hidden and the copy is on the search
    // path, since that is the moment being tested.
    KrGUIHandler& h = Handler(html, COMPOSE_WIN_TYPE);
    KrGUIHandler& t = Handler(text, COMPOSE_WIN_TYPE);
    EXPECT_EQ(GetModuleHandleW(u"OLEACC.DLL"), nullptr);
    // The module is visible again before the bodies are read. The HTML body still cannot be read,
    // so the handler goes by what it found when it was made and does not look again.
    platform::HideSystemModule("oleacc.dll", false);
    unsetenv("KR_LIBRARY_PATH");
    IHTMLElement* body = nullptr;
    HWND richEdit = nullptr;
    EXPECT_FALSE(h.GetMessageText(&body, &richEdit));
    EXPECT_TRUE(t.GetMessageText(&body, &richEdit));
    EXPECT_NE(richEdit, nullptr);
}

TEST_F(HandlerTest, TheSuitesMenu)
{
    HKEY key = nullptr;
    RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Orvanta\\", 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr);
    const std::u16string manager = u"/opt/orvanta/KrManager2.exe";
    // The registry size is in bytes and includes the terminating null, hence the added character
    // and the factor of 2.
    RegSetValueExW(key, u"manager2Path", 0, REG_SZ, reinterpret_cast<const BYTE*>(manager.c_str()),
                   static_cast<DWORD>((manager.size() + 1) * 2));
    RegCloseKey(key);
    platform::SetLaunchJournalMode(platform::LaunchJournalMode::All);
    platform::ClearLaunchJournal();
    auto driver = std::make_shared<platform::ui::ScriptedDriver>();
    std::vector<platform::ui::MenuItemView> shown;
    // The first menu is kept for the checks on its items and then dismissed. The returned 0 stands
    // for no choice.
    driver->QueueMenu([&](const std::vector<platform::ui::MenuItemView>& items) {
        shown = items;
        return 0u;  // dismissed
    });
    for (UINT id : {1u /* the separator's position is no command */, kMenuManager, kMenuAbout, kMenuSupport, kMenuHelp})
        driver->QueueMenu(platform::ui::ScriptedDriver::Choose(id));
    platform::ui::SetDriver(driver);

    KrPluginUI ui;
    // Initialize answers 1 on success; the end of the test shows it answering 0 to a program name
    // of 100 characters.
    ASSERT_EQ(ui.Initialize("OutlookExpress", utility_), 1);
    HWND main = Main();
    KrGUIHandler& h = Handler(main, MAIN_WIN_TYPE, &ui);
    RECT button{}, bar{};
    // Six calls use up the six queued menu answers: one dismissed, one for the separator's
    // position and four real commands. The call answers true even when nothing was chosen.
    for (int i = 0; i < 6; ++i) EXPECT_TRUE(h.ShowMainGUI(button, bar));
    ASSERT_EQ(shown.size(), 5u);
    EXPECT_EQ(shown[0].text, u"&Orvanta Encryption Manager...");
    EXPECT_EQ(shown[0].id, kMenuManager);
    EXPECT_TRUE(shown[1].separator);
    EXPECT_EQ(shown[2].text, u"&About...");
    EXPECT_EQ(shown[3].text, u"&Support...");
    EXPECT_EQ(shown[3].id, kMenuSupport);
    EXPECT_EQ(shown[4].text, u"&Help...");
    // The menu button must be back in its plain enabled state after the menu closes, not left
    // looking pressed.
    EXPECT_EQ(SendMessageW(h.MenuBar(), TB_GETSTATE, kMenuButtonCommand, 0), TBSTATE_ENABLED);

    auto records = platform::ReadLaunchJournal();
    // Four launches from six menus: the dismissed menu and the separator start nothing. The count
    // is asserted first because the records are then read by index.
    ASSERT_EQ(records.size(), 4u);
    EXPECT_EQ(records[0].argv, (std::vector<std::u16string>{manager, u"enrollments"}));
    EXPECT_EQ(records[1].argv.back(), u"about");
    EXPECT_EQ(records[2].argv.back(), u"support");
    char16_t system[1024] = {};
    // GetSystemDirectoryW returns the length without the terminator, so the path is built from
    // exactly the characters it wrote. The help viewer is expected from the system folder by full
    // path.
    EXPECT_EQ(records[3].argv.front(), std::u16string(system, GetSystemDirectoryW(system, 1024)) + u"/hh.exe");
    platform::ClearLaunchJournal();
    platform::ClearLaunchJournalModeSetting();
    EXPECT_EQ(ui.Initialize(std::string(100, 'x'), utility_), 0);
}

// Help from the suite's menu where the help viewer does not start: the person is told over the
// mail client's window where the help file is, or that it is not on this computer.
TEST_F(HandlerTest, HelpThatCannotBeShownSaysWhereTheHelpIs)
{
    // The folder name contains a space, so the path in the messages also shows that it is kept
    // whole.
    const fs::path folder = fs::path(root().path()) / "kr help";
    fs::create_directories(folder);
    KrBase::SetMachineRegistryString(u"Software\\Orvanta", u"HubvaneResourcesInstallDir",
                                     KrBase::WStringFromUTF8(folder.string()));
    const std::u16string file = KrBase::WStringFromUTF8((folder / "Orvanta_Postvane_Help.chm").string());
    // With launching off the help viewer cannot start, which leads to the second message once the
    // file exists.
    platform::SetLaunchJournalMode(platform::LaunchJournalMode::Off);
    struct Box {
        std::u16string caption, text;
        HWND owner;
    };
    std::vector<Box> boxes;
    auto driver = std::make_shared<platform::ui::ScriptedDriver>();
    // A rule, unlike a queued answer, keeps answering, so the number of boxes is checked at the
    // end and not limited here. The owner is recorded to tell which window the message belongs to.
    driver->Rule(platform::ui::Match::MessageBox(), [&boxes](const platform::ui::WindowView& v) {
        const auto* text = v.Control(static_cast<int>(MESSAGEBOX_TEXT_ID));
        boxes.push_back({v.caption, text ? text->text : u"", v.owner});
        platform::ui::PressId(v.hwnd, IDOK);
    });
    for (int i = 0; i < 2; ++i) driver->QueueMenu(platform::ui::ScriptedDriver::Choose(kMenuHelp));
    platform::ui::SetDriver(driver);

    KrPluginUI ui;
    ASSERT_EQ(ui.Initialize("OutlookExpress", utility_), 1);
    HWND main = Main();
    KrGUIHandler& h = Handler(main, MAIN_WIN_TYPE, &ui);
    RECT button{}, bar{};
    // The help file does not exist yet, so this call gives the "not installed" message. The next
    // one, after the file is written, gets as far as the viewer and names the file's place
    // instead. Both answer true although no help was shown.
    EXPECT_TRUE(h.ShowMainGUI(button, bar));
    std::ofstream(folder / "Orvanta_Postvane_Help.chm") << "help";
    EXPECT_TRUE(h.ShowMainGUI(button, bar));
    // Called directly, not from a window's menu, so its message has no owner; this is the third
    // box. The 0 reports that the help was not shown.
    EXPECT_EQ(ui.ShowHelpFile(), 0);
    // The process-wide settings are put back before the first ASSERT below, which would leave the
    // test at once if it failed.
    platform::ClearLaunchJournalModeSetting();
    platform::ui::ResetDriver();
    ASSERT_EQ(boxes.size(), 3u);
    EXPECT_EQ(boxes[0].caption, u"Help");
    EXPECT_EQ(boxes[0].owner, main);
    EXPECT_EQ(boxes[0].text, u"Help cannot be shown: the help file '" + file +
                                 u"' is not installed on this computer.  Ask your administrator for the help of "
                                 u"Orvanta Postvane.");
    EXPECT_EQ(boxes[1].text,
              u"Help cannot be shown: the help viewer could not be started on this computer.  The help is in the "
              u"file '" +
                  file + u"'.");
    EXPECT_EQ(boxes[2].owner, nullptr);
}

}  // namespace
