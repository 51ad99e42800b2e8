// Prime generation and the Rabin-Miller test over the MP-integer context.
//
// Two forms of the test: TarnRabinMillerTest draws its witnesses deterministically from the
// candidate (SHA-1 chain), which is sound only for candidates this process made from fresh random
// seeds; anything that came from outside (received parameters, stored keys) must be judged with
// TarnRabinMillerTestRandomWitnesses, whose witnesses an adversary cannot foresee.
#pragma once

#include <cstdint>

#include "tn/mpint.h"
#include "tn/random.h"

// Sets *outFlag to 1 when n (odd, of `bits` bits) passes every round, else 0. Zero rounds: 1.
// The random object is not used; the witnesses are a fixed function of n.
int TarnRabinMillerTest(TnMpIntCtx* mpCtx, const TnMpInt* n, uint32_t bits, uint32_t rounds, TnRandomObject* random,
                        int* outFlag);

// The same test with witnesses drawn uniformly from [2, n-2] out of the random object (required).
// Numbers below 5 and even numbers are judged directly.
int TarnRabinMillerTestRandomWitnesses(TnMpIntCtx* mpCtx, const TnMpInt* n, uint32_t rounds, TnRandomObject* random,
                                       int* outFlag);

// Replaces the witness buffer by the next witness bytes: SHA-1(N || buffer) chained over the buffer.
int GetRandomValue(const TnMpInt* n, TnMpIntCtx* mpCtx, unsigned char* buffer, uint32_t length);

// The 160-bit prime q of FIPS 186-2 appendix 2.2 (steps 1 to 5): seed receives the 20-byte seed of
// the prime found, *outSeedLength 20. Only bits == 160 is accepted (else
// TN_ERROR_INVALID_PARAM_LENGTH); after 1,000,001 failed candidates TN_ERROR_NO_PRIME_FOUND.
int TarnGeneratePrimeFips(TnMpIntCtx* mpCtx, uint32_t bits, TnRandomObject* random, unsigned char* seed,
                          uint32_t* outSeedLength, TnMpInt* outQ);
