/*
 * Exercises the big-number operations through the table a context hands out, the way callers reach
 * them. The fixture makes one MP context per test and owns every integer the helpers create, so
 * operands can be written inline in a call. Results are mostly compared as signed hex text without
 * leading zeros. The tests run from RSA-sized and small arithmetic through error statuses and word
 * limits to the life of contexts and of the scratch each thread keeps.
 */
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "../../../../crypto/api/tests/frame_fixture.h"
#include "crypto/api/object.h"
#include "tn/mpint.h"
#include "tn/status.h"

namespace {

// Pads an odd number of digits with a leading 0, so "123" becomes the bytes 01 23. An empty string
// gives no bytes, which octetStringToMpInt refuses.
std::vector<unsigned char> FromHex(const std::string& hex)
{
    std::string h = hex.size() % 2 ? "0" + hex : hex;
    std::vector<unsigned char> out;
    for (size_t i = 0; i < h.size(); i += 2)
        out.push_back(static_cast<unsigned char>(std::stoi(h.substr(i, 2), nullptr, 16)));
    return out;
}

class MpIntTest : public FrameTest {
protected:
    void SetUp() override
    {
        FrameTest::SetUp();
        ASSERT_EQ(TnCreateMpIntCtx(lib, TnMpIntImplOpenSSL, nullptr, &mp), 0);
        ops = TnGetMpIntOps(mp);
        ASSERT_NE(ops, nullptr);
    }
    // The order matters: integers free themselves through their context, so they go before it, and
    // the context goes before what the base fixture tears down.
    void TearDown() override
    {
        // Iterates by reference so that destroy nulls the slot in the vector itself.
        for (TnMpInt*& i : made) ops->destroy(&i);
        EXPECT_EQ(TnDestroyMpIntCtx(&mp), 0);
        FrameTest::TearDown();
    }

    // Registers the integer for TearDown, so tests must not destroy it themselves. It uses EXPECT
    // because the ASSERT macros can't be used in a function that returns a value.
    TnMpInt* New()
    {
        TnMpInt* i = nullptr;
        EXPECT_EQ(ops->create(mp, &i), 0);
        made.push_back(i);
        return i;
    }
    TnMpInt* Hex(const std::string& hex, bool negative = false)
    {
        TnMpInt* i = New();
        auto bytes = FromHex(hex);
        EXPECT_EQ(ops->octetStringToMpInt(negative, bytes.data(), static_cast<uint32_t>(bytes.size()), i), 0);
        return i;
    }
    // Passes the bits through uint32_t: -7 travels as fffffff9 and isSigned = 1 turns it back into
    // -7.
    TnMpInt* Int(int32_t v)
    {
        TnMpInt* i = New();
        EXPECT_EQ(ops->intToMpInt(1, static_cast<uint32_t>(v), i), 0);
        return i;
    }
    // Signed value as text, for readable expectations.
    std::string Text(const TnMpInt* i)
    {
        int negative = 0;
        uint32_t len = 0;
        // A null buffer makes this a pure size query: the call reports too small but still sets
        // len. The second call then fits exactly.
        EXPECT_EQ(ops->mpIntToOctetString(i, &negative, nullptr, 0, &len), TN_ERROR_BUFFER_TOO_SMALL);
        std::vector<unsigned char> buf(len);
        EXPECT_EQ(ops->mpIntToOctetString(i, &negative, buf.data(), len, &len), 0);
        static const char* digits = "0123456789abcdef";
        std::string hex;
        for (unsigned char b : buf) {
            hex += digits[b >> 4];
            hex += digits[b & 15];
        }
        // Drops leading zeros, so "0a" reads "a". Zero arrives as "00", has no other digit and
        // becomes "0".
        size_t first = hex.find_first_not_of('0');
        hex = first == std::string::npos ? "0" : hex.substr(first);
        return (negative ? "-" : "") + hex;
    }

