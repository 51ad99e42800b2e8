// Single-threaded apartments: proxies whose calls the owner thread serves from its message waits.
#include "com/apartment.h"

#include <map>
#include <mutex>
#include <vector>

#include "platform/com_ptr.h"
#include "ui/internal.h"

namespace platform::com::detail {

using platform::ui::detail::SentItem;
using platform::ui::detail::ThreadQueue;

struct Apartment : std::enable_shared_from_this<Apartment> {
    DWORD threadId = 0;
    std::mutex mutex;
    bool alive = true;
    // Calls handed to the owner thread that have not completed: when the apartment ends, the
    // waited-for ones are withdrawn and the others (releases) run there and then.
    std::vector<std::shared_ptr<SentItem>> pending;
    std::vector<std::shared_ptr<SentItem>> handedOff;
    // The references the proxies hold, by stub id; released on the owner thread.
    std::map<std::uint64_t, IUnknown*> stubs;
    std::uint64_t nextStub = 1;

    bool OnOwnerThread() const { return threadId == GetCurrentThreadId(); }

    // Hands `call` to the owner thread. With `wait`, waits for it while serving this thread's
    // own sent messages and calls, and answers whether it ran; without, answers whether it was
    // handed over.
    bool Run(std::function<void()> call, bool wait)
    {
        auto item = std::make_shared<SentItem>();
        if (wait) {
            item->call = std::move(call);
        } else {
            SentItem* raw = item.get();
            item->call = [this, raw, call = std::move(call)] {
                call();
                std::lock_guard<std::mutex> lock(mutex);
                std::erase_if(handedOff, [raw](const auto& p) { return p.get() == raw; });
            };
        }
        std::shared_ptr<ThreadQueue> me = wait ? platform::ui::detail::CurrentQueue() : nullptr;
        item->sender = me;
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (!alive) return false;
            auto target = platform::ui::detail::QueueOf(threadId);
            if (!target) return false;
            {
                std::lock_guard<std::mutex> queueLock(target->mutex);
                if (!target->alive) return false;
                target->sent.push_back(item);
                target->Notify();
            }
            (wait ? pending : handedOff).push_back(item);
        }
        if (!wait) return true;
        for (;;) {
            platform::ui::detail::ServeSent(*me);
            std::unique_lock<std::mutex> lock(me->mutex);
            if (item->done) break;
            if (!me->sent.empty()) continue;
            me->cv.wait(lock);
        }
        bool ran = false;
        {
            std::lock_guard<std::mutex> lock(me->mutex);
            ran = item->ran;
        }
        std::lock_guard<std::mutex> lock(mutex);
        std::erase(pending, item);
        return ran;
    }

    std::uint64_t AddStub(IUnknown* object)
    {
        std::lock_guard<std::mutex> lock(mutex);
        std::uint64_t id = nextStub++;
        stubs[id] = object;
        return id;
    }

    // On the owner thread.
    IUnknown* StubTarget(std::uint64_t id)
    {
        std::lock_guard<std::mutex> lock(mutex);
        auto it = stubs.find(id);
        return it == stubs.end() ? nullptr : it->second;
    }
    void DropStub(std::uint64_t id)
    {
        IUnknown* object = nullptr;
        {
            std::lock_guard<std::mutex> lock(mutex);
            auto it = stubs.find(id);
            if (it == stubs.end()) return;
            object = it->second;
            stubs.erase(it);
        }
        object->Release();
    }

    // On the owner thread: calls not yet started are withdrawn (their callers get
    // RPC_E_DISCONNECTED), and the proxies' references are released here.
    void End()
    {
        std::vector<std::shared_ptr<SentItem>> withdrawn, due;
        std::map<std::uint64_t, IUnknown*> released;
        {
            std::lock_guard<std::mutex> lock(mutex);
            alive = false;
            withdrawn.swap(pending);
            due = handedOff;
        }
        auto queue = platform::ui::detail::QueueOf(threadId);
        auto take = [&](const std::shared_ptr<SentItem>& item) {
            if (!queue) return false;
            std::lock_guard<std::mutex> lock(queue->mutex);
            auto it = std::find(queue->sent.begin(), queue->sent.end(), item);
            if (it == queue->sent.end()) return false;
            queue->sent.erase(it);
            return true;
        };
        for (auto& item : withdrawn) {
            if (take(item) && item->sender) {
                std::lock_guard<std::mutex> lock(item->sender->mutex);
                item->done = true;
                item->sender->Notify();
            }
        }
        for (auto& item : due) {
            if (take(item)) item->call();
        }
        {
            std::lock_guard<std::mutex> lock(mutex);
            released.swap(stubs);
        }
        for (auto& [id, object] : released) object->Release();
    }
};

