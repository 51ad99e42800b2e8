// Shared helpers of the PDF container's tests: a fresh platform root with a fixed clock in UTC,
// files under it, and the protected-file bytes the tests embed.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>

#include "../../testing/base_fixture.h"
#include "baselib/KrBasePDF.h"
#include "krpdffixtures.h"
#include "platform/core_string.h"
#include "platform/kernel_time.h"

namespace krbase::testing {

// 2026-09-03 04:05:06 UTC: month and day below 10 show their leading zeros.
inline constexpr std::int64_t kFixedSeconds = 1788408306;

class PdfTest : public BaseTest {
protected:
    void SetUp() override
    {
        BaseTest::SetUp();
        setenv("TZ", "UTC0", 1);
        tzset();
        platform::SetFixedTime(platform::UInt64ToFileTime(platform::kFileTimeUnixEpoch +
                                                          static_cast<ULONGLONG>(kFixedSeconds) * 10000000));
    }
    void TearDown() override
    {
        platform::ResetClock();
        BaseTest::TearDown();
    }

    std::filesystem::path File(const std::string& name) const { return root().path() / name; }
    std::u16string WFile(const std::string& name) const { return platform::U16(File(name).string()); }
    // Writes the bytes to a file under the root; its wide path.
    std::u16string Put(const std::string& name, const std::string& bytes) const
    {
        krpdf::WriteFile(File(name), bytes);
        return WFile(name);
    }
    std::string Get(const std::string& name) const { return krpdf::ReadFile(File(name)); }
};

// A protected file of `size` bytes: "version: " and then bytes of every value.
inline std::string ProtectedBytes(std::size_t size)
{
    std::string data = "version: 2\r\n";
    for (std::size_t i = 0; data.size() < size; ++i) data.push_back(static_cast<char>(i * 7 + 3));
    data.resize(size);
    return data;
}

}  // namespace krbase::testing
