// The Office add-in's document sessions through the manager against the local district: a new
// access list from the users dialog, a header unlocked from the stream the add-in hands over, and
// the editor of a list, with the document side's dialogs answered by the scripted UI driver.
#include <gtest/gtest.h>

#include <functional>
#include <tuple>

#include "../../officedoc/tests/officedoc_tools.h"
#include "doccom/GlobalTools.h"
#include "doccom/IBEDocAccessList.h"
#include "doccom/IBEDocBody.h"
#include "doccom/KrCOM3Resources.h"
#include "doccom/KrDocHeader.h"
#include "doccom/KrDocHeaderController.h"
#include "doccom/ToskIdentityController.h"
#include "manager_district_fixture.h"
#include "platform/com_bstr.h"

namespace {

using namespace managertest;
using platform::com::Bstr;

// The reader-installation case writes its feature flags under this key. The case after it deletes
// the key by parent path and last name, so the two spellings must stay in step.
const std::u16string kComponents = u"SOFTWARE\\Orvanta\\InstalledComponents";

// Each test starts with ann's key ready in the local store. Tests queue the dialog answers first
// and then make the manager call, because the dialog comes up inside that call. NewSession and
// Edit wrap the two calls used most.
class OfficeSessionTest : public ManagerDistrictTest {
protected:
    void SetUp() override
    {
        ManagerDistrictTest::SetUp();
        // A failed ASSERT in the base SetUp returns from that function alone, so without this
        // check the code below would run on a half-built fixture.
        if (HasFatalFailure()) return;
        // Key downloads run behind the progress dialog, which ends by itself.
        driver_->Expect(Match::Template(IDD_PROGRESS));
        std::shared_ptr<KrStored> local = GlobalTools::OpenLocalKeyStore(lib);
        ToskIdentityController c;
        // The identity returned by the inner call is the one prepared for decryption, both against
        // the same local store. A failure here ends SetUp before a test body can blame the session
        // code.
        ASSERT_TRUE(c.PrepareIdentityForDecryption(window_, lib, local,
                                                   c.GetIdentityForEncryption(window_, lib, local, u"ann@open.test")));
    }

    // The manager takes the window as a 64-bit number. The handle goes through a pointer-sized
    // integer first, and the invalid-argument cases pass 0 in its place.
    LONGLONG Window() const { return static_cast<LONGLONG>(reinterpret_cast<ULONG_PTR>(window_)); }

