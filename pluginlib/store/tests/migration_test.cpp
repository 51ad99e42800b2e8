// The store against real key stores filled from the local district: token purges by age, the
// migration of a low-integrity store and of the classic storage, and what stays when a migration
// cannot move everything.
#include <gtest/gtest.h>

#include <filesystem>

#include "../../tosk/tests/district_fixture.h"
#include "baselib/KrBase.h"
#include "platform/kernel_time.h"
#include "pluginlib/KrStoredImpl.h"
#include "pluginlib/ToskException.h"
#include "pluginlib/ToskStorage.h"
#include "store_fixture.h"

namespace {

namespace fs = std::filesystem;
using storetest::PasswordUser;

std::list<std::string> Sorted(std::list<std::string> list)
{
    list.sort();
    return list;
}

class StoreDistrictTest : public tosktest::ToskDistrictTest {
protected:
    void SetUp() override
    {
        ToskDistrictTest::SetUp();
        fs::create_directories(UserFolder());
        store = NewStore(false, LowFolder());
    }
    void TearDown() override
    {
        store.reset();
        ToskDistrictTest::TearDown();
    }
    fs::path UserFolder() const { return root().path() / "Orvanta"; }
    fs::path LowFolder() const { return root().path() / "Low" / "Orvanta"; }
    std::shared_ptr<KrStoredImpl> NewStore(bool protectedMode, const fs::path& low)
    {
        const fs::path active = protectedMode ? low : UserFolder();
        return KrStoredImpl::New(
            KrBase::WStringFromUTF8(UserFolder().string()), KrBase::WStringFromUTF8(low.string()), u"Software\\Orvanta",
            KrOpenStoreDatabase(KrBase::WStringFromUTF8((active / "db1.dat").string())), lib, protectedMode);
    }
    // The district of a domain as the key store keeps it, fetched through a first encoding.
    std::shared_ptr<ToskDistrict> DistrictOf(const std::string& domain)
    {
        Person("someone@" + domain)->Encode(lib->Transport());
        for (auto& district : storage->AllDistrictParams())
            if (district->QualifiedName().rfind(domain + "#", 0) == 0) return district;
        ADD_FAILURE() << "no district for " << domain;
        return nullptr;
    }
    // A second key store of the current format, with its own db1.dat, in the low-integrity folder.
    std::shared_ptr<ToskStorage> LowStore()
    {
        fs::create_directories(LowFolder());
        auto low = lib->NewStorage((LowFolder() / "Store").string());
        KrOpenStoreDatabase(KrBase::WStringFromUTF8((LowFolder() / "db1.dat").string()));
        return low;
    }

