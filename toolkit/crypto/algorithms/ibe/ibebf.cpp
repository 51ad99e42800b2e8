// Boneh-Franklin type-1 identity-based encryption of a short message (a content key).
#include <openssl/crypto.h>

#include <cstring>
#include <vector>

#include "crypto/algorithms/ibe/ibebfctx.h"
#include "crypto/api/libctx.h"
#include "crypto/random/random.h"
#include "tn/algorithm.h"
#include "tn/memory.h"
#include "tn/status.h"
#include "tn/symmetric.h"

using ibefast::Aff;
using ibefast::Aff2;
using ibefast::Fe2;
using ibefast::Num;

// A constructor cannot return an error, so the result is kept in status; users must test it before
// they touch alg.
IbeSha1::IbeSha1(TnLibCtx* libCtx)
{
    status = TnCreateAlgorithmObject(libCtx, TnAlgorithmImplSHA1, nullptr, &alg);
}
// Ties the digest object to the scope, which covers the many early returns of the message
// functions.
IbeSha1::~IbeSha1()
{
    if (alg) TnDestroyAlgorithmObject(&alg);
}

namespace {

// Frees the table before the curve it was built on and nulls both pointers, so that it can run
// after a failed import and again in bfFree. The points and their distorted images stay but are
// out of reach while imported is false.
void ClearCommon(bf_ctx* ctx)
{
    mul1Free(ctx->table);
    ctx->table = nullptr;
    ec1Free(ctx->curve);
    ctx->curve = nullptr;
    ctx->imported = false;
    ctx->pubInGroup = false;
    ctx->pbits = ctx->pbytes = 0;
}

// Reuses the buffer when it is long enough and otherwise replaces it. The len field is all that is
// known of the capacity: an item cut from 65 to 64 bytes is reallocated when 65 are asked for
// again. A zero length still gets one byte, so data is not null on success.
int AllocItem(TnLibCtx* lib, TnItem* item, uint32_t len)
{
    if (item->data && item->len >= len) {
        item->len = len;
        return TN_SUCCESS;
    }
    TnFree(lib, &item->data);
    item->len = 0;
    int status = TnMalloc(lib, len ? len : 1, 0, &item->data);
    if (!status) item->len = len;
    return status;
}

}  // namespace

// Takes the caller's generator if there is one; otherwise it asks the library context and stores
// the result through the pointer. Either way the object must be of the random kind and marked
// usable.
int ibeRandomOf(TnLibCtx* libCtx, TnRandomObject** random)
{
    if (!*random) {
        void* r = nullptr;
        TarnCheckSupportObjects(libCtx, nullptr, nullptr, nullptr, nullptr, nullptr, &r, nullptr, nullptr, nullptr,
                                nullptr);
        *random = static_cast<TnRandomObject*>(r);
    }
    if (!*random) return TN_ERROR_NO_RANDOM_OBJECT;
    if (!TarnIsKind(*random, TN_KIND_RANDOM) || !(*random)->usable) return TN_ERROR_INVALID_RANDOM_OBJ;
    return TN_SUCCESS;
}

// Hashes data into the range of q through a temporary big integer, then converts it to the
// fixed-width form. The same data and digest give the same number, which decryption relies on to
// rebuild scalars.
int ibeHashToQ(const ec1_t* curve, Num* out, const unsigned char* data, uint32_t len, TnAlgorithmObject* digest)
{
    z_t* t = nullptr;
    int status = krm_zNew(curve->mpCtx, &t);
    if (!status) status = xcrHashToRangeObject(t, data, len, curve->q, digest, curve->libCtx);
    if (!status) status = ibeNumFromZ(t, out);
    zFree(t);
    return status;
}

// Multiplies the table's base point by k, which must lie between 1 and p - 1. Zero is refused
// because its result, the point at infinity, has no affine coordinates.
int ibeFixedMul(const mul1_t* table, Aff* out, const Num& k)
{
    const ibefast::Curve& c = *table->curve->fast;
    if (k.isZero() || ibefast::numCompare(k, c.pNum) >= 0) return TN_ERROR_INVALID_INPUT;
    // The scalars of the schemes (l, s, s hid) lie below q and are secrets: constant time.
    if (ibefast::numCompare(k, c.q) < 0)
        return ibefast::tableMulSecret(c, *out, *table->table, k) ? TN_SUCCESS : TN_ERROR_INVALID_INPUT;
    // Scalars from q up to p - 1 end here, in the variable-time routine, so a secret must be
    // reduced modulo q before the call.
    return ibefast::tableMul(c, *out, *table->table, k) ? TN_SUCCESS : TN_ERROR_INVALID_INPUT;
}

