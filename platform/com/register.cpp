// Writing and removing the class keys of an in-process server.
#include <string>

#include "platform/com_object.h"
#include "platform/registry.h"

namespace {

LSTATUS SetText(HKEY root, const std::u16string& path, const char16_t* name, const std::u16string& value)
{
    HKEY key = nullptr;
    // Creates the key or opens an existing one, so registering twice overwrites values instead of
    // failing.
    LSTATUS e = RegCreateKeyExW(root, path.c_str(), 0, nullptr, 0, KEY_READ | KEY_WRITE, nullptr, &key, nullptr);
    if (e) return e;
    // REG_SZ data is measured in bytes and includes the terminating zero: abc is written as 8
    // bytes. A null name sets the key's default value.
    e = RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                       static_cast<DWORD>((value.size() + 1) * sizeof(char16_t)));
    RegCloseKey(key);
    return e;
}

// The default text of HKCR\<path>, empty when missing.
std::u16string GetText(const std::u16string& path)
{
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_READ, &key)) return {};
    std::u16string text(512, u'\0');
    DWORD size = static_cast<DWORD>(text.size() * 2), type = 0;
    // The buffer holds 512 characters. A longer text makes the query fail and reads as empty, just
    // like a missing key.
    LSTATUS e = RegQueryValueExW(key, nullptr, nullptr, &type, reinterpret_cast<BYTE*>(text.data()), &size);
    RegCloseKey(key);
    if (e || type != REG_SZ) return {};
    text.resize(size / 2);
    while (!text.empty() && text.back() == 0) text.pop_back();
    return text;
}

}  // namespace

namespace platform::com {

HRESULT RegisterInprocServer(const InprocServerRegistration& r)
{
    // An empty or relative path is refused before anything is written.
    if (r.modulePath.empty() || r.modulePath[0] != u'/') return E_INVALIDARG;
    const std::u16string clsid = GuidToString(r.clsid);
    const std::u16string classKey = u"CLSID\\" + clsid;
    // The steps are chained by ok: after the first failing write nothing more is written, and keys
    // already made stay.
    bool ok = SetText(HKEY_CLASSES_ROOT, classKey, nullptr, r.description) == ERROR_SUCCESS &&
              SetText(HKEY_CLASSES_ROOT, classKey + u"\\InprocServer32", nullptr, r.modulePath) == ERROR_SUCCESS;
    if (ok && !r.threadingModel.empty()) {
        ok = SetText(HKEY_CLASSES_ROOT, classKey + u"\\InprocServer32", u"ThreadingModel", r.threadingModel) ==
             ERROR_SUCCESS;
    }
    if (ok && !r.progId.empty()) {
        // The link goes both ways: ProgID under the class names the program id, and CLSID under
        // the program id names the class. UnregisterInprocServer relies on the second.
        ok = SetText(HKEY_CLASSES_ROOT, classKey + u"\\ProgID", nullptr, r.progId) == ERROR_SUCCESS &&
             SetText(HKEY_CLASSES_ROOT, r.progId, nullptr, r.description) == ERROR_SUCCESS &&
             SetText(HKEY_CLASSES_ROOT, r.progId + u"\\CLSID", nullptr, clsid) == ERROR_SUCCESS;
    }
    // CurVer points from the version-independent name to progId and is skipped when there is no
    // progId.
    if (ok && !r.versionIndependentProgId.empty()) {
        const std::u16string& vi = r.versionIndependentProgId;
        ok = SetText(HKEY_CLASSES_ROOT, classKey + u"\\VersionIndependentProgID", nullptr, vi) == ERROR_SUCCESS &&
             SetText(HKEY_CLASSES_ROOT, vi, nullptr, r.description) == ERROR_SUCCESS &&
             SetText(HKEY_CLASSES_ROOT, vi + u"\\CLSID", nullptr, clsid) == ERROR_SUCCESS &&
             (r.progId.empty() || SetText(HKEY_CLASSES_ROOT, vi + u"\\CurVer", nullptr, r.progId) == ERROR_SUCCESS);
    }
    return ok ? S_OK : SELFREG_E_CLASS;
}

HRESULT UnregisterInprocServer(const InprocServerRegistration& r)
{
    const std::u16string clsid = GuidToString(r.clsid);
    for (const std::u16string* progId : {&r.progId, &r.versionIndependentProgId}) {
        // A program id is removed if its CLSID still names this class. If another class has taken
        // it over, its keys are left alone.
        if (!progId->empty() && EqualsNoCase(GetText(*progId + u"\\CLSID"), clsid)) {
            LSTATUS e = RegDeleteTreeW(HKEY_CLASSES_ROOT, progId->c_str());
            if (e != ERROR_SUCCESS && e != ERROR_FILE_NOT_FOUND) return SELFREG_E_CLASS;
        }
    }
    LSTATUS e = RegDeleteTreeW(HKEY_CLASSES_ROOT, (u"CLSID\\" + clsid).c_str());
    // A missing key counts as removed, so unregistering twice succeeds.
    return e == ERROR_SUCCESS || e == ERROR_FILE_NOT_FOUND ? S_OK : SELFREG_E_CLASS;
}

std::u16string ModulePathOf(const void* address)
{
    HMODULE module = nullptr;
    // The address identifies the module, and the second flag leaves its reference count unchanged,
    // so no FreeLibrary has to follow.
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            static_cast<LPCWSTR>(address), &module)) {
        return {};
    }
    WCHAR path[4096];
    DWORD n = GetModuleFileNameW(module, path, 4096);
    // A result of 4096 means the path was cut off, and a truncated path is reported as empty.
    if (n == 0 || n >= 4096) return {};
    return std::u16string(path, n);
}

}  // namespace platform::com
