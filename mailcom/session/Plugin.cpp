/*
 * Keeps one plug-in object per process and carries its session from start to end. BeginSession
 * builds the store, the user and the starter and installs them as the session. Members that need
 * the session take a counted copy through Current(), so their work goes on over the same starter
 * even if EndSession runs meanwhile, and without a session they answer E_FAIL. The session
 * pointer, both prompt users and the component id share one mutex, which is held only to copy or
 * swap them and not across calls into the store or the engine. Scripts reach a subset of the
 * members through the dispatch table at the end.
 */
#include "session/Plugin.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "adapters/ComText.h"
#include "adapters/KrMessageAdapters.h"
#include "adapters/KrUserAdapters.h"
#include "baselib/KrBase.h"
#include "baselib/KrLogging.h"
#include "baselib/KrStreamSetBack.h"
#include "module/KrCOM2Module.h"
#include "platform/kernel.h"
#include "platform/shell.h"
#include "platform/ui.h"
#include "pluginlib/KrFileDecryptor.h"
#include "pluginlib/KrFileEncryptor.h"
#include "pluginlib/KrIdentityManager.h"
#include "pluginlib/KrMessageDecryptor.h"
#include "pluginlib/KrSharedToskLib.h"
#include "pluginlib/KrStoredImpl.h"
#include "pluginlib/ToskLib.h"
#include "session/PluginPolicy.h"
#include "session/SessionParts.h"
#include "session/UserIdentity.h"

using krcom2::FromBstr;
using krcom2::ToBstr;
using platform::com::Bstr;
using platform::com::ComPtr;

namespace {

// The levels Log() sorts by: up to kError goes to the error log, exactly kInfo to the info log,
// kDebug and above to the debug log. A level of 3 would match no branch and be dropped.
constexpr int kError = 2;
constexpr int kInfo = 4;
constexpr int kDebug = 5;
constexpr char16_t kRegistryPath[] = u"Software\\Orvanta";
constexpr char16_t kSessionCaption[] = u"Orvanta Encryption";

std::shared_ptr<KrIdentityManager> NewRealManager()
{
    return std::make_shared<KrIdentityManagerImpl>();
}
// Never null: the setter puts NewRealManager in the place of a null factory, so NewManager() can
// call what it loads without a test.
std::atomic<CPlugin::ManagerFactory> g_managerFactory{&NewRealManager};
// Null means no wrapping: BeginSession then hands its own store to the starter as it is.
std::atomic<CPlugin::StoreWrapper> g_storeWrapper{nullptr};

// Gives a new manager at each call. The manager starts without store or user, so the caller has to
// set the store, and the user where one is wanted, before using it.
std::shared_ptr<KrIdentityManager> NewManager()
{
    return g_managerFactory.load()();
}

// The handle is narrowed to unsigned before it is widened again, so the upper half is filled with
// zeros and not with the sign: 0x00000001000A0B2C gives window 0x000A0B2C, and -1 gives
// 0xFFFFFFFF. A handle of 0 gives a null window.
HWND WindowOf(LONGLONG handle)
{
    // Only the low 32 bits carry the window.
    return reinterpret_cast<HWND>(static_cast<ULONG_PTR>(static_cast<ULONG>(handle)));
}

// The one object of the process and the outcome of its creation.
std::mutex g_singletonMutex;
// Both are read and written under g_singletonMutex. Once set, the pointer is not cleared again.
CPlugin* g_singleton = nullptr;
// A failure is remembered: after one failed creation, later CreateInstance calls return the same
// code and do not try again.
HRESULT g_singletonFailure = S_OK;

// Seconds since the Unix epoch. FILETIME counts steps of 100 nanoseconds from 1601, so the epoch
// offset is taken off first and the rest divided by ten million. The enrollment times are compared
// and stored in this unit.
int64_t Now()
{
    FILETIME ft{};
    GetSystemTimeAsFileTime(&ft);
    return static_cast<int64_t>((platform::FileTimeToUInt64(ft) - platform::kFileTimeUnixEpoch) / 10000000ull);
}

// Delay before the next extension attempt after `failures` failed ones.
int BackOffHours(int failures)
{
    // The delay doubles from one hour: 1, 2, 3 and 4 failures give 1, 2, 4 and 8 hours. From the
    // fifth on it stays at 24, which also keeps the shift small however high the count grows. Zero
    // or a negative count means no delay.
    if (failures <= 0) return 0;
    if (failures >= 5) return 24;
    return 1 << (failures - 1);
}

// Copies a caller's password and wipes the copy when it goes.
class SecretText {
public:
    // Unlike the constructor taking Whole, this one goes through FromBstr. The caller keeps its
    // BSTR in both cases: only the copy made here is wiped.
    explicit SecretText(BSTR text) : text_(FromBstr(text)) {}
    // The whole text, by the string's length: a NUL inside does not end it.
    struct Whole {};
    SecretText(BSTR text, Whole) : text_(platform::com::BstrView(text)) {}
    ~SecretText()
    {
        // OPENSSL_cleanse and not memset, because a compiler may drop a plain fill of memory that
        // is about to be freed. The count is in bytes, hence the factor for the two-byte
        // characters: a password of 8 characters wipes 16 bytes.
        if (!text_.empty()) OPENSSL_cleanse(text_.data(), text_.size() * sizeof(char16_t));
    }
    // Not copyable, so the text stays in the one buffer that the destructor wipes.
    SecretText(const SecretText&) = delete;
    SecretText& operator=(const SecretText&) = delete;
    // The reference is good only while this object lives. A copy made from it is not wiped by this
    // class, so the caller would have to wipe that copy itself.
    const std::u16string& Get() const { return text_; }

private:
    std::u16string text_;
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Creation
// ---------------------------------------------------------------------------------------------
CPlugin::CPlugin() : componentId_(kKrCOM2ComponentId) {}

// Hands out the process's single object, made at the first call. Later calls, from whatever
// thread, get a further reference to the same object and so share its session. An interface the
// object does not have is answered by QueryInterface, with the object kept for the next caller.
HRESULT CPlugin::CreateInstance(IUnknown* outer, REFIID iid, void** out)
{
    if (!out) return E_POINTER;
    *out = nullptr;
    if (outer) return CLASS_E_NOAGGREGATION;
    // Held across the creation and the query, so two threads that ask first at the same moment
    // cannot make two objects.
    std::lock_guard<std::mutex> lock(g_singletonMutex);
    if (!g_singleton && SUCCEEDED(g_singletonFailure)) {
        try {
            // If the constructor throws, the pointer stays null and one of the handlers below
            // records the code that this and later calls return.
            g_singleton = new CPlugin();
            // The process's own reference, kept until the process ends.
            g_singleton->InnerUnknown()->AddRef();
        } catch (const std::bad_alloc&) {
            g_singletonFailure = E_OUTOFMEMORY;
        } catch (...) {
            g_singletonFailure = E_FAIL;
        }
    }
    if (!g_singleton) return g_singletonFailure;
    return g_singleton->QueryInterface(iid, out);
}

// Besides the object's own count, each outside reference also locks the module. The lock is taken
// before the base count goes up and given back after that count went down, so the module stays
// locked throughout both calls. Lock and Unlock have to stay paired between AddRef and Release.
STDMETHODIMP_(ULONG) CPlugin::AddRef()
{
    CKrCOM2Module::Instance().Objects().Lock();
    return Base::AddRef();
}

STDMETHODIMP_(ULONG) CPlugin::Release()
{
    // The result is kept in a local because no member of this object may be read once the
    // reference is given back.
    ULONG left = Base::Release();
    CKrCOM2Module::Instance().Objects().Unlock();
    return left;
}

void CPlugin::SetIdentityManagerFactoryForTesting(ManagerFactory factory)
{
    // Null restores the real factory. The change holds for managers made from now on; those
    // already made stay as they are.
    g_managerFactory.store(factory ? factory : &NewRealManager);
}

void CPlugin::SetStoreWrapperForTesting(StoreWrapper wrapper)
{
    // Read once in each session start, so a wrapper set later takes effect with the next session.
    g_storeWrapper.store(wrapper);
}

void CPlugin::Log(int level, const std::string& text) const
{
    // Zero until SetupKrLogging has obtained a logger, and until then nothing is written. A host
    // that wants the session start in the log therefore has to call SetupKrLogging before
    // BeginSession.
    const LONG logger = logger_.load();
    if (!logger) return;
    try {
        KrLoggingManager& log = KrLoggingManager::Module();
        if (level <= kError && log.IsErrorEnabled(logger)) log.Error(logger, text);
        if (level == kInfo && log.IsInfoEnabled(logger)) log.Info(logger, text.c_str());
        if (level >= kDebug && log.IsDebugEnabled(logger)) log.Debug(logger, text);
    } catch (...) {
        // A failing log never changes what a member answers.
    }
}

// The copy keeps the session alive for its holder. A member takes it once and works on it to the
// end, instead of reading session_ again, which EndSession may have emptied in between.
std::shared_ptr<CPlugin::Session> CPlugin::Current() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return session_;
}

// Copied under the lock so that a put or EndSession on another thread cannot swap the field in the
// middle of the copy. The result is null when no host object is set, and callers then fall back to
// a default prompt.
ComPtr<IPluginUser> CPlugin::StartupUser() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return startupUser_;
}

