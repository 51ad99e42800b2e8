// The read path over a scripted decryptor: the decryption controller in read, compose and main
// windows of the test host, and the received-message object the server reads.
#include <algorithm>
#include <iterator>
#include <set>

#include "COEReceivedMessage.h"
#include "KrAttachmentHandler.h"
#include "platform/core_debug.h"
#include "platform/kernel_testing.h"
#include "platform/logging.h"
#include "platform/registry.h"
#include "read_fixture.h"

namespace readtest {
namespace {

// The marked block stands after ordinary text, so the body does not begin with the marker. Both
// "before" and the block's content serve as probes: TheReceivedMessageAsTheServerReadsIt searches
// the log for "before" and "QUJDRA" and expects neither. If this text changes, those searches must
// change with it, or they would pass without proving anything.
constexpr char16_t kProtected[] =
    u"<P>before</P><!-------BEGIN ORVANTA MESSAGE BLOCK-------><P>QUJDRA==</P><!-------END ORVANTA MESSAGE "
    u"BLOCK------->";

// Names the directories lying directly in temp; plain files and deeper levels are left out. The
// order is whatever directory_iterator yields, which is unspecified, so a caller that expects more
// than one name should compare sets.
std::vector<std::string> Folders(const fs::path& temp)
{
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(temp))
        if (e.is_directory()) names.push_back(e.path().filename().string());
    return names;
}

class DecryptionTest : public ReadTest {
protected:
    // The level has to be in the registry before ReloadSettings, which is what makes the logging
    // take it up. RegCreateKeyExW opens the key if it exists and creates it if not, so repeated
    // runs work alike.
    void SetUp() override
    {
        ReadTest::SetUp();
        DWORD level = 5;
        HKEY key = nullptr;
        RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\Orvanta\\KrLogging", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                        &key, nullptr);
        RegSetValueExW(key, u"Level", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&level), sizeof level);
        RegCloseKey(key);
        platform::logging::ReloadSettings();
        platform::StartDebugOutputCapture();
    }
    // Undoes SetUp in reverse: the capture ends before the base fixture takes its part down.
    void TearDown() override
    {
        platform::StopDebugOutputCapture();
        ReadTest::TearDown();
    }
    // Each call makes a new read window. Tests rely on this to start without a DecryptStatus from
    // an earlier decryption, since Record looks it up by window.
    HWND ReadNote(const std::u16string& html = kProtected)
    {
        HWND note = NewNote(oehost::NoteKind::Read);
        oehost::SetBodyHtml(note, html);
        return note;
    }
};

// Runs each pair of server result and body format through a window of its own. A viewable result
// is not enough: the last row has the same result as the first, but its text/rtf format makes
// Decrypt return 0 and leaves the body alone.
TEST_F(DecryptionTest, ResultsAndFormats)
{
    // returned is what Decrypt gives back, recorded what the window's DecryptStatus holds in
    // decrypted. They agree in these rows but are separate facts:
    // APlainTextMessageIsHandedOverButNotWrittenBack has 0 returned and 1 recorded.
    struct Case {
        std::int32_t result;
        const char16_t* format;
        int returned;
        int recorded;
        const char* debug;  // what the debugger output says, empty for nothing
    };
    const Case cases[] = {
        {DECRYPT_RESULT_VIEW_DECRYPTED_MESSAGE_TEMPORARY, u"text/html", 1, 1, ""},
        {DECRYPT_RESULT_VIEW_DECRYPTED_MESSAGE_PERMANENT, u"text/html", 1, 1, ""},
        {DECRYPT_RESULT_VIEW_UNDECRYPTED, u"text/html", 0, 0, "Insecure message"},
        {DECRYPT_RESULT_INVALID, u"text/html", 0, 0, "Exception in decrypt"},
        {4, u"text/html", 0, 0, "Exception in decrypt"},
        {DECRYPT_RESULT_VIEW_DECRYPTED_MESSAGE_TEMPORARY, u"text/rtf", 0, 0, "Insecure message"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.result);
        Script().result = c.result;
        Script().format = c.format;
        HWND note = ReadNote();
        // The comparison text is read back from the window instead of taken from kProtected,
        // because the host returns markup in its own spelling: the recorded <P>clear text</P>
        // comes back as <p>clear text</p>.
        std::u16string before = BodyHtml(note);
        // Takes and drops what was captured so far, so the search below sees the output of this
        // decryption and not that of an earlier row.
        platform::TakeDebugOutput();
        EXPECT_EQ(Decrypt(note), c.returned);
        EXPECT_EQ(Script().calls, 1);
        // The script is shared by all rows, so the count goes back to 0 for the next row to expect
        // exactly 1 again.
        Script().calls = 0;
        // A record exists after a refused or failed result too; it then keeps version -1 and
        // decrypted 0. A missing record means that the decryption did not get as far as the
        // server, as with an empty body.
        const DecryptStatus* record = Record(note);
        ASSERT_NE(record, nullptr);
        EXPECT_EQ(record->decrypted, c.recorded);
        EXPECT_EQ(Handler(note)->IsDecrypted(), c.recorded == 1);
        EXPECT_FALSE(Handler(note)->IsDecrypting());
        if (c.returned) {
            EXPECT_EQ(BodyHtml(note), u"<p>clear text</p>");
            EXPECT_EQ(record->version, 2);
            EXPECT_EQ(record->body, u"<P>clear text</P>");
        } else {
            EXPECT_EQ(BodyHtml(note), before);
            EXPECT_EQ(record->version, -1);
        }
        auto debug = platform::TakeDebugOutput();
        // Rows with an empty text make no check here. For the others std::find compares whole
        // entries, so the expected text must equal a captured entry, not merely occur in one.
        if (*c.debug) {
            EXPECT_NE(std::find(debug.begin(), debug.end(), c.debug), debug.end());
        }
    }
}

