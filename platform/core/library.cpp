/*
 * Serves the Windows module calls (load, free, look up a symbol, name a module) on top of dlopen.
 * A name is tried first against the system modules, which are in-process tables of functions, and
 * then against files on disk. A loaded file is entered in a table keyed by its dlopen handle,
 * which decides when its DllMain hears of process attach and detach. Loading, freeing and exit
 * share that table under g_mutex, while the system modules have a lock of their own. Handles of
 * both kinds travel as HMODULE, so calls that take one first ask whether it is a system module.
 */
#include "platform/core_library.h"

#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/core_errors.h"
#include "platform/core_root.h"
#include "platform/core_string.h"
#include "platform/kernel.h"

namespace fs = std::filesystem;

namespace {

using DllMainFn = BOOL (*)(HINSTANCE, DWORD, LPVOID);

// Our own count of LoadLibrary references per library, so that DllMain runs once on the first
// load and once on the last free, whatever dlopen's own count says.
struct Loaded {
    // Moves in step with dlopen's count: each reference counted here is paired with one dlopen
    // reference, and FreeLibrary gives back both. Raising one without the other would unload the
    // library too early or keep it mapped after its detach.
    std::size_t refs = 0;
    std::string path;
    std::uint64_t order = 0;  // when the library arrived: detach at exit runs last loaded first
    DllMainFn main = nullptr;
    DWORD loader = 0;  // the thread that loaded it had its process attach instead of a thread attach
};
// Recursive because DllMain runs with it held in Attach and FreeLibrary, and may itself load or
// free another library on the same thread.
std::recursive_mutex g_mutex;
std::uint64_t g_loads = 0;
bool g_exiting = false;  // guarded by g_mutex; set once the exit's detach has begun
// Libraries with an entry that are loaded now: threads that get a queue while there are none (most
// processes) never take the loader's lock for their thread attach.
std::atomic<int> g_withEntry{0};
std::map<void*, Loaded>& Table()
{
    // A map also keeps references to its entries valid while others are inserted, which Attach
    // relies on when a DllMain loads further libraries.
    static auto* table = new std::map<void*, Loaded>();  // lives until exit: libraries outlive statics
    return *table;
}

// System modules: named tables of platform functions. A module's handle is the address of its
// table entry, which lives as long as the process.
struct SystemModule {
    std::string name;
    std::map<std::string, FARPROC> exports;
};
std::map<std::string, SystemModule>& SystemModules()
{
    static auto* modules = new std::map<std::string, SystemModule>();
    return *modules;
}
// Not recursive, and taken inside the helpers themselves, so a caller must not hold it when it
// calls FindSystemModule or AsSystemModule. No code under it takes g_mutex, so it may be taken
// while g_mutex is held.
std::mutex g_systemMutex;

std::string SystemKey(std::string name)
{
    // "KERNEL32.DLL", "kernel32.dll" and "Kernel32" all give the key "kernel32". A name that is
    // just ".dll" keeps its four characters rather than becoming empty.
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".dll") == 0) name.resize(name.size() - 4);
    return name;
}

// Keys that lookup by name passes over. Hiding leaves the module's table in place: a handle
// already held still resolves through AsSystemModule, and showing the module again brings back the
// same handle.
std::set<std::string>& HiddenSystemModules()
{
    static auto* hidden = new std::set<std::string>();
    return *hidden;
}

SystemModule* FindSystemModule(const std::string& name)
{
    // A name with a folder means a file, so it never matches a system module.
    if (name.find('/') != std::string::npos) return nullptr;
    std::lock_guard<std::mutex> lock(g_systemMutex);
    std::string key = SystemKey(name);
    if (HiddenSystemModules().count(key)) return nullptr;
    auto it = SystemModules().find(key);
    return it == SystemModules().end() ? nullptr : &it->second;
}

SystemModule* AsSystemModule(HMODULE module)
{
    std::lock_guard<std::mutex> lock(g_systemMutex);
    // Compares addresses only and never reads through the handle, so a null handle or a dlopen
    // handle can be passed in and simply finds no match.
    for (auto& [key, m] : SystemModules()) {
        if (static_cast<void*>(&m) == module) return &m;
    }
    return nullptr;
}

