// The curve y^2 = x^3 + 1, its points, scalar multiplication and the Tate pairing, as records over
// the limb arithmetic of ibefast.
#include <cstring>
#include <new>
#include <vector>

#include <openssl/crypto.h>

#include "crypto/algorithms/ibe/ibeinternal.h"
#include "crypto/api/libctx.h"
#include "tn/memory.h"
#include "tn/status.h"

using ibefast::Aff;
using ibefast::Aff2;
using ibefast::Num;

// Fills the record's event and returns the callback's own status, so a non-zero answer travels up
// and stops the work in progress. The counter is raised before it is reported: a caller starting
// at 0 sees step 1 first. Without a counter the event carries step 0, and without a record nothing
// is counted at all.
int ibeStep(TarnSurrenderRecord* surrender, int32_t opCode, int32_t* step)
{
    if (!surrender) return TN_SUCCESS;
    int32_t value = 0;
    if (step) value = ++*step;
    surrender->event.event = opCode;
    surrender->event.value = 0;
    surrender->event.step = value;
    if (!surrender->callback) return TN_SUCCESS;
    return surrender->callback(surrender->libCtx, surrender->appData, &surrender->event);
}

// Adapts ibeStep to the one-argument step function that the ibefast pairings call. args must point
// to an IbeStepArgs that lives until the pairing returns.
int ibeStepThunk(void* args)
{
    auto* a = static_cast<IbeStepArgs*>(args);
    return ibeStep(a->surrender, a->opCode, a->step);
}

// Crosses from the library's integer to a limb Num by way of big-endian bytes. A Num has no sign,
// so a negative integer is refused here and the callers need no test of their own.
int ibeNumFromZ(const z_t* z, Num* out)
{
    if (zSign(z) < 0) return TN_ERROR_INVALID_INPUT;
    uint32_t len = zSize(z, 256);
    std::vector<unsigned char> buf(len);
    int status = zToBytes(z, buf.data(), len);
    if (status) return status;
    *out = ibefast::numFromBytes(buf.data(), len);
    // Scalars and key coordinates pass through this buffer, and the vector's destructor would free
    // the bytes without clearing them.
    OPENSSL_cleanse(buf.data(), buf.size());
    return TN_SUCCESS;
}

int ibeZFromNum(z_t* z, const Num& n)
{
    // One byte more than the value needs, so the buffer is never empty: zero gets 1 byte, a
    // 512-bit value 65. numToBytes pads with leading zeros and cannot run out of room.
    std::vector<unsigned char> buf(static_cast<size_t>(n.bits + 7) / 8 + 1);
    ibefast::numToBytes(n, buf.data(), static_cast<uint32_t>(buf.size()));
    int status = zFromBytes(z, buf.data(), static_cast<uint32_t>(buf.size()));
    OPENSSL_cleanse(buf.data(), buf.size());
    return status;
}

// Narrows a stored point, whose coordinates lie in Fp2, to one over Fp. A finite point with an
// imaginary part, as pt1Distort normally produces, gives false and leaves out untouched. Infinity
// passes without that test.
bool ibeAffOf(const pt1_t* P, Aff* out)
{
    const ibefast::Curve& c = *P->curve->fast;
    if (!P->v.inf && (!ibefast::feIsZero(c, P->v.x.im) || !ibefast::feIsZero(c, P->v.y.im))) return false;
    std::memset(out, 0, sizeof(*out));
    out->x = P->v.x.re;
    out->y = P->v.y.re;
    out->inf = P->v.inf;
    return true;
}

// Infinity is stored as x = 0, y = 1 with the flag set, the same form pt1SetInfinity writes.
// P->curve must already be set, because the 1 is the curve's own Montgomery form of it.
void ibeSetAff(pt1_t* P, const Aff& a)
{
    std::memset(&P->v, 0, sizeof(P->v));
    P->v.inf = a.inf;
    if (a.inf) {
        P->v.y.re = P->curve->fast->one;
        return;
    }
    P->v.x.re = a.x;
    P->v.y.re = a.y;
}

