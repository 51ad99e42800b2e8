// Boneh-Boyen type-1 (BB1) identity-based encryption of a short message.
#include <openssl/crypto.h>

#include <cstring>
#include <vector>

#include "crypto/algorithms/ibe/ibebfctx.h"
#include "tn/memory.h"
#include "tn/status.h"

using ibefast::Aff;
using ibefast::Aff2;
using ibefast::Fe2;
using ibefast::Num;

// Starts zeroed in bb1New and becomes usable once bb1ContextImportFromQxPars sets imported; the
// accessors, conversions and message calls check that flag first. It owns bf, table1 and table3.
// The two tables are built on the curve that bf owns, so they must be released before bf is freed
// or given new parameters.
struct bb1_ctx {
    TnLibCtx* libCtx;
    bf_ctx* bf;  // curve and the table of P
    bool imported;
    // y is reduced modulo q and would fit in bytes(q), so the extra byte carries zero. A 20-byte q
    // gives yLen = 21.
    uint32_t pbits, pbytes, yLen;  // yLen = bytes(q) + 1
    Aff P, P1, P2, P3;
    mul1_t* table1;  // of P1
    mul1_t* table3;  // of P3
    // Computed once at import, so encryption needs a power of v and no pairing; decryption raises
    // it again to check the w it obtained.
    Fe2 v;           // e(P1, zeta(P2))
};

namespace {

// Returns the context to its not-imported state but leaves bf, the points and v as they are.
// Nulling the table pointers lets a failed import be followed by bb1Free without a double free.
void ClearCommon(bb1_ctx* ctx)
{
    mul1Free(ctx->table1);
    mul1Free(ctx->table3);
    ctx->table1 = ctx->table3 = nullptr;
    ctx->imported = false;
    ctx->pbits = ctx->pbytes = ctx->yLen = 0;
}

// h' = r2 || r1 with r1 = H(im || re)[:20], r2 = H(r1 || im || re)[:20].
int HashPrime(const ibefast::Curve& c, const Fe2& w, TnAlgorithmObject* sha, unsigned char* out40)
{
    const uint32_t n = static_cast<uint32_t>(c.pbytes);
    // The imaginary half comes first in psi, the reverse of Hash2 in the Boneh-Franklin code.
    // Encryption and decryption both derive the mask seed here, so a changed order would make
    // existing ciphertexts unreadable.
    std::vector<unsigned char> psi(2 * n);
    ibeFe2Bytes(c, w, psi.data() + n, psi.data());
    unsigned char h[kIbeMaxDigest];
    int status = ibeHashParts(sha, {{psi.data(), 2 * n}}, h);
    if (!status) {
        // r1 goes straight to its final place in the upper half of out40, because the second hash
        // reads it from there as its prefix.
        std::memcpy(out40 + 20, h, 20);
        status = ibeHashParts(sha, {{out40 + 20, 20}, {psi.data(), 2 * n}}, h);
    }
    if (!status) std::memcpy(out40, h, 20);
    OPENSSL_cleanse(h, sizeof h);
    // psi is a plain copy of w, which is enough to unmask the message, so it is wiped on failure
    // as well.
    OPENSSL_cleanse(psi.data(), psi.size());
    return status;
}

// h'' = H(h1 || X)[:20] || h1 with X = C1.y || C1.x || C0.y || C0.x || masked || w.im || w.re and
// h1 = H(X)[:20].
int HashSecond(const ibefast::Curve& c, const Fe2& w, const Aff& C0, const Aff& C1, const unsigned char* masked,
               uint32_t maskedLen, TnAlgorithmObject* sha, unsigned char* out40)
{
    const uint32_t n = static_cast<uint32_t>(c.pbytes);
    // Six field elements plus the masked message. With n = 64 and 16 masked bytes X has 400 bytes:
    // the masked part starts at 256, w.im at 272 and w.re at 336.
    std::vector<unsigned char> X(4 * n + maskedLen + 2 * n);
    unsigned char* p = X.data();
    ibefast::feToBytes(c, C1.y, p, n);
    ibefast::feToBytes(c, C1.x, p + n, n);
    ibefast::feToBytes(c, C0.y, p + 2 * n, n);
    ibefast::feToBytes(c, C0.x, p + 3 * n, n);
    if (maskedLen) std::memcpy(p + 4 * n, masked, maskedLen);
    ibeFe2Bytes(c, w, p + 5 * n + maskedLen, p + 4 * n + maskedLen);
    unsigned char h[kIbeMaxDigest];
    const uint32_t xl = static_cast<uint32_t>(X.size());
    int status = ibeHashParts(sha, {{X.data(), xl}}, h);
    if (!status) {
        // Same two-pass construction as in HashPrime: the first digest is kept in the upper half
        // and then prefixed to X for the second.
        std::memcpy(out40 + 20, h, 20);
        status = ibeHashParts(sha, {{out40 + 20, 20}, {X.data(), xl}}, h);
    }
    if (!status) std::memcpy(out40, h, 20);
    OPENSSL_cleanse(h, sizeof h);
    OPENSSL_cleanse(X.data(), X.size());
    return status;
}

}  // namespace

