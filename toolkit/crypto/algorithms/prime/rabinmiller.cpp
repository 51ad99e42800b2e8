/*
 * Tests numbers for primality with Rabin-Miller rounds. Both entry points split n - 1 into 2^a * m
 * with Decompose, then call Round per witness until one fails or the count is reached. They differ
 * in the witnesses: one hashes them from n through GetRandomValue, the other draws them from the
 * random object. The result flag is written only when no call failed.
 */
#include <cstring>
#include <vector>

#include "crypto/algorithms/prime/prime.h"
#include "crypto/algorithms/sha1/sha1.h"
#include "crypto/api/error.h"
#include "crypto/api/libctx.h"
#include "crypto/api/object.h"
#include "tn/memory.h"

static constexpr const char* kTarnModule = "crypto/algorithms/prime/rabinmiller";

namespace {

// MP integers that are destroyed when the scope ends.
class Ints {
public:
    explicit Ints(const TnMpIntOps* ops) : ops_(ops) {}
    ~Ints()
    {
        for (TnMpInt*& i : ints_) ops_->destroy(&i);
    }
    int Make(TnMpIntCtx* ctx, TnMpInt** out)
    {
        *out = nullptr;
        const int status = ops_->create(ctx, out);
        // Only integers that were created are recorded, so a failure halfway through a series of
        // Make calls still releases exactly the earlier ones.
        if (status == 0) ints_.push_back(*out);
        return status;
    }

private:
    const TnMpIntOps* ops_;
    std::vector<TnMpInt*> ints_;
};

// Asks twice: the first call has no buffer and just yields the length, the second fills the bytes.
// Callers must check status, since the vector alone does not show a failure.
std::vector<unsigned char> ToBytes(const TnMpIntOps* ops, const TnMpInt* n, int* status)
{
    uint32_t len = 0;
    int negative = 0;
    *status = ops->mpIntToOctetString(n, &negative, nullptr, 0, &len);
    // Too small is the expected answer to the call without a buffer, not a failure.
    if (*status != TN_ERROR_BUFFER_TOO_SMALL && *status != 0) return {};
    std::vector<unsigned char> out(len);
    *status = ops->mpIntToOctetString(n, &negative, out.data(), len, &len);
    out.resize(len);
    return out;
}

void Wipe(std::vector<unsigned char>& v)
{
    // Writing through volatile keeps the clearing even though the vector is not read afterwards.
    volatile unsigned char* p = v.data();
    for (std::size_t i = 0; i < v.size(); ++i) p[i] = 0;
}

// One Rabin-Miller round with witness z: *outPass 1 when n passes.
int Round(const TnMpIntOps* ops, const TnMpInt* z, const TnMpInt* m, const TnMpInt* n, const TnMpInt* nMinus1,
          const TnMpInt* one, uint32_t a, TnMpInt* y, TnMpInt* t, int* outPass)
{
    // y = z^m mod n. For n = 13, m = 3, a = 2 and z = 2, y is 8; one squaring gives 64 mod 13 = 12
    // = n - 1, so 13 passes.
    int status = ops->modExp(z, m, n, y);
    if (status != 0) return status;
    int c1 = 0, c2 = 0;
    if ((status = ops->compare(y, one, &c1)) || (status = ops->compare(y, nMinus1, &c2))) return status;
    if (c1 == 0 || c2 == 0) {
        *outPass = 1;
        return 0;
    }
    // At most a - 1 squarings, which stops short of z^(n-1). For n = 9 (a = 3, m = 1) and z = 2, y
    // goes 2, 4, 7 and never reaches 8, so 9 fails.
    for (uint32_t i = 1; i < a; ++i) {
        if ((status = ops->square(y, t)) || (status = ops->modReduce(t, n, y))) return status;
        if ((status = ops->compare(y, nMinus1, &c2))) return status;
        if (c2 == 0) {
            *outPass = 1;
            return 0;
        }
        if ((status = ops->compare(y, one, &c1))) return status;
        // Once y is 1, further squares stay 1 and can never reach n - 1.
        if (c1 == 0) break;
    }
    *outPass = 0;
    return 0;
}

// n - 1 = 2^a * m.
int Decompose(const TnMpIntOps* ops, const TnMpInt* n, uint32_t bits, TnMpInt* nMinus1, TnMpInt* m, TnMpInt* one,
              uint32_t* outA)
{
    int status;
    if ((status = ops->uint32ToMpInt(1, one)) || (status = ops->subtract(n, one, nMinus1)) ||
        (status = ops->mpIntToMpInt(nMinus1, m))) {
        return status;
    }
    // n is odd, so bit 0 of n - 1 is known to be clear. For n = 13, n - 1 is binary 1100, bit 2 is
    // the first one set, so a = 2 and m = 3.
    uint32_t a = 1;
    for (;; ++a) {
        // Stops the search when no set bit turns up below bits, as with n = 1, where n - 1 is 0.
        if (a >= bits) return TN_ERROR_MP_INT_RANGE;
        int bit = 0;
        if ((status = ops->getBit(nMinus1, a, &bit))) return status;
        if (bit) break;
    }
    *outA = a;
    // m is a separate copy, so nMinus1 stays whole for the comparisons in Round.
    return ops->shiftRightBits(m, a);
}

}  // namespace

