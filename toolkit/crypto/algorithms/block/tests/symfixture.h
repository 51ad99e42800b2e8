// Fixture of the algorithm-object tests: a library context with an error context and a default
// MP-integer context, makers of key and algorithm objects that are destroyed with the test, and a
// driver that runs a cipher, digest, MAC or coder through the public operations in pieces.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "crypto/algorithms/block/tests/testutil.h"
#include "tn/algorithm.h"
#include "tn/crypto.h"
#include "tn/error.h"
#include "tn/key.h"
#include "tn/libctx.h"
#include "tn/mpint.h"
#include "tn/random.h"
#include "tn/symmetric.h"

namespace tarn::testing {

using Bytes = std::vector<std::uint8_t>;

// Objects made through Key, Alg and Cipher belong to the fixture: tests use the pointers but must
// not destroy them. The drivers below are static and work on whatever object they are given,
// starting it anew with its init call.
class SymTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The library context comes first because the other two are created from it and then
        // attached to it. An assertion here ends the set-up at the first failure.
        ASSERT_EQ(TnCreateLibCtx(TnMemoryImplWin32, nullptr, TnThreadImplWin32Multi, nullptr, &lib), 0);
        ASSERT_EQ(TnCreateErrorCtx(lib, TnErrorCtxImplBasic, nullptr, &errors), 0);
        ASSERT_EQ(TnSetLibCtxParam(lib, TnLibCtxParamErrorCtx, errors), 0);
        ASSERT_EQ(TnCreateMpIntCtx(lib, TnMpIntImplOpenSSL, nullptr, &mp), 0);
        ASSERT_EQ(TnSetLibCtxParam(lib, TnLibCtxParamMpCtx, mp), 0);
    }
    void TearDown() override
    {
        // The switch is process-wide, so without this a test that ends on the portable path would
        // leave it on for the next one.
        TnForcePortable(false);
        // Newest first, and before the contexts below, since the objects were created in the
        // library context.
        for (auto it = cleanup_.rbegin(); it != cleanup_.rend(); ++it) (*it)();
        cleanup_.clear();
        EXPECT_EQ(TnDestroyMpIntCtx(&mp), 0);
        EXPECT_EQ(TnDestroyErrorCtx(&errors), 0);
        EXPECT_EQ(TnDestroyLibCtx(&lib), 0);
    }
    static void TnForcePortable(bool on) { TarnForcePortableCrypto(on); }

    TnKeyObject* Key(TnParamFunction param, const Bytes& bytes)
    {
        TnKeyObject* key = nullptr;
        // EXPECT and not ASSERT, because ASSERT can be used only in functions that return void.
        EXPECT_EQ(TnCreateKeyObject(lib, nullptr, nullptr, &key), 0);
        TnItem item{const_cast<unsigned char*>(bytes.data()), static_cast<uint32_t>(bytes.size())};
        EXPECT_EQ(TnSetKeyParam(key, param, &item), 0);
        Own(key);
        return key;
    }
    void Own(TnKeyObject* key)
    {
        // The destroy call wants the address of the pointer, hence a mutable lambda with its own
        // copy; the test's copy is not cleared.
        cleanup_.push_back([key]() mutable { TnDestroyKeyObject(&key); });
    }
    void Own(TnAlgorithmObject* alg)
    {
        cleanup_.push_back([alg]() mutable { TnDestroyAlgorithmObject(&alg); });
    }
    void Own(TnRandomObject* r)
    {
        cleanup_.push_back([r]() mutable { TnDestroyRandomObject(&r); });
    }

    // Creates an algorithm object; expect_status other than 0 checks a refusal (no object then).
    TnAlgorithmObject* Alg(TnImplFunction impl, void* info, int expectStatus = 0)
    {
        TnAlgorithmObject* alg = nullptr;
        EXPECT_EQ(TnCreateAlgorithmObject(lib, impl, info, &alg), expectStatus);
        if (alg) Own(alg);
        if (expectStatus != 0) {
            EXPECT_EQ(alg, nullptr);
        }
        return alg;
    }
    TnAlgorithmObject* Cipher(TnImplFunction impl, TnParamFunction feedback, void* feedbackInfo, bool pad)
    {
        // A local record is enough, as the set-up reads it during creation. A null padding
        // function selects no padding.
        TnBlockCipherInfo info{nullptr, feedback, feedbackInfo, pad ? TnPaddingPkcs5 : nullptr, nullptr};
        return Alg(impl, &info);
    }

    using Buffered = int (*)(TnAlgorithmObject*, TnRandomObject*, const unsigned char*, uint32_t, unsigned char*,
                             uint32_t, uint32_t*);

    // One buffered call with two-call sizing; appends the output. Returns the status.
    static int Call(Buffered fn, TnAlgorithmObject* alg, const std::uint8_t* in, uint32_t len, Bytes& out)
    {
        uint32_t need = 0;
        // Asks for the size with no buffer. When there is nothing to write, the call succeeds and
        // has already taken the input, so repeating it would feed the same bytes twice.
        int status = fn(alg, nullptr, in, len, nullptr, 0, &need);
        if (status != TN_ERROR_BUFFER_TOO_SMALL) return status;  // done (nothing to write) or failed
        // The extra byte keeps the buffer from being empty, and got decides how much is kept.
        Bytes buf(need + 1);
        uint32_t got = 0;
        status = fn(alg, nullptr, in, len, buf.data(), static_cast<uint32_t>(buf.size()), &got);
        if (status == 0) out.insert(out.end(), buf.begin(), buf.begin() + got);
        return status;
    }

    // Runs update in pieces of `piece` bytes (0: all at once) then final with no input.
    static int RunBuffered(Buffered update, Buffered final, TnAlgorithmObject* alg, const Bytes& in, std::size_t piece,
                           Bytes& out)
    {
        out.clear();
        // An empty input must not leave a step of 0; with 1 the loop is simply skipped and the
        // final call does the work.
        if (piece == 0) piece = in.size() ? in.size() : 1;
        for (std::size_t off = 0; off < in.size(); off += piece) {
            // The last piece may be shorter: 35 bytes in pieces of 16 go in as 16, 16 and 3.
            const uint32_t n = static_cast<uint32_t>(std::min(piece, in.size() - off));
            const int status = Call(update, alg, in.data() + off, n, out);
            if (status != 0) return status;
        }
        return Call(final, alg, nullptr, 0, out);
    }

    static int Encrypt(TnAlgorithmObject* alg, TnKeyObject* key, const Bytes& in, std::size_t piece, Bytes& out)
    {
        // A failed init is returned at once, and out then keeps its old content.
        const int status = TnEncryptInit(alg, key);
        return status ? status : RunBuffered(TnEncryptUpdate, TnEncryptFinal, alg, in, piece, out);
    }
    static int Decrypt(TnAlgorithmObject* alg, TnKeyObject* key, const Bytes& in, std::size_t piece, Bytes& out)
    {
        const int status = TnDecryptInit(alg, key);
        return status ? status : RunBuffered(TnDecryptUpdate, TnDecryptFinal, alg, in, piece, out);
    }

    static Bytes Digest(TnAlgorithmObject* alg, const Bytes& in, std::size_t piece)
    {
        EXPECT_EQ(TnDigestInit(alg), 0);
        if (piece == 0) piece = in.size() ? in.size() : 1;
        for (std::size_t off = 0; off < in.size(); off += piece) {
            EXPECT_EQ(TnDigestUpdate(alg, in.data() + off, static_cast<uint32_t>(std::min(piece, in.size() - off))), 0);
        }
        // Large enough for a 64-byte digest, then trimmed to the reported length, such as 16 for
        // MD5 or 20 for SHA-1.
        Bytes out(64);
        uint32_t len = 0;
        EXPECT_EQ(TnDigestFinal(alg, nullptr, 0, out.data(), static_cast<uint32_t>(out.size()), &len), 0);
        out.resize(len);
        return out;
    }

    static Bytes Mac(TnAlgorithmObject* alg, TnKeyObject* key, const Bytes& in, std::size_t piece)
    {
        // The key is given here and not at creation, so one MAC object can serve many keys.
        EXPECT_EQ(TnMACInit(alg, key), 0);
        if (piece == 0) piece = in.size() ? in.size() : 1;
        for (std::size_t off = 0; off < in.size(); off += piece) {
            EXPECT_EQ(TnMACUpdate(alg, in.data() + off, static_cast<uint32_t>(std::min(piece, in.size() - off))), 0);
        }
        Bytes out(64);
        uint32_t len = 0;
        EXPECT_EQ(TnMACFinal(alg, nullptr, 0, out.data(), static_cast<uint32_t>(out.size()), &len), 0);
        out.resize(len);
        return out;
    }

    // Null from the start, because TearDown also runs after a failed SetUp and must not pass on
    // indeterminate pointers.
    TnLibCtx* lib = nullptr;
    TnErrorCtx* errors = nullptr;
    TnMpIntCtx* mp = nullptr;

private:
    // Closures let one list hold keys, algorithms and random objects in their order of creation,
    // which TearDown reverses.
    std::vector<std::function<void()>> cleanup_;
};

}  // namespace tarn::testing
