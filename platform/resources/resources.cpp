// Resource tables declared in source, found by module handle; resource functions and LoadString.
#include "platform/resources.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <set>

#include "platform/core_library.h"
#include "platform/core_string.h"

namespace fs = std::filesystem;

namespace platform {

// Text of the form "#" plus decimal digits becomes a number, so "#6" is the same id as the integer
// 6. "#" alone, "#12a" and "#70000" stay names. The range check sits inside the loop, so v stops
// growing as soon as it passes 0xFFFF and a long run of digits can't overflow it.
ResourceId::ResourceId(std::u16string_view text)
{
    if (!text.empty() && text[0] == u'#') {
        unsigned long v = 0;
        bool digits = text.size() > 1;
        for (std::size_t i = 1; i < text.size(); ++i) {
            if (text[i] < u'0' || text[i] > u'9') {
                digits = false;
                break;
            }
            v = v * 10 + (text[i] - u'0');
            if (v > 0xFFFF) {
                digits = false;
                break;
            }
        }
        if (digits) {
            number = static_cast<WORD>(v);
            return;
        }
    }
    // Names are stored in upper case, which makes lookups independent of the caller's case.
    name = platform::UpperCase(text);
}

ResourceId ResourceId::From(LPCWSTR idOrName)
{
    // A pointer with only its low 16 bits in use carries an integer id and must not be read as
    // text. Null passes this test too and becomes number 0.
    if (IS_INTRESOURCE(idOrName)) return ResourceId(static_cast<int>(reinterpret_cast<ULONG_PTR>(idOrName)));
    return ResourceId(std::u16string_view(idOrName));
}

// Strict ordering for the map lookups. An empty name is what marks an id as numeric, so the number
// counts only when both names are empty.
bool ResourceId::operator<(const ResourceId& other) const
{
    bool textA = !name.empty(), textB = !other.name.empty();
    if (textA != textB) return textB;  // numbers first
    if (textA) return name < other.name;
    return number < other.number;
}

namespace {

struct Registered {
    // Serves as the key by which the registration's destructor finds its entry again.
    const ResourceRegistration* owner;
    std::string path;  // canonical path of the module file
    bool program;      // the running program itself
    // Shared, so a table already handed out by ResourcesOf outlives the removal of its entry.
    std::shared_ptr<const ResourceTable> table;
};

// Guards both Registry() and SystemTables(); hold it for every access to either.
std::mutex g_mutex;
std::vector<Registered>& Registry()
{
    // Allocated once and never deleted, so registrations destroyed during program exit still find
    // a live vector.
    static auto* registry = new std::vector<Registered>();
    return *registry;
}

// The tables of system modules, which are no files: by module handle.
std::vector<std::pair<HMODULE, std::shared_ptr<const ResourceTable>>>& SystemTables()
{
    static auto* tables = new std::vector<std::pair<HMODULE, std::shared_ptr<const ResourceTable>>>();
    return *tables;
}

// A path that can't be resolved comes back unchanged, so a failure here still leaves something to
// compare and store.
std::string Canonical(const std::string& path)
{
    std::error_code ec;
    fs::path p = fs::canonical(path, ec);
    return ec ? path : p.string();
}

void* HandleOf(const Registered& r)
{
    // RTLD_NOLOAD only asks for a module that is already loaded: looking up resources must not
    // load a library, and an unloaded one gives null. The program itself is reached through a null
    // path. A successful dlopen adds a reference, which the dlclose below gives back.
    void* h = r.program ? dlopen(nullptr, RTLD_NOW) : dlopen(r.path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (h) dlclose(h);  // the handle stays what it is while the module is loaded
    return h;
}

}  // namespace

// The anchor is an address inside the registering module; dladdr turns it into the module's file.
// The table is filled before the lock is taken, so fill runs without g_mutex held.
ResourceRegistration::ResourceRegistration(const void* anchor, void (*fill)(ResourceTable&))
{
    table_ = std::make_shared<ResourceTable>();
    fill(*table_);
    Dl_info info{};
    std::string path;
    if (dladdr(anchor, &info) && info.dli_fname) path = info.dli_fname;
    std::string self = Canonical("/proc/self/exe");
    std::string canonical = path.empty() ? self : Canonical(path);
    // The entry counts as the program when no path is known, when both paths resolve to the same
    // file, or when the path has no slash. The last case covers a bare name such as "app", which
    // dladdr can report for a program started through PATH.
    bool program = path.empty() || canonical == self || path.find('/') == std::string::npos;
    std::lock_guard<std::mutex> lock(g_mutex);
    Registry().push_back(Registered{this, program ? self : canonical, program, table_});
}

ResourceRegistration::~ResourceRegistration()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    auto& r = Registry();
    r.erase(std::remove_if(r.begin(), r.end(), [this](const Registered& e) { return e.owner == this; }), r.end());
}

// The handle is resolved before locking, so SystemModuleHandle isn't called under g_mutex. The
// constant result allows the call to initialize a static variable.
bool RegisterSystemResources(const char* module, void (*fill)(ResourceTable&))
{
    auto table = std::make_shared<ResourceTable>();
    fill(*table);
    const HMODULE handle = SystemModuleHandle(module);
    std::lock_guard<std::mutex> lock(g_mutex);
    SystemTables().emplace_back(handle, std::move(table));
    return true;
}

// System tables are tried first, by their stored handle, then the registered modules. Returns null
// when neither has the module. If a module has several entries, the first one registered wins.
std::shared_ptr<const ResourceTable> ResourcesOf(HMODULE module)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    for (const auto& [handle, table] : SystemTables()) {
        if (module && handle == module) return table;
    }
    void* self = nullptr;
    // A null module means the running program, so it is replaced by the program's own handle
    // before the comparison.
    if (!module) {
        self = dlopen(nullptr, RTLD_NOW);
        dlclose(self);
        module = self;
    }
    for (const Registered& r : Registry()) {
        // The handle is asked for anew on each search, because a registered module is stored by
        // path and not by handle.
        if (HandleOf(r) == module) return r.table;
    }
    return nullptr;
}

