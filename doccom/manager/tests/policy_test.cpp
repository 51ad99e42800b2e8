// The client-policy check against the local district and its policy server, under the platform's
// clock: when it downloads, what it refuses, what the automation object reports, and the boxes a
// command shows when the check fails.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "../../../pluginlib/engine/tests/engine_fixture.h"
#include "../../../pluginlib/engine/tests/pending_store.h"
#include "baselib/KrBase.h"
#include "district.h"
#include "doccom/IBEStorage.h"
#include "doccom/KrRefreshAndValidateClientPolicy.h"
#include "doccom/Manager.h"
#include "platform/com_connection.h"
#include "platform/com_ptr.h"
#include "platform/kernel_time.h"
#include "platform/ui.h"
#include "platform/ui_driver.h"
#include "pluginlib/KrSharedToskLib.h"
#include "server.h"

namespace {

namespace fs = std::filesystem;
using platform::com::ComPtr;
using platform::ui::Match;
using platform::ui::ScriptedDriver;
using platform::ui::WindowView;
using Check = KrRefreshAndValidateClientPolicy;

// Two values under this key steer the tests: "url", where the policy is fetched from, and
// "lastUpdated", which Install backdates in seconds since 1970.
constexpr const char16_t* kPolicyKey = u"Software\\Orvanta\\ClientPolicy";
// The host has to be the district that Serve changes, and the path has to contain the "/v1/policy"
// that PolicyRequests looks for; changing one without the others makes the counts wrong.
constexpr const char16_t* kAddress = u"https://keys.open.test/v1/policy";
// The fixed "now" of the tests (seconds since 1970), before the real clock's, which the library
// keeps its policy time in.
constexpr int64_t kNow = 1700000000;

// The footer serves as a marker: StoredFooter reads it back, so a test can tell "served" from
// "earlier". It goes into the XML unescaped, so it must hold no markup. Without the template the
// text is still well-formed XML, but the check refuses it.
std::string Policy(const std::string& footer, bool withTemplate = true)
{
    // The template is escaped so that its HTML arrives as the element's text and not as a child
    // element.
    return std::string("<clientPolicy version=\"2\">") +
           (withTemplate ? "<qlrTemplate>&lt;html/&gt;</qlrTemplate>" : "") + "<messageFooter>" + footer +
           "</messageFooter></clientPolicy>";
}

// The stored policy with another XML text.
class OtherTextPolicy : public KrStored::Policy {
public:
    // Shares ownership of the wrapped policy, which must not be null, since every forwarding
    // method dereferences it unchecked.
    OtherTextPolicy(std::shared_ptr<KrStored::Policy> inner, std::string xml)
        : inner(std::move(inner)), xml(std::move(xml))
    {
    }
    // The one answer that is not forwarded. The parsed values still come from the real policy, so
    // a check can find a template and yet receive a text that does not match it.
    std::string PolicyXml() override { return xml; }
    int Version() override { return inner->Version(); }
    bool SecureConversationsEnabled() override { return inner->SecureConversationsEnabled(); }
    bool PrefetchFeatureEnabled() override { return inner->PrefetchFeatureEnabled(); }
    int DecryptionSettings() override { return inner->DecryptionSettings(); }
    int PasswordCaching() override { return inner->PasswordCaching(); }
    int KeyPurgeTime() override { return inner->KeyPurgeTime(); }
    bool BccSupportEnabled() override { return inner->BccSupportEnabled(); }
    std::u16string BccXHeaderName() override { return inner->BccXHeaderName(); }
    std::u16string BccXHeaderValue() override { return inner->BccXHeaderValue(); }
    std::u16string MessageFooter() override { return inner->MessageFooter(); }
    std::string MessageHeaderInternalAndProvisioned() override { return inner->MessageHeaderInternalAndProvisioned(); }
    std::string MessageHeaderInternal() override { return inner->MessageHeaderInternal(); }
    std::string QLRTemplate() override { return inner->QLRTemplate(); }
    std::string MsgBodyTemplate() override { return inner->MsgBodyTemplate(); }
    std::string QLR2Template() override { return inner->QLR2Template(); }
    bool HasEncryptionRules() override { return inner->HasEncryptionRules(); }
    std::string EncryptionRules() override { return inner->EncryptionRules(); }
    std::u16string EncryptionRulesXmlFilepath() override { return inner->EncryptionRulesXmlFilepath(); }
    std::u16string EncryptionRulesDtdFilepath() override { return inner->EncryptionRulesDtdFilepath(); }
    void set_EncryptionRulesXmlFilepath(const std::u16string& path) override
    {
        // Written through to the wrapped policy, so the matching getter, which also forwards, sees
        // the new path.
        inner->set_EncryptionRulesXmlFilepath(path);
    }
    void set_EncryptionRulesDtdFilepath(const std::u16string& path) override
    {
        inner->set_EncryptionRulesDtdFilepath(path);
    }
    std::string ProvisionedUserDistrict() override { return inner->ProvisionedUserDistrict(); }
    std::string FallThroughDistrict() override { return inner->FallThroughDistrict(); }
    std::string DefaultQLN() override { return inner->DefaultQLN(); }
    std::u16string LocalDomain() override { return inner->LocalDomain(); }
    int64_t ParameterRefreshRatePositive() override { return inner->ParameterRefreshRatePositive(); }
    int64_t ParameterRefreshRateNegative() override { return inner->ParameterRefreshRateNegative(); }
    bool IsParameterAggressiveDistrict(const std::string& name) override
    {
        return inner->IsParameterAggressiveDistrict(name);
    }
    bool IsLocalDomain(const std::string& name) override { return inner->IsLocalDomain(name); }
    bool IsTrustedDistrict(const std::string& name) override { return inner->IsTrustedDistrict(name); }
    bool IsProvisionedUserDistrict(const std::string& name) override { return inner->IsProvisionedUserDistrict(name); }
    bool IsFallThroughDistrict(const std::string& name) override { return inner->IsFallThroughDistrict(name); }
    bool IsProvisionedUser(const std::string& name) override { return inner->IsProvisionedUser(name); }