int bb1New(TnLibCtx* libCtx, TnMpIntCtx* mpCtx, bb1_ctx** out)
{
    if (!libCtx || !mpCtx || !out) return TN_ERROR_NULL_ARG;
    bb1_ctx* ctx = nullptr;
    int status = TnMalloc(libCtx, sizeof(bb1_ctx), 0, &ctx);
    if (status) return status;
    // Zeroing is required, not cosmetic: ClearCommon hands the table pointers to mul1Free, and the
    // other calls read imported before an import has taken place.
    std::memset(ctx, 0, sizeof(*ctx));
    ctx->libCtx = libCtx;
    if ((status = bfNew(libCtx, mpCtx, &ctx->bf))) {
        TnFree(libCtx, &ctx);
        return status;
    }
    *out = ctx;
    return TN_SUCCESS;
}

// Accepts null. The tables go before bf because they refer to its curve, and the library context
// is copied out first because TnFree releases the structure that holds it.
void bb1Free(bb1_ctx* ctx)
{
    if (!ctx) return;
    ClearCommon(ctx);
    bfFree(ctx->bf);
    TnLibCtx* lib = ctx->libCtx;
    TnFree(lib, &ctx);
}

int bb1ParsNew(TnLibCtx* libCtx, bb1QxPars** out)
{
    return ibeParsNew(libCtx, out);
}

void bb1ParsFree(bb1QxPars* pars)
{
    if (pars) ibeParsFree(pars, {&pars->a, &pars->b, &pars->P, &pars->P1, &pars->P2, &pars->P3});
}

