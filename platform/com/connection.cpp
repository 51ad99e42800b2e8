/*
 * Implements connection points: a client finds a point through ConnectionPoints, hands its sink to
 * Advise and later returns the cookie to Unadvise. ConnectionPoint owns one reference per
 * connection in sinks_, guarded by mutex_, and Sinks gives callers a referenced copy to work with
 * outside the lock. Points have no reference count of their own but use the container's. Both
 * enumerations copy the current items into an EnumImpl, so later changes do not show in them.
 */
#include "platform/com_connection.h"

#include "platform/com_object.h"

namespace {

// The unknown through which an enumerated item is held.
IUnknown* Holder(const CONNECTDATA& item)
{
    return item.pUnk;
}
IUnknown* Holder(IConnectionPoint* item)
{
    return item;
}

// A snapshot enumerator: holds every item for its own life and hands out a held copy of each.
template <class Enum, class Item>
class EnumImpl final : public platform::com::Object<EnumImpl<Enum, Item>, Enum> {
public:
    explicit EnumImpl(std::vector<Item> items, std::size_t pos = 0) : items_(std::move(items)), pos_(pos)
    {
        // Balances the releases in the destructor. A clone takes its own set of references here
        // too.
        for (auto& item : items_) Holder(item)->AddRef();
    }
    ~EnumImpl() override
    {
        for (auto& item : items_) Holder(item)->Release();
    }
    STDMETHODIMP Next(ULONG count, Item* items, ULONG* fetched) override
    {
        // Without fetched the caller could not learn the size of a short batch, so null is
        // accepted for a count of at most 1, where the result code tells.
        if (!items || (count > 1 && !fetched)) return E_POINTER;
        ULONG n = 0;
        for (; n < count && pos_ < items_.size(); ++n, ++pos_) {
            items[n] = items_[pos_];
            Holder(items[n])->AddRef();
        }
        if (fetched) *fetched = n;
        return n == count ? S_OK : S_FALSE;
    }
    STDMETHODIMP Skip(ULONG count) override
    {
        std::size_t left = items_.size() - pos_;
        // Clamped so that pos_ never passes the end: with 3 items left, Skip(5) moves by 3 and
        // returns S_FALSE.
        pos_ += std::min<std::size_t>(count, left);
        return count <= left ? S_OK : S_FALSE;
    }
    STDMETHODIMP Reset() override { return pos_ = 0, S_OK; }
    STDMETHODIMP Clone(Enum** clone) override
    {
        // The clone starts at the current position, not at the first item.
        return EnumImpl::CreateInstance(nullptr, platform::IidOf<Enum>(), reinterpret_cast<void**>(clone), items_,
                                        pos_);
    }

private:
    std::vector<Item> items_;
    std::size_t pos_;
};

using EnumConnectionsImpl = EnumImpl<IEnumConnections, CONNECTDATA>;
using EnumPointsImpl = EnumImpl<IEnumConnectionPoints, IConnectionPoint*>;

}  // namespace

namespace platform::com {

ConnectionPoint::~ConnectionPoint()
{
    // Drops the references of sinks that were never passed to Unadvise.
    for (auto& [cookie, sink] : sinks_) sink->Release();
}

STDMETHODIMP ConnectionPoint::QueryInterface(REFIID iid, void** out)
{
    if (!out) return E_POINTER;
    *out = nullptr;
    if (iid != IID_IUnknown && iid != IID_IConnectionPoint) return E_NOINTERFACE;
    *out = static_cast<IConnectionPoint*>(this);
    AddRef();
    return S_OK;
}

// The point shares its container's lifetime.
STDMETHODIMP_(ULONG) ConnectionPoint::AddRef()
{
    return container_->AddRef();
}
STDMETHODIMP_(ULONG) ConnectionPoint::Release()
{
    return container_->Release();
}

STDMETHODIMP ConnectionPoint::GetConnectionInterface(IID* iid)
{
    if (!iid) return E_POINTER;
    *iid = iid_;
    return S_OK;
}

STDMETHODIMP ConnectionPoint::GetConnectionPointContainer(IConnectionPointContainer** container)
{
    if (!container) return E_POINTER;
    *container = container_;
    container_->AddRef();
    return S_OK;
}

STDMETHODIMP ConnectionPoint::Advise(IUnknown* sink, DWORD* cookie)
{
    if (!cookie) return E_POINTER;
    *cookie = 0;
    if (!sink) return E_POINTER;
    // The stored pointer is the sink's iid_ interface, and the reference from QueryInterface
    // becomes the one that sinks_ owns. The query runs before the lock is taken because it enters
    // the sink's code.
    IUnknown* typed = nullptr;
    if (FAILED(sink->QueryInterface(iid_, reinterpret_cast<void**>(&typed))) || !typed) return CONNECT_E_CANNOTCONNECT;
    std::lock_guard<std::mutex> lock(mutex_);
    *cookie = nextCookie_++;
    sinks_[*cookie] = typed;
    return S_OK;
}

STDMETHODIMP ConnectionPoint::Unadvise(DWORD cookie)
{
    IUnknown* sink = nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = sinks_.find(cookie);
        if (it == sinks_.end()) return CONNECT_E_NOCONNECTION;
        sink = it->second;
        sinks_.erase(it);
    }
    // Released after the lock is gone: the sink's destructor may call back into this point, and
    // mutex_ is not recursive.
    sink->Release();
    return S_OK;
}

STDMETHODIMP ConnectionPoint::EnumConnections(IEnumConnections** connections)
{
    if (!connections) return E_POINTER;
    *connections = nullptr;
    std::vector<CONNECTDATA> items;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto& [cookie, sink] : sinks_) items.push_back({sink, cookie});
    }
    return EnumConnectionsImpl::CreateInstance(nullptr, IID_IEnumConnections, reinterpret_cast<void**>(connections),
                                               items);
}

std::vector<IUnknown*> ConnectionPoint::Sinks()
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<IUnknown*> out;
    for (auto& [cookie, sink] : sinks_) {
        // The reference is taken under the lock, so an Unadvise on another thread cannot destroy a
        // sink in the list. The caller must release each entry.
        sink->AddRef();
        out.push_back(sink);
    }
    return out;
}

ConnectionPoints::ConnectionPoints(IConnectionPointContainer* container, std::initializer_list<IID> interfaces)
{
    for (const IID& iid : interfaces) points_.push_back(std::make_unique<ConnectionPoint>(container, iid));
}

// Returns a borrowed pointer, or null; FindConnectionPoint adds the reference before handing it
// out.
ConnectionPoint* ConnectionPoints::Find(REFIID iid)
{
    for (auto& p : points_) {
        if (p->Interface() == iid) return p.get();
    }
    return nullptr;
}

HRESULT ConnectionPoints::FindConnectionPoint(REFIID iid, IConnectionPoint** point)
{
    if (!point) return E_POINTER;
    *point = nullptr;
    ConnectionPoint* p = Find(iid);
    if (!p) return CONNECT_E_NOCONNECTION;
    p->AddRef();
    *point = p;
    return S_OK;
}

HRESULT ConnectionPoints::EnumConnectionPoints(IEnumConnectionPoints** points)
{
    if (!points) return E_POINTER;
    *points = nullptr;
    std::vector<IConnectionPoint*> items;
    for (auto& p : points_) items.push_back(p.get());
    return EnumPointsImpl::CreateInstance(nullptr, IID_IEnumConnectionPoints, reinterpret_cast<void**>(points), items);
}

}  // namespace platform::com
