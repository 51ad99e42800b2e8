/*
 * Checks how the file tools classify documents by name and content, and how they find installed
 * Office, Acrobat and Leafvane parts in the registry. The fixture makes the inputs: CompoundFile
 * builds OLE files with libgsf, Container has KrBasePDF::WriteContainer wrap data in a PDF, and
 * Put stores literal bytes. Paths or freshly written registry values then go to the function under
 * test. Registry values persist within a test, so the loops clear or overwrite them for each row,
 * and the order of the other steps matters.
 */
#include <gsf/gsf.h>

#include "../../pdf/tests/pdf_test_util.h"
#include "baselib/KrBase.h"
#include "baselib/KrFileTools.h"

namespace krbase::testing {
namespace {

// Used below both the user and the machine root, so that the tests can set one against the other.
constexpr char16_t kLeafvane[] = u"Software\\Orvanta\\Leafvane";
constexpr char16_t kComponents[] = u"SOFTWARE\\Orvanta\\InstalledComponents";

class FileToolsTest : public PdfTest {
protected:
    // A compound file, written with libgsf, holding one stream of the given name and bytes.
    std::u16string CompoundFile(const std::string& name, const char* stream, const std::string& bytes)
    {
        gsf_init();
        GError* error = nullptr;
        GsfOutput* sink = gsf_output_stdio_new(File(name).c_str(), &error);
        EXPECT_NE(sink, nullptr);
        GsfOutfile* root = gsf_outfile_msole_new(sink);
        // FALSE asks for a stream rather than a storage (a folder inside the compound file).
        GsfOutput* child = gsf_outfile_new_child(root, stream, FALSE);
        // The length is passed separately, so zero bytes inside the text reach the stream too.
        gsf_output_write(child, bytes.size(), reinterpret_cast<const guint8*>(bytes.data()));
        // Closing goes from the inside out: the child must be complete before the root writes the
        // directory and allocation tables, and the sink must still be open to receive them.
        gsf_output_close(child);
        g_object_unref(child);
        gsf_output_close(GSF_OUTPUT(root));
        g_object_unref(root);
        gsf_output_close(sink);
        g_object_unref(sink);
        return WFile(name);
    }
    std::u16string Container(const std::string& name)
    {
        // The last argument is the extension the container records, which
        // ExtensionInsideAContainer reads back. Cover and data go under the same names on each
        // call; only the output name varies.
        KrBasePDF::WriteContainer(Put("cover.pdf", krpdf::Cover()), WFile(name), Put("data.wpx", ProtectedBytes(50)),
                                  u"EncryptedData.wpx", u"docx");
        return WFile(name);
    }
};

TEST_F(FileToolsTest, PdfContainerRecognition)
{
    const std::u16string container = Container("report.pdf");
    const std::u16string upper = Container("report.PDF");
    // The same kind of container as the two above, but recognition also needs a pdf extension, in
    // either letter case, so this name is refused in spite of the marker inside.
    const std::u16string renamed = Container("report.dat");
    // Embedded file, but neither marker line nor information entry.
    const std::u16string unmarked = Put("unmarked.pdf", krpdf::Embedded());
    const std::u16string plain = Put("plain.pdf", krpdf::Cover());
    EXPECT_TRUE(KrFileTools::FilePathIsKrPDF(container, false));
    EXPECT_TRUE(KrFileTools::FilePathIsKrPDF(upper, false));
    EXPECT_FALSE(KrFileTools::FilePathIsKrPDF(renamed, false));
    EXPECT_TRUE(KrFileTools::FilePathIsKrPDF(unmarked, false));
    // With true, and no registry setting written yet, the marker alone decides; the attachment
    // that satisfied the call above no longer counts.
    EXPECT_FALSE(KrFileTools::FilePathIsKrPDF(unmarked, true));
    EXPECT_FALSE(KrFileTools::FilePathIsKrPDF(plain, false));
    EXPECT_FALSE(KrFileTools::FilePathIsKrPDF(WFile("missing.pdf"), false));

    // The user's value goes before the machine's, and of the values tried only 1 turns the minimal
    // check on. {0, 1} finds the unmarked file because the user's 0 hides the machine's 1; {-1, 7}
    // finds it because 7 does not count as enabled.
    struct Setting {
        int user, machine;  // -1: absent
        bool unmarkedFound;
    } settings[] = {{-1, 1, false}, {0, 1, true}, {1, -1, false}, {-1, 0, true}, {-1, 7, true}};
    for (const Setting& s : settings) {
        SCOPED_TRACE(std::to_string(s.user) + " " + std::to_string(s.machine));
        // Both places are emptied first, or an absent value would keep the previous row's: the
        // user's 1 from {1, -1} would still hide the machine's 0 in {-1, 0}.
        KrBase::DeleteUserRegistryValue(kLeafvane, u"WPXPDFMinimalCheck");
        KrBase::DeleteMachineRegistryKeyTree(u"Software\\Orvanta", u"Leafvane");
        if (s.user >= 0) KrBase::SetUserRegistryDword(kLeafvane, u"WPXPDFMinimalCheck", s.user);
        if (s.machine >= 0) KrBase::SetMachineRegistryDword(kLeafvane, u"WPXPDFMinimalCheck", s.machine);
        EXPECT_EQ(KrFileTools::FilePathIsKrPDF(unmarked, false), s.unmarkedFound);
        EXPECT_TRUE(KrFileTools::FilePathIsKrPDF(container, false));  // the marker needs no full check
    }
    // Stays last because the value remains set and makes even a marked container go unrecognized.
    KrBase::SetUserRegistryDword(kLeafvane, u"DisableWPXPDFReader", 1);
    EXPECT_FALSE(KrFileTools::FilePathIsKrPDF(container, false));
}

TEST_F(FileToolsTest, PdfContainerRecognitionIsLogged)
{
    const std::u16string unmarked = Put("unmarked.pdf", krpdf::Embedded());
    const std::u16string plain = Put("plain.pdf", krpdf::Cover());
    TraceLines("KrFileTools::FilePathIsKrPDF");  // drop earlier lines
    ASSERT_TRUE(KrFileTools::FilePathIsKrPDF(unmarked, false));
    // Reading the trace also uses it up, so each of these comparisons covers just the one
    // FilePathIsKrPDF call before it.
    EXPECT_EQ(TraceLines("KrFileTools::FilePathIsKrPDF"),
              (std::vector<std::string>{"4:entering...", "5:Orvanta: comment not found",
                                        "5:Checking for encrypted data attachment", "5:Encrypted data attachment found",
                                        "4:exiting..."}));
    // A stored 0 overrides the argument true: the attachment search still runs, first through the
    // PDF structure (error 23), then as a scan irrespective of the format (error 3). Both fail for
    // the plain cover.
    KrBase::SetUserRegistryDword(kLeafvane, u"WPXPDFMinimalCheck", 0);
    ASSERT_FALSE(KrFileTools::FilePathIsKrPDF(plain, true));
    EXPECT_EQ(TraceLines("KrFileTools::FilePathIsKrPDF"),
              (std::vector<std::string>{
                  "4:entering...", "5:WPXPDF minimal check disabled in Registry", "5:Orvanta: comment not found",
                  "5:Checking for encrypted data attachment", "5:Encrypted data attachment not found",
                  "5:IsEncryptedDataAttachmentInPDF() returned error 23",
                  "5:IsEncryptedDataAttachmentInPDF() returned HRESULT 0x0",
                  "5:Re-checking for encrypted data attachment irrespective of the PDF file format",
                  "5:Encrypted data attachment not found", "5:IsEncryptedDataAttachmentInPDF2() returned error 3",
                  "5:IsEncryptedDataAttachmentInPDF2() returned HRESULT 0x0", "4:exiting..."}));
    KrBase::SetUserRegistryDword(kLeafvane, u"WPXPDFMinimalCheck", 1);
    // An empty file is enough here, as the extension is refused before an attachment search is
    // logged.
    ASSERT_FALSE(KrFileTools::FilePathIsKrPDF(Put("x.txt", ""), false));
    EXPECT_EQ(TraceLines("KrFileTools::FilePathIsKrPDF"),
              (std::vector<std::string>{"4:entering...", "5:WPXPDF minimal check enabled in Registry",
                                        "5:Extension is not pdf", "4:exiting..."}));
    // The minimal check is still 1 from above, hence its line in this trace too. The reader
    // setting then ends the call before the attachment search.
    KrBase::SetUserRegistryDword(kLeafvane, u"DisableWPXPDFReader", 1);
    ASSERT_FALSE(KrFileTools::FilePathIsKrPDF(unmarked, false));
    EXPECT_EQ(TraceLines("KrFileTools::FilePathIsKrPDF"),
              (std::vector<std::string>{"4:entering...", "5:WPXPDF minimal check enabled in Registry",
                                        "5:WPXPDF Reader is disabled", "4:exiting..."}));
}

TEST_F(FileToolsTest, ExtensionInsideAContainer)
{
    // These covers carry the marker as an element of the PDF instead of a leading comment line.
    krpdf::CoverOptions element, twoFields;
    element.element = "Orvanta:1.0:XLSX";
    twoFields.element = "Orvanta:1.0";
    // The extension is the marker's third field, trimmed and lowercased: "%Orvanta : 1.0 :\t DOCX
    // " gives docx. A marker of two fields gives an empty text, and so does a full marker in a
    // file named .txt.
    struct Case {
        std::string name, bytes;
        const char16_t* extension;
    } cases[] = {
        {"marker.pdf", "%Orvanta:1.0:docx\r\n%PDF-1.4\r\n", u"docx"},
        {"blanks.pdf", "%Orvanta : 1.0 :\t DOCX \r\n%PDF-1.4\r\n", u"docx"},
        {"two.pdf", "%Orvanta:1.0\r\n%PDF-1.4\r\n", u""},
        {"element.pdf", krpdf::Cover(element), u"xlsx"},
        {"element-two.pdf", krpdf::Cover(twoFields), u""},
        {"plain.pdf", krpdf::Cover(), u""},
        {"marker.txt", "%Orvanta:1.0:docx\r\n%PDF-1.4\r\n", u""},
        {"unmarked.pdf", krpdf::Embedded(), u""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::u16string path = Put(c.name, c.bytes);
        EXPECT_EQ(KrFileTools::FileExtensionFromKrPDF(path), c.extension);
        // The container test that also gives the extension answers as the two calls do.
        std::u16string recorded = u"unset";
        const bool container = KrFileTools::FilePathIsKrPDFWithExtension(path, false, &recorded);
        EXPECT_EQ(container, KrFileTools::FilePathIsKrPDF(path, false));
        // The extension is written only for a recognized container; for other files the initial
        // "unset" must survive.
        EXPECT_EQ(recorded, container ? KrFileTools::RecordedExtensionFromKrPDF(path) : u"unset");
    }
    EXPECT_EQ(KrFileTools::FileExtensionFromKrPDF(Container("report.pdf")), u"docx");
}

TEST_F(FileToolsTest, ProtectedOfficeDocuments)
{
    // The one accepted row is a compound file whose EncryptedPackage stream starts with ICE0; a
    // different stream name, a stream of three bytes, a zip signature and a missing file are all
    // refused without an error. That row states its length, 12, because a bare literal would end
    // at the first zero byte and leave only ICE0.
    struct Case {
        std::u16string path;
        bool protectedDocument;
    } cases[] = {
        {CompoundFile("ice0.docx", "EncryptedPackage", std::string("ICE0\0\0\0\1rest", 12)), true},
        {CompoundFile("other.docx", "EncryptedPackage", "\x08\0\0\0other provider"), false},
        {CompoundFile("nostream.docx", "EncryptionInfo", "ICE0"), false},
        {CompoundFile("short.docx", "EncryptedPackage", "ICE"), false},
        {Put("zip.docx", "PK\3\4 not a compound file at all"), false},
        {WFile("missing.docx"), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(platform::U8(c.path));
        EXPECT_EQ(KrFileTools::IsProtectedOfficeDocument(c.path), c.protectedDocument);
    }
}

TEST_F(FileToolsTest, Office2007Extensions)
{
    for (const char16_t* e : {u"docx", u"docm", u"dotx", u"dotm", u"xlsx", u"xlsm", u"xltx", u"xltm", u"xlsb", u"xlam",
                              u"pptx", u"pptm", u"potx", u"potm", u"ppam", u"ppsx", u"ppsm", u"DOCX", u"PpSm"}) {
        EXPECT_TRUE(KrFileTools::IsOffice2007Extension(e)) << platform::U8(e);
    }
    // The whole text must match: one letter more, a trailing blank or a leading dot is enough to
    // refuse it, and the older binary formats do not count.
    for (const char16_t* e : {u"doc", u"docxx", u"docx ", u".docx", u"", u"xls", u"ppt", u"pdf", u"xlsxm"}) {
        EXPECT_FALSE(KrFileTools::IsOffice2007Extension(e)) << platform::U8(e);
    }
}

TEST_F(FileToolsTest, InstalledComponents)
{
    // The expected answer is true only for the reader without the full feature, so {1, 1} gives
    // false. A feature counts as installed at exactly 1: in {2, 1} the full one does not, which
    // leaves the reader alone.
    struct Case {
        int full, reader;  // -1: absent
        bool readerOnly;
    } cases[] = {{1, 1, false}, {-1, 1, true}, {-1, -1, false}, {0, 1, true}, {2, 1, true}, {-1, 0, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.full) + " " + std::to_string(c.reader));
        KrBase::DeleteMachineRegistryKeyTree(u"SOFTWARE\\Orvanta", u"InstalledComponents");
        if (c.full >= 0) KrBase::SetMachineRegistryDword(kComponents, u"LeafvaneFeature", c.full);
        if (c.reader >= 0) KrBase::SetMachineRegistryDword(kComponents, u"LeafvaneReaderFeature", c.reader);
        EXPECT_EQ(IsLeafvaneComponentInstalled(), c.readerOnly);
    }
}

TEST_F(FileToolsTest, OfficeAndAcrobatDetection)
{
    // These answers need a registry without Office or Acrobat entries, so they come before the
    // first write.
    EXPECT_FALSE(KrFileTools::IsOfficeAppInstalled(u"Word"));
    EXPECT_FALSE(KrFileTools::IsWord2007Installed());
    EXPECT_FALSE(KrFileTools::IsAcrobatProductInstalled(u"Acrobat Reader"));
    EXPECT_EQ(KrFileTools::GetWordMajorVersion(), 0);

    const std::u16string office = u"Software\\Microsoft\\Office";
    KrBase::SetMachineRegistryString(office + u"\\Common\\Word\\InstallRoot", u"Path", u"/opt/Office12/");
    EXPECT_FALSE(KrFileTools::IsWord2007Installed());  // not a version key
    KrBase::SetMachineRegistryString(office + u"\\11.0\\Word\\InstallRoot", u"Path", u"/opt/Office11/");
    KrBase::SetMachineRegistryString(office + u"\\11.0\\Excel\\InstallRoot", u"Path", u"");
    EXPECT_TRUE(KrFileTools::IsOfficeAppInstalled(u"Word"));
    EXPECT_FALSE(KrFileTools::IsOfficeAppInstalled(u"Excel"));  // an empty install path
    EXPECT_FALSE(KrFileTools::IsOfficeAppInstalled(u"PowerPoint"));
    EXPECT_FALSE(KrFileTools::IsWord2007Installed());
    KrBase::SetMachineRegistryString(office + u"\\12.0\\Word\\InstallRoot", u"Path", u"/opt/Office12/");
    EXPECT_TRUE(KrFileTools::IsWord2007Installed());  // 12.0 although 11.0 comes first

    const std::u16string adobe = u"Software\\Adobe\\Acrobat Reader";
    // The empty value name stands for the key's default value, where the install path is looked
    // up; an empty path does not count.
    KrBase::SetMachineRegistryString(adobe + u"\\9.0\\InstallPath", u"", u"");
    EXPECT_FALSE(KrFileTools::IsAcrobatProductInstalled(u"Acrobat Reader"));
    // Unlike in the Word 2007 check, the sub-key need not be a version: Extra counts because its
    // path is not empty.
    KrBase::SetMachineRegistryString(adobe + u"\\Extra\\InstallPath", u"", u"/opt/reader");
    EXPECT_TRUE(KrFileTools::IsAcrobatProductInstalled(u"Acrobat Reader"));
    EXPECT_FALSE(KrFileTools::IsAcrobatProductInstalled(u"Adobe Acrobat"));

    // The number is read from the digits right after "Word.Application.", stopping at the first
    // other character, so "11x" gives 11. No digits or another program's name gives 0.
    struct Version {
        const char16_t* value;
        int major;
    } versions[] = {{u"Word.Application.12", 12},
                    {u"Word.Application.", 0},
                    {u"Word.Application.11x", 11},
                    {u"Excel.Application.12", 0},
                    {u"", 0},
                    {u"Word.Application.x", 0}};
    for (const Version& v : versions) {
        KrBase::SetMachineRegistryString(u"SOFTWARE\\Classes\\Word.Application\\CurVer", u"", v.value);
        EXPECT_EQ(KrFileTools::GetWordMajorVersion(), v.major) << platform::U8(v.value);
    }
}

}  // namespace
}  // namespace krbase::testing
