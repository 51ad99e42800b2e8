// Version-2 and version-3 pages: written for recipients of districts at versions 2 and 3 and read
// back by each of them, the page layout and its sizing, the attributes and the writer's choices.
#include <cstring>

#include "qlnfixture.h"
#include "tn/datanode.h"

namespace qlntest {
namespace {

Shared& World()
{
    return TheWorld();
}

// Bob is listed under both To and Cc, and the second attachment has no content type, so the round
// trip covers a repeated address and an entry with an empty attribute.
PageMessage Sample()
{
    PageMessage m;
    m.body = B("Ann, Bob, Cid,\r\n\r\nthe figures are attached.\r\n");
    m.attachments.push_back({"figures.csv", "text/csv", satest::Pattern(3000, 2)});
    m.attachments.push_back({"notes.bin", "", satest::Pattern(777, 3)});
    m.to = {"ann@alpha.test", "bob@beta.test"};
    m.cc = {"bob@beta.test", "cid@gamma.test"};
    return m;
}

TEST(Qln2Page, VersionTwoAndThreeReadBackByEveryRecipient)
{
    Shared& s = World();
    PageMessage m = Sample();
    // The entries of people and who are in the same order. Ann with cid gives a version-3 page,
    // and adding bob brings the whole page down to version 2, so the page's version depends on the
    // set of recipients.
    struct Case {
        std::vector<TnIdentityObject*> people;
        std::vector<std::string> who;
        const char* tag;
    } cases[] = {
        {{s.ann, s.bob, s.cid}, {"ann@alpha.test", "bob@beta.test", "cid@gamma.test"}, "V2-----"},
        {{s.ann, s.cid}, {"ann@alpha.test", "cid@gamma.test"}, "V3-----"},
    };
    for (const Case& c : cases) {
        int status = -1;
        Bytes page = WritePage(s.pw, s.pw.world->ListOf(c.people), m, 0, &status);
        ASSERT_EQ(status, 0) << c.tag;
        const std::string text = S(page);
        EXPECT_NE(text.find(std::string("-----BEGIN ORVANTA SECURE BLOCK ") + c.tag), std::string::npos);
        EXPECT_NE(text.find(std::string("-----END ORVANTA SECURE BLOCK ") + c.tag), std::string::npos);
        for (const std::string& who : c.who) {
            // Each recipient opens the same page bytes in a read of their own, so a page that only
            // its first recipient could open would fail here.
            PageRead r = ReadPage(s.pw, page, 0, who, 0);
            ASSERT_EQ(r.status, 0) << c.tag << " " << who;
            EXPECT_TRUE(r.body == m.body);
            ASSERT_EQ(r.attachments.size(), 2u);
            EXPECT_TRUE(r.attachments[0] == m.attachments[0].data);
            EXPECT_TRUE(r.attachments[1] == m.attachments[1].data);
        }
    }
}

}  // namespace
}  // namespace qlntest