// Markup characters in a text/plain result must be escaped on the way into the HTML body, so that
// <b> is shown as typed and not applied as formatting.
TEST_F(DecryptionTest, APlainTextResultIsWrittenAsTextOnWhite)
{
    Script().format = u"text/plain";
    Script().body = u"plain <b>words</b>";
    HWND note = ReadNote();
    EXPECT_EQ(Decrypt(note), 1);
    EXPECT_EQ(BodyHtml(note), u"plain &lt;b&gt;words&lt;/b&gt;");
    EXPECT_EQ(BodyAttribute(note, u"bgColor"), u"#ffffff");
}

// The colour comes from the body tag alone. Letter case, quotes and a space after the equals sign
// make no difference, while a bgcolor on a table is passed over. No body tag, no attribute or a
// null pointer all give white.
TEST_F(DecryptionTest, TheBackgroundOfTheDecryptedBody)
{
    const std::pair<const char16_t*, const char16_t*> cases[] = {
        {u"<body bgcolor=#c0c0c0>x</body>", u"#c0c0c0"},
        {u"<Body BGCOLOR=\"#c0c0c0\">x</Body>", u"#c0c0c0"},
        {u"<BODY BgColor= #c0c0c0 text=red>x</BODY>", u"#c0c0c0"},
        {u"<body bgColor=\"#c0c0c0\">x</body>", u"#c0c0c0"},
        {u"<body>x</body><table bgcolor=#c0c0c0></table>", u"#ffffff"},
        {u"<p>no body tag</p>", u"#ffffff"},
    };
    for (const auto& [html, colour] : cases) {
        std::u16string text = html;
        EXPECT_EQ(KrDecryptionController::BackgroundColorOf(&text), colour) << platform::U8(text);
    }
    EXPECT_EQ(KrDecryptionController::BackgroundColorOf(nullptr), u"#ffffff");
    // The same rule seen through a window: the colour found in the decrypted HTML ends up as the
    // bgColor of the displayed body.
    Script().body = u"<body bgcolor=#c0c0c0><P>grey</P></body>";
    HWND note = ReadNote();
    EXPECT_EQ(Decrypt(note), 1);
    EXPECT_EQ(BodyAttribute(note, u"bgColor"), u"#c0c0c0");
}

// An empty body ends the decryption before the server is called, so there is neither a call nor a
// record.
TEST_F(DecryptionTest, AnEmptyBodyGivesNothing)
{
    HWND note = ReadNote(u"");
    EXPECT_EQ(Decrypt(note), 0);
    EXPECT_EQ(Script().calls, 0);
    EXPECT_EQ(Record(note), nullptr);
}

