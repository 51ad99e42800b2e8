// The command manager without a district: the object and its interface, the logging hand-over,
// the argument checks of every command, help, the Office-document placeholders, the file and
// identity boxes and moving a result into place.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "../../../pluginlib/tosk/tests/tosk_fixture.h"
#include "baselib/KrBase.h"
#include "baselib/KrLogging.h"
#include "doccom/CSelectDecryptorIdentityDialog.h"
#include "doccom/GlobalTools.h"
#include "doccom/KrCOM3Resources.h"
#include "doccom/Manager.h"
#include "platform/com_ptr.h"
#include "platform/com_stream.h"
#include "platform/core_library.h"
#include "platform/kernel.h"
#include "platform/kernel_testing.h"
#include "platform/logging.h"
#include "platform/ui.h"
#include "platform/ui_driver.h"
#include "pluginlib/KrSharedToskLib.h"

namespace {

namespace fs = std::filesystem;
using platform::com::ComPtr;
using platform::ui::Match;
using platform::ui::ScriptedDriver;
using platform::ui::WindowView;

// What a message box showed.
struct Box {
    // Copied out of the window as it is shown, because the box is gone once its button is pressed.
    // An icon left empty means the box had no icon control.
    std::u16string caption, text, icon;
    HWND owner = nullptr;
};

// Shared ground for the tests. A modal dialog would block a test, so a scripted driver answers in
// place of a person: a test sets up its answers first with RecordBoxes, Choose or the driver's
// queue, then calls the command, then checks boxes_, the files and the result code. The window
// made in SetUp plays the caller that passes its handle to the commands.
class ManagerTest : public tosktest::ToskTest {
protected:
    // The base fixture comes first, since the window and the driver are set up on top of it. The
    // ASSERT at the end stops a test from running without a caller window, which would turn many
    // expected results into argument errors.
    void SetUp() override
    {
        ToskTest::SetUp();
        driver_ = std::make_shared<ScriptedDriver>();
        // A window without a rule or a queued answer fails the test with its description. A test
        // that expects no box can therefore leave out RecordBoxes and still notice one.
        driver_->OnUnanswered([](const std::string& what) { ADD_FAILURE() << "unanswered: " << what; });
        platform::ui::SetDriver(driver_);
        // Default for the suite. The help tests choose another mode for themselves, and TearDown
        // clears the setting so that it does not reach the next test.
        platform::SetLaunchJournalMode(platform::LaunchJournalMode::Shell);
        window_ = CreateWindowExW(0, u"STATIC", u"caller", WS_OVERLAPPEDWINDOW, 0, 0, 200, 100, nullptr, nullptr,
                                  nullptr, nullptr);
        ASSERT_NE(window_, nullptr);
    }
    // Takes down in roughly the reverse order of SetUp: the window goes while the driver is still
    // in place, and the shared library is released before the base fixture ends what it set up.
    void TearDown() override
    {
        if (window_) DestroyWindow(window_);
        platform::ClearLaunchJournalModeSetting();
        platform::ui::SetDriver(nullptr);
        ReleaseSharedToskLib();
        ToskTest::TearDown();
    }

