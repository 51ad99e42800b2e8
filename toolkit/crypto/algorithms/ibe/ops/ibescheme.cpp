// The glue between the identity-based toolkit objects and the pairing math library: the only file
// that knows the scheme contexts. Parameter objects, keys, ciphers and the cache see a scheme
// context as an opaque pointer; here it is a small record naming its type.
//
// Every math-library call of the toolkit objects goes through the functions of this file, so the
// tests of those objects can link a stand-in in their place (crypto/ibecache/tests/fakescheme.cpp
// defines the same set of functions). Keep the two sets identical.
#include <cstring>
#include <new>
#include <optional>

#include "crypto/algorithms/ibe/ibemath.h"
#include "crypto/algorithms/ibe/ops/ibeobj.h"
#include "crypto/api/libctx.h"
#include "tn/memory.h"

namespace {

// One record per scheme context, made by TarnIbeSchemeBuild and handed out as a void pointer that
// the other functions cast back. Just one of bf and bb is set, according to type: BB uses bb, and
// any other type is handled as BF. The functions here choose the branch by the type stored in the
// record, so the type argument some of them receive is ignored. The record owns all three
// pointers.
struct IbeScheme {
    uint32_t type;  // 1 BF, 4 BB
    bf_ctx* bf;
    bb1_ctx* bb;
    // The math keeps using the MP-integer context of the integers it was imported from, and a
    // context lives on in the cache after the parameter object that built it: it gets its own.
    TnMpIntCtx* mp;
};

// Counts the octets left after leading zeros, without changing the item. A p given as 00 followed
// by 64 octets yields 64, so coordinate and point sizes do not depend on how the integer was
// padded. An item that is empty, all zero or without data ends at 0 or at its unstripped length,
// and Build refuses a result of 0.
uint32_t StrippedLength(const TnItem& item)
{
    uint32_t n = item.len;
    const unsigned char* p = item.data;
    while (n && p && *p == 0) {
        ++p;
        --n;
    }
    return n;
}

int SetItem(TnLibCtx* libCtx, TnItem* item, const unsigned char* bytes, uint32_t length)
{
    // At least one octet is requested even for an empty item, so a zero length never turns into a
    // zero-size allocation. The length is set last, after the copy.
    int status = TnMalloc(libCtx, length ? length : 1, 0, &item->data);
    if (status) return status;
    if (length) memcpy(item->data, bytes, length);
    item->len = length;
    return 0;
}

// p and q, and the curve coefficients a = 0, b = 1 in n octets.
template <class Pars>
int FillCommon(TnLibCtx* libCtx, TnMpIntCtx* mpCtx, Pars* pars, const TnItem& p, const TnItem& q, uint32_t n)
{
    // Each step runs only while status is 0, and nothing is released here on failure. The caller
    // frees the half-filled record with the matching ParsFree function, so every exit has to leave
    // pars in a state that can be freed.
    int status = krm_zNew(mpCtx, &pars->p);
    if (!status) status = krm_zNew(mpCtx, &pars->q);
    if (!status) status = zFromBytes(pars->p, p.data, p.len);
    if (!status) status = zFromBytes(pars->q, q.data, q.len);
    if (!status) status = TnMalloc(libCtx, n, 0, &pars->a.data);
    if (!status) {
        memset(pars->a.data, 0, n);
        pars->a.len = n;
        status = TnMalloc(libCtx, n, 0, &pars->b.data);
    }
    if (!status) {
        memset(pars->b.data, 0, n);
        // The coefficient is a big-endian number, so the value 1 sits in the last of the n octets.
        // n must be at least 1 here, which Build has checked.
        pars->b.data[n - 1] = 1;
        pars->b.len = n;
    }
    return status;
}

// A curve record for p and q alone (no points, no pairing), for coordinate conversions.
class TempCurve {
public:
    // A constructor cannot return an error, so the outcome is kept in status_, and callers must
    // test status() before they use curve(). The chain stops at the first failure, which leaves
    // curve_ null unless ec1New has set it.
    TempCurve(TnLibCtx* libCtx, TnMpIntCtx* mpCtx, const TnItem& p, const TnItem& q)
    {
        z_t* zp = nullptr;
        z_t* zq = nullptr;
        z_t* c = nullptr;
        status_ = mpCtx ? 0 : TN_ERROR_NULL_ARG;
        if (!status_) status_ = krm_zNew(mpCtx, &zp);
        if (!status_) status_ = krm_zNew(mpCtx, &zq);
        if (!status_) status_ = krm_zNew(mpCtx, &c);
        if (!status_) status_ = zFromBytes(zp, p.data, p.len);
        if (!status_) status_ = zFromBytes(zq, q.data, q.len);
        // q is the divisor below, so zero has to be turned away before zDiv is reached.
        if (!status_ && zIsZero(zq)) status_ = TN_ERROR_INVALID_INPUT;
        // c = (p + 1) / q
        if (!status_) status_ = zAddWord(c, zp, 1);
        if (!status_) status_ = zDiv(c, c, zq);
        // The curve is described to the library by q and the cofactor c, not by p. As a small
        // example, p = 11 and q = 3 give c = 12 / 3 = 4.
        if (!status_) status_ = ec1New(&curve_, zq, c, libCtx);
        zFree(zp);
        zFree(zq);
        zFree(c);
    }
    ~TempCurve() { ec1Free(curve_); }
    TempCurve(const TempCurve&) = delete;
    TempCurve& operator=(const TempCurve&) = delete;
    int status() const { return status_; }
    const ec1_t* curve() const { return curve_; }

private:
    ec1_t* curve_ = nullptr;
    int status_ = 0;
};

}  // namespace

