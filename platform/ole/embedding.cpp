// OLE embedding over one scripted server: the object keeps its document in memory, writes it into
// storages on Save, and the editor a test drives calls back into the container through interfaces
// held in the global interface table, so those calls run on the container's thread.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/com_marshal.h"
#include "platform/com_object.h"
#include "platform/com_ptr.h"
#include "platform/core_guid.h"
#include "platform/core_string.h"
#include "platform/kernel.h"
#include "platform/ole_embedding.h"
#include "platform/registry.h"
#include "platform/ui.h"

namespace {

using platform::com::ComPtr;
using platform::com::InterfaceProxy;

// The registry is used in both directions below this root: ".ext\OleServer" describes the server
// of an extension, and "CLSID\{guid}\OleServer" leads from a class back to its extension.
const std::u16string kClasses = u"Software\\Classes\\";

// An empty contentStream means the document is itself a compound file whose tree goes straight
// into the object's storage. Otherwise the document's raw bytes go into the one stream of that
// name. An empty windowClass means the editor gets no windows.
struct Server {
    std::u16string extension;
    CLSID clsid{};
    std::u16string userType;
    std::u16string contentStream;
    std::u16string windowClass;
};

// A missing key, a missing value, a type other than REG_SZ and a text too long for the buffer all
// give an empty string, so callers cannot tell these apart from a value stored empty.
std::u16string ReadString(const std::u16string& key, const char16_t* name)
{
    HKEY handle = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ, &handle) != ERROR_SUCCESS) return {};
    char16_t buffer[512] = {};
    // One character is held back from the size, so the zeroed buffer still ends in a null when the
    // value was stored without one.
    DWORD size = sizeof buffer - sizeof(char16_t);
    DWORD type = 0;
    LSTATUS status = RegQueryValueExW(handle, name, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size);
    RegCloseKey(handle);
    if (status != ERROR_SUCCESS || type != REG_SZ) return {};
    // The size may count the stored terminator; going through c_str() cuts the text at the first
    // null, so no null ends up inside the result.
    return std::u16string(buffer, size / sizeof(char16_t)).c_str();
}

void WriteString(const std::u16string& key, const char16_t* name, const std::u16string& value)
{
    HKEY handle = nullptr;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &handle, nullptr) !=
        ERROR_SUCCESS) {
        return;
    }
    // The size is in bytes and includes the terminator: "abc" is written as (3 + 1) * 2 = 8 bytes.
    RegSetValueExW(handle, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                   static_cast<DWORD>((value.size() + 1) * sizeof(char16_t)));
    RegCloseKey(handle);
}

// Takes the extension without its dot. Only a readable CLSID is required; the other values may be
// empty, and each empty value has its own meaning to the code that uses it.
bool FindServer(const std::u16string& extension, Server& server)
{
    const std::u16string key = kClasses + u"." + extension + u"\\OleServer";
    std::u16string clsid = ReadString(key, u"CLSID");
    if (extension.empty() || clsid.empty() || !platform::GuidFromString(std::u16string_view(clsid), &server.clsid)) {
        return false;
    }
    server.extension = extension;
    server.userType = ReadString(key, u"UserType");
    server.contentStream = ReadString(key, u"ContentStream");
    server.windowClass = ReadString(key, u"WindowClass");
    return true;
}

// Goes from class to extension and then through FindServer, so server.clsid is the one stored
// under the extension's key rather than the argument. An unregistered class gives an empty
// extension, which FindServer refuses.
bool FindServerOfClass(const CLSID& clsid, Server& server)
{
    std::u16string extension =
        ReadString(kClasses + u"CLSID\\" + platform::GuidToString(clsid) + u"\\OleServer", u"Extension");
    return FindServer(extension, server);
}

// Guards the two containers below and pairs with g_editorStarted. No code here holds it together
// with a Shared::mutex, which rules out a deadlock between the two; keep it that way.
std::mutex g_mutex;
// Keyed by extension; the first DoVerb on an object of that extension uses up the entry.
std::map<std::u16string, HRESULT> g_failNextDoVerb;
std::condition_variable g_editorStarted;
// Editors in the order they were started. The queue keeps each one alive until a WaitForEditor
// call takes it.
std::deque<std::shared_ptr<platform::ole::testing::Editor>> g_startedEditors;

// Stands in for the container's site in the editor's apartment and passes calls on to the
// apartment that registered the site. The signatures must match IOleClientSite, since each is an
// override.
class ClientSiteProxy final : public InterfaceProxy<ClientSiteProxy, IOleClientSite> {
public:
    using InterfaceProxy::InterfaceProxy;
    PLATFORM_PROXY_METHOD(SaveObject, (), ())
    PLATFORM_PROXY_METHOD(GetMoniker, (DWORD assign, DWORD which, IMoniker** moniker), (assign, which, moniker))
    PLATFORM_PROXY_METHOD(GetContainer, (IOleContainer * *container), (container))
    PLATFORM_PROXY_METHOD(ShowObject, (), ())
    PLATFORM_PROXY_METHOD(OnShowWindow, (BOOL show), (show))
    PLATFORM_PROXY_METHOD(RequestNewObjectLayout, (), ())
};

