// The zlib compress provider against plain zlib: the same bytes at levels -1 and 9 whatever the
// input and output pieces, and plain zlib's streams inflated in any pieces.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tn/compress.h"
#include "tn/error.h"
#include "tn/libctx.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Drives the compress object through gtest and holds its results against zlib's own one-shot
// compress2 and uncompress. The fixture gives every test a fresh library context with an error
// context bound to it. Deflate and Inflate each carry out one whole run, from init through updates
// to final, with chosen piece sizes, while Sample and PlainZlib supply the input and the expected
// stream. The tests cover identical bytes in both directions, refusal of calls out of order and of
// damaged data, and the decompression limit.
class CompressTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(TnCreateLibCtx(TnMemoryImplWin32, nullptr, TnThreadImplWin32Multi, nullptr, &lib), 0);
        ASSERT_EQ(TnCreateErrorCtx(lib, TnErrorCtxImplBasic, nullptr, &errors), 0);
        ASSERT_EQ(TnSetLibCtxParam(lib, TnLibCtxParamErrorCtx, errors), 0);
    }
    // The error context was made from lib, so it goes first and lib last. Compress objects also
    // belong to lib, which is why the tests destroy their own before they end.
    void TearDown() override
    {
        EXPECT_EQ(TnDestroyErrorCtx(&errors), 0);
        EXPECT_EQ(TnDestroyLibCtx(&lib), 0);
    }
    // A null level selects the provider's default, which matches level -1. The caller owns the
    // result.
    TnCompressObject* Make(int32_t* level)
    {
        TnCompressObject* c = nullptr;
        EXPECT_EQ(TnCreateCompressObject(lib, TnCompressImplZlib, level, &c), 0);
        return c;
    }

    // Compresses in input pieces of inStep and output pieces of outStep.
    static Bytes Deflate(TnCompressObject* c, const Bytes& in, size_t inStep, size_t outStep)
    {
        Bytes out;
        Bytes buf(outStep);
        EXPECT_EQ(TnCompressInit(c), 0);
        size_t at = 0;
        // Advances by what was taken, not by what was offered: a full output buffer can leave part
        // of a piece unread, and that part must be offered again.
        while (at < in.size()) {
            uint32_t n = static_cast<uint32_t>(std::min(inStep, in.size() - at));
            uint32_t took = 0, made = 0;
            EXPECT_EQ(TnCompressUpdate(c, 0, in.data() + at, n, &took, buf.data(), outStep, &made), 0);
            out.insert(out.end(), buf.begin(), buf.begin() + made);
            at += took;
        }
        // One finishing call may not hand out everything, so the flag is repeated until a call
        // yields nothing. Stopping earlier would leave the stream unfinished and make the final
        // fail.
        for (;;) {
            uint32_t made = 0;
            EXPECT_EQ(TnCompressUpdate(c, TN_COMPRESS_FLAG_FINAL, nullptr, 0, nullptr, buf.data(), outStep, &made), 0);
            if (made == 0) break;
            out.insert(out.end(), buf.begin(), buf.begin() + made);
        }
        // Starts nonzero so that the check below proves the final wrote a zero.
        uint32_t last = 9;
        EXPECT_EQ(TnCompressFinal(c, buf.data(), outStep, &last), 0);
        EXPECT_EQ(last, 0u);
        return out;
    }
    // Appends to out, so callers clear it between runs; on failure it keeps what came out before.
    // An update's error takes precedence over the final's.
    static int Inflate(TnCompressObject* c, const Bytes& in, size_t inStep, size_t outStep, Bytes* out)
    {
        Bytes buf(outStep);
        int status = TnDecompressInit(c);
        size_t at = 0;
        while (status == 0) {
            uint32_t n = static_cast<uint32_t>(std::min(inStep, in.size() - at));
            uint32_t took = 0, made = 0;
            status = TnDecompressUpdate(c, 0, in.data() + at, n, &took, buf.data(), outStep, &made);
            if (status != 0) break;
            out->insert(out->end(), buf.begin(), buf.begin() + made);
            at += took;
            // No progress means either that the stream has ended or that the input has run out.
            // The final tells the two apart.
            if (took == 0 && made == 0) break;
        }
        uint32_t last = 0;
        // Runs after a failed update too, because only the final brings the object back to idle
        // for the next init.
        int final = TnDecompressFinal(c, buf.data(), outStep, &last);
        return status ? status : final;
    }

    TnLibCtx* lib = nullptr;
    TnErrorCtx* errors = nullptr;
};

// Gives the same bytes for the same n on each call. Of every 97 bytes, 60 are letters from 'a' to
// 'g' that change every 13 positions, and 37 are pseudo-random, so the data has both parts that
// compress well and parts that hardly do. For example, byte 13 is 'b' and byte 60 is random.
Bytes Sample(size_t n)
{
    Bytes data(n);
    uint32_t x = 12345;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        data[i] = static_cast<unsigned char>(i % 97 < 60 ? 'a' + (i / 13) % 7 : (x >> 24));
    }
    return data;
}

