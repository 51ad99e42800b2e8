// The add-in's mail-store session: recipients and senders to SMTP addresses, address-book lookups,
// counts of blind copies and attachments, start-up and clean-up, stores and accounts, and the
// recipient rewrite.
#include <gtest/gtest.h>

#include <cstring>

#include "krmapi_fixture.h"
#include "outlook/KrGlobals.h"
#include "outlook/OutlookSession.h"
#include "outlook/StoreEncrypted.h"
#include "platform/com_object.h"
#include "platform/core_string.h"
#include "platform/olkaccount.h"

namespace {

using namespace outlook::testing;

// ---------------------------------------------------------------------------------------------
// Recipient resolution
// ---------------------------------------------------------------------------------------------

struct RecipientCase {
    const char* name;
    // Written to a message as given. WithType adds PR_RECIPIENT_TYPE to a row; a row left without
    // it gives no recipient, as one of the cases shows.
    std::vector<PropertyRow> rows;
    RecipientArray expected;  // ignored when `throws`
    // Last and defaulted, so that a case which resolves can leave it out.
    bool throws = false;
};

// Each case goes through a real message: WithRecipients saves the rows in Drafts and opens the
// message again, then GetRecipients reads its recipient table. Resolution therefore works on what
// the store returns, not on the rows as built here.
TEST_F(KrMapiTest, RecipientRowsResolveToSmtpAddressesOrThrow)
{
    // A one-off entry id (no e-mail address in the row).
    IAddrBook* book = krMapi_.AddressBook();
    // Fatal, because the pointer is dereferenced a few lines below.
    ASSERT_NE(book, nullptr);
    ULONG cb = 0;
    LPENTRYID oneOff = nullptr;
    // Writable arrays rather than literals, since CreateOneOff takes non-const LPTSTR. The casts
    // pass 8-bit text, which matches the flags of 0 in the call: without MAPI_UNICODE the strings
    // are read as 8-bit.
    char name[] = "Off", type[] = "SMTP", address[] = "off@corp.test";
    ASSERT_EQ(book->CreateOneOff(reinterpret_cast<LPTSTR>(name), reinterpret_cast<LPTSTR>(type),
                                 reinterpret_cast<LPTSTR>(address), 0, &cb, &oneOff),
              S_OK);
    // Copied by length because an entry id is binary and may contain zero bytes, and copied before
    // the MAPI buffer is freed on the next line.
    const std::string oneOffId(reinterpret_cast<const char*>(oneOff), cb);
    MAPIFreeBuffer(oneOff);
    // These two rows have an entry id and nothing else, so neither address type nor e-mail address
    // can help: the address must come from the entry itself.
    const PropertyRow noTypeDirectory{Property::Binary(PROP_ID(PR_ENTRYID), ExId("ann"))};
    const PropertyRow noTypeOneOff{Property::Binary(PROP_ID(PR_ENTRYID), oneOffId)};

    const std::vector<RecipientCase> cases = {
        {"smtp", {WithType(SmtpRow("x@corp.test"), MAPI_TO)}, {{"x@corp.test", MAPI_TO}}},
        {"ex through PR_SMTP_ADDRESS", {WithType(ExRow("ann"), MAPI_CC)}, {{"ann@corp.test", MAPI_CC}}},
        {"ex through the upper-case proxy", {WithType(ExRow("bob"), MAPI_TO)}, {{"bob@corp.test", MAPI_TO}}},
        {"ex found by display name", {WithType(ExRow("cat"), MAPI_TO)}, {{"cat@corp.test", MAPI_TO}}},
        {"ex through its original entry", {WithType(ExRow("dan"), MAPI_TO)}, {{"ann@corp.test", MAPI_TO}}},
        {"no address type, directory id", {WithType(noTypeDirectory, MAPI_BCC)}, {{"ann@corp.test", MAPI_BCC}}},
        {"one-off without e-mail address", {WithType(noTypeOneOff, MAPI_TO)}, {{"off@corp.test", MAPI_TO}}},
        {"list nested three deep",
         {WithType(ListRow("L1"), MAPI_CC)},
         {{"ann@corp.test", MAPI_CC}, {"deep@corp.test", MAPI_CC}}},
        {"list giving one address twice, and a list met again",
         {WithType(ListRow("Twice"), MAPI_TO)},
         {{"ann@corp.test", MAPI_TO}, {"deep@corp.test", MAPI_TO}}},
        {"two rows of one address",
         {WithType(SmtpRow("x@corp.test"), MAPI_TO), WithType(SmtpRow("x@corp.test"), MAPI_CC)},
         {{"x@corp.test", MAPI_TO}, {"x@corp.test", MAPI_CC}}},
        {"row without recipient type",
         {SmtpRow("ignored"), WithType(SmtpRow("y@corp.test"), MAPI_TO)},
         {{"y@corp.test", MAPI_TO}}},
        {"trailing full stop, space and line break",
         {WithType(SmtpRow("z@corp.test. \n"), MAPI_TO)},
         {{"z@corp.test", MAPI_TO}}},
        {"leading space dropped, leading full stop kept",
         {WithType(SmtpRow(" \r\n.z@corp.test"), MAPI_TO)},
         {{".z@corp.test", MAPI_TO}}},
        {"unknown address type",
         {WithType({Text(PR_ADDRTYPE_A, "X400"), Text(PR_EMAIL_ADDRESS_A, "c=us")}, MAPI_TO)},
         {},
         true},
        {"full stops only", {WithType(SmtpRow("..."), MAPI_TO)}, {}, true},
        {"failing the e-mail check", {WithType(SmtpRow("two words@corp.test"), MAPI_TO)}, {}, true},
        {"ex entry not in the directory", {WithType(ExRow("nobody"), MAPI_TO)}, {}, true},
        {"lists that contain each other", {WithType(ListRow("LoopA"), MAPI_TO)}, {}, true},
    };
    // A new message and a new output array per case keep one case's recipients out of the next.
    for (const RecipientCase& c : cases) {
        SCOPED_TRACE(c.name);
        ComPtr<IMessage> message = WithRecipients(c.rows);
        RecipientArray out;
        if (c.throws) {
            // Only the exception is checked; what the array holds after a throw is left open.
            EXPECT_THROW(krMapi_.GetRecipients(RecipientTable(message.Get()).Get(), out), UnresolvedRecipientException);
        } else {
            EXPECT_EQ(krMapi_.GetRecipients(RecipientTable(message.Get()).Get(), out), S_OK);
            EXPECT_EQ(out, c.expected);
        }
    }
}

// Brackets the nesting limit from both sides instead of naming it. From N0 the chain runs through
// 41 lists (N0 to N40) and must be refused; from N20top it runs through 22 (N20top, then N20 to
// N40) and must resolve. A changed limit has to stay between these two, or the numbers here must
// change with it.
TEST_F(KrMapiTest, ListsNestedBeyondTheCapCannotBeExpanded)
{
    // Starts from the usual directory and adds to it, so the global address list and the other
    // entries are still there.
    mail::AddressBookData book = Directory();
    // Each list has the next one as its only member. The last round makes N39 point to N40, which
    // is added after the loop and ends the chain with a real address.
    for (int i = 0; i < 40; ++i)
        book.entries.push_back(List("N" + std::to_string(i), {ListRow("N" + std::to_string(i + 1))}));
    book.entries.push_back(List("N40", {SmtpRow("bottom@corp.test")}));
    book.entries.push_back(List("N20top", {ListRow("N20")}));
    KrMapi fresh;
    // Needed because the longer directory has to be set on the profile before a KrMapi starts over
    // it; the fixture's own was started with the plain one. Restart also cleans up krMapi_, so the
    // rest of the test uses `fresh`.
    Restart(book, fresh);
    RecipientArray out;
    ComPtr<IMessage> deep = WithRecipients({WithType(ListRow("N0"), MAPI_TO)});
    // The same array goes into the next call, so the comparison at the end would also show entries
    // left behind by this failed expansion.
    EXPECT_THROW(fresh.GetRecipients(RecipientTable(deep.Get()).Get(), out), UnresolvedRecipientException);
    ComPtr<IMessage> shallow = WithRecipients({WithType(ListRow("N20top"), MAPI_TO)});
    EXPECT_EQ(fresh.GetRecipients(RecipientTable(shallow.Get()).Get(), out), S_OK);
    EXPECT_EQ(out, (RecipientArray{{"bottom@corp.test", MAPI_TO}}));
    // TearDown cleans up the fixture's krMapi_ only, so this local one is ended here.
    EXPECT_EQ(fresh.CleanUp(), S_OK);
}

// Two counts over one message. Of three recipients two are MAPI_BCC, so the first answer is 2. Of
// three attachments the two by value are not counted and the one with method 5 is, so the second
// answer is 1.
TEST_F(KrMapiTest, BlindCopiesAndAttachmentsTheEncryptorCannotCarry)
{
    ComPtr<IMessage> message =
        WithRecipients({WithType(SmtpRow("a@corp.test"), MAPI_BCC), WithType(SmtpRow("b@corp.test"), MAPI_TO),
                        WithType(SmtpRow("c@corp.test"), MAPI_BCC)},
                       {},
                       {{Property::Long(PROP_ID(PR_ATTACH_METHOD), 5)},
                        {Property::Long(PROP_ID(PR_ATTACH_METHOD), ATTACH_BY_VALUE)},
                        {Property::Long(PROP_ID(PR_ATTACH_METHOD), ATTACH_BY_VALUE)}});
    // Starts at a value no count can have, so a call that returns S_OK without writing its result
    // is noticed. The same is done before the second count.
    int count = -1;
    EXPECT_EQ(krMapi_.GetBCCRecipientsCount(RecipientTable(message.Get()).Get(), &count), S_OK);
    EXPECT_EQ(count, 2);
    count = -1;
    EXPECT_EQ(krMapi_.CheckAttachments(message.Get(), &count), S_OK);
    EXPECT_EQ(count, 1);
}

// Counts the reads of a message's attachment table.
class CountingTable : public platform::com::Object<CountingTable, IMAPITable> {
public:
    // The counter is borrowed, not owned: it must outlive the table. The test declares it before
    // the pointers that hold the table, so it is destroyed after them.
    explicit CountingTable(IMAPITable* inner, int* reads) : wrapped_(inner), reads_(reads) {}
    STDMETHODIMP SetColumns(LPSPropTagArray columns, ULONG flags) override
    {
        return wrapped_->SetColumns(columns, flags);
    }
    STDMETHODIMP Restrict(LPSRestriction restriction, ULONG flags) override
    {
        return wrapped_->Restrict(restriction, flags);
    }
    STDMETHODIMP QueryRows(LONG count, ULONG flags, LPSRowSet* rows) override
    {
        // Counted before forwarding, so a read that fails counts as well. QueryRows is the only
        // method that counts; asking for the row count, seeking or finding a row leaves the number
        // alone.
        ++*reads_;
        return wrapped_->QueryRows(count, flags, rows);
    }
    STDMETHODIMP GetRowCount(ULONG flags, ULONG* count) override { return wrapped_->GetRowCount(flags, count); }
    STDMETHODIMP SeekRow(BOOKMARK origin, LONG rows, LONG* sought) override
    {
        return wrapped_->SeekRow(origin, rows, sought);
    }
    STDMETHODIMP FindRow(LPSRestriction restriction, BOOKMARK origin, ULONG flags) override
    {
        return wrapped_->FindRow(restriction, origin, flags);
    }

private:
    ComPtr<IMAPITable> wrapped_;
    int* reads_;
};

// CheckAttachments takes a message, not a table, so the count needs two wrappers: CountingTable
// around the real attachment table, and a message that returns that table. The message has no
// attachments, and the answer 0 must cost exactly one QueryRows call.
TEST_F(KrMapiTest, NoAttachmentsIsAnsweredWithoutASecondRead)
{
    ComPtr<IMessage> message = WithRecipients({});
    ComPtr<IMAPITable> inner;
    ASSERT_EQ(message->GetAttachmentTable(0, &inner), S_OK);
    int reads = 0;
    ComPtr<IMAPITable> counting;
    // The arguments after the out pointer are those of the CountingTable constructor: the table to
    // wrap and the counter.
    ASSERT_EQ(CountingTable::CreateInstance(nullptr, IID_IMAPITable, reinterpret_cast<void**>(&counting), inner.Get(),
                                            &reads),
              S_OK);
    // The message's table, counted: a message whose GetAttachmentTable hands it out.
    int count = -1;
    // Apart from GetAttachmentTable, each method passes its arguments on to the real message, so
    // CheckAttachments sees an ordinary message whatever else it asks for.
    class Wrapped : public platform::com::Object<Wrapped, IMessage> {
    public:
        Wrapped(IMessage* inner, IMAPITable* table) : wrapped_(inner), table_(table) {}
        STDMETHODIMP SaveChanges(ULONG f) override { return wrapped_->SaveChanges(f); }
        STDMETHODIMP GetProps(LPSPropTagArray t, ULONG f, ULONG* c, LPSPropValue* p) override
        {
            return wrapped_->GetProps(t, f, c, p);
        }
        STDMETHODIMP OpenProperty(ULONG t, LPCIID i, ULONG o, ULONG f, IUnknown** u) override
        {
            return wrapped_->OpenProperty(t, i, o, f, u);
        }
        STDMETHODIMP SetProps(ULONG c, LPSPropValue p, LPSPropProblemArray* a) override
        {
            return wrapped_->SetProps(c, p, a);
        }
        STDMETHODIMP DeleteProps(LPSPropTagArray t, LPSPropProblemArray* a) override
        {
            return wrapped_->DeleteProps(t, a);
        }
        STDMETHODIMP CopyTo(ULONG a, LPCIID b, LPSPropTagArray c, ULONG_PTR d, LPMAPIPROGRESS e, LPCIID f, LPVOID g,
                            ULONG h, LPSPropProblemArray* i) override
        {
            return wrapped_->CopyTo(a, b, c, d, e, f, g, h, i);
        }
        STDMETHODIMP GetIDsFromNames(ULONG c, LPMAPINAMEID* n, ULONG f, LPSPropTagArray* t) override
        {
            return wrapped_->GetIDsFromNames(c, n, f, t);
        }
        // The flags are ignored and each call gets the same table object, so reads made through a
        // second request for the table would reach the same counter.
        STDMETHODIMP GetAttachmentTable(ULONG, IMAPITable** table) override { return table_.CopyTo(table); }
        STDMETHODIMP OpenAttach(ULONG n, LPCIID i, ULONG f, IAttach** a) override
        {
            return wrapped_->OpenAttach(n, i, f, a);
        }
        STDMETHODIMP CreateAttach(LPCIID i, ULONG f, ULONG* n, IAttach** a) override
        {
            return wrapped_->CreateAttach(i, f, n, a);
        }
        STDMETHODIMP DeleteAttach(ULONG n, ULONG_PTR u, LPMAPIPROGRESS p, ULONG f) override
        {
            return wrapped_->DeleteAttach(n, u, p, f);
        }
        STDMETHODIMP GetRecipientTable(ULONG f, IMAPITable** t) override { return wrapped_->GetRecipientTable(f, t); }
        STDMETHODIMP ModifyRecipients(ULONG f, LPADRLIST l) override { return wrapped_->ModifyRecipients(f, l); }

    private:
        ComPtr<IMessage> wrapped_;
        ComPtr<IMAPITable> table_;
    };
    ComPtr<IMessage> wrapped;
    ASSERT_EQ(Wrapped::CreateInstance(nullptr, IID_IMessage, reinterpret_cast<void**>(&wrapped), message.Get(),
                                      counting.Get()),
              S_OK);
    EXPECT_EQ(krMapi_.CheckAttachments(wrapped.Get(), &count), S_OK);
    EXPECT_EQ(count, 0);
    // Two would mean that the empty first read was followed by another; zero would mean that the
    // answer did not come from reading rows of this table.
    EXPECT_EQ(reads, 1);
}

// ---------------------------------------------------------------------------------------------
// Start-up and clean-up
// ---------------------------------------------------------------------------------------------

TEST_F(KrMapiTest, StartUpFailuresCleanUpAndAnswerFail)
{
    // SetUp has already started krMapi_. It is ended first so that the two baselines below are
    // taken without its share, and later checks compare with the baselines instead of assuming
    // zero.
    krMapi_.CleanUp();
    const long initialised = mail::MapiInitializations();
    const long sessions = mail::OpenSessions();
    {
        // MAPIInitialize fails: nothing else is done.
        KrMapi mapi;
        mail::FailNextCall("MAPIInitialize", E_OUTOFMEMORY);
        // A null session makes StartUp log on by itself, to the default profile. The fixture
        // passes a session instead, so this path is exercised only here.
        EXPECT_EQ(mapi.StartUp(nullptr), E_FAIL);
        EXPECT_EQ(mail::MapiInitializations(), initialised);
    }
    {
        // No default profile to log on to.
        ASSERT_EQ(mail::SetDefaultProfile(""), S_OK);
        KrMapi mapi;
        // MAPIInitialize succeeds in this block and the logon fails, so the unchanged count below
        // shows that StartUp took its own initialisation back before it returned.
        EXPECT_EQ(mapi.StartUp(nullptr), E_FAIL);
        EXPECT_EQ(mail::MapiInitializations(), initialised);
        EXPECT_EQ(mapi.Session(), nullptr);
        // The default profile is shared by the blocks, and the last one logs on with a null
        // session, so the usual one is put back before going on.
        ASSERT_EQ(mail::SetDefaultProfile(kProfile), S_OK);
    }
    {
        // A profile without an address book: the session it logged on to is released.
        ASSERT_EQ(mail::CreateProfile("NoBook", {}, true), S_OK);
        KrMapi mapi;
        // The failure comes one step later than in the block before: the logon works and opening
        // the address book does not. Both the initialisation count and the session count must
        // therefore return to their baselines.
        EXPECT_EQ(mapi.StartUp(nullptr), E_FAIL);
        EXPECT_EQ(mail::MapiInitializations(), initialised);
        EXPECT_EQ(mail::OpenSessions(), sessions);
        EXPECT_EQ(mapi.AddressBook(), nullptr);
        // Cleaned once; a second clean-up only says so.
        EXPECT_EQ(mapi.CleanUp(), S_OK);
        ASSERT_EQ(mail::SetDefaultProfile(kProfile), S_OK);
    }
    {
        // Logged on by itself, with the session's services started, then cleaned twice.
        IMAPISession* managed = nullptr;
        int managerEnds = 0;
        // These hooks are reached through static functions and so outlive this block. They capture
        // `managed` and `managerEnds` by reference, which is why both are set back to null below,
        // before those variables go out of scope.
        KrMapi::RestoreManagerStartUp() = [&](IMAPISession* session) { managed = session; };
        KrMapi::RestoreManagerCleanUp() = [&] { ++managerEnds; };
        KrMapi mapi;
        ASSERT_EQ(mapi.StartUp(nullptr), S_OK);
        EXPECT_NE(mapi.AddressBook(), nullptr);
        // Exactly one more than the baseline: the session StartUp opened itself.
        EXPECT_EQ(mail::OpenSessions(), sessions + 1);
        // The hook must be handed the very session that the KrMapi keeps, not a second logon.
        EXPECT_EQ(managed, mapi.Session());
        ASSERT_NE(StoreEncrypted::Instance(), nullptr);
        EXPECT_EQ(mapi.CleanUp(), S_OK);
        // The instance is there between StartUp and CleanUp and gone afterwards; the check before
        // the clean-up shows that this one is not trivially true.
        EXPECT_EQ(StoreEncrypted::Instance(), nullptr);
        EXPECT_EQ(managerEnds, 1);
        KrMapi::RestoreManagerStartUp() = nullptr;
        KrMapi::RestoreManagerCleanUp() = nullptr;
        // A repeated clean-up must take nothing back twice. If it did, the two counts checked
        // below would fall under their baselines.
        EXPECT_EQ(mapi.CleanUp(), S_OK);
        EXPECT_EQ(mail::OpenSessions(), sessions);
        EXPECT_EQ(mail::MapiInitializations(), initialised);
    }
}

TEST_F(KrMapiTest, ExtendedLibraryComesOnlyFromTheSystemFolder)
{
    // On the library path but not in the system folder: not loaded.
    ::setenv("KR_SYSTEM_DIR", (BesideTests("platform-mail") / "none").c_str(), 1);
    // One KrMapi for each folder setting, so that nothing loaded by one can answer for the other.
    // Neither is started: LoadExtendedMapi works without a session.
    KrMapi outside;
    outside.LoadExtendedMapi();
    // The function pointer is the evidence: it stays null when the library was not loaded and is
    // set once it was.
    EXPECT_EQ(outside.WrapCompressedRTFStreamEx(), nullptr);
    ::setenv("KR_SYSTEM_DIR", BesideTests("platform-mail").c_str(), 1);
    KrMapi system;
    // KR_SYSTEM_DIR now names the folder that holds the library, and it keeps this value when the
    // test ends.
    system.LoadExtendedMapi();
    EXPECT_NE(system.WrapCompressedRTFStreamEx(), nullptr);
}

// ---------------------------------------------------------------------------------------------
// Senders
// ---------------------------------------------------------------------------------------------

constexpr ULONG kSenderAddrType = PROP_TAG(PT_STRING8, 0x0C1E);
constexpr ULONG kSenderEmail = PROP_TAG(PT_STRING8, 0x0C1F);
constexpr ULONG kSenderEntryId = PROP_TAG(PT_BINARY, 0x0C19);
// Whom the message is sent for, as opposed to who sends it. When both entry ids are present this
// one decides: with ann here and bob as sender, the expected address is ann's.
constexpr ULONG kRepresentingEntryId = PROP_TAG(PT_BINARY, 0x0041);

// Writes the stamp as a named property, whose id is not fixed but assigned by the store, so it
// must be looked up by name first. The message is not saved; callers read the stamp through the
// same open object. A failing ASSERT leaves this helper only, and the calling test goes on.
void SetAccountStamp(IMessage* message, const std::string& stamp)
{
    MAPINAMEID name{};
    GUID set = PSETID_Common;
    name.lpguid = &set;
    name.ulKind = MNID_ID;
    name.Kind.lID = 0x8581;
    LPMAPINAMEID names[] = {&name};
    LPSPropTagArray tags = nullptr;
    // MAPI_CREATE makes the store assign an id when the name is still unknown to it; without the
    // flag the first stamp in a new store would have no tag to write to.
    ASSERT_EQ(message->GetIDsFromNames(1, names, MAPI_CREATE, &tags), S_OK);
    SPropValue value{};
    // A tag obtained from a name carries the id but no property type, so the string type has to be
    // put in before the value can be set.
    value.ulPropTag = CHANGE_PROP_TYPE(tags->aulPropTag[0], PT_STRING8);
    // A copy, because lpszA points to non-const text. It has to live until HrSetOneProp returns.
    std::string text = stamp;
    value.Value.lpszA = text.data();
    ASSERT_EQ(HrSetOneProp(message, &value), S_OK);
    MAPIFreeBuffer(tags);
}

TEST_F(KrMapiTest, SenderForEncryption)
{
    DWORD cookie = 0;
    // COM must be initialised before the account manager is registered. The end of the test undoes
    // this in reverse: revoke first, CoUninitialize last.
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    ASSERT_EQ(mail::RegisterAccountManager(&cookie), S_OK);
    // The stamps below name this account in hexadecimal: "0000001a" is 0x1A, or 26. Read as
    // decimal the text would stop at 1 and find no account.
    ASSERT_EQ(mail::SetProfileAccounts(kProfile, {{0x1A, "uid1", u"acct@corp.test", false}}), S_OK);
    ASSERT_EQ(mail::SetProfileIdentity(kProfile, ExId("bob")), S_OK);

    struct Case {
        const char* name;
        PropertyRow props;
        std::string stamp;  // the account stamp, when not empty
        std::string expected;
        std::string companion;  // the companion add-in's saved sender, when not empty
    };
    // The companion's case sets a saved sender and a stamp with an address, and the saved sender
    // must win. A stamp with an address gives it directly, "0000001a" alone goes through the
    // account manager, and "00000000" counts as no account and ends at the current mail user. Take
    // care with new stamps: a \x escape takes in every hex digit that follows, so an address
    // beginning with a to f right after \x01 would be swallowed; split the literal there.
    const std::vector<Case> cases = {
        {"smtp sender", {Text(kSenderAddrType, "smtp"), Text(kSenderEmail, "me@corp.test")}, "", "me@corp.test", ""},
        {"sent on behalf",
         {Text(kSenderAddrType, "EX"), Property::Binary(PROP_ID(kRepresentingEntryId), ExId("ann")),
          Property::Binary(PROP_ID(kSenderEntryId), ExId("bob"))},
         "",
         "ann@corp.test",
         ""},
        {"directory sender known only by entry id",
         {Text(kSenderAddrType, "EX"), Property::Binary(PROP_ID(kSenderEntryId), ExId("cat"))},
         "",
         "cat@corp.test",
         ""},
        {"the companion's saved sender first", {}, "0000001a\x01stamp@corp.test", "saved@corp.test", "saved@corp.test"},
        {"stamp with an address", {}, "0000001a\x01stamp@corp.test", "stamp@corp.test", ""},
        {"stamp found through the account manager", {}, "0000001a", "acct@corp.test", ""},
        {"stamp of account 0: the current mail user", {}, "00000000", "bob@corp.test", ""},
        {"nothing: the current mail user", {}, "", "bob@corp.test", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ComPtr<IMessage> message = WithRecipients({}, c.props);
        if (!c.stamp.empty()) SetAccountStamp(message.Get(), c.stamp);
        if (!c.companion.empty()) {
            MAPINAMEID name{};
            GUID set = PS_PUBLIC_STRINGS;
            // Held in a variable because the name structure takes a non-const pointer, and it must
            // stay alive until the property has been set.
            std::u16string text = u"KROL2007_Sender_SMTP";
            name.lpguid = &set;
            name.ulKind = MNID_STRING;
            name.Kind.lpwstrName = text.data();
            ASSERT_TRUE(OutlookMessage::SetNamedPropertyStringToMessage(c.companion, message.Get(), &name));
        }
        EXPECT_EQ(krMapi_.GetOutlookSenderForEncryption(message.Get()), c.expected);
    }
    // The directory sender's addresses are reported as found.
    ComPtr<IMessage> directory = WithRecipients({}, {Property::Binary(PROP_ID(kSenderEntryId), ExId("bob"))});
    std::string primary;
    KrMapi::AddressList all;
    // Bob has three proxies. The two SMTP ones are listed without their prefix, the X400 one is
    // dropped, and the upper-case one becomes the primary address.
    EXPECT_TRUE(krMapi_.GetSenderSMTPAddressesFromIMessage(directory.Get(), primary, &all));
    EXPECT_EQ(primary, "bob@corp.test");
    EXPECT_EQ(all, (KrMapi::AddressList{"bob.ray@corp.test", "bob@corp.test"}));
    // A stamp of 0 gives nothing of its own.
    ComPtr<IMessage> zero = WithRecipients({});
    SetAccountStamp(zero.Get(), "00000000");
    // Shows where the fallback sits: the account lookup itself gives an empty string for account
    // 0, and it is GetOutlookSenderForEncryption that goes on to the current mail user.
    EXPECT_EQ(krMapi_.SMTPAddressFromAccount(zero.Get()), "");
    EXPECT_EQ(krMapi_.SMTPAddressFromAccount(nullptr), "");
    // Without a message the answer is empty; the current mail user, who is still bob here, is not
    // used instead.
    EXPECT_EQ(krMapi_.GetOutlookSenderForEncryption(nullptr), "");

    ASSERT_EQ(mail::RevokeAccountManager(cookie), S_OK);
    CoUninitialize();
}

TEST_F(KrMapiTest, StampWithAnAddressNeedsNoAccountManager)
{
    // No account manager is served: the address comes from the stamp alone.
    ComPtr<IMessage> message = WithRecipients({});
    // The address may follow the account number after a colon as well as after the \x01 used in
    // the sender cases.
    SetAccountStamp(message.Get(), "00000007:someone@corp.test");
    EXPECT_EQ(krMapi_.SMTPAddressFromAccount(message.Get()), "someone@corp.test");
    // Overwrites the stamp on the same message. With the number alone there is nothing to read an
    // address from, and no manager to ask for account 7, so the result is empty.
    SetAccountStamp(message.Get(), "00000007");
    EXPECT_EQ(krMapi_.SMTPAddressFromAccount(message.Get()), "");
}

// ---------------------------------------------------------------------------------------------
// Address-book lookups
// ---------------------------------------------------------------------------------------------

TEST_F(KrMapiTest, ProxyAddressesInTheirOrder)
{
    struct Case {
        std::vector<std::string> proxies;
        std::string smtp;
        std::string primaryWithList;
        KrMapi::AddressList list;
        std::string primaryWithoutList;
    };
    // An upper-case "SMTP:" proxy is the primary wherever it stands. With lower-case ones only,
    // the last is taken: a then c gives c. PR_SMTP_ADDRESS joins the list ahead of the proxies but
    // yields to an upper-case proxy, so x with y and z gives y as primary and the list x, y, z.
    // Proxies of other types, such as X400, are left out.
    const std::vector<Case> cases = {
        {{"smtp:a@corp.test", "SMTP:b@corp.test", "X400:c=us"},
         "",
         "b@corp.test",
         {"a@corp.test", "b@corp.test"},
         "b@corp.test"},
        {{"smtp:a@corp.test", "smtp:c@corp.test"}, "", "c@corp.test", {"a@corp.test", "c@corp.test"}, "c@corp.test"},
        {{"SMTP:y@corp.test", "smtp:z@corp.test"},
         "x@corp.test",
         "y@corp.test",
         {"x@corp.test", "y@corp.test", "z@corp.test"},
         "y@corp.test"},
    };
    for (const Case& c : cases) {
        mail::AddressBookData book = Directory();
        // The entry gets just the properties of the case, with PR_SMTP_ADDRESS added only when the
        // case has one: an absent property is not the same as an empty one.
        PropertyRow more{Property::MultiString8(PROP_ID(PR_EMS_AB_PROXY_ADDRESSES_A), c.proxies)};
        if (!c.smtp.empty()) more.push_back(Text(PR_SMTP_ADDRESS_A, c.smtp));
        book.entries.push_back(ExUser("probe", "Probe", more));
        KrMapi mapi;
        // The directory differs per case and has to be set before the start, hence a new KrMapi
        // each time.
        Restart(book, mapi);
        std::string id = ExId("probe");
        std::string primary;
        KrMapi::AddressList all;
        EXPECT_TRUE(mapi.GetAllSMTPAddressesForAnAddrBookEntry(static_cast<ULONG>(id.size()),
                                                               reinterpret_cast<LPENTRYID>(id.data()), &all, primary));
        EXPECT_EQ(primary, c.primaryWithList);
        EXPECT_EQ(all, c.list);
        // The list is optional: with a null one the primary address must still be found.
        EXPECT_TRUE(mapi.GetAllSMTPAddressesForAnAddrBookEntry(
            static_cast<ULONG>(id.size()), reinterpret_cast<LPENTRYID>(id.data()), nullptr, primary));
        EXPECT_EQ(primary, c.primaryWithoutList);
    }
}

TEST_F(KrMapiTest, GlobalAddressListByDisplayName)
{
    std::string primary;
    KrMapi::AddressList all;
    // Neither SMTP address nor proxies: found by display name.
    std::string cat = ExId("cat");
    EXPECT_TRUE(krMapi_.GetAllSMTPAddressesForAnAddrBookEntry(static_cast<ULONG>(cat.size()),
                                                              reinterpret_cast<LPENTRYID>(cat.data()), &all, primary));
    EXPECT_EQ(primary, "cat@corp.test");
    // The ambiguous-name search finds "Cat Smith" for "cat", but only an exact name matches.
    ULONG cb = 0;
    KrMapi::Bytes id;
    // The whole name has to match, but upper and lower case do not matter. The id returned is that
    // of the list's row, "catdir", and not that of "cat", which has the same display name.
    EXPECT_TRUE(krMapi_.GetEntryIDForDisplayNameUsingGAL(u"cAT smith", cb, id));
    EXPECT_EQ(std::string(id.begin(), id.end()), ExId("catdir"));
    EXPECT_FALSE(krMapi_.GetEntryIDForDisplayNameUsingGAL(u"Cat", cb, id));
    EXPECT_FALSE(krMapi_.GetEntryIDForDisplayNameUsingGAL(u"", cb, id));
    // A restricted read without rows is not retried without the restriction (which would find
    // every row).
    EXPECT_FALSE(krMapi_.GetEntryIDForDisplayNameUsingGAL(u"Nobody", cb, id));
    EXPECT_FALSE(krMapi_.GetSMTPAddressesForDisplayNameUsingGAL(u"Nobody", &all, primary));
    EXPECT_EQ(primary, "");
}

TEST_F(KrMapiTest, SmtpEntryAnswersTrueAlsoWhenAListIsAsked)
{
    std::string primary;
    KrMapi::AddressList all;
    ULONG cb = 0;
    LPENTRYID oneOff = nullptr;
    char name[] = "S", kind[] = "SMTP", address[] = "s@corp.test";
    // A one-off entry carries its address in the entry id and is not in the directory, so no
    // proxies or global address list are involved. The single address is expected as the primary
    // and as the whole list.
    ASSERT_EQ(krMapi_.AddressBook()->CreateOneOff(reinterpret_cast<LPTSTR>(name), reinterpret_cast<LPTSTR>(kind),
                                                  reinterpret_cast<LPTSTR>(address), 0, &cb, &oneOff),
              S_OK);
    EXPECT_TRUE(krMapi_.GetAllSMTPAddressesForAnAddrBookEntry(cb, oneOff, &all, primary));
    EXPECT_EQ(primary, "s@corp.test");
    EXPECT_EQ(all, (KrMapi::AddressList{"s@corp.test"}));
    // Freed only here because the lookup above reads the entry id from this buffer.
    MAPIFreeBuffer(oneOff);
}

// ---------------------------------------------------------------------------------------------
// Stores and accounts
// ---------------------------------------------------------------------------------------------

TEST_F(KrMapiTest, PrivateStoresAndEditableMessages)
{
    mail::StoreSetup mailbox;
    mailbox.displayName = u"Mailbox";
    mailbox.provider = mail::kPrivateMailboxProvider;
    mail::StoreSetup personal;
    personal.displayName = u"Personal";
    personal.provider = mail::kPersonalFoldersProvider;
    mail::StoreSetup shared;
    shared.displayName = u"Public";
    shared.provider = mail::kPublicFoldersProvider;
    ASSERT_EQ(mail::CreateProfile("Stores", {mailbox, personal, shared}), S_OK);
    ComPtr<IMAPISession> session;
    ASSERT_EQ(MAPILogonEx(0, const_cast<LPSTR>("Stores"), nullptr, MAPI_EXTENDED | MAPI_EXPLICIT_PROFILE, &session),
              S_OK);
    // Taken after the logon, so the session is part of the baseline and the later differences come
    // from stores alone.
    const long before = mail::LiveObjects();
    EXPECT_EQ(OutlookSession::StoreEids(session.Get()).size(), 3u);
    // The set holds plain pointers, each with a reference that the caller has to give back through
    // ReleaseStores. Mailbox and personal folders count as private, public folders do not.
    OutlookSession::StoreSet stores = OutlookSession::PrivateStores(session.Get());
    EXPECT_EQ(stores.size(), 2u);
    for (IMsgStore* store : stores) EXPECT_TRUE(OutlookSession::IsPrivateStore(store));
    // The third store is released again.
    EXPECT_EQ(mail::LiveObjects(), before + 2);
    OutlookSession::ReleaseStores(stores);
    EXPECT_EQ(mail::LiveObjects(), before);
    EXPECT_TRUE(OutlookSession::PrivateStores(nullptr).empty());

    const std::string folder = mail::FolderEntryId("Stores", 0, u"Inbox");
    // A valid entry id that belongs to a folder must give null, not an object of the wrong kind.
    EXPECT_EQ(OutlookSession::editableMessage({folder.begin(), folder.end()}, session.Get()), nullptr);
    EXPECT_EQ(OutlookSession::editableMessage({}, nullptr), nullptr);
    std::string id;
    ASSERT_EQ(mail::AddMessage("Stores", folder, {}, &id), S_OK);
    IMessage* message = OutlookSession::editableMessage({id.begin(), id.end()}, session.Get());
    ASSERT_NE(message, nullptr);
    // editableMessage hands over a reference in a plain pointer, so the caller releases it.
    message->Release();
    // The session known to OutlookSession is the one the fixture's KrMapi was started with; using
    // the "Stores" session as an argument above has not replaced it.
    EXPECT_EQ(OutlookSession::session(), krMapi_.Session());
}

TEST_F(KrMapiTest, ImapAccountsAndTheHelpersIdentity)
{
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    DWORD cookie = 0;
    ASSERT_EQ(mail::RegisterAccountManager(&cookie), S_OK);
    // The same three bytes as the account's uid string below; the service is found by comparing
    // them.
    const OutlookSession::Bytes uid{1, 2, 3};
    ASSERT_EQ(mail::SetProfileAccounts(kProfile, {{1, "\x01\x02\x03", u"a@corp.test", false}}), S_OK);
    EXPECT_FALSE(OutlookSession::ServiceIsIMAP(session_.Get(), uid));
    // Only the last field changes from the first setup, so the changed answer can come from
    // nothing but that flag.
    ASSERT_EQ(mail::SetProfileAccounts(kProfile, {{1, "\x01\x02\x03", u"a@corp.test", true}}), S_OK);
    EXPECT_TRUE(OutlookSession::ServiceIsIMAP(session_.Get(), uid));
    ASSERT_EQ(mail::RevokeAccountManager(cookie), S_OK);
    CoUninitialize();

    // The identity: the profile's name, cut to the buffer.
    ASSERT_EQ(mail::CreateProfile("FifteenLetters!", {}), S_OK);
    ComPtr<IMAPISession> named;
    ASSERT_EQ(
        MAPILogonEx(0, const_cast<LPSTR>("FifteenLetters!"), nullptr, MAPI_EXTENDED | MAPI_EXPLICIT_PROFILE, &named),
        S_OK);
    IOlkAccountHelper* helper = OutlookSession::NewAccountHelper(named.Get());
    char16_t buffer[16] = {};
    // In: the room in the buffer, counting the terminating zero. Out: the characters written,
    // without it. With 5 the 15-character name is cut to "Fift" plus the zero, the count becomes
    // 4, and the call reports E_OUTOFMEMORY although the buffer holds usable text.
    DWORD count = 5;
    EXPECT_EQ(helper->GetIdentity(buffer, &count), E_OUTOFMEMORY);
    EXPECT_EQ(count, 4u);
    EXPECT_EQ(std::u16string(buffer), u"Fift");
    helper->Release();
    // No session: no profile section, an empty identity.
    helper = OutlookSession::NewAccountHelper(nullptr);
    // Has to be set again, since the call before left 4 in it. The buffer still holds "Fift", so
    // the empty string below shows that the helper wrote the terminator.
    count = 16;
    EXPECT_EQ(helper->GetIdentity(buffer, &count), S_OK);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(std::u16string(buffer), u"");
    helper->Release();
}

// ---------------------------------------------------------------------------------------------
// The recipient rewrite
// ---------------------------------------------------------------------------------------------

TEST_F(KrMapiTest, RecipientRewrite)
{
    // The length is given because the bytes include a zero, at which a string built from the
    // literal alone would end.
    const std::string oneOffProvider("\x81\x2B\x1F\xA4\xBE\xA3\x10\x19\x9D\x6E\x00\xDD\x01\x0F\x54\x02", 16);
    std::string id;
    ASSERT_EQ(
        mail::AddMessage(kProfile, mail::FolderEntryId(kProfile, 0, u"Drafts"),
                         {{},
                          {},
                          {WithType(SmtpRow("old@corp.test"), MAPI_TO), WithType(SmtpRow("hidden@corp.test"), MAPI_BCC),
                           WithType(SmtpRow("gone@corp.test"), MAPI_BCC)}},
                         &id),
        S_OK);
    ComPtr<IMessage> message = Open(id);
    ASSERT_EQ(krMapi_.ReplaceRecipients({"a@corp.test", "b@corp.test"}, {"c@corp.test"}, message.Get(),
                                        {"old@corp.test", "GONE@corp.test"}),
              S_OK);
    mail::MessageSetup stored;
    // Read back from the store and not from the open message, so the rewrite must have saved its
    // changes.
    ASSERT_EQ(mail::ReadMessage(kProfile, id, &stored), S_OK);
    ASSERT_EQ(stored.recipients.size(), 4u);
    const std::vector<std::pair<std::string, LONG>> expected = {
        {"a@corp.test", MAPI_TO}, {"b@corp.test", MAPI_TO}, {"c@corp.test", MAPI_CC}, {"hidden@corp.test", MAPI_BCC}};
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const PropertyRow& row = stored.recipients[i];
        // Compares property ids only, so a string matches whether it was stored as 8-bit or as
        // Unicode. A missing property gives a default one, and the expectation on it fails instead
        // of the test crashing.
        auto find = [&](ULONG tag) {
            for (const Property& p : row) {
                if (PROP_ID(p.tag) == PROP_ID(tag)) return p;
            }
            return Property();
        };
        EXPECT_EQ(find(PR_RECIPIENT_TYPE).number, expected[i].second);
        EXPECT_EQ(find(PR_ADDRTYPE_A).text, "SMTP");
        EXPECT_EQ(find(PR_EMAIL_ADDRESS_A).text, expected[i].first);
        EXPECT_EQ(find(PR_DISPLAY_NAME_A).text, expected[i].first);
        EXPECT_EQ(find(PR_OBJECT_TYPE).number, static_cast<LONG>(MAPI_MAILUSER));
        EXPECT_EQ(find(PR_DISPLAY_TYPE).number, static_cast<LONG>(DT_MAILUSER));
        // An entry id starts with four bytes of flags, followed by the 16 bytes of its provider.
        // The check covers the kept blind copy too, whose row was set up without an entry id.
        EXPECT_EQ(find(PR_ENTRYID).text.substr(4, 16), oneOffProvider);
    }

    // Both lists empty: saved without recipients.
    ASSERT_EQ(krMapi_.ReplaceRecipients({}, {}, message.Get(), {"hidden@corp.test"}), S_OK);
    ASSERT_EQ(mail::ReadMessage(kProfile, id, &stored), S_OK);
    // The call named only the blind copy for removal, yet a, b and c from the first rewrite are
    // gone too.
    EXPECT_TRUE(stored.recipients.empty());
}

TEST_F(KrMapiTest, FailedOneOffOnTheSecondAddressWritesNothing)
{
    std::string id;
    ASSERT_EQ(mail::AddMessage(kProfile, mail::FolderEntryId(kProfile, 0, u"Drafts"),
                               {{}, {}, {WithType(SmtpRow("old@corp.test"), MAPI_TO)}}, &id),
              S_OK);
    ComPtr<IMessage> message = Open(id);
    // The first address's one-off is made, the second's fails.
    mail::FailNextCall("CreateOneOff", S_OK);
    // Queued results are used up in order: S_OK lets the first call through, and this one meets
    // the second.
    mail::FailNextCall("CreateOneOff", E_OUTOFMEMORY);
    EXPECT_EQ(krMapi_.ReplaceRecipients({"a@corp.test", "b@corp.test"}, {}, message.Get()), E_OUTOFMEMORY);
    mail::MessageSetup stored;
    ASSERT_EQ(mail::ReadMessage(kProfile, id, &stored), S_OK);
    ASSERT_EQ(stored.recipients.size(), 1u);
    RecipientArray out;
    // The store was checked above; this checks the open message, which must not be left half
    // changed either, since a later save would write it out.
    ASSERT_EQ(krMapi_.GetRecipients(RecipientTable(message.Get()).Get(), out), S_OK);
    EXPECT_EQ(out, (RecipientArray{{"old@corp.test", MAPI_TO}}));
}

TEST_F(KrMapiTest, SignatureDialogOfTheSelectedMessage)
{
    // Collects what the dialog would show. The hook captures it by reference and is reached
    // through a static function, so it is set back to null at the end of the test.
    std::vector<SignatureDialogInfo> shown;
    KrMapi::SignatureDialog() = [&](const SignatureDialogInfo& info) {
        shown.push_back(info);
        return S_OK;
    };
    gGlobals.SetSelectedEntryId({});
    // With nothing selected the call is refused before the dialog. The hook is already in place,
    // so the size of 1 checked below also proves that this call showed nothing.
    EXPECT_EQ(krMapi_.DisplaySignatureInfo(), E_INVALIDARG);
    std::string id;
    ASSERT_EQ(mail::AddMessage(kProfile, mail::FolderEntryId(kProfile, 0, u"Inbox"),
                               {{Text(PR_SUBJECT_A, "[Secure Message] Hello")}, {}, {}}, &id),
              S_OK);
    const KrGlobals::EntryId entryId(id.begin(), id.end());
    // Signer details are looked up by the selected message's entry id, while the subject comes
    // from the message itself, so both must be set up under the same id.
    gGlobals.m_signerInfo.Set(entryId, SignerInfo(true, "alice@corp.test", "corp.test", "Valid"));
    gGlobals.SetSelectedEntryId(entryId);
    EXPECT_EQ(krMapi_.DisplaySignatureInfo(), S_OK);
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].subject, "[Secure Message] Hello");
    EXPECT_EQ(shown[0].signer, "alice@corp.test");
    EXPECT_EQ(shown[0].district, "corp.test");
    EXPECT_EQ(shown[0].message, "Valid");
    EXPECT_TRUE(shown[0].valid);
    // gGlobals outlives the test, so the signer and the selection are removed for the tests that
    // follow.
    gGlobals.m_signerInfo.Erase(entryId);
    gGlobals.SetSelectedEntryId({});
    KrMapi::SignatureDialog() = nullptr;
}

TEST_F(KrMapiTest, InternetHeaderIsAStringNamedProperty)
{
    ComPtr<IMessage> message = WithRecipients({});
    EXPECT_FALSE(SetInternetHeaderInMessage(nullptr, u"X-Kr", u"v"));
    EXPECT_FALSE(SetInternetHeaderInMessage(message.Get(), nullptr, u"v"));
    // The value has a character outside ASCII on purpose. Read back as 8-bit text below it must be
    // the single byte E9, where UTF-8 would give the two bytes C3 A9.
    ASSERT_TRUE(SetInternetHeaderInMessage(message.Get(), u"X-Kr-Mark", u"caf\u00e9"));
    // Built by hand rather than with the function under test, so the check shows that the header
    // lies under PS_INTERNET_HEADERS with its text as the name.
    MAPINAMEID name{};
    GUID set = PS_INTERNET_HEADERS;
    std::u16string header = u"X-Kr-Mark";
    name.lpguid = &set;
    name.ulKind = MNID_STRING;
    name.Kind.lpwstrName = header.data();
    EXPECT_EQ(OutlookMessage::NamedPropertyStringFromMessage(message.Get(), &name, PT_STRING8), "caf\xE9");
}

}  // namespace