class AdviseSinkProxy final : public InterfaceProxy<AdviseSinkProxy, IAdviseSink> {
public:
    using InterfaceProxy::InterfaceProxy;
    // Nothing in the editor reports data, view or name changes.
    void STDMETHODCALLTYPE OnDataChange(FORMATETC*, STGMEDIUM*) override {}
    void STDMETHODCALLTYPE OnViewChange(DWORD, LONG) override {}
    void STDMETHODCALLTYPE OnRename(IMoniker*) override {}
    void STDMETHODCALLTYPE OnSave() override
    {
        // The sink's methods return nothing, while the forwarded call has to yield an HRESULT, so
        // the lambda supplies S_OK.
        Forward([](IAdviseSink* t) {
            t->OnSave();
            return S_OK;
        });
    }
    void STDMETHODCALLTYPE OnClose() override
    {
        Forward([](IAdviseSink* t) {
            t->OnClose();
            return S_OK;
        });
    }
};

// Has to run before an interface goes into the table for use from another apartment, so both
// SetClientSite and Advise call it first. The once flag makes the repeated calls harmless, from
// several threads too.
void RegisterProxies()
{
    static std::once_flag once;
    std::call_once(once, [] {
        platform::com::RegisterProxyFactory(IID_IOleClientSite, &ClientSiteProxy::Make);
        platform::com::RegisterProxyFactory(IID_IAdviseSink, &AdviseSinkProxy::Make);
    });
}

// Gives null when the table cannot be created, for instance on a thread where COM is not
// initialised; callers test for that.
ComPtr<IGlobalInterfaceTable> Table()
{
    ComPtr<IGlobalInterfaceTable> table;
    CoCreateInstance(CLSID_StdGlobalInterfaceTable, nullptr, CLSCTX_INPROC_SERVER, IID_IGlobalInterfaceTable,
                     reinterpret_cast<void**>(&table));
    return table;
}

// The bytes of a compound file holding a copy of `storage`; empty on failure.
std::string TreeBytes(IStorage* storage)
{
    ComPtr<ILockBytes> bytes;
    ComPtr<IStorage> copy;
    // The byte array is created with delete-on-release, so its memory goes with the last
    // reference. Commit comes before the size is taken, so that the bytes measured are those of
    // the finished copy.
    if (FAILED(CreateILockBytesOnHGlobal(nullptr, TRUE, &bytes)) ||
        FAILED(
            StgCreateDocfileOnILockBytes(bytes.Get(), STGM_CREATE | STGM_READWRITE | STGM_SHARE_EXCLUSIVE, 0, &copy)) ||
        FAILED(storage->CopyTo(0, nullptr, nullptr, copy.Get())) || FAILED(copy->Commit(STGC_DEFAULT))) {
        return {};
    }
    STATSTG stat{};
    // STATFLAG_NONAME spares a name allocation that would have to be freed here.
    bytes->Stat(&stat, STATFLAG_NONAME);
    std::string out(static_cast<size_t>(stat.cbSize.QuadPart), '\0');
    ULONG read = 0;
    bytes->ReadAt(ULARGE_INTEGER{}, out.data(), static_cast<ULONG>(out.size()), &read);
    // After a short or failed read only the bytes that arrived are kept; none at all is the empty
    // result that callers treat as failure.
    out.resize(read);
    return out;
}

// A stream that cannot be opened leaves `out` untouched, while a failed read may leave part of the
// data in it. An empty stream is a success with empty bytes. A stream of 100,000 bytes arrives as
// 65,536, then 34,464, then a read of zero that ends the loop.
HRESULT ReadStreamBytes(IStorage* storage, const std::u16string& name, std::string& out)
{
    ComPtr<IStream> stream;
    HRESULT hr = storage->OpenStream(name.c_str(), nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, 0, &stream);
    if (FAILED(hr)) return hr;
    out.clear();
    char buffer[65536];
    ULONG got = 0;
    while (SUCCEEDED(hr = stream->Read(buffer, sizeof buffer, &got)) && got) out.append(buffer, got);
    return hr;
}

HRESULT WriteStreamBytes(IStorage* storage, const std::u16string& name, const std::string& bytes)
{
    ComPtr<IStream> stream;
    HRESULT hr =
        storage->CreateStream(name.c_str(), STGM_CREATE | STGM_READWRITE | STGM_SHARE_EXCLUSIVE, 0, 0, &stream);
    if (FAILED(hr)) return hr;
    ULONG written = 0;
    hr = stream->Write(bytes.data(), static_cast<ULONG>(bytes.size()), &written);
    // A write can succeed and still store fewer bytes than asked; that is turned into an error so
    // a truncated document does not pass for a saved one.
    return SUCCEEDED(hr) && written != bytes.size() ? STG_E_WRITEFAULT : hr;
}

class EmbeddedObject;

