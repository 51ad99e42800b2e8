/*
 * Builds PDFs in memory, writes them to files and checks what the KrBasePDF functions read back
 * from them. The fixture combines a cover and some data into a container and wraps the two
 * attachment checks and the two ways of getting the data out, one walking the cross-reference
 * tables and one scanning the raw bytes. Tables of cases then damage one place at a time and
 * expect a particular error number, so a change in the order of the reader's checks shows up here.
 * Further tests cover the scanning primitives, block boundaries, failing streams, compressed data,
 * checksums and files cut at each length.
 */
#include <openssl/evp.h>
#include <zlib.h>

#include <array>
#include <cctype>

#include "../../../doccom/comobjects/tests/fake_stream.h"
#include "baselib/KrBase.h"
#include "baselib/KrFileTools.h"
#include "pdf_test_util.h"

namespace krbase::testing {
namespace {

// Changes the first occurrence only. A missing text fails the test, so a case that means to damage
// a file cannot quietly run on an undamaged one.
std::string Replace(std::string text, const std::string& from, const std::string& to)
{
    std::size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

// The helpers reuse fixed file names such as data.wpx and inflated.bin, so each call replaces what
// the call before it left behind.
class PdfReaderTest : public PdfTest {
protected:
    // Puts cover and data into files, has WriteContainer join them, and returns the container's
    // path. The extension is what the marker text later ends with, as in "Orvanta:1.0:docx".
    std::u16string Container(const std::string& name, const std::string& cover, const std::string& data,
                             const std::u16string& extension = u"docx")
    {
        KrBasePDF::WriteContainer(Put("cover.pdf", cover), WFile(name), Put("data.wpx", data), u"EncryptedData.wpx",
                                  extension);
        return WFile(name);
    }
    static int Error(const std::u16string& path)
    {
        // Starting at -1 makes an error number that was never set differ from every expected one.
        int error = -1;
        HRESULT hr = E_FAIL;
        bool found = KrBasePDF::IsEncryptedDataAttachmentInPDF(path, &error, &hr);
        // Checked on each call, so all the error tables also prove that the returned bool and the
        // number agree: true goes with 0 and nothing else.
        EXPECT_EQ(found, error == 0);
        return error;
    }
    static int Error2(const std::u16string& path)
    {
        int error = -1;
        HRESULT hr = E_FAIL;
        // This check takes hr before the error number, the reverse of the one above.
        bool found = KrBasePDF::IsEncryptedDataAttachmentInPDF2(path, &hr, &error);
        EXPECT_EQ(found, error == 0);
        return error;
    }
    std::string Inflated(const std::u16string& path)
    {
        // The output of an earlier call is removed first, so it cannot pass for the result of this
        // one.
        std::filesystem::remove(File("inflated.bin"));
        KrBasePDF::InflateStreamObject(path, WFile("inflated.bin"));
        return Get("inflated.bin");
    }
    std::string Extracted(const std::u16string& path, int* result)
    {
        std::filesystem::remove(File("extracted.bin"));
        *result = KrBasePDF::ExtractEncryptedDataAttachment(path, WFile("extracted.bin"));
        // No output file and an empty output file both give "", so callers look at the result
        // number to tell them apart.
        return std::filesystem::exists(File("extracted.bin")) ? Get("extracted.bin") : "";
    }
    // Both checks find the protected file, and both extractions give exactly its bytes.
    void ExpectProtectedFile(const std::u16string& path, const std::string& data)
    {
        EXPECT_EQ(Error(path), 0);
        EXPECT_EQ(Error2(path), 0);
        EXPECT_EQ(Inflated(path), data);
        int result = -1;
        EXPECT_EQ(Extracted(path, &result), data);
        EXPECT_EQ(result, 0);
    }
};

// Goes the whole way round: each kind of cover is written together with data of several sizes,
// then read back through the marker, the table walk and the raw scan.
TEST_F(PdfReaderTest, EveryContainerWrittenReadsBack)
{
    krpdf::CoverOptions names, metadata, incremental, blank;
    names.names = true;
    metadata.metadata = true;
    incremental.incremental = true;
    for (const krpdf::CoverOptions& cover : {krpdf::CoverOptions{}, names, metadata, incremental}) {
        for (std::size_t size : {0, 1000, 1001}) {
            SCOPED_TRACE(std::to_string(size) + (cover.names ? " names" : "") + (cover.incremental ? " update" : ""));
            const std::string data = ProtectedBytes(size);
            const std::u16string path = Container("report.pdf", krpdf::Cover(cover), data);
            EXPECT_EQ(KrBasePDF::GetPDFOrvantaComment(path), u"Orvanta:1.0:docx");
            EXPECT_EQ(KrFileTools::FileExtensionFromKrPDF(path), u"docx");
            EXPECT_EQ(Error(path), 0);
            EXPECT_EQ(Inflated(path), data);
            // The raw scan needs the "version: " that every protected file begins with.
            EXPECT_EQ(Error2(path), size ? 0 : 3);
            // With size 0 there is no "version: " to scan for, so the raw extraction is tried only
            // on files with content.
            if (size) {
                int result = -1;
                EXPECT_EQ(Extracted(path, &result), data);
                EXPECT_EQ(result, 0);
            }
            // Every offset of the update names its object's first byte, counted from the header
            // behind the 19 bytes of the marker line, as the cover's own offsets are.
            const std::string container = Get("report.pdf");
            std::unique_ptr<KrBasePDF::InputStream> stream = KrBasePDF::InputStream::Open(path);
            ASSERT_TRUE(stream);
            for (int object : {1, 8, cover.names ? 7 : 10, 11, 12, 13}) {
                std::int64_t offset = KrBasePDF::FindObjectOffset(*stream, object);
                // An object's text is its number and the 6 characters " 0 obj", so object 12
                // compares 8 characters. The 19 is the marker "%Orvanta:1.0:docx" with 17
                // characters plus its CR and LF.
                EXPECT_EQ(container.substr(static_cast<std::size_t>(offset) + 19, std::to_string(object).size() + 6),
                          std::to_string(object) + " 0 obj");
            }
            // Objects of the cover are found at their own (shifted) offsets, through /Prev.
            std::int64_t pages = KrBasePDF::FindObjectOffset(*stream, 2);
            // Searching from the unshifted offset must find the object exactly 19 bytes further
            // on, which also shows that the same object text does not come up any earlier.
            EXPECT_EQ(container.find("2 0 obj", static_cast<std::size_t>(pages)), static_cast<std::size_t>(pages) + 19);
        }
    }
}

// Other PDF readers take the container as it is, without repairing anything, and hand out exactly
// the protected file, also over covers that embed a file of their own that begins like one.
TEST_F(PdfReaderTest, OtherReadersFindExactlyTheProtectedFile)
{
    if (!krpdf::HaveQpdf() || !krpdf::HavePdfdetach())
        GTEST_SKIP() << "qpdf or pdfdetach is not installed (scripts/install-deps.sh)";
    std::vector<std::pair<std::string, std::string>> covers = krpdf::CoverSet();
    krpdf::EmbedOptions direct, inCatalog;
    // Here the name tree is written out inside the names object instead of being referred to, a
    // form the container writer has to cope with when it adds its own file.
    direct.names = "<< /EmbeddedFiles << /Names [ (EncryptedData.wpx) 10 0 R ] >> >>";
    covers.emplace_back("embedded-direct.pdf", krpdf::Embedded(direct));
    inCatalog.catalogNames = "/Names<</EmbeddedFiles 9 0 R>>";
    covers.emplace_back("embedded-in-catalog.pdf", krpdf::Embedded(inCatalog));
    for (const auto& [name, bytes] : covers) {
        SCOPED_TRACE(name);
        std::string output;
        Put(name, bytes);
        // The cover has to pass on its own first, so that a complaint about the container can only
        // come from what was added to it.
        EXPECT_EQ(krpdf::Run({"qpdf", "--check", File(name).string()}, &output), 0) << output;
        for (std::size_t size : {0, 1001}) {
            if (size == 0 && name != "plain.pdf") continue;  // one empty file is enough
            const std::string data = ProtectedBytes(size);
            const std::string container = File("container.pdf").string();
            Container("container.pdf", bytes, data);
            EXPECT_EQ(krpdf::Run({"qpdf", "--check", container}, &output), 0) << output;
            // The text is searched as well as the exit code, so a table that qpdf had to repair
            // would not pass unnoticed.
            EXPECT_EQ(output.find("WARNING"), std::string::npos) << output;
            EXPECT_EQ(krpdf::Run({"qpdf", "--list-attachments", container}, &output), 0) << output;
            // The listing has to start with the new file's name, at offset 0.
            EXPECT_EQ(output.find("Untitled Object -> "), 0u) << output;
            // Each attachment is listed with an arrow, so an arrow after the first line break
            // would mean a second one.
            EXPECT_EQ(output.find(" -> ", output.find('\n')), std::string::npos) << "a second attachment: " << output;
            EXPECT_EQ(krpdf::Run({"qpdf", "--show-attachment=Untitled Object", container}, &output, false), 0);
            EXPECT_TRUE(output == data);
            // Removed so that a run of pdfdetach that writes nothing cannot be covered by the file
            // of the previous round.
            std::filesystem::remove(File("detached.bin"));
            EXPECT_EQ(krpdf::Run({"pdfdetach", "-save", "1", "-o", File("detached.bin").string(), container}, &output),
                      0)
                << output;
            EXPECT_EQ(output, "");
            // Compared inside EXPECT_TRUE, so a mismatch prints the size and not the binary
            // contents.
            EXPECT_TRUE(Get("detached.bin") == data) << Get("detached.bin").size() << " bytes";
        }
    }
}

// Covers whose own embedded file begins like a protected file: both extractions take the new
// protected file, and the container names it once.
TEST_F(PdfReaderTest, ACoversEmbeddedFileIsNeverTakenForTheProtectedFile)
{
    // Five ways a cover can hold a file of its own: plain data, compressed data, a name dictionary
    // with other entries and line breaks, a tree written in place, and a dictionary inside the
    // catalog.
    krpdf::EmbedOptions plain, flate, spaced, direct, inCatalog;
    plain.data = ProtectedBytes(500);
    flate.flate = true;
    spaced.names = "<< /JavaScript << /Names [ ] >>\r\n /EmbeddedFiles 9 0 R >>";
    direct.names = "<</EmbeddedFiles<</Names[(EncryptedData.wpx)10 0 R]>>>>";
    inCatalog.catalogNames = "/Names<</EmbeddedFiles 9 0 R>>";
    for (const krpdf::EmbedOptions& cover : {plain, flate, spaced, direct, inCatalog}) {
        SCOPED_TRACE(cover.catalogNames + " " + cover.names + (cover.flate ? " flate" : ""));
        // Differs from the covers' own data, so taking the wrong file shows up as wrong bytes.
        const std::string data = "version: 2\r\nthe new protected file";
        const std::string bytes = krpdf::Embedded(cover);
        const std::u16string path = Container("report.pdf", bytes, data);
        ExpectProtectedFile(path, data);
        // The update (after the marker line, the cover and its line end) names one tree.
        const std::string update = Get("report.pdf").substr(19 + bytes.size() + 2);
        // The first search proves that the update names a tree at all, the second that it does so
        // only once.
        const std::size_t first = update.find("/EmbeddedFiles");
        EXPECT_NE(first, std::string::npos);
        EXPECT_EQ(update.find("/EmbeddedFiles", first + 1), std::string::npos) << update;
    }
    // Where the walk reaches a compressed file, the raw scan finds nothing rather than a stream of
    // the PDF that begins like protected data.
    const std::string inner = "version: 2\r\nthe embedded file";
    // compressBound gives the largest size the compressed data could need; compress then sets size
    // to the real one, and the string is shortened to it.
    std::string deflated(compressBound(static_cast<uLong>(inner.size())), '\0');
    uLongf size = static_cast<uLongf>(deflated.size());
    ASSERT_EQ(compress(reinterpret_cast<Bytef*>(deflated.data()), &size, reinterpret_cast<const Bytef*>(inner.data()),
                       static_cast<uLong>(inner.size())),
              Z_OK);
    deflated.resize(size);
    krpdf::PdfBuilder pdf;
    pdf.Object(1, "<</Type/Catalog/Pages 2 0 R/Names 7 0 R>>");
    pdf.Object(2, "<</Type/Pages/Kids[]/Count 0>>");
    // The decoy: uncompressed data with the right beginning, to which nothing in the name tree
    // refers. The walk leads to object 11, so a raw scan that answered with object 4 would return
    // the wrong file.
    pdf.Stream(4, "", "version: 2\r\nan older file");
    pdf.Object(7, "<</EmbeddedFiles 9 0 R>>");
    pdf.Object(9, "<</Names[(EncryptedData.wpx)10 0 R]>>");
    pdf.Object(10, "<</F(EncryptedData.wpx)/EF<</F 11 0 R>>/Type/Filespec>>");
    pdf.Stream(11, "/Filter/FlateDecode", deflated);
    pdf.EndSection("/Size 12/Root 1 0 R");
    const std::u16string path = Put("compressed.pdf", pdf.Bytes());
    EXPECT_EQ(Inflated(path), inner);
    // The two ways differ on purpose here: the walk inflates object 11, while the scan reports 3
    // and writes no output.
    EXPECT_EQ(Error2(path), 3);
    int result = -1;
    EXPECT_EQ(Extracted(path, &result), "");
    EXPECT_EQ(result, 3);
}

// A container written before its update's offsets counted from the header (they counted from the
// marker line's first byte) still reads whole.
TEST_F(PdfReaderTest, AContainerWithOffsetsFromTheFileStartStillReads)
{
    const std::u16string path = platform::U16(std::string(KR_PDF_FIXTURES) + "/container-file-offsets.pdf");
    const std::string data = ProtectedBytes(300);
    EXPECT_EQ(KrBasePDF::GetPDFOrvantaComment(path), u"Orvanta:1.0:docx");
    ExpectProtectedFile(path, data);
    const std::string container = krpdf::ReadFile(KrBase::UTF8StringFromW(path));
    std::unique_ptr<KrBasePDF::InputStream> stream = KrBasePDF::InputStream::Open(path);
    ASSERT_TRUE(stream);
    std::int64_t offset = KrBasePDF::FindObjectOffset(*stream, 12);
    // No 19 is added here, unlike in the tests on newly written containers: these offsets already
    // count from the first byte of the file.
    EXPECT_EQ(container.substr(static_cast<std::size_t>(offset), 8), "12 0 obj");
}

TEST_F(PdfReaderTest, MarkerTextFromHeaderOrInformation)
{
    const std::string marker = "%Orvanta:1.0:docx\r\n";
    krpdf::EmbedOptions lf;
    // This marker line ends in LF alone, and the information entry says xlsx where the header says
    // docx. The expected xlsx shows that the header's marker was passed over and the entry was
    // used.
    lf.prefix = "%Orvanta:1.0:docx\n";
    lf.orvantaEntry = "Orvanta:1.0:xlsx";
    krpdf::CoverOptions at2000, at2001;
    // Filled up with '%' to exactly 2000 bytes, that is 1981 after the 19-byte marker. One byte
    // more, in at2001, and the marker is no longer accepted, which pins the boundary from both
    // sides.
    at2000.prefix = marker + std::string(2000 - marker.size(), '%');
    at2001.prefix = marker + std::string(2001 - marker.size(), '%');
    struct Case {
        const char* name;
        std::string bytes;
        const char16_t* comment;
    } cases[] = {
        // The header alone answers: no cross-reference table is read.
        {"header.pdf", marker + "%PDF-1.4\r\nnothing else", u"Orvanta:1.0:docx"},
        {"at2000.pdf", krpdf::Cover(at2000), u"Orvanta:1.0:docx"},
        {"at2001.pdf", krpdf::Cover(at2001), u""},
        {"lf.pdf", krpdf::Embedded(lf), u"Orvanta:1.0:xlsx"},
        {"plain.pdf", krpdf::Cover(), u""},
        {"no-cr.pdf", "%Orvanta:1.0:docx%PDF-1.4\r\n", u""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(KrBasePDF::GetPDFOrvantaComment(Put(c.name, c.bytes)), c.comment);
    }
    // Only .pdf files, and only while the reader is on.
    EXPECT_EQ(KrBasePDF::GetPDFOrvantaComment(Put("header.PDF", cases[0].bytes)), u"Orvanta:1.0:docx");
    // The same bytes under another extension give nothing, so the name alone decides here; the
    // upper-case .PDF before it is accepted.
    EXPECT_EQ(KrBasePDF::GetPDFOrvantaComment(Put("header.txt", cases[0].bytes)), u"");
    EXPECT_EQ(KrBasePDF::GetPDFOrvantaComment(WFile("missing.pdf")), u"");
    // Switched off last, because the checks above need the reader. The file asked for next is the
    // one that answered at the start of the test.
    KrBase::SetUserRegistryDword(u"Software\\Orvanta\\Leafvane", u"DisableWPXPDFReader", 1);
    EXPECT_EQ(KrBasePDF::GetPDFOrvantaComment(WFile("header.pdf")), u"");
}

TEST_F(PdfReaderTest, MetadataElement)
{
    // An empty element and no element are different results: the first succeeds with an empty
    // text, the second reports error 5.
    krpdf::CoverOptions element, empty;
    element.element = "Orvanta:1.0:xlsx";
    empty.emptyElement = true;
    // The rows also cover an empty path, a wrong extension and a missing file. The two with error
    // 6 hold an opening tag but no complete closing tag after it: one is misspelt, the other
    // stands in front.
    struct Case {
        std::u16string path;
        int error;
        const char16_t* text;
    } cases[] = {
        {Put("element.pdf", krpdf::Cover(element)), 0, u"Orvanta:1.0:xlsx"},
        {Put("empty.pdf", krpdf::Cover(empty)), 0, u""},
        {u"", 1, u""},
        {Put("element.txt", krpdf::Cover(element)), 2, u""},
        {WFile("missing.pdf"), 4, u""},
        {Put("plain.pdf", krpdf::Cover()), 5, u""},
        {Put("open.pdf", "<pdfx:Orvanta>text</pdfx:Orvant>"), 6, u""},
        {Put("before.pdf", "</pdfx:Orvanta><pdfx:Orvanta>text"), 6, u""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(platform::U8(c.path));
        // Starting with "old" shows that the text is cleared on failure too, and not only set on
        // success.
        std::u16string text = u"old";
        EXPECT_EQ(KrBasePDF::GetPDFOrvantaComment2(c.path, text), c.error);
        EXPECT_EQ(text, c.text);
    }
    KrBase::SetUserRegistryDword(u"Software\\Orvanta\\Leafvane", u"DisableWPXPDFReader", 1);
    std::u16string text;
    // The first case's file is used again, which gave 0 above, so the 3 can only come from the
    // registry value.
    EXPECT_EQ(KrBasePDF::GetPDFOrvantaComment2(cases[0].path, text), 3);
}

TEST_F(PdfReaderTest, AttachmentCheckErrorNumbers)
{
    const std::string good = krpdf::Embedded();
    krpdf::EmbedOptions longName, other;
    // The 17 characters of the usual name are kept and 250 added, so it is the length of the name,
    // 267, that leads to error 24, and not a different beginning.
    longName.fileName = "EncryptedData.wpx" + std::string(250, 'x');
    other.fileName = "Other.bin";
    // Each row spoils one place in a file that otherwise reads well, so its number names the check
    // that place belongs to. The good table reads "0 12" for objects 0 to 11; a /Root of 12
    // therefore equals /Size and is refused, as is a file reference to 99.
    struct Case {
        const char* name;
        std::string bytes;
        int error;
    } cases[] = {
        {"good.pdf", good, 0},
        {"no-startxref.pdf", Replace(good, "startxref", "startxrex"), 3},
        {"xref-far.pdf",
         Replace(good, "startxref\r\n" + good.substr(good.rfind("startxref") + 11, 3), "startxref\r\n0"), 5},
        {"huge-count.pdf", Replace(good, "xref\r\n0 12\r\n", "xref\r\n0 8388608\r\n"), 8},
        {"zero-count.pdf", Replace(good, "xref\r\n0 12\r\n", "xref\r\n0 0\r\n"), 11},
        {"blank-after-count.pdf", Replace(good, "xref\r\n0 12\r\n", "xref\r\n0 12 \r\n"), 15},
        {"entries-to-end.pdf", Replace(good, "xref\r\n0 12\r\n", "xref\r\n0 30\r\n"), 13},
        {"no-trailer.pdf", Replace(good, "trailer", "trailex"), 17},
        {"no-root.pdf", Replace(good, "/Root", "/Rooo"), 19},
        {"no-size.pdf", Replace(good, "/Size 12", "/Sizz 12"), 21},
        {"root-is-size.pdf", Replace(good, "/Root 1 0 R", "/Root 12 0 R"), 22},
        {"no-embedded-files.pdf", Replace(good, "/EmbeddedFiles", "/EmbeddedFilez"), 23},
        {"long-name.pdf", krpdf::Embedded(longName), 24},
        {"fileref-beyond-size.pdf", Replace(good, "wpx)10 0 R]", "wpx)99 0 R]"), 25},
        {"fileref-unbalanced.pdf", Replace(good, "/Type/Filespec>>", "/Type/Filespec<<<<<<>>"), 26},
        {"other-name.pdf", krpdf::Embedded(other), 27},
    };
    // The files stay on disk after the loop, and the checks below open good.pdf and other-name.pdf
    // again.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Error(Put(c.name, c.bytes)), c.error);
    }
    // Another file name: the raw scan still finds the uncompressed data.
    EXPECT_EQ(Error2(WFile("other-name.pdf")), 0);

    HRESULT hr = S_OK;
    int error = 0;
    // A file that cannot be opened gives error 2, and hr carries the system's own reason.
    EXPECT_FALSE(KrBasePDF::IsEncryptedDataAttachmentInPDF(WFile("missing.pdf"), &error, &hr));
    EXPECT_EQ(error, 2);
    EXPECT_EQ(hr, HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
    EXPECT_TRUE(KrBasePDF::IsEncryptedDataAttachmentInPDF(WFile("good.pdf"), nullptr, nullptr));  // null outs
    KrBase::SetUserRegistryDword(u"Software\\Orvanta\\Leafvane", u"DisableWPXPDFReader", 1);
    EXPECT_EQ(Error(WFile("good.pdf")), 1);
}

// The scan needs no tables, so these inputs are bare fragments: they hold only the words it looks
// for, at chosen distances from each other.
TEST_F(PdfReaderTest, RawScanErrorNumbers)
{
    struct Case {
        const char* name;
        std::string bytes;
        int error;
    } cases[] = {
        {"data.pdf", "1 0 obj <</Length 9>>stream\r\nversion: 1\r\nendstream", 0},
        {"far.pdf", "stream\r\n\r\n\r\nversion: 1\r\nendstream", 3},  // "stream" 10 bytes before
        {"start.pdf", "version: 1\r\nendstream", 3},
        {"no-end.pdf", "stream\r\nversion: 1\r\nendstrea", 4},
        {"second.pdf", "12345678version: 0 stream\r\nversion: 2 endstream", 0},
        {"first.pdf", "version: 0 stream\r\nversion: 2 endstream", 3},  // nothing before the first
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Error2(Put(c.name, c.bytes)), c.error);
    }
    int result = -1;
    // Between the line end after "stream" and the word "endstream" stand the 11 bytes "version: 2
    // ". The last two are dropped, where a stream usually has its line end, which leaves the 9
    // bytes "version: ".
    EXPECT_EQ(Extracted(WFile("second.pdf"), &result), "version: ");
    EXPECT_EQ(result, 0);
    EXPECT_EQ(Error2(u""), 1);
    EXPECT_EQ(Error2(WFile("missing.pdf")), 2);
    // Extraction shares numbers 1 to 4 with the check: empty path, missing file, no start of the
    // data and no end of it. An output file that cannot be created adds 6.
    EXPECT_EQ(KrBasePDF::ExtractEncryptedDataAttachment(u"", WFile("x.bin")), 1);
    EXPECT_EQ(KrBasePDF::ExtractEncryptedDataAttachment(WFile("missing.pdf"), WFile("x.bin")), 2);
    EXPECT_EQ(KrBasePDF::ExtractEncryptedDataAttachment(WFile("far.pdf"), WFile("x.bin")), 3);
    EXPECT_EQ(KrBasePDF::ExtractEncryptedDataAttachment(WFile("no-end.pdf"), WFile("x.bin")), 4);
    EXPECT_EQ(KrBasePDF::ExtractEncryptedDataAttachment(WFile("data.pdf"), WFile("no/folder/x.bin")), 6);
}

// Looks up objects in a file with two table sections, where the newer refers to the older through
// /Prev, and then bends that reference into a loop.
TEST_F(PdfReaderTest, CrossReferenceWalk)
{
    krpdf::CoverOptions incremental, blank;
    incremental.incremental = true;
    blank.blankAfterCount = true;
    const std::string updated = krpdf::Cover(incremental);
    std::unique_ptr<KrBasePDF::InputStream> stream = KrBasePDF::InputStream::Open(Put("updated.pdf", updated));
    ASSERT_TRUE(stream);
    // Object 8 is in both sections: the newest one wins.
    EXPECT_EQ(KrBasePDF::FindObjectOffset(*stream, 8), static_cast<std::int64_t>(updated.rfind("8 0 obj")));
    // Object 6 is compared with the first place its text occurs, object 8 above with the last, so
    // the two lookups together cover both parts of the file.
    EXPECT_EQ(KrBasePDF::FindObjectOffset(*stream, 6), static_cast<std::int64_t>(updated.find("6 0 obj")));
    EXPECT_THROW(KrBasePDF::FindObjectOffset(*stream, 10), KrBasePDF::UnexpectedException);  // == /Size
    EXPECT_THROW(KrBasePDF::FindObjectOffset(*stream, -1), KrBasePDF::UnexpectedException);

    // A blank after the count: the walk over the section stops at the entries' last bytes.
    EXPECT_EQ(Error(Put("blank.pdf", krpdf::Cover(blank))), 15);

    // An update whose /Prev names itself: the walk ends with a failure.
    std::string loop = updated;
    std::size_t last = loop.rfind("startxref");
    // The number begins 11 characters after the start of the last "startxref", behind the word's 9
    // letters and a line end of 2, and runs up to the next CR.
    std::string section = loop.substr(last + 11, loop.find('\r', last + 11) - last - 11);
    std::size_t prev = loop.rfind("/Prev ");
    // Swaps the number after "/Prev " for the update's own section offset. That section lies in
    // front of its trailer, so its offset stays right even if the new number has another length.
    loop.replace(prev + 6, loop.find('>', prev) - prev - 6, section);
    stream = KrBasePDF::InputStream::Open(Put("loop.pdf", loop));
    ASSERT_TRUE(stream);
    // Object 3 is not in the update, so the lookup keeps coming back to the same section until its
    // bound on subsections stops it.
    EXPECT_THROW(KrBasePDF::FindObjectOffset(*stream, 3), KrBasePDF::UnexpectedException);
    // An object of the newest section is found before /Prev is ever followed, so the loop does no
    // harm to it.
    EXPECT_EQ(KrBasePDF::FindObjectOffset(*stream, 8), static_cast<std::int64_t>(loop.rfind("8 0 obj")));
    EXPECT_THROW(KrBasePDF::FindEmbeddedFileOffset(WFile("loop.pdf")), KrBasePDF::UnexpectedException);
    EXPECT_THROW(KrBasePDF::FindEmbeddedFileOffset(WFile("missing.pdf")), KrBasePDF::FileOpenException);
}

// The offsets below belong to one small input: "<<" at 2, "Key" at 5, the end of the dictionary at
// 17, the line ends from 17 to 20 and the 'x' at 21.
TEST_F(PdfReaderTest, Primitives)
{
    std::unique_ptr<KrBasePDF::InputStream> s =
        KrBasePDF::InputStream::Open(Put("p.bin", "ab<</Key 12 0 R>>\r\n\r\nx 345"));
    ASSERT_TRUE(s);
    std::int64_t at = 0;
    EXPECT_TRUE(KrBasePDF::FindString(s.get(), "Key", &at));
    EXPECT_EQ(at, 5);
    // FindString stops at the start of the match, so the position equals the offset it reported.
    EXPECT_EQ(KrBasePDF::StreamPosition(*s), 5);
    EXPECT_FALSE(KrBasePDF::FindString(s.get(), "", nullptr));
    EXPECT_FALSE(KrBasePDF::FindString(nullptr, "Key", nullptr));
    // "ab" stands at offset 0, but the stream is at 5 and searches only go forward.
    EXPECT_FALSE(KrBasePDF::FindString(s.get(), "ab", nullptr));
    KrBasePDF::SeekTo(*s, 0);
    EXPECT_EQ(KrBasePDF::GetNumberForKey(*s, "Key"), 12);
    // Reads on from where the 12 ended and finds the generation number of the reference.
    EXPECT_EQ(KrBasePDF::ReadNumber(*s), 0);
    KrBasePDF::SeekTo(*s, 0);
    EXPECT_EQ(KrBasePDF::ReadDictionary(*s), "<</Key 12 0 R>>");
    KrBasePDF::SkipLineEnds(*s);
    EXPECT_EQ(KrBasePDF::StreamPosition(*s), 21);
    EXPECT_THROW(KrBasePDF::ReadNumber(*s), KrBasePDF::UnexpectedException);  // the data ends inside it
    // A limit allows the current position and that many more.
    KrBasePDF::SeekTo(*s, 0);
    // From 0, a limit of 1 allows a match to start at 0 or 1, and "<<" starts at 2; the limit of 2
    // below just reaches it.
    EXPECT_THROW(KrBasePDF::SeekForwardToString(*s, "<<", 1), KrBasePDF::UnexpectedException);
    KrBasePDF::SeekTo(*s, 0);
    KrBasePDF::SeekForwardToString(*s, "<<", 2);
    EXPECT_EQ(KrBasePDF::StreamPosition(*s), 4);
    EXPECT_THROW(KrBasePDF::SkipInStream(*s, -5), KrBasePDF::UnexpectedException);
    EXPECT_EQ(KrBasePDF::FindStringOffset(WFile("p.bin"), "R>>"), 17);
    EXPECT_EQ(KrBasePDF::FindStringOffset(WFile("p.bin"), "nope"), -1);
    EXPECT_THROW(KrBasePDF::FindStringOffset(WFile("missing"), "R"), KrBasePDF::FileOpenException);

    // Searches cross the reader's block boundaries and find the first match.
    std::string big(600000, 'a');
    // 262143 is one byte before 256 * 1024, and 524287 one byte before twice that, so each key
    // lies across a multiple of the largest regular block size.
    big.replace(262143, 4, "KEY1");
    big.replace(524287, 4, "KEY2");
    s = KrBasePDF::InputStream::Open(Put("big.bin", big));
    EXPECT_TRUE(KrBasePDF::FindString(s.get(), "KEY", &at));
    EXPECT_EQ(at, 262143);
    // Moves one byte into the first key, so the next search cannot meet it again.
    KrBasePDF::SeekTo(*s, at + 1);
    EXPECT_TRUE(KrBasePDF::FindString(s.get(), "KEY2", &at));
    EXPECT_EQ(at, 524287);
    KrBasePDF::SeekTo(*s, 262140);
    // From 262140 a limit of 2 ends at 262142, one short of the key. With 3 it is found, and the
    // stream then stands behind its 4 bytes, at 262147.
    EXPECT_THROW(KrBasePDF::SeekForwardToString(*s, "KEY1", 2), KrBasePDF::UnexpectedException);
    KrBasePDF::SeekTo(*s, 262140);
    KrBasePDF::SeekForwardToString(*s, "KEY1", 3);
    EXPECT_EQ(KrBasePDF::StreamPosition(*s), 262147);
}

TEST_F(PdfReaderTest, AStreamClaimingMoreThanAskedFailsTheRead)
{
    doccomtest::FakeStreamScript claims;
    claims.claimsMore = 1 << 20;  // past the reader's block
    platform::com::ComPtr<IStream> stream = doccomtest::NewFakeStream("%PDF-1.4", claims);
    KrBasePDF::InputStream s(stream.Get());
    std::string out(1 << 20, '\0');
    // Starts at 1, so the 0 expected below proves that the failing read really wrote the count.
    std::size_t got = 1;
    HRESULT hr = S_OK;
    EXPECT_FALSE(s.Read(out.data(), out.size(), &got, &hr));
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(hr, STG_E_READFAULT);
    // The refused block was dropped, so Get has to fill again and reports no byte instead of
    // handing out whatever the buffer holds.
    EXPECT_EQ(s.Get(), -1);
}

TEST_F(PdfReaderTest, CompressedEmbeddedFile)
{
    krpdf::EmbedOptions flate;
    flate.flate = true;
    flate.data = ProtectedBytes(100000);
    const std::string good = krpdf::Embedded(flate);
    const std::u16string path = Put("flate.pdf", good);
    EXPECT_EQ(Inflated(path), flate.data);
    EXPECT_EQ(Error(path), 0);
    EXPECT_EQ(Error2(path), 3);  // the raw scan does not see compressed data

    // Damaged, cut or oversized data is an error, never a short file taken for the whole.
    const std::size_t data = good.find(">>stream\r\n") + 10;
    std::string damaged = good;
    // Two neighbouring bytes inside the compressed data are changed; an exclusive or with a value
    // other than zero is sure to alter them.
    damaged[data + 40] ^= 0x55;
    damaged[data + 41] ^= 0x55;
    std::string cut = good;
    const std::string length = "/Length " + std::to_string(good.find("\r\nendstream") - data);
    // The data itself stays whole, but the stated length ends 10 bytes early, so the compressed
    // data breaks off before its end.
    cut.replace(cut.find(length), length.size(), "/Length " + std::to_string(good.find("\r\nendstream") - data - 10));
    // The leading zero keeps the number six digits wide, so no offset in the file moves. The data
    // inflates to one byte more than is now declared.
    std::string smaller = Replace(good, "/Size 100000", "/Size 099999");
    for (const auto& [name, bytes] : {std::pair{"damaged.pdf", damaged}, {"cut.pdf", cut}, {"big.pdf", smaller}}) {
        SCOPED_TRACE(name);
        EXPECT_THROW(KrBasePDF::InflateStreamObject(Put(name, bytes), WFile("out.bin")),
                     KrBasePDF::UnexpectedException);
    }
    // Without a declared size the data is taken as it inflates.
    flate.declareSize = false;
    EXPECT_EQ(Inflated(Put("undeclared.pdf", krpdf::Embedded(flate))), flate.data);

    // A missing input and an output that cannot be created throw different types, so callers can
    // tell which of the two paths is at fault.
    EXPECT_THROW(KrBasePDF::InflateStreamObject(WFile("missing.pdf"), WFile("out.bin")), KrBasePDF::FileOpenException);
    EXPECT_THROW(KrBasePDF::InflateStreamObject(path, WFile("no/folder/out.bin")), KrBasePDF::FileCreateException);
}

// A reader that needs only the beginning of the protected file gets exactly that beginning,
// compressed or not, and the whole file when it is shorter.
TEST_F(PdfReaderTest, TheBeginningOfTheEmbeddedFileAlone)
{
    krpdf::EmbedOptions flate;
    flate.flate = true;
    flate.data = ProtectedBytes(300000);
    const std::u16string compressed = Put("flate.pdf", krpdf::Embedded(flate));
    // The same bytes are stored uncompressed here, and the loop below expects equal results from
    // both files.
    const std::u16string plain = Container("plain.pdf", krpdf::Cover(), flate.data);
    for (const std::u16string& path : {compressed, plain}) {
        // The lengths include both edges: nothing at all, one byte less than the data, exactly its
        // length, and more than there is.
        for (std::uint64_t prefix : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{65536}, std::uint64_t{299999},
                                     std::uint64_t{300000}, std::uint64_t{1} << 20}) {
            SCOPED_TRACE(std::to_string(prefix));
            std::filesystem::remove(File("begin.bin"));
            KrBasePDF::InflateStreamObject(path, WFile("begin.bin"), prefix);
            // substr stops at the end of the data, so a prefix of 1 << 20 expects all 300000
            // bytes. A prefix of 0 expects an empty file, not the whole one.
            EXPECT_EQ(Get("begin.bin"), flate.data.substr(0, static_cast<std::size_t>(prefix)));
        }
    }
}

// The checksum a container states for its embedded file is found through the stream's reference
// to its holder, or after the raw-scanned data when the tables lead nowhere; either case of hex
// digits is read, a value of other length is malformed, and a stream without one states none.
TEST_F(PdfReaderTest, TheStatedChecksumOfTheEmbeddedFile)
{
    const std::string data = ProtectedBytes(5000);
    std::array<unsigned char, 16> md5{};
    unsigned int size = 0;
    // Worked out independently of the writer, so the test would also notice a container that
    // states a wrong checksum.
    EVP_Digest(data.data(), data.size(), md5.data(), &size, EVP_md5(), nullptr);
    Container("written.pdf", krpdf::Cover(), data);
    const std::string written = Get("written.pdf");
    const std::size_t holder = written.find("<</CheckSum<");
    ASSERT_NE(holder, std::string::npos);
    // The 12 characters of "<</CheckSum<" are passed over; the 32 hex digits behind them are the
    // 16 bytes of the MD5.
    const std::string digits = written.substr(holder + 12, 32);
    std::string lower = digits;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Puts the value itself where the reference stood and leaves the old reference under a key
    // that is not looked for. The blank in "/CheckSum " picks the stream's entry, as the holder's
    // is followed by '<'.
    std::string direct = Replace(written, "/CheckSum ", "/CheckSum <" + lower + "> /Was ");
    struct Case {
        const char* name;
        std::string bytes;
        KrBasePDF::StatedChecksum stated;
    } cases[] = {
        {"written.pdf", written, KrBasePDF::StatedChecksum::kFound},
        {"lower.pdf", Replace(written, digits, lower), KrBasePDF::StatedChecksum::kFound},
        {"direct.pdf", direct, KrBasePDF::StatedChecksum::kFound},
        {"untabled.pdf", Replace(written, "startxref", "startxrex"), KrBasePDF::StatedChecksum::kFound},
        {"short.pdf", Replace(written, digits, digits.substr(1)), KrBasePDF::StatedChecksum::kMalformed},
        {"notHex.pdf", Replace(written, digits, "G" + digits.substr(1)), KrBasePDF::StatedChecksum::kMalformed},
        {"unstated.pdf", Replace(written, "/CheckSum ", "/Checksun "), KrBasePDF::StatedChecksum::kNone},
        {"elsewhere.pdf", Replace(written, "<</CheckSum<", "<</Checksun<"), KrBasePDF::StatedChecksum::kNone},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::array<unsigned char, 16> read{};
        EXPECT_EQ(KrBasePDF::ReadEmbeddedFileChecksum(Put(c.name, c.bytes), read), c.stated);
        // The bytes are compared only when a checksum was found; for the other results the test
        // asks nothing of the array.
        if (c.stated == KrBasePDF::StatedChecksum::kFound) {
            EXPECT_EQ(read, md5);
        }
    }
    std::array<unsigned char, 16> read{};
    // A file that cannot be opened counts as stating no checksum; no exception is expected.
    EXPECT_EQ(KrBasePDF::ReadEmbeddedFileChecksum(WFile("missing.pdf"), read), KrBasePDF::StatedChecksum::kNone);
}

// Cuts one container at each possible length, from 0 to one byte short of the whole, and asks both
// extractions for all the data or a failure.
TEST_F(PdfReaderTest, CutContainersNeverYieldAPartialFile)
{
    const std::string data = ProtectedBytes(40);
    krpdf::PdfBuilder cover;  // a small cover keeps the number of cuts down
    cover.Object(1, "<</Type/Catalog/Pages 2 0 R>>");
    cover.Object(2, "<</Type/Pages/Kids[]/Count 0>>");
    cover.Object(3, "<<>>");
    cover.EndSection("/Size 4/Root 1 0 R/Info 3 0 R");
    Container("full.pdf", cover.Bytes(), data);
    const std::string full = Get("full.pdf");
    for (std::size_t length = 0; length < full.size(); ++length) {
        SCOPED_TRACE(length);
        // A new file each time: truncating one file over and over costs the file system more.
        const std::string name = "cut" + std::to_string(length) + ".pdf";
        const std::u16string path = Put(name, full.substr(0, length));
        // The number does not matter here; the call only has to come back without throwing on any
        // cut.
        Error2(path);
        try {
            // Where inflating succeeds, the bytes must be complete; a thrown KrBasePDF exception
            // is just as good, but another type would fail the test.
            EXPECT_EQ(Inflated(path), data);
        } catch (const KrBasePDF::AnyException&) {
        }
        int result = -1;
        std::string extracted = Extracted(path, &result);
        // Only a reported success binds the extraction to give all the data; with another result,
        // whatever it wrote is ignored.
        if (result == 0) {
            EXPECT_EQ(extracted, data);
        }
        // Each cut has a file of its own, so it is deleted at once to keep hundreds of them from
        // piling up.
        std::filesystem::remove(File(name));
    }
}

}  // namespace
}  // namespace krbase::testing