// ---------------------------------------------------------------------------------------------
// ModuleResources
// ---------------------------------------------------------------------------------------------
std::vector<HINSTANCE> ModuleResources::Chain() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<HINSTANCE> chain = instances_;
    chain.push_back(self_);
    return chain;
}

HINSTANCE ModuleResources::GetResourceInstance() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return instances_.empty() ? self_ : instances_.front();
}

// Replaces only the front of the chain. With A, B in the list, setting C gives C, B and returns A;
// setting null or the own instance gives just B. Null is returned when the list was empty.
HINSTANCE ModuleResources::SetResourceInstance(HINSTANCE instance)
{
    std::lock_guard<std::mutex> lock(mutex_);
    HINSTANCE previous = instances_.empty() ? nullptr : instances_.front();
    if (!instances_.empty()) instances_.erase(instances_.begin());
    if (instance && instance != self_) instances_.insert(instances_.begin(), instance);
    return previous;
}

// Duplicates are kept, so an instance added twice has to be removed twice.
void ModuleResources::AddResourceInstance(HINSTANCE instance)
{
    if (!instance) return;
    std::lock_guard<std::mutex> lock(mutex_);
    instances_.insert(instances_.begin(), instance);
}

bool ModuleResources::RemoveResourceInstance(HINSTANCE instance)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // The search starts at the newest entry, so of several equal instances the one added last goes
    // first.
    auto it = std::find(instances_.begin(), instances_.end(), instance);
    if (it == instances_.end()) return false;
    instances_.erase(it);
    return true;
}

HINSTANCE ModuleResources::FindStringInstance(UINT id) const
{
    for (HINSTANCE h : Chain()) {
        auto t = ResourcesOf(h);
        if (!t) continue;
        auto it = t->strings.find(id);
        // An empty string counts as missing, and the search goes on to the next instance in the
        // chain.
        if (it != t->strings.end() && !it->second.empty()) return h;
    }
    return nullptr;
}

HINSTANCE ModuleResources::FindDialogInstance(ResourceId id) const
{
    for (HINSTANCE h : Chain()) {
        auto t = ResourcesOf(h);
        if (t && t->dialogs.count(id)) return h;
    }
    return nullptr;
}

std::u16string ModuleResources::LoadString(UINT id) const
{
    HINSTANCE h = FindStringInstance(id);
    if (!h) return {};
    // The table is looked up a second time by handle; if its registration has gone in the
    // meantime, the result is an empty string.
    auto t = ResourcesOf(h);
    return t ? t->strings.at(id) : std::u16string();
}

}  // namespace platform

