// The identity picker over one table of store states, delegated adapters and people: no one to
// ask, someone who declines everything, someone who answers; without a store the store's passes
// are skipped.
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "baselib/KrBase.h"
#include "engine_fixture.h"
#include "pending_store.h"
#include "pluginlib/KrIdentityPicker.h"
#include "pluginlib/ToskLib.h"

namespace enginetest {
namespace {

// A Sunday noon, UTC.
constexpr int64_t kTime = 1704542400 + 12 * 3600;

// One row of the table: the store, adapters and scripted answers to set up, then the expected
// result. The indexes follow address order, ann 0, bob 1, cat 2 and dan 3, not the order in which
// Slate() adds them. The names in keys, enrolled and pending get @example.test appended, so dan
// can only be reached through an adapter or the pick.
struct PickCase {
    const char* name;
    bool withStore;
    std::vector<std::string> keys;      // a decryption key is held
    std::vector<std::string> enrolled;  // a completed enrolment
    std::vector<std::string> pending;   // an enrolment waiting for its sign-in
    std::vector<std::string> adapters;  // districts with a delegated adapter
    bool withUser;
    std::deque<bool> confirms;
    std::deque<bool> pendingAnswers;
    std::deque<int> picks;
    int chosen;  // -2: the choice is cancelled
    // Equals chosen when an identity was found. It is -1 when nothing matched, although the slate
    // then still gets index 0, and it keeps the caller's -2 when the choice is cancelled.
    int out;
    std::vector<std::string> calls;
};

// Builds the call record expected when an identity is offered. The district appears without its
// serial, so dan, held under other.test#1, is offered with plain other.test.
std::string Confirm(const std::string& who)
{
    const bool other = who == "dan";
    return "ConfirmSelectedIdentity " + who + (other ? "@other.test other.test" : "@example.test example.test");
}

// An empty confirms queue makes the user decline each offer, so this is the full round for cat
// with a key, bob enrolled, ann pending and an adapter for example.test. Dan is missing because
// other.test has no adapter there; he turns up only in the final pick list.
const std::vector<std::string> kDeclineAll = {
    Confirm("cat"), Confirm("ann"), Confirm("bob"), Confirm("cat"),       // key and enrolment passes
    Confirm("ann"), Confirm("bob"), Confirm("cat"), "PickIdentityIndex",  // the adapter of the domain
};

// The order of the passes shows in the results: a held key beats an enrolment, and a completed
// enrolment beats a pending one even when the pending one comes first and was accepted. The
// pending question is asked only once no completed enrolment was taken, and after ann is accepted
// as pending, bob, also pending, is not offered. Adapters are tried in identity order:
// AdapterDeclinedMovesOn lists other.test#1 first, yet ann and bob are offered before dan.
const PickCase kCases[] = {
    {"NoUserHeldKey", true, {"cat"}, {"bob"}, {"ann"}, {}, false, {}, {}, {}, 2, 2, {}},
    {"NoUserCompletedBeforePending", true, {}, {"bob"}, {"ann"}, {}, false, {}, {}, {}, 1, 1, {}},
    {"NoUserPending", true, {}, {}, {"ann"}, {}, false, {}, {}, {}, 0, 0, {}},
    {"NoUserAdapterOfTheDomain", true, {}, {}, {}, {"example.test"}, false, {}, {}, {}, 0, 0, {}},
    {"NoUserAdapterOfTheDistrict", true, {}, {}, {}, {"other.test#1"}, false, {}, {}, {}, 3, 3, {}},
    {"NoUserNoMatch", true, {}, {}, {}, {}, false, {}, {}, {}, 0, -1, {}},
    {"NoStoreSkipsItsPasses", false, {"cat"}, {"bob"}, {}, {}, false, {}, {}, {}, 0, -1, {}},
    {"DecliningUserCancelsThePick",
     true,
     {"cat"},
     {"bob"},
     {"ann"},
     {"example.test"},
     true,
     {},
     {},
     {},
     -2,
     -2,
     kDeclineAll},
    {"DecliningUserPicks", true, {"cat"}, {"bob"}, {"ann"}, {"example.test"}, true, {}, {}, {3}, 3, 3, kDeclineAll},
    {"CompletedWinsOverEarlierPending",
     true,
     {},
     {"bob"},
     {"ann"},
     {},
     true,
     {true, true},
     {},
     {},
     1,
     1,
     {Confirm("ann"), Confirm("bob")}},
    {"PendingAgreed",
     true,
     {},
     {},
     {"ann", "bob"},
     {},
     true,
     {true},
     {true},
     {},
     0,
     0,
     {Confirm("ann"), "ConfirmPendingEnrollment ann@example.test example.test"}},
    {"PendingRefused",
     true,
     {},
     {},
     {"ann"},
     {},
     true,
     {true},
     {false},
     {},
     -2,
     -2,
     {Confirm("ann"), "ConfirmPendingEnrollment ann@example.test example.test"}},
    {"HeldKeyDeclinedEnrolmentTaken",
     true,
     {"cat"},
     {"bob"},
     {},
     {},
     true,
     {false, true},
     {},
     {},
     1,
     1,
     {Confirm("cat"), Confirm("bob")}},
    {"AdapterDeclinedMovesOn",
     true,
     {},
     {},
     {},
     {"other.test#1", "example.test"},
     true,
     {false, true},
     {},
     {},
     1,
     1,
     {Confirm("ann"), Confirm("bob")}},
};

// Runs each PickCase against a fresh engine. Slate() supplies the four candidates and Row() writes
// what the store knows about them.
class IdentityPickerTest : public EngineTest, public ::testing::WithParamInterface<PickCase> {
protected:
    std::shared_ptr<ToskIdentitySlate> Slate()
    {
        list_ = lib->NewIdentityList();
        for (const char* who : {"cat@example.test", "ann@example.test", "dan@other.test", "bob@example.test"}) {
            const std::string address = who;
            // The serial is part of the district name here, which lets one case match an adapter
            // by domain and another by the exact district other.test#1.
            list_->Add(ToyIdentity(address, kTime,
                                   address.find("other") != std::string::npos ? "other.test#1" : "example.test#1"));
        }
        auto slate = std::make_shared<ToskIdentitySlate>();
        slate->SetIdentityList(list_->Handle());
        return slate;
    }
    void Row(const std::string& who, int key, int cert)
    {
        // A failed assertion only leaves Row, not the test that called it; the test goes on and
        // fails further down as well.
        ASSERT_TRUE(store->UpdateKeyCertStatus(ToyIdentity(who + "@example.test", kTime), key, 0, cert));
    }

