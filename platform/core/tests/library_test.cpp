/*
 * Runs the Win32 module calls against a small test library, the platform library itself, a system
 * library name and several names that must fail. The test library's exports report what happened
 * inside it, such as how often it was attached, and are reached through GetProcAddress and a cast
 * to the matching function type. Expected errors are read with GetLastError right after the
 * failing call, before another call can replace them.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/core.h"

namespace {

using AttachesFn = int (*)();
using WatchFn = void (*)(int*);
using OwnPathFn = DWORD (*)(LPWSTR, DWORD);
using IntFn = int (*)();

TEST(Library, LoadsByBareNameRunsDllMainOnceAndDetachesOnLastFree)
{
    HMODULE a = LoadLibraryW(u"platform_core_testlib.dll");
    ASSERT_NE(a, nullptr) << GetLastError();
    // A second load through the narrow-character call gives the same handle and one more
    // reference, so it takes two frees to unload.
    HMODULE b = LoadLibraryA("platform_core_testlib.dll");
    ASSERT_EQ(a, b);

    auto attaches = reinterpret_cast<AttachesFn>(GetProcAddress(a, "TestLibAttaches"));
    ASSERT_NE(attaches, nullptr);
    EXPECT_EQ(attaches(), 1);

    int detaches = 0;
    // The library keeps this pointer and counts through it on detach, so the variable must outlive
    // the last FreeLibrary.
    reinterpret_cast<WatchFn>(GetProcAddress(a, "TestLibWatchDetach"))(&detaches);
    EXPECT_TRUE(FreeLibrary(b));
    EXPECT_EQ(detaches, 0);
    EXPECT_TRUE(FreeLibrary(a));
    EXPECT_EQ(detaches, 1);
}

TEST(Library, ModuleFindsItsOwnPathAndOrdinalExports)
{
    HMODULE lib = LoadLibraryW(u"platform_core_testlib.so");
    ASSERT_NE(lib, nullptr);
    WCHAR own[1024];
    auto ownPath = reinterpret_cast<OwnPathFn>(GetProcAddress(lib, "TestLibOwnPath"));
    DWORD n = ownPath(own, 1024);
    ASSERT_GT(n, 0u);
    WCHAR viaHandle[1024];
    ASSERT_EQ(GetModuleFileNameW(lib, viaHandle, 1024), n);
    EXPECT_EQ(std::u16string(own), std::u16string(viaHandle));
    EXPECT_TRUE(std::filesystem::path(platform::U8(own)).is_absolute());
    // Loaded under a .so name, the module is also found under the .dll name.
    EXPECT_EQ(GetModuleHandleW(u"platform_core_testlib.dll"), lib);

    // An ordinal travels as a small number in place of the name pointer. Ordinal 2 leads to the
    // function that returns 7, and ordinal 3 has no export.
    auto seven = reinterpret_cast<IntFn>(GetProcAddress(lib, MAKEINTRESOURCEA(2)));
    ASSERT_NE(seven, nullptr);
    EXPECT_EQ(seven(), 7);
    EXPECT_EQ(GetProcAddress(lib, MAKEINTRESOURCEA(3)), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PROC_NOT_FOUND));
    EXPECT_EQ(GetProcAddress(lib, "NoSuchExport"), nullptr);

    // A short buffer is truncated and terminated.
    WCHAR tiny[4];
    // Three characters and the terminator fill the buffer, and the result equals the buffer size,
    // which is how a caller notices truncation.
    EXPECT_EQ(GetModuleFileNameW(lib, tiny, 4), 4u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(tiny[3], 0);
    FreeLibrary(lib);
}

TEST(Library, LibrariesLoadedOutsideLoadLibraryAreFound)
{
    // The platform library itself was loaded with the program.
    HMODULE self = GetModuleHandleW(u"libkrplatform.so");
    ASSERT_NE(self, nullptr);
    WCHAR path[1024];
    ASSERT_GT(GetModuleFileNameW(self, path, 1024), 0u);
    EXPECT_TRUE(std::u16string(path).ends_with(u"/libkrplatform.so"));
    EXPECT_EQ(GetModuleHandleW(u"libnot-loaded.so"), nullptr);
}

TEST(Library, SystemFunctionsAreFoundByName)
{
    // As a caller that looks a function up at run time in a system library.
    HMODULE kernel = LoadLibraryW(u"KERNEL32.DLL");
    ASSERT_NE(kernel, nullptr);
    // Case and the .dll suffix make no difference to a system name: all three spellings give one
    // handle.
    EXPECT_EQ(LoadLibraryA("kernel32"), kernel);
    EXPECT_EQ(GetModuleHandleW(u"kernel32.dll"), kernel);
    using SetFn = void (*)(DWORD);
    using GetFn = DWORD (*)();
    auto set = reinterpret_cast<SetFn>(GetProcAddress(kernel, "SetLastError"));
    auto get = reinterpret_cast<GetFn>(GetProcAddress(kernel, "GetLastError"));
    ASSERT_NE(set, nullptr);
    ASSERT_NE(get, nullptr);
    set(1234);
    EXPECT_EQ(get(), 1234u);
    EXPECT_EQ(GetProcAddress(kernel, "NoSuchFunction"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PROC_NOT_FOUND));
    WCHAR path[1024];
    ASSERT_GT(GetModuleFileNameW(kernel, path, 1024), 0u);
    // The system name is served by the platform library, so that is the path its handle reports.
    EXPECT_TRUE(std::u16string(path).ends_with(u"/libkrplatform.so"));
    EXPECT_TRUE(FreeLibrary(kernel));
    EXPECT_EQ(LoadLibraryW(u"nosuchsystem.dll"), nullptr);  // an unknown name is searched like any other
}

TEST(Library, MissingAndMalformedLibrariesFail)
{
    EXPECT_EQ(LoadLibraryW(u"no_such_library.dll"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));

    std::filesystem::path bogus = std::filesystem::temp_directory_path() / "platform_core_not_a_library.so";
    {
        FILE* f = fopen(bogus.c_str(), "w");
        fputs("not an ELF file", f);
        // Closing flushes the text, so the loader finds a file with content that it must reject as
        // a bad format, not as missing.
        fclose(f);
    }
    EXPECT_EQ(LoadLibraryA(bogus.c_str()), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BAD_FORMAT));
    std::filesystem::remove(bogus);

    // 0xD800 is the first half of a surrogate pair with no second half, so the name has no valid
    // UTF-8 form and the error reports the conversion, not a failed search.
    const char16_t lone[] = {u'a', 0xD800, u'.', u's', u'o', 0};
    EXPECT_EQ(LoadLibraryW(lone), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_UNICODE_TRANSLATION));
    EXPECT_EQ(LoadLibraryW(nullptr), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

}  // namespace
