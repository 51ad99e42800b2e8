// The add-in's composed message through its COM interfaces, over store messages, and from a
// worker thread through a marshalled pointer.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "../../tests/krmapi_fixture.h"
#include "baselib/KrBase.h"
#include "module/KrCOM2Module.h"
#include "outlook/EncryptionSource.h"
#include "outlook/GroupCache.h"
#include "outlook/OutlookComposedMessage.h"
#include "platform/com_bstr.h"
#include "platform/com_marshal.h"
#include "platform/com_variant.h"
#include "platform/logging.h"
#include "platform/registry.h"
#include "platform/ui.h"
#include "platform/ui_driver.h"

namespace {

using namespace outlook::testing;
using platform::com::Bstr;

// Checks what a composed message answers over COM: sender, recipients, bodies, attachments, group
// membership and its debug dump. Composed creates the object and attaches an EncryptionSource,
// from which the answers are drawn; Item and Count then call its getters through member pointers.
// The first four tests read real store messages through OutlookEncryptionSource, while the last
// uses a source that records thread ids to show where marshalled calls run. A source is attached
// by raw pointer, so it has to outlive the composed message.
constexpr ULONG kHtmlStore = STORE_HTML_OK | STORE_UNICODE_OK | STORE_RTF_OK;

PropertyRow File(const std::string& name, const std::string& data)
{
    return AttachmentRow(name, data);
}

std::string ReadAll(IUnknown* unknown)
{
    return StreamText(unknown);
}

// TRUE lets the stream own its memory and free it on the last release. The rewind matters because
// writing leaves the position at the end, where a reader would find nothing.
ComPtr<IStream> StreamOf(const std::string& bytes)
{
    ComPtr<IStream> stream;
    EXPECT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, &stream), S_OK);
    ULONG written = 0;
    stream->Write(bytes.data(), static_cast<ULONG>(bytes.size()), &written);
    LARGE_INTEGER zero{};
    stream->Seek(zero, STREAM_SEEK_SET, nullptr);
    return stream;
}

// Level is written with the same value every time, so only CustomLevel differs between calls. The
// reload makes the logger pick up the new registry values. A failed assertion leaves only this
// helper, not the calling test.
void SetCustomLevel(DWORD level)
{
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\Orvanta\\KrLogging", 0, nullptr, 0, KEY_WRITE, nullptr,
                              &key, nullptr),
              ERROR_SUCCESS);
    RegSetValueExW(key, u"CustomLevel", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&level), sizeof level);
    DWORD all = 5;
    RegSetValueExW(key, u"Level", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&all), sizeof all);
    RegCloseKey(key);
    platform::logging::ReloadSettings();
}

class ComposedMessageTest : public KrMapiTest {
protected:
    void SetUp() override
    {
        KrMapiTest::SetUp();
        ASSERT_EQ(mail::SetStoreSupportMask(kProfile, 0, kHtmlStore), S_OK);
    }
    // A composed message over `source`.
    static ComPtr<IComposedMessage> Composed(EncryptionSource* source)
    {
        ComPtr<IComposedMessage> composed;
        EXPECT_EQ(
            COutlookComposedMessage::CreateInstance(nullptr, IID_IComposedMessage, reinterpret_cast<void**>(&composed)),
            S_OK);
        // Only the address of the source is handed over. Tests declare the source before the
        // composed message, so it is destroyed after it.
        static_cast<COutlookComposedMessage*>(composed.Get())->SetSource(source);
        return composed;
    }
    // The getter is passed as a member pointer, so one helper covers the To, Cc and Bcc lists.
    // When a failure is expected the string stays empty, and callers compare the result with an
    // empty string.
    static std::u16string Item(IComposedMessage* m, HRESULT (IComposedMessage::*get)(LONG, BSTR*), LONG index,
                               HRESULT expected = S_OK)
    {
        Bstr out;
        EXPECT_EQ((m->*get)(index, &out), expected) << index;
        return std::u16string(out.View());
    }
    // Starting from -7 exposes a getter that reports success without writing its result, because
    // no real count is negative.
    static LONG Count(IComposedMessage* m, HRESULT (IComposedMessage::*get)(LONG*))
    {
        LONG count = -7;
        EXPECT_EQ((m->*get)(&count), S_OK);
        return count;
    }
    // The value points into the caller's string, which only has to live until HrSetOneProp
    // returns. Nothing is saved: the source reads the same open message object.
    void SetSender(IMessage* message, const std::string& address)
    {
        MAPINAMEID id{const_cast<GUID*>(&PS_PUBLIC_STRINGS), MNID_STRING, {}};
        id.Kind.lpwstrName = const_cast<LPWSTR>(u"KROL2007_Sender_SMTP");
        SPropValue v{OutlookMessage::NamedPropTag(message, &id, PT_STRING8), 0, {}};
        v.Value.lpszA = const_cast<LPSTR>(address.c_str());
        ASSERT_EQ(HrSetOneProp(message, &v), S_OK);
    }
};