// What the object and its editor share; the editor calls back through table cookies.
struct Shared {
    // Guards the fields that change while an editor may be at work. `server` is filled in once by
    // the EmbeddedObject constructor and read without the lock afterwards.
    std::mutex mutex;
    Server server;
    std::string document;
    // Set by the editor's SetDocument and cleared by SaveCompleted; loading a document does not
    // touch it.
    bool dirty = false;
    // True from a DoVerb that starts the editor until either side closes it or the object is
    // destroyed.
    bool running = false;
    std::u16string title;
    // Zero means that no site is set.
    DWORD siteCookie = 0;
    std::map<DWORD, DWORD> sinkCookies;  // connection -> table cookie
};

// A thin handle with no state besides the shared pointer, so the object can make temporary ones to
// reuse its methods. It may outlive the object: the object's destructor empties the cookies and
// clears `running`, after which Save gives OLE_E_NOCONNECTION and Close does nothing.
class ScriptedEditor final : public platform::ole::testing::Editor {
public:
    explicit ScriptedEditor(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
    std::u16string Extension() const override { return shared_->server.extension; }
    std::string Document() const override
    {
        std::lock_guard<std::mutex> lock(shared_->mutex);
        return shared_->document;
    }
    void SetDocument(const std::string& bytes) override
    {
        std::lock_guard<std::mutex> lock(shared_->mutex);
        shared_->document = bytes;
        // The container is not told of the change here; it finds out through IsDirty, or when Save
        // or Close calls it.
        shared_->dirty = true;
    }
    std::u16string Title() const override
    {
        std::lock_guard<std::mutex> lock(shared_->mutex);
        return shared_->title;
    }
    // Blocks until the container has answered, so the container's thread must be free to serve the
    // call meanwhile.
    HRESULT Save() override
    {
        HRESULT hr = E_FAIL;
        // Capturing the local by reference is sound because InEditorApartment joins its thread
        // before returning.
        InEditorApartment([&] { hr = SaveInApartment(); });
        return hr;
    }
    void Close() override
    {
        {
            std::lock_guard<std::mutex> lock(shared_->mutex);
            // The flag is tested and cleared in one locked step, so when the editor and the object
            // close at the same time only one of them sends OnClose.
            if (!shared_->running) return;
            shared_->running = false;
        }
        // Runs after the lock is released: a sink may call back into the object, whose methods
        // take the same non-recursive mutex.
        InEditorApartment([&] { NotifyClose(); });
    }
    bool Running() const override
    {
        std::lock_guard<std::mutex> lock(shared_->mutex);
        return shared_->running;
    }
    // The sinks' OnClose, from the calling thread (the object's own Close runs on the container's).
    void NotifyClose()
    {
        for (ComPtr<IAdviseSink>& sink : Sinks()) sink->OnClose();
    }

private:
    // The editor is another application: its calls into the container come from an apartment
    // of their own, whichever thread drives it.
    static void InEditorApartment(const std::function<void()>& work)
    {
        std::thread editor([&] {
            // The new thread gets its own single-threaded apartment. Interface pointers obtained
            // in `work` must be released before it returns, because CoUninitialize follows; the
            // functions run here hold them in locals.
            CoInitialize(nullptr);
            work();
            CoUninitialize();
        });
        editor.join();
    }

    HRESULT SaveInApartment()
    {
        DWORD site;
        {
            std::lock_guard<std::mutex> lock(shared_->mutex);
            // Only the cookie is copied under the lock. The container usually answers SaveObject
            // by calling the object's Save, which locks the same mutex to read the document.
            site = shared_->siteCookie;
        }
        ComPtr<IOleClientSite> client;
        ComPtr<IGlobalInterfaceTable> table = Table();
        if (!site || !table ||
            FAILED(table->GetInterfaceFromGlobal(site, IID_IOleClientSite, reinterpret_cast<void**>(&client)))) {
            return OLE_E_NOCONNECTION;
        }
        HRESULT hr = client->SaveObject();
        for (ComPtr<IAdviseSink>& sink : Sinks()) sink->OnSave();
        return hr;
    }

    // Turns the cookies into pointers valid in the calling thread's apartment, so the result must
    // be used on that thread. Cookies are copied under the lock and resolved outside it; one
    // revoked in between fails to resolve and is left out. The order is that of the connection
    // numbers.
    std::vector<ComPtr<IAdviseSink>> Sinks()
    {
        std::vector<DWORD> cookies;
        {
            std::lock_guard<std::mutex> lock(shared_->mutex);
            for (const auto& [connection, cookie] : shared_->sinkCookies) cookies.push_back(cookie);
        }
        std::vector<ComPtr<IAdviseSink>> sinks;
        ComPtr<IGlobalInterfaceTable> table = Table();
        if (!table) return sinks;
        for (DWORD cookie : cookies) {
            ComPtr<IAdviseSink> sink;
            if (SUCCEEDED(table->GetInterfaceFromGlobal(cookie, IID_IAdviseSink, reinterpret_cast<void**>(&sink)))) {
                sinks.push_back(sink);
            }
        }
        return sinks;
    }

    std::shared_ptr<Shared> shared_;
};

class VerbEnumerator final : public platform::com::Object<VerbEnumerator, IEnumOLEVERB> {
public:
    STDMETHODIMP Next(ULONG count, OLEVERB* verbs, ULONG* fetched) override
    {
        static const struct {
            LONG verb;
            const char16_t* name;
        } kVerbs[] = {{OLEIVERB_PRIMARY, u"&Edit"}, {1, u"&Open"}};
        // Cleared before anything can fail, so an early return reports no verbs.
        if (fetched) *fetched = 0;
        if (!verbs) return E_POINTER;
        ULONG n = 0;
        // The position carries over between calls: Next(3) on a fresh enumerator gives both verbs
        // and S_FALSE, and a further Next(1) gives none and S_FALSE.
        for (; n < count && next_ < std::size(kVerbs); ++n, ++next_) {
            std::u16string name = kVerbs[next_].name;
            // The caller owns the name and frees it with CoTaskMemFree, hence this allocator.
            // "&Edit" takes (5 + 1) * 2 = 12 bytes.
            auto* copy = static_cast<LPOLESTR>(CoTaskMemAlloc((name.size() + 1) * sizeof(OLECHAR)));
            if (!copy) return E_OUTOFMEMORY;
            std::memcpy(copy, name.c_str(), (name.size() + 1) * sizeof(OLECHAR));
            verbs[n] = OLEVERB{kVerbs[next_].verb, copy, 0, 0};
        }
        if (fetched) *fetched = n;
        return n == count ? S_OK : S_FALSE;
    }
    STDMETHODIMP Skip(ULONG count) override
    {
        next_ += count;
        return S_OK;
    }
    STDMETHODIMP Reset() override
    {
        next_ = 0;
        return S_OK;
    }
    STDMETHODIMP Clone(IEnumOLEVERB** clone) override
    {
        if (clone) *clone = nullptr;
        return E_NOTIMPL;
    }

private:
    size_t next_ = 0;
};

// The editor's windows: `classPath` names the top-level window's class, then, after each "/", the
// class of a child of the window before. The top-level window shows "<app> - <object>", the
// innermost child the object's name. Made on the container's thread, which owns them.
class EditorWindows {
public:
    EditorWindows() = default;
    // A copy would destroy the same windows a second time from its destructor.
    EditorWindows(const EditorWindows&) = delete;
    EditorWindows& operator=(const EditorWindows&) = delete;
    ~EditorWindows() { Destroy(); }

