// Versioned secure-mail armour: the text and HTML forms as written over a page writer, checked by
// Python and OpenSSL, the writer's sizing and parameters, and the reader's round trips and edge
// cases.
#include <cstring>

#include <platform/kernel_time.h>

#include "ibe/pkcs7/tests/allocation_counter.h"
#include "protocol.h"
#include "providers/der/tests/dertestutil.h"
#include "pv2fixture.h"
#include "tn/libctx.h"

namespace pv2test {
namespace {

// Writes messages as text and HTML armour, checks the bytes against Python, OpenSSL and exact
// sizes, then feeds intact, altered and truncated armour to the reader. Letter supplies the usual
// message, and the recipient list decides the version tag expected: ann with bob gives 2, ann with
// cid gives 3. WriteArmour and ReadArmour drive most cases, while the tests of sizing, errors and
// state call the Tn functions directly. The tests share the world from TheWorld(), so one that
// changes its random source, its library's policy or the clock has to set that back for the tests
// after it.
PageMessage Letter()
{
    PageMessage m;
    m.body = B("Ann, Cid,\r\n\r\nthe minutes follow.\r\n\r\n");
    const Bytes tail = satest::Pattern(5000, 4);
    m.body.insert(m.body.end(), tail.begin(), tail.end());
    m.contentType = "text/html";
    m.to = {"ann@alpha.test"};
    m.cc = {"cid@gamma.test"};
    return m;
}

// The tests expect version 3 armour for this list, whichever of the two forms is written.
TnIdentityList* AlphaGamma()
{
    Shared& s = TheWorld();
    return s.pw.world->ListOf({s.ann, s.cid});
}

// The tests expect version 2 armour for this list. The order matters as well:
// FinalWithASmallBufferKeepsEverything picks its recipient by index 1, which is bob.
TnIdentityList* AlphaBeta()
{
    Shared& s = TheWorld();
    return s.pw.world->ListOf({s.ann, s.bob});
}

// Two writes of one message are equal only under one clock (the index carries a time stamp).
struct FixedClock {
    FixedClock()
    {
        // SYSTEMTIME holds the day of the week in its third field and the day of the month in its
        // fourth. SystemTimeToFileTime ignores the day of the week, so only the other fields set
        // the time.
        SYSTEMTIME st{2026, 12, 1, 14, 11, 0, 0, 0};
        FILETIME ft{};
        EXPECT_TRUE(SystemTimeToFileTime(&st, &ft));
        platform::SetFixedTime(ft);
    }
    // Runs on every way out of the test, including the early return of a failed ASSERT, so the
    // fixed time does not reach later tests.
    ~FixedClock() { platform::ResetClock(); }
};

// Splits at CR LF and drops the line ends. An empty line yields an empty string: "a\r\n\r\nb\r\n"
// gives "a", "" and "b". Text after the last CR LF is reported as a failure and left out of the
// result, and empty input gives no lines.
std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    for (size_t pos = 0; pos < text.size();) {
        size_t end = text.find("\r\n", pos);
        EXPECT_NE(end, std::string::npos) << "every line ends in CR LF";
        if (end == std::string::npos) break;
        lines.push_back(text.substr(pos, end - pos));
        pos = end + 2;
    }
    return lines;
}

// Leaves a new file holding the bytes and returns its path; the caller has to unlink it.
std::string WriteTemp(const Bytes& bytes)
{
    // An array and not a pointer to the literal, because mkstemp overwrites the six X characters
    // in place with the name it chose.
    char path[] = "/tmp/pv2_armour_XXXXXX";
    int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size()));
    close(fd);
    return path;
}

