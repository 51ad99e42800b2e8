/*
 * Drives the PDF container writer through real files and pins the layout, offsets and identifiers
 * it produces. Many tests go through Update, which writes a cover and a protected file under the
 * test's root, checks the marker line and the cover's unchanged copy, and returns the incremental
 * update behind them. The expected text is built with Lines and Fill. The fixed clock, the UTC
 * zone and the single output path make dates and identifiers computable beforehand, so changing
 * one of them changes the expected bytes. Other tests call the formatting, reading and registry
 * functions directly, or check which exception a failure raises and that no output stays behind.
 */
#include <openssl/evp.h>
#include <signal.h>
#include <sys/resource.h>

#include <cstring>
#include <sstream>

#include "baselib/KrBase.h"
#include "pdf_test_util.h"

namespace krbase::testing {
namespace {

// The fixture's fixed clock as the writer prints it in UTC; it has to change together with
// kFixedSeconds.
const std::string kDate = "D:20260903040506+00'00'";
// The length is given because the string holds zero bytes, and without it the text would end after
// the first two. It is a big-endian UTF-16 byte order mark followed by 15 characters of two bytes:
// 2 + 30 = 32.
const std::string kKey("\xFE\xFF\0U\0n\0t\0i\0t\0l\0e\0d\0 \0O\0b\0j\0e\0c\0t", 32);

// Gives upper-case digits with the high half of each byte first, because the result is compared as
// text with what the writer puts in the file.
std::string Md5Hex(const std::string& bytes)
{
    unsigned char digest[16];
    unsigned int size = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_md5(), nullptr);
    static const char digits[] = "0123456789ABCDEF";
    std::string hex;
    for (unsigned char b : digest) hex += {digits[b >> 4], digits[b & 15]};
    return hex;
}

// Lowest byte first and always four bytes: 1001 is 0x3E9 and gives E9 03 00 00. The braced list
// keeps the zero bytes, which a C string would lose.
std::string Le32(std::uint32_t v)
{
    return {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16), static_cast<char>(v >> 24)};
}

// Replaces each "{name}" of the template.
std::string Fill(std::string text, const std::vector<std::pair<std::string, std::string>>& values)
{
    // The pairs are applied in order, and a later name is also looked for inside values already
    // inserted. Raw file bytes therefore belong in the last pair.
    for (auto& [name, value] : values) {
        // The search starts again from the beginning after each replacement, so a value must not
        // contain its own placeholder or the loop would not end.
        for (std::size_t at; (at = text.find("{" + name + "}")) != std::string::npos;) {
            text.replace(at, name.size() + 2, value);
        }
    }
    return text;
}

// Every line gets its line end, the last one too. An empty item becomes a bare line end, which is
// how the body of a zero-length stream appears in the expected text.
std::string Lines(std::initializer_list<std::string> lines)
{
    std::string text;
    for (const std::string& line : lines) text += line + "\r\n";
    return text;
}

// Update and Id belong together: the output path is part of the hashed identifier, so both have to
// use the name out.pdf.
class PdfWriterTest : public PdfTest {
protected:
    // Writes a container of `cover` and `data`; the update (what follows the cover's copy).
    std::string Update(const std::string& cover, const std::string& data, std::string* container = nullptr)
    {
        // Both Put calls are arguments, so the cover and the protected file are on disk before the
        // writer runs. An out.pdf from an earlier call in the same test is replaced.
        KrBasePDF::WriteContainer(Put("cover.pdf", cover), WFile("out.pdf"), Put("data.wpx", data),
                                  u"EncryptedData.wpx", u"docx");
        std::string out = Get("out.pdf");
        const std::string marker = "%Orvanta:1.0:docx\r\n";
        // These checks are EXPECT and not ASSERT because a failed ASSERT returns without a value,
        // which does not compile in a function that returns a string.
        EXPECT_EQ(out.substr(0, marker.size()), marker);
        EXPECT_EQ(out.substr(marker.size(), cover.size()), cover);
        EXPECT_EQ(out.substr(marker.size() + cover.size(), 2), "\r\n");
        if (container) *container = out;
        // The 2 skips the line end between the cover's copy and the update, so the result begins
        // with the first object, "1 0 obj".
        return out.substr(marker.size() + cover.size() + 2);
    }
    // The file identifier element as the writer makes it for the output path.
    std::string Id(std::uint32_t counter, const std::string& information) const
    {
        // The root's path is part of the hash, so the identifiers cannot be written as literals.
        // The tests expect the protected file's size as the first identifier's counter and the
        // size plus one for the second: 1001 bytes give 1001 and 1002.
        return Md5Hex(kDate + File("out.pdf").string() + Le32(counter) + information);
    }
};

