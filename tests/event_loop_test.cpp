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

using namespace hs;

namespace {

int connect_to(std::uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd == -1 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == -1) {
        ADD_FAILURE() << "connect: " << errno;
    }
    return fd;
}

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

}  // namespace