// The bytes are big-endian and may have leading zeros, but a value of p or more is refused, not
// reduced.
int ibeFeFromBytes(const ec1_t* curve, ibefast::Fe* out, const unsigned char* in, uint32_t len)
{
    return ibefast::feFromBytes(*curve->fast, *out, in, len) ? TN_SUCCESS : TN_ERROR_INVALID_INPUT;
}

// Accepts exactly 0 to p - 1: ibeNumFromZ turns away negatives and feFromNum anything from p up.
// Each field element therefore has a single integer form on input.
static int FeFromZ(const ec1_t* curve, ibefast::Fe* out, const z_t* z)
{
    Num n;
    int status = ibeNumFromZ(z, &n);
    if (status) return status;
    return ibefast::feFromNum(*curve->fast, *out, n) ? TN_SUCCESS : TN_ERROR_INVALID_INPUT;
}

static int ZFromFe(const ec1_t* curve, z_t* z, const ibefast::Fe& v)
{
    return ibeZFromNum(z, ibefast::feToNum(*curve->fast, v));
}

int ibeFp2FromFast(fp2_t* out, const ibefast::Fe2& v, const ec1_t* curve)
{
    int status = ZFromFe(curve, out->re, v.re);
    return status ? status : ZFromFe(curve, out->im, v.im);
}

int ibeFp2ToFast(ibefast::Fe2* out, const fp2_t* v, const ec1_t* curve)
{
    std::memset(out, 0, sizeof(*out));
    int status = FeFromZ(curve, &out->re, v->re);
    return status ? status : FeFromZ(curve, &out->im, v->im);
}

// ---- Curve ----

int ec1SolinasForm(ec1solinas_t* out, const z_t* q)
{
    // The answer is 1 or 0, not a status code. The result is built in r and copied at the end, so
    // out stays zeroed when q is refused.
    std::memset(out, 0, sizeof(*out));
    Num n;
    if (ibeNumFromZ(q, &n)) return 0;
    // Digits come lowest first. For q = 11 they are -1, 0, -1, 0, 1, that is 16 - 4 - 1, which
    // gives c0 = -1, s = -1, b = 2 and a = 4.
    std::vector<signed char> naf = ibefast::numNaf(n);
    int found = 0;
    ec1solinas_t r{};
    uint32_t pos[3] = {};
    int sign[3] = {};
    for (size_t i = 0; i < naf.size(); ++i) {
        if (naf[i] == 0) continue;
        // The lowest non-zero digit must stand at position 0, which rules out an even q.
        if (found == 0 && i != 0) return 0;
        if (found == 3) return 0;
        pos[found] = static_cast<uint32_t>(i);
        sign[found] = naf[i];
        ++found;
    }
    // Two digits, such as 7 = 8 - 1, leave s and b at zero: c0 = -1, a = 3. The top digit of a
    // positive number's NAF is always +1, so its sign needs no field.
    if (found == 2) {
        r.c0 = sign[0];
        r.a = pos[1];
    } else if (found == 3) {
        r.c0 = sign[0];
        r.s = sign[1];
        r.b = pos[1];
        r.a = pos[2];
    } else {
        return 0;
    }
    *out = r;
    return 1;
}

void ec1Free(ec1_t* curve)
{
    if (!curve) return;
    // Read before anything is released, since the last TnFree gives back the record that holds it.
    TnLibCtx* lib = curve->libCtx;
    zFree(curve->p);
    zFree(curve->q);
    zFree(curve->c);
    zFree(curve->finalExp);
    if (curve->fast) {
        // The record was built by placement new in TnMalloc memory, so its destructor has to be
        // run by hand before the memory goes back.
        curve->fast->~Curve();
        TnFree(lib, &curve->fast);
    }
    TnFree(lib, &curve);
}

