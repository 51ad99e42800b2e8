// Connection points: outgoing (event) interfaces that clients subscribe to with Advise.
//
// An object that fires events holds a platform::com::ConnectionPoints member and answers
// IConnectionPointContainer by forwarding FindConnectionPoint and EnumConnectionPoints to it.
// Each ConnectionPoint lives inside its container and shares the container's reference count,
// so a client holding a connection point keeps the container alive.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/com_base.h"

struct IConnectionPointContainer;
struct IEnumConnections;
struct IEnumConnectionPoints;

struct CONNECTDATA {
    IUnknown* pUnk;
    DWORD dwCookie;
};

struct IConnectionPoint : IUnknown {
    STDMETHOD(GetConnectionInterface)(IID* iid) PURE;
    STDMETHOD(GetConnectionPointContainer)(IConnectionPointContainer** container) PURE;
    // CONNECT_E_CANNOTCONNECT when the sink does not answer the point's interface.
    STDMETHOD(Advise)(IUnknown* sink, DWORD* cookie) PURE;
    // CONNECT_E_NOCONNECTION for an unknown cookie.
    STDMETHOD(Unadvise)(DWORD cookie) PURE;
    STDMETHOD(EnumConnections)(IEnumConnections** connections) PURE;

protected:
    ~IConnectionPoint() = default;
};
PLATFORM_DEFINE_IID(IConnectionPoint, IUnknown, "{B196B286-BAB4-101A-B69C-00AA00341D07}");

struct IConnectionPointContainer : IUnknown {
    STDMETHOD(EnumConnectionPoints)(IEnumConnectionPoints** points) PURE;
    // CONNECT_E_NOCONNECTION when the object has no point for `iid`.
    STDMETHOD(FindConnectionPoint)(REFIID iid, IConnectionPoint** point) PURE;

protected:
    ~IConnectionPointContainer() = default;
};
PLATFORM_DEFINE_IID(IConnectionPointContainer, IUnknown, "{B196B284-BAB4-101A-B69C-00AA00341D07}");

struct IEnumConnections : IUnknown {
    // Each CONNECTDATA handed out holds a reference on its pUnk for the caller.
    STDMETHOD(Next)(ULONG count, CONNECTDATA* items, ULONG* fetched) PURE;
    STDMETHOD(Skip)(ULONG count) PURE;
    STDMETHOD(Reset)() PURE;
    STDMETHOD(Clone)(IEnumConnections** clone) PURE;

protected:
    ~IEnumConnections() = default;
};
PLATFORM_DEFINE_IID(IEnumConnections, IUnknown, "{B196B287-BAB4-101A-B69C-00AA00341D07}");

struct IEnumConnectionPoints : IUnknown {
    STDMETHOD(Next)(ULONG count, IConnectionPoint** items, ULONG* fetched) PURE;
    STDMETHOD(Skip)(ULONG count) PURE;
    STDMETHOD(Reset)() PURE;
    STDMETHOD(Clone)(IEnumConnectionPoints** clone) PURE;

protected:
    ~IEnumConnectionPoints() = default;
};
PLATFORM_DEFINE_IID(IEnumConnectionPoints, IUnknown, "{B196B285-BAB4-101A-B69C-00AA00341D07}");

namespace platform::com {

class ConnectionPoint final : public IConnectionPoint {
public:
    ConnectionPoint(IConnectionPointContainer* container, const IID& iid) : container_(container), iid_(iid) {}
    ~ConnectionPoint();
    ConnectionPoint(const ConnectionPoint&) = delete;
    ConnectionPoint& operator=(const ConnectionPoint&) = delete;

    STDMETHODIMP QueryInterface(REFIID iid, void** out) override;
    STDMETHODIMP_(ULONG) AddRef() override;
    STDMETHODIMP_(ULONG) Release() override;
    STDMETHODIMP GetConnectionInterface(IID* iid) override;
    STDMETHODIMP GetConnectionPointContainer(IConnectionPointContainer** container) override;
    STDMETHODIMP Advise(IUnknown* sink, DWORD* cookie) override;
    STDMETHODIMP Unadvise(DWORD cookie) override;
    STDMETHODIMP EnumConnections(IEnumConnections** connections) override;

    const IID& Interface() const { return iid_; }
    // The sinks connected now, each as the point's interface with a reference the caller releases
    // (what firing an event iterates over; sinks may unadvise while it runs).
    std::vector<IUnknown*> Sinks();
    // Calls `fire` with each sink cast to Sink, releasing the references afterwards.
    template <class Sink>
    void ForEach(const std::function<void(Sink*)>& fire)
    {
        for (IUnknown* sink : Sinks()) {
            fire(static_cast<Sink*>(sink));
            sink->Release();
        }
    }

private:
    IConnectionPointContainer* container_;  // owns this point
    IID iid_;
    std::mutex mutex_;
    std::map<DWORD, IUnknown*> sinks_;
    DWORD nextCookie_ = 1;
};

// The connection points of one container object.
class ConnectionPoints {
public:
    ConnectionPoints(IConnectionPointContainer* container, std::initializer_list<IID> interfaces);
    HRESULT FindConnectionPoint(REFIID iid, IConnectionPoint** point);
    HRESULT EnumConnectionPoints(IEnumConnectionPoints** points);
    ConnectionPoint* Find(REFIID iid);

private:
    std::vector<std::unique_ptr<ConnectionPoint>> points_;
};

}  // namespace platform::com