TEST_F(DecryptionTest, OneDecryptionAtATime)
{
    HWND note = ReadNote();
    // Held elsewhere: refused, nothing changes.
    HANDLE held = CreateMutexW(nullptr, TRUE, kDecryptMutexName);
    platform::logging::StartCapture();
    EXPECT_EQ(Decrypt(note), 0);
    auto lines = platform::logging::TakeCaptured();
    platform::logging::StopCapture();
    CloseHandle(held);
    EXPECT_EQ(Script().calls, 0);
    EXPECT_EQ(Record(note), nullptr);
    EXPECT_NE(
        std::find_if(lines.begin(), lines.end(),
                     [](const auto& r) { return r.text.find("Another decryption in Progress") != std::string::npos; }),
        lines.end());
    // A second one asked for while the first runs (a window message during the server's dialogs).
    HWND other = ReadNote();
    // Starts at -1, a value not expected from Decrypt, so that the 0 checked below proves that the
    // nested call ran and was refused.
    int nested = -1;
    // The callback runs inside the server's call, while the outer decryption is still in progress.
    // Had the nested one been let through, the call count would exceed 1 and the other window
    // would have a record.
    Script().during = [&](IReceivedMessage*) { nested = Decrypt(other); };
    EXPECT_EQ(Decrypt(note), 1);
    EXPECT_EQ(nested, 0);
    EXPECT_EQ(Script().calls, 1);
    EXPECT_EQ(Record(other), nullptr);
}

// At most three tags are taken away, counted back from the marker: of faces a, b, c and d the last
// three go and a stays. Text without the marker is left unchanged, even if it holds font tags.
TEST_F(DecryptionTest, FontTagsRightBeforeTheMarkerAreRemoved)
{
    std::u16string four = u"<FONT face=a><FONT face=b><FONT face=c><FONT face=d>";
    std::u16string marker = kOrvantaMarker;
    std::u16string text = u"<P>keep</P>" + four + marker + u"----->";
    KrDecryptionController::StripFontTagsBeforeOrvantaTag(text);
    EXPECT_EQ(text, u"<P>keep</P><FONT face=a>" + marker + u"----->");
    std::u16string none = u"<FONT face=a>no marker";
    KrDecryptionController::StripFontTagsBeforeOrvantaTag(none);
    EXPECT_EQ(none, u"<FONT face=a>no marker");
    // Through a window: the server is handed the body wrapped as a page.
    HWND note = ReadNote();
    EXPECT_EQ(Decrypt(note), 1);
    // rfind with position 0 can match at the very start only, so this tests that the page begins
    // with the wrapper.
    EXPECT_EQ(Script().html.rfind(u"<html><body>", 0), 0u);
    EXPECT_NE(Script().html.find(u"<!-------BEGIN ORVANTA MESSAGE BLOCK"), std::u16string::npos);
}

// Names come from the sender, so only their last part counts: the quotes around report.txt go,
// ../../escape.txt becomes escape.txt, and .. leaves no usable name and is dropped. Hence three
// attachments give two paths.
TEST_F(DecryptionTest, DecryptedAttachmentsAreWrittenUnderTheirOwnNamesInOneNewFolder)
{
    Script().attachments = {{u"\"report.txt\"", "report"}, {u"../../escape.txt", "escape"}, {u"..", "dots"}};
    HWND note = ReadNote();
    EXPECT_EQ(Decrypt(note), 1);
    const DecryptStatus* record = Record(note);
    ASSERT_NE(record, nullptr);
    // An ASSERT, because the elements are indexed below; a shorter list must end the test here.
    ASSERT_EQ(record->attachmentPaths.size(), 2u);
    fs::path folder = platform::U8(record->folder);
    EXPECT_EQ(folder.parent_path(), temp_);
    EXPECT_EQ(platform::U8(record->attachmentPaths[0]), (folder / "report.txt").string());
    EXPECT_EQ(platform::U8(record->attachmentPaths[1]), (folder / "escape.txt").string());
    EXPECT_EQ(ReadFile(folder / "report.txt"), "report");
    EXPECT_EQ(ReadFile(folder / "escape.txt"), "escape");
    // The folder lies directly in temp_, so ../../escape.txt followed literally from it would land
    // beside temp_. The next check covers one level less.
    EXPECT_FALSE(fs::exists(temp_.parent_path() / "escape.txt"));
    EXPECT_FALSE(fs::exists(temp_ / "escape.txt"));
}

