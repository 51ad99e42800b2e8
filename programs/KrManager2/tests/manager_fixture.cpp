/*
 * Stands in for the plug-in and ID-list COM classes so that manager code can be tested without the
 * real ones. A test fills the process-wide Script and ListScript; the Recording classes answer
 * from them and append a text line for many of the calls they receive. SetUp resets that shared
 * state, installs a UI driver that answers message boxes and then overrides the two class IDs;
 * TearDown undoes this. Script is shared between threads through its mutex and condition variable,
 * which is how a test can hold an enrollment open and wait for progress.
 */
#include "manager_fixture.h"

#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include <chrono>

#include "platform/com.h"
#include "platform/core_root.h"
#include "platform/core_string.h"
#include "platform/inet.h"
#include "platform/kernel.h"

namespace mgrtest {

namespace {

std::u16string Text(BSTR b)
{
    return std::u16string(platform::com::BstrView(b));
}

// One GET of a plain HTTP address with the platform's default time-outs: 0 when an answer came,
// else the error it ended with.
DWORD Fetch(const std::string& url)
{
    URL_COMPONENTSA parts{};
    parts.dwStructSize = sizeof parts;
    // A non-zero length with a null pointer asks InternetCrackUrlA to point into the source string
    // instead of copying. The pointers are not null-terminated at the part's end, so the strings
    // below are built from pointer and length.
    parts.dwHostNameLength = 1;
    parts.dwUrlPathLength = 1;
    if (!InternetCrackUrlA(url.c_str(), 0, 0, &parts)) return GetLastError();
    const std::string host(parts.lpszHostName, parts.dwHostNameLength);
    const std::string path(parts.lpszUrlPath, parts.dwUrlPathLength);
    HINTERNET session = InternetOpenA("manager test", INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, 0);
    if (!session) return GetLastError();
    DWORD error = 0;
    HINTERNET connection =
        InternetConnectA(session, host.c_str(), parts.nPort, nullptr, nullptr, INTERNET_SERVICE_HTTP, 0, 0);
    HINTERNET request =
        connection ? HttpOpenRequestA(connection, "GET", path.c_str(), nullptr, nullptr, nullptr, 0, 0) : nullptr;
    // A failed connect leaves request null too, so this one test covers connect, open and send.
    // The error is read before the handles are closed, because closing may overwrite the thread's
    // last error.
    if (!request || !HttpSendRequestA(request, nullptr, 0, nullptr, 0)) error = GetLastError();
    if (request) InternetCloseHandle(request);
    if (connection) InternetCloseHandle(connection);
    InternetCloseHandle(session);
    return error;
}

// Answers from its own copy of one scripted enrollment, so later changes to the script do not
// reach an object already handed out.
class RecordingEnrollment final : public platform::com::Object<RecordingEnrollment, IUserEnrollment> {
public:
    explicit RecordingEnrollment(Enrollment e) : e_(std::move(e)) {}
    STDMETHODIMP get_DistrictName(BSTR* name) override
    {
        *name = SysAllocString(e_.district.c_str());
        return S_OK;
    }
    STDMETHODIMP get_DistrictDisplayName(BSTR* name) override
    {
        *name = SysAllocString(e_.display.c_str());
        return S_OK;
    }
    STDMETHODIMP get_IsDefault(LONG* isDefault) override
    {
        *isDefault = e_.isDefault;
        return S_OK;
    }
    STDMETHODIMP get_TimeOnSendClock(LONGLONG* time) override
    {
        // On the scripted failure the output is left unwritten, so a caller must check the result
        // before reading the time.
        if (e_.timeFails) return E_FAIL;
        *time = e_.seconds;
        return S_OK;
    }
    STDMETHODIMP get_CanExtendSendClock(LONG* canExtend) override
    {
        *canExtend = e_.canExtend;
        return S_OK;
    }

private:
    Enrollment e_;
};

// Snapshot of one scripted identity. Its enrollment objects are made on request from that copy,
// and need no lock because the shared script is not touched.
class RecordingIdentity final : public platform::com::Object<RecordingIdentity, IUserIdentity> {
public:
    explicit RecordingIdentity(Identity i) : i_(std::move(i)) {}
    STDMETHODIMP get_Name(BSTR* name) override
    {
        *name = SysAllocString(i_.name.c_str());
        return S_OK;
    }
    STDMETHODIMP get_UserEnrollmentCount(LONG* count) override
    {
        *count = static_cast<LONG>(i_.enrollments.size());
        return S_OK;
    }
    STDMETHODIMP get_UserEnrollmentItem(LONG index, IUserEnrollment** out) override
    {
        // Valid indexes run from 0 to count - 1; with two enrollments, 2 and -1 both give
        // E_INVALIDARG and leave the output unwritten.
        if (index < 0 || index >= static_cast<LONG>(i_.enrollments.size())) return E_INVALIDARG;
        return RecordingEnrollment::CreateInstance(nullptr, IID_IUserEnrollment, reinterpret_cast<void**>(out),
                                                   i_.enrollments[static_cast<std::size_t>(index)]);
    }

private:
    Identity i_;
};

// Only the key prefetch setting is scripted. The other getters return E_NOTIMPL without writing
// their output.
class RecordingPolicy final : public platform::com::Object<RecordingPolicy, IPluginPolicy> {
public:
    PLATFORM_DISPATCH_NONE
    STDMETHODIMP get_BccSupportEnabled(VARIANT_BOOL*) override { return E_NOTIMPL; }
    STDMETHODIMP get_BccXHeaderName(BSTR*) override { return E_NOTIMPL; }
    STDMETHODIMP get_BccXHeaderValue(BSTR*) override { return E_NOTIMPL; }
    STDMETHODIMP get_SecureConversationsEnabled(VARIANT_BOOL*) override { return E_NOTIMPL; }
    STDMETHODIMP get_EncryptionRules(BSTR*) override { return E_NOTIMPL; }
    STDMETHODIMP get_StoreEncryptedEnabled(VARIANT_BOOL*) override { return E_NOTIMPL; }
    STDMETHODIMP get_MessageFooter(BSTR*) override { return E_NOTIMPL; }
    STDMETHODIMP get_ActiveDirectoryInRulesCount(LONG*) override { return E_NOTIMPL; }
    STDMETHODIMP get_ActiveDirectoryInRulesItem(LONG, BSTR*) override { return E_NOTIMPL; }
    STDMETHODIMP get_AutoKeyPrefetchEnabled(LONG* enabled) override
    {
        // Read at call time rather than at creation, so a test can flip prefetch while a policy
        // object is alive.
        std::lock_guard<std::mutex> lock(TheScript().mutex);
        *enabled = TheScript().prefetch ? 1 : 0;
        return S_OK;
    }
};

}  // namespace

// Forks a child that takes the write lock on the HKCU hive database and is then frozen while
// holding it. Other writers to that hive meet a lock whose owner makes no progress, until the
// destructor kills the child.
StoppedRegistryWriter::StoppedRegistryWriter()
{
    std::filesystem::path config;
    if (platform::GetPlatformFolder(platform::PlatformArea::Config, &config) != ERROR_SUCCESS) return;
    const std::string hive = (config / "registry" / "HKCU.db").string();
    int ready[2];
    if (::pipe(ready) != 0) return;
    pid_ = ::fork();
    // The child opens its own connection, since an SQLite connection must not be carried across a
    // fork.
    if (pid_ == 0) {
        sqlite3* db = nullptr;
        // BEGIN IMMEDIATE takes the write lock at once, without waiting for a first write, so the
        // lock is already held when the byte is sent.
        const bool held = sqlite3_open(hive.c_str(), &db) == SQLITE_OK &&
                          sqlite3_exec(db, "BEGIN IMMEDIATE;", nullptr, nullptr, nullptr) == SQLITE_OK;
        (void)!::write(ready[1], held ? "h" : "x", 1);
        // The child must never leave this loop, or it would return from the constructor and run a
        // second copy of the test.
        for (;;) ::pause();
    }
    char c = 0;
    // The read blocks until the child has reported, so the stop cannot land before the lock is
    // taken. Only "h" followed by a successful SIGSTOP counts as held; "x" leaves held_ false.
    held_ = pid_ > 0 && ::read(ready[0], &c, 1) == 1 && c == 'h' && ::kill(pid_, SIGSTOP) == 0;
    ::close(ready[0]);
    ::close(ready[1]);
}

// SIGKILL also ends a stopped process, and the kernel then drops its file locks. The waitpid reaps
// the child so that no zombie remains.
StoppedRegistryWriter::~StoppedRegistryWriter()
{
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
}

std::string U8(std::u16string_view text)
{
    return platform::U8(text);
}

Script& TheScript()
{
    // Allocated once and never deleted, so no static destructor can pull it away from a thread
    // still using it at exit.
    static Script* script = new Script();
    return *script;
}

// Takes the mutex itself, which is not recursive: callers must not already hold it.
void Script::Record(std::string call)
{
    std::lock_guard<std::mutex> lock(mutex);
    calls.push_back(std::move(call));
    changed.notify_all();
}

// Lets an EnrollUserIdentity call that is waiting on holdEnrollment finish.
void Script::Release()
{
    std::lock_guard<std::mutex> lock(mutex);
    holdEnrollment = false;
    changed.notify_all();
}

// Returns the last value of done, so false means the time ran out. The predicate runs with the
// mutex held: it may read the script's fields directly but must not call Record or Release, which
// would lock again.
bool Script::WaitFor(const std::function<bool()>& done, int ms)
{
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::milliseconds(ms), done);
}

