// Protecting a file for the user alone against the local district: where the protected file goes
// and what it is called, what it carries over from the clear file, that the user can read it back,
// and that a cancel leaves everything as it was.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "baselib/KrBase.h"
#include "baselib/KrBasePDF.h"
#include "doccom/KrCOM3Resources.h"
#include "doccom/Manager.h"
#include "krpdffixtures.h"
#include "manager_district_fixture.h"
#include "platform/com_ptr.h"
#include "platform/kernel.h"
#include "platform/ui.h"
#include "platform/ui_driver.h"
#include "pluginlib/KrSharedToskLib.h"
#include "pluginlib/ToskException.h"
#include "pluginlib/ToskReader.h"
#include "server.h"
#include "tn/postvane.h"
#include "tn/status.h"

namespace {

using namespace managertest;

// Adds the way back from a protected file to its clear content, so that the tests can compare what
// was written with what the user gets. ReadBack takes a bare protected file; a PDF container has
// to be unpacked first.
class CreateTest : public managertest::ManagerDistrictTest {
protected:
    // The protected file's content as ann reads it, and the name it records.
    std::string ReadBack(const fs::path& file, std::string* name)
    {
        const std::string bytes = Read(file);
        std::shared_ptr<ToskFileReader> reader = NewReader();
        EXPECT_EQ(TnLeafvaneReadInit(reader->Handle()), 0);
        std::string out;
        size_t pos = 0;
        // The guard ends the loop after 100000 rounds should the reader stop consuming input, so a
        // broken reader gives a failed comparison and not a hang.
        for (int guard = 0; pos < bytes.size() && guard < 100000; ++guard) {
            uint32_t consumed = 0;
            try {
                const uint32_t produced = reader->Update(reinterpret_cast<const unsigned char*>(bytes.data()) + pos,
                                                         static_cast<uint32_t>(bytes.size() - pos), &consumed);
                out.append(reinterpret_cast<const char*>(reader->Output()), produced);
            } catch (const ToskException& e) {
                // The reader reports what it consumed even when it throws. Those bytes have to be
                // skipped, or the next round would feed them a second time.
                pos += consumed;
                // Needing a recipient is the expected stop in the middle of the input: one is
                // chosen and the loop goes on from pos. Any other code fails the test.
                if (e.Code() != TN_ERROR_CHOOSE_RECIPIENT) throw;
                ToskIdentitySlate slate;
                reader->FillSlate(slate);
                // The file is for the user alone, so the slate holds one identity and index 0 is
                // hers.
                EXPECT_EQ(slate.Identities().size(), 1u);
                slate.SetChosen(0);
                // The reader wants the position in the file's own recipient list, which the slate
                // gives for the chosen entry.
                reader->SetRecipientIndex(slate.ChosenListIndex());
                continue;
            }
            pos += consumed;
        }
        uint32_t length = 0;
        // The end of the content may come out only here, after all input is fed; without it the
        // result could be cut short.
        const unsigned char* last = reader->ReadFinal(&length);
        if (last) out.append(reinterpret_cast<const char*>(last), length);
        *name = reader->FileName();
        return out;
    }
};

TEST_F(CreateTest, TheProtectedFileTakesTheSourcesPlaceUnderItsDerivedName)
{
    struct Case {
        std::string source;
        bool container;
        std::vector<std::string> before;  // files beside the source beforehand
        std::string result;
    } cases[] = {
        {"b.txt", true, {}, "b_txt.pdf"},
        {"b.txt", false, {}, "b_txt.wpx"},
        {"b.txt", true, {"b_txt.pdf"}, "b_txt(1).pdf"},
        {"Report.DOCX", true, {}, "Report_DOCX.pdf"},
        {"README", true, {}, "README.pdf"},
    };
    // 10007 bytes with a distinct tail, so that a lost or cut end shows in the comparison.
    const std::string content = std::string(10000, 'x') + "the end";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source + " -> " + c.result);
        fs::remove_all(Docs());
        // 1 turns the PDF container off and gives a bare .wpx; 0 gives the .pdf.
        KrBase::SetUserRegistryDword(kLeafvane, u"DisableWPXPDFWriter", c.container ? 0 : 1);
        for (const std::string& other : c.before) Write(other, "someone else's");
        const std::string source = Write(c.source, content);
        boxes_.clear();
        EXPECT_EQ(Protect(source), S_OK);
        EXPECT_TRUE(boxes_.empty()) << platform::U8(boxes_.empty() ? u"" : boxes_[0]);
        std::vector<std::string> expected = c.before;
        expected.push_back(c.result);
        // The new name is appended last but may sort first: "b_txt(1).pdf" comes before
        // "b_txt.pdf", as "(" is less than ".". The source is not in the list, so the comparison
        // also proves that it is gone.
        std::sort(expected.begin(), expected.end());
        ASSERT_EQ(Names(), expected);
        for (const std::string& other : c.before) EXPECT_EQ(Read(Docs() / other), "someone else's");
        fs::path protectedFile = Docs() / c.result;
        if (c.container) {
            // The marker line, then the cover's own header.
            const std::string bytes = Read(protectedFile);
            EXPECT_EQ(bytes.substr(0, 9), "%Orvanta:");
            // With no line break, find gives npos, and adding 1 wraps to 0: the check then sees
            // "%Orv" and fails as it should.
            EXPECT_EQ(bytes.substr(bytes.find('\n') + 1, 4), "%PDF");
            const fs::path inner = fs::path(root().path()) / "inner.wpx";
            // ReadBack needs the protected file itself, so it is taken out of the container first,
            // to a place outside the documents folder.
            ASSERT_EQ(KrBasePDF::ExtractEncryptedDataAttachment(KrBase::WStringFromUTF8(protectedFile.string()),
                                                                KrBase::WStringFromUTF8(inner.string())),
                      0);
            protectedFile = inner;
        }
        std::string name;
        EXPECT_EQ(ReadBack(protectedFile, &name), content);
        EXPECT_EQ(name, c.source);
    }
}