// Rebuilds a point from its y coordinate alone, with x derived by ibeAffFromY. Membership in the
// group of order q is not tested here; where it matters the caller multiplies by the cofactor, as
// ibeIdentityPoint does.
int ibePointFromYBytes(const ec1_t* curve, Aff* out, const unsigned char* y, uint32_t len)
{
    const ibefast::Curve& c = *curve->fast;
    ibefast::Fe fy;
    if (!ibefast::feFromBytes(c, fy, y, len)) return TN_ERROR_INVALID_INPUT;
    return ibeAffFromY(c, *out, fy) ? TN_SUCCESS : TN_ERROR_INVALID_INPUT;
}

// Combines the bytes without an early exit, so the running time does not show where a key's first
// nonzero byte lies. Length zero counts as all zero, which makes the callers refuse empty input.
bool ibeAllZero(const unsigned char* b, uint32_t len)
{
    unsigned char acc = 0;
    for (uint32_t i = 0; i < len; ++i) acc |= b[i];
    return acc == 0;
}

// The caller picks the order by the pointers it passes: HashPrime places im first, Hash2 re first.
// Both parts are pbytes wide.
void ibeFe2Bytes(const ibefast::Curve& c, const Fe2& v, unsigned char* re, unsigned char* im)
{
    ibefast::feToBytes(c, v.re, re, static_cast<uint32_t>(c.pbytes));
    ibefast::feToBytes(c, v.im, im, static_cast<uint32_t>(c.pbytes));
}

// ---- Context ----

int bfNew(TnLibCtx* libCtx, TnMpIntCtx* mpCtx, bf_ctx** out)
{
    if (!libCtx || !mpCtx || !out) return TN_ERROR_NULL_ARG;
    bf_ctx* ctx = nullptr;
    int status = TnMalloc(libCtx, sizeof(bf_ctx), 0, &ctx);
    if (status) return status;
    // ClearCommon and the accessors read these fields before an import, so they must start as
    // zero.
    std::memset(ctx, 0, sizeof(*ctx));
    ctx->libCtx = libCtx;
    // The context works with its own clone and destroys it in bfFree; the caller keeps mpCtx.
    status = TnCloneObject(mpCtx, &ctx->mpCtx);
    if (status) {
        TnFree(libCtx, &ctx);
        return status;
    }
    *out = ctx;
    return TN_SUCCESS;
}

// Accepts null. The library context is read out first because the last step frees the structure
// that holds it.
void bfFree(bf_ctx* ctx)
{
    if (!ctx) return;
    ClearCommon(ctx);
    TnLibCtx* lib = ctx->libCtx;
    if (ctx->mpCtx) TnDestroyMpIntCtx(&ctx->mpCtx);
    TnFree(lib, &ctx);
}

int bfQxParsNew(TnLibCtx* libCtx, bfQxPars** out)
{
    return ibeParsNew(libCtx, out);
}

void bfQxParsFree(bfQxPars* pars)
{
    if (pars) ibeParsFree(pars, {&pars->a, &pars->b, &pars->P, &pars->Ppub});
}

// Admits one curve equation only, y^2 = x^3 + 1. Both items must be as long as p; for a 64-byte p,
// a is 64 zero bytes and b is 63 zero bytes followed by 01.
int ibeCheckCoefficients(const z_t* p, const TnItem& a, const TnItem& b)
{
    const uint32_t n = zSize(p, 256);
    if (a.len != n || b.len != n || !a.data || !b.data) return TN_ERROR_INVALID_INPUT;
    if (!ibeAllZero(a.data, n)) return TN_ERROR_INVALID_INPUT;
    if (b.data[n - 1] != 1 || !ibeAllZero(b.data, n - 1)) return TN_ERROR_INVALID_INPUT;
    return TN_SUCCESS;
}

// Derives the cofactor as (p + 1) / q and lets ec1New build the curve from q and that cofactor.
// With p = 131 and q = 11 it is 132 / 11 = 12, and 12 * 11 - 1 gives 131 back. On success the
// caller owns the curve.
int ibeBuildCurve(TnLibCtx* libCtx, const z_t* p, const z_t* q, ec1_t** out)
{
    z_t* c = nullptr;
    int status = krm_zNew(p->mpCtx, &c);
    if (!status) status = zAddWord(c, p, 1);
    // The test for zero has to precede the division.
    if (!status && zIsZero(q)) status = TN_ERROR_INVALID_INPUT;
    if (!status) status = zDiv(c, c, q);
    ec1_t* curve = nullptr;
    if (!status) status = ec1New(&curve, q, c, libCtx);
    // q must divide p + 1 exactly, or the curve would silently use another prime.
    if (!status && !zEqual(curve->p, p)) status = TN_ERROR_INVALID_INPUT;
    zFree(c);
    if (status) {
        ec1Free(curve);
        return status;
    }
    *out = curve;
    return TN_SUCCESS;
}

