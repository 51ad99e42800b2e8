// The context-menu library as the shim uses it: loaded by name, its exports called with the
// file manager's data object, menu and command ids; and the icon of PDF containers.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "baselib/KrBase.h"
#include "krpdffixtures.h"
#include "platform/com_object.h"
#include "platform/com_ptr.h"
#include "platform/core_testroot_gtest.h"
#include "platform/kernel.h"
#include "platform/ole.h"
#include "platform/registry.h"
#include "platform/shell.h"
#include "platform/ui.h"
#include "platform/ui_driver.h"
#include "shell/KrContextMenuImpl.h"
#include "shell/compound_fixture.h"

namespace {

namespace fs = std::filesystem;
using platform::com::ComPtr;

// SetUp registers this path as filer2Path; the launch tests expect it both as the started file and
// as the first argument.
const std::u16string kFiler2 = u"/opt/Orvanta/KrFiler2";
// The DWORD values LeafvaneFeature and LeafvaneReaderFeature under this key decide between the
// full and the reader-only menu.
constexpr char16_t kComponents[] = u"SOFTWARE\\Orvanta\\InstalledComponents";

// The folder comes from the running test program, not from the working folder, so the tests find
// the library wherever they are started.
fs::path Beside(const char* name)
{
    return fs::read_symlink("/proc/self/exe").parent_path() / name;
}

// The selection the file manager hands over: its files as CF_HDROP, or nothing at all.
class Selection : public platform::com::Object<Selection, IDataObject> {
public:
    // An empty `paths` still offers CF_HDROP, with a list of no files; `offersFiles` false refuses
    // the format itself. The tests need both ways to fail.
    static ComPtr<IDataObject> Of(std::vector<std::u16string> paths, bool offersFiles = true)
    {
        ComPtr<IDataObject> data;
        Object::CreateInstance(nullptr, IID_IDataObject, reinterpret_cast<void**>(&data));
        // CreateInstance hands out only the interface, so it is cast back to fill the private
        // fields. `self` borrows the reference that `data` holds.
        auto* self = static_cast<Selection*>(data.Get());
        self->paths_ = std::move(paths);
        self->offersFiles_ = offersFiles;
        return data;
    }
    STDMETHODIMP GetData(FORMATETC* format, STGMEDIUM* medium) override
    {
        // `tymed` is a bit mask of the media the caller accepts, hence the test with "&" and not
        // for equality.
        if (!offersFiles_ || !format || format->cfFormat != CF_HDROP || !(format->tymed & TYMED_HGLOBAL)) {
            return DV_E_FORMATETC;
        }
        medium->tymed = TYMED_HGLOBAL;
        medium->hGlobal = platform::CreateFileDropList(paths_);
        // A null pUnkForRelease makes the receiver the owner of the memory, to be freed with
        // ReleaseStgMedium. Each call therefore builds a new list.
        medium->pUnkForRelease = nullptr;
        return medium->hGlobal ? S_OK : E_OUTOFMEMORY;
    }
    STDMETHODIMP GetDataHere(FORMATETC*, STGMEDIUM*) override { return E_NOTIMPL; }
    // The library cannot ask in advance whether files are offered; fnInitialize has to manage with
    // GetData alone.
    STDMETHODIMP QueryGetData(FORMATETC*) override { return E_NOTIMPL; }
    STDMETHODIMP GetCanonicalFormatEtc(FORMATETC*, FORMATETC*) override { return E_NOTIMPL; }
    STDMETHODIMP SetData(FORMATETC*, STGMEDIUM*, BOOL) override { return E_NOTIMPL; }
    STDMETHODIMP EnumFormatEtc(DWORD, IEnumFORMATETC**) override { return E_NOTIMPL; }
    STDMETHODIMP DAdvise(FORMATETC*, DWORD, IAdviseSink*, DWORD*) override { return E_NOTIMPL; }
    STDMETHODIMP DUnadvise(DWORD) override { return E_NOTIMPL; }
    STDMETHODIMP EnumDAdvise(IEnumSTATDATA**) override { return E_NOTIMPL; }

private:
    std::vector<std::u16string> paths_;
    bool offersFiles_ = true;
};

// Owns one popup menu for a scope. DestroyMenu also destroys attached submenus, so handles from
// GetSubMenu must not be used after it.
struct Menu {
    HMENU handle = CreatePopupMenu();
    ~Menu() { DestroyMenu(handle); }
};

// Each test gets its own platform root, with its own registry and files, and loads the library by
// name as the shim does. The exports are called in the shell's order: initialize with a selection,
// query to fill a menu, then commandString or invoke with offsets from the first id.
class ContextMenuTest : public platform::testing::PlatformRootTest {
protected:
    void SetUp() override
    {
        PlatformRootTest::SetUp();
        // Starts are recorded in the journal, where the tests read the file and the argument
        // vector back.
        platform::SetLaunchJournalMode(platform::LaunchJournalMode::All);
        KrBase::SetMachineRegistryString(u"Software\\Orvanta", u"filer2Path", kFiler2);
        library_ = LoadLibraryW(KrBase::WStringFromUTF8(Beside("KrContextMenuImpl.so").string()).c_str());
        // A failure here skips the test body, but TearDown still runs; that is why it checks
        // library_ for null.
        ASSERT_NE(library_, nullptr);
        initialize = Export<shell::FnInitialize>("fnInitialize");
        query = Export<shell::FnQueryContextMenu>("fnQueryContextMenu");
        commandString = Export<shell::FnGetCommandString>("fnGetCommandString");
        invoke = Export<shell::FnInvokeCommand>("fnInvokeCommand");
        menuMsg2 = Export<shell::FnHandleMenuMsg2>("fnHandleMenuMsg2");
        iconLocation = Export<shell::FnGetIconLocation>("fnGetIconLocation");
    }
    void TearDown() override
    {
        // The library goes first, while the platform root it worked with still exists.
        if (library_) FreeLibrary(library_);
        platform::ClearLaunchJournalModeSetting();
        // A scripted driver can hold a rule that refers to locals of the finished test, so it must
        // not stay for the next one.
        platform::ui::SetDriver(nullptr);
        PlatformRootTest::TearDown();
    }
    template <class F>
    F Export(const char* name)
    {
        // ASSERT cannot be used in a function that returns a value, so a missing export is
        // reported by name and null is returned.
        auto f = reinterpret_cast<F>(GetProcAddress(library_, name));
        EXPECT_NE(f, nullptr) << name;
        return f;
    }

