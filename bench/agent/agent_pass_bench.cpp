// An idle pass of the background agent: the session's storage refresh and its check, with no
// older storage to move and no download due. The anchor is a stat of the older storage's marker
// file, the one look at the disk the pass needs to find that there is nothing to do. The third
// benchmark runs the 3,600 passes of an idle hour (one a second) and reports their CPU time.
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <string>

#include "../common/anchored.h"
#include "../common/check.h"
#include "../common/local_district.h"
#include "../common/plugin_session.h"
#include "baselib/KrBase.h"
#include "mailcom/KrCOM2Lib.h"

namespace {

using krbench::Check;
using platform::com::ComPtr;

constexpr int kPassesAnHour = 3600;

struct World {
    krbench::LocalDistrict district;

    World()
        : district(krbench::OpenDistrict(
              "alpha.test", "<clientPolicy version=\"2\"><qlrTemplate>&lt;html/&gt;</qlrTemplate></clientPolicy>"))
    {
        plugin = krbench::HostedSession(u"ann@alpha.test", u"https://keys.alpha.test/v1/policy");
        marker = KrBase::UTF8StringFromW(KrBase::LocalLowFolderPath()) + "/Orvanta/db1.dat";
    }

    ComPtr<IPlugin> plugin;
    std::string marker;
};

World& TheWorld()
{
    static World world;
    return world;
}

// What the agent's loop asks the session after every wait when no download is due.
void IdlePass(IPlugin* plugin)
{
    Check(plugin->RefreshStorage() == S_OK, "storage refresh");
    LONG required = 1;
    Check(plugin->IsStorageRefreshRequired(&required) == S_OK && required == 0, "storage check");
}

void BM_AgentPass(benchmark::State& state)
{
    IPlugin* plugin = TheWorld().plugin.Get();
    for (auto _ : state) IdlePass(plugin);
}

void BM_StatMarker(benchmark::State& state)
{
    const std::string& marker = TheWorld().marker;
    struct stat st;
    for (auto _ : state) benchmark::DoNotOptimize(::stat(marker.c_str(), &st));
}

void BM_IdleHour(benchmark::State& state)
{
    IPlugin* plugin = TheWorld().plugin.Get();
    for (auto _ : state) {
        for (int i = 0; i < kPassesAnHour; ++i) IdlePass(plugin);
    }
}

}  // namespace

int main(int argc, char** argv)
{
    benchmark::RegisterBenchmark("agent/idle-pass", BM_AgentPass)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("stat/idle-pass", BM_StatMarker)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("idle-hour/3600-passes", BM_IdleHour)
        ->Unit(benchmark::kMillisecond)
        ->MeasureProcessCPUTime()
        ->Iterations(1);
    return krbench::RunAnchored(argc, argv, "agent", "stat", 5);
}