// Decodes through a temporary pt1_t, the type the compressed reader fills, and keeps the affine
// form. The temporary borrows the curve, and out is left alone on failure.
int ibeReadPoint(const ec1_t* curve, Aff* out, const TnItem& item)
{
    pt1_t P{curve, {}};
    int status = pt1ReadCompressed(&P, item.data, item.len);
    if (status) return status;
    ibeAffOf(&P, out);
    return TN_SUCCESS;
}

// Reads a supplied table or computes one from P. The bytes count only if tableCount is exactly the
// bit length of p plus one, 513 for a 512-bit p; another count is no error and leads to a computed
// table. On success the caller owns the result.
int ibeFillTable(const ec1_t* curve, mul1_t** out, const Aff& P, uint32_t tableCount, const unsigned char* bytes)
{
    mul1_t* t = nullptr;
    int status = mul1New(curve, &t);
    if (status) return status;
    const uint32_t want = static_cast<uint32_t>(curve->fast->pbits) + 1;
    if (bytes && tableCount == want) {
        pt1_t base{curve, {}};
        ibeSetAff(&base, P);
        status = mul1Read(t, &base, tableCount, bytes);
    } else {
        ibefast::tableFill(*curve->fast, *t->table, P, static_cast<int>(want));
    }
    if (status) {
        mul1Free(t);
        return status;
    }
    *out = t;
    return TN_SUCCESS;
}

int bfContextImportFromQxPars(bf_ctx* ctx, const bfQxPars* pars, uint32_t tableCount, const unsigned char* table,
                              TarnSurrenderRecord* surrender, int32_t opCode, int32_t* step)
{
    if (!ctx || !pars || !pars->p || !pars->q) return TN_ERROR_NULL_ARG;
    if (pars->type != 1) return TN_ERROR_INVALID_INPUT;
    // Earlier parameters are dropped before the new ones are examined, so a failed import leaves
    // the context not imported.
    ClearCommon(ctx);
    int status = ibeCheckCoefficients(pars->p, pars->a, pars->b);
    if (status) return status;
    ec1_t* curve = nullptr;
    if ((status = ibeBuildCurve(ctx->libCtx, pars->p, pars->q, &curve))) return status;
    // Handing the curve to the context at once lets ClearCommon release it on the later error
    // paths.
    ctx->curve = curve;
    const ibefast::Curve& c = *curve->fast;
    ctx->pbits = static_cast<uint32_t>(c.pbits);
    ctx->pbytes = static_cast<uint32_t>(c.pbytes);
    if ((status = ibeReadPoint(curve, &ctx->P, pars->P)) || (status = ibeReadPoint(curve, &ctx->Ppub, pars->Ppub)) ||
        (status = ibeFillTable(curve, &ctx->table, ctx->P, tableCount, table))) {
        ClearCommon(ctx);
        return status;
    }
    // The second argument of the pairing has to be a distorted point. Both images are kept: the
    // check below uses them, and encryption needs zPpub for its direct form.
    ibefast::distort(c, ctx->zP, ctx->P);
    ibefast::distort(c, ctx->zPpub, ctx->Ppub);
    // The pairing is symmetric on this curve: a mismatch means the points are not of the group.
    int32_t localStep = step ? *step : 0;
    pt1_t P{curve, {}}, Ppub{curve, {}}, zP{curve, {}}, zPpub{curve, {}};
    ibeSetAff(&P, ctx->P);
    ibeSetAff(&Ppub, ctx->Ppub);
    zP.v = ctx->zP;
    zPpub.v = ctx->zPpub;
    Fe2 e1, e2;
    // Computes e(a, zeta(b)) with b already distorted. Both calls share localStep, so the step
    // count runs on across the two pairings.
    auto pair = [&](Fe2& out, const pt1_t& a, const pt1_t& b) {
        Aff aa;
        ibeAffOf(&a, &aa);
        IbeStepArgs args{surrender, opCode, &localStep};
        return ibefast::pairingPublic(c, out, aa, b.v, surrender ? ibeStepThunk : nullptr, &args);
    };
    // For Ppub = x P both values equal e(P, zeta(P))^x, so valid parameters give e1 = e2.
    status = pair(e1, P, zPpub);
    if (!status) status = pair(e2, Ppub, zP);
    if (step) *step = localStep;
    if (!status && !ibefast::fe2Equal(c, e1, e2)) status = TN_ERROR_INVALID_INPUT;
    if (status) {
        ClearCommon(ctx);
        return status;
    }
    ctx->pairing = e1;
    {
        // Records whether q Ppub is the point at infinity. A negative answer does not refuse the
        // parameters; it makes bfEncryptMessage take the direct form, which does not rely on this
        // property.
        Aff t;
        ibefast::scalarMul(c, t, ctx->Ppub, c.q);
        ctx->pubInGroup = t.inf;
    }
    // Raised only after the checks above, since the accessors and message functions trust this
    // flag alone.
    ctx->imported = true;
    return TN_SUCCESS;
}