STDMETHODIMP RecordingPlugin::BeginSession(LONGLONG)
{
    TheScript().Record("BeginSession");
    return TheScript().beginSucceeds ? S_OK : E_FAIL;
}

STDMETHODIMP RecordingPlugin::put_ComponentID(BSTR id)
{
    TheScript().Record("ComponentID " + U8(Text(id)));
    return S_OK;
}

STDMETHODIMP RecordingPlugin::SetupKrLogging(IUnknown*)
{
    TheScript().Record("SetupKrLogging");
    return S_OK;
}

STDMETHODIMP RecordingPlugin::EndSession()
{
    TheScript().Record("EndSession");
    return S_OK;
}

// The policy object carries no data of its own; it reads the shared script when asked.
STDMETHODIMP RecordingPlugin::get_Policy(IPluginPolicy** policy)
{
    return RecordingPolicy::CreateInstance(nullptr, IID_IPluginPolicy, reinterpret_cast<void**>(policy));
}

STDMETHODIMP RecordingPlugin::get_UserIdentityCount(LONG* count)
{
    std::lock_guard<std::mutex> lock(TheScript().mutex);
    *count = static_cast<LONG>(TheScript().identities.size());
    return S_OK;
}

STDMETHODIMP RecordingPlugin::get_UserIdentityItem(LONG index, IUserIdentity** out)
{
    Identity identity;
    {
        std::lock_guard<std::mutex> lock(TheScript().mutex);
        // The index is checked again here because the list may have changed since the caller asked
        // for the count.
        if (index < 0 || index >= static_cast<LONG>(TheScript().identities.size())) return E_INVALIDARG;
        identity = TheScript().identities[static_cast<std::size_t>(index)];
    }
    // Built after the lock is dropped, from the copy taken under it.
    return RecordingIdentity::CreateInstance(nullptr, IID_IUserIdentity, reinterpret_cast<void**>(out), identity);
}

