// The plug-in's window procedures in the test host's windows: what each message does in each
// state of the window (the key-store message, the save and send commands, the File menu, news
// notes, the suite's menu, the paper clip, the envelope's menu, closing and destroying).
#include "KrOEResources.h"
#include "platform/kernel.h"
#include "platform/ui_paint.h"
#include "read_fixture.h"

namespace readtest {
namespace {

// The BEGIN and END markers are themselves HTML comments, so a browser shows only the two
// paragraphs while the whole block stays in the body's source. The two literals join into one
// string, which puts "BLOCK" right after "MESSAGE ".
constexpr char16_t kWrapped[] =
    u"<P>protected</P><!-------BEGIN ORVANTA MESSAGE BLOCK-------><P>QUJD</P><!-------END ORVANTA MESSAGE "
    u"BLOCK------->";

// Windows gives the same number for the same string throughout a session, so calling this again
// always yields one id. The string has to stay the same as the one the plug-in registers, or the
// tests would send a message nobody handles.
UINT KeyStore()
{
    return RegisterWindowMessageW(u"{0F7E473A-CAA9-4208-AE2B-7ACCF0AD7A56}");
}

// What reaches Outlook Express's own procedure of the main window.
std::vector<UINT> g_passedOn;
// Set in SetUp and called by RecordingMainProc, which needs it before the main window gets its
// next message.
WNDPROC g_hostMainProc = nullptr;
// It sits in the property where the plug-in keeps the procedure it replaced, so it sees just the
// messages the plug-in passes on. What the plug-in handles itself never gets here. Each message is
// recorded before the call, so nested ones follow it in order.
LRESULT CALLBACK RecordingMainProc(HWND hwnd, UINT m, WPARAM wp, LPARAM lp)
{
    g_passedOn.push_back(m);
    return CallWindowProcW(g_hostMainProc, hwnd, m, wp, lp);
}

// The commands the plug-in's rebar procedure is handed.
std::vector<int> g_rebarCommands;
// It stands before RebarProc. The secure send is recorded and then swallowed with 0, so the test
// sees that it was asked for without running it; other messages go on to RebarProc as usual.
LRESULT CALLBACK RecordingRebarProc(HWND hwnd, UINT m, WPARAM wp, LPARAM lp)
{
    // The low word is the command id; the high word only tells menu, accelerator or control
    // notification apart.
    if (m == WM_COMMAND) g_rebarCommands.push_back(LOWORD(wp));
    return m == WM_COMMAND && LOWORD(wp) == kSendSecureCommand ? 0 : RebarProc(hwnd, m, wp, lp);
}

// A round dispatches until the thread's queue is empty, including what the handlers post
// meanwhile, and does not wait for more. A handler that posts a message every time would keep the
// inner loop going, since the rounds do not limit it.
void Pump(int rounds = 20)
{
    for (int i = 0; i < rounds; ++i) {
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
    }
}

// Puts recorders around the plug-in: messages passed to the host, dialogs opened and programs
// launched. Tests clear the record they need just before the step they check, because setting up a
// message or a note can fill it too.
class ProceduresTest : public ReadTest {
protected:
    void SetUp() override
    {
        // The base comes first: main_ must exist with its property set, and driver_ must be there
        // to take the rule below.
        ReadTest::SetUp();
        platform::SetLaunchJournalMode(platform::LaunchJournalMode::All);
        g_passedOn.clear();
        // The old procedure has to be read before the property is overwritten. In the other order
        // RecordingMainProc would find itself here and call itself without end.
        g_hostMainProc = reinterpret_cast<WNDPROC>(GetPropW(main_, kOldProcProperty));
        SetPropW(main_, kOldProcProperty, reinterpret_cast<HANDLE>(&RecordingMainProc));
        // Dialogs the test does not expect are written down and cancelled.
        driver_->Rule(platform::ui::Match::Any(), [this](const platform::ui::WindowView& view) {
            // The plug-in's dialog is known by its template, not its caption, so it cannot be
            // mixed up with the host's "Save Attachments", which is written down under its
            // caption.
            dialogs_.push_back(view.templateId == platform::ResourceId(kroe::IDD_SAVE_ATTACHMENTS)
                                   ? "plug-in's"
                                   : platform::U8(view.caption));
            // Cancelling ends the modal dialog, so the SendMessageW that opened it can return to
            // the test.
            platform::ui::PressId(view.hwnd, IDCANCEL);
        });
    }
    void TearDown() override
    {
        platform::SetLaunchJournalMode(platform::LaunchJournalMode::Off);
        ReadTest::TearDown();
    }
    // Returns the index of the new message for SelectMessage or OpenMessage. The files and the
    // result go into the one shared script, not into the message, so show a stored message before
    // calling Store again, or it is decrypted with the later values.
    int Store(std::vector<std::pair<std::u16string, std::string>> files,
              tagDecryptionResult result = DECRYPT_RESULT_VIEW_DECRYPTED_MESSAGE_TEMPORARY)
    {
        Script().attachments = std::move(files);
        Script().result = result;
        // The message itself lists just the wrapper file; the files a test names appear only
        // through decryption.
        return oehost::AddMessage(
            main_, {u"Alice <alice@example.test>", u"Secret", kWrapped, {{u"message_qln.html", {}, "wrapper", false}}});
    }
    // Looks at everything recorded since g_passedOn was last cleared, so clear it right before the
    // message in question.
    bool Passed(UINT message) const
    {
        return std::find(g_passedOn.begin(), g_passedOn.end(), message) != g_passedOn.end();
    }
    HWND Note(oehost::NoteKind kind)
    {
        HWND note = NewNote(kind);
        SetWindowTextW(oehost::FindDescendant(note, u"RichEdit20W", oehost::kToFieldId), u"bob");
        return note;
    }
    // The files the launches named (the file itself, or the argument that opens it with a program).
    std::vector<std::u16string> Opened()
    {
        // One entry for each launch, in order. A launch of "viewer" with the argument
        // "/x/k.tmp/b.txt" counts as "/x/k.tmp/b.txt"; if several arguments match, the last one
        // wins. Tests compare the whole list, so an extra launch fails them as well.
        std::vector<std::u16string> files;
        for (const auto& r : platform::ReadLaunchJournal()) {
            std::u16string named = r.file;
            for (const auto& arg : r.argv)
                if (arg.find(u'/') != std::u16string::npos && arg.find(u".tmp/") != std::u16string::npos) named = arg;
            files.push_back(named);
        }
        return files;
    }

