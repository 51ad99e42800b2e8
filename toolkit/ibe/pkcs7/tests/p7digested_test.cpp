// The digested-data reader over a hand-built fixture: the content comes out unchanged whatever
// the chunking, the stored digest is compared, and the version and structure are checked.
#include <gtest/gtest.h>

#include "p7testutil.h"
#include "tn/dercoders.h"

namespace p7test {
namespace {

// DigestedData over the data content "abc" with SHA-1 (digest from FIPS 180-2).
const char* const kPrefix = "3047 06092A864886F70D010705 A03A 3038";
const char* const kVersion = "020100";
const char* const kAlgorithm = "3009 06052B0E03021A 0500";
const char* const kContent = "3012 06092A864886F70D010701 A005 0403616263";
const char* const kDigest = "0414 A9993E364706816ABA3E25717850C26C9CD0D89D";

class DigestedTest : public P7Fixture {
protected:
    Bytes Read(const Bytes& der, size_t chunk, int* status)
    {
        TnDerCoder coders[] = {TnDerCoderSHA1, TnDerCoderPkcs7Data, TnDerCoderPkcs7DigestedData};
        TnPkcs7ReadInfo info{coders, 3, nullptr, 0, nullptr};
        P7 reader;
        EXPECT_EQ(TnCreatePkcs7Object(lib, TnPkcs7ImplReadDigestedData, &info, reader.out()), 0);
        EXPECT_EQ(TnPkcs7ReadInit(reader), 0);
        return ReadInPieces(reader, der, chunk, status);
    }
};

TEST_F(DigestedTest, FixtureIsReadAndItsDigestChecked)
{
    Bytes der = Hex(std::string(kPrefix) + kVersion + kAlgorithm + kContent + kDigest);
    EXPECT_EQ(RunAsn1Parse(der), 0);
    for (size_t chunk : {0, 1, 5}) {
        int status = -1;
        EXPECT_EQ(Read(der, chunk, &status), (Bytes{'a', 'b', 'c'})) << chunk;
        EXPECT_EQ(status, 0) << chunk;
    }
}

TEST_F(DigestedTest, BadInputGetsItsStatus)
{
    std::string wrongDigest = "0414 A9993E364706816ABA3E25717850C26C9CD0D89E";
    struct Case {
        const char* name;
        std::string hex;
        int status;
    } cases[] = {
        {"digest differs", std::string(kPrefix) + kVersion + kAlgorithm + kContent + wrongDigest,
         TN_ERROR_INVALID_ENCODING},
        {"content differs",
         std::string(kPrefix) + kVersion + kAlgorithm + "3012 06092A864886F70D010701 A005 0403616264" + kDigest,
         TN_ERROR_INVALID_ENCODING},
        {"version 1", std::string(kPrefix) + "020101" + kAlgorithm + kContent + kDigest, TN_ERROR_UNSUPPORTED},
        {"truncated", std::string(kPrefix) + kVersion + kAlgorithm + kContent + "0414 A9993E36",
         TN_ERROR_INVALID_INPUT_LENGTH},
        {"unknown digest", std::string(kPrefix) + kVersion + "3009 06052B0E03021B 0500" + kContent + kDigest,
         TN_ERROR_UNKNOWN_BER},
        {"unknown content type",
         std::string(kPrefix) + kVersion + kAlgorithm + "3012 06092A864886F70D010709 A005 0403616263" + kDigest,
         TN_ERROR_UNSUPPORTED},
    };
    for (const Case& c : cases) {
        for (size_t chunk : {0, 1}) {
            int status = 0;
            Read(Hex(c.hex), chunk, &status);
            EXPECT_EQ(status, c.status) << c.name << " chunk " << chunk;
        }
    }
}

TEST_F(DigestedTest, NestedContentMustEndWhereItsElementEnds)
{
    // The outer digest is right, but the nested DigestedData stops before its own digest: the
    // nested reader never reached its end, so the message is not whole.
    std::string inner = std::string(kVersion) + kAlgorithm + kContent;
    std::string outer = std::string("3066 06092A864886F70D010705 A059 3057") + kVersion + kAlgorithm +
                        "3031 06092A864886F70D010705 A024 3022" + inner +
                        "0414 19E409499D0D4388EE8429C8E2DD3BF754F58631";
    for (size_t chunk : {0, 1}) {
        int status = 0;
        Read(Hex(outer), chunk, &status);
        EXPECT_EQ(status, TN_ERROR_INVALID_INPUT_LENGTH) << chunk;
    }
}

}  // namespace
}  // namespace p7test