// Accepts null, and also a record that is only partly built, which is how Build cleans up after an
// error. The math contexts go first because they still use the integer context in mp; destroying
// mp before them would leave them with a dead context.
void TarnIbeSchemeFree(uint32_t, void* schemeCtx)
{
    auto* s = static_cast<IbeScheme*>(schemeCtx);
    if (!s) return;
    bfFree(s->bf);
    bb1Free(s->bb);
    TnDestroyMpIntCtx(&s->mp);
    delete s;
}

// Builds the record from p, q and compressed points of n + 1 octets each, where n is the stripped
// length of p. BF reads points[0] and, if present, points[1]; BB needs all four. Tables are
// optional: BF takes one, BB three, all with the same tableCount. On success the caller owns
// *outCtx and releases it with TarnIbeSchemeFree; on failure *outCtx is not written.
int TarnIbeSchemeBuild(TnLibCtx* libCtx, TnMpIntCtx* mpCtx, uint32_t type, const TnItem& p, const TnItem& q,
                       const unsigned char* const* points, uint32_t tableCount, const unsigned char* const* tables,
                       void** outCtx)
{
    if (!libCtx || !mpCtx || !points || !points[0] || !outCtx) return TN_ERROR_NULL_ARG;
    uint32_t n = StrippedLength(p);
    if (!n) return TN_ERROR_INVALID_INPUT;
    auto* s = new (std::nothrow) IbeScheme{type, nullptr, nullptr, nullptr};
    if (!s) return TN_ERROR_MEMORY;
    int status = TnCloneObject(mpCtx, &s->mp);
    if (status) {
        // Nothing but the bare record exists yet, so a plain delete is enough. Later failures go
        // through TarnIbeSchemeFree.
        delete s;
        return status;
    }
    // From here on the name mpCtx means the record's own clone, so every integer and context below
    // is created in it. Using the caller's context by mistake would tie a cached scheme to an
    // object that may be destroyed earlier.
    mpCtx = s->mp;
    if (type == TARN_IBE_TYPE_BB) {
        // points[0] was checked at the top, so the loop starts at 1. A missing point sets status,
        // and all the steps after it are then skipped.
        for (int i = 1; i < 4; ++i)
            if (!points[i]) status = TN_ERROR_INVALID_INPUT;
        bb1QxPars* pars = nullptr;
        if (!status) status = bb1New(libCtx, mpCtx, &s->bb);
        if (!status) status = bb1ParsNew(libCtx, &pars);
        if (!status) status = FillCommon(libCtx, mpCtx, pars, p, q, n);
        if (!status) status = SetItem(libCtx, &pars->P, points[0], n + 1);
        if (!status) status = SetItem(libCtx, &pars->P1, points[1], n + 1);
        if (!status) status = SetItem(libCtx, &pars->P2, points[2], n + 1);
        if (!status) status = SetItem(libCtx, &pars->P3, points[3], n + 1);
        // Without tables the count is forced to 0 as well, so the library is not given a count
        // with null pointers behind it.
        if (!status)
            status = bb1ContextImportFromQxPars(s->bb, pars, tables ? tableCount : 0, tables ? tables[0] : nullptr,
                                                tables ? tables[1] : nullptr, tables ? tables[2] : nullptr, nullptr, 0,
                                                nullptr);
        // The parameter record is only the vehicle for the import and is released on success and
        // failure alike.
        bb1ParsFree(pars);
    } else {
        bfQxPars* pars = nullptr;
        status = bfNew(libCtx, mpCtx, &s->bf);
        if (!status) status = bfQxParsNew(libCtx, &pars);
        if (!status) status = FillCommon(libCtx, mpCtx, pars, p, q, n);
        if (!status) status = SetItem(libCtx, &pars->P, points[0], n + 1);
        // A curve alone has no public point: the base point stands in for it, which makes the
        // context's own pairing check trivially true without weakening anything it is used for.
        if (!status) status = SetItem(libCtx, &pars->Ppub, points[1] ? points[1] : points[0], n + 1);
        if (!status)
            status = bfContextImportFromQxPars(s->bf, pars, tables ? tableCount : 0, tables ? tables[0] : nullptr,
                                               nullptr, 0, nullptr);
        bfQxParsFree(pars);
    }
    if (status) {
        // Releases whatever part of the math context was made, together with the cloned integer
        // context.
        TarnIbeSchemeFree(type, s);
        return status;
    }
    *outCtx = s;
    return 0;
}

