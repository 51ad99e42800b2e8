/*
 * Follows an event connection through its whole life, from looking up the point to releasing the
 * last reference. Source forwards the container methods to its ConnectionPoints member and fires
 * events through it; Sink adds up the values it receives, so its total tells which events reached
 * it. A static destruction count shows when the references between point and container let the
 * object go.
 */
#include <gtest/gtest.h>

#include "platform/com_connection.h"
#include "platform/com_object.h"
#include "platform/com_ptr.h"

struct IWidgetEvents : IUnknown {
    STDMETHOD(OnChanged)(LONG value) PURE;

protected:
    // Protected and non-virtual, so nobody can delete an object through this interface; its
    // lifetime goes through Release.
    ~IWidgetEvents() = default;
};
PLATFORM_DEFINE_IID(IWidgetEvents, IUnknown, "{8C1D2E3F-4A5B-4C6D-9E7F-A0B1C2D3E4F5}");

namespace {

using platform::com::ComPtr;

class Source final : public platform::com::Object<Source, IConnectionPointContainer> {
public:
    ~Source() override { ++destroyed; }
    STDMETHODIMP EnumConnectionPoints(IEnumConnectionPoints** points) override
    {
        return points_.EnumConnectionPoints(points);
    }
    STDMETHODIMP FindConnectionPoint(REFIID iid, IConnectionPoint** point) override
    {
        return points_.FindConnectionPoint(iid, point);
    }
    void Change(LONG value)
    {
        // Find's result is used unchecked, which relies on IID_IWidgetEvents being in the list
        // that points_ is built with.
        points_.Find(IID_IWidgetEvents)->ForEach<IWidgetEvents>([&](IWidgetEvents* sink) { sink->OnChanged(value); });
    }
    // Shared by all instances and kept between tests, so a test that reads it has to reset it
    // first.
    static inline int destroyed = 0;

private:
    platform::com::ConnectionPoints points_{this, {IID_IWidgetEvents}};
};

class Sink final : public platform::com::Object<Sink, IWidgetEvents> {
public:
    STDMETHODIMP OnChanged(LONG value) override
    {
        total += value;
        return S_OK;
    }
    LONG total = 0;
};

TEST(ConnectionPoints, AdviseFireUnadvise)
{
    Source::destroyed = 0;
    ComPtr<IConnectionPointContainer> container;
    ASSERT_EQ(Source::CreateInstance(nullptr, IID_PPV_ARGS(&container)), S_OK);
    ComPtr<IConnectionPoint> point;
    ASSERT_EQ(container->FindConnectionPoint(IID_IWidgetEvents, &point), S_OK);
    IID iid{};
    ASSERT_EQ(point->GetConnectionInterface(&iid), S_OK);
    EXPECT_EQ(iid, IID_IWidgetEvents);
    ComPtr<IConnectionPoint> none;
    EXPECT_EQ(container->FindConnectionPoint(platform::MakeGuid("{00000000-1111-2222-3333-444444444444}"), &none),
              CONNECT_E_NOCONNECTION);

    ComPtr<IWidgetEvents> a, b;
    ASSERT_EQ(Sink::CreateInstance(nullptr, IID_PPV_ARGS(&a)), S_OK);
    ASSERT_EQ(Sink::CreateInstance(nullptr, IID_PPV_ARGS(&b)), S_OK);
    DWORD ca = 0, cb = 0;
    ASSERT_EQ(point->Advise(a.Get(), &ca), S_OK);
    ASSERT_EQ(point->Advise(b.Get(), &cb), S_OK);
    EXPECT_NE(ca, cb);

    auto* source = static_cast<Source*>(container.Get());
    // This cast holds only because the container was created as a Source above.
    source->Change(5);
    ASSERT_EQ(point->Unadvise(ca), S_OK);
    EXPECT_EQ(point->Unadvise(ca), CONNECT_E_NOCONNECTION);
    source->Change(7);
    EXPECT_EQ(static_cast<Sink*>(a.Get())->total, 5);
    // The second sink heard both changes, 5 + 7 = 12, while the first stopped at 5 when its cookie
    // was withdrawn.
    EXPECT_EQ(static_cast<Sink*>(b.Get())->total, 12);

    ComPtr<IEnumConnections> list;
    ASSERT_EQ(point->EnumConnections(&list), S_OK);
    CONNECTDATA data[2];
    ULONG fetched = 0;
    // Two entries are asked for and one connection is left, so S_FALSE reports a short read, not
    // an error.
    EXPECT_EQ(list->Next(2, data, &fetched), S_FALSE);
    ASSERT_EQ(fetched, 1u);
    EXPECT_EQ(data[0].dwCookie, cb);
    // Next hands out a reference with each entry; unreleased, it would keep the second sink alive.
    data[0].pUnk->Release();

    // A sink that does not speak the event interface cannot connect.
    ComPtr<IUnknown> wrong;
    // Another Source serves as the unsuitable sink: it implements the container interface but not
    // IWidgetEvents. It also adds one to the destruction count below.
    ASSERT_EQ(Source::CreateInstance(nullptr, IID_PPV_ARGS(&wrong)), S_OK);
    DWORD cw = 0;
    EXPECT_EQ(point->Advise(wrong.Get(), &cw), CONNECT_E_CANNOTCONNECT);
    wrong = nullptr;

    // The point keeps its container alive.
    list = nullptr;
    container = nullptr;
    EXPECT_EQ(Source::destroyed, 1);  // only `wrong`
    ComPtr<IConnectionPointContainer> back;
    ASSERT_EQ(point->GetConnectionPointContainer(&back), S_OK);
    back = nullptr;
    point = nullptr;  // the last reference: the container goes and releases its sinks
    EXPECT_EQ(Source::destroyed, 2);
}

}  // namespace
