// The store's database file: the schema a new file gets (read back with the sqlite3 tool), files
// that already have one, and files that are no store at all.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "store_fixture.h"

namespace storetest {
namespace {

// Reads the file with a separate program, so the result does not lean on the store's own code.
// Errors go into the same text and show up in the failed comparison. The SQL stands in double
// quotes for the shell, so it must hold no double quote, dollar sign or backtick.
std::string RunSqliteTool(const std::string& file, const std::string& sql)
{
    // Test-only: the file name comes from the test's own root.
    const std::string command = "sqlite3 -batch '" + file + "' \"" + sql + "\" 2>&1";
    // If popen fails the pointer is null: the loop is skipped, pclose is not called and the result
    // is empty.
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    std::string out;
    std::array<char, 4096> buffer{};
    while (pipe && fgets(buffer.data(), buffer.size(), pipe.get())) out += buffer.data();
    return out;
}

std::string ReadAll(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

using SchemaTest = StoreTest;

TEST_F(SchemaTest, NewFileGetsTheWholeSchema)
{
    // The filter drops SQLite's internal objects, and the sorting by type and name fixes the order
    // of the expected lines.
    EXPECT_EQ(RunSqliteTool(DbPathA(),
                            "select type, name, tbl_name from sqlite_master where name not like "
                            "'sqlite_%' order by type, name;"),
              "index|index_IBEDistricts|IBEDistricts\n"
              "index|index_IBEIdentities|IBEIdentities\n"
              "index|index_UserEnrollments|UserEnrollments\n"
              "table|DbInfo|DbInfo\n"
              "table|IBEDistricts|IBEDistricts\n"
              "table|IBEIdentities|IBEIdentities\n"
              "table|UserEnrollments|UserEnrollments\n"
              "trigger|onDelete_IBEDistricts|IBEDistricts\n"
              "trigger|onDelete_UserEnrollments|UserEnrollments\n"
              "trigger|onInsert_IBEIdentities|IBEIdentities\n"
              "trigger|onInsert_UserEnrollmentsbefore|UserEnrollments\n"
              "trigger|onUpdate_IBEIdentities|IBEIdentities\n"
              "trigger|onUpdate_IBEIdentities_HasDecryptkey|IBEIdentities\n"
              "trigger|onUpdate_IBEIdentities_HasSigncert|IBEIdentities\n"
              "trigger|onUpdate_UserEnrollments|UserEnrollments\n");
    EXPECT_EQ(RunSqliteTool(DbPathA(), "select * from DbInfo;"), "1\n");
    // SQLite fixes a database's encoding when it is created, so this must be set before the first
    // table.
    EXPECT_EQ(RunSqliteTool(DbPathA(), "pragma encoding;"), "UTF-16le\n");
}

TEST_F(SchemaTest, ExistingSchemaIsKeptWhateverItsVersion)
{
    // The first store lets go of the file before it is opened again. Opening must not add a second
    // version row.
    store.reset();
    auto again = NewStore();
    EXPECT_EQ(Sql("select count(*) from DbInfo"), "1");
    again.reset();
    Sql("update DbInfo set version = 7");
    auto seven = NewStore();
    // group_concat lists all rows, so an added one would show as "7,1" and a reset as "1".
    EXPECT_EQ(Sql("select group_concat(version) from DbInfo"), "7");
}

TEST_F(SchemaTest, FileThatIsNoDatabaseIsLeftAlone)
{
    store.reset();
    const std::filesystem::path path(DbPathA());
    std::filesystem::remove(path);
    // The text lacks the header SQLite looks for, so it is refused as a database. The store still
    // opens, and its calls answer with their empty or failure values.
    const std::string junk = "this is not a database, but someone's file\n" + std::string(4096, 'x');
    std::ofstream(path, std::ios::binary) << junk;
    auto broken = NewStore();
    EXPECT_EQ(broken->UserIdentitiesCount(), 0);
    EXPECT_EQ(broken->FindEnrollment(u"a@example.test", u"example.test"), nullptr);
    EXPECT_EQ(broken->DbCreateIBEDistrict("example.test"), -1);
    EXPECT_FALSE(broken->UpdateKeyCertStatus(Identity("a@example.test", 1700000000), 1, 0, 0));
    EXPECT_EQ(ReadAll(path), junk);
}

TEST_F(SchemaTest, StoreWithoutDatabaseFindsNothing)
{
    // The null is the database handle; each call has to cope without one.
    auto none = KrStoredImpl::New(UserFolder(), u"", u"Software\\Orvanta", nullptr, lib, false);
    EXPECT_EQ(none->UserIdentitiesCount(), 0);
    EXPECT_TRUE(none->FindEnrollmentsByParts(u"", u"").empty());
    EXPECT_TRUE(none->FindActiveEnrollments().empty());
    EXPECT_EQ(none->DbGetTime("UserEnrollments", "last_extend", 1), 0);
    EXPECT_FALSE(none->UpdateKeyCertStatus(Identity("a@example.test", 1700000000), 1, 0, 0));
}

TEST_F(SchemaTest, FailedCreationLeavesNoHalfSchema)
{
    store.reset();
    std::filesystem::remove(std::filesystem::path(DbPathA()));
    // A table of the script already there makes the script fail part of the way through.
    Sql("create table IBEIdentities (x)");
    // IBEIdentities is left out of the count because the test made it. None of the other tables
    // may remain, so the script has to take effect whole or not at all.
    auto failed = NewStore();
    EXPECT_EQ(Sql("select count(*) from sqlite_master where name in ('DbInfo', 'IBEDistricts', 'UserEnrollments')"),
              "0");
}

}  // namespace
}  // namespace storetest