    void Create(const std::u16string& classPath, const std::u16string& title, const std::u16string& object)
    {
        // Windows left from an earlier start are reused as they are, so opening a closed editor
        // again does not build a second set.
        if (!windows_.empty() || classPath.empty()) return;
        size_t start = 0;
        // For "A/B" the first pass takes 0 to 1 and makes A, the second takes 2 to 3 and makes B
        // inside A; start is then 4, past the size of 3, and the loop ends.
        while (start <= classPath.size()) {
            size_t end = classPath.find(u'/', start);
            if (end == std::u16string::npos) end = classPath.size();
            std::u16string name = classPath.substr(start, end - start);
            RegisterOnce(name);
            HWND parent = windows_.empty() ? nullptr : windows_.back();
            // The top-level window is created without WS_VISIBLE, so nothing appears on screen
            // although the children carry that style.
            HWND window = CreateWindowExW(0, name.c_str(), u"", parent ? WS_CHILD | WS_VISIBLE : WS_OVERLAPPEDWINDOW, 0,
                                          0, 400, 300, parent, nullptr, nullptr, nullptr);
            // A failure ends the chain but keeps the windows made so far; the last of them then
            // counts as the innermost.
            if (!window) break;
            windows_.push_back(window);
            start = end + 1;
        }
        Retitle(title, object);
    }
    void Retitle(const std::u16string& title, const std::u16string& object)
    {
        if (windows_.empty()) return;
        SetWindowTextW(windows_.front(), title.c_str());
        // With a single window there is no child to name, and the top-level title stays.
        if (windows_.size() > 1) SetWindowTextW(windows_.back(), object.c_str());
    }
    void Destroy()
    {
        // Destroying the top-level window takes its children with it. IsWindow covers the case
        // where it has already gone. DestroyWindow works only on the thread that created the
        // window, so this must run there.
        if (!windows_.empty() && IsWindow(windows_.front())) DestroyWindow(windows_.front());
        windows_.clear();
    }

private:
    static void RegisterOnce(const std::u16string& name)
    {
        WNDCLASSEXW known{};
        known.cbSize = sizeof known;
        // Class names are shared by all editors in the process, and registering one twice would
        // fail, so a known class is used as found.
        if (GetClassInfoExW(nullptr, name.c_str(), &known)) return;
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof wc;
        wc.lpfnWndProc = DefWindowProcW;
        wc.lpszClassName = name.c_str();
        RegisterClassExW(&wc);
    }

