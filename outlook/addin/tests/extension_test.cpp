// The extension object against a played mail client: contexts, the task context's start and
// shut-down over a recording plug-in session, and the send path's decisions.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "../../tests/fake_application.h"
#include "../../tests/krmapi_fixture.h"
#include "baselib/KrBase.h"
#include "baselib/KrLogging.h"
#include "mail_server_stubs.h"
#include "mailclient.h"
#include "outlook/ClientOptions.h"
#include "outlook/EncryptedMessageIndicator.h"
#include "outlook/InspectorWrap.h"
#include "outlook/KrExtension.h"
#include "outlook/KrUtils.h"
#include "outlook/StoreEncrypted.h"
#include "platform/com_testing.h"
#include "platform/kernel.h"
#include "platform/kernel_testing.h"
#include "platform/office_testing.h"
#include "platform/outlook_testing.h"
#include "platform/ui_driver.h"
#include "scripted_encryptor.h"

namespace {

using namespace outlook::testing;
using platform::com::Bstr;
using platform::com::ComPtr;
using platform::outlook::ScriptedOutlook;

// What the recording session saw, and the encryptor it hands out.
struct SessionRecord {
    // Filled when the add-in names itself to the session; the tests compare it with the product
    // and version text.
    std::u16string componentId;
    int begun = 0;
    int loggingSetUp = 0;
    // When this is null, get_MessageEncryptor answers E_FAIL. SetUp puts a fresh one here for each
    // test, and tests steer it through its result, charset and onEncrypt members.
    ComPtr<ScriptedEncryptor> encryptor;
};
// Global because the add-in creates the session through its class id, so the test has no pointer
// to the object. The record is the link between the two and is reset in SetUp and TearDown.
SessionRecord gSession;

// Stands in for the plug-in session while the fixture's class override is in place. It counts the
// calls that the start of the add-in makes and hands out the scripted encryptor; the methods not
// overridden here come from the base.
class RecordingSession final : public UnusedSession<RecordingSession> {
public:
    STDMETHODIMP BeginSession(LONGLONG) override
    {
        ++gSession.begun;
        return S_OK;
    }
    STDMETHODIMP get_Policy(IPluginPolicy** policy) override
    {
        *policy = nullptr;  // no client policy: the settings keep their defaults
        return S_OK;
    }
    STDMETHODIMP get_MessageEncryptor(IMessageEncryptor** out) override
    {
        *out = nullptr;
        if (!gSession.encryptor) return E_FAIL;
        // QueryInterface adds a reference for the caller, so the record keeps its own and the same
        // encryptor can serve several sends.
        return gSession.encryptor->QueryInterface(IID_IMessageEncryptor, reinterpret_cast<void**>(out));
    }
    STDMETHODIMP SetupKrLogging(IUnknown*) override
    {
        ++gSession.loggingSetUp;
        return S_OK;
    }
    STDMETHODIMP EndSession() override { return S_OK; }
    STDMETHODIMP put_ComponentID(BSTR id) override
    {
        gSession.componentId = platform::com::BstrView(id);
        return S_OK;
    }
};

// The temporary message the send path hands the encryptor: what the encryptor "wrote".
struct TemporaryScript {
    // The tests expect "version=2" in the X-ZUV-Encrypted header of a protected message, which
    // agrees with this default. Changing it means changing those expectations too.
    LONG version = 2;
    std::u16string format = u"text/html";
    std::u16string body = u"<html>cipher</html>";
    std::vector<std::pair<std::u16string, std::string>> attachments{{u"message_qln.html", "<html>qln</html>"}};
    // Three states matter: no value gives a null string, an empty text gives an empty string that
    // is not null, and otherwise the addresses are given, each followed by a carriage return and
    // line feed.
    std::optional<std::u16string> removed;
};
// Global for the same reason as the session record: the temporary message is created by class id.
// A test has to change it before the send that should see it.
TemporaryScript gTemporary;

class ScriptedTemporary final : public UnusedTemporaryMessage<ScriptedTemporary, ITemporaryMessageEx1> {
public:
    PLATFORM_DISPATCH_NONE
    STDMETHODIMP get_Version(LONG* v) override
    {
        *v = gTemporary.version;
        return S_OK;
    }
    // The scripted format is given both as the format and as the original format. New strings are
    // made on each call, because an out string belongs to the caller, who frees it.
    STDMETHODIMP get_Body(BSTR* format, BSTR* original, LONG* codePage, BSTR* body) override
    {
        *format = Bstr(gTemporary.format).Detach();
        *original = Bstr(gTemporary.format).Detach();
        *codePage = 65001;
        *body = Bstr(gTemporary.body).Detach();
        return S_OK;
    }
    STDMETHODIMP get_AttachmentItem(LONG index, LONG* id, BSTR* name, IUnknown** stream) override
    {
        // The checked access throws for an index outside the list, so a wrong index from the
        // add-in shows up at once and does not read past the end.
        const auto& a = gTemporary.attachments.at(static_cast<std::size_t>(index));
        *id = index;
        *name = Bstr(a.first).Detach();
        *stream = StreamHolding(a.second);
        return S_OK;
    }
    STDMETHODIMP get_AttachmentCount(LONG* count) override
    {
        *count = static_cast<LONG>(gTemporary.attachments.size());
        return S_OK;
    }
    STDMETHODIMP get_RemovedRecipients(BSTR* out) override
    {
        *out = gTemporary.removed ? Bstr(*gTemporary.removed).Detach() : nullptr;
        return S_OK;
    }
    STDMETHODIMP put_RemovedRecipients(BSTR) override { return E_NOTIMPL; }
};

// The mail client's callback for one context.
class HostCallback final : public platform::com::Object<HostCallback, IExchExtCallback, IOutlookExtCallback> {
public:
    // Counts the requests for the window, so that a test can prove a context was declined before
    // the add-in got as far as asking.
    int windowAsked = 0;
    HWND window = nullptr;
    ComPtr<IMAPISession> session;
    ComPtr<IMsgStore> store;
    ComPtr<IMAPIProp> object;
    ComPtr<IUnknown> modelObject;  // the application or the item

