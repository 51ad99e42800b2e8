// The client store over a real file and key store: its SQL helpers and triggers, key status,
// enrolments, defaults, districts, purges, the objects it hands out and two writers at once.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <thread>
#include <vector>

#include "baselib/KrBase.h"
#include "ibe/district/distobj.h"
#include "platform/core_root.h"
#include "platform/kernel_time.h"
#include "pluginlib/KrEngine.h"
#include "pluginlib/ToskLib.h"
#include "pluginlib/ToskStorage.h"
#include "store_fixture.h"
#include "tn/dsa.h"
#include "tn/key.h"
#include "tn/mpint.h"
#include "tn/parameter.h"

namespace storetest {
namespace {

constexpr int64_t kWeek = 604800;
constexpr int64_t kDay = 86400;
// A Sunday noon, UTC.
constexpr int64_t kNow = 1704542400 + 12 * 3600;

void SetClock(int64_t unixTime)
{
    platform::SetFixedTime(
        platform::UInt64ToFileTime(platform::kFileTimeUnixEpoch + static_cast<ULONGLONG>(unixTime) * 10000000ull));
}

class KrStoredTest : public StoreTest {
protected:
    void TearDown() override
    {
        platform::ResetClock();
        StoreTest::TearDown();
    }
    // An enrolment row with identities at the given start times, flags written directly.
    int Enrollment(const std::string& email, const std::string& district = "example.test")
    {
        return store->DbCreateUserEnrollment(email, store->DbCreateIBEDistrict(district));
    }
    int IdentityRow(int enrollment, int64_t start, const char* flags = nullptr)
    {
        const int id = store->DbCreateIBEIdentity(enrollment, start,
                                                  "enc-" + std::to_string(enrollment) + "-" + std::to_string(start));
        if (flags) Sql(std::string("update IBEIdentities set ") + flags + " where self_id = " + std::to_string(id));
        return id;
    }
};

TEST_F(KrStoredTest, InsertOrFindAndItsRefusals)
{
    const int district = store->DbCreateIBEDistrict("example.test");
    ASSERT_GE(district, 0);
    EXPECT_EQ(store->DbCreateIBEDistrict("example.test"), district);
    EXPECT_EQ(Sql("select count(*) from IBEDistricts"), "1");
    EXPECT_EQ(store->DbCreateIBEDistrict(""), -1);

    const int enrollment = store->DbCreateUserEnrollment("alice@example.test", district);
    ASSERT_GE(enrollment, 0);
    EXPECT_EQ(store->DbCreateUserEnrollment("alice@example.test", district), enrollment);
    EXPECT_EQ(store->DbCreateUserEnrollment("bob@example.test", district + 100), -1);
    EXPECT_EQ(store->DbCreateUserEnrollment("", district), -1);
    EXPECT_EQ(store->DbCreateUserEnrollment("bob@example.test", -1), -1);
    EXPECT_EQ(Sql("select count(*) from UserEnrollments"), "1");

    const int identity = store->DbCreateIBEIdentity(enrollment, kNow, std::string("\x30\x01\xff", 3));
    ASSERT_GE(identity, 0);
    EXPECT_EQ(store->DbCreateIBEIdentity(enrollment, kNow, std::string("\x30\x01\xff", 3)), identity);
    EXPECT_EQ(Sql("select encoding from IBEIdentities"), "MAH/");
    for (int64_t start : {int64_t{0}, int64_t{-5}}) EXPECT_EQ(store->DbCreateIBEIdentity(enrollment, start, "x"), -1);
    EXPECT_EQ(store->DbCreateIBEIdentity(enrollment, kNow + 1, ""), -1);
    EXPECT_EQ(store->DbCreateIBEIdentity(enrollment + 100, kNow + 1, "y"), -1);
    EXPECT_EQ(Sql("select count(*) from IBEIdentities"), "1");

    // Deletes cascade: district -> enrolments -> identities.
    Sql("delete from IBEDistricts");
    EXPECT_EQ(Sql("select count(*) from UserEnrollments"), "0");
    EXPECT_EQ(Sql("select count(*) from IBEIdentities"), "0");
}

TEST_F(KrStoredTest, ColumnHelpers)
{
    const int enrollment = Enrollment("alice@example.test");
    EXPECT_EQ(store->DbGetTime("UserEnrollments", "last_extend", enrollment), 0);
    EXPECT_TRUE(store->DbSetTime("UserEnrollments", "last_extend", enrollment, int64_t{1} << 40));
    EXPECT_EQ(store->DbGetTime("UserEnrollments", "last_extend", enrollment), int64_t{1} << 40);
    EXPECT_TRUE(store->DbSetInt("UserEnrollments", "failed_extends", enrollment, 3));
    EXPECT_EQ(store->DbGetInt("UserEnrollments", "failed_extends", enrollment), 3);
    EXPECT_EQ(store->DbGetString("UserEnrollments", "user_email", enrollment), "alice@example.test");
    EXPECT_EQ(store->DbGetString("UserEnrollments", "user_email", enrollment + 1), "");
    EXPECT_EQ(store->DbGetInt("UserEnrollments", "failed_extends", -1), 0);
    EXPECT_EQ(store->DbGetInt("", "failed_extends", enrollment), 0);
    EXPECT_FALSE(store->DbSetInt("UserEnrollments", "", enrollment, 1));
}

TEST_F(KrStoredTest, BirthTimeTriggersAndPurgeHelpers)
{
    const int enrollment = Enrollment("alice@example.test");
    const int a = IdentityRow(enrollment, kNow);
    const int b = IdentityRow(enrollment, kNow + kWeek);
    const int c = IdentityRow(enrollment, kNow + 2 * kWeek, "has_decryptkey = 1, has_signcert = 1");
    Sql("update IBEIdentities set keybirth_time = null where self_id = " + std::to_string(c));
    auto birth = [&](int id) {
        return Sql("select keybirth_time from IBEIdentities where self_id = " + std::to_string(id));
    };
    const std::string idA = std::to_string(a);

    Sql("update IBEIdentities set has_signkey = 1 where self_id = " + idA);
    EXPECT_EQ(birth(a), "NULL");
    Sql("update IBEIdentities set has_decryptkey = 1 where self_id = " + idA);
    const std::string first = birth(a);
    EXPECT_NE(first, "NULL");
    Sql("update IBEIdentities set keybirth_time = '2000-01-01 00:00:00' where self_id = " + idA);
    Sql("update IBEIdentities set has_decryptkey = 1 where self_id = " + idA);
    EXPECT_EQ(birth(a), "2000-01-01 00:00:00");
    Sql("update IBEIdentities set has_signcert = 1 where self_id = " + std::to_string(b));
    EXPECT_NE(birth(b), "NULL");
    Sql("update IBEIdentities set keybirth_time = datetime('now', '-2 days') where self_id = " + std::to_string(b));

    // c has flags but no birth time: neither listed nor cleared.
    std::vector<std::string> old = store->DbGetIBEIdentitiesWithKeyOrCertOlderThanAge(kDay);
    ASSERT_EQ(old.size(), 2u);
    store->DbPurgeIBEIdentitiesWithKeyOrCertOlderThanAge(kDay);
    EXPECT_EQ(Sql("select group_concat(has_decryptkey || has_signkey || has_signcert, ',') from IBEIdentities order "
                  "by self_id"),
              "000,000,101");
    EXPECT_EQ(birth(a), "2000-01-01 00:00:00");
    EXPECT_EQ(birth(c), "NULL");
}

TEST_F(KrStoredTest, StartTimeWindowsAreHalfOpen)
{
    const int e = Enrollment("alice@example.test");
    const int t1 = IdentityRow(e, kNow, "has_signcert = 1, has_decryptkey = 1");
    const int t2 = IdentityRow(e, kNow + kDay, "has_signcert = 1, has_decryptkey = 1");
    const int t3 = IdentityRow(e, kNow + 2 * kDay, "has_signcert = 1, has_decryptkey = 1");
    (void)t2;
    // [from, to) for certificates, (from, to] for decryption keys.
    EXPECT_EQ(store->DbGetIBEIdentityWithCertByEnrollmentAndStartRange(e, kNow, kNow + kDay), t1);
    EXPECT_EQ(store->DbGetIBEIdentityWithCertByEnrollmentAndStartRange(e, kNow + 2 * kDay, kNow + 2 * kDay), -1);
    EXPECT_EQ(store->DbGetIBEIdentityWithDKeyByEnrollmentAndStartRange(e, kNow + kDay, kNow + 2 * kDay), t3);
    EXPECT_EQ(store->DbGetIBEIdentityWithDKeyByEnrollmentAndStartRange(e, kNow, kNow), -1);
    EXPECT_EQ(store->DbGetIBEIdentityWithCertByEnrollmentAndStartRange(e, kNow + kDay, kNow), -1);
    EXPECT_EQ(store->DbGetIBEIdentityWithCertByEnrollmentAndStartRange(-1, 0, kNow * 2), -1);
}

TEST_F(KrStoredTest, KeyStatusEnrolmentsAndActivity)
{
    std::shared_ptr<ToskIdentity> alice = Identity("alice@example.test", kNow);
    EXPECT_TRUE(store->UpdateKeyCertStatus(alice, 0, 0, 0));
    EXPECT_EQ(Sql("select count(*) from IBEIdentities"), "0");
    EXPECT_FALSE(store->UpdateKeyCertStatus(nullptr, 1, 1, 1));

    ASSERT_TRUE(store->UpdateKeyCertStatus(alice, 1, 0, 2));
    EXPECT_EQ(Sql("select has_decryptkey || has_signkey || has_signcert from IBEIdentities"), "100");
    EXPECT_EQ(Sql("select district_name from IBEDistricts"), alice->DistrictName());
    EXPECT_EQ(Sql("select start_time from IBEIdentities"), std::to_string(alice->StartTime()));

    auto found = store->FindEnrollment(u"alice@example.test", KrBase::WStringFromUTF8(alice->DistrictName()));
    ASSERT_TRUE(found);
    EXPECT_EQ(found->AccountName(), u"alice@example.test");
    EXPECT_FALSE(store->FindEnrollment(u"Alice@example.test", KrBase::WStringFromUTF8(alice->DistrictName())));
    EXPECT_EQ(store->FindEnrollmentsByParts(u"", u"").size(), 1u);
    EXPECT_EQ(store->FindEnrollmentsByParts(u"", KrBase::WStringFromUTF8(alice->DistrictName())).size(), 1u);
    EXPECT_TRUE(store->HaveDecryptionKeyForIdentity(*alice));
    EXPECT_FALSE(store->HaveSigningCertAndDecryptionKeyForIdentity(*alice));

    EXPECT_EQ(store->FindActiveEnrollments().size(), 1u);
    Sql("update IBEIdentities set keybirth_time = datetime('now', '-2 days')");
    store->PurgeDataOlderThanAge(-1);
    EXPECT_EQ(store->FindActiveEnrollments().size(), 1u);
    store->PurgeDataOlderThanAge(kDay);
    EXPECT_TRUE(store->FindActiveEnrollments().empty());
}

TEST_F(KrStoredTest, DefaultEnrolmentAndDeletes)
{
    std::shared_ptr<ToskIdentity> alice = Identity("alice@example.test", kNow);
    std::shared_ptr<ToskIdentity> aliceB = Identity("alice@example.test", kNow, "other.test#2");
    std::shared_ptr<ToskIdentity> bob = Identity("bob@example.test", kNow);
    for (auto& i : {alice, aliceB, bob}) ASSERT_TRUE(store->UpdateKeyCertStatus(i, 1, 1, 1));
    const std::u16string district = KrBase::WStringFromUTF8(alice->DistrictName());
    EXPECT_EQ(store->GetDefaultEnrollmentName(), u"!");
    EXPECT_FALSE(store->DefaultEnrollment());
    store->SetDefaultEnrollment(u"alice@example.test", district);
    ASSERT_TRUE(store->DefaultEnrollment());
    EXPECT_TRUE(store->FindEnrollment(u"alice@example.test", district)->IsDefault());
    store->SetDefaultEnrollment(u"ALICE@example.test", district);
    EXPECT_FALSE(store->FindEnrollment(u"alice@example.test", district)->IsDefault());
    store->SetDefaultEnrollment(u"alice@example.test", district);

    ASSERT_EQ(store->UserIdentitiesCount(), 2);
    EXPECT_FALSE(store->FindUserIdentityByIndex(2));
    auto user = store->FindUserIdentityByIndex(0);
    ASSERT_TRUE(user);
    EXPECT_EQ(user->Name(), u"alice@example.test");
    EXPECT_EQ(user->EnrollmentCount(), 2);
    EXPECT_FALSE(user->EnrollmentAt(2));

    store->DeleteEnrollment(u"alice@example.test", district);
    EXPECT_FALSE(store->DefaultEnrollment());
    EXPECT_EQ(store->GetDefaultEnrollmentName(), u"!");
    EXPECT_EQ(store->FindEnrollmentsForAccount(u"alice@example.test").size(), 1u);

    store->DeleteUserIdentity(u"alice@example.test", u"");
    EXPECT_EQ(store->UserIdentitiesCount(), 1);
    EXPECT_EQ(store->FindUserIdentityByIndex(0)->Name(), u"bob@example.test");
}

// A DSA private key stored as the identity's signing key.
void StoreSigningKey(ToskLib& lib, ToskStorage& storage, ToskIdentity& identity, uint8_t seed)
{
    TnMpIntCtx* mp = nullptr;
    ASSERT_EQ(TnCreateMpIntCtx(lib.LibCtx(), TnMpIntImplOpenSSL, nullptr, &mp), 0);
    TnParameterObject* dsa = nullptr;
    uint32_t source = 0;
    ASSERT_EQ(TarnGetDsaParamsCreate(nullptr, nullptr, mp, &source, &dsa), 0);
    TnDsaParamsInfo* p = nullptr;
    ASSERT_EQ(TnGetParameterParam(dsa, TnParameterParamDSAParams, &p), 0);
    unsigned char x[20];
    for (int i = 0; i < 20; ++i) x[i] = static_cast<unsigned char>(seed + i);
    x[0] = 0x11;
    TnDsaPriKeyInfo info{p->p, p->pLength, p->q, p->qLength, p->g, p->gLength, nullptr, 0, x, 20};
    std::shared_ptr<ToskKey> key = lib.NewKey();
    ASSERT_EQ(TnSetKeyParam(key->Handle(), TnKeyParamDSAPrivate, &info), 0);
    storage.StoreEntry(ToskStorage::kSigningKey, identity.Handle(), key->Handle());
    TnDestroyParameterObject(&dsa);
    TnDestroyMpIntCtx(&mp);
}

TEST_F(KrStoredTest, DeletingAnEnrolmentTakesItsOwnSigningKeysOnly)
{
    std::shared_ptr<ToskIdentity> here = Identity("alice@example.test", kNow);
    std::shared_ptr<ToskIdentity> there = Identity("alice@example.test", kNow, "other.test#2");
    for (auto& identity : {here, there}) {
        StoreSigningKey(*lib, *store->Storage(), *identity, 3);
        ASSERT_TRUE(store->UpdateKeyCertStatus(identity, 0, 1, 0));
    }
    ToskStorage& storage = *store->Storage();
    ASSERT_EQ(storage.GetEntryCount(ToskStorage::kSigningKey, nullptr), 2u);
    store->DeleteEnrollment(u"alice@example.test", KrBase::WStringFromUTF8(here->DistrictName()));
    EXPECT_EQ(storage.GetEntryCount(ToskStorage::kSigningKey, here->Handle()), 0u);
    EXPECT_EQ(storage.GetEntryCount(ToskStorage::kSigningKey, there->Handle()), 1u);
    EXPECT_EQ(store->FindEnrollmentsForAccount(u"alice@example.test").size(), 1u);
}

TEST_F(KrStoredTest, PasswordsComeFromThePasswordUserWhileTheStoreLives)
{
    std::shared_ptr<ToskIdentity> alice = Identity("alice@example.test", kNow);
    std::shared_ptr<ToskStorage> storage = store->Storage();
    EXPECT_EQ(store->OnCollectPassword("x"), "");  // no password user: nobody is asked
    auto user = std::make_shared<PasswordUser>(u"s3cret");
    store->SetPasswordUser(user);
    ASSERT_TRUE(store->SetPasshash(u"", u"s3cret"));
    EXPECT_TRUE(store->GetHasPasshash());
    StoreSigningKey(*lib, *storage, *alice, 4);
    storage->ResetPasswordEntered();
    const int before = user->asked;
    EXPECT_TRUE(storage->SigningKey(alice));
    EXPECT_EQ(user->asked, before + 1);
    EXPECT_FALSE(store->SetPasskey(u"wrong"));
    EXPECT_TRUE(store->SetPasskey(u"s3cret"));
    EXPECT_TRUE(store->GetHasPasskey());

    // The key store outlives the store: once the store is gone nobody is asked, and nothing it
    // held is touched.
    store.reset();
    storage->ResetPasswordEntered();
    storage->IsCorrectPassword("");
    const int after = user->asked;
    EXPECT_FALSE(storage->SigningKey(alice));
    EXPECT_EQ(user->asked, after);
}

TEST_F(KrStoredTest, SendClock)
{
    SetClock(kNow);
    struct Case {
        const char* name;
        std::vector<int64_t> certStarts;
        int64_t expected;
        bool extendable;
    };
    const Case cases[] = {
        {"no certificate", {}, 0, true},
        {"current and next week", {kNow - 2 * kDay, kNow - 2 * kDay + kWeek}, 5 * kDay + kWeek, false},
        {"an hour left", {kNow - kWeek + 3600}, 3600, true},
        {"starting now counts for the next week", {kNow}, kWeek, false},
        {"a week old is over", {kNow - kWeek - 1}, 0, true},
    };
    int n = 0;
    for (const Case& c : cases) {
        const int e = Enrollment("user" + std::to_string(n++) + "@example.test");
        for (int64_t start : c.certStarts) IdentityRow(e, start, "has_signcert = 1");
        auto enrollment = store
                              ->FindEnrollmentsByParts(
                                  KrBase::WStringFromUTF8(store->DbGetString("UserEnrollments", "user_email", e)), u"")
                              .front();
        EXPECT_EQ(enrollment->TimeOnSendClock(), c.expected) << c.name;
        EXPECT_EQ(enrollment->CanExtendSendClock(), c.extendable) << c.name;
        // The value is kept per object.
        IdentityRow(e, kNow + 1, "has_signcert = 1");
        EXPECT_EQ(enrollment->TimeOnSendClock(), c.expected) << c.name;
    }
}

TEST_F(KrStoredTest, QualifiedNamesSplitAtTheFirstHash)
{
    const struct {
        const char* in;
        const char* district;
        const char* serial;
    } cases[] = {{"example.test#7", "example.test", "7"},
                 {"example.test", "example.test", ""},
                 {"a#b#c", "a", "b#c"},
                 {"#", "", ""}};
    for (const auto& c : cases) {
        std::string district = "old", serial = "old";
        SplitQualifiedDistrictNameA(c.in, district, serial);
        EXPECT_EQ(district, c.district) << c.in;
        EXPECT_EQ(serial, c.serial) << c.in;
    }
}

TEST_F(KrStoredTest, UpdatesWaitForAnotherWriterAndReportWhatTheyCouldNotWrite)
{
    std::shared_ptr<ToskIdentity> alice = Identity("alice@example.test", kNow);
    ASSERT_TRUE(store->UpdateKeyCertStatus(alice, 2, 2, 2));

    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(DbPathA().c_str(), &other), SQLITE_OK);
    ASSERT_EQ(
        sqlite3_exec(other, "begin immediate; update IBEDistricts set is_current = 1;", nullptr, nullptr, nullptr),
        SQLITE_OK);
    std::thread release([other] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        sqlite3_exec(other, "commit;", nullptr, nullptr, nullptr);
    });
    EXPECT_TRUE(store->UpdateKeyCertStatus(alice, 1, 1, 1));
    release.join();
    EXPECT_EQ(Sql("select has_decryptkey || has_signkey || has_signcert from IBEIdentities"), "111");

