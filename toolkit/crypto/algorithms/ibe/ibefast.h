// Fixed-width Montgomery arithmetic for the pairing library: the prime field Fp, its quadratic
// extension Fp2 = Fp[i]/(i^2 + 1), the curve y^2 = x^3 + 1, scalar multiplication and the reduced
// Tate pairing. The big-integer records of the library (z, fp2, pt1) are converted to and from this
// form at the edges of the costly operations; everything in between runs on limbs without
// allocation.
//
// All field elements here are in Montgomery form (a * R mod p, R = 2^(64 n)). Functions take the
// curve record that owns the modulus and never fail unless they return a status.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace ibefast {

using Limb = std::uint64_t;
constexpr int kMaxLimbs = 16;  // p of up to 1024 bits

struct Fe {
    Limb v[kMaxLimbs];
};
struct Fe2 {
    Fe re, im;
};
// Point with Fp coordinates.
struct Aff {
    Fe x, y;
    bool inf;
};
// Point with Fp2 coordinates (a distorted image).
struct Aff2 {
    Fe2 x, y;
    bool inf;
};

// Makes every later call use the portable kernels even where the processor offers faster ones
// (for tests; the results are identical by design). Not thread-safe: set it before any work.
void forcePortable(bool force);

// A plain (non-Montgomery) unsigned integer, least significant limb first.
struct Num {
    std::vector<Limb> w;
    int bits = 0;  // 0 for the value 0
    bool bit(int i) const { return i >= 0 && i < bits && ((w[i / 64] >> (i % 64)) & 1u); }
    bool isZero() const { return bits == 0; }
};
Num numFromBytes(const std::uint8_t* be, std::size_t len);
// Writes the value big-endian into exactly len bytes; false if it does not fit.
bool numToBytes(const Num& n, std::uint8_t* out, std::size_t len);
int numCompare(const Num& a, const Num& b);
// (a + b) mod m and (a - b) mod m for secrets a, b < m (m odd, not zero): the same limb operations
// for every value, the one correction chosen by mask. False when an operand is not below m.
bool numModAddSecret(Num& r, const Num& a, const Num& b, const Num& m);
bool numModSubSecret(Num& r, const Num& a, const Num& b, const Num& m);
// Non-adjacent form: bits + 1 digits in {-1, 0, 1}, least significant first.
std::vector<signed char> numNaf(const Num& k);

struct Curve {
    int n = 0;      // limbs in use
    int pbits = 0;  // bit length of p
    std::size_t pbytes = 0;
    Limb p[kMaxLimbs] = {};
    Limb pinv = 0;  // -p^-1 mod 2^64
    // p in signed 62-bit limbs and p^-1 mod 2^62, for inversion by divsteps.
    std::int64_t p62[kMaxLimbs + 1] = {};
    std::uint64_t pinv62 = 0;
    Fe one{}, r2{}, r3{};  // R, R^2 and R^3 mod p
    Fe zetaRe{}, zetaIm{};
    Fe zetaImInv{}, zetaRatio{};  // 1 / Im(zeta) and Re(zeta) / Im(zeta), for the basis {1, zeta}
    Num pNum, sqrtExp, cubeExp, q, cof;
    // The eight-limb ADX kernel applies: the processor has it, p has eight limbs and its top limb is
    // not all ones (which keeps the kernel's running value within nine limbs).
    bool adx8 = false;
    std::vector<signed char> qNaf;
};

// Sets up the modulus p (odd, at most kMaxLimbs limbs), the group order q and the cofactor c with
// p = c q - 1. The caller has checked the number theory (p = 11 mod 12, Solinas q). False when p is
// even or too large.
bool curveSetup(Curve& c, const Num& p, const Num& q, const Num& cof);

// Conversions between big-endian bytes (value below p) and Montgomery form. fromBytes reduces
// nothing: it returns false for a value of p or more.
bool feFromBytes(const Curve& c, Fe& r, const std::uint8_t* be, std::size_t len);
void feToBytes(const Curve& c, const Fe& a, std::uint8_t* out, std::size_t len);  // len >= pbytes
bool feFromNum(const Curve& c, Fe& r, const Num& v);
Num feToNum(const Curve& c, const Fe& a);

bool feIsZero(const Curve& c, const Fe& a);
bool feEqual(const Curve& c, const Fe& a, const Fe& b);
void feAdd(const Curve& c, Fe& r, const Fe& a, const Fe& b);
void feSub(const Curve& c, Fe& r, const Fe& a, const Fe& b);
void feNeg(const Curve& c, Fe& r, const Fe& a);
void feMul(const Curve& c, Fe& r, const Fe& a, const Fe& b);
void feSqr(const Curve& c, Fe& r, const Fe& a);
void fePow(const Curve& c, Fe& r, const Fe& a, const Num& e);
void feInv(const Curve& c, Fe& r, const Fe& a);  // 0 stays 0
// Square root for p = 3 mod 4; false (r untouched) when a is not a square.
bool feSqrt(const Curve& c, Fe& r, const Fe& a);
// The unique cube root in Fp (p = 2 mod 3).
void feCubeRoot(const Curve& c, Fe& r, const Fe& a);
// Parity of the plain value.
bool feIsOdd(const Curve& c, const Fe& a);