// Creates the destination only when it is null, so repeated exports into one structure overwrite
// its integers instead of leaking them.
int ibeExportInt(TnMpIntCtx* mp, z_t** dst, const z_t* src)
{
    if (!*dst) {
        int status = krm_zNew(mp, dst);
        if (status) return status;
    }
    return zCopy(*dst, src);
}

// Writes a = 0 and b = 1 in n bytes each, with the 1 in the last byte: the form
// ibeCheckCoefficients demands on import.
int ibeExportCoefficients(TnLibCtx* lib, uint32_t n, TnItem* a, TnItem* b)
{
    int status = AllocItem(lib, a, n);
    if (!status) status = AllocItem(lib, b, n);
    if (status) return status;
    std::memset(a->data, 0, n);
    std::memset(b->data, 0, n);
    b->data[n - 1] = 1;
    return TN_SUCCESS;
}

// The compressed form takes one byte more than a field element, 65 bytes for a 64-byte p.
int ibeExportPoint(TnLibCtx* lib, const ec1_t* curve, TnItem* item, const Aff& a)
{
    const uint32_t n = static_cast<uint32_t>(curve->fast->pbytes) + 1;
    int status = AllocItem(lib, item, n);
    if (status) return status;
    pt1_t P{curve, {}};
    ibeSetAff(&P, a);
    return pt1WriteCompressed(item->data, n, &P);
}

// Memory for the items comes from the library context of pars, not from that of ctx. A failure
// part way leaves the fields before it written.
int bfContextExportToQxPars(bfQxPars* pars, const bf_ctx* ctx)
{
    if (!pars || !ctx || !ctx->imported) return TN_ERROR_NULL_ARG;
    TnLibCtx* lib = pars->libCtx;
    pars->type = 1;
    int status;
    if ((status = ibeExportInt(ctx->curve->mpCtx, &pars->p, ctx->curve->p)) ||
        (status = ibeExportInt(ctx->curve->mpCtx, &pars->q, ctx->curve->q)) ||
        (status = ibeExportCoefficients(lib, ctx->pbytes, &pars->a, &pars->b)) ||
        (status = ibeExportPoint(lib, ctx->curve, &pars->P, ctx->P)) ||
        (status = ibeExportPoint(lib, ctx->curve, &pars->Ppub, ctx->Ppub)))
        return status;
    return TN_SUCCESS;
}

// The curve is borrowed and lives until the next import or bfFree.
const ec1_t* bfCurve(const bf_ctx* ctx)
{
    return ctx && ctx->imported ? ctx->curve : nullptr;
}
uint32_t bfPrimeBytes(const bf_ctx* ctx)
{
    return ctx && ctx->imported ? ctx->pbytes : 0;
}
const mul1_t* bfTable(const bf_ctx* ctx)
{
    return ctx && ctx->imported ? ctx->table : nullptr;
}

// ---- Coordinate conversions ----

int ibeYFromCompressed(const ec1_t* curve, unsigned char* out, uint32_t size, uint32_t* outLen, const unsigned char* in,
                       uint32_t inLen)
{
    if (!outLen) return TN_ERROR_NULL_ARG;
    const uint32_t n = static_cast<uint32_t>(curve->fast->pbytes);
    if (!out || size < n) {
        *outLen = n;
        return TN_ERROR_BUFFER_TOO_SMALL;
    }
    pt1_t P{curve, {}};
    int status = pt1ReadCompressed(&P, in, inLen);
    if (status) return status;
    // The decoded point is tested before its y is released, so that later code does not receive a
    // coordinate from outside the curve.
    if (!pt1IsOnCurve(&P)) return TN_ERROR_INVALID_INPUT;
    // Coordinates in pt1_t are extension-field elements; a compressed point lies over the base
    // field, so the re part carries the value.
    ibefast::feToBytes(*curve->fast, P.v.y.re, out, n);
    *outLen = n;
    return TN_SUCCESS;
}

