// Writing COM objects and in-process servers.
//
//   class Widget : public platform::com::Object<Widget, IWidget, IDispatch> { ... };
//   Widget::CreateInstance(outer, iid, &out, args...)   // new object, aggregatable
//
// Object implements IUnknown for the listed interfaces (and their bases, as declared with
// PLATFORM_DEFINE_IID), with aggregation: created with an outer unknown, the object delegates its
// IUnknown to the outer one and hands out its own inner, non-delegating IUnknown, which the outer
// object holds and asks for the aggregated interfaces. A class may override FindInterface to
// answer further interfaces.
//
// ServerModule counts the live objects and locks of one server library, for DllCanUnloadNow;
// ClassFactory<T> serves a class through DllGetClassObject. RegisterInprocServer and
// UnregisterInprocServer write and remove the class keys that DllRegisterServer should write.
#pragma once

#include <atomic>
#include <new>
#include <string>
#include <type_traits>
#include <utility>

#include "platform/com_base.h"

namespace platform::com {

// Live objects plus LockServer locks of one server module. Define one per server library, e.g.
// `platform::com::ServerModule g_module;`, and pass it to the objects and factories.
class ServerModule {
public:
    void Lock() { count_.fetch_add(1); }
    void Unlock() { count_.fetch_sub(1); }
    long Count() const { return count_.load(); }
    HRESULT CanUnloadNow() const { return count_.load() == 0 ? S_OK : S_FALSE; }

private:
    std::atomic<long> count_{0};
};

namespace detail {

template <class I>
bool MatchesChain(REFIID iid)
{
    if (iid == IidOf<I>()) return true;
    using Base = typename InterfaceTraits<I>::base;
    if constexpr (std::is_void_v<Base>) {
        return false;
    } else {
        return MatchesChain<Base>(iid);
    }
}

template <class First, class... Rest>
struct FirstOf {
    using type = First;
};

}  // namespace detail

template <class Derived, class... Interfaces>
class Object : public Interfaces... {
    static_assert(sizeof...(Interfaces) > 0, "an object implements at least one interface");
    using Primary = typename detail::FirstOf<Interfaces...>::type;

public:
    // Makes a Derived(args...) and asks it for `iid`. With `outer`, only IID_IUnknown may be asked
    // (CLASS_E_NOAGGREGATION otherwise) and the inner unknown is returned.
    template <class... Args>
    static HRESULT CreateInstance(IUnknown* outer, REFIID iid, void** out, Args&&... args)
    {
        if (!out) return E_POINTER;
        *out = nullptr;
        if (outer && iid != IID_IUnknown) return CLASS_E_NOAGGREGATION;
        Derived* object = new (std::nothrow) Derived(std::forward<Args>(args)...);
        if (!object) return E_OUTOFMEMORY;
        object->outer_ = outer;
        object->inner_.AddRef();  // hold it across the query
        HRESULT hr = object->inner_.QueryInterface(iid, out);
        object->inner_.Release();
        return hr;
    }

    // The delegating IUnknown of every interface.
    STDMETHODIMP QueryInterface(REFIID iid, void** out) override
    {
        return outer_ ? outer_->QueryInterface(iid, out) : inner_.QueryInterface(iid, out);
    }
    STDMETHODIMP_(ULONG) AddRef() override { return outer_ ? outer_->AddRef() : inner_.AddRef(); }
    STDMETHODIMP_(ULONG) Release() override { return outer_ ? outer_->Release() : inner_.Release(); }

    // The non-delegating IUnknown (what an aggregating outer object holds).
    IUnknown* InnerUnknown() { return &inner_; }

protected:
    // `module`, when given, counts this object as live until it is destroyed.
    explicit Object(ServerModule* module = nullptr) : module_(module)
    {
        if (module_) module_->Lock();
    }
    virtual ~Object()
    {
        if (module_) module_->Unlock();
    }
    Object(const Object&) = delete;
    Object& operator=(const Object&) = delete;

