// The message encryptor and decryptor classes driven as a mail host drives them: the host's own
// messages and prompt object, a real temporary message, the local district, the scripted UI
// driver for the progress dialog and the launch journal for the browser.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <filesystem>
#include <fstream>
#include <thread>

#include "../../../pluginlib/engine/tests/crypt_fixture.h"
#include "baselib/KrBase.h"
#include "crypt/CMessageDecryptor.h"
#include "crypt/CMessageEncryptor.h"
#include "crypt/SecureTrack.h"
#include "district.h"
#include "host_messages.h"
#include "message/TemporaryMessage.h"
#include "module/KrCOM2Module.h"
#include "platform/core_string.h"
#include "platform/kernel.h"
#include "platform/shell.h"
#include "platform/ui_driver.h"
#include "pluginlib/ToskStorage.h"
#include "protocol.h"
#include "server.h"
#include "session/SessionParts.h"
#include "silent_server.h"

namespace comcrypt {
namespace {

using platform::com::ComPtr;
using platform::ui::ScriptedDriver;

// Number of key store refresh messages the listener window has received. It is a global because a
// window procedure gets no pointer to the fixture. SetUp sets it to zero, ListenerProc adds to it
// while messages are dispatched, and Broadcasts() hands it out and zeroes it again.
int g_broadcasts = 0;

LRESULT CALLBACK ListenerProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    // WM_NULL is message 0, so if the module's id were zero too, null messages would count as
    // refreshes. The first test rules that out.
    if (message != 0 && message == CKrCOM2Module::Instance().KeyStoreRefreshMessage()) ++g_broadcasts;
    return DefWindowProcW(hwnd, message, wParam, lParam);
}

std::string U8(const std::u16string& s)
{
    return KrBase::UTF8StringFromW(s);
}

// Takes over the string: the caller must not use or free it afterwards. The copy goes by
// SysStringLen, so text after an embedded null is kept, and a null pointer turns into "<null>",
// which a test can tell from an empty string.
std::string Take(BSTR b)
{
    std::string s = b ? U8(std::u16string(b, SysStringLen(b))) : "<null>";
    SysFreeString(b);
    return s;
}

using krdistrict::SilentServer;

// Another process of the session with a top-level window (the platform's peer program beside this
// one): it registers the named message and ends when that message reaches its window.
struct PeerProcess {
    HANDLE process = nullptr;
    UINT message = 0;  // its id of the registered message
    std::filesystem::path result;

    // Spawns the peer and blocks until its ready file is there, then reads the window and message
    // id out of it. It returns false when the process does not start, when ten seconds pass
    // without a rename in the folder, or when no usable message id was read.
    bool Start(const std::filesystem::path& folder, const char16_t* name)
    {
        // The peer is found beside the running test binary by way of /proc/self/exe, so the test
        // does not depend on the working directory.
        const std::filesystem::path exe =
            std::filesystem::read_symlink("/proc/self/exe").parent_path() / "platform_ui_peer";
        const std::filesystem::path ready = folder / "peer-ready";
        result = folder / "peer-result";
        // The peer renames its ready file into place: wait for that rename.
        const int watch = inotify_init1(IN_CLOEXEC);
        // The watch must stand before the peer is spawned. A rename that happens before the first
        // poll is then queued on the descriptor and wakes that poll instead of being lost.
        inotify_add_watch(watch, folder.c_str(), IN_MOVED_TO);
        process = platform::SpawnProcess(
            {platform::U16(exe.string()), platform::U16(ready.string()), platform::U16(result.string()), name}, u"");
        bool ready_ = process != nullptr;
        // The file itself is the condition, the rename just a reason to look again: a rename of
        // something else in the folder costs one more turn. The ten second limit starts afresh
        // with each poll.
        while (ready_ && !std::filesystem::exists(ready)) {
            pollfd p{watch, POLLIN, 0};
            if (poll(&p, 1, 10000) != 1) {
                ready_ = false;
                break;
            }
            // The queued events have to be read away, or the next poll would return at once and
            // the loop would spin. Their content is not needed.
            char events[4096];
            (void)!read(watch, events, sizeof events);
        }
        close(watch);
        if (!ready_) return false;
        std::ifstream in(ready);
        ULONG_PTR window = 0;
        in >> window >> message;
        // If the file does not hold the two numbers, message is zero here, either from its initial
        // value or from the failed read, and the start counts as failed.
        return message != 0;
    }
    // What reached the window (its first result line), once the peer has ended.
    std::string Finish()
    {
        // The exchange below empties the handle, so it is closed once and a second Finish()
        // returns an empty string, as does one after a spawn that failed.
        if (!process) return {};
        const bool ended = WaitForSingleObject(process, 10000) == WAIT_OBJECT_0;
        CloseHandle(std::exchange(process, nullptr));
        std::string line;
        // The result is read after the process has ended, so the line is complete. On a timeout
        // the line stays empty and a comparison with the expected text fails.
        if (ended) std::getline(std::ifstream(result), line);
        return line;
    }
};

// Gives each test a host of its own: a window that hears refreshes, a prompt object with scripted
// answers, a driver that records the dialogs, and alice enrolled. Tests set answers in
// prompts->numbers by question number, call Send() or the decryptor, then compare the result, the
// questions asked and the broadcast count.
class MessageCryptTest : public enginetest::CryptEngineTest {
protected:
    // The order matters. The base fixture comes first, COM is initialized before an object is
    // created, the driver is set before a window can appear, and the listener exists before a send
    // that names it as its owner window.
    void SetUp() override
    {
        CryptEngineTest::SetUp();
        CoInitialize(nullptr);
        CKrCOM2Module::Instance().Attach();
        platform::SetLaunchJournalMode(platform::LaunchJournalMode::All);
        driver = std::make_shared<ScriptedDriver>();
        platform::ui::SetDriver(driver);
        g_broadcasts = 0;
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof wc;
        wc.lpfnWndProc = &ListenerProc;
        wc.lpszClassName = u"CryptTestListener";
        // The class stays registered for the life of the process, so from the second test on this
        // call finds it already there. The result is not checked, since the class registered
        // earlier has the same procedure.
        RegisterClassExW(&wc);
        // A top-level window without parent or owner, because a message broadcast to the session's
        // windows goes to top-level ones and not to children.
        listener = CreateWindowExW(0, u"CryptTestListener", u"listener", WS_OVERLAPPEDWINDOW, 0, 0, 10, 10, nullptr,
                                   nullptr, nullptr, nullptr);
        defaults = std::make_unique<DefaultPromptsRegistration>();
        Enrol(u"alice@open.test");
        HostPrompts::CreateInstance(nullptr, IID_IPluginUser, reinterpret_cast<void**>(&prompts));
    }
    void TearDown() override
    {
        // The prompt object is released here and not by the fixture's destructor, which would run
        // after CoUninitialize. The rest goes in roughly the reverse order of SetUp, with the base
        // fixture last.
        prompts = nullptr;
        defaults.reset();
        Broadcasts();  // nothing posted here reaches the next test's window
        if (listener) DestroyWindow(listener);
        platform::ui::ResetDriver();
        driver.reset();
        platform::ClearLaunchJournalModeSetting();
        CoUninitialize();
        CryptEngineTest::TearDown();
    }

    // Delivers what is waiting in this thread's queue, then returns the refreshes counted since
    // the previous call and starts again at zero. An expected 1 therefore means exactly one since
    // the last call. A waiting WM_QUIT is removed as well, so a test that looks for one must do so
    // first.
    int Broadcasts()
    {
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
        return std::exchange(g_broadcasts, 0);
    }

    // A client policy with the page template and more elements.
    void InstallPolicy(const std::string& more)
    {
        // The page template is markup carried as the text of an XML element, so it is escaped. The
        // extra elements go in as they are, which means a caller must escape text inside them, as
        // the rules tests do.
        const std::string policy = "<clientPolicy version=\"2\"><qlr2Template>" +
                                   krdistrict::XmlEscape(krdistrict::TestQln2Template()) + "</qlr2Template>" + more +
                                   "</clientPolicy>";
        const std::string path = KrBase::UTF8StringFromW(UserFolder()) + "/incoming-policy.xml";
        // The stream is a temporary that closes at the end of this statement, so the file is
        // complete before the store reads it on the next line.
        std::ofstream(path, std::ios::binary) << policy;
        store->SetPolicyFromFilepath(KrBase::WStringFromUTF8(path));
    }

    // Without the prompts the encryptor has no prompt object set, and a send makes a default one,
    // which DefaultPromptsRegistration::Made() then lists.
    ComPtr<IMessageEncryptor> NewEncryptor(bool withPrompts = true)
    {
        ComPtr<IMessageEncryptor> e;
        EXPECT_EQ(krcom2::NewMessageEncryptor(user, store, u"ZIVEV/1", &e), S_OK);
        if (withPrompts) e->put_PluginUser(static_cast<IPluginUser*>(prompts.Get()));
        return e;
    }
    ComPtr<IMessageDecryptor> NewDecryptor()
    {
        ComPtr<IMessageDecryptor> d;
        EXPECT_EQ(krcom2::NewMessageDecryptor(user, store, &d), S_OK);
        return d;
    }
    static ComPtr<ITemporaryMessage> NewTemporary()
    {
        ComPtr<ITemporaryMessage> t;
        CTemporaryMessage::CreateInstance(nullptr, IID_ITemporaryMessage, reinterpret_cast<void**>(&t));
        return t;
    }
    static ComPtr<HostComposedMessage> NewComposed(std::vector<std::u16string> to = {u"bob@open.test"})
    {
        ComPtr<HostComposedMessage> m;
        HostComposedMessage::CreateInstance(nullptr, IID_IComposedMessage, reinterpret_cast<void**>(&m));
        m->to = std::move(to);
        return m;
    }

