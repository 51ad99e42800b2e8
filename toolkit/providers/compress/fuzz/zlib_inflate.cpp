// Decompression of arbitrary bytes through the compress object. The first byte picks the input and
// output piece sizes, the second a small output bound. Whatever the pieces, a decompression that
// succeeds gives exactly what plain zlib gives for the same bytes, never more than the bound; any
// other outcome is the decompression status.
#include <zlib.h>

#include <vector>

#include "krfuzz.h"
#include "tn/compress.h"
#include "tn/libctx.h"

namespace {

// Plain zlib, whole input and ample output; false unless the stream ends within the bound.
bool Reference(const uint8_t* data, size_t size, size_t bound, std::vector<unsigned char>* out)
{
    z_stream s{};
    if (inflateInit(&s) != Z_OK) return false;
    out->resize(bound + 1);
    s.next_in = const_cast<Bytef*>(data);
    s.avail_in = static_cast<uInt>(size);
    s.next_out = out->data();
    s.avail_out = static_cast<uInt>(out->size());
    int z = inflate(&s, Z_FINISH);
    out->resize(out->size() - s.avail_out);
    inflateEnd(&s);
    return z == Z_STREAM_END && out->size() <= bound;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2) return 0;
    uint32_t inPiece = 1u + (data[0] & 0x0F) * 61u;
    uint32_t outPiece = 1u + (data[0] >> 4) * 173u;
    uint64_t bound = 1u + data[1] * 257u;
    data += 2;
    size -= 2;

    TnCompressObject* c = nullptr;
    KR_FUZZ_CHECK(TnCreateCompressObject(KrFuzzLib(), TnCompressImplZlib, nullptr, &c) == 0);
    KR_FUZZ_CHECK(TnSetCompressParam(c, TnCompressParamDecompressLimit, &bound) == 0);
    KR_FUZZ_CHECK(TnDecompressInit(c) == 0);
    std::vector<unsigned char> out, buf(outPiece);
    size_t at = 0;
    int status = 0;
    for (int idle = 0; idle < 3;) {
        auto n = static_cast<uint32_t>(size - at < inPiece ? size - at : inPiece);
        uint32_t took = 0, made = 0;
        status = TnDecompressUpdate(c, 0, data + at, n, &took, buf.data(), outPiece, &made);
        KR_FUZZ_CHECK(status == 0 || status == TN_ERROR_DECOMPRESS);
        if (status != 0) break;
        KR_FUZZ_CHECK(took <= n && made <= outPiece);
        out.insert(out.end(), buf.begin(), buf.begin() + made);
        at += took;
        idle = took == 0 && made == 0 ? idle + 1 : 0;
    }
    uint32_t last = 0;
    int final = TnDecompressFinal(c, buf.data(), outPiece, &last);
    KR_FUZZ_CHECK(final == 0 || final == TN_ERROR_DECOMPRESS);
    KR_FUZZ_CHECK(out.size() <= bound);
    std::vector<unsigned char> expected;
    bool whole = Reference(data, size, bound, &expected);
    if (status == 0 && final == 0) {
        KR_FUZZ_CHECK(whole);
        KR_FUZZ_CHECK(out == expected);
    } else {
        KR_FUZZ_CHECK(!whole);
    }
    KR_FUZZ_CHECK(TnDestroyCompressObject(&c) == 0);
    return 0;
}
