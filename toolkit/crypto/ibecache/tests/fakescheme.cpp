/*
 * Test double for an identity-based encryption scheme: the curve points are real, but encryption
 * is a SHA-256 mask keyed by a value anyone can compute from the identity. Build allocates a
 * Scheme and hands it out as an opaque context, which the size, encrypt, decrypt, export and table
 * functions read and Free destroys. Encrypt derives the recipient's private y itself through
 * ExtractY and PointFromY, so Decrypt must be given those same octets. Process-wide globals count
 * builds, live contexts and encrypt calls, and script failures and progress callbacks.
 */
#include "fakescheme.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstring>

#include "crypto/algorithms/ibe/ops/ibeobj.h"
#include "crypto/api/libctx.h"
#include "tn/memory.h"
#include "tn/random.h"

namespace fakescheme {

// Successful builds only; a rejected point leaves it unchanged.
std::atomic<int> gBuilds{0};
// Rises with each successful build and falls with each non-null free, so a leaked context shows as
// a surplus.
std::atomic<int> gLive{0};
// Counted on entry, so refused, cancelled and failed calls are included.
std::atomic<int> gEncryptRuns{0};
// Statuses for coming encrypt calls, taken from the front, one per call that gets that far.
// Neither this nor gSurrenderSteps is atomic, so they must not change while another thread
// encrypts.
std::vector<int> gEncryptFailures;
int gSurrenderSteps = 1;

namespace {

// Owns copies of all its inputs. p and q are stored without leading zeros, so p.size() is the
// field width n on which every other size depends.
struct Scheme {
    uint32_t type;
    Bytes p, q;
    std::vector<Bytes> points;  // compressed, n + 1 octets
    uint32_t k;
    std::vector<Bytes> tables;  // 2kn octets each
};

// An all-zero input gives an empty result.
Bytes Strip(const unsigned char* d, uint32_t n)
{
    while (n && *d == 0) {
        ++d;
        --n;
    }
    return Bytes(d, d + n);
}

// Reads big-endian octets; the caller frees the result.
BIGNUM* Bn(const Bytes& b)
{
    return BN_bin2bn(b.data(), static_cast<int>(b.size()), nullptr);
}

// Pads with zeros on the left to exactly n octets, so v must fit in n.
Bytes Out(const BIGNUM* v, size_t n)
{
    Bytes out(n);
    BN_bn2binpad(v, out.data(), static_cast<int>(n));
    return out;
}

// y of a compressed point on y^2 = x^3 + 1; false when x^3 + 1 is not a square.
bool YOf(const Bytes& p, const unsigned char* compressed, size_t n, Bytes* y)
{
    BN_CTX* bc = BN_CTX_new();
    BIGNUM *bp = Bn(p), *x = BN_bin2bn(compressed + 1, static_cast<int>(n), nullptr), *r = BN_new(), *e = BN_new(),
           *c = BN_new();
    BN_mod_sqr(r, x, bp, bc);
    BN_mod_mul(r, r, x, bp, bc);
    BN_add_word(r, 1);
    BN_mod(r, r, bp, bc);
    // For p = 3 mod 4, a square r has the root r^((p+1)/4). With p = 11 and x = 2, r is 9, the
    // exponent is 3 and 9^3 mod 11 = 3, the y sought.
    BN_copy(e, bp);
    BN_add_word(e, 1);
    BN_rshift(e, e, 2);
    BN_mod_exp(c, r, e, bp, bc);
    // The power yields a number even for a non-square, so squaring it back is what tells whether r
    // had a root.
    BN_mod_sqr(e, c, bp, bc);
    bool ok = BN_cmp(e, r) == 0;
    // The roots are c and p - c, and since p is odd they differ in parity; the low bit of the
    // prefix octet picks one.
    if (ok && (BN_is_odd(c) ? 1 : 0) != (compressed[0] & 1)) BN_sub(c, bp, c);
    if (ok) *y = Out(c, n);
    BN_free(bp);
    BN_free(x);
    BN_free(r);
    BN_free(e);
    BN_free(c);
    BN_CTX_free(bc);
    return ok;
}

// Inverse of YOf: the cube root of y^2 - 1. It is unique only when p = 2 mod 3, where cubing
// permutes the field, so each y has exactly one x.
Bytes XOf(const Bytes& p, const Bytes& y, size_t n)
{
    BN_CTX* bc = BN_CTX_new();
    BIGNUM *bp = Bn(p), *by = Bn(y), *r = BN_new(), *e = BN_new(), *x = BN_new();
    BN_mod_sqr(r, by, bp, bc);
    BN_sub_word(r, 1);
    // The exponent is (2p-1)/3, because cubing then gives r^(2(p-1)+1) = r. With p = 11 and y = 3,
    // r is 8, the exponent is 7 and 8^7 mod 11 = 2.
    BN_copy(e, bp);
    BN_lshift1(e, e);
    BN_sub_word(e, 1);
    BN_div_word(e, 3);
    BN_mod_exp(x, r, e, bp, bc);
    Bytes out = Out(x, n);
    BN_free(bp);
    BN_free(by);
    BN_free(r);
    BN_free(e);
    BN_free(x);
    BN_CTX_free(bc);
    return out;
}

}  // namespace

// This p is 3 mod 4 and 2 mod 3, which the square root in YOf and the cube root in XOf rely on.
Bytes P()
{
    Bytes p(21, 0);
    const char* hex = "48000000000000000000000000000000000120008f";
    for (size_t i = 0; i < 21; ++i)
        p[i] = static_cast<unsigned char>(std::stoi(std::string(hex + 2 * i, 2), nullptr, 16));
    return p;
}

// q = 2^159 + 2^17 + 1, and 144q = p + 1, the number of points on the curve over this p.
Bytes Q()
{
    Bytes q(20, 0);
    q[0] = 0x80;
    q[17] = 0x02;
    q[19] = 0x01;
    return q;
}

void PointFromY(unsigned long y, Bytes* x, Bytes* yOut)
{
    Bytes yb(21, 0);
    // Fills from the last octet backwards, big-endian: 258 puts 2 in yb[20] and 1 in yb[19].
    for (int i = 20; i >= 0 && y; --i, y >>= 8) yb[i] = static_cast<unsigned char>(y);
    *yOut = yb;
    *x = XOf(P(), yb, 21);
}

// Maps an identity to a small y from 3 to 100005, so different identities can collide. The single
// octet 97 gives 3 * 31 + 97 = 190, then 193; an empty identity gives 6.
unsigned long ExtractY(const unsigned char* identity, size_t length)
{
    unsigned long v = 3;
    for (size_t i = 0; i < length; ++i) v = (v * 31 + identity[i]) % 100003;
    return v + 3;
}

}  // namespace fakescheme