int ec1New(ec1_t** out, const z_t* q, const z_t* c, TnLibCtx* libCtx)
{
    if (!out || !q || !c) return TN_ERROR_NULL_ARG;
    if (!libCtx) libCtx = TarnObjectLibCtx(q->mpCtx);
    TnMpIntCtx* mp = q->mpCtx;
    ec1_t* curve = nullptr;
    int status = TnMalloc(libCtx, sizeof(ec1_t), 0, &curve);
    if (status) return status;
    // Zeroed at once because every failure below ends in ec1Free, which must be able to tell a
    // fast record that exists from one not yet made.
    std::memset(curve, 0, sizeof(*curve));
    curve->libCtx = libCtx;
    curve->mpCtx = mp;
    curve->type = 1;
    uint32_t p12 = 0;
    if ((status = krm_zNew(mp, &curve->p)) || (status = krm_zNew(mp, &curve->q)) ||
        (status = krm_zNew(mp, &curve->c)) || (status = krm_zNew(mp, &curve->finalExp)))
        goto fail;
    // p = q c - 1, so the curve's p + 1 points number exactly q c. With q = 3 and c = 4, p is 11.
    if ((status = zCopy(curve->q, q)) || (status = zCopy(curve->c, c)) || (status = zMul(curve->p, q, c)) ||
        (status = zSubWord(curve->p, curve->p, 1)))
        goto fail;
    if (zSign(curve->p) <= 0 || zSign(q) <= 0) {
        status = TN_ERROR_INVALID_INPUT;
        goto fail;
    }
    // p = 11 mod 12 means p = 3 mod 4 and p = 2 mod 3. The first gives square roots by the power
    // (p + 1) / 4 and keeps -1 a non-square, so i extends Fp to Fp2; the second gives every
    // element exactly one cube root.
    if ((status = zModWord(&p12, curve->p, 12))) goto fail;
    if (p12 != 11 || !ec1SolinasForm(&curve->solinas, q)) {
        status = TN_ERROR_INVALID_INPUT;
        goto fail;
    }
    // The cube-root exponent and zeta live in the fast curve record, which works them out itself.
    if ((status = zSubWord(curve->finalExp, curve->p, 1)) || (status = zMul(curve->finalExp, curve->finalExp, c)))
        goto fail;
    {
        // The inner block ends the scope of these three before the fail label; a goto from above
        // may not jump past their initialisation into their scope.
        Num np, nq, nc;
        if ((status = ibeNumFromZ(curve->p, &np)) || (status = ibeNumFromZ(q, &nq)) || (status = ibeNumFromZ(c, &nc)))
            goto fail;
        if (np.bits > 64 * ibefast::kMaxLimbs) {
            status = TN_ERROR_INVALID_INPUT;
            goto fail;
        }
        if ((status = TnMalloc(libCtx, sizeof(ibefast::Curve), 0, &curve->fast))) goto fail;
        // Constructed straight after the allocation, before any further jump to fail, because
        // ec1Free runs the destructor whenever fast is set.
        new (curve->fast) ibefast::Curve();
        if (!ibefast::curveSetup(*curve->fast, np, nq, nc)) {
            status = TN_ERROR_INVALID_INPUT;
            goto fail;
        }
    }
    *out = curve;
    return TN_SUCCESS;
// Reached with the record partly built; *out has not been written.
fail:
    ec1Free(curve);
    return status;
}

// The pointers from these three getters still belong to the curve and end with it.
const z_t* ec1P(const ec1_t* curve)
{
    return curve ? curve->p : nullptr;
}
const z_t* ec1Q(const ec1_t* curve)
{
    return curve ? curve->q : nullptr;
}
const z_t* ec1Cofactor(const ec1_t* curve)
{
    return curve ? curve->c : nullptr;
}

int ec1XFromY(z_t* x, const z_t* y, const ec1_t* curve)
{
    ibefast::Fe fy, t;
    int status = FeFromZ(curve, &fy, y);
    if (status) return status;
    ibeXFromY(*curve->fast, t, fy);
    return ZFromFe(curve, x, t);
}

int ec1CurveRhs(z_t* r, const z_t* x, const ec1_t* curve)
{
    ibefast::Fe fx, t;
    int status = FeFromZ(curve, &fx, x);
    if (status) return status;
    const ibefast::Curve& c = *curve->fast;
    ibefast::feMul(c, t, fx, fx);
    ibefast::feMul(c, t, t, fx);
    // c.one is 1 in Montgomery form, like the other operands; a plain 1 would add a different
    // field element.
    ibefast::feAdd(c, t, t, c.one);
    return ZFromFe(curve, r, t);
}

// ---- Points ----

