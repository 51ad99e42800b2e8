// Integers over the MP-integer context, Fp2 over them, the NAF recoding and bounded random numbers.
#include <openssl/crypto.h>

#include <cstring>

#include "crypto/algorithms/ibe/ibemath.h"
#include "crypto/api/libctx.h"
#include "tn/memory.h"
#include "tn/random.h"
#include "tn/status.h"

namespace {

const TnMpIntOps* Ops(const z_t* z)
{
    return TnGetMpIntOps(z->mpCtx);
}

TnLibCtx* LibOf(TnMpIntCtx* mpCtx)
{
    return TarnObjectLibCtx(mpCtx);
}

// A temporary integer freed at scope exit.
struct ZTemp {
    // Stays null when krm_zNew fails; the destructor still runs then, and zFree accepts null.
    z_t* z = nullptr;
    // Has to be checked before z is used, because a constructor that returns nothing leaves a
    // failed krm_zNew visible here alone.
    int status;
    explicit ZTemp(TnMpIntCtx* mp) { status = krm_zNew(mp, &z); }
    ~ZTemp() { zFree(z); }
    ZTemp(const ZTemp&) = delete;
    ZTemp& operator=(const ZTemp&) = delete;
};

}  // namespace

// Builds the integer in two steps, the struct and then the context's own value v, and undoes the
// first if the second fails. *out is written only on success. The integer keeps the mpCtx pointer
// without cloning it, so the context has to outlive the integer: zFree and the arithmetic reach
// their operations through it.
int krm_zNew(TnMpIntCtx* mpCtx, z_t** out)
{
    if (!mpCtx || !out) return TN_ERROR_NULL_ARG;
    const TnMpIntOps* ops = TnGetMpIntOps(mpCtx);
    if (!ops) return TN_ERROR_INVALID_MP_INT_CTX;
    z_t* z = nullptr;
    int status = TnMalloc(LibOf(mpCtx), sizeof(z_t), 0, &z);
    if (status) return status;
    z->mpCtx = mpCtx;
    z->v = nullptr;
    status = ops->create(mpCtx, &z->v);
    if (status) {
        TnFree(LibOf(mpCtx), &z);
        return status;
    }
    *out = z;
    return TN_SUCCESS;
}

// Releases v through the context's operations before the struct that holds it. Null is accepted,
// and so is an integer whose v is null, which lets half-built owners such as a failed fp2New clean
// up with the same call.
void zFree(z_t* z)
{
    if (!z) return;
    TnLibCtx* lib = LibOf(z->mpCtx);
    if (z->v) Ops(z)->destroy(&z->v);
    TnFree(lib, &z);
}

int zCopy(z_t* dst, const z_t* src)
{
    // Copying onto itself is a no-op, which lets the shift functions work in place when r and a
    // are the same integer.
    if (dst == src) return TN_SUCCESS;
    return Ops(src)->mpIntToMpInt(src->v, dst->v);
}

int zSetInt(z_t* z, uint32_t n)
{
    return Ops(z)->intToMpInt(0, n, z->v);
}

int zFromBytes(z_t* z, const unsigned char* bytes, uint32_t length)
{
    // An empty string means zero and is answered here, so octetStringToMpInt is not called with a
    // length of 0.
    if (length == 0) return zSetInt(z, 0);
    return Ops(z)->octetStringToMpInt(0, bytes, length, z->v);
}

// Writes the value big-endian into exactly length octets, right-aligned with leading zeros. For
// example, 0x0102 with length 4 needs 2 octets, is written at out + 2, and the first 2 octets are
// then cleared, giving 00 00 01 02. The sign is read into neg but not reported.
int zToBytes(const z_t* z, unsigned char* out, uint32_t length)
{
    uint32_t need = 0;
    int neg = 0;
    // This call has no buffer and just asks for the size, so TN_ERROR_BUFFER_TOO_SMALL is an
    // expected answer here and not a failure.
    int status = Ops(z)->mpIntToOctetString(z->v, &neg, nullptr, 0, &need);
    if (status != TN_ERROR_BUFFER_TOO_SMALL && status != TN_SUCCESS) return status;
    // Zero is written as one zero byte, which fits any non-empty buffer.
    if (need > length) {
        if (!(need == 1 && zIsZero(z) && length > 0)) return TN_ERROR_BUFFER_TOO_SMALL;
    }
    if (zIsZero(z)) {
        std::memset(out, 0, length);
        return TN_SUCCESS;
    }
    uint32_t written = 0;
    status = Ops(z)->mpIntToOctetString(z->v, &neg, out + (length - need), need, &written);
    if (status) return status;
    std::memset(out, 0, length - need);
    return TN_SUCCESS;
}