    static ComPtr<HostCallback> Create() { return MakeObject<HostCallback, IExchExtCallback>(); }
    STDMETHODIMP GetWindow(HWND* out) override
    {
        ++windowAsked;
        *out = window;
        return S_OK;
    }
    STDMETHODIMP GetSession(IMAPISession** out, IAddrBook** book) override
    {
        if (book) *book = nullptr;
        return session.CopyTo(out);
    }
    // Fills both results from whatever the test has set and then fails if there is no message
    // object. A context without a message, such as a main window in these tests, therefore gets
    // E_FAIL here.
    STDMETHODIMP GetObject(IMsgStore** outStore, IMAPIProp** outObject) override
    {
        store.CopyTo(outStore);
        object.CopyTo(outObject);
        return object ? S_OK : E_FAIL;
    }
    STDMETHODIMP GetMenuPos(ULONG, HMENU*, ULONG*, ULONG*, ULONG) override { return E_NOTIMPL; }
    STDMETHODIMP GetSelectionCount(ULONG*) override { return E_NOTIMPL; }
    STDMETHODIMP GetSelectionItem(ULONG, ULONG*, LPENTRYID*, ULONG*, LPSTR, ULONG, ULONG*, ULONG) override
    {
        return E_NOTIMPL;
    }
    // The overload with one argument belongs to the second callback interface. It hands out the
    // object model's side: the application for the task context, the mail item for a compose
    // window.
    STDMETHODIMP GetObject(IUnknown** out) override { return modelObject.CopyTo(out); }
    STDMETHODIMP GetOfficeCharacter(void** out) override
    {
        *out = nullptr;
        return E_NOTIMPL;
    }
};

// Runs the extension object against a played mail client. SetUp only prepares the class overrides
// and the records; a test then starts the add-in with StartTask, or installs single contexts
// without it. Contexts a test installs besides the task context are its own to release.
class ExtensionTest : public MailStoreTest {
protected:
    void SetUp() override
    {
        MailStoreTest::SetUp();
        mail::SetProfileAddressBook(kProfile, mail::AddressBookData{});
        driver_ = std::make_shared<platform::ui::ScriptedDriver>();
        platform::ui::SetDriver(driver_);
        gSession = {};
        gSession.encryptor = ScriptedEncryptor::Create();
        gTemporary = {};
        // The fail flag, the pending companion and the main window are static in the extension.
        // Without this reset a test that ends in the failed state would make the next one's
        // contexts be declined.
        KrExtension::ResetProcessState();
        // Both overrides have to be in place before the task context is installed, because the
        // start creates the session by its class id.
        sessionOverride_ =
            std::make_unique<platform::com::testing::ScopedClassOverride<RecordingSession>>(CLSID_Plugin);
        temporaryOverride_ =
            std::make_unique<platform::com::testing::ScopedClassOverride<ScriptedTemporary>>(CLSID_TemporaryMessage);
    }
    void TearDown() override
    {
        // The task context goes first, since its end shuts the add-in down and that should still
        // meet the overridden classes and the played application. The resets after it cover a test
        // that stopped half-way.
        task_.reset();
        sessionOverride_.reset();
        temporaryOverride_.reset();
        gSession = {};
        KrExtension::ResetProcessState();
        AddinPlugin() = nullptr;
        gGlobals.m_application = nullptr;
        // These are inputs of the next send. A test that set them and failed before its send would
        // otherwise pass them on to the next test.
        gGlobals.bDoEncrypt = false;
        InspectorWrap::m_bSending = false;
        InspectorWrap::m_hSendWnd = nullptr;
        platform::ui::ResetDriver();
        KrLog_Uninitialize();
        MailStoreTest::TearDown();
    }

    // A context object that Install was called on; the test owns its one reference.
    struct Context {
        // Holds the one reference that the entry point gives out. The destructor releases it,
        // which destroys the object if nobody else holds it, so ending a context in a test means
        // dropping its Context.
        IExchExt* ext = nullptr;
        HRESULT installed = E_FAIL;
        ~Context()
        {
            if (ext) ext->Release();
        }
        KrExtension* Ext() const { return static_cast<KrExtension*>(ext); }
    };
    // Creates an extension object and installs it in the given context. A caller that keeps just
    // the answer, as in Install(...)->installed, ends the context again at the end of that
    // statement, so windows that should stay open must be held in a variable.
    std::unique_ptr<Context> Install(ULONG context, IExchExtCallback* callback)
    {
        auto c = std::make_unique<Context>();
        c->ext = KrExtensionEntryPoint();
        c->installed = c->ext->Install(callback, context, 0);
        return c;
    }
    // Starts the add-in in the task context with the mail client of `version`.
    HRESULT StartTask(const std::u16string& version)
    {
        outlook_ = std::make_unique<ScriptedOutlook>(version);
        taskCallback_ = HostCallback::Create();
        taskCallback_->session = session_;
        taskCallback_->modelObject = ComPtr<IUnknown>(outlook_->Application().Get());
        task_ = Install(EECONTEXT_TASK, taskCallback_.Get());
        return task_->installed;
    }
    std::string Boxes() const
    {
        std::string all;
        for (const auto& line : driver_->Transcript()) all += line + "\n";
        return all;
    }

    std::shared_ptr<platform::ui::ScriptedDriver> driver_;
    std::unique_ptr<platform::com::testing::ScopedClassOverride<RecordingSession>> sessionOverride_;
    std::unique_ptr<platform::com::testing::ScopedClassOverride<ScriptedTemporary>> temporaryOverride_;
    std::unique_ptr<ScriptedOutlook> outlook_;
    ComPtr<HostCallback> taskCallback_;
    // Declared last and so destroyed first, while the callback, the application and the overrides
    // above it still exist. TearDown normally resets it before that.
    std::unique_ptr<Context> task_;
};

// Fixes the borders between the levels. Within 9.0 the build decides: 3820 is level 2, 3821 is 3,
// and 4201 is 4. A version without a build falls to the lowest level of its release, so "9.0" is 2
// and "10.0" is 5. An empty or unreadable text gets 9, the same as version 14.
TEST(ExtensionVersion, LevelsFromTheVersionText)
{
    struct Case {
        const char* version;
        int level;
    } cases[] = {
        {"8.5", 0},         {"8.05", 1},        {"8.05.1.2", 1},       {"9.0.0.3820", 2},  {"9.0", 2},
        {"9.0.0.3821", 3},  {"9.0.0.4200", 3},  {"9.0.0.4201", 4},     {"10.0.0.6514", 5}, {"10.0", 5},
        {"10.0.0.6515", 6}, {"11.0.0.8312", 7}, {"12.0.4518.1014", 8}, {"14.0.0.1", 9},    {"", 9},
        {"x", 9},
    };
    // This test has no fixture to restore the process-wide level, so it saves and puts back the
    // value itself.
    const int saved = gGlobals.m_versionLevel;
    for (const auto& c : cases) {
        InitGlobalOutlookVersion(c.version);
        EXPECT_EQ(gGlobals.m_versionLevel, c.level) << c.version;
    }
    gGlobals.m_versionLevel = saved;
}

// Follows the reference count of an object that was never installed: 1 after the entry point, 2
// after the query, back to 1 when the events face is released, and 0 at the end.
TEST(ExtensionObject, ReleaseOnAFreshObjectDestroysItAndFacesAnswer)
{
    IExchExt* ext = KrExtensionEntryPoint();
    ASSERT_NE(ext, nullptr);
    IExchExtMessageEvents* events = nullptr;
    ASSERT_EQ(ext->QueryInterface(IID_IExchExtMessageEvents, reinterpret_cast<void**>(&events)), S_OK);
    EXPECT_EQ(events->Release(), 1u);  // the count it found
    // Starts with a value that is not null, so the check after the failed query proves that the
    // pointer was cleared and not merely left alone.
    IUnknown* none = reinterpret_cast<IUnknown*>(1);
    EXPECT_EQ(ext->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&none)), E_NOINTERFACE);
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(ext->Release(), 0u);  // destroyed (the sanitizer pass sees a leak otherwise)
    KrLog_Uninitialize();
}

TEST_F(ExtensionTest, ReadingContextWithReadDisabledIsDeclinedBeforeTheWindowIsAsked)
{
    auto callback = HostCallback::Create();
    // The flag is process-wide. It is cleared straight after the first Install, so the address
    // book context below is declined for what it is and not because of this flag.
    SetOnReadDisabled();
    auto reading = Install(EECONTEXT_READNOTEMESSAGE, callback.Get());
    ClearOnReadDisabled();
    EXPECT_EQ(reading->installed, S_FALSE);
    EXPECT_EQ(callback->windowAsked, 0);
    auto other = Install(EECONTEXT_ADDRBOOK, callback.Get());
    EXPECT_EQ(other->installed, S_FALSE);
}