int ibeCompressFromY(const ec1_t* curve, unsigned char* out, uint32_t size, uint32_t* outLen, const unsigned char* in,
                     uint32_t inLen)
{
    if (!outLen) return TN_ERROR_NULL_ARG;
    const uint32_t n = static_cast<uint32_t>(curve->fast->pbytes) + 1;
    if (!out || size < n) {
        *outLen = n;
        return TN_ERROR_BUFFER_TOO_SMALL;
    }
    // An all-zero y is refused, and so is an empty input, for which ibeAllZero is true as well.
    if (!in || ibeAllZero(in, inLen)) return TN_ERROR_INVALID_INPUT;
    Aff a;
    int status = ibePointFromYBytes(curve, &a, in, inLen);
    if (status) return status;
    pt1_t P{curve, {}};
    ibeSetAff(&P, a);
    // The sign or parity information that y alone lacks need not be supplied: the point is rebuilt
    // in full first and then encoded.
    if ((status = pt1WriteCompressed(out, n, &P))) return status;
    *outLen = n;
    return TN_SUCCESS;
}

int bfYFromCompressed(unsigned char* out, uint32_t size, uint32_t* outLen, const unsigned char* in, uint32_t inLen,
                      const bf_ctx* ctx)
{
    if (!ctx || !ctx->imported) return TN_ERROR_NULL_ARG;
    return ibeYFromCompressed(ctx->curve, out, size, outLen, in, inLen);
}

// A private key is a curve point in the same encoding, so the general conversion applies.
int bfPrivYFromCompressed(unsigned char* out, uint32_t size, uint32_t* outLen, const unsigned char* in, uint32_t inLen,
                          const bf_ctx* ctx)
{
    return bfYFromCompressed(out, size, outLen, in, inLen, ctx);
}

int bfCompressFromY(unsigned char* out, uint32_t size, uint32_t* outLen, const unsigned char* in, uint32_t inLen,
                    const bf_ctx* ctx)
{
    if (!ctx || !ctx->imported) return TN_ERROR_NULL_ARG;
    return ibeCompressFromY(ctx->curve, out, size, outLen, in, inLen);
}

// The ciphertext is U.y, the 20 bytes of V and the masked message. With n = 64 a 16-byte message
// needs 64 + 16 + 20 = 100 bytes.
uint32_t bfCiphertextSize(const bf_ctx* ctx, uint32_t messageLength)
{
    return bfPrimeBytes(ctx) + messageLength + 20;
}

// Inverse of bfCiphertextSize: 100 bytes give 16. Input no longer than the overhead gives 0, so a
// too short ciphertext has to be refused separately, as bfDecryptMessage does.
uint32_t bfPlaintextSize(const bf_ctx* ctx, uint32_t ciphertextLength)
{
    const uint32_t overhead = bfPrimeBytes(ctx) + 20;
    return ciphertextLength > overhead ? ciphertextLength - overhead : 0;
}

// ---- Identity point ----

int ibeModQ(const ec1_t* curve, Num* out, const Num& a, const Num& b, char op)
{
    // Sums and differences of the schemes' secrets (both below q) stay in fixed-width limbs: a
    // reduction through the integer library would take time after their lengths.
    if (op == '+' || op == '-') {
        // Both operands must already lie below q on this path; unlike the product below, it does
        // not reduce them first.
        const ibefast::Curve& c = *curve->fast;
        const bool ok =
            op == '+' ? ibefast::numModAddSecret(*out, a, b, c.q) : ibefast::numModSubSecret(*out, a, b, c.q);
        return ok ? TN_SUCCESS : TN_ERROR_INVALID_INPUT;
    }
    // An op other than plus or minus is taken as a product, whose operands may exceed q. With q =
    // 11, a cofactor of 12 and l = 7 the factors become 1 and 7, and the result is 7.
    z_t *za = nullptr, *zb = nullptr;
    int status = krm_zNew(curve->mpCtx, &za);
    if (!status) status = krm_zNew(curve->mpCtx, &zb);
    if (!status) status = ibeZFromNum(za, a);
    if (!status) status = ibeZFromNum(zb, b);
    if (!status) {
        // The products of the schemes take a secret (l, s): reduce the public factor (the cofactor)
        // first, then multiply in constant time.
        status = zMod(za, za, curve->q);
        if (!status) status = zMod(zb, zb, curve->q);
        if (!status) status = zModMulSecret(za, za, zb, curve->q);
    }
    if (!status) status = ibeNumFromZ(za, out);
    zFree(za);
    zFree(zb);
    return status;
}

// Hashes the identity to a number in the range of q and takes it as the y of a point Q0. Q0 need
// not have order q: the caller still has to apply the cofactor, to the point or to the exponent.
int ibeIdentityBase(const bf_ctx* ctx, Aff* out, const unsigned char* identity, uint32_t identityLen)
{
    IbeSha1 sha(ctx->libCtx);
    if (sha.status) return sha.status;
    Num y;
    int status = ibeHashToQ(ctx->curve, &y, identity, identityLen, sha.alg);
    if (status) return status;
    const ibefast::Curve& c = *ctx->curve->fast;
    // The number comes from the range of q but is written at the full width of p, the length used
    // for field elements elsewhere.
    std::vector<unsigned char> yb(c.pbytes);
    ibefast::numToBytes(y, yb.data(), yb.size());
    return ibePointFromYBytes(ctx->curve, out, yb.data(), static_cast<uint32_t>(yb.size()));
}