// The reverse of Build: p and q come back without leading zeros, and the points as one block of
// equal compressed encodings, point i starting at i * (n + 1). With n = 64 that is 130 octets for
// BF and 260 for BB. The caller owns the three buffers on success; on failure they are released
// and the outputs cleared.
int TarnIbeSchemeExport(TnLibCtx* libCtx, uint32_t, void* schemeCtx, TnItem* p, TnItem* q, unsigned char** points,
                        uint32_t* pointCount)
{
    auto* s = static_cast<IbeScheme*>(schemeCtx);
    if (!s || !p || !q || !points || !pointCount) return TN_ERROR_NULL_ARG;
    *p = {};
    *q = {};
    *points = nullptr;
    // These pointers refer into the exported parameter record, so that record must not be freed
    // before the points have been copied out.
    const TnItem* compressed[4] = {};
    uint32_t count;
    bfQxPars* bfPars = nullptr;
    bb1QxPars* bbPars = nullptr;
    const z_t* zp;
    const z_t* zq;
    int status;
    if (s->type == TARN_IBE_TYPE_BB) {
        status = bb1ParsNew(libCtx, &bbPars);
        if (!status) status = bb1ContextExportToQxPars(bbPars, s->bb);
        if (status) {
            bb1ParsFree(bbPars);
            return status;
        }
        compressed[0] = &bbPars->P;
        compressed[1] = &bbPars->P1;
        compressed[2] = &bbPars->P2;
        compressed[3] = &bbPars->P3;
        count = 4;
        zp = bbPars->p;
        zq = bbPars->q;
    } else {
        status = bfQxParsNew(libCtx, &bfPars);
        if (!status) status = bfContextExportToQxPars(bfPars, s->bf);
        if (status) {
            bfQxParsFree(bfPars);
            return status;
        }
        compressed[0] = &bfPars->P;
        compressed[1] = &bfPars->Ppub;
        count = 2;
        zp = bfPars->p;
        zq = bfPars->q;
    }
    uint32_t n = zSize(zp, 256), m = zSize(zq, 256);
    // The copy below takes n + 1 octets from each point whatever its stated length, so a differing
    // length must be refused first.
    for (uint32_t i = 0; i < count && !status; ++i)
        if (compressed[i]->len != n + 1) status = TN_ERROR_INVALID_INPUT;
    if (!status) status = TnMalloc(libCtx, n, 0, &p->data);
    if (!status) status = TnMalloc(libCtx, m, 0, &q->data);
    if (!status) status = TnMalloc(libCtx, count * (n + 1), 0, points);
    if (!status) status = zToBytes(zp, p->data, n);
    if (!status) status = zToBytes(zq, q->data, m);
    // Lengths are filled in only once every allocation and conversion has succeeded.
    if (!status) {
        p->len = n;
        q->len = m;
        for (uint32_t i = 0; i < count; ++i) memcpy(*points + i * (n + 1), compressed[i]->data, n + 1);
        *pointCount = count;
    }
    // Only the record of the branch taken was allocated; the other pointer is still null.
    bfQxParsFree(bfPars);
    bb1ParsFree(bbPars);
    if (status) {
        TnFree(libCtx, &p->data);
        TnFree(libCtx, &q->data);
        TnFree(libCtx, points);
        *p = {};
        *q = {};
    }
    return status;
}