// Replaces the parameters of ctx. Once the argument checks pass, the old set is gone even if the
// new one is refused, and the context then stays unusable until an import succeeds.
int bb1ContextImportFromQxPars(bb1_ctx* ctx, const bb1QxPars* pars, uint32_t tableCount, const unsigned char* tableP,
                               const unsigned char* tableP1, const unsigned char* tableP3,
                               TarnSurrenderRecord* surrender, int32_t opCode, int32_t* step)
{
    if (!ctx || !pars || !pars->p || !pars->q) return TN_ERROR_NULL_ARG;
    if (pars->type != 1) return TN_ERROR_INVALID_INPUT;
    ClearCommon(ctx);
    // The inner BF context carries the curve and checks P against P1.
    bfQxPars bfp{pars->libCtx, 1, pars->p, pars->q, pars->a, pars->b, pars->P, pars->P1};
    // Progress is counted in a local copy so that step may be null; the exits below write it back,
    // errors included.
    int32_t localStep = step ? *step : 0;
    int status = bfContextImportFromQxPars(ctx->bf, &bfp, tableCount, tableP, surrender, opCode, &localStep);
    if (status) {
        if (step) *step = localStep;
        return status;
    }
    const ec1_t* curve = ctx->bf->curve;
    const ibefast::Curve& c = *curve->fast;
    ctx->P = ctx->bf->P;
    // A failure here needs no clearing: both tables are still null and imported is still false.
    if ((status = ibeReadPoint(curve, &ctx->P1, pars->P1)) || (status = ibeReadPoint(curve, &ctx->P2, pars->P2)) ||
        (status = ibeReadPoint(curve, &ctx->P3, pars->P3))) {
        if (step) *step = localStep;
        return status;
    }
    // Supplied tables for P1 and P3 are used as a pair. If one is absent, a zero count and a null
    // pointer make ibeFillTable compute both from the points.
    const bool given = tableP1 && tableP3;
    if ((status = ibeFillTable(curve, &ctx->table1, ctx->P1, given ? tableCount : 0, given ? tableP1 : nullptr)) ||
        (status = ibeFillTable(curve, &ctx->table3, ctx->P3, given ? tableCount : 0, given ? tableP3 : nullptr))) {
        ClearCommon(ctx);
        if (step) *step = localStep;
        return status;
    }
    Aff2 zP2;
    ibefast::distort(c, zP2, ctx->P2);
    IbeStepArgs ps{surrender, opCode, &localStep};
    // P1 and P2 are public parameters, so the variable-time pairing is acceptable here. Without a
    // surrender record no step callback is passed.
    status = ibefast::pairingPublic(c, ctx->v, ctx->P1, zP2, surrender ? ibeStepThunk : nullptr, &ps);
    if (step) *step = localStep;
    if (status) {
        ClearCommon(ctx);
        return status;
    }
    ctx->pbits = static_cast<uint32_t>(c.pbits);
    ctx->pbytes = static_cast<uint32_t>(c.pbytes);
    // zSize with base 256 counts the bytes of q.
    ctx->yLen = zSize(curve->q, 256) + 1;
    // Set last, so that no accessor can hand out a half-built context.
    ctx->imported = true;
    return TN_SUCCESS;
}

// Writes into a structure from bb1ParsNew and reuses buffers already in it that are large enough.
// A failure part way leaves the earlier fields written, so the caller must not use pars after an
// error. A context that was not imported is reported as a null argument.
int bb1ContextExportToQxPars(bb1QxPars* pars, const bb1_ctx* ctx)
{
    if (!pars || !ctx || !ctx->imported) return TN_ERROR_NULL_ARG;
    TnLibCtx* lib = pars->libCtx;
    const ec1_t* curve = ctx->bf->curve;
    pars->type = 1;
    int status;
    if ((status = ibeExportInt(curve->mpCtx, &pars->p, curve->p)) ||
        (status = ibeExportInt(curve->mpCtx, &pars->q, curve->q)) ||
        (status = ibeExportCoefficients(lib, ctx->pbytes, &pars->a, &pars->b)) ||
        (status = ibeExportPoint(lib, curve, &pars->P, ctx->P)) ||
        (status = ibeExportPoint(lib, curve, &pars->P1, ctx->P1)) ||
        (status = ibeExportPoint(lib, curve, &pars->P2, ctx->P2)) ||
        (status = ibeExportPoint(lib, curve, &pars->P3, ctx->P3)))
        return status;
    return TN_SUCCESS;
}

// The result is borrowed: ctx keeps ownership, and the next import changes its contents.
const bf_ctx* bb1Bf(const bb1_ctx* ctx)
{
    return ctx && ctx->imported ? ctx->bf : nullptr;
}
uint32_t bb1PrimeBytes(const bb1_ctx* ctx)
{
    return ctx && ctx->imported ? ctx->pbytes : 0;
}

