// Processes: argument-vector splitting and quoting, CreateProcessW over posix_spawn, exit codes.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "kernel/internal.h"
#include "platform/core_library.h"
#include "platform/core_root.h"
#include "platform/core_terminal.h"

// Win32 process calls are carried out here on Linux: starting, waiting, exit codes, termination,
// command lines, and listing or opening processes through /proc. CreateProcessW splits its command
// line and passes it to Spawn, which resolves the program, prepares environment, terminal and
// signals, and calls posix_spawn. The result is a Child, the one state behind a process handle and
// its thread handle, whose mutex guards the exit state. Polling a Child reaps a program started
// here, after which its pid may name another process. When the launch journal covers all launches,
// CreateProcessW records the call and hands out a Child that has already ended.
extern char** environ;

namespace platform {

namespace {
bool IsBlank(char16_t c)
{
    return c == u' ' || c == u'\t';
}
}  // namespace

// The first argument follows a simpler rule than the rest, so it has a loop of its own. It is
// always pushed: an empty line, or one that starts with a blank, gives an empty program name, and
// callers must keep empty lines away if they do not want that.
std::vector<std::u16string> SplitCommandLine(std::u16string_view line)
{
    std::vector<std::u16string> args;
    std::size_t i = 0;
    // The program name: quotes group, nothing is escaped.
    {
        std::u16string arg;
        bool quoted = false;
        while (i < line.size()) {
            char16_t c = line[i];
            if (c == u'"') {
                quoted = !quoted;
                ++i;
                continue;
            }
            if (!quoted && IsBlank(c)) break;
            arg += c;
            ++i;
        }
        args.push_back(std::move(arg));
    }
    for (;;) {
        while (i < line.size() && IsBlank(line[i])) ++i;
        if (i >= line.size()) break;
        std::u16string arg;
        bool quoted = false;
        while (i < line.size()) {
            char16_t c = line[i];
            if (c == u'\\') {
                // Backslashes are special only in front of a quote, so the run is counted before
                // anything is decided. Three and a quote give one backslash and a literal quote;
                // two and a quote give one backslash, and the quote is left for the next round to
                // open or close the quoting; two before a letter stay two.
                std::size_t n = 0;
                while (i < line.size() && line[i] == u'\\') {
                    ++n;
                    ++i;
                }
                if (i < line.size() && line[i] == u'"') {
                    arg.append(n / 2, u'\\');
                    if (n % 2 == 1) {
                        arg += u'"';
                        ++i;
                    }
                } else {
                    arg.append(n, u'\\');
                }
                continue;
            }
            if (c == u'"') {
                // Inside quotes a doubled quote is one literal quote, and the quoting goes on.
                if (quoted && i + 1 < line.size() && line[i + 1] == u'"') {
                    arg += u'"';
                    i += 2;
                    continue;
                }
                quoted = !quoted;
                ++i;
                continue;
            }
            if (!quoted && IsBlank(c)) break;
            arg += c;
            ++i;
        }
        // Reached for an empty pair of quotes as well, which is how an empty argument survives.
        args.push_back(std::move(arg));
    }
    return args;
}

// The inverse of the splitting rules for arguments after the first. An empty argument has to be
// quoted or it would vanish from the line.
std::u16string QuoteArgument(std::u16string_view arg)
{
    if (!arg.empty() && arg.find_first_of(u" \t\n\v\"") == std::u16string_view::npos) return std::u16string(arg);
    std::u16string out = u"\"";
    for (std::size_t i = 0;; ++i) {
        std::size_t n = 0;
        while (i < arg.size() && arg[i] == u'\\') {
            ++n;
            ++i;
        }
        if (i == arg.size()) {
            out.append(n * 2, u'\\');
            break;
        }
        if (arg[i] == u'"') {
            // Doubled for the backslashes themselves and one more for the quote: one backslash and
            // a quote in the text come out as three backslashes and a quote.
            out.append(n * 2 + 1, u'\\');
        } else {
            out.append(n, u'\\');
        }
        out += arg[i];
    }
    out += u'"';
    return out;
}

std::u16string JoinCommandLine(const std::vector<std::u16string>& arguments)
{
    std::u16string line;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        if (i == 0) {
            // The program-name rule knows no escapes: quote only when a blank needs it.
            const auto& program = arguments[0];
            bool needs = program.empty() || program.find_first_of(u" \t") != std::u16string::npos;
            line += needs ? u"\"" + program + u"\"" : program;
        } else {
            line += u' ';
            line += QuoteArgument(arguments[i]);
        }
    }
    return line;
}

}  // namespace platform

