// A stand-in for the pairing math under the identity-based objects: scheme contexts that only
// remember their parameters, with real curve arithmetic (OpenSSL BIGNUM, tests only) for the
// coordinate conversions, so parameter objects and the cache can be tested on their own.
#ifndef CRYPTO_IBECACHE_TESTS_FAKESCHEME_H
#define CRYPTO_IBECACHE_TESTS_FAKESCHEME_H

#include <atomic>
#include <string>
#include <vector>

namespace fakescheme {

using Bytes = std::vector<unsigned char>;

extern std::atomic<int> gBuilds;  // contexts built
extern std::atomic<int> gLive;    // contexts alive

// A test curve: p = 11 mod 12 (167 bits), q a 160-bit prime dividing p + 1.
Bytes P();
Bytes Q();
// The point whose y is the given small value: (x, y), each right-aligned in bytes(p).
void PointFromY(unsigned long y, Bytes* x, Bytes* yOut);

// The stand-in's key extraction: the private point of an identity is the point whose y is
// ExtractY(identity) (BB: D0 from that value, D1 from one more).
unsigned long ExtractY(const unsigned char* identity, size_t length);

// Encryption runs, and the statuses the next runs return instead of running (front first).
extern std::atomic<int> gEncryptRuns;
extern std::vector<int> gEncryptFailures;
// A run calls the surrender callback this many times (each with the step incremented first).
extern int gSurrenderSteps;

}  // namespace fakescheme

#endif