// The unit is the base of the digits being counted: 2 gives bits and 256 gives octets, rounded up,
// so 9 bits make (9 + 7) / 8 = 2 octets. Another unit, or a failed length query, gives 0.
uint32_t zSize(const z_t* z, uint32_t unit)
{
    uint32_t bits = 1;
    if (Ops(z)->getBitLength(z->v, &bits)) return 0;
    if (unit == 2) return bits;
    if (unit == 256) return (bits + 7) / 8;
    return 0;
}

// Reduces the context's class code to its sign. The code is 0 for zero and carries the sign of the
// number, while its size tells odd from even, which is what zIsOdd reads.
int zSign(const z_t* z)
{
    int cls = 0;
    Ops(z)->evenOddZeroPositiveNegative(z->v, &cls);
    return cls > 0 ? 1 : (cls < 0 ? -1 : 0);
}

int zIsZero(const z_t* z)
{
    return zSign(z) == 0;
}

int zIsOdd(const z_t* z)
{
    int cls = 0;
    Ops(z)->evenOddZeroPositiveNegative(z->v, &cls);
    return cls == 1 || cls == -1;
}

int zCompare(const z_t* a, const z_t* b)
{
    int r = 0;
    Ops(a)->compare(a->v, b->v, &r);
    return r;
}

int zEqual(const z_t* a, const z_t* b)
{
    return zCompare(a, b) == 0;
}

// A negative number is below every unsigned n, so the sign settles that case before the value is
// fetched. TN_ERROR_MP_INT_RANGE means the value does not fit 32 bits and is therefore above any
// n.
int zCompareInt(const z_t* a, uint32_t n)
{
    int sign = zSign(a);
    if (sign < 0) return -1;
    uint32_t v = 0;
    int status = Ops(a)->mpIntToInt(a->v, 0, &v);
    if (status == TN_ERROR_MP_INT_RANGE) return 1;
    return v < n ? -1 : (v > n ? 1 : 0);
}

int zGetBit(const z_t* z, uint32_t i)
{
    int v = 0;
    Ops(z)->getBit(z->v, i, &v);
    return v;
}

int zSetBit(z_t* z, uint32_t i, int value)
{
    return Ops(z)->setBit(z->v, i, value);
}

// Searches upward from i and includes i itself. With no set bit left it returns the bit length, or
// i unchanged if i was already at or past it, so a caller has to know that a set bit exists or
// compare the result with the length. fp2Exp relies on the first: it searches at or below a bit it
// knows is set.
uint32_t zNextSetBit(const z_t* z, uint32_t i)
{
    uint32_t bits = zSize(z, 2);
    while (i < bits && !zGetBit(z, i)) ++i;
    return i;
}

// Copies first and then shifts r in place, so a keeps its value unless it is the same integer as
// r.
int zShiftLeft(z_t* r, const z_t* a, uint32_t n)
{
    int status = zCopy(r, a);
    return status ? status : Ops(r)->shiftLeftBits(r->v, n);
}

int zShiftRight(z_t* r, const z_t* a, uint32_t n)
{
    int status = zCopy(r, a);
    return status ? status : Ops(r)->shiftRightBits(r->v, n);
}

int zAdd(z_t* r, const z_t* a, const z_t* b)
{
    return Ops(a)->add(a->v, b->v, r->v);
}
int zSub(z_t* r, const z_t* a, const z_t* b)
{
    return Ops(a)->subtract(a->v, b->v, r->v);
}
int zMul(z_t* r, const z_t* a, const z_t* b)
{
    return Ops(a)->multiply(a->v, b->v, r->v);
}
int zSquare(z_t* r, const z_t* a)
{
    return Ops(a)->square(a->v, r->v);
}

