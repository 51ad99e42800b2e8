/*
 * Sets up what the access-header tests share: the doc.test district on the common server, and for
 * each test an identity manager over the engine fixture's store. The base class is set up first
 * and torn down last, since the server and store come from it.
 */
#include "header_fixture.h"

#include <gtest/gtest.h>

#include "baselib/KrBase.h"
#include "district.h"
#include "server.h"

namespace officedoctest {

void DocHeaderTest::SetUpTestSuite()
{
    DistrictEngineTest::SetUpTestSuite();
    // The server outlives a single suite, so a later suite finds the district already there.
    if (Server().Find("doc.test")) return;
    krdistrict::DistrictSettings doc;
    doc.domain = "doc.test";
    doc.openAuth = true;
    doc.validFrom = 1577836800;   // 2020-01-01
    doc.validUntil = 4102444800;  // 2100-01-01
    Server().AddDistrict(doc);
}

void DocHeaderTest::SetUp()
{
    DistrictEngineTest::SetUp();
    manager = std::make_shared<KrIdentityManagerImpl>();
    manager->SetStored(store);
}

void DocHeaderTest::TearDown()
{
    manager.reset();
    DistrictEngineTest::TearDown();
}

void ScriptedDocHeaderTest::SetUp()
{
    DocHeaderTest::SetUp();
    driver_ = std::make_shared<platform::ui::ScriptedDriver>();
    driver_->OnUnanswered([](const std::string& what) { ADD_FAILURE() << "unanswered: " << what; });
    platform::ui::SetDriver(driver_);
}

void ScriptedDocHeaderTest::TearDown()
{
    platform::ui::SetDriver(nullptr);
    DocHeaderTest::TearDown();
}

std::shared_ptr<ToskIdentity> DocHeaderTest::Person(const std::string& address)
{
    std::shared_ptr<ToskIdentity> identity = manager->GetIdentityForEncryption(KrBase::WStringFromUTF8(address), false);
    // A failure here does not stop the test and null is returned, so callers assert the result.
    EXPECT_TRUE(identity) << address;
    return identity;
}

void DocHeaderTest::FetchKey(const std::shared_ptr<ToskIdentity>& identity)
{
    manager->PrepareIdentityForDecryption(identity->Encoding());
}

// Repeatable by seed: seed 1 gives 31, 38, 45 and so on, wrapping at 256.
std::string TestKey(unsigned char seed)
{
    std::string key(32, '\0');
    for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<char>(seed * 31 + i * 7);
    return key;
}

}  // namespace officedoctest