    // A lock held past the store's patience: the update answers false and the flag stays.
    std::shared_ptr<sqlite3> db = KrOpenStoreDatabase(DbPath());
    auto impatient = KrStoredImpl::New(UserFolder(), u"", u"Software\\Orvanta", db, lib, false);
    sqlite3_busy_timeout(db.get(), 50);
    ASSERT_EQ(sqlite3_exec(other, "begin immediate;", nullptr, nullptr, nullptr), SQLITE_OK);
    EXPECT_FALSE(impatient->UpdateKeyCertStatus(alice, 2, 0, 0));
    sqlite3_exec(other, "rollback;", nullptr, nullptr, nullptr);
    sqlite3_close(other);
    EXPECT_EQ(Sql("select has_decryptkey from IBEIdentities"), "1");
}

// A program stopped (Ctrl-Z, a debugger) while it holds the store's file holds up no other for
// long, however many statements that one runs: a store opened meanwhile and twenty updates of it end
// within 40 s (twenty bounded waits would take minutes), each update answering false; once the
// holder has gone, an update goes through.
TEST_F(KrStoredTest, AStoppedHolderOfTheFileHoldsUpNoStoreForLong)
{
    std::shared_ptr<ToskIdentity> alice = Identity("alice@example.test", kNow);
    ASSERT_TRUE(store->UpdateKeyCertStatus(alice, 2, 2, 2));
    // No connection of this process is open across the fork: the holder's is its own.
    store.reset();
    tosktest::DatabaseHolder holder(DbPathA(), "begin exclusive;");
    ASSERT_TRUE(holder.held());
    holder.Stop();
    std::packaged_task<int()> updates([&] {
        store = NewStore();
        int refused = 0;
        for (int i = 0; i < 20; ++i) refused += store->UpdateKeyCertStatus(alice, 1, 1, 1) ? 0 : 1;
        return refused;
    });
    std::future<int> refused = updates.get_future();
    std::thread running(std::move(updates));
    const bool ended = refused.wait_for(std::chrono::seconds(40)) == std::future_status::ready;
    holder.Kill();  // else the updates are let go of here
    running.join();
    EXPECT_TRUE(ended) << "the updates waited on the stopped holder";
    EXPECT_EQ(refused.get(), 20);
    EXPECT_TRUE(store->UpdateKeyCertStatus(alice, 1, 1, 1));
    EXPECT_EQ(Sql("select has_decryptkey || has_signkey || has_signcert from IBEIdentities"), "111");
}