    std::vector<std::string> dialogs_;
};

// Each row brings the preview into a state, sends one key-store message and checks that it was
// either used for a decryption or passed to the host, never both.
TEST_F(ProceduresTest, TheKeyStoreMessage)
{
    struct Case {
        const char* state;
        tagDecryptionResult shown;         // how the preview's message was decrypted
        // Called with true and then false on the same object, so a lambda may keep something
        // between the two calls. std::function needs a copyable target, which is why the pending
        // insertion is held by a shared_ptr; resetting it ends the insertion.
        std::function<void(bool)> action;  // a simulated action of the plug-in, on or off
        bool decrypts;
    };
    auto utility = Utility();
    const Case cases[] = {
        {"not decrypted", DECRYPT_RESULT_VIEW_UNDECRYPTED, {}, true},
        {"decrypted", DECRYPT_RESULT_VIEW_DECRYPTED_MESSAGE_TEMPORARY, {}, false},
        {"inserting into a note", DECRYPT_RESULT_VIEW_UNDECRYPTED,
         [utility, inserting = std::shared_ptr<KrOEUtility::PendingInsertion>()](bool on) mutable {
             // Another note's insertion: the preview waits for it too.
             if (on)
                 inserting = std::make_shared<KrOEUtility::PendingInsertion>(*utility, nullptr, u"");
             else
                 inserting.reset();
         },
         false},
        {"saving", DECRYPT_RESULT_VIEW_UNDECRYPTED, [](bool on) { kroe::SetSaveAttachmentsRequested(on); }, false},
        {"sending", DECRYPT_RESULT_VIEW_UNDECRYPTED, [utility](bool on) { utility->spellChecked = on ? 1 : 0; }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.state);
        // Selecting the message already runs a decryption with the row's result; this is what sets
        // the state.
        oehost::SelectMessage(main_, Store({}, c.shown));
        // Forgets the decryption made by the selection, so the count below belongs to the
        // key-store message alone.
        Script().calls = 0;
        Script().result = DECRYPT_RESULT_VIEW_DECRYPTED_MESSAGE_TEMPORARY;
        g_passedOn.clear();
        if (c.action) c.action(true);
        // Sent, not posted: it is handled before the call returns, while the simulated action is
        // still on.
        EXPECT_EQ(SendMessageW(main_, KeyStore(), 0, 0), 0);
        // Switched off before the checks, so a failed expectation does not leave the action on for
        // the next row.
        if (c.action) c.action(false);
        EXPECT_EQ(Script().calls, c.decrypts ? 1 : 0);
        EXPECT_EQ(Passed(KeyStore()), !c.decrypts);
    }
}

TEST_F(ProceduresTest, SavingAttachmentsOfADecryptedMessage)
{
    // 40102 in the main window, 40478 in a read note: the plug-in's dialog over the decrypted files
    // when the message was decrypted, else Outlook Express's own.
    for (bool inNote : {false, true}) {
        SCOPED_TRACE(inNote ? "read note" : "main window");
        const int command = inNote ? 40478 : oehost::kMainSaveAttachmentsCommand;
        // Shows the message in the preview or in a note of its own and returns the window that
        // gets the command.
        auto show = [&](int index) {
            if (!inNote) {
                oehost::SelectMessage(main_, index);
                return main_;
            }
            HWND note = oehost::OpenMessage(main_, index);
            notes_.push_back(note);
            return note;
        };
        HWND window = show(Store({{u"a.txt", "a"}}));
        ASSERT_TRUE(Handler(window)->IsSecureMessageWindow());
        dialogs_.clear();
        g_passedOn.clear();
        SendMessageW(window, WM_COMMAND, static_cast<WPARAM>(command), 0);
        EXPECT_EQ(dialogs_, std::vector<std::string>{"plug-in's"});
        // The recorder is installed in the main window only, so a read note's messages cannot be
        // checked this way.
        if (!inNote) {
            EXPECT_FALSE(Passed(WM_COMMAND));
        }
        window = show(Store({}, DECRYPT_RESULT_VIEW_UNDECRYPTED));
        dialogs_.clear();
        SendMessageW(window, WM_COMMAND, static_cast<WPARAM>(command), 0);
        EXPECT_EQ(dialogs_, std::vector<std::string>{"Save Attachments"});
    }
}

// A send is checked when it comes from the menu or an accelerator, with a zero second parameter. A
// control's handle or the value 111 there lets it through unchecked.
TEST_F(ProceduresTest, WhichSendsAreChecked)
{
    struct Case {
        const char* from;
        // The high word is 0 for a menu and 1 for an accelerator: MAKEWPARAM(40411, 1) is 65536 +
        // 40411 = 105947.
        WPARAM wParam;
        // The toolbar's handle is known only once the note exists, so the table holds a flag and
        // the loop fills in the handle.
        bool control;  // the second parameter names the control
        LPARAM lParam;
        bool checked;
    };
    const Case cases[] = {
        {"menu Send", MAKEWPARAM(40411, 0), false, 0, true},
        {"accelerator Send", MAKEWPARAM(40411, 1), false, 0, true},
        {"menu Send Later", MAKEWPARAM(40225, 0), false, 0, true},
        {"accelerator Send Later", MAKEWPARAM(40225, 1), false, 0, true},
        {"a control's Send", MAKEWPARAM(40411, 0), true, 0, false},
        {"the plug-in's own Send", MAKEWPARAM(40411, 0), false, 111, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.from);
        HWND note = Note(oehost::NoteKind::Write);
        // Cleared after the note is made, so calls from its creation do not count.
        krbrowser::Script().calls.clear();
        LPARAM lParam = c.control ? reinterpret_cast<LPARAM>(Handler(note)->Toolbar()) : c.lParam;
        SendMessageW(note, WM_COMMAND, c.wParam, lParam);
        auto& calls = krbrowser::Script().calls;
        EXPECT_EQ(std::count(calls.begin(), calls.end(), "MessageEncryptor"), c.checked ? 1 : 0);
    }
    // The rebar lets the plug-in's own Send through unchecked as well.
    HWND note = Note(oehost::NoteKind::Write);
    krbrowser::Script().calls.clear();
    SendMessageW(Handler(note)->Rebar(), WM_COMMAND, MAKEWPARAM(40411, 0), 111);
    EXPECT_TRUE(krbrowser::Script().calls.empty());
}

TEST_F(ProceduresTest, SendSecureInTheFileMenu)
{
    HWND note = Note(oehost::NoteKind::Write);
    HMENU bar = CreateMenu();
    HMENU file = CreatePopupMenu();
    AppendMenuW(file, MF_STRING, 1, u"&New");
    AppendMenuW(file, MF_STRING, 2, u"&Open");
    AppendMenuW(file, MF_STRING, 3, u"&Save");
    AppendMenuW(bar, MF_POPUP, reinterpret_cast<UINT_PTR>(file), u"&File");
    // WM_MENUSELECT names the bar and the index of the popup, then WM_INITMENUPOPUP names the
    // popup itself. The second round opens the same menu again and must not insert a second item:
    // 3 + 1 stays 4.
    for (int round = 0; round < 2; ++round) {
        SendMessageW(note, WM_MENUSELECT, MAKEWPARAM(0, MF_POPUP), reinterpret_cast<LPARAM>(bar));
        SendMessageW(note, WM_INITMENUPOPUP, reinterpret_cast<WPARAM>(file), 0);
    }
    auto items = platform::ui::MenuItems(file);
    ASSERT_EQ(items.size(), 4u);  // inserted once
    EXPECT_EQ(items[2].text, u"Send Secure");
    EXPECT_EQ(items[2].id, 6859u);
    // Re-enabled after every message.
    EnableMenuItem(file, 2, MF_BYPOSITION | MF_GRAYED);
    // WM_NULL asks for nothing; it only gives the note's procedure a message after which to enable
    // the item again.
    SendMessageW(note, WM_NULL, 0, 0);
    EXPECT_TRUE(platform::ui::MenuItems(file)[2].enabled);
    // It runs the secure send through the rebar.
    HWND rebar = Handler(note)->Rebar();
    g_rebarCommands.clear();
    // The recorder replaces the rebar's procedure for just one command and RebarProc is put back
    // straight after, so the secure send is noted but not carried out.
    SetWindowLongPtrW(rebar, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&RecordingRebarProc));
    SendMessageW(note, WM_COMMAND, MAKEWPARAM(6859, 0), 0);
    SetWindowLongPtrW(rebar, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&RebarProc));
    EXPECT_EQ(g_rebarCommands, std::vector<int>{kSendSecureCommand});
    // Destroying the bar destroys the File popup attached to it, so the popup needs no call of its
    // own.
    DestroyMenu(bar);
}

