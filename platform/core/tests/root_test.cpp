#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/core.h"
#include "platform/core_testroot_gtest.h"

namespace {

// While set, the user database has no entry for anyone, as for a user known only by number.
std::atomic<bool> g_noUserEntry{false};

}  // namespace

// Stands in front of the C library's getpwuid_r, so that a test can play a user with no entry.
extern "C" __attribute__((visibility("default"))) int getpwuid_r(uid_t uid, passwd* entry, char* buffer, size_t size,
                                                                 passwd** found)
{
    using Real = int (*)(uid_t, passwd*, char*, size_t, passwd**);
    static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "getpwuid_r"));
    if (g_noUserEntry) {
        *found = nullptr;
        return 0;
    }
    return real(uid, entry, buffer, size, found);
}

namespace fs = std::filesystem;

namespace {

class Root : public platform::testing::PlatformRootTest {};

TEST_F(Root, AreasLiveUnderTheRootAndArePrivate)
{
    fs::path config, data;
    ASSERT_EQ(platform::GetPlatformFolder(platform::PlatformArea::Config, &config), static_cast<DWORD>(ERROR_SUCCESS));
    ASSERT_EQ(platform::GetPlatformFolder(platform::PlatformArea::Data, &data), static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_EQ(config, root().path() / "config");
    EXPECT_EQ(data, root().path() / "data");
    struct stat st {};
    ASSERT_EQ(stat(config.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(Root, RootWithDotPartsOrRelativeIsRefused)
{
    // The dotted root lies inside this test's own folder, so nothing else on the machine can
    // make the "was it created?" check pass or fail.
    const std::string dotted = root().path().string() + "/./x";
    for (const std::string& bad : {std::string("relative/root"), std::string("/tmp/../etc"), dotted}) {
        setenv("KR_PLATFORM_ROOT", bad.c_str(), 1);
        fs::path out = "unchanged";
        EXPECT_EQ(platform::GetPlatformFolder(platform::PlatformArea::Config, &out),
                  static_cast<DWORD>(ERROR_BAD_PATHNAME))
            << bad;
        EXPECT_EQ(out, "unchanged");
    }
    EXPECT_FALSE(fs::exists(root().path() / "x"));
}

// Sets the environment variables named, unsets the others of the list, and puts all back after.
class Environment {
public:
    explicit Environment(std::vector<std::pair<const char*, const char*>> values)
    {
        for (const auto& [name, value] : values) {
            const char* was = std::getenv(name);
            saved_.emplace_back(name, was ? std::optional<std::string>(was) : std::nullopt);
            if (value) {
                ::setenv(name, value, 1);
            } else {
                ::unsetenv(name);
            }
        }
    }
    ~Environment()
    {
        for (const auto& [name, value] : saved_) {
            if (value) {
                ::setenv(name.c_str(), value->c_str(), 1);
            } else {
                ::unsetenv(name.c_str());
            }
        }
    }
    Environment(const Environment&) = delete;
    Environment& operator=(const Environment&) = delete;

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// With no root named, no XDG folder named and no home told (HOME unset, empty or relative, and no
// entry in the user database), no area has a folder: none is ever put in a shared folder such as
// /tmp, where another account could make it first. A home told either way, or the area's XDG
// variable, gives one.
TEST(RootWithoutHome, IsRefusedNeverTakenFromASharedFolder)
{
    const platform::testing::ScopedPlatformRoot scratch;
    const std::string home = (scratch.path() / "home").string();
    const std::string state = (scratch.path() / "xdg-state").string();
    const char* kXdg[] = {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"};
    const platform::PlatformArea kAreas[] = {platform::PlatformArea::Config, platform::PlatformArea::Data,
                                             platform::PlatformArea::State, platform::PlatformArea::Cache,
                                             platform::PlatformArea::Runtime};
    for (const char* told : {static_cast<const char*>(nullptr), "", "relative/home"}) {
        SCOPED_TRACE(told ? told : "HOME unset");
        std::vector<std::pair<const char*, const char*>> values = {{"KR_PLATFORM_ROOT", nullptr}, {"HOME", told}};
        for (const char* name : kXdg) values.emplace_back(name, nullptr);
        const Environment environment(values);
        g_noUserEntry = true;
        for (const platform::PlatformArea area : kAreas) {
            fs::path out = "unchanged";
            EXPECT_EQ(platform::GetPlatformFolder(area, &out), static_cast<DWORD>(ERROR_ENVVAR_NOT_FOUND))
                << static_cast<int>(area);
            EXPECT_EQ(out, "unchanged");
        }
        fs::path root = "unchanged";
        EXPECT_EQ(platform::GetPlatformRoot(&root), static_cast<DWORD>(ERROR_ENVVAR_NOT_FOUND));
        EXPECT_EQ(root, "unchanged");

        // The area's own variable needs no home.
        {
            const Environment named(
                std::vector<std::pair<const char*, const char*>>{{"XDG_STATE_HOME", state.c_str()}});
            fs::path out;
            EXPECT_EQ(platform::GetPlatformFolder(platform::PlatformArea::State, &out),
                      static_cast<DWORD>(ERROR_SUCCESS));
            EXPECT_EQ(out, fs::path(state) / "kr-platform");
        }
        g_noUserEntry = false;
    }
    // A home told by HOME.
    const Environment environment({{"KR_PLATFORM_ROOT", nullptr}, {"HOME", home.c_str()}, {"XDG_CACHE_HOME", nullptr}});
    g_noUserEntry = true;
    fs::path cache;
    EXPECT_EQ(platform::GetPlatformFolder(platform::PlatformArea::Cache, &cache), static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_EQ(cache, fs::path(home) / ".cache" / "kr-platform");
    g_noUserEntry = false;
}

// What a program is told at its start when a folder of the platform's cannot be had: why, in words,
// naming the folder or what should have named it; the first area that fails (state first).
TEST(RootWithoutHome, TheReasonSaysWhyInWords)
{
    const platform::testing::ScopedPlatformRoot scratch;
    const fs::path file = scratch.path() / "a-file";
    {
        std::ofstream(file) << "not a folder";
    }
    const std::string xdgState = (scratch.path() / "xdg-state").string();
    const std::string uid = std::to_string(::getuid());
    const std::string noHome =
        "the user has no home folder (HOME is not set, and the user database has no entry "
        "for the user id " +
        uid + ")";
    struct Case {
        const char* what;
        std::vector<std::pair<const char*, const char*>> environment;
        DWORD error;
        std::string reason;
    } cases[] = {
        {"no home",
         {},
         ERROR_ENVVAR_NOT_FOUND,
         "There is no folder for the platform's state: " + noHome +
             ", and XDG_STATE_HOME does not name a folder in its place."},
        {"a relative home",
         {{"HOME", "relative/home"}},
         ERROR_ENVVAR_NOT_FOUND,
         "There is no folder for the platform's state: the user has no home folder (HOME (\"relative/home\") is "
         "not an absolute path, and the user database has no entry for the user id " +
             uid + "), and XDG_STATE_HOME does not name a folder in its place."},
        {"the state named, no home",
         {{"XDG_STATE_HOME", xdgState.c_str()}},
         ERROR_ENVVAR_NOT_FOUND,
         "There is no folder for the platform's settings: " + noHome +
             ", and XDG_CONFIG_HOME does not name a folder in its place."},
        {"a home that is a file",
         {{"HOME", file.c_str()}},
         ERROR_PATH_NOT_FOUND,
         "The folder for the platform's state, " + (file / ".local/state/kr-platform").string() + ", cannot be made: " +
             (file / ".local").string() + " cannot be made in " + file.string() + " (Not a directory)."},
        {"a relative root",
         {{"KR_PLATFORM_ROOT", "relative/root"}},
         ERROR_BAD_PATHNAME,
         "There is no folder for the platform's state: KR_PLATFORM_ROOT (\"relative/root\") is not an absolute "
         "path free of \".\" and \"..\" parts."},
        {"a root", {{"KR_PLATFORM_ROOT", scratch.path().c_str()}}, ERROR_SUCCESS, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::pair<const char*, const char*>> values = {
            {"KR_PLATFORM_ROOT", nullptr}, {"HOME", nullptr},           {"XDG_CONFIG_HOME", nullptr},
            {"XDG_DATA_HOME", nullptr},    {"XDG_STATE_HOME", nullptr}, {"XDG_CACHE_HOME", nullptr},
            {"XDG_RUNTIME_DIR", nullptr}};
        const Environment cleared(values);
        const Environment environment(c.environment);
        g_noUserEntry = true;
        std::u16string reason = u"unchanged";
        EXPECT_EQ(platform::CheckPlatformFolders(&reason), c.error);
        g_noUserEntry = false;
        EXPECT_EQ(platform::U8(reason), c.reason);
    }
}

TEST(RootFixture, RestoresTheVariableAndRemovesTheFolder)
{
    setenv("KR_PLATFORM_ROOT", "/previous/root", 1);
    fs::path made;
    {
        platform::testing::ScopedPlatformRoot scoped;
        made = scoped.path();
        EXPECT_EQ(std::string(std::getenv("KR_PLATFORM_ROOT")), made.string());
        fs::path state;
        ASSERT_EQ(platform::GetPlatformFolder(platform::PlatformArea::State, &state),
                  static_cast<DWORD>(ERROR_SUCCESS));
    }
    EXPECT_FALSE(fs::exists(made));
    EXPECT_EQ(std::string(std::getenv("KR_PLATFORM_ROOT")), "/previous/root");
    unsetenv("KR_PLATFORM_ROOT");
}

// The test below as played by a test process of its own (the same test program, run again): makes
// a root, mounts there where it may (a FUSE pass-through served by bindfs, as the file manager's
// tests mount one, and a tmpfs), starts a process of the root that goes on by itself, as a
// program's agent does, reports them to `report` and waits to be killed.
[[noreturn]] void HoldARootUntilKilled(const fs::path& report)
{
    platform::testing::ScopedPlatformRoot root;
    const fs::path here = root.path();
    pid_t server = -1;
    if (::geteuid() == 0) {
        fs::create_directories(here / "small");
        ::mount("tmpfs", (here / "small").c_str(), "tmpfs", 0, "size=1m");
        if (::access("/usr/bin/bindfs", X_OK) == 0 && ::access("/dev/fuse", R_OK | W_OK) == 0) {
            fs::create_directories(here / "source");
            fs::create_directories(here / "fuse");
            std::string source = (here / "source").string(), mnt = (here / "fuse").string();
            char bindfs[] = "/usr/bin/bindfs", foreground[] = "-f";
            char* argv[] = {bindfs, foreground, source.data(), mnt.data(), nullptr};
            if (::posix_spawn(&server, bindfs, nullptr, nullptr, argv, environ) != 0) server = -1;
            for (int look = 0; server > 0 && look < 500 && platform::testing::MountsBelow(mnt).empty(); ++look)
                ::usleep(20000);
        }
    }
    const fs::path lastingFile = here / "lasting";
    std::string script = "sleep 600 </dev/null >/dev/null 2>&1 & echo $! >\"$0\"", named = lastingFile.string();
    char sh[] = "/bin/sh", dashC[] = "-c";
    char* argv[] = {sh, dashC, script.data(), named.data(), nullptr};
    pid_t starter = -1;
    if (::posix_spawn(&starter, sh, nullptr, nullptr, argv, environ) == 0) ::waitpid(starter, nullptr, 0);
    std::ifstream(lastingFile) >> script;
    std::ofstream(report.string() + ".part") << here.string() << "\n" << server << "\n" << script << "\n";
    fs::rename(report.string() + ".part", report);
    for (;;) ::pause();
}

// A test process killed outright (as CTest kills one at its time limit: it and its children, the
// FUSE server among them, with no signal it could act on) leaves its root with a FUSE mount whose
// server is gone, another mount and a process of the root that went on by itself; the next root
// any test makes undoes all of it first, however TMPDIR names the temporary folder: as it is, with
// a trailing slash, or through a symbolic link (the list of mounts names what is mounted by its
// resolved path).
TEST(RootFixture, WhatAKilledTestLeftIsUndoneByTheNextRoot)
{
    if (const char* report = std::getenv("KR_ROOT_TEST_HOLDER")) HoldARootUntilKilled(report);
    enum class Spelling { AsItIs, TrailingSlash, Link };
    for (const Spelling spelling : {Spelling::AsItIs, Spelling::TrailingSlash, Spelling::Link}) {
        SCOPED_TRACE(spelling == Spelling::AsItIs          ? "TMPDIR as it is"
                     : spelling == Spelling::TrailingSlash ? "TMPDIR ending in a slash"
                                                           : "TMPDIR through a symbolic link");
        // The row's temporary folder is one of its own, inside a root that is undone after it
        // whatever happens; a record of it is swept only by roots made with it.
        const platform::testing::ScopedPlatformRoot scratch;
        const fs::path own = scratch.path() / "tmp";
        fs::create_directories(own);
        std::string tmpdir;
        if (spelling == Spelling::TrailingSlash) tmpdir = own.string() + "/";
        if (spelling == Spelling::Link) {
            fs::create_directory_symlink(own, scratch.path() / "linked");
            tmpdir = (scratch.path() / "linked").string();
        }
        const Environment environment(spelling == Spelling::AsItIs ? std::vector<std::pair<const char*, const char*>>{}
                                                                   : std::vector<std::pair<const char*, const char*>>{
                                                                         {"TMPDIR", tmpdir.c_str()}});
        fs::path left;
        pid_t server = -1, lasting = -1;
        {
            const fs::path report = scratch.path() / "report";
            std::string self = fs::read_symlink("/proc/self/exe").string(),
                        filter = "--gtest_filter=RootFixture.WhatAKilledTestLeftIsUndoneByTheNextRoot",
                        setting = "KR_ROOT_TEST_HOLDER=" + report.string();
            std::vector<char*> env;
            for (char** e = environ; *e; ++e) env.push_back(*e);
            env.push_back(setting.data());
            env.push_back(nullptr);
            char* argv[] = {self.data(), filter.data(), nullptr};
            posix_spawn_file_actions_t quiet;
            posix_spawn_file_actions_init(&quiet);
            posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
            pid_t holder = -1;
            ASSERT_EQ(::posix_spawn(&holder, self.c_str(), &quiet, nullptr, argv, env.data()), 0);
            posix_spawn_file_actions_destroy(&quiet);
            for (int look = 0; look < 6000 && !fs::exists(report) && ::waitpid(holder, nullptr, WNOHANG) == 0; ++look)
                ::usleep(10000);
            std::string root;
            std::ifstream(report) >> root >> server >> lasting;
            ::kill(holder, SIGKILL);
            if (server > 0) ::kill(server, SIGKILL);
            ::waitpid(holder, nullptr, 0);
            ASSERT_FALSE(root.empty()) << "the holder never reported";
            // Looked at where it is, however it was named.
            left = fs::canonical(fs::path(root).parent_path()) / fs::path(root).filename();
        }
        if (spelling != Spelling::AsItIs) {
            ASSERT_EQ(left.parent_path(), fs::canonical(own));
        }
        const int lastingHandle = static_cast<int>(::syscall(SYS_pidfd_open, lasting, 0));
        ASSERT_GE(lastingHandle, 0) << "the process of the root ended with its starter";
        if (::geteuid() == 0) {
            EXPECT_FALSE(platform::testing::MountsBelow(left).empty()) << "nothing was left mounted";
        }

        {
            const platform::testing::ScopedPlatformRoot next;
        }
        // A test of another program that made a root meanwhile may be the one undoing it (a record
        // is undone by one sweep at a time): it is given the time that takes.
        for (int look = 0; look < 3000 && (!platform::testing::MountsBelow(left).empty() || fs::exists(left)); ++look)
            ::usleep(10000);
        EXPECT_EQ(platform::testing::MountsBelow(left), std::vector<std::string>{});
        EXPECT_FALSE(fs::exists(left));
        pollfd ended{lastingHandle, POLLIN, 0};
        EXPECT_EQ(::poll(&ended, 1, 0), 1) << "the process of the root still runs";
        std::error_code ec;
        // The row's own records (the machine's folder holds those of every test running).
        if (spelling != Spelling::AsItIs) {
            EXPECT_TRUE(fs::is_empty(platform::testing::leftovers::Folder(), ec)) << "a record stays";
        }

        ::syscall(SYS_pidfd_send_signal, lastingHandle, SIGKILL, nullptr, 0);
        ::close(lastingHandle);
        platform::testing::DetachMountsBelow(left);
        fs::remove_all(left, ec);
    }
}

TEST(JoinUnderRoot, AcceptsPlainPartsAndRefusesEscapes)
{
    struct Case {
        std::u16string relative;
        DWORD error;
        const char* expected;
    } cases[] = {
        {u"a/b.txt", ERROR_SUCCESS, "/r/a/b.txt"},
        {u"a\\b", ERROR_SUCCESS, "/r/a/b"},
        {u"a/", ERROR_SUCCESS, "/r/a"},
        {u"..", ERROR_BAD_PATHNAME, nullptr},
        {u"a/../../etc", ERROR_BAD_PATHNAME, nullptr},
        {u"a\\..\\b", ERROR_BAD_PATHNAME, nullptr},
        {u"./a", ERROR_BAD_PATHNAME, nullptr},
        {u"/etc/passwd", ERROR_BAD_PATHNAME, nullptr},
        {u"a//b", ERROR_BAD_PATHNAME, nullptr},
        {u"", ERROR_BAD_PATHNAME, nullptr},
        {std::u16string(u"a\0b", 3), ERROR_BAD_PATHNAME, nullptr},
        {std::u16string(1, char16_t(0xDC00)), ERROR_NO_UNICODE_TRANSLATION, nullptr},
    };
    for (const auto& c : cases) {
        fs::path out = "unchanged";
        EXPECT_EQ(platform::JoinUnderRoot("/r", std::u16string_view(c.relative), &out), c.error)
            << platform::U8(c.relative);
        EXPECT_EQ(out, c.expected ? fs::path(c.expected) : fs::path("unchanged"));
    }
    fs::path out;
    EXPECT_EQ(platform::JoinUnderRoot("/r", std::string_view("x/\xC3\xA9"), &out), static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_EQ(platform::JoinUnderRoot("/r", std::string_view("x/\xC3"), &out),
              static_cast<DWORD>(ERROR_NO_UNICODE_TRANSLATION));
}

}  // namespace