    // Every message box from now on is recorded and closed with `press` (OK where it has no such
    // button).
    void RecordBoxes(int press = IDOK)
    {
        driver_->Rule(Match::MessageBox(), [this, press](const WindowView& v) {
            // The braces follow the field order of Box: caption, then text and icon still empty,
            // then owner. Text and icon are filled only if the box has those controls, so a
            // missing control leaves an empty string and no null pointer is followed.
            Box box{v.caption, {}, {}, v.owner};
            if (const auto* text = v.Control(static_cast<int>(MESSAGEBOX_TEXT_ID))) box.text = text->text;
            if (const auto* icon = v.Control(MESSAGEBOX_ICON_ID)) box.icon = icon->icon;
            boxes_.push_back(box);
            // With IDYES a confirmation is answered Yes, while an error box that has just an OK
            // button fails the first press and is closed by the second. One rule thus serves tests
            // that meet both kinds.
            if (!platform::ui::PressId(v.hwnd, press)) platform::ui::PressId(v.hwnd, IDOK);
        });
    }
    // Makes a manager outside any aggregate. It uses EXPECT because a gtest ASSERT cannot stand in
    // a function that returns a value, so on failure the caller gets an empty pointer.
    ComPtr<IManager> NewManager()
    {
        ComPtr<IManager> manager;
        EXPECT_EQ(CManager::CreateInstance(nullptr, IID_IManager, reinterpret_cast<void**>(manager.GetAddressOf())),
                  S_OK);
        return manager;
    }
    // Gives the tests access to what IManager does not offer, such as CachedLibrary. The downcast
    // is unchecked and holds only for pointers that came from CManager, as those of NewManager do.
    static CManager* Of(IManager* manager) { return static_cast<CManager*>(manager); }
    // The commands take the window as a 64-bit integer. Going through ULONG_PTR converts the
    // handle without sign extension.
    LONGLONG Window() const { return static_cast<LONGLONG>(reinterpret_cast<ULONG_PTR>(window_)); }
    // Builds a name under the test's own root without creating anything, so it also serves for
    // files and folders that are not there.
    std::u16string Path(const std::string& relative) const
    {
        return KrBase::WStringFromUTF8((fs::path(root().path()) / relative).string());
    }
    // Creates the parent folders as needed and replaces an existing file. The stream is a
    // temporary that closes at the end of its statement, so the content is in the file before the
    // path is returned.
    std::string Write(const std::string& relative, const std::string& content) const
    {
        const fs::path p = fs::path(root().path()) / relative;
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << content;
        return p.string();
    }
    // A file that cannot be opened reads as an empty string, so an empty result does not prove
    // that the file exists. Tests that care about this ask fs::exists as well.
    static std::string Read(const fs::path& path)
    {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // Answers the next save dialog with the path.
    void Choose(const std::string& path)
    {
        // Queued for one dialog, so a test that saves twice must call this before each save. It
        // has to come before the command, because the dialog runs inside the command's call.
        driver_->Queue(Match::Caption(u"Save As"),
                       ScriptedDriver::Steps({ScriptedDriver::Type(edt1, KrBase::WStringFromUTF8(path)),
                                              ScriptedDriver::PressButton(IDOK)}));
    }

    std::shared_ptr<ScriptedDriver> driver_;
    // In the order shown. The rule set by RecordBoxes keeps adding to it, so tests that loop over
    // cases clear it before each case.
    std::vector<Box> boxes_;
    HWND window_ = nullptr;
};

// A BSTR for one call.
class Text {
public:
    // An empty text gives a BSTR of length zero, which is not a null pointer. The argument tests
    // rely on the difference: they pass Text(u"") for empty and nullptr for missing.
    explicit Text(const std::u16string& text) : bstr_(SysAllocString(text.c_str())) {}
    ~Text() { SysFreeString(bstr_); }
    // A copy would hold the same BSTR and free it a second time.
    Text(const Text&) = delete;
    Text& operator=(const Text&) = delete;
    // Lends the string, which stays owned by this object. A Text made inside a call expression
    // lives until that full expression ends, long enough for the call it is passed to.
    operator BSTR() const { return bstr_; }

private:
    BSTR bstr_;
};

// An outer object that aggregates a manager: it answers IManager through the inner object.
class Outer final : public IUnknown {
public:
    STDMETHODIMP QueryInterface(REFIID iid, void** out) override
    {
        // IUnknown is answered by the outer object itself, as COM identity asks of an aggregate.
        // Passing it on to the inner object would give the aggregate a second identity.
        if (iid == IID_IUnknown) {
            *out = static_cast<IUnknown*>(this);
            AddRef();
            return S_OK;
        }
        // Until inner is set there is nothing to ask, so a query made while the manager is still
        // being created gets E_NOINTERFACE.
        return inner ? inner->QueryInterface(iid, out) : E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ++refs; }
    STDMETHODIMP_(ULONG) Release() override { return --refs; }
    // Starts at 1 for the test that owns the object, so a value of 2 means one interface pointer
    // is out.
    std::atomic<ULONG> refs{1};
    IUnknown* inner = nullptr;
};

// A command killed while it writes clear content into a temporary file leaves it behind; the next
// command wipes and removes it, and leaves alone the one a living command is writing. First in its
// suite: its writers are forked children that run the suite's code, forked before any object of an
// earlier test has started threads whose locks the fork could copy held.
TEST_F(ManagerTest, TheNextCommandRemovesTheClearTemporaryOfAKilledOne)
{
    // Runs in the forked child and does not return: it writes the file, reports its path and then
    // waits to be killed. Returning would let the child carry on with the parent's test.
    auto clearTemporary = [](int ready) {
        const std::u16string path = KrBase::GetTempFilepath();
        // The stream is closed at the end of this statement, before the path is reported, so a
        // parent that has read the path finds all 100000 bytes on disk.
        std::ofstream(KrBase::UTF8StringFromW(path), std::ios::binary) << std::string(100000, 'c');
        // The newline marks the end of the path for the reader, which stays open to further bytes
        // because the child does not exit.
        const std::string name = KrBase::UTF8StringFromW(path) + "\n";
        (void)!::write(ready, name.data(), name.size());
        for (;;) ::pause();
    };
    struct Writer {
        pid_t pid = -1;
        std::string path;
    };
    // Forks one writer and returns once its file is complete. The pipe is both the message and the
    // signal: the read blocks until the child has written its path.
    auto start = [&] {
        int fds[2];
        EXPECT_EQ(::pipe(fds), 0);
        Writer writer;
        writer.pid = ::fork();
        // Only the child gets a pid of 0, and it stays inside this call until it is killed.
        if (writer.pid == 0) clearTemporary(fds[1]);
        ::close(fds[1]);
        // The parent has closed its own write end by now. If the child dies early, the read
        // therefore meets the end of the pipe and the loop stops with a short or empty path, which
        // the ASSERTs on the paths then report.
        char c = 0;
        while (::read(fds[0], &c, 1) == 1 && c != '\n') writer.path += c;
        ::close(fds[0]);
        return writer;
    };
    // Both writers are started before the manager exists, so the one difference between their
    // files at that moment is whether the process behind them still runs.
    const Writer killed = start();
    const Writer living = start();
    ASSERT_TRUE(fs::exists(killed.path));
    ASSERT_TRUE(fs::exists(living.path));
    ::kill(killed.pid, SIGKILL);
    ::waitpid(killed.pid, nullptr, 0);
    // Checked again after the process is gone, to show that the kill itself left the file. Without
    // this, its absence below would prove nothing about the manager.
    ASSERT_TRUE(fs::exists(killed.path));

    // Creating the manager is enough to start the removal; no command has to be called on it.
    ComPtr<IManager> next = NewManager();
    EXPECT_FALSE(fs::exists(killed.path));
    // Compares the content and not just the presence of the file, so a living writer's file that
    // was overwritten but left in place would also be noticed.
    EXPECT_EQ(Read(living.path), std::string(100000, 'c'));
    ::kill(living.pid, SIGKILL);
    ::waitpid(living.pid, nullptr, 0);
}

TEST_F(ManagerTest, AnswersItsInterfaceAggregatesAndHoldsALibraryOfItsOwn)
{
    ComPtr<IManager> first = NewManager();
    ASSERT_TRUE(first);
    ComPtr<IDispatch> dispatch;
    EXPECT_EQ(first->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(dispatch.GetAddressOf())), S_OK);
    // The query must fail for these although the object answers IDispatch and IManager.
    for (const IID* iid : {&IID_IRefreshAndValidateClientPolicy, &IID_IConnectionPointContainer, &IID_IClassFactory}) {
        ComPtr<IUnknown> other;
        EXPECT_EQ(first->QueryInterface(*iid, reinterpret_cast<void**>(other.GetAddressOf())), E_NOINTERFACE);
    }

    // Made one after the other, each holds a new library; the first keeps its own.
    const std::shared_ptr<ToskLib> firstLibrary = Of(first.Get())->CachedLibrary();
    // Kept as a shared pointer in the test, so the comparisons below are against a library that is
    // still alive and whose address cannot have been reused for the second one.
    ASSERT_TRUE(firstLibrary);
    ComPtr<IManager> second = NewManager();
    EXPECT_NE(Of(second.Get())->CachedLibrary(), firstLibrary);
    EXPECT_EQ(Of(first.Get())->CachedLibrary(), firstLibrary);
    // Shows that the first library still works, and is not merely still referenced, after a second
    // manager has made its own.
    EXPECT_TRUE(firstLibrary->NewIdentity());