// Recovers y, written as n octets, from a compressed point, so y must have room for the stripped
// length of p. With a scheme context the library uses the curve it already holds and p supplies
// just the size. Without one, a temporary curve is set up from p and q, which happens while
// parameters are still being completed.
int TarnIbeSchemeYFromCompressed(TnLibCtx* libCtx, TnMpIntCtx* mpCtx, void* schemeCtx, const TnItem& p, const TnItem& q,
                                 const unsigned char* compressed, uint32_t length, unsigned char* y)
{
    auto* s = static_cast<IbeScheme*>(schemeCtx);
    uint32_t n = StrippedLength(p);
    uint32_t written = 0;
    if (s) {
        if (s->type == TARN_IBE_TYPE_BB) return bb1YFromCompressedOne(y, n, &written, compressed, length, s->bb);
        return bfYFromCompressed(y, n, &written, compressed, length, s->bf);
    }
    TempCurve curve(libCtx, mpCtx, p, q);
    if (curve.status()) return curve.status();
    pt1_t* point = nullptr;
    z_t* zy = nullptr;
    int status = pt1New(curve.curve(), &point);
    if (!status) status = pt1ReadCompressed(point, compressed, length);
    // Reading an encoding is not taken as proof that the point lies on the curve, so this is asked
    // separately.
    if (!status && !pt1IsOnCurve(point)) status = TN_ERROR_INVALID_INPUT;
    if (!status) status = krm_zNew(mpCtx, &zy);
    if (!status) status = pt1GetY(zy, point);
    if (!status) status = zToBytes(zy, y, n);
    zFree(zy);
    // The point was created on the temporary curve and is released before that curve goes out of
    // scope.
    pt1Free(point);
    return status;
}