TEST(Pv2Write, TextFormLineByLineAndReadByPythonAndOpenssl)
{
    Shared& s = TheWorld();
    FixedClock clock;
    // The same seed is set before each of the two writes, since the first one uses up random
    // values. With the clock fixed too, the raw index and the body of the armour can be compared
    // byte for byte.
    s.pw.FixRandom(0x5151);
    int status = -1;
    const Bytes index = RawIndex(s.pw, AlphaGamma(), Letter(), &status);
    ASSERT_EQ(status, 0);
    s.pw.FixRandom(0x5151);
    const Bytes armour = WriteArmour(s.pw, AlphaGamma(), Letter(), TN_POSTVANE_FORMAT_TEXT, 0, &status);
    // Comes before the ASSERT, whose early return would leave the shared world on the seed 0x5151.
    s.pw.FixRandom(0);
    ASSERT_EQ(status, 0);
    const std::vector<std::string> lines = Lines(S(armour));
    // Keeps the indexes below in range, and with seven lines or more the loop checks at least one
    // full Base64 line.
    ASSERT_GT(lines.size(), 6u);
    EXPECT_EQ(lines[0], "-----BEGIN ORVANTA MESSAGE BLOCK V3-----");
    EXPECT_EQ(lines[1], "Protected within Alpha.");
    EXPECT_EQ(lines[2], "-----BEGIN ORVANTA SECURE BLOCK V3-----");
    for (size_t i = 3; i + 3 < lines.size(); ++i) EXPECT_EQ(lines[i].size(), 64u) << i;
    EXPECT_LE(lines[lines.size() - 3].size(), 64u);
    EXPECT_EQ(lines[lines.size() - 2], "-----END ORVANTA SECURE BLOCK V3-----");
    EXPECT_EQ(lines.back(), "-----END ORVANTA MESSAGE BLOCK V3-----");
    // Python decodes the body to the raw index of the same message, which OpenSSL reads as DER.
    const std::string armourPath = WriteTemp(armour), indexPath = WriteTemp(index);
    std::string report;
    EXPECT_EQ(RunProgram({"python3", "-c",
                          "import sys, base64\n"
                          "t = open(sys.argv[1], 'rb').read().decode('ascii')\n"
                          "b = t.index('SECURE BLOCK V3-----') + 20\n"
                          "body = base64.b64decode(t[b:t.index('-----END ORVANTA SECURE')])\n"
                          "assert body == open(sys.argv[2], 'rb').read(), 'body differs'\n"
                          "print(len(body))\n",
                          armourPath, indexPath},
                         &report),
              0)
        << report;
    // The script prints the length only after its own comparison has held, and print adds the
    // newline expected here.
    EXPECT_EQ(report, std::to_string(index.size()) + "\n");
    report.clear();
    EXPECT_EQ(RunAsn1Parse(index, &report), 0) << report;
    EXPECT_NE(report.find(":pkcs7-envelopedData"), std::string::npos) << report;
    unlink(armourPath.c_str());
    unlink(indexPath.c_str());
}

TEST(Pv2Write, HtmlFormThroughPythonsParser)
{
    Shared& s = TheWorld();
    int status = -1;
    const char* charset = "iso-8859-1";
    const Bytes armour =
        WriteArmour(s.pw, AlphaBeta(), Letter(), TN_POSTVANE_FORMAT_HTML, 0, &status, [&](TnPostvaneObject* w) {
            // Goes through the callback because the parameter has to be set on the writer object
            // itself, which WriteArmour creates; the charset then shows up in the page.
            EXPECT_EQ(TnSetPostvaneParam(w, TnPostvaneParamTemplateCharset, const_cast<char*>(charset)), 0);
        });
    ASSERT_EQ(status, 0);
    const std::string text = S(armour);
    EXPECT_EQ(text.find("<html>"), 0u);
    EXPECT_NE(text.find("charset=iso-8859-1"), std::string::npos);
    const std::string path = WriteTemp(armour);
    std::string report;
    // The parser separates comments from text, as a mail program would: the message tags must
    // arrive as comments and the secure block as text. handle_data may be called several times,
    // hence the joining. 39 is the length of the opening secure tag, and opening the file as ASCII
    // makes any other byte an error.
    EXPECT_EQ(RunProgram({"python3", "-c",
                          "import sys, base64, html.parser\n"
                          "class P(html.parser.HTMLParser):\n"
                          "    comments, data = [], ''\n"
                          "    def handle_comment(self, c): self.comments.append(c)\n"
                          "    def handle_data(self, d): self.data += d\n"
                          "p = P()\n"
                          "p.feed(open(sys.argv[1], encoding='ascii').read())\n"
                          "print(p.comments)\n"
                          "d = p.data\n"
                          "b = d.index('-----BEGIN ORVANTA SECURE BLOCK V2-----') + 39\n"
                          "body = base64.b64decode(d[b:d.index('-----END ORVANTA SECURE BLOCK V2-----')])\n"
                          "print(body[0])\n",
                          path},
                         &report),
              0)
        << report;
    // The list proves that the page has no comments besides the two message tags. 48 is 0x30, the
    // DER tag of a SEQUENCE, with which the decoded body must begin.
    EXPECT_EQ(report, "['-----BEGIN ORVANTA MESSAGE BLOCK V2-----', '-----END ORVANTA MESSAGE BLOCK V2-----']\n48\n");
    unlink(path.c_str());
}

