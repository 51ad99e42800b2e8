// The PKCS#7 object with the data content type: prefix bytes, long-form lengths, piecewise
// writing and reading, the two-call sizing rule and the length and structure errors.
#include <gtest/gtest.h>

#include "p7testutil.h"

namespace p7test {
namespace {

// Wraps the writer and reader of the data content type, so that a test can turn content into an
// encoding and back with a chosen piece size.
class DataTest : public P7Fixture {
protected:
    // Returns void because the ASSERT macros need it; a failure leaves only this helper. An
    // announce of 0 means that no length is set before Init. The null arguments show that plain
    // data needs no support objects.
    void NewWriter(P7& writer, uint32_t announce)
    {
        ASSERT_EQ(TnCreatePkcs7Object(lib, TnPkcs7ImplWriteData, nullptr, writer.out()), 0);
        if (announce) {
            ASSERT_EQ(TnSetPkcs7Param(writer, TnPkcs7ParamDataLen, &announce), 0);
        }
        ASSERT_EQ(TnPkcs7WriteInit(writer, nullptr, nullptr, nullptr, nullptr), 0);
    }
    // A chunk of 0 hands over everything in one Final call. Without an announced length that is
    // the form to use, since the header in front of the content carries its length.
    Bytes Write(const Bytes& content, size_t chunk, bool announce = true)
    {
        P7 writer;
        NewWriter(writer, announce ? static_cast<uint32_t>(content.size()) : 0);
        int status = -1;
        Bytes out = WriteInPieces(writer, content, chunk, &status);
        EXPECT_EQ(status, 0);
        return out;
    }
    // The status goes back to the caller unchecked, so that the same helper serves malformed
    // input. Only creation and Init are expected to succeed.
    Bytes Read(const Bytes& der, size_t chunk, int* status)
    {
        P7 reader;
        EXPECT_EQ(TnCreatePkcs7Object(lib, TnPkcs7ImplReadData, nullptr, reader.out()), 0);
        EXPECT_EQ(TnPkcs7ReadInit(reader), 0);
        return ReadInPieces(reader, der, chunk, status);
    }
};

TEST_F(DataTest, AbcIsTheSeventeenBytePrefixThenTheContent)
{
    P7 writer;
    NewWriter(writer, 3);
    unsigned char out[64];
    uint32_t n = 0;
    ASSERT_EQ(
        TnPkcs7WriteUpdate(writer, nullptr, reinterpret_cast<const unsigned char*>("abc"), 3, out, sizeof out, &n), 0);
    // The lengths nest: 0403 plus three bytes is 5 (A005), and the 11-byte object identifier, the
    // 2-byte A005 and those 5 make 18 (3012). The prefix is thus 2 + 11 + 2 + 2 = 17 bytes.
    EXPECT_EQ(ToHex(out, n), "301206092A864886F70D010701A0050403616263");
    // The announced 3 bytes have already gone out with their header, so Final has nothing to add.
    ASSERT_EQ(TnPkcs7WriteFinal(writer, nullptr, nullptr, 0, out, sizeof out, &n), 0);
    EXPECT_EQ(n, 0u);
    // Once finished, empty calls do nothing and data is refused.
    EXPECT_EQ(TnPkcs7WriteUpdate(writer, nullptr, nullptr, 0, out, sizeof out, &n), 0);
    EXPECT_EQ(TnPkcs7WriteUpdate(writer, nullptr, out, 1, out, sizeof out, &n), TN_ERROR_INVALID_CALL_ORDER);
}

TEST_F(DataTest, LongFormLengthsAndAsn1Parse)
{
    // The sizes sit on both sides of each step in DER length encoding: 127 fits in one byte, 128
    // needs 81 80, 256 needs 82 01 00, and 70000 (0x11170) needs three bytes after 83.
    struct Case {
        size_t size;
        std::string innerHeader;
    } cases[] = {{127, "047F"}, {128, "048180"}, {255, "0481FF"}, {256, "04820100"}, {70000, "0483011170"}};
    for (const Case& c : cases) {
        Bytes content(c.size, 0x5A);
        Bytes der = Write(content, 0);
        std::string hex = ToHex(der);
        EXPECT_NE(hex.find("A0"), std::string::npos);
        // Content comes last, so what precedes it is header. Hex has two digits per byte: for 128
        // the header is 3 + 11 + 3 + 3 = 20 bytes, and the six digits from position 34 are 048180.
        size_t headerEnd = der.size() - c.size;
        EXPECT_EQ(hex.substr(headerEnd * 2 - c.innerHeader.size(), c.innerHeader.size()), c.innerHeader) << c.size;
        EXPECT_EQ(RunAsn1Parse(der), 0) << c.size;
        int status = -1;
        EXPECT_EQ(Read(der, 0, &status), content);
        EXPECT_EQ(status, 0);
    }
}

TEST_F(DataTest, PiecesOfAnySizeGiveTheSameBytes)
{
    Bytes content(300);
    // Neighbouring bytes differ, so a piece that is dropped, repeated or out of place shows up in
    // the comparison.
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<unsigned char>(i * 7);
    Bytes whole = Write(content, 0);
    // None of these sizes lines up with the 23-byte header of a 300-byte content, so the reader
    // meets it split or joined to content. The writer's last piece is also uneven, 11 bytes for 17
    // and 1 byte for 299.
    for (size_t chunk : {1, 2, 17, 299}) {
        EXPECT_EQ(Write(content, chunk), whole) << chunk;
        int status = -1;
        EXPECT_EQ(Read(whole, chunk, &status), content) << chunk;
        EXPECT_EQ(status, 0);
    }
    EXPECT_EQ(Write(content, 0, false), whole);  // one Final, nothing announced
}

TEST_F(DataTest, TooSmallBuffersAnswerTheSizeAndConsumeNothing)
{
    P7 writer;
    NewWriter(writer, 5);
    const unsigned char data[5] = {1, 2, 3, 4, 5};
    unsigned char out[64];
    uint32_t n = 0;
    // A null buffer of size 0 asks for the size, which is the prefix and the two content bytes
    // together, since the prefix goes out with the first data.
    ASSERT_EQ(TnPkcs7WriteUpdate(writer, nullptr, data, 2, nullptr, 0, &n), TN_ERROR_BUFFER_TOO_SMALL);
    EXPECT_EQ(n, 17u + 2);
    ASSERT_EQ(TnPkcs7WriteUpdate(writer, nullptr, data, 2, out, 18, &n), TN_ERROR_BUFFER_TOO_SMALL);
    EXPECT_EQ(n, 19u);
    // The same two bytes are given a third time and still need 19, so the refused calls neither
    // counted them nor marked the prefix as sent.
    ASSERT_EQ(TnPkcs7WriteUpdate(writer, nullptr, data, 2, out, 19, &n), 0);
    // The prefix is out by now, so Final needs room for its three content bytes only.
    ASSERT_EQ(TnPkcs7WriteFinal(writer, nullptr, data + 2, 3, out, 2, &n), TN_ERROR_BUFFER_TOO_SMALL);
    EXPECT_EQ(n, 3u);
    ASSERT_EQ(TnPkcs7WriteFinal(writer, nullptr, data + 2, 3, out, 3, &n), 0);

    Bytes der = Write(Bytes(data, data + 5), 0);
    P7 reader;
    ASSERT_EQ(TnCreatePkcs7Object(lib, TnPkcs7ImplReadData, nullptr, reader.out()), 0);
    ASSERT_EQ(TnPkcs7ReadInit(reader), 0);
    uint32_t consumed = 0;
    // The 22 bytes hold a 17-byte prefix and 5 content bytes, one more than the output takes.
    ASSERT_EQ(TnPkcs7ReadUpdate(reader, der.data(), static_cast<uint32_t>(der.size()), &consumed, out, 4, &n),
              TN_ERROR_BUFFER_TOO_SMALL);
    EXPECT_EQ(consumed, 17u);  // the prefix stays consumed, the content does not
    EXPECT_EQ(n, 5u);
    // The caller goes on from the consumed count, not from the start; passing the prefix again
    // would offer it as content.
    ASSERT_EQ(TnPkcs7ReadFinal(reader, der.data() + 17, 5, &consumed, out, 5, &n), 0);
    EXPECT_EQ(Bytes(out, out + n), Bytes(data, data + 5));
}

TEST_F(DataTest, LengthErrors)
{
    const unsigned char data[11] = {};
    unsigned char out[64];
    uint32_t n = 0;
    {
        P7 writer;
        NewWriter(writer, 10);
        // Eleven bytes exceed the announced 10. The refused call counts for nothing, because 9
        // bytes are then accepted.
        EXPECT_EQ(TnPkcs7WriteUpdate(writer, nullptr, data, 11, out, sizeof out, &n), TN_ERROR_INVALID_INPUT_LENGTH);
        EXPECT_EQ(TnPkcs7WriteUpdate(writer, nullptr, data, 9, out, sizeof out, &n), 0);
        // Final checks the total: 9 of the announced 10 bytes is an error, as the header already
        // promised 10.
        EXPECT_EQ(TnPkcs7WriteFinal(writer, nullptr, data, 0, out, sizeof out, &n), TN_ERROR_INVALID_INPUT_LENGTH);
        // The length is fixed once Init has run.
        uint32_t again = 3;
        EXPECT_EQ(TnSetPkcs7Param(writer, TnPkcs7ParamDataLen, &again), TN_ERROR_INVALID_CALL_ORDER);
    }
    {
        P7 writer;
        NewWriter(writer, 0);
        // An empty content cannot be written: nothing announced and nothing given.
        EXPECT_EQ(TnPkcs7WriteFinal(writer, nullptr, data, 0, out, sizeof out, &n), TN_ERROR_INVALID_P7_OBJ);
    }
    {
        P7 writer;
        ASSERT_EQ(TnCreatePkcs7Object(lib, TnPkcs7ImplWriteData, nullptr, writer.out()), 0);
        uint32_t len32 = 4;
        uint64_t len64 = 4;
        EXPECT_EQ(TnSetPkcs7Param(writer, TnPkcs7ParamDataLen, nullptr), TN_ERROR_INVALID_ASSOCIATED_INFO);
        ASSERT_EQ(TnSetPkcs7Param(writer, TnPkcs7ParamDataLen, &len32), 0);
        // The 32-bit and 64-bit forms set the same thing, and a second one is refused even with an
        // equal value.
        EXPECT_EQ(TnSetPkcs7Param(writer, TnPkcs7ParamDataLen64, &len64), TN_ERROR_INVALID_P7_OBJ);
        void* slot = nullptr;
        // The announced length can be set but not read back.
        EXPECT_EQ(TnGetPkcs7Param(writer, TnPkcs7ParamDataLen, &slot), TN_ERROR_INVALID_GET);
        // Write calls before Init: empty ones do nothing, others are out of order.
        EXPECT_EQ(TnPkcs7WriteUpdate(writer, nullptr, nullptr, 0, out, sizeof out, &n), 0);
        EXPECT_EQ(TnPkcs7WriteUpdate(writer, nullptr, data, 1, out, sizeof out, &n), TN_ERROR_INVALID_CALL_ORDER);
    }
}

TEST_F(DataTest, TotalOutputLengthIsKnownBeforeTheFirstByte)
{
    P7 writer;
    ASSERT_EQ(TnCreatePkcs7Object(lib, TnPkcs7ImplWriteData, nullptr, writer.out()), 0);
    uint64_t announce = 1000;
    ASSERT_EQ(TnSetPkcs7Param(writer, TnPkcs7ParamDataLen64, &announce), 0);
    uint64_t total = 0;
    // The total is not available until Init, even though the length is already announced.
    EXPECT_EQ(TnGetTotalOutputLen64(lib, TnGetOutputLen64ImplPkcs7, writer, &total), TN_ERROR_GET_INFO_UNAVAILABLE);
    ASSERT_EQ(TnPkcs7WriteInit(writer, nullptr, nullptr, nullptr, nullptr), 0);
    ASSERT_EQ(TnGetTotalOutputLen64(lib, TnGetOutputLen64ImplPkcs7, writer, &total), 0);
    // The nested lengths 1000, 1004 and 1019 each need 82 and two bytes, so the three headers take
    // 4 bytes each. With the 11-byte identifier the total is 1023.
    EXPECT_EQ(total, 1000u + 4 + 4 + 4 + 11);
    EXPECT_EQ(TnGetTotalOutputLen64(nullptr, TnGetOutputLen64ImplPkcs7, writer, &total), TN_ERROR_INVALID_LIB_CTX);
    EXPECT_EQ(TnGetOutputLen64ImplPkcs7(writer, &total, 896), TN_ERROR_INVALID_IMPL);
    // The code is right here but the object is a library context, which is reported as bad
    // associated information.
    EXPECT_EQ(TnGetOutputLen64ImplPkcs7(lib, &total, TN_CODE_OUTPUT_LEN64), TN_ERROR_INVALID_ASSOCIATED_INFO);
    int status = -1;
    // Three pieces of 333 and one of 1 byte. Asking for the total beforehand must not disturb the
    // writer, whose output has to match it exactly.
    Bytes der = WriteInPieces(writer, Bytes(1000, 1), 333, &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(der.size(), total);
}

TEST_F(DataTest, MalformedInputGetsItsStatus)
{
    Bytes good = Write(Bytes{'a', 'b', 'c'}, 0);
    // Too few or too many bytes around a sound header give the length status; a header that breaks
    // the expected structure gives the encoding status. The two "too long" cases supply the extra
    // byte, so that only the nested lengths disagree: 19 claimed against 18 used, or 6 against 5.
    struct Case {
        const char* name;
        Bytes der;
        int status;
    } cases[] = {
        {"truncated", Bytes(good.begin(), good.end() - 1), TN_ERROR_INVALID_INPUT_LENGTH},
        {"trailing byte",
         [&] {
             // Works on a copy, so good stays as written.
             Bytes b = good;
             b.push_back(0);
             return b;
         }(),
         TN_ERROR_INVALID_INPUT_LENGTH},
        {"enveloped type", Hex("3012 06092A864886F70D010703 A005 0403616263"), TN_ERROR_INVALID_ENCODING},
        {"not a sequence", Hex("3112 06092A864886F70D010701 A005 0403616263"), TN_ERROR_INVALID_ENCODING},
        {"inner not octets", Hex("3012 06092A864886F70D010701 A005 3003616263"), TN_ERROR_INVALID_ENCODING},
        {"short oid", Hex("3011 06082A864886F70D0107 A005 0403616263"), TN_ERROR_INVALID_ENCODING},
        {"outer too long", Hex("3013 06092A864886F70D010701 A005 0403616263 00"), TN_ERROR_INVALID_ENCODING},
        {"[0] too long", Hex("3013 06092A864886F70D010701 A006 0403616263 00"), TN_ERROR_INVALID_ENCODING},
        {"indefinite", Hex("3080 06092A864886F70D010701 A005 0403616263 0000"), TN_ERROR_INVALID_ENCODING},
    };
    for (const Case& c : cases) {
        // The status must not depend on whether the input arrives whole or byte by byte, when an
        // error may only show several calls later.
        for (size_t chunk : {0, 1}) {
            // Starts at 0, which no case expects, so a status that was never set fails the check.
            int status = 0;
            Read(c.der, chunk, &status);
            EXPECT_EQ(status, c.status) << c.name << " chunk " << chunk;
        }
    }
}

TEST_F(DataTest, ObjectAndImplChecks)
{
    P7 a;
    EXPECT_EQ(TnCreatePkcs7Object(nullptr, TnPkcs7ImplWriteData, nullptr, a.out()), TN_ERROR_INVALID_LIB_CTX);
    int info = 0;
    EXPECT_EQ(TnCreatePkcs7Object(lib, TnPkcs7ImplWriteData, &info, a.out()), TN_ERROR_INVALID_ASSOCIATED_INFO);
    EXPECT_EQ(a.get(), nullptr);
    // Without an implementation the object exists but has no type yet; the direct calls below give
    // it one.
    ASSERT_EQ(TnCreatePkcs7Object(lib, nullptr, nullptr, a.out()), 0);
    EXPECT_EQ(TnPkcs7ImplWriteData(a.out(), nullptr, TN_CODE_PKCS7_GET), TN_ERROR_INVALID_TYPE);
    // The first implementation set decides the type. After it the writer cannot be installed, and
    // WriteInit is refused on what is now a reader.
    ASSERT_EQ(TnPkcs7ImplReadData(a.out(), nullptr, TN_CODE_PKCS7_SET), 0);
    EXPECT_EQ(TnPkcs7ImplWriteData(a.out(), nullptr, TN_CODE_PKCS7_SET), TN_ERROR_INVALID_P7_OBJ);
    EXPECT_EQ(TnPkcs7WriteInit(a, nullptr, nullptr, nullptr, nullptr), TN_ERROR_INVALID_P7_OBJ);
    EXPECT_EQ(TnPkcs7ReadInit(nullptr), TN_ERROR_NULL_ARG);
    ASSERT_EQ(TnPkcs7ReadInit(a), 0);
    EXPECT_EQ(TnPkcs7ReadInit(a), TN_ERROR_INVALID_CALL_ORDER);
    // Unlike the identity list destroy, this one reports an object of another kind instead of
    // ignoring it. Null is accepted at both levels.
    TnPkcs7Object* notP7 = reinterpret_cast<TnPkcs7Object*>(random);
    EXPECT_EQ(TnDestroyPkcs7Object(&notP7), TN_ERROR_INVALID_P7_OBJ);
    TnPkcs7Object* none = nullptr;
    EXPECT_EQ(TnDestroyPkcs7Object(&none), 0);
    EXPECT_EQ(TnDestroyPkcs7Object(nullptr), 0);
    // A wrong support object is refused by Init.
    P7 w;
    ASSERT_EQ(TnCreatePkcs7Object(lib, TnPkcs7ImplWriteData, nullptr, w.out()), 0);
    EXPECT_EQ(TnPkcs7WriteInit(w, nullptr, nullptr, nullptr, reinterpret_cast<TnRandomObject*>(mp)),
              TN_ERROR_INVALID_RANDOM_OBJ);
    // The earlier refusal did not count as an Init, since this call is answered about its policy
    // context and not about call order.
    EXPECT_EQ(TnPkcs7WriteInit(w, mp, nullptr, nullptr, nullptr), TN_ERROR_INVALID_POLICY_CTX);
}

}  // namespace
}  // namespace p7test