TEST_F(CreateTest, HiddenAndSystemCarryOverAndNothingElse)
{
    const std::string source = Write("h.txt", "clear");
    const std::u16string wide = KrBase::WStringFromUTF8(source);
    ASSERT_TRUE(
        SetFileAttributesW(wide.c_str(), FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE));
    EXPECT_EQ(Protect(source), S_OK);
    const std::u16string result = KrBase::WStringFromUTF8((Docs() / "h_txt.pdf").string());
    // The source also had the archive bit, so its absence here shows that it is not copied. The
    // mask leaves bits other than these four out of the comparison.
    EXPECT_EQ(GetFileAttributesW(result.c_str()) &
                  (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE),
              FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM);
    EXPECT_FALSE(fs::exists(source));
}

TEST_F(CreateTest, CancelInTheWaitDialogLeavesTheSourceAndNoResult)
{
    // No stored default: the default-identity dialog comes up behind the wait dialog, and the
    // person presses Cancel in the wait dialog before answering it.
    store->SetDefaultEnrollment(u"", u"");
    driver_->Queue(Match::Template(IDD_SELECT_DEFAULT_IDENTITY), [](const WindowView& view) {
        // The owner is the wait dialog. The identity is then answered properly with OK, so the
        // cancel alone can be what ends the command.
        platform::ui::PressId(view.owner, IDCANCEL);
        platform::ui::SetText(GetDlgItem(view.hwnd, IDC_DEFAULT_IDENTITY_EDIT), u"ann@open.test");
        platform::ui::PressId(view.hwnd, IDOK);
    });
    const std::string source = Write("c.txt", "stay clear");
    // A cancel has its own result, distinct from E_FAIL, and no box is shown for it.
    EXPECT_EQ(Protect(source), KR_E_COMMAND_CANCELLED);
    EXPECT_TRUE(boxes_.empty());
    EXPECT_EQ(Names(), std::vector<std::string>{"c.txt"});
    EXPECT_EQ(Read(source), "stay clear");
}

TEST_F(CreateTest, WithEveryNameTakenTheMoveFailsAndReplacesNothing)
{
    // The default name and all counters up to the last are taken.
    Write("e_txt.pdf", "taken");
    for (int n = 1; n <= 9999; ++n) std::ofstream(Docs() / ("e_txt(" + std::to_string(n) + ").pdf")) << "taken";
    const std::string source = Write("e.txt", "clear");
    EXPECT_EQ(Protect(source), E_FAIL);
    ASSERT_EQ(boxes_.size(), 1u);
    EXPECT_EQ(boxes_[0], u"File Unwritable Error");
    // The first and the last candidate names are the likeliest to be overwritten, so their content
    // is read back.
    EXPECT_EQ(Read(Docs() / "e_txt(9999).pdf"), "taken");
    EXPECT_EQ(Read(Docs() / "e_txt.pdf"), "taken");
    EXPECT_EQ(Read(source), "clear");
    // e_txt.pdf, the 9999 numbered files and e.txt make 10001: nothing was added and nothing
    // removed.
    EXPECT_EQ(std::distance(fs::directory_iterator(Docs()), fs::directory_iterator()), 10001);
}

}  // namespace

namespace {

TEST_F(CreateTest, AClearFileThatCannotBeRemovedIsToldOnceTheProtectedFileIsWritten)
{
    // The source turns read-only while the work runs (here, while the default identity is asked
    // for): neither the wipe nor the plain delete may remove it then.
    store->SetDefaultEnrollment(u"", u"");
    const std::string source = Write("w.txt", "still clear");
    // Capturing by reference is fine here: the dialog comes up inside Protect, while source is
    // still alive.
    driver_->Queue(Match::Template(IDD_SELECT_DEFAULT_IDENTITY), [&](const WindowView& view) {
        SetFileAttributesW(KrBase::WStringFromUTF8(source).c_str(), FILE_ATTRIBUTE_READONLY);
        platform::ui::SetText(GetDlgItem(view.hwnd, IDC_DEFAULT_IDENTITY_EDIT), u"ann@open.test");
        platform::ui::PressId(view.hwnd, IDOK);
    });
    // A success code, not a failure: the protected file was made, and only the removal of the
    // clear one did not happen. Both files therefore stand side by side below.
    EXPECT_EQ(Protect(source), KR_S_CLEAR_FILE_REMAINS);
    EXPECT_EQ(boxes_, std::vector<std::u16string>{u"Clear File Not Removed"});
    EXPECT_EQ(Names(), (std::vector<std::string>{"w.txt", "w_txt.pdf"}));
    EXPECT_EQ(Read(source), "still clear");
}

}  // namespace