// Runs in stages: record the call, post the scripted messages, do the optional transfer, wait
// while held, then deliver the result. The mutex is free during posting and transfer, so other
// threads can keep recording and waiting. The call returns S_OK throughout; the outcome travels in
// result.
STDMETHODIMP RecordingPlugin::EnrollUserIdentity(BSTR email, LONGLONG hwnd, BSTR, LONG ddMsg, LONG rkMsg, BSTR* url,
                                                 tagEnrollmentResult* result)
{
    Script& s = TheScript();
    // Keeps only the low 32 bits and widens them with zeros, undoing any sign extension:
    // 0xFFFFFFFF80010002 becomes 0x80010002.
    HWND window = reinterpret_cast<HWND>(static_cast<std::uintptr_t>(static_cast<std::uint32_t>(hwnd)));
    bool district = false, keys = false;
    {
        std::unique_lock<std::mutex> lock(s.mutex);
        // The call and the running count change under one lock, so a waiter that sees the count
        // also finds the "Enroll" line.
        s.calls.push_back("Enroll " + U8(Text(email)));
        ++s.enrollmentsRunning;
        s.changed.notify_all();
        district = s.postDistrict;
        keys = s.postKeys;
    }
    // Posting only queues the message, so this thread does not wait for the window to handle it.
    if (district) PostMessageW(window, static_cast<UINT>(ddMsg), 0, 0);
    if (keys) PostMessageW(window, static_cast<UINT>(rkMsg), 0, 0);
    std::string transfer;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        transfer = s.enrollTransfer;
    }
    if (!transfer.empty()) {
        const DWORD error = Fetch(transfer);
        std::lock_guard<std::mutex> lock(s.mutex);
        s.enrollTransferError = error;
    }
    std::unique_lock<std::mutex> lock(s.mutex);
    // The wait gives up the mutex, so Release can get in. URL and result are read afterwards,
    // which lets a test choose them while the enrollment is held.
    s.changed.wait(lock, [&] { return !s.holdEnrollment; });
    // The incoming string is freed before being replaced, so the caller must pass either null or a
    // valid BSTR it owns.
    SysFreeString(*url);
    *url = SysAllocString(s.enrollUrl.c_str());
    *result = s.enrollResult;
    // Both counters move under one lock, so running plus ended stays equal to the number of calls
    // started since SetUp.
    --s.enrollmentsRunning;
    ++s.enrollmentsEnded;
    s.changed.notify_all();
    return S_OK;
}