// Attachments of one name, however the sender spelled it, each keep their bytes, and the view and
// the forward see every one of them.
TEST_F(DecryptionTest, AttachmentsOfOneNameEachKeepTheirBytes)
{
    // The first three all reduce to same.txt by dropping quotes or a directory part. The last is
    // named 1 so that it clashes with a folder made for an earlier attachment instead of with a
    // file.
    Script().attachments = {
        {u"same.txt", "first"}, {u"\"same.txt\"", "second"}, {u"dir/same.txt", "third"}, {u"1", "named 1"}};
    HWND note = ReadNote();
    EXPECT_EQ(Decrypt(note), 1);
    const DecryptStatus* record = Record(note);
    ASSERT_NE(record, nullptr);
    ASSERT_EQ(record->attachmentPaths.size(), 4u);
    fs::path folder = platform::U8(record->folder);
    const char* contents[] = {"first", "second", "third", "named 1"};
    // As a set it would shrink if two attachments shared a path, so a size of 4 proves the paths
    // distinct.
    std::set<std::string> paths;
    for (std::size_t i = 0; i < 4; ++i) {
        fs::path path = platform::U8(record->attachmentPaths[i]);
        EXPECT_EQ(path.filename(), i < 3 ? "same.txt" : "1");
        EXPECT_EQ(ReadFile(path), contents[i]);
        // The first is written into the folder itself; each later one that finds its name taken
        // (the fourth finds a folder of its name) gets a folder of its own inside it.
        EXPECT_EQ(i == 0 ? path.parent_path() : path.parent_path().parent_path(), folder) << path;
        paths.insert(path.string());
    }
    EXPECT_EQ(paths.size(), 4u);
    // The forward inserts what it finds in the attachment folder: all four.
    std::u16string list;
    ASSERT_TRUE(KrAttachmentHandler::MakeDecryptedAttachmentsStringList(record->folder, list));
    std::set<std::string> forwarded;
    // Reads the quoted paths one by one without relying on what separates them. For "a" "b", at is
    // 0 and end is 2, so substr(1, 1) gives a; the search resumes at 3 and finds the next opening
    // quote at 4.
    for (std::size_t at = 0; (at = list.find(u'"', at)) != std::u16string::npos;) {
        std::size_t end = list.find(u'"', at + 1);
        forwarded.insert(platform::U8(list.substr(at + 1, end - at - 1)));
        at = end + 1;
    }
    EXPECT_EQ(forwarded, paths);
}

// Save Attachments and the forward take what the folder holds: a message graded damaged (2) is
// shown, but its attachments stay there as they came; every other grade puts the decrypted ones.
TEST_F(DecryptionTest, AMessageGradedDamagedKeepsItsAttachmentsAsTheyCame)
{
    // Only the attachments differ between the grades: Decrypt returns 1, the clear body is shown
    // and decrypted is 1 for each of them, the damaged one included.
    for (const LONG grade : {0, 1, 2, 3}) {
        SCOPED_TRACE(grade);
        Script().signatureCode = grade;
        Script().attachments = {{u"report.txt", "clear report"}};
        HWND note = ReadNote();
        oehost::AddAttachment(note, {u"report.txt.wpx", {}, "protected report", false});
        oehost::AddAttachment(note, {u"message_wpr.html", {}, "reader page", false});
        EXPECT_EQ(Decrypt(note), 1);
        EXPECT_EQ(BodyHtml(note), u"<p>clear text</p>");
        const DecryptStatus* record = Record(note);
        ASSERT_NE(record, nullptr);
        EXPECT_EQ(record->decrypted, 1);
        std::vector<std::pair<std::string, std::string>> held;
        for (const std::u16string& path : record->attachmentPaths)
            held.emplace_back(fs::path(platform::U8(path)).filename().string(), ReadFile(platform::U8(path)));
        // Sorted so that the order of attachmentPaths does not matter. The expected lists must
        // therefore be written in sorted order too, message_wpr.html before report.txt.wpx.
        std::sort(held.begin(), held.end());
        const decltype(held) asCame = {{"message_wpr.html", "reader page"}, {"report.txt.wpx", "protected report"}};
        const decltype(held) decrypted = {{"report.txt", "clear report"}};
        EXPECT_EQ(held, grade == 2 ? asCame : decrypted);
    }
}