using namespace fakescheme;

namespace {

// Toy ciphertext: a header of random bytes r (its width that of the real scheme), then a 20-byte
// check and the message masked by a stream from r, the private y and the digest length. Only the
// private y of the recipient's identity recovers the message and passes the check.
size_t HeaderLength(const Scheme* s)
{
    // With a 21-octet p and a 20-octet q this is 63 for BB and 41 otherwise. The last 20 octets
    // are the check, the rest is r.
    return s->type == TARN_IBE_TYPE_BB ? 2 * s->p.size() + s->q.size() + 1 : s->p.size() + 20;
}

// Hashes label, r, y, hl and a block counter, and joins the digests: 40 octets take two blocks,
// cut from 64. The label keeps the mask ('W') and the check ('V') independent for the same inputs.
Bytes Stream(const Bytes& r, const Bytes& y, uint32_t hl, size_t length, unsigned char label)
{
    Bytes out;
    for (uint32_t counter = 0; out.size() < length; ++counter) {
        Bytes in(1, label);
        in.insert(in.end(), r.begin(), r.end());
        in.insert(in.end(), y.begin(), y.end());
        in.insert(in.end(), reinterpret_cast<const unsigned char*>(&hl),
                  reinterpret_cast<const unsigned char*>(&hl) + 4);
        in.insert(in.end(), reinterpret_cast<const unsigned char*>(&counter),
                  reinterpret_cast<const unsigned char*>(&counter) + 4);
        unsigned char d[32];
        EVP_Digest(in.data(), in.size(), d, nullptr, EVP_sha256(), nullptr);
        out.insert(out.end(), d, d + 32);
    }
    out.resize(length);
    return out;
}

// The private y (BB: both) of an identity, n octets each.
Bytes PrivateYOf(const Scheme* s, const unsigned char* identity, uint32_t length)
{
    // PointFromY works with P(), so the width of n octets holds for schemes built on that p.
    size_t n = s->p.size();
    Bytes x, y, all;
    unsigned long v = ExtractY(identity, length);
    PointFromY(v, &x, &y);
    all = y;
    if (s->type == TARN_IBE_TYPE_BB) {
        PointFromY(v + 1, &x, &y);
        all.insert(all.end(), y.begin(), y.end());
    }
    (void)n;
    return all;
}

// The step number advances even without a surrender record, and continues from the caller's value:
// starting at 4 with three steps reports 5, 6 and 7. A non-zero answer from the callback stops at
// once and becomes the result.
int Steps(TarnSurrenderRecord* surrender, int32_t eventCode, int32_t* step)
{
    for (int i = 0; i < gSurrenderSteps; ++i) {
        ++*step;
        if (!surrender) continue;
        surrender->event = {eventCode, 0, *step};
        if (int answer = surrender->callback(surrender->libCtx, surrender->appData, &surrender->event)) return answer;
    }
    return 0;
}

}  // namespace