    TnMpIntCtx* mp = nullptr;
    const TnMpIntOps* ops = nullptr;
    // Owns every integer made by New, and so those of Hex and Int too.
    std::vector<TnMpInt*> made;
};

// A 512-bit RSA-shaped case computed independently of OpenSSL.
const char* kP = "c3a5f1b7c5d4e6f8091a2b3c4d5e6f708192a3b4c5d6e7f8091a2b3c4d5e70b1";
const char* kQ = "a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5c6d7e8fdf";
const char* kN =
    "7b93fc10c17d134741aa5b761968857c460e5fb7b88337e8adbef6755acae8c29594e1a9f949567146b498d13bb7095267256b1602"
    "e180cfda9ffdd1fa55092f";
const char* kD =
    "5dbf5ce885305250ab33066168530f78c058a52a65b23dd6a900064deecba198f4f3a0efb5db206a0d2004b5e2a20653b1ef1e21f7"
    "e9a5cbc46b4fb111420921";
const char* kDP = "a6f8a998f82a61cfcf1cd947469450b108b41828802b8f9f1c4d8c1693c50491";
const char* kDQ = "99f376ea338c1bd31025b56ca9bf4ef6f84d189091e5bd796e7f57130818f0e7";
// Serves twice: as an input of modExpCRT and as the expected inverse of kQ modulo kP.
const char* kQInv = "90eb078597afbe76bfb444c1038b1de53ba611a609bcb51e9cad436a91b7bc65";
const char* kC =
    "796dd0e841fe337c49e6383f5c845b73eb3e9e7ba76a0a2ffc1b268c2accfc4b797fcb57195999ad6496cc6d7b5a617a4743cb8c7374"
    "838d95a7b7cb2fad1baf";
// Has 47 digits, so FromHex pads it and Text strips the padding again; the literal can be compared
// directly.
const char* kM = "123456789abcdef0123456789abcdef0123456789abcdef";

// Goes there and back: kM to the power 65537 must give kC, and kC must return to kM both by the
// plain way and by CRT.
TEST_F(MpIntTest, ModularExponentiationWithAndWithoutCrt)
{
    TnMpInt* r = New();
    ASSERT_EQ(ops->modExp(Hex(kM), Int(65537), Hex(kN), r), 0);
    EXPECT_EQ(Text(r), kC);
    ASSERT_EQ(ops->modExp(Hex(kC), Hex(kD), Hex(kN), r), 0);
    EXPECT_EQ(Text(r), kM);
    TnMpInt* crt = New();
    ASSERT_EQ(ops->modExpCRT(Hex(kC), Hex(kP), Hex(kQ), Hex(kDP), Hex(kDQ), Hex(kQInv), crt), 0);
    EXPECT_EQ(Text(crt), kM);
    // Small textbook case where the first half-result is below the second.
    ASSERT_EQ(ops->modExpCRT(Int(2790), Int(61), Int(53), Int(53), Int(49), Int(38), crt), 0);
    // The halves are 65 mod 61 = 4 and 65 mod 53 = 12. Then 38 * (4 - 12) = -304, which is 1
    // modulo 61, and 12 + 1 * 53 = 65. The negative difference is what this case is for.
    EXPECT_EQ(Text(crt), "41");  // 65
    ASSERT_EQ(ops->modExp(Int(4), Int(13), Int(497), r), 0);
    EXPECT_EQ(Text(r), "1bd");  // 445
}

TEST_F(MpIntTest, SecretOperationsGiveThePlainResults)
{
    TnMpInt* r = New();
    // The RSA case again, with the private exponent treated as the secret it is.
    ASSERT_EQ(ops->modExpSecret(Hex(kC), Hex(kD), Hex(kN), r), 0);
    EXPECT_EQ(Text(r), kM);
    ASSERT_EQ(ops->modExpSecret(Int(4), Int(13), Int(497), r), 0);
    EXPECT_EQ(Text(r), "1bd");
    // qInv = q^-1 mod p (p prime), by Fermat.
    ASSERT_EQ(ops->modInvertPrimeSecret(Hex(kQ), Hex(kP), r), 0);
    EXPECT_EQ(Text(r), kQInv);
    // 3^5 = 243 = 34 * 7 + 5, and 3 * 5 = 15 leaves 1.
    ASSERT_EQ(ops->modInvertPrimeSecret(Int(3), Int(7), r), 0);
    EXPECT_EQ(Text(r), "5");
    EXPECT_EQ(ops->modInvertPrimeSecret(Int(0), Int(7), r), TN_ERROR_NO_INVERSE);
    // 14 isn't zero itself but is a multiple of 7, so it has no inverse either; this shows that
    // the test is made on the reduced value.
    EXPECT_EQ(ops->modInvertPrimeSecret(Int(14), Int(7), r), TN_ERROR_NO_INVERSE);
    // p q mod N is 0; (p - 1)(q - 1) mod N from the plain product.
    ASSERT_EQ(ops->modMultiplySecret(Hex(kP), Hex(kQ), Hex(kN), r), 0);
    EXPECT_EQ(Text(r), "0");
    ASSERT_EQ(ops->modMultiplySecret(Int(123456), Int(654321), Int(1000003), r), 0);
    EXPECT_EQ(Text(r), "952df");  // 123456 * 654321 mod 1000003 = 611039
    // The moduli these operations serve are odd: Montgomery form needs it.
    EXPECT_EQ(ops->modExpSecret(Int(3), Int(5), Int(16), r), TN_ERROR_INVALID_INPUT);
    EXPECT_EQ(ops->modMultiplySecret(Int(3), Int(5), Int(0), r), TN_ERROR_INVALID_INPUT);
}

TEST_F(MpIntTest, ArithmeticTable)
{
    TnMpInt* r = New();
    TnMpInt* q = New();
    EXPECT_EQ(ops->add(Int(-7), Int(5), r), 0);
    EXPECT_EQ(Text(r), "-2");
    EXPECT_EQ(ops->subtract(Int(5), Int(7), r), 0);
    EXPECT_EQ(Text(r), "-2");
    EXPECT_EQ(ops->multiply(Hex("ffffffff"), Hex("ffffffff"), r), 0);
    // (2^32 - 1)^2 = 2^64 - 2^33 + 1, a product wider than either operand.
    EXPECT_EQ(Text(r), "fffffffe00000001");
    EXPECT_EQ(ops->square(Int(-12), r), 0);
    EXPECT_EQ(Text(r), "90");
    EXPECT_EQ(ops->divide(Int(-7), Int(2), q, r), 0);  // truncating
    EXPECT_EQ(Text(q), "-3");
    EXPECT_EQ(Text(r), "-1");
    uint32_t rem = 0;
    EXPECT_EQ(ops->divideInt(Hex("10000000000000001"), 0xFFFFFFFFu, q, &rem), 0);
    // The dividend is 2^64 + 1, and (2^32 + 1)(2^32 - 1) = 2^64 - 1, which leaves 2.
    EXPECT_EQ(Text(q), "100000001");
    EXPECT_EQ(rem, 2u);
    EXPECT_EQ(ops->gcd(Int(462), Int(1071), r), 0);
    EXPECT_EQ(Text(r), "15");  // 21
    EXPECT_EQ(ops->modReduce(Int(-7), Int(5), r), 0);
    // -7 leaves -2 when truncated; adding the modulus 5 gives 3. The divide above keeps its
    // negative remainder.
    EXPECT_EQ(Text(r), "3");
    EXPECT_EQ(ops->modInvert(Int(3), Int(11), r), 0);
    // 3 * 4 = 12, which is 1 modulo 11.
    EXPECT_EQ(Text(r), "4");
}

TEST_F(MpIntTest, FailuresTable)
{
    TnMpInt* r = New();
    uint32_t rem = 0;
    // The operations run while the array is being initialized, in the order listed; the loop
    // afterwards only compares the statuses.
    struct Case {
        const char* what;
        int status;
        int expected;
    } cases[] = {
        {"divide by zero", ops->divide(Int(7), Int(0), r, nullptr), TN_ERROR_DIVIDE_BY_ZERO},
        {"divide by word 0", ops->divideInt(Int(7), 0, r, &rem), TN_ERROR_DIVIDE_BY_ZERO},
        {"gcd with 0", ops->gcd(Int(0), Int(5), r), TN_ERROR_DIVIDE_BY_ZERO},
        {"reduce by 0", ops->modReduce(Int(5), Int(0), r), TN_ERROR_DIVIDE_BY_ZERO},
        {"no inverse", ops->modInvert(Int(2), Int(4), r), TN_ERROR_NO_INVERSE},
        {"exp modulus 0", ops->modExp(Int(2), Int(3), Int(0), r), TN_ERROR_MP_PROVIDER},
        {"null integer", ops->add(nullptr, Int(1), r), TN_ERROR_NULL_ARG},
        {"null out", ops->compare(r, r, nullptr), TN_ERROR_NULL_ARG},
        {"empty octets", ops->octetStringToMpInt(0, reinterpret_cast<const unsigned char*>("x"), 0, r),
         TN_ERROR_INVALID_INPUT_LENGTH},
        {"null octets", ops->octetStringToMpInt(0, nullptr, 1, r), TN_ERROR_NULL_ARG},
    };
    for (const Case& c : cases) EXPECT_EQ(c.status, c.expected) << c.what;
    // The no-inverse failure was classified from a clean queue and logged once as origin.
    ops->modInvert(Int(2), Int(4), r);
    auto trail = Trail();
    // The table before it failed many times, yet the trail is expected to hold just the last
    // failure, with a single entry.
    ASSERT_EQ(trail.size(), 1u);
    EXPECT_EQ(trail[0].status, TN_ERROR_NO_INVERSE);
    EXPECT_EQ(trail[0].file, "providers/mpint/opensslbn/opensslbnwrap");
}

// Checks both sides of the 2^31 and 2^32 borders. A value is compared only where the conversion
// succeeds.
TEST_F(MpIntTest, ThirtyTwoBitWordLimits)
{
    struct Case {
        const char* hex;
        bool negative;
        int isSigned;
        int status;
        uint32_t value;
    } cases[] = {
        {"ffffffff", false, 0, 0, 0xFFFFFFFFu},  // the all-ones word is a value, not an overflow
        {"100000000", false, 0, TN_ERROR_MP_INT_RANGE, 0},
        {"80000000", false, 1, TN_ERROR_MP_INT_RANGE, 0},
        {"80000000", false, 0, 0, 0x80000000u},
        {"7fffffff", true, 1, 0, 0x80000001u},  // -(2^31 - 1)
        {"7fffffff", true, 0, 0, 0x7FFFFFFFu},  // unsigned ignores the sign
        {"0", false, 1, 0, 0},
    };
    for (const Case& c : cases) {
        // Starts from a number no case expects, so a success that writes nothing shows up.
        uint32_t v = 12345;
        int status = ops->mpIntToInt(Hex(c.hex, c.negative), c.isSigned, &v);
        EXPECT_EQ(status, c.status) << c.hex;
        if (status == 0) {
            EXPECT_EQ(v, c.value) << c.hex;
        }
    }
    uint32_t v = 0;
    EXPECT_EQ(ops->mpIntToUInt32(Hex("ffffffff"), &v), 0);
    EXPECT_EQ(v, 0xFFFFFFFFu);
    // Negative values are refused here, unlike in the unsigned form of mpIntToInt, which drops the
    // sign.
    EXPECT_EQ(ops->mpIntToUInt32(Int(-1), &v), TN_ERROR_MP_INT_RANGE);
    TnMpInt* i = New();
    // The same 32 bits are read twice: as -1 when signed, as ffffffff when unsigned.
    EXPECT_EQ(ops->intToMpInt(1, 0xFFFFFFFFu, i), 0);
    EXPECT_EQ(Text(i), "-1");
    EXPECT_EQ(ops->intToMpInt(0, 0xFFFFFFFFu, i), 0);
    EXPECT_EQ(Text(i), "ffffffff");
    EXPECT_EQ(ops->uint32ToMpInt(0x80000000u, i), 0);
    EXPECT_EQ(Text(i), "80000000");
}

TEST_F(MpIntTest, OctetsBitsAndClasses)
{
    TnMpInt* zero = New();
    // Filled with 9, and the sign below with 7, so the zeros expected afterwards must have been
    // written by the call.
    unsigned char buf[4] = {9, 9, 9, 9};
    int negative = 7;
    uint32_t len = 0;
    EXPECT_EQ(ops->mpIntToOctetString(zero, &negative, buf, 4, &len), 0);
    EXPECT_EQ(len, 1u);
    EXPECT_EQ(buf[0], 0);
    EXPECT_EQ(negative, 0);
    TnMpInt* big = Hex("0102030405");
    // Five bytes don't fit in four, but the needed length is reported all the same.
    EXPECT_EQ(ops->mpIntToOctetString(big, &negative, buf, 4, &len), TN_ERROR_BUFFER_TOO_SMALL);
    EXPECT_EQ(len, 5u);

    int cls = 9;
    // Zero is 0, odd 1 and even 2, with the sign of the value carried over.
    const std::pair<int32_t, int> classes[] = {{0, 0}, {3, 1}, {4, 2}, {-3, -1}, {-4, -2}};
    for (auto [value, expected] : classes) {
        EXPECT_EQ(ops->evenOddZeroPositiveNegative(Int(value), &cls), 0);
        EXPECT_EQ(cls, expected) << value;
    }
    uint32_t bits = 0;
    EXPECT_EQ(ops->getBitLength(zero, &bits), 0);
    EXPECT_EQ(bits, 1u);
    int bit = 5;
    EXPECT_EQ(ops->getBit(zero, 0, &bit), 0);
    EXPECT_EQ(bit, 0);
    EXPECT_EQ(ops->setBit(zero, 70, 1), 0);
    // 70 = 4 * 17 + 2, so bit 70 is the digit 4 followed by 17 zeros. The integer has to grow from
    // zero for it.
    EXPECT_EQ(Text(zero), "400000000000000000");
    EXPECT_EQ(ops->getBit(zero, 70, &bit), 0);
    EXPECT_EQ(bit, 1);
    EXPECT_EQ(ops->getBit(zero, 500, &bit), 0);
    EXPECT_EQ(bit, 0);
    EXPECT_EQ(ops->setBit(zero, 70, 0), 0);
    EXPECT_EQ(ops->setBit(zero, 900, 0), 0);  // clearing a bit above the top is no failure
    EXPECT_EQ(Text(zero), "0");
    EXPECT_EQ(ops->shiftLeftBits(big, 8), 0);
    EXPECT_EQ(Text(big), "10203040500");
    EXPECT_EQ(ops->shiftRightBits(big, 12), 0);
    // Twelve bits are three hex digits, so 10203040500 loses its last three. Both shifts change
    // big itself, and the copy below is made from the shifted value.
    EXPECT_EQ(Text(big), "10203040");
    int cmp = 0;
    EXPECT_EQ(ops->compare(Int(-5), Int(3), &cmp), 0);
    EXPECT_EQ(cmp, -1);
    TnMpInt* copy = New();
    EXPECT_EQ(ops->mpIntToMpInt(big, copy), 0);
    EXPECT_EQ(ops->compare(copy, big, &cmp), 0);
    EXPECT_EQ(cmp, 0);
}

TEST_F(MpIntTest, ContextChecksAndClones)
{
    TnMpIntCtx* none = nullptr;
    EXPECT_EQ(TnCreateMpIntCtx(lib, nullptr, nullptr, &none), TN_ERROR_NO_IMPL);
    int info = 1;
    EXPECT_EQ(TnCreateMpIntCtx(lib, TnMpIntImplOpenSSL, &info, &none), TN_ERROR_INVALID_ASSOCIATED_INFO);
    EXPECT_EQ(none, nullptr);
    // none is still null here, but the code is tested before the handle is read.
    EXPECT_EQ(TnMpIntImplOpenSSL(&none, nullptr, 369), TN_ERROR_INVALID_TYPE);
    // An object of another kind, passed under a false type to show that the kind check refuses it.
    auto* wrong = reinterpret_cast<TnMpIntCtx*>(errors);
    EXPECT_EQ(TnDestroyMpIntCtx(&wrong), TN_ERROR_INVALID_MP_INT_CTX);

    TnMpIntCtx* clone = nullptr;
    ASSERT_EQ(TnCloneObject(mp, &clone), 0);
    EXPECT_NE(clone, mp);
    EXPECT_EQ(TarnHeader(clone)->typeWord & TN_OBJECT_KIND_CHECK_MASK, TN_TYPE_WORD(TN_KIND_MP_INT_CTX));
    const TnMpIntOps* cops = TnGetMpIntOps(clone);
    TnMpInt* a = nullptr;
    ASSERT_EQ(cops->create(clone, &a), 0);
    // A new integer is zero, so the product doesn't matter; the call is there to make the clone
    // use its scratch, and to use one integer as both operands and result.
    EXPECT_EQ(cops->multiply(a, a, a), 0);
    cops->destroy(&a);
    EXPECT_EQ(a, nullptr);
    EXPECT_EQ(TnDestroyMpIntCtx(&clone), 0);
    // The original still computes after the clone (which shared its scratch key) went.
    TnMpInt* r = New();
    EXPECT_EQ(ops->multiply(Int(6), Int(7), r), 0);
    EXPECT_EQ(Text(r), "2a");

    // The library context's default is cloned for objects given none.
    ASSERT_EQ(TnSetLibCtxParam(lib, TnLibCtxParamMpCtx, mp), 0);
}

TEST_F(MpIntTest, ScratchIsReleasedAtThreadExitAndWithTheLastContext)
{
    // A worker computes (making its own scratch) and exits: its scratch goes with it.
    std::thread([&] {
        TnMpInt* a = nullptr;
        ops->create(mp, &a);
        ops->uint32ToMpInt(12, a);
        // Squaring needs a BN_CTX, so this line is what makes the scratch for the worker thread.
        ops->square(a, a);
        ops->destroy(&a);
    }).join();

    // A worker still alive when the last MP context goes: its scratch is freed with the key,
    // and not again when it exits.
    TnMpIntCtx* second = nullptr;
    TnLibCtx* other = nullptr;
    // A separate library context is used so that second is its only MP context; destroying it
    // brings the user count to 0, which the fixture's own context would otherwise prevent.
    ASSERT_EQ(TnCreateLibCtx(TnMemoryImplWin32, nullptr, TnThreadImplWin32Multi, nullptr, &other), 0);
    ASSERT_EQ(TnCreateMpIntCtx(other, TnMpIntImplOpenSSL, nullptr, &second), 0);
    // Steps the two threads: 1 means the worker has made its scratch, 2 that both contexts are
    // gone and it may exit.
    std::atomic<int> phase{0};
    std::thread worker([&] {
        const TnMpIntOps* o = TnGetMpIntOps(second);
        TnMpInt* a = nullptr;
        o->create(second, &a);
        o->multiply(a, a, a);
        // Done before phase 1 is announced, because the integer needs its context and the main
        // thread destroys that next.
        o->destroy(&a);
        phase = 1;
        while (phase != 2) std::this_thread::yield();
    });
    while (phase != 1) std::this_thread::yield();
    // The worker is still spinning here, so its scratch has to go with the key and not through the
    // thread's exit.
    EXPECT_EQ(TnDestroyMpIntCtx(&second), 0);
    EXPECT_EQ(TnDestroyLibCtx(&other), 0);
    phase = 2;
    worker.join();
}

}  // namespace
