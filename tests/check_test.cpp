/*
 * Tests that a failed check aborts with its message and a passing one evaluates its condition
 * once, or skips without checks.
 */
#include <gtest/gtest.h>

#include <csignal>

#include "base/check.h"

namespace {

#if HS_CHECKS_ENABLED

TEST(CheckDeathTest, FailedCheckReportsItsPlaceAndAborts) {
    const int answers = 2;
    // The abort happens in a child process, whose stderr must match the pattern.
    EXPECT_EXIT(HS_CHECK(answers == 3), testing::KilledBySignal(SIGABRT),
                "check_test\\.cpp:[0-9]+: check failed: answers == 3");
    EXPECT_EXIT(HS_CHECK_MSG(answers < 0, "no answers"), testing::KilledBySignal(SIGABRT),
                "check failed: answers < 0: no answers");
}

TEST(Check, EvaluatesItsConditionOnce) {
    int evaluated = 0;
    // A second evaluation would leave the counter at 2.
    HS_CHECK(++evaluated == 1);
    EXPECT_EQ(evaluated, 1);
}

#else

TEST(Check, EnabledOnlyWithHttpServerChecks) {
    GTEST_SKIP() << "built with HTTP_SERVER_CHECKS=OFF";
}

#endif

}  // namespace