TEST(Pv2Write, TemplateChoices)
{
    Shared& s = TheWorld();
    // The starts field counts only where the status is 0. In the first row a comment's own dashes
    // meet the five of the tag, which makes the seven dashes after "<!" and before ">".
    struct Case {
        const char* what;
        std::string bodyTemplate;
        int status;
        const char* starts;
    } cases[] = {
        {"the variable in any letter case", "<html><body>${MessageStartTag}<pre>${messagedata}</pre></html>", 0,
         "<html><body><!-------BEGIN ORVANTA MESSAGE BLOCK V2-------><pre>\r\n-----BEGIN ORVANTA SECURE"},
        {"no message-data variable", "<html><body></body></html>", TN_ERROR_NO_MESSAGE_DATA_VAR, ""},
        {"no template", "", TN_ERROR_INVALID_POSTVANE_TEMPLATE, ""},
    };
    for (const Case& c : cases) {
        // Each case gets a policy context of its own, passed to WriteArmour as the last argument,
        // so the library's own policy stays as it is.
        TnPolicyCtx* policy = nullptr;
        std::string xml = PolicyWith("msgBodyTemplate", c.bodyTemplate);
        ASSERT_EQ(TnCreatePolicyCtx(s.pw.world->lib, TnPolicyImplXmlBuffer, xml.data(), &policy), 0);
        int status = -1;
        Bytes armour = WriteArmour(s.pw, AlphaBeta(), Letter(), TN_POSTVANE_FORMAT_HTML, 0, &status, {}, policy);
        TnDestroyPolicyCtx(&policy);
        EXPECT_EQ(status, c.status) << c.what;
        if (status == 0) {
            // A find result of 0 means the armour starts with the text, not merely that it
            // contains it.
            EXPECT_EQ(S(armour).find(c.starts), 0u) << c.what << "\n" << S(armour).substr(0, 200);
        }
    }
    // Without any policy at hand the HTML form falls back to text.
    ASSERT_EQ(TnSetLibCtxParam(s.pw.world->lib, TnLibCtxParamPolicyCtx, nullptr), 0);
    int status = -1;
    Bytes armour = WriteArmour(s.pw, AlphaBeta(), Letter(), TN_POSTVANE_FORMAT_HTML, 0, &status);
    // Put back before the results are checked, because the library context is shared and later
    // tests need its policy.
    ASSERT_EQ(TnSetLibCtxParam(s.pw.world->lib, TnLibCtxParamPolicyCtx, s.pw.world->policy), 0);
    EXPECT_EQ(status, 0);
    // The secure tag follows the message tag directly: without a policy there is no header text
    // line between them, unlike in the text form tested above.
    EXPECT_EQ(S(armour).find("-----BEGIN ORVANTA MESSAGE BLOCK V2-----\r\n-----BEGIN ORVANTA SECURE"), 0u);
}