int TarnIbeSchemeCiphertextSize(void* schemeCtx, uint32_t messageLength, uint32_t* outLength)
{
    *outLength = static_cast<uint32_t>(HeaderLength(static_cast<Scheme*>(schemeCtx)) + messageLength);
    return 0;
}

int TarnIbeSchemePlaintextSize(void* schemeCtx, uint32_t ciphertextLength, uint32_t* outLength)
{
    size_t h = HeaderLength(static_cast<Scheme*>(schemeCtx));
    *outLength = ciphertextLength > h ? static_cast<uint32_t>(ciphertextLength - h) : 0;
    return 0;
}

int TarnIbeSchemeEncrypt(TnLibCtx* libCtx, void* schemeCtx, TnAlgorithmObject*, uint32_t digestLength,
                         TarnSurrenderRecord* surrender, int32_t eventCode, int32_t* step, TnRandomObject* random,
                         const unsigned char* identity, uint32_t identityLength, const unsigned char* message,
                         uint32_t messageLength, unsigned char* output, uint32_t outputSize, uint32_t* outLength)
{
    auto* s = static_cast<Scheme*>(schemeCtx);
    ++gEncryptRuns;
    if (!random) random = static_cast<TnRandomObject*>(TarnGetLibCtxInfo(libCtx, 10));
    if (!random) return TN_ERROR_NO_RANDOM_OBJECT;
    size_t h = HeaderLength(s);
    *outLength = static_cast<uint32_t>(h + messageLength);
    // The needed length is already stored, so a caller refused here can retry with the right size.
    if (outputSize < *outLength) return TN_ERROR_BUFFER_TOO_SMALL;
    if (int answer = Steps(surrender, eventCode, step)) return answer;
    // Comes after the size check and the callbacks, so a call ended by either leaves the queue
    // intact.
    if (!gEncryptFailures.empty()) {
        int status = gEncryptFailures.front();
        gEncryptFailures.erase(gEncryptFailures.begin());
        return status;
    }
    Bytes r(h - 20);
    if (int status = TnGenerateRandomBytes(random, r.data(), static_cast<uint32_t>(r.size()))) return status;
    Bytes y = PrivateYOf(s, identity, identityLength);
    Bytes mask = Stream(r, y, digestLength, messageLength, 'W');
    Bytes check = Stream(r, y, digestLength, 20, 'V');
    // Folds the message into the check: octets 0, 20 and 40 all land in check[0]. Decrypt repeats
    // this on its recovered text.
    for (uint32_t i = 0; i < messageLength; ++i) check[i % 20] ^= message[i];
    memcpy(output, r.data(), r.size());
    memcpy(output + r.size(), check.data(), 20);
    for (uint32_t i = 0; i < messageLength; ++i) output[h + i] = message[i] ^ mask[i];
    return 0;
}

