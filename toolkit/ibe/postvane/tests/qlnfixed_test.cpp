// Fixed pages kept with the tests: a version-2 page (recipients at alpha and beta) and a version-3
// page (alpha and gamma), written with the reproducible random object under a fixed clock and the
// test policy's template. They read back to their known content, and the writer makes them again
// byte for byte.
//
// To write them anew (after a deliberate format change): KR_QLN_FIXTURE_DIR=<folder> runs the
// generator below, which leaves qln_v2.html, qln_v3.html, the three districts' parameter texts and
// the signer's key and certificate there for tests/data (and the pages for the fuzz seeds).
#include <cstdlib>
#include <fstream>

#include <platform/kernel_time.h>

#include "providers/der/tests/dertestutil.h"
#include "qlnfixture.h"

namespace qlntest {
namespace {

constexpr uint32_t kSeed = 0x9A6E;
const char* const kParamFiles[] = {"qln_params_alpha.txt", "qln_params_beta.txt", "qln_params_gamma.txt"};

void SetClock()
{
    SYSTEMTIME st{2026, 12, 1, 14, 9, 30, 0, 0};
    FILETIME ft{};
    ASSERT_TRUE(SystemTimeToFileTime(&st, &ft));
    platform::SetFixedTime(ft);
}

using satest::ReadData;

void WriteData(const std::string& dir, const std::string& name, const Bytes& bytes)
{
    std::ofstream(dir + "/" + name, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

PageMessage FixedMessage()
{
    PageMessage m;
    m.body = B("Ann, Bob, Cid,\r\n\r\nthe minutes and the figures are attached.\r\n\r\nSam\r\n");
    m.subject = "Minutes";
    m.attachments.push_back({"minutes.txt", "text/plain", B("1. Budget approved.\n2. Next meeting Monday.\n")});
    Bytes figures;
    for (int i = 0; i < 600; ++i) figures.push_back(static_cast<unsigned char>(i * 7));
    m.attachments.push_back({"figures.bin", "", figures});
    m.to = {"ann@alpha.test"};
    m.cc = {"bob@beta.test", "cid@gamma.test"};
    return m;
}

struct Fixture {
    std::vector<std::string> params;
    Bytes key, cert;
};

// The two pages as the fixture's world writes them.
std::vector<Bytes> WriteFixed(const Fixture& f)
{
    PageWorld pw(Districts(), kSeed, f.params, &f.key, &f.cert);
    TnIdentityObject* ann = pw.Person("ann@alpha.test", false);
    TnIdentityObject* bob = pw.Person("bob@beta.test", false);
    TnIdentityObject* cid = pw.Person("cid@gamma.test", false);
    std::vector<Bytes> pages;
    for (const auto& people : {std::vector{ann, bob}, std::vector{ann, cid}}) {
        pw.FixRandom(kSeed);
        int status = -1;
        pages.push_back(WritePage(pw, pw.world->ListOf(people), FixedMessage(), 0, &status));
        EXPECT_EQ(status, 0);
    }
    return pages;
}

class QlnFixed : public ::testing::Test {
protected:
    void SetUp() override { SetClock(); }
    void TearDown() override { platform::ResetClock(); }
};

TEST_F(QlnFixed, ReadsBackAndIsWrittenAgain)
{
    Fixture f;
    for (const char* name : kParamFiles) f.params.push_back(S(ReadData(name)));
    f.key = ReadData("qln_signer.key");
    f.cert = ReadData("qln_signer.der");
    const Bytes pages[] = {ReadData("qln_v2.html"), ReadData("qln_v3.html")};
    ASSERT_FALSE(pages[0].empty());
    {
        PageWorld pw(Districts(), 0, f.params, &f.key, &f.cert);
        pw.Person("bob@beta.test");
        pw.Person("cid@gamma.test");
        const PageMessage m = FixedMessage();
        const char* readers[] = {"bob@beta.test", "cid@gamma.test"};
        for (int i = 0; i < 2; ++i) {
            uint32_t version = 0, type = 0;
            ASSERT_EQ(TnQLNDetermineVersionAndType(pw.world->lib, pages[i].data(),
                                                   uint32_t(std::min<size_t>(1024, pages[i].size())), &version, &type),
                      0);
            EXPECT_EQ(version, uint32_t(2 + i));
            EXPECT_EQ(type, 1u);
            PageRead r = ReadPage(pw, pages[i], 0, readers[i], 0, [&](TnQLNObject* q) {
                const char* subject = nullptr;
                ASSERT_EQ(TnGetQLNParam(q, TnQLNParamSubjectLine, &subject), 0);
                EXPECT_STREQ(subject, "Minutes");
                TnTime when{};
                ASSERT_EQ(TnGetQLNParam(q, TnQLNParamMessageTime, &when), 0);
                EXPECT_EQ(when.day, 14u);
                int verified = 0;
                EXPECT_EQ(TnQLNVerify(q, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &verified), 0);
                EXPECT_EQ(verified, 1);
            });
            ASSERT_EQ(r.status, 0) << readers[i];
            EXPECT_TRUE(r.body == m.body);
            ASSERT_EQ(r.attachments.size(), 2u);
            EXPECT_TRUE(r.attachments[0] == m.attachments[0].data);
            EXPECT_TRUE(r.attachments[1] == m.attachments[1].data);
        }
    }
    std::vector<Bytes> again = WriteFixed(f);
    ASSERT_EQ(again.size(), 2u);
    EXPECT_TRUE(again[0] == pages[0]);
    EXPECT_TRUE(again[1] == pages[1]);
}

// Python's own HTML parser, Base64 decoder, zip reader and XML parser take the fixed pages apart:
// the version-3 page's hidden fields joined, the version-2 page's text between the tags.
TEST(QlnOutside, PythonReadsTheFixedPages)
{
    std::string report;
    ASSERT_EQ(RunProgram({"python3", "-c",
                          "import sys, base64, io, zipfile, html.parser, xml.etree.ElementTree as E\n"
                          "class Fields(html.parser.HTMLParser):\n"
                          "    values = []\n"
                          "    def handle_starttag(self, tag, attrs):\n"
                          "        a = dict(attrs)\n"
                          "        if tag == 'input' and a.get('type') == 'hidden':\n"
                          "            self.values.append(a.get('value', ''))\n"
                          "def check(text):\n"
                          "    begin, end = text.index('-----', 0), text.index('-----END')\n"
                          "    body = text[text.index('\\n', begin) + 1:end]\n"
                          "    z = zipfile.ZipFile(io.BytesIO(base64.b64decode(body, validate=False)))\n"
                          "    assert z.testzip() is None\n"
                          "    r = E.fromstring(z.read('InsecureAttributes'))\n"
                          "    print(' '.join(z.namelist()), r.tag, r.find('BrandName').text, r.find('Locale').text)\n"
                          "v3 = open(sys.argv[2], encoding='ascii').read()\n"
                          "p = Fields()\n"
                          "p.feed(v3)\n"
                          "check(''.join(v for v in p.values if v))\n"
                          "v2 = open(sys.argv[1], encoding='ascii').read()\n"
                          "check(v2[v2.index('-----BEGIN ORVANTA SECURE BLOCK V2-----'):])\n"
                          "print(len(p.values))\n",
                          satest::DataPath("qln_v2.html"), satest::DataPath("qln_v3.html")},
                         &report),
              0)
        << report;
    const std::string line = "File_0 File_1 InsecureAttributes Index QLNInsecureAttributes Alpha Bank en-GB\n";
    EXPECT_EQ(report.substr(0, 2 * line.size()), line + line);
    // The version-3 page has more than one hidden field of data besides the template's own.
    EXPECT_GT(std::stoi(report.substr(2 * line.size())), 3);
}

TEST_F(QlnFixed, Generator)
{
    const char* dir = std::getenv("KR_QLN_FIXTURE_DIR");
    if (!dir) GTEST_SKIP() << "KR_QLN_FIXTURE_DIR not set";
    Fixture f;
    {
        PageWorld pw;
        for (const char* domain : {"alpha.test", "beta.test", "gamma.test"})
            f.params.push_back(pw.world->ParamsTextOf(domain));
        f.key = pw.world->KeyNumbers(pw.sender);
        f.cert = pw.sender.certDer;
    }
    std::vector<Bytes> pages = WriteFixed(f);
    for (int i = 0; i < 3; ++i) WriteData(dir, kParamFiles[i], B(f.params[i]));
    WriteData(dir, "qln_signer.key", f.key);
    WriteData(dir, "qln_signer.der", f.cert);
    WriteData(dir, "qln_v2.html", pages[0]);
    WriteData(dir, "qln_v3.html", pages[1]);
    EXPECT_TRUE(WriteFixed(f) == pages);
}

}  // namespace
}  // namespace qlntest