    std::shared_ptr<KrStoredImpl> store;
};

// Every session start purges the tokens: each token's age is the time it was stored, by the
// clock the purge measures with, and reading a district's tokens lists its folder once.
TEST_F(StoreDistrictTest, TokenPurgeRemovesTheTokensOlderThanTheMaximumAgeAndKeepsTheRest)
{
    // A district without tokens comes first: the districts after it are examined all the same.
    std::shared_ptr<ToskDistrict> empty = DistrictOf("sign.test");
    std::shared_ptr<ToskDistrict> open = DistrictOf("open.test");
    ASSERT_TRUE(empty && open);
    struct ClockBack {
        ~ClockBack() { platform::ResetClock(); }
    } clockBack;
    constexpr int64_t kDay = 86400;
    constexpr int64_t kMaxAge = 7 * kDay;
    const ULONGLONG start = platform::kFileTimeUnixEpoch + 1800000000ull * 10000000ull;
    auto storeAt = [&](int64_t secondsBefore, const std::string& token) {
        platform::SetFixedTime(platform::UInt64ToFileTime(start - static_cast<ULONGLONG>(secondsBefore) * 10000000ull));
        storage->StoreToken(token, open);
    };
    std::list<std::string> kept;
    for (int i = 0; i < 150; ++i) {
        // Old and new alternate, so that old tokens lie side by side with new ones in any order.
        storeAt(kMaxAge + kDay + i, "old-" + std::to_string(i));
        storeAt(kDay + i, "new-" + std::to_string(i));
        kept.push_back("new-" + std::to_string(i));
    }
    storeAt(kMaxAge + 1, "just-over");
    storeAt(kMaxAge, "just-at");  // as old as the maximum: kept
    kept.push_back("just-at");
    platform::SetFixedTime(platform::UInt64ToFileTime(start));

    store->PurgeTokensOlderThanMaxAge(static_cast<unsigned>(kMaxAge));
    EXPECT_EQ(Sorted(storage->TokensForDistrict(open)), Sorted(kept));
    std::shared_ptr<ToskDistrict> again = DistrictOf("open.test");
    EXPECT_EQ(storage->GetEntryCount(ToskStorage::kAuthToken, again->Handle()), kept.size());
}

TEST_F(StoreDistrictTest, DistrictsAndTheirSerials)
{
    ASSERT_TRUE(DistrictOf("open.test"));
    EXPECT_EQ(store->FindCurrentDistrictNameForDomain(u"open.test"), u"open.test#1");
    EXPECT_EQ(store->FindCurrentDistrictNameForDomain(u"nothing.test"), u"");
    const struct {
        const char* serial;
        const char* domain;
        bool current;
    } cases[] = {
        {"", "open.test", true}, {"1", "nothing.test", true}, {"1", "open.test", true}, {"2", "open.test", false}};
    for (const auto& c : cases)
        EXPECT_EQ(store->DistrictSerialIsCurrentForDomain(c.serial, c.domain), c.current)
            << c.serial << " " << c.domain;
    auto district = store->FindDistrict("open.test#1");
    ASSERT_TRUE(district);
    EXPECT_EQ(district->QualifiedName(), "open.test#1");
    EXPECT_TRUE(district->IsCurrent());
    EXPECT_FALSE(store->FindDistrict("open.test#2"));
}

TEST_F(StoreDistrictTest, LowIntegrityStoreMovesInAndGoes)
{
    std::shared_ptr<ToskDistrict> open = DistrictOf("open.test");
    ASSERT_TRUE(open);
    Keys bob = Download("bob@open.test", true);
    {
        auto low = LowStore();
        low->StoreDistrictParams({open});
        low->StoreTokens({"low-token"}, open);
        low->StoreKeysAndCert(bob.decrypting, bob.signing, bob.cert, bob.identity);
    }
    // In protected mode the low-integrity folder is the store's own: nothing moves, nothing goes.
    {
        auto protectedStore = NewStore(true, LowFolder());
        EXPECT_FALSE(protectedStore->HasLowIntegrityStorage());
        EXPECT_FALSE(protectedStore->MigrateDataFromLowIntegrityStorage());
        EXPECT_TRUE(fs::exists(LowFolder() / "db1.dat"));
    }
    ASSERT_TRUE(store->HasLowIntegrityStorage());
    ASSERT_TRUE(store->MigrateDataFromLowIntegrityStorage());
    EXPECT_FALSE(fs::exists(LowFolder()));
    EXPECT_EQ(storage->TokensForDistrict(open), std::list<std::string>{"low-token"});
    EXPECT_EQ(storage->DecryptingKeys(true).size(), 1u);
    EXPECT_TRUE(storage->SigningKey(bob.identity));
    EXPECT_TRUE(storage->SigningCert(bob.identity));
    EXPECT_FALSE(store->HasLowIntegrityStorage());
}

TEST_F(StoreDistrictTest, LowIntegrityKeysThatNeedAPasswordStay)
{
    std::shared_ptr<ToskDistrict> open = DistrictOf("open.test");
    Keys bob = Download("bob@open.test", false);
    {
        auto low = LowStore();
        low->SetCollectPassword([](void*, const std::string&) { return std::string("low password"); }, nullptr);
        low->SetPassword(u"", u"low password");
        low->StoreKeysAndCert(bob.decrypting, nullptr, nullptr, bob.identity);
    }
    // Nobody may be asked here, so the protected key cannot be read: it and its folder stay.
    EXPECT_FALSE(store->MigrateDataFromLowIntegrityStorage());
    EXPECT_TRUE(fs::exists(LowFolder() / "Store"));
    EXPECT_TRUE(fs::exists(LowFolder() / "db1.dat"));
    EXPECT_TRUE(storage->DecryptingKeys(true).empty());
}

class ClassicMigrationTest : public StoreDistrictTest {
protected:
    // The classic storage of the user folder, protected by a password, with two tokens for one
    // district and a key set.
    void WriteClassic(const std::u16string& password)
    {
        open = DistrictOf("open.test");
        bob = Download("bob@open.test", true);
        auto classic = lib->NewClassicStorage(UserFolder().string());
        classic->SetCollectPassword([password](void*, const std::string&) { return KrBase::UTF8StringFromW(password); },
                                    nullptr);
        if (!password.empty()) classic->SetPassword(u"", password);
        classic->StoreDistrictParams({open});
        classic->StoreTokens({"classic-1", "classic-2"}, open);
        classic->StoreKeysAndCert(bob.decrypting, bob.signing, bob.cert, bob.identity);
    }
    size_t ClassicKeys()
    {
        auto classic = lib->NewClassicStorage(UserFolder().string());
        classic->SetCollectPassword([](void*, const std::string&) { return std::string("old password"); }, nullptr);
        try {
            return classic->DecryptingKeys(false).size();
        } catch (const ToskException& e) {
            ADD_FAILURE() << "classic keys: " << e.Code();
            return 0;
        }
    }

