// The folder a process may write to inside the browser's protected mode. The functions are looked
// up at run time: systems and browsers without them answer as if they were not implemented.
#include "baselib/KrBase.h"

namespace {

using KnownFolderPathFn = HRESULT (*)(REFKNOWNFOLDERID, DWORD, HANDLE, PWSTR*);
using WriteableFolderPathFn = HRESULT (*)(REFGUID, LPWSTR*);
using IsProtectedModeFn = HRESULT (*)(BOOL*);

// Keeps a library loaded for as long as the object lives. Pointers from Find are valid only that
// long, so the object must outlive every call through them.
class Library {
public:
    explicit Library(const char16_t* name) : module_(LoadLibraryW(name)) {}
    ~Library()
    {
        if (module_) FreeLibrary(module_);
    }
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;
    template <class Fn>
    Fn Find(const char* name) const
    {
        // Null both when the library didn't load and when it lacks the function, so callers need a
        // single check.
        return module_ ? reinterpret_cast<Fn>(GetProcAddress(module_, name)) : nullptr;
    }

private:
    HMODULE module_;
};

// Takes over a text from the COM task allocator: copies it and frees the original. Null gives an
// empty text, and CoTaskMemFree accepts null.
std::u16string TakeTaskString(LPWSTR text)
{
    std::u16string out = text ? std::u16string(text) : std::u16string();
    CoTaskMemFree(text);
    return out;
}

}  // namespace

std::u16string KrBase::LocalLowFolderPath()
{
    Library shell(u"shell32.dll");
    auto known = shell.Find<KnownFolderPathFn>("SHGetKnownFolderPath");
    if (!known) return {};
    PWSTR path = nullptr;
    // KF_FLAG_CREATE makes the folder if it doesn't exist yet; the null token means the current
    // user.
    HRESULT hr = known(FOLDERID_LocalAppDataLow, KF_FLAG_CREATE, nullptr, &path);
    // Taken before the result is checked, so the text is freed on failure too.
    std::u16string result = TakeTaskString(path);
    return SUCCEEDED(hr) ? result : std::u16string();
}

// Asks the browser first and falls back to LocalLowFolderPath when the function is absent, fails
// or gives nothing. One trailing slash is dropped, so "/x/Low/" becomes "/x/Low".
std::u16string KrBase::WriteableFolderPath()
{
    std::u16string path;
    {
        Library browser(u"ieframe.dll");
        if (auto writeable = browser.Find<WriteableFolderPathFn>("IEGetWriteableFolderPath")) {
            LPWSTR given = nullptr;
            HRESULT hr = writeable(FOLDERID_LocalAppDataLow, &given);
            path = TakeTaskString(given);
            if (FAILED(hr)) path.clear();
        }
    }
    if (path.empty()) path = LocalLowFolderPath();
    if (!path.empty() && path.back() == u'/') path.pop_back();
    return path;
}

// True only when the function exists, succeeds and sets the flag to 1; anything else counts as not
// protected.
bool KrBase::IsProtectedModeProcess()
{
    Library browser(u"ieframe.dll");
    auto isProtected = browser.Find<IsProtectedModeFn>("IEIsProtectedModeProcess");
    BOOL flag = 0;
    return isProtected && SUCCEEDED(isProtected(&flag)) && flag == 1;
}