// A default that cannot be written (the registry held by a program stopped while it writes)
// answers false and leaves the default as it was; once the holder has gone, it is written.
TEST_F(KrStoredTest, ADefaultThatCannotBeWrittenIsToldAndLeftAsItWas)
{
    std::shared_ptr<ToskIdentity> alice = Identity("alice@example.test", kNow);
    std::shared_ptr<ToskIdentity> bob = Identity("bob@example.test", kNow);
    for (auto& i : {alice, bob}) ASSERT_TRUE(store->UpdateKeyCertStatus(i, 1, 1, 1));
    const std::u16string district = KrBase::WStringFromUTF8(alice->DistrictName());
    ASSERT_TRUE(store->SetDefaultEnrollment(u"alice@example.test", district));
    std::filesystem::path config;
    ASSERT_EQ(platform::GetPlatformFolder(platform::PlatformArea::Config, &config), ERROR_SUCCESS);
    tosktest::DatabaseHolder holder((config / "registry" / "HKCU.db").string());
    const bool held = holder.held();
    if (held) {
        holder.Stop();
        EXPECT_FALSE(store->SetDefaultEnrollment(u"bob@example.test", district));
    }
    holder.Kill();
    ASSERT_TRUE(held);
    EXPECT_EQ(store->GetDefaultEnrollmentName(), u"alice@example.test!" + district);
    EXPECT_TRUE(store->SetDefaultEnrollment(u"bob@example.test", district));
    EXPECT_EQ(store->GetDefaultEnrollmentName(), u"bob@example.test!" + district);
    // The account written and the district refused (longer than a value may be): the account goes
    // back, so the two values never name an identity that was not chosen.
    EXPECT_FALSE(store->SetDefaultEnrollment(u"alice@example.test", std::u16string(600000, u'd')));
    EXPECT_EQ(store->GetDefaultEnrollmentName(), u"bob@example.test!" + district);
}