// Multiplies the base point by the cofactor, which moves it into the group of order q. An identity
// whose point becomes infinity is refused, since no usable key could belong to it.
int ibeIdentityPoint(const bf_ctx* ctx, Aff* out, const unsigned char* identity, uint32_t identityLen)
{
    Aff a;
    int status = ibeIdentityBase(ctx, &a, identity, identityLen);
    if (status) return status;
    const ibefast::Curve& c = *ctx->curve->fast;
    ibefast::scalarMul(c, *out, a, c.cof);
    if (out->inf || !ibefast::onCurve(c, *out)) return TN_ERROR_INVALID_INPUT;
    return TN_SUCCESS;
}

int publFromIdent(pt1_t* out, const unsigned char* identity, uint32_t identityLen, const bf_ctx* ctx)
{
    if (!out || !ctx || !ctx->imported) return TN_ERROR_NULL_ARG;
    Aff a;
    int status = ibeIdentityPoint(ctx, &a, identity, identityLen);
    if (status) return status;
    ibeSetAff(out, a);
    return TN_SUCCESS;
}

// ---- Encryption ----

namespace {

// w = HashBytes(re || im of theta), 20 bytes.
int Hash2(const ibefast::Curve& c, const Fe2& theta, TnAlgorithmObject* digest, unsigned char* w20)
{
    // The real half comes first here. Encryption and decryption share this function, and both must
    // hash the same bytes to arrive at the same w.
    std::vector<unsigned char> buf(2 * c.pbytes);
    ibeFe2Bytes(c, theta, buf.data(), buf.data() + c.pbytes);
    int status = xcrHashObject(w20, 20, buf.data(), static_cast<uint32_t>(buf.size()), digest, nullptr);
    OPENSSL_cleanse(buf.data(), buf.size());
    return status;
}

}  // namespace

