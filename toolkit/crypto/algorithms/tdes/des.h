// DES (FIPS 46-3) and three-key triple DES in the encrypt-decrypt-encrypt arrangement.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tarn::des {

inline constexpr std::size_t kBlockLen = 8;

struct KeySchedule {
    std::uint8_t k[16][8];  // 16 round keys, each eight 6-bit groups
};

void TarnDesKeySchedule(const std::uint8_t key[8], KeySchedule& ks);
void TarnDesEncryptBlock(const KeySchedule& ks, const std::uint8_t in[8], std::uint8_t out[8]);
void TarnDesDecryptBlock(const KeySchedule& ks, const std::uint8_t in[8], std::uint8_t out[8]);

// Each byte keeps its upper seven bits and gets the lowest bit that gives it odd parity.
void TarnDesSetOddParity(std::uint8_t* bytes, std::size_t len);

struct TripleKey {
    KeySchedule ks[3];
};

void SetTripleKey(TripleKey& t, const std::uint8_t key[24]);
void TripleEncryptBlocks(const TripleKey& t, const std::uint8_t* in, std::uint8_t* out, std::size_t nblocks);
void TripleDecryptBlocks(const TripleKey& t, const std::uint8_t* in, std::uint8_t* out, std::size_t nblocks);
// CBC over whole blocks; iv is the chaining block and is updated. in and out may be the same buffer.
void TripleCbcEncrypt(const TripleKey& t, std::uint8_t iv[8], const std::uint8_t* in, std::uint8_t* out,
                      std::size_t nblocks);
void TripleCbcDecrypt(const TripleKey& t, std::uint8_t iv[8], const std::uint8_t* in, std::uint8_t* out,
                      std::size_t nblocks);

}  // namespace tarn::des
