// OpenSSL 3 locks itself: no locking or thread-id callbacks exist any more. What remains is the
// count of thread providers that use OpenSSL, kept under the toolkit lock.
#include <atomic>

#include "tn/status.h"
#include "tn/thread.h"

namespace {
std::atomic<int> g_openSslUsers{0};
}

int qxLockInitOpenSSLCallbacks(TnMemoryProvider* /*memory*/, TnThreadProvider* thread)
{
    if (!thread) return TN_ERROR_NULL_ARG;
    TnLock* lock = nullptr;
    int status = thread->getToolkitLock(thread, &lock);
    if (status != TN_SUCCESS) return status;
    thread->lock(thread, lock);
    ++g_openSslUsers;
    return thread->unlock(thread, lock);
}

int qxLockFreeOpenSSLCallbacks(TnMemoryProvider* /*memory*/, TnThreadProvider* thread)
{
    if (!thread) return TN_ERROR_NULL_ARG;
    TnLock* lock = nullptr;
    int status = thread->getToolkitLock(thread, &lock);
    if (status != TN_SUCCESS) return status;
    thread->lock(thread, lock);
    if (g_openSslUsers > 0) --g_openSslUsers;
    return thread->unlock(thread, lock);
}

int qxLockOpenSSLUserCount()
{
    return g_openSslUsers.load();
}
