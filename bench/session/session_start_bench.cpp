// BeginSession of the plug-in session (after an EndSession) for a user whose district holds 1,000
// sign-in tokens, beside the same start with none, interleaved. Every start purges the tokens
// older than the policy's maximum age, so it reads each token of every district; these tokens are
// new and stay, so every start reads all of them. The ratio is the price of the tokens.
#include <benchmark/benchmark.h>

#include <list>
#include <memory>
#include <string>

#include "../common/anchored.h"
#include "../common/check.h"
#include "../common/local_district.h"
#include "../common/plugin_session.h"
#include "mailcom/KrCOM2Lib.h"
#include "pluginlib/KrSharedToskLib.h"
#include "pluginlib/ToskIdentity.h"
#include "pluginlib/ToskLib.h"
#include "pluginlib/ToskStorage.h"

namespace {

using krbench::Check;
using platform::com::ComPtr;

constexpr int kTokens = 1000;

struct World {
    krbench::LocalDistrict district;

    // Tokens older than 30 days go at every start.
    World()
        : district(krbench::OpenDistrict("alpha.test",
                                         "<clientPolicy version=\"2\"><qlrTemplate>&lt;html/&gt;</qlrTemplate>"
                                         "<keyPurgeTime value=\"2592000\"/></clientPolicy>"))
    {
        plugin = krbench::HostedSession(u"ann@alpha.test", u"https://keys.alpha.test/v1/policy");
    }

    // The district's tokens, stored or removed through the session's own key store.
    void Tokens(int wanted)
    {
        if (wanted == stored) return;
        std::shared_ptr<ToskStorage> storage = GetSharedToskLib(u"")->Storage();
        Check(storage != nullptr, "key store");
        std::shared_ptr<ToskDistrict> alpha;
        for (auto& d : storage->AllDistrictParams())
            if (d->QualifiedName().rfind("alpha.test#", 0) == 0) alpha = d;
        Check(alpha != nullptr, "district");
        storage->DeleteTokensForDistrict(alpha);
        std::list<std::string> tokens;
        for (int i = 0; i < wanted; ++i) tokens.push_back("sign-in-token-" + std::to_string(i) + std::string(40, 'x'));
        storage->StoreTokens(tokens, alpha);
        stored = wanted;
    }

    void Restart()
    {
        Check(plugin->EndSession() == S_OK, "session end");
        Check(plugin->BeginSession(0) == S_OK, "session start");
    }

    ComPtr<IPlugin> plugin;
    int stored = 0;
};

World& TheWorld()
{
    static World world;
    return world;
}

void Start(benchmark::State& state, int tokens)
{
    World& world = TheWorld();
    world.Tokens(tokens);
    for (auto _ : state) world.Restart();
}

void BM_WithTokens(benchmark::State& state)
{
    Start(state, kTokens);
}
void BM_WithoutTokens(benchmark::State& state)
{
    Start(state, 0);
}

}  // namespace

int main(int argc, char** argv)
{
    benchmark::RegisterBenchmark("tokens-1000/start", BM_WithTokens)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("tokens-0/start", BM_WithoutTokens)->Unit(benchmark::kMillisecond);
    return krbench::RunAnchored(argc, argv, "tokens-1000", "tokens-0", 5);
}
