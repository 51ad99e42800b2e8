// A fixed version-1 protected file and a fixed version-1 armoured message kept with the tests,
// written with the reproducible random object under a fixed clock by the archive fixture's
// district and signer (tests/data/sa_*): each reads back to its known content, file name and
// signer with nothing but the store, and the writer makes both again byte for byte.
//
// To write them anew (after a deliberate format change): KR_V1_FIXTURE_DIR=<folder> runs the
// generator below, which leaves v1_file.wpx and v1_mail.txt there for tests/data (and for the
// fuzz targets' seeds).
#include <cstdlib>
#include <fstream>

#include <platform/kernel_time.h>

#include "lvworld.h"

namespace satest {
namespace {

constexpr uint32_t kSeed = 0x1F11;
constexpr char kFileName[] = "figures.txt";

Bytes Content()
{
    Bytes b = B("Quarterly figures\r\n\r\nNorth 1200\r\nSouth 950\r\n");
    for (int i = 0; i < 200; ++i) b.push_back(static_cast<unsigned char>(i * 13 + 5));
    return b;
}

// The file (or the armour) as the kept district and signer write it for ann and bob.
Bytes WriteFixed(bool armour)
{
    World w(kSeed, S(ReadData("sa_params.txt")));
    Signer s = w.SignerFrom(ReadData("sa_signer.key"), ReadData("sa_signer.der"), "sam@alpha.test");
    w.StoreSigner(s);
    int status = -1;
    Bytes out = ProtectV1(w, s, {w.Person("ann@alpha.test"), w.Person("bob@alpha.test")}, Content(),
                          armour ? nullptr : kFileName, &status, armour);
    EXPECT_EQ(status, 0);
    return out;
}

class V1Fixed : public ::testing::Test {
protected:
    void SetUp() override { satest::FixClock({2026, 12, 1, 14, 9, 30, 0, 0}); }
    void TearDown() override { platform::ResetClock(); }
};

TEST_F(V1Fixed, FileAndMessageReadBackAndAreWrittenAgain)
{
    const Bytes file = ReadData("v1_file.wpx"), mail = ReadData("v1_mail.txt");
    ASSERT_FALSE(file.empty());
    ASSERT_FALSE(mail.empty());
    EXPECT_EQ(S(Bytes(file.begin(), file.begin() + 14)), "version: 1\r\n\r\n");
    EXPECT_EQ(S(mail).rfind("-----BEGIN ORVANTA MESSAGE BLOCK V1-----\r\nSent protected.\r\n", 0), 0u);
    for (size_t piece : {0, 1, 61}) {
        World w(0, S(ReadData("sa_params.txt")));
        w.GiveKey(w.Person("bob@alpha.test"));
        TnLeafvaneObject* fileReader = NewLeafvaneReader(w, TnLeafvaneImplRead);
        Opened f = ReadWith(w, fileReader, Family::kFile, file, Every(piece), 1, 64);
        TnDestroyLeafvaneObject(&fileReader);
        EXPECT_EQ(f.status, 0) << piece;
        EXPECT_TRUE(f.content == Content());
        EXPECT_EQ(f.fileName, kFileName);
        EXPECT_EQ(f.signer, "sam@alpha.test");
        EXPECT_EQ(f.verified, 1);
        TnPostvaneObject* mailReader = NewPostvaneReader(w, TnPostvaneImplRead);
        Opened m = ReadWith(w, mailReader, Family::kMail, mail, Every(piece), 1, 64);
        TnDestroyPostvaneObject(&mailReader);
        EXPECT_EQ(m.status, 0) << piece;
        EXPECT_TRUE(m.content == Content());
        EXPECT_EQ(m.signer, "sam@alpha.test");
        EXPECT_EQ(m.verified, 1);
    }
    EXPECT_TRUE(WriteFixed(false) == file);
    EXPECT_TRUE(WriteFixed(true) == mail);
}

TEST_F(V1Fixed, Generator)
{
    const char* dir = std::getenv("KR_V1_FIXTURE_DIR");
    if (!dir) GTEST_SKIP() << "KR_V1_FIXTURE_DIR not set";
    for (bool armour : {false, true}) {
        Bytes out = WriteFixed(armour);
        std::ofstream(std::string(dir) + (armour ? "/v1_mail.txt" : "/v1_file.wpx"), std::ios::binary)
            .write(reinterpret_cast<const char*>(out.data()), std::streamsize(out.size()));
        EXPECT_TRUE(WriteFixed(armour) == out);
    }
}

}  // namespace
}  // namespace satest
