/*
 * Plays the host side of COM shell extensions: class ids come from the registry, the servers are
 * created in process, and their answers go back to the caller. RightClick leaves its menu and the
 * handlers that accepted the selection in the object, and Choose relies on them, so it must follow
 * a RightClick. Icons, overlays and execute hooks are looked up anew on each call and keep
 * nothing.
 */
#include "file_manager.h"

#include "platform/registry.h"

namespace shellhost {

using platform::com::ComPtr;

namespace {

// A data object that answers GetData only; a handler that asks QueryGetData first gets E_NOTIMPL.
// tymed is a bit mask, so a request that allows other media besides global memory is served too.
class Selection : public platform::com::Object<Selection, IDataObject> {
public:
    std::vector<std::u16string> paths;

    STDMETHODIMP GetData(FORMATETC* format, STGMEDIUM* medium) override
    {
        if (!format || !medium || format->cfFormat != CF_HDROP || !(format->tymed & TYMED_HGLOBAL)) {
            return DV_E_FORMATETC;
        }
        medium->tymed = TYMED_HGLOBAL;
        medium->hGlobal = platform::CreateFileDropList(paths);
        // Null makes the receiver the owner: its ReleaseStgMedium frees the memory.
        medium->pUnkForRelease = nullptr;
        return medium->hGlobal ? S_OK : E_OUTOFMEMORY;
    }
    STDMETHODIMP GetDataHere(FORMATETC*, STGMEDIUM*) override { return E_NOTIMPL; }
    STDMETHODIMP QueryGetData(FORMATETC*) override { return E_NOTIMPL; }
    STDMETHODIMP GetCanonicalFormatEtc(FORMATETC*, FORMATETC*) override { return E_NOTIMPL; }
    STDMETHODIMP SetData(FORMATETC*, STGMEDIUM*, BOOL) override { return E_NOTIMPL; }
    STDMETHODIMP EnumFormatEtc(DWORD, IEnumFORMATETC**) override { return E_NOTIMPL; }
    STDMETHODIMP DAdvise(FORMATETC*, DWORD, IAdviseSink*, DWORD*) override { return E_NOTIMPL; }
    STDMETHODIMP DUnadvise(DWORD) override { return E_NOTIMPL; }
    STDMETHODIMP EnumDAdvise(IEnumSTATDATA**) override { return E_NOTIMPL; }
};

std::u16string DefaultValue(HKEY root, const std::u16string& key)
{
    HKEY opened = nullptr;
    if (RegOpenKeyExW(root, key.c_str(), 0, KEY_READ, &opened) != ERROR_SUCCESS) return {};
    char16_t text[260] = {};
    // One character is held back so that the zeroed buffer always ends the text, even if the
    // stored value has no terminator. Values over 259 characters fail and read as empty, like a
    // missing key.
    DWORD size = sizeof text - sizeof(char16_t), type = 0;
    const LSTATUS status = RegQueryValueExW(opened, u"", nullptr, &type, reinterpret_cast<BYTE*>(text), &size);
    RegCloseKey(opened);
    return status == ERROR_SUCCESS && type == REG_SZ ? std::u16string(text) : std::u16string();
}

// The names of a key's sub-keys, or of its values.
std::vector<std::u16string> Names(HKEY root, const std::u16string& key, bool values = false)
{
    std::vector<std::u16string> names;
    HKEY opened = nullptr;
    if (RegOpenKeyExW(root, key.c_str(), 0, KEY_READ, &opened) != ERROR_SUCCESS) return names;
    for (DWORD index = 0;; ++index) {
        char16_t name[256];
        // The call overwrites length with the length of the name found, so it must be reset for
        // each index.
        DWORD length = 256;
        const LSTATUS status = values ? RegEnumValueW(opened, index, name, &length, nullptr, nullptr, nullptr, nullptr)
                                      : RegEnumKeyExW(opened, index, name, &length, nullptr, nullptr, nullptr, nullptr);
        if (status == ERROR_NO_MORE_ITEMS) break;
        if (status == ERROR_SUCCESS) names.emplace_back(name, length);
    }
    RegCloseKey(opened);
    return names;
}

// The result is null when the text is no class id or the class cannot be created, so callers need
// to test only the pointer. iid must be the id of I, as the cast hides a mismatch.
template <class I>
ComPtr<I> CreateFrom(const std::u16string& clsidText, REFIID iid)
{
    CLSID clsid{};
    ComPtr<I> object;
    if (SUCCEEDED(CLSIDFromString(clsidText.c_str(), &clsid))) {
        CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, iid, reinterpret_cast<void**>(&object));
    }
    return object;
}

}  // namespace

ComPtr<IDataObject> SelectionOf(std::vector<std::u16string> paths)
{
    ComPtr<IDataObject> data;
    Selection::CreateInstance(nullptr, IID_IDataObject, reinterpret_cast<void**>(&data));
    if (data) static_cast<Selection*>(data.Get())->paths = std::move(paths);
    return data;
}

FileManager::FileManager()
{
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
}

