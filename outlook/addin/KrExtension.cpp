/*
 * Implements the extension object that Outlook creates and installs for its various contexts.
 * Install with the task context starts the add-in: AddinStart opens the plugin session, and
 * StartUp fills gGlobals, finds the version level and starts KrMapi. The other contexts only take
 * up their window and rely on what the process shares in State(), gGlobals and AddinPlugin();
 * after a failed start they decline. The destructor of the task object takes everything down
 * again. A companion add-in, found by its ProgId, is told when this one's state changes.
 */
#include "outlook/KrExtension.h"

#include <sys/utsname.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "KrExtensionShared.h"
#include "baselib/KrBase.h"
#include "baselib/KrLogging.h"
#include "outlook/ApplicationWrap.h"
#include "outlook/ClientOptions.h"
#include "outlook/DecryptionCache.h"
#include "outlook/ExplorerWrap.h"
#include "outlook/KrGlobals.h"
#include "outlook/KrMapi.h"
#include "outlook/KrSettings.h"
#include "outlook/KrUtils.h"
#include "outlook/StoreEncrypted.h"
#include "platform/com_bstr.h"
#include "platform/com_dispatch.h"
#include "platform/com_variant.h"
#include "platform/kernel.h"
#include "platform/outlook.h"
#include "platform/ui_dialogs.h"
#include "platform/ui_menus.h"

