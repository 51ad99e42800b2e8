// Base64 encoder and decoder with line breaking, strict or lenient decoding.
#include <cstring>

#include "crypto/algorithms/block/blocktype.h"
#include "crypto/api/error.h"
#include "crypto/api/libctx.h"
#include "tn/symmetric.h"

// Encodes bytes as Base64 lines and decodes them again, through callbacks that
// TnAlgorithmImplBase64 installs on an algorithm object. That function checks the settings and
// stores a CoderBlock as the object's local context, where the callbacks find it through BlockOf.
// Encoding works in whole lines: EncodeUpdate takes full chunks and EncodeFinal the rest, from the
// block's buffer. Decoding goes character by character and keeps an unfinished group in the
// settings, so a group may span calls. The init callbacks set different chunk sizes for each
// direction, so the matching one must run first.
static constexpr const char* kTarnModule = "crypto/algorithms/base64/base64type";

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Decoder byte classes: 0..63 values, 64 pad, 65 skipped (CR, LF), 66 invalid.
constexpr int kPad = 64, kSkip = 65, kInvalid = 66;
struct DecodeTable {
    unsigned char v[256];
};
// Every entry starts as invalid because a zeroed table would decode unknown bytes as 'A', whose
// value is 0.
constexpr DecodeTable MakeDecodeTable()
{
    DecodeTable t{};
    for (int i = 0; i < 256; ++i) t.v[i] = kInvalid;
    for (int i = 0; i < 64; ++i) t.v[static_cast<unsigned char>(kAlphabet[i])] = static_cast<unsigned char>(i);
    t.v[static_cast<unsigned char>('=')] = kPad;
    t.v[static_cast<unsigned char>('\r')] = kSkip;
    t.v[static_cast<unsigned char>('\n')] = kSkip;
    return t;
}
constexpr DecodeTable kDecode = MakeDecodeTable();

// The first four fields are fixed at set-up. pending and values are working state that DecodeInit
// resets and the decoder changes.
struct Settings {
    uint32_t lineLength;
    uint32_t lineEnd;
    uint32_t strict;
    uint32_t lineEndLength;
    uint32_t pending;         // characters held in the decoder's group (0..3)
    unsigned char values[4];  // their values (kPad for "=")
};

// coder.buffer and coder.settings point into this same block, so a bytewise copy would still refer
// to the original.
struct CoderBlock {
    TarnCoderCtx coder;
    Settings settings;
    unsigned char buffer[57];  // one input line at most (76 / 4 * 3)
};

CoderBlock* BlockOf(TnAlgorithmObject* alg)
{
    return static_cast<CoderBlock*>(alg->localCtx);
}

// Writes exactly lineEndLength bytes, which callers then add to their offset; the two fields must
// stay in agreement. With no line end it writes nothing.
void WriteLineEnd(const Settings& s, unsigned char* out)
{
    if (s.lineEnd == TN_BASE64_LINE_END_LF) {
        out[0] = '\n';
    } else if (s.lineEnd == TN_BASE64_LINE_END_CRLF) {
        out[0] = '\r';
        out[1] = '\n';
    }
}

// Reads three bytes in every case, so a short tail must be zero-filled first. "foo" (66 6F 6F)
// splits into 25, 38, 61 and 47, giving "Zm9v".
void EncodeGroup(const unsigned char* in, unsigned char* out)
{
    out[0] = kAlphabet[in[0] >> 2];
    out[1] = kAlphabet[((in[0] & 3) << 4) | (in[1] >> 4)];
    out[2] = kAlphabet[((in[1] & 0xF) << 2) | (in[2] >> 6)];
    out[3] = kAlphabet[in[2] & 0x3F];
}

// Computes how much room a call needs, counting new input together with what earlier calls left
// behind. The decode sizes are upper bounds, since line ends and skipped characters count as if
// they were data.
int Base64GetOutputSize(TnAlgorithmObject* alg, int kind, const unsigned char*, uint32_t n, uint32_t* out)
{
    CoderBlock* b = BlockOf(alg);
    const uint32_t h = b->coder.held, g = b->settings.pending;
    const uint32_t in = b->coder.chunkIn, chunkOut = b->settings.lineLength + b->settings.lineEndLength;
    switch (kind) {
        case TARN_CALL_ENCODE_UPDATE:
            *out = (n + h) / in * chunkOut;
            return 0;
        case TARN_CALL_ENCODE_FINAL: {
            // With 64-character lines and LF, 49 bytes give f = 1 and r = 1: 65 for the full line,
            // plus 4 characters and a line end, 70 in all. When r is 0 no second line end is
            // added.
            const uint32_t t = n + h, f = t / in, r = t - f * in;
            *out = f * chunkOut + (r > 0 ? (r + 2) / 3 * 4 + b->settings.lineEndLength : 0);
            return 0;
        }
        case TARN_CALL_DECODE_UPDATE:
            *out = (n + g) / 4 * 3;
            return 0;
        case TARN_CALL_DECODE_FINAL:
            *out = (g + n + 3) / 4 * 3;
            return 0;
        default:
            TARN_LOG_ORIGIN(nullptr, alg, TN_ERROR_INVALID_CALL_ORDER);
            return TN_ERROR_INVALID_CALL_ORDER;
    }
}