    std::vector<HWND> windows_;
};

// Lives on the container's thread and shares only `shared_` with editors. It therefore holds the
// site twice: site_ for direct calls on this thread, and a table cookie in Shared for calls from
// the editor's apartment.
class EmbeddedObject final : public platform::com::Object<EmbeddedObject, IOleObject, IPersistStorage> {
public:
    explicit EmbeddedObject(const Server& server) : shared_(std::make_shared<Shared>()) { shared_->server = server; }
    ~EmbeddedObject() override
    {
        // The table holds its own references to the site and the sinks, so without revoking them
        // they would stay alive after this object.
        if (ComPtr<IGlobalInterfaceTable> table = Table()) {
            if (shared_->siteCookie) table->RevokeInterfaceFromGlobal(shared_->siteCookie);
            for (const auto& [connection, cookie] : shared_->sinkCookies) table->RevokeInterfaceFromGlobal(cookie);
        }
        std::lock_guard<std::mutex> lock(shared_->mutex);
        shared_->siteCookie = 0;
        shared_->sinkCookies.clear();
        shared_->running = false;
    }

    // Takes the document out of a storage holding the object (or the file's tree).
    HRESULT LoadDocument(IStorage* storage)
    {
        std::string document;
        // Either branch returns on failure before the member is assigned, so a failed load keeps
        // the earlier document.
        if (!shared_->server.contentStream.empty()) {
            HRESULT hr = ReadStreamBytes(storage, shared_->server.contentStream, document);
            if (FAILED(hr)) return hr;
        } else {
            document = TreeBytes(storage);
            // A real compound file has at least a header, so no bytes can only mean that the copy
            // failed.
            if (document.empty()) return STG_E_READFAULT;
        }
        std::lock_guard<std::mutex> lock(shared_->mutex);
        shared_->document = std::move(document);
        return S_OK;
    }
    // Sets the starting content, so unlike the editor's method of the same name it does not mark
    // the object dirty.
    void SetDocument(std::string document)
    {
        std::lock_guard<std::mutex> lock(shared_->mutex);
        shared_->document = std::move(document);
    }
    // The kept storage is what Save falls back on when it is given none.
    void Keep(IStorage* storage) { storage_ = ComPtr<IStorage>(storage); }

