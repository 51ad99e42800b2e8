// The qx pointer stack.
#include <gtest/gtest.h>

#include "crypto/api/tests/frame_fixture.h"
#include "providers/qxlib/source/qxstack.h"

namespace {

// Pushes nine pointers onto a stack that starts with eight slots, then pops them in reverse order,
// and checks how empty stacks and null arguments are handled.
class QxStackTest : public FrameTest {};

TEST_F(QxStackTest, GrowsAndKeepsOrder)
{
    qxStack* stack = nullptr;
    ASSERT_EQ(qxStackCreate(&stack, lib), 0);
    EXPECT_EQ(stack->capacity, 8u);
    int items[9];
    // The ninth push finds all 8 slots taken and doubles the capacity to 16.
    for (int& i : items) ASSERT_EQ(qxStackPush(stack, &i, lib), 0);
    EXPECT_EQ(stack->capacity, 16u);
    EXPECT_EQ(stack->count, 9u);
    void* top = nullptr;
    EXPECT_EQ(qxStackTop(stack, &top, lib), 0);
    EXPECT_EQ(top, &items[8]);
    for (int i = 8; i >= 0; --i) {
        void* item = nullptr;
        ASSERT_EQ(qxStackPop(stack, &item, lib), 0);
        EXPECT_EQ(item, &items[i]);
    }
    // A non-null start value shows that the failing call itself clears the output.
    void* item = &items[0];
    EXPECT_EQ(qxStackPop(stack, &item, lib), TN_ERROR_INVALID_INPUT);
    EXPECT_EQ(item, nullptr);
    item = &items[0];
    EXPECT_EQ(qxStackTop(stack, &item, lib), TN_ERROR_INVALID_INPUT);
    EXPECT_EQ(item, nullptr);
    EXPECT_EQ(qxStackPop(stack, nullptr, lib), TN_ERROR_INVALID_INPUT);
    qxStackDestroy(&stack, lib);
    EXPECT_EQ(stack, nullptr);
    // The first destroy nulled the pointer, so repeating it must do nothing.
    qxStackDestroy(&stack, lib);
    qxStackDestroy(nullptr, lib);
}

}  // namespace
