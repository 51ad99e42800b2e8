// The add-in in the Word host against the local district with the real manager: ann, enrolled, clicks the
// button, the users dialog adds bob as a viewer, the document is saved with its encryption data and
// encrypted package, and opening it again gives ann, its owner, the full mask and the package. Then the
// host runs as a program of its own in each reader's platform root: bob signs in at the key server and
// reads it, carol, no recipient, gets no session and no bytes.
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "../../doccom/manager/tests/manager_district_fixture.h"
#include "doccom/GlobalTools.h"
#include "doccom/IBEDocBody.h"
#include "doccom/KrCOM3Resources.h"
#include "doccom/ToskIdentityController.h"
#include "platform/com_testing.h"
#include "testing/OfficeHost.h"

namespace {

using namespace managertest;
using officehost::HostApplication;
using officehost::Kind;

class AddinDistrictTest : public ManagerDistrictTest {
protected:
    void SetUp() override
    {
        ManagerDistrictTest::SetUp();
        if (HasFatalFailure()) return;
        driver_->Expect(Match::Template(IDD_PROGRESS));
        // ann's identity, enrolled with its key.
        std::shared_ptr<KrStored> local = GlobalTools::OpenLocalKeyStore(lib);
        ToskIdentityController c;
        ASSERT_TRUE(c.PrepareIdentityForDecryption(window_, lib, local,
                                                   c.GetIdentityForEncryption(window_, lib, local, u"ann@open.test")));
        managerClass_.emplace(CLSID_Manager);
        writer_.emplace(CLSID_IBEDocBodyWriter);
        reader_.emplace(CLSID_IBEDocBodyReader);
    }
    void TearDown() override
    {
        reader_.reset();
        writer_.reset();
        managerClass_.reset();
        ManagerDistrictTest::TearDown();
    }

