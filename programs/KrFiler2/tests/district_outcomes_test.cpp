// KrFiler2 as a program of its own with the real document server against the local district, its
// dialogs answered from an answer file as the README's main job answers them: what a cancel does,
// by esc or by answers that run out, at each dialog that `encrypt` and `decrypt` come to (exit 3,
// the files as they were, nothing written beside them), text typed at Save As, and what the user
// keeps, which no later start takes for a temporary that a program left behind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "../../../doccom/dialogs/tests/protected_file_recipients.h"
#include "../../../doccom/manager/tests/manager_district_fixture.h"
#include "../../../pluginlib/tosk/tests/tosk_fixture.h"
#include "krfiler2/KrFiler2.h"
#include "platform/core_testaccount.h"
#include "platform/kernel_testing.h"

namespace {

using namespace managertest;

// A KrFiler2 run that is answered as a person answers it, once each dialog has shown: its answers
// come through a named pipe that holds nothing until the test writes them, so that it waits at a
// dialog for as long as the test wants, or is stopped there. Its output goes to `folder`/out. It is
// ended and awaited, whatever the test did, when it goes.
class AnsweredRun {
public:
    AnsweredRun(const fs::path& folder, const std::vector<std::string>& settings, const std::vector<std::string>& argv)
        : out_(folder / "out")
    {
        fs::create_directories(folder);
        const fs::path pipe = folder / "answers";
        if (::mkfifo(pipe.c_str(), 0600) != 0) return;
        // Held open for writing by the test too, so that the program never meets the end of its
        // answers before End().
        answers_ = ::open(pipe.c_str(), O_RDWR | O_CLOEXEC);
        std::vector<std::u16string> line = {u"/bin/sh", u"-c",
                                            u"out=$1; shift; exec /usr/bin/env \"$@\" >\"$out\" 2>&1", u"sh",
                                            platform::U16(out_.string())};
        for (const std::string& v : settings) line.push_back(platform::U16(v));
        line.push_back(platform::U16("KR_UI_ANSWERS=" + pipe.string()));
        for (const std::string& a : argv) line.push_back(platform::U16(a));
        if (answers_ >= 0) process_ = platform::SpawnProcess(line, u"");
        if (process_) pid_ = static_cast<pid_t>(GetProcessId(process_));
    }
    ~AnsweredRun()
    {
        if (process_) {
            ::kill(pid_, SIGKILL);
            WaitForSingleObject(process_, INFINITE);
            CloseHandle(process_);
        }
        if (answers_ >= 0) ::close(answers_);
    }
    AnsweredRun(const AnsweredRun&) = delete;
    AnsweredRun& operator=(const AnsweredRun&) = delete;

