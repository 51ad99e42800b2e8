// A protected Office document end to end against the local district: alice protects a new document
// for bob (editor) and carol (viewer) through the dialogs a new document shows, its header stream and
// body go into a compound file, and each of the three, in a platform root of their own, chooses
// their block, has their key fetched from the key server and reads the document back.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "../../workers/tests/district_provider_fixture.h"
#include "doccom/GlobalTools.h"
#include "doccom/IBEDocBody.h"
#include "doccom/KrCOM3Resources.h"
#include "doccom/KrDocHeader.h"
#include "doccom/KrDocHeaderController.h"
#include "officedoc_tools.h"
#include "platform/core_testroot.h"
#include "platform/ole.h"
#include "platform/ui_driver.h"
#include "pluginlib/KrSharedToskLib.h"
#include "pluginlib/KrStored.h"
#include "pluginlib/ToskLib.h"

namespace {

using platform::com::Bstr;
using platform::com::ComPtr;
using platform::ui::Match;
using platform::ui::ScriptedDriver;
using platform::ui::WindowView;
using Controller = KrDocHeaderController;

constexpr char16_t kHeaderStream[] = u"Header";
constexpr char16_t kBodyStream[] = u"EncryptedPackage";
constexpr DWORD kStreamMode = STGM_CREATE | STGM_READWRITE | STGM_SHARE_EXCLUSIVE;
const std::u16string kOwnerRights = u"View,Edit,Save,Extract,Print,ObjectModel,FullControl";
const std::u16string kEditorRights = u"View,Edit,Save,Extract";

// A document of 1 MB whose bytes differ from piece to piece.
std::string Document()
{
    std::string bytes(1 << 20, '\0');
    uint32_t x = 0x9E3779B9u;
    for (char& c : bytes) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x);
    }
    return bytes;
}

ComPtr<IStream> Create(IStorage* storage, const char16_t* name)
{
    ComPtr<IStream> stream;
    EXPECT_EQ(storage->CreateStream(name, kStreamMode, 0, 0, &stream), S_OK);
    return stream;
}

ComPtr<IStream> Open(IStorage* storage, const char16_t* name)
{
    ComPtr<IStream> stream;
    EXPECT_EQ(storage->OpenStream(name, nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, 0, &stream), S_OK);
    return stream;
}

class OfficeRoundTripTest : public doccomtest::ScriptedProviderTest {
protected:
    void SetUp() override
    {
        ScriptedProviderTest::SetUp();
        if (HasFatalFailure()) return;
        // The key downloads run behind the progress dialog, which ends by itself.
        driver_->Expect(Match::Template(IDD_PROGRESS));
    }
    void TearDown() override { ScriptedProviderTest::TearDown(); }

    // What one user sees of the document.
    struct Reading {
        std::shared_ptr<KrDocHeader> header;
        std::u16string contentKey;
        std::string body;
    };

    // In a fresh platform root (its own store, key storage and settings, on a library of its own),
    // the user of block `row` in the identity choice opens the document.
    Reading OpenAs(int row, IStorage* document)
    {
        Reading reading;
        store.reset();
        lib.reset();
        ReleaseSharedToskLib();
        {
            platform::testing::ScopedPlatformRoot own;
            std::shared_ptr<ToskLib> library = GetSharedToskLib(u"");
            EXPECT_TRUE(library);
            if (!library) return reading;
            library->SetPolicy(library->NewPolicy("<clientPolicy version=\"2\"/>"));
            std::shared_ptr<KrStored> keys = GlobalTools::OpenLocalKeyStore(library);
            driver_->Queue(Match::Template(IDD_SELECT_OFFICE_DOC_IDENTITY), [row](const WindowView& view) {
                platform::ui::PickItem(GetDlgItem(view.hwnd, IDC_OFFICE_IDENTITY_LIST), row);
                platform::ui::PressId(view.hwnd, IDOK);
            });
            KrDocHeaderReader reader;
            reader.ReadHeaderFromStream(Open(document, kHeaderStream).Get());
            auto [header, key] =
                Controller().CreateDocHeaderFromAblocks(nullptr, library, keys, reader.Ablocks(), reader.HeaderXml());
            reading.header = header;
            reading.contentKey = key;

            ComPtr<IIBEDocBodyReader> body;
            EXPECT_EQ(
                CIBEDocBodyReader::CreateInstance(nullptr, IID_IIBEDocBodyReader, reinterpret_cast<void**>(&body)),
                S_OK);
            ComPtr<IStream> source = Open(document, kBodyStream);
            ComPtr<IStream> clear = officedoctest::MemoryStream();
            EXPECT_EQ(body->put_BodySource(source.Get()), S_OK);
            EXPECT_EQ(body->put_BodyKey(Bstr(key).Get()), S_OK);
            EXPECT_EQ(body->ReadContent(clear.Get()), S_OK);
            reading.body = officedoctest::StreamBytes(clear.Get());
            // Everything of this root goes before the root does.
            keys.reset();
            library.reset();
            ReleaseSharedToskLib();
        }
        return reading;
    }
};

