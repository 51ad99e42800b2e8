// The mail server end to end as two mail hosts meet it. Alice's host (this process) registers the
// server in a fresh platform root, creates her session through CoCreateInstance, signs her in
// through the browser and sends a protected message to bob and carol. Bob's host is a process of
// its own with a root of its own (mailcom_mailhost_peer): it opens the message, is asked to sign
// in, and opens it again once the token document the browser brought back is stored.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "../../pluginlib/tosk/tests/district_fixture.h"
#include "baselib/KrBase.h"
#include "crypt/tests/host_messages.h"
#include "district.h"
#include "mailcom/KrCOM2Lib.h"
#include "mailhost_district.h"
#include "mailhost_exchange.h"
#include "platform/kernel.h"
#include "platform/logging.h"
#include "platform/ui_driver.h"
#include "protocol.h"
#include "server.h"
#include "session_fixture.h"

namespace sessiontest {
namespace {

using mailhost::BesideTests;
using mailhost::Figures;
using mailhost::kPolicyAddress;
using mailhost::ReadFile;
using mailhost::WriteFile;
using platform::com::Bstr;
using platform::com::ComPtr;

constexpr char kFooter[] = "Sent through the test district.";
constexpr char16_t kBody[] = u"Bob, the figures for March are attached.";

UINT g_refreshMessage = 0;
int g_refreshes = 0;

LRESULT CALLBACK HostWindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message != 0 && message == g_refreshMessage) ++g_refreshes;
    return DefWindowProcW(hwnd, message, wParam, lParam);
}

class MailHostTest : public tosktest::ToskDistrictTest {
protected:
    static void SetUpTestSuite()
    {
        ToskDistrictTest::SetUpTestSuite();
        // Its people read browser-readable pages of version 3; the client policy both hosts download
        // has a footer.
        mailhost::ServeDistricts(DistrictServer(), 3, std::string("<messageFooter>") + kFooter + "</messageFooter>");
    }

    void SetUp() override
    {
        ToskDistrictTest::SetUp();
        // Installed as a host installs it: the server registers itself in this root.
        ASSERT_TRUE(mailhost::RegisterServer("KrCOM2.so"));
        KrBase::SetUserRegistryString(u"Software\\Orvanta\\ClientPolicy", u"url",
                                      KrBase::WStringFromUTF8(kPolicyAddress));
        platform::SetLaunchJournalMode(platform::LaunchJournalMode::All);
        driver = std::make_shared<platform::ui::ScriptedDriver>();
        platform::ui::SetDriver(driver);

        g_refreshMessage = RegisterWindowMessageW(u"{0F7E473A-CAA9-4208-AE2B-7ACCF0AD7A56}");
        g_refreshes = 0;
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof wc;
        wc.lpfnWndProc = &HostWindowProc;
        wc.lpszClassName = u"MailHostWindow";
        RegisterClassExW(&wc);
        window = CreateWindowExW(0, u"MailHostWindow", u"Inbox", WS_OVERLAPPEDWINDOW, 0, 0, 10, 10, nullptr, nullptr,
                                 nullptr, nullptr);
        ASSERT_NE(window, nullptr);

        std::string bob = (fs::temp_directory_path() / "kr-bobs-host-XXXXXX").string();
        ASSERT_NE(mkdtemp(bob.data()), nullptr);
        bobsRoot = bob;
        exchange = root().path() / "exchange";
        bobsHost = std::make_unique<mailhost::BobsHost>(bobsRoot, exchange);
    }

    void TearDown() override
    {
        bobsHost.reset();
        if (window) DestroyWindow(window);
        platform::ui::ResetDriver();
        driver.reset();
        platform::ClearLaunchJournalModeSetting();
        CoFreeUnusedLibraries();
        std::error_code ec;
        if (!bobsRoot.empty()) {
            // What bob's host started there (his background agent, say) goes before his root does.
            platform::testing::EndProcessesOfRoot(bobsRoot);
            fs::remove_all(bobsRoot, ec);
        }
        ToskDistrictTest::TearDown();
    }

