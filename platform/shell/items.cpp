// Shell items and folders over the file system, the system image lists, icon-overlay handlers
// from the registry, and the record of change notifications.
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "platform/com_object.h"
#include "platform/com_ptr.h"
#include "platform/core_library.h"
#include "platform/registry.h"
#include "platform/resources.h"
#include "platform/shell.h"
#include "platform/shell_ext.h"
#include "platform/ui.h"

using platform::com::ComPtr;

namespace {

// SHGFI_ATTRIBUTES: a symbolic link is a link (whatever it points to), a folder a folder, anything
// else a stream; 0 when the path names nothing.
DWORD_PTR ItemAttributes(LPCWSTR path, SHFILEINFOW* info, UINT size)
{
    std::string native;
    if (!platform::Utf16ToUtf8(path, native) || native.empty()) return 0;
    struct stat st;
    // lstat looks at the link itself. With stat the S_ISLNK test could never hold, and a link
    // whose target is gone would be reported as missing.
    if (::lstat(native.c_str(), &st) != 0) return 0;
    DWORD attributes = SFGAO_FILESYSTEM;
    if (S_ISLNK(st.st_mode)) {
        attributes |= SFGAO_LINK | SFGAO_STREAM;
    } else if (S_ISDIR(st.st_mode)) {
        attributes |= SFGAO_FOLDER;
    } else {
        attributes |= SFGAO_STREAM;
    }
    if (info && size >= sizeof(SHFILEINFOW)) info->dwAttributes = attributes;
    return 1;
}

// An item list is a task-memory block holding the item's full path, NUL-terminated.
PIDLIST_RELATIVE NewItemList(const std::u16string& path)
{
    // The terminator is part of the block because PathOf finds the end of the path by it. The
    // block comes from the task allocator, so its owner releases it with CoTaskMemFree.
    std::size_t bytes = (path.size() + 1) * sizeof(char16_t);
    void* block = CoTaskMemAlloc(bytes);
    if (!block) return nullptr;
    std::memcpy(block, path.c_str(), bytes);
    return static_cast<PIDLIST_RELATIVE>(block);
}

// Writes the last component of the path, without its extension when the user's setting hides
// extensions. The path is treated as text and need not exist. With extensions hidden,
// "/a/notes.txt" gives "notes", while ".profile" stays whole because its only dot is at index 0.
DWORD_PTR DisplayName(LPCWSTR path, SHFILEINFOW* info, UINT size)
{
    if (!info || size < sizeof(SHFILEINFOW)) return 0;
    std::u16string name(path);
    // Without a slash rfind gives npos, and npos + 1 wraps to 0, so a bare name is kept whole.
    name = name.substr(name.rfind(u'/') + 1);
    SHELLFLAGSTATE settings{};
    SHGetSettings(&settings, SSF_SHOWEXTENSIONS);
    std::size_t dot = name.rfind(u'.');
    if (!settings.fShowExtensions && dot != std::u16string::npos && dot > 0) name.resize(dot);
    name.resize(std::min<std::size_t>(name.size(), MAX_PATH - 1));
    std::memcpy(info->szDisplayName, name.c_str(), (name.size() + 1) * sizeof(char16_t));
    return 1;
}

// An item list is read here as plain path text, not as a chain of sized entries, so it must be one
// that NewItemList made. A null list gives an empty path.
std::u16string PathOf(PCUIDLIST_RELATIVE item)
{
    return item ? std::u16string(reinterpret_cast<const char16_t*>(item)) : std::u16string();
}

// An absolute name replaces the folder, and a separator is added only where one is lacking: "/"
// and "etc" give "/etc", "/a" and "b" give "/a/b".
std::u16string Join(const std::u16string& folder, const std::u16string& name)
{
    if (!name.empty() && name.front() == u'/') return name;
    if (folder.empty() || folder.back() == u'/') return folder + name;
    return folder + u"/" + name;
}

std::u16string WithoutTrailingSeparators(std::u16string path)
{
    while (path.size() > 1 && path.back() == u'/') path.pop_back();
    return path;
}

// The registered handlers' classes, in sub-key name order (the registry's enumeration order).
std::vector<CLSID> OverlayHandlers()
{
    std::vector<CLSID> handlers;
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, platform::kShellIconOverlayIdentifiersKey, 0, KEY_READ, &key) !=
        ERROR_SUCCESS) {
        return handlers;
    }
    for (DWORD index = 0;; ++index) {
        char16_t name[256];
        DWORD length = 256;
        LSTATUS status = RegEnumKeyExW(key, index, name, &length, nullptr, nullptr, nullptr, nullptr);
        if (status == ERROR_NO_MORE_ITEMS) break;
        if (status != ERROR_SUCCESS) continue;
        char16_t text[64] = {};
        // The size offered to the registry leaves out the last unit of the zeroed array, so a
        // value stored without its terminator still ends in one when CLSIDFromString reads it.
        DWORD size = sizeof text - sizeof(char16_t), type = 0;
        CLSID clsid{};
        HKEY sub = nullptr;
        if (RegOpenKeyExW(key, name, 0, KEY_READ, &sub) != ERROR_SUCCESS) continue;
        if (RegQueryValueExW(sub, u"", nullptr, &type, reinterpret_cast<BYTE*>(text), &size) == ERROR_SUCCESS &&
            type == REG_SZ && SUCCEEDED(CLSIDFromString(text, &clsid))) {
            handlers.push_back(clsid);
        } else {
            handlers.push_back(GUID_NULL);  // keeps its place; cannot be created
        }
        RegCloseKey(sub);
    }
    RegCloseKey(key);
    return handlers;
}

