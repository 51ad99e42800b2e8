// Record layouts shared by the sources of the pairing library (not for callers outside it).
#ifndef CRYPTO_ALGORITHMS_IBE_IBEINTERNAL_H
#define CRYPTO_ALGORITHMS_IBE_IBEINTERNAL_H

#include "crypto/algorithms/ibe/ibefast.h"
#include "crypto/algorithms/ibe/ibemath.h"

struct ec1_t {
    TnLibCtx* libCtx;
    TnMpIntCtx* mpCtx;
    uint32_t type;  // 1
    z_t* p;
    z_t* q;
    z_t* c;
    z_t* finalExp;  // (p - 1) c
    ec1solinas_t solinas;
    ibefast::Curve* fast;
};

struct pt1_t {
    const ec1_t* curve;
    ibefast::Aff2 v;  // Montgomery form; Fp points have zero imaginary parts
};

struct mul1_t {
    const ec1_t* curve;
    ibefast::Table* table;
};

// Progress reporting of the long operations: increments the caller's step counter and calls the
// surrender callback with (operation code, 0, step); a non-zero result stops the operation.
int ibeStep(TarnSurrenderRecord* surrender, int32_t opCode, int32_t* step);
// The same as a pairing-loop callback, over an IbeStepArgs.
struct IbeStepArgs {
    TarnSurrenderRecord* surrender;
    int32_t opCode;
    int32_t* step;
};
int ibeStepThunk(void* args);
// Hands the local step count back to the caller on every return path.
struct IbeStepBack {
    int32_t* step;
    const int32_t* local;
    ~IbeStepBack()
    {
        if (step) *step = *local;
    }
};

// Conversions between integers and the limb form.
int ibeNumFromZ(const z_t* z, ibefast::Num* out);
int ibeZFromNum(z_t* z, const ibefast::Num& n);
// An Fp point (imaginary parts zero) from a point record; false for a distorted point.
bool ibeAffOf(const pt1_t* P, ibefast::Aff* out);
void ibeSetAff(pt1_t* P, const ibefast::Aff& a);
int ibeFp2FromFast(fp2_t* out, const ibefast::Fe2& v, const ec1_t* curve);
int ibeFp2ToFast(ibefast::Fe2* out, const fp2_t* v, const ec1_t* curve);

// x of the point with the given y: the cube root of y^2 - 1 (unique, as 3 does not divide p - 1).
inline void ibeXFromY(const ibefast::Curve& c, ibefast::Fe& x, const ibefast::Fe& y)
{
    ibefast::Fe t;
    ibefast::feMul(c, t, y, y);
    ibefast::feSub(c, t, t, c.one);
    ibefast::feCubeRoot(c, x, t);
}
// The affine point with the given y; false (out untouched) if it is not on the curve.
inline bool ibeAffFromY(const ibefast::Curve& c, ibefast::Aff& out, const ibefast::Fe& y)
{
    ibefast::Aff a{};
    a.y = y;
    ibeXFromY(c, a.x, y);
    a.inf = false;
    if (!ibefast::onCurve(c, a)) return false;
    out = a;
    return true;
}

// Fixed-size point in a byte string (bytes(p) each coordinate).
int ibeFeFromBytes(const ec1_t* curve, ibefast::Fe* out, const unsigned char* in, uint32_t len);

#endif  // CRYPTO_ALGORITHMS_IBE_IBEINTERNAL_H
