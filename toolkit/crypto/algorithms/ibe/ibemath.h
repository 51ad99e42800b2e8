// The pairing math library of identity-based encryption: integers over the MP-integer context,
// the quadratic extension field, the curve y^2 = x^3 + 1 with its points and scalar
// multiplication, the reduced Tate pairing, the hashes and masks of the schemes, and the two
// schemes, Boneh-Franklin type 1 (bf...) and Boneh-Boyen type 1 (bb1...).
//
// Conventions of the whole library:
// - every function returns a toolkit status (tn/status.h) unless said otherwise, and logs nothing:
//   its callers (algorithm and parameter objects) log what they receive;
// - out-parameters are written only on success, except under the two-call sizing rule
//   (TN_ERROR_BUFFER_TOO_SMALL with the needed length written);
// - records are allocated through the library context's memory provider and every free function
//   accepts null;
// - numbers crossing the interface are unsigned big-endian byte strings; a compressed point is
//   one octet 2 + (parity of y) followed by x in bytes(p) octets.
#ifndef CRYPTO_ALGORITHMS_IBE_IBEMATH_H
#define CRYPTO_ALGORITHMS_IBE_IBEMATH_H

#include <cstdint>

#include "crypto/api/object.h"
#include "tn/mpint.h"
#include "tn/object.h"
#include "tn/types.h"

// ---- Integers ----

struct z_t {
    TnMpIntCtx* mpCtx;
    TnMpInt* v;
};

int krm_zNew(TnMpIntCtx* mpCtx, z_t** out);
void zFree(z_t* z);
int zCopy(z_t* dst, const z_t* src);
int zSetInt(z_t* z, uint32_t n);
int zFromBytes(z_t* z, const unsigned char* bytes, uint32_t length);  // length 0 gives 0
// Writes z into exactly length bytes, left-padded with zeros; TN_ERROR_BUFFER_TOO_SMALL when it
// does not fit.
int zToBytes(const z_t* z, unsigned char* out, uint32_t length);
// unit 2: bit length (1 for 0); unit 256: byte length; other units 0.
uint32_t zSize(const z_t* z, uint32_t unit);
int zIsZero(const z_t* z);
int zIsOdd(const z_t* z);
int zSign(const z_t* z);
int zEqual(const z_t* a, const z_t* b);
int zCompare(const z_t* a, const z_t* b);
int zCompareInt(const z_t* a, uint32_t n);
int zGetBit(const z_t* z, uint32_t i);
int zSetBit(z_t* z, uint32_t i, int value);
// Index of the lowest set bit at position i or above (the bit length when there is none).
uint32_t zNextSetBit(const z_t* z, uint32_t i);
int zShiftLeft(z_t* r, const z_t* a, uint32_t n);
int zShiftRight(z_t* r, const z_t* a, uint32_t n);
int zAdd(z_t* r, const z_t* a, const z_t* b);
int zSub(z_t* r, const z_t* a, const z_t* b);
int zMul(z_t* r, const z_t* a, const z_t* b);
int zSquare(z_t* r, const z_t* a);
int zAddWord(z_t* r, const z_t* a, uint32_t n);
int zSubWord(z_t* r, const z_t* a, uint32_t n);
int zMulWord(z_t* r, const z_t* a, uint32_t n);
int zDivWord(z_t* r, const z_t* a, uint32_t n);
int zDiv(z_t* r, const z_t* a, const z_t* b);
int zMod(z_t* r, const z_t* a, const z_t* m);
int zModWord(uint32_t* r, const z_t* a, uint32_t n);
int zModInv(z_t* r, const z_t* a, const z_t* m);
int zModExp(z_t* r, const z_t* b, const z_t* e, const z_t* m);
int zModAdd(z_t* r, const z_t* a, const z_t* b, const z_t* m);
int zModSub(z_t* r, const z_t* a, const z_t* b, const z_t* m);
int zModMul(z_t* r, const z_t* a, const z_t* b, const z_t* m);
// a b mod an odd m for secret operands below m: the MP provider's constant-time product.
int zModMulSecret(z_t* r, const z_t* a, const z_t* b, const z_t* m);
int zModSquare(z_t* r, const z_t* a, const z_t* m);
int zModNeg(z_t* r, const z_t* a, const z_t* m);
// Root of a modulo m (m = 3 mod 4, else TN_ERROR_INVALID_INPUT); *count is 2 with a root and 0
// (root untouched) for a non-residue.
int zModSqrt(z_t* root, int* count, const z_t* a, const z_t* m);

