// The read path against a played reading window: the overwrite of a message with its decrypted
// form, and OnRead's decisions over a recording session's decryptor.
#include <gtest/gtest.h>

#include "baselib/KrBase.h"
#include "outlook/ConversationIndex.h"
#include "outlook/KrGlobals.h"
#include "outlook/KrUtils.h"
#include "outlook/OutlookMessage.h"
#include "outlook/ReadPath.h"
#include "outlook/StoreEncrypted.h"
#include "platform/kernel.h"
#include "platform/registry.h"
#include "read_fixture.h"

namespace {

using namespace outlook::testing;

// Plays a protected message through the read path and checks what the open message and the store
// hold afterwards. Helpers read bodies, attachments and named properties back through MAPI into
// plain values that the tables can compare. OverwriteTest hands a scripted decrypted form straight
// to the overwrite, while OnReadTest installs the extension on a fake reading window and raises
// OnRead. Both rely on process-wide state (the globals, the scripts, the decryption cache and the
// signer entries), so scripts are set before the call and entries are erased after it.
constexpr ULONG kHtmlStore = STORE_HTML_OK | STORE_UNICODE_OK | STORE_RTF_OK;
const std::string kCipher = "<html>cipher</html>";

// Builds the property row of one attachment. The hidden property is left out when not asked for,
// so the read back has to treat a missing property as visible.
PropertyRow File(const std::u16string& name, const std::string& data, bool hidden = false)
{
    PropertyRow row{Property::Long(PROP_ID(PR_ATTACH_METHOD), ATTACH_BY_VALUE),
                    Property::Unicode(PROP_ID(PR_ATTACH_LONG_FILENAME_W), name),
                    Property::Binary(PROP_ID(PR_ATTACH_DATA_BIN), data)};
    if (hidden) row.push_back(Property::Boolean(PROP_ID(PR_ATTACHMENT_HIDDEN), true));
    return row;
}

// Equality covers the name, the data and both flags, so comparing lists also checks whether an
// attachment is hidden and marked.
struct Attachment {
    std::u16string name;
    std::string data;
    bool hidden = false;
    bool marked = false;
    friend bool operator==(const Attachment&, const Attachment&) = default;
};
std::ostream& operator<<(std::ostream& out, const Attachment& a)
{
    return out << KrBase::UTF8StringFromW(a.name) << "=" << a.data << (a.hidden ? " hidden" : "")
               << (a.marked ? " marked" : "");
}

// Lists the attachments in table order. Failing to get the table gives an empty list, and an
// attachment that cannot be opened is skipped, so tests compare with a full expected list and not
// just a count.
std::vector<Attachment> Attachments(IMessage* message)
{
    std::vector<Attachment> out;
    ComPtr<IMAPITable> table;
    if (FAILED(message->GetAttachmentTable(0, &table))) return out;
    // The attachment number is the one column needed: it is the key for OpenAttach, and the other
    // properties are read from the opened object.
    SizedSPropTagArray(1, columns) = {1, {PR_ATTACH_NUM}};
    LPSRowSet rows = nullptr;
    if (FAILED(HrQueryAllRows(table.Get(), reinterpret_cast<LPSPropTagArray>(&columns), nullptr, nullptr, 0, &rows)))
        return out;
    for (ULONG i = 0; i < rows->cRows; ++i) {
        ComPtr<IAttach> attachment;
        if (FAILED(message->OpenAttach(static_cast<ULONG>(rows->aRow[i].lpProps[0].Value.l), nullptr, MAPI_BEST_ACCESS,
                                       &attachment)))
            continue;
        Attachment a;
        LPSPropValue value = nullptr;
        if (SUCCEEDED(HrGetOneProp(attachment.Get(), PR_ATTACH_LONG_FILENAME_W, &value)))
            a.name = reinterpret_cast<const char16_t*>(value->Value.lpszW);
        MAPIFreeBuffer(value);
        // Cleared after each free, so that a read which fails without setting the pointer cannot
        // lead to the same buffer being freed twice.
        value = nullptr;
        if (SUCCEEDED(HrGetOneProp(attachment.Get(), PR_ATTACH_DATA_BIN, &value)))
            a.data.assign(reinterpret_cast<const char*>(value->Value.bin.lpb), value->Value.bin.cb);
        MAPIFreeBuffer(value);
        value = nullptr;
        if (SUCCEEDED(HrGetOneProp(attachment.Get(), PR_ATTACHMENT_HIDDEN, &value))) a.hidden = value->Value.b != 0;
        MAPIFreeBuffer(value);
        a.marked = OutlookMessage::IsOrvantaAttachment(attachment.Get());
        out.push_back(a);
    }
    // FreeProws releases the rows together with their property arrays, which a plain
    // MAPIFreeBuffer on the set would leave behind.
    FreeProws(rows);
    return out;
}

std::string PublicString(IMessage* message, const char16_t* name)
{
    GUID set = PS_PUBLIC_STRINGS;
    MAPINAMEID id{&set, MNID_STRING, {}};
    // The MAPI structure takes a non-const pointer, though the name is used just for the lookup.
    id.Kind.lpwstrName = const_cast<LPWSTR>(name);
    return OutlookMessage::NamedPropertyStringFromMessage(message, &id, PT_STRING8);
}

LONG Cpid(IMessage* message)
{
    LPSPropValue value = nullptr;
    // The value -1 stands for a message without a code page and differs from every code page the
    // tables expect.
    LONG cpid = -1;
    if (SUCCEEDED(HrGetOneProp(message, PR_INTERNET_CPID, &value))) cpid = value->Value.l;
    MAPIFreeBuffer(value);
    return cpid;
}

std::string Html(IMessage* message)
{
    return OutlookMessage::HTMLBodyFromMessage(message, nullptr, nullptr);
}
// The property holds compressed RTF, so it is unpacked first to let a test search for readable
// text.
std::string Rtf(IMessage* message)
{
    std::string raw;
    mail::DecompressRtf(OutlookMessage::PropertyStringFromMessage(message, PR_RTF_COMPRESSED), &raw);
    return raw;
}

const Attachment kCarrier{u"message_qln.html", "<html>qln</html>"};
// The carrier as a decryption that keeps it leaves it: same name and data, but hidden and marked
// as the add-in's own.
const Attachment kHiddenCarrier{u"message_qln.html", "<html>qln</html>", true, true};
const Attachment kA{u"a.txt", "alpha"}, kB{u"b.bin", "beta"};

class OverwriteTest : public ReadPathTest {
protected:
    // A message as it arrives encrypted: cipher HTML with one visible carrier. Its code page,
    // 20127, is neither of the two the overwrite sets (65001 and 1252), so an unchanged value can
    // be told from a rewritten one.
    ComPtr<IMessage> Protected(std::string* id = nullptr)
    {
        return Message(kHtmlStore,
                       {Property::Long(PROP_ID(PR_MSG_EDITOR_FORMAT), OLMF_HTML),
                        Property::Binary(PROP_ID(PR_HTML), kCipher), Property::Long(PROP_ID(PR_INTERNET_CPID), 20127)},
                       id, {File(kCarrier.name, kCarrier.data)});
    }
};

TEST_F(OverwriteTest, BodyAndAttachmentsByFormatAndOverwriteFlag)
{
    // Contains "<", "&", quotes and a letter outside ASCII, so both the HTML escaping and the
    // character conversion show in the result.
    const std::u16string text = u"1 < 2 & \"x\" \u00e9";
    const std::string utf8 = KrBase::UTF8StringFromW(text);
    struct Case {
        const char* name;
        std::optional<std::u16string> format;
        int level;
        // An empty string means that the message must have no body of that kind, so a leftover
        // cipher body fails the case.
        std::string html, plain, rtf;
        int editor;
        LONG cpid;
    } cases[] = {
        {"html", u"text/html", 8, utf8, "", "", OLMF_HTML, 65001},
        {"text at level 7", u"text/plain", 7, "", utf8, "", OLMF_TEXT, 65001},
        // Older clients get a page: the sender's text stays text.
        {"text at level 6", u"text/plain", 6,
         "<html>\n<head><META HTTP-EQUIV=\"Content-Type\" CONTENT=\"text/html; charset=utf-8\"></head>\n<body>\n"
         "<pre>\n1 &lt; 2 &amp; \"x\" \xC3\xA9\n</pre>\n</body>\n</html>\n",
         "", "", OLMF_HTML, 65001},
        {"rtf", u"text/rtf", 8, "", "", KrBase::AStringFromW(text), OLMF_TEXT, 1252},
        {"format in another letter case", u"Text/HTML", 8, kCipher, "", "", OLMF_HTML, 20127},
        {"no format", std::nullopt, 8, kCipher, "", "", OLMF_HTML, 20127},
    };
    for (const Case& c : cases) {
        for (bool overwrite : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (overwrite ? ", overwrite" : ", keep"));
            // The level is a global that the overwrite reads; it decides whether plain text stays
            // text (7) or is wrapped in an HTML page (6).
            gGlobals.m_versionLevel = c.level;
            gDecrypted.format = c.format;
            gDecrypted.body = text;
            ComPtr<IMessage> message = Protected();
            OutlookMessage::OverwriteMessageWithDecryptedMessage(message.Get(), Decrypted().Get(), overwrite);
            EXPECT_EQ(Html(message.Get()), c.html);
            EXPECT_EQ(KrBase::UTF8StringFromW(OutlookMessage::UnicodeTextBodyFromMessage(message.Get())), c.plain);
            // Compares two booleans. With expected RTF, its text must be found. With none, the
            // search is for "\x01", which must not be found, because searching for an empty string
            // would always succeed.
            EXPECT_EQ(Rtf(message.Get()).find(c.rtf.empty() ? "\x01" : c.rtf) != std::string::npos, !c.rtf.empty());
            EXPECT_EQ(OutlookMessage::FormatFromMessage(message.Get()), c.editor);
            // Follows the body that was written: 65001 for HTML and text, 1252 for RTF. A format
            // that is not recognised leaves the body alone and 20127 with it.
            EXPECT_EQ(Cpid(message.Get()), c.cpid);
            std::vector<Attachment> expected{kA, kB};
            // Keeping the original adds the hidden carrier ahead of the new files; overwriting
            // drops it. The attachments are replaced even in the rows where the format is unknown
            // and the body stays.
            if (!overwrite) expected.insert(expected.begin(), kHiddenCarrier);
            EXPECT_EQ(Attachments(message.Get()), expected);
        }
    }
}