std::string ProgramFolder()
{
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    return ec ? std::string() : exe.parent_path().string();
}

// Lists the paths to try, in order. "foo.dll" also stands for "foo.so", and the spelling given
// comes first. A name with a slash is used as it is; a bare name is looked for in the program's
// folder and then in those of KR_LIBRARY_PATH, with both spellings tried in one folder before the
// next.
std::vector<std::string> Candidates(const std::string& name)
{
    std::vector<std::string> names{name};
    if (name.size() > 4 && strcasecmp(name.c_str() + name.size() - 4, ".dll") == 0) {
        names.push_back(name.substr(0, name.size() - 4) + ".so");
    }
    std::vector<std::string> out;
    if (name.find('/') != std::string::npos) {
        for (auto& n : names) out.push_back(n);
        return out;
    }
    std::vector<std::string> folders;
    if (std::string f = ProgramFolder(); !f.empty()) folders.push_back(f);
    if (const char* env = std::getenv("KR_LIBRARY_PATH")) {
        std::string s(env);
        std::size_t start = 0;
        // Splits at colons and skips empty parts: "/a::/b" gives "/a" and "/b". At the last part
        // `end` is the string's size, so `start` becomes one more than the size and the loop ends.
        while (start <= s.size()) {
            std::size_t end = s.find(':', start);
            if (end == std::string::npos) end = s.size();
            if (end > start) folders.push_back(s.substr(start, end - start));
            start = end + 1;
        }
    }
    for (auto& folder : folders) {
        for (auto& n : names) out.push_back(folder + "/" + n);
    }
    return out;
}

std::string PathOf(void* handle)
{
    link_map* map = nullptr;
    // The link map's name is empty for the main program, which is why the executable's own path is
    // the fallback.
    if (dlinfo(handle, RTLD_DI_LINKMAP, &map) == 0 && map && map->l_name && *map->l_name) return map->l_name;
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    return ec ? std::string() : exe.string();
}

