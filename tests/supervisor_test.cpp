#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <hs/processes/service_manager.h>
#include <hs/processes/supervisor.h>

namespace {

// A slot's deaths in a row, each after `lived_ms`, and the wait before each replacement.
struct Deaths {
    const char* name;
    std::vector<std::uint32_t> lived_ms;
    std::vector<std::uint32_t> delays_ms;
};

class RestartDelay : public testing::TestWithParam<Deaths> {};

TEST_P(RestartDelay, ReplacesAtOnceThenBacksOffWhileWorkersDieAtOnce) {
    std::uint32_t quick_deaths = 0;
    std::vector<std::uint32_t> delays;
    for (std::uint32_t lived : GetParam().lived_ms) {
        delays.push_back(hs::restart_delay_ms(lived, quick_deaths));
    }
    EXPECT_EQ(delays, GetParam().delays_ms);
}

INSTANTIATE_TEST_SUITE_P(
    Sequences, RestartDelay,
    testing::Values(
        Deaths{"LongLivedWorkersAreReplacedAtOnce", {60'000, 5'000, 1'000}, {0, 0, 0}},
        Deaths{"QuickDeathsDoubleTheWait", {10, 10, 10, 10, 10}, {0, 50, 100, 200, 400}},
        Deaths{"TheWaitStopsAtItsCeiling",
               std::vector<std::uint32_t>(12, 0),
               {0, 50, 100, 200, 400, 800, 1600, 3200, 5000, 5000, 5000, 5000}},
        Deaths{"AWorkerThatLivedResetsTheCount", {10, 10, 10, 2'000, 10, 10}, {0, 50, 100, 0, 0, 50}},
        Deaths{"JustUnderTheQuickLimitCounts", {999, 999}, {0, 50}}),
    [](const testing::TestParamInfo<Deaths>& info) { return std::string(info.param.name); });

TEST(RestartDelay, NeverOverflowsHoweverLongAWorkerKeepsDying) {
    std::uint32_t quick_deaths = 0;
    for (int i = 0; i < 100'000; ++i) {
        EXPECT_LE(hs::restart_delay_ms(0, quick_deaths), hs::kMaxRestartDelayMs);
    }
}

// The variables of socket activation, set for one test and removed after it.
struct ActivationEnvironment {
    ActivationEnvironment(const std::string& pid, const char* fds) {
        setenv("LISTEN_PID", pid.c_str(), 1);
        setenv("LISTEN_FDS", fds, 1);
        setenv("LISTEN_FDNAMES", "web", 1);
    }
    ~ActivationEnvironment() {
        unsetenv("LISTEN_PID");
        unsetenv("LISTEN_FDS");
        unsetenv("LISTEN_FDNAMES");
    }
};

TEST(SocketActivation, TakesNothingMeantForAnotherProcess) {
    ActivationEnvironment environment(std::to_string(getpid() + 1), "2");
    hs::ActivatedSockets sockets = hs::take_activated_sockets();
    EXPECT_TRUE(sockets.ok);
    EXPECT_TRUE(sockets.fds.empty());
    EXPECT_NE(std::getenv("LISTEN_FDS"), nullptr) << "another process's variables are left alone";
}

TEST(SocketActivation, RefusesAMalformedCountAndClearsTheVariables) {
    for (const char* count : {"", "x", "-1", "2x", "100000"}) {
        ActivationEnvironment environment(std::to_string(getpid()), count);
        hs::ActivatedSockets sockets = hs::take_activated_sockets();
        EXPECT_FALSE(sockets.ok) << count;
        EXPECT_TRUE(sockets.fds.empty()) << count;
        EXPECT_EQ(std::getenv("LISTEN_PID"), nullptr) << count;
        EXPECT_EQ(std::getenv("LISTEN_FDNAMES"), nullptr) << count;
    }
}

TEST(ServiceManagerNotification, IsANoOpWithoutASocketAndAnErrorWithABadOne) {
    std::string error;
    unsetenv("NOTIFY_SOCKET");
    EXPECT_TRUE(hs::notify_service_manager("READY=1", error));
    setenv("NOTIFY_SOCKET", "relative/path", 1);
    EXPECT_FALSE(hs::notify_service_manager("READY=1", error));
    EXPECT_NE(error.find("NOTIFY_SOCKET"), std::string::npos);
    setenv("NOTIFY_SOCKET", "/nonexistent/notify", 1);
    EXPECT_FALSE(hs::notify_service_manager("READY=1", error));
    EXPECT_NE(error.find("sendto"), std::string::npos) << error;
    unsetenv("NOTIFY_SOCKET");
}

}  // namespace
