// Fixture of the client-store tests: the object-layer fixture (fresh platform root, COM, captured
// logs), a library with a key store under the root, a store over a db1.dat there, identities made
// offline from a toy district, and direct access to the database file.
#pragma once

#include <sqlite3.h>

#include <memory>
#include <string>

#include "../../tosk/tests/tosk_fixture.h"
#include "pluginlib/KrStoredImpl.h"
#include "pluginlib/ToskIdentity.h"
#include "tn/time.h"

namespace storetest {

class StoreTest : public tosktest::ToskTest {
protected:
    void SetUp() override;
    void TearDown() override;

    std::u16string UserFolder() const;
    std::u16string DbPath() const;
    std::string DbPathA() const;
    // A new store over db1.dat of the user folder.
    std::shared_ptr<KrStoredImpl> NewStore(bool protectedMode = false, const std::u16string& lowFolder = u"");
    // An identity of the address for the key period holding the time, in the district.
    std::shared_ptr<ToskIdentity> Identity(const std::string& address, int64_t unixTime,
                                           const std::string& district = "example.test#1");
    // Runs SQL on the file through a connection of its own; the first column of the first row.
    std::string Sql(const std::string& sql);

    std::shared_ptr<ToskLib> lib;
    std::shared_ptr<KrStoredImpl> store;
};

}  // namespace storetest