int bfEncryptMessage(unsigned char* out, uint32_t size, uint32_t* outLen, const unsigned char* identity,
                     uint32_t identityLen, const unsigned char* message, uint32_t messageLen, TnAlgorithmObject* digest,
                     uint32_t hl, TarnSurrenderRecord* surrender, int32_t opCode, int32_t* step, TnRandomObject* random,
                     const bf_ctx* ctx)
{
    // Draws rho, derives l from rho and the message, sends U = l P, hides rho in V with the
    // pairing value theta, and masks the message with rho. Because l depends on the message,
    // decryption can recompute U and notice changes.
    if (!ctx || !ctx->imported || !outLen) return TN_ERROR_NULL_ARG;
    if ((messageLen && !message) || (identityLen && !identity)) return TN_ERROR_NULL_ARG;
    int status = ibeRandomOf(ctx->libCtx, &random);
    if (status) return status;
    uint32_t hlActual = 0;
    if ((status = ibeDigestLength(digest, &hlActual))) return status;
    // The caller states the digest length it expects, and a mismatch with the actual digest is an
    // error, not a silent choice.
    if (hl != hlActual) return TN_ERROR_INVALID_ASSOCIATED_INFO;
    // The size is reported before the buffer test, so a null out asks for the length.
    const uint32_t need = bfCiphertextSize(ctx, messageLen);
    *outLen = need;
    if (!out || size < need) return TN_ERROR_BUFFER_TOO_SMALL;
    int32_t localStep = step ? *step : 0;
    IbeStepBack stepBack{step, &localStep};
    if ((status = ibeStep(surrender, opCode, &localStep))) return status;

    const ibefast::Curve& c = *ctx->curve->fast;
    Aff q0;
    if ((status = ibeIdentityBase(ctx, &q0, identity, identityLen))) return status;

    Secret<40> rhoT;  // rho || t
    if ((status = xcrRandomBelow(ctx->libCtx, ctx->mpCtx, random, nullptr, rhoT.b, 20))) return status;
    // t, the hash of the message, fills the second half of rhoT; the whole 40 bytes then determine
    // l.
    if ((status = xcrHashObject(rhoT.b + 20, 20, message, messageLen, digest, ctx->libCtx))) return status;
    // l, theta and every value on the way recover the message: each is wiped when it goes.
    SecretNum l;
    if ((status = ibeHashToQ(ctx->curve, &l.n, rhoT.b, 40, digest))) return status;
    Aff U;
    if ((status = ibeFixedMul(ctx->table, &U, l.n))) return status;

    // theta = e(Q_id, zeta(Ppub))^l with Q_id = c Q0. For Ppub in the group of order q the
    // pairing is symmetric and bilinear in its second argument, so theta = e(Ppub, zeta(Q0))^(c l):
    // the multiplication by the cofactor is saved. A degenerate loop falls back to the direct form.
    SecretValue<Fe2> theta;
    IbeStepArgs ps{surrender, opCode, &localStep};
    bool done = false;
    if (ctx->pubInGroup) {
        Aff2 zq0;
        ibefast::distort(c, zq0, q0);
        // Ppub and Q0 are public: the pairing itself needs no constant time; its power does.
        status = ibefast::pairingPublic(c, theta.v, ctx->Ppub, zq0, surrender ? ibeStepThunk : nullptr, &ps);
        if (status == TN_SUCCESS) {
            SecretNum e;
            // The exponent is c l mod q, so one power covers both the cofactor and l.
            if ((status = ibeModQ(ctx->curve, &e.n, c.cof, l.n, '*'))) return status;
            ibefast::fe2PowSecret(c, theta.v, theta.v, e.n, c.q.bits);
            // Only Q_id = O (which the direct form refuses) gives 1 for l != 0.
            if (ibefast::fe2IsOne(c, theta.v)) return TN_ERROR_INVALID_INPUT;
            done = true;
        } else if (status != TN_ERROR_INVALID_INPUT) {
            // Only TN_ERROR_INVALID_INPUT leads to the direct form; another status, such as one
            // from the step callback, ends the call.
            return status;
        }
    }
    if (!done) {
        Aff qid;
        // Direct form: Q_id is computed explicitly and paired with the stored zPpub, and theta is
        // then raised to l alone.
        ibefast::scalarMul(c, qid, q0, c.cof);
        if (qid.inf || !ibefast::onCurve(c, qid)) return TN_ERROR_INVALID_INPUT;
        status = ibefast::pairingPublic(c, theta.v, qid, ctx->zPpub, surrender ? ibeStepThunk : nullptr, &ps);
        if (status) return status;
        ibefast::fe2PowSecret(c, theta.v, theta.v, l.n, c.q.bits);
    }

    Secret<20> w, V;
    if ((status = Hash2(c, theta.v, digest, w.b))) return status;
    xcrXor(V.b, w.b, rhoT.b, 20);
    // Tested before the first write to out, because the point at infinity has no y to encode.
    if (U.inf || !ibefast::onCurve(c, U)) return TN_ERROR_INVALID_INPUT;

    // The mask is seeded with rho, never with V: V travels in clear in the ciphertext.
    const uint32_t n = ctx->pbytes;
    // The message goes to offset n + 20, behind U.y and V: 84 for n = 64.
    if ((status = xcrStreamObject(out + n + 20, message, messageLen, rhoT.b, 20, digest, ctx->libCtx))) return status;
    ibefast::feToBytes(c, U.y, out, n);
    std::memcpy(out + n, V.b, 20);
    return TN_SUCCESS;
}

int bfEncryptMessageSHA1(unsigned char* out, uint32_t size, uint32_t* outLen, const unsigned char* identity,
                         uint32_t identityLen, const unsigned char* message, uint32_t messageLen,
                         TarnSurrenderRecord* surrender, int32_t opCode, int32_t* step, TnRandomObject* random,
                         const bf_ctx* ctx)
{
    // Checked here because the digest object is created from ctx->libCtx before bfEncryptMessage
    // can test ctx.
    if (!ctx) return TN_ERROR_NULL_ARG;
    IbeSha1 sha(ctx->libCtx);
    if (sha.status) return sha.status;
    return bfEncryptMessage(out, size, outLen, identity, identityLen, message, messageLen, sha.alg, 20, surrender,
                            opCode, step, random, ctx);
}

// ---- Decryption ----

