// The engine adapters against a recording host prompt object and a recording inner user.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>

#include "adapters/KrMessageAdapters.h"
#include "adapters/KrUserAdapters.h"
#include "message/TemporaryMessage.h"
#include "platform/core_testroot_gtest.h"
#include "platform/ui_driver.h"
#include "tests/RecordingPluginUser.h"

namespace {

using platform::com::Bstr;
using platform::com::ComPtr;

// The server's own user, as the adapters' inner user: records the slot of every call.
class RecordingInnerUser final : public KrUser {
public:
    // These numbers count KrUser's own methods, 1 to 28, and differ from the host's slots:
    // NotifyNoPolicy is 6 here and 3 in the host's log.
    std::vector<int> slots;
    // An arbitrary non-null value. The progress test replaces it with a real window, which posted
    // messages can reach.
    HWND parent = reinterpret_cast<HWND>(0x1234);

    void SetParentHwnd(HWND) override { slots.push_back(1); }
    void SetCaption(const std::u16string&) override { slots.push_back(2); }
    // The comma operator logs the slot first and then yields the answer, a form used by the
    // methods below that return a value.
    HWND ParentHwnd() override { return slots.push_back(3), parent; }
    std::u16string IdentityDisplayText(const std::u16string&, const std::u16string&) override
    {
        return slots.push_back(4), u"inner";
    }
    std::u16string Caption() override { return slots.push_back(5), u"Inner caption"; }
    void NotifyNoPolicy() override { slots.push_back(6); }
    void NotifyInvalidPolicy() override { slots.push_back(7); }
    void NotifyPolicyResetFailed() override { slots.push_back(8); }
    void NotifyInvalidUserIdentity() override { slots.push_back(9); }
    void NotifyExistingUserIdentity() override { slots.push_back(10); }
    void NotifyDeterminingDistrict() override { slots.push_back(11); }
    void NotifyRetrievingKeys() override { slots.push_back(12); }
    void NotifyNetworkConnectError() override { slots.push_back(13); }
    std::u16string AttachmentInsecureText() override { return slots.push_back(14), u"inner"; }
    std::u16string AttachmentVersionTooAdvancedText() override { return slots.push_back(15), u"inner"; }
    std::u16string NotAuthorizedText(const std::u16string&, const std::u16string&) override
    {
        return slots.push_back(16), u"inner";
    }
    std::u16string DecryptionFailedText() override { return slots.push_back(17), u"inner"; }
    std::u16string InvalidSecureObjectText() override { return slots.push_back(18), u"inner"; }
    bool PickIdentityIndex(const KrStringList&, int& index) override { return slots.push_back(19), index = 0, true; }
    bool ConfirmPendingEnrollment(const std::u16string&, const std::u16string&) override
    {
        return slots.push_back(20), true;
    }
    // Answers true, while the routing table expects false with no inner call, so an adapter that
    // forwarded to this method would fail both checks.
    bool RetryKeyServer(const std::u16string&, const std::u16string&, const std::u16string&) override
    {
        return slots.push_back(21), true;
    }
    std::u16string AuthenticMessageText(const std::u16string&) override { return slots.push_back(22), u"inner"; }
    std::u16string FraudulentMessageText(const std::u16string&) override { return slots.push_back(23), u"inner"; }
    std::u16string UnverifiableMessageText(const std::u16string&) override { return slots.push_back(24), u"inner"; }
    void NotifySignatureUnverifiable(const std::u16string&) override { slots.push_back(25); }
    void NotifySignatureFraudulent(const std::u16string&) override { slots.push_back(26); }
    // Answers false for the same reason in reverse: the table expects true without anyone being
    // asked.
    bool ConfirmSelectedIdentity(const std::u16string&, const std::u16string&) override
    {
        return slots.push_back(27), false;
    }
    std::u16string PickPassword(const std::u16string&) override { return slots.push_back(28), u"inner"; }
};

// The values index Row::routes, so their order has to match the order of the four columns there.
enum Kind { kKrCOM2, kStartup, kDecrypt, kEncrypt };

// Builds one adapter over the given inner user and host. The message numbers dd and rk reach only
// the KrCOM2 adapter; at their default of 0 it posts nothing to the parent window.
std::shared_ptr<KrUser> MakeAdapter(Kind kind, std::shared_ptr<KrUser> inner, IPluginUser* host, UINT dd = 0,
                                    UINT rk = 0)
{
    switch (kind) {
        case kKrCOM2:
            return std::make_shared<KrUserKrCOM2Impl>(dd, rk, inner, host);
        case kStartup:
            return std::make_shared<KrUserStartupImpl>(inner, host);
        case kDecrypt:
            return std::make_shared<KrUserDecryptMsgImpl>(inner, host);
        case kEncrypt:
            return std::make_shared<KrUserEncryptMsgImpl>(inner, host);
    }
    // Reached only for a value outside the enum, since each enumerator returns above.
    return nullptr;
}

// Who serves a slot: the inner user's slots and the host's slots that one call reaches.
struct Route {
    // The two logs are kept apart, so the table shows who was reached and how often, but not
    // whether the inner user or the host came first.
    std::vector<int> inner;
    std::vector<int> host;
    // Compares both vectors element by element, so a surplus or repeated call fails just as a
    // missing one does.
    bool operator==(const Route&) const = default;
};
// The call ends at the inner user, under KrUser's numbering.
Route In(int slot)
{
    return {{slot}, {}};
}
// The call ends at the host, under IPluginUser's numbering, so one row may carry different numbers
// for the two sides.
Route Host(int slot)
{
    return {{}, {slot}};
}
// Neither side is reached; the adapter gives the answer itself.
const Route kNone{};

struct Row {
    // Used only in the failure message; the check itself rests on call and routes.
    int slot;
    std::function<void(KrUser&)> call;
    Route routes[4];  // KrCOM2, Startup, DecryptMsg, EncryptMsg
};

// Gives each test a new recording host and a new inner user, so answers and logs do not carry over
// from one test to the next.
class Adapters : public platform::testing::PlatformRootTest {
protected:
    void SetUp() override
    {
        PlatformRootTest::SetUp();
        // An ASSERT and not an EXPECT, because the tests go on to use the host through recorder_.
        ASSERT_EQ(RecordingPluginUser::CreateInstance(nullptr, IID_PPV_ARGS(&host_)), S_OK);
        // A borrowed pointer to the object that host_ owns, valid as long as host_ holds its
        // reference. The tests use it to set answers and read the log.
        recorder_ = static_cast<RecordingPluginUser*>(host_.Get());
        inner_ = std::make_shared<RecordingInnerUser>();
    }
    ComPtr<IPluginUser> host_;
    RecordingPluginUser* recorder_ = nullptr;
    std::shared_ptr<RecordingInnerUser> inner_;
};

// Runs 28 calls against four adapters, 112 combinations, and compares the complete logs each time.
// A call that goes to the wrong side, to both sides or to nobody shows up as a different Route.
TEST_F(Adapters, EverySlotOfTheFourUsersGoesWhereItsTableSays)
{
    const std::u16string a = u"a", b = u"b", c = u"c";
    const KrStringList three = {u"x", u"y", u"z"};
    // The only route that reaches both sides: inner slot 1 and host slot 60.
    const Route parent{{1}, {60}};
    const std::vector<Row> rows = {
        {1, [](KrUser& u) { u.SetParentHwnd(reinterpret_cast<HWND>(7)); }, {parent, parent, parent, parent}},
        {2, [&](KrUser& u) { u.SetCaption(a); }, {In(2), In(2), In(2), In(2)}},
        {3, [](KrUser& u) { u.ParentHwnd(); }, {kNone, In(3), In(3), In(3)}},
        {4, [&](KrUser& u) { u.IdentityDisplayText(a, b); }, {In(4), In(4), In(4), In(4)}},
        {5, [](KrUser& u) { u.Caption(); }, {In(5), In(5), In(5), In(5)}},
        {6, [](KrUser& u) { u.NotifyNoPolicy(); }, {Host(3), Host(3), In(6), In(6)}},
        {7, [](KrUser& u) { u.NotifyInvalidPolicy(); }, {Host(4), Host(4), In(7), In(7)}},
        {8, [](KrUser& u) { u.NotifyPolicyResetFailed(); }, {Host(5), Host(5), In(8), In(8)}},
        {9, [](KrUser& u) { u.NotifyInvalidUserIdentity(); }, {Host(6), In(9), In(9), In(9)}},
        {10, [](KrUser& u) { u.NotifyExistingUserIdentity(); }, {Host(7), In(10), In(10), In(10)}},
        {11, [](KrUser& u) { u.NotifyDeterminingDistrict(); }, {Host(8), In(11), In(11), In(11)}},
        {12, [](KrUser& u) { u.NotifyRetrievingKeys(); }, {Host(9), In(12), In(12), In(12)}},
        {13, [](KrUser& u) { u.NotifyNetworkConnectError(); }, {Host(11), In(13), In(13), In(13)}},
        {14, [](KrUser& u) { u.AttachmentInsecureText(); }, {In(14), In(14), In(14), In(14)}},
        {15, [](KrUser& u) { u.AttachmentVersionTooAdvancedText(); }, {In(15), In(15), In(15), In(15)}},
        {16, [&](KrUser& u) { u.NotAuthorizedText(a, b); }, {In(16), In(16), In(16), In(16)}},
        {17, [](KrUser& u) { u.DecryptionFailedText(); }, {In(17), In(17), In(17), In(17)}},
        {18, [](KrUser& u) { u.InvalidSecureObjectText(); }, {In(18), In(18), In(18), In(18)}},
        {19,
         [&](KrUser& u) {
             int i;
             u.PickIdentityIndex(three, i);
         },
         {In(19), In(19), Host(50), Host(20)}},
        {20, [&](KrUser& u) { u.ConfirmPendingEnrollment(a, b); }, {In(20), Host(52), Host(52), Host(52)}},
        {21, [&](KrUser& u) { EXPECT_FALSE(u.RetryKeyServer(a, b, c)); }, {kNone, kNone, Host(58), kNone}},
        {22, [&](KrUser& u) { u.AuthenticMessageText(a); }, {In(22), Host(55), Host(55), Host(55)}},
        {23, [&](KrUser& u) { u.FraudulentMessageText(a); }, {In(23), Host(57), Host(57), Host(57)}},
        {24, [&](KrUser& u) { u.UnverifiableMessageText(a); }, {In(24), Host(56), Host(56), Host(56)}},
        {25, [&](KrUser& u) { u.NotifySignatureUnverifiable(a); }, {In(25), Host(54), Host(54), Host(54)}},
        {26, [&](KrUser& u) { u.NotifySignatureFraudulent(a); }, {In(26), Host(53), Host(53), Host(53)}},
        // Without IPluginUser1 the decryption's confirmation answers true without asking.
        {27, [&](KrUser& u) { EXPECT_TRUE(u.ConfirmSelectedIdentity(a, b)); }, {kNone, kNone, kNone, kNone}},
        {28, [&](KrUser& u) { u.PickPassword(a); }, {In(28), Host(51), Host(51), Host(31)}},
    };
    for (Kind kind : {kKrCOM2, kStartup, kDecrypt, kEncrypt}) {
        for (const Row& row : rows) {
            // A new adapter for each row keeps what an earlier call left behind, such as the
            // parent window set in row 1, from influencing the next.
            auto adapter = MakeAdapter(kind, inner_, host_.Get());
            // The logs are cleared after construction, so that only the call under test counts.
            // Row 3 depends on this: the KrCOM2 adapter gets its window from the inner user, yet
            // its ParentHwnd is expected to reach nobody.
            inner_->slots.clear();
            recorder_->calls.clear();
            row.call(*adapter);
            Route seen{inner_->slots, recorder_->Slots()};
            EXPECT_EQ(seen, row.routes[kind]) << "adapter " << kind << " slot " << row.slot;
        }
    }
}

TEST_F(Adapters, AnswersCountAsYesOnlyWhenTheHostSaidOne)
{
    auto decrypt = MakeAdapter(kDecrypt, inner_, host_.Get());
    const std::u16string a = u"a", b = u"b";
    // Untouched, then 2 (Cancel), then 1 (Continue).
    EXPECT_FALSE(decrypt->ConfirmPendingEnrollment(a, b));
    recorder_->numbers[52] = 2;
    // Slot 58 still has no answer, so this is false because the host left the value alone; the
    // next line is false because slot 52 answered 2.
    EXPECT_FALSE(decrypt->RetryKeyServer(a, b, u"https://keys"));
    EXPECT_FALSE(decrypt->ConfirmPendingEnrollment(a, b));
    recorder_->numbers[52] = 1;
    EXPECT_TRUE(decrypt->ConfirmPendingEnrollment(a, b));
    recorder_->numbers[58] = 1;
    EXPECT_TRUE(decrypt->RetryKeyServer(a, b, u"https://keys"));
    EXPECT_EQ(recorder_->calls.back().args, (std::vector<std::u16string>{u"a", u"b", u"https://keys"}));
}

// Only these two adapters put the identity question to the host; the other two pass it to the
// inner user.
TEST_F(Adapters, IdentityChoiceTakesTheListInOrderAndAnswersByIndex)
{
    for (Kind kind : {kDecrypt, kEncrypt}) {
        auto adapter = MakeAdapter(kind, inner_, host_.Get());
        recorder_->calls.clear();
        // Starts at a value other than -1, so the reset made for an empty list can be seen.
        int index = 5;
        EXPECT_FALSE(adapter->PickIdentityIndex({}, index));  // no prompt for an empty list
        EXPECT_EQ(index, -1);
        EXPECT_TRUE(recorder_->calls.empty());

        int slot = kind == kDecrypt ? 50 : 20;
        // The last valid index of the three-entry list below.
        recorder_->numbers[slot] = 2;
        EXPECT_TRUE(adapter->PickIdentityIndex({u"x@a", u"y@b", u"z@c"}, index));
        EXPECT_EQ(index, 2);
        ASSERT_EQ(recorder_->calls.size(), 1u);
        // The list is taken from the end because the encryption prompt logs a track and an
        // attachment name before it.
        EXPECT_EQ(recorder_->calls[0].args.back(), u"x@a|y@b|z@c");
        // The host is handed -1, so one that leaves the index alone has chosen nothing, which the
        // adapter reports as false.
        EXPECT_EQ(recorder_->calls[0].preset, -1);

        recorder_->numbers[slot] = -1;
        EXPECT_FALSE(adapter->PickIdentityIndex({u"x@a"}, index));
        EXPECT_EQ(index, -1);
    }
}

TEST_F(Adapters, EncryptionPromptsCarryTheCurrentTrackAndAttachment)
{
    // Made directly and not through MakeAdapter, because the setters used below are called on the
    // concrete type.
    auto encrypt = std::make_shared<KrUserEncryptMsgImpl>(inner_, host_.Get());
    int index = 0;
    encrypt->PickIdentityIndex({u"x@a"}, index);
    // Neither setter has been called yet, so the prompt carries the adapter's own defaults. After
    // SetCurrentTrack and SetCurrentAttachmentName the same prompt carries 6 and the file name.
    EXPECT_EQ(recorder_->calls.back().args[0], u"5");
    EXPECT_EQ(recorder_->calls.back().args[1], u"Unknown Attachment");
    encrypt->SetCurrentTrack(krmEncryptionTrackRules);
    encrypt->SetCurrentAttachmentName(u"report.wpx");
    encrypt->PickIdentityIndex({u"x@a"}, index);
    EXPECT_EQ(recorder_->calls.back().args[0], u"6");
    EXPECT_EQ(recorder_->calls.back().args[1], u"report.wpx");
    recorder_->texts[31] = u"secret";
    EXPECT_EQ(encrypt->PickPassword(u"wrong"), u"secret");
    // The password prompt takes the current track but no attachment name, hence two arguments.
    EXPECT_EQ(recorder_->calls.back().args, (std::vector<std::u16string>{u"6", u"wrong"}));
}

TEST_F(Adapters, NullTextsReadAsEmpty)
{
    auto startup = MakeAdapter(kStartup, inner_, host_.Get());
    // An entry holding nullopt makes the host write a null BSTR; leaving out the entry would test
    // an untouched pointer instead.
    recorder_->texts[55] = std::nullopt;
    recorder_->texts[51] = std::nullopt;
    EXPECT_EQ(startup->AuthenticMessageText(u"s@a"), u"");
    EXPECT_EQ(startup->PickPassword(u""), u"");
    EXPECT_EQ(recorder_->calls.back().args, std::vector<std::u16string>{u""});  // an empty, non-null text
    // The explicit length of 8 (3 + 1 + 4 characters) is needed to get past the embedded null. The
    // host sends all 8, and the adapter is expected to return only the 3 before the null.
    recorder_->texts[57] = std::u16string(u"cut\0here", 8);
    EXPECT_EQ(startup->FraudulentMessageText(u"s@a"), u"cut");
}

TEST_F(Adapters, ConfirmationGoesToIPluginUser1WithNoPreset)
{
    ComPtr<IPluginUser> host1;
    ASSERT_EQ(RecordingPluginUser1::CreateInstance(nullptr, IID_PPV_ARGS(&host1)), S_OK);
    // The fixture's recorder_ belongs to a host without IPluginUser1, so this test reads the log
    // of its own host object.
    auto* recorder = static_cast<RecordingPluginUser1*>(host1.Get());
    auto decrypt = MakeAdapter(kDecrypt, inner_, host1.Get());
    EXPECT_FALSE(decrypt->ConfirmSelectedIdentity(u"me@a", u"a.example"));  // untouched: No
    EXPECT_EQ(recorder->calls.back().slot, 103);
    // The adapter starts the answer at 2, so a host that does nothing has said No. Of the values
    // tried, 1 gives true while 2 and 3 give false.
    EXPECT_EQ(recorder->calls.back().preset, 2);
    recorder->numbers[103] = 1;
    EXPECT_TRUE(decrypt->ConfirmSelectedIdentity(u"me@a", u"a.example"));
    recorder->numbers[103] = 3;
    EXPECT_FALSE(decrypt->ConfirmSelectedIdentity(u"me@a", u"a.example"));
    // The other adapters keep the base answer.
    EXPECT_TRUE(MakeAdapter(kEncrypt, inner_, host1.Get())->ConfirmSelectedIdentity(u"me@a", u"a.example"));
}

// Leaves everything to the default handling; the window is needed only as a target for posted
// messages.
LRESULT CALLBACK Plain(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    return DefWindowProcW(hwnd, message, wParam, lParam);
}

TEST_F(Adapters, EnrolmentProgressIsPostedOnlyForNonZeroMessages)
{
    WNDCLASSEXW wc{};
    // RegisterClassExW checks this size, so it must be set before the call.
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = &Plain;
    wc.lpszClassName = u"AdapterOwner";
    RegisterClassExW(&wc);
    HWND owner =
        CreateWindowExW(0, u"AdapterOwner", u"", WS_OVERLAPPEDWINDOW, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(owner, nullptr);
    // Registered messages receive numbers from 0xC000 upwards, which keeps them apart from
    // ordinary window messages and from the 0 that means no posting.
    UINT dd = RegisterWindowMessageW(u"DeterminingDistrict"), rk = RegisterWindowMessageW(u"RetrievingKeys");
    // Looks for exactly one message number and removes it, without waiting. This works because the
    // window was created on this thread, so its posted messages are in this thread's queue.
    auto posted = [&](UINT message) {
        MSG m;
        return PeekMessageW(&m, owner, message, message, PM_REMOVE) != FALSE;
    };

    // Has to happen before the adapter is made, which takes its parent window from the inner user.
    inner_->parent = owner;
    auto user = std::make_shared<KrUserKrCOM2Impl>(dd, rk, inner_, host_.Get());
    EXPECT_EQ(user->ParentHwnd(), owner);  // taken from the inner user
    user->NotifyDeterminingDistrict();
    user->NotifyRetrievingKeys();
    EXPECT_TRUE(posted(dd));
    EXPECT_TRUE(posted(rk));
    // The host is notified in addition to the posted messages, not in place of them.
    EXPECT_EQ(recorder_->Slots(), (std::vector<int>{8, 9}));

    recorder_->calls.clear();
    auto silent = std::make_shared<KrUserKrCOM2Impl>(0, 0, inner_, host_.Get());
    silent->NotifyDeterminingDistrict();
    silent->NotifyRetrievingKeys();
    // The checks above took their messages off the queue, so these find nothing unless the silent
    // adapter posts.
    EXPECT_FALSE(posted(dd));
    EXPECT_FALSE(posted(rk));
    EXPECT_EQ(recorder_->Slots(), (std::vector<int>{8, 9}));
    DestroyWindow(owner);
}

TEST_F(Adapters, ABoxThatCannotBeShownCancels)
{
    auto driver = std::make_shared<platform::ui::ScriptedDriver>();
    // The driver is installed outside the fixture, so it has to be reset at the end or it would
    // stay in place for later tests.
    platform::ui::SetDriver(driver);
    auto user = std::make_shared<KrUserKrCOM2Impl>(0, 0, inner_, host_.Get());
    // Replaces the inner user's arbitrary handle, so that the box is shown without an owner
    // window.
    user->SetParentHwnd(nullptr);
    EXPECT_THROW(user->ShowError(u"It failed."), KrUserCancelledException);  // nobody answers: ended with 0
    EXPECT_THROW(user->Ask(u"Go on?"), KrUserCancelledException);
    // One answer is queued for each box. IDCANCEL further down is a real answer and makes Ask
    // return false, unlike the unanswered box above, which ends in an exception.
    driver->Queue(platform::ui::Match::MessageBox(), platform::ui::ScriptedDriver::PressButton(IDOK));
    EXPECT_TRUE(user->Ask(u"Go on?"));
    driver->Queue(platform::ui::Match::MessageBox(), platform::ui::ScriptedDriver::PressButton(IDCANCEL));
    EXPECT_FALSE(user->Ask(u"Go on?"));
    platform::ui::ResetDriver();
}

// ---------------------------------------------------------------------------------------------
// Received message
// ---------------------------------------------------------------------------------------------
class FakeReceived final : public platform::com::Object<FakeReceived, IReceivedMessage> {
public:
    // Counts the requests per index, which lets the test prove that an attachment is fetched just
    // once.
    std::map<LONG, int> itemCalls;
    // When set, attachments come with an object that is not a stream.
    bool streamless = false;

    STDMETHODIMP get_SenderAddress(BSTR*) override { return S_OK; }
    STDMETHODIMP get_ReceivedTime(ULONGLONG* t) override { return *t = 1700000000, S_OK; }
    STDMETHODIMP get_AttachmentCount(LONG* n) override { return *n = 4, S_OK; }
    // The id is derived from the index, 3 giving 103, so a mix-up between the two is noticed. The
    // name and the stream reference pass to the caller.
    STDMETHODIMP get_AttachmentItem(LONG index, LONG* id, BSTR* name, IUnknown** stream) override
    {
        ++itemCalls[index];
        *id = 100 + index;
        *name = SysAllocString(u"part.bin");
        if (streamless) return Probe(stream);
        IStream* s = nullptr;
        // TRUE makes the stream free its memory on the final release, so nothing else has to clean
        // it up.
        CreateStreamOnHGlobal(nullptr, TRUE, &s);
        s->Write("data", 4, nullptr);
        LARGE_INTEGER zero{};
        // Writing left the position at 4; without the seek a reader would start at the end and get
        // no bytes.
        s->Seek(zero, STREAM_SEEK_SET, nullptr);
        *stream = s;
        return S_OK;
    }
    STDMETHODIMP get_Body(BSTR*, LONG*, BSTR*) override { return S_OK; }
    STDMETHODIMP get_SenderAddressCount(LONG* n) override { return *n = 2, S_OK; }
    // The first address has mixed case, so the lowering done by the adapter is visible.
    STDMETHODIMP get_SenderAddressItem(LONG i, BSTR* s) override
    {
        *s = SysAllocString(i == 0 ? u"Alice@Example.COM" : u"bob@example.com");
        return S_OK;
    }
    STDMETHODIMP get_TextBody(LONG* cp, BSTR* b) override
    {
        *cp = 1252;
        *b = SysAllocString(u"caf\u00e9");
        return S_OK;
    }
    STDMETHODIMP get_HTMLBody(LONG*, BSTR*) override { return S_OK; }  // writes nothing
    STDMETHODIMP LogMessageData() override { return S_OK; }

private:
    // An object that is no stream.
    static HRESULT Probe(IUnknown** out)
    {
        // Another FakeReceived serves as the object without IStream, and Detach passes its only
        // reference to the caller.
        ComPtr<IReceivedMessage> other;
        FakeReceived::CreateInstance(nullptr, IID_PPV_ARGS(&other));
        *out = other.Detach();
        return S_OK;
    }
};

TEST_F(Adapters, ReceivedMessageAsksForEachAttachmentOnceAndLowersSenders)
{
    ComPtr<IReceivedMessage> host;
    ASSERT_EQ(FakeReceived::CreateInstance(nullptr, IID_PPV_ARGS(&host)), S_OK);
    auto* fake = static_cast<FakeReceived*>(host.Get());
    KrReceivedMessageKrCOM2Impl message(host.Get());
    EXPECT_EQ(message.ReceivedTime(), 1700000000u);
    EXPECT_EQ(message.SenderAddresses(), (KrStringList{u"alice@example.com", u"bob@example.com"}));
    EXPECT_EQ(message.TextBody(), "caf\xc3\xa9");  // UTF-8, whatever code page was reported
    EXPECT_EQ(message.HTMLBody(), "");
    EXPECT_EQ(message.AttachmentCount(), 4u);

    // Name, id and stream of attachment 3 are read through three calls, and the count checked
    // below shows that they cost a single request to the host.
    EXPECT_EQ(message.AttachmentName(3), u"part.bin");
    EXPECT_EQ(message.AttachmentId(3), 103u);
    char buffer[8] = {};
    // The buffer holds 8 bytes but the stream only 4, so the result is the number actually read.
    EXPECT_EQ(message.AttachmentInputStream(3)->ReadBytes(buffer, sizeof buffer), 4u);
    EXPECT_EQ(fake->itemCalls[3], 1);

    fake->streamless = true;
    // Index 1 has not been fetched yet, so it picks up the streamless setting. Obtaining the
    // stream succeeds, and the failure appears at the first read.
    auto stream = message.AttachmentInputStream(1);
    EXPECT_THROW(stream->ReadBytes(buffer, sizeof buffer), KrStreamException);
}

// ---------------------------------------------------------------------------------------------
// Archived message over a temporary message
// ---------------------------------------------------------------------------------------------
TEST_F(Adapters, ArchivedMessageRoundTripsThroughTheTemporaryMessage)
{
    ComPtr<ITemporaryMessage> temporary;
    ASSERT_EQ(CTemporaryMessage::CreateInstance(nullptr, IID_PPV_ARGS(&temporary)), S_OK);
    KrArchivedMessageITMImpl message(temporary.Get());

    // A Windows-1252 body comes back as UTF-8 with its original code page.
    message.SetBody("caf\xe9 \x80", "text/plain", "text/html", 1252, 1252);
    std::string format, original;
    UINT originalCodePage = 0;
    // In Windows-1252, E9 is U+00E9, which is C3 A9 in UTF-8, and 80 is the euro sign U+20AC,
    // which is E2 82 AC.
    EXPECT_EQ(message.Body(format, original, originalCodePage), "caf\xc3\xa9 \xe2\x82\xac");
    EXPECT_EQ(format, "text/plain");
    EXPECT_EQ(original, "text/html");
    EXPECT_EQ(originalCodePage, 1252u);
    // 65001 is UTF-8 already, so the two bytes of U+00FC come back unchanged.
    message.SetBody("\xc3\xbc", "text/html", "text/html", 65001, 65001);
    EXPECT_EQ(message.Body(format, original, originalCodePage), "\xc3\xbc");
    EXPECT_EQ(originalCodePage, 65001u);

    message.SetSubject("Hello");
    EXPECT_EQ(message.Subject(), "Hello");
    message.SetVersion(2);
    EXPECT_EQ(message.Version(), 2);

    // Address lists are appended to, never cleared.
    message.AddToAddress({u"a@x", u"b@x"});
    message.AddToAddress({u"c@x", u"d@x"});
    EXPECT_EQ(message.ToAddresses(), (KrStringList{u"a@x", u"b@x", u"c@x", u"d@x"}));
    message.AddCcAddress({u"e@x"});
    EXPECT_EQ(message.CcAddresses(), KrStringList{u"e@x"});
    EXPECT_EQ(message.SenderAddress(), u"");  // never set
    message.SetSignatureCode(3);
    message.SetSignatureMessage(u"unverifiable");
    EXPECT_EQ(message.SignatureCode(), 3);
    EXPECT_EQ(message.SignatureMessage(), u"unverifiable");

    EXPECT_THROW(message.Unsupported1(), std::exception);
    EXPECT_THROW(message.Unsupported2(), std::exception);
}

TEST_F(Adapters, ArchivedAttachmentIsWrittenRewoundAndReadBack)
{
    ComPtr<ITemporaryMessage> temporary;
    ASSERT_EQ(CTemporaryMessage::CreateInstance(nullptr, IID_PPV_ARGS(&temporary)), S_OK);
    KrArchivedMessageITMImpl message(temporary.Get());
    auto attachment = message.NewAttachment(7, u"doc.txt");
    EXPECT_EQ(attachment->Id(), 7u);
    EXPECT_EQ(attachment->Name(), u"doc.txt");
    LONG count = 0;
    // Asked of the temporary message itself, so the count does not depend on the adapter's own
    // bookkeeping.
    temporary->get_AttachmentCount(&count);
    EXPECT_EQ(count, 1);  // no second NewAttachmentItem

    attachment->OutputStream()->WriteBytes("hello", 5);
    attachment->OutputStream()->WriteBytes(" world", 6);  // appends: no rewind in between
    // Reading and writing share one position, which stands at 11 after both writes (5 + 6). Rewind
    // moves it back, so the read returns the whole text.
    attachment->Rewind();
    char buffer[32] = {};
    EXPECT_EQ(attachment->InputStream()->ReadBytes(buffer, sizeof buffer), 11u);
    EXPECT_EQ(std::string(buffer, 11), "hello world");
    EXPECT_THROW(attachment->Unsupported1(), std::exception);
    EXPECT_THROW(attachment->Unsupported2(), std::exception);

    // An index the temporary message does not have fails on first use.
    KrArchivedAttachmentITMImpl missing(temporary.Get(), 5);
    // The temporary message has a single attachment. Constructing the adapter with index 5 raises
    // nothing; Load is where the lookup fails.
    EXPECT_THROW(missing.Load(), std::exception);
}

}  // namespace
