// The agent's commands: run, stop and wake.
#include <exception>
#include <memory>
#include <utility>

#include "baselib/KrBase.h"
#include "baselib/KrLogging.h"
#include "baselib/KrResourceLibrary.h"
#include "kragent/KrAgent.h"
#include "kragent/PdfAssociation.h"
#include "mailcom/KrCOM2Lib.h"
#include "platform/com.h"
#include "platform/com_ptr.h"
#include "platform/kernel.h"
#include "platform/ui.h"

namespace kragent {

namespace {

constexpr const char* kChannel = "KrAgent";
constexpr const char* kFunction = "tmain";
constexpr int kError = 2;
constexpr int kWarning = 3;
constexpr int kInfo = 4;

// Timer and wait of a pass: one timer second from now, a one-minute period that the re-arming
// never lets come, and a five-minute wait that the timer never lets run out.
constexpr LONGLONG kDueTime = -10000000;
constexpr LONG kTimerPeriod = 60000;
constexpr DWORD kWaitLimit = 300000;

// The texts a command can end with, each its own class as callers tell them apart.
class AgentException : public std::exception {};

#define KR_AGENT_EXCEPTION(name, text)                              \
    class name : public AgentException {                            \
    public:                                                         \
        const char* what() const noexcept override { return text; } \
    };
KR_AGENT_EXCEPTION(UsageException, "Usage: KrAgent COMMAND\nCommands = {run, stop, wake}\n")
KR_AGENT_EXCEPTION(AlreadyRunningException, "Already running.\n")
KR_AGENT_EXCEPTION(ResourceException, "Resource not available.\n")
KR_AGENT_EXCEPTION(StoppedException, "Stopped.\n")
KR_AGENT_EXCEPTION(AlreadyStoppedException, "Already stopped.\n")
KR_AGENT_EXCEPTION(NotRunningException, "Not running.\n")
#undef KR_AGENT_EXCEPTION

// Why no command runs (a folder of the platform's cannot be had) or "run" does not (the platform
// refuses temporaries), as the log tells it. A failure, told on the standard error.
class Refused : public std::exception {
public:
    explicit Refused(std::string reason) : reason_(std::move(reason)) {}
    const char* what() const noexcept override { return reason_.c_str(); }

private:
    std::string reason_;
};

void Log(int level, const std::string& text)
{
    KrScopeLogger trace(kChannel, kFunction, level);
    trace.WriteAt(level, text);
}

struct HandleCloser {
    void operator()(void* handle) const { CloseHandle(handle); }
};
using UniqueHandle = std::unique_ptr<void, HandleCloser>;

// COM of the agent's thread, given back when the run ends (after the session is released).
class ApartmentScope {
public:
    ApartmentScope()
    {
        if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) throw ResourceException();
    }
    ~ApartmentScope() { CoUninitialize(); }
    ApartmentScope(const ApartmentScope&) = delete;
    ApartmentScope& operator=(const ApartmentScope&) = delete;
};

std::u16string Filer2Path()
{
    return KrBase::GetMachineRegistryString(kOrvantaKey, u"filer2Path", 512);
}

// The launch returns once the program started; a failure is logged by the launch itself.
void LaunchFiler2(const std::u16string& path, const char16_t* verb)
{
    KrBase::LaunchCommandUsingShell(path, verb, u"runas", true, false);
}

void HandleFirstRun()
{
    if (KrBase::GetUserRegistryDword(kAgentKey, u"FirstRun", 0) != 1) {
        Log(kInfo, "Not the first run or WPXPDF association is not enabled. So no wpxpdf registration.");
        return;
    }
    Log(kInfo, "KrAgent running for the first time. reset FirstRun registry");
    // Written before the launch, so that a launch that fails is not repeated by every later run.
    KrBase::SetUserRegistryDword(kAgentKey, u"FirstRun", 0);
    const std::u16string filer2 = Filer2Path();
    if (filer2.empty()) {
        Log(kError, "Unable to get the filer2Path. filer2Path corrupted. May be removed. Need to reinstall.");
        return;
    }
    LaunchFiler2(filer2, KrBase::IsWPXPDFReaderDisabled() ? u"unregister" : u"forceregister");
}

bool ArmTimer(HANDLE timer)
{
    LARGE_INTEGER due;
    due.QuadPart = kDueTime;
    return SetWaitableTimer(timer, &due, kTimerPeriod, nullptr, nullptr, FALSE) != FALSE;
}

// A failed step is logged and the loop goes on: one unreachable district or one busy store must
// not end the background downloads until some program begins a new session.
void LogFailure(const char* step, HRESULT hr)
{
    Log(kError, FormatString("IPlugin::%s failed (0x%08X). Going on.", step, static_cast<unsigned>(hr)));
}

// The older storage is announced by the session when its refresh takes it over. A store the check
// finds after the refresh either appeared while the pass ran, after the refresh looked (the next
// pass's refresh takes it over and announces it), or was there at the pass before as well, when the
// refresh could not take it over: only that one is announced here, so that a store that appears
// is announced once. `waiting` carries what the check found from one pass to the next.
void RefreshStorage(IPlugin* plugin, bool& waiting)
{
    HRESULT hr = plugin->RefreshStorage();
    if (FAILED(hr)) LogFailure("RefreshStorage", hr);
    LONG required = 0;
    hr = plugin->IsStorageRefreshRequired(&required);
    if (FAILED(hr)) {
        LogFailure("IsStorageRefreshRequired", hr);
        return;
    }
    const bool wasWaiting = std::exchange(waiting, required != 0);
    if (required == 0 || !wasWaiting) return;
    LONG message = 0;
    plugin->get_RefreshKeysMessageID(&message);
    if (message != 0) PostMessageW(HWND_BROADCAST, static_cast<UINT>(message), 0, 0);
}

[[noreturn]] void Loop(IPlugin* plugin, HANDLE stop, HANDLE wake, HANDLE timer)
{
    if (!ArmTimer(timer)) throw ResourceException();
    const HANDLE handles[] = {stop, wake, timer};
    int counter = 0;
    bool storageWaiting = false;
    for (;;) {
        if (counter % kDownloadPasses == 0) {
            Log(kInfo, "5 Minute timer is up. Try downloading keys for active enrollments.");
            counter = 0;
            const HRESULT hr = plugin->DownloadKeysForActiveEnrollments();
            if (FAILED(hr)) LogFailure("DownloadKeysForActiveEnrollments", hr);
        }
        // Clear content that a program of the suite left in temporary files when it was killed is
        // wiped at the agent's start and then within seconds: a person who stopped a command
        // expects its clear copy gone, not kept until the next download.
        if (counter % kSweepPasses == 0) KrBase::RemoveAbandonedTempFiles();
        if (counter % kAssociationPasses == 0 && !KrBase::IsWPXPDFReaderDisabled() && PdfAssociationNeedsRepair()) {
            Log(kInfo, "Registering wpxpdf as default pdf handler.");
            if (!TakePdfAssociation())
                Log(kError, "Could not register wpxpdf as default pdf handler: the user's .pdf entries refused it.");
        }
        const DWORD result = WaitForMultipleObjects(3, handles, FALSE, kWaitLimit);
        if (result == WAIT_OBJECT_0) {
            Log(kInfo, "Stop event requested. Throwing StoppedException");
            throw StoppedException();
        }
        // The counter reads a multiple of the download passes when the next pass begins.
        if (result == WAIT_OBJECT_0 + 1) counter = -1;
        RefreshStorage(plugin, storageWaiting);
        ++counter;
        ArmTimer(timer);
    }
}

void Run()
{
    // The sweep of every pass could not look, and the session's temporaries could not be made:
    // refused aloud at the start, rather than a background run that silently does neither.
    std::u16string refused;
    if (!platform::CanRecordTemporaries(&refused)) {
        const std::string reason = KrBase::UTF8StringFromW(refused);
        Log(kError, "KrAgent does not run: " + reason);
        throw Refused(reason);
    }
    UniqueHandle stop(CreateEventW(nullptr, TRUE, FALSE, kStopEventName));
    if (!stop) {
        Log(kError, "Unable to create stop event. Throw ResourceException");
        throw ResourceException();
    }
    if (GetLastError() == ERROR_ALREADY_EXISTS) {
        Log(kError, "Stop event already exists. So defer to existing process");
        throw AlreadyRunningException();
    }
    ApartmentScope apartment;
    HandleFirstRun();
    UniqueHandle wake(CreateEventW(nullptr, FALSE, FALSE, kWakeEventName));
    if (!wake) throw ResourceException();
    UniqueHandle timer(CreateWaitableTimerW(nullptr, FALSE, kTimerName));
    if (!timer) throw ResourceException();

    platform::com::ComPtr<IPlugin> plugin;
    if (FAILED(CoCreateInstance(CLSID_Plugin, nullptr, CLSCTX_ALL, IID_IPlugin, reinterpret_cast<void**>(&plugin))) ||
        !plugin) {
        Log(kError, "Failed to create KrCOM2Lib::IPlugin instance. Throwing ResourceException");
        throw ResourceException();
    }
    {
        platform::com::Bstr component(kComponentId);
        plugin->put_ComponentID(component.Get());
    }
    platform::com::ComPtr<IKrLogging> logging;
    if (KrLoggingWrapper* wrapper = KrLoggingManager::Module().Wrapper()) logging = wrapper->Interface();
    // The agent never loops without a begun session.
    HRESULT hr = plugin->SetupKrLogging(logging.Get());
    if (FAILED(hr)) {
        Log(kError, FormatString("IPlugin::SetupKrLogging failed (0x%08X).", static_cast<unsigned>(hr)));
        return;
    }
    hr = plugin->BeginSession(0);
    if (FAILED(hr)) {
        Log(kError, FormatString("IPlugin::BeginSession failed (0x%08X).", static_cast<unsigned>(hr)));
        return;
    }
    Loop(plugin.Get(), stop.get(), wake.get(), timer.get());
}

void Stop()
{
    Log(kInfo, "Stop command received.");
    Log(kInfo, "First Un-Register WPX extensions.");
    const std::u16string filer2 = Filer2Path();
    if (!filer2.empty()) LaunchFiler2(filer2, u"unregister");
    UniqueHandle stop(OpenEventW(EVENT_ALL_ACCESS, FALSE, kStopEventName));
    if (!stop) {
        Log(kError, "Unable to open Stop event. throw AlreadyStoppedException");
        throw AlreadyStoppedException();
    }
    if (!SetEvent(stop.get())) throw ResourceException();
}

void Wake()
{
    UniqueHandle wake(OpenEventW(EVENT_ALL_ACCESS, FALSE, kWakeEventName));
    if (!wake) throw NotRunningException();
    if (!SetEvent(wake.get())) throw ResourceException();
    Log(kInfo, "Wake Command done.");
}

void Dispatch(const std::vector<std::u16string>& args)
{
    if (args.size() < 2) {
        Log(kInfo, "No arg passed in. display usage");
        throw UsageException();
    }
    const std::u16string& command = args[1];
    if (command == u"run") return Run();
    if (command == u"wake") return Wake();
    if (command == u"stop") return Stop();
    Log(kError,
        FormatString("Unknown command - %s, passed in. Display Usage.", KrBase::UTF8StringFromW(command).c_str()));
    throw UsageException();
}

}  // namespace

