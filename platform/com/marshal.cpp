// Marshalling between threads (through the apartments of com/apartment.cpp), the Global Interface
// Table, and the per-thread error object.
#include <sys/random.h>

#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "com/apartment.h"
#include "platform/com_errorinfo.h"
#include "platform/com_marshal.h"
#include "platform/com_object.h"
#include "platform/com_ptr.h"
#include "platform/html.h"
#include "platform/msxml.h"

namespace {

// Opens the 16-byte record in a marshalling stream; the 8 token bytes follow.
// CoGetInterfaceAndReleaseStream refuses a stream that starts otherwise.
constexpr char kMagic[8] = {'K', 'R', 'M', 'A', 'R', 'S', 'H', '1'};

// Marshalled objects by token. A token is random so that the bytes of a stream cannot name an
// object that was never marshalled into it.
std::mutex& MarshalMutex()
{
    // Allocated and never freed, so the mutex, like the table below, stays usable while static
    // destructors run at exit.
    static auto* m = new std::mutex();
    return *m;
}
// A marshalled reference and the apartment of the thread that marshalled it.
struct Held {
    // A raw pointer whose one reference belongs to the table entry. Copying a Held adds no
    // reference, so code that takes an entry out must give that reference up.
    IUnknown* object = nullptr;
    std::shared_ptr<platform::com::detail::Apartment> owner;
    IID iid = GUID_NULL;  // the interface `object` is
};

std::map<std::uint64_t, Held>& Marshalled()
{
    static auto* table = new std::map<std::uint64_t, Held>();
    return *table;
}

// Zero is never returned, since the loop runs until the token differs from it.
std::uint64_t NewToken()
{
    std::uint64_t token = 0;
    while (token == 0) {
        if (getrandom(&token, sizeof token, 0) != static_cast<ssize_t>(sizeof token)) {
            static std::uint64_t counter = 0x9E3779B97F4A7C15ull;
            token = ++counter;
        }
    }
    return token;
}

// Maps a cookie to a held interface and its home apartment. Unmarshalling and the release of held
// references happen outside mutex_, because both may involve the owner thread, which could itself
// be waiting for this lock.
class GlobalInterfaceTable final : public platform::com::Object<GlobalInterfaceTable, IGlobalInterfaceTable> {
public:
    STDMETHODIMP RegisterInterfaceInGlobal(IUnknown* unknown, REFIID iid, DWORD* cookie) override
    {
        if (!unknown || !cookie) return E_INVALIDARG;
        IUnknown* held = nullptr;
        if (HRESULT hr = unknown->QueryInterface(iid, reinterpret_cast<void**>(&held)); FAILED(hr)) return hr;
        std::lock_guard<std::mutex> lock(mutex_);
        *cookie = next_++;
        // The reference from QueryInterface passes to the entry, together with the registering
        // thread's apartment, on which it later depends whether a getter receives a proxy.
        entries_[*cookie] = Held{held, platform::com::detail::CurrentApartment(), iid};
        return S_OK;
    }
    STDMETHODIMP RevokeInterfaceFromGlobal(DWORD cookie) override
    {
        Held held;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            auto it = entries_.find(cookie);
            if (it == entries_.end()) return E_INVALIDARG;
            held = it->second;
            entries_.erase(it);
        }
        platform::com::detail::ReleaseIn(held.owner, held.object, held.iid);
        return S_OK;
    }
    STDMETHODIMP GetInterfaceFromGlobal(DWORD cookie, REFIID iid, void** object) override
    {
        if (!object) return E_INVALIDARG;
        *object = nullptr;
        Held held;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            auto it = entries_.find(cookie);
            if (it == entries_.end()) return E_INVALIDARG;
            held = it->second;
            held.object->AddRef();  // kept across the unmarshal, which may wait for the owner
        }
        HRESULT hr = platform::com::detail::UnmarshalFrom(held.owner, held.object, iid, object);
        // Gives back the reference added above. The entry still has its own, so the cookie stays
        // valid for further calls.
        platform::com::detail::ReleaseIn(held.owner, held.object, held.iid);
        return hr;
    }

