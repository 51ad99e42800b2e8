// The file stream behind SHCreateStreamOnFileEx, over the kernel's file handles so that share
// modes hold between streams, handles and processes alike.
#include <cstring>
#include <string>

#include "platform/com_object.h"
#include "platform/com_stream.h"
#include "stgm_share.h"
#include "stream_copy.h"

namespace {

HRESULT LastErrorResult()
{
    DWORD e = GetLastError();
    return e ? HRESULT_FROM_WIN32(e) : E_FAIL;
}

class FileStream final : public platform::com::Object<FileStream, IStream> {
public:
    FileStream(HANDLE file, std::u16string path, DWORD mode) : file_(file), path_(std::move(path)), mode_(mode) {}
    ~FileStream() override { CloseHandle(file_); }

    STDMETHODIMP Read(void* buffer, ULONG size, ULONG* read) override
    {
        if (!buffer && size) return STG_E_INVALIDPOINTER;
        DWORD n = 0;
        if (!ReadFile(file_, buffer, size, &n, nullptr)) {
            if (read) *read = 0;
            return LastErrorResult();
        }
        if (read) *read = n;
        return S_OK;
    }

    STDMETHODIMP Write(const void* buffer, ULONG size, ULONG* written) override
    {
        if (!buffer && size) return STG_E_INVALIDPOINTER;
        DWORD n = 0;
        BOOL ok = WriteFile(file_, buffer, size, &n, nullptr);
        if (written) *written = n;
        return ok ? S_OK : LastErrorResult();
    }

    STDMETHODIMP Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* newPosition) override
    {
        if (origin > STREAM_SEEK_END) return STG_E_INVALIDFUNCTION;
        LARGE_INTEGER pos;
        if (!SetFilePointerEx(file_, move, &pos, origin)) {
            return GetLastError() == ERROR_NEGATIVE_SEEK ? STG_E_INVALIDFUNCTION : LastErrorResult();
        }
        if (newPosition) newPosition->QuadPart = static_cast<ULONGLONG>(pos.QuadPart);
        return S_OK;
    }

    STDMETHODIMP SetSize(ULARGE_INTEGER size) override
    {
        if (size.QuadPart > static_cast<ULONGLONG>(INT64_MAX)) return STG_E_INVALIDFUNCTION;
        LARGE_INTEGER zero, here, target;
        zero.QuadPart = 0;
        target.QuadPart = static_cast<LONGLONG>(size.QuadPart);
        if (!SetFilePointerEx(file_, zero, &here, FILE_CURRENT)) return LastErrorResult();
        HRESULT hr = S_OK;
        if (!SetFilePointerEx(file_, target, nullptr, FILE_BEGIN) || !SetEndOfFile(file_)) hr = LastErrorResult();
        SetFilePointerEx(file_, here, nullptr, FILE_BEGIN);
        return hr;
    }

    STDMETHODIMP CopyTo(IStream* target, ULARGE_INTEGER size, ULARGE_INTEGER* read, ULARGE_INTEGER* written) override
    {
        return platform::com::detail::CopyStreamTo(this, target, size, read, written);
    }

    STDMETHODIMP Commit(DWORD) override
    {
        if ((mode_ & 3) == STGM_READ) return S_OK;
        return FlushFileBuffers(file_) ? S_OK : LastErrorResult();
    }
    STDMETHODIMP Revert() override { return S_OK; }
    STDMETHODIMP LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return STG_E_INVALIDFUNCTION; }
    STDMETHODIMP UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return STG_E_INVALIDFUNCTION; }

    STDMETHODIMP Stat(STATSTG* stat, DWORD flags) override
    {
        if (!stat) return STG_E_INVALIDPOINTER;
        std::memset(stat, 0, sizeof *stat);
        LARGE_INTEGER size;
        if (!GetFileSizeEx(file_, &size)) return LastErrorResult();
        stat->type = STGTY_STREAM;
        stat->cbSize.QuadPart = static_cast<ULONGLONG>(size.QuadPart);
        GetFileTime(file_, &stat->ctime, &stat->atime, &stat->mtime);
        stat->grfMode = mode_;
        if (!(flags & STATFLAG_NONAME)) {
            auto* name = static_cast<LPOLESTR>(CoTaskMemAlloc((path_.size() + 1) * sizeof(OLECHAR)));
            if (!name) return E_OUTOFMEMORY;
            std::memcpy(name, path_.c_str(), (path_.size() + 1) * sizeof(OLECHAR));
            stat->pwcsName = name;
        }
        return S_OK;
    }

    STDMETHODIMP Clone(IStream** clone) override
    {
        if (clone) *clone = nullptr;
        return E_NOTIMPL;
    }

private:
    HANDLE file_;
    std::u16string path_;
    DWORD mode_;
};

}  // namespace

HRESULT SHCreateStreamOnFileEx(LPCWSTR file, DWORD mode, DWORD attributes, BOOL create, IStream* templ,
                               IStream** stream)
{
    if (!stream) return E_INVALIDARG;
    *stream = nullptr;
    if (!file || templ) return E_INVALIDARG;
    DWORD access;
    switch (mode & 3) {
        case STGM_READ:
            access = GENERIC_READ;
            break;
        case STGM_WRITE:
            access = GENERIC_WRITE;
            break;
        case STGM_READWRITE:
            access = GENERIC_READ | GENERIC_WRITE;
            break;
        default:
            return E_INVALIDARG;
    }
    DWORD share = 0;
    if (!platform::com::detail::ShareModeFromStgm(mode, share)) return E_INVALIDARG;
    DWORD disposition = (mode & STGM_CREATE) ? CREATE_ALWAYS : create ? CREATE_NEW : OPEN_EXISTING;
    DWORD flags = attributes ? attributes : FILE_ATTRIBUTE_NORMAL;
    if (mode & STGM_DELETEONRELEASE) flags |= FILE_FLAG_DELETE_ON_CLOSE;
    HANDLE h = CreateFileW(file, access, share, nullptr, disposition, flags, nullptr);
    if (h == INVALID_HANDLE_VALUE) return LastErrorResult();
    HRESULT hr = FileStream::CreateInstance(nullptr, IID_IStream, reinterpret_cast<void**>(stream), h,
                                            std::u16string(file), mode);
    if (FAILED(hr)) CloseHandle(h);
    return hr;
}

HRESULT SHCreateStreamOnFileW(LPCWSTR file, DWORD mode, IStream** stream)
{
    return SHCreateStreamOnFileEx(file, mode, FILE_ATTRIBUTE_NORMAL, (mode & STGM_CREATE) ? TRUE : FALSE, nullptr,
                                  stream);
}
