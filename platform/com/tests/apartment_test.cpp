// Calls through proxies run on the thread of the object's apartment, served by its message waits.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/com_marshal.h"
#include "platform/com_object.h"
#include "platform/com_ptr.h"
#include "platform/ui.h"

namespace {

using platform::com::ComPtr;

struct IWhere : IUnknown {
    STDMETHOD(ThreadOf)(DWORD* id) PURE;

protected:
    ~IWhere() = default;
};
struct ITwice : IUnknown {
    STDMETHOD(Twice)(LONG in, LONG* out) PURE;

protected:
    ~ITwice() = default;
};
}  // namespace
PLATFORM_DEFINE_IID(IWhere, IUnknown, "{0B7C4E9A-1D2F-4A3B-9C8D-7E6F5A4B3C2D}");
PLATFORM_DEFINE_IID(ITwice, IUnknown, "{1C8D5FAB-2E30-4B4C-AD9E-8F7061524334}");

namespace {

class Thing final : public platform::com::Object<Thing, IWhere, ITwice> {
public:
    ~Thing() override { destroyedOn = GetCurrentThreadId(); }
    STDMETHODIMP ThreadOf(DWORD* id) override
    {
        *id = GetCurrentThreadId();
        return S_OK;
    }
    STDMETHODIMP Twice(LONG in, LONG* out) override
    {
        *out = 2 * in;
        lastOn = GetCurrentThreadId();
        return S_OK;
    }
    static inline std::atomic<DWORD> destroyedOn{0};
    static inline std::atomic<DWORD> lastOn{0};
};

class WhereProxy final : public platform::com::InterfaceProxy<WhereProxy, IWhere> {
public:
    using InterfaceProxy::InterfaceProxy;
    PLATFORM_PROXY_METHOD(ThreadOf, (DWORD * id), (id))
};
class TwiceProxy final : public platform::com::InterfaceProxy<TwiceProxy, ITwice> {
public:
    using InterfaceProxy::InterfaceProxy;
    PLATFORM_PROXY_METHOD(Twice, (LONG in, LONG* out), (in, out))
};

class Apartments : public ::testing::Test {
protected:
    void SetUp() override
    {
        platform::com::RegisterProxyFactory(IID_IWhere, &WhereProxy::Make);
        platform::com::RegisterProxyFactory(IID_ITwice, &TwiceProxy::Make);
        ASSERT_EQ(CoInitialize(nullptr), S_OK);
        Thing::destroyedOn = 0;
        ComPtr<IWhere> thing;
        ASSERT_EQ(Thing::CreateInstance(nullptr, IID_PPV_ARGS(&thing)), S_OK);
        ASSERT_EQ(CoMarshalInterThreadInterfaceInStream(IID_IWhere, thing.Get(), &stream_), S_OK);
        owner_ = GetCurrentThreadId();
    }
    void TearDown() override { CoUninitialize(); }

    // Pumps this thread's messages until `done`.
    static void PumpUntil(const std::atomic<bool>& done)
    {
        while (!done) {
            MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
            MSG m;
            while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&m);
        }
    }

    IStream* stream_ = nullptr;
    DWORD owner_ = 0;
};

TEST_F(Apartments, ProxyCallsRunOnTheOwnerThreadWhileItPumps)
{
    std::atomic<bool> done{false};
    DWORD seen = 0, worker = 0;
    LONG twice = 0;
    HRESULT qi = E_FAIL;
    std::thread b([&] {
        CoInitialize(nullptr);
        worker = GetCurrentThreadId();
        IWhere* where = nullptr;
        if (SUCCEEDED(CoGetInterfaceAndReleaseStream(stream_, IID_PPV_ARGS(&where)))) {
            where->ThreadOf(&seen);
            ITwice* other = nullptr;
            qi = where->QueryInterface(IID_PPV_ARGS(&other));
            if (other) {
                other->Twice(21, &twice);
                other->Release();
            }
            where->Release();
        }
        CoUninitialize();
        done = true;
    });
    PumpUntil(done);
    b.join();
    EXPECT_EQ(seen, owner_);
    EXPECT_NE(worker, owner_);
    EXPECT_EQ(qi, S_OK);
    EXPECT_EQ(twice, 42);
    EXPECT_EQ(Thing::lastOn.load(), owner_);
    // The proxies' references are released on the owner thread, the next time it serves calls.
    MSG m;
    PeekMessageW(&m, nullptr, 0, 0, PM_NOREMOVE);
    EXPECT_EQ(Thing::destroyedOn.load(), owner_);
}