ComPtr<IPluginUser> CPlugin::EnrollmentUser() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return enrollmentUser_;
}

// An empty optional means that a null id was put; it is distinct from an id that is an empty text.
// Callers choose their own substitute for it.
std::optional<std::u16string> CPlugin::ComponentId() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return componentId_;
}

// The store belongs to the starter, not to the plug-in: the reference returned here keeps the
// store alive, but not the starter.
std::shared_ptr<KrStored> CPlugin::Store(const Session& session)
{
    return session.starter->Stored();
}

// The session may have been started with no user, when BeginSession got neither a window nor a
// host prompt. The encryptors and decryptors still need one, so a server user over the resource
// library is then made for this call.
std::shared_ptr<KrUser> CPlugin::EngineUser(const Session& session)
{
    std::shared_ptr<KrUser> user = session.starter->User();
    return user ? user : krcom2::NewServerUser(ResourceLibraryPath());
}

// The registry value wins when it holds a text. Otherwise the name is appended directly to
// ServerFolder(), with no separator added, so that folder has to end in one. LaunchAgent relies on
// the same form.
std::u16string CPlugin::ResourceLibraryPath()
{
    std::u16string resources = KrBase::GetMachineRegistryString(kRegistryPath, u"KrPluginResourcesDllPath", 512);
    return resources.empty() ? krcom2::ServerFolder() + u"KrPluginResources.dll" : resources;
}

void CPlugin::BroadcastKeyStoreChange()
{
    // Without a message id nothing is posted, as id 0 is the empty message WM_NULL. Posting
    // returns at once and does not wait for the receiving windows. Both parameters are zero: a
    // receiver learns that the keys changed, not which, and has to read them again.
    if (UINT message = CKrCOM2Module::Instance().KeyStoreRefreshMessage()) {
        PostMessageW(HWND_BROADCAST, message, 0, 0);
    }
}

// ---------------------------------------------------------------------------------------------
// Simple members
// ---------------------------------------------------------------------------------------------
STDMETHODIMP CPlugin::get_ParentHwnd(LONGLONG*)
{
    // The property has no storage: the caller's value stays as it was.
    return S_OK;
}

// The value is dropped. Windows reach the plug-in through the handle arguments of the members that
// show something.
STDMETHODIMP CPlugin::put_ParentHwnd(LONGLONG)
{
    return S_OK;
}

// The session is tested before the pointer, an order most members here keep: without a session
// even a null pointer is answered with E_FAIL, and E_INVALIDARG appears only once a session is
// there.
STDMETHODIMP CPlugin::get_BaseRegistryPath(BSTR* path)
{
    std::shared_ptr<Session> session = Current();
    if (!session) return E_FAIL;
    if (!path) return E_INVALIDARG;
    *path = nullptr;
    try {
        *path = ToBstr(Store(*session)->BaseRegistryPath()).Detach();
        return S_OK;
    } catch (...) {
        return E_FAIL;
    }
}

// Gives the same number that BroadcastKeyStoreChange posts, so a host can recognise the message in
// its window procedure. A value of 0 means that no such message will come.
STDMETHODIMP CPlugin::get_RefreshKeysMessageID(LONG* message)
{
    if (!Current()) return E_FAIL;
    if (!message) return E_INVALIDARG;
    *message = static_cast<LONG>(CKrCOM2Module::Instance().KeyStoreRefreshMessage());
    return S_OK;
}

// Needs no session and answers S_OK even when logging could not be set up. In that case logger_
// keeps its former value, and a plug-in that had no logger simply stays silent.
STDMETHODIMP CPlugin::SetupKrLogging(IUnknown* logController)
{
    try {
        KrLog_ReinitializeFromUnknown(logController, u"KrCOM2");
        logger_.store(KrLoggingManager::Module().GetLogger("KrCOM2.CPlugin"));
    } catch (...) {
    }
    return S_OK;
}

STDMETHODIMP CPlugin::get_StartupPluginUser(IUnknown** user)
{
    if (!Current()) return E_FAIL;
    if (!user) return E_INVALIDARG;
    *user = nullptr;
    // Detach passes the local reference on to the caller, who has to release it. When no user is
    // set the caller gets null together with S_OK.
    if (ComPtr<IPluginUser> field = StartupUser()) *user = field.Detach();
    return S_OK;
}

// Works without a session, unlike the enrollment user below, because BeginSession is what reads
// this field: the host has to put it before the start. Null, or an object without IPluginUser,
// clears the field, since the failed query leaves `asked` empty.
STDMETHODIMP CPlugin::put_StartupPluginUser(IUnknown* user)
{
    ComPtr<IPluginUser> asked;
    if (user) user->QueryInterface(IID_IPluginUser, reinterpret_cast<void**>(&asked));
    {
        // The query above ran before the lock for the same reason the release comes after it: both
        // run code of the host, which may call back into this object, and this mutex cannot be
        // taken twice by one thread.
        std::lock_guard<std::mutex> lock(mutex_);
        std::swap(startupUser_, asked);
    }
    // The one put over is released here, outside the lock.
    return S_OK;
}

STDMETHODIMP CPlugin::get_EnrollmentPluginUser(IUnknown** user)
{
    if (!Current()) return E_FAIL;
    if (!user) return E_INVALIDARG;
    *user = nullptr;
    if (ComPtr<IPluginUser> field = EnrollmentUser()) *user = field.Detach();
    return S_OK;
}

// Accepted only during a session, and EndSession clears the field, so a host has to put it again
// after each start.
STDMETHODIMP CPlugin::put_EnrollmentPluginUser(IUnknown* user)
{
    if (!Current()) return E_FAIL;
    ComPtr<IPluginUser> asked;
    if (user) user->QueryInterface(IID_IPluginUser, reinterpret_cast<void**>(&asked));
    {
        std::lock_guard<std::mutex> lock(mutex_);
        std::swap(enrollmentUser_, asked);
    }
    return S_OK;
}

STDMETHODIMP CPlugin::put_ComponentID(BSTR componentId)
{
    try {
        // Null and empty are kept apart: a null BSTR leaves the optional empty, which BeginSession
        // replaces by the built-in id, while an empty text is stored as it is. The copy is made
        // before the lock, so a failed allocation leaves the old id in place.
        std::optional<std::u16string> copy;
        if (componentId) copy = FromBstr(componentId);
        std::lock_guard<std::mutex> lock(mutex_);
        componentId_ = std::move(copy);
        return S_OK;
    } catch (...) {
        return E_FAIL;
    }
}

// ---------------------------------------------------------------------------------------------
// Session start and end
// ---------------------------------------------------------------------------------------------
std::shared_ptr<KrUser> CPlugin::MakeStartupUser(HWND window, const std::u16string& caption)
{
    // The adapter joins two parts: an inner server user over the resource library, and the prompt
    // that does the asking. The prompt is the host's object when one was put, else a default one
    // over the given window.
    std::shared_ptr<KrUser> inner = krcom2::NewServerUser(ResourceLibraryPath());
    ComPtr<IPluginUser> prompt = StartupUser();
    if (!prompt) prompt = krcom2::CreateDefaultPluginUser(window, caption);
    auto user = std::make_shared<KrUserStartupImpl>(inner, prompt.Get());
    user->SetParentHwnd(window);
    user->SetCaption(caption);
    return user;
}

