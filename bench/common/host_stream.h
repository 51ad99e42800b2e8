// A host's COM stream for the benchmarks that hand streams across the COM boundary: it reads
// pseudo-random bytes generated as read and states their size, and counts what is written to it,
// so that memory is the code's own.
#ifndef BENCH_COMMON_HOST_STREAM_H
#define BENCH_COMMON_HOST_STREAM_H

#include <cstddef>
#include <cstdint>

#include "platform/com_object.h"
#include "platform/com_stream.h"
#include "sized_runs.h"

namespace krbench {

class HostStream final : public platform::com::Object<HostStream, IStream> {
public:
    explicit HostStream(size_t size) : gen_{size} {}
    uint64_t written = 0;

    STDMETHODIMP Read(void* buffer, ULONG size, ULONG* read) override
    {
        const size_t n = gen_.Read(buffer, size);
        if (read) *read = static_cast<ULONG>(n);
        return S_OK;
    }
    STDMETHODIMP Write(const void*, ULONG size, ULONG* done) override
    {
        written += size;
        if (done) *done = size;
        return S_OK;
    }
    STDMETHODIMP Seek(LARGE_INTEGER, DWORD, ULARGE_INTEGER*) override { return E_NOTIMPL; }
    STDMETHODIMP SetSize(ULARGE_INTEGER) override { return E_NOTIMPL; }
    STDMETHODIMP CopyTo(IStream*, ULARGE_INTEGER, ULARGE_INTEGER*, ULARGE_INTEGER*) override { return E_NOTIMPL; }
    STDMETHODIMP Commit(DWORD) override { return S_OK; }
    STDMETHODIMP Revert() override { return E_NOTIMPL; }
    STDMETHODIMP LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return E_NOTIMPL; }
    STDMETHODIMP UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return E_NOTIMPL; }
    STDMETHODIMP Stat(STATSTG* stat, DWORD) override
    {
        *stat = STATSTG{};
        stat->cbSize.QuadPart = gen_.size;
        return S_OK;
    }
    STDMETHODIMP Clone(IStream**) override { return E_NOTIMPL; }

private:
    Generator gen_;
};

}  // namespace krbench

#endif  // BENCH_COMMON_HOST_STREAM_H
