/*
 * Checks how interface pointers and error objects behave across threads. A Probe is handed over
 * once through a marshalling stream and once through the global interface table, and its static
 * destruction count shows who still holds a reference after each step. The last test shows the
 * opposite case: error information stays with the thread that set it and can be taken only once.
 * The other threads are joined before their results are read, so plain variables are enough.
 */
#include <gtest/gtest.h>

#include <thread>

#include "platform/com_errorinfo.h"
#include "platform/com_marshal.h"
#include "platform/com_object.h"
#include "platform/com_ptr.h"

namespace {

using platform::com::ComPtr;

struct IProbe : IUnknown {
    STDMETHOD_(LONG, Value)() PURE;

protected:
    ~IProbe() = default;
};
}  // namespace
PLATFORM_DEFINE_IID(IProbe, IUnknown, "{5E6F7A8B-9C0D-4E1F-8A2B-3C4D5E6F7A8B}");

namespace {

class Probe final : public platform::com::Object<Probe, IProbe> {
public:
    ~Probe() override { ++destroyed; }
    STDMETHODIMP_(LONG) Value() override { return 42; }
    // Static, so it outlives the objects it counts; the tests that read it set it back to zero
    // first.
    static inline int destroyed = 0;
};

TEST(Marshal, PointerCrossesToAnotherThreadAndKeepsReferencesRight)
{
    Probe::destroyed = 0;
    ASSERT_EQ(CoInitialize(nullptr), S_OK);
    ComPtr<IProbe> probe;
    ASSERT_EQ(Probe::CreateInstance(nullptr, IID_PPV_ARGS(&probe)), S_OK);
    IStream* stream = nullptr;
    ASSERT_EQ(CoMarshalInterThreadInterfaceInStream(IID_IProbe, probe.Get(), &stream), S_OK);
    IProbe* raw = probe.Get();
    probe = nullptr;
    EXPECT_EQ(Probe::destroyed, 0);  // the stream holds it

    LONG seen = 0;
    IProbe* received = nullptr;
    std::thread([&] {
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        IProbe* p = nullptr;
        // On success the stream's reference passes to p, and the stream is gone whatever the
        // outcome.
        if (SUCCEEDED(CoGetInterfaceAndReleaseStream(stream, IID_PPV_ARGS(&p)))) {
            seen = p->Value();
            // Kept only to compare addresses. The Release that follows drops the last reference,
            // so it must not be dereferenced afterwards.
            received = p;
            p->Release();
        }
        CoUninitialize();
    }).join();
    EXPECT_EQ(seen, 42);
    // No proxy factory is registered for IProbe here, so the other thread receives the object's
    // own pointer.
    EXPECT_EQ(received, raw);
    EXPECT_EQ(Probe::destroyed, 1);

    // A stream that was never written by marshalling names nothing.
    IStream* forged = nullptr;
    ASSERT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, &forged), S_OK);
    BYTE junk[16] = {'K', 'R', 'M', 'A', 'R', 'S', 'H', '1', 1, 2, 3, 4, 5, 6, 7, 8};
    forged->Write(junk, sizeof junk, nullptr);
    LARGE_INTEGER zero;
    zero.QuadPart = 0;
    // Writing left the position at the end; without the rewind, the call would find nothing to
    // read and the junk would go untested.
    forged->Seek(zero, STREAM_SEEK_SET, nullptr);
    // A non-null start value shows that the failing call itself sets the pointer to null.
    IProbe* p = reinterpret_cast<IProbe*>(1);
    EXPECT_EQ(CoGetInterfaceAndReleaseStream(forged, IID_PPV_ARGS(&p)), E_INVALIDARG);
    EXPECT_EQ(p, nullptr);
    CoUninitialize();
}

TEST(Marshal, GlobalInterfaceTableIsOnePerProcess)
{
    ASSERT_EQ(CoInitialize(nullptr), S_OK);
    Probe::destroyed = 0;
    ComPtr<IGlobalInterfaceTable> git, again;
    ASSERT_EQ(CoCreateInstance(CLSID_StdGlobalInterfaceTable, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&git)), S_OK);
    ASSERT_EQ(CoCreateInstance(CLSID_StdGlobalInterfaceTable, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&again)),
              S_OK);
    EXPECT_EQ(git.Get(), again.Get());

    ComPtr<IProbe> probe;
    ASSERT_EQ(Probe::CreateInstance(nullptr, IID_PPV_ARGS(&probe)), S_OK);
    DWORD cookie = 0;
    ASSERT_EQ(git->RegisterInterfaceInGlobal(probe.Get(), IID_IProbe, &cookie), S_OK);
    // From here on the table's reference alone keeps the object alive.
    probe = nullptr;
    LONG seen = 0;
    // The thread's own reference ends with p, before the join, so the count is still 0 when it is
    // checked.
    std::thread([&] {
        ComPtr<IProbe> p;
        if (SUCCEEDED(git->GetInterfaceFromGlobal(cookie, IID_PPV_ARGS(&p)))) seen = p->Value();
    }).join();
    EXPECT_EQ(seen, 42);
    EXPECT_EQ(Probe::destroyed, 0);
    ASSERT_EQ(git->RevokeInterfaceFromGlobal(cookie), S_OK);
    EXPECT_EQ(Probe::destroyed, 1);
    // A cookie is good for one revocation; afterwards both revoking and looking it up are refused
    // as invalid arguments.
    EXPECT_EQ(git->RevokeInterfaceFromGlobal(cookie), E_INVALIDARG);
    EXPECT_EQ(git->GetInterfaceFromGlobal(cookie, IID_PPV_ARGS(&probe)), E_INVALIDARG);
    CoUninitialize();
}

TEST(ErrorInfo, SetThenTakeOncePerThread)
{
    ComPtr<ICreateErrorInfo> create;
    ASSERT_EQ(CreateErrorInfo(&create), S_OK);
    create->SetDescription(const_cast<LPOLESTR>(u"Network unreachable"));
    create->SetSource(const_cast<LPOLESTR>(u"KrCOM3.Manager"));
    ComPtr<IErrorInfo> info;
    // The object is filled in through ICreateErrorInfo but set and read through IErrorInfo, so the
    // second interface is asked for here.
    ASSERT_EQ(create.As(&info), S_OK);
    ASSERT_EQ(SetErrorInfo(0, info.Get()), S_OK);

    // Starts non-null, so the null seen afterwards must have been written by GetErrorInfo on the
    // other thread.
    IErrorInfo* other = reinterpret_cast<IErrorInfo*>(1);
    std::thread([&] { GetErrorInfo(0, &other); }).join();
    EXPECT_EQ(other, nullptr);  // per thread

    ComPtr<IErrorInfo> taken;
    ASSERT_EQ(GetErrorInfo(0, &taken), S_OK);
    BSTR text = nullptr;
    ASSERT_EQ(taken->GetDescription(&text), S_OK);
    EXPECT_EQ(platform::com::BstrView(text), u"Network unreachable");
    SysFreeString(text);
    EXPECT_EQ(GetErrorInfo(0, &taken), S_FALSE);  // taking clears the slot
    // The variable still held the first error object; the empty answer must replace it with null.
    EXPECT_EQ(taken.Get(), nullptr);
}

}  // namespace