TEST_F(ExtensionTest, TaskContextStartsTheAddinAndItsEndCleansUp)
{
    ASSERT_EQ(StartTask(u"12.0.4518.1014"), S_OK);
    EXPECT_EQ(gSession.componentId, u"ZIVEV/4.6.3.1");
    EXPECT_EQ(gSession.begun, 1);
    EXPECT_EQ(gSession.loggingSetUp, 1);
    EXPECT_EQ(gGlobals.m_versionLevel, 8);
    EXPECT_TRUE(AddinPlugin());
    ASSERT_NE(gKrMapi, nullptr);
    // The mail store fixture has a KrMapi of its own; the global one must be another, made by the
    // add-in's start, because the end of the task context has to clear it without touching the
    // fixture's.
    EXPECT_NE(gKrMapi, &krMapi_);
    EXPECT_TRUE(SendSecureEnabledFlag());
    // The atom marks a running add-in for lookups by name. The same lookup must fail after the end
    // of the task context.
    EXPECT_NE(FindAtomW(u"{6F713708-4D70-4854-A3EB-CC31D0F3750D}"), 0);
    EXPECT_EQ(outlook_->InspectorSinks(), 1u);
    EXPECT_EQ(gGlobals.m_productText, "Orvanta Encryption v4.6.3 (4.6.3.1)");
    EXPECT_EQ(gGlobals.m_builtForText, "Built for Microsoft Outlook v12.0.4518.1014");

    // A main window and a compose window take part; the main window is kept once.
    auto callback = HostCallback::Create();
    // A made-up handle value that the test only has to recognise again in MainWindow.
    callback->window = reinterpret_cast<HWND>(0x4711);
    auto main = Install(EECONTEXT_VIEWER, callback.Get());
    EXPECT_EQ(main->installed, S_OK);
    EXPECT_EQ(KrExtension::MainWindow(), reinterpret_cast<HWND>(0x4711));
    auto compose = Install(EECONTEXT_SENDNOTEMESSAGE, callback.Get());
    EXPECT_EQ(compose->installed, S_OK);

    // The main window's and the compose window's contexts are still held at this point. The
    // clean-up checked below therefore hangs on the end of the task context and not on the release
    // of the last extension object.
    task_.reset();
    EXPECT_FALSE(AddinPlugin());
    EXPECT_EQ(gKrMapi, nullptr);
    EXPECT_FALSE(SendSecureEnabledFlag());
    EXPECT_EQ(FindAtomW(u"{6F713708-4D70-4854-A3EB-CC31D0F3750D}"), 0);
    EXPECT_EQ(outlook_->InspectorSinks(), 0u);
    EXPECT_FALSE(gGlobals.m_application);
}

// Clear content that a mail client killed on the way left in a temporary is gone once the add-in
// has started in the next one; a living one's stays.
TEST_F(ExtensionTest, TheTaskContextRemovesTheTemporaryOfAKilledMailClient)
{
    // Set up before the start, because the removal is expected to happen during the start. The
    // object stays alive to the end of the test and with it the holder that counts as living.
    const platform::testing::KilledAndLivingHolders held;
    ASSERT_TRUE(held.Ready());
    ASSERT_EQ(StartTask(u"12.0.4518.1014"), S_OK);
    EXPECT_TRUE(held.KilledOnesGone());
    EXPECT_TRUE(held.LivingOneKept());
}

// Without a temporary folder the add-in starts and runs without an error file (there is no drive
// root to fall back on).
TEST_F(ExtensionTest, StartsWithoutAnErrorFileWhenThereIsNoTemporaryFolder)
{
    const char* old = std::getenv("TMP");
    // The text is copied because setenv may invalidate the pointer that getenv returned. After
    // that, old serves only to tell whether the variable was set at all.
    const std::string saved = old ? old : "";
    // A private folder whose path does not fit the add-in's 260 characters.
    std::filesystem::path deep = std::getenv("KR_PLATFORM_ROOT");
    // Three names of 100 characters with their separators add 303 characters, which is past 260
    // whatever the root is. Each folder is really created and open to its owner, so the length is
    // the reason the path cannot be used.
    for (int i = 0; i < 3; ++i) {
        deep /= std::string(100, 'd');
        std::filesystem::create_directory(deep);
        std::filesystem::permissions(deep, std::filesystem::perms::owner_all);
    }
    ::setenv("TMP", deep.c_str(), 1);
    // An error file left open by an earlier step would still count at the end, so it is closed
    // before the start.
    gGlobals.CloseErrorFile();
    // The answer is kept and checked later, so that TMP is put back before an assertion can leave
    // the test.
    const HRESULT started = StartTask(u"11.0.0.8312");
    if (old)
        ::setenv("TMP", saved.c_str(), 1);
    else
        ::unsetenv("TMP");
    EXPECT_EQ(started, S_OK);
    EXPECT_FALSE(gGlobals.HasErrorFile()) << gGlobals.ErrorFilePath();
    EXPECT_EQ(gGlobals.m_versionLevel, 7);
}

TEST_F(ExtensionTest, CompanionIsToldOncePerStartAndTriedUntilItAnswers)
{
    ASSERT_EQ(StartTask(u"12.0.4518.1014"), S_OK);
    ComPtr<IDispatch> collection = mailclient::NewAddIns();
    ComPtr<IDispatch> other = mailclient::NewCompanion(), companion = mailclient::NewCompanion();
    // A second add-in is in the collection from the beginning. Its count must still be 0 at the
    // end, which shows that the companion is picked by its id and not by its place.
    mailclient::AddAddIn(collection.Get(), u"Other.AddIn", other.Get());
    outlook_->SetCOMAddIns(collection.Get());

    auto callback = HostCallback::Create();
    // Not there yet: every compose and reading window tries again.
    EXPECT_EQ(Install(EECONTEXT_SENDNOTEMESSAGE, callback.Get())->installed, S_OK);
    EXPECT_EQ(mailclient::StateChanges(companion.Get()), 0);
    // The failed attempt leaves the matter open, so the next compose or reading window tries
    // again. Here that is the reading window below, after the companion has joined the collection.
    EXPECT_TRUE(KrExtension::CompanionPending());
    mailclient::AddAddIn(collection.Get(), mailclient::kCompanionProgId, companion.Get());
    EXPECT_EQ(Install(EECONTEXT_READNOTEMESSAGE, callback.Get())->installed, S_OK);
    EXPECT_EQ(mailclient::StateChanges(companion.Get()), 1);
    EXPECT_FALSE(KrExtension::CompanionPending());
    // Once told, later windows leave it alone; the end of the task tells it again.
    Install(EECONTEXT_SENDNOTEMESSAGE, callback.Get());
    Install(EECONTEXT_VIEWER, callback.Get());
    EXPECT_EQ(mailclient::StateChanges(companion.Get()), 1);
    // The end of the task raises the count from 1 to 2. The windows in between left it at 1.
    task_.reset();
    EXPECT_EQ(mailclient::StateChanges(companion.Get()), 2);
    EXPECT_EQ(mailclient::StateChanges(other.Get()), 0);
    outlook_->SetCOMAddIns(nullptr);
}

// Before the 2007 level there is no companion to tell.
TEST_F(ExtensionTest, CompanionIsNotToldBelowTheLevelOfItsMailClient)
{
    ASSERT_EQ(StartTask(u"11.0.0.8312"), S_OK);
    // The companion is present and could be reached, so a count of 0 shows that the level holds
    // the call back and not a missing add-in. Version 11.0.0.8312 is level 7.
    ComPtr<IDispatch> collection = mailclient::NewAddIns(), companion = mailclient::NewCompanion();
    mailclient::AddAddIn(collection.Get(), mailclient::kCompanionProgId, companion.Get());
    outlook_->SetCOMAddIns(collection.Get());
    auto callback = HostCallback::Create();
    Install(EECONTEXT_SENDNOTEMESSAGE, callback.Get());
    EXPECT_EQ(mailclient::StateChanges(companion.Get()), 0);
    outlook_->SetCOMAddIns(nullptr);
}