    // Further interfaces beyond the listed ones: return the pointer (it is AddRef'd by the caller).
    virtual IUnknown* FindInterface(REFIID) { return nullptr; }
    bool IsAggregated() const { return outer_ != nullptr; }
    IUnknown* OuterUnknown() const { return outer_; }

private:
    class Inner final : public IUnknown {
    public:
        explicit Inner(Object* owner) : owner_(owner) {}
        STDMETHODIMP QueryInterface(REFIID iid, void** out) override
        {
            if (!out) return E_POINTER;
            *out = nullptr;
            if (iid == IID_IUnknown) {
                *out = owner_->outer_ ? static_cast<IUnknown*>(this)
                                      : static_cast<IUnknown*>(static_cast<Primary*>(owner_));
            } else if (void* p = owner_->Find(iid)) {
                *out = p;
            } else if (IUnknown* extra = owner_->FindInterface(iid)) {
                *out = extra;
            } else {
                return E_NOINTERFACE;
            }
            static_cast<IUnknown*>(*out)->AddRef();
            return S_OK;
        }
        STDMETHODIMP_(ULONG) AddRef() override { return ++owner_->refs_; }
        STDMETHODIMP_(ULONG) Release() override
        {
            ULONG left = --owner_->refs_;
            if (left == 0) delete owner_;
            return left;
        }

    private:
        Object* owner_;
    };

    template <class I>
    void* FindOne(REFIID iid)
    {
        return detail::MatchesChain<I>(iid) ? static_cast<void*>(static_cast<I*>(this)) : nullptr;
    }
    void* Find(REFIID iid)
    {
        void* found = nullptr;
        ((found = found ? found : FindOne<Interfaces>(iid)), ...);
        return found;
    }

    std::atomic<ULONG> refs_{0};
    IUnknown* outer_ = nullptr;  // not held: the outer object owns us
    ServerModule* module_;
    Inner inner_{this};
};

// Class object serving T through T::CreateInstance(outer, iid, out) (which Object provides; a
// class that takes constructor arguments or refuses aggregation defines its own). A live class
// object counts as a lock on its module, so the library cannot be unloaded under its holder.
template <class T>
class ClassFactory final : public Object<ClassFactory<T>, IClassFactory> {
public:
    explicit ClassFactory(ServerModule* module) : Object<ClassFactory<T>, IClassFactory>(module), module_(module) {}
    STDMETHODIMP CreateInstance(IUnknown* outer, REFIID iid, void** out) override
    {
        if (!out) return E_POINTER;
        *out = nullptr;
        try {
            return T::CreateInstance(outer, iid, out);
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        } catch (...) {
            return E_FAIL;
        }
    }
    STDMETHODIMP LockServer(BOOL lock) override
    {
        if (module_) lock ? module_->Lock() : module_->Unlock();
        return S_OK;
    }

private:
    ServerModule* module_;
};

// For DllGetClassObject: a new ClassFactory<T> asked for `iid`.
template <class T>
HRESULT GetClassFactory(ServerModule* module, REFIID iid, void** out)
{
    return Object<ClassFactory<T>, IClassFactory>::CreateInstance(nullptr, iid, out, module);
}

// The class keys of an in-process server, under HKEY_CLASSES_ROOT:
//   CLSID\{clsid}                 default = description
//     InprocServer32              default = modulePath, ThreadingModel = threadingModel (if any)
//     ProgID                      default = progId (if any)
//     VersionIndependentProgID    default = versionIndependentProgId (if any)
//   <progId>                      default = description, CLSID\ default = {clsid}
//   <versionIndependentProgId>    default = description, CLSID\ default = {clsid}, CurVer = progId
struct InprocServerRegistration {
    CLSID clsid;
    std::u16string description;
    std::u16string modulePath;                // absolute
    std::u16string threadingModel;            // "Apartment", "Both", "Free" or empty
    std::u16string progId;                    // empty: none
    std::u16string versionIndependentProgId;  // empty: none
};
// S_OK, or SELFREG_E_CLASS when a key or value cannot be written (what was written stays).
HRESULT RegisterInprocServer(const InprocServerRegistration& registration);
// Removes CLSID\{clsid} with everything below it and the two ProgID keys (when they still name
// this class). Missing keys are not an error.
HRESULT UnregisterInprocServer(const InprocServerRegistration& registration);

// Absolute path of the library that holds `address` (a function or object of the caller's own
// library), as DllRegisterServer needs it. Empty when unknown.
std::u16string ModulePathOf(const void* address);

}  // namespace platform::com