// At normal process exit every library still loaded gets DLL_PROCESS_DETACH, the last loaded
// first, with a non-null reserved argument as the system passes it at termination.
void DetachAllAtExit()
{
    std::vector<std::pair<void*, DllMainFn>> order;
    {
        std::lock_guard<std::recursive_mutex> lock(g_mutex);
        // Set under the lock that FreeLibrary takes, so from here on FreeLibrary unloads nothing
        // and the handles and entry points gathered below stay mapped while they are called.
        g_exiting = true;
        std::vector<std::pair<std::uint64_t, std::pair<void*, DllMainFn>>> loaded;
        for (auto& [handle, entry] : Table()) {
            if (entry.refs > 0 && entry.main) loaded.push_back({entry.order, {handle, entry.main}});
        }
        // Highest order first: if A (1) loaded B (2) from its attach, B is detached before A and
        // A's code can still count on it until then.
        std::sort(loaded.begin(), loaded.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
        for (auto& item : loaded) order.push_back(item.second);
    }
    // Only its address matters: a non-null last argument tells DllMain that the process is ending,
    // where FreeLibrary passes null.
    static int terminating = 1;
    for (auto& [handle, main] : order) main(static_cast<HINSTANCE>(handle), DLL_PROCESS_DETACH, &terminating);
}

// Enters a library in the table (with g_mutex held) and runs its process attach when this is its
// first reference; false when the attach refused.
bool Attach(void* handle, const std::string& path)
{
    // A static initialiser, so the exit handler is registered once, at the first library entered,
    // however many follow.
    static const bool registered = (std::atexit(&DetachAllAtExit), true);
    (void)registered;
    Loaded& entry = Table()[handle];
    // Counted before DllMain runs: a library that loads itself again from its own attach finds a
    // count of 1 and gets no second attach.
    if (entry.refs++ != 0) return true;
    entry.path = path;
    // Numbered before DllMain as well, so libraries loaded from inside the attach get higher
    // numbers than this one.
    entry.order = ++g_loads;
    entry.main = reinterpret_cast<DllMainFn>(dlsym(handle, "DllMain"));
    entry.loader = GetCurrentThreadId();
    if (entry.main && !entry.main(static_cast<HINSTANCE>(handle), DLL_PROCESS_ATTACH, nullptr)) {
        // A refused attach leaves no trace in the table and gets no detach call; dropping the
        // dlopen reference is left to the caller.
        Table().erase(handle);
        return false;
    }
    if (entry.main) ++g_withEntry;
    return true;
}

HMODULE Load(const std::string& name)
{
    if (name.empty()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // System modules win over files of the same name, and cost no reference count.
    if (SystemModule* system = FindSystemModule(name)) return system;
    std::lock_guard<std::recursive_mutex> lock(g_mutex);
    // The error reported if no candidate loads. It turns into ERROR_BAD_FORMAT once a file was
    // found that dlopen would not take, even though the later candidates are still tried.
    DWORD error = ERROR_MOD_NOT_FOUND;
    for (const std::string& candidate : Candidates(name)) {
        std::error_code ec;
        if (!fs::is_regular_file(candidate, ec)) continue;
        void* handle = dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle) {
            error = ERROR_BAD_FORMAT;
            continue;
        }
        // Reached on every load, also of a library already in: dlopen then returns the same handle
        // and Attach only adds a reference. A refusal ends the search instead of moving on to the
        // next candidate.
        if (!Attach(handle, PathOf(handle))) {
            dlclose(handle);
            SetLastError(ERROR_DLL_INIT_FAILED);
            return nullptr;
        }
        return handle;
    }
    SetLastError(error);
    return nullptr;
}

// Copies a path out under the rules of GetModuleFileName. With "abc", a size of 4 stores it all
// and returns 3 with ERROR_SUCCESS; a size of 3 stores "ab" and the terminator and also returns 3,
// so only the last error tells the two apart.
template <typename Ch>
DWORD CopyOut(const std::basic_string<Ch>& text, Ch* buffer, DWORD size)
{
    if (!buffer || size == 0) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    if (text.size() + 1 > size) {
        std::memcpy(buffer, text.data(), (size - 1) * sizeof(Ch));
        buffer[size - 1] = 0;
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return size;
    }
    std::memcpy(buffer, text.data(), text.size() * sizeof(Ch));
    buffer[text.size()] = 0;
    SetLastError(ERROR_SUCCESS);
    return static_cast<DWORD>(text.size());
}

std::string ModulePath(HMODULE module)
{
    if (AsSystemModule(module)) {
        // A system module is served by the platform library itself.
        Dl_info info{};
        if (dladdr(reinterpret_cast<void*>(&ProgramFolder), &info) && info.dli_fname) return info.dli_fname;
        return {};
    }
    if (!module) {
        std::error_code ec;
        fs::path exe = fs::read_symlink("/proc/self/exe", ec);
        return ec ? std::string() : exe.string();
    }
    std::lock_guard<std::recursive_mutex> lock(g_mutex);
    // The path noted at attach is preferred; a handle the table does not hold is asked of the
    // dynamic linker.
    auto it = Table().find(module);
    if (it != Table().end()) return it->second.path;
    return PathOf(module);
}

}  // namespace

namespace platform {

// Brings a library that the dynamic linker has already mapped, for instance one linked to the
// program, under the same attach and detach rules as a loaded one. `address` is any address inside
// it.
HMODULE AttachLinkedLibrary(const void* address)
{
    Dl_info info{};
    if (!address || !dladdr(address, &info) || !info.dli_fname) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    // RTLD_NOLOAD maps nothing new, but it does take a reference. That reference becomes the one
    // paired with the new table entry, or is given back below when the library is already known.
    void* handle = dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD);
    if (!handle) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    std::lock_guard<std::recursive_mutex> lock(g_mutex);
    if (Table().count(handle)) {
        dlclose(handle);  // already known: nothing more to announce
        return handle;
    }
    if (!Attach(handle, PathOf(handle))) {
        dlclose(handle);
        SetLastError(ERROR_DLL_INIT_FAILED);
        return nullptr;
    }
    return handle;
}

void NotifyThreadAttach()
{
    if (g_withEntry.load() == 0) return;
    std::vector<std::pair<void*, DllMainFn>> loaded;
    {
        std::lock_guard<std::recursive_mutex> lock(g_mutex);
        if (g_exiting) return;
        DWORD self = GetCurrentThreadId();
        for (auto& [handle, entry] : Table()) {
            // The thread that loaded a library had its process attach, so it gets no thread attach
            // from that library.
            if (entry.refs > 0 && entry.main && entry.loader != self) loaded.push_back({handle, entry.main});
        }
    }
    for (auto& [handle, main] : loaded) main(static_cast<HINSTANCE>(handle), DLL_THREAD_ATTACH, nullptr);
}

