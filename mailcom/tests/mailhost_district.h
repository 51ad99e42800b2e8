// What the end-to-end tests of mail hosts share: the sign-in district's two people, the client
// policy with the reader and message-body templates, a server registered in the test's platform
// root as its installer would, and bob's host (mailcom_mailhost_peer) run as a process of its own.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "baselib/KrBase.h"
#include "district.h"
#include "mailhost_exchange.h"
#include "platform/kernel.h"
#include "server.h"

namespace mailhost {

inline constexpr char kPolicyAddress[] = "https://keys.open.test/v1/policy";

inline std::filesystem::path BesideTests(const char* name)
{
    return std::filesystem::read_symlink("/proc/self/exe").parent_path() / name;
}

// alice and bob sign in at sign.test, whose people read browser-readable pages of `qlnVersion`;
// open.test serves the client policy: the page and message-body templates, then `more`.
inline void ServeDistricts(krdistrict::Server& server, int qlnVersion, const std::string& more)
{
    server.UpdateDistrict(*server.Find("sign.test"), [qlnVersion](krdistrict::DistrictSettings& s) {
        s.users["alice@sign.test"] = krdistrict::HashPassword("alice-pass");
        s.users["bob@sign.test"] = krdistrict::HashPassword("bob-pass");
        s.qlnLocation = "https://qln.sign.test/read";
        s.qlnVersion = qlnVersion;
    });
    server.UpdateDistrict(*server.Find("open.test"), [&more](krdistrict::DistrictSettings& s) {
        s.policy = std::string("<clientPolicy version=\"2\"><qlrTemplate>&lt;html/&gt;</qlrTemplate>") +
                   "<qlr2Template>" + krdistrict::XmlEscape(krdistrict::TestQln2Template()) +
                   "</qlr2Template><msgBodyTemplate>" + krdistrict::XmlEscape(krdistrict::TestMessageBodyTemplate()) +
                   "</msgBodyTemplate>" + more + "</clientPolicy>";
    });
}

// The library beside the test programs registers itself in the current platform root.
inline ::testing::AssertionResult RegisterServer(const char* name)
{
    HMODULE library = LoadLibraryW(KrBase::WStringFromUTF8(BesideTests(name).string()).c_str());
    if (!library) return ::testing::AssertionFailure() << name << " does not load";
    auto registerServer = reinterpret_cast<HRESULT (*)()>(GetProcAddress(library, "DllRegisterServer"));
    const HRESULT hr = registerServer ? registerServer() : E_NOINTERFACE;
    FreeLibrary(library);
    if (hr != S_OK) return ::testing::AssertionFailure() << name << " does not register: " << std::hex << hr;
    return ::testing::AssertionSuccess();
}

// The attachment alice sends: 70000 bytes that are no text.
inline std::string Figures()
{
    std::string bytes;
    for (int i = 0; i < 70000; ++i) bytes += static_cast<char>((i * 37) ^ (i >> 5));
    return bytes;
}

// What bob's host shows of alice's message: her two attachments ("figures.csv" of Figures() and an
// empty "empty.txt") byte for byte, signed by alice, with no question left unanswered.
inline void ExpectAlicesAttachmentsShown(std::map<std::string, std::vector<std::string>>& report,
                                         const std::filesystem::path& exchange)
{
    EXPECT_EQ(report["shown-attachments"], std::vector<std::string>{"2"});
    EXPECT_EQ(ReadFile(exchange / "shown-0-name"), "figures.csv");
    EXPECT_TRUE(ReadFile(exchange / "shown-0") == Figures());
    EXPECT_EQ(ReadFile(exchange / "shown-1-name"), "empty.txt");
    EXPECT_EQ(ReadFile(exchange / "shown-1"), "");
    EXPECT_EQ(report["signer"], std::vector<std::string>{"alice@sign.test"});
    EXPECT_EQ(report["signature-code"], std::vector<std::string>{"1"});
    EXPECT_EQ(report.count("unanswered"), 0u) << report["unanswered"][0];
}

// Bob's host in a platform root of its own over the exchange folder (and a message file when
// given); ended with the test if it still runs.
class BobsHost {
public:
    BobsHost(std::filesystem::path root, std::filesystem::path exchange)
        : root_(std::move(root)), exchange_(std::move(exchange))
    {
        std::filesystem::create_directories(root_);
        std::filesystem::create_directories(exchange_);
    }
    ~BobsHost()
    {
        if (!process_) return;
        TerminateProcess(process_, 9);
        WaitForSingleObject(process_, INFINITE);
        CloseHandle(process_);
    }
    BobsHost(const BobsHost&) = delete;
    BobsHost& operator=(const BobsHost&) = delete;

    const std::filesystem::path& Exchange() const { return exchange_; }

    void Start(const std::filesystem::path& messageFile = {})
    {
        const std::filesystem::path program = BesideTests("mailcom_mailhost_peer");
        ASSERT_TRUE(std::filesystem::exists(program)) << program;
        std::vector<std::u16string> argv = {
            KrBase::WStringFromUTF8(program.string()), KrBase::WStringFromUTF8(root_.string()),
            KrBase::WStringFromUTF8(exchange_.string()), KrBase::WStringFromUTF8(BesideTests("KrCOM2.so").string()),
            KrBase::WStringFromUTF8(kPolicyAddress)};
        if (!messageFile.empty()) argv.push_back(KrBase::WStringFromUTF8(messageFile.string()));
        process_ = platform::SpawnProcess(argv, u"");
        ASSERT_NE(process_, nullptr);
    }

    // Another host program beside the tests, with the root, the exchange folder and `args`.
    void StartProgram(const char* name, const std::vector<std::u16string>& args)
    {
        const std::filesystem::path program = BesideTests(name);
        ASSERT_TRUE(std::filesystem::exists(program)) << program;
        std::vector<std::u16string> argv = {KrBase::WStringFromUTF8(program.string()),
                                            KrBase::WStringFromUTF8(root_.string()),
                                            KrBase::WStringFromUTF8(exchange_.string())};
        argv.insert(argv.end(), args.begin(), args.end());
        process_ = platform::SpawnProcess(argv, u"");
        ASSERT_NE(process_, nullptr);
    }

    // Waits for a file of the exchange folder while the host runs; false when it ended first.
    bool AwaitFile(const char* name)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
        while (std::chrono::steady_clock::now() < deadline) {
            if (std::filesystem::exists(exchange_ / name)) return true;
            if (WaitForSingleObject(process_, 20) == WAIT_OBJECT_0) return std::filesystem::exists(exchange_ / name);
        }
        return false;
    }

    // The host's report once it ended with 0: each key with its values in the order written. A
    // host that does not end is left to the destructor, which ends it.
    std::map<std::string, std::vector<std::string>> Finish()
    {
        const bool ended = WaitForSingleObject(process_, 300000) == WAIT_OBJECT_0;
        EXPECT_TRUE(ended) << "bob's host did not end";
        if (!ended) return {};
        DWORD code = 99;
        GetExitCodeProcess(process_, &code);
        EXPECT_EQ(code, 0u);
        CloseHandle(process_);
        process_ = nullptr;
        std::map<std::string, std::vector<std::string>> report;
        std::istringstream lines(ReadFile(exchange_ / "report"));
        for (std::string line; std::getline(lines, line);) {
            const auto equals = line.find('=');
            if (equals != std::string::npos) report[line.substr(0, equals)].push_back(line.substr(equals + 1));
        }
        return report;
    }

private:
    std::filesystem::path root_, exchange_;
    HANDLE process_ = nullptr;
};

}  // namespace mailhost