    struct Run : ProgramRun {
        std::string result;  // the host's own line: "mask <n>" or "hr <hresult>"
    };
    // The Office host program in a reader's platform root of its own, installed for the district with
    // the add-in registered, its dialogs answered from `answers` and the browser signing in as
    // kSignUser. Ended if it has not ended within a minute.
    Run OpenAs(const std::string& reader, const std::string& answers, const fs::path& file, const fs::path& copy)
    {
        const fs::path dir = fs::path(root().path()) / reader;
        fs::create_directories(dir);
        fs::permissions(dir, fs::perms::owner_all);
        std::ofstream(dir / "answers") << answers;
        std::ofstream(dir / "password") << kSignPassword << "\n";
        fs::permissions(dir / "password", fs::perms::owner_read | fs::perms::owner_write);
        const fs::path build = fs::read_symlink("/proc/self/exe").parent_path();
        const std::vector<std::string> env = {
            "KR_PLATFORM_ROOT=" + (dir / "root").string(), "KR_UI_ANSWERS=" + (dir / "answers").string(),
            "KR_BROWSER_USER=" + std::string(kSignUser), "KR_BROWSER_PASSWORD_FILE=" + (dir / "password").string()};
        const auto run = [&](const std::vector<std::string>& argv) {
            Run result;
            static_cast<ProgramRun&>(result) = RunProgramIn(dir, env, argv, 60, false);
            std::istringstream lines(result.out);
            for (std::string line; std::getline(lines, line);)
                if (line.rfind("mask ", 0) == 0 || line.rfind("hr ", 0) == 0) result.result = line;
            return result;
        };
        const std::string host = (build / "kr-officehost").string();
        for (const std::vector<std::string>& step :
             {std::vector<std::string>{(build / "kr-install").string(), "--district", "open.test"},
              std::vector<std::string>{(build / "kr-browser").string(), "--register"},
              std::vector<std::string>{host, "register", (build / "DeskvaneDocs.so").string()}}) {
            const Run done = run(step);
            EXPECT_EQ(done.code, 0) << step[0] << ": " << done.out;
            if (done.code != 0) return done;
        }
        const Run opened = run({host, "word", "open", file.string(), copy.string()});
        // The sign-in's mail session started the reader's background agent: it goes with the test.
        StopAgentIn(dir, env);
        return opened;
    }

private:
    std::optional<platform::com::testing::ScopedClassOverride<CManager>> managerClass_;
    std::optional<platform::com::testing::ScopedClassOverride<CIBEDocBodyWriter>> writer_;
    std::optional<platform::com::testing::ScopedClassOverride<CIBEDocBodyReader>> reader_;
};

TEST_F(AddinDistrictTest, ProtectedForAReaderWhoOpensItInAProcessOfHisOwn)
{
    ComPtr<HostApplication> host = HostApplication::Make(Kind::kWord);
    // Office hands the provider its own window.
    ComPtr<officehost::HostOleWindow> window;
    window.Attach(new officehost::HostOleWindow(window_));
    window->AddRef();
    host->window = ComPtr<IUnknown>(static_cast<IOleWindow*>(window.Get()));
    std::vector<unsigned char> package(20000);
    for (std::size_t i = 0; i < package.size(); ++i) package[i] = static_cast<unsigned char>(i * 13 + 1);
    host->Open(u"/docs/plan.docx", u"{356A8248-D958-4B56-A1D8-41E30E8D6F47}")->package = package;
    // The add-in as Office loads it: by its registration, from its own library.
    HMODULE library = LoadLibraryW(
        KrBase::WStringFromUTF8((fs::read_symlink("/proc/self/exe").parent_path() / "DeskvaneDocs.so").string())
            .c_str());
    ASSERT_NE(library, nullptr);
    auto registerServer = reinterpret_cast<HRESULT (*)()>(GetProcAddress(library, "DllRegisterServer"));
    ASSERT_EQ(registerServer ? registerServer() : E_FAIL, S_OK);
    FreeLibrary(library);
    ASSERT_EQ(host->LoadRegisteredAddIns(), 1);
    ASSERT_TRUE(host->lastEnabled);

    driver_->Queue(Match::Template(IDD_ADD_OFFICE_DOC_USERS), [](const WindowView& view) {
        platform::ui::SetText(GetDlgItem(view.hwnd, IDC_EMAIL_COMBO), KrBase::WStringFromUTF8(kSignUser));
        platform::ui::PickItem(GetDlgItem(view.hwnd, IDC_RIGHTS_COMBO), 2);  // viewer
        platform::ui::PressId(view.hwnd, IDC_ADD_BUTTON);
        platform::ui::PressId(view.hwnd, IDC_ENCRYPT_BUTTON);
    });
    host->Click();
    ASSERT_EQ(host->executed, std::vector<std::u16string>{u"FileDocumentEncrypt"});
    ASSERT_EQ(host->lastEncrypt, S_OK);
    const std::u16string file = KrBase::WStringFromUTF8((Docs() / "plan.docx").string());
    fs::create_directories(Docs());
    ASSERT_EQ(host->SaveCompoundFile(file), S_OK);

    std::vector<unsigned char> data, sealed;
    ASSERT_EQ(HostApplication::LoadCompoundFile(file, data, sealed), S_OK);
    ASSERT_GE(data.size(), 6u);
    EXPECT_EQ(data.size(), 4u + (data[0] | data[1] << 8 | data[2] << 16 | static_cast<std::size_t>(data[3]) << 24));
    EXPECT_EQ(std::string(sealed.begin(), sealed.begin() + 4), "ICE0");
    HostApplication::Opened opened = host->OpenProtected(data, sealed);
    ASSERT_EQ(opened.hr, S_OK);
    EXPECT_EQ(opened.mask, 127u);
    EXPECT_EQ(opened.package, package);
    EXPECT_TRUE(boxes_.empty());
    host->DisconnectAll();

    // Bob, the sign-in district's user, has nothing of his own yet: he picks his address from the
    // file's recipients, starts the sign-in, the browser signs in, and he proceeds. He may only read.
    const fs::path bobsCopy = fs::path(root().path()) / "bob-copy.docx";
    const Run bob = OpenAs("bob", "1\n2\nu\n\np\n", fs::path(KrBase::UTF8StringFromW(file)), bobsCopy);
    EXPECT_EQ(bob.code, 0) << bob.out;
    EXPECT_EQ(bob.result, "mask 1");
    const std::string bobsBytes = Read(bobsCopy);
    EXPECT_TRUE(std::vector<unsigned char>(bobsBytes.begin(), bobsBytes.end()) == package);

    // Carol is no recipient: she leaves the identity choice, and the provider opens no session.
    const fs::path carolsCopy = fs::path(root().path()) / "carol-copy.docx";
    const Run carol = OpenAs("carol", "esc\n", fs::path(KrBase::UTF8StringFromW(file)), carolsCopy);
    EXPECT_EQ(carol.code, 4);
    EXPECT_EQ(carol.result, "hr 80004004");
    EXPECT_FALSE(fs::exists(carolsCopy));
}

}  // namespace
