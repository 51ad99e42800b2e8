#include "crypto/algorithms/ibe/ibefast.h"
#include "crypto/algorithms/ibe/ibeinv.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>

#if defined(__x86_64__) && defined(__GNUC__)
#include <cpuid.h>
#endif

namespace ibefast {
namespace {

using u128 = unsigned __int128;

// ---------------------------------------------------------------------------------------------
// Plain integers

void numTrim(Num& n)
{
    while (!n.w.empty() && n.w.back() == 0) n.w.pop_back();
    n.bits = 0;
    if (!n.w.empty()) {
        n.bits = static_cast<int>(n.w.size() - 1) * 64 + (64 - __builtin_clzll(n.w.back()));
    }
}

Num numAddSmall(const Num& a, Limb v)
{
    Num r = a;
    r.w.push_back(0);
    for (std::size_t i = 0; i < r.w.size() && v; ++i) {
        u128 s = static_cast<u128>(r.w[i]) + v;
        r.w[i] = static_cast<Limb>(s);
        v = static_cast<Limb>(s >> 64);
    }
    numTrim(r);
    return r;
}

Num numSubSmall(const Num& a, Limb v)
{  // a >= v
    Num r = a;
    for (std::size_t i = 0; i < r.w.size() && v; ++i) {
        Limb old = r.w[i];
        r.w[i] = old - v;
        v = old < v ? 1 : 0;
    }
    numTrim(r);
    return r;
}

Num numShiftLeft1(const Num& a)
{
    Num r;
    r.w.resize(a.w.size() + 1, 0);
    Limb carry = 0;
    for (std::size_t i = 0; i < a.w.size(); ++i) {
        r.w[i] = (a.w[i] << 1) | carry;
        carry = a.w[i] >> 63;
    }
    r.w[a.w.size()] = carry;
    numTrim(r);
    return r;
}

Num numShiftRight(const Num& a, int s)
{  // s < 64
    Num r = a;
    for (std::size_t i = 0; i < r.w.size(); ++i) {
        Limb hi = i + 1 < r.w.size() ? r.w[i + 1] : 0;
        r.w[i] = s ? (r.w[i] >> s) | (hi << (64 - s)) : r.w[i];
    }
    numTrim(r);
    return r;
}

Num numDivSmall(const Num& a, Limb d)
{
    Num r = a;
    u128 rem = 0;
    for (std::size_t i = r.w.size(); i-- > 0;) {
        u128 cur = (rem << 64) | r.w[i];
        r.w[i] = static_cast<Limb>(cur / d);
        rem = cur % d;
    }
    numTrim(r);
    return r;
}

// ---------------------------------------------------------------------------------------------
// Field kernels, one instantiation per limb count

template <int N>
inline bool isZeroT(const Limb* a)
{
    Limb acc = 0;
    for (int i = 0; i < N; ++i) acc |= a[i];
    return acc == 0;
}

template <int N>
inline bool eqT(const Limb* a, const Limb* b)
{
    Limb acc = 0;
    for (int i = 0; i < N; ++i) acc |= a[i] ^ b[i];
    return acc == 0;
}

// Sums and differences select by mask, never by branch: their operands derive from private keys
// and message secrets as often as the products do.
template <int N>
__attribute__((always_inline)) inline void addPortableT(const Curve& c, Limb* r, const Limb* a, const Limb* b)
{
    Limb t[N], u[N];
    Limb carry = 0;
    for (int i = 0; i < N; ++i) {
        u128 s = static_cast<u128>(a[i]) + b[i] + carry;
        t[i] = static_cast<Limb>(s);
        carry = static_cast<Limb>(s >> 64);
    }
    Limb borrow = 0;
    for (int i = 0; i < N; ++i) {
        u128 d = static_cast<u128>(t[i]) - c.p[i] - borrow;
        u[i] = static_cast<Limb>(d);
        borrow = static_cast<Limb>(d >> 64) & 1u;
    }
    // Keep t only when a + b < p: no carry out and a borrow.
    const Limb keepT = 0 - ((carry ^ 1) & borrow);
    for (int i = 0; i < N; ++i) r[i] = (t[i] & keepT) | (u[i] & ~keepT);
}

template <int N>
__attribute__((always_inline)) inline void subPortableT(const Curve& c, Limb* r, const Limb* a, const Limb* b)
{
    Limb t[N];
    Limb borrow = 0;
    for (int i = 0; i < N; ++i) {
        u128 d = static_cast<u128>(a[i]) - b[i] - borrow;
        t[i] = static_cast<Limb>(d);
        borrow = static_cast<Limb>(d >> 64) & 1u;
    }
    const Limb addP = 0 - borrow;
    Limb carry = 0;
    for (int i = 0; i < N; ++i) {
        u128 s = static_cast<u128>(t[i]) + (c.p[i] & addP) + carry;
        r[i] = static_cast<Limb>(s);
        carry = static_cast<Limb>(s >> 64);
    }
}

// ---------------------------------------------------------------------------------------------
// Eight-limb Montgomery product with the two carry chains of ADX (adcx / adox) and mulx, used for a
// 512-bit p when the processor has them.

#if defined(__x86_64__) && defined(__GNUC__)
#define IBEFAST_HAVE_ADX_KERNEL 1

// Everything the kernel reads besides p, behind one register: with the nine-limb running value in
// registers there are only two left for addresses.
struct AdxOperands {
    Limb a[8], b[8];
    Limb pinv;
    Limb* out;
};
static_assert(offsetof(AdxOperands, b) == 64 && offsetof(AdxOperands, pinv) == 128 &&
              offsetof(AdxOperands, out) == 136);

// clang-format off
// One row: w0..w8 += (limbs at base) * rdx, low halves on the CF chain, high halves on the OF chain.
#define IBEFAST_MAC(off, base, lo, hi)           \
    "mulxq " #off "(" base "), %%rax, %%rbx\n\t" \
    "adcxq %%rax, " lo "\n\t"                    \
    "adoxq %%rbx, " hi "\n\t"
#define IBEFAST_ROW(base, w0, w1, w2, w3, w4, w5, w6, w7, w8) \
    IBEFAST_MAC(0, base, w0, w1)                            \
    IBEFAST_MAC(8, base, w1, w2)                            \
    IBEFAST_MAC(16, base, w2, w3)                           \
    IBEFAST_MAC(24, base, w3, w4)                           \
    IBEFAST_MAC(32, base, w4, w5)                           \
    IBEFAST_MAC(40, base, w5, w6)                           \
    IBEFAST_MAC(48, base, w6, w7)                           \
    IBEFAST_MAC(56, base, w7, w8)
// Step i of the interleaved product: w += a b[i], then w += m p with m = w0 (-p^-1), after which w0
// is zero and the window moves up one limb, the carries out of w8 becoming the new top (in w0's
// register). The running value stays below 2p between steps, so the product row never carries
// out of w8 when p's top limb is not all ones (checked at set-up).
#define IBEFAST_STEP(i, w0, w1, w2, w3, w4, w5, w6, w7, w8)  \
    "movq 64+8*" #i "(%%rsi), %%rdx\n\t"                   \
    "xorl %%eax, %%eax\n\t"                                \
    IBEFAST_ROW("%%rsi", w0, w1, w2, w3, w4, w5, w6, w7, w8) \
    "movl $0, %%eax\n\t"                                   \
    "adcxq %%rax, " w8 "\n\t"                              \
    "movq " w0 ", %%rdx\n\t"                               \
    "imulq 128(%%rsi), %%rdx\n\t"                          \
    "xorl %%eax, %%eax\n\t"                                \
    IBEFAST_ROW("%%rdi", w0, w1, w2, w3, w4, w5, w6, w7, w8) \
    "movl $0, %%eax\n\t"                                   \
    "adcxq %%rax, " w8 "\n\t"                              \
    "movq $0, " w0 "\n\t"                                  \
    "adcxq %%rax, " w0 "\n\t"                              \
    "adoxq %%rax, " w0 "\n\t"

inline void mulAdx8(const Curve& c, Limb* r, const Limb* a, const Limb* b)
{
    AdxOperands ops;
    std::memcpy(ops.a, a, sizeof ops.a);
    std::memcpy(ops.b, b, sizeof ops.b);
    ops.pinv = c.pinv;
    ops.out = r;
    asm volatile(
        "xorl %%r8d, %%r8d\n\t"
        "xorl %%r9d, %%r9d\n\t"
        "xorl %%r10d, %%r10d\n\t"
        "xorl %%r11d, %%r11d\n\t"
        "xorl %%r12d, %%r12d\n\t"
        "xorl %%r13d, %%r13d\n\t"
        "xorl %%r14d, %%r14d\n\t"
        "xorl %%r15d, %%r15d\n\t"
        "xorl %%ecx, %%ecx\n\t"
        IBEFAST_STEP(0, "%%r8", "%%r9", "%%r10", "%%r11", "%%r12", "%%r13", "%%r14", "%%r15", "%%rcx")
        IBEFAST_STEP(1, "%%r9", "%%r10", "%%r11", "%%r12", "%%r13", "%%r14", "%%r15", "%%rcx", "%%r8")
        IBEFAST_STEP(2, "%%r10", "%%r11", "%%r12", "%%r13", "%%r14", "%%r15", "%%rcx", "%%r8", "%%r9")
        IBEFAST_STEP(3, "%%r11", "%%r12", "%%r13", "%%r14", "%%r15", "%%rcx", "%%r8", "%%r9", "%%r10")
        IBEFAST_STEP(4, "%%r12", "%%r13", "%%r14", "%%r15", "%%rcx", "%%r8", "%%r9", "%%r10", "%%r11")
        IBEFAST_STEP(5, "%%r13", "%%r14", "%%r15", "%%rcx", "%%r8", "%%r9", "%%r10", "%%r11", "%%r12")
        IBEFAST_STEP(6, "%%r14", "%%r15", "%%rcx", "%%r8", "%%r9", "%%r10", "%%r11", "%%r12", "%%r13")
        IBEFAST_STEP(7, "%%r15", "%%rcx", "%%r8", "%%r9", "%%r10", "%%r11", "%%r12", "%%r13", "%%r14")
        // The value (r15:r14..r8:rcx) is below 2p: subtract p once unless that borrows.
        "movq 136(%%rsi), %%rdx\n\t"
        "movq %%rcx, 0(%%rdx)\n\t"
        "movq %%r8, 8(%%rdx)\n\t"
        "movq %%r9, 16(%%rdx)\n\t"
        "movq %%r10, 24(%%rdx)\n\t"
        "movq %%r11, 32(%%rdx)\n\t"
        "movq %%r12, 40(%%rdx)\n\t"
        "movq %%r13, 48(%%rdx)\n\t"
        "movq %%r14, 56(%%rdx)\n\t"
        "subq 0(%%rdi), %%rcx\n\t"
        "sbbq 8(%%rdi), %%r8\n\t"
        "sbbq 16(%%rdi), %%r9\n\t"
        "sbbq 24(%%rdi), %%r10\n\t"
        "sbbq 32(%%rdi), %%r11\n\t"
        "sbbq 40(%%rdi), %%r12\n\t"
        "sbbq 48(%%rdi), %%r13\n\t"
        "sbbq 56(%%rdi), %%r14\n\t"
        "sbbq $0, %%r15\n\t"
        "cmovcq 0(%%rdx), %%rcx\n\t"
        "cmovcq 8(%%rdx), %%r8\n\t"
        "cmovcq 16(%%rdx), %%r9\n\t"
        "cmovcq 24(%%rdx), %%r10\n\t"
        "cmovcq 32(%%rdx), %%r11\n\t"
        "cmovcq 40(%%rdx), %%r12\n\t"
        "cmovcq 48(%%rdx), %%r13\n\t"
        "cmovcq 56(%%rdx), %%r14\n\t"
        "movq %%rcx, 0(%%rdx)\n\t"
        "movq %%r8, 8(%%rdx)\n\t"
        "movq %%r9, 16(%%rdx)\n\t"
        "movq %%r10, 24(%%rdx)\n\t"
        "movq %%r11, 32(%%rdx)\n\t"
        "movq %%r12, 40(%%rdx)\n\t"
        "movq %%r13, 48(%%rdx)\n\t"
        "movq %%r14, 56(%%rdx)\n\t"
        :
        : "S"(&ops), "D"(c.p)
        : "rax", "rbx", "rcx", "rdx", "r8", "r9", "r10", "r11", "r12", "r13", "r14", "r15", "cc", "memory");
}
// clang-format on
#undef IBEFAST_STEP
#undef IBEFAST_ROW
#undef IBEFAST_MAC

// r = a + b mod p and r = a - b mod p for eight limbs: the value stays in registers, the
// correction is chosen with cmov. r may alias a or b (both are read before r is written).
// clang-format off
// op0 on limb 0 and op on limbs 1..7 of the operand at %[mem] into t0..t7 (a carry chain, loads,
// conditional moves).
#define IBEFAST_CHAIN8(op0, op, mem)             \
    op0 " 0(%[" #mem "]), %[t0]\n\t"             \
    op " 8(%[" #mem "]), %[t1]\n\t"              \
    op " 16(%[" #mem "]), %[t2]\n\t"             \
    op " 24(%[" #mem "]), %[t3]\n\t"             \
    op " 32(%[" #mem "]), %[t4]\n\t"             \
    op " 40(%[" #mem "]), %[t5]\n\t"             \
    op " 48(%[" #mem "]), %[t6]\n\t"             \
    op " 56(%[" #mem "]), %[t7]\n\t"
#define IBEFAST_STORE8                           \
    "movq %[t0], 0(%[r])\n\t"                    \
    "movq %[t1], 8(%[r])\n\t"                    \
    "movq %[t2], 16(%[r])\n\t"                   \
    "movq %[t3], 24(%[r])\n\t"                   \
    "movq %[t4], 32(%[r])\n\t"                   \
    "movq %[t5], 40(%[r])\n\t"                   \
    "movq %[t6], 48(%[r])\n\t"                   \
    "movq %[t7], 56(%[r])\n\t"
#define IBEFAST_ADDSUB_OPERANDS                                                                  \
    : [t0] "=&r"(t0), [t1] "=&r"(t1), [t2] "=&r"(t2), [t3] "=&r"(t3), [t4] "=&r"(t4),          \
      [t5] "=&r"(t5), [t6] "=&r"(t6), [t7] "=&r"(t7), [k] "=&r"(k)                              \
    : [r] "r"(r), [a] "r"(a), [b] "r"(b), [p] "r"(p)                                             \
    : "cc", "memory"

inline void addAsm8(Limb* r, const Limb* a, const Limb* b, const Limb* p)
{
    Limb t0, t1, t2, t3, t4, t5, t6, t7, k;
    asm volatile(
        IBEFAST_CHAIN8("movq", "movq", a)
        IBEFAST_CHAIN8("addq", "adcq", b)
        "sbbq %[k], %[k]\n\t"  // -carry
        IBEFAST_STORE8
        IBEFAST_CHAIN8("subq", "sbbq", p)
        "sbbq $0, %[k]\n\t"  // borrows only when there was no carry and a + b < p
        IBEFAST_CHAIN8("cmovcq", "cmovcq", r)
        IBEFAST_STORE8
        IBEFAST_ADDSUB_OPERANDS);
}

inline void subAsm8(Limb* r, const Limb* a, const Limb* b, const Limb* p)
{
    Limb t0, t1, t2, t3, t4, t5, t6, t7, k;
    asm volatile(
        IBEFAST_CHAIN8("movq", "movq", a)
        IBEFAST_CHAIN8("subq", "sbbq", b)
        "sbbq %[k], %[k]\n\t"  // -borrow
        IBEFAST_STORE8
        IBEFAST_CHAIN8("addq", "adcq", p)
        "testq %[k], %[k]\n\t"  // no borrow: keep a - b as it was
        IBEFAST_CHAIN8("cmovzq", "cmovzq", r)
        IBEFAST_STORE8
        IBEFAST_ADDSUB_OPERANDS);
}
// clang-format on
#undef IBEFAST_ADDSUB_OPERANDS
#undef IBEFAST_STORE8
#undef IBEFAST_CHAIN8

// Read from CPUID leaf 7 directly: not every compiler's __builtin_cpu_supports knows "adx".
bool DetectAdx()
{
    unsigned int eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (!__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) return false;
    constexpr unsigned int kBmi2 = 1u << 8, kAdx = 1u << 19;
    return (ebx & kBmi2) && (ebx & kAdx);
}
const bool kHaveAdx = DetectAdx();
#endif
// Set by tests to run the portable kernels on a processor that has ADX, so both paths are checked
// against the same expected bytes.
bool gForcePortable = false;

// Hands an eight-limb operation to its ADX kernel when the curve allows it and no test asked for
// the portable one.
#ifdef IBEFAST_HAVE_ADX_KERNEL
#define IBEFAST_ADX8(call)                          \
    if constexpr (N == 8) {                         \
        if (c.adx8 && !gForcePortable) return call; \
    }
#else
#define IBEFAST_ADX8(call)
#endif

template <int N>
__attribute__((always_inline)) inline void addT(const Curve& c, Limb* r, const Limb* a, const Limb* b)
{
    IBEFAST_ADX8(addAsm8(r, a, b, c.p));
    addPortableT<N>(c, r, a, b);
}

template <int N>
__attribute__((always_inline)) inline void subT(const Curve& c, Limb* r, const Limb* a, const Limb* b)
{
    IBEFAST_ADX8(subAsm8(r, a, b, c.p));
    subPortableT<N>(c, r, a, b);
}

template <int N>
__attribute__((always_inline)) inline void negT(const Curve& c, Limb* r, const Limb* a)
{
    const Limb z[N] = {};
    subT<N>(c, r, z, a);
}

// Montgomery reduction of a double-width value t (2N limbs, below p R) into r.
template <int N>
inline void reduceT(const Curve& c, Limb* r, Limb* t)
{
    Limb hi = 0;
    for (int i = 0; i < N; ++i) {
        const Limb m = t[i] * c.pinv;
        Limb carry = 0;
        for (int j = 0; j < N; ++j) {
            u128 s = static_cast<u128>(m) * c.p[j] + t[i + j] + carry;
            t[i + j] = static_cast<Limb>(s);
            carry = static_cast<Limb>(s >> 64);
        }
        u128 s = static_cast<u128>(t[i + N]) + carry + hi;
        t[i + N] = static_cast<Limb>(s);
        hi = static_cast<Limb>(s >> 64);
    }
    Limb u[N];
    Limb borrow = 0;
    for (int i = 0; i < N; ++i) {
        u128 d = static_cast<u128>(t[N + i]) - c.p[i] - borrow;
        u[i] = static_cast<Limb>(d);
        borrow = static_cast<Limb>(d >> 64) & 1u;
    }
    // The value is below 2p: take t - p unless it borrowed without a carry out. Chosen by mask, as
    // in the sums: whether the extra subtraction happens depends on the (secret) operands.
    const Limb useU = 0 - (hi | (borrow ^ 1));
    for (int i = 0; i < N; ++i) r[i] = (u[i] & useU) | (t[N + i] & ~useU);
}

// Montgomery product: schoolbook product, then reduction; r may alias a or b.
template <int N>
inline void mulT(const Curve& c, Limb* r, const Limb* a, const Limb* b)
{
    IBEFAST_ADX8(mulAdx8(c, r, a, b));
    Limb t[2 * N];
    for (int i = 0; i < 2 * N; ++i) t[i] = 0;
    for (int i = 0; i < N; ++i) {
        Limb carry = 0;
        const Limb bi = b[i];
        for (int j = 0; j < N; ++j) {
            u128 s = static_cast<u128>(a[j]) * bi + t[i + j] + carry;
            t[i + j] = static_cast<Limb>(s);
            carry = static_cast<Limb>(s >> 64);
        }
        t[i + N] = carry;
    }
    reduceT<N>(c, r, t);
}

// Montgomery square: the cross products once, doubled, plus the diagonal.
template <int N>
inline void sqrT(const Curve& c, Limb* r, const Limb* a)
{
    IBEFAST_ADX8(mulAdx8(c, r, a, a));
    Limb t[2 * N];
    for (int i = 0; i < 2 * N; ++i) t[i] = 0;
    for (int i = 0; i < N - 1; ++i) {
        Limb carry = 0;
        for (int j = i + 1; j < N; ++j) {
            u128 s = static_cast<u128>(a[i]) * a[j] + t[i + j] + carry;
            t[i + j] = static_cast<Limb>(s);
            carry = static_cast<Limb>(s >> 64);
        }
        t[i + N] = carry;
    }
    Limb top = 0;
    for (int i = 0; i < 2 * N; ++i) {
        Limb v = t[i];
        t[i] = (v << 1) | top;
        top = v >> 63;
    }
    Limb carry = 0;
    for (int i = 0; i < N; ++i) {
        u128 sq = static_cast<u128>(a[i]) * a[i];
        u128 s = static_cast<u128>(t[2 * i]) + static_cast<Limb>(sq) + carry;
        t[2 * i] = static_cast<Limb>(s);
        s = static_cast<u128>(t[2 * i + 1]) + static_cast<Limb>(sq >> 64) + static_cast<Limb>(s >> 64);
        t[2 * i + 1] = static_cast<Limb>(s);
        carry = static_cast<Limb>(s >> 64);
    }
    reduceT<N>(c, r, t);
}

template <int N>
void powT(const Curve& c, Limb* r, const Limb* a, const Num& e)
{
    Limb tab[16][N];
    std::memcpy(tab[0], c.one.v, sizeof(Limb) * N);
    std::memcpy(tab[1], a, sizeof(Limb) * N);
    for (int i = 2; i < 16; ++i) mulT<N>(c, tab[i], tab[i - 1], a);
    Limb acc[N];
    std::memcpy(acc, c.one.v, sizeof(Limb) * N);
    int top = (e.bits + 3) / 4 * 4;
    for (int i = top - 4; i >= 0; i -= 4) {
        for (int k = 0; k < 4; ++k) sqrT<N>(c, acc, acc);
        int d = (e.bit(i + 3) << 3) | (e.bit(i + 2) << 2) | (e.bit(i + 1) << 1) | e.bit(i);
        if (d) mulT<N>(c, acc, acc, tab[d]);
    }
    std::memcpy(r, acc, sizeof(Limb) * N);
}

// Variable-time divsteps (ibeinv.h) for public values: they stop as soon as the gcd is found.
template <int N>
inline void invT(const Curve& c, Limb* r, const Limb* a)
{
    invDivstepsVarT<N>(c, r, a);
}

// ---------------------------------------------------------------------------------------------
// Fp2

template <int N>
struct F2 {
    Limb re[N], im[N];
};

template <int N>
inline void f2Load(F2<N>& r, const Fe2& a)
{
    std::memcpy(r.re, a.re.v, sizeof(Limb) * N);
    std::memcpy(r.im, a.im.v, sizeof(Limb) * N);
}

template <int N>
inline void f2Store(Fe2& r, const F2<N>& a)
{
    std::memset(&r, 0, sizeof(r));
    std::memcpy(r.re.v, a.re, sizeof(Limb) * N);
    std::memcpy(r.im.v, a.im, sizeof(Limb) * N);
}

template <int N>
inline void f2One(const Curve& c, F2<N>& r)
{
    std::memcpy(r.re, c.one.v, sizeof(Limb) * N);
    std::memset(r.im, 0, sizeof(Limb) * N);
}

template <int N>
inline void f2Mul(const Curve& c, F2<N>& r, const F2<N>& a, const F2<N>& b)
{
    Limb t0[N], t1[N], s1[N], s2[N];
    mulT<N>(c, t0, a.re, b.re);
    mulT<N>(c, t1, a.im, b.im);
    addT<N>(c, s1, a.re, a.im);
    addT<N>(c, s2, b.re, b.im);
    mulT<N>(c, s1, s1, s2);
    subT<N>(c, r.re, t0, t1);
    subT<N>(c, s1, s1, t0);
    subT<N>(c, r.im, s1, t1);
}

template <int N>
inline void f2Sqr(const Curve& c, F2<N>& r, const F2<N>& a)
{
    Limb s[N], d[N], t[N];
    addT<N>(c, s, a.re, a.im);
    subT<N>(c, d, a.re, a.im);
    mulT<N>(c, t, a.re, a.im);
    mulT<N>(c, r.re, s, d);
    addT<N>(c, r.im, t, t);
}

template <int N>
void f2PowT(const Curve& c, F2<N>& r, const F2<N>& b, const Num& e)
{
    // Sliding window of 4 bits over the odd powers b, b^3, ..., b^15.
    F2<N> odd[8], b2, acc;
    odd[0] = b;
    f2Sqr<N>(c, b2, b);
    for (int i = 1; i < 8; ++i) f2Mul<N>(c, odd[i], odd[i - 1], b2);
    f2One<N>(c, acc);
    int i = e.bits - 1;
    while (i >= 0) {
        if (!e.bit(i)) {
            f2Sqr<N>(c, acc, acc);
            --i;
            continue;
        }
        int j = std::max(i - 3, 0);
        while (!e.bit(j)) ++j;
        int g = 0;
        for (int k = i; k >= j; --k) {
            f2Sqr<N>(c, acc, acc);
            g = (g << 1) | e.bit(k);
        }
        f2Mul<N>(c, acc, acc, odd[g >> 1]);
        i = j - 1;
    }
    r = acc;
}

// ---------------------------------------------------------------------------------------------
// Constant time for secrets: selections by mask, never by branch or by secret index.

// All ones when a == b, else 0.
inline Limb ctEqMask(Limb a, Limb b)
{
    const Limb x = a ^ b;
    return ((x | (0 - x)) >> 63) - 1;
}

// r = a where mask is all ones, else r unchanged.
template <int N>
inline void ctMove(Limb* r, const Limb* a, Limb mask)
{
    for (int i = 0; i < N; ++i) r[i] ^= (r[i] ^ a[i]) & mask;
}

// The secret's limbs in a fixed-size buffer, so that reading a digit never depends on its length.
struct SecretLimbs {
    Limb w[kMaxLimbs + 1] = {};
    explicit SecretLimbs(const Num& k)
    {
        for (std::size_t i = 0; i < k.w.size() && i < kMaxLimbs; ++i) w[i] = k.w[i];
    }
    ~SecretLimbs() { OPENSSL_cleanse(w, sizeof w); }
    SecretLimbs(const SecretLimbs&) = delete;
    SecretLimbs& operator=(const SecretLimbs&) = delete;
    // Bits [i, i + 4) (i a multiple of 4, so the nibble never straddles limbs).
    unsigned nibble(int i) const { return static_cast<unsigned>(w[i / 64] >> (i % 64)) & 15u; }
};

// Constant-time divsteps (ibeinv.h): a tenth of the cost of a^(p - 2).
template <int N>
inline void invSecretT(const Curve& c, Limb* r, const Limb* a)
{
    invDivstepsT<N>(c, r, a);
}

template <int N>
void f2PowSecretT(const Curve& c, F2<N>& r, const F2<N>& b, const Num& e, int bits)
{
    F2<N> tab[16];
    f2One<N>(c, tab[0]);
    tab[1] = b;
    for (int i = 2; i < 16; ++i) f2Mul<N>(c, tab[i], tab[i - 1], b);
    const SecretLimbs k(e);
    F2<N> acc, pick;
    f2One<N>(c, acc);
    const int top = (bits + 3) / 4 * 4;
    for (int i = top - 4; i >= 0; i -= 4) {
        for (int s = 0; s < 4; ++s) f2Sqr<N>(c, acc, acc);
        const Limb d = k.nibble(i);
        std::memset(&pick, 0, sizeof pick);
        for (int j = 0; j < 16; ++j) {
            const Limb m = ctEqMask(d, static_cast<Limb>(j));
            ctMove<N>(pick.re, tab[j].re, m);
            ctMove<N>(pick.im, tab[j].im, m);
        }
        f2Mul<N>(c, acc, acc, pick);
    }
    r = acc;
    OPENSSL_cleanse(tab, sizeof tab);
    OPENSSL_cleanse(&pick, sizeof pick);
    OPENSSL_cleanse(&acc, sizeof acc);
}

// ---------------------------------------------------------------------------------------------
// Curve arithmetic

template <int N>
struct JacT {
    Limb X[N], Y[N], Z[N];
    bool inf;
};

template <int N>
struct AffT {
    Limb x[N], y[N];
    bool inf;
};

template <int N>
inline void loadAff(AffT<N>& r, const Aff& a)
{
    std::memcpy(r.x, a.x.v, sizeof(Limb) * N);
    std::memcpy(r.y, a.y.v, sizeof(Limb) * N);
    r.inf = a.inf;
}

template <int N>
inline void storeAff(const Curve& c, Aff& r, const AffT<N>& a)
{
    std::memset(&r, 0, sizeof(r));
    if (a.inf) {
        std::memcpy(r.y.v, c.one.v, sizeof(Limb) * N);
        r.inf = true;
        return;
    }
    std::memcpy(r.x.v, a.x, sizeof(Limb) * N);
    std::memcpy(r.y.v, a.y, sizeof(Limb) * N);
    r.inf = false;
}

template <int N>
inline void jacFromAff(const Curve& c, JacT<N>& r, const AffT<N>& a)
{
    std::memcpy(r.X, a.x, sizeof(Limb) * N);
    std::memcpy(r.Y, a.y, sizeof(Limb) * N);
    std::memcpy(r.Z, c.one.v, sizeof(Limb) * N);
    r.inf = a.inf;
}

// 2V for a finite V with Y not zero (a zero Y gives Z = 0).
template <int N>
void jacDoubleFormula(const Curve& c, JacT<N>& V)
{
    Limb M[N], S[N], T[N], t[N];
    sqrT<N>(c, M, V.X);
    addT<N>(c, t, M, M);
    addT<N>(c, M, t, M);  // 3 X^2
    sqrT<N>(c, S, V.Y);
    mulT<N>(c, T, V.X, S);
    addT<N>(c, T, T, T);
    addT<N>(c, T, T, T);  // 4 X S
    mulT<N>(c, V.Z, V.Y, V.Z);
    addT<N>(c, V.Z, V.Z, V.Z);  // 2 Y Z
    sqrT<N>(c, V.X, M);
    subT<N>(c, V.X, V.X, T);
    subT<N>(c, V.X, V.X, T);  // M^2 - 2T
    sqrT<N>(c, S, S);
    addT<N>(c, S, S, S);
    addT<N>(c, S, S, S);
    addT<N>(c, S, S, S);  // 8 S^2
    subT<N>(c, t, T, V.X);
    mulT<N>(c, V.Y, M, t);
    subT<N>(c, V.Y, V.Y, S);
}

template <int N>
void jacDouble(const Curve& c, JacT<N>& V)
{
    if (V.inf) return;
    if (isZeroT<N>(V.Y)) {
        V.inf = true;
        return;
    }
    jacDoubleFormula<N>(c, V);
}

// The two differences of the mixed addition V + R: H = x(R) Z^2 - X and r = y(R) Z^3 - Y. Both zero
// means R = V, H alone zero means R = -V.
template <int N>
void jacAddDiffs(const Curve& c, const JacT<N>& V, const AffT<N>& R, Limb* H, Limb* r)
{
    Limb Z2[N], U2[N], S2[N];
    sqrT<N>(c, Z2, V.Z);
    mulT<N>(c, U2, R.x, Z2);
    mulT<N>(c, S2, R.y, Z2);
    mulT<N>(c, S2, S2, V.Z);
    subT<N>(c, H, U2, V.X);
    subT<N>(c, r, S2, V.Y);
}

// The sum from those differences (out may be V itself: each coordinate of V is read before it is
// written).
template <int N>
void jacAddFinish(const Curve& c, JacT<N>& out, const JacT<N>& V, const Limb* H, const Limb* r)
{
    Limb H2[N], H3[N], XH2[N], t[N];
    sqrT<N>(c, H2, H);
    mulT<N>(c, H3, H2, H);
    mulT<N>(c, XH2, V.X, H2);
    mulT<N>(c, out.Z, V.Z, H);
    sqrT<N>(c, t, r);
    subT<N>(c, t, t, H3);
    subT<N>(c, t, t, XH2);
    subT<N>(c, out.X, t, XH2);
    subT<N>(c, t, XH2, out.X);
    mulT<N>(c, t, t, r);
    mulT<N>(c, H3, H3, V.Y);
    subT<N>(c, out.Y, t, H3);
}

// V + R with R affine. Meeting R itself doubles; meeting -R gives infinity.
template <int N>
void jacAddAff(const Curve& c, JacT<N>& V, const AffT<N>& R)
{
    if (R.inf) return;
    if (V.inf) {
        jacFromAff<N>(c, V, R);
        return;
    }
    Limb H[N], r[N];
    jacAddDiffs<N>(c, V, R, H, r);
    if (isZeroT<N>(H)) {
        if (isZeroT<N>(r)) {
            jacDouble<N>(c, V);
        } else {
            V.inf = true;
        }
        return;
    }
    jacAddFinish<N>(c, V, V, H, r);
}

template <int N>
void jacToAff(const Curve& c, AffT<N>& r, const JacT<N>& V)
{
    if (V.inf) {
        std::memset(&r, 0, sizeof(r));
        r.inf = true;
        return;
    }
    Limb zi[N], zi2[N];
    invT<N>(c, zi, V.Z);
    sqrT<N>(c, zi2, zi);
    mulT<N>(c, r.x, V.X, zi2);
    mulT<N>(c, zi2, zi2, zi);
    mulT<N>(c, r.y, V.Y, zi2);
    r.inf = false;
}

// Converts many Jacobian points with one inversion (points at infinity are passed through).
template <int N>
void jacToAffBatch(const Curve& c, AffT<N>* out, const JacT<N>* in, int count)
{
    std::vector<std::array<Limb, N>> prefix(count);
    Limb acc[N];
    std::memcpy(acc, c.one.v, sizeof(Limb) * N);
    for (int i = 0; i < count; ++i) {
        std::memcpy(prefix[i].data(), acc, sizeof(Limb) * N);
        if (!in[i].inf) mulT<N>(c, acc, acc, in[i].Z);
    }
    Limb inv[N];
    invT<N>(c, inv, acc);
    for (int i = count - 1; i >= 0; --i) {
        if (in[i].inf) {
            std::memset(&out[i], 0, sizeof(out[i]));
            out[i].inf = true;
            continue;
        }
        Limb zi[N], zi2[N];
        mulT<N>(c, zi, inv, prefix[i].data());
        mulT<N>(c, inv, inv, in[i].Z);
        sqrT<N>(c, zi2, zi);
        mulT<N>(c, out[i].x, in[i].X, zi2);
        mulT<N>(c, zi2, zi2, zi);
        mulT<N>(c, out[i].y, in[i].Y, zi2);
        out[i].inf = false;
    }
}

template <int N>
void scalarMulT(const Curve& c, Aff& out, const Aff& Pin, const Num& k)
{
    AffT<N> P;
    loadAff<N>(P, Pin);
    JacT<N> acc;
    acc.inf = true;
    if (P.inf || k.isZero()) {
        AffT<N> r;
        jacToAff<N>(c, r, acc);
        storeAff<N>(c, out, r);
        return;
    }
    // Odd multiples P, 3P, ..., 15P in affine form.
    JacT<N> dbl;
    jacFromAff<N>(c, dbl, P);
    jacDouble<N>(c, dbl);
    AffT<N> d2;
    jacToAff<N>(c, d2, dbl);
    JacT<N> odd[8];
    jacFromAff<N>(c, odd[0], P);
    for (int i = 1; i < 8; ++i) {
        odd[i] = odd[i - 1];
        jacAddAff<N>(c, odd[i], d2);
    }
    AffT<N> tab[8];
    jacToAffBatch<N>(c, tab, odd, 8);

    const std::vector<signed char> naf = numNaf(k);
    int e = static_cast<int>(naf.size()) - 1;
    while (e >= 0) {
        if (naf[e] == 0) {
            jacDouble<N>(c, acc);
            --e;
            continue;
        }
        int d = std::max(e - 3, 0);
        while (naf[d] == 0) ++d;
        int w = 0;
        for (int i = e; i >= d; --i) {
            w = 2 * w + naf[i];
            jacDouble<N>(c, acc);
        }
        AffT<N> add = tab[(w < 0 ? -w : w) >> 1];
        if (w < 0 && !add.inf) negT<N>(c, add.y, add.y);
        jacAddAff<N>(c, acc, add);
        e = d - 1;
    }
    AffT<N> r;
    jacToAff<N>(c, r, acc);
    storeAff<N>(c, out, r);
}

template <int N>
void tablePrepareSecretT(const Curve& c, Table& t);

template <int N>
void tableFillT(const Curve& c, Table& t, const Aff& Pin, int count)
{
    t.count = 0;
    t.x.clear();
    t.y.clear();
    if (count <= 0) return;
    AffT<N> P;
    loadAff<N>(P, Pin);
    std::vector<JacT<N>> js(static_cast<std::size_t>(count));
    jacFromAff<N>(c, js[0], P);
    for (int i = 1; i < count; ++i) {
        js[i] = js[i - 1];
        jacDouble<N>(c, js[i]);
    }
    std::vector<AffT<N>> as(count);
    jacToAffBatch<N>(c, as.data(), js.data(), count);
    t.count = count;
    t.x.assign(count, Fe{});
    t.y.assign(count, Fe{});
    for (int i = 0; i < count; ++i) {
        std::memcpy(t.x[i].v, as[i].x, sizeof(Limb) * N);
        std::memcpy(t.y[i].v, as[i].y, sizeof(Limb) * N);
    }
    tablePrepareSecretT<N>(c, t);
}

template <int N>
bool tableMulT(const Curve& c, Aff& out, const Table& t, const Num& k)
{
    if (k.isZero()) return false;
    const std::vector<signed char> naf = numNaf(k);
    int top = static_cast<int>(naf.size()) - 1;
    if (naf[top] == 0) --top;
    if (top < 0 || top >= t.count || naf[top] == 0) return false;
    JacT<N> acc;
    acc.inf = true;
    for (int i = top; i >= 0; --i) {
        if (naf[i] == 0) continue;
        AffT<N> e;
        std::memcpy(e.x, t.x[i].v, sizeof(Limb) * N);
        std::memcpy(e.y, t.y[i].v, sizeof(Limb) * N);
        e.inf = false;
        if (naf[i] < 0) negT<N>(c, e.y, e.y);
        jacAddAff<N>(c, acc, e);
    }
    AffT<N> r;
    jacToAff<N>(c, r, acc);
    storeAff<N>(c, out, r);
    return true;
}

// Windows of four bits over k + q or k (whichever is odd), recoded into odd signed digits, so every
// window adds a point and no digit is zero: the number of windows for scalars below 2q.
inline int secretWindows(const Curve& c)
{
    return (c.q.bits + 1 + 3) / 4 + 1;
}

template <int N>
void tablePrepareSecretT(const Curve& c, Table& t)
{
    const int W = secretWindows(c);
    t.windows = 0;
    t.wx.clear();
    t.wy.clear();
    if (t.count < 4 * (W - 1) + 2) return;
    std::vector<JacT<N>> js(static_cast<std::size_t>(8 * W));
    for (int w = 0; w < W; ++w) {
        AffT<N> B, B2;
        std::memcpy(B.x, t.x[4 * w].v, sizeof(Limb) * N);
        std::memcpy(B.y, t.y[4 * w].v, sizeof(Limb) * N);
        std::memcpy(B2.x, t.x[4 * w + 1].v, sizeof(Limb) * N);
        std::memcpy(B2.y, t.y[4 * w + 1].v, sizeof(Limb) * N);
        B.inf = B2.inf = false;
        jacFromAff<N>(c, js[8 * w], B);
        for (int j = 1; j < 8; ++j) {
            js[8 * w + j] = js[8 * w + j - 1];
            jacAddAff<N>(c, js[8 * w + j], B2);
        }
    }
    std::vector<AffT<N>> as(js.size());
    jacToAffBatch<N>(c, as.data(), js.data(), static_cast<int>(js.size()));
    t.wx.assign(as.size(), Fe{});
    t.wy.assign(as.size(), Fe{});
    for (std::size_t i = 0; i < as.size(); ++i) {
        if (as[i].inf) return;  // not a table of a point of order q
        std::memcpy(t.wx[i].v, as[i].x, sizeof(Limb) * N);
        std::memcpy(t.wy[i].v, as[i].y, sizeof(Limb) * N);
    }
    t.windows = W;
}

// All ones when the value is zero, else 0.
template <int N>
inline Limb zeroMask(const Limb* a)
{
    Limb acc = 0;
    for (int i = 0; i < N; ++i) acc |= a[i];
    return ctEqMask(acc, 0);
}

// V + R for a secret accumulator: the sum, the doubling (R = V) and the cases of V or the sum at
// infinity are all computed or chosen by mask, so no branch depends on where V lies.
template <int N>
void jacAddAffSecret(const Curve& c, JacT<N>& V, const AffT<N>& R)
{
    const Limb vInf = 0 - static_cast<Limb>(V.inf);
    JacT<N> D = V;
    jacDoubleFormula<N>(c, D);
    Limb H[N], r[N];
    jacAddDiffs<N>(c, V, R, H, r);
    const Limb hZero = zeroMask<N>(H), rZero = zeroMask<N>(r);
    JacT<N> S;
    jacAddFinish<N>(c, S, V, H, r);
    // R = V: the doubling. R = -V: infinity (S.Z is already 0). V at infinity: R itself.
    const Limb useD = hZero & rZero & ~vInf;
    ctMove<N>(S.X, D.X, useD);
    ctMove<N>(S.Y, D.Y, useD);
    ctMove<N>(S.Z, D.Z, useD);
    ctMove<N>(S.X, R.x, vInf);
    ctMove<N>(S.Y, R.y, vInf);
    ctMove<N>(S.Z, c.one.v, vInf);
    std::memcpy(V.X, S.X, sizeof(Limb) * N);
    std::memcpy(V.Y, S.Y, sizeof(Limb) * N);
    std::memcpy(V.Z, S.Z, sizeof(Limb) * N);
    V.inf = (hZero & ~rZero & ~vInf) != 0;
    OPENSSL_cleanse(&D, sizeof D);
    OPENSSL_cleanse(&S, sizeof S);
}

// Adds k P to acc (acc.inf: acc becomes k P) for a secret 0 < k < q, in constant time.
template <int N>
bool tableAccumulateSecretT(const Curve& c, JacT<N>& acc, const Table& t, const Num& k)
{
    if (t.windows != secretWindows(c) || k.isZero() || numCompare(k, c.q) >= 0) return false;
    // kk = k when k is odd, else k + q (q P = O, and q is odd): selected, not branched on.
    SecretLimbs kk(k);
    {
        const SecretLimbs q(c.q);
        Limb sum[kMaxLimbs + 1], carry = 0;
        for (int i = 0; i <= kMaxLimbs; ++i) {
            const u128 s2 = static_cast<u128>(kk.w[i]) + q.w[i] + carry;
            sum[i] = static_cast<Limb>(s2);
            carry = static_cast<Limb>(s2 >> 64);
        }
        const Limb even = (kk.w[0] & 1) - 1;
        ctMove<kMaxLimbs + 1>(kk.w, sum, even);
        OPENSSL_cleanse(sum, sizeof sum);
    }
    const int W = t.windows;
    AffT<N> pick;
    // One window: the digit's odd multiple, negated for a negative digit.
    auto select = [&](int w, int digit) {
        const int sign = digit >> 31;  // -1 for a negative digit
        const Limb index = static_cast<Limb>(((digit ^ sign) - sign - 1) >> 1);
        std::memset(&pick, 0, sizeof pick);
        for (int j = 0; j < 8; ++j) {
            const Limb m = ctEqMask(index, static_cast<Limb>(j));
            ctMove<N>(pick.x, t.wx[8 * w + j].v, m);
            ctMove<N>(pick.y, t.wy[8 * w + j].v, m);
        }
        Limb neg[N];
        negT<N>(c, neg, pick.y);
        ctMove<N>(pick.y, neg, static_cast<Limb>(static_cast<std::int64_t>(sign)));
        pick.inf = false;
    };
    // Digits from the bottom: d = (kk mod 32) - 16 is odd, and (kk - d) / 16 = 2 (kk >> 5) + 1
    // stays odd; the last window takes what is left (odd and small). Whether acc starts empty is
    // public (the first scalar of a sum); later additions choose their special cases by mask.
    const bool empty = acc.inf;
    for (int w = 0; w < W; ++w) {
        int digit;
        if (w < W - 1) {
            digit = static_cast<int>(kk.w[0] & 31) - 16;
            for (int i = 0; i < kMaxLimbs; ++i) kk.w[i] = (kk.w[i] >> 5) | (kk.w[i + 1] << 59);
            kk.w[kMaxLimbs] >>= 5;
            for (int i = kMaxLimbs; i > 0; --i) kk.w[i] = (kk.w[i] << 1) | (kk.w[i - 1] >> 63);
            kk.w[0] = (kk.w[0] << 1) | 1;
        } else {
            digit = static_cast<int>(kk.w[0] & 15);
        }
        select(w, digit);
        if (w == 0 && empty)
            jacFromAff<N>(c, acc, pick);
        else
            jacAddAffSecret<N>(c, acc, pick);
    }
    OPENSSL_cleanse(&pick, sizeof pick);
    return true;
}

// Affine form of secret Jacobian points with one constant-time inversion for all of them.
template <int N>
bool jacToAffSecretT(const Curve& c, AffT<N>* out, JacT<N>* in, int count)
{
    Limb prod[N], inv[N], zi[N], zi2[N];
    std::memcpy(prod, c.one.v, sizeof(Limb) * N);
    for (int i = 0; i < count; ++i) {
        if (in[i].inf) return false;
        mulT<N>(c, prod, prod, in[i].Z);
    }
    invSecretT<N>(c, inv, prod);
    for (int i = count - 1; i >= 0; --i) {
        // zi = inv * (Z_0 ... Z_{i-1}); then inv takes Z_i in.
        std::memcpy(zi, inv, sizeof(Limb) * N);
        for (int j = 0; j < i; ++j) mulT<N>(c, zi, zi, in[j].Z);
        mulT<N>(c, inv, inv, in[i].Z);
        sqrT<N>(c, zi2, zi);
        mulT<N>(c, out[i].x, in[i].X, zi2);
        mulT<N>(c, zi2, zi2, zi);
        mulT<N>(c, out[i].y, in[i].Y, zi2);
        out[i].inf = false;
    }
    OPENSSL_cleanse(inv, sizeof inv);
    OPENSSL_cleanse(zi, sizeof zi);
    return true;
}

template <int N>
bool tableMulSecretT(const Curve& c, Aff& out, const Table& t, const Num& k)
{
    JacT<N> acc;
    acc.inf = true;
    AffT<N> r;
    const bool ok = tableAccumulateSecretT<N>(c, acc, t, k) && jacToAffSecretT<N>(c, &r, &acc, 1);
    if (ok) storeAff<N>(c, out, r);
    OPENSSL_cleanse(&acc, sizeof acc);
    OPENSSL_cleanse(&r, sizeof r);
    return ok;
}

template <int N>
bool tableMulSecretTwoT(const Curve& c, Aff& r0, const Table& t0, const Num& k0, Aff& r1, const Table& t1,
                        const Num& k1, const Table& t2, const Num& k2)
{
    JacT<N> acc[2];
    acc[0].inf = acc[1].inf = true;
    AffT<N> r[2];
    const bool ok = tableAccumulateSecretT<N>(c, acc[0], t0, k0) && tableAccumulateSecretT<N>(c, acc[1], t1, k1) &&
                    tableAccumulateSecretT<N>(c, acc[1], t2, k2) && jacToAffSecretT<N>(c, r, acc, 2);
    if (ok) {
        storeAff<N>(c, r0, r[0]);
        storeAff<N>(c, r1, r[1]);
    }
    OPENSSL_cleanse(acc, sizeof acc);
    OPENSSL_cleanse(r, sizeof r);
    return ok;
}

template <int N>
bool tableMulSecretEqualsT(const Curve& c, const Table& t, const Num& k, const Aff& expected)
{
    JacT<N> acc;
    acc.inf = true;
    if (expected.inf || !tableAccumulateSecretT<N>(c, acc, t, k) || acc.inf) return false;
    // X = x Z^2 and Y = y Z^3: no inversion.
    Limb z2[N], z3[N], a[N], b[N];
    sqrT<N>(c, z2, acc.Z);
    mulT<N>(c, z3, z2, acc.Z);
    mulT<N>(c, a, expected.x.v, z2);
    mulT<N>(c, b, expected.y.v, z3);
    Limb diff = 0;
    for (int i = 0; i < N; ++i) diff |= (a[i] ^ acc.X[i]) | (b[i] ^ acc.Y[i]);
    OPENSSL_cleanse(&acc, sizeof acc);
    return diff == 0;
}

// Entry i is the double of entry i - 1 = (x, y) exactly when entry i = (x', y') lies on the curve,
// (x', -y') lies on the tangent at (x, y), that is (y' + y) 2y = 3x^2 (x - x'), and x' != x: the
// tangent meets the curve only at (x, y) and at -2(x, y). No inversion is needed, and x'^2 serves
// both the curve equation of entry i and the slope at entry i for the next one.
template <int N>
bool tableCheckT(const Curve& c, const Table& t, const Aff& P)
{
    if (P.inf || t.count <= 0 || t.x.size() < std::size_t(t.count) || t.y.size() < std::size_t(t.count)) return false;
    if (!eqT<N>(t.x[0].v, P.x.v) || !eqT<N>(t.y[0].v, P.y.v)) return false;
    Limb sq[N], M[N], lhs[N], rhs[N], u[N];
    sqrT<N>(c, sq, P.x.v);
    for (int i = 1; i < t.count; ++i) {
        const Limb* x = t.x[i - 1].v;
        const Limb* y = t.y[i - 1].v;
        const Limb* x2 = t.x[i].v;
        const Limb* y2 = t.y[i].v;
        if (eqT<N>(x, x2)) return false;
        addT<N>(c, M, sq, sq);
        addT<N>(c, M, M, sq);  // 3 x^2
        addT<N>(c, u, y2, y);
        addT<N>(c, lhs, y, y);
        mulT<N>(c, lhs, lhs, u);
        subT<N>(c, u, x, x2);
        mulT<N>(c, rhs, M, u);
        if (!eqT<N>(lhs, rhs)) return false;
        sqrT<N>(c, sq, x2);
        mulT<N>(c, rhs, sq, x2);
        addT<N>(c, rhs, rhs, c.one.v);
        sqrT<N>(c, lhs, y2);
        if (!eqT<N>(lhs, rhs)) return false;
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// Miller loop

// Evaluation point with Fp2 coordinates.
template <int N>
struct QPt {
    F2<N> x, y;
};

// Inside the Miller loop Fp2 is written on the basis {1, zeta} (zeta^2 = -1 - zeta): a distorted
// point (zeta x, y) then has one zero coordinate part in x and in y, which saves a product in every
// line value. The accumulator goes back to the basis {1, i} before the final exponentiation.
template <int N>
inline void z2Mul(const Curve& c, F2<N>& r, const F2<N>& a, const F2<N>& b)
{
    Limb t0[N], t1[N], s1[N], s2[N];
    mulT<N>(c, t0, a.re, b.re);
    mulT<N>(c, t1, a.im, b.im);
    addT<N>(c, s1, a.re, a.im);
    addT<N>(c, s2, b.re, b.im);
    mulT<N>(c, s1, s1, s2);
    subT<N>(c, r.re, t0, t1);
    subT<N>(c, s1, s1, t0);
    subT<N>(c, s1, s1, t1);
    subT<N>(c, r.im, s1, t1);
}

template <int N>
inline void z2Sqr(const Curve& c, F2<N>& r, const F2<N>& a)
{
    Limb s[N], d[N], t[N];
    addT<N>(c, s, a.re, a.im);
    subT<N>(c, d, a.re, a.im);
    addT<N>(c, t, a.re, a.re);
    subT<N>(c, t, t, a.im);
    mulT<N>(c, r.im, a.im, t);  // a1 (2 a0 - a1)
    mulT<N>(c, r.re, s, d);     // a0^2 - a1^2
}

// conj(a0 + a1 zeta) = (a0 - a1) - a1 zeta
template <int N>
inline void z2Conj(const Curve& c, F2<N>& r, const F2<N>& a)
{
    Limb t[N];
    subT<N>(c, t, a.re, a.im);
    negT<N>(c, r.im, a.im);
    std::memcpy(r.re, t, sizeof(Limb) * N);
}

template <int N>
struct MillerState {
    JacT<N> V;
    AffT<N> P;
    QPt<N> Q;    // on the basis {1, zeta}
    bool yReal;  // no zeta part in y
    bool xPure;  // no 1 part in x
    F2<N> vP;    // the vertical line at P evaluated at Q
    // Z^2 of V: every step squares the new Z for its vertical line anyway, and the next step needs
    // exactly that square.
    Limb Z2[N];
};

// a * xQ, cheaper when xQ is a multiple of zeta.
template <int N>
inline void mulByX(const Curve& c, F2<N>& r, const Limb* a, const MillerState<N>& s)
{
    mulT<N>(c, r.im, a, s.Q.x.im);
    if (s.xPure) {
        std::memset(r.re, 0, sizeof(Limb) * N);
    } else {
        mulT<N>(c, r.re, a, s.Q.x.re);
    }
}

// a * yQ, cheaper when yQ lies in Fp.
template <int N>
inline void mulByY(const Curve& c, F2<N>& r, const Limb* a, const MillerState<N>& s)
{
    mulT<N>(c, r.re, a, s.Q.y.re);
    if (s.yReal) {
        std::memset(r.im, 0, sizeof(Limb) * N);
    } else {
        mulT<N>(c, r.im, a, s.Q.y.im);
    }
}

// Doubling step: returns the tangent line value (into l) and the vertical at 2V (into v).
// Both are scaled by non-zero Fp factors, which the final exponentiation removes.
template <int N>
bool millerDouble(const Curve& c, MillerState<N>& s, F2<N>& l, F2<N>& v)
{
    JacT<N>& V = s.V;
    if (V.inf || isZeroT<N>(V.Y)) return false;
    Limb X2[N], Y2[N], M[N], A[N], B[N], C[N], T[N], t[N], Zn[N];
    const Limb* Z2 = s.Z2;
    sqrT<N>(c, X2, V.X);
    sqrT<N>(c, Y2, V.Y);
    addT<N>(c, M, X2, X2);
    addT<N>(c, M, M, X2);  // 3X^2
    mulT<N>(c, Zn, V.Y, V.Z);
    addT<N>(c, Zn, Zn, Zn);  // Z' = 2YZ
    mulT<N>(c, A, Zn, Z2);   // 2 Y Z^3
    mulT<N>(c, B, M, Z2);    // 3 X^2 Z^2
    mulT<N>(c, C, M, V.X);   // 3 X^3
    subT<N>(c, C, C, Y2);
    subT<N>(c, C, C, Y2);  // 3X^3 - 2Y^2
    // l = A yQ - B xQ + C
    F2<N> ay, bx;
    mulByY<N>(c, ay, A, s);
    mulByX<N>(c, bx, B, s);
    subT<N>(c, l.re, ay.re, bx.re);
    addT<N>(c, l.re, l.re, C);
    subT<N>(c, l.im, ay.im, bx.im);
    // The doubling itself.
    mulT<N>(c, T, V.X, Y2);
    addT<N>(c, T, T, T);
    addT<N>(c, T, T, T);  // 4 X Y^2
    sqrT<N>(c, V.X, M);
    subT<N>(c, V.X, V.X, T);
    subT<N>(c, V.X, V.X, T);
    sqrT<N>(c, Y2, Y2);
    addT<N>(c, Y2, Y2, Y2);
    addT<N>(c, Y2, Y2, Y2);
    addT<N>(c, Y2, Y2, Y2);  // 8 Y^4
    subT<N>(c, t, T, V.X);
    mulT<N>(c, V.Y, M, t);
    subT<N>(c, V.Y, V.Y, Y2);
    std::memcpy(V.Z, Zn, sizeof(Limb) * N);
    // v = xQ Z'^2 - X'
    sqrT<N>(c, s.Z2, Zn);
    mulByX<N>(c, v, s.Z2, s);
    subT<N>(c, v.re, v.re, V.X);
    return true;
}

// Addition step V + R (R = P or -P): the chord line and the vertical at the sum.
template <int N>
bool millerAdd(const Curve& c, MillerState<N>& s, const AffT<N>& R, F2<N>& l, F2<N>& v)
{
    JacT<N>& V = s.V;
    if (V.inf) return false;
    Limb U2[N], S2[N], H[N], r[N], H2[N], H3[N], XH2[N], t[N];
    mulT<N>(c, U2, R.x, s.Z2);
    mulT<N>(c, S2, R.y, s.Z2);
    mulT<N>(c, S2, S2, V.Z);
    subT<N>(c, H, U2, V.X);
    subT<N>(c, r, S2, V.Y);
    if (isZeroT<N>(H)) return false;
    mulT<N>(c, V.Z, V.Z, H);  // Z3
    // l = Z3 (yQ - yR) - r (xQ - xR)
    F2<N> a, b;
    mulByY<N>(c, a, V.Z, s);
    mulByX<N>(c, b, r, s);
    subT<N>(c, l.re, a.re, b.re);
    subT<N>(c, l.im, a.im, b.im);
    mulT<N>(c, t, r, R.x);
    addT<N>(c, l.re, l.re, t);
    mulT<N>(c, t, V.Z, R.y);
    subT<N>(c, l.re, l.re, t);
    // Point addition.
    sqrT<N>(c, H2, H);
    mulT<N>(c, H3, H2, H);
    mulT<N>(c, XH2, V.X, H2);
    sqrT<N>(c, t, r);
    subT<N>(c, t, t, H3);
    subT<N>(c, t, t, XH2);
    subT<N>(c, V.X, t, XH2);
    subT<N>(c, t, XH2, V.X);
    mulT<N>(c, t, t, r);
    mulT<N>(c, H3, H3, V.Y);
    subT<N>(c, V.Y, t, H3);
    // v = xQ Z3^2 - X3
    sqrT<N>(c, s.Z2, V.Z);
    mulByX<N>(c, v, s.Z2, s);
    subT<N>(c, v.re, v.re, V.X);
    return true;
}

template <int N>
void millerInit(const Curve& c, MillerState<N>& s, const Aff& P, const Aff2& Q)
{
    loadAff<N>(s.P, P);
    jacFromAff<N>(c, s.V, s.P);
    std::memcpy(s.Z2, c.one.v, sizeof(Limb) * N);
    // w = wr + wi i = (wr - wi Re(zeta)/Im(zeta)) + (wi / Im(zeta)) zeta
    auto toZeta = [&](F2<N>& r, const Fe2& w) {
        Limb t[N];
        mulT<N>(c, t, w.im.v, c.zetaRatio.v);
        subT<N>(c, r.re, w.re.v, t);
        mulT<N>(c, r.im, w.im.v, c.zetaImInv.v);
    };
    toZeta(s.Q.x, Q.x);
    toZeta(s.Q.y, Q.y);
    s.yReal = isZeroT<N>(s.Q.y.im);
    s.xPure = isZeroT<N>(s.Q.x.re);
    s.vP = s.Q.x;
    subT<N>(c, s.vP.re, s.vP.re, s.P.x);
}

// f * l * conj(v): dividing by a vertical value v is the same as multiplying by its conjugate once
// the final exponentiation has removed the factor v conj(v), which lies in Fp.
template <int N>
inline void mulLine(const Curve& c, F2<N>& f, const F2<N>& l, const F2<N>& v)
{
    F2<N> vc, lv;
    z2Conj<N>(c, vc, v);
    z2Mul<N>(c, lv, l, vc);
    z2Mul<N>(c, f, f, lv);
}

// The Miller loop over the NAF of q for one or two pairs, into one accumulator f.
template <int N>
int millerT(const Curve& c, F2<N>& f, MillerState<N>* st, int pairs, StepFn step, void* arg, bool single)
{
    auto callStep = [&]() { return step ? step(arg) : 0; };
    int rc = callStep();
    if (rc) return rc;
    const std::vector<signed char>& naf = c.qNaf;
    int top = static_cast<int>(naf.size()) - 1;
    while (top > 0 && naf[top] == 0) --top;
    // The middle digit of the Solinas form, where the original loop pauses.
    int mid = -1;
    for (int i = top - 1; i > 0; --i) {
        if (naf[i] != 0) mid = i;
    }
    // The single loop reports before its first and its second doubling run; the shared loop only
    // before the first, and only when there is a middle digit.
    if (single || mid > 0) {
        rc = callStep();
        if (rc) return rc;
    }
    f2One<N>(c, f);
    F2<N> l, v;
    for (int i = top - 1; i >= 0; --i) {
        z2Sqr<N>(c, f, f);
        for (int k = 0; k < pairs; ++k) {
            if (!millerDouble<N>(c, st[k], l, v)) return 17;
            mulLine<N>(c, f, l, v);
        }
        if (naf[i] == 0) continue;
        if (i == 0) {
            // V = -digit * P: the line to O is the vertical at P. A subtracted P also divides by v_P,
            // and v_P / v_P leaves nothing.
            if (naf[0] > 0) {
                for (int k = 0; k < pairs; ++k) z2Mul<N>(c, f, f, st[k].vP);
            }
            break;
        }
        for (int k = 0; k < pairs; ++k) {
            AffT<N> R = st[k].P;
            if (naf[i] < 0) negT<N>(c, R.y, R.y);
            if (!millerAdd<N>(c, st[k], R, l, v)) return 17;
            mulLine<N>(c, f, l, v);
            if (naf[i] < 0) {
                F2<N> vc;
                z2Conj<N>(c, vc, st[k].vP);
                z2Mul<N>(c, f, f, vc);
            }
        }
        if (single && mid > 0 && i == mid) {
            rc = callStep();
            if (rc) return rc;
        }
    }
    if (single) {
        rc = callStep();
        if (rc) return rc;
    }
    // Back to the basis {1, i}: f0 + f1 zeta = (f0 + f1 Re(zeta)) + (f1 Im(zeta)) i.
    Limb t[N];
    mulT<N>(c, t, f.im, c.zetaRe.v);
    addT<N>(c, f.re, f.re, t);
    mulT<N>(c, f.im, f.im, c.zetaIm.v);
    return callStep();
}

// f raised to (p^2 - 1) / q: first the power p - 1 by conjugation (the Frobenius map), then the
// cofactor power (p + 1) / q.
template <int N>
int finalExpT(const Curve& c, F2<N>& out, const F2<N>& g, bool secret = true)
{
    Limb nrm[N], t[N];
    sqrT<N>(c, nrm, g.re);
    sqrT<N>(c, t, g.im);
    addT<N>(c, nrm, nrm, t);
    if (isZeroT<N>(nrm)) return 17;
    // The norm comes from the private point in every decryption: inverted in constant time, unless
    // both points are public.
    if (secret)
        invSecretT<N>(c, nrm, nrm);
    else
        invT<N>(c, nrm, nrm);
    F2<N> h = g;
    negT<N>(c, h.im, h.im);
    f2Sqr<N>(c, h, h);
    mulT<N>(c, h.re, h.re, nrm);
    mulT<N>(c, h.im, h.im, nrm);  // g^(p-1) = conj(g)^2 / N(g)
    f2PowT<N>(c, out, h, c.cof);
    return 0;
}

template <int N>
int pairingT(const Curve& c, Fe2& out, const Aff& P, const Aff2& Q, StepFn step, void* arg, bool secret)
{
    if (P.inf || Q.inf) return 17;
    MillerState<N> s;
    millerInit<N>(c, s, P, Q);
    F2<N> f, r;
    int rc = millerT<N>(c, f, &s, 1, step, arg, true);
    if (rc) return rc;
    rc = finalExpT<N>(c, r, f, secret);
    if (rc) return rc;
    f2Store<N>(out, r);
    return 0;
}

template <int N>
int pairingPairT(const Curve& c, Fe2& out, const Aff& P1, const Aff2& Q1, const Aff& P2, const Aff2& Q2, StepFn step,
                 void* arg)
{
    if (P1.inf || Q1.inf || P2.inf || Q2.inf) return 17;
    MillerState<N> s[2];
    millerInit<N>(c, s[0], P1, Q1);
    millerInit<N>(c, s[1], P2, Q2);
    F2<N> f, r;
    int rc = millerT<N>(c, f, s, 2, step, arg, false);
    if (rc) return rc;
    rc = finalExpT<N>(c, r, f);
    if (rc) return rc;
    f2Store<N>(out, r);
    return 0;
}

}  // namespace

// Montgomery arithmetic works with any R = 2^(64 n) above p, so the limb count is rounded up to
// one of four instantiations; this keeps the code size (and compile time) of the templates small.
#define IBEFAST_DISPATCH(fn, ...)       \
    switch (c.n) {                      \
        case 2:                         \
            return fn<2>(__VA_ARGS__);  \
        case 4:                         \
            return fn<4>(__VA_ARGS__);  \
        case 8:                         \
            return fn<8>(__VA_ARGS__);  \
        default:                        \
            return fn<16>(__VA_ARGS__); \
    }

// ---------------------------------------------------------------------------------------------
// Plain integers

void forcePortable(bool force)
{
    gForcePortable = force;
}

Num numFromBytes(const std::uint8_t* be, std::size_t len)
{
    Num r;
    r.w.assign((len + 7) / 8, 0);
    for (std::size_t i = 0; i < len; ++i) {
        std::size_t pos = len - 1 - i;  // byte index from the least significant end
        r.w[pos / 8] |= static_cast<Limb>(be[i]) << (8 * (pos % 8));
    }
    numTrim(r);
    return r;
}

bool numToBytes(const Num& n, std::uint8_t* out, std::size_t len)
{
    if (static_cast<std::size_t>((n.bits + 7) / 8) > len) return false;
    for (std::size_t i = 0; i < len; ++i) {
        std::size_t pos = len - 1 - i;
        out[i] = pos / 8 < n.w.size() ? static_cast<std::uint8_t>(n.w[pos / 8] >> (8 * (pos % 8))) : 0;
    }
    return true;
}

int numCompare(const Num& a, const Num& b)
{
    if (a.bits != b.bits) return a.bits < b.bits ? -1 : 1;
    for (std::size_t i = a.w.size(); i-- > 0;) {
        if (a.w[i] != b.w[i]) return a.w[i] < b.w[i] ? -1 : 1;
    }
    return 0;
}

namespace {
// a + b or a - b over m's limb count, then m subtracted or added back where the first step left the
// range; the result's limbs are copied out through masks.
bool numModAddSubSecret(Num& r, const Num& a, const Num& b, const Num& m, bool add)
{
    if (m.isZero() || numCompare(a, m) >= 0 || numCompare(b, m) >= 0) return false;
    const std::size_t n = m.w.size();
    std::vector<Limb> x(n, 0), y(n, 0), t(n), u(n);
    std::copy(a.w.begin(), a.w.end(), x.begin());
    std::copy(b.w.begin(), b.w.end(), y.begin());
    Limb flow = 0;  // carry of a + b, or borrow of a - b
    for (std::size_t i = 0; i < n; ++i) {
        const u128 v = add ? static_cast<u128>(x[i]) + y[i] + flow : static_cast<u128>(x[i]) - y[i] - flow;
        t[i] = static_cast<Limb>(v);
        flow = static_cast<Limb>(v >> 64) & 1u;
    }
    // u = t - m after a sum, t + m after a difference.
    Limb flow2 = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const u128 v = add ? static_cast<u128>(t[i]) - m.w[i] - flow2 : static_cast<u128>(t[i]) + m.w[i] + flow2;
        u[i] = static_cast<Limb>(v);
        flow2 = static_cast<Limb>(v >> 64) & 1u;
    }
    // A sum keeps t when it is below m (no carry, and t - m borrowed); a difference takes u when a - b
    // borrowed.
    const Limb takeU = add ? 0 - (flow | (flow2 ^ 1)) : 0 - flow;
    r.w.assign(n, 0);
    for (std::size_t i = 0; i < n; ++i) r.w[i] = (u[i] & takeU) | (t[i] & ~takeU);
    OPENSSL_cleanse(x.data(), n * sizeof(Limb));
    OPENSSL_cleanse(y.data(), n * sizeof(Limb));
    OPENSSL_cleanse(t.data(), n * sizeof(Limb));
    OPENSSL_cleanse(u.data(), n * sizeof(Limb));
    numTrim(r);
    return true;
}
}  // namespace

bool numModAddSecret(Num& r, const Num& a, const Num& b, const Num& m)
{
    return numModAddSubSecret(r, a, b, m, true);
}

bool numModSubSecret(Num& r, const Num& a, const Num& b, const Num& m)
{
    return numModAddSubSecret(r, a, b, m, false);
}

std::vector<signed char> numNaf(const Num& k)
{
    const int bits = k.bits == 0 ? 1 : k.bits;
    std::vector<signed char> d(bits + 1, 0);
    int carry = 0;
    for (int i = 0; i <= bits; ++i) {
        int a = k.bit(i), nx = k.bit(i + 1);
        int sum = a + carry + nx;
        d[i] = static_cast<signed char>(a + carry - 2 * (sum / 2));
        carry = sum / 2;
    }
    return d;
}

// ---------------------------------------------------------------------------------------------
// Field set-up and thin wrappers

namespace {
template <int N>
void setupT(Curve& c)
{
    // R mod p by doubling 1 (in plain form) 64 N times, then R^2 mod p by 64 N more doublings.
    Limb x[N] = {};
    x[0] = 1;
    for (int i = 0; i < 64 * N; ++i) addT<N>(c, x, x, x);
    std::memcpy(c.one.v, x, sizeof(Limb) * N);
    for (int i = 0; i < 64 * N; ++i) addT<N>(c, x, x, x);
    std::memcpy(c.r2.v, x, sizeof(Limb) * N);
    mulT<N>(c, c.r3.v, c.r2.v, c.r2.v);
}
template <int N>
bool fromNumT(const Curve& c, Fe& r, const Num& v)
{
    if (numCompare(v, c.pNum) >= 0) return false;
    Limb t[N] = {};
    for (int i = 0; i < N && i < static_cast<int>(v.w.size()); ++i) t[i] = v.w[i];
    std::memset(&r, 0, sizeof(r));
    mulT<N>(c, r.v, t, c.r2.v);
    return true;
}
template <int N>
Num toNumT(const Curve& c, const Fe& a)
{
    Limb one[N] = {};
    one[0] = 1;
    Num r;
    r.w.assign(N, 0);
    mulT<N>(c, r.w.data(), a.v, one);
    numTrim(r);
    return r;
}
template <int N>
void addW(const Curve& c, Fe& r, const Fe& a, const Fe& b)
{
    addT<N>(c, r.v, a.v, b.v);
}
template <int N>
void subW(const Curve& c, Fe& r, const Fe& a, const Fe& b)
{
    subT<N>(c, r.v, a.v, b.v);
}
template <int N>
void negW(const Curve& c, Fe& r, const Fe& a)
{
    negT<N>(c, r.v, a.v);
}
template <int N>
void mulW(const Curve& c, Fe& r, const Fe& a, const Fe& b)
{
    mulT<N>(c, r.v, a.v, b.v);
}
template <int N>
void sqrW(const Curve& c, Fe& r, const Fe& a)
{
    sqrT<N>(c, r.v, a.v);
}
template <int N>
void powW(const Curve& c, Fe& r, const Fe& a, const Num& e)
{
    powT<N>(c, r.v, a.v, e);
}
template <int N>
bool zeroW(const Fe& a)
{
    return isZeroT<N>(a.v);
}
template <int N>
bool eqW(const Fe& a, const Fe& b)
{
    return eqT<N>(a.v, b.v);
}
template <int N>
void fe2MulW(const Curve& c, Fe2& r, const Fe2& a, const Fe2& b)
{
    F2<N> x, y, z;
    f2Load<N>(x, a);
    f2Load<N>(y, b);
    f2Mul<N>(c, z, x, y);
    f2Store<N>(r, z);
}
template <int N>
void fe2PowW(const Curve& c, Fe2& r, const Fe2& b, const Num& e)
{
    F2<N> x, z;
    f2Load<N>(x, b);
    f2PowT<N>(c, z, x, e);
    f2Store<N>(r, z);
}
}  // namespace

bool curveSetup(Curve& c, const Num& p, const Num& q, const Num& cof)
{
    if (p.bits < 3 || !p.bit(0) || p.bits > 64 * kMaxLimbs) return false;
    c = Curve{};
    const int limbs = (p.bits + 63) / 64;
    c.n = limbs <= 2 ? 2 : (limbs <= 4 ? 4 : (limbs <= 8 ? 8 : 16));
    c.pbits = p.bits;
    c.pbytes = static_cast<std::size_t>((p.bits + 7) / 8);
    for (int i = 0; i < limbs; ++i) c.p[i] = p.w[i];
    Limb inv = 1;
    for (int i = 0; i < 7; ++i) inv *= 2 - c.p[0] * inv;
    c.pinv = 0 - inv;
    divsteps::toLimbs62<kMaxLimbs>(c.p62, c.p);
    c.pinv62 = inv & divsteps::kMask62;
    c.pNum = p;
    c.sqrtExp = numShiftRight(numAddSmall(p, 1), 2);
    c.cubeExp = numDivSmall(numSubSmall(numShiftLeft1(p), 1), 3);
    c.q = q;
    c.cof = cof;
    c.qNaf = numNaf(q);
#ifdef IBEFAST_HAVE_ADX_KERNEL
    c.adx8 = kHaveAdx && c.n == 8 && c.p[7] != ~Limb(0);
#endif
    switch (c.n) {
        case 2:
            setupT<2>(c);
            break;
        case 4:
            setupT<4>(c);
            break;
        case 8:
            setupT<8>(c);
            break;
        default:
            setupT<16>(c);
            break;
    }
    // zeta = -1/2 - (sqrt(3)/2) i, a primitive cube root of unity.
    Fe two{}, three{}, half{}, s3{};
    feAdd(c, two, c.one, c.one);
    feAdd(c, three, two, c.one);
    feInv(c, half, two);
    feNeg(c, c.zetaRe, half);
    fePow(c, s3, three, c.sqrtExp);
    feMul(c, c.zetaIm, s3, c.zetaRe);
    feInv(c, c.zetaImInv, c.zetaIm);
    feMul(c, c.zetaRatio, c.zetaRe, c.zetaImInv);
    return true;
}

bool feFromNum(const Curve& c, Fe& r, const Num& v){IBEFAST_DISPATCH(fromNumT, c, r, v)} Num
    feToNum(const Curve& c, const Fe& a)
{
    IBEFAST_DISPATCH(toNumT, c, a)
}

bool feFromBytes(const Curve& c, Fe& r, const std::uint8_t* be, std::size_t len)
{
    return feFromNum(c, r, numFromBytes(be, len));
}

void feToBytes(const Curve& c, const Fe& a, std::uint8_t* out, std::size_t len)
{
    numToBytes(feToNum(c, a), out, len);
}

bool feIsZero(const Curve& c, const Fe& a)
{
    IBEFAST_DISPATCH(zeroW, a)
}
bool feEqual(const Curve& c, const Fe& a, const Fe& b)
{
    IBEFAST_DISPATCH(eqW, a, b)
}
void feAdd(const Curve& c, Fe& r, const Fe& a, const Fe& b)
{
    IBEFAST_DISPATCH(addW, c, r, a, b)
}
void feSub(const Curve& c, Fe& r, const Fe& a, const Fe& b)
{
    IBEFAST_DISPATCH(subW, c, r, a, b)
}
void feNeg(const Curve& c, Fe& r, const Fe& a)
{
    IBEFAST_DISPATCH(negW, c, r, a)
}
void feMul(const Curve& c, Fe& r, const Fe& a, const Fe& b)
{
    IBEFAST_DISPATCH(mulW, c, r, a, b)
}
void feSqr(const Curve& c, Fe& r, const Fe& a)
{
    IBEFAST_DISPATCH(sqrW, c, r, a)
}
void fePow(const Curve& c, Fe& r, const Fe& a, const Num& e)
{
    IBEFAST_DISPATCH(powW, c, r, a, e)
}
namespace {
template <int N>
void invW(const Curve& c, Fe& r, const Fe& a)
{
    invT<N>(c, r.v, a.v);
}
}  // namespace
void feInv(const Curve& c, Fe& r, const Fe& a)
{
    IBEFAST_DISPATCH(invW, c, r, a)
}

bool feSqrt(const Curve& c, Fe& r, const Fe& a)
{
    Fe t, t2;
    fePow(c, t, a, c.sqrtExp);
    feMul(c, t2, t, t);
    if (!feEqual(c, t2, a)) return false;
    r = t;
    return true;
}

void feCubeRoot(const Curve& c, Fe& r, const Fe& a)
{
    fePow(c, r, a, c.cubeExp);
}

bool feIsOdd(const Curve& c, const Fe& a)
{
    return feToNum(c, a).bit(0);
}

void fe2Mul(const Curve& c, Fe2& r, const Fe2& a, const Fe2& b)
{
    IBEFAST_DISPATCH(fe2MulW, c, r, a, b)
}
void fe2Pow(const Curve& c, Fe2& r, const Fe2& b, const Num& e)
{
    IBEFAST_DISPATCH(fe2PowW, c, r, b, e)
}
namespace {
template <int N>
void fe2PowSecretW(const Curve& c, Fe2& r, const Fe2& b, const Num& e, int bits)
{
    F2<N> x, z;
    f2Load<N>(x, b);
    f2PowSecretT<N>(c, z, x, e, bits);
    f2Store<N>(r, z);
    OPENSSL_cleanse(&z, sizeof z);
}
template <int N>
void invSecretW(const Curve& c, Fe& r, const Fe& a)
{
    invSecretT<N>(c, r.v, a.v);
}
}  // namespace
void fe2PowSecret(const Curve& c, Fe2& r, const Fe2& b, const Num& e, int bits)
{
    IBEFAST_DISPATCH(fe2PowSecretW, c, r, b, e, bits)
}
void feInvSecret(const Curve& c, Fe& r, const Fe& a)
{
    IBEFAST_DISPATCH(invSecretW, c, r, a)
}
bool fe2Equal(const Curve& c, const Fe2& a, const Fe2& b)
{
    return feEqual(c, a.re, b.re) && feEqual(c, a.im, b.im);
}
void fe2SetOne(const Curve& c, Fe2& r)
{
    std::memset(&r, 0, sizeof(r));
    r.re = c.one;
}
bool fe2IsOne(const Curve& c, const Fe2& a)
{
    return feEqual(c, a.re, c.one) && feIsZero(c, a.im);
}

bool onCurve(const Curve& c, const Aff& P)
{
    if (P.inf) return false;
    Fe y2, x3;
    feMul(c, y2, P.y, P.y);
    feMul(c, x3, P.x, P.x);
    feMul(c, x3, x3, P.x);
    feAdd(c, x3, x3, c.one);
    return feEqual(c, y2, x3);
}

void negate(const Curve& c, Aff& r, const Aff& P)
{
    r = P;
    if (!P.inf) feNeg(c, r.y, P.y);
}

void distort(const Curve& c, Aff2& r, const Aff& P)
{
    std::memset(&r, 0, sizeof(r));
    r.inf = P.inf;
    feMul(c, r.x.re, c.zetaRe, P.x);
    feMul(c, r.x.im, c.zetaIm, P.x);
    r.y.re = P.y;
}

void affAdd(const Curve& c, Aff& r, const Aff& A, const Aff& B)
{
    if (A.inf) {
        r = B;
        return;
    }
    if (B.inf) {
        r = A;
        return;
    }
    Fe lam, num, den, t;
    if (feEqual(c, A.x, B.x)) {
        if (!feEqual(c, A.y, B.y) || feIsZero(c, A.y)) {
            std::memset(&r, 0, sizeof(r));
            r.y = c.one;
            r.inf = true;
            return;
        }
        feMul(c, num, A.x, A.x);
        feAdd(c, t, num, num);
        feAdd(c, num, t, num);
        feAdd(c, den, A.y, A.y);
    } else {
        feSub(c, num, B.y, A.y);
        feSub(c, den, B.x, A.x);
    }
    feInv(c, den, den);
    feMul(c, lam, num, den);
    Aff out{};
    feMul(c, out.x, lam, lam);
    feSub(c, out.x, out.x, A.x);
    feSub(c, out.x, out.x, B.x);
    feSub(c, t, A.x, out.x);
    feMul(c, out.y, lam, t);
    feSub(c, out.y, out.y, A.y);
    out.inf = false;
    r = out;
}

namespace {
template <int N>
void loadJac(JacT<N>& r, const ::ibefast::Jac& a)
{
    std::memcpy(r.X, a.X.v, sizeof(Limb) * N);
    std::memcpy(r.Y, a.Y.v, sizeof(Limb) * N);
    std::memcpy(r.Z, a.Z.v, sizeof(Limb) * N);
    r.inf = a.inf;
}
template <int N>
void storeJac(::ibefast::Jac& r, const JacT<N>& a)
{
    std::memset(&r, 0, sizeof(r));
    std::memcpy(r.X.v, a.X, sizeof(Limb) * N);
    std::memcpy(r.Y.v, a.Y, sizeof(Limb) * N);
    std::memcpy(r.Z.v, a.Z, sizeof(Limb) * N);
    r.inf = a.inf;
}
template <int N>
void jacFromAffW(const Curve& c, ::ibefast::Jac& r, const Aff& a)
{
    AffT<N> t;
    loadAff<N>(t, a);
    JacT<N> j;
    jacFromAff<N>(c, j, t);
    storeJac<N>(r, j);
}
template <int N>
void jacDoubleW(const Curve& c, ::ibefast::Jac& v)
{
    JacT<N> j;
    loadJac<N>(j, v);
    jacDouble<N>(c, j);
    storeJac<N>(v, j);
}
template <int N>
void jacAddW(const Curve& c, ::ibefast::Jac& v, const Aff& a)
{
    JacT<N> j;
    loadJac<N>(j, v);
    AffT<N> t;
    loadAff<N>(t, a);
    jacAddAff<N>(c, j, t);
    storeJac<N>(v, j);
}
template <int N>
void jacToAffW(const Curve& c, Aff& r, const ::ibefast::Jac& v)
{
    JacT<N> j;
    loadJac<N>(j, v);
    AffT<N> t;
    jacToAff<N>(c, t, j);
    storeAff<N>(c, r, t);
}
}  // namespace

void jacFromAffine(const Curve& c, ::ibefast::Jac& r, const Aff& a)
{
    IBEFAST_DISPATCH(jacFromAffW, c, r, a)
}
void jacDouble(const Curve& c, ::ibefast::Jac& v)
{
    IBEFAST_DISPATCH(jacDoubleW, c, v)
}
void jacAddAffine(const Curve& c, ::ibefast::Jac& v, const Aff& a)
{
    IBEFAST_DISPATCH(jacAddW, c, v, a)
}
void jacToAffine(const Curve& c, Aff& r, const ::ibefast::Jac& v)
{
    IBEFAST_DISPATCH(jacToAffW, c, r, v)
}

void scalarMul(const Curve& c, Aff& r, const Aff& P, const Num& k)
{
    IBEFAST_DISPATCH(scalarMulT, c, r, P, k)
}
void tableFill(const Curve& c, Table& t, const Aff& P, int count)
{
    IBEFAST_DISPATCH(tableFillT, c, t, P, count)
}
bool tableMul(const Curve& c, Aff& r, const Table& t, const Num& k)
{
    IBEFAST_DISPATCH(tableMulT, c, r, t, k)
}
bool tableCheck(const Curve& c, const Table& t, const Aff& P)
{
    IBEFAST_DISPATCH(tableCheckT, c, t, P)
}
void tablePrepareSecret(const Curve& c, Table& t)
{
    IBEFAST_DISPATCH(tablePrepareSecretT, c, t)
}
bool tableMulSecret(const Curve& c, Aff& r, const Table& t, const Num& k)
{
    IBEFAST_DISPATCH(tableMulSecretT, c, r, t, k)
}
bool tableMulSecretTwo(const Curve& c, Aff& r0, const Table& t0, const Num& k0, Aff& r1, const Table& t1, const Num& k1,
                       const Table& t2, const Num& k2)
{
    IBEFAST_DISPATCH(tableMulSecretTwoT, c, r0, t0, k0, r1, t1, k1, t2, k2)
}
bool tableMulSecretEquals(const Curve& c, const Table& t, const Num& k, const Aff& expected)
{
    IBEFAST_DISPATCH(tableMulSecretEqualsT, c, t, k, expected)
}

int pairing(const Curve& c, Fe2& out, const Aff& P, const Aff2& Q, StepFn step, void* arg)
{
    IBEFAST_DISPATCH(pairingT, c, out, P, Q, step, arg, true)
}
int pairingPublic(const Curve& c, Fe2& out, const Aff& P, const Aff2& Q, StepFn step, void* arg)
{
    IBEFAST_DISPATCH(pairingT, c, out, P, Q, step, arg, false)
}

int pairingPair(const Curve& c, Fe2& out, const Aff& P1, const Aff2& Q1, const Aff& P2, const Aff2& Q2, StepFn step,
                void* arg)
{
    IBEFAST_DISPATCH(pairingPairT, c, out, P1, Q1, P2, Q2, step, arg)
}

}  // namespace ibefast