namespace {
template <class F>
int WithWord(const z_t* a, uint32_t n, F f)
{
    // The word becomes a temporary integer in the context of a and is freed when this function
    // returns, so f may use it during the call but must not keep it.
    ZTemp t(a->mpCtx);
    if (t.status) return t.status;
    int status = Ops(a)->intToMpInt(0, n, t.z->v);
    return status ? status : f(t.z);
}
}  // namespace

int zAddWord(z_t* r, const z_t* a, uint32_t n)
{
    return WithWord(a, n, [&](z_t* w) { return zAdd(r, a, w); });
}
int zSubWord(z_t* r, const z_t* a, uint32_t n)
{
    return WithWord(a, n, [&](z_t* w) { return zSub(r, a, w); });
}
int zMulWord(z_t* r, const z_t* a, uint32_t n)
{
    return WithWord(a, n, [&](z_t* w) { return zMul(r, a, w); });
}
int zDivWord(z_t* r, const z_t* a, uint32_t n)
{
    return WithWord(a, n, [&](z_t* w) { return Ops(a)->divide(a->v, w->v, r->v, nullptr); });
}

int zDiv(z_t* r, const z_t* a, const z_t* b)
{
    return Ops(a)->divide(a->v, b->v, r->v, nullptr);
}
int zMod(z_t* r, const z_t* a, const z_t* m)
{
    return Ops(a)->modReduce(a->v, m->v, r->v);
}

// Reduces into a temporary and not into the caller's integer. The remainder is smaller than the
// 32-bit n, so it fits the word that mpIntToInt writes.
int zModWord(uint32_t* r, const z_t* a, uint32_t n)
{
    ZTemp t(a->mpCtx);
    if (t.status) return t.status;
    int status = WithWord(a, n, [&](z_t* w) { return zMod(t.z, a, w); });
    if (status) return status;
    return Ops(a)->mpIntToInt(t.z->v, 0, r);
}

int zModInv(z_t* r, const z_t* a, const z_t* m)
{
    return Ops(a)->modInvert(a->v, m->v, r->v);
}
// Hands the multiplication and the reduction to the context as one operation, whereas zModMul
// makes two calls and leaves the full product in r between them.
int zModMulSecret(z_t* r, const z_t* a, const z_t* b, const z_t* m)
{
    return Ops(a)->modMultiplySecret(a->v, b->v, m->v, r->v);
}
int zModExp(z_t* r, const z_t* b, const z_t* e, const z_t* m)
{
    return Ops(b)->modExp(b->v, e->v, m->v, r->v);
}

// Like the three functions after it, this uses r for the unreduced result and then reduces r in
// place. r may be one of the operands, but it must not be m, which would be overwritten before the
// reduction reads it.
int zModAdd(z_t* r, const z_t* a, const z_t* b, const z_t* m)
{
    int status = zAdd(r, a, b);
    return status ? status : zMod(r, r, m);
}
// The difference can be negative, as in 2 - 5 modulo 7; the reduction is relied on to bring it
// back into 0..m-1, here 4.
int zModSub(z_t* r, const z_t* a, const z_t* b, const z_t* m)
{
    int status = zSub(r, a, b);
    return status ? status : zMod(r, r, m);
}
int zModMul(z_t* r, const z_t* a, const z_t* b, const z_t* m)
{
    int status = zMul(r, a, b);
    return status ? status : zMod(r, r, m);
}
int zModSquare(z_t* r, const z_t* a, const z_t* m)
{
    int status = zSquare(r, a);
    return status ? status : zMod(r, r, m);
}
// Needs a in 0..m-1, because no reduction follows the subtraction: 3 modulo 7 becomes 7 - 3 = 4.
// Zero is handled apart since m - 0 would give m, which is outside the range and would not compare
// equal to 0.
int zModNeg(z_t* r, const z_t* a, const z_t* m)
{
    if (zIsZero(a)) return zSetInt(r, 0);
    return zSub(r, m, a);
}

