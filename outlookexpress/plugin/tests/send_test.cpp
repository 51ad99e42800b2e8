// The send path against the test host's compose notes, with the mail server played by a scripted
// session (scripted_server.h): the composed-message object the server reads, the prompt object it
// asks, the checks before a note may go out, and the encryptor's result written back into the
// note. Notes reach the plug-in as in Outlook Express: a CBT hook on the test's thread hands their
// creation, their dialogs and their end to the plug-in's exports.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "KrAttachmentHandler.h"
#include "KrEncryptionController.h"
#include "KrGUIHandler.h"
#include "KrOEClasses.h"
#include "KrOEComposedMessage.h"
#include "KrOEPlugin.h"
#include "KrOEPluginUser.h"
#include "KrOEResources.h"
#include "KrOEUtility.h"
#include "KrRecipientHandler.h"
#include "baselib/KrLogging.h"
#include "oehost.h"
#include "platform/com_testing.h"
#include "platform/core_string.h"
#include "platform/core_testroot_gtest.h"
#include "platform/logging.h"
#include "platform/registry.h"
#include "platform/ui_controls.h"
#include "platform/ui_driver.h"
#include "platform/wab.h"
#include "scripted_server.h"

namespace {

namespace fs = std::filesystem;
using platform::com::Bstr;
using platform::com::ComPtr;
using platform::ui::Match;
using platform::ui::ScriptedDriver;
using Lines = std::vector<std::string>;

// Reads in binary mode so that line ends stay as written and comparisons are byte for byte. A file
// that cannot be opened gives an empty string, the same as an empty file, so a test that must tell
// the two apart has to look at the folder itself, as SentCount does.
std::string ReadFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The stream is a temporary that closes at the end of the statement, so the bytes are on disk
// before the function returns and the file can be attached or deleted at once. The parent folder
// must exist already, and earlier content is replaced.
void WriteFile(const fs::path& path, const std::string& bytes)
{
    std::ofstream(path, std::ios::binary) << bytes;
}

// Takes the length from the BSTR and not from the first NUL, so embedded NULs survive into the
// result. A null BSTR and an empty one both come out as an empty string; where the difference
// matters the tests compare the pointer with nullptr instead.
std::string Text(BSTR b)
{
    return b ? platform::U8(std::u16string(b, SysStringLen(b))) : std::string();
}

// The whole name is compared, case included. The zeroed buffer makes a failed GetClassNameW
// compare as an empty name, and since 64 counts the terminator a name of more than 63 characters
// would be cut and no longer match.
bool IsClass(HWND window, const std::u16string& name)
{
    char16_t buffer[64] = {};
    GetClassNameW(window, buffer, 64);
    return name == buffer;
}

// The hook library's part: notes attached when created and detached when destroyed, dialogs of
// a note attached when activated.
LRESULT CALLBACK NoteHook(int code, WPARAM wp, LPARAM lp)
{
    // For the three codes handled below, the first parameter is a window handle. For other hook
    // codes it means something else, which does no harm because each condition tests the code
    // before it uses the handle.
    auto window = reinterpret_cast<HWND>(wp);
    // The creation hook runs inside the call that creates the window, so by the time
    // CreateNoteWindow returns the note is already attached. NewNote depends on this when it asks
    // for the handler straight afterwards.
    if (code == HCBT_CREATEWND && IsClass(window, u"ATH_Note")) kroe::AttachOEWindow(window, nullptr);
    // This code arrives before the window is destroyed, so its class can still be read and the
    // plug-in detaches from a window that is still valid.
    if (code == HCBT_DESTROYWND && IsClass(window, u"ATH_Note")) kroe::DetachOEWindow(window);
    // The class #32770 is shared by dialogs and message boxes, so the parent is tested too: a
    // dialog of the main window is not attached here. The code comes with each activation, so the
    // same dialog may be handed over more than once.
    if (code == HCBT_ACTIVATE && IsClass(window, u"#32770") && GetParent(window) &&
        IsClass(GetParent(window), u"ATH_Note"))
        kroe::AttachOEWindow(window, nullptr);
    // The result of the next hook goes back unchanged. For creation, destruction and activation a
    // nonzero value would make Windows refuse the operation, so a fixed nonzero return would stop
    // the notes from opening.
    return CallNextHookEx(nullptr, code, wp, lp);
}

// The fixture for the whole send path. SetUp redirects files, class objects and dialogs to the
// test; NewNote then gives a fresh note, the Press methods start a send, and the result is read in
// three places: seen_ for what the user was shown, oesend::Script() for what the encryptor
// received, and the outbox folder for what went out. A test that sends several notes must reset
// these itself between sends.
class SendTest : public platform::testing::PlatformRootTest {
public:
    void SetUp() override
    {
        // The base class goes first because the paths below are built from root().
        PlatformRootTest::SetUp();
        temp_ = root().path() / "temp";
        files_ = root().path() / "files";
        outbox_ = root().path() / "outbox";
        fs::create_directories(temp_);
        // The user's own temporary folder, as the platform's temporary folder takes it.
        fs::permissions(temp_, fs::perms::owner_all);
        fs::create_directories(files_);
        // Sends temporary files into the test's own folder. UpdateAttachmentItem checks that its
        // output lies exactly one folder below temp_, which holds because TMP points there.
        setenv("TMP", temp_.c_str(), 1);
        oehost::SetVersion(u"6.00.2900.5512");
        oehost::SetOutbox(platform::U16(outbox_.string()));
        // Puts one distribution list into the address book; MAPIPDL is the MAPI type of a personal
        // distribution list. The cases that type "Team" into Cc need this entry, while "zed" is
        // left out and stays unresolved.
        platform::mail::WriteWabContents({{"Team", "MAPIPDL"}});
        // The script is shared by the whole process, so answers and counters of an earlier test
        // would carry over without this reset.
        oesend::Script() = {};
        driver_ = std::make_shared<ScriptedDriver>();
        // Every box and dialog that reaches the user is written down and answered as the test
        // says (OK, Yes or the dialog's OK by default).
        // The last matching rule answers: boxes have their own.
        driver_->Rule(Match::Any(), [this](const platform::ui::WindowView& view) {
            // A dialog is recorded by its caption alone, while the message-box rule below writes
            // "caption: text". An expected entry of plain "Outlook Express" therefore means the
            // empty-subject dialog, and "Outlook Express: ..." means a message box.
            seen_.push_back(platform::U8(view.caption));
            // The caption is not enough to know the empty-subject dialog, so its check box is
            // looked for as well. This dialog has an answer of its own, subjectAnswer_, and the
            // early return keeps the default press below from answering it a second time.
            if (view.caption == u"Outlook Express" && view.Control(kroe::IDC_DONT_SHOW_AGAIN)) {
                // The box is ticked before the answer is pressed, because the answer closes the
                // dialog and the plug-in reads the tick with it.
                if (tickDontShow_) platform::ui::PressId(view.hwnd, kroe::IDC_DONT_SHOW_AGAIN);
                platform::ui::PressId(view.hwnd, subjectAnswer_);
                return;
            }
            // A dialog without an OK button is cancelled, so that no dialog is left waiting and
            // the test cannot hang in its modal loop.
            platform::ui::PressId(view.hwnd, view.Control(IDOK) ? IDOK : IDCANCEL);
        });
        driver_->Rule(Match::MessageBox(), [this](const platform::ui::WindowView& view) {
            std::string text;
            // A box's message can be spread over several text controls, so they are joined in
            // order. The result has the same form as Box() builds from resource strings, which
            // lets the two be compared directly.
            for (const auto& c : view.controls)
                if (c.kind == "text") text += platform::U8(c.text);
            seen_.push_back(platform::U8(view.caption) + ": " + text);
            // Zero in boxAnswer_ means the default: Yes where the box has such a button, otherwise
            // OK. With IDNO set, the missing-files box gets No, and the test can follow the
            // refusing path.
            int answer = boxAnswer_ ? boxAnswer_ : (view.Control(IDYES) ? IDYES : IDOK);
            platform::ui::PressId(view.hwnd, answer);
        });
        platform::ui::SetDriver(driver_);
        // The three overrides are in place before the main window is attached and the session
        // starts, so whatever the plug-in creates from these class ids during the test is a
        // scripted object. They are held by pointer so that TearDown, or a test in mid-course, can
        // take one away again.
        plugin_ = std::make_unique<platform::com::testing::ScopedClassOverride<oesend::ScriptedPlugin>>(CLSID_Plugin);
        temporary_ = std::make_unique<platform::com::testing::ScopedClassOverride<oesend::ScriptedTemporaryMessage>>(
            CLSID_TemporaryMessage);
        defaultUser_ = std::make_unique<platform::com::testing::ScopedClassOverride<oesend::RecordingDefaultUser>>(
            CLSID_DefaultPluginUser);
        main_ = oehost::CreateMainWindow();
        // The main window is attached by hand: the hook is not installed yet, and NoteHook reacts
        // to the creation of note windows but not of this one.
        ASSERT_EQ(kroe::AttachOEWindow(main_, nullptr), 1);
        // The session ends with the last window of a test; the next test's first window starts it
        // again, as a new Outlook Express process would.
        if (!kroe::Utility()->HasSession()) {
            ASSERT_TRUE(kroe::Utility()->Initialize("OutlookExpress", main_));
        }
        // Installed for the test's own thread, which is why no module handle is needed. Notes
        // created from here on pass through NoteHook; one created earlier would have no handler.
        hook_ = SetWindowsHookExW(WH_CBT, &NoteHook, nullptr, GetCurrentThreadId());
        oehost::ClearDialogResults();
    }
    // Takes things down in reverse. Queued messages go first, then the note is destroyed while the
    // hook is still installed, since NoteHook is what detaches it. The main window is detached
    // before the class overrides go, so the plug-in does not outlive the scripted objects it was
    // given.
    void TearDown() override
    {
        Pump();
        // A note that was sent may have closed itself while Pump ran, so the handle is tested
        // before it is destroyed.
        if (note_ && IsWindow(note_)) DestroyWindow(note_);
        UnhookWindowsHookEx(hook_);
        RemoveTempFolders();
        kroe::DetachOEWindow(main_);
        DestroyWindow(main_);
        defaultUser_.reset();
        temporary_.reset();
        plugin_.reset();
        oehost::SetOutbox(u"");
        platform::ui::ResetDriver();
        unsetenv("TMP");
        PlatformRootTest::TearDown();
    }