    // Inside an outer object the references go to the outer one.
    Outer outer;
    // A raw pointer to the manager's own IUnknown, the one that does not delegate to the outer
    // object. The test owns this reference and gives it back with the Release at the end.
    IUnknown* inner = nullptr;
    ASSERT_EQ(CManager::CreateInstance(&outer, IID_IUnknown, reinterpret_cast<void**>(&inner)), S_OK);
    outer.inner = inner;
    // Creation must leave no reference on the outer object. Such a reference would form a cycle,
    // since the outer object owns the inner one.
    EXPECT_EQ(outer.refs, 1u);
    IManager* aggregated = nullptr;
    ASSERT_EQ(outer.QueryInterface(IID_IManager, reinterpret_cast<void**>(&aggregated)), S_OK);
    // The query went through the outer object to the inner one, and the reference that came back
    // was counted outside: 1 becomes 2. The Release below brings it back to 1.
    EXPECT_EQ(outer.refs, 2u);
    EXPECT_EQ(aggregated->ResetLibrary(), S_OK);
    aggregated->Release();
    EXPECT_EQ(outer.refs, 1u);
    // With an outer object, IUnknown is the one interface that may be asked for at creation,
    // because the outer object needs the non-delegating one. Asking for IManager is refused.
    EXPECT_EQ(CManager::CreateInstance(&outer, IID_IManager, reinterpret_cast<void**>(&aggregated)),
              CLASS_E_NOAGGREGATION);
    inner->Release();
}

TEST_F(ManagerTest, MethodsAnswerByNameWithTheirDispatchIds)
{
    ComPtr<IManager> manager = NewManager();
    // The position in the list is the expected dispatch id, from 1 for ResetLibrary to 17 for
    // ViewAccessList. Late-bound callers may keep these numbers, so a new method belongs at the
    // end: one put in the middle would shift the ids after it.
    const char16_t* names[] = {u"ResetLibrary",
                               u"SetLogger",
                               u"CreateRefreshAndValidateClientPolicy",
                               u"ShowHelp",
                               u"CreateLeafvane",
                               u"CreateLeafvaneAndShare",
                               u"ExtractLeafvane",
                               u"ModifyLeafvane",
                               u"EncryptOfficeDocument",
                               u"EncryptOfficeDocumentAndShare",
                               u"RemoveOfficeDocumentEncryption",
                               u"ModifyOfficeDocumentEncryption",
                               u"AuthenticateOfficeDocumentUser",
                               u"CreateOfficeDocumentSession",
                               u"ShowOfficeDocumentSessionEditor",
                               u"OpenLeafvane",
                               u"ViewAccessList"};
    DISPID expected = 1;
    for (const char16_t* name : names) {
        DISPID id = 0;
        // GetIDsOfNames takes an array of non-const strings. Here the array is this one pointer,
        // with a count of 1.
        LPOLESTR n = const_cast<LPOLESTR>(name);
        EXPECT_EQ(manager->GetIDsOfNames(IID_NULL, &n, 1, LOCALE_USER_DEFAULT, &id), S_OK) << platform::U8(name);
        EXPECT_EQ(id, expected++) << platform::U8(name);
    }
    // Late bound, a call is the direct call.
    VARIANT window, path;
    VariantInit(&window);
    VariantInit(&path);
    window.vt = VT_I8;
    // A zero window is refused by ShowHelp, so E_INVALIDARG below shows that the call reached the
    // method and that its own result came back, without any help being started.
    window.llVal = 0;
    path.vt = VT_BSTR;
    path.bstrVal = SysAllocString(u"/x");
    EXPECT_EQ(platform::com::InvokeByName(manager.Get(), u"ShowHelp", DISPATCH_METHOD, {window, path}, nullptr),
              E_INVALIDARG);  // the call takes the arguments
    EXPECT_EQ(platform::com::InvokeByName(manager.Get(), u"ResetLibrary", DISPATCH_METHOD, {}, nullptr), S_OK);
    // The late-bound reset did its work on this object: the library made along with the manager is
    // gone.
    EXPECT_FALSE(Of(manager.Get())->CachedLibrary());
}

TEST_F(ManagerTest, SetLoggerHoldsOneHandOverAndLogsOnlyWhileItHoldsOne)
{
    StartLogging();
    ComPtr<IKrLogging> component;
    ASSERT_EQ(CoCreateInstance(CLSID_KrLogging, nullptr, CLSCTX_ALL, IID_IKrLogging,
                               reinterpret_cast<void**>(component.GetAddressOf())),
              S_OK);
    // The controller may be left empty by the component, in which case the component itself is
    // handed over as the logger.
    ComPtr<IUnknown> held;
    component->LogControllerUnknown(held.GetAddressOf());
    IUnknown* controller = held ? held.Get() : component.Get();
    ComPtr<IManager> manager = NewManager();
    // Reading takes the lines away, which the counts below depend on. This first reading drops
    // anything logged while the manager was made.
    Lines("KrCOM3.CManager.SetLogger");
    // Counts the entry lines since the previous reading. The expected values are therefore those
    // of one SetLogger call each, not running totals.
    auto entering = [] {
        int n = 0;
        for (const auto& line : Lines("KrCOM3.CManager.SetLogger"))
            if (line.find("Entering.  LoggerPtr: ") != std::string::npos) ++n;
        return n;
    };
    EXPECT_EQ(manager->SetLogger(nullptr), S_OK);  // nothing held: nothing happens
    EXPECT_EQ(entering(), 0);
    EXPECT_EQ(manager->SetLogger(controller), S_OK);
    EXPECT_EQ(entering(), 0);  // the count was 0 on entry
    EXPECT_EQ(manager->SetLogger(controller), S_OK);
    EXPECT_EQ(entering(), 2);  // this call, and the release it makes first
    EXPECT_EQ(manager->SetLogger(nullptr), S_OK);
    EXPECT_EQ(entering(), 1);
    EXPECT_EQ(manager->SetLogger(nullptr), S_OK);  // the count is 0 again
    EXPECT_EQ(entering(), 0);
}

// A reset on an object whose library is already gone is a success too, so a caller need not know
// whether one is held.
TEST_F(ManagerTest, ResetLibraryOnAFreshObjectAndTwiceInARow)
{
    ComPtr<IManager> manager = NewManager();
    EXPECT_EQ(manager->ResetLibrary(), S_OK);
    EXPECT_FALSE(Of(manager.Get())->CachedLibrary());
    EXPECT_EQ(manager->ResetLibrary(), S_OK);
}

TEST_F(ManagerTest, EveryCommandChecksItsArgumentsFirstWithoutABox)
{
    // Boxes are recorded and not left unanswered, so that the check after the loop can show there
    // were none and the last call can show its single one.
    RecordBoxes();
    ComPtr<IManager> manager = NewManager();
    IManager* m = manager.Get();
    const LONGLONG w = Window();
    const LONGLONG high = LONGLONG{1} << 32;  // only the high half set: no window
    // The file does not exist, which does no harm: the refusals come before the path is used.
    Text path(u"/nowhere/file.txt"), empty(u"");
    IDispatch* list = nullptr;
    VARIANT_BOOL flag = VARIANT_FALSE;
    // A valid object that is not a stream: the manager's own IUnknown. It passes the null checks,
    // so the first cases can spoil another argument, and fails where a stream is really needed.
    ComPtr<IUnknown> notStream;
    ASSERT_EQ(m->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(notStream.GetAddressOf())), S_OK);
    // Each case spoils one argument and leaves the others non-null, so the logged text tells which
    // check refused the call. The result code alone could not, since it is E_INVALIDARG
    // throughout.
    struct Case {
        const char* method;
        std::function<HRESULT()> call;
        const char* log;
    } cases[] = {
        {"CreateLeafvane", [&] { return m->CreateLeafvane(0, path); }, "NULL ParentHwnd."},
        {"CreateLeafvane", [&] { return m->CreateLeafvane(high, path); }, "NULL ParentHwnd."},
        {"CreateLeafvane", [&] { return m->CreateLeafvane(w, nullptr); }, "Empty SourcePath"},
        {"CreateLeafvane", [&] { return m->CreateLeafvane(w, empty); }, "Empty SourcePath"},
        {"CreateLeafvaneAndShare", [&] { return m->CreateLeafvaneAndShare(0, path, VARIANT_TRUE); },
         "NULL ParentHwnd."},
        {"CreateLeafvaneAndShare", [&] { return m->CreateLeafvaneAndShare(w, empty, VARIANT_TRUE); },
         "Empty SourcePath"},
        {"ExtractLeafvane", [&] { return m->ExtractLeafvane(0, path, VARIANT_TRUE); }, "NULL ParentHwnd."},
        {"ExtractLeafvane", [&] { return m->ExtractLeafvane(w, nullptr, VARIANT_TRUE); }, "Empty SourcePath"},
        {"ModifyLeafvane", [&] { return m->ModifyLeafvane(0, path); }, "NULL ParentHwnd."},
        {"ModifyLeafvane", [&] { return m->ModifyLeafvane(w, empty); }, "Empty SourcePath"},
        {"ViewAccessList", [&] { return m->ViewAccessList(0, path); }, "NULL ParentHwnd."},
        {"ViewAccessList", [&] { return m->ViewAccessList(w, empty); }, "Empty SourcePath"},
        {"OpenLeafvane", [&] { return m->OpenLeafvane(0, path); }, "NULL ParentHwnd."},
        {"OpenLeafvane", [&] { return m->OpenLeafvane(w, nullptr); }, "SourcePath is NULL"},
        {"CreateOfficeDocumentSession", [&] { return m->CreateOfficeDocumentSession(w, nullptr); },
         "NULL AccessList output pointer."},
        {"CreateOfficeDocumentSession", [&] { return m->CreateOfficeDocumentSession(0, &list); }, "NULL ParentHwnd."},
        {"AuthenticateOfficeDocumentUser",
         [&] { return m->AuthenticateOfficeDocumentUser(w, notStream.Get(), nullptr); },
         "NULL AccessList output pointer."},
        {"AuthenticateOfficeDocumentUser", [&] { return m->AuthenticateOfficeDocumentUser(0, notStream.Get(), &list); },
         "NULL ParentHwnd."},
        {"ShowOfficeDocumentSessionEditor", [&] { return m->ShowOfficeDocumentSessionEditor(w, m, nullptr, &flag); },
         "NULL Remove"},
        {"ShowOfficeDocumentSessionEditor", [&] { return m->ShowOfficeDocumentSessionEditor(w, m, &flag, nullptr); },
         "NULL Modified"},
        {"ShowOfficeDocumentSessionEditor", [&] { return m->ShowOfficeDocumentSessionEditor(0, m, &flag, &flag); },
         "NULL ParentHwnd."},
        {"ShowOfficeDocumentSessionEditor",
         [&] { return m->ShowOfficeDocumentSessionEditor(w, nullptr, &flag, &flag); }, "NULL AccessList"},
    };
    StartLogging();
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + ": " + c.log);
        const std::string logger = std::string("KrCOM3.CManager.") + c.method;
        // Drops the lines of earlier cases. Several cases share a method and a message, and an old
        // line could otherwise pass for a new one.
        Lines(logger);
        // The output pointer starts out non-null. The last case does not use it, so it is still
        // non-null when the stream check after the loop runs.
        list = reinterpret_cast<IDispatch*>(m);
        EXPECT_EQ(c.call(), E_INVALIDARG);
        bool logged = false;
        // The whole line has to match, with its leading "2:", so the text at another level or
        // inside a longer message does not count.
        for (const auto& line : Lines(logger)) logged = logged || line == std::string("2:") + c.log;
        EXPECT_TRUE(logged);
    }
    EXPECT_TRUE(boxes_.empty());

    // A stream argument that is no stream is told in the unexpected-error box.
    EXPECT_EQ(m->AuthenticateOfficeDocumentUser(w, notStream.Get(), &list), E_INVALIDARG);
    // The pointer held the manager's address before this call, so null here means the failing
    // command cleared its output. A caller that releases the result regardless of the error does
    // not touch a stale pointer.
    EXPECT_EQ(list, nullptr);
    ASSERT_EQ(boxes_.size(), 1u);
    EXPECT_EQ(boxes_[0].caption, u"Unexpected Error");
    // The box belongs to the window passed in, which keeps it in front of the caller.
    EXPECT_EQ(boxes_[0].owner, window_);
}