TEST_F(ComposedMessageTest, AnswersFromTheSourceAndTheAttachmentTable)
{
    auto message =
        WithRecipients({WithType(SmtpRow("to@corp.test"), MAPI_TO), WithType(ExRow("ann"), MAPI_CC),
                        WithType(SmtpRow("to@corp.test"), MAPI_TO), WithType(SmtpRow("hidden@corp.test"), MAPI_BCC)},
                       {Property::Unicode(PROP_ID(PR_SUBJECT_W), u"Plans \u00e9t\u00e9"),
                        Property::Long(PROP_ID(PR_MSG_EDITOR_FORMAT), 2),
                        Property::Binary(PROP_ID(PR_HTML), "<html><body>hi</body></html>"),
                        Property::Long(PROP_ID(PR_INTERNET_CPID), 1252)},
                       {File("a.txt", "alpha"), File("empty.bin", "")});
    SetSender(message.Get(), "me@corp.test");
    OutlookEncryptionSource source(message.Get());
    ComPtr<IComposedMessage> m = Composed(&source);
    IComposedMessage* c = m.Get();

    Bstr text;
    ASSERT_EQ(c->get_SenderAddress(&text), S_OK);
    EXPECT_EQ(text.View(), u"me@corp.test");
    ASSERT_EQ(c->get_Subject(&text), S_OK);
    EXPECT_EQ(text.View(), u"Plans \u00e9t\u00e9");

    // Duplicates are kept: the same address entered twice counts as 2, and index 1 is the second
    // copy.
    EXPECT_EQ(Count(c, &IComposedMessage::get_ToAddressCount), 2);
    EXPECT_EQ(Item(c, &IComposedMessage::get_ToAddressItem, 1), u"to@corp.test");
    EXPECT_EQ(Count(c, &IComposedMessage::get_CcAddressCount), 1);
    EXPECT_EQ(Item(c, &IComposedMessage::get_CcAddressItem, 0), u"ann@corp.test");
    EXPECT_EQ(Count(c, &IComposedMessage::get_BccAddressCount), 1);
    EXPECT_EQ(Item(c, &IComposedMessage::get_BccAddressItem, 0), u"hidden@corp.test");
    for (LONG bad : {-1, 2, 1000}) {
        // The marker is not a real string. It shows that a failing call leaves the output pointer
        // alone; index 2 is the first one past a list of two.
        BSTR untouched = reinterpret_cast<BSTR>(0x1);
        EXPECT_EQ(c->get_ToAddressItem(bad, &untouched), E_FAIL);
        EXPECT_EQ(untouched, reinterpret_cast<BSTR>(0x1));
    }
    EXPECT_EQ(Item(c, &IComposedMessage::get_CcAddressItem, 1, E_FAIL), u"");
    EXPECT_EQ(Item(c, &IComposedMessage::get_BccAddressItem, 1, E_FAIL), u"");
    // Four recipients are present, yet the answer is 1, so callers can't use this getter as a
    // total.
    EXPECT_EQ(Count(c, &IComposedMessage::get_RecipientAddressCount), 1) << "never the real count";
    EXPECT_EQ(Count(c, &IComposedMessage::get_UnresolvedAddressCount), 0);
    EXPECT_EQ(Count(c, &IComposedMessage::get_UnencryptableAttachmentCount), 0);
    EXPECT_EQ(Count(c, &IComposedMessage::DoesMessageSupportActiveDirectoryEntries), 1);
    EXPECT_EQ(Count(c, &IComposedMessage::get_IsChildOfSecureMessage), 0) << "no session, no secure conversations";

    Bstr format, original, body;
    LONG codepage = 0;
    ASSERT_EQ(c->get_Body(&format, &original, &codepage, &body), S_OK);
    EXPECT_EQ(format.View(), u"text/html");
    EXPECT_EQ(original.View(), u"text/html");
    EXPECT_EQ(codepage, 1252);
    EXPECT_EQ(body.View(), u"<html><body>hi</body></html>");

    ASSERT_EQ(Count(c, &IComposedMessage::get_AttachmentCount), 2);
    // Names are collected in a set so that the test does not depend on the order of the attachment
    // table.
    std::set<std::u16string> names;
    for (LONG i = 0; i < 2; ++i) {
        LONG id = -5;
        Bstr name;
        IUnknown* stream = nullptr;
        ASSERT_EQ(c->get_AttachmentItem(i, &id, &name, &stream), S_OK);
        names.insert(std::u16string(name.View()));
        EXPECT_EQ(ReadAll(stream), name.View() == u"a.txt" ? "alpha" : "");
        // The stream comes back as a raw pointer with a reference that belongs to the caller, so
        // each one is released by hand.
        if (stream) stream->Release();
    }
    EXPECT_EQ(names, (std::set<std::u16string>{u"a.txt", u"empty.bin"}));
    LONG id = 0;
    Bstr name;
    IUnknown* stream = nullptr;
    EXPECT_EQ(c->get_AttachmentItem(2, &id, &name, &stream), E_FAIL);
    EXPECT_EQ(c->get_AttachmentItem(-1, &id, &name, &stream), E_FAIL);

    // The index decides which attachment is replaced, whatever the id says.
    ComPtr<IStream> cipher = StreamOf("CIPHER");
    ASSERT_EQ(c->UpdateAttachmentItem(1, 0, Bstr(u"second.kr").Get(), cipher.Get()), S_OK);
    ASSERT_EQ(c->get_AttachmentItem(1, &id, &name, &stream), S_OK);
    EXPECT_EQ(name.View(), u"second.kr");
    EXPECT_EQ(ReadAll(stream), "CIPHER");
    stream->Release();
    ASSERT_EQ(c->get_AttachmentItem(0, &id, &name, &stream), S_OK);
    // The update passed index 1 with id 0. Item 0 keeping its own name shows that the id did not
    // steer the replacement.
    EXPECT_NE(name.View(), u"second.kr");
    stream->Release();
    // Here the id 1 would fit but the index 2 is past the end, so the call must fail.
    EXPECT_EQ(c->UpdateAttachmentItem(2, 1, Bstr(u"x").Get(), cipher.Get()), E_FAIL);

    ComPtr<IComposedMessageEx1> ex1;
    ASSERT_EQ(m.As(&ex1), S_OK);
    // Starts as unknown, so that the expected "no sign, no encrypt" can only come from the call
    // itself.
    KrmSMIMESignEncryptMode mode = krmSMIMEUnknown;
    ASSERT_EQ(ex1->get_SMIMESignEncryptMode(&mode), S_OK);
    EXPECT_EQ(mode, krmSMIMENoSignNoEncrypt);
    ComPtr<IOutlookComposedMessage> marker;
    EXPECT_EQ(m.As(&marker), S_OK);
}

