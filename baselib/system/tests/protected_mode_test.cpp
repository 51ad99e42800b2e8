/*
 * Checks how KrBase finds out whether the process runs in protected mode and which folder it may
 * write to. The first test switches the platform's own protected-mode setting. The other two put
 * fakes in place of the ieframe.dll exports and steer them through the g_ variables, which have to
 * be set before each call. TearDown puts the real functions back, so a replacement does not reach
 * the next test.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "../../testing/base_fixture.h"
#include "baselib/KrBase.h"
#include "platform/core_string.h"

namespace {

// What the stand-in browser answers while a test replaces its functions.
HRESULT g_result = S_OK;
std::u16string g_path;
BOOL g_flag = 0;

// The copy includes the closing NUL and comes from CoTaskMemAlloc, so the receiver has to release
// it with CoTaskMemFree.
LPWSTR TaskCopy(const std::u16string& text)
{
    auto* out = static_cast<LPWSTR>(CoTaskMemAlloc((text.size() + 1) * sizeof(char16_t)));
    std::memcpy(out, text.c_str(), (text.size() + 1) * sizeof(char16_t));
    return out;
}

// An empty g_path becomes a null pointer, not an empty string, so a case can pair S_OK with no
// path at all.
HRESULT FakeWriteableFolderPath(REFGUID, LPWSTR* path)
{
    *path = g_path.empty() ? nullptr : TaskCopy(g_path);
    return g_result;
}

HRESULT FakeIsProtectedModeProcess(BOOL* flag)
{
    *flag = g_flag;
    return g_result;
}

void Replace(const char* name, FARPROC function)
{
    platform::RegisterSystemExport("ieframe.dll", name, function);
}

class ProtectedModeTest : public krbase::testing::BaseTest {
protected:
    void TearDown() override
    {
        Replace("IEGetWriteableFolderPath", reinterpret_cast<FARPROC>(&IEGetWriteableFolderPath));
        Replace("IEIsProtectedModeProcess", reinterpret_cast<FARPROC>(&IEIsProtectedModeProcess));
        platform::ClearProtectedModeSetting();
        BaseTest::TearDown();
    }
};

TEST_F(ProtectedModeTest, OnAndOff)
{
    std::u16string low = KrBase::LocalLowFolderPath();
    ASSERT_FALSE(low.empty());
    EXPECT_TRUE(std::filesystem::is_directory(platform::U8(low)));
    PWSTR known = nullptr;
    ASSERT_EQ(SHGetKnownFolderPath(FOLDERID_LocalAppDataLow, 0, nullptr, &known), S_OK);
    EXPECT_EQ(low, std::u16string(known));
    CoTaskMemFree(known);

    platform::SetProtectedMode(true);
    EXPECT_TRUE(KrBase::IsProtectedModeProcess());
    EXPECT_EQ(KrBase::WriteableFolderPath(), low);
    // Outside protected mode the browser answers "not implemented": the LocalLow folder.
    platform::SetProtectedMode(false);
    EXPECT_FALSE(KrBase::IsProtectedModeProcess());
    EXPECT_EQ(KrBase::WriteableFolderPath(), low);
}

TEST_F(ProtectedModeTest, WriteableFolderLosesOneTrailingSeparator)
{
    Replace("IEGetWriteableFolderPath", reinterpret_cast<FARPROC>(&FakeWriteableFolderPath));
    const std::u16string low = KrBase::LocalLowFolderPath();
    // The last three cases expect the LocalLow folder. The E_FAIL one hands out a path as well,
    // which must be ignored because the call failed.
    struct {
        HRESULT result;
        std::u16string given;
        std::u16string expected;
    } cases[] = {
        {S_OK, u"/granted/Low", u"/granted/Low"},
        {S_OK, u"/granted/Low/", u"/granted/Low"},
        {S_OK, u"/granted/Low//", u"/granted/Low/"},
        {S_OK, u"", low},
        {E_NOTIMPL, u"", low},
        {E_FAIL, u"/ignored/", low},
    };
    for (const auto& c : cases) {
        g_result = c.result;
        g_path = c.given;
        EXPECT_EQ(KrBase::WriteableFolderPath(), c.expected) << platform::U8(c.given);
    }
}

TEST_F(ProtectedModeTest, ProtectedOnlyForAFlagOfExactlyOne)
{
    Replace("IEIsProtectedModeProcess", reinterpret_cast<FARPROC>(&FakeIsProtectedModeProcess));
    // A non-zero flag is not enough: 2 and -1 count as false. The last case has the right flag but
    // a failed call, so the result code is checked too.
    struct {
        HRESULT result;
        BOOL flag;
        bool expected;
    } cases[] = {{S_OK, 1, true}, {S_OK, 0, false}, {S_OK, 2, false}, {S_OK, -1, false}, {E_NOTIMPL, 1, false}};
    for (const auto& c : cases) {
        g_result = c.result;
        g_flag = c.flag;
        EXPECT_EQ(KrBase::IsProtectedModeProcess(), c.expected) << c.flag;
    }
}

}  // namespace