    std::u16string Put(const std::string& name, const std::string& bytes)
    {
        const fs::path path = root().path() / name;
        // The temporary stream is closed at the end of this statement, so the bytes are in the
        // file before its path is handed out. An existing file of that name is overwritten.
        std::ofstream(path, std::ios::binary) << bytes;
        return KrBase::WStringFromUTF8(path.string());
    }
    // A compound file with an "EncryptedPackage" stream of these bytes, or without the stream.
    std::u16string Compound(const std::string& name, const char* package)
    {
        // The length comes from strlen, so package bytes must not contain a NUL. Null means no
        // stream at all, which differs from an empty one.
        return shelltest::WriteCompoundFile(root().path() / name, package, package ? std::strlen(package) : 0);
    }
    std::u16string Container(const std::string& name, const std::string& inner)
    {
        // The marker line with the inner extension stands before the PDF header: "doc" gives
        // "%Orvanta:1.0:doc", a line end, then "%PDF-1.4".
        return Put(name, "%Orvanta:1.0:" + inner + "\r\n%PDF-1.4\r\n");
    }

    // The entries the menu for these files offers, as the file manager's menu shows them.
    std::vector<platform::ui::MenuItemView> Entries(const std::vector<std::u16string>& paths)
    {
        // The ComPtr is a temporary that ends with this statement, so whatever the query below
        // needs must have been taken or kept during initialize.
        EXPECT_EQ(initialize(nullptr, Selection::Of(paths).Get(), nullptr), S_OK);
        Menu menu;
        const HRESULT hr = query(menu.handle, 0, 100, 200, CMF_NORMAL);
        const auto items = platform::ui::MenuItems(menu.handle);
        // On success the code part of the result is the number of ids claimed; 0 means nothing was
        // offered, and then the menu must be untouched.
        if (HRESULT_CODE(hr) == 0) {
            EXPECT_TRUE(items.empty());
            return {};
        }
        // The library adds a separator, the submenu item and another separator. In a menu that was
        // empty, the submenu is therefore at position 1.
        EXPECT_EQ(items.size(), 3u);
        // EXPECT does not stop the function, so the size is tested again before position 1 is
        // used.
        return items.size() == 3 ? platform::ui::MenuItems(GetSubMenu(menu.handle, 1))
                                 : std::vector<platform::ui::MenuItemView>{};
    }
    static std::vector<std::u16string> Texts(const std::vector<platform::ui::MenuItemView>& items)
    {
        std::vector<std::u16string> out;
        // Separators have no text to compare; "-" stands for them, so the expected lists also fix
        // where they are.
        for (const auto& i : items) out.push_back(i.separator ? u"-" : i.text);
        return out;
    }