// A folder is no more than its path: it holds no open directory, so each call looks at the file
// system anew. Item lists carry full paths, which is why BindToObject and GetOverlayIndex do not
// join them with path_.
class Folder : public platform::com::Object<Folder, IShellFolder, IShellIconOverlay> {
public:
    explicit Folder(std::u16string path) : path_(std::move(path)) {}

    STDMETHODIMP ParseDisplayName(HWND, IBindCtx*, LPWSTR displayName, ULONG* eaten, PIDLIST_RELATIVE* itemList,
                                  ULONG* attributes) override
    {
        if (!itemList) return E_POINTER;
        *itemList = nullptr;
        if (!displayName || !*displayName) return E_INVALIDARG;
        std::u16string path = WithoutTrailingSeparators(Join(path_, displayName));
        DWORD found = GetFileAttributesW(path.c_str());
        if (found == INVALID_FILE_ATTRIBUTES) return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
        *itemList = NewItemList(path);
        if (!*itemList) return E_OUTOFMEMORY;
        if (eaten) *eaten = static_cast<ULONG>(std::char_traits<char16_t>::length(displayName));
        if (attributes) *attributes = 0;
        return S_OK;
    }

    STDMETHODIMP BindToObject(PCUIDLIST_RELATIVE itemList, IBindCtx*, REFIID iid, void** out) override
    {
        if (!out) return E_POINTER;
        *out = nullptr;
        if (!itemList) return E_INVALIDARG;
        if (iid != IID_IShellFolder) return E_NOINTERFACE;
        std::u16string path = PathOf(itemList);
        DWORD found = GetFileAttributesW(path.c_str());
        if (found == INVALID_FILE_ATTRIBUTES || !(found & FILE_ATTRIBUTE_DIRECTORY)) return E_INVALIDARG;
        return Folder::CreateInstance(nullptr, iid, out, path);
    }

    // Gives the 1-based place of the first handler, in registry order, that claims the item. A
    // handler that cannot be created is passed over but still counted: if the second of three
    // fails and the third claims the item, the index is 3. Without a claim the result is S_FALSE
    // and *index keeps its old value.
    STDMETHODIMP GetOverlayIndex(PCUITEMID_CHILD item, int* index) override
    {
        if (!item || !index) return E_INVALIDARG;
        std::u16string path = PathOf(item);
        int position = 0;
        for (const CLSID& clsid : OverlayHandlers()) {
            ++position;
            ComPtr<IShellIconOverlayIdentifier> handler;
            if (FAILED(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IShellIconOverlayIdentifier,
                                        reinterpret_cast<void**>(&handler)))) {
                continue;
            }
            if (handler->IsMemberOf(path.c_str(), 0) == S_OK) {
                *index = position;
                return S_OK;
            }
        }
        return S_FALSE;
    }

private:
    std::u16string path_;
};

// Forwards to the CoTaskMem functions, so a block taken from either side can be released by the
// other. The item lists of ParseDisplayName are such blocks.
class TaskAllocator : public platform::com::Object<TaskAllocator, IMalloc> {
public:
    STDMETHODIMP_(void*) Alloc(SIZE_T size) override { return CoTaskMemAlloc(size); }
    STDMETHODIMP_(void*) Realloc(void* block, SIZE_T size) override { return CoTaskMemRealloc(block, size); }
    STDMETHODIMP_(void) Free(void* block) override { CoTaskMemFree(block); }
    STDMETHODIMP_(SIZE_T) GetSize(void*) override { return static_cast<SIZE_T>(-1); }
    STDMETHODIMP_(int) DidAlloc(void*) override { return -1; }
    STDMETHODIMP_(void) HeapMinimize() override {}
};

