// The client-policy check that every command of the manager runs before it protects, opens or
// unlocks anything: the store must hold a policy with a reader template, downloaded again when it
// is more than a day old (at most once a minute), and the library must work under the newest
// stored policy. Runs on the calling thread; opens no window.
#pragma once

#include <exception>
#include <memory>

#include "platform/ui.h"

class KrStored;
class ToskLib;

class KrRefreshAndValidateClientPolicy {
public:
    class AnyException : public std::exception {};
    // No client policy is in the store after the refresh.
    class NoPolicyException : public AnyException {};
    // The client policy in the store fails validation; it has been deleted, so that the next
    // check downloads it again.
    class InvalidPolicyException : public AnyException {};
    // The library cannot make or install a toolkit policy of the text.
    class GeneralException : public AnyException {};
    class UserException : public AnyException {};

    // Seconds a stored policy stays fresh, and between two download attempts.
    static constexpr int64_t kPolicyLifetime = 86400;
    static constexpr int64_t kRequestPause = 60;

    KrRefreshAndValidateClientPolicy(std::shared_ptr<ToskLib> library, std::shared_ptr<KrStored> store, HWND owner);

    // Throws one of the exceptions above, or lets the library's ToskException or a failure of the
    // store pass (all std::exception).
    void Run();

private:
    std::shared_ptr<ToskLib> library_;
    std::shared_ptr<KrStored> store_;
    // The command's window; the check itself shows nothing.
    [[maybe_unused]] HWND owner_;
};
