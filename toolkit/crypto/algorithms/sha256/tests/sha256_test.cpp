// Core SHA-1/SHA-256/MD5 checks: published vectors on both compression paths, fed whole and in
// pieces, and every length around the padding boundary against OpenSSL.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>

#include "crypto/algorithms/block/tests/testutil.h"
#include "crypto/algorithms/block/tests/vectors.h"
#include "crypto/algorithms/md5/md5.h"
#include "crypto/algorithms/sha1/sha1.h"
#include "crypto/algorithms/sha256/sha256.h"

namespace tarn::testing {
namespace {

template <typename NS>
struct Core;
struct Sha1Tag {};
struct Sha256Tag {};
struct Md5Tag {};

// Hashes msg in one Update when piece is 0, otherwise in steps of piece bytes. An empty message
// with a nonzero piece makes no Update call at all, so Final then directly follows Init. N is the
// digest length in bytes and must match what fin writes.
template <typename State, std::size_t N, typename InitF, typename UpdateF, typename FinalF>
std::string Run(const std::string& msg, std::size_t piece, InitF init, UpdateF update, FinalF fin)
{
    State s;
    init(s);
    if (piece == 0) {
        update(s, msg.data(), msg.size());
    } else {
        for (std::size_t off = 0; off < msg.size(); off += piece) {
            // The last step may be short: 56 bytes in pieces of 16 go in as 16, 16, 16 and 8.
            update(s, msg.data() + off, std::min(piece, msg.size() - off));
        }
    }
    std::uint8_t out[N];
    fin(s, out);
    return ToHex(out, N);
}

std::string Sha1(const std::string& m, std::size_t piece)
{
    return Run<sha1::State, 20>(m, piece, sha1::Init, sha1::Update, sha1::Final);
}
std::string Sha256(const std::string& m, std::size_t piece)
{
    return Run<sha256::State, 32>(m, piece, sha256::Init, sha256::Update, sha256::Final);
}
std::string Md5(const std::string& m, std::size_t piece)
{
    return Run<md5::State, 16>(m, piece, md5::Init, md5::Update, md5::Final);
}

std::string Repeat(const DigestVector& v)
{
    std::string m;
    m.reserve(v.message.size() * v.repeat);
    for (unsigned i = 0; i < v.repeat; ++i) m += v.message;
    return m;
}

TEST(DigestCore, PublishedVectorsWholeAndInPieces)
{
    OnBothPaths([](const char* path) {
        for (const auto& v : kDigestVectors) {
            const std::string m = Repeat(v);
            // A piece of 63 is one byte short of the 64-byte block, so the split point drifts
            // through the block from call to call.
            for (std::size_t piece :
                 {std::size_t(0), std::size_t(1), std::size_t(5), std::size_t(16), std::size_t(63)}) {
                if (v.repeat > 1000 && piece == 1) continue;  // one-byte feeding of a million bytes adds nothing
                SCOPED_TRACE(std::string(path) + " len=" + std::to_string(m.size()) +
                             " piece=" + std::to_string(piece));
                // A vector may lack a digest for some algorithm; an empty string marks that and
                // skips the check.
                if (!v.sha1.empty()) {
                    EXPECT_EQ(Sha1(m, piece), v.sha1);
                }
                if (!v.sha256.empty()) {
                    EXPECT_EQ(Sha256(m, piece), v.sha256);
                }
                if (!v.md5.empty()) {
                    EXPECT_EQ(Md5(m, piece), v.md5);
                }
            }
        }
    });
}

std::string Evp(const EVP_MD* md, const std::string& m)
{
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    EVP_Digest(m.data(), m.size(), out, &len, md, nullptr);
    return ToHex(out, len);
}

// Padding needs one 0x80 byte and an 8-byte length, so 55 bytes is the longest tail that still
// fits its block and 56 spills into another. Running to 200 crosses that edge at 55/56, 119/120
// and 183/184.
TEST(DigestCore, LengthsAroundThePaddingBoundaryMatchOpenSsl)
{
    OnBothPaths([](const char* path) {
        std::string m;
        for (std::size_t len = 0; len <= 200; ++len) {
            SCOPED_TRACE(std::string(path) + " len=" + std::to_string(len));
            EXPECT_EQ(Sha1(m, 0), Evp(EVP_sha1(), m));
            // Pieces of 7 do not divide 64, so this also exercises updates that straddle a block
            // edge.
            EXPECT_EQ(Sha256(m, 7), Evp(EVP_sha256(), m));
            EXPECT_EQ(Md5(m, 0), Evp(EVP_md5(), m));
            // Appending after the checks keeps m.size() equal to len in each pass.
            m.push_back(char('A' + len % 26));
        }
    });
}

// The expected value comes from calling the portable compression directly on 32 message bytes and
// 32 zeros, with neither the 0x80 marker nor a length added.
TEST(DigestCore, UnpaddedSha1IsOneCompressionOfTheZeroFilledBlock)
{
    std::uint8_t block[64] = {};
    // The values run 1, 8, 15 up to 218, so no message byte can be mistaken for zero fill.
    for (int i = 0; i < 32; ++i) block[i] = std::uint8_t(i * 7 + 1);
    std::uint32_t h[5];
    std::copy(sha1::kInitialValue, sha1::kInitialValue + 5, h);
    sha1::CompressPortable(h, block, 1);
    sha1::State s;
    sha1::Init(s);
    sha1::Update(s, block, 32);
    std::uint8_t out[20];
    sha1::FinalUnpadded(s, out);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ((std::uint32_t(out[4 * i]) << 24) | (out[4 * i + 1] << 16) | (out[4 * i + 2] << 8) | out[4 * i + 3],
                  h[i]);
    }
}

}  // namespace
}  // namespace tarn::testing
