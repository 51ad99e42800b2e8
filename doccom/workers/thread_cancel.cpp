// The per-thread cancel check.
#include "doccom/KrThreadCancel.h"

#include <memory>
#include <utility>

namespace {

// One entry per thread that ever installed a check; thread-local storage frees it when the thread
// ends, and a module unload waits for the threads that still hold one.
thread_local std::unique_ptr<KrCancelCheck> t_check;

}  // namespace

KrCancelCheck SetThreadCancelCheck(KrCancelCheck check)
{
    KrCancelCheck previous = t_check ? *t_check : KrCancelCheck();
    t_check = std::make_unique<KrCancelCheck>(std::move(check));
    return previous;
}

bool IsThreadCancelRequested()
{
    if (!t_check || !*t_check) return false;
    return (*t_check)();
}