TEST_F(ProceduresTest, ANewsNoteHidesTheSuitesButtonsOnEveryPaint)
{
    HWND note = Note(oehost::NoteKind::News);
    KrGUIHandler* handler = Handler(note);
    for (int round = 0; round < 2; ++round) {
        // FALSE shows the button again. The paint that follows therefore has to hide it anew, in
        // the second round as in the first.
        SendMessageW(handler->Toolbar(), TB_HIDEBUTTON, kSendSecureCommand, MAKELPARAM(FALSE, 0));
        SendMessageW(handler->MenuBar(), TB_HIDEBUTTON, kMenuButtonCommand, MAKELPARAM(FALSE, 0));
        SendMessageW(note, WM_PAINT, 0, 0);
        EXPECT_TRUE(SendMessageW(handler->Toolbar(), TB_ISBUTTONHIDDEN, kSendSecureCommand, 0));
        EXPECT_TRUE(SendMessageW(handler->MenuBar(), TB_ISBUTTONHIDDEN, kMenuButtonCommand, 0));
    }
    // The counterpart: painting a mail note leaves its secure send button visible.
    HWND mail = Note(oehost::NoteKind::Write);
    SendMessageW(mail, WM_PAINT, 0, 0);
    EXPECT_FALSE(SendMessageW(Handler(mail)->Toolbar(), TB_ISBUTTONHIDDEN, kSendSecureCommand, 0));
}