// The two system image lists: stand-in handles, never drawn.
struct ImageList {
    int size;
};
// The addresses of these two objects are the image list handles that SHGetFileInfoW returns, so
// they must live as long as the program.
ImageList g_smallIcons{16}, g_largeIcons{32};

// Guards the vector behind Changes(). That function hands out a bare reference and takes no lock
// itself, so a caller must hold this mutex for as long as it uses the reference.
std::mutex g_changeMutex;
std::vector<platform::ShellChange>& Changes()
{
    // Allocated once and not deleted, so a notification sent during static destruction still finds
    // a live vector.
    static auto* changes = new std::vector<platform::ShellChange>();
    return *changes;
}

}  // namespace

HRESULT SHGetDesktopFolder(IShellFolder** folder)
{
    if (!folder) return E_POINTER;
    return Folder::CreateInstance(nullptr, IID_IShellFolder, reinterpret_cast<void**>(folder), std::u16string(u"/"));
}

HRESULT SHGetMalloc(IMalloc** allocator)
{
    if (!allocator) return E_POINTER;
    return TaskAllocator::CreateInstance(nullptr, IID_IMalloc, reinterpret_cast<void**>(allocator));
}

// Creates the handlers in registry order and lets each go at the end of its turn. The first that
// fails ends the loop and its error is returned; with none registered the result is S_OK.
HRESULT SHLoadNonloadedIconOverlayIdentifiers()
{
    for (const CLSID& clsid : OverlayHandlers()) {
        ComPtr<IShellIconOverlayIdentifier> handler;
        HRESULT hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IShellIconOverlayIdentifier,
                                      reinterpret_cast<void**>(&handler));
        if (FAILED(hr)) return hr;
    }
    return S_OK;
}

namespace {

// The Start menu's e-mail entry is no file: its item list holds a name no path can have.
constexpr char16_t kStartMenuEmailItem[] = u"::StartMenu::E-mail";

void FillShellStrings(platform::ResourceTable& t)
{
    t.String(7025, u"E-mail");
}
void FillShell32Strings(platform::ResourceTable& t)
{
    t.String(9407, u"E-mail Program");
}
// The registration is a side effect of static initialization; the variable exists to make it run.
// Module name and string id must match what ItemNames asks SystemString for.
[[maybe_unused]] const bool g_explorerStrings = platform::RegisterSystemResources("explorer.exe", &FillShellStrings);
[[maybe_unused]] const bool g_shell32Strings = platform::RegisterSystemResources("shell32.dll", &FillShell32Strings);

// Cuts the text to capacity - 1 units so that the terminator fits. The capacity must be at least
// 1, since 0 - 1 would wrap to a huge length.
void CopyName(const std::u16string& text, WCHAR* out, std::size_t capacity)
{
    const std::size_t n = std::min(text.size(), capacity - 1);
    std::memcpy(out, text.data(), n * sizeof(char16_t));
    out[n] = u'\0';
}

std::u16string SystemString(const char16_t* module, UINT id)
{
    WCHAR text[260] = {};
    const int n = LoadStringW(LoadLibraryW(module), id, text, 260);
    return std::u16string(text, static_cast<std::size_t>(std::max(n, 0)));
}

DWORD_PTR ItemNames(LPCWSTR item, SHFILEINFOW* info, UINT size, UINT flags)
{
    if (!info || size < sizeof(SHFILEINFOW)) return 0;
    // Compared before the file look-up, because the attribute query below would reject a name that
    // is no path.
    if (std::u16string_view(item) == kStartMenuEmailItem) {
        if (flags & SHGFI_DISPLAYNAME) CopyName(SystemString(u"explorer.exe", 7025), info->szDisplayName, MAX_PATH);
        if (flags & SHGFI_TYPENAME) CopyName(SystemString(u"shell32.dll", 9407), info->szTypeName, 80);
        return 1;
    }
    if (GetFileAttributesW(item) == INVALID_FILE_ATTRIBUTES) return 0;
    if ((flags & SHGFI_DISPLAYNAME) && !DisplayName(item, info, size)) return 0;
    if (flags & SHGFI_TYPENAME) info->szTypeName[0] = u'\0';
    return 1;
}

}  // namespace

