// The file stream behind SHCreateStreamOnFileEx, over the kernel's file handles so that share
// modes hold between streams, handles and processes alike.
#include <algorithm>
#include <cstring>
#include <memory>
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
        if (read) *read = 0;
        if (!buffer && size) return STG_E_INVALIDPOINTER;
        if (!readAhead_) {
            DWORD n = 0;
            if (!ReadFile(file_, buffer, size, &n, nullptr)) return LastErrorResult();
            if (read) *read = n;
            return S_OK;
        }
        auto* out = static_cast<BYTE*>(buffer);
        ULONG done = 0;
        HRESULT hr = S_OK;
        while (done < size) {
            if (next_ < held_) {
                ULONG n = std::min(size - done, held_ - next_);
                std::memcpy(out + done, ahead_.get() + next_, n);
                next_ += n;
                done += n;
                continue;
            }
            DWORD n = 0;
            if (size - done >= kReadAhead) {
                // A large read gains nothing from passing through the buffer.
                if (!ReadFile(file_, out + done, size - done, &n, nullptr)) hr = LastErrorResult();
                done += n;
                break;
            }
            if (!ahead_) ahead_ = std::make_unique<BYTE[]>(kReadAhead);
            next_ = 0;
            // What a failing read did get has moved the file pointer, so it is kept like any other.
            if (!ReadFile(file_, ahead_.get(), kReadAhead, &n, nullptr)) hr = LastErrorResult();
            held_ = n;
            if (n == 0) break;
        }
        // Bytes already handed over stand; a failure that stopped them recurs on the next call.
        if (done == 0 && FAILED(hr)) return hr;
        if (read) *read = done;
        return S_OK;
    }

    STDMETHODIMP Write(const void* buffer, ULONG size, ULONG* written) override
    {
        if (written) *written = 0;
        if (!buffer && size) return STG_E_INVALIDPOINTER;
        if (!DropReadAhead()) return LastErrorResult();
        DWORD n = 0;
        BOOL ok = WriteFile(file_, buffer, size, &n, nullptr);
        if (written) *written = n;
        return ok ? S_OK : LastErrorResult();
    }

    STDMETHODIMP Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* newPosition) override
    {
        if (origin > STREAM_SEEK_END) return STG_E_INVALIDFUNCTION;
        if (origin == STREAM_SEEK_CUR) {
            // The file pointer stands past the bytes read ahead; the caller counts from the logical
            // position.
            LONGLONG unread = held_ - next_;
            if (move.QuadPart < INT64_MIN + unread) return STG_E_INVALIDFUNCTION;
            move.QuadPart -= unread;
        }
        LARGE_INTEGER pos;
        if (!SetFilePointerEx(file_, move, &pos, origin)) {
            return GetLastError() == ERROR_NEGATIVE_SEEK ? STG_E_INVALIDFUNCTION : LastErrorResult();
        }
        next_ = held_ = 0;
        if (newPosition) newPosition->QuadPart = static_cast<ULONGLONG>(pos.QuadPart);
        return S_OK;
    }

    STDMETHODIMP SetSize(ULARGE_INTEGER size) override
    {
        if (size.QuadPart > static_cast<ULONGLONG>(INT64_MAX)) return STG_E_INVALIDFUNCTION;
        if (!DropReadAhead()) return LastErrorResult();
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
    // Puts the file pointer back at the logical position and forgets what was read ahead.
    bool DropReadAhead()
    {
        if (next_ == held_) {
            next_ = held_ = 0;
            return true;
        }
        LARGE_INTEGER back;
        back.QuadPart = -static_cast<LONGLONG>(held_ - next_);
        if (!SetFilePointerEx(file_, back, nullptr, FILE_CURRENT)) return false;
        next_ = held_ = 0;
        return true;
    }

    static constexpr ULONG kReadAhead = 64 * 1024;

    HANDLE file_;
    std::u16string path_;
    DWORD mode_;
    // Streams opened for reading only read ahead: readers such as the message decryptor take a file
    // in pieces of a kilobyte, and a system call for each piece made reading cost more than the work
    // done on what was read. A stream that may write never buffers, so nothing written through it can
    // disagree with bytes held here. What another handle writes into the part already read ahead is
    // seen after the reader's next Seek, which always drops the buffer and reads the file afresh from
    // the logical position.
    bool readAhead_ = (mode_ & 3) == STGM_READ;
    std::unique_ptr<BYTE[]> ahead_;
    ULONG next_ = 0;  // first unread byte in ahead_
    ULONG held_ = 0;  // bytes in ahead_; the file pointer stands just past them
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