namespace {

using outlook::OlLog;
using platform::com::Bstr;
using platform::com::ComPtr;

using krextension::Check;
using krextension::Log;

// AddAtomW puts this name into the table of the process, so only code in the same process can look
// it up. It is there from a successful start until the task object is destroyed.
constexpr const char16_t* kTaskAtom = u"{6F713708-4D70-4854-A3EB-CC31D0F3750D}";
// Compared character by character with each add-in's ProgId, so case matters.
constexpr const char16_t* kCompanionProgId = u"RORI2007ZEV.Odidiza";

// What every extension object of the process shares.
struct ProcessState {
    // Set when the start in the task context fails; from then on Install declines. No later
    // Install clears it, only ResetProcessState.
    bool failFlag = false;
    // The window of the first viewer context that supplies one; later viewers do not replace it.
    HWND mainWindow = nullptr;
    // True while the companion has still to be told of the start. AddinStart sets it again, and
    // InvokeStateChanged clears it once the companion knows the method.
    bool companionPending = true;
    LONG inspectorLogger = 0;
    // Owns the object that the global gKrMapi points to, so that pointer has to be cleared before
    // this one is reset.
    std::unique_ptr<KrMapi> krMapi;
};
ProcessState& State()
{
    // Created on first use, so it does not depend on the order in which static objects of other
    // files are set up.
    static ProcessState state;
    return state;
}

std::string Format(const char* format, int value)
{
    char line[160];
    // The format must take exactly one int. Longer results are cut to 159 characters.
    std::snprintf(line, sizeof line, format, value);
    return line;
}

// The companion add-in's object among the application's COM add-ins, or null.
ComPtr<IDispatch> FindCompanion()
{
    ComPtr<_Application> application;
    // Empty before StartUp has found the application and again after CleanUp, so a search outside
    // that span finds nothing.
    if (!gGlobals.m_application || FAILED(gGlobals.m_application.As(&application))) return nullptr;
    ComPtr<IDispatch> addIns;
    if (FAILED(application->get_COMAddIns(&addIns)) || !addIns) return nullptr;
    VARIANT count;
    VariantInit(&count);
    // The add-ins collection is called by member name, so the type of each answer has to be
    // checked before its value is read.
    if (FAILED(platform::com::InvokeByName(addIns.Get(), u"Count", DISPATCH_PROPERTYGET, {}, &count)) ||
        count.vt != VT_I4) {
        VariantClear(&count);
        return nullptr;
    }
    for (LONG i = 1; i <= count.lVal; ++i) {
        VARIANT index;
        VariantInit(&index);
        index.vt = VT_I4;
        index.lVal = i;
        VARIANT item;
        VariantInit(&item);
        if (FAILED(platform::com::InvokeByName(addIns.Get(), u"Item", DISPATCH_METHOD | DISPATCH_PROPERTYGET, {index},
                                               &item)) ||
            item.vt != VT_DISPATCH || !item.pdispVal) {
            // Each way out of a round clears the variants it filled; otherwise the references and
            // strings in them would leak.
            VariantClear(&item);
            continue;
        }
        VARIANT progId;
        VariantInit(&progId);
        ComPtr<IDispatch> found;
        if (SUCCEEDED(platform::com::InvokeByName(item.pdispVal, u"ProgId", DISPATCH_PROPERTYGET, {}, &progId)) &&
            progId.vt == VT_BSTR && platform::com::BstrView(progId.bstrVal) == kCompanionProgId) {
            // The ProgId alone is not enough: an add-in that matches but exposes no object is
            // passed over, and the search goes on.
            VARIANT object;
            VariantInit(&object);
            if (SUCCEEDED(platform::com::InvokeByName(item.pdispVal, u"Object", DISPATCH_PROPERTYGET, {}, &object)) &&
                object.vt == VT_DISPATCH && object.pdispVal)
                found = ComPtr<IDispatch>(object.pdispVal);
            VariantClear(&object);
        }
        VariantClear(&progId);
        VariantClear(&item);
        if (found) return found;
    }
    return nullptr;
}

void InvokeStateChanged(IDispatch* companion)
{
    LPOLESTR name = const_cast<LPOLESTR>(u"ECE_StateChanged");
    DISPID id = DISPID_UNKNOWN;
    // When the companion does not know the method, this returns with companionPending still true,
    // so the next message window tries again.
    if (FAILED(companion->GetIDsOfNames(IID_NULL, &name, 1, 1024, &id))) return;
    DISPPARAMS none{nullptr, nullptr, 0, 0};
    companion->Invoke(id, IID_NULL, 1024, DISPATCH_METHOD, &none, nullptr, nullptr, nullptr);
    // Cleared whatever Invoke returned: one delivered call is enough, even if the companion
    // reports an error.
    State().companionPending = false;
}

void NotifyCompanion()
{
    // Runs for each message window that is installed, so a companion that was not ready at the
    // start is reached at a later one. Levels up to 7 never look for it.
    if (!State().companionPending || gGlobals.m_versionLevel <= 7 || !gGlobals.m_application) return;
    if (ComPtr<IDispatch> companion = FindCompanion()) InvokeStateChanged(companion.Get());
}

void LogDummyStatements()
{
    try {
        static const OlLog dummy("KROL.KrLogDummyLog");
        dummy(OlLog::kInfo, "KrLogDummyLogStatements:: Entering... ");
        dummy(OlLog::kDebug, "KrLogDummyLogStatements:: In the middle of the action");
        dummy(OlLog::kDebug, "KrLogDummyLogStatements:: Still in the middle of action");
        dummy(OlLog::kInfo, "KrLogDummyLogStatements:: Exiting...");
    } catch (...) {
        Log()(OlLog::kError, "KrLogDummyLogStatements:: Error");
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------------

void InitGlobalOutlookVersion(const std::string& version)
{
    // 9 means not recognised, and StartUp refuses to start with it. An empty version text keeps
    // this value.
    gGlobals.m_versionLevel = 9;
    if (version.empty()) return;
    std::vector<std::string> fields;
    std::size_t start = 0;
    // Splits at the dots: "11.0.0.8169" gives 11, 0, 0 and 8169. The text after the last dot is
    // stored before the loop ends, even if it is empty.
    for (;;) {
        const std::size_t dot = version.find('.', start);
        fields.push_back(version.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    // The fourth field is read below whatever the text held. "12" becomes "12" and three empty
    // fields, while a longer version keeps all its fields.
    fields.resize(std::max<std::size_t>(fields.size(), 4));
    const std::string& major = fields[0];
    const std::string& minor = fields[1];
    const std::string& revision = fields[3];
    // atoi gives 0 for an empty field, so the comparisons below can use the number even when it is
    // missing.
    const int number = std::atoi(revision.c_str());
    int level = 9;
    if (major == "8") {
        // The minor version is compared as text: "8.05" gives 1, but "8.5" gives 0.
        level = minor == "05" ? 1 : 0;
    } else if (major == "9") {
        // Missing or below 3821 gives 2, 3821 to 4200 gives 3 and anything higher 4; so
        // "9.0.0.4201" ends at 4.
        level = revision.empty() || number < 3821 ? 2 : number <= 4200 ? 3 : 4;
    } else if (major == "10") {
        // "10.0.0.6515" gives 6; a lower or missing fourth field gives 5.
        level = !revision.empty() && number >= 6515 ? 6 : 5;
    } else if (major == "11") {
        level = 7;
    } else if (major == "12") {
        // The last major version with a level of its own. Others, such as 14, keep 9 and so end in
        // the start error for an unreadable host version.
        level = 8;
    }
    gGlobals.m_versionLevel = level;
}

IExchExt* KrExtensionEntryPoint()
{
    try {
        // Comes before the object is created, because the constructor already writes to the log.
        KrLoggingManager::Module().Initialize(u"KrOutlook");
        Log()(OlLog::kInfo, "Creating KrExtension");
        auto* extension = new KrExtension();
        Log()(OlLog::kInfo, "KrExtension creation succeeded.");
        return extension;
    } catch (...) {
        Log()(OlLog::kError, "Exception during KrExtension creation.");
        // Exceptions must not pass into the host that loads the extension, so a failure is
        // reported as a null object.
        return nullptr;
    }
}

KrExtension::KrExtension()
{
    Log()(OlLog::kInfo, "Entering KrExtension constructor.");
    Log()(OlLog::kInfo, "Exiting KrExtension constructor.");
}

bool KrExtension::FailFlag()
{
    return State().failFlag;
}
HWND KrExtension::MainWindow()
{
    return State().mainWindow;
}
bool KrExtension::CompanionPending()
{
    return State().companionPending;
}
// Returns the shared flags and the reading state to their starting values; krMapi and the logger
// handle are left as they are.
void KrExtension::ResetProcessState()
{
    State().failFlag = false;
    State().mainWindow = nullptr;
    State().companionPending = true;
    ResetReadingWindows();
    krextension::ResetReadState();
}

STDMETHODIMP KrExtension::QueryInterface(REFIID iid, void** out)
{
    if (!out) return E_POINTER;
    *out = nullptr;
    // Each interface is a separate base with its own pointer, so the cast has to name the one
    // asked for. IUnknown always goes through IExchExt, as COM requires the same pointer for it
    // every time.
    if (iid == IID_IUnknown || iid == IID_IExchExt)
        *out = static_cast<IExchExt*>(this);
    else if (iid == IID_IExchExtMessageEvents)
        *out = static_cast<IExchExtMessageEvents*>(this);
    else if (iid == IID_IExchExtAttachedFileEvents)
        *out = static_cast<IExchExtAttachedFileEvents*>(this);
    else if (iid == IID_IExchExtCommands)
        *out = static_cast<IExchExtCommands*>(this);
    else if (iid == IID_IExchExtUserEvents)
        *out = static_cast<IExchExtUserEvents*>(this);
    else
        return E_NOINTERFACE;
    AddRef();
    return S_OK;
}

STDMETHODIMP_(ULONG) KrExtension::AddRef()
{
    return static_cast<ULONG>(++refs_);
}

STDMETHODIMP_(ULONG) KrExtension::Release()
{
    // The object is deleted when a release finds the count already at 0, so 0 still stands for one
    // reference. With refs_ at 1, one Release returns 1 and leaves 0, and the next one deletes.
    // The old value is kept in a local because members are gone after the delete.
    const int before = refs_--;
    if (before == 0) delete this;
    return static_cast<ULONG>(before);
}

STDMETHODIMP KrExtension::Install(IExchExtCallback* callback, ULONG context, ULONG)
{
    Log()(OlLog::kInfo, Format("Entering KrExtension::Install, context: %d", static_cast<int>(context)));
    HRESULT result = S_FALSE;
    try {
        // Checked before anything is stored, so a declined reading window leaves context_ and
        // window_ untouched.
        if (context == EECONTEXT_READNOTEMESSAGE && OnReadDisabled()) {
            Log()(OlLog::kInfo, "Exiting KrExtension::Install due to OnReadDisabled.");
            return S_FALSE;
        }
        // Stored ahead of the fail check because the destructor goes by it: a task object whose
        // start failed must still run its cleanup.
        context_ = static_cast<int>(context);
        if (callback) callback->GetWindow(&window_);
        if (State().failFlag) {
            Log()(OlLog::kWarn, "Exiting KrExtension::Install due to fail flag.");
            return S_FALSE;
        }
        switch (context) {
            case EECONTEXT_VIEWER:
                // Only the first viewer counts, since the main window is shared by the whole
                // process.
                if (!State().mainWindow && callback) {
                    HWND main = nullptr;
                    if (SUCCEEDED(callback->GetWindow(&main))) State().mainWindow = main;
                }
                result = S_OK;
                break;
            case EECONTEXT_SENDNOTEMESSAGE:
                NotifyCompanion();
                result = S_OK;
                break;
            case EECONTEXT_READNOTEMESSAGE:
                NotifyCompanion();
                if (StoreEncrypted* watcher = StoreEncrypted::Instance()) watcher->observeAllStores();
                // For a reading window the answer comes from ReadingWindowEntry, not from this
                // switch.
                result = ReadingWindowEntry(callback);
                break;
            case EECONTEXT_TASK:
                result = S_FALSE;
                AddinStart(callback);
                // AddinStart returns nothing and keeps its exceptions to itself; the flag is the
                // only sign that it failed.
                result = State().failFlag ? S_FALSE : S_OK;
                break;
            default:
                Log()(OlLog::kInfo, "Unknown context.  Exiting KrExtension::Install.");
                return S_FALSE;
        }
    } catch (...) {
        Log()(OlLog::kWarn, "Exception caught. Exiting KrExtension::Install.");
        return S_FALSE;
    }
    Log()(OlLog::kInfo, Format("Exiting KrExtension::Install, context: %d", static_cast<int>(context)));
    return result;
}

void KrExtension::AddinStart(IExchExtCallback* callback)
{
    // A reference to the shared slot, not a copy: assigning to it publishes or withdraws the
    // session for the whole process.
    ComPtr<IPlugin>& plugin = AddinPlugin();
    // The task context starts once in a mail client's process: clear content that a mail client
    // killed on the way left in temporaries goes before this one writes any.
    KrBase::RemoveAbandonedTempFiles();
    try {
        Log()(OlLog::kInfo, "Loading global title.");
        // Loaded first because the error box in the catch block below uses it as its title.
        gGlobals.m_title = LoadResourceString(125);
        ComPtr<IPlugin> session;
        if (FAILED(
                CoCreateInstance(CLSID_Plugin, nullptr, CLSCTX_ALL, IID_IPlugin, reinterpret_cast<void**>(&session))) ||
            !session) {
            Log()(OlLog::kError, "FAILED TO CONSTRUCT A PLUGIN STARTED");
            // This exception type carries no text for the user, so it ends in the general handler,
            // which sets the fail flag without a message box.
            throw KrExtException();
        }
        Bstr component(u"ZIVEV/4.6.3.1");
        session->put_ComponentID(component.Get());
        // Stays null when there is no logging wrapper, and SetupKrLogging is then called without a
        // controller.
        ComPtr<IUnknown> controller;
        if (KrLoggingWrapper* wrapper = KrLoggingManager::Module().Wrapper()) {
            ComPtr<IKrLogging> logging = wrapper->Interface();
            if (logging) logging.As(&controller);
        }
        Check(session->SetupKrLogging(controller.Get()));
        Check(session->BeginSession(static_cast<LONGLONG>(reinterpret_cast<intptr_t>(window_))));
        // Published before StartUp, so code that runs during it already finds the session in
        // AddinPlugin(). Each failure path below takes it back.
        plugin = session;
        if (FAILED(StartUp(callback))) {
            plugin = nullptr;
            Log()(OlLog::kError, "StartUp failed.  Exiting KrExtension::Install.");
            throw KrExtException();
        }
        LogDummyStatements();
        atom_ = AddAtomW(kTaskAtom);
        // A new start has to be announced again, even if the companion was told of an earlier one.
        State().companionPending = true;
        State().inspectorLogger = KrLoggingManager::Module().GetLogger("KROL.InspectorWrap");
    } catch (const KrExtStringException& e) {
        plugin = nullptr;
        State().failFlag = true;
        // StartUp throws this type with a text meant for the user. The box belongs to the window
        // Install was given and comes to the front.
        ShowTextMessage(e.Text().c_str(), gGlobals.m_title.c_str(), window_,
                        MB_ICONERROR | MB_SETFOREGROUND | MB_TOPMOST | MB_TASKMODAL);
    } catch (...) {
        plugin = nullptr;
        State().failFlag = true;
    }
}

// Does not report its failures by return value: those that stop the start are thrown as
// KrExtStringException and shown to the user by AddinStart. The order matters, as the application
// object has to be there before its wrapper and the version query.
HRESULT KrExtension::StartUp(IExchExtCallback* callback)
{
    Log()(OlLog::kInfo, "Entering KrExtension::StartUp");
    ClearOnReadDisabled();
    ResetSendSecureFromWordFlag();
    SetSendSecureEnabledFlag();

    char temp[260] = {};
    if (SUCCEEDED(SetTempPath(temp))) {
        gGlobals.m_tempPath = temp;
        // The returned string is separate memory that belongs to the caller, hence the free once
        // the error file is open.
        if (char* dump = AppendDump(temp)) {
            gGlobals.OpenErrorFile(dump);
            std::free(dump);
        }
    } else {
        // There is no drive root to fall back on here: the add-in runs without an error file.
        gGlobals.m_tempPath.clear();
    }
    InitGlobalSettings();

    // Dropped first, so that a failure further down cannot leave the application of an earlier
    // start in use.
    gGlobals.m_application = nullptr;
    ComPtr<IOutlookExtCallback> outlookCallback;
    ComPtr<IUnknown> applicationObject;
    if (callback &&
        SUCCEEDED(callback->QueryInterface(IID_IOutlookExtCallback, reinterpret_cast<void**>(&outlookCallback))))
        outlookCallback->GetObject(&applicationObject);
    // Every failure on the way to the application object ends up in the one test below, which
    // stops the start.
    if (applicationObject) applicationObject.As(&gGlobals.m_application);
    if (!gGlobals.m_application) {
        Log()(OlLog::kError, "Failed querying IDispatch from IUnknown. - KRSID_FAILED_LOADING_OL");
        throw KrExtStringException(StartupFailureText(4));
    }

    // On a repeated start the earlier wrapper is cleaned up before a new one attaches to the
    // application.
    if (applicationWrap_) applicationWrap_->CleanUp();
    applicationWrap_ = nullptr;
    ComPtr<IApplicationWrap> wrap;
    if (FAILED(ApplicationWrap::CreateInstance(nullptr, IID_IApplicationWrap, reinterpret_cast<void**>(&wrap))) ||
        !wrap) {
        Log()(OlLog::kError, "Failed creating ApplicationWrap. - KRSID_FAILED_LOADING_OL");
        throw KrExtStringException(StartupFailureText(4));
    }
    wrap->StartUp(gGlobals.m_application.Get());
    applicationWrap_ = wrap;

    // Stays empty if the application cannot be asked, which gives level 9 and stops the start just
    // below.
    std::string version;
    {
        ComPtr<_Application> application;
        Bstr text;
        if (SUCCEEDED(gGlobals.m_application.As(&application)) && SUCCEEDED(application->get_Version(&text)))
            version = KrBase::AStringFromW(text.Str());
    }
    InitGlobalOutlookVersion(version);
    if (gGlobals.m_versionLevel == 9) {
        Log()(OlLog::kError, "Failed initializing global version information. - KRSID_FAILED_READING_HOSTVERSION");
        throw KrExtStringException(StartupFailureText(5));
    }
    char line[64];
    // The buffer limits the text to 63 characters; a longer version text is cut, not written past
    // the end.
    std::snprintf(line, sizeof line, "Built for Microsoft Outlook v%s", version.c_str());
    gGlobals.m_builtForText = line;
    std::snprintf(line, sizeof line, "Orvanta Encryption v%s (%d.%d.%d.%d)", "4.6.3", 4, 6, 3, 1);
    gGlobals.m_productText = line;
    gGlobals.m_windowsText = krextension::WindowsVersionText();

    State().krMapi = std::make_unique<KrMapi>();
    // gKrMapi only borrows the object that State() owns; CleanUp clears it before that object
    // goes.
    gKrMapi = State().krMapi.get();
    IMAPISession* session = nullptr;
    IAddrBook* book = nullptr;
    if (callback) callback->GetSession(&session, &book);
    // GetSession hands out both references, but only the session is needed.
    if (book) book->Release();
    // The session's reference passes to KrMapi.
    if (FAILED(gKrMapi->StartUp(session))) {
        Log()(OlLog::kError, "Failed initializing KrMapi instance. - KRSID_FAILED_STARTING_MAPI");
        throw KrExtStringException(StartupFailureText(7));
    }
    Log()(OlLog::kInfo, "Exiting KrExtension::StartUp.");
    return S_OK;
}

// Can follow a start that stopped halfway: KrMapi and the application wrapper are tested before
// use. The application object goes last, after the parts that were built on it.
HRESULT KrExtension::CleanUp()
{
    Log()(OlLog::kInfo, "Entering KrExtension::CleanUp.");
    ResetSendSecureEnabledFlag();
    SaveGlobalSettings();
    // Cleared before the object is destroyed, so that nobody follows it to freed memory, and only
    // if it still points to this one.
    if (gKrMapi == State().krMapi.get()) gKrMapi = nullptr;
    if (State().krMapi) {
        State().krMapi->CleanUp();
        State().krMapi.reset();
    }
    if (applicationWrap_) applicationWrap_->CleanUp();
    applicationWrap_ = nullptr;
    // The explorers' status buttons go with the add-in.
    ExplorerWrap::CleanAll();
    gGlobals.m_application = nullptr;
    Log()(OlLog::kInfo, "Exiting KrExtension::CleanUp.");
    return S_OK;
}

KrExtension::~KrExtension()
{
    Log()(OlLog::kInfo, Format("Entering KrExtension destructor, context: %d", context_));
    if (!destroyed_) {
        destroyed_ = true;
        // An exception leaving a destructor would end the process, and this is Outlook's process,
        // so it is caught and logged.
        try {
            if (menu_) DestroyMenu(menu_);
            ReleaseDelays();
            // Only the task object undoes what the process shares; objects of other contexts come
            // and go with their windows and must leave it running.
            if (context_ == EECONTEXT_TASK) {
                DecryptionCache::Clear();
                // Has to come before CleanUp, which clears gGlobals.m_application; FindCompanion
                // would find nothing afterwards.
                ComPtr<IDispatch> companion = FindCompanion();
                CleanUp();
                KrLog_Uninitialize();
                AddinPlugin() = nullptr;
                if (atom_) DeleteAtom(atom_);
                atom_ = 0;
                // Told last, when the session and the global state are already gone, so the
                // companion does not react to a half-stopped add-in.
                if (companion) InvokeStateChanged(companion.Get());
            }
        } catch (...) {
            Log()(OlLog::kError, "Exception in KrExtension destructor");
        }
    }
    Log()(OlLog::kInfo, Format("Exiting KrExtension destructor, context: %d", context_));
}

HRESULT KrExtension::KrExchExtMessageEventsStartUp()
{
    try {
        m_bSending = false;
        return S_OK;
    } catch (...) {
        Log()(OlLog::kError, "KrExchExtMessageEventsStartUp: Unknown Error.");
        return E_FAIL;
    }
}

// Faces without effect until their parts come.
STDMETHODIMP KrExtension::OnReadComplete(IExchExtCallback*, ULONG)
{
    // S_FALSE tells Outlook that the extension did nothing, so it goes on with its own handling;
    // the other handlers down to OnOpenSzFile give the same answer.
    return S_FALSE;
}
STDMETHODIMP KrExtension::OnCheckNames(IExchExtCallback*)
{
    return S_FALSE;
}
STDMETHODIMP KrExtension::OnCheckNamesComplete(IExchExtCallback*, ULONG)
{
    return S_FALSE;
}
STDMETHODIMP KrExtension::OnReadPattFromSzFile(IAttach*, LPSTR, ULONG)
{
    return S_FALSE;
}
STDMETHODIMP KrExtension::OnWritePattToSzFile(IAttach*, LPSTR, ULONG)
{
    return S_FALSE;
}
STDMETHODIMP KrExtension::QueryDisallowOpenPatt(IAttach*)
{
    return S_FALSE;
}
STDMETHODIMP KrExtension::OnOpenPatt(IAttach*)
{
    return S_FALSE;
}
STDMETHODIMP KrExtension::OnOpenSzFile(LPSTR, ULONG)
{
    return S_FALSE;
}
STDMETHODIMP_(void) KrExtension::OnObjectChange(IExchExtCallback*) {}
