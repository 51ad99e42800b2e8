// Handing interface pointers between threads: apartments, CoMarshalInterThreadInterfaceInStream /
// CoGetInterfaceAndReleaseStream, the Global Interface Table and interface proxies.
//
// A thread that calls CoInitialize (or CoInitializeEx with COINIT_APARTMENTTHREADED) has a
// single-threaded apartment: objects made there are meant to be called on that thread only. An
// interface of such an object that is marshalled and then unmarshalled on another thread arrives
// as a proxy when a proxy factory is registered for its interface id (RegisterProxyFactory): every
// call through the proxy runs on the owner thread, the next time that thread waits for or looks at
// its messages (GetMessage, modal dialogs and message boxes, MsgWaitForMultipleObjects, its own
// waits in SendMessage or in a proxy call), while the calling thread waits and serves its own
// sent messages and calls. Once the owner's apartment has ended (its last CoUninitialize, or the
// thread's end) every proxy call answers RPC_E_DISCONNECTED instead of waiting, and the references
// the proxies held are released on the owner thread as the apartment ends.
//
// An interface without a registered factory, an object of a thread without an apartment or of a
// multithreaded one, and an unmarshal on the owner thread itself give the object's own pointer, so
// calls run on the calling thread. The marshalling calls keep COM's reference rules either way
// (the stream or the table holds a reference until it is unmarshalled or revoked).
//
// Proxies implement one interface each, from its method list (InterfaceProxy below); the object
// that unmarshalling hands out answers QueryInterface for every interface the real object answers
// and has a proxy factory, asking the real object on its own thread.
#pragma once

#include <functional>
#include <memory>

#include "platform/com_base.h"
#include "platform/com_object.h"
#include "platform/com_stream.h"

// The marshalled form is an opaque token in a new memory stream (it holds one reference to the
// object). E_INVALIDARG for null arguments; E_NOINTERFACE when `unknown` does not answer `iid`.
HRESULT CoMarshalInterThreadInterfaceInStream(REFIID iid, LPUNKNOWN unknown, LPSTREAM* stream);
// Reads the token from the stream (E_INVALIDARG when it holds none or one already used), answers
// `iid` (a proxy when the rules above say so), and releases the stream. RPC_E_DISCONNECTED when the
// object's apartment has ended meanwhile. *object is null on failure.
HRESULT CoGetInterfaceAndReleaseStream(LPSTREAM stream, REFIID iid, LPVOID* object);

struct IGlobalInterfaceTable : IUnknown {
    // Holds a reference until revoked; cookies are never reused.
    STDMETHOD(RegisterInterfaceInGlobal)(IUnknown* unknown, REFIID iid, DWORD* cookie) PURE;
    STDMETHOD(RevokeInterfaceFromGlobal)(DWORD cookie) PURE;
    // E_INVALIDARG for an unknown cookie. On another thread than the registering one the
    // interface arrives as a proxy by the rules above.
    STDMETHOD(GetInterfaceFromGlobal)(DWORD cookie, REFIID iid, void** object) PURE;

protected:
    ~IGlobalInterfaceTable() = default;
};
PLATFORM_DEFINE_IID(IGlobalInterfaceTable, IUnknown, "{00000146-0000-0000-C000-000000000046}");

// The process's one table, created through CoCreateInstance like any class.
inline constexpr CLSID CLSID_StdGlobalInterfaceTable = platform::MakeGuid("{00000323-0000-0000-C000-000000000046}");

namespace platform::com {

// The way from a proxy to its object.
class ProxyChannel {
public:
    virtual ~ProxyChannel() = default;
    // Runs `call` with the object's interface pointer on the owner thread and answers what it
    // answers; RPC_E_DISCONNECTED when the apartment has ended (the call then never runs).
    virtual HRESULT Invoke(const std::function<HRESULT(IUnknown* target)>& call) = 0;
    // An interface pointer that a call handed out of the object's apartment (an [out] argument),
    // made a proxy in its place when its interface has a factory; the reference moves with it.
    virtual void ProxyOut(REFIID iid, void** object) = 0;
};

// Makes the proxy of one interface, aggregated into `outer` (the unmarshalled object): answers its
// inner unknown in *inner.
using ProxyFactory = HRESULT (*)(IUnknown* outer, std::shared_ptr<ProxyChannel> channel, IUnknown** inner);

// Registers the proxy of interface `iid` (a later registration of the same id replaces it).
// E_INVALIDARG for a null factory.
HRESULT RegisterProxyFactory(REFIID iid, ProxyFactory factory);
// Takes the registration back when `factory` is still the one registered for `iid` (a library
// that registered its proxies does so before it is unloaded). S_FALSE when it is not.
HRESULT RevokeProxyFactory(REFIID iid, ProxyFactory factory);

// Base of a proxy class:
//   class ProbeProxy final : public InterfaceProxy<ProbeProxy, IProbe> {
//   public:
//       using InterfaceProxy::InterfaceProxy;
//       PLATFORM_PROXY_METHOD(Value, (LONG* v), (v))
//   };
//   RegisterProxyFactory(IID_IProbe, &ProbeProxy::Make);
// A proxy class whose code lives in a server library declares
//   static ServerModule* ProxyModule();
// so that its live proxies keep the library loaded (DllCanUnloadNow).
template <class Derived, class I>
class InterfaceProxy : public Object<Derived, I> {
public:
    explicit InterfaceProxy(std::shared_ptr<ProxyChannel> channel)
        : Object<Derived, I>(Derived::ProxyModule()), channel_(std::move(channel))
    {
    }
    static ServerModule* ProxyModule() { return nullptr; }

    static HRESULT Make(IUnknown* outer, std::shared_ptr<ProxyChannel> channel, IUnknown** inner)
    {
        return Object<Derived, I>::CreateInstance(outer, IID_IUnknown, reinterpret_cast<void**>(inner),
                                                  std::move(channel));
    }

protected:
    template <class F>
    HRESULT Forward(F&& call)
    {
        return channel_->Invoke([&](IUnknown* target) -> HRESULT { return call(static_cast<I*>(target)); });
    }
    // For an [out] interface argument after the call.
    void ProxyOut(REFIID iid, void** object)
    {
        if (object && *object) channel_->ProxyOut(iid, object);
    }

    std::shared_ptr<ProxyChannel> channel_;
};

}  // namespace platform::com

// One forwarded method of an InterfaceProxy: the name, the parameter list and the argument list.
#define PLATFORM_PROXY_METHOD(name, params, args)                    \
    STDMETHODIMP name params override                                \
    {                                                                \
        return this->Forward([&](auto* t) { return t->name args; }); \
    }
