// Block buffering, padding and length encoding shared by the 64-byte-block Merkle-Damgard digests
// (SHA-1, SHA-256, MD5). Each digest supplies its compression function as a template argument, so
// the calls stay direct and inline exactly as a hand-written copy would.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace tarn::md {

inline constexpr std::size_t kBlockLen = 64;

using CompressFn = void (*)(std::uint32_t* state, const std::uint8_t* blocks, std::size_t nblocks);

enum class Order { kBigEndian, kLittleEndian };

template <std::size_t Words>
struct State {
    std::uint32_t h[Words];
    std::uint64_t count;  // bytes hashed
    std::uint8_t buf[kBlockLen];
    std::size_t buffered;
};

template <std::size_t Words>
inline void Start(State<Words>& s, const std::uint32_t* iv)
{
    std::memcpy(s.h, iv, sizeof s.h);
    s.count = 0;
    s.buffered = 0;
}

template <CompressFn Compress, std::size_t Words>
inline void Absorb(State<Words>& s, const void* data, std::size_t len)
{
    if (data == nullptr || len == 0) return;
    const auto* p = static_cast<const std::uint8_t*>(data);
    s.count += len;
    if (s.buffered > 0) {
        const std::size_t take = (kBlockLen - s.buffered < len) ? kBlockLen - s.buffered : len;
        std::memcpy(s.buf + s.buffered, p, take);
        s.buffered += take;
        p += take;
        len -= take;
        if (s.buffered < kBlockLen) return;
        Compress(s.h, s.buf, 1);
        s.buffered = 0;
    }
    const std::size_t whole = len / kBlockLen;
    Compress(s.h, p, whole);
    p += whole * kBlockLen;
    len -= whole * kBlockLen;
    if (len > 0) {
        std::memcpy(s.buf, p, len);
        s.buffered = len;
    }
}

// Appends 0x80, zeros and the 64-bit bit count (in the digest's byte order) and compresses the
// last block or two.
template <CompressFn Compress, Order Length, std::size_t Words>
inline void Pad(State<Words>& s)
{
    const std::uint64_t bits = s.count * 8;
    std::memset(s.buf + s.buffered, 0, kBlockLen - s.buffered);
    s.buf[s.buffered] = 0x80;
    if (s.buffered > 55) {
        Compress(s.h, s.buf, 1);
        std::memset(s.buf, 0, kBlockLen);
    }
    for (int i = 0; i < 8; ++i) {
        s.buf[56 + i] = std::uint8_t(Length == Order::kBigEndian ? bits >> (56 - 8 * i) : bits >> (8 * i));
    }
    Compress(s.h, s.buf, 1);
}

// One word at a time, spelled out, so the compiler sees plain byte swaps.
template <Order Bytes, std::size_t Words>
inline void Output(const State<Words>& s, std::uint8_t* out)
{
    for (std::size_t i = 0; i < Words; ++i, out += 4) {
        const std::uint32_t w = s.h[i];
        if constexpr (Bytes == Order::kBigEndian) {
            out[0] = std::uint8_t(w >> 24);
            out[1] = std::uint8_t(w >> 16);
            out[2] = std::uint8_t(w >> 8);
            out[3] = std::uint8_t(w);
        } else {
            out[0] = std::uint8_t(w);
            out[1] = std::uint8_t(w >> 8);
            out[2] = std::uint8_t(w >> 16);
            out[3] = std::uint8_t(w >> 24);
        }
    }
}

template <std::size_t Words>
inline void Wipe(State<Words>& s)
{
    volatile std::uint8_t* v = reinterpret_cast<volatile std::uint8_t*>(&s);
    for (std::size_t i = 0; i < sizeof s; ++i) v[i] = 0;
}

}  // namespace tarn::md
