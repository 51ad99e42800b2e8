// Test helper: serves a class from the test itself in place of its registered server, for as long
// as the object lives.
//
//   platform::com::testing::ScopedClassOverride<FakeLogger> fake(CLSID_Logger);
//   ... code under test calls CoCreateInstance(CLSID_Logger, ...) and gets a FakeLogger ...
//
// T is created through T::CreateInstance(outer, iid, out) (platform::com::Object provides it).
#pragma once

#include <stdexcept>

#include "platform/com_object.h"
#include "platform/com_ptr.h"

namespace platform::com::testing {

template <class T>
class ScopedClassOverride {
public:
    explicit ScopedClassOverride(REFCLSID clsid)
    {
        ComPtr<IClassFactory> factory;
        if (FAILED(GetClassFactory<T>(nullptr, IID_IClassFactory, reinterpret_cast<void**>(&factory))) ||
            FAILED(CoRegisterClassObject(clsid, factory.Get(), CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie_))) {
            throw std::runtime_error("cannot register the class override");
        }
    }
    ~ScopedClassOverride() { CoRevokeClassObject(cookie_); }
    ScopedClassOverride(const ScopedClassOverride&) = delete;
    ScopedClassOverride& operator=(const ScopedClassOverride&) = delete;

private:
    DWORD cookie_ = 0;
};

}  // namespace platform::com::testing
