#include "baselib/KrStreamSetBack.h"

#include <algorithm>
#include <stdexcept>

KrStreamSetBack::KrStreamSetBack(IStream* stream) : stream_(stream)
{
    LARGE_INTEGER none{};
    ULARGE_INTEGER at{};
    STATSTG stat{};
    // A stream may stand past its end: what is written there is appended like any other write
    // past the end, and the way back cuts it off all the same.
    restorable_ =
        SUCCEEDED(stream->Seek(none, STREAM_SEEK_CUR, &at)) && SUCCEEDED(stream->Stat(&stat, STATFLAG_NONAME));
    start_ = offset_ = at.QuadPart;
    size_ = restorable_ ? stat.cbSize.QuadPart : 0;
}

void KrStreamSetBack::Covering(uint32_t count)
{
    if (restorable_ && offset_ < size_ && count > 0) {
        const auto covered = static_cast<ULONG>(std::min<uint64_t>(count, size_ - offset_));
        const std::size_t was = kept_.size();
        kept_.resize(was + covered);
        ULONG read = 0;
        LARGE_INTEGER back{};
        back.QuadPart = -static_cast<LONGLONG>(covered);
        if (FAILED(stream_->Read(kept_.data() + was, covered, &read)) || read != covered ||
            FAILED(stream_->Seek(back, STREAM_SEEK_CUR, nullptr))) {
            // Nothing was written over them: the way back must not put other bytes there.
            kept_.resize(was);
            throw std::runtime_error("the output stream's bytes could not be kept");
        }
    }
    // Counted before the write: a write the stream takes only part of fails, and what it did take
    // must still be wiped on the way back.
    offset_ += count;
}

bool KrStreamSetBack::Restore() noexcept
{
    if (!restorable_) return false;
    LARGE_INTEGER at{};
    at.QuadPart = static_cast<LONGLONG>(start_);
    if (FAILED(stream_->Seek(at, STREAM_SEEK_SET, nullptr))) return false;
    bool ok = WriteAll(kept_.data(), kept_.size());
    // What was written past the stream's old end was appended: wiped before it is cut off. A
    // stream that stood past its end filled the gap up to its position itself: nothing of ours.
    const uint64_t appended = std::max(size_, start_);
    if (ok && offset_ > appended) {
        const std::string zeros(std::min<uint64_t>(offset_ - appended, kWipePiece), '\0');
        at.QuadPart = static_cast<LONGLONG>(appended);
        ok = SUCCEEDED(stream_->Seek(at, STREAM_SEEK_SET, nullptr));
        for (uint64_t left = offset_ - appended; ok && left > 0;) {
            const auto piece = static_cast<ULONG>(std::min<uint64_t>(left, zeros.size()));
            ok = WriteAll(zeros.data(), piece);
            left -= piece;
        }
    }
    ULARGE_INTEGER size{};
    size.QuadPart = size_;
    ok = SUCCEEDED(stream_->SetSize(size)) && ok;
    // A transacted stream keeps what it was set back to (a stream that is not ignores the call).
    stream_->Commit(STGC_DEFAULT);
    at.QuadPart = static_cast<LONGLONG>(start_);
    return SUCCEEDED(stream_->Seek(at, STREAM_SEEK_SET, nullptr)) && ok;
}

// A stream may take part of a write and answer S_OK: the rest is offered again until all is taken,
// and a write that takes nothing or claims more than it was given fails.
bool KrStreamSetBack::WriteAll(const char* bytes, std::size_t size) noexcept
{
    while (size > 0) {
        const auto piece = static_cast<ULONG>(std::min<std::size_t>(size, 0x10000000u));
        ULONG written = 0;
        if (FAILED(stream_->Write(bytes, piece, &written)) || written == 0 || written > piece) return false;
        bytes += written;
        size -= written;
    }
    return true;
}
