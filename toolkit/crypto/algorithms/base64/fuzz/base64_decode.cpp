// Base64 decoding, strict and lenient (first input byte: bit 0 lenient, bits 1-3 the piece size
// the text is fed in). Whatever decodes must decode the same whole or in pieces, and its encoding
// must decode back to the same bytes; strict decoding accepts nothing outside the alphabet, the pad
// and line ends.
#include <algorithm>
#include <vector>

#include "krfuzz.h"
#include "kribetesting.h"
#include "tn/algorithm.h"
#include "tn/crypto.h"
#include "tn/symmetric.h"

namespace {

using Bytes = std::vector<unsigned char>;
using Buffered = int (*)(TnAlgorithmObject*, TnRandomObject*, const unsigned char*, uint32_t, unsigned char*, uint32_t,
                         uint32_t*);

int Call(Buffered fn, TnAlgorithmObject* alg, const unsigned char* in, uint32_t len, Bytes& out)
{
    uint32_t need = 0;
    int status = fn(alg, nullptr, in, len, nullptr, 0, &need);
    if (status != TN_ERROR_BUFFER_TOO_SMALL) return status;
    Bytes buf(need + 1);
    uint32_t got = 0;
    status = fn(alg, nullptr, in, len, buf.data(), static_cast<uint32_t>(buf.size()), &got);
    KR_FUZZ_CHECK(got <= need);
    if (status == 0) out.insert(out.end(), buf.begin(), buf.begin() + got);
    return status;
}

int Run(TnAlgorithmObject* alg, bool decode, const Bytes& in, size_t piece, Bytes& out)
{
    out.clear();
    int status = decode ? TnDecodeInit(alg) : TnEncodeInit(alg);
    if (status) return status;
    Buffered update = decode ? TnDecodeUpdate : TnEncodeUpdate;
    Buffered final = decode ? TnDecodeFinal : TnEncodeFinal;
    for (size_t off = 0; off < in.size(); off += piece) {
        status = Call(update, alg, in.data() + off, static_cast<uint32_t>(std::min(piece, in.size() - off)), out);
        if (status) return status;
    }
    return Call(final, alg, nullptr, 0, out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size)
{
    static kribetesting::Env env;
    if (size < 1) return 0;
    const bool lenient = data[0] & 1;
    const size_t piece = 1 + ((data[0] >> 1) & 7) * 5;
    Bytes text(data + 1, data + size);
    TnBase64Info info{64, TN_BASE64_LINE_END_LF, lenient ? 0u : 1u};
    TnAlgorithmObject* alg = nullptr;
    KR_FUZZ_CHECK(TnCreateAlgorithmObject(env.lib(), TnAlgorithmImplBase64, &info, &alg) == 0);
    Bytes whole, pieces;
    const int status = Run(alg, true, text, text.size() ? text.size() : 1, whole);
    const int status2 = Run(alg, true, text, piece, pieces);
    KR_FUZZ_CHECK((status == 0) == (status2 == 0));
    if (status == 0) {
        KR_FUZZ_CHECK(whole == pieces);
        Bytes encoded, back;
        KR_FUZZ_CHECK(Run(alg, false, whole, 7, encoded) == 0);
        KR_FUZZ_CHECK(Run(alg, true, encoded, 3, back) == 0);
        KR_FUZZ_CHECK(back == whole);
        if (!lenient) {
            // Strict text holds only the alphabet, pads and line ends (a padded group may be followed
            // by further groups, as stored data has it).
            for (unsigned char c : text)
                KR_FUZZ_CHECK((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
                              c == '/' || c == '=' || c == '\r' || c == '\n');
        }
    }
    TnDestroyAlgorithmObject(&alg);
    return 0;
}
