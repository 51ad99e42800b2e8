// Block ciphers through the public operations: published vectors fed whole and in pieces on both
// code paths, padding, triple DES, and the refusals (each leaves the output untouched).
#include <gtest/gtest.h>

#include "crypto/algorithms/block/tests/symfixture.h"
#include "crypto/algorithms/block/tests/vectors.h"
#include "crypto/api/algobj.h"

namespace tarn::testing {
namespace {

// Drives the block ciphers through their init, update and final calls and compares the bytes with
// fixed vectors or with a second run. The tests build algorithm and key objects with the fixture's
// helpers, and ForMode turns a vector's mode into the matching feedback function and parameter
// block. The mode-vector and in-place tests run under TnForcePortable(false) and then (true), so
// both code paths must give the same bytes. The refusal tests depend on order: an object must
// already be initialised, or a key still unset, for the expected status to come back.
class CipherObject : public SymTest {
protected:
    // Fills structures owned by the caller, since the object is built from their addresses. Both
    // hold a raw pointer into iv, so iv has to outlive them. fb is filled for every mode, cfb for
    // the two CFB widths alone; a mode outside the switch yields nullptr.
    TnAlgorithmObject* ForMode(const ModeVector& v, const Bytes& iv, TnFeedbackInfo& fb, TnCFBFeedbackInfo& cfb)
    {
        fb = {iv.data(), uint32_t(iv.size())};
        switch (v.mode) {
            case Mode::kCbc:
                return Cipher(TnAlgorithmImplAES, TnFeedbackCBC, &fb, false);
            case Mode::kOfb:
                return Cipher(TnAlgorithmImplAES, TnFeedbackOFB, &fb, false);
            case Mode::kCfb8:
                cfb = {iv.data(), uint32_t(iv.size()), 8};
                return Cipher(TnAlgorithmImplAES, TnFeedbackCFB, &cfb, false);
            case Mode::kCfb128:
                cfb = {iv.data(), uint32_t(iv.size()), 128};
                return Cipher(TnAlgorithmImplAES, TnFeedbackCFB, &cfb, false);
        }
        return nullptr;
    }
};

// Each direction is compared with the published strings, not just with the other direction, so an
// error that cancels out in a round trip still shows.
TEST_F(CipherObject, Sp800ModeVectorsWholeAndInPieces)
{
    for (bool portable : {false, true}) {
        TnForcePortable(portable);
        for (const auto& v : kModeVectors) {
            const Bytes iv = Hex(v.iv), pt = Hex(v.plain), ct = Hex(v.cipher);
            TnFeedbackInfo fb;
            TnCFBFeedbackInfo cfb;
            TnAlgorithmObject* alg = ForMode(v, iv, fb, cfb);
            TnKeyObject* key = Key(TnKeyParamAES, Hex(v.key));
            // Pieces of 1 and 5 leave a partial 16-byte block between calls. With 5, three calls
            // hold 15 bytes and the fourth completes a block with one byte and carries four over.
            // 16 keeps calls on block boundaries, and 0 is the whole-input run.
            for (std::size_t piece : {0u, 1u, 5u, 16u}) {
                SCOPED_TRACE(std::string(v.name) + " piece " + std::to_string(piece) + (portable ? " portable" : ""));
                Bytes out;
                ASSERT_EQ(Encrypt(alg, key, pt, piece, out), 0);
                EXPECT_EQ(ToHex(out), ToHex(ct));
                ASSERT_EQ(Decrypt(alg, key, ct, piece, out), 0);
                EXPECT_EQ(ToHex(out), ToHex(pt));
            }
        }
    }
}

// In CBC the first plaintext block is XORed with the IV before encryption. With an IV of zeros
// that changes nothing, so one expected ciphertext serves both the ECB and the CBC object.
TEST_F(CipherObject, Fips197ThroughEcbAndFirstCbcBlock)
{
    const Bytes zeroIv(16, 0);
    TnFeedbackInfo fb{zeroIv.data(), 16};
    for (const auto& v : kAesEcbVectors) {
        SCOPED_TRACE(std::string(v.key));
        TnKeyObject* key = Key(TnKeyParamAES, Hex(v.key));
        for (TnAlgorithmObject* alg : {Cipher(TnAlgorithmImplAES, nullptr, nullptr, false),
                                       Cipher(TnAlgorithmImplAES, TnFeedbackCBC, &fb, false)}) {
            Bytes out;
            ASSERT_EQ(Encrypt(alg, key, Hex(v.plain), 0, out), 0);
            EXPECT_EQ(ToHex(out), std::string(v.cipher));
            Bytes back;
            ASSERT_EQ(Decrypt(alg, key, out, 0, back), 0);
            EXPECT_EQ(ToHex(back), std::string(v.plain));
        }
    }
}

TEST_F(CipherObject, TripleDesVectorsAndParity)
{
    for (const auto& v : kDesVectors) {
        const Bytes k = Hex(v.key);
        Bytes k3;
        // Repeating one 8-byte key three times makes encrypt-decrypt-encrypt collapse: the middle
        // decryption undoes the first encryption, leaving a single DES encryption. That is why
        // single DES vectors can check the triple DES code.
        for (int i = 0; i < 3; ++i) k3.insert(k3.end(), k.begin(), k.end());
        TnKeyObject* key = Key(TnKeyParamTripleDES, k3);
        TnAlgorithmObject* alg = Cipher(TnAlgorithmImpl3DESEDE, nullptr, nullptr, false);
        Bytes out;
        ASSERT_EQ(Encrypt(alg, key, Hex(v.plain), 1, out), 0);
        EXPECT_EQ(ToHex(out), std::string(v.cipher)) << v.key;
    }
    const auto& t = kTripleDesVectors[0];
    TnKeyObject* key = Key(TnKeyParamTripleDES, Hex(t.key));
    Bytes out;
    ASSERT_EQ(Encrypt(Cipher(TnAlgorithmImpl3DESEDE, nullptr, nullptr, false), key, Hex(t.plain), 5, out), 0);
    EXPECT_EQ(ToHex(out), std::string(t.cipher));
    // Stored keys have odd parity; keys differing only in parity bits encrypt alike.
    Bytes even(24, 0x00);
    TnKeyObject* evenKey = Key(TnKeyParamTripleDES, even);
    TnItem* stored = nullptr;
    ASSERT_EQ(TnGetKeyParam(evenKey, TnKeyParamTripleDES, &stored), 0);
    EXPECT_EQ(ToHex(stored->data, stored->len), "010101010101010101010101010101010101010101010101");
    // Parity is adjusted in the stored key alone; the buffer the caller passed in must keep its
    // bytes.
    EXPECT_EQ(even, Bytes(24, 0x00));
    Bytes a, b;
    TnAlgorithmObject* ecb = Cipher(TnAlgorithmImpl3DESEDE, nullptr, nullptr, false);
    ASSERT_EQ(Encrypt(ecb, evenKey, Bytes(8, 0x42), 0, a), 0);
    // These two keys differ in the lowest bit of each byte, which DES ignores, so the ciphertexts
    // must match.
    ASSERT_EQ(Encrypt(ecb, Key(TnKeyParamTripleDES, Bytes(24, 0x01)), Bytes(8, 0x42), 0, b), 0);
    EXPECT_EQ(a, b);
}

TEST_F(CipherObject, PaddingAndModeBytes)
{
    const Bytes iv(16, 0x24), iv8(8, 0x11);
    TnFeedbackInfo fb{iv.data(), 16}, fb8{iv8.data(), 8};
    TnKeyObject* key = Key(TnKeyParamAES, Bytes(16, 0x5A));
    TnAlgorithmObject* cbcPad = Cipher(TnAlgorithmImplAES, TnFeedbackCBC, &fb, true);
    TnAlgorithmObject* ecbPad = Cipher(TnAlgorithmImplAES, nullptr, nullptr, true);
    // The mode byte depends on feedback and padding together: CBC reads 0x22 without padding and
    // 0x82 with it.
    EXPECT_EQ(Cipher(TnAlgorithmImplAES, nullptr, nullptr, false)->mode, 0x21);
    EXPECT_EQ(cbcPad->mode, 0x82);
    EXPECT_EQ(Cipher(TnAlgorithmImplAES, TnFeedbackCBC, &fb, false)->mode, 0x22);
    Bytes out, back;
    // Padding adds at least one byte, so empty input still gives a full block, made of sixteen
    // bytes of value 16.
    ASSERT_EQ(Encrypt(ecbPad, key, {}, 0, out), 0);
    ASSERT_EQ(out.size(), 16u);
    // An unpadded object with the same key leaves the pad bytes in place, where a padded decrypt
    // would strip them.
    TnAlgorithmObject* ecbRaw = Cipher(TnAlgorithmImplAES, nullptr, nullptr, false);
    ASSERT_EQ(Decrypt(ecbRaw, key, out, 0, back), 0);
    EXPECT_EQ(back, Bytes(16, 0x10));
    // The lengths sit on and beside block boundaries, where an off-by-one in the padding would
    // show.
    for (std::size_t len : {0u, 1u, 15u, 16u, 17u, 31u, 32u, 100u}) {
        Bytes pt(len);
        for (std::size_t i = 0; i < len; ++i) pt[i] = std::uint8_t(i * 3);
        ASSERT_EQ(Encrypt(cbcPad, key, pt, 5, out), 0);
        // Input that already fills its blocks gains a whole extra one: 15 bytes give 16, 16 give
        // 32, and 100 give (6 + 1) * 16 = 112.
        EXPECT_EQ(out.size(), (len / 16 + 1) * 16);
        // Pieces of 7 here against 5 above make the two directions split the data at different
        // places.
        ASSERT_EQ(Decrypt(cbcPad, key, out, 7, back), 0);
        EXPECT_EQ(back, pt) << len;
    }
    // Triple DES: seven bytes give one block whose last plaintext byte is 1.
    TnAlgorithmObject* tdes = Cipher(TnAlgorithmImpl3DESEDE, TnFeedbackCBC, &fb8, true);
    TnKeyObject* tkey = Key(TnKeyParamTripleDES, Hex(kTripleDesVectors[0].key));
    ASSERT_EQ(Encrypt(tdes, tkey, Bytes(7, 0x61), 0, out), 0);
    EXPECT_EQ(out.size(), 8u);
    TnAlgorithmObject* tdesRaw = Cipher(TnAlgorithmImpl3DESEDE, TnFeedbackCBC, &fb8, false);
    ASSERT_EQ(Decrypt(tdesRaw, tkey, out, 0, back), 0);
    EXPECT_EQ(back.back(), 0x01);
}

// Decrypts with the same buffer as input and output. CBC needs each ciphertext block again to
// recover the next plaintext block, so the implementation must keep it before overwriting it.
TEST_F(CipherObject, InPlaceDecryptFinal)
{
    for (bool portable : {false, true}) {
        TnForcePortable(portable);
        const Bytes iv(16, 0x01);
        TnFeedbackInfo fb{iv.data(), 16};
        TnAlgorithmObject* alg = Cipher(TnAlgorithmImplAES, TnFeedbackCBC, &fb, true);
        TnKeyObject* key = Key(TnKeyParamAES, Bytes(32, 0x33));
        // 200 bytes are not a multiple of 16, so the ciphertext is 208 bytes long and the last
        // block mixes data with eight pad bytes.
        Bytes pt(200);
        for (std::size_t i = 0; i < pt.size(); ++i) pt[i] = std::uint8_t(i);
        Bytes ct;
        ASSERT_EQ(Encrypt(alg, key, pt, 0, ct), 0);
        Bytes buf = ct;
        uint32_t len = 0;
        ASSERT_EQ(TnDecryptInit(alg, key), 0);
        // The whole ciphertext goes to the final call without any update, so bulk decryption and
        // pad removal happen in one call on overlapping memory.
        ASSERT_EQ(
            TnDecryptFinal(alg, nullptr, buf.data(), uint32_t(buf.size()), buf.data(), uint32_t(buf.size()), &len), 0);
        // len comes back without the padding, so the buffer shrinks from 208 to 200 bytes before
        // the comparison.
        buf.resize(len);
        EXPECT_EQ(buf, pt) << (portable ? "portable" : "default");
    }
}

// Each refusal returns its status and leaves the caller's output as it was.
TEST_F(CipherObject, RefusalsWriteNothing)
{
    const Bytes iv(16, 0x07);
    TnFeedbackInfo fb{iv.data(), 16};
    TnKeyObject* key = Key(TnKeyParamAES, Bytes(16, 0x11));
    TnAlgorithmObject* alg = Cipher(TnAlgorithmImplAES, TnFeedbackCBC, &fb, true);
    // A recognisable fill lets untouched() detect a write anywhere in the 64 bytes, including past
    // the length a call reports.
    Bytes out(64, 0xEE);
    uint32_t len = 12345;
    auto untouched = [&] { return out == Bytes(64, 0xEE); };

    // Wrong padding: a last block that decrypts to ...0x00, 0x11, and 0x03 0x03 0x02.
    TnAlgorithmObject* raw = Cipher(TnAlgorithmImplAES, TnFeedbackCBC, &fb, false);
    // The unpadded object encrypts each block as it stands, so the padded one meets exactly these
    // final bytes. A pad length must be 1 to 16, which rules out 0x00 and 0x11 (17). A final 2
    // calls for two bytes of value 2, but the one before it is 3.
    for (Bytes last : {Bytes(16, 0x00), Bytes(16, 0x11), Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 3, 3, 2}}) {
        Bytes ct;
        ASSERT_EQ(Encrypt(raw, key, last, 0, ct), 0);
        ASSERT_EQ(TnDecryptInit(alg, key), 0);
        EXPECT_EQ(TnDecryptFinal(alg, nullptr, ct.data(), 16, out.data(), 64, &len), TN_ERROR_INVALID_PAD);
        EXPECT_TRUE(untouched());
    }
    // Truncated ciphertext.
    ASSERT_EQ(TnDecryptInit(alg, key), 0);
    const Bytes trunc(20, 0x5C);
    // 20 bytes are one full block and four more. The call is refused as a whole, so not even the
    // complete first block may be written.
    EXPECT_EQ(TnDecryptFinal(alg, nullptr, trunc.data(), 20, out.data(), 64, &len), TN_ERROR_INVALID_INPUT_LENGTH);
    EXPECT_TRUE(untouched());
    // Without padding a partial block cannot be finished.
    ASSERT_EQ(TnEncryptInit(raw, key), 0);
    EXPECT_EQ(TnEncryptFinal(raw, nullptr, trunc.data(), 5, out.data(), 64, &len), TN_ERROR_INVALID_INPUT_LENGTH);
    EXPECT_TRUE(untouched());
    // Output too small: the needed length, nothing consumed.
    ASSERT_EQ(TnEncryptInit(alg, key), 0);
    // 20 bytes pad to 32, so a capacity of 31 is one byte short, and len must report the full 32.
    EXPECT_EQ(TnEncryptFinal(alg, nullptr, trunc.data(), 20, out.data(), 31, &len), TN_ERROR_BUFFER_TOO_SMALL);
    EXPECT_EQ(len, 32u);
    EXPECT_TRUE(untouched());
    // Calls out of order.
    TnAlgorithmObject* fresh = Cipher(TnAlgorithmImplAES, TnFeedbackCBC, &fb, true);
    // An update needs an init first, and one for the same direction: after TnEncryptInit below, a
    // decrypt update is refused, and so is changing the padding.
    EXPECT_EQ(TnEncryptUpdate(fresh, nullptr, trunc.data(), 16, out.data(), 64, &len), TN_ERROR_INVALID_CALL_ORDER);
    ASSERT_EQ(TnEncryptInit(fresh, key), 0);
    EXPECT_EQ(TnDecryptUpdate(fresh, nullptr, trunc.data(), 16, out.data(), 64, &len), TN_ERROR_INVALID_CALL_ORDER);
    EXPECT_EQ(TnSetAlgorithmParam(fresh, TnPaddingPkcs5, nullptr), TN_ERROR_INVALID_CALL_ORDER);
    EXPECT_TRUE(untouched());
    // Keys of the wrong length or kind.
    TnKeyObject* k = nullptr;
    ASSERT_EQ(TnCreateKeyObject(lib, nullptr, nullptr, &k), 0);
    Own(k);
    // Refused lengths must leave k unset, because the AES key set further down has to succeed on
    // this same object. 20 falls between two valid AES lengths and 33 is one past the longest.
    for (uint32_t n : {0u, 8u, 20u, 33u}) {
        // An empty vector may have a null data pointer. Allocating one byte for n == 0 makes sure
        // the zero length is what gets refused.
        Bytes bytes(n ? n : 1, 0x01);
        TnItem item{bytes.data(), n};
        EXPECT_EQ(TnSetKeyParam(k, TnKeyParamAES, &item), TN_ERROR_INVALID_KEY_LENGTH) << n;
        EXPECT_EQ(TnSetKeyParam(k, TnKeyParamTripleDES, &item), TN_ERROR_INVALID_KEY_LENGTH) << n;
    }
    Bytes sixteen(16, 1);
    TnItem item16{sixteen.data(), 16};
    // Sixteen bytes are a valid AES key but not accepted for triple DES, so the limit depends on
    // the key type.
    EXPECT_EQ(TnSetKeyParam(k, TnKeyParamTripleDES, &item16), TN_ERROR_INVALID_KEY_LENGTH);
    ASSERT_EQ(TnSetKeyParam(k, TnKeyParamAES, &item16), 0);
    // A key object can be set once; a second set is refused even with the same bytes.
    EXPECT_EQ(TnSetKeyParam(k, TnKeyParamAES, &item16), TN_ERROR_INVALID_SET);
    EXPECT_EQ(TnEncryptInit(Cipher(TnAlgorithmImpl3DESEDE, nullptr, nullptr, false), k), TN_ERROR_INVALID_KEY_OBJ);
    // This HMAC key has a length AES would accept, so the refusal must come from the kind of key.
    EXPECT_EQ(TnEncryptInit(alg, Key(TnKeyParamHMAC, Bytes(16, 2))), TN_ERROR_INVALID_KEY_OBJ);
}

TEST_F(CipherObject, RefusedConfigurations)
{
    const Bytes iv(16, 0), iv8(8, 0);
    TnFeedbackInfo fb{iv.data(), 16}, shortIv{iv8.data(), 8};
    TnCFBFeedbackInfo cfb16{iv.data(), 16, 16};
    // Builds the parameter block for one configuration and passes Alg the status that creation is
    // expected to return.
    auto refuse = [&](TnImplFunction impl, TnParamFunction feedback, void* info, TnParamFunction pad, void* padInfo,
                      int status) {
        TnBlockCipherInfo bi{nullptr, feedback, info, pad, padInfo};
        Alg(impl, &bi, status);
    };
    // Each call breaks one rule: padding on a stream mode, an 8-byte IV for a 16-byte block, a CFB
    // width of 16 bits, and a parameter for a padding that takes none.
    refuse(TnAlgorithmImplAES, TnFeedbackOFB, &fb, TnPaddingPkcs5, nullptr, TN_ERROR_INVALID_ASSOCIATED_INFO);
    refuse(TnAlgorithmImplAES, TnFeedbackCBC, &shortIv, nullptr, nullptr, TN_ERROR_INVALID_ASSOCIATED_INFO);
    refuse(TnAlgorithmImplAES, TnFeedbackCFB, &cfb16, nullptr, nullptr, TN_ERROR_INVALID_ASSOCIATED_INFO);
    int dummy = 0;
    refuse(TnAlgorithmImplAES, nullptr, nullptr, TnPaddingPkcs5, &dummy, TN_ERROR_INVALID_ASSOCIATED_INFO);
    // AES has no default configuration, so a null info is an error.
    Alg(TnAlgorithmImplAES, nullptr, TN_ERROR_INVALID_ASSOCIATED_INFO);
    uint32_t blockSize = 0;
    EXPECT_EQ(TnAlgorithmImplAES(nullptr, &blockSize, 567), 0);
    EXPECT_EQ(blockSize, 16u);
    EXPECT_EQ(TnAlgorithmImpl3DESEDE(nullptr, &blockSize, 567), TN_ERROR_INVALID_TYPE);
    TnAlgorithmObject* alg = Cipher(TnAlgorithmImplAES, nullptr, nullptr, false);
    TnBlockCipherInfo bi{nullptr, nullptr, nullptr, nullptr, nullptr};
    // The object was configured when it was created, so a second configuration is refused, though
    // the settings ask for plain unpadded ECB.
    EXPECT_EQ(TnAlgorithmImplAES(&alg, &bi, TN_CODE_ALGORITHM_SET), TN_ERROR_INVALID_SET);
    // Stream modes: no input, no output; a second init restarts from the IV.
    TnAlgorithmObject* ofb = Cipher(TnAlgorithmImplAES, TnFeedbackOFB, &fb, false);
    TnKeyObject* key = Key(TnKeyParamAES, Bytes(16, 9));
    Bytes a, b;
    ASSERT_EQ(Encrypt(ofb, key, {}, 0, a), 0);
    EXPECT_TRUE(a.empty());
    // 40 bytes end in the middle of a block. If the second run continued the old keystream instead
    // of restarting, b would differ from a although the input is the same.
    ASSERT_EQ(Encrypt(ofb, key, Bytes(40, 1), 3, a), 0);
    ASSERT_EQ(Encrypt(ofb, key, Bytes(40, 1), 0, b), 0);
    EXPECT_EQ(a, b);
}

}  // namespace
}  // namespace tarn::testing