int pt1New(const ec1_t* curve, pt1_t** out)
{
    if (!curve || !out) return TN_ERROR_NULL_ARG;
    pt1_t* P = nullptr;
    int status = TnMalloc(curve->libCtx, sizeof(pt1_t), 0, &P);
    if (status) return status;
    // Set before pt1SetInfinity, which reads the field's 1 through it. The point only borrows the
    // curve, so the curve must outlive it: pt1Free finds the library context there too.
    P->curve = curve;
    pt1SetInfinity(P);
    *out = P;
    return TN_SUCCESS;
}

void pt1Free(pt1_t* P)
{
    if (!P) return;
    TnLibCtx* lib = P->curve->libCtx;
    TnFree(lib, &P);
}

// Copies the coordinates only. r keeps its own curve pointer, so both points must belong to the
// same curve.
int pt1Copy(pt1_t* r, const pt1_t* P)
{
    r->v = P->v;
    return TN_SUCCESS;
}

int pt1Equal(const pt1_t* A, const pt1_t* B)
{
    // Infinity equals only infinity, whatever its coordinates hold.
    if (A->v.inf || B->v.inf) return A->v.inf && B->v.inf;
    const ibefast::Curve& c = *A->curve->fast;
    return ibefast::fe2Equal(c, A->v.x, B->v.x) && ibefast::fe2Equal(c, A->v.y, B->v.y);
}

int pt1SetInfinity(pt1_t* P)
{
    std::memset(&P->v, 0, sizeof(P->v));
    P->v.y.re = P->curve->fast->one;
    P->v.inf = true;
    return TN_SUCCESS;
}

int pt1IsInfinity(const pt1_t* P)
{
    return P->v.inf ? 1 : 0;
}

int pt1Negate(pt1_t* r, const pt1_t* P)
{
    const ibefast::Curve& c = *P->curve->fast;
    r->v = P->v;
    if (!P->v.inf) {
        ibefast::feNeg(c, r->v.y.re, P->v.y.re);
        ibefast::feNeg(c, r->v.y.im, P->v.y.im);
    }
    return TN_SUCCESS;
}

// Maps (x, y) to (zeta x, y). As zeta^3 = 1, x^3 is unchanged and the image still satisfies the
// curve equation, now over Fp2.
int pt1Distort(pt1_t* r, const pt1_t* P)
{
    Aff a;
    if (!ibeAffOf(P, &a)) return TN_ERROR_INVALID_INPUT;
    Aff2 d;
    ibefast::distort(*P->curve->fast, d, a);
    if (a.inf) {
        d.y.re = P->curve->fast->one;
    }
    r->v = d;
    return TN_SUCCESS;
}

// Infinity answers 0, as does a point with imaginary parts, so callers that accept infinity must
// test for it first. A 1 says that the equation holds, not that the point has order q.
int pt1IsOnCurve(const pt1_t* P)
{
    Aff a;
    if (P->v.inf || !ibeAffOf(P, &a)) return 0;
    return ibefast::onCurve(*P->curve->fast, a) ? 1 : 0;
}

// P is written only on success. The point can lie outside the subgroup of order q; pt1MapFromY is
// the variant that applies the cofactor.
int pt1FromY(pt1_t* P, const z_t* y)
{
    const ec1_t* curve = P->curve;
    const ibefast::Curve& c = *curve->fast;
    ibefast::Fe fy;
    // A y of p or more is not a canonical coordinate and is refused.
    int status = FeFromZ(curve, &fy, y);
    if (status) return TN_ERROR_INVALID_INPUT;
    // A private key's point passes through here: the copies are wiped.
    Aff a;
    const bool ok = ibeAffFromY(c, a, fy);
    if (ok) ibeSetAff(P, a);
    OPENSSL_cleanse(&a, sizeof a);
    OPENSSL_cleanse(&fy, sizeof fy);
    return ok ? TN_SUCCESS : TN_ERROR_INVALID_INPUT;
}

int pt1FromXY(pt1_t* P, const z_t* x, const z_t* y)
{
    const ec1_t* curve = P->curve;
    Aff a{};
    // FeFromZ returns 0 for success, hence the negations. The zero-initialised a has inf false,
    // which onCurve needs to look at the coordinates at all.
    const bool ok = !FeFromZ(curve, &a.x, x) && !FeFromZ(curve, &a.y, y) && ibefast::onCurve(*curve->fast, a);
    if (ok) ibeSetAff(P, a);
    OPENSSL_cleanse(&a, sizeof a);
    return ok ? TN_SUCCESS : TN_ERROR_INVALID_INPUT;
}

