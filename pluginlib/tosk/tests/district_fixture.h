// The local district for the wrapper tests: one server for the test program, serving open.test
// (keys without sign-in) and sign.test (keys after a browser sign-in), and per test a library set
// up as the process's library is, with a policy and a file store under the test's root.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "pluginlib/ToskContext.h"
#include "pluginlib/ToskIdentity.h"
#include "pluginlib/ToskLib.h"
#include "pluginlib/ToskStorage.h"
#include "tosk_fixture.h"

namespace krdistrict {
class Server;
}

namespace tosktest {

class ToskDistrictTest : public ToskTest {
protected:
    static void SetUpTestSuite();
    static void TearDownTestSuite();
    // The program's district server (open.test and sign.test).
    static krdistrict::Server& DistrictServer();
    void SetUp() override;
    void TearDown() override;

    std::string StoreFolder() const;
    // An e-mail identity of now, or of the given Unix time.
    std::shared_ptr<ToskIdentity> Person(const std::string& address, int64_t when = 0);
    // The person's keys from the key server (signing key and certificate only when asked), not stored.
    struct Keys {
        std::shared_ptr<ToskIdentity> identity;
        std::shared_ptr<ToskKey> decrypting;
        std::shared_ptr<ToskKey> signing;
        std::shared_ptr<ToskCert> cert;
    };
    Keys Download(const std::string& address, bool withCert, int64_t when = 0);

    std::shared_ptr<ToskLib> lib;
    std::shared_ptr<ToskStorage> storage;
};

}  // namespace tosktest