private:
    std::mutex mutex_;
    std::map<DWORD, Held> entries_;
    DWORD next_ = 0x100;
};

// The table's class object: every creation answers the one table of the process.
class GlobalInterfaceTableFactory final : public platform::com::Object<GlobalInterfaceTableFactory, IClassFactory> {
public:
    STDMETHODIMP CreateInstance(IUnknown* outer, REFIID iid, void** out) override
    {
        if (!out) return E_POINTER;
        *out = nullptr;
        if (outer) return CLASS_E_NOAGGREGATION;
        // QueryInterface adds the caller's reference; the one from creation stays with Table() and
        // keeps the object alive.
        return Table()->QueryInterface(iid, out);
    }
    STDMETHODIMP LockServer(BOOL) override { return S_OK; }

private:
    static IGlobalInterfaceTable* Table()
    {
        // The initialiser of a function-local static runs once even when threads race, so the
        // process gets a single table.
        static IGlobalInterfaceTable* table = [] {
            IGlobalInterfaceTable* t = nullptr;
            GlobalInterfaceTable::CreateInstance(nullptr, IID_IGlobalInterfaceTable, reinterpret_cast<void**>(&t));
            return t;  // kept for the life of the process
        }();
        return table;
    }
};

// The error object of CreateErrorInfo.
class ErrorObject final : public platform::com::Object<ErrorObject, IErrorInfo, ICreateErrorInfo> {
public:
    STDMETHODIMP GetGUID(GUID* guid) override { return guid ? (*guid = guid_, S_OK) : E_INVALIDARG; }
    STDMETHODIMP GetSource(BSTR* s) override { return source_.CopyTo(s); }
    STDMETHODIMP GetDescription(BSTR* s) override { return description_.CopyTo(s); }
    STDMETHODIMP GetHelpFile(BSTR* s) override { return helpFile_.CopyTo(s); }
    STDMETHODIMP GetHelpContext(DWORD* c) override { return c ? (*c = context_, S_OK) : E_INVALIDARG; }
    STDMETHODIMP SetGUID(REFGUID guid) override { return guid_ = guid, S_OK; }
    STDMETHODIMP SetSource(LPOLESTR s) override { return Set(std::addressof(source_), s); }
    STDMETHODIMP SetDescription(LPOLESTR s) override { return Set(std::addressof(description_), s); }
    STDMETHODIMP SetHelpFile(LPOLESTR s) override { return Set(std::addressof(helpFile_), s); }
    STDMETHODIMP SetHelpContext(DWORD c) override { return context_ = c, S_OK; }

private:
    static HRESULT Set(platform::com::Bstr* target, LPOLESTR text)
    {
        // The copy is made first, so a failed allocation leaves the old text in place. A null text
        // is not taken for a failure.
        platform::com::Bstr fresh(text);
        if (text && !fresh.Get()) return E_OUTOFMEMORY;
        *target = std::move(fresh);
        return S_OK;
    }
    GUID guid_ = GUID_NULL;
    platform::com::Bstr source_, description_, helpFile_;
    DWORD context_ = 0;
};

// One slot per thread: what SetErrorInfo stores is visible to GetErrorInfo on the same thread
// alone.
thread_local platform::com::ComPtr<IErrorInfo> t_errorInfo;

}  // namespace

namespace platform::com::detail {

// Class objects that the platform itself serves.
HRESULT BuiltinClassObject(REFCLSID clsid, REFIID iid, void** out)
{
    // Two classes are matched here. Any other clsid goes to DomClassObject, whose result is
    // therefore also the answer for a class that nobody knows.
    if (clsid == CLSID_StdGlobalInterfaceTable) {
        return platform::com::Object<GlobalInterfaceTableFactory, IClassFactory>::CreateInstance(nullptr, iid, out);
    }
    if (clsid == CLSID_HTMLDocument) return platform::html::detail::HtmlClassObject(clsid, iid, out);
    return platform::xml::detail::DomClassObject(clsid, iid, out);
}

}  // namespace platform::com::detail