    std::shared_ptr<KrStored::Policy> inner;
    std::string xml;
};

// The store whose policy reads with another XML text.
class OtherTextStore : public enginetest::PendingStore {
public:
    // The parameter is moved into the base class; the `inner` that FindPolicy uses is the base's
    // member, not this emptied parameter.
    OtherTextStore(std::shared_ptr<KrStored> inner, std::string xml)
        : PendingStore(std::move(inner)), xml(std::move(xml))
    {
    }
    // Wraps anew on each call and keeps null as null, so a deleted policy still reads as missing
    // through this store.
    std::shared_ptr<Policy> FindPolicy(bool takeRulesFile) override
    {
        std::shared_ptr<Policy> policy = inner->FindPolicy(takeRulesFile);
        return policy ? std::make_shared<OtherTextPolicy>(policy, xml) : nullptr;
    }
    std::string xml;
};

// Each test gets a stored policy, a served policy, a fixed clock and a scripted user who confirms
// message boxes. The library, the store and the district are shared between the steps of a test,
// so tests that loop over cases put them back themselves.
class PolicyTest : public enginetest::DistrictEngineTest {
protected:
    void SetUp() override
    {
        DistrictEngineTest::SetUp();
        // A failed ASSERT in the base's SetUp only returns from that function; without this test
        // the rest would go on with a half-built fixture.
        if (HasFatalFailure()) return;
        // A FILETIME counts 100-nanosecond steps, 10,000,000 to the second, so the seconds are
        // scaled and added to the 1970 epoch expressed in the same steps.
        platform::SetFixedTime(platform::UInt64ToFileTime(platform::kFileTimeUnixEpoch + kNow * 10000000ull));
        KrBase::SetUserRegistryString(kPolicyKey, u"url", kAddress);
        Serve(Policy("served"));
        driver_ = std::make_shared<ScriptedDriver>();
        // A window no rule covers becomes a test failure that names it.
        driver_->OnUnanswered([](const std::string& what) { ADD_FAILURE() << "unanswered: " << what; });
        // A standing rule, not a queued answer, so it serves however many boxes come up. Text and
        // owner are noted before OK is pressed, while the box is still there to be read.
        driver_->Rule(Match::MessageBox(), [this](const WindowView& v) {
            std::u16string text;
            if (const auto* t = v.Control(static_cast<int>(MESSAGEBOX_TEXT_ID))) text = t->text;
            boxes_.push_back(v.caption + u": " + text);
            owners_.push_back(v.owner);
            platform::ui::PressId(v.hwnd, IDOK);
        });
        platform::ui::SetDriver(driver_);
        // Stands in for the calling application's window; its handle goes into the commands and is
        // expected back as the owner of their boxes.
        window_ = CreateWindowExW(0, u"STATIC", u"caller", WS_OVERLAPPEDWINDOW, 0, 0, 200, 100, nullptr, nullptr,
                                  nullptr, nullptr);
    }
    void TearDown() override
    {
        // Null when SetUp stopped early, as TearDown runs even then.
        if (window_) DestroyWindow(window_);
        // The message box rule captures the fixture, so the driver is detached before the fixture
        // is destroyed.
        platform::ui::SetDriver(nullptr);
        Serve("");
        platform::ResetClock();
        ReleaseSharedToskLib();
        DistrictEngineTest::TearDown();
    }

