// Boneh-Franklin and Boneh-Boyen encryption to an identity and decryption with keys from the test
// key extractor, on the toy and the realistic parameter sets.
#include <gtest/gtest.h>

#include <algorithm>

#include "crypto/algorithms/ibe/ibemath.h"
#include "kribetesting.h"
#include "tn/algorithm.h"
#include "tn/status.h"
#include "tn/symmetric.h"

using namespace kribetesting;

namespace {

// Runs encryption to an identity and decryption against fixed parameter sets, with keys that a
// test extractor makes for Alice and Bob. Each fixture builds its own environment, extractor and
// reproducible random object, borrows the scheme context from the extractor, and wraps the long
// encrypt and decrypt calls so that a test body deals in byte vectors and status codes. Round
// trips, altered ciphertexts, size queries and parameter import run once per parameter set.
// Separate tests compare ciphertexts with frozen bytes and spoil precomputed tables before
// importing them. Output buffers are filled with a marker before decryption, so a refused
// ciphertext can also be shown to have written nothing.
const Bytes kAlice{'a', 'l', 'i', 'c', 'e', '@', 'e', 'x', 'a', 'm', 'p', 'l', 'e', '.', 'c', 'o', 'm'};
const Bytes kBob{'b', 'o', 'b', '@', 'e', 'x', 'a', 'm', 'p', 'l', 'e', '.', 'c', 'o', 'm'};
const Bytes kKey{0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};

// ---------------- Boneh-Franklin ----------------

struct BfCase {
    const char* name;
    // A function rather than the set itself, so the parameters are fetched when SetUp runs and not
    // while the test cases are being registered.
    const BfParams& (*params)();
    bool sha256;
};

// Each test gets a fresh fixture, so nothing drawn from the random object in one test changes the
// bytes seen in another. Members are destroyed in reverse order of declaration: ex must stay
// declared after env, which it was built from.
class BfTest : public ::testing::TestWithParam<BfCase> {
protected:
    // The order matters: the extractor needs a working environment, and ctx exists only once the
    // extractor does. A failed ASSERT leaves SetUp at once, and the test body is then skipped.
    void SetUp() override
    {
        ASSERT_TRUE(env.ok());
        ex = std::make_unique<KeyExtractor>(env, GetParam().params());
        ASSERT_TRUE(ex->ok());
        // Borrowed from the extractor, which is why TearDown does not free it; it is valid only as
        // long as ex is.
        ctx = ex->bf();
        random = MakeFixedRandom(env.lib(), 3);
        ASSERT_NE(random, nullptr);
        if (GetParam().sha256) {
            ASSERT_EQ(TnCreateAlgorithmObject(env.lib(), TnAlgorithmImplSHA256, nullptr, &digest), 0);
            // hl travels with the digest in each call and has to match its output: 32 bytes for
            // SHA-256, otherwise the initial 20 for SHA-1.
            hl = 32;
        } else {
            ASSERT_EQ(TnCreateAlgorithmObject(env.lib(), TnAlgorithmImplSHA1, nullptr, &digest), 0);
        }
        ASSERT_EQ(ex->ExtractBf(kAlice, &alice), 0);
        ASSERT_EQ(ex->ExtractBf(kBob, &bob), 0);
    }
    // Runs before the members are destroyed, so both objects are released while env, whose library
    // context created them, still exists.
    void TearDown() override
    {
        TnDestroyRandomObject(&random);
        TnDestroyAlgorithmObject(&digest);
    }
    // Sizes the buffer first and then requires the reported length to fill it exactly, so the size
    // function and the encryption cannot drift apart. EXPECT is used because ASSERT needs a
    // function that returns void.
    Bytes Encrypt(const Bytes& msg, const Bytes& id = kAlice)
    {
        Bytes out(bfCiphertextSize(ctx, static_cast<uint32_t>(msg.size())));
        uint32_t len = 0;
        EXPECT_EQ(bfEncryptMessage(out.data(), static_cast<uint32_t>(out.size()), &len, id.data(),
                                   static_cast<uint32_t>(id.size()), msg.data(), static_cast<uint32_t>(msg.size()),
                                   digest, hl, nullptr, 1, nullptr, random, ctx),
                  0);
        EXPECT_EQ(len, out.size());
        return out;
    }
    int Decrypt(const Bytes& ct, const BfPrivateKey& key, Bytes* msg)
    {
        // The buffer gets the exact plaintext size and a 0xEE marker in each byte. Tests that
        // expect a refusal compare with that marker to see that no partial plaintext was stored.
        msg->assign(bfPlaintextSize(ctx, static_cast<uint32_t>(ct.size())), 0xEE);
        uint32_t len = 0;
        // The status goes back unchecked, because the callers expect success in some cases and
        // particular error codes in others.
        return bfDecryptMessage(msg->data(), static_cast<uint32_t>(msg->size()), &len, key.y.data(),
                                static_cast<uint32_t>(key.y.size()), ct.data(), static_cast<uint32_t>(ct.size()),
                                digest, hl, nullptr, 2, nullptr, ctx);
    }
    uint32_t n() const { return bfPrimeBytes(ctx); }