STDMETHODIMP RecordingPlugin::DeleteUserIdentity(BSTR email, BSTR district, LONGLONG, BSTR)
{
    TheScript().Record("Delete " + U8(Text(email)) + " " + U8(Text(district)));
    return S_OK;
}

STDMETHODIMP RecordingPlugin::SelectDefaultUserIdentity(BSTR email, BSTR district)
{
    TheScript().Record("Default " + U8(Text(email)) + " " + U8(Text(district)));
    return TheScript().selectDefaultResult;
}

STDMETHODIMP RecordingPlugin::get_RefreshKeysMessageID(LONG* message)
{
    std::lock_guard<std::mutex> lock(TheScript().mutex);
    *message = TheScript().refreshMessage;
    return S_OK;
}

STDMETHODIMP RecordingPlugin::RefreshStorage()
{
    TheScript().Record("RefreshStorage");
    return S_OK;
}

STDMETHODIMP RecordingPlugin::get_PasswordIsSet(LONG* isSet)
{
    std::lock_guard<std::mutex> lock(TheScript().mutex);
    *isSet = TheScript().passwordSet;
    return S_OK;
}

STDMETHODIMP RecordingPlugin::SetPassword(LONGLONG, BSTR oldPassword, BSTR newPassword, LONG* accepted)
{
    // The quotes make empty passwords visible: setting "abc" for the first time records
    // SetPassword '' 'abc'. Record has to come before the lock below, as it takes the same mutex.
    TheScript().Record("SetPassword '" + U8(Text(oldPassword)) + "' '" + U8(Text(newPassword)) + "'");
    std::lock_guard<std::mutex> lock(TheScript().mutex);
    *accepted = TheScript().passwordAccepted ? 1 : 0;
    // An accepted empty password clears the flag, any other sets it to 1, and a refused change
    // leaves it as it was. Refusal is reported through accepted, not through the return value.
    if (TheScript().passwordAccepted) TheScript().passwordSet = platform::com::BstrView(newPassword).empty() ? 0 : 1;
    return S_OK;
}

