// KrFiler2 as a program of its own with the real document server against the local district, its
// dialogs answered from an answer file as the README's main job answers them: what a cancel does,
// by esc or by answers that run out, at each dialog that `encrypt` and `decrypt` come to (exit 3,
// the files as they were, nothing written beside them), and text typed at Save As.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "../../../doccom/manager/tests/manager_district_fixture.h"
#include "krfiler2/KrFiler2.h"

namespace {

using namespace managertest;

class FilerDistrictTest : public ManagerDistrictTest {
protected:
    using Run = ProgramRun;

    fs::path Build() const { return fs::read_symlink("/proc/self/exe").parent_path(); }
    fs::path Reader() const { return fs::path(root().path()) / "reader"; }
    std::vector<std::string> Settings() const
    {
        return {"KR_PLATFORM_ROOT=" + (Reader() / "root").string(), "KR_UI_ANSWERS=" + (Reader() / "answers").string()};
    }

    // Runs `argv` in the reader's platform root with its dialogs answered from `answers`; ended if it
    // has not ended within two minutes.
    Run RunAsReader(const std::vector<std::string>& argv, const std::string& answers = "")
    {
        std::ofstream(Reader() / "answers") << answers;
        return RunProgramIn(Reader(), Settings(), argv, 120, true);
    }

    // A new platform root for the reader, installed for the district: nothing of an earlier run
    // (a default identity, a key) takes a dialog away. The installer runs once a test; the readers
    // after the first start from a copy of the root it wrote, at the same place.
    void FreshReader()
    {
        StopAgent();
        fs::remove_all(Reader());
        fs::create_directories(Reader());
        fs::permissions(Reader(), fs::perms::owner_all);
        const fs::path installed = fs::path(root().path()) / "installed-root";
        if (fs::exists(installed)) {
            fs::copy(installed, Reader() / "root", fs::copy_options::recursive);
            return;
        }
        const Run install = RunAsReader({(Build() / "kr-install").string(), "--district", "open.test"});
        ASSERT_EQ(install.code, 0) << install.out;
        fs::copy(Reader() / "root", installed, fs::copy_options::recursive);
    }
    void StopAgent()
    {
        if (fs::exists(Reader() / "root")) StopAgentIn(Reader(), Settings());
    }
    void TearDown() override
    {
        StopAgent();
        ManagerDistrictTest::TearDown();
    }

    Run Filer(const std::string& verb, const fs::path& path, const std::string& answers)
    {
        return RunAsReader({(Build() / "KrFiler2").string(), verb, path.string()}, answers);
    }
    std::set<std::string> Listing() const
    {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(Docs())) names.insert(entry.path().filename().string());
        return names;
    }
};

TEST_F(FilerDistrictTest, EscAndAnswersThatRunOutCancelAtEveryDialog)
{
    // zed@open.test, the reader, is no one yet in his root: encrypt asks his address first; a file
    // protected for him and tom comes to the identity choice, then (after zed's key) Save As.
    constexpr char kAddress[] = "zed@open.test\n\n";
    constexpr char kChooseZed[] = "1\n2\nu\n";
    const std::string clear = Write("letter.txt", "a clear letter");
    const std::string bytes = WriteFileFrom("ann@open.test", {"zed@open.test", "tom@open.test"}, "for zed");
    const fs::path sealed = Write("sealed.wpx", bytes);
    const std::set<std::string> before = Listing();
    struct Case {
        const char* dialog;
        const char* verb;
        std::string answers;
    } cases[] = {
        {"Select Default Email Identity", "encrypt", "esc\n"},
        {"Select Default Email Identity", "encrypt", ""},
        {"Encrypted File Access List", "encrypt", std::string(kAddress) + "esc\n"},
        {"Encrypted File Access List", "encrypt", std::string(kAddress) + "\x1b\n"},
        {"Encrypted File Access List", "encrypt", kAddress},
        {"Select Your Identity", "decrypt", "esc\n"},
        {"Select Your Identity", "decrypt", ""},
        {"Save As", "decrypt", std::string(kChooseZed) + "esc\n"},
        {"Save As", "decrypt", kChooseZed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.verb) + " at " + c.dialog + ", answers: " + c.answers);
        FreshReader();
        const Run run = Filer(c.verb, std::string(c.verb) == "encrypt" ? fs::path(clear) : sealed, c.answers);
        EXPECT_EQ(run.code, krfiler2::KRFILER_CANCELLED) << run.out;
        EXPECT_NE(run.out.find("== " + std::string(c.dialog)), std::string::npos) << run.out;
        EXPECT_EQ(run.out.find("Unexpected Error"), std::string::npos) << run.out;
        EXPECT_EQ(Listing(), before);
        EXPECT_EQ(Read(clear), "a clear letter");
        EXPECT_EQ(Read(sealed), bytes);
    }
}

TEST_F(FilerDistrictTest, TextTypedAtSaveAsNamesTheCopy)
{
    const std::string bytes = WriteFileFrom("ann@open.test", {"zed@open.test", "tom@open.test"}, "for zed");
    const fs::path sealed = Write("sealed.wpx", bytes);
    FreshReader();
    // "x" is no hotkey of Save As: it goes into "File name", and Enter saves.
    const Run run = Filer("decrypt", sealed, "1\n2\nu\nx\n\n");
    EXPECT_EQ(run.code, 0) << run.out;
    EXPECT_EQ(Read(Docs() / "x"), "for zed");
    EXPECT_EQ(Listing(), (std::set<std::string>{"sealed.wpx", "x"}));
}

}  // namespace
