// Fixed armoured messages kept with the tests: a text message of version 2 (recipients at alpha
// and beta) and an HTML message of version 3 (alpha and gamma), written over the fixed pages'
// districts and signer with the reproducible random object under a fixed clock. They read back to
// their known content, and the writer makes them again byte for byte.
//
// To write them anew (after a deliberate format change): KR_PV2_FIXTURE_DIR=<folder> runs the
// generator below, which leaves pv2_v2.txt and pv2_v3.html there for tests/data (and the fuzz
// seeds).
#include <cstdlib>
#include <fstream>

#include <platform/kernel_time.h>

#include "pv2fixture.h"

namespace pv2test {
namespace {

constexpr uint32_t kSeed = 0x2A2B;
const char* const kParamFiles[] = {"qln_params_alpha.txt", "qln_params_beta.txt", "qln_params_gamma.txt"};
const char* const kFixtures[] = {"pv2_v2.txt", "pv2_v3.html"};

using satest::ReadData;

PageMessage FixedMessage()
{
    PageMessage m;
    m.body = B("Bob, Cid,\r\n\r\nthe board meets on Monday at ten.\r\n\r\nSam\r\n");
    m.subject = "Board";
    m.to = {"bob@beta.test"};
    m.cc = {"cid@gamma.test"};
    return m;
}

class Pv2Fixed : public ::testing::Test {
protected:
    void SetUp() override
    {
        satest::FixClock({2026, 12, 1, 14, 10, 15, 0, 0});
        for (const char* name : kParamFiles) params.push_back(S(ReadData(name)));
        key = ReadData("qln_signer.key");
        cert = ReadData("qln_signer.der");
    }
    void TearDown() override { platform::ResetClock(); }

    // The two messages as the fixtures' world writes them.
    std::vector<Bytes> WriteFixed()
    {
        PageWorld pw(Districts(), kSeed, params, &key, &cert);
        TnIdentityObject* ann = pw.Person("ann@alpha.test", false);
        TnIdentityObject* bob = pw.Person("bob@beta.test", false);
        TnIdentityObject* cid = pw.Person("cid@gamma.test", false);
        std::vector<Bytes> out;
        const std::pair<std::vector<TnIdentityObject*>, uint32_t> forms[] = {{{ann, bob}, TN_POSTVANE_FORMAT_TEXT},
                                                                             {{ann, cid}, TN_POSTVANE_FORMAT_HTML}};
        for (const auto& [people, format] : forms) {
            pw.FixRandom(kSeed);
            int status = -1;
            out.push_back(WriteArmour(pw, pw.world->ListOf(people), FixedMessage(), format, 0, &status));
            EXPECT_EQ(status, 0);
        }
        return out;
    }

    std::vector<std::string> params;
    Bytes key, cert;
};

TEST_F(Pv2Fixed, ReadsBackAndIsWrittenAgain)
{
    const Bytes messages[] = {ReadData(kFixtures[0]), ReadData(kFixtures[1])};
    ASSERT_FALSE(messages[0].empty());
    EXPECT_EQ(S(messages[1]).find("<html>"), 0u);
    {
        PageWorld pw(Districts(), 0, params, &key, &cert);
        pw.Person("bob@beta.test");
        pw.Person("cid@gamma.test");
        const char* readers[] = {"bob@beta.test", "cid@gamma.test"};
        for (int i = 0; i < 2; ++i) {
            for (size_t feed : {size_t(0), size_t(5)}) {
                ArmourRead r = ReadArmour(pw, messages[i], feed, readers[i], 16);
                ASSERT_EQ(r.status, 0) << readers[i];
                EXPECT_TRUE(r.content == FixedMessage().body);
                EXPECT_EQ(r.contentType, "text/plain");
                EXPECT_EQ(r.characterSet, "utf-8");
                EXPECT_EQ(r.version, uint32_t(2 + i));
                EXPECT_EQ(r.verified, 1);
            }
        }
    }
    std::vector<Bytes> again = WriteFixed();
    ASSERT_EQ(again.size(), 2u);
    EXPECT_TRUE(again[0] == messages[0]);
    EXPECT_TRUE(again[1] == messages[1]);
}

TEST_F(Pv2Fixed, Generator)
{
    const char* dir = std::getenv("KR_PV2_FIXTURE_DIR");
    if (!dir) GTEST_SKIP() << "KR_PV2_FIXTURE_DIR not set";
    std::vector<Bytes> messages = WriteFixed();
    for (int i = 0; i < 2; ++i)
        std::ofstream(std::string(dir) + "/" + kFixtures[i], std::ios::binary)
            .write(reinterpret_cast<const char*>(messages[i].data()), std::streamsize(messages[i].size()));
    EXPECT_TRUE(WriteFixed() == messages);
}

}  // namespace
}  // namespace pv2test
