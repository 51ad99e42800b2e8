/*
 * Generates pairing parameter sets, loads them into math library contexts and extracts private
 * keys from their master secrets. Generation finds primes q and p with OpenSSL, picks a generator
 * and random secrets, and returns everything as hex strings; import turns those strings back into
 * a context. KeyExtractor keeps a copy of the strings for the secrets and an imported context for
 * the curve and the identity hash. Errors during generation are thrown, while import reports them
 * as null and extraction as a status. Contexts and extractors use the Env they were made with, so
 * it must outlive them.
 */
#include "kribetesting.h"

#include <openssl/bn.h>

#include <cstring>
#include <stdexcept>

#include "tn/memory.h"
#include "tn/thread.h"

namespace kribetesting {

// Accepts both letter cases and throws std::invalid_argument on any other character it reads.
// Digits are taken in pairs, so a single digit left at the end is not read: "abc" gives the one
// byte ab.
Bytes FromHex(std::string_view hex)
{
    auto nib = [](char ch) -> int {
        if (ch >= '0' && ch <= '9') return ch - '0';
        if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
        if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
        throw std::invalid_argument("bad hex");
    };
    Bytes out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<unsigned char>(nib(hex[i]) * 16 + nib(hex[i + 1])));
    return out;
}

std::string ToHex(const Bytes& bytes)
{
    static const char* d = "0123456789abcdef";
    std::string s;
    for (unsigned char b : bytes) {
        s += d[b >> 4];
        s += d[b & 15];
    }
    return s;
}

// If the library context fails, mp_ stays null too. The constructor does not throw, so callers
// have to ask ok().
Env::Env()
{
    if (TnCreateLibCtx(TnMemoryImplWin32, nullptr, TnThreadImplWin32Multi, nullptr, &lib_)) {
        lib_ = nullptr;
        return;
    }
    if (TnCreateMpIntCtx(lib_, TnMpIntImplOpenSSL, nullptr, &mp_)) mp_ = nullptr;
}

// The integer context was created from the library context, so it has to go first.
Env::~Env()
{
    if (mp_) TnDestroyMpIntCtx(&mp_);
    if (lib_) TnDestroyLibCtx(&lib_);
}

TnRandomObject* MakeFixedRandom(TnLibCtx* lib, uint32_t seed)
{
    unsigned char xkey[32];
    // Spreads the four seed bytes over the key and adds a term that depends on the position, so
    // that repeats differ. With seed 1, byte 0 is 1 + 0 + 7 = 8 and byte 4 is 1 + 124 + 7 = 132.
    // Changing this formula changes all ciphertexts made from a given seed.
    for (int i = 0; i < 32; ++i) xkey[i] = static_cast<unsigned char>((seed >> (8 * (i % 4))) + 31 * i + 7);
    TnFips186Info info{xkey, sizeof xkey, nullptr, 0, nullptr, TN_FIPS186_PRNG_X_GEN};
    TnRandomObject* r = nullptr;
    if (TnCreateRandomObject(lib, TnRandomImplFips186Prng, &info, &r)) return nullptr;
    // The generator needs one full seed beyond its XKEY before it produces anything.
    unsigned char more[32];
    // Derived from xkey alone, so the output still depends only on the seed. With seed 1, byte 0
    // is 08 ^ A5 ^ 0 = AD.
    for (int i = 0; i < 32; ++i) more[i] = static_cast<unsigned char>(xkey[i] ^ 0xA5 ^ i);
    if (TnSeedRandom(r, more, sizeof more)) TnDestroyRandomObject(&r);
    return r;
}