    struct Sent {
        // Starts as invalid so that a call that writes no result cannot be taken for one of the
        // outcomes the tests expect.
        tagEncryptionResult result = ENCRYPT_RESULT_INVALID;
        ComPtr<ITemporaryMessage> temporary;
    };
    // Runs one send into a fresh temporary message, so attachments found there come from this send
    // alone. The call must return S_OK even when the send is stopped: a refusal or failure shows
    // in the result value, not in the HRESULT. With insecure set it is an ordinary send, which
    // rules or a secure conversation may still turn into a protected one.
    Sent Send(IMessageEncryptor* e, HostComposedMessage* m, bool insecure = false)
    {
        Sent s;
        s.temporary = NewTemporary();
        EXPECT_EQ(e->get_EncryptionResult(reinterpret_cast<LONGLONG>(listener), static_cast<IComposedMessage*>(m),
                                          s.temporary.Get(), insecure ? 1 : 0, &s.result),
                  S_OK);
        return s;
    }
    static std::vector<std::string> AttachmentNames(ITemporaryMessage* t)
    {
        std::vector<std::string> names;
        LONG n = 0;
        t->get_AttachmentCount(&n);
        for (LONG i = 0; i < n; ++i) {
            LONG id = 0;
            BSTR name = nullptr;
            ComPtr<IUnknown> s;
            t->get_AttachmentItem(i, &id, &name, &s);
            // The name belongs to the caller, and Take() frees it. The stream is released at the
            // end of each turn.
            names.push_back(Take(name));
        }
        return names;
    }
    // Returns the content of the attachment at the given position. An item without a stream gives
    // an empty string, the same as an attachment with no bytes.
    static std::string AttachmentBytes(ITemporaryMessage* t, LONG i)
    {
        LONG id = 0;
        BSTR name = nullptr;
        ComPtr<IUnknown> unknown;
        t->get_AttachmentItem(i, &id, &name, &unknown);
        SysFreeString(name);
        ComPtr<IStream> s;
        if (unknown) unknown->QueryInterface(IID_IStream, reinterpret_cast<void**>(&s));
        return s ? ReadAll(s.Get()) : std::string();
    }
    // The user's browser, by the default-value template of the .htm type.
    static void UseBrowser()
    {
        // The lookup goes in two steps: the extension's default value names a class, and that
        // class holds the open command. The quotes around %1 keep the address one argument, which
        // is what the journal checks rely on when they read argv.back().
        KrBase::SetUserRegistryString(u"Software\\Classes\\.htm", u"", u"KrBrowserHTML");
        KrBase::SetUserRegistryString(u"Software\\Classes\\KrBrowserHTML\\shell\\open\\command", u"",
                                      u"/opt/browser/bin \"%1\"");
    }
    // Alice's keys are gone, and her district hands them out only after a sign-in in the browser.
    void RequireSignIn()
    {
        // Both kinds of stored keys have to go. With either left, a call might be served from the
        // store and not reach the district, whose forced answer brings the sign-in.
        store->Storage()->DeleteAllKeysAndCerts();
        store->Storage()->DeleteAllCombinedSigningKeyAndCertEntries();
        Force("open.test", "201");
    }
    // The sign-in address alice's district gave, opened in the browser as its one argument or not.
    static void ExpectSignInPage(const std::u16string& url, bool opened)
    {
        // Searching with rfind from position 0 is a test for a prefix. The id after it is not
        // fixed, so it is left out of the comparison.
        EXPECT_EQ(url.rfind(u"https://keys.open.test/v1/auth?id=", 0), 0u) << U8(url);
        const auto journal = platform::ReadLaunchJournal();
        // The assertion leaves this helper alone, not the calling test. It guards the index below
        // against an empty journal. Callers clear the journal before each round, or earlier
        // launches would be counted too.
        ASSERT_EQ(journal.size(), opened ? 1u : 0u);
        if (opened) {
            EXPECT_EQ(journal[0].argv.back(), url);
        }
    }
    // The received message a host makes of what a protected send left: its body and its page.
    static ComPtr<HostReceivedMessage> ReceivedFrom(ITemporaryMessage* sent)
    {
        ComPtr<HostReceivedMessage> received;
        HostReceivedMessage::CreateInstance(nullptr, IID_IReceivedMessage, reinterpret_cast<void**>(&received));
        BSTR f = nullptr, of = nullptr, b = nullptr;
        LONG cp = 0;
        sent->get_Body(&f, &of, &cp, &b);
        SysFreeString(f);
        SysFreeString(of);
        received->htmlBody = KrBase::WStringFromUTF8(Take(b));
        // The page is the first attachment of the temporary message. It is added under the page's
        // file name, while the body goes in separately, so a test can take away one of the two and
        // decrypt by the other.
        received->attachments.push_back({u"message_qln.html", AttachmentBytes(sent, 0)});
        return received;
    }
    // Looks through the driver's whole transcript, so it says whether the dialog has been shown
    // since the driver was set, even if it has closed by now. A test with several cases needs a
    // new driver for each one.
    bool DialogShown() const
    {
        for (const auto& line : driver->Transcript())
            if (line.rfind("shown \"Orvanta Postvane\"", 0) == 0) return true;
        return false;
    }