// Built from kDate, which must stay defined above it, since objects at namespace scope in one file
// are initialised from top to bottom. Its text also goes into the identifier hash, so a changed
// entry changes both.
const std::string kInformation =
    "<</CreationDate(" + kDate + ")/ModDate(" + kDate + ")/Title(Encrypted File)/Orvanta(Orvanta:1.0:docx)>>";

// Without a names dictionary in the cover the catalog gains a /Names entry, and five new objects
// follow: names dictionary 10, name tree 11, file specification 12, stream 13 and checksum 14.
TEST_F(PdfWriterTest, UpdateOfACoverWithoutNamesDictionary)
{
    // Offsets leave out the marker line. Object 1 stands at 1186, the cover's 1184 bytes plus the
    // line end; it takes 61 bytes, so object 8 starts at 1247. A change to the length of any
    // object moves all offsets after it. /Size is the highest object number plus one, 14 + 1 = 15.
    const std::string expected =
        Fill(Lines({"1 0 obj",
                    "<</Names 10 0 R/Type/Catalog/Pages 2 0 R>>",
                    "endobj",  //
                    "8 0 obj",
                    kInformation,
                    "endobj",  //
                    "10 0 obj",
                    "<</EmbeddedFiles 11 0 R>>",
                    "endobj",  //
                    "11 0 obj",
                    "<</Names[(" + kKey + ")12 0 R]>>",
                    "endobj",  //
                    "12 0 obj",
                    "<</UF(EncryptedData.wpx)/F(EncryptedData.wpx)/EF<</F 13 0 R>>/Desc()/Type/Filespec>>",
                    "endobj",  //
                    "13 0 obj",
                    "<</Length 0/DL 0/Params<</CreationDate(" + kDate + ")/ModDate(" + kDate +
                        ")/Size 0/CheckSum 14 0 R>>>>stream",
                    "",
                    "endstream",
                    "endobj",  //
                    "14 0 obj",
                    "<</CheckSum<{md5}>>>",
                    "endobj",  //
                    "xref",
                    "8 1",
                    "0000001247 00000 n",
                    "1 1",
                    "0000001186 00000 n",  //
                    "10 1",
                    "0000001389 00000 n",
                    "11 1",
                    "0000001434 00000 n",
                    "12 1",
                    "0000001506 00000 n",
                    "13 1",
                    "0000001610 00000 n",
                    "14 1",
                    "0000001772 00000 n",  //
                    "trailer",
                    "<</Size 15/Prev 904/Root 1 0 R/Info 8 0 R/ID[<{id1}><{id2}>]>>",
                    "startxref",
                    "1839",
                    "%%EOF"}),
             {{"md5", "D41D8CD98F00B204E9800998ECF8427E"}, {"id1", Id(0, kInformation)}, {"id2", Id(1, kInformation)}});
    EXPECT_EQ(Update(krpdf::Cover(), ""), expected);
}