namespace platform::kernel {
namespace {

// A process that runs (a zombie no longer does).
bool ProcessAlive(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    // The program's name stands in parentheses and may hold some itself, so the last one ends it.
    // The state letter comes two characters later, as in "12 (a) b) S".
    const std::size_t close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z' && line[close + 2] != 'X';
}

// One started process, shared by its process handle and its thread handle.
struct Child {
    std::mutex mutex;
    pid_t pid = 0;
    int pidfd = -1;
    // It also means that the exit code cannot be learned, as only the parent can collect it.
    bool foreign = false;  // opened by id (OpenProcess), not started here: never reaped here
    bool exited = false;
    DWORD exitCode = STILL_ACTIVE;
    bool terminated = false;
    // Once set by TerminateProcess, this code is reported instead of the one the system gives,
    // since Linux would only tell of the kill signal.
    DWORD terminateCode = 0;

    // Runs when the last handle and the last wait in progress have let go.
    ~Child()
    {
        if (!exited && pid > 0 && !foreign) {
            // Nobody will wait any more: reap it when it ends so it does not linger as a zombie.
            pid_t p = pid;
            // Detached, so closing a handle does not wait for the program's end. The thread works
            // on a copy of the pid because the Child is gone by then.
            std::thread([p] {
                int status;
                while (::waitpid(p, &status, 0) < 0 && errno == EINTR) {}
            }).detach();
        }
        if (pidfd >= 0) ::close(pidfd);
    }

    // Reaps the process if it has ended. Call with the mutex held.
    bool PollLocked()
    {
        // Must come first: after the reaping the pid may name an unrelated process, which must not
        // be asked about or waited for.
        if (exited) return true;
        if (foreign) {
            // Not ours to reap: it has ended when it is gone or only a zombie is left.
            exited = !ProcessAlive(pid);
            if (exited) exitCode = terminated ? terminateCode : 0;
            return exited;
        }
        siginfo_t info;
        // With WNOHANG and no ended child, waitid succeeds as well; a zeroed si_pid is what tells
        // that case from an exit.
        std::memset(&info, 0, sizeof(info));
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG) != 0) {
            if (errno == ECHILD) {  // reaped elsewhere: its code is lost
                exited = true;
                exitCode = terminated ? terminateCode : 1;
            }
            return exited;
        }
        if (info.si_pid == 0) return false;
        exited = true;
        if (terminated) {
            exitCode = terminateCode;
        } else if (info.si_code == CLD_EXITED) {
            exitCode = static_cast<DWORD>(info.si_status);
        } else {
            // A program ended by a signal has no exit code, so it gets the shell's convention:
            // signal 11 gives 139.
            exitCode = 128u + static_cast<DWORD>(info.si_status);
        }
        return true;
    }

    // Takes the mutex itself, so code that already holds it must call PollLocked, or it would
    // deadlock.
    bool Poll()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return PollLocked();
    }

    void BlockUntilExit(int milliseconds)
    {
        // The descriptor becomes readable when the process ends. It is read without the mutex
        // because it is set before the Child is shared and then stays as it is until the
        // destructor.
        if (pidfd >= 0) {
            struct pollfd p {
                pidfd, POLLIN, 0
            };
            ::poll(&p, 1, milliseconds);
        } else {
            // Without a descriptor nothing wakes the sleeper, so it sleeps 5 ms at most and leaves
            // the caller to poll again.
            std::this_thread::sleep_for(std::chrono::milliseconds(std::min(milliseconds, 5)));
        }
    }
};

// An ended process stays signalled for good, so taking it consumes nothing and several waiters can
// all succeed. No token is needed to avoid a missed change: an exit before Block is still visible
// to it.
class ProcessObject : public Waitable {
public:
    ProcessObject(Kind kind, std::shared_ptr<Child> child) : Waitable(kind), child_(std::move(child)) {}
    Child& child() { return *child_; }

    Result TryAcquire(std::uint32_t* token, int) override
    {
        *token = 0;
        return child_->Poll() ? kAcquired : kNotReady;
    }
    void Block(std::uint32_t, int milliseconds) override { child_->BlockUntilExit(milliseconds); }
    std::pair<std::uint64_t, std::uint64_t> OrderKey() const override
    {
        // The address keeps different children apart. Doubling it leaves the lowest bit free for
        // the thread handle, so the process and the thread of one Child never compare equal.
        return {~0ull, reinterpret_cast<std::uintptr_t>(child_.get()) * 2 + (kind() == Kind::Thread ? 1 : 0)};
    }
    bool ReadyLocked() override { return child_->Poll(); }
    Result TakeLocked() override { return kAcquired; }
    std::uint32_t TokenLocked() override { return 0; }

private:
    std::shared_ptr<Child> child_;
};