    std::shared_ptr<ScriptedDriver> driver;
    HWND listener = nullptr;
    std::unique_ptr<DefaultPromptsRegistration> defaults;
    ComPtr<HostPrompts> prompts;
};

// ---------------------------------------------------------------------------------------------
// Decryptor
// ---------------------------------------------------------------------------------------------
TEST_F(MessageCryptTest, DecryptorShowsProtectedMessagesAndBroadcastsOnce)
{
    InstallPolicy("");
    // A message alice sent herself, protected through the encryptor class.
    ComPtr<IMessageEncryptor> encryptor = NewEncryptor();
    ComPtr<HostComposedMessage> composed = NewComposed({u"alice@open.test"});
    composed->body = u"The figures are final.";
    Sent sent = Send(encryptor.Get(), composed.Get());
    ASSERT_EQ(sent.result, ENCRYPT_RESULT_SAVE_ENCRYPTED_MESSAGE_AND_SEND);
    // This also sets the counter back to zero, so the refresh expected after the decryption
    // further down is that one's own.
    EXPECT_EQ(Broadcasts(), 1);
    ASSERT_EQ(AttachmentNames(sent.temporary.Get()), std::vector<std::string>{"message_qln.html"});

    ComPtr<HostReceivedMessage> received = ReceivedFrom(sent.temporary.Get());

    // A window of another process of the session hears the refresh too.
    PeerProcess peer;
    // Started after the encryptor's refresh has been drained, so the message it ends on is the
    // decryptor's. Registering the same name in both processes gives the same message id
    // throughout the session, which is why passing the name is enough.
    ASSERT_TRUE(peer.Start(KrBase::UTF8StringFromW(UserFolder()), u"{0F7E473A-CAA9-4208-AE2B-7ACCF0AD7A56}"));
    ComPtr<IMessageDecryptor> decryptor = NewDecryptor();
    decryptor->put_PluginUser(static_cast<IPluginUser*>(prompts.Get()));
    ComPtr<ITemporaryMessage> shown = NewTemporary();
    tagDecryptionResult result = DECRYPT_RESULT_INVALID;
    ASSERT_EQ(decryptor->get_DecryptionResult(0, static_cast<IReceivedMessage*>(received.Get()), shown.Get(), &result),
              S_OK);
    EXPECT_TRUE(result == DECRYPT_RESULT_VIEW_DECRYPTED_MESSAGE_TEMPORARY ||
                result == DECRYPT_RESULT_VIEW_DECRYPTED_MESSAGE_PERMANENT)
        << result;
    EXPECT_EQ(peer.Finish(), "got 0 0");
    EXPECT_EQ(received->logged, 1);
    BSTR f = nullptr, of = nullptr, shownBody = nullptr;
    LONG cp = 0;
    shown->get_Body(&f, &of, &cp, &shownBody);
    SysFreeString(f);
    SysFreeString(of);
    EXPECT_NE(Take(shownBody).find("The figures are final."), std::string::npos);
    EXPECT_EQ(Broadcasts(), 1);

    // With the body ignored only the attachments count: the page opens it, the body alone not.
    decryptor->put_IgnoreBodyWhileDecrypting(7);
    shown = NewTemporary();
    ASSERT_EQ(decryptor->get_DecryptionResult(0, static_cast<IReceivedMessage*>(received.Get()), shown.Get(), &result),
              S_OK);
    EXPECT_NE(result, DECRYPT_RESULT_VIEW_UNDECRYPTED);
    EXPECT_EQ(Broadcasts(), 1);
    // With the page gone and the body ignored, nothing protected is left to look at, so the
    // message stays undecrypted and no refresh goes out. Setting the value back to 0 below lets
    // the same message open from its body alone.
    received->attachments.clear();
    shown = NewTemporary();
    ASSERT_EQ(decryptor->get_DecryptionResult(0, static_cast<IReceivedMessage*>(received.Get()), shown.Get(), &result),
              S_OK);
    EXPECT_EQ(result, DECRYPT_RESULT_VIEW_UNDECRYPTED);
    EXPECT_EQ(Broadcasts(), 0);
    decryptor->put_IgnoreBodyWhileDecrypting(0);
    ASSERT_EQ(decryptor->get_DecryptionResult(0, static_cast<IReceivedMessage*>(received.Get()), shown.Get(), &result),
              S_OK);
    EXPECT_NE(result, DECRYPT_RESULT_VIEW_UNDECRYPTED);
    EXPECT_EQ(Broadcasts(), 1);
}

TEST_F(MessageCryptTest, DecryptorLeavesPlainMessagesAndRefusesWhatIsNoMessage)
{
    ComPtr<HostReceivedMessage> received;
    HostReceivedMessage::CreateInstance(nullptr, IID_IReceivedMessage, reinterpret_cast<void**>(&received));
    received->textBody = u"Just text.";
    received->attachments.push_back({u"notes.txt", "plain"});
    ComPtr<IMessageDecryptor> decryptor = NewDecryptor();
    ComPtr<ITemporaryMessage> shown = NewTemporary();
    tagDecryptionResult result = DECRYPT_RESULT_INVALID;
    ASSERT_EQ(
        decryptor->get_DecryptionResult(0x1234, static_cast<IReceivedMessage*>(received.Get()), shown.Get(), &result),
        S_OK);
    EXPECT_EQ(result, DECRYPT_RESULT_VIEW_UNDECRYPTED);
    EXPECT_EQ(Broadcasts(), 0);
    // Without a prompt object of its own the call made a default one, captioned and owned.
    ASSERT_EQ(DefaultPromptsRegistration::Made().size(), 1u);
    EXPECT_EQ(DefaultPromptsRegistration::Made()[0]->caption, u"Orvanta Postvane");
    // The default prompt object serves a single call. The decryptor reports none as kept, and the
    // second call makes a second one.
    ComPtr<IUnknown> kept;
    EXPECT_EQ(decryptor->get_PluginUser(&kept), S_OK);
    EXPECT_FALSE(kept);
    decryptor->get_DecryptionResult(0, static_cast<IReceivedMessage*>(received.Get()), shown.Get(), &result);
    EXPECT_EQ(DefaultPromptsRegistration::Made().size(), 2u);

    // Null arguments, and objects that are not the messages asked for, leave the result alone.
    result = DECRYPT_RESULT_INVALID;
    // A real COM object of the wrong kind: a temporary message offered as the received one. The
    // last call does the reverse and offers the received message as the target.
    ComPtr<ITemporaryMessage> other = NewTemporary();
    EXPECT_EQ(decryptor->get_DecryptionResult(0, nullptr, shown.Get(), &result), E_INVALIDARG);
    EXPECT_EQ(decryptor->get_DecryptionResult(0, static_cast<IReceivedMessage*>(received.Get()), nullptr, &result),
              E_INVALIDARG);
    EXPECT_EQ(decryptor->get_DecryptionResult(0, other.Get(), shown.Get(), &result), E_INVALIDARG);
    EXPECT_EQ(decryptor->get_DecryptionResult(0, static_cast<IReceivedMessage*>(received.Get()),
                                              static_cast<IReceivedMessage*>(received.Get()), &result),
              E_INVALIDARG);
    // One check at the end covers the four refused calls, since a write by one of them would still
    // show here.
    EXPECT_EQ(result, DECRYPT_RESULT_INVALID);
}

TEST_F(MessageCryptTest, SignInPageOpenedOnlyOnContinueAndOnlyForHttps)
{
    UseBrowser();
    platform::ClearLaunchJournal();
    KrRedirectFromKeyServer redirect;
    redirect.account = u"bob@sign.test";
    redirect.district = u"sign.test#1";
    // Without an address nothing is asked or opened.
    EXPECT_FALSE(krcom2::AskForSignIn(prompts.Get(), redirect));
    EXPECT_TRUE(prompts->Asked().empty());

    // One address and one answer, where 1 is Continue and 2 declines. The last field is both the
    // expected return value and whether the browser was started.
    struct Case {
        const char16_t* url;
        LONGLONG answer;
        bool opened;
    };
    // The first two rows differ in the answer alone, 2 and then 1, and only the second opens the
    // page. The scheme may be in capitals, but http, file and bare paths stay closed even after
    // Continue. So do addresses with a space or a quote: a quote would end the quoted %1 of the
    // browser command early.
    const Case cases[] = {
        {u"https://keys.sign.test/v1/auth?id=abc", 2, false},
        {u"https://keys.sign.test/v1/auth?id=abc", 1, true},
        {u"HTTPS://keys.sign.test/v1/auth?id=abc", 1, true},
        {u"http://keys.sign.test/v1/auth?id=abc", 1, false},
        {u"file:///usr/bin/xterm", 1, false},
        {u"/usr/bin/xterm", 1, false},
        {u"https://keys.sign.test/a b", 1, false},
        {u"https://keys.sign.test/\"--x", 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(U8(c.url));
        platform::ClearLaunchJournal();
        prompts->calls.clear();
        prompts->numbers[59] = c.answer;
        redirect.redirectUrl = c.url;
        EXPECT_EQ(krcom2::AskForSignIn(prompts.Get(), redirect), c.opened);
        // The question comes in every row, also for an address that will not be opened, and it
        // shows that address to the person as its third argument.
        ASSERT_EQ(prompts->Asked(), std::vector<int>{59});
        EXPECT_EQ(prompts->calls[0].args[2], std::u16string(c.url));
        // The answer variable starts at 0, which is not Continue, so a prompt object that writes
        // no answer does not open the page.
        EXPECT_EQ(prompts->calls[0].preset, 0);
        const auto journal = platform::ReadLaunchJournal();
        ASSERT_EQ(journal.size(), c.opened ? 1u : 0u);
        if (c.opened) {
            EXPECT_EQ(journal[0].argv.back(), std::u16string(c.url));
        }
    }
}

TEST_F(MessageCryptTest, DecryptorOpensTheKeyServersSignInPageOnContinue)
{
    UseBrowser();
    InstallPolicy("");
    ComPtr<HostComposedMessage> composed = NewComposed({u"alice@open.test"});
    Sent sent = Send(NewEncryptor().Get(), composed.Get());
    ASSERT_EQ(sent.result, ENCRYPT_RESULT_SAVE_ENCRYPTED_MESSAGE_AND_SEND);
    Broadcasts();
    ComPtr<HostReceivedMessage> received = ReceivedFrom(sent.temporary.Get());
    // The keys are taken away after the message has been protected, because protecting it needed
    // them. From here on the decryption has to ask the district.
    RequireSignIn();
    ComPtr<IMessageDecryptor> decryptor = NewDecryptor();
    decryptor->put_PluginUser(static_cast<IPluginUser*>(prompts.Get()));

    // Declined first, then continued. Both rounds leave the message undecrypted and send no
    // refresh, because opening the page does not bring the keys within the same call. The
    // difference lies in the launch journal: empty for 2, one entry for 1.
    for (const LONGLONG answer : {2, 1}) {
        SCOPED_TRACE(answer);
        platform::ClearLaunchJournal();
        prompts->calls.clear();
        prompts->numbers[59] = answer;
        ComPtr<ITemporaryMessage> shown = NewTemporary();
        tagDecryptionResult result = DECRYPT_RESULT_INVALID;
        ASSERT_EQ(
            decryptor->get_DecryptionResult(0, static_cast<IReceivedMessage*>(received.Get()), shown.Get(), &result),
            S_OK);
        EXPECT_EQ(result, DECRYPT_RESULT_VIEW_UNDECRYPTED);
        EXPECT_EQ(Broadcasts(), 0);
        ASSERT_EQ(prompts->Asked(), std::vector<int>{59});
        const PromptCall& asked = prompts->calls.back();
        EXPECT_EQ(asked.args.at(0), u"alice@open.test");
        const std::u16string url = asked.args.at(2);
        ExpectSignInPage(url, answer == 1);
    }
}

// ---------------------------------------------------------------------------------------------
// Encryptor properties
// ---------------------------------------------------------------------------------------------
TEST_F(MessageCryptTest, EncryptorProperties)
{
    ComPtr<IMessageEncryptor> e = NewEncryptor(false);
    // After the frees the variables still hold non-null addresses. The null checks below thus show
    // that GetBrandInfo clears its three out parameters even when it fails, as it does here before
    // a send has run.
    BSTR brand = SysAllocString(u"x"), locale = SysAllocString(u"x"), charset = SysAllocString(u"x");
    SysFreeString(brand);
    SysFreeString(locale);
    SysFreeString(charset);
    EXPECT_EQ(e->GetBrandInfo(&brand, &locale, &charset), E_FAIL);
    EXPECT_EQ(brand, nullptr);
    EXPECT_EQ(locale, nullptr);
    EXPECT_EQ(charset, nullptr);
    EXPECT_EQ(e->get_BCCSupportXHeaderName(nullptr), E_INVALIDARG);
    // The lambda is called on the spot and turns the out parameter into a value that Take() can
    // consume. No send has run yet, so this is the default header name.
    EXPECT_EQ(Take([&] {
                  BSTR b = nullptr;
                  e->get_FlagSecureXHeaderName(&b);
                  return b;
              }()),
              "X-Orvanta");

    ComPtr<IMessageEncryptor1> e1;
    ASSERT_EQ(e->QueryInterface(IID_IMessageEncryptor1, reinterpret_cast<void**>(&e1)), S_OK);
    EXPECT_EQ(e1->SetMessageFormat(SECUREMSGFORMAT_PLAINTEXT), S_OK);
    EXPECT_EQ(e1->SetMessageFormat(SECUREMSGFORMAT_HTML), S_OK);
    EXPECT_EQ(e1->SetMessageFormat(SECUREMSGFORMAT_HTML_AND_PLAINTEXT), E_INVALIDARG);
    // The format is read through the class itself. It is still HTML, which shows that the refused
    // combined format did not replace the one set before.
    EXPECT_EQ(static_cast<CMessageEncryptor*>(e.Get())->MessageFormat(), SECUREMSGFORMAT_HTML);

    // A script's number reaches the format only when it names a format taken; any other is refused
    // before it is taken as a format and leaves plain text, set first, as it was.
    ComPtr<IDispatch> late;
    ASSERT_EQ(e->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&late)), S_OK);
    // The rows run in order on one object, so each depends on those above. The 1 sets plain text,
    // the seven refused numbers must leave it in place, and the final 0 shows that a valid number
    // is still taken after the refusals.
    const struct {
        LONG number;
        HRESULT result;
        tagSecureMessageFormat after;
    } numbers[] = {
        {1, S_OK, SECUREMSGFORMAT_PLAINTEXT},
        {-1, E_INVALIDARG, SECUREMSGFORMAT_PLAINTEXT},
        {2, E_INVALIDARG, SECUREMSGFORMAT_PLAINTEXT},
        {3, E_INVALIDARG, SECUREMSGFORMAT_PLAINTEXT},
        {4, E_INVALIDARG, SECUREMSGFORMAT_PLAINTEXT},
        {7, E_INVALIDARG, SECUREMSGFORMAT_PLAINTEXT},
        {INT_MIN, E_INVALIDARG, SECUREMSGFORMAT_PLAINTEXT},
        {INT_MAX, E_INVALIDARG, SECUREMSGFORMAT_PLAINTEXT},
        {0, S_OK, SECUREMSGFORMAT_HTML},
    };
    for (const auto& n : numbers) {
        SCOPED_TRACE(n.number);
        VARIANT number;
        VariantInit(&number);
        // The number travels as a plain VT_I4 through IDispatch, so no enum type in the calling
        // code limits it. Values such as -1 or INT_MAX really reach the encryptor.
        number.vt = VT_I4;
        number.lVal = n.number;
        EXPECT_EQ(platform::com::InvokeByName(late.Get(), u"SetMessageFormat", DISPATCH_METHOD, {number}, nullptr),
                  n.result);
        EXPECT_EQ(static_cast<CMessageEncryptor*>(e.Get())->MessageFormat(), n.after);
    }