// ---------------------------------------------------------------------------------------------
// Resource functions
// ---------------------------------------------------------------------------------------------
namespace {

enum class Kind { Data, Dialog, StringBlock, Icon };

struct ResourceHandle {
    // Keeps the table alive, and with it the memory that data points into.
    std::shared_ptr<const platform::ResourceTable> table;
    Kind kind = Kind::Data;
    // Also part of the identity that Issue compares. For a string block it holds the table's
    // address, and the contents are in built.
    const void* data = nullptr;
    DWORD size = 0;
    std::vector<BYTE> built;  // string blocks are laid out on first use
};

std::mutex g_handleMutex;
std::set<ResourceHandle*>& Handles()
{
    static auto* handles = new std::set<ResourceHandle*>();
    return *handles;
}

// Takes ownership of the candidate. If an equal handle exists, the candidate is deleted and the
// existing one returned. String blocks of one table share the same data pointer, so only their
// built bytes tell them apart.
ResourceHandle* Issue(std::unique_ptr<ResourceHandle> h)
{
    std::lock_guard<std::mutex> lock(g_handleMutex);
    // One handle per resource: a second find returns the same handle.
    for (ResourceHandle* existing : Handles()) {
        if (existing->table == h->table && existing->kind == h->kind && existing->data == h->data &&
            (h->kind != Kind::StringBlock || existing->built == h->built))
            return existing;
    }
    ResourceHandle* raw = h.release();
    Handles().insert(raw);
    return raw;
}

// Only the pointer value is looked up, so a foreign value is never dereferenced. The result can be
// used after the lock is released because issued handles are not removed from the set.
ResourceHandle* Valid(HRSRC resource)
{
    auto* h = reinterpret_cast<ResourceHandle*>(resource);
    std::lock_guard<std::mutex> lock(g_handleMutex);
    return Handles().count(h) ? h : nullptr;
}

}  // namespace

// The language argument is ignored. Each branch below fills in a candidate handle or sets the last
// error and returns null.
HRSRC FindResourceExW(HMODULE module, LPCWSTR type, LPCWSTR name, WORD)
{
    if (!type || !name) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto table = platform::ResourcesOf(module);
    if (!table) {
        SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
        return nullptr;
    }
    platform::ResourceId t = platform::ResourceId::From(type);
    platform::ResourceId n = platform::ResourceId::From(name);
    auto h = std::make_unique<ResourceHandle>();
    h->table = table;
    if (t == platform::ResourceId(5)) {  // RT_DIALOG
        auto it = table->dialogs.find(n);
        if (it == table->dialogs.end()) {
            SetLastError(table->dialogs.empty() ? ERROR_RESOURCE_TYPE_NOT_FOUND : ERROR_RESOURCE_NAME_NOT_FOUND);
            return nullptr;
        }
        h->kind = Kind::Dialog;
        h->data = &it->second;
        // The size of the DialogTemplate object in memory, which is what data points to.
        h->size = static_cast<DWORD>(sizeof(platform::DialogTemplate));
    } else if (t == platform::ResourceId(6)) {  // RT_STRING: block n holds ids 16(n-1) .. 16n-1
        // Blocks are numbered from 1 and have no names; block 0 would wrap around in the
        // subtraction below.
        if (!n.name.empty() || n.number == 0) {
            SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
            return nullptr;
        }
        // Block 7 starts at (7 - 1) * 16 = 96 and so covers ids 96 to 111.
        UINT first = (static_cast<UINT>(n.number) - 1) * 16;
        bool any = false;
        for (UINT k = 0; k < 16; ++k) {
            auto it = table->strings.find(first + k);
            std::u16string s = it == table->strings.end() ? std::u16string() : it->second;
            if (!s.empty()) any = true;
            // Each string is a 16-bit length followed by its units, low byte first, without a
            // terminator: "Hi" becomes 02 00 48 00 69 00. A missing id still writes a zero length,
            // since readers find a string by skipping the ones before it. The length is capped at
            // what 16 bits can hold.
            WORD len = static_cast<WORD>(std::min<std::size_t>(s.size(), 0xFFFF));
            h->built.push_back(static_cast<BYTE>(len & 0xFF));
            h->built.push_back(static_cast<BYTE>(len >> 8));
            for (std::size_t c = 0; c < len; ++c) {
                h->built.push_back(static_cast<BYTE>(s[c] & 0xFF));
                h->built.push_back(static_cast<BYTE>(s[c] >> 8));
            }
        }
        if (!any) {
            SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
            return nullptr;
        }
        h->kind = Kind::StringBlock;
        h->data = table.get();
        h->size = static_cast<DWORD>(h->built.size());
    } else if (t == platform::ResourceId(14) || t == platform::ResourceId(3)) {  // icons
        auto it = table->icons.find(n);
        if (it == table->icons.end()) {
            SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
            return nullptr;
        }
        h->kind = Kind::Icon;
        h->data = &it->second;
        h->size = static_cast<DWORD>(it->second.size() * sizeof(char16_t));
    } else {
        auto it = table->data.find({t, n});
        if (it == table->data.end()) {
            // The map is keyed by type and name together, so a scan is needed to tell an unknown
            // type from an unknown name.
            bool typeKnown =
                std::any_of(table->data.begin(), table->data.end(), [&](const auto& e) { return e.first.first == t; });
            SetLastError(typeKnown ? ERROR_RESOURCE_NAME_NOT_FOUND : ERROR_RESOURCE_TYPE_NOT_FOUND);
            return nullptr;
        }
        h->kind = Kind::Data;
        h->data = it->second.data();
        h->size = static_cast<DWORD>(it->second.size());
    }
    return reinterpret_cast<HRSRC>(Issue(std::move(h)));
}