    // These point into the loaded library and are valid only until TearDown frees it.
    shell::FnInitialize initialize = nullptr;
    shell::FnQueryContextMenu query = nullptr;
    shell::FnGetCommandString commandString = nullptr;
    shell::FnInvokeCommand invoke = nullptr;
    shell::FnHandleMenuMsg2 menuMsg2 = nullptr;
    shell::FnGetIconLocation iconLocation = nullptr;

private:
    HMODULE library_ = nullptr;
};

void InstallOffice(const std::u16string& application)
{
    // Only the registry value is written and no program is put at that path, so the menu has to go
    // by the registration.
    KrBase::SetMachineRegistryString(u"Software\\Microsoft\\Office\\11.0\\" + application + u"\\InstallRoot", u"Path",
                                     u"/opt/office11/");
}
void InstallAdobe(const std::u16string& product)
{
    KrBase::SetMachineRegistryString(u"Software\\Adobe\\" + product + u"\\9.0\\InstallPath", u"", u"/opt/adobe/");
}

// The order is the order in the menu, and the separator counts as an entry with an offset: here
// "Help" has offset 4.
const std::vector<std::u16string> kEncrypt{u"Encrypt", u"Encrypt and email...", u"Encrypt and set access list...", u"-",
                                           u"Help"};
const std::vector<std::u16string> kDecrypt{u"Open/Save decrypted copy", u"Remove encryption", u"Manage access list...",
                                           u"-", u"Help"};
// A reader-only installation can view the access list but not manage it, and has no entry to
// remove the encryption. That leaves four entries instead of five.
const std::vector<std::u16string> kDecryptReader{u"Open/Save decrypted copy", u"View access list...", u"-", u"Help"};

std::vector<std::u16string> OpenIn(const char16_t* application, bool readerOnly)
{
    std::vector<std::u16string> out;
    // Null stands for a container of a PDF, which Acrobat alone opens: OpenIn(nullptr, true) is
    // Acrobat, "View access list...", the separator and "Help".
    if (application) out.push_back(application);
    out.push_back(u"Open in Adobe Acrobat");
    if (readerOnly) {
        out.insert(out.end(), {u"View access list...", u"-", u"Help"});
    } else {
        out.insert(out.end(), {u"Remove encryption", u"Manage access list...", u"-", u"Help"});
    }
    return out;
}

// Every kind of selection, in a full and a reader-only installation, with the Office applications
// and PDF products installed or not.
TEST_F(ContextMenuTest, EntriesFollowTheKindOfTheSelectedFile)
{
    const std::u16string folder = KrBase::WStringFromUTF8((root().path() / "folder").string());
    fs::create_directory(root().path() / "folder");
    const std::u16string target = Put("target.txt", "text");
    // The link has the extension of a protected file and points to an ordinary one. It must get no
    // menu, so being a link counts before the name.
    const std::u16string link = KrBase::WStringFromUTF8((root().path() / "link.wpx").string());
    fs::create_symlink(root().path() / "target.txt", root().path() / "link.wpx");

    struct Case {
        const char* name;
        std::u16string path;
        bool applications;  // Word, Excel, PowerPoint and Acrobat Reader installed
        std::vector<std::u16string> full;
        std::vector<std::u16string> reader;
    };
    // The files are written while this list is built, once for both installations. Of the packages
    // only the one starting with "ICE0" counts as encrypted; "ICE1" and the three bytes "ICE" do
    // not. Letter case matters differently in two places: "REPORT.WPX" is a protected file like
    // "report.wpx", while an inner "DOC" is not taken for "doc" and gets the plain decrypt
    // entries.
    const std::vector<Case> cases{
        {"other file", target, true, kEncrypt, {u"Help"}},
        {"docx package", Put("plain.docx", "PK\3\4 a package"), true, kEncrypt, {u"Help"}},
        {"docx compound without package", Compound("unmarked.docx", nullptr), true, kEncrypt, {u"Help"}},
        {"docx compound, other marker", Compound("other.docx", "ICE1rest"), true, kEncrypt, {u"Help"}},
        {"docx compound, short package", Compound("short.docx", "ICE"), true, kEncrypt, {u"Help"}},
        {"protected file", Put("report.wpx", "protected"), true, kDecrypt, kDecryptReader},
        {"protected file in capitals", Put("REPORT.WPX", "protected"), true, kDecrypt, kDecryptReader},
        {"container of another type", Container("other.pdf", "zip"), true, kDecrypt, kDecryptReader},
        {"container without inner extension", Container("none.pdf", ""), true, kDecrypt, kDecryptReader},
        {"container of a pdf", Container("pdf.pdf", "pdf"), true, OpenIn(nullptr, false), OpenIn(nullptr, true)},
        {"container of a pdf, no reader", Container("pdf2.pdf", "pdf"), false, kDecrypt, kDecryptReader},
        {"container of a doc", Container("doc.pdf", "doc"), true, OpenIn(u"Open in Microsoft Word", false),
         OpenIn(u"Open in Microsoft Word", true)},
        {"container of a doc, no Word", Container("doc2.pdf", "doc"), false, kDecrypt, kDecryptReader},
        {"container of a DOC in capitals", Container("doc3.pdf", "DOC"), true, kDecrypt, kDecryptReader},
        {"container of an xls", Container("xls.pdf", "xls"), true, OpenIn(u"Open in Microsoft Excel", false),
         OpenIn(u"Open in Microsoft Excel", true)},
        {"container of a ppt", Container("ppt.pdf", "ppt"), true, OpenIn(u"Open in Microsoft PowerPoint", false),
         OpenIn(u"Open in Microsoft PowerPoint", true)},
        {"encrypted Office document",
         Compound("secret.docx", "ICE0rest"),
         true,
         {u"Open in Microsoft Office 2007", u"-", u"Help"},
         {u"Open in Microsoft Office 2007", u"-", u"Help"}},
        {"folder", folder, true, {}, {}},
        {"symbolic link", link, true, {}, {}},
    };
    for (const bool readerOnly : {false, true}) {
        // The reader value is 1 in both rounds, so LeafvaneFeature alone decides: 1 gives the full
        // menu even with the reader present, 0 the reader-only one.
        KrBase::SetMachineRegistryDword(kComponents, u"LeafvaneFeature", readerOnly ? 0 : 1);
        KrBase::SetMachineRegistryDword(kComponents, u"LeafvaneReaderFeature", 1);
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << c.name << (readerOnly ? ", reader only" : ""));
            // Every case starts without any application; otherwise "container of a pdf, no reader"
            // would still see the registrations of the case before it.
            KrBase::DeleteMachineRegistryKeyTree(u"Software\\Microsoft", u"Office");
            KrBase::DeleteMachineRegistryKeyTree(u"Software", u"Adobe");
            if (c.applications) {
                for (const char16_t* a : {u"Word", u"Excel", u"PowerPoint"}) InstallOffice(a);
                InstallAdobe(u"Acrobat Reader");
            }
            // The library was loaded before any of these values were written, so the test also
            // requires that they are read per menu and not once at load.
            EXPECT_EQ(Texts(Entries({c.path})), readerOnly ? c.reader : c.full);
        }
    }
}