// The Office-document commands change nothing: each shows the path under its title and says so, and
// answers so.
TEST_F(ManagerTest, OfficeDocumentPlaceholdersShowThePathUnderTheirTitleAndSayNothingChanged)
{
    // Without this the driver would report each notice as unanswered.
    RecordBoxes();
    ComPtr<IManager> manager = NewManager();
    IManager* m = manager.Get();
    Write("docs/report.docx", "x");
    Text path(Path("docs/report.docx")), empty(u"");
    // The wording common to the four commands. A path, when there is one, is put before it, so the
    // tests below compare with this text alone or with the path in front.
    const std::u16string kNotChanged =
        u"The document was not changed.  Office documents are protected, and their protection changed or removed, "
        u"inside Word, Excel and PowerPoint: open the document there.";
    struct Case {
        std::function<HRESULT(LONGLONG, BSTR)> call;
        std::u16string title;
    } cases[] = {
        {[m](LONGLONG w, BSTR p) { return m->EncryptOfficeDocument(w, p); }, u"Encrypt Office Document"},
        {[m](LONGLONG w, BSTR p) { return m->EncryptOfficeDocumentAndShare(w, p); },
         u"Encrypt Office Document and Share"},
        {[m](LONGLONG w, BSTR p) { return m->RemoveOfficeDocumentEncryption(w, p); },
         u"Remove Office Document Encryption"},
        {[m](LONGLONG w, BSTR p) { return m->ModifyOfficeDocumentEncryption(w, p); },
         u"Modify Office Document Encryption"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(platform::U8(c.title));
        // The indexes 0 to 2 below refer to the three calls of this case alone.
        boxes_.clear();
        // Three calls: window and path, no window with an empty path, and a window with a null
        // path. Unlike the commands of the argument test, these accept a missing window or path
        // and still show their notice.
        EXPECT_EQ(c.call(Window(), path), KR_E_NOT_DONE_HERE);
        EXPECT_EQ(c.call(0, empty), KR_E_NOT_DONE_HERE);
        EXPECT_EQ(c.call(Window(), nullptr), KR_E_NOT_DONE_HERE);
        ASSERT_EQ(boxes_.size(), 3u);
        EXPECT_EQ(boxes_[0].caption, c.title);
        // Path and notice are separated by an empty line. With no path the separator goes too, so
        // the other two boxes begin with the notice itself.
        EXPECT_EQ(boxes_[0].text, Path("docs/report.docx") + u"\n\n" + kNotChanged);
        EXPECT_EQ(boxes_[0].owner, window_);
        EXPECT_EQ(boxes_[0].icon, u"");
        // A window of 0 gives a box without an owner.
        EXPECT_EQ(boxes_[1].owner, nullptr);
        EXPECT_EQ(boxes_[1].text, kNotChanged);
        EXPECT_EQ(boxes_[2].text, kNotChanged);
    }
}

TEST_F(ManagerTest, HelpOpensTheFileAndTopicTheInstallationNames)
{
    // Holds the two feature values that decide which topic is opened, separate from the values
    // that decide the folder.
    const std::u16string kComponents = u"SOFTWARE\\Orvanta\\InstalledComponents";
    // The cases show an order of preference for the folder: HubvaneResourcesInstallDir, then the
    // Windows help registration, then the kit folder, then the bare file name. The first also
    // changes the file, to Orvanta_Leafvane_Help.chm. A missing last separator is added, so
    // /opt/res gives /opt/res/Orvanta_Leafvane_Help.chm.
    struct Case {
        const char* name;
        const char16_t* resources;  // null: not set
        const char16_t* windowsHelp;
        const char16_t* kit;
        // The Reader topic is expected where the reader value is 1 and the full value is 0 or not
        // set. With both at 1, or with neither set, it is the Basic topic.
        int full, reader;  // -1: not set
        std::u16string expected;
    } cases[] = {
        {"install folder", u"/opt/res/", u"/opt/help/", u"/opt/kit/", -1, -1,
         u"/opt/res/Orvanta_Leafvane_Help.chm::/Using_Orvanta_Leafvane_Basic.htm"},
        {"install folder without separator", u"/opt/res", nullptr, nullptr, 1, 1,
         u"/opt/res/Orvanta_Leafvane_Help.chm::/Using_Orvanta_Leafvane_Basic.htm"},
        {"install folder with blanks", u"/opt/Orvanta Suite/help files/", nullptr, nullptr, 1, 0,
         u"/opt/Orvanta Suite/help files/Orvanta_Leafvane_Help.chm::/Using_Orvanta_Leafvane_Basic.htm"},
        {"help registration with a blank", nullptr, u"/opt/my help/", nullptr, 0, 1,
         u"/opt/my help/Orvanta_Encryption_Help.chm::/Orvanta_Leafvane_Help.chm::/Using_Orvanta_Leafvane_Reader.htm"},
        {"help registration", nullptr, u"/opt/help/", u"/opt/kit/", -1, 1,
         u"/opt/help/Orvanta_Encryption_Help.chm::/Orvanta_Leafvane_Help.chm::/Using_Orvanta_Leafvane_Reader.htm"},
        {"kit folder", nullptr, nullptr, u"/opt/kit", 0, 1,
         u"/opt/kit/Orvanta_Encryption_Help.chm::/Orvanta_Leafvane_Help.chm::/Using_Orvanta_Leafvane_Reader.htm"},
        {"nothing", nullptr, nullptr, nullptr, 1, 0,
         u"Orvanta_Encryption_Help.chm::/Orvanta_Leafvane_Help.chm::/Using_Orvanta_Leafvane_Basic.htm"},
    };
    // The viewer of the system folder is started by its own path, the help text its one argument.
    platform::SetLaunchJournalMode(platform::LaunchJournalMode::All);
    char16_t system[1024] = {};
    // GetSystemDirectoryW returns the length without the terminator, so the string holds exactly
    // the folder. The buffer is filled and its length used in the same expression.
    const std::u16string viewer = std::u16string(system, GetSystemDirectoryW(system, 1024)) + u"/hh.exe";
    ComPtr<IManager> manager = NewManager();
    Text path(u"/any/file.wpx"), empty(u"");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both trees are emptied before each case, since a folder left from the case before would
        // win over one further down the order. Registry names ignore case, so this also removes
        // what is written below under SOFTWARE\Orvanta.
        KrBase::DeleteMachineRegistryKeyTree(u"Software", u"Orvanta");
        KrBase::DeleteMachineRegistryKeyTree(u"SOFTWARE\\Microsoft\\Windows", u"Help");
        if (c.resources)
            KrBase::SetMachineRegistryString(u"Software\\Orvanta", u"HubvaneResourcesInstallDir", c.resources);
        if (c.windowsHelp)
            KrBase::SetMachineRegistryString(u"SOFTWARE\\Microsoft\\Windows\\Help", u"Orvanta_Encryption_Help.chm",
                                             c.windowsHelp);
        if (c.kit) KrBase::SetMachineRegistryString(u"SOFTWARE\\Orvanta\\KrKit", u"Install Directory", c.kit);
        // Zero is written as a value, while -1 leaves the value absent. The cases tell a feature
        // switched off from one that is not mentioned.
        if (c.full >= 0) KrBase::SetMachineRegistryDword(kComponents, u"LeafvaneFeature", c.full);
        if (c.reader >= 0) KrBase::SetMachineRegistryDword(kComponents, u"LeafvaneReaderFeature", c.reader);
        platform::ClearLaunchJournal();
        EXPECT_EQ(manager->ShowHelp(0, path), E_INVALIDARG);
        EXPECT_EQ(manager->ShowHelp(Window(), empty), E_INVALIDARG);
        EXPECT_EQ(manager->ShowHelp(Window(), nullptr), E_INVALIDARG);
        // The three refused calls must not have started the viewer. The journal was cleared just
        // before them, so an entry could come from nowhere else.
        EXPECT_TRUE(platform::ReadLaunchJournal().empty());
        EXPECT_EQ(manager->ShowHelp(Window(), path), S_OK);
        const auto launched = platform::ReadLaunchJournal();
        // An ASSERT, because the lines below read the first entry.
        ASSERT_EQ(launched.size(), 1u);
        EXPECT_EQ(launched[0].source, u"CreateProcessW");
        // The complete argument list is compared. A folder with blanks must arrive as one
        // argument, where a command line without quotes would have split it into several.
        EXPECT_EQ(launched[0].argv, (std::vector<std::u16string>{viewer, c.expected}));
    }
}

