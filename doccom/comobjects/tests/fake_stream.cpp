/*
 * Implements an IStream over a byte string, with a script that can make its calls fail or
 * misreport. Read, Write and Seek share one position, and a scripted failure returns before the
 * bytes or the position change. Commit copies the bytes aside and Revert copies them back; neither
 * moves the position. NewFakeStream makes the object, and the two helpers after it look into it
 * from outside the interface.
 */
#include "fake_stream.h"

#include <algorithm>
#include <cstring>

namespace doccomtest {

class FakeStream final : public platform::com::Object<FakeStream, IStream> {
public:
    FakeStream(std::string bytes, FakeStreamScript script)
        : bytes_(std::move(bytes)), committed_(bytes_), script_(std::move(script))
    {
    }

    STDMETHODIMP Read(void* buffer, ULONG size, ULONG* read) override
    {
        if (read) *read = 0;
        if (script_.onRead) script_.onRead();
        if (script_.readResult != S_OK) return script_.readResult;
        // Guards the unsigned subtraction when the position is past the end. With 10 bytes and the
        // position at 4, a read of 8 gets 6 and answers S_FALSE.
        const unsigned long long available = position_ < bytes_.size() ? bytes_.size() - position_ : 0;
        const std::size_t n = static_cast<std::size_t>(std::min<unsigned long long>(size, available));
        // Decided by the position before the read moves it. The extra count is only reported: no
        // bytes are copied for it.
        const ULONG more = position_ >= script_.claimsFrom ? script_.claimsMore : 0;
        if (n) std::memcpy(buffer, bytes_.data() + position_, n);
        position_ += n;
        if (read) *read = static_cast<ULONG>(n) + more;
        return n < size ? S_FALSE : S_OK;
    }
    STDMETHODIMP Write(const void* buffer, ULONG size, ULONG* written) override
    {
        if (written) *written = 0;
        if (script_.writeResult != S_OK) return script_.writeResult;
        // Counts writes that were not failed by the script. With wholeWritesFirst at 2, the first
        // two are taken whole and the third is the first to be cut to writeAtMost.
        if (writes_++ >= script_.wholeWritesFirst) size = std::min(size, script_.writeAtMost);
        const ULONG more = position_ >= script_.claimsFrom ? script_.claimsMore : 0;
        // Grows the bytes to reach the end of the write; a gap left by seeking past the end is
        // filled with zeros.
        if (position_ + size > bytes_.size()) bytes_.resize(static_cast<std::size_t>(position_ + size));
        std::memcpy(bytes_.data() + position_, buffer, size);
        position_ += size;
        if (written) *written = size + more;
        return S_OK;
    }
    STDMETHODIMP Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* position) override
    {
        if (script_.seekResult != S_OK) return script_.seekResult;
        long long base = origin == STREAM_SEEK_SET   ? 0
                         : origin == STREAM_SEEK_CUR ? static_cast<long long>(position_)
                                                     : static_cast<long long>(bytes_.size());
        if (base + move.QuadPart < 0) return STG_E_INVALIDFUNCTION;
        position_ = static_cast<unsigned long long>(base + move.QuadPart);
        if (position) position->QuadPart = position_;
        return S_OK;
    }
    STDMETHODIMP SetSize(ULARGE_INTEGER size) override
    {
        bytes_.resize(static_cast<std::size_t>(size.QuadPart));
        return S_OK;
    }
    STDMETHODIMP CopyTo(IStream*, ULARGE_INTEGER, ULARGE_INTEGER*, ULARGE_INTEGER*) override { return E_NOTIMPL; }
    STDMETHODIMP Commit(DWORD) override
    {
        committed_ = bytes_;
        return S_OK;
    }
    STDMETHODIMP Revert() override
    {
        bytes_ = committed_;
        return S_OK;
    }
    STDMETHODIMP LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return E_NOTIMPL; }
    STDMETHODIMP UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return E_NOTIMPL; }
    STDMETHODIMP Stat(STATSTG* stat, DWORD) override
    {
        if (script_.statResult != S_OK) return script_.statResult;
        if (!stat) return E_POINTER;
        *stat = STATSTG{};
        stat->type = STGTY_STREAM;
        stat->cbSize.QuadPart = script_.statSize ? script_.statSize : bytes_.size();
        return S_OK;
    }
    STDMETHODIMP Clone(IStream**) override { return E_NOTIMPL; }

    const std::string& Bytes() const { return bytes_; }

private:
    // Must stay declared before committed_: members are initialised in this order, and committed_
    // is copied from it.
    std::string bytes_;
    std::string committed_;  // what Revert goes back to
    unsigned long long position_ = 0;
    unsigned writes_ = 0;
    FakeStreamScript script_;
};

platform::com::ComPtr<IStream> NewFakeStream(std::string bytes, FakeStreamScript script)
{
    platform::com::ComPtr<IStream> stream;
    FakeStream::CreateInstance(nullptr, IID_IStream, reinterpret_cast<void**>(&stream), std::move(bytes),
                               std::move(script));
    return stream;
}

std::string FakeStreamBytes(IStream* stream)
{
    // The cast is unchecked, so the stream must be one made by NewFakeStream.
    return static_cast<FakeStream*>(stream)->Bytes();
}

ULONG FakeStreamReferences(IStream* stream)
{
    // Release returns the count that is left, so the pair reads it without changing it.
    stream->AddRef();
    return stream->Release();
}

}  // namespace doccomtest
