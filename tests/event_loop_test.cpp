#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <thread>
#include <vector>

#include <hs/server/epoll_socket.h>
#include "loopback.h"

using namespace hs;

namespace {

// A hang is a failure: SIGALRM's default action ends the test binary.
struct Watchdog {
    Watchdog() { alarm(10); }
    ~Watchdog() { alarm(0); }
};

TEST(EventLoop, NeverStartedOwnsNothing) {
    EpollSocket loop(0);
    EXPECT_TRUE(loop.listeners.empty());
    EXPECT_EQ(loop.epoll_fd, -1);
    EXPECT_TRUE(loop.running);
}

TEST(EventLoop, StoppedLoopReturnsWithoutWaiting) {
    Watchdog watchdog;
    EpollSocket loop(0);
    ASSERT_TRUE(loop.start());
    loop.running = false;
    loop.run();
}

TEST(EventLoop, PortTakenFailsToStart) {
    EpollSocket first(0);
    ASSERT_TRUE(first.start());
    // A socket without SO_REUSEPORT holds the port against sharing.
    int holder = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(holder, 1), 0);
    socklen_t length = sizeof address;
    ASSERT_EQ(getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length), 0);
    EpollSocket second(ntohs(address.sin_port));
    EXPECT_FALSE(second.start());
    close(holder);
}

// One listener event accepts every pending connection; a client that hangs up reaches on_read
// like one that sends.
TEST(EventLoop, AcceptsAllPendingAndReportsHangUps) {
    Watchdog watchdog;
    EpollSocket loop(0);
    ASSERT_TRUE(loop.start());
    std::vector<int> clients;
    for (int i = 0; i < 50; ++i) {
        clients.push_back(connect_to(loop.port));
    }
    std::vector<int> accepted;
    int hang_ups = 0;
    loop.on_accept = [&](int fd) {
        accepted.push_back(fd);
        if (accepted.size() == clients.size()) {
            for (int client : clients) close(client);
        }
    };
    loop.on_read = [&](int fd, std::uint32_t) {
        char byte;
        if (read(fd, &byte, 1) == 0) {
            close(fd);
            if (++hang_ups == static_cast<int>(clients.size())) loop.running = false;
        }
    };
    loop.run();
    EXPECT_EQ(accepted.size(), clients.size());
    for (int fd : accepted) {
        EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, O_NONBLOCK);
    }
}

void ignore_signal(int) {}

// A signal that is not a stop interrupts the wait without ending the loop.
TEST(EventLoop, OtherSignalsDoNotEndTheLoop) {
    Watchdog watchdog;
    EpollSocket loop(0);
    ASSERT_TRUE(loop.start());
    struct sigaction action {};
    action.sa_handler = ignore_signal;
    struct sigaction previous {};
    ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);
    int client = connect_to(loop.port);
    int hang_ups = 0;
    loop.on_read = [&](int fd, std::uint32_t) {
        char byte;
        if (read(fd, &byte, 1) == 0) {
            close(fd);
            ++hang_ups;
            loop.running = false;
        }
    };
    // While the loop waits, a signal interrupts it; then the client hangs up.
    pthread_t waiting = pthread_self();
    std::thread other([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        pthread_kill(waiting, SIGUSR1);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        close(client);
    });
    loop.run();
    other.join();
    EXPECT_EQ(hang_ups, 1);
    sigaction(SIGUSR1, &previous, nullptr);
}

// stop() from another thread wakes a loop that waits with nothing pending and no time limit.
TEST(EventLoop, StopFromAnotherThreadEndsAnIdleLoop) {
    Watchdog watchdog;
    EpollSocket loop(0);
    ASSERT_TRUE(loop.start());
    std::chrono::steady_clock::time_point stopped_at;
    std::thread other([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        stopped_at = std::chrono::steady_clock::now();
        loop.stop();
    });
    loop.run();
    const auto took = std::chrono::steady_clock::now() - stopped_at;
    other.join();
    EXPECT_FALSE(loop.running);
    EXPECT_LT(took, std::chrono::seconds(2));
    RecordProperty("stop_to_return_us",
                   std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(took).count()));
}

// An idle loop still turns, at most turn_wait_limit_ms apart, calling on_turn each time: a
// watchdog outside the loop sees it alive.
TEST(EventLoop, IdleLoopTurnsWithinItsTurnLimit) {
    Watchdog watchdog;
    EpollSocket loop(0);
    ASSERT_TRUE(loop.start());
    int turns = 0;
    loop.turn_wait_limit_ms = 5;
    loop.on_turn = [&] {
        if (++turns == 4) {
            loop.running = false;
        }
    };
    loop.run();  // with no limit of its own the wait would never end: nothing happens
    EXPECT_EQ(turns, 4);
}

