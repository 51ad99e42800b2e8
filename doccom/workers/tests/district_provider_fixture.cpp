/*
 * Prepares a test process to reach two HTTPS servers under different authorities, and reads
 * protected files back to check them. Trust and routing are handed over in environment variables,
 * which hold for the whole process and are replaced as a whole by each call, so the last call
 * wins. The scripted variant adds a UI driver on top and takes it away before the servers' fixture
 * is torn down.
 */
#include "district_provider_fixture.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "pluginlib/ToskException.h"
#include "pluginlib/ToskIdentity.h"
#include "pluginlib/ToskReader.h"
#include "server.h"
#include "tn/postvane.h"
#include "tn/status.h"

namespace doccomtest {

void ProviderTest::SetUp()
{
    LoopbackSuite::SetUp();
    if (HasFatalFailure()) return;
    bundle_ = (std::filesystem::path(root().path()) / "authorities.pem").string();
    std::ofstream out(bundle_);
    // The trust variable is given one file, so both authorities are joined in it. The newline
    // keeps the end line of the first certificate apart from the start line of the second, and the
    // file is closed before it is named as trusted.
    for (const std::filesystem::path& pem : {Server().caFile(), authority_->caFile()}) {
        std::ifstream in(pem);
        out << in.rdbuf() << "\n";
    }
    out.close();
    TrustBoth();
    RouteKeyServer("", 0);
}

std::string ProviderTest::ReadProtectedFile(const std::string& file, const std::string& who,
                                            std::set<std::string>* recipients)
{
    std::shared_ptr<ToskFileReader> reader = NewReader();
    EXPECT_EQ(TnLeafvaneReadInit(reader->Handle()), 0);
    std::string out;
    std::size_t pos = 0;
    // The guard ends the loop if the reader stops consuming input.
    for (int guard = 0; pos < file.size() && guard < 100000; ++guard) {
        uint32_t consumed = 0;
        try {
            uint32_t produced = reader->Update(reinterpret_cast<const unsigned char*>(file.data()) + pos,
                                               static_cast<uint32_t>(file.size() - pos), &consumed);
            out.append(reinterpret_cast<const char*>(reader->Output()), produced);
        } catch (const ToskException& e) {
            // The reader reports the need for a recipient by exception, after it has consumed part
            // of the input. That part must be skipped before the next Update, or it would be fed
            // twice.
            pos += consumed;
            if (e.Code() != TN_ERROR_CHOOSE_RECIPIENT) throw;
            ToskIdentitySlate slate;
            reader->FillSlate(slate);
            bool found = false;
            // Goes on after a match, so that the set receives the name of every recipient.
            for (uint32_t i = 0; i < slate.Identities().size(); ++i) {
                const std::string name = ToskIdentity::CommonNameFromIdentityObject(slate.Identities()[i]);
                if (recipients) recipients->insert(name);
                if (name == who) {
                    slate.SetChosen(i);
                    reader->SetRecipientIndex(slate.ChosenListIndex());
                    found = true;
                }
            }
            if (!found) {
                ADD_FAILURE() << who << " is no recipient";
                return {};
            }
            continue;
        }
        pos += consumed;
    }
    uint32_t length = 0;
    const unsigned char* last = reader->ReadFinal(&length);
    if (last) out.append(reinterpret_cast<const char*>(last), length);
    return out;
}

void ProviderTest::TearDown()
{
    LoopbackSuite::TearDown();
    // The district's own suite set-up trusted its authority for the whole program.
    setenv("KR_INET_EXTRA_CA", Server().caFile().c_str(), 1);
}

void ProviderTest::RouteLoopback(int port, bool also443)
{
    const std::string p = std::to_string(port);
    // Port 5000 gives an entry for 8443 and, if asked, one for 443, both leading to loopback port
    // 5000. Each ends in a comma because the district's own routes follow.
    std::string routes = "district.test:8443=127.0.0.1:" + p + ",";
    if (also443) routes += "district.test:443=127.0.0.1:" + p + ",";
    setenv("KR_INET_CONNECT_TO", (routes + Server().ConnectTo()).c_str(), 1);
}

void ProviderTest::TrustDistrictOnly()
{
    setenv("KR_INET_EXTRA_CA", Server().caFile().c_str(), 1);
}

void ProviderTest::TrustBoth()
{
    setenv("KR_INET_EXTRA_CA", bundle_.c_str(), 1);
}

int ProviderTest::ClosedPort()
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The port in the zeroed address is 0, so the system picks a free one and getsockname tells
    // which. The socket never listens.
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    close(fd);
    return ntohs(address.sin_port);
}

void ScriptedProviderTest::SetUp()
{
    ProviderTest::SetUp();
    driver_ = std::make_shared<platform::ui::ScriptedDriver>();
    driver_->OnUnanswered([](const std::string& what) { ADD_FAILURE() << "unanswered: " << what; });
    platform::ui::SetDriver(driver_);
}

void ScriptedProviderTest::TearDown()
{
    platform::ui::SetDriver(nullptr);
    ProviderTest::TearDown();
}

}  // namespace doccomtest
