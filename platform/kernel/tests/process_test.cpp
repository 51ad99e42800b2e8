// Argument vectors, CreateProcessW, exit codes, termination, the launch journal, environment.
#include <sys/stat.h>

#include "kernel_test_util.h"

using namespace kerneltest;

namespace {

// Each row goes through SplitCommandLine and the whole vector is compared, so a missing, extra or
// merged argument fails as well as a wrong one.
TEST(CommandLine, SplitsByTheSystemRules)
{
    // The C++ literals double each backslash, so count them after unescaping. In the 2n row the
    // program sees a\\"b c": two backslashes become one and the quote opens a quoted part, which
    // keeps the blank and gives a\b c as one argument. The last row shows that $( ), ; and
    // backquotes are plain characters and only blanks split.
    struct Case {
        std::u16string line;
        std::vector<std::u16string> args;
    } cases[] = {
        {u"prog a b", {u"prog", u"a", u"b"}},
        {u"prog  \t a", {u"prog", u"a"}},
        {u"\"C:/Program Files/x.exe\" arg", {u"C:/Program Files/x.exe", u"arg"}},
        {u"p\\a\\b x", {u"p\\a\\b", u"x"}},  // no escapes in the program name
        {u"p \"a b\" c", {u"p", u"a b", u"c"}},
        {u"p a\\\\b", {u"p", u"a\\\\b"}},        // backslashes not before a quote are literal
        {u"p a\\\"b", {u"p", u"a\"b"}},          // 2n+1 backslashes: n and a literal quote
        {u"p a\\\\\"b c\"", {u"p", u"a\\b c"}},  // 2n backslashes: n and a quote toggle
        {u"p \"a\"\"b\"", {u"p", u"a\"b"}},      // "" inside quotes: a literal quote
        {u"p \"\"", {u"p", u""}},
        {u"p \"unterminated arg", {u"p", u"unterminated arg"}},
        {u"p $(touch x);rm -rf ~ `id`", {u"p", u"$(touch", u"x);rm", u"-rf", u"~", u"`id`"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(platform::SplitCommandLine(c.line), c.args) << platform::U8(c.line);
    }
}

TEST(CommandLine, QuotingReadsBackUnchanged)
{
    // The program name has a blank but no quote or backslash, because that position knows no
    // escapes. The others each strain one rule: the empty string vanishes unless it is quoted, and
    // a backslash at the end would escape a closing quote if it were not doubled.
    std::vector<std::u16string> args = {u"/bin/prog dir/p",    u"plain",         u"",
                                        u"with space",         u"quote\"inside", u"trailing\\",
                                        u"back\\\\slash\\\"q", u"tab\there",     u"\\\\server\\share\\"};
    std::u16string line = platform::JoinCommandLine(args);
    EXPECT_EQ(platform::SplitCommandLine(line), args) << platform::U8(line);
    int count = 0;
    LPWSTR* argv = CommandLineToArgvW(line.c_str(), &count);
    ASSERT_NE(argv, nullptr);
    // This has to be an ASSERT, since the loop below uses count to index args.
    ASSERT_EQ(count, static_cast<int>(args.size()));
    for (int i = 0; i < count; ++i) EXPECT_EQ(std::u16string(argv[i]), args[i]);
    EXPECT_EQ(argv[count], nullptr);
    LocalFree(argv);
    argv = CommandLineToArgvW(u"", &count);
    ASSERT_NE(argv, nullptr);
    EXPECT_EQ(count, 1);  // the running program
    LocalFree(argv);
    // A null count pointer is refused, so there is nothing to free here.
    EXPECT_EQ(CommandLineToArgvW(u"x", nullptr), nullptr);
    // This process's own line reads back to its arguments.
    EXPECT_FALSE(platform::SplitCommandLine(GetCommandLineW()).empty());
}

// Tests build their files below root().path(). Run covers the case of starting a program and
// waiting for its end; tests that need the live handles call CreateProcessW themselves.
class ProcessTest : public platform::testing::PlatformRootTest {
protected:
    // Runs a line and returns the exit code (or ~0u on a failed start).
    DWORD Run(std::u16string line, const std::u16string& directory = u"", LPVOID env = nullptr, DWORD flags = 0)
    {
        STARTUPINFOW si{};
        si.cb = sizeof(si);
        PROCESS_INFORMATION pi{};
        // CreateProcessW takes a writable command line, which is why Run has its own copy of
        // `line`. The Unicode flag makes a given `env` be read as UTF-16; a null `env` hands on
        // the caller's environment.
        if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_UNICODE_ENVIRONMENT | flags, env,
                            directory.empty() ? nullptr : directory.c_str(), &si, &pi)) {
            // Return without another platform call, because callers read GetLastError() right
            // after Run. ~0u cannot be mistaken for a normal exit status, which lies between 0 and
            // 255.
            return ~0u;
        }
        EXPECT_EQ(WaitForSingleObject(pi.hProcess, 20000), WAIT_OBJECT_0);
        // The thread handle must be signalled once the process has ended, hence the zero time-out.
        EXPECT_EQ(WaitForSingleObject(pi.hThread, 0), WAIT_OBJECT_0);
        DWORD code = 0;
        EXPECT_TRUE(GetExitCodeProcess(pi.hProcess, &code));
        CloseHandle(pi.hThread);
        CloseHandle(pi.hProcess);
        return code;
    }
};

TEST_F(ProcessTest, ArgumentsReachTheProgramUninterpreted)
{
    std::filesystem::path out = root().path() / "args";
    // Two layers of quoting: \" is taken off by the command line splitter, the single quotes by
    // sh. The script sh gets is printf '%s\n' "$@" > 'out'; the word sh after it becomes $0, and
    // the remaining four arguments become $@, printed one to a line.
    std::u16string line = u"/bin/sh -c \"printf '%s\\n' \\\"$@\\\" > '" + W(out) +
                          u"'\" sh plain \"two words\" \"$(touch " + W(root().path() / "pwned") + u")\" ';id'";
    EXPECT_EQ(Run(line), 0u);
    EXPECT_EQ(ReadAll(out), "plain\ntwo words\n$(touch " + (root().path() / "pwned").string() + ")\n';id'\n");
    // The file would exist if a shell had expanded $(touch ...) on the way to the program.
    EXPECT_FALSE(std::filesystem::exists(root().path() / "pwned"));
}

// A detached program (a background agent) must not hold its starter's streams open, or whoever
// reads the starter's output waits for the agent to end; it also leaves the starter's session.
TEST_F(ProcessTest, ADetachedProgramHasNoStreamsOfItsStarterAndASessionOfItsOwn)
{
    std::filesystem::path out = root().path() / "streams";
    // $$ stays the process id of the main shell even inside $( ), so readlink looks at that
    // shell's own descriptors and not at the pipe of the substitution. They are read into s before
    // the first redirection. Field 6 of /proc/<pid>/stat is the session id.
    std::u16string line = u"/bin/sh -c \"s=$(readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2); echo \\\"$s\\\" > '" +
                          W(out) + u"'; cut -d' ' -f6 /proc/$$/stat >> '" + W(out) + u"'; echo $$ >> '" + W(out) +
                          u"'\"";
    EXPECT_EQ(Run(line, u"", nullptr, DETACHED_PROCESS), 0u);
    std::istringstream lines(ReadAll(out));
    std::string in, stdOut, stdErr, session, pid;
    std::getline(lines, in);
    std::getline(lines, stdOut);
    std::getline(lines, stdErr);
    std::getline(lines, session);
    std::getline(lines, pid);
    EXPECT_EQ(in, "/dev/null");
    EXPECT_EQ(stdOut, "/dev/null");
    EXPECT_EQ(stdErr, "/dev/null");
    // A session's id is the process id of its leader, so equal values mean that the program leads
    // a new session.
    EXPECT_EQ(session, pid);
}

TEST_F(ProcessTest, ExitCodesWaitsAndTermination)
{
    EXPECT_EQ(Run(u"/bin/sh -c \"exit 7\""), 7u);
    STARTUPINFOW si{};
    PROCESS_INFORMATION pi{};
    std::u16string line = u"/bin/sleep 30";
    ASSERT_TRUE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
    EXPECT_NE(pi.dwProcessId, 0u);
    EXPECT_EQ(GetProcessId(pi.hProcess), pi.dwProcessId);
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeProcess(pi.hProcess, &code));
    EXPECT_EQ(code, STILL_ACTIVE);
    EXPECT_EQ(WaitForSingleObject(pi.hProcess, 30), WAIT_TIMEOUT);
    // A program that never waits for messages never becomes idle.
    EXPECT_EQ(WaitForInputIdle(pi.hProcess, 20), static_cast<DWORD>(WAIT_TIMEOUT));
    // This event is never set, so a wait for either handle can end only through the process, at
    // index 1.
    HANDLE never = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE both[] = {never, pi.hProcess};
    EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 20), WAIT_TIMEOUT);
    EXPECT_TRUE(TerminateProcess(pi.hProcess, 42));
    EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 5000), WAIT_OBJECT_0 + 1);
    CloseHandle(never);
    // Waiting does not use up the end of a process: the handle is still signalled after the wait
    // above.
    EXPECT_EQ(WaitForSingleObject(pi.hProcess, 5000), WAIT_OBJECT_0);
    EXPECT_TRUE(GetExitCodeProcess(pi.hProcess, &code));
    EXPECT_EQ(code, 42u);
    EXPECT_TRUE(TerminateProcess(pi.hProcess, 1));  // already ended: nothing changes
    EXPECT_TRUE(GetExitCodeProcess(pi.hProcess, &code));
    EXPECT_EQ(code, 42u);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
}

