// Standard streams over COM streams, for the protected-file readers and writers that read and
// write std::istream and std::ostream. Three devices wrap one IStream each (each device holds its
// own reference); a buffered stream buffer over a device serves the standard streams, with 4096
// bytes of buffer and 4 bytes kept for put-back.
//
// Devices fail as the COM stream does: a Read other than S_OK or S_FALSE, a Write other than S_OK
// (S_FALSE included) throw std::exception; a failing Seek throws std::ios_base::failure ("bad
// IStream seek"). A standard stream turns the first two into its bad state and rethrows them when
// its exception mask holds the bad state. Positions are the stream's own, reported with all 64
// bits.
#pragma once

#include <cstdint>
#include <ios>
#include <istream>
#include <ostream>
#include <streambuf>
#include <vector>

#include "platform/com.h"

// Reads only.
class IStream_source {
public:
    explicit IStream_source(IStream* stream) : stream_(stream) {}
    // Up to `count` bytes; -1 when none came (the end of the stream).
    std::streamsize read(char* buffer, std::streamsize count);

protected:
    platform::com::ComPtr<IStream> stream_;
};

// Writes only.
class IStream_sink {
public:
    explicit IStream_sink(IStream* stream) : stream_(stream) {}
    // Writes all `count` bytes or throws.
    std::streamsize write(const char* buffer, std::streamsize count);

protected:
    platform::com::ComPtr<IStream> stream_;
};

// Reads, writes and moves.
class IStream_seekable {
public:
    explicit IStream_seekable(IStream* stream) : stream_(stream) {}
    std::streamsize read(char* buffer, std::streamsize count);
    std::streamsize write(const char* buffer, std::streamsize count);
    // The new position from the start.
    std::int64_t seek(std::int64_t offset, std::ios_base::seekdir direction);

private:
    platform::com::ComPtr<IStream> stream_;
};

// The buffered stream buffer over one device. Reading devices fill a get area, writing devices
// collect a put area that is written out on sync, on a seek and when the buffer is destroyed.
template <class Device>
class IStreamBuffer : public std::streambuf {
public:
    static constexpr std::size_t kBufferSize = 4096;
    static constexpr std::size_t kPutBack = 4;

    explicit IStreamBuffer(IStream* stream);
    ~IStreamBuffer() override;
    IStreamBuffer(const IStreamBuffer&) = delete;
    IStreamBuffer& operator=(const IStreamBuffer&) = delete;

protected:
    int_type underflow() override;
    int_type overflow(int_type c) override;
    int sync() override;
    pos_type seekoff(off_type offset, std::ios_base::seekdir direction, std::ios_base::openmode which) override;
    pos_type seekpos(pos_type position, std::ios_base::openmode which) override;

private:
    void FlushOutput();

    Device device_;
    std::vector<char> in_;
    std::vector<char> out_;
};

// The clear input of an encryption.
class IStreamInput : public std::istream {
public:
    explicit IStreamInput(IStream* stream) : std::istream(nullptr), buffer_(stream) { rdbuf(&buffer_); }

private:
    IStreamBuffer<IStream_source> buffer_;
};

// The output of an encryption or decryption.
class IStreamOutput : public std::ostream {
public:
    explicit IStreamOutput(IStream* stream) : std::ostream(nullptr), buffer_(stream) { rdbuf(&buffer_); }

private:
    IStreamBuffer<IStream_sink> buffer_;
};

// The protected input of a decryption, which moves back over what its header parser read too far.
class IStreamInOut : public std::iostream {
public:
    explicit IStreamInOut(IStream* stream) : std::iostream(nullptr), buffer_(stream) { rdbuf(&buffer_); }

private:
    IStreamBuffer<IStream_seekable> buffer_;
};