TEST_F(ComposedMessageTest, UnresolvableRecipientsGiveEmptyListsAndOneUnresolved)
{
    auto message = WithRecipients({WithType(SmtpRow("to@corp.test"), MAPI_TO), WithType(ExRow("nobody"), MAPI_CC),
                                   WithType(SmtpRow("hidden@corp.test"), MAPI_BCC)});
    OutlookEncryptionSource source(message.Get());
    ComPtr<IComposedMessage> m = Composed(&source);
    IComposedMessage* c = m.Get();
    EXPECT_EQ(Count(c, &IComposedMessage::get_UnresolvedAddressCount), 1);
    EXPECT_EQ(Count(c, &IComposedMessage::get_RecipientAddressCount), 1);
    EXPECT_EQ(Count(c, &IComposedMessage::get_ToAddressCount), 0);
    EXPECT_EQ(Count(c, &IComposedMessage::get_CcAddressCount), 0);
    EXPECT_EQ(Item(c, &IComposedMessage::get_ToAddressItem, 0, E_FAIL), u"");
    // The blind-copy count comes from the recipient table, its items from the resolved list.
    EXPECT_EQ(Count(c, &IComposedMessage::get_BccAddressCount), 1);
    EXPECT_EQ(Item(c, &IComposedMessage::get_BccAddressItem, 0, E_FAIL), u"");
    // Logging has to succeed in this state too, with no resolved recipients to list.
    EXPECT_EQ(c->LogMessageData(), S_OK);
}