// Accepts thread handles as well, since both kinds hold the same class; the cast relies on that.
// The last error is set here, so callers only return their failure value.
std::shared_ptr<ProcessObject> LookupProcess(HANDLE handle)
{
    auto object = LookupHandle(handle);
    if (!object || (object->kind() != Kind::Process && object->kind() != Kind::Thread)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return std::static_pointer_cast<ProcessObject>(object);
}

// The test for a regular file is needed because folders usually carry the execute bit too.
bool IsExecutableFile(const std::string& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

bool EndsWithExe(const std::string& name)
{
    if (name.size() < 4) return false;
    std::string tail = name.substr(name.size() - 4);
    for (auto& c : tail) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return tail == ".exe";
}

// argv[0] to an executable path: the name itself, or the name without ".exe"; a name without a
// folder is searched in PATH.
DWORD ResolveProgram(const std::string& name, std::string* out)
{
    std::vector<std::string> candidates{name};
    if (EndsWithExe(name)) candidates.push_back(name.substr(0, name.size() - 4));
    // Remembers that a file was there but could not be run, so that the search ends in "access
    // denied" and not in "not found".
    bool sawFile = false;
    auto consider = [&](const std::string& path) {
        struct stat st;
        if (::stat(path.c_str(), &st) != 0) return false;
        if (S_ISREG(st.st_mode)) sawFile = true;
        return IsExecutableFile(path);
    };
    // A name with a folder is never searched in PATH.
    if (name.find('/') != std::string::npos) {
        for (const auto& c : candidates) {
            if (consider(c)) {
                *out = c;
                return ERROR_SUCCESS;
            }
        }
        return sawFile ? ERROR_ACCESS_DENIED : MissingFileError(name);
    }
    auto pathVar = LookupEnvironment("PATH");
    std::string path = pathVar ? *pathVar : "/usr/local/bin:/usr/bin:/bin";
    std::size_t start = 0;
    // The bound is inclusive so that an empty last entry counts. For "/bin:" the second round
    // starts at 5, the length, and yields an empty folder, which means the current one.
    while (start <= path.size()) {
        std::size_t end = path.find(':', start);
        if (end == std::string::npos) end = path.size();
        std::string dir = path.substr(start, end - start);
        if (dir.empty()) dir.assign(1, '.');
        for (const auto& c : candidates) {
            std::string full = dir + "/" + c;
            if (consider(full)) {
                *out = full;
                return ERROR_SUCCESS;
            }
        }
        start = end + 1;
    }
    return sawFile ? ERROR_ACCESS_DENIED : ERROR_FILE_NOT_FOUND;
}

// Stops at the first text that does not convert; what was pushed before it stays in the output.
DWORD ToUtf8Vector(const std::vector<std::u16string>& in, std::vector<std::string>* out)
{
    for (const auto& s : in) {
        std::string u;
        if (!Utf16ToUtf8(s, u)) return ERROR_NO_UNICODE_TRANSLATION;
        out->push_back(std::move(u));
    }
    return ERROR_SUCCESS;
}

// Starts the process; `env` null inherits ours.
DWORD Spawn(const std::vector<std::u16string>& argv16, const std::u16string& directory16,
            const std::vector<std::string>* env, std::shared_ptr<Child>* out,
            const std::u16string* programOverride = nullptr, bool detached = false,
            platform::StartTerminal terminal = platform::StartTerminal::Lent)
{
    if (argv16.empty()) return ERROR_INVALID_PARAMETER;
    // The program to run and argv[0] can differ: the override is resolved and executed, while argv
    // goes to the program unchanged.
    const std::u16string& program16 = programOverride ? *programOverride : argv16[0];
    if (program16.empty()) return ERROR_INVALID_PARAMETER;
    std::string programName;
    DWORD err = CheckedPath(program16.c_str(), &programName);
    // For the program's name an empty path is a bad argument of the caller, not a folder that is
    // missing.
    if (err != ERROR_SUCCESS) return err == ERROR_PATH_NOT_FOUND ? ERROR_INVALID_PARAMETER : err;
    std::string program;
    err = ResolveProgram(programName, &program);
    if (err != ERROR_SUCCESS) return err;
    std::vector<std::string> argv;
    err = ToUtf8Vector(argv16, &argv);
    if (err != ERROR_SUCCESS) return err;
    std::string directory;
    if (!directory16.empty()) {
        err = CheckedPath(directory16.c_str(), &directory);
        if (err != ERROR_SUCCESS) return err;
        struct stat st;
        // Checked beforehand because a failed change of folder in the new process would come back
        // as a plain spawn error, not to be told from a missing program.
        if (::stat(directory.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return ERROR_DIRECTORY;
    }
    std::vector<char*> argvPtrs;
    // The pointers lead into argv's own strings, so argv must stay unchanged until the spawn is
    // done.
    for (auto& a : argv) argvPtrs.push_back(a.data());
    argvPtrs.push_back(nullptr);
    // A program started on the terminal while this one holds it is lent it until it ends, and is told
    // the person's mode of it; a detached one has no terminal, and one that does not read on it is
    // given nothing of it (no lend, no mode: what it starts in turn finds the terminal as it is).
    const bool withheld = !detached && terminal == platform::StartTerminal::Withheld;
    std::optional<TerminalLending> lending;
    if (!detached && !withheld) lending.emplace(platform::ReadsOnTheTerminal(program));
    std::vector<std::string> given;
    auto named = [](const std::string& entry, const char* name) {
        const std::size_t n = std::strlen(name);
        // The equals sign has to follow at once, so a longer variable name that merely begins the
        // same is not taken for it.
        return entry.size() > n && entry.compare(0, n, name) == 0 && entry[n] == '=';
    };
    auto add = [&](const std::string& entry) {
        // Values for these two inherited from our own starter describe its terminal, not this
        // start. They are dropped for every program, and the lending adds fresh ones below.
        if (!named(entry, kTerminalModeVariable) && !named(entry, kTerminalLendVariable)) given.push_back(entry);
    };
    if (env) {
        for (const auto& e : *env) add(e);
    } else {
        for (char** e = environ; *e; ++e) add(*e);
    }
    if (lending)
        for (auto& e : lending->Environment()) given.push_back(std::move(e));
    // Taken only now that the list is complete: another push could move the strings and leave the
    // pointers dangling.
    std::vector<char*> envPtrs;
    for (auto& e : given) envPtrs.push_back(e.data());
    envPtrs.push_back(nullptr);

    // These run in the new process in the order they are added. Duplicating a descriptor onto
    // itself changes nothing but its close-on-exec flag, which is cleared so that the descriptor
    // outlives the exec. Standard input is replaced for a withheld terminal only if it is one; a
    // pipe or file set up by the starter stays.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!directory.empty()) posix_spawn_file_actions_addchdir_np(&actions, directory.c_str());
    // The lend's descriptor is the program's own to keep (it is closed on every other start).
    if (lending && lending->Descriptor() >= 0)
        posix_spawn_file_actions_adddup2(&actions, lending->Descriptor(), lending->Descriptor());
    // A detached program has no console: its standard streams go nowhere and it leaves the
    // starter's session, so it neither holds the starter's output open nor ends with its terminal.
    if (detached) {
        for (int fd = 0; fd <= 2; ++fd)
            posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
    }
    // A program that does not read on the terminal reads nothing from it: what is typed stays this
    // program's, whose window answers while it runs.
    if (withheld && ::isatty(STDIN_FILENO) == 1)
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Blocked and ignored signals survive an exec. Without this reset, a program started from a
    // thread that blocks signals, or from a process that ignores some, would do the same
    // unknowingly.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, static_cast<short>(POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF |
                                                       (detached ? POSIX_SPAWN_SETSID : 0)));
    pid_t pid = 0;
    int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argvPtrs.data(), envPtrs.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // posix_spawn returns the error number itself; errno is not to be read here.
    if (rc != 0) return rc == ENOENT ? ERROR_FILE_NOT_FOUND : ErrnoToWin32(rc);
    // Said only after a start that succeeded; on an earlier return the lending is destroyed
    // without having heard of a process.
    if (lending) lending->Started(pid);
    auto child = std::make_shared<Child>();
    child->pid = pid;
    // The child is not reaped yet, so the pid still names it even if it has already ended. If the
    // call fails, the -1 makes BlockUntilExit fall back to short sleeps.
    child->pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    *out = std::move(child);
    return ERROR_SUCCESS;
}

// An environment block: NUL-terminated "NAME=value" texts ended by an empty one.
DWORD ParseEnvironment(LPVOID block, bool unicode, std::vector<std::string>* out)
{
    if (unicode) {
        const char16_t* p = static_cast<const char16_t*>(block);
        while (*p) {
            std::u16string_view entry(p);
            std::string u;
            if (!Utf16ToUtf8(entry, u)) return ERROR_NO_UNICODE_TRANSLATION;
            out->push_back(std::move(u));
            // Past the text and its NUL: "A=1" moves on by four, and a NUL found there ends the
            // block.
            p += entry.size() + 1;
        }
    } else {
        const char* p = static_cast<const char*>(block);
        while (*p) {
            std::u16string wide;
            // Narrow text goes through the code page to UTF-16 and from there to UTF-8, so both
            // kinds of block give the same list.
            DWORD err = CheckedPathA(p, &wide);
            if (err != ERROR_SUCCESS) return err;
            std::string u;
            Utf16ToUtf8(wide, u);
            out->push_back(std::move(u));
            p += std::strlen(p) + 1;
        }
    }
    return ERROR_SUCCESS;
}

// Either both handles come back or none: when the thread's cannot be made, the process's is closed
// again. A null thread pointer asks for the process handle alone.
HANDLE InsertChild(const std::shared_ptr<Child>& child, HANDLE* thread)
{
    HANDLE process = InsertHandle(std::make_shared<ProcessObject>(Kind::Process, child));
    if (process == nullptr) return nullptr;
    if (thread) {
        *thread = InsertHandle(std::make_shared<ProcessObject>(Kind::Thread, child));
        if (*thread == nullptr) {
            CloseHandle(process);
            return nullptr;
        }
    }
    return process;
}

}  // namespace
}  // namespace platform::kernel

