// The OLE tools: the route a content type takes over install records written to the registry,
// and the document bytes taken back out of object storages.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "baselib/KrBase.h"
#include "doccom/OleTools.h"
#include "platform/com_ptr.h"
#include "platform/core_guid.h"
#include "platform/core_root.h"
#include "platform/core_string.h"
#include "platform/core_testroot_gtest.h"

namespace {

using platform::com::ComPtr;

// Compound file elements must be opened with exclusive sharing, so streams and substorages are
// made with it too. STGM_CREATE replaces an element of the same name.
constexpr DWORD kCreate = STGM_CREATE | STGM_READWRITE | STGM_SHARE_EXCLUSIVE;
// Opening an element inside a storage needs STGM_SHARE_EXCLUSIVE even for reading, unlike a root
// file, which the tests open with STGM_SHARE_DENY_WRITE.
constexpr DWORD kRead = STGM_READ | STGM_SHARE_EXCLUSIVE;
const std::u16string kLeafvane = u"Software\\Orvanta\\Leafvane";

// `version` is a bare key name, so a test can pass something that is no version. "12.0" and "Word"
// give Software\Microsoft\Office\12.0\Word\InstallRoot.
void InstallOffice(const std::u16string& version, const std::u16string& application, const std::u16string& path)
{
    KrBase::SetMachineRegistryString(
        u"Software\\Microsoft\\Office\\" + version + u"\\" + application + u"\\InstallRoot", u"Path", path);
}

// The product serves both as the key name and as the last part of the path: "Acrobat Reader" is
// recorded under Acrobat Reader\9.0\InstallPath as /opt/adobe/Acrobat Reader.
void InstallAdobe(const std::u16string& product)
{
    KrBase::SetMachineRegistryString(u"Software\\Adobe\\" + product + u"\\9.0\\InstallPath", u"",
                                     u"/opt/adobe/" + product);
}

struct RegistrySetup {
    const char* name;
    // Deferred, so that the writes land in the root made for this set-up and not in the one
    // current while the table is built.
    std::function<void()> apply;
};

// One file name with the answers expected of both route questions under one set-up. The flags are
// separate, and a file may have neither route.
struct RouteCase {
    const char16_t* file;
    int setup;  // index into the set-ups
    bool ole;
    bool acrobat;
};

class OleToolsTest : public platform::testing::PlatformRootTest {};

// Each set-up is applied in a root of its own, and then the cases carrying its index are asked.
// The cases refer to set-ups by position, so a new set-up belongs at the end, or the later indices
// must be moved.
TEST_F(OleToolsTest, RouteFollowsInstallRecordsAndTheListedExtensions)
{
    const std::vector<RegistrySetup> setups = {
        {"nothing installed", [] {}},
        {"Office 2007",
         [] {
             for (auto app : {u"Word", u"Excel", u"PowerPoint"}) InstallOffice(u"12.0", app, u"/opt/Office12/");
         }},
        {"Office 2003 only",
         [] {
             // With 11.0 alone, set-up 2 expects a.doc and a.ppt to be supported but a.docx and
             // a.pptx not: the newer formats need the later version.
             for (auto app : {u"Word", u"Excel", u"PowerPoint"}) InstallOffice(u"11.0", app, u"/opt/Office11/");
         }},
        {"a version key without a dot", [] { InstallOffice(u"Common", u"Word", u"/opt/Office12/"); }},
        {"PDF viewer", [] { InstallAdobe(u"Acrobat Reader"); }},
        {"PDF viewer and editor",
         [] {
             // The viewer alone (set-up 4) sends a.pdf to OLE. With the editor beside it (set-up
             // 5) the OLE answer turns false and the Acrobat answer true, so the two never hold
             // together for a PDF here.
             InstallAdobe(u"Acrobat Reader");
             InstallAdobe(u"Adobe Acrobat");
         }},
        {"user's list",
         [] { KrBase::SetUserRegistryString(kLeafvane, u"FileExtensionsForOLESupport", u"txt; htm,Vsd"); }},
        {"machine's list under an empty user's",
         [] {
             // An empty user value counts as no list: set-up 7 expects a.txt, which is only in the
             // machine's list, to be supported.
             KrBase::SetUserRegistryString(kLeafvane, u"FileExtensionsForOLESupport", u"");
             KrBase::SetMachineRegistryString(kLeafvane, u"FileExtensionsForOLESupport", u"txt");
         }},
        {"user's list before the machine's",
         [] {
             // The lists are not merged. Set-up 8 expects a.htm from the user's list to be
             // supported and a.txt from the machine's not.
             KrBase::SetUserRegistryString(kLeafvane, u"FileExtensionsForOLESupport", u"htm");
             KrBase::SetMachineRegistryString(kLeafvane, u"FileExtensionsForOLESupport", u"txt");
         }},
    };
    // For the list "txt; htm,Vsd" both separators, the blank and the capital must be tolerated,
    // yet entries match only whole: "t" and "xt" lie inside "txt" and "ht" inside "htm", and all
    // three are refused. "a.Doc " shows that a trailing blank in the file name is ignored.
    const RouteCase cases[] = {
        {u"a.doc", 0, false, false},  {u"a.docx", 0, false, false}, {u"a.pdf", 0, false, false},
        {u"a.doc", 1, true, false},   {u"a.docx", 1, true, false},  {u"a.xls", 1, true, false},
        {u"a.xlsx", 1, true, false},  {u"a.ppt", 1, true, false},   {u"a.pptx", 1, true, false},
        {u"a.rtf", 1, true, false},   {u"a.DOCX", 1, true, false},  {u"a.Doc ", 1, true, false},
        {u"a.docm", 1, false, false}, {u"a.pdf", 1, false, false},  {u"a.doc", 2, true, false},
        {u"a.pptx", 2, false, false}, {u"a.docx", 2, false, false}, {u"a.ppt", 2, true, false},
        {u"a.doc", 3, false, false},  {u"a.pdf", 4, true, false},   {u"a.PDF", 4, true, false},
        {u"a.pdf", 5, false, true},   {u"a.doc", 5, false, false},  {u"a.txt", 6, true, false},
        {u"a.htm", 6, true, false},   {u"a.vsd", 6, true, false},   {u"a.t", 6, false, false},
        {u"a.xt", 6, false, false},   {u"a.ht", 6, false, false},   {u"noextension", 6, false, false},
        {u"a.", 6, false, false},     {u"a.txt", 7, true, false},   {u"a.htm", 7, false, false},
        {u"a.htm", 8, true, false},   {u"a.txt", 8, false, false},
    };
    for (size_t s = 0; s < setups.size(); ++s) {
        // Records must not carry over between set-ups. If the 12.0 keys of set-up 1 were still
        // there in set-up 2, a.docx would be supported where false is expected.
        platform::testing::ScopedPlatformRoot world;
        setups[s].apply();
        for (const RouteCase& c : cases) {
            // A set-up that no case names would pass without checking anything, so add at least
            // one case with each new set-up.
            if (c.setup != static_cast<int>(s)) continue;
            SCOPED_TRACE(std::string(setups[s].name) + ": " + platform::U8(c.file));
            EXPECT_EQ(OleTools::IsFileTypeSupportedForOLE(c.file), c.ole);
            EXPECT_EQ(OleTools::IsPdfEditableWithAcrobat(c.file), c.acrobat);
        }
    }
}

// The functions differ in what they take. The first two want a bare extension in lower case, so
// "PDF", "DOC" and ".doc" are not recognised, while IsContentExtractable takes a file name and
// accepts "report.XLS".
TEST_F(OleToolsTest, NamesTheContentStreamOfEachType)
{
    EXPECT_EQ(OleTools::ContentStreamNameForExtension(u"pdf"), u"CONTENTS");
    for (auto e : {u"docx", u"xlsx", u"pptx"}) EXPECT_EQ(OleTools::ContentStreamNameForExtension(e), u"Package");
    // An empty name covers two situations: "doc" has no single content stream because the whole
    // storage is the document, and "rtf" has nothing that can be taken out.
    for (auto e : {u"doc", u"rtf", u"PDF", u""}) EXPECT_EQ(OleTools::ContentStreamNameForExtension(e), u"");
    EXPECT_TRUE(OleTools::IsLegacyOfficeExtension(u"doc"));
    EXPECT_FALSE(OleTools::IsLegacyOfficeExtension(u"DOC"));
    EXPECT_FALSE(OleTools::IsLegacyOfficeExtension(u".doc"));
    EXPECT_TRUE(OleTools::IsContentExtractable(u"report.XLS"));
    EXPECT_TRUE(OleTools::IsContentExtractable(u"report.pdf"));
    // Being editable through OLE is not enough to be extractable: a.rtf is supported with Office
    // 12.0 in the route test, but its content cannot be taken back out of a storage.
    EXPECT_FALSE(OleTools::IsContentExtractable(u"report.rtf"));
    EXPECT_FALSE(OleTools::IsContentExtractable(u"report.txt"));
}

// Returns void because the ASSERT macros need it. A failed assertion leaves only this helper, and
// the calling test goes on. The stream is released on return, so its name can be opened again.
void WriteStream(IStorage* storage, const char16_t* name, const std::string& bytes)
{
    ComPtr<IStream> stream;
    ASSERT_EQ(storage->CreateStream(name, kCreate, 0, 0, &stream), S_OK);
    ULONG written = 0;
    ASSERT_EQ(stream->Write(bytes.data(), static_cast<ULONG>(bytes.size()), &written), S_OK);
}

// Reads from the current position and does not rewind, so a second call on the same stream gives
// an empty string. A failed read ends the loop like the end of the stream; callers notice it by
// comparing the whole content.
std::string ReadAll(IStream* stream)
{
    std::string bytes;
    // Longer content is gathered over several passes: 9000 bytes need at least three, for example
    // 4096, 4096 and 808.
    char buffer[4096];
    ULONG got = 0;
    while (SUCCEEDED(stream->Read(buffer, sizeof buffer, &got)) && got) bytes.append(buffer, got);
    return bytes;
}

// An object's storage as a server leaves it: its "\1Ole" stream and the document.
ComPtr<IStorage> ObjectStorage(const char16_t* contentStream, const std::string& document)
{
    ComPtr<IStorage> storage;
    // Without a name the storage is put in a temporary file, and STGM_DELETEONRELEASE removes that
    // file with the last reference.
    EXPECT_EQ(StgCreateStorageEx(nullptr, kCreate | STGM_DELETEONRELEASE, STGFMT_STORAGE, 0, nullptr, nullptr,
                                 IID_IStorage, reinterpret_cast<void**>(&storage)),
              S_OK);
    // The hex escape ends at "O", which is no hex digit, so the name is character 1 followed by
    // "Ole". This extra stream means that extraction has to pick the document by name.
    WriteStream(storage.Get(), u"\x01Ole", std::string(20, '\0'));
    if (contentStream) WriteStream(storage.Get(), contentStream, document);
    return storage;
}

// Three outcomes are checked: a named stream is copied out, a type without one gives null, and a
// binary type gives the whole storage as a compound file.
TEST_F(OleToolsTest, TakesTheDocumentOutOfEachKindOfStorage)
{
    // The blank after \x04 matters: with "a" directly behind it, the escape would swallow the
    // letter. The same bytes are used for pdf, so extraction cannot depend on what the content
    // looks like.
    const std::string zip = "PK\x03\x04 a document";
    for (auto extension : {u"docx", u"xlsx", u"pptx", u"pdf"}) {
        SCOPED_TRACE(platform::U8(extension));
        // The temporary string behind c_str() lives until the end of this full expression, which
        // covers the call that uses the pointer.
        ComPtr<IStorage> storage = ObjectStorage(OleTools::ContentStreamNameForExtension(extension).c_str(), zip);
        ComPtr<IStream> content = OleTools::CopyContentStreamFromOLEIStorage(storage.Get(), extension);
        ASSERT_TRUE(content);
        EXPECT_EQ(ReadAll(content.Get()), zip);
    }
    for (auto extension : {u"rtf", u"txt", u""}) {
        ComPtr<IStorage> storage = ObjectStorage(u"CONTENTS", zip);
        // Null is expected although a CONTENTS stream is present: the extension decides, not what
        // the storage happens to hold.
        EXPECT_FALSE(OleTools::CopyContentStreamFromOLEIStorage(storage.Get(), extension));
    }
    // A binary document is the whole storage: what comes out is a compound file holding it.
    for (auto extension : {u"doc", u"xls", u"ppt"}) {
        SCOPED_TRACE(platform::U8(extension));
        // The stream is called "WordDocument" for xls and ppt as well, since the whole storage is
        // copied whatever its streams are named.
        ComPtr<IStorage> storage = ObjectStorage(u"WordDocument", std::string(9000, 'w'));
        ComPtr<IStream> content = OleTools::CopyContentStreamFromOLEIStorage(storage.Get(), extension);
        ASSERT_TRUE(content);
        std::string bytes = ReadAll(content.Get());
        std::filesystem::path file = root().path() / "back.doc";
        // The temporary ofstream closes at the end of the statement, so the bytes are on disk
        // before the file is opened as a storage. Each pass overwrites the same file, which works
        // because `back` and `word` are released when the pass ends.
        std::ofstream(file, std::ios::binary).write(bytes.data(), bytes.size());
        ComPtr<IStorage> back;
        ASSERT_EQ(StgOpenStorageEx(platform::U16(file.string()).c_str(), STGM_READ | STGM_SHARE_DENY_WRITE,
                                   STGFMT_STORAGE, 0, nullptr, nullptr, IID_IStorage, reinterpret_cast<void**>(&back)),
                  S_OK);
        ComPtr<IStream> word;
        ASSERT_EQ(back->OpenStream(u"WordDocument", nullptr, kRead, 0, &word), S_OK);
        EXPECT_EQ(ReadAll(word.Get()), std::string(9000, 'w'));
    }
    // No temporary compound file stays behind.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root().path())) {
        // rfind with position 0 is a prefix test: it gives 0 only for names that begin with "AHA".
        EXPECT_NE(entry.path().filename().string().rfind("AHA", 0), 0u) << entry.path();
    }
}

