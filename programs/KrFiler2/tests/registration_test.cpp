// The .pdf handler registration, read back from the registry after register, forceregister and
// unregister.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "baselib/KrBase.h"
#include "filer_fixture.h"
#include "krfiler2/KrFiler2.h"
#include "platform/kernel_time.h"
#include "platform/registry.h"
#include "platform/registry_testing.h"

namespace filertest {
namespace {

constexpr char16_t kFileExts[] = u"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\FileExts\\.pdf";
constexpr char16_t kLeafvane[] = u"Software\\Orvanta\\Leafvane";
constexpr char16_t kOwnCommand[] = u"\"/opt/kr/KrFiler2\" open \"%1\"";
constexpr char16_t kReaderCommand[] = u"\"/opt/reader/reader\" \"%1\"";
// Stored under the unversioned ProgID, while kReaderCommand belongs to the versioned one. The two
// differ so that a test can tell which ProgID a saved command came from.
constexpr char16_t kMachinePdfCommand[] = u"/opt/reader/old-reader \"%1\"";

// Every value under a key, "sub\key|name" -> "type:data" (strings as text, DWORDs as numbers).
using Tree = std::map<std::u16string, std::u16string>;

// Adds the key's values first and then calls itself for each subkey, with `prefix` growing as the
// path relative to the key the dump started at.
void DumpInto(HKEY root, const std::u16string& key, const std::u16string& prefix, Tree& tree)
{
    HKEY handle = nullptr;
    // A key that does not exist adds nothing, so an empty tree can stand for a deleted key.
    if (RegOpenKeyExW(root, key.c_str(), 0, KEY_READ, &handle) != ERROR_SUCCESS) return;
    for (DWORD i = 0;; ++i) {
        WCHAR name[256];
        // Both sizes go in as capacity and come back as the length found, so they have to be set
        // afresh for every index.
        DWORD nameLength = 256, type = 0, size = 4096;
        BYTE data[4096];
        if (RegEnumValueW(handle, i, name, &nameLength, nullptr, &type, data, &size) != ERROR_SUCCESS) break;
        std::u16string value;
        if (type == REG_DWORD) {
            DWORD number = 0;
            std::memcpy(&number, data, sizeof(number));
            value = u"dword:" + KrBase::WStringFromUTF8(std::to_string(number));
        } else {
            // The size is in bytes, and the stored text normally includes its terminator: "open"
            // takes 10 bytes, gives 5 characters, and is 4 long once the null is dropped.
            std::u16string text(reinterpret_cast<const char16_t*>(data), size / 2);
            while (!text.empty() && text.back() == 0) text.pop_back();
            value = u"sz:" + text;
        }
        // A key's default value has an empty name, so it appears as "|" for the starting key and
        // as "DefaultIcon|" for a subkey.
        tree[prefix + u"|" + std::u16string(name, nameLength)] = value;
    }
    // The names are collected before going deeper, so the handle can be closed first and only one
    // is open at a time during the recursion.
    std::vector<std::u16string> subKeys;
    for (DWORD i = 0;; ++i) {
        WCHAR name[256];
        DWORD nameLength = 256;
        if (RegEnumKeyExW(handle, i, name, &nameLength, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        subKeys.emplace_back(name, nameLength);
    }
    RegCloseKey(handle);
    for (const auto& sub : subKeys) {
        // An entry for the key itself, so that a subkey without values, such as shell\open, still
        // counts in a comparison. The starting key gets none.
        tree[(prefix.empty() ? sub : prefix + u"\\" + sub) + u"|(key)"] = u"";
        DumpInto(root, key + u"\\" + sub, prefix.empty() ? sub : prefix + u"\\" + sub, tree);
    }
}

Tree Dump(HKEY root, const std::u16string& key)
{
    Tree tree;
    DumpInto(root, key, u"", tree);
    return tree;
}

std::u16string Sz(const std::u16string& text)
{
    return u"sz:" + text;
}
std::u16string Dword(DWORD value)
{
    return u"dword:" + KrBase::WStringFromUTF8(std::to_string(value));
}

// Starts from a machine with a PDF reader installed and chosen by the user, and with the clock
// fixed. The tests run the program's verbs on that state and mostly compare whole registry trees,
// so an entry too many fails as surely as a missing one.
class RegistrationTest : public FilerTest {
protected:
    void SetUp() override
    {
        FilerTest::SetUp();
        // RegisterTime is taken from this clock. It lies after the InstallTime set below, so a
        // registration made now counts as newer than the installation.
        SetClock(1'700'000'000);
        // A PDF reader whose .pdf ProgID names its current version, the installer's values.
        KrBase::SetMachineRegistryString(u"Software\\Classes\\.pdf", u"", u"AcroExch.Document");
        KrBase::SetMachineRegistryString(u"Software\\Classes\\AcroExch.Document", u"Unversioned", u"yes");
        KrBase::SetMachineRegistryString(u"Software\\Classes\\AcroExch.Document\\shell\\open\\command", u"",
                                         kMachinePdfCommand);
        // The copy made into wpxpdf comes from the ProgID named here. The machine's .pdf command,
        // used as a fallback for the saved one, is still read from the unversioned ProgID.
        KrBase::SetMachineRegistryString(u"Software\\Classes\\AcroExch.Document\\CurVer", u"", u"AcroExch.Document.7");
        const std::u16string reader = u"Software\\Classes\\AcroExch.Document.7";
        KrBase::SetMachineRegistryString(reader, u"", u"PDF Document");
        KrBase::SetMachineRegistryString(reader + u"\\DefaultIcon", u"", u"/opt/reader/pdf.ico,1");
        KrBase::SetMachineRegistryString(reader + u"\\shell\\open\\command", u"", kReaderCommand);
        // This key and the CurVer below are left out of wpxpdf by a registration, but are present
        // after unregister, which leaves a full copy.
        KrBase::SetMachineRegistryString(reader + u"\\shell\\open\\ddeexec", u"", u"[open]");
        KrBase::SetMachineRegistryString(reader + u"\\shell\\print\\command", u"", u"/opt/reader/reader -p \"%1\"");
        // This CurVer names its own ProgID, so a lookup that kept following the value would not
        // come to an end.
        KrBase::SetMachineRegistryString(reader + u"\\CurVer", u"", u"AcroExch.Document.7");
        KrBase::SetMachineRegistryString(u"Software\\Classes\\wpxfile\\shell\\open\\command", u"", kOwnCommand);
        KrBase::SetMachineRegistryDword(kLeafvane, u"InstallTime", 1'600'000'000);
        // The user chose the reader in Explorer.
        KrBase::SetUserRegistryString(kFileExts, u"Progid", u"AcroExch.Document.7");
        // Registration has to remove this value and the Hash below; the expected Explorer trees
        // contain neither.
        KrBase::SetUserRegistryString(kFileExts, u"Application", u"reader.exe");
        KrBase::SetUserRegistryString(std::u16string(kFileExts) + u"\\UserChoice", u"Progid", u"AcroExch.Document.7");
        KrBase::SetUserRegistryString(std::u16string(kFileExts) + u"\\UserChoice", u"Hash", u"abc");
        // A class under the user's hive takes precedence over the machine's, so this copy would
        // hide the new wpxpdf and has to be gone after registration.
        KrBase::SetUserRegistryString(u"Software\\Classes\\wpxpdf", u"", u"per-user copy");
    }
    void TearDown() override
    {
        // The fixed time is process-wide and would otherwise stay in force for later tests.
        platform::ResetClock();
        FilerTest::TearDown();
    }
    static void SetClock(ULONGLONG unixSeconds)
    {
        // A FILETIME counts 100-nanosecond steps from 1601. The constant is the distance to the
        // Unix epoch, and each second adds 10,000,000.
        platform::SetFixedTime(platform::UInt64ToFileTime(116444736000000000ULL + unixSeconds * 10000000ULL));
    }
    static Tree WpxPdf() { return Dump(HKEY_LOCAL_MACHINE, u"Software\\Classes\\wpxpdf"); }
    static Tree FileExts() { return Dump(HKEY_CURRENT_USER, kFileExts); }
    // A value that does not exist reads as an empty string, which is how the unregister test sees
    // that the saved command is gone.
    static std::u16string User(const std::u16string& name)
    {
        return KrBase::GetUserRegistryString(kLeafvane, name, 512);
    }
    std::filesystem::path ThumbnailFolder() const
    {
        return std::filesystem::path(KrBase::UTF8StringFromW(KrBase::GetLocalAppDataFolder())) / "Microsoft" /
               "Windows" / "Explorer";
    }
};

TEST_F(RegistrationTest, ForceRegisterLaysOutTheProgIdTheExplorerChoiceAndTheDisplacedCommand)
{
    // The folder does not exist under a fresh root. The three cache files are all it holds, so
    // registration must leave it empty.
    std::filesystem::create_directories(ThumbnailFolder());
    for (const char* cache : {"thumbcache_32.db", "thumbcache_256.db", "thumbcache_idx.db"})
        std::ofstream(ThumbnailFolder() / cache) << "cache";

    EXPECT_EQ(Filer({u"forceregister"}), 0);

    // The copy of the ProgID CurVer names, with the program's own open verb and icon handler.
    EXPECT_EQ(WpxPdf(), (Tree{
                            {u"|", Sz(u"Adobe Acrobat Document")},
                            {u"DefaultIcon|(key)", u""},
                            {u"DefaultIcon|", Sz(u"/opt/reader/pdf.ico,1")},
                            {u"Shellex|(key)", u""},
                            {u"Shellex\\IconHandler|(key)", u""},
                            {u"Shellex\\IconHandler|", Sz(u"{D9DDECC5-D9B8-4722-BD87-5884BE9BAA31}")},
                            {u"shell|(key)", u""},
                            {u"shell|", Sz(u"open")},
                            {u"shell\\open|(key)", u""},
                            {u"shell\\open\\command|(key)", u""},
                            {u"shell\\open\\command|", Sz(kOwnCommand)},
                            {u"shell\\print|(key)", u""},
                            {u"shell\\print\\command|(key)", u""},
                            {u"shell\\print\\command|", Sz(u"/opt/reader/reader -p \"%1\"")},
                        }));
    // The per-user class from SetUp would otherwise win over the machine's.
    EXPECT_TRUE(Dump(HKEY_CURRENT_USER, u"Software\\Classes\\wpxpdf").empty());
    EXPECT_EQ(FileExts(), (Tree{
                              {u"|Progid", Sz(u"wpxpdf")},
                              {u"OpenWithProgids|(key)", u""},
                              {u"OpenWithProgids|wpxpdf", Dword(0)},
                              {u"UserChoice|(key)", u""},
                              {u"UserChoice|Progid", Sz(u"wpxpdf")},
                          }));
    // The saved command is that of the ProgID the user chose in Explorer, not kMachinePdfCommand
    // from the machine's .pdf class.
    EXPECT_EQ(User(u"PDFOpenCommand"), kReaderCommand);
    EXPECT_EQ(KrBase::GetUserRegistryDword(kLeafvane, u"RegisterTime", 0), 1'700'000'000u);
    EXPECT_EQ(
        KrBase::GetUserRegistryString(u"Software\\Classes\\Applications\\KrFiler2.exe\\shell\\open\\command", u"", 512),
        kOwnCommand);
    EXPECT_TRUE(std::filesystem::is_empty(ThumbnailFolder()));
}

// Follows one registration through time: made at 1'700'000'000, left alone at +100, made again at
// +100 once an installation at +50 is recorded, and made again at +200 after the user's choice has
// changed.
TEST_F(RegistrationTest, RegisterRebuildsOnlyWhenNotInPlaceOrAfterANewerInstallation)
{
    EXPECT_EQ(Filer({u"register"}), 0);
    // Kept for comparison, to show that the later rebuild gives the same tree and replaces the
    // value changed by hand.
    const Tree registered = WpxPdf();
    ASSERT_EQ(KrBase::GetUserRegistryDword(kLeafvane, u"RegisterTime", 0), 1'700'000'000u);

    // In place: the second run ends at its test.
    KrBase::SetMachineRegistryString(u"Software\\Classes\\wpxpdf", u"", u"changed");
    // The clock moves on so that a rebuild could not go unnoticed: it would store a new
    // RegisterTime.
    SetClock(1'700'000'100);
    EXPECT_EQ(Filer({u"register"}), 0);
    EXPECT_EQ(KrBase::GetUserRegistryDword(kLeafvane, u"RegisterTime", 0), 1'700'000'000u);
    EXPECT_EQ(KrBase::GetMachineRegistryString(u"Software\\Classes\\wpxpdf", u"", 64), u"changed");

    // A newer installation registers again, and so does a user who chose another program.
    KrBase::SetMachineRegistryDword(kLeafvane, u"InstallTime", 1'700'000'050);
    // InstallTime 1'700'000'050 is later than the stored 1'700'000'000, so the test for being in
    // place fails and the new time is the clock's 1'700'000'100.
    EXPECT_EQ(Filer({u"register"}), 0);
    EXPECT_EQ(KrBase::GetUserRegistryDword(kLeafvane, u"RegisterTime", 0), 1'700'000'100u);
    EXPECT_EQ(WpxPdf(), registered);
    KrBase::SetUserRegistryString(std::u16string(kFileExts) + u"\\UserChoice", u"Progid", u"Other.Pdf");
    SetClock(1'700'000'200);
    EXPECT_EQ(Filer({u"register"}), 0);
    EXPECT_EQ(KrBase::GetUserRegistryDword(kLeafvane, u"RegisterTime", 0), 1'700'000'200u);
}

// If the saved command named KrFiler2, opening a plain PDF would lead back to the program itself.
TEST_F(RegistrationTest, TheSavedCommandNeverNamesThisProgram)
{
    // Registered already: the chosen ProgID's command is the program's own, so the machine's .pdf
    // command is saved instead.
    KrBase::SetUserRegistryString(kFileExts, u"Progid", u"wpxpdf");
    // The chosen ProgID now carries KrFiler2's own command, which rules it out as the one to save.
    KrBase::SetMachineRegistryString(u"Software\\Classes\\wpxpdf\\shell\\open\\command", u"", kOwnCommand);
    EXPECT_EQ(Filer({u"forceregister"}), 0);
    EXPECT_EQ(User(u"PDFOpenCommand"), kMachinePdfCommand);

    // When the machine's command is the program's too, the saved one stays.
    KrBase::SetMachineRegistryString(u"Software\\Classes\\AcroExch.Document\\shell\\open\\command", u"", kOwnCommand);
    // Neither source offers another program now, so PDFOpenCommand keeps what the first run stored
    // and is not emptied.
    EXPECT_EQ(Filer({u"forceregister"}), 0);
    EXPECT_EQ(User(u"PDFOpenCommand"), kMachinePdfCommand);
}

TEST_F(RegistrationTest, WithoutAPdfReaderTheProgIdHasOnlyTheProgramsEntries)
{
    // The reader's ProgIDs stay in the registry, but the extension no longer leads to them.
    KrBase::DeleteMachineRegistryKeyTree(u"Software\\Classes", u".pdf");
    // UserChoice still names the reader, yet no open command is found: the search for the
    // displaced command does not go by that value.
    KrBase::DeleteUserRegistryValue(kFileExts, u"Progid");
    KrBase::DeleteUserRegistryValue(kFileExts, u"Application");
    KrBase::SetUserRegistryString(kLeafvane, u"PDFOpenCommand", u"kept");
    EXPECT_EQ(Filer({u"register"}), 0);
    // Without a ProgID to copy there is no icon and no print verb; the name, the icon handler and
    // the open verb remain.
    EXPECT_EQ(WpxPdf(), (Tree{
                            {u"|", Sz(u"Adobe Acrobat Document")},
                            {u"Shellex|(key)", u""},
                            {u"Shellex\\IconHandler|(key)", u""},
                            {u"Shellex\\IconHandler|", Sz(u"{D9DDECC5-D9B8-4722-BD87-5884BE9BAA31}")},
                            {u"shell|(key)", u""},
                            {u"shell|", Sz(u"open")},
                            {u"shell\\open|(key)", u""},
                            {u"shell\\open\\command|(key)", u""},
                            {u"shell\\open\\command|", Sz(kOwnCommand)},
                        }));
    // Finding no command must not wipe one that was saved earlier.
    EXPECT_EQ(User(u"PDFOpenCommand"), u"kept");
    EXPECT_EQ(FileExts()[u"|Progid"], Sz(u"wpxpdf"));
    EXPECT_TRUE(Logged("Open command for pdf is missing."));
}

TEST_F(RegistrationTest, UnregisterGivesPdfBackEvenWhenTheContainerReaderIsSwitchedOff)
{
    EXPECT_EQ(Filer({u"register"}), 0);
    KrBase::SetUserRegistryDword(kLeafvane, u"DisableWPXPDFReader", 1);
    // Taken after the switch is set, so the switch is part of the snapshot and any difference
    // later comes from the two verbs.
    const Tree machine = WpxPdf(), user = Dump(HKEY_CURRENT_USER, u"Software");
    EXPECT_EQ(Filer({u"register"}), 0);
    EXPECT_EQ(Filer({u"forceregister"}), 0);
    EXPECT_EQ(WpxPdf(), machine);
    // With the reader switched off both verbs report success and change nothing, either in wpxpdf
    // or anywhere in the user's settings.
    EXPECT_EQ(Dump(HKEY_CURRENT_USER, u"Software"), user);

    EXPECT_EQ(Filer({u"unregister"}), 0);
    // wpxpdf is a plain copy of the reader's ProgID; .pdf is the reader's again.
    Tree copy = Dump(HKEY_LOCAL_MACHINE, u"Software\\Classes\\AcroExch.Document.7");
    // The whole tree has to match, including the ddeexec and CurVer entries that a registration
    // leaves out.
    EXPECT_EQ(WpxPdf(), copy);
    // Both Progid values name the reader again, while the OpenWithProgids entry stays and the
    // removed Application and Hash values do not come back.
    EXPECT_EQ(FileExts(), (Tree{
                              {u"|Progid", Sz(u"AcroExch.Document.7")},
                              {u"OpenWithProgids|(key)", u""},
                              {u"OpenWithProgids|wpxpdf", Dword(0)},
                              {u"UserChoice|(key)", u""},
                              {u"UserChoice|Progid", Sz(u"AcroExch.Document.7")},
                          }));
    EXPECT_EQ(User(u"PDFOpenCommand"), u"");
    // Without RegisterTime the program no longer counts as registered, which is why a plain
    // register is enough below.
    EXPECT_FALSE(KrBase::HasRegistryDword(HKEY_CURRENT_USER, kLeafvane, u"RegisterTime"));
    // The next register rebuilds.
    KrBase::SetUserRegistryDword(kLeafvane, u"DisableWPXPDFReader", 0);
    // The switch has to be off again first, because register does nothing while it is on.
    EXPECT_EQ(Filer({u"register"}), 0);
    EXPECT_EQ(FileExts()[u"UserChoice|Progid"], Sz(u"wpxpdf"));
}

// A registry entry that cannot be written (a key that may only be read, or a value the store
// refuses once its key was made) fails the verb and is named in the log; the other steps still run,
// and a registration made in part is not recorded as made, so the next run tries again.
TEST_F(RegistrationTest, AnEntryThatCannotBeWrittenIsToldAndTheNextRunTriesAgain)
{
    // `before` is the opposite of the verb under test, so the failing run has real changes to
    // write. The last field chooses how the write fails: without it the whole key is made
    // read-only, with it a single value is refused.
    const struct Case {
        const char* what;
        HKEY root;
        std::u16string locked;
        const char16_t* before;  // brings the registration to where the case starts
        const char16_t* verb;
        // Text the log must contain. It names the key and, where the case has them, the values in
        // brackets.
        const char* named;
        const char16_t* value = nullptr;  // only this value of `locked` is refused, its key made
    } cases[] = {
        {"the machine's classes", HKEY_LOCAL_MACHINE, u"Software\\Classes", u"unregister", u"forceregister",
         "HKLM\\Software\\Classes\\wpxpdf"},
        {"the user's Explorer choice", HKEY_CURRENT_USER, kFileExts, u"unregister", u"forceregister",
         "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\FileExts\\.pdf (Progid, UserChoice)"},
        {"the user's settings, on unregister", HKEY_CURRENT_USER, kLeafvane, u"forceregister", u"unregister",
         "HKCU\\Software\\Orvanta\\Leafvane (PDFOpenCommand)"},
        {"a value of a key the registration made", HKEY_LOCAL_MACHINE,
         u"Software\\Classes\\wpxpdf\\Shellex\\IconHandler", u"unregister", u"forceregister",
         "HKLM\\Software\\Classes\\wpxpdf\\Shellex\\IconHandler", u""},
        {"a number of the user's Explorer choice", HKEY_CURRENT_USER, std::u16string(kFileExts) + u"\\OpenWithProgids",
         u"unregister", u"forceregister",
         "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\FileExts\\.pdf\\OpenWithProgids (wpxpdf)",
         u"wpxpdf"},
    };
    auto lines = [this](const char16_t* verb, int* code) {
        // Taking the captured records also empties the store. Doing it once before the run drops
        // earlier lines, so the returned text belongs to this run alone.
        platform::logging::TakeCaptured();
        *code = Filer({verb});
        std::string text;
        for (const auto& record : platform::logging::TakeCaptured()) text += record.text + "\n";
        return text;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        int code = -1;
        // The failure is set up only after this run, which has to succeed to give the case its
        // starting state.
        lines(c.before, &code);
        ASSERT_EQ(code, 0);
        // Converted to a string because comparing two const char16_t pointers would compare
        // addresses and not text.
        const bool registering = std::u16string(c.verb) != u"unregister";
        // Tests the pointer, not the text: an empty name stands for the key's default value and
        // also takes this branch.
        if (c.value) {
            platform::registry::testing::FailNextSetValue(c.root, c.locked, c.value, ERROR_REGISTRY_IO_FAILED);
        } else {
            ASSERT_EQ(platform::registry::SetKeyReadOnly(c.root, c.locked.c_str(), true), ERROR_SUCCESS);
        }
        const std::string failed = lines(c.verb, &code);
        // Undone before the checks, so that the repeated register below can write everything and
        // the next case starts without the block.
        if (c.value) {
            platform::registry::testing::ClearSetValueFailures();
        } else {
            platform::registry::SetKeyReadOnly(c.root, c.locked.c_str(), false);
        }
        EXPECT_EQ(code, krfiler2::KRFILER_FAILED);
        EXPECT_NE(failed.find("could not write "), std::string::npos) << failed;
        EXPECT_NE(failed.find(c.named), std::string::npos) << failed;
        // Neither closing message may appear after a failure. Both are checked because the cases
        // cover register and unregister.
        EXPECT_EQ(failed.find("Registration completed."), std::string::npos) << failed;
        EXPECT_EQ(failed.find("Success .. Done."), std::string::npos) << failed;
        // The rest concerns repeating a registration, so the unregister case ends here.
        if (!registering) continue;
        // The earlier unregister removed this value, so finding it now would mean the partly
        // failed run had recorded itself as complete.
        EXPECT_FALSE(KrBase::HasRegistryDword(HKEY_CURRENT_USER, kLeafvane, u"RegisterTime"));
        // The steps after the refused one ran all the same.
        EXPECT_EQ(KrBase::GetUserRegistryString(u"Software\\Classes\\Applications\\KrFiler2.exe\\shell\\open\\command",
                                                u"", 512),
                  kOwnCommand);
        // Not recorded as made: a plain register rebuilds, now whole.
        const std::string again = lines(u"register", &code);
        EXPECT_EQ(code, 0);
        EXPECT_NE(again.find("Registration completed."), std::string::npos) << again;
        EXPECT_EQ(again.find("could not write"), std::string::npos) << again;
        // The clock stays fixed during the test, so the second run stores the time set in SetUp.
        EXPECT_EQ(KrBase::GetUserRegistryDword(kLeafvane, u"RegisterTime", 0), 1'700'000'000u);
        EXPECT_EQ(FileExts()[u"UserChoice|Progid"], Sz(u"wpxpdf"));
    }
}

}  // namespace
}  // namespace filertest