    // An object without the prompt interface clears the prompt object: a send then makes its own.
    e->put_PluginUser(static_cast<IPluginUser*>(prompts.Get()));
    // A valid COM object that is no prompt object. Setting it succeeds with S_OK and leaves none
    // set, so the prompts given just before are dropped.
    ComPtr<HostReceivedMessage> notPrompts;
    HostReceivedMessage::CreateInstance(nullptr, IID_IReceivedMessage, reinterpret_cast<void**>(&notPrompts));
    EXPECT_EQ(e->put_PluginUser(static_cast<IReceivedMessage*>(notPrompts.Get())), S_OK);
    ComPtr<IUnknown> kept;
    e->get_PluginUser(&kept);
    EXPECT_FALSE(kept);
    // With no recipients the send ends at once and saves nothing, yet the default prompt object
    // has been made by then.
    ComPtr<HostComposedMessage> m = NewComposed({});
    EXPECT_EQ(Send(e.Get(), m.Get()).result, ENCRYPT_RESULT_SAVE_NOTHING_AND_SEND);
    ASSERT_EQ(DefaultPromptsRegistration::Made().size(), 1u);
    EXPECT_EQ(DefaultPromptsRegistration::Made()[0]->caption, u"Orvanta Postvane");

    // A protected send whose policy has no brand.
    e->put_PluginUser(static_cast<IPluginUser*>(prompts.Get()));
    // The temporary ComPtr lives until the end of the full expression, so the raw pointer stays
    // valid for the whole call.
    EXPECT_EQ(Send(e.Get(), NewComposed().Get()).result, ENCRYPT_RESULT_SAVE_ENCRYPTED_MESSAGE_AND_SEND);
    EXPECT_EQ(e->GetBrandInfoFromPolicy(&brand, &locale), S_FALSE);
    SysFreeString(brand);
    SysFreeString(locale);
    BSTR district = nullptr;
    e->get_SignerDistrict(&district);
    // Only the beginning is compared, as the district text may go on after the name.
    EXPECT_EQ(Take(district).rfind("open.test", 0), 0u);
}

