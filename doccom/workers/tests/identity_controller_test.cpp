// The identity tasks against the local district, with the wait dialog, the browser sign-in
// dialogs and message boxes answered through the scripted UI driver.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "baselib/KrBase.h"
#include "district_provider_fixture.h"
#include "doccom/KrCOM3Resources.h"
#include "doccom/ToskIdentityController.h"
#include "doccom/WebBrowserAuthController.h"
#include "platform/kernel.h"
#include "platform/registry.h"
#include "platform/shell.h"
#include "platform/ui_driver.h"
#include "pluginlib/KrIdentityManager.h"
#include "pluginlib/KrServerFault.h"
#include "server.h"
#include "tn/status.h"

namespace {

using platform::ui::Match;
using platform::ui::ScriptedDriver;
using C = ToskIdentityController;

// Runs the identity controller and the browser sign-in controller against a local district and
// checks the returned identities, the exception types, the requests made and the keys stored. The
// fixture's window is both the parent of the dialogs and the receiver of the key-store messages
// that Broadcasts counts. Calls that open dialogs block the test thread, so an answer is queued in
// driver_ beforehand, or a second thread plays the user or the browser. IdentityOf and SetUp
// discard the traffic they cause, which lets a test count from zero. Launched addresses are read
// back from the launch journal.
class IdentityControllerTest : public doccomtest::ScriptedProviderTest {
protected:
    void SetUp() override
    {
        ScriptedProviderTest::SetUp();
        // A fatal assertion in the base SetUp only returns from that function, so its failure has
        // to be checked here before going on.
        if (HasFatalFailure()) return;
        // A top-level window, because a message broadcast to windows reaches that kind and not
        // child windows. It is created without WS_VISIBLE, so it stays hidden.
        window_ = CreateWindowExW(0, u"STATIC", u"document", WS_OVERLAPPEDWINDOW, 0, 0, 200, 100, nullptr, nullptr,
                                  nullptr, nullptr);
        ASSERT_NE(window_, nullptr);
        // Registering the same string yields the same message number in every program of the
        // session, so this matches whatever a sender registers under that string. The number is
        // only known at run time.
        keyStoreMessage_ = RegisterWindowMessageW(u"{0F7E473A-CAA9-4208-AE2B-7ACCF0AD7A56}");
        platform::SetLaunchJournalMode(platform::LaunchJournalMode::Shell);
        // A scheme needs two keys: the class key, marked as a URL scheme by its "URL Protocol"
        // value, and the open command, in which %1 stands for the address.
        SetClass(u"https", u"URL:https", u"URL Protocol");
        SetClass(u"https\\shell\\open\\command", u"/opt/browser \"%1\"");
        // With http registered as well, an http address that stays unopened was not held back by a
        // missing handler.
        SetClass(u"http", u"URL:http", u"URL Protocol");
        SetClass(u"http\\shell\\open\\command", u"/opt/browser \"%1\"");
        // Drops the requests logged so far, so that a test sees its own.
        Requests();
    }
    void TearDown() override
    {
        if (window_) DestroyWindow(window_);
        // The environment belongs to the whole process, and a test that stops at a fatal assertion
        // skips its own unsetenv. Clearing it here keeps the offline state out of the next test.
        unsetenv("KR_INET_OFFLINE");
        platform::ClearLaunchJournalModeSetting();
        ScriptedProviderTest::TearDown();
    }