// Non-adjacent form: bits(k) + 1 digits in {-1, 0, 1}, least significant first.
struct znaf_t {
    TnLibCtx* libCtx;
    int32_t* digits;
    uint32_t top;  // index of the top digit (= bits of k)
};
int zMakeNAF(znaf_t** out, const z_t* k);
void zFreeNAF(znaf_t* naf);

// z := uniform-ish value in [0, n) from the random object (n = 0: TN_ERROR_INVALID_INPUT).
int zRandomRange(z_t* z, const z_t* n, TnRandomObject* random);
// len bytes from a FIPS 186 generator reseeded from the caller's random object for every draw;
// with a bound (big-endian, len bytes) the output is below it.
int xcrRandomBelow(TnLibCtx* libCtx, TnMpIntCtx* mpCtx, TnRandomObject* random, const unsigned char* bound,
                   unsigned char* out, uint32_t len);

// ---- Fp2 = Fp[i]/(i^2 + 1) ----

struct fp2_t {
    z_t* re;
    z_t* im;
    TnMpIntCtx* mpCtx;
};
int fp2New(TnMpIntCtx* mpCtx, fp2_t** out);
void fp2Free(fp2_t* a);
int fp2Copy(fp2_t* r, const fp2_t* a);
int fp2SetZero(fp2_t* r);
int fp2SetOne(fp2_t* r);
int fp2IsZero(const fp2_t* a);
int fp2Equal(const fp2_t* a, const fp2_t* b);
int fp2Neg(fp2_t* r, const fp2_t* a, const z_t* p);
int fp2Add(fp2_t* r, const fp2_t* a, const fp2_t* b, const z_t* p);
int fp2Sub(fp2_t* r, const fp2_t* a, const fp2_t* b, const z_t* p);
int fp2MulFp(fp2_t* r, const fp2_t* a, const z_t* k, const z_t* p);
int fp2Mul(fp2_t* r, const fp2_t* a, const fp2_t* b, const z_t* p);
int fp2Square(fp2_t* r, const fp2_t* a, const z_t* p);
int fp2Div(fp2_t* r, const fp2_t* a, const fp2_t* b, const z_t* p);  // TN_ERROR_NO_INVERSE for b = 0
int fp2Exp(fp2_t* r, const fp2_t* b, const z_t* e, const z_t* p);
// zeta = -1/2 - (sqrt(3)/2) i, a primitive cube root of unity (p = 3 mod 4, else
// TN_ERROR_INVALID_INPUT).
int fp2ZetaInit(fp2_t* zeta, const z_t* p);

// ---- Curve, points, scalar multiplication ----

struct ec1_t;   // the curve y^2 = x^3 + 1 over Fp with the group order q and the cofactor c
struct pt1_t;   // a point with Fp2 coordinates (Fp points have imaginary parts 0)
struct mul1_t;  // fixed-base table of 2^i P

// p = q c - 1 must be 11 mod 12 and q of Solinas form 2^a + s 2^b + c0; else
// TN_ERROR_INVALID_INPUT.
int ec1New(ec1_t** out, const z_t* q, const z_t* c, TnLibCtx* libCtx);
void ec1Free(ec1_t* curve);
const z_t* ec1P(const ec1_t* curve);
const z_t* ec1Q(const ec1_t* curve);
const z_t* ec1Cofactor(const ec1_t* curve);
// Solinas decomposition of q: 1 and the exponents and signs when q has the form, else 0 (and a
// zeroed record).
struct ec1solinas_t {
    uint32_t a, b;
    int32_t s, c0;
};
int ec1SolinasForm(ec1solinas_t* out, const z_t* q);
int ec1XFromY(z_t* x, const z_t* y, const ec1_t* curve);
int ec1CurveRhs(z_t* r, const z_t* x, const ec1_t* curve);

