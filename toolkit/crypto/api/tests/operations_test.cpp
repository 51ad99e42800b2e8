// The operation state machine and its buffering, over a toy 16-byte block cipher and a toy
// digest built here, so the frame is checked apart from the real algorithms.
#include <cstring>
#include <vector>

#include "crypto/api/algobj.h"
#include "crypto/api/keyobj.h"
#include "crypto/api/libctx.h"
#include "crypto/api/opctx.h"
#include "frame_fixture.h"
#include "tn/algorithm.h"
#include "tn/crypto.h"
#include "tn/key.h"
#include "tn/status.h"

namespace {

// Plugs a toy XOR cipher and a four-lane digest into algorithm objects, then checks which calls
// the frame accepts, what lengths it reports and what it keeps between calls. The Impl functions
// fill a context with function pointers, and the frame calls back through them during init, update
// and final. An operation runs init, updates, final, and a new init may follow a final. The
// fixture owns one key and one algorithm pointer, which a test fills with the algorithm it needs.
// The update counter is shared by the cipher tests, so a test that reads it resets it first.
constexpr uint32_t kBlock = 16;

int XorInit(TnAlgorithmObject*, TnKeyObject*)
{
    return 0;
}

// "Encrypts" whole blocks by XOR with 0x5A; counts the calls to check what the frame hands it.
int g_updateCalls = 0;
// XOR with a constant undoes itself, so one function serves both directions.
int XorUpdate(TnAlgorithmObject*, TnRandomObject*, const unsigned char* in, uint32_t length, unsigned char* out,
              uint32_t* written)
{
    ++g_updateCalls;
    // Holding partial blocks is left to the frame: if it passed on a length such as 10, this
    // refusal would make the test fail.
    if (length % kBlock) return TN_ERROR_INVALID_INPUT_LENGTH;
    for (uint32_t i = 0; i < length; ++i) out[i] = in[i] ^ 0x5A;
    *written = length;
    return 0;
}

// Fills the rest of the block with the number of octets added: 4 held of 16 gives twelve octets of
// 0x0C, and 0 held gives a whole block of 0x10.
int Pad(TnAlgorithmObject*, void*, unsigned char* buffer, uint32_t held, uint32_t block)
{
    for (uint32_t i = held; i < block; ++i) buffer[i] = static_cast<unsigned char>(block - held);
    return 0;
}

// Answers how many octets of the last block are data: a closing 0x0C in a block of 16 leaves 4,
// and 0x10 leaves 0.
int Unpad(TnAlgorithmObject*, void*, const unsigned char* last, uint32_t block, uint32_t* length)
{
    unsigned v = last[block - 1];
    // Pad writes values from 1 to block, so others are refused; this also keeps the subtraction
    // below from wrapping.
    if (v == 0 || v > block) return TN_ERROR_INVALID_PAD;
    *length = block - v;
    return 0;
}

void ReleaseCipher(TnAlgorithmObject* alg, void* local)
{
    auto* ctx = static_cast<TarnCipherCtx*>(local);
    TnLibCtx* lib = alg->header.libCtx;
    // The buffer goes first, because its pointer lives inside the context freed next.
    TnFree(lib, &ctx->blockBuffer);
    TnFree(lib, &ctx);
}

// handle is the address of the object pointer. A non-null info asks for padding; what it points to
// is not read.
int ToyCipherImpl(void* handle, void* info, int code)
{
    if (code != TN_CODE_ALGORITHM_SET) return TN_ERROR_INVALID_TYPE;
    auto* alg = *static_cast<TnAlgorithmObject**>(handle);
    TnLibCtx* lib = alg->header.libCtx;
    TarnCipherCtx* ctx = nullptr;
    if (TnMalloc(lib, sizeof(TarnCipherCtx), TN_MEMORY_KEY_MATERIAL, &ctx)) return TN_ERROR_MEMORY;
    // Zeroing leaves pad and unpad null unless info is given, which is how the unpadded cipher is
    // made.
    std::memset(ctx, 0, sizeof(*ctx));
    if (TnMalloc(lib, kBlock, TN_MEMORY_KEY_MATERIAL, &ctx->blockBuffer)) return TN_ERROR_MEMORY;
    ctx->getOutputSize = TarnDefaultEncDecGetOutputSize;
    ctx->encryptInit = ctx->decryptInit = XorInit;
    ctx->encryptUpdate = ctx->decryptUpdate = XorUpdate;
    if (info) {
        ctx->pad = Pad;
        ctx->unpad = Unpad;
    }
    // Must agree with the kBlock octets allocated for blockBuffer above.
    ctx->inputBlockSize = ctx->outputBlockSize = kBlock;
    alg->classByte = TARN_ALG_CLASS_BLOCK_CIPHER;
    alg->localCtx = ctx;
    alg->localCtxRelease = ReleaseCipher;
    return 0;
}

// A 4-byte digest: the byte sum in each of four lanes.
struct ToyDigest {
    // First member, so the ToyDigest pointer kept in localCtx also addresses a TarnDigestCtx.
    TarnDigestCtx ctx;
    unsigned char lanes[4];
    uint32_t count;
};
int DigestInit(TnAlgorithmObject* alg)
{
    auto* d = static_cast<ToyDigest*>(alg->localCtx);
    std::memset(d->lanes, 0, 4);
    d->count = 0;
    return 0;
}
// count carries the lane position across calls, so 1 2 followed by 3 4 5 6 gives the same lanes as
// all six at once. A lane is one octet and wraps at 256.
int DigestUpdate(TnAlgorithmObject* alg, const unsigned char* data, uint32_t length)
{
    auto* d = static_cast<ToyDigest*>(alg->localCtx);
    for (uint32_t i = 0; i < length; ++i) d->lanes[d->count++ % 4] += data[i];
    return 0;
}
int DigestFinal(TnAlgorithmObject* alg, unsigned char* out)
{
    std::memcpy(out, static_cast<ToyDigest*>(alg->localCtx)->lanes, 4);
    return 0;
}
void ReleaseDigest(TnAlgorithmObject* alg, void* local)
{
    TnFree(alg->header.libCtx, &local);
}
int ToyDigestImpl(void* handle, void*, int code)
{
    if (code != TN_CODE_ALGORITHM_SET) return TN_ERROR_INVALID_TYPE;
    auto* alg = *static_cast<TnAlgorithmObject**>(handle);
    ToyDigest* d = nullptr;
    if (TnMalloc(alg->header.libCtx, sizeof(ToyDigest), 0, &d)) return TN_ERROR_MEMORY;
    std::memset(d, 0, sizeof(*d));
    d->ctx.init = DigestInit;
    d->ctx.update = DigestUpdate;
    d->ctx.final = DigestFinal;
    // Equals the 4 octets DigestFinal copies; a caller's buffer of 3 is refused on this ground.
    d->ctx.digestLength = 4;
    d->ctx.blockLength = 4;
    alg->classByte = TARN_ALG_CLASS_DIGEST;
    alg->localCtx = d;
    alg->localCtxRelease = ReleaseDigest;
    return 0;
}

// Stores the item as an AES-type key. It loads the fixture's key and also serves the unwrap test
// as the way to store the recovered bytes.
int ToyKeyParam(void* key, void* info, int code)
{
    return TarnSetSymmetricKey(static_cast<TnKeyObject*>(key), info, code, nullptr, TN_KEY_TYPE_AES);
}

// Changes nothing itself, so a test sees only what TnSetAlgorithmParam does to the state.
int NoParam(void*, void*, int)
{
    return 0;
}

class OperationTest : public FrameTest {
protected:
    // The toy cipher ignores the key, but the wrap test uses its 16 octets as data and the key
    // pair test needs a key that already has a value.
    void SetUp() override
    {
        FrameTest::SetUp();
        ASSERT_EQ(TnCreateKeyObject(lib, nullptr, nullptr, &key), 0);
        unsigned char bytes[16] = {};
        TnItem item{bytes, 16};
        ASSERT_EQ(TnSetKeyParam(key, ToyKeyParam, &item), 0);
    }
    void TearDown() override
    {
        // alg is still null when a test made no algorithm.
        TnDestroyAlgorithmObject(&alg);
        TnDestroyKeyObject(&key);
        FrameTest::TearDown();
    }
    void MakeCipher(bool padded)
    {
        static int padFlag = 1;
        ASSERT_EQ(TnCreateAlgorithmObject(lib, ToyCipherImpl, padded ? &padFlag : nullptr, &alg), 0);
    }