namespace {

// Owns one library integer and frees it on every way out of a scope, exceptions included. Copying
// is deleted because two owners would free the same integer twice.
struct Z {
    z_t* z = nullptr;
    explicit Z(const Env& env) { krm_zNew(env.mp(), &z); }
    Z(const Env& env, const Bytes& b)
    {
        krm_zNew(env.mp(), &z);
        zFromBytes(z, b.data(), static_cast<uint32_t>(b.size()));
    }
    ~Z() { zFree(z); }
    Z(const Z&) = delete;
    Z& operator=(const Z&) = delete;
    Bytes bytes(uint32_t len) const
    {
        Bytes b(len);
        zToBytes(z, b.data(), len);
        return b;
    }
    Bytes minimal() const { return bytes(zSize(z, 256)); }
};

Bytes RandomBytes(TnRandomObject* random, size_t n)
{
    Bytes b(n);
    if (TnGenerateRandomBytes(random, b.data(), static_cast<uint32_t>(n))) throw std::runtime_error("random");
    return b;
}

// Big-endian without leading zeros, as BN_num_bytes counts only the significant bytes.
Bytes BnBytes(const BIGNUM* v)
{
    Bytes b(static_cast<size_t>(BN_num_bytes(v)));
    BN_bn2bin(v, b.data());
    return b;
}

// A value in [2, n) from random bytes.
void RandomBelow(const Env& env, TnRandomObject* random, const z_t* n, z_t* out)
{
    do {
        // Eight bytes more than n needs keep the bias of the reduction negligible. Results 0 and 1
        // are drawn again.
        Bytes b = RandomBytes(random, zSize(n, 256) + 8);
        zFromBytes(out, b.data(), static_cast<uint32_t>(b.size()));
        zMod(out, out, n);
    } while (zCompareInt(out, 1) <= 0);
    (void)env;
}

struct Curve {
    Bytes p, q, c;
};

Curve GenerateCurve(int qbits, int pbits, TnRandomObject* random)
{
    BN_CTX* bc = BN_CTX_new();
    BIGNUM *q = BN_new(), *p = BN_new(), *c = BN_new(), *t = BN_new();
    for (;;) {
        Bytes r = RandomBytes(random, 4);
        // Puts b between 1 and qbits - 2, below the top bit. For qbits = 32, the draw modulo 30
        // gives 0 to 29, so b is 1 to 30; b = 30 with both signs positive gives c0000001, the q of
        // ToyBf.
        int b = 1 + static_cast<int>(r[0] | (r[1] << 8)) % (qbits - 2);
        BN_zero(q);
        BN_set_bit(q, qbits - 1);
        BN_zero(t);
        BN_set_bit(t, b);
        if (r[2] & 1)
            BN_add(q, q, t);
        else
            BN_sub(q, q, t);
        if (r[3] & 1)
            BN_add_word(q, 1);
        else
            BN_sub_word(q, 1);
        // A candidate with 2^b subtracted falls below 2^(qbits-1) and fails the bit count, so it
        // is drawn again.
        if (BN_num_bits(q) == qbits && BN_check_prime(q, bc, nullptr) == 1) break;
    }
    for (;;) {
        Bytes r = RandomBytes(random, static_cast<size_t>((pbits - qbits) / 8 + 2));
        BN_bin2bn(r.data(), static_cast<int>(r.size()), c);
        // Cuts c to pbits - qbits + 1 bits and sets the top one. For the toy sizes c is then at
        // least 2^64 and below 2^65, and c q has 96 or 97 bits; the length test below drops the
        // longer ones.
        BN_mask_bits(c, pbits - qbits + 1);
        BN_set_bit(c, pbits - qbits);
        // Dividing and multiplying rounds c down to a multiple of 12 (100 becomes 96), which makes
        // p = c q - 1 equal 11 mod 12. Then p is 2 mod 3, so each y has exactly one cube root of
        // y^2 - 1 as its x on y^2 = x^3 + 1.
        BN_div_word(c, 12);
        BN_mul_word(c, 12);
        BN_mul(p, c, q, bc);
        BN_sub_word(p, 1);
        if (BN_num_bits(p) == pbits && BN_check_prime(p, bc, nullptr) == 1) break;
    }
    Curve out{BnBytes(p), BnBytes(q), BnBytes(c)};
    BN_free(q);
    BN_free(p);
    BN_free(c);
    BN_free(t);
    BN_CTX_free(bc);
    return out;
}

struct Group {
    ec1_t* curve = nullptr;
    pt1_t* P = nullptr;
    // The point was made on the curve, so it is freed before the curve.
    ~Group()
    {
        pt1Free(P);
        ec1Free(curve);
    }
};

void MakeGroup(const Env& env, const Curve& cv, TnRandomObject* random, Group* g)
{
    Z q(env, cv.q), c(env, cv.c);
    if (ec1New(&g->curve, q.z, c.z, env.lib())) throw std::runtime_error("ec1New");
    pt1New(g->curve, &g->P);
    Z y(env);
    // q is prime, so a point of the order-q group other than infinity generates the whole group;
    // failed mappings and infinity are drawn again.
    for (;;) {
        Bytes b = RandomBytes(random, zSize(ec1P(g->curve), 256) + 8);
        zFromBytes(y.z, b.data(), static_cast<uint32_t>(b.size()));
        zMod(y.z, y.z, ec1P(g->curve));
        if (pt1MapFromY(g->P, y.z) == 0 && !pt1IsInfinity(g->P)) break;
    }
}

// Returns k P in compressed form, so k = 1 gives the generator itself. For a 96-bit p that is 12 +
// 1 bytes, or 26 hex digits.
std::string PointHex(const Group& g, const z_t* k)
{
    pt1_t* R = nullptr;
    pt1New(g.curve, &R);
    pt1Multiply(R, k, g.P);
    Bytes out(zSize(ec1P(g.curve), 256) + 1);
    pt1WriteCompressed(out.data(), static_cast<uint32_t>(out.size()), R);
    pt1Free(R);
    return ToHex(out);
}

}  // namespace