    // Writes one string value under the user's classes. A null name writes the key's default
    // value. The function returns void because the fatal assertions in it need that.
    static void SetClass(const std::u16string& key, const std::u16string& value, LPCWSTR name = nullptr)
    {
        HKEY k = nullptr;
        ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, (u"Software\\Classes\\" + key).c_str(), 0, nullptr, 0,
                                  KEY_ALL_ACCESS, nullptr, &k, nullptr),
                  ERROR_SUCCESS);
        // The size is in bytes and includes the terminating null: "URL:http" has 8 characters, so
        // 9 * 2 = 18 bytes are written.
        ASSERT_EQ(RegSetValueExW(k, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                                 static_cast<DWORD>((value.size() + 1) * sizeof(char16_t))),
                  ERROR_SUCCESS);
        RegCloseKey(k);
    }

    // How many key-store messages reached the window (taken from its queue).
    int Broadcasts()
    {
        int count = 0;
        // The filter's lower and upper bounds are the same message, so other messages stay queued.
        // Messages are removed as they are counted, so a second call right after the first returns
        // 0.
        MSG msg;
        while (PeekMessageW(&msg, window_, keyStoreMessage_, keyStoreMessage_, PM_REMOVE)) ++count;
        return count;
    }

    // Looks the address up and leaves an identity ready for encryption. The messages and requests
    // of the lookup are discarded, so later counts cover the step under test. No decryption key is
    // stored by this.
    std::shared_ptr<ToskIdentity> IdentityOf(const std::u16string& address)
    {
        std::shared_ptr<ToskIdentity> identity = C().GetIdentityForEncryption(window_, lib, store, address);
        Broadcasts();
        Requests();
        return identity;
    }

    // Plays the browser: signs in at the address the dialog opened and hands the token to a store
    // of its own, as the token handler of the browser does.
    void SignInFromTheJournal()
    {
        std::vector<platform::LaunchRecord> launched;
        // The launch happens on another thread, so the journal is polled, up to 500 * 10 ms = 5
        // seconds.
        for (int i = 0; i < 500 && launched.empty(); ++i) {
            launched = platform::ReadLaunchJournal();
            if (launched.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // A failure here only leaves this helper. The calling thread goes on to its own wait for
        // the Proceed button and then cancels the dialog.
        ASSERT_EQ(launched.size(), 1u);
        const std::string location = KrBase::UTF8StringFromW(launched[0].file);
        // The registered command ends in "%1", so the address has to be the last argument of the
        // launched command line.
        EXPECT_EQ(launched[0].argv.back(), launched[0].file);
        const std::string document = SignIn(location, kSignUser, kSignPassword);
        auto manager = std::make_shared<KrIdentityManagerImpl>();
        // The token goes in through a separate store object, so the key that the waiting dialog
        // finds did not come from a direct call on the test's own store object.
        manager->SetStored(NewStore());
        bool success = false;
        std::u16string address;
        manager->ReceiveAuthTokenResponse(KrBase::WStringFromUTF8(document), success, address);
        EXPECT_TRUE(success);
    }

    // Null until SetUp creates it; TearDown checks for that because SetUp can return early.
    HWND window_ = nullptr;
    UINT keyStoreMessage_ = 0;
};

// Covers an empty list, which returns empty, and null arguments, which throw. The two counts at
// the end cover all the calls together: none sent a request or posted a key-store message.
TEST_F(IdentityControllerTest, ArgumentsAreCheckedBeforeAnythingIsMade)
{
    EXPECT_TRUE(C().getToskIdentitiesFederated(window_, lib, store, {}).empty());
    // A non-null identity, so that in the calls using it the null window or null store is the
    // argument at fault.
    std::shared_ptr<ToskIdentity> someone = lib->NewIdentity();
    EXPECT_THROW(C().getToskIdentitiesFederated(nullptr, lib, store, {u"ann@open.test"}), C::UnexpectedException);
    EXPECT_THROW(C().GetIdentityForEncryption(nullptr, lib, store, u"ann@open.test"), C::UnexpectedException);
    EXPECT_THROW(C().PrepareIdentityKeys(nullptr, lib, store, someone, false), C::UnexpectedException);
    EXPECT_THROW(C().PrepareIdentityKeys(window_, lib, nullptr, someone, false), C::UnexpectedException);
    EXPECT_THROW(C().PrepareIdentityKeys(window_, lib, store, nullptr, false), C::UnexpectedException);
    EXPECT_TRUE(Requests().empty());
    EXPECT_EQ(Broadcasts(), 0);
}

// Checks a list that succeeds and then the failures of the list and single lookups, each of which
// names the offending address in its exception.
TEST_F(IdentityControllerTest, ListOfAddresses)
{
    C::IdentityList found = C().getToskIdentitiesFederated(window_, lib, store, {u"ann@open.test", u"sam@sign.test"});
    ASSERT_EQ(found.size(), 2u);
    // The first and last results match the first and last addresses, so the result keeps the order
    // of the input.
    EXPECT_EQ(found.front()->DistrictName(), "open.test#1");
    EXPECT_EQ(found.back()->CommonName(), "sam@sign.test");
    // One message for the whole call, not one for each of the two identities.
    EXPECT_EQ(Broadcasts(), 1);
    try {
        // One malformed entry fails the whole list, even though the valid address comes before it.
        C().getToskIdentitiesFederated(window_, lib, store, {u"bob@open.test", u"not an address"});
        ADD_FAILURE() << "no exception";
    } catch (const C::InvalidEmailAddressException& e) {
        EXPECT_EQ(e.emailAddress, u"not an address");
    }
    try {
        C().GetIdentityForEncryption(window_, lib, store, u"x@");
        ADD_FAILURE() << "no exception";
    } catch (const C::InvalidEmailAddressException& e) {
        EXPECT_EQ(e.emailAddress, u"x@");
    }
    try {
        // This address is well formed but has no district, so it ends in a different exception
        // from the malformed ones.
        C().getToskIdentitiesFederated(window_, lib, store, {u"ann@open.test", u"eve@nowhere.test"});
        ADD_FAILURE() << "no exception";
    } catch (const C::NoDistrictException& e) {
        EXPECT_EQ(e.emailAddress, u"eve@nowhere.test");
    }
    // The earlier count emptied the queue, so zero here means that none of the three failing calls
    // posted a message.
    EXPECT_EQ(Broadcasts(), 0);
}

// Feeds status codes straight to the mapping function, without a lookup, so each code's outcome
// can be checked alone.
TEST_F(IdentityControllerTest, LookupStatusesOfTheListAndSingleTasks)
{
    try {
        C::ThrowForLookupStatus(window_, TN_ERROR_AUTHORIZATION_DENIED, u"ann@open.test");
    } catch (const C::NoDistrictException& e) {
        EXPECT_EQ(e.emailAddress, u"ann@open.test");
    }
    // A district that does not answer is the key server's silence while the network is there, the
    // network's otherwise.
    EXPECT_THROW(C::ThrowForLookupStatus(window_, TN_ERROR_NETWORK_CONNECT, u"a@b.c"),
                 C::KeyServerUnreachableException);
    EXPECT_THROW(C::ThrowForLookupStatus(window_, TN_ERROR_URL, u"a@b.c"), C::KeyServerUnreachableException);
    ::setenv("KR_INET_OFFLINE", "1", 1);
    // The same two codes as above now give the network exception; only the offline variable has
    // changed.
    EXPECT_THROW(C::ThrowForLookupStatus(window_, TN_ERROR_NETWORK_CONNECT, u"a@b.c"), C::NetworkException);
    EXPECT_THROW(C::ThrowForLookupStatus(window_, TN_ERROR_URL, u"a@b.c"), C::NetworkException);
    ::unsetenv("KR_INET_OFFLINE");
    std::u16string text, caption;
    // The box blocks the call until it is answered, so the handler is queued first. It copies the
    // caption and text while the window still exists and presses OK last.
    driver_->Queue(Match::MessageBox(), [&](const platform::ui::WindowView& view) {
        caption = view.caption;
        for (const auto& c : view.controls)
            if (c.kind == "text") text += c.text;
        platform::ui::PressId(view.hwnd, IDOK);
    });
    // This status is told to the user in a box first and then thrown, so the caller gets the
    // exception after OK is pressed.
    EXPECT_THROW(C::ThrowForLookupStatus(window_, TN_ERROR_DOWNLOAD_FAILURE, u"a@b.c"), C::UnexpectedException);
    EXPECT_EQ(text, u"Encryption error number 574");
    EXPECT_EQ(caption, u"Error");
}

// Starts with one success, for ann, then drives bob through the failures. Since bob never gets a
// key, each failure starts from the same state.
TEST_F(IdentityControllerTest, PreparationStoresTheKeysAndMapsFailures)
{
    std::shared_ptr<ToskIdentity> ann = IdentityOf(u"ann@open.test");
    EXPECT_FALSE(store->HaveDecryptionKeyForIdentity(*ann));
    EXPECT_TRUE(C().PrepareIdentityForEncryption(window_, lib, store, ann));
    EXPECT_TRUE(store->HaveDecryptionKeyForIdentity(*ann));
    // IdentityOf emptied the queue, so this one message comes from storing the key.
    EXPECT_EQ(Broadcasts(), 1);

    std::shared_ptr<ToskIdentity> bob = IdentityOf(u"bob@open.test");
    // A refused authentication (no prompt answers it) names the identity.
    Force("open.test", "http:401");
    try {
        C().PrepareIdentityForDecryption(window_, lib, store, bob);
        ADD_FAILURE() << "no exception";
    } catch (const C::NoKeyForIdentityException& e) {
        EXPECT_EQ(e.identityName, u"bob@open.test");
    }
    // Any other answer than 200 is a failed download, taken as the user's stop, without a box.
    Force("open.test", "http:500");
    EXPECT_THROW(C().PrepareIdentityForDecryption(window_, lib, store, bob), C::UserException);
    // A key that is not bob's, and an answer longer than a key server's can be: refused, nothing
    // stored, and what was refused noted for the box that tells of it.
    for (const char* refused : {"broken:other-identity", "broken:foreign-master", "broken:padded"}) {
        SCOPED_TRACE(refused);
        Force("open.test", refused);
        // Clears the note left by the previous pass, so the text found below belongs to this
        // answer.
        KrClearServerFault();
        EXPECT_THROW(C().PrepareIdentityForDecryption(window_, lib, store, bob), C::GeneralException);
        const std::string note = KrTakeServerFault();
        // The padded answer is refused for its length, the other two because the key in them
        // belongs to someone else, so the expected text depends on the case.
        EXPECT_NE(note.find(std::string(refused) == "broken:padded" ? "is longer than any answer"
                                                                    : "holds a key that is not bob@open.test's"),
                  std::string::npos)
            << note;
    }
    // The forced answer is lifted and the key server is routed to a port where nothing listens, so
    // the failure is now a refused connection instead of a bad answer.
    Force("open.test", "none");
    RouteKeyServer("open.test", static_cast<uint16_t>(ClosedPort()));
    EXPECT_THROW(C().PrepareIdentityForDecryption(window_, lib, store, bob), C::KeyServerUnreachableException);
    setenv("KR_INET_OFFLINE", "1", 1);
    // The same refused connection is reported as a network failure once the machine counts as
    // offline.
    EXPECT_THROW(C().PrepareIdentityForDecryption(window_, lib, store, bob), C::NetworkException);
    unsetenv("KR_INET_OFFLINE");
    // A fresh identity with nothing filled in is rejected as unexpected, not as a connection
    // failure, although the key server is still routed to the closed port.
    EXPECT_THROW(C().PrepareIdentityForDecryption(window_, lib, store, lib->NewIdentity()), C::UnexpectedException);
    // After all the failures bob has no key, ann's key is untouched and no message was posted.
    EXPECT_FALSE(store->HaveDecryptionKeyForIdentity(*bob));
    EXPECT_TRUE(store->HaveDecryptionKeyForIdentity(*ann));
    EXPECT_EQ(Broadcasts(), 0);
    // No window came up without an answer, which confirms that these failures showed no box.
    EXPECT_TRUE(driver_->Unanswered().empty());
}

// The test thread is held inside the controller while the dialogs are up, so the sign-in and the
// press on Proceed have to come from a second thread.
TEST_F(IdentityControllerTest, BrowserSignInThenTheKeyIsThere)
{
    std::shared_ptr<ToskIdentity> sam = IdentityOf(u"sam@sign.test");
    driver_->Queue(Match::Template(IDD_WEBAUTH_COMMENCE), ScriptedDriver::PressButton(IDOK));
    const Match finish = Match::Template(IDD_WEBAUTH_FINISH);
    // The second dialog is announced to the driver before the controller runs, because its answer
    // comes from the thread and not from the queue.
    driver_->Expect(finish);
    std::thread browser([&] {
        auto shown = driver_->WaitForWindow(finish);
        ASSERT_TRUE(shown.has_value());
        // Proceed has to be disabled before the sign-in, otherwise the wait below would not show
        // that the new key enabled it.
        EXPECT_FALSE(shown->Control(IDC_WEBAUTH_PROCEED)->enabled);
        SignInFromTheJournal();
        for (int i = 0; i < 1000; ++i) {
            // The press fails while the button is disabled, so this loop doubles as the wait for
            // the key, up to 1000 * 10 ms = 10 seconds.
            if (platform::ui::PressId(shown->hwnd, IDC_WEBAUTH_PROCEED)) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ADD_FAILURE() << "Proceed never became enabled";
        // Without this the controller would stay in its dialog and the test thread would never
        // reach the join.
        platform::ui::PressId(shown->hwnd, IDCANCEL);
    });
    EXPECT_NO_THROW(C().PrepareIdentityForEncryption(window_, lib, store, sam));
    browser.join();
    EXPECT_TRUE(store->HaveDecryptionKeyForIdentity(*sam));
    EXPECT_EQ(Broadcasts(), 1);
    // Reading does not empty the journal: the browser thread has already read this same record.
    const auto launched = platform::ReadLaunchJournal();
    ASSERT_EQ(launched.size(), 1u);
    // rfind with position 0 is a prefix test. The id that follows is not compared.
    EXPECT_EQ(KrBase::UTF8StringFromW(launched[0].file).rfind("https://keys.sign.test/v1/auth?id=", 0), 0u);
}

// Ends the sign-in in three ways: Cancel in the first dialog, Cancel in the second, and the
// close-dialogs message. All three reach the caller as UserException.
TEST_F(IdentityControllerTest, GivingUpTheSignInIsTheUsersStop)
{
    std::shared_ptr<ToskIdentity> sam = IdentityOf(u"sam@sign.test");
    driver_->Queue(Match::Template(IDD_WEBAUTH_COMMENCE), ScriptedDriver::PressButton(IDCANCEL));
    EXPECT_THROW(C().PrepareIdentityForDecryption(window_, lib, store, sam), C::UserException);
    // Cancelling the first dialog comes before the page is opened, so nothing may have been
    // launched.
    EXPECT_TRUE(platform::ReadLaunchJournal().empty());
    driver_->Queue(Match::Template(IDD_WEBAUTH_COMMENCE), ScriptedDriver::PressButton(IDOK));
    driver_->Queue(Match::Template(IDD_WEBAUTH_FINISH), ScriptedDriver::PressButton(IDCANCEL));
    EXPECT_THROW(C().PrepareIdentityForDecryption(window_, lib, store, sam), C::UserException);
    // The close-dialogs message while the second dialog waits for the key.
    driver_->Queue(Match::Template(IDD_WEBAUTH_COMMENCE), ScriptedDriver::PressButton(IDOK));
    const Match finish = Match::Template(IDD_WEBAUTH_FINISH);
    driver_->Expect(finish);
    // The message may only go out once the second dialog is up, so a thread waits for that window
    // while the test thread is held in the controller.
    std::thread closer([&] {
        auto shown = driver_->WaitForWindow(finish);
        ASSERT_TRUE(shown.has_value());
        // A wait only the person ends: nobody left to answer, the console driver cancels it.
        EXPECT_NE(GetPropW(shown->hwnd, platform::ui::ConsoleDriver::kWaitsForAPersonProp), nullptr);
        KrBase::BroadcastCloseDialogsMessage();
    });
    EXPECT_THROW(C().PrepareIdentityForDecryption(window_, lib, store, sam), C::UserException);
    closer.join();
    // None of the three endings stores a key or posts a key-store message.
    EXPECT_FALSE(store->HaveDecryptionKeyForIdentity(*sam));
    EXPECT_EQ(Broadcasts(), 0);
}

// Runs the sign-in controller directly with addresses it has to refuse. Each pass expects an error
// box, a false result and no launch.
TEST_F(IdentityControllerTest, OnlyHttpsSignInPagesAreOpened)
{
    std::shared_ptr<ToskIdentity> sam = IdentityOf(u"sam@sign.test");
    // The cases are a plain http scheme, a space, a control character, a file address and an https
    // address without a host.
    for (const char16_t* address : {u"http://keys.sign.test/v1/auth?id=x", u"https://keys.sign.test/a b",
                                    u"https://keys.sign.test/\x0001", u"file:///etc/passwd", u"https:///x"}) {
        std::u16string warning;
        driver_->Queue(Match::Template(IDD_WEBAUTH_COMMENCE), ScriptedDriver::PressButton(IDOK));
        driver_->Queue(Match::MessageBox(), [&](const platform::ui::WindowView& view) {
            warning = view.caption;
            platform::ui::PressId(view.hwnd, IDOK);
        });
        // A page that was opened would leave the dialog waiting for a key that never comes.
        const Match finish = Match::Template(IDD_WEBAUTH_FINISH);
        driver_->Expect(finish);
        std::thread watcher([&] {
            auto shown = driver_->WaitForWindow(finish);
            // Usually the dialog closes by itself after the error. If it is still there after 3
            // seconds, it is cancelled so that Run returns and the test fails instead of hanging.
            // The wait may also end without a window.
            if (shown && !driver_->WaitGone(shown->hwnd, 3000)) platform::ui::PressId(shown->hwnd, IDCANCEL);
        });
        EXPECT_FALSE(WebBrowserAuthController(window_, address, store, sam).Run());
        watcher.join();
        EXPECT_EQ(warning, u"Web Browser Error");
    }
    // Checked once after the loop, as a launch in any pass would still be in the journal.
    EXPECT_TRUE(platform::ReadLaunchJournal().empty());
    // The scheme is compared without regard to case, so an upper-case HTTPS address is accepted.
    EXPECT_TRUE(WebBrowserAuthController::IsOpenableAddress(u"HTTPS://keys.sign.test/v1/auth?id=x"));
}

TEST_F(IdentityControllerTest, AKeyAlreadyThereEnablesProceedAtTheFirstTick)
{
    std::shared_ptr<ToskIdentity> ann = IdentityOf(u"ann@open.test");
    // Stores ann's key before the dialogs open. Nobody signs in during this test, so Proceed can
    // only become enabled because of this key.
    C().PrepareIdentityForDecryption(window_, lib, store, ann);
    driver_->Queue(Match::Template(IDD_WEBAUTH_COMMENCE), ScriptedDriver::PressButton(IDOK));
    const Match finish = Match::Template(IDD_WEBAUTH_FINISH);
    driver_->Expect(finish);
    std::thread user([&] {
        auto shown = driver_->WaitForWindow(finish);
        ASSERT_TRUE(shown.has_value());
        // Presses until the button accepts it, for at most 500 * 10 ms = 5 seconds.
        for (int i = 0; i < 500 && !platform::ui::PressId(shown->hwnd, IDC_WEBAUTH_PROCEED); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    });
    EXPECT_TRUE(WebBrowserAuthController(window_, u"https://keys.open.test/v1/auth?id=a", store, ann).Run());
    user.join();
    // The page is opened once even though the key was there from the start.
    EXPECT_EQ(platform::ReadLaunchJournal().size(), 1u);
}

// ---- With progress ----

TEST_F(IdentityControllerTest, AKeyAlreadyStoredNeedsNoDialog)
{
    std::shared_ptr<ToskIdentity> ann = IdentityOf(u"ann@open.test");
    C().PrepareIdentityForDecryptionWithProgress(window_, lib, store, ann);
    EXPECT_TRUE(store->HaveDecryptionKeyForIdentity(*ann));
    // Counts the wait dialogs from the driver's transcript. The transcript accumulates, so the
    // expected totals are 1 after the download, still 1 after the repeat and 2 after the empty
    // list.
    auto shown = [&] {
        int count = 0;
        for (const std::string& line : driver_->Transcript())
            if (line.rfind("shown", 0) == 0 && line.find("Please wait") != std::string::npos) ++count;
        return count;
    };
    EXPECT_EQ(shown(), 1);
    // Drops the requests of the first download, so the check below shows that the repeated call
    // sends none.
    Requests();
    C().PrepareIdentityForDecryptionWithProgress(window_, lib, store, ann);
    EXPECT_EQ(shown(), 1);
    EXPECT_TRUE(Requests().empty());
    // An empty list still goes through the dialog.
    EXPECT_TRUE(C().getToskIdentitiesFederatedWithProgress(window_, lib, store, {}).empty());
    EXPECT_EQ(shown(), 2);
    // Does the lookup and the key download in one call: bob starts from a bare address and ends
    // with a stored key.
    std::shared_ptr<ToskIdentity> bob = C().GetPreparedIdentityWithProgress(window_, lib, store, u"bob@open.test");
    ASSERT_TRUE(bob);
    EXPECT_TRUE(store->HaveDecryptionKeyForIdentity(*bob));
}

// Repeats the failures through the variants with a wait dialog and checks that the exception
// arrives with its type and its address or name intact.
TEST_F(IdentityControllerTest, DeclaredFailuresCrossToTheCaller)
{
    std::shared_ptr<ToskIdentity> bob = IdentityOf(u"bob@open.test");
    RouteKeyServer("open.test", static_cast<uint16_t>(ClosedPort()));
    setenv("KR_INET_OFFLINE", "1", 1);
    EXPECT_THROW(C().PrepareIdentityForDecryptionWithProgress(window_, lib, store, bob), C::NetworkException);
    EXPECT_THROW(C().GetPreparedIdentityWithProgress(window_, lib, store, u"bob@open.test"), C::NetworkException);
    unsetenv("KR_INET_OFFLINE");
    // A forced 401 is an answer, so the key server has to be reachable again before the next
    // calls.
    RouteKeyServer("", 0);
    Force("open.test", "http:401");
    EXPECT_THROW(C().PrepareIdentityForDecryptionWithProgress(window_, lib, store, bob), C::NoKeyForIdentityException);
    try {
        C().GetPreparedIdentityWithProgress(window_, lib, store, u"bob@open.test");
        ADD_FAILURE() << "no exception";
    } catch (const C::NoKeyForIdentityException& e) {
        EXPECT_EQ(e.identityName, u"bob@open.test");
    }
    // Not declared by the list operation: a plain exception there.
    try {
        // The list variant also passes on the exception naming the address without a district,
        // although the entry before it is valid.
        C().getToskIdentitiesFederatedWithProgress(window_, lib, store, {u"bob@open.test", u"eve@nowhere.test"});
        ADD_FAILURE() << "no exception";
    } catch (const C::NoDistrictException& e) {
        EXPECT_EQ(e.emailAddress, u"eve@nowhere.test");
    }
    try {
        C().getToskIdentitiesFederatedWithProgress(window_, lib, store, {u"bad address"});
        ADD_FAILURE() << "no exception";
    } catch (const C::InvalidEmailAddressException& e) {
        EXPECT_EQ(e.emailAddress, u"bad address");
    }
}

TEST_F(IdentityControllerTest, CancelDuringADownloadKeepsWhatWasStored)
{
    // A key server that never answers holds the download for five seconds, longer than the cancel
    // takes to reach it on a busy machine.
    HKEY k = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\Orvanta\\KrCOM", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                              &k, nullptr),
              ERROR_SUCCESS);
    DWORD seconds = 5;
    // The value is a number in seconds and is written before the downloads of this test begin.
    RegSetValueExW(k, u"keyDownloadTransportTimeout", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&seconds),
                   sizeof seconds);
    RegCloseKey(k);
    std::shared_ptr<ToskIdentity> ann = IdentityOf(u"ann@open.test");
    // Ann's key is fetched while the key server still answers; after the route changes below, a
    // download for this district would hang.
    C().PrepareIdentityForDecryption(window_, lib, store, ann);
    std::shared_ptr<ToskIdentity> bob = IdentityOf(u"bob@open.test");
    inettest::TlsTestServer silent(*good_, inettest::TlsTestServer::Mode::Silent);
    RouteKeyServer("open.test", static_cast<uint16_t>(silent.port()));
    // Queued before the call, since the progress dialog comes up inside it and is cancelled there
    // while the silent server holds the download.
    driver_->Queue(Match::Template(IDD_PROGRESS), ScriptedDriver::PressButton(IDCANCEL));
    EXPECT_THROW(C().PrepareIdentityForDecryptionWithProgress(window_, lib, store, bob), C::UserException);
    // Cancelling bob's download leaves the key stored earlier in place and adds none for bob.
    EXPECT_TRUE(store->HaveDecryptionKeyForIdentity(*ann));
    EXPECT_FALSE(store->HaveDecryptionKeyForIdentity(*bob));
}

}  // namespace
