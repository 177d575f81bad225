#include <gtest/gtest.h>

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <hs/processes/service_manager.h>
#include <hs/processes/service.h>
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

// A folder of its own for a test's files, removed with it.
struct TempDir {
    TempDir() {
        char pattern[] = "/tmp/supervisor-XXXXXX";
        path = mkdtemp(pattern) == nullptr ? "" : pattern;
    }
    ~TempDir() {
        std::error_code error;
        std::filesystem::remove_all(path, error);
    }
    std::string path;
};

void make_executable(const std::string& path, mode_t mode = 0755) {
    std::ofstream(path) << "#!/bin/sh\n";
    ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
}

// What SIGHUP runs is looked up again each time: a path as given (from the directory the
// program started in), a bare name on PATH in order, skipping what is not executable.
TEST(FindProgram, LooksTheNameUpAsAShellWould) {
    TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    for (const char* folder : {"/a", "/b", "/c"}) {
        ASSERT_TRUE(std::filesystem::create_directory(dir.path + folder));
    }
    make_executable(dir.path + "/a/server", 0644);  // not executable: passed over
    make_executable(dir.path + "/b/server");
    make_executable(dir.path + "/c/server");
    const std::string path = dir.path + "/a:" + dir.path + "/b:" + dir.path + "/c";
    EXPECT_EQ(hs::find_program("server", "/", path.c_str()), dir.path + "/b/server");
    EXPECT_EQ(hs::find_program("server", dir.path, "a:c"), dir.path + "/c/server");
    EXPECT_EQ(hs::find_program("missing", "/", path.c_str()), "");
    EXPECT_EQ(hs::find_program("server", "/", nullptr), "");
    EXPECT_EQ(hs::find_program("b/server", dir.path, path.c_str()), dir.path + "/b/server");
    EXPECT_EQ(hs::find_program("/usr/bin/x", dir.path, path.c_str()), "/usr/bin/x");
}

// A message is one write of at most PIPE_BUF bytes, so that another process's cannot come
// inside it, and a pipe with no room drops it rather than waiting.
TEST(WriteMessage, WritesWholeCutsToOnePipeWriteAndNeverWaits) {
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
    EXPECT_TRUE(hs::write_message(fds[1], "one line\n"));
    EXPECT_TRUE(hs::write_message(fds[1], std::string(3 * PIPE_BUF, 'x')));
    char buffer[4 * PIPE_BUF];
    const ssize_t got = read(fds[0], buffer, sizeof buffer);
    ASSERT_EQ(got, static_cast<ssize_t>(9 + PIPE_BUF));
    const std::string text(buffer, static_cast<std::size_t>(got));
    EXPECT_TRUE(text.starts_with("one line\nxxx"));
    EXPECT_TRUE(text.ends_with("x...\n"));
    // Full, with the write end blocking as a shared standard error is: still no wait.
    ASSERT_EQ(fcntl(fds[1], F_SETFL, 0), 0);
    const std::string chunk(PIPE_BUF, 'y');
    while (hs::write_message(fds[1], chunk)) {
    }
    EXPECT_FALSE(hs::write_message(fds[1], "dropped\n"));
    EXPECT_EQ(close(fds[0]), 0);
    EXPECT_EQ(close(fds[1]), 0);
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