// The suite's button is the last of seven, index 6, and the arrows wrap around: right from 6 gives
// 0, left from 0 gives 6. Landing on 6 keeps the suite's menu open, while another index closes it.
TEST_F(ProceduresTest, TheSuitesMenuFollowsTheArrowsAcrossTheMenuBar)
{
    KrGUIHandler* handler = Handler(main_);
    HWND bar = handler->MenuBar();
    const int last = handler->MenuButtonIndex();
    ASSERT_EQ(last, 6);
    RECT button{};
    SendMessageW(bar, TB_GETITEMRECT, static_cast<WPARAM>(last), reinterpret_cast<LPARAM>(&button));
    auto key = [bar](UINT vk) { return MSG{bar, WM_KEYDOWN, vk, 0, 0, {0, 0}}; };
    struct Case {
        const char* keys;
        int from;
        UINT vk;
        int to;
        bool closes;  // the key leaves the suite's menu (else the menu stays for a choice)
    };
    const Case cases[] = {
        {"right on the last", last, VK_RIGHT, 0, true},
        {"left on the first", 0, VK_LEFT, last, false},
        {"left on the last", last, VK_LEFT, last - 1, true},
        {"right", 2, VK_RIGHT, 3, true},
        {"escape", last, VK_ESCAPE, last, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.keys);
        // The accessor returns a reference, so the test can set the starting position directly.
        handler->CurrentMenuIndex() = c.from;
        driver_->QueueMenuInput({key(c.vk)});
        // When the key leaves the menu open, something else has to end it: the queued 0 closes it
        // without a command.
        if (!c.closes) driver_->QueueMenu(platform::ui::ScriptedDriver::Choose(0));
        // Two pixels inside the button's corner, so the click surely hits it. The checks below run
        // after the menu has ended.
        SendMessageW(bar, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(button.left + 2, button.top + 2));
        // The menu ended without a choice (nothing was launched), its filter gone, its button up.
        EXPECT_EQ(handler->CurrentMenuIndex(), c.to);
        EXPECT_EQ(handler->MenuHook(), nullptr);
        EXPECT_FALSE(SendMessageW(bar, TB_ISBUTTONPRESSED, kMenuButtonCommand, 0));
        EXPECT_TRUE(platform::ReadLaunchJournal().empty());
        // Handles what the case left in the queue, so that it does not reach the next one.
        Pump(1);
    }
}

