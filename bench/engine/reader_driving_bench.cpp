// Reading a 10 MB protected file through the reader driving (the read start, 29-byte pieces up to
// the recipient question, the pick with the key already held, then 2048-byte pieces), beside the
// same reader given the whole file in one call with the same choice (goal: within 10 % of it, a
// speed ratio of at least 0.9), the two interleaved at random over repetitions. How much the
// resident memory's peak grows while driving files of 1 MB and 10 MB held in memory (goal: flat
// in the input's size).
//
// The world is the engine tests' fixture: the local district, a store under a fresh platform root
// and a scripted person. The file is written once per size by the toolkit's file writer for two
// recipients, and the chosen recipient's key is fetched before the first repetition.
#include <benchmark/benchmark.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>

#include "../common/anchored.h"
#include "engine_fixture.h"
#include "pluginlib/KrToskGlobal.h"
#include "pluginlib/ToskReader.h"
#include "pluginlib/ToskWriter.h"

namespace {

constexpr size_t kMb = 1 << 20;

// Output that is counted and dropped.
class CountingOutput : public KrOutputStream {
public:
    void WriteBytes(const void*, uint32_t count) override { total += count; }
    uint64_t total = 0;
};

// The engine tests' world, set up once for the program.
class World : public enginetest::DistrictEngineTest {
public:
    void TestBody() override {}
    void Start()
    {
        SetUpTestSuite();
        SetUp();
        SetLogLevel(0);
    }

    std::string WriteFile(size_t size)
    {
        std::string content(size, '\0');
        for (size_t i = 0; i < size; ++i) content[i] = static_cast<char>(i * 31 + (i >> 9));
        return DistrictEngineTest::WriteFile(content);
    }

    // The driving, with rita chosen (picked the first time, confirmed once her key is held).
    uint64_t Drive(const std::string& file)
    {
        user->picks = {1};
        user->confirms = {true};
        auto output = std::make_shared<CountingOutput>();
        GetOutputFromInput(std::static_pointer_cast<KrOutputStream>(output), enginetest::InputOf(file),
                           std::static_pointer_cast<KrUser>(user), std::static_pointer_cast<KrStored>(store),
                           NewReader());
        return output->total;
    }

    // The same reader given the whole file at once; the choice goes in when it asks.
    uint64_t WholeFeed(const std::string& file)
    {
        std::shared_ptr<ToskFileReader> reader = NewReader();
        StartReading(*reader);
        uint64_t total = 0;
        for (size_t pos = 0; pos < file.size();) {
            uint32_t consumed = 0;
            try {
                total += reader->Update(reinterpret_cast<const unsigned char*>(file.data()) + pos,
                                        static_cast<uint32_t>(file.size() - pos), &consumed);
            } catch (const ToskException& e) {
                if (e.Code() != TN_ERROR_CHOOSE_RECIPIENT) throw;
                reader->SetRecipientIndex(1);
            }
            pos += consumed;
        }
        uint32_t length = 0;
        reader->ReadFinal(&length);
        return total + length;
    }
};

World& TheWorld()
{
    static World* world = [] {
        auto* w = new World;
        w->Start();
        return w;
    }();
    return *world;
}

const std::string& File(size_t size)
{
    static std::map<size_t, std::string> files;
    std::string& file = files[size];
    if (file.empty()) {
        file = TheWorld().WriteFile(size);
        TheWorld().Drive(file);  // fetches rita's key once
    }
    return file;
}

void Driving(benchmark::State& state)
{
    const std::string& file = File(10 * kMb);
    for (auto _ : state) {
        if (TheWorld().Drive(file) != 10 * kMb) state.SkipWithError("output of the wrong length");
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(file.size()));
}

void WholeFeed(benchmark::State& state)
{
    const std::string& file = File(10 * kMb);
    for (auto _ : state) {
        if (TheWorld().WholeFeed(file) != 10 * kMb) state.SkipWithError("output of the wrong length");
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(file.size()));
}

// The process's peak resident memory in MB since the last reset (VmHWM); a reset sets it to what
// is resident now, so the set-up's peak (writing the file) stays out of the driving's.
double PeakSinceResetMb()
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024;
    return 0;
}

void ResetPeak()
{
    std::ofstream("/proc/self/clear_refs") << "5";
}

void DrivingPeakMemory(benchmark::State& state)
{
    const std::string& file = File(size_t(state.range(0)) * kMb);
    ResetPeak();
    const double before = PeakSinceResetMb();
    for (auto _ : state) benchmark::DoNotOptimize(TheWorld().Drive(file));
    state.counters["peak_rss_MB"] = PeakSinceResetMb();
    state.counters["peak_growth_MB"] = PeakSinceResetMb() - before;
    state.counters["input_MB"] = double(file.size()) / kMb;
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(file.size()));
}

}  // namespace

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    benchmark::RegisterBenchmark("driving/read-10MB", Driving)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("whole/read-10MB", WholeFeed)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("driving/peak", DrivingPeakMemory)
        ->Arg(1)
        ->Arg(10)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(1);
    return krbench::RunAnchored(argc, argv, "driving", "whole", 10);
}