void fe2Mul(const Curve& c, Fe2& r, const Fe2& a, const Fe2& b);
void fe2Pow(const Curve& c, Fe2& r, const Fe2& b, const Num& e);
// b^e for a secret e below 2^bits in constant time: a fixed four-bit window whose table entry is
// chosen by reading all sixteen; the same squarings and products for every e.
void fe2PowSecret(const Curve& c, Fe2& r, const Fe2& b, const Num& e, int bits);
// a^-1 by a fixed number of divsteps: constant time for a secret a (0 stays 0).
void feInvSecret(const Curve& c, Fe& r, const Fe& a);
bool fe2Equal(const Curve& c, const Fe2& a, const Fe2& b);
bool fe2IsOne(const Curve& c, const Fe2& a);
void fe2SetOne(const Curve& c, Fe2& r);

// y^2 = x^3 + 1 for a finite point.
bool onCurve(const Curve& c, const Aff& P);
void negate(const Curve& c, Aff& r, const Aff& P);
void distort(const Curve& c, Aff2& r, const Aff& P);
// General addition and doubling in affine coordinates, with all the special cases.
void affAdd(const Curve& c, Aff& r, const Aff& A, const Aff& B);

// Jacobian accumulator (x = X/Z^2, y = Y/Z^3) as the scalar multiplications use it.
struct Jac {
    Fe X, Y, Z;
    bool inf;
};
void jacFromAffine(const Curve& c, Jac& r, const Aff& a);
void jacDouble(const Curve& c, Jac& v);
// v + a; meeting a itself doubles, meeting -a gives infinity.
void jacAddAffine(const Curve& c, Jac& v, const Aff& a);
void jacToAffine(const Curve& c, Aff& r, const Jac& v);

// k * P by the signed window over the NAF of k, with a Jacobian accumulator. k = 0 or a point at
// infinity gives infinity.
void scalarMul(const Curve& c, Aff& r, const Aff& P, const Num& k);

// Fixed-base table: affine 2^i * P for i = 0 .. count - 1. For multiplications by secrets it also
// holds, per window of four bits, the odd multiples j 16^w P (j = 1, 3, ..., 15), made from the
// doublings by tableFill and tablePrepareSecret.
struct Table {
    int count = 0;
    std::vector<Fe> x, y;
    int windows = 0;
    std::vector<Fe> wx, wy;  // entry 8 w + (j - 1) / 2
};
void tableFill(const Curve& c, Table& t, const Aff& P, int count);
// Builds the window entries of a table whose doublings are set (after reading it from bytes).
void tablePrepareSecret(const Curve& c, Table& t);
// k * P from the table with additions only. False when k is 0 or needs more entries than the
// table has.
bool tableMul(const Curve& c, Aff& r, const Table& t, const Num& k);
// k * P for a secret 0 < k < q in constant time: one addition per window of a selection made by
// reading every entry of the window, whatever the digit; the final inversion in constant time
// too (feInvSecret). False when k is out of range or the table has no windows.
bool tableMulSecret(const Curve& c, Aff& r, const Table& t, const Num& k);
// r0 = k0 P0 and r1 = k1 P1 + k2 P2 for secrets, one inversion for both (false as above, or
// when a result is the point at infinity).
bool tableMulSecretTwo(const Curve& c, Aff& r0, const Table& t0, const Num& k0, Aff& r1, const Table& t1, const Num& k1,
                       const Table& t2, const Num& k2);
// Whether k P (k secret) is the given affine point, without an inversion.
bool tableMulSecretEquals(const Curve& c, const Table& t, const Num& k, const Aff& expected);
// True when entry 0 is P and every later entry is the double of the one before, that is when the
// table is the one tableFill makes for P. Costs a few products per entry and no inversion.
bool tableCheck(const Curve& c, const Table& t, const Aff& P);

// Progress hook called at fixed points of the Miller loop; a non-zero result stops it.
using StepFn = int (*)(void* arg);

// Reduced Tate pairing e(P, Q) = f_{q,P}(Q)^((p^2 - 1) / q), P in E(Fp), Q with Fp2 coordinates.
// Returns 0, 17 for a point at infinity or a degenerate loop (P not of order q), or the step
// function's status.
int pairing(const Curve& c, Fe2& out, const Aff& P, const Aff2& Q, StepFn step, void* arg);
// The same for two public points (parameters, an identity's point): the final exponentiation
// then inverts with the faster variable-time method. Never for a private key.
int pairingPublic(const Curve& c, Fe2& out, const Aff& P, const Aff2& Q, StepFn step, void* arg);
// e(P1, Q1) * e(P2, Q2) with one shared loop and one final exponentiation.
int pairingPair(const Curve& c, Fe2& out, const Aff& P1, const Aff2& Q1, const Aff& P2, const Aff2& Q2, StepFn step,
                void* arg);

}  // namespace ibefast