// The names in the user's temporary folder.
std::vector<std::string> TemporaryNames()
{
    // The folder is learned from a probe path. The probe is removed before the listing, so that it
    // does not show up in the result.
    const std::filesystem::path probe = platform::U8(KrBase::GetTempFilepath());
    std::filesystem::remove(probe);
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(probe.parent_path()))
        names.push_back(entry.path().filename().string());
    // Directory order is unspecified; sorting lets two listings be compared with ==.
    std::sort(names.begin(), names.end());
    return names;
}

TEST_F(OleToolsTest, AStreamHeldOpenComesFromACopyOfTheStorage)
{
    ComPtr<IStorage> storage = ObjectStorage(u"Package", "held");
    ComPtr<IStream> held;
    // While `held` lives, the exclusive open makes a second open of "Package" on this storage
    // fail, which is what forces the fallback. It must therefore stay in scope through the
    // extraction below.
    ASSERT_EQ(storage->OpenStream(u"Package", nullptr, STGM_READWRITE | STGM_SHARE_EXCLUSIVE, 0, &held), S_OK);
    // `used` is the storage that the stream was really opened from: the caller's own, or the copy
    // when the direct open failed.
    auto [used, stream] = OleTools::OpenStreamWithCopyFallback(storage.Get(), u"Package");
    ASSERT_TRUE(stream);
    EXPECT_NE(used.Get(), storage.Get());
    EXPECT_EQ(ReadAll(stream.Get()), "held");
    ComPtr<IStream> content = OleTools::CopyContentStreamFromOLEIStorage(storage.Get(), u"docx");
    ASSERT_TRUE(content);
    EXPECT_EQ(ReadAll(content.Get()), "held");

    // A file opened only for reading answers the same way, and is copied too.
    std::u16string path = platform::U16((root().path() / "read.stg").string());
    {
        // The block releases the exclusively opened file; otherwise the read-only open further
        // down would be refused.
        ComPtr<IStorage> file;
        ASSERT_EQ(StgCreateStorageEx(path.c_str(), kCreate, STGFMT_STORAGE, 0, nullptr, nullptr, IID_IStorage,
                                     reinterpret_cast<void**>(&file)),
                  S_OK);
        WriteStream(file.Get(), u"Package", "from file");
    }
    // `storage` and `used` stay alive to the end of the test, so whatever they keep in the
    // temporary folder is in both listings. Only the copy made in the next block can make a
    // difference.
    const std::vector<std::string> before = TemporaryNames();
    {
        ComPtr<IStorage> readOnly;
        ASSERT_EQ(StgOpenStorageEx(path.c_str(), STGM_READ | STGM_SHARE_DENY_WRITE, STGFMT_STORAGE, 0, nullptr, nullptr,
                                   IID_IStorage, reinterpret_cast<void**>(&readOnly)),
                  S_OK);
        auto [copy, fromFile] = OleTools::OpenStreamWithCopyFallback(readOnly.Get(), u"Package");
        ASSERT_TRUE(fromFile);
        EXPECT_NE(copy.Get(), readOnly.Get());
        EXPECT_EQ(ReadAll(fromFile.Get()), "from file");
    }
    // The copy goes when the caller releases it.
    EXPECT_EQ(TemporaryNames(), before);
}