// ---------------------------------------------------------------------------------------------
// Track choice
// ---------------------------------------------------------------------------------------------
TEST_F(MessageCryptTest, TrackChoiceTable)
{
    // The policy switches secure conversations on. The two conversation rows need it: they are
    // ordinary sends that are asked about because the message is a child of a secure one.
    InstallPolicy("<secureConversations value=\"1\"/>");
    // The answers go by question number, and asked is the exact sequence of questions expected, so
    // one question too many fails the row. In "conversation, Cancel" an ordinary send with child 1
    // brings question 16, the answer 2 stops it, and asked is {16}.
    struct Case {
        const char* name;
        std::vector<std::u16string> to;
        bool insecure;
        std::optional<KrmSMIMESignEncryptMode> smime;
        LONG child;
        std::map<int, LONGLONG> answers;
        tagEncryptionResult result;
        std::vector<int> asked;
    };
    const Case cases[] = {
        {"no recipients", {}, false, std::nullopt, 0, {}, ENCRYPT_RESULT_SAVE_NOTHING_AND_SEND, {}},
        {"S/MIME, own encryption chosen",
         {u"bob@open.test"},
         false,
         krmSMIMEEncrypt,
         0,
         {{301, 2}},
         ENCRYPT_RESULT_SAVE_NOTHING_AND_SEND,
         {301}},
        {"S/MIME, cancelled",
         {u"bob@open.test"},
         false,
         krmSMIMEEncrypt,
         0,
         {{301, 3}},
         ENCRYPT_RESULT_STOP_SEND,
         {301}},
        {"ordinary send of an S/MIME message",
         {u"bob@open.test"},
         true,
         krmSMIMEEncryptAndSign,
         0,
         {},
         ENCRYPT_RESULT_SAVE_NOTHING_AND_SEND,
         {}},
        {"ordinary send", {u"bob@open.test"}, true, std::nullopt, 0, {}, ENCRYPT_RESULT_SAVE_NOTHING_AND_SEND, {}},
        {"conversation, Continue",
         {u"bob@open.test"},
         true,
         std::nullopt,
         1,
         {{16, 1}},
         ENCRYPT_RESULT_SAVE_ENCRYPTED_MESSAGE_AND_SEND,
         {16}},
        {"conversation, Cancel", {u"bob@open.test"}, true, std::nullopt, 1, {{16, 2}}, ENCRYPT_RESULT_STOP_SEND, {16}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        prompts->calls.clear();
        prompts->numbers = c.answers;
        ComPtr<HostComposedMessage> m = NewComposed(c.to);
        m->smime = c.smime;
        m->childOfSecure = c.child;
        ComPtr<IMessageEncryptor> e = NewEncryptor();
        // The S/MIME questions come through an interface that is set separately from the prompt
        // object. The same host object serves both, so Asked() lists question 301 together with
        // the others.
        e->put_SMIMESignEncryptUI(static_cast<ISMIMESignEncryptUI*>(prompts.Get()));
        EXPECT_EQ(Send(e.Get(), m.Get(), c.insecure).result, c.result);
        EXPECT_EQ(prompts->Asked(), c.asked);
        for (const auto& call : prompts->calls) {
            if (call.slot == 16) {
                EXPECT_EQ(call.args.at(0), u"1");  // asked on the clear track
            }
        }
    }
}

TEST_F(MessageCryptTest, RulesDecideOrdinarySends)
{
    ComPtr<HostComposedMessage> m = NewComposed({u"bob@open.test", u"carol@open.test"});
    m->directory = 1;
    const std::string groupRule =
        "<Document><RuleSet><Rule action=\"encrypt\"><Match field=\"envTo\">"
        "<MatchDirectory type=\"ActiveDirectory\" test=\"isMemberOf\">Finance"
        "</MatchDirectory></Match></Rule></RuleSet></Document>";
    // The rules are an XML document of their own, carried as text within the policy, so they are
    // escaped before they go in.
    InstallPolicy("<encryptRules>" + krdistrict::XmlEscape(groupRule) + "</encryptRules>");
    // The host answers the directory group: a member encrypts after the question, no member passes.
    m->groupMatch = 1;
    prompts->numbers[17] = 1;
    EXPECT_EQ(Send(NewEncryptor().Get(), m.Get(), true).result, ENCRYPT_RESULT_SAVE_ENCRYPTED_MESSAGE_AND_SEND);
    ASSERT_FALSE(m->groupsAsked.empty());
    // The host is asked about the group by a text that starts with the group's name and a colon.
    EXPECT_EQ(U8(m->groupsAsked[0]).rfind("Finance:", 0), 0u);
    // Just the first question is compared: the rules question comes before whatever the protected
    // send may ask later.
    EXPECT_EQ(prompts->Asked().front(), 17);
    prompts->calls.clear();
    // The same rule and the same recipients, but the host says that none is a member. The rule
    // does not match, and the message goes out without a question.
    m->groupMatch = 0;
    EXPECT_EQ(Send(NewEncryptor().Get(), m.Get(), true).result, ENCRYPT_RESULT_SAVE_NOTHING_AND_SEND);
    EXPECT_TRUE(prompts->Asked().empty());
    prompts->numbers[17] = 2;
    m->groupMatch = 1;
    EXPECT_EQ(Send(NewEncryptor().Get(), m.Get(), true).result, ENCRYPT_RESULT_STOP_SEND);

    // A rule with one of these actions and no match condition neither protects the message nor
    // asks anything. Even "drop" does not stop the send.
    for (const char* action : {"decrypt", "pass", "drop"}) {
        SCOPED_TRACE(action);
        prompts->calls.clear();
        InstallPolicy("<encryptRules>" +
                      krdistrict::XmlEscape(std::string("<Document><RuleSet><Rule action=\"") + action +
                                            "\"/></RuleSet></Document>") +
                      "</encryptRules>");
        EXPECT_EQ(Send(NewEncryptor().Get(), m.Get(), true).result, ENCRYPT_RESULT_SAVE_NOTHING_AND_SEND);
        EXPECT_TRUE(prompts->Asked().empty());
    }
}

// Rules that cannot be read (a rules file cut by a write that stopped short) never let a message
// go clear on their account: it is treated as one they ask to encrypt, so the rules question comes
// and the message leaves protected, or not at all.
TEST_F(MessageCryptTest, RulesThatCannotBeReadNeverLetAMessageGoClear)
{
    ComPtr<HostComposedMessage> m = NewComposed({u"bob@open.test"});
    // Readable rules come first, so the store has a rules file to damage. Their action is "pass",
    // which by itself would let the message go in the clear, so the protected result below can
    // only come from the file being unreadable.
    InstallPolicy("<encryptRules>" +
                  krdistrict::XmlEscape("<Document><RuleSet><Rule action=\"pass\"/></RuleSet></Document>") +
                  "</encryptRules>");
    std::ofstream(KrBase::UTF8StringFromW(store->EncryptionRulesXmlFilepath()), std::ios::binary)
        << "<Document><RuleSet><Rule act";
    prompts->numbers[17] = 1;
    EXPECT_EQ(Send(NewEncryptor().Get(), m.Get(), true).result, ENCRYPT_RESULT_SAVE_ENCRYPTED_MESSAGE_AND_SEND);
    ASSERT_FALSE(prompts->Asked().empty());
    EXPECT_EQ(prompts->Asked().front(), 17);
    prompts->calls.clear();
    prompts->numbers[17] = 2;
    EXPECT_EQ(Send(NewEncryptor().Get(), m.Get(), true).result, ENCRYPT_RESULT_STOP_SEND);
}

TEST_F(MessageCryptTest, SafeList)
{
    // Switched off: no question.
    ComPtr<HostComposedMessage> m = NewComposed({u"bob@open.test"});
    m->cc = {u"bob@open.test"};
    m->smime.reset();
    prompts->safeListAnswer = S_FALSE;
    EXPECT_EQ(Send(NewEncryptor().Get(), m.Get()).result, ENCRYPT_RESULT_SAVE_ENCRYPTED_MESSAGE_AND_SEND);
    EXPECT_TRUE(prompts->Asked().empty());

    // On, bob unlisted and standing in To and Cc: one recipient, and the person's refusal stops.
    KrBase::SetUserRegistryDword(u"Software\\Orvanta\\IdList", u"SAFELIST.Enable", 1);
    ComPtr<IMessageEncryptor> e = NewEncryptor();
    e->put_SafeListUser(static_cast<ISafeListUI*>(prompts.Get()));
    EXPECT_EQ(Send(e.Get(), m.Get()).result, ENCRYPT_RESULT_STOP_SEND);
    EXPECT_EQ(prompts->total, 1);
    EXPECT_NE(U8(prompts->unmatched).find("bob@open.test"), std::string::npos);

    // Sending securely with carol removed in the dialog: she is not among the page's recipients.
    prompts->calls.clear();
    prompts->safeListAnswer = S_OK;
    prompts->removed = u"carol@open.test\r\n";
    m->cc = {u"carol@open.test"};
    Sent sent = Send(e.Get(), m.Get());
    ASSERT_EQ(sent.result, ENCRYPT_RESULT_SAVE_ENCRYPTED_MESSAGE_AND_SEND);
    // Bob in To and carol in Cc make two recipients for the dialog. She is taken out after that
    // count, by the removed list.
    EXPECT_EQ(prompts->total, 2);
    const enginetest::PageContent read = ReadPage(AttachmentBytes(sent.temporary.Get(), 0), "bob@open.test");
    // Carol was the one Cc recipient, so this list must now be empty. The page's recipient list is
    // checked on its own below, as dropping her from one list would not prove that she is gone
    // from the other.
    EXPECT_EQ(read.cc, std::vector<std::string>{});
    EXPECT_EQ(std::count(read.recipients.begin(), read.recipients.end(), "carol@open.test"), 0);
}

// ---------------------------------------------------------------------------------------------
// Secure track and worker
// ---------------------------------------------------------------------------------------------
TEST_F(MessageCryptTest, WorkerPromptsRunOnTheHostThreadBehindTheDialog)
{
    const DWORD host = GetCurrentThreadId();
    ComPtr<HostComposedMessage> m = NewComposed();
    const std::string file = ProtectFile("inner bytes", u"inner.txt", u"alice@open.test", {u"alice@open.test"});
    m->attachments.push_back({u"report.wpx", file});
    m->attachments.push_back({u"plain.txt", "plain bytes"});
    prompts->numbers[18] = 2;  // keep it protected
    Sent sent = Send(NewEncryptor().Get(), m.Get());
    ASSERT_EQ(sent.result, ENCRYPT_RESULT_SAVE_ENCRYPTED_MESSAGE_AND_SEND);
    EXPECT_EQ(prompts->Asked(), std::vector<int>{18});
    // The secure track runs on a worker thread, yet each recorded call to the prompts and to the
    // message carries the host's thread id. The calls are carried over to the thread that owns the
    // host's objects, and that thread must go on serving messages while the dialog is up.
    for (const auto& c : prompts->calls) EXPECT_EQ(c.thread, host) << c.slot;
    for (DWORD t : m->threads) EXPECT_EQ(t, host);
    EXPECT_TRUE(DialogShown());
    const enginetest::PageContent read = ReadPage(AttachmentBytes(sent.temporary.Get(), 0), "bob@open.test");
    ASSERT_EQ(read.attachments.size(), 2u);
    EXPECT_EQ(read.attachments[0].first, "report.wpx");
    // Compared inside EXPECT_TRUE so that a failure does not print the binary content of the file.
    EXPECT_TRUE(read.attachments[0].second == file);
    EXPECT_EQ(read.attachments[1].second, "plain bytes");

    // Decrypted again before encryption: the clear content under its clear name.
    prompts->calls.clear();
    prompts->numbers[18] = 1;
    sent = Send(NewEncryptor().Get(), m.Get());
    ASSERT_EQ(sent.result, ENCRYPT_RESULT_SAVE_ENCRYPTED_MESSAGE_AND_SEND);
    const enginetest::PageContent again = ReadPage(AttachmentBytes(sent.temporary.Get(), 0), "bob@open.test");
    ASSERT_EQ(again.attachments.size(), 2u);
    EXPECT_EQ(again.attachments[0].first, "inner.txt");
    EXPECT_EQ(again.attachments[0].second, "inner bytes");

    // One that does not decrypt and is kept goes in again in its protected form; Cancel stops.
    m->attachments[0].bytes = "not a protected file";
    prompts->calls.clear();
    // Answer 18 is still 1 from the step above, so decryption is tried. It fails on these bytes,
    // and that failure brings question 21, where 1 keeps the attachment and 2 stops the send.
    prompts->numbers[21] = 1;
    sent = Send(NewEncryptor().Get(), m.Get());
    ASSERT_EQ(sent.result, ENCRYPT_RESULT_SAVE_ENCRYPTED_MESSAGE_AND_SEND);
    EXPECT_EQ(prompts->Asked(), (std::vector<int>{18, 21}));
    const enginetest::PageContent kept = ReadPage(AttachmentBytes(sent.temporary.Get(), 0), "bob@open.test");
    ASSERT_EQ(kept.attachments.size(), 2u);
    EXPECT_EQ(kept.attachments[0].first, "report.wpx");
    EXPECT_EQ(kept.attachments[0].second, "not a protected file");
    prompts->numbers[21] = 2;
    EXPECT_EQ(Send(NewEncryptor().Get(), m.Get()).result, ENCRYPT_RESULT_STOP_SEND);
}

TEST_F(MessageCryptTest, CancelInTheDialogStopsTheSendOnceTheWorkerHasEnded)
{
    ComPtr<HostComposedMessage> m = NewComposed();
    m->attachments.push_back({u"a.wpx", "kept as it is"});
    prompts->numbers[18] = 2;
    std::u16string status;
    bool cancelEnabled = true;
    // The hook runs in the middle of a question from the worker. At that moment the dialog is
    // certainly open and the worker certainly not finished, so the Cancel needs no timing.
    prompts->onAttachmentQuestion = [&] {
        // The person presses Cancel while the worker is still at work.
        HWND dialog = FindWindowW(nullptr, u"Orvanta Postvane");
        ASSERT_NE(dialog, nullptr);
        // SendMessageW returns after the dialog has handled the command, so the status text and
        // the button can be read right away. The dialog stays open with its button disabled until
        // the worker has ended.
        SendMessageW(dialog, WM_COMMAND, IDCANCEL, 0);
        WCHAR text[64] = {};
        GetDlgItemTextW(dialog, 213, text, 64);
        status = text;
        cancelEnabled = IsWindowEnabled(GetDlgItem(dialog, IDCANCEL)) != FALSE;
    };
    Sent sent = Send(NewEncryptor().Get(), m.Get());
    EXPECT_EQ(sent.result, ENCRYPT_RESULT_STOP_SEND);
    EXPECT_EQ(status, u"Cancelling...");
    EXPECT_FALSE(cancelEnabled);
    // Starts at -1 so that a call that writes no count cannot pass for the expected zero.
    LONG n = -1;
    sent.temporary->get_AttachmentCount(&n);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(Broadcasts(), 0);
}

TEST_F(MessageCryptTest, CancelDuringADownloadFromASilentServerStopsTheSendOnceTheWorkerHasEnded)
{
    // The recipient's parameter server takes the connection and never answers.
    SilentServer silent;
    // Connections to the parameter server of quiet.test are led to the silent server's local port.
    // The route is appended to the test server's own list, which keeps alice's district reachable.
    setenv("KR_INET_CONNECT_TO",
           (Server().ConnectTo() + ",params.quiet.test:443=127.0.0.1:" + std::to_string(silent.port)).c_str(), 1);
    ComPtr<HostComposedMessage> m = NewComposed({u"carol@quiet.test"});
    std::u16string status;
    bool cancelEnabled = true, downloading = false;
    // Send() blocks this thread until the dialog has closed, so the part of the person needs a
    // thread of its own.
    std::thread person([&] {
        // Waits for the worker's connection, at most 30 seconds, so the Cancel falls into the
        // download and not before it.
        downloading = silent.WaitForClient(30000);
        // If no dialog turns up, the block is skipped and the server is still closed below, so the
        // worker's download can end and Send() can return.
        if (auto dialog = driver->WaitForWindow(platform::ui::Match::Caption(u"Orvanta Postvane"))) {
            platform::ui::PressId(dialog->hwnd, IDCANCEL);
            const platform::ui::WindowView view = platform::ui::Snapshot(dialog->hwnd);
            if (const auto* text = view.Control(213)) status = text->text;
            if (const auto* button = view.Control(IDCANCEL)) cancelEnabled = button->enabled;
        }
        // Only now does the server go away; the worker's download fails and the worker ends.
        silent.Close();
    });
    Sent sent = Send(NewEncryptor().Get(), m.Get());
    // The other thread writes status, cancelEnabled and downloading. Joining it first makes those
    // writes complete before the checks read them.
    person.join();
    EXPECT_TRUE(downloading);
    EXPECT_EQ(sent.result, ENCRYPT_RESULT_STOP_SEND);
    EXPECT_EQ(status, u"Cancelling...");
    EXPECT_FALSE(cancelEnabled);
    LONG n = -1;
    sent.temporary->get_AttachmentCount(&n);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(Broadcasts(), 0);
    RouteKeyServer("", 0);
}

TEST_F(MessageCryptTest, AWorkerThatThrowsClosesTheDialogAndTheSendAsksWhetherToGoInTheClear)
{
    ComPtr<HostComposedMessage> m = NewComposed();
    m->attachments.push_back({u"gone.txt", "", false, true});
    bool dialogGone = false;
    // Looked up from within the question, since that is the moment that counts. A look after
    // Send() would find no dialog in either case and prove nothing about the order.
    prompts->onFailureQuestion = [&] { dialogGone = FindWindowW(nullptr, u"Orvanta Postvane") == nullptr; };
    prompts->numbers[34] = 2;
    EXPECT_EQ(Send(NewEncryptor().Get(), m.Get()).result, ENCRYPT_RESULT_STOP_SEND);
    ASSERT_EQ(prompts->Asked(), std::vector<int>{34});
    EXPECT_EQ(prompts->calls.back().args.at(0), u"9");
    EXPECT_TRUE(DialogShown());
    // The dialog ended on its own once the worker had ended, before the question.
    EXPECT_TRUE(dialogGone);
}

TEST_F(MessageCryptTest, AQuitMessageDuringTheSendStopsItOnceTheWorkerHasEnded)
{
    // The host is told to quit while the worker is at work: the dialog's loop ends at once, the
    // worker still calls into the host's objects, and the quit is left for the host's own loop.
    ComPtr<HostComposedMessage> m = NewComposed();
    m->attachments.push_back({u"a.wpx", "kept as it is"});
    prompts->numbers[18] = 2;
    // The exit code 3 comes back as wParam of the quit message at the end of the test, which shows
    // that the send passed on the same quit and did not swallow it.
    prompts->onAttachmentQuestion = [] { PostQuitMessage(3); };
    Sent sent = Send(NewEncryptor().Get(), m.Get());
    EXPECT_EQ(sent.result, ENCRYPT_RESULT_STOP_SEND);
    // The worker may have copied the kept attachment before the stop reached it: what a stopped
    // send leaves in the temporary message is the host's to drop. What must hold is that the
    // worker has ended with the call: no dialog is left and nothing reaches the host's objects
    // once the thread serves its messages again.
    EXPECT_EQ(FindWindowW(nullptr, u"Orvanta Postvane"), nullptr);
    LONG before = -1;
    sent.temporary->get_AttachmentCount(&before);
    // The count may be 0 or 1, depending on whether the worker had copied its single attachment
    // before the stop.
    EXPECT_LE(before, 1);
    MSG other{};
    // The two ranges cover the message numbers on both sides of WM_QUIT, so the queue is emptied
    // while the quit stays for the last check. A call the worker had left behind would be
    // delivered here and could change the attachment count.
    while (PeekMessageW(&other, nullptr, 0, WM_QUIT - 1, PM_REMOVE) ||
           PeekMessageW(&other, nullptr, WM_QUIT + 1, 0xFFFFFFFF, PM_REMOVE)) {
        DispatchMessageW(&other);
    }
    LONG after = -1;
    sent.temporary->get_AttachmentCount(&after);
    EXPECT_EQ(after, before);
    MSG quit{};
    ASSERT_TRUE(PeekMessageW(&quit, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE));
    EXPECT_EQ(quit.wParam, 3u);
}

TEST_F(MessageCryptTest, RefusedSigningKeySendsInTheClearOnlyWhenThePersonSaysSo)
{
    // Protected while alice still has her keys, because the hook further down deletes them.
    const std::string file = ProtectFile("x", u"x.txt", u"alice@open.test", {u"alice@open.test"});
    // The answer left as preset (Cancel), no answer at all (Invalid), Cancel and Insecure.
    const std::pair<std::optional<LONGLONG>, tagEncryptionResult> cases[] = {
        {std::nullopt, ENCRYPT_RESULT_STOP_SEND},
        {0, ENCRYPT_RESULT_STOP_SEND},
        {2, ENCRYPT_RESULT_STOP_SEND},
        {1, ENCRYPT_RESULT_SAVE_NOTHING_AND_SEND},
    };
    for (const auto& [answer, result] : cases) {
        SCOPED_TRACE(answer ? *answer : -1);
        ComPtr<HostComposedMessage> m = NewComposed();
        m->attachments.push_back({u"x.wpx", file});
        prompts->calls.clear();
        // Without this the answer to question 49 from an earlier row would remain in the map, and
        // a row without an answer would no longer test the preset.
        prompts->numbers.clear();
        prompts->numbers[18] = 2;
        if (answer) prompts->numbers[49] = *answer;
        // The keys vanish in the middle of the send, at the attachment question. The start of the
        // track still finds them, and the refusal strikes later, when the signing key is needed
        // again.
        prompts->onAttachmentQuestion = [&] {
            // The key server refuses the signing key the end of the message needs.
            store->Storage()->DeleteAllKeysAndCerts();
            store->Storage()->DeleteAllCombinedSigningKeyAndCertEntries();
            Force("open.test", "304");
        };
        EXPECT_EQ(Send(NewEncryptor().Get(), m.Get()).result, result);
        // Taken back before the next row, or the refusal would be in force from the start of its
        // send and not from the attachment question on.
        Force("open.test", "none");
        EXPECT_EQ(prompts->Asked(), (std::vector<int>{18, 49}));
        for (const auto& c : prompts->calls) {
            if (c.slot == 49) {
                EXPECT_EQ(c.preset, 2);
            }
        }
    }
}

TEST_F(MessageCryptTest, EarlyDowngradesNeverShowTheDialog)
{
    struct Case {
        const char* name;
        std::vector<std::u16string> bcc;
        LONG unencryptable;
        std::u16string originalFormat;
        std::map<int, LONGLONG> answers;
        tagEncryptionResult result;
        std::vector<int> asked;
    };
    const Case cases[] = {
        {"blind copies, switch off, Insecure",
         {u"dave@open.test"},
         0,
         u"text/plain",
         {{35, 1}},
         ENCRYPT_RESULT_SAVE_NOTHING_AND_SEND,
         {35}},
        {"blind copies, switch off, Cancel",
         {u"dave@open.test"},
         0,
         u"text/plain",
         {{35, 2}},
         ENCRYPT_RESULT_STOP_SEND,
         {35}},
        {"unencryptable, Insecure", {}, 1, u"text/plain", {{15, 2}}, ENCRYPT_RESULT_SAVE_NOTHING_AND_SEND, {15}},
        {"unencryptable, Cancel", {}, 1, u"text/plain", {{15, 3}}, ENCRYPT_RESULT_STOP_SEND, {15}},
        // The RTF question replaces the unencryptable one.
        {"RTF as text, Insecure", {}, 1, u"text/rtf", {{14, 2}}, ENCRYPT_RESULT_SAVE_NOTHING_AND_SEND, {14}},
        {"RTF as text, Cancel", {}, 0, u"text/rtf", {{14, 0}}, ENCRYPT_RESULT_STOP_SEND, {14}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new driver for each row gives an empty transcript, so a dialog in one row cannot be
        // mistaken for one in the next.
        driver = std::make_shared<ScriptedDriver>();
        platform::ui::SetDriver(driver);
        prompts->calls.clear();
        prompts->numbers = c.answers;
        ComPtr<HostComposedMessage> m = NewComposed();
        m->bcc = c.bcc;
        m->unencryptable = c.unencryptable;
        m->originalFormat = c.originalFormat;
        EXPECT_EQ(Send(NewEncryptor().Get(), m.Get()).result, c.result);
        EXPECT_EQ(prompts->Asked(), c.asked);
        EXPECT_FALSE(DialogShown());
    }
}

TEST_F(MessageCryptTest, MarkerHeadersFromRegistryPolicyOrDefaults)
{
    const char16_t* key = u"Software\\Orvanta\\KrOutlook";
    ComPtr<HostComposedMessage> m = NewComposed();
    m->bcc = {u"dave@open.test"};
    prompts->numbers[13] = 1;
    ComPtr<IMessageEncryptor> e = NewEncryptor();
    // The host has to switch blind-copy support on, and the registry or the policy has to allow
    // it. Without both, blind copies lead to question 35, as in the test above; with both, the
    // question is 13 and the answer 1 sends with the marker header.
    e->put_BccSupportEnabled(1);
    auto header = [&] {
        BSTR n = nullptr, v = nullptr;
        e->get_BCCSupportXHeaderName(&n);
        e->get_BCCSupportXHeaderValue(&v);
        return Take(n) + ": " + Take(v);
    };
    // Allowed by the registry only: the defaults.
    KrBase::SetUserRegistryDword(key, u"bccSupport", 1);
    EXPECT_EQ(Send(e.Get(), m.Get()).result, ENCRYPT_RESULT_SAVE_DECRYPTED_ATTACHMENTS_AND_SEND_BCC);
    EXPECT_EQ(header(), "X-Orvanta: encrypt");
    // The policy's names, then the registry's over them; an empty registry text falls back.
    InstallPolicy("<bccSupport enabled=\"1\" xHeaderName=\"X-Policy\" xHeaderValue=\"protect\"/>");
    KrBase::SetUserRegistryString(key, u"bccXHeaderName", u"X-Registry");
    KrBase::SetUserRegistryString(key, u"bccXHeaderValue", u"");
    EXPECT_EQ(Send(e.Get(), m.Get()).result, ENCRYPT_RESULT_SAVE_DECRYPTED_ATTACHMENTS_AND_SEND_BCC);
    const std::string policyAndRegistry = header();
    // "X-Registry" is ten characters long, so just the header's name is compared here. The whole
    // text is kept for the check after the ordinary send below.
    EXPECT_EQ(policyAndRegistry.substr(0, 10), "X-Registry");
    // A send that does not run the secure track keeps them.
    EXPECT_EQ(Send(e.Get(), m.Get(), true).result, ENCRYPT_RESULT_SAVE_NOTHING_AND_SEND);
    EXPECT_EQ(header(), policyAndRegistry);

    // The flag-secure marker.
    m->bcc.clear();
    e->put_FlagSecureEnabled(1);
    KrBase::SetUserRegistryDword(key, u"flagSupport", 1);
    KrBase::SetUserRegistryString(key, u"flagXHeaderName", u"X-Flag");
    prompts->numbers[12] = 1;
    EXPECT_EQ(Send(e.Get(), m.Get()).result, ENCRYPT_RESULT_SAVE_DECRYPTED_ATTACHMENTS_AND_SEND_FLAGSECURE);
    BSTR n = nullptr, v = nullptr;
    e->get_FlagSecureXHeaderName(&n);
    e->get_FlagSecureXHeaderValue(&v);
    EXPECT_EQ(Take(n), "X-Flag");
    // Only the flag header's name was set in the registry, so its value is the default.
    EXPECT_EQ(Take(v), "encrypt");
    prompts->numbers[12] = 2;
    EXPECT_EQ(Send(e.Get(), m.Get()).result, ENCRYPT_RESULT_STOP_SEND);
}

TEST_F(MessageCryptTest, WorkerErrorThenInsecureGetsTheAttachmentPass)
{
    ComPtr<HostComposedMessage> m = NewComposed();
    m->attachments.push_back({u"gone.txt", "", true});
    prompts->numbers[34] = 1;
    // The secure track ends in error; the clear send's pass meets the same attachment and stops.
    EXPECT_EQ(Send(NewEncryptor().Get(), m.Get()).result, ENCRYPT_RESULT_STOP_SEND);
    // Question 34 is the only one: the clear send's attachment pass stops the send without asking
    // again. In the round below the answer 2 stops it directly, with the same result.
    EXPECT_EQ(prompts->Asked(), std::vector<int>{34});
    prompts->calls.clear();
    prompts->numbers[34] = 2;
    EXPECT_EQ(Send(NewEncryptor().Get(), m.Get()).result, ENCRYPT_RESULT_STOP_SEND);
    EXPECT_EQ(prompts->Asked(), std::vector<int>{34});
}

TEST_F(MessageCryptTest, SecureTrackRunDirectlyStopsAtTheCancelCheck)
{
    ComPtr<HostComposedMessage> m = NewComposed();
    ComPtr<ITemporaryMessage> t = NewTemporary();
    // A manual-reset event that starts out signalled. It stays signalled however often the track
    // looks at it, so the first run is cancelled until ResetEvent clears it.
    HANDLE cancel = CreateEventW(nullptr, TRUE, TRUE, nullptr);
    // The track runs here on the test's own thread, with no worker and no dialog, so what the
    // encryptor normally fills in has to be supplied by hand.
    krcom2::SecureTrackInput in;
    in.composed = m.Get();
    in.temporary = t.Get();
    in.user = std::make_shared<KrUserEncryptMsgImpl>(user, prompts.Get());
    in.prompts = prompts.Get();
    in.store = store;
    in.cancelEvent = cancel;
    krcom2::SecureTrackOutput out;
    EXPECT_EQ(krcom2::EncryptComposedMessageToTemporary(in, out), krmEncryptionTrackCancelled);
    // Even a cancelled run leaves defined brand results: S_FALSE for no brand in the policy,
    // E_FAIL for none from a message.
    EXPECT_EQ(out.policyBrand.result, S_FALSE);
    EXPECT_EQ(out.messageBrand.result, E_FAIL);
    LONG n = -1;
    t->get_AttachmentCount(&n);
    EXPECT_EQ(n, 0);
    ResetEvent(cancel);
    // The same input and output serve again once the event is clear. The cancelled run left the
    // temporary message empty, so the single attachment counted below is this run's page.
    EXPECT_EQ(krcom2::EncryptComposedMessageToTemporary(in, out), krmEncryptionTrackSecure);
    t->get_AttachmentCount(&n);
    EXPECT_EQ(n, 1);
    CloseHandle(cancel);
}

TEST(PictureFrameDelay, ShortDelaysShowForATenthOfASecond)
{
    // The delay comes in hundredths of a second and goes out in milliseconds, so 5 gives 50 and 20
    // gives 200. Values below 5 are replaced by 100: 4 would be 40 ms but becomes 100, and so does
    // 0.
    EXPECT_EQ(krcom2::PictureFrameDelayMs(3), 100);
    EXPECT_EQ(krcom2::PictureFrameDelayMs(4), 100);
    EXPECT_EQ(krcom2::PictureFrameDelayMs(5), 50);
    EXPECT_EQ(krcom2::PictureFrameDelayMs(0), 100);
    EXPECT_EQ(krcom2::PictureFrameDelayMs(20), 200);
}

// ---------------------------------------------------------------------------------------------
// Protected attachments of a clear send
// ---------------------------------------------------------------------------------------------
TEST_F(MessageCryptTest, ClearSendOffersProtectedAttachments)
{
    const std::string file = ProtectFile("clear content", u"budget.xls", u"alice@open.test", {u"alice@open.test"});
    ComPtr<HostComposedMessage> m = NewComposed();
    m->attachments.push_back({u"readme.txt", "not looked at"});
    m->attachments.push_back({u"budget.xls.wpx", file});
    // Decrypt: replaced under the decryptor's name.
    prompts->numbers[19] = 2;
    EXPECT_EQ(Send(NewEncryptor().Get(), m.Get(), true).result, ENCRYPT_RESULT_SAVE_DECRYPTED_ATTACHMENTS_AND_SEND);
    EXPECT_EQ(prompts->Asked(), std::vector<int>{19});
    EXPECT_EQ(prompts->calls.back().args.at(1), u"budget.xls.wpx");
    ASSERT_EQ(m->updates.size(), 1u);
    // The index is the position in the host's own attachment list. The readme at 0 is passed over
    // but still counts, so the protected file is 1.
    EXPECT_EQ(m->updates[0].index, 1);
    EXPECT_EQ(m->updates[0].name, u"budget.xls");
    EXPECT_EQ(m->updates[0].bytes, "clear content");
    // Continue keeps track and result; Cancel stops.
    m->updates.clear();
    prompts->calls.clear();
    prompts->numbers[19] = 1;
    EXPECT_EQ(Send(NewEncryptor().Get(), m.Get(), true).result, ENCRYPT_RESULT_SAVE_NOTHING_AND_SEND);
    prompts->numbers[19] = 3;
    EXPECT_EQ(Send(NewEncryptor().Get(), m.Get(), true).result, ENCRYPT_RESULT_STOP_SEND);
    EXPECT_TRUE(m->updates.empty());

    // On the blind-copy marker track the track stays 3.
    m->bcc = {u"dave@open.test"};
    KrBase::SetUserRegistryDword(u"Software\\Orvanta\\KrOutlook", u"bccSupport", 1);
    ComPtr<IMessageEncryptor> e = NewEncryptor();
    e->put_BccSupportEnabled(1);
    prompts->numbers[13] = 1;
    prompts->numbers[19] = 2;
    // The blind-copy result stands although an attachment was decrypted; that this happened shows
    // in the one update the message received.
    EXPECT_EQ(Send(e.Get(), m.Get()).result, ENCRYPT_RESULT_SAVE_DECRYPTED_ATTACHMENTS_AND_SEND_BCC);
    EXPECT_EQ(m->updates.size(), 1u);

    // A protected attachment that does not decrypt: the question, and Continue sends it as it is.
    m->bcc.clear();
    m->updates.clear();
    m->attachments[1].bytes = "not a protected file";
    prompts->calls.clear();
    prompts->numbers[30] = 1;
    // Question 19 is still answered with 2. That choice decides the result, so it reports
    // decrypted attachments even though the decryption failed and nothing was replaced.
    EXPECT_EQ(Send(NewEncryptor().Get(), m.Get(), true).result, ENCRYPT_RESULT_SAVE_DECRYPTED_ATTACHMENTS_AND_SEND);
    EXPECT_EQ(prompts->Asked(), (std::vector<int>{19, 30}));
    EXPECT_TRUE(m->updates.empty());
    prompts->numbers[30] = 2;
    EXPECT_EQ(Send(NewEncryptor().Get(), m.Get(), true).result, ENCRYPT_RESULT_STOP_SEND);
}

// A protected attachment whose content is not what its signer signed decrypts to other bytes: on
// both send paths that is a failed decryption (the question whether to keep it protected), never
// a clear attachment, and never other bytes protected again under the sender's signature.
TEST_F(MessageCryptTest, ADamagedAttachmentIsNeverSentAsOtherBytes)
{
    const std::string content = enginetest::Pattern(6000, 3);
    const std::string file = ProtectFile(content, u"figures.bin", u"alice@open.test", {u"alice@open.test"});
    // Runs once with the bare protected file and once with the same file wrapped in a page, as
    // both forms can stand in a message. The attachment's name changes along with the form.
    for (const bool inPage : {false, true}) {
        const std::string whole = inPage ? WrapInPage(file) : file;
        std::string damaged = whole;
        const size_t at = whole.size() / 2;
        // Exactly one byte changes and the length stays the same. An 'A' becomes 'B' and anything
        // else becomes 'A', so the new byte is sure to differ from the old one.
        damaged[at] = static_cast<char>(damaged[at] == 'A' ? 'B' : 'A');
        const std::u16string name = inPage ? u"figures_bin_wpx.html" : u"figures.bin.wpx";
        SCOPED_TRACE(KrBase::UTF8StringFromW(name));

        // Secure track, Re-encrypt: the failure question; kept, it goes in as it came.
        ComPtr<HostComposedMessage> m = NewComposed();
        m->attachments.push_back({name, damaged});
        prompts->calls.clear();
        prompts->numbers[18] = 1;
        prompts->numbers[21] = 1;
        Sent sent = Send(NewEncryptor().Get(), m.Get());
        ASSERT_EQ(sent.result, ENCRYPT_RESULT_SAVE_ENCRYPTED_MESSAGE_AND_SEND);
        EXPECT_EQ(prompts->Asked(), (std::vector<int>{18, 21}));
        const enginetest::PageContent read = ReadPage(AttachmentBytes(sent.temporary.Get(), 0), "bob@open.test");
        ASSERT_EQ(read.attachments.size(), 1u);
        EXPECT_EQ(read.attachments[0].first, KrBase::UTF8StringFromW(name));
        // What the page holds must be the damaged bytes themselves, in their protected form, and
        // not the output of the failed decryption.
        EXPECT_TRUE(read.attachments[0].second == damaged);
        prompts->numbers[21] = 2;
        EXPECT_EQ(Send(NewEncryptor().Get(), m.Get()).result, ENCRYPT_RESULT_STOP_SEND);

        // Clear send, Decrypt: the failure question; the attachment is not replaced.
        prompts->calls.clear();
        prompts->numbers[19] = 2;
        prompts->numbers[30] = 1;
        EXPECT_EQ(Send(NewEncryptor().Get(), m.Get(), true).result, ENCRYPT_RESULT_SAVE_DECRYPTED_ATTACHMENTS_AND_SEND);
        EXPECT_EQ(prompts->Asked(), (std::vector<int>{19, 30}));
        EXPECT_TRUE(m->updates.empty());
    }
}

TEST_F(MessageCryptTest, ClearSendOfAnAttachmentNeedingTheSignInOpensThePageThenAsks)
{
    UseBrowser();
    const std::string file = ProtectFile("clear content", u"budget.xls", u"alice@open.test", {u"alice@open.test"});
    // The attachment has to be protected before this, while alice's keys are still in the store.
    RequireSignIn();
    ComPtr<HostComposedMessage> m = NewComposed();
    m->attachments.push_back({u"budget.xls.wpx", file});
    for (const LONGLONG answer : {2, 1}) {
        SCOPED_TRACE(answer);
        platform::ClearLaunchJournal();
        prompts->calls.clear();
        // Replaces the whole map: 19 chooses Decrypt, 33 is the sign-in question and 30 keeps the
        // attachment as it is. Question 30 follows in both rounds, since opening the page does not
        // bring the keys in time for this send.
        prompts->numbers = {{19, 2}, {33, answer}, {30, 1}};
        // Decrypt was chosen, so the track is the one with decrypted attachments; kept as it is.
        EXPECT_EQ(Send(NewEncryptor().Get(), m.Get(), true).result, ENCRYPT_RESULT_SAVE_DECRYPTED_ATTACHMENTS_AND_SEND);
        ASSERT_EQ(prompts->Asked(), (std::vector<int>{19, 33, 30}));
        // On the clear send the sign-in is asked as question 33, not 59 as in the decryptor, but
        // the address is again its third argument.
        std::u16string url;
        for (const auto& c : prompts->calls)
            if (c.slot == 33) url = c.args.at(2);
        ExpectSignInPage(url, answer == 1);
        EXPECT_TRUE(m->updates.empty());
    }
}

}  // namespace
}  // namespace comcrypt