FileManager::~FileManager()
{
    // The order matters: handlers must be released while their libraries are loaded and COM is
    // still running. Left to the member's own destructor, that would happen after CoUninitialize.
    // Callers must likewise drop interfaces of their own before the manager goes.
    handlers_.clear();
    if (menu_) DestroyMenu(menu_);
    CoFreeUnusedLibraries();
    CoUninitialize();
}

HRESULT FileManager::RightClick(const std::vector<std::u16string>& selection, UINT firstId, UINT lastId)
{
    handlers_.clear();
    if (menu_) DestroyMenu(menu_);
    menu_ = CreatePopupMenu();
    firstId_ = firstId;
    // Stays S_OK, with a code of 0, when no handler accepts the selection.
    HRESULT answer = S_OK;
    const std::u16string handlersKey = u"*\\shellex\\ContextMenuHandlers";
    ComPtr<IDataObject> data = SelectionOf(selection);
    for (const std::u16string& name : Names(HKEY_CLASSES_ROOT, handlersKey)) {
        auto init =
            CreateFrom<IShellExtInit>(DefaultValue(HKEY_CLASSES_ROOT, handlersKey + u"\\" + name), IID_IShellExtInit);
        ComPtr<IContextMenu> menu;
        if (!init || FAILED(init->Initialize(nullptr, data.Get(), nullptr)) ||
            FAILED(init->QueryInterface(IID_IContextMenu, reinterpret_cast<void**>(&menu)))) {
            continue;
        }
        // The code in the answer is the highest id offset used plus one: a handler that uses ids
        // 100 to 107 with firstId 100 answers 8. A handler is kept even if it adds nothing.
        answer = menu->QueryContextMenu(menu_, 0, firstId, lastId, CMF_NORMAL);
        handlers_.push_back(menu);
    }
    return answer;
}

HRESULT FileManager::Choose(UINT offset)
{
    if (handlers_.empty()) return E_FAIL;
    CMINVOKECOMMANDINFO info{};
    info.cbSize = sizeof info;
    // A verb whose high word is zero is read as a command offset, not as a string, so offset must
    // stay below 65536. With firstId 100, the entry with id 103 is offset 3.
    info.lpVerb = reinterpret_cast<LPCSTR>(static_cast<ULONG_PTR>(offset));
    info.nShow = SW_SHOWNORMAL;
    return handlers_.back()->InvokeCommand(&info);
}

// Follows two registry steps: ".pdf" gives a ProgID such as "wpxpdf", whose Shellex\IconHandler
// key gives the class id. On the early returns icon is left as it was.
HRESULT FileManager::IconOf(const std::u16string& path, Icon& icon)
{
    const std::size_t dot = path.rfind(u'.');
    if (dot == std::u16string::npos) return E_NOINTERFACE;
    const std::u16string progId = DefaultValue(HKEY_CLASSES_ROOT, path.substr(dot));
    if (progId.empty()) return E_NOINTERFACE;
    auto persist =
        CreateFrom<IPersistFile>(DefaultValue(HKEY_CLASSES_ROOT, progId + u"\\Shellex\\IconHandler"), IID_IPersistFile);
    ComPtr<IExtractIconW> extract;
    if (!persist || FAILED(persist->QueryInterface(IID_IExtractIconW, reinterpret_cast<void**>(&extract)))) {
        return E_NOINTERFACE;
    }
    HRESULT hr = persist->Load(path.c_str(), 0);
    if (FAILED(hr)) return hr;
    WCHAR file[MAX_PATH] = {};
    hr = extract->GetIconLocation(0, file, MAX_PATH, &icon.index, &icon.flags);
    icon.file = file;
    return hr;
}

std::vector<HRESULT> FileManager::OverlaysOf(const char16_t* path)
{
    std::vector<HRESULT> answers;
    for (const std::u16string& name : Names(HKEY_LOCAL_MACHINE, platform::kShellIconOverlayIdentifiersKey)) {
        auto overlay = CreateFrom<IShellIconOverlayIdentifier>(
            DefaultValue(HKEY_LOCAL_MACHINE, std::u16string(platform::kShellIconOverlayIdentifiersKey) + u"\\" + name),
            IID_IShellIconOverlayIdentifier);
        // A handler that cannot be created still adds an answer, so the result has one element per
        // registered name, in the order of enumeration.
        answers.push_back(overlay ? overlay->IsMemberOf(path, 0) : REGDB_E_CLASSNOTREG);
    }
    return answers;
}

HRESULT FileManager::Execute(SHELLEXECUTEINFOW& request)
{
    // Hooks are registered as value names that are class ids, not as sub-keys, hence the true.
    const auto classes = Names(HKEY_LOCAL_MACHINE, platform::kShellExecuteHooksKey, true);
    for (const std::u16string& clsid : classes) {
        auto hook = CreateFrom<IShellExecuteHookW>(clsid, IID_IShellExecuteHookW);
        // Only S_OK ends the round; a failure or S_FALSE passes the request on to the next hook.
        if (hook && hook->Execute(&request) == S_OK) return S_OK;
    }
    return S_FALSE;
}

}  // namespace shellhost