// Where the help viewer does not start, the person is told where the help file is, or that it is
// not on this computer, and the command answers that it did not show help.
TEST_F(ManagerTest, HelpThatCannotBeShownSaysWhereTheHelpIs)
{
    RecordBoxes();
    // In this mode the start of the viewer fails, where the mode of the test above records it and
    // lets the command succeed.
    platform::SetLaunchJournalMode(platform::LaunchJournalMode::Off);
    const fs::path folder = fs::path(root().path()) / "help files";
    fs::create_directories(folder);
    KrBase::SetMachineRegistryString(u"Software\\Orvanta", u"HubvaneResourcesInstallDir",
                                     KrBase::WStringFromUTF8(folder.string()));
    // The path that the boxes name: the file alone, without the topic that is passed to the
    // viewer.
    const std::u16string file = KrBase::WStringFromUTF8((folder / "Orvanta_Leafvane_Help.chm").string());
    ComPtr<IManager> manager = NewManager();
    Text path(u"/any/file.wpx");
    EXPECT_EQ(manager->ShowHelp(Window(), path), E_FAIL);
    // The two calls differ in nothing but this file. Its presence moves the text from "not
    // installed" to where the help can be found, while the result stays E_FAIL.
    std::ofstream(folder / "Orvanta_Leafvane_Help.chm") << "help";
    EXPECT_EQ(manager->ShowHelp(Window(), path), E_FAIL);
    platform::SetLaunchJournalMode(platform::LaunchJournalMode::All);
    ASSERT_EQ(boxes_.size(), 2u);
    EXPECT_EQ(boxes_[0].caption, u"Help");
    EXPECT_EQ(boxes_[0].owner, window_);
    EXPECT_EQ(boxes_[0].text, u"Help cannot be shown: the help file '" + file +
                                  u"' is not installed on this computer.  Ask your administrator for the help of "
                                  u"Orvanta Leafvane.");
    EXPECT_EQ(boxes_[1].text,
              u"Help cannot be shown: the help viewer could not be started on this computer.  The "
              u"help is in the file '" +
                  file + u"'.");
}

TEST_F(ManagerTest, ReadMeSettingAndResourceStrings)
{
    // A setting that is absent reads as an empty string. The second reading returns the new value,
    // so the first answer was not kept.
    EXPECT_EQ(GlobalTools::GetReadMeSetting(), u"");
    KrBase::SetMachineRegistryString(u"SOFTWARE\\Orvanta\\Leafvane", u"ReadMe", u"Read me first.");
    EXPECT_EQ(GlobalTools::GetReadMeSetting(), u"Read me first.");
    EXPECT_EQ(GlobalTools::LoadResourceString(213), u"Locked File Error");
    // An id without a string gives an empty string, so callers get no error to act on.
    EXPECT_EQ(GlobalTools::LoadResourceString(60000), u"");
}