// Selects the table of P for 0, of P1 for 1 and of P3 for 2; P2 has none, since it enters the
// scheme through v alone. The pointer is borrowed and dies with the next import or bb1Free.
const mul1_t* bb1Table(const bb1_ctx* ctx, int which)
{
    if (!ctx || !ctx->imported) return nullptr;
    return which == 0 ? ctx->bf->table : (which == 1 ? ctx->table1 : (which == 2 ? ctx->table3 : nullptr));
}

// ---- Conversions ----

int bb1YFromCompressed(unsigned char* out, uint32_t size, uint32_t* outLen, const unsigned char* in, uint32_t inLen,
                       const bb1_ctx* ctx)
{
    if (!ctx || !ctx->imported || !outLen) return TN_ERROR_NULL_ARG;
    const uint32_t n = ctx->pbytes;
    // Two points are assumed only when the length is exactly 2(n + 1). With n = 64, 130 bytes are
    // split into two 65-byte points and give 128 bytes of y; another length goes to the decoder as
    // one point.
    const uint32_t count = inLen == 2 * (n + 1) ? 2 : 1;
    // A null or short buffer reports the required size in outLen, which lets callers ask for it
    // first.
    if (!out || size < count * n) {
        *outLen = count * n;
        return TN_ERROR_BUFFER_TOO_SMALL;
    }
    const uint32_t each = count == 2 ? n + 1 : inLen;
    uint32_t len = 0;
    for (uint32_t i = 0; i < count; ++i) {
        int status = ibeYFromCompressed(ctx->bf->curve, out + i * n, n, &len, in + i * each, each);
        if (status) return status;
    }
    *outLen = count * n;
    return TN_SUCCESS;
}

int bb1YFromCompressedOne(unsigned char* out, uint32_t size, uint32_t* outLen, const unsigned char* in, uint32_t inLen,
                          const bb1_ctx* ctx)
{
    if (!ctx || !ctx->imported) return TN_ERROR_NULL_ARG;
    return ibeYFromCompressed(ctx->bf->curve, out, size, outLen, in, inLen);
}

// Takes one y or two concatenated ones, as in a key or a ciphertext head, and rebuilds each point
// from its y. The results go to separate buffers, both of capacity size, and outLen is the length
// of one result, n + 1.
int bb1CompressFromY(unsigned char* out1, unsigned char* out2, uint32_t size, uint32_t* outLen, const unsigned char* in,
                     uint32_t inLen, const bb1_ctx* ctx)
{
    if (!ctx || !ctx->imported || !outLen) return TN_ERROR_NULL_ARG;
    const uint32_t n = ctx->pbytes;
    if (inLen != n && inLen != 2 * n) return TN_ERROR_INVALID_INPUT;
    const uint32_t count = inLen / n;
    if (!out1 || (count == 2 && !out2) || size < n + 1) {
        *outLen = n + 1;
        return TN_ERROR_BUFFER_TOO_SMALL;
    }
    unsigned char* outs[2] = {out1, out2};
    uint32_t len = 0;
    for (uint32_t i = 0; i < count; ++i) {
        int status = ibeCompressFromY(ctx->bf->curve, outs[i], size, &len, in + i * n, n);
        if (status) return status;
    }
    *outLen = n + 1;
    return TN_SUCCESS;
}

int bb1CompressFromYOne(unsigned char* out, uint32_t size, uint32_t* outLen, const unsigned char* in, uint32_t inLen,
                        const bb1_ctx* ctx)
{
    if (!ctx || !ctx->imported) return TN_ERROR_NULL_ARG;
    return ibeCompressFromY(ctx->bf->curve, out, size, outLen, in, inLen);
}

// With n = 64 and yLen = 21 the overhead is 149 bytes, so a 16-byte message needs 165.
uint32_t bb1CiphertextSize(const bb1_ctx* ctx, uint32_t messageLength)
{
    if (!ctx || !ctx->imported) return 0;
    return messageLength + 2 * ctx->pbytes + ctx->yLen;
}