// The two answers are independent: "docx" has no dot but is not legacy. "doc " is refused here,
// although the route test accepts "a.Doc ", so trimming happens before this check or not at all.
TEST_F(OleToolsTest, LegacyExtensionsAndDotlessTexts)
{
    const struct {
        const char16_t* text;
        bool legacy, noDot;
    } cases[] = {
        {u"doc", true, true},    {u"xls", true, true},   {u"ppt", true, true}, {u"DOC", false, true},
        {u".doc", false, false}, {u"docx", false, true}, {u"do", false, true}, {u"", false, true},
        {u"a.b", false, false},  {u"doc ", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(platform::U8(c.text));
        EXPECT_EQ(OleTools::IsLegacyOfficeExtension(c.text), c.legacy);
        EXPECT_EQ(OleTools::HasNoDot(c.text), c.noDot);
    }
}

TEST_F(OleToolsTest, AFailedDumpLeavesNoFile)
{
    ComPtr<IStorage> storage = ObjectStorage(u"WordDocument", "binary");
    const std::vector<std::string> before = TemporaryNames();
    // No storage to copy: the new file is made, then removed.
    EXPECT_EQ(OleTools::DumpIStorageToTemporaryFile(nullptr), u"");
    EXPECT_EQ(TemporaryNames(), before);
    // No temporary folder can be had: TMP names one where none can be made, and the platform's own,
    // which would serve in its place, is a file.
    const char* previous = std::getenv("TMP");
    // Copied because setenv may invalidate the pointer that getenv returned. Afterwards `previous`
    // only tells whether TMP was set at all, so that an unset variable is unset again rather than
    // left empty.
    const std::string saved = previous ? previous : "";
    std::filesystem::path cache;
    ASSERT_EQ(platform::GetPlatformFolder(platform::PlatformArea::Cache, &cache), static_cast<DWORD>(ERROR_SUCCESS));
    const std::filesystem::path own = cache / "tmp", aside = cache / "tmp.aside";
    const bool made = std::filesystem::exists(own);
    // An existing folder is moved aside so that a plain file can take its name; the folder's
    // content survives for the restore.
    if (made) std::filesystem::rename(own, aside);
    std::ofstream(own) << "not a folder";
    ::setenv("TMP", "/proc", 1);
    // EXPECT rather than ASSERT: a failure must not leave the test before TMP and the folder are
    // put back.
    EXPECT_EQ(OleTools::DumpIStorageToTemporaryFile(storage.Get()), u"");
    if (previous) {
        ::setenv("TMP", saved.c_str(), 1);
    } else {
        ::unsetenv("TMP");
    }
    std::filesystem::remove(own);
    if (made) std::filesystem::rename(aside, own);
    EXPECT_EQ(TemporaryNames(), before);
    // And the dump that works is a file of its own, which the caller removes.
    const std::u16string dump = OleTools::DumpIStorageToTemporaryFile(storage.Get());
    ASSERT_FALSE(dump.empty());
    // Compared for equality, so any right for group or others, or an execute bit, fails the test.
    EXPECT_EQ(std::filesystem::status(platform::U8(dump)).permissions(),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    std::filesystem::remove(platform::U8(dump));
}

// Covers a large stream and a nested storage, so a copy that took only the top level would fail on
// "Sub".
TEST_F(OleToolsTest, DumpsAStorageIntoAnEqualOneInMemory)
{
    ComPtr<IStorage> storage = ObjectStorage(u"Package", std::string(100000, 'z'));
    ComPtr<IStorage> sub;
    ASSERT_EQ(storage->CreateStorage(u"Sub", kCreate, 0, 0, &sub), S_OK);
    WriteStream(sub.Get(), u"Inner", "inner");
    // Released before the dump, because an element held open exclusively cannot be opened a second
    // time.
    sub.Reset();
    auto [bytes, memory] = OleTools::DumpIStorageToMemoryIStorage(storage.Get());
    ASSERT_TRUE(bytes && memory);
    ComPtr<IStream> package;
    ASSERT_EQ(memory->OpenStream(u"Package", nullptr, kRead, 0, &package), S_OK);
    EXPECT_EQ(ReadAll(package.Get()), std::string(100000, 'z'));
    ComPtr<IStorage> inner;
    ASSERT_EQ(memory->OpenStorage(u"Sub", nullptr, kRead, nullptr, 0, &inner), S_OK);
    ComPtr<IStream> innerStream;
    ASSERT_EQ(inner->OpenStream(u"Inner", nullptr, kRead, 0, &innerStream), S_OK);
    EXPECT_EQ(ReadAll(innerStream.Get()), "inner");

    auto failed = OleTools::DumpIStorageToMemoryIStorage(nullptr);
    // A failure leaves both halves of the pair empty, so a caller never gets bytes without a
    // storage or the reverse.
    EXPECT_FALSE(failed.first || failed.second);
}

}  // namespace

namespace {

// Used twice: for the server registered for doc and as the class written into a.doc, so that file
// and server agree.
constexpr CLSID kBinaryClass = platform::MakeGuid("{00020906-0000-0000-C000-000000000046}");
// Shared by the docx and pdf registrations, which differ in their stream names, "Package" and
// "CONTENTS".
constexpr CLSID kPackageClass = platform::MakeGuid("{F4754C9B-64F5-4B40-8AF4-679732AC0607}");

// A file that cannot be opened gives an empty string, not an error.
std::string FileBytes(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Each source file becomes an object with a storage, is read, saved and extracted again.
// Afterwards the compound file must be unchanged, which shows that the object worked on a storage
// of its own.
TEST_F(OleToolsTest, MakesObjectsFromFilesAndLeavesCompoundFilesUntouched)
{
    namespace ot = platform::ole::testing;
    ot::RegisterServer(u"docx", kPackageClass, u"Document", u"Package", u"OpusApp");
    ot::RegisterServer(u"pdf", kPackageClass, u"PDF Document", u"CONTENTS", u"PdfViewer");
    ot::RegisterServer(u"doc", kBinaryClass, u"Binary Document", u"", u"OpusApp");
    std::ofstream(root().path() / "a.docx", std::ios::binary) << "PK docx";
    std::ofstream(root().path() / "a.pdf", std::ios::binary) << "%PDF-1.4";
    std::filesystem::path doc = root().path() / "a.doc";
    {
        ComPtr<IStorage> file;
        ASSERT_EQ(StgCreateStorageEx(platform::U16(doc.string()).c_str(), kCreate, STGFMT_STORAGE, 0, nullptr, nullptr,
                                     IID_IStorage, reinterpret_cast<void**>(&file)),
                  S_OK);
        file->SetClass(kBinaryClass);
        WriteStream(file.Get(), u"WordDocument", "binary words");
    }
    const std::string docBefore = FileBytes(doc);
    // The time catches what the bytes cannot: a rewrite of the file with identical content.
    const auto docTime = std::filesystem::last_write_time(doc);

    struct Case {
        const char* file;
        const char16_t* stream;
        std::string bytes;
    } cases[] = {{"a.docx", u"Package", "PK docx"},
                 {"a.pdf", u"CONTENTS", "%PDF-1.4"},
                 {"a.doc", u"WordDocument", "binary words"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        auto [object, storage] =
            OleTools::NewOleObjectAndStorageFromFilePath(platform::U16((root().path() / c.file).string()), nullptr);
        ASSERT_TRUE(object && storage);
        ComPtr<IStream> stream;
        ASSERT_EQ(storage->OpenStream(c.stream, nullptr, kRead, 0, &stream), S_OK);
        EXPECT_EQ(ReadAll(stream.Get()), c.bytes);
        EXPECT_EQ(OleTools::GetOleObjectVerbs(object.Get()), (std::list<std::u16string>{u"&Edit", u"&Open"}));
        // What the object saves comes back through its storage.
        ComPtr<IPersistStorage> persist;
        ASSERT_EQ(object->QueryInterface(IID_IPersistStorage, reinterpret_cast<void**>(&persist)), S_OK);
        // The stream was opened exclusively, so it is let go before the object saves into the same
        // storage.
        stream.Reset();
        // TRUE says that the target is the storage the object was loaded from, which makes this a
        // plain save and not a save to another place.
        ASSERT_EQ(OleSave(persist.Get(), storage.Get(), TRUE), S_OK);
        ComPtr<IStream> content = OleTools::CopyContentStreamFromOLEIStorage(
            storage.Get(), OleTools::ExtensionFromFilename(platform::U16(c.file)));
        ASSERT_TRUE(content);
        // For a.doc the extracted content is an entire compound file, so it cannot equal the text
        // of its one stream.
        if (std::string(c.file) != "a.doc") {
            EXPECT_EQ(ReadAll(content.Get()), c.bytes);
        }
    }
    EXPECT_EQ(FileBytes(doc), docBefore);
    EXPECT_EQ(std::filesystem::last_write_time(doc), docTime);

    auto [none, noneStorage] =
        OleTools::NewOleObjectAndStorageFromFilePath(platform::U16((root().path() / "missing.rtf").string()), nullptr);
    EXPECT_FALSE(none);
}

}  // namespace
