// The add-in's listener on the mail client's application: every new inspector on a mail item
// gets its InspectorWrap, every explorer (those open at start-up and every later one) its
// ExplorerWrap.
#pragma once

#include <atomic>

#include "outlook/EventSink.h"
#include "platform/com.h"
#include "platform/com_errorinfo.h"
#include "platform/com_ptr.h"
#include "platform/outlook.h"

struct IApplicationWrap : IDispatch {
    // E_FAIL when the Inspectors or the Explorers collection cannot be had; E_POINTER for none.
    STDMETHOD(StartUp)(IDispatch* application) PURE;
    STDMETHOD(CleanUp)() PURE;

protected:
    ~IApplicationWrap() = default;
};
PLATFORM_DEFINE_IID(IApplicationWrap, IDispatch, "{EE762851-71AE-458C-B30F-7125D90E9A5A}");

// The companions the sink creates; each keeps the reference of its creation for itself and
// releases it in its own CleanUp.
struct IInspectorWrap : IDispatch {
    STDMETHOD(StartUp)(IDispatch* inspector, IDispatch* mailItem, ULONG number) PURE;
    STDMETHOD(CleanUp)() PURE;

protected:
    ~IInspectorWrap() = default;
};
PLATFORM_DEFINE_IID(IInspectorWrap, IDispatch, "{63DB9BA6-F61F-4B37-8F4B-2B09C0B056F4}");

struct IExplorerWrap : IDispatch {
    STDMETHOD(StartUp)(IDispatch* explorer, ULONG number) PURE;
    STDMETHOD(CleanUp)() PURE;

protected:
    ~IExplorerWrap() = default;
};
PLATFORM_DEFINE_IID(IExplorerWrap, IDispatch, "{594949ED-75F7-4EC0-8AE4-C22F7242179F}");

// The running number of the explorers wrapped so far in the process (from 0, without gaps).
ULONG ExplorerWrapCount();

class ApplicationWrap final : public platform::com::Object<ApplicationWrap, IApplicationWrap, ISupportErrorInfo> {
public:
    // Counted in the add-in's module while it lives.
    static HRESULT CreateInstance(IUnknown* outer, REFIID iid, void** out);

    PLATFORM_DISPATCH_FROM_TABLE(ApplicationWrap, Table())
    STDMETHODIMP StartUp(IDispatch* application) override;
    STDMETHODIMP CleanUp() override;
    STDMETHODIMP InterfaceSupportsErrorInfo(REFIID iid) override;

    // The event handlers (the new window as IDispatch).
    void OnNewInspector(IDispatch* inspector);
    void OnNewExplorer(IDispatch* explorer);

    explicit ApplicationWrap(platform::com::ServerModule* module);
    ~ApplicationWrap() override;

private:
    static const platform::com::DispatchTable<ApplicationWrap>& Table();
    void Unadvise();

    ULONG inspectorCount_ = 0;
    platform::com::ComPtr<_Inspectors> inspectors_;
    platform::com::ComPtr<_Explorers> explorers_;
    SinkConnection inspectorSink_;
    SinkConnection explorerSink_;
};