TEST(Pv2Write, SizingAndParameters)
{
    Shared& s = TheWorld();
    // Declared before the writer that is created over it. Locals are destroyed in reverse order,
    // so the writer goes first.
    Qln qln;
    ASSERT_EQ(PrepareMessage(s.pw, AlphaBeta(), Letter(), qln), 0);
    Pv writer;
    ASSERT_EQ(TnCreatePostvaneObject(s.pw.world->lib, TnPostvane2ImplWriteFromQLN, static_cast<TnQLNObject*>(qln),
                                     writer.out()),
              0);
    uint32_t bad = 7, text = TN_POSTVANE_FORMAT_TEXT;
    EXPECT_EQ(TnSetPostvaneParam(writer, TnPostvaneParamMessageFormat, &bad), TN_ERROR_INVALID_ASSOCIATED_INFO);
    EXPECT_EQ(TnSetPostvaneParam(writer, TnPostvaneParamMessageFormat, &text), 0);
    EXPECT_EQ(TnSetPostvaneParam(writer, TnPostvaneParamContentType, const_cast<char*>("text/plain")), 0);
    // Before WriteInit a parameter may be set again; the same call after WriteInit is refused
    // below.
    EXPECT_EQ(TnSetPostvaneParam(writer, TnPostvaneParamContentType, const_cast<char*>("text/html")), 0);
    EXPECT_EQ(TnSetPostvaneParam(writer, TnPostvaneParamCharacterSet, nullptr), TN_ERROR_INVALID_ASSOCIATED_INFO);
    uint32_t got = 0;
    // The template charset can be set, as the HTML test does, but not read back.
    EXPECT_EQ(TnGetPostvaneParam(writer, TnPostvaneParamTemplateCharset, &got), TN_ERROR_INVALID_GET);
    // The versioned writer's recipients come from the page writer.
    EXPECT_EQ(TnSetPostvaneParam(writer, TnPostvaneParamRecipientList, AlphaBeta()), TN_ERROR_NULL_ARG);
    ASSERT_EQ(TnPostvaneWriteInit(writer, nullptr, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(TnSetPostvaneParam(writer, TnPostvaneParamContentType, const_cast<char*>("text/plain")),
              TN_ERROR_INVALID_POSTVANE_OBJ);
    uint32_t version = 0;
    EXPECT_EQ(TnGetPostvaneParam(writer, TnPostvaneParamVersion, &version), 0);
    EXPECT_EQ(version, 2u);
    // The first update takes the header; with 65 bytes of room after it the next asks for 66.
    Bytes buffer(4096);
    // The three lines with their CR LF take 42 + 25 + 41 = 108 bytes.
    const uint32_t header =
        uint32_t(std::strlen("-----BEGIN ORVANTA MESSAGE BLOCK V2-----\r\n"
                             "Protected within Alpha.\r\n"
                             "-----BEGIN ORVANTA SECURE BLOCK V2-----\r\n"));
    // One byte short, 107, is refused and the size needed is reported. The refusal must use
    // nothing up: the next call, with 108, still gets the entire header.
    EXPECT_EQ(TnPostvaneWriteUpdate(writer, nullptr, nullptr, 0, buffer.data(), header - 1, &got),
              TN_ERROR_BUFFER_TOO_SMALL);
    EXPECT_EQ(got, header);
    ASSERT_EQ(TnPostvaneWriteUpdate(writer, nullptr, nullptr, 0, buffer.data(), header, &got), 0);
    EXPECT_EQ(got, header);
    // Base64 leaves in whole lines of 64 characters plus CR LF, hence 66. Room for 65 yields no
    // partial line, only the size to ask for.
    EXPECT_EQ(TnPostvaneWriteUpdate(writer, nullptr, nullptr, 0, buffer.data(), 65, &got), TN_ERROR_BUFFER_TOO_SMALL);
    EXPECT_EQ(got, 66u);
    ASSERT_EQ(TnPostvaneWriteUpdate(writer, nullptr, nullptr, 0, buffer.data(), 66, &got), 0);
    EXPECT_EQ(got, 66u);
    // Final answers the whole rest, and a buffer of that size takes it.
    uint32_t need = 0;
    ASSERT_EQ(TnPostvaneWriteFinal(writer, nullptr, nullptr, 0, nullptr, 0, &need), TN_ERROR_BUFFER_TOO_SMALL);
    Bytes rest(need);
    ASSERT_EQ(TnPostvaneWriteFinal(writer, nullptr, nullptr, 0, rest.data(), need, &got), 0);
    // The size announced is an upper bound and the real output may be shorter, so the buffer is
    // cut to what was written before its end is examined.
    EXPECT_LE(got, need);
    rest.resize(got);
    // 47 is 7 for the end of the secure-end tag with its CR LF, plus 40 for the message-end tag
    // with its own. Nothing may follow them.
    EXPECT_EQ(S(rest).substr(rest.size() - 47), "-----\r\n-----END ORVANTA MESSAGE BLOCK V2-----\r\n");
}

TEST(Pv2Write, PiecesMakeTheSameMessage)
{
    Shared& s = TheWorld();
    FixedClock clock;
    Bytes whole;
    // Size 0 has to stay first, because its armour is the reference for the other two.
    for (size_t piece : {size_t(0), size_t(66), size_t(1000)}) {
        // Seeded anew on each pass; otherwise the second write would go on with later random
        // values and differ for that reason alone.
        s.pw.FixRandom(0x77);
        int status = -1;
        Bytes armour = WriteArmour(s.pw, AlphaBeta(), Letter(), TN_POSTVANE_FORMAT_TEXT, piece, &status);
        ASSERT_EQ(status, 0) << piece;
        if (piece == 0)
            whole = armour;
        else
            EXPECT_TRUE(armour == whole) << piece;
    }
    s.pw.FixRandom(0);
}

TEST(Pv2Read, RoundTripsInPieces)
{
    Shared& s = TheWorld();
    const PageMessage m = Letter();
    // Format and recipients vary independently, which shows that the version expected follows the
    // recipients and not the form. The readers chosen stand both first and second in their lists.
    struct Form {
        uint32_t format;
        TnIdentityList* recipients;
        const char* who;
        uint32_t version;
    } forms[] = {
        {TN_POSTVANE_FORMAT_TEXT, AlphaBeta(), "bob@beta.test", 2},
        {TN_POSTVANE_FORMAT_TEXT, AlphaGamma(), "cid@gamma.test", 3},
        {TN_POSTVANE_FORMAT_HTML, AlphaBeta(), "ann@alpha.test", 2},
        {TN_POSTVANE_FORMAT_HTML, AlphaGamma(), "cid@gamma.test", 3},
    };
    for (const Form& f : forms) {
        int status = -1;
        const Bytes armour = WriteArmour(s.pw, f.recipients, m, f.format, 0, &status);
        ASSERT_EQ(status, 0);
        for (size_t feed : {size_t(1), size_t(333), size_t(0)}) {
            for (size_t out : {size_t(1), size_t(100)}) {
                // Leaves five of the six combinations; the smallest input is paired only with the
                // smallest output.
                if (feed == 1 && out == 100) continue;
                ArmourRead r = ReadArmour(s.pw, armour, feed, f.who, out);
                ASSERT_EQ(r.status, 0) << f.format << " " << f.who << " " << feed << " " << out;
                EXPECT_TRUE(r.content == m.body) << feed;
                EXPECT_EQ(r.contentType, "text/html");
                // Letter sets no character set, so utf-8 here comes from a default.
                EXPECT_EQ(r.characterSet, "utf-8");
                EXPECT_EQ(r.originalCharacterSet, "utf-8");
                EXPECT_EQ(r.version, f.version);
                // The recipient question must come up once per read, however small the pieces are.
                EXPECT_EQ(r.chooseCount, 1);
                EXPECT_EQ(r.verified, 1);
            }
        }
    }
}

}  // namespace
}  // namespace pv2test