int EncodeInit(TnAlgorithmObject* alg)
{
    CoderBlock* b = BlockOf(alg);
    b->coder.held = 0;
    // Four characters carry three bytes, so a 64-character line takes 48. This has to be set again
    // on each init because DecodeInit changes the chunk sizes to 1.
    b->coder.chunkIn = b->settings.lineLength / 4 * 3;
    b->coder.chunkOut = b->settings.lineLength + b->settings.lineEndLength;
    return 0;
}

int EncodeUpdate(TnAlgorithmObject* alg, TnRandomObject*, const unsigned char* in, uint32_t len, unsigned char* out,
                 uint32_t* outLen)
{
    CoderBlock* b = BlockOf(alg);
    const Settings& s = b->settings;
    const uint32_t chunk = s.lineLength / 4 * 3;
    uint32_t written = 0;
    // Only full lines are encoded. A tail shorter than a chunk is neither written nor reported, so
    // the caller must pass whole chunks and keep the rest for EncodeFinal.
    for (uint32_t off = 0; off + chunk <= len; off += chunk) {
        for (uint32_t i = 0; i < chunk; i += 3) {
            EncodeGroup(in + off + i, out + written);
            written += 4;
        }
        WriteLineEnd(s, out + written);
        written += s.lineEndLength;
    }
    *outLen = written;
    return 0;
}

int EncodeFinal(TnAlgorithmObject* alg, TnRandomObject*, unsigned char* out, uint32_t* outLen)
{
    CoderBlock* b = BlockOf(alg);
    const Settings& s = b->settings;
    const uint32_t h = b->coder.held;
    *outLen = 0;
    if (h == 0) return 0;
    unsigned char group[3];
    uint32_t written = 0;
    for (uint32_t i = 0; i < h; i += 3) {
        // Zeros replace the positions past h, so old bytes in the buffer cannot reach the output.
        for (uint32_t k = 0; k < 3; ++k) group[k] = i + k < h ? b->buffer[i + k] : 0;
        EncodeGroup(group, out + written);
        written += 4;
    }
    // Characters that came from the zero fill become pads: two leftover bytes give one "=", and
    // one gives two, as in "f" to "Zg==".
    if (h % 3 == 2) out[written - 1] = '=';
    if (h % 3 == 1) out[written - 1] = out[written - 2] = '=';
    WriteLineEnd(s, out + written);
    written += s.lineEndLength;
    b->coder.held = 0;
    std::memset(group, 0, sizeof group);
    *outLen = written;
    return 0;
}

int DecodeInit(TnAlgorithmObject* alg)
{
    CoderBlock* b = BlockOf(alg);
    b->coder.chunkIn = 1;
    b->coder.chunkOut = 1;
    b->coder.held = 0;
    b->settings.pending = 0;
    std::memset(b->settings.values, 0, sizeof b->settings.values);
    return 0;
}

int Base64DecodeUpdate(TnAlgorithmObject* alg, TnRandomObject*, const unsigned char* in, uint32_t len,
                       unsigned char* out, uint32_t* outLen)
{
    // Within this function the name hides the file-level constant.
    static constexpr const char* kTarnModule = "crypto/algorithms/base64/base64impl";
    Settings& s = BlockOf(alg)->settings;
    uint32_t written = 0;
    *outLen = 0;
    for (uint32_t i = 0; i < len; ++i) {
        const unsigned char v = kDecode.v[in[i]];
        if (v == kSkip) continue;
        // A pad is valid only in the third or fourth place. This keeps pads out of values[0] and
        // values[1], which the group arithmetic below uses without a check.
        if (v == kInvalid || (v == kPad && s.pending < 2)) {
            if (s.strict) {
                *outLen = written;
                TARN_LOG_ORIGIN(nullptr, alg, TN_ERROR_INVALID_ENCODING);
                return TN_ERROR_INVALID_ENCODING;
            }
            continue;
        }
        if (s.pending == 3 && s.values[2] == kPad && v != kPad) {
            // A pad in the third place followed by data.
            if (s.strict) {
                *outLen = written;
                TARN_LOG_ORIGIN(nullptr, alg, TN_ERROR_INVALID_ENCODING);
                return TN_ERROR_INVALID_ENCODING;
            }
            // Lenient mode drops the misplaced pad by putting the data in its place. pending stays
            // at 3, so "YW=I" continues as "YWI".
            s.values[2] = v;
            continue;
        }
        s.values[s.pending++] = v;
        if (s.pending < 4) continue;
        const unsigned char* g = s.values;
        // Pads count as zero bits, and a group yields three bytes, two with one pad, or one with
        // two.
        const uint32_t bits = (uint32_t(g[0]) << 18) | (uint32_t(g[1]) << 12) |
                              (uint32_t(g[2] == kPad ? 0 : g[2]) << 6) | (g[3] == kPad ? 0 : g[3]);
        out[written++] = static_cast<unsigned char>(bits >> 16);
        if (g[2] != kPad) {
            out[written++] = static_cast<unsigned char>(bits >> 8);
            if (g[3] != kPad) out[written++] = static_cast<unsigned char>(bits);
        }
        s.pending = 0;
    }
    *outLen = written;
    return 0;
}