// compressBound gives the worst-case size for the buffer; compress2 then replaces size with the
// real length, to which the result is trimmed.
Bytes PlainZlib(const Bytes& in, int level)
{
    uLongf size = compressBound(static_cast<uLong>(in.size()));
    Bytes out(size);
    EXPECT_EQ(compress2(out.data(), &size, in.data(), static_cast<uLong>(in.size()), level), Z_OK);
    out.resize(size);
    return out;
}

TEST_F(CompressTest, MatchesZlibInAnyChunking)
{
    struct Piece {
        size_t in, out;
    };
    const Piece pieces[] = {{1, 1}, {7, 13}, {4096, 5000}, {100000, 64}, {100000, 300000}};
    for (int32_t level : {-1, 9}) {
        // One object serves every size and piece pair of a level, so this also shows that nothing
        // carries over from one run to the next.
        TnCompressObject* c = Make(&level);
        for (size_t size : {size_t{0}, size_t{1}, size_t{1000}, size_t{70000}}) {
            Bytes data = Sample(size);
            Bytes expected = PlainZlib(data, level);
            for (const Piece& p : pieces) {
                if (size > 5000 && p.in == 1) continue;  // byte-wise input on big data adds nothing but time
                EXPECT_EQ(Deflate(c, data, p.in, p.out), expected) << level << " " << size << " " << p.in;
                Bytes back;
                EXPECT_EQ(Inflate(c, expected, p.in, p.out, &back), 0);
                EXPECT_EQ(back, data) << level << " " << size << " " << p.in << " " << p.out;
            }
        }
        EXPECT_EQ(TnDestroyCompressObject(&c), 0);
    }
}

TEST_F(CompressTest, EmptyInputIsACompleteStream)
{
    TnCompressObject* c = Make(nullptr);
    unsigned char out[64];
    uint32_t made = 0;
    ASSERT_EQ(TnCompressInit(c), 0);
    ASSERT_EQ(TnCompressUpdate(c, TN_COMPRESS_FLAG_FINAL, nullptr, 0, nullptr, out, sizeof out, &made), 0);
    EXPECT_EQ(Bytes(out, out + made), (Bytes{0x78, 0x9c, 0x03, 0x00, 0x00, 0x00, 0x00, 0x01}));
    ASSERT_EQ(TnCompressFinal(c, out, sizeof out, &made), 0);
    unsigned char back[4];
    uLongf backLen = sizeof back;
    // The final resets made to 0 but leaves out alone, so the eight bytes compared above are still
    // there; hence the literal 8.
    EXPECT_EQ(uncompress(back, &backLen, out, 8), Z_OK);
    EXPECT_EQ(backLen, 0u);
    EXPECT_EQ(TnDestroyCompressObject(&c), 0);
}

TEST_F(CompressTest, RunOrderAndBadInput)
{
    TnCompressObject* c = Make(nullptr);
    unsigned char buf[256];
    uint32_t made = 0;
    // With no run open, each call is refused with the error of its own direction.
    EXPECT_EQ(TnCompressUpdate(c, 0, buf, 1, nullptr, buf, sizeof buf, &made), TN_ERROR_COMPRESS);
    EXPECT_EQ(TnDecompressUpdate(c, 0, buf, 1, nullptr, buf, sizeof buf, &made), TN_ERROR_DECOMPRESS);
    EXPECT_EQ(TnCompressFinal(c, buf, sizeof buf, &made), TN_ERROR_COMPRESS);
    ASSERT_EQ(TnCompressInit(c), 0);
    // A refused init leaves the open run as it was, which the successful final below depends on.
    EXPECT_EQ(TnCompressInit(c), TN_ERROR_COMPRESS);
    EXPECT_EQ(TnDecompressInit(c), TN_ERROR_DECOMPRESS);
    // The null output is caught before the provider is reached, so zlib has still seen no data and
    // the final treats the run as abandoned, not as cut short.
    EXPECT_EQ(TnCompressUpdate(c, 0, buf, 1, nullptr, nullptr, 5, &made), TN_ERROR_NULL_ARG);
    EXPECT_EQ(TnCompressFinal(c, buf, sizeof buf, &made), 0);

    // Corrupted data, and data cut short, are refused.
    Bytes good = PlainZlib(Sample(5000), -1);
    Bytes bad = good;
    bad[good.size() / 2] ^= 0x55;
    bad[good.size() / 2 + 1] ^= 0xAA;
    Bytes out;
    EXPECT_EQ(Inflate(c, bad, 100000, 100000, &out), TN_ERROR_DECOMPRESS);
    // Drops the four checksum bytes and two before them. The updates succeed on what is there, and
    // it is the final that refuses.
    Bytes cut(good.begin(), good.end() - 6);
    out.clear();
    EXPECT_EQ(Inflate(c, cut, 100, 100, &out), TN_ERROR_DECOMPRESS);
    out.clear();
    // The first two bytes of a zlib stream, read as one number, must be a multiple of 31; 0x1234
    // is 4660, which leaves 10.
    EXPECT_EQ(Inflate(c, Bytes{0x12, 0x34, 0x56}, 3, 10, &out), TN_ERROR_DECOMPRESS);
    out.clear();
    EXPECT_EQ(Inflate(c, good, 100000, 100000, &out), 0);  // the object is usable again

    // A live object of another kind, to reach the kind check and not the null check. It still
    // belongs to the fixture, so the refused destroy must leave it intact.
    TnCompressObject* notOne = reinterpret_cast<TnCompressObject*>(errors);
    EXPECT_EQ(TnCompressInit(notOne), TN_ERROR_INVALID_COMPRESS_OBJ);
    EXPECT_EQ(TnCompressInit(nullptr), TN_ERROR_NULL_ARG);
    EXPECT_EQ(TnDestroyCompressObject(&notOne), TN_ERROR_INVALID_COMPRESS_OBJ);
    int32_t level = 10;
    TnCompressObject* wrong = nullptr;
    EXPECT_EQ(TnCreateCompressObject(lib, TnCompressImplZlib, &level, &wrong), TN_ERROR_INVALID_ASSOCIATED_INFO);
    EXPECT_EQ(TnCreateCompressObject(lib, nullptr, nullptr, &wrong), TN_ERROR_NO_IMPL);
    // The code is checked before the handle is read, so the null object behind it does not matter
    // here.
    EXPECT_EQ(TnCompressImplZlib(&wrong, nullptr, 849), TN_ERROR_INVALID_TYPE);
    EXPECT_EQ(wrong, nullptr);
    EXPECT_EQ(TnDestroyCompressObject(&c), 0);
}