// Takes the root as a^((m+1)/4), which holds for a prime m that is 3 modulo 4. The power always
// exists, so it is squared and compared with a to learn whether it is a root. For m = 7 the
// exponent is 2: a = 2 gives 4, and 16 mod 7 = 2 confirms it; a = 3 gives 2, whose square 4
// differs, so *count is 0 and root is left untouched.
int zModSqrt(z_t* root, int* count, const z_t* a, const z_t* m)
{
    uint32_t m8 = 0;
    int status = zModWord(&m8, m, 8);
    if (status) return status;
    // Remainders 3 and 7 modulo 8 together are exactly the numbers that are 3 modulo 4, for which
    // (m + 1) / 4 is a whole number.
    if (m8 != 3 && m8 != 7) return TN_ERROR_INVALID_INPUT;
    ZTemp e(a->mpCtx), r(a->mpCtx), t(a->mpCtx);
    if (e.status || r.status || t.status) return TN_ERROR_MEMORY;
    if ((status = zAddWord(e.z, m, 1)) || (status = zShiftRight(e.z, e.z, 2)) || (status = zModExp(r.z, a, e.z, m)) ||
        (status = zModSquare(t.z, r.z, m)) || (status = zModSub(t.z, t.z, a, m)))
        return status;
    if (zIsZero(t.z)) {
        if ((status = zCopy(root, r.z))) return status;
        *count = 2;
    } else {
        *count = 0;
    }
    return TN_SUCCESS;
}

// Recodes k into digits -1, 0 and 1 with no two neighbours both nonzero, least significant first.
// Each step looks at one bit, the next bit and the carry. For k = 7 (binary 111) the digits come
// out as -1, 0, 0, 1, which is 8 - 1. The caller owns the result and releases it with zFreeNAF.
int zMakeNAF(znaf_t** out, const z_t* k)
{
    if (!out || !k) return TN_ERROR_NULL_ARG;
    TnLibCtx* lib = LibOf(k->mpCtx);
    uint32_t bits = zSize(k, 2);
    znaf_t* naf = nullptr;
    int status = TnMalloc(lib, sizeof(znaf_t), 0, &naf);
    if (status) return status;
    naf->libCtx = lib;
    naf->top = bits;
    naf->digits = nullptr;
    // One digit more than k has bits, since the carry can run past the top bit, as 7 shows with 3
    // bits and 4 digits. naf->top is therefore the index of the last digit, not the number of
    // digits.
    status = TnMalloc(lib, sizeof(int32_t) * (bits + 1), 0, &naf->digits);
    if (status) {
        TnFree(lib, &naf);
        return status;
    }
    int carry = 0;
    for (uint32_t i = 0; i <= bits; ++i) {
        // On the last rounds i and i + 1 lie beyond the top bit of k; the recoding counts on
        // zGetBit giving 0 there, so that the final carry ends up as the top digit.
        int a = zGetBit(k, i), c = zGetBit(k, i + 1);
        int sum = a + carry + c;
        // When a + carry is 1 and the next bit is 1, the sum is 2, so the digit is 1 - 2 = -1 and
        // the 2 taken away returns as a carry into the next place.
        naf->digits[i] = a + carry - 2 * (sum / 2);
        carry = sum / 2;
    }
    *out = naf;
    return TN_SUCCESS;
}

void zFreeNAF(znaf_t* naf)
{
    if (!naf) return;
    TnLibCtx* lib = naf->libCtx;
    TnFree(lib, &naf->digits);
    TnFree(lib, &naf);
}

