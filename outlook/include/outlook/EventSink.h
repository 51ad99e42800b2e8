// One event connection of the add-in's companions: a dispatch sink of one event interface whose
// dispatch ids run handlers, advised on a source's connection point and unadvised by its owner.
// Nothing a handler raises reaches the host's event call.
#pragma once

#include <functional>
#include <map>

#include "platform/com_connection.h"
#include "platform/com_dispatch.h"
#include "platform/com_ptr.h"

class SinkConnection {
public:
    using Handler = std::function<void(DISPPARAMS*)>;

    SinkConnection() = default;
    ~SinkConnection() { Unadvise(); }
    SinkConnection(const SinkConnection&) = delete;
    SinkConnection& operator=(const SinkConnection&) = delete;

    // Advises a new sink of `events` on `source` (an earlier one is unadvised first).
    HRESULT Advise(IUnknown* source, const IID& events, std::map<DISPID, Handler> handlers);
    // S_OK, or the failure of the unadvise; the handlers are dropped either way.
    HRESULT Unadvise();
    bool Connected() const { return point_ != nullptr; }

    // The dispatch argument `index` of an event (arguments in reverse order, as dispatch has them).
    static IDispatch* DispatchArgument(DISPPARAMS* params, UINT index);

private:
    class Sink;
    platform::com::ComPtr<IConnectionPoint> point_;
    DWORD cookie_ = 0;
    platform::com::ComPtr<IDispatch> sink_;
};
