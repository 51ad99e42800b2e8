// Fixture of the access-header tests: the engine tests' local district (open.test serves keys
// without sign-in) with one more district, doc.test, whose parameters are valid from 2020 to 2100
// so that identities of a fixed time encode the same way in every run; a store, and an identity
// manager over it that looks identities up and fetches their keys.
#pragma once

#include <memory>
#include <string>

#include "../../../pluginlib/engine/tests/engine_fixture.h"
#include "officedoc_tools.h"
#include "platform/ui_driver.h"
#include "pluginlib/KrIdentityManager.h"

namespace officedoctest {

class DocHeaderTest : public enginetest::DistrictEngineTest {
protected:
    static void SetUpTestSuite();
    void SetUp() override;
    void TearDown() override;

    // The identity to encrypt for, as the identity manager finds it (district parameters
    // fetched); its key is not local.
    std::shared_ptr<ToskIdentity> Person(const std::string& address);
    // Fetches the identity's private key from the key server into the store.
    void FetchKey(const std::shared_ptr<ToskIdentity>& identity);

    std::shared_ptr<KrIdentityManagerImpl> manager;
};

// The fixture with the scripted UI driver in place; a dialog nobody answers fails the test.
class ScriptedDocHeaderTest : public DocHeaderTest {
protected:
    void SetUp() override;
    void TearDown() override;

    std::shared_ptr<platform::ui::ScriptedDriver> driver_;
};

// 32 bytes of a pattern.
std::string TestKey(unsigned char seed);

}  // namespace officedoctest