// Inverse of bb1CiphertextSize: 165 bytes give 16 again. Zero stands both for an empty message and
// for input shorter than the overhead; bb1DecryptMessage tells them apart with its own length
// check.
uint32_t bb1PlaintextSize(const bb1_ctx* ctx, uint32_t ciphertextLength)
{
    if (!ctx || !ctx->imported) return 0;
    const uint32_t overhead = 2 * ctx->pbytes + ctx->yLen;
    return ciphertextLength > overhead ? ciphertextLength - overhead : 0;
}

// Maps an identity to a number in the range of q with SHA-1, the same digest and range that
// encryption uses for hid. The two must agree, or a key made from this value would not match the
// ciphertext.
int bb1identHash(z_t* hid, const unsigned char* identity, uint32_t identityLen, const bb1_ctx* ctx)
{
    if (!hid || !ctx || !ctx->imported) return TN_ERROR_NULL_ARG;
    IbeSha1 sha(ctx->libCtx);
    if (sha.status) return sha.status;
    return xcrHashToRangeObject(hid, identity, identityLen, ctx->bf->curve->q, sha.alg, ctx->libCtx);
}

// ---- Encryption ----

int bb1EncryptMessage(unsigned char* out, uint32_t size, uint32_t* outLen, const unsigned char* identity,
                      uint32_t identityLen, const unsigned char* message, uint32_t messageLen,
                      TarnSurrenderRecord* surrender, int32_t opCode, int32_t* step, TnRandomObject* random,
                      const bb1_ctx* ctx)
{
    if (!ctx || !ctx->imported || !outLen) return TN_ERROR_NULL_ARG;
    if ((messageLen && !message) || (identityLen && !identity)) return TN_ERROR_NULL_ARG;
    IbeSha1 sha(ctx->libCtx);
    if (sha.status) return sha.status;
    int status = ibeRandomOf(ctx->libCtx, &random);
    if (status) return status;
    // The ciphertext is C0.y, C1.y, y and the masked message, in this order. The size is stored
    // before the buffer test, so a call with a null out serves as a size query.
    const uint32_t need = bb1CiphertextSize(ctx, messageLen);
    *outLen = need;
    if (!out || size < need) return TN_ERROR_BUFFER_TOO_SMALL;
    int32_t localStep = step ? *step : 0;
    IbeStepBack stepBack{step, &localStep};
    if ((status = ibeStep(surrender, opCode, &localStep))) return status;

    const ec1_t* curve = ctx->bf->curve;
    const ibefast::Curve& c = *curve->fast;
    Num hid;
    if ((status = ibeHashToQ(curve, &hid, identity, identityLen, sha.alg))) return status;

    // s in [2, q).
    z_t* zs = nullptr;
    if ((status = krm_zNew(curve->mpCtx, &zs))) return status;
    // Values 0 and 1 are drawn again; an error of the generator ends the loop, and zs is freed
    // before status is examined.
    do {
        status = zRandomRange(zs, curve->q, random);
    } while (!status && zCompareInt(zs, 1) <= 0);
    // s, s hid and w each recover the message: constant-time operations, wiped when they go.
    SecretNum s;
    if (!status) status = ibeNumFromZ(zs, &s.n);
    zFree(zs);
    if (status) return status;

    SecretValue<Fe2> w;
    // w is the shared value from which mask and check hash derive; decryption reaches it by
    // pairing the key with C0 and C1. The exponentiation is given the bit length of q, not that of
    // s, so its length does not depend on the secret.
    ibefast::fe2PowSecret(c, w.v, ctx->v, s.n, c.q.bits);
    // C0 = s P and C1 = s P3 + (s hid) P1, summed in projective form, with one inversion for both.
    Aff C0, C1;
    // Folding hid into the scalar lets C1 come from the two fixed tables. With q = 11, s = 3 and
    // hid = 5, sh is 15 mod 11 = 4.
    SecretNum sh;
    if ((status = ibeModQ(curve, &sh.n, s.n, hid, '*'))) return status;
    if (!ibefast::tableMulSecretTwo(c, C0, *ctx->bf->table->table, s.n, C1, *ctx->table3->table, s.n,
                                    *ctx->table1->table, sh.n))
        return TN_ERROR_INVALID_INPUT;
    // A point at infinity has no y to encode, and a result off the curve must not leave the
    // function, so both are tested before the points are written.
    if (C0.inf || C1.inf || !ibefast::onCurve(c, C0) || !ibefast::onCurve(c, C1)) return TN_ERROR_INVALID_INPUT;

    const uint32_t n = ctx->pbytes;
    // The message is masked in its final place, before the head is written, because HashSecond
    // runs over the masked bytes. With n = 64 and yLen = 21 it starts at offset 149.
    unsigned char* masked = out + 2 * n + ctx->yLen;
    Secret<40> h1, h2;
    if ((status = HashPrime(c, w.v, sha.alg, h1.b)) ||
        (status = xcrStreamObject(masked, message, messageLen, h1.b, 40, sha.alg, ctx->libCtx)) ||
        (status = HashSecond(c, w.v, C0, C1, masked, messageLen, sha.alg, h2.b)))
        return status;
    // y hides s behind t, which only a holder of w can recompute. With q = 11, s = 7 and t = 9, y
    // is 5, and decryption gets 5 - 9 = 7 modulo 11.
    Num t, y;
    if ((status = ibeHashToQ(curve, &t, h2.b, 40, sha.alg)) || (status = ibeModQ(curve, &y, s.n, t, '+')))
        return status;
    ibefast::feToBytes(c, C0.y, out, n);
    ibefast::feToBytes(c, C1.y, out + n, n);
    ibefast::numToBytes(y, out + 2 * n, ctx->yLen);
    return TN_SUCCESS;
}

