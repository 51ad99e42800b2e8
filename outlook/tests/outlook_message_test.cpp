/*
 * Exercises OutlookMessage, the wrapper around a MAPI message, against an in-process mail store
 * with a two-store profile. A test usually adds a stored message with chosen properties, opens it
 * through the session, calls an OutlookMessage function and reads the raw MAPI properties back to
 * compare. Fakes stand in for the account manager, the extension callback, the application object
 * and misbehaving streams. Scripted failures, the IMAP cache, gGlobals and the account counters
 * are process-wide, so the fixture or the test that uses them has to reset them. The fixture also
 * checks after each test that no mail object is left alive.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <optional>

#include "../../doccom/comobjects/tests/fake_stream.h"
#include "fake_application.h"
#include "mail_store_fixture.h"
#include "outlook/KrGlobals.h"
#include "outlook/OutlookMessage.h"
#include "platform/com_dispatch.h"
#include "platform/com_object.h"
#include "platform/com_ptr.h"
#include "platform/com_stream.h"
#include "platform/core_string.h"
#include "platform/core_testroot_gtest.h"
#include "platform/mapi_testing.h"
#include "platform/ole.h"
#include "platform/olkaccount.h"

namespace {

using outlook::testing::FakeApplication;

using platform::com::ComPtr;
using platform::mail::Property;
using platform::mail::PropertyRow;
namespace mail = platform::mail;
using Bytes = OutlookMessage::Bytes;
using outlook::testing::FakeCallback;

// The profile that the fixture creates and addresses stores by. FakeManager::Init compares the
// helper's answer with its own wide literal of the same text, so the two must change together.
constexpr const char* kProfile = "Outlook";

// Entry ids come from the mail fixture as std::string while OutlookMessage deals in Bytes. Copying
// by iterator keeps embedded zero bytes, which binary ids may contain.
Bytes ToBytes(const std::string& s)
{
    return Bytes(s.begin(), s.end());
}

// The mail client's account manager with IMAP accounts of given service uids.
class FakeAccount : public platform::com::Object<FakeAccount, IOlkAccount> {
public:
    explicit FakeAccount(std::string uid) : uid_(std::move(uid)) {}
    STDMETHODIMP GetProp(DWORD property, ACCT_VARIANT* value) override
    {
        // The service uid is the one property answered. Code under test that asks for another one
        // sees E_INVALIDARG, not an empty value.
        if (property != PROP_MAPI_SERVICE_UID || !value) return E_INVALIDARG;
        value->dwType = PT_BINARY;
        value->Val.bin.cb = static_cast<DWORD>(uid_.size());
        // The buffer belongs to the caller, who gives it back through FreeMemory. new[] here and
        // delete[] there are a pair and have to be changed together.
        value->Val.bin.pb = new BYTE[uid_.size()];
        std::memcpy(value->Val.bin.pb, uid_.data(), uid_.size());
        return S_OK;
    }
    STDMETHODIMP FreeMemory(BYTE* memory) override
    {
        delete[] memory;
        return S_OK;
    }

private:
    std::string uid_;
};

// FakeEnum reads this list live, one account per uid and in this order, so a test fills it before
// the first IsIMAP call. TearDown empties it again.
std::vector<std::string> g_imapUids;
// Counts the FakeManager objects built, which tells whether an IMAP answer came from the account
// manager or from the cache. TearDown leaves it alone, so a test that compares it sets it to zero
// first.
int g_accountManagers = 0;

// Walks g_imapUids from a position of its own, so two enumerators do not disturb each other. Each
// step builds a new FakeAccount, and the reference to it goes to the caller.
class FakeEnum : public platform::com::Object<FakeEnum, IOlkEnum> {
public:
    STDMETHODIMP GetCount(DWORD* count) override
    {
        *count = static_cast<DWORD>(g_imapUids.size());
        return S_OK;
    }
    STDMETHODIMP Reset() override
    {
        next_ = 0;
        return S_OK;
    }
    STDMETHODIMP GetNext(LPUNKNOWN* account) override
    {
        *account = nullptr;
        // The end of the list is S_FALSE, a success code, with the pointer already nulled above. A
        // loop that tests only FAILED() would not notice the end.
        if (next_ >= g_imapUids.size()) return S_FALSE;
        return FakeAccount::CreateInstance(nullptr, IID_IUnknown, reinterpret_cast<void**>(account),
                                           g_imapUids[next_++]);
    }
    STDMETHODIMP Skip(DWORD) override { return E_NOTIMPL; }

private:
    std::size_t next_ = 0;
};

// Plays the account manager that IsIMAP reaches through COM. Init doubles as the test of the
// helper object the code under test passes in, since this is where that helper can be called
// directly.
class FakeManager : public platform::com::Object<FakeManager, IOlkAccountManager> {
public:
    FakeManager() { ++g_accountManagers; }
    STDMETHODIMP Init(IOlkAccountHelper* helper, DWORD flags) override
    {
        // The flag has to match exactly. Any other value makes Init fail before the helper is
        // looked at.
        if (!helper || flags != ACCT_INIT_NOSYNCH_MAPI_ACCTS) return E_INVALIDARG;
        // The helper names the profile, cut to the caller's buffer, and hands out the session.
        char16_t name[32];
        // The count goes in as the buffer size in characters and comes back as the length without
        // the terminator: 32 goes in, 7 comes out for "Outlook".
        DWORD count = 32;
        EXPECT_EQ(helper->GetIdentity(name, &count), S_OK);
        EXPECT_EQ(std::u16string(name, count), u"Outlook");
        // Five characters hold four letters and the NUL, so the name is cut to "Outl" and the
        // count comes back as 4. E_OUTOFMEMORY reports the cut although the buffer has been filled
        // and terminated.
        count = 5;
        EXPECT_EQ(helper->GetIdentity(name, &count), E_OUTOFMEMORY);
        EXPECT_EQ(count, 4u);
        EXPECT_EQ(std::u16string(name), u"Outl");
        // With a size of zero there is no room even for the terminator, yet the result is still
        // the too-small error. A missing count pointer is a different error, E_INVALIDARG.
        count = 0;
        EXPECT_EQ(helper->GetIdentity(name, &count), E_OUTOFMEMORY);
        EXPECT_EQ(helper->GetIdentity(name, nullptr), E_INVALIDARG);
        // The session is handed out as a plain IUnknown, so the receiver must be able to query it
        // for IMAPISession.
        ComPtr<IUnknown> session;
        EXPECT_EQ(helper->GetMapiSession(&session), S_OK);
        ComPtr<IMAPISession> mapi;
        EXPECT_EQ(session.As(&mapi), S_OK);
        EXPECT_EQ(helper->HandsOffSession(), E_NOTIMPL);
        return S_OK;
    }
    STDMETHODIMP EnumerateAccounts(const CLSID*, const CLSID* type, DWORD, IOlkEnum** accounts) override
    {
        // Only the account type is checked, and it must be IMAP. The category and the flags are
        // ignored.
        if (!type || *type != CLSID_OlkIMAP4Account) return E_INVALIDARG;
        return FakeEnum::CreateInstance(nullptr, IID_IOlkEnum, reinterpret_cast<void**>(accounts));
    }
    STDMETHODIMP FindAccount(DWORD, ACCT_VARIANT*, IOlkAccount** account) override
    {
        if (account) *account = nullptr;
        return E_NOTIMPL;
    }
};

// Registered under CLSID_OlkAccountManager by the IMAP test, so that COM activation of that class
// yields a FakeManager. LockServer has nothing to do because the test holds the factory itself.
class ManagerFactory : public platform::com::Object<ManagerFactory, IClassFactory> {
public:
    STDMETHODIMP CreateInstance(IUnknown* outer, REFIID iid, void** object) override
    {
        return FakeManager::CreateInstance(outer, iid, object);
    }
    STDMETHODIMP LockServer(BOOL) override { return S_OK; }
};

// Gives each test a fresh profile and a logged-on session. Store 0 is the default mailbox and
// store 1 the personal folders; the helpers below take these indexes.
class OutlookMessageTest : public platform::testing::PlatformRootTest {
protected:
    void SetUp() override
    {
        PlatformRootTest::SetUp();
        // The baseline is taken before the profile and session exist, so that whatever the test
        // creates counts against it in TearDown.
        live_ = mail::LiveObjects();
        mail::ClearScriptedFailures();
        // The cache outlives a test. Without this, an answer kept earlier for a store could hide a
        // missing lookup and upset the cache size the IMAP test expects.
        outlook::testing::ClearImapCache();
        ASSERT_EQ(MAPIInitialize(nullptr), S_OK);
        mail::StoreSetup mailbox;
        mailbox.displayName = u"Mailbox";
        mailbox.provider = mail::kPrivateMailboxProvider;
        mailbox.isDefault = true;
        mailbox.serviceUid = std::string(16, '\x21');
        mail::StoreSetup personal;
        personal.displayName = u"Personal Folders";
        personal.provider = mail::kPersonalFoldersProvider;
        // With RTF as its only listed capability this store supports neither HTML nor Unicode. The
        // property readers' test relies on that for the 8-bit subject path.
        personal.supportMask = STORE_RTF_OK;
        // The IMAP test lists this same uid among its accounts, which is what makes store 1 an
        // IMAP store there and store 0 not.
        personal.serviceUid = std::string(16, '\x22');
        ASSERT_EQ(mail::CreateProfile(kProfile, {mailbox, personal}, true), S_OK);
        ASSERT_EQ(MAPILogonEx(0, nullptr, nullptr, MAPI_EXTENDED, &session_), S_OK);
    }
    void TearDown() override
    {
        // The session is released while MAPI is still initialised, and both steps come before the
        // live-object check. Locals of the test body are already destroyed by now, so a remaining
        // difference is a reference leaked elsewhere.
        session_ = nullptr;
        MAPIUninitialize();
        // gGlobals keeps a reference to the application object and the selected id beyond the
        // test. The editor type test starts from the assumption that no application is set.
        gGlobals.m_application = nullptr;
        gGlobals.SetSelectedEntryId({});
        g_imapUids.clear();
        EXPECT_EQ(mail::LiveObjects(), live_) << "every mail object was released";
        PlatformRootTest::TearDown();
    }

    // A saved message in a store's Inbox, opened for writing.
    ComPtr<IMessage> Message(const PropertyRow& row, std::size_t store = 0, std::string* id = nullptr)
    {
        std::string entryId;
        EXPECT_EQ(mail::AddMessage(kProfile, mail::FolderEntryId(kProfile, store, u"Inbox"), {row, {}, {}}, &entryId),
                  S_OK);
        // The id lets a test open the same stored message a second time or compare it with what
        // OutlookMessage reports.
        if (id) *id = entryId;
        return Open(entryId);
    }
    // Each call yields a separate object on the stored message, which is how a test gets two
    // competing editors. The id is taken by value because OpenEntry wants a non-const pointer.
    ComPtr<IMessage> Open(std::string entryId)
    {
        ComPtr<IMessage> message;
        ULONG type = 0;
        EXPECT_EQ(session_->OpenEntry(static_cast<ULONG>(entryId.size()), reinterpret_cast<LPENTRYID>(entryId.data()),
                                      &IID_IMessage, MAPI_BEST_ACCESS, &type, reinterpret_cast<IUnknown**>(&message)),
                  S_OK);
        return message;
    }
    ComPtr<IMsgStore> Store(std::size_t index)
    {
        std::string id = mail::StoreEntryId(kProfile, index);
        ComPtr<IMsgStore> store;
        EXPECT_EQ(session_->OpenMsgStore(0, static_cast<ULONG>(id.size()), reinterpret_cast<LPENTRYID>(id.data()),
                                         nullptr, MDB_WRITE, &store),
                  S_OK);
        return store;
    }
    // Reads a property through MAPI directly, so that writers in OutlookMessage are not checked by
    // its own readers. A failed read gives nullopt, which is how tests tell an absent property
    // from an empty one. Types other than 8-bit string and binary are read as a 32-bit number.
    static std::optional<Property> Get(IMessage* message, ULONG tag)
    {
        LPSPropValue value = nullptr;
        if (FAILED(HrGetOneProp(message, tag, &value))) return std::nullopt;
        Property p;
        p.tag = value->ulPropTag;
        if (PROP_TYPE(tag) == PT_STRING8)
            p.text = value->Value.lpszA;
        else if (PROP_TYPE(tag) == PT_BINARY)
            p.text.assign(reinterpret_cast<char*>(value->Value.bin.lpb), value->Value.bin.cb);
        else
            p.number = value->Value.l;
        // Text and bytes were copied into the Property above, so the MAPI block can go here.
        MAPIFreeBuffer(value);
        return p;
    }
    // Maps a string name to a property tag of the wanted type, creating the mapping by default.
    // Pass 0 as flags to look without creating.
    static ULONG Named(IMessage* message, const GUID& set, const char16_t* name, ULONG type, ULONG flags = MAPI_CREATE)
    {
        MAPINAMEID id{const_cast<GUID*>(&set), MNID_STRING, {}};
        id.Kind.lpwstrName = const_cast<LPWSTR>(name);
        LPMAPINAMEID names[] = {&id};
        LPSPropTagArray tags = nullptr;
        HRESULT hr = message->GetIDsFromNames(1, names, flags, &tags);
        // The comparison is with S_OK, not SUCCEEDED, because MAPI reports an unmapped name with a
        // warning that is a success code. Such a name yields 0, and the tag array is freed either
        // way.
        ULONG tag = hr == S_OK ? CHANGE_PROP_TYPE(tags->aulPropTag[0], type) : 0;
        MAPIFreeBuffer(tags);
        return tag;
    }

    ComPtr<IMAPISession> session_;
    long live_ = 0;
};

TEST_F(OutlookMessageTest, CodePageComesFromTheInternetCodePageThenTheMessageCodePage)
{
    const UINT ansi = GetACP();
    // A zero counts as absent: {0, 932} falls through to 932 and {nullopt, 0} to the ANSI code
    // page. {0, 1200} also ends at ANSI, because 1200 is UTF-16 and no 8-bit code page. When both
    // are usable, as in {1251, 932}, the Internet one wins.
    struct Case {
        std::optional<LONG> internet, message;
        UINT expected;
    } cases[] = {
        {65001, std::nullopt, 65001}, {0, 1200, ansi},   {std::nullopt, std::nullopt, ansi}, {0, 932, 932},
        {std::nullopt, 0, ansi},      {1251, 932, 1251},
    };
    for (const Case& c : cases) {
        PropertyRow row;
        if (c.internet) row.push_back(Property::Long(0x3FDE, *c.internet));
        if (c.message) row.push_back(Property::Long(0x3FFD, *c.message));
        EXPECT_EQ(OutlookMessage::CodepageFromMessage(Message(row).Get()), c.expected);
    }
    // Starts with neither property, so the value read back can only come from the setter.
    auto message = Message({});
    OutlookMessage::SetCodepageInMessage(20127, message.Get());
    EXPECT_EQ(OutlookMessage::CodepageFromMessage(message.Get()), 20127u);
}

TEST_F(OutlookMessageTest, FormatIsWrittenAsTextOrHtmlWithTheOverrideOnlyForHtml)
{
    // Only HTML is stored as 2; null, RTF and the unknown 7 are all written as 1, plain text, just
    // as text is.
    struct Case {
        int format;
        LONG editor;
        bool override;
    } cases[] = {
        {OLMF_NULL, 1, false}, {OLMF_TEXT, 1, false}, {OLMF_HTML, 2, true}, {OLMF_RTF, 1, false}, {7, 1, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.format);
        // The message starts with an override of 5 and an editor format of 3, values that no case
        // expects. The setter therefore has to replace the format and, for anything but HTML,
        // delete the old override.
        auto message = Message({Property::Long(0x5902, 5), Property::Long(0x5909, 3)});
        OutlookMessage::SetFormatInMessage(message.Get(), c.format);
        EXPECT_EQ(Get(message.Get(), PR_MSG_EDITOR_FORMAT)->number, c.editor);
        std::optional<Property> override = Get(message.Get(), PR_INETMAIL_OVERRIDE_FORMAT);
        ASSERT_EQ(override.has_value(), c.override);
        if (c.override) {
            EXPECT_EQ(override->number, 0x00160000);
        }
        EXPECT_EQ(OutlookMessage::FormatFromMessage(message.Get()), c.editor);
    }
    // Stored values outside 1 to 3 read as OLMF_NULL; 0, 4 and -1 probe both sides of the range.
    for (LONG stored : {0, 4, -1})
        EXPECT_EQ(OutlookMessage::FormatFromMessage(Message({Property::Long(0x5909, stored)}).Get()), OLMF_NULL);
    // RTF is recognised when reading although the setter above stores 1 for it, so setting and
    // then reading RTF does not return RTF.
    EXPECT_EQ(OutlookMessage::FormatFromMessage(Message({Property::Long(0x5909, 3)}).Get()), OLMF_RTF);
}

TEST_F(OutlookMessageTest, PropDataWritesExactlyTheDataAndZeroLengthEmptiesTheProperty)
{
    // The old content is 16 bytes and the new data 13. A writer that did not shorten the property
    // would leave three stale bytes at its end.
    auto message = Message({Property::Binary(0x1009, "previous content")});
    const std::string data = "{\\rtf1 hello}";
    OutlookMessage::propData(message.Get(), PR_RTF_COMPRESSED, reinterpret_cast<const BYTE*>(data.data()),
                             static_cast<ULONG>(data.size()));
    EXPECT_EQ(Get(message.Get(), PR_RTF_COMPRESSED)->text, data);
    // A null pointer is accepted with length 0. The result is a property that exists with no
    // bytes, not a deleted one.
    OutlookMessage::propData(message.Get(), PR_RTF_COMPRESSED, nullptr, 0);
    std::optional<Property> empty = Get(message.Get(), PR_RTF_COMPRESSED);
    ASSERT_TRUE(empty.has_value()) << "the property stays, empty";
    EXPECT_EQ(empty->text, "");

    const std::u16string body = u"Gr\u00fc\u00dfe";
    // The length is counted in UTF-16 characters, not bytes: 5 here, for 10 bytes of text.
    OutlookMessage::unicodePropData(message.Get(), body.data(), static_cast<ULONG>(body.size()));
    EXPECT_EQ(OutlookMessage::UnicodePropertyStringFromMessage(message.Get()), body);
    ASSERT_EQ(message->SaveChanges(KEEP_OPEN_READWRITE), S_OK);

    // A failing stream call throws.
    for (const char* call : {"OpenProperty", "Write"}) {
        SCOPED_TRACE(call);
        auto fresh = Message({Property::Binary(0x1009, "kept")});
        // The failure is armed for the next call of that name only, after the message has been set
        // up, so it hits the call made inside propData.
        mail::FailNextCall(call, STG_E_MEDIUMFULL);
        EXPECT_THROW(OutlookMessage::propData(fresh.Get(), PR_RTF_COMPRESSED, reinterpret_cast<const BYTE*>("x"), 1),
                     OutlookMessageException);
    }
    EXPECT_THROW(OutlookMessage::propData(nullptr, PR_RTF_COMPRESSED, reinterpret_cast<const BYTE*>("x"), 1),
                 OutlookMessageException);
}

TEST_F(OutlookMessageTest, LongStreamsAreReadWholeWithANulAfterTheData)
{
    // Zero, exactly 10240, one byte more and a full megabyte cover the empty stream, both sides of
    // that size and a read needing many steps.
    for (std::size_t size : {std::size_t{0}, std::size_t{10240}, std::size_t{10241}, std::size_t{1} << 20}) {
        SCOPED_TRACE(size);
        std::string data(size, '\0');
        // The letters repeat every 26 bytes, which does not divide 10240: offset 10240 must hold
        // 'w', not 'a'. A block that is dropped or read twice therefore shows up in the
        // comparison.
        for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>('a' + i % 26);
        ComPtr<IStream> stream;
        ASSERT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, &stream), S_OK);
        ULONG written = 0;
        ASSERT_EQ(stream->Write(data.data(), static_cast<ULONG>(size), &written), S_OK);
        LARGE_INTEGER start{};
        // Writing left the position at the end; rewinding puts the data ahead of the reader.
        ASSERT_EQ(stream->Seek(start, STREAM_SEEK_SET, nullptr), S_OK);
        // A junk start value shows that the count is written even when the stream is empty.
        ULONG count = 123;
        // The caller owns the array and frees it with delete[].
        std::unique_ptr<BYTE[]> bytes(OutlookMessage::ArrayFromStream(stream.Get(), &count));
        ASSERT_EQ(count, size);
        EXPECT_EQ(std::memcmp(bytes.get(), data.data(), size), 0);
        // The array is one byte longer than the reported count, and that extra byte is the
        // terminator.
        EXPECT_EQ(bytes[size], 0);

        auto message = Message({Property::Binary(0x1009, data)});
        EXPECT_EQ(OutlookMessage::PropertyStringFromMessage(message.Get(), PR_RTF_COMPRESSED), data);
    }
    ULONG count = 5;
    // Even a null stream yields a real array holding just the NUL, so callers can read the first
    // byte and must still free it.
    std::unique_ptr<BYTE[]> none(OutlookMessage::ArrayFromStream(nullptr, &count));
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(none[0], 0);
    EXPECT_EQ(OutlookMessage::PropertyStringFromMessage(Message({}).Get(), PR_RTF_COMPRESSED), "");
}

// A stream's count of bytes moved is believed only within what it was asked for: a read claiming
// more is a failed read, and a write that took less or claims more fails and leaves the property as
// it was.
TEST_F(OutlookMessageTest, StreamsMisreportingTheirCountsAreNotBelieved)
{
    // The stream holds 20000 bytes but reports 100000 more than it delivers. The whole read is
    // dropped, so the caller gets the empty array with count 0 and no partial data.
    doccomtest::FakeStreamScript claims;
    claims.claimsMore = 100000;
    ULONG count = 5;
    std::unique_ptr<BYTE[]> bytes(
        OutlookMessage::ArrayFromStream(doccomtest::NewFakeStream(std::string(20000, 'a'), claims).Get(), &count));
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(bytes[0], 0);

    const std::string data(1000, 'd');
    const auto* given = reinterpret_cast<const BYTE*>(data.data());
    // Each case offers 1000 bytes, and 0xFFFFFFFF means no limit on what the stream takes. Taking
    // 500 or 0, or claiming 1001, must each become STG_E_WRITEFAULT even though the stream itself
    // reports success.
    const struct {
        const char* what;
        ULONG atMost;
        ULONG claimsMore;
        HRESULT result;
    } writes[] = {
        {"all taken", 0xFFFFFFFFu, 0, S_OK},
        {"half taken, S_OK", 500, 0, STG_E_WRITEFAULT},
        {"nothing taken, S_OK", 0, 0, STG_E_WRITEFAULT},
        {"a byte more claimed than given", 0xFFFFFFFFu, 1, STG_E_WRITEFAULT},
    };
    for (const auto& c : writes) {
        SCOPED_TRACE(c.what);
        doccomtest::FakeStreamScript script;
        script.writeAtMost = c.atMost;
        script.claimsMore = c.claimsMore;
        ComPtr<IStream> stream = doccomtest::NewFakeStream("previous", script);
        EXPECT_EQ(OutlookMessage::StreamWrite(stream.Get(), given, static_cast<ULONG>(data.size())), c.result);
        EXPECT_EQ(doccomtest::FakeStreamBytes(stream.Get()), c.result == S_OK ? data : "previous");
    }

    // The store's own property stream: what a short write took is not kept when the stream goes.
    auto message = Message({Property::Binary(0x1009, "previous")});
    // S_FALSE is a success code, so a check with FAILED() alone would let this write pass as
    // complete.
    mail::FailNextCall("Write", S_FALSE);
    EXPECT_EQ(OutlookMessage::SetPropFromStream(message.Get(), given, static_cast<ULONG>(data.size()),
                                                PR_RTF_COMPRESSED, false),
              STG_E_WRITEFAULT);
    EXPECT_EQ(Get(message.Get(), PR_RTF_COMPRESSED)->text, "previous");
}

TEST_F(OutlookMessageTest, EncryptionMarkIsCaseSensitiveAndReadInBothForms)
{
    // The id 0 in these properties is a placeholder. Only the type and text matter, because the
    // real named tag is looked up on the message in the loop.
    struct Case {
        std::optional<Property> mark;
        bool expected;
    } cases[] = {
        {std::nullopt, false},
        {Property::String8(0, "Encrypt"), true},
        {Property::String8(0, "encrypt"), false},
        {Property::Unicode(0, u"Encrypt"), true},
        {Property::Unicode(0, u"ENCRYPT"), false},
    };
    for (const Case& c : cases) {
        auto message = Message({});
        if (c.mark) {
            ULONG tag = Named(message.Get(), PS_PUBLIC_STRINGS, u"EncryptFlag", PROP_TYPE(c.mark->tag));
            Property p = *c.mark;
            p.tag = tag;
            LPSPropValue value = mail::AllocateProperties({p});
            ASSERT_EQ(HrSetOneProp(message.Get(), value), S_OK);
            MAPIFreeBuffer(value);
        }
        EXPECT_EQ(OutlookMessage::IsMarkedForEncryption(message.Get()), c.expected);
        // Clearing also runs where no mark was set or where the text did not match, and must leave
        // the message unmarked in all cases.
        OutlookMessage::ClearMarkedForEncryption(message.Get());
        EXPECT_FALSE(OutlookMessage::IsMarkedForEncryption(message.Get()));
    }
}

TEST_F(OutlookMessageTest, HolderConstructorsKeepWhatTheyGetAndReportFailures)
{
    std::string id;
    auto message = Message({}, 0, &id);
    auto store = Store(0);
    // This callback has a real store and message to offer but returns E_FAIL. The holder must go
    // by the result and keep neither.
    ComPtr<IExchExtCallback> failing;
    ASSERT_EQ(FakeCallback::CreateInstance(nullptr, IID_IExchExtCallback, reinterpret_cast<void**>(&failing),
                                           store.Get(), static_cast<IMAPIProp*>(message.Get()), nullptr, E_FAIL),
              S_OK);
    // Here the call succeeds but there is no message, which the holder treats just like a failure.
    ComPtr<IExchExtCallback> noMessage;
    ASSERT_EQ(FakeCallback::CreateInstance(nullptr, IID_IExchExtCallback, reinterpret_cast<void**>(&noMessage),
                                           store.Get(), nullptr, nullptr, S_OK),
              S_OK);
    for (IExchExtCallback* callback : {failing.Get(), noMessage.Get(), static_cast<IExchExtCallback*>(nullptr)}) {
        OutlookMessage holder(callback);
        EXPECT_EQ(holder.result(), S_FALSE);
        EXPECT_EQ(holder.message(), nullptr);
        EXPECT_TRUE(holder.EntryID().empty());
        EXPECT_FALSE(holder.IsIMAP());
        // Saving with nothing held is no error: it replaces the constructor's S_FALSE with S_OK. A
        // result read after saveMode therefore says nothing about whether a message was obtained.
        holder.saveMode(KEEP_OPEN_READWRITE);
        EXPECT_EQ(holder.result(), S_OK);
    }
    ComPtr<IExchExtCallback> good;
    ASSERT_EQ(FakeCallback::CreateInstance(nullptr, IID_IExchExtCallback, reinterpret_cast<void**>(&good), store.Get(),
                                           static_cast<IMAPIProp*>(message.Get()), nullptr, S_OK),
              S_OK);
    {
        OutlookMessage holder(good.Get());
        EXPECT_EQ(holder.result(), S_OK);
        EXPECT_EQ(holder.message(), message.Get());
        EXPECT_EQ(holder.EntryID(), ToBytes(id));
    }
    // The cast selects the constructor that takes a message. A null one gives E_FAIL there, unlike
    // the S_FALSE of the callback constructor.
    OutlookMessage none(static_cast<IMessage*>(nullptr));
    EXPECT_EQ(none.result(), E_FAIL);
    EXPECT_EQ(none.message(), nullptr);
    EXPECT_FALSE(none.HasSignerInfo());
}

TEST_F(OutlookMessageTest, SaveModeKeepsObjectChangedUntilForced)
{
    std::string id;
    auto first = Message({Property::Long(0x0017, 0)}, 0, &id);
    // Two objects are open on one stored message. Once the first is saved, the second is out of
    // date, so its plain save is refused until FORCE_SAVE overwrites the other's version.
    auto second = Open(id);
    OutlookMessage a(first.Get()), b(second.Get());
    a.saveMode(KEEP_OPEN_READWRITE);
    EXPECT_EQ(a.result(), S_OK);
    b.saveMode(KEEP_OPEN_READWRITE);
    EXPECT_EQ(b.result(), MAPI_E_OBJECT_CHANGED);
    b.saveMode(FORCE_SAVE);
    EXPECT_EQ(b.result(), S_OK);
}

TEST_F(OutlookMessageTest, ImapAnswerComesThroughTheCallbackAndIsKeptPerStore)
{
    ComPtr<ManagerFactory> factory;
    using FactoryBase = platform::com::Object<ManagerFactory, IClassFactory>;
    // ManagerFactory declares the IClassFactory method CreateInstance, which hides the static
    // creator of the same name. Naming the base class reaches the static one.
    ASSERT_EQ(FactoryBase::CreateInstance(nullptr, IID_IClassFactory, reinterpret_cast<void**>(&factory)), S_OK);
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    DWORD cookie = 0;
    ASSERT_EQ(CoRegisterClassObject(CLSID_OlkAccountManager, factory.Get(), CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE,
                                    &cookie),
              S_OK);
    // The first uid belongs to neither store, the second to store 1. The search has to go on past
    // an account that does not match.
    g_imapUids = {std::string(16, '\x99'), std::string(16, '\x22')};
    g_accountManagers = 0;

    // A message over a storage has no store record key: false, and nothing is kept.
    LPMSGSESS msgSession = nullptr;
    ASSERT_EQ(OpenIMsgSession(nullptr, 0, &msgSession), S_OK);
    ComPtr<IStream> memory;
    ASSERT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, &memory), S_OK);
    LPSTORAGE storage = nullptr;
    ASSERT_EQ(HrIStorageFromStream(memory.Get(), nullptr, STGM_CREATE | STGM_READWRITE, &storage), S_OK);
    ComPtr<IMessage> inMemory;
    ASSERT_EQ(OpenIMsgOnIStg(msgSession, MAPIAllocateBuffer, MAPIAllocateMore, MAPIFreeBuffer, nullptr, nullptr,
                             storage, nullptr, 0, 0, &inMemory),
              S_OK);
    {
        // The session is supplied but no store, so a lookup would be possible. The missing record
        // key alone has to stop it, as there would be nothing to file the answer under.
        ComPtr<IExchExtCallback> callback;
        ASSERT_EQ(FakeCallback::CreateInstance(nullptr, IID_IExchExtCallback, reinterpret_cast<void**>(&callback),
                                               nullptr, static_cast<IMAPIProp*>(inMemory.Get()), session_.Get(), S_OK),
                  S_OK);
        OutlookMessage holder(callback.Get());
        EXPECT_FALSE(holder.IsIMAP());
        EXPECT_EQ(outlook::testing::ImapCacheSize(), 0u);
    }
    // The message lives on the storage, so it goes first, then the storage, then the message
    // session.
    inMemory = nullptr;
    storage->Release();
    CloseIMsgSession(msgSession);

    // Personal folders belong to the IMAP account, the mailbox does not.
    for (std::size_t store : {std::size_t{1}, std::size_t{0}}) {
        auto message = Message({}, store);
        ComPtr<IExchExtCallback> callback;
        ASSERT_EQ(FakeCallback::CreateInstance(nullptr, IID_IExchExtCallback, reinterpret_cast<void**>(&callback),
                                               Store(store).Get(), static_cast<IMAPIProp*>(message.Get()),
                                               session_.Get(), S_OK),
                  S_OK);
        OutlookMessage holder(callback.Get());
        EXPECT_EQ(holder.IsIMAP(), store == 1);
    }
    // The negative answer for store 0 is kept as well as the positive one for store 1, with one
    // account manager created for each.
    EXPECT_EQ(outlook::testing::ImapCacheSize(), 2u);
    EXPECT_EQ(g_accountManagers, 2);
    // A bare message of a known store answers from the cache, without asking again.
    OutlookMessage bare(Message({}, 1).Get());
    EXPECT_TRUE(bare.IsIMAP());
    EXPECT_EQ(g_accountManagers, 2);

    // The registration is withdrawn while COM is still initialised on this thread.
    ASSERT_EQ(CoRevokeClassObject(cookie), S_OK);
    CoUninitialize();
}

TEST_F(OutlookMessageTest, NamedPropertiesAreWrittenAndReadUnderTheRequestedType)
{
    auto message = Message({});
    MAPINAMEID name{const_cast<GUID*>(&PS_PUBLIC_STRINGS), MNID_STRING, {}};
    name.Kind.lpwstrName = const_cast<LPWSTR>(u"SignatureInfo");
    // Reading a name that the message does not know gives an empty string and must not register
    // the name.
    EXPECT_EQ(OutlookMessage::NamedPropertyStringFromMessage(message.Get(), &name, PT_STRING8), "");
    EXPECT_EQ(OutlookMessage::GetPropertyTagIDFromName(message.Get(), 0x8501, PT_LONG), 0u) << "unknown, not created";
    ULONG tag = OutlookMessage::NamedPropTag(message.Get(), &name, PT_STRING8);
    // 0x8000 is the first id of the named range, so the two lookups before this one registered
    // nothing. Asking again with another type keeps the id and changes only the type half of the
    // tag.
    EXPECT_EQ(tag, PROP_TAG(PT_STRING8, 0x8000));
    EXPECT_EQ(OutlookMessage::NamedPropTag(message.Get(), &name, PT_UNICODE), PROP_TAG(PT_UNICODE, 0x8000));

    EXPECT_TRUE(OutlookMessage::SetUserPropertyStringInMessage(u"SignatureInfo", message.Get(), "Signed by a"));
    // One stored value can be read as 8-bit or as wide text, and both give the same string. A type
    // that is not text gives an empty string, not a conversion.
    EXPECT_EQ(OutlookMessage::NamedPropertyStringFromMessage(message.Get(), &name, PT_STRING8), "Signed by a");
    EXPECT_EQ(OutlookMessage::NamedPropertyStringFromMessage(message.Get(), &name, PT_UNICODE), "Signed by a");
    EXPECT_EQ(OutlookMessage::NamedPropertyStringFromMessage(message.Get(), &name, PT_LONG), "");

    // The flag is stored as one of two words, and false writes the second word instead of removing
    // the property.
    OutlookMessage::SetStoredDecryptedFlagInMessage(message.Get(), true);
    EXPECT_EQ(Get(message.Get(), Named(message.Get(), PS_PUBLIC_STRINGS, u"KrStoredDecryptedFlag", PT_STRING8))->text,
              "storedDecrypted");
    OutlookMessage::SetStoredDecryptedFlagInMessage(message.Get(), false);
    EXPECT_EQ(Get(message.Get(), Named(message.Get(), PS_PUBLIC_STRINGS, u"KrStoredDecryptedFlag", PT_STRING8))->text,
              "storedEncrypted");

    // Tags come back in the order of the names and without a type. The first two names already
    // hold 0x8000 and 0x8001; "New" is registered by this call and gets 0x8002.
    std::shared_ptr<SPropTagArray> tags =
        OutlookMessage::PublicStringPropTags({u"SignatureInfo", u"KrStoredDecryptedFlag", u"New"}, message.Get());
    ASSERT_TRUE(tags);
    ASSERT_EQ(tags->cValues, 3u);
    EXPECT_EQ(tags->aulPropTag[0], PROP_TAG(PT_UNSPECIFIED, 0x8000));
    EXPECT_EQ(tags->aulPropTag[1], PROP_TAG(PT_UNSPECIFIED, 0x8001));
    EXPECT_EQ(tags->aulPropTag[2], PROP_TAG(PT_UNSPECIFIED, 0x8002));

    // The scripted failure is used up by one call, so it is armed again for the second function.
    // One reports false, the other an empty pointer, and neither throws.
    mail::FailNextCall("GetIDsFromNames", MAPI_E_CALL_FAILED);
    EXPECT_FALSE(OutlookMessage::SetUserPropertyStringInMessage(u"Other", message.Get(), "x"));
    mail::FailNextCall("GetIDsFromNames", MAPI_E_CALL_FAILED);
    EXPECT_FALSE(OutlookMessage::PublicStringPropTags({u"x"}, message.Get()));
}

TEST_F(OutlookMessageTest, UserPropertyWithANullInputWritesNothing)
{
    auto message = Message({});
    EXPECT_FALSE(OutlookMessage::SetUserPropertyStringInMessage(u"SignatureInfo", message.Get(), nullptr));
    EXPECT_FALSE(OutlookMessage::SetUserPropertyStringInMessage(nullptr, message.Get(), "x"));
    EXPECT_FALSE(OutlookMessage::SetUserPropertyStringInMessage(u"SignatureInfo", nullptr, "x"));
    // Looked up with flags 0, since the default of Named would create the very name whose absence
    // is being checked.
    EXPECT_EQ(Named(message.Get(), PS_PUBLIC_STRINGS, u"SignatureInfo", PT_STRING8, 0), 0u) << "no name was created";
    ULONG count = 0;
    LPSPropValue all = nullptr;
    ASSERT_EQ(message->GetProps(nullptr, 0, &count, &all), S_OK);
    // Ids from 0x8000 up are the named ones, so this shows that no named property was written
    // under any name.
    for (ULONG i = 0; i < count; ++i) EXPECT_LT(PROP_ID(all[i].ulPropTag), 0x8000u);
    MAPIFreeBuffer(all);
}

TEST_F(OutlookMessageTest, ReadersOfSingleProperties)
{
    auto mailbox =
        Message({Property::Unicode(0x0037, u"\u65e5\u672c"), Property::SysTime(0x0E06, 0x01D0000012345678ull),
                 Property::String8(0x0070, "topic"), Property::Long(0x0017, 1)});
    EXPECT_TRUE(OutlookMessage::MessageSupportsHTML(mailbox.Get()));
    EXPECT_TRUE(OutlookMessage::MessageSupportsUnicode(mailbox.Get()));
    EXPECT_EQ(OutlookMessage::SubjectFromMessage(mailbox.Get()), u"\u65e5\u672c");
    EXPECT_EQ(OutlookMessage::MessageDeliveryTimeFromMessage(mailbox.Get()), 0x01D0000012345678ull);
    EXPECT_EQ(OutlookMessage::StringPropertyFromMessage(mailbox.Get(), PROP_TAG(PT_STRING8, 0x0070)), "topic");
    // A property that exists but is not text gives an empty string. The next line asks for the
    // same id as binary and likewise gets nothing, as the stored value is a number.
    EXPECT_EQ(OutlookMessage::StringPropertyFromMessage(mailbox.Get(), PROP_TAG(PT_LONG, 0x0017)), "");
    EXPECT_EQ(OutlookMessage::BinaryProperty(mailbox.Get(), PROP_TAG(PT_BINARY, 0x0017)), Bytes());

    // A store without Unicode: the 8-bit subject in the message's code page.
    auto personal = Message({Property::String8(0x0037, "\x93\xfa\x96\x7b"), Property::Long(0x3FDE, 932)}, 1);
    EXPECT_FALSE(OutlookMessage::MessageSupportsHTML(personal.Get()));
    EXPECT_FALSE(OutlookMessage::MessageSupportsUnicode(personal.Get()));
    // Under code page 932 the bytes 93 FA and 96 7B are the characters U+65E5 and U+672C, the same
    // subject as in the mailbox message.
    EXPECT_EQ(OutlookMessage::SubjectFromMessage(personal.Get()), u"\u65e5\u672c");
    // This message has no delivery time, which reads as 0.
    EXPECT_EQ(OutlookMessage::MessageDeliveryTimeFromMessage(personal.Get()), 0u);

    // Named string properties read in the 8-bit form first, then the wide one.
    auto named = Message({});
    // Stores only the wide form of a named property, so the getters below have to use their second
    // attempt.
    auto set = [&](const GUID& guid, const char16_t* name, const char16_t* value) {
        Property p = Property::Unicode(0, value);
        p.tag = Named(named.Get(), guid, name, PT_UNICODE);
        LPSPropValue v = mail::AllocateProperties({p});
        ASSERT_EQ(HrSetOneProp(named.Get(), v), S_OK);
        MAPIFreeBuffer(v);
    };
    EXPECT_EQ(OutlookMessage::GetContentTypeNamedProperty(named.Get()), "");
    EXPECT_EQ(OutlookMessage::SavedSenderSMTPAddress(named.Get()), "");
    set(PS_INTERNET_HEADERS, u"Content-Type", u"multipart/signed");
    set(PS_PUBLIC_STRINGS, u"KROL2007_Sender_SMTP", u"a@example.test");
    EXPECT_EQ(OutlookMessage::GetContentTypeNamedProperty(named.Get()), "multipart/signed");
    EXPECT_EQ(OutlookMessage::SavedSenderSMTPAddress(named.Get()), "a@example.test");

    // The numbered property is absent at first; it is then set to a non-empty text, which makes
    // the message a voting response.
    EXPECT_FALSE(OutlookMessage::IsVotingResponse(named.Get()));
    MAPINAMEID verb{const_cast<GUID*>(&PSETID_Common), MNID_ID, {}};
    verb.Kind.lID = 0x8524;
    ULONG verbTag = OutlookMessage::NamedPropTag(named.Get(), &verb, PT_STRING8);
    SPropValue response{verbTag, 0, {}};
    response.Value.lpszA = const_cast<LPSTR>("Yes");
    ASSERT_EQ(HrSetOneProp(named.Get(), &response), S_OK);
    EXPECT_TRUE(OutlookMessage::IsVotingResponse(named.Get()));

    MAPINAMEID hide{const_cast<GUID*>(&PSETID_Common), MNID_ID, {}};
    hide.Kind.lID = 0x8514;
    // Creating the tag registers the number, so GetPropertyTagIDFromName, which never creates, now
    // finds the same tag.
    ULONG hideTag = OutlookMessage::NamedPropTag(named.Get(), &hide, PT_BOOLEAN);
    SPropValue hidden{hideTag, 0, {}};
    hidden.Value.b = 1;
    ASSERT_EQ(HrSetOneProp(named.Get(), &hidden), S_OK);
    EXPECT_EQ(OutlookMessage::GetPropertyTagIDFromName(named.Get(), 0x8514, PT_BOOLEAN), hideTag);
    // The property is removed, not set to false.
    OutlookMessage::RemoveHideAttachmentsPropFromMessage(named.Get());
    EXPECT_FALSE(Get(named.Get(), hideTag).has_value());
}

TEST_F(OutlookMessageTest, SignerInformationAndSelectionGoByEntryId)
{
    std::string id;
    auto message = Message({}, 0, &id);
    OutlookMessage holder(message.Get());
    EXPECT_FALSE(holder.HasSignerInfo());
    EXPECT_EQ(holder.SignerInfo().signer(), "unknown");
    // The holder already exists when the entry is added, so the signer is looked up by entry id on
    // each call and not fixed at construction. Before that, the signer reads "unknown".
    gGlobals.m_signerInfo.Set(ToBytes(id), SignerInfo(true, "s@example.test", "example.test", "valid"));
    EXPECT_TRUE(holder.HasSignerInfo());
    EXPECT_EQ(holder.SignerInfo().district(), "example.test");
    // The signer table is global and TearDown does not clear it, so the entry is taken out here.
    gGlobals.m_signerInfo.Erase(ToBytes(id));

    EXPECT_FALSE(holder.IsSelectedMessage());
    gGlobals.SetSelectedEntryId(ToBytes(id));
    EXPECT_TRUE(holder.IsSelectedMessage());
    Bytes longer = ToBytes(id);
    // The longer id agrees in every byte of the real one, so comparing only over the shorter
    // length would wrongly match.
    longer.push_back(0);
    gGlobals.SetSelectedEntryId(longer);
    EXPECT_FALSE(holder.IsSelectedMessage()) << "equal in length too";
    EXPECT_EQ(holder.StoreRecordKey(), OutlookMessage::BinaryProperty(Store(0).Get(), PR_STORE_RECORD_KEY));
}

TEST_F(OutlookMessageTest, EditorTypeComesFromTheActiveInspector)
{
    // No application gives 0, while an application without an open inspector gives 4. Callers can
    // tell the two situations apart.
    EXPECT_EQ(OutlookMessage::MessageEditorType(), 0) << "no application";
    ComPtr<IDispatch> none;
    ASSERT_EQ(
        FakeApplication::CreateInstance(nullptr, IID_IDispatch, reinterpret_cast<void**>(&none), std::optional<LONG>()),
        S_OK);
    gGlobals.m_application = none;
    EXPECT_EQ(OutlookMessage::MessageEditorType(), 4) << "no active inspector";
    ComPtr<IDispatch> html;
    ASSERT_EQ(FakeApplication::CreateInstance(nullptr, IID_IDispatch, reinterpret_cast<void**>(&html),
                                              std::optional<LONG>(2)),
              S_OK);
    gGlobals.m_application = html;
    // The inspector's own editor type is passed on unchanged.
    EXPECT_EQ(OutlookMessage::MessageEditorType(), 2);
}

TEST_F(OutlookMessageTest, NullMessagesGiveTheEmptyAnswers)
{
    // A typed null lets overloaded functions resolve without a cast at each call.
    IMessage* none = nullptr;
    MAPINAMEID name{const_cast<GUID*>(&PS_PUBLIC_STRINGS), MNID_STRING, {}};
    name.Kind.lpwstrName = const_cast<LPWSTR>(u"x");
    // The functions that return an HRESULT answer E_POINTER, whereas unicodePropData turns the
    // same condition into an exception.
    EXPECT_EQ(OutlookMessage::SetPropFromStream(none, nullptr, 0, PR_BODY_W, true), E_POINTER);
    EXPECT_EQ(OutlookMessage::StreamWrite(nullptr, nullptr, 0), E_POINTER);
    EXPECT_THROW(OutlookMessage::unicodePropData(none, u"", 0), OutlookMessageException);
    EXPECT_EQ(OutlookMessage::StringFromStream(nullptr), "");
    EXPECT_EQ(OutlookMessage::UnicodeStringFromStream(nullptr), u"");
    EXPECT_EQ(OutlookMessage::PropertyStringFromMessage(none, PR_BODY_W), "");
    EXPECT_EQ(OutlookMessage::UnicodePropertyStringFromMessage(none), u"");
    EXPECT_TRUE(OutlookMessage::BinaryProperty(nullptr, PR_ENTRYID).empty());
    EXPECT_EQ(OutlookMessage::StringPropertyFromMessage(nullptr, PR_SUBJECT_A), "");
    EXPECT_TRUE(OutlookMessage::EntryIDFromMessage(none).empty());
    EXPECT_FALSE(OutlookMessage::MessageSupportsHTML(none));
    EXPECT_FALSE(OutlookMessage::MessageSupportsUnicode(none));
    EXPECT_EQ(OutlookMessage::CodepageFromMessage(none), GetACP());
    // The setters that return nothing have no result to check; the point of calling them here is
    // that they come back without touching the null message.
    OutlookMessage::SetCodepageInMessage(1252, none);
    EXPECT_EQ(OutlookMessage::FormatFromMessage(none), OLMF_NULL);
    OutlookMessage::SetFormatInMessage(none, OLMF_HTML);
    EXPECT_EQ(OutlookMessage::MessageDeliveryTimeFromMessage(none), 0u);
    EXPECT_EQ(OutlookMessage::SubjectFromMessage(none), u"");
    EXPECT_EQ(OutlookMessage::NamedPropTag(nullptr, &name, PT_STRING8), 0u);
    // The name pointer may be null as well, here with a valid message.
    EXPECT_EQ(OutlookMessage::NamedPropTag(Message({}).Get(), nullptr, PT_STRING8), 0u);
    EXPECT_EQ(OutlookMessage::GetPropertyTagIDFromName(nullptr, 0x8514, PT_BOOLEAN), 0u);
    EXPECT_FALSE(OutlookMessage::PublicStringPropTags({u"x"}, nullptr));
    EXPECT_EQ(OutlookMessage::NamedPropertyStringFromMessage(none, &name, PT_STRING8), "");
    EXPECT_FALSE(OutlookMessage::SetNamedPropertyStringToMessage("x", none, &name));
    OutlookMessage::SetStoredDecryptedFlagInMessage(none, true);
    EXPECT_FALSE(OutlookMessage::IsMarkedForEncryption(none));
    EXPECT_EQ(OutlookMessage::EncryptFlagTag(none), 0u);
    OutlookMessage::ClearMarkedForEncryption(none);
    EXPECT_FALSE(OutlookMessage::IsVotingResponse(none));
    EXPECT_EQ(OutlookMessage::GetContentTypeNamedProperty(none), "");
    EXPECT_EQ(OutlookMessage::SavedSenderSMTPAddress(none), "");
    OutlookMessage::RemoveHideAttachmentsPropFromMessage(none);
}

}  // namespace