TEST_F(ExtensionTest, UnsupportedVersionShowsItsTextAndDeclinesEveryLaterContext)
{
    EXPECT_EQ(StartTask(u"14.0.4760.1000"), S_FALSE);
    // The flag outlives the failed task context, which is why the compose window, the main window
    // and a second task context below are declined as well.
    EXPECT_TRUE(KrExtension::FailFlag());
    EXPECT_FALSE(AddinPlugin());
    EXPECT_NE(Boxes().find("Unsupported Outlook version."), std::string::npos) << Boxes();
    auto callback = HostCallback::Create();
    EXPECT_EQ(Install(EECONTEXT_SENDNOTEMESSAGE, callback.Get())->installed, S_FALSE);
    EXPECT_EQ(Install(EECONTEXT_VIEWER, callback.Get())->installed, S_FALSE);
    // A second task context is declined too, without starting a session.
    const int begun = gSession.begun;
    // Compares with the count taken just before, so the check does not depend on whether the
    // declined first start had already begun a session.
    EXPECT_EQ(Install(EECONTEXT_TASK, taskCallback_.Get())->installed, S_FALSE);
    EXPECT_EQ(gSession.begun, begun);
}

// ---------------------------------------------------------------------------------------------
// The send path

class SendPathTest : public ExtensionTest {
protected:
    // Each send test begins with a running add-in at level 8. Tests that need another level
    // overwrite the global level afterwards.
    void SetUp() override
    {
        ExtensionTest::SetUp();
        ASSERT_EQ(StartTask(u"12.0.4518.1014"), S_OK);
    }
    // A compose window over a new message with a body, a hidden attachment of the add-in's and a
    // decryption id.
    ComPtr<IMessage> Compose(const std::vector<PropertyRow>& recipients = {})
    {
        PropertyRow row;
        row.push_back(Property::String8(PROP_ID(PR_SUBJECT_A), "Hello"));
        row.push_back(Property::String8(PROP_ID(PR_BODY_A), "clear body"));
        // The store is declared to take HTML and Unicode but not RTF. The test of SyncMessage
        // builds its messages with a support mask of its own.
        EXPECT_EQ(mail::SetStoreSupportMask(kProfile, 0, STORE_HTML_OK | STORE_UNICODE_OK), S_OK);
        std::string entryId;
        EXPECT_EQ(
            mail::AddMessage(kProfile, mail::FolderEntryId(kProfile, 0, u"Drafts"), {row, {}, recipients}, &entryId),
            S_OK);
        ComPtr<IMessage> message = Open(entryId);
        // The store is opened once per test and kept for later sends, which hand it to the
        // callback. A test that makes its message some other way has to call Compose once to get
        // it.
        if (!store_) {
            std::string id = mail::StoreEntryId(kProfile, 0);
            EXPECT_EQ(session_->OpenMsgStore(0, static_cast<ULONG>(id.size()), reinterpret_cast<LPENTRYID>(id.data()),
                                             nullptr, MDB_WRITE, &store_),
                      S_OK);
        }
        return message;
    }
    struct Sent {
        HRESULT result;
        int encryptorCalls;
    };
    // Plays the mail client's calls in their order: OnSubmit, OnWriteComplete, OnSubmitComplete.
    // With submit false only the middle one is made, as when a draft is saved. The answer comes
    // from OnWriteComplete: S_FALSE lets the client carry on, E_FAIL stops the send.
    Sent Send(IMessage* message, bool submit = true, ULONG flags = 0)
    {
        auto callback = HostCallback::Create();
        // A made-up handle for the compose window. The test of the inputs uses the same value to
        // recognise this window as the owner of the dialogs.
        callback->window = reinterpret_cast<HWND>(0x600);
        callback->store = store_;
        callback->object = ComPtr<IMAPIProp>(message);
        callback->modelObject = ComPtr<IUnknown>(ScriptedOutlook::MailItem(message).Get());
        auto compose = Install(EECONTEXT_SENDNOTEMESSAGE, callback.Get());
        // The encryptor counts over the whole test, so the calls of this send are the difference
        // between the two readings.
        const int before = gSession.encryptor->calls;
        IExchExtMessageEvents* events = nullptr;
        compose->ext->QueryInterface(IID_IExchExtMessageEvents, reinterpret_cast<void**>(&events));
        if (submit) events->OnSubmit(callback.Get());
        const HRESULT hr = events->OnWriteComplete(callback.Get(), flags);
        if (submit) events->OnSubmitComplete(callback.Get(), 0);
        events->Release();
        return {hr, gSession.encryptor->calls - before};
    }
    ComPtr<IMsgStore> store_;
};

TEST_F(SendPathTest, DraftSaveNeverEncryptsAndDropsTheDecryptionId)
{
    ComPtr<IMessage> message = Compose();
    GUID set = platform::MakeGuid("{91B37484-066A-431C-B889-CBACE3827B30}");
    MAPINAMEID id{&set, MNID_STRING, {}};
    id.Kind.lpwstrName = const_cast<LPWSTR>(u"KrMDecryptionID");
    ASSERT_TRUE(OutlookMessage::SetNamedPropertyStringToMessage("abc", message.Get(), &id));
    // Makes sure the id is really on the message first; otherwise the empty id after the save
    // would prove nothing.
    ASSERT_EQ(StoreEncrypted::DecryptionIDFromMessage(message.Get()), "abc");
    const Sent sent = Send(message.Get(), false);
    EXPECT_EQ(sent.result, S_FALSE);
    EXPECT_EQ(sent.encryptorCalls, 0);
    EXPECT_EQ(StoreEncrypted::DecryptionIDFromMessage(message.Get()), "");
}

TEST_F(SendPathTest, FailedSubmitClearsTheInputsAndTouchesNothing)
{
    for (ULONG flags : {ULONG{EEME_FAILED}, ULONG{EEME_COMPLETE_FAILED}}) {
        ComPtr<IMessage> message = Compose();
        // Both inputs are switched on so that their clearing can be seen. A failed submit must use
        // them up, or the next message would go out as a secure one.
        gGlobals.bDoEncrypt = true;
        InspectorWrap::m_bSending = true;
        const Sent sent = Send(message.Get(), true, flags);
        EXPECT_EQ(sent.result, S_FALSE);
        EXPECT_EQ(sent.encryptorCalls, 0);
        EXPECT_FALSE(gGlobals.bDoEncrypt);
        EXPECT_FALSE(InspectorWrap::m_bSending);
    }
}