namespace {

std::mutex& FactoryMutex()
{
    static auto* m = new std::mutex();
    return *m;
}
std::map<IID, ProxyFactory>& Factories()
{
    static auto* f = new std::map<IID, ProxyFactory>();
    return *f;
}
ProxyFactory FactoryFor(REFIID iid)
{
    std::lock_guard<std::mutex> lock(FactoryMutex());
    auto it = Factories().find(iid);
    return it == Factories().end() ? nullptr : it->second;
}

// Set when the thread's holder below is destroyed: the thread is ending, and its apartment with
// it. Whatever leaves COM on the thread after that (a module's shut-down that runs with the
// process's statics, after the main thread's locals are gone) finds no apartment to end, never
// the one ended here. Trivially destroyed, so it can be read then.
thread_local bool t_apartmentsOver = false;

struct ApartmentHolder {
    std::shared_ptr<Apartment> apartment;
    ~ApartmentHolder()
    {
        if (apartment) apartment->End();
        t_apartmentsOver = true;
    }
};
thread_local ApartmentHolder t_apartment;

// One interface pointer of the object, held as a stub of its apartment.
class Channel final : public ProxyChannel {
public:
    Channel(std::shared_ptr<Apartment> apartment, IUnknown* held)
        : apartment_(std::move(apartment)), stub_(apartment_->AddStub(held))
    {
    }
    ~Channel() override
    {
        if (apartment_->OnOwnerThread()) {
            apartment_->DropStub(stub_);
        } else {
            auto apartment = apartment_;
            std::uint64_t stub = stub_;
            apartment_->Run([apartment, stub] { apartment->DropStub(stub); }, false);
        }
    }

    HRESULT Invoke(const std::function<HRESULT(IUnknown* target)>& call) override
    {
        HRESULT hr = RPC_E_DISCONNECTED;
        auto run = [&] {
            if (IUnknown* target = apartment_->StubTarget(stub_)) hr = call(target);
        };
        if (apartment_->OnOwnerThread()) {
            run();
            return hr;
        }
        return apartment_->Run(run, true) ? hr : RPC_E_DISCONNECTED;
    }

    void ProxyOut(REFIID iid, void** object) override;

    const std::shared_ptr<Apartment>& Owner() const { return apartment_; }

private:
    std::shared_ptr<Apartment> apartment_;
    std::uint64_t stub_;
};

// The object a thread holds in place of a remote one: its identity, with one aggregated proxy
// per interface asked for.
class ProxyManager final : public Object<ProxyManager, IUnknown> {
public:
    explicit ProxyManager(std::shared_ptr<Channel> identity) : identity_(std::move(identity)) {}
    ~ProxyManager() override
    {
        for (auto& [iid, inner] : proxies_) inner->Release();
    }

    // Adds the proxy of `iid` over `channel`.
    HRESULT Add(REFIID iid, ProxyFactory factory, std::shared_ptr<Channel> channel)
    {
        IUnknown* inner = nullptr;
        if (HRESULT hr = factory(static_cast<IUnknown*>(this), std::move(channel), &inner); FAILED(hr)) return hr;
        std::lock_guard<std::mutex> lock(mutex_);
        proxies_[iid] = inner;
        return S_OK;
    }

protected:
    IUnknown* FindInterface(REFIID iid) override
    {
        IUnknown* inner = nullptr;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            auto it = proxies_.find(iid);
            if (it != proxies_.end()) inner = it->second;
        }
        if (!inner) {
            ProxyFactory factory = FactoryFor(iid);
            if (!factory) return nullptr;
            IUnknown* remote = nullptr;
            HRESULT hr = identity_->Invoke(
                [&](IUnknown* target) { return target->QueryInterface(iid, reinterpret_cast<void**>(&remote)); });
            if (FAILED(hr) || !remote) return nullptr;
            if (FAILED(Add(iid, factory, std::make_shared<Channel>(identity_->Owner(), remote)))) return nullptr;
            std::lock_guard<std::mutex> lock(mutex_);
            inner = proxies_[iid];
        }
        void* p = nullptr;
        if (FAILED(inner->QueryInterface(iid, &p))) return nullptr;
        auto* found = static_cast<IUnknown*>(p);
        found->Release();  // the caller adds the reference it hands out
        return found;
    }

private:
    std::shared_ptr<Channel> identity_;
    std::mutex mutex_;
    std::map<IID, IUnknown*> proxies_;
};