int AgentMain(const std::vector<std::u16string>& args, std::string* output, std::string* errors)
{
    KrLog_Initialize(u"KrAgent");
    int status = 0;
    {
        KrScopeLogger trace(kChannel, kFunction);
        trace.Write("Entering...");
        HMODULE resources = LoadResourceLibrary(u"KrAgentRes.dll", ResourcesInstallDir());
        if (resources) trace.WriteAt(kInfo, "Found ResourceOnlyDll. Using it");
        // Its events, settings and log live in the platform's folders: where one cannot be had, no
        // command runs and the reason is told.
        std::u16string missing;
        try {
            if (platform::CheckPlatformFolders(&missing) != ERROR_SUCCESS) {
                const std::string reason = KrBase::UTF8StringFromW(missing);
                Log(kError, "KrAgent does not run: " + reason);
                throw Refused("KrAgent does not run: " + reason);
            }
            // Every command's start wipes what a stopped program of the suite left.
            KrBase::RemoveAbandonedTempFilesOnce();
            Dispatch(args);
        } catch (const AgentException& e) {
            trace.WriteAt(kWarning,
                          FormatString("KrAgent::tmain: Exception - %s, caught. Send it to StdOut.", e.what()));
            output->append(e.what());
        } catch (const Refused& e) {
            errors->append(e.what());
            errors->append("\n");
            status = 1;
        }
        trace.Write("Release ResourceOnlyDll if loaded previously");
        if (resources) FreeLibrary(resources);
        trace.Write("KrAgent::tmain: Exiting ...");
    }
    KrLog_Uninitialize();
    return status;
}

}  // namespace kragent