// ---- Decryption ----

int bb1DecryptMessage(unsigned char* out, uint32_t size, uint32_t* outLen, const unsigned char* priv, uint32_t privLen,
                      const unsigned char* ciphertext, uint32_t ciphertextLen, TarnSurrenderRecord* surrender,
                      int32_t opCode, int32_t* step, const bb1_ctx* ctx)
{
    if (!ctx || !ctx->imported || !outLen || !ciphertext) return TN_ERROR_NULL_ARG;
    // For an empty message need is 0 and out may be null.
    const uint32_t need = bb1PlaintextSize(ctx, ciphertextLen);
    *outLen = need;
    if ((!out && need) || size < need) return TN_ERROR_BUFFER_TOO_SMALL;
    int32_t localStep = step ? *step : 0;
    IbeStepBack stepBack{step, &localStep};
    int status = ibeStep(surrender, opCode, &localStep);
    if (status) return status;
    IbeSha1 sha(ctx->libCtx);
    if (sha.status) return sha.status;

    const ec1_t* curve = ctx->bf->curve;
    const ibefast::Curve& c = *curve->fast;
    const uint32_t n = ctx->pbytes;
    // The private key is D0.y followed by D1.y, n bytes each; a half that is all zero is refused
    // before decoding.
    if (!priv || privLen != 2 * n || ibeAllZero(priv, n) || ibeAllZero(priv + n, n)) return TN_ERROR_INVALID_KEY_OBJ;
    Aff D0, D1;
    if ((status = ibePointFromYBytes(curve, &D0, priv, n)) || (status = ibePointFromYBytes(curve, &D1, priv + n, n)))
        return status;
    Aff2 zD0, zD1;
    ibefast::distort(c, zD0, D0);
    ibefast::distort(c, zD1, D1);
    // From here only the distorted images are used, so the plain key points are wiped at once; the
    // images follow right after the pairing.
    OPENSSL_cleanse(&D0, sizeof D0);
    OPENSSL_cleanse(&D1, sizeof D1);

    // Must come before msgLen is computed, since the unsigned subtraction would wrap on short
    // input.
    if (ciphertextLen < 2 * n + ctx->yLen) return TN_ERROR_INVALID_INPUT;
    const unsigned char* yC0 = ciphertext;
    const unsigned char* yC1 = ciphertext + n;
    const unsigned char* yb = ciphertext + 2 * n;
    const unsigned char* masked = yb + ctx->yLen;
    const uint32_t msgLen = ciphertextLen - 2 * n - ctx->yLen;
    if (ibeAllZero(yC0, n) || ibeAllZero(yC1, n) || ibeAllZero(yb, ctx->yLen)) return TN_ERROR_INVALID_INPUT;
    Aff C0, C1, negC1;
    if ((status = ibePointFromYBytes(curve, &C0, yC0, n)) || (status = ibePointFromYBytes(curve, &C1, yC1, n)))
        return status;
    // Negating C1 turns the quotient of two pairings into a product, which pairingPair computes in
    // one call without a separate inversion.
    ibefast::negate(c, negC1, C1);

    Fe2 w;
    IbeStepArgs ps{surrender, opCode, &localStep};
    status = ibefast::pairingPair(c, w, C0, zD0, negC1, zD1, surrender ? ibeStepThunk : nullptr, &ps);
    OPENSSL_cleanse(&zD0, sizeof zD0);
    OPENSSL_cleanse(&zD1, sizeof zD1);
    // A degenerate loop comes only from points outside the group: a forged ciphertext.
    if (status) return status == 17 ? TN_ERROR_INVALID_INPUT : status;

    Secret<40> h1, h2;
    // The plaintext stays in this buffer until the checks have passed, so a refused ciphertext
    // leaves out untouched. One byte is the minimum, which keeps data() usable for an empty
    // message.
    std::vector<unsigned char> msg(msgLen ? msgLen : 1);
    // t and s = y - t are the encryption's secrets again (v^s opens the message): constant time.
    SecretNum t, s;
    Num y;
    // Mirrors encryption: w gives the mask, and the check hash runs over the masked bytes as
    // received and over the rebuilt points, which yields the same t.
    if ((status = HashPrime(c, w, sha.alg, h1.b)) ||
        (status = xcrStreamObject(msg.data(), masked, msgLen, h1.b, 40, sha.alg, ctx->libCtx)) ||
        (status = HashSecond(c, w, C0, C1, masked, msgLen, sha.alg, h2.b)) ||
        (status = ibeHashToQ(curve, &t.n, h2.b, 40, sha.alg))) {
        OPENSSL_cleanse(msg.data(), msg.size());
        return status;
    }
    y = ibefast::numFromBytes(yb, ctx->yLen);
    // y is taken only below q: y + k q would otherwise open as a second, different ciphertext.
    bool ok = ibefast::numCompare(y, c.q) < 0;
    ok = ok && ibeModQ(curve, &s.n, y, t.n, '-') == TN_SUCCESS;
    // The recovered s must reproduce C0, and below v^s must equal the w obtained with the key. A
    // later test is skipped once an earlier one has failed.
    ok = ok && ibefast::tableMulSecretEquals(c, *ctx->bf->table->table, s.n, C0);
    if (ok) {
        SecretValue<Fe2> vs;
        ibefast::fe2PowSecret(c, vs.v, ctx->v, s.n, c.q.bits);
        ok = ibefast::fe2Equal(c, vs.v, w);
    }
    ok = ok && msgLen == need;
    if (ok && msgLen) std::memcpy(out, msg.data(), msgLen);
    OPENSSL_cleanse(msg.data(), msg.size());
    OPENSSL_cleanse(&w, sizeof w);
    // The failed checks share one error code, so the caller does not learn which of them refused
    // the ciphertext.
    return ok ? TN_SUCCESS : TN_ERROR_INVALID_INPUT;
}