// Produces the n + 1 octet compressed form from y, with x as an optional check. A given x must be
// n octets long, since no length is passed for it.
int TarnIbeSchemeCompressFromY(TnLibCtx* libCtx, TnMpIntCtx* mpCtx, void* schemeCtx, const TnItem& p, const TnItem& q,
                               const unsigned char* y, uint32_t yLength, const unsigned char* x,
                               unsigned char* compressed)
{
    // The integers below are made in mpCtx even when the scheme context supplies the curve, so it
    // is required in both cases.
    if (!mpCtx) return TN_ERROR_NULL_ARG;
    uint32_t n = StrippedLength(p);
    auto* s = static_cast<IbeScheme*>(schemeCtx);
    // A BB context reaches its curve through the BF context inside it.
    const ec1_t* curve = s ? (s->type == TARN_IBE_TYPE_BB ? bfCurve(bb1Bf(s->bb)) : bfCurve(s->bf)) : nullptr;
    // Declared at function level because curve and point refer to the temporary curve until the
    // end; inside the if block it would be destroyed too early.
    std::optional<TempCurve> temp;
    if (!curve) {
        temp.emplace(libCtx, mpCtx, p, q);
        if (temp->status()) return temp->status();
        curve = temp->curve();
    }
    pt1_t* point = nullptr;
    z_t* zy = nullptr;
    z_t* zx = nullptr;
    int status = krm_zNew(mpCtx, &zy);
    if (!status) status = zFromBytes(zy, y, yLength);
    // On y^2 = x^3 + 1, y = 0 belongs to x = -1, a point of order two, which is no use as a scheme
    // point.
    if (!status && zIsZero(zy)) status = TN_ERROR_INVALID_INPUT;
    if (!status) status = pt1New(curve, &point);
    if (!status && x) {
        // A given x is checked on the curve, which is what the cube root would have to give.
        status = krm_zNew(mpCtx, &zx);
        if (!status) status = zFromBytes(zx, x, n);
        if (!status) status = pt1FromXY(point, zx, zy);
    } else if (!status) {
        // Without x the library has to find it from y: on y^2 = x^3 + 1 with p = 11, y = 3 gives
        // x^3 = 8 and x = 2.
        status = pt1FromY(point, zy);
    }
    if (!status) status = pt1WriteCompressed(compressed, n + 1, point);
    zFree(zx);
    zFree(zy);
    pt1Free(point);
    return status;
}

// Gives the number of entries in a precomputed table, read from the first one for BB. A context
// that has no table is an error, not a count of 0.
int TarnIbeSchemeTableCount(uint32_t, void* schemeCtx, uint32_t* outCount)
{
    auto* s = static_cast<IbeScheme*>(schemeCtx);
    if (!s || !outCount) return TN_ERROR_NULL_ARG;
    const mul1_t* table = s->type == TARN_IBE_TYPE_BB ? bb1Table(s->bb, 0) : bfTable(s->bf);
    if (!table) return TN_ERROR_INVALID_INPUT;
    *outCount = mul1Count(table);
    return 0;
}

// Writes the tables one after another, in the order in which Build takes them. No buffer size is
// passed, so out must hold 2 * count * n octets per table, with one table for BF and three for BB.
int TarnIbeSchemeWriteTables(TnLibCtx*, uint32_t, void* schemeCtx, uint32_t n, unsigned char* out)
{
    auto* s = static_cast<IbeScheme*>(schemeCtx);
    if (!s || !out) return TN_ERROR_NULL_ARG;
    int tables = s->type == TARN_IBE_TYPE_BB ? 3 : 1;
    for (int i = 0; i < tables; ++i) {
        const mul1_t* table = s->type == TARN_IBE_TYPE_BB ? bb1Table(s->bb, i) : bfTable(s->bf);
        if (!table) return TN_ERROR_INVALID_INPUT;
        // Each entry takes two values of n octets. With n = 64 and 513 entries, one table is 2 *
        // 513 * 64 = 65664 octets.
        uint32_t length = 2 * mul1Count(table) * n;
        int status = mul1Write(table, out, length);
        if (status) return status;
        out += length;
    }
    return 0;
}

