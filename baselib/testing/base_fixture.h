// Test fixture for the base library: a fresh platform root, COM on the test thread, and the
// module's logging started at debug level with its lines captured.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "baselib/KrLogging.h"
#include "platform/core_testroot_gtest.h"
#include "platform/logging.h"
#include "platform/registry.h"

namespace krbase::testing {

class BaseTest : public platform::testing::PlatformRootTest {
protected:
    void SetUp() override
    {
        PlatformRootTest::SetUp();
        ASSERT_TRUE(SUCCEEDED(CoInitialize(nullptr)));
        HKEY k = nullptr;
        DWORD level = 5;
        ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\Orvanta\\KrLogging", 0, nullptr, 0, KEY_WRITE, nullptr,
                                  &k, nullptr),
                  ERROR_SUCCESS);
        RegSetValueExW(k, u"Level", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&level), sizeof level);
        RegCloseKey(k);
        platform::logging::ReloadSettings();
        KrLog_Initialize(u"BaseLibTest");
        platform::logging::StartCapture();
    }
    void TearDown() override
    {
        platform::logging::StopCapture();
        KrLog_Uninitialize();
        CoUninitialize();
        PlatformRootTest::TearDown();
    }

    // "level:text" of the captured lines of one function's logger ("KrBaseLib." + function).
    static std::vector<std::string> TraceLines(const std::string& function)
    {
        std::vector<std::string> out;
        for (const platform::logging::Record& r : platform::logging::TakeCaptured()) {
            if (r.logger == "KrBaseLib." + function) out.push_back(std::to_string(r.level) + ":" + r.text);
        }
        return out;
    }
};

}  // namespace krbase::testing
