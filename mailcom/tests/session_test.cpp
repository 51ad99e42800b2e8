// The plug-in session as its hosts meet it: start and end, the members that need a session,
// enrolment and keys, background key download, the policy object and the identity views.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <iterator>
#include <list>
#include <optional>
#include <set>
#include <thread>

#include "../../pluginlib/engine/tests/pending_store.h"
#include "baselib/KrBase.h"
#include "module/KrCOM2Module.h"
#include "platform/kernel.h"
#include "platform/kernel_time.h"
#include "platform/logging.h"
#include "platform/registry.h"
#include "platform/shell.h"
#include "pluginlib/KrSharedToskLib.h"
#include "pluginlib/ToskLib.h"
#include "providers/transport/transctx.h"
#include "server.h"
#include "session/Plugin.h"
#include "session/PluginPolicy.h"
#include "session/SessionParts.h"
#include "session/UserIdentity.h"
#include "session_fixture.h"

namespace sessiontest {
namespace {

using platform::com::Bstr;
using platform::com::ComPtr;

// Converts a launch record's UTF-16 arguments to UTF-8 one by one, in order, so that tests can
// compare them with plain literals. Element 0 is the program path, so the agent's expected list is
// its path followed by "run".
std::vector<std::string> Argv(const platform::LaunchRecord& record)
{
    std::vector<std::string> out;
    for (const auto& a : record.argv) out.push_back(KrBase::UTF8StringFromW(a));
    return out;
}

// The launches of program `name` (its file name) in the journal.
std::vector<platform::LaunchRecord> LaunchesOf(const std::string& name)
{
    // The journal's order is kept, and an empty list means no launch of that program was recorded.
    std::vector<platform::LaunchRecord> out;
    for (const auto& r : platform::ReadLaunchJournal()) {
        // Just the last path component is compared, case included. KrAgent.exe is found whether it
        // was started from the server's folder or from /opt/Orvanta Agent.
        if (fs::path(KrBase::UTF8StringFromW(r.file)).filename() == name) out.push_back(r);
    }
    return out;
}

using PluginTest = SessionTest;

// The session's store as the real one answers, except what the test sets: the default enrolment's
// name (the real store joins account and district with "!" always) and a token purge that fails.
std::u16string g_defaultName;
bool g_tokenPurgeFails = false;

// Built over the store handed in through the inherited constructor. Just the two members below are
// changed, and everything else is left to PendingStore.
class StandInStore final : public enginetest::PendingStore {
public:
    using PendingStore::PendingStore;
    // Reads the variable on each call, so a test can change the name while the session runs and
    // see the new one in the next answer.
    std::u16string GetDefaultEnrollmentName() override { return g_defaultName; }
    void PurgeTokensOlderThanMaxAge(unsigned seconds) override
    {
        // Throws before the base is called, so the failing case purges nothing. With the flag
        // clear the call goes through with the same age.
        if (g_tokenPurgeFails) throw std::runtime_error("token purge");
        PendingStore::PurgeTokensOlderThanMaxAge(seconds);
    }
};

// Has the shape CPlugin::SetStoreWrapperForTesting takes: it receives a store and returns the one
// to use in its place, which keeps the received one. Both tests using it install it before they
// start the session.
std::shared_ptr<KrStored> StandIn(std::shared_ptr<KrStored> store)
{
    return std::make_shared<StandInStore>(std::move(store));
}

TEST_F(PluginTest, EveryCreationAnswersTheOneObjectWhoseSessionIsShared)
{
    ComPtr<IPlugin> second = NewPlugin();
    ASSERT_TRUE(second);
    EXPECT_EQ(second.Get(), plugin.Get());
    BSTR path = nullptr;
    // The session is started through the fixture's pointer alone, yet the same member called
    // through the second pointer goes from E_FAIL to S_OK. That shows the session belongs to the
    // shared object and not to a creation.
    EXPECT_EQ(second->get_BaseRegistryPath(&path), E_FAIL);
    Begin();
    EXPECT_EQ(second->get_BaseRegistryPath(&path), S_OK);
    EXPECT_EQ(Take(path), "Software\\Orvanta");

    ComPtr<IClassFactory> factory;
    ASSERT_EQ(
        CKrCOM2Module::Instance().GetClassObject(CLSID_Plugin, IID_IClassFactory, reinterpret_cast<void**>(&factory)),
        S_OK);
    IUnknown* aggregated = nullptr;
    // An outer object is refused with its own error code even though the factory has an object to
    // hand out, and a null out pointer is answered with E_POINTER instead of being written
    // through.
    EXPECT_EQ(factory->CreateInstance(plugin.Get(), IID_IUnknown, reinterpret_cast<void**>(&aggregated)),
              CLASS_E_NOAGGREGATION);
    EXPECT_EQ(factory->CreateInstance(nullptr, IID_IPlugin, nullptr), E_POINTER);
}

TEST_F(PluginTest, StartOpensTheStoreAppliesThePolicyAndStartsTheAgent)
{
    // Preset to a value that is neither zero nor the 7 put below, so a write by the getter would
    // show. It answers S_OK and leaves the variable alone, and both accessors work before a
    // session exists.
    LONGLONG window = 12345;
    EXPECT_EQ(plugin->get_ParentHwnd(&window), S_OK);
    EXPECT_EQ(window, 12345);
    EXPECT_EQ(plugin->put_ParentHwnd(7), S_OK);

    Begin();
    // Outside protected mode the database belongs in the roaming folder, and no copy may appear in
    // the low-integrity one.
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
    // The expected path is the folder text and the file name joined with nothing between them, so
    // ServerFolder has to end with its separator.
    EXPECT_EQ(Argv(agents[0]),
              (std::vector<std::string>{KrBase::UTF8StringFromW(krcom2::ServerFolder()) + "KrAgent.exe", "run"}));
    // Once started, another start changes nothing else.
    platform::ClearLaunchJournal();
    // Begin asserts S_OK, so a start on a running session has to succeed. The journal was emptied
    // just before, so anything found in it now would come from this second start.
    Begin();
    EXPECT_TRUE(platform::ReadLaunchJournal().empty());
    // No window and no start-up prompt object: no default prompt object is made.
    EXPECT_TRUE(Created().empty());
}

TEST_F(PluginTest, TheAgentPathFromTheRegistryStaysOneArgument)
{
    const std::u16string agent = u"/opt/Orvanta Agent/KrAgent.exe";
    // The folder name holds a space. Were the path put unquoted on the command line, it would
    // split into "/opt/Orvanta" and "Agent/KrAgent.exe", and the argument list below would have
    // three entries instead of two.
    KrBase::SetMachineRegistryString(u"Software\\Orvanta", u"KrAgentExePath", agent);
    Begin();
    // Reads the whole journal and not just the agent's launches, so a start of some other program,
    // such as one made from half of the path, would also break the count of one.
    auto agents = platform::ReadLaunchJournal();
    ASSERT_EQ(agents.size(), 1u);
    EXPECT_EQ(Argv(agents[0]), (std::vector<std::string>{"/opt/Orvanta Agent/KrAgent.exe", "run"}));
}

TEST_F(PluginTest, ProtectedModeKeepsTheStoreInTheLowFolderUntilAnotherSessionTakesItOver)
{
    // Set before the start, because the start is what picks the folder and creates the database
    // there.
    platform::SetProtectedMode(true);
    Begin();
    EXPECT_TRUE(fs::exists(LowFolder() / "db1.dat"));
    EXPECT_FALSE(fs::exists(DataFolder() / "db1.dat"));
    ASSERT_EQ(plugin->EndSession(), S_OK);

    // The session has ended by now, so the next start meets a database left in the low folder
    // while running outside protected mode.
    platform::ClearProtectedModeSetting();
    platform::SetProtectedMode(false);
    // The start itself takes the low store over and tells every client once.
    Broadcasts();
    Begin();
    // The call before Begin drained older messages, so this one counts what the start alone sent.
    EXPECT_EQ(Broadcasts(), 1);
    EXPECT_FALSE(fs::exists(LowFolder() / "db1.dat"));
    // Preset to -1, so the 0 below must have been written by the call. With nothing left to take
    // over, RefreshStorage still answers S_OK but sends no broadcast, since no client has anything
    // to reload.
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
    // Put before the start, because the failing start reports through this object and no session
    // exists afterwards to put it on.
    EXPECT_EQ(plugin->put_StartupPluginUser(host.Get()), S_OK);
    EXPECT_EQ(plugin->BeginSession(0), E_FAIL);
    const std::vector<int> slots = host->Slots();
    // Slots lists the prompt object's members that were called, by number. Exactly one call of
    // slot 3 is expected, so the user is not told twice about the same failure.
    EXPECT_EQ(std::count(slots.begin(), slots.end(), 3), 1);  // told that no policy is available
    LONG message = 0;
    // The failed start must leave no half-open session: a member that needs one still refuses.
    EXPECT_EQ(plugin->get_RefreshKeysMessageID(&message), E_FAIL);
    // A later start with a policy served runs every step again.
    Serve(Policy("second"));
    Begin();
    EXPECT_EQ(plugin->get_RefreshKeysMessageID(&message), S_OK);
    EXPECT_NE(message, 0);
    // RegisterWindowMessageW gives the same number for the same text to each program that
    // registers it, which is how a host's window recognises the broadcast. The session must
    // therefore register exactly this text.
    EXPECT_EQ(static_cast<UINT>(message), RegisterWindowMessageW(u"{0F7E473A-CAA9-4208-AE2B-7ACCF0AD7A56}"));
}

TEST_F(PluginTest, AStartWithAWindowMakesTheDefaultPromptObject)
{
    Begin(0x1234);
    // The window is not zero and no prompt object was put, which together make the session create
    // its own. The test above starts with window 0 and expects none.
    ASSERT_EQ(Created().size(), 1u);
    EXPECT_EQ(KrBase::UTF8StringFromW(Created()[0]->caption), "Orvanta Encryption");
    // The host's window property got the window, sign-extended from its low 32 bits.
    bool toldWindow = false;
    // The object records its calls in a list that may hold others in any order, so the loop looks
    // for one call of slot 60 anywhere in it.
    for (const auto& call : Created()[0]->calls) toldWindow = toldWindow || call.slot == 60;
    EXPECT_TRUE(toldWindow);
}

TEST_F(PluginTest, OptionsTabSwitchedOffDeletesThePasswordAtEveryStart)
{
    Begin();
    LONG ok = 0;
    Bstr none(u""), secret(u"pass-1");
    // No password exists yet, so the old one is given as an empty text. The HRESULT tells whether
    // the call worked, and the flag whether the password was accepted.
    ASSERT_EQ(plugin->SetPassword(0, none.Get(), secret.Get(), &ok), S_OK);
    ASSERT_EQ(ok, 1);
    // A wrong old password is refused, and says so only through the flag.
    Bstr wrong(u"other"), next(u"pass-2");
    // The flag still holds 1 from the call before, so the 0 below proves that the refusal was
    // written.
    EXPECT_EQ(plugin->SetPassword(0, wrong.Get(), next.Get(), &ok), S_OK);
    EXPECT_EQ(ok, 0);
    LONG set = 0;
    ASSERT_EQ(plugin->EndSession(), S_OK);
    // The password lies in the database, so it has to survive the end of one session and the start
    // of the next.
    Begin();
    EXPECT_EQ(plugin->get_PasswordIsSet(&set), S_OK);
    EXPECT_EQ(set, 1);  // the switch missing: nothing deleted

    ASSERT_EQ(plugin->EndSession(), S_OK);
    // Only a value of 0 that is present deletes the password. The start above ran with the value
    // missing and kept it.
    KrBase::SetMachineRegistryDword(u"Software\\Orvanta\\KrManager2", u"EnableOptionsTab", 0);
    // Removing the password opens the key store with it: the host is asked for it.
    ComPtr<RecordingPluginUser> host;
    ASSERT_EQ(RecordingPluginUser::CreateInstance(nullptr, IID_IPluginUser, reinterpret_cast<void**>(&host)), S_OK);
    // Text 51 is what the prompt object answers when asked for the password. It has to be
    // "pass-1", because the change to "pass-2" was refused above.
    host->texts[51] = u"pass-1";
    ASSERT_EQ(plugin->put_StartupPluginUser(host.Get()), S_OK);
    Begin();
    EXPECT_EQ(plugin->get_PasswordIsSet(&set), S_OK);
    EXPECT_EQ(set, 0);
}

TEST_F(PluginTest, AStepAfterTheStartThatFailsLeavesTheSessionStartedAndTheLaterStepsRun)
{
    Serve(Policy("served", "<keyPurgeTime value=\"86400\"/>"));
    // This first session only prepares the ground: it stores a password, so that the later start
    // has one to delete and the test can see that the deletion ran.
    Begin();
    LONG ok = 0;
    Bstr none(u""), secret(u"pass-1");
    ASSERT_EQ(plugin->SetPassword(0, none.Get(), secret.Get(), &ok), S_OK);
    ASSERT_EQ(ok, 1);
    ASSERT_EQ(plugin->EndSession(), S_OK);

    // The token purge throws; the password deletion after it still runs.
    CPlugin::SetStoreWrapperForTesting(&StandIn);
    g_tokenPurgeFails = true;
    KrBase::SetMachineRegistryDword(u"Software\\Orvanta\\KrManager2", u"EnableOptionsTab", 0);
    ComPtr<RecordingPluginUser> host;
    ASSERT_EQ(RecordingPluginUser::CreateInstance(nullptr, IID_IPluginUser, reinterpret_cast<void**>(&host)), S_OK);
    host->texts[51] = u"pass-1";
    ASSERT_EQ(plugin->put_StartupPluginUser(host.Get()), S_OK);
    // The first session launched the agent too. Without clearing the journal here the count at the
    // end would be 2 and would say nothing about the start under test.
    platform::ClearLaunchJournal();
    // BeginSession is called directly and its result kept, so that the failing flag can be cleared
    // before any check. An assertion that failed first would leave the test early, with the flag
    // still set for the next one.
    const HRESULT started = plugin->BeginSession(0);
    g_tokenPurgeFails = false;
    EXPECT_EQ(started, S_OK);
    LONG set = -1;
    // set begins at -1, so the 0 below has to come from the getter. Its S_OK also shows that the
    // session counts as started despite the purge that threw.
    EXPECT_EQ(plugin->get_PasswordIsSet(&set), S_OK);
    EXPECT_EQ(set, 0);
    EXPECT_EQ(LaunchesOf("KrAgent.exe").size(), 1u);
}

TEST_F(PluginTest, WithoutASessionEveryMemberThatNeedsOneAnswersFail)
{
    // Ending is itself refused when no session was ever started. The session begun and ended right
    // after this makes the table below cover the state after an end, and not just a fresh object.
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
    // Filling the table makes all the calls, in order, before anything is checked, so one wrong
    // answer does not hide the others. Several calls pass null arguments and still have to answer
    // E_FAIL, so the missing session is what decides.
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
    // The member's name is added to the failure text, since the line number would be the same for
    // each row.
    for (const auto& [member, hr] : results) EXPECT_EQ(hr, E_FAIL) << member;
    // Checked before the session: a negative index; and what works without one.
    EXPECT_EQ(plugin->get_UserIdentityItem(-1, &identity), E_INVALIDARG);
    // These setters have to work first, because a host puts its prompt object, component and
    // logging in place before it starts the session.
    EXPECT_EQ(plugin->put_StartupPluginUser(nullptr), S_OK);
    EXPECT_EQ(plugin->put_ComponentID(a.Get()), S_OK);
    EXPECT_EQ(plugin->SetupKrLogging(nullptr), S_OK);
    Bstr district(u"open.test"), pattern(u".*@open\\.test"), secret(u"shared");
    EXPECT_EQ(plugin->SetSharedSecret(district.Get(), pattern.Get(), secret.Get()), S_OK);
}

// The host hands the shared secret over as it has it: each of the three texts null, empty, of
// 1 MB or with a NUL inside. Every call is answered (a refusal where the text cannot be used, and
// then nothing is recorded) and the library goes on serving: a good secret is taken after each,
// and members that need the library work. A text is taken whole: a secret that begins with a NUL
// is not an empty one.
TEST_F(PluginTest, EverySharedSecretIsAnsweredAndTheLibraryServesOn)
{
    // The session is needed for the last step alone, the decryptor. The test above has
    // SetSharedSecret succeed without one.
    Begin();
    const std::u16string big(1 << 20, u'k');
    // An absent text becomes a null BSTR and is kept apart from an empty one. The two shapes with
    // a NUL give their length, 20 and 7, because a string built from the bare literal would stop
    // at the NUL.
    const struct Shape {
        const char* name;
        std::optional<std::u16string> text;
    } shapes[] = {
        {"null", std::nullopt},
        {"empty", u""},
        {"1 MB", big},
        {"NUL inside", std::u16string(u"open.test\0other.test", 20)},
        {"NUL first", std::u16string(u"\0shared", 7)},
    };
    const char* const arguments[] = {"district", "pattern", "secret"};
    // The districts the library must list, in call order and with repeats. Of the 15 shaped calls
    // 6 are refused: two districts and two patterns with a NUL, and the null and the empty secret.
    // The 9 taken plus 15 good ones make 24 entries.
    std::list<std::string> expected;
    // The district of each secret taken, with that secret as the transport must hold it.
    std::vector<std::pair<std::string, std::string>> secrets;
    for (int argument = 0; argument < 3; ++argument) {
        for (const Shape& shape : shapes) {
            const std::string row = std::string(arguments[argument]) + " " + shape.name;
            SCOPED_TRACE(row);
            std::optional<std::u16string> texts[] = {u"open.test", u".*@open\\.test", u"shared"};
            // Each secret under a district of its own and for every address, so that the transport
            // answers exactly that secret for it.
            if (argument == 2) {
                // The number grows only when a secret is taken. The null and the empty one both
                // try secret0.test and are refused, so the 1 MB secret gets secret0.test, the one
                // with a NUL inside secret1.test and the one beginning with a NUL secret2.test.
                texts[0] = u"secret" + platform::U16(std::to_string(secrets.size())) + u".test";
                texts[1] = u"*";
            }
            texts[argument] = shape.text;
            Bstr given[3];
            for (int i = 0; i < 3; ++i) {
                // A text that is absent leaves its Bstr as constructed. The others are passed as a
                // view with a length, so a NUL inside does not shorten them on the way in.
                if (texts[i]) given[i] = Bstr(std::u16string_view(*texts[i]));
            }
            // The secret is refused when it is empty; a district or pattern with a NUL inside could
            // be handed on only cut short, naming another district or identities.
            const bool refused = (argument == 2 && (!shape.text || shape.text->empty())) ||
                                 (argument < 2 && shape.text && shape.text->find(u'\0') != std::u16string::npos);
            // Starts as a code that is neither of the two accepted answers, so only a real return
            // value can satisfy the check below.
            HRESULT hr = E_UNEXPECTED;
            {
                // The watch lives only for this block, so it times the one call. The checks after
                // it are outside its limit.
                tosktest::ReturnsInTime watch("SetSharedSecret with the " + row);
                hr = plugin->SetSharedSecret(given[0].Get(), given[1].Get(), given[2].Get());
            }
            EXPECT_EQ(hr, refused ? E_FAIL : S_OK);
            // A null district is taken and listed as an empty text, the same as an empty one.
            if (!refused) expected.push_back(texts[0] ? KrBase::AStringFromW(*texts[0]) : "");
            // Has to follow the line above, because expected.back() is the district just added for
            // this very secret.
            if (!refused && argument == 2) secrets.emplace_back(expected.back(), KrBase::AStringFromW(*shape.text));

            Bstr good(u"good.test"), goodPattern(u".*@good\\.test"), goodSecret(u"good secret");
            {
                tosktest::ReturnsInTime watch("SetSharedSecret after the " + row);
                EXPECT_EQ(plugin->SetSharedSecret(good.Get(), goodPattern.Get(), goodSecret.Get()), S_OK);
            }
            // Added on each round, after refused rows as well. An entry lost or slipped in by a
            // refusal would shift the list and show in the comparison.
            expected.push_back("good.test");
        }
    }
    // Takes the library the plug-in itself uses, so the list read below is the one its
    // SetSharedSecret calls filled.
    std::shared_ptr<ToskLib> library = PeekSharedToskLib();
    ASSERT_TRUE(library);
    std::list<std::string> patterns;
    {
        tosktest::ReturnsInTime watch("SharedSecretPatterns");
        library->SharedSecretPatterns(patterns);
    }
    // Shown by length where long, so that a failure does not print a megabyte.
    auto brief = [](const std::list<std::string>& list) {
        std::vector<std::string> out;
        // A district of one megabyte appears as "1048576 bytes" on both sides, while short names
        // stay as they are.
        for (const std::string& p : list) out.push_back(p.size() > 40 ? std::to_string(p.size()) + " bytes" : p);
        return out;
    };
    EXPECT_EQ(brief(patterns), brief(expected));
    // A secret reaches the transport whole: one with a NUL inside is not the one cut at it.
    ASSERT_EQ(secrets.size(), 3u);
    // A transport made after all the secrets were given, so what it holds is what the library
    // passed on to it.
    std::shared_ptr<ToskTransport> transport = library->NewTransport(nullptr, 1000, 0);
    ASSERT_TRUE(transport);
    for (const auto& [district, secret] : secrets) {
        SCOPED_TRACE(district);
        const std::string address = "someone@" + district;
        unsigned char* held = nullptr;
        uint32_t length = 0;
        ASSERT_EQ(TarnGetDistrictSecretAlloc(transport->Handle(), district.c_str(), address.c_str(),
                                             uint32_t(address.size()), &held, &length),
                  0);
        // Copied with its length, so bytes after a NUL are kept, and copied before the next line
        // gives the memory back to the library that allocated it.
        const std::string got(reinterpret_cast<const char*>(held), length);
        TnFree(library->LibCtx(), reinterpret_cast<void**>(&held));
        EXPECT_EQ(got.size(), secret.size());
        // Compared through a bool with a message of its own, so that a mismatch does not print two
        // megabyte texts. The size check above already tells a cut secret from a changed one.
        EXPECT_TRUE(got == secret) << "the transport holds another secret";
    }
    ComPtr<IMessageDecryptor> decryptor;
    {
        tosktest::ReturnsInTime watch("get_MessageDecryptor");
        EXPECT_EQ(plugin->get_MessageDecryptor(&decryptor), S_OK);
    }
    EXPECT_TRUE(decryptor);
}

TEST_F(PluginTest, PromptObjectPropertiesHandBackWhatWasPut)
{
    ComPtr<RecordingPluginUser> host;
    ASSERT_EQ(RecordingPluginUser::CreateInstance(nullptr, IID_IPluginUser, reinterpret_cast<void**>(&host)), S_OK);
    ASSERT_EQ(plugin->put_StartupPluginUser(host.Get()), S_OK);
    Begin();
    // Starts as a bad pointer, so a getter that answered without writing would fail the
    // comparisons. The call with a null out pointer must be refused.
    IUnknown* got = reinterpret_cast<IUnknown*>(1);
    EXPECT_EQ(plugin->get_StartupPluginUser(nullptr), E_INVALIDARG);
    ASSERT_EQ(plugin->get_StartupPluginUser(&got), S_OK);
    // Compared as plain pointers. The object may reach IUnknown by more than one base, so the cast
    // goes through IPluginUser to name the one expected.
    EXPECT_EQ(got, static_cast<IUnknown*>(static_cast<IPluginUser*>(host.Get())));
    // The getter hands out a reference of its own, which the caller has to release.
    got->Release();
    // The enrolment prompt object is a property of its own: putting the start-up object does not
    // fill it, and empty is reported as null with S_OK.
    ASSERT_EQ(plugin->get_EnrollmentPluginUser(&got), S_OK);
    EXPECT_EQ(got, nullptr);
    // An object without the prompt interface leaves the property empty.
    ComPtr<IPluginPolicy> policy;
    ASSERT_EQ(plugin->get_Policy(&policy), S_OK);
    // The policy object serves as a COM object that is no prompt object. Putting it is answered
    // with S_OK, so a host learns that it was not taken only by reading the property back.
    ASSERT_EQ(plugin->put_EnrollmentPluginUser(policy.Get()), S_OK);
    ASSERT_EQ(plugin->get_EnrollmentPluginUser(&got), S_OK);
    EXPECT_EQ(got, nullptr);
}

// ---------------------------------------------------------------------------------------------
// Enrolment, tokens and keys with a scripted identity manager
// ---------------------------------------------------------------------------------------------
class ScriptedSessionTest : public SessionTest {
protected:
    // The factory is replaced before a test starts its session, so the identity managers asked in
    // these tests answer from Script() and note their calls there.
    void SetUp() override
    {
        SessionTest::SetUp();
        CPlugin::SetIdentityManagerFactoryForTesting(&NewScriptedManager);
    }
};

TEST_F(ScriptedSessionTest, EnrolmentAnswersAreMappedToTheTypeLibrarysValues)
{
    Begin();
    // Each row gives the manager's answer, what the host must get, and the address it must get.
    // INVALID and the unknown value 8 both become STOPPED_ERROR, the remaining values pass
    // unchanged, and an address comes out only with PENDING_AUTH.
    const struct {
        tagEnrollmentResult manager;
        tagEnrollmentResult reported;
        const char* url;
    } cases[] = {
        {ENROLL_RESULT_INVALID, ENROLL_RESULT_STOPPED_ERROR, ""},
        {ENROLL_RESULT_STOPPED_INVALID_EMAIL, ENROLL_RESULT_STOPPED_INVALID_EMAIL, ""},
        {ENROLL_RESULT_STOPPED_EXISTING_EMAIL, ENROLL_RESULT_STOPPED_EXISTING_EMAIL, ""},
        {ENROLL_RESULT_STOPPED_ERROR, ENROLL_RESULT_STOPPED_ERROR, ""},
        {ENROLL_RESULT_STOPPED_NETWORK_ERROR, ENROLL_RESULT_STOPPED_NETWORK_ERROR, ""},
        {ENROLL_RESULT_PENDING_AUTH, ENROLL_RESULT_PENDING_AUTH, "https://keys.sign.test/v1/auth?id=1"},
        {ENROLL_RESULT_AUTH_DENIED, ENROLL_RESULT_AUTH_DENIED, ""},
        {ENROLL_RESULT_FINISHED, ENROLL_RESULT_FINISHED, ""},
        {static_cast<tagEnrollmentResult>(8), ENROLL_RESULT_STOPPED_ERROR, ""},
    };
    Bstr address(u"alice@sign.test"), caption(u"Enrol");
    for (const auto& c : cases) {
        // A new script per row also empties the call list, so the count of UserDidEnroll below
        // covers this row alone.
        Script() = ManagerScript();
        Script().enroll = c.manager;
        // The manager offers an address in each row, so the empty ones in the table show that the
        // session withholds it and not that there was none.
        Script().enrollUrl = u"https://keys.sign.test/v1/auth?id=1";
        BSTR url = nullptr;
        tagEnrollmentResult result{};
        ASSERT_EQ(plugin->EnrollUserIdentity(address.Get(), 0, caption.Get(), 0, 0, &url, &result), S_OK);
        EXPECT_EQ(result, c.reported) << c.manager;
        EXPECT_EQ(Take(url), c.url) << c.manager;
        // The manager must be told exactly once after a finished enrolment and not at all
        // otherwise, a pending one included, since that is not complete yet.
        const bool told = std::count(Script().calls.begin(), Script().calls.end(), "UserDidEnroll") == 1;
        EXPECT_EQ(told, c.manager == ENROLL_RESULT_FINISHED) << c.manager;
    }
    BSTR url = nullptr;
    tagEnrollmentResult result{};
    EXPECT_EQ(plugin->EnrollUserIdentity(address.Get(), 0, caption.Get(), 0, 0, nullptr, &result), E_INVALIDARG);
    EXPECT_EQ(plugin->EnrollUserIdentity(address.Get(), 0, caption.Get(), 0, 0, &url, nullptr), E_INVALIDARG);
}

TEST_F(ScriptedSessionTest, OnlyAStoredTokenIsReportedAndBroadcast)
{
    Begin();
    // Drains what the start may have sent, so that the counts below belong to the token calls.
    Broadcasts();
    Bstr token(u"<token/>");
    BSTR identity = nullptr;
    LONG stored = -1;
    // A token document that is not stored is no error of the call: the answer is S_OK, and only
    // the flag and the empty identity tell the host.
    ASSERT_EQ(plugin->StoreAuthToken(token.Get(), &identity, &stored), S_OK);
    EXPECT_EQ(stored, 0);
    EXPECT_EQ(Take(identity), "");
    EXPECT_EQ(Broadcasts(), 0);

    Script().tokenStored = true;
    Script().tokenAddress = u"alice@sign.test";
    ASSERT_EQ(plugin->StoreAuthToken(token.Get(), &identity, &stored), S_OK);
    EXPECT_EQ(stored, 1);
    EXPECT_EQ(Take(identity), "alice@sign.test");
    EXPECT_EQ(Broadcasts(), 1);
    // Both documents reached the manager, but TokenDidArrive follows the second alone, the one
    // that was stored.
    EXPECT_EQ(Script().calls, (std::vector<std::string>{"Token <token/>", "Token <token/>", "TokenDidArrive"}));
    EXPECT_EQ(plugin->StoreAuthToken(token.Get(), nullptr, &stored), E_INVALIDARG);
}

TEST_F(ScriptedSessionTest, AnEmptyStoreHasNoIdentitiesAndNoDefault)
{
    Begin();
    LONG count = -1;
    ASSERT_EQ(plugin->get_UserIdentityCount(&count), S_OK);
    EXPECT_EQ(count, 0);
    ComPtr<IUserIdentity> identity;
    // An index past the end is answered with S_OK and no object, so a host has to check the
    // pointer and not just the result. A negative index is refused instead.
    EXPECT_EQ(plugin->get_UserIdentityItem(0, &identity), S_OK);
    EXPECT_FALSE(identity);
    BSTR account = nullptr, district = nullptr;
    // The store joins its two empty default names with "!".
    ASSERT_EQ(plugin->GetDefaultEnrollment(&account, &district), S_OK);
    EXPECT_EQ(Take(account), "");
    EXPECT_EQ(Take(district), "");
    EXPECT_EQ(plugin->GetDefaultEnrollment(&account, nullptr), E_INVALIDARG);
}

TEST_F(PluginTest, ADefaultEnrolmentNameIsSplitAtItsFirstSeparator)
{
    CPlugin::SetStoreWrapperForTesting(&StandIn);
    Begin();
    // Without a "!" the name cannot be split and both parts come back as fixed placeholder texts.
    // With one, everything after the first belongs to the district, so "a!b!c" gives "a" and
    // "b!c", and a lone "!" gives two empty parts.
    const struct {
        const char16_t* name;
        const char* account;
        const char* district;
    } cases[] = {
        {u"", "INVALID_ACCOUNT_NAME", "INVALID_DISTRICT_NAME"},
        {u"carol@open.test", "INVALID_ACCOUNT_NAME", "INVALID_DISTRICT_NAME"},
        {u"carol@open.test!open.test#2", "carol@open.test", "open.test#2"},
        {u"!", "", ""},
        {u"a!b!c", "a", "b!c"},
    };
    for (const auto& c : cases) {
        g_defaultName = c.name;
        BSTR account = nullptr, district = nullptr;
        ASSERT_EQ(plugin->GetDefaultEnrollment(&account, &district), S_OK);
        EXPECT_EQ(Take(account), c.account) << KrBase::UTF8StringFromW(c.name);
        EXPECT_EQ(Take(district), c.district) << KrBase::UTF8StringFromW(c.name);
    }
}

// A default that cannot be written (its district longer than a stored value may be) answers
// E_FAIL, never S_OK, and the default stays the one stored.
TEST_F(ScriptedSessionTest, ADefaultThatCannotBeWrittenIsAFailureAndLeavesTheStoredOne)
{
    Begin();
    // The long district has 600,000 characters. Its account name is an ordinary one, so only the
    // district can make the write fail.
    Bstr carol(u"carol@open.test"), district(u"open.test"), tooLong(std::u16string(600000, u'd'));
    ASSERT_EQ(plugin->SelectDefaultUserIdentity(carol.Get(), district.Get()), S_OK);
    Bstr dave(u"dave@open.test");
    EXPECT_EQ(plugin->SelectDefaultUserIdentity(dave.Get(), tooLong.Get()), E_FAIL);
    BSTR account = nullptr, stored = nullptr;
    ASSERT_EQ(plugin->GetDefaultEnrollment(&account, &stored), S_OK);
    EXPECT_EQ(Take(account), "carol@open.test");
    EXPECT_EQ(Take(stored), "open.test");
}

TEST_F(ScriptedSessionTest, KeyDownloadCancelledStillWaitsForTheDownloadAndReportsIt)
{
    Begin();
    Script().extend = ENROLL_RESULT_FINISHED;
    // The extension lasts 400 ms, long enough for the progress window to be up when Cancel is
    // pressed.
    Script().extendMs = 400;
    // Queued before the call, because the call blocks this thread until the download is over and
    // nothing could be answered from here meanwhile.
    driver->Queue(platform::ui::Match::Caption(u"Keys"), platform::ui::ScriptedDriver::PressButton(IDCANCEL));
    Broadcasts();
    Bstr caption(u"Keys"), email(u"alice@open.test"), district(u"open.test#1");
    BSTR error = nullptr;
    ASSERT_EQ(plugin->DownloadKeysForEnrollment(0, caption.Get(), email.Get(), district.Get(), &error), S_OK);
    EXPECT_EQ(Take(error), "");
    // Cancelling does not undo the work: the extension ran once, its success was passed on to the
    // manager, the error text stays empty and the one broadcast is still sent.
    EXPECT_EQ(Script().calls, (std::vector<std::string>{"Extend alice@open.test open.test#1", "KeysDidDownload"}));
    EXPECT_EQ(Broadcasts(), 1);
    EXPECT_TRUE(driver->Unanswered().empty());
}

TEST_F(ScriptedSessionTest, KeyDownloadThatNeedsASignInOpensOnlyASafeHttpsAddress)
{
    Begin();
    Bstr caption(u"Keys"), email(u"alice@sign.test"), district(u"sign.test");
    // Only https addresses without a space or a quotation mark may reach the browser. Its command
    // line puts the address between quotation marks, so a mark inside it would end the argument
    // early and turn the rest into further arguments.
    const struct {
        const char16_t* url;
        bool opened;
    } cases[] = {
        {u"https://keys.sign.test/v1/auth?id=abc", true},
        {u"file:///usr/bin/xterm", false},
        {u"https://keys.sign.test/\" --new-window file:///etc/passwd", false},
        {u"https://keys.sign.test/a b", false},
        {u"http://keys.sign.test/v1/auth?id=abc", false},
        {u"https://keys.sign.test/v1/auth?id=\"abc\"", false},
    };
    // The user's browser, by the default-value template of the .htm type.
    KrBase::SetUserRegistryString(u"Software\\Classes\\.htm", u"", u"KrBrowserHTML");
    // The shell finds the browser in two steps: the .htm entry names a class, and that class holds
    // the open command. The %1 in it is replaced by the address.
    KrBase::SetUserRegistryString(u"Software\\Classes\\KrBrowserHTML\\shell\\open\\command", u"",
                                  u"/opt/browser/bin \"%1\"");
    for (const auto& c : cases) {
        platform::ClearLaunchJournal();
        Script() = ManagerScript();
        Script().extend = ENROLL_RESULT_PENDING_AUTH;
        Script().extendUrl = c.url;
        driver->Queue(platform::ui::Match::MessageBox(), platform::ui::ScriptedDriver::PressButton(IDOK));
        BSTR error = nullptr;
        ASSERT_EQ(plugin->DownloadKeysForEnrollment(0, caption.Get(), email.Get(), district.Get(), &error), S_OK);
        // The host gets the address after "URL:" with S_OK in each row, whether or not a browser
        // was started for it.
        EXPECT_EQ(Take(error), "URL:" + KrBase::UTF8StringFromW(c.url));
        const auto launches = platform::ReadLaunchJournal();
        ASSERT_EQ(launches.size(), c.opened ? 1u : 0u) << KrBase::UTF8StringFromW(c.url);
        if (c.opened) {
            // The last argument has to be the whole address, which shows that it passed through
            // the command template in one piece.
            EXPECT_EQ(Argv(launches[0]).back(), KrBase::UTF8StringFromW(c.url));
        }
    }
    // Any other answer is an error.
    Script().extend = ENROLL_RESULT_STOPPED_NETWORK_ERROR;
    BSTR error = nullptr;
    // Here the HRESULT fails as well, and the text begins with "ERROR:" instead of "URL:", so a
    // host can tell the two outcomes apart by either.
    EXPECT_EQ(plugin->DownloadKeysForEnrollment(0, caption.Get(), email.Get(), district.Get(), &error), E_FAIL);
    EXPECT_EQ(Take(error), "ERROR:Unexpected");
    EXPECT_EQ(plugin->DownloadKeysForEnrollment(0, caption.Get(), email.Get(), district.Get(), nullptr), E_INVALIDARG);
}

// ---------------------------------------------------------------------------------------------
// Background key download under the platform's clock
// ---------------------------------------------------------------------------------------------
constexpr int64_t kNow = 1800000000;

// Stops the platform's clock at a Unix time. A FILETIME counts steps of 100 ns from 1601, so the
// seconds are multiplied by 10,000,000 and the distance between the two epochs is added. The time
// must not be negative, since it is cast to unsigned first.
void FixClock(int64_t unixTime)
{
    platform::SetFixedTime(
        platform::UInt64ToFileTime(static_cast<ULONGLONG>(unixTime) * 10000000ull + platform::kFileTimeUnixEpoch));
}

class BackgroundDownloadTest : public ScriptedSessionTest {
protected:
    // An enrolment that holds a decryption key, as the store lists active ones.
    KrStored::EnrollmentPtr Active(const std::string& address, const std::string& district)
    {
        // The rows are written through a store of the test's own over the same database, so the
        // session meets them there like any others.
        std::shared_ptr<KrStoredImpl> store = OwnStore();
        const int enrollment = store->DbCreateUserEnrollment(address, store->DbCreateIBEDistrict(district));
        const int identity = store->DbCreateIBEIdentity(enrollment, kNow - 3600, address + "|" + district);
        // EXPECT is used because this method returns a value, and an ASSERT can only leave a void
        // function. Without this mark the enrolment would not count as active and the background
        // download would pass it over.
        EXPECT_TRUE(store->DbSetInt("IBEIdentities", "has_decryptkey", identity, 1));
        for (const auto& e :
             store->FindEnrollmentsByParts(KrBase::WStringFromUTF8(address), KrBase::WStringFromUTF8(district))) {
            // Leaves at the first match. The lines after the loop run only when the search found
            // nothing, and then return a null pointer, which the callers check.
            return e;
        }
        ADD_FAILURE() << "no enrolment";
        return {};
    }
};

TEST_F(BackgroundDownloadTest, FailedAttemptsBackOffOneTwoFourEightThenTwentyFourHours)
{
    Serve(Policy("served", "<signerKeyPreFetch value=\"1\"/>"));
    Begin();
    KrStored::EnrollmentPtr enrollment = Active("alice@open.test", "open.test#1");
    ASSERT_TRUE(enrollment);
    // Checked first, because an enrolment that could not be extended would be skipped for that
    // reason and the rows that expect no attempt would prove nothing.
    ASSERT_TRUE(enrollment->CanExtendSendClock());
    // After 1 to 4 failures in a row the wait is 1, 2, 4 or 8 hours, and from the fifth on 24
    // hours. It has to be exceeded: one failure 3600 seconds ago is still too early, 3601 seconds
    // is due. Seventeen failures wait no longer than five.
    const struct {
        int failures;
        int64_t since;  // seconds since the last attempt
        bool tried;
    } cases[] = {
        {0, 0, true},
        {1, 3600, false},
        {1, 3601, true},
        {3, 4 * 3600 - 60, false},
        {3, 4 * 3600 + 1, true},
        {4, 8 * 3600, false},
        {4, 8 * 3600 + 1, true},
        {5, 24 * 3600, false},
        {5, 24 * 3600 + 1, true},
        {17, 24 * 3600, false},
        {17, 24 * 3600 + 1, true},
    };
    Script().extend = ENROLL_RESULT_STOPPED_NETWORK_ERROR;
    // With the clock standing still the ages in the table are exact to the second, which the rows
    // on both sides of a limit need. It also makes the stamp of a failed attempt exactly kNow.
    FixClock(kNow);
    for (const auto& c : cases) {
        Script().calls.clear();
        // Count and stamp are set anew for each row, because an attempt in the row before has
        // changed both.
        enrollment->SetTimesFailedToExtend(c.failures);
        enrollment->SetLastAttemptToExtend(kNow - c.since);
        ASSERT_EQ(plugin->DownloadKeysForActiveEnrollments(), S_OK);
        // A due row makes exactly one call, the extension itself. It fails, so no KeysDidDownload
        // may follow, which would make it two.
        EXPECT_EQ(Script().calls.size(), c.tried ? 1u : 0u) << c.failures << " " << c.since;
        // A failed attempt stamps the time and counts; a skipped one changes nothing.
        EXPECT_EQ(enrollment->TimesFailedToExtend(), c.failures + (c.tried ? 1 : 0)) << c.failures;
        EXPECT_EQ(enrollment->LastAttemptToExtend(), c.tried ? kNow : kNow - c.since) << c.failures;
    }
}

TEST_F(BackgroundDownloadTest, ASuccessResetsTheCountAndBroadcastsOncePerEnrolment)
{
    Serve(Policy("served", "<signerKeyPreFetch value=\"1\"/>"));
    Begin();
    KrStored::EnrollmentPtr alice = Active("alice@open.test", "open.test#1");
    KrStored::EnrollmentPtr bob = Active("bob@open.test", "open.test#1");
    ASSERT_TRUE(alice && bob);
    FixClock(kNow);
    // Six failures mean a wait of 24 hours and the last attempt was 25 hours ago, so alice is due.
    // Bob has no failures and is due at once.
    alice->SetTimesFailedToExtend(6);
    alice->SetLastAttemptToExtend(kNow - 25 * 3600);
    Broadcasts();
    ASSERT_EQ(plugin->DownloadKeysForActiveEnrollments(), S_OK);
    EXPECT_EQ(std::count(Script().calls.begin(), Script().calls.end(), "KeysDidDownload"), 2);
    EXPECT_EQ(alice->TimesFailedToExtend(), 0);
    // A success clears the count but does not touch the stamp, which marks attempts that failed.
    // With the count at 0 the old stamp no longer delays anything.
    EXPECT_EQ(alice->LastAttemptToExtend(), kNow - 25 * 3600);
    EXPECT_EQ(Broadcasts(), 2);
}

TEST_F(BackgroundDownloadTest, WithoutPrefetchNothingIsReadOrWritten)
{
    // The fixture's usual policy has no signerKeyPreFetch element, and that alone must stop the
    // download.
    Begin();
    KrStored::EnrollmentPtr alice = Active("alice@open.test", "open.test#1");
    ASSERT_TRUE(alice);
    // Two failures mean a wait of two hours and the last attempt lies at second 1 of 1970, so by
    // the clock this enrolment is long due. Only the policy can be the reason that nothing
    // happens.
    alice->SetTimesFailedToExtend(2);
    alice->SetLastAttemptToExtend(1);
    Broadcasts();
    ASSERT_EQ(plugin->DownloadKeysForActiveEnrollments(), S_OK);
    EXPECT_TRUE(Script().calls.empty());
    EXPECT_EQ(alice->TimesFailedToExtend(), 2);
    EXPECT_EQ(alice->LastAttemptToExtend(), 1);
    EXPECT_EQ(Broadcasts(), 0);
}

TEST_F(PluginTest, BackgroundDownloadAsksTheDistrictAtMostOncePerDueEnrolment)
{
    Serve(Policy("served", "<signerKeyPreFetch value=\"1\"/>"));
    Begin();
    // No scripted manager here: the enrolments are real ones against the test district, so that
    // the requests its server receives can be counted.
    for (const char16_t* address : {u"alice@open.test", u"bob@open.test"}) {
        Bstr email(address);
        BSTR url = nullptr;
        tagEnrollmentResult result{};
        ASSERT_EQ(plugin->EnrollUserIdentity(email.Get(), 0, nullptr, 0, 0, &url, &result), S_OK);
        SysFreeString(url);
        ASSERT_EQ(result, ENROLL_RESULT_FINISHED);
    }
    const KrStored::EnrollmentSet active = OwnStore()->FindActiveEnrollments();
    ASSERT_EQ(active.size(), 2u);
    const int64_t now = time(nullptr);
    // The last attempt is set to now in each run. Three failures mean four hours to wait and one
    // failure an hour, so those runs may send nothing. With no failures both enrolments are due,
    // which allows two requests.
    const struct {
        int failures;
        unsigned long long most;
    } runs[] = {{3, 0}, {0, 2}, {1, 0}};
    for (const auto& run : runs) {
        // Each run follows a failed attempt of both a moment ago, or none.
        for (const auto& enrollment : active) {
            enrollment->SetTimesFailedToExtend(run.failures);
            enrollment->SetLastAttemptToExtend(now);
        }
        // The server has already counted the enrolments and the policy, so only the difference
        // across the call matters.
        const unsigned long long before = DistrictServer().ServedCount();
        ASSERT_EQ(plugin->DownloadKeysForActiveEnrollments(), S_OK);
        const unsigned long long asked = DistrictServer().ServedCount() - before;
        EXPECT_LE(asked, run.most) << run.failures;
        if (run.most) {
            // Without this lower limit the middle run would also pass if the download did nothing
            // at all.
            EXPECT_GE(asked, 1u);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// The policy object
// ---------------------------------------------------------------------------------------------
TEST_F(PluginTest, ThePolicyObjectReadsTheStoredPolicy)
{
    const struct {
        const char* more;
        VARIANT_BOOL storeEncrypted;
        LONG prefetch;
    } cases[] = {
        {"<decryptionSettings value=\"1\"/><signerKeyPreFetch value=\"1\"/>", VARIANT_TRUE, 1},
        {"<decryptionSettings value=\"2\"/>", VARIANT_FALSE, 0},
        {"", VARIANT_FALSE, 0},
    };
    for (const auto& c : cases) {
        Serve(Policy("footer", c.more));
        // The result is ignored on purpose: in the first round no session has been started yet and
        // the call answers E_FAIL. Later rounds need it so that the store is closed before its
        // folder is removed.
        plugin->EndSession();
        // A fresh store each time: the policy is fetched when none is stored.
        std::error_code ec;
        fs::remove_all(DataFolder(), ec);
        Begin();
        ComPtr<IPluginPolicy> policy;
        ASSERT_EQ(plugin->get_Policy(&policy), S_OK);
        // The value 1 is neither VARIANT_TRUE, which is -1, nor VARIANT_FALSE, which is 0, so the
        // getter has to write one of them for the comparison to hold.
        VARIANT_BOOL flag = 1;
        ASSERT_EQ(policy->get_StoreEncryptedEnabled(&flag), S_OK);
        EXPECT_EQ(flag, c.storeEncrypted) << c.more;
        LONG prefetch = -1;
        ASSERT_EQ(policy->get_AutoKeyPrefetchEnabled(&prefetch), S_OK);
        EXPECT_EQ(prefetch, c.prefetch) << c.more;
        // A policy without rules is stored as an empty rules file: no groups, on every call.
        LONG groups = -1;
        // Asked twice, so that an answer remembered from the first call is tested as well as the
        // one read from the file.
        for (int i = 0; i < 2; ++i) {
            ASSERT_EQ(policy->get_ActiveDirectoryInRulesCount(&groups), S_OK);
            EXPECT_EQ(groups, 0);
        }
        BSTR group = reinterpret_cast<BSTR>(1);
        // With no groups each index gives S_OK and a null text, the negative one included. The
        // first pass also has to overwrite the bad pointer set above.
        for (LONG index : {-1, 0, 1}) {
            ASSERT_EQ(policy->get_ActiveDirectoryInRulesItem(index, &group), S_OK);
            EXPECT_EQ(group, nullptr);
        }
        EXPECT_EQ(policy->get_MessageFooter(nullptr), E_INVALIDARG);
        // The same through late binding.
        VARIANT footer;
        VariantInit(&footer);
        // Goes through IDispatch by member name, as script hosts do. The VARIANT owns the text it
        // receives, which VariantClear frees.
        ASSERT_EQ(platform::com::InvokeByName(policy.Get(), u"MessageFooter", DISPATCH_PROPERTYGET, {}, &footer), S_OK);
        ASSERT_EQ(footer.vt, VT_BSTR);
        EXPECT_EQ(KrBase::UTF8StringFromW(footer.bstrVal), "footer");
        VariantClear(&footer);
    }
    // Without a stored policy there is no policy object.
    OwnStore()->DeletePolicy();
    ComPtr<IPluginPolicy> none;
    // The policy was deleted through another store, so get_Policy has to look at the database
    // again and cannot answer from what the session read at its start.
    EXPECT_EQ(plugin->get_Policy(&none), E_FAIL);
    EXPECT_EQ(plugin->get_Policy(nullptr), E_INVALIDARG);
}

// The directory groups of a rules file that is there but cannot be loaded (cut by a write that
// stopped short) are not known: the count never answers "no groups", it fails and the log says
// why, on every call, until the file loads again.
TEST_F(PluginTest, TheGroupsOfARulesFileThatCannotBeLoadedAreNeverNone)
{
    // The rules travel inside the policy as text, so their own markup is written with entities.
    // Unescaped, the policy parser would take the tags for elements of its own.
    auto rule = [](const std::string& group) {
        return "&lt;Rule action=\"encrypt\"&gt;&lt;Match field=\"envTo\"&gt;&lt;MatchDirectory "
               "type=\"ActiveDirectory\" test=\"isMemberOf\"&gt;" +
               group + "&lt;/MatchDirectory&gt;&lt;/Match&gt;&lt;/Rule&gt;";
    };
    Serve(Policy("groups", "<encryptRules>&lt;Document&gt;&lt;RuleSet&gt;" + rule("Sales B") + rule("Legal C") +
                               "&lt;/RuleSet&gt;&lt;/Document&gt;</encryptRules>"));
    Begin();
    const fs::path rules(KrBase::UTF8StringFromW(OwnStore()->EncryptionRulesXmlFilepath()));
    std::string whole;
    {
        std::ifstream in(rules, std::ios::binary);
        whole.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // The cut below depends on this. Were the name missing, find would answer npos, substr would
    // return the whole text, and the file would be written back undamaged.
    ASSERT_NE(whole.find("Legal C"), std::string::npos);
    // Cuts the file in the middle of the second rule, which leaves elements open so that it no
    // longer parses. The stream is a temporary, so the file is flushed and closed at the end of
    // the statement, before the session reads it.
    std::ofstream(rules, std::ios::binary | std::ios::trunc) << whole.substr(0, whole.find("Legal C"));

    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\Orvanta\\KrLogging", 0, nullptr, 0, KEY_WRITE, nullptr,
                              &key, nullptr),
              ERROR_SUCCESS);
    const DWORD all = 5;
    RegSetValueExW(key, u"Level", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&all), sizeof all);
    RegCloseKey(key);
    // The logger has to take up the new level before the capture starts and the failing calls are
    // made, or their message might not be recorded.
    platform::logging::ReloadSettings();
    platform::logging::StartCapture();
    ComPtr<IPluginPolicy> policy;
    ASSERT_EQ(plugin->get_Policy(&policy), S_OK);
    LONG groups = 7;
    BSTR group = nullptr;
    // The second round shows that the failure is not remembered as an empty list, which would turn
    // the next answer into S_OK with 0 groups.
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(policy->get_ActiveDirectoryInRulesCount(&groups), E_FAIL);
        EXPECT_EQ(policy->get_ActiveDirectoryInRulesItem(0, &group), E_FAIL);
        EXPECT_EQ(group, nullptr);
    }
    int told = 0;
    // Adds one for each captured message that names this very file, so messages about other things
    // do not count.
    for (const platform::logging::Record& r : platform::logging::TakeCaptured())
        told += r.text.find("The encryption rules file " + rules.string() + " cannot be loaded") != std::string::npos;
    platform::logging::StopCapture();
    EXPECT_GE(told, 1);

    // Whole again: the next call loads the groups.
    std::ofstream(rules, std::ios::binary | std::ios::trunc) << whole;
    // The same policy object is used as before the repair, so a host need not fetch a new one once
    // the file can be read again.
    ASSERT_EQ(policy->get_ActiveDirectoryInRulesCount(&groups), S_OK);
    EXPECT_EQ(groups, 2);
    // Groups keep the order of the rules: index 0 is "Sales B" and index 1 "Legal C". The text
    // belongs to the caller, who frees it below.
    ASSERT_EQ(policy->get_ActiveDirectoryInRulesItem(1, &group), S_OK);
    EXPECT_EQ(KrBase::UTF8StringFromW(KrBase::WStringFromBSTR(group)), "Legal C");
    SysFreeString(group);
}

TEST_F(PluginTest, PolicyDownloadAndUpdateFollowTheStarter)
{
    Begin();
    // Served only after the start, so the stored policy is still the older one and the new footer
    // can only arrive through the calls below.
    Serve(Policy("newer"));
    EXPECT_EQ(plugin->DownloadPolicy(), S_OK);
    EXPECT_EQ(plugin->UpdatePolicy(), S_OK);
    ComPtr<IPluginPolicy> policy;
    ASSERT_EQ(plugin->get_Policy(&policy), S_OK);
    BSTR footer = nullptr;
    ASSERT_EQ(policy->get_MessageFooter(&footer), S_OK);
    EXPECT_EQ(Take(footer), "newer");
    Serve("<notAPolicy/>");
    // The served document is not a client policy, so the download has to report failure instead of
    // S_OK.
    EXPECT_EQ(plugin->DownloadPolicy(), E_FAIL);
    // A session started without a prompt object still hands out an encryptor and a decryptor, over
    // the server's own user; a null out pointer is refused.
    ComPtr<IMessageEncryptor> encryptor;
    EXPECT_EQ(plugin->get_MessageEncryptor(nullptr), E_INVALIDARG);
    EXPECT_EQ(plugin->get_MessageEncryptor(&encryptor), S_OK);
    EXPECT_TRUE(encryptor);
    ComPtr<IMessageDecryptor> decryptor;
    EXPECT_EQ(plugin->get_MessageDecryptor(nullptr), E_INVALIDARG);
    EXPECT_EQ(plugin->get_MessageDecryptor(&decryptor), S_OK);
    EXPECT_TRUE(decryptor);
}

// A host's add-in and another component share the one session: one ends and begins it again
// while the other asks for encryptors and decryptors. A member that was already inside when the
// session ended finishes on what it took; one that comes after the end answers E_FAIL.
TEST_F(PluginTest, TheSessionEndedOnOneThreadWhileAnotherTakesEncryptorsStaysSound)
{
    Begin();
    std::atomic<bool> done{false};
    std::atomic<int> handedOut{0};
    std::thread asker([&] {
        // COM is set up for each thread separately, so this one initialises it before its first
        // COM call.
        CoInitialize(nullptr);
        ComPtr<IPlugin> shared = NewPlugin();
        while (!done.load()) {
            ComPtr<IMessageEncryptor> encryptor;
            ComPtr<IMessageDecryptor> decryptor;
            const HRESULT e = shared->get_MessageEncryptor(&encryptor);
            const HRESULT d = shared->get_MessageDecryptor(&decryptor);
            EXPECT_TRUE(e == S_OK || e == E_FAIL);
            EXPECT_TRUE(d == S_OK || d == E_FAIL);
            // The pointer must be set exactly when the call succeeded. An object returned with
            // E_FAIL, or S_OK without one, is wrong whichever moment the session ended.
            EXPECT_EQ(e == S_OK, encryptor != nullptr);
            EXPECT_EQ(d == S_OK, decryptor != nullptr);
            handedOut += (e == S_OK) + (d == S_OK);
        }
        // Released before CoUninitialize, because the ComPtr would otherwise let go of the object
        // at the end of the lambda, after COM has been shut down on this thread.
        shared = nullptr;
        CoUninitialize();
    });
    for (int round = 0; round < 15; ++round) {
        // EXPECT and not ASSERT: an early return would destroy the running thread object without a
        // join, which ends the whole process.
        EXPECT_EQ(plugin->EndSession(), S_OK);
        EXPECT_EQ(plugin->BeginSession(0), S_OK);
    }
    done = true;
    asker.join();
    // Makes sure the two threads really met. If the other one had been refused each time, the
    // checks in its loop would have passed without testing anything.
    EXPECT_GT(handedOut.load(), 0);
    EXPECT_EQ(plugin->EndSession(), S_OK);
    ComPtr<IMessageEncryptor> after;
    EXPECT_EQ(plugin->get_MessageEncryptor(&after), E_FAIL);
}

// ---------------------------------------------------------------------------------------------
// Identity views
// ---------------------------------------------------------------------------------------------
TEST_F(ScriptedSessionTest, AnIdentityWithTwoEnrolmentsShowsBothThroughItsViews)
{
    Begin();
    std::shared_ptr<KrStoredImpl> store = OwnStore();
    // One address enrolled in two districts gives two rows in the store. The session must show
    // them as one identity with two enrolments, so the count below is 1 and not 2.
    ASSERT_GE(store->DbCreateUserEnrollment("carol@open.test", store->DbCreateIBEDistrict("open.test#7")), 0);
    ASSERT_GE(store->DbCreateUserEnrollment("carol@open.test", store->DbCreateIBEDistrict("sign.test")), 0);
    store->SetDefaultEnrollment(u"carol@open.test", u"sign.test");

    LONG count = 0;
    ASSERT_EQ(plugin->get_UserIdentityCount(&count), S_OK);
    ASSERT_EQ(count, 1);
    ComPtr<IUserIdentity> identity;
    ASSERT_EQ(plugin->get_UserIdentityItem(0, &identity), S_OK);
    ASSERT_TRUE(identity);
    ComPtr<IUserIdentity> past;
    EXPECT_EQ(plugin->get_UserIdentityItem(1, &past), S_OK);
    EXPECT_FALSE(past);

    BSTR name = nullptr;
    ASSERT_EQ(identity->get_Name(&name), S_OK);
    EXPECT_EQ(Take(name), "carol@open.test");
    ASSERT_EQ(identity->get_UserEnrollmentCount(&count), S_OK);
    ASSERT_EQ(count, 2);
    // Keyed by district, because the test does not rely on the order in which the enrolments are
    // listed.
    std::map<std::string, std::pair<std::string, LONG>> seen;  // district -> (display, default)
    for (LONG i = 0; i < 2; ++i) {
        ComPtr<IUserEnrollment> enrollment;
        ASSERT_EQ(identity->get_UserEnrollmentItem(i, &enrollment), S_OK);
        ASSERT_TRUE(enrollment);
        BSTR district = nullptr, display = nullptr;
        LONG isDefault = -1, canExtend = -1;
        ASSERT_EQ(enrollment->get_DistrictName(&district), S_OK);
        ASSERT_EQ(enrollment->get_DistrictDisplayName(&display), S_OK);
        ASSERT_EQ(enrollment->get_IsDefault(&isDefault), S_OK);
        ASSERT_EQ(enrollment->get_CanExtendSendClock(&canExtend), S_OK);
        EXPECT_TRUE(canExtend == 0 || canExtend == 1);
        seen[Take(district)] = {Take(display), isDefault};
    }
    ASSERT_EQ(seen.count("sign.test"), 1u);
    ASSERT_EQ(seen.count("open.test#7"), 1u);
    // A name without a serial is shown as the printer's plain form.
    EXPECT_EQ(seen["sign.test"], std::make_pair(std::string("sign.test"), LONG{1}));
    EXPECT_EQ(seen["open.test#7"].second, 0);
    // Only the beginning is compared, as the form in which the serial is shown is left open here.
    EXPECT_EQ(seen["open.test#7"].first.rfind("open.test", 0), 0u) << seen["open.test#7"].first;
    ComPtr<IUserEnrollment> none;
    EXPECT_EQ(identity->get_UserEnrollmentItem(2, &none), S_OK);
    EXPECT_FALSE(none);
    EXPECT_EQ(identity->get_UserEnrollmentItem(-1, &none), E_INVALIDARG);
    EXPECT_EQ(identity->get_Name(nullptr), E_INVALIDARG);
    BSTR account = nullptr, district = nullptr;
    ASSERT_EQ(plugin->GetDefaultEnrollment(&account, &district), S_OK);
    EXPECT_EQ(Take(account), "carol@open.test");
    // An identity handed out keeps its store only while it is held.
    std::weak_ptr<KrStoredImpl> weak = store;
    // The identity is a temporary that is gone at the end of this line. After the reset below
    // nothing of the test holds the store, so a weak pointer still alive would mean that identity
    // and store keep each other.
    ASSERT_TRUE(store->FindUserIdentityByIndex(0));
    store.reset();
    EXPECT_TRUE(weak.expired());
    EXPECT_EQ(Take(district), "sign.test");
}

// Two hosts' threads on the one session ask for the identities (each count reloads the list the
// items are taken from) while a third thread enrols addresses: every answer is one of the
// enrolled addresses, and at the end each of them is counted once.
TEST_F(ScriptedSessionTest, IdentitiesReadOnTwoThreadsWhileAThirdEnrolsAreWhole)
{
    Begin();
    std::shared_ptr<KrStoredImpl> seeding = OwnStore();
    const int district = seeding->DbCreateIBEDistrict("open.test");
    ASSERT_GE(district, 0);
    constexpr int kEnrolments = 40;
    auto address = [](int i) { return "user" + std::to_string(i) + "@open.test"; };
    std::atomic<bool> enrolled{false};
    // One list per reader, so neither needs a lock, and both are read only after the threads have
    // been joined. Errors are collected here and checked on the main thread.
    std::vector<std::string> wrong[2];
    std::vector<std::thread> readers;
    for (int r = 0; r < 2; ++r) {
        readers.emplace_back([&, r] {
            CoInitialize(nullptr);
            ComPtr<IPlugin> shared = NewPlugin();
            // At least 300 turns each, and on until the enrolments are in (at most 20000).
            for (int turn = 0; turn < 20000 && (turn < 300 || !enrolled); ++turn) {
                LONG count = -1;
                // While enrolling is under way each number from 0 to 40 is a correct count, so
                // only a failure or a value outside that range is noted.
                if (shared->get_UserIdentityCount(&count) != S_OK || count < 0 || count > kEnrolments)
                    wrong[r].push_back("count " + std::to_string(count));
                ComPtr<IUserIdentity> identity;
                // Steps by 7 through the 41 indices 0 to 40. The two numbers share no factor, so
                // 41 turns visit each index once, and the second reader runs one place ahead.
                // Index 40 is past the end even when all are enrolled.
                if (shared->get_UserIdentityItem((turn * 7 + r) % (kEnrolments + 1), &identity) != S_OK) {
                    wrong[r].push_back("item refused");
                } else if (identity) {
                    // A null identity is no error, since the list may not reach that index yet.
                    // Only an identity that was handed out has its name checked.
                    BSTR name = nullptr;
                    identity->get_Name(&name);
                    const std::string text = Take(name);
                    if (text.rfind("user", 0) != 0 || text.size() < 15 || text.substr(text.size() - 10) != "@open.test")
                        wrong[r].push_back("name " + text);
                }
            }
            shared = nullptr;
            CoUninitialize();
        });
    }
    std::thread enrolling([&] {
        // Written through the test's own store, so the readers see a new address only by way of
        // the database they share.
        for (int i = 0; i < kEnrolments; ++i) seeding->DbCreateUserEnrollment(address(i), district);
        // Set after the last row is in, since the readers may stop as soon as they see it and have
        // done their 300 turns.
        enrolled = true;
    });
    enrolling.join();
    for (std::thread& reader : readers) reader.join();
    EXPECT_EQ(wrong[0], std::vector<std::string>{});
    EXPECT_EQ(wrong[1], std::vector<std::string>{});

    LONG count = 0;
    // This count also reloads the list, now that all writes are finished, and the items below are
    // taken from it.
    ASSERT_EQ(plugin->get_UserIdentityCount(&count), S_OK);
    ASSERT_EQ(count, kEnrolments);
    std::set<std::string> names;
    for (LONG i = 0; i < count; ++i) {
        ComPtr<IUserIdentity> identity;
        ASSERT_EQ(plugin->get_UserIdentityItem(i, &identity), S_OK);
        ASSERT_TRUE(identity);
        BSTR name = nullptr;
        identity->get_Name(&name);
        // A set drops repeats. With 40 items read and 40 different names expected, an address
        // listed twice would leave another one missing.
        names.insert(Take(name));
    }
    std::set<std::string> expected;
    for (int i = 0; i < kEnrolments; ++i) expected.insert(address(i));
    EXPECT_EQ(names, expected);
}

TEST(UserIdentityViews, ViewsMadeDirectlyAreEmpty)
{
    ComPtr<IUserIdentity> identity;
    // Made without a session or store behind it, so each member has to cope with having nothing to
    // show.
    ASSERT_EQ(CUserIdentity::CreateInstance(nullptr, IID_IUserIdentity, reinterpret_cast<void**>(&identity)), S_OK);
    BSTR name = nullptr;
    ASSERT_EQ(identity->get_Name(&name), S_OK);
    // An empty identity gives an empty text that is allocated, not a null one. The enrolment below
    // differs: its two district texts are null.
    ASSERT_NE(name, nullptr);
    EXPECT_EQ(Take(name), "");
    LONG count = -1;
    ASSERT_EQ(identity->get_UserEnrollmentCount(&count), S_OK);
    EXPECT_EQ(count, 0);
    ComPtr<IUserEnrollment> enrollment;
    for (LONG index : {0, 1}) {
        ASSERT_EQ(identity->get_UserEnrollmentItem(index, &enrollment), S_OK);
        EXPECT_FALSE(enrollment);
    }

    ASSERT_EQ(CUserEnrollment::CreateInstance(nullptr, IID_IUserEnrollment, reinterpret_cast<void**>(&enrollment)),
              S_OK);
    // A bad pointer to begin with, so the getter has to write the null itself.
    BSTR district = reinterpret_cast<BSTR>(1);
    ASSERT_EQ(enrollment->get_DistrictName(&district), S_OK);
    EXPECT_EQ(district, nullptr);
    ASSERT_EQ(enrollment->get_DistrictDisplayName(&district), S_OK);
    EXPECT_EQ(district, nullptr);
    LONG isDefault = -1;
    ASSERT_EQ(enrollment->get_IsDefault(&isDefault), S_OK);
    EXPECT_EQ(isDefault, 0);
    LONGLONG time = 0;
    // The send clock cannot be answered without an enrolment, so these two members fail, while the
    // names and the default flag answer S_OK with null and 0.
    EXPECT_EQ(enrollment->get_TimeOnSendClock(&time), E_FAIL);
    LONG canExtend = 0;
    EXPECT_EQ(enrollment->get_CanExtendSendClock(&canExtend), E_FAIL);
}

}  // namespace
}  // namespace sessiontest
