// Shared set-up of the PKCS#7 tests: a library context with error, MP-integer and random
// defaults, and drivers that write and read a PKCS#7 object in pieces of a given size, growing
// the output buffer whenever the object asks for more.
#ifndef IBE_PKCS7_TESTS_P7TESTUTIL_H
#define IBE_PKCS7_TESTS_P7TESTUTIL_H

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "../../../providers/der/tests/dertestutil.h"
#include "tn/libctx.h"
#include "tn/mpint.h"
#include "tn/pkcs7.h"
#include "tn/random.h"

namespace p7test {

class P7Fixture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    TnLibCtx* lib = nullptr;
    TnErrorCtx* errors = nullptr;
    TnMpIntCtx* mp = nullptr;
    TnRandomObject* random = nullptr;
};

// Owns a PKCS#7 object for one test.
class P7 {
public:
    P7() = default;
    ~P7() { TnDestroyPkcs7Object(&object_); }
    P7(const P7&) = delete;
    P7& operator=(const P7&) = delete;
    TnPkcs7Object** out() { return &object_; }
    TnPkcs7Object* get() const { return object_; }
    operator TnPkcs7Object*() const { return object_; }

private:
    TnPkcs7Object* object_ = nullptr;
};

// Writes content in pieces of `chunk` bytes (0: one Final with everything) and returns the
// output; the first failing status is stored in *status (0 when all went well).
Bytes WriteInPieces(TnPkcs7Object* writer, const Bytes& content, size_t chunk, int* status);
// Reads an encoding in pieces of `chunk` bytes (0: one Final), feeding unconsumed bytes again and
// growing the output whenever the reader asks; the last piece goes through Final.
Bytes ReadInPieces(TnPkcs7Object* reader, const Bytes& der, size_t chunk, int* status);

}  // namespace p7test

#endif  // IBE_PKCS7_TESTS_P7TESTUTIL_H