TEST_F(ProceduresTest, ThePaperClipOffersTheDecryptedFiles)
{
    const std::u16string longName = std::u16string(40, u'n') + u".txt";
    oehost::SelectMessage(main_, Store({{u"a.txt", "a"}, {longName, "long"}}));
    SendMessageW(main_, WM_NULL, 0, 0);
    KrGUIHandler* handler = Handler(main_);
    HWND clip = handler->PaperClip();
    ASSERT_NE(clip, nullptr);
    std::vector<platform::ui::MenuItemView> offered;
    // The callback keeps the items for the checks and picks 7001. Files are numbered from 7000 in
    // their order, so this is the second one; two files, a separator and the save command make
    // four items.
    driver_->QueueMenu([&](const std::vector<platform::ui::MenuItemView>& items) {
        offered = items;
        return 7001u;
    });
    // Drops earlier painting, so the widths and texts below come from this menu alone.
    platform::ui::ClearDrawn(clip);
    EXPECT_EQ(SendMessageW(clip, WM_LBUTTONDOWN, MK_LBUTTON, 0), 0);
    ASSERT_EQ(offered.size(), 4u);
    EXPECT_EQ(offered[0].id, 7000u);
    EXPECT_TRUE(offered[0].ownerDraw);
    EXPECT_TRUE(offered[2].separator);
    EXPECT_EQ(offered[3].id, 307u);
    EXPECT_EQ(offered[3].text, u"Save Attachments...");
    // Owner-drawn: the long name is cut to 200 pixels, each item 24 high, its text after its icon.
    std::vector<LONG> widths;
    std::vector<std::string> texts;
    for (const auto& op : platform::ui::Drawn(clip)) {
        if (op.kind == platform::ui::PaintOperation::Kind::Fill) widths.push_back(op.rect.right - op.rect.left);
        if (op.kind == platform::ui::PaintOperation::Kind::Text) texts.push_back(op.text);
    }
    // "a.txt (1 bytes)" has 15 characters and keeps its full width. The long name gives 44 + 10 =
    // 54 characters and is held to 200 pixels; its text is still passed whole, only the rectangle
    // is limited.
    EXPECT_EQ(widths, (std::vector<LONG>{15 * platform::ui::kTextCharWidth, 200}));
    EXPECT_EQ(texts, (std::vector<std::string>{"a.txt (1 bytes)", platform::U8(longName) + " (4 bytes)"}));
    // 7001 opened the second file.
    const DecryptStatus* record = Record(main_);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(Opened(), std::vector<std::u16string>{record->attachmentPaths[1]});
    // Save Attachments... saves them all through the plug-in's dialog.
    driver_->QueueMenu(platform::ui::ScriptedDriver::Choose(307));
    dialogs_.clear();
    SendMessageW(clip, WM_RBUTTONDOWN, 0, 0);
    EXPECT_EQ(dialogs_, std::vector<std::string>{"plug-in's"});

    // Without files the paper clip goes.
    oehost::SelectMessage(main_, Store({}));
    SendMessageW(main_, WM_NULL, 0, 0);
    clip = handler->PaperClip();
    ASSERT_NE(clip, nullptr);
    // No menu choice is queued for this click: with no files to offer it returns 0, and the clip
    // must then be out of sight.
    EXPECT_EQ(SendMessageW(clip, WM_LBUTTONDOWN, 0, 0), 0);
    EXPECT_FALSE(IsWindowVisible(clip));
}