    // Whether its output comes to show `text` after what was awaited before, while it runs (a
    // minute at most).
    bool Shows(const std::string& text)
    {
        for (int i = 0; process_ && i < 6000; ++i) {
            const bool ended = WaitForSingleObject(process_, 10) != WAIT_TIMEOUT;
            const std::string out = Output();
            if (const std::size_t at = out.find(text, seen_); at != std::string::npos) {
                seen_ = at + text.size();
                return true;
            }
            if (ended) break;
        }
        return false;
    }
    void Answer(const std::string& lines)
    {
        EXPECT_EQ(::write(answers_, lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
    }
    void Stop() { ::kill(pid_, SIGSTOP); }
    // Stops it once its read of `file` has begun (a handle of it on the file read past the start),
    // so that the test changes the file under a read already under way; false when no read had
    // begun within a minute or so.
    bool StopOnceItReads(const fs::path& file)
    {
        for (int i = 0; i < 60000; ++i) {
            if (ReadsAt(file) > 0) {
                Stop();
                return true;
            }
            ::usleep(1000);
        }
        return false;
    }
    pid_t Pid() const { return pid_; }
    // Whether it has ended (it is left to End() to take its code).
    bool Ended() const { return !process_ || WaitForSingleObject(process_, 0) != WAIT_TIMEOUT; }
    void Continue() { ::kill(pid_, SIGCONT); }
    // Leaves the rest of its prompts unanswered (cancelled) and waits for its end: its exit code, -1
    // when it had not ended within two minutes and was ended.
    int End()
    {
        if (answers_ >= 0) ::close(answers_);
        answers_ = -1;
        if (!process_) return -1;
        int code = -1;
        if (WaitForSingleObject(process_, 120000) == WAIT_OBJECT_0) {
            DWORD exit = 255;
            GetExitCodeProcess(process_, &exit);
            code = static_cast<int>(exit);
        } else {
            ADD_FAILURE() << "the answered run did not end";
            ::kill(pid_, SIGKILL);
            WaitForSingleObject(process_, INFINITE);
        }
        CloseHandle(process_);
        process_ = nullptr;
        return code;
    }
    std::string Output() const
    {
        std::ifstream in(out_, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

private:
    // The read position of its handle on `file`, from the kernel's record of its open files; 0 when
    // it has none or has read nothing yet.
    long long ReadsAt(const fs::path& file) const
    {
        const std::string proc = "/proc/" + std::to_string(pid_);
        std::error_code ec;
        for (const auto& fd : fs::directory_iterator(proc + "/fd", ec)) {
            if (fs::read_symlink(fd.path(), ec) != file) continue;
            std::ifstream info(proc + "/fdinfo/" + fd.path().filename().string());
            std::string key;
            long long pos = 0;
            if (info >> key >> pos && key == "pos:" && pos > 0) return pos;
        }
        return 0;
    }

    fs::path out_;
    int answers_ = -1;
    HANDLE process_ = nullptr;
    pid_t pid_ = -1;
    std::size_t seen_ = 0;
};

class FilerDistrictTest : public ManagerDistrictTest {
protected:
    using Run = ProgramRun;

    fs::path Build() const { return fs::read_symlink("/proc/self/exe").parent_path(); }
    fs::path Reader() const { return fs::path(root().path()) / "reader"; }
    std::vector<std::string> Settings() const
    {
        return {"KR_PLATFORM_ROOT=" + (Reader() / "root").string(), "KR_UI_ANSWERS=" + (Reader() / "answers").string()};
    }

    // Runs `argv` in the reader's platform root with its dialogs answered from `answers` and
    // `more` settings besides the root's; ended if it has not ended within `seconds`.
    Run RunAsReader(const std::vector<std::string>& argv, const std::string& answers = "",
                    const std::vector<std::string>& more = {}, int seconds = 120)
    {
        std::ofstream(Reader() / "answers") << answers;
        std::vector<std::string> settings = Settings();
        settings.insert(settings.end(), more.begin(), more.end());
        return RunProgramIn(Reader(), settings, argv, seconds, true);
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
    // Before the reader's folder goes (or is made anew), nothing of an earlier run still runs there.
    void StopAgent()
    {
        if (fs::exists(Reader() / "root")) StopAgentIn(Reader(), Settings());
        platform::testing::EndProcessesOfRoot(Reader());
    }
    void TearDown() override
    {
        StopAgent();
        ManagerDistrictTest::TearDown();
    }

    Run Filer(const std::string& verb, const fs::path& path, const std::string& answers,
              const std::vector<std::string>& more = {}, int seconds = 120)
    {
        return RunAsReader({(Build() / "KrFiler2").string(), verb, path.string()}, answers, more, seconds);
    }
    std::set<std::string> Listing(const fs::path& folder = {}) const
    {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder.empty() ? Docs() : folder))
            names.insert(entry.path().filename().string());
        return names;
    }
    // KrFiler2 `verb` `path` in the reader's root, answered by the test as it goes.
    std::unique_ptr<AnsweredRun> Answered(const std::string& name, const std::string& verb, const fs::path& path)
    {
        return std::make_unique<AnsweredRun>(
            Reader() / name, Settings(),
            std::vector<std::string>{(Build() / "KrFiler2").string(), verb, path.string()});
    }
    std::vector<std::string> Recipients(const fs::path& file)
    {
        return doccomtest::RecipientsOf(file, *NewReader(), fs::path(root().path()) / "inner.wpx");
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
        // A character outside the basic plane in the address is shown whole, and the dialog asks on.
        {"Select Default Email Identity", "encrypt", "zed\xf0\x9f\x94\x91@open.test\nesc\n"},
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

// A key server's answer that holds a key that is not the person's (another address's, or one made
// with another master secret) is refused: the box says so, the identity is asked for again (its
// answers run out: cancelled) and the file stays clear; the district's own answer then serves.
TEST_F(FilerDistrictTest, AKeyThatIsNotThePersonsIsRefusedAndTold)
{
    const std::string clear = Write("letter.txt", "a clear letter");
    auto force = [](const std::string& answer) {
        Server().UpdateDistrict(*Server().Find("open.test"), [&](krdistrict::DistrictSettings& s) {
            if (answer.empty())
                s.userAnswers.erase("zed@open.test");
            else
                s.userAnswers["zed@open.test"] = *krdistrict::ParseAnswer(answer);
        });
    };
    for (const char* answer : {"broken:other-identity", "broken:foreign-master"}) {
        SCOPED_TRACE(answer);
        force(answer);
        FreshReader();
        const Run run = Filer("encrypttoself", clear, "zed@open.test\n\n");
        EXPECT_EQ(run.code, krfiler2::KRFILER_CANCELLED) << run.out;
        EXPECT_NE(run.out.find("The key server's answer holds a key that is not zed@open.test's"), std::string::npos)
            << run.out;
        EXPECT_EQ(Listing(), std::set<std::string>{"letter.txt"});
        EXPECT_EQ(Read(clear), "a clear letter");
    }
    force("");
    const Run run = Filer("encrypttoself", clear, "zed@open.test\n\n");
    EXPECT_EQ(run.code, 0) << run.out;
    EXPECT_EQ(run.out.find("not zed@open.test's"), std::string::npos) << run.out;
}

// Text typed at Save As names the copy. A name that can stand for no file is refused there with its
// reason, and Save As asks again: the copy is then saved under the next name typed.
TEST_F(FilerDistrictTest, TextTypedAtSaveAsNamesTheCopy)
{
    const std::string bytes = WriteFileFrom("ann@open.test", {"zed@open.test", "tom@open.test"}, "for zed");
    struct Row {
        const char* typed;
        const char* told;  // nothing: saved at once
    } rows[] = {
        // "x" is no hotkey of Save As: it goes into "File name", and Enter saves.
        {"x", nullptr},
        {"nosuch/x", "There is no folder "},
        {"sub", "sub is a folder, not a file."},
        {"sub/", "sub/ is a folder, not a file."},
        {"note.txt/x", "note.txt is a file, not a folder."},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.typed);
        fs::remove_all(Docs());
        const fs::path sealed = Write("sealed.wpx", bytes);
        fs::create_directories(Docs() / "sub");
        Write("note.txt", "a note");
        FreshReader();
        const std::string again = row.told ? "\nx\n\n" : "";
        const Run run = Filer("decrypt", sealed, "1\n2\nu\n" + std::string(row.typed) + "\n\n" + again);
        EXPECT_EQ(run.code, 0) << run.out;
        EXPECT_EQ(Read(Docs() / "x"), "for zed");
        EXPECT_EQ(Listing(), (std::set<std::string>{"note.txt", "sealed.wpx", "sub", "x"}));
        EXPECT_TRUE(fs::is_empty(Docs() / "sub"));
        if (row.told) {
            EXPECT_NE(run.out.find(row.told), std::string::npos) << run.out;
        }
        if (std::string(row.typed) == "nosuch/x") {
            EXPECT_NE(run.out.find("There is no folder " + (Docs() / "nosuch").string() + "."), std::string::npos)
                << run.out;
        }
        EXPECT_EQ(run.out.find("Confirm Save As"), std::string::npos) << run.out;
        EXPECT_EQ(run.out.find("sufficient space"), std::string::npos) << run.out;
    }
}

// A name such as a temporary of the suite takes ("<up to three characters><one to four hex
// digits>.tmp") is the user's all the same wherever a command puts what the user keeps: a copy
// saved under it by each route that saves one, and a protected file written again under it, are
// whole after the next start of a program of the suite, which sweeps what killed programs left.
TEST_F(FilerDistrictTest, WhatIsKeptUnderATemporarysNameIsWholeAfterTheNextStart)
{
    // zed@open.test, the reader, picks his identity in the list of the file's recipients.
    constexpr char kChooseZed[] = "1\n3\nu\n";
    enum Named {
        Typed,    // typed at Save As
        Content,  // the protected content's own name: what Save As proposes and removeencryption takes
        File,     // the protected file's
    };
    struct Route {
        const char* what;
        const char* verb;
        Named named;
        const char* after;  // the answers after the identity's (and the typed name)
    } routes[] = {
        {"decrypt, the name typed at Save As", "decrypt", Typed, "\n"},
        // Alice protected her A1.tmp, which became A1_tmp.wpx; bob presses Enter at the name.
        {"decrypt, Enter at the proposed name", "decrypt", Content, "\n"},
        // Told that nothing edits it here first, then Enter at Save As.
        {"open of a type nothing edits here, Enter at Save As", "open", Content, "\n\n"},
        {"removeencryption", "removeencryption", Content, ""},
        {"modifyleafvane, a user added", "modifyleafvane", File, "amy@open.test\na\ns\n"},
    };
    for (const Route& route : routes) {
        for (const std::string name : {"A1.tmp", "log1.tmp"}) {
            SCOPED_TRACE(std::string(route.what) + ": " + name);
            fs::remove_all(Docs());
            const std::string bytes = WriteFileFrom("ann@open.test", {"zed@open.test", "tom@open.test"}, "for zed",
                                                    route.named == Content ? name : "report.txt");
            const std::string stem = name.substr(0, name.find('.'));
            const fs::path sealed = Write(route.named == File ? name : stem + "_tmp.wpx", bytes);
            // Any protected file: the next start only shows who may open it.
            const fs::path next = Write("next.wpx", bytes);
            FreshReader();
            const std::string typed = route.named == Typed ? name + "\n" : "";
            const Run run = Filer(route.verb, sealed, kChooseZed + typed + route.after);
            ASSERT_EQ(run.code, 0) << run.out;
            const fs::path kept = Docs() / name;
            const std::string keptBytes = Read(kept);
            if (route.named == File) {
                ASSERT_NE(keptBytes, bytes) << "not written again";
            } else {
                ASSERT_EQ(keptBytes, "for zed") << run.out;
            }

            const Run again = Filer("viewaccesslist", next, "esc\n");
            EXPECT_EQ(again.code, 0) << again.out;
            EXPECT_TRUE(fs::exists(kept) && Read(kept) == keptBytes) << (fs::exists(kept) ? "changed" : "removed");
        }
    }
}

// A temporary folder of the user's own (TMP and TEMP naming a private folder) holds the user's
// files and folders, whatever their names look like: a start of KrFiler2 that decrypts a file,
// which sweeps and makes temporaries of its own there, leaves every one of them whole.
TEST_F(FilerDistrictTest, APrivateTemporaryFolderKeepsWhatTheUserPutThere)
{
    const std::string bytes = WriteFileFrom("ann@open.test", {"zed@open.test", "tom@open.test"}, "for zed");
    const fs::path sealed = Write("sealed.wpx", bytes);
    FreshReader();
    const fs::path mine = Reader() / "temp";
    const std::map<std::string, std::string> files = {
        {"BEEF.tmp", "beef"},
        {"log1.tmp", "a log"},
        {"notes.tmp", "notes"},
        {"CADIR/file.txt", "a file"},
        {"A1DIR/inner/deep.txt", "deep"},
        {"2024DIR/tax.pdf", "%PDF-1.4 tax"},
        {"Projects/plan.txt", "a plan"},
    };
    for (const auto& [name, content] : files) {
        fs::create_directories((mine / name).parent_path());
        std::ofstream(mine / name, std::ios::binary) << content;
    }
    fs::permissions(mine, fs::perms::owner_all);
    const Run run =
        Filer("decrypt", sealed, "1\n3\nu\ncopy.txt\n\n", {"TMP=" + mine.string(), "TEMP=" + mine.string()});
    EXPECT_EQ(run.code, 0) << run.out;
    EXPECT_EQ(Read(Docs() / "copy.txt"), "for zed");
    for (const auto& [name, content] : files) {
        EXPECT_EQ(Read(mine / name), content) << name;
    }
}

// A clear file that another name also leads to (a snapshot made with hard links, sharing its
// bytes), or that the name given only links to, is someone's under that name: each verb that
// protects a file removes only the name it was given (the link, not what it leads to), never
// overwrites the bytes, tells the user that the clear content is still there (where, for a link),
// and ends as a clear file that could not be removed ends (exit 4).
TEST_F(FilerDistrictTest, ProtectingAFileWithAnotherNameLeavesThatNameWhole)
{
    // zed@open.test, the reader, gives his address; encrypt and encryptandemail then show who may
    // open the file (him alone) and protect it.
    constexpr char kAddress[] = "zed@open.test\n\n";
    struct Verb {
        const char* verb;
        std::string answers;
    } verbs[] = {
        {"encrypttoself", kAddress},
        {"encrypt", std::string(kAddress) + "e\n"},
        {"encryptandemail", std::string(kAddress) + "8\n"},
    };
    const std::string clear = "a clear letter, also kept in last night's snapshot\n";
    const fs::path snapshot = fs::path(root().path()) / "snapshot";
    const fs::path real = fs::path(root().path()) / "real";
    enum Names { One, HardLink, Link, LinkToHardLinked };
    struct Row {
        const char* what;
        Names names;
    } rows[] = {
        {"one name", One},
        {"another name", HardLink},
        {"a link to the file", Link},
        {"a link to a file with another name", LinkToHardLinked},
    };
    for (const Verb& v : verbs) {
        for (const Row& row : rows) {
            SCOPED_TRACE(std::string(v.verb) + ", " + row.what);
            fs::remove_all(Docs());
            fs::remove_all(snapshot);
            fs::remove_all(real);
            fs::create_directories(snapshot);
            fs::create_directories(real);
            fs::path source = Docs() / "letter.txt";
            fs::path content = source;
            if (row.names == Link || row.names == LinkToHardLinked) {
                content = real / "letter.txt";
                std::ofstream(content, std::ios::binary) << clear;
                fs::create_directories(Docs());
                fs::create_symlink("../real/letter.txt", source);
            } else {
                Write("letter.txt", clear);
            }
            if (row.names == HardLink || row.names == LinkToHardLinked)
                fs::create_hard_link(content, snapshot / "letter.txt");
            FreshReader();
            const Run run = Filer(v.verb, source, v.answers);
            const bool shared = row.names != One;
            // No mail program is set up here: encryptandemail makes no e-mail, which a clear file left
            // outweighs.
            const int done = std::string(v.verb) == "encryptandemail" ? krfiler2::KRFILER_EMAIL_NOT_MADE : 0;
            EXPECT_EQ(run.code, shared ? krfiler2::KRFILER_CLEAR_FILE_REMAINS : done) << run.out;
            EXPECT_EQ(Listing(), std::set<std::string>{"letter_txt.pdf"}) << run.out;
            const bool told = run.out.find("== Clear File Not Removed") != std::string::npos &&
                              run.out.find("another name still leads to it") != std::string::npos;
            EXPECT_EQ(told, shared) << run.out;
            if (content != source) {
                // The file the link led to is named, and its clear bytes are as they were.
                EXPECT_NE(run.out.find(fs::canonical(content).string()), std::string::npos) << run.out;
                EXPECT_EQ(Read(content), clear);
            }
            if (row.names == HardLink || row.names == LinkToHardLinked) {
                EXPECT_EQ(Read(snapshot / "letter.txt"), clear);
            }
        }
    }
}

// encryptandemail with another reader added: the file is protected and the clear file removed in
// any case. With no mail program set up (as kr-install leaves it) no e-mail can be made: the person
// is told so, why, and which file to attach by hand, and the status says it (5). With the mail
// program, its window shows the file for both readers: Send is a whole success; its Cancel makes no
// e-mail either, which the person did and is not told.
TEST_F(FilerDistrictTest, AnEmailThatCannotBeMadeIsToldWithTheFileToAttach)
{
    // zed@open.test, the reader, gives his address, adds amy and presses "Encrypt and Email".
    const std::string chooseAndAdd = "zed@open.test\n\namy@open.test\na\n8\n";
    const std::string mail = "KR_LIBRARY_PATH=" + (Build() / "platform-mail").string();
    struct Row {
        const char* what;
        std::vector<std::string> settings;
        std::string after;  // the answers after the access list's
        int code;
        bool told;
    } rows[] = {
        {"no mail program", {}, "\n", krfiler2::KRFILER_EMAIL_NOT_MADE, true},
        {"sent", {mail}, "\n", 0, false},
        {"its window cancelled", {mail}, "esc\n", krfiler2::KRFILER_EMAIL_NOT_MADE, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        fs::remove_all(Docs());
        const fs::path clear = Write("letter.txt", "a letter for amy");
        FreshReader();
        const Run run = Filer("encryptandemail", clear, chooseAndAdd + row.after, row.settings);
        EXPECT_EQ(run.code, row.code) << run.out;
        EXPECT_EQ(Listing(), std::set<std::string>{"letter_txt.pdf"}) << run.out;
        EXPECT_EQ(Recipients(Docs() / "letter_txt.pdf"), (std::vector<std::string>{"amy@open.test", "zed@open.test"}));
        const std::size_t box = run.out.find("== No Email Made");
        EXPECT_EQ(box != std::string::npos, row.told) << run.out;
        if (row.told) {
            const std::string text = run.out.substr(box);
            EXPECT_NE(text.find("no email application is set up"), std::string::npos) << run.out;
            EXPECT_NE(text.find((Docs() / "letter_txt.pdf").string()), std::string::npos) << run.out;
        }
        if (!row.settings.empty()) {
            EXPECT_NE(run.out.find("== New Message"), std::string::npos) << run.out;
            EXPECT_NE(run.out.find("To: amy@open.test"), std::string::npos) << run.out;
        }
    }
}

// The reader's records folder of temporaries a link, or another account's: a decrypt, which would
// write the clear content to a temporary that no sweep could find, is not run; the person is told
// the platform's reason (as its log holds it) and the status is a failure, with nothing written
// beside the file or in the temporary folder. The user's own records folder with mode 0750 is put
// back to 0700 and the decrypt runs.
TEST_F(FilerDistrictTest, ADecryptWhereTemporariesAreRefusedSaysWhyAndWritesNothing)
{
    const std::string bytes = WriteFileFrom("ann@open.test", {"zed@open.test", "tom@open.test"}, "for zed");
    const fs::path sealed = Write("sealed.wpx", bytes);
    const fs::path records = Reader() / "root" / "state" / "temporaries", elsewhere = Reader() / "elsewhere";
    const fs::path temp = Reader() / "temp";
    const std::vector<std::string> privateTemp = {"TMP=" + temp.string(), "TEMP=" + temp.string()};
    for (const auto& row : platform::testing::RefusedRecordFolders(records.string(), elsewhere.string())) {
        SCOPED_TRACE(row.what);
        FreshReader();
        fs::create_directories(elsewhere);
        fs::create_directories(temp);
        fs::permissions(temp, fs::perms::owner_all);
        fs::remove_all(records);
        fs::create_directories(records.parent_path());
        ASSERT_TRUE(row.make());
        const std::string reason = "Temporaries are refused: the records folder " + records.string() + " " + row.why;
        const Run run = Filer("decrypt", sealed, "1\n2\nu\nx\n\n", privateTemp);
        EXPECT_EQ(run.code, krfiler2::KRFILER_FAILED) << run.out;
        EXPECT_NE(run.out.find("== Orvanta Leafvane =="), std::string::npos) << run.out;
        EXPECT_NE(run.out.find(reason), std::string::npos) << run.out;
        EXPECT_NE(run.out.find("No command was run"), std::string::npos) << run.out;
        EXPECT_EQ(run.out.find("== Select Your Identity"), std::string::npos) << run.out;
        EXPECT_EQ(Listing(), std::set<std::string>{"sealed.wpx"});
        EXPECT_TRUE(fs::is_empty(temp));
        EXPECT_TRUE(fs::is_empty(elsewhere));
        EXPECT_NE(Read(Reader() / "root" / "state" / "logs" / "KrFiler2.log").find(reason), std::string::npos);
        fs::remove_all(records);
    }

    FreshReader();
    fs::remove_all(records);
    fs::create_directories(records);
    fs::permissions(records, fs::perms(0750));
    const Run run = Filer("decrypt", sealed, "1\n2\nu\nx\n\n");
    EXPECT_EQ(run.code, 0) << run.out;
    EXPECT_EQ(Read(Docs() / "x"), "for zed");
    EXPECT_EQ(fs::status(records).permissions(), fs::perms::owner_all);
}

// TMP naming a shared folder in which another account made the user's folder first (here mode
// 0777 with a file of its own): the user's commands still run, with their temporaries in the
// platform's own folder, never in that one, which is left as it was; the log names it and its
// owner.
TEST_F(FilerDistrictTest, AFolderAnotherAccountMadeFirstInASharedTmpStopsNoCommand)
{
    if (::geteuid() != 0) GTEST_SKIP() << "only the superuser can make a folder of another account's here";
    const std::string bytes = WriteFileFrom("ann@open.test", {"zed@open.test", "tom@open.test"}, "for zed");
    const fs::path shared = fs::path(root().path()) / "shared";
    const fs::path theirs = shared / ("kr-" + std::to_string(::geteuid()));
    fs::create_directories(theirs);
    std::ofstream(theirs / "theirs.txt") << "theirs";
    ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
    ASSERT_EQ(::chmod(theirs.c_str(), 0777), 0);
    ASSERT_EQ(::chown((theirs / "theirs.txt").c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
    const std::vector<std::string> tmp = {"TMP=" + shared.string(), "TEMP=" + shared.string()};
    struct Case {
        const char* verb;
        const char* file;
        std::string content;
        const char* answers;
        const char* made;  // what the command leaves beside it
    } cases[] = {
        {"decrypt", "sealed.wpx", bytes, "1\n2\nu\nx\n\n", "x"},
        {"encrypttoself", "letter.txt", "a clear letter", "zed@open.test\n\n", "letter_txt.pdf"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.verb);
        fs::remove_all(Docs());
        const fs::path file = Write(c.file, c.content);
        FreshReader();
        const Run run = Filer(c.verb, file, c.answers, tmp);
        EXPECT_EQ(run.code, 0) << run.out;
        EXPECT_EQ(run.out.find("Unexpected Error"), std::string::npos) << run.out;
        EXPECT_TRUE(fs::exists(Docs() / c.made)) << run.out;
        struct stat st {};
        ASSERT_EQ(::lstat(theirs.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 65534u);
        EXPECT_EQ(st.st_mode & 07777, 0777u);
        EXPECT_EQ(std::distance(fs::directory_iterator(theirs), fs::directory_iterator()), 1);
        EXPECT_EQ(Read(theirs / "theirs.txt"), "theirs");
        EXPECT_NE(Read(Reader() / "root" / "state" / "logs" / "KrFiler2.log")
                      .find(theirs.string() + " is not the user's own (its owner is 65534, mode 0777)"),
                  std::string::npos);
    }
}

// A process of the user stopped (Ctrl-Z, a debugger) holds up no program of the suite. One stopped
// while it holds what a maker of temporaries may hold in the records folder (an earlier version's
// guard, a record it made and had not locked yet, a staged record unlocked and one locked, and a
// record of a temporary it holds): `decrypt` and `encrypttoself` each end within 20 s as they would,
// and so does the background agent's stop. A KrFiler2 stopped at a random moment of its own decrypt
// holds up no other decrypt for long, and ends well once it goes on.
TEST_F(FilerDistrictTest, AStoppedProcessHoldsUpNoOtherProgram)
{
    const std::string bytes = WriteFileFrom("ann@open.test", {"zed@open.test", "tom@open.test"}, "for zed");
    const fs::path sealed = Write("sealed.wpx", bytes);
    const fs::path records = Reader() / "root" / "state" / "temporaries";
    // Forked with every path made before: the child only opens, locks and waits.
    auto stoppedHolder = [&]() -> pid_t {
        fs::create_directories(records);
        fs::permissions(records, fs::perms::owner_all);
        struct Held {
            std::string path;
            short lock;  // F_UNLCK for none
            off_t byte;
        };
        constexpr off_t kMark = 0x7FFFFFFFFFFFFF00;
        const std::vector<Held> held = {
            {(records / "guard").string(), F_WRLCK, 0},
            {(records / "krhold-00000000000000e1").string(), F_UNLCK, 0},
            {(records / "krstage-00000000000000e2").string(), F_UNLCK, 0},
            {(records / "krstage-00000000000000e3").string(), F_RDLCK, kMark},
            {(records / "krhold-00000000000000e4").string(), F_RDLCK, kMark},
        };
        const std::string text = (Reader() / "gone.tmp").string() + "\n1 2 3 4";
        int ready[2];
        if (::pipe(ready) != 0) return -1;
        const pid_t pid = ::fork();
        if (pid == 0) {
            char rc = 0;
            for (const Held& h : held) {
                const int fd = ::open(h.path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
                struct flock fl {};
                fl.l_type = h.lock;
                fl.l_whence = SEEK_SET;
                fl.l_start = h.byte;
                fl.l_len = 1;
                if (fd < 0 || (h.lock != F_UNLCK && ::fcntl(fd, F_OFD_SETLK, &fl) != 0)) rc = 1;
                if (fd >= 0 && h.lock == F_RDLCK && h.byte == kMark &&
                    ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
                    rc = 1;
            }
            (void)!::write(ready[1], &rc, 1);
            for (;;) ::pause();
        }
        ::close(ready[1]);
        char rc = 1;
        const bool told = pid > 0 && ::read(ready[0], &rc, 1) == 1 && rc == 0;
        ::close(ready[0]);
        if (pid > 0 && told && ::kill(pid, SIGSTOP) == 0) return pid;
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        return -1;
    };
    auto end = [](pid_t pid) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    };
    constexpr int kBound = 20;

    FreshReader();
    pid_t holder = stoppedHolder();
    ASSERT_GT(holder, 0);
    Run run = Filer("decrypt", sealed, "1\n2\nu\nx\n\n", {}, kBound);
    EXPECT_EQ(run.code, 0) << run.out;
    EXPECT_EQ(Read(Docs() / "x"), "for zed");
    EXPECT_TRUE(RunProgramIn(Reader(), Settings(), {(Build() / "KrAgent").string(), "stop"}, kBound, false).code !=
                254);
    end(holder);

    fs::remove(Docs() / "x");
    const fs::path clear = Write("letter.txt", "a clear letter");
    FreshReader();
    holder = stoppedHolder();
    ASSERT_GT(holder, 0);
    run = Filer("encrypttoself", clear, "zed@open.test\n\n", {}, kBound);
    EXPECT_EQ(run.code, 0) << run.out;
    EXPECT_EQ(Listing(), (std::set<std::string>{"letter_txt.pdf", "sealed.wpx"}));
    end(holder);

    // Its own answers and output, so that the decrypt run meanwhile has its own.
    FreshReader();
    std::ofstream(Reader() / "first-answers") << "1\n2\nu\nfirst\n\n";
    std::vector<std::u16string> line = {u"/bin/sh", u"-c", u"out=$1; shift; exec /usr/bin/env \"$@\" >\"$out\" 2>&1",
                                        u"sh", platform::U16((Reader() / "first-out").string())};
    for (const std::string& v : Settings()) line.push_back(platform::U16(v));
    line.push_back(platform::U16("KR_UI_ANSWERS=" + (Reader() / "first-answers").string()));
    for (const std::string& a : {(Build() / "KrFiler2").string(), std::string("decrypt"), sealed.string()})
        line.push_back(platform::U16(a));
    HANDLE first = platform::SpawnProcess(line, u"");
    ASSERT_NE(first, nullptr);
    std::random_device seed;
    const unsigned moment = seed() % 3000;
    SCOPED_TRACE("stopped after " + std::to_string(moment) + " ms");
    Sleep(moment);
    const pid_t pid = static_cast<pid_t>(GetProcessId(first));
    ::kill(pid, SIGSTOP);
    // Ended within the bound. It decrypts, unless the first was stopped in the moment it holds a
    // file of the key store that both use (its guard, while it opens or replaces it): that file is
    // then in use, and the second fails at once rather than wait, leaving nothing behind.
    run = Filer("decrypt", sealed, "1\n2\nu\nsecond\n\n", {}, kBound);
    const bool secondDone = run.code == 0;
    if (secondDone) {
        EXPECT_EQ(Read(Docs() / "second"), "for zed");
    } else {
        EXPECT_FALSE(fs::exists(Docs() / "second")) << run.out;
    }
    ::kill(pid, SIGCONT);
    EXPECT_EQ(WaitForSingleObject(first, 120000), WAIT_OBJECT_0);
    TerminateProcess(first, 254);  // one that has not ended is not left running
    WaitForSingleObject(first, INFINITE);
    DWORD code = 255;
    GetExitCodeProcess(first, &code);
    CloseHandle(first);
    EXPECT_EQ(code, 0u) << Read(Reader() / "first-out");
    EXPECT_EQ(Read(Docs() / "first"), "for zed");
    // Nothing of the store was harmed: once the first has gone on, a decrypt ends well.
    if (!secondDone) {
        run = Filer("decrypt", sealed, "1\n2\nu\nsecond\n\n", {}, kBound);
        EXPECT_EQ(run.code, 0) << run.out;
        EXPECT_EQ(Read(Docs() / "second"), "for zed");
    }
}

// A KrFiler2 stopped while it holds what every command of the suite reads and writes (the key
// store's lock, the table of registered messages, the registry's write lock) holds up another
// command for one bounded wait on each, not one at every statement and call: a decrypt meanwhile
// ends well within a minute (each wait a statement or call makes on its own would keep it for
// over one), and its log says the key store is held by another process.
TEST_F(FilerDistrictTest, AStoppedHolderOfWhatEveryCommandUsesCostsOneWaitEach)
{
    const std::string bytes = WriteFileFrom("ann@open.test", {"zed@open.test", "tom@open.test"}, "for zed");
    const fs::path sealed = Write("sealed.wpx", bytes);
    FreshReader();
    Run run = Filer("decrypt", sealed, "1\n2\nu\nfirst\n\n");
    ASSERT_EQ(run.code, 0) << run.out;
    const fs::path root = Reader() / "root";
    const fs::path store = root / "data" / "AppData" / "Roaming" / "Orvanta" / "db1.dat";
    ASSERT_TRUE(fs::exists(store));
    // Forked: the child only opens its own connections and locks.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t holder = ::fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        sqlite3* keys = nullptr;
        sqlite3* hive = nullptr;
        const int table = ::open((root / "run" / "ui" / "messages").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        const bool held = sqlite3_open(store.c_str(), &keys) == SQLITE_OK &&
                          sqlite3_exec(keys, "begin exclusive;", nullptr, nullptr, nullptr) == SQLITE_OK &&
                          sqlite3_open((root / "config" / "registry" / "HKCU.db").c_str(), &hive) == SQLITE_OK &&
                          sqlite3_exec(hive, "begin immediate;", nullptr, nullptr, nullptr) == SQLITE_OK &&
                          table >= 0 && ::flock(table, LOCK_EX) == 0;
        (void)!::write(ready[1], held ? "h" : "x", 1);
        for (;;) ::pause();
    }
    char c = 0;
    const bool held = ::read(ready[0], &c, 1) == 1 && c == 'h';
    ::close(ready[0]);
    ::close(ready[1]);
    if (held) ::kill(holder, SIGSTOP);
    // Told that the store is busy, the person picks from the list themselves (Cancel).
    if (held) run = Filer("decrypt", sealed, "2\n1\n2\nu\nsecond\n\n", {}, 60);
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
    ASSERT_TRUE(held);
    EXPECT_EQ(run.code, 0) << run.out;
    EXPECT_EQ(Read(Docs() / "second"), "for zed");
    EXPECT_NE(Read(root / "state" / "logs" / "KrFiler2.log")
                  .find("The key store " + store.string() + " is held by a process that is stopped"),
              std::string::npos);
}

// A protect whose records cannot be written (the user's settings, or the key store, held by a
// process that began a write and was stopped) is done all the same, and what was not saved is told
// with the process that holds it up and how to go on: never "Unexpected Error". Exit 0: the file
// was protected as asked; what was not recorded is asked for or fetched again next time.
TEST_F(FilerDistrictTest, AProtectIsDoneAndWhatCouldNotBeSavedIsToldWithWhoHoldsItUp)
{
    const fs::path root = Reader() / "root";
    struct Row {
        const char* what;
        bool keyStore;  // else the settings
        const char* told;
    };
    for (const Row& row :
         {Row{"the settings", false, "Your default identity 'zed@open.test' could not be saved"},
          Row{"the key store", true,
              "The record that the keys of 'zed@open.test' are on this computer could not be saved"}}) {
        SCOPED_TRACE(row.what);
        fs::remove_all(Docs());
        fs::create_directories(Docs());
        FreshReader();
        if (row.keyStore) {
            // The key store is made, and the default chosen, by a first protect.
            const fs::path first = Write("first.txt", "a first letter");
            ASSERT_EQ(Filer("encrypttoself", first, "zed@open.test\n\n").code, 0);
        }
        const fs::path file = row.keyStore ? root / "data" / "AppData" / "Roaming" / "Orvanta" / "db1.dat"
                                           : root / "config" / "registry" / "HKCU.db";
        ASSERT_TRUE(fs::exists(file)) << file;
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        const pid_t holder = ::fork();
        ASSERT_GE(holder, 0);
        if (holder == 0) {
            sqlite3* db = nullptr;
            const bool held = sqlite3_open(file.c_str(), &db) == SQLITE_OK &&
                              sqlite3_exec(db, row.keyStore ? "begin exclusive;" : "begin immediate;", nullptr, nullptr,
                                           nullptr) == SQLITE_OK;
            (void)!::write(ready[1], held ? "h" : "x", 1);
            for (;;) ::pause();
        }
        char c = 0;
        const bool held = ::read(ready[0], &c, 1) == 1 && c == 'h';
        ::close(ready[0]);
        ::close(ready[1]);
        Run run;
        const fs::path clear = Write("letter.txt", "a clear letter");
        if (held) {
            ::kill(holder, SIGSTOP);
            run = Filer("encrypttoself", clear, "zed@open.test\n\n\n\n", {}, 100);
        }
        ::kill(holder, SIGKILL);
        ::waitpid(holder, nullptr, 0);
        ASSERT_TRUE(held);
        EXPECT_EQ(run.code, 0) << run.out;
        EXPECT_TRUE(fs::exists(Docs() / "letter_txt.pdf")) << run.out;
        EXPECT_FALSE(fs::exists(clear));
        EXPECT_EQ(run.out.find("Unexpected Error"), std::string::npos) << run.out;
        EXPECT_NE(run.out.find(row.told), std::string::npos) << run.out;
        EXPECT_NE(run.out.find("(process " + std::to_string(holder) + "), which is stopped"), std::string::npos)
            << run.out;
        EXPECT_NE(run.out.find("'fg'"), std::string::npos) << run.out;
    }
}

// Two commands on one document at once: the one that reads it first holds it until it has written
// it (a change of its users until its save, a removal of its protection until the protected file
// has gone), stopped or not, and a second change or removal meanwhile is refused at once as in use
// (exit 1, nothing changed). Neither undoes what the other wrote: every change of a command that
// exits 0 is in the file, and there is one clear file.
TEST_F(FilerDistrictTest, TwoCommandsOnOneDocumentNeverUndoEachOther)
{
    // zed@open.test, the reader, picks his identity in the list of the file's recipients.
    const std::string kChooseZed = "1\n3\nu\n";
    enum First { Modify, Remove };
    struct Row {
        const char* what;
        First first;
        const char* second;
        std::string secondAnswers;  // all it would need were it not refused
    } rows[] = {
        {"a change of its users while another's dialog is open", Modify, "modifyleafvane", "amy@open.test\na\ns\n"},
        {"a removal of its protection while a change's dialog is open", Modify, "removeencryption", ""},
        {"a second removal while the first reads it", Remove, "removeencryption", kChooseZed},
        {"a change of its users while a removal reads it", Remove, "modifyleafvane",
         kChooseZed + "amy@open.test\na\ns\n"},
    };
    const std::string bytes = WriteFileFrom("ann@open.test", {"zed@open.test", "tom@open.test"}, "for zed", "doc.txt");
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        fs::remove_all(Docs());
        const fs::path sealed = Write("doc_txt.wpx", bytes);
        FreshReader();
        const auto first = Answered("first", row.first == Modify ? "modifyleafvane" : "removeencryption", sealed);
        // Stopped where it has read the file: in the access-list dialog of a change, in the identity
        // choice of a removal, which comes while the file is read.
        ASSERT_TRUE(first->Shows("== Select Your Identity")) << first->Output();
        if (row.first == Modify) {
            first->Answer(kChooseZed);
            ASSERT_TRUE(first->Shows("== Modify Leafvane User List")) << first->Output();
        }
        first->Stop();
        const Run second = Filer(row.second, sealed, row.secondAnswers, {}, 60);
        first->Continue();
        EXPECT_EQ(second.code, krfiler2::KRFILER_FAILED) << second.out;
        EXPECT_NE(second.out.find("== Locked File Error"), std::string::npos) << second.out;
        EXPECT_EQ(Listing(), std::set<std::string>{"doc_txt.wpx"});
        EXPECT_TRUE(Read(sealed) == bytes) << "the second command changed the file";

        first->Answer(row.first == Modify ? "bob@open.test\na\ns\n" : kChooseZed);
        EXPECT_EQ(first->End(), 0) << first->Output();
        if (row.first == Modify) {
            EXPECT_EQ(Listing(), std::set<std::string>{"doc_txt.wpx"});
            EXPECT_EQ(Recipients(sealed),
                      (std::vector<std::string>{"ann@open.test", "bob@open.test", "tom@open.test", "zed@open.test"}));
        } else {
            EXPECT_EQ(Listing(), std::set<std::string>{"doc.txt"});
            EXPECT_EQ(Read(Docs() / "doc.txt"), "for zed");
        }
    }
}

// What a change of its users or a removal of its protection cannot do is told by its cause. A
// document removed or replaced meanwhile is told so, and what is at its name now is neither
// written over nor removed. A document on a read-only file system (a write-protected
// medium, a read-only mount), and a link to be made in a folder of one, are told as such, before
// anything is read where the document itself cannot be written: neither "locked" nor a disk without
// room. (Only the superuser mounts a read-only file system here.)
TEST_F(FilerDistrictTest, WhatCannotBeDoneIsToldByItsCause)
{
    const std::string kChooseZed = "1\n3\nu\n";
    const std::string bytes = WriteFileFrom("ann@open.test", {"zed@open.test", "tom@open.test"}, "for zed", "doc.txt");
    // Another program removes the document, or writes it anew in place (as an editor that truncates
    // and rewrites does), while a change of its users has its dialog open, or replaces it while a
    // removal of its protection reads it: nothing is written over what is there now, nothing of it
    // is removed.
    enum Meanwhile { Removed, WrittenInPlace, ReplacedWhileRead };
    std::string newer = bytes;
    newer.back() ^= 1;
    for (const Meanwhile meanwhile : {Removed, WrittenInPlace, ReplacedWhileRead}) {
        const bool modify = meanwhile != ReplacedWhileRead;
        SCOPED_TRACE(meanwhile == Removed          ? "removed while a change's dialog was open"
                     : meanwhile == WrittenInPlace ? "written in place while a change's dialog was open"
                                                   : "replaced while a removal read it");
        fs::remove_all(Docs());
        const fs::path sealed = Write("doc_txt.wpx", bytes);
        FreshReader();
        const auto run = Answered("first", modify ? "modifyleafvane" : "removeencryption", sealed);
        ASSERT_TRUE(run->Shows("== Select Your Identity")) << run->Output();
        if (modify) {
            run->Answer(kChooseZed);
            ASSERT_TRUE(run->Shows("== Modify Leafvane User List")) << run->Output();
            if (meanwhile == Removed) {
                fs::remove(sealed);
            } else {
                // The same inode, the same size: only its bytes and times tell the change.
                std::ofstream(sealed, std::ios::binary | std::ios::trunc) << newer;
            }
            run->Answer("bob@open.test\na\ns\n");
        } else {
            fs::rename(Write("mine", "the user's own"), sealed);
            run->Answer(kChooseZed);
        }
        EXPECT_TRUE(run->Shows("== File Removed or Replaced")) << run->Output();
        // A change's dialog stays open with its list, as after any failed save, and its answers end.
        EXPECT_EQ(run->End(), modify ? krfiler2::KRFILER_CANCELLED : krfiler2::KRFILER_FAILED) << run->Output();
        EXPECT_EQ(Listing(), meanwhile == Removed ? std::set<std::string>{} : std::set<std::string>{"doc_txt.wpx"});
        if (meanwhile == ReplacedWhileRead) {
            EXPECT_EQ(Read(sealed), "the user's own");
        } else if (meanwhile == WrittenInPlace) {
            EXPECT_EQ(Read(sealed), newer) << "the other program's version kept";
        }
    }

    if (::geteuid() != 0) {
        std::cout << "[ SKIPPED ROW ] a read-only file system: only the superuser mounts\n";
        return;
    }
    const fs::path fixed = fs::path(root().path()) / "fixed";
    struct ReadOnly {
        fs::path at;
        bool mounted = false;
        explicit ReadOnly(fs::path folder) : at(std::move(folder))
        {
            mounted = ::mount(at.c_str(), at.c_str(), nullptr, MS_BIND, nullptr) == 0;
            if (mounted && ::mount(nullptr, at.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
                Unmount();
        }
        ~ReadOnly() { Unmount(); }
        void Unmount()
        {
            if (mounted) ::umount2(at.c_str(), MNT_DETACH);
            mounted = false;
        }
    };
    enum Where { Document, LinkToDocument, LinkFolder };
    struct Row {
        const char* what;
        const char* verb;
        Where readOnly;  // what lies on the read-only file system
        std::string told;
    } rows[] = {
        {"removeencryption of a document there", "removeencryption", Document,
         "The 'remove encryption' operation cannot be performed on the file '@' because the file system it is on is "
         "read-only"},
        {"modifyleafvane of a document there", "modifyleafvane", Document,
         "The 'manage users' operation cannot be performed on the file '@' because the file system it is on is "
         "read-only"},
        {"modifyleafvane through a link to a document there", "modifyleafvane", LinkToDocument,
         "The 'manage users' operation cannot be performed on the file '@' because the file system it is on is "
         "read-only"},
        {"removeencryption through a link that lies there", "removeencryption", LinkFolder,
         "'@' cannot be written because the file system it would be on is read-only"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        fs::remove_all(Docs());
        fs::remove_all(fixed);
        fs::create_directories(fixed);
        fs::create_directories(Docs());
        // The document, and the path the command is given.
        fs::path document = Docs() / "doc_txt.wpx", named = document, shown = document;
        if (row.readOnly == LinkFolder) {
            std::ofstream(document, std::ios::binary) << bytes;
            named = fixed / "mine.wpx";
            fs::create_symlink(document, named);
            shown = named;
        } else {
            document = fixed / "doc_txt.wpx";
            std::ofstream(document, std::ios::binary) << bytes;
            named = shown = document;
            if (row.readOnly == LinkToDocument) {
                named = Docs() / "mine.wpx";
                fs::create_symlink(document, named);
            }
        }
        const std::set<std::string> docsBefore = Listing(), fixedBefore = Listing(fixed);
        FreshReader();
        ReadOnly mount(fixed);
        ASSERT_TRUE(mount.mounted);
        const Run run = Filer(row.verb, named, kChooseZed + "amy@open.test\na\ns\n");
        mount.Unmount();
        EXPECT_EQ(run.code, krfiler2::KRFILER_FAILED) << run.out;
        std::string told = row.told;
        told.replace(told.find('@'), 1, shown.string());
        EXPECT_NE(run.out.find("== Read-only File Error"), std::string::npos) << run.out;
        EXPECT_NE(run.out.find(told), std::string::npos) << run.out;
        EXPECT_EQ(run.out.find("is locked"), std::string::npos) << run.out;
        EXPECT_EQ(run.out.find("sufficient space"), std::string::npos) << run.out;
        EXPECT_EQ(Listing(), docsBefore);
        EXPECT_EQ(Listing(fixed), fixedBefore);
        EXPECT_TRUE(Read(document) == bytes) << "the document changed";
    }
}

// Each command is one act on its document, and says why when it cannot be: a protect removes the
// clear file only while it is what was protected (an editor's save meanwhile is kept and told), a
// removal of the protection says success only once the protected file is gone (a program that has
// it open and lets no one remove it is told, and nothing is written), a change of the users whose
// save another program keeps out is told as in use, and a document that the suite's own edit or
// another command of the suite holds is told so, with how that hold ends (a stopped one brought
// back first). An `open` through another name of a document being edited brings that edit forward,
// as the same name does. One command is stopped at its named moment while the other acts.
TEST_F(FilerDistrictTest, EachCommandIsOneActOnItsDocumentAndTellsWhyNot)
{
    const std::string kChooseZed = "1\n3\nu\n";
    const std::string kZedAsDefault = "zed@open.test\n\n";
    const std::string bytes = WriteFileFrom("ann@open.test", {"zed@open.test", "tom@open.test"}, "for zed", "doc.txt");
    enum Save { RenamedOver, InPlace };
    for (const Save save : {RenamedOver, InPlace}) {
        SCOPED_TRACE(save == RenamedOver ? "encrypttoself, the file saved anew over its name while it is stopped"
                                         : "encrypttoself, the file written in place while it is stopped");
        fs::remove_all(Docs());
        const fs::path clear = Write("letter.txt", "the first version");
        FreshReader();
        // Stopped where it holds the clear file, opened, and asks whose file it protects.
        const auto run = Answered("protect", "encrypttoself", clear);
        ASSERT_TRUE(run->Shows("== Select Default Email Identity")) << run->Output();
        run->Stop();
        if (save == RenamedOver) {
            std::ofstream(Docs() / ".letter.txt.swp", std::ios::binary) << "the newer save";
            fs::rename(Docs() / ".letter.txt.swp", clear);
        } else {
            std::ofstream(clear, std::ios::binary) << "the newer save";
        }
        run->Continue();
        run->Answer(kZedAsDefault);
        EXPECT_EQ(run->End(), krfiler2::KRFILER_CLEAR_FILE_REMAINS) << run->Output();
        EXPECT_NE(run->Output().find("== Clear File Not Removed"), std::string::npos) << run->Output();
        EXPECT_NE(run->Output().find("changed or saved anew while it was being encrypted"), std::string::npos)
            << run->Output();
        EXPECT_EQ(Read(clear), "the newer save");
        EXPECT_EQ(Listing(), (std::set<std::string>{"letter.txt", "letter_txt.pdf"}));
    }

    {
        SCOPED_TRACE("encrypttoself while another protect of the file is stopped");
        fs::remove_all(Docs());
        const fs::path clear = Write("letter.txt", "the first version");
        FreshReader();
        const auto first = Answered("protect", "encrypttoself", clear);
        ASSERT_TRUE(first->Shows("== Select Default Email Identity")) << first->Output();
        first->Stop();
        const Run second = Filer("encrypttoself", clear, kZedAsDefault, {}, 60);
        first->Continue();
        EXPECT_EQ(second.code, krfiler2::KRFILER_FAILED) << second.out;
        EXPECT_NE(second.out.find("== File in Use Error"), std::string::npos) << second.out;
        EXPECT_NE(second.out.find("'" + clear.string() +
                                  "' cannot be encrypted because another command of this suite, 'encrypttoself' "
                                  "(process " +
                                  std::to_string(first->Pid()) + "), has it open.  That program is stopped"),
                  std::string::npos)
            << second.out;
        first->End();
        EXPECT_EQ(Read(clear), "the first version");
        EXPECT_EQ(Listing(), std::set<std::string>{"letter.txt"});
    }

    // A decrypt stopped while it reads the document (at its identity choice): it has the file open
    // and lets no one remove it.
    struct Held {
        const char* what;
        const char* holderVerb;
        std::string holderAnswers;  // to the moment it holds the document
        const char* holderShows;
        bool stopped;
        const char* verb;
        std::string answers;
        int code;
        std::string told;  // "@" for the document, "#" for the holder's process id
        const char* notTold;
    } rows[] = {
        {"removeencryption while a stopped decrypt reads it", "decrypt", "", "== Select Your Identity", true,
         "removeencryption", kChooseZed, krfiler2::KRFILER_FAILED,
         "The 'remove encryption' operation cannot be performed on the file '@' because another command of this "
         "suite, 'decrypt' (process #), has it open.  That program is stopped",
         "is locked"},
        {"modifyleafvane whose save a stopped decrypt keeps out", "decrypt", "", "== Select Your Identity", true,
         "modifyleafvane", kChooseZed + "amy@open.test\na\ns\n", krfiler2::KRFILER_CANCELLED,
         "'@' cannot be written because another command of this suite, 'decrypt' (process #), has it open.",
         "sufficient space"},
        {"removeencryption while a change of its users is stopped in its dialog", "modifyleafvane", kChooseZed,
         "== Modify Leafvane User List", true, "removeencryption", kChooseZed, krfiler2::KRFILER_FAILED,
         "another command of this suite, 'modifyleafvane' (process #), has it open.  That program is stopped (as "
         "Ctrl-Z stops it): bring it back with 'fg'",
         "is locked"},
        {"removeencryption while the suite's edit holds it", "open", "", "== Select Your Identity", false,
         "removeencryption", kChooseZed, krfiler2::KRFILER_FAILED,
         "because this suite's own edit of the file (process #) has it open.  Save your changes and close that edit",
         "is locked"},
        {"modifyleafvane while the suite's edit is stopped", "open", "", "== Select Your Identity", true,
         "modifyleafvane", kChooseZed, krfiler2::KRFILER_FAILED,
         "because this suite's own edit of the file (process #) has it open.  That program is stopped", "is locked"},
    };
    for (const Held& row : rows) {
        SCOPED_TRACE(row.what);
        fs::remove_all(Docs());
        const fs::path sealed = Write("doc_txt.wpx", bytes);
        FreshReader();
        const auto holder = Answered("holder", row.holderVerb, sealed);
        ASSERT_TRUE(holder->Shows("== Select Your Identity")) << holder->Output();
        holder->Answer(row.holderAnswers);
        if (std::string(row.holderShows) != "== Select Your Identity") {
            ASSERT_TRUE(holder->Shows(row.holderShows)) << holder->Output();
        }
        if (row.stopped) holder->Stop();
        const Run run = Filer(row.verb, sealed, row.answers, {}, 60);
        holder->Continue();
        std::string told = row.told;
        if (const std::size_t at = told.find('@'); at != std::string::npos) told.replace(at, 1, sealed.string());
        told.replace(told.find('#'), 1, std::to_string(holder->Pid()));
        EXPECT_EQ(run.code, row.code) << run.out;
        EXPECT_NE(run.out.find(told), std::string::npos) << run.out;
        EXPECT_EQ(run.out.find(row.notTold), std::string::npos) << run.out;
        EXPECT_EQ(Listing(), std::set<std::string>{"doc_txt.wpx"});
        EXPECT_TRUE(Read(sealed) == bytes) << "the document changed";
        holder->End();
    }

    // `open` through a hard link to a document the suite is editing brings that edit forward (and
    // opens nothing), as the document's own name does.
    {
        SCOPED_TRACE("open through a hard link to a document being edited");
        fs::remove_all(Docs());
        const fs::path sealed = Write("doc_txt.wpx", bytes);
        const fs::path other = Docs() / "other.wpx";
        fs::create_hard_link(sealed, other);
        FreshReader();
        const auto edit = Answered("edit", "open", sealed);
        ASSERT_TRUE(edit->Shows("== Select Your Identity")) << edit->Output();
        for (const fs::path& named : {sealed, other}) {
            const Run again = Filer("open", named, kChooseZed, {}, 60);
            EXPECT_EQ(again.code, 0) << again.out;
            EXPECT_EQ(again.out.find("== "), std::string::npos) << again.out;
        }
        edit->End();
        EXPECT_TRUE(Read(sealed) == bytes) << "the document changed";
    }
}

// A file the person may read but not change is protected all the same, and kept: the protected
// file is written beside it and "Clear File Not Removed" says why the clear file stays (exit 4), its
// content as it was. One marked immutable (which stops the superuser too), and, run as an ordinary
// account, another account's file in a shared folder that lets only a file's owner remove it, and
// the superuser's file in the account's own folder.
TEST_F(FilerDistrictTest, AFileThePersonMayReadButNotChangeIsProtectedAndKept)
{
    if (::geteuid() != 0) GTEST_SKIP() << "only the superuser marks a file immutable or runs as another account";
    const uid_t person = platform::testing::UnknownUserId();
    // The immutable mark, taken off again whatever the test did, so that the folder can go.
    struct Immutable {
        fs::path file;
        bool set = false;
        bool Flags(bool on)
        {
            const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
            int flags = 0;
            bool done = fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
            flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
            done = done && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
            if (fd >= 0) ::close(fd);
            return done;
        }
        ~Immutable()
        {
            if (set) Flags(false);
        }
    };
    enum Setup { MarkedImmutable, AnothersInSharedFolder, SuperusersInOwnFolder };
    struct Row {
        const char* what;
        Setup setup;
        const char* why;
    } rows[] = {
        {"a file marked immutable", MarkedImmutable, "it is marked immutable, so that no one may change or remove it"},
        {"another account's file in a shared folder", AnothersInSharedFolder,
         "it is another account's file, which you may read but not change"},
        {"the superuser's file in the person's own folder", SuperusersInOwnFolder,
         "it is another account's file, which you may read but not change"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        fs::remove_all(Docs());
        const fs::path clear = Write("letter.txt", "a clear letter");
        FreshReader();
        Immutable mark{clear};
        std::vector<std::string> argv = {(Build() / "KrFiler2").string(), "encrypttoself", clear.string()};
        std::vector<std::string> settings = Settings();
        settings.push_back("TMP=" + (Reader() / "root").string());
        if (row.setup == MarkedImmutable) {
            mark.set = mark.Flags(true);
            if (!mark.set) {
                std::cout << "[ SKIPPED ROW ] " << row.what << ": the file system of " << Docs()
                          << " keeps no immutable mark\n";
                continue;
            }
        } else {
            // The person runs as an account of their own, in a platform root of their own; the
            // file is another's (nobody's, or the superuser's) in a folder that is shared with a
            // sticky bit, or the person's own.
            ASSERT_EQ(::chmod(root().path().c_str(), 0711), 0);
            // The district's authority, which the tester's own file names, as the person's.
            if (const char* authority = std::getenv("KR_INET_EXTRA_CA")) {
                fs::copy_file(authority, Reader() / "authority.pem");
                settings.push_back("KR_INET_EXTRA_CA=" + (Reader() / "authority.pem").string());
            }
            for (const auto& entry : fs::recursive_directory_iterator(Reader()))
                ASSERT_EQ(::lchown(entry.path().c_str(), person, person), 0) << entry.path();
            ASSERT_EQ(::chown(Reader().c_str(), person, person), 0);
            if (row.setup == AnothersInSharedFolder) {
                ASSERT_EQ(::chmod(Docs().c_str(), 01777), 0);
                ASSERT_EQ(::chown(clear.c_str(), 65534, 65534), 0);
            } else {
                ASSERT_EQ(::chown(Docs().c_str(), person, person), 0);
            }
            ASSERT_EQ(::chmod(clear.c_str(), 0644), 0);
            const std::string id = std::to_string(person);
            argv.insert(argv.begin(), {"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups"});
        }
        std::ofstream(Reader() / "answers") << "zed@open.test\n\n";
        const Run run = RunProgramIn(Reader(), settings, argv, 120, true);
        if (mark.set) mark.set = !mark.Flags(false);
        EXPECT_EQ(run.code, krfiler2::KRFILER_CLEAR_FILE_REMAINS) << run.out;
        EXPECT_NE(run.out.find("== Clear File Not Removed"), std::string::npos) << run.out;
        EXPECT_NE(run.out.find("The encrypted file was written, but the original file '" + clear.string() +
                               "' was neither wiped nor removed: " + row.why),
                  std::string::npos)
            << run.out;
        EXPECT_EQ(run.out.find("File Access Denied"), std::string::npos) << run.out;
        EXPECT_EQ(Read(clear), "a clear letter");
        EXPECT_EQ(Listing(), (std::set<std::string>{"letter.txt", "letter_txt.pdf"}));
        EXPECT_EQ(Recipients(Docs() / "letter_txt.pdf"), std::vector<std::string>{"zed@open.test"});
    }
}

// A content name holding ";" comes back with its name and extension, from a removal of the
// protection and from a decrypted copy's Save As (the ";" itself taken out, as from every recorded
// name, with the other characters no name may safely hold).
TEST_F(FilerDistrictTest, ANameHoldingASemicolonComesBackWithItsExtension)
{
    const std::string bytes =
        WriteFileFrom("ann@open.test", {"zed@open.test", "tom@open.test"}, "for zed", "semi;x.txt");
    for (const char* verb : {"removeencryption", "decrypt"}) {
        SCOPED_TRACE(verb);
        fs::remove_all(Docs());
        const fs::path sealed = Write("semi_x_txt.wpx", bytes);
        FreshReader();
        const bool copy = std::string(verb) == "decrypt";
        // The identity (zed), then, for the copy, Save As taken with the name it proposes.
        const Run run = Filer(verb, sealed, copy ? "1\n2\nu\n\n" : "1\n3\nu\n");
        EXPECT_EQ(run.code, 0) << run.out;
        EXPECT_EQ(Read(Docs() / "semix.txt"), "for zed") << run.out;
        const std::set<std::string> left =
            copy ? std::set<std::string>{"semi_x_txt.wpx", "semix.txt"} : std::set<std::string>{"semix.txt"};
        EXPECT_EQ(Listing(), left);
    }
}

// The clear file saved shorter in place by another program while a protect reads it (stopped once
// its read has begun): told as changed, never as an unexpected error; no protected file is left
// and the file holds that program's save.
TEST_F(FilerDistrictTest, AFileSavedShorterWhileItIsProtectedIsToldChanged)
{
    fs::remove_all(Docs());
    const fs::path clear = Write("big.txt", std::string(48 << 20, 'c'));
    FreshReader();
    const auto run = Answered("protect", "encrypttoself", clear);
    ASSERT_TRUE(run->Shows("== Select Default Email Identity")) << run->Output();
    run->Answer("zed@open.test\n\n");
    ASSERT_TRUE(run->StopOnceItReads(clear)) << run->Output();
    std::ofstream(clear, std::ios::binary | std::ios::trunc) << "the shorter save";
    run->Continue();
    EXPECT_EQ(run->End(), krfiler2::KRFILER_FAILED) << run->Output();
    const std::string out = run->Output();
    EXPECT_NE(out.find("== File Changed"), std::string::npos) << out;
    EXPECT_NE(out.find("'" + clear.string() + "' was changed by another program while it was being encrypted"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("Unexpected Error"), std::string::npos) << out;
    EXPECT_EQ(Read(clear), "the shorter save");
    EXPECT_EQ(Listing(), std::set<std::string>{"big.txt"});
}

// A protected document replaced by another file (renamed over its name) while a decrypt reads it,
// the decrypt stopped once its read has begun: its reads met two files that do not agree, so it is
// told replaced, never damaged; nothing is written and the file now there is left as it is.
TEST_F(FilerDistrictTest, ADocumentReplacedWhileADecryptReadsItIsToldReplaced)
{
    fs::remove_all(Docs());
    const fs::path clear = Write("big.txt", std::string(32 << 20, 'c'));
    FreshReader();
    const Run protect = Filer("encrypttoself", clear, "zed@open.test\n\n");
    ASSERT_EQ(protect.code, 0) << protect.out;
    const fs::path sealed = Docs() / "big_txt.pdf";
    ASSERT_EQ(Listing(), std::set<std::string>{"big_txt.pdf"});
    // The same container with another checksum stated for what it holds: whatever a later read by
    // name finds, it does not agree with what the reads before it found.
    std::string other = Read(sealed);
    const std::size_t stated = other.find("<</CheckSum");
    ASSERT_NE(stated, std::string::npos);
    const std::size_t digit = other.find_first_of("0123456789abcdefABCDEF", stated + std::strlen("<</CheckSum"));
    ASSERT_NE(digit, std::string::npos);
    other[digit] = other[digit] == '0' ? '1' : '0';

    const auto run = Answered("decrypt", "decrypt", sealed);
    ASSERT_TRUE(run->StopOnceItReads(sealed)) << run->Output();
    std::ofstream(Docs() / "other.pdf", std::ios::binary) << other;
    fs::rename(Docs() / "other.pdf", sealed);
    run->Continue();
    // Its answers end only once it has told what it found (an error box, whichever it is): an end
    // while it works cancels it.
    EXPECT_TRUE(run->Shows("(error)")) << run->Output();
    EXPECT_EQ(run->End(), krfiler2::KRFILER_FAILED) << run->Output();
    const std::string out = run->Output();
    EXPECT_NE(out.find("== File Removed or Replaced"), std::string::npos) << out;
    EXPECT_NE(out.find("'" + sealed.string() + "' was removed, renamed or replaced while the operation was working"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("damaged"), std::string::npos) << out;
    EXPECT_EQ(Read(sealed), other);
    EXPECT_EQ(Listing(), std::set<std::string>{"big_txt.pdf"});
}

// A symbolic link given to a protect that an editor replaces by a file of the link's name while
// the protect is stopped at its identity choice: the file is the editor's save, kept as it is and
// told as changed (exit 4); the file the link led to is left as it was.
TEST_F(FilerDistrictTest, ALinkAnEditorReplacedByAFileIsKept)
{
    fs::remove_all(Docs());
    const fs::path target = Write("letter.txt", "the linked letter");
    const fs::path link = Docs() / "link.txt";
    fs::create_symlink("letter.txt", link);
    FreshReader();
    const auto run = Answered("protect", "encrypttoself", link);
    ASSERT_TRUE(run->Shows("== Select Default Email Identity")) << run->Output();
    run->Stop();
    std::ofstream(Docs() / ".link.txt.swp", std::ios::binary) << "the editor's save";
    fs::rename(Docs() / ".link.txt.swp", link);
    run->Continue();
    run->Answer("zed@open.test\n\n");
    EXPECT_EQ(run->End(), krfiler2::KRFILER_CLEAR_FILE_REMAINS) << run->Output();
    EXPECT_NE(run->Output().find("== Clear File Not Removed"), std::string::npos) << run->Output();
    EXPECT_NE(run->Output().find("changed or saved anew while it was being encrypted"), std::string::npos)
        << run->Output();
    EXPECT_FALSE(fs::is_symlink(link));
    EXPECT_EQ(Read(link), "the editor's save");
    EXPECT_EQ(Read(target), "the linked letter");
    EXPECT_EQ(Listing(), (std::set<std::string>{"letter.txt", "link.txt", "link_txt.pdf"}));
}

// A file whose name holds a newline, which no file call here takes: every command on it tells so,
// not that it is read-only, in use or unwritable, and leaves it as it is. A plain PDF of such a
// name is still handed on to be opened, not refused for its name (here no program opens it, which
// is told).
TEST_F(FilerDistrictTest, ANameHoldingANewlineIsToldAsSuch)
{
    const std::string sealed = WriteFileFrom("ann@open.test", {"zed@open.test", "tom@open.test"}, "for zed", "doc.txt");
    const std::string kChooseZed = "1\n3\nu\n";
    const std::string encrypted = "' cannot be encrypted: its name holds a character that this program does not take";
    const std::string worked = "' cannot be worked on: its name holds a character that this program does not take";
    struct Row {
        const char* verb;
        const char* name;
        std::string content;
        std::string answers;
        std::string told;  // empty: it works
    } rows[] = {
        {"encrypttoself", "line\nbreak.txt", "a clear letter", "zed@open.test\n\n", encrypted},
        {"encrypt", "line\nbreak.txt", "a clear letter", "zed@open.test\n\n", encrypted},
        {"decrypt", "line\nbreak.wpx", sealed, kChooseZed + "\n", worked},
        {"removeencryption", "line\nbreak.wpx", sealed, kChooseZed, worked},
        {"modifyleafvane", "line\nbreak.wpx", sealed, kChooseZed + "amy@open.test\na\ns\n", worked},
        {"open", "line\nbreak.wpx", sealed, kChooseZed + "\n", worked},
        {"viewaccesslist", "line\nbreak.wpx", sealed, kChooseZed + "\n", worked},
        {"open", "line\nbreak.pdf", "%PDF-1.4\n%%EOF\n", "\n",
         "' could not be opened: it is not protected, and no program here opens files of its type"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.verb) + " " + row.name);
        fs::remove_all(Docs());
        const fs::path file = Write(row.name, row.content);
        FreshReader();
        const Run run = Filer(row.verb, file, row.answers);
        const bool handedOn = fs::path(row.name).extension() == ".pdf";
        if (row.told.empty()) {
            EXPECT_EQ(run.code, 0) << run.out;
        } else {
            EXPECT_EQ(run.code, krfiler2::KRFILER_FAILED) << run.out;
            EXPECT_EQ(run.out.find("== File Name Not Supported") != std::string::npos, !handedOn) << run.out;
            EXPECT_NE(run.out.find("'" + file.string() + row.told), std::string::npos) << run.out;
            for (const char* wrong : {"read-only", "cannot be opened", "cannot be written"})
                EXPECT_EQ(run.out.find(wrong), std::string::npos) << run.out;
        }
        EXPECT_TRUE(Read(file) == row.content) << "the file changed";
        EXPECT_EQ(Listing(), std::set<std::string>{row.name});
    }
}

// The document made read-only or marked immutable while its protection is removed (the command
// stopped at its identity choice): it stays, told for that reason, never as removed or replaced,
// and the clear file written for it is taken back. Named through a link, whose new target is the
// clear file, that clear file stays and "Protected File Not Removed" says where.
TEST_F(FilerDistrictTest, ADocumentLockedWhileItsProtectionIsRemovedIsToldSo)
{
    const std::string kChooseZed = "1\n3\nu\n";
    const std::string bytes = WriteFileFrom("ann@open.test", {"zed@open.test", "tom@open.test"}, "for zed", "doc.txt");
    auto setImmutable = [](const fs::path& file, bool on) {
        const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        int flags = 0;
        bool done = fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
        flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
        done = done && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        if (fd >= 0) ::close(fd);
        return done;
    };
    enum Lock { ReadOnly, Immutable };
    struct Row {
        const char* what;
        Lock lock;
        bool throughLink;
        const char* told;
    } rows[] = {
        {"made read-only", ReadOnly, false, "' because it is read-only."},
        {"marked immutable", Immutable, false, "' because it is marked immutable: no one may change or remove it"},
        {"marked immutable, named through a link", Immutable, true,
         "' because it is marked immutable: no one may change or remove it"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        if (row.lock == Immutable && ::geteuid() != 0) {
            std::cout << "[ SKIPPED ROW ] " << row.what << ": only the superuser marks a file immutable\n";
            continue;
        }
        fs::remove_all(Docs());
        const fs::path sealed = Write("doc_txt.wpx", bytes);
        const fs::path named = row.throughLink ? Docs() / "mine.wpx" : sealed;
        if (row.throughLink) fs::create_symlink("doc_txt.wpx", named);
        FreshReader();
        const auto run = Answered("remove", "removeencryption", named);
        ASSERT_TRUE(run->Shows("== Select Your Identity")) << run->Output();
        run->Stop();
        bool marked = false;
        if (row.lock == ReadOnly) {
            fs::permissions(sealed, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
        } else if (!(marked = setImmutable(sealed, true))) {
            run->Continue();
            std::cout << "[ SKIPPED ROW ] " << row.what << ": the file system of " << Docs()
                      << " keeps no immutable mark\n";
            continue;
        }
        run->Continue();
        run->Answer(kChooseZed);
        const int code = run->End();
        if (marked) setImmutable(sealed, false);
        const std::string out = run->Output();
        EXPECT_EQ(code, krfiler2::KRFILER_FAILED) << out;
        EXPECT_NE(out.find("== Read-only File Error"), std::string::npos) << out;
        EXPECT_NE(out.find("The 'remove encryption' operation cannot be performed on the file '" + sealed.string() +
                           row.told),
                  std::string::npos)
            << out;
        EXPECT_EQ(out.find("== File Removed or Replaced"), std::string::npos) << out;
        EXPECT_TRUE(Read(sealed) == bytes) << "the document changed";
        if (row.throughLink) {
            EXPECT_NE(out.find("== Protected File Not Removed"), std::string::npos) << out;
            EXPECT_NE(out.find("The decrypted content was written to '" + (Docs() / "doc.txt").string() +
                               "' and is kept there"),
                      std::string::npos)
                << out;
            EXPECT_EQ(Listing(), (std::set<std::string>{"doc.txt", "doc_txt.wpx", "mine.wpx"}));
            EXPECT_EQ(Read(Docs() / "doc.txt"), "for zed");
        } else {
            EXPECT_EQ(out.find("== Protected File Not Removed"), std::string::npos) << out;
            EXPECT_EQ(Listing(), std::set<std::string>{"doc_txt.wpx"});
        }
    }
}

// A disk without room, with the temporary folder on the same file system as the document: the
// protect and the removal of the protection say the disk is full, as they do when the temporary
// folder lies elsewhere, never an unexpected error nor a damaged file; both files stay as they
// were. (Only the superuser mounts the small file system.)
TEST_F(FilerDistrictTest, AFullDiskIsToldAsFullWhereverTheTemporariesAre)
{
    if (::geteuid() != 0) GTEST_SKIP() << "only the superuser mounts";
    const fs::path small = fs::path(root().path()) / "small";
    fs::create_directories(small);
    ASSERT_EQ(::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=1m"), 0) << std::strerror(errno);
    struct Unmount {
        fs::path at;
        ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
    } unmount{small};
    const fs::path docs = small / "docs", tmp = small / "tmp";
    fs::create_directories(docs);
    fs::create_directories(tmp);
    fs::permissions(tmp, fs::perms::owner_all);
    // Each document fits with room to spare for what the command writes beside it, not for its
    // temporaries besides.
    const std::string clearBytes(300 * 1024, 'c');
    const std::string sealedBytes =
        WriteFileFrom("ann@open.test", {"zed@open.test", "tom@open.test"}, std::string(300 * 1024, 's'), "doc.txt");
    struct Row {
        const char* what;
        const char* verb;
        const char* name;
        std::string answers;
        std::string told;
    } rows[] = {
        {"encrypttoself", "encrypttoself", "letter.txt", "zed@open.test\n\n", "letter_txt.pdf cannot be created"},
        {"removeencryption", "removeencryption", "doc_txt.wpx", "1\n3\nu\n", "cannot be created"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        for (const auto& entry : fs::directory_iterator(docs)) fs::remove_all(entry.path());
        for (const auto& entry : fs::directory_iterator(tmp)) fs::remove_all(entry.path());
        const std::string& content = std::string(row.verb) == "encrypttoself" ? clearBytes : sealedBytes;
        const fs::path document = docs / row.name;
        std::ofstream(document, std::ios::binary) << content;
        // The rest of the disk but less than the temporaries take.
        {
            std::ofstream fill(small / "fill", std::ios::binary);
            const std::string block(4096, 'f');
            while (fill.write(block.data(), block.size())) {}
        }
        fs::resize_file(small / "fill", fs::file_size(small / "fill") - 128 * 1024);
        FreshReader();
        const Run run = Filer(row.verb, document, row.answers, {"TMP=" + tmp.string()});
        fs::remove(small / "fill");
        EXPECT_EQ(run.code, krfiler2::KRFILER_FAILED) << run.out;
        EXPECT_NE(run.out.find("== File Uncreatable Error"), std::string::npos) << run.out;
        EXPECT_NE(run.out.find(row.told), std::string::npos) << run.out;
        EXPECT_NE(run.out.find("sufficient space on the disk"), std::string::npos) << run.out;
        EXPECT_EQ(run.out.find("Unexpected Error"), std::string::npos) << run.out;
        EXPECT_EQ(run.out.find("damaged"), std::string::npos) << run.out;
        EXPECT_EQ(Listing(docs), std::set<std::string>{row.name});
        EXPECT_TRUE(Read(document) == content) << "the document changed";
    }

    // The temporary folder alone on the full disk, the document where there is room: the box names
    // the temporary folder, which is what is full, not the document's folder nor a temporary's
    // name. A change of the access list reads the clear copy into the temporary folder first: its
    // room takes that copy, not the protected file written after it.
    const std::string kChooseZed = "1\n3\nu\n";
    struct OwnDiskRow {
        const char* verb;
        const char* name;
        std::string answers;
        std::uintmax_t room;
        std::string told;
        int code;
    } ownDisk[] = {
        {"encrypttoself", "letter.txt", "zed@open.test\n\n", 128 * 1024,
         (Docs() / "letter_txt.pdf").string() + " cannot be written: its temporary copy cannot be created",
         krfiler2::KRFILER_FAILED},
        {"removeencryption", "doc_txt.wpx", kChooseZed, 128 * 1024,
         "'" + (Docs() / "doc_txt.wpx").string() +
             "' cannot be decrypted: its decrypted content cannot be written in the temporary folder",
         krfiler2::KRFILER_FAILED},
        {"decrypt", "doc_txt.wpx", kChooseZed, 128 * 1024,
         "'" + (Docs() / "doc_txt.wpx").string() +
             "' cannot be decrypted: its decrypted content cannot be written in the temporary folder",
         krfiler2::KRFILER_FAILED},
        // Its dialog stays open with its list after the failed save, and its answers end.
        {"modifyleafvane", "doc_txt.wpx", kChooseZed + "amy@open.test\na\ns\n", 450 * 1024,
         (Docs() / "doc_txt.wpx").string() + " cannot be written: its temporary copy cannot be created",
         krfiler2::KRFILER_CANCELLED},
        // A container: its protected data unpacked and the clear copy read fit, and the new
        // protected data beside them, not the container made of it.
        {"modifyleafvane", "letter_txt.pdf", "amy@open.test\na\ns\n", 700 * 1024,
         (Docs() / "letter_txt.pdf").string() + " cannot be written: its temporary copy cannot be created",
         krfiler2::KRFILER_CANCELLED},
    };
    for (const OwnDiskRow& row : ownDisk) {
        SCOPED_TRACE(std::string(row.verb) + ", the temporary folder alone on the full disk");
        for (const auto& entry : fs::directory_iterator(tmp)) fs::remove_all(entry.path());
        fs::remove_all(Docs());
        const std::string& content = std::string(row.verb) == "encrypttoself" ? clearBytes : sealedBytes;
        fs::path document = Write(row.name, content);
        FreshReader();
        // A container is made by a protect to self, which the change then reads as its own.
        if (fs::path(row.name).extension() == ".pdf") {
            fs::remove(document);
            const Run protect = Filer("encrypttoself", Write("letter.txt", clearBytes), "zed@open.test\n\n");
            ASSERT_EQ(protect.code, 0) << protect.out;
            ASSERT_EQ(Listing(), std::set<std::string>{row.name});
        }
        const std::string before = Read(document);
        {
            std::ofstream fill(small / "fill", std::ios::binary);
            const std::string block(4096, 'f');
            while (fill.write(block.data(), block.size())) {}
        }
        fs::resize_file(small / "fill", fs::file_size(small / "fill") - row.room);
        const Run run = Filer(row.verb, document, row.answers, {"TMP=" + tmp.string()});
        fs::remove(small / "fill");
        EXPECT_EQ(run.code, row.code) << run.out;
        EXPECT_NE(run.out.find("== File Uncreatable Error"), std::string::npos) << run.out;
        EXPECT_NE(run.out.find(row.told), std::string::npos) << run.out;
        EXPECT_NE(run.out.find("in the temporary folder '" + tmp.string() + "', as there is not sufficient space"),
                  std::string::npos)
            << run.out;
        EXPECT_EQ(run.out.find("AHA"), std::string::npos) << run.out;
        EXPECT_EQ(run.out.find("Unexpected Error"), std::string::npos) << run.out;
        EXPECT_EQ(Listing(), std::set<std::string>{row.name});
        EXPECT_TRUE(Read(document) == before) << "the document changed";
    }
}

// A Save As replaces only the file the person agreed to replace. A decrypt answered at Save As with
// a name that is taken, stopped while its question "Confirm Save As" is open and answered Yes, while
// another command writes that name: a removal of another document's protection once the person
// moved the old file away, or a second decrypt agreeing to replace it. Gone on, the first asks again
// about the file now there; its No brings Save As back, and its cancel leaves the other's file as it
// is, with nothing lost. A control: nothing happens meanwhile, and the Yes replaces the file.
TEST_F(FilerDistrictTest, ASaveAsReplacesOnlyTheFileThePersonAgreedTo)
{
    const std::string kChooseZed = "1\n3\nu\n";
    enum Meanwhile { None, RemovalAfterAMove, SecondDecrypt };
    struct Row {
        const char* what;
        Meanwhile meanwhile;
    } rows[] = {
        {"nothing meanwhile", None},
        {"the old file moved away and a removal writes the name", RemovalAfterAMove},
        {"a second decrypt replaces the file with its own", SecondDecrypt},
    };
    const std::string firstBytes =
        WriteFileFrom("ann@open.test", {"zed@open.test", "tom@open.test"}, "the first's content", "report.txt");
    const std::string secondBytes =
        WriteFileFrom("ann@open.test", {"zed@open.test", "tom@open.test"}, "the second's content", "report.txt");
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        fs::remove_all(Docs());
        const fs::path first = Write("first.wpx", firstBytes), second = Write("second.wpx", secondBytes);
        const fs::path report = Write("report.txt", "the old report");
        FreshReader();
        const auto run = Answered("first", "decrypt", first);
        ASSERT_TRUE(run->Shows("== Select Your Identity")) << run->Output();
        run->Answer(kChooseZed);
        ASSERT_TRUE(run->Shows("== Save As")) << run->Output();
        run->Answer("\n");
        ASSERT_TRUE(run->Shows("== Confirm Save As")) << run->Output();
        run->Stop();
        // Typed while it is stopped: read once it goes on.
        run->Answer("y\n");
        std::set<std::string> expected = {"first.wpx", "report.txt", "second.wpx"};
        std::string kept = "the first's content";
        if (row.meanwhile == RemovalAfterAMove) {
            fs::rename(report, Docs() / "old report.txt");
            const Run removal = Filer("removeencryption", second, kChooseZed, {}, 60);
            EXPECT_EQ(removal.code, 0) << removal.out;
            expected = {"first.wpx", "old report.txt", "report.txt"};
            kept = "the second's content";
        } else if (row.meanwhile == SecondDecrypt) {
            // Its identity is chosen where it is asked (zed's key may already be the one in use).
            const auto decrypt = Answered("second", "decrypt", second);
            for (int i = 0; i < 6000 && decrypt->Output().find("== Save As") == std::string::npos; ++i) {
                if (decrypt->Output().find("== Select Your Identity") != std::string::npos) break;
                Sleep(10);
            }
            if (decrypt->Output().find("== Select Your Identity") != std::string::npos) decrypt->Answer(kChooseZed);
            ASSERT_TRUE(decrypt->Shows("== Save As")) << decrypt->Output();
            decrypt->Answer("\n");
            ASSERT_TRUE(decrypt->Shows("== Confirm Save As")) << decrypt->Output();
            decrypt->Answer("y\n");
            EXPECT_EQ(decrypt->End(), 0) << decrypt->Output();
            kept = "the second's content";
        }
        run->Continue();
        if (row.meanwhile == None) {
            EXPECT_EQ(run->End(), 0) << run->Output();
        } else {
            // Asked about the file now there; No comes back to Save As, whose cancel ends it.
            EXPECT_TRUE(run->Shows("== Confirm Save As")) << run->Output();
            run->Answer("n\n");
            EXPECT_TRUE(run->Shows("== Save As")) << run->Output();
            EXPECT_EQ(run->End(), krfiler2::KRFILER_CANCELLED) << run->Output();
        }
        EXPECT_EQ(Read(Docs() / "report.txt"), kept);
        EXPECT_EQ(Listing(), expected);
        if (row.meanwhile == RemovalAfterAMove) {
            EXPECT_EQ(Read(Docs() / "old report.txt"), "the old report");
        }
    }
}

// A document on a FUSE drive (here bindfs) is protected, decrypted into its folder, given another
// user and has its protection removed as in any other folder (the control: the same on an ordinary
// folder): clear bytes are kept in the user's own temporary folder and written there by name as
// the last step, protected ones written there as anywhere. Nothing else is left in the folder.
TEST_F(FilerDistrictTest, ADocumentOnAFuseDriveWorksAsOnAnyOther)
{
    const std::string kChooseZed = "1\n3\nu\n";
    const std::string bytes = WriteFileFrom("ann@open.test", {"zed@open.test", "tom@open.test"}, "for zed", "doc.txt");
    const FuseFolder fuse(fs::path(root().path()) / "fuse-source", fs::path(root().path()) / "fuse");
    if (!fuse.mounted) std::cout << "[ SKIPPED ROW ] a FUSE drive: only the superuser mounts one, with bindfs\n";
    for (const bool onFuse : {false, true}) {
        if (onFuse && !fuse.mounted) continue;
        const fs::path folder = onFuse ? fuse.at : Docs();
        SCOPED_TRACE(onFuse ? "on a FUSE drive" : "on an ordinary folder");
        auto reset = [&](const std::string& name, const std::string& content) {
            for (const auto& entry : fs::directory_iterator(folder)) fs::remove_all(entry.path());
            std::ofstream(folder / name, std::ios::binary) << content;
            FreshReader();
            return folder / name;
        };
        fs::create_directories(folder);

        // The clear source is wiped, not only unnamed: its bytes are read afterwards through a
        // descriptor of the file itself (on the FUSE drive, of the folder it serves).
        const fs::path letter = reset("letter.txt", "a clear letter");
        const int underneath = ::open(
            ((onFuse ? fs::path(root().path()) / "fuse-source" : folder) / "letter.txt").c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(underneath, 0);
        const Run protect = Filer("encrypttoself", letter, "zed@open.test\n\n");
        EXPECT_EQ(protect.code, 0) << protect.out;
        EXPECT_EQ(Listing(folder), std::set<std::string>{"letter_txt.pdf"});
        char left[64] = {};
        const ssize_t got = ::pread(underneath, left, sizeof left, 0);
        ::close(underneath);
        EXPECT_EQ(std::string(left, got > 0 ? static_cast<std::size_t>(got) : 0).find("clear"), std::string::npos)
            << "the clear source's bytes are still there";

        const Run decrypt = Filer("decrypt", reset("doc_txt.wpx", bytes), kChooseZed + "\n");
        EXPECT_EQ(decrypt.code, 0) << decrypt.out;
        EXPECT_EQ(Listing(folder), (std::set<std::string>{"doc.txt", "doc_txt.wpx"}));
        EXPECT_EQ(Read(folder / "doc.txt"), "for zed");

        const Run modify = Filer("modifyleafvane", reset("doc_txt.wpx", bytes), kChooseZed + "amy@open.test\na\ns\n");
        EXPECT_EQ(modify.code, 0) << modify.out;
        EXPECT_EQ(Listing(folder), std::set<std::string>{"doc_txt.wpx"});
        EXPECT_EQ(Recipients(folder / "doc_txt.wpx"),
                  (std::vector<std::string>{"amy@open.test", "ann@open.test", "tom@open.test", "zed@open.test"}));

        const Run remove = Filer("removeencryption", reset("doc_txt.wpx", bytes), kChooseZed);
        EXPECT_EQ(remove.code, 0) << remove.out;
        EXPECT_EQ(Listing(folder), std::set<std::string>{"doc.txt"});
        EXPECT_EQ(Read(folder / "doc.txt"), "for zed");
        for (const Run* run : {&protect, &decrypt, &modify, &remove})
            EXPECT_EQ(run->out.find("File System Not Supported"), std::string::npos) << run->out;
    }
}

// A decrypt or a removal of protection into a FUSE drive killed while it writes the clear document
// there leaves the person's name holding nothing or the whole document, never a cut one, and the
// protected document whole (as does a change of its users killed as it writes its new version); the next start wipes
// and removes what the killed writer left beside it, and the next run writes the document under its own name, not
// beside a leftover. (The drive's server is held still while the writer is killed, so that the kill meets the write
// midway.)
TEST_F(FilerDistrictTest, AClearWriteKilledMidwayOnAFuseDriveLeavesNothingCut)
{
    const FuseFolder fuse(fs::path(root().path()) / "fuse-source", fs::path(root().path()) / "fuse");
    if (!fuse.mounted) GTEST_SKIP() << "only the superuser mounts a FUSE drive here, with bindfs";
    const fs::path source = fs::path(root().path()) / "fuse-source";
    std::string clear(8 << 20, 'x');
    for (std::size_t i = 0; i < clear.size(); i += 4096) clear[i] = static_cast<char>('a' + (i / 4096) % 26);
    const std::string bytes = WriteFileFrom("ann@open.test", {"zed@open.test", "tom@open.test"}, clear, "doc.txt");
    const struct {
        const char* verb;
        const char* answers;  // the identity chosen, then Save As where the verb asks it
        const char* again;    // the same once the identity is known
        std::set<std::string> after;
    } rows[] = {
        {"decrypt", "1\n3\nu\n\n", "\n", {"doc.txt", "doc_txt.wpx"}},
        {"removeencryption", "1\n3\nu\n", "", {"doc.txt"}},
        // Its protected bytes written beside the document: killed as it begins them.
        {"modifyleafvane", "1\n3\nu\namy@open.test\na\ns\n", "amy@open.test\na\ns\n", {"doc_txt.wpx"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.verb);
        // A run that ended before the kill met it (a machine so loaded that the whole write went by
        // between the look and the kill, or before the look saw it: the unfinished file beside the
        // document lives only while its bytes are copied there) says nothing: it is run again.
        bool killed = false;
        for (int attempt = 0; attempt < 5 && !killed; ++attempt) {
            // Changed through the drive, so that what it keeps of its folder is what is there.
            for (const auto& entry : fs::directory_iterator(fuse.at)) fs::remove_all(entry.path());
            std::ofstream(fuse.at / "doc_txt.wpx", std::ios::binary) << bytes;
            FreshReader();
            const auto run = Answered(std::string("killed-") + row.verb, row.verb, fuse.at / "doc_txt.wpx");
            ASSERT_TRUE(run->Shows("== Select Your Identity")) << run->Output();
            run->Answer(row.answers);
            // A change of the list is protected whole in the temporary folder before its bytes
            // go beside the document, which under the sanitizers on a busy machine takes minutes.
            bool writing = false, ended = false;
            const auto giveUp = std::chrono::steady_clock::now() + std::chrono::minutes(5);
            while (!writing && !ended && std::chrono::steady_clock::now() < giveUp) {
                ended = run->Ended();
                for (const auto& entry : fs::directory_iterator(source))
                    writing = writing || entry.path().filename() != "doc_txt.wpx";
                if (!writing && !ended) ::usleep(1000);
            }
            if (!writing && ended) {
                run->End();
                continue;
            }
            ASSERT_TRUE(writing) << run->Output();
            ::kill(fuse.server, SIGSTOP);
            ::kill(run->Pid(), SIGKILL);
            ::kill(fuse.server, SIGCONT);
            killed = run->End() != 0;
        }
        ASSERT_TRUE(killed) << "every run ended before the kill met it";
        if (fs::exists(source / "doc.txt")) {
            EXPECT_TRUE(Read(source / "doc.txt") == clear) << "a cut document";
        }
        // Compared whole, not shown: the documents are megabytes.
        EXPECT_TRUE(Read(source / "doc_txt.wpx") == bytes) << "the protected document changed";
        std::set<std::string> names = Listing(source);
        names.erase("doc_txt.wpx");
        names.erase("doc.txt");
        for (const std::string& name : names) EXPECT_TRUE(name.ends_with(".unfinished")) << name;

        fs::remove(fuse.at / "doc.txt");
        const Run again = Filer(row.verb, fuse.at / "doc_txt.wpx", row.again);
        EXPECT_EQ(again.code, 0) << again.out;
        EXPECT_EQ(Listing(source), row.after) << again.out;
        if (row.after.count("doc.txt") != 0) {
            EXPECT_TRUE(Read(source / "doc.txt") == clear);
        } else {
            EXPECT_TRUE(Read(source / "doc_txt.wpx") != bytes) << "the change was not written";
        }
    }
}

// Several files named, as a shell's pattern names them: each is done in turn with its own dialogs
// and outcome, a missing one is told and passed over, and the status is the worst of theirs; the
// files not done are named in one line. A command on one file says no such line.
TEST_F(FilerDistrictTest, SeveralFilesNamedAreEachDoneOrNamed)
{
    const fs::path a = Write("a.txt", "letter a"), gone = Docs() / "gone.txt", c = Write("c.txt", "letter c");
    FreshReader();
    const Run three = RunAsReader({(Build() / "KrFiler2").string(), "encrypttoself", a, gone, c}, "zed@open.test\n\n");
    EXPECT_EQ(three.code, krfiler2::KRFILER_FAILED) << three.out;
    EXPECT_EQ(Listing(), (std::set<std::string>{"a_txt.pdf", "c_txt.pdf"})) << three.out;
    EXPECT_NE(three.out.find("'" + gone.string() + "' does not exist."), std::string::npos) << three.out;
    EXPECT_NE(three.out.find("encrypttoself: 2 of 3 files done; not done: '" + gone.string() + "' (failed)."),
              std::string::npos)
        << three.out;

    const fs::path d = Write("d.txt", "letter d"), e = Write("e.txt", "letter e");
    const Run two = RunAsReader({(Build() / "KrFiler2").string(), "encrypttoself", d, e});
    EXPECT_EQ(two.code, 0) << two.out;
    EXPECT_EQ(Listing(), (std::set<std::string>{"a_txt.pdf", "c_txt.pdf", "d_txt.pdf", "e_txt.pdf"})) << two.out;
    EXPECT_EQ(two.out.find("files done"), std::string::npos) << two.out;
}

// A plain PDF that no program here opens (no reader was displaced, and .pdf files are the suite's
// own): the system's Open With cannot be started here, which is told, and a failure, with the verb
// and without it. The file is left as it is.
TEST_F(FilerDistrictTest, APlainPdfNothingHereOpensIsTold)
{
    const fs::path pdf = Write("Bank statement.pdf", "%PDF-1.4\n%%EOF\n");
    FreshReader();
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"open", pdf.string()}, std::vector<std::string>{pdf.string()}}) {
        SCOPED_TRACE(args.size() == 2 ? "open" : "no verb");
        std::vector<std::string> argv{(Build() / "KrFiler2").string()};
        argv.insert(argv.end(), args.begin(), args.end());
        const Run run = RunAsReader(argv);
        EXPECT_EQ(run.code, krfiler2::KRFILER_FAILED) << run.out;
        EXPECT_NE(run.out.find("'" + pdf.string() +
                               "' could not be opened: it is not protected, and no program here "
                               "opens files of its type"),
                  std::string::npos)
            << run.out;
        EXPECT_EQ(Read(pdf), "%PDF-1.4\n%%EOF\n");
    }
}

// The Office-document verbs on a document protected inside Word change nothing here: each box keeps
// its title and the path and says that the document was not changed and where it is, and the
// status says so (6); the document is as it was.
TEST_F(FilerDistrictTest, AnOfficeVerbSaysTheDocumentWasNotChanged)
{
    // The document protected as Word protects it with the add-in (zed its owner).
    const fs::path package = Write("report.bin", "PK a report"), document = Docs() / "report.docx";
    FreshReader();
    const std::string host = (Build() / "kr-officehost").string();
    const Run registered = RunAsReader({host, "register", (Build() / "DeskvaneDocs.so").string()});
    ASSERT_EQ(registered.code, 0) << registered.out;
    const Run protect =
        RunAsReader({host, "word", "encrypt", package.string(), document.string()}, "zed@open.test\n\n9\n");
    ASSERT_EQ(protect.code, 0) << protect.out;
    const std::string bytes = Read(document);
    ASSERT_FALSE(bytes.empty());
    const struct {
        const char* verb;
        const char* title;
    } rows[] = {
        {"decryptofficedocument", "Remove Office Document Encryption"},
        {"modifyofficedocument", "Modify Office Document Encryption"},
        {"encryptofficedocument", "Encrypt Office Document"},
        {"encryptofficedocumentandshare", "Encrypt Office Document and Share"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.verb);
        const Run run = Filer(row.verb, document, "\n");
        EXPECT_EQ(run.code, krfiler2::KRFILER_NOT_DONE_HERE) << run.out;
        EXPECT_NE(run.out.find(std::string("== ") + row.title), std::string::npos) << run.out;
        EXPECT_NE(run.out.find(document.string()), std::string::npos) << run.out;
        EXPECT_NE(run.out.find("The document was not changed.  Office documents are protected, and their "
                               "protection changed or removed, inside Word, Excel and PowerPoint"),
                  std::string::npos)
            << run.out;
        EXPECT_EQ(Read(document), bytes);
    }
}

// A file whose name is taken is written under another name, which is said: the clear file of a
// removal of protection next to a file of its content's name, and the protected file of a protect
// next to an earlier one. The file at the name taken is left as it was.
TEST_F(FilerDistrictTest, AFileWrittenUnderAnotherNameIsNamed)
{
    const std::string forZed = WriteFileFrom("ann@open.test", {"zed@open.test", "tom@open.test"}, "mine", "notes.txt");
    const fs::path sealed = Write("notes_txt.wpx", forZed), notes = Write("notes.txt", "someone's notes");
    FreshReader();
    const Run removed = Filer("removeencryption", sealed, "1\n3\nu\n");
    EXPECT_EQ(removed.code, 0) << removed.out;
    EXPECT_NE(removed.out.find("'" + notes.string() + "' is taken, so the clear file was written as '" +
                               (Docs() / "notes(1).txt").string() + "'."),
              std::string::npos)
        << removed.out;
    EXPECT_EQ(Read(notes), "someone's notes");
    EXPECT_EQ(Read(Docs() / "notes(1).txt"), "mine");
    EXPECT_EQ(Listing(), (std::set<std::string>{"notes.txt", "notes(1).txt"}));

    fs::remove_all(Docs());
    const fs::path clear = Write("note02.txt", "an edit"), taken = Write("note02_txt.pdf", "the older one");
    FreshReader();
    const Run run = Filer("encrypttoself", clear, "zed@open.test\n\n");
    EXPECT_EQ(run.code, 0) << run.out;
    EXPECT_NE(run.out.find("'" + taken.string() + "' is taken, so the protected file was written as '" +
                           (Docs() / "note02_txt(1).pdf").string() + "'."),
              std::string::npos)
        << run.out;
    EXPECT_EQ(Read(taken), "the older one");
    EXPECT_EQ(Listing(), (std::set<std::string>{"note02_txt.pdf", "note02_txt(1).pdf"}));
}

// Ctrl-C while encrypttoself wipes the clear file, once the protected file is in its place: the
// interrupt ends the wipe (the clear bytes wiped and removed as the process ends), says that the
// work was done, and the status is the done one. (The command is stopped once the clear file's
// name has gone, and the interrupt meets it there.)
TEST_F(FilerDistrictTest, AnInterruptAtTheFinalWipeSaysTheWorkWasDone)
{
    const fs::path clear = Docs() / "big.txt", sealed = Docs() / "big_txt.pdf", next = Docs() / "next.txt";
    // Alone, and with a file named after it, which the interrupt leaves undone: it is named, and
    // the status is the interrupt's.
    for (const bool more : {false, true}) {
        SCOPED_TRACE(more ? "with a file after it" : "alone");
        fs::remove_all(Docs());
        Write("big.txt", std::string(48 << 20, 'x'));
        Write("next.txt", "next");
        FreshReader();
        std::vector<std::string> argv{(Build() / "KrFiler2").string(), "encrypttoself", clear.string()};
        if (more) argv.push_back(next.string());
        const auto run = std::make_unique<AnsweredRun>(Reader() / (more ? "wipe-more" : "wipe"), Settings(), argv);
        ASSERT_TRUE(run->Shows("== Select Default Email Identity")) << run->Output();
        run->Answer("zed@open.test\n\n");
        // The clear file taken out of its name, beside it under a temporary's, and then its wipe
        // under way (its first bytes no longer its own).
        std::string aside;
        for (int look = 0; look < 120000000 && aside.empty(); ++look) {
            if (fs::exists(sealed) && !fs::exists(clear))
                for (const auto& entry : fs::directory_iterator(Docs()))
                    if (entry.path().filename().string().rfind("AHA", 0) == 0) aside = entry.path().string();
            if (aside.empty() && look % 1000 == 999) ::usleep(100);
        }
        ASSERT_FALSE(aside.empty()) << run->Output();
        const int underneath = ::open(aside.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(underneath, 0);
        bool wiping = false;
        for (int look = 0; look < 60000000 && !wiping; ++look) {
            char head[16] = {};
            wiping = ::pread(underneath, head, sizeof head, 0) == static_cast<ssize_t>(sizeof head) &&
                     std::string(head, sizeof head) != std::string(sizeof head, 'x');
        }
        ::close(underneath);
        ASSERT_TRUE(wiping) << run->Output();
        run->Stop();
        ::kill(run->Pid(), SIGINT);
        run->Continue();
        EXPECT_EQ(run->End(), more ? 128 + SIGINT : 0) << run->Output();
        EXPECT_NE(run->Output().find("interrupted once the work was done: '" + clear.string() + "' is protected as '" +
                                     sealed.string() + "', and the clear file is removed."),
                  std::string::npos)
            << run->Output();
        EXPECT_EQ(
            run->Output().find("encrypttoself: interrupted; not done: '" + next.string() + "'.") != std::string::npos,
            more)
            << run->Output();
        EXPECT_EQ(Listing(), (std::set<std::string>{"big_txt.pdf", "next.txt"}));
    }
}

// A protect that needs a new key (the clock ten days on) while the district is stopped: the key
// server that does not answer is told as such, never as an unexpected error; the file is kept.
TEST_F(FilerDistrictTest, AKeyServerThatDoesNotAnswerIsToldSo)
{
    const fs::path first = Write("first.txt", "one"), second = Write("second.txt", "two");
    FreshReader();
    const Run made = Filer("encrypttoself", first, "zed@open.test\n\n");
    ASSERT_EQ(made.code, 0) << made.out;
    Server().Stop();
    const Run run = Filer("encrypttoself", second, "\n\n", {"KR_PLATFORM_TIME=+864000"});
    EXPECT_EQ(run.code, krfiler2::KRFILER_FAILED) << run.out;
    EXPECT_NE(run.out.find("== Cannot Connect to Key Server"), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("Unexpected Error"), std::string::npos) << run.out;
    EXPECT_EQ(Read(second), "two");
    EXPECT_FALSE(fs::exists(Docs() / "second_txt.pdf"));
}

// A file below `folder` whose name begins with `prefix` and that holds bytes (or, with `empty`, any
// such file): its path, empty when there is none.
std::string FileHoldingBytes(const fs::path& folder, const std::string& prefix, bool empty = false)
{
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        struct stat st;
        if (it->path().filename().string().starts_with(prefix) && ::lstat(it->path().c_str(), &st) == 0 &&
            S_ISREG(st.st_mode) && (empty || st.st_size > 0))
            return it->path().string();
    }
    return {};
}

// Whether the file open as `fd` holds any byte of `clear`'s kind (anything but zeros).
bool HoldsAnythingButZeros(int fd)
{
    char chunk[1 << 16];
    for (off_t at = 0;;) {
        const ssize_t n = ::pread(fd, chunk, sizeof chunk, at);
        if (n <= 0) return false;
        for (ssize_t i = 0; i < n; ++i)
            if (chunk[i] != 0) return true;
        at += n;
    }
}

// The name in `folder` that ends in ".unfinished", once one is there holding bytes (a minute at
// most); empty when none came.
std::string UnfinishedIn(const fs::path& folder)
{
    for (int look = 0; look < 60000; ++look) {
        for (const auto& entry : fs::directory_iterator(folder)) {
            struct stat st;
            if (entry.path().filename().string().ends_with(".unfinished") && ::lstat(entry.path().c_str(), &st) == 0 &&
                st.st_size > 0)
                return entry.path().filename().string();
        }
        ::usleep(1000);
    }
    return {};
}

// An interrupt (Ctrl-C), a termination or a hang-up of a decrypt or a removal of protection that
// writes the clear document into a FUSE drive ends the command as the signal does, and before it
// ends the command wipes and removes what it was writing there: nothing is left beside the
// document, and the bytes of the file it wrote are zeros (read through the folder the drive serves).
// The protected document stays whole. (The drive's server is held still as the signal comes, so
// that it meets the write midway.)
TEST_F(FilerDistrictTest, AnInterruptOnAFuseDriveRemovesWhatItsCommandWasWriting)
{
    const FuseFolder fuse(fs::path(root().path()) / "fuse-source", fs::path(root().path()) / "fuse");
    if (!fuse.mounted) GTEST_SKIP() << "only the superuser mounts a FUSE drive here, with bindfs";
    const fs::path source = fs::path(root().path()) / "fuse-source";
    std::string clear(8 << 20, 'x');
    const std::string bytes = WriteFileFrom("ann@open.test", {"zed@open.test", "tom@open.test"}, clear, "doc.txt");
    const struct {
        const char* verb;
        const char* answers;
        int signal;
    } rows[] = {
        {"decrypt", "1\n3\nu\n\n", SIGINT},
        {"decrypt", "1\n3\nu\n\n", SIGTERM},
        {"removeencryption", "1\n3\nu\n", SIGHUP},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.verb) + " " + strsignal(row.signal));
        for (const auto& entry : fs::directory_iterator(fuse.at)) fs::remove_all(entry.path());
        std::ofstream(fuse.at / "doc_txt.wpx", std::ios::binary) << bytes;
        FreshReader();
        const auto run = Answered(std::string("interrupted-") + row.verb, row.verb, fuse.at / "doc_txt.wpx");
        ASSERT_TRUE(run->Shows("== Select Your Identity")) << run->Output();
        run->Answer(row.answers);
        const std::string unfinished = UnfinishedIn(source);
        ASSERT_FALSE(unfinished.empty()) << run->Output();
        const int underneath = ::open((source / unfinished).c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(underneath, 0);
        ::kill(fuse.server, SIGSTOP);
        ::kill(run->Pid(), row.signal);
        ::kill(fuse.server, SIGCONT);
        EXPECT_EQ(run->End(), 128 + row.signal) << run->Output();
        EXPECT_FALSE(HoldsAnythingButZeros(underneath)) << "the clear bytes written are still there";
        ::close(underneath);
        // The drive's server keeps a file removed while open under a hidden name until it is closed.
        std::set<std::string> names;
        for (int look = 0; look < 500; ++look) {
            names = Listing(source);
            if (std::none_of(names.begin(), names.end(), [](const std::string& n) { return n.starts_with(".fuse"); }))
                break;
            ::usleep(10000);
        }
        EXPECT_EQ(names.count(unfinished), 0u) << "what the command was writing is still there";
        names.erase("doc.txt");
        EXPECT_EQ(names, std::set<std::string>{"doc_txt.wpx"});
        if (fs::exists(source / "doc.txt")) {
            EXPECT_TRUE(Read(source / "doc.txt") == clear) << "a cut document";
        }
        EXPECT_TRUE(Read(source / "doc_txt.wpx") == bytes) << "the protected document changed";
    }
}

// A decrypt into a FUSE drive killed as it writes there, and the drive then taken away (unmounted,
// as a stick is pulled): a start of the suite made meanwhile keeps the record of what the killed
// writer left, which waits for the drive; once it is mounted again, the agent's sweep wipes and
// removes that file.
TEST_F(FilerDistrictTest, WhatIsLeftOnADriveTakenAwayIsRemovedOnceItIsBack)
{
    const fs::path source = fs::path(root().path()) / "fuse-source";
    const fs::path at = fs::path(root().path()) / "fuse";
    std::optional<FuseFolder> fuse;
    fuse.emplace(source, at);
    if (!fuse->mounted) GTEST_SKIP() << "only the superuser mounts a FUSE drive here, with bindfs";
    const std::string clear(8 << 20, 'x');
    const std::string bytes = WriteFileFrom("ann@open.test", {"zed@open.test", "tom@open.test"}, clear, "doc.txt");
    std::ofstream(at / "doc_txt.wpx", std::ios::binary) << bytes;
    FreshReader();
    std::string unfinished;
    {
        const auto run = Answered("killed", "decrypt", at / "doc_txt.wpx");
        ASSERT_TRUE(run->Shows("== Select Your Identity")) << run->Output();
        run->Answer("1\n3\nu\n\n");
        unfinished = UnfinishedIn(source);
        ASSERT_FALSE(unfinished.empty()) << run->Output();
        ::kill(fuse->server, SIGSTOP);
        ::kill(run->Pid(), SIGKILL);
        ::kill(fuse->server, SIGCONT);
        run->End();
    }
    const int underneath = ::open((source / unfinished).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(underneath, 0);
    ASSERT_TRUE(HoldsAnythingButZeros(underneath));
    const fs::path records = Reader() / "root" / "state" / "temporaries";
    auto recordsOfUnfinished = [&] {
        int n = 0;
        for (const auto& entry : fs::directory_iterator(records))
            n += Read(entry.path()).find(unfinished) != std::string::npos ? 1 : 0;
        return n;
    };
    ASSERT_EQ(recordsOfUnfinished(), 1);

    fuse.reset();
    for (int start = 0; start < 2; ++start) {
        const Run usage = RunAsReader({(Build() / "KrFiler2").string(), "usage"});
        EXPECT_EQ(usage.code, 0) << usage.out;
    }
    EXPECT_EQ(recordsOfUnfinished(), 1) << "a start while the drive was away dropped its record";
    EXPECT_TRUE(fs::exists(source / unfinished));

    fuse.emplace(source, at);
    ASSERT_TRUE(fuse->mounted);
    // A FUSE drive is swept beside a program's work, which a program that ends at once may not
    // wait for: the agent, which goes on running, sweeps at its start.
    std::vector<std::u16string> line = {u"/bin/sh", u"-c", u"out=$1; shift; exec /usr/bin/env \"$@\" >\"$out\" 2>&1",
                                        u"sh", platform::U16((Reader() / "agent-out").string())};
    for (const std::string& v : Settings()) line.push_back(platform::U16(v));
    line.push_back(platform::U16((Build() / "KrAgent").string()));
    line.push_back(u"run");
    HANDLE agent = platform::SpawnProcess(line, u"");
    ASSERT_NE(agent, nullptr);
    for (int look = 0; look < 600 && (fs::exists(source / unfinished) || recordsOfUnfinished() > 0); ++look)
        ::usleep(100000);
    StopAgent();
    WaitForSingleObject(agent, 60000);
    CloseHandle(agent);
    EXPECT_FALSE(fs::exists(source / unfinished)) << "what the killed writer left stays";
    EXPECT_FALSE(HoldsAnythingButZeros(underneath)) << "what the killed writer left was not wiped";
    ::close(underneath);
    EXPECT_EQ(recordsOfUnfinished(), 0);
    EXPECT_TRUE(Read(source / "doc_txt.wpx") == bytes);
}

// Ctrl-C at the "Extracting File..." wait of a decrypt or a removal of protection, and a hang-up or a
// termination at the decrypt's Save As: the command ends as the signal does, and before it ends it
// wipes and removes its clear copy in the temporary folder (read through a descriptor of it: zeros).
// A command killed there leaves it for the next start of any program of the suite, the usage's
// included. (The command is stopped once its copy holds bytes, and the signal meets it there.)
TEST_F(FilerDistrictTest, AnInterruptedExtractLeavesNoClearCopy)
{
    const std::string clear(8 << 20, 'x');
    const std::string bytes = WriteFileFrom("ann@open.test", {"zed@open.test", "tom@open.test"}, clear, "doc.txt");
    const struct {
        const char* verb;
        const char* answers;
        const char* atSaveAs;  // the signal comes at Save As: the answers stop before it
        int signal;
    } rows[] = {
        {"removeencryption", "1\n3\nu\n", nullptr, SIGINT}, {"decrypt", "1\n3\nu\n", nullptr, SIGINT},
        {"decrypt", "1\n3\nu\n", "== Save As", SIGHUP},     {"decrypt", "1\n3\nu\n", "== Save As", SIGTERM},
        {"decrypt", "1\n3\nu\n", "== Save As", SIGKILL},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.verb) + " " + strsignal(row.signal) + (row.atSaveAs ? " at Save As" : ""));
        fs::remove_all(Docs());
        fs::create_directories(Docs());
        const fs::path document = Write("doc_txt.wpx", bytes);
        FreshReader();
        const auto run = Answered(std::string("extract-") + row.verb, row.verb, document);
        ASSERT_TRUE(run->Shows("== Select Your Identity")) << run->Output();
        run->Answer(row.answers);
        std::string copy;
        // The command's temporary folder is in its platform root.
        if (row.atSaveAs) {
            ASSERT_TRUE(run->Shows(row.atSaveAs)) << run->Output();
            copy = FileHoldingBytes(Reader() / "root", "AHA");
        } else {
            // Found as it is made, then looked at alone until the extract has written into it.
            std::string made;
            for (int look = 0; look < 60000 && made.empty(); ++look) {
                made = FileHoldingBytes(Reader() / "root", "AHA", true);
                if (made.empty()) ::usleep(500);
            }
            struct stat st;
            for (int look = 0; look < 6000000 && copy.empty() && ::stat(made.c_str(), &st) == 0; ++look) {
                if (st.st_size > 0)
                    copy = made;
                else
                    ::usleep(10);
            }
        }
        ASSERT_FALSE(copy.empty()) << run->Output();
        run->Stop();
        const int underneath = ::open(copy.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(underneath, 0);
        ASSERT_TRUE(HoldsAnythingButZeros(underneath));
        ::kill(run->Pid(), row.signal);
        run->Continue();
        EXPECT_EQ(run->End(), 128 + row.signal) << run->Output();
        if (row.signal == SIGKILL) {
            EXPECT_TRUE(fs::exists(copy)) << "nothing ran at the kill, yet its copy is gone";
            const Run usage = RunAsReader({(Build() / "KrFiler2").string(), "usage"});
            EXPECT_EQ(usage.code, 0) << usage.out;
        }
        EXPECT_FALSE(fs::exists(copy)) << "the clear copy stays in the temporary folder";
        EXPECT_FALSE(HoldsAnythingButZeros(underneath)) << "the clear copy's bytes are still there";
        ::close(underneath);
        EXPECT_TRUE(Read(document) == bytes) << "the protected document changed";
    }

    // The running agent takes what a command killed meanwhile left, within seconds.
    SCOPED_TRACE("killed at Save As while the agent runs");
    FreshReader();
    std::vector<std::u16string> line = {u"/bin/sh", u"-c", u"out=$1; shift; exec /usr/bin/env \"$@\" >\"$out\" 2>&1",
                                        u"sh", platform::U16((Reader() / "agent-out").string())};
    for (const std::string& v : Settings()) line.push_back(platform::U16(v));
    line.push_back(platform::U16((Build() / "KrAgent").string()));
    line.push_back(u"run");
    HANDLE agent = platform::SpawnProcess(line, u"");
    ASSERT_NE(agent, nullptr);
    std::string copy;
    {
        const auto run = Answered("killed-under-agent", "decrypt", Docs() / "doc_txt.wpx");
        ASSERT_TRUE(run->Shows("== Select Your Identity")) << run->Output();
        run->Answer("1\n3\nu\n");
        ASSERT_TRUE(run->Shows("== Save As")) << run->Output();
        copy = FileHoldingBytes(Reader() / "root", "AHA");
        ASSERT_FALSE(copy.empty());
        ::kill(run->Pid(), SIGKILL);
        run->End();
    }
    for (int look = 0; look < 300 && fs::exists(copy); ++look) ::usleep(100000);
    EXPECT_FALSE(fs::exists(copy)) << "the running agent left the clear copy for 30 s";
    StopAgent();
    WaitForSingleObject(agent, 60000);
    CloseHandle(agent);
}

}  // namespace

// A recipient whose key is on this computer decrypts while another process holds the key store
// (live, or stopped as Ctrl-Z stops it): the identity that opens the file cannot be read, and the
// person is told the store is busy, by whom and how to go on, before any list of recipients to
// pick from; once the holder has let go, the same decrypt opens the file with no list at all.
TEST_F(FilerDistrictTest, ABusyKeyStoreIsToldByWhoHoldsItBeforeAnyList)
{
    const std::string bytes = WriteFileFrom("ann@open.test", {"zed@open.test", "tom@open.test"}, "for zed");
    const fs::path sealed = Write("sealed.wpx", bytes);
    FreshReader();
    ASSERT_EQ(Filer("decrypt", sealed, "1\n2\nu\nfirst\n\n").code, 0);
    const fs::path store = Reader() / "root" / "data" / "AppData" / "Roaming" / "Orvanta" / "db1.dat";
    ASSERT_TRUE(fs::exists(store));
    for (const bool stopped : {true, false}) {
        SCOPED_TRACE(stopped ? "a stopped holder" : "a live holder");
        tosktest::DatabaseHolder holder(store.string(), "begin exclusive;");
        const bool held = holder.held();
        if (held && stopped) holder.Stop();
        const std::string name = stopped ? "stopped" : "live";
        auto decrypt = Answered(name, "decrypt", sealed);
        const bool told = held && decrypt->Shows("== Key Store Busy");
        const std::string out = decrypt->Output();
        const int code = decrypt->End();  // the answers run out: every box cancelled
        const pid_t holderPid = holder.pid();
        holder.Kill();
        ASSERT_TRUE(held);
        EXPECT_TRUE(told) << out;
        EXPECT_EQ(code, 3) << out;
        EXPECT_EQ(out.find("Select Your Identity"), std::string::npos) << out;
        EXPECT_NE(out.find("(process " + std::to_string(holderPid) + ")"), std::string::npos) << out;
        EXPECT_EQ(out.find("which is stopped") != std::string::npos, stopped) << out;
        EXPECT_EQ(out.find("'fg'") != std::string::npos, stopped) << out;
        const Run again = Filer("decrypt", sealed, name + "\n\n");
        EXPECT_EQ(again.code, 0) << again.out;
        EXPECT_EQ(again.out.find("Select Your Identity"), std::string::npos) << again.out;
        EXPECT_EQ(Read(Docs() / name), "for zed");
    }
}

namespace {

// A program run to its end with its output thrown away: whether it exited 0.
bool Ran(std::vector<std::string> argv)
{
    const pid_t child = ::fork();
    if (child == 0) {
        const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (null >= 0) {
            ::dup2(null, 1);
            ::dup2(null, 2);
        }
        std::vector<char*> args;
        for (std::string& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    int status = 0;
    while (child > 0 && ::waitpid(child, &status, 0) < 0 && errno == EINTR) {}
    return child > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A folder below `base` whose path is `length` bytes long, made of names of up to 200 bytes.
fs::path DeepFolder(const fs::path& base, std::size_t length)
{
    fs::path folder = base;
    for (char letter = 'a'; folder.string().size() + 1 < length; ++letter) {
        const std::size_t room = length - folder.string().size() - 1;
        folder /= std::string(std::min<std::size_t>(room, 200), letter);
    }
    fs::create_directories(folder);
    return folder;
}

// A drive of its own on a loop device for the wipe rows: `kind` ("xfs", made with mkfs's defaults,
// which share blocks between a file and its `cp` copy; "btrfs"; "ext4") of `size` bytes, unmounted however
// the test ends. `unfit` says why none could be made or mounted here.
struct WipeDrive {
    fs::path image, mnt;
    std::string unfit;
    WipeDrive(const fs::path& folder, const std::string& kind, std::uintmax_t size)
        : image(folder / "image"), mnt(folder / "mnt")
    {
        if (::geteuid() != 0) {
            unfit = "only the superuser mounts a drive on a loop device";
            return;
        }
        fs::create_directories(mnt);
        std::ofstream(image, std::ios::binary).close();
        fs::resize_file(image, size);
        const std::vector<std::string> make = kind == "xfs"     ? std::vector<std::string>{"mkfs.xfs", "-q", "-f"}
                                              : kind == "btrfs" ? std::vector<std::string>{"mkfs.btrfs", "-q", "-f"}
                                                                : std::vector<std::string>{"mkfs.ext4", "-q", "-F"};
        std::vector<std::string> argv = make;
        argv.push_back(image.string());
        if (!Ran(argv)) {
            unfit = make[0] + " cannot make " + kind + " here";
        } else if (!Ran({"mount", "-o", "loop", image.string(), mnt.string()})) {
            unfit = "this system cannot mount " + kind + " on a loop device here";
            mnt.clear();
        }
    }
    ~WipeDrive()
    {
        if (!mnt.empty() && unfit.empty() && ::umount2(mnt.c_str(), 0) != 0) ::umount2(mnt.c_str(), MNT_DETACH);
    }
    WipeDrive(const WipeDrive&) = delete;
    WipeDrive& operator=(const WipeDrive&) = delete;
    // Fills the drive so that `room` bytes are free.
    bool LeaveRoom(std::uintmax_t room) const
    {
        ::sync();
        const std::uintmax_t available = fs::space(mnt).available;
        if (available <= room) return available + (1 << 20) > room;
        const int fill = ::open((mnt / "fill").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fill < 0) return false;
        const int filled = ::posix_fallocate(fill, 0, static_cast<off_t>(available - room));
        ::close(fill);
        ::sync();
        return filled == 0;
    }
};

// `size` bytes that no file system can compress or share with another file.
std::string RandomContent(std::size_t size, std::uint64_t seed)
{
    std::string content(size, '\0');
    std::mt19937_64 random(seed);
    for (std::size_t i = 0; i + 8 <= content.size(); i += 8) {
        const std::uint64_t word = random();
        std::memcpy(content.data() + i, &word, 8);
    }
    return content;
}

}  // namespace

// The wipe of a protect's clear document on a nearly full drive: refused only where an overwrite in
// place has not the room it takes, and what is told is true for that document. A row protects a
// document of `size` bytes on its own drive, with `room` free once the protected file is written;
// `shared` has a `cp` copy share its blocks (which the overwrite writes anew, leaving them to the
// copy). `told` is what the refusal says of the document.
struct WipeRow {
    const char* kind;
    std::uintmax_t size;
    bool shared;
    std::uintmax_t room;
    bool wiped;
    const char* told = "";
};

class FilerWipeTest : public FilerDistrictTest {
protected:
    void RunRow(const WipeRow& row)
    {
        const WipeDrive drive(fs::path(root().path()) / row.kind, row.kind, 2 * row.size + (std::uintmax_t{256} << 20));
        if (!drive.unfit.empty()) GTEST_SKIP() << drive.unfit;
        const std::string content = RandomContent(row.size, 7);
        // What the protected file takes: a protect of the same content beside, on the test's disk.
        const fs::path beside = fs::path(root().path()) / "beside";
        fs::create_directories(beside);
        std::ofstream(beside / "report.txt", std::ios::binary) << content;
        FreshReader();
        const Run first = Filer("encrypttoself", beside / "report.txt", "zed@open.test\n\n");
        ASSERT_EQ(first.code, 0) << first.out;
        const std::uintmax_t taken = fs::file_size(beside / "report_txt.pdf");

        const fs::path docs = drive.mnt / "docs";
        fs::create_directories(docs);
        const fs::path document = docs / "report.txt", copy = docs / "report-copy.txt";
        std::ofstream(document, std::ios::binary) << content;
        if (row.shared) {
            ASSERT_TRUE(Ran({"cp", "--reflink=always", document.string(), copy.string()}))
                << row.kind << " here shares no blocks between a file and its copy";
        }
        // The protected file's blocks, a few more for the drive's own records, and the room.
        ASSERT_TRUE(drive.LeaveRoom(taken + (std::uintmax_t{2} << 20) + row.room));
        FreshReader();
        const Run run = Filer("encrypttoself", document, "zed@open.test\n\n");
        std::set<std::string> expected = {"report_txt.pdf"};
        if (row.shared) expected.insert("report-copy.txt");
        if (row.wiped) {
            EXPECT_EQ(run.code, 0) << run.out;
            EXPECT_EQ(run.out.find("== Clear File Not Removed"), std::string::npos) << run.out;
        } else {
            EXPECT_EQ(run.code, krfiler2::KRFILER_CLEAR_FILE_REMAINS) << run.out;
            EXPECT_NE(run.out.find("'" + document.string() + "' could not be removed: its disk has not the room"),
                      std::string::npos)
                << run.out;
            // What it says of the document is true of it.
            EXPECT_EQ(run.out.find("shared with a copy") != std::string::npos, row.shared) << run.out;
            EXPECT_NE(run.out.find(row.told), std::string::npos) << run.out;
            EXPECT_EQ(run.out.find("Unexpected Error"), std::string::npos) << run.out;
            EXPECT_TRUE(Read(document) == content) << "the document was overwritten in part";
            expected.insert("report.txt");
        }
        EXPECT_EQ(Listing(docs), expected);
        if (row.shared) {
            EXPECT_TRUE(Read(copy) == content) << "the copy changed";
        }
        EXPECT_EQ(Recipients(docs / "report_txt.pdf"), std::vector<std::string>{"zed@open.test"});
    }
};

constexpr std::uintmax_t kMB = std::uintmax_t{1} << 20;

// xfs made with mkfs's defaults, whose own call to make shared blocks a file's own takes room even
// for a file that shares none: an unshared document is wiped with next to no room; one whose blocks
// a copy shares, with room just above what writing them anew takes, and not without it.
TEST_F(FilerWipeTest, XfsUnsharedWithNextToNoRoom)
{
    RunRow({"xfs", 24 * kMB, false, 2 * kMB, true});
}
TEST_F(FilerWipeTest, XfsSharedWithRoomForItsBlocks)
{
    RunRow({"xfs", 24 * kMB, true, 28 * kMB, true});
}
TEST_F(FilerWipeTest, XfsSharedWithoutRoomForItsBlocks)
{
    RunRow({"xfs", 24 * kMB, true, 6 * kMB, false, "24 MB of its blocks are shared with a copy of it"});
}
// btrfs writes every change to new blocks, and frees an extent (128 MiB at most) once all of it is
// written anew: a document with less room than that is refused, told so; one whose blocks a copy
// shares needs room for them. (That a document larger than an extent is wiped with less room than
// its size is shown below the program, where the free room read is not the program's to time.)
TEST_F(FilerWipeTest, BtrfsWithoutRoomForAnExtent)
{
    RunRow({"btrfs", 24 * kMB, false, 6 * kMB, false, "its file system writes every change to new blocks"});
}
TEST_F(FilerWipeTest, BtrfsSharedWithRoomForItsBlocks)
{
    RunRow({"btrfs", 24 * kMB, true, 40 * kMB, true});
}
TEST_F(FilerWipeTest, BtrfsSharedWithoutRoomForItsBlocks)
{
    RunRow({"btrfs", 24 * kMB, true, 6 * kMB, false, "24 MB of its blocks are shared with a copy of it"});
}
// ext4 overwrites in place: no room is needed.
TEST_F(FilerWipeTest, Ext4WithNoRoom)
{
    RunRow({"ext4", 24 * kMB, false, 0, true});
}

// A protect on a nearly full copy-on-write disk (xfs on a loop device) of a document whose blocks a
// copy made with `cp` shares: the protected file is written, but overwriting the document would
// need new blocks the disk has not. Nothing of it is overwritten: its content is whole, "Clear File
// Not Removed" says it could not be removed and is still unencrypted, and the exit status says the
// clear file remains (4). The copy is as it was. (Only the superuser mounts the disk.)
TEST_F(FilerDistrictTest, AWipeWithoutRoomOnACopyOnWriteDiskLeavesTheDocumentWhole)
{
    if (::geteuid() != 0) GTEST_SKIP() << "only the superuser mounts an xfs image on a loop device";
    const fs::path drive = fs::path(root().path()) / "xfs";
    const fs::path image = drive / "image", mnt = drive / "mnt";
    fs::create_directories(mnt);
    std::ofstream(image, std::ios::binary).close();
    fs::resize_file(image, std::uintmax_t{320} << 20);
    if (!Ran({"mkfs.xfs", "-q", "-f", "-m", "reflink=1", image.string()}))
        GTEST_SKIP() << "mkfs.xfs cannot make an xfs file system with shared blocks here";
    if (!Ran({"mount", "-o", "loop", image.string(), mnt.string()}))
        GTEST_SKIP() << "this system cannot mount an xfs image on a loop device here";
    struct Unmount {
        fs::path at;
        ~Unmount()
        {
            if (::umount2(at.c_str(), 0) != 0) ::umount2(at.c_str(), MNT_DETACH);
        }
    } unmount{mnt};
    const fs::path docs = mnt / "docs";
    fs::create_directories(docs);
    std::string content(24 << 20, '\0');
    std::mt19937_64 random(7);
    for (std::size_t i = 0; i + 8 <= content.size(); i += 8) {
        const std::uint64_t word = random();
        std::memcpy(content.data() + i, &word, 8);
    }
    const fs::path document = docs / "report.txt", copy = docs / "report-copy.txt";
    std::ofstream(document, std::ios::binary) << content;
    ASSERT_TRUE(Ran({"cp", "--reflink=always", document.string(), copy.string()}))
        << "xfs here shares no blocks between a file and its copy";
    ::sync();
    // Room for the protected file (the clear content and a little more), not for a second copy of
    // the document's blocks besides.
    const std::uintmax_t room = content.size() + content.size() / 4;
    const std::uintmax_t available = fs::space(mnt).available;
    ASSERT_GT(available, room);
    const int fill = ::open((mnt / "fill").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fill, 0);
    const int filled = ::posix_fallocate(fill, 0, static_cast<off_t>(available - room));
    ::close(fill);
    ASSERT_EQ(filled, 0);
    FreshReader();
    const Run run = Filer("encrypttoself", document, "zed@open.test\n\n");
    EXPECT_EQ(run.code, krfiler2::KRFILER_CLEAR_FILE_REMAINS) << run.out;
    EXPECT_NE(run.out.find("== Clear File Not Removed"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("'" + document.string() + "' could not be removed"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("It is still unencrypted"), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("Unexpected Error"), std::string::npos) << run.out;
    EXPECT_TRUE(Read(document) == content) << "the document was overwritten in part";
    EXPECT_TRUE(Read(copy) == content) << "the copy changed";
    EXPECT_EQ(Listing(docs), (std::set<std::string>{"report.txt", "report-copy.txt", "report_txt.pdf"}));
    EXPECT_EQ(Recipients(docs / "report_txt.pdf"), std::vector<std::string>{"zed@open.test"});
}

// Deep folders work as shallow ones: each verb on a document whose path is about 300 bytes long
// (past the 260 characters of other systems), about 4,000 (near the 4,096 bytes a path here may
// have), and one whose name has the 255 bytes a name may have, does what it does in any folder:
// the protect writes the protected file and removes the clear one, the decrypt saves its copy, the
// change of the users saves it, the removal of the protection writes the clear file and removes the
// protected one.
TEST_F(FilerDistrictTest, DeepFoldersWorkAsShallowOnes)
{
    const std::string kChooseZed = "1\n3\nu\n";
    const std::string bytes = WriteFileFrom("ann@open.test", {"zed@open.test", "tom@open.test"}, "for zed", "doc.txt");
    const std::string stem(247, 'n');
    struct Place {
        const char* what;
        fs::path folder;
        std::string clear, sealed;
    } places[] = {
        {"a path of 300 bytes", DeepFolder(Docs(), 300 - 12), "letter.txt", "doc_txt.wpx"},
        {"a path of 4,000 bytes", DeepFolder(Docs(), 4000 - 12), "letter.txt", "doc_txt.wpx"},
        {"a name of 255 bytes", Docs() / "names", stem + ".txt", stem + "_txt.wpx"},
    };
    for (const Place& place : places) {
        SCOPED_TRACE(std::string(place.what) + " (" + std::to_string((place.folder / place.sealed).string().size()) +
                     " bytes)");
        const fs::path& folder = place.folder;
        fs::create_directories(folder);
        auto reset = [&](const std::string& name, const std::string& content) {
            for (const auto& entry : fs::directory_iterator(folder)) fs::remove_all(entry.path());
            std::ofstream(folder / name, std::ios::binary) << content;
            FreshReader();
            return folder / name;
        };
        const std::string pdf = place.clear.substr(0, place.clear.size() - 4) + "_txt.pdf";

        const Run protect = Filer("encrypttoself", reset(place.clear, "a clear letter"), "zed@open.test\n\n");
        EXPECT_EQ(protect.code, 0) << protect.out;
        EXPECT_EQ(Listing(folder), std::set<std::string>{pdf});
        if (fs::exists(folder / pdf)) {
            EXPECT_EQ(Recipients(folder / pdf), std::vector<std::string>{"zed@open.test"});
        }

        const Run decrypt = Filer("decrypt", reset(place.sealed, bytes), kChooseZed + "\n");
        EXPECT_EQ(decrypt.code, 0) << decrypt.out;
        EXPECT_EQ(Listing(folder), (std::set<std::string>{"doc.txt", place.sealed}));
        EXPECT_EQ(Read(folder / "doc.txt"), "for zed");

        const Run modify = Filer("modifyleafvane", reset(place.sealed, bytes), kChooseZed + "amy@open.test\na\ns\n");
        EXPECT_EQ(modify.code, 0) << modify.out;
        EXPECT_EQ(Listing(folder), std::set<std::string>{place.sealed});
        EXPECT_EQ(Recipients(folder / place.sealed),
                  (std::vector<std::string>{"amy@open.test", "ann@open.test", "tom@open.test", "zed@open.test"}));

        const Run remove = Filer("removeencryption", reset(place.sealed, bytes), kChooseZed);
        EXPECT_EQ(remove.code, 0) << remove.out;
        EXPECT_EQ(Listing(folder), std::set<std::string>{"doc.txt"});
        EXPECT_EQ(Read(folder / "doc.txt"), "for zed");
    }

    // A name of 255 bytes whose protected file's name would have 259: the protect says so, by the
    // name's length, and writes nothing beside the document, which is kept as it was.
    const fs::path folder = Docs() / "longest";
    fs::create_directories(folder);
    const std::string longest = std::string(251, 'm') + ".txt";
    std::ofstream(folder / longest, std::ios::binary) << "a clear letter";
    FreshReader();
    const Run protect = Filer("encrypttoself", folder / longest, "zed@open.test\n\n");
    EXPECT_EQ(protect.code, krfiler2::KRFILER_FAILED) << protect.out;
    EXPECT_NE(protect.out.find("== Name Too Long"), std::string::npos) << protect.out;
    EXPECT_NE(protect.out.find("its name is 259 bytes long, and a name here may have 255 bytes at most"),
              std::string::npos)
        << protect.out;
    EXPECT_EQ(protect.out.find("sufficient space"), std::string::npos) << protect.out;
    EXPECT_EQ(Listing(folder), std::set<std::string>{longest});
    EXPECT_EQ(Read(folder / longest), "a clear letter");
}