// Fills out with len octets from a FIPS 186 generator that is seeded from the caller's random
// object, and draws again until the value is below bound. Both are compared as big-endian strings
// of len octets. A null bound accepts the first draw. A bound of all zeros would never accept one,
// so callers have to exclude it as zRandomRange does.
int xcrRandomBelow(TnLibCtx* libCtx, TnMpIntCtx* mpCtx, TnRandomObject* random, const unsigned char* bound,
                   unsigned char* out, uint32_t len)
{
    if (!random || !out) return TN_ERROR_NULL_ARG;
    unsigned char seed[32];
    int status = TnGenerateRandomBytes(random, seed, sizeof seed);
    TnRandomObject* gen = nullptr;
    if (status == TN_SUCCESS) {
        TnFips186Info info{seed, sizeof seed, nullptr, 0, mpCtx, TN_FIPS186_PRNG_X_GEN | TN_FIPS186_PRNG_DISCARD_FIRST};
        status = TnCreateRandomObject(libCtx, TnRandomImplFips186Prng, &info, &gen);
    }
    while (status == TN_SUCCESS) {
        // Fresh seed octets go into the generator before each draw, so a rejected candidate is
        // followed by one that rests on new input.
        if ((status = TnGenerateRandomBytes(random, seed, sizeof seed))) break;
        if ((status = TnSeedRandom(gen, seed, sizeof seed))) break;
        if ((status = TnGenerateRandomBytes(gen, out, len))) break;
        if (!bound) break;
        // Accept only outputs below the bound: the first differing byte decides.
        uint32_t i = 0;
        while (i < len && out[i] == bound[i]) ++i;
        // A draw equal to the bound leaves i == len and is rejected as well, so the result is
        // strictly smaller. With bound 05 00, the draw 04 FF is accepted and 05 00 is repeated.
        if (i < len && out[i] < bound[i]) break;
    }
    // The seed is wiped on success and on failure alike, since the errors inside the loop break
    // out to this point.
    OPENSSL_cleanse(seed, sizeof seed);
    if (gen) TnDestroyRandomObject(&gen);
    return status;
}

// Gives z a value in 0..n-1, zero included. n is refused when it is zero because no draw could lie
// below it and the loop in xcrRandomBelow would not end.
int zRandomRange(z_t* z, const z_t* n, TnRandomObject* random)
{
    if (zIsZero(n)) return TN_ERROR_INVALID_INPUT;
    uint32_t len = zSize(n, 256);
    TnLibCtx* lib = LibOf(n->mpCtx);
    unsigned char* buf = nullptr;
    // One buffer holds n in its first half, as the bound, and the accepted draw in its second
    // half.
    int status = TnMalloc(lib, 2 * static_cast<size_t>(len), TN_MEMORY_KEY_MATERIAL, &buf);
    if (status) return status;
    status = zToBytes(n, buf, len);
    if (!status) status = xcrRandomBelow(lib, n->mpCtx, random, buf, buf + len, len);
    if (!status) status = zFromBytes(z, buf + len, len);
    TnFree(lib, &buf);
    return status;
}

// ---- Fp2 ----

int fp2New(TnMpIntCtx* mpCtx, fp2_t** out)
{
    if (!mpCtx || !out) return TN_ERROR_NULL_ARG;
    fp2_t* a = nullptr;
    int status = TnMalloc(LibOf(mpCtx), sizeof(fp2_t), 0, &a);
    if (status) return status;
    // Both parts are null and mpCtx is set before the first allocation that can fail, because
    // fp2Free reads all three when it clears up a half-built element.
    a->re = a->im = nullptr;
    a->mpCtx = mpCtx;
    if ((status = krm_zNew(mpCtx, &a->re)) || (status = krm_zNew(mpCtx, &a->im))) {
        fp2Free(a);
        return status;
    }
    *out = a;
    return TN_SUCCESS;
}

void fp2Free(fp2_t* a)
{
    if (!a) return;
    TnLibCtx* lib = LibOf(a->mpCtx);
    zFree(a->re);
    zFree(a->im);
    TnFree(lib, &a);
}

int fp2Copy(fp2_t* r, const fp2_t* a)
{
    int status = zCopy(r->re, a->re);
    return status ? status : zCopy(r->im, a->im);
}

int fp2SetZero(fp2_t* r)
{
    int status = zSetInt(r->re, 0);
    return status ? status : zSetInt(r->im, 0);
}

int fp2SetOne(fp2_t* r)
{
    int status = zSetInt(r->re, 1);
    return status ? status : zSetInt(r->im, 0);
}

int fp2IsZero(const fp2_t* a)
{
    return zIsZero(a->re) && zIsZero(a->im);
}
int fp2Equal(const fp2_t* a, const fp2_t* b)
{
    return zEqual(a->re, b->re) && zEqual(a->im, b->im);
}

