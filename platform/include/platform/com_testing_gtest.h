// GoogleTest fixture for the tests of an in-process COM server library as a host meets it: an
// empty platform root, COM on the test thread, the library beside the test program, its exports
// callable by name, and the server unloaded again after each test.
//   class MyServer : public platform::testing::InprocServerTest {
//     MyServer() : InprocServerTest("MyServer.so") {}
//   };
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/com.h"
#include "platform/core_testroot_gtest.h"

namespace platform::testing {

// A file or folder beside the test program.
inline std::filesystem::path BesideTestProgram(const char* name)
{
    return std::filesystem::read_symlink("/proc/self/exe").parent_path() / name;
}

class InprocServerTest : public PlatformRootTest {
protected:
    explicit InprocServerTest(const char* libraryName) : path_(BesideTestProgram(libraryName).string()) {}

    void SetUp() override
    {
        PlatformRootTest::SetUp();
        ASSERT_EQ(CoInitialize(nullptr), S_OK);
        ::unsetenv("KR_LIBRARY_PATH");
    }
    void TearDown() override
    {
        CoFreeUnusedLibraries();
        CoUninitialize();
        ::unsetenv("KR_LIBRARY_PATH");
        PlatformRootTest::TearDown();
    }

    // Loads the library, calls its export `name` (an HRESULT function of no arguments) and lets
    // the library go again; E_FAIL when either is missing.
    HRESULT CallExport(const char* name) const
    {
        std::u16string wide;
        platform::Utf8ToUtf16(path_, wide);
        HMODULE library = LoadLibraryW(wide.c_str());
        if (!library) return E_FAIL;
        auto fn = reinterpret_cast<HRESULT (*)()>(GetProcAddress(library, name));
        HRESULT hr = fn ? fn() : E_FAIL;
        FreeLibrary(library);
        return hr;
    }

    // The library's absolute path.
    const std::string path_;
};

}  // namespace platform::testing