int pt1New(const ec1_t* curve, pt1_t** out);  // the point at infinity
void pt1Free(pt1_t* P);
int pt1Copy(pt1_t* r, const pt1_t* P);
int pt1Equal(const pt1_t* A, const pt1_t* B);
int pt1SetInfinity(pt1_t* P);
int pt1IsInfinity(const pt1_t* P);
int pt1Negate(pt1_t* r, const pt1_t* P);
int pt1Distort(pt1_t* r, const pt1_t* P);
int pt1IsOnCurve(const pt1_t* P);  // 1 or 0; 0 for infinity or a distorted point
int pt1FromY(pt1_t* P, const z_t* y);
// The point (x, y) when both are below p and it lies on the curve, else TN_ERROR_INVALID_INPUT.
// On this curve y names the point (x is the unique cube root of y^2 - 1): the result is the point
// pt1FromY gives for y when, and only when, x is its x, found without the cube root.
int pt1FromXY(pt1_t* P, const z_t* x, const z_t* y);
int pt1MapFromY(pt1_t* P, const z_t* y);  // pt1FromY, then times the cofactor
int pt1GetY(z_t* y, const pt1_t* P);
int pt1GetX(z_t* x, const pt1_t* P);
int pt1Double(pt1_t* r, const pt1_t* A);
int pt1Add(pt1_t* r, const pt1_t* A, const pt1_t* B);
int pt1WriteCompressed(unsigned char* out, uint32_t length, const pt1_t* P);
int pt1ReadCompressed(pt1_t* P, const unsigned char* in, uint32_t length);
// k P (k = 0 or P at infinity: infinity); P must be on the curve.
int pt1Multiply(pt1_t* r, const z_t* k, const pt1_t* P);

int mul1New(const ec1_t* curve, mul1_t** out);
void mul1Free(mul1_t* table);
int mul1Fill(mul1_t* table, const pt1_t* P);
// k P for 0 < k < p, else TN_ERROR_INVALID_INPUT.
int mul1Multiply(pt1_t* r, const z_t* k, const mul1_t* table);
// Table as bytes: entries X0, Y0, X1, Y1, ... each bytes(p) long; count = bits(p) + 1.
uint32_t mul1Count(const mul1_t* table);
int mul1Write(const mul1_t* table, unsigned char* out, uint32_t length);
// Reads a table that was written for the point P. The bytes come from storage that nothing
// protects, so the table must be exactly the doublings of P (entry 0 = P, each entry twice the one
// before): anything else, or a value of p or more, gives TN_ERROR_INVALID_INPUT and leaves the
// table as it was.
int mul1Read(mul1_t* table, const pt1_t* P, uint32_t count, const unsigned char* in);

// ---- Tate pairing ----

// e(P, Q) with P in E(Fp) and Q already distorted; surrender may be null (then step too).
int tatePairing(fp2_t* out, const pt1_t* P, const pt1_t* Q, const ec1_t* curve, TarnSurrenderRecord* surrender,
                int32_t opCode, int32_t* step);
// e(P, zeta(Q)).
int tatePairingDistorted(fp2_t* out, const pt1_t* P, const pt1_t* Q, const ec1_t* curve, TarnSurrenderRecord* surrender,
                         int32_t opCode, int32_t* step);
// e(P1, Q1) e(P2, Q2) with one loop and one final exponentiation.
int tatePairingPair(fp2_t* out, const pt1_t* P1, const pt1_t* Q1, const pt1_t* P2, const pt1_t* Q2, const ec1_t* curve,
                    TarnSurrenderRecord* surrender, int32_t opCode, int32_t* step);
// in^((p - 1) c) = in^((p^2 - 1) / q).
int tateFinalExp(fp2_t* out, const fp2_t* in, const ec1_t* curve);

// ---- Hashes and masks ----

// out = the first outLen bytes of H(data); TN_ERROR_INVALID_ASSOCIATED_INFO for an object that is
// not a digest or outLen above the digest length.
int xcrHashObject(unsigned char* out, uint32_t outLen, const unsigned char* data, uint32_t dataLen,
                  TnAlgorithmObject* digest, TnLibCtx* libCtx);
// An integer in [0, n).
int xcrHashToRangeObject(z_t* out, const unsigned char* data, uint32_t dataLen, const z_t* n, TnAlgorithmObject* digest,
                         TnLibCtx* libCtx);
