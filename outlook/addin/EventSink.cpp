/*
 * Connects a COM event source to a table of C++ handlers keyed by dispatch ID. Advise finds the
 * source's connection point and registers a Sink there; the source then calls Sink::Invoke, which
 * looks up the ID and runs the handler. Unadvise ends the connection and empties the table.
 */
#include "outlook/EventSink.h"

#include "platform/com_object.h"

class SinkConnection::Sink final : public platform::com::Object<Sink, IDispatch> {
public:
    Sink(const IID& events, std::map<DISPID, Handler> handlers) : events_(events), handlers_(std::move(handlers)) {}
    // The source may keep its reference after the connection ends; with the table empty, a late
    // event gets DISP_E_MEMBERNOTFOUND instead of reaching a handler's captured object.
    void Detach() { handlers_.clear(); }
    STDMETHODIMP GetTypeInfoCount(UINT* count) override
    {
        if (!count) return E_INVALIDARG;
        *count = 0;
        return S_OK;
    }
    STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo** info) override
    {
        if (info) *info = nullptr;
        return DISP_E_BADINDEX;
    }
    STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return DISP_E_UNKNOWNNAME; }
    STDMETHODIMP Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT*, EXCEPINFO*, UINT*) override
    {
        auto found = handlers_.find(id);
        if (found == handlers_.end()) return DISP_E_MEMBERNOTFOUND;
        // A copy: the handler may unadvise this sink while it runs.
        Handler handler = found->second;
        // A C++ exception must not cross the COM boundary into the source, so the event reports
        // S_OK whatever the handler did.
        try {
            handler(params);
        } catch (...) {
        }
        return S_OK;
    }

protected:
    IUnknown* FindInterface(REFIID iid) override { return iid == events_ ? static_cast<IDispatch*>(this) : nullptr; }

private:
    IID events_;
    std::map<DISPID, Handler> handlers_;
};

HRESULT SinkConnection::Advise(IUnknown* source, const IID& events, std::map<DISPID, Handler> handlers)
{
    // An earlier connection is dropped first, even if the new one then fails.
    Unadvise();
    if (!source) return E_POINTER;
    platform::com::ComPtr<IConnectionPointContainer> container;
    HRESULT hr = source->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(&container));
    if (FAILED(hr) || !container) return FAILED(hr) ? hr : E_NOINTERFACE;
    platform::com::ComPtr<IConnectionPoint> point;
    if (hr = container->FindConnectionPoint(events, &point); FAILED(hr)) return hr;
    platform::com::ComPtr<IDispatch> sink;
    if (hr = Sink::CreateInstance(nullptr, IID_IDispatch, reinterpret_cast<void**>(&sink), events, std::move(handlers));
        FAILED(hr))
        return hr;
    if (hr = point->Advise(sink.Get(), &cookie_); FAILED(hr)) return hr;
    // Stored only after success, so a failed Advise leaves no connection for Unadvise to undo.
    point_ = point;
    sink_ = sink;
    return S_OK;
}

HRESULT SinkConnection::Unadvise()
{
    HRESULT hr = S_OK;
    if (point_) hr = point_->Unadvise(cookie_);
    if (sink_) static_cast<Sink*>(sink_.Get())->Detach();
    point_ = nullptr;
    sink_ = nullptr;
    cookie_ = 0;
    return hr;
}

IDispatch* SinkConnection::DispatchArgument(DISPPARAMS* params, UINT index)
{
    if (!params || index >= params->cArgs) return nullptr;
    // Automation passes arguments last to first: with three of them, index 0 reads rgvarg[2]. The
    // returned pointer carries no added reference.
    VARIANT& v = params->rgvarg[params->cArgs - 1 - index];
    if (v.vt == VT_DISPATCH) return v.pdispVal;
    if (v.vt == (VT_DISPATCH | VT_BYREF) && v.ppdispVal) return *v.ppdispVal;
    return nullptr;
}