// The error text is empty even when the scripted result is E_FAIL.
STDMETHODIMP RecordingPlugin::DownloadKeysForEnrollment(LONGLONG, BSTR, BSTR email, BSTR district, BSTR* error)
{
    TheScript().Record("DownloadKeys " + U8(Text(email)) + " " + U8(Text(district)));
    *error = SysAllocString(u"");
    return TheScript().downloadKeysSucceeds ? S_OK : E_FAIL;
}

STDMETHODIMP RecordingPlugin::DownloadPolicy()
{
    TheScript().Record("DownloadPolicy");
    // The hook runs without the mutex, so it may call Record or lock the script itself. The result
    // is read after it, so the hook can still decide whether this download succeeds.
    if (TheScript().onDownloadPolicy) TheScript().onDownloadPolicy();
    return TheScript().downloadPolicySucceeds ? S_OK : E_FAIL;
}

STDMETHODIMP RecordingPlugin::UpdatePolicy()
{
    TheScript().Record("UpdatePolicy");
    return TheScript().updatePolicySucceeds ? S_OK : E_FAIL;
}

// ---------------------------------------------------------------------------------------------
ListScript& TheList()
{
    static ListScript* list = new ListScript();
    return *list;
}

STDMETHODIMP RecordingIdList::GetList(BSTR, BSTR* list, LONG* result)
{
    std::u16string text;
    // Entries end with a semicolon rather than being separated by one: "a" and "b" give "a;b;". An
    // empty list gives an empty string and the code 515.
    for (const auto& e : TheList().entries) text += e + u";";
    *list = SysAllocString(text.c_str());
    *result = TheList().entries.empty() ? 515 : 0;
    return S_OK;
}

STDMETHODIMP RecordingIdList::Add(BSTR, BSTR entries, BSTR* refused, LONG* result)
{
    TheList().calls.push_back("Add " + U8(Text(entries)));
    *refused = SysAllocString(TheList().refused.c_str());
    // A queued code is used up by one call and the entries are then not stored, whatever the code
    // is. With an empty queue the call succeeds and stores them.
    if (!TheList().addCodes.empty()) {
        *result = TheList().addCodes.front();
        TheList().addCodes.pop_front();
        return S_OK;
    }
    // The text is kept as one entry even if it names several, so GetCount rises by one per stored
    // call.
    TheList().entries.push_back(Text(entries));
    *result = 0;
    return S_OK;
}

STDMETHODIMP RecordingIdList::Remove(BSTR, BSTR entries, BSTR* refused, LONG* result)
{
    const std::u16string text = Text(entries);
    TheList().calls.push_back("Remove " + U8(text));
    auto& all = TheList().entries;
    for (auto it = all.begin(); it != all.end();) {
        // An entry is matched with a trailing comma: "a," removes "a", while "a" alone removes
        // nothing.
        if (text.find(*it + u",") != std::u16string::npos) {
            it = all.erase(it);
        } else {
            ++it;
        }
    }
    *refused = SysAllocString(u"");
    *result = 0;
    return S_OK;
}

STDMETHODIMP RecordingIdList::Clear(BSTR, LONG* result)
{
    TheList().calls.push_back("Clear");
    TheList().entries.clear();
    *result = 0;
    return S_OK;
}

STDMETHODIMP RecordingIdList::GetMaxCount(BSTR, LONG* maximum)
{
    *maximum = TheList().maximum;
    return S_OK;
}

STDMETHODIMP RecordingIdList::GetCount(BSTR, LONG* count)
{
    *count = static_cast<LONG>(TheList().entries.size());
    return S_OK;
}

// ---------------------------------------------------------------------------------------------
namespace {
// Guards the two lists below, which the driver's rule shares with Boxes and AnswerBox.
std::mutex g_boxMutex;
std::vector<std::u16string> g_boxes;
std::deque<int> g_answers;
}  // namespace