namespace pv2test {
namespace {

// Goes on searching behind the inserted text, so a replacement may contain what it replaces.
// InPage relies on this: its comment still holds the whole end tag, and a search from the same
// place would find it for ever. The text to replace must not be empty, since an empty string is
// found at every position.
std::string Replace(std::string text, const std::string& from, const std::string& to)
{
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// A small text armour for bob, written once.
const Bytes& SmallArmour()
{
    // Built on first use and kept for the whole run, so the reference returned stays valid. The
    // clock and the random source are not fixed here, so tests should find positions by searching
    // and not rely on exact bytes.
    static const Bytes armour = [] {
        Shared& s = TheWorld();
        PageMessage m;
        m.body = B("Short note.\r\n");
        int status = -1;
        Bytes out = WriteArmour(s.pw, s.pw.world->ListOf({s.bob}), m, TN_POSTVANE_FORMAT_TEXT, 0, &status);
        EXPECT_EQ(status, 0);
        return out;
    }();
    return armour;
}

// The body of the small armour in a page: its message tags as comments after the body element.
std::string InPage(const std::string& before, const std::string& body = "<body>")
{
    // The before argument lands ahead of the html tag. The body argument replaces the body start
    // tag and may bring further markup along, as the case with a paragraph does.
    std::string text = S(SmallArmour());
    // The first "-----\r\n" ends the opening message tag at 35, so adding 7 gives 42, the start of
    // the header text. Its CR LF is at 65, and 67 is where the secure tag begins.
    text = text.substr(text.find("\r\n", text.find("-----\r\n") + 7) + 2);  // past the header text
    text = Replace(text, "-----END ORVANTA MESSAGE BLOCK V2-----", "<!------END ORVANTA MESSAGE BLOCK V2------->");
    return before + "<html>\n<head><title>t</title></head>" + body +
           "\n  <!-------BEGIN ORVANTA MESSAGE BLOCK V2-------><pre>\n" + text + "</pre></body></html>";
}

TEST(Pv2Read, WrapperEdgeCases)
{
    Shared& s = TheWorld();
    const std::string text = S(SmallArmour());
    // TN_ERROR_NOT_SPECIFIED_FORMAT stands for input in which no message was recognised,
    // TN_ERROR_INVALID_POSTVANE_MSG for a page or message that began and then broke the rules. In
    // "a comment closed inside the page" the first "-->" is the one ending the opening message
    // tag, so everything up to there is comment and the first tag seen is pre, not html. The long
    // row that succeeds shows that ">" and "?>" within quotes close nothing, nor does a bare "--"
    // within a comment.
    struct Case {
        const char* what;
        std::string armour;
        int status;
    } cases[] = {
        {"the armour as written", text, 0},
        {"version 1 tags", Replace(text, "V2-----", "V1-----"), TN_ERROR_NOT_SPECIFIED_FORMAT},
        {"version 4 tags", Replace(text, "V2-----", "V4-----"), TN_ERROR_NOT_SPECIFIED_FORMAT},
        {"tags in lower case",
         Replace(Replace(text, "BEGIN ORVANTA MESSAGE BLOCK V", "begin orvanta Message block v"),
                 "END ORVANTA SECURE BLOCK", "end Orvanta secure block"),
         0},
        {"leading blank lines", "\r\n \t\n" + text, 0},
        {"a wrong secure-end tag",
         Replace(text, "-----END ORVANTA SECURE BLOCK V2-----", "-----END ORVANTA SECURE BLOCK V3-----"),
         TN_ERROR_INVALID_POSTVANE_MSG},
        {"no secure-end tag", text.substr(0, text.find("-----END ORVANTA SECURE")), TN_ERROR_INVALID_POSTVANE_MSG},
        {"plain text", "Hello,\r\nnothing protected here.\r\n", TN_ERROR_NOT_SPECIFIED_FORMAT},
        {"in a page", InPage(""), 0},
        {"in a page in upper case", Replace(Replace(InPage(""), "<html>", "<HTML >"), "<body>", "<BoDy class=\"a>b\">"),
         0},
        {"after a declaration, instructions, comments and meta tags",
         InPage("<?xml version=\"1.0\" note='?>'?>\n<!DOCTYPE html>\n<!-- <html> -- -->\n<META charset=\"a>b\">\n"
                "<meta\nname=x>"),
         0},
        {"another first tag", InPage("<head>"), TN_ERROR_INVALID_POSTVANE_MSG},
        {"an end tag first", InPage("</p>"), TN_ERROR_INVALID_POSTVANE_MSG},
        {"a longer name that begins like html", InPage("<htmlx>"), TN_ERROR_INVALID_POSTVANE_MSG},
        {"a comment never closed", "<!-- <html><body>\n" + text, TN_ERROR_NOT_SPECIFIED_FORMAT},
        {"a declaration never closed", "<!DOCTYPE html\n" + text, TN_ERROR_NOT_SPECIFIED_FORMAT},
        {"a comment closed inside the page", "<!-- " + InPage(""), TN_ERROR_INVALID_POSTVANE_MSG},
        {"text between body and message", InPage("", "<body><p>x</p>"), TN_ERROR_NOT_SPECIFIED_FORMAT},
    };
    for (const Case& c : cases) {
        // The outcome must not depend on how the input is divided, so each case runs with both
        // feeds.
        for (size_t feed : {size_t(1), size_t(0)}) {
            ArmourRead r = ReadArmour(s.pw, B(c.armour), feed, "bob@beta.test", 64);
            EXPECT_EQ(r.status, c.status) << c.what << " " << feed;
            if (c.status == 0) {
                EXPECT_EQ(S(r.content), "Short note.\r\n") << c.what;
            }
        }
    }
}

TEST(Pv2Read, CallsAfterAnInvalidWrapper)
{
    Shared& s = TheWorld();
    Pv reader;
    TnPkcs7ReadInfo info = s.pw.world->ReadInfo();
    ASSERT_EQ(TnCreatePostvaneObject(s.pw.world->lib, TnPostvane2ImplRead, &info, reader.out()), 0);
    ASSERT_EQ(TnPostvaneReadInit(reader), 0);
    // The first tag is head where html is required, which makes the wrapper invalid.
    const Bytes page = B("<head><html>");
    Bytes out(64);
    uint32_t taken = 0, got = 0;
    EXPECT_EQ(TnPostvaneReadUpdate(reader, page.data(), uint32_t(page.size()), &taken, out.data(), 64, &got),
              TN_ERROR_INVALID_POSTVANE_MSG);
    // After the failure the reader stays unusable: further calls report TN_ERROR_INVALID_QLN_MSG
    // instead of repeating the first error.
    EXPECT_EQ(TnPostvaneReadUpdate(reader, page.data(), 1, &taken, out.data(), 64, &got), TN_ERROR_INVALID_QLN_MSG);
    EXPECT_EQ(TnPostvaneReadFinal(reader, nullptr, 0, &taken, out.data(), 64, &got), TN_ERROR_INVALID_QLN_MSG);
    // Starts as neither 0 nor 1, to prove that Verify itself writes 0 when it fails.
    int verified = 7;
    EXPECT_NE(TnPostvaneVerify(reader, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &verified), 0);
    EXPECT_EQ(verified, 0);
}

TEST(Pv2Read, InnerHeaderBlocks)
{
    Shared& s = TheWorld();
    satest::World& w = *s.pw.world;
    TnIdentityList* bob = w.ListOf({s.bob});
    // The header block ends at the first empty line, be it made with CR LF, CR or LF, and
    // everything after it is content: the first row keeps the second empty line, between X and Y.
    // A null type or set means the header named none, and the read must then return an empty
    // string. Content may be empty, but an entirely empty plaintext is an error.
    struct Case {
        const char* what;
        std::string plaintext;
        int status;
        const char* content;
        const char* contentType;
        const char* characterSet;
    } cases[] = {
        {"label in other case after whitespace, CR LF lines",
         " \r\nqlnv2headers:<QLNAttributes><ContentType>a/b</ContentType><CharacterSet>koi8-r</CharacterSet>"
         "</QLNAttributes>\r\n\r\nX\r\n\r\nY",
         0, "X\r\n\r\nY", "a/b", "koi8-r"},
        {"CR line ends", "QLNv2Headers: <QLNAttributes/>\r\rbody", 0, "body", nullptr, nullptr},
        {"no content", "QLNv2Headers: <QLNAttributes/>\n\n", 0, "", nullptr, nullptr},
        {"no label", "Headers: <QLNAttributes/>\n\nbody", TN_ERROR_ARCHIVE_READ, "", nullptr, nullptr},
        {"no empty line", "QLNv2Headers: <QLNAttributes/>\nbody", TN_ERROR_INVALID_POSTVANE_MSG, "", nullptr, nullptr},
        {"nothing at all", "", TN_ERROR_INVALID_INPUT_LENGTH, "", nullptr, nullptr},
        {"no line end at all", "QLNv2Headers: <QLNAttributes/>", TN_ERROR_INVALID_POSTVANE_MSG, "", nullptr, nullptr},
        {"no XML", "QLNv2Headers: <QLN\n\nbody", TN_ERROR_DATA_NODE_XML_PARSE, "", nullptr, nullptr},
    };
    for (const Case& c : cases) {
        // Seals the plaintext as given instead of going through the message writer, which is how
        // malformed header blocks get into a properly sealed message.
        const Bytes armour = TextArmour(satest::Seal(w, s.pw.sender, bob, B(c.plaintext)));
        for (size_t feed : {size_t(1), size_t(0)}) {
            ArmourRead r = ReadArmour(s.pw, armour, feed, "bob@beta.test", 1);
            EXPECT_EQ(r.status, c.status) << c.what << " " << feed;
            if (r.status) continue;
            EXPECT_EQ(S(r.content), c.content) << c.what;
            EXPECT_EQ(r.contentType, c.contentType ? c.contentType : "") << c.what;
            EXPECT_EQ(r.characterSet, c.characterSet ? c.characterSet : "") << c.what;
            EXPECT_EQ(r.verified, 1) << c.what;
        }
    }
    // Without an inner content type the reader has none to give.
    Pv reader;
    TnPkcs7ReadInfo info = w.ReadInfo();
    ASSERT_EQ(TnCreatePostvaneObject(w.lib, TnPostvane2ImplRead, &info, reader.out()), 0);
    const char* type = nullptr;
    // This reader has not been initialised or fed. The content type is reported as unavailable,
    // while the descriptors below are refused because of the state of the object.
    EXPECT_EQ(TnGetPostvaneParam(reader, TnPostvaneParamContentType, &type), TN_ERROR_GET_INFO_UNAVAILABLE);
    TnContentDescriptors* descriptors = nullptr;
    EXPECT_EQ(TnGetPostvaneParam(reader, TnPostvaneParamContentDescriptors, &descriptors),
              TN_ERROR_INVALID_POSTVANE_OBJ);
}

TEST(Pv2Read, FinalWithASmallBufferKeepsEverything)
{
    Shared& s = TheWorld();
    PageMessage m = Letter();
    int status = -1;
    const Bytes armour = WriteArmour(s.pw, AlphaBeta(), m, TN_POSTVANE_FORMAT_TEXT, 0, &status);
    ASSERT_EQ(status, 0);
    Pv reader;
    TnPkcs7ReadInfo info = s.pw.world->ReadInfo();
    ASSERT_EQ(TnCreatePostvaneObject(s.pw.world->lib, TnPostvane2ImplRead, &info, reader.out()), 0);
    ASSERT_EQ(TnPostvaneReadInit(reader), 0);
    Bytes out(10);
    uint32_t taken = 0, got = 0;
    // Final gets the whole armour at once and stops at the recipient question. It has taken all
    // the input by then, so the calls after it pass none.
    ASSERT_EQ(TnPostvaneReadFinal(reader, armour.data(), uint32_t(armour.size()), &taken, out.data(), 10, &got),
              TN_ERROR_CHOOSE_RECIPIENT);
    EXPECT_EQ(taken, armour.size());
    TnIdentityList* list = nullptr;
    ASSERT_EQ(TnGetPostvaneParam(reader, TnPostvaneParamRecipientList, &list), 0);
    uint32_t version = 0;
    EXPECT_EQ(TnGetPostvaneParam(reader, TnPostvaneParamVersion, &version), 0);
    EXPECT_EQ(version, 2u);
    // Counts from zero in the list the message was written for, ann and then bob.
    TnPkcs7RecipientIndex choice{1, s.pw.world->policy, s.pw.world->storage, nullptr};  // bob
    ASSERT_EQ(TnSetPostvaneParam(reader, TnPostvaneParamRecipientIndex, &choice), 0);
    // The refusal reports the full content length and drops nothing, so the same call with a
    // buffer of that size returns the whole body.
    ASSERT_EQ(TnPostvaneReadFinal(reader, nullptr, 0, &taken, out.data(), 10, &got), TN_ERROR_BUFFER_TOO_SMALL);
    EXPECT_EQ(got, m.body.size());
    out.resize(got);
    ASSERT_EQ(TnPostvaneReadFinal(reader, nullptr, 0, &taken, out.data(), got, &got), 0);
    EXPECT_TRUE(out == m.body);
}

// A reader of outside input never succeeds on a message cut short, nor verifies one with a byte
// changed. Every cut is read up to the recipient question; past the recipient infos (where each
// read decrypts) every cut of the last Base64 lines and the tags, and every eleventh before them.
TEST(Pv2Read, CutAndFlippedNeverSucceed)
{
    Shared& s = TheWorld();
    const Bytes& armour = SmallArmour();
    const std::string text = S(armour);
    // 200 characters are a little more than three Base64 lines of 66 bytes with their CR LF.
    const size_t tail = text.find("-----END ORVANTA SECURE") - 200;
    const size_t messageEnd = text.find("-----END ORVANTA MESSAGE");
    // The armour's full size means "not asked yet", and no cut reaches it.
    size_t asked = armour.size();
    // The step is 1 until a read first asks for the recipient, then 11 up to tail, then 1 again.
    // Steps of 11 can pass tail by at most ten bytes: from tail - 1 the next cut is tail + 10.
    for (size_t n = 0; n < armour.size(); n += n < asked || n >= tail ? 1 : 11) {
        ArmourRead r = ReadArmour(s.pw, Bytes(armour.begin(), armour.begin() + n), 0, "bob@beta.test", 4096);
        // Keeps only the first cut that asks, since asked no longer equals the full size
        // afterwards.
        if (r.chooseCount && asked == armour.size()) asked = n;
        // What follows the secure-end tag is read and ignored: a cut inside the message-end tag reads.
        if (n < messageEnd) {
            EXPECT_NE(r.status, 0) << n;
        }
        if (r.status == 0) {
            EXPECT_EQ(S(r.content), "Short note.\r\n") << n;
        }
    }
    // Makes sure that there was a stretch between the question and the tail. It also fails if no
    // read ever asked, as asked would still be the full size.
    EXPECT_LT(asked, tail);
    // 19 and 66 share no factor, so the changes drift through all the columns of the Base64 lines.
    for (size_t at = 0; at < armour.size(); at += 19) {
        Bytes changed = armour;
        // Flips the case of a letter and turns other characters into different ones, such as CR
        // into a hyphen. A tag with a letter in the other case is still accepted, so a read may
        // succeed; what must hold is that verified content is the original.
        changed[at] ^= 0x20;
        ArmourRead r = ReadArmour(s.pw, changed, 0, "bob@beta.test", 4096);
        if (r.status == 0 && r.verified == 1) {
            EXPECT_EQ(S(r.content), "Short note.\r\n") << at;
        }
    }
}

}  // namespace
}  // namespace pv2test

namespace pv2test {
namespace {

// Before the message, a construct that never closes (a comment, an instruction with an open
// quote, a declaration) costs the reader a few bytes of state, however long it runs.
TEST(Pv2Read, UnclosedConstructsKeepNothing)
{
    Shared& s = TheWorld();
    TnLibCtx* lib = s.pw.world->lib;
    // Each one opens a construct and leaves it open: a comment, an instruction within quotes, a
    // declaration, a comment after the html tag and an attribute value of the body tag.
    const std::string fillers[] = {"<!-- -", "<?pi a=\"-->", "<!DOCTYPE x", "<html><!-- ", "<html><body x='>"};
    for (const std::string& start : fillers) {
        Pv reader;
        TnPkcs7ReadInfo info = s.pw.world->ReadInfo();
        ASSERT_EQ(TnCreatePostvaneObject(lib, TnPostvane2ImplRead, &info, reader.out()), 0);
        ASSERT_EQ(TnPostvaneReadInit(reader), 0);
        // Created after ReadInit, so that what the set-up allocates is not held against the limit.
        AllocationCounter counter(lib);
        Bytes piece = B(start);
        Bytes out(16);
        for (int i = 0; i < 1000; ++i) {
            uint32_t taken = 0, got = 0;
            ASSERT_EQ(TnPostvaneReadUpdate(reader, piece.data(), uint32_t(piece.size()), &taken, out.data(), 16, &got),
                      0)
                << start << " " << i;
            EXPECT_EQ(taken, piece.size());
            // The first round sends the opening, the other 999 send 1000 bytes each. The
            // instruction gets ">" because its quote is still open and must keep that character
            // from ending it; the others get a letter that closes nothing.
            piece.assign(1000, start[1] == '?' ? '>' : 'x');
        }
        uint32_t taken = 0, got = 0;
        // No message ever began, so the end of input gives the same error as plain text.
        EXPECT_EQ(TnPostvaneReadFinal(reader, nullptr, 0, &taken, out.data(), 16, &got), TN_ERROR_NOT_SPECIFIED_FORMAT);
        // About a million bytes went in, so a reader that kept the construct would go far past
        // this limit.
        EXPECT_LT(counter.total(), 4096u) << start;
    }
}

}  // namespace
}  // namespace pv2test