// The curve, the generator and the secret are drawn from one random object in this order, so the
// same generator state gives the same set. Reordering the draws would change it.
BfParams GenerateBf(const Env& env, int qbits, int pbits, TnRandomObject* random)
{
    Curve cv = GenerateCurve(qbits, pbits, random);
    Group g;
    MakeGroup(env, cv, random, &g);
    Z one(env), s(env);
    zSetInt(one.z, 1);
    RandomBelow(env, random, ec1Q(g.curve), s.z);
    Z p(env);
    zCopy(p.z, ec1P(g.curve));
    return BfParams{ToHex(p.minimal()), ToHex(cv.q), PointHex(g, one.z), PointHex(g, s.z), ToHex(s.minimal())};
}

BbParams GenerateBb(const Env& env, int qbits, int pbits, TnRandomObject* random)
{
    Curve cv = GenerateCurve(qbits, pbits, random);
    Group g;
    MakeGroup(env, cv, random, &g);
    Z one(env), a(env), b(env), c(env), p(env);
    zSetInt(one.z, 1);
    // Drawn as alpha, beta, gamma; the points in the result use the same order, to match P1, P2
    // and P3.
    RandomBelow(env, random, ec1Q(g.curve), a.z);
    RandomBelow(env, random, ec1Q(g.curve), b.z);
    RandomBelow(env, random, ec1Q(g.curve), c.z);
    zCopy(p.z, ec1P(g.curve));
    return BbParams{ToHex(p.minimal()), ToHex(cv.q),        PointHex(g, one.z), PointHex(g, a.z),  PointHex(g, b.z),
                    PointHex(g, c.z),   ToHex(a.minimal()), ToHex(b.minimal()), ToHex(c.minimal())};
}