    // Replaces only the policy text. An answer forced through policyAnswer stays in force, so a
    // test that sets one has to take it back itself. The district must exist, as the result of
    // Find is dereferenced.
    static void Serve(const std::string& policy)
    {
        Server().UpdateDistrict(*Server().Find("open.test"),
                                [&](krdistrict::DistrictSettings& s) { s.policy = policy; });
    }
    // Installs the policy as if downloaded `age` seconds ago, the last request `requestAge` ago.
    void Install(const std::string& text, int64_t age, int64_t requestAge)
    {
        const fs::path file = fs::path(root().path()) / "earlier.xml";
        // The stream is a temporary, closed at the end of the statement, so the text is completely
        // written before the store is given the path.
        std::ofstream(file, std::ios::binary) << text;
        store->SetPolicyFromFilepath(KrBase::WStringFromUTF8(file.string()));
        // Has the store take the file in before the times are set, so nothing noted on the way can
        // replace the backdated values. A failure here returns from Install only; the calling test
        // carries on.
        ASSERT_TRUE(store->FindPolicy(true));
        // A negative age gives a time in the future: -5000 stores 1700005000. An age of 86401
        // stores 1699913599. Both fit the 32 bits of a DWORD.
        KrBase::SetUserRegistryDword(kPolicyKey, u"lastUpdated", static_cast<DWORD>(kNow - age));
        store->SetPolicyRequestTime(kNow - requestAge);
    }
    // Policy downloads the district answered since the last call.
    static int PolicyRequests()
    {
        // Reading the log also empties it, which is why tests call this once and drop the result
        // before the step they want to count.
        const auto lines = Requests();
        return static_cast<int>(std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
            return line.find("/v1/policy") != std::string::npos;
        }));
    }
    std::string StoredFooter()
    {
        // Asks the store afresh, so it shows what a check left behind. "none" stands for no
        // policy, so no test may use it as a footer.
        auto policy = store->FindPolicy(true);
        return policy ? KrBase::UTF8StringFromW(policy->MessageFooter()) : "none";
    }
    // Runs the check on the fixture's library and store: "" or the exception's name.
    std::string Run()
    {
        try {
            // A new check for each call: whatever carries over from one Run to the next does so
            // through the library, the store or the registry.
            Check(lib, store, nullptr).Run();
            return "";
        } catch (const Check::NoPolicyException&) {
            return "no policy";
        } catch (const Check::InvalidPolicyException&) {
            return "invalid";
        } catch (const Check::GeneralException&) {
            return "general";
        } catch (const std::exception& e) {
            return std::string("other: ") + e.what();
        }
    }
    // Automation methods take the window as a 64-bit integer, so the handle goes through the
    // pointer-sized integer type first.
    LONGLONG Window() const { return static_cast<LONGLONG>(reinterpret_cast<ULONG_PTR>(window_)); }

    std::shared_ptr<ScriptedDriver> driver_;
    std::vector<std::u16string> boxes_;
    // Filled in step with boxes_: the owner at an index belongs to the box at the same index.
    std::vector<HWND> owners_;
    HWND window_ = nullptr;
};

