// The add-in in the Word host against the local district with the real manager: ann, enrolled, clicks the
// button, the users dialog adds bob as a viewer, the document is saved with its encryption data and
// encrypted package, and opening it again gives ann, its owner, the full mask and the package.
#include <gtest/gtest.h>

#include <optional>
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

private:
    std::optional<platform::com::testing::ScopedClassOverride<CManager>> managerClass_;
    std::optional<platform::com::testing::ScopedClassOverride<CIBEDocBodyWriter>> writer_;
    std::optional<platform::com::testing::ScopedClassOverride<CIBEDocBodyReader>> reader_;
};

TEST_F(AddinDistrictTest, ProtectAndReopenThroughTheManager)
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
        platform::ui::SetText(GetDlgItem(view.hwnd, IDC_EMAIL_COMBO), u"bob@open.test");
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
}

}  // namespace