    // A compose note with bob in To, a subject, an HTML body and one attachment from disk.
    void NewNote(oehost::BodyKind body = oehost::BodyKind::Html, bool withAttachment = true)
    {
        // A sent note closes through a queued message. Delivering it first lets the IsWindow test
        // below see whether the previous note is really gone, so that one note at a time is open.
        Pump();
        if (note_ && IsWindow(note_)) DestroyWindow(note_);
        oehost::WindowOptions options;
        options.body = body;
        note_ = oehost::CreateNoteWindow(oehost::NoteKind::Write, options);
        // The handler was made by NoteHook during the creation call. It belongs to this window, so
        // handler_ has to be read again whenever note_ changes.
        handler_ = KrHandlerOf(note_);
        ASSERT_NE(handler_, nullptr);
        handler_->InitializeGUI();
        Type(oehost::kToFieldId, u"bob");
        Type(oehost::kSubjectFieldId, u"Plans");
        // The two kinds of body live in different controls: an HTML note is filled through its
        // document, a plain one through the rich edit with id 0. Both hold "Meet at noon", the
        // text that later tests look for to tell a kept body from a replaced one.
        if (body == oehost::BodyKind::Html) {
            oehost::SetBodyHtml(note_, u"<html><body><p>Meet at noon</p></body></html>");
        } else {
            SetWindowTextW(oehost::FindDescendant(note_, RICHEDIT_CLASSW, 0), u"Meet at noon");
        }
        if (withAttachment) Attach("plan.txt", "the plan");
    }
    // The note's body as it would go out: the HTML body element with its tag, or the rich edit's
    // text of a plain-text note.
    std::string NoteBody()
    {
        // Which kind of note it is follows from whether a body document exists. An HTML document
        // whose body cannot be read gives an empty string and does not fall back to the rich edit,
        // so a failure there shows up in the comparison.
        if (auto document = oehost::BodyDocument(note_)) {
            ComPtr<IHTMLElement> body;
            Bstr html;
            if (SUCCEEDED(document->get_body(&body)) && body && SUCCEEDED(body->get_outerHTML(&html)))
                return Text(html.Get());
            return {};
        }
        return FieldText(0);
    }
    // Decides by the window that the HTML engine creates inside a note, not by the kind the note
    // was opened with, so a change of format during a send is noticed.
    bool IsHtmlNote() { return oehost::FindDescendant(note_, u"Internet Explorer_Server") != nullptr; }
    // Delivers what is queued for the test's thread, such as the close of a sent note.
    static void Pump()
    {
        MSG msg;
        // Takes messages without waiting and stops at an empty queue. Messages posted by a handler
        // while another is dispatched are delivered in the same run, so a close that takes several
        // steps is finished on return.
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
    }
    // The header fields are rich edits told apart by their control id. Id 0 is the body of a
    // plain-text note, which is how NoteBody comes to read it through FieldText.
    HWND Field(int id) { return oehost::FindDescendant(note_, RICHEDIT_CLASSW, id); }
    void Type(int id, const std::u16string& text) { SetWindowTextW(Field(id), text.c_str()); }
    std::string FieldText(int id)
    {
        // Reads at most 1023 characters, as the terminator takes the last place; a longer field
        // would come back cut.
        char16_t buffer[1024] = {};
        GetWindowTextW(Field(id), buffer, 1024);
        return platform::U8(buffer);
    }
    // Writes a real file and then lists it in the note by name and full path. The path is returned
    // so that a caller can delete the file after it was attached, as the missing-file case does
    // with "gone.txt".
    fs::path Attach(const std::string& name, const std::string& content)
    {
        fs::path path = files_ / name;
        WriteFile(path, content);
        oehost::AddAttachment(note_, {platform::U16(name), platform::U16(path.string()), {}, false});
        return path;
    }
    HWND Toolbar() { return handler_->Toolbar(); }
    // The Send Secure button and the toolbar's Send, as the user presses them.
    void PressSendSecure() { platform::ui::PressToolbarButton(Toolbar(), kSendSecureCommand); }
    void PressSend() { platform::ui::PressToolbarButton(Toolbar(), oehost::kSendCommand); }
    // Counts one folder for each note sent. When the outbox folder does not exist the error code
    // is set, the loop does not run and the count is 0, so tests may remove the whole outbox
    // between cases.
    int SentCount()
    {
        int n = 0;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(outbox_, ec)) n += e.is_directory();
        return n;
    }
    // Sent notes are numbered from 1, so the first note after an outbox reset is Sent(1, ...). The
    // files read in these tests are "headers" and "body".
    std::string Sent(int n, const std::string& file) { return ReadFile(outbox_ / std::to_string(n) / file); }
    // Gives entries such as "plan.txt=the plan", so one comparison covers names and contents. A
    // directory is listed in no fixed order, hence the sort; without an attachments folder the
    // result is empty, which is what a note sent without attachments is expected to give.
    std::vector<std::string> SentAttachments(int n)
    {
        std::vector<std::string> out;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(outbox_ / std::to_string(n) / "attachments", ec))
            out.push_back(e.path().filename().string() + "=" + ReadFile(e.path()));
        std::sort(out.begin(), out.end());
        return out;
    }
    std::string Caption(UINT id) { return platform::U8(kroe::LoadText(id)); }
    // Builds the text exactly as the message-box rule in SetUp records it, so an expected box can
    // be named by its two resource ids.
    std::string Box(UINT caption, UINT text) { return Caption(caption) + ": " + Caption(text); }

    fs::path temp_, files_, outbox_;
    std::shared_ptr<ScriptedDriver> driver_;
    // Captions and box texts in the order they reached the user. It grows through the whole test,
    // so it is cleared just before the step under test.
    Lines seen_;
    // The button pressed in message boxes; 0 leaves the choice to the rule in SetUp.
    int boxAnswer_ = 0;
    int subjectAnswer_ = IDOK;
    bool tickDontShow_ = false;
    std::unique_ptr<platform::com::testing::ScopedClassOverride<oesend::ScriptedPlugin>> plugin_;
    std::unique_ptr<platform::com::testing::ScopedClassOverride<oesend::ScriptedTemporaryMessage>> temporary_;
    std::unique_ptr<platform::com::testing::ScopedClassOverride<oesend::RecordingDefaultUser>> defaultUser_;
    HWND main_ = nullptr, note_ = nullptr;
    // Not owned: the plug-in keeps the handler for as long as its window is attached.
    KrGUIHandler* handler_ = nullptr;
    HHOOK hook_ = nullptr;
};

// ---------------------------------------------------------------------------------------------
// The composed message
// ---------------------------------------------------------------------------------------------
class OEComposedMessageTest : public SendTest {
public:
    // Fills a composed message the way the send path would: the note's fields and attachment list
    // are filled, the two handlers read them, and the message object then gets pointers to those
    // handlers. The note ends with two To, one Cc and one Bcc recipient and two attachments,
    // plan.txt at index 0 and empty.bin at index 1, and the tests below count on these positions.
    void SetUp() override
    {
        SendTest::SetUp();
        NewNote();
        Type(oehost::kToFieldId, u"Bob <bob@example.test>; Carol <carol@example.test>");
        Type(oehost::kCcFieldId, u"Dave <dave@example.test>");
        Type(oehost::kBccFieldId, u"Eve <eve@example.test>");
        Attach("empty.bin", "");
        handler_->InitializeGUI();
        attachments_ = std::make_unique<KrAttachmentHandler>(kroe::Utility(), note_, handler_->AttachmentList());
        recipients_ = std::make_unique<KrRecipientHandler>(kroe::Utility(), handler_->ToField(), handler_->CcField(),
                                                           handler_->BccField());
        KrStringList lists, unresolved;
        // The recipients must be extracted before BccCount is asked for below, since the count
        // comes from this reading of the fields.
        ASSERT_TRUE(recipients_->ExtractAllRecipients(lists, unresolved));
        ASSERT_TRUE(attachments_->ExtractAttachmentsFromComposeMsgWnd());
        ASSERT_EQ(
            COEComposedMessage::CreateInstance(nullptr, IID_IComposedMessage, reinterpret_cast<void**>(&message_)),
            S_OK);
        // The setters belong to the class and not to the interface, so the pointer is cast down.
        // CreateInstance has just made an object of this very class, which is what makes the
        // static cast valid.
        auto* filled = static_cast<COEComposedMessage*>(message_.Get());
        // Plain pointers are handed over, so the fixture has to keep all three objects alive while
        // the message is in use. That is why TearDown lets go of the message first.
        filled->SetHandlers(handler_, attachments_.get(), recipients_.get());
        filled->SetBccCount(recipients_->BccCount());
        filled->SetBody(u"<BODY><P>secret words</P></BODY>", u"text/html");
        filled->SetSender(u"alice@example.test");
        filled->SetSubject(u"Plans");
    }
    void TearDown() override
    {
        // The message points at the GUI handler of the note, which goes with the note's window in
        // the base TearDown. The release therefore has to come before that call.
        message_.Reset();
        SendTest::TearDown();
    }
    std::unique_ptr<KrAttachmentHandler> attachments_;
    std::unique_ptr<KrRecipientHandler> recipients_;
    ComPtr<IComposedMessage> message_;
};

