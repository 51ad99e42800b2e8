// The writers' local-record release.
#include <gtest/gtest.h>

#include "crypto/api/libctx.h"
#include "ibe/identity/tests/idfixture.h"
#include "ibe/surrender/surrender.h"
#include "tn/memory.h"

namespace {

// Fills a zeroed local record partly, releases it against a real identity object, then repeats the
// call with null arguments, which must return quietly.
class ReleaseTest : public IdentityFixture {};

TEST_F(ReleaseTest, WriterRecordGoesBackToTheProvider)
{
    TnIdentityObject* owner = NewIdentity();
    auto* record = static_cast<TarnWriterLocalRecord*>(TARN_ALLOC_ZERO(lib, sizeof(TarnWriterLocalRecord), 0));
    ASSERT_NE(record, nullptr);
    // Sets items 0, 3, 6 and 9 and leaves the others null, so the release meets filled and empty
    // slots alternately.
    for (int i = 0; i < 10; i += 3) {
        ASSERT_EQ(TnMalloc(lib, 8, 0, &record->items[i].data), 0);
        record->items[i].len = 8;
    }
    ASSERT_EQ(TnMalloc(lib, 4, 0, &record->optional), 0);
    ASSERT_EQ(TnMalloc(lib, 4, 0, &record->buffers[1]), 0);
    TarnReleaseWriterLocalRecord(owner, record);  // leaks would show under the sanitizers
    TarnReleaseWriterLocalRecord(owner, nullptr);
    TarnReleaseWriterLocalRecord(nullptr, nullptr);
}

}  // namespace