TEST_F(ComposedMessageTest, AddressesIntersectGroup)
{
    OutlookEncryptionSource source(WithRecipients({}).Get());
    ComPtr<IComposedMessage> m = Composed(&source);
    // Builds a string array whose first index is the given lower bound; one item with lower bound
    // 1 sits at index 1. SafeArrayPutElement stores its own copy of the string, so the local one
    // may be freed on each pass.
    auto array = [](std::vector<std::u16string> items, LONG lower = 0) {
        SAFEARRAYBOUND bound{static_cast<ULONG>(items.size()), lower};
        SAFEARRAY* a = SafeArrayCreate(VT_BSTR, 1, &bound);
        for (std::size_t i = 0; i < items.size(); ++i) {
            LONG at = lower + static_cast<LONG>(i);
            Bstr b(items[i]);
            SafeArrayPutElement(a, &at, b.Get());
        }
        return a;
    };
    // The directory groups the rules name, as the start-up caches them.
    {
        // The cache is assembled in order: byte order mark, group records, end marker. It is
        // written to the path that KrMapi reports, and the unnamed file stream is closed before
        // the first lookup.
        std::string cache = GroupCache::ByteOrderMark();
        GroupCache::AppendRecord(cache, u"Sales B", {u"ann@corp.test", u"bob@corp.test"});
        GroupCache::AppendEndMarker(cache);
        std::filesystem::path path(platform::U8(KrMapi::GroupCachePath()));
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << cache;
    }
    // 42 is neither of the two possible answers, so it shows whether a rejected call has written
    // to the output.
    LONG match = 42;
    EXPECT_EQ(m->AddressesIntersectGroup(nullptr, Bstr(u"Sales B").Get(), &match), E_INVALIDARG);
    EXPECT_EQ(match, 42);
    // This array is well formed but holds variants instead of strings, and the element type alone
    // must get it refused.
    SAFEARRAY* variants = SafeArrayCreateVector(VT_VARIANT, 0, 1);
    EXPECT_EQ(m->AddressesIntersectGroup(variants, Bstr(u"Sales B").Get(), &match), E_INVALIDARG);
    EXPECT_EQ(match, 42);
    SafeArrayDestroy(variants);

    // Each case gives the addresses, the index of the first one, the group to look up and the
    // expected 0 or 1. An unknown group is not an error: the call succeeds with 0.
    struct Case {
        const char* name;
        std::vector<std::u16string> addresses;
        LONG lower;
        const char16_t* group;
        LONG match;
    };
    const Case cases[] = {
        {"empty", {}, 0, u"Sales B", 0},
        {"a member among others", {u"x@corp.test", u"bob@corp.test"}, 0, u"Sales B", 1},
        {"no member", {u"x@corp.test", u"eve@corp.test"}, 0, u"Sales B", 0},
        {"counted from the lower bound", {u"ann@corp.test"}, 1, u"Sales B", 1},
        {"unknown group", {u"ann@corp.test"}, 0, u"Nobody's", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SAFEARRAY* a = array(c.addresses, c.lower);
        // Reset for each case, so that a call which writes nothing can't pass on the previous
        // answer.
        match = 42;
        EXPECT_EQ(m->AddressesIntersectGroup(a, Bstr(c.group).Get(), &match), S_OK);
        EXPECT_EQ(match, c.match);
        // SafeArrayDestroy refuses an array that is still locked, so success here proves that the
        // lock was given back.
        EXPECT_EQ(SafeArrayDestroy(a), S_OK) << "the array is unlocked and stays the caller's";
    }
    // No directory at all: the empty array is still answered without it.
    gKrMapi = nullptr;
    SAFEARRAY* empty = array({});
    EXPECT_EQ(m->AddressesIntersectGroup(empty, Bstr(u"Sales B").Get(), &match), S_OK);
    EXPECT_EQ(match, 0);
    SafeArrayDestroy(empty);
    // The global is restored so that whatever runs after this point, the base fixture's clean-up
    // included, finds it as it was.
    gKrMapi = &krMapi_;
}

TEST_F(ComposedMessageTest, LogMessageDataWritesTheDumpOnlyAtCustomLevelTwo)
{
    auto message =
        WithRecipients({WithType(SmtpRow("to@corp.test"), MAPI_TO), WithType(SmtpRow("two@corp.test"), MAPI_TO)},
                       {Property::Unicode(PROP_ID(PR_SUBJECT_W), u"Status")}, {File("a.txt", "alpha")});
    SetSender(message.Get(), "me@corp.test");
    OutlookEncryptionSource source(message.Get());
    KrLog_Initialize(u"ComposedMessageTest");
    platform::logging::StartCapture();
    // Indexed directly by level; slot 0 stays empty because only levels 1 and 2 are run.
    std::vector<std::string> lines[3];
    for (DWORD level : {1u, 2u}) {
        SetCustomLevel(level);
        // A new object is made after the level changes, so the result holds whether the level is
        // read at creation or at the time of logging.
        ComPtr<IComposedMessage> m = Composed(&source);
        // Throws away anything captured so far, such as lines logged during creation, so that only
        // the output of LogMessageData is counted.
        platform::logging::TakeCaptured();
        EXPECT_EQ(m->LogMessageData(), S_OK);
        for (const platform::logging::Record& r : platform::logging::TakeCaptured()) {
            if (r.logger == "KROL.COutlookComposedMessage" && r.level == platform::logging::kDebug)
                lines[level].push_back(r.text);
        }
    }
    platform::logging::StopCapture();
    KrLog_Uninitialize();
    EXPECT_TRUE(lines[1].empty());
    // The exact lines and their order are fixed here. A filled list gives three lines (Yes, the
    // number, the names, each name followed by a semicolon), while an empty one gives a single No.
    EXPECT_EQ(lines[2], (std::vector<std::string>{"Logging Composed Message Data:", "From Address: me@corp.test",
                                                  "Subject: Status", "ToRecipients: Yes", "# of ToRecipients: 2",
                                                  "ToRecipients: to@corp.test;two@corp.test;", "CCRecipients: No",
                                                  "BCCRecipients: No", "Attachments: Yes", "# of Attachments: 1",
                                                  "Attachment Names: a.txt;"}));
}

// A source that notes the thread of every call.
class ThreadNotingSource final : public EncryptionSource {
public:
    std::string sender() override { return Note("me@corp.test"); }
    std::u16string subject() override { return Note(std::u16string(u"Threads")); }
    // Differs on purpose from the one address in BccRecipients, so the 3 seen by the worker shows
    // that the count comes from this method and not from the list.
    int bccRecipientsCount() override { return Note(3); }
    std::string utf8Subject() override { return Note(std::string("Threads")); }
    Addresses ToRecipients() override { return Note(Addresses{u"a@corp.test", u"b@corp.test"}); }
    Addresses CcRecipients() override { return Note(Addresses{}); }
    Addresses BccRecipients() override { return Note(Addresses{u"c@corp.test"}); }
    std::u16string body(std::u16string& format, std::u16string& original, int& codepage) override
    {
        format = original = u"text/plain";
        codepage = 65001;
        return Note(std::u16string(u"hello"));
    }
    bool ContainsUnencryptableAttachments() override { return Note(false); }
    int smimeSignEncryptMode() override { return Note(static_cast<int>(krmSMIMESignClear)); }

    // There is no lock because the calls are expected on one thread, which is what the test
    // checks; it reads the list after the worker has been joined.
    std::vector<DWORD> threads;

private:
    // Records the calling thread and hands the value through, so each override can wrap its return
    // expression. The type is deduced from the argument, hence the explicit strings and the cast
    // to int above.
    template <class T>
    T Note(T value)
    {
        threads.push_back(GetCurrentThreadId());
        return value;
    }
};

// The object belongs to the apartment of the creating thread. Calls through the worker's proxy are
// delivered there as messages, and the modal box keeps that thread dispatching messages while the
// worker waits for answers.
TEST_F(ComposedMessageTest, WorkerCallsRunOnTheCreatingThreadWhileItShowsAModalBox)
{
    RegisterKrCOM2Proxies();
    // S_OK, as opposed to S_FALSE, also means that COM was not yet initialized on this thread, so
    // the single CoUninitialize at the end balances it.
    ASSERT_EQ(CoInitialize(nullptr), S_OK);
    auto driver = std::make_shared<platform::ui::ScriptedDriver>();
    platform::ui::SetDriver(driver);
    driver->Expect(platform::ui::Match::MessageBox());
    const DWORD owner = GetCurrentThreadId();
    ThreadNotingSource source;
    {
        ComPtr<IComposedMessage> m = Composed(&source);
        IStream* marshalled = nullptr;
        // A raw pointer must not cross apartments, so it is packed into a stream. The worker's
        // unpacking call also releases that stream, and this thread must not do it again.
        ASSERT_EQ(CoMarshalInterThreadInterfaceInStream(IID_IComposedMessage, m.Get(), &marshalled), S_OK);
        // The worker writes these variables and this thread reads them only after the join, so
        // they need no lock.
        DWORD worker = 0;
        LONG to = 0, bcc = 0, unencryptable = -1;
        std::u16string first, body;
        KrmSMIMESignEncryptMode mode = krmSMIMEUnknown;
        std::thread b([&] {
            CoInitialize(nullptr);
            worker = GetCurrentThreadId();
            ComPtr<IComposedMessage> proxy;
            CoGetInterfaceAndReleaseStream(marshalled, IID_IComposedMessage, reinterpret_cast<void**>(&proxy));
            if (proxy) {
                proxy->get_ToAddressCount(&to);
                Bstr item;
                if (SUCCEEDED(proxy->get_ToAddressItem(0, &item))) first = item.View();
                proxy->get_BccAddressCount(&bcc);
                Bstr format, original, text;
                LONG codepage = 0;
                if (SUCCEEDED(proxy->get_Body(&format, &original, &codepage, &text))) body = text.View();
                proxy->get_UnencryptableAttachmentCount(&unencryptable);
                ComPtr<IComposedMessageEx1> ex1;
                if (SUCCEEDED(proxy.As(&ex1))) ex1->get_SMIMESignEncryptMode(&mode);
            }
            // The proxy has to go before CoUninitialize closes the worker's apartment.
            proxy = nullptr;
            // The box is closed only after the last call through the proxy. Closed earlier, the
            // owner would move on to the join, which dispatches no messages, and a remaining call
            // would wait forever.
            auto box = driver->WaitForWindow(platform::ui::Match::MessageBox());
            if (box) platform::ui::PressId(box->hwnd, IDOK);
            CoUninitialize();
        });
        // Blocks here until the worker presses OK. The message loop of the box is what lets the
        // marshalled calls run in the meantime.
        EXPECT_EQ(MessageBoxW(nullptr, u"Sending securely...", u"Progress", MB_OK), IDOK);
        b.join();
        EXPECT_NE(worker, owner);
        EXPECT_EQ(to, 2);
        EXPECT_EQ(first, u"a@corp.test");
        EXPECT_EQ(bcc, 3);
        EXPECT_EQ(body, u"hello");
        EXPECT_EQ(unencryptable, 0);
        EXPECT_EQ(mode, krmSMIMESignClear);
    }
    // Without this lower bound the loop below would also pass on an empty list, that is, if no
    // call had reached the source.
    ASSERT_GE(source.threads.size(), 5u);
    for (DWORD t : source.threads) EXPECT_EQ(t, owner);
    platform::ui::ResetDriver();
    CoUninitialize();
}

}  // namespace