EpollSocket* stopping = nullptr;
void stop_loop(int) {
    stopping->stop();
}

// A stop signal ends the wait however it falls: its handler only calls stop(), whose wake-up
// stays pending until the wait takes it, even when the signal lands just before the wait.
TEST(EventLoop, StopSignalEndsTheWait) {
    Watchdog watchdog;
    EpollSocket loop(0);
    ASSERT_TRUE(loop.start());
    stopping = &loop;
    auto previous = std::signal(SIGTERM, stop_loop);
    raise(SIGTERM);  // before run(): the loop returns without waiting
    loop.run();
    EXPECT_FALSE(loop.running);

    EpollSocket waiting_loop(0);
    ASSERT_TRUE(waiting_loop.start());
    stopping = &waiting_loop;
    pthread_t waiting = pthread_self();
    std::thread other([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        pthread_kill(waiting, SIGTERM);
    });
    waiting_loop.run();
    other.join();
    EXPECT_FALSE(waiting_loop.running);
    std::signal(SIGTERM, previous);
}

using Clock = std::chrono::steady_clock;

long elapsed_ms(Clock::time_point since) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

// Timers of several delays on an idle loop: each fires once, in order of its delay, no earlier
// than it and within 20 ms of it; a cancelled one never fires.
TEST(EventLoop, TimersFireInOrderOnTimeAndCancelledOnesNever) {
    Watchdog watchdog;
    EpollSocket loop(0);
    ASSERT_TRUE(loop.start());
    const Clock::time_point start = Clock::now();
    std::vector<std::pair<int, long>> fired;  // delay, when it fired
    for (int delay : {30, 5, 0, 60, 15}) {
        loop.add_timer(static_cast<std::uint32_t>(delay),
                       [&fired, delay, start] { fired.emplace_back(delay, elapsed_ms(start)); });
    }
    const TimerId cancelled = loop.add_timer(10, [&fired] { fired.emplace_back(-1, 0); });
    EXPECT_TRUE(loop.cancel_timer(cancelled));
    EXPECT_FALSE(loop.cancel_timer(cancelled));
    loop.add_timer(80, [&loop] { loop.running = false; });
    loop.run();
    ASSERT_EQ(fired.size(), 5u);
    int previous = -1;
    for (const auto& [delay, at] : fired) {
        EXPECT_GT(delay, previous);
        previous = delay;
        EXPECT_GE(at, delay);
        EXPECT_LE(at, delay + 20) << "a timer of " << delay << " ms";
    }
}

// A repeating timer comes round every interval until its own callback cancels it; a timer added
// from a callback fires too.
TEST(EventLoop, RepeatingTimerComesRoundUntilCancelled) {
    Watchdog watchdog;
    EpollSocket loop(0);
    ASSERT_TRUE(loop.start());
    const Clock::time_point start = Clock::now();
    int rounds = 0;
    long last_at = 0;
    TimerId id = 0;
    id = loop.add_timer(10, [&] {
        last_at = elapsed_ms(start);
        if (++rounds == 5) {
            EXPECT_TRUE(loop.cancel_timer(id));
            loop.add_timer(0, [&loop] { loop.running = false; });
        }
    }, true);
    loop.run();
    EXPECT_EQ(rounds, 5);
    EXPECT_GE(last_at, 50);
    EXPECT_FALSE(loop.cancel_timer(id));
}

// Calls handed in from other threads run on the loop's thread, each once and in the order of
// each thread; none gets in before the loop started.
TEST(EventLoop, RunOnLoopFromOtherThreads) {
    Watchdog watchdog;
    EpollSocket loop(0);
    EXPECT_FALSE(loop.run_on_loop([] {}));
    ASSERT_TRUE(loop.start());
    constexpr int kThreads = 4;
    constexpr int kCalls = 2000;
    const std::thread::id loop_thread = std::this_thread::get_id();
    std::vector<int> next(kThreads, 0);
    int out_of_order = 0;
    int elsewhere = 0;
    int done = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kCalls; ++i) {
                ASSERT_TRUE(loop.run_on_loop([&, t, i] {
                    out_of_order += next[static_cast<std::size_t>(t)]++ != i;
                    elsewhere += std::this_thread::get_id() != loop_thread;
                    if (++done == kThreads * kCalls) {
                        loop.running = false;
                    }
                }));
            }
        });
    }
    loop.run();
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(done, kThreads * kCalls);
    EXPECT_EQ(out_of_order, 0);
    EXPECT_EQ(elsewhere, 0);
}

}  // namespace
