// The MP-integer provider over OpenSSL BIGNUM. Scratch space (BN_CTX) is kept per thread and per
// library context under a thread-local key shared by every MP context of that library context.
#include <openssl/bn.h>
#include <openssl/err.h>

#include <cstring>

#include "crypto/api/error.h"
#include "crypto/api/libctx.h"
#include "providers/mpint/opensslbn/bnwrap.h"

// The log macros record this name as the origin of an entry; the tests compare it with the trail,
// so a change here must be made there too.
static constexpr const char* kTarnModule = "providers/mpint/opensslbn/opensslbnwrap";

namespace {

// One per library context that has an MP context; the list is guarded by the toolkit lock.
struct ScratchRecord {
    // Links the list that starts at g_scratchRecords; a library context has at most one record in
    // it.
    ScratchRecord* next;
    TnLibCtx* libCtx;
    // Each thread stores its own BN_CTX under this key. Every MP context of the library context
    // holds a copy of the key in scratchKey.
    TnThreadKey key;
    // Counts the configured MP contexts that use the key. TnMpIntImplOpenSSL raises it,
    // ImplDestroy lowers it, and at 0 the key and the record go.
    uint32_t users;
};
ScratchRecord* g_scratchRecords = nullptr;

// Registered with the thread key as the destructor of its values, so a thread's scratch is
// released without the MP code taking part. BN_CTX_free accepts null.
void ReleaseBnCtx(TnThreadProvider* /*provider*/, void* value)
{
    BN_CTX_free(static_cast<BN_CTX*>(value));
}

TnLibCtx* LibOf(const TnMpIntCtx* ctx)
{
    return ctx->header.libCtx;
}

// Logs against the integer's context (there is no library-context argument at this level).
#define MP_LOG_ORIGIN(integer, status) TARN_LOG_ORIGIN(nullptr, (integer) ? (integer)->ctx : nullptr, (status))

// Classifies the failure of an OpenSSL call whose queue was cleared before it: allocation
// failures are TN_ERROR_MEMORY, everything else the caller's status.
int Classify(int otherwise)
{
    // ERR_peek_error gives the oldest queued error, which belongs to the failed call only because
    // the caller emptied the queue first. With a stale entry left in, an old allocation failure
    // would turn "no inverse" into TN_ERROR_MEMORY. An empty queue gives 0 and so the caller's
    // status.
    unsigned long err = ERR_peek_error();
    int status =
        (err != 0 && ERR_GET_REASON(err) == ERR_GET_REASON(ERR_R_MALLOC_FAILURE)) ? TN_ERROR_MEMORY : otherwise;
    // Leaves the queue empty, so this failure can't be taken for that of a later OpenSSL call on
    // the same thread.
    ERR_clear_error();
    return status;
}

// Fetches the scratch and logs a failure itself, so callers only pass the status on; logging there
// again would add a second entry for one failure.
int ScratchOf(const TnMpInt* integer, BN_CTX** out)
{
    int status = GetBnCtxFromMpCtx(integer->ctx, out);
    if (status != TN_SUCCESS) MP_LOG_ORIGIN(integer, status);
    return status;
}

// Makes an integer with the value zero. Without a context there is nothing to log against, so that
// case returns its status silently; the other operations treat a null integer the same way. Once
// out is known to be valid it is set to null, so a later failure never leaves an old pointer in
// it.
int Create(TnMpIntCtx* ctx, TnMpInt** out)
{
    if (!ctx) return TN_ERROR_NULL_ARG;
    if (!out) {
        TARN_LOG_ORIGIN(nullptr, ctx, TN_ERROR_NULL_ARG);
        return TN_ERROR_NULL_ARG;
    }
    *out = nullptr;
    // The memory comes from the library context's own provider, so Destroy has to return it to
    // that same provider.
    auto* integer = static_cast<TnMpInt*>(TARN_ALLOC_ZERO(LibOf(ctx), sizeof(TnMpInt), TN_MEMORY_KEY_MATERIAL));
    if (!integer) {
        TARN_LOG_ORIGIN(nullptr, ctx, TN_ERROR_MEMORY);
        return TN_ERROR_MEMORY;
    }
    integer->ctx = ctx;
    integer->bn = BN_new();
    // The struct exists by now but has no BIGNUM, so it is given back directly instead of through
    // Destroy.
    if (!integer->bn) {
        TnLibCtx* lib = LibOf(ctx);
        lib->memory->free(integer, lib->memory);
        TARN_LOG_ORIGIN(nullptr, ctx, TN_ERROR_MEMORY);
        return TN_ERROR_MEMORY;
    }
    BN_zero(integer->bn);
    *out = integer;
    return TN_SUCCESS;
}

// Accepts a null handle or an already destroyed integer as success, and nulls the caller's
// pointer, so a second call does nothing. The integer reaches its memory provider through its
// context, so it must be destroyed before that context is.
int Destroy(TnMpInt** integer)
{
    if (!integer || !*integer) return TN_SUCCESS;
    TnMpInt* victim = *integer;
    // Wipes the digits before freeing them, since the value may be a key.
    BN_clear_free(victim->bn);
    TnLibCtx* lib = LibOf(victim->ctx);
    lib->memory->free(victim, lib->memory);
    *integer = nullptr;
    return TN_SUCCESS;
}

// Reads the bytes as a big-endian magnitude; the sign comes separately. The bytes 01 00 with
// negative set give -256. An empty string is refused rather than read as zero, so zero has to be
// passed as one 00 byte.
int OctetStringToMpInt(int negative, const unsigned char* bytes, uint32_t length, TnMpInt* integer)
{
    if (!integer) return TN_ERROR_NULL_ARG;
    if (!bytes) {
        MP_LOG_ORIGIN(integer, TN_ERROR_NULL_ARG);
        return TN_ERROR_NULL_ARG;
    }
    if (length == 0) {
        MP_LOG_ORIGIN(integer, TN_ERROR_INVALID_INPUT_LENGTH);
        return TN_ERROR_INVALID_INPUT_LENGTH;
    }
    if (!BN_bin2bn(bytes, static_cast<int>(length), integer->bn)) {
        MP_LOG_ORIGIN(integer, TN_ERROR_MEMORY);
        return TN_ERROR_MEMORY;
    }
    // Set after the magnitude, because BN_bin2bn replaces the whole value. BN_set_negative leaves
    // a zero positive, so there is no negative zero.
    BN_set_negative(integer->bn, negative ? 1 : 0);
    return TN_SUCCESS;
}

// The callers pass magnitudes of at most 32 bits, which fit a BN_ULONG of either size OpenSSL
// uses.
int SetWord(TnMpInt* integer, uint64_t magnitude, bool negative)
{
    if (!BN_set_word(integer->bn, static_cast<BN_ULONG>(magnitude))) {
        MP_LOG_ORIGIN(integer, TN_ERROR_MEMORY);
        return TN_ERROR_MEMORY;
    }
    BN_set_negative(integer->bn, negative ? 1 : 0);
    return TN_SUCCESS;
}

int IntToMpInt(int isSigned, uint32_t value, TnMpInt* integer)
{
    if (!integer) return TN_ERROR_NULL_ARG;
    if (isSigned) {
        // Reads the 32 bits as signed, then widens before negating: 0x80000000 becomes
        // -2147483648, whose magnitude 2147483648 doesn't fit an int32_t but does fit here.
        int64_t v = static_cast<int32_t>(value);
        return SetWord(integer, static_cast<uint64_t>(v < 0 ? -v : v), v < 0);
    }
    return SetWord(integer, value, false);
}

int UInt32ToMpInt(uint32_t value, TnMpInt* integer)
{
    if (!integer) return TN_ERROR_NULL_ARG;
    return SetWord(integer, value, false);
}

int MpIntToMpInt(const TnMpInt* source, TnMpInt* destination)
{
    if (!source || !destination) return TN_ERROR_NULL_ARG;
    if (!BN_copy(destination->bn, source->bn)) {
        MP_LOG_ORIGIN(destination, TN_ERROR_MEMORY);
        return TN_ERROR_MEMORY;
    }
    return TN_SUCCESS;
}

// Writes the big-endian magnitude and reports the sign apart from it. Callers usually call twice:
// a null buffer counts as size 0 and so returns TN_ERROR_BUFFER_TOO_SMALL, but with the sign and
// the needed length already set. A buffer larger than needed is filled from its start, without
// padding.
int MpIntToOctetString(const TnMpInt* integer, int* outNegative, unsigned char* buffer, uint32_t size,
                       uint32_t* outLength)
{
    if (!integer) return TN_ERROR_NULL_ARG;
    if (!outNegative || !outLength) {
        MP_LOG_ORIGIN(integer, TN_ERROR_NULL_ARG);
        return TN_ERROR_NULL_ARG;
    }
    // BN_num_bytes gives 0 for zero, but zero is written as one 00 byte, so the needed length is
    // at least 1.
    uint32_t needed = BN_is_zero(integer->bn) ? 1u : static_cast<uint32_t>(BN_num_bytes(integer->bn));
    *outNegative = BN_is_negative(integer->bn) ? 1 : 0;
    if (!buffer) size = 0;
    *outLength = needed;
    if (size < needed) {
        MP_LOG_ORIGIN(integer, TN_ERROR_BUFFER_TOO_SMALL);
        return TN_ERROR_BUFFER_TOO_SMALL;
    }
    // BN_bn2bin writes nothing for zero, so this line supplies its single byte. Any other value
    // overwrites it. The size check above guarantees there is room.
    buffer[0] = 0;
    BN_bn2bin(integer->bn, buffer);
    return TN_SUCCESS;
}

// The magnitude when it fits 32 bits. Tested by bit count: the all-ones word is a valid value,
// not an overflow marker.
bool Magnitude32(const BIGNUM* bn, uint32_t* out)
{
    // ffffffff has 32 bits and passes; 100000000 has 33 and is refused.
    if (BN_num_bits(bn) > 32) return false;
    *out = static_cast<uint32_t>(BN_get_word(bn));
    return true;
}

// The signed form accepts magnitudes below 2^31. The unsigned form ignores the sign and returns
// the magnitude, so -5 gives 5; MpIntToUInt32 refuses negative values instead.
int MpIntToInt(const TnMpInt* integer, int isSigned, uint32_t* outValue)
{
    if (!integer) return TN_ERROR_NULL_ARG;
    if (!outValue) {
        MP_LOG_ORIGIN(integer, TN_ERROR_NULL_ARG);
        return TN_ERROR_NULL_ARG;
    }
    uint32_t magnitude = 0;
    if (!Magnitude32(integer->bn, &magnitude) || (isSigned && magnitude >= 0x80000000u)) {
        MP_LOG_ORIGIN(integer, TN_ERROR_MP_INT_RANGE);
        return TN_ERROR_MP_INT_RANGE;
    }
    // The range check keeps the magnitude at 7fffffff or less, so neither the cast nor the
    // negation can overflow. For -1 the result is the bit pattern ffffffff.
    if (isSigned && BN_is_negative(integer->bn))
        *outValue = static_cast<uint32_t>(-static_cast<int32_t>(magnitude));
    else
        *outValue = magnitude;
    return TN_SUCCESS;
}

int MpIntToUInt32(const TnMpInt* integer, uint32_t* outValue)
{
    if (!integer) return TN_ERROR_NULL_ARG;
    if (!outValue) {
        MP_LOG_ORIGIN(integer, TN_ERROR_NULL_ARG);
        return TN_ERROR_NULL_ARG;
    }
    uint32_t magnitude = 0;
    if (BN_is_negative(integer->bn) || !Magnitude32(integer->bn, &magnitude)) {
        MP_LOG_ORIGIN(integer, TN_ERROR_MP_INT_RANGE);
        return TN_ERROR_MP_INT_RANGE;
    }
    *outValue = magnitude;
    return TN_SUCCESS;
}

// Packs parity and sign into one number: zero has its own class, and a negative value gets the
// negated class of its magnitude, so -3 gives -TN_MP_ODD.
int EvenOddZeroPositiveNegative(const TnMpInt* integer, int* outClass)
{
    if (!integer) return TN_ERROR_NULL_ARG;
    if (!outClass) {
        MP_LOG_ORIGIN(integer, TN_ERROR_NULL_ARG);
        return TN_ERROR_NULL_ARG;
    }
    if (BN_is_zero(integer->bn)) {
        *outClass = TN_MP_ZERO;
        return TN_SUCCESS;
    }
    int c = BN_is_odd(integer->bn) ? TN_MP_ODD : TN_MP_EVEN;
    *outClass = BN_is_negative(integer->bn) ? -c : c;
    return TN_SUCCESS;
}

// Compares with the sign, so -5 is below 3, and reduces the answer to exactly -1, 0 or 1.
int Compare(const TnMpInt* a, const TnMpInt* b, int* outResult)
{
    if (!a || !b) return TN_ERROR_NULL_ARG;
    if (!outResult) {
        MP_LOG_ORIGIN(a, TN_ERROR_NULL_ARG);
        return TN_ERROR_NULL_ARG;
    }
    int c = BN_cmp(a->bn, b->bn);
    *outResult = c < 0 ? -1 : (c > 0 ? 1 : 0);
    return TN_SUCCESS;
}

int SetBit(TnMpInt* integer, uint32_t bit, int value)
{
    if (!integer) return TN_ERROR_NULL_ARG;
    // OpenSSL takes bit numbers as int, so a larger one would turn negative in the cast below.
    if (bit > 0x7FFFFFFFu) {
        MP_LOG_ORIGIN(integer, TN_ERROR_INVALID_INPUT);
        return TN_ERROR_INVALID_INPUT;
    }
    int n = static_cast<int>(bit);
    if (value) {
        // BN_set_bit grows the number when the bit lies above its top, which is why setting can
        // run out of memory.
        if (!BN_set_bit(integer->bn, n)) {
            MP_LOG_ORIGIN(integer, TN_ERROR_MEMORY);
            return TN_ERROR_MEMORY;
        }
    } else if (n < BN_num_bits(integer->bn)) {
        // Reached only for bits inside the number: BN_clear_bit reports an error for one beyond
        // its words, while here clearing a bit that is already 0 succeeds.
        BN_clear_bit(integer->bn, n);
    }
    return TN_SUCCESS;
}

// Counts zero as one bit long, in step with the single byte MpIntToOctetString writes for it.
uint32_t BitLength(const BIGNUM* bn)
{
    return BN_is_zero(bn) ? 1u : static_cast<uint32_t>(BN_num_bits(bn));
}

// Bits above the top read as 0. That comparison comes first, so a huge bit number never reaches
// the cast to int. The bits are those of the magnitude; the sign plays no part.
int GetBit(const TnMpInt* integer, uint32_t bit, int* outValue)
{
    if (!integer) return TN_ERROR_NULL_ARG;
    if (!outValue) {
        MP_LOG_ORIGIN(integer, TN_ERROR_NULL_ARG);
        return TN_ERROR_NULL_ARG;
    }
    *outValue = bit >= BitLength(integer->bn) ? 0 : (BN_is_bit_set(integer->bn, static_cast<int>(bit)) ? 1 : 0);
    return TN_SUCCESS;
}

int GetBitLength(const TnMpInt* integer, uint32_t* outBits)
{
    if (!integer) return TN_ERROR_NULL_ARG;
    if (!outBits) {
        MP_LOG_ORIGIN(integer, TN_ERROR_NULL_ARG);
        return TN_ERROR_NULL_ARG;
    }
    *outBits = BitLength(integer->bn);
    return TN_SUCCESS;
}

// Shifts in place, reading from a copy. The shift works on the magnitude and keeps the sign, so -5
// shifted right by 1 gives -2, not -3.
int Shift(TnMpInt* integer, uint32_t count, bool left)
{
    if (!integer) return TN_ERROR_NULL_ARG;
    if (count > 0x7FFFFFFFu) {
        MP_LOG_ORIGIN(integer, TN_ERROR_INVALID_INPUT);
        return TN_ERROR_INVALID_INPUT;
    }
    // If the copy can't be made, ok stays 0 and the integer keeps its value; BN_clear_free accepts
    // the null.
    BIGNUM* temp = BN_dup(integer->bn);
    int ok = temp != nullptr;
    if (ok)
        ok = left ? BN_lshift(integer->bn, temp, static_cast<int>(count))
                  : BN_rshift(integer->bn, temp, static_cast<int>(count));
    BN_clear_free(temp);
    if (!ok) {
        MP_LOG_ORIGIN(integer, TN_ERROR_MEMORY);
        return TN_ERROR_MEMORY;
    }
    return TN_SUCCESS;
}

int ShiftRightBits(TnMpInt* integer, uint32_t count)
{
    return Shift(integer, count, false);
}

int ShiftLeftBits(TnMpInt* integer, uint32_t count)
{
    return Shift(integer, count, true);
}

// The result may be one of the operands, as BN_add allows it; the same holds for Subtract,
// Multiply and Square.
int Add(const TnMpInt* a, const TnMpInt* b, TnMpInt* result)
{
    if (!a || !b || !result) return TN_ERROR_NULL_ARG;
    if (!BN_add(result->bn, a->bn, b->bn)) {
        MP_LOG_ORIGIN(result, TN_ERROR_MEMORY);
        return TN_ERROR_MEMORY;
    }
    return TN_SUCCESS;
}

int Subtract(const TnMpInt* a, const TnMpInt* b, TnMpInt* result)
{
    if (!a || !b || !result) return TN_ERROR_NULL_ARG;
    if (!BN_sub(result->bn, a->bn, b->bn)) {
        MP_LOG_ORIGIN(result, TN_ERROR_MEMORY);
        return TN_ERROR_MEMORY;
    }
    return TN_SUCCESS;
}

// The scratch belongs to the calling thread and is found through the result's context. It is
// borrowed, so nothing here frees it.
int Multiply(const TnMpInt* a, const TnMpInt* b, TnMpInt* result)
{
    if (!a || !b || !result) return TN_ERROR_NULL_ARG;
    BN_CTX* scratch = nullptr;
    int status = ScratchOf(result, &scratch);
    if (status != TN_SUCCESS) return status;
    if (!BN_mul(result->bn, a->bn, b->bn, scratch)) {
        MP_LOG_ORIGIN(result, TN_ERROR_MEMORY);
        return TN_ERROR_MEMORY;
    }
    return TN_SUCCESS;
}

int Square(const TnMpInt* a, TnMpInt* result)
{
    if (!a || !result) return TN_ERROR_NULL_ARG;
    BN_CTX* scratch = nullptr;
    int status = ScratchOf(result, &scratch);
    if (status != TN_SUCCESS) return status;
    if (!BN_sqr(result->bn, a->bn, scratch)) {
        MP_LOG_ORIGIN(result, TN_ERROR_MEMORY);
        return TN_ERROR_MEMORY;
    }
    return TN_SUCCESS;
}

// Either output may be null, but not both. Division truncates toward zero and the remainder takes
// the dividend's sign: -7 by 2 gives -3 and -1. ModReduce is the one to use for a remainder that
// is never negative.
int Divide(const TnMpInt* dividend, const TnMpInt* divisor, TnMpInt* quotient, TnMpInt* remainder)
{
    if (!dividend || !divisor || (!quotient && !remainder)) return TN_ERROR_NULL_ARG;
    BN_CTX* scratch = nullptr;
    int status = ScratchOf(dividend, &scratch);
    if (status != TN_SUCCESS) return status;
    if (BN_is_zero(divisor->bn)) {
        MP_LOG_ORIGIN(dividend, TN_ERROR_DIVIDE_BY_ZERO);
        return TN_ERROR_DIVIDE_BY_ZERO;
    }
    if (!BN_div(quotient ? quotient->bn : nullptr, remainder ? remainder->bn : nullptr, dividend->bn, divisor->bn,
                scratch)) {
        MP_LOG_ORIGIN(dividend, TN_ERROR_MEMORY);
        return TN_ERROR_MEMORY;
    }
    return TN_SUCCESS;
}

// BN_div_word divides in place, so the dividend is first copied into the quotient, which therefore
// changes even if a later step fails. The remainder is that of the magnitudes: -7 by 2 gives the
// quotient -3 and the remainder 1.
int DivideInt(const TnMpInt* dividend, uint32_t divisor, TnMpInt* quotient, uint32_t* outRemainder)
{
    if (!dividend || !quotient) return TN_ERROR_NULL_ARG;
    if (!outRemainder) {
        MP_LOG_ORIGIN(dividend, TN_ERROR_NULL_ARG);
        return TN_ERROR_NULL_ARG;
    }
    BN_CTX* scratch = nullptr;
    int status = ScratchOf(dividend, &scratch);
    if (status != TN_SUCCESS) return status;
    if (divisor == 0) {
        MP_LOG_ORIGIN(dividend, TN_ERROR_DIVIDE_BY_ZERO);
        return TN_ERROR_DIVIDE_BY_ZERO;
    }
    if (!BN_copy(quotient->bn, dividend->bn)) {
        MP_LOG_ORIGIN(dividend, TN_ERROR_MEMORY);
        return TN_ERROR_MEMORY;
    }
    BN_ULONG remainder = BN_div_word(quotient->bn, divisor);
    // The all-ones word marks an error. It can't be a real remainder, because a remainder is less
    // than the 32-bit divisor and so at most fffffffe.
    if (remainder == static_cast<BN_ULONG>(-1)) {
        MP_LOG_ORIGIN(dividend, TN_ERROR_MEMORY);
        return TN_ERROR_MEMORY;
    }
    *outRemainder = static_cast<uint32_t>(remainder);
    return TN_SUCCESS;
}

int Gcd(const TnMpInt* a, const TnMpInt* b, TnMpInt* result)
{
    if (!a || !b || !result) return TN_ERROR_NULL_ARG;
    BN_CTX* scratch = nullptr;
    int status = ScratchOf(result, &scratch);
    if (status != TN_SUCCESS) return status;
    // Zero is refused before OpenSSL sees it, so the gcd of 0 and 5 returns
    // TN_ERROR_DIVIDE_BY_ZERO and not 5.
    if (BN_is_zero(a->bn) || BN_is_zero(b->bn)) {
        MP_LOG_ORIGIN(result, TN_ERROR_DIVIDE_BY_ZERO);
        return TN_ERROR_DIVIDE_BY_ZERO;
    }
    if (!BN_gcd(result->bn, a->bn, b->bn, scratch)) {
        MP_LOG_ORIGIN(result, TN_ERROR_MEMORY);
        return TN_ERROR_MEMORY;
    }
    return TN_SUCCESS;
}

int ModReduce(const TnMpInt* a, const TnMpInt* modulus, TnMpInt* result)
{
    if (!a || !modulus || !result) return TN_ERROR_NULL_ARG;
    BN_CTX* scratch = nullptr;
    int status = ScratchOf(result, &scratch);
    if (status != TN_SUCCESS) return status;
    if (BN_is_zero(modulus->bn)) {
        MP_LOG_ORIGIN(result, TN_ERROR_DIVIDE_BY_ZERO);
        return TN_ERROR_DIVIDE_BY_ZERO;
    }
    // Non-negative remainder: a negative one has the modulus added.
    if (!BN_nnmod(result->bn, a->bn, modulus->bn, scratch)) {
        MP_LOG_ORIGIN(result, TN_ERROR_MEMORY);
        return TN_ERROR_MEMORY;
    }
    return TN_SUCCESS;
}

int ModInvert(const TnMpInt* a, const TnMpInt* modulus, TnMpInt* result)
{
    if (!a || !modulus || !result) return TN_ERROR_NULL_ARG;
    BN_CTX* scratch = nullptr;
    int status = ScratchOf(result, &scratch);
    if (status != TN_SUCCESS) return status;
    // Classify relies on the queue holding only what the next call adds. This comes after
    // ScratchOf, so nothing left by making the scratch counts either.
    ERR_clear_error();
    if (!BN_mod_inverse(result->bn, a->bn, modulus->bn, scratch)) {
        status = Classify(TN_ERROR_NO_INVERSE);
        MP_LOG_ORIGIN(result, status);
        return status;
    }
    return TN_SUCCESS;
}

int ModExp(const TnMpInt* base, const TnMpInt* exponent, const TnMpInt* modulus, TnMpInt* result)
{
    if (!base || !exponent || !modulus || !result) return TN_ERROR_NULL_ARG;
    BN_CTX* scratch = nullptr;
    int status = ScratchOf(result, &scratch);
    if (status != TN_SUCCESS) return status;
    ERR_clear_error();
    // A zero modulus isn't tested for here; BN_mod_exp fails on it and Classify turns that into
    // TN_ERROR_MP_PROVIDER.
    if (!BN_mod_exp(result->bn, base->bn, exponent->bn, modulus->bn, scratch)) {
        status = Classify(TN_ERROR_MP_PROVIDER);
        MP_LOG_ORIGIN(result, status);
        return status;
    }
    return TN_SUCCESS;
}

// A scratch copy of a secret value that OpenSSL treats with its constant-time code paths, wiped
// when it goes.
class SecretBn {
public:
    // Copies the value so that the flag isn't set on the caller's BIGNUM. The copy can fail, so
    // users test get() before relying on it.
    explicit SecretBn(const BIGNUM* value) : bn_(BN_dup(value))
    {
        if (bn_) BN_set_flags(bn_, BN_FLG_CONSTTIME);
    }
    SecretBn() : bn_(BN_new())
    {
        if (bn_) BN_set_flags(bn_, BN_FLG_CONSTTIME);
    }
    ~SecretBn() { BN_clear_free(bn_); }
    SecretBn(const SecretBn&) = delete;
    SecretBn& operator=(const SecretBn&) = delete;
    BIGNUM* get() const { return bn_; }

private:
    BIGNUM* bn_;
};

// The Montgomery context of a public odd modulus, made with the constant-time flag.
class MontCtx {
public:
    // A failed BN_MONT_CTX_set is folded into the same null as a failed allocation, so get() is
    // the one thing to test. The modulus must be odd, which SecretPrecheck makes sure of before
    // one is built.
    MontCtx(const BIGNUM* modulus, BN_CTX* scratch) : mont_(BN_MONT_CTX_new())
    {
        if (mont_ && !BN_MONT_CTX_set(mont_, modulus, scratch)) {
            BN_MONT_CTX_free(mont_);
            mont_ = nullptr;
        }
    }
    ~MontCtx() { BN_MONT_CTX_free(mont_); }
    MontCtx(const MontCtx&) = delete;
    MontCtx& operator=(const MontCtx&) = delete;
    BN_MONT_CTX* get() const { return mont_; }

private:
    BN_MONT_CTX* mont_;
};

// Shared entry step of the three secret operations: fetches the scratch and admits only odd,
// positive moduli. Montgomery arithmetic divides by a power of two modulo the modulus, which needs
// the two to have no common factor.
int SecretPrecheck(const TnMpInt* modulus, TnMpInt* result, BN_CTX** scratch)
{
    int status = ScratchOf(result, scratch);
    if (status != TN_SUCCESS) return status;
    if (BN_is_zero(modulus->bn) || !BN_is_odd(modulus->bn) || BN_is_negative(modulus->bn)) {
        MP_LOG_ORIGIN(result, TN_ERROR_INVALID_INPUT);
        return TN_ERROR_INVALID_INPUT;
    }
    return TN_SUCCESS;
}

// Returns 1 or 0 in OpenSSL's manner and logs nothing; the callers classify the failure. The
// result is written straight into out, while the wiped copies e and b exist only during this call.
int ExpConstTime(BIGNUM* out, const BIGNUM* base, const BIGNUM* exponent, const BIGNUM* modulus, BN_CTX* scratch,
                 BN_MONT_CTX* mont)
{
    SecretBn e(exponent), b(base);
    if (!e.get() || !b.get()) return 0;
    return BN_mod_exp_mont_consttime(out, b.get(), e.get(), modulus, scratch, mont);
}

int ModExpSecret(const TnMpInt* base, const TnMpInt* exponent, const TnMpInt* modulus, TnMpInt* result)
{
    if (!base || !exponent || !modulus || !result) return TN_ERROR_NULL_ARG;
    BN_CTX* scratch = nullptr;
    int status = SecretPrecheck(modulus, result, &scratch);
    if (status != TN_SUCCESS) return status;
    ERR_clear_error();
    // Made once per call and released on every return path by its destructor.
    MontCtx mont(modulus->bn, scratch);
    if (!mont.get() || !ExpConstTime(result->bn, base->bn, exponent->bn, modulus->bn, scratch, mont.get())) {
        status = Classify(TN_ERROR_MP_PROVIDER);
        MP_LOG_ORIGIN(result, status);
        return status;
    }
    return TN_SUCCESS;
}

// Inverts by Fermat's theorem: for a prime m, a^(m-2) is the inverse of a. With a = 3 and m = 7,
// 3^5 = 243 leaves 5, and 3 * 5 = 15 leaves 1. SecretPrecheck tests only for odd and positive, so
// the caller has to vouch that the modulus is prime.
int ModInvertPrimeSecret(const TnMpInt* a, const TnMpInt* primeModulus, TnMpInt* result)
{
    if (!a || !primeModulus || !result) return TN_ERROR_NULL_ARG;
    BN_CTX* scratch = nullptr;
    int status = SecretPrecheck(primeModulus, result, &scratch);
    if (status != TN_SUCCESS) return status;
    ERR_clear_error();
    MontCtx mont(primeModulus->bn, scratch);
    BIGNUM* e = BN_dup(primeModulus->bn);  // m - 2: public
    // The chain stops at the first failure, so no step runs on a null; e is freed either way and
    // needs no wiping.
    bool ok = mont.get() && e && BN_sub_word(e, 2) &&
              ExpConstTime(result->bn, a->bn, e, primeModulus->bn, scratch, mont.get());
    BN_free(e);
    if (!ok) {
        status = Classify(TN_ERROR_MP_PROVIDER);
        MP_LOG_ORIGIN(result, status);
        return status;
    }
    // Only the verdict is looked at: a^(m-2) is 0 exactly when a is.
    if (BN_is_zero(result->bn)) {
        MP_LOG_ORIGIN(result, TN_ERROR_NO_INVERSE);
        return TN_ERROR_NO_INVERSE;
    }
    return TN_SUCCESS;
}

// Expects a and b to lie in 0 to modulus - 1, the range Montgomery products work on. Both go into
// Montgomery form in wiped copies, so the caller's operands stay unchanged.
int ModMultiplySecret(const TnMpInt* a, const TnMpInt* b, const TnMpInt* modulus, TnMpInt* result)
{
    if (!a || !b || !modulus || !result) return TN_ERROR_NULL_ARG;
    BN_CTX* scratch = nullptr;
    int status = SecretPrecheck(modulus, result, &scratch);
    if (status != TN_SUCCESS) return status;
    ERR_clear_error();
    MontCtx mont(modulus->bn, scratch);
    SecretBn am, bm;
    // (a R)(b R) / R = a b R; one more product with 1 takes off the last R.
    bool ok = mont.get() && am.get() && bm.get() && BN_to_montgomery(am.get(), a->bn, mont.get(), scratch) &&
              BN_to_montgomery(bm.get(), b->bn, mont.get(), scratch) &&
              BN_mod_mul_montgomery(am.get(), am.get(), bm.get(), mont.get(), scratch) &&
              BN_from_montgomery(result->bn, am.get(), mont.get(), scratch);
    if (!ok) {
        status = Classify(TN_ERROR_MP_PROVIDER);
        MP_LOG_ORIGIN(result, status);
        return status;
    }
    return TN_SUCCESS;
}

// Filled by position, so the entries must follow the field order of TnMpIntOps. A swap of two
// functions with the same signature, such as ShiftRightBits and ShiftLeftBits, would still
// compile.
const TnMpIntOps kOps = {
    Create,
    Destroy,
    OctetStringToMpInt,
    IntToMpInt,
    UInt32ToMpInt,
    MpIntToMpInt,
    MpIntToOctetString,
    MpIntToInt,
    MpIntToUInt32,
    EvenOddZeroPositiveNegative,
    Compare,
    SetBit,
    GetBit,
    GetBitLength,
    ShiftRightBits,
    ShiftLeftBits,
    Add,
    Subtract,
    Multiply,
    Square,
    Divide,
    DivideInt,
    Gcd,
    ModReduce,
    ModInvert,
    ModExp,
    TarnModExpCRT,
    ModExpSecret,
    ModInvertPrimeSecret,
    ModMultiplySecret,
};

// Gives up one context's share of the scratch record. The walk keeps the address of the link
// rather than of the record, so the first record is unlinked the same way as any other.
void ImplDestroy(TnMpIntCtx* ctx, TnThreadKey /*key*/)
{
    TnLibCtx* lib = LibOf(ctx);
    TarnToolkitLock lock(lib);
    if (lock.status() != TN_SUCCESS) return;
    for (ScratchRecord** link = &g_scratchRecords; *link; link = &(*link)->next) {
        ScratchRecord* record = *link;
        if (record->libCtx != lib) continue;
        if (--record->users == 0) {
            // The key goes while the record still holds it; the record is unlinked and freed only
            // afterwards.
            lib->thread->destroyKey(lib->thread, &record->key);
            *link = record->next;
            lib->memory->free(record, lib->memory);
        }
        // Needed for more than speed: after an unlink *link may be null, and the loop step would
        // read through it.
        break;
    }
}

}  // namespace

