// The encryption rules beside plain comparisons doing as much:
//   apply_1000_rules_50_recipients: one evaluation of 1,000 envTo rules (none matches, so every
//     pattern meets every recipient) against 50 recipients, beside 50,000 case-insensitive
//     comparisons of the same recipients with the patterns' literal parts;
//   pathological/<n>: the pattern "*a*a*a*a*b" against n bytes of 'a' (a search that back-tracks at
//     every star would grow with n to the fourth power), beside one case-insensitive comparison of
//     n bytes. Counted in bytes, so a steady ratio over n means the pattern grows linearly.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <strings.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../../pluginlib/rules/rules_internal.h"
#include "../common/anchored.h"
#include "pluginlib/TgPolicy.h"

namespace {

constexpr int kRules = 1000;
constexpr int kRecipients = 50;

struct World {
    World()
    {
        std::string text = "<Document><RuleSet>";
        for (int r = 0; r < kRules; ++r) {
            const std::string domain = "domain" + std::to_string(r) + ".test";
            literals.push_back("someone@" + domain);
            text += "<Rule action=\"encrypt\"><Match field=\"envTo\"><MatchString>*@" + domain +
                    "</MatchString></Match></Rule>";
        }
        text += "</RuleSet></Document>";
        char folder[] = "/tmp/kr-bench-rules-XXXXXX";
        if (mkdtemp(folder)) {
            const std::string path = std::string(folder) + "/rules.xml";
            std::ofstream(path) << text;
            TgPolicyLoad(&policy, path.c_str(), nullptr);
            std::filesystem::remove_all(folder);
        }
        for (int i = 0; i < kRecipients; ++i) recipients.push_back("user" + std::to_string(i) + "@elsewhere.test");
        for (const std::string& r : recipients) pointers.push_back(r.c_str());
    }
    ~World() { TgPolicyFree(&policy); }

    TgPolicy* policy = nullptr;
    std::vector<std::string> literals, recipients;
    std::vector<const char*> pointers;
};

World& Shared()
{
    static World world;
    return world;
}

void RulesApply(benchmark::State& state)
{
    World& w = Shared();
    for (auto _ : state) {
        TgEnvelope* envelope = nullptr;
        TgEnvelopeNew(&envelope);
        for (const char* r : w.pointers) TgEnvelopeAddRecipient(envelope, r, nullptr);
        int action = 0;
        TgPolicyApply(w.policy, envelope, nullptr, nullptr, nullptr, &action, nullptr, nullptr, nullptr);
        benchmark::DoNotOptimize(action);
        TgEnvelopeFree(&envelope);
    }
}

void PlainApply(benchmark::State& state)
{
    World& w = Shared();
    for (auto _ : state) {
        int hits = 0;
        for (const std::string& literal : w.literals)
            for (const char* r : w.pointers) hits += strcasecmp(r, literal.c_str()) == 0;
        benchmark::DoNotOptimize(hits);
    }
}

void RulesPathological(benchmark::State& state)
{
    const std::string value(static_cast<size_t>(state.range(0)), 'a');
    const tgrules::Pattern pattern("*a*a*a*a*b", false);
    for (auto _ : state) benchmark::DoNotOptimize(pattern.Matches(value));
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

void PlainPathological(benchmark::State& state)
{
    const std::string value(static_cast<size_t>(state.range(0)), 'a');
    std::string other = value;
    other.back() = 'b';
    for (auto _ : state) benchmark::DoNotOptimize(strncasecmp(value.c_str(), other.c_str(), value.size()));
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

}  // namespace

int main(int argc, char** argv)
{
    benchmark::RegisterBenchmark("rules/apply_1000_rules_50_recipients", RulesApply)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("plain/apply_1000_rules_50_recipients", PlainApply)->Unit(benchmark::kMicrosecond);
    for (int64_t n : {1024, 4096, 16384}) {
        benchmark::RegisterBenchmark("rules/pathological", RulesPathological)->Arg(n);
        benchmark::RegisterBenchmark("plain/pathological", PlainPathological)->Arg(n);
    }
    return krbench::RunAnchored(argc, argv, "rules", "plain");
}