TEST_F(ManagerTest, FileAndIdentityBoxesPutTheValueInOnce)
{
    RecordBoxes();
    struct Case {
        const char* name;
        std::function<void(HWND)> show;
        std::u16string text, title, icon;
    };
    // A value holding the placeholders is shown as it is. A file that is there is told damaged or
    // unopenable; one gone (removed or renamed while a command read it) is told gone instead.
    const std::u16string gone = u"/home/ann/%o and %s.doc";
    std::ofstream(fs::path(root().path()) / "%o and %s.doc") << "there";
    const std::u16string path = KrBase::WStringFromUTF8((fs::path(root().path()) / "%o and %s.doc").string());
    const std::u16string goneText = u"'" + gone +
                                    u"' was removed, renamed or replaced while the operation was working on it, so the "
                                    u"operation was not completed.  Check where the file is now and try again.";
    // Shared by three cases. A detail is added after two blanks, as in the network case, and an
    // empty detail adds nothing, not even the blanks.
    const std::u16string unwritable =
        path +
        u" cannot be written.  Make sure you have sufficient space on the disk and the file is not in use by "
        u"another application.";
    const Case cases[] = {
        {"unwritable", [&](HWND w) { GlobalTools::ShowFileUnwritableError(w, path, u"The network is down."); },
         unwritable + u"  The network is down.", u"File Unwritable Error", u"error"},
        {"unwritable without detail", [&](HWND w) { GlobalTools::ShowFileUnwritableError(w, path, u""); }, unwritable,
         u"File Unwritable Error", u"error"},
        {"invalid", [&](HWND w) { GlobalTools::ShowInvalidLeafvaneError(w, path); },
         u"'" + path + u"' is not a valid Leafvane, or has been damaged and cannot be decrypted.",
         u"Leafvane Open Error", u"error"},
        {"invalid, gone", [&](HWND w) { GlobalTools::ShowInvalidLeafvaneError(w, gone); }, goneText,
         u"File Removed or Replaced", u"error"},
        {"unopenable", [&](HWND w) { GlobalTools::ShowFileUnopenableError(w, path); },
         path + u" cannot be opened.  Make sure no other application is using this file and try again.",
         u"File Unopenable Error", u"error"},
        {"unopenable, gone", [&](HWND w) { GlobalTools::ShowFileUnopenableError(w, gone); }, goneText,
         u"File Removed or Replaced", u"error"},
        // Why a command's guard of its document could not be taken.
        {"guard: in use",
         [&](HWND w) { GlobalTools::ShowDocumentGuardError(w, u"manage users", path, ERROR_SHARING_VIOLATION); },
         u"The 'manage users' operation cannot be performed on the file '" + path +
             u"' because it is locked.  Please check that it is not open in any other applications and try again.",
         u"Locked File Error", u"error"},
        {"guard: read-only file system",
         [&](HWND w) { GlobalTools::ShowDocumentGuardError(w, u"remove encryption", path, ERROR_WRITE_PROTECT); },
         u"The 'remove encryption' operation cannot be performed on the file '" + path +
             u"' because the file system it is on is read-only (a write-protected medium, or one mounted read-only).",
         u"Read-only File Error", u"error"},
        {"guard: gone", [&](HWND w) { GlobalTools::ShowDocumentGuardError(w, u"open", gone, ERROR_FILE_NOT_FOUND); },
         goneText, u"File Removed or Replaced", u"error"},
        {"guard: read-only",
         [&](HWND w) {
             // The error code is the same as in the "denied" case that follows; the file's
             // attribute decides between the two texts. It is set for this one call and taken off
             // again, or the next case would also be told read-only.
             SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_READONLY);
             GlobalTools::ShowDocumentGuardError(w, u"manage users", path, ERROR_ACCESS_DENIED);
             SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
         },
         u"The 'manage users' operation cannot be performed on the file '" + path + u"' because it is read-only.",
         u"Read-only File Error", u"error"},
        {"guard: denied", [&](HWND w) { GlobalTools::ShowDocumentGuardError(w, u"open", path, ERROR_ACCESS_DENIED); },
         u"You do not have permission to modify the file '" + path +
             u"' in its current location.  This may be because the folder is write-protected.",
         u"File Access Denied", u"error"},
        {"guard: anything else",
         [&](HWND w) { GlobalTools::ShowDocumentGuardError(w, u"open", path, ERROR_NOT_SUPPORTED); },
         unwritable + u"  The request is not supported.\r\n", u"File Unwritable Error", u"error"},
        {"move: read-only file system", [&](HWND w) { GlobalTools::ShowMoveFileErrors(w, ERROR_WRITE_PROTECT, path); },
         u"'" + path +
             u"' cannot be written because the file system it would be on is read-only (a write-protected medium, or "
             u"one mounted read-only).",
         u"Read-only File Error", u"error"},
        {"too large", [&](HWND w) { GlobalTools::ShowFileTooLargeError(w, path); },
         u"'" + path + u"' cannot be encrypted because it exceeds the 2 GB limit.", u"File Too Large Error", u"error"},
        {"read-only", [&](HWND w) { GlobalTools::ShowReadOnlyFileError(w, path); },
         u"'" + path + u"' cannot be encrypted because it is read-only.", u"Read-only File Error", u"error"},
        {"locked", [&](HWND w) { GlobalTools::ShowLockedFileError(w, u"remove encryption", path); },
         u"The 'remove encryption' operation cannot be performed on the file '" + path +
             u"' because it is locked.  Please check that it is not open in any other applications and try again.",
         u"Locked File Error", u"error"},
        {"creation", [&](HWND w) { GlobalTools::ShowFileCreationError(w, path); },
         u"You do not have permission to create the file  '" + path +
             u"' in its current location. This may be because the folder is Read-only.",
         u"File Creation Error", u"error"},
        {"in use", [&](HWND w) { GlobalTools::ShowFileInUseError(w, path); },
         u"'" + path +
             u"' cannot be encrypted because it is currently open in another application.  Please close the other "
             u"application and try again.",
         u"File in Use Error", u"error"},
        {"default removed", [](HWND w) { GlobalTools::ShowCannotChangeDefaultIdentityWarning(w, u"a%s@x.test", true); },
         u"Your default email identity, 'a%s@x.test', may not be edited or removed.", u"Cannot Remove Default Identity",
         u"warning"},
        {"default edited", [](HWND w) { GlobalTools::ShowCannotChangeDefaultIdentityWarning(w, u"ann@x.test", false); },
         u"Your default email identity, 'ann@x.test', may not be edited or removed.", u"Cannot Edit Default Identity",
         u"warning"},
        {"current removed", [](HWND w) { GlobalTools::ShowCannotChangeCurrentIdentityWarning(w, u"ann@x.test", true); },
         u"Your current email identity, 'ann@x.test', may not be edited or removed.", u"Cannot Remove Current Identity",
         u"warning"},
        {"current edited", [](HWND w) { GlobalTools::ShowCannotChangeCurrentIdentityWarning(w, u"ann@x.test", false); },
         u"Your current email identity, 'ann@x.test', may not be edited or removed.", u"Cannot Edit Current Identity",
         u"warning"},
        {"no district", [](HWND w) { GlobalTools::ShowNoDistrictForUserError(w, u"ann@x.test"); },
         u"Your encryption server is not configured to support the email identity 'ann@x.test'.  \nPlease contact "
         u"your Administrator to fix this problem, and/or remove this email address and try again.",
         u"No District for User", u"error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        boxes_.clear();
        // Shown once with the caller's window and once without, so each box is checked to pass its
        // owner on and to work with none.
        c.show(window_);
        c.show(nullptr);
        ASSERT_EQ(boxes_.size(), 2u);
        EXPECT_EQ(boxes_[0].text, c.text);
        EXPECT_EQ(boxes_[0].caption, c.title);
        EXPECT_EQ(boxes_[0].icon, c.icon);
        EXPECT_EQ(boxes_[0].owner, window_);
        EXPECT_EQ(boxes_[1].owner, nullptr);
    }
}