// The menu of a .wpx file in a full installation: its ids, the submenu item's offset and the code.
TEST_F(ContextMenuTest, MenuTakesItsIdsOnlyWhenTheRangeHoldsThem)
{
    const std::u16string wpx = Put("report.wpx", "protected");
    ASSERT_EQ(initialize(nullptr, Selection::Of({wpx}).Get(), nullptr), S_OK);
    struct Case {
        UINT count;  // command ids the shell offers
        bool offered;
    };
    // Five entries, the submenu item after a gap, eight ids claimed.
    for (const Case& c : {Case{3, false}, Case{4, false}, Case{7, false}, Case{8, true}, Case{100, true}}) {
        SCOPED_TRACE(c.count);
        Menu menu;
        // An item already in the menu shows that insertion starts at the given index 1 and that a
        // refused query leaves the menu as it was.
        AppendMenuW(menu.handle, MF_STRING, 1, u"Open");
        // The last id is inclusive: a count of 8 gives the range 10 to 17, just enough; a count of
        // 7 ends at 16 and is refused.
        const HRESULT hr = query(menu.handle, 1, 10, 10 + c.count - 1, CMF_NORMAL);
        EXPECT_TRUE(SUCCEEDED(hr));
        const auto items = platform::ui::MenuItems(menu.handle);
        if (!c.offered) {
            // A range that is too small is no error: the call succeeds and claims 0 ids.
            EXPECT_EQ(HRESULT_CODE(hr), 0);
            EXPECT_EQ(items.size(), 1u);
            continue;
        }
        // The result is the highest offset claimed plus one, not the number of items. The shell
        // uses it to place the ids of the next extension.
        EXPECT_EQ(HRESULT_CODE(hr), 8);
        ASSERT_EQ(items.size(), 4u);
        EXPECT_TRUE(items[1].separator);
        EXPECT_TRUE(items[2].popup);
        EXPECT_EQ(items[2].text, u"Orvanta Leafvane");
        // The entries take offsets 0 to 4 and offset 5 stays free, so the submenu item has offset
        // 6, id 16.
        EXPECT_EQ(items[2].id, 10u + 6);
        EXPECT_TRUE(items[3].separator);
        const auto entries = platform::ui::MenuItems(GetSubMenu(menu.handle, 2));
        ASSERT_EQ(entries.size(), 5u);
        EXPECT_TRUE(entries[3].separator);
        EXPECT_TRUE(entries[0].isDefault);
        EXPECT_EQ(entries[0].id, 10u);
        // The separator at position 3 uses up offset 3, so "Help" is 10 + 4 = 14. Entry positions
        // and command offsets stay equal this way.
        EXPECT_EQ(entries[4].id, 14u);
    }
    // The shell asks for verbs only, or for the default only.
    for (const UINT flags : {CMF_DEFAULTONLY, CMF_VERBSONLY}) {
        Menu menu;
        // S_OK has code 0, so no ids are claimed, although the range would be large enough.
        EXPECT_EQ(query(menu.handle, 0, 10, 100, flags), S_OK);
        EXPECT_TRUE(platform::ui::MenuItems(menu.handle).empty());
    }
    // The reader-only caption.
    KrBase::SetMachineRegistryDword(kComponents, u"LeafvaneReaderFeature", 1);
    // With neither component value set the menu above was the full one; the reader value alone now
    // switches to the reader's, without a new initialize.
    Menu menu;
    // The reader's menu for this file has four entries instead of five, so it claims one id less.
    EXPECT_EQ(HRESULT_CODE(query(menu.handle, 0, 10, 100, CMF_NORMAL)), 7);
    // This menu started empty: position 0 is the separator and position 1 the submenu item.
    EXPECT_EQ(platform::ui::MenuItems(menu.handle)[1].text, u"Orvanta Leafvane Reader");
}

