// The FIPS 186-2 (change notice 1) appendix 3 generator core: XKEY/XSEED steps with the SHA-1 G
// function and the continuous output test. The reduction modulo q, when wanted, is supplied by the
// caller (the random Impl does it with the MP-integer context).
#pragma once

#include <cstddef>
#include <cstdint>

namespace tarn::fips186 {

inline constexpr std::size_t kXkeyLen = 32;

// Reduces bytes 0..39 of the block (w0 || w1, big-endian) modulo q into bytes 0..19 (left-padded
// with zeros). Returns a status.
using ReduceFn = int (*)(void* context, std::uint8_t block[40]);

struct Generator {
    std::uint32_t variant;  // 0x31 / 0x32, optionally | 0x800
    std::uint32_t t[5];     // chaining value of G
    std::uint8_t xseed[kXkeyLen];
    std::uint8_t xkey[kXkeyLen];
    std::uint8_t work[kXkeyLen];
    std::uint32_t waiting;    // seed bytes waiting in the work area
    std::uint32_t seedTotal;  // up to 32, then 33
    std::uint32_t available;
    std::uint32_t readPos;
    std::uint32_t testState;
    std::uint8_t current[40];
    std::uint8_t held[40];
    ReduceFn reduce;  // null without q
    void* reduceContext;
};

// variant must be one of 0x31, 0x32, 0x831, 0x832 (checked by the caller).
void Init(Generator& g, const std::uint8_t xkey[kXkeyLen], std::uint32_t variant, ReduceFn reduce, void* context);
int Seed(Generator& g, const std::uint8_t* data, std::size_t len);
int Generate(Generator& g, std::uint8_t* out, std::size_t len);
void Wipe(Generator& g);

// G(t, input): one SHA-1 compression of the input followed by zeros (input at most 64 bytes).
void G(const std::uint32_t t[5], const std::uint8_t* input, std::size_t len, std::uint8_t out[20]);

}  // namespace tarn::fips186