TEST_F(DecryptionTest, TheDisplayedAttachmentsAreHandedOnAndTheirFolderGoes)
{
    HWND note = ReadNote();
    oehost::AddAttachment(note, {u"message_qln.html", {}, "wrapper", false});
    oehost::AddAttachment(note, {u"other.bin", {}, "other", false});
    EXPECT_EQ(Decrypt(note), 1);
    EXPECT_EQ(Script().names, (std::vector<std::u16string>{u"message_qln.html", u"other.bin"}));
    EXPECT_EQ(Script().contents, (std::vector<std::string>{"wrapper", "other"}));
    EXPECT_FALSE(Script().ignoreBody);
    // Read once, Outlook Express's copies are gone; no save folder stays behind.
    EXPECT_TRUE(Folders(temp_).empty()) << Folders(temp_).front();
}

// The folder of Outlook Express's copies goes only while it is the one the plug-in made: put in
// its place by the user while the server decrypts (removed and made again under its name), it is
// the user's and stays whole; a user's folder named as the save folder is never used or taken.
TEST_F(DecryptionTest, WhatTheUserPutUnderTheReadFoldersNamesStays)
{
    HWND note = ReadNote();
    oehost::AddAttachment(note, {u"message_qln.html", {}, "wrapper", false});
    fs::path received;
    Script().during = [&](IReceivedMessage*) {
        const std::vector<std::string> folders = Folders(temp_);
        // A failed ASSERT in a lambda leaves the lambda, not the test. The decryption would go on
        // with received still empty, which the check after Decrypt catches.
        ASSERT_EQ(folders.size(), 1u);
        received = temp_ / folders[0];
        // The folder comes back under the same name but as a different directory, so a cleanup
        // that went by the name alone would delete the user's file.
        fs::remove_all(received);
        fs::create_directories(received);
        // The temporary stream is closed at the end of the statement, so the file is complete
        // before the decryption goes on to its cleanup.
        std::ofstream(received / "keep.txt") << "the user's";
    };
    EXPECT_EQ(Decrypt(note), 1);
    // Stops the test if the callback did not run to the point of setting the path. An empty path
    // would turn the lines below into operations on relative names.
    ASSERT_FALSE(received.empty());
    EXPECT_EQ(ReadFile(received / "keep.txt"), "the user's");
    // Clears temp_ for the second half, which ends by expecting oeattdir to be the one folder
    // there.
    fs::remove_all(received);

    fs::create_directories(temp_ / "oeattdir");
    std::ofstream(temp_ / "oeattdir" / "keep.txt") << "the user's";
    // Left in place, the callback would run again in the second decryption and could remove and
    // remake oeattdir, the very folder that must stay untouched.
    Script().during = nullptr;
    // Drops the names handed over by the first read, so the check below speaks of the second one.
    Script().names.clear();
    HWND second = ReadNote();
    oehost::AddAttachment(second, {u"message_qln.html", {}, "wrapper", false});
    // The read still succeeds: without a usable save folder the attachments are not handed on, but
    // the body is decrypted all the same.
    EXPECT_EQ(Decrypt(second), 1);
    EXPECT_TRUE(Script().names.empty()) << "nothing read from the user's folder";
    EXPECT_EQ(ReadFile(temp_ / "oeattdir" / "keep.txt"), "the user's");
    // Counts the entries of the folder; the 1 is the keep.txt written above.
    EXPECT_EQ(std::distance(fs::directory_iterator(temp_ / "oeattdir"), fs::directory_iterator()), 1)
        << "nothing saved into the user's folder";
    EXPECT_EQ(Folders(temp_), std::vector<std::string>{"oeattdir"});
}

// TMP naming a folder others share (as /tmp) in which another account made the save folder's name
// first: the plug-in's folders lie in the user's own folder there, so a read still hands on the
// attachments, and what the other account made is left as it was.
TEST_F(DecryptionTest, WhatAnotherAccountMadeFirstInASharedTempStopsNoRead)
{
    const fs::path shared = root().path() / "shared";
    ShareTmpWhereAnotherAccountMadeTheSaveFolder(shared);
    HWND note = ReadNote();
    oehost::AddAttachment(note, {u"message_qln.html", {}, "wrapper", false});
    EXPECT_EQ(Decrypt(note), 1);
    EXPECT_EQ(Script().names, std::vector<std::u16string>{u"message_qln.html"});
    const std::vector<std::string> folders = Folders(shared);
    // Compared as sets because the listing has no fixed order. The plug-in's own folder carries
    // the effective user id in its name, which keeps it apart from those of other accounts in the
    // same place.
    EXPECT_EQ(std::set<std::string>(folders.begin(), folders.end()),
              (std::set<std::string>{"kr-" + std::to_string(::geteuid()), "oeattdir"}));
    ExpectTheOtherAccountsSaveFolderUntouched(shared);
}