// out = in XOR mask(len, seed); out may equal in.
int xcrStreamObject(unsigned char* out, const unsigned char* in, uint32_t len, const unsigned char* seed,
                    uint32_t seedLen, TnAlgorithmObject* digest, TnLibCtx* libCtx);
void xcrXor(unsigned char* out, const unsigned char* a, const unsigned char* b, uint32_t len);

// ---- Boneh-Franklin type 1 ----

struct bf_ctx;

// The parameter record through which parameter objects hand parameters over and take them back.
// Byte strings are owned by the record.
struct bfQxPars {
    TnLibCtx* libCtx;
    uint32_t type;  // 1
    z_t* p;
    z_t* q;
    TnItem a;     // bytes(p) zero bytes
    TnItem b;     // bytes(p) bytes holding 1
    TnItem P;     // compressed, bytes(p) + 1
    TnItem Ppub;  // compressed, bytes(p) + 1
};

int bfNew(TnLibCtx* libCtx, TnMpIntCtx* mpCtx, bf_ctx** out);
void bfFree(bf_ctx* ctx);
int bfQxParsNew(TnLibCtx* libCtx, bfQxPars** out);
void bfQxParsFree(bfQxPars* pars);
// Rebuilds the context from the record (checks a = 0, b = 1, p and q, the points and the pairing
// symmetry e(P, zeta(Ppub)) = e(Ppub, zeta(P))). With tableCount = bits(p) + 1 and table bytes the
// fixed-base table of P is taken from them.
int bfContextImportFromQxPars(bf_ctx* ctx, const bfQxPars* pars, uint32_t tableCount, const unsigned char* table,
                              TarnSurrenderRecord* surrender, int32_t opCode, int32_t* step);
int bfContextExportToQxPars(bfQxPars* pars, const bf_ctx* ctx);
// Same curve record as the BF context holds (null before import).
const ec1_t* bfCurve(const bf_ctx* ctx);
uint32_t bfPrimeBytes(const bf_ctx* ctx);
const mul1_t* bfTable(const bf_ctx* ctx);

int bfYFromCompressed(unsigned char* out, uint32_t size, uint32_t* outLen, const unsigned char* in, uint32_t inLen,
                      const bf_ctx* ctx);
int bfPrivYFromCompressed(unsigned char* out, uint32_t size, uint32_t* outLen, const unsigned char* in, uint32_t inLen,
                          const bf_ctx* ctx);
int bfCompressFromY(unsigned char* out, uint32_t size, uint32_t* outLen, const unsigned char* in, uint32_t inLen,
                    const bf_ctx* ctx);

uint32_t bfCiphertextSize(const bf_ctx* ctx, uint32_t messageLength);
uint32_t bfPlaintextSize(const bf_ctx* ctx, uint32_t ciphertextLength);

// Ciphertext: y of U (bytes(p)) || V (20) || W (message length). The mask is always seeded with
// rho. random may be null (the library context's random object is used).
int bfEncryptMessage(unsigned char* out, uint32_t size, uint32_t* outLen, const unsigned char* identity,
                     uint32_t identityLen, const unsigned char* message, uint32_t messageLen, TnAlgorithmObject* digest,
                     uint32_t hl, TarnSurrenderRecord* surrender, int32_t opCode, int32_t* step, TnRandomObject* random,
                     const bf_ctx* ctx);
int bfEncryptMessageSHA1(unsigned char* out, uint32_t size, uint32_t* outLen, const unsigned char* identity,
                         uint32_t identityLen, const unsigned char* message, uint32_t messageLen,
                         TarnSurrenderRecord* surrender, int32_t opCode, int32_t* step, TnRandomObject* random,
                         const bf_ctx* ctx);
// privY: y of the private point d (bytes(p)). A ciphertext that does not reproduce U under
// either mask seed gives TN_ERROR_INVALID_INPUT and no plaintext.
int bfDecryptMessage(unsigned char* out, uint32_t size, uint32_t* outLen, const unsigned char* privY, uint32_t privYLen,
                     const unsigned char* ciphertext, uint32_t ciphertextLen, TnAlgorithmObject* digest, uint32_t hl,
                     TarnSurrenderRecord* surrender, int32_t opCode, int32_t* step, const bf_ctx* ctx);