// Reads the filled object through its interface and compares each answer with what SetUp typed,
// then changes the note and checks which answers follow the change and which were fixed when the
// object was filled.
TEST_F(OEComposedMessageTest, GettersOfAFilledMessage)
{
    IComposedMessage* m = message_.Get();
    // The number starts at -1, so a getter that returns S_OK without writing its result is caught,
    // even where the expected count is 0.
    auto number = [](auto get) {
        LONG n = -1;
        EXPECT_EQ(get(&n), S_OK);
        return static_cast<int>(n);
    };
    auto text = [](auto get) {
        Bstr b;
        EXPECT_EQ(get(&b), S_OK);
        return Text(b.Get());
    };
    struct Case {
        const char* what;
        std::string got, want;
    };
    // The getters run while this table is built, before any comparison, so all of them see the
    // same unchanged note. Indexes count from zero: item 1 of To is carol, and both item 2 and
    // item -1 succeed with an empty address instead of failing. The four recipients are 2 To, 1 Cc
    // and 1 Bcc.
    const Case cases[] = {
        {"sender", text([&](BSTR* b) { return m->get_SenderAddress(b); }), "alice@example.test"},
        {"subject", text([&](BSTR* b) { return m->get_Subject(b); }), "Plans"},
        {"to count", std::to_string(number([&](LONG* n) { return m->get_ToAddressCount(n); })), "2"},
        {"to 1", text([&](BSTR* b) { return m->get_ToAddressItem(1, b); }), "carol@example.test"},
        {"to past end", text([&](BSTR* b) { return m->get_ToAddressItem(2, b); }), ""},
        {"to negative", text([&](BSTR* b) { return m->get_ToAddressItem(-1, b); }), ""},
        {"cc count", std::to_string(number([&](LONG* n) { return m->get_CcAddressCount(n); })), "1"},
        {"cc 0", text([&](BSTR* b) { return m->get_CcAddressItem(0, b); }), "dave@example.test"},
        {"cc past end", text([&](BSTR* b) { return m->get_CcAddressItem(1, b); }), ""},
        {"bcc count", std::to_string(number([&](LONG* n) { return m->get_BccAddressCount(n); })), "1"},
        {"bcc 0", text([&](BSTR* b) { return m->get_BccAddressItem(0, b); }), "eve@example.test"},
        {"recipients", std::to_string(number([&](LONG* n) { return m->get_RecipientAddressCount(n); })), "4"},
        {"unresolved", std::to_string(number([&](LONG* n) { return m->get_UnresolvedAddressCount(n); })), "0"},
        {"attachments", std::to_string(number([&](LONG* n) { return m->get_AttachmentCount(n); })), "2"},
        {"unencryptable", std::to_string(number([&](LONG* n) { return m->get_UnencryptableAttachmentCount(n); })), "0"},
        {"child of secure", std::to_string(number([&](LONG* n) { return m->get_IsChildOfSecureMessage(n); })), "0"},
        {"intersects", std::to_string(number([&](LONG* n) { return m->AddressesIntersectGroup(nullptr, nullptr, n); })),
         "1"},
        {"directory", std::to_string(number([&](LONG* n) { return m->DoesMessageSupportActiveDirectoryEntries(n); })),
         "0"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.what;

    Bstr format, original, body;
    LONG codePage = 0;
    // The current and the original format come back alike because SetBody was given one format.
    // Code page 65001 is UTF-8.
    ASSERT_EQ(m->get_Body(&format, &original, &codePage, &body), S_OK);
    EXPECT_EQ(Text(format.Get()), "text/html");
    EXPECT_EQ(Text(original.Get()), "text/html");
    EXPECT_EQ(codePage, 65001);
    EXPECT_EQ(Text(body.Get()), "<BODY><P>secret words</P></BODY>");

    // A decrypted message shown in the note makes it the child of a protected one.
    handler_->SetDecrypted(true);
    LONG child = 0;
    EXPECT_EQ(m->get_IsChildOfSecureMessage(&child), S_OK);
    EXPECT_EQ(child, 1);

    // Bcc recipients added once the object was filled are read now, the stored count stays.
    Type(oehost::kBccFieldId, u"Eve <eve@example.test>; Fay <fay@example.test>");
    KrStringList lists, unresolved;
    // Typing into the field is not enough: the message reads addresses from the recipient handler,
    // and that one changes when it extracts the fields again.
    ASSERT_TRUE(recipients_->ExtractAllRecipients(lists, unresolved));
    LONG count = 0;
    m->get_RecipientAddressCount(&count);
    // Now 2 To, 1 Cc and 2 Bcc recipients make 5.
    EXPECT_EQ(count, 5);
    Bstr added;
    m->get_BccAddressItem(1, &added);
    EXPECT_EQ(Text(added.Get()), "fay@example.test");
    m->get_BccAddressCount(&count);
    // The Bcc count still gives the 1 that SetBccCount stored in SetUp, although item 1, the
    // second address, can already be read.
    EXPECT_EQ(count, 1);
}

// Fetches an attachment as a stream and then fails in two ways: with an index beyond the list and
// with a file that has gone from disk. On failure the outputs must be cleared, so that a caller
// cannot take the previous item's values for this one.
TEST_F(OEComposedMessageTest, AttachmentItemsAndTheirFailures)
{
    LONG id = -1;
    Bstr name;
    ComPtr<IUnknown> stream;
    ASSERT_EQ(message_->get_AttachmentItem(0, &id, &name, &stream), S_OK);
    EXPECT_EQ(Text(name.Get()), "plan.txt");
    // The id handed out is the attachment's place in the note's list window. UpdateAttachmentItem
    // wants the same id back together with the index.
    EXPECT_EQ(id, attachments_->Attachments()[0]->listIndex);
    ComPtr<IStream> content;
    // The item comes back as a bare IUnknown, so the stream interface has to be asked for before
    // anything can be read.
    ASSERT_EQ(stream->QueryInterface(IID_IStream, reinterpret_cast<void**>(&content)), S_OK);
    char buffer[32] = {};
    ULONG read = 0;
    content->Read(buffer, sizeof buffer, &read);
    EXPECT_EQ(std::string(buffer, read), "the plan");

    // Past the end, and a file deleted after the list was read: E_FAIL, the path in the log.
    KrLog_Initialize(u"SendTest");
    platform::logging::StartCapture();
    // Emptied first, so that the null check after the failed call cannot be satisfied or spoiled
    // by the stream of the first item.
    stream.Reset();
    EXPECT_EQ(message_->get_AttachmentItem(2, &id, &name, &stream), E_FAIL);
    EXPECT_EQ(stream.Get(), nullptr);
    // The attachment handler still holds its record of the file, so index 1 stays valid and the
    // failure comes from opening the file.
    fs::remove(files_ / "empty.bin");
    EXPECT_EQ(message_->get_AttachmentItem(1, &id, &name, &stream), E_FAIL);
    EXPECT_EQ(id, 0);
    EXPECT_EQ(name.Get(), nullptr);
    bool named = false;
    // It is enough that one of the captured records names the full path; neither its position nor
    // its wording matters to this test.
    for (const auto& r : platform::logging::TakeCaptured())
        named = named || r.text.find((files_ / "empty.bin").string()) != std::string::npos;
    platform::logging::StopCapture();
    KrLog_Uninitialize();
    EXPECT_TRUE(named);
}

// Covers the write-back of a single attachment: refused calls leave the record alone, accepted
// ones write the stream to a new file and point the record at it. The steps build on each other,
// since the name left by one call is the name the next one starts from.
TEST_F(OEComposedMessageTest, UpdateAttachmentItem)
{
    // Builds a readable stream over the given bytes. The memory is freed together with the stream,
    // and the position is moved back to the start because writing leaves it at the end, where a
    // reader would find nothing. The calls below use a temporary stream, which lives until the
    // whole statement is finished.
    auto streamOf = [](const std::string& bytes) {
        ComPtr<IStream> s;
        CreateStreamOnHGlobal(nullptr, TRUE, &s);
        ULONG written = 0;
        s->Write(bytes.data(), static_cast<ULONG>(bytes.size()), &written);
        LARGE_INTEGER zero{};
        s->Seek(zero, STREAM_SEEK_SET, nullptr);
        return s;
    };
    // A reference to the handler's own record, so each update is seen through it. The path is
    // copied on the next line because it would otherwise change along with the record.
    const KrAttachmentInfo& first = *attachments_->Attachments()[0];
    const std::u16string originalPath = first.path;
    LONG id = first.listIndex;
    // Refused: nothing changes.
    struct Refusal {
        const char* what;
        LONG index, id;
        bool stream;
    };
    // Each case has one thing wrong and the rest right: no stream, index 2 in a list of two, index
    // -1, or an id that differs from the one at index 0. Index and id must both fit, so that an
    // answer meant for another attachment is not written over this one.
    for (const Refusal& r : {Refusal{"no stream", 0, id, false}, Refusal{"past the end", 2, id, true},
                             Refusal{"negative", -1, id, true}, Refusal{"other id", 0, id + 7, true}}) {
        Bstr newName(u"new.txt");
        EXPECT_EQ(
            message_->UpdateAttachmentItem(r.index, r.id, newName.Get(), r.stream ? streamOf("x").Get() : nullptr),
            E_FAIL)
            << r.what;
        EXPECT_EQ(first.path, originalPath) << r.what;
        EXPECT_EQ(first.name, u"plan.txt") << r.what;
    }
    // Accepted: the record points at a new file in a new folder.
    Bstr newName(u"plan.wpx");
    ASSERT_EQ(message_->UpdateAttachmentItem(0, id, newName.Get(), streamOf("protected").Get()), S_OK);
    // The path has the shape temp/<new folder>/plan.wpx, so going up twice from the file must
    // arrive at temp_.
    fs::path written = platform::U8(first.path);
    EXPECT_EQ(written.filename(), "plan.wpx");
    EXPECT_EQ(written.parent_path().parent_path(), temp_);
    EXPECT_EQ(ReadFile(written), "protected");
    EXPECT_EQ(first.name, u"plan.wpx");
    // The user's own file on disk is left as it was; the protected content goes into the new file.
    EXPECT_EQ(ReadFile(files_ / "plan.txt"), "the plan");
    // An empty name keeps the attachment's own; a nameless attachment gets one of index and id.
    KrAttachmentInfo& second = *attachments_->Attachments()[1];
    // The name is cleared straight in the record to reach the last fallback: no name given and
    // none stored.
    second.name.clear();
    Bstr empty(u"");
    // An empty stream is a valid content and gives an empty file, unlike a null stream, which is
    // refused above. The file name joins index 1 and the list index: with a list index of 1 it
    // would be Attachment_1_1.
    ASSERT_EQ(message_->UpdateAttachmentItem(1, second.listIndex, empty.Get(), streamOf("").Get()), S_OK);
    EXPECT_EQ(fs::path(platform::U8(second.path)).filename(), "Attachment_1_" + std::to_string(second.listIndex));
    // The two attachments get different folders, so files with equal names cannot overwrite each
    // other.
    EXPECT_NE(fs::path(platform::U8(second.path)).parent_path(), written.parent_path());
    ASSERT_EQ(message_->UpdateAttachmentItem(0, id, empty.Get(), streamOf("again").Get()), S_OK);
    // The name kept is the current one, plan.wpx from the accepted update, and not the plan.txt
    // the attachment began with.
    EXPECT_EQ(fs::path(platform::U8(first.path)).filename(), "plan.wpx");
    // A name is a file name, never a way out of the folder.
    Bstr escape(u"../../outside.txt");
    // The file goes into a folder directly below temp_, so two steps up from there is the test
    // root. That is why the next line looks for outside.txt at exactly that place; the last part
    // of the name is all that is kept.
    ASSERT_EQ(message_->UpdateAttachmentItem(0, id, escape.Get(), streamOf("x").Get()), S_OK);
    EXPECT_FALSE(fs::exists(root().path() / "outside.txt"));
    EXPECT_EQ(fs::path(platform::U8(first.path)).filename(), "outside.txt");
    // A name ends at its first NUL: the record names the file that was written.
    Bstr cut(std::u16string_view(u"cut.txt\0junk", 12));
    // The BSTR is 12 characters long: 7 for cut.txt, the NUL, and 4 for junk. A BSTR carries its
    // length, so the NUL does arrive at the callee, and without the cut the stored name would
    // differ from the name of the file on disk.
    ASSERT_EQ(message_->UpdateAttachmentItem(0, id, cut.Get(), streamOf("cut").Get()), S_OK);
    EXPECT_EQ(first.name, u"cut.txt");
    EXPECT_EQ(ReadFile(platform::U8(first.path)), "cut");
}

// Checks what the message object writes to the log: addresses, subject and attachment names as
// readable lines, but of the body nothing except its length. The log level comes from the
// registry, so it is written and reloaded before anything is captured.
TEST_F(OEComposedMessageTest, LogMessageDataWritesTheEnvelopeAndOnlyTheBodysLength)
{
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\Orvanta\\KrLogging", 0, nullptr, 0, KEY_WRITE, nullptr,
                              &key, nullptr),
              ERROR_SUCCESS);
    DWORD all = 5;
    RegSetValueExW(key, u"Level", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&all), sizeof all);
    RegCloseKey(key);
    // The value written above counts once the settings are read again, so the reload has to come
    // after the registry write and before the capture.
    platform::logging::ReloadSettings();
    KrLog_Initialize(u"SendTest");
    platform::logging::StartCapture();
    // Throws away what was captured up to here, so that the records examined below come from
    // LogMessageData.
    platform::logging::TakeCaptured();
    EXPECT_EQ(message_->LogMessageData(), S_OK);
    Lines envelope, verbose, everything;
    for (const auto& r : platform::logging::TakeCaptured()) {
        everything.push_back(r.text);
        // A search from position 0 that succeeds there means "starts with". The dot after KROE
        // keeps the verbose channel out of this list, as its name goes on with a V at that point.
        // The entering and exiting lines are dropped because they carry no message data.
        if (r.logger.rfind("KROE.COEComposedMessage", 0) == 0 && r.level == platform::logging::kDebug &&
            r.text != "entering..." && r.text != "exiting...")
            envelope.push_back(r.text);
        if (r.logger.rfind("KROEVerbose.COEComposedMessage", 0) == 0 && r.text.rfind("Message Body", 0) == 0)
            verbose.push_back(r.text);
    }
    platform::logging::StopCapture();
    KrLog_Uninitialize();
    // The order of the lines is part of the expectation. Address and name lists end each entry
    // with a semicolon, the last one too.
    EXPECT_EQ(envelope,
              (Lines{"Logging Composed Message Data:", "From Address: alice@example.test", "Subject: Plans",
                     "ToRecipients: Yes", "# of ToRecipients: 2", "ToRecipients: bob@example.test;carol@example.test;",
                     "CCRecipients: Yes", "# of CCRecipients: 1", "CCRecipients: dave@example.test;",
                     "BCCRecipients: Yes", "# of BCCRecipients: 1", "BCCRecipients: eve@example.test;",
                     "Attachments: Yes", "# of Attachments: 2", "Attachment Names: plan.txt;empty.bin;"}));
    // The body goes to its own channel, and only its length.
    EXPECT_EQ(verbose, Lines{"Message Body: 32 characters"});
    // The length above is 6 for the BODY tag, 3 for P, 12 for the words, 4 and 7 for the closing
    // tags, 32 in all. This loop covers the records of every logger, including those the two
    // filters passed over.
    for (const std::string& line : everything) EXPECT_EQ(line.find("secret words"), std::string::npos) << line;
}

// ---------------------------------------------------------------------------------------------
// The prompt object
// ---------------------------------------------------------------------------------------------