// Quotes a path as the program of a command line.
std::u16string Quoted(const std::filesystem::path& p, std::u16string_view suffix = u"")
{
    // The suffix goes inside the quotes, so tool and .exe give "<root>/tool.exe" as one program
    // name. Nothing is escaped, so the path must not contain a quote.
    std::u16string q(1, u'"');
    q += W(p);
    q += suffix;
    q += u'"';
    return q;
}

TEST_F(ProcessTest, ProgramsAreFoundOrRefused)
{
    std::filesystem::path tool = root().path() / "tool";
    WriteAll(tool, "#!/bin/sh\nexit 3\n");
    ::chmod(tool.c_str(), 0700);
    // The system's ".exe" names reach the extension-less programs here.
    EXPECT_EQ(Run(Quoted(tool, u".exe")), 3u);
    EXPECT_EQ(Run(Quoted(root().path() / "absent") + u" x"), ~0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(Run(u"kr-no-such-program-anywhere"), ~0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    // This file exists but has no execute permission, which must be told apart from a missing one.
    std::filesystem::path plain = root().path() / "notexec";
    WriteAll(plain, "x");
    EXPECT_EQ(Run(W(plain)), ~0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    // The program is fine here and only the directory is missing, so the error has to name the
    // directory.
    EXPECT_EQ(Run(u"/bin/true", W(root().path() / "nodir")), ~0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DIRECTORY));
    EXPECT_EQ(Run(u""), ~0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST_F(ProcessTest, EnvironmentAndDirectoryAreHandedOver)
{
    std::filesystem::path out = root().path() / "env";
    // A block is a run of NUL-ended NAME=value strings closed by one more NUL. The NULs are pushed
    // singly because += with a literal stops at its first NUL. The block replaces the environment,
    // so PATH is given too.
    std::u16string block = u"KR_X=hello world";
    block.push_back(0);
    block += u"PATH=/usr/bin:/bin";
    block.push_back(0);
    block.push_back(0);
    std::u16string line = u"/bin/sh -c \"printf '%s|%s' \\\"$KR_X\\\" \\\"$(pwd)\\\" > '" + W(out) + u"'\"";
    EXPECT_EQ(Run(line, W(root().path()), block.data()), 0u);
    // The expected path is canonical because the root may be reached through a symbolic link,
    // which pwd resolves when no PWD is handed over.
    EXPECT_EQ(ReadAll(out), "hello world|" + std::filesystem::canonical(root().path()).string());

    EXPECT_TRUE(SetEnvironmentVariableW(u"KR_Case_Var", u"v"));
    WCHAR buffer[8];
    // The name is found whatever its case. On success the result is the length without the NUL, 1
    // for "v"; with room for one character only, the next call returns the size needed with the
    // NUL, 2.
    EXPECT_EQ(GetEnvironmentVariableW(u"kr_case_var", buffer, 8), 1u);
    EXPECT_EQ(GetEnvironmentVariableW(u"kr_case_var", buffer, 1), 2u);
    EXPECT_TRUE(SetEnvironmentVariableW(u"KR_Case_Var", nullptr));
    EXPECT_EQ(GetEnvironmentVariableW(u"KR_Case_Var", buffer, 8), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ENVVAR_NOT_FOUND));
    EXPECT_FALSE(SetEnvironmentVariableW(u"A=B", u"v"));
}

TEST_F(ProcessTest, JournalRecordsInsteadOfStarting)
{
    platform::SetLaunchJournalMode(platform::LaunchJournalMode::All);
    std::filesystem::path marker = root().path() / "started";
    std::u16string line = u"/bin/touch \"" + W(marker) + u"\" \"quote\\\"d\"";
    PROCESS_INFORMATION pi{};
    ASSERT_TRUE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, u"/", nullptr, &pi));
    // Nothing was started, yet the caller gets handles that work: already signalled, with exit
    // code 0. `code` starts at 1 so that the 0 must come from the call.
    EXPECT_EQ(WaitForSingleObject(pi.hProcess, 0), WAIT_OBJECT_0);
    DWORD code = 1;
    GetExitCodeProcess(pi.hProcess, &code);
    EXPECT_EQ(code, 0u);
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
    platform::ClearLaunchJournalModeSetting();
    EXPECT_FALSE(std::filesystem::exists(marker));
    auto records = platform::ReadLaunchJournal();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].source, u"CreateProcessW");
    EXPECT_EQ(records[0].directory, u"/");
    // The journal holds the split arguments, not the raw line: the quotes round the path are gone
    // and quote\"d has become quote"d.
    EXPECT_EQ(records[0].argv, (std::vector<std::u16string>{u"/bin/touch", W(marker), u"quote\"d"}));
    platform::ClearLaunchJournal();
    EXPECT_TRUE(platform::ReadLaunchJournal().empty());
}