    // IOleObject
    STDMETHODIMP SetClientSite(IOleClientSite* site) override
    {
        RegisterProxies();
        ComPtr<IGlobalInterfaceTable> table = Table();
        DWORD cookie = 0;
        if (!table) return CO_E_NOTINITIALIZED;
        // The new site is registered before the old one is given up, so a failure here leaves the
        // old site in force. A null site registers nothing and stores cookie 0, which clears the
        // connection.
        if (site && FAILED(table->RegisterInterfaceInGlobal(site, IID_IOleClientSite, &cookie))) return E_FAIL;
        DWORD old;
        {
            std::lock_guard<std::mutex> lock(shared_->mutex);
            old = shared_->siteCookie;
            shared_->siteCookie = cookie;
        }
        // Revoking can release the container's site and run its code, so it happens outside the
        // lock.
        if (old) table->RevokeInterfaceFromGlobal(old);
        site_ = ComPtr<IOleClientSite>(site);
        return S_OK;
    }
    STDMETHODIMP GetClientSite(IOleClientSite** site) override
    {
        if (!site) return E_POINTER;
        *site = site_.Get();
        // The caller gets a reference of its own. With no site set the result is null and still
        // S_OK.
        if (*site) (*site)->AddRef();
        return S_OK;
    }
    STDMETHODIMP SetHostNames(LPCOLESTR app, LPCOLESTR object) override
    {
        // "App" and "Doc" give "App - Doc"; a null name counts as empty, so two nulls give " - ".
        std::u16string title = std::u16string(app ? app : u"") + u" - " + (object ? object : u"");
        {
            std::lock_guard<std::mutex> lock(shared_->mutex);
            shared_->title = title;
        }
        // Remembered as well as shown, because the windows may be created only later, by DoVerb.
        objectName_ = object ? object : u"";
        windows_.Retitle(title, objectName_);
        return S_OK;
    }
    STDMETHODIMP Close(DWORD saveOption) override
    {
        bool wasRunning, dirty;
        {
            std::lock_guard<std::mutex> lock(shared_->mutex);
            wasRunning = shared_->running;
            dirty = shared_->dirty;
            // Cleared before any call goes out: SaveObject or OnClose may lead the container to
            // call Close again, and that call then returns at once instead of notifying twice.
            shared_->running = false;
        }
        if (!wasRunning) return S_OK;
        // Only OLECLOSE_SAVEIFDIRTY saves; with any other option the changes stay in memory and
        // the object stays dirty.
        if (saveOption == OLECLOSE_SAVEIFDIRTY && dirty && site_) site_->SaveObject();
        // Called directly rather than through the editor's Close, which would block this thread in
        // a join while the sinks need it to answer.
        ScriptedEditor(shared_).NotifyClose();
        return S_OK;
    }
    STDMETHODIMP DoVerb(LONG verb, MSG*, IOleClientSite* site, LONG, HWND, const RECT*) override
    {
        {
            std::lock_guard<std::mutex> lock(g_mutex);
            // A planned failure comes before the verb is even looked at, and is removed so that
            // the next call runs normally.
            auto it = g_failNextDoVerb.find(shared_->server.extension);
            if (it != g_failNextDoVerb.end()) {
                HRESULT hr = it->second;
                g_failNextDoVerb.erase(it);
                return hr;
            }
        }
        // This is a success code, so a caller testing only with FAILED does not notice that no
        // editor was started.
        if (verb != OLEIVERB_OPEN && verb != OLEIVERB_PRIMARY && verb != OLEIVERB_SHOW) return OLEOBJ_S_INVALIDVERB;
        // The site passed in is taken only when none is set; it never replaces an existing one.
        if (site && !site_) SetClientSite(site);
        {
            std::lock_guard<std::mutex> lock(shared_->mutex);
            // A running editor is not started again or queued a second time.
            if (shared_->running) return S_OK;
            shared_->running = true;
        }
        // Made before the editor is queued, so whoever receives it from WaitForEditor finds the
        // windows already there. The temporary editor reads the title under the lock.
        windows_.Create(shared_->server.windowClass, ScriptedEditor(shared_).Title(), objectName_);
        std::lock_guard<std::mutex> lock(g_mutex);
        g_startedEditors.push_back(std::make_shared<ScriptedEditor>(shared_));
        g_editorStarted.notify_all();
        return S_OK;
    }
    STDMETHODIMP EnumVerbs(IEnumOLEVERB** verbs) override
    {
        return VerbEnumerator::CreateInstance(nullptr, IID_IEnumOLEVERB, reinterpret_cast<void**>(verbs));
    }
    STDMETHODIMP GetUserType(DWORD, LPOLESTR* userType) override
    {
        if (!userType) return E_POINTER;
        // The name is copied into memory the caller frees with CoTaskMemFree.
        const std::u16string& name = shared_->server.userType;
        *userType = static_cast<LPOLESTR>(CoTaskMemAlloc((name.size() + 1) * sizeof(OLECHAR)));
        if (!*userType) return E_OUTOFMEMORY;
        std::memcpy(*userType, name.c_str(), (name.size() + 1) * sizeof(OLECHAR));
        return S_OK;
    }
    STDMETHODIMP Advise(IAdviseSink* sink, DWORD* connection) override
    {
        if (!sink || !connection) return E_INVALIDARG;
        RegisterProxies();
        DWORD cookie = 0;
        ComPtr<IGlobalInterfaceTable> table = Table();
        if (!table || FAILED(table->RegisterInterfaceInGlobal(sink, IID_IAdviseSink, &cookie))) return E_FAIL;
        // Connections are numbered from 1 and are separate from table cookies; the container sees
        // only the former.
        std::lock_guard<std::mutex> lock(shared_->mutex);
        *connection = ++lastConnection_;
        shared_->sinkCookies[*connection] = cookie;
        return S_OK;
    }
    STDMETHODIMP Unadvise(DWORD connection) override
    {
        DWORD cookie;
        {
            std::lock_guard<std::mutex> lock(shared_->mutex);
            auto it = shared_->sinkCookies.find(connection);
            if (it == shared_->sinkCookies.end()) return OLE_E_NOCONNECTION;
            cookie = it->second;
            // Removed under the lock and revoked after it, so a second Unadvise with the same
            // number finds nothing and gets OLE_E_NOCONNECTION.
            shared_->sinkCookies.erase(it);
        }
        if (ComPtr<IGlobalInterfaceTable> table = Table()) table->RevokeInterfaceFromGlobal(cookie);
        return S_OK;
    }

