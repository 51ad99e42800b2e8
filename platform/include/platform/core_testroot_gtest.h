// GoogleTest fixture giving every test case its own empty platform root (registry, files, logs).
//   class MyTest : public platform::testing::PlatformRootTest {};
//   TEST_F(MyTest, Something) { ... root().path() ... }
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "platform/core_testroot.h"

namespace platform::testing {

class PlatformRootTest : public ::testing::Test {
protected:
    void SetUp() override { root_ = std::make_unique<ScopedPlatformRoot>(); }
    void TearDown() override { root_.reset(); }
    const ScopedPlatformRoot& root() const { return *root_; }

private:
    std::unique_ptr<ScopedPlatformRoot> root_;
};

}  // namespace platform::testing
