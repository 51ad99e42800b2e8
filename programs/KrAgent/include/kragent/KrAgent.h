// The background agent KrAgent: one command per run. "run" makes the process the user's one
// background agent (key downloads, storage refresh, the .pdf association); "stop" and "wake"
// reach a running agent through named events from any other process.
#pragma once

#include <string>
#include <vector>

namespace kragent {

// Named kernel objects of a running agent.
inline constexpr char16_t kStopEventName[] = u"{40D7E12F-2EBF-4a40-8CF2-C92F3CECABFB}";
inline constexpr char16_t kWakeEventName[] = u"{2CC72FD4-15EB-46ad-ADF1-C8639D99F2AE}";
inline constexpr char16_t kTimerName[] = u"{089dee76-858c-461a-9deb-68dfe7096bc5}";
inline constexpr char16_t kComponentId[] = u"KRAGT/4.6.3.1";

// Registry keys.
inline constexpr char16_t kAgentKey[] = u"Software\\Orvanta\\KrAgent";
inline constexpr char16_t kOrvantaKey[] = u"Software\\Orvanta";

// Passes between key downloads, between checks of the .pdf association and between sweeps of what
// a program of the suite left when it was stopped (a pass lasts a second).
inline constexpr int kDownloadPasses = 300;
inline constexpr int kAssociationPasses = 5;
inline constexpr int kSweepPasses = 10;

// Carries out the command of `args` (the first element is the program) and returns the exit status:
// 0, or 1 when no command runs because a folder of the platform's cannot be had (no home folder,
// say), or when "run" does not run because the platform refuses temporaries (the sweep of its
// passes could not look): the reason, as the log tells it, is appended to `errors`, which the
// program writes to its standard error. The text a command ends with is appended to `output`,
// which the program writes to its standard output.
int AgentMain(const std::vector<std::u16string>& args, std::string* output, std::string* errors);

}  // namespace kragent
