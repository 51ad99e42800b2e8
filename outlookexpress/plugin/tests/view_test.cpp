// The decrypted view in the test host's windows: the attachment list of a read window, the rows it
// grows to, the signer button, a forward that carries the decrypted files, and leaving the view.
#include "platform/shell.h"
#include "platform/ui_paint.h"
#include "read_fixture.h"

namespace readtest {
namespace {

// Body of every message these tests store: text outside the block, then the block between its two
// comment markers. What decryption gives is set in Script(), not derived from this text.
constexpr char16_t kWrapped[] =
    u"<P>protected</P><!-------BEGIN ORVANTA MESSAGE BLOCK-------><P>QUJD</P><!-------END ORVANTA MESSAGE "
    u"BLOCK------->";

// GetWindowRect gives screen coordinates. Mapping both corners from the screen (nullptr) to the
// parent makes positions comparable even if the top window sits elsewhere.
RECT RectIn(HWND window, HWND parent)
{
    RECT r{};
    GetWindowRect(window, &r);
    MapWindowPoints(nullptr, parent, reinterpret_cast<POINT*>(&r), 2);
    return r;
}

// A test scripts a decryption and stores a message with Protected(), shows it with Open(), then
// compares the list's texts and window positions with what it expects.
class ViewTest : public ReadTest {
protected:
    // A protected message in the store; its decryption gives `files`.
    int Protected(std::vector<std::pair<std::u16string, std::string>> files, LONG version = 2,
                  std::vector<oehost::Attachment> carried = {{u"message_qln.html", {}, "wrapper", false}})
    {
        // There is one script for all messages, not one per message. Show a message before the
        // next Protected() call replaces its files.
        Script().attachments = std::move(files);
        Script().version = version;
        return oehost::AddMessage(main_, {u"Alice <alice@example.test>", u"Secret", kWrapped, std::move(carried)});
    }
    // A read window of the message, decrypted as it is shown. With `adjust`, the view is left and
    // made again (at the note's next message) after `adjust` changed the window.
    HWND Open(int index, const std::function<void(HWND)>& adjust = {})
    {
        HWND note = oehost::OpenMessage(main_, index);
        notes_.push_back(note);
        if (adjust) {
            // The view has to be left first: `adjust` then sees the window without the plug-in's
            // changes, and the new view measures what `adjust` set up.
            Handler(note)->ResetOEEnvelopeWindow();
            adjust(note);
        }
        // WM_NULL has no effect of its own. It only gives the note a next message, at which the
        // view is made again.
        SendMessageW(note, WM_NULL, 0, 0);
        return note;
    }
    static HWND List(HWND note) { return oehost::FindDescendant(note, WC_LISTVIEWW, oehost::kAttachmentListId); }
    // Reads the first column of each row, size text included. A text of 260 characters or more
    // would be cut by the buffer.
    static std::vector<std::u16string> Listed(HWND note)
    {
        std::vector<std::u16string> texts;
        HWND list = List(note);
        auto n = static_cast<int>(SendMessageW(list, LVM_GETITEMCOUNT, 0, 0));
        for (int i = 0; i < n; ++i) {
            char16_t text[260] = {};
            LVITEMW item{};
            item.pszText = text;
            item.cchTextMax = 260;
            SendMessageW(list, LVM_GETITEMTEXTW, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(&item));
            texts.emplace_back(text);
        }
        return texts;
    }
    // Names differ but have equal length for up to 100 files: number 12 is "f2_1.txt". With one
    // byte of content each, all list texts are equally wide, which the column arithmetic relies
    // on.
    static std::vector<std::pair<std::u16string, std::string>> Files(int count)
    {
        std::vector<std::pair<std::u16string, std::string>> files;
        for (int i = 0; i < count; ++i)
            files.emplace_back(platform::U16("f" + std::to_string(i % 10) + "_" + std::to_string(i / 10) + ".txt"),
                               "x");
        return files;
    }
};

TEST_F(ViewTest, TheListShowsTheDecryptedFilesInPlaceOfOutlookExpresss)
{
    int index = Protected({{u"a.txt", "12345"}, {u"b.bin", std::string(2048, 'b')}, {u"gone.txt", "g"}});
    HWND note = Open(index);
    // The name handed to decryption is that of the attachment the stored message carries.
    EXPECT_EQ(Script().names, std::vector<std::u16string>{u"message_qln.html"});
    EXPECT_EQ(Listed(note), (std::vector<std::u16string>{u"a.txt (5 bytes)", u"b.bin (2 KB)", u"gone.txt (1 bytes)"}));
    EXPECT_TRUE(IsWindowVisible(List(note)));
    // The column is the widest text plus 30 under the fixed text metric.
    EXPECT_EQ(Handler(note)->ColumnWidth(), 18 * platform::ui::kTextCharWidth + 30);
    // A decrypted file whose size cannot be read is listed by its name alone.
    Open(index, [this](HWND shown) { fs::remove(platform::U8(Record(shown)->attachmentPaths[2])); });
    EXPECT_EQ(Listed(notes_.back()), (std::vector<std::u16string>{u"a.txt (5 bytes)", u"b.bin (2 KB)", u"gone.txt"}));

    // The message still carries its wrapper attachment, but with no decrypted files the list is
    // empty and hidden.
    HWND none = Open(Protected({}));
    EXPECT_TRUE(Listed(none).empty());
    EXPECT_FALSE(IsWindowVisible(List(none)));
}

TEST_F(ViewTest, TheListGrowsToThreeRowsAtMost)
{
    // Every text is "fN_M.txt (1 bytes)": 18 characters, a column of 156 pixels; the list is made
    // 320 wide, two columns a row.
    const int column = 18 * platform::ui::kTextCharWidth + 30;
    struct Case {
        int files;
        LONG version;
        int rows;
    };
    // With two columns a row, 2 files need one row, 3 need two and 5 need three. 9 would need five
    // and stop at three. Version 1 keeps one row even with 5 files.
    for (const Case& c : {Case{2, 2, 1}, Case{3, 2, 2}, Case{5, 3, 3}, Case{9, 2, 3}, Case{5, 1, 1}}) {
        SCOPED_TRACE(testing::Message() << c.files << " files, version " << c.version);
        RECT list{}, envelope{};
        HWND note = Open(Protected(Files(c.files), c.version), [&](HWND shown) {
            HWND envelopeWindow = oehost::FindDescendant(shown, u"OE_Envelope");
            MoveWindow(envelopeWindow, 0, 0, 400, 200, FALSE);
            RECT r = RectIn(List(shown), envelopeWindow);
            // Two columns and 8 pixels to spare: room for two files a row, not for three.
            MoveWindow(List(shown), r.left, r.top, 2 * column + 8, 20, FALSE);
            // Measured inside `adjust`, after the moves and before the view is made again, so
            // these are the sizes the growth is counted from.
            list = RectIn(List(shown), envelopeWindow);
            envelope = RectIn(envelopeWindow, shown);
        });
        HWND envelopeWindow = oehost::FindDescendant(note, u"OE_Envelope");
        EXPECT_EQ(Handler(note)->ColumnWidth(), column);
        // Each row beyond the first adds the list's height of 20 less 6, that is 14 pixels; three
        // rows add 28.
        const int extra = (20 - 6) * (c.rows - 1);
        RECT now = RectIn(List(note), envelopeWindow);
        EXPECT_EQ(now.bottom - now.top, list.bottom - list.top + extra);
        EXPECT_EQ(now.right - now.left, list.right - list.left);
        // The envelope grows by the same amount as the list inside it, so the list does not take
        // room from the rest.
        RECT outer = RectIn(envelopeWindow, note);
        EXPECT_EQ(outer.bottom - outer.top, envelope.bottom - envelope.top + extra);
        // Scrolling must stay possible, since 9 files do not fit in the three rows.
        EXPECT_EQ((GetWindowLongPtrW(List(note), GWL_STYLE) & LVS_NOSCROLL) == 0, true);
    }
}

TEST_F(ViewTest, WhereTheSignerButtonSits)
{
    // The preview: its right edge less 44, less 39 beside the paper clip, less 134 beside another
    // add-on's bar.
    oehost::SelectMessage(main_, Protected({{u"a.txt", "a"}}));
    HWND server = oehost::FindDescendant(main_, u"##MimeEdit_Server");
    HWND signer = Handler(main_)->SignerWindow();
    ASSERT_NE(signer, nullptr);
    EXPECT_EQ(GetDlgCtrlID(signer), kSignerButtonId);
    // A difference of two edges, so the parent chosen for the mapping does not matter.
    const int width = RectIn(server, GetParent(server)).right - RectIn(server, GetParent(server)).left;
    EXPECT_EQ(RectIn(signer, server).left, width - 44 - 39);
    EXPECT_EQ(RectIn(signer, server).top, 1);
    EXPECT_EQ(RectIn(signer, server).right - RectIn(signer, server).left, 39);
    // The same button window moves as soon as the bar appears, without a new selection: 44 + 39 +
    // 134 puts it 217 from the right edge.
    oehost::ShowOtherBar(server);
    EXPECT_EQ(RectIn(signer, server).left, width - 44 - 39 - 134);

    oehost::SelectMessage(main_, Protected({}));
    // Button and preview window are looked up again after the new selection instead of relying on
    // the old handles. The stored message still carries its wrapper, so it is the decrypted files
    // that decide about the paper clip's 39.
    signer = Handler(main_)->SignerWindow();
    server = oehost::FindDescendant(main_, u"##MimeEdit_Server");
    ASSERT_NE(signer, nullptr);
    EXPECT_EQ(RectIn(signer, server).left, width - 44);  // no paper clip without attachments

    // A read window: the envelope's right edge less 44, 33 lower beside another add-on's bar.
    HWND note = Open(Protected({{u"a.txt", "a"}}));
    HWND envelope = oehost::FindDescendant(note, u"OE_Envelope");
    signer = Handler(note)->SignerWindow();
    // In a read window the button is a child of the envelope, so its position is measured there.
    ASSERT_EQ(GetParent(signer), envelope);
    const int envelopeWidth = RectIn(envelope, note).right - RectIn(envelope, note).left;
    EXPECT_EQ(RectIn(signer, envelope).left, envelopeWidth - 44);
    EXPECT_EQ(RectIn(signer, envelope).top, 1);
    oehost::ShowOtherBar(envelope);
    // The button's usual top of 1 plus 33. Here another bar pushes it down, not to the left as in
    // the preview.
    EXPECT_EQ(RectIn(signer, envelope).top, 34);
    // Gone with the view.
    Script().result = DECRYPT_RESULT_VIEW_UNDECRYPTED;
    SendMessageW(note, WM_COMMAND, 40145, 0);
    // The button's window is destroyed, not just hidden.
    EXPECT_FALSE(IsWindow(signer));
}

TEST_F(ViewTest, AForwardCarriesTheDecryptedFilesInRoundsOf25)
{
    // The two sides of the limit: 26 files need a second dialog for the last one, 25 fit into one.
    for (int count : {26, 25}) {
        SCOPED_TRACE(count);
        oehost::ClearDialogResults();
        int index = Protected(Files(count));
        HWND note = oehost::AnswerMessage(main_, index, true);
        notes_.push_back(note);
        // Painting sets off the insertion. Two paints are sent in both cases, so with 25 files the
        // second must not open another dialog.
        SendMessageW(note, WM_PAINT, 0, 0);
        SendMessageW(note, WM_PAINT, 0, 0);
        std::vector<std::string> inserts;
        for (const auto& line : oehost::DialogResults())
            if (line.rfind("Insert Attachment", 0) == 0) inserts.push_back(line);
        EXPECT_EQ(inserts.size(), count > 25 ? 2u : 1u);
        auto attached = oehost::Attachments(note);
        ASSERT_EQ(attached.size(), static_cast<std::size_t>(count));
        const DecryptStatus* record = Record(note);
        ASSERT_NE(record, nullptr);
        // Every attached file comes from the folder of this note's own decryption, so the wrapper
        // is not among them.
        for (const auto& a : attached)
            EXPECT_EQ(fs::path(platform::U8(a.path)).parent_path(), platform::U8(record->folder));
        EXPECT_TRUE(Handler(note)->AttachmentsUpdated());
    }
}

TEST_F(ViewTest, AForwardWithoutAttachmentsIsLeftAloneAndNotTriedAgain)
{
    oehost::ClearDialogResults();
    // The last argument is an empty list: unlike the other messages here, this one carries no
    // wrapper either.
    HWND note = oehost::AnswerMessage(main_, Protected({}, 2, {}), true);
    notes_.push_back(note);
    ASSERT_NE(Record(note), nullptr);
    EXPECT_EQ(Record(note)->decrypted, 1);
    // The first paint finds nothing to insert but still marks the work as done. The second shows
    // that no dialog follows later.
    SendMessageW(note, WM_PAINT, 0, 0);
    EXPECT_TRUE(Handler(note)->AttachmentsUpdated());
    SendMessageW(note, WM_PAINT, 0, 0);
    EXPECT_TRUE(oehost::Attachments(note).empty());
    EXPECT_TRUE(oehost::DialogResults().empty());
}

TEST_F(ViewTest, LeavingTheViewPutsTheListAndTheEnvelopeBack)
{
    auto own = ImageList_Create(16, 16, ILC_COLOR32, 0, 1);
    int first = Protected({{u"a.txt", "a"}});
    // Adds a second message for the note to move on to. The call also empties the scripted files,
    // so those of the first message are set again before it is opened.
    Protected({});
    Script().attachments = {{u"a.txt", "a"}};
    WNDPROC envelopeProc = nullptr;
    // Runs while the view is left, so the window procedure saved here is the one from before the
    // plug-in's, and the image list is in place before the new view replaces it.
    HWND note = Open(first, [&](HWND shown) {
        SendMessageW(List(shown), LVM_SETIMAGELIST, LVSIL_SMALL, reinterpret_cast<LPARAM>(own));
        envelopeProc =
            reinterpret_cast<WNDPROC>(GetWindowLongPtrW(oehost::FindDescendant(shown, u"OE_Envelope"), GWLP_WNDPROC));
    });
    HWND envelope = oehost::FindDescendant(note, u"OE_Envelope");
    // Checks first that the view did replace both; otherwise finding them restored below would
    // prove nothing.
    EXPECT_NE(reinterpret_cast<WNDPROC>(GetWindowLongPtrW(envelope, GWLP_WNDPROC)), envelopeProc);
    EXPECT_NE(SendMessageW(List(note), LVM_GETIMAGELIST, LVSIL_SMALL, 0), reinterpret_cast<LRESULT>(own));
    EXPECT_EQ(Listed(note), std::vector<std::u16string>{u"a.txt (1 bytes)"});
    // The next message, which is not decrypted: the view is left as it was found.
    Script().result = DECRYPT_RESULT_VIEW_UNDECRYPTED;
    SendMessageW(note, WM_COMMAND, 40145, 0);
    // Two decryptions in all, one on opening and one for the next message. Making the view again
    // inside Open() added none.
    EXPECT_EQ(Script().calls, 2);
    EXPECT_EQ(reinterpret_cast<WNDPROC>(GetWindowLongPtrW(envelope, GWLP_WNDPROC)), envelopeProc);
    EXPECT_EQ(SendMessageW(List(note), LVM_GETIMAGELIST, LVSIL_SMALL, 0), reinterpret_cast<LRESULT>(own));
    // The second message's own attachment is listed again, 7 bytes being the length of "wrapper".
    EXPECT_EQ(Listed(note), std::vector<std::u16string>{u"message_qln.html (7 bytes)"});
    ImageList_Destroy(own);
}

}  // namespace
}  // namespace readtest