int pt1MapFromY(pt1_t* P, const z_t* y)
{
    int status = pt1FromY(P, y);
    if (status) return status;
    // The curve has q c points, so multiplying by c lands in the subgroup of order q.
    status = pt1Multiply(P, P->curve->c, P);
    if (status) return status;
    // Also catches a product at infinity. With p = 11 and c = 4, y = 0 gives the point (10, 0) of
    // order 2, whose fourth multiple is infinity and is refused.
    return pt1IsOnCurve(P) ? TN_SUCCESS : TN_ERROR_INVALID_INPUT;
}

int pt1GetY(z_t* y, const pt1_t* P)
{
    if (!pt1IsOnCurve(P)) return TN_ERROR_INVALID_INPUT;
    return ZFromFe(P->curve, y, P->v.y.re);
}

int pt1GetX(z_t* x, const pt1_t* P)
{
    if (!pt1IsOnCurve(P)) return TN_ERROR_INVALID_INPUT;
    return ZFromFe(P->curve, x, P->v.x.re);
}

int pt1Double(pt1_t* r, const pt1_t* A)
{
    // affAdd takes the tangent slope when both points are equal, and gives infinity when y is 0.
    return pt1Add(r, A, A);
}

// Works on affine copies, so r may be A or B.
int pt1Add(pt1_t* r, const pt1_t* A, const pt1_t* B)
{
    Aff a, b, s;
    if (!ibeAffOf(A, &a) || !ibeAffOf(B, &b)) return TN_ERROR_INVALID_INPUT;
    ibefast::affAdd(*A->curve->fast, s, a, b);
    ibeSetAff(r, s);
    return TN_SUCCESS;
}

int pt1WriteCompressed(unsigned char* out, uint32_t length, const pt1_t* P)
{
    if (!pt1IsOnCurve(P)) return TN_ERROR_INVALID_INPUT;
    const ibefast::Curve& c = *P->curve->fast;
    // Testing for zero first keeps the unsigned length - 1 from wrapping round. A 512-bit p needs
    // 65 bytes; in a longer buffer x is padded with leading zeros.
    if (length < 1 || length - 1 < c.pbytes) return TN_ERROR_BUFFER_TOO_SMALL;
    ibefast::feToBytes(c, P->v.x.re, out + 1, length - 1);
    out[0] = static_cast<unsigned char>(2 + (ibefast::feIsOdd(c, P->v.y.re) ? 1 : 0));
    return TN_SUCCESS;
}

int pt1ReadCompressed(pt1_t* P, const unsigned char* in, uint32_t length)
{
    if (!in || length < 2) return TN_ERROR_INVALID_INPUT;
    const ibefast::Curve& c = *P->curve->fast;
    Aff a{};
    if (!ibefast::feFromBytes(c, a.x, in + 1, length - 1)) return TN_ERROR_INVALID_INPUT;
    ibefast::Fe rhs;
    ibefast::feMul(c, rhs, a.x, a.x);
    ibefast::feMul(c, rhs, rhs, a.x);
    ibefast::feAdd(c, rhs, rhs, c.one);
    // Fails when x^3 + 1 is not a square, that is when no point has this x.
    if (!ibefast::feSqrt(c, a.y, rhs)) return TN_ERROR_INVALID_INPUT;
    // The roots y and p - y differ in parity because p is odd, so the low bit of the first byte
    // selects one. With p = 11 and x = 2, x^3 + 1 = 9 and the root found is 3; a first byte of 2
    // asks for the even one, 8.
    if ((ibefast::feIsOdd(c, a.y) ? 1 : 0) != (in[0] & 1)) ibefast::feNeg(c, a.y, a.y);
    a.inf = false;
    ibeSetAff(P, a);
    return TN_SUCCESS;
}