TEST_F(Apartments, ACallWaitsUntilTheOwnerLooksAtItsMessages)
{
    IWhere* where = nullptr;
    std::atomic<bool> unmarshalled{false};
    std::thread a([&] {
        CoGetInterfaceAndReleaseStream(stream_, IID_PPV_ARGS(&where));
        unmarshalled = true;
    });
    // The unmarshal itself asks the owner: serve it.
    while (!unmarshalled) {
        MSG m;
        PeekMessageW(&m, nullptr, 0, 0, PM_NOREMOVE);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    a.join();
    ASSERT_NE(where, nullptr);
    std::atomic<bool> returned{false};
    DWORD seen = 0;
    std::thread b([&] {
        where->ThreadOf(&seen);
        returned = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(returned);  // the owner is busy
    PumpUntil(returned);
    b.join();
    EXPECT_EQ(seen, owner_);
    std::thread([&] { where->Release(); }).join();
}

TEST_F(Apartments, CallsFailOnceTheOwnersApartmentHasEnded)
{
    IWhere* where = nullptr;
    std::atomic<bool> ready{false}, go{false}, ended{false};
    HRESULT pending = S_OK, later = S_OK;
    std::thread b([&] {
        CoGetInterfaceAndReleaseStream(stream_, IID_PPV_ARGS(&where));
        ready = true;
        while (!go) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        DWORD seen = 0;
        pending = where->ThreadOf(&seen);  // handed over, never served: withdrawn at the end
        while (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        later = where->ThreadOf(&seen);
        where->Release();
    });
    PumpUntil(ready);
    go = true;  // no more pumping here
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    CoUninitialize();  // ends the apartment: the object goes here, on its own thread
    EXPECT_EQ(Thing::destroyedOn.load(), owner_);
    ended = true;
    b.join();
    EXPECT_EQ(pending, RPC_E_DISCONNECTED);
    EXPECT_EQ(later, RPC_E_DISCONNECTED);
    ASSERT_EQ(CoInitialize(nullptr), S_OK);  // for TearDown
}

// Leaves COM when the thread's locals go, as a module's shut-down does that runs with the process's
// statics (the logging client's, when a program returns without shutting its log down): after the
// main thread's locals, and so after its apartment ended with them.
struct LateLeaver {
    bool entered = false;
    ~LateLeaver()
    {
        if (entered) CoUninitialize();
    }
};
thread_local LateLeaver t_lateLeaver;

// An apartment ended with its thread is never ended again, nor touched (the sanitizers tell a touch
// of the freed apartment), by a leave after it.
TEST(ApartmentEnd, ALeaveAfterTheThreadsApartmentEndedWithItTouchesNothing)
{
    std::thread([] {
        LateLeaver& late = t_lateLeaver;  // made first, so destroyed after the apartment's holder
        ASSERT_EQ(CoInitialize(nullptr), S_OK);
        late.entered = true;
    }).join();
}

TEST_F(Apartments, GlobalTableHandsOtherThreadsAProxy)
{
    ComPtr<IGlobalInterfaceTable> git;
    ASSERT_EQ(CoCreateInstance(CLSID_StdGlobalInterfaceTable, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&git)), S_OK);
    ComPtr<IWhere> thing;
    ASSERT_EQ(CoGetInterfaceAndReleaseStream(stream_, IID_PPV_ARGS(&thing)), S_OK);  // same thread: itself
    DWORD cookie = 0;
    ASSERT_EQ(git->RegisterInterfaceInGlobal(thing.Get(), IID_ITwice, &cookie), S_OK);
    std::atomic<bool> done{false};
    LONG got = 0;
    std::thread b([&] {
        ITwice* twice = nullptr;
        if (SUCCEEDED(git->GetInterfaceFromGlobal(cookie, IID_PPV_ARGS(&twice)))) {
            twice->Twice(5, &got);
            twice->Release();
        }
        done = true;
    });
    PumpUntil(done);
    b.join();
    EXPECT_EQ(got, 10);
    EXPECT_EQ(Thing::lastOn.load(), owner_);
    EXPECT_EQ(git->RevokeInterfaceFromGlobal(cookie), S_OK);
}

TEST_F(Apartments, AnInterfaceWhoseFactoryWasRevokedTravelsAsItself)
{
    EXPECT_EQ(platform::com::RevokeProxyFactory(IID_IWhere, &TwiceProxy::Make), S_FALSE);  // not the one registered
    EXPECT_EQ(platform::com::RevokeProxyFactory(IID_IWhere, &WhereProxy::Make), S_OK);
    EXPECT_EQ(platform::com::RevokeProxyFactory(IID_IWhere, &WhereProxy::Make), S_FALSE);
    DWORD seen = 0;
    std::thread([&] {
        IWhere* where = nullptr;
        if (SUCCEEDED(CoGetInterfaceAndReleaseStream(stream_, IID_PPV_ARGS(&where)))) {
            where->ThreadOf(&seen);
            where->Release();
        }
    }).join();
    EXPECT_NE(seen, owner_);  // ran on the calling thread, as before apartments
    EXPECT_NE(seen, 0u);
}

}  // namespace