int Base64DecodeFinal(TnAlgorithmObject* alg, TnRandomObject*, unsigned char* out, uint32_t* outLen)
{
    static constexpr const char* kTarnModule = "crypto/algorithms/base64/base64impl";
    Settings& s = BlockOf(alg)->settings;
    *outLen = 0;
    // Ending on a complete group is fine in both modes; a partial group is an error when strict.
    if (s.pending == 0) return 0;
    if (s.strict) {
        TARN_LOG_ORIGIN(nullptr, alg, TN_ERROR_INVALID_ENCODING);
        return TN_ERROR_INVALID_ENCODING;
    }
    uint32_t n = s.pending;
    // A lone pad in the third place carries no data, so the group counts as two characters.
    if (n == 3 && s.values[2] == kPad) n = 2;
    uint32_t bits = 0;
    for (uint32_t i = 0; i < 4; ++i) bits = (bits << 6) | (i < n ? s.values[i] : 0);
    // n characters yield n - 1 bytes. "YWI" gives bits 0x616200, from which 0x61 and 0x62 are
    // written; a single leftover character yields nothing.
    for (uint32_t i = 0; i + 1 < n; ++i) out[i] = static_cast<unsigned char>(bits >> (16 - 8 * i));
    *outLen = n - 1;
    s.pending = 0;
    return 0;
}

void ReleaseCoder(TnAlgorithmObject* alg, void* localCtx)
{
    TarnStandardAlgDataRelease(alg, localCtx);
}

}  // namespace

int TnAlgorithmImplBase64(void* handleAddress, void* info, int code)
{
    if (code != TN_CODE_ALGORITHM_SET) {
        TARN_LOG_ORIGIN(nullptr, nullptr, TN_ERROR_INVALID_TYPE);
        return TN_ERROR_INVALID_TYPE;
    }
    auto* alg = handleAddress ? *static_cast<TnAlgorithmObject**>(handleAddress) : nullptr;
    if (!alg) {
        TARN_LOG_ORIGIN(nullptr, nullptr, TN_ERROR_NULL_ARG);
        return TN_ERROR_NULL_ARG;
    }
    // Used when info is null: 64-character lines, LF and strict decoding. The values are later
    // copied into the block, so info need not outlive the call.
    TnBase64Info settings{64, TN_BASE64_LINE_END_LF, 1};
    if (info) {
        settings = *static_cast<const TnBase64Info*>(info);
        // The upper limit of 76 keeps a line's input within the 57-byte buffer, and a multiple of
        // 4 keeps groups from being split across lines.
        if (settings.lineLength < 56 || settings.lineLength > 76 || settings.lineLength % 4 != 0 ||
            (settings.lineEnd != TN_BASE64_LINE_END_NONE && settings.lineEnd != TN_BASE64_LINE_END_LF &&
             settings.lineEnd != TN_BASE64_LINE_END_CRLF) ||
            settings.strict > 1) {
            TARN_LOG_ORIGIN(nullptr, alg, TN_ERROR_INVALID_ASSOCIATED_INFO);
            return TN_ERROR_INVALID_ASSOCIATED_INFO;
        }
    }
    // Checked before the allocation, so an object that is already configured keeps its context.
    if (alg->classByte != 0) {
        TARN_LOG_ORIGIN(nullptr, alg, TN_ERROR_INVALID_SET);
        return TN_ERROR_INVALID_SET;
    }
    auto* b = static_cast<CoderBlock*>(TarnAllocAlgData(alg, sizeof(CoderBlock), "SetObjectBase64", __LINE__));
    if (!b) {
        alg->state = TARN_STATE_UNUSABLE;
        TARN_LOG_ORIGIN(nullptr, alg, TN_ERROR_MEMORY);
        return TN_ERROR_MEMORY;
    }
    b->settings.lineLength = settings.lineLength;
    b->settings.lineEnd = settings.lineEnd;
    b->settings.strict = settings.strict;
    b->settings.lineEndLength = settings.lineEnd == TN_BASE64_LINE_END_NONE ? 0
                                : settings.lineEnd == TN_BASE64_LINE_END_LF ? 1
                                                                            : 2;
    b->coder.getOutputSize = Base64GetOutputSize;
    b->coder.encodeInit = EncodeInit;
    b->coder.encodeUpdate = EncodeUpdate;
    b->coder.encodeFinal = EncodeFinal;
    b->coder.decodeInit = DecodeInit;
    b->coder.decodeUpdate = Base64DecodeUpdate;
    b->coder.decodeFinal = Base64DecodeFinal;
    b->coder.buffer = b->buffer;
    b->coder.settings = &b->settings;
    alg->classByte = TARN_ALG_CLASS_CODER;
    alg->localCtx = b;
    // Must follow the localCtx assignment, because EncodeInit finds the block through it.
    EncodeInit(alg);
    alg->localCtxRelease = ReleaseCoder;
    TarnSetConfigured(alg);
    return 0;
}