// A holder of the store's file that is live (busy, not stopped) is waited for the whole bound every
// time: after one wait ran out on a holder that kept the file, later holds of 60 to 300 ms are
// waited for and every update and read goes through (the enrolment is counted, not answered as
// none), as in a process that never met the long hold; the log never calls the busy holder
// stopped. The holder takes and lets go of the file when told.
TEST_F(KrStoredTest, ALiveHolderOfTheFileIsWaitedForItsWholeBoundEveryTime)
{
    std::shared_ptr<ToskIdentity> alice = Identity("alice@example.test", kNow);
    ASSERT_TRUE(store->UpdateKeyCertStatus(alice, 2, 2, 2));
    ASSERT_EQ(store->UserIdentitiesCount(), 1);
    // No connection of this process is open across the fork: the holder's is its own.
    store.reset();
    // The holder, told by a byte: 'h' holds the file (answering 'h'), 'r' lets go (answering 'r'),
    // a digit holds it for that many times 60 ms past its answer 'h', 'q' ends it.
    int orders[2], answers[2];
    ASSERT_EQ(::pipe(orders), 0);
    ASSERT_EQ(::pipe(answers), 0);
    const pid_t holder = ::fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        sqlite3* db = nullptr;
        if (sqlite3_open(DbPathA().c_str(), &db) != SQLITE_OK) ::_exit(1);
        for (char order; ::read(orders[0], &order, 1) == 1 && order != 'q';) {
            if (order == 'r') {
                sqlite3_exec(db, "commit;", nullptr, nullptr, nullptr);
                (void)!::write(answers[1], "r", 1);
                continue;
            }
            if (sqlite3_exec(db, "begin exclusive;", nullptr, nullptr, nullptr) != SQLITE_OK) ::_exit(1);
            (void)!::write(answers[1], "h", 1);
            if (order >= '0' && order <= '9') {
                std::this_thread::sleep_for(std::chrono::milliseconds((order - '0') * 60));
                sqlite3_exec(db, "commit;", nullptr, nullptr, nullptr);
            }
        }
        ::_exit(0);
    }
    auto tell = [&](char order) {
        if (::write(orders[1], &order, 1) != 1) return '\0';
        pollfd p{answers[0], POLLIN, 0};
        char answer = 0;
        return ::poll(&p, 1, 30000) == 1 && ::read(answers[0], &answer, 1) == 1 ? answer : '\0';
    };
    StartLogging();
    store = NewStore();
    ASSERT_EQ(tell('h'), 'h');
    EXPECT_FALSE(store->UpdateKeyCertStatus(alice, 1, 1, 1)) << "written while the file was held";
    ASSERT_EQ(tell('r'), 'r');
    for (char times : {'1', '3', '5'}) {
        ASSERT_EQ(tell(times), 'h');
        EXPECT_TRUE(store->UpdateKeyCertStatus(alice, 1, 1, 1)) << "held " << (times - '0') * 60 << " ms";
        ASSERT_EQ(tell(times), 'h');
        EXPECT_EQ(store->UserIdentitiesCount(), 1) << "held " << (times - '0') * 60 << " ms";
    }
    (void)!::write(orders[1], "q", 1);
    int status = 0;
    ::waitpid(holder, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    for (int fd : {orders[0], orders[1], answers[0], answers[1]}) ::close(fd);
    EXPECT_EQ(Sql("select has_decryptkey || has_signkey || has_signcert from IBEIdentities"), "111");
    bool toldHeld = false;
    for (const std::string& line : Lines("KrPluginLib.SqlDb")) {
        EXPECT_EQ(line.find("stopped"), std::string::npos) << line;
        toldHeld = toldHeld || line.find("was held by another process for the whole wait") != std::string::npos;
    }
    EXPECT_TRUE(toldHeld) << "the update that could not run was not told";
}

// Stores opened at once on threads of a process whose library has no key store yet: one key store
// is made and installed, and every store uses it.
TEST_F(KrStoredTest, StoresOpenedAtOnceOnAFreshLibraryShareOneKeyStore)
{
    std::shared_ptr<ToskLib> fresh = SetUpLibrary("fresh");
    constexpr int kStores = 6;
    std::shared_ptr<KrStoredImpl> opened[kStores];
    std::atomic<int> waiting{kStores};
    std::vector<std::thread> threads;
    for (int i = 0; i < kStores; ++i) {
        threads.emplace_back([&, i] {
            std::shared_ptr<sqlite3> db = KrOpenStoreDatabase(DbPath());
            // All start together, so that they look for the key store at once.
            --waiting;
            while (waiting > 0) std::this_thread::yield();
            try {
                opened[i] = KrStoredImpl::New(UserFolder(), u"", u"Software\\Orvanta", db, fresh, false);
            } catch (...) {
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    ASSERT_TRUE(fresh->Storage());
    for (int i = 0; i < kStores; ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(opened[i]);
        EXPECT_EQ(opened[i]->Storage(), fresh->Storage());
    }
}

}  // namespace
}  // namespace storetest
