// SHA-1 core: compression function, incremental state and one-shot digest, plus the unpadded
// finish that the FIPS 186 generator uses as its G function.
#pragma once

#include <cstddef>
#include <cstdint>

#include "crypto/algorithms/sha1/mdhash.h"

namespace tarn::sha1 {

inline constexpr std::size_t kDigestLen = 20;
inline constexpr std::size_t kBlockLen = md::kBlockLen;

extern const std::uint32_t kInitialValue[5];

// Compresses whole 64-byte blocks into the chaining value (SHA instructions when present).
void Compress(std::uint32_t state[5], const std::uint8_t* blocks, std::size_t nblocks);
void CompressPortable(std::uint32_t state[5], const std::uint8_t* blocks, std::size_t nblocks);

using State = md::State<5>;

void Init(State& s);
void InitWith(State& s, const std::uint32_t iv[5]);
void Update(State& s, const void* data, std::size_t len);
void Final(State& s, std::uint8_t out[kDigestLen]);  // standard padding; wipes the state
// G function finish: the buffered bytes are followed by zeros to a whole block, with no 0x80 byte
// and no length; more than 55 buffered bytes add an all-zero block. Wipes the state.
void FinalUnpadded(State& s, std::uint8_t out[kDigestLen]);

void Digest(const void* data, std::size_t len, std::uint8_t out[kDigestLen]);

}  // namespace tarn::sha1
