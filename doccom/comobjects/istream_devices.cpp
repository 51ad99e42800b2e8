// Standard streams over COM streams.
#include "doccom/IStreamDevices.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <limits>
#include <type_traits>

namespace {

// One COM call moves at most this much; larger counts are served in several calls.
constexpr std::streamsize kMaxCall = std::numeric_limits<ULONG>::max();

std::streamsize ReadFrom(IStream* stream, char* buffer, std::streamsize count)
{
    if (count <= 0) return 0;
    ULONG got = 0;
    const HRESULT hr = stream->Read(buffer, static_cast<ULONG>(std::min(count, kMaxCall)), &got);
    if (hr != S_OK && hr != S_FALSE) throw std::exception();
    // A stream that claims more than the buffer holds would have the caller read past it.
    if (got > count) throw std::exception();
    return got == 0 ? -1 : static_cast<std::streamsize>(got);
}

std::streamsize WriteTo(IStream* stream, const char* buffer, std::streamsize count)
{
    std::streamsize done = 0;
    while (done < count) {
        const ULONG piece = static_cast<ULONG>(std::min(count - done, kMaxCall));
        ULONG written = 0;
        if (stream->Write(buffer + done, piece, &written) != S_OK) throw std::exception();
        // A stream may take part of a piece and still answer S_OK: the rest is offered again. One
        // that takes nothing would be asked for ever, and one that claims more than it was given
        // cannot be trusted with the rest.
        if (written == 0 || written > piece) throw std::exception();
        done += written;
    }
    return done;
}

}  // namespace

std::streamsize IStream_source::read(char* buffer, std::streamsize count)
{
    return ReadFrom(stream_.Get(), buffer, count);
}

std::streamsize IStream_sink::write(const char* buffer, std::streamsize count)
{
    return WriteTo(stream_.Get(), buffer, count);
}

std::streamsize IStream_seekable::read(char* buffer, std::streamsize count)
{
    return ReadFrom(stream_.Get(), buffer, count);
}

std::streamsize IStream_seekable::write(const char* buffer, std::streamsize count)
{
    return WriteTo(stream_.Get(), buffer, count);
}

std::int64_t IStream_seekable::seek(std::int64_t offset, std::ios_base::seekdir direction)
{
    DWORD origin = STREAM_SEEK_SET;
    if (direction == std::ios_base::cur) origin = STREAM_SEEK_CUR;
    if (direction == std::ios_base::end) origin = STREAM_SEEK_END;
    LARGE_INTEGER move{};
    move.QuadPart = offset;
    ULARGE_INTEGER position{};
    if (stream_->Seek(move, origin, &position) != S_OK) throw std::ios_base::failure("bad IStream seek");
    return static_cast<std::int64_t>(position.QuadPart);
}

namespace {

template <class Device>
constexpr bool kReads = !std::is_same_v<Device, IStream_sink>;
template <class Device>
constexpr bool kWrites = !std::is_same_v<Device, IStream_source>;
template <class Device>
constexpr bool kSeeks = std::is_same_v<Device, IStream_seekable>;

}  // namespace

template <class Device>
IStreamBuffer<Device>::IStreamBuffer(IStream* stream) : device_(stream)
{
    if constexpr (kReads<Device>) {
        in_.resize(kBufferSize + kPutBack);
        setg(in_.data() + kPutBack, in_.data() + kPutBack, in_.data() + kPutBack);
    }
    if constexpr (kWrites<Device>) {
        out_.resize(kBufferSize);
        setp(out_.data(), out_.data() + out_.size());
    }
}

template <class Device>
IStreamBuffer<Device>::~IStreamBuffer()
{
    // What is still buffered is written; a failure here has nobody left to hear of it.
    try {
        if constexpr (kWrites<Device>) FlushOutput();
    } catch (...) {
    }
}

template <class Device>
typename IStreamBuffer<Device>::int_type IStreamBuffer<Device>::underflow()
{
    if constexpr (!kReads<Device>) {
        return traits_type::eof();
    } else {
        if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
        if constexpr (kWrites<Device>) FlushOutput();
        // Keep the last bytes read in front of the new ones, so they can be given back.
        const std::size_t keep = std::min<std::size_t>(kPutBack, static_cast<std::size_t>(gptr() - eback()));
        std::memmove(in_.data() + kPutBack - keep, gptr() - keep, keep);
        const std::streamsize got = device_.read(in_.data() + kPutBack, static_cast<std::streamsize>(kBufferSize));
        if (got <= 0) {
            setg(in_.data() + kPutBack - keep, in_.data() + kPutBack, in_.data() + kPutBack);
            return traits_type::eof();
        }
        setg(in_.data() + kPutBack - keep, in_.data() + kPutBack, in_.data() + kPutBack + got);
        return traits_type::to_int_type(*gptr());
    }
}

template <class Device>
typename IStreamBuffer<Device>::int_type IStreamBuffer<Device>::overflow(int_type c)
{
    if constexpr (!kWrites<Device>) {
        return traits_type::eof();
    } else {
        FlushOutput();
        if (!traits_type::eq_int_type(c, traits_type::eof())) {
            *pptr() = traits_type::to_char_type(c);
            pbump(1);
        }
        return traits_type::not_eof(c);
    }
}

template <class Device>
int IStreamBuffer<Device>::sync()
{
    if constexpr (kWrites<Device>) FlushOutput();
    return 0;
}

template <class Device>
void IStreamBuffer<Device>::FlushOutput()
{
    if constexpr (kWrites<Device>) {
        const std::streamsize pending = pptr() - pbase();
        // The put area is emptied first, so a failing write is not retried by a later flush.
        setp(out_.data(), out_.data() + out_.size());
        if (pending > 0) device_.write(out_.data(), pending);
    }
}

template <class Device>
typename IStreamBuffer<Device>::pos_type IStreamBuffer<Device>::seekoff(off_type offset,
                                                                        std::ios_base::seekdir direction,
                                                                        std::ios_base::openmode)
{
    if constexpr (!kSeeks<Device>) {
        return pos_type(off_type(-1));
    } else {
        FlushOutput();
        // The device stands after what the get area still holds.
        if (direction == std::ios_base::cur) offset -= static_cast<off_type>(egptr() - gptr());
        const std::int64_t position = device_.seek(static_cast<std::int64_t>(offset), direction);
        setg(in_.data() + kPutBack, in_.data() + kPutBack, in_.data() + kPutBack);
        return pos_type(static_cast<off_type>(position));
    }
}

template <class Device>
typename IStreamBuffer<Device>::pos_type IStreamBuffer<Device>::seekpos(pos_type position,
                                                                        std::ios_base::openmode which)
{
    return seekoff(off_type(position), std::ios_base::beg, which);
}

template class IStreamBuffer<IStream_source>;
template class IStreamBuffer<IStream_sink>;
template class IStreamBuffer<IStream_seekable>;