    TnAlgorithmObject* alg = nullptr;
    TnKeyObject* key = nullptr;
};

// Walks one cipher object through its states, trying calls that do not belong there, then passes
// objects of the wrong kind or class.
TEST_F(OperationTest, CallsOutOfOrderAreRefused)
{
    MakeCipher(true);
    unsigned char out[64];
    uint32_t len = 0;
    const unsigned char in[16] = {};
    EXPECT_EQ(TnEncryptUpdate(alg, nullptr, in, 16, out, 64, &len), TN_ERROR_INVALID_CALL_ORDER);
    EXPECT_EQ(TnEncryptFinal(alg, nullptr, in, 16, out, 64, &len), TN_ERROR_INVALID_CALL_ORDER);
    // Allowed before init and recorded in the state; the same call is refused once init has run.
    EXPECT_EQ(TnSetAlgorithmParam(alg, NoParam, nullptr), 0);
    EXPECT_EQ(alg->state, TARN_STATE_PARAM_SET);
    ASSERT_EQ(TnEncryptInit(alg, key), 0);
    EXPECT_EQ(TnSetAlgorithmParam(alg, NoParam, nullptr), TN_ERROR_INVALID_CALL_ORDER);
    // Init fixes the direction, so an object set up to encrypt takes no decrypt calls.
    EXPECT_EQ(TnDecryptUpdate(alg, nullptr, in, 16, out, 64, &len), TN_ERROR_INVALID_CALL_ORDER);
    EXPECT_EQ(TnEncryptFinal(alg, nullptr, in, 16, out, 64, &len), 0);
    EXPECT_EQ(TnEncryptUpdate(alg, nullptr, in, 16, out, 64, &len), TN_ERROR_INVALID_CALL_ORDER);
    EXPECT_EQ(alg->state, TARN_STATE_ENCRYPT_FINAL);  // a refused call changes nothing
    // Wrong kinds and classes.
    EXPECT_EQ(TnEncryptInit(alg, reinterpret_cast<TnKeyObject*>(alg)), TN_ERROR_INVALID_KEY_OBJ);
    EXPECT_EQ(TnEncryptInit(alg, nullptr), TN_ERROR_NULL_ARG);
    EXPECT_EQ(TnDigestInit(alg), TN_ERROR_INVALID_DIGEST_OBJ);
    EXPECT_EQ(TnMACInit(alg, key), TN_ERROR_INVALID_MAC_OBJ);
    EXPECT_EQ(TnEncodeInit(alg), TN_ERROR_INVALID_ENCODE_OBJ);
    EXPECT_EQ(TnEncryptUpdate(alg, nullptr, in, 16, out, 64, nullptr), TN_ERROR_NULL_ARG);
    // The cast silences the compiler, so the refusal has to come from the kind the object itself
    // carries.
    auto* notAlg = reinterpret_cast<TnAlgorithmObject*>(key);
    EXPECT_EQ(TnEncryptInit(notAlg, key), TN_ERROR_INVALID_CIPHER_OBJ);
    int result = 0;
    EXPECT_EQ(TnSign(alg, key, nullptr, 1, in, 16, out, 64, &len), TN_ERROR_INVALID_SIGN_OBJ);
    EXPECT_EQ(TnVerifySignature(alg, key, nullptr, 1, in, 16, in, 16, &result), TN_ERROR_INVALID_VERIFY_OBJ);
}

TEST_F(OperationTest, EncryptBuffersPartialBlocks)
{
    MakeCipher(true);
    ASSERT_EQ(TnEncryptInit(alg, key), 0);
    std::vector<unsigned char> plain(16);
    for (int i = 0; i < 16; ++i) plain[i] = static_cast<unsigned char>(i);
    unsigned char out[64];
    // Starts at 99 so that the 0 expected after the first update shows the call wrote it.
    uint32_t len = 99;
    ASSERT_EQ(TnEncryptUpdate(alg, nullptr, plain.data(), 10, out, sizeof(out), &len), 0);
    EXPECT_EQ(len, 0u);
    // Ten octets were only buffered; these six complete the block, and all 16 come out at once.
    ASSERT_EQ(TnEncryptUpdate(alg, nullptr, plain.data() + 10, 6, out, sizeof(out), &len), 0);
    ASSERT_EQ(len, 16u);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(out[i], plain[i] ^ 0x5A);

    // A final with nothing buffered emits one whole block of padding.
    ASSERT_EQ(TnEncryptFinal(alg, nullptr, nullptr, 0, out, sizeof(out), &len), 0);
    ASSERT_EQ(len, 16u);
    // Sixteen pad octets of value 16, each passed through the XOR: 0x10 ^ 0x5A = 0x4A.
    for (int i = 0; i < 16; ++i) EXPECT_EQ(out[i], 0x10 ^ 0x5A);
}

// Padding takes 37 octets to 48. A call given less room reports 48 and leaves state and input
// alone, so the caller can repeat it with the same data.
TEST_F(OperationTest, TooSmallOutputAnswersSizeAndConsumesNothing)
{
    MakeCipher(true);
    ASSERT_EQ(TnEncryptInit(alg, key), 0);
    std::vector<unsigned char> plain(37, 0xA5);
    uint32_t len = 0;
    // Must still be 0 after both refusals, which shows that the cipher was not reached.
    g_updateCalls = 0;
    EXPECT_EQ(TnEncryptFinal(alg, nullptr, plain.data(), 37, nullptr, 0, &len), TN_ERROR_BUFFER_TOO_SMALL);
    EXPECT_EQ(len, 48u);
    std::vector<unsigned char> small(47);
    EXPECT_EQ(TnEncryptFinal(alg, nullptr, plain.data(), 37, small.data(), 47, &len), TN_ERROR_BUFFER_TOO_SMALL);
    EXPECT_EQ(len, 48u);
    EXPECT_EQ(g_updateCalls, 0);
    EXPECT_EQ(alg->state, TARN_STATE_ENCRYPT_INIT);
    std::vector<unsigned char> cipher(48);
    ASSERT_EQ(TnEncryptFinal(alg, nullptr, plain.data(), 37, cipher.data(), 48, &len), 0);
    EXPECT_EQ(len, 48u);

    // Decrypt: the final needs room for its whole input even though padding comes off.
    ASSERT_EQ(TnDecryptInit(alg, key), 0);
    std::vector<unsigned char> back(48);
    // Forty octets would hold the 37 of plaintext, but the pad length is known only after
    // decryption, so the bound is the 48 of input.
    EXPECT_EQ(TnDecryptFinal(alg, nullptr, cipher.data(), 48, back.data(), 40, &len), TN_ERROR_BUFFER_TOO_SMALL);
    EXPECT_EQ(len, 48u);
    ASSERT_EQ(TnDecryptFinal(alg, nullptr, cipher.data(), 48, back.data(), 48, &len), 0);
    ASSERT_EQ(len, 37u);
    EXPECT_EQ(std::memcmp(back.data(), plain.data(), 37), 0);

    // The error trail shows the sizing refusal from the decrypt module.
    ASSERT_EQ(TnDecryptInit(alg, key), 0);
    // The status is ignored because only the trail entry matters here.
    TnDecryptFinal(alg, nullptr, cipher.data(), 48, nullptr, 0, &len);
    auto trail = Trail();
    ASSERT_EQ(trail.size(), 1u);
    EXPECT_EQ(trail[0].function, "TnDecryptFinal");
    EXPECT_EQ(trail[0].file, "crypto/api/decrypt");
}

// A decrypt update cannot tell whether the block it has just completed is the last, which carries
// the padding, so it keeps that block until more input or the final arrives.
TEST_F(OperationTest, DecryptHoldsBackLastBlockWhenPadded)
{
    MakeCipher(true);
    ASSERT_EQ(TnEncryptInit(alg, key), 0);
    // Nineteen characters and the closing null make 20 octets, which 12 of padding take to two
    // blocks.
    unsigned char plain[20] = "nineteen characters";
    unsigned char cipher[32];
    uint32_t len = 0;
    ASSERT_EQ(TnEncryptFinal(alg, nullptr, plain, 20, cipher, 32, &len), 0);
    ASSERT_EQ(len, 32u);

    ASSERT_EQ(TnDecryptInit(alg, key), 0);
    unsigned char out[32];
    ASSERT_EQ(TnDecryptUpdate(alg, nullptr, cipher, 16, out, 32, &len), 0);
    EXPECT_EQ(len, 0u);  // exactly one block: kept back for the final
    // The three extra octets prove that the first block is not the last, so it is released and the
    // three stay buffered.
    ASSERT_EQ(TnDecryptUpdate(alg, nullptr, cipher + 16, 3, out, 32, &len), 0);
    EXPECT_EQ(len, 16u);
    uint32_t last = 0;
    // The 3 held and 13 new octets form the second block; its 12 of padding leave 4, placed after
    // the 16 already written.
    ASSERT_EQ(TnDecryptFinal(alg, nullptr, cipher + 19, 13, out + 16, 16, &last), 0);
    EXPECT_EQ(last, 4u);
    EXPECT_EQ(std::memcmp(out, plain, 20), 0);

    // Bad padding is refused; a final of a partial block too.
    cipher[31] ^= 0x40;
    // The flipped bit turns the pad octet 0x0C into 0x4C, or 76, above the block size of 16.
    ASSERT_EQ(TnDecryptInit(alg, key), 0);
    EXPECT_EQ(TnDecryptFinal(alg, nullptr, cipher, 32, out, 32, &len), TN_ERROR_INVALID_PAD);
    ASSERT_EQ(TnDecryptInit(alg, key), 0);
    EXPECT_EQ(TnDecryptFinal(alg, nullptr, cipher, 31, out, 32, &len), TN_ERROR_INVALID_INPUT_LENGTH);
}

// Without padding the total must be a multiple of 16. A final refused for its length keeps the
// buffered octets, so a later final can supply the missing ones.
TEST_F(OperationTest, UnpaddedFinalRefusesPartialBlock)
{
    MakeCipher(false);
    ASSERT_EQ(TnEncryptInit(alg, key), 0);
    unsigned char in[5] = {1, 2, 3, 4, 5};
    unsigned char out[32];
    uint32_t len = 0;
    ASSERT_EQ(TnEncryptUpdate(alg, nullptr, in, 5, out, 32, &len), 0);
    EXPECT_EQ(TnEncryptFinal(alg, nullptr, nullptr, 0, out, 32, &len), TN_ERROR_INVALID_INPUT_LENGTH);
    unsigned char rest[11] = {};
    // The 5 octets still held and these 11 make exactly one block.
    ASSERT_EQ(TnEncryptFinal(alg, nullptr, rest, 11, out, 32, &len), 0);
    EXPECT_EQ(len, 16u);
}

// Wrapping encrypts the key's bytes as one message; unwrapping decrypts them and loads the result
// through the given parameter function. The matching init comes first in both cases.
TEST_F(OperationTest, WrapAndUnwrapThroughTheCipher)
{
    MakeCipher(true);
    unsigned char wrapped[64];
    uint32_t len = 0;
    ASSERT_EQ(TnEncryptInit(alg, key), 0);
    ASSERT_EQ(TarnDefaultWrapSymKey(alg, nullptr, key, wrapped, sizeof(wrapped), &len), 0);
    EXPECT_EQ(len, 32u);
    TnKeyObject* unwrapped = nullptr;
    ASSERT_EQ(TnCreateKeyObject(lib, nullptr, nullptr, &unwrapped), 0);
    ASSERT_EQ(TnDecryptInit(alg, key), 0);
    ASSERT_EQ(TarnDefaultUnwrapSymKey(alg, nullptr, wrapped, len, ToyKeyParam, unwrapped), 0);
    TnItem* bytes = nullptr;
    ASSERT_EQ(TnGetKeyParam(unwrapped, TnKeyParamSymmetricData, &bytes), 0);
    EXPECT_EQ(bytes->len, 16u);
    TnDestroyKeyObject(&unwrapped);

    // A ciphertext that decrypts to no bytes is no key.
    unsigned char empty[16];
    ASSERT_EQ(TnEncryptInit(alg, key), 0);
    // Encrypting nothing gives one block of pure padding, which unpads to 0 octets.
    ASSERT_EQ(TnEncryptFinal(alg, nullptr, nullptr, 0, empty, 16, &len), 0);
    ASSERT_EQ(TnCreateKeyObject(lib, nullptr, nullptr, &unwrapped), 0);
    ASSERT_EQ(TnDecryptInit(alg, key), 0);
    EXPECT_EQ(TarnDefaultUnwrapSymKey(alg, nullptr, empty, 16, ToyKeyParam, unwrapped), TN_ERROR_INVALID_INPUT);
    TnDestroyKeyObject(&unwrapped);

    // This key object never gets a value, so there are no symmetric bytes to wrap.
    TnKeyObject* notSymmetric = nullptr;
    ASSERT_EQ(TnCreateKeyObject(lib, nullptr, nullptr, &notSymmetric), 0);
    EXPECT_EQ(TarnDefaultWrapSymKey(alg, nullptr, notSymmetric, wrapped, 64, &len), TN_ERROR_INVALID_INPUT);
    TnDestroyKeyObject(&notSymmetric);
}

TEST_F(OperationTest, DigestFinalSizingAndOrder)
{
    ASSERT_EQ(TnCreateAlgorithmObject(lib, ToyDigestImpl, nullptr, &alg), 0);
    const unsigned char data[6] = {1, 2, 3, 4, 5, 6};
    EXPECT_EQ(TnDigestUpdate(alg, data, 6), TN_ERROR_INVALID_CALL_ORDER);
    ASSERT_EQ(TnDigestInit(alg), 0);
    ASSERT_EQ(TnDigestUpdate(alg, data, 2), 0);
    unsigned char out[4];
    uint32_t len = 0;
    EXPECT_EQ(TnDigestFinal(alg, data + 2, 4, out, 3, &len), TN_ERROR_BUFFER_TOO_SMALL);
    EXPECT_EQ(len, 4u);
    ASSERT_EQ(TnDigestFinal(alg, data + 2, 4, out, 4, &len), 0);  // the last data went in once
    // Had the refused final absorbed its four octets as well, the lanes would read 11, 14, 6 and
    // 8.
    const unsigned char expected[4] = {1 + 5, 2 + 6, 3, 4};
    EXPECT_EQ(std::memcmp(out, expected, 4), 0);
    EXPECT_EQ(TnDigestUpdate(alg, data, 6), TN_ERROR_INVALID_CALL_ORDER);
    EXPECT_EQ(TnEncryptInit(alg, key), TN_ERROR_INVALID_CIPHER_OBJ);
}

// Sets the private key's type and leaves the public key alone, which is why the test still finds 0
// there.
int KeyPairImpl(TnKeyObject* privateKey, void*, int, TnRandomObject*)
{
    privateKey->keyType = TN_KEY_TYPE_SET | 0x1001;
    return 0;
}

// Generation does not overwrite: the fixture's key already has a value and is refused in either
// position.
TEST_F(OperationTest, KeyPairGenerationNeedsEmptyKeys)
{
    TnKeyObject* pub = nullptr;
    TnKeyObject* priv = nullptr;
    ASSERT_EQ(TnCreateKeyObject(lib, nullptr, nullptr, &pub), 0);
    ASSERT_EQ(TnCreateKeyObject(lib, nullptr, nullptr, &priv), 0);
    EXPECT_EQ(TnGenerateKeyPair(KeyPairImpl, nullptr, nullptr, pub, key), TN_ERROR_INVALID_PRI_KEY_OBJ);
    EXPECT_EQ(TnGenerateKeyPair(KeyPairImpl, nullptr, nullptr, key, priv), TN_ERROR_INVALID_PUB_KEY_OBJ);
    EXPECT_EQ(TnGenerateKeyPair(nullptr, nullptr, nullptr, pub, priv), TN_ERROR_NULL_ARG);
    EXPECT_EQ(TnGenerateKeyPair(KeyPairImpl, nullptr, nullptr, pub, priv), 0);
    EXPECT_NE(priv->keyType, 0u);
    EXPECT_EQ(pub->keyType, 0u);  // no public-key operation installed
    TnDestroyKeyObject(&pub);
    TnDestroyKeyObject(&priv);
}

}  // namespace
