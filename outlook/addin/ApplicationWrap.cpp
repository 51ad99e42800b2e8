/*
 * Connects to a running Outlook and gives its explorer windows and mail inspectors a companion
 * wrap object. StartUp keeps the two collections, advises an event sink on each, then sends the
 * explorers already open through the same handler that new ones reach; inspectors already open are
 * not visited. Inside the handlers Check turns a failed HRESULT into an OlComError, which ends in
 * Report instead of going back to Outlook. CleanUp and the destructor both disconnect through
 * Unadvise.
 */
#include "outlook/ApplicationWrap.h"

#include "baselib/KrBase.h"
#include "message/OlLog.h"
#include "outlook/ClientOptions.h"
#include "outlook/KrGlobals.h"
#include "outlook/KrOutlookModule.h"

namespace {

using outlook::OlLog;
using outlook::OlScope;
using platform::com::ComPtr;

const OlLog& Log()
{
    // Built on first use, so it does not depend on the initialization order of other files'
    // statics.
    static const OlLog log("KROL.ApplicationWrap");
    return log;
}

// One counter for the whole process: the explorer sink and the status-button lookup count on it.
std::atomic<ULONG> gExplorerCount{0};

// Raises a failed call as the add-in's COM error, with the thread's error information.
void Check(HRESULT hr)
{
    if (SUCCEEDED(hr)) return;
    std::string description, source;
    ComPtr<IErrorInfo> info;
    // GetErrorInfo takes the error object off the thread, so it can be read only once. With none
    // set, the exception carries the code and two empty strings.
    if (GetErrorInfo(0, &info) == S_OK && info) {
        BSTR text = nullptr;
        if (SUCCEEDED(info->GetDescription(&text)) && text) description = KrBase::AStringFromW(text);
        SysFreeString(text);
        // Reset because a failing GetSource may leave the pointer untouched, and the freed
        // description would then be freed again. SysFreeString accepts null.
        text = nullptr;
        if (SUCCEEDED(info->GetSource(&text)) && text) source = KrBase::AStringFromW(text);
        SysFreeString(text);
    }
    throw OlComError(hr, description, source);
}

void Report(const char* heading, const OlComError& error)
{
    std::string system = KrBase::AStringFromW(KrBase::SystemErrorMessage(static_cast<DWORD>(error.Error())));
    gGlobals.PrintMessage(heading, "0x%x: (%s) (%s) (%s)\n", static_cast<unsigned>(error.Error()), system.c_str(),
                          error.Description().c_str(), error.Source().c_str());
}

}  // namespace

// Counts the numbers handed out, not the explorers still open: nothing lowers it when one closes.
ULONG ExplorerWrapCount()
{
    return gExplorerCount.load();
}

HRESULT ApplicationWrap::CreateInstance(IUnknown* outer, REFIID iid, void** out)
{
    return Object::CreateInstance(outer, iid, out, &KrOutlookModule::Instance().Objects());
}

ApplicationWrap::ApplicationWrap(platform::com::ServerModule* module) : Object(module) {}

ApplicationWrap::~ApplicationWrap()
{
    Unadvise();
}

const platform::com::DispatchTable<ApplicationWrap>& ApplicationWrap::Table()
{
    static const platform::com::DispatchTable<ApplicationWrap> table{
        {u"StartUp", 1, DISPATCH_METHOD,
         [](ApplicationWrap& self, WORD, DISPPARAMS* params, VARIANT*) {
             VARIANT application;
             VariantInit(&application);
             if (HRESULT hr = platform::com::GetArgument(params, 0, VT_DISPATCH, &application); FAILED(hr)) return hr;
             // The variant holds its reference until StartUp has taken its own. A null dispatch
             // pointer comes back as E_POINTER from there.
             HRESULT hr = self.StartUp(application.pdispVal);
             VariantClear(&application);
             return hr;
         }},
        {u"CleanUp", 2, DISPATCH_METHOD,
         [](ApplicationWrap& self, WORD, DISPPARAMS*, VARIANT*) { return self.CleanUp(); }},
    };
    return table;
}

STDMETHODIMP ApplicationWrap::InterfaceSupportsErrorInfo(REFIID iid)
{
    return iid == IID_IApplicationWrap ? S_OK : S_FALSE;
}

