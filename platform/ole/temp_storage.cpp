// The temporary storage of StgCreateDocfile without a name: each stream is a file of a private
// folder, so large streams never sit in memory, and the folder goes with the storage.
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <string>

#include "platform/com_object.h"
#include "platform/core_string.h"
#include "platform/ole.h"

namespace {

class TempStorage final : public platform::com::Object<TempStorage, IStorage> {
public:
    explicit TempStorage(std::string folder) : folder_(std::move(folder)) {}
    ~TempStorage() override
    {
        // Streams still held keep their open files; only the names go.
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }

    STDMETHODIMP CreateStream(LPCOLESTR name, DWORD mode, DWORD reserved1, DWORD reserved2, IStream** stream) override
    {
        if (!stream) return STG_E_INVALIDPOINTER;
        *stream = nullptr;
        if (!name) return STG_E_INVALIDNAME;
        if (reserved1 || reserved2) return STG_E_INVALIDPARAMETER;
        if ((mode & 3) != STGM_READWRITE && (mode & 3) != STGM_WRITE) return STG_E_INVALIDFLAG;
        if ((mode & 0x70) != STGM_SHARE_EXCLUSIVE) return STG_E_INVALIDFLAG;
        std::u16string key(name);
        auto it = files_.find(key);
        if (it != files_.end() && !(mode & STGM_CREATE)) return STG_E_FILEALREADYEXISTS;
        // Files are numbered, never named after the element, so a name cannot reach outside.
        std::string file = it != files_.end() ? it->second : folder_ + "/" + std::to_string(files_.size());
        std::u16string path;
        platform::Utf8ToUtf16(file, path);
        HRESULT hr = SHCreateStreamOnFileEx(path.c_str(), STGM_CREATE | STGM_READWRITE | STGM_SHARE_EXCLUSIVE,
                                            FILE_ATTRIBUTE_NORMAL, TRUE, nullptr, stream);
        if (FAILED(hr)) return hr == HRESULT_FROM_WIN32(ERROR_SHARING_VIOLATION) ? STG_E_ACCESSDENIED : hr;
        files_[key] = file;
        return S_OK;
    }

    STDMETHODIMP OpenStream(LPCOLESTR name, void* reserved1, DWORD mode, DWORD reserved2, IStream** stream) override
    {
        if (!stream) return STG_E_INVALIDPOINTER;
        *stream = nullptr;
        if (!name) return STG_E_INVALIDNAME;
        if (reserved1 || reserved2) return STG_E_INVALIDPARAMETER;
        if ((mode & 0x70) != STGM_SHARE_EXCLUSIVE) return STG_E_INVALIDFLAG;
        auto it = files_.find(name);
        if (it == files_.end()) return STG_E_FILENOTFOUND;
        std::u16string path;
        platform::Utf8ToUtf16(it->second, path);
        HRESULT hr = SHCreateStreamOnFileEx(path.c_str(), (mode & 3) | STGM_SHARE_EXCLUSIVE, FILE_ATTRIBUTE_NORMAL,
                                            FALSE, nullptr, stream);
        // An element is open once at a time.
        return hr == HRESULT_FROM_WIN32(ERROR_SHARING_VIOLATION) ? STG_E_ACCESSDENIED : hr;
    }

    STDMETHODIMP OpenStorage(LPCOLESTR, IStorage*, DWORD, SNB, DWORD, IStorage** storage) override
    {
        if (!storage) return STG_E_INVALIDPOINTER;
        *storage = nullptr;
        return STG_E_FILENOTFOUND;
    }

    STDMETHODIMP CreateStorage(LPCOLESTR, DWORD, DWORD, DWORD, IStorage** storage) override
    {
        if (storage) *storage = nullptr;
        return STG_E_INVALIDFUNCTION;
    }
    STDMETHODIMP CopyTo(DWORD, const IID*, SNB, IStorage* destination) override
    {
        return destination ? STG_E_INVALIDFUNCTION : STG_E_INVALIDPOINTER;
    }
    STDMETHODIMP Commit(DWORD) override { return S_OK; }
    STDMETHODIMP SetClass(REFCLSID) override { return S_OK; }

    STDMETHODIMP Stat(STATSTG* stat, DWORD flags) override
    {
        if (!stat) return STG_E_INVALIDPOINTER;
        std::memset(stat, 0, sizeof *stat);
        stat->type = STGTY_STORAGE;
        stat->grfMode = STGM_READWRITE | STGM_SHARE_EXCLUSIVE | STGM_DELETEONRELEASE;
        if (flags & STATFLAG_NONAME) return S_OK;
        std::u16string name;
        platform::Utf8ToUtf16(folder_, name);
        auto* copy = static_cast<LPOLESTR>(CoTaskMemAlloc((name.size() + 1) * sizeof(OLECHAR)));
        if (!copy) return E_OUTOFMEMORY;
        std::memcpy(copy, name.c_str(), (name.size() + 1) * sizeof(OLECHAR));
        stat->pwcsName = copy;
        return S_OK;
    }

private:
    std::string folder_;
    std::map<std::u16string, std::string> files_;  // element name -> its file
};

}  // namespace

HRESULT StgCreateDocfile(const WCHAR* name, DWORD mode, DWORD reserved, IStorage** storage)
{
    if (!storage) return STG_E_INVALIDPOINTER;
    *storage = nullptr;
    if (name) return STG_E_INVALIDNAME;
    if (reserved) return STG_E_INVALIDPARAMETER;
    if ((mode & 3) != STGM_READWRITE || (mode & 0x70) != STGM_SHARE_EXCLUSIVE) return STG_E_INVALIDFLAG;
    // As deep as the temporary folder lies: paths have no length limit here.
    std::u16string temp(GetTempPathW(0, nullptr), u'\0');
    const DWORD n = temp.empty() ? 0 : GetTempPathW(static_cast<DWORD>(temp.size()), temp.data());
    if (n == 0 || n >= temp.size()) return STG_E_MEDIUMFULL;
    std::string folder;
    if (!platform::Utf16ToUtf8(std::u16string_view(temp.data(), n), folder)) return STG_E_MEDIUMFULL;
    folder += "~DFXXXXXX";
    if (!mkdtemp(folder.data())) return STG_E_MEDIUMFULL;  // mode 0700
    HRESULT hr = TempStorage::CreateInstance(nullptr, IID_IStorage, reinterpret_cast<void**>(storage), folder);
    if (FAILED(hr)) {
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }
    return hr;
}