int bfDecryptMessageSHA1(unsigned char* out, uint32_t size, uint32_t* outLen, const unsigned char* privY,
                         uint32_t privYLen, const unsigned char* ciphertext, uint32_t ciphertextLen,
                         TarnSurrenderRecord* surrender, int32_t opCode, int32_t* step, const bf_ctx* ctx);

// Q_id: HashToRange(identity, q) with SHA-1, mapped to a point and times the cofactor.
int publFromIdent(pt1_t* out, const unsigned char* identity, uint32_t identityLen, const bf_ctx* ctx);

// ---- Boneh-Boyen type 1 ----

struct bb1_ctx;

struct bb1QxPars {
    TnLibCtx* libCtx;
    uint32_t type;  // 1
    z_t* p;
    z_t* q;
    TnItem a;
    TnItem b;
    TnItem P;
    TnItem P1;
    TnItem P2;
    TnItem P3;
};

int bb1New(TnLibCtx* libCtx, TnMpIntCtx* mpCtx, bb1_ctx** out);
void bb1Free(bb1_ctx* ctx);
int bb1ParsNew(TnLibCtx* libCtx, bb1QxPars** out);
void bb1ParsFree(bb1QxPars* pars);
// Tables (each tableCount entries, or null) of P, P1 and P3.
int bb1ContextImportFromQxPars(bb1_ctx* ctx, const bb1QxPars* pars, uint32_t tableCount, const unsigned char* tableP,
                               const unsigned char* tableP1, const unsigned char* tableP3,
                               TarnSurrenderRecord* surrender, int32_t opCode, int32_t* step);
int bb1ContextExportToQxPars(bb1QxPars* pars, const bb1_ctx* ctx);
const bf_ctx* bb1Bf(const bb1_ctx* ctx);
uint32_t bb1PrimeBytes(const bb1_ctx* ctx);
// Tables of P, P1 and P3 (index 0, 1, 2).
const mul1_t* bb1Table(const bb1_ctx* ctx, int which);

// One or two compressed points (bytes(p) + 1 each, one after the other) to their y values.
int bb1YFromCompressed(unsigned char* out, uint32_t size, uint32_t* outLen, const unsigned char* in, uint32_t inLen,
                       const bb1_ctx* ctx);
int bb1YFromCompressedOne(unsigned char* out, uint32_t size, uint32_t* outLen, const unsigned char* in, uint32_t inLen,
                          const bb1_ctx* ctx);
// y values (bytes(p) or 2 bytes(p)) to one or two compressed points in separate buffers (out2 may
// be null for one).
int bb1CompressFromY(unsigned char* out1, unsigned char* out2, uint32_t size, uint32_t* outLen, const unsigned char* in,
                     uint32_t inLen, const bb1_ctx* ctx);
int bb1CompressFromYOne(unsigned char* out, uint32_t size, uint32_t* outLen, const unsigned char* in, uint32_t inLen,
                        const bb1_ctx* ctx);

uint32_t bb1CiphertextSize(const bb1_ctx* ctx, uint32_t messageLength);
uint32_t bb1PlaintextSize(const bb1_ctx* ctx, uint32_t ciphertextLength);

// Ciphertext: y of C0 || y of C1 (bytes(p) each) || y = s + t mod q (bytes(q) + 1) || masked
// message.
int bb1EncryptMessage(unsigned char* out, uint32_t size, uint32_t* outLen, const unsigned char* identity,
                      uint32_t identityLen, const unsigned char* message, uint32_t messageLen,
                      TarnSurrenderRecord* surrender, int32_t opCode, int32_t* step, TnRandomObject* random,
                      const bb1_ctx* ctx);
// priv: y of D0 || y of D1 (bytes(p) each). Failed checks give TN_ERROR_INVALID_INPUT.
int bb1DecryptMessage(unsigned char* out, uint32_t size, uint32_t* outLen, const unsigned char* priv, uint32_t privLen,
                      const unsigned char* ciphertext, uint32_t ciphertextLen, TarnSurrenderRecord* surrender,
                      int32_t opCode, int32_t* step, const bb1_ctx* ctx);

// hid = HashToRange(identity, q) with SHA-1.
int bb1identHash(z_t* hid, const unsigned char* identity, uint32_t identityLen, const bb1_ctx* ctx);

#endif  // CRYPTO_ALGORITHMS_IBE_IBEMATH_H