using namespace platform::kernel;

// Inherits this process's environment and takes argv[0] as the program. It does not look at the
// launch journal, so it starts the program in any mode.
HANDLE platform::SpawnProcess(const std::vector<std::u16string>& argv, const std::u16string& directory,
                              StartTerminal terminal)
{
    std::shared_ptr<Child> child;
    DWORD err = Spawn(argv, directory, nullptr, &child, nullptr, false, terminal);
    if (err != ERROR_SUCCESS) {
        SetLastError(err);
        return nullptr;
    }
    return InsertChild(child, nullptr);
}

BOOL CreateProcessW(LPCWSTR applicationName, LPWSTR commandLine, LPSECURITY_ATTRIBUTES, LPSECURITY_ATTRIBUTES, BOOL,
                    DWORD creationFlags, LPVOID environment, LPCWSTR currentDirectory, LPSTARTUPINFOW,
                    LPPROCESS_INFORMATION processInformation)
{
    auto fail = [](DWORD err) {
        SetLastError(err);
        return FALSE;
    };
    if (processInformation == nullptr) return fail(ERROR_INVALID_PARAMETER);
    // posix_spawn lets the program run at once, so a suspended start cannot be offered.
    if (creationFlags & CREATE_SUSPENDED) return fail(ERROR_NOT_SUPPORTED);
    std::vector<std::u16string> argv;
    if (commandLine != nullptr && commandLine[0] != 0) argv = platform::SplitCommandLine(commandLine);
    if (applicationName != nullptr && applicationName[0] != 0) {
        // The application name becomes argv[0] only where there is no command line; otherwise the
        // line's own first word stays what the program sees.
        if (argv.empty()) argv.push_back(applicationName);
    }
    if (argv.empty()) return fail(ERROR_INVALID_PARAMETER);
    std::vector<std::u16string> spawnArgv = argv;
    if (applicationName != nullptr && applicationName[0] != 0) spawnArgv[0] = applicationName;
    std::u16string directory = currentDirectory ? std::u16string(currentDirectory) : std::u16string();

    std::shared_ptr<Child> child;
    if (platform::GetLaunchJournalMode() == platform::LaunchJournalMode::All) {
        platform::LaunchRecord record;
        record.source = u"CreateProcessW";
        record.file = spawnArgv[0];
        record.directory = directory;
        record.argv = argv;
        DWORD err = platform::AppendLaunchRecord(record);
        if (err != ERROR_SUCCESS) return fail(err);
        // A Child with pid 0 that has ended with code 0: waits return at once, the exit code reads
        // as success, and the destructor has nothing to reap. The caller is told process id 0.
        child = std::make_shared<Child>();
        child->exited = true;
        child->exitCode = 0;
    } else {
        // An empty block is not the same as none: it passes an empty list, while a null one
        // inherits our environment.
        std::vector<std::string> env;
        if (environment != nullptr) {
            DWORD err = ParseEnvironment(environment, (creationFlags & CREATE_UNICODE_ENVIRONMENT) != 0, &env);
            if (err != ERROR_SUCCESS) return fail(err);
        }
        // argv[0] as the caller wrote it is what the new process sees; the program is the
        // application name when one was given.
        std::u16string program = spawnArgv[0];
        DWORD err = Spawn(argv, directory, environment ? &env : nullptr, &child, &program,
                          (creationFlags & DETACHED_PROCESS) != 0);
        if (err != ERROR_SUCCESS) return fail(err);
    }
    HANDLE thread = nullptr;
    HANDLE process = InsertChild(child, &thread);
    if (process == nullptr) return FALSE;
    processInformation->hProcess = process;
    processInformation->hThread = thread;
    processInformation->dwProcessId = static_cast<DWORD>(child->pid);
    // On Linux the id of a process's first thread equals its pid.
    processInformation->dwThreadId = static_cast<DWORD>(child->pid);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL GetExitCodeProcess(HANDLE process, LPDWORD exitCode)
{
    auto object = LookupProcess(process);
    if (!object) return FALSE;
    if (exitCode == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    Child& child = object->child();
    // Held over the poll and the reading of the code, so that both belong to the same moment.
    std::lock_guard<std::mutex> lock(child.mutex);
    *exitCode = child.PollLocked() ? child.exitCode : STILL_ACTIVE;
    return TRUE;
}

BOOL TerminateProcess(HANDLE process, UINT exitCode)
{
    auto object = LookupProcess(process);
    if (!object) return FALSE;
    Child& child = object->child();
    std::lock_guard<std::mutex> lock(child.mutex);
    // A process that has ended keeps its own exit code, and the call still succeeds.
    if (child.PollLocked()) return TRUE;
    // Set before the kill, with the mutex held, so whoever polls next and finds the process gone
    // reports the caller's code and not 137 for the signal.
    child.terminated = true;
    child.terminateCode = exitCode;
    // Not yet reaped, so the pid cannot have been reused.
    if (::kill(child.pid, SIGKILL) != 0) {
        SetLastError(ErrnoToWin32(errno));
        return FALSE;
    }
    return TRUE;
}

// Zero stands for a bad handle, with the last error set, but also for a launch that was only
// journalled.
DWORD GetProcessId(HANDLE process)
{
    auto object = LookupProcess(process);
    return object ? static_cast<DWORD>(object->child().pid) : 0;
}

namespace {

// The start time in the name keeps a marker left by an ended process from speaking for a later one
// with the same pid. It fails for a process that is gone, as that has no start time.
bool IdleMarker(DWORD pid, std::filesystem::path* out)
{
    std::filesystem::path run;
    if (platform::GetPlatformFolder(platform::PlatformArea::Runtime, &run) != ERROR_SUCCESS) return false;
    std::uint64_t start = platform::StartTimeOf(pid);
    if (start == 0) return false;
    *out = run / "ui" / ("idle-" + std::to_string(pid) + "-" + std::to_string(start));
    return true;
}

}  // namespace

// Together with the pid this tells a process from a later one that got the same number. Zero means
// that it could not be read.
std::uint64_t platform::StartTimeOf(DWORD id)
{
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%u/stat", static_cast<unsigned>(id));
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    char buffer[1024];
    // One byte is kept free for the NUL that the string functions below need.
    ssize_t n = ::read(fd, buffer, sizeof buffer - 1);
    ::close(fd);
    if (n <= 0) return 0;
    buffer[n] = 0;
    const char* p = std::strrchr(buffer, ')');  // the name may hold blanks and parentheses
    if (!p) return 0;
    // The parenthesis ends field 2, and each round moves to the blank before the next field.
    // Twenty rounds, from 2 to 21, end at the blank before field 22, the start time in clock ticks
    // since boot.
    for (int field = 2; field < 22; ++field) {
        p = std::strchr(p + 1, ' ');
        if (!p) return 0;
    }
    return std::strtoull(p + 1, nullptr, 10);
}

// The file stays empty, as its existence is the whole message. A second call opens the same file
// and changes nothing, and a failure passes silently, leaving waiters to their time-out.
void platform::MarkInputIdle()
{
    std::filesystem::path marker;
    if (!IdleMarker(GetCurrentProcessId(), &marker)) return;
    std::error_code ec;
    std::filesystem::create_directories(marker.parent_path(), ec);
    int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
}

DWORD WaitForInputIdle(HANDLE process, DWORD milliseconds)
{
    auto object = LookupProcess(process);
    if (!object) return WAIT_FAILED;
    Child& child = object->child();
    // Real time, not the platform clock a test may have moved.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    for (;;) {
        // Asked before the marker, so a process that has ended fails the wait even if it had
        // become idle earlier. A journalled launch always ends here.
        if (child.Poll()) return WAIT_FAILED;
        std::filesystem::path marker;
        std::error_code ec;
        // Not yet reaped, so the id still names the process.
        if (IdleMarker(static_cast<DWORD>(child.pid), &marker) && std::filesystem::exists(marker, ec)) return 0;
        // Comes after the look at the marker, so a time-out of 0 still looks once. For INFINITE
        // the deadline computed above is not used.
        if (milliseconds != INFINITE && std::chrono::steady_clock::now() >= deadline) return WAIT_TIMEOUT;
        // An exit wakes this early where there is a pidfd; a new marker is noticed within about 5
        // ms.
        child.BlockUntilExit(5);
    }
}

DWORD GetCurrentProcessId()
{
    return static_cast<DWORD>(::getpid());
}

DWORD GetCurrentThreadId()
{
    // In the first thread this equals the process id, which agrees with the thread id
    // CreateProcessW reports.
    return static_cast<DWORD>(::syscall(SYS_gettid));
}

void ExitProcess(UINT exitCode)
{
    // Runs the atexit handlers and the destructors of static objects. Only the low 8 bits reach
    // the parent: 300 arrives as 44.
    std::exit(static_cast<int>(exitCode));
}

LPWSTR* CommandLineToArgvW(LPCWSTR cmdLine, int* numArgs)
{
    if (numArgs == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::vector<std::u16string> args;
    // An empty command line stands for the running program's own path, as the only argument.
    if (cmdLine == nullptr || cmdLine[0] == 0) {
        std::error_code ec;
        auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
        std::u16string wide;
        platform::Utf8ToUtf16(self.string(), wide);
        args.push_back(wide);
    } else {
        args = platform::SplitCommandLine(cmdLine);
    }
    // One block: the pointer array, then the texts.
    std::size_t bytes = (args.size() + 1) * sizeof(LPWSTR);
    // Each text is counted with its NUL. With 8-byte pointers, "a" and "bc" take 24 bytes for
    // three pointers and 4 + 6 for the texts, 34 in all.
    for (const auto& a : args) bytes += (a.size() + 1) * sizeof(char16_t);
    auto* block = static_cast<LPWSTR*>(LocalAlloc(LMEM_FIXED, bytes));
    if (block == nullptr) return nullptr;
    // The texts come after the pointers, so the pointers keep the alignment of the block's start.
    // The caller frees everything with one LocalFree of the returned pointer.
    auto* text = reinterpret_cast<char16_t*>(block + args.size() + 1);
    for (std::size_t i = 0; i < args.size(); ++i) {
        block[i] = text;
        std::memcpy(text, args[i].c_str(), (args[i].size() + 1) * sizeof(char16_t));
        text += args[i].size() + 1;
    }
    // The array ends with a null pointer that numArgs does not count.
    block[args.size()] = nullptr;
    *numArgs = static_cast<int>(args.size());
    return block;
}

LPWSTR GetCommandLineW()
{
    // Built once, on the first call, and never freed, so the pointer stays good until the process
    // ends, even while static objects are destroyed. All callers share the one buffer, and a
    // change made in it is seen by later calls.
    static std::u16string* line = [] {
        std::ifstream in("/proc/self/cmdline", std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        std::string raw = ss.str();
        std::vector<std::u16string> args;
        std::size_t start = 0;
        // The arguments lie one after another, each ended by a NUL. Two NULs in a row give an
        // empty argument, which is kept.
        while (start < raw.size()) {
            std::size_t end = raw.find('\0', start);
            if (end == std::string::npos) end = raw.size();
            // An argument that is not UTF-8 (a file name in another encoding) keeps its length
            // and what is text in it, so that a program can tell the person what it was given.
            args.push_back(platform::Utf8ToUtf16Replacing(std::string_view(raw).substr(start, end - start)));
            start = end + 1;
        }
        // Joined with the quoting that SplitCommandLine undoes, so splitting the line gives the
        // same arguments again.
        return new std::u16string(platform::JoinCommandLine(args));
    }();
    return line->data();
}

BOOL CreateProcessA(LPCSTR applicationName, LPSTR commandLine, LPSECURITY_ATTRIBUTES processAttributes,
                    LPSECURITY_ATTRIBUTES threadAttributes, BOOL inheritHandles, DWORD creationFlags,
                    LPVOID environment, LPCSTR currentDirectory, STARTUPINFOA*,
                    LPPROCESS_INFORMATION processInformation)
{
    // Null and empty both succeed with an empty text; the call at the end goes back to the
    // original pointers to tell null from empty.
    auto wide = [](LPCSTR s, std::u16string* out) -> DWORD {
        if (s == nullptr || s[0] == 0) return ERROR_SUCCESS;
        return CheckedPathA(s, out);
    };
    std::u16string app, line, dir;
    DWORD err = wide(applicationName, &app);
    if (err == ERROR_SUCCESS) err = wide(commandLine, &line);
    if (err == ERROR_SUCCESS) err = wide(currentDirectory, &dir);
    if (err != ERROR_SUCCESS) {
        SetLastError(err);
        return FALSE;
    }
    // The wide call gets its own writable copy of the command line. The environment block goes on
    // as it is, since the creation flags say how it is encoded.
    return CreateProcessW(applicationName ? app.c_str() : nullptr, commandLine ? line.data() : nullptr,
                          processAttributes, threadAttributes, inheritHandles, creationFlags, environment,
                          currentDirectory ? dir.c_str() : nullptr, nullptr, processInformation);
}

// ---------------------------------------------------------------------------------------------
// Processes by id, and the list of running processes over /proc
// ---------------------------------------------------------------------------------------------

namespace {

// Empty when the link cannot be read: the process has ended, belongs to another user, or is a
// kernel thread without a program file. Callers take that as a process they may not see.
std::string ImagePathOf(DWORD pid)
{
    std::error_code ec;
    const std::filesystem::path exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
    return ec ? std::string() : exe.string();
}

// The platform root a process lives in, as its KR_PLATFORM_ROOT says (empty: the default root).
std::string RootOf(const std::string& environmentFile)
{
    std::ifstream in(environmentFile, std::ios::binary);
    const std::string key = "KR_PLATFORM_ROOT=";
    // The entries end in NULs, not newlines, hence the delimiter. The kernel shows the environment
    // as it was when the program started, without what it set later by setenv.
    for (std::string entry; std::getline(in, entry, '\0');) {
        if (entry.compare(0, key.size(), key) == 0) return entry.substr(key.size());
    }
    return std::string();
}

class SnapshotObject : public platform::kernel::KernelObject {
public:
    // Shares its kind with other search handles, so the kind alone does not prove the type.
    SnapshotObject() : KernelObject(platform::kernel::Kind::Find) {}
    std::vector<PROCESSENTRY32W> entries;
    std::size_t next = 0;
};

BOOL NextEntry(HANDLE snapshot, LPPROCESSENTRY32W entry, bool first)
{
    // A dynamic cast, so that a handle of the same kind with another object behind it is refused
    // and not misread.
    auto object = std::dynamic_pointer_cast<SnapshotObject>(platform::kernel::LookupHandle(snapshot));
    // The caller must fill in dwSize beforehand; a smaller structure would be overrun by the copy
    // below.
    if (!object || !entry || entry->dwSize < sizeof(PROCESSENTRY32W)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // The position belongs to the snapshot, so First starts over and Next goes on from wherever
    // the last call on this handle stopped.
    if (first) object->next = 0;
    if (object->next >= object->entries.size()) {
        SetLastError(ERROR_NO_MORE_FILES);
        return FALSE;
    }
    *entry = object->entries[object->next++];
    return TRUE;
}

}  // namespace

HANDLE CreateToolhelp32Snapshot(DWORD flags, DWORD)
{
    if (!(flags & TH32CS_SNAPPROCESS)) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return INVALID_HANDLE_VALUE;
    }
    auto snapshot = std::make_shared<SnapshotObject>();
    // Processes of other platform roots live in other worlds, as another user's session would.
    const char* ourRoot = std::getenv("KR_PLATFORM_ROOT");
    const std::string root = ourRoot ? ourRoot : "";
    std::error_code ec;
    // Processes come and go during the walk. One that ends between two of the steps below fails
    // the next and is left out. If /proc cannot be opened, the snapshot is simply empty.
    for (const auto& dir : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = dir.path().filename().string();
        // Only folders named by digits are processes; this also keeps stoul from throwing.
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        const DWORD pid = static_cast<DWORD>(std::stoul(name));
        if (!ProcessAlive(static_cast<pid_t>(pid))) continue;
        // The processes whose program can be read: this user's.
        const std::string image = ImagePathOf(pid);
        if (image.empty() || RootOf("/proc/" + name + "/environ") != root) continue;
        PROCESSENTRY32W entry{};
        entry.dwSize = sizeof entry;
        entry.th32ProcessID = pid;
        std::u16string file;
        if (!platform::Utf8ToUtf16(std::filesystem::path(image).filename().string(), file)) continue;
        // The entry starts zeroed and one place is left over, so the cut name is still ended by a
        // NUL.
        file.resize(std::min<std::size_t>(file.size(), MAX_PATH - 1));
        std::copy(file.begin(), file.end(), entry.szExeFile);
        snapshot->entries.push_back(entry);
    }
    return platform::kernel::InsertHandle(snapshot);
}

BOOL Process32FirstW(HANDLE snapshot, LPPROCESSENTRY32W entry)
{
    return NextEntry(snapshot, entry, true);
}

BOOL Process32NextW(HANDLE snapshot, LPPROCESSENTRY32W entry)
{
    return NextEntry(snapshot, entry, false);
}

// The access rights and the inherit flag are ignored. A zombie counts as ended and cannot be
// opened.
HANDLE OpenProcess(DWORD, BOOL, DWORD processId)
{
    if (processId == 0 || !ProcessAlive(static_cast<pid_t>(processId)) || ImagePathOf(processId).empty()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto child = std::make_shared<Child>();
    child->pid = static_cast<pid_t>(processId);
    // Without this mark the Child would try to reap a process that may not be ours. No pidfd is
    // opened for it, so waits on it poll in steps of at most 5 ms.
    child->foreign = true;
    return platform::kernel::InsertHandle(std::make_shared<ProcessObject>(Kind::Process, child));
}

BOOL QueryFullProcessImageNameW(HANDLE process, DWORD, LPWSTR name, PDWORD size)
{
    auto object = LookupProcess(process);
    if (!object || !size) return FALSE;
    std::u16string image;
    // The path is looked up now and not at the opening, so a process that has ended in the
    // meantime fails here.
    if (!platform::Utf8ToUtf16(ImagePathOf(static_cast<DWORD>(object->child().pid)), image) || image.empty()) {
        SetLastError(ERROR_GEN_FAILURE);
        return FALSE;
    }
    // The size counts characters, and one is needed for the NUL: "/usr/bin/env" has 12, so 12 is
    // refused and 13 is enough. A refusal leaves the size as the caller gave it.
    if (!name || *size <= image.size()) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    std::copy(image.begin(), image.end(), name);
    name[image.size()] = 0;
    *size = static_cast<DWORD>(image.size());
    return TRUE;
}

PLATFORM_SYSTEM_EXPORT("kernel32.dll", CreateToolhelp32Snapshot);
PLATFORM_SYSTEM_EXPORT("kernel32.dll", Process32FirstW);
PLATFORM_SYSTEM_EXPORT("kernel32.dll", Process32NextW);
