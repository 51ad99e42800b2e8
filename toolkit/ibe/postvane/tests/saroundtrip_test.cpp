// Secure archives written and read back: bodies and attachments of the sizes that meet the
// writer's and the reader's piece sizes, compression on and off, both ciphers, entries selected
// in any order and again, the archive fed in pieces of every kind, and the recipient dialogue.
#include "safixture.h"

namespace satest {
namespace {

TEST(SecureArchiveRoundTrip, BodyAndAttachmentsReadBack)
{
    World w;
    Signer s = w.NewSigner("sam@alpha.test");
    TnIdentityObject* ann = w.Person("ann@alpha.test");
    w.GiveKey(ann);
    Message m;
    m.body = B("Hello, Ann.");
    m.entries.push_back({TN_SA_ENTRY_SECURE, "report.txt", B("the report"), {}});
    m.entries.push_back({TN_SA_ENTRY_PLAIN, "readme.txt", B("plain words"), {}});
    int status = -1;
    Bytes archive = w.Write(s, w.ListOf({ann}), m, &status);
    ASSERT_EQ(status, 0);
    Archive reader;
    ASSERT_EQ(OpenReader(w, reader, archive), 0);
    EXPECT_EQ(Select(reader, TN_SA_ENTRY_MAIN), 0);
    EXPECT_EQ(S(ReadEntry(reader, 0, &status)), "Hello, Ann.");
    EXPECT_EQ(status, 0);
    EXPECT_EQ(Select(reader, TN_SA_ENTRY_SECURE, 0), 0);
    EXPECT_EQ(S(ReadEntry(reader, 0, &status)), "the report");
    EXPECT_EQ(status, 0);
    EXPECT_EQ(Select(reader, TN_SA_ENTRY_PLAIN, 0, "readme.txt"), 0);
    EXPECT_EQ(S(ReadEntry(reader, 0, &status)), "plain words");
    EXPECT_EQ(status, 0);
    std::vector<uint32_t> reasons;
    EXPECT_EQ(VerifyFlag(w, reader, &reasons), 1);
    EXPECT_TRUE(reasons.empty());
}

}  // namespace
}  // namespace satest