// Builds everything in locals and installs the session only after the starter has started, so a
// failure on the way leaves session_ untouched and the host may call again. With a session already
// running it only passes on the component id and answers S_OK; the window handle is then ignored.
STDMETHODIMP CPlugin::BeginSession(LONGLONG startupHwnd)
{
    KrScopeLogger trace("KrCOM2", "CPlugin::BeginSession", 5);
    const std::string prefix = "CPlugin::BeginSession: ";
    try {
        Log(kDebug, prefix + "Making up KeyRequestor ID.");
        // Resolved at each call, a call during a running session included, so an id put after the
        // start reaches the toolkit with the next BeginSession.
        std::u16string requestor = ComponentId().value_or(kKrCOM2ComponentId);
        Log(kDebug, prefix + "Passing the Key Requestor ID to Toolkit");
        SetComponentId(requestor);

        if (!Current()) {
            Log(kDebug, prefix + "Session not started yet. Setting up for Session Start...");
            const HWND window = WindowOf(startupHwnd);
            std::shared_ptr<KrUser> user;
            // With neither a window nor a host prompt the user stays null, and the store and the
            // starter get no one to ask. A host prompt alone is enough: MakeStartupUser then works
            // with a null window.
            if (startupHwnd != 0 || StartupUser()) {
                Log(kDebug, prefix + "Create New PluginUser");
                user = MakeStartupUser(window, kSessionCaption);
            }

            Log(kDebug, prefix + "Creating Storage Object");
            WCHAR appData[MAX_PATH] = {};
            if (FAILED(SHGetFolderPathW(nullptr, CSIDL_APPDATA, nullptr, SHGFP_TYPE_CURRENT, appData))) {
                throw std::runtime_error("no application-data folder");
            }
            const std::u16string dataFolder = std::u16string(appData) + u"/Orvanta";
            // Made before the database is opened, because its file lies in this folder unless the
            // process runs in protected mode.
            if (!KrBase::IsDirectory(dataFolder.c_str())) KrBase::CreateDirectoryPath(dataFolder);

            std::u16string lowFolder = KrBase::WriteableFolderPath();
            // An empty answer stays empty, without the subfolder appended, so the test in the
            // protected-mode branch can tell that there is no such folder. Outside protected mode
            // a missing low folder is no error.
            if (!lowFolder.empty()) {
                Log(kDebug, prefix + "Found LocalLow Folder.");
                lowFolder += u"/Orvanta";
            }
            const bool protectedMode = KrBase::IsProtectedModeProcess();
            std::u16string sessionFolder = dataFolder;
            // A protected-mode process cannot write to the ordinary profile folders, so the
            // database moves to the low-integrity one. Example: an ordinary process opens
            // Orvanta/db1.dat under the application-data folder, a protected one opens
            // Orvanta/db1.dat under LocalLow. RefreshStorage later brings over what was left in
            // low-integrity storage.
            if (protectedMode) {
                Log(kDebug, prefix + "IE in protected mode. Use LocalLow for Storage");
                if (lowFolder.empty()) throw std::runtime_error("no low-integrity folder");
                KrBase::CreateDirectoryPath(lowFolder);
                sessionFolder = lowFolder;
            }

            Log(kDebug, prefix + "Create Storage Object. Use LocalLow if Protected mode");
            std::shared_ptr<sqlite3> database = KrOpenStoreDatabase(sessionFolder + u"/db1.dat");
            // The store gets both folders and the mode, not just the folder chosen above, since it
            // also has to find the low-integrity data when it runs outside protected mode.
            std::shared_ptr<KrStoredImpl> store =
                KrStoredImpl::New(dataFolder, lowFolder, kRegistryPath, database, GetSharedToskLib(u""), protectedMode);
            // Set before the migration and the start, as both work on this store.
            store->SetPasswordUser(user);
            Log(kDebug, prefix + "Migrate Data from old/Classic Pre-toolkit Storage provider");
            store->MigrateDataFromClassicStorage(dataFolder);

            Log(kDebug, prefix + "Session Not started yet. First Creating Plugin_Starter");
            auto session = std::make_shared<Session>();
            try {
                session->starter = std::make_shared<KrPluginStarterProductionImpl>();
            } catch (...) {
                Log(kError, "CPlugin::BeginSession: KrPluginStarterProductionImpl create failed");
                throw;
            }
            Log(kDebug, prefix + "Starting the session by calling Start on StarterImpl.");
            std::shared_ptr<KrStored> sessionStore = store;
            // The wrapper comes in after the migration, so the migration runs on the real store
            // and only the starter and the session see the wrapped one.
            if (StoreWrapper wrap = g_storeWrapper.load()) sessionStore = wrap(store);
            // The start may ask the user: it runs outside the lock, and a session that another
            // thread started meanwhile is the one kept.
            session->starter->Start(window, sessionStore, user);
            bool installed = false;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                // Tested again because the lock was not held during the start. The loser's session
                // is dropped with its local pointer, and its call still answers S_OK, as a session
                // is running.
                if (!session_) {
                    session_ = session;
                    installed = true;
                }
            }
            Log(kDebug, prefix + "Session start complete.");
            // Only the thread that installed the session runs these steps, so they happen once per
            // session. They have to come after the installation and outside the lock:
            // RefreshStorage and SetPassword fetch the session through Current(), which would find
            // none before it and would block on the mutex inside it.
            if (installed) AfterStart(*session);
        }
        Log(kInfo, "CPlugin::BeginSession: successful. Exiting.");
        return S_OK;
    } catch (...) {
        Log(kError, "CPlugin::BeginSession: Session start failed.");
        return E_FAIL;
    }
}

void CPlugin::LaunchAgent()
{
    const std::string prefix = "CPlugin::BeginSession: ";
    Log(kDebug, prefix + "Launching KrAgent");
    // The registry names the agent; without a value KrAgent.exe beside the server is taken. When
    // the server's folder is unknown too, the launch is skipped without an error.
    std::u16string agent = KrBase::GetMachineRegistryString(kRegistryPath, u"KrAgentExePath", 512);
    if (agent.empty()) {
        Log(kDebug, prefix + "Cannot find Agent Path in registry. Using module location");
        std::u16string folder = krcom2::ServerFolder();
        if (!folder.empty()) agent = folder + u"KrAgent.exe";
    }
    if (agent.empty()) return;
    // As a program with its argument, never through the shell: the path comes from the registry.
    if (!krcom2::StartProgram(agent, u"run")) Log(kError, prefix + "KrAgent could not be started.");
}

// The steps are independent of one another: each runs in its own guard, so a failed agent launch
// does not keep the purges from running.
void CPlugin::AfterStart(const Session& session)
{
    // The session is started and usable now: a step that fails here is logged and left behind,
    // so that hosts do not take the session for a failed one.
    auto step = [this](const char* name, auto&& body) {
        try {
            body();
        } catch (...) {
            Log(kError, std::string("CPlugin::BeginSession: ") + name + " failed.");
        }
    };
    step("Agent launch", [&] { LaunchAgent(); });
    step("Storage refresh", [&] { RefreshStorage(); });
    step("Token purge", [&] {
        Log(kDebug, "CPlugin::BeginSession: Purging Auth Tokens");
        std::shared_ptr<KrStored> store = Store(session);
        std::shared_ptr<KrStored::Policy> policy = store->FindPolicy(true);
        // A negative time means no purge. The sign has to be tested before the cast, because -1
        // would otherwise turn into 4294967295. Zero passes the test and is handed on as an age of
        // 0.
        if (policy && policy->KeyPurgeTime() >= 0) {
            store->PurgeTokensOlderThanMaxAge(static_cast<unsigned>(policy->KeyPurgeTime()));
        }
    });
    step("Key purge", [&] {
        Log(kDebug, "CPlugin::BeginSession: Purging Expired Keys");
        // Only the store is set on this manager, no user. PurgeExpiredKeys does the same work
        // before a file is processed.
        std::shared_ptr<KrIdentityManager> manager = NewManager();
        manager->SetStored(Store(session));
        manager->RefreshStored();
    });
    step("Password deletion", [&] {
        // The default of 1 makes a missing value count as enabled: the password is deleted only
        // when the registry holds an explicit 0.
        if (KrBase::GetMachineRegistryDword(u"software\\Orvanta\\KrManager2", u"EnableOptionsTab", 1) != 0) return;
        Log(kDebug, "CPlugin::BeginSession Deleting the password since options Tab is disabled");
        LONG ok = 0;
        // Null for both passwords asks for the removal. `ok` starts at 0, so a call that returns
        // early, for example because the session has just ended, is logged as failed.
        SetPassword(0, nullptr, nullptr, &ok);
        if (ok) {
            Log(kDebug, "CPlugin::BeginSession password deleted succesufully");
        } else {
            Log(kError, "CPlugin::BeginSession password deletion Failed");
        }
    });
}

// Ends the session for new calls at once. From the moment the lock is released Current() answers
// null, so session members return E_FAIL, as does a second EndSession. The component id and the
// logger are left as they are and serve the next session.
STDMETHODIMP CPlugin::EndSession()
{
    std::shared_ptr<Session> session;
    ComPtr<IPluginUser> enrollmentUser, startupUser;
    {
        // The fields are only moved out here. Their release may run host code, which has to happen
        // without the mutex.
        std::lock_guard<std::mutex> lock(mutex_);
        if (!session_) return E_FAIL;
        session = std::move(session_);
        enrollmentUser = std::move(enrollmentUser_);
        startupUser = std::move(startupUser_);
    }
    // Released outside the lock, in the order of the start's undoing. A member still at work
    // holds the session too: the starter, with the store and user it holds, goes when the last
    // of them is done.
    try {
        enrollmentUser = nullptr;
        startupUser = nullptr;
        session.reset();
        // Given up after the session, whose store was built with the library. A later BeginSession
        // asks for the library again.
        ReleaseSharedToskLib();
    } catch (...) {
    }
    return S_OK;
}

// ---------------------------------------------------------------------------------------------
// Enrolment, identities and keys
// ---------------------------------------------------------------------------------------------
std::shared_ptr<KrUser> CPlugin::MakeEnrollmentUser(const Session& session, HWND window, const std::u16string& caption,
                                                    LONG ddMsg, LONG rkMsg)
{
    // Builds the user for one member call: the session's own user, or a server user in its place,
    // wrapped together with the enrollment prompt. A failure gives null instead of an exception,
    // and the callers go on without a user. The two message numbers come from EnrollUserIdentity's
    // caller; the other members pass 0 for both.
    try {
        std::shared_ptr<KrUser> sessionUser = session.starter->User();
        ComPtr<IPluginUser> prompt = EnrollmentUser();
        if (!prompt) prompt = krcom2::CreateDefaultPluginUser(window, caption);
        // The adapter reads window and caption from its inner user; without a session user it
        // works over the server's own.
        if (!sessionUser) sessionUser = krcom2::NewServerUser(u"");
        auto user = std::make_shared<KrUserKrCOM2Impl>(static_cast<UINT>(ddMsg), static_cast<UINT>(rkMsg), sessionUser,
                                                       prompt.Get());
        user->SetParentHwnd(window);
        user->SetCaption(caption);
        return user;
    } catch (...) {
        return nullptr;
    }
}

