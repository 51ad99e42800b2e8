// A fixed archive kept with the tests (two recipients, a body, two attachments, a plain entry),
// written with the reproducible random object under a fixed clock: it reads back to its known
// content and signer, and the writer makes it again byte for byte.
//
// To write it anew (after a deliberate format change): KR_SA_FIXTURE_DIR=<folder> runs the
// generator below, which leaves sa_archive.zip, sa_params.txt, sa_signer.der and sa_signer.key
// there for tests/data (and the archive for the fuzz target's seeds).
#include <cstdlib>
#include <fstream>

#include <platform/kernel_time.h>

#include "safixture.h"

namespace satest {
namespace {

constexpr uint32_t kSeed = 0x5A11;

void SetClock()
{
    SYSTEMTIME st{2026, 12, 1, 14, 9, 30, 0, 0};
    FILETIME ft{};
    ASSERT_TRUE(SystemTimeToFileTime(&st, &ft));
    platform::SetFixedTime(ft);
}

void WriteData(const std::string& dir, const std::string& name, const Bytes& bytes)
{
    std::ofstream(dir + "/" + name, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

Message FixedMessage()
{
    Message m;
    m.body = B("Ann, Bob,\r\n\r\nthe minutes and the figures are attached.\r\n\r\nSam\r\n");
    m.attributes = {{"Subject", "Minutes"}, {"From", "sam@alpha.test"}};
    m.entries.push_back({TN_SA_ENTRY_SECURE, "minutes.txt", B("1. Budget approved.\n2. Next meeting Monday.\n"), {}});
    Bytes figures;
    for (int i = 0; i < 600; ++i) figures.push_back(static_cast<unsigned char>(i * 7));
    m.entries.push_back({TN_SA_ENTRY_SECURE, "figures.bin", figures, {}});
    m.entries.push_back({TN_SA_ENTRY_PLAIN, "README.txt", B("Open with the suite.\n"), {}});
    return m;
}

// The archive as the fixture's world writes it.
Bytes WriteFixed(const std::string& paramsText, const Bytes& keyNumbers, const Bytes& certDer)
{
    World w(kSeed, paramsText);
    Signer s = w.SignerFrom(keyNumbers, certDer, "sam@alpha.test");
    TnIdentityList* recipients = w.ListOf({w.Person("ann@alpha.test"), w.Person("bob@alpha.test")});
    int status = -1;
    Bytes archive = w.Write(s, recipients, FixedMessage(), &status);
    EXPECT_EQ(status, 0);
    return archive;
}

class SecureArchiveFixed : public ::testing::Test {
protected:
    void SetUp() override { SetClock(); }
    void TearDown() override { platform::ResetClock(); }
};

TEST_F(SecureArchiveFixed, ReadsBackAndIsWrittenAgain)
{
    const std::string params = S(ReadData("sa_params.txt"));
    const Bytes archive = ReadData("sa_archive.zip"), key = ReadData("sa_signer.key"), cert = ReadData("sa_signer.der");
    ASSERT_FALSE(archive.empty());
    {
        World w(0, params);
        TnIdentityObject* bob = w.Person("bob@alpha.test");
        w.GiveKey(bob);
        Message m = FixedMessage();
        Archive reader;
        ASSERT_EQ(OpenReader(w, reader, archive), 0);
        ASSERT_EQ(Select(reader, TN_SA_ENTRY_MAIN, 0, nullptr, 1), 0);
        int status = -1;
        EXPECT_EQ(ReadEntry(reader, 0, &status), m.body);
        for (uint32_t i = 0; i < 2; ++i) {
            ASSERT_EQ(Select(reader, TN_SA_ENTRY_SECURE, i), 0);
            EXPECT_EQ(ReadEntry(reader, 0, &status), m.entries[i].data);
            const char* name = nullptr;
            ASSERT_EQ(TnGetSecureArchiveParam(reader, TnSecureArchiveParamFileName, &name), 0);
            EXPECT_EQ(std::string(name), m.entries[i].name);
        }
        ASSERT_EQ(Select(reader, TN_SA_ENTRY_PLAIN, 0, "README.txt"), 0);
        EXPECT_EQ(ReadEntry(reader, 0, &status), m.entries[2].data);
        TnTime when{};
        ASSERT_EQ(TnGetSecureArchiveParam(reader, TnSecureArchiveParamMessageTime, &when), 0);
        EXPECT_EQ(when.year, 2026u);
        EXPECT_EQ(when.month, 12u);
        EXPECT_EQ(when.day, 14u);
        EXPECT_EQ(VerifyFlag(w, reader), 1);
    }
    EXPECT_TRUE(WriteFixed(params, key, cert) == archive);
}

TEST_F(SecureArchiveFixed, Generator)
{
    const char* dir = std::getenv("KR_SA_FIXTURE_DIR");
    if (!dir) GTEST_SKIP() << "KR_SA_FIXTURE_DIR not set";
    std::string params;
    Bytes key, cert;
    {
        World w;
        Signer s = w.NewSigner("sam@alpha.test");
        params = w.ParamsText();
        key = w.KeyNumbers(s);
        cert = s.certDer;
    }
    Bytes archive = WriteFixed(params, key, cert);
    WriteData(dir, "sa_params.txt", B(params));
    WriteData(dir, "sa_signer.key", key);
    WriteData(dir, "sa_signer.der", cert);
    WriteData(dir, "sa_archive.zip", archive);
    EXPECT_TRUE(WriteFixed(params, key, cert) == archive);
}

}  // namespace
}  // namespace satest