    // IPersistStorage
    STDMETHODIMP GetClassID(CLSID* clsid) override
    {
        if (!clsid) return E_POINTER;
        *clsid = shared_->server.clsid;
        return S_OK;
    }
    STDMETHODIMP IsDirty() override
    {
        std::lock_guard<std::mutex> lock(shared_->mutex);
        // Both answers are success codes, so callers must compare with S_OK rather than use
        // SUCCEEDED.
        return shared_->dirty ? S_OK : S_FALSE;
    }
    STDMETHODIMP InitNew(IStorage* storage) override
    {
        // A new object starts with an empty document; nothing is read from the storage.
        Keep(storage);
        return S_OK;
    }
    STDMETHODIMP Load(IStorage* storage) override
    {
        Keep(storage);
        return LoadDocument(storage);
    }
    STDMETHODIMP Save(IStorage* storage, BOOL sameAsLoad) override
    {
        // A null storage is accepted only with sameAsLoad, and then means the one kept from
        // InitNew, Load or SaveCompleted.
        if (!storage) storage = sameAsLoad ? storage_.Get() : nullptr;
        if (!storage) return E_INVALIDARG;
        // A copy taken under the lock, so an edit made during the writing cannot mix two versions
        // of the document.
        std::string document = ScriptedEditor(shared_).Document();
        // OleLoad finds the server through this class, so a storage without it could not be opened
        // again.
        HRESULT hr = storage->SetClass(shared_->server.clsid);
        if (SUCCEEDED(hr)) hr = WriteStreamBytes(storage, u"\x01Ole", std::string(20, '\0'));
        if (FAILED(hr)) return hr;
        if (!shared_->server.contentStream.empty())
            return WriteStreamBytes(storage, shared_->server.contentStream, document);
        // The whole document tree, read back from its compound-file form.
        ComPtr<ILockBytes> bytes;
        ComPtr<IStorage> tree;
        ULONG written = 0;
        // Each step stores its result in hr before testing it, so the first failure ends the chain
        // and is the one returned.
        if (FAILED(hr = CreateILockBytesOnHGlobal(nullptr, TRUE, &bytes)) ||
            FAILED(hr = bytes->WriteAt(ULARGE_INTEGER{}, document.data(), static_cast<ULONG>(document.size()),
                                       &written)) ||
            FAILED(hr = StgOpenStorageOnILockBytes(bytes.Get(), nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, nullptr, 0,
                                                   &tree))) {
            return hr;
        }
        return tree->CopyTo(0, nullptr, nullptr, storage);
    }
    STDMETHODIMP SaveCompleted(IStorage* storage) override
    {
        // A null storage means the current one stays in use.
        if (storage) Keep(storage);
        std::lock_guard<std::mutex> lock(shared_->mutex);
        // Cleared here and not in Save, so the object counts as changed until the container
        // confirms that the save is complete.
        shared_->dirty = false;
        return S_OK;
    }
    STDMETHODIMP HandsOffStorage() override { return S_OK; }

private:
    std::shared_ptr<Shared> shared_;
    ComPtr<IOleClientSite> site_;
    ComPtr<IStorage> storage_;
    // Only ever incremented, so a number given up by Unadvise is not handed to another sink.
    DWORD lastConnection_ = 0;
    std::u16string objectName_;
    EditorWindows windows_;
};

// "dir/Report.DOCX" gives "docx" and "a.tar.gz" gives "gz". In "dir.d/file" the last dot lies
// before the last slash, so there is no extension. Only A to Z are lowered. A path ending in a dot
// also gives an empty result, which FindServer refuses.
std::u16string ExtensionOf(const std::u16string& path)
{
    size_t slash = path.rfind(u'/');
    size_t dot = path.rfind(u'.');
    if (dot == std::u16string::npos || (slash != std::u16string::npos && dot < slash)) return {};
    std::u16string extension = path.substr(dot + 1);
    for (char16_t& c : extension) {
        if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
    }
    return extension;
}

HRESULT ReadFileBytes(LPCOLESTR path, std::string& out)
{
    HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    // Whatever the reason the file did not open, callers see STG_E_FILENOTFOUND.
    if (file == INVALID_HANDLE_VALUE) return STG_E_FILENOTFOUND;
    out.clear();
    char buffer[65536];
    DWORD got = 0;
    BOOL ok;
    while ((ok = ReadFile(file, buffer, sizeof buffer, &got, nullptr)) && got) out.append(buffer, got);
    CloseHandle(file);
    // The loop ends both at the end of the file and on an error; ok is true only for the first.
    return ok ? S_OK : STG_E_READFAULT;
}

// The last step of both creation functions. The site is set before the caller receives the object,
// and the final QueryInterface gives the caller its own reference, so the creator's pointer can
// go. On failure nothing is handed over and the object dies with that pointer.
HRESULT Hand(EmbeddedObject* object, REFIID iid, IOleClientSite* site, void** out)
{
    ComPtr<IOleObject> ole;
    HRESULT hr = object->QueryInterface(IID_IOleObject, reinterpret_cast<void**>(&ole));
    if (SUCCEEDED(hr) && site) hr = ole->SetClientSite(site);
    if (SUCCEEDED(hr)) hr = ole->QueryInterface(iid, out);
    return hr;
}

}  // namespace

HRESULT OleCreateFromFile(REFCLSID clsid, LPCOLESTR file, REFIID iid, DWORD render, void* format, IOleClientSite* site,
                          IStorage* storage, void** object)
{
    if (!object) return E_POINTER;
    *object = nullptr;
    if (!file || !storage) return E_INVALIDARG;
    // The server is chosen from the file's extension alone and nothing is cached for drawing, so a
    // given class, a render option or a format is refused.
    if (clsid != CLSID_NULL || render != OLERENDER_NONE || format) return E_INVALIDARG;
    Server server;
    if (!FindServer(ExtensionOf(file), server)) return REGDB_E_CLASSNOTREG;
    ComPtr<EmbeddedObject> created;
    HRESULT hr = EmbeddedObject::CreateInstance(nullptr, IID_IOleObject, reinterpret_cast<void**>(&created), server);
    if (FAILED(hr)) return hr;
    // The same choice that LoadDocument and Save make: without a content stream the file must be a
    // compound file and is read as a tree, otherwise its bytes are taken unchanged.
    if (server.contentStream.empty()) {
        ComPtr<IStorage> tree;
        hr = StgOpenStorageEx(file, STGM_READ | STGM_SHARE_DENY_WRITE, STGFMT_STORAGE, 0, nullptr, nullptr,
                              IID_IStorage, reinterpret_cast<void**>(&tree));
        if (SUCCEEDED(hr)) hr = created->LoadDocument(tree.Get());
    } else {
        std::string bytes;
        hr = ReadFileBytes(file, bytes);
        if (SUCCEEDED(hr)) created->SetDocument(std::move(bytes));
    }
    // The object is written out at once, so the container's storage can be reopened with OleLoad
    // even if no editor ever runs. SaveCompleted then makes that storage the kept one.
    if (SUCCEEDED(hr)) hr = created->Save(storage, FALSE);
    if (SUCCEEDED(hr)) hr = created->SaveCompleted(storage);
    if (FAILED(hr)) return hr;
    return Hand(created.Get(), iid, site, object);
}

