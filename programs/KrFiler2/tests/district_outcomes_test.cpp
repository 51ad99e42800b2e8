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
    struct Run {
        int code = -1;
        std::string out;  // what it printed: the dialogs and the answers
    };

    fs::path Build() const { return fs::read_symlink("/proc/self/exe").parent_path(); }
    fs::path Reader() const { return fs::path(root().path()) / "reader"; }

    // Runs `argv` in the reader's platform root with its dialogs answered from `answers`; ended if it
    // has not ended within two minutes.
    Run RunAsReader(const std::vector<std::string>& argv, const std::string& answers = "")
    {
        const fs::path dir = Reader();
        std::ofstream(dir / "answers") << answers;
        const std::vector<std::string> env = {"KR_PLATFORM_ROOT=" + (dir / "root").string(),
                                              "KR_UI_ANSWERS=" + (dir / "answers").string()};
        // The output goes to a file: nothing waits on a pipe it may keep open.
        std::vector<std::u16string> line = {u"/bin/sh", u"-c",
                                            u"out=$1; shift; exec /usr/bin/env \"$@\" >\"$out\" 2>&1", u"sh",
                                            KrBase::WStringFromUTF8((dir / "out").string())};
        for (const std::string& v : env) line.push_back(KrBase::WStringFromUTF8(v));
        for (const std::string& a : argv) line.push_back(KrBase::WStringFromUTF8(a));
        Run result;
        HANDLE process = platform::SpawnProcess(line, u"");
        if (!process) return result;
        if (WaitForSingleObject(process, 120000) != WAIT_OBJECT_0) {
            ADD_FAILURE() << argv[0] << " did not end";
            TerminateProcess(process, 254);
            WaitForSingleObject(process, INFINITE);
        }
        DWORD code = 255;
        GetExitCodeProcess(process, &code);
        CloseHandle(process);
        result.code = static_cast<int>(code);
        result.out = Read(dir / "out");
        return result;
    }

    // A new platform root for the reader, installed for the district: nothing of an earlier run
    // (a default identity, a key) takes a dialog away.
    void FreshReader()
    {
        StopAgent();
        fs::remove_all(Reader());
        fs::create_directories(Reader());
        fs::permissions(Reader(), fs::perms::owner_all);
        const Run installed = RunAsReader({(Build() / "kr-install").string(), "--district", "open.test"});
        ASSERT_EQ(installed.code, 0) << installed.out;
    }
    // A background agent that a run may have started goes with its root; its stop hands the .pdf
    // association back through the shell, which is only journaled here.
    void StopAgent()
    {
        if (!fs::exists(Reader() / "root")) return;
        const std::string agent = (Build() / "KrAgent").string();
        RunAsReader({"KR_LAUNCH_JOURNAL=shell", agent, "stop"});
        for (int i = 0; i < 100 && RunAsReader({agent, "wake"}).out != "Not running.\n"; ++i) Sleep(50);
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
