// MD5 core: compression function, incremental state and one-shot digest.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tarn::md5 {

inline constexpr std::size_t kDigestLen = 16;
inline constexpr std::size_t kBlockLen = 64;

void Compress(std::uint32_t state[4], const std::uint8_t* blocks, std::size_t nblocks);

struct State {
  std::uint32_t h[4];
  std::uint64_t count;
  std::uint8_t buf[kBlockLen];
  std::size_t buffered;
};

void Init(State& s);
void Update(State& s, const void* data, std::size_t len);
void Final(State& s, std::uint8_t out[kDigestLen]);  // wipes the state
void Digest(const void* data, std::size_t len, std::uint8_t out[kDigestLen]);

}  // namespace tarn::md5