// The base fixture goes first. The scripts outlive a single test, so their state must be put back
// here before the code under test can see it.
void ManagerTest::SetUp()
{
    PlatformRootTest::SetUp();
    {
        Script& s = TheScript();
        std::lock_guard<std::mutex> lock(s.mutex);
        // Script holds a mutex and cannot be assigned as a whole, so its fields are reset one by
        // one; a new field needs its own line here. ListScript below is simply replaced.
        s.calls.clear();
        s.identities.clear();
        s.beginSucceeds = true;
        s.refreshMessage = 0;
        s.enrollResult = ENROLL_RESULT_FINISHED;
        s.enrollUrl.clear();
        s.postDistrict = s.postKeys = s.holdEnrollment = false;
        s.enrollmentsRunning = s.enrollmentsEnded = 0;
        s.enrollTransfer.clear();
        s.enrollTransferError = 0;
        s.passwordSet = 0;
        s.passwordAccepted = true;
        s.prefetch = false;
        s.downloadPolicySucceeds = s.updatePolicySucceeds = s.downloadKeysSucceeds = true;
        s.selectDefaultResult = S_OK;
        // Drops the previous test's hook, along with references it may have captured to that
        // test's locals.
        s.onDownloadPolicy = nullptr;
    }
    TheList() = ListScript();
    {
        std::lock_guard<std::mutex> lock(g_boxMutex);
        g_boxes.clear();
        g_answers.clear();
    }
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    platform::SetLaunchJournalMode(platform::LaunchJournalMode::All);
    driver = std::make_shared<platform::ui::ScriptedDriver>();
    // A window without a matching rule fails the test by name.
    driver->OnUnanswered([](const std::string& what) { ADD_FAILURE() << "unanswered: " << what; });
    driver->Rule(platform::ui::Match::MessageBox(), [](const platform::ui::WindowView& v) {
        int button = 0;
        {
            std::lock_guard<std::mutex> lock(g_boxMutex);
            const auto* text = v.Control(MESSAGEBOX_TEXT_ID);
            // A box without a text control is recorded as an empty string, so the number of boxes
            // stays right.
            g_boxes.push_back(text ? text->text : u"");
            if (!g_answers.empty()) {
                button = g_answers.front();
                g_answers.pop_front();
            }
        }
        // With no queued answer, OK is pressed if the box has it, otherwise Yes. After a single
        // AnswerBox(IDNO), the first Yes/No box gets No and the second gets Yes. A queued 0 counts
        // as no answer.
        if (!button) button = v.Control(IDOK) ? IDOK : IDYES;
        // Pressed after the lock is released, so code set off by the button can use Boxes or
        // AnswerBox.
        platform::ui::PressId(v.hwnd, button);
    });
    platform::ui::SetDriver(driver);
    pluginOverride = std::make_unique<platform::com::testing::ScopedClassOverride<RecordingPlugin>>(CLSID_Plugin);
    listOverride = std::make_unique<platform::com::testing::ScopedClassOverride<RecordingIdList>>(CLSID_IDListCom);
}

// The session goes first, while the overrides, the driver and COM are still in place. Release then
// frees an enrollment the test left held, and the base fixture is torn down last.
void ManagerTest::TearDown()
{
    krmanager::SetSession(nullptr);
    TheScript().Release();
    listOverride.reset();
    pluginOverride.reset();
    platform::ui::ResetDriver();
    platform::ClearLaunchJournalModeSetting();
    CoUninitialize();
    PlatformRootTest::TearDown();
}

// Returns a copy, in the order the boxes appeared, which stays valid while more are recorded.
std::vector<std::u16string> ManagerTest::Boxes()
{
    std::lock_guard<std::mutex> lock(g_boxMutex);
    return g_boxes;
}

// Answers are used first in, first out, one per box, so they must be queued before the box
// appears.
void ManagerTest::AnswerBox(int button)
{
    std::lock_guard<std::mutex> lock(g_boxMutex);
    g_answers.push_back(button);
}

}  // namespace mgrtest
