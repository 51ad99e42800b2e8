// AES core (FIPS-197): key schedules, block and CBC operations. The processor's AES instructions
// are used when present; the portable path gives the same bytes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tarn::aes {

inline constexpr std::size_t kBlockLen = 16;

struct Schedule {
    int rounds;                         // Nr: 10, 12 or 14
    std::uint32_t rk[60];               // round-key words, big-endian column words
    alignas(16) std::uint8_t rkb[240];  // the same words as bytes, for the AES instructions
    bool decrypt;                       // equivalent inverse cipher schedule
};

bool ValidKeyLength(std::size_t len);
// Both return false for a key length other than 16, 24 or 32.
bool SetEncryptKey(Schedule& s, const std::uint8_t* key, std::size_t len);
bool SetDecryptKey(Schedule& s, const std::uint8_t* key, std::size_t len);
void Wipe(Schedule& s);

// ECB over whole blocks; in and out may be the same buffer.
void EncryptBlocks(const Schedule& s, const std::uint8_t* in, std::uint8_t* out, std::size_t nblocks);
void DecryptBlocks(const Schedule& s, const std::uint8_t* in, std::uint8_t* out, std::size_t nblocks);

// CBC over whole blocks; iv is the chaining block and is updated. in and out may be the same buffer.
void CbcEncrypt(const Schedule& s, std::uint8_t iv[16], const std::uint8_t* in, std::uint8_t* out, std::size_t nblocks);
void CbcDecrypt(const Schedule& s, std::uint8_t iv[16], const std::uint8_t* in, std::uint8_t* out, std::size_t nblocks);

// Another job's 64-byte blocks, compressed one at a time by `compress` into `state`.
struct BlockJob {
    void (*compress)(std::uint32_t* state, const std::uint8_t* blocks, std::size_t count);
    std::uint32_t* state;
    const std::uint8_t* blocks;
    std::size_t count;
};

// CbcEncrypt that compresses one block of `job` after every four of its own while both have
// blocks, advancing the job past what it did. With the processor's AES instructions the two
// chains run side by side; without them the job is left untouched.
void CbcEncryptAlongside(const Schedule& s, std::uint8_t iv[16], const std::uint8_t* in, std::uint8_t* out,
                         std::size_t nblocks, BlockJob& job);

}  // namespace tarn::aes