// Looks the scratch up under the thread's own key value, so no lock is needed once the key exists.
// Failures are returned without a log entry; ScratchOf adds it. The caller borrows the BN_CTX and
// must use it only on this thread.
int GetBnCtxFromMpCtx(TnMpIntCtx* ctx, BN_CTX** outBnCtx)
{
    if (!ctx || !outBnCtx) return TN_ERROR_NULL_ARG;
    TnThreadProvider* thread = LibOf(ctx)->thread;
    void* value = nullptr;
    int status = thread->getValue(thread, ctx->scratchKey, &value);
    if (status != TN_SUCCESS) return status;
    if (!value) {
        BN_CTX* made = BN_CTX_new();
        if (!made) return TN_ERROR_MEMORY;
        status = thread->setValue(thread, ctx->scratchKey, made);
        // The key didn't take the new BN_CTX, so its destructor would never see it and it is freed
        // here.
        if (status != TN_SUCCESS) {
            BN_CTX_free(made);
            return status;
        }
        value = made;
    }
    *outBnCtx = static_cast<BN_CTX*>(value);
    return TN_SUCCESS;
}

// Sets up a new MP context: checks the arguments, finds or makes the scratch record of its library
// context, then fills in the operations. The code is tested first, since the other arguments are
// judged only for a context being set up.
int TnMpIntImplOpenSSL(void* handleAddress, void* info, int code)
{
    if (code != TN_CODE_MP_INT_CTX_SET) return TN_ERROR_INVALID_TYPE;
    if (info) return TN_ERROR_INVALID_ASSOCIATED_INFO;
    if (!handleAddress) return TN_ERROR_NULL_ARG;
    auto* ctx = *static_cast<TnMpIntCtx**>(handleAddress);
    if (!TarnIsKind(ctx, TN_KIND_MP_INT_CTX)) return TN_ERROR_INVALID_MP_INT_CTX;
    TnLibCtx* lib = LibOf(ctx);
    // Held from the search to the count, so two threads setting up contexts can't both add a
    // record for one library context, nor can ImplDestroy remove the one just found.
    TarnToolkitLock lock(lib);
    if (lock.status() != TN_SUCCESS) {
        TARN_LOG_ORIGIN(nullptr, ctx, lock.status());
        return lock.status();
    }
    ScratchRecord* record = g_scratchRecords;
    while (record && record->libCtx != lib) record = record->next;
    if (!record) {
        record = static_cast<ScratchRecord*>(TARN_ALLOC_ZERO(lib, sizeof(ScratchRecord), TN_MEMORY_KEY_MATERIAL));
        if (!record) {
            TARN_LOG_ORIGIN(nullptr, ctx, TN_ERROR_MEMORY);
            return TN_ERROR_MEMORY;
        }
        record->libCtx = lib;
        // The record joins the list only after its key exists, so a failure here just frees it and
        // no other context ever sees a record without a key.
        int status = lib->thread->createKey(lib->thread, ReleaseBnCtx, &record->key);
        if (status != TN_SUCCESS) {
            lib->memory->free(record, lib->memory);
            TARN_LOG_ORIGIN(nullptr, ctx, status);
            return status;
        }
        record->next = g_scratchRecords;
        g_scratchRecords = record;
    }
    // Counted after the last step that allocates, so the failure paths above have no count to
    // undo. A second context of the same library context finds the record and raises users from 1
    // to 2.
    ++record->users;
    ctx->scratchKey = record->key;
    ctx->ops = kOps;
    ctx->implDestroy = ImplDestroy;
    ctx->header.typeWord |= TARN_OBJECT_CONFIGURED;
    return lock.unlock();
}