// A names dictionary the cover already has is rewritten under its own number 7, so the catalog's
// entries stay as they were and only four new objects, 10 to 13, are needed. The /Dests entry has
// to survive beside the new /EmbeddedFiles.
TEST_F(PdfWriterTest, UpdateOfACoverWithNamesDictionary)
{
    krpdf::CoverOptions options;
    options.names = true;
    const std::string data = ProtectedBytes(1001);
    // The stream object takes 1172 bytes, from 1632 to 2804: the 162 of the empty case, 1001 of
    // data, and 9 because each of the three sizes has four digits instead of one. The data is the
    // last pair given to Fill, so the other placeholders are not searched for among its bytes.
    const std::string expected =
        Fill(Lines({"1 0 obj",
                    "<</Type/Catalog/Pages 2 0 R/Names 7 0 R>>",
                    "endobj",  //
                    "8 0 obj",
                    kInformation,
                    "endobj",  //
                    "7 0 obj",
                    "<</EmbeddedFiles 10 0 R/Dests 9 0 R>>",
                    "endobj",  //
                    "10 0 obj",
                    "<</Names[(" + kKey + ")11 0 R]>>",
                    "endobj",  //
                    "11 0 obj",
                    "<</UF(EncryptedData.wpx)/F(EncryptedData.wpx)/EF<</F 12 0 R>>/Desc()/Type/Filespec>>",
                    "endobj",  //
                    "12 0 obj",
                    "<</Length 1001/DL 1001/Params<</CreationDate(" + kDate + ")/ModDate(" + kDate +
                        ")/Size 1001/CheckSum 13 0 R>>>>stream",
                    "{data}",
                    "endstream",
                    "endobj",  //
                    "13 0 obj",
                    "<</CheckSum<{md5}>>>",
                    "endobj",  //
                    "xref",
                    "8 1",
                    "0000001258 00000 n",
                    "1 1",
                    "0000001198 00000 n",  //
                    "7 1",
                    "0000001400 00000 n",
                    "10 1",
                    "0000001456 00000 n",
                    "11 1",
                    "0000001528 00000 n",
                    "12 1",
                    "0000001632 00000 n",
                    "13 1",
                    "0000002804 00000 n",  //
                    "trailer",
                    "<</Size 14/Prev 916/Root 1 0 R/Info 8 0 R/ID[<{id1}><{id2}>]>>",
                    "startxref",
                    "2871",
                    "%%EOF"}),
             {{"md5", Md5Hex(data)}, {"id1", Id(1001, kInformation)}, {"id2", Id(1002, kInformation)}, {"data", data}});
    EXPECT_EQ(Update(krpdf::Cover(options), data), expected);
}

