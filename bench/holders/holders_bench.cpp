// Finding the processes that hold a file among many that hold nothing of it: the look the in-use
// box and a lock wait make, with the machine's process count as its cost.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/core_string.h"
#include "platform/core_testroot.h"
#include "platform/kernel_file_users.h"
#include "platform/kernel_holders.h"

namespace {

// `count` sleeping processes, the first holding `path` open under an open-file-description lock.
class Sleepers {
public:
    Sleepers(int count, const std::string& path)
    {
        for (int i = 0; i < count; ++i) {
            const pid_t pid = ::fork();
            if (pid == 0) {
                if (i == 0) {
                    const int fd = ::open(path.c_str(), O_RDONLY);
                    struct flock lock {};
                    lock.l_type = F_RDLCK;
                    if (fd >= 0) ::fcntl(fd, F_OFD_SETLK, &lock);
                }
                for (;;) ::pause();
            }
            if (pid > 0) pids_.push_back(pid);
        }
    }
    ~Sleepers()
    {
        for (pid_t pid : pids_) ::kill(pid, SIGKILL);
        for (pid_t pid : pids_) ::waitpid(pid, nullptr, 0);
    }

private:
    std::vector<pid_t> pids_;
};

void Holders(benchmark::State& state, bool locks)
{
    platform::testing::ScopedPlatformRoot root;
    const std::string path = (root.path() / "doc.txt").string();
    std::ofstream(path) << "x";
    Sleepers sleepers(static_cast<int>(state.range(0)), path);
    ::usleep(200000);  // the first one has opened the file
    const std::u16string wide = platform::U16(path);
    for (auto _ : state) {
        if (locks) {
            benchmark::DoNotOptimize(platform::FileLockHolders(path, 0, 0));
        } else {
            benchmark::DoNotOptimize(platform::ProcessesHoldingFile(wide));
        }
    }
}

void BM_ProcessesHoldingFile(benchmark::State& state)
{
    Holders(state, false);
}
BENCHMARK(BM_ProcessesHoldingFile)->Arg(200)->Arg(2000)->Unit(benchmark::kMillisecond);

void BM_FileLockHolders(benchmark::State& state)
{
    Holders(state, true);
}
BENCHMARK(BM_FileLockHolders)->Arg(200)->Arg(2000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