int bfDecryptMessage(unsigned char* out, uint32_t size, uint32_t* outLen, const unsigned char* privY, uint32_t privYLen,
                     const unsigned char* ciphertext, uint32_t ciphertextLen, TnAlgorithmObject* digest, uint32_t hl,
                     TarnSurrenderRecord* surrender, int32_t opCode, int32_t* step, const bf_ctx* ctx)
{
    if (!ctx || !ctx->imported || !outLen || !ciphertext) return TN_ERROR_NULL_ARG;
    uint32_t hlActual = 0;
    int status = ibeDigestLength(digest, &hlActual);
    if (status) return status;
    if (hl != hlActual) return TN_ERROR_INVALID_ASSOCIATED_INFO;
    const uint32_t need = bfPlaintextSize(ctx, ciphertextLen);
    *outLen = need;
    // An empty message needs no buffer, so a null out is accepted when need is 0.
    if ((!out && need) || size < need) return TN_ERROR_BUFFER_TOO_SMALL;
    int32_t localStep = step ? *step : 0;
    IbeStepBack stepBack{step, &localStep};
    if ((status = ibeStep(surrender, opCode, &localStep))) return status;

    const ibefast::Curve& c = *ctx->curve->fast;
    const uint32_t n = ctx->pbytes;
    // The key is the y coordinate of the private point. Empty and all-zero keys are refused before
    // decoding.
    if (!privY || privYLen == 0 || ibeAllZero(privY, privYLen)) return TN_ERROR_INVALID_KEY_OBJ;
    Aff d;
    if ((status = ibePointFromYBytes(ctx->curve, &d, privY, privYLen))) return status;

    // Has to precede the msgLen subtraction, which is unsigned and would wrap. Short input passed
    // the buffer test above because bfPlaintextSize gives 0 for it.
    if (ciphertextLen < n + 20) return TN_ERROR_INVALID_INPUT;
    const unsigned char* yU = ciphertext;
    const unsigned char* V = ciphertext + n;
    const unsigned char* W = ciphertext + n + 20;
    const uint32_t msgLen = ciphertextLen - n - 20;
    if (ibeAllZero(yU, n)) return TN_ERROR_INVALID_INPUT;
    Aff U;
    if ((status = ibePointFromYBytes(ctx->curve, &U, yU, n))) return status;
    Aff2 zU;
    ibefast::distort(c, zU, U);

    Fe2 theta;
    IbeStepArgs ps{surrender, opCode, &localStep};
    // d is the private key, so the plain pairing is called here and not pairingPublic, which
    // serves public points. The bilinear map yields the theta that encryption computed from Ppub
    // and l.
    status = ibefast::pairing(c, theta, d, zU, surrender ? ibeStepThunk : nullptr, &ps);
    // Wiped before status is examined, so the key point is also gone when the pairing fails.
    OPENSSL_cleanse(&d, sizeof d);
    if (status) return status;
    Secret<20> w;
    Secret<40> rhoT;
    if ((status = Hash2(c, theta, digest, w.b))) return status;
    OPENSSL_cleanse(&theta, sizeof theta);
    // Undoes V = rho xor w and puts rho in the first half of rhoT; the loop fills the second half.
    xcrXor(rhoT.b, V, w.b, 20);

    // rho first; V second for ciphertexts whose mask was seeded with V. Only a message whose
    // l P reproduces U is delivered.
    std::vector<unsigned char> msg(msgLen ? msgLen : 1);
    bool accepted = false;
    const unsigned char* seeds[2] = {rhoT.b, V};
    for (int attempt = 0; attempt < 2 && !accepted; ++attempt) {
        Secret<20> seed;
        std::memcpy(seed.b, seeds[attempt], 20);
        if (xcrStreamObject(msg.data(), W, msgLen, seed.b, 20, digest, ctx->libCtx)) break;
        // Each attempt overwrites t with the hash of its own candidate while rho stays, so the l
        // derived next belongs to that candidate.
        if (xcrHashObject(rhoT.b + 20, 20, msg.data(), msgLen, digest, ctx->libCtx)) break;
        SecretNum l;
        if (ibeHashToQ(ctx->curve, &l.n, rhoT.b, 40, digest)) break;
        // l P = U is checked in projective form: no inversion on the secret l P.
        accepted = ibefast::tableMulSecretEquals(c, *ctx->table->table, l.n, U);
    }
    // need and msgLen both come to ciphertextLen - n - 20, so this guards the copy should the two
    // formulas drift apart.
    if (accepted && msgLen != need) accepted = false;
    if (accepted && msgLen) std::memcpy(out, msg.data(), msgLen);
    OPENSSL_cleanse(msg.data(), msg.size());
    // A wrong key, a changed ciphertext and an error inside the loop give the same result code.
    return accepted ? TN_SUCCESS : TN_ERROR_INVALID_INPUT;
}

// Must be paired with bfEncryptMessageSHA1 or an equal digest: mask, t and l all depend on it. The
// null test comes first because the digest object needs ctx->libCtx.
int bfDecryptMessageSHA1(unsigned char* out, uint32_t size, uint32_t* outLen, const unsigned char* privY,
                         uint32_t privYLen, const unsigned char* ciphertext, uint32_t ciphertextLen,
                         TarnSurrenderRecord* surrender, int32_t opCode, int32_t* step, const bf_ctx* ctx)
{
    if (!ctx) return TN_ERROR_NULL_ARG;
    IbeSha1 sha(ctx->libCtx);
    if (sha.status) return sha.status;
    return bfDecryptMessage(out, size, outLen, privY, privYLen, ciphertext, ciphertextLen, sha.alg, 20, surrender,
                            opCode, step, ctx);
}
