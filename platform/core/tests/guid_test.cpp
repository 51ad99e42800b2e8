/*
 * Checks GUID text conversion and the Win32 error helpers. A constant built from text at compile
 * time is the reference value: the first test takes it apart and converts it both ways, and the
 * second uses it as a sentinel that refused input must leave untouched. The last test covers how
 * an HRESULT is composed and shows that the last error belongs to its thread.
 */
#include <gtest/gtest.h>

#include <thread>
#include <unordered_set>

#include "platform/core.h"

namespace {

constexpr CLSID kSample = platform::MakeGuid("{35C17B27-338B-4AF0-9D02-C4012D41BAF7}");

TEST(Guid, FormatsParsesAndRoundTrips)
{
    EXPECT_EQ(kSample.Data1, 0x35C17B27u);
    EXPECT_EQ(kSample.Data2, 0x338Bu);
    EXPECT_EQ(kSample.Data3, 0x4AF0u);
    EXPECT_EQ(kSample.Data4[0], 0x9Du);
    EXPECT_EQ(kSample.Data4[7], 0xF7u);
    EXPECT_EQ(platform::GuidToString(kSample), u"{35C17B27-338B-4AF0-9D02-C4012D41BAF7}");

    WCHAR buf[39];
    // The text is 38 characters, so 39 with its terminator is both the smallest buffer that works
    // and the count returned.
    EXPECT_EQ(StringFromGUID2(kSample, buf, 39), 39);
    EXPECT_EQ(std::u16string(buf), u"{35C17B27-338B-4AF0-9D02-C4012D41BAF7}");
    EXPECT_EQ(StringFromGUID2(kSample, buf, 38), 0);

    CLSID parsed{};
    ASSERT_EQ(CLSIDFromString(u"{35c17b27-338b-4af0-9d02-c4012d41baf7}", &parsed), S_OK);
    EXPECT_EQ(parsed, kSample);
    IID iid{};
    // Null text succeeds and gives GUID_NULL, whereas the empty string in the next test is
    // refused.
    EXPECT_EQ(IIDFromString(nullptr, &iid), S_OK);
    EXPECT_EQ(iid, GUID_NULL);
    std::unordered_set<GUID> set{kSample, GUID_NULL, kSample};
    EXPECT_EQ(set.size(), 2u);
}

TEST(Guid, MalformedTextIsRefusedAndLeavesOutputAlone)
{
    const char16_t* bad[] = {
        u"",
        u"35C17B27-338B-4AF0-9D02-C4012D41BAF7",     // no braces
        u"{35C17B27-338B-4AF0-9D02-C4012D41BAF7",    // no closing brace
        u"{35C17B27-338B-4AF0-9D02-C4012D41BAF}",    // one digit short
        u"{35C17B27-338B-4AF0-9D02-C4012D41BAF77}",  // one digit long
        u"{35C17B27+338B-4AF0-9D02-C4012D41BAF7}",   // wrong separator
        u"{35C17B2G-338B-4AF0-9D02-C4012D41BAF7}",   // not hex
        u"{35C17B27-338B-4AF0-9D02-C4012D41BAF7} ",  // trailing text
        u" {35C17B27-338B-4AF0-9D02-C4012D41BAF7}",  // leading text
        u"{0x35C17B-338B-4AF0-9D02-C4012D41BAF7}",   // prefix inside
    };
    for (const char16_t* text : bad) {
        CLSID clsid = kSample;
        EXPECT_EQ(CLSIDFromString(text, &clsid), CO_E_CLASSSTRING) << platform::U8(text);
        EXPECT_EQ(clsid, kSample);
        IID iid = kSample;
        EXPECT_EQ(IIDFromString(text, &iid), E_INVALIDARG);
        EXPECT_EQ(iid, kSample);
        GUID g = kSample;
        EXPECT_FALSE(platform::GuidFromString(std::u16string_view(text), &g));
        EXPECT_EQ(g, kSample);
    }
}

TEST(Errors, HresultFromWin32AndLastErrorPerThread)
{
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_SUCCESS), S_OK);
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), static_cast<HRESULT>(0x80070002));
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_INVALID_PARAMETER), E_INVALIDARG);
    // A value with the top bit set passes through unchanged instead of being wrapped a second
    // time.
    EXPECT_EQ(HRESULT_FROM_WIN32(static_cast<DWORD>(E_FAIL)), E_FAIL);  // already an HRESULT
    // E_INVALIDARG is 0x80070057: the low 16 bits hold 0x57, which is 87.
    EXPECT_EQ(HRESULT_CODE(E_INVALIDARG), 87u);
    EXPECT_EQ(HRESULT_FACILITY(E_INVALIDARG), static_cast<DWORD>(FACILITY_WIN32));
    EXPECT_TRUE(SUCCEEDED(S_FALSE));
    EXPECT_TRUE(FAILED(E_POINTER));

    SetLastError(ERROR_MORE_DATA);
    DWORD other = 1;
    // Starting at 1, other can become 0 only if the new thread reads its own untouched value and
    // not ERROR_MORE_DATA.
    std::thread([&] {
        other = GetLastError();
        SetLastError(ERROR_ACCESS_DENIED);
    }).join();
    EXPECT_EQ(other, 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MORE_DATA));
}

}  // namespace