// Puts every question of the prompt interface once, with arguments of its own, and gives back
// each result and answer in order.
Lines AskEverything(IPluginUser* u)
{
    // The results go in as decimal HRESULTs, each followed by the answer where the question has
    // one. Two objects that behave alike give equal lists, and a difference shows at the place of
    // the question concerned.
    Lines r;
    // One list with two entries, indexed from 0, serves both questions that ask for an identity.
    SAFEARRAY* choices = SafeArrayCreateVector(VT_BSTR, 0, 2);
    for (LONG i = 0; i < 2; ++i) {
        Bstr item(i == 0 ? u"first@example.test" : u"second@example.test");
        // The array stores a copy of the string, so the Bstr may free its own at the end of the
        // pass.
        SafeArrayPutElement(choices, &i, item.Get());
    }
    {
        r.push_back(std::to_string(u->Startup_Notify_ForNoPolicy()));
    }
    {
        r.push_back(std::to_string(u->Startup_Notify_ForInvalidPolicy()));
    }
    {
        r.push_back(std::to_string(u->Startup_Notify_PolicyResetFailed()));
    }
    {
        r.push_back(std::to_string(u->Enroll_Notify_ForInvalidUserIdentity()));
    }
    {
        r.push_back(std::to_string(u->Enroll_Notify_ForExistingUserIdentity()));
    }
    {
        r.push_back(std::to_string(u->Enroll_Notify_ForDeterminingDistrict()));
    }
    {
        r.push_back(std::to_string(u->Enroll_Notify_ForRetrievingKeys()));
    }
    {
        Bstr password;
        // The texts end in the question's place counted from zero, here 7. The recorders number
        // the same questions from 3, after the three methods of IUnknown, so this one is slot 10.
        // The temporary strings live until the end of the statement and thus through the call.
        r.push_back(std::to_string(u->Enroll_PickPassword_ForNeedPassword(Bstr(u"previousAttempt7").Get(), &password)));
        r.push_back(Text(password.Get()));
    }
    {
        r.push_back(std::to_string(u->Enroll_Notify_ForNetworkConnectError()));
    }
    {
        // Answers start at 0, a value ScriptAnswers does not hand out, so a choice that was never
        // written can be told from a scripted one.
        KrmContinueCancelChoice choice = static_cast<KrmContinueCancelChoice>(0);
        r.push_back(
            std::to_string(u->EncryptMsg_PickContinueCancelChoice_ForFlagSecure(krmEncryptionTrackRules, &choice)));
        r.push_back(std::to_string(static_cast<long long>(choice)));
    }
    {
        KrmContinueCancelChoice choice = static_cast<KrmContinueCancelChoice>(0);
        r.push_back(std::to_string(
            u->EncryptMsg_PickContinueCancelChoice_ForBCCRecipientBCCSupport(krmEncryptionTrackRules, &choice)));
        r.push_back(std::to_string(static_cast<long long>(choice)));
    }
    {
        KrmContinueInsecureCancelChoice choice = static_cast<KrmContinueInsecureCancelChoice>(0);
        r.push_back(std::to_string(u->EncryptMsg_PickContinueInsecureCancelChoice_ForFormatRTFConvertToText(
            krmEncryptionTrackRules, &choice)));
        r.push_back(std::to_string(static_cast<long long>(choice)));
    }
    {
        KrmContinueInsecureCancelChoice choice = static_cast<KrmContinueInsecureCancelChoice>(0);
        r.push_back(std::to_string(u->EncryptMsg_PickContinueInsecureCancelChoice_ForAttachmentUnencryptable(
            krmEncryptionTrackRules, &choice)));
        r.push_back(std::to_string(static_cast<long long>(choice)));
    }
    {
        KrmContinueCancelChoice choice = static_cast<KrmContinueCancelChoice>(0);
        r.push_back(std::to_string(
            u->EncryptMsg_PickContinueCancelChoice_ForConversationMatch(krmEncryptionTrackRules, &choice)));
        r.push_back(std::to_string(static_cast<long long>(choice)));
    }
    {
        KrmContinueCancelChoice choice = static_cast<KrmContinueCancelChoice>(0);
        r.push_back(
            std::to_string(u->EncryptMsg_PickContinueCancelChoice_ForRulesMatch(krmEncryptionTrackRules, &choice)));
        r.push_back(std::to_string(static_cast<long long>(choice)));
    }
    {
        KrmContinueReencryptCancelChoice choice = static_cast<KrmContinueReencryptCancelChoice>(0);
        // From here on the string arguments carry a number of their own, so text that belongs to
        // another question or lands in the wrong parameter shows up in the recorded call.
        r.push_back(std::to_string(u->EncryptMsg_PickContinueReencryptCancelChoice_ForAttachmentEncrypted(
            krmEncryptionTrackRules, Bstr(u"attachmentName15").Get(), &choice)));
        r.push_back(std::to_string(static_cast<long long>(choice)));
    }
    {
        KrmContinueDecryptCancelChoice choice = static_cast<KrmContinueDecryptCancelChoice>(0);
        r.push_back(std::to_string(u->EncryptMsg_PickContinueDecryptCancelChoice_ForAttachmentEncrypted(
            krmEncryptionTrackRules, Bstr(u"attachmentName16").Get(), &choice)));
        r.push_back(std::to_string(static_cast<long long>(choice)));
    }
    {
        LONG index = static_cast<LONG>(0);
        // The answer is an index into the list and not a choice value; the list itself is among
        // the arguments that have to be passed on.
        r.push_back(std::to_string(u->EncryptMsg_PickIdentityIndex_ForAttachmentEncryptedNeedIdentity(
            krmEncryptionTrackRules, Bstr(u"attachmentName17").Get(), choices, &index)));
        r.push_back(std::to_string(static_cast<long long>(index)));
    }
    {
        KrmContinueCancelChoice choice = static_cast<KrmContinueCancelChoice>(0);
        // Name, address and district are three parameters of the same type, which the compiler
        // would let pass in any order. The different texts make an exchange visible.
        r.push_back(std::to_string(u->EncryptMsg_PickContinueCancelChoice_ForAttachmentEncryptedNoReencryptGeneric(
            krmEncryptionTrackRules, Bstr(u"attachmentName18").Get(), Bstr(u"decryptEmail18").Get(),
            Bstr(u"decryptDistrict18").Get(), &choice)));
        r.push_back(std::to_string(static_cast<long long>(choice)));
    }
    {
        KrmContinueCancelChoice choice = static_cast<KrmContinueCancelChoice>(0);
        r.push_back(
            std::to_string(u->EncryptMsg_PickContinueCancelChoice_ForAttachmentEncryptedNoReencryptNoParamsGeneric(
                krmEncryptionTrackRules, Bstr(u"attachmentName19").Get(), Bstr(u"decryptEmail19").Get(),
                Bstr(u"decryptDistrict19").Get(), &choice)));
        r.push_back(std::to_string(static_cast<long long>(choice)));
    }
    {
        KrmContinueCancelChoice choice = static_cast<KrmContinueCancelChoice>(0);
        r.push_back(
            std::to_string(u->EncryptMsg_PickContinueCancelChoice_ForAttachmentEncryptedNoReencryptNoParamsNoNetwork(
                krmEncryptionTrackRules, Bstr(u"attachmentName20").Get(), Bstr(u"decryptEmail20").Get(),
                Bstr(u"decryptDistrict20").Get(), &choice)));
        r.push_back(std::to_string(static_cast<long long>(choice)));
    }
    {
        KrmContinueCancelChoice choice = static_cast<KrmContinueCancelChoice>(0);
        // The variants about a server take its URL as one more argument before the answer.
        r.push_back(
            std::to_string(u->EncryptMsg_PickContinueCancelChoice_ForAttachmentEncryptedNoReencryptNoParamsNoServer(
                krmEncryptionTrackRules, Bstr(u"attachmentName21").Get(), Bstr(u"decryptEmail21").Get(),
                Bstr(u"decryptDistrict21").Get(), Bstr(u"serverURL21").Get(), &choice)));
        r.push_back(std::to_string(static_cast<long long>(choice)));
    }
    {
        KrmContinueCancelChoice choice = static_cast<KrmContinueCancelChoice>(0);
        r.push_back(
            std::to_string(u->EncryptMsg_PickContinueCancelChoice_ForAttachmentEncryptedNoReencryptNoCertGeneric(
                krmEncryptionTrackRules, Bstr(u"attachmentName22").Get(), Bstr(u"decryptEmail22").Get(),
                Bstr(u"decryptDistrict22").Get(), &choice)));
        r.push_back(std::to_string(static_cast<long long>(choice)));
    }
    {
        KrmContinueCancelChoice choice = static_cast<KrmContinueCancelChoice>(0);
        r.push_back(
            std::to_string(u->EncryptMsg_PickContinueCancelChoice_ForAttachmentEncryptedNoReencryptNoCertNoNetwork(
                krmEncryptionTrackRules, Bstr(u"attachmentName23").Get(), Bstr(u"decryptEmail23").Get(),
                Bstr(u"decryptDistrict23").Get(), &choice)));
        r.push_back(std::to_string(static_cast<long long>(choice)));
    }
    {
        KrmContinueCancelChoice choice = static_cast<KrmContinueCancelChoice>(0);
        r.push_back(
            std::to_string(u->EncryptMsg_PickContinueCancelChoice_ForAttachmentEncryptedNoReencryptNoCertNoServer(
                krmEncryptionTrackRules, Bstr(u"attachmentName24").Get(), Bstr(u"decryptEmail24").Get(),
                Bstr(u"decryptDistrict24").Get(), Bstr(u"serverURL24").Get(), &choice)));
        r.push_back(std::to_string(static_cast<long long>(choice)));
    }
    {
        KrmContinueEnrollCancelChoice choice = static_cast<KrmContinueEnrollCancelChoice>(0);
        r.push_back(std::to_string(
            u->EncryptMsg_PickContinueEnrollCancelChoice_ForAttachmentEncryptedNoReencryptNoCertAsyncAuth(
                krmEncryptionTrackRules, Bstr(u"attachmentName25").Get(), Bstr(u"decryptEmail25").Get(),
                Bstr(u"decryptDistrict25").Get(), Bstr(u"authURL25").Get(), &choice)));
        r.push_back(std::to_string(static_cast<long long>(choice)));
    }
    {
        KrmContinueCancelChoice choice = static_cast<KrmContinueCancelChoice>(0);
        r.push_back(std::to_string(u->EncryptMsg_PickContinueCancelChoice_ForAttachmentEncryptedNoReencryptNoCertNoAuth(
            krmEncryptionTrackRules, Bstr(u"attachmentName26").Get(), Bstr(u"decryptEmail26").Get(),
            Bstr(u"decryptDistrict26").Get(), &choice)));
        r.push_back(std::to_string(static_cast<long long>(choice)));
    }
    {
        KrmContinueCancelChoice choice = static_cast<KrmContinueCancelChoice>(0);
        r.push_back(std::to_string(u->EncryptMsg_PickContinueCancelChoice_ForAttachmentEncryptedNoDecryptGeneric(
            krmEncryptionTrackRules, Bstr(u"attachmentName27").Get(), Bstr(u"decryptEmail27").Get(),
            Bstr(u"decryptDistrict27").Get(), &choice)));
        r.push_back(std::to_string(static_cast<long long>(choice)));
    }
    {
        Bstr password;
        r.push_back(std::to_string(u->EncryptMsg_PickPassword_ForNeedPassword(
            krmEncryptionTrackRules, Bstr(u"previousAttempt28").Get(), &password)));
        r.push_back(Text(password.Get()));
    }
    {
        KrmContinueCancelChoice choice = static_cast<KrmContinueCancelChoice>(0);
        // This question and the next take no tracking argument: they begin directly with account,
        // district and URL.
        r.push_back(std::to_string(u->EncryptMsg_PickContinueCancelChoice_ForNeedKeyAsyncAuthForAttachmentReEncrypt(
            Bstr(u"account29").Get(), Bstr(u"district29").Get(), Bstr(u"url29").Get(), &choice)));
        r.push_back(std::to_string(static_cast<long long>(choice)));
    }
    {
        KrmContinueCancelChoice choice = static_cast<KrmContinueCancelChoice>(0);
        r.push_back(std::to_string(u->EncryptMsg_PickContinueCancelChoice_ForNeedKeyAsyncAuthForAttachmentDecrypt(
            Bstr(u"account30").Get(), Bstr(u"district30").Get(), Bstr(u"url30").Get(), &choice)));
        r.push_back(std::to_string(static_cast<long long>(choice)));
    }
    {
        KrmInsecureCancelChoice choice = static_cast<KrmInsecureCancelChoice>(0);
        r.push_back(std::to_string(
            u->EncryptMsg_PickInsecureCancelChoice_ForNoEncryptGeneric(krmEncryptionTrackRules, &choice)));
        r.push_back(std::to_string(static_cast<long long>(choice)));
    }
    {
        KrmInsecureCancelChoice choice = static_cast<KrmInsecureCancelChoice>(0);
        r.push_back(std::to_string(
            u->EncryptMsg_PickInsecureCancelChoice_ForNoEncryptBCCRecipient(krmEncryptionTrackRules, &choice)));
        r.push_back(std::to_string(static_cast<long long>(choice)));
    }
    {
        KrmInsecureCancelChoice choice = static_cast<KrmInsecureCancelChoice>(0);
        r.push_back(std::to_string(u->EncryptMsg_PickInsecureCancelChoice_ForNoEncryptRecipientNoSMTP(
            krmEncryptionTrackRules, Bstr(u"recipientName33").Get(), &choice)));
        r.push_back(std::to_string(static_cast<long long>(choice)));
    }
    {
        KrmInsecureCancelChoice choice = static_cast<KrmInsecureCancelChoice>(0);
        r.push_back(std::to_string(u->EncryptMsg_PickInsecureCancelChoice_ForNoEncryptRecipientVersionUnsupported(
            krmEncryptionTrackRules, Bstr(u"recipientName34").Get(), &choice)));
        r.push_back(std::to_string(static_cast<long long>(choice)));
    }
    {
        KrmInsecureCancelChoice choice = static_cast<KrmInsecureCancelChoice>(0);
        r.push_back(std::to_string(u->EncryptMsg_PickInsecureCancelChoice_ForNoEncryptRecipientNoParamsGeneric(
            krmEncryptionTrackRules, Bstr(u"recipientName35").Get(), Bstr(u"recipientEmail35").Get(), &choice)));
        r.push_back(std::to_string(static_cast<long long>(choice)));
    }
    {
        KrmInsecureCancelChoice choice = static_cast<KrmInsecureCancelChoice>(0);
        r.push_back(std::to_string(u->EncryptMsg_PickInsecureCancelChoice_ForNoEncryptRecipientNoParamsNoNetwork(
            krmEncryptionTrackRules, Bstr(u"recipientName36").Get(), Bstr(u"recipientEmail36").Get(), &choice)));
        r.push_back(std::to_string(static_cast<long long>(choice)));
    }
    {
        KrmInsecureCancelChoice choice = static_cast<KrmInsecureCancelChoice>(0);
        r.push_back(std::to_string(u->EncryptMsg_PickInsecureCancelChoice_ForNoEncryptRecipientNoParamsNoServer(
            krmEncryptionTrackRules, Bstr(u"recipientName37").Get(), Bstr(u"recipientEmail37").Get(),
            Bstr(u"serverURL37").Get(), &choice)));
        r.push_back(std::to_string(static_cast<long long>(choice)));
    }
    {
        KrmInsecureCancelChoice choice = static_cast<KrmInsecureCancelChoice>(0);
        r.push_back(std::to_string(u->EncryptMsg_PickInsecureCancelChoice_ForNoEncryptSenderNoSMTP(
            krmEncryptionTrackRules, Bstr(u"senderName38").Get(), &choice)));
        r.push_back(std::to_string(static_cast<long long>(choice)));
    }
    {
        KrmInsecureCancelChoice choice = static_cast<KrmInsecureCancelChoice>(0);
        r.push_back(std::to_string(u->EncryptMsg_PickInsecureCancelChoice_ForNoEncryptSenderNoParamsGeneric(
            krmEncryptionTrackRules, Bstr(u"senderName39").Get(), Bstr(u"senderEmail39").Get(), &choice)));
        r.push_back(std::to_string(static_cast<long long>(choice)));
    }
    {
        KrmInsecureCancelChoice choice = static_cast<KrmInsecureCancelChoice>(0);
        r.push_back(std::to_string(u->EncryptMsg_PickInsecureCancelChoice_ForNoEncryptSenderNoParamsNoNetwork(
            krmEncryptionTrackRules, Bstr(u"senderName40").Get(), Bstr(u"senderEmail40").Get(), &choice)));
        r.push_back(std::to_string(static_cast<long long>(choice)));
    }
    {
        KrmInsecureCancelChoice choice = static_cast<KrmInsecureCancelChoice>(0);
        r.push_back(std::to_string(u->EncryptMsg_PickInsecureCancelChoice_ForNoEncryptSenderNoParamsNoServer(
            krmEncryptionTrackRules, Bstr(u"senderName41").Get(), Bstr(u"senderEmail41").Get(),
            Bstr(u"serverURL41").Get(), &choice)));
        r.push_back(std::to_string(static_cast<long long>(choice)));
    }
    {
        KrmInsecureCancelChoice choice = static_cast<KrmInsecureCancelChoice>(0);
        r.push_back(std::to_string(u->EncryptMsg_PickInsecureCancelChoice_ForNoEncryptSenderNoCertGeneric(
            krmEncryptionTrackRules, Bstr(u"senderName42").Get(), Bstr(u"senderEmail42").Get(),
            Bstr(u"senderDistrict42").Get(), &choice)));
        r.push_back(std::to_string(static_cast<long long>(choice)));
    }
    {
        KrmInsecureCancelChoice choice = static_cast<KrmInsecureCancelChoice>(0);
        r.push_back(std::to_string(u->EncryptMsg_PickInsecureCancelChoice_ForNoEncryptSenderNoCertNoNetwork(
            krmEncryptionTrackRules, Bstr(u"senderName43").Get(), Bstr(u"senderEmail43").Get(),
            Bstr(u"senderDistrict43").Get(), &choice)));
        r.push_back(std::to_string(static_cast<long long>(choice)));
    }
    {
        KrmInsecureCancelChoice choice = static_cast<KrmInsecureCancelChoice>(0);
        r.push_back(std::to_string(u->EncryptMsg_PickInsecureCancelChoice_ForNoEncryptSenderNoCertNoServer(
            krmEncryptionTrackRules, Bstr(u"senderName44").Get(), Bstr(u"senderEmail44").Get(),
            Bstr(u"senderDistrict44").Get(), Bstr(u"serverURL44").Get(), &choice)));
        r.push_back(std::to_string(static_cast<long long>(choice)));
    }
    {
        KrmContinueInsecureCancelChoice choice = static_cast<KrmContinueInsecureCancelChoice>(0);
        // The sender's variant with a pending authentication offers three ways out, unlike its
        // neighbours, which offer sending insecurely or cancelling.
        r.push_back(std::to_string(u->EncryptMsg_PickContinueInsecureCancelChoice_ForNoEncryptSenderNoCertAsyncAuth(
            krmEncryptionTrackRules, Bstr(u"senderName45").Get(), Bstr(u"senderEmail45").Get(),
            Bstr(u"senderDistrict45").Get(), Bstr(u"authURL45").Get(), &choice)));
        r.push_back(std::to_string(static_cast<long long>(choice)));
    }
    {
        KrmInsecureCancelChoice choice = static_cast<KrmInsecureCancelChoice>(0);
        r.push_back(std::to_string(u->EncryptMsg_PickInsecureCancelChoice_ForNoEncryptSenderNoCertNoAuth(
            krmEncryptionTrackRules, Bstr(u"senderName46").Get(), Bstr(u"senderEmail46").Get(),
            Bstr(u"senderDistrict46").Get(), &choice)));
        r.push_back(std::to_string(static_cast<long long>(choice)));
    }
    {
        LONG index = static_cast<LONG>(0);
        r.push_back(std::to_string(u->DecryptMsg_PickIdentityIndex_ForNeedIdentity(choices, &index)));
        r.push_back(std::to_string(static_cast<long long>(index)));
    }
    {
        Bstr password;
        r.push_back(
            std::to_string(u->DecryptMsg_PickPassword_ForNeedPassword(Bstr(u"previousAttempt48").Get(), &password)));
        r.push_back(Text(password.Get()));
    }
    {
        KrmContinueCancelChoice choice = static_cast<KrmContinueCancelChoice>(0);
        r.push_back(std::to_string(u->DecryptMsg_PickContinueCancelChoice_ForNeedIdentityPendingEnrollment(
            Bstr(u"email49").Get(), Bstr(u"district49").Get(), &choice)));
        r.push_back(std::to_string(static_cast<long long>(choice)));
    }
    {
        r.push_back(std::to_string(u->DecryptMsg_Notify_ForSignatureFraudulent(Bstr(u"displayString50").Get())));
    }
    {
        r.push_back(std::to_string(u->DecryptMsg_Notify_ForSignatureUnverifiable(Bstr(u"displayString51").Get())));
    }
    {
        Bstr text;
        // These three questions return text, and it is compared as text, so an answer that is cut
        // or changed on the way back is seen.
        r.push_back(std::to_string(
            u->DecryptMsg_PickString_ForNeedDisplayStringForAuthenticMessage(Bstr(u"sender52").Get(), &text)));
        r.push_back(Text(text.Get()));
    }
    {
        Bstr text;
        r.push_back(std::to_string(
            u->DecryptMsg_PickString_ForNeedDisplayStringForUnverifiableMessage(Bstr(u"sender53").Get(), &text)));
        r.push_back(Text(text.Get()));
    }
    {
        Bstr text;
        r.push_back(std::to_string(
            u->DecryptMsg_PickString_ForNeedDisplayStringForFraudulentMessage(Bstr(u"sender54").Get(), &text)));
        r.push_back(Text(text.Get()));
    }
    {
        KrmContinueCancelChoice choice = static_cast<KrmContinueCancelChoice>(0);
        r.push_back(std::to_string(u->DecryptMsg_PickContinueCancelChoice_ForNeedKeyNoServer(
            Bstr(u"account55").Get(), Bstr(u"district55").Get(), Bstr(u"url55").Get(), &choice)));
        r.push_back(std::to_string(static_cast<long long>(choice)));
    }
    {
        KrmContinueCancelChoice choice = static_cast<KrmContinueCancelChoice>(0);
        r.push_back(std::to_string(u->DecryptMsg_PickContinueCancelChoice_ForNeedKeyAsyncAuth(
            Bstr(u"account56").Get(), Bstr(u"district56").Get(), Bstr(u"url56").Get(), &choice)));
        r.push_back(std::to_string(static_cast<long long>(choice)));
    }
    {
        // The owner window is set before it is asked for, and both calls are recorded as slots 60
        // and 61, the last of the interface.
        r.push_back(std::to_string(u->put_ParentHwnd(0x5678)));
    }
    {
        LONGLONG hwnd = static_cast<LONGLONG>(0);
        r.push_back(std::to_string(u->get_ParentHwnd(&hwnd)));
        r.push_back(std::to_string(static_cast<long long>(hwnd)));
    }
    // Frees the array along with the strings it holds. Both identity questions have been put by
    // now.
    SafeArrayDestroy(choices);
    return r;
}