int pt1Multiply(pt1_t* r, const z_t* k, const pt1_t* P)
{
    // Taken first, since pt1IsOnCurve would refuse infinity.
    if (P->v.inf) return pt1SetInfinity(r);
    if (!pt1IsOnCurve(P)) return TN_ERROR_INVALID_INPUT;
    Aff a, out;
    ibeAffOf(P, &a);
    Num n;
    int status = ibeNumFromZ(k, &n);
    if (status) return status;
    ibefast::scalarMul(*P->curve->fast, out, a, n);
    ibeSetAff(r, out);
    return TN_SUCCESS;
}

// ---- Fixed-base tables ----

int mul1New(const ec1_t* curve, mul1_t** out)
{
    if (!curve || !out) return TN_ERROR_NULL_ARG;
    mul1_t* t = nullptr;
    int status = TnMalloc(curve->libCtx, sizeof(mul1_t), 0, &t);
    if (status) return status;
    t->curve = curve;
    t->table = nullptr;
    status = TnMalloc(curve->libCtx, sizeof(ibefast::Table), 0, &t->table);
    if (status) {
        TnFree(curve->libCtx, &t);
        return status;
    }
    // A Table holds vectors, so the raw memory needs a real construction before mul1Fill or
    // mul1Read assigns to it.
    new (t->table) ibefast::Table();
    *out = t;
    return TN_SUCCESS;
}

void mul1Free(mul1_t* t)
{
    if (!t) return;
    TnLibCtx* lib = t->curve->libCtx;
    if (t->table) {
        t->table->~Table();
        TnFree(lib, &t->table);
    }
    TnFree(lib, &t);
}

int mul1Fill(mul1_t* t, const pt1_t* P)
{
    if (!pt1IsOnCurve(P)) return TN_ERROR_INVALID_INPUT;
    Aff a;
    ibeAffOf(P, &a);
    // Entry i is 2^i P. A NAF can be one digit longer than its number, as 7 = 8 - 1 needs entry 3
    // for a 3-bit value, hence pbits + 1 entries for scalars below p.
    ibefast::tableFill(*t->curve->fast, *t->table, a, t->curve->fast->pbits + 1);
    return TN_SUCCESS;
}

int mul1Multiply(pt1_t* r, const z_t* k, const mul1_t* t)
{
    if (zSign(k) <= 0 || zCompare(k, t->curve->p) >= 0) return TN_ERROR_INVALID_INPUT;
    Num n;
    int status = ibeNumFromZ(k, &n);
    if (status) return status;
    Aff out;
    // Refuses a scalar whose top NAF digit lies beyond the table, which can happen with a short
    // one loaded by mul1Read.
    if (!ibefast::tableMul(*t->curve->fast, out, *t->table, n)) return TN_ERROR_INVALID_INPUT;
    ibeSetAff(r, out);
    return TN_SUCCESS;
}

uint32_t mul1Count(const mul1_t* t)
{
    return t ? static_cast<uint32_t>(t->table->count) : 0;
}

int mul1Write(const mul1_t* t, unsigned char* out, uint32_t length)
{
    const ibefast::Curve& c = *t->curve->fast;
    const size_t n = c.pbytes;
    // Each entry takes two coordinates of pbytes: 513 entries for a 512-bit p need 2 * 64 * 513 =
    // 65664 bytes.
    if (length < 2 * n * static_cast<size_t>(t->table->count)) return TN_ERROR_BUFFER_TOO_SMALL;
    for (int i = 0; i < t->table->count; ++i) {
        ibefast::feToBytes(c, t->table->x[i], out + 2 * n * i, static_cast<uint32_t>(n));
        ibefast::feToBytes(c, t->table->y[i], out + 2 * n * i + n, static_cast<uint32_t>(n));
    }
    return TN_SUCCESS;
}