// Joins store, user and a new manager for one call. The password user is a setting of the store
// and not of the manager, so it is set in either case; `withUser` decides only whether the manager
// gets the user too. StoreAuthToken passes false, the enrollment and download members true.
// Without a store it throws, which the members' handlers catch.
std::shared_ptr<KrIdentityManager> CPlugin::WireManager(const Session& session, const std::shared_ptr<KrUser>& user,
                                                        bool withUser)
{
    std::shared_ptr<KrStored> store = Store(session);
    if (!store) throw std::runtime_error("no store");
    store->SetPasswordUser(user);
    std::shared_ptr<KrIdentityManager> manager = NewManager();
    manager->SetStored(store);
    if (withUser) manager->SetUser(user);
    return manager;
}

STDMETHODIMP CPlugin::get_UserIdentityCount(LONG* count)
{
    std::shared_ptr<Session> session = Current();
    if (!session) return E_FAIL;
    if (!count) return E_INVALIDARG;
    *count = 0;
    try {
        std::shared_ptr<KrStored> store = Store(*session);
        // Without a password user the count is taken with no one to ask for the local password. If
        // the store throws, the caller sees 0 with S_OK.
        store->SetPasswordUser(nullptr);
        *count = store->UserIdentitiesCount();
    } catch (...) {
    }
    return S_OK;
}

// A negative index is refused first, even without a session, because the cast below would turn it
// into a huge unsigned one. When the store finds no identity at the index the answer is S_OK with
// a null pointer, so a caller has to test the pointer and not only the result.
STDMETHODIMP CPlugin::get_UserIdentityItem(LONG index, IUserIdentity** identity)
{
    if (index < 0) return E_INVALIDARG;
    std::shared_ptr<Session> session = Current();
    if (!session) return E_FAIL;
    if (!identity) return E_INVALIDARG;
    *identity = nullptr;
    try {
        std::shared_ptr<KrStored> store = Store(*session);
        store->SetPasswordUser(nullptr);
        if (std::shared_ptr<KrStoredUserIdentity> found =
                store->FindUserIdentityByIndex(static_cast<unsigned>(index))) {
            *identity = CUserIdentity::Over(std::move(found)).Detach();
        }
    } catch (...) {
    }
    return S_OK;
}

// The HRESULT tells only whether the call could be carried out; how the enrollment went is in
// `result`. A network error or a denied sign-in is thus S_OK with that result code. On E_FAIL the
// url is null and the result ENROLL_RESULT_INVALID, as preset here.
STDMETHODIMP CPlugin::EnrollUserIdentity(BSTR emailAddress, LONGLONG hwnd, BSTR windowCaption, LONG ddMsg, LONG rkMsg,
                                         BSTR* url, tagEnrollmentResult* result)
{
    std::shared_ptr<Session> session = Current();
    if (!session) return E_FAIL;
    if (!url || !result) return E_INVALIDARG;
    *url = nullptr;
    *result = ENROLL_RESULT_INVALID;
    try {
        std::shared_ptr<KrUser> user =
            MakeEnrollmentUser(*session, WindowOf(hwnd), FromBstr(windowCaption), ddMsg, rkMsg);
        std::shared_ptr<KrIdentityManager> manager = WireManager(*session, user, true);
        std::u16string managerUrl, urlText;
        // The manager's address goes to a separate text, so that it reaches the caller in one case
        // only, when the enrollment waits for a sign-in. In the other cases the caller gets an
        // empty text.
        tagEnrollmentResult r = manager->EnrollUserEmail(FromBstr(emailAddress), managerUrl);
        switch (r) {
            case ENROLL_RESULT_STOPPED_INVALID_EMAIL:
            case ENROLL_RESULT_STOPPED_EXISTING_EMAIL:
            case ENROLL_RESULT_STOPPED_NETWORK_ERROR:
            case ENROLL_RESULT_AUTH_DENIED:
                break;
            case ENROLL_RESULT_PENDING_AUTH:
                urlText = managerUrl;
                break;
            case ENROLL_RESULT_FINISHED:
                // The enrollment is already complete at this point, so an exception from the
                // follow-up does not change the result.
                try {
                    manager->UserDidEnroll();
                } catch (...) {
                }
                break;
            // A code without a case above is not passed on; the host gets
            // ENROLL_RESULT_STOPPED_ERROR for it.
            default:
                r = ENROLL_RESULT_STOPPED_ERROR;
                break;
        }
        *url = ToBstr(urlText).Detach();
        *result = r;
        return S_OK;
    } catch (...) {
        return E_FAIL;
    }
}

STDMETHODIMP CPlugin::DeleteUserIdentity(BSTR emailAddress, BSTR districtName, LONGLONG hwnd, BSTR windowCaption)
{
    std::shared_ptr<Session> session = Current();
    if (!session) return E_FAIL;
    try {
        // The user is built only as the store's password user. No manager takes part: the store
        // deletes the identity itself.
        std::shared_ptr<KrUser> user = MakeEnrollmentUser(*session, WindowOf(hwnd), FromBstr(windowCaption), 0, 0);
        std::shared_ptr<KrStored> store = Store(*session);
        store->SetPasswordUser(user);
        store->DeleteUserIdentity(FromBstr(emailAddress), FromBstr(districtName));
    } catch (...) {
    }
    return S_OK;
}

STDMETHODIMP CPlugin::SelectDefaultUserIdentity(BSTR emailAddress, BSTR districtName)
{
    std::shared_ptr<Session> session = Current();
    if (!session) return E_FAIL;
    // A default that could not be written is not reported as chosen.
    try {
        return Store(*session)->SetDefaultEnrollment(FromBstr(emailAddress), FromBstr(districtName)) ? S_OK : E_FAIL;
    } catch (...) {
        return E_FAIL;
    }
}

// Three outcomes can be told apart: a stored token gives 1 and the address, a token that was not
// stored gives 0 and an empty text, both with S_OK, while E_FAIL leaves a null identity.
STDMETHODIMP CPlugin::StoreAuthToken(BSTR token, BSTR* userIdentity, LONG* tokenStored)
{
    std::shared_ptr<Session> session = Current();
    if (!session) return E_FAIL;
    if (!userIdentity || !tokenStored) return E_INVALIDARG;
    *tokenStored = 0;
    *userIdentity = nullptr;
    try {
        Bstr identityText = ToBstr(u"");
        // The member takes no window from its caller, so the active window of the calling thread
        // becomes the parent of a prompt. It is null when that thread has none.
        std::shared_ptr<KrUser> user = MakeEnrollmentUser(*session, GetActiveWindow(), u"Token Handler", 0, 0);
        std::shared_ptr<KrIdentityManager> manager = WireManager(*session, user, false);
        bool stored = false;
        std::u16string address;
        manager->ReceiveAuthTokenResponse(FromBstr(token), stored, address);
        if (stored) {
            identityText = ToBstr(address);
            *tokenStored = 1;
            try {
                manager->TokenDidArrive();
            } catch (...) {
            }
            // Sent after the token is stored, so that a host which reads the store on this message
            // finds the new state. A failed TokenDidArrive does not hold it back.
            BroadcastKeyStoreChange();
        }
        *userIdentity = identityText.Detach();
        return S_OK;
    } catch (...) {
        return E_FAIL;
    }
}

STDMETHODIMP CPlugin::GetDefaultEnrollment(BSTR* emailAddress, BSTR* districtName)
{
    std::shared_ptr<Session> session = Current();
    if (!session) return E_FAIL;
    if (!emailAddress || !districtName) return E_INVALIDARG;
    *emailAddress = nullptr;
    *districtName = nullptr;
    try {
        std::u16string account, district;
        std::shared_ptr<KrStored> store = Store(*session);
        // Here the session's own user is set, not an enrollment user, since the member has neither
        // a window nor a caption to build one from.
        store->SetPasswordUser(session->starter->User());
        KrBase::SplitAccountAndDistrict(store->GetDefaultEnrollmentName(), account, district);
        // Both texts are made before either is handed out. If the second one fails, the first is
        // freed by its holder and the caller sees two nulls rather than half an answer.
        Bstr a = ToBstr(account), d = ToBstr(district);
        *emailAddress = a.Detach();
        *districtName = d.Detach();
    } catch (...) {
    }
    return S_OK;
}

STDMETHODIMP CPlugin::get_PasswordIsSet(LONG* isSet)
{
    std::shared_ptr<Session> session = Current();
    if (!session) return E_FAIL;
    if (!isSet) return E_INVALIDARG;
    // Nothing is preset here: on E_FAIL the caller's value is as it was before the call.
    try {
        *isSet = Store(*session)->GetHasPasshash() ? 1 : 0;
        return S_OK;
    } catch (...) {
        return E_FAIL;
    }
}