TEST_F(ContextMenuTest, TwoFilesOrABadSelectionOfferNothing)
{
    const std::u16string wpx = Put("report.wpx", "protected");
    const std::u16string txt = Put("notes.txt", "text");
    // One valid file first, so that the library holds a selection that the next call has to
    // replace.
    EXPECT_EQ(Texts(Entries({wpx})), kDecrypt);
    // Right after one file, two files clear what the first left.
    EXPECT_TRUE(Entries({wpx, txt}).empty());
    // Three different failures: a file list without files, a data object that refuses CF_HDROP,
    // and no data object. Two files are not among them: initialize accepts those and only the menu
    // stays empty.
    EXPECT_EQ(initialize(nullptr, Selection::Of({}).Get(), nullptr), E_INVALIDARG);
    EXPECT_EQ(initialize(nullptr, Selection::Of({wpx}, false).Get(), nullptr), E_INVALIDARG);
    EXPECT_EQ(initialize(nullptr, nullptr, nullptr), E_INVALIDARG);
}

TEST_F(ContextMenuTest, HelpTextsAndVerbs)
{
    ASSERT_EQ(initialize(nullptr, Selection::Of({Put("notes.txt", "text")}).Get(), nullptr), S_OK);
    Menu menu;
    // The text file gets the five encrypt entries and thus eight ids; the offsets below refer to
    // this menu.
    ASSERT_EQ(HRESULT_CODE(query(menu.handle, 0, 10, 100, CMF_NORMAL)), 8);
    struct Case {
        UINT offset;
        const char* text;  // null: E_INVALIDARG
    };
    // Offset 6 is the submenu item itself. Of the refused ones, 3 is the separator, 5 the unused
    // offset before the submenu item, and 40 lies beyond the eight claimed ids.
    for (const Case& c : {Case{0, "Encrypt file(s) to self using Orvanta Leafvane"},
                          Case{1, "Encrypt file(s) to others using Orvanta Leafvane"},
                          Case{4, "Decrypt file(s) using Orvanta Leafvane"}, Case{6, "Orvanta Leafvane Context Menu"},
                          Case{3, nullptr}, Case{5, nullptr}, Case{40, nullptr}}) {
        SCOPED_TRACE(c.offset);
        char narrow[64] = {};
        const HRESULT a = commandString(c.offset, GCS_HELPTEXTA, nullptr, narrow, sizeof narrow);
        WCHAR wide[64] = {};
        // The size counts characters, not bytes: `wide` holds 64 of them, so sizeof would claim
        // more room than there is. The cast is needed because the interface has one LPSTR
        // parameter for both widths.
        const HRESULT w = commandString(c.offset, GCS_HELPTEXTW, nullptr, reinterpret_cast<LPSTR>(wide), 64);
        if (!c.text) {
            EXPECT_EQ(a, E_INVALIDARG);
            EXPECT_EQ(w, E_INVALIDARG);
            continue;
        }
        EXPECT_EQ(a, S_OK);
        EXPECT_STREQ(narrow, c.text);
        EXPECT_EQ(w, S_OK);
        EXPECT_EQ(std::u16string(wide), KrBase::WStringFromUTF8(c.text));
    }
    // Cut to the caller's buffer; verb and validate requests are not served.
    char small[8] = {};
    // Eight characters leave room for seven and the NUL, so "Orvanta Leafvane Context Menu" ends
    // after the first word. Cutting still counts as success.
    EXPECT_EQ(commandString(6, GCS_HELPTEXTA, nullptr, small, sizeof small), S_OK);
    EXPECT_STREQ(small, "Orvanta");
    for (const UINT type : {GCS_VERBA, GCS_VERBW, GCS_VALIDATEA, GCS_VALIDATEW}) {
        char buffer[64] = {};
        EXPECT_EQ(commandString(0, type, nullptr, buffer, sizeof buffer), E_INVALIDARG) << type;
    }
}