// Checks chosen parts of the update instead of its whole text, so that sizes from nothing to 70000
// bytes and different covers can share one loop.
TEST_F(PdfWriterTest, ProtectedFileSizesAndCoverVariants)
{
    struct Case {
        std::size_t size;
        krpdf::CoverOptions cover;
        std::string catalog;
    };
    krpdf::CoverOptions metadata, element, incremental;
    metadata.metadata = true;
    element.element = "Orvanta:1.0:pptx";
    incremental.incremental = true;
    const Case cases[] = {
        {0, {}, "<</Names 10 0 R/Type/Catalog/Pages 2 0 R>>"},
        {1000, metadata, "<</Names 10 0 R/Type/Catalog/Pages 2 0 R>>"},  // exactly the metadata entry goes
        {1001, element, "<</Names 10 0 R/Type/Catalog/Pages 2 0 R>>"},
        {70000, incremental, "<</Names 10 0 R/Type/Catalog/Pages 2 0 R>>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        const std::string data = ProtectedBytes(c.size);
        const std::string cover = krpdf::Cover(c.cover);
        std::string container;
        const std::string update = Update(cover, data, &container);
        // The 9 is the length of "1 0 obj" with its line end, so the comparison covers the
        // object's header and its complete dictionary.
        EXPECT_EQ(update.substr(0, 9 + c.catalog.size()), "1 0 obj\r\n" + c.catalog);
        const std::string head = "/Length " + std::to_string(c.size) + "/DL " + std::to_string(c.size);
        EXPECT_NE(update.find(head), std::string::npos);
        // 12 is the length of the searched text, which puts start on the first data byte.
        const std::size_t start = update.find(">>>>stream\r\n") + 12;
        // The 13 further bytes are the line end, "endstream" and another line end. They show that
        // the stream stops exactly after c.size bytes, also when that is zero.
        EXPECT_EQ(update.substr(start, c.size + 13), data + "\r\nendstream\r\n");
        EXPECT_NE(update.find("<</CheckSum<" + Md5Hex(data) + ">>>"), std::string::npos);
        // /Prev is the cover's own "startxref" value, not shifted by the marker line.
        const std::size_t coverSection = std::stoul(cover.substr(cover.rfind("startxref") + 11));
        // The closing slash keeps a longer number from matching: 904 would otherwise be found in
        // 9041.
        EXPECT_NE(update.find("/Prev " + std::to_string(coverSection) + "/"), std::string::npos);
        // Offsets count from the header, behind the 19 bytes of the marker line.
        const std::size_t xref = std::stoul(container.substr(container.rfind("startxref") + 11));
        // The container holds the cover's startxref as well as the update's, so the value comes
        // from the last one. In the first test that value is 1839, which is byte 1858 of the
        // container.
        EXPECT_EQ(container.substr(xref + 19, 6), "xref\r\n");
    }
}

TEST_F(PdfWriterTest, TheCoversOwnEmbeddedFilesGiveWay)
{
    // The cover's catalog entry and names dictionary, and the catalog and names dictionary the
    // update writes: one /EmbeddedFiles entry, the new tree, every other entry as it was, and a
    // names dictionary of the catalog's own moved to an object of its own (12, the tree then 13).
    const struct {
        const char* catalogNames;
        const char* names;
        // Stands without its opening "<<", which the comparison below puts in front.
        const char* catalog;
        // Includes the object header, so the number under which the names dictionary is written is
        // checked too.
        const char* written;
    } cases[] = {
        {"/Names 7 0 R", "<</EmbeddedFiles 9 0 R>>", "/Type/Catalog/Pages 2 0 R/Names 7 0 R>>",
         "7 0 obj\r\n<</EmbeddedFiles 12 0 R>>"},
        {"/Names 7 0 R", "<< /JavaScript << /Names [ ] >> /EmbeddedFiles 9 0 R >>",
         "/Type/Catalog/Pages 2 0 R/Names 7 0 R>>",
         "7 0 obj\r\n<</EmbeddedFiles 12 0 R /JavaScript << /Names [ ] >>  >>"},
        {"/Names 7 0 R", "<</EmbeddedFiles<</Names[(old\\)name)10 0 R]>>/Dests 9 0 R>>",
         "/Type/Catalog/Pages 2 0 R/Names 7 0 R>>", "7 0 obj\r\n<</EmbeddedFiles 12 0 R/Dests 9 0 R>>"},
        {"/Names 7 0 R", "<</EmbeddedFiles 9 0 R/EmbeddedFiles 9 0 R/AP<3c3e>>>",
         "/Type/Catalog/Pages 2 0 R/Names 7 0 R>>", "7 0 obj\r\n<</EmbeddedFiles 12 0 R/AP<3c3e>>>"},
        // Only the dictionary's own entry goes, never one of a dictionary inside it.
        {"/Names 7 0 R", "<</Dests<</EmbeddedFiles 9 0 R>>>>", "/Type/Catalog/Pages 2 0 R/Names 7 0 R>>",
         "7 0 obj\r\n<</EmbeddedFiles 12 0 R/Dests<</EmbeddedFiles 9 0 R>>>>"},
        {"/Names\r\n7 0 R", "<</EmbeddedFiles 9 0 R>>", "/Type/Catalog/Pages 2 0 R/Names\r\n7 0 R>>",
         "7 0 obj\r\n<</EmbeddedFiles 12 0 R>>"},
        {"/Names<</EmbeddedFiles<</Names[(EncryptedData.wpx)10 0 R]>>/Dests 9 0 R>>", "<<>>",
         "/Names 12 0 R/Type/Catalog/Pages 2 0 R>>", "12 0 obj\r\n<</EmbeddedFiles 13 0 R/Dests 9 0 R>>"},
        {"", "<</EmbeddedFiles 9 0 R>>", "/Names 12 0 R/Type/Catalog/Pages 2 0 R>>",
         "12 0 obj\r\n<</EmbeddedFiles 13 0 R>>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.catalogNames) + " " + c.names);
        krpdf::EmbedOptions cover;
        cover.catalogNames = c.catalogNames;
        cover.names = c.names;
        const std::string update = Update(krpdf::Embedded(cover), ProtectedBytes(40));
        // Takes the first object up to its "endobj" and compares it whole, so a surplus or lost
        // catalog entry fails.
        EXPECT_EQ(update.substr(0, update.find("\r\nendobj")), "1 0 obj\r\n<<" + std::string(c.catalog));
        // The "endobj" added to the expected text fixes where the dictionary ends; without it,
        // entries after the expected ones would go unnoticed.
        EXPECT_NE(update.find(std::string(c.written) + "\r\nendobj"), std::string::npos) << update;
    }
    // A names dictionary or catalog entry that does not read to its end is refused, and nothing
    // is left.
    const struct {
        const char* catalogNames;
        const char* names;
    } damaged[] = {
        {"/Names 7 0 R", "<</EmbeddedFiles (open>>"},
        {"/Names 7 0 R", "<</EmbeddedFiles 9 0 R 5>>"},
        {"/Names 7 0 R", "<</EmbeddedFiles [9 0 R>>"},
        {"/Names 7 R", "<<>>"},
        {"/Names/Seven", "<<>>"},
    };
    // Refused in turn are a string that is not closed, a number without a key, an array that is
    // not closed, a reference without its generation number, and a name where a dictionary or
    // reference belongs.
    for (const auto& d : damaged) {
        SCOPED_TRACE(std::string(d.catalogNames) + " " + d.names);
        krpdf::EmbedOptions cover;
        cover.catalogNames = d.catalogNames;
        cover.names = d.names;
        EXPECT_THROW(KrBasePDF::WriteContainer(Put("cover.pdf", krpdf::Embedded(cover)), WFile("out.pdf"),
                                               Put("data.wpx", ProtectedBytes(40)), u"EncryptedData.wpx", u"docx"),
                     KrBasePDF::UnexpectedException);
        // The loop before this one left an out.pdf in the same place, so the first round also
        // shows that a refused write does not leave the earlier container there.
        EXPECT_FALSE(std::filesystem::exists(File("out.pdf")));
    }
}

// All three runs write to the same path, since another path would change the identifiers and with
// them the bytes.
TEST_F(PdfWriterTest, SameInputsInOneSecondGiveTheSameFile)
{
    const std::string data = ProtectedBytes(5000);
    std::string first, second;
    Update(krpdf::Cover(), data, &first);
    Update(krpdf::Cover(), data, &second);
    EXPECT_EQ(first, second);
    platform::AdvanceClock(1000);
    std::string later;
    Update(krpdf::Cover(), data, &later);
    ASSERT_EQ(later.size(), first.size());  // every date has the same length
    // The dates count whole seconds and are also hashed into the identifiers, so a later clock
    // shows in both.
    EXPECT_NE(later, first);
}

TEST_F(PdfWriterTest, XrefEntriesAndDates)
{
    std::ostringstream entry;
    KrBasePDF::WriteXrefEntry(entry, 7, 0, 1234);
    // An entry is 20 bytes long with its line end, as the PDF format requires: ten digits of
    // offset, five of generation and the letter n. Each object gets a subsection of its own, "7
    // 1", so the numbers need not be consecutive or sorted.
    EXPECT_EQ(entry.str(), "7 1\r\n0000001234 00000 n\r\n");
    std::ostringstream object, lineEnd;
    KrBasePDF::WriteObject(object, 12, 3, "<<>>");
    EXPECT_EQ(object.str(), "12 3 obj\r\n<<>>\r\nendobj\r\n");
    KrBasePDF::WriteLineEnd(lineEnd);
    EXPECT_EQ(lineEnd.str(), "\r\n");

    struct DateCase {
        // Seconds since 1970 in UTC; the offset is added before the date is formatted, so the day
        // can change with it.
        std::int64_t utc;
        // Both parts carry the sign, because an hour of zero cannot show it: 0 and -30 give
        // -00'30' and turn 03:00 into 02:30.
        int hours, minutes;
        const char* text;
    };
    const DateCase dates[] = {
        {kFixedSeconds, 0, 0, "D:20260903040506+00'00'"},  // month 09 and day 03
        // 03:00 UTC is 22:00 of the day before five hours west.
        {1788490800, -5, 0, "D:20260903220000-05'00'"},
        {1788490800, 5, 30, "D:20260904083000+05'30'"},
        {1788490800, 0, -30, "D:20260904023000-00'30'"},
        {0, 0, 0, "D:19700101000000+00'00'"},
    };
    for (const DateCase& d : dates) EXPECT_EQ(KrBasePDF::FormatPDFDate(d.utc, d.hours, d.minutes), d.text);
}

TEST_F(PdfWriterTest, CurrentDateTakesTheOffsetInForce)
{
    // 2026-09-04 03:00 UTC: 22:00 the day before in a zone five hours west, 23:00 with summer time.
    platform::SetFixedTime(platform::UInt64ToFileTime(platform::kFileTimeUnixEpoch + 1788490800ull * 10000000));
    // In TZ a positive number means west of Greenwich, the reverse of the sign in a PDF date: XST5
    // becomes -05'00'. Each change needs tzset before the next date is read. SetUp puts UTC back
    // for the next test.
    setenv("TZ", "XST5", 1);
    tzset();
    EXPECT_EQ(KrBasePDF::CurrentPDFDate(), "D:20260903220000-05'00'");
    // Summer time runs from the second Sunday in March to the first Sunday in November, so it
    // applies on 4 September and the offset shrinks to four hours.
    setenv("TZ", "XST5XDT,M3.2.0,M11.1.0", 1);
    tzset();
    EXPECT_EQ(KrBasePDF::CurrentPDFDate(), "D:20260903230000-04'00'");
    // East of Greenwich and not a whole hour: 03:00 plus 9:30 is 12:30 on the same day.
    setenv("TZ", "YST-9:30", 1);
    tzset();
    EXPECT_EQ(KrBasePDF::CurrentPDFDate(), "D:20260904123000+09'30'");
}

TEST_F(PdfWriterTest, FileIdentifierReadsBack)
{
    std::string container;
    Update(krpdf::Cover(), ProtectedBytes(10), &container);
    std::array<unsigned char, 16> id = KrBasePDF::ReadFileID(WFile("out.pdf"));
    std::string hex = Md5Hex("");  // only for its shape
    static const char digits[] = "0123456789ABCDEF";
    hex.clear();
    for (unsigned char b : id) hex += {digits[b >> 4], digits[b & 15]};
    // The first of the two identifiers is the one returned: its counter is the protected file's 10
    // bytes, where the second would have 11.
    EXPECT_EQ(hex, Id(10, kInformation));

    EXPECT_THROW(KrBasePDF::ReadFileID(WFile("missing.pdf")), KrBasePDF::FileOpenException);
    // A file that opens but has no identifier raises another exception than a file that cannot be
    // opened.
    EXPECT_THROW(KrBasePDF::ReadFileID(Put("noid.pdf", krpdf::Cover())), KrBasePDF::UnexpectedException);
    std::string shortId = container;
    // Replaces the 32 digits by 32 characters, so the length stays the same despite the variable's
    // name. Only the last one, Z, is no hex digit, so the reader has to check the digits to the
    // end.
    shortId.replace(shortId.find("/ID[<") + 5, 32, std::string(31, 'A') + "Z");
    EXPECT_THROW(KrBasePDF::ReadFileID(Put("badid.pdf", shortId)), KrBasePDF::UnexpectedException);
}

TEST_F(PdfWriterTest, NamesAndExtensionsCannotChangeTheStructure)
{
    // A name holding parentheses and a backslash stays one string.
    KrBasePDF::WriteContainer(Put("cover.pdf", krpdf::Cover()), WFile("out.pdf"), Put("data.wpx", ProtectedBytes(20)),
                              u"a)b(c\\.wpx", u"docx");
    std::string out = Get("out.pdf");
    EXPECT_NE(out.find("<</UF(a\\)b\\(c\\\\.wpx)/F(a\\)b\\(c\\\\.wpx)/EF<<"), std::string::npos);

    // An extension with a line end is refused before anything is written.
    for (const char16_t* extension : {u"do\rcx", u"do\ncx"}) {
        // The cover and data files exist from the call above, so the extension is the only cause
        // of the refusal. A line end in it would close the marker line early. The output has a
        // name not used before, so its absence means something.
        EXPECT_THROW(KrBasePDF::WriteContainer(WFile("cover.pdf"), WFile("refused.pdf"), WFile("data.wpx"),
                                               u"EncryptedData.wpx", extension),
                     KrBasePDF::UnexpectedException);
        EXPECT_FALSE(std::filesystem::exists(File("refused.pdf")));
    }
    // An extension with a parenthesis is escaped inside the information dictionary only.
    KrBasePDF::WriteContainer(WFile("cover.pdf"), WFile("paren.pdf"), WFile("data.wpx"), u"EncryptedData.wpx", u"a)b");
    out = Get("paren.pdf");
    // The marker line is a comment and carries the parenthesis as it is. With a three-letter
    // extension it is 18 bytes long.
    EXPECT_EQ(out.substr(0, 18), "%Orvanta:1.0:a)b\r\n");
    EXPECT_NE(out.find("/Orvanta(Orvanta:1.0:a\\)b)>>"), std::string::npos);
}

TEST_F(PdfWriterTest, FailuresThrowAndLeaveNoOutput)
{
    const std::u16string cover = Put("cover.pdf", krpdf::Cover());
    const std::u16string data = Put("data.wpx", ProtectedBytes(100));
    const std::u16string out = WFile("out.pdf");
    // Written as try and catch because the path inside the exception is checked too. ADD_FAILURE
    // is reached only when nothing is thrown.
    try {
        KrBasePDF::WriteContainer(WFile("nocover.pdf"), out, data, u"EncryptedData.wpx", u"docx");
        ADD_FAILURE();
    } catch (const KrBasePDF::FileOpenException& e) {
        EXPECT_EQ(e.Path(), WFile("nocover.pdf"));
    }
    try {
        KrBasePDF::WriteContainer(cover, out, WFile("nodata.wpx"), u"EncryptedData.wpx", u"docx");
        ADD_FAILURE();
    } catch (const KrBasePDF::FileOpenException& e) {
        EXPECT_EQ(e.Path(), WFile("nodata.wpx"));
    }
    EXPECT_FALSE(std::filesystem::exists(File("out.pdf")));
    try {
        // The writer does not create missing folders; the exception names the output, not one of
        // the inputs.
        KrBasePDF::WriteContainer(cover, WFile("no/such/folder.pdf"), data, u"EncryptedData.wpx", u"docx");
        ADD_FAILURE();
    } catch (const KrBasePDF::FileCreateException& e) {
        EXPECT_EQ(e.Path(), WFile("no/such/folder.pdf"));
    }
    // A cover without a trailer: the output started is removed again.
    std::string broken = krpdf::Cover();
    // Cuts off the last startxref and its value, so there is no offset left from which /Prev could
    // be filled.
    broken.resize(broken.rfind("startxref"));
    EXPECT_THROW(KrBasePDF::WriteContainer(Put("broken.pdf", broken), out, data, u"EncryptedData.wpx", u"docx"),
                 KrBasePDF::UnexpectedException);
    EXPECT_FALSE(std::filesystem::exists(File("out.pdf")));
}

TEST_F(PdfWriterTest, WriteErrorsThrowAndRemoveTheOutput)
{
    // Both inputs have to be written before the limit is set, or the test's own 300000-byte file
    // would fail. The cover is far below the limit, so the writer gets as far as the data.
    const std::u16string cover = Put("cover.pdf", krpdf::Cover());
    const std::u16string data = Put("data.wpx", ProtectedBytes(300000));
    // Files may grow to 100 000 bytes in this process: the copy of the protected file fails.
    signal(SIGXFSZ, SIG_IGN);
    // By default SIGXFSZ ends the process. With the signal ignored, a write past the limit returns
    // an error, which the writer has to turn into its exception.
    rlimit old{};
    getrlimit(RLIMIT_FSIZE, &old);
    rlimit limit = old;
    // Only the soft limit is lowered. The hard limit stays, so the process may raise the soft one
    // again without privileges.
    limit.rlim_cur = 100000;
    setrlimit(RLIMIT_FSIZE, &limit);
    EXPECT_THROW(KrBasePDF::WriteContainer(cover, WFile("out.pdf"), data, u"EncryptedData.wpx", u"docx"),
                 KrBasePDF::UnexpectedException);
    // Restored before anything else is checked, since the limit holds for the whole process and
    // would break later tests. EXPECT_THROW does not leave the function on failure, so this line
    // is still reached.
    setrlimit(RLIMIT_FSIZE, &old);
    EXPECT_FALSE(std::filesystem::exists(File("out.pdf")));
}

// The lookup takes two steps, from the extension to its class and from the class to its open
// command. The order of the calls matters: each check needs the state before the next value is
// set, and a class without a command still gives an empty result.
TEST_F(PdfWriterTest, PdfOpenCommand)
{
    EXPECT_EQ(KrBase::GetPDFOpenCommand(), u"");
    KrBase::SetMachineRegistryString(u"Software\\Classes\\.pdf", u"", u"Viewer.Document");
    EXPECT_EQ(KrBase::GetPDFOpenCommand(), u"");
    KrBase::SetMachineRegistryString(u"Software\\Classes\\Viewer.Document\\shell\\open\\command", u"",
                                     u"/opt/viewer/bin/view \"%1\"");
    // The command comes back as stored, with its quotes and the %1 not filled in.
    EXPECT_EQ(KrBase::GetPDFOpenCommand(), u"/opt/viewer/bin/view \"%1\"");
}

}  // namespace
}  // namespace krbase::testing
