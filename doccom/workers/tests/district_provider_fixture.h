// Fixture of the tests that reach servers through the document server's HTTP provider: the local
// district of the engine tests (open.test, sign.test) and a small loopback HTTPS server for
// "district.test" that records what it receives, both trusted; the district's hosts and
// district.test on ports 443 and 8443 are routed to them.
#pragma once

#include <memory>
#include <set>
#include <string>

#include "../../../platform/inet/tests/loopback_suite.h"
#include "../../../pluginlib/engine/tests/engine_fixture.h"
#include "platform/ui_driver.h"

namespace doccomtest {

class ProviderTest : public inettest::LoopbackSuite<enginetest::DistrictEngineTest> {
protected:
    void SetUp() override;
    void TearDown() override;

    // Routes district.test (ports 443 and 8443) to the port, beside the district's own hosts.
    void RouteLoopback(int port, bool also443 = true);
    // Trusts the district's authority alone, or (true) both authorities.
    void TrustDistrictOnly();
    void TrustBoth();
    // A port on loopback where nobody listens.
    static int ClosedPort();
    // The clear content of a protected file as `who` reads it, with the key from the key server;
    // the common names of its recipients go into `recipients` when given.
    std::string ReadProtectedFile(const std::string& file, const std::string& who,
                                  std::set<std::string>* recipients = nullptr);

    std::string bundle_;
};

// The fixture with the scripted UI driver in place; a prompt nobody answers fails the test.
class ScriptedProviderTest : public ProviderTest {
protected:
    void SetUp() override;
    void TearDown() override;

    std::shared_ptr<platform::ui::ScriptedDriver> driver_;
};

}  // namespace doccomtest