int TarnIbeSchemeDecrypt(TnLibCtx*, void* schemeCtx, TnAlgorithmObject*, uint32_t digestLength,
                         TarnSurrenderRecord* surrender, int32_t eventCode, int32_t* step,
                         const unsigned char* privateY, uint32_t privateYLength, const unsigned char* ciphertext,
                         uint32_t ciphertextLength, unsigned char* output, uint32_t outputSize, uint32_t* outLength)
{
    auto* s = static_cast<Scheme*>(schemeCtx);
    size_t h = HeaderLength(s);
    // A ciphertext that is only a header, as an empty message produces, is refused.
    if (ciphertextLength <= h) return TN_ERROR_INVALID_INPUT;
    uint32_t m = static_cast<uint32_t>(ciphertextLength - h);
    *outLength = m;
    if (outputSize < m) return TN_ERROR_BUFFER_TOO_SMALL;
    if (int answer = Steps(surrender, eventCode, step)) return answer;
    Bytes r(ciphertext, ciphertext + h - 20);
    Bytes y(privateY, privateY + privateYLength);
    Bytes mask = Stream(r, y, digestLength, m, 'W');
    Bytes check = Stream(r, y, digestLength, 20, 'V');
    // Decrypted into a local buffer, so output stays untouched unless the check matches.
    Bytes plain(m);
    for (uint32_t i = 0; i < m; ++i) plain[i] = ciphertext[h + i] ^ mask[i];
    for (uint32_t i = 0; i < m; ++i) check[i % 20] ^= plain[i];
    if (CRYPTO_memcmp(check.data(), ciphertext + h - 20, 20) != 0) return TN_ERROR_INVALID_INPUT;
    memcpy(output, plain.data(), m);
    return 0;
}

void TarnIbeSchemeFree(uint32_t, void* schemeCtx)
{
    if (!schemeCtx) return;
    delete static_cast<Scheme*>(schemeCtx);
    --gLive;
}

// On success the caller owns *outCtx and releases it with TarnIbeSchemeFree. When given,
// tableCount is the k of each table, which must hold 2kn octets.
int TarnIbeSchemeBuild(TnLibCtx*, TnMpIntCtx*, uint32_t type, const TnItem& p, const TnItem& q,
                       const unsigned char* const* points, uint32_t tableCount, const unsigned char* const* tables,
                       void** outCtx)
{
    auto* s = new Scheme{type, Strip(p.data, p.len), Strip(q.data, q.len), {}, 0, {}};
    size_t n = s->p.size();
    int count = type == TARN_IBE_TYPE_BF ? 2 : 4;
    for (int i = 0; i < count; ++i) {
        if (!points[i]) continue;  // a curve alone
        s->points.emplace_back(points[i], points[i] + n + 1);
        Bytes y;
        // Run only to prove the point is on the curve; y is dropped. Failing here precedes both
        // counters, so they stay balanced.
        if (!YOf(s->p, points[i], n, &y)) {
            delete s;
            return TN_ERROR_INVALID_INPUT;
        }
    }
    int tableNumber = type == TARN_IBE_TYPE_BF ? 1 : 3;
    s->k = tables ? tableCount : static_cast<uint32_t>(8 * n + 1);
    for (int t = 0; t < tableNumber; ++t) {
        if (tables) {
            s->tables.emplace_back(tables[t], tables[t] + 2 * s->k * n);
        } else {
            // Made-up but repeatable contents: the first point's x in each n-octet row, shifted by
            // row and table number. For n = 21, t = 1, i = 22 it is x octet 1 plus 8. With the
            // default k of 169 a table has 7098 octets.
            Bytes table(2 * s->k * n);
            for (size_t i = 0; i < table.size(); ++i)
                table[i] = static_cast<unsigned char>(s->points[0][1 + i % n] + 7 * t + i / n);
            s->tables.push_back(table);
        }
    }
    ++gBuilds;
    ++gLive;
    *outCtx = s;
    return 0;
}

