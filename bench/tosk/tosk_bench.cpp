// Recipient identities encoded warm (the district's parameters stored) through the object layer
// beside the same toolkit calls made bare, on one library. Each iteration runs both batches, in
// alternating order, and the benchmark reports the time of each and their ratio.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "../common/check.h"
#include "../common/local_district.h"
#include "pluginlib/KrSharedToskLib.h"
#include "pluginlib/ToskContext.h"
#include "pluginlib/ToskIdentity.h"
#include "pluginlib/ToskLib.h"
#include "pluginlib/ToskStorage.h"
#include "tn/identity.h"
#include "tn/time.h"

namespace {

// Measures what the object layer adds to encoding a batch of 100 identities.
// BM_Encode100Recipients times the two batches itself through Seconds, adds the times up and
// publishes them as counters. Both batches take their addresses, library and transport from World,
// whose constructor encodes one identity beforehand to warm the store.
constexpr int kRecipients = 100;
constexpr uint32_t kRecipientFlags = TN_IDENTITY_ENCODING_DEFAULT;

using krbench::Check;

// The local district and a library set up as the process's library is, with a store and a
// policy; the district's parameters are fetched once before any measurement.
struct World {
    // Declared first, so the district exists when the constructor takes its directory for the
    // store, and it is destroyed after lib and addresses.
    krbench::LocalDistrict district{[] {
        krdistrict::DistrictSettings s;
        s.domain = "alpha.test";
        return s;
    }()};

    World()
    {
        lib = SetUpToskLib("bench");
        lib->SetPolicy(lib->NewPolicy("<clientPolicy version=\"2\"/>"));
        lib->SetStorage(lib->NewStorage((district.dir / "store").string()));
        for (int i = 0; i < kRecipients; ++i) addresses.push_back("user" + std::to_string(i) + "@alpha.test");
        // The addresses share the domain alpha.test, so encoding the first one brings in the
        // parameters that the other 99 need. Without it, the batch that runs first would also pay
        // for the fetch.
        std::shared_ptr<ToskIdentity> first = lib->NewIdentity();
        first->SetEmail(addresses.front());
        first->EncodeForEncryption(lib->Transport());
        Check(!first->Encoding().empty(), "warm-up encoding");
    }

    std::shared_ptr<ToskLib> lib;
    std::vector<std::string> addresses;
};

World& TheWorld()
{
    static World world;
    return world;
}

void ThroughWrappers(World& w)
{
    for (const std::string& address : w.addresses) {
        std::shared_ptr<ToskIdentity> id = w.lib->NewIdentity();
        id->SetEmail(address);
        id->EncodeForEncryption(w.lib->Transport());
        benchmark::DoNotOptimize(id->Encoding());
    }
}

// Builds each identity in a fixed order: create, stamp the time, set the address, encode, destroy.
// A return value of 0 means success, and the checks are part of the timed work.
void Bare(World& w)
{
    TnLibCtx* lib = w.lib->LibCtx();
    TnTransportCtx* transport = w.lib->Transport()->Handle();
    for (const std::string& address : w.addresses) {
        TnIdentityObject* id = nullptr;
        Check(TnCreateIdentityObject(lib, TnIdentityImplBasic, nullptr, &id) == 0, "identity");
        TnEmailIdentityInfo info{address.c_str(), {}};
        Check(TnGetTime(lib, &info.time) == 0, "time");
        Check(TnSetIdentityParam(id, TnIdentityParam822Email, &info) == 0, "address");
        unsigned char buffer[128];
        uint32_t length = 0;
        Check(TnEncodeIdentity(id, kRecipientFlags, nullptr, nullptr, transport, buffer, sizeof buffer, &length) == 0,
              "encoding");
        benchmark::DoNotOptimize(buffer);
        TnDestroyIdentityObject(&id);
    }
}

// The steady clock isn't moved by changes to the system time, so the difference can't turn
// negative.
double Seconds(void (*run)(World&), World& w)
{
    const auto start = std::chrono::steady_clock::now();
    run(w);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_Encode100Recipients(benchmark::State& state)
{
    World& w = TheWorld();
    double wrapped = 0;
    double bare = 0;
    bool wrappersFirst = true;
    for (auto _ : state) {
        // Taking turns keeps warm caches from favouring one side: over 20 iterations, each batch
        // goes first 10 times.
        if (wrappersFirst) {
            wrapped += Seconds(ThroughWrappers, w);
            bare += Seconds(Bare, w);
        } else {
            bare += Seconds(Bare, w);
            wrapped += Seconds(ThroughWrappers, w);
        }
        wrappersFirst = !wrappersFirst;
    }
    const double n = static_cast<double>(state.iterations());
    // The sums are in seconds: 0.5 s of wrapped time over 20 iterations is reported as 25 ms per
    // batch. With 0.4 s of bare time the ratio is 0.5 / 0.4 = 1.25. A ratio of 0 means no bare
    // time was measured.
    state.counters["wrappers_ms"] = wrapped / n * 1e3;
    state.counters["bare_ms"] = bare / n * 1e3;
    state.counters["ratio"] = bare > 0 ? wrapped / bare : 0;
    state.SetItemsProcessed(state.iterations() * kRecipients);
}

// The library's own time column spans both batches of an iteration; the counters tell them apart.
BENCHMARK(BM_Encode100Recipients)->Unit(benchmark::kMillisecond)->Iterations(20)->Repetitions(5);

}  // namespace

BENCHMARK_MAIN();