// Both coordinates have to be in 0..p-1 already, as zModNeg requires.
int fp2Neg(fp2_t* r, const fp2_t* a, const z_t* p)
{
    int status = zModNeg(r->re, a->re, p);
    return status ? status : zModNeg(r->im, a->im, p);
}

int fp2Add(fp2_t* r, const fp2_t* a, const fp2_t* b, const z_t* p)
{
    int status = zModAdd(r->re, a->re, b->re, p);
    return status ? status : zModAdd(r->im, a->im, b->im, p);
}

int fp2Sub(fp2_t* r, const fp2_t* a, const fp2_t* b, const z_t* p)
{
    int status = zModSub(r->re, a->re, b->re, p);
    return status ? status : zModSub(r->im, a->im, b->im, p);
}

// r may be a, since each coordinate is read before it is replaced. k must not be r->re, which is
// overwritten before the second product uses k.
int fp2MulFp(fp2_t* r, const fp2_t* a, const z_t* k, const z_t* p)
{
    int status = zModMul(r->re, a->re, k, p);
    return status ? status : zModMul(r->im, a->im, k, p);
}

// Multiplies with i * i = -1: (a + bi)(c + di) = (ac - bd) + (ad + bc)i. All four products go into
// temporaries before r is written, so r may be either operand, and each coordinate is reduced just
// once, after its products are combined.
int fp2Mul(fp2_t* r, const fp2_t* a, const fp2_t* b, const z_t* p)
{
    TnMpIntCtx* mp = a->mpCtx;
    ZTemp t0(mp), t1(mp), t2(mp), t3(mp);
    if (t0.status || t1.status || t2.status || t3.status) return TN_ERROR_MEMORY;
    int status;
    if ((status = zMul(t0.z, a->re, b->re)) || (status = zMul(t1.z, a->im, b->im)) ||
        (status = zMul(t2.z, a->re, b->im)) || (status = zMul(t3.z, a->im, b->re)) ||
        (status = zModSub(r->re, t0.z, t1.z, p)) || (status = zModAdd(r->im, t2.z, t3.z, p)))
        return status;
    return TN_SUCCESS;
}

// Uses two multiplications where fp2Mul needs four: the real part is (re + im)(re - im) = re^2 -
// im^2 and the imaginary part is 2 * re * im. Everything read from a is consumed before r is
// written, so squaring in place works.
int fp2Square(fp2_t* r, const fp2_t* a, const z_t* p)
{
    TnMpIntCtx* mp = a->mpCtx;
    ZTemp s(mp), d(mp), t(mp);
    if (s.status || d.status || t.status) return TN_ERROR_MEMORY;
    int status;
    if ((status = zSub(d.z, a->re, a->im)) || (status = zAdd(s.z, a->re, a->im)) ||
        (status = zMul(t.z, a->re, a->im)) || (status = zShiftLeft(t.z, t.z, 1)) ||
        (status = zModMul(r->re, s.z, d.z, p)) || (status = zMod(r->im, t.z, p)))
        return status;
    return TN_SUCCESS;
}

// Divides by multiplying with the conjugate of b and the inverse of its norm, b.re^2 + b.im^2, so
// a single inversion in the base field is enough. A zero b has norm 0, which has no inverse. The
// result is built in re and im and copied last, so r may be a or b.
int fp2Div(fp2_t* r, const fp2_t* a, const fp2_t* b, const z_t* p)
{
    TnMpIntCtx* mp = a->mpCtx;
    ZTemp n(mp), t(mp), u(mp), re(mp), im(mp);
    if (n.status || t.status || u.status || re.status || im.status) return TN_ERROR_MEMORY;
    int status;
    if ((status = zSquare(n.z, b->re)) || (status = zSquare(t.z, b->im)) || (status = zModAdd(n.z, n.z, t.z, p)) ||
        (status = zModInv(n.z, n.z, p)))
        return status;
    if ((status = zMul(t.z, a->re, b->re)) || (status = zMul(u.z, a->im, b->im)) || (status = zAdd(t.z, t.z, u.z)) ||
        (status = zModMul(re.z, t.z, n.z, p)))
        return status;
    if ((status = zMul(t.z, a->im, b->re)) || (status = zMul(u.z, a->re, b->im)) || (status = zSub(t.z, t.z, u.z)) ||
        (status = zMod(t.z, t.z, p)) || (status = zModMul(im.z, t.z, n.z, p)))
        return status;
    if ((status = zCopy(r->re, re.z)) || (status = zCopy(r->im, im.z))) return status;
    return TN_SUCCESS;
}

