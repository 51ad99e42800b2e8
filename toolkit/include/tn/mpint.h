// The MP-integer context: all multi-precision integer arithmetic of the toolkit goes through the
// operations table its Impl installs. An MP integer (TnMpInt) belongs to the context that made it
// and is only ever used through that table. One context may be used from several threads at once
// (scratch space is per thread); one integer is written by one thread at a time.
#ifndef TN_MPINT_H
#define TN_MPINT_H

#include <cstdint>

#include "tn/object.h"

struct TnMpInt;

// Results of classify.
#define TN_MP_ZERO 0
#define TN_MP_ODD 1
#define TN_MP_EVEN 2
// (a negative integer gives -1 or -2)

// The operations table, in its fixed order. Every operation returns a status. A null integer
// argument gives TN_ERROR_NULL_ARG (unlogged); a null out or data pointer TN_ERROR_NULL_ARG
// (logged). A failed operation leaves its result integer valid but unspecified and its inputs
// unchanged.
struct TnMpIntOps {
    int (*create)(TnMpIntCtx* ctx, TnMpInt** out);  // value 0; caller owns it
    int (*destroy)(TnMpInt** integer);              // wipes, frees, clears *integer
    // Unsigned big-endian bytes, negated when negative is non-zero. Length 0:
    // TN_ERROR_INVALID_INPUT_LENGTH.
    int (*octetStringToMpInt)(int negative, const unsigned char* bytes, uint32_t length, TnMpInt* integer);
    // isSigned: value is read as int32_t; else as the unsigned 32 bits.
    int (*intToMpInt)(int isSigned, uint32_t value, TnMpInt* integer);
    int (*uint32ToMpInt)(uint32_t value, TnMpInt* integer);
    int (*mpIntToMpInt)(const TnMpInt* source, TnMpInt* destination);
    // Big-endian magnitude; zero is the single byte 0. Two-call sizing: TN_ERROR_BUFFER_TOO_SMALL
    // with the needed length in *outLength.
    int (*mpIntToOctetString)(const TnMpInt* integer, int* outNegative, unsigned char* buffer, uint32_t size,
                              uint32_t* outLength);
    // isSigned: the value must lie in -(2^31-1) .. 2^31-1 and is stored as its int32_t bits;
    // unsigned: the magnitude must fit 32 bits (sign ignored). Else TN_ERROR_MP_INT_RANGE.
    int (*mpIntToInt)(const TnMpInt* integer, int isSigned, uint32_t* outValue);
    // Magnitude must fit 32 bits and the integer must not be negative, else TN_ERROR_MP_INT_RANGE.
    int (*mpIntToUInt32)(const TnMpInt* integer, uint32_t* outValue);
    int (*evenOddZeroPositiveNegative)(const TnMpInt* integer, int* outClass);
    int (*compare)(const TnMpInt* a, const TnMpInt* b, int* outResult);  // -1, 0, 1
    int (*setBit)(TnMpInt* integer, uint32_t bit, int value);
    int (*getBit)(const TnMpInt* integer, uint32_t bit, int* outValue);
    int (*getBitLength)(const TnMpInt* integer, uint32_t* outBits);  // 1 for zero
    int (*shiftRightBits)(TnMpInt* integer, uint32_t count);
    int (*shiftLeftBits)(TnMpInt* integer, uint32_t count);
    int (*add)(const TnMpInt* a, const TnMpInt* b, TnMpInt* result);
    int (*subtract)(const TnMpInt* a, const TnMpInt* b, TnMpInt* result);
    int (*multiply)(const TnMpInt* a, const TnMpInt* b, TnMpInt* result);
    int (*square)(const TnMpInt* a, TnMpInt* result);
    // Truncating division; quotient or remainder may be null (not both). Zero divisor:
    // TN_ERROR_DIVIDE_BY_ZERO.
    int (*divide)(const TnMpInt* dividend, const TnMpInt* divisor, TnMpInt* quotient, TnMpInt* remainder);
    int (*divideInt)(const TnMpInt* dividend, uint32_t divisor, TnMpInt* quotient, uint32_t* outRemainder);
    int (*gcd)(const TnMpInt* a, const TnMpInt* b, TnMpInt* result);              // a zero operand: DIVIDE_BY_ZERO
    int (*modReduce)(const TnMpInt* a, const TnMpInt* modulus, TnMpInt* result);  // 0 .. modulus-1
    int (*modInvert)(const TnMpInt* a, const TnMpInt* modulus, TnMpInt* result);  // TN_ERROR_NO_INVERSE
    int (*modExp)(const TnMpInt* base, const TnMpInt* exponent, const TnMpInt* modulus, TnMpInt* result);
    // base^d mod p*q from dP = d mod (p-1), dQ = d mod (q-1), qInv = q^-1 mod p.
    int (*modExpCRT)(const TnMpInt* base, const TnMpInt* p, const TnMpInt* q, const TnMpInt* dP, const TnMpInt* dQ,
                     const TnMpInt* qInv, TnMpInt* result);

    // Operations on secrets (private keys, nonces), after the fixed table: their time and memory
    // accesses depend only on the sizes of the operands, never on their values. The modulus is
    // public and odd; operands are non-negative and below it (a secret exponent may be larger).
    //
    // base^exponent mod modulus, the exponent secret: a constant-time windowed exponentiation.
    // The time follows the exponent's width in words, so callers pad it to a fixed width.
    int (*modExpSecret)(const TnMpInt* base, const TnMpInt* exponent, const TnMpInt* modulus, TnMpInt* result);
    // a^-1 mod a prime modulus as a^(modulus - 2) (no secret-dependent branch of a binary GCD).
    // TN_ERROR_NO_INVERSE when a is 0 modulo the modulus.
    int (*modInvertPrimeSecret)(const TnMpInt* a, const TnMpInt* primeModulus, TnMpInt* result);
    // a b mod modulus by Montgomery multiplication.
    int (*modMultiplySecret)(const TnMpInt* a, const TnMpInt* b, const TnMpInt* modulus, TnMpInt* result);
};

// Creates an MP-integer context (thread-safe object). TN_ERROR_NO_IMPL without an Impl; the
// Impl is called with code 368. Logged under "crypto/api/mpctx".
int TnCreateMpIntCtx(TnLibCtx* libCtx, TnImplFunction impl, void* info, TnMpIntCtx** outCtx);
// Family destroy; another kind gives TN_ERROR_INVALID_MP_INT_CTX.
int TnDestroyMpIntCtx(TnMpIntCtx** ctx);
// The operations table of a context (null for null or another kind).
const TnMpIntOps* TnGetMpIntOps(const TnMpIntCtx* ctx);
// The MP Impl of the suite, over OpenSSL BIGNUM. The info must be null.
int TnMpIntImplOpenSSL(void* handleAddress, void* info, int code);

#endif  // TN_MPINT_H