    // Key-store broadcasts the host window received since the last call.
    int Refreshes()
    {
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
        return std::exchange(g_refreshes, 0);
    }

    LONGLONG Window() const { return static_cast<LONGLONG>(reinterpret_cast<ULONG_PTR>(window)); }

    static ComPtr<ITemporaryMessage> NewTemporary()
    {
        ComPtr<ITemporaryMessage> message;
        EXPECT_EQ(CoCreateInstance(CLSID_TemporaryMessage, nullptr, CLSCTX_INPROC_SERVER, IID_ITemporaryMessage,
                                   reinterpret_cast<void**>(&message)),
                  S_OK);
        return message;
    }

    std::shared_ptr<platform::ui::ScriptedDriver> driver;
    HWND window = nullptr;
    fs::path bobsRoot, exchange;
    std::unique_ptr<mailhost::BobsHost> bobsHost;
};

TEST_F(MailHostTest, AliceSendsToBobWhoseHostOpensTheMessageOnceHeSignedIn)
{
    // Alice's session, created as a host creates it.
    ComPtr<IPlugin> plugin;
    ASSERT_EQ(
        CoCreateInstance(CLSID_Plugin, nullptr, CLSCTX_INPROC_SERVER, IID_IPlugin, reinterpret_cast<void**>(&plugin)),
        S_OK);
    Bstr component(u"ZIVEV/4.6.3.1");
    ASSERT_EQ(plugin->put_ComponentID(component.Get()), S_OK);
    ComPtr<IUnknown> logging;
    ASSERT_EQ(CoCreateInstance(CLSID_KrLogging, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                               reinterpret_cast<void**>(&logging)),
              S_OK);
    ASSERT_EQ(plugin->SetupKrLogging(logging.Get()), S_OK);
    ASSERT_EQ(plugin->BeginSession(Window()), S_OK);

    // Her enrolment waits for the browser; the token document it brings back completes it.
    Bstr alice(u"alice@sign.test"), caption(u"Orvanta Encryption");
    BSTR url = nullptr;
    tagEnrollmentResult enrolled = ENROLL_RESULT_INVALID;
    ASSERT_EQ(plugin->EnrollUserIdentity(alice.Get(), Window(), caption.Get(), 0, 0, &url, &enrolled), S_OK);
    ASSERT_EQ(enrolled, ENROLL_RESULT_PENDING_AUTH);
    const std::string token = SignInAt(DistrictServer(), Take(url), "alice@sign.test", "alice-pass");
    Bstr document(KrBase::WStringFromUTF8(token).c_str());
    BSTR identity = nullptr;
    LONG stored = 0;
    ASSERT_EQ(plugin->StoreAuthToken(document.Get(), &identity, &stored), S_OK);
    ASSERT_EQ(stored, 1);
    EXPECT_EQ(Take(identity), "alice@sign.test");
    Refreshes();

    // The send: the host's own message, the server's default prompt object.
    ComPtr<IMessageEncryptor> encryptor;
    ASSERT_EQ(plugin->get_MessageEncryptor(&encryptor), S_OK);
    ComPtr<comcrypt::HostComposedMessage> composed;
    ASSERT_EQ(comcrypt::HostComposedMessage::CreateInstance(nullptr, IID_IComposedMessage,
                                                            reinterpret_cast<void**>(&composed)),
              S_OK);
    composed->sender = u"alice@sign.test";
    composed->subject = u"March";
    composed->to = {u"bob@sign.test"};
    composed->cc = {u"carol@sign.test"};
    composed->body = kBody;
    composed->attachments = {{u"figures.csv", Figures()}, {u"empty.txt", ""}};
    ComPtr<ITemporaryMessage> sent = NewTemporary();
    tagEncryptionResult result = ENCRYPT_RESULT_INVALID;
    ASSERT_EQ(encryptor->get_EncryptionResult(Window(), static_cast<IComposedMessage*>(composed.Get()), sent.Get(), 0,
                                              &result),
              S_OK);
    ASSERT_EQ(result, ENCRYPT_RESULT_SAVE_ENCRYPTED_MESSAGE_AND_SEND);
    EXPECT_EQ(Refreshes(), 1);
    EXPECT_TRUE(driver->Unanswered().empty()) << driver->Unanswered().front();

    // The overlay body and the one page attachment are what the host sends.
    BSTR format = nullptr, original = nullptr, overlay = nullptr;
    LONG codePage = 0;
    ASSERT_EQ(sent->get_Body(&format, &original, &codePage, &overlay), S_OK);
    EXPECT_EQ(Take(format), "text/html");
    SysFreeString(original);
    const std::string body = Take(overlay);
    EXPECT_EQ(body.find(KrBase::UTF8StringFromW(kBody)), std::string::npos);
    LONG count = 0;
    ASSERT_EQ(sent->get_AttachmentCount(&count), S_OK);
    ASSERT_EQ(count, 1);
    LONG id = 0;
    BSTR name = nullptr;
    ComPtr<IUnknown> unknown;
    ASSERT_EQ(sent->get_AttachmentItem(0, &id, &name, &unknown), S_OK);
    EXPECT_EQ(Take(name), "message_qln.html");
    ComPtr<IStream> page;
    ASSERT_EQ(unknown->QueryInterface(IID_IStream, reinterpret_cast<void**>(&page)), S_OK);
    WriteFile(exchange / "sender", "alice@sign.test");
    WriteFile(exchange / "body", body);
    WriteFile(exchange / "attachment-0-name", "message_qln.html");
    WriteFile(exchange / "attachment-0", comcrypt::ReadAll(page.Get()));
    encryptor = nullptr;
    EXPECT_EQ(plugin->EndSession(), S_OK);

    // Bob's host asks him to sign in and opens the key server's page; the test is his browser.
    ASSERT_NO_FATAL_FAILURE(bobsHost->Start());
    ASSERT_TRUE(bobsHost->AwaitFile("signin-address")) << ReadFile(exchange / "report");
    const std::string address = ReadFile(exchange / "signin-address");
    EXPECT_EQ(address.rfind("https://keys.sign.test/v1/auth?id=", 0), 0u) << address;
    WriteFile(exchange / "token", SignInAt(DistrictServer(), address, "bob@sign.test", "bob-pass"));
    auto report = bobsHost->Finish();
    ASSERT_EQ(report.count("failed"), 0u) << ReadFile(exchange / "report");

    // Not enrolled yet, bob says which of the message's recipients he is.
    const std::vector<std::string>& offered = report["identity-offered"];
    EXPECT_EQ(offered.size(), 3u);
    EXPECT_EQ(std::count_if(offered.begin(), offered.end(),
                            [](const std::string& text) { return text.find("bob@sign.test") != std::string::npos; }),
              1);
    EXPECT_EQ(report["first-result"], std::vector<std::string>{"3"});
    EXPECT_EQ(report["asked"].size(), 1u);
    EXPECT_EQ(report["opened"], std::vector<std::string>{address});
    EXPECT_EQ(report["token-stored"], std::vector<std::string>{"1"});
    EXPECT_EQ(report["token-identity"], std::vector<std::string>{"bob@sign.test"});
    ASSERT_EQ(report["second-result"].size(), 1u);
    EXPECT_TRUE(report["second-result"][0] == "1" || report["second-result"][0] == "2") << report["second-result"][0];
    const std::string shown = ReadFile(exchange / "shown-body");
    EXPECT_NE(shown.find(KrBase::UTF8StringFromW(kBody)), std::string::npos) << shown;
    EXPECT_NE(shown.find(kFooter), std::string::npos) << shown;
    mailhost::ExpectAlicesAttachmentsShown(report, exchange);
}

}  // namespace
}  // namespace sessiontest
