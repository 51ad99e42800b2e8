// The Boneh-Franklin context record and helpers shared with the Boneh-Boyen scheme (inside the
// library only).
#ifndef CRYPTO_ALGORITHMS_IBE_IBEBFCTX_H
#define CRYPTO_ALGORITHMS_IBE_IBEBFCTX_H

#include <openssl/crypto.h>

#include <cstddef>
#include <cstring>
#include <initializer_list>

#include "crypto/algorithms/ibe/ibehashes.h"
#include "tn/memory.h"
#include "tn/status.h"

struct bf_ctx {
    TnLibCtx* libCtx;
    TnMpIntCtx* mpCtx;  // clone, owned
    bool imported;
    uint32_t pbits;
    uint32_t pbytes;
    ec1_t* curve;
    mul1_t* table;  // of P
    ibefast::Aff P, Ppub;
    ibefast::Aff2 zP, zPpub;
    ibefast::Fe2 pairing;  // e(P, zeta(Ppub))
    bool pubInGroup;       // q Ppub = O: the pairing may then be taken over Ppub (see encryption)
};

// Wipes a stack buffer when the scope ends.
template <size_t N>
struct Secret {
    unsigned char b[N] = {};
    ~Secret() { OPENSSL_cleanse(b, N); }
};

// Wipes an integer when the scope ends (the scalars of the schemes).
struct SecretNum {
    ibefast::Num n;
    SecretNum() = default;
    SecretNum(const SecretNum&) = delete;
    SecretNum& operator=(const SecretNum&) = delete;
    ~SecretNum()
    {
        if (!n.w.empty()) OPENSSL_cleanse(n.w.data(), n.w.size() * sizeof(n.w[0]));
    }
};

// Wipes a value (a pairing result, a point) when the scope ends.
template <class T>
struct SecretValue {
    T v{};
    SecretValue() = default;
    SecretValue(const SecretValue&) = delete;
    SecretValue& operator=(const SecretValue&) = delete;
    ~SecretValue() { OPENSSL_cleanse(&v, sizeof v); }
};

// A zeroed type-1 parameter record (BF or BB1) tied to libCtx.
template <class Pars>
int ibeParsNew(TnLibCtx* libCtx, Pars** out)
{
    if (!libCtx || !out) return TN_ERROR_NULL_ARG;
    Pars* pars = nullptr;
    int status = TnMalloc(libCtx, sizeof(Pars), 0, &pars);
    if (status) return status;
    std::memset(pars, 0, sizeof(*pars));
    pars->libCtx = libCtx;
    pars->type = 1;
    *out = pars;
    return TN_SUCCESS;
}

// Frees a parameter record: its integers, the given items of it, and the record itself.
template <class Pars>
void ibeParsFree(Pars* pars, std::initializer_list<TnItem*> items)
{
    TnLibCtx* lib = pars->libCtx;
    zFree(pars->p);
    zFree(pars->q);
    for (TnItem* item : items) TnFree(lib, &item->data);
    TnFree(lib, &pars);
}

// The caller's random object, or the library context's; TN_ERROR_NO_RANDOM_OBJECT or
// TN_ERROR_INVALID_RANDOM_OBJ.
int ibeRandomOf(TnLibCtx* libCtx, TnRandomObject** random);
int ibeHashToQ(const ec1_t* curve, ibefast::Num* out, const unsigned char* data, uint32_t len,
               TnAlgorithmObject* digest);
// k P from a fixed-base table, 0 < k < p.
int ibeFixedMul(const mul1_t* table, ibefast::Aff* out, const ibefast::Num& k);
// The point whose y is given (x the cube root of y^2 - 1); y must be below p.
int ibePointFromYBytes(const ec1_t* curve, ibefast::Aff* out, const unsigned char* y, uint32_t len);
bool ibeAllZero(const unsigned char* b, uint32_t len);
void ibeFe2Bytes(const ibefast::Curve& c, const ibefast::Fe2& v, unsigned char* re, unsigned char* im);
int ibeCheckCoefficients(const z_t* p, const TnItem& a, const TnItem& b);
int ibeReadPoint(const ec1_t* curve, ibefast::Aff* out, const TnItem& item);
int ibeFillTable(const ec1_t* curve, mul1_t** out, const ibefast::Aff& P, uint32_t tableCount,
                 const unsigned char* bytes);
int ibeExportInt(TnMpIntCtx* mp, z_t** dst, const z_t* src);
int ibeExportCoefficients(TnLibCtx* lib, uint32_t n, TnItem* a, TnItem* b);
int ibeExportPoint(TnLibCtx* lib, const ec1_t* curve, TnItem* item, const ibefast::Aff& a);
int ibeYFromCompressed(const ec1_t* curve, unsigned char* out, uint32_t size, uint32_t* outLen, const unsigned char* in,
                       uint32_t inLen);
int ibeCompressFromY(const ec1_t* curve, unsigned char* out, uint32_t size, uint32_t* outLen, const unsigned char* in,
                     uint32_t inLen);
// (a op b) mod q for op '+', '*' or '-'.
int ibeModQ(const ec1_t* curve, ibefast::Num* out, const ibefast::Num& a, const ibefast::Num& b, char op);
// The point of the identity's hash before the cofactor is applied.
int ibeIdentityBase(const bf_ctx* ctx, ibefast::Aff* out, const unsigned char* identity, uint32_t identityLen);
int ibeIdentityPoint(const bf_ctx* ctx, ibefast::Aff* out, const unsigned char* identity, uint32_t identityLen);

#endif  // CRYPTO_ALGORITHMS_IBE_IBEBFCTX_H
