// A second program for the cross-process lock tests. It opens files through a cross-process
// locking file context and reports on stdout, one line per event, with monotonic time stamps:
//   lock_helper <r|w> <timeout ms> <hold ms, -1 for ever, -2 until stdin closes> <path>...
//     "open <status> <ns>" per path, "ready <ns>" when all are open, then "closing <ns>" just before closing.
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "tn/error.h"
#include "tn/file.h"
#include "tn/libctx.h"

namespace {

long long Now()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 5) return 2;
    bool write = argv[1][0] == 'w';
    auto timeout = static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 10));
    long hold = std::strtol(argv[3], nullptr, 10);
    TnLibCtx* lib = nullptr;
    TnFileCtx* files = nullptr;
    if (TnCreateLibCtx(TnMemoryImplWin32, nullptr, TnThreadImplWin32Multi, nullptr, &lib) != 0) return 3;
    TnFileImplInfoLocking info{TnFileImplWin32, nullptr, 1, timeout};
    if (TnCreateFileCtx(lib, TnFileImplLocking, &info, &files) != 0) return 4;
    std::vector<TnFileHandle*> handles;
    bool all = true;
    for (int i = 4; i < argc; ++i) {
        TnFileHandle* h = nullptr;
        int status = TnOpenFile(lib, files, argv[i], write ? TN_OPEN_FILE_READ_WRITE : TN_OPEN_FILE_READ, 0600, &h);
        std::printf("open %d %lld\n", status, Now());
        std::fflush(stdout);
        if (status == 0) {
            handles.push_back(h);
        } else {
            all = false;
        }
    }
    if (all) std::printf("ready %lld\n", Now());
    std::fflush(stdout);
    if (hold == -1) {
        for (;;) pause();
    }
    if (hold == -2) {
        char c;
        while (read(0, &c, 1) > 0) {}
    } else {
        usleep(static_cast<useconds_t>(hold) * 1000);
    }
    std::printf("closing %lld\n", Now());
    std::fflush(stdout);
    for (TnFileHandle*& h : handles) TnCloseFile(&h);
    TnDestroyFileCtx(&files);
    TnDestroyLibCtx(&lib);
    return 0;
}