// Answers set alike in two recorders.
template <class Recorder>
void ScriptAnswers(Recorder& recorder)
{
    // The slots 3 to 61 are the 59 questions AskEverything puts. The number slot % 3 + 1 runs
    // through 1, 2 and 3, so neighbouring slots differ: slot 15 gives 1, 16 gives 2 and 17 gives
    // 3. An answer taken from the slot next door is therefore noticed.
    for (int slot = 3; slot <= 61; ++slot) {
        recorder.numbers[slot] = slot % 3 + 1;
        recorder.texts[slot] = platform::U16("answer " + std::to_string(slot));
    }
}

// Makes the plug-in's prompt object and gives it what it may consult before it passes a question
// on. Each of the three pointers may be null, and those that are not must outlive the object, as
// they are handed over plain. Creating the object also creates its default user, which the tests
// then reach through RecordingDefaultUser::last.
ComPtr<IPluginUser> NewPluginUser(KrGUIHandler* handler, KrAttachmentHandler* attachments,
                                  KrEncryptionController* controller)
{
    ComPtr<IPluginUser> user;
    EXPECT_EQ(COEPluginUser::CreateInstance(nullptr, IID_IPluginUser, reinterpret_cast<void**>(&user)), S_OK);
    auto* object = static_cast<COEPluginUser*>(user.Get());
    object->SetHandler(handler);
    object->SetAttachmentHandler(attachments);
    object->SetEncryptionController(controller);
    return user;
}

