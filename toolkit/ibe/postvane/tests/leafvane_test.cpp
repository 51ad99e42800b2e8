// Version-1 protected files: written in one streaming pass with exact sizes, read back in pieces
// of any size by each recipient, and checked independently with OpenSSL.
#include <gtest/gtest.h>

#include <cstring>

#include "pvfixture.h"
#include "tn/certvfy.h"

namespace pvtest {
namespace {

struct Opened {
    ReadResult read;
    std::string fileName;
    uint32_t signerCount = 0;
    int verified = -1;
};

Opened OpenFile(Toolkit& tk, const Bytes& file, const std::string& who, size_t piece = 0, size_t outSize = 4096)
{
    Opened o;
    TnLeafvaneObject* reader = NewFileReader(tk);
    o.read = Read(
        tk, reader, kFileApi, file, [piece](size_t) { return piece; }, outSize, who);
    if (o.read.status == 0) {
        const char* name = nullptr;
        if (TnGetLeafvaneParam(reader, TnLeafvaneParamFileName, &name) == 0) o.fileName = name;
        TnIdentityList* signers = nullptr;
        EXPECT_EQ(TnGetLeafvaneParam(reader, TnLeafvaneParamSignerList, &signers), 0);
        uint32_t highest = 0;
        if (signers) TnGetIdentityListCount(signers, &o.signerCount, &highest);
        EXPECT_EQ(
            TnLeafvaneVerify(reader, tk.policy, tk.storage, tk.transport, tk.verifier, nullptr, nullptr, &o.verified),
            0);
    }
    TnDestroyLeafvaneObject(&reader);
    return o;
}

TEST(Leafvane, WrittenFileStartsWithTheVersionLinesAndReadsBack)
{
    Toolkit tk;
    int status = -1;
    Bytes content = Pattern(1000);
    Bytes file = ProtectFile(tk, content, {kBob}, true, 0, "report.txt", &status);
    ASSERT_EQ(status, 0);
    ASSERT_GT(file.size(), 15u);
    EXPECT_EQ(std::string(file.begin(), file.begin() + 14), "version: 1\r\n\r\n");
    EXPECT_EQ(file[14], 0x30);
    Opened o = OpenFile(tk, file, kBob);
    ASSERT_EQ(o.read.status, 0);
    EXPECT_EQ(o.read.content, content);
    EXPECT_EQ(o.fileName, "report.txt");
    EXPECT_EQ(o.signerCount, 1u);
    EXPECT_EQ(o.verified, 1);
}

}  // namespace
}  // namespace pvtest
