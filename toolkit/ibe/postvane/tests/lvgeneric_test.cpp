// Reading a protected file of either version through the generic reader, and from a PDF form.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "baselib/KrBasePDF.h"
#include "kribetesting.h"
#include "krpdffixtures.h"
#include "lv2fixture.h"
#include "lvworld.h"

namespace satest {
namespace {

// One content, signer and recipient pair written in both versions, so a test can run the same
// checks over v1 and v2 and tell them apart by file name alone. The world comes first because the
// signer and Bob are made from it during member initialisation.
struct Files {
    World w;
    Signer sam = w.NewSigner("sam@alpha.test");
    TnIdentityObject* bob = w.Person("bob@alpha.test");
    Bytes content = Pattern(3000, 9);
    Bytes v1, v2;
    Files()
    {
        w.StoreSigner(sam);
        w.GiveKey(bob);
        int status = -1;
        v1 = ProtectV1(w, sam, {w.Person("ann@alpha.test"), bob}, content, "one.txt", &status);
        EXPECT_EQ(status, 0);
        krlv2::V2File f;
        f.outer = krlv2::Block(krlv2::OuterChildren());
        f.inner = krlv2::Block(krlv2::InnerChildren("two.txt"));
        f.content = content;
        f.signingKey = sam.key;
        f.signingCert = sam.cert;
        EXPECT_EQ(krlv2::Write(w.lib, w.ListOf({w.Person("ann@alpha.test"), bob}), f, &v2), 0);
    }
    Opened Open(TnImplFunction impl, const Bytes& input, size_t piece, size_t outSize = 64)
    {
        TnLeafvaneObject* reader = NewLeafvaneReader(w, impl);
        Opened o = ReadWith(w, reader, Family::kFile, input, Every(piece), 1, outSize);
        TnDestroyLeafvaneObject(&reader);
        return o;
    }
};

Files& F()
{
    // Built once on first use and kept for the whole run. Tests take copies, or only read v1 and
    // v2, because later tests depend on the same bytes.
    static Files* files = new Files;
    return *files;
}

TEST(LeafvaneGeneric, EitherVersionReadsThroughTheEmbeddedReader)
{
    Files& f = F();
    const struct {
        const Bytes* file;
        const char* name;
    } cases[] = {{&f.v1, "one.txt"}, {&f.v2, "two.txt"}};
    for (const auto& c : cases) {
        for (size_t piece : {0, 1, 7}) {
            // The caller doesn't say which version it has; the right file name coming back shows
            // which sub-reader took over. A single recipient question also shows that the choice
            // between readers isn't visible to the caller.
            Opened o = f.Open(TnLeafvaneImplReadPDFEmbedded, *c.file, piece);
            ASSERT_EQ(o.status, 0) << c.name << " " << piece;
            EXPECT_TRUE(o.content == f.content);
            EXPECT_EQ(o.chooseCount, 1);
            EXPECT_EQ(o.fileName, c.name);
            EXPECT_EQ(o.signer, "sam@alpha.test");
            EXPECT_EQ(o.verified, 1);
        }
    }
}

// Readers of a caller's list, for the cases that the version-1 and version-2 pair never meets.
int OnlyVersion2(void* handle, void* info, int code)
{
    // The list is static so that the pointer handed on stays valid beyond this call. The count
    // passed with it has to match its length.
    static const TnImplFunction list[] = {TnLeafvane2ImplRead};
    return TnLeafvaneImplReadGenericShared(handle, info, code, list, 1);
}
int Version1Twice(void* handle, void* info, int code)
{
    // Two identical readers accept the same bytes, so neither drops out and the list is never
    // narrowed to one.
    static const TnImplFunction list[] = {TnLeafvaneImplRead, TnLeafvaneImplRead};
    return TnLeafvaneImplReadGenericShared(handle, info, code, list, 2);
}

TEST(LeafvaneGeneric, SurvivorsAndFailures)
{
    Files& f = F();
    // While both sub-readers live, target questions cannot be answered.
    TnLeafvaneObject* reader = NewLeafvaneReader(f.w, TnLeafvaneImplReadPDFEmbedded);
    const char* name = nullptr;
    EXPECT_EQ(TnGetLeafvaneParam(reader, TnLeafvaneParamFileName, &name), TN_ERROR_INVALID_CALL_ORDER);
    TnDestroyLeafvaneObject(&reader);
    struct Case {
        const char* what;
        TnImplFunction impl;
        Bytes input;
        int status;
    } cases[] = {
        {"plain text", TnLeafvaneImplReadPDFEmbedded, B("Just some words.\r\nAnd more.\r\n"),
         TN_ERROR_INVALID_LEAFVANE_MSG},
        {"version 1 to a version-2 list", OnlyVersion2, f.v1, TN_ERROR_INVALID_LEAFVANE_MSG},
        {"version 2 to a version-2 list", OnlyVersion2, f.v2, 0},
        // Both live at the recipient question, which then has no one reader to go to.
        {"two readers of one version", Version1Twice, f.v1, TN_ERROR_INVALID_CALL_ORDER},
    };
    for (const Case& c : cases) {
        for (size_t piece : {0, 1}) {
            Opened o = f.Open(c.impl, c.input, piece);
            EXPECT_EQ(o.status, c.status) << c.what << " " << piece;
        }
    }
}

TEST(LeafvaneGeneric, CutsNeverSucceed)
{
    Files& f = F();
    for (const Bytes* file : {&f.v1, &f.v2})
        for (size_t cut = 0; cut < file->size(); cut += 97) {
            Opened o = f.Open(TnLeafvaneImplReadPDFEmbedded, Bytes(file->begin(), file->begin() + cut), 0);
            EXPECT_NE(o.status, 0) << cut;
        }
}

Bytes ReadBytes(const std::filesystem::path& path)
{
    // Binary mode keeps line ends and other bytes as they are. A file that can't be opened gives
    // an empty result, which then shows up as a mismatch in the caller's comparison.
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

TEST(LeafvanePdf, ContainersOfEitherVersion)
{
    Files& f = F();
    const std::filesystem::path dir = f.w.Root() / "pdf";
    std::filesystem::create_directories(dir);
    krpdf::WriteFile(dir / "cover.pdf", krpdf::Cover());
    // Both rounds reuse the same file names, so the data file and the form are written again
    // before anything is read back from them.
    for (const Bytes* file : {&f.v1, &f.v2}) {
        krpdf::WriteFile(dir / "data.wpx", std::string(file->begin(), file->end()));
        KrBasePDF::WriteContainer((dir / "cover.pdf").u16string(), (dir / "form.pdf").u16string(),
                                  (dir / "data.wpx").u16string(), u"EncryptedData.wpx", u"docx");
        const Bytes pdf = ReadBytes(dir / "form.pdf");
        // What the container reader takes out is the file that goes to the inner reader.
        KrBasePDF::InflateStreamObject((dir / "form.pdf").u16string(), (dir / "out.wpx").u16string());
        // Checking the extracted bytes first separates a container fault from a reading fault: if
        // this holds and the reads below fail, the embedded file itself is not to blame.
        EXPECT_TRUE(ReadBytes(dir / "out.wpx") == *file);
        for (size_t piece : {0, 1, 61}) {
            Opened o = f.Open(TnLeafvaneImplReadPDF, pdf, piece);
            ASSERT_EQ(o.status, 0) << piece;
            EXPECT_TRUE(o.content == f.content);
            EXPECT_EQ(o.signer, "sam@alpha.test");
            EXPECT_EQ(o.verified, 1);
        }
    }
}

// A stream of several MiB is hashed beside the reading, through blocks that are reused: the
// checksum still covers every byte in order, however the input is cut, and a reader left in the
// middle of the stream ends cleanly.
TEST(LeafvanePdf, LongStreamChecksum)
{
    Files& f = F();
    const Bytes content = Pattern(9 << 20, 4);
    int status = -1;
    const Bytes v1 = ProtectV1(f.w, f.sam, {f.w.Person("ann@alpha.test"), f.bob}, content, "long.bin", &status);
    ASSERT_EQ(status, 0);
    Bytes other = v1;
    // Only the copy used for computing a checksum is changed. The stream placed in the PDF stays
    // intact, so the second case can fail only because the stated sum differs from the computed
    // one.
    other[other.size() / 3] ^= 0x20;
    const std::string length = "<</Length " + std::to_string(v1.size()) + "/Type/EmbeddedFile>>";
    const struct {
        const Bytes* summed;
        size_t piece;
        size_t cut;  // of the PDF, 0 for none
        int status;
    } cases[] = {
        {&v1, 65537, 0, 0},
        {&other, 0, 0, TN_ERROR_PDF_CHECKSUM},
        {&v1, 65537, v1.size() * 2 / 3, TN_ERROR_INVALID_INPUT_LENGTH},
    };
    for (const auto& c : cases) {
        Bytes pdf = krlv2::PdfForm(v1, length, "<</CheckSum<" + krlv2::Md5Hex(*c.summed) + ">>>");
        // Two thirds of the embedded file's size is shorter than the stream alone, so the cut
        // falls before the stream is complete and no checksum line can follow.
        if (c.cut) pdf.resize(c.cut);
        Opened o = f.Open(TnLeafvaneImplReadPDF, pdf, c.piece, 70000);
        EXPECT_EQ(o.status, c.status) << c.piece << " " << c.cut;
        if (c.status == 0) {
            EXPECT_TRUE(o.content == content) << c.piece;
        }
    }
}

// "<</Length", blanks, the length in ten digits ending at the line's 255th byte, then a further digit.
std::string LongLengthLine(size_t length)
{
    std::string digits = std::to_string(length);
    // Pads to ten digits, so 5120 becomes 0000005120. A length of more than ten digits would make
    // the unsigned subtraction wrap, so the file has to stay below 10^10 bytes.
    digits.insert(0, 10 - digits.size(), '0');
    // The marker takes 9 characters and the blanks 236, which puts the ten digits at 246 to 255
    // and the extra 9 at 256. Were that digit counted, 5120 would be read as 51209 and the stream
    // would seem ten times too long.
    std::string line = "<</Length" + std::string(245 - 9, ' ') + digits + "9/Type/EmbeddedFile>>";
    return line;
}

TEST(LeafvanePdf, MarkersLengthsAndChecksums)
{
    Files& f = F();
    const std::string length = "<</Length " + std::to_string(f.v1.size()) + "/Type/EmbeddedFile>>";
    const std::string sum = "<</CheckSum<" + krlv2::Md5Hex(f.v1, false) + ">>>";
    Bytes spoiled = f.v1;
    // One flipped bit serves two cases: as the stream itself under the correct sum, and as the
    // source of a wrong sum for the correct stream.
    spoiled[spoiled.size() / 2] ^= 1;
    struct Case {
        const char* what;
        Bytes pdf;
        // A negative value names no particular error: it only demands that the read doesn't both
        // succeed and verify. Zero and the error codes are compared exactly.
        int status;
    } cases[] = {
        {"as written", krlv2::PdfForm(f.v1, length, sum), 0},
        {"upper-case digits", krlv2::PdfForm(f.v1, length, "<</CheckSum<" + krlv2::Md5Hex(f.v1, true) + ">>>"), 0},
        {"a changed stream byte", krlv2::PdfForm(spoiled, length, sum), -1},
        {"a changed checksum", krlv2::PdfForm(f.v1, length, "<</CheckSum<" + krlv2::Md5Hex(spoiled, false) + ">>>"),
         TN_ERROR_PDF_CHECKSUM},
        {"a short checksum",
         krlv2::PdfForm(f.v1, length, "<</CheckSum<" + krlv2::Md5Hex(f.v1, false).substr(0, 30) + ">>>"),
         TN_ERROR_PDF_CHECKSUM},
        {"no checksum line", krlv2::PdfForm(f.v1, length, "<</Other 1>>"), TN_ERROR_INVALID_INPUT_LENGTH},
        {"no number on the length line", krlv2::PdfForm(f.v1, "<</Length/Type/EmbeddedFile>>", sum),
         TN_ERROR_INVALID_INPUT},
        {"a length beyond 64 bits", krlv2::PdfForm(f.v1, "<</Length 99999999999999999999999>>", sum),
         TN_ERROR_INVALID_INPUT},
        {"no file dictionary", krlv2::PdfForm(f.v1, length, sum), 0},
        // A long line is kept in part when it comes in pieces: the number is read from that part
        // alone, so a digit just past it counts neither way.
        {"a length line longer than what is kept", krlv2::PdfForm(f.v1, LongLengthLine(f.v1.size()), sum), 0},
    };
    // The last case without its file dictionary marker.
    {
        // The case is addressed by its position in the table, so adding or removing one before it
        // means changing this index too.
        Bytes& pdf = cases[8].pdf;
        std::string text(pdf.begin(), pdf.end());
        // The added blank leaves an equivalent PDF dictionary but breaks the exact byte sequence
        // of the marker. The text has to be present, or replace() throws.
        text.replace(text.find("<</UF("), 6, "<< /UF(");
        pdf.assign(text.begin(), text.end());
        cases[8].status = TN_ERROR_INVALID_INPUT_LENGTH;
    }
    // Ten cases with three piece settings each. Pieces of one byte split every marker, number and
    // checksum across calls, so the reader has to carry partial lines from one call to the next.
    for (Case& c : cases) {
        Bytes pdf = c.pdf;
        pdf.insert(pdf.end(), 5000, 'z');  // taken and ignored after the checksum line
        for (size_t piece : {0, 1, 13}) {
            Opened o = f.Open(TnLeafvaneImplReadPDF, pdf, piece);
            if (c.status < 0) {
                EXPECT_FALSE(o.status == 0 && o.verified == 1) << c.what << " " << piece;
            } else {
                EXPECT_EQ(o.status, c.status) << c.what << " " << piece;
            }
            // Where success was expected but not reached, the status check has already reported
            // it, so the content is compared only after a good read.
            if (c.status == 0 && o.status == 0) {
                EXPECT_TRUE(o.content == f.content) << c.what;
            }
        }
    }
}

// The value after is the index just past the last digit. In the first text the digits of 1234
// stand at 10 to 13, which gives 14, and the later 99 is not reached. The last two texts lie on
// either side of the 64-bit limit: 2^64 - 1 is accepted and 2^64 refused.
TEST(LeafvanePdf, IntegersFromBuffers)
{
    const struct {
        const char* text;
        int status;
        uint64_t value;
        uint32_t after;
    } cases[] = {
        {"<</Length 1234/DL 99", 0, 1234, 14},
        {"7", 0, 7, 1},
        {"abc", TN_ERROR_INVALID_INPUT, 0, 0},
        {"x18446744073709551615", 0, 18446744073709551615ull, 21},
        {"x18446744073709551616", TN_ERROR_INVALID_INPUT, 0, 0},
    };
    kribetesting::Env env;
    for (const auto& c : cases) {
        uint64_t value = 0;
        uint32_t after = 0;
        const auto* bytes = reinterpret_cast<const unsigned char*>(c.text);
        // The range is given by its first and last index, both included, hence the length minus
        // one: for "7" both are 0. An empty text can't be expressed this way, because the
        // subtraction would wrap.
        EXPECT_EQ(TarnGetIntFromBuffer(env.lib(), bytes, 0, uint32_t(std::strlen(c.text)) - 1, &value, &after),
                  c.status)
            << c.text;
        // After a failure neither output is examined, so the zeros in those rows are only
        // placeholders.
        if (c.status == 0) {
            EXPECT_EQ(value, c.value) << c.text;
            EXPECT_EQ(after, c.after) << c.text;
        }
    }
}

}  // namespace
}  // namespace satest