// Whether the change was accepted is told by `newPasswordOk` and not by the HRESULT, which is S_OK
// for a refused old password too. The copies of both passwords are wiped when the inner block
// ends, on an exception as well.
STDMETHODIMP CPlugin::SetPassword(LONGLONG, BSTR oldPassword, BSTR newPassword, LONG* newPasswordOk)
{
    std::shared_ptr<Session> session = Current();
    if (!session) return E_FAIL;
    if (!newPasswordOk) return E_INVALIDARG;
    *newPasswordOk = 0;
    try {
        SecretText oldText(oldPassword), newText(newPassword);
        std::shared_ptr<KrStored> store = Store(*session);
        const bool ok = store->SetPasshash(oldText.Get(), newText.Get());
        // Only the call with both texts empty, as AfterStart makes it to delete the password,
        // synchronizes the data here, and only after the store has accepted it.
        if (ok && oldText.Get().empty() && newText.Get().empty()) store->SynchronizeData();
        *newPasswordOk = ok ? 1 : 0;
    } catch (...) {
    }
    return S_OK;
}

// Runs the download on a worker thread while a waiting dialog keeps the calling thread's windows
// alive. `error` is the real answer: empty when the keys arrived, "URL:" and the page's address
// when a sign-in is needed, "ERROR:Unexpected" otherwise. A caller should read the text even when
// the result is S_OK.
STDMETHODIMP CPlugin::DownloadKeysForEnrollment(LONGLONG hwndParent, BSTR windowCaption, BSTR email, BSTR district,
                                                BSTR* error)
{
    std::shared_ptr<Session> session = Current();
    if (!session) return E_FAIL;
    if (!error) return E_INVALIDARG;
    *error = nullptr;
    std::u16string errorText;
    HRESULT result = S_OK;
    try {
        const HWND parent = WindowOf(hwndParent);
        const std::u16string caption = FromBstr(windowCaption);
        std::shared_ptr<KrUser> user = MakeEnrollmentUser(*session, parent, caption, 0, 0);
        std::shared_ptr<KrIdentityManager> manager = WireManager(*session, user, true);

        // The job the download thread works on; read here only after the thread ended.
        struct KeyDownloadJob {
            std::u16string email, district, url;
            std::shared_ptr<KrIdentityManager> manager;
            int result = 0;
            std::mutex mutex;
            std::condition_variable cv;
            int go = 0;  // 0 waiting, 1 run, 2 end without running
            std::atomic<bool> done{false};
        };
        // Shared and not on the stack, because the worker, the release function and the dialog's
        // test each hold the job through a pointer of their own.
        auto job = std::make_shared<KeyDownloadJob>();
        job->email = FromBstr(email);
        job->district = FromBstr(district);
        job->manager = manager;
        // Only the first call decides. When the dialog is up it calls with 1, and the later call
        // with 2 finds `go` already set and changes nothing. When the dialog does not come up, 2
        // arrives first and the worker ends without a download.
        auto release = [job](int how) {
            std::lock_guard<std::mutex> lock(job->mutex);
            if (job->go == 0) job->go = how;
            job->cv.notify_all();
        };
        std::thread worker([job] {
            int how;
            {
                std::unique_lock<std::mutex> lock(job->mutex);
                // The condition is tested under the mutex before each wait, so a release that came
                // before the worker got here is not missed, and a wake-up without a cause does not
                // start the download.
                job->cv.wait(lock, [&] { return job->go != 0; });
                how = job->go;
            }
            if (how == 1) {
                // COM is initialized per thread, so the worker needs its own pair of calls around
                // the engine's work.
                CoInitialize(nullptr);
                try {
                    // An exception must not leave the thread function, as that would end the
                    // process. It is turned into the result 0 instead.
                    job->result = job->manager->ExtendEnrollment(job->email, job->district, job->url);
                } catch (...) {
                    job->result = 0;
                }
                CoUninitialize();
            }
            // Last on every path through the worker, since the dialog polls it to learn that it
            // may close.
            job->done.store(true);
        });
        krcom2::SpinnerDialog dialog(caption, krcom2::ServerString(161, u"Please wait.  Downloading keys..."));
        dialog.Run(
            parent, true, [&] { release(1); }, [job] { return job->done.load(); });
        // A dialog that never came up never started the download; one that was cancelled still
        // waits for it, since the thread works on the store.
        release(2);
        // After the join the worker's writes are visible to this thread, so the result and the url
        // are read without the job's mutex.
        worker.join();

        // A pending sign-in is not a failure: the result stays S_OK. The address goes to the
        // caller whether the user agrees to open the browser or not, so the host can offer the
        // page again later.
        if (job->result == ENROLL_RESULT_PENDING_AUTH) {
            errorText = u"URL:" + job->url;
            if (!job->url.empty()) {
                const std::u16string text = krcom2::ServerString(
                    163,
                    u"To download keys, you need to authenticate your identity.\n\nClick 'OK' to authenticate "
                    u"your identity.  Your web browser will open and provide further instructions.");
                // The browser is opened only after OK. The second test runs only then, so the
                // error line is not logged when the user cancels.
                if (MessageBoxW(parent, text.c_str(), caption.c_str(), MB_ICONINFORMATION | MB_OKCANCEL) == IDOK &&
                    !krcom2::OpenSignInPage(job->url)) {
                    Log(kError, "CPlugin::DownloadKeysForEnrollment: Failed to launch browser, code 0.");
                }
            }
        } else if (job->result == ENROLL_RESULT_FINISHED) {
            try {
                manager->KeysDidDownload();
            } catch (...) {
            }
            // Other windows are told only after a finished download. A pending or failed one gives
            // them nothing new to read.
            BroadcastKeyStoreChange();
        } else {
            errorText = u"ERROR:Unexpected";
            result = E_FAIL;
        }
    } catch (...) {
        errorText = u"ERROR:Unexpected";
    }
    try {
        *error = ToBstr(errorText).Detach();
    } catch (...) {
    }
    return result;
}

// Needs no session: the secret goes to the shared library, obtained by the same call BeginSession
// uses when it builds the store. A null text is taken as a view like the others and needs no case
// of its own here.
STDMETHODIMP CPlugin::SetSharedSecret(BSTR district, BSTR regExpression, BSTR sharedSecret)
{
    try {
        // Taken whole, by their lengths: a text with a NUL inside is never handed on cut short, a
        // secret weakened to what precedes the NUL or a district other than the one named.
        std::string districtText = KrBase::AStringFromW(std::u16string(platform::com::BstrView(district)));
        std::string pattern = KrBase::AStringFromW(std::u16string(platform::com::BstrView(regExpression)));
        // The secret exists in two forms, wide and narrow, and each has its own wipe: this object
        // for the wide copy, the struct below for the narrow one.
        const SecretText wideSecret(sharedSecret, SecretText::Whole{});
        std::string secret = KrBase::AStringFromW(wideSecret.Get());
        // Wiped however the call ends, a secret the library refuses included.
        struct Wipe {
            // A reference, not a copy, which would leave a second text behind. The guard is
            // declared after the string, so it is destroyed first and wipes a string that still
            // exists.
            std::string& text;
            ~Wipe()
            {
                if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
            }
        } wipe{secret};
        std::shared_ptr<ToskLib> library;
        // A library that cannot be loaded and a null one end the same way, in E_FAIL, before the
        // secret is handed to anything.
        try {
            library = GetSharedToskLib(u"");
        } catch (...) {
        }
        if (!library) return E_FAIL;
        library->SetSharedSecret(districtText, pattern, secret);
        return S_OK;
    } catch (...) {
        return E_FAIL;
    }
}