void HideSystemModule(const char* module, bool hidden)
{
    std::lock_guard<std::mutex> lock(g_systemMutex);
    if (hidden) {
        HiddenSystemModules().insert(SystemKey(module));
    } else {
        HiddenSystemModules().erase(SystemKey(module));
    }
}

HMODULE SystemModuleHandle(const char* module)
{
    std::lock_guard<std::mutex> lock(g_systemMutex);
    // Creates the module when it is not there yet, so a handle can be had before any function is
    // registered. Hiding is not consulted here.
    SystemModule& m = SystemModules()[SystemKey(module)];
    if (m.name.empty()) m.name = module;
    return &m;
}

bool RegisterSystemExport(const char* module, const char* name, FARPROC function)
{
    if (!module || !name || !function) return false;
    std::lock_guard<std::mutex> lock(g_systemMutex);
    SystemModule& m = SystemModules()[SystemKey(module)];
    if (m.name.empty()) m.name = module;
    // A later registration under the same name replaces the earlier one.
    m.exports[name] = function;
    return true;
}

}  // namespace platform

HMODULE LoadLibraryA(LPCSTR name)
{
    if (!name) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return Load(name);
}

HMODULE LoadLibraryW(LPCWSTR name)
{
    return LoadLibraryExW(name, nullptr, 0);
}

HMODULE LoadLibraryExW(LPCWSTR name, HANDLE reserved, DWORD flags)
{
    // As on Windows, the second parameter has to be null.
    if (!name || reserved) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::string narrow;
    if (!platform::Utf16ToUtf8(name, narrow)) {
        SetLastError(ERROR_NO_UNICODE_TRANSLATION);
        return nullptr;
    }
    // Restricts the search to the system modules: a file of that name is not considered. No other
    // flag has an effect here.
    if (flags & LOAD_LIBRARY_SEARCH_SYSTEM32) {
        if (SystemModule* system = FindSystemModule(narrow)) return system;
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    return Load(narrow);
}

UINT GetSystemDirectoryW(LPWSTR buffer, UINT size)
{
    std::string folder;
    // Only an absolute path is accepted from the environment; otherwise the folder is "system"
    // under the platform root.
    if (const char* env = std::getenv("KR_SYSTEM_DIR"); env && env[0] == '/') {
        folder = env;
    } else {
        std::filesystem::path root;
        if (platform::GetPlatformRoot(&root) != ERROR_SUCCESS) return 0;
        folder = (root / "system").string();
    }
    std::u16string wide = platform::U16(folder);
    if (wide.empty()) return 0;
    // Two meanings of the result: for a path of 9 characters, a buffer below 10 gets nothing and
    // the call returns 10, the size needed with the terminator; a larger one is filled and the
    // call returns 9.
    if (!buffer || size < wide.size() + 1) return static_cast<UINT>(wide.size() + 1);
    std::memcpy(buffer, wide.c_str(), (wide.size() + 1) * sizeof(char16_t));
    return static_cast<UINT>(wide.size());
}

BOOL FreeLibrary(HMODULE module)
{
    if (!module) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (AsSystemModule(module)) return TRUE;  // system modules stay for the life of the process
    std::lock_guard<std::recursive_mutex> lock(g_mutex);
    if (g_exiting) return TRUE;  // every library has had its detach: nothing is unloaded any more
    auto it = Table().find(module);
    if (it == Table().end()) {
        // Not ours (a handle from GetModuleHandleExW without a count): only dlopen's count drops.
        return dlclose(module) == 0 ? TRUE : FALSE;
    }
    // The last reference runs the detach while the code is still mapped; dlclose has to come after
    // it. Earlier frees only lower the two counts.
    if (--it->second.refs == 0) {
        if (DllMainFn fn = it->second.main) {
            --g_withEntry;
            fn(static_cast<HINSTANCE>(module), DLL_PROCESS_DETACH, nullptr);
        }
        Table().erase(module);
    }
    dlclose(module);
    return TRUE;
}

FARPROC GetProcAddress(HMODULE module, LPCSTR name)
{
    if (!name) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    if (SystemModule* system = AsSystemModule(module)) {
        FARPROC fn = nullptr;
        if (!IS_INTRESOURCE(name)) {
            std::lock_guard<std::mutex> lock(g_systemMutex);
            auto it = system->exports.find(name);
            if (it != system->exports.end()) fn = it->second;
        }
        if (!fn) SetLastError(ERROR_PROC_NOT_FOUND);
        return fn;
    }
    void* handle = module ? module : dlopen(nullptr, RTLD_NOW);
    void* sym = nullptr;
    // A name whose value is a small integer is an ordinal, not a pointer to text. Ordinal 7 is
    // looked up as the symbol "PlatformOrdinal_7", a variable that holds the function's address,
    // hence the extra read through `slot`.
    if (IS_INTRESOURCE(name)) {
        std::string symbol = "PlatformOrdinal_" + std::to_string(reinterpret_cast<ULONG_PTR>(name));
        if (void* slot = dlsym(handle, symbol.c_str())) sym = *static_cast<void* const*>(slot);
    } else {
        sym = dlsym(handle, name);
    }
    // Gives back the reference taken above for a null module. The main program stays mapped, so
    // `sym` remains good.
    if (!module) dlclose(handle);
    if (!sym) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    return reinterpret_cast<FARPROC>(sym);
}

DWORD GetModuleFileNameW(HMODULE module, LPWSTR buffer, DWORD size)
{
    std::string path = ModulePath(module);
    std::u16string wide;
    if (path.empty() || !platform::Utf8ToUtf16(path, wide)) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return 0;
    }
    return CopyOut(wide, buffer, size);
}