// Both limits are exclusive: the policy must be older than 86400 s and the last request more than
// 60 s back. So 86401 with 61 downloads, while 86400 fails the first condition and 86401 with 60
// the second. A time in the future counts as fresh.
TEST_F(PolicyTest, DownloadsAStoredPolicyOnlyWhenItIsOlderThanADayAndNotAskedForAMinute)
{
    struct Case {
        const char* name;
        int64_t age, requestAge;
        bool downloads;
    } cases[] = {
        {"a day old", 86400, 86400, false},
        {"older, last request 61 s ago", 86401, 61, true},
        {"older, last request 60 s ago", 86401, 60, false},
        {"older, last request 30 s ago", 86401, 30, false},
        {"updated in the future", -5000, 86400, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Install(Policy("earlier"), c.age, c.requestAge);
        // Drops what earlier steps left in the log, so the count below belongs to this Run alone.
        PolicyRequests();
        // A stale policy that may not be refreshed yet is no failure: the check passes with the
        // old text.
        EXPECT_EQ(Run(), "");
        EXPECT_EQ(PolicyRequests(), c.downloads ? 1 : 0);
        EXPECT_EQ(StoredFooter(), c.downloads ? "served" : "earlier");
        if (c.downloads) {
            // The request is stamped with the platform's fixed clock, so the exact second can be
            // compared.
            EXPECT_EQ(store->PolicyRequestTime(), kNow);
        }
    }
}

TEST_F(PolicyTest, WithoutAStoredPolicyEveryCheckAsksTheDistrictUnlessThereIsNoAddress)
{
    // No address: the district is never asked.
    KrBase::DeleteUserRegistryValue(kPolicyKey, u"url");
    EXPECT_EQ(Run(), "no policy");
    EXPECT_EQ(PolicyRequests(), 0);

    // With the address but nothing served, each check tries again, whatever the last request.
    KrBase::SetUserRegistryString(kPolicyKey, u"url", kAddress);
    // Only the answer is overridden; the "served" text from SetUp stays configured behind it and
    // is what the last check receives once the override is "none" again.
    Server().UpdateDistrict(*Server().Find("open.test"), [](krdistrict::DistrictSettings& s) {
        s.policyAnswer = *krdistrict::ParseAnswer("http:404");
    });
    EXPECT_EQ(Run(), "no policy");
    EXPECT_EQ(Run(), "no policy");
    // The clock stands still, so the second request follows the first after 0 seconds. The
    // one-minute wait therefore does not apply while nothing is stored.
    EXPECT_EQ(PolicyRequests(), 2);
    Server().UpdateDistrict(*Server().Find("open.test"),
                            [](krdistrict::DistrictSettings& s) { s.policyAnswer = *krdistrict::ParseAnswer("none"); });
    EXPECT_EQ(Run(), "");
    EXPECT_EQ(StoredFooter(), "served");
}

TEST_F(PolicyTest, APolicyWithoutReaderTemplateIsDeletedAndInvalid)
{
    // Nothing is stored at first, so this text is downloaded, refused and removed within a single
    // check.
    Serve(Policy("bare", false));
    EXPECT_EQ(Run(), "invalid");
    EXPECT_EQ(StoredFooter(), "none");
    // Stored earlier without template: deleted all the same, and downloaded again next time.
    Install(Policy("earlier", false), 10, 10);
    // At 10 s old the policy is too fresh for a download, so the verdict falls on the stored text
    // itself.
    EXPECT_EQ(Run(), "invalid");
    EXPECT_EQ(StoredFooter(), "none");
}

TEST_F(PolicyTest, InstallsANewerStoredPolicyInTheLibraryOnly)
{
    // The library's policy time is the real clock's now, long after the fixed one: nothing to do.
    Install(Policy("earlier"), 10, 10);
    // Stored at kNow - 10, the policy is older than the library's time, and an unchanged time
    // shows that nothing was installed.
    const int64_t installed = lib->PolicyTime();
    EXPECT_EQ(Run(), "");
    EXPECT_EQ(lib->PolicyTime(), installed);

    // Stored after the library's time: installed, which moves the library's time on.
    KrBase::SetUserRegistryDword(kPolicyKey, u"lastUpdated", static_cast<DWORD>(installed + 100));
    // The stored time now lies ahead of the fixed clock too, so it counts as fresh and no download
    // interferes with the installation.
    EXPECT_EQ(Run(), "");
    // Not strictly greater, because the installation may fall within the same second as the first
    // one.
    EXPECT_GE(lib->PolicyTime(), installed);
    EXPECT_NE(lib->PolicyTime(), 0);

    // A library with no policy yet takes the stored one.
    std::shared_ptr<ToskLib> fresh = SetUpLibrary();
    ASSERT_EQ(fresh->PolicyTime(), 0);
    // Run() is tied to the fixture's library, so the check is made directly here; an exception
    // would fail the test.
    Check(fresh, store, nullptr).Run();
    EXPECT_NE(fresh->PolicyTime(), 0);
    EXPECT_TRUE(fresh->Policy());
}

TEST_F(PolicyTest, AnEmptyPolicyTextIsDeletedAsInvalid)
{
    // A complete policy with a template, so the empty text supplied by the wrapper is the only
    // thing wrong with it.
    Install(Policy("earlier"), 10, 10);
    // The fixture's library is newer than the stored policy and would have nothing to install; one
    // with time 0 has to take the text.
    std::shared_ptr<ToskLib> fresh = SetUpLibrary();
    // An empty text is deleted as invalid.
    auto empty = std::make_shared<OtherTextStore>(store, "");
    EXPECT_THROW(Check(fresh, empty, nullptr).Run(), Check::InvalidPolicyException);
    // Read from the real store, not the wrapper, so the deletion is seen to have reached it.
    EXPECT_EQ(StoredFooter(), "none");
    EXPECT_EQ(fresh->PolicyTime(), 0);
}

// Takes the same outcomes through the automation objects: exceptions become a state and a code,
// while put_RunState itself returns S_OK in each case.
TEST_F(PolicyTest, AnObjectReportsTheOutcomeInItsStateAndCode)
{
    struct Case {
        const char* name;
        std::function<void()> prepare;
        RunState state;
        ErrorCode code;
    } cases[] = {
        {"fresh policy", [this] { Install(Policy("earlier"), 10, 10); }, runFinished, errNone},
        {"no policy", [] { KrBase::DeleteUserRegistryValue(kPolicyKey, u"url"); }, runFailed, errNoClientPolicy},
        {"no template", [] { Serve(Policy("bare", false)); }, runFailed, errInvalidClientPolicy},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one fixture, so policy, address and served text are put back first;
        // prepare comes after them because it undoes one of these settings or adds a stored
        // policy.
        store->DeletePolicy();
        KrBase::SetUserRegistryString(kPolicyKey, u"url", kAddress);
        Serve(Policy("served"));
        c.prepare();
        ComPtr<IIBEStorage> storage;
        ASSERT_EQ(COrvantaIBEStorage::CreateInstance(nullptr, IID_IIBEStorage,
                                                     reinterpret_cast<void**>(storage.GetAddressOf())),
                  S_OK);
        LONG id = -1;
        ASSERT_EQ(storage->get_Id(&id), S_OK);
        // Ties the fixture's store to the storage object's id, so the check made by the manager
        // works on the store that the case prepared.
        RegisterStorage(store, id);

        ComPtr<IManager> manager;
        ASSERT_EQ(CManager::CreateInstance(nullptr, IID_IManager, reinterpret_cast<void**>(manager.GetAddressOf())),
                  S_OK);
        ComPtr<IDispatch> made;
        ASSERT_EQ(manager->CreateRefreshAndValidateClientPolicy(storage.Get(), made.GetAddressOf()), S_OK);
        ComPtr<IRefreshAndValidateClientPolicy> object;
        ASSERT_EQ(
            made->QueryInterface(IID_IRefreshAndValidateClientPolicy, reinterpret_cast<void**>(object.GetAddressOf())),
            S_OK);
        // Preset to values the next reads must not return, so a getter that leaves its output
        // untouched is noticed.
        RunState state = runFailed;
        ErrorCode code = errGeneral;
        EXPECT_EQ(object->get_RunState(&state), S_OK);
        EXPECT_EQ(state, runIdle);
        EXPECT_EQ(object->put_RunState(runRunning), S_OK);  // only a request to finish starts it
        EXPECT_EQ(object->get_RunState(&state), S_OK);
        EXPECT_EQ(state, runIdle);
        // The check runs inside this call, so state and code are final when it returns.
        EXPECT_EQ(object->put_RunState(runFinished), S_OK);
        EXPECT_EQ(object->get_RunState(&state), S_OK);
        EXPECT_EQ(object->get_ErrorCode(&code), S_OK);
        EXPECT_EQ(state, c.state);
        EXPECT_EQ(code, c.code);
        // Never again: a second request changes nothing.
        PolicyRequests();
        EXPECT_EQ(object->put_RunState(runFinished), S_OK);
        // Most telling for the case without template: its policy was deleted, so a second check
        // would have to ask the district again.
        EXPECT_EQ(PolicyRequests(), 0);
        EXPECT_EQ(object->get_RunState(&state), S_OK);
        EXPECT_EQ(state, c.state);
    }
}

// Created without the manager, the object was given no storage to check, so a request to run ends
// in errUnexpected.
TEST_F(PolicyTest, AnObjectMadeByClassIdFailsUnexpectedlyAndNeverCallsASink)
{
    ComPtr<IRefreshAndValidateClientPolicy> object;
    ASSERT_EQ(CRefreshAndValidateClientPolicy::CreateInstance(nullptr, IID_IRefreshAndValidateClientPolicy,
                                                              reinterpret_cast<void**>(object.GetAddressOf())),
              S_OK);
    EXPECT_EQ(object->get_RunState(nullptr), E_INVALIDARG);
    EXPECT_EQ(object->get_ErrorCode(nullptr), E_INVALIDARG);

    // The event point takes sinks of its interface, counting cookies from 1.
    ComPtr<IConnectionPointContainer> container;
    ASSERT_EQ(object->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(container.GetAddressOf())),
              S_OK);
    ComPtr<IConnectionPoint> point;
    ASSERT_EQ(container->FindConnectionPoint(DIID__IRefreshAndValidateClientPolicyEvents, point.GetAddressOf()), S_OK);
    // Lives on the stack, so Release only counts and never deletes. It starts with one reference
    // for the variable itself.
    struct Sink final : IDispatch {
        STDMETHODIMP QueryInterface(REFIID iid, void** out) override
        {
            // Advise asks a sink for the event interface, so that id has to be accepted besides
            // the two general ones.
            if (iid == IID_IUnknown || iid == IID_IDispatch || iid == DIID__IRefreshAndValidateClientPolicyEvents) {
                *out = this;
                AddRef();
                return S_OK;
            }
            *out = nullptr;
            return E_NOINTERFACE;
        }
        STDMETHODIMP_(ULONG) AddRef() override { return ++refs; }
        STDMETHODIMP_(ULONG) Release() override { return --refs; }
        STDMETHODIMP GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
        STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
        STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
        STDMETHODIMP Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override
        {
            ++calls;
            return S_OK;
        }
        ULONG refs = 1;
        int calls = 0;
    } sink;
    DWORD first = 0, second = 0;
    EXPECT_EQ(point->Advise(&sink, &first), S_OK);
    // A connection belongs to the Advise call, not to the sink: the same sink gets a second
    // cookie, and each has to be given back.
    EXPECT_EQ(point->Advise(&sink, &second), S_OK);
    EXPECT_EQ(first, 1u);
    EXPECT_EQ(second, 2u);

    EXPECT_EQ(object->put_RunState(runFinished), S_OK);
    RunState state = runIdle;
    ErrorCode code = errNone;
    object->get_RunState(&state);
    object->get_ErrorCode(&code);
    EXPECT_EQ(state, runFailed);
    EXPECT_EQ(code, errUnexpected);
    EXPECT_EQ(sink.calls, 0);
    // The sink is destroyed before the connection point, being declared after it, so both
    // connections must be cut here or the point would keep a dangling pointer.
    EXPECT_EQ(point->Unadvise(first), S_OK);
    EXPECT_EQ(point->Unadvise(second), S_OK);

    // The manager refuses what is no storage object.
    ComPtr<IManager> manager;
    ASSERT_EQ(CManager::CreateInstance(nullptr, IID_IManager, reinterpret_cast<void**>(manager.GetAddressOf())), S_OK);
    // A non-null start value shows that the method clears its output even when it refuses the
    // argument.
    IDispatch* made = reinterpret_cast<IDispatch*>(1);
    EXPECT_EQ(manager->CreateRefreshAndValidateClientPolicy(nullptr, &made), E_INVALIDARG);
    EXPECT_EQ(made, nullptr);
    // A valid automation object, but not a storage one: the refusal covers the wrong kind of
    // object as well as null.
    EXPECT_EQ(manager->CreateRefreshAndValidateClientPolicy(manager.Get(), &made), E_INVALIDARG);
}