TEST_F(ManagerTest, MovingAResultIntoPlaceLeavesNoTemporaryFileBehind)
{
    // Cancelled: the temporary file is gone, wiped when asked (a descriptor opened before shows the
    // overwrite).
    for (const bool secure : {false, true}) {
        SCOPED_TRACE(secure);
        // Made anew in each round, because the command removes it whether or not it wipes it.
        const std::string source = Write("tmp/AHA1.tmp", "clear content");
        // Opened before the command, so it still reaches the file's bytes after the name has been
        // removed.
        const platform::testing::Witness witness(source);
        // The dialog starts in the protected file's folder and says so.
        std::u16string folderShown;
        // Cancel is pressed after the folder text is read, while the dialog still exists. If the
        // control is missing, the text becomes a question mark and the comparison below fails
        // without following a null pointer.
        driver_->Queue(Match::Caption(u"Save As"), [&folderShown](const WindowView& v) {
            folderShown = v.Control(stc4) ? v.Control(stc4)->text : u"?";
            platform::ui::PressId(v.hwnd, IDCANCEL);
        });
        EXPECT_EQ(CManager::MoveFileOrDeleteAndShowError(KrBase::WStringFromUTF8(source), Path("docs"), u"report.txt",
                                                         window_, secure),
                  KR_E_COMMAND_CANCELLED);
        // The folder was passed without a separator at its end; the dialog shows it with one.
        EXPECT_EQ(folderShown, u"Save in: " + Path("docs") + u"/");
        EXPECT_FALSE(fs::exists(source));
        // With secure false the bytes must still be the clear content, so the comparison is false
        // and equals secure. With secure true they must differ, so both sides are true. One line
        // checks the wipe and that there is none unasked.
        EXPECT_EQ(witness.Bytes() != "clear content", secure);
    }

    // An existing destination is confirmed first; the move then replaces it.
    RecordBoxes(IDYES);
    const std::string source = Write("tmp/AHA2.tmp", "new content");
    const std::string destination = Write("out/report.txt", "old content");
    // Names an existing file, so Save As asks before it accepts the name. The rule set just above
    // answers Yes.
    Choose(destination);
    EXPECT_EQ(CManager::MoveFileOrDeleteAndShowError(KrBase::WStringFromUTF8(source), Path("docs"), u"report.txt",
                                                     window_, true),
              S_OK);
    // The confirmation is the only box: a successful move is silent.
    ASSERT_EQ(boxes_.size(), 1u);
    EXPECT_EQ(boxes_[0].caption, u"Confirm Save As");
    EXPECT_EQ(Read(destination), "new content");
    EXPECT_FALSE(fs::exists(source));
}

// A name chosen in the save dialog that is a link stands for the file it leads to: the decrypted
// copy, moved or written from memory, replaces that file where it is and the link stays the same
// link. A link that leads nowhere is told, and nothing is written through it.
TEST_F(ManagerTest, ACopySavedAtALinksNameReplacesTheFileItLeadsTo)
{
    // Yes answers the question about replacing the existing file. The broken-link box is closed
    // with whichever of Yes and OK it has.
    RecordBoxes(IDYES);
    using Save = std::function<HRESULT(const std::string& content)>;
    // Two routes to the same rule: a temporary file moved into place and a stream written out.
    // Both take the content and return the command's result, so the loop checks them with the same
    // steps.
    const std::pair<const char*, Save> saves[] = {
        {"moved",
         [this](const std::string& content) {
             const std::string source = Write("tmp/AHA5.tmp", content);
             return CManager::MoveFileOrDeleteAndShowError(KrBase::WStringFromUTF8(source), Path("docs"), u"r.txt",
                                                           window_, true);
         }},
        {"written from memory",
         [this](const std::string& content) {
             ComPtr<IStream> stream;
             // TRUE ties the memory to the stream, so it is freed when the last reference goes,
             // after the save has returned.
             EXPECT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, stream.GetAddressOf()), S_OK);
             ULONG written = 0;
             // The stream is left standing at its end and is not rewound. The save has to deliver
             // the full content all the same, which the comparison with "new content" below
             // confirms.
             stream->Write(content.data(), static_cast<ULONG>(content.size()), &written);
             return CManager::SaveStreamOrShowError(stream.Get(), Path("docs"), u"r.txt", window_);
         }},
    };
    const fs::path link = fs::path(root().path()) / "docs" / "r.txt";
    const fs::path real = fs::path(root().path()) / "real" / "r.txt";
    for (const auto& [what, save] : saves) {
        SCOPED_TRACE(what);
        // Both folders are removed so that the second route starts from the same state. Otherwise
        // it would meet the broken link left at the end of the first round.
        fs::remove_all(fs::path(root().path()) / "docs");
        fs::remove_all(real.parent_path());
        Write("real/r.txt", "old content");
        fs::create_directories(link.parent_path());
        // A relative target, which is resolved from the link's own folder: docs/../real/r.txt. The
        // check of the link further down expects this same spelling, so rewriting it as an
        // absolute path would fail.
        fs::create_symlink("../real/r.txt", link);
        boxes_.clear();
        Choose(link.string());
        EXPECT_EQ(save("new content"), S_OK);
        EXPECT_EQ(Read(real), "new content");
        // symlink_status looks at the link and does not follow it. The ASSERT comes before
        // read_symlink, which throws if the name has become a plain file.
        ASSERT_TRUE(fs::is_symlink(fs::symlink_status(link)));
        EXPECT_EQ(fs::read_symlink(link), "../real/r.txt");

        fs::remove(link);
        // Now the link names a file that does not exist, in a folder that does. Writing through it
        // would succeed and create gone.txt, so the refusal has to be a deliberate check.
        fs::create_symlink("../real/gone.txt", link);
        boxes_.clear();
        Choose(link.string());
        EXPECT_EQ(save("newer content"), E_FAIL);
        // Guards back() below, which is undefined on an empty vector. Only the last box is
        // checked, so boxes shown before it do not matter.
        ASSERT_FALSE(boxes_.empty());
        EXPECT_EQ(boxes_.back().caption, u"Broken Link");
        EXPECT_FALSE(fs::exists(real.parent_path() / "gone.txt"));
        EXPECT_EQ(fs::read_symlink(link), "../real/gone.txt");
        // The refusal does not keep the temporary file: its content is removed on the failed path
        // as well.
        EXPECT_FALSE(fs::exists(fs::path(root().path()) / "tmp" / "AHA5.tmp"));
    }
}

TEST_F(ManagerTest, AMoveAcrossFileSystemsCopiesAndReportsSuccess)
{
    std::error_code ec;
    // A shared-memory file system is usually mounted here, apart from the one that holds the
    // test's root. The process id keeps test runs at the same time out of each other's folder.
    const fs::path other = fs::path("/dev/shm") / ("kr-manager-" + std::to_string(::getpid()));
    struct stat a {
    }, b{};
    // Without a second device a plain rename would do and the copy would go untested, so the test
    // is skipped. It is also skipped if the folder already exists, since create_directories then
    // returns false.
    if (!fs::create_directories(other, ec) || ::stat(other.c_str(), &a) != 0 ||
        ::stat(root().path().c_str(), &b) != 0 || a.st_dev == b.st_dev) {
        fs::remove_all(other, ec);
        GTEST_SKIP() << "no second file system here";
    }
    RecordBoxes();
    const std::string source = Write("tmp/AHA3.tmp", "clear content");
    Choose((other / "r.txt").string());
    // A rename cannot cross file systems, so the content has to be copied and the source removed
    // afterwards. The checks below look for both halves.
    CManager::MoveFileOrDeleteAndShowError(KrBase::WStringFromUTF8(source), Path("docs"), u"r.txt", window_, true);
    EXPECT_EQ(Read(other / "r.txt"), "clear content");
    EXPECT_FALSE(fs::exists(source));
    // The destination was new, so there was nothing to confirm, and the failed rename must not
    // have been shown as an error.
    EXPECT_TRUE(boxes_.empty());
    // This folder lies outside the test's root, so the test removes it itself.
    fs::remove_all(other, ec);
}