TEST_F(DecryptionTest, AForwardHandsOnlyTheWrapperAndIgnoresTheBody)
{
    HWND note = NewNote(oehost::NoteKind::Write);
    oehost::SetBodyHtml(note, kProtected);
    // The other file is added first, so the wrapper must be picked by its name and not by its
    // position.
    oehost::AddAttachment(note, {u"other.bin", {}, "other", false});
    oehost::AddAttachment(note, {u"message_qln.html", {}, "wrapper", false});
    EXPECT_EQ(Decrypt(note), 1);
    EXPECT_EQ(Script().names, std::vector<std::u16string>{u"message_qln.html"});
    EXPECT_TRUE(Script().ignoreBody);
    // A compose window gets no signer button and keeps no signer texts.
    EXPECT_EQ(Handler(note)->SignerWindow(), nullptr);
    EXPECT_EQ(Handler(note)->SignerAddress(), "");
}

TEST_F(DecryptionTest, AReadWindowPassesTheSignerOnAndTheSenderIsItsFromAddress)
{
    HWND note = ReadNote();
    // The field holds a display name and an address, and the server must receive just the part
    // between the angle brackets. It is filled before Decrypt, which reads it.
    SetWindowTextW(oehost::FindDescendant(note, u"RichEdit20W", oehost::kFromFieldId), u"Alice <alice@example.test>");
    Script().signer = u"alice@example.test";
    Script().district = u"example.test";
    Script().message = u"Signature verified.";
    EXPECT_EQ(Decrypt(note), 1);
    EXPECT_EQ(Script().sender, u"alice@example.test");
    KrGUIHandler* handler = Handler(note);
    EXPECT_EQ(handler->SignerAddress(), "alice@example.test");
    EXPECT_EQ(handler->SigningDistrict(), "example.test");
    EXPECT_EQ(handler->SignatureMessage(), "Signature verified.");
    EXPECT_NE(handler->SignerWindow(), nullptr);
}

TEST_F(DecryptionTest, ThePreviewKnowsNoSender)
{
    // A value that cannot come from the message, so that the empty sender below proves that it was
    // set during the decryption and not left alone.
    Script().sender = u"unset";
    // Decrypt is not called here: selecting the message in the main window is enough to start the
    // decryption. The message does have a sender, yet the preview passes none.
    oehost::SelectMessage(main_, oehost::AddMessage(main_, {u"Alice <alice@example.test>", u"Secret", kProtected, {}}));
    EXPECT_EQ(Script().calls, 1);
    EXPECT_EQ(Script().sender, u"");
    ASSERT_NE(Record(main_), nullptr);
    EXPECT_EQ(Record(main_)->decrypted, 1);
}

TEST_F(DecryptionTest, APlainTextMessageIsHandedOverButNotWrittenBack)
{
    HWND note = NewNote(oehost::NoteKind::Read, oehost::BodyKind::RichEdit);
    // The From field is a RichEdit20W as well, so the body's edit control is looked up inside
    // RichEdDoc Class rather than straight from the window.
    HWND edit = oehost::FindDescendant(oehost::FindDescendant(note, u"RichEdDoc Class"), u"RichEdit20W");
    SetWindowTextW(edit, u"-----BEGIN ORVANTA MESSAGE-----\nQUJD\n-----END ORVANTA MESSAGE-----");
    // The 0 means that nothing was written back, not that decryption failed: the server was called
    // once and the record below says decrypted.
    EXPECT_EQ(Decrypt(note), 0);
    EXPECT_EQ(Script().calls, 1);
    EXPECT_EQ(Script().text, u"-----BEGIN ORVANTA MESSAGE-----\nQUJD\n-----END ORVANTA MESSAGE-----");
    char16_t shown[256] = {};
    GetWindowTextW(edit, shown, 256);
    EXPECT_EQ(std::u16string(shown), u"-----BEGIN ORVANTA MESSAGE-----\nQUJD\n-----END ORVANTA MESSAGE-----");
    // The outcome is recorded all the same: the message was decrypted.
    ASSERT_NE(Record(note), nullptr);
    EXPECT_EQ(Record(note)->decrypted, 1);
}