TEST_F(OfficeRoundTripTest, ProtectedForThreeUsersEachOpensItInTheirOwnRoot)
{
    // alice protects a new document: her address typed in the default identity dialog (her key
    // fetched behind the progress dialog), bob as an editor and carol as a viewer added in the
    // users dialog, then Encrypt.
    driver_->Queue(Match::Template(IDD_SELECT_DEFAULT_IDENTITY),
                   ScriptedDriver::Steps({ScriptedDriver::Type(IDC_DEFAULT_IDENTITY_EDIT, u"alice@open.test"),
                                          ScriptedDriver::PressButton(IDOK)}));
    driver_->Queue(Match::Template(IDD_ADD_OFFICE_DOC_USERS), [](const WindowView& view) {
        platform::ui::SetText(GetDlgItem(view.hwnd, IDC_EMAIL_COMBO), u"bob@open.test");
        platform::ui::PressId(view.hwnd, IDC_ADD_BUTTON);
        platform::ui::PickItem(GetDlgItem(view.hwnd, IDC_RIGHTS_COMBO), 2);
        platform::ui::SetText(GetDlgItem(view.hwnd, IDC_EMAIL_COMBO), u"carol@open.test");
        platform::ui::PressId(view.hwnd, IDC_ADD_BUTTON);
        platform::ui::PressId(view.hwnd, IDC_ENCRYPT_BUTTON);
    });
    std::shared_ptr<KrDocHeader> written = Controller().CreateDocHeader(nullptr, lib, store);
    ASSERT_TRUE(written);
    ASSERT_EQ(written->GetItems().size(), 3u);
    const std::u16string headerXml = written->HeaderXml();
    const std::u16string contentKey = written->ContentKey();

    // The header stream and the body written under the content key into a temporary storage.
    const std::string document = Document();
    ComPtr<IStorage> storage;
    ASSERT_EQ(StgCreateDocfile(nullptr, kStreamMode | STGM_DELETEONRELEASE, 0, &storage), S_OK);
    {
        const std::string framed = officedoctest::Framed(headerXml);
        ULONG done = 0;
        ASSERT_EQ(Create(storage.Get(), kHeaderStream)->Write(framed.data(), static_cast<ULONG>(framed.size()), &done),
                  S_OK);
        ComPtr<IIBEDocBodyWriter> body;
        ASSERT_EQ(CIBEDocBodyWriter::CreateInstance(nullptr, IID_IIBEDocBodyWriter, reinterpret_cast<void**>(&body)),
                  S_OK);
        ComPtr<IStream> clear = officedoctest::MemoryStream(document);
        ASSERT_EQ(body->put_ContentSource(clear.Get()), S_OK);
        ASSERT_EQ(body->put_ContentKey(Bstr(contentKey).Get()), S_OK);
        ASSERT_EQ(body->WriteBody(Create(storage.Get(), kBodyStream).Get()), S_OK);
    }
    written.reset();
    Requests();

    struct Case {
        const char* who;
        int row;  // Owner, Editor, Viewer in the identity choice
        bool nonOwner;
        std::vector<std::u16string> rights;  // every user's as this user sees them
    } cases[] = {
        {"alice", 0, false, {kOwnerRights, kEditorRights, u"View"}},
        {"bob", 1, true, {u"", kEditorRights, u""}},
        {"carol", 2, true, {u"", u"", u"View"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.who);
        Reading reading = OpenAs(c.row, storage.Get());
        ASSERT_TRUE(reading.header);
        EXPECT_EQ(reading.contentKey, contentKey);
        EXPECT_EQ(reading.header->NonOwner(), c.nonOwner);
        EXPECT_EQ(reading.header->HeaderXml(), headerXml);
        std::vector<std::u16string> rights;
        for (const auto& item : reading.header->GetItems()) rights.push_back(item->Rights());
        EXPECT_EQ(rights, c.rights);
        EXPECT_TRUE(reading.body == document) << "the body reads back to the document";
        const std::vector<std::string> asked = Requests();
        EXPECT_EQ(
            std::count_if(asked.begin(), asked.end(),
                          [](const std::string& line) { return line.find("/v1/enroll 200") != std::string::npos; }),
            1)
            << "the key comes from the key server into this root";
    }
}

}  // namespace