int TarnIbeSchemeCiphertextSize(void* schemeCtx, uint32_t messageLength, uint32_t* outLength)
{
    auto* s = static_cast<IbeScheme*>(schemeCtx);
    if (!s || !outLength) return TN_ERROR_NULL_ARG;
    uint32_t size =
        s->type == TARN_IBE_TYPE_BB ? bb1CiphertextSize(s->bb, messageLength) : bfCiphertextSize(s->bf, messageLength);
    // A ciphertext is longer than its message, so a smaller result means the 32-bit sum
    // overflowed. With an overhead of 84, a message length of 0xFFFFFFF0 would come out as 68.
    if (size < messageLength) return TN_ERROR_INVALID_INPUT_LENGTH;  // wrapped around
    *outLength = size;
    return 0;
}

int TarnIbeSchemePlaintextSize(void* schemeCtx, uint32_t ciphertextLength, uint32_t* outLength)
{
    auto* s = static_cast<IbeScheme*>(schemeCtx);
    if (!s || !outLength) return TN_ERROR_NULL_ARG;
    *outLength = s->type == TARN_IBE_TYPE_BB ? bb1PlaintextSize(s->bb, ciphertextLength)
                                             : bfPlaintextSize(s->bf, ciphertextLength);
    return 0;
}

// Chooses one of three library calls. BB ignores digest; BF uses the given digest, or the SHA-1
// variant when digest is null. The surrender record, event code and step pointer are passed
// through so that the library can report progress and be cancelled in the middle.
int TarnIbeSchemeEncrypt(TnLibCtx*, void* schemeCtx, TnAlgorithmObject* digest, uint32_t digestLength,
                         TarnSurrenderRecord* surrender, int32_t eventCode, int32_t* step, TnRandomObject* random,
                         const unsigned char* identity, uint32_t identityLength, const unsigned char* message,
                         uint32_t messageLength, unsigned char* output, uint32_t outputSize, uint32_t* outLength)
{
    auto* s = static_cast<IbeScheme*>(schemeCtx);
    if (!s) return TN_ERROR_NULL_ARG;
    if (s->type == TARN_IBE_TYPE_BB)
        return bb1EncryptMessage(output, outputSize, outLength, identity, identityLength, message, messageLength,
                                 surrender, eventCode, step, random, s->bb);
    if (digest)
        return bfEncryptMessage(output, outputSize, outLength, identity, identityLength, message, messageLength, digest,
                                digestLength, surrender, eventCode, step, random, s->bf);
    return bfEncryptMessageSHA1(output, outputSize, outLength, identity, identityLength, message, messageLength,
                                surrender, eventCode, step, random, s->bf);
}

// Mirrors the choice made in Encrypt, so the digest must be the one used there. The private key is
// passed as its y coordinate data, not as a compressed point.
int TarnIbeSchemeDecrypt(TnLibCtx*, void* schemeCtx, TnAlgorithmObject* digest, uint32_t digestLength,
                         TarnSurrenderRecord* surrender, int32_t eventCode, int32_t* step,
                         const unsigned char* privateY, uint32_t privateYLength, const unsigned char* ciphertext,
                         uint32_t ciphertextLength, unsigned char* output, uint32_t outputSize, uint32_t* outLength)
{
    auto* s = static_cast<IbeScheme*>(schemeCtx);
    if (!s) return TN_ERROR_NULL_ARG;
    if (s->type == TARN_IBE_TYPE_BB)
        return bb1DecryptMessage(output, outputSize, outLength, privateY, privateYLength, ciphertext, ciphertextLength,
                                 surrender, eventCode, step, s->bb);
    if (digest)
        return bfDecryptMessage(output, outputSize, outLength, privateY, privateYLength, ciphertext, ciphertextLength,
                                digest, digestLength, surrender, eventCode, step, s->bf);
    return bfDecryptMessageSHA1(output, outputSize, outLength, privateY, privateYLength, ciphertext, ciphertextLength,
                                surrender, eventCode, step, s->bf);
}
