#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "platform/core.h"
#include "platform/core_testroot_gtest.h"

namespace fs = std::filesystem;

namespace {

class Root : public platform::testing::PlatformRootTest {};

TEST_F(Root, AreasLiveUnderTheRootAndArePrivate)
{
    fs::path config, data;
    ASSERT_EQ(platform::GetPlatformFolder(platform::PlatformArea::Config, &config), static_cast<DWORD>(ERROR_SUCCESS));
    ASSERT_EQ(platform::GetPlatformFolder(platform::PlatformArea::Data, &data), static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_EQ(config, root().path() / "config");
    EXPECT_EQ(data, root().path() / "data");
    struct stat st {};
    ASSERT_EQ(stat(config.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(Root, RootWithDotPartsOrRelativeIsRefused)
{
    // The dotted root lies inside this test's own folder, so nothing else on the machine can
    // make the "was it created?" check pass or fail.
    const std::string dotted = root().path().string() + "/./x";
    for (const std::string& bad : {std::string("relative/root"), std::string("/tmp/../etc"), dotted}) {
        setenv("KR_PLATFORM_ROOT", bad.c_str(), 1);
        fs::path out = "unchanged";
        EXPECT_EQ(platform::GetPlatformFolder(platform::PlatformArea::Config, &out),
                  static_cast<DWORD>(ERROR_BAD_PATHNAME))
            << bad;
        EXPECT_EQ(out, "unchanged");
    }
    EXPECT_FALSE(fs::exists(root().path() / "x"));
}

TEST(RootFixture, RestoresTheVariableAndRemovesTheFolder)
{
    setenv("KR_PLATFORM_ROOT", "/previous/root", 1);
    fs::path made;
    {
        platform::testing::ScopedPlatformRoot scoped;
        made = scoped.path();
        EXPECT_EQ(std::string(std::getenv("KR_PLATFORM_ROOT")), made.string());
        fs::path state;
        ASSERT_EQ(platform::GetPlatformFolder(platform::PlatformArea::State, &state),
                  static_cast<DWORD>(ERROR_SUCCESS));
    }
    EXPECT_FALSE(fs::exists(made));
    EXPECT_EQ(std::string(std::getenv("KR_PLATFORM_ROOT")), "/previous/root");
    unsetenv("KR_PLATFORM_ROOT");
}

TEST(JoinUnderRoot, AcceptsPlainPartsAndRefusesEscapes)
{
    struct Case {
        std::u16string relative;
        DWORD error;
        const char* expected;
    } cases[] = {
        {u"a/b.txt", ERROR_SUCCESS, "/r/a/b.txt"},
        {u"a\\b", ERROR_SUCCESS, "/r/a/b"},
        {u"a/", ERROR_SUCCESS, "/r/a"},
        {u"..", ERROR_BAD_PATHNAME, nullptr},
        {u"a/../../etc", ERROR_BAD_PATHNAME, nullptr},
        {u"a\\..\\b", ERROR_BAD_PATHNAME, nullptr},
        {u"./a", ERROR_BAD_PATHNAME, nullptr},
        {u"/etc/passwd", ERROR_BAD_PATHNAME, nullptr},
        {u"a//b", ERROR_BAD_PATHNAME, nullptr},
        {u"", ERROR_BAD_PATHNAME, nullptr},
        {std::u16string(u"a\0b", 3), ERROR_BAD_PATHNAME, nullptr},
        {std::u16string(1, char16_t(0xDC00)), ERROR_NO_UNICODE_TRANSLATION, nullptr},
    };
    for (const auto& c : cases) {
        fs::path out = "unchanged";
        EXPECT_EQ(platform::JoinUnderRoot("/r", std::u16string_view(c.relative), &out), c.error)
            << platform::U8(c.relative);
        EXPECT_EQ(out, c.expected ? fs::path(c.expected) : fs::path("unchanged"));
    }
    fs::path out;
    EXPECT_EQ(platform::JoinUnderRoot("/r", std::string_view("x/\xC3\xA9"), &out), static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_EQ(platform::JoinUnderRoot("/r", std::string_view("x/\xC3"), &out),
              static_cast<DWORD>(ERROR_NO_UNICODE_TRANSLATION));
}

}  // namespace
