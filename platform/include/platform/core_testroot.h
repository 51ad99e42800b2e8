// Test helper: points KR_PLATFORM_ROOT at a fresh temporary folder for as long as the object
// lives, then restores the variable, ends every process still running in the folder (or in a root
// below it: what the test started and what those started in turn), detaches whatever is still
// mounted there and removes the folder. A root whose process was killed before that could happen
// (a test cut off at its time limit) is undone the same way by the next root made
// (core_testleftovers.h).
// Header-only so that any test executable can use it; platform::testing::PlatformRootTest
// (core_testroot_gtest.h) wraps it in a GoogleTest fixture.
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>

#include "platform/core_testleftovers.h"
#include "platform/core_testprocesses.h"

namespace platform::testing {

class ScopedPlatformRoot {
public:
    ScopedPlatformRoot()
    {
        if (const char* old = std::getenv("KR_PLATFORM_ROOT")) previous_ = std::string(old);
        leftovers::Sweep();
        std::string pattern = (TestTemporaryFolder() / (std::string(kTestRootPrefix) + "XXXXXX")).string();
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        root_ = pattern;
        record_.emplace("root", root_.string());
        ::setenv("KR_PLATFORM_ROOT", root_.c_str(), 1);
    }
    ~ScopedPlatformRoot()
    {
        if (previous_) {
            ::setenv("KR_PLATFORM_ROOT", previous_->c_str(), 1);
        } else {
            ::unsetenv("KR_PLATFORM_ROOT");
        }
        EndProcessesOfRoot(root_);
        // Never removed through a mount a test left (a bind mount would take its source with it).
        // What could not be undone stays recorded, for a sweep once this process has ended.
        std::error_code ec;
        const bool detached = DetachMountsBelow(root_);
        if (detached) std::filesystem::remove_all(root_, ec);
        if (!detached || ec) record_->Keep();
    }
    ScopedPlatformRoot(const ScopedPlatformRoot&) = delete;
    ScopedPlatformRoot& operator=(const ScopedPlatformRoot&) = delete;

    const std::filesystem::path& path() const { return root_; }

private:
    std::filesystem::path root_;
    std::optional<std::string> previous_;
    std::optional<LeftoverRecord> record_;
};

}  // namespace platform::testing