    // The users dialog's next showing adds `address` and encrypts (or is cancelled for an empty
    // address).
    void AnswerUsers(const std::u16string& address)
    {
        // The handler runs after this function has returned, so it holds its own copy of the
        // address; capturing by reference would leave it reading a dead parameter.
        driver_->Queue(Match::Template(IDD_ADD_OFFICE_DOC_USERS), [address](const WindowView& view) {
            if (address.empty()) {
                platform::ui::PressId(view.hwnd, IDCANCEL);
                return;
            }
            // The order matters: Add takes the address from the combo box, and Encrypt ends the
            // dialog with whatever has been added by then.
            platform::ui::SetText(GetDlgItem(view.hwnd, IDC_EMAIL_COMBO), address);
            platform::ui::PressId(view.hwnd, IDC_ADD_BUTTON);
            platform::ui::PressId(view.hwnd, IDC_ENCRYPT_BUTTON);
        });
    }
    // A new session's list for ann and `address`.
    ComPtr<IIBEDocAccessList> NewSession(const std::u16string& address = u"bob@open.test")
    {
        AnswerUsers(address);
        ComPtr<IDispatch> made;
        // A function that returns a value cannot use ASSERT, so a failure is recorded and a null
        // list may come back. Callers therefore assert on the list before using it.
        EXPECT_EQ(manager_->CreateOfficeDocumentSession(Window(), made.GetAddressOf()), S_OK);
        ComPtr<IIBEDocAccessList> list;
        if (made) made->QueryInterface(IID_IIBEDocAccessList, reinterpret_cast<void**>(list.GetAddressOf()));
        return list;
    }
    // Taking the getter as a member pointer lets one helper read both the encoding and the content
    // key. The text is returned as a separate string, so it outlives the BSTR.
    static std::u16string Text(HRESULT (IIBEDocAccessList::*get)(BSTR*), IIBEDocAccessList* list)
    {
        Bstr value;
        EXPECT_EQ((list->*get)(&value), S_OK);
        return value.Str();
    }
    static LONG HeaderId(IIBEDocAccessList* list)
    {
        // Numbering begins at 0, so -1 cannot be mistaken for a first list's id if the getter
        // writes nothing.
        LONG id = -1;
        list->get_DocHeaderID(&id);
        return id;
    }
    // Runs the editor on the list: (HRESULT, Remove, Modified).
    std::tuple<HRESULT, bool, bool> Edit(IIBEDocAccessList* list)
    {
        // Both flags start as true, so a false in the result shows that the call wrote it and did
        // not just leave the variable alone.
        VARIANT_BOOL remove = VARIANT_TRUE, modified = VARIANT_TRUE;
        const HRESULT hr = manager_->ShowOfficeDocumentSessionEditor(Window(), list, &remove, &modified);
        return {hr, remove == VARIANT_TRUE, modified == VARIANT_TRUE};
    }
    // The view-only list's rows, recorded when it shows, then closed.
    void AnswerView(std::vector<std::u16string>* caption)
    {
        driver_->Queue(Match::Template(IDD_VIEW_ACCESS_LIST), [caption](const WindowView& view) {
            // The caption goes into the caller's vector, which must outlive the edit. If the
            // vector is still empty afterwards, the view did not come up.
            caption->push_back(view.caption);
            platform::ui::PressId(view.hwnd, IDOK);
        });
    }
};

// Its own suite, so that it runs in a process whose lists begin with it.
class OfficeSessionIdTest : public OfficeSessionTest {};

// The ids count up across the process, so a list made earlier in the same process would shift both
// numbers, for example to 1 and 2.
TEST_F(OfficeSessionIdTest, TheFirstListsOfAProcessAreNumberedFromZero)
{
    ComPtr<IIBEDocAccessList> first = NewSession();
    ComPtr<IIBEDocAccessList> second = NewSession(u"carol@open.test");
    ASSERT_TRUE(first && second);
    EXPECT_EQ(HeaderId(first.Get()), 0);
    EXPECT_EQ(HeaderId(second.Get()), 1);
}

TEST_F(OfficeSessionTest, ANewSessionHoldsTheHeaderAndItsKey)
{
    ComPtr<IIBEDocAccessList> list = NewSession();
    ASSERT_TRUE(list);
    EXPECT_TRUE(boxes_.empty());
    // The COM list carries just an id to the outside; the table turns that id into the header
    // object, and the checks below compare the two sides.
    std::shared_ptr<KrDocHeader> header = DocumentSessionTable::Instance().Lookup(HeaderId(list.Get()));
    ASSERT_TRUE(header);
    // The dialog was given bob alone; ann comes in as the sender. The comparison is ordered, so
    // she must also stand first.
    EXPECT_EQ(header->GetUserEmails(), (std::list<std::u16string>{u"ann@open.test", u"bob@open.test"}));
    EXPECT_EQ(Text(&IIBEDocAccessList::get_Encoding, list.Get()), header->HeaderXml());
    EXPECT_EQ(Text(&IIBEDocAccessList::get_ContentKey, list.Get()), header->ContentKey());
    // Without this, two empty keys would satisfy the equality above.
    EXPECT_FALSE(header->ContentKey().empty());

    // Cancelling the users dialog is the add-in's "cancelled": success, no list, no box.
    AnswerUsers(u"");
    // A non-null marker that is not dereferenced: finding null afterwards proves that the call
    // cleared the out value.
    IDispatch* none = reinterpret_cast<IDispatch*>(0x1);
    EXPECT_EQ(manager_->CreateOfficeDocumentSession(Window(), &none), S_OK);
    EXPECT_EQ(none, nullptr);
    EXPECT_TRUE(boxes_.empty());
}

TEST_F(OfficeSessionTest, TheEditorChangesTheListInPlaceOrRemovesTheProtection)
{
    ComPtr<IIBEDocAccessList> list = NewSession();
    ASSERT_TRUE(list);
    // The id is read once and reused for every lookup below, which is how the test shows that an
    // edit keeps the session's place in the table.
    const LONG id = HeaderId(list.Get());
    const std::u16string before = Text(&IIBEDocAccessList::get_Encoding, list.Get());

    AnswerUsers(u"carol@open.test");
    // The tuple reads: success, Remove false, Modified true.
    EXPECT_EQ(Edit(list.Get()), std::make_tuple(S_OK, false, true));
    std::shared_ptr<KrDocHeader> edited = DocumentSessionTable::Instance().Lookup(id);
    ASSERT_TRUE(edited);
    EXPECT_EQ(edited->GetUserEmails(),
              (std::list<std::u16string>{u"ann@open.test", u"bob@open.test", u"carol@open.test"}));
    EXPECT_NE(Text(&IIBEDocAccessList::get_Encoding, list.Get()), before);
    EXPECT_EQ(Text(&IIBEDocAccessList::get_Encoding, list.Get()), edited->HeaderXml());
    EXPECT_EQ(Text(&IIBEDocAccessList::get_ContentKey, list.Get()), edited->ContentKey());

    // A cancelled edit changes nothing.
    AnswerUsers(u"");
    EXPECT_EQ(Edit(list.Get()), std::make_tuple(S_OK, false, false));
    // Comparing shared pointers checks for the very same header object, which is stricter than
    // equal contents.
    EXPECT_EQ(DocumentSessionTable::Instance().Lookup(id), edited);

    // Remove Encryption, confirmed: the list and the table stay as they were.
    driver_->Queue(Match::Template(IDD_ADD_OFFICE_DOC_USERS), ScriptedDriver::PressButton(IDC_REMOVE_ENCRYPTION));
    EXPECT_EQ(Edit(list.Get()), std::make_tuple(S_OK, true, false));
    EXPECT_EQ(DocumentSessionTable::Instance().Lookup(id), edited);
    // The boxes are not cleared during this test, so this also shows that the two earlier edits
    // raised none.
    EXPECT_EQ(boxes_, std::vector<std::u16string>{u"Confirm Remove Encryption"});
}

TEST_F(OfficeSessionTest, OnlyTheOwnerEditsAndAReaderInstallationOnlyViews)
{
    ComPtr<IIBEDocAccessList> list = NewSession();
    ASSERT_TRUE(list);
    const LONG id = HeaderId(list.Get());
    std::shared_ptr<KrDocHeader> owned = DocumentSessionTable::Instance().Lookup(id);
    ASSERT_TRUE(owned);
    const std::u16string encoding = Text(&IIBEDocAccessList::get_Encoding, list.Get());

    // The same header as an editor of the document holds it.
    const auto& current = owned->CurrentItem();
    // The copy keeps the current item's identity, content key and block and differs in its rights,
    // so a changed outcome can be put down to the rights.
    auto editorItem = std::make_shared<KrDocHeaderItem>(
        true, current->Library(), current->Identity(), current->ContentKey(), std::u16string(),
        RightsFromDocUserType(dutEditor), RightsFromDocUserType(dutEditor), current->AblockXml());
    KrDocHeader::Items items;
    // The item is swapped by pointer, so the order and the other recipients stay. The header below
    // must get this same object as its current item.
    for (const auto& item : owned->GetItems()) items.push_back(item == current ? editorItem : item);
    auto asEditor = std::make_shared<KrDocHeader>(true, owned->Library(), items, editorItem, owned->HeaderXml());

    struct Case {
        const char* what;
        std::function<void()> arrange;
    } cases[] = {
        {"a reader installation",
         [] {
             KrBase::SetMachineRegistryDword(kComponents, u"LeafvaneFeature", 0);
             KrBase::SetMachineRegistryDword(kComponents, u"LeafvaneReaderFeature", 1);
         }},
        {"an editor of the document",
         [&] {
             // Clearing the flags of the first case leaves the header's rights as the sole reason
             // for the view-only list. The replaced table entry stays, so this case comes last.
             KrBase::DeleteMachineRegistryKeyTree(u"SOFTWARE\\Orvanta", u"InstalledComponents");
             DocumentSessionTable::Instance().Register(id, asEditor);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.arrange();
        std::vector<std::u16string> shown;
        AnswerView(&shown);
        // The users dialog never comes: the unanswered-prompt check would fail it.
        EXPECT_EQ(Edit(list.Get()), std::make_tuple(S_OK, false, false));
        EXPECT_EQ(shown, std::vector<std::u16string>{u"Encrypted Document Access List"});
        // The editor's header was built with the owner's XML, so one expected text serves both
        // cases.
        EXPECT_EQ(Text(&IIBEDocAccessList::get_Encoding, list.Get()), encoding);
    }
    EXPECT_TRUE(boxes_.empty());
}

TEST_F(OfficeSessionTest, InputErrorsAnswerInvalidArgument)
{
    ComPtr<IIBEDocAccessList> list = NewSession();
    ASSERT_TRUE(list);
    ComPtr<IStream> stream = officedoctest::MemoryStream("x");
    VARIANT_BOOL remove = VARIANT_TRUE, modified = VARIANT_TRUE;
    IDispatch* out = reinterpret_cast<IDispatch*>(0x1);
    // Each out value the call could reach is cleared (null, VARIANT_FALSE) before it answers.
    enum Cleared { kNone = 0, kOut = 1, kRemove = 2, kBoth = 6 };  // kBoth: Remove and Modified
    struct Case {
        const char* what;
        // The calls capture the out variables by reference, so they see the values that the loop
        // resets before each case.
        std::function<HRESULT()> call;
        int cleared;
        std::vector<std::u16string> boxes;
    } cases[] = {
        {"create: no out list", [&] { return manager_->CreateOfficeDocumentSession(Window(), nullptr); }, kNone, {}},
        {"create: window 0", [&] { return manager_->CreateOfficeDocumentSession(0, &out); }, kOut, {}},
        {"unlock: no out list",
         [&] { return manager_->AuthenticateOfficeDocumentUser(Window(), stream.Get(), nullptr); },
         kNone,
         {}},
        {"unlock: window 0", [&] { return manager_->AuthenticateOfficeDocumentUser(0, stream.Get(), &out); }, kOut, {}},
        {"unlock: no stream",
         [&] { return manager_->AuthenticateOfficeDocumentUser(Window(), nullptr, &out); },
         kOut,
         {u"Unexpected Error"}},
        {"unlock: a list is no stream",
         [&] { return manager_->AuthenticateOfficeDocumentUser(Window(), list.Get(), &out); },
         kOut,
         {u"Unexpected Error"}},
        {"editor: no Remove",
         [&] { return manager_->ShowOfficeDocumentSessionEditor(Window(), list.Get(), nullptr, &modified); },
         kNone,
         {}},
        {"editor: no Modified",
         [&] { return manager_->ShowOfficeDocumentSessionEditor(Window(), list.Get(), &remove, nullptr); },
         kRemove,
         {}},
        {"editor: window 0",
         [&] { return manager_->ShowOfficeDocumentSessionEditor(0, list.Get(), &remove, &modified); },
         kBoth,
         {}},
        {"editor: no list",
         [&] { return manager_->ShowOfficeDocumentSessionEditor(Window(), nullptr, &remove, &modified); },
         kBoth,
         {}},
        {"editor: no access list",
         [&] { return manager_->ShowOfficeDocumentSessionEditor(Window(), manager_.Get(), &remove, &modified); },
         kBoth,
         {}},
        {"editor: the list's entry removed",
         [&] {
             // This erases the entry of the list that the other cases share, so it has to stay the
             // last case.
             DocumentSessionTable::Instance().Erase(HeaderId(list.Get()));
             return manager_->ShowOfficeDocumentSessionEditor(Window(), list.Get(), &remove, &modified);
         },
         kBoth,
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        boxes_.clear();
        out = reinterpret_cast<IDispatch*>(0x1);
        remove = modified = VARIANT_TRUE;
        EXPECT_EQ(c.call(), E_INVALIDARG);
        EXPECT_EQ(boxes_, c.boxes);
        // Comparing two booleans checks both directions: a value marked as cleared must be null,
        // and one not marked must still hold its marker.
        EXPECT_EQ(out == nullptr, (c.cleared & kOut) != 0);
        EXPECT_EQ(remove == VARIANT_FALSE, (c.cleared & kRemove) != 0);
        // Modified has no flag of its own. With kRemove (2) the Remove test passes and this
        // expects true to remain; with kBoth (6 = 2 + 4) both must be false.
        EXPECT_EQ(modified == VARIANT_FALSE, c.cleared == kBoth);
    }
}

TEST_F(OfficeSessionTest, HeadersThatCannotBeUnlockedGiveNoList)
{
    struct Case {
        const char* what;
        std::string stream;
        std::vector<std::u16string> boxes;
    } cases[] = {
        {"a header without blocks",
         officedoctest::Framed(KrDocHeaderController().EncodeDocHeader({})),
         {u"Invalid Document Header"}},
        {"an empty header", std::string(4, '\0'), {u"Invalid Document Header"}},
        {"a header that is no XML", officedoctest::Framed(u"<ice:header"), {u"Invalid Document Header"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        boxes_.clear();
        ComPtr<IStream> stream = officedoctest::MemoryStream(c.stream);
        IDispatch* out = reinterpret_cast<IDispatch*>(0x1);
        // An unusable header is an answer, not a failed call: success with a null list, as after a
        // cancel, but with a box that says why.
        EXPECT_EQ(manager_->AuthenticateOfficeDocumentUser(Window(), stream.Get(), &out), S_OK);
        EXPECT_EQ(out, nullptr);
        EXPECT_EQ(boxes_, c.boxes);
    }
}

TEST_F(OfficeSessionTest, TheOtherUserUnlocksTheHeaderInHisOwnProcessAfterSigningIn)
{
    // Ann protects a document for herself and the sign-in user: the header as the add-in
    // writes it, and the body under the list's content key.
    ComPtr<IIBEDocAccessList> list = NewSession(KrBase::WStringFromUTF8(kSignUser));
    ASSERT_TRUE(list);
    const std::u16string headerXml = Text(&IIBEDocAccessList::get_Encoding, list.Get());
    const fs::path headerFile = fs::path(root().path()) / "document.header";
    // The temporary stream closes at the end of this statement, so the whole header is on disk
    // before the other process reads it.
    std::ofstream(headerFile, std::ios::binary) << officedoctest::Framed(headerXml);
    const std::string document(300000, 'd');
    ComPtr<IStream> body = officedoctest::MemoryStream();
    {
        ComPtr<IIBEDocBodyWriter> writer;
        ASSERT_EQ(CIBEDocBodyWriter::CreateInstance(nullptr, IID_IIBEDocBodyWriter, reinterpret_cast<void**>(&writer)),
                  S_OK);
        ComPtr<IStream> clear = officedoctest::MemoryStream(document);
        ASSERT_EQ(writer->put_ContentSource(clear.Get()), S_OK);
        ASSERT_EQ(writer->put_ContentKey(Bstr(Text(&IIBEDocAccessList::get_ContentKey, list.Get())).Get()), S_OK);
        ASSERT_EQ(writer->WriteBody(body.Get()), S_OK);
        // Writing leaves the position at the end of the body; without the rewind the reader below
        // would start there and find nothing.
        KrBase::RewindStream(body.Get());
    }

    // In his own process and root he chooses his block, signs in and has his key fetched.
    const fs::path peerRoot = fs::path(root().path()) / "sam";
    fs::create_directories(peerRoot);
    fs::permissions(peerRoot, fs::perms::owner_all);
    const fs::path keyFile = fs::path(root().path()) / "sam.key";
    // The peer hands its results back through files: the content key in the key file, and the
    // header text beside it under the added suffix.
    EXPECT_EQ(RunManagerPeer(peerRoot, headerFile, keyFile, "office"), (std::vector<std::string>{"0", "132"}));
    EXPECT_TRUE(Read(fs::path(keyFile.string() + ".header")) == KrBase::UTF8StringFromW(headerXml))
        << "the list's header text is the header as read";

    ComPtr<IIBEDocBodyReader> reader;
    ASSERT_EQ(CIBEDocBodyReader::CreateInstance(nullptr, IID_IIBEDocBodyReader, reinterpret_cast<void**>(&reader)),
              S_OK);
    ComPtr<IStream> clear = officedoctest::MemoryStream();
    ASSERT_EQ(reader->put_BodySource(body.Get()), S_OK);
    // This is the key the peer obtained, not the one from ann's list, so a readable body proves
    // that his own unlocking worked.
    ASSERT_EQ(reader->put_BodyKey(Bstr(KrBase::WStringFromUTF8(Read(keyFile))).Get()), S_OK);
    ASSERT_EQ(reader->ReadContent(clear.Get()), S_OK);
    EXPECT_TRUE(officedoctest::StreamBytes(clear.Get()) == document) << "his key opens the body";
}

}  // namespace