    // Held by the fixture so that the list outlives Slate(), which hands the slate only its
    // handle.
    std::shared_ptr<ToskIdentityList> list_;
};

TEST_P(IdentityPickerTest, Chooses)
{
    const PickCase& c = GetParam();
    for (const std::string& who : c.keys) Row(who, 1, 0);
    for (const std::string& who : c.enrolled) Row(who, 0, 1);
    // Pending people get the same row as enrolled ones. What sets them apart is the pending set of
    // the PendingStore filled below.
    for (const std::string& who : c.pending) Row(who, 0, 1);
    for (const std::string& district : c.adapters) lib->SetSharedSecret(district, "*", "0123456789abcdef");
    auto pendingStore = std::make_shared<PendingStore>(store);
    for (const std::string& who : c.pending)
        pendingStore->pending.insert(KrBase::WStringFromUTF8(who + "@example.test"));
    user->confirms = c.confirms;
    user->pendings = c.pendingAnswers;
    user->picks = c.picks;

    KrIdentityPickerImpl picker;
    if (c.withStore) picker.SetStored(pendingStore);
    if (c.withUser) picker.SetUser(user);
    std::shared_ptr<ToskIdentitySlate> slate = Slate();
    // No candidate has index 99, so finding it afterwards proves that a cancelled choice left the
    // slate alone. The -2 in out does the same for the returned index, since -1 is a real answer.
    slate->SetChosen(99);
    int32_t out = -2;
    if (c.chosen == -2) {
        EXPECT_THROW(picker.ChooseIndex(slate, &out), KrUserCancelledException);
        EXPECT_EQ(slate->Chosen(), 99u);
    } else {
        picker.ChooseIndex(slate, &out);
        EXPECT_EQ(slate->Chosen(), static_cast<uint32_t>(c.chosen));
    }
    EXPECT_EQ(out, c.out);
    EXPECT_EQ(user->calls, c.calls);
    // PendingRefused is cancelled before the pick list is shown, so pickedFrom may be empty here.
    // Whether the list was reached is already settled by the PickIdentityIndex entry in the calls.
    if (!c.picks.empty() || c.chosen == -2) {
        if (!user->pickedFrom.empty()) {
            EXPECT_EQ(user->pickedFrom,
                      (KrStringList{u"<ann@example.test|example.test>", u"<bob@example.test|example.test>",
                                    u"<cat@example.test|example.test>", u"<dan@other.test|other.test>"}));
        }
    }
}

// The row's name becomes part of the test name, so names must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Passes, IdentityPickerTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<PickCase>& info) { return std::string(info.param.name); });

// A null slate and a slate over an empty list are refused alike, and before the user is asked
// anything.
TEST_F(EngineTest, PickerRefusesAnEmptyChoice)
{
    KrIdentityPickerImpl picker;
    picker.SetUser(user);
    EXPECT_THROW(picker.ChooseIndex(nullptr), KrEmptyContainerException);
    auto list = lib->NewIdentityList();
    auto slate = std::make_shared<ToskIdentitySlate>();
    slate->SetIdentityList(list->Handle());
    EXPECT_THROW(picker.ChooseIndex(slate), KrEmptyContainerException);
    EXPECT_TRUE(user->calls.empty());
}

}  // namespace
}  // namespace enginetest