DWORD GetModuleFileNameA(HMODULE module, LPSTR buffer, DWORD size)
{
    std::string path = ModulePath(module);
    if (path.empty()) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return 0;
    }
    return CopyOut(path, buffer, size);
}

// Finds a module without adding a reference: system modules first, then the table, then whatever
// else the dynamic linker has mapped. The handle is good only for as long as something else keeps
// the library loaded.
HMODULE GetModuleHandleW(LPCWSTR name)
{
    if (!name) {
        void* self = dlopen(nullptr, RTLD_NOW);
        dlclose(self);
        return self;
    }
    std::string narrow;
    if (!platform::Utf16ToUtf8(name, narrow)) {
        SetLastError(ERROR_NO_UNICODE_TRANSLATION);
        return nullptr;
    }
    if (SystemModule* system = FindSystemModule(narrow)) return system;
    std::lock_guard<std::recursive_mutex> lock(g_mutex);
    for (auto& item : Table()) {
        // Named references rather than a structured binding: lambdas may not capture bindings in C++20.
        const auto& handle = item.first;
        const auto& entry = item.second;
        fs::path p(entry.path);
        std::string file = p.filename().string();
        auto same = [&](const std::string& n) { return entry.path == n || strcasecmp(file.c_str(), n.c_str()) == 0; };
        // Candidates is used here just for its spellings, and its folders are stripped again:
        // "foo.dll" matches a loaded "foo.so", whatever the case. A name given with a folder must
        // also equal the recorded path exactly.
        for (const std::string& n : Candidates(fs::path(narrow).filename().string())) {
            if (same(fs::path(n).filename().string()) &&
                (narrow.find('/') == std::string::npos || entry.path == narrow))
                return handle;
        }
    }
    // Libraries loaded at start-up or by dlopen directly are found too.
    struct Search {
        std::vector<std::string> names;
        std::string found;
    } search;
    for (const std::string& n : Candidates(fs::path(narrow).filename().string()))
        search.names.push_back(fs::path(n).filename().string());
    bool withFolder = narrow.find('/') != std::string::npos;
    // With a folder only the exact path counts, so the other spelling is dropped.
    if (withFolder) search.names = {narrow};
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* data) -> int {
            auto* s = static_cast<Search*>(data);
            // The main program is listed with an empty name and is passed over. Returning 0 goes
            // on to the next library, and 1 stops the walk.
            if (!info->dlpi_name || !*info->dlpi_name) return 0;
            std::string path = info->dlpi_name;
            std::string file = fs::path(path).filename().string();
            for (const auto& n : s->names) {
                if (path == n || (n.find('/') == std::string::npos && strcasecmp(file.c_str(), n.c_str()) == 0)) {
                    s->found = path;
                    return 1;
                }
            }
            return 0;
        },
        &search);
    if (!search.found.empty()) {
        if (void* h = dlopen(search.found.c_str(), RTLD_NOW | RTLD_NOLOAD)) {
            dlclose(h);  // the handle stays valid while the library is loaded; no reference is kept
            return h;
        }
    }
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
}