HRSRC FindResourceW(HMODULE module, LPCWSTR name, LPCWSTR type)
{
    // The two functions take type and name in opposite order.
    return FindResourceExW(module, type, name, 0);
}

HRSRC FindResourceA(HMODULE module, LPCSTR name, LPCSTR type)
{
    // Integer ids, null included, are passed on untouched below; only real text is converted. Both
    // strings must live until the call returns, because their c_str() pointers are handed over.
    std::u16string n = IS_INTRESOURCE(name) ? std::u16string() : platform::U16(name ? name : "");
    std::u16string t = IS_INTRESOURCE(type) ? std::u16string() : platform::U16(type ? type : "");
    return FindResourceExW(module, IS_INTRESOURCE(type) ? reinterpret_cast<LPCWSTR>(type) : t.c_str(),
                           IS_INTRESOURCE(name) ? reinterpret_cast<LPCWSTR>(name) : n.c_str(), 0);
}

HGLOBAL LoadResource(HMODULE, HRSRC resource)
{
    ResourceHandle* h = Valid(resource);
    if (!h) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    // A string block is served from the handle's own bytes, which stay unchanged once the handle
    // has been issued.
    if (h->kind == Kind::StringBlock) return h->built.data();
    return const_cast<void*>(h->data);
}

LPVOID LockResource(HGLOBAL resource)
{
    // LoadResource already returns the address of the data, so there is nothing left to do.
    return resource;
}

DWORD SizeofResource(HMODULE, HRSRC resource)
{
    ResourceHandle* h = Valid(resource);
    if (!h) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    return h->size;
}

BOOL FreeResource(HGLOBAL)
{
    return FALSE;  // resources live as long as their module, as on the system
}

int LoadStringW(HINSTANCE instance, UINT id, LPWSTR buffer, int size)
{
    if (!buffer) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    auto table = platform::ResourcesOf(instance);
    const std::u16string* text = nullptr;
    if (table) {
        auto it = table->strings.find(id);
        // An empty string is treated like a missing one, so a result of 0 without a bad argument
        // means not found.
        if (it != table->strings.end() && !it->second.empty()) text = &it->second;
    }
    // With size 0, buffer is really the address of a pointer that receives the text in place. The
    // returned length is needed to read it.
    if (size == 0) {
        // The read-only form: the string stays valid while its module is loaded.
        *reinterpret_cast<LPCWSTR*>(buffer) = text ? text->data() : nullptr;
        if (!text) SetLastError(table ? ERROR_RESOURCE_NAME_NOT_FOUND : ERROR_RESOURCE_TYPE_NOT_FOUND);
        return text ? static_cast<int>(text->size()) : 0;
    }
    if (size < 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if (!text) {
        buffer[0] = 0;
        SetLastError(table ? ERROR_RESOURCE_NAME_NOT_FOUND : ERROR_RESOURCE_TYPE_NOT_FOUND);
        return 0;
    }
    // One unit is kept for the terminator: "Hello" with size 4 copies "Hel" and returns 3. Size 1
    // gives an empty string.
    int n = std::min<int>(static_cast<int>(text->size()), size - 1);
    std::memcpy(buffer, text->data(), static_cast<std::size_t>(n) * sizeof(char16_t));
    buffer[n] = 0;
    return n;
}

int LoadStringA(HINSTANCE instance, UINT id, LPSTR buffer, int size)
{
    if (!buffer || size <= 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    LPCWSTR text = nullptr;
    // Uses the read-only form to reach the full text without a temporary buffer. On failure
    // LoadStringW has already set the last error.
    int length = LoadStringW(instance, id, reinterpret_cast<LPWSTR>(&text), 0);
    if (length == 0) {
        buffer[0] = 0;
        return 0;
    }
    // Character by character, so that a cut never splits a multi-byte character.
    int written = 0;
    for (int i = 0; i < length; ++i) {
        // A high surrogate is converted together with the unit after it, as half a pair has no
        // meaning alone. The index then skips the second unit at the end of the loop.
        int units = (i + 1 < length && text[i] >= 0xD800 && text[i] <= 0xDBFF) ? 2 : 1;
        char bytes[8];
        int n = WideCharToMultiByte(0, 0, text + i, units, bytes, sizeof bytes, nullptr, nullptr);
        // One byte is reserved for the terminator. With size 4 and 2 bytes written, a character of
        // 3 bytes doesn't fit (2 + 3 > 3), so the text ends before it.
        if (n <= 0 || written + n > size - 1) break;
        std::memcpy(buffer + written, bytes, static_cast<std::size_t>(n));
        written += n;
        i += units - 1;
    }
    buffer[written] = 0;
    return written;
}