TEST_F(ProceduresTest, TheEnvelopesMenuOfDecryptedFiles)
{
    HWND note = oehost::OpenMessage(main_, Store({{u"a.txt", "a"}, {u"b.txt", "b"}}));
    notes_.push_back(note);
    SendMessageW(note, WM_NULL, 0, 0);
    HWND envelope = oehost::FindDescendant(note, u"OE_Envelope");
    HWND list = oehost::FindDescendant(note, WC_LISTVIEWW, oehost::kAttachmentListId);
    std::vector<platform::ui::MenuItemView> offered;
    // Returning 0 closes the menu without a choice, so looking at the items opens nothing.
    driver_->QueueMenu([&](const std::vector<platform::ui::MenuItemView>& items) {
        offered = items;
        return 0u;
    });
    // The host's list would send this on a right click; the test fills in the header and hands it
    // to the envelope, the procedure under test.
    NMHDR header{list, static_cast<UINT_PTR>(oehost::kAttachmentListId), NM_RCLICK};
    SendMessageW(envelope, WM_NOTIFY, header.idFrom, reinterpret_cast<LPARAM>(&header));
    ASSERT_EQ(offered.size(), 7u);
    std::vector<std::pair<std::u16string, bool>> shown;
    for (const auto& item : offered)
        if (!item.separator) shown.emplace_back(item.text, item.enabled);
    // Six commands and one separator make the seven items. Only Save All... can be used, and Open
    // stays the default although it is disabled.
    EXPECT_EQ(shown, (std::vector<std::pair<std::u16string, bool>>{{u"Open", false},
                                                                   {u"Print", false},
                                                                   {u"Save As...", false},
                                                                   {u"Save All...", true},
                                                                   {u"Add...", false},
                                                                   {u"Remove", false}}));
    EXPECT_TRUE(offered[0].isDefault);
    EXPECT_TRUE(Opened().empty());
    // A double click opens the file.
    ASSERT_TRUE(platform::ui::DoubleClickItem(list, 1));
    const DecryptStatus* record = Record(note);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(Opened(), std::vector<std::u16string>{record->attachmentPaths[1]});
    // Its own context menu is Outlook Express's no more.
    EXPECT_EQ(SendMessageW(envelope, WM_CONTEXTMENU, 0, 0), 0);
}

