// Pairing library on the realistic 512/160 sets: one pairing, HashToPoint, both schemes and the
// parameter import (which builds the fixed-base tables and checks the pairing symmetry).
#include <benchmark/benchmark.h>

#include "crypto/algorithms/ibe/ibeinternal.h"
#include "kribetesting.h"
#include "tn/random.h"

using namespace kribetesting;

namespace {

// Spelled out character by character, so the identity is exactly 17 bytes with no terminating zero
// among them.
const Bytes kId{'a', 'l', 'i', 'c', 'e', '@', 'e', 'x', 'a', 'm', 'p', 'l', 'e', '.', 'c', 'o', 'm'};
const Bytes kKey(16, 0x42);

// What the benchmarks share: the environment, a key extractor for each scheme and one private key
// from each, both for kId. The members are built in declaration order and env must stay first,
// because both extractors and the random object are created from it.
struct Fixture {
    Env env;
    KeyExtractor bf{env, RealBf()};
    KeyExtractor bb{env, RealBb()};
    TnRandomObject* random = MakeFixedRandom(env.lib(), 9);
    BfPrivateKey bfKey;
    BbPrivateKey bbKey;
    Fixture()
    {
        // Extracted once, here, so the decrypt benchmarks can open what was encrypted to kId and
        // no extraction falls into a timed loop.
        bf.ExtractBf(kId, &bfKey);
        bb.ExtractBb(kId, random, &bbKey);
    }
    // The body of a destructor runs before the members are destroyed, so the random object is
    // released while env's library context still exists.
    ~Fixture() { TnDestroyRandomObject(&random); }
};

Fixture& F()
{
    // Built on the first call and kept until the program ends. The benchmarks call F() before
    // their loops, so the one that happens to run first does not count this setup in its time.
    static Fixture f;
    return f;
}

void BM_Pairing(benchmark::State& state)
{
    Fixture& f = F();
    const ec1_t* curve = bfCurve(f.bf.bf());
    pt1_t *P = nullptr, *Q = nullptr;
    pt1New(curve, &P);
    pt1New(curve, &Q);
    // P is the identity hashed to a point, and Q below is the public point of the parameter set,
    // so the pairing runs on the kind of inputs that encryption gives it.
    publFromIdent(P, kId.data(), static_cast<uint32_t>(kId.size()), f.bf.bf());
    Bytes pc = FromHex(RealBf().Ppub);
    pt1ReadCompressed(Q, pc.data(), static_cast<uint32_t>(pc.size()));
    // Distorted in place after reading. The hashed point and the public point come from the same
    // group, and a Tate pairing of two such points on a curve of this kind is trivial unless one
    // of them is first moved out of it.
    pt1Distort(Q, Q);
    fp2_t* e = nullptr;
    fp2New(f.env.mp(), &e);
    // P and Q stay as they are and only e is overwritten, so the passes repeat the same pairing.
    // DoNotOptimize uses the returned value, which keeps the call from being dropped.
    for (auto _ : state) benchmark::DoNotOptimize(tatePairing(e, P, Q, curve, nullptr, 0, nullptr));
    fp2Free(e);
    pt1Free(P);
    pt1Free(Q);
}
BENCHMARK(BM_Pairing)->Unit(benchmark::kMicrosecond);

void BM_HashToPoint(benchmark::State& state)
{
    Fixture& f = F();
    pt1_t* P = nullptr;
    pt1New(bfCurve(f.bf.bf()), &P);
    for (auto _ : state)
        benchmark::DoNotOptimize(publFromIdent(P, kId.data(), static_cast<uint32_t>(kId.size()), f.bf.bf()));
    pt1Free(P);
}
BENCHMARK(BM_HashToPoint)->Unit(benchmark::kMicrosecond);

void BM_BfEncrypt(benchmark::State& state)
{
    Fixture& f = F();
    // Sized by the library for a 16-byte message, the length of kKey. The buffer is allocated
    // once, so allocating it is not part of the measured time.
    Bytes ct(bfCiphertextSize(f.bf.bf(), 16));
    uint32_t len = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(bfEncryptMessageSHA1(ct.data(), static_cast<uint32_t>(ct.size()), &len, kId.data(),
                                                      static_cast<uint32_t>(kId.size()), kKey.data(), 16, nullptr, 1,
                                                      nullptr, f.random, f.bf.bf()));
}
BENCHMARK(BM_BfEncrypt)->Unit(benchmark::kMicrosecond);

void BM_BfDecrypt(benchmark::State& state)
{
    Fixture& f = F();
    Bytes ct(bfCiphertextSize(f.bf.bf(), 16)), out(16);
    uint32_t len = 0;
    // Encrypted once before the loop, to the identity whose key the fixture holds, so only
    // decryption is timed. The passes read the same ciphertext and write over the same output.
    bfEncryptMessageSHA1(ct.data(), static_cast<uint32_t>(ct.size()), &len, kId.data(),
                         static_cast<uint32_t>(kId.size()), kKey.data(), 16, nullptr, 1, nullptr, f.random, f.bf.bf());
    for (auto _ : state)
        benchmark::DoNotOptimize(
            bfDecryptMessageSHA1(out.data(), 16, &len, f.bfKey.y.data(), static_cast<uint32_t>(f.bfKey.y.size()),
                                 ct.data(), static_cast<uint32_t>(ct.size()), nullptr, 2, nullptr, f.bf.bf()));
}
BENCHMARK(BM_BfDecrypt)->Unit(benchmark::kMicrosecond);

void BM_Bb1Encrypt(benchmark::State& state)
{
    Fixture& f = F();
    Bytes ct(bb1CiphertextSize(f.bb.bb(), 16));
    uint32_t len = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(bb1EncryptMessage(ct.data(), static_cast<uint32_t>(ct.size()), &len, kId.data(),
                                                   static_cast<uint32_t>(kId.size()), kKey.data(), 16, nullptr, 8,
                                                   nullptr, f.random, f.bb.bb()));
}
BENCHMARK(BM_Bb1Encrypt)->Unit(benchmark::kMicrosecond);

void BM_Bb1Decrypt(benchmark::State& state)
{
    Fixture& f = F();
    Bytes ct(bb1CiphertextSize(f.bb.bb(), 16)), out(16);
    uint32_t len = 0;
    // As in the BF case, one ciphertext made outside the loop serves all passes.
    bb1EncryptMessage(ct.data(), static_cast<uint32_t>(ct.size()), &len, kId.data(), static_cast<uint32_t>(kId.size()),
                      kKey.data(), 16, nullptr, 8, nullptr, f.random, f.bb.bb());
    for (auto _ : state)
        benchmark::DoNotOptimize(bb1DecryptMessage(out.data(), 16, &len, f.bbKey.ys.data(),
                                                   static_cast<uint32_t>(f.bbKey.ys.size()), ct.data(),
                                                   static_cast<uint32_t>(ct.size()), nullptr, 9, nullptr, f.bb.bb()));
}
BENCHMARK(BM_Bb1Decrypt)->Unit(benchmark::kMicrosecond);

void BM_BfImport(benchmark::State& state)
{
    Fixture& f = F();
    for (auto _ : state) {
        // A new context is imported and freed in each pass, so the reported time covers its
        // creation and release as well as the import.
        bf_ctx* ctx = ImportBf(f.env, RealBf());
        benchmark::DoNotOptimize(ctx);
        bfFree(ctx);
    }
}
BENCHMARK(BM_BfImport)->Unit(benchmark::kMicrosecond);

void BM_Bb1Import(benchmark::State& state)
{
    Fixture& f = F();
    for (auto _ : state) {
        bb1_ctx* ctx = ImportBb(f.env, RealBb());
        benchmark::DoNotOptimize(ctx);
        bb1Free(ctx);
    }
}
BENCHMARK(BM_Bb1Import)->Unit(benchmark::kMicrosecond);

// The import of an exported cache entry: the tables arrive as bytes and are checked, not rebuilt.
Bytes TableBytes(const mul1_t* t, uint32_t n)
{
    // An entry takes 2 * n bytes, where n is the byte length of the prime. At 512 bits n is 64, so
    // an entry is 128 bytes and the buffer holds 128 times the entry count.
    Bytes b(2 * n * mul1Count(t));
    mul1Write(t, b.data(), static_cast<uint32_t>(b.size()));
    return b;
}

void BM_BfImportWithTable(benchmark::State& state)
{
    Fixture& f = F();
    const bf_ctx* src = f.bf.bf();
    // The count handed to the import must be the one the table was written with. Both come from
    // the same source table, because TableBytes also sizes its buffer by mul1Count.
    const uint32_t n = bfPrimeBytes(src), count = mul1Count(bfTable(src));
    const Bytes table = TableBytes(bfTable(src), n);
    bfQxPars* pars = nullptr;
    bfQxParsNew(f.env.lib(), &pars);
    bfContextExportToQxPars(pars, src);
    bf_ctx* ctx = nullptr;
    // One context is reused for all passes, unlike BM_BfImport, which gets a new one each time.
    // The gap between the two results therefore includes creating and freeing a context, besides
    // the table work.
    bfNew(f.env.lib(), f.env.mp(), &ctx);
    for (auto _ : state)
        benchmark::DoNotOptimize(bfContextImportFromQxPars(ctx, pars, count, table.data(), nullptr, 0, nullptr));
    bfFree(ctx);
    bfQxParsFree(pars);
}
BENCHMARK(BM_BfImportWithTable)->Unit(benchmark::kMicrosecond);

void BM_Bb1ImportWithTables(benchmark::State& state)
{
    Fixture& f = F();
    const bb1_ctx* src = f.bb.bb();
    // The import takes a single count for its three tables. It is read from table 0, so tables 1
    // and 2 must have the same number of entries.
    const uint32_t n = bb1PrimeBytes(src), count = mul1Count(bb1Table(src, 0));
    const Bytes tP = TableBytes(bb1Table(src, 0), n), tP1 = TableBytes(bb1Table(src, 1), n),
                tP3 = TableBytes(bb1Table(src, 2), n);
    bb1QxPars* pars = nullptr;
    bb1ParsNew(f.env.lib(), &pars);
    bb1ContextExportToQxPars(pars, src);
    bb1_ctx* ctx = nullptr;
    bb1New(f.env.lib(), f.env.mp(), &ctx);
    for (auto _ : state)
        benchmark::DoNotOptimize(
            bb1ContextImportFromQxPars(ctx, pars, count, tP.data(), tP1.data(), tP3.data(), nullptr, 0, nullptr));
    bb1Free(ctx);
    bb1ParsFree(pars);
}
BENCHMARK(BM_Bb1ImportWithTables)->Unit(benchmark::kMicrosecond);

// Field arithmetic at 512-bit p: chains of dependent operations, as the pairing runs them.
const ibefast::Curve& FastCurve()
{
    // The reference points into the fixture's BF context, which lives as long as the program, so
    // callers may hold it across their loops.
    return *bfCurve(F().bf.bf())->fast;
}

ibefast::Fe FieldValue(const ibefast::Curve& c, unsigned char seed)
{
    Bytes b(c.pbytes, seed);
    // The seed sets the bytes after the first: 0x5a gives 17 5a 5a ..., and 0xc3 gives 17 c3 c3
    // ..., so the two operands of the multiplication differ although they start alike.
    b[0] = 0x17;  // below p
    ibefast::Fe r{};
    ibefast::feFromBytes(c, r, b.data(), b.size());
    return r;
}

void BM_FieldMul(benchmark::State& state)
{
    const ibefast::Curve& c = FastCurve();
    ibefast::Fe a = FieldValue(c, 0x5a), b = FieldValue(c, 0xc3);
    for (auto _ : state) {
        // The product is the next pass's input, so a multiplication cannot start before the last
        // one is finished. This measures latency; independent operands would let the processor
        // overlap the work and show a lower figure.
        ibefast::feMul(c, a, a, b);
        benchmark::DoNotOptimize(a);
    }
}
BENCHMARK(BM_FieldMul)->Unit(benchmark::kNanosecond);

void BM_FieldSqr(benchmark::State& state)
{
    const ibefast::Curve& c = FastCurve();
    ibefast::Fe a = FieldValue(c, 0x5a);
    for (auto _ : state) {
        ibefast::feSqr(c, a, a);
        benchmark::DoNotOptimize(a);
    }
}
BENCHMARK(BM_FieldSqr)->Unit(benchmark::kNanosecond);

void BM_FieldInvSecret(benchmark::State& state)
{
    const ibefast::Curve& c = FastCurve();
    ibefast::Fe a = FieldValue(c, 0x5a);
    for (auto _ : state) {
        // Inverting twice gives the first value back, so the chain alternates between two operands
        // while each inversion still waits for the one before.
        ibefast::feInvSecret(c, a, a);
        benchmark::DoNotOptimize(a);
    }
}
BENCHMARK(BM_FieldInvSecret)->Unit(benchmark::kMicrosecond);

void BM_FieldInvPublic(benchmark::State& state)
{
    // Same start value and same chain as BM_FieldInvSecret, with only the inversion routine
    // changed, so the two times can be compared directly.
    const ibefast::Curve& c = FastCurve();
    ibefast::Fe a = FieldValue(c, 0x5a);
    for (auto _ : state) {
        ibefast::feInv(c, a, a);
        benchmark::DoNotOptimize(a);
    }
}
BENCHMARK(BM_FieldInvPublic)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
