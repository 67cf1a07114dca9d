/*
 * Checks that ceilLog2 rounds the exponent up: 4 gives 2, 5 already gives 3, and 0 gives 0 just as
 * 1 does.
 */
#include "core/numeric.h"

#include <gtest/gtest.h>

namespace quorvelin {
namespace {

TEST(CeilLog2, IsTheSmallestPowerOfTwoAtOrAbove) {
    struct Case {
        uint64_t v;
        uint32_t log2;
    };
    for (const Case c : {Case{0, 0}, {1, 0}, {2, 1}, {3, 2}, {4, 2}, {5, 3}, {16, 4}, {17, 5}, {40000, 16},
                         {uint64_t{1} << 47, 47}, {(uint64_t{1} << 47) + 1, 48}, {uint64_t{1} << 63, 63}})
        EXPECT_EQ(ceilLog2(c.v), c.log2) << c.v;
}

}  // namespace
}  // namespace quorvelin
