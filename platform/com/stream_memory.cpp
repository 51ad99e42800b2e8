// The memory stream behind CreateStreamOnHGlobal.
#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/com_object.h"
#include "platform/com_stream.h"
#include "stream_copy.h"

namespace {

// The contents of one memory stream and its clones. Each stream holds this through a shared_ptr,
// so the bytes last until the last of them is gone, and the mutex guards the vector when they are
// used from several threads.
struct SharedBytes {
    std::mutex mutex;
    std::vector<BYTE> bytes;
};

// The bytes are shared between clones, but the position belongs to each stream, so reading through
// one does not move another.
class MemoryStream final : public platform::com::Object<MemoryStream, IStream> {
public:
    explicit MemoryStream(std::shared_ptr<SharedBytes> data) : data_(std::move(data)) {}

    STDMETHODIMP Read(void* buffer, ULONG size, ULONG* read) override
    {
        if (!buffer && size) return STG_E_INVALIDPOINTER;
        std::lock_guard<std::mutex> lock(data_->mutex);
        // The position may lie past the end, after a Seek or a shrinking SetSize. The comparison
        // keeps the unsigned subtraction from wrapping, and such a read succeeds with zero bytes.
        ULONGLONG available = position_ < data_->bytes.size() ? data_->bytes.size() - position_ : 0;
        ULONG n = static_cast<ULONG>(std::min<ULONGLONG>(size, available));
        if (n) std::memcpy(buffer, data_->bytes.data() + position_, n);
        position_ += n;
        if (read) *read = n;
        return S_OK;
    }

    STDMETHODIMP Write(const void* buffer, ULONG size, ULONG* written) override
    {
        if (written) *written = 0;
        if (!buffer && size) return STG_E_INVALIDPOINTER;
        std::lock_guard<std::mutex> lock(data_->mutex);
        ULONGLONG end = position_ + size;
        // The second test catches a sum that wrapped past 64 bits. The first matters because
        // resize throws length_error beyond max_size, which the handler below does not catch.
        if (end > data_->bytes.max_size() || end < position_) return STG_E_MEDIUMFULL;
        try {
            // Writing past the end fills the gap with zeros: with 5 bytes held and the position at
            // 8, writing 2 bytes resizes to 10 and leaves bytes 5 to 7 zero.
            if (end > data_->bytes.size()) data_->bytes.resize(static_cast<std::size_t>(end));
        } catch (const std::bad_alloc&) {
            return STG_E_MEDIUMFULL;
        }
        if (size) std::memcpy(data_->bytes.data() + position_, buffer, size);
        // Moves only once the bytes are in place, so a write refused for lack of room leaves
        // position and contents as they were.
        position_ = end;
        if (written) *written = size;
        return S_OK;
    }

    STDMETHODIMP Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* newPosition) override
    {
        std::lock_guard<std::mutex> lock(data_->mutex);
        // Floating point lets a signed move be added to an unsigned base without wrapping: base 10
        // and move -11 give -1, which is refused below with the position unchanged.
        long double base;
        switch (origin) {
            case STREAM_SEEK_SET:
                base = 0;
                break;
            case STREAM_SEEK_CUR:
                base = static_cast<long double>(position_);
                break;
            case STREAM_SEEK_END:
                base = static_cast<long double>(data_->bytes.size());
                break;
            default:
                return STG_E_INVALIDFUNCTION;
        }
        long double target = base + static_cast<long double>(move.QuadPart);
        if (target < 0 || target > static_cast<long double>(UINT64_MAX)) return STG_E_INVALIDFUNCTION;
        position_ = static_cast<ULONGLONG>(target);
        if (newPosition) newPosition->QuadPart = position_;
        return S_OK;
    }

    STDMETHODIMP SetSize(ULARGE_INTEGER size) override
    {
        std::lock_guard<std::mutex> lock(data_->mutex);
        if (size.QuadPart > data_->bytes.max_size()) return STG_E_MEDIUMFULL;
        try {
            // Growth is filled with zeros. The position stays put even when the new end falls
            // before it.
            data_->bytes.resize(static_cast<std::size_t>(size.QuadPart));
        } catch (const std::bad_alloc&) {
            return STG_E_MEDIUMFULL;
        }
        return S_OK;
    }

    STDMETHODIMP CopyTo(IStream* target, ULARGE_INTEGER size, ULARGE_INTEGER* read, ULARGE_INTEGER* written) override
    {
        // Takes no lock here: Read locks for each chunk and lets go before the target's Write, so
        // copying into a clone, which shares the mutex, does not deadlock.
        return platform::com::detail::CopyStreamTo(this, target, size, read, written);
    }

    STDMETHODIMP Commit(DWORD) override { return S_OK; }
    STDMETHODIMP Revert() override { return S_OK; }
    STDMETHODIMP LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return STG_E_INVALIDFUNCTION; }
    STDMETHODIMP UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return STG_E_INVALIDFUNCTION; }

    // The flags are ignored because there is no name to give: pwcsName stays null from the memset.
    STDMETHODIMP Stat(STATSTG* stat, DWORD) override
    {
        if (!stat) return STG_E_INVALIDPOINTER;
        std::memset(stat, 0, sizeof *stat);
        std::lock_guard<std::mutex> lock(data_->mutex);
        stat->type = STGTY_STREAM;
        stat->cbSize.QuadPart = data_->bytes.size();
        stat->grfMode = STGM_READWRITE;
        return S_OK;
    }

    STDMETHODIMP Clone(IStream** clone) override
    {
        if (!clone) return STG_E_INVALIDPOINTER;
        *clone = nullptr;
        IStream* copy = nullptr;
        // Passing data_ shares the bytes instead of copying them, so a write through either stream
        // shows in the other.
        HRESULT hr = MemoryStream::CreateInstance(nullptr, IID_IStream, reinterpret_cast<void**>(&copy), data_);
        if (FAILED(hr)) return hr;
        static_cast<MemoryStream*>(copy)->position_ = position_;
        *clone = copy;
        return S_OK;
    }

private:
    std::shared_ptr<SharedBytes> data_;
    ULONGLONG position_ = 0;
};

}  // namespace

HRESULT CreateStreamOnHGlobal(HGLOBAL global, BOOL, LPSTREAM* stream)
{
    if (!stream) return E_INVALIDARG;
    *stream = nullptr;
    // Only a null handle is accepted, since the stream keeps its bytes in its own vector and
    // starts empty.
    if (global) return E_INVALIDARG;
    auto data = std::make_shared<SharedBytes>();
    return MemoryStream::CreateInstance(nullptr, IID_IStream, reinterpret_cast<void**>(stream), std::move(data));
}
