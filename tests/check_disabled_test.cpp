// The checks compiled out, whatever the build chose, to show that their conditions never run.
#undef HS_CHECKS_ENABLED
#define HS_CHECKS_ENABLED 0

#include <gtest/gtest.h>

#include "base/check.h"

namespace {

TEST(DisabledCheck, NeitherEvaluatesNorAborts) {
    int evaluated = 0;
    HS_CHECK(++evaluated < 0);
    HS_CHECK_MSG(++evaluated < 0, "never");
    EXPECT_EQ(evaluated, 0);
}

}  // namespace