// ---------------------------------------------------------------------------------------------
// Background key download and storage refresh
// ---------------------------------------------------------------------------------------------
STDMETHODIMP CPlugin::DownloadKeysForActiveEnrollments()
{
    // Meant to run in the background: it asks no one anything and answers S_OK whenever a session
    // exists. What happened to each enrollment is found in the trace and in the counters kept with
    // the enrollment.
    KrScopeLogger trace("KrCOM2", "CPlugin::DownloadKeysForActiveEnrollments", 5);
    std::shared_ptr<Session> session = Current();
    if (!session) {
        Log(kError, "KrPlugin session not started.");
        return E_FAIL;
    }
    try {
        std::shared_ptr<KrStored> store = Store(*session);
        // Nothing in this run may ask for the local password.
        store->SetPasswordUser(nullptr);
        std::shared_ptr<KrStored::Policy> policy = store->FindPolicy(false);
        // Without a policy, or with prefetching switched off in it, there is nothing to do, and
        // that is a success.
        if (!policy || !policy->PrefetchFeatureEnabled()) return S_OK;

        KrStored::EnrollmentSet enrollments = store->FindActiveEnrollments();
        trace.WriteAt(kDebug, FormatString("%d active enrollments found", static_cast<int>(enrollments.size())));
        // Read once, so the whole run judges its enrollments against the same moment, however long
        // the single downloads take.
        const int64_t now = Now();
        trace.WriteAt(kDebug, "Iterating through the active enrollments");
        for (const KrStored::EnrollmentPtr& enrollment : enrollments) {
            if (!enrollment->CanExtendSendClock()) continue;
            const int failCount = enrollment->TimesFailedToExtend();
            // Stays 0 for an enrollment without failures, which is therefore due at once, since
            // the current time is far above 0.
            int64_t nextAttempt = 0;
            if (failCount > 0) {
                trace.WriteAt(kDebug, "failCount > 0");
                const int64_t last = enrollment->LastAttemptToExtend();
                const int delayHours = BackOffHours(failCount);
                trace.WriteAt(kDebug, FormatString("delayHours set to %d", delayHours));
                // Example: the last attempt at 1000000 with 3 failures gives a delay of 4 hours,
                // 14400 seconds, and so 1014400. The test below is strict: the enrollment is tried
                // from 1014401 on.
                nextAttempt = last + static_cast<int64_t>(delayHours) * 3600;
                trace.WriteAt(kDebug, FormatString("nextAttempt = %d", static_cast<int>(nextAttempt)));
            } else {
                trace.WriteAt(kDebug, "failCount <= 0");
            }
            if (!(now > nextAttempt)) continue;
            trace.WriteAt(kDebug, "now > nextAttempt");
            // A new manager for each enrollment, with a null user, so the extension cannot open a
            // prompt.
            std::shared_ptr<KrIdentityManager> manager = NewManager();
            manager->SetStored(store);
            manager->SetUser(nullptr);
            std::u16string url;
            const tagEnrollmentResult result =
                manager->ExtendEnrollment(enrollment->AccountName(), enrollment->DistrictName(), url);
            if (result == ENROLL_RESULT_FINISHED) {
                trace.WriteAt(kDebug, "result == KRENROLLRESULT_FINISHED");
                // Clearing the count also ends the delay: the time of the last attempt is not read
                // while the count is 0.
                enrollment->SetTimesFailedToExtend(0);
                try {
                    manager->KeysDidDownload();
                } catch (...) {
                    trace.WriteAt(kError, "Unknown exception");
                }
                if (CKrCOM2Module::Instance().KeyStoreRefreshMessage()) {
                    trace.WriteAt(kDebug, "Posting message to refresh keys");
                    BroadcastKeyStoreChange();
                }
            } else {
                trace.WriteAt(kDebug, FormatString("result = %d", static_cast<int>(result)));
                // Every result other than finished counts as a failure, a pending sign-in
                // included, since no one is there to sign in. With 2 failures before, the count
                // becomes 3 and the next attempt waits 4 hours from this run's start.
                enrollment->SetLastAttemptToExtend(now);
                enrollment->SetTimesFailedToExtend(failCount + 1);
            }
        }
    } catch (...) {
    }
    return S_OK;
}

// Brings data from the low-integrity storage into the session's store, and tells other windows
// only when something was moved. AfterStart and RefreshBeforeHandOut call it too and ignore its
// answer, so a failed migration does not stop them.
STDMETHODIMP CPlugin::RefreshStorage()
{
    std::shared_ptr<Session> session = Current();
    if (!session) return E_FAIL;
    try {
        if (Store(*session)->MigrateDataFromLowIntegrityStorage()) BroadcastKeyStoreChange();
    } catch (...) {
    }
    return S_OK;
}

// Lets a host ask whether there is low-integrity storage for RefreshStorage to migrate. When the
// store throws, the caller's value stays as it was, so it should be set before the call.
STDMETHODIMP CPlugin::IsStorageRefreshRequired(LONG* required)
{
    std::shared_ptr<Session> session = Current();
    if (!session) return E_FAIL;
    if (!required) return E_INVALIDARG;
    try {
        *required = Store(*session)->HasLowIntegrityStorage() ? 1 : 0;
    } catch (...) {
    }
    return S_OK;
}

// ---------------------------------------------------------------------------------------------
// Policy, encryptor and decryptor
// ---------------------------------------------------------------------------------------------
STDMETHODIMP CPlugin::get_Policy(IPluginPolicy** policy)
{
    std::shared_ptr<Session> session = Current();
    if (!session) return E_FAIL;
    if (!policy) return E_INVALIDARG;
    *policy = nullptr;
    try {
        std::shared_ptr<KrStored> store = Store(*session);
        if (!store) return E_FAIL;
        // The policy object handed out wraps this stored policy. A store without a policy is
        // answered with E_FAIL, not with a null object and S_OK.
        std::shared_ptr<KrStored::Policy> stored = store->FindPolicy(true);
        if (!stored) return E_FAIL;
        ComPtr<IPluginPolicy> object = CPluginPolicy::Over(std::move(stored));
        if (!object) return E_FAIL;
        *policy = object.Detach();
        return S_OK;
    } catch (...) {
        return E_FAIL;
    }
}

// Called before an encryptor or decryptor is made, so that the new object starts from the current
// policy and from migrated keys. An update that reports failure is only logged, and the object is
// still handed out; one that throws ends the getter with E_FAIL.
void CPlugin::RefreshBeforeHandOut(Session& session, const char* failureLine)
{
    bool updated = false;
    {
        // Belongs to the session and keeps policy updates and downloads from overlapping. The
        // braces end it before the storage refresh, which does not need it.
        std::lock_guard<std::mutex> lock(session.policyMutex);
        updated = session.starter->UpdatePolicy();
    }
    RefreshStorage();
    if (!updated) Log(kError, failureLine);
}

STDMETHODIMP CPlugin::get_MessageEncryptor(IMessageEncryptor** encryptor)
{
    std::shared_ptr<Session> session = Current();
    if (!session) return E_FAIL;
    try {
        // Runs before the pointer is tested, so a call with a null pointer still refreshes the
        // policy and the storage before it is refused.
        RefreshBeforeHandOut(*session, "CPlugin::get_MessageEncryptor: Failed to load updated policy.");
        if (!encryptor) return E_INVALIDARG;
        *encryptor = nullptr;
        std::shared_ptr<KrUser> user = EngineUser(*session);
        std::shared_ptr<KrStored> store = Store(*session);
        if (!user || !store) return E_FAIL;
        // A component id that was cleared with null goes on as an empty text here, whereas
        // BeginSession puts the built-in id in its place.
        return krcom2::NewMessageEncryptor(user, store, ComponentId().value_or(u""), encryptor);
    } catch (...) {
        return E_FAIL;
    }
}

STDMETHODIMP CPlugin::get_MessageDecryptor(IMessageDecryptor** decryptor)
{
    std::shared_ptr<Session> session = Current();
    if (!session) return E_FAIL;
    try {
        RefreshBeforeHandOut(*session, "Failed to load updated policy.");
        if (!decryptor) return E_INVALIDARG;
        *decryptor = nullptr;
        // Taken after the refresh, like the store. The decryptor gets no component id, unlike the
        // encryptor.
        std::shared_ptr<KrUser> user = EngineUser(*session);
        std::shared_ptr<KrStored> store = Store(*session);
        if (!user || !store) return E_FAIL;
        return krcom2::NewMessageDecryptor(user, store, decryptor);
    } catch (...) {
        return E_FAIL;
    }
}

STDMETHODIMP CPlugin::DownloadPolicy()
{
    std::shared_ptr<Session> session = Current();
    if (!session) return E_FAIL;
    try {
        // The same mutex as in RefreshBeforeHandOut: a download waits for an update under way on
        // another thread, and the other way round.
        std::lock_guard<std::mutex> lock(session->policyMutex);
        return session->starter->DownloadPolicy() ? S_OK : E_FAIL;
    } catch (...) {
        return E_FAIL;
    }
}

STDMETHODIMP CPlugin::UpdatePolicy()
{
    std::shared_ptr<Session> session = Current();
    if (!session) return E_FAIL;
    try {
        std::lock_guard<std::mutex> lock(session->policyMutex);
        return session->starter->UpdatePolicy() ? S_OK : E_FAIL;
    } catch (...) {
        return E_FAIL;
    }
}

// ---------------------------------------------------------------------------------------------
// File streams
// ---------------------------------------------------------------------------------------------
namespace {

// A fixed word for hosts to compare with, not a text to show. It comes together with the page in
// the url output and an empty file name.
constexpr char16_t kNeedUrlAuth[] = u"ErrorNeedURLAuth";

// The caller's object as a stream; null when it is none.
ComPtr<IStream> StreamOf(IUnknown* object)
{
    // A null object and one without IStream both give null. The reference taken by the query is
    // released with the returned pointer.
    ComPtr<IStream> stream;
    if (object) object->QueryInterface(IID_IStream, reinterpret_cast<void**>(&stream));
    return stream;
}

// Passes the null on: a caller's object that is no stream becomes a null input, which the engine
// gets as it is.
std::shared_ptr<KrInputStream> InputOver(IUnknown* object)
{
    ComPtr<IStream> stream = StreamOf(object);
    return stream ? std::make_shared<KrInputStreamIStreamImpl>(stream.Get()) : nullptr;
}

std::shared_ptr<KrOutputStream> OutputOver(IUnknown* object)
{
    ComPtr<IStream> stream = StreamOf(object);
    return stream ? std::make_shared<KrOutputStreamIStreamImpl>(stream.Get()) : nullptr;
}

// The caller's output stream, kept so that it can be set back as it was before a decryption
// wrote to it: the clear bytes come out as they are read, before the content is known to be what
// its signer signed.
class RestorableOutput final : public KrOutputStream {
public:
    explicit RestorableOutput(IStream* stream) : setBack_(stream), output_(stream) {}

