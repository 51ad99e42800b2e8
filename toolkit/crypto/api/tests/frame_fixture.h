// Shared helpers of the frame tests: a library context with an error context installed, and
// readers of the calling thread's error trail.
#ifndef TOOLKIT_FRAME_TEST_FIXTURE_H
#define TOOLKIT_FRAME_TEST_FIXTURE_H

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tn/error.h"
#include "tn/libctx.h"

struct TrailEntry {
    int status;
    std::string function;
    std::string file;
    std::string name;
};

class FrameTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(TnCreateLibCtx(TnMemoryImplWin32, nullptr, TnThreadImplWin32Multi, nullptr, &lib), 0);
        ASSERT_EQ(TnCreateErrorCtx(lib, TnErrorCtxImplBasic, nullptr, &errors), 0);
        ASSERT_EQ(TnSetLibCtxParam(lib, TnLibCtxParamErrorCtx, errors), 0);
    }
    void TearDown() override
    {
        EXPECT_EQ(TnDestroyErrorCtx(&errors), 0);
        EXPECT_EQ(TnDestroyLibCtx(&lib), 0);
        EXPECT_EQ(lib, nullptr);
    }

    // The calling thread's trail, innermost entry first.
    std::vector<TrailEntry> Trail() const
    {
        std::vector<TrailEntry> out;
        uint32_t lists = 0;
        if (TnGetErrorCtxEntryCount(errors, &lists) != 0 || lists == 0) return out;
        TnErrorList* list = nullptr;
        if (TnGetErrorCtxEntry(errors, 0, &list) != 0) return out;
        for (uint32_t i = 0; i < list->count; ++i) {
            const TnErrorEntry& e = list->entries[i];
            out.push_back({e.status, e.function ? e.function : "", e.file ? e.file : "", e.nameText ? e.nameText : ""});
        }
        return out;
    }

    TnLibCtx* lib = nullptr;
    TnErrorCtx* errors = nullptr;
};

#endif  // TOOLKIT_FRAME_TEST_FIXTURE_H
