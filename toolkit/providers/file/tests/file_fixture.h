// Shared fixture of the file, lock and stream tests: a library context with an error context and
// a platform file context installed as its default, inside a platform root of the test's own.
#ifndef TOOLKIT_FILE_TEST_FIXTURE_H
#define TOOLKIT_FILE_TEST_FIXTURE_H

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "platform/core_testroot.h"
#include "tn/error.h"
#include "tn/file.h"
#include "tn/libctx.h"

class FileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        root_ = std::make_unique<platform::testing::ScopedPlatformRoot>();
        dir = root_->path() / "files";
        std::filesystem::create_directories(dir);
        std::filesystem::create_directories(root_->path() / "tmp");
        // Private, as the platform wants a temporary folder; else it makes one of its own inside.
        std::filesystem::permissions(root_->path() / "tmp", std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::replace);
        setenv("TMP", (root_->path() / "tmp").c_str(), 1);
        ASSERT_EQ(TnCreateLibCtx(TnMemoryImplWin32, nullptr, TnThreadImplWin32Multi, nullptr, &lib), 0);
        ASSERT_EQ(TnCreateErrorCtx(lib, TnErrorCtxImplBasic, nullptr, &errors), 0);
        ASSERT_EQ(TnSetLibCtxParam(lib, TnLibCtxParamErrorCtx, errors), 0);
        ASSERT_EQ(TnCreateFileCtx(lib, TnFileImplWin32, nullptr, &files), 0);
        ASSERT_EQ(TnSetLibCtxParam(lib, TnLibCtxParamFileCtx, files), 0);
    }
    void TearDown() override
    {
        EXPECT_EQ(TnDestroyFileCtx(&files), 0);
        EXPECT_EQ(TnDestroyErrorCtx(&errors), 0);
        EXPECT_EQ(TnDestroyLibCtx(&lib), 0);
        unsetenv("TMP");
        root_.reset();
    }

    std::string Path(const std::string& name) const { return (dir / name).string(); }
    std::filesystem::path TempDir() const { return root_->path() / "tmp"; }
    static std::string ReadAll(const std::string& path)
    {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    static void WriteAll(const std::string& path, const std::string& data)
    {
        std::ofstream(path, std::ios::binary) << data;
    }
    // The status of the innermost entry of the calling thread's trail, or 0.
    int LastLogged() const
    {
        uint32_t lists = 0;
        TnErrorList* list = nullptr;
        if (TnGetErrorCtxEntryCount(errors, &lists) != 0 || lists == 0) return 0;
        if (TnGetErrorCtxEntry(errors, 0, &list) != 0 || list->count == 0) return 0;
        return list->entries[0].status;
    }

    std::unique_ptr<platform::testing::ScopedPlatformRoot> root_;
    std::filesystem::path dir;
    TnLibCtx* lib = nullptr;
    TnErrorCtx* errors = nullptr;
    TnFileCtx* files = nullptr;
};

#endif  // TOOLKIT_FILE_TEST_FIXTURE_H