LPITEMIDLIST platform::NewStartMenuEmailItem()
{
    return NewItemList(kStartMenuEmailItem);
}

DWORD_PTR SHGetFileInfoW(LPCWSTR path, DWORD, SHFILEINFOW* info, UINT size, UINT flags)
{
    // An item list is path text, so the pointer can be handed on as it is. With SHGFI_PIDL and a
    // flag beyond the two name flags, none of the cases below matches and the result is 0.
    if (path && (flags & SHGFI_PIDL) && (flags & (SHGFI_DISPLAYNAME | SHGFI_TYPENAME)) &&
        !(flags & ~(SHGFI_PIDL | SHGFI_DISPLAYNAME | SHGFI_TYPENAME))) {
        return ItemNames(path, info, size, flags);
    }
    if (path && flags == SHGFI_ATTRIBUTES) return ItemAttributes(path, info, size);
    if (path && flags == (SHGFI_DISPLAYNAME | SHGFI_USEFILEATTRIBUTES)) return DisplayName(path, info, size);
    constexpr UINT kByAttributes =
        SHGFI_USEFILEATTRIBUTES | SHGFI_SYSICONINDEX | SHGFI_ICON | SHGFI_DISPLAYNAME | SHGFI_SMALLICON;
    // The file need not exist here: the index and the icon are the same for every path. The return
    // value is the image list when SHGFI_SYSICONINDEX is set, and otherwise just 1 for success.
    if (path && (flags & SHGFI_USEFILEATTRIBUTES) && (flags & (SHGFI_SYSICONINDEX | SHGFI_ICON)) &&
        !(flags & ~kByAttributes)) {
        if (!info || size < sizeof(SHFILEINFOW)) return 0;
        if ((flags & SHGFI_DISPLAYNAME) && !DisplayName(path, info, size)) return 0;
        info->iIcon = 0;
        if (flags & SHGFI_ICON) info->hIcon = LoadIconW(nullptr, IDI_APPLICATION);
        if (!(flags & SHGFI_SYSICONINDEX)) return 1;
        return reinterpret_cast<DWORD_PTR>((flags & SHGFI_SMALLICON) ? &g_smallIcons : &g_largeIcons);
    }
    if (!path || !(flags & SHGFI_SYSICONINDEX) || (flags & ~(SHGFI_SYSICONINDEX | SHGFI_SMALLICON)) != 0) return 0;
    if (GetFileAttributesW(path) == INVALID_FILE_ATTRIBUTES) return 0;
    if (info && size >= sizeof(SHFILEINFOW)) info->iIcon = 0;
    ImageList* list = (flags & SHGFI_SMALLICON) ? &g_smallIcons : &g_largeIcons;
    return reinterpret_cast<DWORD_PTR>(list);
}

// Fills in fShowExtensions alone, and only when the mask asks for it. A missing key, a missing
// value or one that is not a DWORD leaves `hide` at 0, so extensions are shown.
void SHGetSettings(SHELLFLAGSTATE* state, DWORD mask)
{
    if (!state || !(mask & SSF_SHOWEXTENSIONS)) return;
    HKEY key = nullptr;
    DWORD hide = 0, size = sizeof hide, type = 0;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Advanced", 0,
                      KEY_READ, &key) == ERROR_SUCCESS) {
        if (RegQueryValueExW(key, u"HideFileExt", nullptr, &type, reinterpret_cast<BYTE*>(&hide), &size) !=
                ERROR_SUCCESS ||
            type != REG_DWORD)
            hide = 0;
        RegCloseKey(key);
    }
    state->fShowExtensions = hide == 0 ? TRUE : FALSE;
}

void SHChangeNotify(LONG eventId, UINT flags, LPCVOID item1, LPCVOID item2)
{
    std::lock_guard<std::mutex> lock(g_changeMutex);
    // Records only whether each item was given: the pointers belong to the caller and may not
    // outlive the call.
    Changes().push_back({eventId, flags, item1 != nullptr, item2 != nullptr});
}

std::vector<platform::ShellChange> platform::ShellChangeNotifications()
{
    std::lock_guard<std::mutex> lock(g_changeMutex);
    return Changes();
}

void platform::ClearShellChangeNotifications()
{
    std::lock_guard<std::mutex> lock(g_changeMutex);
    Changes().clear();
}