    void WriteBytes(const void* buffer, uint32_t count) override
    {
        // Has to come before the write: once the bytes are out, what the stream held in that place
        // is gone. If it throws, nothing has been written.
        setBack_.Covering(count);
        output_.WriteBytes(buffer, count);
    }

    // Sets the stream back as it was; false when it cannot be (it could not tell where it stood).
    bool Restore() noexcept { return setBack_.Restore(); }

private:
    KrStreamSetBack setBack_;
    KrOutputStreamIStreamImpl output_;
};

// The three texts of a file member, copied out together at the end.
HRESULT CopyOut(const std::u16string& name, const std::u16string& error, const std::u16string& url, BSTR* nameOut,
                BSTR* errorOut, BSTR* urlOut)
{
    // All three are made before the first one is handed out, so a failed allocation leaves the
    // caller's pointers as the member preset them, at null.
    Bstr n = ToBstr(name), e = ToBstr(error), u = ToBstr(url);
    *nameOut = n.Detach();
    *errorOut = e.Detach();
    *urlOut = u.Detach();
    return S_OK;
}

}  // namespace

// Clears out expired keys before a file is processed. A failure does not stop the caller's work;
// it is logged under the given member's name, or not at all when the name is null.
void CPlugin::PurgeExpiredKeys(const std::shared_ptr<KrStored>& store, const char* member)
{
    try {
        std::shared_ptr<KrIdentityManager> manager = NewManager();
        manager->SetStored(store);
        manager->RefreshStored();
    } catch (...) {
        if (member) Log(kError, std::string(member) + ": Exception thrown when purging keys");
    }
}

// Decrypts from stream to stream behind a progress window. S_OK does not yet mean a clear file:
// that is so only when `outputFilename` is not empty. Otherwise `errorDetail` tells why, and
// `authUrl` holds a page when the key server asks for a sign-in first.
STDMETHODIMP CPlugin::DecryptFilestreamToFilestream(LONGLONG hwnd, IUnknown* inputStream, BSTR inputFilename,
                                                    IUnknown* outputStream, BSTR* outputFilename, BSTR* errorDetail,
                                                    BSTR* authUrl)
{
    const std::string prefix = "DecryptFilestreamToFilestream: ";
    Log(kInfo, prefix + "Entering.");
    std::shared_ptr<Session> session = Current();
    if (!session) {
        Log(kDebug, prefix + "Session not started. Returning.");
        return E_FAIL;
    }
    if (!outputFilename || !errorDetail || !authUrl) {
        Log(kDebug, prefix + (!outputFilename ? "NULL pbstrOutputFilename. Returning."
                              : !errorDetail  ? "NULL pbstrErrorDetail. Returning."
                                              : "NULL pbstrAuthURL. Returning."));
        return E_INVALIDARG;
    }
    *outputFilename = *errorDetail = *authUrl = nullptr;
    try {
        Log(kDebug, prefix + "Create ui on a worker thread.");
        krcom2::ProgressUI progress;
        progress.Start(WindowOf(hwnd), kSessionCaption,
                       krcom2::ServerString(173, u"Decrypting file ") + FromBstr(inputFilename));
        std::u16string name, error, url;
        // Until a clear file name is handed out, whatever reached the caller's stream is no clear
        // file: every way out without one sets the stream back.
        std::shared_ptr<RestorableOutput> output;
        // Holds references to `output` and `name` and is declared after both: locals go in reverse
        // order, so its destructor sees their last values while they still exist. It stands
        // outside the inner block because the redirect handler below also decides what `name`
        // holds.
        struct SetBack {
            const CPlugin& self;
            std::shared_ptr<RestorableOutput>& output;
            const std::u16string& name;
            ~SetBack()
            {
                // A null output means that the caller's object was no stream or was not reached
                // yet; there is nothing to set back then.
                if (output && name.empty() && !output->Restore())
                    self.Log(kError, "DecryptFilestreamToFilestream: The output stream could not be set back.");
            }
        } setBack{*this, output, name};
        try {
            std::shared_ptr<KrUser> user = EngineUser(*session);
            Log(kDebug, prefix + "Update the user object to use the current window handle.");
            // The user may be the session's own, made at the start for another window, so the
            // handle is renewed at each call to place prompts over the present one.
            if (user) user->SetParentHwnd(WindowOf(hwnd));
            Log(kDebug, prefix + "Purge Expired keys.");
            PurgeExpiredKeys(Store(*session), "DecryptFilestreamToFilestream");

            Log(kDebug, prefix + "Construct a file decryptor.");
            KrFileDecryptorImpl decryptor;
            decryptor.SetUser(user);
            decryptor.SetStore(Store(*session));
            decryptor.SetInput(InputOver(inputStream), FromBstr(inputFilename));
            if (ComPtr<IStream> stream = StreamOf(outputStream))
                output = std::make_shared<RestorableOutput>(stream.Get());
            // Nothing has been written yet at this point. The three outputs stay null with
            // E_ABORT.
            if (progress.IsCancelled()) {
                Log(kDebug, prefix + "User cancelled progressUIDialog. Exit");
                return E_ABORT;
            }
            Log(kDebug, prefix + "Calling DecryptToOutputStream");
            name = decryptor.DecryptToOutputStream(output);
            Log(kDebug, prefix + "Done DecryptToOutputStream");
            if (progress.IsCancelled()) {
                Log(kDebug, prefix + "User cancelled progressUIDialog. Exit");
                return E_ABORT;
            }
            Log(kDebug, prefix + "Done Decryption Stop ProgressUI Thread");
            progress.Stop();
            // The detail is asked for only when no name came back, so a name and an error text are
            // not handed out together.
            if (name.empty()) error = decryptor.ErrorDetail();
        } catch (const KrFileDecryptor::ExceptionRedirectFromKeyServer& redirect) {
            Log(kDebug, prefix + "Exception Async Auth required. Pass the AuthURL back.");
            name.clear();
            url = redirect.redirectUrl;
            error = kNeedUrlAuth;
        }
        Log(kDebug, prefix + "copy the output data to the OutVars");
        CopyOut(name, error, url, outputFilename, errorDetail, authUrl);
        Log(kInfo, prefix + "Leaving.");
        return S_OK;
    } catch (...) {
        Log(kError, "DecryptFilestreamToFilestream: Unknown exception caught, return E_FAIL");
        return E_FAIL;
    }
}

// The counterpart of the decrypting member, with the same outputs: an empty file name with S_OK
// means that nothing usable was produced. The error text is filled only for the sign-in case, so a
// host has to test the name.
STDMETHODIMP CPlugin::EncryptFilestreamToFilestream(LONGLONG hwnd, BSTR encryptorAddress, SAFEARRAY* decryptorAddresses,
                                                    IUnknown* inputStream, BSTR inputFilename, IUnknown* outputStream,
                                                    BSTR* outputFilename, BSTR* errorDetail, BSTR* authUrl)
{
    const std::string prefix = "EncryptFilestreamToFilestream: ";
    std::shared_ptr<Session> session = Current();
    if (!session) {
        Log(kDebug, prefix + "Session not started. Returning.");
        return E_FAIL;
    }
    if (!outputFilename || !errorDetail || !authUrl) {
        Log(kDebug, prefix + (!outputFilename ? "OutputFileName Buffer NULL. Exit"
                              : !errorDetail  ? "Output Error buffer NULL. Exit"
                                              : "NULL pbstrAuthURL. Returning."));
        return E_INVALIDARG;
    }
    *outputFilename = *errorDetail = *authUrl = nullptr;
    try {
        Log(kDebug, "Create UI on a worker thread");
        krcom2::ProgressUI progress;
        progress.Start(WindowOf(hwnd), kSessionCaption,
                       krcom2::ServerString(172, u"Encrypting file ") + FromBstr(inputFilename));
        std::u16string name, error, url;
        try {
            std::shared_ptr<KrUser> user = EngineUser(*session);
            Log(kDebug, prefix + "Update User with current Window handle");
            if (user) user->SetParentHwnd(WindowOf(hwnd));
            Log(kDebug, prefix + "Purge expired keys");
            PurgeExpiredKeys(Store(*session), nullptr);

            Log(kDebug, prefix + "Construct file encryptor");
            KrFileEncryptorImpl encryptor;
            encryptor.SetUser(user);
            encryptor.SetStore(Store(*session));
            Log(kDebug, prefix + "set up encryptor");
            encryptor.SetEncryptorAddress(FromBstr(encryptorAddress));

            Log(kDebug, prefix + "Extract decryptor list from the safe array");
            KrStringList recipients;
            // Bounds that describe no element, so the list stays empty when there is no array. The
            // real bounds are asked for because a caller's array need not begin at 0: bounds 1 and
            // 3 give the three elements 1, 2 and 3.
            LONG low = 0, high = -1;
            if (decryptorAddresses && SUCCEEDED(SafeArrayGetLBound(decryptorAddresses, 1, &low)) &&
                SUCCEEDED(SafeArrayGetUBound(decryptorAddresses, 1, &high))) {
                for (LONG i = low; i <= high; ++i) {
                    BSTR element = nullptr;
                    if (FAILED(SafeArrayGetElement(decryptorAddresses, &i, &element))) continue;
                    Bstr owned;
                    // SafeArrayGetElement returns a copy of the string that the caller has to
                    // free. The holder takes it over, so it is freed at the end of each round even
                    // if the conversion or the push throws.
                    owned.Attach(element);
                    recipients.push_back(FromBstr(owned.Get()));
                }
            }
            Log(kDebug, prefix + "setup decryptors from the extracted list");
            encryptor.SetDecryptorAddresses(recipients);

            Log(kInfo, prefix + "Setup Input File Stream Stat data.");
            // Stays 0 when the input is no stream or cannot tell its size. STATFLAG_NONAME leaves
            // the name out of the answer, which would otherwise be memory to free here.
            uint64_t size = 0;
            if (ComPtr<IStream> input = StreamOf(inputStream)) {
                STATSTG stat{};
                if (SUCCEEDED(input->Stat(&stat, STATFLAG_NONAME))) size = stat.cbSize.QuadPart;
            }
            Log(kDebug, prefix + "Setup input Stream.");
            encryptor.SetInput(InputOver(inputStream), size, FromBstr(inputFilename));
            Log(kDebug, prefix + "Setup output Stream.");
            std::shared_ptr<KrOutputStream> output = OutputOver(outputStream);

            Log(kDebug, prefix + "Check if the UIThread was cancelled.");
            // Asked before the work and again after it: before it, so that a cancelled call writes
            // nothing to the caller's stream.
            if (progress.IsCancelled()) {
                Log(kDebug, prefix + "UI thread was cancelled. Stop the thread and exit");
                return E_ABORT;
            }
            Log(kDebug, prefix + "calling EncryptToOutputStream");
            name = encryptor.EncryptToOutputStream(output);
            if (progress.IsCancelled()) {
                Log(kDebug, prefix + "UI thread was cancelled. Stop the thread and exit");
                return E_ABORT;
            }
            Log(kDebug, prefix + "We are done encrypting. Stop the thread.");
            progress.Stop();
            // The encryptor reports no detail of its own: its failures are logged where they occur.
            Log(kDebug, prefix + (name.empty() ? "Encryption failed. pass the errorDetail back out"
                                               : "Encryption succeeded. Pass the outputfilename back out."));
        } catch (const KrFileEncryptorImpl::ExceptionRedirectFromKeyServer& redirect) {
            Log(kDebug, prefix + "Exception Async Auth required. Pass the AuthURL back.");
            name.clear();
            url = redirect.redirectUrl;
            error = kNeedUrlAuth;
        }
        return CopyOut(name, error, url, outputFilename, errorDetail, authUrl);
    } catch (...) {
        Log(kError, "EncryptFilestreamToFilestream: Unknown Exception caught.");
        return E_FAIL;
    }
}

