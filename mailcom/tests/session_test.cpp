// The plug-in session as its hosts meet it: start and end, the members that need a session,
// enrolment and keys, background key download, the policy object and the identity views.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "baselib/KrBase.h"
#include "module/KrCOM2Module.h"
#include "platform/kernel.h"
#include "platform/kernel_time.h"
#include "platform/shell.h"
#include "session/Plugin.h"
#include "session/PluginPolicy.h"
#include "session/SessionParts.h"
#include "session/UserIdentity.h"
#include "session_fixture.h"

namespace sessiontest {
namespace {

using platform::com::Bstr;
using platform::com::ComPtr;

std::vector<std::string> Argv(const platform::LaunchRecord& record)
{
    std::vector<std::string> out;
    for (const auto& a : record.argv) out.push_back(KrBase::UTF8StringFromW(a));
    return out;
}

// The launches of program `name` (its file name) in the journal.
std::vector<platform::LaunchRecord> LaunchesOf(const std::string& name)
{
    std::vector<platform::LaunchRecord> out;
    for (const auto& r : platform::ReadLaunchJournal()) {
        if (fs::path(KrBase::UTF8StringFromW(r.file)).filename() == name) out.push_back(r);
    }
    return out;
}

using PluginTest = SessionTest;

TEST_F(PluginTest, EveryCreationAnswersTheOneObjectWhoseSessionIsShared)
{
    ComPtr<IPlugin> second = NewPlugin();
    ASSERT_TRUE(second);
    EXPECT_EQ(second.Get(), plugin.Get());
    BSTR path = nullptr;
    EXPECT_EQ(second->get_BaseRegistryPath(&path), E_FAIL);
    Begin();
    EXPECT_EQ(second->get_BaseRegistryPath(&path), S_OK);
    EXPECT_EQ(Take(path), "Software\\Orvanta");

    ComPtr<IClassFactory> factory;
    ASSERT_EQ(
        CKrCOM2Module::Instance().GetClassObject(CLSID_Plugin, IID_IClassFactory, reinterpret_cast<void**>(&factory)),
        S_OK);
    IUnknown* aggregated = nullptr;
    EXPECT_EQ(factory->CreateInstance(plugin.Get(), IID_IUnknown, reinterpret_cast<void**>(&aggregated)),
              CLASS_E_NOAGGREGATION);
    EXPECT_EQ(factory->CreateInstance(nullptr, IID_IPlugin, nullptr), E_POINTER);
}

TEST_F(PluginTest, StartOpensTheStoreAppliesThePolicyAndStartsTheAgent)
{
    LONGLONG window = 12345;
    EXPECT_EQ(plugin->get_ParentHwnd(&window), S_OK);
    EXPECT_EQ(window, 12345);
    EXPECT_EQ(plugin->put_ParentHwnd(7), S_OK);

    Begin();
    EXPECT_TRUE(fs::exists(DataFolder() / "db1.dat"));
    EXPECT_FALSE(fs::exists(LowFolder() / "db1.dat"));
    ComPtr<IPluginPolicy> policy;
    ASSERT_EQ(plugin->get_Policy(&policy), S_OK);
    BSTR footer = nullptr;
    ASSERT_EQ(policy->get_MessageFooter(&footer), S_OK);
    EXPECT_EQ(Take(footer), "served");
    // From the server's own folder, with its one argument, as a program.
    auto agents = LaunchesOf("KrAgent.exe");
    ASSERT_EQ(agents.size(), 1u);
    EXPECT_EQ(KrBase::UTF8StringFromW(agents[0].source), "CreateProcessW");
    EXPECT_EQ(Argv(agents[0]),
              (std::vector<std::string>{KrBase::UTF8StringFromW(krcom2::ServerFolder()) + "KrAgent.exe", "run"}));
    // Once started, another start changes nothing else.
    platform::ClearLaunchJournal();
    Begin();
    EXPECT_TRUE(platform::ReadLaunchJournal().empty());
    // No window and no start-up prompt object: no default prompt object is made.
    EXPECT_TRUE(Created().empty());
}

TEST_F(PluginTest, TheAgentPathFromTheRegistryStaysOneArgument)
{
    const std::u16string agent = u"/opt/Orvanta Agent/KrAgent.exe";
    KrBase::SetMachineRegistryString(u"Software\\Orvanta", u"KrAgentExePath", agent);
    Begin();
    auto agents = platform::ReadLaunchJournal();
    ASSERT_EQ(agents.size(), 1u);
    EXPECT_EQ(Argv(agents[0]), (std::vector<std::string>{"/opt/Orvanta Agent/KrAgent.exe", "run"}));
}

TEST_F(PluginTest, ProtectedModeKeepsTheStoreInTheLowFolderUntilAnotherSessionTakesItOver)
{
    platform::SetProtectedMode(true);
    Begin();
    EXPECT_TRUE(fs::exists(LowFolder() / "db1.dat"));
    EXPECT_FALSE(fs::exists(DataFolder() / "db1.dat"));
    ASSERT_EQ(plugin->EndSession(), S_OK);

    platform::ClearProtectedModeSetting();
    platform::SetProtectedMode(false);
    // The start itself takes the low store over and tells every client once.
    Broadcasts();
    Begin();
    EXPECT_EQ(Broadcasts(), 1);
    EXPECT_FALSE(fs::exists(LowFolder() / "db1.dat"));
    LONG required = -1;
    EXPECT_EQ(plugin->IsStorageRefreshRequired(&required), S_OK);
    EXPECT_EQ(required, 0);
    EXPECT_EQ(plugin->RefreshStorage(), S_OK);
    EXPECT_EQ(Broadcasts(), 0);
}

TEST_F(PluginTest, WithoutAUsablePolicyTheSessionDoesNotStart)
{
    Serve("<clientPolicy version=\"2\"/>");
    ComPtr<RecordingPluginUser> host;
    ASSERT_EQ(RecordingPluginUser::CreateInstance(nullptr, IID_IPluginUser, reinterpret_cast<void**>(&host)), S_OK);
    EXPECT_EQ(plugin->put_StartupPluginUser(host.Get()), S_OK);
    EXPECT_EQ(plugin->BeginSession(0), E_FAIL);
    const std::vector<int> slots = host->Slots();
    EXPECT_EQ(std::count(slots.begin(), slots.end(), 3), 1);  // told that no policy is available
    LONG message = 0;
    EXPECT_EQ(plugin->get_RefreshKeysMessageID(&message), E_FAIL);
    // A later start with a policy served runs every step again.
    Serve(Policy("second"));
    Begin();
    EXPECT_EQ(plugin->get_RefreshKeysMessageID(&message), S_OK);
    EXPECT_NE(message, 0);
    EXPECT_EQ(static_cast<UINT>(message), RegisterWindowMessageW(u"{0F7E473A-CAA9-4208-AE2B-7ACCF0AD7A56}"));
}

TEST_F(PluginTest, AStartWithAWindowMakesTheDefaultPromptObject)
{
    Begin(0x1234);
    ASSERT_EQ(Created().size(), 1u);
    EXPECT_EQ(KrBase::UTF8StringFromW(Created()[0]->caption), "Orvanta Encryption");
    // The host's window property got the window, sign-extended from its low 32 bits.
    bool toldWindow = false;
    for (const auto& call : Created()[0]->calls) toldWindow = toldWindow || call.slot == 60;
    EXPECT_TRUE(toldWindow);
}

TEST_F(PluginTest, OptionsTabSwitchedOffDeletesThePasswordAtEveryStart)
{
    Begin();
    LONG ok = 0;
    Bstr none(u""), secret(u"pass-1");
    ASSERT_EQ(plugin->SetPassword(0, none.Get(), secret.Get(), &ok), S_OK);
    ASSERT_EQ(ok, 1);
    // A wrong old password is refused, and says so only through the flag.
    Bstr wrong(u"other"), next(u"pass-2");
    EXPECT_EQ(plugin->SetPassword(0, wrong.Get(), next.Get(), &ok), S_OK);
    EXPECT_EQ(ok, 0);
    LONG set = 0;
    ASSERT_EQ(plugin->EndSession(), S_OK);
    Begin();
    EXPECT_EQ(plugin->get_PasswordIsSet(&set), S_OK);
    EXPECT_EQ(set, 1);  // the switch missing: nothing deleted

    ASSERT_EQ(plugin->EndSession(), S_OK);
    KrBase::SetMachineRegistryDword(u"Software\\Orvanta\\KrManager2", u"EnableOptionsTab", 0);
    // Removing the password opens the key store with it: the host is asked for it.
    ComPtr<RecordingPluginUser> host;
    ASSERT_EQ(RecordingPluginUser::CreateInstance(nullptr, IID_IPluginUser, reinterpret_cast<void**>(&host)), S_OK);
    host->texts[51] = u"pass-1";
    ASSERT_EQ(plugin->put_StartupPluginUser(host.Get()), S_OK);
    Begin();
    EXPECT_EQ(plugin->get_PasswordIsSet(&set), S_OK);
    EXPECT_EQ(set, 0);
}

TEST_F(PluginTest, WithoutASessionEveryMemberThatNeedsOneAnswersFail)
{
    EXPECT_EQ(plugin->EndSession(), E_FAIL);
    Begin();
    ASSERT_EQ(plugin->EndSession(), S_OK);

    BSTR text = nullptr, text2 = nullptr, text3 = nullptr;
    LONG number = 0;
    IUnknown* unknown = nullptr;
    tagEnrollmentResult enrolled{};
    ComPtr<IPluginPolicy> policy;
    ComPtr<IMessageEncryptor> encryptor;
    ComPtr<IMessageDecryptor> decryptor;
    ComPtr<IUserIdentity> identity;
    Bstr a(u"a@open.test");
    const std::pair<const char*, HRESULT> results[] = {
        {"BaseRegistryPath", plugin->get_BaseRegistryPath(&text)},
        {"RefreshKeysMessageID", plugin->get_RefreshKeysMessageID(&number)},
        {"StartupPluginUser get", plugin->get_StartupPluginUser(&unknown)},
        {"EnrollmentPluginUser get", plugin->get_EnrollmentPluginUser(&unknown)},
        {"EnrollmentPluginUser put", plugin->put_EnrollmentPluginUser(nullptr)},
        {"Policy", plugin->get_Policy(&policy)},
        {"MessageEncryptor", plugin->get_MessageEncryptor(&encryptor)},
        {"MessageDecryptor", plugin->get_MessageDecryptor(&decryptor)},
        {"DownloadPolicy", plugin->DownloadPolicy()},
        {"UpdatePolicy", plugin->UpdatePolicy()},
        {"UserIdentityCount", plugin->get_UserIdentityCount(&number)},
        {"UserIdentityItem", plugin->get_UserIdentityItem(0, &identity)},
        {"EnrollUserIdentity", plugin->EnrollUserIdentity(a.Get(), 0, nullptr, 0, 0, &text, &enrolled)},
        {"DeleteUserIdentity", plugin->DeleteUserIdentity(a.Get(), nullptr, 0, nullptr)},
        {"SelectDefaultUserIdentity", plugin->SelectDefaultUserIdentity(a.Get(), nullptr)},
        {"StoreAuthToken", plugin->StoreAuthToken(a.Get(), &text, &number)},
        {"GetDefaultEnrollment", plugin->GetDefaultEnrollment(&text, &text2)},
        {"PasswordIsSet", plugin->get_PasswordIsSet(&number)},
        {"SetPassword", plugin->SetPassword(0, nullptr, nullptr, &number)},
        {"DownloadKeysForEnrollment", plugin->DownloadKeysForEnrollment(0, nullptr, a.Get(), nullptr, &text)},
        {"DownloadKeysForActiveEnrollments", plugin->DownloadKeysForActiveEnrollments()},
        {"RefreshStorage", plugin->RefreshStorage()},
        {"IsStorageRefreshRequired", plugin->IsStorageRefreshRequired(&number)},
        {"EncryptFilestreamToFilestream",
         plugin->EncryptFilestreamToFilestream(0, a.Get(), nullptr, nullptr, nullptr, nullptr, &text, &text2, &text3)},
        {"DecryptFilestreamToFilestream",
         plugin->DecryptFilestreamToFilestream(0, nullptr, nullptr, nullptr, &text, &text2, &text3)},
        {"DecryptFilestreamToTemporaryMessage",
         plugin->DecryptFilestreamToTemporaryMessage(0, nullptr, nullptr, nullptr, &text)},
    };
    for (const auto& [member, hr] : results) EXPECT_EQ(hr, E_FAIL) << member;
    // Checked before the session: a negative index; and what works without one.
    EXPECT_EQ(plugin->get_UserIdentityItem(-1, &identity), E_INVALIDARG);
    EXPECT_EQ(plugin->put_StartupPluginUser(nullptr), S_OK);
    EXPECT_EQ(plugin->put_ComponentID(a.Get()), S_OK);
    EXPECT_EQ(plugin->SetupKrLogging(nullptr), S_OK);
    Bstr district(u"open.test"), pattern(u".*@open\\.test"), secret(u"shared");
    EXPECT_EQ(plugin->SetSharedSecret(district.Get(), pattern.Get(), secret.Get()), S_OK);
}

TEST_F(PluginTest, PromptObjectPropertiesHandBackWhatWasPut)
{
    ComPtr<RecordingPluginUser> host;
    ASSERT_EQ(RecordingPluginUser::CreateInstance(nullptr, IID_IPluginUser, reinterpret_cast<void**>(&host)), S_OK);
    ASSERT_EQ(plugin->put_StartupPluginUser(host.Get()), S_OK);
    Begin();
    IUnknown* got = reinterpret_cast<IUnknown*>(1);
    EXPECT_EQ(plugin->get_StartupPluginUser(nullptr), E_INVALIDARG);
    ASSERT_EQ(plugin->get_StartupPluginUser(&got), S_OK);
    EXPECT_EQ(got, static_cast<IUnknown*>(static_cast<IPluginUser*>(host.Get())));
    got->Release();
    ASSERT_EQ(plugin->get_EnrollmentPluginUser(&got), S_OK);
    EXPECT_EQ(got, nullptr);
    // An object without the prompt interface leaves the property empty.
    ComPtr<IPluginPolicy> policy;
    ASSERT_EQ(plugin->get_Policy(&policy), S_OK);
    ASSERT_EQ(plugin->put_EnrollmentPluginUser(policy.Get()), S_OK);
    ASSERT_EQ(plugin->get_EnrollmentPluginUser(&got), S_OK);
    EXPECT_EQ(got, nullptr);
}

}  // namespace
}  // namespace sessiontest
