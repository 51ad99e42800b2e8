// Fixture of the manager's file commands against the local district: ann@open.test is the user
// with her default identity and a client policy served, the container's cover page installed, a
// caller window, a Manager object, and every message box answered OK with its caption recorded.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "../../../pluginlib/engine/tests/engine_fixture.h"
#include "baselib/KrBase.h"
#include "doccom/Manager.h"
#include "krpdffixtures.h"
#include "platform/com_ptr.h"
#include "platform/core_string.h"
#include "platform/core_testprocesses.h"
#include "platform/kernel.h"
#include "platform/ui.h"
#include "platform/ui_driver.h"
#include "pluginlib/KrSharedToskLib.h"
#include "server.h"

namespace managertest {

namespace fs = std::filesystem;
using platform::com::ComPtr;
using platform::ui::Match;
using platform::ui::ScriptedDriver;
using platform::ui::WindowView;

inline constexpr const char16_t* kLeafvane = u"Software\\Orvanta\\Leafvane";

// A folder of `source` seen through a bindfs mount at `at` (a FUSE file system, as an NTFS stick or
// sshfs), while it lives; `mounted` false where none can be had here (not the superuser, no FUSE).
// Its server runs in the foreground, so that it is unmounted, ended and awaited when it goes.
struct FuseFolder {
    fs::path at;
    pid_t server = -1;
    bool mounted = false;
    FuseFolder(const fs::path& source, fs::path mountPoint) : at(std::move(mountPoint))
    {
        if (::geteuid() != 0 || ::access("/dev/fuse", R_OK | W_OK) != 0 || ::access("/usr/bin/bindfs", X_OK) != 0)
            return;
        fs::create_directories(source);
        fs::create_directories(at);
        server = ::fork();
        if (server == 0) {
            ::execl("/usr/bin/bindfs", "bindfs", "-f", source.c_str(), at.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        for (int look = 0; server > 0 && look < 1000 && !mounted; ++look) {
            struct statfs sf;
            mounted = ::statfs(at.c_str(), &sf) == 0 && static_cast<unsigned long long>(sf.f_type) == 0x65735546;
            if (!mounted) ::usleep(20000);
        }
    }
    ~FuseFolder()
    {
        if (server <= 0) return;
        if (::umount2(at.c_str(), 0) != 0) ::umount2(at.c_str(), MNT_DETACH);
        ::kill(server, SIGTERM);
        while (::waitpid(server, nullptr, 0) < 0 && errno == EINTR) {}
    }
    FuseFolder(const FuseFolder&) = delete;
    FuseFolder& operator=(const FuseFolder&) = delete;
};

class ManagerDistrictTest : public enginetest::DistrictEngineTest {
protected:
    void SetUp() override
    {
        DistrictEngineTest::SetUp();
        if (HasFatalFailure()) return;
        KrBase::SetUserRegistryString(u"Software\\Orvanta\\ClientPolicy", u"url", u"https://keys.open.test/v1/policy");
        Server().UpdateDistrict(*Server().Find("open.test"), [](krdistrict::DistrictSettings& s) {
            s.policy =
                "<clientPolicy version=\"2\"><qlrTemplate>&lt;html/&gt;</qlrTemplate>"
                "<messageFooter>f</messageFooter></clientPolicy>";
        });
        store->SetDefaultEnrollment(u"ann@open.test", u"open.test");
        // The installed cover page of containers.
        const fs::path cover = fs::path(root().path()) / "cover.pdf";
        std::ofstream(cover, std::ios::binary) << krpdf::Cover();
        KrBase::SetMachineRegistryString(u"SOFTWARE\\Orvanta\\Leafvane", u"ReadMe",
                                         KrBase::WStringFromUTF8(cover.string()));
        driver_ = std::make_shared<ScriptedDriver>();
        driver_->OnUnanswered([](const std::string& what) { ADD_FAILURE() << "unanswered: " << what; });
        driver_->Rule(Match::MessageBox(), [this](const WindowView& v) {
            boxes_.push_back(v.caption);
            // A question is answered Yes.
            if (!platform::ui::PressId(v.hwnd, IDOK)) platform::ui::PressId(v.hwnd, IDYES);
        });
        platform::ui::SetDriver(driver_);
        window_ = CreateWindowExW(0, u"STATIC", u"caller", WS_OVERLAPPEDWINDOW, 0, 0, 200, 100, nullptr, nullptr,
                                  nullptr, nullptr);
        ComPtr<IManager> made;
        ASSERT_EQ(CManager::CreateInstance(nullptr, IID_IManager, reinterpret_cast<void**>(made.GetAddressOf())), S_OK);
        manager_ = made;
    }
    void TearDown() override
    {
        manager_ = nullptr;
        if (window_) DestroyWindow(window_);
        platform::ui::SetDriver(nullptr);
        Server().UpdateDistrict(*Server().Find("open.test"), [](krdistrict::DistrictSettings& s) { s.policy = ""; });
        ReleaseSharedToskLib();
        DistrictEngineTest::TearDown();
    }

    fs::path Docs() const { return fs::path(root().path()) / "docs"; }
    std::string Write(const std::string& name, const std::string& content) const
    {
        fs::create_directories(Docs());
        std::ofstream(Docs() / name, std::ios::binary) << content;
        return (Docs() / name).string();
    }
    static std::string Read(const fs::path& path)
    {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    HRESULT Protect(const std::string& path)
    {
        BSTR text = SysAllocString(KrBase::WStringFromUTF8(path).c_str());
        const HRESULT hr = manager_->CreateLeafvane(static_cast<LONGLONG>(reinterpret_cast<ULONG_PTR>(window_)), text);
        SysFreeString(text);
        return hr;
    }
    std::vector<std::string> Names() const
    {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(Docs())) names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
    // Runs the manager's peer process (doccom_manager_share_peer, whose modes it describes) with
    // `peerRoot` as its platform root; while it runs, plays the browser sign-in it asks for as
    // kSignUser. Its result lines; a peer that has not ended within `patience` is ended, a failure.
    std::vector<std::string> RunManagerPeer(const fs::path& peerRoot, const fs::path& file, const fs::path& copy,
                                            const std::string& mode,
                                            std::chrono::seconds patience = std::chrono::seconds(120))
    {
        fs::remove(peerRoot / "result");
        const fs::path peer = fs::read_symlink("/proc/self/exe").parent_path() / "doccom_manager_share_peer";
        HANDLE process =
            platform::SpawnProcess({platform::U16(peer.string()), platform::U16(peerRoot.string()),
                                    platform::U16(file.string()), platform::U16(copy.string()), platform::U16(mode)},
                                   u"");
        EXPECT_NE(process, nullptr);
        if (!process) return {};
        const auto deadline = std::chrono::steady_clock::now() + patience;
        bool signedIn = mode != "signin" && mode != "office";
        DWORD waited = WAIT_TIMEOUT;
        while (waited == WAIT_TIMEOUT && std::chrono::steady_clock::now() < deadline) {
            if (!signedIn && fs::exists(peerRoot / "signin-url")) {
                const std::string answer = SignIn(Read(peerRoot / "signin-url"), kSignUser, kSignPassword);
                std::ofstream(peerRoot / "signin-answer.part", std::ios::binary) << answer;
                fs::rename(peerRoot / "signin-answer.part", peerRoot / "signin-answer");
                signedIn = true;
            }
            // The peer may send this thread's windows a message and wait for the answer.
            MSG msg;
            while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
            waited = WaitForSingleObject(process, 20);
        }
        if (waited != WAIT_OBJECT_0) {
            ADD_FAILURE() << peerRoot << ": the peer process did not end";
            TerminateProcess(process, 1);
            WaitForSingleObject(process, INFINITE);
        }
        CloseHandle(process);
        EXPECT_TRUE(signedIn) << peerRoot << ": the peer never asked for the sign-in";
        std::vector<std::string> lines;
        std::ifstream result(peerRoot / "result");
        for (std::string line; std::getline(result, line);) lines.push_back(line);
        return lines;
    }

    // What a program run in a platform root of its own did: its exit code and what it printed.
    struct ProgramRun {
        int code = -1;
        std::string out;
    };
    // Runs `argv` through env (so that it may begin with NAME=value settings) with `settings` set
    // for it only; its output (with its errors when `withErrors`) goes to `dir`/out, so nothing waits
    // on a pipe it may keep open. Ended, and a failure, when it has not ended within `seconds`.
    static ProgramRun RunProgramIn(const fs::path& dir, const std::vector<std::string>& settings,
                                   const std::vector<std::string>& argv, int seconds, bool withErrors)
    {
        const std::u16string redirect = withErrors ? u" >\"$out\" 2>&1" : u" >\"$out\"";
        std::vector<std::u16string> line = {u"/bin/sh", u"-c", u"out=$1; shift; exec /usr/bin/env \"$@\"" + redirect,
                                            u"sh", platform::U16((dir / "out").string())};
        for (const std::string& v : settings) line.push_back(platform::U16(v));
        for (const std::string& a : argv) line.push_back(platform::U16(a));
        ProgramRun result;
        HANDLE process = platform::SpawnProcess(line, u"");
        if (!process) return result;
        if (WaitForSingleObject(process, static_cast<DWORD>(seconds) * 1000) != WAIT_OBJECT_0) {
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
    // The background agent that a run in `dir`'s platform root may have started goes with the test,
    // and so does every other process still running there before `dir` goes. The agent is asked to
    // stop first, as a person would (its stop hands the .pdf association back through the shell,
    // which is only journaled here); one that has not made its stop event yet, or is still ending,
    // ends with the rest.
    static void StopAgentIn(const fs::path& dir, const std::vector<std::string>& settings)
    {
        const std::string agent = (fs::read_symlink("/proc/self/exe").parent_path() / "KrAgent").string();
        RunProgramIn(dir, settings, {"KR_LAUNCH_JOURNAL=shell", agent, "stop"}, 60, false);
        platform::testing::EndProcessesOfRoot(dir);
    }

    std::shared_ptr<ScriptedDriver> driver_;
    std::vector<std::u16string> boxes_;
    HWND window_ = nullptr;
    ComPtr<IManager> manager_;
};

}  // namespace managertest
