// SHA-256 core: compression function, incremental state and one-shot digest.
// Other toolkit algorithms (the identity-based math, DSA, the FIPS 186 generator) include this
// header directly instead of going through algorithm objects.
#pragma once

#include <cstddef>
#include <cstdint>

#include "crypto/algorithms/sha1/mdhash.h"

namespace tarn::sha256 {

inline constexpr std::size_t kDigestLen = 32;
inline constexpr std::size_t kBlockLen = md::kBlockLen;

extern const std::uint32_t kInitialValue[8];

// Compresses whole 64-byte blocks into the chaining value (SHA instructions when present).
void Compress(std::uint32_t state[8], const std::uint8_t* blocks, std::size_t nblocks);
void CompressPortable(std::uint32_t state[8], const std::uint8_t* blocks, std::size_t nblocks);

using State = md::State<8>;

void Init(State& s);
// Starts from another 32-byte chaining value (big-endian words), as the digest objects allow.
void InitWith(State& s, const std::uint32_t iv[8]);
void Update(State& s, const void* data, std::size_t len);
void Final(State& s, std::uint8_t out[kDigestLen]);  // wipes the state afterwards

void Digest(const void* data, std::size_t len, std::uint8_t out[kDigestLen]);

}  // namespace tarn::sha256
