// The page writer's choices (version, location, header, brand and locale, the To and Cc flags),
// its layouts (version-2 fill lines, version-3 hidden fields), its sizing in small buffers and
// the raw index of message format 1.
#include <cstring>
#include <regex>

#include <platform/kernel_time.h>

#include "protocol.h"
#include "qlnfixture.h"
#include "tn/datanode.h"

namespace qlntest {
namespace {

PageMessage Small()
{
    PageMessage m;
    m.body = B("Hello.\r\n");
    m.to = {"ann@alpha.test"};
    return m;
}

TnIdentityList* List(std::vector<TnIdentityObject*> people)
{
    return TheWorld().pw.world->ListOf(people);
}

// The form's target of a page: where the template put the location.
std::string Location(const Bytes& page)
{
    std::smatch m;
    std::string text = S(page);
    // The string has a name because the match holds iterators into it. A page with no matching
    // form gives an empty string.
    return std::regex_search(text, m, std::regex("<form action=\"([^\"]*)\"")) ? m[1].str() : "";
}

// The world's policy with one element replaced (an empty text leaves it out).
std::string DefaultDistrictPolicy(const std::string& district)
{
    return PolicyWith("defaultQLN", district);
}

TEST(Qln2Write, VersionAndLocation)
{
    Shared& s = TheWorld();
    // Locations are counted in the order of the recipients. For bob, cid, bea and cy the counts go
    // beta 1, gamma 1, beta 2, gamma 2, so beta is first to 2 and wins; without bea, gamma alone
    // reaches 2. With ann, bob and cid each count is 1, and beta wins although ann comes first,
    // because alpha is the sender's own location. A usable default district decides the matter,
    // whether or not a recipient belongs to it.
    struct Case {
        const char* what;
        std::vector<TnIdentityObject*> people;
        std::string defaultDistrict;
        int status;
        const char* location;
        const char* version;
    } cases[] = {
        {"the first other location to the highest count", {s.ann, s.bob, s.cid}, "", 0, kBetaLocation, "V2-----"},
        {"the default district's location when a recipient has it",
         {s.ann, s.bob, s.cid},
         "gamma.test",
         0,
         kGammaLocation,
         "V2-----"},
        {"the default without a recipient of it", {s.bob, s.cid, s.bea}, "alpha.test", 0, kAlphaLocation, "V2-----"},
        {"a later location reaching a higher count", {s.bob, s.cid, s.cy}, "", 0, kGammaLocation, "V2-----"},
        {"ties: the first to the count", {s.bob, s.cid, s.bea, s.cy}, "", 0, kBetaLocation, "V2-----"},
        {"one location shared by all", {s.ann, s.amy}, "", 0, kAlphaLocation, "V3-----"},
        {"the sender's own", {s.sam, s.dan}, "", 0, kAlphaLocation, "V3-----"},
        {"the older location extension", {s.eve}, "", 0, kEpsLocation, "V3-----"},
        {"a district at version 4 gets version 3", {s.tom}, "", 0, kThetaLocation, "V3-----"},
        {"an unusable default district", {s.ann}, "nowhere.test", TN_ERROR_INVALID_QLN_LOCATION, "", ""},
        {"no location at all", {s.dan}, "", TN_ERROR_INVALID_QLN_VERSION, "", ""},
        {"no version extension", {s.ann, s.zed}, "", TN_ERROR_INVALID_QLN_VERSION, "", ""},
        {"a malformed version", {s.ann, s.eta}, "", TN_ERROR_INVALID_QLN_VERSION, "", ""},
    };
    for (const Case& c : cases) {
        // The policy belongs to the shared world, so each case sets its own; otherwise one case's
        // default district would decide the next case's location.
        s.pw.UsePolicy(c.defaultDistrict.empty() ? "" : DefaultDistrictPolicy(c.defaultDistrict));
        int status = -1;
        Bytes page = WritePage(s.pw, List(c.people), Small(), 0, &status);
        EXPECT_EQ(status, c.status) << c.what;
        if (status) continue;
        EXPECT_EQ(Location(page), c.location) << c.what;
        EXPECT_NE(S(page).find(std::string("-----BEGIN ORVANTA SECURE BLOCK ") + c.version), std::string::npos)
            << c.what;
    }
    s.pw.UsePolicy("");
    // The version-3 page of a district at version 4 opens.
    int status = -1;
    Bytes page = WritePage(s.pw, List({s.tom}), Small(), 0, &status);
    ASSERT_EQ(status, 0);
    PageRead r = ReadPage(s.pw, page, 0, "tom@theta.test", 0);
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.body == Small().body);
}

TEST(Qln2Write, HeaderBrandLocaleAndRecipientFlags)
{
    Shared& s = TheWorld();
    PageMessage m = Small();
    // Bob is in both lists and ext is only in Cc. The first case does not write the page for ext,
    // yet that address must still be read back: the To and Cc lists show the message's addresses,
    // not the people who can open it.
    m.to = {"ann@alpha.test", "bob@beta.test"};
    m.cc = {"bob@beta.test", "ext@other.test"};
    struct Case {
        std::vector<TnIdentityObject*> people;
        bool setBrand;
        const char* header;
        const char* brand;
        const char* district;
        const char* locale;
    } cases[] = {
        {{s.ann, s.bob}, false, "Protected within Alpha.", "Alpha Bank", "alpha.test", "en-GB"},
        {{s.ann, s.ext}, true, "Protected by Alpha for outside readers.", "Own Brand", "", "fr-CA"},
    };
    for (const Case& c : cases) {
        int status = -1;
        Bytes page = WritePage(s.pw, List(c.people), m, 0, &status, [&](TnQLNObject* writer) {
            // The first case sets nothing and so checks the default brand, brand district and
            // locale; the second checks that values set on the writer replace them.
            if (!c.setBrand) return;
            TnQLNBrandInfo brand{"Own Brand", nullptr};
            EXPECT_EQ(TnSetQLNParam(writer, TnQLNParamBrandInfo, &brand), 0);
            EXPECT_EQ(TnSetQLNParam(writer, TnQLNParamLocale, const_cast<char*>("fr-CA")), 0);
        });
        ASSERT_EQ(status, 0);
        EXPECT_NE(S(page).find(std::string("<p>") + c.header + "</p>"), std::string::npos) << c.header;
        const std::string reader = c.people[0] == s.ann ? "ann@alpha.test" : "bob@beta.test";
        PageRead r = ReadPage(s.pw, page, 0, reader, 0, [&](TnQLNObject* q) {
            TnQLNBrandInfo* brand = nullptr;
            const char* locale = nullptr;
            ASSERT_EQ(TnGetQLNParam(q, TnQLNParamBrandInfo, &brand), 0);
            EXPECT_STREQ(brand->brandName, c.brand);
            EXPECT_STREQ(brand->brandDistrict ? brand->brandDistrict : "", c.district);
            ASSERT_EQ(TnGetQLNParam(q, TnQLNParamLocale, &locale), 0);
            EXPECT_STREQ(locale, c.locale);
            // An address in both lists is one recipient with flags 3, listed in both.
            TnQLNEmailRecipientList* to = nullptr;
            TnQLNEmailRecipientList* cc = nullptr;
            ASSERT_EQ(TnGetQLNParam(q, TnQLNParamPrimaryEmailRecipientList, &to), 0);
            ASSERT_EQ(TnGetQLNParam(q, TnQLNParamCCEmailRecipientList, &cc), 0);
            ASSERT_EQ(to->count, 2u);
            ASSERT_EQ(cc->count, 2u);
            EXPECT_STREQ(to->addresses[0], "ann@alpha.test");
            EXPECT_STREQ(to->addresses[1], "bob@beta.test");
            EXPECT_STREQ(cc->addresses[0], "bob@beta.test");
            EXPECT_STREQ(cc->addresses[1], "ext@other.test");
            TnDataNodeObject* tree = nullptr;
            (void)tree;
        });
        EXPECT_EQ(r.status, 0);
    }
    // A brand left empty writes none, and a page without one answers 664.
    int status = -1;
    // An empty brand name set by the caller counts as no brand at all and does not fall back to
    // the default Alpha Bank.
    Bytes page = WritePage(s.pw, List({s.ann}), m, 0, &status, [](TnQLNObject* writer) {
        TnQLNBrandInfo brand{"", ""};
        EXPECT_EQ(TnSetQLNParam(writer, TnQLNParamBrandInfo, &brand), 0);
    });
    ASSERT_EQ(status, 0);
    PageRead r = ReadPage(s.pw, page, 0, "ann@alpha.test", 0, [](TnQLNObject* q) {
        TnQLNBrandInfo* brand = nullptr;
        EXPECT_EQ(TnGetQLNParam(q, TnQLNParamBrandInfo, &brand), TN_ERROR_ATTRIBUTE_NOT_SET);
    });
    EXPECT_EQ(r.status, 0);
}

// The clock stands still, so that writes of the same message with the same random bytes match.
void StopClock()
{
    // The current time is read once and then held, so the page still carries a present time. The
    // caller has to reset the clock afterwards.
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    platform::SetFixedTime(now);
}

// Version 3 spreads the text over hidden fields numbered from 2, none longer than the field
// length, the end tag in the last one's value.
void CheckFields(const std::string& page)
{
    const size_t begin = page.find("-----BEGIN ORVANTA SECURE BLOCK V3-----");
    ASSERT_NE(begin, std::string::npos);
    // The search goes backwards from the begin tag to the attribute that holds it, and adding 7
    // skips the attribute's name, equals sign and quote. This first value is taken by hand, which
    // is why the numbered fields below start at 2.
    const size_t firstValue = page.rfind("value=\"", begin) + 7;
    std::vector<std::string> values;
    size_t end = page.find('"', firstValue);
    values.push_back(page.substr(firstValue, end - firstValue));
    std::regex field("\n      <input type=\"hidden\" name=\"QPTdata(\\d+)\" value=\"([^\"]*)\"");
    int expected = 2;
    // The scan starts at the closing quote of the first value, so that field is not met again. The
    // expected number rises with each match, so a gap, a repeat or a wrong order fails.
    for (auto it = std::sregex_iterator(page.begin() + long(end), page.end(), field); it != std::sregex_iterator();
         ++it, ++expected) {
        EXPECT_EQ(std::stoi((*it)[1].str()), expected);
        values.push_back((*it)[2].str());
    }
    ASSERT_GT(values.size(), 2u);
    for (const std::string& v : values) EXPECT_LE(v.size(), 2048u);
    EXPECT_NE(values.back().find("-----END ORVANTA SECURE BLOCK V3-----"), std::string::npos);
    // No earlier value may hold even the start of an end tag, so the tag is found only in the last
    // field.
    for (size_t i = 0; i + 1 < values.size(); ++i) EXPECT_EQ(values[i].find("-----END"), std::string::npos);
}

TEST(Qln2Write, SmallBuffersMakeTheSamePage)
{
    Shared& s = TheWorld();
    StopClock();
    PageMessage m = Small();
    m.body = satest::Pattern(9000, 5);
    m.attachments.push_back({"a.bin", "", satest::Pattern(20000, 6)});
    struct Case {
        std::vector<TnIdentityObject*> people;
        // The smallest piece is 66 bytes for version 2 and 2048 + 16 + 40 + 9 + 3 = 2116 for
        // version 3, where 2048 is also the longest value a field may have.
        size_t smallest;
    } cases[] = {{{s.ann, s.bob}, 66}, {{s.ann, s.cid}, 2048 + 16 + 40 + 9 + 3}};
    for (const Case& c : cases) {
        std::vector<Bytes> pages;
        for (size_t piece : {size_t(0), size_t(1 << 20), c.smallest, c.smallest + 7}) {
            // The random source is set to the same start before each write. Without that and the
            // stopped clock, the pages could differ in their random bytes and times and could not
            // be compared.
            s.pw.FixRandom(0x51);
            int status = -1;
            pages.push_back(WritePage(s.pw, List(c.people), m, piece, &status));
            ASSERT_EQ(status, 0) << piece;
        }
        for (const Bytes& p : pages) EXPECT_TRUE(p == pages[0]);
        // Only the version-3 case has a minimum above 66, so this picks the page that has hidden
        // fields.
        if (c.smallest > 66) CheckFields(S(pages[0]));
        // Below the step minimum the writer asks for it.
        s.pw.FixRandom(0);
    }
    platform::ResetClock();
}

TEST(Qln2Write, FillLinesAndEmptyTrailer)
{
    Shared& s = TheWorld();
    int status = -1;
    Bytes page = WritePage(s.pw, List({s.ann, s.bob}), Small(), 0, &status);
    ASSERT_EQ(status, 0);
    const std::string text = S(page);
    // The line end before the begin tag is counted as part of the block, and the 37 added below is
    // the length of the end tag.
    const size_t begin = text.find("\n-----BEGIN ORVANTA SECURE BLOCK V2-----");
    const size_t end = text.find("-----END ORVANTA SECURE BLOCK V2-----") + 37;
    size_t fill = end;
    const std::string line = "\n" + std::string(64, ' ');
    while (text.compare(fill, line.size(), line) == 0) fill += line.size();
    // Fill lines are 65 characters, a line end and 64 spaces, and stop as soon as the total
    // reaches 4096. A block of 1000 takes 48 of them: 47 give 4055 and 48 give 4120.
    EXPECT_GE(fill - begin, 4096u);
    EXPECT_LT(fill - begin, 4096u + 65);
    EXPECT_EQ(text.substr(fill, 2), "\">");
    // A template that ends with the variable has an empty trailer; one without it gives 648.
    for (const auto& [text, expected] : {std::pair<std::string, int>{"<pre>${MessageData}", 0},
                                         std::pair<std::string, int>{"<pre></pre>", TN_ERROR_NO_MESSAGE_DATA_VAR}}) {
        s.pw.UsePolicy(PolicyWith("qlr2Template", text));
        status = -1;
        page = WritePage(s.pw, List({s.ann, s.bob}), Small(), 0, &status);
        EXPECT_EQ(status, expected) << text;
        if (!status) {
            // With nothing after the variable in the template, the page must end in a whole fill
            // line, which is its last 65 characters.
            EXPECT_EQ(S(page).substr(page.size() - 65), line);
        }
    }
    // Here the template is left out of the policy, which gives an error of its own, distinct from
    // that of a template without the variable.
    s.pw.UsePolicy(PolicyWith("qlr2Template", ""));
    status = -1;
    WritePage(s.pw, List({s.ann}), Small(), 0, &status);
    EXPECT_EQ(status, TN_ERROR_INVALID_QLN_TEMPLATE);
    s.pw.UsePolicy("");
}

TEST(Qln2Write, RawIndexOfFormatOne)
{
    Shared& s = TheWorld();
    Bytes index;
    int status = -1;
    WritePage(s.pw, List({s.ann}), Small(), 0, &status, nullptr);
    ASSERT_EQ(status, 0);
    // The same message, read out as format 1 after the end of input.
    Qln writer;
    // The writer is driven step by step here because the format can be changed only after the
    // input has ended: sender and recipients, init, body, end entry, then the format.
    ASSERT_EQ(TnCreateQLNObject(s.pw.world->lib, TnQLN2ImplWrite, nullptr, writer.out()), 0);
    ASSERT_EQ(TnSetQLNParam(writer, TnQLNParamSenderId, s.pw.sender.identity), 0);
    ASSERT_EQ(TnSetQLNParam(writer, TnQLNParamRecipientList, List({s.ann})), 0);
    ASSERT_EQ(TnQLNWriteInit(writer, nullptr, nullptr, nullptr, nullptr), 0);
    uint32_t one = 1, none = 0;
    Bytes body = B("Body of the index.");
    ASSERT_EQ(TnQLNWriteUpdate(writer, nullptr, body.data(), uint32_t(body.size()), nullptr, 0, &none), 0);
    // This is refused while input is still open; the same call succeeds once the end entry is
    // current.
    EXPECT_EQ(TnSetQLNParam(writer, TnQLNParamMessageFormat, &one), TN_ERROR_INVALID_CALL_ORDER);
    TnQLNCurrentEntry end{TN_QLN_ENTRY_END, 0};
    ASSERT_EQ(TnSetQLNParam(writer, TnQLNParamCurrentEntry, &end), 0);
    ASSERT_EQ(TnSetQLNParam(writer, TnQLNParamMessageFormat, &one), 0);
    uint32_t size = 0;
    ASSERT_EQ(TnGetQLNParam(writer, TnQLNParamMessageBodySize, &size), 0);
    Bytes buffer(1000);
    for (;;) {
        uint32_t got = 0;
        int s2 = TnQLNWriteUpdate(writer, nullptr, nullptr, 0, buffer.data(), uint32_t(buffer.size()), &got);
        if (s2 == TN_ERROR_END_OF_STREAM) break;
        ASSERT_EQ(s2, 0);
        index.insert(index.end(), buffer.begin(), buffer.begin() + got);
    }
    EXPECT_EQ(index.size(), size);
    uint32_t got = 0;
    // Write-final refuses format 1, whose bytes have already come out in full through
    // write-update.
    EXPECT_EQ(TnQLNWriteFinal(writer, nullptr, nullptr, 0, buffer.data(), uint32_t(buffer.size()), &got),
              TN_ERROR_INVALID_MESSAGE_FORMAT);
    // The bytes are the archive's "Index" entry: an enveloped-data structure.
    ASSERT_GT(index.size(), 4u);
    EXPECT_EQ(index[0], 0x30);
    // Format 10 again restarts the page from its beginning.
    uint32_t page = TN_QLN_FORMAT_PAGE_DEFAULT;
    ASSERT_EQ(TnSetQLNParam(writer, TnQLNParamMessageFormat, &page), 0);
    uint32_t need = 0, announced = 0;
    // Without a buffer both calls answer that it is too small and give a size. The page is then
    // written by a single final call with a buffer of that size.
    ASSERT_EQ(TnQLNWriteUpdate(writer, nullptr, nullptr, 0, nullptr, 0, &announced), TN_ERROR_BUFFER_TOO_SMALL);
    ASSERT_EQ(TnQLNWriteFinal(writer, nullptr, nullptr, 0, nullptr, 0, &need), TN_ERROR_BUFFER_TOO_SMALL);
    // Write-update without a buffer announces what write-final would need.
    EXPECT_EQ(announced, need);
    Bytes whole(need);
    ASSERT_EQ(TnQLNWriteFinal(writer, nullptr, nullptr, 0, whole.data(), need, &got), 0);
    whole.resize(got);
    EXPECT_EQ(S(whole).find("<html>"), 0u);
    // The flag keeps the test from passing unnoticed when the archive has no Index entry. Both
    // copies come from one writer, so changing the format must not give an index with different
    // bytes.
    bool found = false;
    for (const auto& [name, bytes] : satest::ZipEntries(s.pw.world->lib, ArchiveOf(s.pw.world->lib, whole))) {
        if (name != "Index") continue;
        found = true;
        EXPECT_TRUE(bytes == index);
    }
    EXPECT_TRUE(found);
}

}  // namespace
}  // namespace qlntest
