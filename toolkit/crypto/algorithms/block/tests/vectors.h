// Published known-answer vectors shared by the core tests and the algorithm-object tests.
#pragma once

#include <string_view>

namespace tarn::testing {

// Supplies expected results for digest and cipher tests as compile-time tables. Digest messages
// are plain text, while keys, IVs, cipher inputs and expected results are hex that a test must
// decode before comparing bytes. Each table is a constexpr array to loop over, and its rows carry
// their own inputs, so no state passes between rows. The mode rows share one plaintext, one IV and
// three keys through named constants, so changing a constant invalidates the ciphertext of each
// row that uses it.
struct DigestVector {
    // An empty message is a real case: the first row hashes zero bytes and expects full digests.
    std::string_view message;  // text; repeated `repeat` times
    // The row with "a" and 1000000 stands for a message of a million bytes, and "1234567890" with
    // 8 for one of 80 bytes.
    unsigned repeat;
    // Lengths are fixed at 40, 64 and 32 hex digits. An empty value has to be skipped, not
    // compared, as in the rows that carry only an MD5 digest.
    std::string_view sha1, sha256, md5;  // hex; empty when the source gives none
};

// FIPS 180 examples and the RFC 1321 test suite.
inline constexpr DigestVector kDigestVectors[] = {
    {"", 1, "da39a3ee5e6b4b0d3255bfef95601890afd80709",
     "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855", "d41d8cd98f00b204e9800998ecf8427e"},
    {"abc", 1, "a9993e364706816aba3e25717850c26c9cd0d89d",
     "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad", "900150983cd24fb0d6963f7d28e17f72"},
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", 1, "84983e441c3bd26ebaae4aa1f95129e5e54670f1",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1", ""},
    {"a", 1000000, "34aa973cd4c4daa4f61eeb2bdbad27316534016f",
     "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0", ""},
    {"a", 1, "", "", "0cc175b9c0f1b6a831c399e269772661"},
    {"message digest", 1, "", "", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"abcdefghijklmnopqrstuvwxyz", 1, "", "", "c3fcd3d76192e4007dfb496cca67e13b"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", 1, "", "", "d174ab98d277d9f5a5611c2c9f419d9f"},
    {"1234567890", 8, "", "", "57edf4a22be3c955ac49da2e2107b67a"},
};

// FIPS-197 appendix examples.
struct BlockVector {
    // Key length picks the variant: 32, 48 or 64 digits for AES, 16 for single DES, 48 for triple
    // DES. The text may span several blocks, as in the 24-byte triple DES row, which is three
    // 8-byte blocks.
    std::string_view key, plain, cipher;
};
// The last three rows share one plaintext and differ only in key length, so a failure in just one
// of them points at the handling of that key size.
inline constexpr BlockVector kAesEcbVectors[] = {
    {"2b7e151628aed2a6abf7158809cf4f3c", "3243f6a8885a308d313198a2e0370734", "3925841d02dc09fbdc118597196a0b32"},
    {"000102030405060708090a0b0c0d0e0f", "00112233445566778899aabbccddeeff", "69c4e0d86a7b0430d8cdb78070b4c55a"},
    {"000102030405060708090a0b0c0d0e0f1011121314151617", "00112233445566778899aabbccddeeff",
     "dda97ca4864cdfe06eaf70a0ec0d7191"},
    {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", "00112233445566778899aabbccddeeff",
     "8ea2b7ca516745bfeafc49904b496089"},
};

// SP 800-38A examples (F.2 CBC, F.3 CFB, F.4 OFB).
enum class Mode { kCbc, kCfb8, kCfb128, kOfb };
// The mode and the key size are both spelled out in the name, so the two must be changed together.
struct ModeVector {
    std::string_view name;
    Mode mode;
    // Plain and cipher have equal length because no padding is involved: 64 bytes in most rows, 18
    // in the CFB8 row.
    std::string_view key, iv, plain, cipher;
};
// Four 16-byte AES blocks, enough to show whether chaining carries on past the first block.
inline constexpr std::string_view kSp800Plain =
    "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710";
inline constexpr std::string_view kSp800Iv = "000102030405060708090a0b0c0d0e0f";
inline constexpr std::string_view kSp800Key128 = "2b7e151628aed2a6abf7158809cf4f3c";
inline constexpr std::string_view kSp800Key192 = "8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b";
inline constexpr std::string_view kSp800Key256 = "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4";
// With the same key, CFB128 and OFB agree on the first ciphertext block (3b3fd92e... for AES-128),
// since both XOR the plaintext with the encrypted IV. They part from the second block on, where
// the feedback differs.
inline constexpr ModeVector kModeVectors[] = {
    {"CBC-AES128", Mode::kCbc, kSp800Key128, kSp800Iv, kSp800Plain,
     "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
     "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7"},
    {"CBC-AES192", Mode::kCbc, kSp800Key192, kSp800Iv, kSp800Plain,
     "4f021db243bc633d7178183a9fa071e8b4d9ada9ad7dedf4e5e738763f69145a"
     "571b242012fb7ae07fa9baac3df102e008b0e27988598881d920a9e64f5615cd"},
    {"CBC-AES256", Mode::kCbc, kSp800Key256, kSp800Iv, kSp800Plain,
     "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"
     "39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b"},
    {"CFB8-AES128", Mode::kCfb8, kSp800Key128, kSp800Iv, "6bc1bee22e409f96e93d7e117393172aae2d",
     "3b79424c9c0dd436bace9e0ed4586a4f32b9"},
    {"CFB128-AES128", Mode::kCfb128, kSp800Key128, kSp800Iv, kSp800Plain,
     "3b3fd92eb72dad20333449f8e83cfb4ac8a64537a0b3a93fcde3cdad9f1ce58b"
     "26751f67a3cbb140b1808cf187a4f4dfc04b05357c5d1c0eeac4c66f9ff7f2e6"},
    {"CFB128-AES256", Mode::kCfb128, kSp800Key256, kSp800Iv, kSp800Plain,
     "dc7e84bfda79164b7ecd8486985d386039ffed143b28b1c832113c6331e5407b"
     "df10132415e54b92a13ed0a8267ae2f975a385741ab9cef82031623d55b1e471"},
    {"OFB-AES128", Mode::kOfb, kSp800Key128, kSp800Iv, kSp800Plain,
     "3b3fd92eb72dad20333449f8e83cfb4a7789508d16918f03f53c52dac54ed825"
     "9740051e9c5fecf64344f7a82260edcc304c6528f659c77866a510d9c1d6ae5e"},
    {"OFB-AES256", Mode::kOfb, kSp800Key256, kSp800Iv, kSp800Plain,
     "dc7e84bfda79164b7ecd8486985d38604febdc6740d20b3ac88f6ad82a4fb08d"
     "71ab47a086e86eedf39d1c5bba97c4080126141d67f37be8538f5a8be740e484"},
};

// Single DES (SP 800-20 variable-plaintext and variable-key tables, and the classic worked example);
// run through triple DES with K1 = K2 = K3.
inline constexpr BlockVector kDesVectors[] = {
    {"0101010101010101", "8000000000000000", "95f8a5e5dd31d900"},
    {"0101010101010101", "4000000000000000", "dd7f121ca5015619"},
    {"0101010101010101", "2000000000000000", "2e8653104f3834ea"},
    {"8001010101010101", "0000000000000000", "95a8d72813daa94d"},
    {"4001010101010101", "0000000000000000", "0eec1487dd8c26d5"},
    {"133457799bbcdff1", "0123456789abcdef", "85e813540f0ab405"},
};

// Three-key triple DES (SP 800-67 example, ECB over three blocks).
inline constexpr BlockVector kTripleDesVectors[] = {
    {"0123456789abcdef23456789abcdef01456789abcdef0123", "54686520717566636b2062726f776e20666f78206a756d70",
     "a826fd8ce53b855fcce21c8112256fe668d5c05dd9b6b900"},
};

}  // namespace tarn::testing