namespace {

// Copies the bytes into memory from the library's allocator, since callers pass temporaries that
// are gone after the call.
int SetItem(TnLibCtx* lib, TnItem* item, const Bytes& b)
{
    int status = TnMalloc(lib, b.size(), 0, &item->data);
    if (status) return status;
    std::memcpy(item->data, b.data(), b.size());
    item->len = static_cast<uint32_t>(b.size());
    return 0;
}

template <class Pars>
int FillCommon(const Env& env, Pars* pars, const std::string& p, const std::string& q)
{
    Bytes pb = FromHex(p), qb = FromHex(q);
    int status = krm_zNew(env.mp(), &pars->p);
    if (!status) status = krm_zNew(env.mp(), &pars->q);
    if (!status) status = zFromBytes(pars->p, pb.data(), static_cast<uint32_t>(pb.size()));
    if (!status) status = zFromBytes(pars->q, qb.data(), static_cast<uint32_t>(qb.size()));
    const size_t n = zSize(pars->p, 256);
    // The coefficients a = 0 and b = 1, each as long as p with b's 1 in the last byte, describe
    // the curve y^2 = x^3 + 1 that generation relies on.
    Bytes a(n, 0), b(n, 0);
    b[n - 1] = 1;
    if (!status) status = SetItem(env.lib(), &pars->a, a);
    if (!status) status = SetItem(env.lib(), &pars->b, b);
    return status;
}

}  // namespace

bf_ctx* ImportBf(const Env& env, const BfParams& params)
{
    bf_ctx* ctx = nullptr;
    bfQxPars* pars = nullptr;
    int status = bfNew(env.lib(), env.mp(), &ctx);
    if (!status) status = bfQxParsNew(env.lib(), &pars);
    if (!status) status = FillCommon(env, pars, params.p, params.q);
    if (!status) status = SetItem(env.lib(), &pars->P, FromHex(params.P));
    if (!status) status = SetItem(env.lib(), &pars->Ppub, FromHex(params.Ppub));
    if (!status) status = bfContextImportFromQxPars(ctx, pars, 0, nullptr, nullptr, 0, nullptr);
    // The parameter structure only carries values into the import and is released whether that
    // worked or not; the context is what the caller gets and must free.
    bfQxParsFree(pars);
    if (status) {
        bfFree(ctx);
        return nullptr;
    }
    return ctx;
}

bb1_ctx* ImportBb(const Env& env, const BbParams& params)
{
    bb1_ctx* ctx = nullptr;
    bb1QxPars* pars = nullptr;
    int status = bb1New(env.lib(), env.mp(), &ctx);
    if (!status) status = bb1ParsNew(env.lib(), &pars);
    if (!status) status = FillCommon(env, pars, params.p, params.q);
    if (!status) status = SetItem(env.lib(), &pars->P, FromHex(params.P));
    if (!status) status = SetItem(env.lib(), &pars->P1, FromHex(params.P1));
    if (!status) status = SetItem(env.lib(), &pars->P2, FromHex(params.P2));
    if (!status) status = SetItem(env.lib(), &pars->P3, FromHex(params.P3));
    if (!status) status = bb1ContextImportFromQxPars(ctx, pars, 0, nullptr, nullptr, nullptr, nullptr, 0, nullptr);
    bb1ParsFree(pars);
    if (status) {
        bb1Free(ctx);
        return nullptr;
    }
    return ctx;
}

// Does not throw if the import fails: bf_ stays null, ok() is false and ExtractBf returns
// TN_ERROR_NULL_ARG. Only a reference to env is kept.
KeyExtractor::KeyExtractor(const Env& env, const BfParams& bf) : env_(env), bfParams_(bf)
{
    bf_ = ImportBf(env, bf);
}

KeyExtractor::KeyExtractor(const Env& env, const BbParams& bb) : env_(env), bbParams_(bb)
{
    bb_ = ImportBb(env, bb);
}

KeyExtractor::~KeyExtractor()
{
    bfFree(bf_);
    bb1Free(bb_);
}