int GetRandomValue(const TnMpInt* n, TnMpIntCtx* mpCtx, unsigned char* buffer, uint32_t length)
{
    const TnMpIntOps* ops = TnGetMpIntOps(mpCtx);
    int status = 0;
    std::vector<unsigned char> nb = ToBytes(ops, n, &status);
    if (status != 0) {
        TARN_LOG_APPEND(nullptr, mpCtx, status);
        return status;
    }
    if (nb.empty()) {
        TARN_LOG_ORIGIN(nullptr, mpCtx, TN_ERROR_GENERAL);
        return TN_ERROR_GENERAL;
    }
    unsigned char digest[20];
    for (uint32_t off = 0; off < length; off += 20) {
        tarn::sha1::State s;
        tarn::sha1::Init(s);
        tarn::sha1::Update(s, nb.data(), nb.size());
        // The whole buffer is hashed on each pass, including the parts just replaced, so every
        // digest depends on the ones before it.
        tarn::sha1::Update(s, buffer, length);
        tarn::sha1::Final(s, digest);
        // The last piece may be short: a length of 64 takes three full digests and 4 bytes of a
        // fourth.
        std::memcpy(buffer + off, digest, length - off < 20 ? length - off : 20);
    }
    volatile unsigned char* v = digest;
    for (int i = 0; i < 20; ++i) v[i] = 0;
    Wipe(nb);
    return 0;
}

int TarnRabinMillerTest(TnMpIntCtx* mpCtx, const TnMpInt* n, uint32_t bits, uint32_t rounds, TnRandomObject*,
                        int* outFlag)
{
    const TnMpIntOps* ops = TnGetMpIntOps(mpCtx);
    if (!ops || !n || !outFlag) {
        TARN_LOG_ORIGIN(nullptr, mpCtx, TN_ERROR_NULL_ARG);
        return TN_ERROR_NULL_ARG;
    }
    if (rounds == 0) {
        *outFlag = 1;
        return 0;
    }
    TnLibCtx* lib = TarnObjectLibCtx(mpCtx);
    const uint32_t len = bits / 8;
    // The chain starts from zeros, which makes the witnesses repeatable for a given n. At least
    // one byte is kept so that witness[0] exists even when bits is below 8.
    std::vector<unsigned char> witness(len ? len : 1, 0);
    Ints ints(ops);
    TnMpInt *nMinus1, *m, *one, *z, *y, *t;
    int status = 0;
    uint32_t a = 0;
    if ((status = ints.Make(mpCtx, &nMinus1)) || (status = ints.Make(mpCtx, &m)) || (status = ints.Make(mpCtx, &one)) ||
        (status = ints.Make(mpCtx, &z)) || (status = ints.Make(mpCtx, &y)) || (status = ints.Make(mpCtx, &t)) ||
        (status = Decompose(ops, n, bits, nMinus1, m, one, &a))) {
        Wipe(witness);
        // The range error arises in Decompose itself and is logged as an origin; other failures
        // came from a call and are appended.
        if (status == TN_ERROR_MP_INT_RANGE) {
            TARN_LOG_ORIGIN(lib, mpCtx, status);
        } else {
            TARN_LOG_APPEND(lib, mpCtx, status);
        }
        return status;
    }
    int pass = 1;
    for (uint32_t r = 0; r < rounds && pass; ++r) {
        if ((status = GetRandomValue(n, mpCtx, witness.data(), uint32_t(witness.size())))) break;
        // Keeps the witness below n when bits is a multiple of 8: with 160 bits it is under 2^159,
        // and n is at least that. The cleared bit also feeds the next hash, so changing the mask
        // changes all later witnesses.
        witness[0] &= 0x7F;
        if ((status = ops->octetStringToMpInt(0, witness.data(), uint32_t(witness.size()), z))) break;
        if ((status = Round(ops, z, m, n, nMinus1, one, a, y, t, &pass))) break;
    }
    Wipe(witness);
    if (status != 0) {
        TARN_LOG_APPEND(lib, mpCtx, status);
        return status;
    }
    *outFlag = pass;
    return 0;
}

