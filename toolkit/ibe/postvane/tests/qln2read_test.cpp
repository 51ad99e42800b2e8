// The page reader: attributes, the secure block found wherever the 4096-byte window cuts it, pages
// that mail clients changed, broken and cut pages, the recipient dialogue and the key-request
// attributes taken from the page.
#include <algorithm>
#include <cstring>
#include <map>

#include "ibe/identity/idobj.h"
#include "qlnfixture.h"
#include "tn/certvfy.h"
#include "tn/identity.h"
#include "tn/idlist.h"

namespace qlntest {
namespace {

TnIdentityList* List(std::vector<TnIdentityObject*> people)
{
    return TheWorld().pw.world->ListOf(people);
}

PageMessage Sample()
{
    PageMessage m;
    m.body = B("Body text.\r\n");
    m.subject = "Minutes of Monday";
    m.contentType = "text/html";
    m.attachments.push_back({"minutes.txt", "text/plain", B("1. Budget.\n")});
    m.attachments.push_back({"raw.bin", "", satest::Pattern(300, 9)});
    m.to = {"ann@alpha.test"};
    m.cc = {"cid@gamma.test"};
    return m;
}

// A page of each version for ann, written once.
const Bytes& Page(uint32_t version)
{
    // The slot is the version minus 2, so only 2 and 3 are valid. An empty slot means not yet
    // written; a failed write that leaves it empty is tried again on the next call. Ann with bob
    // gives version 2, ann with cid version 3.
    static Bytes pages[2];
    Bytes& page = pages[version - 2];
    if (page.empty()) {
        Shared& s = TheWorld();
        int status = -1;
        page = WritePage(s.pw, List(version == 2 ? std::vector{s.ann, s.bob} : std::vector{s.ann, s.cid}), Sample(), 0,
                         &status);
        EXPECT_EQ(status, 0);
    }
    return page;
}

// Feeds a page and reads its unauthenticated part only (no key needed): the unwrap's status.
int Unwrap(const Bytes& page, size_t piece = 0)
{
    Shared& s = TheWorld();
    Qln reader;
    TnPkcs7ReadInfo info = s.pw.world->ReadInfo();
    int status = TnCreateQLNObject(s.pw.world->lib, TnQLN2ImplRead, &info, reader.out());
    if (status == 0) status = TnQLNReadInit(reader);
    // A piece of 0 feeds the whole page in one call, and the lower bound of 1 keeps the step from
    // being zero. A page of 2500 bytes in pieces of 1000 goes in as 1000, 1000 and 500.
    const size_t step = piece ? piece : std::max<size_t>(page.size(), 1);
    for (size_t pos = 0; status == 0 && pos < page.size(); pos += step) {
        status = TnQLNReadUpdate(reader, page.data() + pos, uint32_t(std::min(step, page.size() - pos)), nullptr,
                                 nullptr, 0, nullptr);
    }
    const char* locale = nullptr;
    // A broken page can pass the updates without an error, so a parameter of the page has to be
    // asked for before the status means anything. The locale is compared as well, so that 0 also
    // says the right value came out.
    if (status == 0) status = TnGetQLNParam(reader, TnQLNParamLocale, &locale);
    if (status == 0 && std::strcmp(locale, "en-GB") != 0) status = -1;
    return status;
}

TEST(Qln2Read, Attributes)
{
    Shared& s = TheWorld();
    for (uint32_t version : {2u, 3u}) {
        // An ASSERT that fails in this callback leaves only the callback, not the test, but gtest
        // still records the failure.
        PageRead r = ReadPage(s.pw, Page(version), 0, "ann@alpha.test", 0, [&](TnQLNObject* q) {
            const char* text = nullptr;
            ASSERT_EQ(TnGetQLNParam(q, TnQLNParamSubjectLine, &text), 0);
            EXPECT_STREQ(text, "Minutes of Monday");
            uint32_t count = 0;
            ASSERT_EQ(TnGetQLNParam(q, TnQLNParamAttachmentCount, &count), 0);
            EXPECT_EQ(count, 2u);
            // The last attachment is current: its name, and no content type of its own.
            ASSERT_EQ(TnGetQLNParam(q, TnQLNParamFileName, &text), 0);
            EXPECT_STREQ(text, "raw.bin");
            EXPECT_EQ(TnGetQLNParam(q, TnQLNParamContentType, &text), TN_ERROR_ATTRIBUTE_NOT_SET);
            // Setting the current entry changes which entry the file name and content type are
            // answered for. The index counts from 0, so this goes back from raw.bin to
            // minutes.txt.
            TnQLNCurrentEntry first{TN_QLN_ENTRY_ATTACHMENT, 0};
            ASSERT_EQ(TnSetQLNParam(q, TnQLNParamCurrentEntry, &first), 0);
            ASSERT_EQ(TnGetQLNParam(q, TnQLNParamContentType, &text), 0);
            EXPECT_STREQ(text, "text/plain");
            ASSERT_EQ(TnGetQLNParam(q, TnQLNParamFileName, &text), 0);
            EXPECT_STREQ(text, "minutes.txt");
            TnQLNCurrentEntry body{TN_QLN_ENTRY_BODY, 0};
            ASSERT_EQ(TnSetQLNParam(q, TnQLNParamCurrentEntry, &body), 0);
            ASSERT_EQ(TnGetQLNParam(q, TnQLNParamContentType, &text), 0);
            EXPECT_STREQ(text, "text/html");
            ASSERT_EQ(TnGetQLNParam(q, TnQLNParamCharacterSet, &text), 0);
            EXPECT_STREQ(text, "utf-8");
            TnIdentityList* signers = nullptr;
            EXPECT_EQ(TnGetQLNParam(q, TnQLNParamSignerList, &signers), 0);
            int verified = -1;
            EXPECT_EQ(TnQLNVerify(q, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &verified), 0);
            EXPECT_EQ(verified, 1);
            uint32_t none = 0;
            EXPECT_EQ(TnGetQLNParam(q, TnQLNParamSupportedVersion, &none), TN_ERROR_INVALID_GET);
        });
        EXPECT_EQ(r.status, 0) << version;
        EXPECT_EQ(r.chooseCount, 1);
        ASSERT_EQ(r.attachments.size(), 2u);
        EXPECT_TRUE(r.attachments[1] == Sample().attachments[1].data);
    }
}

TEST(Qln2Read, EveryWindowPositionAndPiece)
{
    for (uint32_t version : {2u, 3u}) {
        const Bytes& page = Page(version);
        // Shifting the page moves every tag, quote and value=" across the window's edges.
        for (size_t shift = 0; shift <= 4200; ++shift) {
            // Spaces go before the page, so its content is unchanged and only its position moves.
            // The shifts run to 4200, which is 104 past the window's 4096 bytes, so each tag takes
            // each position modulo 4096 at least once.
            Bytes moved(shift, ' ');
            moved.insert(moved.end(), page.begin(), page.end());
            ASSERT_EQ(Unwrap(moved), 0) << version << " " << shift;
        }
        for (size_t piece : {1, 3, 1000}) EXPECT_EQ(Unwrap(page, piece), 0) << piece;
    }
}

Bytes Replace(const Bytes& page, const std::string& from, const std::string& to, bool all = true)
{
    std::string text = S(page);
    // The search resumes after the text just put in. Turning a line feed into CR LF would
    // otherwise find its own line feed again and never end. If the text to find is absent, the
    // page comes back unchanged.
    for (size_t at = text.find(from); at != std::string::npos; at = all ? text.find(from, at + to.size()) : at) {
        text.replace(at, from.size(), to);
        if (!all) break;
    }
    return B(text);
}

TEST(Qln2Read, ChangedAndBrokenPages)
{
    Shared& s = TheWorld();
    // Mail clients write attributes in capitals and line ends as CR LF.
    for (const Bytes& changed :
         {Replace(Page(3), "value=\"", "VALUE=\""), Replace(Page(3), "\n", "\r\n"), Replace(Page(2), "\n", "\r\n")}) {
        PageRead r = ReadPage(s.pw, changed, 0, "ann@alpha.test", 0);
        EXPECT_EQ(r.status, 0);
        EXPECT_TRUE(r.body == Sample().body);
    }
    // Replace changes each match, and the text used in the V1 and V4 cases is part of both the
    // begin and the end tag, so the two tags still agree with each other.
    struct Case {
        const char* what;
        Bytes page;
    } cases[] = {
        {"V1", Replace(Page(2), "BLOCK V2-----", "BLOCK V1-----")},
        {"V4", Replace(Page(3), "BLOCK V3-----", "BLOCK V4-----")},
        {"no end tag", Replace(Replace(Page(2), "-----END ORVANTA SECURE BLOCK V2-----", ""), "value=\"Open", "")},
        {"no end tag in fields",
         Replace(Replace(Page(3), "-----END ORVANTA SECURE BLOCK V3-----", ""), "value=\"Open", "")},
        {"no page", B("<html><body>nothing here</body></html>")},
    };
    for (const Case& c : cases) {
        Shared& w = TheWorld();
        Qln reader;
        TnPkcs7ReadInfo info = w.pw.world->ReadInfo();
        ASSERT_EQ(TnCreateQLNObject(w.pw.world->lib, TnQLN2ImplRead, &info, reader.out()), 0);
        ASSERT_EQ(TnQLNReadInit(reader), 0);
        // The update takes a broken page without an error; the fault is reported by the first call
        // that needs the content, here the choice of the body.
        ASSERT_EQ(TnQLNReadUpdate(reader, c.page.data(), uint32_t(c.page.size()), nullptr, nullptr, 0, nullptr), 0);
        TnQLNCurrentEntry body{TN_QLN_ENTRY_BODY, 0};
        EXPECT_EQ(TnSetQLNParam(reader, TnQLNParamCurrentEntry, &body), TN_ERROR_INVALID_QLN_MSG) << c.what;
        // The input is gone with the failed unwrap: a new object starts again.
        EXPECT_EQ(TnQLNReadUpdate(reader, c.page.data(), 1, nullptr, nullptr, 0, nullptr), TN_ERROR_NULL_ARG);
    }
    // Cut anywhere before the end tag's end, the page never opens.
    const Bytes& page = Page(2);
    const size_t end = S(page).find("-----END ORVANTA SECURE BLOCK V2-----");
    // The first 100 cuts and the last stretch go byte by byte, the middle in steps of 7. With the
    // end tag at 1000, n runs by one to 100, by 7 to 807, then by one to 1000, where the page
    // holds everything up to the tag.
    for (size_t n = 0; n <= end; n += (n < 100 || n + 200 > end) ? 1 : 7)
        EXPECT_NE(Unwrap(Bytes(page.begin(), page.begin() + long(n))), 0) << n;
    // Out of order.
    Qln reader;
    TnPkcs7ReadInfo info = s.pw.world->ReadInfo();
    ASSERT_EQ(TnCreateQLNObject(s.pw.world->lib, TnQLN2ImplRead, &info, reader.out()), 0);
    // Before init the reader refuses input, a recipient choice and a query alike, each as a call
    // out of order.
    EXPECT_EQ(TnQLNReadUpdate(reader, page.data(), 10, nullptr, nullptr, 0, nullptr), TN_ERROR_INVALID_CALL_ORDER);
    TnPkcs7RecipientIndex choice{0, nullptr, nullptr, nullptr};
    EXPECT_EQ(TnSetQLNParam(reader, TnQLNParamRecipientIndex, &choice), TN_ERROR_INVALID_CALL_ORDER);
    const char* locale = nullptr;
    EXPECT_EQ(TnGetQLNParam(reader, TnQLNParamLocale, &locale), TN_ERROR_INVALID_CALL_ORDER);
    ASSERT_EQ(TnQLNReadInit(reader), 0);
    EXPECT_EQ(TnQLNReadUpdate(reader, nullptr, 0, nullptr, nullptr, 0, nullptr), TN_ERROR_INVALID_CALL_ORDER);
}

TEST(Qln2Read, FlippedCharacterNeverVerifies)
{
    Shared& s = TheWorld();
    const std::string text = S(Page(2));
    // The begin tag is 39 characters, so adding 40 also passes its line end and lands on the first
    // character after it.
    const size_t begin = text.find("-----BEGIN ORVANTA SECURE BLOCK V2-----") + 40;
    const size_t end = text.find("-----END ORVANTA SECURE BLOCK V2-----");
    for (size_t at : {begin + 100, (begin + end) / 2, end - 70}) {
        std::string flipped = text;
        while (flipped[at] == '\n') ++at;
        // An A becomes B and anything else becomes A, so the character is sure to change.
        flipped[at] = flipped[at] == 'A' ? 'B' : 'A';
        int verified = 0;
        PageRead r = ReadPage(s.pw, B(flipped), 0, "ann@alpha.test", 0, [&](TnQLNObject* q) {
            // A failed verification counts as not verified. The test asks only that a status of 0
            // and a verified signature do not occur together, so either step may catch the change.
            if (TnQLNVerify(q, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &verified) != 0) verified = 0;
        });
        EXPECT_FALSE(r.status == 0 && verified == 1) << at;
    }
}

// The brand and locale of a page go with the key request, as attribute values only, and only when
// short and printable: the page's unauthenticated part must not steer the request.
TEST(Qln2Read, KeyRequestAttributesFromThePage)
{
    Shared& s = TheWorld();
    // The cases mark the limits: a brand of 256 characters is sent and one of 257 is not, and a
    // delete character or a tab in the locale drops it. Each value is judged by itself, as the
    // last case shows.
    struct Case {
        std::string brand, locale;
        bool brandKept, localeKept;
    } cases[] = {
        {"Alpha Bank", "en-GB", true, true},
        {std::string(257, 'b'), "en-GB\x7f", false, false},
        {std::string(256, 'b'), "en\tGB", true, false},
    };
    for (const Case& c : cases) {
        int status = -1;
        Bytes page = WritePage(s.pw, List({s.bea, s.ann}), Sample(), 0, &status, [&](TnQLNObject* writer) {
            TnQLNBrandInfo brand{c.brand.c_str(), "alpha.test"};
            EXPECT_EQ(TnSetQLNParam(writer, TnQLNParamBrandInfo, &brand), 0);
            EXPECT_EQ(TnSetQLNParam(writer, TnQLNParamLocale, const_cast<char*>(c.locale.c_str())), 0);
        });
        ASSERT_EQ(status, 0);
        // The first read asks for the recipient; the choice carries the page's values.
        Qln reader;
        TnPkcs7ReadInfo info = s.pw.world->ReadInfo();
        ASSERT_EQ(TnCreateQLNObject(s.pw.world->lib, TnQLN2ImplRead, &info, reader.out()), 0);
        ASSERT_EQ(TnQLNReadInit(reader), 0);
        ASSERT_EQ(TnQLNReadUpdate(reader, page.data(), uint32_t(page.size()), nullptr, nullptr, 0, nullptr), 0);
        TnQLNCurrentEntry body{TN_QLN_ENTRY_BODY, 0};
        // The page has been fed in full, but no recipient is chosen yet. This call and the read
        // after it both give the same answer until a choice is set.
        ASSERT_EQ(TnSetQLNParam(reader, TnQLNParamCurrentEntry, &body), TN_ERROR_CHOOSE_RECIPIENT);
        Bytes buffer(100);
        uint32_t got = 0;
        EXPECT_EQ(TnQLNReadUpdate(reader, nullptr, 0, nullptr, buffer.data(), 100, &got), TN_ERROR_CHOOSE_RECIPIENT);
        TnIdentityList* list = nullptr;
        TnIdentityObject* chosen = nullptr;
        uint32_t index = 0;
        ASSERT_EQ(TnGetQLNParam(reader, TnQLNParamRecipientList, &list), 0);
        // The page was written for two people, so the list has two places. The position where bea
        // is found is what the choice refers to.
        for (uint32_t i = 0; i < 2; ++i) {
            TnIdentityObject* id = nullptr;
            TnIdentityCommonName* name = nullptr;
            ASSERT_EQ(TnGetIdentityListIdentity(list, i, &id), 0);
            ASSERT_EQ(TnGetIdentityParam(id, TnIdentityParamCommonName, &name), 0);
            if (std::string(name->name, name->length) == "bea@beta.test") {
                chosen = id;
                index = i;
            }
        }
        ASSERT_NE(chosen, nullptr);
        TnPkcs7RecipientIndex choice{index, nullptr, nullptr, nullptr};
        ASSERT_EQ(TnSetQLNParam(reader, TnQLNParamRecipientIndex, &choice), 0);
        std::map<std::string, std::string> sent;
        for (TarnKeyRequestAttr* a = chosen->attributes; a; a = a->next)
            sent[a->name] = std::string(reinterpret_cast<char*>(a->value), a->valueLength);
        Bytes read;
        for (;;) {
            // An end-of-stream status ends the loop without adding anything; each earlier call
            // adds the bytes it reports, at most 100.
            int status = TnQLNReadUpdate(reader, nullptr, 0, nullptr, buffer.data(), 100, &got);
            if (status == TN_ERROR_END_OF_STREAM) break;
            ASSERT_EQ(status, 0);
            read.insert(read.end(), buffer.begin(), buffer.begin() + got);
        }
        EXPECT_TRUE(read == Sample().body);
        // The counts have to be checked first: indexing the map below adds a missing key with an
        // empty value.
        EXPECT_EQ(sent.count("brand"), c.brandKept ? 1u : 0u);
        EXPECT_EQ(sent.count("locale"), c.localeKept ? 1u : 0u);
        EXPECT_EQ(sent["brand"], c.brandKept ? c.brand : "");
        EXPECT_EQ(sent["locale"], c.localeKept ? c.locale : "");
    }
}

}  // namespace
}  // namespace qlntest