// A compression that was fed but never reached the end of its stream is not a whole stream: the
// final says so instead of passing the cut-off output as complete. The object is usable again.
TEST_F(CompressTest, FinalRefusesAnUnfinishedStream)
{
    TnCompressObject* c = Make(nullptr);
    Bytes in = Sample(20000);
    // Far smaller than the compressed sample, so one call cannot hand out the whole stream.
    Bytes buf(16);
    uint32_t took = 0, made = 0;
    // Data given without the finish flag.
    ASSERT_EQ(TnCompressInit(c), 0);
    ASSERT_EQ(TnCompressUpdate(c, 0, in.data(), static_cast<uint32_t>(in.size()), &took, buf.data(),
                               static_cast<uint32_t>(buf.size()), &made),
              0);
    EXPECT_EQ(TnCompressFinal(c, buf.data(), static_cast<uint32_t>(buf.size()), &made), TN_ERROR_COMPRESS);
    // The finish flag given once, with too small an output buffer for the rest of the stream.
    ASSERT_EQ(TnCompressInit(c), 0);
    ASSERT_EQ(TnCompressUpdate(c, TN_COMPRESS_FLAG_FINAL, in.data(), static_cast<uint32_t>(in.size()), &took,
                               buf.data(), static_cast<uint32_t>(buf.size()), &made),
              0);
    // A completely filled buffer shows that zlib had more to give.
    EXPECT_EQ(made, buf.size());
    EXPECT_EQ(TnCompressFinal(c, buf.data(), static_cast<uint32_t>(buf.size()), &made), TN_ERROR_COMPRESS);
    EXPECT_EQ(Deflate(c, in, 1000, 700), PlainZlib(in, -1));
    EXPECT_EQ(TnDestroyCompressObject(&c), 0);
}

// A small input cannot expand past the bound the caller sets (or the default one).
TEST_F(CompressTest, DecompressionIsBounded)
{
    Bytes zeros(1 << 20, 0);
    Bytes bomb = PlainZlib(zeros, 9);
    ASSERT_LT(bomb.size(), 2000u);
    TnCompressObject* c = Make(nullptr);
    // The limit is inclusive: data of exactly that size passes, as does data one byte below it.
    for (uint64_t limit : {uint64_t{1 << 20}, uint64_t{(1 << 20) + 1}}) {
        ASSERT_EQ(TnSetCompressParam(c, TnCompressParamDecompressLimit, &limit), 0);
        Bytes out;
        EXPECT_EQ(Inflate(c, bomb, 512, 4096, &out), 0);
        EXPECT_EQ(out.size(), zeros.size());
    }
    uint64_t tight = (1 << 20) - 1;
    ASSERT_EQ(TnSetCompressParam(c, TnCompressParamDecompressLimit, &tight), 0);
    Bytes out;
    EXPECT_EQ(Inflate(c, bomb, 512, 4096, &out), TN_ERROR_DECOMPRESS);
    EXPECT_LE(out.size(), tight);
    uint64_t small = 1000;
    ASSERT_EQ(TnSetCompressParam(c, TnCompressParamDecompressLimit, &small), 0);
    out.clear();
    // The limit, not the buffer, decides here: the first update yields at most 1000 bytes of the
    // 1048576 asked for, and going past them is an error.
    EXPECT_EQ(Inflate(c, bomb, 100000, 1 << 20, &out), TN_ERROR_DECOMPRESS);
    EXPECT_LE(out.size(), 1000u);
    EXPECT_EQ(TnDestroyCompressObject(&c), 0);
}

}  // namespace