// The caller must supply 2 * pbytes * count bytes at in, laid out as mul1Write does: x then y,
// big-endian, at fixed width.
int mul1Read(mul1_t* t, const pt1_t* P, uint32_t count, const unsigned char* in)
{
    if (!pt1IsOnCurve(P)) return TN_ERROR_INVALID_INPUT;
    Aff base;
    ibeAffOf(P, &base);
    const ibefast::Curve& c = *t->curve->fast;
    const size_t n = c.pbytes;
    // Built aside and moved in at the end, so t keeps its former contents on any refusal.
    ibefast::Table tab;
    tab.count = static_cast<int>(count);
    tab.x.assign(count, ibefast::Fe{});
    tab.y.assign(count, ibefast::Fe{});
    for (uint32_t i = 0; i < count; ++i) {
        if (!ibefast::feFromBytes(c, tab.x[i], in + 2 * n * i, static_cast<uint32_t>(n)) ||
            !ibefast::feFromBytes(c, tab.y[i], in + 2 * n * i + n, static_cast<uint32_t>(n)))
            return TN_ERROR_INVALID_INPUT;
    }
    // A corrupted table would still match its parameters in the cache and make every later
    // encryption write a point that no recipient can open.
    if (!ibefast::tableCheck(c, tab, base)) return TN_ERROR_INVALID_INPUT;
    // The window points for secret scalars are not part of the written form and are worked out
    // again here, after the check has vouched for the entries they come from.
    ibefast::tablePrepareSecret(c, tab);
    *t->table = std::move(tab);
    return TN_SUCCESS;
}

// ---- Tate pairing ----

int tatePairing(fp2_t* out, const pt1_t* P, const pt1_t* Q, const ec1_t* curve, TarnSurrenderRecord* surrender,
                int32_t opCode, int32_t* step)
{
    if (!out || !P || !Q || !curve) return TN_ERROR_NULL_ARG;
    Aff a;
    if (!ibeAffOf(P, &a)) return TN_ERROR_INVALID_INPUT;
    // A local counter lets the steps be numbered even when the caller passes none.
    int32_t localStep = step ? *step : 0;
    IbeStepArgs args{surrender, opCode, &localStep};
    ibefast::Fe2 e;
    int status = ibefast::pairing(*curve->fast, e, a, Q->v, surrender ? ibeStepThunk : nullptr, &args);
    // Written back before the status is looked at, so the caller's count matches the events
    // reported even when the callback stopped the pairing.
    if (step) *step = localStep;
    if (status) return status;
    return ibeFp2FromFast(out, e, curve);
}

// P and Q may come from the same subgroup over Fp, where the plain pairing would always be 1;
// distorting Q makes the two independent.
int tatePairingDistorted(fp2_t* out, const pt1_t* P, const pt1_t* Q, const ec1_t* curve, TarnSurrenderRecord* surrender,
                         int32_t opCode, int32_t* step)
{
    if (!Q) return TN_ERROR_NULL_ARG;
    pt1_t zq = *Q;
    int status = pt1Distort(&zq, Q);
    if (status) return status;
    return tatePairing(out, P, &zq, curve, surrender, opCode, step);
}

// Gives the product of the two pairings. Both share one accumulator, so its squarings and the
// final exponentiation are done once instead of twice.
int tatePairingPair(fp2_t* out, const pt1_t* P1, const pt1_t* Q1, const pt1_t* P2, const pt1_t* Q2, const ec1_t* curve,
                    TarnSurrenderRecord* surrender, int32_t opCode, int32_t* step)
{
    if (!out || !P1 || !Q1 || !P2 || !Q2 || !curve) return TN_ERROR_NULL_ARG;
    Aff a1, a2;
    if (!ibeAffOf(P1, &a1) || !ibeAffOf(P2, &a2)) return TN_ERROR_INVALID_INPUT;
    int32_t localStep = step ? *step : 0;
    IbeStepArgs args{surrender, opCode, &localStep};
    ibefast::Fe2 e;
    int status = ibefast::pairingPair(*curve->fast, e, a1, Q1->v, a2, Q2->v, surrender ? ibeStepThunk : nullptr, &args);
    if (step) *step = localStep;
    if (status) return status;
    return ibeFp2FromFast(out, e, curve);
}

int tateFinalExp(fp2_t* out, const fp2_t* in, const ec1_t* curve)
{
    ibefast::Fe2 v, r;
    int status = ibeFp2ToFast(&v, in, curve);
    if (status) return status;
    Num e;
    // finalExp is (p - 1) c, which equals (p^2 - 1) / q because q c = p + 1. For p = 11, q = 3 and
    // c = 4 both come to 40.
    if ((status = ibeNumFromZ(curve->finalExp, &e))) return status;
    ibefast::fe2Pow(*curve->fast, r, v, e);
    return ibeFp2FromFast(out, r, curve);
}