namespace {

// Writes the point D in three forms: compressed, x alone (the compressed form without its first
// byte) and y. Both coordinates have the byte length of p, 12 for the toy set.
int WriteKey(TnMpIntCtx* mp, const ec1_t* curve, const pt1_t* D, BfPrivateKey* out)
{
    const uint32_t n = zSize(ec1P(curve), 256);
    out->compressed.assign(n + 1, 0);
    int status = pt1WriteCompressed(out->compressed.data(), n + 1, D);
    if (status) return status;
    out->x.assign(out->compressed.begin() + 1, out->compressed.end());
    z_t* y = nullptr;
    status = krm_zNew(mp, &y);
    if (!status) status = pt1GetY(y, D);
    out->y.assign(n, 0);
    if (!status) status = zToBytes(y, out->y.data(), n);
    zFree(y);
    return status;
}

}  // namespace

int KeyExtractor::ExtractBf(const Bytes& identity, BfPrivateKey* out) const
{
    if (!bf_) return TN_ERROR_NULL_ARG;
    const ec1_t* curve = bfCurve(bf_);
    pt1_t* Q = nullptr;
    int status = pt1New(curve, &Q);
    if (!status) status = publFromIdent(Q, identity.data(), static_cast<uint32_t>(identity.size()), bf_);
    Z s(env_, FromHex(bfParams_.s));
    // Q holds the identity's point before this call and the private key after it.
    if (!status) status = pt1Multiply(Q, s.z, Q);
    if (!status) status = WriteKey(env_.mp(), curve, Q, out);
    pt1Free(Q);
    return status;
}

int KeyExtractor::ExtractBb(const Bytes& identity, TnRandomObject* random, BbPrivateKey* out) const
{
    if (!bb_) return TN_ERROR_NULL_ARG;
    const ec1_t* curve = bfCurve(bb1Bf(bb_));
    const z_t* q = ec1Q(curve);
    Z hid(env_), r(env_), e(env_), t(env_);
    Z a(env_, FromHex(bbParams_.alpha)), b(env_, FromHex(bbParams_.beta)), g(env_, FromHex(bbParams_.gamma));
    int status = bb1identHash(hid.z, identity.data(), static_cast<uint32_t>(identity.size()), bb_);
    if (status) return status;
    // r must not be 0: D1 would be infinity, and D0 would be alpha beta P, the same for every
    // identity.
    do {
        status = zRandomRange(r.z, q, random);
    } while (!status && zIsZero(r.z));
    if (status) return status;
    // e = alpha beta + r (hid alpha + gamma) mod q
    zModMul(t.z, hid.z, a.z, q);
    // A small trace with q = 7, hid = 2, alpha = 3, gamma = 4, r = 5, beta = 6: t goes 6, then 10
    // mod 7 = 3, then 15 mod 7 = 1; e is 18 mod 7 = 4, plus t gives 5.
    zModAdd(t.z, t.z, g.z, q);
    zModMul(t.z, t.z, r.z, q);
    zModMul(e.z, a.z, b.z, q);
    zModAdd(e.z, e.z, t.z, q);
    pt1_t *P = nullptr, *D = nullptr;
    pt1New(curve, &P);
    pt1New(curve, &D);
    Bytes pb = FromHex(bbParams_.P);
    status = pt1ReadCompressed(P, pb.data(), static_cast<uint32_t>(pb.size()));
    // The secrets are known as numbers, so all of D0 folds into the one scalar e and takes a
    // single multiplication. D is reused for D1 once D0 has been written out.
    if (!status) status = pt1Multiply(D, e.z, P);
    if (!status) status = WriteKey(env_.mp(), curve, D, &out->d0);
    if (!status) status = pt1Multiply(D, r.z, P);
    if (!status) status = WriteKey(env_.mp(), curve, D, &out->d1);
    pt1Free(P);
    pt1Free(D);
    if (!status) {
        // Joined only when both halves succeeded; the result is twice the length of p, 24 bytes
        // for the toy set.
        out->ys = out->d0.y;
        out->ys.insert(out->ys.end(), out->d1.y.begin(), out->d1.y.end());
    }
    return status;
}

}  // namespace kribetesting