// The first entry of a protected file starts KrFiler2 from filer2Path with the verb and the path,
// one argument however many blanks and quotes it holds.
TEST_F(ContextMenuTest, InvokingStartsKrFiler2WithAnArgumentVector)
{
    // Blanks and quotes in the name would split or change the argument if the command were put
    // together as one line of text.
    const std::u16string wpx = Put("my \"quarterly\" report.wpx", "protected");
    ASSERT_EQ(initialize(nullptr, Selection::Of({wpx}).Get(), nullptr), S_OK);
    Menu menu;
    ASSERT_EQ(HRESULT_CODE(query(menu.handle, 0, 10, 100, CMF_NORMAL)), 8);
    // Emptied here so that the count below covers only the two calls that follow.
    platform::ClearLaunchJournal();
    CMINVOKECOMMANDINFO info{};
    info.cbSize = sizeof info;
    // A command is passed as its offset in the pointer's low word with the rest zero, so offset 0,
    // the first entry, is a null pointer and not a missing verb.
    info.lpVerb = reinterpret_cast<LPCSTR>(static_cast<ULONG_PTR>(0));
    EXPECT_EQ(invoke(&info), S_OK);
    // Offset 2 is "Manage access list..."; the selection is still there after the first invoke.
    info.lpVerb = reinterpret_cast<LPCSTR>(static_cast<ULONG_PTR>(2));
    EXPECT_EQ(invoke(&info), S_OK);
    const auto launches = platform::ReadLaunchJournal();
    ASSERT_EQ(launches.size(), 2u);
    EXPECT_EQ(launches[0].file, kFiler2);
    // The path arrives as one element, unchanged and without added quotes.
    EXPECT_EQ(launches[0].argv, (std::vector<std::u16string>{kFiler2, u"open", wpx}));
    EXPECT_EQ(launches[1].argv, (std::vector<std::u16string>{kFiler2, u"modifyleafvane", wpx}));
    // A verb given as text is refused.
    info.lpVerb = "open";
    // This is a real address with bits above the low word, which is how a text is told from an
    // offset.
    EXPECT_EQ(invoke(&info), E_INVALIDARG);
    EXPECT_EQ(platform::ReadLaunchJournal().size(), 2u);
    // Without filer2Path, the KrFiler2 beside this library, never one of the working folder or PATH.
    HKEY key = nullptr;
    // Only the value is removed and the key stays. The library is not loaded again, so the path
    // has to be looked up at each invoke.
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Orvanta", 0, KEY_WRITE, &key), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteValueW(key, u"filer2Path"), ERROR_SUCCESS);
    RegCloseKey(key);
    platform::ClearLaunchJournal();
    info.lpVerb = reinterpret_cast<LPCSTR>(static_cast<ULONG_PTR>(0));
    EXPECT_EQ(invoke(&info), S_OK);
    // The library is loaded from the test program's folder, so "beside the library" and "beside
    // the test" are the same place.
    const std::u16string beside = KrBase::WStringFromUTF8(Beside("KrFiler2").string());
    ASSERT_EQ(platform::ReadLaunchJournal().size(), 1u);
    EXPECT_EQ(platform::ReadLaunchJournal()[0].argv, (std::vector<std::u16string>{beside, u"open", wpx}));
}

// A KrFiler2 that cannot be started: the system's text in an error box, and still S_OK.
TEST_F(ContextMenuTest, FailedStartShowsTheSystemTextAndSucceeds)
{
    // The journal would record the start instead of letting it fail, so it is switched off here.
    platform::SetLaunchJournalMode(platform::LaunchJournalMode::Off);
    // The folder "missing" does not exist either, which is why the error expected below is "path
    // not found" and not "file not found".
    KrBase::SetMachineRegistryString(u"Software\\Orvanta", u"filer2Path",
                                     KrBase::WStringFromUTF8((root().path() / "missing" / "KrFiler2").string()));
    auto driver = std::make_shared<platform::ui::ScriptedDriver>();
    std::u16string shown;
    // The rule answers the box with OK, as no user is there to close it. It keeps the text first,
    // since the window is gone after the press. `shown` is captured by reference and must outlive
    // the invoke.
    driver->Rule(platform::ui::Match::MessageBox(), [&](const platform::ui::WindowView& v) {
        shown = v.Control(MESSAGEBOX_TEXT_ID) ? v.Control(MESSAGEBOX_TEXT_ID)->text : u"";
        platform::ui::PressId(v.hwnd, IDOK);
    });
    platform::ui::SetDriver(driver);
    ASSERT_EQ(initialize(nullptr, Selection::Of({Put("report.wpx", "protected")}).Get(), nullptr), S_OK);
    Menu menu;
    ASSERT_EQ(HRESULT_CODE(query(menu.handle, 0, 10, 100, CMF_NORMAL)), 8);
    CMINVOKECOMMANDINFO info{};
    info.cbSize = sizeof info;
    EXPECT_EQ(invoke(&info), S_OK);
    // `shown` starts empty and is set only by the rule, so a box that never appeared fails here as
    // well.
    EXPECT_EQ(shown, KrBase::SystemErrorMessage(ERROR_PATH_NOT_FOUND));
}

