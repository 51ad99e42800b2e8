// MD5 core: compression function, incremental state and one-shot digest.
#pragma once

#include <cstddef>
#include <cstdint>

#include "crypto/algorithms/sha1/mdhash.h"

namespace tarn::md5 {

inline constexpr std::size_t kDigestLen = 16;
inline constexpr std::size_t kBlockLen = md::kBlockLen;

void Compress(std::uint32_t state[4], const std::uint8_t* blocks, std::size_t nblocks);

using State = md::State<4>;

void Init(State& s);
void Update(State& s, const void* data, std::size_t len);
void Final(State& s, std::uint8_t out[kDigestLen]);  // wipes the state
void Digest(const void* data, std::size_t len, std::uint8_t out[kDigestLen]);

}  // namespace tarn::md5