// Puts a held reference into Marshalled() and writes a 16-byte record, the magic and then the
// token, to a new memory stream. The object itself never enters the stream; the record is a ticket
// that CoGetInterfaceAndReleaseStream redeems once, within this process.
HRESULT CoMarshalInterThreadInterfaceInStream(REFIID iid, LPUNKNOWN unknown, LPSTREAM* stream)
{
    if (!stream) return E_INVALIDARG;
    *stream = nullptr;
    if (!unknown) return E_INVALIDARG;
    IUnknown* held = nullptr;
    if (HRESULT hr = unknown->QueryInterface(iid, reinterpret_cast<void**>(&held)); FAILED(hr)) return hr;
    platform::com::ComPtr<IStream> s;
    if (HRESULT hr = CreateStreamOnHGlobal(nullptr, TRUE, &s); FAILED(hr)) {
        held->Release();
        return hr;
    }
    std::uint64_t token = NewToken();
    {
        std::lock_guard<std::mutex> lock(MarshalMutex());
        Marshalled()[token] = Held{held, platform::com::detail::CurrentApartment(), iid};
    }
    BYTE bytes[16];
    std::memcpy(bytes, kMagic, 8);
    std::memcpy(bytes + 8, &token, 8);
    LARGE_INTEGER start;
    start.QuadPart = 0;
    // The seek back to the start matters because the reader takes its 16 bytes from the stream's
    // current position. On failure the entry is removed, since no caller will receive its token.
    if (FAILED(s->Write(bytes, sizeof bytes, nullptr)) || FAILED(s->Seek(start, STREAM_SEEK_SET, nullptr))) {
        std::lock_guard<std::mutex> lock(MarshalMutex());
        Marshalled().erase(token);
        held->Release();
        return E_OUTOFMEMORY;
    }
    *stream = s.Detach();
    return S_OK;
}

// Redeems the ticket. Once both pointers have passed their null checks the stream is released
// whatever happens next, even when its content is refused, so the caller must not use it again.
HRESULT CoGetInterfaceAndReleaseStream(LPSTREAM stream, REFIID iid, LPVOID* object)
{
    if (!object) return E_INVALIDARG;
    *object = nullptr;
    if (!stream) return E_INVALIDARG;
    BYTE bytes[16];
    ULONG got = 0;
    HRESULT hr = stream->Read(bytes, sizeof bytes, &got);
    stream->Release();
    // A short read is refused too, because the bytes past got would be uninitialised.
    if (FAILED(hr) || got != sizeof bytes || std::memcmp(bytes, kMagic, 8) != 0) return E_INVALIDARG;
    std::uint64_t token;
    std::memcpy(&token, bytes + 8, 8);
    Held held;
    {
        std::lock_guard<std::mutex> lock(MarshalMutex());
        auto it = Marshalled().find(token);
        if (it == Marshalled().end()) return E_INVALIDARG;
        held = it->second;
        // Erased under the same lock as the lookup, so of two threads that present the same token
        // one gets the entry and the other E_INVALIDARG.
        Marshalled().erase(it);
    }
    hr = platform::com::detail::UnmarshalFrom(held.owner, held.object, iid, object);
    // UnmarshalFrom leaves the table's reference alone, so it is given up here, on success and on
    // failure alike.
    platform::com::detail::ReleaseIn(held.owner, held.object, held.iid);
    return hr;
}

HRESULT CreateErrorInfo(ICreateErrorInfo** info)
{
    if (!info) return E_INVALIDARG;
    return ErrorObject::CreateInstance(nullptr, IID_ICreateErrorInfo, reinterpret_cast<void**>(info));
}

HRESULT SetErrorInfo(ULONG, IErrorInfo* info)
{
    t_errorInfo = platform::com::ComPtr<IErrorInfo>(info);
    return S_OK;
}

HRESULT GetErrorInfo(ULONG, IErrorInfo** info)
{
    if (!info) return E_INVALIDARG;
    *info = t_errorInfo.Detach();
    // Detach hands the stored reference to the caller and empties the slot, so a second call
    // without a new SetErrorInfo returns S_FALSE.
    return *info ? S_OK : S_FALSE;
}
