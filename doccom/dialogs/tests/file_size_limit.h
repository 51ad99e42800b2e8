// A full disk for the editing tests: while a FileSizeLimit lives, no file of the process grows past
// 256 KB (a write beyond fails as a full disk's does, SIGXFSZ ignored); it is lifted when it goes.
#pragma once

#include <sys/resource.h>

#include <csignal>

namespace doccomtest {

class FileSizeLimit {
public:
    static constexpr rlim_t kBytes = 256 * 1024;

    FileSizeLimit()
    {
        getrlimit(RLIMIT_FSIZE, &saved_);
        rlimit lowered = saved_;
        lowered.rlim_cur = kBytes;
        setrlimit(RLIMIT_FSIZE, &lowered);
    }
    ~FileSizeLimit()
    {
        setrlimit(RLIMIT_FSIZE, &saved_);
        std::signal(SIGXFSZ, previous_);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    void (*previous_)(int) = std::signal(SIGXFSZ, SIG_IGN);
    rlimit saved_{};
};

}  // namespace doccomtest