// The buffers come from TnMalloc and pass to the caller. Points are packed in one block, n + 1
// octets apart, and p and q come back without leading zeros.
int TarnIbeSchemeExport(TnLibCtx* libCtx, uint32_t, void* schemeCtx, TnItem* p, TnItem* q, unsigned char** points,
                        uint32_t* pointCount)
{
    auto* s = static_cast<Scheme*>(schemeCtx);
    size_t n = s->p.size();
    TnMalloc(libCtx, n, 0, &p->data);
    memcpy(p->data, s->p.data(), n);
    p->len = static_cast<uint32_t>(n);
    TnMalloc(libCtx, s->q.size(), 0, &q->data);
    memcpy(q->data, s->q.data(), s->q.size());
    q->len = static_cast<uint32_t>(s->q.size());
    TnMalloc(libCtx, s->points.size() * (n + 1), 0, points);
    for (size_t i = 0; i < s->points.size(); ++i) memcpy(*points + i * (n + 1), s->points[i].data(), n + 1);
    *pointCount = static_cast<uint32_t>(s->points.size());
    return 0;
}

// Needs no context, only p. The length must be exactly n + 1, and y receives n octets.
int TarnIbeSchemeYFromCompressed(TnLibCtx*, TnMpIntCtx*, void*, const TnItem& p, const TnItem&,
                                 const unsigned char* compressed, uint32_t length, unsigned char* y)
{
    Bytes pb = Strip(p.data, p.len);
    if (length != pb.size() + 1) return TN_ERROR_INVALID_INPUT;
    Bytes out;
    if (!YOf(pb, compressed, pb.size(), &out)) return TN_ERROR_INVALID_INPUT;
    memcpy(y, out.data(), out.size());
    return 0;
}

int TarnIbeSchemeCompressFromY(TnLibCtx*, TnMpIntCtx*, void*, const TnItem& p, const TnItem&, const unsigned char* y,
                               uint32_t yLength, const unsigned char* givenX, unsigned char* compressed)
{
    Bytes pb = Strip(p.data, p.len);
    Bytes yb(y, y + yLength);
    Bytes x = XOf(pb, yb, pb.size());
    // A null givenX skips the comparison; otherwise it must hold n octets.
    if (givenX && memcmp(givenX, x.data(), x.size()) != 0) return TN_ERROR_INVALID_INPUT;
    // Prefix 2 marks an even y and 3 an odd one, the bit YOf uses to choose its root.
    compressed[0] = static_cast<unsigned char>(2 + (y[yLength - 1] & 1));
    memcpy(compressed + 1, x.data(), x.size());
    return 0;
}

int TarnIbeSchemeTableCount(uint32_t, void* schemeCtx, uint32_t* outCount)
{
    *outCount = static_cast<Scheme*>(schemeCtx)->k;
    return 0;
}

// Tables go out back to back, so out must hold 2kn octets for each: one for BF, three for BB,
// where n = 21 and k = 169 need 21294.
int TarnIbeSchemeWriteTables(TnLibCtx*, uint32_t, void* schemeCtx, uint32_t, unsigned char* out)
{
    auto* s = static_cast<Scheme*>(schemeCtx);
    for (const Bytes& t : s->tables) {
        memcpy(out, t.data(), t.size());
        out += t.size();
    }
    return 0;
}