TEST_F(OverwriteTest, AnAttachmentThatCannotBeHadIsLeftOut)
{
    // The failing item is in the middle, so the test tells skipping one attachment from stopping
    // at the first failure.
    gDecrypted.attachments = {{u"a.txt", "alpha"}, {u"!", ""}, {u"c.txt", "gamma"}};
    ComPtr<IMessage> message = Protected();
    OutlookMessage::OverwriteMessageWithDecryptedMessage(message.Get(), Decrypted().Get(), true);
    EXPECT_EQ(Attachments(message.Get()), (std::vector<Attachment>{kA, {u"c.txt", "gamma"}}));
    // No decrypted form changes nothing.
    ComPtr<IMessage> untouched = Protected();
    OutlookMessage::OverwriteMessageWithDecryptedMessage(untouched.Get(), nullptr, true);
    EXPECT_EQ(Attachments(untouched.Get()), std::vector<Attachment>{kCarrier});
}

TEST_F(OverwriteTest, SignatureTextFromLevelEightAndTheConversationMark)
{
    // Makes the policy report secure conversations as on, which the conversation mark checked
    // below needs.
    gDecryptor.secureConversations = true;
    struct Case {
        const char* name;
        int level;
        bool valid;
        std::string text;
    } cases[] = {
        {"valid", 8, true, "Signed by alice@example.test (Authenticated by Example District)\nGood"},
        {"not valid", 8, false,
         "Signed by alice@example.test (Authenticated by Example District)\nInvalid Signature.  Tampered"},
        {"level 7", 7, true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        gGlobals.m_versionLevel = c.level;
        std::string id;
        ComPtr<IMessage> message = Protected(&id);
        // The signature text is taken from this entry, found by entry id, and not from the
        // temporary message: "Tampered" appears although the decrypted form says "Good". It
        // therefore has to be set before the overwrite.
        gGlobals.m_signerInfo.Set(
            OutlookMessage::EntryIDFromMessage(message.Get()),
            SignerInfo(c.valid, "alice@example.test", "Example District", c.valid ? "Good" : "Tampered"));
        OutlookMessage::OverwriteMessageWithDecryptedMessage(message.Get(), Decrypted().Get(), true);
        EXPECT_EQ(PublicString(message.Get(), u"SignatureInfo"), c.text);
        // A new MAPI conversation index has 22 bytes, which leaves 5 for the mark. It is expected
        // at level 7 too, where no signature text is written.
        EXPECT_EQ(ConversationIndex(message.Get()).size(), 27u);  // a new index and the mark
        // The signer entries are global and would outlive the message.
        gGlobals.m_signerInfo.Erase(OutlookMessage::EntryIDFromMessage(message.Get()));
    }
}

// ---------------------------------------------------------------------------------------------

class OnReadTest : public OverwriteTest {
protected:
    void SetUp() override
    {
        // The base SetUp resets gDecrypted, so the signature code below would be lost if it were
        // set earlier.
        OverwriteTest::SetUp();
        gGlobals.m_versionLevel = 8;
        gDecrypted.signatureCode = 1;
    }
    void TearDown() override
    {
        // The switch is process-wide; clearing it here keeps a test that stopped early from
        // turning reading off for the next one.
        ClearOnReadDisabled();
        gGlobals.m_signerInfo.Erase(entryId_);
        OverwriteTest::TearDown();
    }
    ComPtr<IExchExtCallback> Callback(IMessage* message)
    {
        ComPtr<IExchExtCallback> callback;
        EXPECT_EQ(FakeCallback::CreateInstance(nullptr, IID_IExchExtCallback, reinterpret_cast<void**>(&callback),
                                               nullptr, message, session_.Get(), S_OK),
                  S_OK);
        return callback;
    }
    // A reading window (context 7 unless said) over the message; OnRead's answer.
    HRESULT Read(IMessage* message, ULONG context = EECONTEXT_READNOTEMESSAGE, bool withCallback = true)
    {
        // Kept for the checks after the call and for TearDown. A test that reads several messages
        // has the id of the last one here.
        entryId_ = OutlookMessage::EntryIDFromMessage(message);
        ComPtr<IExchExtCallback> callback = Callback(message);
        IExchExt* ext = KrExtensionEntryPoint();
        // Install comes before OnRead because it tells the extension its context, on which
        // OnRead's decision depends.
        ext->Install(callback.Get(), context, 0);
        IExchExtMessageEvents* events = nullptr;
        ext->QueryInterface(IID_IExchExtMessageEvents, reinterpret_cast<void**>(&events));
        // Install always got the callback; a null is passed just here, to play an event that
        // arrives without one.
        const HRESULT hr = events->OnRead(withCallback ? callback.Get() : nullptr);
        // The queried interface holds its own reference, so both it and the extension have to be
        // released.
        events->Release();
        ext->Release();
        return hr;
    }
    void SetDword(HKEY hive, DWORD value)
    {
        HKEY key = nullptr;
        // Creates the key if it is missing and opens it otherwise, so the helper can be called
        // again to change the value.
        ASSERT_EQ(
            RegCreateKeyExW(hive, u"Software\\Orvanta\\KrOutlook", 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr),
            ERROR_SUCCESS);
        RegSetValueExW(key, u"flagSupport", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
        RegCloseKey(key);
    }
    // Checks body and attachments together; the carrier must also be visible and unmarked, since
    // hiding it would already be a change.
    bool Untouched(IMessage* message)
    {
        return Html(message) == kCipher && Attachments(message) == std::vector{kCarrier};
    }

    OutlookMessage::Bytes entryId_;
};

TEST_F(OnReadTest, ResultsByStore)
{
    const std::string clear = "<html><body>clear</body></html>";
    struct Case {
        const char* name;
        // In order of the numbers: 0 is invalid, 1 shows the message for this reading, 2 decrypts
        // it for good, and 3 leaves it undecrypted.
        LONG result;
        bool imap;
        bool shown;                      // the open message shows the decrypted form
        std::vector<Attachment> opened;  // its attachments
        std::string flag;                // the stored-decrypted mark
        // Whether the store copy changes too. Just the permanent result outside IMAP does this; on
        // IMAP the decrypted form is shown but neither saved nor flagged.
        bool saved;
    } cases[] = {
        {"temporary", 1, false, true, {kHiddenCarrier, kA, kB}, "storedEncrypted", false},
        {"permanent", 2, false, true, {kA, kB}, "storedDecrypted", true},
        {"temporary, imap", 1, true, true, {kHiddenCarrier, kA, kB}, "", false},
        {"permanent, imap", 2, true, true, {kA, kB}, "", false},
        {"undecrypted", 3, false, false, {kCarrier}, "", false},
        {"undecrypted, imap", 3, true, false, {kCarrier}, "", false},
        {"invalid", 0, false, false, {kCarrier}, "", false},
        {"invalid, imap", 0, true, false, {kCarrier}, "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DecryptionCache::Clear();
        gDecryptor.result = c.result;
        std::string id;
        ComPtr<IMessage> message = Protected(&id);
        if (c.imap) {
            // The store is recognised by its record key, so the key is read from the message and
            // registered as IMAP before OnRead looks at it.
            const OutlookMessage::Bytes key = OutlookMessage::BinaryProperty(message.Get(), PR_STORE_RECORD_KEY);
            SetImapStore(std::string(key.begin(), key.end()), true);
        }
        // A stale entry of the message goes unless the decryption gives a new one.
        gGlobals.m_signerInfo.Set(OutlookMessage::EntryIDFromMessage(message.Get()), SignerInfo());
        // S_FALSE is expected for every result, so the answer alone does not tell whether anything
        // was decrypted.
        EXPECT_EQ(Read(message.Get()), S_FALSE);
        EXPECT_EQ(gDecryptor.calls, 1);
        // Reset so that each case expects exactly one call of its own.
        gDecryptor.calls = 0;
        EXPECT_EQ(Html(message.Get()), c.shown ? clear : kCipher);
        EXPECT_EQ(Attachments(message.Get()), c.opened);
        EXPECT_EQ(PublicString(message.Get(), u"KrStoredDecryptedFlag"), c.flag);
        // Opened again by id to see what was really saved; the open message may hold changes that
        // never reached the store.
        ComPtr<IMessage> stored = Open(id);
        EXPECT_EQ(Html(stored.Get()), c.saved ? clear : kCipher);
        EXPECT_EQ(PublicString(stored.Get(), u"KrStoredDecryptedFlag"), c.saved ? c.flag : "");
        // Stops the test on a mismatch, since the lookups below need the entry. The empty entry
        // set above has to be gone for results 0 and 3.
        ASSERT_EQ(gGlobals.m_signerInfo.Contains(entryId_), c.shown);
        if (c.shown) {
            EXPECT_TRUE(gGlobals.m_signerInfo.Find(entryId_).valid());
            EXPECT_EQ(gGlobals.m_signerInfo.Find(entryId_).signer(), "alice@example.test");
        }
        // Otherwise the later cases without IMAP could still be taken for IMAP messages.
        if (c.imap) ClearImapCache();
    }
}

TEST_F(OnReadTest, ASaveThatFindsTheMessageChangedIsForced)
{
    gDecrypted.attachments.clear();  // the message's save is the first
    std::string id;
    ComPtr<IMessage> message = Protected(&id);
    // Fails just the next SaveChanges. With no attachments to save before it, that is the
    // message's own save.
    mail::FailNextCall("SaveChanges", MAPI_E_OBJECT_CHANGED);
    EXPECT_EQ(Read(message.Get()), S_FALSE);
    // The first save failed, so the clear text can be in the store only if the save was tried
    // again and went through.
    EXPECT_EQ(Html(Open(id).Get()), "<html><body>clear</body></html>");
}

TEST_F(OnReadTest, AMessageShownForThisReadingOnlyIsPreparedForItsRestore)
{
    StoreEncrypted watcher(session_.Get());
    // The read path reaches the watcher through this global instance. It is a local object, so the
    // instance is set back to null before the test ends.
    StoreEncrypted::SetInstance(&watcher);
    for (LONG result :
         {DECRYPT_RESULT_VIEW_DECRYPTED_MESSAGE_PERMANENT, DECRYPT_RESULT_VIEW_DECRYPTED_MESSAGE_TEMPORARY}) {
        SCOPED_TRACE(result);
        DecryptionCache::Clear();
        gDecryptor.result = result;
        std::string id;
        ComPtr<IMessage> message = Protected(&id);
        EXPECT_EQ(Read(message.Get()), S_FALSE);
        const bool temporary = result == DECRYPT_RESULT_VIEW_DECRYPTED_MESSAGE_TEMPORARY;
        // The id marks a message whose decrypted form must not stay in the store, so a permanent
        // decryption leaves none.
        EXPECT_EQ(StoreEncrypted::DecryptionIDFromMessage(message.Get()).empty(), !temporary);
        EXPECT_EQ(StoreEncrypted::PreparedCount(), temporary ? 1u : 0u);
        // Still one on the second pass, as a further message from the same store adds no second
        // watch.
        EXPECT_EQ(watcher.WatchedStores(), 1u);
        if (!temporary) continue;
        // The item is saved as it is shown: the store holds the encrypted form again.
        ASSERT_EQ(message->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
        // Read from the store, because the restore happens as the item is saved.
        ComPtr<IMessage> stored = Open(id);
        EXPECT_EQ(Html(stored.Get()), kCipher);
        EXPECT_EQ(Attachments(stored.Get()), std::vector{kCarrier});
        // The prepared entry is used up by the save, so the count returns to 0.
        EXPECT_EQ(StoreEncrypted::PreparedCount(), 0u);
    }
    StoreEncrypted::SetInstance(nullptr);
}

TEST_F(OnReadTest, DecryptsOncePerMessage)
{
    // A temporary result leaves the store encrypted, so opening the message again really does need
    // a decrypted form from somewhere.
    gDecryptor.result = DECRYPT_RESULT_VIEW_DECRYPTED_MESSAGE_TEMPORARY;
    std::string id;
    ComPtr<IMessage> first = Protected(&id);
    EXPECT_EQ(Read(first.Get()), S_FALSE);
    // Opened again from the store (still encrypted there): shown from the kept decision.
    ComPtr<IMessage> again = Open(id);
    EXPECT_EQ(Read(again.Get()), S_FALSE);
    // Still one after two readings: the second used the cached decision and did not ask the
    // decryptor.
    EXPECT_EQ(gDecryptor.calls, 1);
    EXPECT_EQ(Html(again.Get()), "<html><body>clear</body></html>");
    // The cast gives null for a missing entry as well as for one of another type, and the
    // assertion stops the test in both cases.
    auto context = std::dynamic_pointer_cast<ReadDecryptionContext>(DecryptionCache::FindDecryptionContext(entryId_));
    ASSERT_TRUE(context);
    EXPECT_EQ(context->result(), DECRYPT_RESULT_VIEW_DECRYPTED_MESSAGE_TEMPORARY);
    // The open message, now showing its hidden carrier, is left alone.
    EXPECT_EQ(Read(first.Get()), S_FALSE);
    EXPECT_EQ(gDecryptor.calls, 1);
}

TEST_F(OnReadTest, MessagesThatAreLeftAlone)
{
    // Already decrypted for reading: the decryption id says so.
    ComPtr<IMessage> shown = Protected();
    {
        GUID set = platform::MakeGuid("{91B37484-066A-431C-B889-CBACE3827B30}");
        MAPINAMEID name{&set, MNID_STRING, {}};
        name.Kind.lpwstrName = const_cast<LPWSTR>(u"KrMDecryptionID");
        // The property needs no matching cache entry: its presence is enough to have the message
        // left alone.
        ASSERT_TRUE(OutlookMessage::SetNamedPropertyStringToMessage("aWQ", shown.Get(), &name));
    }
    EXPECT_EQ(Read(shown.Get()), S_FALSE);
    EXPECT_TRUE(Untouched(shown.Get()));
    // A hidden carrier: decrypted already.
    ComPtr<IMessage> hidden = Message(kHtmlStore, {Property::Binary(PROP_ID(PR_HTML), kCipher)}, nullptr,
                                      {File(kCarrier.name, kCarrier.data, true)});
    // This message carries no decryption id, so the hidden carrier by itself marks it as
    // decrypted.
    EXPECT_EQ(Read(hidden.Get()), S_FALSE);
    // Quiet ends: reading switched off, another context, no callback.
    ComPtr<IMessage> message = Protected();
    ComPtr<IExchExtCallback> callback = Callback(message.Get());
    IExchExt* ext = KrExtensionEntryPoint();
    ext->Install(callback.Get(), EECONTEXT_READNOTEMESSAGE, 0);
    IExchExtMessageEvents* events = nullptr;
    ext->QueryInterface(IID_IExchExtMessageEvents, reinterpret_cast<void**>(&events));
    // Thrown after Install and before OnRead, which is why the steps of Read are written out here:
    // an installed extension must obey it too.
    SetOnReadDisabled();
    EXPECT_EQ(events->OnRead(callback.Get()), S_FALSE);
    ClearOnReadDisabled();
    events->Release();
    ext->Release();
    EXPECT_EQ(Read(message.Get(), EECONTEXT_SENDNOTEMESSAGE), S_FALSE);
    // The context is the right one here, so the missing callback is what ends the call.
    EXPECT_EQ(Read(message.Get(), EECONTEXT_READNOTEMESSAGE, false), S_FALSE);
    EXPECT_TRUE(Untouched(message.Get()));
    // Another reader holds the decryption mutex: nothing is touched.
    HANDLE other = CreateMutexA(nullptr, TRUE, "Global\\e15acd71-3a9b-4db3-873c-be443e4b155e");
    ASSERT_NE(other, nullptr);
    // S_OK instead of the usual S_FALSE sets this case apart from the quiet ends above.
    EXPECT_EQ(Read(message.Get()), S_OK);
    ReleaseMutex(other);
    // Release gives up the ownership and closing drops this handle, so the named mutex no longer
    // stands in the way of the next reading.
    CloseHandle(other);
    EXPECT_TRUE(Untouched(message.Get()));
    // Covers every reading so far: none of them got as far as the decryptor.
    EXPECT_EQ(gDecryptor.calls, 0);
    // With the mutex gone the message is read.
    EXPECT_EQ(Read(message.Get()), S_FALSE);
    EXPECT_EQ(gDecryptor.calls, 1);
}

TEST_F(OnReadTest, FlagSupportSwitchesDecryptionOffForTheProcess)
{
    // The value in either hive is enough on its own to switch decryption off.
    for (HKEY hive : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE}) {
        // The setting is remembered for the process, so without the reset the second hive would be
        // judged by what the first one gave.
        KrExtension::ResetProcessState();
        SetDword(hive, 1);
        ComPtr<IMessage> message = Protected();
        EXPECT_EQ(Read(message.Get()), S_FALSE);
        // Shows that the earlier value is still in force, and leaves this hive at 0 so that the
        // next pass depends on the other hive alone.
        SetDword(hive, 0);
        EXPECT_EQ(Read(message.Get()), S_FALSE);  // read once per process
        EXPECT_TRUE(Untouched(message.Get()));
        EXPECT_EQ(gDecryptor.calls, 0);
    }
    KrExtension::ResetProcessState();
    ComPtr<IMessage> message = Protected();
    EXPECT_EQ(Read(message.Get()), S_FALSE);
    // Both hives hold 0 by now, and after the reset the fresh look at the registry lets the
    // message through.
    EXPECT_EQ(gDecryptor.calls, 1);
}

TEST_F(OnReadTest, SignatureCodesAndAFailingDecryptor)
{
    gDecrypted.signatureCode = 2;
    ComPtr<IMessage> message = Protected();
    EXPECT_EQ(Read(message.Get()), S_FALSE);
    ASSERT_TRUE(gGlobals.m_signerInfo.Contains(entryId_));
    // A bad signature still leaves an entry with signer details, so the reader can be told who the
    // message claims to be from; just its validity is false.
    EXPECT_FALSE(gGlobals.m_signerInfo.Find(entryId_).valid());
    EXPECT_EQ(gGlobals.m_signerInfo.Find(entryId_).district(), "Example District");
    gGlobals.m_signerInfo.Erase(entryId_);

    // Not signed: no entry.
    gDecrypted.signatureCode = 0;
    ComPtr<IMessage> unsigned_ = Protected();
    EXPECT_EQ(Read(unsigned_.Get()), S_FALSE);
    // No entry is different from an invalid one: it says that the message was not signed.
    EXPECT_FALSE(gGlobals.m_signerInfo.Contains(entryId_));

    gDecryptor.hr = E_ACCESSDENIED;
    ComPtr<IMessage> failed = Protected();
    // A decryptor failure ends quietly with the usual answer, and the message keeps its encrypted
    // form.
    EXPECT_EQ(Read(failed.Get()), S_FALSE);
    EXPECT_TRUE(Untouched(failed.Get()));
    // A failure is not kept as a decision, so nothing cached stands in for an answer the decryptor
    // never gave.
    EXPECT_FALSE(DecryptionCache::FindDecryptionContext(entryId_));
}

}  // namespace