TEST_F(DecryptionTest, TheReceivedMessageAsTheServerReadsIt)
{
    HWND note = ReadNote();
    oehost::AddAttachment(note, {u"a.txt", {}, "alpha", false});
    SetWindowTextW(oehost::FindDescendant(note, u"RichEdit20W", oehost::kFromFieldId), u"<alice@example.test>");
    // These start at values other than the expected ones, so a getter that was not called or left
    // its output alone cannot pass: time goes from 1 to 0, and the two results from S_OK to
    // E_FAIL.
    HRESULT past = S_OK, second = S_OK;
    LONG senders = 0;
    ULONGLONG time = 1;
    std::vector<platform::logging::Record> logged;
    Script().during = [&](IReceivedMessage* m) {
        platform::com::Bstr text;
        m->get_SenderAddressCount(&senders);
        // Items are counted from 0. There is one sender and one attachment, so index 1 is the
        // first past the end in both lists.
        second = m->get_SenderAddressItem(1, &text);
        m->get_ReceivedTime(&time);
        LONG id = 0;
        platform::com::ComPtr<IUnknown> stream;
        past = m->get_AttachmentItem(1, &id, &text, &stream);
        // The capture surrounds this one call, so the checks on missing body text concern what
        // LogMessageData writes and not the rest of the decryption.
        platform::logging::StartCapture();
        m->LogMessageData();
        logged = platform::logging::TakeCaptured();
        platform::logging::StopCapture();
    };
    EXPECT_EQ(Decrypt(note), 1);
    EXPECT_EQ(senders, 1);
    EXPECT_EQ(second, E_FAIL);
    EXPECT_EQ(time, 0u);
    EXPECT_EQ(past, E_FAIL);
    EXPECT_EQ(Script().names, std::vector<std::u16string>{u"a.txt"});
    // The log tells the sender, the attachments and the bodies' lengths, never a body.
    std::string all;
    for (const auto& r : logged) all += r.text + "\n";
    EXPECT_NE(all.find("From Address: alice@example.test"), std::string::npos) << all;
    EXPECT_NE(all.find("AttachmentNames: a.txt;"), std::string::npos) << all;
    EXPECT_NE(all.find("Text Body: "), std::string::npos) << all;
    EXPECT_EQ(all.find("QUJDRA"), std::string::npos) << all;
    EXPECT_EQ(all.find("before"), std::string::npos) << all;
}

// Without a controller the getters fail, but some still set their outputs: the attachment count
// goes from 7 to 0 and get_Body sets the page from 0 to 65001, while the strings stay null.
// LogMessageData returns S_OK even though the data it would report cannot be had.
TEST_F(DecryptionTest, TheReceivedMessageWithoutControllerOrHandler)
{
    platform::com::ComPtr<COEReceivedMessage> message;
    ASSERT_EQ(COEReceivedMessage::CreateInstance(nullptr, IID_IReceivedMessage, reinterpret_cast<void**>(&message)),
              S_OK);
    platform::com::Bstr text, format;
    LONG value = 7, page = 0, id = 0;
    platform::com::ComPtr<IUnknown> stream;
    EXPECT_EQ(message->get_SenderAddress(&text), E_FAIL);
    EXPECT_EQ(message->get_SenderAddressItem(0, &text), E_FAIL);
    EXPECT_EQ(message->get_AttachmentCount(&value), E_FAIL);
    EXPECT_EQ(value, 0);
    EXPECT_EQ(message->get_AttachmentItem(0, &id, &text, &stream), E_FAIL);
    EXPECT_EQ(message->get_Body(&format, &page, &text), E_FAIL);
    EXPECT_EQ(page, 65001);
    EXPECT_EQ(format.Get(), nullptr);
    EXPECT_EQ(message->get_TextBody(&page, &text), E_FAIL);
    EXPECT_EQ(message->get_HTMLBody(&page, &text), E_FAIL);
    EXPECT_EQ(text.Get(), nullptr);
    EXPECT_EQ(message->LogMessageData(), S_OK);
}

}  // namespace
}  // namespace readtest
