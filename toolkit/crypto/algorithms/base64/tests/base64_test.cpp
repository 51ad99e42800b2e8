// Base64 through the public operations: RFC 4648 vectors, line rules, strict and lenient decoding.
#include <gtest/gtest.h>

#include "crypto/algorithms/block/tests/symfixture.h"

namespace tarn::testing {
namespace {

// Checks Base64 encoding, line breaking and decoding by running text through the init, update and
// final calls. Coder creates an object with given settings, and Encode and Decode each start with
// an init, so one object can serve many cases in a row. Expected results are literal strings or
// lengths worked out from the line rules, and the decoding tests put a strict and a lenient object
// side by side.
class Base64Object : public SymTest {
protected:
    // info may be a local because the implementation copies its fields into the object's own
    // block.
    TnAlgorithmObject* Coder(uint32_t line, uint32_t end, uint32_t strict)
    {
        TnBase64Info info{line, end, strict};
        return Alg(TnAlgorithmImplBase64, &info);
    }
    // Uses EXPECT because the fatal ASSERT macros work only in functions returning void.
    static std::string Encode(TnAlgorithmObject* alg, std::string_view text, std::size_t piece = 0)
    {
        Bytes out;
        EXPECT_EQ(TnEncodeInit(alg), 0);
        EXPECT_EQ(RunBuffered(TnEncodeUpdate, TnEncodeFinal, alg, Text(text), piece, out), 0);
        return std::string(out.begin(), out.end());
    }
    // result receives whatever was produced even when the status is an error, so callers should
    // look at the status first.
    static int Decode(TnAlgorithmObject* alg, std::string_view text, std::string& result, std::size_t piece = 0)
    {
        Bytes out;
        EXPECT_EQ(TnDecodeInit(alg), 0);
        const int status = RunBuffered(TnDecodeUpdate, TnDecodeFinal, alg, Text(text), piece, out);
        result.assign(out.begin(), out.end());
        return status;
    }
};

TEST_F(Base64Object, Rfc4648VectorsBothWays)
{
    const std::pair<std::string_view, std::string_view> cases[] = {{"", ""},
                                                                   {"f", "Zg=="},
                                                                   {"fo", "Zm8="},
                                                                   {"foo", "Zm9v"},
                                                                   {"foob", "Zm9vYg=="},
                                                                   {"fooba", "Zm9vYmE="},
                                                                   {"foobar", "Zm9vYmFy"}};
    // Without line ends the output is exactly the coded text, so it compares directly with the
    // vectors.
    TnAlgorithmObject* alg = Coder(64, TN_BASE64_LINE_END_NONE, 1);
    for (const auto& [plain, coded] : cases) {
        for (std::size_t piece : {0u, 1u, 5u}) {
            EXPECT_EQ(Encode(alg, plain, piece), coded) << plain;
            std::string back;
            EXPECT_EQ(Decode(alg, coded, back, piece), 0);
            EXPECT_EQ(back, plain);
        }
    }
}

TEST_F(Base64Object, LineRules)
{
    TnAlgorithmObject* def = Alg(TnAlgorithmImplBase64, nullptr);
    // 48 bytes fill one 64-character line exactly, and 49 spill a single byte onto a second line.
    const std::string b48(48, 'x'), b49(49, 'x');
    const std::string line = Encode(Coder(64, TN_BASE64_LINE_END_NONE, 1), b48);
    EXPECT_EQ(Encode(def, b48), line + "\n");
    const std::string two = Encode(def, b49, 5);
    EXPECT_EQ(two.size(), 64u + 1 + 4 + 1);
    // Offset 65 skips the first line and its LF. The leftover 'x' (0x78) splits into 30 and 0, so
    // it encodes as "eA==".
    EXPECT_EQ(two.substr(65), "eA==\n");
    TnAlgorithmObject* mime = Coder(76, TN_BASE64_LINE_END_CRLF, 1);
    // 76-character lines take 57 bytes each, the largest allowed. Pieces of 16 do not divide 57,
    // so line breaks must not depend on how the input is split.
    const std::string m = Encode(mime, std::string(57 * 2, 'q'), 16);
    EXPECT_EQ(m.size(), 78u * 2);
    EXPECT_EQ(m.substr(76, 2), "\r\n");
    std::string back;
    EXPECT_EQ(Decode(mime, m, back, 3), 0);
    EXPECT_EQ(back, std::string(57 * 2, 'q'));
    for (uint32_t ok : {56u, 60u, 76u}) Coder(ok, TN_BASE64_LINE_END_LF, 1);
    // 52 is below the range, 80 above it, and 58 inside it but not a multiple of 4.
    for (uint32_t bad : {52u, 58u, 80u}) {
        TnBase64Info info{bad, TN_BASE64_LINE_END_LF, 1};
        Alg(TnAlgorithmImplBase64, &info, TN_ERROR_INVALID_ASSOCIATED_INFO);
    }
    TnBase64Info badEnd{64, 13, 1}, badStrict{64, 10, 2};
    Alg(TnAlgorithmImplBase64, &badEnd, TN_ERROR_INVALID_ASSOCIATED_INFO);
    Alg(TnAlgorithmImplBase64, &badStrict, TN_ERROR_INVALID_ASSOCIATED_INFO);
}

TEST_F(Base64Object, StrictAndLenientDecoding)
{
    TnAlgorithmObject* strict = Coder(64, TN_BASE64_LINE_END_LF, 1);
    TnAlgorithmObject* lenient = Coder(64, TN_BASE64_LINE_END_LF, 0);
    // In the lenient column, "YW=I" loses its pad and ends as the partial group "YWI", and the "="
    // opening "=YWJj" is skipped. "YQ==YWJj" passes in both modes because a padded group completes
    // normally and the next one starts afresh.
    const struct {
        std::string_view in;
        int strictStatus;
        std::string_view strictOut, lenientOut;
    } cases[] = {
        {"Zm9v\r\nYmFy\n", 0, "foobar", "foobar"},       {"Zm9v YmFy", TN_ERROR_INVALID_ENCODING, "", "foobar"},
        {"YWI", TN_ERROR_INVALID_ENCODING, "", "ab"},    {"YW=I", TN_ERROR_INVALID_ENCODING, "", "ab"},
        {"=YWJj", TN_ERROR_INVALID_ENCODING, "", "abc"}, {"YQ==YWJj", 0, "aabc", "aabc"},
    };
    for (const auto& c : cases) {
        std::string out;
        EXPECT_EQ(Decode(strict, c.in, out), c.strictStatus) << c.in;
        // Strict output is compared only on success, since the decoder may already have written
        // whole groups, such as "foo", before it meets the bad character.
        if (c.strictStatus == 0) {
            EXPECT_EQ(out, c.strictOut) << c.in;
        }
        EXPECT_EQ(Decode(lenient, c.in, out), 0) << c.in;
        EXPECT_EQ(out, c.lenientOut) << c.in;
    }
    // A group split between calls, even between its two pads.
    Bytes out;
    ASSERT_EQ(TnDecodeInit(strict), 0);
    // After "YQ=" three values are pending, the last a pad. The "=" given to the final call
    // completes the group, so strict mode accepts it.
    ASSERT_EQ(Call(TnDecodeUpdate, strict, Text("YQ=").data(), 3, out), 0);
    ASSERT_EQ(Call(TnDecodeFinal, strict, Text("=").data(), 1, out), 0);
    EXPECT_EQ(std::string(out.begin(), out.end()), "a");
}

}  // namespace
}  // namespace tarn::testing