HRESULT OleLoad(IStorage* storage, REFIID iid, IOleClientSite* site, void** object)
{
    if (!object) return E_POINTER;
    *object = nullptr;
    if (!storage) return E_INVALIDARG;
    STATSTG stat{};
    HRESULT hr = storage->Stat(&stat, STATFLAG_NONAME);
    if (FAILED(hr)) return hr;
    Server server;
    // The class stored by Save selects the server; a storage with no class or an unregistered one
    // ends here.
    if (!FindServerOfClass(stat.clsid, server)) return REGDB_E_CLASSNOTREG;
    ComPtr<EmbeddedObject> created;
    hr = EmbeddedObject::CreateInstance(nullptr, IID_IOleObject, reinterpret_cast<void**>(&created), server);
    if (SUCCEEDED(hr)) hr = created->Load(storage);
    if (FAILED(hr)) return hr;
    return Hand(created.Get(), iid, site, object);
}

// Writes only. The caller still has to call SaveCompleted, and until then the object remains
// dirty.
HRESULT OleSave(IPersistStorage* object, IStorage* storage, BOOL sameAsLoad)
{
    if (!object || !storage) return E_INVALIDARG;
    CLSID clsid{};
    HRESULT hr = object->GetClassID(&clsid);
    if (SUCCEEDED(hr)) hr = storage->SetClass(clsid);
    if (SUCCEEDED(hr)) hr = object->Save(storage, sameAsLoad);
    return hr;
}

namespace platform::ole::testing {

// Writes both directions of the lookup: the extension's key serves OleCreateFromFile, the class's
// key serves OleLoad. The extension is given without its dot.
void RegisterServer(const std::u16string& extension, const CLSID& clsid, const std::u16string& userType,
                    const std::u16string& contentStream, const std::u16string& windowClass)
{
    const std::u16string key = kClasses + u"." + extension + u"\\OleServer";
    WriteString(key, u"CLSID", platform::GuidToString(clsid));
    WriteString(key, u"UserType", userType);
    WriteString(key, u"ContentStream", contentStream);
    WriteString(key, u"WindowClass", windowClass);
    WriteString(kClasses + u"CLSID\\" + platform::GuidToString(clsid) + u"\\OleServer", u"Extension", extension);
}

void FailNextDoVerb(const std::u16string& extension, HRESULT result)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    // A second call before the verb runs replaces the planned result. The extension is compared
    // exactly, and objects made from a file carry it in lower case.
    g_failNextDoVerb[extension] = result;
}

// Hands out the oldest waiting editor, each one once. The condition is checked before sleeping, so
// an editor started before this call is found at once, and a wait of 0 only looks.
std::shared_ptr<Editor> WaitForEditor(DWORD milliseconds)
{
    std::unique_lock<std::mutex> lock(g_mutex);
    if (!g_editorStarted.wait_for(lock, std::chrono::milliseconds(milliseconds),
                                  [] { return !g_startedEditors.empty(); })) {
        return nullptr;
    }
    std::shared_ptr<Editor> editor = g_startedEditors.front();
    g_startedEditors.pop_front();
    return editor;
}

std::shared_ptr<Editor> WaitForEditor(DWORD milliseconds, const std::atomic<bool>& ended)
{
    // `ended` changes without a notice to this wait: it is looked at every few milliseconds.
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(milliseconds);
    std::unique_lock<std::mutex> lock(g_mutex);
    for (;;) {
        // Read before the wait, not after: an editor queued just before `ended` was set is still
        // found by the final look at the queue.
        const bool last = ended.load();
        // A limit of 25 ms is waited in slices of about 10, 10 and 5 ms. Once the deadline has
        // passed the slice is not positive, and the wait only checks the queue.
        const Clock::duration slice = std::min<Clock::duration>(deadline - Clock::now(), std::chrono::milliseconds(10));
        if (g_editorStarted.wait_for(lock, slice, [] { return !g_startedEditors.empty(); })) break;
        if (last || Clock::now() >= deadline) return nullptr;
    }
    std::shared_ptr<Editor> editor = g_startedEditors.front();
    g_startedEditors.pop_front();
    return editor;
}

}  // namespace platform::ole::testing