// No selection is handed over first: measuring and drawing must work without one.
TEST_F(ContextMenuTest, OwnerDrawnItemsAreMeasuredAndDrawn)
{
    // The item comes in 30 wide and 10 high and must leave 32 wide and 16 high.
    MEASUREITEMSTRUCT measure{ODT_MENU, 0, 10, 30, 10, 0};
    // Neither 0 nor 1 is expected to be left over from 7, so the checks show that the library
    // wrote the result itself.
    LRESULT result = 7;
    EXPECT_EQ(menuMsg2(WM_MEASUREITEM, 0, reinterpret_cast<LPARAM>(&measure), &result), S_OK);
    EXPECT_EQ(result, 1);
    EXPECT_EQ(measure.itemWidth, 32u);
    EXPECT_EQ(measure.itemHeight, 16u);
    DRAWITEMSTRUCT draw{};
    draw.CtlType = ODT_MENU;
    result = 7;
    EXPECT_EQ(menuMsg2(WM_DRAWITEM, 0, reinterpret_cast<LPARAM>(&draw), &result), S_OK);
    EXPECT_EQ(result, 1);
    // A message that is not for owner-drawn items also returns S_OK; only the result of 0 tells
    // that it was not handled.
    EXPECT_EQ(menuMsg2(WM_COMMAND, 0, 0, &result), S_OK);
    EXPECT_EQ(result, 0);
    // The result pointer is optional, and a null one must not be written through.
    EXPECT_EQ(menuMsg2(WM_MEASUREITEM, 0, reinterpret_cast<LPARAM>(&measure), nullptr), S_OK);
}

// The icon of a PDF: the inner type's for a container, the registered PDF icon for a plain one,
// the generic shell icon when no lookup answers.
TEST_F(ContextMenuTest, IconOfAContainerIsTheIconOfItsInnerType)
{
    ::setenv("SystemRoot", "/opt/windows", 1);
    // The lookup takes two steps, from the extension to its ProgID and from the ProgID to its
    // DefaultIcon, so both keys are written.
    const auto type = [](const std::u16string& extension, const std::u16string& progId, const std::u16string& icon) {
        KrBase::SetMachineRegistryString(u"Software\\Classes\\." + extension, u"", progId);
        KrBase::SetMachineRegistryString(u"Software\\Classes\\" + progId + u"\\DefaultIcon", u"", icon);
    };
    // One value covers variable expansion, trimming and the sign: it must come out as
    // "/opt/windows/reader.exe" and -154.
    type(u"pdf", u"Reader.Document", u"%SystemRoot%/reader.exe, -154 ");
    type(u"docx", u"Word.Document.12", u"/opt/office/wordicon.exe,13");
    KrBase::SetMachineRegistryString(u"Software\\Classes\\.xls", u"", u"Excel.Sheet.8");  // no icon registered
    // The separators are mixed because the expansion only replaces %SystemRoot% and leaves the
    // backslashes after it as they are.
    const std::u16string generic = u"/opt/windows\\system32\\shell32.dll";
    struct Case {
        const char* name;
        std::u16string path;
        std::u16string file;
        int index;
    };
    for (const Case& c : std::vector<Case>{
             {"plain PDF", Put("plain.pdf", krpdf::Cover()), u"/opt/windows/reader.exe", -154},
             {"container of a docx", Container("word.pdf", "docx"), u"/opt/office/wordicon.exe", 13},
             {"failed lookup", Container("sheet.pdf", "xls"), generic, 0},
             {"no inner extension", Container("none.pdf", ""), generic, 0},
             {"before any load", u"", u"/opt/windows/reader.exe", -154},
         }) {
        SCOPED_TRACE(c.name);
        WCHAR file[260] = {};
        // Index and flags start at 99, a value no case expects, so an output left unwritten is
        // noticed.
        int index = 99;
        UINT flags = 99;
        // The empty path of the last case is passed as null; it is no container, so the PDF icon
        // is looked up.
        EXPECT_EQ(iconLocation(0, file, 260, &index, &flags, c.path.empty() ? nullptr : c.path.c_str()), S_OK);
        EXPECT_EQ(std::u16string(file), c.file);
        EXPECT_EQ(index, c.index);
        EXPECT_EQ(flags, static_cast<UINT>(GIL_DONTCACHE));
    }
    // A PDF icon that cannot be found is the generic one too; a short buffer is cut.
    KrBase::DeleteMachineRegistryKeyTree(u"Software\\Classes", u"Reader.Document");
    // Room for seven characters and the NUL: the generic location is cut to "/opt/wi", and the
    // call still returns S_OK.
    WCHAR file[8] = {};
    // The index starts at 5 to show that the fallback sets it to 0.
    int index = 5;
    UINT flags = 0;
    EXPECT_EQ(iconLocation(0, file, 8, &index, &flags, Put("plain2.pdf", krpdf::Cover()).c_str()), S_OK);
    EXPECT_EQ(std::u16string(file), generic.substr(0, 7));
    EXPECT_EQ(index, 0);
    ::unsetenv("SystemRoot");
}