// Two commands run per case and each shows one box. They report differently: the first returns
// E_FAIL, the second S_OK with a null list, so there only the box tells of the failure.
TEST_F(PolicyTest, ACommandWhosePolicyFailsTellsItOnceAndEnds)
{
    struct Case {
        const char* name;
        std::function<void()> prepare;
        std::u16string box;
    } cases[] = {
        {"no policy", [] { KrBase::DeleteUserRegistryValue(kPolicyKey, u"url"); },
         u"Policy Not Available: The policy file from you local security district cannot be downloaded.  Please try "
         u"again later."},
        {"no template", [] { Serve(Policy("bare", false)); },
         u"Invalid Policy: The policy file from your local security district is invalid.  Please try again later."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        store->DeletePolicy();
        KrBase::SetUserRegistryString(kPolicyKey, u"url", kAddress);
        Serve(Policy("served"));
        c.prepare();
        ComPtr<IManager> manager;
        ASSERT_EQ(CManager::CreateInstance(nullptr, IID_IManager, reinterpret_cast<void**>(manager.GetAddressOf())),
                  S_OK);
        // The rule in SetUp keeps appending, so the previous case's boxes are removed before this
        // one's are compared.
        boxes_.clear();
        owners_.clear();
        const std::string source = (fs::path(root().path()) / "plain.txt").string();
        std::ofstream(source) << "clear";
        BSTR path = SysAllocString(KrBase::WStringFromUTF8(source).c_str());
        EXPECT_EQ(manager->CreateLeafvaneAndShare(Window(), path, VARIANT_FALSE), E_FAIL);
        SysFreeString(path);
        // A session method after the library was dropped (twice) takes a new one and runs the check.
        EXPECT_EQ(manager->ResetLibrary(), S_OK);
        EXPECT_EQ(manager->ResetLibrary(), S_OK);
        // Set to non-null so that the null afterwards is known to come from the method.
        IDispatch* list = reinterpret_cast<IDispatch*>(1);
        EXPECT_EQ(manager->CreateOfficeDocumentSession(Window(), &list), S_OK);
        EXPECT_EQ(list, nullptr);
        // Comparing the whole vector checks number, order and wording at once: one box from each
        // command and no others.
        EXPECT_EQ(boxes_, (std::vector<std::u16string>{c.box, c.box}));
        EXPECT_EQ(owners_, (std::vector<HWND>{window_, window_}));
        // Nothing of the command's own work: no protected file beside the source.
        for (const auto& entry : fs::directory_iterator(root().path()))
            EXPECT_EQ(entry.path().extension().string().find("pdf"), std::string::npos) << entry.path();
    }
}

}  // namespace