    std::shared_ptr<ToskDistrict> open;
    Keys bob;
};

TEST_F(ClassicMigrationTest, EverythingMovesWithTheOldPassword)
{
    WriteClassic(u"old password");
    auto user = std::make_shared<PasswordUser>(u"old password");
    store->SetPasswordUser(user);
    store->MigrateDataFromClassicStorage(KrBase::WStringFromUTF8(UserFolder().string()));
    EXPECT_EQ(Sorted(storage->TokensForDistrict(open)), (std::list<std::string>{"classic-1", "classic-2"}));
    EXPECT_EQ(storage->DecryptingKeys(true).size(), 1u);
    EXPECT_TRUE(storage->SigningCert(bob.identity));
    EXPECT_GE(user->asked, 1);
    // The old password protects the new store now.
    EXPECT_TRUE(storage->IsExtraPassword());
    EXPECT_EQ(ClassicKeys(), 0u);
}

TEST_F(ClassicMigrationTest, DestinationPasswordStays)
{
    WriteClassic(u"old password");
    store->SetPasswordUser(std::make_shared<PasswordUser>(u"old password"));
    storage->SetCollectPassword([](void*, const std::string&) { return std::string("new password"); }, nullptr);
    storage->SetPassword(u"", u"new password");
    storage->ResetPasswordEntered();
    store->MigrateDataFromClassicStorage(KrBase::WStringFromUTF8(UserFolder().string()));
    storage->IsCorrectPassword("");
    EXPECT_TRUE(storage->IsCorrectPassword("new password"));
}

TEST_F(ClassicMigrationTest, CancelledPasswordLosesNothing)
{
    WriteClassic(u"old password");
    ASSERT_EQ(ClassicKeys(), 1u);
    auto user = std::make_shared<PasswordUser>(u"");
    store->SetPasswordUser(user);
    store->MigrateDataFromClassicStorage(KrBase::WStringFromUTF8(UserFolder().string()));
    EXPECT_TRUE(storage->DecryptingKeys(true).empty());
    EXPECT_FALSE(storage->IsExtraPassword());
    // Keys and tokens that could not be read stay in the classic storage, with its password.
    EXPECT_EQ(ClassicKeys(), 1u);
    user = std::make_shared<PasswordUser>(u"old password");
    store->SetPasswordUser(user);
    store->MigrateDataFromClassicStorage(KrBase::WStringFromUTF8(UserFolder().string()));
    EXPECT_EQ(storage->DecryptingKeys(false).size(), 1u);
    EXPECT_EQ(Sorted(storage->TokensForDistrict(open)), (std::list<std::string>{"classic-1", "classic-2"}));
    EXPECT_EQ(ClassicKeys(), 0u);
}

}  // namespace