// A proxy of interface `iid` for `held` (one reference, which moves into the proxy).
HRESULT MakeProxy(const std::shared_ptr<Apartment>& owner, IUnknown* held, REFIID iid, ProxyFactory factory, void** out)
{
    auto channel = std::make_shared<Channel>(owner, held);
    ComPtr<IUnknown> manager;
    if (HRESULT hr = ProxyManager::CreateInstance(nullptr, IID_IUnknown, reinterpret_cast<void**>(&manager), channel);
        FAILED(hr)) {
        return hr;
    }
    auto* raw = static_cast<ProxyManager*>(manager.Get());
    if (HRESULT hr = raw->Add(iid, factory, channel); FAILED(hr)) return hr;
    return manager->QueryInterface(iid, out);
}

void Channel::ProxyOut(REFIID iid, void** object)
{
    ProxyFactory factory = FactoryFor(iid);
    if (!factory || apartment_->OnOwnerThread()) return;
    auto* held = static_cast<IUnknown*>(*object);
    void* proxy = nullptr;
    if (SUCCEEDED(MakeProxy(apartment_, held, iid, factory, &proxy))) *object = proxy;
}

}  // namespace

std::shared_ptr<Apartment> CurrentApartment()
{
    if (t_apartmentsOver) return nullptr;
    return t_apartment.apartment;
}

void EnterApartment(bool singleThreaded)
{
    if (!singleThreaded || t_apartmentsOver) return;
    auto apartment = std::make_shared<Apartment>();
    apartment->threadId = GetCurrentThreadId();
    platform::ui::detail::CurrentQueue();  // calls are served through this thread's queue
    t_apartment.apartment = std::move(apartment);
}

void LeaveApartment()
{
    if (t_apartmentsOver) return;
    if (auto apartment = std::exchange(t_apartment.apartment, nullptr)) apartment->End();
}

HRESULT UnmarshalFrom(const std::shared_ptr<Apartment>& owner, IUnknown* object, REFIID iid, void** out)
{
    *out = nullptr;
    if (!owner || owner->OnOwnerThread()) return object->QueryInterface(iid, out);
    ProxyFactory factory = FactoryFor(iid);
    if (!factory) return object->QueryInterface(iid, out);
    IUnknown* remote = nullptr;
    HRESULT hr = RPC_E_DISCONNECTED;
    auto ask = [&] { hr = object->QueryInterface(iid, reinterpret_cast<void**>(&remote)); };
    if (!owner->Run(ask, true)) return RPC_E_DISCONNECTED;
    if (FAILED(hr)) return hr;
    return MakeProxy(owner, remote, iid, factory, out);
}

void ReleaseIn(const std::shared_ptr<Apartment>& owner, IUnknown* object, REFIID iid)
{
    if (!owner || owner->OnOwnerThread() || !FactoryFor(iid) || !owner->Run([object] { object->Release(); }, false)) {
        object->Release();
    }
}

}  // namespace platform::com::detail

HRESULT platform::com::RegisterProxyFactory(REFIID iid, ProxyFactory factory)
{
    if (!factory) return E_INVALIDARG;
    std::lock_guard<std::mutex> lock(platform::com::detail::FactoryMutex());
    platform::com::detail::Factories()[iid] = factory;
    return S_OK;
}

HRESULT platform::com::RevokeProxyFactory(REFIID iid, ProxyFactory factory)
{
    std::lock_guard<std::mutex> lock(platform::com::detail::FactoryMutex());
    auto& factories = platform::com::detail::Factories();
    auto it = factories.find(iid);
    if (it == factories.end() || it->second != factory) return S_FALSE;
    factories.erase(it);
    return S_OK;
}