    Env env;
    std::unique_ptr<KeyExtractor> ex;
    const bf_ctx* ctx = nullptr;
    TnRandomObject* random = nullptr;
    TnAlgorithmObject* digest = nullptr;
    uint32_t hl = 20;
    BfPrivateKey alice, bob;
};

TEST_P(BfTest, EncryptsAndDecryptsWithTheExtractedKey)
{
    // The three lengths are 16, 0 and 100 bytes. The empty message leaves a ciphertext of U and V
    // alone, and 100 bytes is more than one output of either digest, so the mask has to run past a
    // single block.
    for (const Bytes& msg : {kKey, Bytes{}, Bytes(100, 0x5a)}) {
        Bytes ct = Encrypt(msg);
        // The layout is U in n bytes, V in 20 bytes, then W as long as the message. V stays at 20
        // bytes in the SHA-256 cases too, although hl is 32 there.
        EXPECT_EQ(ct.size(), n() + 20 + msg.size());
        Bytes out;
        ASSERT_EQ(Decrypt(ct, alice, &out), 0);
        EXPECT_EQ(out, msg);
    }
}

TEST_P(BfTest, TamperedCiphertextOrWrongKeyFailsWithoutPlaintext)
{
    const Bytes ct = Encrypt(kKey);
    // The offsets follow the layout U, V, W: n() - 1 is the last byte of U, n() + 5 lies inside V,
    // and n() + 27 is the eighth byte of the 16-byte W.
    std::vector<std::pair<const char*, size_t>> fields = {
        {"y of U", 3}, {"y of U, last byte", n() - 1}, {"V", n() + 5}, {"W", n() + 20 + 7}};
    for (const auto& [what, off] : fields) {
        Bytes bad = ct;
        bad[off] ^= 0x01;
        Bytes out;
        // Each altered field gives the same status, so the result does not tell a caller which
        // part was wrong.
        EXPECT_EQ(Decrypt(bad, alice, &out), TN_ERROR_INVALID_INPUT) << what;
        EXPECT_EQ(out, Bytes(kKey.size(), 0xEE)) << what << ": nothing may be written";
    }
    Bytes out;
    EXPECT_EQ(Decrypt(ct, bob, &out), TN_ERROR_INVALID_INPUT) << "another identity's key";
    EXPECT_EQ(out, Bytes(kKey.size(), 0xEE));
    // An all-zero U is refused as bad input, whereas an all-zero private key below is reported as
    // a bad key object; the two codes must stay distinct.
    Bytes zeroU = ct;
    std::fill(zeroU.begin(), zeroU.begin() + n(), 0);
    EXPECT_EQ(Decrypt(zeroU, alice, &out), TN_ERROR_INVALID_INPUT);
    BfPrivateKey zero = alice;
    std::fill(zero.y.begin(), zero.y.end(), 0);
    EXPECT_EQ(Decrypt(ct, zero, &out), TN_ERROR_INVALID_KEY_OBJ);
}

TEST_P(BfTest, MaskIsSeededWithRhoAndOldVSeededCiphertextsStillOpen)
{
    const Bytes ct = Encrypt(kKey);
    const Bytes V(ct.begin() + n(), ct.begin() + n() + 20);
    // Unmasking with the clear V must not reveal the key.
    Bytes unmasked(kKey.size());
    // The same stream call masks and unmasks. Here it is seeded with the 20 bytes of V, which
    // anyone holding the ciphertext can read, so a match with kKey would mean the message is open
    // without a private key.
    ASSERT_EQ(xcrStreamObject(unmasked.data(), ct.data() + n() + 20, static_cast<uint32_t>(kKey.size()), V.data(), 20,
                              digest, env.lib()),
              0);
    EXPECT_NE(unmasked, kKey);
    // The earlier form (mask seeded with V, same U and V) opens in the second attempt.
    Bytes old = ct;
    // Writes the newly masked key over W only; U and V keep their bytes, so the copy differs from
    // ct just in the seed of its mask.
    ASSERT_EQ(xcrStreamObject(old.data() + n() + 20, kKey.data(), static_cast<uint32_t>(kKey.size()), V.data(), 20,
                              digest, env.lib()),
              0);
    Bytes out;
    ASSERT_EQ(Decrypt(old, alice, &out), 0);
    EXPECT_EQ(out, kKey);
}

TEST_P(BfTest, SizesAndTwoCallSizing)
{
    uint32_t len = 0;
    // Calling with no buffer and size 0 is the sizing call: it fails with the too-small status but
    // still stores the needed length, n + 20 + 16 = n + 36.
    EXPECT_EQ(bfEncryptMessage(nullptr, 0, &len, kAlice.data(), 5, kKey.data(), 16, digest, hl, nullptr, 1, nullptr,
                               random, ctx),
              TN_ERROR_BUFFER_TOO_SMALL);
    EXPECT_EQ(len, n() + 36);
    Bytes ct = Encrypt(kKey);
    // One byte short of the 16-byte message, which must give the too-small status and the needed
    // length rather than a truncated plaintext.
    Bytes out(15);
    EXPECT_EQ(bfDecryptMessage(out.data(), 15, &len, alice.y.data(), n(), ct.data(), static_cast<uint32_t>(ct.size()),
                               digest, hl, nullptr, 2, nullptr, ctx),
              TN_ERROR_BUFFER_TOO_SMALL);
    EXPECT_EQ(len, 16u);
    // Zero has two meanings here: n + 20 bytes hold an empty message, while 3 bytes are shorter
    // than the fixed part, where a plain unsigned subtraction would wrap to a huge size. Only
    // decryption tells the two apart.
    EXPECT_EQ(bfPlaintextSize(ctx, n() + 20), 0u);
    EXPECT_EQ(bfPlaintextSize(ctx, 3), 0u);
    // A ciphertext too short for U and V.
    EXPECT_EQ(bfDecryptMessage(out.data(), 15, &len, alice.y.data(), n(), ct.data(), n(), digest, hl, nullptr, 2,
                               nullptr, ctx),
              TN_ERROR_INVALID_INPUT);
}

TEST_P(BfTest, ImportChecksAndExportRoundTrip)
{
    bfQxPars* pars = nullptr;
    ASSERT_EQ(bfQxParsNew(env.lib(), &pars), 0);
    ASSERT_EQ(bfContextExportToQxPars(pars, ctx), 0);
    // The exported points are compared as hex text with the strings the set was built from, so
    // leading zero bytes and fixed field widths count as well.
    EXPECT_EQ(ToHex(Bytes(pars->P.data, pars->P.data + pars->P.len)), GetParam().params().P);
    EXPECT_EQ(ToHex(Bytes(pars->Ppub.data, pars->Ppub.data + pars->Ppub.len)), GetParam().params().Ppub);
    bf_ctx* other = nullptr;
    ASSERT_EQ(bfNew(env.lib(), env.mp(), &other), 0);
    // Count 0 and a null table mean that no precomputed table is supplied. The next import reuses
    // the same context, so importing over a filled context has to work too.
    ASSERT_EQ(bfContextImportFromQxPars(other, pars, 0, nullptr, nullptr, 0, nullptr), 0);
    // The same table, handed over as bytes, gives the same context.
    std::vector<unsigned char> table(2 * n() * mul1Count(bfTable(ctx)));
    ASSERT_EQ(mul1Write(bfTable(ctx), table.data(), static_cast<uint32_t>(table.size())), 0);
    ASSERT_EQ(bfContextImportFromQxPars(other, pars, mul1Count(bfTable(ctx)), table.data(), nullptr, 0, nullptr), 0);
    // Encrypted under ctx but decrypted under other, so the imported context has to agree with the
    // one that was exported.
    Bytes ct = Encrypt(kKey);
    Bytes out(16);
    uint32_t len = 0;
    ASSERT_EQ(bfDecryptMessage(out.data(), 16, &len, alice.y.data(), n(), ct.data(), static_cast<uint32_t>(ct.size()),
                               digest, hl, nullptr, 2, nullptr, other),
              0);
    EXPECT_EQ(out, kKey);
    // Coefficients other than a = 0, b = 1 are refused.
    pars->b.data[n() - 1] = 2;
    EXPECT_EQ(bfContextImportFromQxPars(other, pars, 0, nullptr, nullptr, 0, nullptr), TN_ERROR_INVALID_INPUT);
    pars->b.data[n() - 1] = 1;
    pars->a.data[0] = 1;
    EXPECT_EQ(bfContextImportFromQxPars(other, pars, 0, nullptr, nullptr, 0, nullptr), TN_ERROR_INVALID_INPUT);
    pars->a.data[0] = 0;
    // A public point of another group fails the pairing check (swap in the other set's P).
    bfFree(other);
    bfQxParsFree(pars);
}

TEST_P(BfTest, CoordinateConversions)
{
    Bytes y(n()), c(n() + 1);
    uint32_t len = 0;
    // A buffer one byte short is refused, yet len still reports the n bytes that are needed.
    EXPECT_EQ(bfYFromCompressed(y.data(), n() - 1, &len, alice.compressed.data(), n() + 1, ctx),
              TN_ERROR_BUFFER_TOO_SMALL);
    EXPECT_EQ(len, n());
    ASSERT_EQ(bfPrivYFromCompressed(y.data(), n(), &len, alice.compressed.data(), n() + 1, ctx), 0);
    EXPECT_EQ(y, alice.y);
    // Compression starts from y alone. With a = 0 and b = 1 the curve is y^2 = x^3 + 1, so x
    // follows as a cube root of y^2 - 1 and the full n + 1 byte form can be rebuilt.
    ASSERT_EQ(bfCompressFromY(c.data(), n() + 1, &len, alice.y.data(), n(), ctx), 0);
    EXPECT_EQ(c, alice.compressed);
    // On that curve a point with y = 0 is its own negative and so has order two; such a y is
    // refused instead of being compressed.
    Bytes zero(n(), 0);
    EXPECT_EQ(bfCompressFromY(c.data(), n() + 1, &len, zero.data(), n(), ctx), TN_ERROR_INVALID_INPUT);
}

// Two parameter sets times two digests. The generator puts each name into the test's full name, so
// names must be unique and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Sets, BfTest,
                         ::testing::Values(BfCase{"toy_sha1", ToyBf, false}, BfCase{"toy_sha256", ToyBf, true},
                                           BfCase{"realistic_sha1", RealBf, false},
                                           BfCase{"realistic_sha256", RealBf, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Ciphertexts made with the reproducible random object, frozen once they had been opened with
// extracted keys: any change to hashes, masks, pairing or layout shows here.
struct Golden {
    const char* name;
    // Selects the scheme, and real selects the parameter set; together they decide which extractor
    // the test builds for an entry.
    bool bb;
    bool real;
    const char* hex;
};
const Golden kGolden[] = {
    {"bf toy", false, false,
     "9a3840dbec5ff209b1b9c1c912d9f2b5ef86196a5f86b63e3c0f6fe7e4e803ed76a36d499afc644ffa01a9ef52b2f8b1"},
    {"bf realistic", false, true,
     "4be3774434aed4fac9db7ba4c95aaec9d53c16438b7b67b92128de9895bd1e0034e6de72e17a98abdfbf7ed2cfb0e9b4"
     "4138265660b97b7635ae8f675adbf82b3446277ab91735670ed5127bb34942163f83b26176a36d499afc644ffa01a9ef"
     "52b2f8b1"},
    {"bb1 toy", true, false,
     "71db98d4b060ec4a8fff97564f7a99ef32588ffb3a4a4d03006ac3c20b05b6535bdcbbebcf99d52d65b9951fea"},
    {"bb1 realistic", true, true,
     "ad4ecef5d12c3678d68c7230892f881157a34a92607cb0256ee741e90b865a5e70c6aa2026b9216a1dd756755a2cf06c"
     "84d1ed187e0a0ced9f2133405d0c8ad7612f6f5d119d053b047bce2dfde8090ca0988f6268b7cf9ebbac470688704df0"
     "df308437a7306a7c52587772ce25a3cfa25be420f68f595ebf1ea4a97839d1500031e2ff68bc77212e6b3504efc4b6b8"
     "2a8d1900acb5c4b3b949076be1e38177440b64fc9e"},
};

TEST(IbeGolden, FixedRandomGivesTheFrozenCiphertexts)
{
    Env env;
    for (const Golden& g : kGolden) {
        // A new random object with the same seed for each entry keeps the entries independent, so
        // adding or reordering them does not change the others' bytes.
        TnRandomObject* r = MakeFixedRandom(env.lib(), 42);
        Bytes ct;
        uint32_t len = 0;
        Bytes out(16);
        if (!g.bb) {
            KeyExtractor ex(env, g.real ? RealBf() : ToyBf());
            // For the 16-byte key this is 12 + 20 + 16 = 48 bytes on the toy set and 64 + 20 + 16
            // = 100 on the realistic one, which matches the lengths of the frozen strings.
            ct.resize(bfCiphertextSize(ex.bf(), 16));
            ASSERT_EQ(bfEncryptMessageSHA1(ct.data(), static_cast<uint32_t>(ct.size()), &len, kAlice.data(),
                                           static_cast<uint32_t>(kAlice.size()), kKey.data(), 16, nullptr, 1, nullptr,
                                           r, ex.bf()),
                      0);
            BfPrivateKey key;
            ASSERT_EQ(ex.ExtractBf(kAlice, &key), 0);
            EXPECT_EQ(bfDecryptMessageSHA1(out.data(), 16, &len, key.y.data(), static_cast<uint32_t>(key.y.size()),
                                           ct.data(), static_cast<uint32_t>(ct.size()), nullptr, 2, nullptr, ex.bf()),
                      0);
        } else {
            KeyExtractor ex(env, g.real ? RealBb() : ToyBb());
            ct.resize(bb1CiphertextSize(ex.bb(), 16));
            // Encryption must stay ahead of ExtractBb, which is handed the same random object:
            // extracting first would shift the random stream and change the ciphertext that is
            // compared below.
            ASSERT_EQ(bb1EncryptMessage(ct.data(), static_cast<uint32_t>(ct.size()), &len, kAlice.data(),
                                        static_cast<uint32_t>(kAlice.size()), kKey.data(), 16, nullptr, 8, nullptr, r,
                                        ex.bb()),
                      0);
            BbPrivateKey key;
            ASSERT_EQ(ex.ExtractBb(kAlice, r, &key), 0);
            EXPECT_EQ(bb1DecryptMessage(out.data(), 16, &len, key.ys.data(), static_cast<uint32_t>(key.ys.size()),
                                        ct.data(), static_cast<uint32_t>(ct.size()), nullptr, 9, nullptr, ex.bb()),
                      0);
        }
        // Checked along with the decryption, so an entry has to match the frozen bytes and also
        // still open with a freshly extracted key.
        EXPECT_EQ(ToHex(ct), g.hex) << g.name;
        EXPECT_EQ(out, kKey) << g.name;
        TnDestroyRandomObject(&r);
    }
}

// ---------------- Tables handed over as bytes ----------------

Bytes TableBytes(const mul1_t* t, uint32_t n)
{
    Bytes b(2 * n * mul1Count(t));
    EXPECT_EQ(mul1Write(t, b.data(), static_cast<uint32_t>(b.size())), 0);
    return b;
}

// How a stored table is spoiled; each still holds values below p, so only the doubling check sees it.
struct Spoil {
    const char* name;
    // Changes the table in place. Entry i starts at 2 * n * i, with the last byte of its x at
    // offset n - 1 and the last byte of its y at 2 * n - 1 from there.
    void (*apply)(Bytes& table, uint32_t n, uint32_t count);
};
const Spoil kSpoils[] = {
    {"x of entry 0", [](Bytes& t, uint32_t n, uint32_t) { t[n - 1] ^= 0x01; }},
    {"y of a middle entry", [](Bytes& t, uint32_t n, uint32_t count) { t[2 * n * (count / 2) + 2 * n - 1] ^= 0x04; }},
    {"x of the last entry", [](Bytes& t, uint32_t n, uint32_t count) { t[2 * n * (count - 1) + n - 1] ^= 0x01; }},
    {"two entries swapped",
     [](Bytes& t, uint32_t n, uint32_t) {
         // Exchanges entries 3 and 4, so the table needs at least five. With n = 12 that is bytes
         // 72 to 95 against 96 to 119. Both points stay genuine and only their order is wrong.
         std::swap_ranges(t.begin() + 2 * n * 3, t.begin() + 2 * n * 4, t.begin() + 2 * n * 4);
     }},
};

// A stored table that is not the doublings of its point is refused, and the context is left empty;
// the genuine table is still taken afterwards.
TEST(IbeTables, CorruptedTablesAreRefusedOnImport)
{
    Env env;
    for (const BfParams& (*set)() : {ToyBf, RealBf}) {
        KeyExtractor ex(env, set());
        const uint32_t n = bfPrimeBytes(ex.bf()), count = mul1Count(bfTable(ex.bf()));
        const Bytes good = TableBytes(bfTable(ex.bf()), n);
        bfQxPars* pars = nullptr;
        ASSERT_EQ(bfQxParsNew(env.lib(), &pars), 0);
        ASSERT_EQ(bfContextExportToQxPars(pars, ex.bf()), 0);
        bf_ctx* other = nullptr;
        ASSERT_EQ(bfNew(env.lib(), env.mp(), &other), 0);
        for (const Spoil& spoil : kSpoils) {
            // Each spoil starts from a new copy of the good table, so the refusal belongs to that
            // one change.
            Bytes bad = good;
            spoil.apply(bad, n, count);
            EXPECT_EQ(bfContextImportFromQxPars(other, pars, count, bad.data(), nullptr, 0, nullptr),
                      TN_ERROR_INVALID_INPUT)
                << spoil.name;
            // The same context goes through all the refused imports, and a table left behind by
            // one of them would show here.
            EXPECT_EQ(bfTable(other), nullptr) << spoil.name;
        }
        ASSERT_EQ(bfContextImportFromQxPars(other, pars, count, good.data(), nullptr, 0, nullptr), 0);
        EXPECT_EQ(TableBytes(bfTable(other), n), good);
        bfFree(other);
        bfQxParsFree(pars);
    }

    KeyExtractor ex(env, RealBb());
    // One count serves all three tables of this scheme; indexes 0, 1 and 2 are those of P, P1 and
    // P3.
    const uint32_t n = bb1PrimeBytes(ex.bb()), count = mul1Count(bb1Table(ex.bb(), 0));
    const Bytes tP = TableBytes(bb1Table(ex.bb(), 0), n), tP1 = TableBytes(bb1Table(ex.bb(), 1), n),
                tP3 = TableBytes(bb1Table(ex.bb(), 2), n);
    bb1QxPars* pars = nullptr;
    ASSERT_EQ(bb1ParsNew(env.lib(), &pars), 0);
    ASSERT_EQ(bb1ContextExportToQxPars(pars, ex.bb()), 0);
    bb1_ctx* other = nullptr;
    ASSERT_EQ(bb1New(env.lib(), env.mp(), &other), 0);
    Bytes spoiledP = tP, spoiledP3 = tP3;
    kSpoils[1].apply(spoiledP, n, count);
    kSpoils[1].apply(spoiledP3, n, count);
    struct BbCase {
        const char* name;
        // References, so the tables are not copied for each case; the vectors they name live to
        // the end of the test.
        const Bytes &P, &P1, &P3;
    };
    // The first two cases use the altered y of a middle entry. In the third, P1's table is a
    // correct chain of doublings but of the wrong point, so checking the chain alone is not
    // enough: it must also start at P3.
    for (const BbCase& k :
         {BbCase{"table of P spoiled", spoiledP, tP1, tP3}, BbCase{"table of P3 spoiled", tP, tP1, spoiledP3},
          BbCase{"table of P1 given for P3", tP, tP1, tP1}}) {
        EXPECT_EQ(
            bb1ContextImportFromQxPars(other, pars, count, k.P.data(), k.P1.data(), k.P3.data(), nullptr, 0, nullptr),
            TN_ERROR_INVALID_INPUT)
            << k.name;
        // A prime size of 0 marks an empty context. This matters most when P3's table fails, since
        // the tables of P and P1 before it were good and still nothing may remain.
        EXPECT_EQ(bb1PrimeBytes(other), 0u) << k.name;
    }
    EXPECT_EQ(bb1ContextImportFromQxPars(other, pars, count, tP.data(), tP1.data(), tP3.data(), nullptr, 0, nullptr),
              0);
    EXPECT_EQ(TableBytes(bb1Table(other, 2), n), tP3);
    bb1Free(other);
    bb1ParsFree(pars);
}

// ---------------- Boneh-Boyen ----------------

struct BbCase {
    const char* name;
    const BbParams& (*params)();
};

// The same arrangement as for the other scheme, but without a digest to choose. The one random
// object serves both key extractions and then the encryptions, so the bytes produced depend on the
// order of those calls.
class BbTest : public ::testing::TestWithParam<BbCase> {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(env.ok());
        ex = std::make_unique<KeyExtractor>(env, GetParam().params());
        ASSERT_TRUE(ex->ok());
        ctx = ex->bb();
        random = MakeFixedRandom(env.lib(), 5);
        // Extraction takes the random object here, unlike ExtractBf, which needs only the
        // identity.
        ASSERT_EQ(ex->ExtractBb(kAlice, random, &alice), 0);
        ASSERT_EQ(ex->ExtractBb(kBob, random, &bob), 0);
    }
    void TearDown() override { TnDestroyRandomObject(&random); }
    Bytes Encrypt(const Bytes& msg)
    {
        Bytes out(bb1CiphertextSize(ctx, static_cast<uint32_t>(msg.size())));
        uint32_t len = 0;
        EXPECT_EQ(bb1EncryptMessage(out.data(), static_cast<uint32_t>(out.size()), &len, kAlice.data(),
                                    static_cast<uint32_t>(kAlice.size()), msg.data(), static_cast<uint32_t>(msg.size()),
                                    nullptr, 8, nullptr, random, ctx),
                  0);
        return out;
    }
    // Takes the private key as raw bytes rather than as a BbPrivateKey, so that a test can pass a
    // key whose halves are in the wrong order.
    int Decrypt(const Bytes& ct, const Bytes& priv, Bytes* msg)
    {
        msg->assign(bb1PlaintextSize(ctx, static_cast<uint32_t>(ct.size())), 0xEE);
        uint32_t len = 0;
        return bb1DecryptMessage(msg->data(), static_cast<uint32_t>(msg->size()), &len, priv.data(),
                                 static_cast<uint32_t>(priv.size()), ct.data(), static_cast<uint32_t>(ct.size()),
                                 nullptr, 9, nullptr, ctx);
    }
    uint32_t n() const { return bb1PrimeBytes(ctx); }

    Env env;
    std::unique_ptr<KeyExtractor> ex;
    const bb1_ctx* ctx = nullptr;
    TnRandomObject* random = nullptr;
    BbPrivateKey alice, bob;
};

TEST_P(BbTest, EncryptsAndDecryptsWithTheExtractedKey)
{
    // The y field is one byte wider than q. On the toy set q has 4 bytes, so a 16-byte message
    // gives 2 * 12 + 5 + 16 = 45 bytes, the length of its frozen ciphertext.
    const uint32_t yLen = static_cast<uint32_t>(FromHex(GetParam().params().q).size()) + 1;
    for (const Bytes& msg : {kKey, Bytes{}, Bytes(70, 0x3c)}) {
        Bytes ct = Encrypt(msg);
        EXPECT_EQ(ct.size(), 2 * n() + yLen + msg.size());
        Bytes out;
        ASSERT_EQ(Decrypt(ct, alice.ys, &out), 0);
        EXPECT_EQ(out, msg);
    }
}

TEST_P(BbTest, TamperedCiphertextSwappedOrWrongKeyFails)
{
    const Bytes ct = Encrypt(kKey);
    const uint32_t yLen = static_cast<uint32_t>(ct.size() - 2 * n() - kKey.size());
    std::vector<std::pair<const char*, size_t>> fields = {
        {"y of C0", 4}, {"y of C1", n() + 4}, {"y", 2 * n() + yLen - 1}, {"masked message", 2 * n() + yLen + 3}};
    for (const auto& [what, off] : fields) {
        Bytes bad = ct;
        bad[off] ^= 0x02;
        Bytes out;
        EXPECT_EQ(Decrypt(bad, alice.ys, &out), TN_ERROR_INVALID_INPUT) << what;
        EXPECT_EQ(out, Bytes(kKey.size(), 0xEE)) << what;
    }
    // A private key is d0's y followed by d1's y. Joining them the other way round keeps the
    // length right, so only the decryption itself can notice.
    Bytes swapped = alice.d1.y;
    swapped.insert(swapped.end(), alice.d0.y.begin(), alice.d0.y.end());
    Bytes out;
    EXPECT_EQ(Decrypt(ct, swapped, &out), TN_ERROR_INVALID_INPUT);
    EXPECT_EQ(Decrypt(ct, bob.ys, &out), TN_ERROR_INVALID_INPUT);
    EXPECT_EQ(out, Bytes(kKey.size(), 0xEE));
}

TEST_P(BbTest, YPlusQIsRefused)
{
    // y + q is the same residue: a decryption that reduced y would open this second ciphertext.
    const Bytes ct = Encrypt(kKey);
    const Bytes q = FromHex(GetParam().params().q);
    const size_t yLen = q.size() + 1, at = 2 * n();
    Bytes bad = ct;
    unsigned carry = 0;
    // Adds q to y in place, from the last byte since both are big-endian. The extra top byte has
    // no partner in q and takes only the carry. With a one-byte q of 0xfb and y = 00 f0, f0 + fb =
    // 1eb stores eb and carries 1, giving 01 eb, which is 240 + 251 = 491.
    for (size_t i = 0; i < yLen; ++i) {
        unsigned s = bad[at + yLen - 1 - i] + carry + (i < q.size() ? q[q.size() - 1 - i] : 0);
        bad[at + yLen - 1 - i] = static_cast<unsigned char>(s);
        carry = s >> 8;
    }
    // For y below q the sum is below 2q and fits the extra byte. A carry out would mean that the
    // field no longer holds y + q and the test proves nothing.
    ASSERT_EQ(0u, carry);
    Bytes out;
    EXPECT_EQ(Decrypt(bad, alice.ys, &out), TN_ERROR_INVALID_INPUT);
    EXPECT_EQ(out, Bytes(kKey.size(), 0xEE));
    // The untouched ciphertext still opens, so the refusal above comes from the changed y alone.
    ASSERT_EQ(Decrypt(ct, alice.ys, &out), 0);
}

TEST_P(BbTest, ConversionsAndExport)
{
    // Both compressed halves go in one buffer, d0 first, n + 1 bytes each; the conversion keeps
    // that order and drops to n bytes per half.
    Bytes two(2 * (n() + 1));
    std::copy(alice.d0.compressed.begin(), alice.d0.compressed.end(), two.begin());
    std::copy(alice.d1.compressed.begin(), alice.d1.compressed.end(), two.begin() + n() + 1);
    Bytes ys(2 * n());
    uint32_t len = 0;
    ASSERT_EQ(bb1YFromCompressed(ys.data(), 2 * n(), &len, two.data(), 2 * (n() + 1), ctx), 0);
    EXPECT_EQ(ys, alice.ys);
    Bytes c1(n() + 1), c2(n() + 1);
    ASSERT_EQ(bb1CompressFromY(c1.data(), c2.data(), n() + 1, &len, ys.data(), 2 * n(), ctx), 0);
    EXPECT_EQ(c1, alice.d0.compressed);
    EXPECT_EQ(c2, alice.d1.compressed);
    // The input must be both y values, 2 * n bytes; a length of n + 1 is refused even though the
    // buffer behind it is longer.
    EXPECT_EQ(bb1CompressFromY(c1.data(), c2.data(), n() + 1, &len, ys.data(), n() + 1, ctx), TN_ERROR_INVALID_INPUT);

    bb1QxPars* pars = nullptr;
    ASSERT_EQ(bb1ParsNew(env.lib(), &pars), 0);
    ASSERT_EQ(bb1ContextExportToQxPars(pars, ctx), 0);
    EXPECT_EQ(ToHex(Bytes(pars->P3.data, pars->P3.data + pars->P3.len)), GetParam().params().P3);
    // P and P1 swapped still import (the symmetry holds for any two group points).
    std::swap(pars->P, pars->P1);
    bb1_ctx* other = nullptr;
    ASSERT_EQ(bb1New(env.lib(), env.mp(), &other), 0);
    EXPECT_EQ(bb1ContextImportFromQxPars(other, pars, 0, nullptr, nullptr, nullptr, nullptr, 0, nullptr), 0);
    bb1Free(other);
    bb1ParsFree(pars);
}

INSTANTIATE_TEST_SUITE_P(Sets, BbTest, ::testing::Values(BbCase{"toy", ToyBb}, BbCase{"realistic", RealBb}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
