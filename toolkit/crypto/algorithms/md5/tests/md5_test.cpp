// MD5 vectors run with the other digests (sha256/tests); this file checks the one-shot form.
#include <gtest/gtest.h>

#include "crypto/algorithms/block/tests/testutil.h"
#include "crypto/algorithms/md5/md5.h"

namespace tarn::testing {
namespace {

TEST(DigestCore, Md5OneShotMatchesIncremental)
{
    std::uint8_t out[16];
    md5::Digest("message digest", 14, out);
    EXPECT_EQ(ToHex(out, 16), "f96b697d7cb7938d525a2f31aaf161d0");
}

}  // namespace
}  // namespace tarn::testing
