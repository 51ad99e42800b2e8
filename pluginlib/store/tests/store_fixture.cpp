/*
 * Gives each test a fresh library and store under its own root, plus ways round the store:
 * identities encoded offline and SQL run straight on the database file. SetUp makes the folder
 * before NewStore, since SQLite creates a missing file but no missing folder. The database path is
 * built from UserFolder, so stores from NewStore and the connection in Sql meet in one db1.dat.
 */
#include "store_fixture.h"

#include <filesystem>

#include "baselib/KrBase.h"
#include "kribetesting.h"
#include "pluginlib/ToskLib.h"

namespace storetest {

void StoreTest::SetUp()
{
    ToskTest::SetUp();
    std::filesystem::create_directories(std::filesystem::path(root().path()) / "Orvanta");
    lib = SetUpLibrary();
    store = NewStore();
}

void StoreTest::TearDown()
{
    // The store goes before the library it was given, and both before the base fixture is torn
    // down.
    store.reset();
    lib.reset();
    ToskTest::TearDown();
}

std::u16string StoreTest::UserFolder() const
{
    return KrBase::WStringFromUTF8((std::filesystem::path(root().path()) / "Orvanta").string());
}

std::u16string StoreTest::DbPath() const
{
    return UserFolder() + u"/db1.dat";
}

std::string StoreTest::DbPathA() const
{
    return KrBase::UTF8StringFromW(DbPath());
}

std::shared_ptr<KrStoredImpl> StoreTest::NewStore(bool protectedMode, const std::u16string& lowFolder)
{
    return KrStoredImpl::New(UserFolder(), lowFolder, u"Software\\Orvanta", KrOpenStoreDatabase(DbPath()), lib,
                             protectedMode);
}

std::shared_ptr<ToskIdentity> StoreTest::Identity(const std::string& address, int64_t unixTime,
                                                  const std::string& district)
{
    const std::string encoding = kribetesting::EncodeToyEmailIdentity(
        lib->LibCtx(), address, ToskLib::TnTimeFromLocalUnixTime(unixTime), district);
    EXPECT_FALSE(encoding.empty());
    std::shared_ptr<ToskIdentity> identity = lib->NewIdentityFromEncoding(encoding);
    EXPECT_TRUE(identity);
    return identity;
}

std::string StoreTest::Sql(const std::string& sql)
{
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open(DbPathA().c_str(), &db), SQLITE_OK);
    // Waits up to five seconds if a store holds the lock.
    sqlite3_busy_timeout(db, 5000);
    std::string out;
    sqlite3_stmt* s = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr), SQLITE_OK) << sql << ": " << sqlite3_errmsg(db);
    // A null value comes back as "NULL", no row as "". Remaining rows are stepped through so that
    // a late error still shows.
    int rc = sqlite3_step(s);
    if (rc == SQLITE_ROW && sqlite3_column_text(s, 0))
        out = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
    else if (rc == SQLITE_ROW)
        out = "NULL";
    while (rc == SQLITE_ROW) rc = sqlite3_step(s);
    EXPECT_EQ(rc, SQLITE_DONE) << sql;
    sqlite3_finalize(s);
    sqlite3_close(db);
    return out;
}

}  // namespace storetest
