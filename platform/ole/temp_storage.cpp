// The temporary storage of StgCreateDocfile without a name: each stream is a file of a private
// folder, so large streams never sit in memory, and the folder goes with the storage. What the
// streams hold (a message's clear attachments, a protected page being written) is the suite's
// temporary: the folder is a held temporary folder and each stream's file a held temporary file,
// so that an interrupt, a hang-up or a termination wipes and removes the files as the process
// ends, and a sweep takes what a kill leaves. Where the temporary folder's file system cannot
// record temporaries, the storage is made as an unrecorded private folder, as it always was.
#include <stdlib.h>
#include <sys/random.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <string>

#include "platform/com_object.h"
#include "platform/core_errors.h"
#include "platform/core_string.h"
#include "platform/file_identity.h"
#include "platform/kernel.h"
#include "platform/ole.h"

namespace {

class TempStorage final : public platform::com::Object<TempStorage, IStorage> {
public:
    TempStorage(std::string folder, bool held) : folder_(std::move(folder)), held_(held) {}
    ~TempStorage() override
    {
        // Streams still held keep their open files; only the names go. The suite's own files and
        // folder go through the calls that end their holding.
        for (const auto& [element, file] : files_) {
            std::u16string path;
            if (!held_ || !platform::Utf8ToUtf16(file, path) || !DeleteFileW(path.c_str())) ::unlink(file.c_str());
        }
        std::u16string folder;
        if (held_ && platform::Utf8ToUtf16(folder_, folder) && RemoveDirectoryW(folder.c_str())) return;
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
        if (it == files_.end() && held_) {
            // Made and held by the platform as a temporary of this process.
            std::u16string folder;
            if (!platform::Utf8ToUtf16(folder_, folder) || platform::TempFileName(folder.c_str(), u"", 0, &path) == 0)
                return HRESULT_FROM_WIN32(GetLastError() ? GetLastError() : ERROR_CANNOT_MAKE);
            platform::Utf16ToUtf8(path, file);
        }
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
    bool held_;                                    // the folder and its files are held temporaries
    std::map<std::u16string, std::string> files_;  // element name -> its file
};

// A new private folder `prefix` + six random characters: held as the suite's temporary where the
// file system can record it, else made as mkdtemp makes it. STG_E_MEDIUMFULL when none can be made.
HRESULT MakeFolder(const std::string& prefix, std::string* folder, bool* held)
{
    static const char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    for (int attempt = 0; attempt < 100; ++attempt) {
        unsigned char random[6];
        if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) break;
        std::string name = prefix;
        for (unsigned char r : random) name += kLetters[r % (sizeof kLetters - 1)];
        std::u16string wide;
        if (!platform::Utf8ToUtf16(name, wide)) break;
        if (platform::CreateHeldTemporaryFolder(wide.c_str())) {
            *folder = name;
            *held = true;
            return S_OK;
        }
        const DWORD error = GetLastError();
        if (error == ERROR_ALREADY_EXISTS) continue;
        if (error != ERROR_ACCESS_DENIED && error != ERROR_FILE_SYSTEM_LIMITATION) break;
        // Temporaries cannot be recorded there (the log says why): a private folder as before.
        std::string unrecorded = prefix + "XXXXXX";
        if (!mkdtemp(unrecorded.data())) break;  // mode 0700
        *folder = unrecorded;
        *held = false;
        return S_OK;
    }
    return STG_E_MEDIUMFULL;
}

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
    bool held = false;
    if (const HRESULT made = MakeFolder(folder + "~DF", &folder, &held); FAILED(made)) return made;
    HRESULT hr = TempStorage::CreateInstance(nullptr, IID_IStorage, reinterpret_cast<void**>(storage), folder, held);
    if (FAILED(hr)) {
        std::u16string wide;
        if (!held || !platform::Utf8ToUtf16(folder, wide) || !RemoveDirectoryW(wide.c_str())) {
            std::error_code ignored;
            std::filesystem::remove_all(folder, ignored);
        }
    }
    return hr;
}