int TarnRabinMillerTestRandomWitnesses(TnMpIntCtx* mpCtx, const TnMpInt* n, uint32_t rounds, TnRandomObject* random,
                                       int* outFlag)
{
    const TnMpIntOps* ops = TnGetMpIntOps(mpCtx);
    if (!ops || !n || !outFlag || !random) {
        TARN_LOG_ORIGIN(nullptr, mpCtx, TN_ERROR_NULL_ARG);
        return TN_ERROR_NULL_ARG;
    }
    TnLibCtx* lib = TarnObjectLibCtx(mpCtx);
    Ints ints(ops);
    TnMpInt *nMinus1, *m, *one, *z, *y, *t, *range;
    int status = 0;
    if ((status = ints.Make(mpCtx, &nMinus1)) || (status = ints.Make(mpCtx, &m)) || (status = ints.Make(mpCtx, &one)) ||
        (status = ints.Make(mpCtx, &z)) || (status = ints.Make(mpCtx, &y)) || (status = ints.Make(mpCtx, &t)) ||
        (status = ints.Make(mpCtx, &range))) {
        TARN_LOG_APPEND(lib, mpCtx, status);
        return status;
    }
    // Small and even numbers: judged directly.
    uint32_t bits = 0, small = 0;
    int cls = 0;
    if ((status = ops->getBitLength(n, &bits)) || (status = ops->evenOddZeroPositiveNegative(n, &cls))) {
        TARN_LOG_APPEND(lib, mpCtx, status);
        return status;
    }
    // Negative numbers and zero are answered as not prime rather than as errors.
    if (cls < 0 || cls == TN_MP_ZERO) {
        *outFlag = 0;
        return 0;
    }
    // Values up to 7 are looked up, ahead of the even check so that 2 still counts as prime. This
    // also keeps n - 3 positive for the reduction below.
    if (bits <= 3) {
        ops->mpIntToUInt32(n, &small);
        *outFlag = small == 2 || small == 3 || small == 5 || small == 7;
        return 0;
    }
    if (cls == TN_MP_EVEN) {
        *outFlag = 0;
        return 0;
    }
    uint32_t a = 0;
    if ((status = Decompose(ops, n, bits, nMinus1, m, one, &a))) {
        TARN_LOG_APPEND(lib, mpCtx, status);
        return status;
    }
    // Witness = 2 + (random of bits + 64 bits) mod (n - 3): uniform within 2^-64.
    TnMpInt* three = y;
    // y can lend its storage here because Round overwrites it before reading it. n - 3 is the
    // count of values from 2 to n - 2: for n = 13 the remainders 0 to 9 become 2 to 11.
    if ((status = ops->uint32ToMpInt(3, three)) || (status = ops->subtract(n, three, range))) {
        TARN_LOG_APPEND(lib, mpCtx, status);
        return status;
    }
    // Rounded up to whole bytes: 160 bits give 28.
    std::vector<unsigned char> draw((bits + 64 + 7) / 8);
    int pass = 1;
    for (uint32_t r = 0; r < rounds && pass; ++r) {
        if ((status = TnGenerateRandomBytes(random, draw.data(), uint32_t(draw.size())))) break;
        // t holds the draw, then the constant 2, and is then scratch space for Round, so it must
        // be reloaded for each witness.
        if ((status = ops->octetStringToMpInt(0, draw.data(), uint32_t(draw.size()), t)) ||
            (status = ops->modReduce(t, range, z)) || (status = ops->uint32ToMpInt(2, t)) ||
            (status = ops->add(z, t, z))) {
            break;
        }
        if ((status = Round(ops, z, m, n, nMinus1, one, a, y, t, &pass))) break;
    }
    Wipe(draw);
    if (status != 0) {
        TARN_LOG_APPEND(lib, mpCtx, status);
        return status;
    }
    *outFlag = pass;
    return 0;
}