// Asks the prompt object and a plain recorder the same questions with the same scripted answers.
// Results, arguments and presets must match everywhere except at the rules match, which the prompt
// object answers without the default user.
TEST_F(SendTest, EveryOtherPromptReachesTheDefaultUserUnchanged)
{
    // Without any handler the object has no window or note to consult, so the questions it might
    // otherwise answer itself go through to the default user as well.
    ComPtr<IPluginUser> user = NewPluginUser(nullptr, nullptr, nullptr);
    oesend::RecordingDefaultUser* inner = oesend::RecordingDefaultUser::last;
    ASSERT_NE(inner, nullptr);
    EXPECT_EQ(inner->caption, u"Orvanta Postvane");
    ASSERT_EQ(inner->Slots(), std::vector<int>{60});  // the owner: the thread's active window
    // Creation has already recorded the owner window as slot 60. Clearing it keeps the list
    // comparable with the reference, which had no such call.
    inner->calls.clear();
    ScriptAnswers(*inner);
    Lines ours = AskEverything(user.Get());

    // The reference is a recorder that is asked directly, so its list shows what an untouched
    // passage of all calls looks like.
    ComPtr<IPluginUser> reference;
    ASSERT_EQ(RecordingPluginUser::CreateInstance(nullptr, IID_IPluginUser, reinterpret_cast<void**>(&reference)),
              S_OK);
    auto* plain = static_cast<RecordingPluginUser*>(reference.Get());
    ScriptAnswers(*plain);
    plain->numbers[17] = krmContinueCancelChoiceCancel;  // what the object answers itself without send checks
    Lines expected = AskEverything(reference.Get());
    EXPECT_EQ(ours, expected);

    // The same calls with the same arguments and presets, all but the rules match.
    std::vector<PromptCall> wanted;
    // The reference was asked the rules match too, but it must not appear at the inner user, so
    // slot 17 is left out of the wanted calls.
    for (const PromptCall& c : plain->calls)
        if (c.slot != 17) wanted.push_back(c);
    // Stops the test on a different length, because the loop below reads both lists at the same
    // index.
    ASSERT_EQ(inner->calls.size(), wanted.size());
    for (std::size_t i = 0; i < wanted.size(); ++i) {
        EXPECT_EQ(inner->calls[i].slot, wanted[i].slot);
        EXPECT_EQ(inner->calls[i].args, wanted[i].args) << "slot " << wanted[i].slot;
        // The preset is the value the answer variable held when the call arrived. It has to reach
        // the default user as the caller set it.
        EXPECT_EQ(inner->calls[i].preset, wanted[i].preset) << "slot " << wanted[i].slot;
    }
    // 59 questions less the rules match leave 58. The fixed number also guards against both lists
    // being short in the same way.
    EXPECT_EQ(inner->calls.size(), 58u);

    // A live object keeps the library loaded.
    EXPECT_EQ(KrOEObjects().CanUnloadNow(), S_FALSE);
    // The class cannot be aggregated; without a default user the passed-on prompts fail.
    ComPtr<IUnknown> aggregated;
    EXPECT_EQ(COEPluginUser::CreateInstance(user.Get(), IID_IUnknown, reinterpret_cast<void**>(&aggregated)),
              CLASS_E_NOAGGREGATION);
    // Taking the override away means the next prompt object cannot create a default user. It still
    // comes into being, and passed-on questions return E_FAIL instead of reaching through a null
    // pointer.
    defaultUser_.reset();
    ComPtr<IPluginUser> alone = NewPluginUser(nullptr, nullptr, nullptr);
    EXPECT_FALSE(static_cast<COEPluginUser*>(alone.Get())->HasDefaultUser());
    EXPECT_EQ(alone->Startup_Notify_ForNoPolicy(), E_FAIL);
    LONGLONG owner = 0;
    EXPECT_EQ(alone->get_ParentHwnd(&owner), E_FAIL);
    // The objects are let go before the library is asked again, because one that is still alive
    // would keep the answer at S_FALSE. The pointer inner must not be used after this point.
    alone.Reset();
    user.Reset();
    reference.Reset();
    EXPECT_EQ(KrOEObjects().CanUnloadNow(), S_OK);
}

// The question about attachments that cannot be encrypted has up to three causes known to the
// plug-in, and each brings its own box. Only when none applies is the server's question passed on
// to the default user.
TEST_F(SendTest, UnencryptableAttachmentsAreAnsweredFromTheNotesOwnChecks)
{
    struct Case {
        const char* what;
        // The three causes, set independently: a picture in the body, an attached .eml file, and
        // an attachment whose file is gone.
        bool embedded, eml, missing;
        int answer;  // the user's button, 0 when no box is expected
        Lines boxes;
        LONG choice;
        bool passedOn;
    };
    const std::string product = Caption(kroe::IDS_PRODUCT);
    const std::string images = product + ": " + Caption(kroe::IDS_EMBEDDED_IMAGES);
    const std::string eml = product + ": " + Caption(kroe::IDS_UNSUPPORTED_EML);
    const std::string missing = product + ": " + Caption(kroe::IDS_MISSING_FILES);
    // The first case has all three causes and yet expects a single box: embedded images are looked
    // at first and end in Cancel, even though the user can press nothing but OK. For the others
    // the button decides. In the last case the expected 2 is the answer scripted for the default
    // user.
    const Case cases[] = {
        {"embedded image and .eml", true, true, true, IDOK, {images}, krmContinueInsecureCancelChoiceCancel, false},
        {".eml, OK", false, true, false, IDOK, {eml}, krmContinueInsecureCancelChoiceContinue, false},
        {".eml, Cancel", false, true, false, IDCANCEL, {eml}, krmContinueInsecureCancelChoiceCancel, false},
        {"missing file, Yes", false, false, true, IDYES, {missing}, krmContinueInsecureCancelChoiceContinue, false},
        {"missing file, No", false, false, true, IDNO, {missing}, krmContinueInsecureCancelChoiceCancel, false},
        {"none of them", false, false, false, 0, {}, 2, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        NewNote();
        if (c.eml) Attach("old.eml", "From: someone");
        // Attach writes the file and lists it, and the returned path is removed at once, so the
        // note lists a file that no longer exists.
        if (c.missing) fs::remove(Attach("gone.txt", "gone"));
        KrAttachmentHandler attachments(kroe::Utility(), note_, handler_->AttachmentList());
        ASSERT_TRUE(attachments.ExtractAttachmentsFromComposeMsgWnd());
        attachments.SetEmbeddedImages(c.embedded);
        ComPtr<IPluginUser> user = NewPluginUser(handler_, &attachments, nullptr);
        // Slot 15 is this question. Its answer is set for each case, since every new prompt object
        // brings a new default user.
        oesend::RecordingDefaultUser::last->numbers[15] = 2;
        oesend::RecordingDefaultUser::last->calls.clear();
        seen_.clear();
        boxAnswer_ = c.answer;
        // Starts from the invalid value, so that a call which succeeds without choosing does not
        // pass for an answer.
        auto choice = krmContinueInsecureCancelChoiceInvalid;
        EXPECT_EQ(user->EncryptMsg_PickContinueInsecureCancelChoice_ForAttachmentUnencryptable(krmEncryptionTrackSecure,
                                                                                               &choice),
                  S_OK);
        EXPECT_EQ(choice, c.choice);
        EXPECT_EQ(seen_, c.boxes);
        // Whether the default user was asked is checked on its own, because an equal choice could
        // also have come from the plug-in.
        EXPECT_EQ(oesend::RecordingDefaultUser::last->Slots(), c.passedOn ? std::vector<int>{15} : std::vector<int>{});
    }
}

// The same three calls are made for three kinds of window, and the window decides which of them
// reach the default user. A main window passes on the fraud notice but not the unverifiable one
// and supplies its own display string; a read window passes on all three; a compose window passes
// on the display string alone.
TEST_F(SendTest, SignatureNoticesAndTheDisplayStringByWindowKind)
{
    NewNote();
    KrGUIHandler* compose = handler_;
    // This second note is attached by the hook like any other, so its handler can be asked for
    // right away.
    HWND read = oehost::CreateNoteWindow(oehost::NoteKind::Read);
    KrGUIHandler* reader = KrHandlerOf(read);
    ASSERT_NE(reader, nullptr);
    KrGUIHandler* mainWindow = KrHandlerOf(main_);
    ASSERT_NE(mainWindow, nullptr);
    struct Case {
        const char* what;
        KrGUIHandler* handler;
        std::vector<int> passedOn;  // of 53 (fraudulent), 54 (unverifiable), 56 (display string)
        std::string display;
    };
    const std::string own = Caption(kroe::IDS_PREVIEW_UNVERIFIABLE);
    const Case cases[] = {
        {"main window", mainWindow, {53}, own},
        {"read window", reader, {53, 54, 56}, "answer 56"},
        {"compose window", compose, {56}, "answer 56"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ComPtr<IPluginUser> user = NewPluginUser(c.handler, nullptr, nullptr);
        auto* inner = oesend::RecordingDefaultUser::last;
        inner->calls.clear();
        inner->texts[56] = u"answer 56";
        Bstr notice(u"notice");
        // The result is S_OK whether or not the notice was passed on: a suppressed notice counts
        // as delivered and must not look like a failure to the caller.
        EXPECT_EQ(user->DecryptMsg_Notify_ForSignatureFraudulent(notice.Get()), S_OK);
        EXPECT_EQ(user->DecryptMsg_Notify_ForSignatureUnverifiable(notice.Get()), S_OK);
        Bstr sender(u"carol@example.test"), display;
        EXPECT_EQ(user->DecryptMsg_PickString_ForNeedDisplayStringForUnverifiableMessage(sender.Get(), &display), S_OK);
        EXPECT_EQ(inner->Slots(), c.passedOn);
        EXPECT_EQ(Text(display.Get()), c.display);
    }
    // TearDown knows note_ alone, so this window is closed here, while the hook is still there to
    // detach it.
    DestroyWindow(read);
}

// When a rule of the server matches, the plug-in runs its own checks on the note and turns their
// outcome into the answer: Continue when they pass, Cancel when they refuse. The default user is
// asked in neither case.
TEST_F(SendTest, ARulesMatchIsAnsweredByTheSendChecksWithoutAPromptOfTheServer)
{
    NewNote();
    KrEncryptionController controller(kroe::Utility(), handler_);
    // The encryptor is set up before the prompt object is made, and the object then uses the
    // controller's own attachment handler, so both work on the same list.
    ASSERT_TRUE(controller.InitializeEncryptor());
    ComPtr<IPluginUser> user = NewPluginUser(handler_, controller.AttachmentHandler(), &controller);
    auto* inner = oesend::RecordingDefaultUser::last;
    inner->calls.clear();
    auto choice = krmContinueCancelChoiceInvalid;
    EXPECT_EQ(user->EncryptMsg_PickContinueCancelChoice_ForRulesMatch(krmEncryptionTrackRules, &choice), S_OK);
    EXPECT_EQ(choice, krmContinueCancelChoiceContinue);
    // With Sign pressed the checks refuse with their own message.
    SendMessageW(Toolbar(), TB_CHECKBUTTON, oehost::kSignCommand, TRUE);
    seen_.clear();
    // The variable still holds Continue from the call before, so the expected Cancel can only have
    // been written by this one.
    EXPECT_EQ(user->EncryptMsg_PickContinueCancelChoice_ForRulesMatch(krmEncryptionTrackRules, &choice), S_OK);
    EXPECT_EQ(choice, krmContinueCancelChoiceCancel);
    EXPECT_EQ(seen_, Lines{Box(kroe::IDS_PRODUCT, kroe::IDS_SIGN_NOT_SUPPORTED)});
    EXPECT_TRUE(inner->calls.empty());
}

// ---------------------------------------------------------------------------------------------
// The checks before a note goes out
// ---------------------------------------------------------------------------------------------
void SetSubjectWarning(const char16_t* value)
{
    HKEY key = nullptr;
    // Creates the key if it is missing, which it is in the table below, where each case starts
    // with the plug-in's settings deleted.
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, OEOptionsKeyPath().c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &key,
                              nullptr),
              ERROR_SUCCESS);
    // The size is in bytes and includes the terminating NUL: "yes" takes (3 + 1) * 2 = 8.
    RegSetValueExW(key, kDoNotShowWarningSubject, 0, REG_SZ, reinterpret_cast<const BYTE*>(value),
                   static_cast<DWORD>((std::char_traits<char16_t>::length(value) + 1) * sizeof(char16_t)));
    RegCloseKey(key);
}