TEST_F(ProcessTest, EnvironmentVariableSelectsTheJournal)
{
    ::setenv("KR_LAUNCH_JOURNAL", "shell", 1);
    EXPECT_EQ(platform::GetLaunchJournalMode(), platform::LaunchJournalMode::Shell);
    ::setenv("KR_LAUNCH_JOURNAL", "1", 1);
    EXPECT_EQ(platform::GetLaunchJournalMode(), platform::LaunchJournalMode::All);
    // A mode set by call wins over the variable, which still says 1 here. Clearing that setting
    // and unsetting the variable leads back to Off.
    platform::SetLaunchJournalMode(platform::LaunchJournalMode::Off);
    EXPECT_EQ(platform::GetLaunchJournalMode(), platform::LaunchJournalMode::Off);
    platform::ClearLaunchJournalModeSetting();
    ::unsetenv("KR_LAUNCH_JOURNAL");
    EXPECT_EQ(platform::GetLaunchJournalMode(), platform::LaunchJournalMode::Off);
}

}  // namespace

namespace {

TEST(Version, ReportsTheSettingOrTheDefault)
{
    OSVERSIONINFOW info{};
    info.dwOSVersionInfoSize = sizeof(info);
    ::unsetenv("KR_WINDOWS_VERSION");
    ASSERT_TRUE(GetVersionExW(&info));
    EXPECT_EQ(info.dwMajorVersion, 6u);
    EXPECT_EQ(info.dwPlatformId, static_cast<DWORD>(VER_PLATFORM_WIN32_NT));
    ::setenv("KR_WINDOWS_VERSION", "5.1", 1);
    ASSERT_TRUE(GetVersionExW(&info));
    EXPECT_EQ(info.dwMajorVersion, 5u);
    EXPECT_EQ(info.dwMinorVersion, 1u);
    // A malformed value must be dropped whole, giving the default 6.1. The minor number matters
    // for 6.-1, 6.1x, 6 and 6., where the major number alone would look right even if half the
    // text were used.
    for (const char* bad : {"-1.2", "6.-1", "6.1x", "6", "6."}) {
        ::setenv("KR_WINDOWS_VERSION", bad, 1);
        ASSERT_TRUE(GetVersionExW(&info));
        EXPECT_EQ(info.dwMajorVersion, 6u) << bad;
        EXPECT_EQ(info.dwMinorVersion, 1u) << bad;
    }
    platform::SetReportedVersion(10, 0);
    ASSERT_TRUE(GetVersionExW(&info));
    EXPECT_EQ(info.dwMajorVersion, 10u);
    // Both the setting and the variable last beyond this test unless they are cleared, and would
    // change the version that later tests in this process see.
    platform::ClearReportedVersion();
    ::unsetenv("KR_WINDOWS_VERSION");
    EXPECT_FALSE(GetVersionExW(nullptr));
}

}  // namespace