TEST_F(ProceduresTest, ADecryptedReadNoteIsNotDecryptedAgain)
{
    HWND note = oehost::OpenMessage(main_, Store({}));
    notes_.push_back(note);
    EXPECT_EQ(Script().calls, 1);
    // A notification with code 0 means nothing in itself; it just runs the note's procedure three
    // more times, each a chance to decrypt again by mistake.
    NMHDR header{note, 0, 0};
    for (int i = 0; i < 3; ++i) SendMessageW(note, WM_NOTIFY, 0, reinterpret_cast<LPARAM>(&header));
    EXPECT_EQ(Script().calls, 1);
    EXPECT_TRUE(Handler(note)->IsDecrypted());
}

// The steps build on each other: the message is selected anew after the information bar is
// destroyed, and the list goes last because the main window does not get it back.
TEST_F(ProceduresTest, DestroyingTheWindowsTheHandlerWatches)
{
    oehost::SelectMessage(main_, Store({{u"a.txt", "a"}}));
    KrGUIHandler* handler = Handler(main_);
    ASSERT_TRUE(handler->IsSecureMessageWindow());
    // The information bar takes the record with it.
    HWND info = handler->InfoWindow();
    ASSERT_NE(info, nullptr);
    DestroyWindow(info);
    EXPECT_FALSE(handler->IsSecureMessageWindow());
    EXPECT_EQ(handler->InfoWindow(), nullptr);
    // So does the body window, which the handler forgets.
    oehost::SelectMessage(main_, Store({{u"a.txt", "a"}}));
    HWND body = handler->Explorer();
    ASSERT_NE(body, nullptr);
    // Makes sure the body really carries the record before it is destroyed; otherwise the check
    // after it would prove little.
    ASSERT_NE(GetPropW(body, kDecryptionInfoProperty), nullptr);
    DestroyWindow(body);
    EXPECT_EQ(handler->Explorer(), nullptr);
    // The message list is never taken again once destroyed.
    HWND list = handler->MessageList();
    ASSERT_NE(list, nullptr);
    DestroyWindow(list);
    EXPECT_EQ(handler->MessageList(), nullptr);
    // Runs the main window's procedure once more, the moment when a handler could look for the
    // list again; it has to stay null.
    SendMessageW(main_, WM_NULL, 0, 0);
    EXPECT_EQ(handler->MessageList(), nullptr);
    // A read note's envelope and body, destroyed after the note's handler is gone.
    HWND note = oehost::OpenMessage(main_, Store({{u"a.txt", "a"}}));
    SendMessageW(note, WM_NULL, 0, 0);
    HWND envelope = oehost::FindDescendant(note, u"OE_Envelope");
    ASSERT_NE(GetPropW(envelope, kAttachedGUIProperty), nullptr);
    // Windows destroys a window's children after the window has had its WM_DESTROY, so the
    // envelope and the body are still getting messages when the note's handler has gone. The note
    // is not added to notes_, as the test destroys it here.
    DestroyWindow(note);
    EXPECT_FALSE(IsWindow(envelope));
}

}  // namespace
}  // namespace readtest
