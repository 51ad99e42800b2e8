// The DER header reader and the streaming element collector over arbitrary input. The first byte
// picks the requested tags, whether an enclosing element is read first, whether contents are
// collected and the piece size; the collector must then give the same answer whether the input
// arrives whole or in pieces, never take more than an element holds, and hand back exactly the
// element's bytes.
#include <cstring>
#include <vector>

#include "krfuzz.h"
#include "kribetesting.h"
#include "providers/der/source/derhelp.h"
#include "tn/memory.h"

namespace {

struct Outcome {
    int status = 0;
    bool complete = false;
    uint64_t consumed = 0;
    std::vector<unsigned char> element;
    uint64_t outerLength = 0;
};

Outcome Collect(TnLibCtx* lib, const unsigned char* data, size_t size, size_t piece, uint32_t outerTag, uint32_t tag,
                int contents)
{
    Outcome out;
    TarnDerElement el{};
    el.maxContentLength = 1 << 20;
    size_t pos = 0;
    while (!el.complete && pos < size) {
        uint32_t n = static_cast<uint32_t>(std::min(piece, size - pos));
        uint32_t consumed = 0;
        out.status = TarnGetNextDerElement(lib, data + pos, n, outerTag, tag, contents, &el, &consumed);
        KR_FUZZ_CHECK(consumed <= n);
        pos += consumed;
        if (out.status) break;
        KR_FUZZ_CHECK(consumed > 0 || el.complete);
    }
    out.complete = el.complete;
    out.consumed = pos;
    out.outerLength = el.outerLength;
    if (el.complete && !out.status) {
        KR_FUZZ_CHECK(el.collected <= el.capacity);
        out.element.assign(el.buffer, el.buffer + el.collected);
        if (contents) KR_FUZZ_CHECK(el.collected == el.totalSize);
    }
    TnFree(lib, &el.buffer);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size)
{
    static kribetesting::Env env;
    if (size < 1) return 0;
    const unsigned char mode = data[0];
    ++data;
    --size;
    static const uint32_t kTags[] = {0x30, 0x04, 0x06, 0x02};
    const uint32_t outerTag = (mode & 0x04) ? 0x30 : 0;
    const uint32_t tag = kTags[mode & 3];
    const int contents = (mode & 0x08) ? 0 : 1;
    static const size_t kPieces[] = {1, 2, 3, 7};
    const size_t piece = kPieces[(mode >> 4) & 3];

    // Header reader: a decoded header re-encodes to itself whenever its length field is minimal.
    uint32_t t = 0, fieldSize = 0, low = 0, high = 0;
    if (TarnDecodeTagAndLen(env.lib(), data, size, &t, &fieldSize, &low, &high, 8) == 0) {
        KR_FUZZ_CHECK(fieldSize >= 1 && fieldSize <= 9 && 1 + fieldSize <= size);
        unsigned char header[10];
        uint32_t n = TarnDerEncodeTagAndLen(header, t, low, high);
        KR_FUZZ_CHECK(n == 1 + TarnDerLengthSize(low, high));
        if (n == 1 + fieldSize) KR_FUZZ_CHECK(memcmp(header, data, n) == 0);
        uint32_t t2 = 0, f2 = 0, l2 = 0, h2 = 0;
        KR_FUZZ_CHECK(TarnDecodeTagAndLen(env.lib(), header, n, &t2, &f2, &l2, &h2, 8) == 0);
        KR_FUZZ_CHECK(t2 == t && l2 == low && h2 == high && f2 == n - 1);
    }

    Outcome whole = Collect(env.lib(), data, size, size ? size : 1, outerTag, tag, contents);
    Outcome pieces = Collect(env.lib(), data, size, piece, outerTag, tag, contents);
    KR_FUZZ_CHECK((whole.status == 0) == (pieces.status == 0));
    KR_FUZZ_CHECK(whole.complete == pieces.complete);
    if (whole.status == 0 && whole.complete) {
        KR_FUZZ_CHECK(whole.consumed == pieces.consumed && whole.element == pieces.element);
        // The element is the input's bytes after the enclosing header, and it fits inside it.
        const size_t skip = whole.consumed - whole.element.size();
        KR_FUZZ_CHECK(memcmp(whole.element.data(), data + skip, whole.element.size()) == 0);
        KR_FUZZ_CHECK(whole.element.size() >= 2 && whole.element[0] == tag);
        if (outerTag && contents) KR_FUZZ_CHECK(whole.element.size() <= whole.outerLength);
    }
    return 0;
}