STDMETHODIMP ApplicationWrap::StartUp(IDispatch* application)
{
    OlScope scope(Log(), "StartUp");
    if (!application) return E_POINTER;
    ComPtr<_Application> app;
    if (FAILED(application->QueryInterface(IID_PPV_ARGS(&app))) || !app) return E_FAIL;

    if (FAILED(app->get_Inspectors(&inspectors_)) || !inspectors_) {
        Log()(OlLog::kError, "StartUp: Inspectors NULL.");
        return E_FAIL;
    }
    // The handler captures a bare this, so the sink must be disconnected before the object dies;
    // the destructor sees to that.
    inspectorSink_.Advise(inspectors_.Get(), DIID_InspectorsEvents,
                          {{DISPID_NEWINSPECTOR, [this](DISPPARAMS* params) {
                                OnNewInspector(SinkConnection::DispatchArgument(params, 0));
                            }}});

    if (FAILED(app->get_Explorers(&explorers_)) || !explorers_) {
        Log()(OlLog::kError, "StartUp: Explorers NULL.");
        return E_FAIL;
    }
    explorerSink_.Advise(explorers_.Get(), DIID_ExplorersEvents,
                         {{DISPID_NEWEXPLORER, [this](DISPPARAMS* params) {
                               OnNewExplorer(SinkConnection::DispatchArgument(params, 0));
                           }}});

    // The explorers open already; one that fails leaves the others their companions.
    LONG count = 0;
    // If this call fails, count stays 0 and the loop is skipped, yet StartUp still succeeds with
    // both sinks connected.
    explorers_->get_Count(&count);
    // Outlook collections count from 1: with two explorers open, the loop asks for items 1 and 2.
    for (LONG i = 1; i <= count; ++i) {
        try {
            VARIANT index;
            VariantInit(&index);
            index.vt = VT_I4;
            index.lVal = i;
            ComPtr<_Explorer> explorer;
            if (SUCCEEDED(explorers_->Item(index, &explorer)) && explorer) OnNewExplorer(explorer.Get());
        } catch (...) {
            // OnNewExplorer reports an OlComError itself, so only other exceptions arrive here.
            Log()(OlLog::kError, "StartUp: explorer failed.");
        }
    }
    return S_OK;
}

STDMETHODIMP ApplicationWrap::CleanUp()
{
    OlScope scope(Log(), "CleanUp");
    Unadvise();
    return S_OK;
}

// Disconnects the sinks while the collections are still held, then releases them. It runs again in
// the destructor after a CleanUp, so it has to tolerate a second call.
void ApplicationWrap::Unadvise()
{
    inspectorSink_.Unadvise();
    explorerSink_.Unadvise();
    inspectors_ = nullptr;
    explorers_ = nullptr;
}

// Everything that is not a mail item is left quietly before a wrap is created, so other inspectors
// get no companion and no number.
void ApplicationWrap::OnNewInspector(IDispatch* argument)
{
    OlScope scope(Log(), "OnNewInspector");
    try {
        if (!argument) return;
        ComPtr<_Inspector> inspector;
        if (FAILED(argument->QueryInterface(IID_PPV_ARGS(&inspector))) || !inspector) return;
        ComPtr<IDispatch> item;
        Check(inspector->get_CurrentItem(&item));
        if (!item) return;
        ComPtr<_MailItem> mail;
        if (FAILED(item->QueryInterface(IID_PPV_ARGS(&mail))) || !mail) return;
        LONG itemClass = 0;
        Check(mail->get_Class(&itemClass));
        if (itemClass != olMail) return;

        // The wrap keeps this reference for itself and lets it go in its own clean-up.
        IInspectorWrap* wrap = nullptr;
        Check(CoCreateInstance(CLSID_InspectorWrap, nullptr, CLSCTX_ALL, IID_PPV_ARGS(&wrap)));
        ULONG number = inspectorCount_++;
        Check(wrap->StartUp(inspector.Get(), mail.Get(), number));
    } catch (const OlComError& error) {
        Report("OnNewInspector", error);
    } catch (...) {
        Log()(OlLog::kError, "OnNewInspector: unknown exception.");
    }
}

// Unlike OnNewInspector, creates the wrap before looking at the argument, which is why the early
// return has to release it.
void ApplicationWrap::OnNewExplorer(IDispatch* argument)
{
    OlScope scope(Log(), "OnNewExplorer");
    try {
        IExplorerWrap* wrap = nullptr;
        Check(CoCreateInstance(CLSID_ExplorerWrap, nullptr, CLSCTX_ALL, IID_PPV_ARGS(&wrap)));
        ComPtr<_Explorer> explorer;
        if (!argument || FAILED(argument->QueryInterface(IID_PPV_ARGS(&explorer))) || !explorer) {
            // Nobody took the wrap over: it goes again.
            wrap->Release();
            return;
        }
        // Post-increment: the first explorer in the process gets 0, the second 1, and
        // ExplorerWrapCount then gives 2. A number stays used even if the wrap's StartUp fails.
        ULONG number = gExplorerCount++;
        Check(wrap->StartUp(explorer.Get(), number));
    } catch (const OlComError& error) {
        Report("OnNewExplorer", error);
    }
}