// Raises b to e with a sliding window of up to 4 bits over the odd powers b^1, b^3, ... b^15,
// where odd[i] holds b^(2i+1). For e = 22 (binary 10110) the first window is 1011: four squarings
// and a multiplication by odd[5] = b^11, then the last 0 bit squares that to b^22. The result is
// copied at the end, so r may be b.
int fp2Exp(fp2_t* r, const fp2_t* b, const z_t* e, const z_t* p)
{
    TnMpIntCtx* mp = b->mpCtx;
    fp2_t* odd[8] = {};
    fp2_t *b2 = nullptr, *acc = nullptr;
    int status = fp2New(mp, &b2);
    if (!status) status = fp2New(mp, &acc);
    for (int i = 0; i < 8 && !status; ++i) status = fp2New(mp, &odd[i]);
    if (!status) status = fp2Copy(odd[0], b);
    if (!status) status = fp2Square(b2, b, p);
    for (int i = 1; i < 8 && !status; ++i) status = fp2Mul(odd[i], odd[i - 1], b2, p);
    if (!status) status = fp2SetOne(acc);
    // A zero exponent skips the loop and leaves acc at one.
    int n = zIsZero(e) ? -1 : static_cast<int>(zSize(e, 2)) - 1;
    while (!status && n >= 0) {
        if (!zGetBit(e, static_cast<uint32_t>(n))) {
            status = fp2Square(acc, acc, p);
            --n;
            continue;
        }
        // The window spans at most the bits n down to n - 3 and is shortened to end on a set bit,
        // which makes g odd, so g >> 1 indexes the table of odd powers. Bit n itself is set, so
        // the search finds one.
        int j = static_cast<int>(zNextSetBit(e, static_cast<uint32_t>(n > 3 ? n - 3 : 0)));
        int g = 1;
        status = fp2Square(acc, acc, p);
        for (int i = n - 1; i >= j && !status; --i) {
            status = fp2Square(acc, acc, p);
            g = 2 * g + zGetBit(e, static_cast<uint32_t>(i));
        }
        if (!status) status = fp2Mul(acc, acc, odd[g >> 1], p);
        n = j - 1;
    }
    if (!status) status = fp2Copy(r, acc);
    for (fp2_t* o : odd) fp2Free(o);
    fp2Free(b2);
    fp2Free(acc);
    return status;
}

// Computes -1/2 - (s/2)i with s = 3^((p+1)/4), a cube root of one when 3 is a square modulo p. (p
// - 1) / 2 stands for -1/2, because doubling it gives -1. For p = 11, half is 5 and s is 27 mod 11
// = 5, so zeta is 5 + 3i; its square is 5 + 8i and its cube is 1.
int fp2ZetaInit(fp2_t* zeta, const z_t* p)
{
    uint32_t p4 = 0;
    int status = zModWord(&p4, p, 4);
    if (status) return status;
    // p has to be 3 modulo 4 for (p + 1) / 4 to be a whole number and for -1 to have no root
    // modulo p, which the multiplication in Fp2 builds on.
    if (p4 != 3) return TN_ERROR_INVALID_INPUT;
    TnMpIntCtx* mp = p->mpCtx;
    ZTemp half(mp), e(mp), s(mp);
    if (half.status || e.status || s.status) return TN_ERROR_MEMORY;
    if ((status = zSubWord(half.z, p, 1)) || (status = zShiftRight(half.z, half.z, 1)) ||
        (status = zAddWord(e.z, p, 1)) || (status = zShiftRight(e.z, e.z, 2)) || (status = zSetInt(s.z, 3)) ||
        (status = zModExp(s.z, s.z, e.z, p)) || (status = zModMul(zeta->im, s.z, half.z, p)) ||
        (status = zCopy(zeta->re, half.z)))
        return status;
    return TN_SUCCESS;
}