std::string SubjectWarning()
{
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Orvanta\\OutlookExpressOptions", 0, KEY_READ, &key) !=
        ERROR_SUCCESS)
        return "<none>";
    char16_t value[64] = {};
    // Two bytes are held back from the 128, so the last character of the zeroed buffer stays zero
    // and the text is terminated even if the stored value is not.
    DWORD size = sizeof value - 2, type = 0;
    LSTATUS rc = RegQueryValueExW(key, kDoNotShowWarningSubject, nullptr, &type, reinterpret_cast<BYTE*>(value), &size);
    RegCloseKey(key);
    return rc == ERROR_SUCCESS ? platform::U8(value) : "<none>";
}

// One table for the checks made between the button and the encryptor. Each case prepares a fresh
// note, presses Send Secure or Send, and compares three things: what the user saw, whether the
// note arrived in the outbox, and whether the encryptor was called.
TEST_F(SendTest, ChecksBeforeANoteGoesOut)
{
    const std::string oe = Caption(kroe::IDS_OUTLOOK_EXPRESS);
    const std::string product = Caption(kroe::IDS_PRODUCT);
    // The message for distribution lists contains a %s where the names go. The same text serves
    // unresolved names, so "Team" and "zed" give the same box with a different name.
    auto listBox = [&](const std::string& names) {
        std::string text = Caption(kroe::IDS_DISTRIBUTION_LIST);
        return product + ": " + text.replace(text.find("%s"), 2, names);
    };
    struct Case {
        const char* what;
        std::function<void()> prepare;
        bool secure;
        Lines seen;  // boxes and dialogs, in order
        bool sent;   // the note is in the outbox
        // 0 means the note was stopped before the encryptor; 1 means the checks let it through.
        // Together with sent this shows how far it came.
        int encryptorCalls;
        std::function<void()> check;  // anything else to look at
    };
    const Case cases[] = {
        {"no account, Send Secure",
         [&] { oehost::SetAccount(note_, u""); },
         true,
         {oe + ": " + Caption(kroe::IDS_NO_ACCOUNT)},
         false,
         0,
         nullptr},
        {"no account, Send",
         [&] { oehost::SetAccount(note_, u""); },
         false,
         {"Internet Connection Wizard"},
         false,
         0,
         nullptr},
        {"no recipients",
         [&] { Type(oehost::kToFieldId, u""); },
         true,
         {oe + ": " + Caption(kroe::IDS_NO_RECIPIENTS)},
         false,
         0,
         nullptr},
        {"only a Bcc recipient",
         [&] {
             Type(oehost::kToFieldId, u"");
             // One Bcc recipient is enough to pass the check for recipients, even with an empty To
             // field.
             Type(oehost::kBccFieldId, u"bob");
         },
         true,
         {},
         true,
         1,
         [&] {
             EXPECT_EQ(oesend::Script().bcc, 1);
             EXPECT_EQ(oesend::Script().to, 0);
             EXPECT_EQ(oesend::Script().insecure, 0);
         }},
        {"empty subject, warning switched off",
         [&] {
             Type(oehost::kSubjectFieldId, u"");
             // Written in lower case here, while the plug-in itself stores "Yes", so the value is
             // honoured in either form. The header check then expects one blank after the usual
             // one behind "Subject:", which means the note goes out with a single space as its
             // subject.
             SetSubjectWarning(u"yes");
         },
         true,
         {},
         true,
         1,
         [&] { EXPECT_NE(Sent(1, "headers").find("\nSubject:  \n"), std::string::npos); }},
        {"empty subject, Cancel",
         [&] {
             Type(oehost::kSubjectFieldId, u"");
             // Cancel must stop the send and leave the field truly empty; the single space must
             // not be put in before the user has agreed.
             subjectAnswer_ = IDCANCEL;
         },
         true,
         {oe},
         false,
         0,
         [&] { EXPECT_EQ(FieldText(oehost::kSubjectFieldId), ""); }},
        {"empty subject, don't show again",
         [&] {
             Type(oehost::kSubjectFieldId, u"");
             // The tick is stored when the dialog is answered with OK, which subjectAnswer_ is by
             // default, and the note goes out in the same step.
             tickDontShow_ = true;
         },
         true,
         {oe},
         true,
         1,
         [&] { EXPECT_EQ(SubjectWarning(), "Yes"); }},
        {"Sign pressed, Send Secure",
         [&] { SendMessageW(Toolbar(), TB_CHECKBUTTON, oehost::kSignCommand, TRUE); },
         true,
         {product + ": " + Caption(kroe::IDS_SIGN_NOT_SUPPORTED)},
         false,
         0,
         nullptr},
        {"Sign pressed, Send",
         [&] { SendMessageW(Toolbar(), TB_CHECKBUTTON, oehost::kSignCommand, TRUE); },
         false,
         {},
         true,
         1,
         [&] { EXPECT_EQ(oesend::Script().insecure, 1); }},
        {"Source tab",
         [&] {
             HWND tabs = oehost::FindDescendant(note_, WC_TABCONTROLW);
             // Selects the second tab, the source view. The refusal asks the user to leave it
             // before sending securely.
             SendMessageW(tabs, TCM_SETCURSEL, 1, 0);
         },
         true,
         {oe + ": " + Caption(kroe::IDS_EDITING_SOURCE)},
         false,
         0,
         nullptr},
        // The user's spelling runs on the clear text; the spelling and the spell-halt box that Outlook
        // Express raises again while it sends are answered by the plug-in.
        {"spelling on send",
         [&] {
             // The setting is made after the note exists and after the registry was cleaned for
             // this case, otherwise the cleaning would remove it again.
             oehost::SetSpellCheckOnSend(REG_DWORD, 1);
             oehost::ClearDialogResults();
         },
         true,
         {"Spelling"},
         true,
         1,
         [&] {
             // Three dialogs ended but the user saw one. The first Spelling ended with 1, IDOK,
             // pressed by the test's driver; the second ended with 8, IDCLOSE, and the box after
             // it with 6, IDYES, both by the plug-in.
             EXPECT_EQ(oehost::DialogResults(), (Lines{"Spelling 1", "Spelling 8", "Outlook Express 6"}));
             // The mark that the spelling was already checked must be back at 0 after the send, or
             // it would carry over to the next note.
             EXPECT_EQ(kroe::Utility()->spellChecked, 0);
         }},
        {"distribution list, Send Secure",
         [&] { Type(oehost::kCcFieldId, u"Team"); },
         true,
         {listBox("Team")},
         false,
         0,
         nullptr},
        {"distribution list, Send",
         [&] { Type(oehost::kCcFieldId, u"Team"); },
         false,
         {},
         true,
         1,
         [&] { EXPECT_EQ(oesend::Script().attachmentCount, 0); }},
        {"unresolved name, Send Secure",
         [&] { Type(oehost::kCcFieldId, u"zed"); },
         true,
         {listBox("zed")},
         false,
         0,
         nullptr},
        {"unresolved name, Send",
         [&] { Type(oehost::kCcFieldId, u"zed"); },
         false,
         {listBox("zed")},
         false,
         0,
         nullptr},
        {"stationery background",
         [&] { oehost::SetBodyHtml(note_, u"<html><body background=\"paper.gif\"><p>Hi</p></body></html>"); },
         true,
         {},
         true,
         1,
         [&] { EXPECT_EQ(oesend::Script().unencryptable, 1); }},
        {"picture in the body",
         [&] {
             // The picture is a real local file outside the attachment list. It counts as
             // unencryptable because the body refers to it, like the stationery background in the
             // case before.
             fs::path picture = files_ / "x.gif";
             WriteFile(picture, "GIF89a");
             oehost::SetBodyHtml(
                 note_, u"<html><body><p>Hi<img src=\"" + platform::U16(picture.string()) + u"\"></p></body></html>");
         },
         true,
         {},
         true,
         1,
         [&] { EXPECT_EQ(oesend::Script().unencryptable, 1); }},
        {"an ordinary note",
         nullptr,
         true,
         {},
         true,
         1,
         [&] {
             // Counterpart to the picture cases: with a plain HTML body and an ordinary attachment
             // nothing is reported as unencryptable, and the encryptor receives the note's sender,
             // subject, body and attachment content.
             EXPECT_EQ(oesend::Script().unencryptable, 0);
             EXPECT_EQ(oesend::Script().attachmentsSeen, Lines{"plan.txt=the plan"});
             EXPECT_EQ(oesend::Script().sender, u"alice@example.test");
             EXPECT_EQ(oesend::Script().subject, u"Plans");
             EXPECT_EQ(oesend::Script().formatSeen, u"text/html");
             EXPECT_NE(oesend::Script().bodySeen.find(u"Meet at noon"), std::u16string::npos);
             // The name bob typed into To has been resolved to a full address by the time the note
             // goes out, while empty fields keep their header lines.
             EXPECT_EQ(Sent(1, "headers"),
                       "From: alice@example.test (Mail)\nTo: Bob <bob@example.test>\nCc: \nBcc: \nSubject: Plans\n");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The new note comes first, since NewNote delivers the close of the previous one. The
        // script, the registry, and the outbox are reset after it and before prepare, because
        // prepare changes the same settings.
        NewNote();
        oesend::Script() = {};
        subjectAnswer_ = IDOK;
        tickDontShow_ = false;
        // Both trees are removed so that a stored "don't show again" or the spelling option of one
        // case does not decide the next.
        RegDeleteTreeW(HKEY_CURRENT_USER, u"Software\\Orvanta");
        RegDeleteTreeW(HKEY_CURRENT_USER, u"Identities");
        // With the folder gone and the outbox set again, the note of each case is number 1, which
        // is what the checks on Sent(1, ...) rely on.
        fs::remove_all(outbox_);
        oehost::SetOutbox(platform::U16(outbox_.string()));
        if (c.prepare) c.prepare();
        // Cleared after prepare, so that what is recorded comes from the button press alone.
        seen_.clear();
        c.secure ? PressSendSecure() : PressSend();
        EXPECT_EQ(seen_, c.seen);
        EXPECT_EQ(SentCount(), c.sent ? 1 : 0);
        EXPECT_EQ(oesend::Script().calls, c.encryptorCalls);
        if (c.check) c.check();
    }
    // Once "don't show again" is stored, an empty subject is not asked about.
    NewNote();
    Type(oehost::kSubjectFieldId, u"");
    SetSubjectWarning(u"Yes");
    seen_.clear();
    PressSendSecure();
    // The dialog would have recorded its caption, so an empty list means the question was not put.
    EXPECT_EQ(seen_, Lines{});
}

TEST_F(SendTest, ThePluginsOwnSendPassesTheRebarUnchecked)
{
    // A note the checks would refuse (no recipients): the plug-in's own Send, marked by its second
    // parameter, goes through to Outlook Express without them; the toolbar's Send does not.
    NewNote();
    Type(oehost::kToFieldId, u"");
    // The command goes straight to the rebar with the marker as its second parameter, bypassing
    // the toolbar button. The encryptor is not called, yet the note is in the outbox, so nothing
    // was checked or encrypted on the way.
    SendMessageW(handler_->Rebar(), WM_COMMAND, oehost::kSendCommand, kPluginSendMarker);
    EXPECT_EQ(oesend::Script().calls, 0);
    EXPECT_EQ(seen_, Lines{});
    EXPECT_EQ(SentCount(), 1);
    NewNote();
    Type(oehost::kToFieldId, u"zed");
    PressSend();
    // The count is still 1 from the marked send: the second note, with an unresolved name, was
    // stopped when sent by the button.
    EXPECT_EQ(SentCount(), 1);
}

TEST_F(SendTest, ANewsNoteGoesOutUntouched)
{
    // Created directly and not through NewNote, which makes mail notes. It is stored in note_ so
    // that TearDown closes it.
    note_ = oehost::CreateNoteWindow(oehost::NoteKind::News);
    handler_ = KrHandlerOf(note_);
    ASSERT_NE(handler_, nullptr);
    PressSend();
    // The plug-in neither checks nor encrypts a news note: the encryptor is not called, no box
    // appears, and the toolbar's Send goes through.
    EXPECT_EQ(oesend::Script().calls, 0);
    EXPECT_EQ(SentCount(), 1);
    EXPECT_EQ(seen_, Lines{});
}

// ---------------------------------------------------------------------------------------------
// The encryptor's result written back
// ---------------------------------------------------------------------------------------------
TEST_F(SendTest, TheResultDecidesWhatIsWrittenBackAndWhetherTheNoteGoesOut)
{
    // The picture's address carries an x-local: prefix in front of the real URL. The checks at the
    // end of the loop expect the prefix to be gone from the sent body and the URL to be kept.
    const std::u16string wrapper =
        u"<div class=\"protected\">PROTECTED-MARKER</div><img src=\"x-local:https://keys.example.test/logo.gif\">";
    struct Case {
        const char* what;
        // Values below 0 stand for a failing call, not for a result. They are turned into an error
        // code further down.
        int result;  // -1: the encryptor fails
        std::u16string format;
        oehost::BodyKind body;
        bool sent;
        bool bodyReplaced;
        Lines attachments;  // sent, "" when nothing is sent
    };
    const Lines original{"plan.txt=the plan"}, replaced{"message_qln.html=<html>wrapper</html>"};
    // Result 1 replaces body and attachments, but the body only for HTML or plain text; with
    // text/enriched the user's text stays. Results 2 and 3 replace the attachments alone, and 5
    // sends the note as it was written. All other values, and a failing call, keep the note from
    // going out, including numbers such as 4 that lie between accepted ones.
    const Case cases[] = {
        {"1, HTML note", 1, u"text/html", oehost::BodyKind::Html, true, true, replaced},
        {"1, plain note", 1, u"text/html", oehost::BodyKind::RichEdit, true, true, replaced},
        {"1, plain result", 1, u"text/plain", oehost::BodyKind::RichEdit, true, true, replaced},
        {"1, other format", 1, u"text/enriched", oehost::BodyKind::Html, true, false, replaced},
        {"2", 2, u"text/html", oehost::BodyKind::Html, true, false, replaced},
        {"3", 3, u"text/html", oehost::BodyKind::Html, true, false, replaced},
        {"5", 5, u"text/html", oehost::BodyKind::Html, true, false, original},
        {"6", 6, u"text/html", oehost::BodyKind::Html, false, false, {}},
        {"0", 0, u"text/html", oehost::BodyKind::Html, false, false, {}},
        {"4", 4, u"text/html", oehost::BodyKind::Html, false, false, {}},
        {"7", 7, u"text/html", oehost::BodyKind::Html, false, false, {}},
        {"failure", -1, u"text/html", oehost::BodyKind::Html, false, false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        NewNote(c.body);
        // Fetched before the send, because the comparison with the parent window below needs the
        // handle even if the note changes or closes.
        HWND list = handler_->AttachmentList();
        oesend::Script() = {};
        // The script's result must be a valid value even for the failing case, so -1 becomes 0
        // there and the failure is reported through hr.
        oesend::Script().result = static_cast<tagEncryptionResult>(c.result < 0 ? 0 : c.result);
        if (c.result < 0) oesend::Script().hr = E_FAIL;
        oesend::Script().format = c.format;
        oesend::Script().body = wrapper;
        oesend::Script().attachments = {{u"message_qln.html", "<html>wrapper</html>"}};
        fs::remove_all(outbox_);
        oehost::SetOutbox(platform::U16(outbox_.string()));
        seen_.clear();
        oehost::ClearDialogResults();
        PressSendSecure();
        EXPECT_EQ(oesend::Script().calls, 1);
        EXPECT_EQ(oesend::Script().insecure, 0);
        // The window handed to the encryptor as parent of its prompts is the note's attachment
        // list, widened to the 64-bit integer the interface uses.
        EXPECT_EQ(oesend::Script().parent, static_cast<LONGLONG>(reinterpret_cast<intptr_t>(list)));
        EXPECT_EQ(seen_, Lines{});
        // Ends the test if the count is wrong, since the lines below read the files of note 1.
        ASSERT_EQ(SentCount(), c.sent ? 1 : 0);
        if (!c.sent) {
            // Nothing changed in the note, which is still open.
            EXPECT_TRUE(IsWindow(note_));
            std::vector<std::string> listed;
            for (const auto& a : oehost::Attachments(note_)) listed.push_back(platform::U8(a.name));
            EXPECT_EQ(listed, Lines{"plan.txt"});
            continue;
        }
        std::string body = Sent(1, "body");
        // The sent body must hold exactly one of the two texts. Testing both in opposite
        // directions catches a wrapper added to the clear text as well as a body that is lost
        // altogether.
        EXPECT_EQ(body.find("PROTECTED-MARKER") != std::string::npos, c.bodyReplaced) << body;
        EXPECT_EQ(body.find("Meet at noon") != std::string::npos, !c.bodyReplaced) << body;
        EXPECT_EQ(SentAttachments(1), c.attachments);
        if (c.bodyReplaced && c.format == u"text/html") {
            // The wrapper's pictures stay remote; Outlook Express's missing-pictures box that this
            // provokes was answered by the plug-in.
            EXPECT_EQ(body.find("x-local:"), std::string::npos) << body;
            EXPECT_NE(body.find("https://keys.example.test/logo.gif"), std::string::npos) << body;
            // The handler can still be asked here: the sent note closes through the message queue,
            // and Pump does not run again until the next NewNote or TearDown.
            EXPECT_TRUE(handler_->IsMissingPicturesArmed());
            // Each entry is a caption with the value the dialog ended with: 1 is IDOK for
            // inserting the new attachment, 6 is IDYES for the missing-pictures box. Neither
            // appears in seen_, so the user was not asked.
            EXPECT_EQ(oehost::DialogResults(), (Lines{"Insert Attachment 1", "Outlook Express 6"}));
        }
    }
}

// When the result's attachments cannot be put in, the note is not sent and stays in its window as
// the user wrote it: its clear body (a plain-text note still plain) and its own attachments.
TEST_F(SendTest, ANoteWhoseNewAttachmentsCannotBePutInIsNotSentAndKeepsWhatTheUserWrote)
{
    struct Case {
        const char* what;
        tagEncryptionResult result;
        oehost::BodyKind body;
    };
    const Case cases[] = {
        {"1, HTML note", ENCRYPT_RESULT_SAVE_ENCRYPTED_MESSAGE_AND_SEND, oehost::BodyKind::Html},
        {"1, plain note", ENCRYPT_RESULT_SAVE_ENCRYPTED_MESSAGE_AND_SEND, oehost::BodyKind::RichEdit},
        {"2", ENCRYPT_RESULT_SAVE_DECRYPTED_ATTACHMENTS_AND_SEND, oehost::BodyKind::Html},
        {"3", ENCRYPT_RESULT_SAVE_DECRYPTED_ATTACHMENTS_AND_SEND_BCC, oehost::BodyKind::Html},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        NewNote(c.body);
        oesend::Script() = {};
        oesend::Script().result = c.result;
        oesend::Script().body = u"<p>PROTECTED-MARKER</p>";
        oesend::Script().attachments = {{u"message_qln.html", "<html>wrapper</html>"}};
        // Makes the attachments of the result unreadable, so the write-back fails after the
        // encryptor has already answered with success. All three results that carry attachments
        // are tried.
        oesend::Script().unreadableAttachments = true;
        PressSendSecure();
        EXPECT_EQ(oesend::Script().calls, 1);
        // The outbox is not reset between these cases, as nothing may ever arrive in it.
        EXPECT_EQ(SentCount(), 0);
        ASSERT_TRUE(IsWindow(note_));
        // The automatic answer to the missing-pictures box must not stay armed, or it would answer
        // a box that belongs to a later action of the user.
        EXPECT_FALSE(handler_->IsMissingPicturesArmed());
        std::string body = NoteBody();
        EXPECT_NE(body.find("Meet at noon"), std::string::npos) << body;
        // No trace of the protected body may remain, not even beside the restored clear text.
        EXPECT_EQ(body.find("PROTECTED-MARKER"), std::string::npos) << body;
        // A plain-text note must not be left as HTML. The control is checked as well as the text,
        // because the words alone would look right in both formats.
        EXPECT_EQ(IsHtmlNote(), c.body == oehost::BodyKind::Html);
        std::vector<std::string> listed;
        for (const auto& a : oehost::Attachments(note_)) listed.push_back(platform::U8(a.name));
        // The original attachment is listed once, neither lost nor doubled by being put back.
        EXPECT_EQ(listed, Lines{"plan.txt"});
    }
}

// A result without attachments of its own puts the note's attachments back, and a note that had
// none goes out without any: having nothing to insert is no failure.
TEST_F(SendTest, AResultWithoutAttachmentsSendsTheNoteWithItsOwn)
{
    struct Case {
        const char* what;
        tagEncryptionResult result;
        // Chooses between a note with plan.txt and one with an empty list. The second shows that
        // putting back nothing does not count as a failed insertion.
        bool withAttachment;
        Lines sent;
    };
    const Case cases[] = {
        {"2, one attachment", ENCRYPT_RESULT_SAVE_DECRYPTED_ATTACHMENTS_AND_SEND, true, {"plan.txt=the plan"}},
        {"3, one attachment", ENCRYPT_RESULT_SAVE_DECRYPTED_ATTACHMENTS_AND_SEND_BCC, true, {"plan.txt=the plan"}},
        {"3, none", ENCRYPT_RESULT_SAVE_DECRYPTED_ATTACHMENTS_AND_SEND_BCC, false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        NewNote(oehost::BodyKind::Html, c.withAttachment);
        oesend::Script() = {};
        oesend::Script().result = c.result;
        fs::remove_all(outbox_);
        oehost::SetOutbox(platform::U16(outbox_.string()));
        // The ordinary Send is used, not Send Secure, so the encryptor is called with insecure set
        // to 1 and these results decide what goes out.
        PressSend();
        EXPECT_EQ(oesend::Script().calls, 1);
        EXPECT_EQ(oesend::Script().insecure, 1);
        ASSERT_EQ(SentCount(), 1);
        EXPECT_NE(Sent(1, "body").find("Meet at noon"), std::string::npos);
        // The content is compared along with the name, so the attachment must arrive with the
        // user's bytes. For the note without attachments the expected list is empty.
        EXPECT_EQ(SentAttachments(1), c.sent);
    }
}

}  // namespace
