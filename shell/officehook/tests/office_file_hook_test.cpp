// The Office-file hook as its shim uses it: loaded by name, every request handed to fnExecute.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "baselib/KrBase.h"
#include "platform/com_ptr.h"
#include "platform/core_testroot_gtest.h"
#include "platform/ole.h"
#include "platform/ui.h"
#include "platform/ui_driver.h"
#include "shell/WPXShellHookImpl.h"
#include "shell/compound_fixture.h"

namespace {

namespace fs = std::filesystem;
using platform::com::ComPtr;

// The tests load the hook library from the test program's own directory, look up fnExecute by name
// and call it with hand-made requests. SetUp installs a scripted driver that records the caption
// and text of a message box and presses OK on it, so boxes holds what the user would have seen.
// The first test combines kinds of document with registered Word versions and checks the return
// value, hInstApp and boxes together. The second covers requests that name no file.
class OfficeFileHookTest : public platform::testing::PlatformRootTest {
protected:
    void SetUp() override
    {
        // The base class is set up first and torn down last, so its test root outlives the library
        // and the driver.
        PlatformRootTest::SetUp();
        const fs::path library = fs::read_symlink("/proc/self/exe").parent_path() / "WPXShellHookImpl.so";
        library_ = LoadLibraryW(KrBase::WStringFromUTF8(library.string()).c_str());
        // A fatal failure in SetUp skips the test body, but TearDown still runs, which is why it
        // checks library_ for null.
        ASSERT_NE(library_, nullptr);
        execute = reinterpret_cast<shell::FnExecute>(GetProcAddress(library_, "fnExecute"));
        ASSERT_NE(execute, nullptr);
        driver_ = std::make_shared<platform::ui::ScriptedDriver>();
        // A message box is modal, so the rule has to press OK before fnExecute can return.
        driver_->Rule(platform::ui::Match::MessageBox(), [this](const platform::ui::WindowView& v) {
            // A box without the text control is recorded with an empty text, which then fails the
            // comparison with kText.
            boxes.push_back({v.caption, v.Control(MESSAGEBOX_TEXT_ID) ? v.Control(MESSAGEBOX_TEXT_ID)->text : u""});
            platform::ui::PressId(v.hwnd, IDOK);
        });
        platform::ui::SetDriver(driver_);
    }
    void TearDown() override
    {
        // The driver's rule holds a pointer to this fixture, so it is taken out before anything
        // else goes.
        platform::ui::SetDriver(nullptr);
        // execute points into this library and must not be called from here on.
        if (library_) FreeLibrary(library_);
        PlatformRootTest::TearDown();
    }

    std::u16string Path(const std::string& name) const
    {
        return KrBase::WStringFromUTF8((root().path() / name).string());
    }
    // A compound file whose "EncryptedPackage" stream holds these bytes.
    std::u16string Compound(const std::string& name, const std::string& package)
    {
        return shelltest::WriteCompoundFile(root().path() / name, package);
    }
    static void InstallWord(int version)
    {
        // The empty name is the key's default value: InstallWord(11) stores "Word.Application.11"
        // there.
        KrBase::SetMachineRegistryString(u"SOFTWARE\\Classes\\Word.Application\\CurVer", u"",
                                         u"Word.Application." + KrBase::WStringFromUTF8(std::to_string(version)));
    }

    shell::FnExecute execute = nullptr;
    std::vector<std::pair<std::u16string, std::u16string>> boxes;  // caption, text

private:
    HMODULE library_ = nullptr;
    std::shared_ptr<platform::ui::ScriptedDriver> driver_;
};

// Both texts are spelled out instead of being loaded from the string table, so a change to the
// table fails the test.
const std::u16string kCaption = u"Orvanta Encryption - Office 2007 Required";
const std::u16string kText =
    u"Office 2007 is required in order to decrypt this file.  If you do not have Office 2007, please contact the "
    u"creator of this document and ask them for an encrypted Office 2003 version of this document";

TEST_F(OfficeFileHookTest, ProtectedDocumentNeedsOffice2007)
{
    const std::u16string protectedDocx = Compound("secret.docx", "ICE0 protected");
    // The length is given because the literal would otherwise end at its first zero: 8 bytes up to
    // the last zero and 12 of text make 20.
    const std::u16string passwordDocx = Compound("password.docx", std::string("\x10\0\0\0\0\0\0\0office's own", 20));
    const std::u16string shortPackage = Compound("short.docx", "ICE");
    // The same bytes as secret.docx, so only the extension can be the reason for refusing it.
    const std::u16string protectedDoc = Compound("secret.doc", "ICE0 protected");
    const std::u16string package = Path("plain.docx");
    std::ofstream(root().path() / "plain.docx") << "PK\3\4 an ordinary package";
    struct Case {
        const char* name;
        int word;  // 0: not registered
        std::u16string file;
        bool taken;
    };
    // Versions 11 and 12 stand on either side of the hook's limit, and a missing Word is expected
    // to count as too old.
    for (const Case& c : std::vector<Case>{
             {"protected docx, Word 11", 11, protectedDocx, true},
             {"protected docx in quotes, Word 11", 11, u"\"" + protectedDocx + u"\"", true},
             {"protected docx, no Word", 0, protectedDocx, true},
             {"protected docx, Word 12", 12, protectedDocx, false},
             {"protected docx, Word 14", 14, protectedDocx, false},
             {"password-protected docx, Word 11", 11, passwordDocx, false},
             {"short package, Word 11", 11, shortPackage, false},
             {"ordinary package, Word 11", 11, package, false},
             {"protected file of another type, Word 11", 11, protectedDoc, false},
             {"missing file, Word 11", 11, Path("missing.docx"), false},
         }) {
        SCOPED_TRACE(c.name);
        // The cases share one registry, so without this the "no Word" case would still find the 11
        // of the case before it.
        KrBase::DeleteMachineRegistryKeyTree(u"SOFTWARE\\Classes", u"Word.Application");
        if (c.word) InstallWord(c.word);
        boxes.clear();
        SHELLEXECUTEINFOW info{};
        info.cbSize = sizeof info;
        info.lpFile = c.file.c_str();
        EXPECT_EQ(execute(&info), c.taken ? S_OK : S_FALSE);
        // Also 33 for a refused file, because fnExecute sets hInstApp before it looks at the path.
        EXPECT_EQ(reinterpret_cast<ULONG_PTR>(info.hInstApp), 33u);
        if (c.taken) {
            // Fatal, because the next lines index boxes[0].
            ASSERT_EQ(boxes.size(), 1u);
            EXPECT_EQ(boxes[0].first, kCaption);
            EXPECT_EQ(boxes[0].second, kText);
        } else {
            EXPECT_TRUE(boxes.empty());
        }
    }
}

TEST_F(OfficeFileHookTest, RequestsWithoutAFileGoOnToTheShell)
{
    EXPECT_EQ(execute(nullptr), S_FALSE);
    // The pair of quotes passes the hook's check for an empty name and becomes an empty path only
    // when the quotes are stripped.
    for (const char16_t* file : {static_cast<const char16_t*>(nullptr), u"", u"\"\""}) {
        SHELLEXECUTEINFOW info{};
        info.cbSize = sizeof info;
        info.lpFile = file;
        EXPECT_EQ(execute(&info), S_FALSE);
        EXPECT_EQ(reinterpret_cast<ULONG_PTR>(info.hInstApp), 33u);
    }
    // boxes is not cleared in the loop, so one check covers every request above.
    EXPECT_TRUE(boxes.empty());
}

}  // namespace