// Decrypts a message into an object of the host. The HRESULT is S_OK also when the message could
// not be decrypted; `errorDetail` then carries the decryptor's text and is empty after a success.
STDMETHODIMP CPlugin::DecryptFilestreamToTemporaryMessage(LONGLONG hwnd, IUnknown* inputStream, BSTR,
                                                          IUnknown* temporaryMessage, BSTR* errorDetail)
{
    std::shared_ptr<Session> session = Current();
    if (!session) return E_FAIL;
    if (!errorDetail) return E_INVALIDARG;
    *errorDetail = nullptr;
    try {
        // A host object that is no temporary message is refused rather than written through.
        ComPtr<ITemporaryMessage> message;
        if (temporaryMessage) {
            temporaryMessage->QueryInterface(IID_ITemporaryMessage, reinterpret_cast<void**>(&message));
        }
        if (!message) return E_INVALIDARG;
        PurgeExpiredKeys(Store(*session), nullptr);
        std::shared_ptr<KrUser> user = EngineUser(*session);
        std::shared_ptr<KrStored> store = Store(*session);
        if (user) user->SetParentHwnd(WindowOf(hwnd));
        // The store gets the same user as the decryptor, with the window set just before, so a
        // password prompt and the decryptor's own prompts belong to the caller's window.
        store->SetPasswordUser(user);

        KrMessageDecryptorImpl2 decryptor(store, user);
        auto sink = std::make_shared<KrArchivedMessageITMImpl>(message.Get());
        decryptor.SetParentHwnd(WindowOf(hwnd));
        decryptor.SetInputStream(InputOver(inputStream));
        // Starts as undecrypted, so that a redirect thrown out of the call below cannot leave a
        // value that reads as a success.
        int32_t result = kDecryptionUndecrypted;
        try {
            result = decryptor.DecryptToSink(sink, true);
        } catch (const KrMessageDecryptor::ExceptionRedirectFromKeyServer& redirect) {
            // Only a plain https page is opened: the address comes from a key server.
            if (!redirect.redirectUrl.empty()) krcom2::OpenSignInPage(redirect.redirectUrl);
            result = kDecryptionUndecrypted;
        }
        std::u16string error;
        if (result == kDecryptionUndecrypted) error = decryptor.ErrorText();
        *errorDetail = ToBstr(error).Detach();
        return S_OK;
    } catch (...) {
        return E_FAIL;
    }
}

// ---------------------------------------------------------------------------------------------
// Late binding: the members a script can call with plain arguments
// ---------------------------------------------------------------------------------------------
namespace {

using Member = platform::com::DispatchMember<CPlugin>;

// Makes a table entry for a method without arguments. The entry keeps the member pointer in its
// function, and arguments that a script passes all the same are not looked at.
Member NoArguments(const char16_t* name, DISPID id, HRESULT (CPlugin::*call)())
{
    return {name, id, DISPATCH_METHOD,
            [call](CPlugin& self, WORD, DISPPARAMS*, VARIANT*) -> HRESULT { return (self.*call)(); }};
}

// Makes a table entry for a property of type LONG. The result is filled only after a success and
// only if the caller wants one; a failed getter leaves the VARIANT untouched and its code goes
// back to the script.
Member LongGetter(const char16_t* name, DISPID id, HRESULT (CPlugin::*get)(LONG*))
{
    return {name, id, DISPATCH_PROPERTYGET, [get](CPlugin& self, WORD, DISPPARAMS*, VARIANT* result) -> HRESULT {
                LONG value = 0;
                HRESULT hr = (self.*get)(&value);
                if (SUCCEEDED(hr) && result) {
                    result->vt = VT_I4;
                    result->lVal = value;
                }
                return hr;
            }};
}

}  // namespace

const platform::com::DispatchTable<CPlugin>& CPlugin::Table()
{
    // Built at the first call and kept until the process ends; the language makes that first
    // construction safe between threads. A script binds by the name, but may keep the number it
    // got, so a member's number has to stay with that member.
    static const platform::com::DispatchTable<CPlugin> table{
        {u"BeginSession", 2, DISPATCH_METHOD,
         [](CPlugin& self, WORD, DISPPARAMS* params, VARIANT*) -> HRESULT {
             VARIANT window;
             VariantInit(&window);
             // The argument is converted to VT_I8, so a script may pass its handle as a smaller
             // number. Such a VARIANT owns no memory and needs no clearing.
             if (HRESULT hr = platform::com::GetArgument(params, 0, VT_I8, &window); FAILED(hr)) return hr;
             return self.BeginSession(window.llVal);
         }},
        {u"BaseRegistryPath", 5, DISPATCH_PROPERTYGET,
         [](CPlugin& self, WORD, DISPPARAMS*, VARIANT* result) -> HRESULT {
             BSTR path = nullptr;
             HRESULT hr = self.get_BaseRegistryPath(&path);
             if (SUCCEEDED(hr) && result) {
                 // The string passes to the result and is freed by whoever clears it. When it is
                 // not handed over it is freed here; SysFreeString accepts the null that a failed
                 // getter leaves.
                 result->vt = VT_BSTR;
                 result->bstrVal = path;
             } else {
                 SysFreeString(path);
             }
             return hr;
         }},
        LongGetter(u"UserIdentityCount", 7, &CPlugin::get_UserIdentityCount),
        LongGetter(u"RefreshKeysMessageID", 13, &CPlugin::get_RefreshKeysMessageID),
        LongGetter(u"PasswordIsSet", 18, &CPlugin::get_PasswordIsSet),
        NoArguments(u"DownloadKeysForActiveEnrollments", 24, &CPlugin::DownloadKeysForActiveEnrollments),
        NoArguments(u"RefreshStorage", 25, &CPlugin::RefreshStorage),
        NoArguments(u"EndSession", 26, &CPlugin::EndSession),
        {u"ComponentID", 27, DISPATCH_PROPERTYPUT,
         [](CPlugin& self, WORD, DISPPARAMS* params, VARIANT*) -> HRESULT {
             VARIANT id;
             VariantInit(&id);
             if (HRESULT hr = platform::com::GetArgument(params, 0, VT_BSTR, &id); FAILED(hr)) return hr;
             HRESULT hr = self.put_ComponentID(id.bstrVal);
             // put_ComponentID keeps a copy of its own, so the converted string can be freed here
             // whatever the member answered.
             VariantClear(&id);
             return hr;
         }},
        NoArguments(u"DownloadPolicy", 29, &CPlugin::DownloadPolicy),
        NoArguments(u"UpdatePolicy", 30, &CPlugin::UpdatePolicy),
    };
    return table;
}