TEST_F(ManagerTest, AFailedMoveShowsOneBoxAndRemovesTheTemporaryFile)
{
    RecordBoxes();
    const std::string source = Write("tmp/AHA4.tmp", "content");
    // The folder goes once Save As took the name (Save As itself refuses a folder that is not there).
    const fs::path gone = fs::path(root().path()) / "gone";
    fs::create_directories(gone);
    // Choose cannot be used here, because the folder has to vanish between the accepted name and
    // the move. The order counts: type the name, press OK while the folder exists, then remove it.
    // fs::remove deletes an empty folder, which this still is.
    driver_->Queue(Match::Caption(u"Save As"), [gone](const platform::ui::WindowView& view) {
        platform::ui::SetText(GetDlgItem(view.hwnd, edt1), KrBase::WStringFromUTF8((gone / "x.txt").string()));
        platform::ui::PressId(view.hwnd, IDOK);
        fs::remove(gone);
    });
    EXPECT_EQ(
        CManager::MoveFileOrDeleteAndShowError(KrBase::WStringFromUTF8(source), Path("docs"), u"x.txt", window_, false),
        E_FAIL);
    // One failure, one message: the move must not report both its own error and a second one for
    // the removal of the source.
    ASSERT_EQ(boxes_.size(), 1u);
    EXPECT_EQ(boxes_[0].caption, u"File Uncreatable Error");
    EXPECT_EQ(boxes_[0].owner, window_);
    EXPECT_FALSE(fs::exists(source));
}

TEST_F(ManagerTest, ProtectingRefusesWhatItCannotProtectBeforeAnyWork)
{
    RecordBoxes();
    ComPtr<IManager> manager = NewManager();
    // Created empty; the loop gives the two size cases their length just before they are used.
    const std::string big = Write("docs/big.bin", "");
    const std::string limit = Write("docs/limit.bin", "");
    const std::string readOnly = Write("docs/ro.txt", "clear");
    ASSERT_TRUE(SetFileAttributesW(KrBase::WStringFromUTF8(readOnly).c_str(), FILE_ATTRIBUTE_READONLY));
    const std::string held = Write("docs/held.txt", "clear");
    // Another holder of the file: a second open description, as another process would have.
    ComPtr<IStream> holder;
    // The exclusive share mode is what makes the file count as in use. The holder stays alive
    // until the end of the test, because releasing the stream would open the file to the command.
    ASSERT_EQ(SHCreateStreamOnFileEx(KrBase::WStringFromUTF8(held).c_str(), STGM_READ | STGM_SHARE_EXCLUSIVE,
                                     FILE_ATTRIBUTE_NORMAL, FALSE, nullptr, holder.GetAddressOf()),
              S_OK);
    // The result is E_FAIL in all five cases, so the caption of the box is what tells which check
    // stopped the command. The limit is inclusive: 2048000000 bytes pass and one byte more is
    // refused.
    struct Case {
        std::string path;
        std::uintmax_t size;  // sparse, so the limit costs no disk; 0 keeps the file as written
        std::u16string box;
    } cases[] = {
        {big, 2048000001, u"File Too Large Error"},
        // The limit itself passes every check and reaches the worker, which finds no policy here.
        {limit, 2048000000, u"Policy Not Available"},
        {(fs::path(root().path()) / "docs/missing.txt").string(), 0, u"Unexpected Error"},
        {readOnly, 0, u"Read-only File Error"},
        {held, 0, u"File in Use Error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        if (c.size) fs::resize_file(c.path, c.size);
        boxes_.clear();
        EXPECT_EQ(manager->CreateLeafvane(Window(), Text(KrBase::WStringFromUTF8(c.path))), E_FAIL);
        ASSERT_EQ(boxes_.size(), 1u);
        EXPECT_EQ(boxes_[0].caption, c.box);
        // The worker's boxes belong to the wait dialog, the others to the caller's window.
        EXPECT_EQ(boxes_[0].owner == window_, c.box != u"Policy Not Available");
        // The checks that concern one particular file must name it. The two general boxes are left
        // out of this.
        if (c.box != u"Unexpected Error" && c.box != u"Policy Not Available") {
            EXPECT_NE(boxes_[0].text.find(KrBase::WStringFromUTF8(c.path)), std::u16string::npos);
        }
    }
    // Nothing was written beside the sources and the read-only file was never opened.
    EXPECT_EQ(Read(readOnly), "clear");
    // Sorted before the comparison, because a directory iterator promises no order. The list also
    // shows that the command did not create missing.txt while trying to open it.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(fs::path(root().path()) / "docs"))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"big.bin", "held.txt", "limit.bin", "ro.txt"}));
}

TEST_F(ManagerTest, TheCloseDialogsMessageFromAnotherThreadEndsTheIdentityChoiceAsCancel)
{
    const Match choice = Match::Template(IDD_SELECT_DECRYPTOR_IDENTITY);
    driver_->Expect(choice);
    // Written on the broadcasting thread and read on this one, hence atomic.
    std::atomic<bool> openAfterOther{false}, broadcast{false};
    // DoModal blocks the test's thread until the dialog ends, so the messages have to come from a
    // second one. It is started first and waits for the dialog to appear.
    std::thread broadcaster([&] {
        const auto shown = driver_->WaitForWindow(choice);
        ASSERT_TRUE(shown.has_value());
        // Another registered message is not the close-dialogs message, and a Cancel command with a
        // notification code is not the button's.
        SendMessageW(shown->hwnd, RegisterWindowMessageW(u"KrManagerTestOther"), 0, 0);
        SendMessageW(shown->hwnd, WM_COMMAND, MAKEWPARAM(IDCANCEL, 1), 0);
        // SendMessageW returns after the dialog has handled the message, so a dialog that wrongly
        // closed on one of the two would already be gone here.
        openAfterOther = IsWindow(shown->hwnd) != FALSE;
        KrBase::BroadcastCloseDialogsMessage();
        // Set once the broadcast has returned, which is when the loop on the main thread may stop
        // answering messages.
        broadcast = true;
    });
    CSelectDecryptorIdentityDialog dialog(u"report.wpx", {}, nullptr, nullptr);
    // The result must be that of the Cancel button, so callers need no separate handling for a
    // dialog closed from outside.
    EXPECT_EQ(dialog.DoModal(window_), IDCANCEL);
    // The broadcast goes on to this thread's other windows: their messages are answered here.
    while (!broadcast) {
        // A message sent from another thread is delivered when the receiving thread looks for
        // messages. If this thread went straight to the join, the broadcast could wait for this
        // thread while this thread waited for the broadcast.
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
        Sleep(1);
    }
    broadcaster.join();
    // Read after the join, so the other thread has finished with it.
    EXPECT_TRUE(openAfterOther.load());
    // A dialog ended this way leaves no identity behind that a caller could take for a choice.
    EXPECT_FALSE(dialog.ChosenIdentity());
}

}  // namespace