TEST_F(SendPathTest, ResultsAsOneTable)
{
    // Results 1 to 5 let the send go on, while 6, 0, 7 and -1 stop it. Only 1 replaces the content
    // and sets the encryption header; 3 and 4 leave the body and ask for encryption further on
    // through the other header.
    struct Case {
        int result;
        HRESULT answer;
        const char* subjectHeader;  // X-ZUV-Encrypted
        const char* flagHeader;     // X-Orvanta
    } cases[] = {
        {1, S_FALSE, "class=Postvane; version=2", "(none)"},
        {2, S_FALSE, "(none)", "(none)"},
        {3, S_FALSE, "(none)", "encrypt"},
        {4, S_FALSE, "(none)", "encrypt"},
        {5, S_FALSE, "(none)", "(none)"},
        {6, E_FAIL, "(none)", "(none)"},
        {0, E_FAIL, "(none)", "(none)"},
        {7, E_FAIL, "(none)", "(none)"},
        {-1, E_FAIL, "(none)", "(none)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.result);
        ComPtr<IMessage> message = Compose();
        gSession.encryptor->result = c.result;
        const Sent sent = Send(message.Get());
        EXPECT_EQ(sent.result, c.answer);
        // The encryptor is asked once in every row, also where its answer stops the send. The stop
        // comes from the result and not from a skipped call.
        EXPECT_EQ(sent.encryptorCalls, 1);
        EXPECT_EQ(gSession.encryptor->bccEnabled, 1);
        EXPECT_EQ(gSession.encryptor->flagSecureEnabled, 1u);
        EXPECT_EQ(InternetHeader(message.Get(), u"X-ZUV-Encrypted"), c.subjectHeader);
        EXPECT_EQ(InternetHeader(message.Get(), u"X-Orvanta"), c.flagHeader);
        const std::string body = OutlookMessage::StringPropertyFromMessage(message.Get(), PR_BODY_A);
        if (c.result == 1) {
            // The clear body is replaced by a single blank and not by an empty text. The protected
            // content travels in the attachments.
            EXPECT_EQ(body, " ");
            EXPECT_EQ(InternetHeader(message.Get(), u"X-ZUV-Encrypted-Agent"),
                      "vendor=Orvanta; product=Encryption; version=4.6.3.1");
        } else {
            EXPECT_EQ(body, "clear body");
        }
    }
    // No message box in any of these.
    EXPECT_EQ(Boxes().find("Unknown failure"), std::string::npos);
}

TEST_F(SendPathTest, AnEncryptedBodyInAnotherFormatStopsTheSend)
{
    // The encryptor succeeds here, but the temporary message offers a body format other than HTML.
    // The send has to stop with neither a header nor a changed body left behind.
    gTemporary.format = u"text/enriched";
    ComPtr<IMessage> message = Compose();
    const Sent sent = Send(message.Get());
    EXPECT_EQ(sent.result, E_FAIL);
    EXPECT_EQ(InternetHeader(message.Get(), u"X-ZUV-Encrypted"), "(none)");
    EXPECT_EQ(OutlookMessage::StringPropertyFromMessage(message.Get(), PR_BODY_A), "clear body");
}

// The protected form's attachments go out in the brand's code page; text that is no UTF-8 goes
// out as it came.
TEST_F(SendPathTest, ProtectedAttachmentsAreWrittenInTheBrandCodePage)
{
    // The page holds one letter outside ASCII, two bytes in UTF-8 (C3 A4) and one byte in ISO
    // 8859-1 (E4). The second text starts with FF, which cannot occur in UTF-8, so it has to come
    // through unchanged under each charset.
    const std::string page = "<html>qln \xC3\xA4</html>", raw = "\xFF\xFEraw";
    struct Case {
        const char16_t* charset;
        std::string page;
    } cases[] = {{u"", page}, {u"utf-8", page}, {u"iso-8859-1", "<html>qln \xE4</html>"}};
    gTemporary.attachments = {{u"message_qln.html", page}, {u"other.bin", raw}};
    gSession.encryptor->result = ENCRYPT_RESULT_SAVE_ENCRYPTED_MESSAGE_AND_SEND;
    for (const Case& c : cases) {
        SCOPED_TRACE(platform::U8(c.charset));
        gSession.encryptor->charset = c.charset;
        ComPtr<IMessage> message = Compose();
        ASSERT_EQ(Send(message.Get()).result, S_FALSE);
        LPSPropValue id = nullptr;
        // The id is taken from the message after the send and used to read the stored copy, so the
        // check sees what was saved and not what the open object still holds.
        ASSERT_EQ(HrGetOneProp(message.Get(), PR_ENTRYID, &id), S_OK);
        const std::string entryId(reinterpret_cast<const char*>(id->Value.bin.lpb), id->Value.bin.cb);
        MAPIFreeBuffer(id);
        mail::MessageSetup stored;
        ASSERT_EQ(mail::ReadMessage(kProfile, mail::LongTermEntryId(entryId), &stored), S_OK);
        std::vector<std::string> written;
        for (const PropertyRow& row : stored.attachments)
            for (const Property& p : row)
                if (p.tag == PR_ATTACH_DATA_BIN) written.push_back(p.text);
        EXPECT_EQ(written, (std::vector<std::string>{c.page, raw}));
    }
}

// The inputs in their order: the companion's mark, the word processor's Send Secure, Send Secure
// of the compose window, a send from the compose window, otherwise the word processor.
TEST_F(SendPathTest, InputsDecideTheSecureFlagAndTheDialogWindow)
{
    // The same value that Send gives its callback as the window, so a result of compose means the
    // owner came from the mail client's context.
    const HWND compose = reinterpret_cast<HWND>(0x600);
    const HWND inspector = reinterpret_cast<HWND>(0x700);
    struct Case {
        const char* name;
        bool mark, word, doEncrypt, fromInspector, sendWnd;
        // What the encryptor is told: 0 for a secure send, 1 for a plain one. Each row sets the
        // inputs independently, so the rows with several of them show which one wins.
        LONG insecure;
        HWND window;
    } cases[] = {
        {"marked, the inspector's window", true, false, false, true, true, 0, inspector},
        {"marked without a window", true, false, false, false, false, 0, compose},
        {"marked before the word processor", true, true, false, false, true, 0, inspector},
        {"Send Secure in the word processor", false, true, false, true, true, 0, compose},
        {"Send Secure from the inspector", false, false, true, true, true, 0, inspector},
        {"Send Secure without a window", false, false, true, false, false, 0, compose},
        {"plain from the inspector", false, false, false, true, true, 1, inspector},
        {"plain otherwise", false, false, false, false, false, 1, compose},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // With this result the message is left as it is, so what matters in each row is what the
        // encryptor was told.
        gSession.encryptor->result = ENCRYPT_RESULT_SAVE_NOTHING_AND_SEND;
        gGlobals.bDoEncrypt = c.doEncrypt;
        InspectorWrap::m_bSending = c.fromInspector;
        InspectorWrap::m_hSendWnd = c.sendWnd ? inspector : nullptr;
        // The third row leaves the word processor's flag set, because the mark decided there. Each
        // row therefore starts by clearing it.
        ResetSendSecureFromWordFlag();
        if (c.word) SetSendSecureFromWordFlag();
        ComPtr<IMessage> message = Compose();
        if (c.mark) {
            // The tag is asked for per message, because it belongs to a named property whose
            // number the store assigns. The check below makes sure the mark took before the send
            // relies on it.
            SPropValue mark{OutlookMessage::EncryptFlagTag(message.Get()), 0, {}};
            mark.Value.lpszA = const_cast<LPSTR>("Encrypt");
            ASSERT_EQ(HrSetOneProp(message.Get(), &mark), S_OK);
            ASSERT_TRUE(OutlookMessage::IsMarkedForEncryption(message.Get()));
        }
        Send(message.Get());
        EXPECT_EQ(gSession.encryptor->insecure, c.insecure);
        EXPECT_EQ(gSession.encryptor->window, reinterpret_cast<intptr_t>(c.window));
        EXPECT_FALSE(OutlookMessage::IsMarkedForEncryption(message.Get()));
        // The word processor's flag is used up only where it decided.
        EXPECT_EQ(SendSecureFromWordFlag(), c.word && c.mark);
        // The three window inputs hold for one send. They are cleared in every row, including
        // those where the mark or the word processor decided and they were not needed.
        EXPECT_FALSE(gGlobals.bDoEncrypt);
        EXPECT_FALSE(InspectorWrap::m_bSending);
        EXPECT_EQ(InspectorWrap::m_hSendWnd, nullptr);
    }
    ResetSendSecureFromWordFlag();
}

// The recipients' addresses with their types ("to:a", "cc:b", "bcc:c"), in table order.
std::vector<std::string> Recipients(IMessage* message)
{
    ComPtr<IMAPITable> table;
    EXPECT_EQ(message->GetRecipientTable(0, &table), S_OK);
    // The order of the columns fixes the order of the values in each row: the type is value 0, the
    // address value 1.
    SizedSPropTagArray(2, columns) = {2, {PR_RECIPIENT_TYPE, PR_EMAIL_ADDRESS_A}};
    LPSRowSet rows = nullptr;
    EXPECT_EQ(HrQueryAllRows(table.Get(), reinterpret_cast<LPSPropTagArray>(&columns), nullptr, nullptr, 0, &rows),
              S_OK);
    std::vector<std::string> out;
    for (ULONG i = 0; rows && i < rows->cRows; ++i) {
        const SPropValue* v = rows->aRow[i].lpProps;
        // A column missing from a row comes back with an error type in its tag, so the type is
        // tested before the value is read. Such a row shows up as "?:" or "?" in the result.
        const LONG type = PROP_TYPE(v[0].ulPropTag) == PT_LONG ? v[0].Value.l : 0;
        const char* kind = type == MAPI_TO ? "to:" : type == MAPI_CC ? "cc:" : type == MAPI_BCC ? "bcc:" : "?:";
        out.push_back(kind + std::string(PROP_TYPE(v[1].ulPropTag) == PT_STRING8 ? v[1].Value.lpszA : "?"));
    }
    FreeProws(rows);
    // Sorted as text, which puts bcc before cc before to. The expected lists are written in that
    // order and do not depend on how the table orders its rows.
    std::sort(out.begin(), out.end());
    return out;
}

TEST_F(SendPathTest, RemovedRecipientsAreTakenOutKeepingTheRest)
{
    const std::vector<PropertyRow> recipients = {
        WithType(SmtpRow("a@x.test"), MAPI_TO), WithType(SmtpRow("b@x.test"), MAPI_TO),
        WithType(SmtpRow("c@x.test"), MAPI_CC), WithType(SmtpRow("d@x.test"), MAPI_BCC)};
    struct Case {
        const char16_t* removed;
        std::vector<std::string> left;
    } cases[] = {
        {u"a@x.test\r\nb@x.test\r\n", {"bcc:d@x.test", "cc:c@x.test"}},
        {u"a@x.test\r\nb@x.test", {"bcc:d@x.test", "cc:c@x.test", "to:b@x.test"}},
        {u"c@x.test\r\nd@x.test\r\n", {"to:a@x.test", "to:b@x.test"}},
        {u"", {"bcc:d@x.test", "cc:c@x.test", "to:a@x.test", "to:b@x.test"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(platform::U8(c.removed));
        gTemporary.removed = c.removed;
        gSession.encryptor->result = ENCRYPT_RESULT_SAVE_ENCRYPTED_MESSAGE_AND_SEND;
        ComPtr<IMessage> message = Compose(recipients);
        EXPECT_EQ(Send(message.Get()).result, S_FALSE);
        EXPECT_EQ(Recipients(message.Get()), c.left);
        EXPECT_EQ(InternetHeader(message.Get(), u"X-ZUV-Encrypted"), "class=Postvane; version=2");
    }
}

// A secure send whose recipients cannot be taken out does not go out as composed.
TEST_F(SendPathTest, FailedRecipientRemovalStopsTheSendAfterItsBox)
{
    gTemporary.removed = u"a@x.test\r\n";
    gSession.encryptor->result = ENCRYPT_RESULT_SAVE_ENCRYPTED_MESSAGE_AND_SEND;
    ComPtr<IMessage> message =
        Compose({WithType(SmtpRow("a@x.test"), MAPI_TO), WithType(SmtpRow("b@x.test"), MAPI_TO)});
    // Queued after Compose, so that building the message and its recipients cannot use up the
    // failure meant for the removal.
    mail::FailNextCall("CreateOneOff", MAPI_E_CALL_FAILED);
    EXPECT_EQ(Send(message.Get()).result, E_FAIL);
    EXPECT_NE(Boxes().find("Unable to Remove recipients from message."), std::string::npos) << Boxes();
    EXPECT_EQ(InternetHeader(message.Get(), u"X-ZUV-Encrypted"), "(none)");
    EXPECT_EQ(OutlookMessage::StringPropertyFromMessage(message.Get(), PR_BODY_A), "clear body");
}

// A failure at any step of writing the protected form (an attachment's bytes or its save, the body,
// a header, the message's save) stops the send: the message is put back as composed, in its window
// and in the store, and the person is told why.
TEST_F(SendPathTest, AFailedStepOfTheProtectedFormStopsTheSendAndKeepsTheMessageAsComposed)
{
    const std::string figures(70000, 'f');
    struct Case {
        const char* call;  // the call that fails once the encryptor has answered
        int times;         // the failures queued: the first ones go to steps that may fail
        HRESULT hr;
    } cases[] = {
        {"Write", 1, STG_E_MEDIUMFULL},              // the attachment's bytes
        {"SaveChanges", 1, MAPI_E_CALL_FAILED},      // the attachment's save
        {"GetIDsFromNames", 2, MAPI_E_CALL_FAILED},  // the first header
        {"StoreCommit", 1, MAPI_E_CALL_FAILED},      // the message's save
        {"OpenProperty", 1, E_OUTOFMEMORY},          // the attachment's data
    };
    gTemporary.attachments = {{u"message_qln.html", std::string(90000, 'q')}};
    gSession.encryptor->result = ENCRYPT_RESULT_SAVE_ENCRYPTED_MESSAGE_AND_SEND;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.call);
        PropertyRow row{Property::String8(PROP_ID(PR_SUBJECT_A), "Hello"),
                        Property::String8(PROP_ID(PR_BODY_A), "clear body")};
        PropertyRow attachment{Property::Long(PROP_ID(PR_ATTACH_METHOD), ATTACH_BY_VALUE),
                               Property::String8(PROP_ID(PR_ATTACH_LONG_FILENAME_A), "figures.csv"),
                               Property::Binary(PROP_ID(PR_ATTACH_DATA_BIN), figures)};
        ASSERT_EQ(mail::SetStoreSupportMask(kProfile, 0, STORE_HTML_OK | STORE_UNICODE_OK), S_OK);
        std::string entryId;
        ASSERT_EQ(
            mail::AddMessage(kProfile, mail::FolderEntryId(kProfile, 0, u"Drafts"), {row, {attachment}, {}}, &entryId),
            S_OK);
        ComPtr<IMessage> message = Open(entryId);
        if (!store_) Compose();  // opens the store
        // The failures are queued from inside the encryptor, so calls made earlier in the send do
        // not use them up. The function refers to the loop's current row, so it has to be replaced
        // or cleared before a send outside the loop.
        gSession.encryptor->onEncrypt = [&](IUnknown*, IUnknown*) {
            for (int i = 0; i < c.times; ++i) mail::FailNextCall(c.call, c.hr);
        };
        // The transcript also holds the boxes of the earlier rows. Searching from this length
        // onwards makes sure that this row showed its own box.
        const std::size_t shownBefore = Boxes().size();
        EXPECT_EQ(Send(message.Get()).result, E_FAIL);
        // Failures that were not used up would otherwise hit the calls with which the test
        // inspects the message below.
        mail::ClearScriptedFailures();
        EXPECT_NE(Boxes()
                      .substr(shownBefore)
                      .find("The message was not sent: its protected form could not be written.  The step failed"),
                  std::string::npos)
            << Boxes();
        // In the compose window and in the store alike: the clear body, the attachment, no header.
        const ComPtr<IMessage> reopened = Open(entryId);
        for (IMessage* shown : {message.Get(), reopened.Get()}) {
            EXPECT_EQ(OutlookMessage::StringPropertyFromMessage(shown, PR_BODY_A), "clear body");
            EXPECT_EQ(InternetHeader(shown, u"X-ZUV-Encrypted"), "(none)");
            ComPtr<IMAPITable> table;
            ASSERT_EQ(shown->GetAttachmentTable(0, &table), S_OK);
            ULONG rows = 0;
            ASSERT_EQ(table->GetRowCount(0, &rows), S_OK);
            // One row means that the composed attachment is back and the protected page did not
            // stay beside it.
            ASSERT_EQ(rows, 1u);
        }
        ComPtr<IAttach> kept;
        ComPtr<IMAPITable> table;
        ASSERT_EQ(message->GetAttachmentTable(0, &table), S_OK);
        LPSRowSet first = nullptr;
        ASSERT_EQ(table->QueryRows(1, 0, &first), S_OK);
        ULONG number = 0;
        // The columns are not set here, so the attachment's number is looked for by its tag and
        // not by position. OpenAttach needs this number, not the row's index.
        for (ULONG i = 0; i < first->aRow[0].cValues; ++i)
            if (first->aRow[0].lpProps[i].ulPropTag == PR_ATTACH_NUM) number = first->aRow[0].lpProps[i].Value.ul;
        FreeProws(first);
        ASSERT_EQ(message->OpenAttach(number, nullptr, 0, &kept), S_OK);
        LPSPropValue data = nullptr;
        ASSERT_EQ(HrGetOneProp(kept.Get(), PR_ATTACH_LONG_FILENAME_A, &data), S_OK);
        EXPECT_STREQ(data->Value.lpszA, "figures.csv");
        MAPIFreeBuffer(data);
        ASSERT_EQ(HrGetOneProp(kept.Get(), PR_ATTACH_DATA_BIN, &data), S_OK);
        EXPECT_TRUE(std::string(reinterpret_cast<const char*>(data->Value.bin.lpb), data->Value.bin.cb) == figures);
        MAPIFreeBuffer(data);
    }
    // With nothing failing the same message goes out protected.
    gSession.encryptor->onEncrypt = nullptr;
    ComPtr<IMessage> message = Compose();
    EXPECT_EQ(Send(message.Get()).result, S_FALSE);
    EXPECT_EQ(InternetHeader(message.Get(), u"X-ZUV-Encrypted"), "class=Postvane; version=2");
}

// The subject prefix is taken out of the wide subject, so characters the ANSI code page lacks stay.
TEST_F(SendPathTest, SubjectIsCleanedInItsWideForm)
{
    // The setting is written before the indicator is reset and initialised, so that it is there
    // when the indicator starts anew.
    KrBase::SetUserRegistryDword(u"Software\\Orvanta\\KrOutlook", u"MessageIndicator", 1);
    EncryptedMessageIndicator::ResetForTesting();
    EncryptedMessageIndicator::Initialize();
    ComPtr<IMessage> message = Compose();
    SPropValue subject{PR_SUBJECT_W, 0, {}};
    // The prefix should go and the rest stay. The two Japanese characters are the telling part:
    // they would be lost if the subject were cleaned in a Western ANSI form and written back.
    std::u16string text = u"[Secure Message] Gr\u00FC\u00DFe \u65E5\u672C";
    subject.Value.lpszW = text.data();
    ASSERT_EQ(HrSetOneProp(message.Get(), &subject), S_OK);
    gSession.encryptor->result = ENCRYPT_RESULT_SAVE_DECRYPTED_ATTACHMENTS_AND_SEND;
    EXPECT_EQ(Send(message.Get()).result, S_FALSE);
    EXPECT_EQ(OutlookMessage::SubjectFromMessage(message.Get()), u"Gr\u00FC\u00DFe \u65E5\u672C");
    EncryptedMessageIndicator::ResetForTesting();
}

TEST_F(SendPathTest, SyncMessageFollowsStoreLevelAndEditor)
{
    // With an RTF store the level and the editor decide: at level 4 a text message is synchronised
    // but not a Word one, at 5 a Word one is, at 6 a text message is but not an HTML one, and at 7
    // nothing is done. Without RTF support the body is reported as changed when the message is not
    // in sync.
    struct Case {
        ULONG mask;
        int level;
        LONG editor;
        bool inSync;
        std::vector<ULONG> calls;
    } cases[] = {
        {STORE_RTF_OK, 4, olEditorText, true, {RTF_SYNC_RTF_CHANGED}},
        {STORE_RTF_OK, 4, olEditorWord, true, {}},
        {STORE_RTF_OK, 5, olEditorWord, true, {RTF_SYNC_RTF_CHANGED}},
        {STORE_RTF_OK, 6, olEditorText, true, {RTF_SYNC_RTF_CHANGED}},
        {STORE_RTF_OK, 6, olEditorHTML, true, {}},
        {STORE_RTF_OK, 7, olEditorText, true, {}},
        {0, 8, olEditorText, false, {RTF_SYNC_BODY_CHANGED}},
        {0, 8, olEditorText, true, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.mask << " level " << c.level << " editor " << c.editor);
        PropertyRow row{Property::Boolean(PROP_ID(PR_RTF_IN_SYNC), c.inSync)};
        ComPtr<IMessage> message = Message(c.mask, row);
        ComPtr<IMsgStore> store;
        std::string id = mail::StoreEntryId(kProfile, 0);
        ASSERT_EQ(session_->OpenMsgStore(0, static_cast<ULONG>(id.size()), reinterpret_cast<LPENTRYID>(id.data()),
                                         nullptr, MDB_WRITE, &store),
                  S_OK);
        // Lets go of the application from the start, since CreateInstance below writes the new one
        // into the same variable.
        gGlobals.m_application = nullptr;
        ASSERT_EQ(FakeApplication::CreateInstance(nullptr, IID_IDispatch,
                                                  reinterpret_cast<void**>(&gGlobals.m_application), c.editor),
                  S_OK);
        gGlobals.m_versionLevel = c.level;
        // Cleared after the message has been built, so that the journal holds just the calls of
        // SyncMessage.
        mail::ClearRtfJournal();
        EXPECT_EQ(KrExtension::SyncMessage(store.Get(), message.Get()), 0);
        std::vector<ULONG> flags;
        for (const auto& call : mail::RtfSyncCalls()) flags.push_back(call.flags);
        EXPECT_EQ(flags, c.calls);
    }
}

// After a failed encryption a message the word processor edits loses its RTF and ANSI bodies at
// the levels whose editor rebuilds them; elsewhere it stays as it is.
TEST_F(SendPathTest, RepairAfterAFailedEncryption)
{
    for (int level : {4, 5, 6, 7, 8}) {
        for (LONG editor : {olEditorHTML, olEditorWord}) {
            SCOPED_TRACE(testing::Message() << "level " << level << " editor " << editor);
            ComPtr<IMessage> message = Compose();
            gGlobals.m_application = nullptr;
            ASSERT_EQ(FakeApplication::CreateInstance(nullptr, IID_IDispatch,
                                                      reinterpret_cast<void**>(&gGlobals.m_application), editor),
                      S_OK);
            gGlobals.m_versionLevel = level;
            gSession.encryptor->result = ENCRYPT_RESULT_INVALID;
            EXPECT_EQ(Send(message.Get()).result, E_FAIL);
            // Levels 5 to 7 with the word processor as editor lose the ANSI body; for example
            // level 6 gives an empty text, while levels 4 and 8, or the HTML editor at level 6,
            // keep "clear body".
            const bool repaired = editor == olEditorWord && level >= 5 && level <= 7;
            EXPECT_EQ(OutlookMessage::StringPropertyFromMessage(message.Get(), PR_BODY_A),
                      repaired ? "" : "clear body");
        }
    }
    EXPECT_EQ(Boxes().find("Unknown failure"), std::string::npos);
}

// The add-in's library loaded by the test mail client: a secure send goes out through the Outbox
// to Sent Items with the protected form; a stopped send stays where it was.
TEST_F(SendPathTest, TheLibraryInTheTestMailClient)
{
    task_.reset();  // the add-in of this program ends; the library starts its own
    mailclient::MailClient client(session_.Get(), u"12.0.4518.1014");
    ASSERT_TRUE(client.Load(platform::U16(BesideTests("KrOutlook.so").string())));
    // The start in SetUp has already counted a session. Set back to 0, the count of 1 below
    // belongs to the library's own start.
    gSession.begun = 0;
    ASSERT_EQ(client.Start(), S_OK);
    EXPECT_EQ(gSession.begun, 1);
    EXPECT_EQ(gSession.componentId, u"ZIVEV/4.6.3.1");

    gSession.encryptor->result = ENCRYPT_RESULT_SAVE_ENCRYPTED_MESSAGE_AND_SEND;
    ComPtr<IMessage> message = Compose({WithType(SmtpRow("bob@x.test"), MAPI_TO)});
    std::string sent;
    EXPECT_EQ(client.Send(message.Get(), store_.Get(), 0, &sent), S_FALSE);
    ASSERT_FALSE(sent.empty());
    ComPtr<IMessage> delivered = Open(sent);
    EXPECT_EQ(InternetHeader(delivered.Get(), u"X-ZUV-Encrypted"), "class=Postvane; version=2");
    EXPECT_EQ(OutlookMessage::StringPropertyFromMessage(delivered.Get(), PR_BODY_A), " ");
    // The one message here is the reference for the rest of the test: the stopped send and the two
    // scripted failures below must leave the count at 1.
    EXPECT_EQ(mail::FolderMessages(kProfile, mail::FolderEntryId(kProfile, 0, u"Sent Items")).size(), 1u);

    gSession.encryptor->result = ENCRYPT_RESULT_STOP_SEND;
    ComPtr<IMessage> stopped = Compose();
    EXPECT_EQ(client.Send(stopped.Get(), store_.Get(), 0, &sent), E_FAIL);
    EXPECT_TRUE(sent.empty());
    EXPECT_EQ(mail::FolderMessages(kProfile, mail::FolderEntryId(kProfile, 0, u"Sent Items")).size(), 1u);

    // The client's scripted failures: the compose window's object cannot be had, then the move
    // into the Outbox fails; neither message reaches Sent Items.
    gSession.encryptor->result = ENCRYPT_RESULT_SAVE_ENCRYPTED_MESSAGE_AND_SEND;
    // Fails before the add-in gets the message. The same message is then sent again with the
    // failure moved to the step after the add-in.
    client.FailNext("GetObject", MAPI_E_NO_SUPPORT);
    ComPtr<IMessage> unsent = Compose();
    EXPECT_EQ(client.Send(unsent.Get(), store_.Get(), 0, &sent), MAPI_E_NO_SUPPORT);
    EXPECT_TRUE(sent.empty());
    client.FailNext("ToOutbox", MAPI_E_NO_ACCESS);
    EXPECT_EQ(client.Send(unsent.Get(), store_.Get(), 0, &sent), MAPI_E_NO_ACCESS);
    // A time above zero shows that the add-in did its part of this send and that the failure came
    // afterwards, on the way to the Outbox.
    EXPECT_GT(client.LastSendInAddIn().count(), 0);
    EXPECT_EQ(mail::FolderMessages(kProfile, mail::FolderEntryId(kProfile, 0, u"Sent Items")).size(), 1u);
    client.Stop();
}

// Send Secure in a compose window of the test mail client with the add-in's library: the click
// brings the window to the front and types Ctrl+Enter, the client sends that window, and the send
// path encrypts it with that window as its dialogs' owner; Ctrl+Enter typed alone sends plainly.
TEST_F(SendPathTest, SendSecureInTheTestMailClientsComposeWindow)
{
    task_.reset();
    const std::u16string library = platform::U16(BesideTests("KrOutlook.so").string());
    mailclient::MailClient client(session_.Get(), u"11.0.0.8312");
    ASSERT_TRUE(client.Load(library));
    // The companions are created through their registration, as the client's process does.
    HMODULE module = LoadLibraryW(library.c_str());
    // The registration has to run before the client starts, because the companions are created by
    // class id from then on. The module stays loaded until the client has stopped.
    auto registerServer = reinterpret_cast<HRESULT (*)()>(GetProcAddress(module, "DllRegisterServer"));
    ASSERT_TRUE(registerServer);
    ASSERT_EQ(registerServer(), S_OK);
    ASSERT_EQ(client.Start(), S_OK);

    // Finds the button by place, the second control of the first bar, both counted from 1. The
    // caption check below confirms that this is the right one.
    auto sendSecureOf = [&](HWND window) {
        ComPtr<_CommandBars> bars;
        client.InspectorOf(window)->get_CommandBars(&bars);
        ComPtr<CommandBar> standard;
        bars->get_Item(platform::com::VariantI4(1), &standard);
        ComPtr<CommandBarControls> controls;
        standard->get_Controls(&controls);
        ComPtr<CommandBarControl> button;
        controls->get_Item(platform::com::VariantI4(2), &button);
        return button;
    };
    gSession.encryptor->result = ENCRYPT_RESULT_SAVE_ENCRYPTED_MESSAGE_AND_SEND;
    ComPtr<IMessage> first = Compose({WithType(SmtpRow("bob@x.test"), MAPI_TO)});
    ComPtr<IMessage> second = Compose({WithType(SmtpRow("bob@x.test"), MAPI_TO)});
    const HWND firstWindow = client.Compose(first.Get(), store_.Get());
    const HWND secondWindow = client.Compose(second.Get(), store_.Get());
    ASSERT_TRUE(firstWindow && secondWindow);
    ComPtr<CommandBarControl> button = sendSecureOf(firstWindow);
    platform::com::Bstr caption;
    button->get_Caption(&caption);
    EXPECT_EQ(caption.Str(), u"Send Sec&ure");

    // The other compose window is put in front on purpose. If the click did not bring its own
    // window forward, the typed keys would send the second message.
    SetForegroundWindow(secondWindow);
    ASSERT_TRUE(platform::office::Click(button.Get()));
    // The click only types the keys. The send takes place when the client handles its messages, so
    // the result may be read only after this.
    client.PumpMessages();
    std::string sent;
    EXPECT_EQ(client.LastKeySend(&sent), S_FALSE);
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(gSession.encryptor->insecure, 0);
    EXPECT_EQ(gSession.encryptor->window, reinterpret_cast<intptr_t>(firstWindow));
    EXPECT_EQ(InternetHeader(Open(sent).Get(), u"X-ZUV-Encrypted"), "class=Postvane; version=2");
    EXPECT_EQ(client.InspectorOf(firstWindow), nullptr);  // it went and closed
    EXPECT_NE(client.InspectorOf(secondWindow), nullptr);

    // The other window typed Ctrl+Enter: sent as composed.
    gSession.encryptor->result = ENCRYPT_RESULT_SAVE_NOTHING_AND_SEND;
    ASSERT_TRUE(platform::ui::PressKeyWith(secondWindow, VK_CONTROL, VK_RETURN));
    client.PumpMessages();
    // Kept because the next LastKeySend writes into the same variable. A different id afterwards
    // shows that the second window's message went out.
    const std::string firstSent = sent;
    EXPECT_TRUE(SUCCEEDED(client.LastKeySend(&sent)));
    EXPECT_NE(sent, firstSent);
    EXPECT_EQ(gSession.encryptor->insecure, 1);
    client.Stop();
    // The library is released only after the client has stopped, so its code is still loaded while
    // the add-in shuts down.
    FreeLibrary(module);
}

}  // namespace
