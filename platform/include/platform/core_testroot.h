// Test helper: points KR_PLATFORM_ROOT at a fresh temporary folder for as long as the object
// lives, then restores the variable, ends every process still running in the folder (or in a root
// below it: what the test started and what those started in turn) and removes the folder.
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

#include "platform/core_testprocesses.h"

namespace platform::testing {

class ScopedPlatformRoot {
public:
    ScopedPlatformRoot()
    {
        if (const char* old = std::getenv("KR_PLATFORM_ROOT")) previous_ = std::string(old);
        std::error_code ec;
        std::filesystem::path tmp = std::filesystem::temp_directory_path(ec);
        if (ec) tmp = "/tmp";
        std::string pattern = (tmp / "kr-platform-test-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        root_ = pattern;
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
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }
    ScopedPlatformRoot(const ScopedPlatformRoot&) = delete;
    ScopedPlatformRoot& operator=(const ScopedPlatformRoot&) = delete;

    const std::filesystem::path& path() const { return root_; }

private:
    std::filesystem::path root_;
    std::optional<std::string> previous_;
};

}  // namespace platform::testing