// The shell asks again for every file it shows, and nothing is kept between its requests: each answer
// follows the registry as it stands then, the environment and the platform root.
TEST_F(ContextMenuTest, IconFollowsEveryChangeOfTheRegistry)
{
    // File and index are joined as "file,index", so that one comparison covers both.
    const auto icon = [&](const std::u16string& path) {
        WCHAR file[260] = {};
        int index = 99;
        UINT flags = 0;
        EXPECT_EQ(iconLocation(0, file, 260, &index, &flags, path.c_str()), S_OK);
        return std::u16string(file) + u"," + KrBase::WStringFromUTF8(std::to_string(index));
    };
    // Changes only the icon of the ProgID; the extension .pdf is tied to Reader.Document once,
    // below.
    const auto pdfIcon = [](const std::u16string& location) {
        KrBase::SetMachineRegistryString(u"Software\\Classes\\Reader.Document\\DefaultIcon", u"", location);
    };
    ::setenv("SystemRoot", "/opt/windows", 1);
    const std::u16string generic = u"/opt/windows\\system32\\shell32.dll,0";
    const std::u16string plain = Put("plain.pdf", krpdf::Cover());
    // The inner extension is in capitals on purpose: fnGetIconLocation lowers it before the
    // lookup, so it has to match the key ".docx".
    const std::u16string word = Container("word.pdf", "DOCX");
    KrBase::SetMachineRegistryString(u"Software\\Classes\\.pdf", u"", u"Reader.Document");
    pdfIcon(u"/opt/a.exe,1");
    EXPECT_EQ(icon(plain), u"/opt/a.exe,1");
    EXPECT_EQ(icon(plain), u"/opt/a.exe,1");
    pdfIcon(u"/opt/b.exe,2");
    // The same file was asked for twice just before, so an answer kept from then would show up
    // here as "/opt/a.exe,1".
    EXPECT_EQ(icon(plain), u"/opt/b.exe,2");

    // A failed lookup is asked again once the type is registered, also by the user.
    EXPECT_EQ(icon(word), generic);
    // Only the user's part of the registry is written and the machine's has no .docx, so the
    // answer must come from the user's classes.
    KrBase::SetUserRegistryString(u"Software\\Classes\\.docx", u"", u"Word.Document.12");
    KrBase::SetUserRegistryString(u"Software\\Classes\\Word.Document.12\\DefaultIcon", u"", u"/opt/word.exe,7");
    EXPECT_EQ(icon(word), u"/opt/word.exe,7");
    // The user's choice in FileExts outranks the extension's own ProgID: the docx container now
    // shows the icon of Reader.Document, still "/opt/b.exe,2".
    KrBase::SetUserRegistryString(u"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\FileExts\\.docx", u"Progid",
                                  u"Reader.Document");
    EXPECT_EQ(icon(word), u"/opt/b.exe,2");

    // Variables in a location are expanded as they stand at each call.
    pdfIcon(u"%KR_ICON_FOLDER%/c.exe,3");
    ::setenv("KR_ICON_FOLDER", "/one", 1);
    // The stored text keeps the variable's name, so setting the variable after the write still
    // takes effect.
    EXPECT_EQ(icon(plain), u"/one/c.exe,3");
    ::setenv("KR_ICON_FOLDER", "/two", 1);
    EXPECT_EQ(icon(plain), u"/two/c.exe,3");
    ::unsetenv("KR_ICON_FOLDER");

    // Another platform root is another registry.
    pdfIcon(u"/opt/d.exe,4");
    EXPECT_EQ(icon(plain), u"/opt/d.exe,4");
    {
        // Inside this scope the registry has no PDF type. The file itself is still reached by its
        // full path, so only the lookup fails and the generic icon answers.
        platform::testing::ScopedPlatformRoot other;
        EXPECT_EQ(icon(plain), generic);
    }
    // The first root is back after the scope, and with it the icon registered before; the failed
    // lookup in between must leave no trace.
    EXPECT_EQ(icon(plain), u"/opt/d.exe,4");
    ::unsetenv("SystemRoot");
}

}  // namespace
