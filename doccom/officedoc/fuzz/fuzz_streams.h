// A stream for the fuzz targets: the bytes given, handed out at most `perRead` bytes a read, and
// a sink that keeps what is written.
#pragma once

#include <algorithm>
#include <cstring>
#include <string>

#include "platform/com.h"

namespace docfuzz {

// Reading and writing stay apart here: Read and Seek work on bytes_ through pos_, while Write
// appends to written and touches neither, so writing never changes what a later Read returns.
class BytesStream final : public platform::com::Object<BytesStream, IStream> {
public:
    // A perRead of 0 is raised to 1, since a Read that always returned no bytes would look like
    // the end of the stream.
    BytesStream(std::string bytes, ULONG perRead) : bytes_(std::move(bytes)), perRead_(perRead ? perRead : 1) {}
    std::string written;

    STDMETHODIMP Read(void* buffer, ULONG size, ULONG* read) override
    {
        // The count is the smallest of the request, perRead_ and what is left. Clamping pos_ to
        // the size keeps the unsigned subtraction from wrapping after a Seek past the end. With 10
        // bytes, pos_ at 8 and perRead_ at 5, a request for 4 gives 2.
        size_t n = std::min<size_t>({size, perRead_, bytes_.size() - std::min(pos_, bytes_.size())});
        if (n) std::memcpy(buffer, bytes_.data() + pos_, n);
        pos_ += n;
        if (read) *read = static_cast<ULONG>(n);
        // A short read and the end of the data both return S_OK, so a caller must go by the count.
        return S_OK;
    }
    STDMETHODIMP Write(const void* buffer, ULONG size, ULONG* done) override
    {
        written.append(static_cast<const char*>(buffer), size);
        if (done) *done = size;
        return S_OK;
    }
    STDMETHODIMP Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* position) override
    {
        long long base = origin == STREAM_SEEK_SET   ? 0
                         : origin == STREAM_SEEK_CUR ? static_cast<long long>(pos_)
                                                     : static_cast<long long>(bytes_.size());
        // A target before the start is refused with pos_ unchanged; one past the end is accepted,
        // and Read then gives 0 bytes.
        if (base + move.QuadPart < 0) return STG_E_INVALIDFUNCTION;
        pos_ = static_cast<size_t>(base + move.QuadPart);
        if (position) position->QuadPart = pos_;
        return S_OK;
    }
    STDMETHODIMP SetSize(ULARGE_INTEGER) override { return E_NOTIMPL; }
    STDMETHODIMP CopyTo(IStream*, ULARGE_INTEGER, ULARGE_INTEGER*, ULARGE_INTEGER*) override { return E_NOTIMPL; }
    STDMETHODIMP Commit(DWORD) override { return S_OK; }
    STDMETHODIMP Revert() override { return E_NOTIMPL; }
    STDMETHODIMP LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return E_NOTIMPL; }
    STDMETHODIMP UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return E_NOTIMPL; }
    STDMETHODIMP Stat(STATSTG* stat, DWORD) override
    {
        *stat = STATSTG{};
        stat->type = STGTY_STREAM;
        stat->cbSize.QuadPart = bytes_.size();
        return S_OK;
    }
    STDMETHODIMP Clone(IStream**) override { return E_NOTIMPL; }

private:
    std::string bytes_;
    size_t pos_ = 0;
    ULONG perRead_;
};

}  // namespace docfuzz