BOOL GetModuleHandleExW(DWORD flags, LPCWSTR name, HMODULE* module)
{
    if (!module) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *module = nullptr;
    // With this flag `name` is not text but an address inside the module wanted.
    if (flags & GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS) {
        Dl_info info{};
        if (!dladdr(static_cast<const void*>(name), &info) || !info.dli_fname) {
            SetLastError(ERROR_MOD_NOT_FOUND);
            return FALSE;
        }
        void* handle = dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD);
        if (!handle) {
            SetLastError(ERROR_MOD_NOT_FOUND);
            return FALSE;
        }
        std::lock_guard<std::recursive_mutex> lock(g_mutex);
        auto it = Table().find(handle);
        // The dlopen above already took a reference. It is either given back, or matched in the
        // table so that a later FreeLibrary lowers both counts; for a library outside the table it
        // stands alone, and FreeLibrary drops it with a plain dlclose.
        if (flags & GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT) {
            dlclose(handle);
        } else if (it != Table().end()) {
            ++it->second.refs;
        }
        *module = handle;
        return TRUE;
    }
    HMODULE h = GetModuleHandleW(name);
    if (!h) return FALSE;
    // The program itself (a null name) and system modules are not counted.
    if (name && !(flags & GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT) && !AsSystemModule(h)) {
        std::lock_guard<std::recursive_mutex> lock(g_mutex);
        auto it = Table().find(h);
        std::string path = it != Table().end() ? it->second.path : PathOf(h);
        dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);  // the reference the caller's FreeLibrary drops
        if (it != Table().end()) ++it->second.refs;
    }
    *module = h;
    return TRUE;
}

// Core functions that callers may look up at run time.
PLATFORM_SYSTEM_EXPORT("kernel32.dll", GetLastError);
PLATFORM_SYSTEM_EXPORT("kernel32.dll", SetLastError);
PLATFORM_SYSTEM_EXPORT("kernel32.dll", MultiByteToWideChar);
PLATFORM_SYSTEM_EXPORT("kernel32.dll", WideCharToMultiByte);
PLATFORM_SYSTEM_EXPORT("kernel32.dll", LoadLibraryW);
PLATFORM_SYSTEM_EXPORT("kernel32.dll", LoadLibraryA);
PLATFORM_SYSTEM_EXPORT("kernel32.dll", LoadLibraryExW);
PLATFORM_SYSTEM_EXPORT("kernel32.dll", FreeLibrary);
PLATFORM_SYSTEM_EXPORT("kernel32.dll", GetProcAddress);
PLATFORM_SYSTEM_EXPORT("kernel32.dll", GetModuleFileNameW);
PLATFORM_SYSTEM_EXPORT("kernel32.dll", GetModuleHandleW);

namespace platform {

// Gives the module that holds an address without leaving a reference behind, and falls back on the
// program's handle when none is found.
HMODULE ModuleOfAddress(const void* address)
{
    HMODULE self = nullptr;
    // An address the library table does not know lies in the program itself.
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            reinterpret_cast<LPCWSTR>(address), &self) ||
        !self)
        return GetModuleHandleW(nullptr);
    WCHAR own[4096], program[4096];
    DWORD n = GetModuleFileNameW(self, own, 4096);
    DWORD m = GetModuleFileNameW(nullptr, program, 4096);
    // Compared by file path: a module whose path is the program's own is answered with the handle
    // GetModuleHandleW(nullptr) gives, so callers see one handle for the program.
    if (n && n == m && std::u16string_view(own, n) == std::u16string_view(program, m)) return GetModuleHandleW(nullptr);
    return self;
}

}  // namespace platform
