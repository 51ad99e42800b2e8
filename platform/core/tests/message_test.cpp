/*
 * Checks system message lookup through FormatMessageW and FormatMessageA: the length returned on
 * success, the text itself, and the last error left behind when the result is 0.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/core.h"
#include "platform/kernel.h"

namespace {

TEST(FormatMessage, SystemTextsOfWin32CodesAndHresults)
{
    LPWSTR text = nullptr;
    // With FORMAT_MESSAGE_ALLOCATE_BUFFER the call stores a new buffer's address in `text`, hence
    // the cast of `&text`; the size 0 is then a minimum, not a limit.
    DWORD n = FormatMessageW(
        FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_ALLOCATE_BUFFER, nullptr,
        ERROR_ACCESS_DENIED, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), reinterpret_cast<LPWSTR>(&text), 0, nullptr);
    // Must stop the test on failure: for a shorter text, `s.size() - 2` below could wrap around.
    ASSERT_GT(n, 2u);
    std::u16string s(text, n);
    EXPECT_EQ(s.substr(s.size() - 2), u"\r\n");  // system texts end with a line end
    // The caller owns the allocated buffer; `s` holds its own copy.
    LocalFree(text);

    // An HRESULT of facility 7 reads as its Win32 code.
    WCHAR a[256], b[256];
    // ERROR_SHARING_VIOLATION is 32, so the HRESULT passed is 0x80070020, whose low 16 bits give
    // 32 back.
    ASSERT_GT(FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                             static_cast<DWORD>(HRESULT_FROM_WIN32(ERROR_SHARING_VIOLATION)), 0, a, 256, nullptr),
              0u);
    ASSERT_GT(FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                             ERROR_SHARING_VIOLATION, 0, b, 256, nullptr),
              0u);
    EXPECT_EQ(std::u16string(a), std::u16string(b));
    // 0x80040154 is of facility 4, so it has no Win32 code to fall back on and needs a text of its
    // own.
    ASSERT_GT(FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                             static_cast<DWORD>(REGDB_E_CLASSNOTREG), 0, a, 256, nullptr),
              0u);

    // No text: the caller falls back to printing the codes.
    EXPECT_EQ(FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, 0x7654321, 0, a, 256,
                             nullptr),
              0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MR_MID_NOT_FOUND));
    // Four characters cannot hold the text and its terminator: the call fails instead of
    // truncating.
    EXPECT_EQ(FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, ERROR_ACCESS_DENIED,
                             0, a, 4, nullptr),
              0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));

    char narrow[256];
    ASSERT_GT(FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, ERROR_FILE_NOT_FOUND,
                             0, narrow, 256, nullptr),
              0u);
    // U16 throws on ill-formed UTF-8, so the narrow text must be valid UTF-8 as well as equal to
    // the wide one.
    EXPECT_EQ(platform::U16(narrow), [] {
        WCHAR w[256];
        FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, ERROR_FILE_NOT_FOUND, 0, w,
                       256, nullptr);
        return std::u16string(w);
    }());
}

}  // namespace
