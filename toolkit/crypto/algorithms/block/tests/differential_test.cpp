// Differential check against OpenSSL's EVP (used here as a reference only): random keys, IVs and
// messages of random lengths, fed in random pieces, on both code paths.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <random>

#include "crypto/algorithms/block/blocktype.h"
#include "crypto/algorithms/block/tests/symfixture.h"

namespace tarn::testing {
namespace {

// Gives the expected result by passing the whole message in one update, so it does not depend on
// how the tested side was cut into pieces.
Bytes EvpCipher(const EVP_CIPHER* cipher, bool encrypt, bool pad, const Bytes& key, const Bytes& iv, const Bytes& in)
{
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_CipherInit_ex(ctx, cipher, nullptr, key.data(), iv.empty() ? nullptr : iv.data(), encrypt ? 1 : 0);
    EVP_CIPHER_CTX_set_padding(ctx, pad ? 1 : 0);
    // Padding can add a whole block: 32 bytes under AES become 48. The 32 spare bytes cover that,
    // and the resize below trims the rest.
    Bytes out(in.size() + 32);
    int n = 0, m = 0;
    EVP_CipherUpdate(ctx, out.data(), &n, in.data(), int(in.size()));
    // Writes behind the n bytes of the update, since with padding the last block comes out only
    // here.
    EVP_CipherFinal_ex(ctx, out.data() + n, &m);
    EVP_CIPHER_CTX_free(ctx);
    out.resize(n + m);
    return out;
}

Bytes EvpDigest(const EVP_MD* md, const Bytes& in)
{
    // Sized for the largest digest, then cut to the real length, so the result compares directly
    // with the fixture's trimmed one.
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned n = 0;
    EVP_Digest(in.data(), in.size(), out.data(), &n, md, nullptr);
    out.resize(n);
    return out;
}

// The fixed seed makes a failure repeatable. The test framework builds a new fixture for each
// test, so a test's data does not depend on which others ran before it; adding a draw inside a
// test does shift the data that follows.
class Differential : public SymTest {
protected:
    std::mt19937 rng{20240611};
    Bytes Random(std::size_t n)
    {
        Bytes v(n);
        for (auto& b : v) b = std::uint8_t(rng());
        return v;
    }
    // Gives 0 to 39. The drivers take 0 as the whole message at once, and the small sizes leave
    // partial blocks between calls for both 8-byte and 16-byte ciphers.
    std::size_t Piece() { return std::size_t(rng() % 40); }
};

TEST_F(Differential, CiphersAgreeWithOpenSsl)
{
    // A null feedback stands for ECB, a nonzero cfbBits selects the CFB info record, and block is
    // also the length of the IV.
    struct Case {
        const char* name;
        const EVP_CIPHER* evp;
        TnImplFunction impl;
        TnParamFunction keyParam, feedback;
        std::size_t keyLen, block;
        uint32_t cfbBits;
        bool pad;
    };
    const Case cases[] = {
        {"aes128-cbc", EVP_aes_128_cbc(), TnAlgorithmImplAES, TnKeyParamAES, TnFeedbackCBC, 16, 16, 0, true},
        {"aes192-cbc", EVP_aes_192_cbc(), TnAlgorithmImplAES, TnKeyParamAES, TnFeedbackCBC, 24, 16, 0, true},
        {"aes256-cbc", EVP_aes_256_cbc(), TnAlgorithmImplAES, TnKeyParamAES, TnFeedbackCBC, 32, 16, 0, true},
        {"aes256-ecb", EVP_aes_256_ecb(), TnAlgorithmImplAES, TnKeyParamAES, nullptr, 32, 16, 0, true},
        {"aes128-cfb8", EVP_aes_128_cfb8(), TnAlgorithmImplAES, TnKeyParamAES, TnFeedbackCFB, 16, 16, 8, false},
        {"aes128-cfb1", EVP_aes_128_cfb1(), TnAlgorithmImplAES, TnKeyParamAES, TnFeedbackCFB, 16, 16, 1, false},
        {"aes256-cfb128", EVP_aes_256_cfb128(), TnAlgorithmImplAES, TnKeyParamAES, TnFeedbackCFB, 32, 16, 128, false},
        {"aes192-ofb", EVP_aes_192_ofb(), TnAlgorithmImplAES, TnKeyParamAES, TnFeedbackOFB, 24, 16, 0, false},
        {"3des-cbc", EVP_des_ede3_cbc(), TnAlgorithmImpl3DESEDE, TnKeyParamTripleDES, TnFeedbackCBC, 24, 8, 0, true},
        {"3des-ofb", EVP_des_ede3_ofb(), TnAlgorithmImpl3DESEDE, TnKeyParamTripleDES, TnFeedbackOFB, 24, 8, 0, false},
    };
    // The first pass uses the processor's instructions where it has them; on a machine without
    // them both passes run the portable code.
    for (bool portable : {false, true}) {
        TnForcePortable(portable);
        for (const auto& c : cases) {
            for (int trial = 0; trial < 12; ++trial) {
                const Bytes key = Random(c.keyLen), iv = Random(c.block);
                // Lengths run from 0 to 299, so empty messages and exact multiples of the block
                // can occur. Modes without padding get odd lengths too, which their byte-wise
                // output must preserve.
                const Bytes msg = Random(rng() % 300);
                TnFeedbackInfo fb{iv.data(), uint32_t(iv.size())};
                TnCFBFeedbackInfo cfb{iv.data(), uint32_t(iv.size()), c.cfbBits};
                // Both records are built and one is chosen, as CFB needs the bit count besides the
                // IV.
                void* fbInfo = c.cfbBits ? static_cast<void*>(&cfb) : static_cast<void*>(&fb);
                TnAlgorithmObject* alg = Cipher(c.impl, c.feedback, c.feedback ? fbInfo : nullptr, c.pad);
                TnKeyObject* k = Key(c.keyParam, key);
                SCOPED_TRACE(std::string(c.name) + " len " + std::to_string(msg.size()) +
                             (portable ? " portable" : ""));
                Bytes ours, back;
                ASSERT_EQ(Encrypt(alg, k, msg, Piece(), ours), 0);
                // ECB passes an empty IV, which EvpCipher turns into a null pointer.
                const Bytes theirs = EvpCipher(c.evp, true, c.pad, key, c.feedback ? iv : Bytes{}, msg);
                ASSERT_EQ(ToHex(ours), ToHex(theirs));
                // Decrypts the reference's ciphertext with a new piece size. The object is the one
                // that has just encrypted, so this also shows that the init call starts again from
                // the IV and not from the last chaining value.
                ASSERT_EQ(Decrypt(alg, k, theirs, Piece(), back), 0);
                ASSERT_EQ(back, msg);
            }
        }
    }
}

TEST_F(Differential, DigestsAndHmacAgreeWithOpenSsl)
{
    // These objects serve all trials on both paths, so a digest init that left old state behind
    // would show up as a wrong result in the next trial.
    TnAlgorithmObject* sha1 = Alg(TnAlgorithmImplSHA1, nullptr);
    TnAlgorithmObject* sha256 = Alg(TnAlgorithmImplSHA256, nullptr);
    TnAlgorithmObject* md5 = Alg(TnAlgorithmImplMD5, nullptr);
    TnHMACInfo hi{TnAlgorithmImplSHA256, nullptr};
    TnAlgorithmObject* hmac = Alg(TnAlgorithmImplHMAC, &hi);
    for (bool portable : {false, true}) {
        TnForcePortable(portable);
        for (int trial = 0; trial < 40; ++trial) {
            // Keys of 0 to 149 bytes fall on both sides of SHA-256's 64-byte block; HMAC hashes a
            // longer key first and pads a shorter one with zeros.
            const Bytes msg = Random(rng() % 1000), key = Random(rng() % 150);
            EXPECT_EQ(Digest(sha1, msg, Piece()), EvpDigest(EVP_sha1(), msg));
            EXPECT_EQ(Digest(sha256, msg, Piece()), EvpDigest(EVP_sha256(), msg));
            EXPECT_EQ(Digest(md5, msg, Piece()), EvpDigest(EVP_md5(), msg));
            Bytes ref(32);
            unsigned n = 0;
            HMAC(EVP_sha256(), key.data(), int(key.size()), msg.data(), msg.size(), ref.data(), &n);
            // Built by hand and not through Key, because an empty key needs the special item
            // below. Own comes before the parameter is set, so the object is destroyed even if
            // that assertion ends the test.
            TnKeyObject* k = nullptr;
            ASSERT_EQ(TnCreateKeyObject(lib, nullptr, nullptr, &k), 0);
            Own(k);
            unsigned char none = 0;
            // The data pointer of an empty vector may be null, so an empty key points to a dummy
            // byte with length 0.
            TnItem item{key.empty() ? &none : const_cast<unsigned char*>(key.data()), uint32_t(key.size())};
            ASSERT_EQ(TnSetKeyParam(k, TnKeyParamHMAC, &item), 0);
            EXPECT_EQ(Mac(hmac, k, msg, Piece()), ref);
        }
    }
}

// Encrypting while a digest takes other bytes must give what the two calls one after the other
// give: each against OpenSSL, over pieces that leave every partial block on both sides, for the
// CBC that hashes beside itself (AES-128 with the instructions) and for those that cannot.
TEST_F(Differential, EncryptingWhileDigestingAgreesWithOpenSsl)
{
    struct Case {
        const char* name;
        const EVP_CIPHER* evp;
        TnImplFunction impl;
        TnParamFunction keyParam;
        std::size_t keyLen, block;
    };
    const Case cases[] = {
        {"aes128-cbc", EVP_aes_128_cbc(), TnAlgorithmImplAES, TnKeyParamAES, 16, 16},
        {"aes256-cbc", EVP_aes_256_cbc(), TnAlgorithmImplAES, TnKeyParamAES, 32, 16},
        {"3des-cbc", EVP_des_ede3_cbc(), TnAlgorithmImpl3DESEDE, TnKeyParamTripleDES, 24, 8},
    };
    TnAlgorithmObject* sha1 = Alg(TnAlgorithmImplSHA1, nullptr);
    TnAlgorithmObject* sha256 = Alg(TnAlgorithmImplSHA256, nullptr);
    for (bool portable : {false, true}) {
        TnForcePortable(portable);
        for (const auto& c : cases) {
            for (int trial = 0; trial < 30; ++trial) {
                const Bytes key = Random(c.keyLen), iv = Random(c.block);
                const Bytes msg = Random(rng() % 3000);
                // Half the trials hash the very bytes encrypted, as the signed content is.
                const Bytes hashed = trial % 2 ? Random(rng() % 3000) : msg;
                // Trials 4, 9, 14 and so on use SHA-256. Even ones among them hash the message and
                // odd ones hash other bytes, so both digests meet both kinds of input.
                TnAlgorithmObject* digest = trial % 5 == 4 ? sha256 : sha1;
                TnFeedbackInfo fb{iv.data(), uint32_t(iv.size())};
                TnAlgorithmObject* alg = Cipher(c.impl, TnFeedbackCBC, &fb, true);
                TnKeyObject* k = Key(c.keyParam, key);
                SCOPED_TRACE(std::string(c.name) + " trial " + std::to_string(trial) + (portable ? " portable" : ""));
                ASSERT_EQ(TnEncryptInit(alg, k), 0);
                ASSERT_EQ(TnDigestInit(digest), 0);
                Bytes ours;
                std::size_t at = 0, hashedAt = 0;
                // Goes on until both inputs are used up; the one that ends first then contributes
                // calls of length 0. If both draws are 0, the round makes no progress and the next
                // one draws again.
                while (at < msg.size() || hashedAt < hashed.size()) {
                    const std::size_t n = std::min(msg.size() - at, rng() % 400);
                    const std::size_t h = std::min(hashed.size() - hashedAt, rng() % 400);
                    // An update can return more than it was given: 15 bytes held back plus 17 new
                    // ones make 32 bytes of output.
                    Bytes out(n + 32);
                    uint32_t written = 0;
                    ASSERT_EQ(TarnEncryptUpdateDigesting(alg, nullptr, msg.data() + at, uint32_t(n), out.data(),
                                                         uint32_t(out.size()), &written, digest,
                                                         hashed.data() + hashedAt, uint32_t(h)),
                              0);
                    // Appends by written and not by n, since the cipher may hold back a partial
                    // block or release an earlier one.
                    ours.insert(ours.end(), out.begin(), out.begin() + written);
                    at += n;
                    hashedAt += h;
                }
                Bytes last(32), sum(32);
                uint32_t written = 0, sumLength = 0;
                // Padding is on, so the last block is still to come, even for an empty message.
                ASSERT_EQ(TnEncryptFinal(alg, nullptr, nullptr, 0, last.data(), uint32_t(last.size()), &written), 0);
                ours.insert(ours.end(), last.begin(), last.begin() + written);
                ASSERT_EQ(TnDigestFinal(digest, nullptr, 0, sum.data(), uint32_t(sum.size()), &sumLength), 0);
                // Cut to 20 bytes for SHA-1 or 32 for SHA-256 before the comparison.
                sum.resize(sumLength);
                EXPECT_EQ(ToHex(ours), ToHex(EvpCipher(c.evp, true, true, key, iv, msg)));
                EXPECT_EQ(sum, EvpDigest(digest == sha1 ? EVP_sha1() : EVP_sha256(), hashed));
            }
        }
    }
    // Bytes to hash that the encryption overwrites are hashed before it.
    const Bytes key = Random(16), iv = Random(16), msg = Random(1024);
    TnFeedbackInfo fb{iv.data(), uint32_t(iv.size())};
    // No padding is needed: 1024 bytes are 64 whole AES blocks, so the output has the length of
    // the input and no final call is made.
    TnAlgorithmObject* alg = Cipher(TnAlgorithmImplAES, TnFeedbackCBC, &fb, false);
    ASSERT_EQ(TnEncryptInit(alg, Key(TnKeyParamAES, key)), 0);
    ASSERT_EQ(TnDigestInit(sha1), 0);
    Bytes inPlace = msg, sum(20);
    uint32_t written = 0, sumLength = 0;
    // The digest's share starts 16 bytes into the buffer being encrypted. Of its 1008 bytes, 15
    // whole blocks or 960 bytes lie inside the output range; hashed after the encryption, they
    // would be ciphertext.
    ASSERT_EQ(TarnEncryptUpdateDigesting(alg, nullptr, inPlace.data(), 1024, inPlace.data(), 1024, &written, sha1,
                                         inPlace.data() + 16, 1008),
              0);
    ASSERT_EQ(TnDigestFinal(sha1, nullptr, 0, sum.data(), 20, &sumLength), 0);
    // The expected values come from msg, which the in-place call leaves untouched.
    EXPECT_EQ(sum, EvpDigest(EVP_sha1(), Bytes(msg.begin() + 16, msg.end())));
    EXPECT_EQ(ToHex(inPlace), ToHex(EvpCipher(EVP_aes_128_cbc(), true, false, key, iv, msg)));
}

}  // namespace
}  // namespace tarn::testing
